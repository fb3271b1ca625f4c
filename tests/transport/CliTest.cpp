// vireo list / vireo apdu as a subprocess against a virtual key.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TransportFixture.h"

namespace vireo::test {
namespace {

struct CliRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the CLI with the test's environment (VIREO_VHID_DIR included).
CliRun RunCli(const std::vector<std::string>& args) {
  int outPipe[2];
  int errPipe[2];
  CliRun run;
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    // No smart-card service for the CLI under test: the listing stays the
    // virtual keys alone, whatever runs on the machine.
    setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/pcscd.comm", 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VIREO_CLI_BIN));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VIREO_CLI_BIN, argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && poll(fds, 2, 30000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string JsonString(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

class CliTest : public TransportFixture {};

TEST_F(CliTest, ListShowsEveryInterfaceOfTheKey) {
  vk::VirtualKey& bio = StartTestKey("bio");
  const CliRun json = RunCli({"--json", "list"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const std::string expected = "{\"devices\":[{\"path\":\"" + JsonString(PathOf(bio, 0)) +
                               "\",\"kind\":1,\"typeCode\":257,\"vendorId\":\"2c7b\",\"productId\":\"fc26\"},"
                               "{\"path\":\"" + JsonString(PathOf(bio, 1)) +
                               "\",\"kind\":2,\"typeCode\":258,\"vendorId\":\"2c7b\",\"productId\":\"fc26\"}]}\n";
  EXPECT_EQ(json.out, expected);

  const CliRun human = RunCli({"list"});
  ASSERT_EQ(human.exitCode, 0);
  EXPECT_NE(human.out.find(PathOf(bio, 1)), std::string::npos);
  EXPECT_NE(human.out.find("0x102"), std::string::npos);
}

TEST_F(CliTest, ApduOnThePickedKey) {
  StartTestKey("bio");
  // The tool's pick: the CTAPHID interface of the composite key.
  const CliRun run = RunCli({"apdu", "--json", "80 12 00 00"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "{\"result\":0,\"reply\":\"63C2\"}\n");

  const CliRun echo = RunCli({"apdu", "8010000003AABBCC"});
  EXPECT_EQ(echo.exitCode, 0);
  EXPECT_NE(echo.out.find("AABBCC9000"), std::string::npos);

  const CliRun raw = RunCli({"--json", "apdu", "--raw", "FFFFFFFF860008A1A2A3A4A5A6A7A8"});
  EXPECT_EQ(raw.exitCode, 0) << raw.err;
  EXPECT_EQ(raw.out.rfind("{\"result\":0,\"reply\":\"FFFFFFFF860011A1A2A3A4A5A6A7A8", 0), 0u) << raw.out;
}

TEST_F(CliTest, ExitCodes) {
  const CliRun none = RunCli({"apdu", "8012000000"});
  EXPECT_EQ(none.exitCode, 3);
  EXPECT_EQ(none.err, "error: no key found\n");

  vk::VirtualKey& feature = StartTestKey("feature");
  EXPECT_EQ(RunCli({"apdu", "80F"}).exitCode, 2);
  EXPECT_EQ(RunCli({"nonsense"}).exitCode, 2);
  EXPECT_EQ(RunCli({"--device"}).exitCode, 2);

  const CliRun rawOnFeature = RunCli({"--device", PathOf(feature), "apdu", "--raw", "FFFFFFFF860008A1A2A3A4A5A6A7A8"});
  EXPECT_EQ(rawOnFeature.exitCode, 1);
  EXPECT_NE(rawOnFeature.err.find("(u4Result=0x00000002)"), std::string::npos) << rawOnFeature.err;

  feature.EditFaults([](vk::FaultPlan& f) { f.getFeatureFailures = 100; f.getFeatureError = 23; });
  const CliRun failing = RunCli({"--json", "--device", PathOf(feature), "apdu", "8012000000"});
  EXPECT_EQ(failing.exitCode, 1);
  EXPECT_EQ(failing.out, "{\"result\":23,\"reply\":\"\"}\n");
  EXPECT_EQ(failing.err.rfind("error: ", 0), 0u);
  EXPECT_NE(failing.err.find("(u4Result=0x00000017)"), std::string::npos);
}

}  // namespace
}  // namespace vireo::test
