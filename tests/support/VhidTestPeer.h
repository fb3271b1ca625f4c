// A minimal hand-driven vhid peer for the HID layer's own tests: the test
// decides every message the "key" sends and reads every message it gets.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vireo::test {

// A fresh temporary directory, set as VIREO_VHID_DIR while the object
// lives; the previous value is restored and the directory removed after.
class VhidTestDir {
 public:
  VhidTestDir();
  ~VhidTestDir();
  VhidTestDir(const VhidTestDir&) = delete;
  VhidTestDir& operator=(const VhidTestDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> previous_;
};

class VhidTestPeer {
 public:
  // Listens on <dir>/<name>.vhid (name = `<identity>#<tag>`).
  VhidTestPeer(const std::string& dir, const std::string& name);
  ~VhidTestPeer();
  VhidTestPeer(const VhidTestPeer&) = delete;
  VhidTestPeer& operator=(const VhidTestPeer&) = delete;

  bool Listening() const { return listenFd_ >= 0; }
  std::string DevicePath() const;  // \\?\vhid#<name>
  const std::string& SocketFile() const { return socketFile_; }

  // Accepts the next connection; its number, or -1 when none came in time.
  int Accept(int timeoutMs = 10000);
  bool Send(int connection, const std::vector<uint8_t>& message);
  // The next message; nothing on time-out or when the host closed.
  std::optional<std::vector<uint8_t>> Receive(int connection, int timeoutMs = 10000);
  void Close(int connection);
  // Stops listening but leaves the socket file: connects are refused.
  void StopListening();
  // Removes the socket file and closes every connection.
  void Unplug();

  // Message builders (key to host).
  static std::vector<uint8_t> Input(uint8_t fill);        // 'I', id 0, 64 x fill
  static std::vector<uint8_t> Feature(uint8_t fill);      // 'F', id 0, 64 x fill
  static std::vector<uint8_t> Answer(uint32_t status);    // 'A', big-endian status

 private:
  std::string socketFile_;
  std::string name_;
  int listenFd_ = -1;
  bool bound_ = false;  // the socket file is ours to remove
  std::vector<int> connections_;
};

}  // namespace vireo::test
