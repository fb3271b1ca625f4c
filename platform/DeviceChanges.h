// Tells a program when keys may have come or gone, so that its watchers
// need not ask the system over and over while nothing happens:
// - HID keys: their nodes appearing and leaving in /dev and in sysfs's
//   hidraw class (the roots of HidHidraw.h, so also a tree of the virtual
//   key's), through inotify;
// - virtual keys: their sockets in the vhid directory (HidVhid.h);
// - keys behind readers (when asked): readers coming and going and cards
//   put in or taken out, from the smart-card service itself.
// A source that cannot be watched (no inotify, a file system that tells
// nothing of changes made behind it, such as sysfs or FUSE, a smart-card
// service that cannot wait for changes) makes the monitor incomplete, and
// the watchers then keep asking on their own timer.
#pragma once
#include <functional>
#include <memory>

namespace vireo {

class DeviceChangeWatch {
 public:
  virtual ~DeviceChangeWatch() = default;
};

// Runs on the monitor's own threads: once when it has started, after
// anything that may have changed the keys attached, and whenever whether
// every source is watched changes. `complete` says whether it is now. It
// must return quickly (wake a waiting thread); it is never called once the
// watch has been destroyed.
using DeviceChangeNotify = std::function<void(bool complete)>;

struct DeviceChangeSources {
  bool readers = false;  // readers and their cards too
};

// Starts watching; null when nothing can be watched at all (the watchers
// keep their timer). The watch ends when the object goes.
std::unique_ptr<DeviceChangeWatch> WatchDeviceChanges(DeviceChangeSources sources, DeviceChangeNotify notify);

}  // namespace vireo
