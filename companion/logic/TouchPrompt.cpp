#include "companion/logic/TouchPrompt.h"

#include <cstdio>

#include "companion/logic/FidoFlow.h"
#include "ctap/BioEnrollment.h"
#include "companion/logic/KeyCallThreads.h"
#include "device/EnrollProgress.h"
#include "support/Result.h"

namespace vireo::lumo {

std::string PromptTitle(PromptMode mode) {
  switch (mode) {
    case PromptMode::VerifyFinger: return kVerifyFingerprintTitle;
    case PromptMode::EnrollFinger: return kAddFingerprintTitle;
    case PromptMode::Reset: return kResetPromptTitle;
    case PromptMode::SetPin: return kSetPinTitle;
  }
  return {};
}

PromptView PromptStart(PromptMode mode) {
  // Every mode starts on the finger-on-sensor picture; the reset's text
  // asks for the key's button.
  if (mode == PromptMode::Reset) return PromptView{Art::FingerOnSensor, kPressButtonText};
  return PromptView{Art::FingerOnSensor, kTouchSensorText};
}

PromptView PromptAfter(PromptMode mode, PromptUpdate update, const PromptView& shown) {
  if (mode == PromptMode::VerifyFinger) {
    switch (update.kind) {
      case 0: return PromptView{Art::PromptSuccess, kFingerprintVerifiedText};
      case 1: {
        if (update.value < 0) return PromptView{Art::PromptFailure, kFingerprintMismatchNoCountText};
        char text[sizeof kFingerprintIncorrectTriesText + 16];
        std::snprintf(text, sizeof text, kFingerprintIncorrectTriesText, update.value);
        return PromptView{Art::PromptFailure, text};
      }
      case 2: return PromptView{Art::PromptFailure, kTimeOutText};
      case 3: return PromptView{Art::PromptFailure, kOperationFailedText};
      default: return shown;
    }
  }
  if (mode == PromptMode::EnrollFinger) {
    switch (update.kind) {
      case 0: return PromptView{Art::PromptSuccess, kAllSetText};
      case 1:
        switch (update.value) {
          case 0: return PromptView{shown.picture, kTouchSensorText};
          case 1: return PromptView{Art::FingerStep1, kStepsLeft3Text};
          case 2: return PromptView{Art::FingerStep2, kStepsLeft2Text};
          case 3: return PromptView{Art::FingerStep3, kStepsLeft1Text};
          default: return PromptView{Art::FingerStep3, kTouchSensorText};
        }
      case 2: return PromptView{Art::PromptFailure, kFingerprintIncorrectText};
      case 3: return PromptView{Art::PromptFailure, kTimeOutText};
      default: return shown;
    }
  }
  return shown;
}

// ---- workers ------------------------------------------------------------------

struct TouchPromptWorkers::State {
  std::shared_ptr<IFidoAccess> access;
  KeyHandle handle = 0;
  PromptMode mode = PromptMode::Reset;
  uint8_t templateId = 0;
  std::string name;
  PinText pin;
  TokenBlock tokenIn;
  bool pinSet = false;
  uint8_t fingerprintCount = 0;
  bool newBioApi = false;

  std::mutex mutex;
  std::condition_variable changed;
  Post post;
  Close close;
  bool detached = false;
  bool stopping = false;
  int running = 0;
  TokenBlock tokenOut;  // under the mutex
  std::atomic<int> result{-1};
  std::atomic<bool> enrolling{false};

  void Send(PromptUpdate update) {
    std::lock_guard lock(mutex);
    if (!detached && post) post(update);
  }
  void CloseDialog() {
    std::lock_guard lock(mutex);
    if (!detached && close) close();
  }
  // Waits `duration`; false, at once, when the prompt is being cancelled.
  bool Wait(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, duration, [this] { return stopping; });
  }
  bool Stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }
  // Waits at most `duration` for every worker to end; true when they have.
  bool WaitForWorkers(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, duration, [this] { return running == 0; });
  }
};

namespace {

using State = TouchPromptWorkers::State;

// A prompt closed before its worker reached the key sends the key nothing.
void ResetWorker(State& s) {
  if (s.Stopping()) return;
  s.result.store(static_cast<int>(s.access->Reset(s.handle)));
  s.CloseDialog();
}

void SetPinWorker(State& s) {
  if (s.Stopping()) {
    s.pin.Clear();
    return;
  }
  s.result.store(static_cast<int>(s.access->SetPin(s.handle, s.pin.data(), s.pin.size())));
  s.pin.Clear();
  s.CloseDialog();
}

// The key's answers to a finger verification, by their low 16 bits.
constexpr uint32_t kCancelledLow = 0x6FF8;
constexpr uint32_t kTimedOutLow = 0x6FF9;
// How long the enrolment's progress reader waits before its first look,
// between looks, and (standard protocol) before "touch again" follows a
// count.
constexpr std::chrono::milliseconds kProgressFirstLook{1000};
constexpr std::chrono::milliseconds kProgressInterval{100};
constexpr std::chrono::milliseconds kCountShown{800};
// After the enrolment call returned, before its outcome is shown.
constexpr std::chrono::milliseconds kAfterEnrol{100};

void VerifyWorker(State& s) {
  if (s.Stopping()) return;
  TokenBlock token;
  uint32_t length = kTokenCapacity;  // in: the room; out: the token's length
  uint32_t retries = 0;
  const uint32_t rc = s.access->FpVerify(s.handle, token.bytes.data(), &length, &retries);
  if ((rc & 0xFFFF) == kCancelledLow && rc != 0) return;  // the close box: it ends without us
  if (rc == 0) {
    {
      std::lock_guard lock(s.mutex);
      s.tokenOut.Assign(token.bytes.data(), std::min<uint32_t>(length, kTokenCapacity));
    }
    s.result.store(0);
    s.Send(PromptUpdate{0, 0});
  } else if ((rc & 0xFFFF) == kTimedOutLow) {
    s.Send(PromptUpdate{2, 0});
  } else if (rc == result::kFingerprintMismatch) {
    s.result.store(1);
    // -1: the key did not say how many tries are left.
    s.Send(PromptUpdate{1, retries == kRetriesUnknown ? -1 : static_cast<int>(retries)});
  } else {
    s.result.store(1);
    s.Send(PromptUpdate{3, 0});
  }
  if (s.Wait(TouchPromptWorkers::kOutcomeShown)) s.CloseDialog();
}

void EnrollWorker(State& s) {
  if (s.Stopping()) {
    s.tokenIn.Clear();
    s.enrolling.store(false);
    return;
  }
  s.enrolling.store(true);
  uint32_t rc = 0;
  if (s.pinSet || s.fingerprintCount != 0 || !s.newBioApi) {
    rc = s.access->FpEnroll(s.handle, s.templateId, reinterpret_cast<const uint8_t*>(s.name.data()),
                            static_cast<uint32_t>(s.name.size()), s.tokenIn.bytes.data(), s.tokenIn.length);
  } else {
    rc = s.access->FpEnrollWithoutToken(s.handle);
  }
  s.tokenIn.Clear();
  s.enrolling.store(false);
  if (!s.Wait(kAfterEnrol)) return;
  if (rc == 0) {
    s.result.store(0);
    s.Send(PromptUpdate{0, 0});
  } else if (rc == result::kWaitTimedOut) {  // the time-out status word; anything else failed
    s.Send(PromptUpdate{3, 0});
  } else {
    s.Send(PromptUpdate{2, 0});
  }
  if (s.Wait(TouchPromptWorkers::kOutcomeShown)) s.CloseDialog();
}

void ProgressWorker(State& s) {
  if (!s.Wait(kProgressFirstLook)) return;
  EnrollProgressReader reader(s.newBioApi);
  while (s.enrolling.load()) {
    uint8_t progress = 0;
    if (s.access->FpEnrollProgress(s.handle, &progress) == 0) {
      const EnrollProgressReader::Step step = reader.Feed(progress);
      if (step.captured) {
        s.Send(PromptUpdate{1, *step.captured});
        // The standard protocol says nothing between samples: after a
        // moment the prompt asks for the next touch by itself.
        if (s.newBioApi && *step.captured != 0) {
          if (!s.Wait(kCountShown) || !s.enrolling.load()) return;
          s.Send(PromptUpdate{1, 0});
        }
      }
      if (step.finished) return;
    }
    if (!s.Wait(kProgressInterval)) return;
  }
}

}  // namespace

TouchPromptWorkers::TouchPromptWorkers(std::shared_ptr<IFidoAccess> access, KeyHandle handle,
                                       const TouchPromptRequest& request)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.access = std::move(access);
  s.handle = handle;
  s.mode = request.mode;
  s.templateId = request.templateId;
  s.name = request.name;
  if (request.pin != nullptr) s.pin.AssignUtf8(request.pin->View());
  if (request.token != nullptr) s.tokenIn.CopyFrom(*request.token);
  s.pinSet = request.pinSet;
  s.fingerprintCount = request.fingerprintCount;
  s.newBioApi = request.newBioApi;
}

// A worker still inside a key call finishes on its own: it holds the
// shared state and reports to no one. Its thread is the process's
// (KeyCallThreads), which the window waits for at exit.
TouchPromptWorkers::~TouchPromptWorkers() { Detach(); }

void TouchPromptWorkers::Launch(void (*work)(State&)) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->running;
  }
  ++launched_;
  KeyCallThreads::Process().Start([state = state_, work] {
    work(*state);
    {
      std::lock_guard lock(state->mutex);
      --state->running;
    }
    state->changed.notify_all();
  });
}

void TouchPromptWorkers::Start(Post post, Close close) {
  {
    std::lock_guard lock(state_->mutex);
    state_->post = std::move(post);
    state_->close = std::move(close);
  }
  switch (state_->mode) {
    case PromptMode::Reset: Launch(&ResetWorker); break;
    case PromptMode::SetPin: Launch(&SetPinWorker); break;
    case PromptMode::VerifyFinger: Launch(&VerifyWorker); break;
    case PromptMode::EnrollFinger:
      // The flag is up before either worker looks at it.
      state_->enrolling.store(true);
      Launch(&EnrollWorker);
      Launch(&ProgressWorker);
      break;
  }
}

bool TouchPromptWorkers::Cancel() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->enrolling.store(false);
  // The cancel goes to the key beside the running call, from a thread of
  // its own so that a key slow to answer never holds up the window. The
  // key drops a cancel that comes before its operation has begun (a worker
  // just past its look at `stopping`): sent again until the workers end.
  const auto wait = kCancelWait * std::max(launched_, 1);
  KeyCallThreads::Process().Start([state = state_, wait] {
    const auto until = std::chrono::steady_clock::now() + wait;
    do {
      state->access->Cancel(state->handle, state->mode == PromptMode::VerifyFinger ? 1 : 2);
    } while (!state->WaitForWorkers(kCancelRepeat) && std::chrono::steady_clock::now() < until);
  });
  return state_->WaitForWorkers(wait);
}

void TouchPromptWorkers::Detach() {
  std::lock_guard lock(state_->mutex);
  state_->detached = true;
  state_->post = nullptr;
  state_->close = nullptr;
}

int TouchPromptWorkers::Result() const { return state_->result.load(); }

void TouchPromptWorkers::TakeToken(TokenBlock& token) {
  std::lock_guard lock(state_->mutex);
  token.CopyFrom(state_->tokenOut);
  state_->tokenOut.Clear();
}

}  // namespace vireo::lumo
