#include "virtualkey/VirtualKey.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "virtualkey/CtaphidEngine.h"
#include "virtualkey/FeatureReportEngine.h"
#include "virtualkey/KeyCore.h"
#include "virtualkey/StandardModules.h"

namespace vireo::vk {

std::string VhidIdentity(uint16_t u2VendorId, uint16_t u2ProductId, int interfaceNumber) {
  char text[40];
  if (interfaceNumber < 0) {
    std::snprintf(text, sizeof text, "vid_%04x&pid_%04x", u2VendorId, u2ProductId);
  } else {
    std::snprintf(text, sizeof text, "vid_%04x&pid_%04x&mi_%02d", u2VendorId, u2ProductId, interfaceNumber);
  }
  return text;
}

namespace {
constexpr size_t kMaxTraceEntries = 100000;
constexpr uint8_t kGetChallengeMaxLe = 255;
// How long a key that is about to re-enumerate waits for the host to fetch
// the reply of the command that asked for it.
constexpr std::chrono::seconds kReplyCollectionLimit{2};
}  // namespace

class VirtualKey::Impl final : public KeyCore {
 public:
  explicit Impl(KeyOptions options);
  ~Impl() override;

  // --- API (VirtualKey forwards here) ---
  bool Plug(std::string* error);
  void Unplug();
  bool IsPlugged() const;
  std::vector<PluggedInterface> Interfaces() const;
  bool Touch();
  bool IsWaitingForTouch() const;
  bool WaitUntilWaitingForTouch(std::chrono::milliseconds timeout) const;
  void SetTouchMode(TouchMode mode);
  void EditFaults(const std::function<void(FaultPlan&)>& edit);
  FaultPlan GetFaults() const;
  std::vector<TraceEntry> GetTrace() const;
  void ClearTrace();
  KeyState GetState() const;
  void EditState(const std::function<void(KeyState&)>& edit);
  bool SaveState(const std::string& path, std::string* error);
  Bytes RunInternal(bool ctap2, Bytes request, ApduRoute route);
  void AddModule(std::shared_ptr<ICommandModule> module);
  void SetPlugListener(std::function<void(const std::vector<PluggedInterface>&)> listener);

  const KeyOptions& Options() const { return options_; }
  const std::string& Serial() const { return serial_; }
  const std::string& Directory() const { return directory_; }

  // --- KeyCore ---
  void SendMessage(size_t interfaceIndex, int fd, char type, std::span<const uint8_t> body) override;
  FaultPlan& Faults() override { return faults_; }
  void Submit(CommandJob job) override;
  void CancelRunningCommand() override;
  bool CommandPending() const override { return running_.active || !jobs_.empty(); }
  KeepAliveStatus RunningStatus() const override { return running_.status; }
  void UnplugAfterThisPacket() override { unplugAfterPacket_ = true; }
  bool ModuleCancels(const CommandApdu& apdu) const override;
  void RandomBytes(uint8_t* out, size_t length) override;
  const FirmwareVersion& Firmware() const override { return options_.preset.firmware; }
  std::chrono::milliseconds MessageTimeout() const override { return options_.messageTimeout; }
  std::chrono::milliseconds KeepAliveInterval() const override { return options_.keepAliveInterval; }

 private:
  class Context;
  struct Interface {
    InterfaceSpec spec;
    std::string tag;
    std::string socketPath;
    std::string devicePath;
    int listenFd = -1;
    std::vector<int> connections;
    std::unique_ptr<TransportEngine> engine;
  };
  struct Running {
    bool active = false;
    std::atomic<bool> cancelled{false};
    KeepAliveStatus status = KeepAliveStatus::Processing;
  };

  bool PlugLocked(std::string* error);
  void UnplugLocked();
  void CloseConnectionLocked(Interface& iface, int fd);
  void Wake();
  void Record(const Interface& iface, TraceDirection direction, char type, std::span<const uint8_t> body);
  void TransportThread();
  void CommandThread();
  void HandleReadable(size_t interfaceIndex, int fd);
  Bytes Execute(const CommandJob& job, Context& ctx);
  ResponseApdu ExecuteApdu(const CommandApdu& apdu, Context& ctx);
  Ctap2Reply ExecuteCtap2(uint8_t u1Command, std::span<const uint8_t> cbor, Context& ctx);
  void PersistIfChangedLocked();  // stateMutex_ held
  void NotifyPlugged();

  KeyOptions options_;
  std::string serial_;
  std::string directory_;
  std::vector<std::shared_ptr<ICommandModule>> modules_;

  // Lock order: stateMutex_ before mutex_.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable std::mutex stateMutex_;  // held by the command thread while a handler runs (released while it waits for touch)

  // under stateMutex_
  KeyState state_;
  PowerCycleState powerCycle_;
  std::string lastStateText_;
  uint64_t u8PowerCycleSeen_ = 0;

  // under mutex_
  std::vector<Interface> interfaces_;
  std::vector<InterfaceSpec> activeInterfaces_;
  bool plugged_ = false;
  uint64_t u8PowerUp_ = 0;      // +1 at every plug and unplug
  uint64_t u8PollLayout_ = 0;   // +1 whenever a socket is opened or closed
  Clock::time_point powerUpTime_;
  std::optional<Clock::time_point> replugAt_;
  // A re-enumeration waits until the host has fetched the command's reply
  // (feature reports) or until this time.
  std::optional<Clock::time_point> leaveBy_;
  bool unplugAfterPacket_ = false;
  FaultPlan faults_;
  std::deque<TraceEntry> trace_;
  std::deque<CommandJob> jobs_;
  Running running_;
  TouchMode touchMode_;
  bool waitingForTouch_ = false;
  bool touchGiven_ = false;
  bool stopping_ = false;
  std::function<void(const std::vector<PluggedInterface>&)> plugListener_;

  int wakePipe_[2] = {-1, -1};
  std::thread transportThread_;
  std::thread commandThread_;
};

// ---------------------------------------------------------------------------
// Handler context

class VirtualKey::Impl::Context final : public KeyContext {
 public:
  Context(Impl& impl, ApduRoute route, std::unique_lock<std::mutex>& stateLock)
      : impl_(impl), route_(route), stateLock_(stateLock) {}

  KeyState& State() override { return impl_.state_; }
  PowerCycleState& PowerCycle() override { return impl_.powerCycle_; }
  const KeyPreset& Preset() const override { return impl_.options_.preset; }
  const std::string& Serial() const override { return impl_.serial_; }
  ApduRoute Route() const override { return route_; }
  void SetRoute(ApduRoute route) { route_ = route; }

  Clock::time_point PowerUpTime() const override {
    std::lock_guard lock(impl_.mutex_);
    return impl_.powerUpTime_;
  }

  void SendKeepAlive(KeepAliveStatus status) override {
    std::lock_guard lock(impl_.mutex_);
    impl_.running_.status = status;
    for (auto& iface : impl_.interfaces_) iface.engine->KeepAliveNow();
  }

  TouchResult WaitForTouch(std::chrono::milliseconds timeout) override {
    // Let tests and the control interface edit the state while the user thinks.
    stateLock_.unlock();
    TouchResult result = TouchResult::TimedOut;
    {
      std::unique_lock lock(impl_.mutex_);
      const uint64_t powerUp = impl_.u8PowerUp_;
      impl_.running_.status = KeepAliveStatus::UserPresenceNeeded;
      impl_.waitingForTouch_ = true;
      impl_.touchGiven_ = false;
      impl_.cv_.notify_all();
      for (auto& iface : impl_.interfaces_) iface.engine->KeepAliveNow();
      if (impl_.touchMode_ == TouchMode::Auto) impl_.touchGiven_ = true;
      const auto deadline = Clock::now() + timeout;
      impl_.cv_.wait_until(lock, deadline, [&] {
        return impl_.touchGiven_ || impl_.running_.cancelled || impl_.stopping_ || impl_.u8PowerUp_ != powerUp;
      });
      if (impl_.running_.cancelled || impl_.stopping_ || impl_.u8PowerUp_ != powerUp) {
        result = TouchResult::Cancelled;
      } else if (impl_.touchGiven_) {
        result = TouchResult::Touched;
      }
      impl_.waitingForTouch_ = false;
      impl_.touchGiven_ = false;
      impl_.running_.status = KeepAliveStatus::Processing;
      impl_.cv_.notify_all();
    }
    stateLock_.lock();
    return result;
  }

  bool CancelRequested() const override { return impl_.running_.cancelled; }

  void RequestReenumeration(std::vector<InterfaceSpec> interfaces) override {
    impl_.state_.interfaces = FormatInterfaces(interfaces);
    reenumerateWith_ = std::move(interfaces);
  }

  void RandomBytes(uint8_t* out, size_t length) override { impl_.RandomBytes(out, length); }

  Ctap2Reply DispatchCtap2(uint8_t u1Command, std::span<const uint8_t> cbor) override {
    return impl_.ExecuteCtap2(u1Command, cbor, *this);
  }

  std::optional<std::vector<InterfaceSpec>> reenumerateWith_;

 private:
  Impl& impl_;
  ApduRoute route_;
  std::unique_lock<std::mutex>& stateLock_;
};

// ---------------------------------------------------------------------------

VirtualKey::Impl::Impl(KeyOptions options) : options_(std::move(options)), touchMode_(options_.touch) {
  serial_ = options_.serial.empty() ? options_.preset.serial : options_.serial;
  directory_ = options_.directory;
  if (directory_.empty()) {
    const char* env = std::getenv("VIREO_VHID_DIR");
    if (env != nullptr) directory_ = env;
  }
  activeInterfaces_ = options_.preset.interfaces;
  if (!options_.stateFile.empty()) {
    bool existed = false;
    std::string error;
    if (!LoadKeyStateFile(options_.stateFile, state_, existed, error)) {
      std::fprintf(stderr, "vireo-virtual-key: %s; starting from a fresh state\n", error.c_str());
    }
  }
  std::vector<InterfaceSpec> saved;
  if (!state_.interfaces.empty() && ParseInterfaces(state_.interfaces, saved)) activeInterfaces_ = saved;
  lastStateText_ = SerializeKeyState(state_);

  if (::pipe2(wakePipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
    wakePipe_[0] = wakePipe_[1] = -1;
  }
  transportThread_ = std::thread([this] { TransportThread(); });
  commandThread_ = std::thread([this] { CommandThread(); });
}

VirtualKey::Impl::~Impl() {
  {
    std::lock_guard lock(mutex_);
    UnplugLocked();
    stopping_ = true;
    running_.cancelled = true;
    cv_.notify_all();
  }
  Wake();
  transportThread_.join();
  commandThread_.join();
  if (!options_.stateFile.empty()) {
    std::lock_guard stateLock(stateMutex_);
    std::string error;
    if (!SaveKeyStateFile(options_.stateFile, state_, error)) {
      std::fprintf(stderr, "vireo-virtual-key: %s\n", error.c_str());
    }
  }
  if (wakePipe_[0] >= 0) ::close(wakePipe_[0]);
  if (wakePipe_[1] >= 0) ::close(wakePipe_[1]);
}

void VirtualKey::Impl::AddModule(std::shared_ptr<ICommandModule> module) {
  // Read by the command thread under stateMutex_ and by the transport thread under mutex_.
  std::lock_guard stateLock(stateMutex_);
  std::lock_guard lock(mutex_);
  modules_.push_back(std::move(module));
}

void VirtualKey::Impl::SetPlugListener(std::function<void(const std::vector<PluggedInterface>&)> listener) {
  std::lock_guard lock(mutex_);
  plugListener_ = std::move(listener);
}

void VirtualKey::Impl::Wake() {
  if (wakePipe_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakePipe_[1], &byte, 1);
  }
}

void VirtualKey::Impl::RandomBytes(uint8_t* out, size_t length) {
  if (length == 0) return;
  if (RAND_bytes(out, static_cast<int>(length)) != 1) {
    // Never hand out predictable "random" bytes.
    std::fprintf(stderr, "vireo-virtual-key: random generator failed\n");
    std::abort();
  }
}

// ---------------------------------------------------------------------------
// Plugging

bool VirtualKey::Impl::Plug(std::string* error) {
  bool ok = false;
  {
    std::lock_guard lock(mutex_);
    replugAt_.reset();
    if (plugged_) return true;
    ok = PlugLocked(error);
  }
  Wake();
  if (ok) NotifyPlugged();
  return ok;
}

void VirtualKey::Impl::NotifyPlugged() {
  std::function<void(const std::vector<PluggedInterface>&)> listener;
  {
    std::lock_guard lock(mutex_);
    listener = plugListener_;
  }
  if (listener) listener(Interfaces());
}

bool VirtualKey::Impl::PlugLocked(std::string* error) {
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    for (auto& iface : interfaces_) {
      if (iface.listenFd >= 0) {
        ::close(iface.listenFd);
        ::unlink(iface.socketPath.c_str());
      }
    }
    interfaces_.clear();
    return false;
  };
  if (directory_.empty()) return fail("no vhid directory (set VIREO_VHID_DIR or --dir)");
  interfaces_.clear();
  interfaces_.reserve(activeInterfaces_.size());
  for (const InterfaceSpec& spec : activeInterfaces_) {
    Interface iface;
    iface.spec = spec;
    iface.tag = serial_ + (spec.transport == InterfaceTransport::Ctaphid ? "-ctaphid" : "-feature");
    if (spec.interfaceNumber >= 0) iface.tag += "-" + std::to_string(spec.interfaceNumber);
    const std::string name =
        VhidIdentity(options_.preset.u2VendorId, options_.preset.u2ProductId, spec.interfaceNumber) + "#" +
        iface.tag;
    iface.socketPath = directory_ + "/" + name + ".vhid";
    iface.devicePath = "\\\\?\\vhid#" + name;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (iface.socketPath.size() >= sizeof address.sun_path) return fail("socket path too long: " + iface.socketPath);
    std::memcpy(address.sun_path, iface.socketPath.c_str(), iface.socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
    iface.listenFd = fd;
    interfaces_.push_back(std::move(iface));
    Interface& placed = interfaces_.back();
    // A socket file left by a key that died is replaced; a live one is not ours to take.
    struct stat info{};
    if (::lstat(placed.socketPath.c_str(), &info) == 0) {
      if (!S_ISSOCK(info.st_mode)) return fail(placed.socketPath + " exists and is not a socket");
      const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      if (probe >= 0) ::close(probe);
      if (live) {
        placed.listenFd = -1;
        ::close(fd);
        return fail(placed.socketPath + " is in use by another key");
      }
      ::unlink(placed.socketPath.c_str());
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
      const std::string message = placed.socketPath + ": " + std::strerror(errno);
      placed.listenFd = -1;
      ::close(fd);
      return fail(message);
    }
  }
  for (size_t i = 0; i < interfaces_.size(); ++i) {
    if (interfaces_[i].spec.transport == InterfaceTransport::Ctaphid) {
      interfaces_[i].engine = std::make_unique<CtaphidEngine>(*this, i);
    } else {
      interfaces_[i].engine = std::make_unique<FeatureReportEngine>(*this, i);
    }
  }
  plugged_ = true;
  ++u8PowerUp_;
  ++u8PollLayout_;
  powerUpTime_ = Clock::now();
  unplugAfterPacket_ = false;
  cv_.notify_all();
  return true;
}

void VirtualKey::Impl::Unplug() {
  {
    std::lock_guard lock(mutex_);
    replugAt_.reset();
    UnplugLocked();
  }
  Wake();
}

void VirtualKey::Impl::UnplugLocked() {
  leaveBy_.reset();
  if (!plugged_) return;
  for (auto& iface : interfaces_) {
    for (int fd : iface.connections) ::close(fd);
    iface.connections.clear();
    ::close(iface.listenFd);
    ::unlink(iface.socketPath.c_str());
  }
  interfaces_.clear();
  plugged_ = false;
  ++u8PowerUp_;
  ++u8PollLayout_;
  // Power is gone: the running command is abandoned and queued ones are lost.
  if (running_.active) running_.cancelled = true;
  std::deque<CommandJob> kept;
  for (auto& job : jobs_) {
    if (job.internal) kept.push_back(std::move(job));
  }
  jobs_ = std::move(kept);
  cv_.notify_all();
}

bool VirtualKey::Impl::IsPlugged() const {
  std::lock_guard lock(mutex_);
  return plugged_;
}

std::vector<PluggedInterface> VirtualKey::Impl::Interfaces() const {
  std::lock_guard lock(mutex_);
  std::vector<PluggedInterface> out;
  for (const auto& iface : interfaces_) out.push_back({iface.socketPath, iface.devicePath, iface.spec});
  return out;
}

// ---------------------------------------------------------------------------
// Touch, faults, trace, state

bool VirtualKey::Impl::Touch() {
  std::lock_guard lock(mutex_);
  if (!waitingForTouch_) return false;
  touchGiven_ = true;
  cv_.notify_all();
  return true;
}

bool VirtualKey::Impl::IsWaitingForTouch() const {
  std::lock_guard lock(mutex_);
  return waitingForTouch_;
}

bool VirtualKey::Impl::WaitUntilWaitingForTouch(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return waitingForTouch_ && !touchGiven_; });
}

void VirtualKey::Impl::SetTouchMode(TouchMode mode) {
  std::lock_guard lock(mutex_);
  touchMode_ = mode;
}

void VirtualKey::Impl::EditFaults(const std::function<void(FaultPlan&)>& edit) {
  std::lock_guard lock(mutex_);
  edit(faults_);
}

FaultPlan VirtualKey::Impl::GetFaults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

std::vector<TraceEntry> VirtualKey::Impl::GetTrace() const {
  std::lock_guard lock(mutex_);
  return std::vector<TraceEntry>(trace_.begin(), trace_.end());
}

void VirtualKey::Impl::ClearTrace() {
  std::lock_guard lock(mutex_);
  trace_.clear();
}

void VirtualKey::Impl::Record(const Interface& iface, TraceDirection direction, char type,
                              std::span<const uint8_t> body) {
  if (trace_.size() >= kMaxTraceEntries) trace_.pop_front();
  trace_.push_back(TraceEntry{iface.tag, direction, type, Bytes(body.begin(), body.end())});
}

KeyState VirtualKey::Impl::GetState() const {
  std::lock_guard stateLock(stateMutex_);
  return state_;
}

void VirtualKey::Impl::EditState(const std::function<void(KeyState&)>& edit) {
  std::lock_guard stateLock(stateMutex_);
  edit(state_);
  PersistIfChangedLocked();
}

bool VirtualKey::Impl::SaveState(const std::string& path, std::string* error) {
  std::lock_guard stateLock(stateMutex_);
  const std::string target = path.empty() ? options_.stateFile : path;
  std::string message;
  if (target.empty()) message = "no state file";
  else if (SaveKeyStateFile(target, state_, message)) return true;
  if (error != nullptr) *error = message;
  return false;
}

void VirtualKey::Impl::PersistIfChangedLocked() {
  std::string text = SerializeKeyState(state_);
  if (text == lastStateText_) return;
  lastStateText_ = std::move(text);
  if (options_.stateFile.empty()) return;
  std::string error;
  if (!SaveKeyStateFile(options_.stateFile, state_, error)) {
    std::fprintf(stderr, "vireo-virtual-key: %s\n", error.c_str());
  }
}

// ---------------------------------------------------------------------------
// Transport thread: owns accepting and reading; sends happen on any thread
// under mutex_. Closing only happens under mutex_ with the generation bumped,
// so a poll set built before a close is recognised as stale and dropped.

void VirtualKey::Impl::SendMessage(size_t interfaceIndex, int fd, char type, std::span<const uint8_t> body) {
  if (interfaceIndex >= interfaces_.size()) return;
  Interface& iface = interfaces_[interfaceIndex];
  Record(iface, TraceDirection::KeyToHost, type, body);
  uint8_t message[1 + 65];
  if (body.size() > 65) return;
  message[0] = static_cast<uint8_t>(type);
  std::memcpy(message + 1, body.data(), body.size());
  std::vector<int> broken;
  auto sendOne = [&](int target) {
    // A host that does not read loses reports, as a full HID input buffer
    // does; it is never allowed to block the key.
    if (::send(target, message, 1 + body.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN &&
        errno != EWOULDBLOCK) {
      broken.push_back(target);
    }
  };
  if (fd >= 0) {
    sendOne(fd);
  } else {
    for (int connection : iface.connections) sendOne(connection);
  }
  for (int target : broken) CloseConnectionLocked(iface, target);
}

void VirtualKey::Impl::CloseConnectionLocked(Interface& iface, int fd) {
  auto it = std::find(iface.connections.begin(), iface.connections.end(), fd);
  if (it == iface.connections.end()) return;
  iface.connections.erase(it);
  ::close(fd);
  ++u8PollLayout_;
}

void VirtualKey::Impl::HandleReadable(size_t interfaceIndex, int fd) {
  Interface& iface = interfaces_[interfaceIndex];
  uint8_t buffer[256];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    CloseConnectionLocked(iface, fd);
    return;
  }
  const auto length = static_cast<size_t>(n);
  const char type = static_cast<char>(buffer[0]);
  const bool wellFormed = length <= sizeof buffer && (((type == 'W' || type == 'S') && length == 66) ||
                                                      (type == 'G' && length == 2));
  if (!wellFormed) {
    CloseConnectionLocked(iface, fd);
    return;
  }
  const std::span<const uint8_t> body(buffer + 1, length - 1);
  Record(iface, TraceDirection::HostToKey, type, body);
  if (type != 'W' && iface.spec.transport == InterfaceTransport::Ctaphid) {
    // A CTAPHID interface has no feature reports.
    const uint8_t status[4] = {0, 0, 0, feature::kStatusDeviceNotFunctioning};
    SendMessage(interfaceIndex, fd, 'A', status);
    return;
  }
  iface.engine->OnMessage(fd, type, body);
}

void VirtualKey::Impl::TransportThread() {
  std::vector<pollfd> fds;
  struct Slot {
    size_t interfaceIndex;
    int fd;
    bool listener;
  };
  std::vector<Slot> slots;
  while (true) {
    uint64_t generation = 0;
    int timeoutMs = 1000;
    bool replugged = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      auto now = Clock::now();
      if (leaveBy_ && (now >= *leaveBy_ || std::none_of(interfaces_.begin(), interfaces_.end(), [](const auto& i) {
                         return i.engine->HoldsUndeliveredReply();
                       }))) {
        UnplugLocked();
        replugAt_ = now + options_.reenumerationDelay;
      }
      if (replugAt_ && now >= *replugAt_) {
        replugAt_.reset();
        std::string error;
        if (PlugLocked(&error)) {
          replugged = true;
        } else {
          std::fprintf(stderr, "vireo-virtual-key: cannot come back: %s\n", error.c_str());
        }
      }
      Clock::time_point next = now + std::chrono::seconds(1);
      for (auto& iface : interfaces_) next = std::min(next, iface.engine->OnTick(now));
      if (replugAt_) next = std::min(next, *replugAt_);
      if (leaveBy_) next = std::min(next, *leaveBy_);
      now = Clock::now();
      timeoutMs = next <= now ? 0
                              : static_cast<int>(
                                    std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
      fds.clear();
      slots.clear();
      fds.push_back({wakePipe_[0], POLLIN, 0});
      slots.push_back({0, wakePipe_[0], false});
      for (size_t i = 0; i < interfaces_.size(); ++i) {
        fds.push_back({interfaces_[i].listenFd, POLLIN, 0});
        slots.push_back({i, interfaces_[i].listenFd, true});
        for (int fd : interfaces_[i].connections) {
          fds.push_back({fd, POLLIN, 0});
          slots.push_back({i, fd, false});
        }
      }
      generation = u8PollLayout_;
    }
    if (replugged) NotifyPlugged();
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    if (ready <= 0) continue;
    if (fds[0].revents != 0) {
      char drain[64];
      while (::read(wakePipe_[0], drain, sizeof drain) > 0) {
      }
    }
    std::lock_guard lock(mutex_);
    for (size_t k = 1; k < fds.size(); ++k) {
      if (u8PollLayout_ != generation) break;  // something closed: rebuild the poll set first
      if (fds[k].revents == 0) continue;
      const Slot& slot = slots[k];
      if (slot.listener) {
        const int fd = ::accept4(slot.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) interfaces_[slot.interfaceIndex].connections.push_back(fd);
        ++u8PollLayout_;  // the new connection joins the next poll set
        continue;
      }
      if ((fds[k].revents & POLLIN) != 0) {
        HandleReadable(slot.interfaceIndex, slot.fd);
      } else {
        CloseConnectionLocked(interfaces_[slot.interfaceIndex], slot.fd);
      }
      if (unplugAfterPacket_) {
        unplugAfterPacket_ = false;
        UnplugLocked();
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Command thread

void VirtualKey::Impl::Submit(CommandJob job) {
  job.u8PowerUp = u8PowerUp_;
  jobs_.push_back(std::move(job));
  cv_.notify_all();
}

void VirtualKey::Impl::CancelRunningCommand() {
  if (!running_.active) return;
  running_.cancelled = true;
  cv_.notify_all();
}

bool VirtualKey::Impl::ModuleCancels(const CommandApdu& apdu) const {
  for (const auto& module : modules_) {
    if (module->IsCancelApdu(apdu)) return true;
  }
  return false;
}

void VirtualKey::Impl::CommandThread() {
  while (true) {
    CommandJob job;
    bool bareStatus = false;
    uint16_t u2BareStatus = 0;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      running_.active = true;
      running_.cancelled = false;
      running_.status = KeepAliveStatus::Processing;
      if (!job.ctap2 && (job.route == ApduRoute::CtaphidVendor || job.route == ApduRoute::FeatureReport) &&
          faults_.bareStatusReplies > 0) {
        --faults_.bareStatusReplies;
        bareStatus = true;
        u2BareStatus = faults_.u2BareStatusWord;
      }
    }

    Bytes reply;
    std::optional<std::vector<InterfaceSpec>> reenumerate;
    {
      std::unique_lock stateLock(stateMutex_);
      uint64_t powerCycle = 0;
      {
        std::lock_guard lock(mutex_);
        powerCycle = plugged_ ? u8PowerUp_ : u8PowerCycleSeen_;
      }
      Context ctx(*this, job.route, stateLock);
      if (powerCycle != u8PowerCycleSeen_) {
        // First command since a power-up: RAM is fresh.
        u8PowerCycleSeen_ = powerCycle;
        powerCycle_ = PowerCycleState{};
        for (auto& module : modules_) module->OnPowerUp(ctx);
      }
      if (bareStatus) {
        reply = ResponseApdu::Status(u2BareStatus).Serialize();
      } else {
        reply = Execute(job, ctx);
      }
      ++powerCycle_.u4CommandsSincePowerUp;
      reenumerate = std::move(ctx.reenumerateWith_);
      PersistIfChangedLocked();
    }

    {
      std::lock_guard lock(mutex_);
      running_.active = false;
      running_.cancelled = false;
      // A reply for a bus session that ended (unplugged meanwhile) has nobody to go to.
      if (job.onDone && (job.internal || (plugged_ && job.u8PowerUp == u8PowerUp_))) job.onDone(reply);
      if (reenumerate) {
        activeInterfaces_ = *reenumerate;
        // The transport thread takes the key off the bus once the reply is
        // out: a feature-report reply leaves only when the host polls for it.
        if (plugged_) leaveBy_ = Clock::now() + kReplyCollectionLimit;
      }
      cv_.notify_all();
    }
    Wake();
  }
}

Bytes VirtualKey::Impl::RunInternal(bool ctap2, Bytes request, ApduRoute route) {
  auto promise = std::make_shared<std::promise<Bytes>>();
  auto future = promise->get_future();
  CommandJob job;
  job.ctap2 = ctap2;
  job.route = route;
  job.request = std::move(request);
  job.onDone = [promise](const Bytes& reply) { promise->set_value(reply); };
  {
    std::lock_guard lock(mutex_);
    job.internal = true;
    jobs_.push_back(std::move(job));
    cv_.notify_all();
  }
  return future.get();
}

Bytes VirtualKey::Impl::Execute(const CommandJob& job, Context& ctx) {
  if (job.ctap2) {
    if (job.request.empty()) return Bytes{ctap2::kInvalidLength};
    const Ctap2Reply reply = ExecuteCtap2(job.request[0], std::span(job.request).subspan(1), ctx);
    Bytes out{reply.u1Status};
    out.insert(out.end(), reply.cbor.begin(), reply.cbor.end());
    return out;
  }
  const std::optional<CommandApdu> apdu = ParseCommandApdu(job.request);
  if (!apdu) return ResponseApdu::Status(sw::kWrongLength).Serialize();
  return ExecuteApdu(*apdu, ctx).Serialize();
}

ResponseApdu VirtualKey::Impl::ExecuteApdu(const CommandApdu& apdu, Context& ctx) {
  for (auto& module : modules_) {
    if (auto reply = module->HandleApdu(apdu, ctx)) return *reply;
  }
  // GET CHALLENGE: Le random bytes. Only the short form with Le 1..255 is
  // taken (Le 00, "256 bytes", is refused like an absent Le).
  if (apdu.u1Cla == 0x00 && apdu.u1Ins == 0x84) {
    if (apdu.u1P1 != 0 || apdu.u1P2 != 0) return ResponseApdu::Status(sw::kIncorrectP1P2);
    if (!apdu.data.empty() || apdu.extended || !apdu.u4Le || *apdu.u4Le > kGetChallengeMaxLe) {
      return ResponseApdu::Status(sw::kWrongLength);
    }
    Bytes random(*apdu.u4Le);
    RandomBytes(random.data(), random.size());
    return ResponseApdu::Ok(std::move(random));
  }
  // CTAP2 pass-through: data = one CTAP2 message, reply data = the CTAP2 reply.
  if (apdu.u1Cla == 0x80 && apdu.u1Ins == 0xC5 && apdu.u1P1 == 0x03 && apdu.u1P2 == 0x00) {
    if (apdu.data.empty()) return ResponseApdu::Status(sw::kWrongLength);
    const Ctap2Reply reply = ExecuteCtap2(apdu.data[0], std::span(apdu.data).subspan(1), ctx);
    Bytes out{reply.u1Status};
    out.insert(out.end(), reply.cbor.begin(), reply.cbor.end());
    return ResponseApdu::Ok(std::move(out));
  }
  if (apdu.u1Cla != 0x00 && apdu.u1Cla != 0x80) return ResponseApdu::Status(sw::kClaNotSupported);
  return ResponseApdu::Status(sw::kInsNotSupported);
}

Ctap2Reply VirtualKey::Impl::ExecuteCtap2(uint8_t u1Command, std::span<const uint8_t> cbor, Context& ctx) {
  for (auto& module : modules_) {
    if (auto reply = module->HandleCtap2(u1Command, cbor, ctx)) return *reply;
  }
  return Ctap2Reply{ctap2::kInvalidCommand, {}};
}

// ---------------------------------------------------------------------------
// Public face

VirtualKey::VirtualKey(KeyOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  if (impl_->Options().standardModules) InstallStandardModules(*this);
  for (const auto& module : impl_->Options().extraModules) AddModule(module);
}
VirtualKey::~VirtualKey() = default;

void VirtualKey::AddModule(std::shared_ptr<ICommandModule> module) { impl_->AddModule(std::move(module)); }
bool VirtualKey::Plug(std::string* error) { return impl_->Plug(error); }
void VirtualKey::Unplug() { impl_->Unplug(); }
bool VirtualKey::PowerCycle(std::string* error) {
  impl_->Unplug();
  return impl_->Plug(error);
}
bool VirtualKey::IsPlugged() const { return impl_->IsPlugged(); }
std::vector<PluggedInterface> VirtualKey::Interfaces() const { return impl_->Interfaces(); }
void VirtualKey::SetPlugListener(std::function<void(const std::vector<PluggedInterface>&)> listener) {
  impl_->SetPlugListener(std::move(listener));
}
bool VirtualKey::Touch() { return impl_->Touch(); }
bool VirtualKey::IsWaitingForTouch() const { return impl_->IsWaitingForTouch(); }
bool VirtualKey::WaitUntilWaitingForTouch(std::chrono::milliseconds timeout) const {
  return impl_->WaitUntilWaitingForTouch(timeout);
}
void VirtualKey::SetTouchMode(TouchMode mode) { impl_->SetTouchMode(mode); }
void VirtualKey::SetFaults(const FaultPlan& plan) {
  impl_->EditFaults([&](FaultPlan& current) { current = plan; });
}
void VirtualKey::EditFaults(const std::function<void(FaultPlan&)>& edit) { impl_->EditFaults(edit); }
FaultPlan VirtualKey::Faults() const { return impl_->GetFaults(); }
std::vector<TraceEntry> VirtualKey::Trace() const { return impl_->GetTrace(); }
void VirtualKey::ClearTrace() { impl_->ClearTrace(); }
KeyState VirtualKey::State() const { return impl_->GetState(); }
void VirtualKey::EditState(const std::function<void(KeyState&)>& edit) { impl_->EditState(edit); }
bool VirtualKey::SaveState(const std::string& path, std::string* error) { return impl_->SaveState(path, error); }

ResponseApdu VirtualKey::RunApdu(const CommandApdu& apdu, ApduRoute route) {
  const Bytes reply = impl_->RunInternal(false, SerializeCommandApdu(apdu), route);
  ResponseApdu response;
  if (reply.size() >= 2) {
    response.data.assign(reply.begin(), reply.end() - 2);
    response.u2Sw = static_cast<uint16_t>((reply[reply.size() - 2] << 8) | reply.back());
  }
  return response;
}

Ctap2Reply VirtualKey::RunCtap2(uint8_t u1Command, std::span<const uint8_t> cbor) {
  Bytes request{u1Command};
  request.insert(request.end(), cbor.begin(), cbor.end());
  const Bytes reply = impl_->RunInternal(true, std::move(request), ApduRoute::Internal);
  Ctap2Reply out;
  if (!reply.empty()) {
    out.u1Status = reply[0];
    out.cbor.assign(reply.begin() + 1, reply.end());
  }
  return out;
}

const KeyPreset& VirtualKey::Preset() const { return impl_->Options().preset; }
const std::string& VirtualKey::Serial() const { return impl_->Serial(); }
const std::string& VirtualKey::Directory() const { return impl_->Directory(); }

}  // namespace vireo::vk
