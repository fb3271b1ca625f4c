// The window's device work (a toggle, a new minimum length) runs here, on a
// thread of its own, one piece at a time: a key that waits or answers slowly
// leaves the window repainting. The piece reports back through the window's
// handoff (support/WindowHandoff.h), so it never touches the window itself.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace vireo::advconfig {

class DeviceWork {
 public:
  using Delay = std::chrono::milliseconds;
  // How long the window waits at exit for a piece still running. Past it
  // the piece is left to finish on its own: it holds its share of all it
  // touches, and its report is dropped by the abandoned handoff.
  static constexpr Delay kFinishDeadline{1000};

  DeviceWork();
  ~DeviceWork();  // Finish(0)
  DeviceWork(const DeviceWork&) = delete;
  DeviceWork& operator=(const DeviceWork&) = delete;

  bool Busy() const;
  // Starts `piece`; false (and nothing started) while another one runs.
  bool Start(std::function<void()> piece);
  // Waits up to `deadline` for the running piece. True when none is left
  // running, now or by an earlier call.
  bool Finish(Delay deadline = kFinishDeadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
  bool leftRunning_ = false;
};

}  // namespace vireo::advconfig
