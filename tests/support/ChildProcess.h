// A program run by a test as a child process with the test's environment
// (VIREO_VHID_DIR, PCSCLITE_CSOCK_NAME, VIREO_OBJECT_NAMESPACE...), its
// standard output and error captured. Everything the child needs is made
// before fork, so the child only calls async-signal-safe functions until
// exec (other threads of the test may hold the allocator's lock).
//
//   ChildRun run = RunChild({VIREO_CLI_BIN, "--json", "list"});
//   ChildProcess follow({VIREO_CLI_BIN, "log", "--follow"});
//   ASSERT_TRUE(follow.WaitForOutput([](const std::string& out) { return ...; }));
//   follow.Stop(SIGTERM);
#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vireo::test {

struct ChildRun {
  int exitCode = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] with `input` on its standard input and waits for it to end.
ChildRun RunChild(const std::vector<std::string>& argv, const std::string& input = {});

// A child that runs while the test goes on.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();  // kills it when it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  // Reads what the child printed until `done` holds for its standard output
  // or the deadline passes.
  bool WaitForOutput(const std::function<bool(const std::string&)>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends `signal` and collects the rest of the output and the exit code.
  ChildRun Stop(int signal);

 private:
  void ReadAvailable(int timeoutMs);
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  ChildRun run_;
};

}  // namespace vireo::test
