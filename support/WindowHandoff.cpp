#include "support/WindowHandoff.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace vireo {

struct WindowHandoff::State {
  explicit State(Poster postIn) : post(std::move(postIn)) {}
  const Poster post;
  std::mutex mutex;
  std::condition_variable handled;
  uint64_t posted = 0;  // tickets of CallAndWait, guarded by mutex
  uint64_t done = 0;
  bool abandoned = false;
};

WindowHandoff::WindowHandoff(Poster post) : state_(std::make_shared<State>(std::move(post))) {}

bool WindowHandoff::CallAndWait(Task handler) {
  const std::shared_ptr<State> state = state_;
  std::unique_lock lock(state->mutex);
  // Checked and posted under the lock: once Abandon() has returned the
  // window may be gone, and nothing is posted to it any more.
  if (state->abandoned) return false;
  const uint64_t ticket = ++state->posted;
  state->post([state, handler = std::move(handler), ticket] {
    {
      std::lock_guard handlerLock(state->mutex);
      if (state->abandoned) return;  // nobody waits for it
    }
    handler();
    {
      std::lock_guard handlerLock(state->mutex);
      state->done = std::max(state->done, ticket);
    }
    state->handled.notify_all();
  });
  state->handled.wait(lock, [&] { return state->done >= ticket || state->abandoned; });
  return state->done >= ticket;
}

void WindowHandoff::Post(Task handler) {
  const std::shared_ptr<State> state = state_;
  std::lock_guard lock(state->mutex);
  if (state->abandoned) return;
  state->post([state, handler = std::move(handler)] {
    {
      std::lock_guard handlerLock(state->mutex);
      if (state->abandoned) return;
    }
    handler();
  });
}

void WindowHandoff::Abandon() {
  {
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
  }
  state_->handled.notify_all();
}

bool WindowHandoff::Abandoned() const {
  std::lock_guard lock(state_->mutex);
  return state_->abandoned;
}

}  // namespace vireo
