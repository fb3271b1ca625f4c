// Runs the vireo program as a user would, for the CLI tests: arguments,
// standard input from a string, no controlling terminal, standard output
// and error collected.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace vireo::test {

struct CliRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs vireo with `args`, `input` on standard input. `whileRunning` is
// called with the child's pid once it has started.
inline CliRun RunVireo(const std::string& dir, const std::vector<std::string>& args, const std::string& input,
                const std::function<void(pid_t)>& whileRunning = {}) {
  const std::string inPath = dir + "/cli.in", outPath = dir + "/cli.out", errPath = dir + "/cli.err";
  {
    std::ofstream in(inPath);
    in << input;
  }
  std::vector<std::string> argv = {VIREO_CLI_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  // Everything the child needs is built before fork: the key's threads may
  // hold the allocator's lock at that moment.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(inPath.c_str(), O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // No controlling terminal: PINs can only come from --pin-stdin.
    setsid();
    execv(raw[0], raw.data());
    _exit(127);
  }
  CliRun run;
  if (pid < 0) return run;
  if (whileRunning) whileRunning(pid);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = ReadFile(outPath);
  run.err = ReadFile(errPath);
  return run;
}

}  // namespace vireo::test
