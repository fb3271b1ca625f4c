/*
 * Writes CTAP2 request items as CBOR bytes and picks the few fields the library needs out of reply
 * maps. The writer appends straight to the caller's vector through chained calls, so a refusal
 * shows only in Ok() once the chain has run. The map readers check the status byte first, hand the
 * bytes after it to Decoded, look fields up with Find or FindText, and copy the result out before
 * Decoded releases the tree. Item pointers in between are borrowed from that tree and must not
 * outlive it. FindTextInReply is the exception: it searches the raw reply and decodes nothing.
 */
#include "ctap/CtapCbor.h"

#include <cbor.h>

#include <algorithm>
#include <cstring>

#include "ctap/CborBounds.h"
#include "support/Hex.h"
#include "support/Result.h"

namespace vireo {

// ---------------------------------------------------------------- writer

CtapRequestWriter& CtapRequestWriter::Byte(uint8_t b) {
  out_.push_back(b);
  return *this;
}

CtapRequestWriter& CtapRequestWriter::Raw(const uint8_t* data, size_t length) {
  // With length 0 the pointer is not used, so it may be null.
  if (length != 0) out_.insert(out_.end(), data, data + length);
  return *this;
}

// Only the flag changes: bytes already appended stay in out_, and later calls in the chain still
// append theirs. Nothing sets ok_ back to true.
CtapRequestWriter& CtapRequestWriter::Refuse() {
  ok_ = false;
  return *this;
}

// Takes the shortest head that holds the value, as CTAP2's canonical CBOR requires: 10 gives 0A,
// 200 gives 18 C8, 300 gives 19 01 2C.
CtapRequestWriter& CtapRequestWriter::Uint(uint32_t value) {
  if (value < 24) return Byte(static_cast<uint8_t>(value));
  if (value < 256) return Byte(0x18).Byte(static_cast<uint8_t>(value));
  if (value > 0xFFFF) return Refuse();
  return Byte(0x19).Byte(static_cast<uint8_t>(value >> 8)).Byte(static_cast<uint8_t>(value));
}

CtapRequestWriter& CtapRequestWriter::NegInt(int32_t value) {
  if (value >= 0 || value < -256) return Refuse();
  // CBOR stores a negative number as -1 - value: -7 gives n = 6 and the byte 26, -25 gives n = 24
  // and the bytes 38 18. The range check keeps n at 255 or less, so one length byte is enough.
  const uint32_t n = static_cast<uint32_t>(-1 - value);
  if (n < 24) return Byte(static_cast<uint8_t>(0x20 + n));
  return Byte(0x38).Byte(static_cast<uint8_t>(n));
}

CtapRequestWriter& CtapRequestWriter::BytesShort(const uint8_t* data, uint8_t length) {
  // From 24 on, the low five bits of a CBOR head announce a separate length instead of holding it,
  // so 0x40 + length would mean something else.
  if (length > 23) return Refuse();
  return Byte(static_cast<uint8_t>(0x40 + length)).Raw(data, length);
}

// Uses the 58 head even below 24 bytes, where it is not the shortest form; choosing between this
// and BytesShort is up to the caller.
CtapRequestWriter& CtapRequestWriter::BytesOneByteLength(const uint8_t* data, uint8_t length) {
  return Byte(0x58).Byte(length).Raw(data, length);
}

CtapRequestWriter& CtapRequestWriter::Text(const uint8_t* data, uint8_t length) {
  if (length < 24) return Byte(static_cast<uint8_t>(0x60 + length)).Raw(data, length);
  return Byte(0x78).Byte(length).Raw(data, length);
}

// Writes the head alone. The caller must follow it with exactly that many keys and values, as the
// writer does not count them.
CtapRequestWriter& CtapRequestWriter::Map(uint8_t pairs) {
  if (pairs > 23) return Refuse();
  return Byte(static_cast<uint8_t>(0xA0 + pairs));
}

// The labels go out as 01 03 20 21 22, the ascending order canonical CBOR asks for. The size is
// fixed: 8 bytes up to the curve, then 3 + 32 for each coordinate, 78 in all.
// PinUvSession::PlatformKey copies that many, so a change here must change
// kPlatformKeyAgreementKeyLength too.
CtapRequestWriter& CtapRequestWriter::PlatformKeyAgreementKey(const uint8_t x[kCoordinateLength],
                                                              const uint8_t y[kCoordinateLength]) {
  Map(5);
  Uint(1).Uint(2);        // kty: EC2
  Uint(3).NegInt(-25);    // alg: ECDH-ES + HKDF-256
  NegInt(-1).Uint(1);     // crv: P-256
  NegInt(-2).BytesOneByteLength(x, kCoordinateLength);
  NegInt(-3).BytesOneByteLength(y, kCoordinateLength);
  return *this;
}

// ---------------------------------------------------------------- readers

namespace {

// A decoded item that releases itself.
class Decoded {
 public:
  // A failed bounds check or decode leaves item_ null. MapOf passes the null on and Find answers
  // it with null, so the readers treat undecodable bytes like a missing field.
  Decoded(const uint8_t* data, size_t length) {
    if (CborItemIsBounded(data, length)) {
      cbor_load_result loaded{};
      item_ = cbor_load(data, length, &loaded);
      if (item_ != nullptr && loaded.error.code != CBOR_ERR_NONE) Release();
    }
  }
  ~Decoded() { Release(); }
  // A copy would hold the same item without a reference of its own and release it a second time.
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;
  const cbor_item_t* get() const { return item_; }

 private:
  void Release() {
    if (item_ != nullptr) cbor_decref(&item_);
    item_ = nullptr;
  }
  cbor_item_t* item_ = nullptr;
};

// The map after the status byte, or null.
const cbor_item_t* MapOf(const Decoded& d) {
  const cbor_item_t* item = d.get();
  return item != nullptr && cbor_isa_map(item) ? item : nullptr;
}

// For a negative integer libcbor returns the stored magnitude, so a wanted -3 is compared with 2.
// The type test keeps it apart from the unsigned key 2.
bool KeyIs(const cbor_item_t* key, int64_t wanted) {
  if (wanted >= 0 && cbor_isa_uint(key)) return cbor_get_int(key) == static_cast<uint64_t>(wanted);
  if (wanted < 0 && cbor_isa_negint(key)) return cbor_get_int(key) == static_cast<uint64_t>(-1 - wanted);
  return false;
}

// Accepts null or a non-map so that lookups can be nested without checks in between. If a key
// occurs twice, the first one wins.
const cbor_item_t* Find(const cbor_item_t* map, int64_t key) {
  if (map == nullptr || !cbor_isa_map(map)) return nullptr;
  const size_t n = cbor_map_size(map);
  const cbor_pair* pairs = cbor_map_handle(map);
  for (size_t i = 0; i < n; ++i) {
    if (KeyIs(pairs[i].key, key)) return pairs[i].value;
  }
  return nullptr;
}

const cbor_item_t* FindText(const cbor_item_t* map, const char* key) {
  if (map == nullptr || !cbor_isa_map(map)) return nullptr;
  const size_t keyLength = std::strlen(key);
  const size_t n = cbor_map_size(map);
  const cbor_pair* pairs = cbor_map_handle(map);
  for (size_t i = 0; i < n; ++i) {
    const cbor_item_t* k = pairs[i].key;
    // An indefinite-length string is held as chunks, not one buffer, so it is ruled out before its
    // handle is compared. Equal lengths are needed too, since memcmp reads keyLength bytes.
    if (cbor_isa_string(k) && cbor_string_is_definite(k) && cbor_string_length(k) == keyLength &&
        std::memcmp(cbor_string_handle(k), key, keyLength) == 0) {
      return pairs[i].value;
    }
  }
  return nullptr;
}

bool DefiniteBytes(const cbor_item_t* item) {
  return item != nullptr && cbor_isa_bytestring(item) && cbor_bytestring_is_definite(item);
}

// Leaves *value alone on failure. The limit is what makes the callers' narrowing casts lossless.
bool SmallUint(const cbor_item_t* item, uint64_t limit, uint64_t* value) {
  if (item == nullptr || !cbor_isa_uint(item)) return false;
  const uint64_t v = cbor_get_int(item);
  if (v > limit) return false;
  *value = v;
  return true;
}

uint32_t ReadTokenCommon(const uint8_t* payload, uint32_t length, uint8_t* encryptedToken,
                         uint32_t* encryptedTokenLength, uint32_t noMapResult) {
  if (payload == nullptr || length < 1 || encryptedToken == nullptr || encryptedTokenLength == nullptr) {
    return result::kUnexpectedReply;
  }
  // Tested before the two-byte minimum, so a bare error status such as 31 reaches the caller as
  // 0x31 and not as noMapResult.
  if (payload[0] != 0) return payload[0];
  if (length < 2) return noMapResult;
  Decoded decoded(payload + 1, length - 1);
  const cbor_item_t* map = MapOf(decoded);
  if (map == nullptr) return noMapResult;
  const cbor_item_t* token = Find(map, 2);
  if (!DefiniteBytes(token)) return result::kBadTokenHead;
  const size_t n = cbor_bytestring_length(token);
  // This check also bounds the copy below to the 32 bytes the caller's buffer must hold.
  if (n != 16 && n != 32) return result::kBadTokenHead;
  std::memcpy(encryptedToken, cbor_bytestring_handle(token), n);
  *encryptedTokenLength = static_cast<uint32_t>(n);
  return result::kOk;
}

}  // namespace

uint32_t ReadKeyAgreementReply(const uint8_t* payload, uint32_t length, uint8_t x[kCoordinateLength],
                               uint8_t y[kCoordinateLength]) {
  if (payload == nullptr || x == nullptr || y == nullptr || length < 2 || payload[0] != 0) {
    return result::kUnexpectedReply;
  }
  Decoded decoded(payload + 1, length - 1);
  const cbor_item_t* cose = Find(MapOf(decoded), 1);
  if (cose == nullptr || !cbor_isa_map(cose)) return result::kUnexpectedReply;
  uint64_t kty = 0, crv = 0;
  const cbor_item_t* alg = Find(cose, 3);
  const cbor_item_t* cx = Find(cose, -2);
  const cbor_item_t* cy = Find(cose, -3);
  // The expected -25 for the algorithm is stored as 24. Everything is verified before the first
  // copy, so x and y stay untouched when the reply is rejected.
  if (!SmallUint(Find(cose, 1), 0xFF, &kty) || kty != 2 || !SmallUint(Find(cose, -1), 0xFF, &crv) || crv != 1 ||
      alg == nullptr || !cbor_isa_negint(alg) || cbor_get_int(alg) != 24 || !DefiniteBytes(cx) ||
      !DefiniteBytes(cy) || cbor_bytestring_length(cx) != kCoordinateLength ||
      cbor_bytestring_length(cy) != kCoordinateLength) {
    return result::kUnexpectedReply;
  }
  std::memcpy(x, cbor_bytestring_handle(cx), kCoordinateLength);
  std::memcpy(y, cbor_bytestring_handle(cy), kCoordinateLength);
  return result::kOk;
}

uint32_t ReadPinTokenReply(const uint8_t* payload, uint32_t length, uint8_t encryptedToken[kMaxEncryptedTokenLength],
                           uint32_t* encryptedTokenLength) {
  return ReadTokenCommon(payload, length, encryptedToken, encryptedTokenLength, result::kUnexpectedReply);
}

uint32_t ReadBioTokenReply(const uint8_t* payload, uint32_t length, uint8_t encryptedToken[kMaxEncryptedTokenLength],
                           uint32_t* encryptedTokenLength) {
  return ReadTokenCommon(payload, length, encryptedToken, encryptedTokenLength, result::kBadTokenHead);
}

uint32_t ReadEnrollReply(const uint8_t* payload, uint32_t length, uint8_t templateId[2], uint8_t* remaining) {
  if (payload == nullptr || templateId == nullptr || remaining == nullptr || length < 2 || payload[0] != 0) {
    return result::kUnexpectedReply;
  }
  Decoded decoded(payload + 1, length - 1);
  const cbor_item_t* map = MapOf(decoded);
  uint64_t left = 0;
  // The count is required, and any value up to 255 is accepted. A reply without a map fails here
  // as well.
  if (!SmallUint(Find(map, 3), 0xFF, &left)) return result::kUnexpectedReply;
  const cbor_item_t* id = Find(map, 1);
  // A missing identifier is not an error: templateId keeps what an earlier reply put there. One
  // that is present must be exactly 2 bytes, the size of the caller's array.
  if (id != nullptr) {
    if (!DefiniteBytes(id) || cbor_bytestring_length(id) != 2) return result::kUnexpectedReply;
    std::memcpy(templateId, cbor_bytestring_handle(id), 2);
  }
  *remaining = static_cast<uint8_t>(left);
  return result::kOk;
}

uint32_t ReadUvRetriesReply(const uint8_t* payload, uint32_t length, uint32_t* retries) {
  if (payload == nullptr || retries == nullptr || length < 2 || payload[0] != 0) return result::kUnexpectedReply;
  Decoded decoded(payload + 1, length - 1);
  uint64_t n = 0;
  // The limit is the largest uint32_t, so a wider count is rejected and not cut down.
  if (!SmallUint(Find(MapOf(decoded), 5), 0xFFFFFFFF, &n)) return result::kUnexpectedReply;
  *retries = static_cast<uint32_t>(n);
  return result::kOk;
}

// Both outputs are reset before the reply is looked at, so on any later failure the caller sees an
// empty list and not old entries.
uint32_t ReadEnrollmentList(const uint8_t* payload, uint32_t length, EnrollmentList* list, uint32_t* unreadable) {
  if (list == nullptr) return result::kBadArgument;
  *list = EnrollmentList{};
  if (unreadable != nullptr) *unreadable = 0;
  if (payload == nullptr || length < 1) return result::kUnexpectedReply;
  if (payload[0] == 0x2C) return result::kOk;  // the key's answer when no template exists
  if (payload[0] != 0) return payload[0];
  if (length < 2) return result::kUnexpectedReply;
  Decoded decoded(payload + 1, length - 1);
  const cbor_item_t* array = Find(MapOf(decoded), 7);
  if (array == nullptr || !cbor_isa_array(array) || !cbor_array_is_definite(array)) return result::kUnexpectedReply;
  const size_t n = cbor_array_size(array);
  cbor_item_t** items = cbor_array_handle(array);
  // An entry that cannot be read is skipped and counted; the others are
  // still the user's templates and stay listed.
  for (size_t i = 0; i < n && list->count < kMaxEnrollments; ++i) {
    // An array element that is not a map yields null for both lookups and is therefore counted as
    // unreadable.
    const cbor_item_t* id = Find(items[i], 1);
    const cbor_item_t* name = Find(items[i], 2);
    const bool idOk = DefiniteBytes(id) && cbor_bytestring_length(id) != 0;
    const bool nameOk = name == nullptr || (cbor_isa_string(name) && cbor_string_is_definite(name));
    if (!idOk || !nameOk) {
      if (unreadable != nullptr) ++*unreadable;
      continue;
    }
    // The count advances only for accepted entries, so skipped ones leave no gap and take no slot.
    // Once the list is full the loop ends, and entries after that point are not counted as
    // unreadable either.
    EnrollmentEntry& entry = list->entries[list->count++];
    // Identifiers travel as 2 bytes; the programs keep the low one.
    entry.id = cbor_bytestring_handle(id)[cbor_bytestring_length(id) - 1];
    if (name != nullptr) {
      // An empty string may have no storage at all.
      const size_t nameLength = std::min<size_t>(cbor_string_length(name), kMaxFriendlyNameLength);
      if (nameLength != 0) std::memcpy(entry.name, cbor_string_handle(name), nameLength);
    }
  }
  return result::kOk;
}

long FindTextInReply(const uint8_t* reply, uint32_t length, const char* hexNeedle) {
  if (reply == nullptr || hexNeedle == nullptr) return -1;
  const std::string replyHex = hex::Format(reply, length);
  const size_t needleLength = std::strlen(hexNeedle);
  // An empty needle would match at once and return 0, which looks like a hit.
  if (needleLength == 0) return -1;
  const auto it = std::search(replyHex.begin(), replyHex.end(), hexNeedle, hexNeedle + needleLength);
  if (it == replyHex.end()) return -1;
  // The offset counts characters of the hexadecimal text, not reply bytes.
  return static_cast<long>((it - replyHex.begin()) + static_cast<long>(needleLength));
}

uint8_t ReadAlwaysUvOption(const uint8_t* payload, uint32_t length) {
  if (payload == nullptr || length < 2 || payload[0] != 0) return 0;
  Decoded decoded(payload + 1, length - 1);
  const cbor_item_t* value = FindText(Find(MapOf(decoded), 4), "alwaysUv");
  // Ask whether it is a boolean only of a simple value: libcbor's boolean
  // test asserts on a float of any width.
  if (value == nullptr || !cbor_isa_float_ctrl(value) || cbor_float_get_width(value) != CBOR_FLOAT_0 ||
      !cbor_is_bool(value)) {
    return 0;
  }
  // Bit 0x80 says the option was present and bit 0x01 carries its value, so false stays distinct
  // from the 0 of an absent option.
  return cbor_get_bool(value) ? 0x81 : 0x80;
}

}  // namespace vireo
