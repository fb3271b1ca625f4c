// One request and its response over the interrupt reports of a CTAPHID key,
// in ApduMode (an APDU carried by vendor command 0xC1 on the channel this
// exchange allocates once per key) or RawFrameMode (a whole frame as the
// caller built it, answered by the whole reply frame and 90 00).
#pragma once
#include <cstdint>

#include "transport/ChannelState.h"
#include "transport/ExchangeTimer.h"
#include "platform/HidPlatform.h"

namespace vireo {

namespace ctaphid_limits {
inline constexpr uint32_t kAreaSize = 4608;            // transmit and receive work areas
inline constexpr uint32_t kMaxRequestPayload = 4128;   // one INIT and 69 continuation packets
inline constexpr int kReadTimeoutMs = 2000;
inline constexpr int kSkipSleepMs = 50;
// A key that keeps answering "channel busy" is asked again after a short,
// growing pause, at most this many times (about 1.5 s in all); then the
// exchange gives up with a transport failure. Asking again at once for as
// long as the key stays busy would spin the caller's thread without end.
inline constexpr int kMaxBusyRetries = 10;
inline constexpr int kFirstBusyPauseMs = 20;
inline constexpr int kLongestBusyPauseMs = 200;
// A key may keep an exchange waiting with keep-alives for as long as a person
// needs to touch it or lay a finger on it, and no longer: a key that goes on
// sending keep-alives or packets of other channels past this long in all
// (re-sends included) ends the exchange with a transport failure, like a key
// that stopped answering. An operation that waits for a person longer may
// raise it for its own exchanges (ChannelState::exchangeLimitMs).
inline constexpr int kOverallDeadlineMs = 60000;
}  // namespace ctaphid_limits

// The parts of a connected key that one exchange works on.
struct CtaphidLink {
  hid::IHidDevice& device;
  uint32_t& channelId;  // the key's channel, 0xFFFFFFFF until ApduMode allocates one
  ChannelState& state;
  bool log;
  ExchangeTimer* timer = nullptr;  // null: the real clock
};

// `*responseLength` holds the buffer's capacity on entry and the reply's
// length on return. Results: 0; the OS error of a failed write; 0xFFFFFFFF
// for a read failure or time-out, a short packet, a sequence gap, a key that
// still keeps the exchange waiting at the overall deadline or one that stays
// busy past the retries; 0x1000
// for a request over 4128 payload bytes or a reply that does not fit the
// buffer (nothing is written past it); 0x1001 for a null argument or a raw
// frame shorter than its header.
uint32_t CtaphidExchange(const CtaphidLink& link, const uint8_t* request, uint32_t requestLength,
                         uint8_t* response, uint32_t* responseLength);

}  // namespace vireo
