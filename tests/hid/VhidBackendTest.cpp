// The vhid backend against a hand-driven peer over real sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "transport/DeviceTypes.h"
#include "platform/HidPlatform.h"
#include "platform/HidVhid.h"
#include "support/Result.h"
#include "support/VhidTestPeer.h"

namespace vireo::hid {
namespace {

using test::VhidTestDir;
using test::VhidTestPeer;
using Report = std::array<uint8_t, kReportLength>;

// These tests drive the vhid backend from both ends of a Unix socket: the code under test opens an
// IHidDevice, while the test thread plays the key through VhidTestPeer on the matching connection.
// The listing and open tests work on socket files in a temporary directory named by an environment
// variable, and check which names become device paths. The device tests then pass one-letter typed
// messages over a connection. Calls that wait for an answer run in std::async, so the test thread
// can receive the request and reply. A reply must follow its request, because an unrequested
// answer ends the connection.
constexpr char kKeyName[] = "vid_2c7b&pid_fc26&mi_01#K1";

// The id replaces the first fill byte, so Filled(0x00, 0x5a) is a zero byte followed by 0x5a up to
// the report's end.
Report Filled(uint8_t id, uint8_t fill) {
  Report report;
  report.fill(fill);
  report[0] = id;
  return report;
}

// The wire form of a message that carries a whole report: the type letter, then the report with
// its id byte still in front. A get request is shorter, just 'G' and the id, so the tests spell
// that one out.
std::vector<uint8_t> Message(char type, const Report& report) {
  std::vector<uint8_t> message(1 + kReportLength);
  message[0] = static_cast<uint8_t>(type);
  std::copy(report.begin(), report.end(), message.begin() + 1);
  return message;
}

// Reads one report without waiting; the report or nothing.
std::optional<Report> ReadNow(IHidDevice& device) {
  // A timeout of 0 makes this a poll. Both "nothing there" (0) and "device gone" (-1) come back as
  // nullopt, so tests that care about the difference call ReadInputReport themselves.
  Report report{};
  const int got = device.ReadInputReport(report.data(), report.size(), 0);
  if (got != static_cast<int>(kReportLength)) return std::nullopt;
  return report;
}

// A timeout of -1 waits without limit, so a report must already be on its way or the test hangs.
// If the read fails, the EXPECT records it and the caller gets the zeroed report.
Report ReadBlocking(IHidDevice& device) {
  Report report{};
  EXPECT_EQ(device.ReadInputReport(report.data(), report.size(), -1), static_cast<int>(kReportLength));
  return report;
}

// Gives a test one read-write device and the peer's end of its connection. If an ASSERT in SetUp
// fails, gtest skips the test body, so the bodies use device_ without checking it again.
class VhidDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.Listening());
    device_ = OpenKey(Access::ReadWrite, &connection_);
    ASSERT_NE(device_, nullptr);
  }

  // Opens the peer's key and accepts in the same step, so the returned connection belongs to the
  // returned device even when a test holds several. Open can finish before Accept because the
  // kernel queues the connection on the listening socket. The checks are EXPECTs since gtest's
  // ASSERT macros need a function returning void; callers therefore test the device for null.
  std::unique_ptr<IHidDevice> OpenKey(Access access, int* connection) {
    std::unique_ptr<IHidDevice> device;
    EXPECT_EQ(backend_.Open(peer_.DevicePath(), access, device), result::kOk);
    *connection = peer_.Accept();
    EXPECT_GE(*connection, 0);
    return device;
  }

  // The order matters: peer_ is built from dir_'s path, so dir_ must come first. Destruction runs
  // backwards, which releases device_ before the backend, the peer and the directory.
  VhidTestDir dir_;
  VhidTestPeer peer_{dir_.path(), kKeyName};
  VhidBackend backend_;
  std::unique_ptr<IHidDevice> device_;
  int connection_ = -1;
};

// --- listing ----------------------------------------------------------------

void MakeSocketFile(const std::string& file) {
  // Binding is what creates the socket file; listen is not called, so a connection attempt would
  // be refused. An ASSERT that fails in here returns from this helper but does not stop the
  // calling test.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because the copy below takes size() + 1 bytes and the terminating NUL must fit
  // as well.
  ASSERT_LT(file.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, file.c_str(), file.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << file;
  ::close(fd);  // the file stays: listed, but refuses connections
}

// A directory entry is listed when its name, less the .vhid suffix, parses as an interface name
// and the entry is a socket. The test breaks one of these conditions at a time, and the exact
// count of 4 catches an extra entry as well as a missing one.
TEST(VhidListing, ListsWellFormedSocketsSortedAndSkipsTheRest) {
  VhidTestDir dir;
  // Created out of order on purpose, so a listing in creation order would fail. The last name has
  // a tag with two non-ASCII bytes, which are allowed.
  for (const char* name : {"vid_4d62&pid_0011#serial-7", "vid_2c7b&pid_fc26&mi_01#K1",
                           "vid_2c7b&pid_fc26&mi_00#K1", "vid_2c7b&pid_fc26#K\xc3\xa9"}) {
    MakeSocketFile(dir.path() + "/" + name + ".vhid");
  }
  // Sockets whose names break the form.
  for (const char* name : {
           "VID_2C7B&PID_FC26#K1.vhid",       // upper case
           "vid_2C7B&pid_fc26#K1.vhid",       // upper-case digit
           "vid_2c7b&pid_fc2#K1.vhid",        // three digits
           "vid_2c7b&pid_fc26#.vhid",         // empty tag
           "vid_2c7b&pid_fc26#a#b.vhid",      // '#' in the tag
           "vid_2c7b&pid_fc26#a}b.vhid",      // '}' in the tag
           "vid_2c7b&pid_fc26#a b.vhid",      // white space in the tag
           "vid_2c7b&pid_fc26#a\tb.vhid",
           "vid_2c7b&pid_fc26&mi_0#K.vhid",   // one interface digit
           "vid_2c7b&pid_fc26&mi_0g#K.vhid",
           "vid_2c7b&pid_fc26&mi_00K.vhid",   // no '#'
           "vid_2c7bpid_fc26#K.vhid",
           "x_vid_2c7b&pid_fc26#K.vhid",      // something before the identity
           "vid_2c7b&pid_fc26#K1.sock",       // wrong suffix
           "vid_2c7b&pid_fc26#K1.vhid.old",
           ".vhid",
       }) {
    MakeSocketFile(dir.path() + "/" + name);
  }
  // Well-formed names that are not sockets.
  std::ofstream(dir.path() + "/vid_2c7b&pid_fc26#file.vhid") << "x";
  ASSERT_EQ(::mkdir((dir.path() + "/vid_2c7b&pid_fc26#dir.vhid").c_str(), 0700), 0);

  VhidBackend backend;
  const std::vector<InterfaceInfo> listed = backend.List();
  // Byte order explains the positions: '#' (0x23) sorts before '&' (0x26), so the name without an
  // interface part precedes its mi_00 and mi_01 siblings, and vid_4d62 comes last. A name without
  // mi_ reports interface number -1, which keeps it distinct from mi_00.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].path, "\\\\?\\vhid#vid_2c7b&pid_fc26#K\xc3\xa9");
  EXPECT_EQ(listed[0].interfaceNumber, -1);
  EXPECT_EQ(listed[1].path, "\\\\?\\vhid#vid_2c7b&pid_fc26&mi_00#K1");
  EXPECT_EQ(listed[1].interfaceNumber, 0);
  EXPECT_EQ(listed[2].path, "\\\\?\\vhid#vid_2c7b&pid_fc26&mi_01#K1");
  EXPECT_EQ(listed[2].interfaceNumber, 1);
  EXPECT_EQ(listed[2].vendorId, 0x2c7b);
  EXPECT_EQ(listed[2].productId, 0xfc26);
  EXPECT_EQ(listed[3].path, "\\\\?\\vhid#vid_4d62&pid_0011#serial-7");
  EXPECT_EQ(listed[3].vendorId, 0x4d62);
  EXPECT_EQ(listed[3].productId, 0x0011);
  EXPECT_EQ(listed[3].interfaceNumber, -1);
  for (const InterfaceInfo& info : listed) EXPECT_TRUE(backend.IsPresent(info.path)) << info.path;
  // IsPresent has to apply the same socket test as List; a well-formed path alone is not enough.
  EXPECT_FALSE(backend.IsPresent("\\\\?\\vhid#vid_2c7b&pid_fc26#file"));
  EXPECT_FALSE(backend.IsPresent("\\\\?\\vhid#vid_2c7b&pid_fc26#dir"));
}

TEST(VhidListing, ALinkCountsAsWhatItPointsTo) {
  VhidTestDir dir;
  VhidTestDir elsewhere;  // (VIREO_VHID_DIR now names this one; set it back below)
  MakeSocketFile(elsewhere.path() + "/socket");
  std::ofstream(elsewhere.path() + "/file") << "x";
  ::setenv(kVhidDirVariable, dir.path().c_str(), 1);
  // Three links with valid names: L1 leads to a socket, L2 to a regular file and L3 to nothing.
  // The links are followed, so L1 is listed under the link's own name, while L2 and the dangling
  // L3 are left out.
  ASSERT_EQ(::symlink((elsewhere.path() + "/socket").c_str(), (dir.path() + "/vid_2c7b&pid_fc26#L1.vhid").c_str()), 0);
  ASSERT_EQ(::symlink((elsewhere.path() + "/file").c_str(), (dir.path() + "/vid_2c7b&pid_fc26#L2.vhid").c_str()), 0);
  ASSERT_EQ(::symlink((elsewhere.path() + "/none").c_str(), (dir.path() + "/vid_2c7b&pid_fc26#L3.vhid").c_str()), 0);
  VhidBackend backend;
  const std::vector<InterfaceInfo> listed = backend.List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, "\\\\?\\vhid#vid_2c7b&pid_fc26#L1");
  EXPECT_TRUE(backend.IsPresent(listed[0].path));
}

// The digits 0a give 10. A name with two decimal digits below 10 could not tell hex from decimal.
TEST(VhidListing, InterfaceNumberIsHex) {
  InterfaceInfo info;
  ASSERT_TRUE(VhidBackend::ParseInterfaceName("vid_2c7b&pid_fc26&mi_0a#T", &info));
  EXPECT_EQ(info.interfaceNumber, 10);
}

TEST(VhidListing, NamesTooLongForATransportPathAreSkipped) {
  const std::string identity = "vid_2c7b&pid_fc26#";
  // The limit covers the whole device path, prefix included, so the longest tag is what remains
  // after the prefix and the 18 characters of the identity. A tag of exactly that length passes
  // and one more character fails. The null output pointer asks for the verdict without the parsed
  // fields.
  const size_t room = vireo::kMaxPathLength - std::strlen(kVhidPathPrefix) - identity.size();
  EXPECT_TRUE(VhidBackend::ParseInterfaceName(identity + std::string(room, 't'), nullptr));
  EXPECT_FALSE(VhidBackend::ParseInterfaceName(identity + std::string(room + 1, 't'), nullptr));
}

TEST(VhidListing, UnsetOrEmptyDirectoryListsNothing) {
  VhidTestDir dir;
  VhidTestPeer peer(dir.path(), kKeyName);
  ASSERT_TRUE(peer.Listening());
  VhidBackend backend;
  ASSERT_EQ(backend.List().size(), 1u);

  // The peer goes on listening through both passes, so the empty list and the failed Open come
  // from the variable and not from a missing key. An empty value must count as unset rather than
  // as some directory.
  for (const bool unset : {true, false}) {
    if (unset) {
      ::unsetenv(kVhidDirVariable);
    } else {
      ::setenv(kVhidDirVariable, "", 1);
    }
    EXPECT_TRUE(backend.List().empty());
    EXPECT_FALSE(backend.IsPresent(peer.DevicePath()));
    std::unique_ptr<IHidDevice> device;
    EXPECT_EQ(backend.Open(peer.DevicePath(), Access::ReadWrite, device), result::kOsFileNotFound);
    EXPECT_EQ(device, nullptr);
  }
  // Read again on every call: the directory comes back as soon as it is set.
  ::setenv(kVhidDirVariable, dir.path().c_str(), 1);
  EXPECT_EQ(backend.List().size(), 1u);
}

TEST(VhidListing, PlatformJoinsVirtualInterfacesAndDispatchesByPathForm) {
  VhidTestDir dir;
  VhidTestPeer peer(dir.path(), kKeyName);
  ASSERT_TRUE(peer.Listening());
  // Goes through the platform's combined backend instead of a VhidBackend, to show that a vhid
  // path reaches the vhid side. The machine may have real hidraw devices, so the test looks at the
  // last entry and does not assume a count.
  IHidBackend& platform = Platform();
  const std::vector<InterfaceInfo> listed = platform.List();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.back().path, peer.DevicePath());  // hidraw first, vhid last
  EXPECT_TRUE(platform.Handles(peer.DevicePath()));
  EXPECT_TRUE(platform.IsPresent(peer.DevicePath()));
  std::unique_ptr<IHidDevice> device;
  ASSERT_EQ(platform.Open(peer.DevicePath(), Access::ReadWrite, device), result::kOk);
  ASSERT_GE(peer.Accept(), 0);
  EXPECT_EQ(device->InputReportLength(), kReportLength);
  EXPECT_EQ(device->OutputReportLength(), kReportLength);

  // A path of neither form is not handled, and opening it still gives the ordinary file-not-found
  // code.
  EXPECT_FALSE(platform.Handles("C:\\somewhere\\else"));
  EXPECT_FALSE(platform.IsPresent("C:\\somewhere\\else"));
  EXPECT_EQ(platform.Open("C:\\somewhere\\else", Access::None, device), result::kOsFileNotFound);

  peer.Unplug();
  EXPECT_FALSE(platform.IsPresent(peer.DevicePath()));
}

// --- open and path mapping --------------------------------------------------

TEST(VhidOpen, MissingOrRefusingSocketIsFileNotFound) {
  VhidTestDir dir;
  VhidBackend backend;
  std::unique_ptr<IHidDevice> device;
  EXPECT_EQ(backend.Open("\\\\?\\vhid#vid_2c7b&pid_fc26#gone", Access::ReadWrite, device),
            result::kOsFileNotFound);

  VhidTestPeer refusing(dir.path(), "vid_2c7b&pid_fc26#refusing");
  refusing.StopListening();  // the file stays, nobody accepts
  // Presence looks at the file and does not try to connect, so a key that refuses connections is
  // still present although Open fails.
  ASSERT_TRUE(backend.IsPresent(refusing.DevicePath()));
  EXPECT_EQ(backend.Open(refusing.DevicePath(), Access::ReadWrite, device), result::kOsFileNotFound);

  std::ofstream(dir.path() + "/vid_2c7b&pid_fc26#plain.vhid") << "not a socket";
  EXPECT_EQ(backend.Open("\\\\?\\vhid#vid_2c7b&pid_fc26#plain", Access::ReadWrite, device),
            result::kOsFileNotFound);
  EXPECT_EQ(device, nullptr);
}

TEST(VhidOpen, PathsThatWouldLeaveTheDirectoryAreRefused) {
  // A listening key one level above the vhid directory, and one in it.
  VhidTestDir outer;
  const std::string inner = outer.path() + "/inner";
  ASSERT_EQ(::mkdir(inner.c_str(), 0700), 0);
  VhidTestPeer outside(outer.path(), "vid_2c7b&pid_fc26#K1");
  VhidTestPeer inside(inner, "vid_2c7b&pid_fc26#K2");
  ASSERT_TRUE(outside.Listening());
  ASSERT_TRUE(inside.Listening());
  ::setenv(kVhidDirVariable, inner.c_str(), 1);

  VhidBackend backend;
  std::unique_ptr<IHidDevice> device;
  // Without this success the refusals below would prove little, since a wrongly set directory
  // would produce the same error.
  ASSERT_EQ(backend.Open(inside.DevicePath(), Access::ReadWrite, device), result::kOk);  // control
  ASSERT_GE(inside.Accept(), 0);

  const std::string prefix = kVhidPathPrefix;
  // Most entries try to climb out of the directory or name the outer key outright; the last two
  // would stay inside but break the tag or prefix form. The entry with a NUL needs its explicit
  // length of 28 to keep what follows the NUL. Code that cut it there would see the tag K2, a key
  // that really listens, and the open would succeed.
  const std::vector<std::string> hostile = {
      prefix + "../vid_2c7b&pid_fc26#K1",
      prefix + "vid_2c7b&pid_fc26#../vid_2c7b&pid_fc26#K1",
      prefix + "vid_2c7b&pid_fc26#/../../vid_2c7b&pid_fc26#K1",
      prefix + outer.path() + "/vid_2c7b&pid_fc26#K1",
      prefix + "..",
      prefix + std::string("vid_2c7b&pid_fc26#K2\0/../K1", 28),
      prefix + "vid_2c7b&pid_fc26#K2}",
      "\\\\?\\VHID#vid_2c7b&pid_fc26#K2",
  };
  for (const std::string& path : hostile) {
    SCOPED_TRACE(path);
    // The same path goes through the mapping, the presence check and Open, so a check made in just
    // one of them would show up here.
    EXPECT_FALSE(VhidBackend::SocketFileFor(inner, path).has_value());
    EXPECT_FALSE(backend.IsPresent(path));
    std::unique_ptr<IHidDevice> refused;
    EXPECT_EQ(backend.Open(path, Access::ReadWrite, refused), result::kOsFileNotFound);
    EXPECT_EQ(refused, nullptr);
  }
  // A tag of dots is still one file name inside the directory.
  EXPECT_EQ(VhidBackend::SocketFileFor(inner, prefix + "vid_2c7b&pid_fc26#.."),
            inner + "/vid_2c7b&pid_fc26#...vhid");
  // A wrong code alone would not reveal a connection made and then dropped. The outer key listened
  // the whole time, so an attempt that reached it would be waiting here.
  EXPECT_EQ(outside.Accept(200), -1);  // nothing ever reached the outer key
}

// --- the device ---------------------------------------------------------------

TEST_F(VhidDeviceTest, WriteSendsOneOutputReport) {
  const Report report = Filled(0x00, 0x5a);
  ASSERT_EQ(device_->WriteOutputReport(report.data()), result::kOk);
  EXPECT_EQ(peer_.Receive(connection_), Message('W', report));
}

// Two handles on one key have separate connections and separate input queues. Reading from one
// must not use up the other's copy, and after one read each is empty again.
TEST_F(VhidDeviceTest, EveryOpenHandleGetsItsOwnCopyOfAnInputReport) {
  int second = -1;
  auto other = OpenKey(Access::ReadWrite, &second);
  ASSERT_NE(other, nullptr);
  // The key sends each input report on every connection.
  for (int connection : {connection_, second}) ASSERT_TRUE(peer_.Send(connection, VhidTestPeer::Input(0x42)));
  const Report expected = Filled(0x00, 0x42);
  EXPECT_EQ(ReadBlocking(*device_), expected);
  EXPECT_EQ(ReadBlocking(*other), expected);
  EXPECT_FALSE(ReadNow(*device_).has_value());
  EXPECT_FALSE(ReadNow(*other).has_value());
}

TEST_F(VhidDeviceTest, InputReportsBetweenSetAndAnswerAreKeptForTheNextRead) {
  const Report feature = Filled(0x00, 0x21);
  // SetFeatureReport returns once the answer is in, so it needs its own thread while this one acts
  // as the key.
  auto set = std::async(std::launch::async, [&] { return device_->SetFeatureReport(feature.data()); });
  // Receiving the request first guarantees that the answer sent below is expected. Two input
  // reports go ahead of it, and the set call has to put them aside, in order, on its way to the
  // answer.
  EXPECT_EQ(peer_.Receive(connection_), Message('S', feature));
  ASSERT_TRUE(peer_.Send(connection_, VhidTestPeer::Input(1)));
  ASSERT_TRUE(peer_.Send(connection_, VhidTestPeer::Input(2)));
  ASSERT_TRUE(peer_.Send(connection_, VhidTestPeer::Answer(0)));
  EXPECT_EQ(set.get(), result::kOk);
  // Polling is enough: the set call has finished, so it has already taken both reports off the
  // socket and queued them.
  EXPECT_EQ(ReadNow(*device_), Filled(0x00, 1));
  EXPECT_EQ(ReadNow(*device_), Filled(0x00, 2));
  EXPECT_FALSE(ReadNow(*device_).has_value());
}

TEST_F(VhidDeviceTest, InputReportsBetweenGetAndFeatureAreKeptForTheNextRead) {
  Report got{};
  // The buffer works both ways: its first byte names the report to get and goes out after 'G',
  // then the answer overwrites the whole buffer.
  got[0] = 0x00;
  auto get = std::async(std::launch::async, [&] { return device_->GetFeatureReport(got.data()); });
  EXPECT_EQ(peer_.Receive(connection_), (std::vector<uint8_t>{'G', 0x00}));
  ASSERT_TRUE(peer_.Send(connection_, VhidTestPeer::Input(3)));
  ASSERT_TRUE(peer_.Send(connection_, VhidTestPeer::Feature(0x77)));
  EXPECT_EQ(get.get(), result::kOk);
  EXPECT_EQ(got, Filled(0x00, 0x77));
  EXPECT_EQ(ReadNow(*device_), Filled(0x00, 3));
}

TEST_F(VhidDeviceTest, AFloodOfInputReportsKeepsTheNewestOnes) {
  // A feature call takes every message off the socket while it waits for
  // its answer; the input reports among them wait in a ring of 256.
  Report got{};
  // The get must be pending before the flood starts, as it is what moves the reports from the
  // socket into the ring.
  auto get = std::async(std::launch::async, [&] { return device_->GetFeatureReport(got.data()); });
  EXPECT_EQ(peer_.Receive(connection_), (std::vector<uint8_t>{'G', 0x00}));
  // Two more than the ring holds, so reports 0 and 1 are overwritten and 2 to 257 remain, exactly
  // 256. The fill byte wraps, so reports 256 and 257 carry 0 and 1, and the cast in the check
  // below wraps the same way.
  constexpr int kFlood = 256 + 2;
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(peer_.Send(connection_, VhidTestPeer::Input(static_cast<uint8_t>(i))));
  // Sent last, so by the time the get returns it has passed all 258 input reports and the ring has
  // its final content.
  ASSERT_TRUE(peer_.Send(connection_, VhidTestPeer::Feature(0x77)));
  EXPECT_EQ(get.get(), result::kOk);
  for (int i = 2; i < kFlood; ++i) {
    const auto report = ReadNow(*device_);
    ASSERT_TRUE(report.has_value()) << i;
    EXPECT_EQ((*report)[1], static_cast<uint8_t>(i));
  }
  EXPECT_FALSE(ReadNow(*device_).has_value());
}

// The key answers with its status and the caller must get that same code, not a general failure.
// An error answer also ends a get, which otherwise expects a feature report, and the connection
// stays usable for the next round.
TEST_F(VhidDeviceTest, ErrorStatusOfTheKeyIsPassedThrough) {
  for (const uint32_t status : {result::kOsSemTimeout, result::kOsGenFailure, result::kOsCrc}) {
    SCOPED_TRACE(status);
    const Report feature = Filled(0x00, 0x21);
    auto set = std::async(std::launch::async, [&] { return device_->SetFeatureReport(feature.data()); });
    ASSERT_TRUE(peer_.Receive(connection_).has_value());
    ASSERT_TRUE(peer_.Send(connection_, VhidTestPeer::Answer(status)));
    EXPECT_EQ(set.get(), status);

    Report got{};
    auto get = std::async(std::launch::async, [&] { return device_->GetFeatureReport(got.data()); });
    ASSERT_TRUE(peer_.Receive(connection_).has_value());
    ASSERT_TRUE(peer_.Send(connection_, VhidTestPeer::Answer(status)));
    EXPECT_EQ(get.get(), status);
  }
}

// Status 0 means success, but a get has nothing to hand back without a feature report, so the call
// must turn this into a failure instead of returning kOk with an unfilled buffer.
TEST_F(VhidDeviceTest, GetAnsweredDoneWithoutAReportFails) {
  Report got{};
  auto get = std::async(std::launch::async, [&] { return device_->GetFeatureReport(got.data()); });
  ASSERT_TRUE(peer_.Receive(connection_).has_value());
  ASSERT_TRUE(peer_.Send(connection_, VhidTestPeer::Answer(0)));
  EXPECT_EQ(get.get(), result::kOsGenFailure);
}

TEST_F(VhidDeviceTest, PeerClosingMakesTheDeviceGone) {
  peer_.Close(connection_);
  Report report = Filled(0x00, 0);
  // The unlimited wait must end when the peer closes. The later calls show that the state lasts:
  // writes and feature calls name the lost connection, and a poll still returns -1 rather than 0.
  EXPECT_EQ(device_->ReadInputReport(report.data(), report.size(), -1), -1);
  EXPECT_EQ(device_->WriteOutputReport(report.data()), result::kOsDeviceNotConnected);
  EXPECT_EQ(device_->SetFeatureReport(report.data()), result::kOsDeviceNotConnected);
  EXPECT_EQ(device_->GetFeatureReport(report.data()), result::kOsDeviceNotConnected);
  EXPECT_EQ(device_->ReadInputReport(report.data(), report.size(), 0), -1);
}

TEST_F(VhidDeviceTest, UnplugWhileWaitingForAnAnswerEndsTheWait) {
  Report got{};
  auto get = std::async(std::launch::async, [&] { return device_->GetFeatureReport(got.data()); });
  // Once the request has arrived, the get is past its send and depends on an answer, which is the
  // state Unplug has to interrupt.
  ASSERT_TRUE(peer_.Receive(connection_).has_value());
  peer_.Unplug();
  EXPECT_EQ(get.get(), result::kOsDeviceNotConnected);
  VhidBackend backend;
  // Unplug also takes the key out of the directory, unlike Close, so a new backend neither sees
  // the path nor can open it.
  EXPECT_FALSE(backend.IsPresent(peer_.DevicePath()));
  std::unique_ptr<IHidDevice> again;
  EXPECT_EQ(backend.Open(peer_.DevicePath(), Access::ReadWrite, again), result::kOsFileNotFound);
}

TEST_F(VhidDeviceTest, MessagesThatBreakTheProtocolMakeTheDeviceGone) {
  const std::vector<std::vector<uint8_t>> broken = {
      {'X', 0, 0, 0, 0},                                // unknown type
      std::vector<uint8_t>(10, 'I'),                    // short input report
      [] { auto m = VhidTestPeer::Input(0); m.push_back(0); return m; }(),  // long one
      {'A', 0, 0, 0},                                   // short answer
      VhidTestPeer::Answer(0),                          // answer nobody asked for
      VhidTestPeer::Feature(0),                         // feature report nobody asked for
      {},                                               // empty message
  };
  for (size_t i = 0; i < broken.size(); ++i) {
    SCOPED_TRACE(i);
    int connection = -1;
    // A broken message costs the device its connection, so each case opens a new one; device_ from
    // the fixture is not touched.
    auto device = OpenKey(Access::ReadWrite, &connection);
    ASSERT_NE(device, nullptr);
    // A valid report goes ahead of the broken message. It must still be delivered, and the failure
    // must surface at the following read.
    ASSERT_TRUE(peer_.Send(connection, VhidTestPeer::Input(9)));
    ASSERT_TRUE(peer_.Send(connection, broken[i]));
    EXPECT_EQ(ReadBlocking(*device), Filled(0x00, 9));  // what came before still counts
    Report report{};
    EXPECT_EQ(device->ReadInputReport(report.data(), report.size(), -1), -1);
    EXPECT_EQ(device->WriteOutputReport(report.data()), result::kOsDeviceNotConnected);
    // The host closed its end too.
    EXPECT_FALSE(peer_.Receive(connection).has_value());
  }
}

TEST_F(VhidDeviceTest, FeatureOnlyHandleRefusesInterruptReports) {
  int connection = -1;
  auto featureOnly = OpenKey(Access::None, &connection);
  ASSERT_NE(featureOnly, nullptr);
  // With an input report already waiting, a read that merely found nothing would be ruled out: the
  // -1 below comes from the access mode. The report also lies ahead of the feature answers, and
  // the feature calls must get past it.
  ASSERT_TRUE(peer_.Send(connection, VhidTestPeer::Input(4)));
  const Report report = Filled(0x00, 0x11);
  EXPECT_EQ(featureOnly->WriteOutputReport(report.data()), result::kOsAccessDenied);
  Report read{};
  EXPECT_EQ(featureOnly->ReadInputReport(read.data(), read.size(), 0), -1);

  auto set = std::async(std::launch::async, [&] { return featureOnly->SetFeatureReport(report.data()); });
  EXPECT_EQ(peer_.Receive(connection), Message('S', report));  // no 'W' went out before it
  ASSERT_TRUE(peer_.Send(connection, VhidTestPeer::Answer(0)));
  EXPECT_EQ(set.get(), result::kOk);

  Report got{};
  auto get = std::async(std::launch::async, [&] { return featureOnly->GetFeatureReport(got.data()); });
  ASSERT_TRUE(peer_.Receive(connection).has_value());
  ASSERT_TRUE(peer_.Send(connection, VhidTestPeer::Feature(0x66)));
  EXPECT_EQ(get.get(), result::kOk);
  EXPECT_EQ(got, Filled(0x00, 0x66));
}

TEST_F(VhidDeviceTest, ReportArrivingAfterATimedOutReadIsCollectedByTheNextRead) {
  Report report{};
  // A timeout returns 0, not -1: the device is still good, and the report that comes later is not
  // lost.
  EXPECT_EQ(device_->ReadInputReport(report.data(), report.size(), 20), 0);  // nothing sent yet
  ASSERT_TRUE(peer_.Send(connection_, VhidTestPeer::Input(0x33)));
  EXPECT_EQ(ReadBlocking(*device_), Filled(0x00, 0x33));
}

TEST_F(VhidDeviceTest, ReadSaysWhyNoReportCame) {
  Report report{};
  // A value that no outcome here uses, so the kOk below proves that a successful read writes the
  // code too.
  uint32_t osError = 0xDEAD;
  ASSERT_TRUE(peer_.Send(connection_, VhidTestPeer::Input(0x35)));
  EXPECT_EQ(device_->ReadInputReport(report.data(), report.size(), -1, &osError), static_cast<int>(kReportLength));
  EXPECT_EQ(osError, result::kOk);
  EXPECT_EQ(device_->ReadInputReport(report.data(), report.size(), 10, &osError), 0);
  EXPECT_EQ(osError, result::kOsSemTimeout);
  uint8_t small[64];
  // Nothing is queued at this point, so a poll with a large enough buffer would return 0 and a
  // timeout. Getting -1 shows that the size is checked before the queue.
  EXPECT_EQ(device_->ReadInputReport(small, sizeof small, 0, &osError), -1);
  EXPECT_EQ(osError, result::kOsGenFailure);

  int connection = -1;
  auto featureOnly = OpenKey(Access::None, &connection);
  ASSERT_NE(featureOnly, nullptr);
  EXPECT_EQ(featureOnly->ReadInputReport(report.data(), report.size(), 0, &osError), -1);
  EXPECT_EQ(osError, result::kOsAccessDenied);

  // This ends the fixture's connection; the feature-only handle has one of its own.
  peer_.Close(connection_);
  EXPECT_EQ(device_->ReadInputReport(report.data(), report.size(), -1, &osError), -1);
  EXPECT_EQ(osError, result::kOsDeviceNotConnected);
}

TEST_F(VhidDeviceTest, ReadIntoABufferSmallerThanAReportFailsAndKeepsTheReport) {
  ASSERT_TRUE(peer_.Send(connection_, VhidTestPeer::Input(0x34)));
  uint8_t small[64];
  // The read must refuse without taking the report off the queue, so that the caller can try again
  // with a larger buffer.
  EXPECT_EQ(device_->ReadInputReport(small, sizeof small, -1), -1);
  EXPECT_EQ(ReadBlocking(*device_), Filled(0x00, 0x34));
}

TEST_F(VhidDeviceTest, FeatureCallAndReadOnTwoThreadsEachGetTheirOwnMessage) {
  Report read{};
  // Reader and getter wait on the same socket, and either may pick up a message meant for the
  // other. The message type decides whose it is, and the other thread must be woken to collect it.
  auto reader = std::async(std::launch::async, [&] {
    return device_->ReadInputReport(read.data(), read.size(), -1);
  });
  Report got{};
  auto getter = std::async(std::launch::async, [&] { return device_->GetFeatureReport(got.data()); });
  // A write from a third thread is not held up by the pending get.
  const Report out = Filled(0x00, 0x99);
  auto writer = std::async(std::launch::async, [&] { return device_->WriteOutputReport(out.data()); });

  // The get and the write race, so the two requests may arrive in either order and a set compares
  // them without regard to it. Both must arrive before the key answers; a write held up by the
  // pending get would leave the second Receive without its message.
  std::set<std::vector<uint8_t>> received;
  for (int i = 0; i < 2; ++i) {
    auto message = peer_.Receive(connection_);
    ASSERT_TRUE(message.has_value());
    received.insert(*message);
  }
  EXPECT_EQ(received, (std::set<std::vector<uint8_t>>{{'G', 0x00}, Message('W', out)}));
  EXPECT_EQ(writer.get(), result::kOk);

  ASSERT_TRUE(peer_.Send(connection_, VhidTestPeer::Feature(0x0f)));
  ASSERT_TRUE(peer_.Send(connection_, VhidTestPeer::Input(0xf0)));
  EXPECT_EQ(getter.get(), result::kOk);
  EXPECT_EQ(got, Filled(0x00, 0x0f));
  EXPECT_EQ(reader.get(), static_cast<int>(kReportLength));
  EXPECT_EQ(read, Filled(0x00, 0xf0));
}

TEST_F(VhidDeviceTest, TwoFeatureCallsOnTwoThreadsRunOneAtATime) {
  const Report first = Filled(0x00, 1);
  const Report second = Filled(0x00, 2);
  auto a = std::async(std::launch::async, [&] { return device_->SetFeatureReport(first.data()); });
  auto b = std::async(std::launch::async, [&] { return device_->SetFeatureReport(second.data()); });
  // Answer whichever comes first with 23 and the other with 0; each caller
  // must get the answer to its own request.
  auto message = peer_.Receive(connection_);
  ASSERT_TRUE(message.has_value());
  // Either thread may win, so the expected results are worked out from the request that actually
  // arrived first.
  const bool firstCameFirst = *message == Message('S', first);
  // The second request is not sent before the first is answered.
  EXPECT_FALSE(peer_.Receive(connection_, 200).has_value());
  ASSERT_TRUE(peer_.Send(connection_, VhidTestPeer::Answer(result::kOsCrc)));
  message = peer_.Receive(connection_);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message, Message('S', firstCameFirst ? second : first));
  ASSERT_TRUE(peer_.Send(connection_, VhidTestPeer::Answer(0)));
  // Two different statuses make a mix-up visible: if the answers were swapped between the callers,
  // both checks would fail.
  EXPECT_EQ(a.get(), firstCameFirst ? result::kOsCrc : result::kOk);
  EXPECT_EQ(b.get(), firstCameFirst ? result::kOk : result::kOsCrc);
}

TEST(VhidAnswerTimeout, SilentKeyTimesOutAndItsLateAnswerIsNotTakenForTheNext) {
  VhidTestDir dir;
  VhidTestPeer peer(dir.path(), kKeyName);
  ASSERT_TRUE(peer.Listening());
  // Short enough to keep the test quick; the second exchange is answered
  // at once, far inside it.
  VhidBackend backend(std::chrono::milliseconds(2000));
  std::unique_ptr<IHidDevice> device;
  ASSERT_EQ(backend.Open(peer.DevicePath(), Access::ReadWrite, device), result::kOk);
  const int connection = peer.Accept();
  ASSERT_GE(connection, 0);

  const Report feature = Filled(0x00, 0x21);
  // Runs on the test thread, since nobody answers and the call ends by itself after the 2000 ms
  // given to the backend.
  EXPECT_EQ(device->SetFeatureReport(feature.data()), result::kOsSemTimeout);
  // Takes the unanswered request out of the way, so that the next Receive sees the second one.
  ASSERT_TRUE(peer.Receive(connection).has_value());
  ASSERT_TRUE(peer.Send(connection, VhidTestPeer::Answer(0)));  // too late

  auto set = std::async(std::launch::async, [&] { return device->SetFeatureReport(feature.data()); });
  ASSERT_TRUE(peer.Receive(connection).has_value());
  // Two answers now follow each other on the socket, 0 for the abandoned call and kOsCrc for this
  // one. Taking the stale one would show as kOk, so the device has to remember that an answer is
  // still owed and discard it.
  ASSERT_TRUE(peer.Send(connection, VhidTestPeer::Answer(result::kOsCrc)));
  EXPECT_EQ(set.get(), result::kOsCrc);
}

}  // namespace
}  // namespace vireo::hid
