// Runs the vireo program as a child process, the way a user or a script
// does: arguments, standard input from a string, no controlling terminal (so
// secrets can only come from --pin-stdin / --secret-stdin), its output and
// exit status collected. Optionally the child is traced and held at its
// exit, so that a test can look into its memory while it is still whole.
#pragma once
#include <sys/types.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace vireo::test {

struct CliRun {
  int exitCode = -1;  // 128 + signal when the child was killed
  std::string out;
  std::string err;
};

struct CliOptions {
  std::string input;                      // standard input
  std::vector<std::string> environment;   // NAME=value, added to (or replacing in) this process's
  // Called with the child's pid once it has started.
  std::function<void(pid_t)> whileRunning;
  // Called with the child's pid when it is about to end (stopped by ptrace
  // at its exit, every destructor and atexit handler run, its memory still
  // there). The sanitizers' leak check needs ptrace itself and is off then.
  std::function<void(pid_t)> atExit;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `dir` holds the input and output files.
CliRun RunVireo(const std::string& dir, const std::vector<std::string>& args, const CliOptions& options = {});

// The common case: `input` on standard input, `whileRunning` called with
// the child's pid once it has started.
inline CliRun RunVireo(const std::string& dir, const std::vector<std::string>& args, const std::string& input,
                       const std::function<void(pid_t)>& whileRunning = {}) {
  CliOptions options;
  options.input = input;
  options.whileRunning = whileRunning;
  return RunVireo(dir, args, options);
}

// vireo on a pseudo-terminal that is its controlling terminal and all three
// of its standard streams, as a person at a terminal runs it: once `prompt`
// has appeared in what it writes, `typed` is typed. `out` holds everything
// written to the terminal (both streams and the echo), `err` stays empty.
// The exit code is -1 when the prompt never comes or the program does not end.
CliRun RunVireoOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                          const std::string& prompt, const std::string& typed);

}  // namespace vireo::test
