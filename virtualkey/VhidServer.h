// The vhid face of a key: one SOCK_SEQPACKET socket per interface in the vhid
// directory, the connections hosts open on them, and the message rules of
// the vhid contract:
//   - a host message must be 'W' or 'S' with a 65-byte body, or 'G' with a
//     1-byte body; anything else closes that connection (and only that one);
//   - an input report goes to every open connection; a connection whose send
//     fails is closed, a full one loses the report (as a full HID input buffer
//     does) and never blocks the key;
//   - closing removes the socket files and closes every connection.
//
// One thread accepts and reads. It shares the key's lock: the thread holds it
// while it calls the listener or changes the connections, and every public
// call except Start, Wake and Stop expects the caller to hold it. The
// listener may Close() the server from inside its callbacks.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace vireo::vk {

class VhidServer {
 public:
  using Clock = std::chrono::steady_clock;

  // The file name of a socket is "<identity>#<tag>.vhid".
  struct Endpoint {
    std::string identity;  // e.g. "vid_2c7b&pid_fc26&mi_00"
    std::string tag;       // tells the key's interfaces apart
  };
  struct Socket {
    std::string tag;
    std::string socketPath;  // the .vhid file
    std::string devicePath;  // \\?\vhid#<identity>#<tag>, as the host's HID layer reports it
  };

  class Listener {
   public:
    virtual ~Listener() = default;
    // A well-formed message from a host on interface `interfaceIndex` (the
    // position of its Endpoint in Open). Lock held.
    virtual void OnHostMessage(size_t interfaceIndex, int connection, char type,
                               std::span<const uint8_t> body) = 0;
    // Periodic work, before every wait; returns when it wants to run next. Lock held.
    virtual Clock::time_point OnTick(Clock::time_point now) = 0;
    // After every OnTick, without the lock (for callbacks that may call into the key).
    virtual void AfterTick() {}
  };

  VhidServer(std::mutex& keyLock, Listener& listener);
  ~VhidServer();  // Stop(), then Close(); call without the lock
  VhidServer(const VhidServer&) = delete;
  VhidServer& operator=(const VhidServer&) = delete;

  // Starts the thread (once the listener is ready to be called) / ends it.
  void Start();
  void Stop();
  // Makes the thread look at the sockets and the listener's timers again.
  void Wake();

  // Creates one listening socket per endpoint in `directory`. A socket file
  // left by a key that died is replaced; a live one is someone else's and
  // fails the open. On failure nothing stays open and `error` says why.
  bool Open(const std::string& directory, const std::vector<Endpoint>& endpoints, std::string* error);
  void Close();
  bool IsOpen() const { return !interfaces_.empty(); }
  std::vector<Socket> Sockets() const;
  const std::string& Tag(size_t interfaceIndex) const { return interfaces_[interfaceIndex].names.tag; }

  // One message to the host: on `connection`, or with -1 to every connection
  // of the interface (input reports). Bodies over 65 bytes are not sent.
  void Send(size_t interfaceIndex, int connection, char type, std::span<const uint8_t> body);

 private:
  struct Interface {
    Socket names;
    int listenFd = -1;
    std::vector<int> connections;
  };

  void Run();
  void CloseConnection(Interface& iface, int fd);
  void HandleReadable(size_t interfaceIndex, int fd);

  std::mutex& lock_;
  Listener& listener_;
  std::vector<Interface> interfaces_;
  // +1 whenever a socket is opened or closed, so that a poll set built
  // before the change is recognised as stale and dropped.
  uint64_t u8PollLayout_ = 0;
  bool stopping_ = false;
  int wakePipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace vireo::vk
