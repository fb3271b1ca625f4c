/*
 * Queues and runs the commands of a simulated security key. Host messages reach OnHostMessage or
 * OnReaderMessage, go on to the port's engine or the card, and come back through Submit as jobs;
 * one command thread takes them in order, asks the modules and hands the reply to job.onDone.
 * RunInternal puts a caller's own command in the same queue and waits for the answer. The
 * persistent state is guarded by stateMutex_, and the queue, ports, faults and trace by mutex_; a
 * handler gives stateMutex_ back while it waits for the user. VirtualKey itself mostly forwards to
 * Impl.
 */
#include "virtualkey/VirtualKey.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "virtualkey/CtaphidEngine.h"
#include "virtualkey/FeatureReportEngine.h"
#include "virtualkey/KeyCore.h"
#include "virtualkey/PlugLifecycle.h"
#include "virtualkey/ReaderCard.h"
#include "virtualkey/StandardModules.h"
#include "virtualkey/VhidServer.h"
#include "virtualkey/VpcdLink.h"

namespace vireo::vk {

std::string VhidIdentity(uint16_t u2VendorId, uint16_t u2ProductId, int interfaceNumber) {
  // Interface 0 of 2c7b:fc26 gives vid_2c7b&pid_fc26&mi_00; a negative number leaves the mi part
  // out. The longest text, with a ten-digit number, is 31 characters, so 40 are enough.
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
// How often the transport thread looks round when nothing is due.
constexpr std::chrono::seconds kIdleTick{1};
}  // namespace

// The key: preset, state, modules, the command thread, touch, faults and
// trace. Its vhid sockets are the VhidServer's (or, played as a card, its
// reader connection the VpcdLink's), its presence on the bus the
// PlugLifecycle's; all share mutex_. The VhidServer's thread also runs the
// timers of a card, which has no sockets.
class VirtualKey::Impl final : public KeyCore,
                               private VhidServer::Listener,
                               private VpcdLink::Listener,
                               private PlugLifecycle::Bus {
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
  bool PlaceFinger(Finger finger, int templateId);
  bool IsWaitingForFinger() const;
  bool WaitUntilWaitingForFinger(std::chrono::milliseconds timeout) const;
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
  void UnplugAfterThisPacket() override { pullDue_ = true; }
  bool ModuleCancels(const CommandApdu& apdu) const override;
  void RandomBytes(uint8_t* out, size_t length) override;
  const FirmwareVersion& Firmware() const override { return options_.preset.firmware; }
  std::chrono::milliseconds MessageTimeout() const override { return options_.messageTimeout; }
  std::chrono::milliseconds KeepAliveInterval() const override { return options_.keepAliveInterval; }

 private:
  class Context;
  // One plugged interface: what it is and the transport that speaks on it.
  struct Port {
    InterfaceSpec spec;
    std::unique_ptr<TransportEngine> engine;
  };
  struct Running {
    bool active = false;
    // Atomic because a handler polls it through CancelRequested without mutex_; the other two
    // fields are used under mutex_.
    std::atomic<bool> cancelled{false};
    KeepAliveStatus status = KeepAliveStatus::Processing;
  };

  // --- VhidServer::Listener (mutex_ held but for AfterTick) ---
  void OnHostMessage(size_t interfaceIndex, int connection, char type, std::span<const uint8_t> body) override;
  Clock::time_point OnTick(Clock::time_point now) override;
  void AfterTick() override;

  // --- VpcdLink::Listener (mutex_ held) ---
  void OnReaderMessage(std::span<const uint8_t> body) override;
  void RespondToReader(const Bytes& rapdu);
  bool IsCard() const { return link_ != nullptr; }

  // --- PlugLifecycle::Bus (mutex_ held) ---
  bool Attach(const std::vector<InterfaceSpec>& interfaces, std::string* error) override;
  void Detach() override;
  bool ReplyAwaitsHost() const override;

  // Power is gone: the running command is abandoned and queued ones are lost.
  void DropCommandsLocked();
  // Takes the key off the bus if a fault asked for it. Called where no
  // transport is in the middle of a call (the pull destroys them).
  void PullIfDueLocked();
  // Counts one report for FaultPlan::unplugAfterReports; true when it is the one.
  bool IsLastReportBeforePull();
  void Record(size_t interfaceIndex, TraceDirection direction, char type, std::span<const uint8_t> body);
  void Record(const std::string& tag, TraceDirection direction, char type, std::span<const uint8_t> body);
  void CommandThread();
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
  // The one condition for new jobs, touch, finger, cancel and stop. Waiters with different
  // conditions share it, so notify_all is needed, and each waiter checks its own predicate.
  mutable std::condition_variable cv_;
  mutable std::mutex stateMutex_;  // held by the command thread while a handler runs (released while it waits for touch)

  // under stateMutex_
  KeyState state_;
  PowerCycleState powerCycle_;
  std::string lastStateText_;
  uint64_t u8PowerCycleSeen_ = 0;

  // under mutex_
  VhidServer server_;
  PlugLifecycle lifecycle_;
  std::vector<Port> ports_;  // one per socket of server_, in the same order
  std::unique_ptr<VpcdLink> link_;    // a card's connection to its reader; null for a vhid key
  std::unique_ptr<ReaderCard> card_;  // while the card is in the reader
  // Set when a fault pulls the key: from then on nothing more goes out, and
  // the key leaves the bus as soon as the running transport call returns.
  bool pullDue_ = false;
  FaultPlan faults_;
  std::deque<TraceEntry> trace_;
  std::deque<CommandJob> jobs_;
  Running running_;
  TouchMode touchMode_;
  bool waitingForTouch_ = false;
  // Counts only during a wait: it is cleared when one begins and when it ends, so no touch carries
  // over to the next command. fingerOnSensor_ differs and may be set before anyone waits.
  bool touchGiven_ = false;
  bool waitingForFinger_ = false;
  std::optional<FingerReading> fingerOnSensor_;  // placed and not read yet
  bool stopping_ = false;
  std::function<void(const std::vector<PluggedInterface>&)> plugListener_;

  bool cameBack_ = false;  // the transport thread's own: tell the plug listener after the tick
  std::thread commandThread_;
};

// ---------------------------------------------------------------------------
// Handler context

class VirtualKey::Impl::Context final : public KeyContext {
 public:
  // stateLock is the command thread's lock on stateMutex_, held on entry. The two waits unlock and
  // relock this very object, so it has to outlive the context.
  Context(Impl& impl, ApduRoute route, std::unique_lock<std::mutex>& stateLock)
      : impl_(impl), route_(route), stateLock_(stateLock) {}

  // The reference outlasts a wait for touch or finger, but EditState may have changed the values
  // behind it meanwhile; a handler should read again what it relies on.
  KeyState& State() override { return impl_.state_; }
  PowerCycleState& PowerCycle() override { return impl_.powerCycle_; }
  const KeyPreset& Preset() const override { return impl_.options_.preset; }
  const std::string& Serial() const override { return impl_.serial_; }
  ApduRoute Route() const override { return route_; }
  void SetRoute(ApduRoute route) { route_ = route; }

  Clock::time_point PowerUpTime() const override {
    std::lock_guard lock(impl_.mutex_);
    return impl_.lifecycle_.PowerUpTime();
  }

  // The status is set before the engines are told, so the keep-alive they send now can carry it.
  // The pull waits until the loop is over because it clears ports_.
  void SendKeepAlive(KeepAliveStatus status) override {
    std::lock_guard lock(impl_.mutex_);
    impl_.running_.status = status;
    for (auto& port : impl_.ports_) port.engine->KeepAliveNow();
    impl_.PullIfDueLocked();
  }

  // Ends with Touched, TimedOut or Cancelled. Both locks are free during the wait: stateMutex_ is
  // released here, and cv_ gives mutex_ back while it sleeps, so the transports can go on working.
  TouchResult WaitForTouch(std::chrono::milliseconds timeout) override {
    // Let tests and the control interface edit the state while the user thinks.
    stateLock_.unlock();
    TouchResult result = TouchResult::TimedOut;
    {
      std::unique_lock lock(impl_.mutex_);
      // The power-up this wait belongs to. If the number differs later, the key was powered again
      // and the waiting command is void, even with time left.
      const uint64_t powerUp = impl_.lifecycle_.PowerUp();
      impl_.running_.status = KeepAliveStatus::UserPresenceNeeded;
      impl_.waitingForTouch_ = true;
      impl_.touchGiven_ = false;
      impl_.cv_.notify_all();
      for (auto& port : impl_.ports_) port.engine->KeepAliveNow();
      impl_.PullIfDueLocked();
      // Set after the keep-alive, so that the engines are told a touch is needed even when the
      // touch comes by itself.
      if (impl_.touchMode_ == TouchMode::Auto) impl_.touchGiven_ = true;
      const auto deadline = Clock::now() + timeout;
      auto gone = [&] {
        return impl_.running_.cancelled || impl_.stopping_ || impl_.lifecycle_.PowerUp() != powerUp;
      };
      impl_.cv_.wait_until(lock, deadline, [&] { return impl_.touchGiven_ || gone(); });
      // Checked first: when a touch and a cancel have both arrived, the cancel wins.
      if (gone()) {
        result = TouchResult::Cancelled;
      } else if (impl_.touchGiven_) {
        result = TouchResult::Touched;
      }
      impl_.waitingForTouch_ = false;
      impl_.touchGiven_ = false;
      impl_.running_.status = KeepAliveStatus::Processing;
      impl_.cv_.notify_all();
    }
    // mutex_ was released at the brace above. Taking stateMutex_ while still holding it would
    // reverse the lock order and could deadlock with AddModule, which takes stateMutex_ first.
    stateLock_.lock();
    return result;
  }

  // Works like WaitForTouch, but the caller chooses the status shown while waiting and after it,
  // and a finger placed beforehand ends the wait at once. If the time runs out, the default-made
  // reading is returned.
  FingerReading WaitForFinger(std::chrono::milliseconds timeout, uint8_t waitingStatus,
                              uint8_t statusAfter) override {
    stateLock_.unlock();
    FingerReading reading;
    {
      std::unique_lock lock(impl_.mutex_);
      const uint64_t powerUp = impl_.lifecycle_.PowerUp();
      impl_.running_.status = static_cast<KeepAliveStatus>(waitingStatus);
      impl_.waitingForFinger_ = true;
      impl_.cv_.notify_all();
      for (auto& port : impl_.ports_) port.engine->KeepAliveNow();
      impl_.PullIfDueLocked();
      // Automatic mode supplies a matching finger only when none is there, so a wrong finger
      // placed on purpose is still the one read.
      if (impl_.touchMode_ == TouchMode::Auto && !impl_.fingerOnSensor_) {
        impl_.fingerOnSensor_ = FingerReading{FingerReading::Kind::Matching, -1};
      }
      const auto deadline = Clock::now() + timeout;
      auto gone = [&] {
        return impl_.running_.cancelled || impl_.stopping_ || impl_.lifecycle_.PowerUp() != powerUp;
      };
      impl_.cv_.wait_until(lock, deadline, [&] { return impl_.fingerOnSensor_.has_value() || gone(); });
      // A cancelled wait leaves a placed finger on the sensor; only a reading that is handed out
      // clears it.
      if (gone()) {
        reading.kind = FingerReading::Kind::Cancelled;
      } else if (impl_.fingerOnSensor_) {
        reading = *impl_.fingerOnSensor_;
        impl_.fingerOnSensor_.reset();
      }
      impl_.waitingForFinger_ = false;
      impl_.running_.status = static_cast<KeepAliveStatus>(statusAfter);
      impl_.cv_.notify_all();
    }
    stateLock_.lock();
    return reading;
  }

  bool CancelRequested() const override { return impl_.running_.cancelled; }

  void RequestReenumeration(std::vector<InterfaceSpec> interfaces) override {
    // The set is written as text into the state, so a restarted key comes back with it. This has
    // to precede the move, which empties the vector. The key itself leaves the bus later, once the
    // command thread has passed the request to lifecycle_.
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

VirtualKey::Impl::Impl(KeyOptions options)
    : options_(std::move(options)),
      server_(mutex_, *this),
      lifecycle_(*this, options_.preset.interfaces, options_.reenumerationDelay),
      touchMode_(options_.touch) {
  serial_ = options_.serial.empty() ? options_.preset.serial : options_.serial;
  directory_ = options_.directory;
  if (directory_.empty()) {
    const char* env = std::getenv("VIREO_VHID_DIR");
    if (env != nullptr) directory_ = env;
  }
  if (!options_.stateFile.empty()) {
    bool existed = false;
    std::string error;
    if (!LoadKeyStateFile(options_.stateFile, state_, existed, error)) {
      std::fprintf(stderr, "vireo-virtual-key: %s; starting from a fresh state\n", error.c_str());
    }
  }
  // A key that re-enumerated before it was stopped comes back with that interface set.
  std::vector<InterfaceSpec> saved;
  // No thread that uses lifecycle_ is started before this, so mutex_ is not needed. A text that
  // does not parse leaves the preset's interfaces in place.
  if (!state_.interfaces.empty() && ParseInterfaces(state_.interfaces, saved)) {
    lifecycle_.Reenumerate(std::move(saved));
  }
  lastStateText_ = SerializeKeyState(state_);

  if (options_.vpcdPort != 0) {
    link_ = std::make_unique<VpcdLink>(mutex_, static_cast<VpcdLink::Listener&>(*this), "127.0.0.1",
                                       options_.vpcdPort);
    link_->Start();
  }
  // The threads come last: they use the members set above, and IsCard() must not change its answer
  // once they run.
  server_.Start();
  commandThread_ = std::thread([this] { CommandThread(); });
}

VirtualKey::Impl::~Impl() {
  {
    std::lock_guard lock(mutex_);
    lifecycle_.Unplug();
    // These two flags end a handler's wait for touch or finger; without them the join below would
    // last until that wait timed out.
    stopping_ = true;
    running_.cancelled = true;
    cv_.notify_all();
  }
  server_.Stop();
  if (link_) link_->Stop();
  commandThread_.join();
  if (!options_.stateFile.empty()) {
    // The command thread has ended, so this is the last state; it is written even if nothing
    // changed since the last save.
    std::lock_guard stateLock(stateMutex_);
    std::string error;
    if (!SaveKeyStateFile(options_.stateFile, state_, error)) {
      std::fprintf(stderr, "vireo-virtual-key: %s\n", error.c_str());
    }
  }
}

void VirtualKey::Impl::AddModule(std::shared_ptr<ICommandModule> module) {
  // Read by the command thread under stateMutex_ and by the transport thread under mutex_.
  std::lock_guard stateLock(stateMutex_);
  std::lock_guard lock(mutex_);
  // Modules are asked in the order they were added and the first answer counts. One added after
  // the first command of a power-up gets OnPowerUp only at the next power-up.
  modules_.push_back(std::move(module));
}

void VirtualKey::Impl::SetPlugListener(std::function<void(const std::vector<PluggedInterface>&)> listener) {
  std::lock_guard lock(mutex_);
  plugListener_ = std::move(listener);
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
    const bool wasPlugged = lifecycle_.IsPlugged();
    ok = lifecycle_.Plug(error);
    // A key that was in already is no new arrival: success, and the plug listener is not called.
    if (wasPlugged) return true;
  }
  // The transport thread may be asleep on the old poll set; the wake makes it watch the new
  // sockets now instead of at its next tick.
  server_.Wake();
  if (ok) NotifyPlugged();
  return ok;
}

void VirtualKey::Impl::Unplug() {
  {
    std::lock_guard lock(mutex_);
    lifecycle_.Unplug();
  }
  server_.Wake();
}

void VirtualKey::Impl::NotifyPlugged() {
  std::function<void(const std::vector<PluggedInterface>&)> listener;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called without it: Interfaces() locks mutex_ itself, and the
    // listener may call the key too.
    listener = plugListener_;
  }
  if (listener) listener(Interfaces());
}

bool VirtualKey::Impl::Attach(const std::vector<InterfaceSpec>& interfaces, std::string* error) {
  if (IsCard()) {
    // Into the reader; the reader powers the card up when it sees it.
    card_ = std::make_unique<ReaderCard>(*this, [this](const Bytes& rapdu) { RespondToReader(rapdu); },
                                         options_.card);
    // card_ is in place before the reader learns of it, since OnReaderMessage drops what arrives
    // without a card.
    link_->Insert();
    // A pull left over from the last session must not silence this one.
    pullDue_ = false;
    cv_.notify_all();
    return true;
  }
  if (directory_.empty()) {
    if (error != nullptr) *error = "no vhid directory (set VIREO_VHID_DIR or --dir)";
    return false;
  }
  std::vector<VhidServer::Endpoint> endpoints;
  endpoints.reserve(interfaces.size());
  for (const InterfaceSpec& spec : interfaces) {
    // With serial S, a CTAPHID interface numbered 1 gets S-ctaphid-1 and an unnumbered one
    // S-ctaphid. The parts keep the socket files of several keys and interfaces apart.
    std::string tag = serial_ + (spec.transport == InterfaceTransport::Ctaphid ? "-ctaphid" : "-feature");
    if (spec.interfaceNumber >= 0) tag += "-" + std::to_string(spec.interfaceNumber);
    endpoints.push_back(
        {VhidIdentity(options_.preset.u2VendorId, options_.preset.u2ProductId, spec.interfaceNumber), tag});
  }
  // Open is all or nothing, so ports_ is rebuilt only after it succeeded; port i then speaks on
  // socket i.
  if (!server_.Open(directory_, endpoints, error)) return false;
  ports_.clear();
  for (size_t i = 0; i < interfaces.size(); ++i) {
    Port port{interfaces[i], nullptr};
    if (port.spec.transport == InterfaceTransport::Ctaphid) {
      port.engine = std::make_unique<CtaphidEngine>(*this, i);
    } else {
      port.engine = std::make_unique<FeatureReportEngine>(*this, i);
    }
    ports_.push_back(std::move(port));
  }
  pullDue_ = false;
  cv_.notify_all();
  return true;
}

// Destroys the card or the engines, so it must not run inside one of their calls; pullDue_ exists
// to put it off until they return.
void VirtualKey::Impl::Detach() {
  if (IsCard()) {
    link_->Remove();
    card_.reset();
  }
  server_.Close();
  ports_.clear();
  DropCommandsLocked();
}

void VirtualKey::Impl::DropCommandsLocked() {
  if (running_.active) running_.cancelled = true;
  std::deque<CommandJob> kept;
  for (auto& job : jobs_) {
    // RunInternal blocks until its job's onDone is called, so an internal job that was dropped
    // would leave that caller waiting forever. Other jobs vanish without a reply.
    if (job.internal) kept.push_back(std::move(job));
  }
  jobs_ = std::move(kept);
  cv_.notify_all();
}

void VirtualKey::Impl::OnReaderMessage(std::span<const uint8_t> body) {
  if (!card_) return;
  // A single byte is a control code from the reader; a command APDU has at least its four header
  // bytes, so the two cannot be mixed up.
  if (body.size() == 1) {
    switch (body[0]) {
      case vpcd::kAskAtr:
        link_->Send(card_->Atr());
        break;
      case vpcd::kPowerOn:
      case vpcd::kReset:
        // The old session's commands must not answer into the new one: queued ones are dropped,
        // the running one is cancelled, and only then the card is reset.
        lifecycle_.Repower();
        DropCommandsLocked();
        card_->Reset();
        break;
      case vpcd::kPowerOff:
        lifecycle_.PowerOff();
        DropCommandsLocked();
        card_->Reset();
        break;
      default:
        break;  // a code this card does not know wants no answer
    }
    return;
  }
  const std::string tag = serial_ + "-card";
  Record(tag, TraceDirection::HostToKey, 'C', body);
  // Counted first, for muted commands as well. A mute match compares the leading bytes: muteApdu
  // 80 C5 01 catches each command that begins with these three.
  if (IsLastReportBeforePull()) {
    pullDue_ = true;  // taken out while the command was on its way
  } else if (!faults_.muteApdu.empty() && body.size() >= faults_.muteApdu.size() &&
             std::equal(faults_.muteApdu.begin(), faults_.muteApdu.end(), body.begin())) {
    // A mute card: the command is taken and never answered.
  } else {
    card_->OnApdu(body);
  }
  // Only here, with no call on card_ running any more, may the pull destroy it.
  PullIfDueLocked();
}

// Called by the card with its response. The response that uses up the report count still goes out;
// the pull is only marked, because the card is in the middle of this call.
void VirtualKey::Impl::RespondToReader(const Bytes& rapdu) {
  if (pullDue_ || !card_) return;
  Record(serial_ + "-card", TraceDirection::KeyToHost, 'R', rapdu);
  link_->Send(rapdu);
  if (IsLastReportBeforePull()) pullDue_ = true;
}

bool VirtualKey::Impl::ReplyAwaitsHost() const {
  return std::any_of(ports_.begin(), ports_.end(),
                     [](const Port& port) { return port.engine->HoldsUndeliveredReply(); });
}

bool VirtualKey::Impl::IsLastReportBeforePull() {
  // 0 means no pull is planned. With 3, the first two calls count down to 2 and 1 and the third
  // returns true; the count is then 0, so the fault does not fire again by itself.
  if (faults_.unplugAfterReports == 0) return false;
  return --faults_.unplugAfterReports == 0;
}

// After a call the ports and the card may be gone, so callers must not use a Port reference or
// card_ afterwards. The flag is cleared first, so one fault pulls once.
void VirtualKey::Impl::PullIfDueLocked() {
  if (!pullDue_) return;
  pullDue_ = false;
  lifecycle_.Unplug();
}

bool VirtualKey::Impl::IsPlugged() const {
  std::lock_guard lock(mutex_);
  return lifecycle_.IsPlugged();
}

std::vector<PluggedInterface> VirtualKey::Impl::Interfaces() const {
  std::lock_guard lock(mutex_);
  std::vector<PluggedInterface> out;
  const std::vector<VhidServer::Socket> sockets = server_.Sockets();
  for (size_t i = 0; i < sockets.size() && i < ports_.size(); ++i) {
    out.push_back({sockets[i].socketPath, sockets[i].devicePath, ports_[i].spec});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Touch, faults, trace, state

bool VirtualKey::Impl::Touch() {
  std::lock_guard lock(mutex_);
  // A touch that nobody waits for is lost, and the caller is told so by false.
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
  // After Touch() the handler counts as waiting until its thread wakes. Without the second test a
  // caller could take that finished wait for a new one and touch too early.
  return cv_.wait_for(lock, timeout, [&] { return waitingForTouch_ && !touchGiven_; });
}

bool VirtualKey::Impl::PlaceFinger(Finger finger, int templateId) {
  std::lock_guard lock(mutex_);
  FingerReading reading;
  switch (finger) {
    case Finger::Matching: reading = {FingerReading::Kind::Matching, templateId}; break;
    case Finger::Wrong: reading = {FingerReading::Kind::Wrong, -1}; break;
    case Finger::None: reading = {FingerReading::Kind::TimedOut, -1}; break;
  }
  // Kept even when nobody waits yet; a second finger replaces one not read. Finger::None makes the
  // wait end at once with TimedOut, with no need to sit out the time.
  fingerOnSensor_ = reading;
  cv_.notify_all();
  return waitingForFinger_;
}

bool VirtualKey::Impl::IsWaitingForFinger() const {
  std::lock_guard lock(mutex_);
  return waitingForFinger_;
}

bool VirtualKey::Impl::WaitUntilWaitingForFinger(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return waitingForFinger_ && !fingerOnSensor_; });
}

void VirtualKey::Impl::SetTouchMode(TouchMode mode) {
  std::lock_guard lock(mutex_);
  // Looked at when a wait begins, so switching to Auto does not release one already under way.
  touchMode_ = mode;
}

void VirtualKey::Impl::EditFaults(const std::function<void(FaultPlan&)>& edit) {
  std::lock_guard lock(mutex_);
  // The callback runs under mutex_, which is not recursive: calling Touch or Plug from inside it
  // would deadlock.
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

void VirtualKey::Impl::Record(size_t interfaceIndex, TraceDirection direction, char type,
                              std::span<const uint8_t> body) {
  Record(server_.Tag(interfaceIndex), direction, type, body);
}

void VirtualKey::Impl::Record(const std::string& tag, TraceDirection direction, char type,
                              std::span<const uint8_t> body) {
  if (trace_.size() >= kMaxTraceEntries) trace_.pop_front();
  trace_.push_back(TraceEntry{tag, direction, type, Bytes(body.begin(), body.end())});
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
  // Comparing the text spares the file a write after each command that changed nothing.
  if (text == lastStateText_) return;
  lastStateText_ = std::move(text);
  if (options_.stateFile.empty()) return;
  std::string error;
  if (!SaveKeyStateFile(options_.stateFile, state_, error)) {
    std::fprintf(stderr, "vireo-virtual-key: %s\n", error.c_str());
  }
}

// ---------------------------------------------------------------------------
// Reports in and out (the VhidServer's thread, or any thread under mutex_)

void VirtualKey::Impl::SendMessage(size_t interfaceIndex, int fd, char type, std::span<const uint8_t> body) {
  if (pullDue_ || interfaceIndex >= ports_.size()) return;
  Record(interfaceIndex, TraceDirection::KeyToHost, type, body);
  server_.Send(interfaceIndex, fd, type, body);
  if ((type == 'I' || type == 'F') && IsLastReportBeforePull()) pullDue_ = true;
}

void VirtualKey::Impl::OnHostMessage(size_t interfaceIndex, int connection, char type,
                                     std::span<const uint8_t> body) {
  if (interfaceIndex >= ports_.size()) return;
  Record(interfaceIndex, TraceDirection::HostToKey, type, body);
  if (IsLastReportBeforePull()) {
    // Power goes while the report is on the wire: nothing answers it.
    pullDue_ = true;
    // The pull may happen right here, because no engine has been called for this message yet.
    PullIfDueLocked();
    return;
  }
  Port& port = ports_[interfaceIndex];
  if (type != 'W' && port.spec.transport == InterfaceTransport::Ctaphid) {
    // A CTAPHID interface has no feature reports.
    const uint8_t status[4] = {0, 0, 0, feature::kStatusDeviceNotFunctioning};
    SendMessage(interfaceIndex, connection, 'A', status);
  } else {
    port.engine->OnMessage(connection, type, body);
  }
  PullIfDueLocked();
}

Clock::time_point VirtualKey::Impl::OnTick(Clock::time_point now) {
  bool cameBack = false;
  // lifecycle_ goes first because its tick may attach or detach the key and so change ports_. The
  // earliest time asked for wins: 1000 ms from lifecycle_ and 100 ms from an engine gives 100.
  Clock::time_point next = lifecycle_.Tick(now, kIdleTick, cameBack);
  if (cameBack) cameBack_ = true;
  for (auto& port : ports_) next = std::min(next, port.engine->OnTick(now));
  PullIfDueLocked();
  return next;
}

void VirtualKey::Impl::AfterTick() {
  if (!cameBack_) return;
  cameBack_ = false;
  NotifyPlugged();
}

// ---------------------------------------------------------------------------
// Command thread

void VirtualKey::Impl::Submit(CommandJob job) {
  // The stamp ties the job to this power-up; the command thread compares it before it delivers the
  // reply. Expects mutex_ to be held.
  job.u8PowerUp = lifecycle_.PowerUp();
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

// Each job passes three stages: taken from the queue under mutex_, run under stateMutex_, answered
// under mutex_ again. Transports can therefore send and receive while a handler works.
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
      // Cleared here so that a cancel meant for the previous command cannot hit this one.
      running_.cancelled = false;
      running_.status = KeepAliveStatus::Processing;
      // The bare-status fault hits APDUs on these three routes; CTAP2 messages and other routes do
      // not use up the count. With bareStatusReplies 2, the next two such APDUs get it.
      if (!job.ctap2 && (job.route == ApduRoute::CtaphidVendor || job.route == ApduRoute::FeatureReport ||
                        job.route == ApduRoute::Reader) &&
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
        // While the key is unplugged the old number is kept, so an internal command then does not
        // pass for the first one after a power-up.
        powerCycle = lifecycle_.IsPlugged() ? lifecycle_.PowerUp() : u8PowerCycleSeen_;
      }
      Context ctx(*this, job.route, stateLock);
      if (powerCycle != u8PowerCycleSeen_) {
        // First command since a power-up: RAM is fresh.
        u8PowerCycleSeen_ = powerCycle;
        powerCycle_ = PowerCycleState{};
        for (auto& module : modules_) module->OnPowerUp(ctx);
      }
      if (bareStatus) {
        // The command is swallowed: no module's handler gets it, though it still counts as a
        // command below.
        reply = ResponseApdu::Status(u2BareStatus).Serialize();
      } else {
        reply = Execute(job, ctx);
      }
      // Raised after the handler, so a handler sees the number of commands before its own.
      ++powerCycle_.u4CommandsSincePowerUp;
      reenumerate = std::move(ctx.reenumerateWith_);
      PersistIfChangedLocked();
    }

    {
      std::lock_guard lock(mutex_);
      running_.active = false;
      running_.cancelled = false;
      // A reply for a bus session that ended (unplugged meanwhile) has nobody to go to.
      if (job.onDone && (job.internal || (lifecycle_.IsPlugged() && job.u8PowerUp == lifecycle_.PowerUp()))) {
        job.onDone(reply);
      }
      PullIfDueLocked();
      // The transport thread takes the key off the bus once the reply is
      // out: a feature-report reply leaves only when the host polls for it.
      if (reenumerate) lifecycle_.Reenumerate(std::move(*reenumerate));
      cv_.notify_all();
    }
    server_.Wake();
  }
}

// Blocks until the command thread has run the job. Calling it from a module's handler, or with
// mutex_ or stateMutex_ held, would deadlock, as that thread could not go on.
Bytes VirtualKey::Impl::RunInternal(bool ctap2, Bytes request, ApduRoute route) {
  // std::function needs a copyable callable and a promise is not copyable, hence the shared
  // pointer.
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
    // Byte 0 is the command and the rest its CBOR: the single byte 04 gives command 4 with empty
    // CBOR. A message without that byte has no command to run.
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
  // Modules come before the built-in commands below, so a module can replace one by answering it.
  for (auto& module : modules_) {
    if (auto reply = module->HandleApdu(apdu, ctx)) return *reply;
  }
  // GET CHALLENGE: Le random bytes. Only the short form with Le 1..255 is
  // taken (Le 00, "256 bytes", is refused like an absent Le).
  if (apdu.u1Cla == 0x00 && apdu.u1Ins == 0x84) {
    if (apdu.u1P1 != 0 || apdu.u1P2 != 0) return ResponseApdu::Status(sw::kIncorrectP1P2);
    // The absent-Le test precedes the dereference. Le 10 (hex) returns 16 bytes.
    if (!apdu.data.empty() || apdu.extended || !apdu.u4Le || *apdu.u4Le > kGetChallengeMaxLe) {
      return ResponseApdu::Status(sw::kWrongLength);
    }
    Bytes random(*apdu.u4Le);
    RandomBytes(random.data(), random.size());
    ctx.PowerCycle().lastChallenge = random;  // what a command may be authenticated over next
    return ResponseApdu::Ok(std::move(random));
  }
  // CTAP2 pass-through: data = one CTAP2 message, reply data = the CTAP2 reply.
  if (apdu.u1Cla == 0x80 && apdu.u1Ins == 0xC5 && apdu.u1P1 == 0x03 && apdu.u1P2 == 0x00) {
    if (apdu.data.empty()) return ResponseApdu::Status(sw::kWrongLength);
    const Ctap2Reply reply = ExecuteCtap2(apdu.data[0], std::span(apdu.data).subspan(1), ctx);
    // A CTAP2 error is still a successful APDU: its status travels as the first data byte, and the
    // status word reports only that the message was carried.
    Bytes out{reply.u1Status};
    out.insert(out.end(), reply.cbor.begin(), reply.cbor.end());
    return ResponseApdu::Ok(std::move(out));
  }
  if (apdu.u1Cla != 0x00 && apdu.u1Cla != 0x80) return ResponseApdu::Status(sw::kClaNotSupported);
  return ResponseApdu::Status(sw::kInsNotSupported);
}

Ctap2Reply VirtualKey::Impl::ExecuteCtap2(uint8_t u1Command, std::span<const uint8_t> cbor, Context& ctx) {
  for (auto& module : modules_) {
    // The first module that answers wins; a command no module takes gets kInvalidCommand with
    // empty CBOR.
    if (auto reply = module->HandleCtap2(u1Command, cbor, ctx)) return *reply;
  }
  return Ctap2Reply{ctap2::kInvalidCommand, {}};
}

// ---------------------------------------------------------------------------
// Public face

VirtualKey::VirtualKey(KeyOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // The standard set goes in first, so an extra module is asked after it and sees just what it
  // left unanswered. The key is not plugged yet, so no host can come in between.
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
bool VirtualKey::PlaceFinger(Finger finger, int templateId) { return impl_->PlaceFinger(finger, templateId); }
bool VirtualKey::IsWaitingForFinger() const { return impl_->IsWaitingForFinger(); }
bool VirtualKey::WaitUntilWaitingForFinger(std::chrono::milliseconds timeout) const {
  return impl_->WaitUntilWaitingForFinger(timeout);
}
void VirtualKey::SetFaults(const FaultPlan& plan) {
  // Replaces the whole plan, running counters included; EditFaults can change single fields.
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
  // The APDU is turned into bytes and parsed again on the command thread, so it takes the path of
  // a host's command.
  const Bytes reply = impl_->RunInternal(false, SerializeCommandApdu(apdu), route);
  ResponseApdu response;
  if (reply.size() >= 2) {
    response.data.assign(reply.begin(), reply.end() - 2);
    // The last two bytes are the status word, high byte first: 6A 80 becomes 0x6A80. A reply
    // shorter than two bytes leaves the default response.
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

// These three are set in the constructor and not changed after it, so they are returned without a
// lock and stay valid as long as the key.
const KeyPreset& VirtualKey::Preset() const { return impl_->Options().preset; }
const std::string& VirtualKey::Serial() const { return impl_->Serial(); }
const std::string& VirtualKey::Directory() const { return impl_->Directory(); }

}  // namespace vireo::vk
