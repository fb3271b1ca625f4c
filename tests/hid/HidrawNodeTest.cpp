// Keys as hidraw nodes: the virtual key serves its interfaces through FUSE
// and builds their sysfs entries, and the host reaches them through the
// kernel's own system calls (open, read, write, poll, the HIDIOC ioctls),
// as it reaches a real key. Skipped where FUSE is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "advconfig/logic/ToolWatcher.h"
#include "platform/DeviceChanges.h"
#include "platform/HidHidraw.h"
#include "platform/HidPlatform.h"
#include "support/CliRun.h"
#include "support/ProgramConnection.h"
#include "support/Result.h"
#include "support/VirtualKeyFixture.h"
#include "support/WaitFor.h"

#ifdef VIREO_HAVE_FUSE
#include "virtualkey/HidrawFuse.h"
#endif

extern char** environ;

namespace vireo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A CTAPHID INIT on the broadcast channel, report id first.
std::array<uint8_t, 65> InitReport() {
  std::array<uint8_t, 65> report{};
  const uint8_t head[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(report.data(), head, sizeof head);
  return report;
}

// This thread alone acts as another user (the kernel keeps credentials per
// thread; the raw system call changes only the caller's): the mode bits of
// the nodes then count, as they do for a user who is not root.
class AsOtherUser {
 public:
  explicit AsOtherUser(uid_t uid = 65534) { ok_ = ::syscall(SYS_setresuid, -1, uid, -1) == 0; }
  ~AsOtherUser() {
    if (ok_) ::syscall(SYS_setresuid, -1, 0, -1);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

class HidrawNodes : public test::VirtualKeyFixture {
 protected:
  test::KeyFace Face() const override { return test::KeyFace::Hidraw; }
};

TEST_F(HidrawNodes, SysfsEntriesAreThoseTheKernelWritesForAUsbKey) {
  vk::VirtualKey& key = StartKey("bio");
  const std::vector<std::string> nodes = Environment().NodePaths(key);
  ASSERT_EQ(nodes.size(), 2u);
  const fs::path sys = std::getenv("VIREO_HIDRAW_SYSFS");
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(nodes[i]);
    const std::string name = fs::path(nodes[i]).filename();
    const fs::path hid = fs::canonical(sys / "class/hidraw" / name / "device");
    EXPECT_EQ(hid.filename().string().substr(0, 15), "0003:2C7B:FC26.");
    EXPECT_EQ(fs::canonical(sys / "class/hidraw" / name), fs::canonical(hid / "hidraw" / name));
    const std::string uevent = ReadText(hid / "uevent");
    EXPECT_NE(uevent.find("HID_ID=0003:00002C7B:0000FC26\n"), std::string::npos) << uevent;
    EXPECT_NE(uevent.find("HID_NAME="), std::string::npos) << uevent;
    EXPECT_NE(uevent.find("HID_UNIQ=" + key.Serial() + "\n"), std::string::npos) << uevent;
    EXPECT_EQ(ReadText(hid.parent_path() / "bInterfaceNumber"), i == 0 ? "00\n" : "01\n");
    const fs::path usb = hid.parent_path().parent_path();
    EXPECT_EQ(ReadText(usb / "bNumInterfaces"), " 2\n");
    EXPECT_EQ(ReadText(usb / "idVendor"), "2c7b\n");
    EXPECT_EQ(ReadText(usb / "idProduct"), "fc26\n");
    EXPECT_EQ(ReadText(usb / "serial"), key.Serial() + "\n");
    EXPECT_FALSE(ReadText(hid / "report_descriptor").empty());
  }
  // The host names them from that tree.
  const std::vector<std::string> paths = Environment().DevicePaths(key);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].rfind("\\\\?\\hid#vid_2c7b&pid_fc26&mi_00#0003:2c7b:fc26.", 0), 0u) << paths[0];
  EXPECT_EQ(paths[1].rfind("\\\\?\\hid#vid_2c7b&pid_fc26&mi_01#0003:2c7b:fc26.", 0), 0u) << paths[1];
  std::vector<std::string> listed;
  for (const auto& info : hid::Platform().List()) listed.push_back(info.path);
  EXPECT_EQ(listed, paths);
}

TEST_F(HidrawNodes, ReadWritePollAndTheIoctlsGoThroughTheKernel) {
  vk::VirtualKey& key = StartKey("bio");
  const std::vector<std::string> nodes = Environment().NodePaths(key);
  ASSERT_EQ(nodes.size(), 2u);
  const int ctaphid = ::open(nodes[1].c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(ctaphid, 0) << std::strerror(errno);

  int descriptorSize = 0;
  ASSERT_EQ(::ioctl(ctaphid, HIDIOCGRDESCSIZE, &descriptorSize), 0);
  EXPECT_GT(descriptorSize, 0);
  hidraw_report_descriptor descriptor{};
  descriptor.size = static_cast<uint32_t>(descriptorSize);
  ASSERT_EQ(::ioctl(ctaphid, HIDIOCGRDESC, &descriptor), 0);
  EXPECT_EQ(descriptor.value[0], 0x06);  // usage page
  EXPECT_EQ(descriptor.value[1], 0xD0);  // 0xF1D0: FIDO
  EXPECT_EQ(descriptor.value[2], 0xF1);
  hidraw_devinfo info{};
  ASSERT_EQ(::ioctl(ctaphid, HIDIOCGRAWINFO, &info), 0);
  EXPECT_EQ(info.bustype, 3u);
  EXPECT_EQ(static_cast<uint16_t>(info.vendor), 0x2C7B);
  EXPECT_EQ(static_cast<uint16_t>(info.product), 0xFC26);
  char name[64] = {};
  const int nameLength = ::ioctl(ctaphid, HIDIOCGRAWNAME(sizeof name), name);
  EXPECT_EQ(nameLength, static_cast<int>(std::strlen(name) + 1));  // with its NUL
  char cut[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(::ioctl(ctaphid, HIDIOCGRAWNAME(sizeof cut), cut), 4);  // cut to the caller's length
  EXPECT_EQ(std::string(cut, 4), std::string(name, 4));
  char phys[64] = {};
  EXPECT_GT(::ioctl(ctaphid, HIDIOCGRAWPHYS(sizeof phys), phys), 0);
  EXPECT_EQ(std::string(phys).rfind("usb-", 0), 0u) << phys;

  // Nothing queued: a non-blocking read says so, poll waits.
  ASSERT_EQ(::fcntl(ctaphid, F_SETFL, O_NONBLOCK), 0);
  uint8_t report[64];
  EXPECT_EQ(::read(ctaphid, report, sizeof report), -1);
  EXPECT_EQ(errno, EAGAIN);
  pollfd fds{ctaphid, POLLIN, 0};
  EXPECT_EQ(::poll(&fds, 1, 50), 0);
  EXPECT_EQ(fds.revents, 0);

  // A write takes the report id first and returns the whole count; the
  // reply is one 64-byte report per read.
  const auto init = InitReport();
  ASSERT_EQ(::write(ctaphid, init.data(), init.size()), 65);
  fds = {ctaphid, POLLIN, 0};
  ASSERT_EQ(::poll(&fds, 1, 5000), 1);
  EXPECT_NE(fds.revents & POLLIN, 0);
  ASSERT_EQ(::read(ctaphid, report, sizeof report), 64);
  EXPECT_EQ(report[4], 0x86);
  EXPECT_EQ(std::memcmp(report + 7, init.data() + 8, 8), 0);  // the nonce comes back
  // Each open file gets its own copy; a blocking read waits for it.
  const int second = ::open(nodes[1].c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(second, 0);
  ASSERT_EQ(::write(ctaphid, init.data(), init.size()), 65);
  ASSERT_EQ(::read(second, report, sizeof report), 64);
  EXPECT_EQ(report[4], 0x86);
  ::close(second);

  // Feature reports on a file opened read-only: the ioctls answer, writes are refused.
  const int feature = ::open(nodes[0].c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(feature, 0);
  uint8_t buffer[65] = {0x00, 0x21};  // a poll: marker and nothing else
  EXPECT_EQ(::ioctl(feature, HIDIOCSFEATURE(65), buffer), 65);
  std::memset(buffer, 0xEE, sizeof buffer);
  buffer[0] = 0;
  EXPECT_EQ(::ioctl(feature, HIDIOCGFEATURE(65), buffer), 65);
  EXPECT_EQ(buffer[0], 0x00);
  EXPECT_EQ(buffer[1], 0x21);
  EXPECT_EQ(buffer[2], 0xC4);  // nothing to answer
  EXPECT_EQ(::write(feature, init.data(), init.size()), -1);
  EXPECT_EQ(errno, EBADF);
  // A CTAPHID interface has no feature reports: the key stalls the request.
  EXPECT_EQ(::ioctl(ctaphid, HIDIOCGFEATURE(65), buffer), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(feature);
  ::close(ctaphid);
}

TEST_F(HidrawNodes, UnplugFailsEveryOpenFileAndAPlugMakesANewNode) {
  vk::VirtualKey& key = StartKey("bio");
  const std::vector<std::string> nodes = Environment().NodePaths(key);
  const std::vector<std::string> before = Environment().DevicePaths(key);
  ASSERT_EQ(nodes.size(), 2u);
  const int ctaphid = ::open(nodes[1].c_str(), O_RDWR | O_CLOEXEC);
  const int feature = ::open(nodes[0].c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(ctaphid, 0);
  ASSERT_GE(feature, 0);
  // A blocking read waits when the key goes.
  auto blocked = std::async(std::launch::async, [&] {
    uint8_t report[64];
    const ssize_t n = ::read(ctaphid, report, sizeof report);
    return std::make_pair(n, errno);
  });
  std::this_thread::sleep_for(100ms);
  key.Unplug();
  ASSERT_TRUE(Environment().WaitUntilNodesGone(key));
  const auto [readResult, readError] = blocked.get();
  EXPECT_EQ(readResult, -1);
  EXPECT_EQ(readError, ENODEV);

  for (const int fd : {ctaphid, feature}) {
    pollfd fds{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&fds, 1, 1000), 1);
    EXPECT_EQ(fds.revents & (POLLHUP | POLLERR), POLLHUP | POLLERR);
    uint8_t buffer[65] = {};
    EXPECT_EQ(::read(fd, buffer, 64), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(::write(fd, buffer, 65), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(::ioctl(fd, HIDIOCGFEATURE(65), buffer), -1);
    EXPECT_EQ(errno, ENODEV);
    ::close(fd);
  }
  for (const std::string& node : nodes) EXPECT_FALSE(fs::exists(node)) << node;
  EXPECT_TRUE(hid::Platform().List().empty());
  std::unique_ptr<hid::IHidDevice> device;
  EXPECT_EQ(hid::Platform().Open(before[1], hid::Access::ReadWrite, device), result::kOsFileNotFound);

  // Back: new nodes under new HID devices, so the old paths stay gone.
  ASSERT_TRUE(key.Plug());
  const std::vector<std::string> after = Environment().DevicePaths(key);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_NE(after[0], before[0]);
  EXPECT_NE(after[1], before[1]);
  EXPECT_FALSE(hid::Platform().IsPresent(before[1]));
  EXPECT_TRUE(hid::Platform().IsPresent(after[1]));
}

// A signal ends a blocking read that waits for a report (EINTR), and the
// file goes on working.
TEST_F(HidrawNodes, ASignalEndsABlockingRead) {
  vk::VirtualKey& key = StartKey("ctaphid");
  const std::vector<std::string> nodes = Environment().NodePaths(key);
  ASSERT_EQ(nodes.size(), 1u);
  const int fd = ::open(nodes[0].c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct sigaction handler{};
  struct sigaction previous{};
  handler.sa_handler = [](int) {};
  sigemptyset(&handler.sa_mask);  // no SA_RESTART: the read returns
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);
  std::promise<pthread_t> reader;
  auto result = std::async(std::launch::async, [&] {
    reader.set_value(::pthread_self());
    uint8_t report[64];
    const ssize_t n = ::read(fd, report, sizeof report);
    return std::make_pair(n, errno);
  });
  const pthread_t thread = reader.get_future().get();
  std::this_thread::sleep_for(200ms);  // inside the read by now
  ::pthread_kill(thread, SIGUSR1);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  const auto [n, error] = result.get();
  EXPECT_EQ(n, -1);
  EXPECT_EQ(error, EINTR);
  ::sigaction(SIGUSR1, &previous, nullptr);

  const auto init = InitReport();
  ASSERT_EQ(::write(fd, init.data(), init.size()), 65);
  uint8_t report[64];
  ASSERT_EQ(::read(fd, report, sizeof report), 64);
  EXPECT_EQ(report[4], 0x86);
  ::close(fd);
}

// A feature switch makes the key leave and come back: its nodes go and new
// ones come under new HID devices.
TEST_F(HidrawNodes, AReenumerationMakesNewNodes) {
  vk::VirtualKey& key = StartKey("bio");
  std::atomic<int> plugs{0};
  key.SetPlugListener([&](const std::vector<vk::PluggedInterface>&) { ++plugs; });
  const std::vector<std::string> before = Environment().DevicePaths(key);
  ASSERT_EQ(before.size(), 2u);
  {
    test::ProgramConnection tool(test::Front::Tool, before[1]);
    ASSERT_NE(tool.Manager(), nullptr);
    EXPECT_EQ(tool.Manager()->FidoSetFeatures(1, 1), result::kOk);
  }
  ASSERT_TRUE(test::WaitFor([&] { return plugs.load() > 0; }));
  const std::vector<std::string> after = Environment().DevicePaths(key);
  ASSERT_EQ(after.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(after[i], before[i]);
    EXPECT_FALSE(hid::Platform().IsPresent(before[i]));
    EXPECT_TRUE(hid::Platform().IsPresent(after[i]));
  }
}

// The programs over the nodes: both fronts on a CTAPHID key and a
// feature-report key; on a two-interface key each front on the interface it
// takes (the companion mi_00, which it opens for feature reports alone, the
// tool mi_01).
TEST_F(HidrawNodes, BothProgramsReadEveryKindOfKey) {
  struct Case {
    const char* preset;
    size_t interfaceIndex;
    test::Front front;
  };
  const Case cases[] = {{"ctaphid", 0, test::Front::Tool}, {"ctaphid", 0, test::Front::Companion},
                        {"feature", 0, test::Front::Tool}, {"feature", 0, test::Front::Companion},
                        {"bio", 0, test::Front::Companion}, {"bio", 1, test::Front::Tool}};
  std::map<std::string, vk::VirtualKey*> started;
  for (const Case& c : cases) {
    if (started.count(c.preset) == 0) started[c.preset] = &StartKey(c.preset);
  }
  for (const Case& c : cases) {
    vk::VirtualKey& key = *started[c.preset];
    SCOPED_TRACE(std::string(c.preset) + " interface " + std::to_string(c.interfaceIndex) +
                 (c.front == test::Front::Tool ? " tool" : " companion"));
    test::ProgramConnection connection(c.front, DevicePath(key, c.interfaceIndex));
    ASSERT_NE(connection.Manager(), nullptr);
    FidoDevInfo info{};
    ASSERT_EQ(connection.Manager()->FidoGetDevInfo(&info), result::kOk);
    EXPECT_EQ(std::string(info.serial, info.serialLength), key.Serial());
  }
}

// Keep-alives while the key waits for a touch come through poll, and the
// exchange goes on to the answer; an idle read ends at its time-out.
TEST_F(HidrawNodes, KeepAliveWaitsAndTimeOutsGoThroughPoll) {
  vk::VirtualKey& key = StartKey("ctaphid", [](vk::KeyOptions& o) { o.touch = vk::TouchMode::Manual; });
  const std::string path = DevicePath(key);
  {
    std::unique_ptr<hid::IHidDevice> device;
    ASSERT_EQ(hid::Platform().Open(path, hid::Access::ReadWrite, device), result::kOk);
    uint8_t report[65];
    uint32_t error = 0;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(device->ReadInputReport(report, sizeof report, 150, &error), 0);
    EXPECT_EQ(error, result::kOsSemTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 140ms);
  }
  test::ProgramConnection connection(test::Front::Tool, path);
  ASSERT_NE(connection.Manager(), nullptr);
  auto reset = std::async(std::launch::async, [&] { return connection.Manager()->FidoReset(); });
  ASSERT_TRUE(key.WaitUntilWaitingForTouch(10s));
  std::this_thread::sleep_for(400ms);  // keep-alives every 100 ms meanwhile
  size_t keepAlives = 0;
  for (const vk::TraceEntry& entry : key.Trace()) {
    if (entry.direction == vk::TraceDirection::KeyToHost && entry.body.size() > 5 && entry.body[5] == 0xBB) {
      ++keepAlives;
    }
  }
  EXPECT_GE(keepAlives, 2u);
  EXPECT_TRUE(key.Touch());
  EXPECT_EQ(reset.get(), result::kOk);
}

// A 1000-byte APDU travels in 17 feature reports each way through the ioctls.
TEST_F(HidrawNodes, ALongApduOverFeatureReports) {
  vk::VirtualKey& key = StartKey("feature");
  std::string apdu = "80CA00000003E8";  // an instruction the key does not know, extended Lc 1000
  apdu += std::string(2000, 'A');
  const test::CliRun run = test::RunVireo(VhidDir(), {"--device", DevicePath(key), "apdu", apdu});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("6D00"), std::string::npos) << run.out;
  size_t sets = 0;
  for (const vk::TraceEntry& entry : key.Trace()) {
    if (entry.direction == vk::TraceDirection::HostToKey && entry.type == 'S') ++sets;
  }
  EXPECT_GE(sets, 17u);
}

// The vireo commands over the nodes: listing, information, a PIN set and
// changed, an account added and listed.
TEST_F(HidrawNodes, CliListsReadsAndChangesThePin) {
  StartKey("ctaphid");
  vk::VirtualKey& feature = StartKey("feature");
  vk::VirtualKey& bio = StartKey("bio");
  const test::CliRun list = test::RunVireo(VhidDir(), {"list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  size_t lines = 0;
  for (const std::string& path : Environment().DevicePaths(bio)) {
    EXPECT_NE(list.out.find(path), std::string::npos) << list.out;
  }
  for (size_t at = list.out.find("\\\\?\\hid#"); at != std::string::npos; at = list.out.find("\\\\?\\hid#", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 4u) << list.out;
  for (size_t index : {size_t{0}, size_t{1}}) {
    const std::string path = DevicePath(bio, index);
    const test::CliRun info = test::RunVireo(VhidDir(), {"--device", path, "info"});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find(bio.Serial()), std::string::npos) << info.out;
  }
  const std::string path = DevicePath(bio, 1);
  const test::CliRun set = test::RunVireo(VhidDir(), {"--device", path, "--pin-stdin", "fido", "set-pin"},
                                          std::string("12345678\n12345678\n"));
  EXPECT_EQ(set.exitCode, 0) << set.err;
  const test::CliRun change = test::RunVireo(VhidDir(), {"--device", path, "--pin-stdin", "fido", "change-pin"},
                                             std::string("12345678\n87654321\n87654321\n"));
  EXPECT_EQ(change.exitCode, 0) << change.err;
  EXPECT_FALSE(bio.State().clientPin.pinHash.empty());

  const std::string featurePath = DevicePath(feature);
  const test::CliRun add = test::RunVireo(VhidDir(), {"--device", featurePath, "totp", "add-uri"},
                                          std::string("otpauth://totp/Example:carol@example.com?secret=JBSWY3DPEHPK3PXP\n"));
  EXPECT_EQ(add.exitCode, 0) << add.err;
  const test::CliRun totp = test::RunVireo(VhidDir(), {"--device", featurePath, "totp", "list"});
  EXPECT_EQ(totp.exitCode, 0) << totp.err;
  EXPECT_NE(totp.out.find("carol@example.com"), std::string::npos) << totp.out;
}

// The key pulled while an exchange waits for its answer: the command ends
// with its error line, and once the key is back the next one works.
TEST_F(HidrawNodes, AKeyPulledMidExchange) {
  for (const char* preset : {"ctaphid", "feature"}) {
    SCOPED_TRACE(preset);
    vk::VirtualKey& key = StartKey(preset);
    key.EditFaults([](vk::FaultPlan& f) { f.unplugAfterReports = 3; });
    const test::CliRun cut = test::RunVireo(VhidDir(), {"--device", DevicePath(key), "info"});
    EXPECT_EQ(key.Faults().unplugAfterReports, 0u);
    EXPECT_EQ(cut.exitCode, 1) << cut.out;
    EXPECT_NE(cut.err.find("error: "), std::string::npos) << cut.err;
    ASSERT_TRUE(test::WaitFor([&] { return !key.IsPlugged(); }));
    ASSERT_TRUE(key.Plug());
    const test::CliRun again = test::RunVireo(VhidDir(), {"--device", DevicePath(key), "info"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    Environment().StopKey(key);
  }
}

// Permission bits: a node the user may only read is opened for feature
// reports alone (as the companion opens a feature-report key), and one the
// user may not open at all gives "access denied", which the tool's watcher
// turns into its warning.
TEST_F(HidrawNodes, PermissionBitsAreHonoured) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  vk::VirtualKey& key = StartKey("bio");
  const std::vector<std::string> nodes = Environment().NodePaths(key);
  const std::vector<std::string> paths = Environment().DevicePaths(key);
  ASSERT_EQ(nodes.size(), 2u);
  ASSERT_EQ(::chmod(nodes[0].c_str(), 0644), 0);  // feature reports: readable by all
  ASSERT_EQ(::chmod(nodes[1].c_str(), 0600), 0);  // CTAPHID: root's alone
  struct stat status{};
  ASSERT_EQ(::stat(nodes[0].c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);

  AsOtherUser user;
  ASSERT_TRUE(user.ok());
  std::unique_ptr<hid::IHidDevice> device;
  EXPECT_EQ(hid::Platform().Open(paths[1], hid::Access::ReadWrite, device), result::kOsAccessDenied);
  EXPECT_EQ(hid::Platform().Open(paths[1], hid::Access::None, device), result::kOsAccessDenied);
  EXPECT_EQ(hid::Platform().Open(paths[0], hid::Access::ReadWrite, device), result::kOsAccessDenied);
  ASSERT_EQ(hid::Platform().Open(paths[0], hid::Access::None, device), result::kOk);
  device.reset();
  {
    test::ProgramConnection companion(test::Front::Companion, paths[0]);
    ASSERT_NE(companion.Manager(), nullptr);
    FidoDevInfo info{};
    EXPECT_EQ(companion.Manager()->FidoGetDevInfo(&info), result::kOk);
    EXPECT_EQ(std::string(info.serial, info.serialLength), key.Serial());
  }

  // The tool's watcher takes mi_01 and warns once.
  struct Events final : advconfig::IToolWatcherEvents {
    void KeyArrived(advconfig::KeyHandle, const FidoDevInfo&) override { ++arrivals; }
    void KeyRemoved() override {}
    void AccessDenied(const std::string& path) override { denied.push_back(path); }
    int arrivals = 0;
    std::vector<std::string> denied;
  };
  auto events = std::make_shared<Events>();
  advconfig::ToolWatcher watcher(std::make_shared<advconfig::DriverKeyAccess>(), events);
  for (int step = 0; step < 6; ++step) {
    watcher.ListStep();
    watcher.ConnectionStep();
  }
  EXPECT_EQ(events->arrivals, 0);
  EXPECT_EQ(events->denied, std::vector<std::string>{paths[1]});
  EXPECT_EQ(watcher.WarnedPath(), paths[1]);
}

// The tool's watcher over the nodes: arrival, and removal when the key goes.
TEST_F(HidrawNodes, ToolWatcherSeesTheKeyComeAndGo) {
  vk::VirtualKey& key = StartKey("bio");
  struct Events final : advconfig::IToolWatcherEvents {
    void KeyArrived(advconfig::KeyHandle, const FidoDevInfo& info) override {
      serials.push_back(std::string(info.serial, info.serialLength));
    }
    void KeyRemoved() override { ++removals; }
    void AccessDenied(const std::string&) override { ++denials; }
    std::vector<std::string> serials;
    int removals = 0;
    int denials = 0;
  };
  auto events = std::make_shared<Events>();
  advconfig::ToolWatcher watcher(std::make_shared<advconfig::DriverKeyAccess>(), events);
  for (int step = 0; step < 6 && events->serials.empty(); ++step) {
    watcher.ListStep();
    watcher.ConnectionStep();
  }
  EXPECT_EQ(events->serials, std::vector<std::string>{key.Serial()});
  EXPECT_EQ(watcher.CurrentPath(), DevicePath(key, 1));
  key.Unplug();
  ASSERT_TRUE(Environment().WaitUntilNodesGone(key));
  for (int step = 0; step < 4 && events->removals == 0; ++step) {
    watcher.ConnectionStep();
    watcher.ListStep();
  }
  EXPECT_EQ(events->removals, 1);
  EXPECT_EQ(events->denials, 0);
  watcher.CloseOpenKey();
}

// The nodes live on FUSE, which tells inotify nothing of what the key's
// server changes, but their sysfs tree does: the monitor is complete, and
// an unplug and a plug are each reported.
TEST_F(HidrawNodes, TheChangeMonitorReportsUnplugAndPlug) {
  vk::VirtualKey& key = StartKey("bio");
  std::mutex mutex;
  int reports = 0;
  std::optional<bool> complete;
  const std::unique_ptr<DeviceChangeWatch> watch = WatchDeviceChanges({}, [&](bool now) {
    std::lock_guard lock(mutex);
    ++reports;
    complete = now;
  });
  ASSERT_NE(watch, nullptr);
  const auto count = [&] {
    std::lock_guard lock(mutex);
    return reports;
  };
  ASSERT_TRUE(test::WaitFor([&] { return count() > 0; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(complete, true);
  }
  int seen = count();
  key.Unplug();
  EXPECT_TRUE(test::WaitFor([&] { return count() > seen; })) << "unplug";
  ASSERT_TRUE(Environment().WaitUntilNodesGone(key));
  seen = count();
  ASSERT_TRUE(key.Plug());
  EXPECT_TRUE(test::WaitFor([&] { return count() > seen; })) << "plug";
}

// The program: --hidraw mounts, a mount left by a killed run is cleared on
// the next start, and a clean exit unmounts.
bool Mounted(const std::string& path) {
  return ReadText("/proc/mounts").find(" " + path + " ") != std::string::npos;
}

pid_t StartProgram(const std::string& dir) {
  std::string dirArg = dir;
  char* argv[] = {const_cast<char*>(VIREO_VIRTUAL_KEY_BIN), const_cast<char*>("--hidraw"), dirArg.data(),
                  const_cast<char*>("--preset"), const_cast<char*>("ctaphid"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, VIREO_VIRTUAL_KEY_BIN, &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TEST(HidrawProgram, UnmountsOnExitAndClearsAStaleMount) {
#ifdef VIREO_HAVE_FUSE
  std::string why;
  if (!vk::HidrawFuse::Available(&why)) GTEST_SKIP() << why;
  std::string pattern = (fs::temp_directory_path() / "vireo-hidraw-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  const std::string dev = dir + "/dev";
  const std::string node = dev + "/hidraw0";

  pid_t pid = StartProgram(dir);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(test::WaitFor([&] { return fs::exists(node) && fs::exists(dir + "/sys/class/hidraw/hidraw0"); }));
  ::kill(pid, SIGKILL);  // leaves its mount behind
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(Mounted(dev));

  pid = StartProgram(dir);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(test::WaitFor([&] {
    struct stat status{};
    return ::stat(node.c_str(), &status) == 0;
  }));
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(Mounted(dev));
  EXPECT_FALSE(fs::exists(node));
  std::error_code ignored;
  fs::remove_all(dir, ignored);
#else
  GTEST_SKIP() << "built without the FUSE library (libfuse3-dev)";
#endif
}

}  // namespace
}  // namespace vireo
