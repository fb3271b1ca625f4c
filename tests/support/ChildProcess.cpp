/*
 * Starts programs whose output goes into pipes and gathers what they print, either in one blocking
 * call or through an object that lives beside the test. Both routes prepare the argument array,
 * open close-on-exec pipes, fork through the same helper and then drop their own copies of the
 * write ends, so that end of file can arrive. Reading polls both streams together, and a
 * descriptor of -1 marks a stream that has ended. The exit code is taken after the reading is
 * over.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vireo::test {
namespace {

// The pointers lead into the strings of this very object, so it is handed on by reference and must
// stay alive and unchanged until the fork.
struct PreparedArgv {
  explicit PreparedArgv(const std::vector<std::string>& argv) : text(argv) {
    for (std::string& a : text) pointers.push_back(a.data());
    pointers.push_back(nullptr);
  }
  std::vector<std::string> text;
  std::vector<char*> pointers;
};

// Forks and execs with standard input from `inFd` and the outputs into the
// two pipes' write ends. The child's pid, or -1.
pid_t Spawn(PreparedArgv& argv, int inFd, int outFd, int errFd) {
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();  // no controlling terminal
    // The copies made by dup2 lack the close-on-exec flag, so 0, 1 and 2 survive exec while the
    // original pipe descriptors close.
    dup2(inFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    execve(argv.pointers[0], argv.pointers.data(), environ);
    // Reached only when execve fails; _exit skips the exit handlers and stdio buffers copied from
    // the test.
    _exit(127);
  }
  return pid;
}

int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

ChildRun RunChild(const std::vector<std::string>& argv, const std::string& input) {
  ChildRun run;
  // The input is written before a reader exists, so it must fit into the empty pipe or the write
  // would block.
  if (argv.empty() || input.size() > PIPE_BUF) return run;
  PreparedArgv prepared(argv);
  int inPipe[2];
  int outPipe[2];
  int errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return run;
  if (write(inPipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return run;
  // Closed before the fork, so the child holds no write end of its own input and sees end of file
  // after the text.
  close(inPipe[1]);
  const pid_t pid = Spawn(prepared, inPipe[0], outPipe[1], errPipe[1]);
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  // The 60 s count anew for each poll: they limit silence, not the whole run.
  while (open > 0 && poll(fds, 2, 60000) > 0) {
    for (int i = 0; i < 2; ++i) {
      // A hangup counts as readable, since only read's 0 tells that the stream has ended. Poll
      // ignores entries whose descriptor is -1.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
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
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) run.exitCode = ExitCodeOf(status);
  return run;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  PreparedArgv prepared(argv);
  int outPipe[2];
  int errPipe[2];
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) return;
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    close(devNull);
    return;
  }
  pid_ = Spawn(prepared, devNull, outPipe[1], errPipe[1]);
  close(devNull);
  close(outPipe[1]);
  close(errPipe[1]);
  out_ = outPipe[0];
  err_ = errPipe[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

// Does one poll and at most one read of 4096 bytes per stream, so callers loop.
void ChildProcess::ReadAvailable(int timeoutMs) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) <= 0) return;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[4096];
    const ssize_t n = read(fds[i].fd, buf, sizeof buf);
    int& fd = i == 0 ? out_ : err_;
    if (n <= 0) {
      close(fd);
      fd = -1;
    } else {
      (i == 0 ? run_.out : run_.err).append(buf, static_cast<size_t>(n));
    }
  }
}

bool ChildProcess::WaitForOutput(const std::function<bool(const std::string&)>& done,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(run_.out)) {
    // The output is tested before the time, so text that already matches succeeds even with a
    // timeout of zero.
    if (std::chrono::steady_clock::now() >= deadline || (out_ < 0 && err_ < 0)) return false;
    ReadAvailable(20);
  }
  return true;
}

ChildRun ChildProcess::Stop(int signal) {
  if (pid_ <= 0) return run_;
  kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool killed = false;
  // Both streams are drained before waitpid; a child blocked on a full pipe could not end
  // otherwise.
  while (out_ >= 0 || err_ >= 0) {
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);  // it ignored the signal: the test sees -1
      killed = true;
    }
    ReadAvailable(100);
  }
  int status = 0;
  if (waitpid(pid_, &status, 0) == pid_) run_.exitCode = ExitCodeOf(status);
  pid_ = -1;
  return run_;
}

}  // namespace vireo::test
