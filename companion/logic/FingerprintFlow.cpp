/*
 * Runs the fingerprint page's operations against one key and answers each with a PageUpdate, which
 * stays empty when there is nothing to redraw. An operation that needs authority first gets a
 * token through Verify, by PIN or by finger, unless token_ holds one already. It then makes its
 * key call with a copy of that token and has ReadList rebuild the list in session_.info, so the
 * rows shown are what the key reports and not a local guess. Add, Test, Rename and Delete also
 * hold the session's operation flag while they run, and return at once when another operation has
 * it.
 */
#include "companion/logic/FingerprintFlow.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "companion/logic/FidoFlow.h"
#include "companion/logic/TouchPrompt.h"

namespace vireo::lumo {

namespace {

// Holds the operation-busy flag for one operation; does nothing when it
// was already held (the action is then ignored by the caller).
class BusyHold {
 public:
  // The flag is asked for once and the answer kept, so a hold that did not get it cannot release
  // the one another operation took.
  explicit BusyHold(CompanionSession& session) : session_(session), held_(session.TryTakeOperation()) {}
  ~BusyHold() {
    if (held_) session_.ReleaseOperation();
  }
  bool Held() const { return held_; }

 private:
  CompanionSession& session_;
  bool held_ = false;
};

// Empties the whole array, not only the counted rows, so that no name or id of a longer list stays
// behind a shorter one. fingerprintEnrolled is left to the callers.
void ClearList(FidoDevInfo& info) {
  info.fingerprintCount = 0;
  for (EnrollmentEntry& entry : info.fingerprints) entry = EnrollmentEntry{};
}

}  // namespace

std::string DefaultFingerprintName(int number) {
  // The format takes 15 bytes with its terminator, so this gives 31. The longest int has 11
  // characters, which makes 12 + 11 + 1 = 24 bytes, and nothing is cut.
  char text[sizeof kDefaultNameFormat + 16];
  std::snprintf(text, sizeof text, kDefaultNameFormat, number);
  return text;
}

std::string EntryName(const FidoDevInfo& info, int index) {
  // The guard is the array's size, not fingerprintCount: a row past the count but below 30 gives
  // the name of a cleared entry, which is empty.
  if (index < 0 || index >= kMaxFingerprints) return {};
  const char* name = info.fingerprints[index].name;
  return std::string(name, strnlen(name, kEnrollmentNameField));
}

// The limit counts bytes, not characters: six characters of three bytes each make 18, too long for
// the 16 of a legacy key but within the 32 of a newBioApi one.
size_t NameByteLimit(const FidoDevInfo& info) {
  return info.newBioApi == 1 ? kMaxNameBytes : kMaxLegacyNameBytes;
}

std::optional<uint8_t> FingerprintFlow::FreeTemplateId() const {
  const FidoDevInfo& info = session_.info;
  // Past this line there are at most 29 rows, so one of the 30 candidates must be free. With ids
  // 0, 1 and 3 in use the result is 2, so gaps left by deletions are filled first.
  if (info.fingerprintCount > kMaxFingerprints - 1) return std::nullopt;
  const int rows = std::min<int>(info.fingerprintCount, kMaxFingerprints);
  for (int candidate = 0; candidate < kMaxFingerprints; ++candidate) {
    bool used = false;
    for (int row = 0; row < rows && !used; ++row) used = info.fingerprints[row].id == candidate;
    if (!used) return static_cast<uint8_t>(candidate);
  }
  return std::nullopt;
}

// Sorts the key's state by precedence: a PIN block already in the record answers without a key
// call, and no retries left outweighs a verified user. A failed call gives Unknown, which Verify
// and Test treat like Normal. The key may leave during the call, so callers check KeyLeft() before
// using the answer.
FingerprintFlow::RetriesState FingerprintFlow::ReadRetriesState() {
  if (session_.info.pinBlocked == 1) return RetriesState::Blocked;
  uint32_t retries = 0;
  bool verified = false;
  const KeyHandle handle = Handle();
  const uint32_t rc = prompts_.RunKeyCall([&] { return fido_.FpGetInfo(handle, retries, verified); });
  if (rc != 0) return RetriesState::Unknown;
  if (retries == 0) return RetriesState::Locked;
  if (verified) return RetriesState::NoNeed;
  return RetriesState::Normal;
}

// True does not mean that token_ holds a token: the two early exits below succeed without one, and
// callers must cope with that.
bool FingerprintFlow::Verify(bool force, PageView view) {
  const RetriesState state = ReadRetriesState();
  if (KeyLeft()) return false;
  if (state == RetriesState::Blocked) {
    prompts_.Show(Notice{kErrorTitle, kPinBlockedText, true});
    return false;
  }
  // Continue passes force because it needs a token to read the list; the other operations accept
  // that the key already counts the user as verified.
  if (state == RetriesState::NoNeed && !force) return true;

  const bool pinSet = session_.info.pinSet == 1;
  const bool enrolled = session_.info.fingerprintEnrolled == 1;
  // With neither a PIN nor a fingerprint there is nothing to verify against. This is what lets Add
  // enrol the first finger on such a key.
  if (!pinSet && !enrolled) return true;
  VerifyChoice method = VerifyChoice::Pin;
  if (!pinSet) {
    method = VerifyChoice::Fingerprint;
  } else if (enrolled) {
    // The user is asked only when both methods can work. With a PIN set, a finger enrolled and 0
    // retries left, the finger is ruled out and the PIN is taken without asking.
    method = state == RetriesState::Locked ? VerifyChoice::Pin : prompts_.ChooseVerification();
    if (method == VerifyChoice::None || KeyLeft()) return false;
  }

  // Verify is called only when no token is held, so an unlocked page here means that the earlier
  // verification no longer serves. The notice says so before a prompt appears, and cancelling it
  // ends the operation.
  if (session_.info.newBioApi == 1 && view == PageView::Unlocked) {
    Question notice;
    notice.title = kVerifyFingerprintTitle;
    notice.text = kVerifyNoticeText;
    notice.icon = false;
    notice.okLabel = kContinueButton;
    notice.cancelLabel = kCancelLabel;
    if (!prompts_.Ask(notice) || KeyLeft()) return false;
  }
  return method == VerifyChoice::Pin ? VerifyByPin() : VerifyByFinger();
}

bool FingerprintFlow::VerifyByPin() {
  PinText pin;
  if (!prompts_.AskPin(pin) || KeyLeft()) return false;
  TokenBlock token;
  uint32_t length = kTokenCapacity;  // in: the room; out: the token's length
  const KeyHandle handle = Handle();
  const uint32_t rc = prompts_.RunKeyCall(
      [&] { return fido_.GetPinToken(handle, pin.data(), pin.size(), token.bytes.data(), &length); });
  // Cleared before any of the exits below, so the PIN does not stay in memory while a notice box
  // is open.
  pin.Clear();
  if (KeyLeft()) return false;
  // A reported length beyond the buffer counts as a failure even when rc is 0, since storing it
  // would let later calls read past the token's bytes.
  if (rc == 0 && length <= kTokenCapacity) {
    token.length = length;
    token_.Set(token);
    token_.MarkActivity();
    return true;
  }
  // Remembered in the record so that the next ReadRetriesState reports Blocked at once and no
  // further PIN is asked for.
  if (rc == kPinBlocked) session_.info.pinBlocked = 1;
  prompts_.Show(Notice{kErrorTitle, PinFailureText(rc, kOperationFailedText), true});
  token_.Forget();
  return false;
}

// The prompt does the key work itself and hands back the token in its outcome, so no separate
// token call follows as it does for a PIN.
bool FingerprintFlow::VerifyByFinger() {
  TouchPromptRequest request;
  request.mode = PromptMode::VerifyFinger;
  TouchPromptResult outcome;
  prompts_.RunTouchPrompt(request, outcome);
  if (KeyLeft()) return false;
  if (outcome.result == 0) {
    token_.Set(outcome.token);
    token_.MarkActivity();
    return true;
  }
  prompts_.Show(Notice{kErrorTitle, kVerificationFailedText, true});
  token_.Forget();
  return false;
}

// Clears first, so any failure leaves an empty list and never stale rows. It reports nothing back,
// so callers check KeyLeft() themselves before they use the record.
void FingerprintFlow::ReadList() {
  ClearList(session_.info);
  EnrollmentList list;
  TokenBlock token;
  token_.CopyTo(token);
  const KeyHandle handle = Handle();
  const uint32_t rc =
      prompts_.RunKeyCall([&] { return fido_.FpEnumerate(handle, list, token.bytes.data(), token.length); });
  // A key that left meanwhile: the window has cleared its record.
  if (KeyLeft()) return;
  // A key without templates may refuse to list them; the list stays empty.
  if (rc != 0) return;
  // Bounds the copy by the record's array: a reported count of 35 would store 30.
  const int count = std::min<int>(list.count, kMaxFingerprints);
  session_.info.fingerprintCount = static_cast<uint8_t>(count);
  for (int i = 0; i < count; ++i) {
    session_.info.fingerprints[i] = list.entries[i];
    // Forces an end on a name that fills its whole field, at the cost of its last byte.
    session_.info.fingerprints[i].name[kEnrollmentNameField - 1] = '\0';
  }
}

PageUpdate FingerprintFlow::Continue(PageView view) {
  PageUpdate update;
  if (session_.info.pinSet != 1) {
    prompts_.Show(Notice{kWarningTitle, kPinFirstText, true});
    return update;
  }
  if (!token_.Held() && !Verify(true, view)) return update;
  if (KeyLeft()) return update;
  // Reads only when the record has no rows, so a list that is already filled is not fetched again
  // on each visit.
  if (session_.info.fingerprintCapable == 1 && token_.Held() && session_.info.fingerprintCount == 0) {
    ReadList();
    if (KeyLeft()) return PageUpdate{};
    update.refreshList = true;
    token_.MarkActivity();
  }
  update.view = PageView::Unlocked;
  return update;
}

PageUpdate FingerprintFlow::Add(PageView view) {
  PageUpdate update;
  BusyHold busy(session_);
  if (!busy.Held()) return update;
  // Chosen before any verification, so a full key is reported without first asking for a PIN or a
  // finger.
  const std::optional<uint8_t> templateId = FreeTemplateId();
  if (!templateId) {
    prompts_.Show(Notice{kAddFingerprintBoxTitle, kStorageFullText, true});
    return update;
  }
  if (!token_.Held() && !Verify(false, view)) return update;
  if (KeyLeft()) return update;

  std::string name;
  if (session_.info.newBioApi != 1) {
    // Only a key without newBioApi gets its name here; otherwise the name goes on empty. The
    // number passed is one past the count, so 3 when two are stored.
    if (!prompts_.AskFingerprintName(session_.info.fingerprintCount + 1, name) || name.empty()) return update;
    if (KeyLeft()) return update;
    // The dialog takes no more than fits; a name that does not fit is not
    // cut, it is not taken.
    if (name.size() > kMaxLegacyNameBytes) return update;
  }

  // Taken before the prompt, because the branch after a successful enrolment depends on whether
  // this was the first fingerprint.
  const uint8_t countBefore = session_.info.fingerprintCount;
  TokenBlock token;
  token_.CopyTo(token);
  TouchPromptRequest request;
  request.mode = PromptMode::EnrollFinger;
  request.templateId = *templateId;
  request.name = name;
  // The request only points at this local token, so the token must outlive the prompt; it is
  // cleared as soon as the prompt returns.
  request.token = &token;
  request.pinSet = session_.info.pinSet == 1;
  request.fingerprintCount = countBefore;
  request.newBioApi = session_.info.newBioApi == 1;
  TouchPromptResult outcome;
  prompts_.RunTouchPrompt(request, outcome);
  token.Clear();
  if (KeyLeft()) return update;
  update.focusList = true;
  if (outcome.result != 0) {
    // The key may hold the template all the same (an enrolment the host
    // stopped waiting for, a cancel that came too late): show what it holds,
    // where it can be listed without asking the user again.
    if (session_.info.newBioApi != 1 || token_.Held()) {
      ReadList();
      session_.info.fingerprintEnrolled = session_.info.fingerprintCount != 0 ? 1 : 0;
      update.refreshList = true;
    }
    return update;
  }

  session_.info.fingerprintEnrolled = 1;
  if (countBefore != 0 || token_.Held()) {
    // Verify may have let the enrolment through without a token, but a newBioApi key's list is
    // read with one. The finger is therefore asked for once more, now to get it.
    if (!token_.Held() && session_.info.newBioApi == 1) {
      TouchPromptRequest verify;
      verify.mode = PromptMode::VerifyFinger;
      TouchPromptResult verified;
      prompts_.RunTouchPrompt(verify, verified);
      // A fresh update, because focusList is already set in the other one and must not reach a
      // page whose key has gone.
      if (KeyLeft()) return PageUpdate{};
      if (verified.result != 0) {
        // The fingerprint is stored and stays marked as enrolled; only the view falls back, as its
        // list could not be read.
        update.view = PageView::Locked;
        return update;
      }
      token_.Set(verified.token);
      token_.MarkActivity();
    }
    ReadList();
    if (KeyLeft()) return PageUpdate{};
    if (session_.info.fingerprintCount != 0) session_.info.fingerprintEnrolled = 1;
  } else {
    // The very first fingerprint, enrolled without a token: the key cannot
    // be listed yet, so the page lists what it knows.
    ClearList(session_.info);
    EnrollmentEntry& entry = session_.info.fingerprints[0];
    const std::string shown = name.empty() ? std::string(kFirstFingerprintName) : name;
    // The entry was just cleared, so copying at most one byte less than the field leaves a zero at
    // the end.
    std::memcpy(entry.name, shown.data(), std::min<size_t>(shown.size(), kEnrollmentNameField - 1));
    // The list was empty, so the id requested was 0, and a legacy key's entry keeps it. Rename and
    // Delete send the id entered here until the list is read again.
    entry.id = session_.info.newBioApi == 1 ? 1 : 0;
    session_.info.fingerprintCount = 1;
  }
  update.refreshList = true;
  token_.MarkActivity();
  return update;
}

PageUpdate FingerprintFlow::Test() {
  PageUpdate update;
  BusyHold busy(session_);
  if (!busy.Held() || session_.info.fingerprintEnrolled != 1) return update;
  const RetriesState state = ReadRetriesState();
  if (KeyLeft()) return update;
  if (state == RetriesState::Locked) {
    prompts_.Show(Notice{kErrorTitle, kFingerprintLockedText, true});
    return update;
  }
  TouchPromptRequest request;
  request.mode = PromptMode::VerifyFinger;
  TouchPromptResult outcome;
  prompts_.RunTouchPrompt(request, outcome);
  if (KeyLeft()) return update;
  if (outcome.result == 0) {
    // A passed test also yields a token, so later operations can go on without another
    // verification.
    token_.Set(outcome.token);
    token_.MarkActivity();
  } else if (outcome.result != -1) {
    // A result of -1 does not come here and leaves a held token in place; every other failure
    // drops it.
    token_.Forget();
  }
  return update;
}

PageUpdate FingerprintFlow::Rename(int row, const std::string& text, PageView view) {
  PageUpdate update;
  if (row < 0 || row >= session_.info.fingerprintCount) return update;
  // Leaving the edit without a change ends here, before the operation flag or the key is touched.
  if (text.empty() || text == EntryName(session_.info, row)) return update;
  BusyHold busy(session_);
  if (!busy.Held()) return update;
  // A name longer than the key takes is refused whole, never cut inside a
  // character.
  if (text.size() > NameByteLimit(session_.info)) {
    prompts_.Show(Notice{kChangeAliasTitle, kChangeAliasFailedText, true});
    return update;
  }
  uint8_t templateId = 0;
  TokenBlock token;
  if (!PrepareTemplateCall(row, view, templateId, token)) return update;
  const KeyHandle handle = Handle();
  const uint32_t rc = prompts_.RunKeyCall([&] {
    return fido_.FpSetName(handle, templateId, reinterpret_cast<const uint8_t*>(text.data()),
                           static_cast<uint32_t>(text.size()), token.bytes.data(), token.length);
  });
  if (KeyLeft()) return update;
  if (rc != 0) {
    prompts_.Show(Notice{kChangeAliasTitle, kChangeAliasFailedText, true});
    return update;
  }
  ReadList();
  if (KeyLeft()) return PageUpdate{};
  update.refreshList = true;
  token_.MarkActivity();
  return update;
}

// The id is read after verification, and the row checked again, because the record may change
// while a dialog is open. The outputs are set only when the result is true.
bool FingerprintFlow::PrepareTemplateCall(int row, PageView view, uint8_t& templateId, TokenBlock& token) {
  if (!token_.Held() && !Verify(false, view)) return false;
  // A removal clears the list the template id is read from.
  if (KeyLeft() || row >= session_.info.fingerprintCount) return false;
  templateId = session_.info.fingerprints[row].id;
  token_.CopyTo(token);
  return true;
}

PageUpdate FingerprintFlow::Delete(int row, PageView view) {
  PageUpdate update;
  if (row < 0 || row >= session_.info.fingerprintCount) return update;
  BusyHold busy(session_);
  if (!busy.Held()) return update;
  Question question;
  question.title = kDeleteTitle;
  question.text = "\nDo you want to delete \"" + EntryName(session_.info, row) + "\"?";
  if (!prompts_.Ask(question) || KeyLeft()) return update;
  // Without a PIN the last fingerprint is the only way left to verify. With two stored, the first
  // deletion passes and the second is refused here.
  if (session_.info.pinSet != 1 && session_.info.fingerprintCount == 1) {
    prompts_.Show(Notice{kErrorTitle, kLastFingerprintText, true});
    return update;
  }
  uint8_t templateId = 0;
  TokenBlock token;
  if (!PrepareTemplateCall(row, view, templateId, token)) return update;
  const KeyHandle handle = Handle();
  const uint32_t rc =
      prompts_.RunKeyCall([&] { return fido_.FpRemove(handle, templateId, token.bytes.data(), token.length); });
  if (KeyLeft()) return update;
  if (rc != 0) {
    prompts_.Show(Notice{kErrorTitle, kDeleteFailedText, true});
    return update;
  }
  ReadList();
  if (KeyLeft()) return PageUpdate{};
  // From here on Verify no longer offers the finger and Test returns at once.
  if (session_.info.fingerprintCount == 0) session_.info.fingerprintEnrolled = 0;
  update.refreshList = true;
  token_.MarkActivity();
  return update;
}

}  // namespace vireo::lumo
