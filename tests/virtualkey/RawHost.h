// A host for the key's own tests that speaks vhid with hand-built bytes, so
// that the key is checked against the wire rules and not against our host code.
#pragma once
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vireo::test {

using Bytes = std::vector<uint8_t>;

// Generous: only ever reached when the key fails to answer.
inline constexpr std::chrono::milliseconds kNoAnswer{10000};

class RawHost {
 public:
  explicit RawHost(const std::string& socketPath) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawHost() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawHost(const RawHost&) = delete;
  RawHost& operator=(const RawHost&) = delete;

  bool Connected() const { return fd_ >= 0; }

  bool SendRaw(const Bytes& message) {
    return ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
  }
  // type + report id 0 + 64 bytes (padded)
  bool SendReport(char type, const Bytes& packet) {
    Bytes message{static_cast<uint8_t>(type), 0x00};
    message.insert(message.end(), packet.begin(), packet.end());
    message.resize(66, 0x00);
    return SendRaw(message);
  }

  // One message from the key: nothing on time-out; an empty vector when the key closed the connection.
  std::optional<Bytes> Receive(std::chrono::milliseconds timeout = kNoAnswer) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    uint8_t buffer[256];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return Bytes{};
    return Bytes(buffer, buffer + n);
  }

  // The next input report's 64-byte packet (skipping nothing).
  std::optional<Bytes> ReceivePacket(std::chrono::milliseconds timeout = kNoAnswer) {
    auto message = Receive(timeout);
    if (!message || message->size() != 66 || (*message)[0] != 'I') return std::nullopt;
    return Bytes(message->begin() + 2, message->end());
  }

  // True when the key closed the connection.
  bool WaitClosed(std::chrono::milliseconds timeout = kNoAnswer) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = Receive(timeout);
      if (!message) return false;
      if (message->empty()) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
};

// ---- CTAPHID helpers ----

inline Bytes U32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
inline uint32_t ReadU32(const Bytes& b, size_t at) {
  return (static_cast<uint32_t>(b[at]) << 24) | (static_cast<uint32_t>(b[at + 1]) << 16) |
         (static_cast<uint32_t>(b[at + 2]) << 8) | b[at + 3];
}

inline Bytes InitPacket(uint32_t cid, uint8_t cmd, size_t bcnt, const Bytes& data) {
  Bytes p = U32(cid);
  p.push_back(cmd);
  p.push_back(static_cast<uint8_t>(bcnt >> 8));
  p.push_back(static_cast<uint8_t>(bcnt & 0xFF));
  p.insert(p.end(), data.begin(), data.end());
  p.resize(64, 0);
  return p;
}
inline Bytes ContPacket(uint32_t cid, uint8_t seq, const Bytes& data) {
  Bytes p = U32(cid);
  p.push_back(seq);
  p.insert(p.end(), data.begin(), data.end());
  p.resize(64, 0);
  return p;
}

// Splits a message into packets as the CTAPHID rules say.
inline std::vector<Bytes> Fragment(uint32_t cid, uint8_t cmd, const Bytes& payload) {
  std::vector<Bytes> packets;
  size_t first = std::min<size_t>(57, payload.size());
  packets.push_back(InitPacket(cid, cmd, payload.size(), Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(first))));
  uint8_t seq = 0;
  for (size_t offset = first; offset < payload.size(); offset += 59) {
    const size_t take = std::min<size_t>(59, payload.size() - offset);
    packets.push_back(ContPacket(cid, seq++, Bytes(payload.begin() + static_cast<std::ptrdiff_t>(offset),
                                                   payload.begin() + static_cast<std::ptrdiff_t>(offset + take))));
  }
  return packets;
}

struct Frame {
  uint32_t cid = 0;
  uint8_t cmd = 0;
  Bytes payload;
};

}  // namespace vireo::test
