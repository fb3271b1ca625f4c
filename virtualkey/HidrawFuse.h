// The hidraw face of virtual keys: the interfaces of the keys that plug into
// a vhid directory become hidraw nodes, served by a FUSE file system mounted
// at DIR/dev, and the sysfs entries the kernel makes for a USB key are built
// under DIR/sys. A host reaches them through the kernel's own system calls
// (open, read, write, poll, the HIDIOC ioctls) as it reaches a real key.
//
// Every open file of a node is one connection to the interface's vhid socket,
// so each open file gets its own copy of every input report, and feature
// answers go to the file that asked, as on hidraw. The key itself is not
// touched: the face watches the vhid directory (inotify) and adds a node for
// every socket that appears and removes it when the socket goes.
//
// What a node does, as hidraw does it for a USB device without report ids:
//   read    one input report (64 bytes) per call, blocking or EAGAIN with
//           O_NONBLOCK; at most 64 reports wait per open file (hidraw's
//           ring); past that the key's further reports wait on its side
//           until the host reads, where hidraw would drop them: a real key
//           sends one report per interval, the virtual key a burst
//   write   the report id byte first; 2 to 65 bytes; returns the count
//   poll    POLLOUT always, POLLIN while a report waits
//   ioctl   HIDIOCGRDESCSIZE, HIDIOCGRDESC, HIDIOCGRAWINFO, HIDIOCGRAWNAME(len),
//           HIDIOCGRAWPHYS(len), HIDIOCGRAWUNIQ(len), HIDIOCSFEATURE(len),
//           HIDIOCGFEATURE(len), with the kernel's return values; the feature
//           ioctls work on a file opened read-only; a feature request the
//           key leaves unanswered fails after 5 s with ETIMEDOUT, as a USB
//           control transfer does
//   unplug  read hands out the reports queued before, then fails with
//           ENODEV, as do write and ioctl; poll reports POLLHUP|POLLERR
//           (and POLLIN while reports wait) on every open file; the node and its sysfs
//           entries go; a plug makes a new node with a new HID sequence number
// The mount honours the permission bits (default_permissions; chmod and chown
// work on the nodes), so a node can refuse an open as a real one does.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vireo::vk {

class HidrawFuse {
 public:
  struct Node {
    std::string socketPath;  // the vhid socket the node stands for
    std::string nodePath;    // DIR/dev/hidrawN
    std::string devicePath;  // \\?\hid#vid_...#bbbb:vvvv:pppp.nnnn#{...}, as the host names it
  };

  HidrawFuse();
  ~HidrawFuse();  // Stop()
  HidrawFuse(const HidrawFuse&) = delete;
  HidrawFuse& operator=(const HidrawFuse&) = delete;

  // Whether this machine can serve nodes (the FUSE device is there and usable);
  // `why` says what is missing.
  static bool Available(std::string* why);

  // Mounts DIR/dev (a mount left by a run that was killed is cleared first),
  // builds DIR/sys and starts watching `vhidDirectory`; sockets already there
  // get their nodes at once. False with `error` when it cannot.
  bool Start(const std::string& directory, const std::string& vhidDirectory, std::string* error);
  // Unmounts and removes DIR/sys. Open files fail from then on.
  void Stop();

  // The USB interface count of the key with this serial (bNumInterfaces);
  // without it a key whose interfaces carry numbers counts two, else one.
  void SetInterfaceCount(const std::string& serial, int count);
  // The mode bits new nodes get (default 0600, as the kernel makes them).
  void SetNodeMode(mode_t mode);

  // Waits until each of these sockets has its node; the nodes in that order.
  std::optional<std::vector<Node>> WaitForNodes(const std::vector<std::string>& socketPaths,
                                                std::chrono::milliseconds timeout) const;
  // Waits until none of these sockets has a node any more.
  bool WaitUntilGone(const std::vector<std::string>& socketPaths, std::chrono::milliseconds timeout) const;
  std::vector<Node> Nodes() const;

  std::string SysfsRoot() const;
  std::string DevRoot() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vireo::vk
