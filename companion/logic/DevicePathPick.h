// Which of the listed keys the companion opens.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace vireo::lumo {

// Splits a device list (NUL-terminated paths, then one more NUL) of `length`
// bytes into its paths. Reads nothing past `length`; a last entry without
// its NUL is taken up to the end of the buffer.
std::vector<std::string> SplitDeviceList(const char* list, size_t length);

// The first path that is not the second interface of a composite key: an
// entry naming "mi_01" (either case) but not "mi_00" is skipped, as are empty
// entries. Empty when nothing remains.
std::string PickDevicePath(const std::vector<std::string>& paths);

}  // namespace vireo::lumo
