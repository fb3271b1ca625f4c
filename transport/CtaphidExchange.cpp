#include "transport/CtaphidExchange.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "transport/FreshChannel.h"
#include "transport/ReportLog.h"
#include "support/Log.h"
#include "support/Result.h"

namespace vireo {
namespace {

using namespace ctaphid_limits;

constexpr uint32_t kInitPayload = 57;
constexpr uint32_t kContPayload = 59;
constexpr uint32_t kPacketLength = 64;
constexpr uint32_t kHeaderLength = 7;

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

ExchangeTimer& TimerOf(const CtaphidLink& link) {
  return link.timer != nullptr ? *link.timer : RealExchangeTimer();
}

// One outgoing message: header fields and the payload bytes that exist
// (BCNT may claim more; the missing bytes go out as zeros).
struct Message {
  uint32_t cid = 0;
  uint8_t command = 0;
  uint16_t bcnt = 0;
  const uint8_t* payload = nullptr;
  uint32_t available = 0;
};

// `whole`: whether the message may appear whole in the log (transport/ReportLog.h).
uint32_t WriteReport(const CtaphidLink& link, const uint8_t* report, bool whole) {
  if (link.log) OX_LOG(2, "%s", CtaphidPacketLogText(report + 1, whole).c_str());
  return link.device.WriteOutputReport(report);
}

void LogReceived(const CtaphidLink& link, const uint8_t* packet, bool whole) {
  if (link.log) OX_LOG(2, "%s", CtaphidPacketLogText(packet, whole).c_str());
}

// Writes the message as one initialization and (BCNT + 1) / 59 continuation
// reports, each with report id 0 in front.
uint32_t WriteMessage(const CtaphidLink& link, const Message& m, bool whole) {
  uint8_t report[hid::kReportLength];
  std::memset(report, 0, sizeof report);
  PutBe32(report + 1, m.cid);
  report[5] = m.command;
  report[6] = static_cast<uint8_t>(m.bcnt >> 8);
  report[7] = static_cast<uint8_t>(m.bcnt);
  uint32_t sent = std::min<uint32_t>(kInitPayload, m.bcnt);
  if (m.available > 0) std::memcpy(report + 8, m.payload, std::min(sent, m.available));
  if (const uint32_t rc = WriteReport(link, report, whole); rc != result::kOk) return rc;

  const uint32_t continuations = m.bcnt > kInitPayload ? (uint32_t{m.bcnt} + 1) / kContPayload : 0;
  for (uint32_t seq = 0; seq < continuations; ++seq) {
    std::memset(report, 0, sizeof report);
    PutBe32(report + 1, m.cid);
    report[5] = static_cast<uint8_t>(seq);
    const uint32_t chunk = std::min(kContPayload, uint32_t{m.bcnt} - sent);
    if (sent < m.available) std::memcpy(report + 6, m.payload + sent, std::min(chunk, m.available - sent));
    sent += chunk;
    if (const uint32_t rc = WriteReport(link, report, whole); rc != result::kOk) return rc;
  }
  return result::kOk;
}

// Reads one 64-byte packet. 0, or 0xFFFFFFFF for a failure, a time-out or
// a short packet. Not logged here: whether it may be shown depends on its
// channel.
uint32_t ReadPacket(const CtaphidLink& link, uint8_t* packet) {
  std::vector<uint8_t> report(std::max<size_t>(link.device.InputReportLength(), hid::kReportLength));
  const int n = link.device.ReadInputReport(report.data(), report.size(), kReadTimeoutMs);
  const uint8_t* data = report.data();
  size_t length = n > 0 ? static_cast<size_t>(n) : 0;
  if (length > 0 && data[0] == 0x00) {
    ++data;
    --length;
  }
  if (length < kPacketLength) {
    if (link.log) {
      OX_LOG(2, "Hid_read_timeout failed, ulResult=%08X", n < 0 ? result::kTransportFailure : 0u);
    }
    return result::kTransportFailure;
  }
  std::memcpy(packet, data, kPacketLength);
  return result::kOk;
}

uint32_t CopyOut(const uint8_t* data, uint32_t length, const uint8_t* tail, uint32_t tailLength,
                 uint8_t* response, uint32_t* responseLength) {
  if (uint64_t{length} + tailLength > *responseLength) return result::kBufferTooSmall;
  if (length > 0) std::memcpy(response, data, length);
  if (tailLength > 0) std::memcpy(response + length, tail, tailLength);
  *responseLength = length + tailLength;
  return result::kOk;
}

enum class Outcome { Done, Restart, Allocated };

}  // namespace

uint32_t CtaphidExchange(const CtaphidLink& link, const uint8_t* request, uint32_t requestLength,
                         uint8_t* response, uint32_t* responseLength) {
  if (request == nullptr || response == nullptr || responseLength == nullptr) return result::kBadArgument;
  const bool raw = link.state.RawMode();
  if (raw) {
    if (requestLength < kHeaderLength) return result::kBadArgument;
    if (Be16(request + 5) > kMaxRequestPayload) return result::kBufferTooSmall;
  } else if (requestLength > kMaxRequestPayload) {
    return result::kBufferTooSmall;
  }
  static constexpr uint8_t kStatusOk[2] = {0x90, 0x00};
  // The whole request and its reply may be logged only when they carry
  // nothing secret; packets of other channels never are.
  const bool loggable = raw ? CtaphidMessageMayBeLogged(request[4], request + kHeaderLength,
                                                        requestLength - kHeaderLength)
                            : ApduMayBeLogged(request, requestLength);
  ExchangeTimer& timer = TimerOf(link);
  const auto deadline = timer.Now() + std::chrono::milliseconds(kOverallDeadlineMs);

  int busyRetries = 0;
  int busyPauseMs = kFirstBusyPauseMs;
  bool cancelSent = false;  // one CTAPHID_CANCEL per request, however often it is asked for
  for (;;) {
    // Step 1: the message to send.
    Message m;
    uint8_t nonce[8] = {};
    bool allocating = false;
    if (raw) {
      m.cid = Be32(request);
      m.command = request[4];
      m.bcnt = Be16(request + 5);
      m.payload = request + kHeaderLength;
      m.available = std::min<uint32_t>(requestLength - kHeaderLength, m.bcnt);
    } else if (link.channelId == ctaphid::kBroadcastCid) {
      allocating = true;
      std::memcpy(nonce, request, std::min<uint32_t>(requestLength, sizeof nonce));
      m.cid = ctaphid::kBroadcastCid;
      m.command = ctaphid::kInit;
      m.bcnt = sizeof nonce;
      m.payload = nonce;
      m.available = sizeof nonce;
    } else {
      m.cid = link.channelId;
      m.command = ctaphid::kVendorApdu;
      m.bcnt = static_cast<uint16_t>(requestLength);
      m.payload = request;
      m.available = requestLength;
    }
    // The nonce a broadcast reply must echo: the first 8 payload bytes sent.
    uint8_t sentNonce[8] = {};
    std::memcpy(sentNonce, m.payload, std::min<uint32_t>(m.available, sizeof sentNonce));

    // Step 2: send.
    if (const uint32_t rc = WriteMessage(link, m, loggable); rc != result::kOk) return rc;

    // Step 3: wait for the first packet of the response.
    uint8_t packet[kPacketLength];
    Outcome outcome = Outcome::Done;
    bool errorReply = false;
    for (;;) {
      if (timer.Now() >= deadline) return result::kTransportFailure;
      if (ReadPacket(link, packet) != result::kOk) return result::kTransportFailure;
      const uint32_t cid = Be32(packet);
      LogReceived(link, packet, loggable && cid == m.cid);
      const uint8_t command = packet[4];
      const uint16_t bcnt = Be16(packet + 5);
      if (cid == m.cid && command == ctaphid::kError) {
        if (bcnt == 1 && packet[7] == ctaphid::kErrChannelBusy) {
          outcome = Outcome::Restart;
        } else {
          errorReply = true;
        }
        break;
      }
      if (cid == m.cid && command == ctaphid::kKeepAlive && bcnt == 1) link.state.lastStatus.store(packet[7]);
      if (link.state.TakeCancel() && !cancelSent) {
        cancelSent = true;
        uint8_t cancel[hid::kReportLength] = {};
        PutBe32(cancel + 1, m.cid);
        cancel[5] = ctaphid::kCancel;
        if (const uint32_t rc = WriteReport(link, cancel, true); rc != result::kOk) {
          if (link.log) OX_LOG(2, "send cancel failed, ulResult=%08X", rc);
          return rc;
        }
      }
      const bool expected = cid == m.cid && command == m.command &&
                            (cid != ctaphid::kBroadcastCid || std::memcmp(packet + 7, sentNonce, 8) == 0);
      if (expected) break;
      timer.Pause(std::chrono::milliseconds(kSkipSleepMs));
    }

    const uint16_t bcnt = Be16(packet + 5);
    if (errorReply) {
      // Any error but "busy" is the key's answer: the bare code in ApduMode,
      // the error frame and 90 00 in RawFrameMode.
      const uint32_t codeLength = std::min<uint32_t>(bcnt, kInitPayload);
      return raw ? CopyOut(packet, kHeaderLength + codeLength, kStatusOk, 2, response, responseLength)
                 : CopyOut(packet + kHeaderLength, codeLength, nullptr, 0, response, responseLength);
    }

    // Step 4: reassemble.
    std::vector<uint8_t> area;
    if (outcome == Outcome::Done) {
      const uint32_t messageLength = uint32_t{bcnt} + kHeaderLength;
      if (messageLength + 2 > kAreaSize) return result::kBufferTooSmall;
      const uint32_t continuations = messageLength > kPacketLength ? (uint32_t{bcnt} + 1) / kContPayload : 0;
      area.assign(kPacketLength + continuations * kContPayload, 0);
      std::memcpy(area.data(), packet, kPacketLength);
      for (uint32_t seq = 0; seq < continuations && outcome == Outcome::Done;) {
        if (timer.Now() >= deadline) return result::kTransportFailure;
        if (ReadPacket(link, packet) != result::kOk) return result::kTransportFailure;
        LogReceived(link, packet, loggable && Be32(packet) == m.cid);
        if (Be32(packet) != m.cid) continue;
        if (packet[4] == ctaphid::kError) {
          if (Be16(packet + 5) == 1 && packet[7] == ctaphid::kErrChannelBusy) {
            outcome = Outcome::Restart;
            break;
          }
          // An error in place of a continuation packet ends the exchange with
          // the error as the answer, in the form the caller checks: ApduMode
          // callers read a status word at the end (a one-byte code fails that
          // check), RawFrameMode callers read the command byte 0xBF. The part
          // received so far is dropped rather than passed on as if complete.
          const uint32_t codeLength = std::min<uint32_t>(Be16(packet + 5), kInitPayload);
          return raw ? CopyOut(packet, kHeaderLength + codeLength, kStatusOk, 2, response, responseLength)
                     : CopyOut(packet + kHeaderLength, codeLength, nullptr, 0, response, responseLength);
        }
        if (packet[4] != seq) return result::kTransportFailure;
        std::memcpy(area.data() + kPacketLength + seq * kContPayload, packet + 5, kContPayload);
        ++seq;
      }
      if (outcome == Outcome::Done && !raw && allocating) outcome = Outcome::Allocated;
    }

    if (outcome == Outcome::Restart) {
      if (++busyRetries > kMaxBusyRetries) return result::kTransportFailure;
      timer.Pause(std::chrono::milliseconds(busyPauseMs));
      busyPauseMs = std::min(busyPauseMs * 2, kLongestBusyPauseMs);
      continue;
    }

    // Step 5: shape the result.
    if (outcome == Outcome::Allocated) {
      // INIT reply: nonce(8), channel id(4), 5 more bytes.
      if (bcnt < 12) return result::kTransportFailure;
      const uint32_t newCid = Be32(area.data() + kHeaderLength + 8);
      if (newCid == 0 || newCid == ctaphid::kBroadcastCid) return result::kTransportFailure;
      link.channelId = newCid;
      continue;
    }
    if (raw) return CopyOut(area.data(), uint32_t{bcnt} + kHeaderLength, kStatusOk, 2, response, responseLength);
    return CopyOut(area.data() + kHeaderLength, bcnt, nullptr, 0, response, responseLength);
  }
}

}  // namespace vireo
