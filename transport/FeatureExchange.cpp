#include "transport/FeatureExchange.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "support/Log.h"
#include "support/Result.h"
#include "transport/DumpPolicy.h"

namespace vireo {
namespace {

using namespace feature_limits;

constexpr uint8_t kMarker = 0x21;
constexpr uint8_t kMoreFollows = 0x20;
constexpr uint8_t kProcessing = 0xC3;
constexpr uint8_t kNoResponse = 0xC4;

ExchangeTimer& TimerOf(const FeatureLink& link) {
  return link.timer != nullptr ? *link.timer : RealExchangeTimer();
}

// Report id, marker, control byte, length.
constexpr size_t kReportHeaderLength = 4;

uint32_t SetReport(const FeatureLink& link, const uint8_t* report, bool secret) {
  if (link.log) {
    OX_LOG(2, "---------HidD_SetFeature enter");
    OX_LOG_REPORT(2, report, hid::kReportLength, kReportHeaderLength, secret);
  }
  return link.device.SetFeatureReport(report);
}

uint32_t SendRequest(const FeatureLink& link, const uint8_t* request, uint32_t requestLength, bool secret) {
  uint8_t report[hid::kReportLength];
  if (request == nullptr) {
    std::memset(report, 0, sizeof report);
    report[1] = kMarker;
    return SetReport(link, report, false);
  }
  uint32_t offset = 0;
  uint8_t sequence = 0;
  while (offset < requestLength) {
    const uint32_t remaining = requestLength - offset;
    const uint32_t chunk = std::min(remaining, kChunkData);
    std::memset(report, 0, sizeof report);
    report[1] = kMarker;
    report[2] = static_cast<uint8_t>((sequence & 0x0F) | (remaining > kChunkData ? kMoreFollows : 0));
    report[3] = static_cast<uint8_t>(chunk);
    std::memcpy(report + 4, request + offset, chunk);
    if (const uint32_t rc = SetReport(link, report, secret); rc != result::kOk) return rc;
    offset += chunk;
    sequence = static_cast<uint8_t>((sequence + 1) & 0x0F);
  }
  return result::kOk;
}

}  // namespace

uint32_t FeatureExchange(const FeatureLink& link, const uint8_t* request, uint32_t requestLength,
                         uint8_t* response, uint32_t* responseLength) {
  if (response == nullptr || responseLength == nullptr) return result::kBadArgument;
  const uint32_t capacity = *responseLength;
  ExchangeTimer& timer = TimerOf(link);
  const auto deadline = timer.Now() + std::chrono::milliseconds(link.state.ExchangeLimitMs(kOverallDeadlineMs));
  int timeouts = 0;
  int wrongMarkers = 0;
  int resends = 0;
  // Both directions of an exchange that carries a secret are dumped as
  // headers only.
  const bool secret = request != nullptr && ApduCarriesSecret(request, requestLength);

  for (;;) {  // one pass per (re-)send
    *responseLength = 0;
    if (const uint32_t rc = SendRequest(link, request, requestLength, secret); rc != result::kOk) return rc;
    uint8_t previousControl = 0;
    bool resend = false;
    bool overflow = false;
    while (!resend) {
      if (timer.Now() >= deadline) return result::kOsSemTimeout;
      uint8_t report[hid::kReportLength] = {};
      const uint32_t rc = link.device.GetFeatureReport(report);
      if (rc != result::kOk) {
        if (link.log) {
          OX_LOG_REPORT(3, report, hid::kReportLength, kReportHeaderLength, secret);
          OX_LOG(3, "HidD_GetFeature: u4Result=%08X", rc);
        }
        if (rc != result::kOsSemTimeout && rc != result::kOsGenFailure) return rc;
        if (++timeouts > kMaxTimeouts) return result::kOsSemTimeout;
        if (link.state.TakeCancel()) return result::kCancelled;
        timer.Pause(std::chrono::milliseconds(kTimeoutRetryMs));
        continue;
      }
      const uint8_t* payload = report + 1;
      if (link.log) {
        OX_LOG(2, "-------HidD_GetFeature,RecvData:");
        OX_LOG_REPORT(2, payload, hid::kReportLength - 1, kReportHeaderLength - 1, secret);
      }
      if (payload[0] != kMarker) {
        if (++wrongMarkers > kMaxWrongMarkers) return result::kOsSemTimeout;
        continue;
      }
      const uint8_t control = payload[1];
      const uint8_t length = payload[2];
      if (control == kNoResponse && length == 0) {
        if (++resends > kMaxResends) return result::kOsSemTimeout;
        timer.Pause(std::chrono::milliseconds(kResendPauseMs));
        resend = true;
        continue;
      }
      if (control == kProcessing) {
        link.state.lastStatus.store(payload[3]);
        timer.Pause(std::chrono::milliseconds(kNoticePauseMs));
        continue;
      }
      if (length > kChunkData || (request == nullptr && length > kPollChunkLimit) ||
          (previousControl != 0 && (control & 0x0F) != ((previousControl + 1) & 0x0F))) {
        return result::kMalformedChunk;
      }
      const uint8_t high = control & 0xF0;
      if (high != 0 && high != kMoreFollows) return result::kMalformedChunk;
      // Chunks are appended one after another, so the response is always
      // the first `*responseLength` bytes, and never beyond the buffer. A
      // response that does not fit is still read to its end, so that its
      // remaining chunks cannot be taken for the next exchange's answer.
      if (!overflow && uint64_t{*responseLength} + length > capacity) overflow = true;
      if (!overflow) {
        std::memcpy(response + *responseLength, payload + 3, length);
        *responseLength += length;
      }
      previousControl = control;
      if (high == 0) {
        if (!overflow) return result::kOk;
        *responseLength = 0;
        return result::kBufferTooSmall;
      }
    }
  }
}

}  // namespace vireo
