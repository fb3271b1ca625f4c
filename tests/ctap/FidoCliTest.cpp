// `vireo fido ...` run as a program against the virtual key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/CliRun.h"
#include "support/VirtualKeyFixture.h"

namespace vireo {
namespace {

namespace vk = ::vireo::vk;
using test::CliRun;
using test::RunVireo;

// Runs the PIN, configuration and reset commands in a child process and compares exit codes and
// whole messages with the state the virtual key should then have. PINs go in through standard
// input, one per line. Several tests are a single sequence in which each run depends on what
// earlier runs left on the key, so steps cannot be reordered. The reset tests also act on the key
// or the process while the program is still running.
class FidoCli : public test::VirtualKeyFixture {
 protected:
  std::string PathOf(vk::VirtualKey& key) { return key.Interfaces().at(0).devicePath; }
  // The callback receives the process id of the running program, which lets a test send a signal
  // or touch the key in the middle of a command.
  CliRun Vireo(vk::VirtualKey& key, std::vector<std::string> args, const std::string& input = "",
               const std::function<void(pid_t)>& whileRunning = {}) {
    args.insert(args.begin(), {"--device", PathOf(key)});
    return RunVireo(VhidDir(), args, input, whileRunning);
  }
  // Sends getInfo, command 04, straight to the virtual key without the program, so a missing
  // authenticator shows up as a failed precondition and not as a wrong message.
  bool AuthenticatorPresent(vk::VirtualKey& key) { return key.RunCtap2(0x04, {}).u1Status == 0; }
};

TEST_F(FidoCli, UsageErrors) {
  vk::VirtualKey& key = StartKey("ctaphid");
  for (const char* n : {"3", "17", "x", ""}) {
    const CliRun run = Vireo(key, {"fido", "min-pin-length", n});
    EXPECT_EQ(run.exitCode, 2) << n;
    EXPECT_NE(run.err.find("error: "), std::string::npos);
  }
  // A new PIN is read twice, and a mismatch is a wrong call with exit code 2, not a failure of the
  // command.
  CliRun run = Vireo(key, {"--pin-stdin", "fido", "set-pin"}, "1234\n1235\n");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("differ"), std::string::npos);
  run = Vireo(key, {"--pin-stdin", "fido", "set-pin"}, "123\n123\n");
  EXPECT_EQ(run.exitCode, 2) << "a PIN has at least 4 bytes";
  // 64 digits are one more than the limit, and both lines agree, so only the length can cause the
  // refusal.
  run = Vireo(key, {"--pin-stdin", "fido", "set-pin"}, std::string(64, '1') + "\n" + std::string(64, '1') + "\n");
  EXPECT_EQ(run.exitCode, 2) << "a PIN has at most 63 bytes";
  run = Vireo(key, {"--pin-stdin", "fido", "change-pin"}, "");
  EXPECT_EQ(run.exitCode, 2) << "no PIN on standard input";
}

TEST_F(FidoCli, ConfigurationOnAFeatureReportKeyIsRefusedWithoutAskingForAPin) {
  vk::VirtualKey& key = StartKey("feature");
  // Neither a PIN nor --pin-stdin is given, so exit code 1 with this message shows that the
  // refusal comes before any need for a PIN.
  CliRun run = Vireo(key, {"fido", "always-uv"});
  EXPECT_EQ(run.exitCode, 1);
  // The text is compared whole, spelling and line end included, so rewording a message in the
  // program means changing it here too.
  EXPECT_EQ(run.err, "error: Operate failed! FIDO apply must be enable. (u4Result=0x00000002)\n");
  run = Vireo(key, {"fido", "min-pin-length", "8"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "error: Set mininum Pin length failed! (u4Result=0x00000002)\n");
}

TEST_F(FidoCli, PinCommands) {
  vk::VirtualKey& key = StartKey("ctaphid");
  ASSERT_TRUE(AuthenticatorPresent(key)) << "the virtual key has no CTAP2 authenticator yet";
  CliRun run = Vireo(key, {"--pin-stdin", "fido", "set-pin"}, "1234\n1234\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "PIN successfully set!\n");
  EXPECT_EQ(run.err.find("1234"), std::string::npos) << "the PIN is never echoed";
  // The same command now fails because a PIN is already set; replacing one takes change-pin.
  run = Vireo(key, {"--pin-stdin", "fido", "set-pin"}, "1234\n1234\n");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "error: Set PIN failed! (u4Result=0x00000001)\n");
  // Three lines are read: the current PIN, then the new one twice. The current one is wrong here,
  // and the key's status 0x31 appears in the message.
  run = Vireo(key, {"--pin-stdin", "fido", "change-pin"}, "0000\n5678\n5678\n");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "error: PIN is invalid! (u4Result=0x00000031)\n");
  run = Vireo(key, {"--json", "--pin-stdin", "fido", "change-pin"}, "1234\n5678\n5678\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "{\"result\":0}\n");
}

TEST_F(FidoCli, AlwaysUvAndMinimumLength) {
  vk::VirtualKey& key = StartKey("ctaphid");
  ASSERT_TRUE(AuthenticatorPresent(key)) << "the virtual key has no CTAP2 authenticator yet";
  // Without a PIN nothing is read from standard input.
  CliRun run = Vireo(key, {"--json", "fido", "always-uv"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The command toggles and reports the state it reached, so every successful run below flips the
  // expected value.
  EXPECT_EQ(run.out, "{\"alwaysUv\":true}\n");
  // With alwaysUv on, the key takes configuration only with a token, and
  // there is no PIN to get one with.
  run = Vireo(key, {"fido", "always-uv"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "error: Operate failed! (u4Result=0x00000001)\n");

  // Six digits are chosen so that this PIN is valid now but falls short once the minimum is raised
  // to 8.
  ASSERT_EQ(Vireo(key, {"--pin-stdin", "fido", "set-pin"}, "123456\n123456\n").exitCode, 0);
  // The PIN is asked for only when the key's configuration block says that
  // one is set.
  ASSERT_NE(Vireo(key, {"--json", "info"}).out.find("\"pinSet\":1"), std::string::npos);
  // The wrong PIN fails before the toggle, so alwaysUv stays on, which is why the next run reports
  // false.
  run = Vireo(key, {"--pin-stdin", "fido", "always-uv"}, "000000\n");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "error: Verify PIN failed! (u4Result=0x00000031)\n");
  run = Vireo(key, {"--pin-stdin", "--json", "fido", "always-uv"}, "123456\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "{\"alwaysUv\":false}\n");
  run = Vireo(key, {"--pin-stdin", "fido", "always-uv"}, "123456\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "Operate successfully!\nalwaysUv: enable\n");

  run = Vireo(key, {"--pin-stdin", "fido", "min-pin-length", "8"}, "123456\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "Set mininum Pin length successfully!\n");
  // The 6-byte PIN is now too short: the key wants it changed before it
  // hands out another token.
  run = Vireo(key, {"--pin-stdin", "fido", "min-pin-length", "9"}, "123456\n");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "error: Verify PIN failed! (u4Result=0x00000037)\n");
  // Changing the PIN is still possible with the short one as the current PIN, and eight digits
  // meet the new minimum, so tokens are available again.
  run = Vireo(key, {"--pin-stdin", "fido", "change-pin"}, "123456\n12345678\n12345678\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The PIN is accepted this time, and the key itself refuses to lower the minimum from 8 to 6.
  // The message therefore names the setting and not the PIN check.
  run = Vireo(key, {"--pin-stdin", "fido", "min-pin-length", "6"}, "12345678\n");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "error: Set mininum Pin length failed! (u4Result=0x00000001)\n");
}

TEST_F(FidoCli, ResetIsCancelledOnTheKeyByCtrlC) {
  // With manual touch the key keeps waiting, which holds the reset open long enough to interrupt
  // it.
  vk::VirtualKey& key = StartKey("ctaphid", [](vk::KeyOptions& o) { o.touch = vk::TouchMode::Manual; });
  ASSERT_TRUE(AuthenticatorPresent(key)) << "the virtual key has no CTAP2 authenticator yet";
  bool waited = false;
  const CliRun run = Vireo(key, {"fido", "reset", "--force"}, "", [&](pid_t pid) {
    // The signal must come after the key has begun to wait; sent earlier, it would not test the
    // cancelling of a pending reset. It is sent even when the 20 seconds run out, so the program
    // does not stay waiting for a touch, and the failure is reported afterwards.
    waited = key.WaitUntilWaitingForTouch(std::chrono::seconds(20));
    kill(pid, SIGINT);
  });
  ASSERT_TRUE(waited) << run.err;
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("Touch the key"), std::string::npos);
  EXPECT_NE(run.err.find("error: cancelled (u4Result=0xE0616FF8)"), std::string::npos) << run.err;
  EXPECT_FALSE(key.IsWaitingForTouch()) << "the wait on the key was cancelled";
}

TEST_F(FidoCli, ResetWithATouch) {
  vk::VirtualKey& key = StartKey("feature", [](vk::KeyOptions& o) { o.touch = vk::TouchMode::Manual; });
  ASSERT_TRUE(AuthenticatorPresent(key)) << "the virtual key has no CTAP2 authenticator yet";
  const CliRun run = Vireo(key, {"--json", "fido", "reset", "--force"}, "", [&](pid_t) {
    // The touch is given only once the key asks for it. If no request comes within 9 seconds the
    // key is not touched, and the exit code check shows the failure.
    if (key.WaitUntilWaitingForTouch(std::chrono::seconds(9))) key.Touch();
  });
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "{\"result\":0}\n");
}

}  // namespace
}  // namespace vireo
