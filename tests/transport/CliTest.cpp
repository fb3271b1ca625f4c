// vireo as a subprocess against a virtual key: the listing, apdu, the
// common options, picking the key, and secrets typed at a terminal or read
// from standard input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "TransportFixture.h"
#include "support/WaitFor.h"
#include "tinycrypto/OxAlg.h"

extern char** environ;

namespace vireo::test {
namespace {

using namespace std::chrono_literals;

struct CliRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// argv and the environment for a child, made before fork: the virtual key's
// threads may hold the allocator's lock at the moment of the fork, so the
// child only calls async-signal-safe functions until exec.
class ChildCommand {
 public:
  explicit ChildCommand(const std::vector<std::string>& args) {
    text_.push_back(VIREO_CLI_BIN);
    text_.insert(text_.end(), args.begin(), args.end());
    // No smart-card service for the CLI under test: the listing stays the
    // virtual keys alone, whatever runs on the machine.
    static constexpr char kPcsc[] = "PCSCLITE_CSOCK_NAME=";
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, kPcsc, sizeof kPcsc - 1) != 0) environment_.emplace_back(*e);
    }
    environment_.push_back(std::string(kPcsc) + "/nonexistent/pcscd.comm");
    for (std::string& a : text_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (std::string& e : environment_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  [[noreturn]] void Exec() {
    execve(argv_[0], argv_.data(), envp_.data());
    _exit(127);
  }

 private:
  std::vector<std::string> text_;
  std::vector<std::string> environment_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Runs the CLI with the test's environment (VIREO_VHID_DIR included) and
// `input` on its standard input, without a terminal.
CliRun RunCli(const std::vector<std::string>& args, const std::string& input = {}) {
  CliRun run;
  ChildCommand command(args);
  int inPipe[2];
  int outPipe[2];
  int errPipe[2];
  if (input.size() > PIPE_BUF) {
    ADD_FAILURE() << "input larger than a pipe takes at once";
    return run;
  }
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return run;
  if (write(inPipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();  // no controlling terminal: secrets only from standard input
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    command.Exec();
  }
  close(inPipe[0]);
  close(inPipe[1]);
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
  if (pid > 0) waitpid(pid, &status, 0);
  run.exitCode = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// vireo on a pseudo-terminal that is its controlling terminal, as a person
// at a terminal would run it.
class TerminalRun {
 public:
  explicit TerminalRun(const std::vector<std::string>& args) : command_(args) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const char* name = ptsname(master_);
    if (name == nullptr) return;
    const std::string slavePath = name;
    // Our own handle on the terminal, to read its settings.
    slave_ = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      const int tty = open(slavePath.c_str(), O_RDWR);  // becomes the controlling terminal
      if (tty < 0) _exit(126);
      dup2(tty, 0);
      dup2(tty, 1);
      dup2(tty, 2);
      command_.Exec();
    }
  }
  ~TerminalRun() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  bool Started() const { return pid_ > 0; }
  const std::string& Output() const { return output_; }

  // Reads what the program writes until `text` has appeared.
  bool WaitForOutput(const std::string& text) {
    return WaitFor([&] {
      Drain();
      return output_.find(text) != std::string::npos;
    });
  }
  bool EchoOn() const {
    termios settings{};
    return tcgetattr(slave_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  }
  // The program has turned echo off (it prints its prompt before that).
  bool WaitUntilEchoOff() const {
    return WaitFor([&] { return !EchoOn(); });
  }
  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // The wait status once the program has ended; -1 when it does not end.
  int WaitForExit() {
    int status = -1;
    exited_ = WaitFor([&] {
      Drain();
      return waitpid(pid_, &status, WNOHANG) == pid_;
    });
    Drain();
    return exited_ ? status : -1;
  }

 private:
  void Drain() {
    pollfd fd{master_, POLLIN, 0};
    while (poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN)) {
      char buf[512];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return;
      output_.append(buf, static_cast<size_t>(n));
    }
  }

  ChildCommand command_;
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string output_;
};

// What the authenticator keeps of a PIN: LEFT(SHA-256(PIN), 16).
std::vector<uint8_t> PinHashOf(const std::string& pin) {
  uint8_t digest[32] = {};
  EXPECT_EQ(OxAlgHash(oxalg::kSha256, reinterpret_cast<const uint8_t*>(pin.data()),
                      static_cast<uint32_t>(pin.size()), digest),
            32u);
  return std::vector<uint8_t>(digest, digest + 16);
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

TEST_F(CliTest, ApduHexIsWholeBytes) {
  StartTestKey("bio");
  const struct {
    const char* hex;
    int exitCode;
  } cases[] = {
      {"80120000", 0}, {"80 12 00 00", 0}, {"80:12:00:00", 0}, {" 80 12  00 00 ", 0},
      {"8 0120000", 2},   // a separator inside a byte
      {"8012000", 2},     // half a byte
      {"0x80120000", 2},  // no prefixes
      {"80-12-00-00", 2}, {"", 2},
  };
  for (const auto& c : cases) {
    const CliRun run = RunCli({"--json", "apdu", c.hex});
    EXPECT_EQ(run.exitCode, c.exitCode) << '"' << c.hex << "\" " << run.err;
    if (c.exitCode == 0) {
      EXPECT_EQ(run.out, "{\"result\":0,\"reply\":\"63C2\"}\n") << c.hex;
    }
  }
}

TEST_F(CliTest, VersionIsTheProjectVersion) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"--version", "list"}, {"list", "--version"}}) {
    const CliRun run = RunCli(args);
    EXPECT_EQ(run.exitCode, 0) << args.size();
    EXPECT_EQ(run.out, "vireo " VIREO_VERSION "\n");
    EXPECT_EQ(run.err, "");
  }
  const CliRun json = RunCli({"--version", "--json"});
  EXPECT_EQ(json.exitCode, 0);
  EXPECT_EQ(json.out, "{\"version\":\"" VIREO_VERSION "\"}\n");
}

TEST_F(CliTest, NamedPathThatIsNotListedIsNoKey) {
  vk::VirtualKey& key = StartTestKey("ctaphid");
  vk::VirtualKey& gone = StartTestKey("feature");
  const std::string gonePath = PathOf(gone);
  gone.Unplug();
  key.ClearTrace();
  const std::string paths[] = {
      gonePath,            // a key that was there
      PathOf(key) + "0",   // one tag may begin another: the path must be listed whole
      "/dev/null", "no-such-key", "",
  };
  const std::vector<std::string> commands[] = {{"info"}, {"apdu", "8012000000"}, {"--json", "info"}};
  for (const std::string& path : paths) {
    for (const std::vector<std::string>& command : commands) {
      std::vector<std::string> args = {"--device", path};
      args.insert(args.end(), command.begin(), command.end());
      const CliRun run = RunCli(args);
      EXPECT_EQ(run.exitCode, 3) << path << " " << command[0] << ": " << run.err;
      EXPECT_EQ(run.err, "error: no key found\n") << path;
      EXPECT_EQ(run.out, "") << path;
    }
  }
  EXPECT_FALSE(AnyHostMessage(key.Trace())) << "nothing is opened or sent for a path that is not listed";
  const CliRun listed = RunCli({"--device", PathOf(key), "apdu", "8012000000"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
}

TEST_F(CliTest, SecretLinesFromStandardInput) {
  // A line end written on another system: the PIN is "1234", not "1234\r".
  vk::VirtualKey& crlf = StartTestKey("ctaphid");
  CliRun run = RunCli({"--device", PathOf(crlf), "--pin-stdin", "fido", "set-pin"}, "1234\r\n1234\r\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(crlf.State().clientPin.pinHash, PinHashOf("1234"));

  // A line over the bound is refused as such; one at the bound is read and
  // left to the PIN's own length check.
  vk::VirtualKey& key = StartTestKey("ctaphid");
  const std::string tooLong(257, '7');
  run = RunCli({"--device", PathOf(key), "--pin-stdin", "fido", "set-pin"}, tooLong + "\n" + tooLong + "\n");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, "error: the PIN is longer than 256 bytes\n");
  const std::string atTheBound(256, '7');
  run = RunCli({"--device", PathOf(key), "--pin-stdin", "fido", "set-pin"}, atTheBound + "\n" + atTheBound + "\n");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err.find("longer than"), std::string::npos) << run.err;
  EXPECT_FALSE(key.State().clientPin.PinSet());
}

TEST_F(CliTest, PinTypedAtTheTerminalIsNotEchoed) {
  vk::VirtualKey& key = StartTestKey("ctaphid");
  TerminalRun run({"--device", PathOf(key), "fido", "set-pin"});
  ASSERT_TRUE(run.Started());
  for (const char* prompt : {"New PIN: ", "Confirm PIN: "}) {
    ASSERT_TRUE(run.WaitForOutput(prompt)) << run.Output();
    ASSERT_TRUE(run.WaitUntilEchoOff()) << prompt;
    run.Type("4321\n");
  }
  const int status = run.WaitForExit();
  ASSERT_TRUE(WIFEXITED(status)) << run.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << run.Output();
  EXPECT_EQ(run.Output().find("4321"), std::string::npos) << run.Output();
  EXPECT_TRUE(run.EchoOn()) << "the terminal has its echo back";
  EXPECT_EQ(key.State().clientPin.pinHash, PinHashOf("4321"));
}

TEST_F(CliTest, CtrlCAtAPinPromptGivesTheTerminalItsEchoBack) {
  vk::VirtualKey& key = StartTestKey("ctaphid");
  TerminalRun run({"--device", PathOf(key), "fido", "set-pin"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForOutput("New PIN: ")) << run.Output();
  ASSERT_TRUE(run.WaitUntilEchoOff());
  run.Type("12");
  run.Type("\x03");  // Ctrl-C
  const int status = run.WaitForExit();
  ASSERT_TRUE(WIFSIGNALED(status)) << "ends as Ctrl-C ends a program; status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(run.EchoOn()) << "the terminal has its echo back";
  EXPECT_FALSE(key.State().clientPin.PinSet());
}

}  // namespace
}  // namespace vireo::test
