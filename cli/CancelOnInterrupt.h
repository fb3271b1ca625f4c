// Ctrl-C while the key waits for the user (a touch, a button press): the
// signal handler only raises a flag; a watcher thread turns it into the
// library's cancel on the key, so that the waiting command ends cleanly.
#pragma once
#include <signal.h>

#include <atomic>
#include <thread>

#include "transport/DeviceIo.h"

namespace vireo::cli {

class CancelOnInterrupt {
 public:
  explicit CancelOnInterrupt(IDeviceIo& io);
  ~CancelOnInterrupt();
  CancelOnInterrupt(const CancelOnInterrupt&) = delete;
  CancelOnInterrupt& operator=(const CancelOnInterrupt&) = delete;
  bool Interrupted() const;

 private:
  IDeviceIo& io_;
  struct sigaction previous_ {};
  std::atomic<bool> done_{false};
  std::atomic<bool> cancelled_{false};
  std::thread watcher_;
};

}  // namespace vireo::cli
