#include "cli/TerminalInput.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>

namespace vireo::cli {
namespace {

// The settings to give back if a signal ends the process while echo is off.
// Written before the handlers are installed; read only by them.
int gTerminalFd = -1;
termios gTerminalSettings{};

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void RestoreTerminalAndEnd(int signalNumber) {
  // Both calls are async-signal-safe; the process then ends as it would have.
  tcsetattr(gTerminalFd, TCSANOW, &gTerminalSettings);
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

// Echo off for the life of the object (the typed line end still echoes, so
// the next output starts on a new line). Input typed ahead of the prompt is
// discarded on entry, and whatever is left unread on exit (the rest of a
// refused line), so that it never reaches the shell.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    active_ = true;
    gTerminalFd = fd_;
    gTerminalSettings = saved_;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      struct sigaction current {};
      sigaction(kEndingSignals[i], nullptr, &current);
      // An ignored or handled signal does not end the process: leave it be.
      if (current.sa_handler != SIG_DFL) continue;
      struct sigaction restore {};
      restore.sa_handler = RestoreTerminalAndEnd;
      sigemptyset(&restore.sa_mask);
      installed_[i] = sigaction(kEndingSignals[i], &restore, &previous_[i]) == 0;
    }
    termios quiet = saved_;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd_, TCSAFLUSH, &quiet);
  }
  ~EchoOff() {
    if (!active_) return;
    tcsetattr(fd_, TCSAFLUSH, &saved_);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (installed_[i]) sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  bool active_ = false;
  termios saved_{};
  struct sigaction previous_[std::size(kEndingSignals)] {};
  bool installed_[std::size(kEndingSignals)] = {};
};

SecretStatus StatusOf(LineRead read) {
  switch (read) {
    case LineRead::kLine: return SecretStatus::kRead;
    case LineRead::kTooLong: return SecretStatus::kTooLong;
    default: return SecretStatus::kNoInput;
  }
}

template <class Line>
SecretStatus ReadFromTerminal(const std::string& prompt, Line& secret) {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return SecretStatus::kNoInput;
  std::fprintf(stderr, "%s", prompt.c_str());
  std::fflush(stderr);
  LineRead read;
  {
    EchoOff quiet(fd);
    read = secret.ReadFrom(fd);
  }
  close(fd);
  return StatusOf(read);
}

template <class Line>
SecretStatus ReadLine(const std::string& prompt, bool fromStdin, Line& secret) {
  secret.Clear();
  // Standard input is read unbuffered (support/SecretLine.h), so the next
  // secret's line stays there for the next call.
  if (fromStdin) return StatusOf(secret.ReadFrom(STDIN_FILENO));
  return ReadFromTerminal(prompt, secret);
}

}  // namespace

SecretStatus ReadSecret(const std::string& prompt, bool fromStdin, SecretText& secret) {
  return ReadLine(prompt, fromStdin, secret);
}

SecretStatus ReadSecret(const std::string& prompt, bool fromStdin, UriText& uri) {
  return ReadLine(prompt, fromStdin, uri);
}

std::string SecretStatusText(SecretStatus status, const std::string& what) {
  switch (status) {
    case SecretStatus::kRead: return {};
    case SecretStatus::kTooLong:
      return "the " + what + " is longer than " + std::to_string(kMaxSecretLength) + " bytes";
    case SecretStatus::kNoInput: break;
  }
  return "no " + what + " given";
}

}  // namespace vireo::cli
