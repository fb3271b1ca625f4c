// `vireo fido credentials ...` run as a program against the virtual key, with
// python-fido2 as the independent client that makes the credentials and
// checks afterwards which ones the key still has.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/CliRun.h"
#include "support/VirtualKeyFixture.h"

namespace vireo {
namespace {

namespace vk = ::vireo::vk;
using test::CliRun;

// Runs the credentials commands as a separate process and checks each result from two sides: the
// program's own output and exit code, and a Python script that talks to the same virtual key. A
// test starts a key, lets the script make credentials and print one line for each, then passes the
// ids from those lines to the program. The steps inside a test build on each other, because the
// key keeps its state between program runs, so later counts depend on earlier deletions.
struct Made {
  std::string rpId, user, id;
};

class CredentialsCli : public test::VirtualKeyFixture {
 protected:
  // The arguments are taken by value, so putting the device option in front leaves the caller's
  // list alone. The first interface is used, which suits only keys whose first interface is the
  // one to talk to.
  CliRun Vireo(vk::VirtualKey& key, std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--device", key.Interfaces().at(0).devicePath});
    return test::RunVireo(VhidDir(), args, input);
  }
  // The script's exit code; its output lines in `out`.
  int Python(const std::string& arguments, std::string* out = nullptr) {
    const std::string script = std::string(VIREO_SOURCE_DIR) + "/tests/ctap/python_fido2_passkeys.py";
    // Only the script path is quoted. The arguments are split by the shell, which is how "find",
    // the rpId and the id become three separate words.
    const std::string command = "/usr/bin/python3 '" + script + "' " + arguments;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    // A line longer than 511 characters arrives in pieces, and appending joins them again. Reading
    // to the end also lets the script finish writing before pclose waits for it.
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    const int status = pclose(pipe);
    if (out != nullptr) *out = text;
    // A script ended by a signal has no exit code and gives -1, the same as a failed popen, so
    // neither can pass for 0, 3 or 77.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // python-fido2 makes the three credentials.
  std::vector<Made> MakeWithPython() {
    std::string out;
    const int code = Python("make", &out);
    // Exit code 77 becomes an empty list, which the caller turns into a skipped test.
    if (code == 77) return {};
    EXPECT_EQ(code, 0) << out;
    std::vector<Made> made;
    // Fields are split at white space, three to a credential, so a user name containing a space
    // would shift all that follow.
    std::istringstream lines(out);
    Made m;
    while (lines >> m.rpId >> m.user >> m.id) made.push_back(m);
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one. The caller therefore asserts the count again before indexing.
    EXPECT_EQ(made.size(), 3u) << out;
    return made;
  }
};

TEST_F(CredentialsCli, ListsWhatAnIndependentClientMadeAndDeletesExactlyOne) {
  vk::VirtualKey& key = StartKey("ctaphid");
  const std::vector<Made> made = MakeWithPython();
  if (made.empty()) GTEST_SKIP() << "python3-fido2 is not installed (scripts/install-deps.sh)";
  ASSERT_EQ(made.size(), 3u);

  CliRun run = Vireo(key, {"--json", "--pin-stdin", "fido", "credentials", "list"}, "1234\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (const Made& m : made) {
    const std::string entry = "\"rpId\":\"" + m.rpId + "\",\"userName\":\"" + m.user + "\"";
    EXPECT_NE(run.out.find(entry), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"credentialId\":\"" + m.id + "\""), std::string::npos) << run.out;
  }
  // Three stored and 22 free add up to the 25 places that an empty key reports in the last test.
  EXPECT_NE(run.out.find("\"existing\":3,\"remaining\":22"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"userId\":\"" + std::string("626f622d6964") + "\""), std::string::npos) << "bob-id";

  // Deleted by a prefix of its id; the other two stay.
  const Made& bob = made[1];
  // Ten hex digits are enough to pick one credential here; the next test shows that seven are
  // refused. The --force option replaces the question that needs a terminal.
  run = Vireo(key, {"--pin-stdin", "fido", "credentials", "delete", bob.id.substr(0, 10), "--force"}, "1234\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The script answers 3 for a credential the key no longer has and 0 for one it still finds.
  EXPECT_EQ(Python("find " + bob.rpId + " " + bob.id), 3) << "the independent client no longer finds it";
  EXPECT_EQ(Python("find " + made[0].rpId + " " + made[0].id), 0);
  EXPECT_EQ(Python("find " + made[2].rpId + " " + made[2].id), 0);

  run = Vireo(key, {"--pin-stdin", "fido", "credentials", "rename", made[0].id, "--display-name", "Alice B."},
              "1234\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  run = Vireo(key, {"--pin-stdin", "fido", "credentials", "list"}, "1234\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("alice"), std::string::npos) << "the user name stays: " << run.out;
  EXPECT_NE(run.out.find("Alice B."), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("bob"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(made[2].id.substr(0, 16)), std::string::npos) << "the short id: " << run.out;
  // One of three was deleted, so 2 remain and 25 - 2 = 23 places are free. The rename must not use
  // up a place.
  EXPECT_NE(run.out.find("passkeys: 2 stored, room for 23 more"), std::string::npos) << run.out;
}

TEST_F(CredentialsCli, RefusalsBeforeAnythingIsSent) {
  vk::VirtualKey& key = StartKey("ctaphid");
  // Messages exchanged while the key started would otherwise count against the check at the end.
  key.ClearTrace();
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"fido", "credentials", "delete", "0123abcd"}, "--force"},  // no terminal, no --force
      {{"fido", "credentials", "delete", "0123abc", "--force"}, "8 hex digits"},
      {{"fido", "credentials", "delete", "xyz12345", "--force"}, "hex"},
      {{"fido", "credentials", "rename", "0123abcd"}, "usage"},
      {{"fido", "credentials", "frobnicate"}, "usage"},
  };
  for (const Case& c : cases) {
    const CliRun run = Vireo(key, c.args, "1234\n");
    // Exit code 2 stands for a wrong call, while 1 is used when the command itself fails.
    EXPECT_EQ(run.exitCode, 2) << c.args.back();
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  EXPECT_FALSE(test::AnyHostMessage(key.Trace()));
}

TEST_F(CredentialsCli, UnknownIdAndKeyWithoutCredentialManagement) {
  vk::VirtualKey& key = StartKey("ctaphid");
  ASSERT_EQ(Vireo(key, {"--pin-stdin", "fido", "set-pin"}, "1234\n1234\n").exitCode, 0);
  // This id is well formed, so it passes the argument checks and fails only because no credential
  // matches it.
  CliRun run = Vireo(key, {"--pin-stdin", "fido", "credentials", "delete", "0123abcd", "--force"}, "1234\n");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("no passkey"), std::string::npos) << run.err;
  run = Vireo(key, {"--pin-stdin", "fido", "credentials", "list"}, "1234\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "no passkeys\npasskeys: 0 stored, room for 25 more\n");

  vk::VirtualKey& standard = StartKey("bio", [](vk::KeyOptions& o) {
    o.preset.capabilities.standardBioPermissionOnly = true;
  });
  std::string path;
  // This key's CTAPHID interface is looked up by transport, and RunVireo is called directly
  // because the fixture's helper would take interface 0.
  for (const auto& iface : standard.Interfaces()) {
    if (iface.spec.transport == vk::InterfaceTransport::Ctaphid) path = iface.devicePath;
  }
  run = test::RunVireo(VhidDir(), {"--device", path, "--pin-stdin", "fido", "credentials", "list"}, "1234\n");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "error: this key does not manage passkeys (u4Result=0x00000002)\n");
}

}  // namespace
}  // namespace vireo
