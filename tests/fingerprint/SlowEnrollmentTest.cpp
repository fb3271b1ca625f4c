// An older key's enrolment is one exchange that may outlast the exchanges'
// minute. It asks for a limit of its own, and when the host still gives up,
// the key is told to stop and its list read again, so that the result says
// what the key holds. Replies come from a scripted key (fuzz/support).
#include <gtest/gtest.h>

#include <vector>

#include "fuzz/support/FuzzInput.h"
#include "fuzz/support/ScriptedDeviceIo.h"
#include "mgmt/LegacyFingerprint.h"
#include "support/Result.h"

namespace vireo {
namespace {

using Bytes = std::vector<uint8_t>;

// A scripted reply: `failure` 0 delivers the bytes, 2 is the feature
// exchange's give-up (121), 1 a transport failure.
struct Reply {
  uint8_t failure = 0;
  Bytes bytes;
};

const Bytes kOk = {0x90, 0x00};
const Bytes kCancelledSw = {0x6F, 0xF8};
// The list: template 0 "Slow", then template 3 "Other".
const Bytes kListWithSlow = {5, 0, 'S', 'l', 'o', 'w', 6, 3, 'O', 't', 'h', 'e', 'r', 0x90, 0x00};
const Bytes kListWithoutSlow = {6, 3, 'O', 't', 'h', 'e', 'r', 0x90, 0x00};

TEST(SlowLegacyEnrollment, AsksForItsOwnLimitAndSettlesAGiveUpWithTheList) {
  struct Case {
    const char* what;
    std::vector<Reply> replies;  // enrol, then (after a give-up) the poll and the list
    uint32_t rc;
    size_t cancels;
    size_t exchanges;
  };
  const Case cases[] = {
      {"answered in time", {{0, kOk}}, result::kOk, 0, 1},
      {"refused by the key: no give-up", {{0, {0x6A, 0x89}}}, result::kStatusWordBase + 0x6A89, 0, 1},
      {"given up, then the key's own late answer says it stored it", {{2, {}}, {0, kOk}}, result::kOk, 1, 2},
      {"given up, cancelled, but the key holds it", {{2, {}}, {0, kCancelledSw}, {0, kListWithSlow}}, result::kOk, 1, 3},
      {"given up, cancelled, and the key does not hold it",
       {{2, {}}, {0, kCancelledSw}, {0, kListWithoutSlow}},
       result::kOsSemTimeout,
       1,
       3},
      {"given up, and the key says nothing more", {{2, {}}, {2, {}}, {1, {}}}, result::kOsSemTimeout, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> script;
    for (const Reply& r : c.replies) fuzz::AppendReply(script, fuzz::ScriptedReply{r.failure, r.bytes});
    fuzz::InputReader input(script.data(), script.size());
    fuzz::ScriptedDeviceIo io(DeviceKind::FeatureReport, input);
    const uint8_t name[] = {'S', 'l', 'o', 'w'};
    EXPECT_EQ(FidoLegacyFpEnroll(io, 0, name, sizeof name, nullptr, 0), c.rc);
    EXPECT_EQ(io.LongestExchangeLimit(), kLegacyEnrollExchangeLimitMs);
    EXPECT_EQ(io.CancelsSent(), c.cancels);
    EXPECT_EQ(io.Exchanges(), c.exchanges);
    EXPECT_EQ(io.LockDepth(), 0);
  }
  // Four samples of up to 30 s each, with room to spare.
  EXPECT_GE(kLegacyEnrollExchangeLimitMs, 4u * 30000u + 30000u);
}

}  // namespace
}  // namespace vireo
