// The fault that pulls the key right after its N-th report, swept over whole
// exchanges the way a host-side sweep test uses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "CtaphidClient.h"
#include "TestModule.h"
#include "support/VirtualKeyFixture.h"
#include "virtualkey/ControlServer.h"

namespace vireo::test {
namespace {

constexpr uint32_t kBroadcast = 0xFFFFFFFF;

// The reports the fault counts: W, S, G from the host; I, F from the key.
bool Counted(const vk::TraceEntry& entry) {
  if (entry.direction == vk::TraceDirection::HostToKey) {
    return entry.type == 'W' || entry.type == 'S' || entry.type == 'G';
  }
  return entry.type == 'I' || entry.type == 'F';
}

size_t CountedReports(const std::vector<vk::TraceEntry>& trace) {
  return static_cast<size_t>(std::count_if(trace.begin(), trace.end(), Counted));
}

bool WaitUntilUnplugged(const vk::VirtualKey& key) {
  const auto deadline = std::chrono::steady_clock::now() + kNoAnswer;
  while (key.IsPlugged()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// What every firing must leave behind: the key is out, the fault is spent,
// and the trace ends with the N-th counted report (no answer to a host
// report, nothing after a key report).
void ExpectPulledRightAfter(const vk::VirtualKey& key, uint32_t n) {
  ASSERT_TRUE(WaitUntilUnplugged(key)) << "N=" << n;
  EXPECT_TRUE(key.Interfaces().empty()) << "N=" << n;
  EXPECT_EQ(key.Faults().unplugAfterReports, 0u) << "N=" << n;
  const std::vector<vk::TraceEntry> trace = key.Trace();
  EXPECT_EQ(CountedReports(trace), n);
  ASSERT_FALSE(trace.empty());
  EXPECT_TRUE(Counted(trace.back())) << "N=" << n << ": '" << trace.back().type << "' after the N-th report";
}

// INIT, then a PING of 100 bytes (two packets each way), as far as the key
// lets it: W I W W I I. True when the host got everything.
bool InitAndPing(RawHost& host) {
  for (const Bytes& packet : Fragment(kBroadcast, 0x86, {1, 2, 3, 4, 5, 6, 7, 8})) {
    if (!host.SendReport('W', packet)) return false;
  }
  const auto init = host.ReceivePacket();
  if (!init) return false;
  const uint32_t cid = ReadU32(*init, 15);
  for (const Bytes& packet : Fragment(cid, 0x81, Bytes(100, 0x5A))) {
    if (!host.SendReport('W', packet)) return false;
  }
  return host.ReceivePacket().has_value() && host.ReceivePacket().has_value();
}

// One APDU of two chunks (the route query with 65 bytes of ballast), then
// get-feature polls until its one-chunk response arrives: S S G.. with an F
// for every G.
bool TwoChunkFeatureExchange(RawHost& host) {
  Bytes apdu{0x80, 0x10, 0x00, 0x00, 65};
  apdu.resize(5 + 65, 0x33);
  const std::vector<Bytes> chunks = {
      [&] { Bytes c{0x21, 0x20, 61}; c.insert(c.end(), apdu.begin(), apdu.begin() + 61); return c; }(),
      [&] { Bytes c{0x21, 0x01, 9}; c.insert(c.end(), apdu.begin() + 61, apdu.end()); return c; }(),
  };
  for (const Bytes& chunk : chunks) {
    if (!host.SendReport('S', chunk)) return false;
    const auto ack = host.Receive();
    if (!ack || *ack != Bytes{'A', 0, 0, 0, 0}) return false;
  }
  for (int poll = 0; poll < 10000; ++poll) {
    if (!host.SendRaw({'G', 0x00})) return false;
    const auto report = host.Receive();
    if (!report || report->size() != 66 || (*report)[0] != 'F') return false;
    if ((*report)[3] == 0xC3) continue;  // still processing
    // The last (only) chunk: the route byte and 90 00.
    return (*report)[2] == 0x21 && (*report)[3] == 0x00 && (*report)[4] == 3 && (*report)[6] == 0x90;
  }
  return false;
}

class UnplugAfterReportsTest : public VirtualKeyFixture {};

TEST_F(UnplugAfterReportsTest, CtaphidSweepStopsTheKeyAtEveryReport) {
  vk::VirtualKey& key = StartKey("ctaphid", FrameworkOnly);
  const std::string kinds = "WIWWII";
  for (uint32_t n = 1; n <= kinds.size() + 1; ++n) {
    ASSERT_TRUE(key.Plug());
    key.ClearTrace();
    key.EditFaults([n](vk::FaultPlan& f) { f.unplugAfterReports = n; });
    RawHost host(SocketOf(key, vk::InterfaceTransport::Ctaphid));
    ASSERT_TRUE(host.Connected());
    const bool complete = InitAndPing(host);
    if (n > kinds.size()) {
      // One report more than the exchange has: nothing fires.
      EXPECT_TRUE(complete);
      EXPECT_TRUE(key.IsPlugged());
      EXPECT_EQ(key.Faults().unplugAfterReports, 1u);
      EXPECT_EQ(CountedReports(key.Trace()), kinds.size());
      break;
    }
    // Only a pull after the very last reply packet lets the host finish.
    EXPECT_EQ(complete, n == kinds.size()) << "N=" << n;
    ExpectPulledRightAfter(key, n);
    EXPECT_EQ(key.Trace().back().type, kinds[n - 1]) << "N=" << n;
    EXPECT_TRUE(host.WaitClosed()) << "N=" << n;
  }
}

TEST_F(UnplugAfterReportsTest, FeatureReportSweepStopsTheKeyAtEveryReport) {
  auto module = std::make_shared<TestModule>();
  vk::VirtualKey& key = StartKey("feature", [&](vk::KeyOptions& o) {
    o.standardModules = false;
    o.extraModules.push_back(module);
  });
  // How many get-feature polls the exchange needs depends on how fast the
  // command runs, so the sweep goes on until an N outlasts the exchange.
  for (uint32_t n = 1;; ++n) {
    ASSERT_LE(n, 200u) << "the exchange never completed";
    ASSERT_TRUE(key.Plug());
    key.ClearTrace();
    key.EditFaults([n](vk::FaultPlan& f) { f.unplugAfterReports = n; });
    RawHost host(SocketOf(key, vk::InterfaceTransport::FeatureReport));
    ASSERT_TRUE(host.Connected());
    const bool complete = TwoChunkFeatureExchange(host);
    if (key.Faults().unplugAfterReports != 0) {
      EXPECT_TRUE(complete);
      EXPECT_TRUE(key.IsPlugged());
      // Every report of the exchange counted once.
      const size_t reports = CountedReports(key.Trace());
      EXPECT_GE(reports, 4u);  // S S G F at the least
      EXPECT_EQ(key.Faults().unplugAfterReports, n - reports);
      break;
    }
    ExpectPulledRightAfter(key, n);
    const vk::TraceEntry last = key.Trace().back();
    if (last.direction == vk::TraceDirection::HostToKey) {
      EXPECT_FALSE(complete) << "N=" << n << ": a host report that was never answered";
    }
    if (n <= 2) {
      EXPECT_EQ(last.type, 'S') << "N=" << n;
    }
    EXPECT_TRUE(host.WaitClosed()) << "N=" << n;
  }
}

TEST_F(UnplugAfterReportsTest, FeatureRequestsOnACtaphidInterfaceCountButTheirRefusalDoesNot) {
  vk::VirtualKey& key = StartKey("ctaphid", FrameworkOnly);
  key.EditFaults([](vk::FaultPlan& f) { f.unplugAfterReports = 2; });
  RawHost host(SocketOf(key, vk::InterfaceTransport::Ctaphid));
  ASSERT_TRUE(host.SendRaw({'G', 0x00}));
  EXPECT_EQ(host.Receive(), (Bytes{'A', 0, 0, 0, 31}));  // refused, and the refusal is not a report
  EXPECT_TRUE(key.IsPlugged());
  ASSERT_TRUE(host.SendReport('S', {0x21}));
  EXPECT_TRUE(host.WaitClosed());
  ExpectPulledRightAfter(key, 2);
}

TEST_F(UnplugAfterReportsTest, PulledKeyStaysOutThroughAPendingReenumerationUntilPluggedAgain) {
  auto module = std::make_shared<TestModule>();
  std::mutex plugsMutex;
  std::condition_variable plugged;
  int plugs = 0;
  vk::VirtualKey& key = StartKey("ctaphid", [&](vk::KeyOptions& o) {
    o.standardModules = false;
    o.extraModules.push_back(module);
    o.reenumerationDelay = std::chrono::milliseconds(10);
  });
  key.SetPlugListener([&](const std::vector<vk::PluggedInterface>&) {
    std::lock_guard lock(plugsMutex);
    ++plugs;
    plugged.notify_all();
  });
  const std::string again = "-:ctaphid";
  Bytes reenumerate{0x80, 0x11, 0x00, 0x00, static_cast<uint8_t>(again.size())};
  reenumerate.insert(reenumerate.end(), again.begin(), again.end());

  // Without the fault the key leaves after the reply and is back 10 ms later.
  {
    CtaphidClient client(SocketOf(key, vk::InterfaceTransport::Ctaphid));
    const uint32_t cid = client.Init();
    ASSERT_TRUE(client.Exchange(cid, 0xC1, reenumerate));
    std::unique_lock lock(plugsMutex);
    ASSERT_TRUE(plugged.wait_for(lock, kNoAnswer, [&] { return plugs == 1; }));
  }
  // With it firing on the reply, the come-back is cancelled: the pull wins.
  CtaphidClient client(SocketOf(key, vk::InterfaceTransport::Ctaphid));
  const uint32_t cid = client.Init();
  key.ClearTrace();
  key.EditFaults([](vk::FaultPlan& f) { f.unplugAfterReports = 2; });  // the request, then its reply
  client.Send(cid, 0xC1, reenumerate);
  ASSERT_TRUE(client.Read());
  ExpectPulledRightAfter(key, 2);
  {
    // Fifty times the re-enumeration delay without coming back.
    std::unique_lock lock(plugsMutex);
    EXPECT_FALSE(plugged.wait_for(lock, std::chrono::milliseconds(500), [&] { return plugs > 1; }));
  }
  EXPECT_FALSE(key.IsPlugged());
  ASSERT_TRUE(key.Plug());
  CtaphidClient after(SocketOf(key, vk::InterfaceTransport::Ctaphid));
  EXPECT_NE(after.Init(), 0u);
  EXPECT_TRUE(key.IsPlugged());
}

TEST_F(UnplugAfterReportsTest, ControlCommandsSetTheFaultAndPlugTheKeyBack) {
  vk::VirtualKey& key = StartKey("ctaphid", FrameworkOnly);
  vk::ControlServer control(VhidDir(), {&key}, {});
  EXPECT_EQ(control.Execute("fault unplug-after 1"), "ok");
  EXPECT_EQ(key.Faults().unplugAfterReports, 1u);
  RawHost host(SocketOf(key, vk::InterfaceTransport::Ctaphid));
  ASSERT_TRUE(host.SendReport('W', InitPacket(kBroadcast, 0x86, 8, {1, 2, 3, 4, 5, 6, 7, 8})));
  EXPECT_TRUE(host.WaitClosed());
  ExpectPulledRightAfter(key, 1);
  EXPECT_EQ(control.Execute("plug"), "ok");
  CtaphidClient client(SocketOf(key, vk::InterfaceTransport::Ctaphid));
  EXPECT_NE(client.Init(), 0u);
  EXPECT_TRUE(key.IsPlugged());
}

TEST(UnplugAfterFaultCommandTest, TakesOnePositiveCount) {
  const std::vector<std::pair<std::vector<std::string>, std::optional<uint32_t>>> cases = {
      {{"unplug-after", "3"}, 3u},
      {{"unplug-after", "0x10"}, 16u},
      {{"unplug-after"}, std::nullopt},
      {{"unplug-after", "0"}, std::nullopt},
      {{"unplug-after", "-1"}, std::nullopt},
      {{"unplug-after", "two"}, std::nullopt},
      {{"unplug-after", "1", "2"}, std::nullopt},
  };
  for (const auto& [words, expected] : cases) {
    vk::FaultPlan plan;
    std::string error;
    EXPECT_EQ(vk::ApplyFaultCommand(plan, words, error), expected.has_value()) << words.size();
    EXPECT_EQ(plan.unplugAfterReports, expected.value_or(0u));
    if (!expected) {
      EXPECT_NE(error.find("unplug-after"), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace vireo::test
