#include "platform/HidHidraw.h"

#include <dirent.h>
#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "support/Hex.h"
#include "support/Result.h"

namespace vireo::hid {
namespace {

constexpr uint16_t kBusUsb = 0x0003;
constexpr size_t kLongestReport = 16384;  // the kernel's HID_MAX_BUFFER_SIZE

std::string ToLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Basename(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Dirname(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::optional<std::string> RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

std::optional<std::string> ReadTextFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  return text;
}

std::optional<unsigned long> ReadNumberFile(const std::string& path, int base) {
  const auto text = ReadTextFile(path);
  if (!text) return std::nullopt;
  const char* begin = text->c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(begin, &end, base);
  if (end == begin || errno != 0) return std::nullopt;
  return value;
}

// The kernel names a HID device "BBBB:VVVV:PPPP.NNNN" (bus, vendor,
// product, sequence number).
struct HidDeviceName {
  uint16_t bus = 0;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
};

std::optional<HidDeviceName> ParseHidDeviceName(const std::string& name) {
  uint32_t bus = 0;
  uint32_t vendorId = 0;
  uint32_t productId = 0;
  uint32_t sequence = 0;
  if (name.size() < 16 || name[4] != ':' || name[9] != ':' || name[14] != '.') return std::nullopt;
  if (!hex::ParseNumberAt(name, 0, 4, &bus) || !hex::ParseNumberAt(name, 5, 4, &vendorId) ||
      !hex::ParseNumberAt(name, 10, 4, &productId) ||
      !hex::ParseNumberAt(name, 15, name.size() - 15, &sequence)) {
    return std::nullopt;
  }
  return HidDeviceName{static_cast<uint16_t>(bus), static_cast<uint16_t>(vendorId),
                       static_cast<uint16_t>(productId)};
}

uint32_t OpenError(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return result::kOsFileNotFound;
    case EACCES:
    case EPERM:
      return result::kOsAccessDenied;
    default:
      return result::kOsGenFailure;
  }
}

// One opened hidraw node. Every call is a single system call (or a poll
// and a read), each atomic in the kernel, so concurrent calls on one
// handle need no lock of ours. hidapi's device calls are not used here:
// they keep a per-handle error string that concurrent calls would race on,
// and they do not leave errno for the OS code the transports expect.
class HidrawDevice final : public IHidDevice {
 public:
  HidrawDevice(int fd, Access access, ReportLengths lengths)
      : fd_(fd), access_(access), lengths_(lengths) {}
  ~HidrawDevice() override { ::close(fd_); }
  HidrawDevice(const HidrawDevice&) = delete;
  HidrawDevice& operator=(const HidrawDevice&) = delete;

  uint32_t WriteOutputReport(const uint8_t* report) override {
    // Without read/write access the system refuses interrupt I/O.
    if (access_ == Access::None) return result::kOsAccessDenied;
    if (report == nullptr) return result::kOsGenFailure;
    for (;;) {
      // Report id first, as hidraw expects it (0 for an unnumbered device).
      const ssize_t written = ::write(fd_, report, kReportLength);
      if (written == static_cast<ssize_t>(kReportLength)) return result::kOk;
      if (written < 0 && errno == EINTR) continue;
      return written < 0 ? ReportTransferError(errno) : result::kOsGenFailure;
    }
  }

  int ReadInputReport(uint8_t* buffer, size_t capacity, int timeoutMs, uint32_t* osError) override {
    uint32_t unused = result::kOk;
    uint32_t& error = osError != nullptr ? *osError : unused;
    error = result::kOk;
    if (access_ == Access::None) {
      error = result::kOsAccessDenied;
      return -1;
    }
    if (buffer == nullptr || capacity < lengths_.input) {
      error = result::kOsGenFailure;
      return -1;
    }
    // hidraw queues reports per open file, so a report that arrives after
    // a time-out waits in the kernel for the next read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int waitMs = -1;
      if (timeoutMs >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        waitMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
      }
      pollfd fds{fd_, POLLIN, 0};
      const int ready = ::poll(&fds, 1, waitMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        error = ReportTransferError(errno);
        return -1;
      }
      if (ready == 0) {
        error = result::kOsSemTimeout;
        return 0;
      }
      if ((fds.revents & POLLIN) == 0) {  // POLLHUP/POLLERR: the key has gone
        error = result::kOsDeviceNotConnected;
        return -1;
      }
      // The system delivers every report with its id first, 0 for a device
      // without numbered reports; hidraw leaves that byte out for those.
      const size_t offset = lengths_.numbered ? 0 : 1;
      buffer[0] = 0;
      const ssize_t got = ::read(fd_, buffer + offset, capacity - offset);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) {
        error = ReportTransferError(errno);
        return -1;
      }
      return static_cast<int>(static_cast<size_t>(got) + offset);
    }
  }

  uint32_t SetFeatureReport(const uint8_t* report) override {
    if (report == nullptr) return result::kOsGenFailure;
    uint8_t copy[kReportLength];
    std::memcpy(copy, report, kReportLength);
    for (;;) {
      if (::ioctl(fd_, HIDIOCSFEATURE(kReportLength), copy) >= 0) return result::kOk;
      if (errno != EINTR) return ReportTransferError(errno);
    }
  }

  uint32_t GetFeatureReport(uint8_t* report) override {
    if (report == nullptr) return result::kOsGenFailure;
    for (;;) {
      const int got = ::ioctl(fd_, HIDIOCGFEATURE(kReportLength), report);
      if (got >= 0) {
        // A shorter report leaves the rest zero, as the system pads it.
        if (static_cast<size_t>(got) < kReportLength) {
          std::memset(report + got, 0, kReportLength - static_cast<size_t>(got));
        }
        return result::kOk;
      }
      if (errno != EINTR) return ReportTransferError(errno);
    }
  }

  size_t InputReportLength() const override { return lengths_.input; }
  size_t OutputReportLength() const override { return lengths_.output; }

 private:
  const int fd_;
  const Access access_;
  const ReportLengths lengths_;
};

std::vector<std::string> EnumerateWithHidapi() {
  // hidapi keeps global state; one enumeration at a time.
  static std::mutex hidapiMutex;
  std::lock_guard lock(hidapiMutex);
  static const bool initialised = hid_init() == 0;
  std::vector<std::string> nodes;
  if (!initialised) return nodes;
  hid_device_info* devices = hid_enumerate(0, 0);
  std::set<std::string> seen;  // one entry per top-level collection, one node
  for (const hid_device_info* d = devices; d != nullptr; d = d->next) {
    if (d->path == nullptr) continue;
    const std::string node = Basename(d->path);
    if (node.rfind("hidraw", 0) == 0 && seen.insert(node).second) nodes.push_back(node);
  }
  hid_free_enumeration(devices);
  return nodes;
}

bool IsNodeName(const std::string& node) {
  // "hidraw" and digits only: a node name never walks out of its directory.
  if (node.size() <= 6 || node.rfind("hidraw", 0) != 0) return false;
  return std::all_of(node.begin() + 6, node.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

uint32_t ReportTransferError(int error) {
  switch (error) {
    case ENODEV:
    case ESHUTDOWN:
      return result::kOsDeviceNotConnected;
    case ETIMEDOUT:
      return result::kOsSemTimeout;
    case EILSEQ:  // the USB host controller saw a CRC error
      return result::kOsCrc;
    case EACCES:
    case EPERM:
      return result::kOsAccessDenied;
    case EPIPE:  // the key stalled the request: it is still there, ask again
    case EIO:
    default:
      return result::kOsGenFailure;
  }
}

std::optional<ReportLengths> ParseReportDescriptor(const std::vector<uint8_t>& descriptor) {
  struct Globals {
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint32_t reportId = 0;
  };
  if (descriptor.empty()) return std::nullopt;
  Globals globals;
  std::vector<Globals> stack;
  // Bits per (main item kind, report id).
  std::map<std::pair<int, uint32_t>, uint64_t> bits;
  bool numbered = false;
  size_t i = 0;
  while (i < descriptor.size()) {
    const uint8_t prefix = descriptor[i];
    if (prefix == 0xFE) {  // long item: size, tag, data
      if (i + 3 > descriptor.size()) return std::nullopt;
      const size_t size = descriptor[i + 1];
      if (i + 3 + size > descriptor.size()) return std::nullopt;
      i += 3 + size;
      continue;
    }
    const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (i + 1 + size > descriptor.size()) return std::nullopt;
    uint32_t data = 0;
    for (size_t b = 0; b < size; ++b) data |= uint32_t{descriptor[i + 1 + b]} << (8 * b);
    const int type = (prefix >> 2) & 3;
    const int tag = prefix >> 4;
    if (type == 0 && (tag == 0x8 || tag == 0x9 || tag == 0xB)) {  // Input, Output, Feature
      // Each item adds at most one bit past the longest report we accept,
      // so the sum cannot wrap however many items a descriptor holds.
      bits[{tag, globals.reportId}] +=
          std::min(uint64_t{globals.reportSize} * globals.reportCount, uint64_t{kLongestReport} * 8 + 1);
    } else if (type == 1) {
      switch (tag) {
        case 0x7: globals.reportSize = data; break;
        case 0x8: globals.reportId = data; numbered = true; break;
        case 0x9: globals.reportCount = data; break;
        case 0xA: stack.push_back(globals); break;
        case 0xB:
          if (stack.empty()) return std::nullopt;
          globals = stack.back();
          stack.pop_back();
          break;
        default: break;
      }
    }
    i += 1 + size;
  }
  ReportLengths lengths;
  lengths.numbered = numbered;
  size_t longest[3] = {0, 0, 0};
  for (const auto& [key, count] : bits) {
    // The kernel refuses a device with a longer report; so do we, before
    // anyone sizes a buffer by it.
    if (count > uint64_t{kLongestReport} * 8) return std::nullopt;
    const size_t bytes = static_cast<size_t>((count + 7) / 8);
    const int slot = key.first == 0x8 ? 0 : key.first == 0x9 ? 1 : 2;
    longest[slot] = std::max(longest[slot], bytes);
  }
  // The report id byte counts too, also when the device has none.
  lengths.input = longest[0] + 1;
  lengths.output = longest[1] + 1;
  lengths.feature = longest[2] + 1;
  return lengths;
}

HidrawRoots HidrawRootsFromEnvironment() {
  HidrawRoots roots;
  const char* sysfs = std::getenv(kHidrawSysfsVariable);
  const char* dev = std::getenv(kHidrawDevVariable);
  if (sysfs != nullptr && *sysfs != '\0') {
    roots.sysfs = sysfs;
    roots.fromEnvironment = true;
  }
  if (dev != nullptr && *dev != '\0') {
    roots.dev = dev;
    roots.fromEnvironment = true;
  }
  return roots;
}

HidrawBackend::HidrawBackend(std::string sysfsRoot, std::string devRoot, NodeLister lister)
    : sysfsRoot_(std::move(sysfsRoot)), devRoot_(std::move(devRoot)), lister_(std::move(lister)) {}

HidrawBackend::HidrawBackend(const HidrawRoots& roots) : sysfsRoot_(roots.sysfs), devRoot_(roots.dev) {
  if (roots.fromEnvironment) lister_ = [this] { return SysfsNodes(); };
}

bool HidrawBackend::Handles(const std::string& path) const {
  // Device paths compare without regard to case, as they always have.
  const size_t length = std::strlen(kHidrawPathPrefix);
  return path.size() >= length && ToLower(path.substr(0, length)) == kHidrawPathPrefix;
}

std::optional<InterfaceInfo> HidrawBackend::DescribeNode(const std::string& node) const {
  if (!IsNodeName(node)) return std::nullopt;
  const auto hidDir = RealPath(sysfsRoot_ + "/class/hidraw/" + node + "/device");
  if (!hidDir) return std::nullopt;
  const std::string hidName = Basename(*hidDir);
  const auto parsed = ParseHidDeviceName(hidName);
  if (!parsed) return std::nullopt;

  InterfaceInfo info;
  info.vendorId = parsed->vendorId;
  info.productId = parsed->productId;
  if (parsed->bus == kBusUsb) {
    // hid device -> USB interface (bInterfaceNumber) -> USB device (bNumInterfaces)
    const std::string usbInterfaceDir = Dirname(*hidDir);
    const std::string usbDeviceDir = Dirname(usbInterfaceDir);
    const auto interfaceCount = ReadNumberFile(usbDeviceDir + "/bNumInterfaces", 10);
    const auto interfaceNumber = ReadNumberFile(usbInterfaceDir + "/bInterfaceNumber", 16);
    if (interfaceCount && interfaceNumber && *interfaceCount > 1 && *interfaceNumber <= 0xFF) {
      info.interfaceNumber = static_cast<int>(*interfaceNumber);
    }
  }
  char identity[32];
  std::snprintf(identity, sizeof identity, "vid_%04x&pid_%04x", unsigned{info.vendorId},
                unsigned{info.productId});
  std::string path = std::string(kHidrawPathPrefix) + identity;
  if (info.interfaceNumber >= 0) {
    char mi[16];
    std::snprintf(mi, sizeof mi, "&mi_%02x", static_cast<unsigned>(info.interfaceNumber));
    path += mi;
  }
  path += "#" + ToLower(hidName) + "#" + kHidInterfaceClassGuid;
  info.path = std::move(path);
  return info;
}

std::vector<std::string> HidrawBackend::SysfsNodes() const {
  std::vector<std::string> nodes;
  DIR* stream = ::opendir((sysfsRoot_ + "/class/hidraw").c_str());
  if (stream == nullptr) return nodes;
  while (const dirent* entry = ::readdir(stream)) {
    if (IsNodeName(entry->d_name)) nodes.emplace_back(entry->d_name);
  }
  ::closedir(stream);
  return nodes;
}

HidrawBackend::NodeSetStamp HidrawBackend::StampNodes() const {
  // sysfs names the nodes (a small directory) and links each to its HID
  // device, whose name carries a sequence number the kernel never reuses
  // while it runs; the /dev entry's inode and change time follow the node
  // itself. No listing of /dev.
  NodeSetStamp stamp;
  for (std::string& name : SysfsNodes()) {
    NodeStamp node;
    char target[PATH_MAX];
    const ssize_t length = ::readlink((sysfsRoot_ + "/class/hidraw/" + name).c_str(), target, sizeof target);
    if (length > 0) node.sysfsTarget.assign(target, static_cast<size_t>(length));
    struct stat status {};
    if (::stat((devRoot_ + "/" + name).c_str(), &status) == 0) {
      node.inode = static_cast<uint64_t>(status.st_ino);
      node.device = static_cast<uint64_t>(status.st_rdev);
      node.changeTimeNs = int64_t{status.st_ctim.tv_sec} * 1000000000 + status.st_ctim.tv_nsec;
    }
    node.name = std::move(name);
    stamp.nodes.push_back(std::move(node));
  }
  std::sort(stamp.nodes.begin(), stamp.nodes.end(),
            [](const NodeStamp& a, const NodeStamp& b) { return a.name < b.name; });
  return stamp;
}

std::optional<std::string> HidrawBackend::NodeForPath(const std::string& path) const {
  if (!Handles(path)) return std::nullopt;
  // The path holds the kernel's device name, not the node's; find the node
  // whose full path is this one, so the identity must match as well.
  const std::string wanted = ToLower(path);
  NodeSetStamp stamp = StampNodes();
  std::lock_guard lock(cacheMutex_);
  if (cache_.describedUnder != stamp) {
    cache_.nodesByPath.clear();
    for (const NodeStamp& node : stamp.nodes) {
      if (const auto info = DescribeNode(node.name)) cache_.nodesByPath.emplace_back(info->path, node.name);
    }
    cache_.describedUnder = std::move(stamp);
  }
  for (const auto& [nodePath, node] : cache_.nodesByPath) {
    if (nodePath == wanted) return node;
  }
  return std::nullopt;
}

std::vector<InterfaceInfo> HidrawBackend::List() {
  NodeSetStamp stamp = StampNodes();
  {
    std::lock_guard lock(cacheMutex_);
    if (cache_.listedUnder == stamp) return cache_.listed;
  }
  const std::vector<std::string> nodes = lister_ ? lister_() : EnumerateWithHidapi();
  std::vector<InterfaceInfo> interfaces;
  for (const std::string& node : nodes) {
    if (auto info = DescribeNode(node)) interfaces.push_back(std::move(*info));
  }
  std::sort(interfaces.begin(), interfaces.end(),
            [](const InterfaceInfo& a, const InterfaceInfo& b) { return a.path < b.path; });
  std::lock_guard lock(cacheMutex_);
  cache_.listedUnder = std::move(stamp);
  cache_.listed = interfaces;
  return interfaces;
}

bool HidrawBackend::IsPresent(const std::string& path) {
  // The kernel removes the sysfs entries the moment the key is unplugged.
  return NodeForPath(path).has_value();
}

uint32_t HidrawBackend::Open(const std::string& path, Access access,
                             std::unique_ptr<IHidDevice>& device) {
  const auto node = NodeForPath(path);
  if (!node) return result::kOsFileNotFound;
  const std::string devNode = devRoot_ + "/" + *node;
  // A feature-only handle opens the node read-only (write-only where only
  // that is allowed): the feature ioctls work on either, and it asks for no
  // more access than it uses.
  int fd = -1;
  if (access == Access::ReadWrite) {
    fd = ::open(devNode.c_str(), O_RDWR | O_CLOEXEC);
  } else {
    fd = ::open(devNode.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) fd = ::open(devNode.c_str(), O_WRONLY | O_CLOEXEC);
  }
  if (fd < 0) return OpenError(errno);

  ReportLengths lengths;
  if (const auto hidDir = RealPath(sysfsRoot_ + "/class/hidraw/" + *node + "/device")) {
    std::ifstream in(*hidDir + "/report_descriptor", std::ios::binary);
    const std::vector<uint8_t> descriptor{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    if (const auto parsed = ParseReportDescriptor(descriptor)) lengths = *parsed;
  }
  try {
    device = std::make_unique<HidrawDevice>(fd, access, lengths);
  } catch (...) {
    ::close(fd);
    return result::kOsGenFailure;
  }
  return result::kOk;
}

}  // namespace vireo::hid
