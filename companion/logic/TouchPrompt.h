// The touch prompt (CFPConfirm) without its window: what it shows in each
// mode, what each posted update changes, and the workers that run the key
// operation while the window waits.
//
// Workers report through two callbacks, `post` (an outcome or an enrolment
// count) and `close`, which the dialog turns into queued calls on its own
// thread. Detach() cuts both off for good: a worker that is still inside a
// key call when the dialog goes away finishes on its own and touches
// nothing of the dialog. Its state, the key access and the secrets it was
// given live in a shared block that the last thread to end frees.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "companion/logic/Artwork.h"
#include "companion/logic/CompanionPrompts.h"
#include "companion/logic/FidoAccess.h"
#include "companion/logic/SecretText.h"

namespace vireo::lumo {

inline constexpr char kTouchSensorText[] = "Please touch the fingerprint sensor!";
inline constexpr char kPressButtonText[] = "Please press the button!";
inline constexpr char kVerifyFingerprintTitle[] = "Verify Fingerprint";
inline constexpr char kAddFingerprintTitle[] = "Add fingerprint";
inline constexpr char kResetPromptTitle[] = "Reset";
inline constexpr char kFingerprintVerifiedText[] = "Fingerprint Verified!";
inline constexpr char kFingerprintIncorrectTriesText[] = "Fingerprint is incorrect.\nYou have %d times left.";
// When the key would not say how many tries are left.
inline constexpr char kFingerprintMismatchNoCountText[] = "Fingerprint is incorrect.";
inline constexpr char kAllSetText[] = "All Set!";
inline constexpr char kFingerprintIncorrectText[] = "Fingerprint is incorrect!";
inline constexpr char kStepsLeft3Text[] = "Great,touch the sensor 3 more times!";
inline constexpr char kStepsLeft2Text[] = "Great,touch the sensor 2 more times!";
inline constexpr char kStepsLeft1Text[] = "Great,touch the sensor 1 more time!";

// What a worker posts: `kind` is the outcome (0 success, and by mode 1 a
// wrong finger with `value` tries left (-1: not known), 2 time-out, 3 failure; in mode 2, 2
// a failure and 3 a time-out) or, in mode 2, kind 1 with the samples
// captured so far in `value`.
struct PromptUpdate {
  int kind = 0;
  int value = 0;
};

struct PromptView {
  Art picture = Art::FingerOnSensor;
  std::string text;
};

std::string PromptTitle(PromptMode mode);
PromptView PromptStart(PromptMode mode);
// The picture and text after `update`; `shown` is what is shown now.
PromptView PromptAfter(PromptMode mode, PromptUpdate update, const PromptView& shown);

class TouchPromptWorkers {
 public:
  using Post = std::function<void(PromptUpdate)>;
  using Close = std::function<void()>;

  // How long an outcome stays on screen before the prompt closes itself.
  static constexpr std::chrono::milliseconds kOutcomeShown{1500};
  // The close box waits this long for each worker to end.
  static constexpr std::chrono::milliseconds kCancelWait{1200};
  // How often the cancel is sent again while a worker has not ended.
  static constexpr std::chrono::milliseconds kCancelRepeat{100};

  TouchPromptWorkers(std::shared_ptr<IFidoAccess> access, KeyHandle handle, const TouchPromptRequest& request);
  ~TouchPromptWorkers();
  TouchPromptWorkers(const TouchPromptWorkers&) = delete;
  TouchPromptWorkers& operator=(const TouchPromptWorkers&) = delete;

  void Start(Post post, Close close);
  // The close box: cancels on the key from a thread of its own, ends the
  // enrolment's progress reading, and waits a while for the workers.
  // Returns whether all of them ended; the caller closes the dialog.
  bool Cancel();
  // No more posts or closes from here on.
  void Detach();

  int Result() const;
  // Verification mode: the token obtained (moved out; none when failed).
  void TakeToken(TokenBlock& token);

  struct State;

 private:
  void Launch(void (*work)(State&));

  std::shared_ptr<State> state_;
  int launched_ = 0;  // workers started
};

}  // namespace vireo::lumo
