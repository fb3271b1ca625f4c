// The messages a host sent to a virtual key, reassembled from its trace:
// CTAPHID messages as CMD followed by the payload (channel dropped),
// feature-report requests as the APDU. For tests that check bytes on the wire.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "virtualkey/Trace.h"

namespace vireo::test {

inline std::vector<std::vector<uint8_t>> HostMessages(const std::vector<::vireo::vk::TraceEntry>& trace) {
  std::vector<std::vector<uint8_t>> messages;
  std::vector<uint8_t> current;
  size_t expected = 0;
  bool featureOpen = false;
  for (const auto& entry : trace) {
    if (entry.direction != ::vireo::vk::TraceDirection::HostToKey) continue;
    const std::vector<uint8_t> p = entry.Payload();
    if (p.size() != 64) continue;
    if (entry.type == 'W') {
      if (p[4] & 0x80) {  // initialization packet
        expected = size_t{p[5]} << 8 | p[6];
        current.assign({p[4]});
        current.insert(current.end(), p.begin() + 7, p.begin() + 7 + std::min<size_t>(expected, 57));
      } else if (!current.empty()) {
        const size_t have = current.size() - 1;
        current.insert(current.end(), p.begin() + 5, p.begin() + 5 + std::min<size_t>(expected - have, 59));
      }
      if (!current.empty() && current.size() - 1 == expected) {
        messages.push_back(current);
        current.clear();
      }
    } else if (entry.type == 'S' && p[0] == 0x21) {
      if (!featureOpen) current.clear();
      const size_t length = std::min<size_t>(p[2], 61);
      current.insert(current.end(), p.begin() + 3, p.begin() + 3 + length);
      featureOpen = (p[1] & 0x20) != 0;
      if (!featureOpen) {
        messages.push_back(current);
        current.clear();
      }
    }
  }
  return messages;
}

}  // namespace vireo::test
