// Real keys on Linux: one hidraw node per HID interface. hidapi finds the
// nodes (or, when VIREO_HIDRAW_SYSFS / VIREO_HIDRAW_DEV name other roots,
// their sysfs tree does); sysfs tells which USB interface each one is; the node itself
// carries the reports. Both are asked again only when the set of nodes has
// changed, so that polling the list costs a directory read.
//
// Device path of a node:
//   \\?\hid#vid_2c7b&pid_fc26&mi_00#0003:2c7b:fc26.0005#{4d1e55b2-f16f-11cf-88cb-001111000030}
// - the identity tokens come first, as the transports read them, and
//   nothing user-controlled (serial number, product string) precedes them;
// - `&mi_NN` only for one interface of a composite USB device (more than
//   one interface), as the system the keys were made for writes it;
// - the instance is the kernel's name of the HID device (bus, ids and a
//   sequence number that the kernel never reuses while it runs), so a
//   stale path never reaches a key plugged in later under the same
//   /dev/hidrawN;
// - the closing GUID ends every path with `}`, so that no path is a prefix
//   of another (presence is tested with "begins with").
#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/HidPlatform.h"

namespace vireo::hid {

inline constexpr char kHidrawPathPrefix[] = "\\\\?\\hid#";  // \\?\hid#
// Where the nodes and their sysfs entries are: "/sys" and "/dev" unless these
// name other roots (a tree that serves hidraw nodes of its own, such as the
// virtual key's); then the nodes are listed from that sysfs tree, since
// hidapi asks udev, which knows nothing of them.
inline constexpr char kHidrawSysfsVariable[] = "VIREO_HIDRAW_SYSFS";
inline constexpr char kHidrawDevVariable[] = "VIREO_HIDRAW_DEV";
inline constexpr char kHidInterfaceClassGuid[] = "{4d1e55b2-f16f-11cf-88cb-001111000030}";

// Report lengths as the system reports them: the longest report of each
// kind plus its report id byte; `numbered` when the device uses report ids.
struct ReportLengths {
  size_t input = kReportLength;
  size_t output = kReportLength;
  size_t feature = kReportLength;
  bool numbered = false;
};

struct HidrawRoots {
  std::string sysfs = "/sys";
  std::string dev = "/dev";
  bool fromEnvironment = false;  // either variable set (and not empty)
  bool operator==(const HidrawRoots&) const = default;
};
HidrawRoots HidrawRootsFromEnvironment();

// errno of a failed report transfer (read, write, get or set) as the OS
// code that the transports act on. A stall (EPIPE) is the general failure
// that the feature-report exchange counts and asks again for; only a key
// that has gone is "device not connected".
uint32_t ReportTransferError(int error);

// Reads the report lengths from a HID report descriptor. Nothing for a
// descriptor that cannot be walked to its end.
std::optional<ReportLengths> ParseReportDescriptor(const std::vector<uint8_t>& descriptor);

class HidrawBackend final : public IHidBackend {
 public:
  // Names of the present hidraw nodes ("hidraw3").
  using NodeLister = std::function<std::vector<std::string>()>;

  // `sysfsRoot` and `devRoot` are "/sys" and "/dev" but for tests, which
  // build a tree of their own; without a lister, hidapi enumerates.
  explicit HidrawBackend(std::string sysfsRoot = "/sys", std::string devRoot = "/dev",
                         NodeLister lister = nullptr);
  // The roots given; nodes listed from their sysfs tree when they came from
  // the environment, else through hidapi.
  explicit HidrawBackend(const HidrawRoots& roots);

  std::vector<InterfaceInfo> List() override;
  bool Handles(const std::string& path) const override;
  uint32_t Open(const std::string& path, Access access,
                std::unique_ptr<IHidDevice>& device) override;
  // Opens nothing: the node set's stamp, and sysfs when that has changed.
  bool IsPresent(const std::string& path) override;

  // The interface that one node is, or nothing when sysfs does not say.
  std::optional<InterfaceInfo> DescribeNode(const std::string& node) const;
  // The present node whose path this is.
  std::optional<std::string> NodeForPath(const std::string& path) const;
  // Every node under <sysfsRoot>/class/hidraw.
  std::vector<std::string> SysfsNodes() const;

  // What the set of nodes looks like now: the node names in sysfs, each
  // with the HID device its sysfs link points to and its /dev entry's
  // inode, device number and change time (zero when there is none). A key
  // that comes or goes, or a new key under a node name that an old one had,
  // changes it. Listing and path look-ups reuse what they worked out
  // (through hidapi and sysfs) for as long as it stays the same.
  struct NodeStamp {
    std::string name;
    std::string sysfsTarget;
    uint64_t inode = 0;
    uint64_t device = 0;
    int64_t changeTimeNs = 0;
    bool operator==(const NodeStamp&) const = default;
  };
  struct NodeSetStamp {
    std::vector<NodeStamp> nodes;  // by name
    bool operator==(const NodeSetStamp&) const = default;
  };
  NodeSetStamp StampNodes() const;

 private:
  struct Cache {
    std::optional<NodeSetStamp> listedUnder;
    std::vector<InterfaceInfo> listed;
    std::optional<NodeSetStamp> describedUnder;
    std::vector<std::pair<std::string, std::string>> nodesByPath;  // path, node
  };

  std::string sysfsRoot_;
  std::string devRoot_;
  NodeLister lister_;
  mutable std::mutex cacheMutex_;
  mutable Cache cache_;
};

}  // namespace vireo::hid
