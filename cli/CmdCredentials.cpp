// vireo fido credentials list | delete ID | rename ID [--name N]
// [--display-name D]: the discoverable credentials (passkeys) on the key,
// through credential management. The PIN is asked for every command
// (terminal, or --pin-stdin). ID is a credential id in hex, or a prefix of at
// least 8 hex digits that names one credential.
#include <unistd.h>

#include <cctype>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "cli/Confirm.h"
#include "cli/Json.h"
#include "cli/PinInput.h"
#include "ctap/CredentialManagement.h"
#include "support/Hex.h"
#include "support/Result.h"
#include "support/Secure.h"

namespace vireo::cli {
namespace {

constexpr size_t kShortIdDigits = 16;
constexpr size_t kShortestIdPrefix = 8;

std::string LowerHex(const std::vector<uint8_t>& bytes) {
  return hex::Format(bytes.data(), bytes.size(), hex::LetterCase::Lower);
}

// The key, the form of credential management it offers and a token for it.
struct CredentialSession {
  ConnectedKey key;
  CredentialManagementForm form = CredentialManagementForm::None;
  SecretBytes token;

  IDevManager& Manager() { return key.Manager(); }
  const uint8_t* Token() const { return token.data(); }
  uint32_t TokenLength() const { return static_cast<uint32_t>(token.size()); }
};

int Open(Context& ctx, CredentialSession& s) {
  if (const int code = s.key.Open(ctx); code != kExitOk) return code;
  if (const uint32_t rc = s.Manager().FidoCredentialManagementForm(&s.form); rc != result::kOk) {
    return ReportFailure(ctx, rc);
  }
  if (s.form == CredentialManagementForm::None) {
    ctx.err << "error: this key does not manage passkeys (u4Result=0x00000002)\n";
    return kExitFailed;
  }
  SecretText pin;
  if (const int code = ReadPin(ctx, "PIN: ", pin); code != kExitOk) return code;
  SecretArray<64> buffer;
  uint32_t length = static_cast<uint32_t>(buffer.size());
  const uint32_t rc =
      s.Manager().FidoGetCredentialManagementToken(s.form, PinPtr(pin), PinLen(pin), buffer.data(), &length);
  if (rc != result::kOk) return ReportFailure(ctx, rc, ResultContext::GetPinToken);
  s.token.Assign(buffer.data(), std::min<size_t>(length, buffer.size()));
  return kExitOk;
}

int List(Context& ctx, CredentialSession& s, PasskeyList& list) {
  const uint32_t rc = s.Manager().FidoCredentialsList(s.form, s.Token(), s.TokenLength(), &list);
  return rc == result::kOk ? kExitOk : ReportFailure(ctx, rc);
}

// A hex id or prefix as typed: lower case, hex digits only.
bool NormalizeId(std::string& text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

int CheckIdArgument(Context& ctx, std::string& id) {
  if (!NormalizeId(id) || id.size() < kShortestIdPrefix) {
    return ReportUsage(ctx, "ID is a credential id in hex, or at least its first 8 hex digits");
  }
  return kExitOk;
}

// The one credential whose id starts with `prefix`.
int Resolve(Context& ctx, const PasskeyList& list, const std::string& prefix, const PasskeyCredential** found) {
  *found = nullptr;
  for (const PasskeyCredential& c : list.credentials) {
    if (LowerHex(c.credentialId).rfind(prefix, 0) != 0) continue;
    if (*found != nullptr) return ReportUsage(ctx, "more than one passkey has an id starting with " + prefix);
    *found = &c;
  }
  if (*found == nullptr) {
    ctx.err << "error: no passkey on this key has an id starting with " << prefix << '\n';
    return kExitFailed;
  }
  return kExitOk;
}

// ---------------------------------------------------------------- list

int RunList(Context& ctx) {
  if (!ctx.args.empty()) return ReportUsage(ctx, "usage: vireo fido credentials list");
  CredentialSession s;
  if (const int code = Open(ctx, s); code != kExitOk) return code;
  PasskeyList list;
  if (const int code = List(ctx, s, list); code != kExitOk) return code;
  if (ctx.options.json) {
    JsonWriter json;
    json.BeginObject().BeginArray("credentials");
    for (const PasskeyCredential& c : list.credentials) {
      json.BeginObject()
          .String("rpId", c.rpId)
          .String("userName", c.userName)
          .String("displayName", c.displayName)
          .String("credentialId", LowerHex(c.credentialId))
          .String("userId", LowerHex(c.userId))
          .EndObject();
    }
    json.EndArray().Number("existing", list.existing).Number("remaining", list.remaining).EndObject();
    ctx.out << json.Text() << '\n';
    return kExitOk;
  }
  if (list.credentials.empty()) {
    ctx.out << "no passkeys\n";
  } else {
    size_t rpWidth = 13, userWidth = 9, displayWidth = 12;
    for (const PasskeyCredential& c : list.credentials) {
      rpWidth = std::max(rpWidth, c.rpId.size());
      userWidth = std::max(userWidth, c.userName.size());
      displayWidth = std::max(displayWidth, c.displayName.size());
    }
    const auto row = [&](const std::string& rp, const std::string& user, const std::string& display,
                         const std::string& id) {
      ctx.out << std::left << std::setw(static_cast<int>(rpWidth)) << rp << "  " << std::setw(static_cast<int>(userWidth))
              << user << "  " << std::setw(static_cast<int>(displayWidth)) << display << "  " << id << '\n';
    };
    row("RELYING PARTY", "USER NAME", "DISPLAY NAME", "ID");
    for (const PasskeyCredential& c : list.credentials) {
      row(c.rpId, c.userName, c.displayName, LowerHex(c.credentialId).substr(0, kShortIdDigits));
    }
  }
  ctx.out << "passkeys: " << list.existing << " stored, room for " << list.remaining << " more\n";
  return kExitOk;
}

// ---------------------------------------------------------------- delete, rename

// A delete or rename that failed may still have reached the key (a key
// pulled or silent once the request went): the error, and what the key may
// now hold. Exit 1.
int ReportChangeFailure(Context& ctx, uint32_t rc, const std::string& change) {
  ReportFailure(ctx, rc);
  ctx.err << "The key may or may not have " << change
          << ": vireo fido credentials list shows what it holds once it is back.\n";
  return kExitFailed;
}

int RunDelete(Context& ctx) {
  const bool force = TakeForce(ctx.args);
  if (ctx.args.size() != 1) return ReportUsage(ctx, "usage: vireo fido credentials delete ID [--force]");
  std::string id = ctx.args[0];
  if (const int code = CheckIdArgument(ctx, id); code != kExitOk) return code;
  if (const int code = ConfirmLoss(ctx, force, "the passkey " + id + " (its sign-ins stop working)");
      code != kExitOk) {
    return code;
  }
  CredentialSession s;
  if (const int code = Open(ctx, s); code != kExitOk) return code;
  PasskeyList list;
  if (const int code = List(ctx, s, list); code != kExitOk) return code;
  const PasskeyCredential* found = nullptr;
  if (const int code = Resolve(ctx, list, id, &found); code != kExitOk) return code;
  const uint32_t rc = s.Manager().FidoCredentialDelete(s.form, s.Token(), s.TokenLength(), found->credentialId);
  if (rc != result::kOk) return ReportChangeFailure(ctx, rc, "deleted the passkey");
  return ReportDone(ctx, "Passkey deleted: " + found->rpId + " " + found->userName);
}

int RunRename(Context& ctx) {
  bool nameOk = true, displayOk = true;
  const std::optional<std::string> name = TakeOption(ctx.args, "--name", &nameOk);
  const std::optional<std::string> display = TakeOption(ctx.args, "--display-name", &displayOk);
  if (!nameOk || !displayOk || ctx.args.size() != 1 || (!name && !display)) {
    return ReportUsage(ctx, "usage: vireo fido credentials rename ID [--name N] [--display-name D]");
  }
  if ((name && name->size() > 64) || (display && display->size() > 64)) {
    return ReportUsage(ctx, "a name has at most 64 bytes");
  }
  std::string id = ctx.args[0];
  if (const int code = CheckIdArgument(ctx, id); code != kExitOk) return code;
  CredentialSession s;
  if (const int code = Open(ctx, s); code != kExitOk) return code;
  PasskeyList list;
  if (const int code = List(ctx, s, list); code != kExitOk) return code;
  const PasskeyCredential* found = nullptr;
  if (const int code = Resolve(ctx, list, id, &found); code != kExitOk) return code;
  // The key replaces the whole user entity: what is not renamed is sent as it was.
  const uint32_t rc = s.Manager().FidoCredentialUpdateUser(s.form, s.Token(), s.TokenLength(), found->credentialId,
                                                           found->userId, name.value_or(found->userName),
                                                           display.value_or(found->displayName));
  if (rc != result::kOk) return ReportChangeFailure(ctx, rc, "renamed the passkey");
  return ReportDone(ctx, "Passkey renamed.");
}

// The operation is the command's first operand.
int RunCredentials(Context& ctx) {
  const std::string operation = ctx.args.empty() ? std::string() : ctx.args.front();
  if (!ctx.args.empty()) ctx.args.erase(ctx.args.begin());
  if (operation == "list") return RunList(ctx);
  if (operation == "delete") return RunDelete(ctx);
  if (operation == "rename") return RunRename(ctx);
  return ReportUsage(ctx, "usage: vireo fido credentials list | delete ID [--force] | "
                          "rename ID [--name N] [--display-name D]");
}

// One command with the operation as its first operand, so that help and
// completion offer list, delete and rename from the table like any fixed value.
const CommandRegistrar kCredentialsCommand{
    "fido credentials", "list|delete|rename [ID] [--name N] [--display-name D] [--force]", RunCredentials,
    {.summary = "list, delete or rename the passkeys (discoverable credentials) stored on the key",
     .items = {{"list|delete|rename", "list every passkey; delete ID; rename ID with --name and/or --display-name"},
               {"ID", "the credential id in hex, or a unique prefix of at least 8 hex digits"},
               {"--name", "the user name to store (rename)"},
               {"--display-name", "the display name to store (rename)"},
               {"--force", "do not ask before deleting"}},
     .json = R"({"credentials":[{"rpId","userName","displayName","credentialId","userId"}],"existing":N,"remaining":N})"}};

}  // namespace
}  // namespace vireo::cli
