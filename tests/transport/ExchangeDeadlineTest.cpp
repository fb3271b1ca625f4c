// A key that keeps an exchange waiting (keep-alives or packets of other
// channels on CTAPHID, processing notices on feature reports) is given a
// minute in all and no more; a key that answers within it is read as usual.
// The exchanges run on a clock of their own here, so the minute passes at
// once (fuzz/support/ScriptedHidDevice.h scripts the key's reports).
#include <gtest/gtest.h>

#include <vector>

#include "fuzz/support/ExchangeRequests.h"
#include "fuzz/support/ScriptedHidDevice.h"
#include "support/Result.h"
#include "transport/CtaphidExchange.h"
#include "transport/FeatureExchange.h"
#include "transport/FreshChannel.h"

namespace vireo {
namespace {

using fuzz::report_control::kEchoChannel;

const std::vector<uint8_t> kConfigBlockApdu = {0x80, 0xC5, 0x02, 0x00, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// `waiting` packets of the kind given, then (when `answer`) the reply
// 90 00 to the APDU, all on the request's channel unless `foreign`.
std::vector<uint8_t> CtaphidScript(size_t waiting, bool foreign, bool answer) {
  std::vector<uint8_t> script;
  for (size_t i = 0; i < waiting; ++i) {
    script.push_back(foreign ? 0 : kEchoChannel);
    std::vector<uint8_t> packet(64, 0);
    packet[0] = 0x11;  // another channel (replaced by the request's when echoed)
    packet[4] = ctaphid::kKeepAlive;
    packet[6] = 1;
    packet[7] = 2;  // waiting for a touch
    script.insert(script.end(), packet.begin(), packet.end());
  }
  if (answer) {
    script.push_back(kEchoChannel);
    std::vector<uint8_t> packet(64, 0);
    packet[4] = ctaphid::kVendorApdu;
    packet[6] = 2;
    packet[7] = 0x90;
    script.insert(script.end(), packet.begin(), packet.end());
  }
  return script;
}

struct Outcome {
  uint32_t rc = 0;
  long elapsedMs = 0;
};

Outcome RunCtaphid(const std::vector<uint8_t>& script, uint32_t raisedLimitMs = 0) {
  fuzz::InputReader input(script.data(), script.size());
  ChannelState state;
  state.exchangeLimitMs.store(raisedLimitMs);
  fuzz::VirtualTimer timer;
  fuzz::ScriptedHidDevice device(input, state, timer, 0);
  uint32_t channel = fuzz::kScriptChannel;
  const CtaphidLink link{device, channel, state, false, &timer};
  uint8_t response[64];
  uint32_t length = sizeof response;
  Outcome outcome;
  outcome.rc = CtaphidExchange(link, kConfigBlockApdu.data(), static_cast<uint32_t>(kConfigBlockApdu.size()),
                               response, &length);
  outcome.elapsedMs = static_cast<long>(timer.Elapsed().count());
  return outcome;
}

// Each skipped packet costs its 50 ms pause (and a millisecond to read).
constexpr size_t kPacketsInAMinute = ctaphid_limits::kOverallDeadlineMs / (ctaphid_limits::kSkipSleepMs + 1);

TEST(ExchangeDeadline, CtaphidKeyWaitingPastAMinuteIsATransportFailure) {
  for (const bool foreign : {false, true}) {
    const Outcome outcome = RunCtaphid(CtaphidScript(kPacketsInAMinute + 50, foreign, true));
    EXPECT_EQ(outcome.rc, result::kTransportFailure) << (foreign ? "other channels" : "keep-alives");
    EXPECT_GE(outcome.elapsedMs, ctaphid_limits::kOverallDeadlineMs);
    EXPECT_LT(outcome.elapsedMs, ctaphid_limits::kOverallDeadlineMs + 100);
  }
}

TEST(ExchangeDeadline, CtaphidKeyAnsweringWithinTheMinuteIsRead) {
  const Outcome outcome = RunCtaphid(CtaphidScript(kPacketsInAMinute - 50, false, true));
  EXPECT_EQ(outcome.rc, result::kOk);
  EXPECT_GT(outcome.elapsedMs, ctaphid_limits::kOverallDeadlineMs - 5000);
}

// Processing notices, then (when `answer`) the response 90 00.
std::vector<uint8_t> FeatureScript(size_t notices, bool answer) {
  std::vector<uint8_t> script;
  for (size_t i = 0; i < notices; ++i) {
    script.push_back(0);
    std::vector<uint8_t> report(64, 0);
    report[0] = 0x21;
    report[1] = 0xC3;
    report[3] = 2;
    script.insert(script.end(), report.begin(), report.end());
  }
  if (answer) {
    script.push_back(0);
    std::vector<uint8_t> report(64, 0);
    report[0] = 0x21;
    report[1] = 0x00;
    report[2] = 2;
    report[3] = 0x90;
    script.insert(script.end(), report.begin(), report.end());
  }
  return script;
}

Outcome RunFeature(const std::vector<uint8_t>& script, uint32_t raisedLimitMs = 0) {
  fuzz::InputReader input(script.data(), script.size());
  ChannelState state;
  state.exchangeLimitMs.store(raisedLimitMs);
  fuzz::VirtualTimer timer;
  fuzz::ScriptedHidDevice device(input, state, timer, 0);
  const FeatureLink link{device, state, false, &timer};
  uint8_t response[64];
  uint32_t length = sizeof response;
  Outcome outcome;
  outcome.rc = FeatureExchange(link, kConfigBlockApdu.data(), static_cast<uint32_t>(kConfigBlockApdu.size()),
                               response, &length);
  outcome.elapsedMs = static_cast<long>(timer.Elapsed().count());
  return outcome;
}

constexpr size_t kNoticesInAMinute = feature_limits::kOverallDeadlineMs / (feature_limits::kNoticePauseMs + 1);

TEST(ExchangeDeadline, FeatureKeyNoticesPastAMinuteEndWith121) {
  const Outcome outcome = RunFeature(FeatureScript(kNoticesInAMinute + 20, true));
  EXPECT_EQ(outcome.rc, result::kOsSemTimeout);
  EXPECT_GE(outcome.elapsedMs, feature_limits::kOverallDeadlineMs);
  EXPECT_LT(outcome.elapsedMs, feature_limits::kOverallDeadlineMs + 200);
}

TEST(ExchangeDeadline, FeatureKeyAnsweringWithinTheMinuteIsRead) {
  const Outcome outcome = RunFeature(FeatureScript(kNoticesInAMinute - 20, true));
  EXPECT_EQ(outcome.rc, result::kOk);
}

// An operation that waits for a person longer (an older key's enrolment of
// four samples) raises the limit for its exchanges: notices well past the
// minute are followed to the answer, and the raised limit holds in turn.
TEST(ExchangeDeadline, ARaisedLimitCoversASlowEnrolmentAndNoMore) {
  constexpr uint32_t kRaisedMs = 180000;
  const size_t noticesInRaised = kRaisedMs / (feature_limits::kNoticePauseMs + 1);
  Outcome outcome = RunFeature(FeatureScript(noticesInRaised - 20, true), kRaisedMs);
  EXPECT_EQ(outcome.rc, result::kOk);
  EXPECT_GT(outcome.elapsedMs, 2 * feature_limits::kOverallDeadlineMs);
  outcome = RunFeature(FeatureScript(noticesInRaised + 20, true), kRaisedMs);
  EXPECT_EQ(outcome.rc, result::kOsSemTimeout);
  EXPECT_GE(outcome.elapsedMs, static_cast<long>(kRaisedMs));
  EXPECT_LT(outcome.elapsedMs, static_cast<long>(kRaisedMs) + 200);

  const size_t packetsInRaised = kRaisedMs / (ctaphid_limits::kSkipSleepMs + 1);
  outcome = RunCtaphid(CtaphidScript(packetsInRaised - 50, false, true), kRaisedMs);
  EXPECT_EQ(outcome.rc, result::kOk);
  outcome = RunCtaphid(CtaphidScript(packetsInRaised + 50, false, true), kRaisedMs);
  EXPECT_EQ(outcome.rc, result::kTransportFailure);
  EXPECT_LT(outcome.elapsedMs, static_cast<long>(kRaisedMs) + 100);
  // A limit below the minute does not shorten it.
  outcome = RunFeature(FeatureScript(kNoticesInAMinute - 20, true), 1000);
  EXPECT_EQ(outcome.rc, result::kOk);
}

}  // namespace
}  // namespace vireo
