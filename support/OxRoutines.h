// The tool's support routines: bounds-checked copies and string operations
// that log their failures ("<routine> failed due to <reason>", level 3), the
// size-query copy that every "buffer and in/out length" output uses, and
// the text conversions. They keep no state and never write past the size
// they are given.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace vireo {

// Copies `count` bytes; count 0 does nothing (0). A null destination gives
// 0xE0600007; a null source zeroes the destination and gives 0xE0600003; a
// destination smaller than the count is zeroed and gives 0xE0600004.
uint32_t OxMemCpy(void* dest, size_t destSize, const void* src, size_t count);

// Copies `count` bytes (the ranges may overlap); count 0 does nothing.
// False, with nothing copied, for a null pointer or a destination smaller
// than the count.
bool OxMemMove(void* dest, size_t destSize, const void* src, size_t count);

// Copies and terminates. False for a null pointer or a zero size; for a text
// that does not fit, the first destSize - 1 characters and false.
bool OxStrCopy(char* dest, size_t destSize, const char* src);

// Appends and terminates; an empty text is success. False for a null
// pointer or zero size, for a destination without a terminator inside its
// size, and, after appending what fits, for a text that does not fit.
bool OxStrCat(char* dest, size_t destSize, const char* src);

// Formats, truncating at destSize - 1 characters (false, the truncated text
// kept). False for a null destination, size or format, or no argument list.
bool OxStrVPrintf(char* dest, size_t destSize, const char* format, va_list* args);

// The size-query copy: with no buffer the length becomes `count`; when the
// length is below it, it becomes `count` and the result is 0xE0600005; else
// the data is copied and the length set. 0xE0600007 for a null length or
// null data with a count.
uint32_t OxCopyOut(const void* data, uint32_t count, void* out, uint32_t* length);
// The same for a text; its length counts the terminating NUL.
uint32_t OxCopyOutText(const char* text, char* out, uint32_t* length);

// Text in the system's multibyte encoding (UTF-8 here) to UTF-16 and back,
// with the size query above; lengths count code units and the terminating
// NUL. 1113 (no translation) for input that is not valid in its encoding.
inline constexpr uint32_t kNoUnicodeTranslation = 1113;
uint32_t OxMultiByteToUtf16(const char* text, char16_t* out, uint32_t* length);
uint32_t OxUtf16ToMultiByte(const char16_t* text, char* out, uint32_t* length);

// Upper-case hex, two characters per byte, NUL-terminated, with the size query.
uint32_t OxBytesToHexText(const uint8_t* bytes, uint32_t count, char* out, uint32_t* length);

// The directory of the running program, up to and including its last '/',
// with the size query. The system error when it cannot be read.
uint32_t OxProgramDirectory(char* out, uint32_t* length);

}  // namespace vireo
