// The vhid backend against the project's virtual key, a separate process
// that speaks the same contract from the key's side.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <thread>

#include "platform/HidVhid.h"
#include "support/Result.h"
#include "support/VhidTestPeer.h"

// Runs the virtual key as a child process in a temporary directory and talks to it through the
// backend as a client would: wait until the key is listed, open it, exchange one CTAPHID_INIT,
// stop the process and check that the device is gone. The child inherits this process's
// environment.
extern char** environ;

namespace vireo::hid {
namespace {

// Owns the child: pid_ above 0 means it still has to be stopped and reaped, and the destructor
// does so if the test returns early.
class VirtualKeyProcess {
 public:
  VirtualKeyProcess(const std::string& dir, const char* preset) {
    // argv needs writable char pointers, so the strings are copied into locals that outlive the
    // spawn call.
    std::string dirArg = dir;
    std::string presetArg = preset;
    char* argv[] = {const_cast<char*>(VIREO_VIRTUAL_KEY_BIN), const_cast<char*>("--dir"),
                    dirArg.data(), const_cast<char*>("--preset"), presetArg.data(), nullptr};
    if (::posix_spawn(&pid_, VIREO_VIRTUAL_KEY_BIN, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~VirtualKeyProcess() { Stop(); }
  bool Started() const { return pid_ > 0; }
  void Stop() {
    // Makes a second Stop harmless. It also matters for safety, because kill with a pid of -1
    // would signal every process this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits (bounded, for a slow start under load) until the key's interfaces appear.
std::vector<InterfaceInfo> WaitForInterfaces(VhidBackend& backend) {
  // 300 tries 50 ms apart give the key about 15 seconds; after that the empty list makes the
  // caller's size check fail.
  for (int i = 0; i < 300; ++i) {
    auto listed = backend.List();
    if (!listed.empty()) return listed;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

TEST(VhidVirtualKey, CtaphidInitRoundTripAndUnplugOnExit) {
  test::VhidTestDir dir;
  VirtualKeyProcess key(dir.path(), "ctaphid");
  ASSERT_TRUE(key.Started());
  VhidBackend backend;
  const std::vector<InterfaceInfo> listed = WaitForInterfaces(backend);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].vendorId, 0x2c7b);
  EXPECT_EQ(listed[0].productId, 0xf025);
  EXPECT_EQ(listed[0].path.rfind("\\\\?\\vhid#vid_2c7b&pid_f025#", 0), 0u) << listed[0].path;

  std::unique_ptr<IHidDevice> device;
  ASSERT_EQ(backend.Open(listed[0].path, Access::ReadWrite, device), result::kOk);
  // CTAPHID_INIT on the broadcast channel with an 8-byte nonce.
  std::array<uint8_t, kReportLength> request{};
  const uint8_t frame[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0x00, 0x08,
                           0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  // Starts at byte 1, leaving the report id at 0.
  std::copy(std::begin(frame), std::end(frame), request.begin() + 1);
  ASSERT_EQ(device->WriteOutputReport(request.data()), result::kOk);

  std::array<uint8_t, kReportLength> reply{};
  ASSERT_EQ(device->ReadInputReport(reply.data(), reply.size(), 10000), static_cast<int>(kReportLength));
  EXPECT_EQ(reply[0], 0x00);  // report id
  EXPECT_TRUE(std::equal(reply.begin() + 1, reply.begin() + 6, frame));  // broadcast, INIT
  EXPECT_EQ(reply[6], 0x00);
  // 8 nonce bytes, 4 for the new channel, 1 protocol version, 3 device version and 1 capabilities
  // byte make 17.
  EXPECT_EQ(reply[7], 17);  // BCNT
  EXPECT_TRUE(std::equal(reply.begin() + 8, reply.begin() + 16, frame + 7));  // nonce echoed

  key.Stop();
  // Stop has waited for the process to exit, so its sockets are closed and this unlimited read
  // ends.
  EXPECT_EQ(device->ReadInputReport(reply.data(), reply.size(), -1), -1);
  EXPECT_EQ(device->WriteOutputReport(request.data()), result::kOsDeviceNotConnected);
}

}  // namespace
}  // namespace vireo::hid
