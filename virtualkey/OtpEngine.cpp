/*
 * Answers the queries on the account store: listing the accounts and computing the code of one.
 * HandleApdu filters by command header, then checks the model and the OTP switch before a query
 * runs. A listing can span several replies that share listCursor_: ListFirst opens it, ListNext
 * needs it open, and ListReply moves it on or closes it. CodeQuery does not use the cursor and is
 * the one path here that changes stored accounts, by advancing a counter.
 */
#include "virtualkey/OtpEngine.h"

#include <algorithm>
#include <string>

#include "virtualkey/OathCode.h"
#include "virtualkey/VendorAccountRecord.h"

namespace vireo::vk {
namespace {

constexpr uint8_t kClaVendor = 0x80;
constexpr uint8_t kInsManage = 0xC5;
constexpr uint8_t kP1Accounts = 0x05;
constexpr uint8_t kP2Query = 0x00;
constexpr uint8_t kP2QueryMore = 0x01;

constexpr uint8_t kQueryTotpCode = 0x01;
constexpr uint8_t kQueryHotpCode = 0x02;
constexpr uint8_t kQueryList = 0x03;

constexpr uint8_t kTypeHotp = 0x00;
constexpr uint8_t kTypeTotp = 0x01;
constexpr uint8_t kMoreRecords = 0x80;

constexpr size_t kTimeLength = 8;

constexpr uint16_t kSwFunctionNotSupported = 0x6A81;
constexpr uint16_t kSwRecordNotFound = 0x6A83;
constexpr uint16_t kSwCancelled = 0x6FF8;
constexpr uint16_t kSwNotPressed = 0x6FF9;

ResponseApdu Refuse(uint16_t u2Sw) { return ResponseApdu::Status(u2Sw); }

// Reads eight bytes, most significant first, without looking at the span's length, so each caller
// checks that beforehand.
uint64_t ReadTime(std::span<const uint8_t> bytes) {
  uint64_t time = 0;
  for (size_t i = 0; i < kTimeLength; ++i) time = (time << 8) | bytes[i];
  return time;
}

OathHash HashOf(const AccountRecordView& account) {
  return account.u1Algorithm == 0xC1 ? OathHash::Sha1 : OathHash::Sha256;
}

bool WaitsForButton(const AccountRecordView& account) { return account.u1Touch == 0x01; }

// type, algorithm, period, digits, touch, I, issuer, N, name.
void AppendAccountHead(Bytes& out, const AccountRecordView& account) {
  out.push_back(account.u1Type);
  out.push_back(account.u1Algorithm);
  out.push_back(static_cast<uint8_t>(account.u2Period >> 8));
  out.push_back(static_cast<uint8_t>(account.u2Period));
  out.push_back(account.u1Digits);
  out.push_back(account.u1Touch);
  out.push_back(static_cast<uint8_t>(account.issuer.size()));
  out.insert(out.end(), account.issuer.begin(), account.issuer.end());
  out.push_back(static_cast<uint8_t>(account.name.size()));
  out.insert(out.end(), account.name.begin(), account.name.end());
}

void AppendCode(Bytes& out, const std::string& code) {
  out.push_back(static_cast<uint8_t>(code.size()));
  out.insert(out.end(), code.begin(), code.end());
}

// The account with this issuer and name, or null.
StoredAccountRecord* FindAccount(KeyState& state, std::span<const uint8_t> issuer, std::span<const uint8_t> name) {
  // Records that cannot be read are skipped and the first match wins. The pointer goes into the
  // state's own list, so it holds only while that list is unchanged.
  for (StoredAccountRecord& stored : state.otp.accounts) {
    const auto view = ReadAccountRecord(stored.record);
    if (view && std::ranges::equal(view->issuer, issuer) && std::ranges::equal(view->name, name)) return &stored;
  }
  return nullptr;
}

}  // namespace

void OtpEngine::OnPowerUp(KeyContext& /*ctx*/) { listCursor_.reset(); }

bool OtpEngine::IsCancelApdu(const CommandApdu& apdu) const { return IsWaitCancelApdu(apdu); }

std::optional<ResponseApdu> OtpEngine::HandleApdu(const CommandApdu& apdu, KeyContext& ctx) {
  if (apdu.u1Cla != kClaVendor || apdu.u1Ins != kInsManage || apdu.u1P1 != kP1Accounts) return std::nullopt;
  if (apdu.u1P2 != kP2Query && apdu.u1P2 != kP2QueryMore) return std::nullopt;
  if (apdu.extended) return Refuse(sw::kWrongLength);
  if (!ctx.Preset().capabilities.totpStore) return Refuse(kSwFunctionNotSupported);
  if (!ctx.State().otpEnabled) return Refuse(sw::kConditionsNotSatisfied);
  // A continuation carries the bare time without a query byte, so it has to branch off before
  // data[0] is read as one.
  if (apdu.u1P2 == kP2QueryMore) return ListNext(apdu, ctx);
  if (apdu.data.empty()) return Refuse(sw::kWrongLength);
  switch (apdu.data[0]) {
    case kQueryList: return ListFirst(apdu, ctx);
    case kQueryTotpCode:
    case kQueryHotpCode: return CodeQuery(apdu, ctx);
    default: return Refuse(sw::kWrongData);
  }
}

ResponseApdu OtpEngine::ListFirst(const CommandApdu& apdu, KeyContext& ctx) {
  // Dropped before the length check, so even a malformed first query ends an earlier listing.
  listCursor_.reset();
  if (apdu.data.size() != 1 + kTimeLength) return Refuse(sw::kWrongLength);
  if (ctx.State().otp.accounts.empty()) return Refuse(kSwRecordNotFound);
  listCursor_ = 0;
  return ListReply(ctx, ReadTime(std::span(apdu.data).subspan(1)));
}

ResponseApdu OtpEngine::ListNext(const CommandApdu& apdu, KeyContext& ctx) {
  if (apdu.data.size() != kTimeLength) return Refuse(sw::kWrongLength);
  if (!listCursor_) return Refuse(sw::kConditionsNotSatisfied);
  return ListReply(ctx, ReadTime(apdu.data));
}

ResponseApdu OtpEngine::ListReply(KeyContext& ctx, uint64_t time) {
  const std::vector<StoredAccountRecord>& accounts = ctx.State().otp.accounts;
  // The list may have shrunk since the last reply; with nothing left after the clamp, the reply is
  // empty and the listing closes.
  size_t next = std::min(*listCursor_, accounts.size());
  Bytes reply;
  Bytes record;
  for (; next < accounts.size(); ++next) {
    const auto account = ReadAccountRecord(accounts[next].record);
    if (!account) continue;  // a record the key cannot read is not listed
    record.clear();
    AppendAccountHead(record, *account);
    // Time-based accounts that need no button carry their current code.
    if (account->u1Type == kTypeTotp && !WaitsForButton(*account)) {
      // When no code can be computed, the account is still listed, with a code length of 0.
      const auto code = TotpCode(HashOf(*account), account->secret, time, account->u2Period, account->u1Digits);
      AppendCode(record, code.value_or(std::string()));
    }
    // The first record goes in whatever its size, so a listing cannot get stuck. With a limit of
    // 256 and 200 bytes collected, a 60-byte record would make 260, so it starts the next reply
    // instead.
    if (!reply.empty() && reply.size() + record.size() > options_.listReplyLimit) break;
    reply.insert(reply.end(), record.begin(), record.end());
  }
  if (next < accounts.size()) {
    // The loop stops early only with a non-empty reply, so reply[0] exists. It is the type byte of
    // the first record: 0x01 becomes 0x81.
    reply[0] = static_cast<uint8_t>(reply[0] | kMoreRecords);
    listCursor_ = next;
  } else {
    listCursor_.reset();
  }
  return ResponseApdu::Ok(std::move(reply));
}

ResponseApdu OtpEngine::CodeQuery(const CommandApdu& apdu, KeyContext& ctx) {
  // query, time (8), I, issuer, N, name: nothing more, nothing less.
  const std::span<const uint8_t> data = apdu.data;
  const uint8_t query = data[0];
  size_t at = 1 + kTimeLength;
  // Query and time take 9 bytes and the two length bytes 2 more, so fewer than 11 cannot be a
  // query.
  if (data.size() < at + 2) return Refuse(sw::kWrongLength);
  const uint64_t time = ReadTime(data.subspan(1));
  const size_t issuerLength = data[at++];
  // The extra 1 leaves room for the name's length byte. With 20 data bytes, 10 follow the issuer
  // length, so the issuer can take at most 9 of them.
  if (issuerLength > kMaxAccountIssuer || issuerLength + 1 > data.size() - at) return Refuse(sw::kWrongData);
  const std::span<const uint8_t> issuer = data.subspan(at, issuerLength);
  at += issuerLength;
  const size_t nameLength = data[at++];
  if (nameLength == 0 || nameLength > kMaxAccountName || nameLength != data.size() - at) {
    return Refuse(sw::kWrongData);
  }
  const std::span<const uint8_t> name = data.subspan(at, nameLength);

  const StoredAccountRecord* found = FindAccount(ctx.State(), issuer, name);
  if (found == nullptr) return Refuse(kSwRecordNotFound);
  const auto before = ReadAccountRecord(found->record);
  const uint8_t wantedType = query == kQueryTotpCode ? kTypeTotp : kTypeHotp;
  // Checked before the wait, so a query of the wrong type is refused without asking for a touch.
  if (!before || before->u1Type != wantedType) return Refuse(sw::kWrongData);

  if (WaitsForButton(*before)) {
    switch (ctx.WaitForTouch(options_.touchTimeout)) {
      case TouchResult::Touched: break;
      case TouchResult::TimedOut: return Refuse(kSwNotPressed);
      case TouchResult::Cancelled: return Refuse(kSwCancelled);
    }
  }
  // The state may have changed while the key waited: look again.
  StoredAccountRecord* stored = FindAccount(ctx.State(), issuer, name);
  // The earlier pointer and view are not used past the wait, since an account write in between
  // could move or replace the record. The type is checked again for the same reason.
  if (stored == nullptr) return Refuse(kSwRecordNotFound);
  const auto account = ReadAccountRecord(stored->record);
  if (!account || account->u1Type != wantedType) return Refuse(sw::kWrongData);

  Bytes reply;
  if (wantedType == kTypeTotp) {
    const auto code = TotpCode(HashOf(*account), account->secret, time, account->u2Period, account->u1Digits);
    if (!code) return Refuse(sw::kNoPreciseDiagnosis);
    AppendAccountHead(reply, *account);
    AppendCode(reply, *code);
    return ResponseApdu::Ok(std::move(reply));
  }
  const auto code = HotpCode(HashOf(*account), account->secret, stored->u8Counter, account->u1Digits);
  if (!code) return Refuse(sw::kNoPreciseDiagnosis);
  // Advanced only once the code exists, so a failed computation uses up no counter value. A stored
  // counter of 7 answers with the code for 7 and leaves 8.
  ++stored->u8Counter;
  AppendCode(reply, *code);
  return ResponseApdu::Ok(std::move(reply));
}

}  // namespace vireo::vk
