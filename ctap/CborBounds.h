// A walk over CBOR bytes from a key before anything decodes them. The
// decoder allocates room for whatever count or length an item declares, so a
// few hostile bytes could make it claim gigabytes; the walk refuses every
// definite array, map, byte or text string that could not fit in the bytes
// actually received, indefinite-length items and tags (the keys send
// neither), nesting deeper than the replies ever go, and a head that is cut
// short. Only a reply that passes reaches the decoder.
//
// CborView reads what a stricter walk passed in place, without decoding or
// allocating: the walk then also refuses what the decoder refuses (a text
// string that is not UTF-8, an unassigned simple value), so a reply reads
// the same either way.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vireo {

// Deeper than any reply the keys send (getInfo's options map sits at 2).
inline constexpr int kMaxCborDepth = 8;

// Whether the first complete CBOR item of data[0..length) passes the walk
// (`maxDepth` at most kMaxCborDepth; a larger one counts as that).
bool CborItemIsBounded(const uint8_t* data, size_t length, int maxDepth = kMaxCborDepth);

// One item inside bytes that passed the strict walk, or nothing (every
// question about nothing answers no, and every lookup in it finds nothing).
class CborView {
 public:
  // The first item of data[0..length) when it passes the strict walk
  // (`maxDepth` as for CborItemIsBounded).
  static CborView Walked(const uint8_t* data, size_t length, int maxDepth = kMaxCborDepth);

  CborView() = default;

  bool Exists() const { return head_ != nullptr; }
  bool IsUint() const { return Is(0); }
  bool IsBytes() const { return Is(2); }
  bool IsText() const { return Is(3); }
  bool IsMap() const { return Is(5); }
  bool IsBool() const { return Is(7) && (info_ == 20 || info_ == 21); }

  // An unsigned value, a string's length or a map's number of pairs.
  uint64_t Argument() const { return argument_; }
  // A string's bytes (Argument() of them).
  const uint8_t* Content() const { return content_; }
  bool BoolValue() const { return IsBool() && info_ == 21; }

  // A map's value under the first unsigned key `key`, or under the first
  // text key `name`.
  CborView Get(uint64_t key) const;
  CborView Member(std::string_view name) const;

 private:
  CborView(const uint8_t* head, const uint8_t* end);
  bool Is(uint8_t major) const { return head_ != nullptr && major_ == major; }
  // The item that starts where this one ends.
  CborView Next() const;

  const uint8_t* head_ = nullptr;
  const uint8_t* end_ = nullptr;  // end of the walked bytes
  const uint8_t* content_ = nullptr;  // past the head
  uint8_t major_ = 0;
  uint8_t info_ = 0;
  uint64_t argument_ = 0;
};

}  // namespace vireo
