// The fingerprint page's decisions: when and how the user is verified, and
// the add, test, rename and delete operations with their texts. The page's
// widgets call these and redraw as the returned PageUpdate says; key calls
// run off the window thread (ICompanionPrompts::RunKeyCall) or in the touch
// prompt's workers.
//
// The list the page shows is the key's record (fingerprintCount and its
// entries); row i is entry i.
#pragma once
#include "companion/logic/DialogLabels.h"
#include <cstdint>
#include <optional>
#include <string>

#include "companion/logic/CompanionPrompts.h"
#include "companion/logic/CompanionSession.h"
#include "companion/logic/FidoAccess.h"
#include "companion/logic/VerificationToken.h"

namespace vireo::lumo {

inline constexpr char kManageFingerprintsText[] = "Manage fingerprints";
inline constexpr char kManageFingerprintsHint[] = "Add and delete fingerprints saved on your security key!";
inline constexpr char kContinueLabel[] = "continue";
inline constexpr char kWarningTitle[] = "Warrning";
inline constexpr char kPinFirstText[] = "PIN must be set before fingerprint management!";
inline constexpr char kAddFingerprintBoxTitle[] = "Add Fingerprint";
inline constexpr char kStorageFullText[] = "Fingerprint storage is full!";
inline constexpr char kFingerprintLockedText[] = "Fingerprint has been locked!";
inline constexpr char kVerificationFailedText[] = "Device verification failed!";
inline constexpr char kVerifyNoticeText[] =
    "You haven't verify yourself yet!\r\nPlease verify your fingerprint for further operation.";
inline constexpr char kContinueButton[] = "Continue";
inline constexpr char kChangeAliasTitle[] = "Change alias";
inline constexpr char kChangeAliasFailedText[] = "Change alias failed!";
inline constexpr char kDeleteTitle[] = "Delete fingerprint";
inline constexpr char kLastFingerprintText[] = "When PIN is not set, the last fingerprint cannot be deleted!";
inline constexpr char kDeleteFailedText[] = "Deleting fingerprint failed!";
inline constexpr char kFirstFingerprintName[] = "FingerPrint00";
inline constexpr char kAddAliasTitle[] = "Add fingerprint";
inline constexpr char kAddAliasText[] = "You are trying to add Fingerprint!";
inline constexpr char kDisplayNameLabel[] = "Display Name";
inline constexpr char kDefaultNameFormat[] = "Fingerprint %d";
inline constexpr char kDeleteMark[] = "\xE2\x9C\x98 ";  // U+2718 and a space

inline constexpr int kMaxFingerprints = 30;
// Names in UTF-8 bytes: what the key's commands take.
inline constexpr size_t kMaxNameBytes = 32;
inline constexpr size_t kMaxLegacyNameBytes = 16;
// What the add dialog's edit takes, in characters.
inline constexpr int kMaxAliasCharacters = 16;
inline constexpr int kMaxRenameCharacters = 32;

// "Fingerprint <number>".
std::string DefaultFingerprintName(int number);
// The name of entry `index` of the record's list (UTF-8, at most the
// field's bytes, up to its first zero).
std::string EntryName(const FidoDevInfo& info, int index);
// The most bytes a name may take on this key.
size_t NameByteLimit(const FidoDevInfo& info);

enum class PageView : int { Locked = 1, Unlocked = 2 };

// What the page does after an operation.
struct PageUpdate {
  bool refreshList = false;
  std::optional<PageView> view;  // switch to this view
  bool focusList = false;
};

class FingerprintFlow {
 public:
  // A flow works on the key open when it is made. After every dialog and
  // key call it checks that this key is still the open one, and otherwise
  // stops without a word, leaving the record and the token alone.
  FingerprintFlow(IFidoAccess& fido, CompanionSession& session, ICompanionPrompts& prompts,
                  VerificationToken& token)
      : fido_(fido), session_(session), prompts_(prompts), token_(token), started_(session.handle.load()) {}

  PageUpdate Continue(PageView view);
  PageUpdate Add(PageView view);
  PageUpdate Test();
  // The rename edit was left (or Enter pressed in it) with `text` (UTF-8).
  PageUpdate Rename(int row, const std::string& text, PageView view);
  PageUpdate Delete(int row, PageView view);

  // The smallest template identifier no entry uses; none when all 30 are.
  std::optional<uint8_t> FreeTemplateId() const;

 private:
  enum class RetriesState { Unknown, Locked, NoNeed, Normal, Blocked };
  RetriesState ReadRetriesState();
  // Runs the verification; true when the operation may go on (with or
  // without a token, as the key's state allows).
  bool Verify(bool force, PageView view);
  // Verifies when no token is held, then copies the token for a call on the
  // template of `row`; false when the user did not get through.
  bool PrepareTemplateCall(int row, PageView view, uint8_t& templateId, TokenBlock& token);
  bool VerifyByPin();
  bool VerifyByFinger();
  // Clears the record's list and reads it again with the token held.
  void ReadList();
  KeyHandle Handle() const { return session_.handle.load(); }
  bool KeyLeft() const { return !session_.IsOpenKey(started_); }

  IFidoAccess& fido_;
  CompanionSession& session_;
  ICompanionPrompts& prompts_;
  VerificationToken& token_;
  const KeyHandle started_;
};

}  // namespace vireo::lumo
