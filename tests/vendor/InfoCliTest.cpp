// `vireo info` and `vireo features` run as a program against the virtual key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/VirtualKeyFixture.h"

namespace vireo {
namespace {

namespace vkns = ::vireo::vk;

// Runs the vireo binary as a child process against a virtual key and checks its exit code,
// standard output and standard error for info and features. The fixture's runner redirects the
// child's output into files, waits for it to end and returns the three results as one record. Some
// tests also check the key's side, through its state and its trace of received reports. Those that
// read the trace clear it after their setup and just before the run, so that setup traffic is not
// counted.
struct CliRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class InfoCli : public test::VirtualKeyFixture {
 protected:
  // Both output files are truncated and reused by each run, so the results are copied into strings
  // before returning. If execv fails the child ends with 127, which a test sees as an ordinary
  // exit code.
  CliRun Vireo(const std::vector<std::string>& args) {
    const std::string outPath = VhidDir() + "/info.out", errPath = VhidDir() + "/info.err";
    std::vector<std::string> argv = {VIREO_CLI_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    // Built before fork: the key's threads may hold the allocator's lock then.
    std::vector<char*> raw;
    // These pointers refer to the strings inside argv, so argv must not change between here and
    // execv.
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int devNull = open("/dev/null", O_RDONLY);
      const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(devNull, 0);
      dup2(out, 1);
      dup2(err, 2);
      execv(raw[0], raw.data());
      _exit(127);
    }
    CliRun run;
    // A failed fork leaves exitCode at -1, which no child that ran can produce.
    if (pid < 0) return run;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal maps to 128 plus the signal number, so SIGSEGV (11) gives 139 and
    // cannot pass for the expected 0, 1 or 2.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadWhole(outPath);
    run.err = ReadWhole(errPath);
    return run;
  }

  // The key's vendor commands, asked without a transport.
  static bool KeyTakesVendorCommands(vkns::VirtualKey& key) {
    vkns::CommandApdu apdu;
    apdu.u1Cla = 0x80;
    apdu.u1Ins = 0xC5;
    apdu.u1P1 = 0x02;
    apdu.u1P2 = 0x00;
    apdu.data.assign(10, 0);
    // Only 6D00 counts as not taking the commands; another error status still shows that the key
    // knows the instruction.
    return key.RunApdu(apdu).u2Sw != 0x6D00;
  }

  // Whether any host report carried the feature-switch APDU.
  static bool SwitchWasSent(vkns::VirtualKey& key) {
    // The last byte is the APDU's length field, so the search matches whichever switch value
    // follows. Searching the whole body makes the match independent of the transport's framing.
    const std::vector<uint8_t> apdu = {0x80, 0xC5, 0x02, 0x01, 0x01};
    for (const auto& entry : key.Trace()) {
      if (entry.direction != vkns::TraceDirection::HostToKey) continue;
      const auto& body = entry.body;
      if (std::search(body.begin(), body.end(), apdu.begin(), apdu.end()) != body.end()) return true;
    }
    return false;
  }
};

TEST_F(InfoCli, BothFunctionsOffIsRefusedAndNothingIsSent) {
  vkns::VirtualKey& key = StartKey("ctaphid");
  key.ClearTrace();
  const CliRun run = Vireo({"features", "--fido", "off", "--otp", "off"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "error: All features can not be disabled!\n");
  // The command line alone settles this refusal, so the trace must be empty, without even a read
  // of the key's state.
  EXPECT_TRUE(key.Trace().empty());
}

TEST_F(InfoCli, UsageErrors) {
  StartKey("ctaphid");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"features", "--fido", "maybe"}, {"features", "--otp"}, {"features", "on"}, {"info", "extra"}}) {
    const CliRun run = Vireo(args);
    // Usage errors exit with 2, while refusals and key errors in the other tests exit with 1.
    EXPECT_EQ(run.exitCode, 2) << args.back();
    EXPECT_EQ(run.err.rfind("error: ", 0), 0u) << run.err;
  }
}

TEST_F(InfoCli, InfoReportsTheKeysRefusal) {
  // Without the standard modules the key answers vendor commands with 6D00, which reappears as the
  // low half of the result code expected below.
  vkns::VirtualKey& key = StartKey("feature", [](vkns::KeyOptions& o) { o.standardModules = false; });
  const CliRun run = Vireo({"--device", key.Interfaces().at(0).devicePath, "info"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("(u4Result=0xE0616D00)"), std::string::npos) << run.err;
  EXPECT_TRUE(run.out.empty());
}

TEST_F(InfoCli, InfoJsonNamesEveryField) {
  vkns::VirtualKey& key = StartKey("nfc", [](vkns::KeyOptions& o) { o.serial = "VR-JSON-01"; });
  ASSERT_TRUE(KeyTakesVendorCommands(key)) << "the virtual key does not answer vendor commands yet";
  const CliRun run = Vireo({"--json", "info"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Entries ending in a colon check only that the field is present; the others also fix its value,
  // such as serialLength 10 for the ten characters of VR-JSON-01.
  for (const char* expected :
       {"\"kind\":2", "\"serial\":\"VR-JSON-01\"", "\"serialLength\":10", "\"modelId\":\"0x85011000\"",
        "\"modelName\":\"Vireo FIDO2 NFC\"", "\"firmware\":\"2.1.5\"", "\"nfc\":1", "\"fingerprints\":[]",
        "\"fidoEnabled\":1", "\"otpEnabled\":", "\"fingerprintCapable\":0", "\"newBioApi\":",
        "\"fingerprintEnrolled\":0", "\"numericKeypad\":", "\"totpSupported\":", "\"hotpSupported\":",
        "\"hotpConfigured\":", "\"pinSet\":", "\"pinBlocked\":", "\"fingerprintCount\":0", "\"alwaysUvState\":",
        "\"fido21Type\":", "\"vendorId\":11387", "\"productId\":", "\"path\":", "\"pathLength\":"}) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << " in " << run.out;
  }
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "exactly one JSON object";
}

TEST_F(InfoCli, FeaturesKeepsTheOtherSwitchFromTheKey) {
  vkns::VirtualKey& key = StartKey("ctaphid");
  ASSERT_TRUE(KeyTakesVendorCommands(key)) << "the virtual key does not answer vendor commands yet";
  const CliRun run = Vireo({"--json", "features", "--fido", "off"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "{\"result\":0}\n");
  // Only --fido was given, so otpEnabled staying true shows that the omitted switch was not reset.
  EXPECT_FALSE(key.State().fidoEnabled);
  EXPECT_TRUE(key.State().otpEnabled);
}

TEST_F(InfoCli, FeaturesRefusesWhenTheKeptSwitchIsAlreadyOff) {
  vkns::VirtualKey& key = StartKey("ctaphid");
  ASSERT_TRUE(KeyTakesVendorCommands(key)) << "the virtual key does not answer vendor commands yet";
  key.EditState([](vkns::KeyState& state) { state.otpEnabled = false; });
  key.ClearTrace();
  const CliRun run = Vireo({"features", "--fido", "off"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "error: All features can not be disabled!\n");
  // Here the trace may hold reports, because the CLI has to learn from the key that OTP is off;
  // only the switch command itself must be missing.
  EXPECT_FALSE(SwitchWasSent(key));
  EXPECT_TRUE(key.State().fidoEnabled);
}

}  // namespace
}  // namespace vireo
