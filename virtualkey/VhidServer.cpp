/*
 * Serves the key's interfaces as local sockets from one thread. Each turn of Run takes the key's
 * lock, calls the listener's OnTick, copies the open descriptors into a poll set, lets the lock go
 * to wait, and takes it again to accept, read or close. HandleReadable passes well-formed messages
 * to the listener, while Send may come from another thread that holds the lock. u8PollLayout_ ties
 * the two locked parts together: when it has moved on since the set was built, the remaining
 * events are dropped and asked for again.
 */
#include "virtualkey/VhidServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vireo::vk {
namespace {
constexpr size_t kReportBody = 65;  // report id and 64 bytes
}  // namespace

VhidServer::VhidServer(std::mutex& keyLock, Listener& listener) : lock_(keyLock), listener_(listener) {
  // Without a pipe the server still works: poll skips the descriptor -1 and Wake writes nothing,
  // so the thread notices changes when its wait times out.
  if (::pipe2(wakePipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
    wakePipe_[0] = wakePipe_[1] = -1;
  }
}

VhidServer::~VhidServer() {
  // The thread must be gone before the wake pipe closes, because it polls that pipe without the
  // lock.
  Stop();
  {
    std::lock_guard lock(lock_);
    Close();
  }
  for (int& fd : wakePipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void VhidServer::Start() {
  // stopping_ is never set back, so a thread started after Stop ends at once.
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void VhidServer::Stop() {
  {
    // The lock is given back before the join, as Run needs it to see the flag. The caller must not
    // hold it, nor be the server's own thread.
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
}

void VhidServer::Wake() {
  if (wakePipe_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakePipe_[1], &byte, 1);
  }
}

bool VhidServer::Open(const std::string& directory, const std::vector<Endpoint>& endpoints, std::string* error) {
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    for (auto& iface : interfaces_) {
      if (iface.listenFd >= 0) {
        ::close(iface.listenFd);
        ::unlink(iface.names.socketPath.c_str());
      }
    }
    interfaces_.clear();
    return false;
  };
  interfaces_.clear();
  interfaces_.reserve(endpoints.size());
  for (const Endpoint& endpoint : endpoints) {
    const std::string name = endpoint.identity + "#" + endpoint.tag;
    Interface iface;
    iface.names.tag = endpoint.tag;
    iface.names.socketPath = directory + "/" + name + ".vhid";
    iface.names.devicePath = "\\\\?\\vhid#" + name;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= keeps a byte for the terminating zero, which the copy below takes along.
    if (iface.names.socketPath.size() >= sizeof address.sun_path) {
      return fail("socket path too long: " + iface.names.socketPath);
    }
    std::memcpy(address.sun_path, iface.names.socketPath.c_str(), iface.names.socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
    iface.listenFd = fd;
    interfaces_.push_back(std::move(iface));
    Interface& placed = interfaces_.back();
    const std::string& path = placed.names.socketPath;
    // A socket file left by a key that died is replaced; a live one is not ours to take.
    struct stat info{};
    if (::lstat(path.c_str(), &info) == 0) {
      if (!S_ISSOCK(info.st_mode)) return fail(path + " exists and is not a socket");
      const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      // A connect that succeeds proves that someone still listens; a file left by a dead process
      // refuses it.
      const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      if (probe >= 0) ::close(probe);
      if (live) {
        // With -1 here, fail neither closes this descriptor again nor unlinks the other key's
        // socket file.
        placed.listenFd = -1;
        ::close(fd);
        return fail(path + " is in use by another key");
      }
      ::unlink(path.c_str());
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
      // Built before the close, which may change errno.
      const std::string message = path + ": " + std::strerror(errno);
      placed.listenFd = -1;
      ::close(fd);
      return fail(message);
    }
  }
  ++u8PollLayout_;
  return true;
}

void VhidServer::Close() {
  if (interfaces_.empty()) return;
  for (auto& iface : interfaces_) {
    for (int fd : iface.connections) ::close(fd);
    iface.connections.clear();
    ::close(iface.listenFd);
    ::unlink(iface.names.socketPath.c_str());
  }
  interfaces_.clear();
  ++u8PollLayout_;
}

std::vector<VhidServer::Socket> VhidServer::Sockets() const {
  std::vector<Socket> out;
  out.reserve(interfaces_.size());
  for (const auto& iface : interfaces_) out.push_back(iface.names);
  return out;
}

void VhidServer::Send(size_t interfaceIndex, int connection, char type, std::span<const uint8_t> body) {
  if (interfaceIndex >= interfaces_.size() || body.size() > kReportBody) return;
  Interface& iface = interfaces_[interfaceIndex];
  uint8_t message[1 + kReportBody];
  message[0] = static_cast<uint8_t>(type);
  std::memcpy(message + 1, body.data(), body.size());
  // Closing erases from the list that is being walked, so failed targets are collected and closed
  // after the loop.
  std::vector<int> broken;
  auto sendOne = [&](int target) {
    // A host that does not read loses reports, as a full HID input buffer
    // does; it is never allowed to block the key.
    if (::send(target, message, 1 + body.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN &&
        errno != EWOULDBLOCK) {
      broken.push_back(target);
    }
  };
  if (connection >= 0) {
    sendOne(connection);
  } else {
    for (int fd : iface.connections) sendOne(fd);
  }
  for (int target : broken) CloseConnection(iface, target);
}

void VhidServer::CloseConnection(Interface& iface, int fd) {
  auto it = std::find(iface.connections.begin(), iface.connections.end(), fd);
  // A descriptor no longer listed was closed already; its number may belong to another file by
  // now, so it is not closed again.
  if (it == iface.connections.end()) return;
  iface.connections.erase(it);
  ::close(fd);
  ++u8PollLayout_;
}

void VhidServer::HandleReadable(size_t interfaceIndex, int fd) {
  Interface& iface = interfaces_[interfaceIndex];
  uint8_t buffer[256];
  // MSG_TRUNC returns the message's real length even beyond the buffer, so a 300-byte message
  // shows as 300 and is refused below instead of passing as 256.
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // 0 means the host closed its end.
  if (n <= 0) {
    CloseConnection(iface, fd);
    return;
  }
  const auto length = static_cast<size_t>(n);
  const char type = static_cast<char>(buffer[0]);
  const bool wellFormed = length <= sizeof buffer && (((type == 'W' || type == 'S') && length == 1 + kReportBody) ||
                                                      (type == 'G' && length == 2));
  if (!wellFormed) {
    CloseConnection(iface, fd);
    return;
  }
  // `iface` may be gone once the listener returns (it may close the server).
  listener_.OnHostMessage(interfaceIndex, fd, type, std::span<const uint8_t>(buffer + 1, length - 1));
}

// The thread accepts and reads; sends happen on any thread under the lock.
// Closing only happens under the lock with the layout count bumped, so a poll
// set built before a close is recognised as stale and dropped.
void VhidServer::Run() {
  std::vector<pollfd> fds;
  struct Slot {
    size_t interfaceIndex;
    int fd;
    bool listener;
  };
  std::vector<Slot> slots;
  while (true) {
    uint64_t generation = 0;
    int timeoutMs = 1000;
    {
      std::lock_guard lock(lock_);
      if (stopping_) return;
      const Clock::time_point next = listener_.OnTick(Clock::now());
      const Clock::time_point now = Clock::now();
      // The cast rounds down, so 1 ms is added: 2.4 ms becomes 3, and the thread does not wake
      // early and spin until the time comes.
      timeoutMs = next <= now ? 0
                              : static_cast<int>(
                                    std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
      fds.clear();
      slots.clear();
      fds.push_back({wakePipe_[0], POLLIN, 0});
      slots.push_back({0, wakePipe_[0], false});
      for (size_t i = 0; i < interfaces_.size(); ++i) {
        fds.push_back({interfaces_[i].listenFd, POLLIN, 0});
        slots.push_back({i, interfaces_[i].listenFd, true});
        for (int fd : interfaces_[i].connections) {
          fds.push_back({fd, POLLIN, 0});
          slots.push_back({i, fd, false});
        }
      }
      generation = u8PollLayout_;
    }
    listener_.AfterTick();
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    // A timeout or an interrupted wait goes back to OnTick.
    if (ready <= 0) continue;
    if (fds[0].revents != 0) {
      char drain[64];
      // The pipe is non-blocking, so the read ends with an error once it is empty; several wakes
      // collapse into one turn.
      while (::read(wakePipe_[0], drain, sizeof drain) > 0) {
      }
    }
    std::lock_guard lock(lock_);
    for (size_t k = 1; k < fds.size(); ++k) {
      if (u8PollLayout_ != generation) break;  // something closed: rebuild the poll set first
      if (fds[k].revents == 0) continue;
      const Slot& slot = slots[k];
      if (slot.listener) {
        const int fd = ::accept4(slot.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) interfaces_[slot.interfaceIndex].connections.push_back(fd);
        ++u8PollLayout_;  // the new connection joins the next poll set
        continue;
      }
      // Data is read before a hang-up is acted on, so a host's last message still arrives when it
      // closes right after sending.
      if ((fds[k].revents & POLLIN) != 0) {
        HandleReadable(slot.interfaceIndex, slot.fd);
      } else {
        CloseConnection(interfaces_[slot.interfaceIndex], slot.fd);
      }
    }
  }
}

}  // namespace vireo::vk
