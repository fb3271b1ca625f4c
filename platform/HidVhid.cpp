#include "platform/HidVhid.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "support/Hex.h"
#include "support/KeyRecords.h"
#include "support/Result.h"

namespace vireo::hid {
namespace {

namespace msg {
// host to key
inline constexpr uint8_t kWrite = 'W';
inline constexpr uint8_t kSet = 'S';
inline constexpr uint8_t kGet = 'G';
// key to host
inline constexpr uint8_t kInput = 'I';
inline constexpr uint8_t kFeature = 'F';
inline constexpr uint8_t kAnswer = 'A';
inline constexpr size_t kReportMessageLength = 1 + kReportLength;
inline constexpr size_t kAnswerMessageLength = 1 + 4;
}  // namespace msg

// Input reports wait in the socket until a caller reads (a key drops what
// the socket cannot hold, as a full HID input buffer does). Those that a
// caller takes off beyond what it needed wait in a bounded ring per handle,
// the oldest dropped when it overflows, so a peer that floods us costs
// little memory. The ring holds a whole reply of the largest size the
// transport accepts (72 reports) with room for keep-alives.
constexpr size_t kInputQueueDepth = 256;

using Report = std::array<uint8_t, kReportLength>;

// The ring of input reports that a handle keeps: fixed, so that a report
// costs a copy and no allocation.
class ReportRing {
 public:
  bool empty() const { return count_ == 0; }
  const Report& front() const { return reports_[head_]; }
  void pop_front() {
    head_ = (head_ + 1) % reports_.size();
    --count_;
  }
  // Drops the oldest report when full.
  void push_back(const uint8_t* report) {
    if (count_ == reports_.size()) pop_front();
    std::memcpy(reports_[(head_ + count_) % reports_.size()].data(), report, kReportLength);
    ++count_;
  }

 private:
  std::array<Report, kInputQueueDepth> reports_{};
  size_t head_ = 0;
  size_t count_ = 0;
};

std::string VhidDirectory() {
  const char* dir = std::getenv(kVhidDirVariable);
  return dir != nullptr ? std::string(dir) : std::string();
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

bool IsTagCharacter(char c) {
  switch (c) {
    case '\0': case '#': case '/': case '}':
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return false;
    default:
      return true;
  }
}

// One connection to a virtual interface. There is no thread of our own:
// whichever caller needs a message from the key (a read waiting for an
// input report, a feature call waiting for its answer) reads the socket
// itself, sorts every message it receives (input reports into the queue,
// answers to the transaction that waits for them) and wakes the others.
// One caller reads at a time; the rest wait for it to sort what came. So a
// read, a write and a feature transaction can run on three threads at once
// without any of them stealing another's message, and a report reaches the
// caller that waits for it with no hand-over between threads.
class VhidDevice final : public IHidDevice {
 public:
  VhidDevice(int fd, Access access, std::chrono::milliseconds answerTimeout)
      : fd_(fd), access_(access), answerTimeout_(answerTimeout) {}

  ~VhidDevice() override { ::close(fd_); }

  VhidDevice(const VhidDevice&) = delete;
  VhidDevice& operator=(const VhidDevice&) = delete;

  uint32_t WriteOutputReport(const uint8_t* report) override {
    // A handle opened without read/write access refuses interrupt I/O, as
    // the system refuses WriteFile on such a handle.
    if (access_ == Access::None) return result::kOsAccessDenied;
    if (report == nullptr) return result::kOsGenFailure;
    std::array<uint8_t, msg::kReportMessageLength> message{};
    message[0] = msg::kWrite;
    std::memcpy(message.data() + 1, report, kReportLength);
    return Send(message.data(), message.size());
  }

  int ReadInputReport(uint8_t* buffer, size_t capacity, int timeoutMs, uint32_t* osError) override {
    uint32_t unused = result::kOk;
    uint32_t& error = osError != nullptr ? *osError : unused;
    error = result::kOk;
    if (access_ == Access::None) {
      error = result::kOsAccessDenied;
      return -1;
    }
    if (buffer == nullptr || capacity < kReportLength) {
      error = result::kOsGenFailure;
      return -1;
    }
    std::unique_lock lock(stateMutex_);
    WaitFor(lock, Wait(timeoutMs), [this] { return !inputQueue_.empty(); });
    // Reports that arrived before the key went are still delivered.
    if (!inputQueue_.empty()) {
      std::memcpy(buffer, inputQueue_.front().data(), kReportLength);
      inputQueue_.pop_front();
      return static_cast<int>(kReportLength);
    }
    if (gone_) {
      error = result::kOsDeviceNotConnected;
      return -1;
    }
    error = result::kOsSemTimeout;
    return 0;  // whatever comes later stays for the next read
  }

  uint32_t SetFeatureReport(const uint8_t* report) override {
    if (report == nullptr) return result::kOsGenFailure;
    std::array<uint8_t, msg::kReportMessageLength> message{};
    message[0] = msg::kSet;
    std::memcpy(message.data() + 1, report, kReportLength);
    Answer answer;
    const uint32_t sent = Transact(message.data(), message.size(), &answer);
    if (sent != result::kOk) return sent;
    if (answer.type != msg::kAnswer) {
      // A feature report in answer to a set: the key is out of step with us.
      MarkGone();
      return result::kOsDeviceNotConnected;
    }
    return answer.status;
  }

  uint32_t GetFeatureReport(uint8_t* report) override {
    if (report == nullptr) return result::kOsGenFailure;
    const uint8_t message[2] = {msg::kGet, report[0]};
    Answer answer;
    const uint32_t sent = Transact(message, sizeof message, &answer);
    if (sent != result::kOk) return sent;
    if (answer.type == msg::kFeature) {
      std::memcpy(report, answer.report.data(), kReportLength);
      return result::kOk;
    }
    // "Done" without a report is no report: the call failed.
    return answer.status != result::kOk ? answer.status : result::kOsGenFailure;
  }

  size_t InputReportLength() const override { return kReportLength; }
  size_t OutputReportLength() const override { return kReportLength; }

 private:
  using Clock = std::chrono::steady_clock;

  struct Answer {
    uint8_t type = 0;
    Report report{};
    uint32_t status = 0;
  };

  // Room for one byte more than the longest message, so that an over-long
  // one shows as such (MSG_TRUNC reports its real length).
  using RawMessage = std::array<uint8_t, msg::kReportMessageLength + 1>;
  enum class Received { Message, Nothing, Closed };

  // A wait of `timeoutMs` (negative: without limit) from now.
  struct Wait {
    int timeoutMs;
    Clock::time_point deadline;
    explicit Wait(int ms) : timeoutMs(ms), deadline(Clock::now() + std::chrono::milliseconds(std::max(ms, 0))) {}
    bool Limited() const { return timeoutMs >= 0; }
    bool Over() const { return Limited() && Clock::now() >= deadline; }
    int LeftMs() const {
      if (!Limited()) return -1;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
    }
  };

  uint32_t Send(const uint8_t* message, size_t length) {
    {
      std::lock_guard lock(stateMutex_);
      if (gone_) return result::kOsDeviceNotConnected;
    }
    for (;;) {
      const ssize_t sent = ::send(fd_, message, length, MSG_NOSIGNAL);
      if (sent == static_cast<ssize_t>(length)) return result::kOk;
      if (sent < 0 && errno == EINTR) continue;
      // SO_SNDTIMEO expired: the key stopped reading. A packet is sent
      // whole or not at all, so the connection is still in step.
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return result::kOsSemTimeout;
      MarkGone();
      return result::kOsDeviceNotConnected;
    }
  }

  // Sends S or G and waits for its answer. One transaction at a time per
  // connection: the key answers in order, so a second one in flight would
  // make the answers ambiguous.
  uint32_t Transact(const uint8_t* message, size_t length, Answer* answer) {
    std::lock_guard transaction(transactionMutex_);
    {
      std::lock_guard lock(stateMutex_);
      if (gone_) return result::kOsDeviceNotConnected;
      answer_.reset();
      awaitingAnswer_ = true;
    }
    const uint32_t sent = Send(message, length);
    std::unique_lock lock(stateMutex_);
    if (sent != result::kOk) {
      awaitingAnswer_ = false;
      return sent;
    }
    WaitFor(lock, Wait(static_cast<int>(answerTimeout_.count())), [this] { return answer_.has_value(); });
    awaitingAnswer_ = false;
    if (answer_) {
      *answer = *answer_;
      answer_.reset();
      return result::kOk;
    }
    if (gone_) return result::kOsDeviceNotConnected;
    // Abandoned: the key answers in order, so its late answer to this
    // request is the next one to come and must not be taken for the answer
    // to the request after it.
    ++abandonedAnswers_;
    return result::kOsSemTimeout;
  }

  // Waits until `ready` holds, the key has gone or the wait is over;
  // `lock` holds stateMutex_. While nobody else reads the socket, this
  // caller reads it; else it waits for the reader to sort what came. At
  // least one look at the socket is taken, so a read without a time-out
  // still collects a report that is already there.
  template <typename Ready>
  void WaitFor(std::unique_lock<std::mutex>& lock, const Wait& wait, Ready ready) {
    bool looked = false;
    for (;;) {
      if (ready() || gone_) return;
      if (looked && wait.Over()) return;
      if (readerActive_) {
        if (wait.Limited()) {
          stateChanged_.wait_until(lock, wait.deadline);
          looked = true;
        } else {
          stateChanged_.wait(lock);
        }
        continue;
      }
      readerActive_ = true;
      lock.unlock();
      RawMessage message;
      size_t length = 0;
      // The first look waits the whole time asked for; a later one (after
      // a message for another caller) what is left of it.
      const Received received = Receive(looked ? wait.LeftMs() : wait.timeoutMs, message, &length);
      lock.lock();
      readerActive_ = false;
      looked = true;
      if (received == Received::Closed ||
          (received == Received::Message && !DispatchLocked(message.data(), length))) {
        MarkGoneLocked();
      }
      stateChanged_.notify_all();  // what came may be another's; and the socket is free to read
    }
  }

  // Takes the next message off the socket, waiting for it at most
  // `timeoutMs` (negative: without limit). Runs without stateMutex_ (one
  // reader at a time). One blocking receive, with the socket's receive
  // time-out set only when it differs from the last one.
  Received Receive(int timeoutMs, RawMessage& message, size_t* length) {
    for (;;) {
      int flags = MSG_TRUNC;
      if (timeoutMs == 0) {
        flags |= MSG_DONTWAIT;
      } else if (timeoutMs != receiveTimeoutMs_) {
        timeval timeout{};  // zero: no limit
        if (timeoutMs > 0) {
          timeout.tv_sec = timeoutMs / 1000;
          timeout.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000) * 1000;
        }
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return Received::Closed;
        receiveTimeoutMs_ = timeoutMs;
      }
      const ssize_t received = ::recv(fd_, message.data(), message.size(), flags);
      if (received > 0 && static_cast<size_t>(received) <= message.size()) {
        *length = static_cast<size_t>(received);
        return Received::Message;
      }
      if (received < 0 && errno == EINTR) continue;
      if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::Nothing;
      // 0 is the peer's end of stream (or an empty message, which is no
      // valid message either); an over-long message breaks the protocol.
      return Received::Closed;
    }
  }

  void MarkGone() {
    std::lock_guard lock(stateMutex_);
    MarkGoneLocked();
  }

  void MarkGoneLocked() {
    if (!gone_) {
      gone_ = true;
      // Tell the key too: it sees the connection closed, as it would if it
      // had broken the protocol itself. A caller that reads the socket now
      // wakes up with the end of the stream.
      ::shutdown(fd_, SHUT_RDWR);
    }
    stateChanged_.notify_all();
  }

  // Sorts one message from the key. False when it breaks the protocol.
  bool DispatchLocked(const uint8_t* message, size_t length) {
    if (length == 0) return false;
    const uint8_t type = message[0];
    if (type == msg::kInput && length == msg::kReportMessageLength) {
      inputQueue_.push_back(message + 1);
      return true;
    }
    Answer answer;
    if (type == msg::kFeature && length == msg::kReportMessageLength) {
      answer.type = type;
      std::memcpy(answer.report.data(), message + 1, kReportLength);
    } else if (type == msg::kAnswer && length == msg::kAnswerMessageLength) {
      answer.type = type;
      answer.status = (uint32_t{message[1]} << 24) | (uint32_t{message[2]} << 16) |
                      (uint32_t{message[3]} << 8) | uint32_t{message[4]};
    } else {
      return false;  // unknown type or wrong length
    }
    if (abandonedAnswers_ > 0) {
      --abandonedAnswers_;  // the late answer of a timed-out transaction
      return true;
    }
    if (!awaitingAnswer_ || answer_.has_value()) return false;  // nobody asked
    answer_ = answer;
    return true;
  }

  const int fd_;
  const Access access_;
  const std::chrono::milliseconds answerTimeout_;

  std::mutex transactionMutex_;  // one S->A or G->F/A at a time

  std::mutex stateMutex_;  // guards everything below
  std::condition_variable stateChanged_;
  bool readerActive_ = false;  // a caller is reading the socket
  int receiveTimeoutMs_ = -1;  // SO_RCVTIMEO as last set (-1: never set, i.e. none); the reader's
  ReportRing inputQueue_;
  std::optional<Answer> answer_;
  bool awaitingAnswer_ = false;
  unsigned abandonedAnswers_ = 0;
  bool gone_ = false;
};

uint32_t ConnectError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:
    case ENOTSOCK:
    case EPROTOTYPE:  // a socket of another kind is not one of ours
      return result::kOsFileNotFound;
    case EACCES:
    case EPERM:
      return result::kOsAccessDenied;
    case EAGAIN:  // backlog full for longer than the send time-out
      return result::kOsSemTimeout;
    default:
      return result::kOsGenFailure;
  }
}

}  // namespace

bool VhidBackend::ParseInterfaceName(const std::string& name, InterfaceInfo* info) {
  // vid_XXXX&pid_YYYY[&mi_NN]#<tag>
  uint32_t vendorId = 0;
  uint32_t productId = 0;
  uint32_t interfaceNumber = 0;
  if (name.size() < 19) return false;  // identity, '#', a tag of one character
  constexpr hex::Accept kLower = hex::Accept::LowerCaseOnly;  // vhid names are lower case
  if (name.compare(0, 4, "vid_") != 0 || !hex::ParseNumberAt(name, 4, 4, &vendorId, kLower)) return false;
  if (name.compare(8, 5, "&pid_") != 0 || !hex::ParseNumberAt(name, 13, 4, &productId, kLower)) return false;
  size_t pos = 17;
  bool composite = false;
  if (name.compare(pos, 4, "&mi_") == 0) {
    if (!hex::ParseNumberAt(name, pos + 4, 2, &interfaceNumber, kLower)) return false;
    composite = true;
    pos += 6;
  }
  if (pos >= name.size() || name[pos] != '#') return false;
  const std::string tag = name.substr(pos + 1);
  if (tag.empty() || !std::all_of(tag.begin(), tag.end(), IsTagCharacter)) return false;
  std::string path = std::string(kVhidPathPrefix) + name;
  // The transports keep paths in 260-byte buffers; a longer one would be
  // cut into the path of some other interface.
  if (path.size() > kMaxPathLength) return false;
  if (info != nullptr) {
    info->path = std::move(path);
    info->vendorId = static_cast<uint16_t>(vendorId);
    info->productId = static_cast<uint16_t>(productId);
    info->interfaceNumber = composite ? static_cast<int>(interfaceNumber) : -1;
  }
  return true;
}

std::optional<std::string> VhidBackend::SocketFileFor(const std::string& dir,
                                                      const std::string& path) {
  if (dir.empty() || !StartsWith(path, kVhidPathPrefix)) return std::nullopt;
  const std::string name = path.substr(std::strlen(kVhidPathPrefix));
  // A valid name is one file name that begins with "vid_": no '/', no NUL,
  // never "." or "..", so the result always lies directly inside `dir`.
  if (!ParseInterfaceName(name, nullptr)) return std::nullopt;
  return dir + "/" + name + kVhidSuffix;
}

bool VhidBackend::Handles(const std::string& path) const {
  return StartsWith(path, kVhidPathPrefix);
}

std::vector<InterfaceInfo> VhidBackend::List() {
  std::vector<InterfaceInfo> interfaces;
  const std::string dir = VhidDirectory();
  if (dir.empty()) return interfaces;
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return interfaces;
  const size_t suffixLength = std::strlen(kVhidSuffix);
  while (const dirent* entry = ::readdir(stream)) {
    const std::string fileName = entry->d_name;
    if (fileName.size() <= suffixLength ||
        fileName.compare(fileName.size() - suffixLength, suffixLength, kVhidSuffix) != 0) {
      continue;
    }
    InterfaceInfo info;
    if (!ParseInterfaceName(fileName.substr(0, fileName.size() - suffixLength), &info)) continue;
    // The directory entry says what the file is; only a link (which counts
    // as what it points to) or a file system that does not fill in the type
    // costs a stat.
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat status {};
      if (::fstatat(::dirfd(stream), entry->d_name, &status, 0) != 0 || !S_ISSOCK(status.st_mode)) {
        continue;
      }
    } else if (entry->d_type != DT_SOCK) {
      continue;
    }
    interfaces.push_back(std::move(info));
  }
  ::closedir(stream);
  // readdir's order is the file system's; callers poll and compare lists.
  std::sort(interfaces.begin(), interfaces.end(),
            [](const InterfaceInfo& a, const InterfaceInfo& b) { return a.path < b.path; });
  return interfaces;
}

bool VhidBackend::IsPresent(const std::string& path) {
  const auto file = SocketFileFor(VhidDirectory(), path);
  if (!file) return false;
  struct stat status {};
  return ::stat(file->c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

uint32_t VhidBackend::Open(const std::string& path, Access access,
                           std::unique_ptr<IHidDevice>& device) {
  const auto file = SocketFileFor(VhidDirectory(), path);
  if (!file) return result::kOsFileNotFound;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (file->size() >= sizeof address.sun_path) return result::kOsPathNotFound;
  std::memcpy(address.sun_path, file->c_str(), file->size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return result::kOsGenFailure;
  // Bounds a connect to a key that never accepts and a write to a key that
  // never reads, for the same reason as the answer time-out.
  timeval sendTimeout{};
  sendTimeout.tv_sec = static_cast<time_t>(answerTimeout_.count() / 1000);
  sendTimeout.tv_usec = static_cast<suseconds_t>((answerTimeout_.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    return ConnectError(error);
  }
  try {
    device = std::make_unique<VhidDevice>(fd, access, answerTimeout_);
  } catch (...) {  // no memory: nothing may be thrown across the library
    ::close(fd);
    return result::kOsGenFailure;
  }
  return result::kOk;
}

}  // namespace vireo::hid
