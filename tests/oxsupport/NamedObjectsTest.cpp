// The named objects the tool's processes share: per-user names, mode 0600,
// refusal of objects that are not the user's own, mutex waits across
// processes, one directory for every process of the user whatever its
// environment, and the counted start and stop of the support library.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <new>
#include <optional>
#include <string>

#include "platform/DeviceLock.h"
#include "platform/NamedObjects.h"
#include "platform/SharedLogRing.h"
#include "platform/SingleInstance.h"
#include "platform/SupportLibrary.h"
#include "support/ObjectNamespace.h"
#include "support/Result.h"

namespace vireo {
namespace {

using test::PrivateObjectNamespace;

// Gives 0 when the path cannot be read, so a missing object fails the caller's comparison. The
// owner is checked on the way, and the mask drops the file type but keeps the set-id and sticky
// bits.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  EXPECT_EQ(st.st_uid, geteuid()) << path;
  return st.st_mode & 07777;
}

// Linux shows POSIX shared memory objects as files here. The object name already starts with a
// slash, so none is added.
std::string ShmPath(const std::string& name) { return "/dev/shm" + named::SharedMemoryObjectName(name); }

class NamedObjectsTest : public ::testing::Test {
 protected:
  PrivateObjectNamespace objects_;
};

TEST_F(NamedObjectsTest, NamesCarryTheUserAndTheTagAndCannotLeaveTheirPlace) {
  const std::string uid = std::to_string(geteuid());
  EXPECT_EQ(named::SharedMemoryObjectName("{OxShmLogByLockfreeCirculayArray-4b1a}"),
            "/vireo-" + uid + "-" + objects_.Tag() +
                ".SHARE_MEMORY_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280.{OxShmLogByLockfreeCirculayArray-4b1a}");
  // A name with a separator, or one too long for the system, is hashed.
  for (const std::string& name : {std::string("../../etc/passwd"), std::string(300, 'n')}) {
    const std::string object = named::SharedMemoryObjectName(name);
    // The search starts at 1 to pass the leading slash; a second one would let the name reach into
    // another directory.
    EXPECT_EQ(object.find('/', 1), std::string::npos) << object;
    // A file name on Linux may have 255 bytes, and the leading slash is not part of it.
    EXPECT_LE(object.size() - 1, 255u);
    EXPECT_EQ(object.find(name), std::string::npos);
  }
  // The exact value is pinned because processes meet only through this file: if the mapping
  // changed, two of them could lock different files under one name.
  EXPECT_EQ(named::MutexFileName("a"), "mutex-ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb.lock");
  const std::string dir = named::PrivateDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.substr(dir.size() - objects_.Tag().size()), objects_.Tag());
  EXPECT_EQ(ModeOf(dir), 0700u);
}

TEST_F(NamedObjectsTest, AnInvalidTagIsIgnored) {
  // Among these are a path step, a space and a tag of 34 characters. Each is treated as no tag at
  // all, not cut or repaired.
  for (const char* bad : {"../x", "a b", "", "0123456789012345678901234567890123"}) {
    ::setenv(named::kNamespaceVariable, bad, 1);
    EXPECT_EQ(named::NamespaceTag(), "") << bad;
  }
  ::setenv(named::kNamespaceVariable, objects_.Tag().c_str(), 1);
  // The tag is read from the environment on each call, so putting the fixture's own value back
  // takes effect at once.
  EXPECT_EQ(named::NamespaceTag(), objects_.Tag());
}

TEST_F(NamedObjectsTest, EveryObjectIsCreatedForTheUserAlone) {
  const mode_t oldMask = umask(0);  // a permissive mask must not open them up
  std::unique_ptr<named::NamedMutex> mutex;
  // Starts as the opposite of the expected answer, so the check below fails if Create leaves it
  // untouched. `created` is set up the same way.
  bool existed = true;
  ASSERT_EQ(named::NamedMutex::Create("{OxMutexForShmLog-4b1a}", mutex, &existed), result::kOk);
  EXPECT_FALSE(existed);
  std::unique_ptr<named::SharedMemoryBlock> block;
  bool created = false;
  ASSERT_EQ(named::SharedMemoryBlock::Open("block", 100, block, &created), result::kOk);
  EXPECT_TRUE(created);
  auto lock = DeviceLock::Create("/dev/hidraw7");
  // The mask belongs to the whole process, so it is put back as soon as the objects exist. Their
  // modes were settled at creation and no longer depend on it.
  umask(oldMask);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(ModeOf(mutex->FilePath()), 0600u);
  EXPECT_EQ(ModeOf(block->Mutex()->FilePath()), 0600u);
  EXPECT_EQ(ModeOf(ShmPath("block")), 0600u);
  EXPECT_EQ(ModeOf(lock->FilePath()), 0600u);
  EXPECT_EQ(lock->FilePath(), named::PrivateDirectory() + "/" + DeviceLock::FileNameFor("/dev/hidraw7"));
  // The block: the size word counts itself, the rest is zero.
  uint32_t sizeWord = 0;
  std::memcpy(&sizeWord, block->Base(), 4);
  // The 100 bytes asked for and the 4 of the size word itself make 104.
  EXPECT_EQ(sizeWord, 104u);
  EXPECT_EQ(block->Size(), 104u);
  // A shared memory object outlives its handles and stays until its name is removed.
  named::SharedMemoryBlock::Remove("block");
}

TEST_F(NamedObjectsTest, ObjectsOpenToOthersAreRefused) {
  // Someone made the block's name first, readable by everybody.
  const std::string object = named::SharedMemoryObjectName("squatted");
  const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // The mode given to shm_open is reduced by the process's mask; fchmod sets exactly 0644 whatever
  // the mask is.
  ASSERT_EQ(fchmod(fd, 0644), 0);
  ASSERT_EQ(ftruncate(fd, 64), 0);
  // Matches the object's real length and the 60 + 4 bytes asked for below, so the mode is the only
  // thing left to refuse.
  uint32_t sizeWord = 64;
  ASSERT_EQ(pwrite(fd, &sizeWord, 4, 0), 4);
  close(fd);
  std::unique_ptr<named::SharedMemoryBlock> block;
  EXPECT_EQ(named::SharedMemoryBlock::Open("squatted", 60, block), result::kOsAccessDenied);
  EXPECT_EQ(block, nullptr);
  shm_unlink(object.c_str());

  // The same for a lock file.
  const std::string path = named::PrivateDirectory() + "/" + named::MutexFileName("opened");
  const int file = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(fchmod(file, 0666), 0);
  close(file);
  std::unique_ptr<named::NamedMutex> mutex;
  // Create must not adopt an existing file on looser terms than Open, so both are tried on the
  // same one.
  EXPECT_EQ(named::NamedMutex::Create("opened", mutex), result::kOsAccessDenied);
  EXPECT_EQ(named::NamedMutex::Open("opened", mutex), result::kOsAccessDenied);
  EXPECT_EQ(mutex, nullptr);
}

TEST_F(NamedObjectsTest, ABlockWhoseSizeWordLiesIsRefused) {
  const std::string object = named::SharedMemoryObjectName("lying");
  const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 64), 0);
  // The object has 64 bytes and this word says 1073741824. Trusting it would let a reader run past
  // the end of the object. The mode is 0600 here, so the refusal comes from the size and has a
  // different code from the one for access.
  const uint32_t sizeWord = 1u << 30;  // claims far more than there is
  ASSERT_EQ(pwrite(fd, &sizeWord, 4, 0), 4);
  close(fd);
  std::unique_ptr<named::SharedMemoryBlock> block;
  EXPECT_EQ(named::SharedMemoryBlock::Open("lying", 0, block), result::kSourceMissing);
  shm_unlink(object.c_str());
  // A size of 0 opens what is there and creates nothing, so an absent block is an error.
  EXPECT_EQ(named::SharedMemoryBlock::Open("absent", 0, block), result::kOsFileNotFound);
  EXPECT_EQ(named::SharedMemoryBlock::Open("", 10, block), result::kSupportBadArgument);
}

TEST_F(NamedObjectsTest, MutexWaitsTimeOutWhileAnotherProcessHoldsItAndSucceedWhenItDies) {
  std::unique_ptr<named::NamedMutex> mutex;
  // Open does not create: the name is missing until Create makes it on the next line.
  EXPECT_EQ(named::NamedMutex::Open("m", mutex), result::kMutexMissing);
  ASSERT_EQ(named::NamedMutex::Create("m", mutex), result::kOk);
  bool existed = false;
  std::unique_ptr<named::NamedMutex> again;
  ASSERT_EQ(named::NamedMutex::Create("m", again, &existed), result::kOk);
  EXPECT_TRUE(existed);

  // Two pipes order the processes without sleeps: over `held` the child says that it has the
  // mutex, and over `release` the parent lets it die.
  int held[2];
  int release[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  if (child == 0) {
    // Another process takes the mutex and dies holding it.
    std::unique_ptr<named::NamedMutex> own;
    // The child reports through exit codes, which the parent checks after waitpid; a test
    // assertion failing here would not reach the parent's results.
    if (named::NamedMutex::Open("m", own) != 0 || own->Wait(1000) != 0) _exit(1);
    char c = 1;
    if (write(held[1], &c, 1) != 1) _exit(2);
    if (read(release[0], &c, 1) != 1) _exit(3);
    // _exit runs no destructors, so `own` never gives the mutex back; the lock ends only because
    // the process does.
    _exit(0);
  }
  char c = 0;
  // Blocks until the child holds the mutex. Without this the wait below could win the mutex first
  // and not time out.
  ASSERT_EQ(read(held[0], &c, 1), 1);
  EXPECT_EQ(mutex->Wait(30), result::kWaitTimeout);
  EXPECT_EQ(mutex->Release(), result::kOsAccessDenied) << "not held, nothing to release";
  ASSERT_EQ(write(release[1], &c, 1), 1);
  int status = 0;
  // The child is known to be gone before the next wait, so that wait tests an abandoned mutex and
  // not a race with a dying process.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(mutex->Wait(named::NamedMutex::kWaitForever), result::kOk) << "abandoned counts as acquired";
  // Another handle of this process is kept out as another process would be.
  EXPECT_EQ(again->Wait(0), result::kWaitTimeout);
  EXPECT_EQ(mutex->Release(), result::kOk);
  EXPECT_EQ(again->Wait(0), result::kOk);
  EXPECT_EQ(again->Release(), result::kOk);
  for (int fd : {held[0], held[1], release[0], release[1]}) close(fd);
}

// XDG_RUNTIME_DIR set to `value` (nullopt: unset) for the scope.
class RuntimeVariable {
 public:
  explicit RuntimeVariable(const std::optional<std::string>& value) {
    // Copies the old value, because the pointer from getenv may not survive the setenv below.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    if (value) {
      ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  ~RuntimeVariable() {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

 private:
  // Empty means that the variable was not set, and the destructor then unsets it. A variable set
  // to an empty value is kept as a value.
  std::optional<std::string> saved_;
};

TEST_F(NamedObjectsTest, TheDirectoryComesFromTheUserIdAlone) {
  namespace fs = std::filesystem;
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/vireo-roots-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const std::string runtimeRoot = root + "/run";
  const std::string fallbackRoot = root + "/tmp";
  const std::string uid = std::to_string(geteuid());
  // For user 1000 the candidates are run/1000, with "vireo" inside it, and tmp/vireo-1000, both
  // under the temporary root.
  const std::string userRuntime = runtimeRoot + "/" + uid;
  const std::string fallback = fallbackRoot + "/vireo-" + uid;
  ASSERT_EQ(mkdir(runtimeRoot.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(fallbackRoot.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/elsewhere").c_str(), 0700), 0);
  // Each case builds one state of the user's runtime directory and names the directory that must
  // result. An empty `expected` marks a case this user cannot set up, and the loop passes over it.
  const struct {
    const char* what;
    std::function<void()> make;  // the user's runtime directory, or not
    std::string expected;
  } cases[] = {
      {"no runtime directory", [] {}, fallback},
      {"the user's own", [&] { mkdir(userRuntime.c_str(), 0700); }, userRuntime + "/vireo"},
      {"open to others", [&] { mkdir(userRuntime.c_str(), 0777), chmod(userRuntime.c_str(), 0777); }, fallback},
      {"a link", [&] { (void)!symlink((root + "/elsewhere").c_str(), userRuntime.c_str()); }, fallback},
      {"another user's",
       [&] {
         mkdir(userRuntime.c_str(), 0700);
         (void)!chown(userRuntime.c_str(), geteuid() + 1, getegid());
       },
       geteuid() == 0 ? fallback : std::string()},  // only root can give a directory away
  };
  for (const auto& c : cases) {
    if (c.expected.empty()) continue;
    std::error_code ignored;
    // Both candidates go before each case, so nothing left by the last one can decide this one.
    // For the link case remove_all deletes the link and not the directory it points to.
    fs::remove_all(userRuntime, ignored);
    fs::remove_all(fallback, ignored);
    c.make();
    EXPECT_EQ(named::BaseDirectoryUnder(runtimeRoot, fallbackRoot), c.expected) << c.what;
    // The call above must also have created the directory, for a missing one reads as mode 0.
    // ModeOf checks its owner as well.
    EXPECT_EQ(ModeOf(c.expected), 0700u) << c.what;
  }
  fs::remove_all(root);

  // The environment plays no part: a runtime variable that names a private
  // directory of the user's, one that names nothing, and none at all.
  const std::string plain = named::PrivateDirectory();
  ASSERT_FALSE(plain.empty());
  char runtime[] = "/tmp/vireo-xdg-XXXXXX";
  ASSERT_NE(mkdtemp(runtime), nullptr);
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(runtime), std::optional<std::string>("/nonexistent"), std::optional<std::string>()}) {
    // Lives for one turn of the loop, so the variable has its former value again before the next
    // turn and after the last.
    RuntimeVariable variable(value);
    EXPECT_EQ(named::PrivateDirectory(), plain) << value.value_or("(unset)");
    EXPECT_EQ(SingleInstanceLock::LockDirectory(), plain);
    EXPECT_EQ(DeviceLock::Create("/dev/hidraw3")->FilePath(), plain + "/" + DeviceLock::FileNameFor("/dev/hidraw3"));
  }
  fs::remove_all(runtime);
}

TEST_F(NamedObjectsTest, ProcessesWithAndWithoutTheRuntimeVariableTakeTurnsWithTheKeyLock) {
  // A private runtime directory of the user's, as a desktop session has;
  // the other process runs without the variable, as cron or sudo do.
  char runtime[] = "/tmp/vireo-xdg-XXXXXX";
  ASSERT_NE(mkdtemp(runtime), nullptr);
  // Lives in memory that both children map. `inside` is how many hold the lock now, `together` how
  // often one found the other there, and `rounds` how far each child got.
  struct Shared {
    std::atomic<int> inside{0};
    std::atomic<int> together{0};
    std::atomic<int> rounds[2] = {0, 0};
  };
  // Mapped before the forks and shared, so the children change the same counters. Ordinary memory
  // would give each child a private copy and hide any overlap.
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* shared = new (memory) Shared;
  int paths[2];
  int go[2];
  ASSERT_EQ(pipe(paths), 0);
  ASSERT_EQ(pipe(go), 0);
  constexpr int kRounds = 40;
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = fork();
    ASSERT_GE(children[p], 0);
    // The parent goes on to fork the next child. A child stays in this turn and leaves by _exit,
    // so it never forks one of its own.
    if (children[p] != 0) continue;
    if (p == 0) {
      ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    // Created after the environment was changed, so any influence of the variable would show in
    // the paths reported below.
    auto lock = DeviceLock::Create("/dev/hidraw-shared");
    std::unique_ptr<named::NamedMutex> sink;
    if (lock == nullptr || named::NamedMutex::Create(logring::kSinkMutexName, sink) != 0) _exit(1);
    // Where this process keeps the key lock, the program lock and the log
    // ring's attach mutex.
    const std::string where = lock->FilePath() + " " + SingleInstanceLock::LockDirectory() + " " + sink->FilePath() + "\n";
    // The line goes out in a single write, since short writes to a pipe are atomic and the two
    // children's lines must not mix.
    if (write(paths[1], where.data(), where.size()) != static_cast<ssize_t>(where.size())) _exit(2);
    char c = 0;
    // Holds the child until the parent has forked both. Otherwise the first could finish its
    // rounds before the second exists, and they would never compete.
    if (read(go[0], &c, 1) != 1) _exit(3);
    for (int round = 0; round < kRounds; ++round) {
      lock->Lock();
      // fetch_add returns the count before the addition: 0 when alone. If the other child is
      // inside it returns 1, and the overlap is recorded.
      if (shared->inside.fetch_add(1) != 0) shared->together.fetch_add(1);
      // Stays inside long enough for the other child to run into the lock, or into this one if the
      // lock did not hold.
      usleep(1000);
      // Must come before Unlock. Counted down later, the next holder could still read 1 and report
      // an overlap that never was.
      shared->inside.fetch_sub(1);
      lock->Unlock();
      shared->rounds[p].fetch_add(1);
      sched_yield();
    }
    _exit(0);
  }
  // The read loop below ends only when no write end is open. The children's copies close as they
  // exit, so the parent's copy must go too.
  close(paths[1]);
  ASSERT_EQ(write(go[1], "gg", 2), 2);
  std::string where;
  char buffer[1024];
  for (ssize_t n; (n = read(paths[0], buffer, sizeof buffer)) > 0;) where.append(buffer, static_cast<size_t>(n));
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const size_t firstEnd = where.find('\n');
  ASSERT_NE(firstEnd, std::string::npos) << where;
  // The children may report in either order, so the two lines are compared with each other and not
  // with a fixed text.
  EXPECT_EQ(where.substr(0, firstEnd + 1), where.substr(firstEnd + 1)) << "one place for both";
  EXPECT_EQ(where.find(runtime), std::string::npos) << where;
  // Shows that both children did all 40 rounds; without it, no overlap could simply mean that one
  // never took the lock.
  EXPECT_EQ(shared->rounds[0].load(), kRounds);
  EXPECT_EQ(shared->rounds[1].load(), kRounds);
  EXPECT_EQ(shared->together.load(), 0) << "both held the key lock at once";
  // munmap runs no destructors, so the object made by placement new is ended by hand first.
  shared->~Shared();
  munmap(memory, sizeof(Shared));
  for (int fd : {paths[0], go[0], go[1]}) close(fd);
  std::filesystem::remove_all(runtime);
}

TEST_F(NamedObjectsTest, StartAndStopAreCountedAndOnlyTheLastStopRemovesTheLogger) {
  EXPECT_EQ(OxLibraryStop(), result::kTransportFailure) << "a stop without a start";
  EXPECT_EQ(OxLogger(), nullptr);
  ASSERT_EQ(OxLibraryStart(), result::kOk);
  // The pointer is kept to compare identity, which tells one lasting logger from one that is made
  // again.
  ILogger* first = OxLogger();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(OxLibraryStart(), result::kOk);
  EXPECT_EQ(OxLogger(), first) << "a second start makes no second logger";
  EXPECT_EQ(OxLibraryStop(), result::kOk);
  EXPECT_EQ(OxLogger(), first) << "the matching second stop leaves it";
  // The count goes 1, 2, 1, 0 over these calls, and the logger disappears only at this step to 0.
  EXPECT_EQ(OxLibraryStop(), result::kOk);
  EXPECT_EQ(OxLogger(), nullptr);
  // Back at zero, a further stop fails just as it did before the first start, so the count does
  // not go below zero.
  EXPECT_EQ(OxLibraryStop(), result::kTransportFailure);
}

}  // namespace
}  // namespace vireo
