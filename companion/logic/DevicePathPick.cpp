#include "companion/logic/DevicePathPick.h"

namespace vireo::lumo {

std::vector<std::string> SplitDeviceList(const char* list, size_t length) {
  std::vector<std::string> paths;
  if (list == nullptr) return paths;
  size_t start = 0;
  while (start < length) {
    size_t end = start;
    while (end < length && list[end] != '\0') ++end;
    if (end == start) break;  // the closing NUL (or an empty entry) ends the list
    paths.emplace_back(list + start, end - start);
    start = end + 1;
  }
  return paths;
}

std::string PickDevicePath(const std::vector<std::string>& paths) {
  const auto contains = [](const std::string& s, const char* needle) {
    return s.find(needle) != std::string::npos;
  };
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    const bool second = contains(path, "mi_01") || contains(path, "MI_01");
    const bool first = contains(path, "mi_00") || contains(path, "MI_00");
    if (second && !first) continue;
    return path;
  }
  return {};
}

}  // namespace vireo::lumo
