// The smart-card platform layer over pcsc-lite.
//
// Each card connection has a thread of its own that makes every call on it,
// so that a call the service never finishes (a mute card keeps the reader
// driver waiting, and SCardCancel does not reach a transmit in pcsc-lite)
// never holds its caller past the connection's time limit. A call that
// outlives the limit is left to that thread; the connection answers
// "time-out" at once until the service lets go, and a closed connection is
// released by that thread when it does.
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Pcsc.h"
#include "platform/PcscTesting.h"
#include "support/Secure.h"

namespace vireo::pcsc {
namespace {

// The service's reader list: NUL-separated names and one more NUL.
constexpr DWORD kReaderListLength = 1280;
// Until told otherwise, as long as a key may wait for a touch or a finger.
constexpr uint32_t kDefaultTimeLimitMs = 60000;
constexpr DWORD kProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
// The longest a connect keeps its caller waiting: as long as an operation
// waits for the key's lock, since another program's operation on the card
// (its transaction) keeps the connect waiting too.
constexpr uint32_t kConnectLimitMs = 90000;
std::atomic<uint32_t> gConnectLimitMs{kConnectLimitMs};

uint32_t Code(LONG rc) { return static_cast<uint32_t>(rc); }

// What the connection and its thread share. Guarded by `mutex`.
struct CardLink {
  SCARDCONTEXT context = 0;
  SCARDHANDLE card = 0;
  std::atomic<DWORD> protocol{0};
  std::mutex mutex;
  std::condition_variable wake;
  std::function<LONG()> job;        // the call waiting to be made
  std::function<void(LONG)> undo;   // run after a call its caller gave up on
  uint64_t posted = 0;
  uint64_t finished = 0;
  LONG result = 0;
  bool abandoned = false;  // the running call's caller gave up on it
  bool closing = false;
};

void Serve(const std::shared_ptr<CardLink>& link) {
  std::unique_lock lock(link->mutex);
  while (true) {
    link->wake.wait(lock, [&] { return link->closing || link->posted != link->finished; });
    if (link->posted != link->finished) {
      std::function<LONG()> job = std::move(link->job);
      lock.unlock();
      const LONG rc = job();
      lock.lock();
      link->result = rc;
      link->finished = link->posted;
      if (link->abandoned) {
        link->abandoned = false;
        if (link->undo) {
          std::function<void(LONG)> undo = std::move(link->undo);
          lock.unlock();
          undo(rc);
          lock.lock();
        }
      }
      link->undo = nullptr;
      link->wake.notify_all();
      continue;
    }
    // Closing with nothing left to do.
    lock.unlock();
    SCardDisconnect(link->card, SCARD_LEAVE_CARD);
    SCardReleaseContext(link->context);
    return;
  }
}

class PcscLiteCard final : public ICard {
 public:
  PcscLiteCard(SCARDCONTEXT context, SCARDHANDLE card, DWORD protocol) : link_(std::make_shared<CardLink>()) {
    link_->context = context;
    link_->card = card;
    link_->protocol = protocol;
    thread_ = std::thread(Serve, link_);
  }
  ~PcscLiteCard() override {
    bool stuck = false;
    {
      std::lock_guard lock(link_->mutex);
      link_->closing = true;
      stuck = link_->posted != link_->finished;
      link_->wake.notify_all();
    }
    // A call the service still holds would hold this thread too: the
    // connection's own thread closes it once the service lets go.
    if (stuck) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  PcscLiteCard(const PcscLiteCard&) = delete;
  PcscLiteCard& operator=(const PcscLiteCard&) = delete;

  uint32_t Transmit(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                    uint32_t* responseLength) override {
    // The call works on buffers of its own: a caller that gave up on it is gone.
    auto sent = std::make_shared<std::vector<uint8_t>>(request, request + requestLength);
    auto received = std::make_shared<std::vector<uint8_t>>(*responseLength);
    auto length = std::make_shared<DWORD>(*responseLength);
    const std::shared_ptr<CardLink> link = link_;
    const uint32_t rc = Call(
        [link, sent, received, length] {
          const SCARD_IO_REQUEST* pci = link->protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
          return SCardTransmit(link->card, pci, sent->data(), static_cast<DWORD>(sent->size()), nullptr,
                               received->data(), length.get());
        },
        [sent, received](LONG) {
          Wipe(*sent);
          Wipe(*received);
        });
    if (rc == SCARD_S_SUCCESS) {
      const DWORD got = std::min<DWORD>(*length, static_cast<DWORD>(received->size()));
      std::copy(received->begin(), received->begin() + got, response);
      *responseLength = static_cast<uint32_t>(got);
    }
    if (rc != code::kTimeout) {
      Wipe(*sent);
      Wipe(*received);
    }
    return rc;
  }

  Protocol ActiveProtocol() const override {
    return link_->protocol == SCARD_PROTOCOL_T0 ? Protocol::T0 : Protocol::T1;
  }

  uint32_t BeginTransaction() override {
    const std::shared_ptr<CardLink> link = link_;
    return Call([link] { return SCardBeginTransaction(link->card); },
                [link](LONG rc) {
                  // Taken after its caller gave up: given back at once.
                  if (rc == SCARD_S_SUCCESS) SCardEndTransaction(link->card, SCARD_LEAVE_CARD);
                });
  }

  void EndTransaction() override {
    const std::shared_ptr<CardLink> link = link_;
    Call([link] { return SCardEndTransaction(link->card, SCARD_LEAVE_CARD); }, nullptr);
  }

  uint32_t Reconnect() override {
    const std::shared_ptr<CardLink> link = link_;
    return Call(
        [link] {
          DWORD protocol = 0;
          LONG rc = SCardReconnect(link->card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol);
          if (rc == static_cast<LONG>(SCARD_E_PROTO_MISMATCH)) {
            rc = SCardReconnect(link->card, SCARD_SHARE_SHARED, kProtocols, SCARD_LEAVE_CARD, &protocol);
          }
          if (rc == SCARD_S_SUCCESS) link->protocol = protocol;
          return rc;
        },
        nullptr);
  }

  void SetTimeLimit(uint32_t milliseconds) override { limitMs_ = milliseconds; }

 private:
  // Makes one call on the connection's thread and waits for it at most the time limit.
  uint32_t Call(std::function<LONG()> job, std::function<void(LONG)> undo) {
    std::unique_lock lock(link_->mutex);
    if (link_->posted != link_->finished) return code::kTimeout;  // an earlier call is still held
    link_->job = std::move(job);
    link_->undo = std::move(undo);
    const uint64_t ticket = ++link_->posted;
    link_->wake.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs_.load());
    if (link_->wake.wait_until(lock, deadline, [&] { return link_->finished >= ticket; })) {
      return Code(link_->result);
    }
    link_->abandoned = true;
    lock.unlock();
    // Ends a wait the service can cut short; a transmit it does not.
    SCardCancel(link_->context);
    return code::kTimeout;
  }

  std::shared_ptr<CardLink> link_;
  std::thread thread_;
  std::atomic<uint32_t> limitMs_{kDefaultTimeLimitMs};
};

// The reader names in a list the service wrote: up to the final NUL, never
// past `length`.
std::vector<std::string> SplitReaderList(const char* list, DWORD length) {
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t i = 0; i < length; ++i) {
    if (list[i] != '\0') continue;
    if (i > start) names.emplace_back(list + start, i - start);
    start = i + 1;
  }
  return names;
}

// Waits in SCardGetStatusChange on the service's reader-list notification
// and on every reader, in a context of its own. The service tells the
// state it now sees; feeding that back as the state we know makes the next
// call wait for the next change (its event counter included, so a card
// taken out and put back between two calls still counts).
class PcscLiteReaderWatch final : public IReaderWatch {
 public:
  explicit PcscLiteReaderWatch(SCARDCONTEXT context) : context_(context) {}
  ~PcscLiteReaderWatch() override { SCardReleaseContext(context_); }
  PcscLiteReaderWatch(const PcscLiteReaderWatch&) = delete;
  PcscLiteReaderWatch& operator=(const PcscLiteReaderWatch&) = delete;

  Outcome Wait() override {
    while (!cancelled_.load()) {
      // A bounded wait, so that a Cancel that came just before the call
      // (when the service has nothing to cut short) is seen within it.
      const LONG rc = SCardGetStatusChange(context_, kWaitSliceMs, states_.data(), static_cast<DWORD>(states_.size()));
      if (cancelled_.load() || rc == static_cast<LONG>(SCARD_E_CANCELLED)) return Outcome::Cancelled;
      if (rc == static_cast<LONG>(SCARD_E_TIMEOUT)) continue;
      if (rc != SCARD_S_SUCCESS) return Outcome::Lost;
      return Learn() ? Outcome::Changed : Outcome::Lost;
    }
    return Outcome::Cancelled;
  }

  void Cancel() override {
    cancelled_.store(true);
    SCardCancel(context_);
  }

  // The reader list again, and each reader's state as the service sees it
  // now, taken as the state known. The reader-list entry starts unaware:
  // a service that counts reader events says its count, which is then fed
  // back like every other state.
  bool Learn() {
    char list[kReaderListLength];
    DWORD length = kReaderListLength;
    const LONG listed = SCardListReaders(context_, nullptr, list, &length);
    if (listed == SCARD_S_SUCCESS && length <= kReaderListLength) {
      names_ = SplitReaderList(list, length);
    } else if (listed == static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE)) {
      names_.clear();
    } else {
      return false;
    }
    states_.assign(names_.size() + 1, SCARD_READERSTATE{});
    states_[0].szReader = kPnpNotification;
    for (size_t i = 0; i < names_.size(); ++i) states_[i + 1].szReader = names_[i].c_str();
    // Unaware readers answer at once with what they are now.
    const LONG rc = SCardGetStatusChange(context_, 0, states_.data(), static_cast<DWORD>(states_.size()));
    if (rc == static_cast<LONG>(SCARD_E_TIMEOUT)) return true;  // nothing to learn: no reader
    if (rc != SCARD_S_SUCCESS) return false;
    for (SCARD_READERSTATE& state : states_) state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    return true;
  }

 private:
  static constexpr DWORD kWaitSliceMs = 30000;

  static constexpr const char* kPnpNotification = "\\\\?PnP?\\Notification";
  const SCARDCONTEXT context_;
  std::atomic<bool> cancelled_{false};
  std::vector<std::string> names_;  // what states_ point into
  std::vector<SCARD_READERSTATE> states_;
};

class PcscLiteService final : public IService {
 public:
  uint32_t ListReaders(std::vector<std::string>& names, bool& reachable) override {
    names.clear();
    reachable = false;
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return 0;
    reachable = true;
    char readers[kReaderListLength];
    DWORD length = kReaderListLength;
    const LONG rc = SCardListReaders(context, nullptr, readers, &length);
    if (rc == SCARD_S_SUCCESS && length <= kReaderListLength) names = SplitReaderList(readers, length);
    SCardReleaseContext(context);
    // No reader at all is an empty list, as is a list that cannot be read.
    return 0;
  }

  bool HoldsCard(const std::string& reader) override {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return true;
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const LONG rc = SCardGetStatusChange(context, 0, &state, 1);
    SCardReleaseContext(context);
    if (rc != SCARD_S_SUCCESS) return true;
    return (state.dwEventState & SCARD_STATE_PRESENT) != 0;
  }

  uint32_t Connect(const std::string& reader, std::unique_ptr<ICard>& card) override {
    card.reset();
    // The service keeps a connect waiting while another program holds a
    // transaction or the reader waits for a mute card: made on a thread of
    // its own, so that the caller waits at most the connect limit. One given
    // up on is closed by that thread when the service lets go of it.
    struct Pending {
      std::mutex mutex;
      std::condition_variable done;
      bool finished = false;
      bool abandoned = false;
      LONG rc = 0;
      SCARDCONTEXT context = 0;
      SCARDHANDLE handle = 0;
      DWORD protocol = 0;
    };
    auto pending = std::make_shared<Pending>();
    std::thread([pending, reader] {
      SCARDCONTEXT context = 0;
      SCARDHANDLE handle = 0;
      DWORD protocol = 0;
      LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
      if (rc == SCARD_S_SUCCESS) {
        // T=1 when the card offers it (whole APDUs both ways); T=0 otherwise.
        rc = SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &handle, &protocol);
        if (rc == static_cast<LONG>(SCARD_E_PROTO_MISMATCH)) {
          rc = SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, kProtocols, &handle, &protocol);
        }
        if (rc != SCARD_S_SUCCESS) SCardReleaseContext(context);
      }
      std::lock_guard lock(pending->mutex);
      if (pending->abandoned) {
        if (rc == SCARD_S_SUCCESS) {
          SCardDisconnect(handle, SCARD_LEAVE_CARD);
          SCardReleaseContext(context);
        }
        return;
      }
      pending->rc = rc;
      pending->context = context;
      pending->handle = handle;
      pending->protocol = protocol;
      pending->finished = true;
      pending->done.notify_all();
    }).detach();
    std::unique_lock lock(pending->mutex);
    const auto limit = std::chrono::milliseconds(gConnectLimitMs.load());
    if (!pending->done.wait_for(lock, limit, [&] { return pending->finished; })) {
      pending->abandoned = true;
      return code::kTimeout;
    }
    if (pending->rc != SCARD_S_SUCCESS) return Code(pending->rc);
    card = std::make_unique<PcscLiteCard>(pending->context, pending->handle, pending->protocol);
    return 0;
  }

  WatchStart WatchReaders(std::unique_ptr<IReaderWatch>& watch) override {
    watch.reset();
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
      return WatchStart::NoService;
    }
    auto made = std::make_unique<PcscLiteReaderWatch>(context);  // owns the context from here
    if (!made->Learn()) return WatchStart::NoService;
    watch = std::move(made);
    return WatchStart::Watching;
  }
};

std::atomic<IService*> gOverride{nullptr};

}  // namespace

IService& Service() {
  static PcscLiteService service;
  IService* replaced = gOverride.load();
  return replaced != nullptr ? *replaced : service;
}

void SetServiceForTesting(IService* service) { gOverride.store(service); }

void SetConnectLimitForTesting(uint32_t milliseconds) {
  gConnectLimitMs.store(milliseconds != 0 ? milliseconds : kConnectLimitMs);
}

}  // namespace vireo::pcsc
