/*
 * Runs each piece of work on its own joinable thread and keeps the threads in a list guarded by
 * one mutex. A finishing thread only marks its entry and lowers the running count; the next Start
 * or Finish splices marked entries out under the lock and joins them after releasing it.
 */
#include "companion/logic/KeyCallThreads.h"

namespace vireo::lumo {

KeyCallThreads& KeyCallThreads::Process() {
  static KeyCallThreads* const threads = new KeyCallThreads;
  return *threads;
}

std::list<KeyCallThreads::Entry> KeyCallThreads::TakeEndedLocked() {
  std::list<Entry> ended;
  for (auto it = threads_.begin(); it != threads_.end();) {
    const auto next = std::next(it);
    if (it->ended) ended.splice(ended.end(), threads_, it);
    it = next;
  }
  return ended;
}

void KeyCallThreads::Start(std::function<void()> work) {
  std::list<Entry> ended;
  {
    std::lock_guard lock(mutex_);
    ended = TakeEndedLocked();
    threads_.emplace_back();
    ++running_;
    const auto entry = std::prev(threads_.end());
    // The new thread may be done at once, but its closing block needs mutex_, so entry->thread is
    // assigned before the entry can be marked and joined.
    entry->thread = std::thread([this, entry, work = std::move(work)]() mutable {
      work();
      work = nullptr;
      {
        std::lock_guard ending(mutex_);
        entry->ended = true;
        --running_;
      }
      ended_.notify_all();
    });
  }
  // Threads that have said they ended only have their return left.
  for (Entry& done : ended) done.thread.join();
}

bool KeyCallThreads::Finish(std::chrono::milliseconds deadline) {
  std::list<Entry> ended;
  bool allEnded = false;
  {
    std::unique_lock lock(mutex_);
    allEnded = ended_.wait_for(lock, deadline, [this] { return running_ == 0; });
    ended = TakeEndedLocked();
  }
  for (Entry& done : ended) done.thread.join();
  return allEnded;
}

int KeyCallThreads::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace vireo::lumo
