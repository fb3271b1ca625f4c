// What a device path says about a key, and the device list (a multi-string)
// that listing hands to callers. Pure string work: no device is touched.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "transport/DeviceTypes.h"

namespace vireo {

// The reader-name form of a key behind a smart-card reader:
// "Saltmarsh FIDO2 Security Key(XXXX) n".
inline constexpr char kReaderNameMarker[] = "Saltmarsh FIDO2 Security Key";
inline constexpr uint16_t kReaderVendorId = 0x2C7B;
inline constexpr uint16_t kReaderInterface = 0xFF;

// Fills `identity` from a HID path (vid_, pid_, mi_) or, for the tool, a
// reader name. False when the path is not of a supported form; `identity`
// is then left as it was.
bool IdentifyDevicePath(Program program, const char* path, DeviceIdentity* identity);

// Four characters as two hex pairs, big-endian; a non-hex character (or the
// end of the string) counts as 0.
uint16_t ParseHexId(const char* fourChars);

// The companion's second reading of the ids at connect time: the path is
// not lower-cased, and it must hold "hid#", "vid_" and "pid_" in lower case,
// else both ids are 0.
void ReadConnectIds(const char* path, uint16_t* vendorId, uint16_t* productId);

// A HID interface path cut right after its first '}'.
std::string CutAfterBrace(const std::string& path);

// Whether a path is the reader-name form (contains the marker).
bool IsReaderName(const std::string& path);

// Lower-cases ASCII letters.
std::string ToLowerAscii(std::string text);

// Case-insensitive ASCII equality and prefix test.
bool EqualsNoCase(const std::string& a, const std::string& b);

// Whether a listed entry stands for `path` in the presence and duplicate
// checks. A listed HID path ends at its interface-class brace, so "the entry
// begins with the path" is what matches there. A virtual interface's path
// has no such end mark and one tag may begin another ("K1" and "K10"), so
// a path without a closing brace must match the entry whole.
bool ListedEntryMatches(const std::string& entry, const std::string& path);

// Writes `paths` as a multi-string: each path and a NUL, then one more NUL
// (an empty list is the single NUL). `*length` holds the capacity on entry
// and the list's length on return. A null buffer only returns the length.
// 0, 0x1001 for a null length, 0x1000 when the buffer is too small (nothing
// written, `*length` unchanged).
uint32_t WriteDeviceList(const std::vector<std::string>& paths, char* buffer, uint32_t* length);

// Splits a multi-string of `length` bytes; never reads past `length`.
std::vector<std::string> SplitDeviceList(const char* buffer, uint32_t length);

}  // namespace vireo
