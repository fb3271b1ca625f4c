#include "virtualkey/VpcdLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace vireo::vk {
namespace {
// How often a card that is in the reader tries to reach a driver that is not there.
constexpr int kRetryMs = 100;
// How long the driver may take to read a response before the card gives up on it.
constexpr int kSendLimitMs = 5000;
}  // namespace

VpcdLink::VpcdLink(std::mutex& keyLock, Listener& listener, std::string host, uint16_t port)
    : lock_(keyLock), listener_(listener), host_(std::move(host)), port_(port) {
  if (::pipe2(wakePipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
    wakePipe_[0] = wakePipe_[1] = -1;
  }
}

VpcdLink::~VpcdLink() {
  Stop();
  {
    std::lock_guard lock(lock_);
    Remove();
  }
  for (int& fd : wakePipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void VpcdLink::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void VpcdLink::Stop() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
}

void VpcdLink::Wake() {
  if (wakePipe_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakePipe_[1], &byte, 1);
  }
}

void VpcdLink::Insert() {
  inserted_ = true;
  toldWaiting_ = false;
  Wake();
}

void VpcdLink::Remove() {
  inserted_ = false;
  Drop();
  Wake();
}

void VpcdLink::Drop() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  inbound_.clear();
  ++u8Generation_;
}

void VpcdLink::TryConnect() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  if (::inet_pton(AF_INET, host_.c_str(), &address.sin_addr) != 1) {
    if (!toldWaiting_) std::fprintf(stderr, "vireo-virtual-key: %s is not an IPv4 address\n", host_.c_str());
    toldWaiting_ = true;
    return;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The reader is on this machine: a connect is answered at once.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (!toldWaiting_) {
      std::fprintf(stderr, "vireo-virtual-key: waiting for the reader at %s (%s)\n", Address().c_str(),
                   std::strerror(errno));
      toldWaiting_ = true;
    }
    ::close(fd);
    return;
  }
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  fd_ = fd;
  inbound_.clear();
  ++u8Generation_;
  toldWaiting_ = false;
}

void VpcdLink::Send(std::span<const uint8_t> body) {
  if (fd_ < 0 || body.empty() || body.size() > vpcd::kMaxMessage) return;
  std::vector<uint8_t> message;
  message.reserve(2 + body.size());
  message.push_back(static_cast<uint8_t>(body.size() >> 8));
  message.push_back(static_cast<uint8_t>(body.size()));
  message.insert(message.end(), body.begin(), body.end());
  size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendLimitMs);
  while (sent < message.size()) {
    const ssize_t n = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && left.count() > 0) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    Drop();  // the driver is gone or stuck: the card is out of its reach
    return;
  }
}

void VpcdLink::HandleReadable() {
  uint8_t buffer[4096];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    Drop();
    return;
  }
  inbound_.insert(inbound_.end(), buffer, buffer + n);
  const uint64_t generation = u8Generation_;
  // Whole messages only; the length prefix bounds each one to 65535 bytes,
  // so what waits here never grows past one message and one read.
  size_t at = 0;
  while (inbound_.size() - at >= 2) {
    const size_t length = (static_cast<size_t>(inbound_[at]) << 8) | inbound_[at + 1];
    if (inbound_.size() - at - 2 < length) break;
    // A copy: the listener may close the link, which empties inbound_.
    message_.assign(inbound_.data() + at + 2, inbound_.data() + at + 2 + length);
    at += 2 + length;
    if (message_.empty()) continue;  // the driver never sends one; nothing to answer
    listener_.OnReaderMessage(message_);
    if (u8Generation_ != generation) return;  // the listener took the card out
  }
  if (at == inbound_.size()) {
    inbound_.clear();
  } else if (at > 0) {
    std::memmove(inbound_.data(), inbound_.data() + at, inbound_.size() - at);
    inbound_.resize(inbound_.size() - at);
  }
}

void VpcdLink::Run() {
  while (true) {
    pollfd fds[2] = {{wakePipe_[0], POLLIN, 0}, {-1, POLLIN, 0}};
    int timeoutMs = -1;
    uint64_t generation = 0;
    {
      std::lock_guard lock(lock_);
      if (stopping_) return;
      if (inserted_ && fd_ < 0) TryConnect();
      if (inserted_ && fd_ < 0) timeoutMs = kRetryMs;
      fds[1].fd = fd_;
      generation = u8Generation_;
    }
    if (::poll(fds, 2, timeoutMs) <= 0) continue;
    if (fds[0].revents != 0) {
      char drain[64];
      while (::read(wakePipe_[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[1].fd < 0 || fds[1].revents == 0) continue;
    std::lock_guard lock(lock_);
    if (u8Generation_ != generation) continue;  // closed meanwhile
    HandleReadable();
  }
}

}  // namespace vireo::vk
