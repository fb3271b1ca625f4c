#include "bench/FrameReplay.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vireo::bench {
namespace {

constexpr size_t kHeaderLength = 7;  // CID, command, BCNT
constexpr size_t kInitPayload = 57;
constexpr size_t kContPayload = 59;
constexpr size_t kStatusWordLength = 2;
constexpr uint8_t kWrite = 'W';
constexpr uint8_t kInput = 'I';
constexpr uint8_t kInitCommand = 0x86;
constexpr uint8_t kKeepAlive = 0xBB;
// In a message: the type byte, report id 0, then the packet.
constexpr size_t kPacket = 2;

size_t Bcnt(const uint8_t* header) { return (size_t{header[5]} << 8) | header[6]; }

size_t ReportsFor(size_t bcnt) {
  return bcnt <= kInitPayload ? 1 : 1 + (bcnt - kInitPayload + kContPayload - 1) / kContPayload;
}

// A frame as the reports the transport writes: an initialization packet and
// its continuations, zero-padded.
std::vector<FrameReplay::Message> Reports(const std::vector<uint8_t>& frame) {
  std::vector<FrameReplay::Message> reports;
  const size_t bcnt = Bcnt(frame.data());
  const uint8_t* payload = frame.data() + kHeaderLength;
  FrameReplay::Message first{};
  first[0] = kWrite;
  std::memcpy(first.data() + kPacket, frame.data(), kHeaderLength);
  std::memcpy(first.data() + kPacket + kHeaderLength, payload, std::min(bcnt, kInitPayload));
  reports.push_back(first);
  for (size_t sent = kInitPayload, seq = 0; sent < bcnt; sent += kContPayload, ++seq) {
    FrameReplay::Message next{};
    next[0] = kWrite;
    std::memcpy(next.data() + kPacket, frame.data(), 4);
    next[kPacket + 4] = static_cast<uint8_t>(seq);
    std::memcpy(next.data() + kPacket + 5, payload + sent, std::min(bcnt - sent, kContPayload));
    reports.push_back(next);
  }
  return reports;
}

}  // namespace

uint32_t RecordingIo::Transmit(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                               uint32_t* responseLength) {
  const uint32_t rc = io_.Transmit(request, requestLength, response, responseLength);
  if (rc == 0 && raw_ && requestLength >= kHeaderLength && *responseLength >= kHeaderLength + kStatusWordLength) {
    frames_.push_back(RecordedFrame{std::vector<uint8_t>(request, request + requestLength),
                                    std::vector<uint8_t>(response, response + *responseLength - kStatusWordLength)});
  }
  return rc;
}

FrameReplay::~FrameReplay() {
  if (fd_ >= 0) ::close(fd_);
}

bool FrameReplay::Prepare(const std::string& socketPath, const std::vector<RecordedFrame>& frames,
                          std::string* error) {
  static constexpr uint8_t kBroadcastInit[] = {0xFF, 0xFF, 0xFF, 0xFF, kInitCommand};
  if (frames.empty() || frames[0].request.size() < sizeof kBroadcastInit ||
      !std::equal(std::begin(kBroadcastInit), std::end(kBroadcastInit), frames[0].request.begin()) ||
      frames[0].reply.size() < kHeaderLength + 8 + 4) {
    *error = "the recording does not begin with INIT";
    return false;
  }
  size_t replyReports = 0;
  exchanges_.clear();
  for (const RecordedFrame& frame : frames) {
    if (frame.request.size() < kHeaderLength || frame.request.size() < kHeaderLength + Bcnt(frame.request.data()) ||
        frame.reply.size() < kHeaderLength || frame.reply.size() != kHeaderLength + Bcnt(frame.reply.data())) {
      *error = "a recorded frame is cut short";
      return false;
    }
    exchanges_.push_back(Exchange{Reports(frame.request), 0, 0});
    replyReports += ReportsFor(Bcnt(frame.reply.data()));
  }
  received_.assign(replyReports, Message{});
  frames_ = &frames;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) {
    *error = "socket path too long";
    return false;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = std::string("connect: ") + std::strerror(errno);
    return false;
  }
  timeval limit{};
  limit.tv_sec = 10;  // a key that stops answering ends the run instead of hanging it
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return true;
}

bool FrameReplay::Run() {
  size_t next = 0;  // the next free slot in received_
  uint8_t cid[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  for (size_t e = 0; e < exchanges_.size(); ++e) {
    Exchange& exchange = exchanges_[e];
    for (Message& report : exchange.reports) {
      if (e > 0) std::memcpy(report.data() + kPacket, cid, sizeof cid);
      if (::send(fd_, report.data(), report.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(report.size())) {
        return false;
      }
    }
    exchange.firstReceived = next;
    size_t expected = 0;
    for (size_t got = 0; expected == 0 || got < expected;) {
      if (next >= received_.size()) return false;
      uint8_t* message = received_[next].data();
      if (::recv(fd_, message, kMessageLength, 0) != static_cast<ssize_t>(kMessageLength) || message[0] != kInput) {
        return false;
      }
      const uint8_t* packet = message + kPacket;
      if (got == 0) {
        if (packet[4] == kKeepAlive) continue;  // the slot is used again
        expected = ReportsFor(Bcnt(packet));
      }
      ++got;
      ++next;
    }
    exchange.replyReports = expected;
    // The INIT reply's new channel: after the 7-byte header and the 8-byte nonce.
    if (e == 0) std::memcpy(cid, received_[exchange.firstReceived].data() + kPacket + kHeaderLength + 8, sizeof cid);
  }
  return true;
}

bool FrameReplay::RepliesMatch(std::string* error) const {
  if (frames_ == nullptr) return false;
  for (size_t e = 0; e < exchanges_.size(); ++e) {
    const std::vector<uint8_t>& recorded = (*frames_)[e].reply;
    const size_t bcnt = Bcnt(recorded.data());
    const Exchange& exchange = exchanges_[e];
    if (exchange.replyReports != ReportsFor(bcnt)) {
      *error = "reply " + std::to_string(e) + " came in another number of reports";
      return false;
    }
    const uint8_t* first = received_[exchange.firstReceived].data() + kPacket;
    if (first[4] != recorded[4] || Bcnt(first) != bcnt) {
      *error = "reply " + std::to_string(e) + " has another header";
      return false;
    }
    // The INIT reply carries the channel that the key gave: the nonce alone is compared.
    const size_t compared = e == 0 ? 8 : bcnt;
    std::vector<uint8_t> payload(first + kHeaderLength, first + kHeaderLength + std::min(bcnt, kInitPayload));
    for (size_t r = 1; r < exchange.replyReports; ++r) {
      const uint8_t* packet = received_[exchange.firstReceived + r].data() + kPacket;
      payload.insert(payload.end(), packet + 5, packet + 5 + kContPayload);
    }
    if (payload.size() < compared ||
        !std::equal(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(compared),
                    recorded.begin() + kHeaderLength)) {
      *error = "reply " + std::to_string(e) + " differs from the recorded one";
      return false;
    }
  }
  return true;
}

}  // namespace vireo::bench
