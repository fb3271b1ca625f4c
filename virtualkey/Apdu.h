// Command and response APDUs as the key receives and answers them (ISO 7816-4):
// short and extended length forms, parsed with every length checked.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vireo::vk {

// Status words the key itself answers with.
namespace sw {
inline constexpr uint16_t kSuccess = 0x9000;
inline constexpr uint16_t kWrongLength = 0x6700;
inline constexpr uint16_t kConditionsNotSatisfied = 0x6985;
inline constexpr uint16_t kWrongData = 0x6A80;
inline constexpr uint16_t kIncorrectP1P2 = 0x6A86;
inline constexpr uint16_t kInsNotSupported = 0x6D00;
inline constexpr uint16_t kClaNotSupported = 0x6E00;
inline constexpr uint16_t kNoPreciseDiagnosis = 0x6F00;
}  // namespace sw

struct CommandApdu {
  uint8_t u1Cla = 0;
  uint8_t u1Ins = 0;
  uint8_t u1P1 = 0;
  uint8_t u1P2 = 0;
  std::vector<uint8_t> data;  // Lc bytes
  // Expected reply length; absent when the command has no Le field. A present
  // Le of 0 means 256 (short form) or 65536 (extended form), as ISO 7816-4 says.
  std::optional<uint32_t> u4Le;
  bool extended = false;  // the command used the extended length form
};

// Parses one command APDU. Returns nothing when the byte count does not match
// any of the four cases in short or extended form (the caller answers 67 00).
std::optional<CommandApdu> ParseCommandApdu(std::span<const uint8_t> bytes);

// Serialises a command APDU (short form when it fits, else extended); for tests
// and for modules that forward commands.
std::vector<uint8_t> SerializeCommandApdu(const CommandApdu& apdu);

// 80 57 05 00: the host's cancel of whatever the key waits for (a finger, a
// button press) on keys without a cancel packet. One rule for every module
// whose waits it ends.
inline bool IsWaitCancelApdu(const CommandApdu& apdu) {
  return apdu.u1Cla == 0x80 && apdu.u1Ins == 0x57 && apdu.u1P1 == 0x05 && apdu.u1P2 == 0x00;
}

struct ResponseApdu {
  std::vector<uint8_t> data;
  uint16_t u2Sw = sw::kSuccess;

  static ResponseApdu Status(uint16_t u2Sw) { return ResponseApdu{{}, u2Sw}; }
  static ResponseApdu Ok(std::vector<uint8_t> bytes) { return ResponseApdu{std::move(bytes), sw::kSuccess}; }
  // data followed by SW1 SW2
  std::vector<uint8_t> Serialize() const;
};

}  // namespace vireo::vk
