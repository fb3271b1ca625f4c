// Waiting in tests for something to happen: the condition is polled until it
// holds or a generous deadline passes (reached only when the test fails), so
// a test never bets on a fixed sleep being long enough.
#pragma once
#include <chrono>
#include <thread>

namespace vireo::test {

template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vireo::test
