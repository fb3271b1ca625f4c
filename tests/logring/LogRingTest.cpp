// The shared-memory log ring: record layout, the log calls that fill it,
// the full-ring rule with and without a reader, several writer processes
// and a reader with nothing lost, and processes attaching to a ring that
// already holds records. Each test has a ring of its own (a private object
// namespace), removed afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/SharedLogRing.h"
#include "platform/SupportLibrary.h"
#include "support/Log.h"
#include "support/ChildProcess.h"
#include "support/LogRing.h"
#include "support/ObjectNamespace.h"
#include "support/Result.h"

namespace vireo {
namespace {

using namespace logring;
using Clock = std::chrono::steady_clock;

class LogRingTest : public ::testing::Test {
 protected:
  // Every record the reader holds now.
  std::vector<LogEntry> Drain(LogRingReader& reader) {
    std::vector<LogEntry> entries;
    while (auto entry = reader.Next()) entries.push_back(*entry);
    return entries;
  }

  test::PrivateObjectNamespace objects_;
};

TEST_F(LogRingTest, RecordLayoutIsTheWireLayout) {
  uint8_t record[kRecordSize];
  std::memset(record, 0xCC, sizeof record);
  BuildRecord(record, 2, "Driver.cpp", 36, "u4Result = 00000002", 0x01D9F0A1B2C3D4E5ULL, 4321, 4322);
  auto u32 = [&](size_t offset) {
    uint32_t v;
    std::memcpy(&v, record + offset, 4);
    return v;
  };
  auto u64 = [&](size_t offset) {
    uint64_t v;
    std::memcpy(&v, record + offset, 8);
    return v;
  };
  EXPECT_EQ(u32(0), 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(record + 4), "Driver.cpp");
  EXPECT_EQ(u64(132), 0x01D9F0A1B2C3D4E5ULL);
  EXPECT_EQ(u32(140), 4321u);
  EXPECT_EQ(u32(144), 4322u);
  EXPECT_EQ(u32(148), 36u);
  EXPECT_STREQ(reinterpret_cast<const char*>(record + 152), "u4Result = 00000002");
  EXPECT_EQ(u64(4256), 0x01D9F0A1B2C3D4E5ULL);
  for (size_t i = 4264; i < kRecordSize; ++i) ASSERT_EQ(record[i], 0) << i;
  EXPECT_EQ(kBlockSize, 4u + 65u + 5120u * 32768u);

  // Read back as outside input: a torn record (the two times differ) and
  // text fields without their NUL are still read within their fields.
  LogEntry entry = DecodeRecord(record);
  EXPECT_TRUE(entry.complete);
  EXPECT_EQ(entry.message, "u4Result = 00000002");
  std::memset(record + 4, 'f', 128);
  std::memset(record + 152, 'm', 4104);
  record[4256] ^= 1;
  entry = DecodeRecord(record);
  EXPECT_FALSE(entry.complete);
  EXPECT_EQ(entry.file.size(), 128u);
  EXPECT_EQ(entry.message.size(), 4104u);

  // A slot never written (all zero) or marked as a dead writer's is no record.
  uint8_t zero[kRecordSize] = {};
  EXPECT_FALSE(DecodeRecord(zero).complete);
  BuildRecord(record, 2, "Old.cpp", 1, "an older record", 0x01D9F0A1B2C3D4E5ULL, 1, 1);
  MarkAbandoned(record);
  entry = DecodeRecord(record);
  EXPECT_FALSE(entry.complete);
  EXPECT_EQ(entry.message, "an older record") << "the fields stay as they were";
  MarkAbandoned(zero);
  EXPECT_FALSE(DecodeRecord(zero).complete);

  // A FILETIME is 100-ns units since 1601.
  const uint64_t now = FileTimeNow();
  const uint64_t unixNow = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_NEAR(static_cast<double>(now / 10000000ULL - 11644473600ULL), static_cast<double>(unixNow), 5.0);
}

TEST_F(LogRingTest, LogCallsLandInTheRingCutAsTheLayoutSays) {
  ASSERT_EQ(OxLibraryStart(), result::kOk);
  const std::string longPath = "/" + std::string(150, 'd') + "/" + std::string(40, 's') + "/Source.cpp";
  ASSERT_GE(longPath.size(), 200u);
  OxLogWrite(2, longPath.c_str(), 77, "u4Result = %08X", 0x6A83u);
  const std::string longMessage(5000, 'm');
  EXPECT_EQ(OxLogWrite(2, "Long.cpp", 1, "%s", longMessage.c_str()), 4096);
  std::vector<uint8_t> dump(5000);
  for (size_t i = 0; i < dump.size(); ++i) dump[i] = static_cast<uint8_t>(i);
  OxLogHexDump(2, "Dump.cpp", 9, dump.data(), dump.size());
  OxLogWrite(2, "x.cpp", 1, nullptr);  // a null format logs nothing
  OxLibraryStop();
  OxLogWrite(2, "After.cpp", 1, "not stored: the logger is gone");

  LogRingReader reader;
  ASSERT_EQ(reader.Open(), result::kOk);
  const std::vector<LogEntry> entries = Drain(reader);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].file, longPath.substr(longPath.size() - 127));
  EXPECT_EQ(entries[0].line, 77);
  EXPECT_EQ(entries[0].level, 2);
  EXPECT_EQ(entries[0].message, "u4Result = 00006A83");
  EXPECT_EQ(entries[0].processId, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(entries[0].threadId, static_cast<uint32_t>(gettid()));
  EXPECT_TRUE(entries[0].complete);
  EXPECT_EQ(entries[1].message, std::string(4096, 'm'));
  // 5000 bytes: 2048, 2048 and 904 bytes of upper-case hex.
  EXPECT_EQ(entries[2].message.size(), 4096u);
  EXPECT_EQ(entries[3].message.size(), 4096u);
  EXPECT_EQ(entries[4].message.size(), 1808u);
  EXPECT_EQ(entries[2].message.substr(0, 8), "00010203");
  EXPECT_EQ(entries[3].message.substr(0, 4), "0001") << "the second chunk starts at byte 2048 (0x800)";
  EXPECT_EQ(entries[4].message.substr(0, 4), "0001") << "the third at byte 4096 (0x1000)";
  EXPECT_EQ(entries[4].message.substr(entries[4].message.size() - 2), "87") << "byte 4999 is 0x87";
  EXPECT_EQ(reader.View().AttachCount(), 0u) << "the stopped logger detached";
}

TEST_F(LogRingTest, WithNoReaderAFullRingWaitsOnceThenDropsTheOldest) {
  ShmLogger logger;
  ASSERT_EQ(logger.Attach(), result::kOk);
  LogRingReader reader;
  ASSERT_EQ(reader.Open(), result::kOk);
  LogRingView ring = reader.View();
  EXPECT_EQ(ring.Capacity(), kCapacity);
  EXPECT_EQ(ring.AttachCount(), 1u);
  for (uint32_t i = 0; i < kCapacity - 1; ++i) logger.Write(2, "Fill.cpp", static_cast<int>(i), "fill");
  EXPECT_EQ(ring.Pending(), kCapacity - 1) << "one slot stays free";
  EXPECT_EQ(ring.ReadIndex(), 0u);

  // The 32768th record: a writer is attached, so it waits for a reader
  // (100 looks, 1 ms apart), then drops 4096 and stops waiting from now on.
  const auto start = Clock::now();
  logger.Write(2, "Fill.cpp", 32767, "the 32768th");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(ring.AttachCount(), 0u);
  EXPECT_EQ(ring.ReadIndex(), kDiscardBatch);
  EXPECT_EQ(ring.Pending(), kCapacity - kDiscardBatch);
  EXPECT_EQ(ring.Progress(), 0u);

  // Full again: now the oldest go at once.
  for (uint32_t i = 0; i < kDiscardBatch - 1; ++i) logger.Write(2, "Fill.cpp", 0, "more");
  EXPECT_EQ(ring.Pending(), kCapacity - 1);
  logger.Write(2, "Fill.cpp", 40000, "the last");
  EXPECT_EQ(ring.ReadIndex(), 2 * kDiscardBatch);
  EXPECT_EQ(ring.Pending(), kCapacity - kDiscardBatch);

  const std::vector<LogEntry> entries = Drain(reader);
  ASSERT_EQ(entries.size(), kCapacity - kDiscardBatch);
  EXPECT_EQ(entries.front().line, 8192);
  EXPECT_EQ(entries.back().message, "the last");
  EXPECT_EQ(ring.Progress(), kCapacity - kDiscardBatch) << "the reader counts what it consumed";
  logger.Close();
  EXPECT_EQ(ring.AttachCount(), 0u) << "never below 0";
}

TEST_F(LogRingTest, WithAReaderAFullRingWaitsAndNothingIsLost) {
  ShmLogger logger;
  ASSERT_EQ(logger.Attach(), result::kOk);
  // The ring is full before the reader starts, so every further write has
  // to wait for the reader's progress.
  constexpr uint32_t kRecords = kCapacity - 1 + 4000;
  uint32_t written = 0;
  for (; written < kCapacity - 1; ++written) logger.Write(2, "Writer.cpp", static_cast<int>(written), "record");
  std::atomic<bool> writing{true};
  std::atomic<size_t> consumed{0};
  std::vector<int> lines;
  lines.reserve(kRecords);
  std::thread readerThread([&] {
    LogRingReader reader;
    if (reader.Open() != result::kOk) return;
    for (;;) {
      const bool last = !writing.load();
      while (auto entry = reader.Next()) {
        lines.push_back(entry->line);
        consumed.fetch_add(1);
      }
      if (last) return;
    }
  });
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (consumed.load() == 0 && Clock::now() < deadline) std::this_thread::yield();
  for (; written < kRecords; ++written) logger.Write(2, "Writer.cpp", static_cast<int>(written), "record");
  writing = false;
  readerThread.join();
  ASSERT_EQ(lines.size(), kRecords);
  for (uint32_t i = 0; i < kRecords; ++i) ASSERT_EQ(lines[i], static_cast<int>(i));
  LogRingReader reader;
  ASSERT_EQ(reader.Open(), result::kOk);
  EXPECT_EQ(reader.View().AttachCount(), 1u) << "no writer gave up waiting";
}

TEST_F(LogRingTest, TwoWriterProcessesAndAReaderLoseNothing) {
  constexpr int kWriters = 2;
  // Together just under what the ring holds, so that a reader the machine
  // keeps waiting cannot make a writer drop records.
  constexpr int kPerWriter = 16000;
  int ready[2];
  int go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  LogRingReader reader;
  {
    ShmLogger creator;  // the ring exists before the writers start
    ASSERT_EQ(creator.Attach(), result::kOk);
  }
  ASSERT_EQ(reader.Open(), result::kOk);
  pid_t writers[kWriters];
  for (int w = 0; w < kWriters; ++w) {
    writers[w] = fork();
    if (writers[w] == 0) {
      ShmLogger logger;
      if (logger.Attach() != 0) _exit(1);
      char c = 1;
      if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
      char text[32];
      for (int i = 0; i < kPerWriter; ++i) {
        std::snprintf(text, sizeof text, "writer %d", w);
        logger.Write(2, "Child.cpp", i, text);
      }
      logger.Close();  // _exit runs no destructors
      _exit(0);
    }
    ASSERT_GT(writers[w], 0);
  }
  char c = 0;
  for (int w = 0; w < kWriters; ++w) ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(reader.View().AttachCount(), static_cast<uint32_t>(kWriters));
  for (int w = 0; w < kWriters; ++w) ASSERT_EQ(write(go[1], &c, 1), 1);

  std::map<uint32_t, std::vector<int>> linesByProcess;
  size_t total = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (total < size_t{kWriters} * kPerWriter && Clock::now() < deadline) {
    bool any = false;
    while (auto entry = reader.Next()) {
      linesByProcess[entry->processId].push_back(entry->line);
      ++total;
      any = true;
    }
    if (!any) std::this_thread::yield();
  }
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  while (auto entry = reader.Next()) linesByProcess[entry->processId].push_back(entry->line), ++total;
  EXPECT_EQ(total, size_t{kWriters} * kPerWriter);
  for (pid_t pid : writers) {
    const std::vector<int>& lines = linesByProcess[static_cast<uint32_t>(pid)];
    ASSERT_EQ(lines.size(), static_cast<size_t>(kPerWriter)) << "writer " << pid;
    for (int i = 0; i < kPerWriter; ++i) ASSERT_EQ(lines[i], i) << "writer " << pid << " in order, no gaps";
  }
  EXPECT_EQ(reader.View().AttachCount(), 0u) << "both writers detached when they ended";
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

TEST_F(LogRingTest, ASecondProcessAttachingKeepsTheRecords) {
  ShmLogger first;
  ASSERT_EQ(first.Attach(), result::kOk);
  for (int i = 0; i < 10; ++i) first.Write(1, "First.cpp", i, "before");
  const pid_t child = fork();
  if (child == 0) {
    ShmLogger second;
    if (second.Attach() != 0) _exit(1);
    LogRingReader look;
    if (look.Open() != 0) _exit(2);
    // Attached beside the first writer, and the first writer's records are there.
    if (look.View().AttachCount() != 2 || look.View().Pending() != 10) _exit(3);
    second.Write(1, "Second.cpp", 99, "after");
    second.Close();  // _exit runs no destructors
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  LogRingReader reader;
  ASSERT_EQ(reader.Open(), result::kOk);
  EXPECT_EQ(reader.View().AttachCount(), 1u) << "the second process detached on its way out";
  const std::vector<LogEntry> entries = Drain(reader);
  ASSERT_EQ(entries.size(), 11u);
  EXPECT_EQ(entries[0].file, "First.cpp");
  EXPECT_EQ(entries[10].file, "Second.cpp");
  EXPECT_EQ(entries[10].processId, static_cast<uint32_t>(child));
}

TEST_F(LogRingTest, TheRingsRoomIsReservedAndTheUsersAlone) {
  ShmLogger logger;
  ASSERT_EQ(logger.Attach(), result::kOk);
  logger.Write(2, "One.cpp", 1, "one record");
  struct stat st {};
  const std::string path = "/dev/shm" + named::SharedMemoryObjectName(kBlockName);
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(static_cast<size_t>(st.st_size), kBlockSize);
  // Every page of the 160 MiB has its memory from the start: no later
  // write can find the shared memory full.
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, kBlockSize);
  std::unique_ptr<named::NamedMutex> sinkMutex;
  EXPECT_EQ(named::NamedMutex::Open(kSinkMutexName, sinkMutex), result::kOk);
  ASSERT_EQ(stat(sinkMutex->FilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogRingTest, ASlotWhoseWriterDiedIsReadAsIncomplete) {
  ShmLogger logger;
  ASSERT_EQ(logger.Attach(), result::kOk);
  logger.Write(2, "Old.cpp", 1, "written a lap ago");  // slot 0
  LogRingReader reader;
  ASSERT_EQ(reader.Open(), result::kOk);
  ASSERT_EQ(Drain(reader).size(), 1u);
  // A lap later: slot 0 comes round again, a writer claims it and dies
  // before its copy, so the slot still holds the record of a lap ago.
  std::unique_ptr<named::SharedMemoryBlock> block;
  ASSERT_EQ(named::SharedMemoryBlock::Open(kBlockName, 0, block), result::kOk);
  const uint32_t lap = kCapacity;
  const uint32_t claimed = kCapacity + 1;
  std::memcpy(block->Base() + 8, &claimed, 4);
  std::memcpy(block->Base() + 12, &lap, 4);
  std::memcpy(block->Base() + 16, &lap, 4);

  // The next writer waits for the dead one, then passes its slot.
  const auto start = Clock::now();
  logger.Write(2, "New.cpp", 2, "after the dead writer");
  EXPECT_GE(Clock::now() - start, kDeadWriterAfter);
  const std::vector<LogEntry> entries = Drain(reader);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries[0].complete) << "the old record is not shown as new";
  EXPECT_EQ(entries[0].message, "written a lap ago");
  EXPECT_TRUE(entries[1].complete);
  EXPECT_EQ(entries[1].message, "after the dead writer");
}

// A /dev/shm too small for the ring (a common container default is 64 MB,
// the ring 160 MB): logging does nothing and never harms its caller.
class SmallSharedMemoryTest : public LogRingTest {
 protected:
  // Enters a mount namespace of this process's own (as root, or through a
  // user namespace that maps the user to itself) whose /dev/shm is a tmpfs
  // of `size`. False when the system allows neither.
  static bool EnterSmallSharedMemory(const char* size) {
    if (unshare(CLONE_NEWNS) != 0) {
      const std::string uid = std::to_string(geteuid());
      const std::string gid = std::to_string(getegid());
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
      if (!WriteProcFile("/proc/self/setgroups", "deny") ||
          !WriteProcFile("/proc/self/uid_map", uid + " " + uid + " 1") ||
          !WriteProcFile("/proc/self/gid_map", gid + " " + gid + " 1")) {
        return false;
      }
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string options = std::string("size=") + size + ",mode=1777";
    return mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  static bool WriteProcFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
  }
};

TEST_F(SmallSharedMemoryTest, NoRoomForTheRingMeansNoLoggingAndNoHarm) {
  // `vireo list` with its ring where the ring fits, for comparison.
  const test::ChildRun normal = test::RunChild({VIREO_CLI_BIN, "list"});
  ASSERT_NE(normal.exitCode, -1) << normal.err;
  named::SharedMemoryBlock::Remove(kBlockName);

  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    if (!EnterSmallSharedMemory("8m")) _exit(77);
    std::string failures;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) failures += what + "\n";
    };
    const std::string object = "/dev/shm" + named::SharedMemoryObjectName(kBlockName);
    struct stat st {};
    {
      ShmLogger logger;
      const uint32_t rc = logger.Attach();
      check(rc == result::kOutOfMemory, "attach gave " + std::to_string(rc));
      check(!logger.Attached(), "attached without room");
      // Far more than 8 MB of records: none may touch shared memory.
      for (int i = 0; i < 2000; ++i) logger.Write(2, "x.cpp", i, "nowhere to go");
      check(stat(object.c_str(), &st) != 0 && errno == ENOENT, "a ring without its room was left behind");
    }
    // The library's start and its log calls go on as if nothing were amiss.
    check(OxLibraryStart() == result::kOk, "start failed");
    check(OxLogWrite(2, "x.cpp", 1, "u4Result = %08X", 5u) == 19, "a log call's result changed");
    check(OxLibraryStop() == result::kOk, "stop failed");
    // Every process that logs, again and again (the ring would persist).
    for (int run = 0; run < 2; ++run) {
      const test::ChildRun again = test::RunChild({VIREO_CLI_BIN, "list"});
      check(again.exitCode == normal.exitCode,
            "vireo list ended with " + std::to_string(again.exitCode) + ": " + again.err);
      check(again.out == normal.out, "vireo list printed " + again.out);
    }
    // A sparse ring made earlier (as older versions did) is not used: its
    // pages could not all be backed.
    const int fd = shm_open(named::SharedMemoryObjectName(kBlockName).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    const uint32_t header[2] = {static_cast<uint32_t>(kBlockSize), kCapacity};
    check(fd >= 0 && ftruncate(fd, static_cast<off_t>(kBlockSize)) == 0 &&
              pwrite(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header),
          "no sparse ring made");
    if (fd >= 0) close(fd);
    {
      ShmLogger logger;
      check(logger.Attach() == result::kOutOfMemory, "attached to a sparse ring");
      logger.Write(2, "x.cpp", 1, "nowhere to go");
      LogRingReader reader;
      check(reader.Open() == result::kOutOfMemory, "read a sparse ring");
      const test::ChildRun viewer = test::RunChild({VIREO_CLI_BIN, "log"});
      check(viewer.exitCode == 1 && viewer.out.empty(), "vireo log ended with " + std::to_string(viewer.exitCode));
    }
    named::SharedMemoryBlock::Remove(kBlockName);
    // What the room allows is still made, with its room.
    std::unique_ptr<named::SharedMemoryBlock> block;
    check(named::SharedMemoryBlock::Open("small", 1 << 20, block) == result::kOk, "a small block was refused");
    check(stat(("/dev/shm" + named::SharedMemoryObjectName("small")).c_str(), &st) == 0 &&
              static_cast<uint64_t>(st.st_blocks) * 512 >= (1u << 20),
          "a small block without its room");
    (void)!write(report[1], failures.data(), failures.size());
    _exit(0);
  }
  close(report[1]);
  std::string failures;
  char buffer[512];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) failures.append(buffer, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no mount namespace of our own here (neither root nor user namespaces)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(failures, "");
}

TEST_F(LogRingTest, ABlockThatIsNoRingIsNotAttached) {
  // A block of the ring's name with another capacity: let go, logging stays silent.
  std::unique_ptr<named::SharedMemoryBlock> block;
  ASSERT_EQ(named::SharedMemoryBlock::Open(kBlockName, kBlockSize - 4, block), result::kOk);
  const uint32_t wrongCapacity = 1024;
  std::memcpy(block->Base() + 4, &wrongCapacity, 4);
  ShmLogger logger;
  EXPECT_EQ(logger.Attach(), result::kSourceMissing);
  EXPECT_FALSE(logger.Attached());
  logger.Write(2, "x.cpp", 1, "dropped");
  LogRingReader reader;
  EXPECT_EQ(reader.Open(), result::kSourceMissing);

  // A header that makes no sense (read index far ahead of commit) costs a
  // writer a bounded wait, never a hang, and a reader resynchronises.
  const uint32_t capacity = kCapacity;
  std::memcpy(block->Base() + 4, &capacity, 4);
  ASSERT_EQ(logger.Attach(), result::kOk);
  LogRingView ring(block->Base());
  const uint32_t read = 0x70000000;
  std::memcpy(block->Base() + 12, &read, 4);
  logger.Write(2, "x.cpp", 1, "after the damage");
  ASSERT_EQ(reader.Open(), result::kOk);
  while (reader.Next()) {
  }
  EXPECT_EQ(ring.ReadIndex(), ring.CommitIndex());
  logger.Write(2, "x.cpp", 2, "works again");
  const auto entry = reader.Next();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->message, "works again");
}

}  // namespace
}  // namespace vireo
