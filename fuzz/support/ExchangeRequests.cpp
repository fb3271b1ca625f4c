/*
 * Holds the fixed requests and buffer sizes from which a harness picks by input byte. Frame and
 * LongApdu build the longer requests from a few values, and the two request tables combine them
 * with the constant commands. The tables are built on first use and stay unchanged, so references
 * into them remain valid.
 */
#include "fuzz/support/ExchangeRequests.h"

#include <algorithm>
#include <cstddef>

namespace vireo::fuzz {
namespace {

// The channel and the payload length are written high byte first. A payload of 150 bytes gives a
// frame of 157 with the length bytes 0x00 0x96.
std::vector<uint8_t> Frame(uint32_t cid, uint8_t command, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame(7 + payload.size());
  frame[0] = static_cast<uint8_t>(cid >> 24);
  frame[1] = static_cast<uint8_t>(cid >> 16);
  frame[2] = static_cast<uint8_t>(cid >> 8);
  frame[3] = static_cast<uint8_t>(cid);
  frame[4] = command;
  frame[5] = static_cast<uint8_t>(payload.size() >> 8);
  frame[6] = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), frame.begin() + 7);
  return frame;
}

// The length has a single byte, so dataLength must not exceed 255. For 200 it is 0xC8 and the
// whole command takes 205 bytes.
std::vector<uint8_t> LongApdu(std::size_t dataLength) {
  std::vector<uint8_t> apdu = {0x80, 0x10, 0x00, 0x00, static_cast<uint8_t>(dataLength)};
  for (std::size_t i = 0; i < dataLength; ++i) apdu.push_back(static_cast<uint8_t>(i));
  return apdu;
}

const std::vector<uint8_t> kConfigBlock = {0x80, 0xC5, 0x02, 0x00, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kChallenge = {0x00, 0x84, 0x00, 0x00, 0xFF};  // a reply of several packets
const std::vector<uint8_t> kGetKeyAgreement = {0x80, 0xC5, 0x03, 0x00, 0x06, 0x06, 0xA2, 0x01, 0x01, 0x02, 0x02};

}  // namespace

// Inputs choose by index modulo the table size, so adding, removing or moving an entry changes
// which request an existing input selects.
const std::vector<CtaphidRequest>& CtaphidRequests() {
  static const std::vector<CtaphidRequest> requests = {
      {false, false, kConfigBlock},
      {false, true, kConfigBlock},
      {false, true, LongApdu(200)},
      {true, false, Frame(0xFFFFFFFF, 0x86, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})},
      {true, false, Frame(kScriptChannel, 0x90, {0x04})},
      {true, false, Frame(kScriptChannel, 0xC1, kGetKeyAgreement)},
      {true, false, Frame(kScriptChannel, 0x90, std::vector<uint8_t>(150, 0x06))},
      {false, false, kChallenge},
  };
  return requests;
}

const std::vector<std::vector<uint8_t>>& FeatureRequests() {
  static const std::vector<std::vector<uint8_t>> requests = {
      {},
      kConfigBlock,
      LongApdu(200),
      kChallenge,
  };
  return requests;
}

// Selectors wrap round after ten sizes: 9 gives 0, 10 gives 4608 again, and 255 gives 12.
uint32_t ResponseCapacity(uint8_t s) {
  static constexpr uint32_t kCapacities[] = {4608, 2048, 1024, 300, 64, 12, 9, 2, 1, 0};
  return kCapacities[s % (sizeof kCapacities / sizeof kCapacities[0])];
}

}  // namespace vireo::fuzz
