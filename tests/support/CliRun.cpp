/*
 * Runs the program under test with chosen arguments and an adjusted environment and turns its wait
 * status into an exit code. One route gives it files as its standard streams and reads them after
 * its end, so that long output needs no reader meanwhile; this route can also trace the child. The
 * other gives it a pseudo-terminal, waits for a prompt, types an answer and gathers what appears.
 * Both build the strings and the pointer arrays into them before fork, and these must not change
 * afterwards.
 */
#include "support/CliRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

extern char** environ;

namespace vireo::test {
namespace {

// Keyed by the text before '=', so an added entry replaces the inherited one instead of standing
// beside it: PATH=/a gives way to PATH=/b.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& added, bool traced) {
  std::map<std::string, std::string> byName;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    byName[entry.substr(0, entry.find('='))] = entry;
  }
  for (const std::string& entry : added) byName[entry.substr(0, entry.find('='))] = entry;
  if (traced) {
    // LeakSanitizer stops the process's threads with ptrace, which a traced
    // process cannot do.
    std::string asan = byName.count("ASAN_OPTIONS") ? byName["ASAN_OPTIONS"] + ":" : "ASAN_OPTIONS=";
    // Options already there are kept: ASAN_OPTIONS=x=1 becomes ASAN_OPTIONS=x=1:detect_leaks=0.
    byName["ASAN_OPTIONS"] = asan + "detect_leaks=0";
  }
  std::vector<std::string> env;
  for (const auto& [name, entry] : byName) env.push_back(entry);
  return env;
}

// Follows a traced child to its end, holding it once at its exit for `atExit`.
int FollowTraced(pid_t pid, const std::function<void(pid_t)>& atExit) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;  // stopped at its exec
  // Options can only be set while the child is stopped, hence before it is continued. EXITKILL
  // ends the child if the test dies first.
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  for (;;) {
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status) || WIFSIGNALED(status)) return status;
    if (!WIFSTOPPED(status)) continue;
    long signal = WSTOPSIG(status);
    // An event stop carries the event number above the signal: SIGTRAP is 5 and PTRACE_EVENT_EXIT
    // is 6, so the shifted status is 0x605.
    if ((status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      atExit(pid);
      signal = 0;
    } else if (signal == SIGTRAP) {
      signal = 0;
    }
    // Signals other than SIGTRAP are handed on here; with 0 in their place the child would never
    // receive them.
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(signal));
  }
}

}  // namespace

CliRun RunVireoOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                          const std::string& prompt, const std::string& typed) {
  CliRun run;
  std::vector<std::string> argv = {VIREO_CLI_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = ChildEnvironment(environment, false);
  std::vector<char*> rawArgv, rawEnv;
  for (std::string& a : argv) rawArgv.push_back(a.data());
  rawArgv.push_back(nullptr);
  for (std::string& e : env) rawEnv.push_back(e.data());
  rawEnv.push_back(nullptr);

  // O_NOCTTY keeps the terminal from becoming the test's own, and O_CLOEXEC keeps the master out
  // of the program.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) {
    if (master >= 0) close(master);
    return run;
  }
  // Copied before fork, because ptsname returns a static buffer.
  const std::string slavePath = ptsname(master);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only a session leader without a terminal gains one by opening it, so this must come before
    // the open.
    setsid();
    const int tty = open(slavePath.c_str(), O_RDWR);  // becomes the controlling terminal
    if (tty < 0) _exit(126);
    dup2(tty, 0);
    dup2(tty, 1);
    dup2(tty, 2);
    execve(rawArgv[0], rawArgv.data(), rawEnv.data());
    _exit(127);
  }
  if (pid < 0) {
    close(master);
    return run;
  }
  // Reads what the program writes within `wait`: true when something came.
  bool terminalOpen = true;
  // False means either silence or the end; terminalOpen tells them apart. Once the program's side
  // is closed, Linux fails the read with an error rather than returning 0, so both count as the
  // end.
  const auto drain = [&](int waitMs) {
    pollfd fd{master, POLLIN, 0};
    if (!terminalOpen || poll(&fd, 1, waitMs) <= 0) return false;
    char buf[512];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) {
      terminalOpen = false;  // closed on the program's side: it has ended
      return false;
    }
    run.out.append(buf, static_cast<size_t>(n));
    return true;
  };
  // One limit of 30 s covers both the wait for the prompt and the wait for the end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (terminalOpen && run.out.find(prompt) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    drain(50);
  }
  int status = 0;
  bool ended = false;
  if (run.out.find(prompt) != std::string::npos &&
      write(master, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size())) {
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      // Reading goes on during the wait, or a program with much to print would block on a full
      // terminal and never end.
      drain(20);
      ended = waitpid(pid, &status, WNOHANG) == pid;
    }
    // Takes what was still buffered when the program ended.
    while (drain(0)) {
    }
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else {
    // Exit status 2 stays 2, and a death by SIGKILL (9) gives 137.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  }
  close(master);
  return run;
}

CliRun RunVireo(const std::string& workDir, const std::vector<std::string>& args, const CliOptions& options) {
  const std::string inPath = workDir + "/cli.in", outPath = workDir + "/cli.out", errPath = workDir + "/cli.err";
  {
    // The inner scope closes the stream, so the whole input is in the file before the child opens
    // it.
    std::ofstream in(inPath);
    in << options.input;
  }
  const bool traced = static_cast<bool>(options.atExit);
  // Everything the child needs is built before fork: other threads (a
  // virtual key's) may hold the allocator's lock at that moment.
  std::vector<std::string> argv = {VIREO_CLI_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = ChildEnvironment(options.environment, traced);
  std::vector<char*> rawArgv, rawEnv;
  for (std::string& a : argv) rawArgv.push_back(a.data());
  rawArgv.push_back(nullptr);
  for (std::string& e : env) rawEnv.push_back(e.data());
  rawEnv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(inPath.c_str(), O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    setsid();  // no controlling terminal
    // Makes the coming exec stop the child, which is the first stop FollowTraced waits for.
    if (traced) ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execve(rawArgv[0], rawArgv.data(), rawEnv.data());
    _exit(127);
  }
  CliRun run;
  if (pid < 0) return run;
  // Runs on this thread before any wait, so it has to return before the child is reaped. A traced
  // child stays held at its exec until then.
  if (options.whileRunning) options.whileRunning(pid);
  int status = 0;
  if (traced) {
    status = FollowTraced(pid, options.atExit);
  } else {
    waitpid(pid, &status, 0);
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  run.out = ReadFile(outPath);
  run.err = ReadFile(errPath);
  return run;
}

}  // namespace vireo::test
