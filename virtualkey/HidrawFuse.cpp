// Presents the key sockets of a directory as hidraw devices: a FUSE mount under dev holds the
// nodes, plain files under sys describe them. Start mounts, adds the sockets already there and
// runs two threads. The FUSE thread takes host operations and gives each open file its own
// connection to the key. The I/O thread follows the directory, reads those connections and answers
// waiting reads and feature requests in the order they came. Both work on the same node and file
// tables under mutex_. Stop ends the I/O thread first, fails what still waits, then ends the FUSE
// session.
#define FUSE_USE_VERSION 35
#include "virtualkey/HidrawFuse.h"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace vireo::vk {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kReportBytes = 64;
// Messages on the key's socket carry a report id byte before the 64 data bytes, so a full report
// has 65 bytes there. Input reads hand the host 64.
constexpr size_t kReportWithId = kReportBytes + 1;
constexpr size_t kInputQueueLimit = 64;                   // hidraw's per-file ring
constexpr auto kFeatureTimeout = std::chrono::seconds(5);  // a USB control transfer's limit
constexpr size_t kHidMaxBuffer = 16384;
// Appears in the sysfs texts alone. The nodes themselves are regular files of the FUSE mount and
// have no device number.
constexpr unsigned kHidrawMajor = 243;
constexpr char kGuid[] = "{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr char kProductName[] = "Vireo Virtual Key";
// The HID_PHYS line in uevent and the HIDIOCGRAWPHYS answer spell out the same controller address.
// A change here has to be made in both of them too.
constexpr char kControllerPath[] = "devices/pci0000:00/0000:00:14.0";

// Report descriptors: the CTAPHID interface (FIDO usage page, 64-byte input
// and output reports) and the feature-report interface (vendor page, 64-byte
// input, output and feature reports). No report ids.
const std::vector<uint8_t> kCtaphidDescriptor = {
    0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95,
    0x40, 0x81, 0x02, 0x09, 0x21, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0};
// AddNodeLocked writes the chosen table to sysfs and Ioctl returns it from the node, so a host
// sees the same descriptor both ways.
const std::vector<uint8_t> kFeatureDescriptor = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
    0x95, 0x40, 0x81, 0x02, 0x09, 0x21, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91,
    0x02, 0x09, 0x22, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0xB1, 0x02, 0xC0};

// vhid answer status -> the errno a USB control transfer gives.
int ErrnoForStatus(uint32_t status) {
  // Called with a status other than zero; success is handled by the caller. Numbers not listed
  // here reach the host as EIO.
  switch (status) {
    case 121: return ETIMEDOUT;
    case 31: return EPIPE;    // the key stalled the request
    case 23: return EILSEQ;   // a CRC error on the bus
    case 1167: return ENODEV;
    default: return EIO;
  }
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Written by length, so zero bytes in a binary descriptor go out as well. A failed write is not
  // reported.
  out << text;
}

std::string Hex4(unsigned value, bool upper) {
  char text[8];
  std::snprintf(text, sizeof text, upper ? "%04X" : "%04x", value & 0xFFFF);
  return text;
}

// What a vhid socket name tells: "<identity>#<tag>.vhid".
struct SocketName {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  int interfaceNumber = -1;
  // Groups nodes into one USB device: two sockets with the same serial share a port and a device
  // directory in sysfs.
  std::string serial;  // the tag up to its transport word: the USB device
  // Chooses the report descriptor. It stays true for a tag that has neither transport word.
  bool ctaphid = true;
};

// Reads exactly four hex digits of either case from position `at`: "0a1F" gives 0x0A1F. On failure
// *out is left as it was.
bool ParseHex4(const std::string& text, size_t at, uint16_t* out) {
  if (at + 4 > text.size()) return false;
  unsigned value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
    else return false;
  }
  *out = static_cast<uint16_t>(value);
  return true;
}

// Splits a name such as "vid_abcd&pid_0001&mi_01#key7-ctaphid.vhid" into vendor 0xABCD, product
// 0x0001, interface 1, serial "key7" and the CTAPHID flag. Other names give nothing and so get no
// node.
std::optional<SocketName> ParseSocketName(const std::string& file) {
  static const std::string suffix = ".vhid";
  if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  const std::string name = file.substr(0, file.size() - suffix.size());
  const size_t hash = name.find('#');
  if (hash == std::string::npos) return std::nullopt;
  const std::string identity = name.substr(0, hash);
  const std::string tag = name.substr(hash + 1);
  SocketName parsed;
  // The order of these tests keeps the positions in range: a successful ParseHex4 at 4 proves that
  // 8 characters exist, and string::compare throws when it starts beyond the end. The second one
  // proves 17.
  if (identity.rfind("vid_", 0) != 0 || !ParseHex4(identity, 4, &parsed.vendorId) ||
      identity.compare(8, 5, "&pid_") != 0 || !ParseHex4(identity, 13, &parsed.productId)) {
    return std::nullopt;
  }
  // 17 characters are a complete identity without an interface number, which then stays -1. A
  // longer one must be exactly 23 long with "&mi_" and two decimal digits.
  if (identity.size() > 17) {
    if (identity.compare(17, 4, "&mi_") != 0 || identity.size() != 23) return std::nullopt;
    const char hi = identity[21];
    const char lo = identity[22];
    if (hi < '0' || hi > '9' || lo < '0' || lo > '9') return std::nullopt;
    parsed.interfaceNumber = (hi - '0') * 10 + (lo - '0');
  }
  parsed.serial = tag;
  for (const char* word : {"-ctaphid", "-feature"}) {
    const size_t at = tag.rfind(word);
    // A tag that begins with the word would leave an empty serial, so it is kept whole. What
    // follows the word is dropped: "key7-ctaphid2" also gives "key7".
    if (at != std::string::npos && at > 0) {
      parsed.serial = tag.substr(0, at);
      parsed.ctaphid = std::strcmp(word, "-ctaphid") == 0;
      break;
    }
  }
  return parsed;
}

bool IsStaleMount(const std::string& path) {
  struct stat info{};
  // These errors come from a FUSE mount whose program has ended. The directory cannot be used
  // until that mount is taken off.
  return ::stat(path.c_str(), &info) != 0 && (errno == ENOTCONN || errno == ECONNABORTED);
}

bool IsMountPoint(const std::string& path) {
  struct stat inner{};
  struct stat outer{};
  if (::stat(path.c_str(), &inner) != 0) return false;
  if (::stat(fs::path(path).parent_path().c_str(), &outer) != 0) return false;
  // A mounted file system has a device number of its own, so a difference from the parent
  // directory shows a mount. A path that cannot be examined counts as not mounted.
  return inner.st_dev != outer.st_dev;
}

void LazyUnmount(const std::string& path) {
  // Detaching takes the mount out of the tree at once, even while files on it are still open
  // somewhere.
  if (::umount2(path.c_str(), MNT_DETACH) == 0) return;
  // Not root: the FUSE helper may take it off.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execlp("fusermount3", "fusermount3", "-u", "-z", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Waiting leaves no zombie behind and makes sure the helper has finished before the caller uses
  // the directory. Its exit status is not looked at.
  if (pid > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

}  // namespace

// Holds the state and both threads. Methods whose names end in Locked expect mutex_ to be held by
// the caller.
class HidrawFuse::Impl {
 public:
  // Both threads use this object through a plain pointer, so they have to be joined before its
  // members go.
  ~Impl() { Stop(); }

  bool Start(const std::string& directory, const std::string& vhidDirectory, std::string* error);
  void Stop();

  // Set this before the key's sockets appear. The bNumInterfaces file is written once when a node
  // is added, whereas the device path from Nodes() follows a later change.
  void SetInterfaceCount(const std::string& serial, int count) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    interfaceCounts_[serial] = count;
  }
  void SetNodeMode(mode_t mode) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Applies to nodes added from now on; those already present keep their mode until a chmod.
    nodeMode_ = mode & 07777;
  }

  // Returns the nodes in the order of `sockets`, or nothing when one of them is still missing at
  // the timeout. An empty list succeeds at once. The caller must not hold mutex_, since the wait
  // releases just one level of the recursive lock.
  std::optional<std::vector<Node>> WaitForNodes(const std::vector<std::string>& sockets,
                                                std::chrono::milliseconds timeout) const {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    std::vector<Node> found;
    const bool all = changed_.wait_for(lock, timeout, [&] {
      const_cast<Impl*>(this)->DrainDirectoryEventsLocked();
      // The condition runs again after each wake-up, so the results of an earlier incomplete round
      // have to go.
      found.clear();
      for (const std::string& socket : sockets) {
        const NodeEntry* node = FindBySocketLocked(socket);
        if (node == nullptr) return false;
        // Copied while the lock is held, so the caller's result stays usable after the node has
        // been removed.
        found.push_back(PublicLocked(*node));
      }
      return true;
    });
    if (!all) return std::nullopt;
    return found;
  }

  bool WaitUntilGone(const std::vector<std::string>& sockets, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    // True at once when none of the sockets has a node, which includes an empty list. False means
    // that one was still there at the timeout.
    return changed_.wait_for(lock, timeout, [&] {
      const_cast<Impl*>(this)->DrainDirectoryEventsLocked();
      return std::none_of(sockets.begin(), sockets.end(),
                          [&](const std::string& s) { return FindBySocketLocked(s) != nullptr; });
    });
  }

  std::vector<Node> Nodes() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Takes in queued directory events first, so the answer does not depend on whether the I/O
    // thread has come round to them.
    const_cast<Impl*>(this)->DrainDirectoryEventsLocked();
    std::vector<Node> out;
    for (const auto& [ino, node] : nodes_) out.push_back(PublicLocked(node));
    return out;
  }

  std::string SysfsRoot() const { return sysRoot_; }
  std::string DevRoot() const { return devRoot_; }

  // --- FUSE operations (the session's thread) ---
  void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
  void GetAttr(fuse_req_t req, fuse_ino_t ino);
  void SetAttr(fuse_req_t req, fuse_ino_t ino, const struct stat* attr, int toSet);
  void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset);
  void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void Release(fuse_req_t req, fuse_file_info* fi);
  void Read(fuse_req_t req, size_t size, fuse_file_info* fi);
  void Write(fuse_req_t req, const char* buffer, size_t size, fuse_file_info* fi);
  void Ioctl(fuse_req_t req, unsigned int cmd, fuse_file_info* fi, unsigned flags, const void* in,
             size_t inSize, size_t outSize);
  void Poll(fuse_req_t req, fuse_file_info* fi, fuse_pollhandle* ph);
  void Interrupted(fuse_req_t req);

 private:
  // One device node with its places in sysfs. The paths are computed when it is added and used
  // again to remove the same directories.
  struct NodeEntry {
    fuse_ino_t ino = 0;
    std::string name;  // hidrawN
    unsigned minor = 0;
    std::string socketPath;
    SocketName id;
    std::string hidName;  // BBBB:VVVV:PPPP.NNNN
    std::string usbDevice;
    fs::path hidDir;      // under sys
    fs::path interfaceDir;
    mode_t mode = 0600;
    uid_t uid = 0;
    gid_t gid = 0;
    timespec changed{};
  };
  // A feature ioctl that was sent to the key and not yet answered. `length` is the caller's buffer
  // size, which also serves as the result of a successful set.
  struct PendingFeature {
    fuse_req_t req;
    bool get;
    size_t length;
    Clock::time_point deadline;
  };
  // One open of a node, with its own connection. It can outlive its node: when the key goes, the
  // entry stays with `gone` set until the host closes the file.
  struct OpenFile {
    fuse_ino_t ino = 0;
    int fd = -1;
    bool gone = false;
    bool closing = false;  // taking in what the key sent before it went
    std::deque<std::array<uint8_t, kReportBytes>> input;
    // Reads wait here only while `input` is empty: Read serves from the queue first, and a new
    // report goes to the oldest waiting read. Both queues are therefore never filled together.
    std::deque<std::pair<fuse_req_t, size_t>> reads;
    std::deque<PendingFeature> features;
    // Answers carry no number to tell them apart and are matched by order alone. Without this
    // count, the late answer to a timed-out request would be given to the request after it.
    size_t staleAnswers = 0;  // answers still due for requests that timed out
    fuse_pollhandle* poll = nullptr;
  };
  struct UsbDevice {
    // Zero until the first node of this serial is added; ports are numbered from 1.
    int port = 0;
    int interfaces = 0;  // nodes present
  };

  // Builds what callers see. For vendor 0xABCD, product 1 and a single interface, the device path
  // begins \\?\hid#vid_abcd&pid_0001#, followed by the HID name in lower case and the GUID.
  Node PublicLocked(const NodeEntry& node) const {
    Node out;
    out.socketPath = node.socketPath;
    out.nodePath = devRoot_ + "/" + node.name;
    char identity[40];
    std::snprintf(identity, sizeof identity, "vid_%04x&pid_%04x", unsigned{node.id.vendorId},
                  unsigned{node.id.productId});
    out.devicePath = std::string("\\\\?\\hid#") + identity;
    // The interface part appears only for a device with several interfaces. A missing interface
    // number is shown as 00.
    if (UsbInterfaceCountLocked(node.id) > 1) {
      char mi[16];
      std::snprintf(mi, sizeof mi, "&mi_%02x", static_cast<unsigned>(std::max(0, node.id.interfaceNumber)));
      out.devicePath += mi;
    }
    std::string lower = node.hidName;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    out.devicePath += "#" + lower + "#" + kGuid;
    return out;
  }

  const NodeEntry* FindBySocketLocked(const std::string& socket) const {
    for (const auto& [ino, node] : nodes_) {
      if (node.socketPath == socket) return &node;
    }
    return nullptr;
  }
  NodeEntry* FindByNameLocked(const std::string& name) {
    for (auto& [ino, node] : nodes_) {
      if (node.name == name) return &node;
    }
    return nullptr;
  }

  int UsbInterfaceCountLocked(const SocketName& id) const {
    const auto it = interfaceCounts_.find(id.serial);
    if (it != interfaceCounts_.end()) return it->second;
    // A guess from the socket name when no count was set. No interface number means 1, mi_00 means
    // 2 because the number itself implies a second interface, and mi_03 means 4.
    return id.interfaceNumber >= 0 ? std::max(2, id.interfaceNumber + 1) : 1;
  }

  fuse_entry_param EntryLocked(const NodeEntry& node) const {
    fuse_entry_param entry{};
    entry.ino = node.ino;
    entry.generation = 1;
    entry.attr = AttrLocked(node);
    // Timeouts of zero make the kernel ask again on each use. A node that has been removed, or
    // whose mode has changed, is then not served from its cache.
    entry.attr_timeout = 0;
    entry.entry_timeout = 0;
    return entry;
  }
  struct stat AttrLocked(const NodeEntry& node) const {
    struct stat attr{};
    attr.st_ino = node.ino;
    // Reported as a regular file, since FUSE has to receive its operations. A real device number
    // would send an open to the kernel's own driver.
    attr.st_mode = S_IFREG | node.mode;
    attr.st_nlink = 1;
    attr.st_uid = node.uid;
    attr.st_gid = node.gid;
    attr.st_atim = attr.st_mtim = attr.st_ctim = node.changed;
    attr.st_blksize = 4096;
    return attr;
  }

  void FuseLoop();
  void IoThread();
  void DrainDirectoryEventsLocked();
  void ScanDirectoryLocked();
  void AddNodeLocked(const std::string& file);
  void RemoveNodeLocked(const std::string& socketPath);
  void FileGoneLocked(OpenFile& file);
  // Sends one message to the key's socket; on failure replies to `req` as
  // hidraw does (ETIMEDOUT when the key's queue is full, ENODEV when it is
  // gone) and returns false.
  bool SendToKeyLocked(fuse_req_t req, OpenFile& file, const uint8_t* message, size_t length);
  void OnConnectionReadable(uint64_t id, OpenFile& file);
  void TakeMessagesLocked(OpenFile& file, bool bounded);
  void NotifyPollLocked(OpenFile& file);
  void WakeIo() {
    const char byte = 1;
    // The result can be ignored: the pipe does not block, and when it is full a wake-up is already
    // waiting in it.
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
  }

  // Recursive: a read that was interrupted before it was queued hears of it
  // from inside fuse_req_interrupt_func, on the thread that holds the lock.
  mutable std::recursive_mutex mutex_;
  // The _any form is needed because the plain condition variable works with std::mutex only.
  mutable std::condition_variable_any changed_;

  std::string directory_;
  std::string vhidDirectory_;
  std::string sysRoot_;
  std::string devRoot_;
  fuse_session* session_ = nullptr;
  std::thread fuseThread_;
  std::thread ioThread_;
  int inotify_ = -1;
  int wake_[2] = {-1, -1};
  int fuseStop_[2] = {-1, -1};
  bool stopping_ = false;

  // under mutex_
  std::map<fuse_ino_t, NodeEntry> nodes_;
  // Keyed by a number that goes to the kernel as fi->fh. Numbers are not used twice, so a stale
  // one finds nothing rather than another file.
  std::map<uint64_t, OpenFile> files_;
  std::map<std::string, UsbDevice> usbDevices_;  // by serial
  std::map<std::string, int> interfaceCounts_;
  std::set<unsigned> minorsInUse_;
  // Starts at 2 because FUSE reserves 1 for the root. Numbers keep rising, which lets Open tell a
  // node from a later one of the same name.
  fuse_ino_t nextIno_ = 2;
  uint64_t nextFile_ = 1;
  unsigned nextSequence_ = 1;
  int nextPort_ = 1;
  mode_t nodeMode_ = 0600;
  timespec rootChanged_{};
};

// ---------------------------------------------------------------------------
// FUSE glue

namespace {

// The user data is the Impl that Start passed to fuse_session_new.
HidrawFuse::Impl* Self(fuse_req_t req) { return static_cast<HidrawFuse::Impl*>(fuse_req_userdata(req)); }

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) { Self(req)->Lookup(req, parent, name); }
void OpGetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { Self(req)->GetAttr(req, ino); }
void OpSetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
  Self(req)->SetAttr(req, ino, attr, toSet);
}
void OpReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
  Self(req)->ReadDir(req, ino, size, offset);
}
void OpOpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  // The root is the one directory of this mount; the nodes in it are plain files.
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  fuse_reply_open(req, fi);
}
void OpReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { Self(req)->Open(req, ino, fi); }
void OpRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { Self(req)->Release(req, fi); }
// The offset is left out on purpose: a read takes the next report, whatever position the host
// gives.
void OpRead(fuse_req_t req, fuse_ino_t, size_t size, off_t, fuse_file_info* fi) { Self(req)->Read(req, size, fi); }
void OpWrite(fuse_req_t req, fuse_ino_t, const char* buffer, size_t size, off_t, fuse_file_info* fi) {
  Self(req)->Write(req, buffer, size, fi);
}
// Runs on each close of a descriptor, duplicates included, so nothing may be released here.
// Release comes once, after the last of them.
void OpFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void OpIoctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void*, fuse_file_info* fi, unsigned flags,
             const void* in, size_t inSize, size_t outSize) {
  Self(req)->Ioctl(req, cmd, fi, flags, in, inSize, outSize);
}
void OpPoll(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, fuse_pollhandle* ph) { Self(req)->Poll(req, fi, ph); }
void OnInterrupt(fuse_req_t req, void* data) { static_cast<HidrawFuse::Impl*>(data)->Interrupted(req); }

const fuse_lowlevel_ops kOperations = [] {
  fuse_lowlevel_ops ops{};
  ops.lookup = OpLookup;
  ops.getattr = OpGetAttr;
  ops.setattr = OpSetAttr;
  ops.opendir = OpOpenDir;
  ops.readdir = OpReadDir;
  ops.releasedir = OpReleaseDir;
  ops.open = OpOpen;
  ops.release = OpRelease;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.flush = OpFlush;
  ops.ioctl = OpIoctl;
  ops.poll = OpPoll;
  return ops;
}();

}  // namespace

// ---------------------------------------------------------------------------
// Start and stop

bool HidrawFuse::Impl::Start(const std::string& directory, const std::string& vhidDirectory, std::string* error) {
  // Stop copes with a start that got only part of the way, since it tests each thing before it
  // undoes it. The message is stored first.
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    Stop();
    return false;
  };
  std::string why;
  if (!HidrawFuse::Available(&why)) return fail(why);
  directory_ = directory;
  vhidDirectory_ = vhidDirectory;
  devRoot_ = directory + "/dev";
  std::error_code ec;
  // Comes first because a dead mount makes the next two steps fail. It is the leftover of a
  // program that ended without unmounting.
  if (IsStaleMount(devRoot_)) LazyUnmount(devRoot_);
  fs::create_directories(devRoot_, ec);
  if (IsMountPoint(devRoot_)) return fail(devRoot_ + " is in use by another virtual key program");
  // Set only after the mount check. Stop removes the tree that sysRoot_ names, and a start refused
  // there would otherwise delete the files of the program still using the directory.
  sysRoot_ = directory + "/sys";
  // A tree left by a run that was killed goes; every node starts afresh.
  fs::remove_all(sysRoot_, ec);
  fs::create_directories(fs::path(sysRoot_) / "class/hidraw", ec);
  fs::create_directories(fs::path(sysRoot_) / kControllerPath, ec);
  if (ec) return fail("cannot make " + sysRoot_ + ": " + ec.message());
  ::clock_gettime(CLOCK_REALTIME, &rootChanged_);

  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0 || ::pipe2(fuseStop_, O_NONBLOCK | O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // The watch is set before the directory is scanned. A socket made in between is then seen twice
  // rather than missed, and AddNodeLocked ignores the second sight.
  if (inotify_ < 0 || ::inotify_add_watch(inotify_, vhidDirectory_.c_str(),
                                          IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
    return fail("cannot watch " + vhidDirectory_ + ": " + std::strerror(errno));
  }

  std::vector<std::string> arguments = {"vireo-virtual-key", "-o",
                                        "fsname=vireo-hidraw,subtype=vireo-hidraw,default_permissions"};
  // Other users reach the nodes as they reach real ones; the mode bits decide.
  if (::geteuid() == 0) arguments.back() += ",allow_other";
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  // The argument array points into the strings of `arguments`, so that vector must stay unchanged
  // until the session has been made.
  session_ = fuse_session_new(&args, &kOperations, sizeof kOperations, this);
  fuse_opt_free_args(&args);
  if (session_ == nullptr) return fail("cannot start a FUSE session");
  if (fuse_session_mount(session_, devRoot_.c_str()) != 0) {
    // Destroyed here and cleared, so that Stop does not try to unmount something that was never
    // mounted.
    fuse_session_destroy(session_);
    session_ = nullptr;
    return fail("cannot mount FUSE at " + devRoot_);
  }
  fuseThread_ = std::thread([this] { FuseLoop(); });
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Runs before the I/O thread starts, while the FUSE thread may already be serving the mount;
    // hence the lock.
    ScanDirectoryLocked();
  }
  ioThread_ = std::thread([this] { IoThread(); });
  return true;
}

// Undoes Start in an order that lets waiting requests be answered while the session still exists.
// It can be called twice, or after a failed start, because each step tests whether there is
// anything to do.
void HidrawFuse::Impl::Stop() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    stopping_ = true;
  }
  if (wake_[1] >= 0) WakeIo();
  // Joined without the lock, which the thread needs in order to see stopping_ and leave.
  if (ioThread_.joinable()) ioThread_.join();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Answers the waiting reads and feature requests with ENODEV, so no host program stays blocked
    // on the mount while it is taken down.
    for (auto& [id, file] : files_) FileGoneLocked(file);
    std::vector<std::string> sockets;
    // Paths are copied first because RemoveNodeLocked erases from nodes_, which would break this
    // loop and leave its own argument dangling.
    for (const auto& [ino, node] : nodes_) sockets.push_back(node.socketPath);
    for (const std::string& socket : sockets) RemoveNodeLocked(socket);
  }
  // A byte in this pipe is what ends FuseLoop; its poll has no timeout and would otherwise sleep
  // until the next request.
  if (fuseStop_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fuseStop_[1], &byte, 1);
  }
  if (fuseThread_.joinable()) fuseThread_.join();
  if (session_ != nullptr) {
    // Lazily, so that files still open do not keep the mount; closing the
    // device then aborts what they wait for.
    fuse_session_unmount(session_);
    fuse_session_destroy(session_);
    session_ = nullptr;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Both threads have ended, so nothing can add to these entries now. A poll handle may have
    // been stored after the file was marked gone, and it is freed here.
    for (auto& [id, file] : files_) {
      if (file.fd >= 0) ::close(file.fd);
      if (file.poll != nullptr) fuse_pollhandle_destroy(file.poll);
    }
    files_.clear();
  }
  if (inotify_ >= 0) ::close(inotify_);
  inotify_ = -1;
  for (int* pipe : {wake_, fuseStop_}) {
    for (int i = 0; i < 2; ++i) {
      if (pipe[i] >= 0) ::close(pipe[i]);
      // Reset to -1 so that a second call neither writes to nor closes a number that may since
      // belong to another file.
      pipe[i] = -1;
    }
  }
  if (!sysRoot_.empty()) {
    std::error_code ec;
    fs::remove_all(sysRoot_, ec);
  }
  // Callers waiting for nodes to vanish look again now that the tables are empty.
  changed_.notify_all();
}

// The session's own loop, so that it ends when asked even while files stay
// open on the mount (which keeps the device from reporting the unmount).
void HidrawFuse::Impl::FuseLoop() {
  // One buffer serves the whole loop: libfuse allocates its memory at the first receive and uses
  // it again, so it is freed once at the end.
  fuse_buf buffer{};
  while (!fuse_session_exited(session_)) {
    pollfd fds[2] = {{fuse_session_fd(session_), POLLIN, 0}, {fuseStop_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The stop pipe is looked at before the session, so a stop takes effect even when more
    // requests are waiting.
    if (ready < 0 || fds[1].revents != 0) break;
    // A hang-up with input still pending does not end the loop; those requests are read first.
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) break;
    const int received = fuse_session_receive_buf(session_, &buffer);
    if (received == -EINTR || received == -EAGAIN) continue;
    // Zero means that the file system was unmounted from outside, a negative number that the
    // device failed.
    if (received <= 0) break;
    fuse_session_process_buf(session_, &buffer);
  }
  std::free(buffer.mem);
}

// ---------------------------------------------------------------------------
// Nodes and their sysfs entries

void HidrawFuse::Impl::ScanDirectoryLocked() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(vhidDirectory_, ec)) {
    if (!entry.is_socket(ec)) continue;
    // A socket left by a key that died gets no node.
    const std::string path = entry.path().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name and its closing zero byte must fit the address field. A longer path is skipped
    // without a message.
    if (path.size() >= sizeof address.sun_path) continue;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // A socket file stays on disk after its program has died, and only a successful connection
    // proves that someone listens. The probe is closed at once and sends nothing.
    const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (live) AddNodeLocked(entry.path().filename().string());
  }
}

void HidrawFuse::Impl::AddNodeLocked(const std::string& file) {
  const auto id = ParseSocketName(file);
  if (!id) return;
  const std::string socketPath = vhidDirectory_ + "/" + file;
  // The same socket can be reported by the scan and by a directory event; the second report ends
  // here.
  if (FindBySocketLocked(socketPath) != nullptr) return;

  NodeEntry node;
  node.ino = nextIno_++;
  node.id = *id;
  node.socketPath = socketPath;
  node.mode = nodeMode_;
  node.uid = ::geteuid();
  node.gid = ::getegid();
  unsigned minor = 0;
  while (minorsInUse_.count(minor) != 0) ++minor;  // the lowest free one, as the kernel picks it
  node.minor = minor;
  node.name = "hidraw" + std::to_string(minor);
  // Counts up with each node and does not go back, so a key plugged again gets a new HID name even
  // when it receives the same minor number.
  const unsigned sequence = nextSequence_++;
  char hidName[32];
  std::snprintf(hidName, sizeof hidName, "0003:%04X:%04X.%04X", unsigned{id->vendorId}, unsigned{id->productId},
                sequence & 0xFFFF);
  node.hidName = hidName;
  ::clock_gettime(CLOCK_REALTIME, &node.changed);

  UsbDevice& usb = usbDevices_[id->serial];
  // The entry stays when a device goes, so the same serial returns on the same port, as a key put
  // back into its socket would.
  if (usb.port == 0) usb.port = nextPort_++;
  // A key without an interface number is shown as interface 0, its only one.
  const int interfaceNumber = std::max(0, id->interfaceNumber);
  node.usbDevice = "1-" + std::to_string(usb.port);
  const fs::path sys(sysRoot_);
  const fs::path usbDir = sys / kControllerPath / "usb1" / node.usbDevice;
  node.interfaceDir = usbDir / (node.usbDevice + ":1." + std::to_string(interfaceNumber));
  node.hidDir = node.interfaceDir / node.hidName;
  const fs::path nodeDir = node.hidDir / "hidraw" / node.name;

  std::error_code ec;
  // Makes the missing parents too, from the USB device down to the node's own directory; the files
  // below rely on them.
  fs::create_directories(nodeDir, ec);
  if (ec) {
    std::fprintf(stderr, "vireo-virtual-key: cannot make %s: %s\n", nodeDir.c_str(), ec.message().c_str());
    // Returns before the minor and the interface are counted and before the node is stored, so a
    // failed attempt takes neither away from later ones.
    return;
  }
  char number[16];
  std::snprintf(number, sizeof number, "%2d\n", UsbInterfaceCountLocked(*id));
  // The device's files are written again for each of its interfaces, with the same values apart
  // from an interface count set in between.
  WriteFile(usbDir / "bNumInterfaces", number);
  WriteFile(usbDir / "idVendor", Hex4(id->vendorId, false) + "\n");
  WriteFile(usbDir / "idProduct", Hex4(id->productId, false) + "\n");
  WriteFile(usbDir / "serial", id->serial + "\n");
  WriteFile(usbDir / "product", std::string(kProductName) + "\n");
  std::snprintf(number, sizeof number, "%02x\n", static_cast<unsigned>(interfaceNumber));
  WriteFile(node.interfaceDir / "bInterfaceNumber", number);
  WriteFile(node.interfaceDir / "bInterfaceClass", "03\n");
  const std::vector<uint8_t>& descriptor = id->ctaphid ? kCtaphidDescriptor : kFeatureDescriptor;
  WriteFile(node.hidDir / "report_descriptor", std::string(descriptor.begin(), descriptor.end()));
  const std::string vendor = Hex4(id->vendorId, true);
  const std::string product = Hex4(id->productId, true);
  WriteFile(node.hidDir / "uevent", "DRIVER=hid-generic\nHID_ID=0003:0000" + vendor + ":0000" + product +
                                        "\nHID_NAME=" + kProductName + "\nHID_PHYS=usb-0000:00:14.0-" +
                                        std::to_string(usb.port) + "/input" + std::to_string(interfaceNumber) +
                                        "\nHID_UNIQ=" + id->serial + "\nMODALIAS=hid:b0003g0001v0000" + vendor +
                                        "p0000" + product + "\n");
  WriteFile(nodeDir / "dev", std::to_string(kHidrawMajor) + ":" + std::to_string(minor) + "\n");
  WriteFile(nodeDir / "uevent", "MAJOR=" + std::to_string(kHidrawMajor) + "\nMINOR=" + std::to_string(minor) +
                                    "\nDEVNAME=" + node.name + "\n");
  // Relative links keep the tree usable wherever its root lies. From hidraw/hidraw0 the device
  // link leads two levels up, to the HID directory.
  fs::create_directory_symlink(fs::relative(node.hidDir, nodeDir), nodeDir / "device", ec);
  fs::create_directory_symlink(fs::relative(sys / "class/hidraw", nodeDir), nodeDir / "subsystem", ec);

  minorsInUse_.insert(minor);
  ++usb.interfaces;
  const fuse_ino_t ino = node.ino;
  const std::string name = node.name;
  const fs::path target = fs::relative(nodeDir, sys / "class/hidraw");
  // The node moves into the table here, which is why its inode and name were copied above for the
  // steps that follow.
  nodes_.emplace(ino, std::move(node));
  ::clock_gettime(CLOCK_REALTIME, &rootChanged_);
  // Last: the class entry, which is what makes the node listed.
  fs::create_directory_symlink(target, sys / "class/hidraw" / name, ec);
  changed_.notify_all();
}

// Takes a node out of both trees and ends its open files; a path without a node changes nothing.
void HidrawFuse::Impl::RemoveNodeLocked(const std::string& socketPath) {
  auto it = std::find_if(nodes_.begin(), nodes_.end(),
                         [&](const auto& entry) { return entry.second.socketPath == socketPath; });
  if (it == nodes_.end()) return;
  NodeEntry& node = it->second;
  std::error_code ec;
  const fs::path sys(sysRoot_);
  fs::remove(sys / "class/hidraw" / node.name, ec);  // first: no longer listed
  for (auto& [id, file] : files_) {
    // The files stay in files_ with `gone` set, since the host still holds its descriptors and
    // Release will ask for them.
    if (file.ino == node.ino) FileGoneLocked(file);
  }
  fs::remove_all(node.hidDir, ec);
  fs::remove_all(node.interfaceDir, ec);
  auto usb = usbDevices_.find(node.id.serial);
  // The USB device directory goes with its last interface. Until then the other interface's
  // entries below it are still in use.
  if (usb != usbDevices_.end() && --usb->second.interfaces <= 0) {
    fs::remove_all(sys / kControllerPath / "usb1" / node.usbDevice, ec);
    usb->second.interfaces = 0;
  }
  // Free again for the next node, as the lowest unused minor is taken.
  minorsInUse_.erase(node.minor);
  nodes_.erase(it);
  ::clock_gettime(CLOCK_REALTIME, &rootChanged_);
  changed_.notify_all();
}

// ---------------------------------------------------------------------------
// The I/O thread: the vhid directory and the connections of the open files

void HidrawFuse::Impl::IoThread() {
  // fds[0] is the wake pipe and fds[1] the directory watch. From index 2 on, fds[k] belongs to the
  // file whose number is ids[k - 2], so the two lists must grow together.
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  while (true) {
    int timeoutMs = -1;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (stopping_) return;
      const auto now = Clock::now();
      fds.clear();
      ids.clear();
      fds.push_back({wake_[0], POLLIN, 0});
      fds.push_back({inotify_, POLLIN, 0});
      for (auto& [id, file] : files_) {
        // Feature requests the key left unanswered fail as a control transfer does.
        while (!file.features.empty() && file.features.front().deadline <= now) {
          fuse_reply_err(file.features.front().req, ETIMEDOUT);
          file.features.pop_front();
          // The key may still answer this request. The answer is then counted off instead of going
          // to a newer request.
          ++file.staleAnswers;
        }
        if (!file.features.empty()) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(file.features.front().deadline - now);
          // The cast cuts off fractions, so 0.4 ms left would become 0 and the loop would spin
          // until the deadline. One more millisecond makes poll return just after it.
          const int ms = static_cast<int>(left.count()) + 1;
          // The earliest deadline among the files sets the wait. With no feature request pending
          // it stays at -1 and poll sleeps until something happens.
          timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
        }
        // A full queue leaves the key's further reports on its side until
        // the host reads (a real key sends one per interval; this one bursts).
        if (file.gone || file.fd < 0 || file.input.size() >= kInputQueueLimit) continue;
        fds.push_back({file.fd, POLLIN, 0});
        ids.push_back(id);
      }
    }
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    // A timeout brings no work of its own; the next round finds the expired requests at its start.
    if (ready <= 0) continue;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (stopping_) return;
    if (fds[0].revents != 0) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[1].revents != 0) DrainDirectoryEventsLocked();
    for (size_t k = 2; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      auto it = files_.find(ids[k - 2]);
      // The lock was free during poll, so the file may have been released meanwhile and its
      // descriptor number given to another one. Its number and its descriptor must both still fit.
      if (it == files_.end() || it->second.fd != fds[k].fd) continue;
      OnConnectionReadable(it->first, it->second);
    }
  }
}

// The events of the vhid directory, as far as they have come. Also run by
// the waits, so that a key that has just plugged (its sockets made, their
// events queued) is seen at once, and an old node of a socket that was
// replaced never passes for the new one.
void HidrawFuse::Impl::DrainDirectoryEventsLocked() {
  // A wait can be called before Start or after Stop, when there is no watch to read.
  if (inotify_ < 0) return;
  alignas(inotify_event) char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(inotify_, buffer, sizeof buffer)) > 0) {
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      // Events vary in length: a fixed head and then the name with its padding, which event->len
      // counts. The step is taken before the `continue` below.
      p += sizeof(inotify_event) + event->len;
      // An event without a name concerns the directory itself and not a socket in it.
      if (event->len == 0) continue;
      const std::string name = event->name;
      if ((event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        struct stat info{};
        const std::string path = vhidDirectory_ + "/" + name;
        // The socket may be gone again by the time its event is read, so the file is looked at
        // now. There is no trial connection here, because a new socket may not listen yet; Open
        // retries instead.
        if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) AddNodeLocked(name);
      } else if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
        RemoveNodeLocked(vhidDirectory_ + "/" + name);
      }
    }
  }
}

// Stops at a full queue. What is left stays in the socket, and the key notices once its own side
// fills up.
void HidrawFuse::Impl::OnConnectionReadable(uint64_t, OpenFile& file) { TakeMessagesLocked(file, true); }

// What the key sent on a file's connection. `bounded`: stop at a full input
// queue (the rest waits in the socket); unbounded when the key has gone, so
// that the reports it sent before are still read, as hidraw hands out what
// it queued before the device went.
void HidrawFuse::Impl::TakeMessagesLocked(OpenFile& file, bool bounded) {
  while (file.fd >= 0) {
    if (bounded && file.input.size() >= kInputQueueLimit) return;  // read again once the host has read
    // The 16 spare bytes let a message that is too long show a length other than 66, so that it is
    // ignored. With an exact buffer it would be cut and pass for a report.
    uint8_t message[1 + kReportWithId + 16];
    const ssize_t n = ::recv(file.fd, message, sizeof message, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {  // the key closed the connection: it has gone
      // FileGoneLocked itself calls this method to empty the socket. The flag keeps the end of
      // that pass from starting the same work again.
      if (!file.closing) FileGoneLocked(file);
      return;
    }
    const auto length = static_cast<size_t>(n);
    const char type = static_cast<char>(message[0]);
    if (type == 'I' && length == 1 + kReportWithId) {
      // Unnumbered reports: hidraw hands over the 64 bytes without the id.
      std::array<uint8_t, kReportBytes> report{};
      // Skips two bytes, the message type and the report id.
      std::memcpy(report.data(), message + 2, kReportBytes);
      if (!file.reads.empty()) {
        const auto [req, size] = file.reads.front();
        file.reads.pop_front();
        // A shorter read gets the start of the report and the rest is lost, since the report has
        // already left the queue.
        fuse_reply_buf(req, reinterpret_cast<const char*>(report.data()), std::min(size, kReportBytes));
      } else {
        file.input.push_back(report);
        NotifyPollLocked(file);
      }
    } else if (type == 'A' && length == 5) {
      // Timed-out requests are older than those still pending, so the first answers to arrive are
      // theirs.
      if (file.staleAnswers > 0) {
        --file.staleAnswers;
        continue;
      }
      if (file.features.empty()) continue;
      const PendingFeature pending = file.features.front();
      file.features.pop_front();
      // The status comes with its high byte first: 00 00 00 1F is 31 and becomes EPIPE.
      const uint32_t status = (uint32_t{message[1]} << 24) | (uint32_t{message[2]} << 16) |
                              (uint32_t{message[3]} << 8) | message[4];
      if (status == 0 && !pending.get) {
        // The buffer goes back as it came: nothing to copy out.
        fuse_reply_ioctl(pending.req, static_cast<int>(pending.length), nullptr, 0);
      } else {
        // A successful get brings its data in an F message. A bare status of zero in answer to one
        // holds nothing to return and is reported as EIO.
        fuse_reply_err(pending.req, status == 0 ? EIO : ErrnoForStatus(status));
      }
    } else if (type == 'F' && length == 1 + kReportWithId) {
      if (file.staleAnswers > 0) {
        --file.staleAnswers;
        continue;
      }
      if (file.features.empty()) continue;
      const PendingFeature pending = file.features.front();
      file.features.pop_front();
      if (!pending.get) {
        // Data in answer to a set does not fit the request, so the set fails.
        fuse_reply_err(pending.req, EIO);
        continue;
      }
      // The report goes back with its id byte in front, cut to the caller's buffer: 33 bytes asked
      // for give 33, a larger buffer gets 65.
      const size_t count = std::min(pending.length, kReportWithId);
      fuse_reply_ioctl(pending.req, static_cast<int>(count), message + 1, count);
    }
    // Anything else from the key is not a report: ignored.
  }
}

// Ends a file whose key has gone: takes in the reports still in the socket, then fails what waits.
// The entry is not erased, so callers can go on using their reference to it.
void HidrawFuse::Impl::FileGoneLocked(OpenFile& file) {
  if (file.gone || file.closing) return;
  file.closing = true;
  TakeMessagesLocked(file, false);
  // Set after the last messages were taken in, so that reports which arrived in time still answer
  // waiting reads before the rest get ENODEV.
  file.gone = true;
  for (const auto& [req, size] : file.reads) fuse_reply_err(req, ENODEV);
  file.reads.clear();
  for (const PendingFeature& pending : file.features) fuse_reply_err(pending.req, ENODEV);
  file.features.clear();
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  // Wakes a host that sleeps in poll, which then sees the error and hang-up flags.
  NotifyPollLocked(file);
}

void HidrawFuse::Impl::NotifyPollLocked(OpenFile& file) {
  if (file.poll == nullptr) return;
  // A handle serves for one notice. The kernel then asks again through Poll and brings a new
  // handle if the host still waits.
  fuse_lowlevel_notify_poll(file.poll);
  fuse_pollhandle_destroy(file.poll);
  file.poll = nullptr;
}

// ---------------------------------------------------------------------------
// FUSE operations

void HidrawFuse::Impl::Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Nodes have no children, so a lookup below one of them finds nothing.
  NodeEntry* node = parent == FUSE_ROOT_ID ? FindByNameLocked(name) : nullptr;
  if (node == nullptr) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const fuse_entry_param entry = EntryLocked(*node);
  fuse_reply_entry(req, &entry);
}

void HidrawFuse::Impl::GetAttr(fuse_req_t req, fuse_ino_t ino) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The root has no entry in nodes_ and is answered from fixed values. Its times change whenever a
  // node comes or goes.
  if (ino == FUSE_ROOT_ID) {
    struct stat attr{};
    attr.st_ino = FUSE_ROOT_ID;
    attr.st_mode = S_IFDIR | 0755;
    attr.st_nlink = 2;
    attr.st_atim = attr.st_mtim = attr.st_ctim = rootChanged_;
    fuse_reply_attr(req, &attr, 0);
    return;
  }
  const auto it = nodes_.find(ino);
  if (it == nodes_.end()) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const struct stat attr = AttrLocked(it->second);
  fuse_reply_attr(req, &attr, 0);
}

void HidrawFuse::Impl::SetAttr(fuse_req_t req, fuse_ino_t ino, const struct stat* attr, int toSet) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto it = nodes_.find(ino);
  if (it == nodes_.end()) {
    fuse_reply_err(req, ino == FUSE_ROOT_ID ? EPERM : ENOENT);
    return;
  }
  // chmod and chown as on a device node (the kernel checked who may); a
  // truncation (an open with O_TRUNC) changes nothing on a device.
  NodeEntry& node = it->second;
  // The masked bits leave out the file type, which AttrLocked adds itself. The change lasts as
  // long as the node; a key plugged again starts with nodeMode_.
  if ((toSet & FUSE_SET_ATTR_MODE) != 0) node.mode = attr->st_mode & 07777;
  if ((toSet & FUSE_SET_ATTR_UID) != 0) node.uid = attr->st_uid;
  if ((toSet & FUSE_SET_ATTR_GID) != 0) node.gid = attr->st_gid;
  ::clock_gettime(CLOCK_REALTIME, &node.changed);
  const struct stat out = AttrLocked(node);
  fuse_reply_attr(req, &out, 0);
}

void HidrawFuse::Impl::ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset) {
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  std::vector<std::pair<std::string, struct stat>> entries;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    struct stat dir{};
    dir.st_ino = FUSE_ROOT_ID;
    // For listing entries the kernel uses only the inode number and the type bits of this
    // structure.
    dir.st_mode = S_IFDIR;
    entries.emplace_back(".", dir);
    entries.emplace_back("..", dir);
    for (const auto& [nodeIno, node] : nodes_) entries.emplace_back(node.name, AttrLocked(node));
  }
  // The listing is a copy, so the buffer can be filled without holding the lock.
  std::vector<char> buffer(size);
  size_t used = 0;
  for (size_t i = static_cast<size_t>(std::max<off_t>(0, offset)); i < entries.size(); ++i) {
    // The offset stored with an entry is where the next call goes on: after entry 1, which is
    // "..", the host comes back with 2 and gets the first node.
    const size_t need = fuse_add_direntry(req, buffer.data() + used, size - used, entries[i].first.c_str(),
                                          &entries[i].second, static_cast<off_t>(i + 1));
    // An entry that does not fit is not written; the call just returns the space it needs. The
    // host fetches it next time, and an empty reply marks the end.
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

// Connects to the key without holding the lock, so the I/O thread and the waits go on meanwhile.
// The FUSE thread itself is busy until this ends, about 100 ms of pauses at most.
void HidrawFuse::Impl::Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  std::string socketPath;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto it = nodes_.find(ino);
    if (it == nodes_.end()) {
      fuse_reply_err(req, ENODEV);
      return;
    }
    socketPath = it->second.socketPath;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) {
    fuse_reply_err(req, ENAMETOOLONG);
    return;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = -1;
  // A socket that has just appeared may not listen yet for a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    const int error = errno;
    ::close(fd);
    fd = -1;
    // Only a refusal is worth another try, as the socket exists but does not listen yet. Other
    // errors will not change by waiting.
    if (error != ECONNREFUSED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (fd < 0) {
    fuse_reply_err(req, ENODEV);
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The node may have been removed while the connection was being made. Inodes are not used twice,
  // so finding this one proves that it is the same node.
  if (nodes_.count(ino) == 0) {
    ::close(fd);
    fuse_reply_err(req, ENODEV);
    return;
  }
  const uint64_t id = nextFile_++;
  OpenFile& file = files_[id];
  file.ino = ino;
  file.fd = fd;
  fi->fh = id;
  // Also lets a read return fewer bytes than asked for, without the kernel taking the file size of
  // 0 as its end.
  fi->direct_io = 1;  // every read and write reaches us, none is cached
  fi->nonseekable = 1;
  fi->keep_cache = 0;
  // A failure means that the host's open was interrupted. No Release follows in that case, so the
  // connection has to be closed here.
  if (fuse_reply_open(req, fi) != 0) {
    ::close(fd);
    files_.erase(id);
    return;
  }
  // The I/O thread is asleep in poll on its old list and would not watch this connection until
  // something else woke it.
  WakeIo();
}

// The last descriptor of this open was closed. Its connection ends with it, which is how the key
// learns of it.
void HidrawFuse::Impl::Release(fuse_req_t req, fuse_file_info* fi) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = files_.find(fi->fh);
    if (it != files_.end()) {
      OpenFile& file = it->second;
      // These requests must be answered before the entry goes, because nothing else holds on to
      // them.
      for (const auto& [pending, size] : file.reads) fuse_reply_err(pending, EBADF);
      for (const PendingFeature& pending : file.features) fuse_reply_err(pending.req, EBADF);
      if (file.fd >= 0) ::close(file.fd);
      if (file.poll != nullptr) fuse_pollhandle_destroy(file.poll);
      files_.erase(it);
    }
  }
  // Makes the I/O thread build its list again without the descriptor that was just closed.
  WakeIo();
  fuse_reply_err(req, 0);
}

// Gives one report for each call. With nothing queued, a blocking read is kept and answered later
// by the I/O thread, or by whatever ends the file.
void HidrawFuse::Impl::Read(fuse_req_t req, size_t size, fuse_file_info* fi) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = files_.find(fi->fh);
  if (it == files_.end()) {
    fuse_reply_err(req, EBADF);
    return;
  }
  OpenFile& file = it->second;
  // Reports queued before the key went are still read; then ENODEV.
  if (!file.input.empty()) {
    const bool wasFull = file.input.size() >= kInputQueueLimit;
    const auto report = file.input.front();
    file.input.pop_front();
    fuse_reply_buf(req, reinterpret_cast<const char*>(report.data()), std::min(size, kReportBytes));
    // The I/O thread stops watching a connection whose queue is full. Once 64 has become 63 it has
    // to be told to look again; at lower counts it is watching already.
    if (wasFull) WakeIo();
    return;
  }
  if (file.gone) {
    fuse_reply_err(req, ENODEV);
    return;
  }
  if ((fi->flags & O_NONBLOCK) != 0) {
    fuse_reply_err(req, EAGAIN);
    return;
  }
  // Queued before the interrupt handler is set. A signal that has already arrived calls the
  // handler on the spot, and it must find the request here to answer it.
  file.reads.emplace_back(req, size);
  fuse_req_interrupt_func(req, OnInterrupt, this);
}

void HidrawFuse::Impl::Interrupted(fuse_req_t req) {
  // A signal ended the wait of a blocking read.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto& [id, file] : files_) {
    // A request that is no longer queued has been answered in the meantime; a second answer would
    // be an error, so nothing is done.
    auto it = std::find_if(file.reads.begin(), file.reads.end(), [&](const auto& r) { return r.first == req; });
    if (it != file.reads.end()) {
      file.reads.erase(it);
      fuse_reply_err(req, EINTR);
      return;
    }
  }
}

void HidrawFuse::Impl::Write(fuse_req_t req, const char* buffer, size_t size, fuse_file_info* fi) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = files_.find(fi->fh);
  if (it == files_.end()) {
    fuse_reply_err(req, EBADF);
    return;
  }
  OpenFile& file = it->second;
  if (file.gone) {
    fuse_reply_err(req, ENODEV);
    return;
  }
  // The buffer holds the report id and at least one byte of data. A size past hidraw's own limit
  // is an invalid argument, one between that and 65 bytes a failed transfer.
  if (size < 2 || size > kHidMaxBuffer) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  if (size > kReportWithId) {  // longer than the interface's output report: the transfer fails
    fuse_reply_err(req, EIO);
    return;
  }
  // The remaining bytes are zero, and the message goes out at full length, so a short report
  // reaches the key padded with zeros.
  uint8_t message[1 + kReportWithId] = {'W'};
  std::memcpy(message + 1, buffer, size);
  if (!SendToKeyLocked(req, file, message, sizeof message)) return;
  // Reports the host's own size, not the padded one, as a caller takes a different number for a
  // partial write.
  fuse_reply_write(req, size);
}

// When this returns false the request has been answered already, and the caller must not touch it
// again.
bool HidrawFuse::Impl::SendToKeyLocked(fuse_req_t req, OpenFile& file, const uint8_t* message, size_t length) {
  if (::send(file.fd, message, length, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(length)) return true;
  const int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK) {
    // The report was not sent, but the connection stays open and the host may try again.
    fuse_reply_err(req, ETIMEDOUT);
  } else {
    // The request being sent is not yet in the file's queues, so this call does not answer it and
    // the next line has to.
    FileGoneLocked(file);
    fuse_reply_err(req, ENODEV);
  }
  return false;
}

void HidrawFuse::Impl::Ioctl(fuse_req_t req, unsigned int cmd, fuse_file_info* fi, unsigned flags,
                             const void* in, size_t inSize, size_t outSize) {
  if ((flags & FUSE_IOCTL_COMPAT) != 0 || _IOC_TYPE(cmd) != 'H') {
    fuse_reply_err(req, ENOTTY);
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = files_.find(fi->fh);
  if (it == files_.end()) {
    fuse_reply_err(req, EBADF);
    return;
  }
  OpenFile& file = it->second;
  const auto node = nodes_.find(file.ino);
  // Reports still waiting in `input` do not matter here: unlike Read, an ioctl fails as soon as
  // the key has gone.
  if (file.gone || node == nodes_.end()) {
    fuse_reply_err(req, ENODEV);
    return;
  }
  const NodeEntry& entry = node->second;
  const std::vector<uint8_t>& descriptor = entry.id.ctaphid ? kCtaphidDescriptor : kFeatureDescriptor;
  // The command number itself carries the caller's buffer size, which is how the variable-length
  // requests below learn it.
  const size_t size = _IOC_SIZE(cmd);

  auto replyString = [&](const std::string& text) {
    // As the kernel: the string with its NUL, cut to the caller's length.
    const size_t count = std::min(text.size() + 1, size);
    // The result is the number of bytes including the closing zero: "key7" gives 5 for a large
    // buffer. With a buffer of 3 it gives 3 and no closing zero.
    fuse_reply_ioctl(req, static_cast<int>(count), text.c_str(), std::min(count, outSize));
  };

  if (cmd == HIDIOCGRDESCSIZE) {
    const int value = static_cast<int>(descriptor.size());
    fuse_reply_ioctl(req, 0, &value, sizeof value);
    return;
  }
  if (cmd == HIDIOCGRDESC) {
    // The kernel reads the size the caller asks for from the structure; a
    // FUSE file gets no input for a read-only ioctl, so the whole descriptor
    // goes back with its size.
    hidraw_report_descriptor out{};
    out.size = static_cast<uint32_t>(descriptor.size());
    std::memcpy(out.value, descriptor.data(), descriptor.size());
    fuse_reply_ioctl(req, 0, &out, std::min(outSize, sizeof out));
    return;
  }
  if (cmd == HIDIOCGRAWINFO) {
    hidraw_devinfo info{};
    info.bustype = 3;  // BUS_USB
    // The kernel's structure has signed 16-bit fields, so an id above 0x7FFF shows as negative
    // until the host casts it back.
    info.vendor = static_cast<int16_t>(entry.id.vendorId);
    info.product = static_cast<int16_t>(entry.id.productId);
    fuse_reply_ioctl(req, 0, &info, std::min(outSize, sizeof info));
    return;
  }
  const unsigned nr = _IOC_NR(cmd);
  const unsigned dir = _IOC_DIR(cmd);
  // Requests of variable length cannot be compared whole, as the size is part of the number.
  // Request number and direction are compared instead.
  if (nr == _IOC_NR(HIDIOCGRAWNAME(0)) && dir == _IOC_READ) {
    replyString(kProductName);
    return;
  }
  if (nr == _IOC_NR(HIDIOCGRAWPHYS(0)) && dir == _IOC_READ) {
    auto usb = usbDevices_.find(entry.id.serial);
    const int port = usb == usbDevices_.end() ? 0 : usb->second.port;
    replyString("usb-0000:00:14.0-" + std::to_string(port) + "/input" +
                std::to_string(std::max(0, entry.id.interfaceNumber)));
    return;
  }
  if (nr == 0x08 && dir == _IOC_READ) {  // HIDIOCGRAWUNIQ(len)
    replyString(entry.id.serial);
    return;
  }
  const bool setFeature = nr == _IOC_NR(HIDIOCSFEATURE(0)) && dir == (_IOC_READ | _IOC_WRITE);
  const bool getFeature = nr == _IOC_NR(HIDIOCGFEATURE(0)) && dir == (_IOC_READ | _IOC_WRITE);
  if (setFeature || getFeature) {
    // A set needs the report id and at least one byte of data, a get just the id. The input must
    // really hold as many bytes as the command claims.
    if (size > kHidMaxBuffer || size < (setFeature ? 2u : 1u) || inSize < size || in == nullptr) {
      fuse_reply_err(req, EINVAL);
      return;
    }
    const auto* bytes = static_cast<const uint8_t*>(in);
    uint8_t message[1 + kReportWithId] = {};
    size_t messageLength = 0;
    if (setFeature) {
      if (size > kReportWithId) {  // longer than the feature report: the key stalls it
        fuse_reply_err(req, EPIPE);
        return;
      }
      message[0] = 'S';
      std::memcpy(message + 1, bytes, size);
      // The key is sent a full report whatever the host's size; the bytes beyond it are the zeros
      // from the initialisation.
      messageLength = 1 + kReportWithId;
    } else {
      message[0] = 'G';
      // A get sends only the report id, the first byte of the caller's buffer.
      message[1] = bytes[0];
      messageLength = 2;
    }
    // Sent before it is queued: on failure the request has been answered, and a queued one would
    // get a second answer. The lock keeps the key's reply from being handled before the entry
    // exists.
    if (!SendToKeyLocked(req, file, message, messageLength)) return;
    // The answer is given later by the I/O thread. New entries go to the back, and all get the
    // same time limit, so the front one is both the next to be answered and the first to expire.
    file.features.push_back({req, getFeature, size, Clock::now() + kFeatureTimeout});
    WakeIo();  // the I/O thread watches the deadline
    return;
  }
  if (nr == 0x09 || nr == 0x0A || nr == 0x0B || nr == 0x0C) {
    // Input and output reports over the control pipe: these keys stall them.
    fuse_reply_err(req, EPIPE);
    return;
  }
  fuse_reply_err(req, ENOTTY);
}

void HidrawFuse::Impl::Poll(fuse_req_t req, fuse_file_info* fi, fuse_pollhandle* ph) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = files_.find(fi->fh);
  if (it == files_.end()) {
    if (ph != nullptr) fuse_pollhandle_destroy(ph);
    fuse_reply_poll(req, POLLERR | POLLHUP);
    return;
  }
  OpenFile& file = it->second;
  // Writing is reported as possible even after the key has gone; the write itself then returns
  // ENODEV.
  unsigned revents = POLLOUT | POLLWRNORM;  // hidraw is always writable
  if (!file.input.empty()) revents |= POLLIN | POLLRDNORM;
  if (file.gone) revents |= POLLERR | POLLHUP;
  if (ph != nullptr) {
    // One handle is kept for each file. A newer one replaces it, and the old one has to be freed
    // here because nothing else refers to it.
    if (file.poll != nullptr) fuse_pollhandle_destroy(file.poll);
    file.poll = ph;
  }
  // Answers at once with the present state. If nothing is ready, the stored handle later tells the
  // kernel to ask again.
  fuse_reply_poll(req, revents);
}

// ---------------------------------------------------------------------------
// Public face

HidrawFuse::HidrawFuse() : impl_(std::make_unique<Impl>()) {}
HidrawFuse::~HidrawFuse() = default;

// Opening the device proves both that FUSE is present and that this user may use it. Whether a
// mount will succeed shows only in Start.
bool HidrawFuse::Available(std::string* why) {
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (why != nullptr) *why = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

bool HidrawFuse::Start(const std::string& directory, const std::string& vhidDirectory, std::string* error) {
  return impl_->Start(directory, vhidDirectory, error);
}
void HidrawFuse::Stop() { impl_->Stop(); }
void HidrawFuse::SetInterfaceCount(const std::string& serial, int count) { impl_->SetInterfaceCount(serial, count); }
void HidrawFuse::SetNodeMode(mode_t mode) { impl_->SetNodeMode(mode); }
std::optional<std::vector<HidrawFuse::Node>> HidrawFuse::WaitForNodes(const std::vector<std::string>& socketPaths,
                                                                      std::chrono::milliseconds timeout) const {
  return impl_->WaitForNodes(socketPaths, timeout);
}
bool HidrawFuse::WaitUntilGone(const std::vector<std::string>& socketPaths, std::chrono::milliseconds timeout) const {
  return impl_->WaitUntilGone(socketPaths, timeout);
}
std::vector<HidrawFuse::Node> HidrawFuse::Nodes() const { return impl_->Nodes(); }
std::string HidrawFuse::SysfsRoot() const { return impl_->SysfsRoot(); }
std::string HidrawFuse::DevRoot() const { return impl_->DevRoot(); }

}  // namespace vireo::vk
