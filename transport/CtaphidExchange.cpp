#include "transport/CtaphidExchange.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "transport/DumpPolicy.h"
#include "transport/FreshChannel.h"
#include "support/Log.h"
#include "support/Result.h"

// One exchange in four steps, each its own function:
//   TransmitMessage   the request as an initialization report and its
//                     continuation reports;
//   AwaitReply        the wait for the reply's first packet: keep-alives,
//                     cancel requests, "busy", packets that are not ours;
//   ReceiveReply      the continuation packets, reassembled into one frame;
//   CtaphidExchange   the rounds: allocate a channel if need be, send again
//                     while the key is busy, shape the reply for the mode.
namespace vireo {
namespace {

using namespace ctaphid_limits;

constexpr uint32_t kInitPayload = 57;
constexpr uint32_t kContPayload = 59;
constexpr uint32_t kPacketLength = 64;
constexpr uint32_t kHeaderLength = 7;
constexpr uint32_t kNonceLength = 8;
constexpr uint8_t kStatusOk[2] = {0x90, 0x00};

using Packet = std::array<uint8_t, kPacketLength>;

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

bool IsBusyError(const uint8_t* packet) {
  return packet[4] == ctaphid::kError && Be16(packet + 5) == 1 && packet[7] == ctaphid::kErrChannelBusy;
}

// ---------------------------------------------------------------------------
// The message of one round: header fields and the payload bytes that exist
// (BCNT may claim more; the missing bytes go out as zeros).

struct Message {
  uint32_t cid = 0;
  uint8_t command = 0;
  uint16_t bcnt = 0;
  const uint8_t* payload = nullptr;
  uint32_t available = 0;
  bool allocating = false;        // ApduMode's INIT on the broadcast channel
  uint8_t nonce[kNonceLength] = {};  // the first payload bytes sent, which a broadcast reply echoes

  Message() = default;
  Message(const Message&) = delete;  // `payload` may point into `nonce`
  Message& operator=(const Message&) = delete;
};

// What goes out for the request in the current mode: the caller's raw
// frame; or, in ApduMode, INIT with the request's first 8 bytes as nonce
// while the key has no channel for us, else the APDU in vendor command 0xC1.
void BuildMessage(bool raw, uint32_t channelId, const uint8_t* request, uint32_t requestLength, Message& m) {
  if (raw) {
    m.cid = Be32(request);
    m.command = request[4];
    m.bcnt = Be16(request + 5);
    m.payload = request + kHeaderLength;
    m.available = std::min<uint32_t>(requestLength - kHeaderLength, m.bcnt);
  } else if (channelId == ctaphid::kBroadcastCid) {
    m.allocating = true;
    std::memcpy(m.nonce, request, std::min(requestLength, kNonceLength));
    m.cid = ctaphid::kBroadcastCid;
    m.command = ctaphid::kInit;
    m.bcnt = kNonceLength;
    m.payload = m.nonce;
    m.available = kNonceLength;
    return;
  } else {
    m.cid = channelId;
    m.command = ctaphid::kVendorApdu;
    m.bcnt = static_cast<uint16_t>(requestLength);
    m.payload = request;
    m.available = requestLength;
  }
  std::memcpy(m.nonce, m.payload, std::min(m.available, kNonceLength));
}

// ---------------------------------------------------------------------------
// Transmit.

// Report id, then an initialization header (bit 7 of the command byte) or a
// continuation header.
size_t ReportHeaderLength(const uint8_t* report) { return (report[5] & 0x80) != 0 ? 8 : 6; }
size_t PacketHeaderLength(const uint8_t* packet) { return (packet[4] & 0x80) != 0 ? kHeaderLength : 5; }

uint32_t WriteReport(const CtaphidLink& link, const uint8_t* report, bool secret) {
  if (link.log) OX_LOG_REPORT(2, report, hid::kReportLength, ReportHeaderLength(report), secret);
  return link.device.WriteOutputReport(report);
}

// The message as one initialization and (BCNT + 1) / 59 continuation
// reports, each with report id 0 in front. 0 or the OS error of the write.
uint32_t TransmitMessage(const CtaphidLink& link, const Message& m, bool secret) {
  uint8_t report[hid::kReportLength];
  std::memset(report, 0, sizeof report);
  PutBe32(report + 1, m.cid);
  report[5] = m.command;
  report[6] = static_cast<uint8_t>(m.bcnt >> 8);
  report[7] = static_cast<uint8_t>(m.bcnt);
  uint32_t sent = std::min<uint32_t>(kInitPayload, m.bcnt);
  if (m.available > 0) std::memcpy(report + 8, m.payload, std::min(sent, m.available));
  if (const uint32_t rc = WriteReport(link, report, secret); rc != result::kOk) return rc;

  const uint32_t continuations = m.bcnt > kInitPayload ? (uint32_t{m.bcnt} + 1) / kContPayload : 0;
  for (uint32_t seq = 0; seq < continuations; ++seq) {
    std::memset(report, 0, sizeof report);
    PutBe32(report + 1, m.cid);
    report[5] = static_cast<uint8_t>(seq);
    const uint32_t chunk = std::min(kContPayload, uint32_t{m.bcnt} - sent);
    if (sent < m.available) std::memcpy(report + 6, m.payload + sent, std::min(chunk, m.available - sent));
    sent += chunk;
    if (const uint32_t rc = WriteReport(link, report, secret); rc != result::kOk) return rc;
  }
  return result::kOk;
}

// A CTAPHID_CANCEL on our channel. 0 or the OS error of the write.
uint32_t TransmitCancel(const CtaphidLink& link, uint32_t cid) {
  uint8_t cancel[hid::kReportLength] = {};
  PutBe32(cancel + 1, cid);
  cancel[5] = ctaphid::kCancel;
  const uint32_t rc = WriteReport(link, cancel, false);
  if (rc != result::kOk && link.log) OX_LOG(2, "send cancel failed, ulResult=%08X", rc);
  return rc;
}

// ---------------------------------------------------------------------------
// Receive: one 64-byte packet at a time, into one report buffer that the
// exchange keeps for all its reads.

// Every read counts against the exchange's overall deadline: a key that
// keeps it waiting with keep-alives or packets of other channels for
// longer ends it like a key that stopped answering.
class PacketReader {
 public:
  PacketReader(const CtaphidLink& link, bool secret)
      : link_(link),
        secret_(secret),
        timer_(TimerOf(link)),
        deadline_(timer_.Now() + std::chrono::milliseconds(link.state.ExchangeLimitMs(kOverallDeadlineMs))) {
    const size_t length = link.device.InputReportLength();
    if (length > small_.size()) {
      large_.resize(length);
      report_ = large_.data();
      capacity_ = large_.size();
    }
  }

  // 0 with the packet, or 0xFFFFFFFF for a failed read, a time-out, a
  // short packet (after logging the system error behind it) or the overall
  // deadline. `ourCid`: the channel of the message awaited; a packet of
  // another channel (another program's exchange) is dumped as its header.
  uint32_t Read(Packet& packet, uint32_t ourCid) {
    if (timer_.Now() >= deadline_) {
      if (link_.log) OX_LOG(2, "exchange deadline passed, ulResult=%08X", result::kTransportFailure);
      return result::kTransportFailure;
    }
    uint32_t osError = result::kOk;
    const int n = link_.device.ReadInputReport(report_, capacity_, kReadTimeoutMs, &osError);
    const uint8_t* data = report_;
    size_t length = n > 0 ? static_cast<size_t>(n) : 0;
    if (length > 0 && data[0] == 0x00) {
      ++data;
      --length;
    }
    if (length < kPacketLength) {
      // A report that arrived but is too short is the device's fault: the
      // system reports no error for it.
      if (n > 0) osError = result::kOsGenFailure;
      if (link_.log) OX_LOG(2, "Hid_read_timeout failed, ulResult=%08X", osError);
      return result::kTransportFailure;
    }
    std::memcpy(packet.data(), data, kPacketLength);
    if (link_.log) {
      const bool headerOnly = secret_ || Be32(packet.data()) != ourCid;
      OX_LOG_REPORT(2, packet.data(), kPacketLength, PacketHeaderLength(packet.data()), headerOnly);
    }
    return result::kOk;
  }

  void Pause(int ms) { timer_.Pause(std::chrono::milliseconds(ms)); }

 private:
  const CtaphidLink& link_;
  const bool secret_;  // replies to a request that carries a secret are dumped as headers only
  ExchangeTimer& timer_;
  const ExchangeTimer::Clock::time_point deadline_;
  std::array<uint8_t, hid::kReportLength> small_{};
  std::vector<uint8_t> large_;  // only for an interface whose input reports are longer
  uint8_t* report_ = small_.data();
  size_t capacity_ = small_.size();
};

// How a reply ended: complete, "channel busy" (send it all again), or
// another CTAPHID_ERROR, which is the key's answer.
enum class Outcome { Complete, Busy, Error };

// ---------------------------------------------------------------------------
// Wait for the packet that starts the reply to `sent`. Meanwhile a
// keep-alive of our channel stores its status, every cancel request that
// was posted goes out as one CTAPHID_CANCEL, and whatever is not the reply
// is skipped after a pause. `first` holds the reply's first packet (or the
// error packet). 0, or the failure that ends the exchange.
uint32_t AwaitReply(const CtaphidLink& link, PacketReader& reader, const Message& sent, Packet& first,
                    Outcome* outcome) {
  for (;;) {
    if (reader.Read(first, sent.cid) != result::kOk) return result::kTransportFailure;
    const uint32_t cid = Be32(first.data());
    const uint8_t command = first[4];
    if (cid == sent.cid && command == ctaphid::kError) {
      *outcome = IsBusyError(first.data()) ? Outcome::Busy : Outcome::Error;
      return result::kOk;
    }
    if (cid == sent.cid && command == ctaphid::kKeepAlive && Be16(first.data() + 5) == 1) {
      link.state.lastStatus.store(first[7]);
    }
    if (link.state.TakeCancel()) {
      if (const uint32_t rc = TransmitCancel(link, sent.cid); rc != result::kOk) return rc;
    }
    const bool isReply = cid == sent.cid && command == sent.command &&
                         (cid != ctaphid::kBroadcastCid || std::memcmp(first.data() + 7, sent.nonce, kNonceLength) == 0);
    if (isReply) {
      *outcome = Outcome::Complete;
      return result::kOk;
    }
    reader.Pause(kSkipSleepMs);
  }
}

// The reply of BCNT + 7 bytes in `frame` (kAreaSize bytes): `first`, then
// (BCNT + 1) / 59 continuation packets of our channel in sequence. Packets
// of other channels are skipped at once. A CTAPHID_ERROR in place of a
// continuation ends the reply (Busy or Error, the error packet in `first`).
// 0, 0x1000 for a reply that does not fit the work area, or 0xFFFFFFFF for
// a failed read or a sequence gap.
uint32_t ReceiveReply(PacketReader& reader, uint32_t cid, Packet& first, uint8_t* frame, uint32_t* frameLength,
                      Outcome* outcome) {
  const uint16_t bcnt = Be16(first.data() + 5);
  const uint32_t messageLength = uint32_t{bcnt} + kHeaderLength;
  if (messageLength + sizeof kStatusOk > kAreaSize) return result::kBufferTooSmall;
  std::memcpy(frame, first.data(), kPacketLength);
  const uint32_t continuations = messageLength > kPacketLength ? (uint32_t{bcnt} + 1) / kContPayload : 0;
  Packet packet;
  for (uint32_t seq = 0; seq < continuations;) {
    if (reader.Read(packet, cid) != result::kOk) return result::kTransportFailure;
    if (Be32(packet.data()) != cid) continue;
    if (packet[4] == ctaphid::kError) {
      *outcome = IsBusyError(packet.data()) ? Outcome::Busy : Outcome::Error;
      first = packet;
      return result::kOk;
    }
    if (packet[4] != seq) return result::kTransportFailure;
    std::memcpy(frame + kPacketLength + seq * kContPayload, packet.data() + 5, kContPayload);
    ++seq;
  }
  *frameLength = messageLength;
  *outcome = Outcome::Complete;
  return result::kOk;
}

// ---------------------------------------------------------------------------
// Shaping the result for the caller.

uint32_t CopyOut(const uint8_t* data, uint32_t length, const uint8_t* tail, uint32_t tailLength,
                 uint8_t* response, uint32_t* responseLength) {
  if (uint64_t{length} + tailLength > *responseLength) return result::kBufferTooSmall;
  if (length > 0) std::memcpy(response, data, length);
  if (tailLength > 0) std::memcpy(response + length, tail, tailLength);
  *responseLength = length + tailLength;
  return result::kOk;
}

// A complete reply: the whole frame and 90 00 in RawFrameMode, the bare
// payload in ApduMode.
uint32_t ShapeReply(bool raw, const uint8_t* frame, uint32_t frameLength, uint8_t* response,
                    uint32_t* responseLength) {
  if (raw) return CopyOut(frame, frameLength, kStatusOk, sizeof kStatusOk, response, responseLength);
  return CopyOut(frame + kHeaderLength, frameLength - kHeaderLength, nullptr, 0, response, responseLength);
}

// Any error but "busy" is the key's answer, in the form the caller checks:
// the bare code in ApduMode (a one-byte reply fails the status-word check),
// the error frame and 90 00 in RawFrameMode (the command byte is 0xBF). In
// place of a continuation packet it ends the reply; the part received so
// far is dropped rather than passed on as if complete.
uint32_t ShapeError(bool raw, const Packet& error, uint8_t* response, uint32_t* responseLength) {
  const uint32_t codeLength = std::min<uint32_t>(Be16(error.data() + 5), kInitPayload);
  if (raw) return CopyOut(error.data(), kHeaderLength + codeLength, kStatusOk, sizeof kStatusOk, response, responseLength);
  return CopyOut(error.data() + kHeaderLength, codeLength, nullptr, 0, response, responseLength);
}

// A key that keeps answering "busy" is asked again after a growing pause,
// a bounded number of times.
class BusyRetries {
 public:
  // False when the key has been asked often enough.
  bool PauseBeforeNext(PacketReader& reader) {
    if (++retries_ > kMaxBusyRetries) return false;
    reader.Pause(pauseMs_);
    pauseMs_ = std::min(pauseMs_ * 2, kLongestBusyPauseMs);
    return true;
  }

 private:
  int retries_ = 0;
  int pauseMs_ = kFirstBusyPauseMs;
};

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

  // Both directions of an exchange that carries a secret are dumped as
  // headers only.
  const bool secret = raw ? FrameCarriesSecret(request, requestLength) : ApduCarriesSecret(request, requestLength);
  PacketReader reader(link, secret);
  BusyRetries busy;
  std::array<uint8_t, kAreaSize> frame;
  for (;;) {
    Message m;
    BuildMessage(raw, link.channelId, request, requestLength, m);
    if (const uint32_t rc = TransmitMessage(link, m, secret); rc != result::kOk) return rc;

    Packet first;
    Outcome outcome = Outcome::Complete;
    if (const uint32_t rc = AwaitReply(link, reader, m, first, &outcome); rc != result::kOk) return rc;
    uint32_t frameLength = 0;
    if (outcome == Outcome::Complete) {
      if (const uint32_t rc = ReceiveReply(reader, m.cid, first, frame.data(), &frameLength, &outcome);
          rc != result::kOk) {
        return rc;
      }
    }
    if (outcome == Outcome::Busy) {
      if (!busy.PauseBeforeNext(reader)) return result::kTransportFailure;
      continue;
    }
    if (outcome == Outcome::Error) return ShapeError(raw, first, response, responseLength);

    if (m.allocating) {
      // INIT reply: nonce (8), channel id (4), 5 more bytes. The request
      // itself goes out on the new channel in the next round.
      if (frameLength < kHeaderLength + kNonceLength + 4) return result::kTransportFailure;
      const uint32_t newCid = Be32(frame.data() + kHeaderLength + kNonceLength);
      if (newCid == 0 || newCid == ctaphid::kBroadcastCid) return result::kTransportFailure;
      link.channelId = newCid;
      continue;
    }
    return ShapeReply(raw, frame.data(), frameLength, response, responseLength);
  }
}

}  // namespace vireo
