#include "support/ProcessMemory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/Hex.h"

namespace vireo::test {
namespace {

struct Region {
  uintptr_t start = 0;
  uintptr_t end = 0;
  std::string line;
};

std::vector<Region> WritableRegions(pid_t pid) {
  std::vector<Region> regions;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    Region region;
    char permissions[5] = {};
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &region.start, &region.end, permissions) != 3) {
      continue;
    }
    if (permissions[1] != 'w') continue;
    region.line = line;
    regions.push_back(region);
  }
  return regions;
}

}  // namespace

MemorySearch SearchWritableMemory(pid_t pid, const std::vector<SecretNeedle>& needles) {
  MemorySearch search;
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return search;
  std::vector<uint8_t> bytes;
  for (const Region& region : WritableRegions(pid)) {
    const size_t size = region.end - region.start;
    if (size > kLargestRegionSearched) {
      search.skippedBytes += size;
      continue;
    }
    bytes.resize(size);
    // A region may hold pages that cannot be read (guard pages): read what can be.
    size_t filled = 0;
    while (filled < size) {
      const ssize_t n = pread(mem, bytes.data() + filled, size - filled, static_cast<off_t>(region.start + filled));
      if (n <= 0) {
        const size_t page = 4096;
        std::fill(bytes.begin() + static_cast<long>(filled), bytes.begin() + static_cast<long>(std::min(size, filled + page)), 0);
        filled = std::min(size, filled + page);
        continue;
      }
      filled += static_cast<size_t>(n);
    }
    search.searchedBytes += size;
    for (const SecretNeedle& needle : needles) {
      if (needle.bytes.empty()) continue;
      auto from = bytes.begin();
      for (;;) {
        const auto at = std::search(from, bytes.end(), needle.bytes.begin(), needle.bytes.end());
        if (at == bytes.end()) break;
        search.findings.push_back(
            MemoryFinding{needle.name, region.start + static_cast<uintptr_t>(at - bytes.begin()), region.line});
        from = at + 1;
      }
    }
  }
  close(mem);
  return search;
}

std::vector<std::string> NeedlesInText(const std::string& text, const std::vector<SecretNeedle>& needles) {
  std::vector<std::string> found;
  for (const SecretNeedle& needle : needles) {
    if (needle.bytes.empty()) continue;
    const std::string raw(needle.bytes.begin(), needle.bytes.end());
    const std::string upper = hex::Format(needle.bytes.data(), needle.bytes.size());
    const std::string lower = hex::Format(needle.bytes.data(), needle.bytes.size(), hex::LetterCase::Lower);
    if (text.find(raw) != std::string::npos || text.find(upper) != std::string::npos ||
        text.find(lower) != std::string::npos) {
      found.push_back(needle.name);
    }
  }
  return found;
}

std::string Describe(const std::vector<MemoryFinding>& findings) {
  std::ostringstream out;
  for (const MemoryFinding& f : findings) {
    out << "  " << f.needle << " at 0x" << std::hex << f.address << std::dec << " in " << f.region << "\n";
  }
  return out.str();
}

}  // namespace vireo::test
