// The commands of vireo that erase what cannot be read back (fido reset,
// fp delete, hotp delete, totp delete, totp reset) against a virtual key:
// without a terminal they refuse unless --force is given, before anything
// reaches the key; with --force they erase; at a terminal they ask, and only
// "y" erases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CliRun.h"
#include "support/VirtualKeyFixture.h"
#include "tinycrypto/OxAlg.h"

namespace vireo::test {
namespace {

constexpr char kPin[] = "1234";
constexpr char kIssuer[] = "Example";

std::vector<uint8_t> PinHash(const std::string& pin) {
  uint8_t digest[32] = {};
  OxAlgHash(oxalg::kSha256, reinterpret_cast<const uint8_t*>(pin.data()),
            static_cast<uint32_t>(pin.size()), digest);
  return std::vector<uint8_t>(digest, digest + 16);
}

// A stored time-based account: SHA-1, 30 s, 6 digits, no touch, the issuer,
// the name and a 20-byte secret.
std::vector<uint8_t> AccountRecord(const std::string& name) {
  const std::string issuer = kIssuer;
  const std::string secret = "12345678901234567890";
  std::vector<uint8_t> record = {
      0x01, 0xC1, 0x00, 0x1E, 0x06, 0x00, static_cast<uint8_t>(issuer.size())};
  record.insert(record.end(), issuer.begin(), issuer.end());
  record.push_back(static_cast<uint8_t>(name.size()));
  record.insert(record.end(), name.begin(), name.end());
  record.push_back(static_cast<uint8_t>(secret.size()));
  record.insert(record.end(), secret.begin(), secret.end());
  return record;
}

// The host's reports to the key: the listing itself sends none.
size_t ReportsSent(const vk::VirtualKey& key) {
  size_t count = 0;
  for (const vk::TraceEntry& entry : key.Trace()) {
    if (entry.direction == vk::TraceDirection::HostToKey) ++count;
  }
  return count;
}

class ConfirmCli : public VirtualKeyFixture {
 protected:
  // A fingerprint key with a PIN, two fingerprints, two accounts and an
  // HOTP secret: something for every destructive command to erase.
  vk::VirtualKey& StartFilledKey() {
    vk::VirtualKey& key = StartKey("bio");
    key.EditState([](vk::KeyState& s) {
      s.clientPin.pinHash = PinHash(kPin);
      s.clientPin.u1PinCodePoints = 4;
      s.fingerprints.Put(1, "Thumb");
      s.fingerprints.Put(2, "Index");
      s.otp.accounts = {{AccountRecord("alice")}, {AccountRecord("bob")}};
      s.otp.hotp.secret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
      s.otp.hotp.u1Digits = 6;
    });
    path_ = key.Interfaces().back().devicePath;  // the CTAPHID interface
    return key;
  }
  CliRun Vireo(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--device", path_});
    return RunVireo(VhidDir(), args, input);
  }
  std::string path_;
};

struct Destructive {
  std::vector<std::string> args;
  std::string input;
  std::string loss;  // words of the question's naming of what is lost
};

const std::vector<Destructive>& Commands() {
  static const std::vector<Destructive> commands = {
      {{"--pin-stdin", "fp", "delete", "2"}, std::string(kPin) + "\n", "fingerprint 2"},
      {{"hotp", "delete"}, "", "the HOTP secret"},
      {{"totp", "delete", "alice", "--issuer", kIssuer},
       "",
       "the account \"alice\" of \"Example\""},
      {{"totp", "reset"}, "", "every one-time-password account"},
      {{"fido", "reset"}, "", "every FIDO2 credential"},
  };
  return commands;
}

TEST_F(ConfirmCli, WithoutATerminalNothingReachesTheKeyUnlessForced) {
  vk::VirtualKey& key = StartFilledKey();
  const vk::KeyState start = key.State();
  for (const Destructive& command : Commands()) {
    SCOPED_TRACE(command.args[command.args.size() > 2 ? 2 : 1]);
    key.ClearTrace();
    const CliRun run = Vireo(command.args, command.input);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("add --force"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(command.loss), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ReportsSent(key), 0u) << "the key was reached before the answer";
  }
  const vk::KeyState after = key.State();
  EXPECT_EQ(after.clientPin.pinHash, start.clientPin.pinHash);
  EXPECT_EQ(after.fingerprints.templates.size(), 2u);
  EXPECT_EQ(after.otp.accounts.size(), 2u);
  EXPECT_EQ(after.otp.hotp.secret, start.otp.hotp.secret);
}

TEST_F(ConfirmCli, ForceErasesWithoutAsking) {
  vk::VirtualKey& key = StartFilledKey();
  CliRun run = Vireo({"--pin-stdin", "fp", "delete", "2", "--force"}, std::string(kPin) + "\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err.find("Proceed?"), std::string::npos);
  EXPECT_EQ(key.State().fingerprints.templates.size(), 1u);

  run = Vireo({"hotp", "delete", "--force"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(key.State().otp.hotp.secret.empty());

  run = Vireo({"totp", "delete", "--force", "alice", "--issuer", kIssuer});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(key.State().otp.accounts.size(), 1u);

  run = Vireo({"--json", "totp", "reset", "--force"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "{\"result\":0}\n");
  EXPECT_TRUE(key.State().otp.accounts.empty());

  // A reset is taken only shortly after the key is plugged in.
  ASSERT_TRUE(key.PowerCycle());
  run = Vireo({"fido", "reset", "--force"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_FALSE(key.State().clientPin.PinSet());
  EXPECT_TRUE(key.State().fingerprints.Empty());
}

TEST_F(ConfirmCli, AtATerminalOnlyYesErases) {
  vk::VirtualKey& key = StartFilledKey();
  const std::vector<std::string> args = {"--device", path_, "totp", "reset"};
  const std::string question = "Proceed? [y/N] ";
  for (const char* answer : {"n\n", "\n", "yes please\n"}) {
    SCOPED_TRACE(answer);
    key.ClearTrace();
    const CliRun run = RunVireoOnTerminal(args, {}, question, answer);
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.out.find("This erases every one-time-password account stored on the key"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Nothing was sent to the key."), std::string::npos) << run.out;
    EXPECT_EQ(ReportsSent(key), 0u);
    EXPECT_EQ(key.State().otp.accounts.size(), 2u);
  }
  const CliRun yes = RunVireoOnTerminal(args, {}, question, "y\n");
  EXPECT_EQ(yes.exitCode, 0) << yes.out;
  EXPECT_NE(yes.out.find("every account erased"), std::string::npos) << yes.out;
  EXPECT_TRUE(key.State().otp.accounts.empty());

  // The answer is the first line; the PIN after it is still there for --pin-stdin.
  const CliRun fp = RunVireoOnTerminal({"--device", path_, "--pin-stdin", "fp", "delete", "1"}, {},
                                       question, std::string("Y\n") + kPin + "\n");
  EXPECT_EQ(fp.exitCode, 0) << fp.out;
  EXPECT_EQ(key.State().fingerprints.templates.size(), 1u);
}

}  // namespace
}  // namespace vireo::test
