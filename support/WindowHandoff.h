// Hands work from background threads (key watchers, device operations) to
// a window's thread. The window supplies how a task is queued on its thread;
// this class adds waiting for the task and a clean cut-off: once the window
// abandons the handoff, waiting calls return, queued tasks are dropped, and
// nothing reaches the window again, so a thread that outlives the window
// may still hold the handoff safely.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

namespace vireo {

class WindowHandoff {
 public:
  using Task = std::function<void()>;
  // Queues a task on the window's thread without waiting for it.
  using Poster = std::function<void(Task)>;

  explicit WindowHandoff(Poster post);

  // Runs `handler` on the window's thread and waits until it has returned.
  // False when the handoff was abandoned first (the handler then ran only
  // partly or not at all, so it must keep whatever it writes in storage of
  // its own). Never call it from the window's thread.
  bool CallAndWait(Task handler);
  // Queues `handler` and returns at once; dropped when abandoned first.
  void Post(Task handler);
  // Cuts the window off: from the moment this returns, no handler starts,
  // and every waiting CallAndWait returns false.
  void Abandon();
  bool Abandoned() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vireo
