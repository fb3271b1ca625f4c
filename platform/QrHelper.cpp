#include "platform/QrHelper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

extern char** environ;

namespace vireo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHelperName = "vireo-qr";
constexpr const char* kLineTag = "QR-Code:";
// Far more than any page of QR codes decodes to; a helper that says more is
// cut off rather than buffered without end.
constexpr size_t kMaxOutput = 64 * 1024;
constexpr size_t kMaxErrorText = 1024;
// The helper's exit statuses.
constexpr int kHelperFound = 0;
constexpr int kHelperNoneFound = 1;

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string ProgramDirectory() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

// A private directory for the helper's files, removed with everything in it.
class PrivateDirectory {
 public:
  PrivateDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vireo-qr-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;  // mkdtemp makes it 0700
  }
  ~PrivateDirectory() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int Get() const { return fd_; }
  int* Out() { return &fd_; }

 private:
  int fd_;
};

// Appends what `fd` has to `buffer` (at most `limit` bytes in all, the rest
// read and dropped). False at the end of the stream. The bytes go straight
// into their place: no copy of them passes through this frame.
bool Drain(int fd, uint8_t* buffer, size_t& length, size_t limit) {
  uint8_t dropped[4096];
  const bool full = length >= limit;
  const ssize_t n = full ? read(fd, dropped, sizeof dropped) : read(fd, buffer + length, limit - length);
  if (full && n > 0) SecureWipe(dropped, static_cast<size_t>(n));
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  if (!full) length += static_cast<size_t>(n);
  return true;
}

// The texts of the helper's "QR-Code:TEXT" lines.
void ParseLines(const uint8_t* output, size_t length, std::vector<SecretBytes>& texts) {
  const size_t tagLength = std::strlen(kLineTag);
  size_t start = 0;
  while (start < length) {
    const auto* newline = static_cast<const uint8_t*>(std::memchr(output + start, '\n', length - start));
    const size_t end = newline != nullptr ? static_cast<size_t>(newline - output) : length;
    if (end - start >= tagLength && std::memcmp(output + start, kLineTag, tagLength) == 0) {
      const size_t textLength = end - start - tagLength;
      SecretBytes text(textLength + 1);
      std::memcpy(text.data(), output + start + tagLength, textLength);
      text.data()[textLength] = 0;
      texts.push_back(std::move(text));
    }
    start = end + 1;
  }
}

}  // namespace

std::string QrHelperPath() {
  if (const char* named = std::getenv(kQrHelperVariable); named != nullptr && *named != '\0') return named;
  const std::string directory = ProgramDirectory();
  if (!directory.empty()) {
    for (const std::string& candidate : {directory + "/" + kHelperName, directory + "/../qr/" + kHelperName}) {
      if (Executable(candidate)) return candidate;
    }
  }
  return kHelperName;
}

namespace {

QrScanResult Scan(const std::string& imagePath, std::chrono::milliseconds deadline) {
  QrScanResult result;
  PrivateDirectory directory;
  if (directory.Path().empty()) {
    result.message = "cannot make a private temporary directory";
    return result;
  }
  // The image path becomes absolute: the helper works in its own directory.
  std::string image;
  if (!imagePath.empty()) {
    std::error_code ec;
    image = std::filesystem::absolute(imagePath, ec).string();
    if (ec) image = imagePath;
  }

  Fd outRead, outWrite, errRead, errWrite;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    result.message = "cannot start the QR helper";
    return result;
  }
  *outRead.Out() = outPipe[0];
  *outWrite.Out() = outPipe[1];
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    result.message = "cannot start the QR helper";
    return result;
  }
  *errRead.Out() = errPipe[0];
  *errWrite.Out() = errPipe[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.Get(), STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, directory.Path().c_str());

  // Its own environment with TMPDIR in the private directory, so that
  // anything it writes lands there.
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "TMPDIR=", 7) != 0) environment.emplace_back(*entry);
  }
  environment.push_back("TMPDIR=" + directory.Path());
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::string helper = QrHelperPath();
  std::string screenFlag = "--screen";
  std::vector<char*> argv = {const_cast<char*>(helper.c_str()), image.empty() ? screenFlag.data() : image.data(),
                             nullptr};
  pid_t pid = -1;
  const int spawned = helper.find('/') == std::string::npos
                          ? posix_spawnp(&pid, helper.c_str(), &actions, nullptr, argv.data(), envp.data())
                          : posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  outWrite.Close();
  errWrite.Close();
  if (spawned != 0) {
    result.message = "the QR helper (" + helper + ") cannot be started: " + std::strerror(spawned);
    return result;
  }

  SecretBytes output(kMaxOutput);
  size_t outputLength = 0;
  char errorText[kMaxErrorText] = {};
  size_t errorLength = 0;
  bool outOpen = true, errOpen = true, timedOut = false;
  const auto end = Clock::now() + deadline;
  while (outOpen || errOpen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd fds[2] = {{outOpen ? outRead.Get() : -1, POLLIN, 0}, {errOpen ? errRead.Get() : -1, POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      outOpen = Drain(outRead.Get(), output.data(), outputLength, output.size());
    }
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      errOpen = Drain(errRead.Get(), reinterpret_cast<uint8_t*>(errorText), errorLength, sizeof errorText - 1);
    }
  }
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  ParseLines(output.data(), outputLength, result.texts);
  const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (timedOut) {
    result.message = "the QR helper did not finish in time";
  } else if (exitCode == kHelperFound && !result.texts.empty()) {
    result.outcome = QrScanOutcome::Found;
  } else if (exitCode == kHelperNoneFound) {
    result.outcome = QrScanOutcome::NoneFound;
  } else {
    // The helper's own message, first line, without its program prefix.
    std::string message(errorText, errorLength);
    message = message.substr(0, message.find('\n'));
    if (message.rfind("vireo-qr: ", 0) == 0) message.erase(0, 10);
    result.message = message.empty() ? "the QR helper failed" : message;
  }
  if (result.outcome != QrScanOutcome::Found) result.texts.clear();
  return result;
}

}  // namespace

QrScanResult ScanQrCodes(const std::string& imagePath, std::chrono::milliseconds deadline) {
  QrScanResult result = Scan(imagePath, deadline);
  // The texts passed through registers on their way into the result, and
  // the clean-up after the helper (its directory, the first calls into the
  // C library) saves registers in frames below this one.
  WipeStackBelow();
  return result;
}

}  // namespace vireo
