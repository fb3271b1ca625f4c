// `vireo fp ...` run as a program against the virtual key's sensor.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/CliRun.h"
#include "support/VirtualKeyFixture.h"

namespace vireo {
namespace {

namespace vk = ::vireo::vk;
using test::CliRun;
using namespace std::chrono_literals;

class FpCli : public test::VirtualKeyFixture {
 protected:
  // The interface the tool and vireo pick: CTAPHID on the composite key.
  std::string PathOf(vk::VirtualKey& key) { return key.Interfaces().back().devicePath; }
  CliRun Vireo(vk::VirtualKey& key, std::vector<std::string> args, const std::string& input = "",
               const std::function<void(pid_t)>& whileRunning = {}) {
    args.insert(args.begin(), {"--device", PathOf(key)});
    return test::RunVireo(VhidDir(), args, input, whileRunning);
  }
};

TEST_F(FpCli, EnrollListRenameDeleteOnAKeyOfTheStandardProtocol) {
  vk::VirtualKey& key = StartKey("bio");
  // A key without PIN takes its first finger without a token and lists
  // nothing before.
  CliRun run = Vireo(key, {"--json", "fp", "list"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "{\"fingerprints\":[]}\n");
  run = Vireo(key, {"--json", "fp", "enroll", "--name", "Thumb"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "{\"id\":1}\n");
  EXPECT_NE(run.err.find("of 4 captured"), std::string::npos) << run.err;

  run = Vireo(key, {"--pin-stdin", "fido", "set-pin"}, "1234\n1234\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  run = Vireo(key, {"--json", "--pin-stdin", "fp", "enroll"}, "1234\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "{\"id\":2}\n");
  run = Vireo(key, {"--pin-stdin", "fp", "rename", "2", "Index"}, "1234\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  run = Vireo(key, {"--json", "--pin-stdin", "fp", "list"}, "1234\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "{\"fingerprints\":[{\"id\":1,\"name\":\"Thumb\"},{\"id\":2,\"name\":\"Index\"}]}\n");
  // By finger instead of PIN.
  run = Vireo(key, {"fp", "delete", "1", "--finger", "--force"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(key.State().fingerprints.templates.size(), 1u);
  run = Vireo(key, {"--pin-stdin", "fp", "list"}, "0000\n");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "error: PIN is invalid! (u4Result=0x00000031)\n");
}

TEST_F(FpCli, VerifyReportsRetriesAndWrongFingers) {
  vk::VirtualKey& key = StartKey("bio");
  key.EditState([](vk::KeyState& state) { state.fingerprints.Put(1, "Thumb"); });
  key.PlaceFinger(vk::Finger::Wrong);
  CliRun run = Vireo(key, {"fp", "verify"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("error: Fingerprint is incorrect. You have 7 times left. (u4Result=0x00002002)"),
            std::string::npos)
      << run.err;
  key.PlaceFinger(vk::Finger::None);
  run = Vireo(key, {"fp", "verify"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("error: Time out! (u4Result=0x00006FF9)"), std::string::npos) << run.err;
  run = Vireo(key, {"--json", "fp", "verify"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "{\"verified\":true,\"retries\":8}\n");
}

// A wrong finger whose retries the key then will not give: the mismatch is
// reported without a count (not "0 times left", which reads as locked).
TEST_F(FpCli, AWrongFingerWithoutItsRetriesHasNoCount) {
  vk::VirtualKey& key = StartKey("bio", [](vk::KeyOptions& o) { o.touch = vk::TouchMode::Manual; });
  key.EditState([](vk::KeyState& state) { state.fingerprints.Put(1, "Thumb"); });
  bool waited = false;
  const CliRun run = Vireo(key, {"fp", "verify"}, "", [&](pid_t) {
    waited = key.WaitUntilWaitingForFinger(20s);
    // Every request after the finger's answer finds the key busy.
    key.EditFaults([](vk::FaultPlan& f) { f.channelBusy = 100; });
    key.PlaceFinger(vk::Finger::Wrong);
  });
  key.EditFaults([](vk::FaultPlan& f) { f.channelBusy = 0; });
  ASSERT_TRUE(waited) << run.err;
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("error: Fingerprint is incorrect. (u4Result=0x00002002)\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("times left"), std::string::npos) << run.err;
}

TEST_F(FpCli, OlderKey) {
  vk::VirtualKey& key = StartKey("legacy-bio");
  CliRun run = Vireo(key, {"--json", "fp", "enroll", "--name", "Thumb"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "{\"id\":0}\n");
  // A sample taken stays on the key's status for 300 ms: long enough for
  // the count. (With fingers laid at once the key never shows "touch
  // again" between samples, so the later ones run together; see
  // OlderKeyEnrollmentShowsEachSample.)
  EXPECT_NE(run.err.find("Sample 1 of 4 captured\n"), std::string::npos) << run.err;
  run = Vireo(key, {"--json", "fp", "enroll"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "{\"id\":1}\n");
  run = Vireo(key, {"fp", "rename", "1", "Index"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  run = Vireo(key, {"--json", "fp", "list"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "{\"fingerprints\":[{\"id\":0,\"name\":\"Thumb\"},{\"id\":1,\"name\":\"Index\"}]}\n");
  run = Vireo(key, {"fp", "rename", "1", std::string(17, 'x')});
  EXPECT_EQ(run.exitCode, 2);
  run = Vireo(key, {"--json", "fp", "verify"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "{\"verified\":true,\"retries\":8}\n");
  run = Vireo(key, {"fp", "delete", "0", "--force"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(key.State().fingerprints.templates.size(), 1u);
}

// The older keys' first notices say only "processing" (0x01): the count
// must still follow each finger laid on the sensor.
TEST_F(FpCli, OlderKeyEnrollmentShowsEachSample) {
  vk::VirtualKey& key = StartKey("legacy-bio", [](vk::KeyOptions& o) { o.touch = vk::TouchMode::Manual; });
  int placed = 0;
  const CliRun run = Vireo(key, {"fp", "enroll", "--name", "Thumb"}, "", [&](pid_t) {
    for (int sample = 0; sample < 4; ++sample) {
      if (!key.WaitUntilWaitingForFinger(20s)) return;
      // Long enough for the progress reader to see the sample taken and
      // the key waiting again.
      std::this_thread::sleep_for(400ms);
      if (key.PlaceFinger(vk::Finger::Matching)) ++placed;
    }
  });
  ASSERT_EQ(placed, 4) << run.err;
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "All Set!\nid: 0\n");
  EXPECT_EQ(run.err,
            "Touch the fingerprint sensor 4 times, lifting the finger in between (Ctrl-C cancels)...\n"
            "Sample 1 of 4 captured\nSample 2 of 4 captured\nSample 3 of 4 captured\nSample 4 of 4 captured\n");
  EXPECT_NE(key.State().fingerprints.Find(0), nullptr);
}

TEST_F(FpCli, CtrlCCancelsTheEnrollmentOnTheKey) {
  for (const char* preset : {"bio", "legacy-bio"}) {
    SCOPED_TRACE(preset);
    vk::VirtualKey& key = StartKey(preset, [](vk::KeyOptions& o) { o.touch = vk::TouchMode::Manual; });
    bool waited = false;
    const CliRun run = Vireo(key, {"fp", "enroll", "--name", "Thumb"}, "", [&](pid_t pid) {
      waited = key.WaitUntilWaitingForFinger(20s);
      kill(pid, SIGINT);
    });
    ASSERT_TRUE(waited) << run.err;
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("error: cancelled (u4Result=0xE0616FF8)"), std::string::npos) << run.err;
    EXPECT_FALSE(key.IsWaitingForFinger());
    EXPECT_TRUE(key.State().fingerprints.Empty());
    Environment().StopKey(key);
  }
}

TEST_F(FpCli, KeysWithoutSensorAndUsageErrors) {
  vk::VirtualKey& key = StartKey("ctaphid");
  CliRun run = Vireo(key, {"fp", "list"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "error: this key has no fingerprint sensor\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"fp", "rename", "1"}, {"fp", "delete", "x"}, {"fp", "delete", "256"},
        {"fp", "verify", "extra"}, {"fp", "enroll", "--name"}}) {
    EXPECT_EQ(Vireo(key, args).exitCode, 2) << args.back();
  }
}

}  // namespace
}  // namespace vireo
