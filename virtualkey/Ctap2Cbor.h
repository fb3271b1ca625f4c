// CBOR for the key's CTAP2 authenticator: a canonical writer for replies and
// a checked reader for request maps (libcbor underneath).
//
// The reader takes what CTAP2 hosts send: a map with unsigned integer keys.
// It refuses malformed or truncated CBOR, trailing bytes, indefinite lengths
// and duplicate keys (CTAP2_ERR_INVALID_CBOR), and a top level or key of the
// wrong type (CTAP2_ERR_CBOR_UNEXPECTED_TYPE). Key order is not checked:
// hosts in the field send some maps with their keys out of order, and keys
// decide nothing here.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct cbor_item_t;

namespace vireo::vk {

namespace ctap2 {
inline constexpr uint8_t kOk = 0x00;
inline constexpr uint8_t kInvalidParameter = 0x02;        // CTAP1_ERR_INVALID_PARAMETER
inline constexpr uint8_t kCborUnexpectedType = 0x11;      // CTAP2_ERR_CBOR_UNEXPECTED_TYPE
inline constexpr uint8_t kInvalidCbor = 0x12;             // CTAP2_ERR_INVALID_CBOR
inline constexpr uint8_t kMissingParameter = 0x14;        // CTAP2_ERR_MISSING_PARAMETER
inline constexpr uint8_t kKeyStoreFull = 0x28;            // CTAP2_ERR_KEY_STORE_FULL
inline constexpr uint8_t kOperationDenied = 0x27;         // CTAP2_ERR_OPERATION_DENIED
inline constexpr uint8_t kNotAllowed = 0x30;              // CTAP2_ERR_NOT_ALLOWED
inline constexpr uint8_t kPinInvalid = 0x31;              // CTAP2_ERR_PIN_INVALID
inline constexpr uint8_t kPinBlocked = 0x32;              // CTAP2_ERR_PIN_BLOCKED
inline constexpr uint8_t kPinAuthInvalid = 0x33;          // CTAP2_ERR_PIN_AUTH_INVALID
inline constexpr uint8_t kPinAuthBlocked = 0x34;          // CTAP2_ERR_PIN_AUTH_BLOCKED
inline constexpr uint8_t kPinNotSet = 0x35;               // CTAP2_ERR_PIN_NOT_SET
inline constexpr uint8_t kPuatRequired = 0x36;            // CTAP2_ERR_PUAT_REQUIRED
inline constexpr uint8_t kPinPolicyViolation = 0x37;      // CTAP2_ERR_PIN_POLICY_VIOLATION
inline constexpr uint8_t kUvBlocked = 0x3C;               // CTAP2_ERR_UV_BLOCKED
inline constexpr uint8_t kInvalidSubcommand = 0x3E;       // CTAP2_ERR_INVALID_SUBCOMMAND
inline constexpr uint8_t kUnauthorizedPermission = 0x40;  // CTAP2_ERR_UNAUTHORIZED_PERMISSION
}  // namespace ctap2

// Writes CBOR in the canonical form CTAP2 asks for: shortest heads, definite
// lengths. Map entries are written in the order the caller gives; callers
// give them sorted (integer keys ascending, text keys by length, then bytes).
class CborWriter {
 public:
  CborWriter& Uint(uint64_t value) { return Head(0, value); }
  CborWriter& Int(int64_t value);
  CborWriter& ByteString(std::span<const uint8_t> bytes);
  CborWriter& Text(std::string_view text);
  CborWriter& Bool(bool value);
  CborWriter& Array(size_t count) { return Head(4, count); }
  CborWriter& Map(size_t count) { return Head(5, count); }

  const std::vector<uint8_t>& Bytes() const { return out_; }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  CborWriter& Head(uint8_t u1Major, uint64_t value);
  std::vector<uint8_t> out_;
};

// Owns one decoded libcbor item.
struct CborItemDeleter {
  void operator()(cbor_item_t* item) const;
};
using CborItem = std::unique_ptr<cbor_item_t, CborItemDeleter>;

// Typed reads of one item. Each returns nothing when the item has another type.
std::optional<uint64_t> CborUint(const cbor_item_t* item);
// Unsigned or negative integer that fits int64_t.
std::optional<int64_t> CborInt(const cbor_item_t* item);
std::optional<std::vector<uint8_t>> CborByteString(const cbor_item_t* item);
std::optional<std::string> CborText(const cbor_item_t* item);
std::optional<bool> CborBool(const cbor_item_t* item);
bool CborIsMap(const cbor_item_t* item);
bool CborIsArray(const cbor_item_t* item);

// One request map: unsigned key -> value, with each value's bytes as sent
// (authentication values are computed over them).
class CborRequestMap {
 public:
  // Parses `bytes`, which must be exactly one map. Returns ctap2::kOk or the
  // status to answer. An empty input is an empty map.
  uint8_t Parse(std::span<const uint8_t> bytes);

  bool Has(uint64_t key) const { return entries_.count(key) != 0; }
  // Null when absent.
  const cbor_item_t* Get(uint64_t key) const;
  // The encoded bytes of the value (empty when absent).
  std::span<const uint8_t> Raw(uint64_t key) const;

 private:
  struct Entry {
    CborItem item;
    std::vector<uint8_t> raw;
  };
  std::map<uint64_t, Entry> entries_;
};

// Checks a decoded nested map (e.g. subCommandParams or a COSE key) the same
// way: integer keys (signed allowed when `signedKeys`), no duplicates.
// Fills `out` with key -> item (borrowed from `map`).
uint8_t CborReadNestedMap(const cbor_item_t* map, bool signedKeys,
                          std::map<int64_t, const cbor_item_t*>& out);

}  // namespace vireo::vk
