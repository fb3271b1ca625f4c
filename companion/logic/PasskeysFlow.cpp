/*
 * Opens, lists and deletes the passkeys of the key that was open when the flow was made. Open
 * checks the PIN state, learns which credential management form the key offers, has EnsureToken
 * get a token by PIN if none is held, and lets ReadList replace the model's list. Delete needs a
 * list already read, asks first, then uses the same form and token and reads the list again. After
 * each key call KeyLeft is checked before the answer is used, so answers from a departed key are
 * dropped.
 */
#include "companion/logic/PasskeysFlow.h"

#include "companion/logic/FidoFlow.h"
#include "support/Result.h"

namespace vireo::lumo {

namespace {
// The key's answer to a token that is no longer good.
constexpr uint32_t kPinAuthInvalid = 0x33;
constexpr uint32_t kNoCredentials = 0x2E;
}  // namespace

std::string PasskeyUserText(const PasskeyCredential& credential) {
  std::string text = credential.userName.empty() ? kNoUserNameText : credential.userName;
  if (!credential.displayName.empty() && credential.displayName != credential.userName) {
    text += " (" + credential.displayName + ")";
  }
  return text;
}

std::vector<PasskeyRow> PasskeyRows(const PasskeyList& list) {
  std::vector<PasskeyRow> rows;
  for (size_t i = 0; i < list.credentials.size(); ++i) {
    const PasskeyCredential& credential = list.credentials[i];
    // Compares with the previous credential only, so credentials of one site must be adjacent:
    // rpIds A, A, B give five rows (heading, two passkeys, heading, one passkey), while A, B, A
    // would show A's heading twice.
    if (i == 0 || list.credentials[i - 1].rpId != credential.rpId) {
      PasskeyRow heading;
      heading.heading = true;
      heading.text = credential.rpId;
      if (!credential.rpName.empty() && credential.rpName != credential.rpId) {
        heading.text += " (" + credential.rpName + ")";
      }
      heading.accessible = "Website " + heading.text;
      rows.push_back(std::move(heading));
    }
    PasskeyRow row;
    row.credential = static_cast<int>(i);
    row.text = PasskeyUserText(credential);
    row.accessible = "Passkey of " + row.text + " at " + credential.rpId;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string PasskeyCountsText(const PasskeyList& list) {
  return std::to_string(list.existing) + (list.existing == 1 ? " passkey" : " passkeys") + " saved, room for " +
         std::to_string(list.remaining) + " more";
}

bool PasskeysFlow::EnsureToken() {
  if (token_.Held()) return true;
  PinText pin;
  if (!prompts_.AskPin(pin) || KeyLeft()) return false;
  TokenBlock token;
  uint32_t length = kTokenCapacity;  // in: the room; out: the token's length
  const KeyHandle handle = started_;
  const CredentialManagementForm form = model_.form;
  const uint32_t rc = prompts_.RunKeyCall(
      [&] { return fido_.GetCredentialToken(handle, form, pin.data(), pin.size(), token.bytes.data(), &length); });
  // Wipes the PIN as soon as the key call is over, before a failure notice can keep this function
  // waiting.
  pin.Clear();
  if (KeyLeft()) return false;
  if (rc == result::kOk && length != 0 && length <= kTokenCapacity) {
    token.length = length;
    token_.Set(token);
    token_.MarkActivity();
    return true;
  }
  // Kept in the session so that the next Open stops at its pinBlocked check instead of asking for
  // a PIN.
  if (rc == kPinBlocked) session_.info.pinBlocked = 1;
  prompts_.Show(Notice{kErrorTitle, PinFailureText(rc, kPasskeysReadFailedText), true});
  return false;
}

bool PasskeysFlow::ReadList() {
  TokenBlock token;
  token_.CopyTo(token);
  // Filled aside and moved into the model only on success, so a failed read leaves the earlier
  // list and its read flag as they were.
  PasskeyList list;
  const KeyHandle handle = started_;
  const CredentialManagementForm form = model_.form;
  const uint32_t rc = prompts_.RunKeyCall(
      [&] { return fido_.ListCredentials(handle, form, token.bytes.data(), token.length, list); });
  if (KeyLeft()) return false;
  if (rc != result::kOk) {
    // With the token forgotten, the next EnsureToken asks for the PIN again; other errors keep the
    // token.
    if (rc == kPinAuthInvalid) token_.Forget();
    prompts_.Show(Notice{kErrorTitle, kPasskeysReadFailedText, true});
    return false;
  }
  token_.MarkActivity();
  model_.list = std::move(list);
  model_.read = true;
  return true;
}

bool PasskeysFlow::Open() {
  if (session_.info.pinBlocked == 1) {
    prompts_.Show(Notice{kErrorTitle, kPinBlockedText, true});
    return false;
  }
  if (session_.info.pinSet != 1) {
    prompts_.Show(Notice{kErrorTitle, kPasskeysPinFirstText, true});
    return false;
  }
  // A form once found stays in the model and is not asked for again. None is never stored as an
  // answer, so the next Open asks the key anew.
  if (model_.form == CredentialManagementForm::None) {
    CredentialManagementForm form = CredentialManagementForm::None;
    const KeyHandle handle = started_;
    const uint32_t rc = prompts_.RunKeyCall([&] { return fido_.CredentialForm(handle, form); });
    if (KeyLeft()) return false;
    if (rc != result::kOk) {
      prompts_.Show(Notice{kErrorTitle, kPasskeysReadFailedText, true});
      return false;
    }
    if (form == CredentialManagementForm::None) {
      prompts_.Show(Notice{kErrorTitle, kPasskeysUnsupportedText, true});
      return false;
    }
    model_.form = form;
  }
  if (!EnsureToken()) return false;
  return ReadList();
}

bool PasskeysFlow::Delete(int index) {
  if (!model_.read || index < 0 || static_cast<size_t>(index) >= model_.list.credentials.size()) return false;
  // Copied so that the key is told to delete the very credential the question named, even if the
  // model's list changes in between.
  const PasskeyCredential credential = model_.list.credentials[static_cast<size_t>(index)];
  Question question;
  question.title = kDeletePasskeyTitle;
  question.text = "Delete the passkey of " + PasskeyUserText(credential) + " at " + credential.rpId +
                  "?\r\nSigning in there with it will no longer work.";
  question.okLabel = kDeletePasskeyButton;
  question.cancelLabel = kCancelLabel;
  if (!prompts_.Ask(question) || KeyLeft()) return false;
  if (!EnsureToken()) return false;

  TokenBlock token;
  token_.CopyTo(token);
  const KeyHandle handle = started_;
  const CredentialManagementForm form = model_.form;
  const uint32_t rc = prompts_.RunKeyCall([&] {
    return fido_.DeleteCredential(handle, form, token.bytes.data(), token.length, credential.credentialId);
  });
  if (KeyLeft()) return false;
  // Gone already (deleted elsewhere meanwhile) counts as deleted.
  const bool deleted = rc == result::kOk || rc == kNoCredentials;
  if (!deleted) {
    // Without a token the reread below is skipped, so no PIN prompt follows this failure and the
    // model keeps its old list.
    if (rc == kPinAuthInvalid) token_.Forget();
    prompts_.Show(Notice{kErrorTitle, kDeletePasskeyFailedText, true});
  } else {
    token_.MarkActivity();
  }
  // The list is read again either way, so that it shows what the key holds.
  if (token_.Held()) ReadList();
  // Reports the deletion alone: a failed reread shows its own notice but does not turn this to
  // false.
  return deleted;
}

}  // namespace vireo::lumo
