// Looking for secrets where they must not stay: in the writable memory of a
// stopped process (its /proc/PID/maps and /proc/PID/mem), and in text the
// process wrote (logs, error lines). The searching process must be allowed
// to read the other's memory (its parent or tracer).
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vireo::test {

struct SecretNeedle {
  std::string name;  // for the failure message, e.g. "PIN" or "shared secret 2"
  std::vector<uint8_t> bytes;
};

struct MemoryFinding {
  std::string needle;
  uintptr_t address = 0;
  std::string region;  // the maps line of the region it was found in
};

struct MemorySearch {
  std::vector<MemoryFinding> findings;
  size_t searchedBytes = 0;
  // Writable regions larger than the largest searched (the sanitizers'
  // reserved shadow memory) are left out; their sizes add up here.
  size_t skippedBytes = 0;
};

inline constexpr size_t kLargestRegionSearched = size_t{1} << 30;

// Every place in the writable regions of process `pid` where a needle lies.
MemorySearch SearchWritableMemory(pid_t pid, const std::vector<SecretNeedle>& needles);

// The names of the needles that `text` carries as bytes or as hex digits
// (upper or lower case).
std::vector<std::string> NeedlesInText(const std::string& text, const std::vector<SecretNeedle>& needles);

// A findings list for a failure message.
std::string Describe(const std::vector<MemoryFinding>& findings);

}  // namespace vireo::test
