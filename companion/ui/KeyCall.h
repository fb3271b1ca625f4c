// Key calls off the window thread. A key may take seconds to answer (a
// touch account waits for its button), and the window must go on drawing
// its countdowns and noticing a key that leaves meanwhile.
#pragma once
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "companion/logic/KeyCallThreads.h"

namespace lumo {

// Runs `work` on a thread of its own and keeps the window thread's events
// flowing until it has returned, then returns its result. For flows that
// go on with the result at once (write, delete, add); the caller disables
// whatever could start a second operation meanwhile.
template <class Work>
auto CallOffWindowThread(Work work) -> decltype(work()) {
  using Result = decltype(work());
  std::optional<Result> result;
  QEventLoop loop;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    result.emplace(work());
    finished.store(true);
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  if (!finished.load()) loop.exec(QEventLoop::ExcludeUserInputEvents);
  worker.join();
  return std::move(*result);
}

// Hands a worker's result to its owner on the owner's thread, unless the
// owner has gone meanwhile: the owner detaches in its destructor, and a
// result posted before that is dropped by Qt together with the owner.
class ResultRelay {
 public:
  explicit ResultRelay(QObject* owner) : owner_(owner) {}
  void Detach() {
    std::lock_guard lock(mutex_);
    owner_ = nullptr;
  }
  void Post(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    if (owner_ != nullptr) QMetaObject::invokeMethod(owner_, std::move(handler), Qt::QueuedConnection);
  }

 private:
  std::mutex mutex_;
  QObject* owner_;
};

// Runs `work` on a thread of its own and `done` with its result on the
// owner's thread. The worker holds only what it is given (shared state),
// never the owner, so it may outlive the owner; its thread is one of the
// process's key-call threads, which the window waits for at exit.
template <class Work, class Done>
void RunOnWorker(const std::shared_ptr<ResultRelay>& relay, Work work, Done done) {
  // std::function needs a copyable callable: the move-only parts travel in
  // a shared block.
  auto job = std::make_shared<std::pair<Work, Done>>(std::move(work), std::move(done));
  vireo::lumo::KeyCallThreads::Process().Start([relay, job]() mutable {
    auto result = std::make_shared<decltype(job->first())>(job->first());
    relay->Post([job, result]() mutable { job->second(std::move(*result)); });
    job.reset();
  });
}

}  // namespace lumo
