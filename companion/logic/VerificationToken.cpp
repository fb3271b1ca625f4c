/*
 * Holds one token and runs the thread that wipes it once idle. Set() wakes that thread from an
 * open-ended sleep; it then checks in steps until the token is gone or Stop() ends it. Start() may
 * follow Stop(), because the join leaves the thread object free for a new run.
 */
#include "companion/logic/VerificationToken.h"

namespace vireo::lumo {

VerificationToken::VerificationToken(Clock clock) : clock_(std::move(clock)) {}

VerificationToken::~VerificationToken() {
  Stop();
  Forget();
}

void VerificationToken::Start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] {
    std::unique_lock held(mutex_);
    while (!stop_) {
      // Without a token there is nothing to expire: sleep until one is set.
      if (token_.length == 0) {
        changed_.wait(held, [this] { return stop_ || token_.length != 0; });
        continue;
      }
      if (changed_.wait_for(held, kCheckInterval, [this] { return stop_; })) break;
      // ExpireIfIdle() takes the same non-recursive mutex, so holding it here would deadlock.
      held.unlock();
      ExpireIfIdle();
      held.lock();
    }
  });
}

void VerificationToken::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  // Joined without the lock, which the thread needs in order to leave its wait.
  if (thread_.joinable()) thread_.join();
}

void VerificationToken::SetClock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
  // Times from two clocks don't compare, so the idle time starts again on the new one.
  lastActivity_ = clock_();
}

void VerificationToken::Set(const TokenBlock& token) {
  {
    std::lock_guard lock(mutex_);
    token_.CopyFrom(token);
    lastActivity_ = clock_();
  }
  changed_.notify_all();
}

void VerificationToken::Forget() {
  std::lock_guard lock(mutex_);
  token_.Clear();
}

bool VerificationToken::Held() const {
  std::lock_guard lock(mutex_);
  return token_.length != 0;
}

bool VerificationToken::HeldNonZero() const {
  std::lock_guard lock(mutex_);
  return token_.Held();
}

void VerificationToken::CopyTo(TokenBlock& token) const {
  std::lock_guard lock(mutex_);
  token.CopyFrom(token_);
}

void VerificationToken::MarkActivity() {
  std::lock_guard lock(mutex_);
  lastActivity_ = clock_();
}

void VerificationToken::ExpireIfIdle() {
  std::lock_guard lock(mutex_);
  if (token_.length != 0 && clock_() - lastActivity_ >= kIdleLimit) token_.Clear();
}

}  // namespace vireo::lumo
