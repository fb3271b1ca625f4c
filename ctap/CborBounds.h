// A walk over CBOR bytes from a key before anything decodes them. The
// decoder allocates room for whatever count or length an item declares, so a
// few hostile bytes could make it claim gigabytes; the walk refuses every
// definite array, map, byte or text string that could not fit in the bytes
// actually received, indefinite-length items and tags (the keys send
// neither), nesting deeper than the replies ever go, and a head that is cut
// short. Only a reply that passes reaches the decoder.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vireo {

// Deeper than any reply the keys send (getInfo's options map sits at 2).
inline constexpr int kMaxCborDepth = 8;

// Whether the first complete CBOR item of data[0..length) passes the walk.
bool CborItemIsBounded(const uint8_t* data, size_t length, int maxDepth = kMaxCborDepth);

}  // namespace vireo
