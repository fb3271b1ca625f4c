// The change monitor over a private PC/SC daemon: a card put in and taken
// out of the virtual reader is reported by the service itself, with no
// listing in between, so the tool's watchers may wait for it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "platform/DeviceChanges.h"
#include "support/PcscFixture.h"
#include "support/WaitFor.h"

namespace vireo::test {
namespace {

using namespace std::chrono_literals;

class ReaderChangesTest : public PcscFixture {};

TEST_F(ReaderChangesTest, ACardPutInAndTakenOutIsReported) {
  std::mutex mutex;
  int reports = 0;
  std::optional<bool> complete;
  DeviceChangeSources sources;
  sources.readers = true;
  // The key also offers its vhid sockets; the monitor is not told of their
  // directory, so that only the service can report the card.
  const std::string vhid = std::getenv("VIREO_VHID_DIR") != nullptr ? std::getenv("VIREO_VHID_DIR") : "";
  ::unsetenv("VIREO_VHID_DIR");
  const std::unique_ptr<DeviceChangeWatch> watch = WatchDeviceChanges(sources, [&](bool now) {
    std::lock_guard lock(mutex);
    ++reports;
    complete = now;
  });
  if (!vhid.empty()) ::setenv("VIREO_VHID_DIR", vhid.c_str(), 1);
  ASSERT_NE(watch, nullptr);
  const auto count = [&] {
    std::lock_guard lock(mutex);
    return reports;
  };
  // The first reports: the files watched, then the service's readers.
  ASSERT_TRUE(WaitFor([&] { return count() >= 2; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(complete, true);
  }
  int seen = count();
  vk::VirtualKey& key = StartCard("nfc");
  EXPECT_TRUE(WaitFor([&] { return count() > seen; })) << "the card put in was not reported";
  seen = count();
  key.Unplug();
  ASSERT_TRUE(Pcsc().WaitForCard(false, 10s));
  EXPECT_TRUE(WaitFor([&] { return count() > seen; })) << "the card taken out was not reported";
  std::lock_guard lock(mutex);
  EXPECT_EQ(complete, true);
}

}  // namespace
}  // namespace vireo::test
