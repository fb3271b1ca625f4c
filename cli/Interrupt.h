// Ctrl-C while the key waits for the user (a touch, a finger): the signal
// handler only raises a flag; a watcher thread turns it into the given
// cancel on the key, once.
#pragma once
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace vireo::cli {

class CancelOnInterrupt {
 public:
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
