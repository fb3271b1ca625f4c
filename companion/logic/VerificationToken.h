// The fingerprint page's verification token: held at most 30 seconds after
// the last activity, then wiped. A thread of its own looks every 100 ms
// while a token is held, and sleeps until one is set otherwise;
// the window thread and that thread share the token, its length and the
// last activity under one lock. The clock is injectable so that a test can
// let the 30 seconds pass at once.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "companion/logic/SecretText.h"

namespace vireo::lumo {

class VerificationToken {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kIdleLimit{30};
  static constexpr std::chrono::milliseconds kCheckInterval{100};

  explicit VerificationToken(Clock clock = &std::chrono::steady_clock::now);
  ~VerificationToken();  // stops the thread and wipes the token
  VerificationToken(const VerificationToken&) = delete;
  VerificationToken& operator=(const VerificationToken&) = delete;

  // Starts the inactivity thread (once).
  void Start();
  void Stop();
  void SetClock(Clock clock);

  // Takes `token` as the one held, and counts as activity.
  void Set(const TokenBlock& token);
  void Forget();
  // Whether a token is held (its length is not 0).
  bool Held() const;
  // Whether a non-zero byte lies within its length.
  bool HeldNonZero() const;
  void CopyTo(TokenBlock& token) const;
  // An operation used or obtained the token: the 30 seconds start again.
  void MarkActivity();
  // The thread's step: forgets the token once it has been idle too long.
  void ExpireIfIdle();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // the stop flag, or a token set
  Clock clock_;
  TokenBlock token_;
  std::chrono::steady_clock::time_point lastActivity_{};
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vireo::lumo
