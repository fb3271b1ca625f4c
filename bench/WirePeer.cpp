/*
 * Plays the key's side of the wire on a Unix socket that keeps message boundaries. The constructor
 * binds, listens and starts one thread; Serve accepts a connection and passes each message to
 * OnMessage, which sorts by the first byte and the transport. Both transports gather a whole
 * request from chunks, get the answer from ReplyTo and cut it into 65-byte reports. The protocol
 * state belongs to the serving thread and has no lock; connection_ is atomic because the
 * destructor reads it from another thread.
 */
#include "bench/WirePeer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vireo::bench {
namespace {

constexpr size_t kReport = 65;  // report id + 64 bytes
// CTAPHID commands are kept with their top bit set, as they stand in byte 4 of a first packet.
// That bit tells them from the sequence numbers of continuation packets.
constexpr uint8_t kInit = 0x86;
constexpr uint8_t kVendorApdu = 0xC1;
constexpr uint8_t kError = 0xBF;
constexpr uint8_t kMarker = 0x21;
// Shares the control byte with a four-bit sequence number, so the two can be combined with a plain
// or.
constexpr uint8_t kMoreFollows = 0x20;
constexpr uint8_t kNoResponse = 0xC4;

// Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would run
// into the sign bit.
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The body may be at most kReport bytes, the room left after the type byte. MSG_NOSIGNAL keeps a
// host that has hung up from ending the process with SIGPIPE.
void SendMessage(int fd, uint8_t type, const uint8_t* body, size_t length) {
  uint8_t message[1 + kReport];
  message[0] = type;
  std::memcpy(message + 1, body, length);
  (void)::send(fd, message, 1 + length, MSG_NOSIGNAL);
}

}  // namespace

// Any failure returns early with listenFd_ still -1 and no thread started, which is what Listening
// reports and the destructor relies on.
WirePeer::WirePeer(const std::string& dir, const std::string& name, Transport transport)
    : name_(name), socketFile_(dir + "/" + name + ".vhid"), transport_(transport) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit as well, hence >= and not >.
  if (socketFile_.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socketFile_.c_str(), socketFile_.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return;
  }
  // Set before the thread starts, since Serve reads it without a lock.
  listenFd_ = fd;
  thread_ = std::thread([this] { Serve(); });
}

// Shutting the sockets down wakes the thread while the descriptors stay open. The listening one is
// closed only after the join, so accept cannot run on a number already reused.
WirePeer::~WirePeer() {
  if (thread_.joinable()) {
    ::shutdown(listenFd_, SHUT_RDWR);  // ends a waiting accept
    const int c = connection_.load();
    if (c >= 0) ::shutdown(c, SHUT_RDWR);  // ends a waiting receive
    thread_.join();
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketFile_.c_str());
  }
}

std::string WirePeer::DevicePath() const { return "\\\\?\\vhid#" + name_; }

std::vector<uint8_t> WirePeer::ReplyTo(const std::vector<uint8_t>& apdu) {
  size_t dataLength = 0;
  if (apdu.size() >= 4 && apdu[0] == 0x80 && apdu[1] == 0x20) {
    // P1P2 counts the status word: 80 20 01 00 asks for 256 bytes, that is 254 of data and 90 00.
    // Totals of 0 and 1 still get the two status bytes.
    const size_t total = (size_t{apdu[2]} << 8) | apdu[3];
    dataLength = total >= 2 ? total - 2 : 0;
  } else if (apdu.size() == 5 && apdu[0] == 0x00 && apdu[1] == 0x84) {
    // In a short APDU an Le of 0 means 256.
    dataLength = apdu[4] == 0 ? 256 : apdu[4];
  }
  std::vector<uint8_t> reply(dataLength + 2);
  for (size_t i = 0; i < dataLength; ++i) reply[i] = static_cast<uint8_t>(i);
  reply[dataLength] = 0x90;
  reply[dataLength + 1] = 0x00;
  return reply;
}

void WirePeer::Serve() {
  // One connection at a time, read with blocking receives: as lean as the
  // bare socket's peer, so that what the figures add is the host's.
  for (;;) {
    const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return;  // the listening socket was shut down
    }
    connection_.store(c);
    for (;;) {
      // One byte more than the longest valid message, so an overlong one arrives as 67 bytes and
      // fails the length checks instead of being cut to a valid 66.
      uint8_t message[1 + kReport + 1];
      const ssize_t n = ::recv(c, message, sizeof message, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      OnMessage(c, message, static_cast<size_t>(n));
    }
    // Cleared before the close, so a destructor loading it afterwards finds -1 and not a freed
    // number.
    connection_.store(-1);
    ::close(c);
  }
}

// Reports are passed on from message + 2, past the type byte and the report id, leaving 64 bytes.
// Serve passes no empty message, so message[0] can be read.
void WirePeer::OnMessage(int fd, const uint8_t* message, size_t length) {
  if (message[0] == 'W' && length == 1 + kReport && transport_ == Transport::Ctaphid) {
    OnCtaphidPacket(fd, message + 2);
  } else if (message[0] == 'S' && length == 1 + kReport) {
    const uint8_t done[4] = {};
    SendMessage(fd, 'A', done, sizeof done);
    if (transport_ == Transport::FeatureReports) OnSetFeature(fd, message + 2);
  } else if (message[0] == 'G' && length == 2) {
    if (transport_ == Transport::FeatureReports) {
      OnGetFeature(fd);
    } else {
      const uint8_t failed[4] = {0, 0, 0, 31};
      SendMessage(fd, 'A', failed, sizeof failed);
    }
  }
}

// A first packet has 7 header bytes and 57 of data, a continuation 5 and 59; a message of 100
// bytes comes as 57 + 43. A first packet drops whatever was being gathered.
void WirePeer::OnCtaphidPacket(int fd, const uint8_t* packet) {
  const uint32_t cid = Be32(packet);
  if ((packet[4] & 0x80) != 0) {
    cid_ = cid;
    command_ = packet[4];
    expected_ = (size_t{packet[5]} << 8) | packet[6];
    message_.assign(packet + 7, packet + 7 + std::min<size_t>(expected_, 57));
    nextSeq_ = 0;
  } else {
    // With no message pending, expected_ is 0 and the size test alone turns a stray continuation
    // away.
    if (cid != cid_ || packet[4] != nextSeq_ || message_.size() >= expected_) return;
    ++nextSeq_;
    message_.insert(message_.end(), packet + 5, packet + 5 + std::min<size_t>(expected_ - message_.size(), 59));
  }
  if (message_.size() < expected_) return;
  if (command_ == kInit) {
    // The INIT reply is 17 bytes: the 8-byte nonce echoed, the new channel id in bytes 8 to 11,
    // then the version fields. A shorter nonce is padded with zeros.
    std::vector<uint8_t> reply(message_.begin(), message_.begin() + std::min<size_t>(message_.size(), 8));
    reply.resize(17);
    PutBe32(reply.data() + 8, nextCid_++);
    reply[12] = 2;  // protocol version; device version and capabilities stay 0
    SendCtaphid(fd, cid_, kInit, reply);
  } else if (command_ == kVendorApdu) {
    SendCtaphid(fd, cid_, kVendorApdu, ReplyTo(message_));
  } else {
    SendCtaphid(fd, cid_, kError, {0x01});
  }
  message_.clear();
  expected_ = 0;
}

// A 258-byte answer takes five reports: 57, three times 59, and 24. Byte 0 of each is the report
// id, 0, which shifts every field by one against OnCtaphidPacket.
void WirePeer::SendCtaphid(int fd, uint32_t cid, uint8_t command, const std::vector<uint8_t>& payload) {
  uint8_t report[kReport] = {};
  PutBe32(report + 1, cid);
  report[5] = command;
  report[6] = static_cast<uint8_t>(payload.size() >> 8);
  report[7] = static_cast<uint8_t>(payload.size());
  size_t sent = std::min<size_t>(payload.size(), 57);
  std::copy(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(sent), report + 8);
  SendMessage(fd, 'I', report, kReport);
  for (uint8_t seq = 0; sent < payload.size(); ++seq) {
    // Wipes the previous chunk, so a short last one is followed by zeros.
    std::memset(report, 0, sizeof report);
    PutBe32(report + 1, cid);
    report[5] = seq;
    const size_t chunk = std::min<size_t>(payload.size() - sent, 59);
    std::copy(payload.begin() + static_cast<std::ptrdiff_t>(sent),
              payload.begin() + static_cast<std::ptrdiff_t>(sent + chunk), report + 6);
    sent += chunk;
    SendMessage(fd, 'I', report, kReport);
  }
}

void WirePeer::OnSetFeature(int, const uint8_t* payload) {
  if (payload[0] != kMarker) return;
  const uint8_t control = payload[1];
  const size_t length = std::min<size_t>(payload[2], 61);
  // Only the first chunk of a request finds receiving_ false and clears the buffer; later chunks
  // append.
  if (!receiving_) request_.clear();
  request_.insert(request_.end(), payload + 3, payload + 3 + length);
  receiving_ = (control & kMoreFollows) != 0;
  if (receiving_) return;
  // A completed request replaces any answer not yet read to its end.
  response_ = ReplyTo(request_);
  responseOffset_ = 0;
  responseSeq_ = 0;
  haveResponse_ = true;
}

// Each read hands out up to 61 bytes. An answer of 258 takes five reads with control bytes 20, 21,
// 22, 23 and 04 in hex; the next read gets kNoResponse.
void WirePeer::OnGetFeature(int fd) {
  uint8_t report[kReport] = {};
  uint8_t* payload = report + 1;
  payload[0] = kMarker;
  if (!haveResponse_) {
    payload[1] = kNoResponse;
  } else {
    const size_t take = std::min<size_t>(response_.size() - responseOffset_, 61);
    const bool more = responseOffset_ + take < response_.size();
    payload[1] = static_cast<uint8_t>(responseSeq_ | (more ? kMoreFollows : 0));
    payload[2] = static_cast<uint8_t>(take);
    std::memcpy(payload + 3, response_.data() + responseOffset_, take);
    responseOffset_ += take;
    responseSeq_ = static_cast<uint8_t>((responseSeq_ + 1) & 0x0F);
    haveResponse_ = more;
  }
  SendMessage(fd, 'F', report, kReport);
}

}  // namespace vireo::bench
