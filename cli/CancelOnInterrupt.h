// Ctrl-C while the key waits for the user (a touch, a button press, a
// finger): the signal handler only raises a flag; a watcher thread turns it
// into a cancel on the key, once, so that the waiting command ends cleanly.
#pragma once
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

#include "transport/DeviceIo.h"

namespace vireo::cli {

class CancelOnInterrupt {
 public:
  // The transport's cancel of whatever the key is waiting for.
  explicit CancelOnInterrupt(IDeviceIo& io);
  // A command's own cancel (e.g. a fingerprint manager's FidoFpCancel).
  explicit CancelOnInterrupt(std::function<void()> cancel);
  ~CancelOnInterrupt();
  CancelOnInterrupt(const CancelOnInterrupt&) = delete;
  CancelOnInterrupt& operator=(const CancelOnInterrupt&) = delete;
  bool Interrupted() const;

 private:
  std::function<void()> cancel_;
  struct sigaction previous_ {};
  std::atomic<bool> done_{false};
  std::atomic<bool> cancelled_{false};
  std::thread watcher_;
};

}  // namespace vireo::cli
