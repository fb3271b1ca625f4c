// The control socket of the virtual key program: one text command per line,
// for tests and people ("plug", "touch", "fault busy 3", ...). Each reply
// ends with a line "ok ..." or "error: ...". See ControlHelp().
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vireo::vk {

class VirtualKey;

inline constexpr const char* kControlSocketName = ".vireo-virtual-key.ctl";

class ControlServer {
 public:
  ControlServer(std::string directory, std::vector<VirtualKey*> keys, std::function<void()> onQuit);
  ~ControlServer();
  bool Start(std::string& error);
  void Stop();
  const std::string& SocketPath() const { return socketPath_; }

  // Runs one command line and returns the reply text (without the final newline).
  std::string Execute(const std::string& line);

 private:
  void Serve();
  void ServeConnection(int fd);

  std::string directory_;
  std::string socketPath_;
  std::vector<VirtualKey*> keys_;
  std::function<void()> onQuit_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
};

const char* ControlHelp();

// Client side: sends one command to the program serving `directory` and
// returns its reply; false when nobody answers.
bool SendControlCommand(const std::string& directory, const std::string& command, std::string& reply);

}  // namespace vireo::vk
