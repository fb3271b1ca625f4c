#include "support/ProcessMemory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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
  size_t resident = 0;  // bytes in memory (smaps Rss)
  std::string line;
};

// The writable regions with their resident sizes, from /proc/PID/smaps.
std::vector<Region> WritableRegions(pid_t pid) {
  std::vector<Region> regions;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  Region* current = nullptr;
  while (std::getline(smaps, line)) {
    Region region;
    char permissions[5] = {};
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &region.start, &region.end, permissions) == 3 &&
        line.find(':') != std::string::npos && line.compare(0, 4, "Rss:") != 0) {
      current = nullptr;
      if (permissions[1] != 'w') continue;
      region.line = line;
      regions.push_back(region);
      current = &regions.back();
      continue;
    }
    size_t kilobytes = 0;
    if (current != nullptr && std::sscanf(line.c_str(), "Rss: %zu kB", &kilobytes) == 1) {
      current->resident = kilobytes * 1024;
    }
  }
  return regions;
}

constexpr size_t kChunk = size_t{1} << 20;

bool AllZero(const uint8_t* bytes, size_t length) {
  return length == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, length - 1) == 0);
}

}  // namespace

MemorySearch SearchWritableMemory(pid_t pid, const std::vector<SecretNeedle>& needles) {
  MemorySearch search;
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return search;
  size_t longest = 1;
  for (const SecretNeedle& needle : needles) longest = std::max(longest, needle.bytes.size());
  // Each chunk is read with the tail of the one before it in front, so that
  // a needle that straddles two chunks is still found whole.
  std::vector<uint8_t> window(longest - 1 + kChunk);
  for (const Region& region : WritableRegions(pid)) {
    const size_t size = region.end - region.start;
    if (region.resident == 0) continue;  // nothing was ever written there
    if (size > kLargestRegionSearched) {
      search.skippedBytes += size;
      continue;
    }
    size_t carried = 0;
    for (size_t offset = 0; offset < size; offset += kChunk) {
      const size_t length = std::min(kChunk, size - offset);
      uint8_t* chunk = window.data() + carried;
      // A page that cannot be read (a guard page) is searched as zeros.
      size_t filled = 0;
      while (filled < length) {
        const ssize_t n = pread(mem, chunk + filled, length - filled, static_cast<off_t>(region.start + offset + filled));
        if (n > 0) {
          filled += static_cast<size_t>(n);
          continue;
        }
        const size_t skip = std::min<size_t>(4096 - (region.start + offset + filled) % 4096, length - filled);
        std::memset(chunk + filled, 0, skip);
        filled += skip;
      }
      search.searchedBytes += length;
      const size_t available = carried + length;
      if (!AllZero(window.data(), available)) {
        for (const SecretNeedle& needle : needles) {
          if (needle.bytes.empty()) continue;
          const uint8_t* from = window.data();
          const uint8_t* end = window.data() + available;
          while (const void* at = memmem(from, static_cast<size_t>(end - from), needle.bytes.data(), needle.bytes.size())) {
            const uint8_t* hit = static_cast<const uint8_t*>(at);
            // Hits inside the carried tail were found with the chunk before.
            if (hit + needle.bytes.size() > window.data() + carried) {
              const uintptr_t address = region.start + offset - carried + static_cast<uintptr_t>(hit - window.data());
              search.findings.push_back(MemoryFinding{needle.name, address, region.line});
            }
            from = hit + 1;
          }
        }
      }
      carried = std::min(longest - 1, available);
      std::memmove(window.data(), window.data() + available - carried, carried);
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
