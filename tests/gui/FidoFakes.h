// Stand-ins for the FIDO2 and fingerprint flows' two seams: a key that
// answers as told and records what it was sent, and prompts that answer as
// scripted and record what was shown.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <optional>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "companion/logic/CompanionPrompts.h"
#include "companion/logic/CompanionSession.h"
#include "companion/logic/FidoAccess.h"
#include "companion/logic/OtpAccess.h"
#include "device/DevInfo.h"

namespace lumo::test {

// Operations write their line to the log before they look at the scripted result, so a refused
// call is logged too; FpEnrollProgress is the exception and logs nothing. Handles are ignored,
// which means the log alone does not tell which key a call was meant for.
class FakeFidoAccess : public vireo::lumo::IFidoAccess {
 public:
  uint32_t SetPin(vireo::lumo::KeyHandle, const char* pin, uint32_t length) override {
    // The text is built from pointer and length, so the PIN needs no terminator. It stands in the
    // log as typed: "1234" gives "SetPin 1234".
    Record("SetPin " + std::string(pin, length));
    return setPinResult;
  }
  uint32_t ChangePin(vireo::lumo::KeyHandle, const char* current, uint32_t currentLength, const char* pin,
                     uint32_t length) override {
    Record("ChangePin " + std::string(current, currentLength) + " " + std::string(pin, length));
    return changePinResult;
  }
  uint32_t Reset(vireo::lumo::KeyHandle) override {
    Record("Reset");
    return resetResult;
  }
  uint32_t GetPinToken(vireo::lumo::KeyHandle, const char* pin, uint32_t length, uint8_t* token,
                       uint32_t* tokenLength) override {
    Record("GetPinToken " + std::string(pin, length));
    // This check comes before tokenResult: with room for 15 bytes the call returns 0x1000 even if
    // a success is scripted, and writes nothing.
    if (*tokenLength < 16) return 0x1000;  // the room is given going in
    if (tokenResult == 0) {
      // A fixed pattern, 0xA0 up to 0xAF. On a scripted failure both the token and its length stay
      // as the caller left them.
      for (uint32_t i = 0; i < 16; ++i) token[i] = static_cast<uint8_t>(0xA0 + i);
      *tokenLength = 16;
    }
    return tokenResult;
  }
  uint32_t Cancel(vireo::lumo::KeyHandle, int mode) override {
    Record("Cancel " + std::to_string(mode));
    return 0;
  }

  uint32_t FpEnroll(vireo::lumo::KeyHandle, uint8_t templateId, const uint8_t* name, uint32_t nameLength,
                    const uint8_t*, uint32_t tokenLength) override {
    // The id is promoted to int, so it is logged as digits and not as a character. Of the token
    // only the length is kept: id 3, name "thumb" and a 16-byte token give "FpEnroll 3 thumb token
    // 16".
    Record("FpEnroll " + std::to_string(templateId) + " " +
           std::string(reinterpret_cast<const char*>(name), nameLength) + " token " + std::to_string(tokenLength));
    // Success adds nothing to `templates`; a test that wants the new fingerprint listed calls
    // AddTemplate itself. FpEnrollWithoutToken returns the same field.
    return enrollResult;
  }
  uint32_t FpEnrollWithoutToken(vireo::lumo::KeyHandle) override {
    Record("FpEnrollWithoutToken");
    return enrollResult;
  }
  // Leaves no trace in the log, so the number of polls does not change what Calls() returns.
  uint32_t FpEnrollProgress(vireo::lumo::KeyHandle, uint8_t* progress) override {
    *progress = 0;
    return 0;
  }
  uint32_t FpVerify(vireo::lumo::KeyHandle, uint8_t* token, uint32_t* tokenLength, uint32_t* retries) override {
    Record("FpVerify");
    // Too little room returns before the retries are written; past this point they are set whether
    // or not the verification succeeds.
    if (*tokenLength < 1) return 0x1000;
    *retries = verifyRetries;
    if (verifyResult == 0) {
      token[0] = 0x77;
      *tokenLength = 1;
    }
    return verifyResult;
  }
  uint32_t FpRemove(vireo::lumo::KeyHandle, uint8_t templateId, const uint8_t*, uint32_t tokenLength) override {
    Record("FpRemove " + std::to_string(templateId) + " token " + std::to_string(tokenLength));
    if (removeResult == 0) {
      // An id that is not listed removes nothing, and the call still reports success.
      std::erase_if(templates, [&](const vireo::EnrollmentEntry& e) { return e.id == templateId; });
    }
    return removeResult;
  }
  uint32_t FpSetName(vireo::lumo::KeyHandle, uint8_t templateId, const uint8_t* name, uint32_t nameLength,
                     const uint8_t*, uint32_t tokenLength) override {
    const std::string text(reinterpret_cast<const char*>(name), nameLength);
    Record("FpSetName " + std::to_string(templateId) + " " + text + " token " + std::to_string(tokenLength));
    // A refused rename is logged above but leaves the stored name alone.
    if (setNameResult == 0) {
      for (auto& entry : templates) {
        if (entry.id == templateId) {
          // The whole array is cleared first, or a shorter name would keep the tail of the old
          // one: "ab" over "thumb" would read "abumb".
          std::fill(std::begin(entry.name), std::end(entry.name), '\0');
          std::copy(text.begin(), text.end(), entry.name);
        }
      }
    }
    return setNameResult;
  }
  uint32_t FpEnumerate(vireo::lumo::KeyHandle, vireo::EnrollmentList& list, const uint8_t*,
                       uint32_t tokenLength) override {
    Record("FpEnumerate token " + std::to_string(tokenLength));
    // The list is filled whatever enumerateResult says, so a scripted failure still hands over the
    // entries. Entries past the count are not touched.
    list.count = static_cast<uint8_t>(templates.size());
    for (size_t i = 0; i < templates.size(); ++i) list.entries[i] = templates[i];
    return enumerateResult;
  }
  uint32_t FpGetInfo(vireo::lumo::KeyHandle, uint32_t& retries, bool& verified) override {
    Record("FpGetInfo");
    // Both outputs are written even when infoResult is a failure.
    retries = infoRetries;
    verified = infoVerified;
    return infoResult;
  }
  uint32_t CredentialForm(vireo::lumo::KeyHandle, vireo::CredentialManagementForm& form) override {
    Record("CredentialForm");
    form = credentialForm;
    return 0;
  }
  uint32_t GetCredentialToken(vireo::lumo::KeyHandle, vireo::CredentialManagementForm, const char* pin,
                              uint32_t length, uint8_t* token, uint32_t* tokenLength) override {
    Record("GetCredentialToken " + std::string(pin, length));
    // This token is 32 bytes where GetPinToken's is 16, so "token 32" or "token 16" in a later log
    // line shows which of the two the flow passed on. tokenResult decides both calls.
    if (*tokenLength < 32) return 0x1000;
    if (tokenResult == 0) {
      for (uint32_t i = 0; i < 32; ++i) token[i] = static_cast<uint8_t>(0xC0 + i);
      *tokenLength = 32;
    }
    return tokenResult;
  }
  uint32_t ListCredentials(vireo::lumo::KeyHandle, vireo::CredentialManagementForm, const uint8_t*,
                           uint32_t tokenLength, vireo::PasskeyList& list) override {
    Record("ListCredentials token " + std::to_string(tokenLength));
    // On failure the caller's list keeps its old content, unlike in FpEnumerate.
    if (listResult == 0) list = passkeys;
    return listResult;
  }
  uint32_t DeleteCredential(vireo::lumo::KeyHandle, vireo::CredentialManagementForm, const uint8_t*,
                            uint32_t tokenLength, const std::vector<uint8_t>& id) override {
    // The id's bytes are logged as text, which stays readable for ids made by AddPasskey.
    Record("DeleteCredential " + std::string(id.begin(), id.end()) + " token " + std::to_string(tokenLength));
    if (deleteResult == 0) {
      // The number of erased entries moves from `existing` to `remaining`, so their sum holds: 2
      // and 23 become 1 and 24. An unknown id erases none, leaves both counts and still returns
      // deleteResult.
      const auto removed = std::erase_if(passkeys.credentials, [&](const vireo::PasskeyCredential& c) {
        return c.credentialId == id;
      });
      passkeys.existing -= static_cast<uint32_t>(removed);
      passkeys.remaining += static_cast<uint32_t>(removed);
    }
    return deleteResult;
  }
  // A passkey whose credential id is `id` in ASCII, as the key lists it.
  void AddPasskey(const std::string& rpId, const std::string& user, const std::string& display,
                  const std::string& id) {
    vireo::PasskeyCredential credential;
    credential.rpId = rpId;
    credential.userName = user;
    credential.displayName = display;
    credential.credentialId.assign(id.begin(), id.end());
    passkeys.credentials.push_back(credential);
    ++passkeys.existing;
    // Worked out anew on each add from a capacity of 25, so a value the test set before is
    // overwritten. With 3 existing it is 22. The counts are unsigned, so a test has to stay within
    // 25 passkeys.
    passkeys.remaining = 25 - passkeys.existing;
  }
  vireo::CredentialManagementForm credentialForm = vireo::CredentialManagementForm::Command;
  vireo::PasskeyList passkeys;
  uint32_t listResult = 0;
  uint32_t deleteResult = 0;

  // The key's templates, as FpEnumerate lists them.
  void AddTemplate(uint8_t id, const std::string& name) {
    vireo::EnrollmentEntry entry;
    entry.id = id;
    // Copies the characters only, so the name has to fit into entry.name.
    std::copy(name.begin(), name.end(), entry.name);
    templates.push_back(entry);
  }

  // Here and in the result fields below, 0 lets the operation take effect and any other value is
  // returned unchanged. They are not covered by mutex_, so set them before a flow can call from
  // another thread.
  uint32_t enrollResult = 0;
  uint32_t verifyResult = 0;
  uint32_t verifyRetries = 0;
  uint32_t removeResult = 0;
  uint32_t setNameResult = 0;
  uint32_t enumerateResult = 0;
  uint32_t infoResult = 0;
  uint32_t infoRetries = 8;
  bool infoVerified = false;
  std::vector<vireo::EnrollmentEntry> templates;

  // Returns a copy made under the lock, so the caller can walk it while another thread goes on
  // recording.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  uint32_t setPinResult = 0;
  uint32_t changePinResult = 0;
  uint32_t resetResult = 0;
  uint32_t tokenResult = 0;

 protected:
  // Protected, so that a derived fake can add its own lines to the same ordered log.
  void Record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

 private:
  // Guards calls_ only; `templates`, `passkeys` and the result fields are read and changed without
  // it.
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Reads the record the flows re-read after a reset.
class FakeKeyAccess final : public vireo::lumo::IKeyAccess {
 public:
  uint32_t ListKeys(std::vector<std::string>&) override { return 0; }
  uint32_t CheckPresent(const std::string&, bool& present) override {
    present = true;
    return 0;
  }
  uint32_t Connect(const std::string&, vireo::lumo::KeyHandle& handle) override {
    handle = 1;
    return 0;
  }
  uint32_t Disconnect(vireo::lumo::KeyHandle) override { return 0; }
  uint32_t ReadInfo(vireo::lumo::KeyHandle, vireo::FidoDevInfo& info) override {
    // Counted so that a test can tell whether a flow read the record again, even when the content
    // is the same.
    ++reads;
    info = record;
    return 0;
  }
  uint32_t SetFeatures(vireo::lumo::KeyHandle, bool, bool) override { return 0; }

  vireo::FidoDevInfo record{};
  int reads = 0;
};

// Each question takes the front entry of its own queue, and an empty queue acts as a cancel:
// false, VerifyChoice::None, or -1 for a touch prompt. Answers are taken before Waited runs, so a
// key pulled in `afterWait` meets a flow whose dialog has already been answered.
class ScriptedPrompts final : public vireo::lumo::ICompanionPrompts {
 public:
  // Answers; an empty optional PIN cancels the dialog.
  std::deque<std::optional<std::string>> newPins;
  std::deque<std::optional<std::pair<std::string, std::string>>> pinChanges;
  std::deque<std::optional<std::string>> pins;
  std::deque<vireo::lumo::VerifyChoice> choices;
  std::deque<std::optional<std::string>> names;
  std::deque<bool> answers;
  // What a touch prompt ends with, by order; the token is filled when the
  // result is 0 and the mode verifies.
  std::deque<int> promptResults;

  // What was shown or asked, in order.
  std::vector<std::string> log;
  std::vector<vireo::lumo::Notice> notices;
  std::vector<vireo::lumo::Question> questions;
  std::vector<vireo::lumo::TouchPromptRequest> prompts;  // without the pointers' targets
  // One entry per touch prompt, at the same index as in `prompts`; an empty string when the
  // request had no PIN.
  std::vector<std::string> promptPins;
  std::vector<int> fingerprintNumbers;
  int keyCalls = 0;
  // Dialogs and key calls so far: the flow's waits, in which the window
  // handles a key's arrival or removal. `afterWait` runs at the end of each.
  int waits = 0;
  std::function<void()> afterWait;

  bool AskNewPin(vireo::lumo::PinText& pin) override {
    log.push_back("AskNewPin");
    // Taken first, so the PIN is already filled in when `afterWait` runs. The wait counts even if
    // the dialog was cancelled.
    const bool ok = Take(newPins, pin);
    Waited();
    return ok;
  }
  bool AskPinChange(vireo::lumo::PinText& current, vireo::lumo::PinText& fresh) override {
    log.push_back("AskPinChange");
    // Two cases cancel: nothing scripted, or an empty optional at the front. The latter is popped
    // so that the next question gets the next entry. A cancel here returns before Waited and does
    // not add to `waits`, which matters when choosing KeyPull's `at`.
    if (pinChanges.empty() || !pinChanges.front()) {
      if (!pinChanges.empty()) pinChanges.pop_front();
      return false;
    }
    // Both texts are read before pop_front, which destroys the entry they refer to.
    current.AssignUtf8(pinChanges.front()->first);
    fresh.AssignUtf8(pinChanges.front()->second);
    pinChanges.pop_front();
    Waited();
    return true;
  }
  bool AskPin(vireo::lumo::PinText& pin) override {
    log.push_back("AskPin");
    const bool ok = Take(pins, pin);
    Waited();
    return ok;
  }
  vireo::lumo::VerifyChoice ChooseVerification() override {
    log.push_back("ChooseVerification");
    if (choices.empty()) return vireo::lumo::VerifyChoice::None;
    const auto choice = choices.front();
    choices.pop_front();
    Waited();
    return choice;
  }
  bool AskFingerprintName(int number, std::string& name) override {
    log.push_back("AskFingerprintName");
    // Noted before the answer is looked at, so a cancelled question leaves its number too.
    fingerprintNumbers.push_back(number);
    if (names.empty() || !names.front()) {
      if (!names.empty()) names.pop_front();
      return false;
    }
    name = *names.front();
    names.pop_front();
    Waited();
    return true;
  }
  bool Ask(const vireo::lumo::Question& question) override {
    log.push_back("Ask " + question.title);
    questions.push_back(question);
    // Without a scripted answer the question is declined, and no wait is counted.
    if (answers.empty()) return false;
    const bool answer = answers.front();
    answers.pop_front();
    Waited();
    return answer;
  }
  void Show(const vireo::lumo::Notice& notice) override {
    log.push_back("Show " + notice.text);
    notices.push_back(notice);
    Waited();
  }
  void RunTouchPrompt(const vireo::lumo::TouchPromptRequest& request,
                      vireo::lumo::TouchPromptResult& result) override {
    log.push_back("Prompt " + std::to_string(static_cast<int>(request.mode)));
    vireo::lumo::TouchPromptRequest copy = request;
    // The PIN's text is taken now, while the request is valid; the stored copy then loses its
    // pointers, because their targets belong to the caller and may be gone when the test looks.
    promptPins.push_back(request.pin != nullptr ? std::string(request.pin->View()) : std::string());
    copy.pin = nullptr;
    copy.token = nullptr;
    prompts.push_back(copy);
    result.result = promptResults.empty() ? -1 : promptResults.front();
    if (!promptResults.empty()) promptResults.pop_front();
    if (result.result == 0 && request.mode == vireo::lumo::PromptMode::VerifyFinger) {
      const uint8_t token[4] = {0xF1, 0xF2, 0xF3, 0xF4};
      result.token.Assign(token, 4);
    }
    Waited();
  }
  uint32_t RunKeyCall(const std::function<uint32_t()>& call) override {
    ++keyCalls;
    // Runs the call at once on the caller's thread. The result is held back until Waited has run,
    // so a key can vanish after the call has finished but before the flow sees its result.
    const uint32_t rc = call();
    Waited();
    return rc;
  }
  // Returns at once and counts as no wait, so flows with pauses run without delay.
  void Pause(std::chrono::milliseconds) override {}

  std::vector<std::string> NoticeTexts() const {
    std::vector<std::string> texts;
    for (const auto& notice : notices) texts.push_back(notice.text);
    return texts;
  }

 private:
  void Waited() {
    // Counted before the hook runs, so the first wait is number 1 for `afterWait`.
    ++waits;
    if (afterWait) afterWait();
  }
  static bool Take(std::deque<std::optional<std::string>>& queue, vireo::lumo::PinText& pin) {
    if (queue.empty() || !queue.front()) {
      if (!queue.empty()) queue.pop_front();
      return false;
    }
    pin.AssignUtf8(*queue.front());
    queue.pop_front();
    return true;
  }
};

// Pulls the key at a flow's `at`-th wait, as the window does on a removal:
// the watcher has dropped the handle and the window has cleared the record
// (`onRemoval` does what a page does besides). With `another`, a second key
// arrives at once, under a new handle and with a record of its own.
class KeyPull {
 public:
  // Takes over `prompts.afterWait`, so only one KeyPull can act on a ScriptedPrompts at a time.
  // The hook holds `this` and the references, so the session, prompts and fido objects must
  // outlive this one.
  KeyPull(vireo::lumo::CompanionSession& session, ScriptedPrompts& prompts, FakeFidoAccess& fido, int at,
          bool another, std::function<void()> onRemoval = {})
      : session_(session), prompts_(prompts), fido_(fido) {
    prompts_.afterWait = [this, at, another, onRemoval] {
      // An exact match, so the pull happens once as the count climbs. With `at` 0 it does not
      // happen, as the first wait is already 1.
      if (prompts_.waits != at) return;
      // 77 differs from the 1 that FakeKeyAccess::Connect hands out, so a flow that compares
      // handles can notice the exchange.
      session_.handle.store(another ? 77 : 0);
      // Cleared before the second key's fields go in, so nothing of the first key's record
      // survives.
      session_.info = vireo::FidoDevInfo{};
      if (another) {
        session_.info.pathLength = 6;
        session_.info.pinSet = 1;
        session_.info.fingerprintCapable = 1;
        session_.info.fingerprintEnrolled = 1;
        session_.info.fingerprintCount = 2;
        session_.info.fingerprints[0].id = 9;
        session_.info.fingerprints[1].id = 8;
      }
      if (onRemoval) onRemoval();
      // The snapshot is taken after `onRemoval`, so what the page changed counts as the window's
      // doing and only later writes show up in RecordAsLeft.
      left_ = session_.info;
      // The log lengths at this moment mark where "after the pull" begins: with 3 calls logged now
      // and 5 at the end, CallsAfter returns the last 2.
      callsAtPull_ = fido_.Calls().size();
      logAtPull_ = prompts_.log.size();
      pulled_ = true;
    };
  }
  // The hook captured `this`, so it must not stay behind once this object is gone.
  ~KeyPull() { prompts_.afterWait = nullptr; }

  bool Pulled() const { return pulled_; }
  // The record as the window left it.
  const vireo::FidoDevInfo& Left() const { return left_; }
  // Key calls and dialogs after the pull.
  std::vector<std::string> CallsAfter() {
    // Copied once, because each Calls() returns a new vector and begin and end have to come from
    // the same one. Before a pull the offset is 0 and all calls are returned.
    const auto calls = fido_.Calls();
    return std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(callsAtPull_), calls.end());
  }
  std::vector<std::string> DialogsAfter() const {
    return std::vector<std::string>(prompts_.log.begin() + static_cast<std::ptrdiff_t>(logAtPull_),
                                    prompts_.log.end());
  }
  // Compares byte for byte, so a change to any field after the pull is noticed. It says something
  // only once Pulled() is true.
  bool RecordAsLeft() const { return std::memcmp(&session_.info, &left_, sizeof left_) == 0; }

 private:
  vireo::lumo::CompanionSession& session_;
  ScriptedPrompts& prompts_;
  FakeFidoAccess& fido_;
  vireo::FidoDevInfo left_{};
  size_t callsAtPull_ = 0;
  size_t logAtPull_ = 0;
  bool pulled_ = false;
};

// The key stand-in of the OTP dialogs: writes and adds succeed or fail as
// told, a seed is the text it was given. Nothing is kept.
class FakeOtpAccess final : public vireo::lumo::IOtpAccess {
 public:
  // Only the pointer is kept, so the text has to outlive this object. A seed given as a literal is
  // therefore not copied into the fake.
  explicit FakeOtpAccess(const char* seed = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXQ") : seed_(seed) {}
  uint32_t GenerateSeed(vireo::lumo::KeyHandle, char* text, uint32_t* length) override {
    const uint32_t n = static_cast<uint32_t>(std::strlen(seed_));
    // A 32-character seed needs room for 32; with less, nothing is written and 1 is returned. No
    // terminator is added, so the caller has to go by the length.
    if (*length < n) return 1;
    std::memcpy(text, seed_, n);
    *length = n;
    return 0;
  }
  // The secret's pointer is not even read, so the fake leaves no copy of it behind.
  uint32_t WriteHotp(vireo::lumo::KeyHandle, const char*, uint32_t, uint8_t) override { return result; }
  uint32_t DeleteHotp(vireo::lumo::KeyHandle) override { return 1; }
  uint32_t EnableAutoEnter(vireo::lumo::KeyHandle, uint8_t) override { return 0; }
  uint32_t SetNumericKeypad(vireo::lumo::KeyHandle, uint8_t) override { return 1; }
  uint32_t EnumAccounts(vireo::lumo::KeyHandle, vireo::OTPAccountList*, uint32_t*) override { return 1; }
  uint32_t AddAccount(vireo::lumo::KeyHandle, const char*, const char*, const char*, int32_t, int32_t, uint32_t,
                      int32_t, int32_t) override {
    return result;
  }
  uint32_t DeleteAccount(vireo::lumo::KeyHandle, const char*, const char*) override { return 1; }
  uint32_t RefreshTotp(vireo::lumo::KeyHandle, const char*, const char*, uint32_t, char*, uint32_t) override {
    return 1;
  }
  uint32_t RefreshHotp(vireo::lumo::KeyHandle, const char*, const char*, char*, uint32_t) override { return 1; }

  // Shared by WriteHotp and AddAccount, and it stays as set: after a scripted failure a test must
  // put it back to 0 before a step that should succeed. Atomic, so it can be set while another
  // thread reads it.
  std::atomic<uint32_t> result{0};

 private:
  const char* seed_;
};

}  // namespace lumo::test
