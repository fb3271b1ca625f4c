// Listing, opening and closing keys: the companion's slot table and open
// records, the tool's connection table, managers and key lock, logging.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "TransportFixture.h"
#include "device/Companion.h"
#include "platform/DeviceLock.h"
#include "transport/DevicePath.h"
#include "transport/Driver.h"
#include "transport/Profile.h"
#include "support/Log.h"
#include "support/Result.h"
#include "support/WaitFor.h"

namespace vireo::test {
namespace {

// How many flock requests wait, blocked, for the lock on `path`'s file: the
// kernel lists each as a "-> FLOCK" line of /proc/locks, with the file as
// MAJOR:MINOR:INODE (the first two in hex). -1 when that cannot be read.
int BlockedFlockRequests(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  char file[64];
  // This has to match the kernel's text exactly, since it is compared as a string below: two-digit
  // lower-case hex for the device numbers and plain decimal for the inode, so device 8:1 with
  // inode 1234 becomes "08:01:1234".
  std::snprintf(file, sizeof file, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  if (!locks) return -1;
  int blocked = 0;
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string id, arrow, kind, mode, access, pid, where;
    // A blocked line reads like "1: -> FLOCK ADVISORY WRITE 4242 08:01:1234 0 EOF". The line of a
    // lock that is held has no arrow, so its kind lands in `arrow` and the test below passes over
    // it.
    fields >> id >> arrow >> kind >> mode >> access >> pid >> where;
    if (arrow == "->" && kind == "FLOCK" && where == file) ++blocked;
  }
  return blocked;
}

// Lists the keys as the companion sees them. Several tests drop the result and call it only
// because listing is what brings the companion's slot table up to date before a connect.
std::vector<std::string> CompanionList() {
  std::vector<char> buffer(companion::kListBufferLength);
  // The length goes in as the buffer's capacity and comes back as the bytes used, which is what
  // the split needs.
  uint32_t length = companion::kListBufferLength;
  EXPECT_EQ(companion::FidoHIDEnumDevices(buffer.data(), &length), result::kOk);
  return SplitDeviceList(buffer.data(), length);
}

class CompanionTest : public TransportFixture {
 protected:
  void SetUp() override {
    // The companion's slots and open records belong to the process, not to the fixture, so each
    // test resets them on both sides; otherwise a handle or slot left by one test would show up in
    // the next.
    companion::ResetForTesting();
    TransportFixture::SetUp();
  }
  void TearDown() override {
    // This runs in the reverse order of SetUp: the companion lets go of its records before the
    // base fixture is torn down.
    companion::ResetForTesting();
    TransportFixture::TearDown();
  }
};

// The "bio" key shows two interfaces. The companion must pick the one at index 0, whereas the tool
// picks index 1 of the same key, as ListingWithoutTheSmartCardService checks.
TEST_F(CompanionTest, CompositeKeyIsOpenedThroughItsFeatureInterface) {
  vk::VirtualKey& key = StartTestKey("bio");
  const std::vector<std::string> listed = CompanionList();
  ASSERT_EQ(listed.size(), 2u);
  const std::string picked = PickDevicePath(Program::Companion, listed);
  EXPECT_EQ(picked, PathOf(key, 0));
  EXPECT_EQ(companion::ClassifyDevice(picked.c_str()), 1);

  companion::DeviceHandle handle = 0;
  ASSERT_EQ(companion::FidoHIDConnect(picked.c_str(), &handle), result::kOk);
  EXPECT_NE(handle, 0u);
  auto io = companion::FindDeviceIo(handle);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->Kind(), DeviceKind::FeatureReport);
  std::vector<uint8_t> reply(64);
  uint32_t length = 64;
  const std::vector<uint8_t> apdu = Sw63C2Apdu();
  ASSERT_EQ(companion::Transmit(handle, apdu.data(), 4, reply.data(), &length), result::kOk);
  // The check value carries the status word in its low half: 63 C2 from the key becomes
  // 0xE06163C2, and a successful 90 00 would give 0.
  EXPECT_EQ(CheckStatusWord(reply.data(), length), 0xE06163C2u);
}

// Paths are matched without regard to case, so the second connect finds the existing record and
// adds none. Connects are not counted either: one disconnect drops the record for both callers,
// and a second one meets an unknown handle.
TEST_F(CompanionTest, SamePathTwiceGivesTheSameHandle) {
  vk::VirtualKey& key = StartTestKey("ctaphid");
  CompanionList();
  const std::string path = PathOf(key);
  companion::DeviceHandle first = 0;
  companion::DeviceHandle second = 0;
  ASSERT_EQ(companion::FidoHIDConnect(path.c_str(), &first), result::kOk);
  std::string upper = path;
  // The cast to unsigned char comes first because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(companion::FidoHIDConnect(upper.c_str(), &second), result::kOk);
  EXPECT_EQ(first, second);
  EXPECT_EQ(companion::OpenRecordCountForTesting(), 1u);
  EXPECT_EQ(companion::FidoHIDDisconnect(first), result::kOk);
  EXPECT_EQ(companion::FidoHIDDisconnect(first), result::kBadArgument);
}

// It is the next listing that notices the missing key: it empties the slot and drops the open
// record, and from then on the old handle is unknown.
TEST_F(CompanionTest, KeyPulledOutBetweenTwoListPasses) {
  vk::VirtualKey& key = StartTestKey("ctaphid");
  const std::string path = PathOf(key);
  ASSERT_EQ(CompanionList(), std::vector<std::string>{path});
  companion::DeviceHandle handle = 0;
  ASSERT_EQ(companion::FidoHIDConnect(path.c_str(), &handle), result::kOk);
  uint32_t present = 0;
  ASSERT_EQ(companion::FidoHIDCheckState(path.c_str(), &present), result::kOk);
  EXPECT_EQ(present, 1u);

  key.Unplug();
  EXPECT_TRUE(CompanionList().empty());
  // The table keeps its fixed number of slots, so an empty table is kSlotCount empty strings and
  // not an empty vector.
  EXPECT_EQ(companion::SlotsForTesting(), std::vector<std::string>(companion::kSlotCount));
  EXPECT_EQ(companion::OpenRecordCountForTesting(), 0u);
  std::vector<uint8_t> reply(64);
  uint32_t length = 64;
  const std::vector<uint8_t> apdu = Sw63C2Apdu();
  // The handle is refused at lookup as a bad argument; a transport failure here would mean that
  // the exchange had still been tried.
  EXPECT_EQ(companion::Transmit(handle, apdu.data(), 4, reply.data(), &length), result::kBadArgument);
  EXPECT_EQ(companion::FidoHIDDisconnect(handle), result::kBadArgument);
  // Absence is an answer and not an error: the call succeeds and reports 0 through the
  // out-argument.
  ASSERT_EQ(companion::FidoHIDCheckState(path.c_str(), &present), result::kOk);
  EXPECT_EQ(present, 0u);

  // Plugged in again: listed again, a new handle.
  ASSERT_TRUE(key.Plug());
  ASSERT_EQ(CompanionList(), std::vector<std::string>{path});
  companion::DeviceHandle again = 0;
  ASSERT_EQ(companion::FidoHIDConnect(path.c_str(), &again), result::kOk);
  // The path is the same, but a fresh handle keeps a caller with the stale one from reaching the
  // key again by accident.
  EXPECT_NE(again, handle);
}

// Five slots serve six keys. A key that is left out gets in only when a slot is freed, and the
// keys already listed keep their places.
TEST_F(CompanionTest, SixthKeyWaitsForAFreeSlot) {
  std::vector<vk::VirtualKey*> keys;
  for (int i = 0; i < 6; ++i) keys.push_back(&StartTestKey("ctaphid"));
  const std::vector<std::string> listed = CompanionList();
  ASSERT_EQ(listed.size(), 5u);
  std::string left;
  for (vk::VirtualKey* key : keys) {
    // Which key is left out depends on the enumeration order, so the test finds it by elimination
    // and does not assume that it is the last one started.
    if (std::find(listed.begin(), listed.end(), PathOf(*key)) == listed.end()) left = PathOf(*key);
  }
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(CompanionList(), listed);  // stable while full
  vk::VirtualKey* gone = nullptr;
  for (vk::VirtualKey* key : keys) {
    // A slot in the middle is freed on purpose: had the table closed the gap and appended the new
    // key, index 2 would hold a different path afterwards.
    if (PathOf(*key) == listed[2]) gone = key;
  }
  gone->Unplug();
  const std::vector<std::string> after = CompanionList();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[2], left);  // the lowest free slot
}

TEST_F(CompanionTest, ChannelStateIsOneForTheProcess) {
  vk::VirtualKey& a = StartTestKey("ctaphid");
  vk::VirtualKey& b = StartTestKey("gm");
  CompanionList();
  companion::DeviceHandle ha = 0;
  companion::DeviceHandle hb = 0;
  ASSERT_EQ(companion::FidoHIDConnect(PathOf(a).c_str(), &ha), result::kOk);
  ASSERT_EQ(companion::FidoHIDConnect(PathOf(b).c_str(), &hb), result::kOk);
  ASSERT_EQ(companion::SetRawMode(ha, 1), result::kOk);
  EXPECT_TRUE(ProcessChannelState().RawMode());
  // Clearing the mode through the second handle is what shows the sharing: with a state for each
  // handle, the mode set through `ha` would still be on.
  ASSERT_EQ(companion::SetRawMode(hb, 0), result::kOk);
  EXPECT_FALSE(ProcessChannelState().RawMode());
  EXPECT_EQ(companion::HasNoTotpStore(PathOf(b).c_str()), 1);
}

TEST_F(CompanionTest, BeforeTheFirstListing) {
  companion::DeviceHandle handle = 0;
  // Before any listing a disconnect is a transport failure; once a listing has run, an unknown
  // handle is a bad argument, as the tests above show.
  EXPECT_EQ(companion::FidoHIDDisconnect(1), result::kTransportFailure);
  EXPECT_EQ(companion::FidoHIDConnect(nullptr, &handle), result::kBadArgument);
  EXPECT_EQ(companion::FidoHIDCheckState("x", nullptr), result::kBadArgument);
  uint32_t present = 7;
  // An empty path is not a null one: it is accepted and simply names no key that is present.
  EXPECT_EQ(companion::FidoHIDCheckState("", &present), result::kOk);
  EXPECT_EQ(present, 0u);
  // A null buffer with length 0 asks for the size needed, so the call succeeds and writes only the
  // length.
  uint32_t length = 0;
  EXPECT_EQ(companion::FidoHIDEnumDevices(nullptr, &length), result::kOk);
  EXPECT_EQ(length, 1u);  // empty list: the single NUL
}

// Both programs: a null path or a null out-argument is a bad argument, and
// the out-argument is left as it was.
TEST(PresenceCheckTest, NullArgumentsAreRefusedInBothPrograms) {
  const struct {
    const char* program;
    std::function<uint32_t(const char*, uint32_t*)> check;
  } programs[] = {{"companion", companion::FidoHIDCheckState}, {"tool", tool::FidoHIDCheckState}};
  for (const auto& p : programs) {
    // The value 7 is neither of the answers 0 and 1, so a write to the out-argument on the refused
    // call would show.
    uint32_t present = 7;
    EXPECT_EQ(p.check(nullptr, &present), result::kBadArgument) << p.program;
    EXPECT_EQ(present, 7u) << p.program;
    EXPECT_EQ(p.check("x", nullptr), result::kBadArgument) << p.program;
  }
}

// Adds nothing to the shared fixture; it gives the tool's tests a suite of their own, without the
// companion reset of CompanionTest.
class ToolDriverTest : public TransportFixture {};

TEST_F(ToolDriverTest, ManagerByTypeCodeAndUnknownHandles) {
  vk::VirtualKey& bio = StartTestKey("bio");
  tool::DeviceHandle ctaphid = 0;
  tool::DeviceHandle feature = 0;
  // Both interfaces of one key are open at once, each with its own handle, and the interface
  // decides which manager class the handle leads to.
  ASSERT_NE(ConnectTool(PathOf(bio, 1), &ctaphid), nullptr);
  ASSERT_NE(ConnectTool(PathOf(bio, 0), &feature), nullptr);
  EXPECT_NE(ctaphid, feature);
  EXPECT_NE(dynamic_cast<FidoDevManager*>(tool::FindManager(ctaphid).get()), nullptr);
  auto* gm = dynamic_cast<GmDevManager*>(tool::FindManager(feature).get());
  ASSERT_NE(gm, nullptr);
  EXPECT_EQ(gm->Kind(), DeviceKind::FeatureReport);
  // The FIDO 2.1 probe ran on connect.
  EXPECT_NE(tool::FindDeviceIo(ctaphid)->Source().fido21Type, 0);

  EXPECT_EQ(tool::FidoHIDDisconnect(ctaphid), result::kOk);
  // The tool answers an unknown handle with kUnexpectedReply, where the companion answers
  // kBadArgument; the two codes must stay different.
  EXPECT_EQ(tool::FidoHIDDisconnect(ctaphid), result::kUnexpectedReply);
  EXPECT_EQ(tool::FindManager(ctaphid), nullptr);
  EXPECT_EQ(tool::FidoHIDDisconnect(0xABCDEF), result::kUnexpectedReply);
  // The manager is chosen from the type code alone, so the reader kind can be checked without a
  // reader.
  EXPECT_EQ(CreateDevManager(0x200)->Kind(), DeviceKind::Reader);
}

TEST_F(ToolDriverTest, ListingWithoutTheSmartCardService) {
  vk::VirtualKey& bio = StartTestKey("bio");
  // Point the PC/SC client at a socket that does not exist: no service.
  const char* previous = std::getenv("PCSCLITE_CSOCK_NAME");
  // The value is copied because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("PCSCLITE_CSOCK_NAME", (environment_->Directory() + "/no-pcscd.comm").c_str(), 1);
  std::vector<char> buffer(tool::kListBufferLength);
  uint32_t length = tool::kListBufferLength;
  // The results are only collected here and are checked after the variable is restored: a failed
  // ASSERT returns at once and would leave later tests with the wrong socket name.
  const uint32_t rc = tool::FidoHIDEnumDevices(buffer.data(), &length);
  uint32_t present = 0;
  const uint32_t checkRc = tool::FidoHIDCheckState(PathOf(bio, 1).c_str(), &present);
  if (previous != nullptr) {
    ::setenv("PCSCLITE_CSOCK_NAME", saved.c_str(), 1);
  } else {
    ::unsetenv("PCSCLITE_CSOCK_NAME");
  }
  ASSERT_EQ(rc, result::kOk);
  EXPECT_EQ(SplitDeviceList(buffer.data(), length),
            (std::vector<std::string>{PathOf(bio, 0), PathOf(bio, 1)}));
  EXPECT_EQ(checkRc, result::kOk);
  EXPECT_EQ(present, 1u);
  EXPECT_EQ(PickDevicePath(Program::Tool, SplitDeviceList(buffer.data(), length)), PathOf(bio, 1));

  // Five bytes cannot hold the list. The length stays at 5 after the refusal, so a caller does not
  // learn the needed size from this call.
  uint32_t small = 5;
  EXPECT_EQ(tool::FidoHIDEnumDevices(buffer.data(), &small), result::kBufferTooSmall);
  EXPECT_EQ(small, 5u);
}

// First a lock held elsewhere must stop an exchange before it writes anything; then two
// connections to one key run against each other without mixing up their replies.
TEST_F(ToolDriverTest, TwoThreadsOnOneKeyTakeTurns) {
  vk::VirtualKey& key = StartTestKey("ctaphid");
  const std::string path = PathOf(key);
  auto first = ConnectTool(path);
  auto second = ConnectTool(path);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  // Another holder of the key's lock (as another process would be).
  std::unique_ptr<DeviceLock> other = DeviceLock::Create(path);
  ASSERT_NE(other, nullptr);
  // Zero is the baseline for the wait below, and it also rules out the -1 that an unreadable
  // /proc/locks would give.
  ASSERT_EQ(BlockedFlockRequests(other->FilePath()), 0) << "/proc/locks must be readable";
  other->Lock();
  // Connecting may already have written reports, so later counts are compared with this one and
  // not with zero.
  const size_t writesBefore = Sent(key.Trace(), 'W').size();
  std::atomic<bool> done{false};
  std::thread waiting([&] {
    std::vector<uint8_t> reply(64);
    uint32_t length = 64;
    const std::vector<uint8_t> apdu = Sw63C2Apdu();
    EXPECT_EQ(second->Transmit(apdu.data(), 4, reply.data(), &length), result::kOk);
    done = true;
  });
  // Proof that the exchange waits for the lock, not merely that it has not
  // got round to running: the kernel holds its request as blocked.
  const bool blocked = WaitFor([&] { return BlockedFlockRequests(other->FilePath()) > 0; });
  // This and the checks up to the join are EXPECT and not ASSERT: returning here would destroy a
  // thread that is still joinable, which ends the whole program.
  EXPECT_TRUE(blocked) << "the second exchange never waited on the key's lock";
  EXPECT_FALSE(done.load());
  EXPECT_EQ(Sent(key.Trace(), 'W').size(), writesBefore) << "nothing reaches the key while another holds the lock";
  // The lock must be released before the join, or the waiting thread could never finish.
  other->Unlock();
  waiting.join();
  EXPECT_TRUE(done.load());
  EXPECT_GT(Sent(key.Trace(), 'W').size(), writesBefore);

  // Both connections in turn, from two threads, many times.
  auto run = [](std::shared_ptr<IDeviceIo> io, int* failures) {
    for (int i = 0; i < 20; ++i) {
      std::vector<uint8_t> reply(512);
      uint32_t length = 512;
      const std::vector<uint8_t> apdu = EchoApdu(100);
      // An echo of 100 bytes comes back as 100 data bytes plus a two-byte status, 102 in all. The
      // comparison starts at 5 to skip the request's header; packets mixed between the threads
      // would spoil the length or the data.
      if (io->Transmit(apdu.data(), static_cast<uint32_t>(apdu.size()), reply.data(), &length) != 0 ||
          length != 102 || !std::equal(apdu.begin() + 5, apdu.end(), reply.begin())) {
        ++*failures;
      }
    }
  };
  int failuresA = 0;
  int failuresB = 0;
  // Each thread counts in its own variable, which is read only after the join, so plain integers
  // are enough.
  std::thread a(run, first, &failuresA);
  std::thread b(run, second, &failuresB);
  a.join();
  b.join();
  EXPECT_EQ(failuresA, 0);
  EXPECT_EQ(failuresB, 0);
}

TEST(DeviceLockTest, FileNameIsTheLowerCaseHashOfThePath) {
  // Other processes find the same key's lock by this name: it must not drift.
  EXPECT_EQ(DeviceLock::FileNameFor("a"), "key-ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb.lock");
}

TEST(DeviceLockTest, FileNameCannotEscapeTheDirectory) {
  // The path holds separators, a newline and parent steps, none of which may survive in the name.
  // The name's own ".lock" has a single dot, so looking for ".." does not trip over it.
  const std::string name = DeviceLock::FileNameFor("../../etc/passwd\n}/x");
  EXPECT_EQ(name.find('/'), std::string::npos);
  EXPECT_EQ(name.find(".."), std::string::npos);
  EXPECT_NE(DeviceLock::FileNameFor("a"), DeviceLock::FileNameFor("b"));
  auto lock = DeviceLock::Create("../../etc/passwd");
  ASSERT_NE(lock, nullptr);
  // Searching backwards from position 0 can match only at the start, so this asks whether the file
  // path begins with the lock directory.
  EXPECT_EQ(lock->FilePath().rfind(DeviceLock::Directory() + "/", 0), 0u);
}

TEST_F(ToolDriverTest, ToolLogsAndTheCompanionDoesNot) {
  vk::VirtualKey& key = StartTestKey("ctaphid");
  std::vector<std::string> lines;
  std::mutex linesMutex;
  SetLogSink([&](int, const char*, int, std::string_view text) {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.emplace_back(text);
  });
  ConnectTool(PathOf(key));
  {
    companion::ResetForTesting();
    CompanionList();
    std::lock_guard<std::mutex> lock(linesMutex);
    // Lines from the first tool connect are thrown away, so what gathers up to the count below
    // comes from the companion's calls.
    lines.clear();
  }
  companion::DeviceHandle handle = 0;
  ASSERT_EQ(companion::FidoHIDConnect(PathOf(key).c_str(), &handle), result::kOk);
  std::vector<uint8_t> reply(64);
  uint32_t length = 64;
  const std::vector<uint8_t> apdu = Sw63C2Apdu();
  companion::Transmit(handle, apdu.data(), 4, reply.data(), &length);
  // The count is taken before the tool connects again; lines added after this point are the tool's
  // and are searched below.
  const size_t companionLines = lines.size();
  tool::DeviceHandle toolHandle = 0;
  ConnectTool(PathOf(key), &toolHandle);
  SetLogSink(nullptr);
  companion::ResetForTesting();
  EXPECT_EQ(companionLines, 0u);
  bool connectLine = false;
  bool probeLine = false;
  for (const std::string& line : lines) {
    // Only the start of each line is compared, because the rest varies with the device path or the
    // type found.
    connectLine = connectLine || line.rfind("------HidChannel::Connect enter, szDevicePath=", 0) == 0;
    probeLine = probeLine || line.rfind("The fido2.1 type is ", 0) == 0;
  }
  EXPECT_TRUE(connectLine);
  EXPECT_TRUE(probeLine);
}

}  // namespace
}  // namespace vireo::test
