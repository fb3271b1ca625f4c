#include "platform/DeviceChanges.h"

#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/HidHidraw.h"
#include "platform/HidPlatform.h"
#include "platform/HidVhid.h"
#include "platform/Pcsc.h"

namespace vireo {
namespace {

// How often a smart-card service that does not answer is asked again: a
// daemon started later is watched from then on (until then the watchers'
// own pass each second lists its readers).
constexpr std::chrono::milliseconds kServiceRetry{5000};
// How long a change in the files settles before it is reported.
constexpr std::chrono::milliseconds kSettle{100};
// How long the end of a watch waits for the reader thread, which the
// service may hold in a call a cancel does not reach at once.
constexpr std::chrono::milliseconds kReaderStopDeadline{1000};

constexpr uint32_t kDirectoryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose directories tell inotify nothing of entries made or
// removed behind the kernel's file calls: sysfs and procfs, a FUSE server's
// own changes, network file systems (changes made by other machines).
bool TellsOfChanges(const std::string& directory) {
  struct statfs info {};
  if (::statfs(directory.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case SYSFS_MAGIC:
    case PROC_SUPER_MAGIC:
    case 0x65735546UL:  // FUSE
    case NFS_SUPER_MAGIC:
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case V9FS_MAGIC:
      return false;
    default:
      return true;
  }
}


enum class Source { Hid, Vhid };

struct WatchedDirectory {
  int descriptor = -1;
  Source source = Source::Hid;
  bool tells = false;  // its file system reports what changes in it
};

class Monitor final : public DeviceChangeWatch {
 public:
  Monitor(DeviceChangeSources sources, DeviceChangeNotify notify)
      : shared_(std::make_shared<Shared>(std::move(notify))), readers_(sources.readers) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wakeUp_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_ >= 0 && wakeUp_ >= 0) {
      AddDirectories();
      fileThread_ = std::thread([this] { WatchFiles(); });
    } else {
      filesOk_ = false;  // incomplete; the reader thread may still report changes
    }
    if (readers_) readerThread_ = std::thread([shared = shared_] { WatchReaders(shared); });
  }

  ~Monitor() override {
    shared_->Stop();
    if (wakeUp_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(wakeUp_, &one, sizeof one);
    }
    if (fileThread_.joinable()) fileThread_.join();
    if (readerThread_.joinable()) {
      if (shared_->WaitReaderEnd(kReaderStopDeadline)) {
        readerThread_.join();
      } else {
        readerThread_.detach();  // it holds its share; it never notifies again
      }
    }
    if (inotify_ >= 0) ::close(inotify_);
    if (wakeUp_ >= 0) ::close(wakeUp_);
  }

  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  bool WatchesAnything() const { return filesOk_ || readers_; }

 private:
  // What the reader thread shares with the monitor, so that it may outlive it.
  struct Shared {
    explicit Shared(DeviceChangeNotify notifyIn) : notify(std::move(notifyIn)) {}

    // The file side's and the reader side's completeness together.
    void SetFilesComplete(bool complete) {
      filesComplete.store(complete);
      Notify();
    }
    void SetReadersComplete(bool complete) {
      readersComplete.store(complete);
      Notify();
    }
    // Reads the completeness under the lock, so that of two threads'
    // reports the later one carries both sides' latest word; none comes
    // once stopping.
    void Notify() {
      std::lock_guard lock(mutex);
      if (!stopping) notify(filesComplete.load() && readersComplete.load());
    }

    void Stop() {
      std::lock_guard lock(mutex);
      stopping = true;
      if (watch) watch->Cancel();
      changed.notify_all();
    }
    bool Stopping() {
      std::lock_guard lock(mutex);
      return stopping;
    }
    // Waits for the reader thread to end, cancelling its wait again while
    // it has not: a cancel that came just before the wait began may not
    // have reached it.
    bool WaitReaderEnd(std::chrono::milliseconds deadline) {
      const auto until = std::chrono::steady_clock::now() + deadline;
      std::unique_lock lock(mutex);
      while (!readerEnded) {
        if (watch) watch->Cancel();
        if (std::chrono::steady_clock::now() >= until) return false;
        changed.wait_for(lock, std::chrono::milliseconds(20));
      }
      return true;
    }

    const DeviceChangeNotify notify;

    std::atomic<bool> filesComplete{false};
    std::atomic<bool> readersComplete{true};  // until the service says it cannot watch

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;                      // guarded by mutex: no notify after it
    bool readerEnded = false;                   // guarded by mutex
    std::shared_ptr<pcsc::IReaderWatch> watch;  // guarded by mutex: the reader thread's, to cancel
  };

  void AddDirectory(const std::string& directory, Source source) {
    if (directory.empty()) return;
    const int descriptor = ::inotify_add_watch(inotify_, directory.c_str(), kDirectoryEvents);
    if (descriptor < 0) return;
    directories_.push_back(WatchedDirectory{descriptor, source, TellsOfChanges(directory)});
  }

  void AddDirectories() {
    // A stand-in platform (tests) lists what it likes: nothing to watch.
    if (!hid::PlatformReplacedForTesting()) {
      const hid::HidrawRoots roots = hid::HidrawRootsFromEnvironment();
      AddDirectory(roots.dev, Source::Hid);
      AddDirectory(roots.sysfs + "/class/hidraw", Source::Hid);
    }
    const char* vhid = std::getenv(hid::kVhidDirVariable);
    vhidWanted_ = vhid != nullptr && *vhid != '\0';
    if (vhidWanted_) AddDirectory(vhid, Source::Vhid);
  }

  // A node appears in /dev and in sysfs together, so one of the two that
  // tells is enough; the vhid directory must tell when one is named.
  bool FilesComplete() const {
    if (!filesOk_) return false;
    bool hid = false;
    bool vhid = !vhidWanted_;
    for (const WatchedDirectory& directory : directories_) {
      if (directory.descriptor < 0 || !directory.tells) continue;
      (directory.source == Source::Hid ? hid : vhid) = true;
    }
    return hid && vhid;
  }

  // Waits for the inotify descriptor or the wake-up, at most `timeoutMs`
  // (-1: without limit). False when the monitor is ending.
  bool WaitForEvents(int timeoutMs) {
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {wakeUp_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      return ready >= 0 && (fds[1].revents & POLLIN) == 0 && !shared_->Stopping();
    }
  }

  // Reads every event waiting; says whether one concerned keys and whether
  // a watched directory went.
  void ReadEvents(bool& changed, bool& lostDirectory) {
    // Events are at most sizeof(inotify_event) + NAME_MAX + 1 each; the
    // kernel never splits one across reads.
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + 256)];
    for (;;) {
      const ssize_t got = ::read(inotify_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;  // EAGAIN: all read
      size_t offset = 0;
      while (offset + sizeof(inotify_event) <= static_cast<size_t>(got)) {
        inotify_event event;
        std::memcpy(&event, buffer + offset, sizeof event);
        if (offset + sizeof event + event.len > static_cast<size_t>(got)) break;
        const char* name = buffer + offset + sizeof event;
        offset += sizeof event + event.len;
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
          changed = true;  // events were lost: anything may have changed
          continue;
        }
        for (WatchedDirectory& directory : directories_) {
          if (directory.descriptor != event.wd) continue;
          if ((event.mask & IN_IGNORED) != 0) {  // the directory itself went
            directory.descriptor = -1;
            lostDirectory = true;
            changed = true;
            break;
          }
          // The name is NUL-padded to event.len.
          const size_t nameLength = ::strnlen(name, event.len);
          if (nameLength != 0 && RelevantName(directory, std::string_view(name, nameLength))) changed = true;
          if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) changed = true;
          break;
        }
      }
    }
  }

  void WatchFiles() {
    shared_->SetFilesComplete(FilesComplete());
    for (;;) {
      if (!WaitForEvents(-1)) return;
      bool changed = false;
      bool lostDirectory = false;
      ReadEvents(changed, lostDirectory);
      if (!changed) continue;
      // A new node is the kernel's first; udev gives it its owner and
      // access list just after, and a composite key brings several. What
      // follows within the settling time is taken in with it, so that the
      // watchers neither open a node before it may be opened nor list twice.
      const auto until = std::chrono::steady_clock::now() + kSettle;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (!WaitForEvents(static_cast<int>(left.count()))) return;
        ReadEvents(changed, lostDirectory);
      }
      if (lostDirectory) {
        shared_->SetFilesComplete(FilesComplete());
      } else {
        shared_->Notify();
      }
    }
  }

  // hidraw nodes in the HID directories, sockets in the vhid one; the rest
  // of /dev comes and goes without concern to us.
  static bool RelevantName(const WatchedDirectory& directory, std::string_view name) {
    if (directory.source == Source::Hid) return name.substr(0, 6) == "hidraw";
    const std::string_view suffix = hid::kVhidSuffix;
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  }

  static void WatchReaders(const std::shared_ptr<Shared>& shared) {
    bool watching = false;
    while (!shared->Stopping()) {
      std::unique_ptr<pcsc::IReaderWatch> made;
      const pcsc::WatchStart start = pcsc::Service().WatchReaders(made);
      if (start == pcsc::WatchStart::Unsupported) {
        shared->SetReadersComplete(false);
        break;
      }
      if (start == pcsc::WatchStart::NoService) {
        if (watching) shared->Notify();  // the service went, and its readers with it
        watching = false;
        std::unique_lock lock(shared->mutex);
        shared->changed.wait_for(lock, kServiceRetry, [&] { return shared->stopping; });
        continue;
      }
      std::shared_ptr<pcsc::IReaderWatch> watch = std::move(made);
      {
        std::lock_guard lock(shared->mutex);
        if (shared->stopping) break;
        shared->watch = watch;
      }
      // A service that has just come up may already have readers.
      if (!watching) shared->Notify();
      watching = true;
      pcsc::IReaderWatch::Outcome outcome = pcsc::IReaderWatch::Outcome::Changed;
      while ((outcome = watch->Wait()) == pcsc::IReaderWatch::Outcome::Changed) shared->Notify();
      {
        std::lock_guard lock(shared->mutex);
        shared->watch.reset();
      }
      if (outcome == pcsc::IReaderWatch::Outcome::Cancelled) break;
      // Lost: watch anew (the loop asks the service again).
    }
    std::lock_guard lock(shared->mutex);
    shared->readerEnded = true;
    shared->changed.notify_all();
  }

  const std::shared_ptr<Shared> shared_;
  const bool readers_;
  int inotify_ = -1;
  int wakeUp_ = -1;
  bool filesOk_ = true;
  bool vhidWanted_ = false;
  std::vector<WatchedDirectory> directories_;  // the file thread's after the start
  std::thread fileThread_;
  std::thread readerThread_;
};

}  // namespace

std::unique_ptr<DeviceChangeWatch> WatchDeviceChanges(DeviceChangeSources sources, DeviceChangeNotify notify) {
  if (!notify) return nullptr;
  auto monitor = std::make_unique<Monitor>(sources, std::move(notify));
  if (!monitor->WatchesAnything()) return nullptr;
  return monitor;
}

}  // namespace vireo
