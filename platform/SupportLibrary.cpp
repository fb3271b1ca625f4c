#include "platform/SupportLibrary.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "platform/NamedObjects.h"
#include "platform/SharedLogRing.h"
#include "support/Log.h"
#include "support/Result.h"

namespace vireo {
namespace {

class COxLogger final : public ILogger {
 public:
  uint32_t Configure(const LoggerConfiguration& configuration) override {
    std::unique_lock<std::shared_mutex> hold(reconfigure_);
    if (configuration.mode == current_.mode &&
        std::memcmp(configuration.path, current_.path, sizeof current_.path) == 0) {
      return result::kOk;
    }
    if (configuration.mode == LoggerConfiguration::kModeRing) {
      if (ring_.Attach() != result::kOk) return result::kSupportBadArgument;
    } else {
      ring_.Close();
    }
    current_ = configuration;
    return result::kOk;
  }

  void Write(int level, const char* file, int line, std::string_view text) override {
    // The ring is written lock-free; writers share this lock only so that a
    // reconfiguration cannot close the ring under one of them.
    std::shared_lock<std::shared_mutex> hold(reconfigure_);
    if (current_.mode == LoggerConfiguration::kModeRing) ring_.Write(level, file, line, text);
  }

 private:
  std::shared_mutex reconfigure_;
  LoggerConfiguration current_;
  logring::ShmLogger ring_;
};

// Start and stop take this word from 0 to 1 by compare-and-swap.
std::atomic<uint32_t> gSpinLock{0};
uint32_t gStarts = 0;
std::shared_ptr<COxLogger> gLogger;
LogSink gPreviousSink;
bool gSinkInstalled = false;

class SpinLockHold {
 public:
  SpinLockHold() {
    uint32_t expected = 0;
    while (!gSpinLock.compare_exchange_strong(expected, 1)) {
      expected = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~SpinLockHold() { gSpinLock.store(0); }
};

bool RingLoggingWanted() {
  const char* choice = std::getenv("VIREO_LOG");
  return choice == nullptr || (std::strcmp(choice, "stderr") != 0 && std::strcmp(choice, "off") != 0);
}

}  // namespace

uint32_t OxLibraryStart() {
  SpinLockHold hold;
  if (gStarts++ > 0) return result::kOk;
  // The user's private directory plays the part of the library's object
  // namespace; without it the objects are simply not made.
  named::PrivateDirectory();
  gLogger = std::make_shared<COxLogger>();
  if (RingLoggingWanted()) {
    LoggerConfiguration ring;
    ring.mode = LoggerConfiguration::kModeRing;
    // A ring that cannot be attached leaves the logger silent.
    gLogger->Configure(ring);
    std::shared_ptr<COxLogger> logger = gLogger;
    gPreviousSink = SetLogSink([logger](int level, const char* file, int line, std::string_view text) {
      logger->Write(level, file, line, text);
    });
    gSinkInstalled = true;
  }
  return result::kOk;
}

uint32_t OxLibraryStop() {
  SpinLockHold hold;
  if (gStarts == 0) return result::kTransportFailure;
  if (--gStarts > 0) return result::kOk;
  if (gSinkInstalled) SetLogSink(std::move(gPreviousSink));
  gPreviousSink = nullptr;
  gSinkInstalled = false;
  // A write still running holds its own reference; the ring is let go when
  // the last one ends.
  gLogger->Configure(LoggerConfiguration{});
  gLogger.reset();
  return result::kOk;
}

ILogger* OxLogger() {
  SpinLockHold hold;
  return gLogger.get();
}

}  // namespace vireo
