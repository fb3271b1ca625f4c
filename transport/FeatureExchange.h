// One APDU and its response over the 65-byte feature reports of a
// feature-report key: the request in 61-byte chunks (marker 0x21), then
// processing notices (0xC3), "no response" (0xC4) and the response chunks.
#pragma once
#include <cstdint>

#include "transport/ChannelState.h"
#include "transport/ExchangeTimer.h"
#include "platform/HidPlatform.h"

namespace vireo {

namespace feature_limits {
inline constexpr uint32_t kChunkData = 61;
inline constexpr uint32_t kPollChunkLimit = 40;  // a poll's reply chunk holds at most this much
inline constexpr int kTimeoutRetryMs = 10;
// A key that answers "still processing" is asked again after 100 ms, every
// time: the protocol paces the exchange, not the host.
inline constexpr int kNoticePauseMs = 100;
inline constexpr int kResendPauseMs = 1000;
inline constexpr int kMaxTimeouts = 4;  // the fifth time-out ends the exchange with 121
// A key may keep an exchange alive with notices for as long as a person
// needs to touch it or lay a finger on it, and no longer: after this long
// in all (re-sends included) the exchange ends with 121, like a key that
// stopped answering. Reports with a wrong marker come back at once, so they
// are also counted; and a key that answers "no response" again and again is
// sent the request at most this many times more.
// An operation that waits for a person longer may raise it for its own
// exchanges (ChannelState::exchangeLimitMs).
inline constexpr int kOverallDeadlineMs = 60000;
inline constexpr int kMaxWrongMarkers = 256;
inline constexpr int kMaxResends = 3;
}  // namespace feature_limits

struct FeatureLink {
  hid::IHidDevice& device;
  ChannelState& state;
  bool log;
  ExchangeTimer* timer = nullptr;  // null: the real clock
};

// `request` null: a poll. `*responseLength` holds the buffer's capacity on
// entry and the response's length on return. Results: 0; the OS error of a
// failed set or get; 121 after the fifth time-out or past the limits above;
// 0xE0616FF8 for a cancel found at a time-out; 0x80619FFB for a malformed
// chunk; 0x1000 when the response would not fit the buffer (nothing is
// written past it); 0x1001 for a null buffer or length.
uint32_t FeatureExchange(const FeatureLink& link, const uint8_t* request, uint32_t requestLength,
                         uint8_t* response, uint32_t* responseLength);

}  // namespace vireo
