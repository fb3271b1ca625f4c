/*
 * Encodes CBOR replies into a growing byte vector and decodes CBOR requests into libcbor items
 * held by owning pointers. A request passes a byte-level walk first, then libcbor, then a check
 * for definite lengths, and ends up in a map from unsigned key to the decoded value plus its bytes
 * as sent. The typed reads turn such a value into a C++ one and give nothing for a null item, so
 * the lookup of an absent key can go straight into them. Item pointers handed out are borrowed
 * from the request map and end with it or with its next parse.
 */
#include "virtualkey/Ctap2Cbor.h"

#include <cbor.h>

#include <limits>
#include <set>

namespace vireo::vk {

// ---------------------------------------------------------------------------
// Writer

CborWriter& CborWriter::Head(uint8_t u1Major, uint64_t value) {
  // The major type fills the top three bits. The low five hold the value itself when it is below
  // 24, or 24 to 27 to say that 1, 2, 4 or 8 big-endian bytes follow. As unsigned integers, 10 is
  // 0x0A, 100 is 0x18 0x64 and 500 is 0x19 0x01 0xF4.
  const uint8_t u1Type = static_cast<uint8_t>(u1Major << 5);
  if (value < 24) {
    out_.push_back(static_cast<uint8_t>(u1Type | value));
  } else if (value <= 0xFF) {
    out_.push_back(u1Type | 24);
    out_.push_back(static_cast<uint8_t>(value));
  } else if (value <= 0xFFFF) {
    out_.push_back(u1Type | 25);
    for (int shift = 8; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(value >> shift));
  } else if (value <= 0xFFFFFFFFu) {
    out_.push_back(u1Type | 26);
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(value >> shift));
  } else {
    out_.push_back(u1Type | 27);
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(value >> shift));
  }
  return *this;
}

CborWriter& CborWriter::Int(int64_t value) {
  if (value >= 0) return Head(0, static_cast<uint64_t>(value));
  // A negative n is stored as -1 - n under major type 1: -7 becomes 6 and is written as 0x26.
  // Adding 1 before negating keeps the lowest int64_t from overflowing.
  return Head(1, static_cast<uint64_t>(-(value + 1)));
}

CborWriter& CborWriter::ByteString(std::span<const uint8_t> bytes) {
  Head(2, bytes.size());
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

CborWriter& CborWriter::Text(std::string_view text) {
  Head(3, text.size());
  out_.insert(out_.end(), text.begin(), text.end());
  return *this;
}

CborWriter& CborWriter::Bool(bool value) {
  // Booleans are simple values of major type 7: 0xE0 + 21 for true, 0xE0 + 20 for false.
  out_.push_back(value ? 0xF5 : 0xF4);
  return *this;
}

// ---------------------------------------------------------------------------
// Typed reads

void CborItemDeleter::operator()(cbor_item_t* item) const {
  if (item != nullptr) cbor_decref(&item);
}

std::optional<uint64_t> CborUint(const cbor_item_t* item) {
  if (item == nullptr || !cbor_isa_uint(item)) return std::nullopt;
  return cbor_get_int(item);
}

std::optional<int64_t> CborInt(const cbor_item_t* item) {
  if (item == nullptr) return std::nullopt;
  // For a negative item cbor_get_int yields -1 - n, not n. Refusing magnitudes above INT64_MAX
  // makes both casts fit: INT64_MAX itself still gives INT64_MIN for a negative item. Items of
  // other types get 0 here and fall through to the empty result.
  const uint64_t magnitude = cbor_isa_uint(item) || cbor_isa_negint(item) ? cbor_get_int(item) : 0;
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  if (cbor_isa_uint(item)) return static_cast<int64_t>(magnitude);
  if (cbor_isa_negint(item)) return -1 - static_cast<int64_t>(magnitude);
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> CborByteString(const cbor_item_t* item) {
  // Only a definite string has its content in one buffer; an indefinite one is a list of chunks,
  // which the handle and length below do not describe.
  if (item == nullptr || !cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) return std::nullopt;
  const unsigned char* data = cbor_bytestring_handle(item);
  const size_t length = cbor_bytestring_length(item);
  // A zero-length string is a value, unlike the empty optional for a wrong type. Callers rely on
  // the difference to recognise an empty pinUvAuthParam.
  if (length == 0) return std::vector<uint8_t>{};
  return std::vector<uint8_t>(data, data + length);
}

std::optional<std::string> CborText(const cbor_item_t* item) {
  if (item == nullptr || !cbor_isa_string(item) || !cbor_string_is_definite(item)) return std::nullopt;
  const unsigned char* data = cbor_string_handle(item);
  const size_t length = cbor_string_length(item);
  if (length == 0) return std::string{};
  return std::string(reinterpret_cast<const char*>(data), length);
}

std::optional<bool> CborBool(const cbor_item_t* item) {
  // Null and undefined share this item type with the booleans, so the second test is needed to
  // keep them out.
  if (item == nullptr || !cbor_isa_float_ctrl(item) || !cbor_is_bool(item)) return std::nullopt;
  return cbor_get_bool(item);
}

bool CborIsMap(const cbor_item_t* item) { return item != nullptr && cbor_isa_map(item); }
bool CborIsArray(const cbor_item_t* item) { return item != nullptr && cbor_isa_array(item); }

// ---------------------------------------------------------------------------
// Request maps

namespace {

// True when the item and everything inside it has definite lengths (CTAP2's
// canonical form knows no other).
bool AllDefinite(const cbor_item_t* item) {
  switch (cbor_typeof(item)) {
    case CBOR_TYPE_BYTESTRING:
      return cbor_bytestring_is_definite(item);
    case CBOR_TYPE_STRING:
      return cbor_string_is_definite(item);
    case CBOR_TYPE_ARRAY: {
      if (!cbor_array_is_definite(item)) return false;
      cbor_item_t** elements = cbor_array_handle(item);
      for (size_t i = 0; i < cbor_array_size(item); ++i) {
        if (!AllDefinite(elements[i])) return false;
      }
      return true;
    }
    case CBOR_TYPE_MAP: {
      if (!cbor_map_is_definite(item)) return false;
      cbor_pair* pairs = cbor_map_handle(item);
      for (size_t i = 0; i < cbor_map_size(item); ++i) {
        if (!AllDefinite(pairs[i].key) || !AllDefinite(pairs[i].value)) return false;
      }
      return true;
    }
    case CBOR_TYPE_TAG: {
      // cbor_tag_item returns a new reference, so an owning pointer takes it; otherwise the tagged
      // item would leak.
      CborItem inner(cbor_tag_item(item));
      return inner && AllDefinite(inner.get());
    }
    default:
      return true;
  }
}

// Walks one item at `offset` without decoding it: true with `offset` past its
// end when it is well formed, has definite lengths and nests at most
// kMaxDepth deep. Run before libcbor sees the bytes, so that a length field
// claiming more than arrived never turns into an allocation.
constexpr int kMaxDepth = 8;

// `offset` is one cursor for the whole recursion: each call moves it past what it read, and the
// next sibling starts there. It means nothing after a false.
bool ScanItem(std::span<const uint8_t> bytes, size_t& offset, int depth) {
  if (depth > kMaxDepth || offset >= bytes.size()) return false;
  const uint8_t u1Major = bytes[offset] >> 5;
  const uint8_t u1Info = bytes[offset] & 0x1F;
  ++offset;
  uint64_t value = u1Info;
  if (u1Info >= 24 && u1Info <= 27) {
    const size_t width = size_t{1} << (u1Info - 24);
    if (bytes.size() - offset < width) return false;
    value = 0;
    for (size_t i = 0; i < width; ++i) value = (value << 8) | bytes[offset + i];
    offset += width;
  } else if (u1Info > 27) {
    return false;  // indefinite lengths and reserved values
  }
  const size_t remaining = bytes.size() - offset;
  switch (u1Major) {
    case 0:
    case 1:
    case 7:
      return true;
    case 2:
    case 3:
      if (value > remaining) return false;
      offset += static_cast<size_t>(value);
      return true;
    case 4:
    case 5: {
      const uint64_t items = u1Major == 4 ? value : value * 2;
      // Each item takes at least one byte, so a larger count cannot be true. `value` is tested too
      // because doubling can wrap: 2^63 pairs give 0 items, yet `value` is still far too large.
      if (value > remaining || items > remaining) return false;
      for (uint64_t i = 0; i < items; ++i) {
        if (!ScanItem(bytes, offset, depth + 1)) return false;
      }
      return true;
    }
    case 6:
      return ScanItem(bytes, offset, depth + 1);
    default:
      return false;
  }
}

// Loads exactly one item from the front of `bytes`; `read` = its length.
uint8_t LoadOne(std::span<const uint8_t> bytes, CborItem& item, size_t& read) {
  size_t end = 0;
  if (!ScanItem(bytes, end, 0)) return ctap2::kInvalidCbor;
  // libcbor gets the bytes of this one item only; what follows it stays for the caller, who
  // continues at `read`.
  bytes = bytes.first(end);
  cbor_load_result result{};
  item.reset(cbor_load(bytes.data(), bytes.size(), &result));
  if (!item || result.error.code != CBOR_ERR_NONE) {
    item.reset();
    return ctap2::kInvalidCbor;
  }
  if (!AllDefinite(item.get())) return ctap2::kInvalidCbor;
  read = result.read;
  return ctap2::kOk;
}

}  // namespace

uint8_t CborRequestMap::Parse(std::span<const uint8_t> bytes) {
  // A failed parse can leave the entries read before the fault, so the contents count only after
  // kOk.
  entries_.clear();
  if (bytes.empty()) return ctap2::kOk;

  // The map head is read here so that each entry's own bytes are known.
  const uint8_t u1Major = bytes[0] >> 5;
  const uint8_t u1Info = bytes[0] & 0x1F;
  if (u1Major != 5) {
    // Another top-level type is still read to its end, so broken or trailing bytes answer
    // kInvalidCbor and only a single well-formed item answers kCborUnexpectedType.
    CborItem item;
    size_t read = 0;
    const uint8_t status = LoadOne(bytes, item, read);
    if (status != ctap2::kOk || read != bytes.size()) return ctap2::kInvalidCbor;
    return ctap2::kCborUnexpectedType;
  }
  uint64_t count = 0;
  size_t offset = 1;
  if (u1Info < 24) {
    count = u1Info;
  } else if (u1Info <= 27) {
    const size_t width = size_t{1} << (u1Info - 24);
    if (bytes.size() < 1 + width) return ctap2::kInvalidCbor;
    for (size_t i = 0; i < width; ++i) count = (count << 8) | bytes[1 + i];
    offset += width;
  } else {
    return ctap2::kInvalidCbor;  // indefinite length (31) or reserved values
  }
  // Every entry takes at least two bytes.
  if (count > (bytes.size() - offset) / 2) return ctap2::kInvalidCbor;

  for (uint64_t i = 0; i < count; ++i) {
    CborItem key;
    size_t read = 0;
    if (LoadOne(bytes.subspan(offset), key, read) != ctap2::kOk) return ctap2::kInvalidCbor;
    offset += read;
    if (offset >= bytes.size()) return ctap2::kInvalidCbor;
    Entry entry;
    if (LoadOne(bytes.subspan(offset), entry.item, read) != ctap2::kOk) return ctap2::kInvalidCbor;
    // `read` is the value's encoded length, so this copies exactly the bytes sent for it. Raw()
    // returns a view of this copy.
    entry.raw.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                     bytes.begin() + static_cast<std::ptrdiff_t>(offset + read));
    offset += read;
    // Tested after key and value have both loaded, so malformed CBOR within an entry outranks a
    // wrong key type.
    const auto keyValue = CborUint(key.get());
    if (!keyValue) return ctap2::kCborUnexpectedType;
    if (!entries_.emplace(*keyValue, std::move(entry)).second) return ctap2::kInvalidCbor;
  }
  if (offset != bytes.size()) return ctap2::kInvalidCbor;
  return ctap2::kOk;
}

const cbor_item_t* CborRequestMap::Get(uint64_t key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.item.get();
}

std::span<const uint8_t> CborRequestMap::Raw(uint64_t key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  return it->second.raw;
}

uint8_t CborReadNestedMap(const cbor_item_t* map, bool signedKeys, std::map<int64_t, const cbor_item_t*>& out) {
  out.clear();
  if (!CborIsMap(map)) return ctap2::kCborUnexpectedType;
  cbor_pair* pairs = cbor_map_handle(map);
  for (size_t i = 0; i < cbor_map_size(map); ++i) {
    // Unsigned keys must fit int64_t as well, because both modes fill the same map type. A larger
    // key is answered like a text key, as a wrong type.
    const auto key = signedKeys ? CborInt(pairs[i].key)
                                : (CborUint(pairs[i].key) && *CborUint(pairs[i].key) <= INT64_MAX
                                       ? std::optional<int64_t>(static_cast<int64_t>(*CborUint(pairs[i].key)))
                                       : std::nullopt);
    if (!key) return ctap2::kCborUnexpectedType;
    if (!out.emplace(*key, pairs[i].value).second) return ctap2::kInvalidCbor;
  }
  return ctap2::kOk;
}

}  // namespace vireo::vk
