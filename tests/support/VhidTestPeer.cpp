#include "support/VhidTestPeer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vireo::test {

VhidTestDir::VhidTestDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vhid-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
  if (const char* previous = std::getenv("VIREO_VHID_DIR")) previous_ = previous;
  ::setenv("VIREO_VHID_DIR", path_.c_str(), 1);
}

VhidTestDir::~VhidTestDir() {
  if (previous_) {
    ::setenv("VIREO_VHID_DIR", previous_->c_str(), 1);
  } else {
    ::unsetenv("VIREO_VHID_DIR");
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

VhidTestPeer::VhidTestPeer(const std::string& dir, const std::string& name)
    : socketFile_(dir + "/" + name + ".vhid"), name_(name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketFile_.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socketFile_.c_str(), socketFile_.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0) {
    ::close(fd);
    return;
  }
  listenFd_ = fd;
  bound_ = true;
}

VhidTestPeer::~VhidTestPeer() { Unplug(); }

std::string VhidTestPeer::DevicePath() const { return "\\\\?\\vhid#" + name_; }

int VhidTestPeer::Accept(int timeoutMs) {
  if (listenFd_ < 0) return -1;
  pollfd fds{listenFd_, POLLIN, 0};
  if (::poll(&fds, 1, timeoutMs) != 1) return -1;
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  connections_.push_back(fd);
  return static_cast<int>(connections_.size() - 1);
}

bool VhidTestPeer::Send(int connection, const std::vector<uint8_t>& message) {
  if (connection < 0 || static_cast<size_t>(connection) >= connections_.size()) return false;
  const int fd = connections_[static_cast<size_t>(connection)];
  return fd >= 0 && ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(message.size());
}

std::optional<std::vector<uint8_t>> VhidTestPeer::Receive(int connection, int timeoutMs) {
  if (connection < 0 || static_cast<size_t>(connection) >= connections_.size()) return std::nullopt;
  const int fd = connections_[static_cast<size_t>(connection)];
  if (fd < 0) return std::nullopt;
  pollfd fds{fd, POLLIN, 0};
  if (::poll(&fds, 1, timeoutMs) != 1) return std::nullopt;
  std::vector<uint8_t> message(256);
  const ssize_t got = ::recv(fd, message.data(), message.size(), 0);
  if (got <= 0) return std::nullopt;
  message.resize(static_cast<size_t>(got));
  return message;
}

void VhidTestPeer::Close(int connection) {
  if (connection < 0 || static_cast<size_t>(connection) >= connections_.size()) return;
  int& fd = connections_[static_cast<size_t>(connection)];
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void VhidTestPeer::StopListening() {
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void VhidTestPeer::Unplug() {
  if (bound_) ::unlink(socketFile_.c_str());
  bound_ = false;
  StopListening();
  for (size_t i = 0; i < connections_.size(); ++i) Close(static_cast<int>(i));
}

std::vector<uint8_t> VhidTestPeer::Input(uint8_t fill) {
  std::vector<uint8_t> message(66, fill);
  message[0] = 'I';
  message[1] = 0x00;
  return message;
}

std::vector<uint8_t> VhidTestPeer::Feature(uint8_t fill) {
  std::vector<uint8_t> message(66, fill);
  message[0] = 'F';
  message[1] = 0x00;
  return message;
}

std::vector<uint8_t> VhidTestPeer::Answer(uint32_t status) {
  return {'A', static_cast<uint8_t>(status >> 24), static_cast<uint8_t>(status >> 16),
          static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)};
}

}  // namespace vireo::test
