// The passkeys view's decisions: verification by PIN (the token kept as
// the fingerprint page keeps its own, 30 seconds after the last use), the
// listing of the key's discoverable credentials grouped by relying party,
// and their deletion after a confirmation. The view shows what the model
// holds and forwards its buttons and keys here; every key call runs off the
// window thread (ICompanionPrompts::RunKeyCall).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "companion/logic/CompanionPrompts.h"
#include "companion/logic/CompanionSession.h"
#include "companion/logic/FidoAccess.h"
#include "companion/logic/VerificationToken.h"

namespace vireo::lumo {

inline constexpr char kPasskeysTitle[] = "Passkeys";
inline constexpr char kPasskeysHint[] = "Passkeys saved on your security key, by website";
inline constexpr char kPasskeysPinFirstText[] = "PIN must be set before passkey management!";
inline constexpr char kPasskeysUnsupportedText[] = "This security key does not support passkey management!";
inline constexpr char kPasskeysReadFailedText[] = "Reading passkeys failed!";
inline constexpr char kPasskeysEmptyText[] = "No passkeys are saved on this security key.";
inline constexpr char kDeletePasskeyTitle[] = "Delete passkey";
inline constexpr char kDeletePasskeyButton[] = "Delete";
inline constexpr char kDeletePasskeyFailedText[] = "Deleting passkey failed!";
inline constexpr char kNoUserNameText[] = "(no user name)";

// What the view holds between operations: the form the key offers and the
// list last read.
struct PasskeysModel {
  CredentialManagementForm form = CredentialManagementForm::None;
  bool read = false;  // a list has been read from the key
  PasskeyList list;
};

// One line of the view: a relying party's heading, or one of its
// credentials (its index in the model's list).
struct PasskeyRow {
  bool heading = false;
  int credential = -1;
  std::string text;        // what the line shows
  std::string accessible;  // what a screen reader says of it
};

// The lines for `list`: each relying party's heading followed by its
// credentials, in the key's order.
std::vector<PasskeyRow> PasskeyRows(const PasskeyList& list);
// "alice (Alice)", the user name alone when the display name adds nothing.
std::string PasskeyUserText(const PasskeyCredential& credential);
// "3 passkeys saved, room for 22 more".
std::string PasskeyCountsText(const PasskeyList& list);

class PasskeysFlow {
 public:
  // Works on the key open when it is made; stops without a word when that
  // key has left after a dialog or a key call.
  PasskeysFlow(IFidoAccess& fido, CompanionSession& session, ICompanionPrompts& prompts, VerificationToken& token,
               PasskeysModel& model)
      : fido_(fido),
        session_(session),
        prompts_(prompts),
        token_(token),
        model_(model),
        started_(session.handle.load()) {}

  // Verifies when no token is held and reads the list; true when the model
  // holds the key's list now.
  bool Open();
  // Asks, then deletes credential `index` of the model's list and reads the
  // list again; true when the key no longer has it.
  bool Delete(int index);

 private:
  bool EnsureToken();
  bool ReadList();
  bool KeyLeft() const { return !session_.IsOpenKey(started_); }

  IFidoAccess& fido_;
  CompanionSession& session_;
  ICompanionPrompts& prompts_;
  VerificationToken& token_;
  PasskeysModel& model_;
  const KeyHandle started_;
};

}  // namespace vireo::lumo
