/*
 * Bounded memory and string routines, plus conversions that return text through a caller's buffer.
 * The memory and string routines log each refusal with its reason. The output routines do not log;
 * they return a code and share one protocol, in which *length brings the buffer's capacity in and
 * takes the needed size out. UTF-8, hex and directory results are built in a string first and
 * leave through OxCopyOutText and OxCopyOut; OxMultiByteToUtf16 follows the same protocol itself,
 * counting 16-bit units.
 */
#include "support/OxRoutines.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/Hex.h"
#include "support/Log.h"
#include "support/Result.h"

namespace vireo {
namespace {

// The record carries this helper's own file and line, so the routine name in the text is what
// identifies the failing call.
void LogFailure(const char* routine, const char* reason) { OX_LOG(3, "%s failed due to %s", routine, reason); }

constexpr const char* kInvalidParameters = "paramters are invalid";

// One code point from UTF-8 at `p` (with `end`), strictly: no overlong forms,
// no surrogates, nothing above U+10FFFF. Advances `p`; false for bad input.
bool DecodeUtf8(const unsigned char*& p, const unsigned char* end, char32_t& cp) {
  // Reads the lead byte at once, so the caller must ensure p < end.
  const unsigned char lead = *p;
  size_t extra = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    cp = lead;
    ++p;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return false;
  }
  // end - p counts the lead byte too: a three-byte lead with 2 bytes left has extra = 2 and is
  // refused before p[2] is read.
  if (static_cast<size_t>(end - p) <= extra) return false;
  for (size_t i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // `minimum` catches overlong forms: C0 80 decodes to 0, below 0x80. `p` has not moved yet, so a
  // refusal leaves it at the lead byte.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  p += extra + 1;
  return true;
}

}  // namespace

// A zero count succeeds before either pointer is looked at. dest is checked before src because the
// later refusals clear it.
uint32_t OxMemCpy(void* dest, size_t destSize, const void* src, size_t count) {
  if (count == 0) return result::kOk;
  if (dest == nullptr) {
    LogFailure("OxMemCpy", "NULL == pvDest");
    return result::kSupportBadArgument;
  }
  if (src == nullptr) {
    std::memset(dest, 0, destSize);
    LogFailure("OxMemCpy", "NULL == pvSrc");
    return result::kSourceMissing;
  }
  // Clears all destSize bytes and copies nothing: with destSize 4 and count 8, the caller finds
  // four zeros, not half the data.
  if (destSize < count) {
    std::memset(dest, 0, destSize);
    LogFailure("OxMemCpy", "cchDest < cchCount");
    return result::kDestinationTooSmall;
  }
  std::memcpy(dest, src, count);
  return result::kOk;
}

// Allows overlapping ranges, and leaves dest untouched on failure, where OxMemCpy clears it.
bool OxMemMove(void* dest, size_t destSize, const void* src, size_t count) {
  if (count == 0) return true;
  if (dest == nullptr || src == nullptr || destSize < count) {
    LogFailure("OxMemMove", "NULL == pvDest || NULL == pvSrc || cchDest < cchCount");
    return false;
  }
  std::memmove(dest, src, count);
  return true;
}

bool OxStrCopy(char* dest, size_t destSize, const char* src) {
  if (dest == nullptr || destSize == 0 || src == nullptr) {
    LogFailure("OxStrCopy", kInvalidParameters);
    return false;
  }
  const size_t srclen = std::strlen(src);
  // destSize is at least 1 here, so the subtraction cannot wrap. With destSize 4, "hello" is
  // stored as "hel" with a terminator, and the result is still false.
  if (srclen > destSize - 1) {
    std::memcpy(dest, src, destSize - 1);
    dest[destSize - 1] = '\0';
    LogFailure("OxStrCopy", "srclen > (cchDest-1)");
    return false;
  }
  std::memcpy(dest, src, srclen + 1);
  return true;
}

bool OxStrCat(char* dest, size_t destSize, const char* src) {
  if (dest == nullptr || destSize == 0 || src == nullptr) {
    LogFailure("OxStrCat", kInvalidParameters);
    return false;
  }
  // The bounded scan makes an unterminated dest yield dstlen == destSize, refused below; that also
  // keeps the subtraction for `room` from wrapping.
  const size_t dstlen = strnlen(dest, destSize);
  if (destSize <= dstlen) {
    LogFailure("OxStrCat", "cchDest <= dstlen");
    return false;
  }
  const size_t srclen = std::strlen(src);
  const size_t room = destSize - dstlen - 1;
  // With destSize 8 and "abcde" in dest, room is 2: appending "xyz" leaves "abcdexy" and returns
  // false.
  if (srclen > room) {
    std::memcpy(dest + dstlen, src, room);
    dest[destSize - 1] = '\0';
    LogFailure("OxStrCat", "srclen > (cchDest - dstlen - 1)");
    return false;
  }
  std::memcpy(dest + dstlen, src, srclen + 1);
  return true;
}

bool OxStrVPrintf(char* dest, size_t destSize, const char* format, va_list* args) {
  if (dest == nullptr || destSize == 0 || format == nullptr) {
    LogFailure("OxStrVPrintf", kInvalidParameters);
    return false;
  }
  if (args == nullptr) {
    LogFailure("OxStrVPrintf", "argList is NULL");
    return false;
  }
  // Formatting consumes the copy, so the caller's list stays where it was and can be used again.
  va_list copy;
  va_copy(copy, *args);
  const int n = std::vsnprintf(dest, destSize, format, copy);
  va_end(copy);
  // n excludes the terminator, so n == destSize is already a cut: "abcd" into 4 bytes stores
  // "abc". Cut text stays in dest; only a formatting error empties it.
  if (n < 0 || static_cast<size_t>(n) >= destSize) {
    if (n < 0) dest[0] = '\0';
    LogFailure("OxStrVPrintf", "buffer may be too small");
    return false;
  }
  return true;
}

// Call with a null `out` to learn the size, then again with a buffer. If 10 bytes meet *length =
// 4, `out` is untouched, *length becomes 10 and kOutputTooSmall is returned.
uint32_t OxCopyOut(const void* data, uint32_t count, void* out, uint32_t* length) {
  if (length == nullptr || (data == nullptr && count > 0)) return result::kSupportBadArgument;
  if (out == nullptr) {
    *length = count;
    return result::kOk;
  }
  if (*length < count) {
    *length = count;
    return result::kOutputTooSmall;
  }
  // data may be null when count is 0, and memcpy must not be given a null pointer even then.
  if (count > 0) std::memcpy(out, data, count);
  *length = count;
  return result::kOk;
}

uint32_t OxCopyOutText(const char* text, char* out, uint32_t* length) {
  if (text == nullptr) return result::kSupportBadArgument;
  // The terminator is part of the size: "abc" needs 4.
  const size_t n = std::strlen(text) + 1;
  if (n > UINT32_MAX) return result::kSupportBadArgument;
  return OxCopyOut(text, static_cast<uint32_t>(n), out, length);
}

uint32_t OxMultiByteToUtf16(const char* text, char16_t* out, uint32_t* length) {
  if (text == nullptr || length == nullptr) return result::kSupportBadArgument;
  std::u16string converted;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const auto* end = p + std::strlen(text);
  while (p < end) {
    char32_t cp = 0;
    // Bad input returns before `out` or *length is written.
    if (!DecodeUtf8(p, end, cp)) return kNoUnicodeTranslation;
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten,
      // 0x200, give DE00.
      cp -= 0x10000;
      converted.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      converted.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      converted.push_back(static_cast<char16_t>(cp));
    }
  }
  converted.push_back(u'\0');
  // Keeps the size in bytes, two per unit, within 32 bits as well.
  if (converted.size() > UINT32_MAX / sizeof(char16_t)) return result::kSupportBadArgument;
  const auto units = static_cast<uint32_t>(converted.size());
  if (out == nullptr) {
    *length = units;
    return result::kOk;
  }
  if (*length < units) {
    *length = units;
    return result::kOutputTooSmall;
  }
  std::memcpy(out, converted.data(), units * sizeof(char16_t));
  *length = units;
  return result::kOk;
}

uint32_t OxUtf16ToMultiByte(const char16_t* text, char* out, uint32_t* length) {
  if (text == nullptr || length == nullptr) return result::kSupportBadArgument;
  std::string converted;
  for (const char16_t* p = text; *p != u'\0'; ++p) {
    char32_t cp = *p;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // *p is not zero, so p[1] is at worst the terminator, which fails this range test; a high
      // surrogate at the end is refused without reading further.
      if (p[1] < 0xDC00 || p[1] > 0xDFFF) return kNoUnicodeTranslation;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return kNoUnicodeTranslation;
    }
    // The value picks one to four bytes, six bits in each continuation byte: U+20AC takes three,
    // E2 82 AC.
    if (cp < 0x80) {
      converted.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      converted.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      converted.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      converted.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      converted.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      converted.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      converted.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      converted.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      converted.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      converted.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return OxCopyOutText(converted.c_str(), out, length);
}

uint32_t OxBytesToHexText(const uint8_t* bytes, uint32_t count, char* out, uint32_t* length) {
  if (bytes == nullptr && count > 0) return result::kSupportBadArgument;
  // Two digits per byte and the terminator must fit 32 bits: the largest count, 2147483647, needs
  // 4294967295.
  if (count > (UINT32_MAX - 1) / 2) return result::kSupportBadArgument;
  const std::string text = count > 0 ? hex::Format(bytes, count) : std::string();
  return OxCopyOutText(text.c_str(), out, length);
}

uint32_t OxProgramDirectory(char* out, uint32_t* length) {
  if (length == nullptr) return result::kSupportBadArgument;
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return errno > 0 ? static_cast<uint32_t>(errno) : result::kTransportFailure;
  // readlink cuts a long path without an error, so a result that fills the buffer is treated as
  // too long.
  if (static_cast<size_t>(n) >= path.size()) return ENAMETOOLONG;
  path.resize(static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  // Keeps the slash: "/opt/app/tool" becomes "/opt/app/".
  path.resize(slash == std::string::npos ? 0 : slash + 1);
  return OxCopyOutText(path.c_str(), out, length);
}

}  // namespace vireo
