// What the key received and sent, message by message, for tests that check
// exact report sequences.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vireo::vk {

enum class TraceDirection { HostToKey, KeyToHost };

struct TraceEntry {
  std::string interfaceTag;  // the tag part of the socket name, e.g. "VK0000000003-ctaphid"
  TraceDirection direction = TraceDirection::HostToKey;
  // vhid message type: 'W', 'S', 'G', 'I', 'F' or 'A'; a card's command APDU
  // from the reader 'C' and its response APDU 'R' (tag "<serial>-card").
  char type = 0;
  std::vector<uint8_t> body;  // the message body (report id first for reports)

  // The 64 bytes of a report after its report id (empty for G and A).
  std::vector<uint8_t> Payload() const {
    if ((type == 'W' || type == 'S' || type == 'I' || type == 'F') && body.size() == 65) {
      return std::vector<uint8_t>(body.begin() + 1, body.end());
    }
    return {};
  }
};

}  // namespace vireo::vk
