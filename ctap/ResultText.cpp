/*
 * Turns a numeric result code into the words a user or a log sees. ResultText picks a text by
 * operation and code and returns an empty string where that operation has none; ResultDescription
 * needs no operation and has an answer for any code. ResultTextOrDescription joins them: a few
 * codes for an unreachable key go straight to the description, the rest try the operation's text
 * first. ErrorLine adds the raw code. The functions keep no state between calls.
 */
#include "ctap/ResultText.h"

#include <cstdio>

#include "platform/Pcsc.h"
#include "support/Result.h"

namespace vireo {

namespace {

constexpr const char* kPinInvalid = "PIN is invalid!";
constexpr const char* kPinBlocked = "PIN has been blocked!";
constexpr const char* kPinAuthBlocked = "PIN has failed more than 3 times,please unplug and try again!";
constexpr const char* kTimeOut = "Time out!";
constexpr const char* kFidoDisabled = "Operate failed! FIDO apply must be enable.";

// Pads to eight digits, so 0x31 becomes 0x00000031. That is ten characters and a terminator, which
// the buffer holds for any 32-bit value.
std::string Hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// The PIN texts common to change-PIN and the companion's token requests.
const char* PinStatusText(uint32_t u4Result) {
  // Null means that the code has no PIN text, and the caller goes on to its general failure text.
  // 0x33 is such a code: under ChangePin it ends as "Changing PIN failed!".
  switch (u4Result) {
    case 0x31: return kPinInvalid;
    case 0x32: return kPinBlocked;
    case 0x34: return kPinAuthBlocked;
    default: return nullptr;
  }
}

const char* CtapStatusName(uint32_t status) {
  switch (status) {
    case 0x01: return "invalid command or reply not as expected";
    case 0x02: return "invalid parameter";
    case 0x03: return "invalid length";
    case 0x11: return "CBOR unexpected type";
    case 0x12: return "invalid CBOR";
    case 0x14: return "missing parameter";
    case 0x27: return "operation denied";
    case 0x2B: return "unsupported option";
    case 0x2C: return "invalid option";
    case 0x2D: return "keep-alive cancel";
    case 0x2E: return "no credentials";
    case 0x2F: return "user action timeout";
    case 0x30: return "not allowed";
    case 0x31: return "PIN invalid";
    case 0x32: return "PIN blocked";
    case 0x33: return "PIN auth invalid";
    case 0x34: return "PIN auth blocked";
    case 0x35: return "PIN not set";
    case 0x36: return "PIN required";
    case 0x37: return "PIN policy violation";
    case 0x39: return "request too large";
    case 0x3A: return "action timeout";
    case 0x3B: return "user presence required";
    case 0x3C: return "user verification invalid";  // this family's keys: a finger they do not recognise
    case 0x3D: return "integrity failure";
    case 0x3E: return "invalid subcommand";
    case 0x3F: return "user verification invalid";
    case 0x40: return "unauthorized permission";
    default: return nullptr;
  }
}

const char* SystemErrorName(uint32_t code) {
  switch (code) {
    case result::kOsFileNotFound: return "device not found";
    case result::kOsPathNotFound: return "path not found";
    case result::kOsAccessDenied: return "access denied";
    case result::kOsCrc: return "data error";
    case result::kOsGenFailure: return "device not functioning";
    case result::kOsSemTimeout: return "key does not answer (time-out)";
    default: return nullptr;
  }
}

}  // namespace

// Goes from exact to general: named codes, then small values, then codes recognised by their lower
// or upper 16 bits, and last the bare number. Because of this order a named code that also fits a
// later range keeps its own text.
std::string ResultDescription(uint32_t u4Result) {
  switch (u4Result) {
    case result::kOk: return "success";
    case result::kUnexpectedReply: return "reply not as expected";
    case result::kNotAvailable: return "operation not available on this key";
    case result::kBufferTooSmall: return "buffer too small";
    case result::kBadArgument: return "bad parameter";
    case result::kResetTimeout: return "reset: no touch in time";
    case result::kResetNotAllowed: return "reset refused: not within 10 seconds of power-up";
    case result::kAccountListFull: return "the key holds more accounts than can be listed; the first ones are shown";
    case result::kAccountListCut: return "the key's account list is malformed; the accounts before the fault are shown";
    case result::kLegacyBadTemplate: return "template identifier refused";
    case result::kFingerprintMismatch: return "fingerprint did not match";
    case result::kBadTokenHead: return "token reply of an unexpected form";
    case result::kMalformedChunk: return "malformed reply chunk";
    case result::kCancelled: return "cancelled";
    case result::kWaitTimedOut: return "timed out";
    case result::kWaitFailed: return "wait failed";
    case result::kOutOfMemory: return "out of memory";
    case result::kCryptoFailed: return "crypto operation failed";
    case result::kCipherLength: return "cipher input length not a multiple of the block size";
    case result::kOutputTooSmall: return "output buffer too small";
    case result::kCryptoBadArgument: return "bad argument to the crypto or support library";
    case result::kWaitTimeout: return "wait timed out";
    case result::kMutexMissing: return "named mutex missing";
    case result::kKeyBusy: return "key busy: another operation is using it";
    case result::kReaderCannotCarry:
      return "the reader refuses long commands and the key does not take them in parts";
    case pcsc::code::kTimeout: return "the key did not answer in time";
    case pcsc::code::kResetCard: return "the key was reset by another program; the operation did not complete";
    case pcsc::code::kRemovedCard: return "the key was taken off the reader; the operation did not complete";
    case pcsc::code::kUnpoweredCard: return "the key was powered down; the operation did not complete";
    case result::kTransportFailure: return "transport failure";
    case result::kOsDeviceNotConnected: return "device not connected";
    default: break;
  }
  if (u4Result <= 0xFF) {
    // Small values are CTAP2 status bytes, or system errors from opening
    // the device; the code alone cannot tell which.
    const char* name = CtapStatusName(u4Result);
    // Both tables are asked, since one number can have a name in each. 0x31 starts with "CTAP2
    // status 0x31 (PIN invalid)", and a match in the second table is added after it. A number
    // found in neither is shown without a name.
    const char* system = SystemErrorName(u4Result);
    char buf[64];
    std::snprintf(buf, sizeof buf, "CTAP2 status 0x%02X", u4Result);
    std::string text = name != nullptr ? std::string(buf) + " (" + name + ")" : std::string(buf);
    if (system != nullptr) text += std::string(" or system error: ") + system;
    return text;
  }
  // The upper half may hold anything here. These two tests must stay ahead of the status word
  // test, or a cancel whose upper half is kStatusWordBase would read as "APDU refused with status
  // word 6FF8".
  if ((u4Result & 0xFFFF) == 0x6FF8) return "cancelled";
  if ((u4Result & 0xFFFF) == 0x6FF9) return "timed out";
  // The upper half marks the code as a status word and the lower half is the word itself, so a
  // lower half of 0x6A82 prints as 6A82.
  if ((u4Result & 0xFFFF0000u) == result::kStatusWordBase) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "APDU refused with status word %04X", u4Result & 0xFFFF);
    return buf;
  }
  return "error " + Hex8(u4Result);
}

// An empty return is a signal to ResultTextOrDescription to use the description. A text added to a
// case therefore hides the description for the codes it covers.
std::string ResultText(ResultContext context, uint32_t u4Result) {
  switch (context) {
    case ResultContext::SetPin:
      return u4Result == 0 ? "PIN successfully set!" : "Set PIN failed!";
    case ResultContext::ChangePin:
      if (u4Result == 0) return "PIN successfully changed!";
      if (const char* t = PinStatusText(u4Result)) return t;
      return "Changing PIN failed!";
    case ResultContext::GetPinToken:
      if (u4Result == 0) return "";
      if (const char* t = PinStatusText(u4Result)) return t;
      return "Operation failed!";
    case ResultContext::VerifyPinForConfig:
      return u4Result == 0 ? "" : "Verify PIN failed!";
    case ResultContext::Reset:
      switch (u4Result) {
        case 0: return "Device reset successfully!";
        case result::kResetTimeout: return kTimeOut;
        case result::kResetNotAllowed: return "Please reset within 10 seconds of powering up of the device!";
        default: return "Resetting device failed!";
      }
    case ResultContext::ToggleAlwaysUv:
      if (u4Result == 0) return "Operate successfully!";
      return u4Result == result::kNotAvailable ? kFidoDisabled : "Operate failed!";
    case ResultContext::SetMinPinLength:
      return u4Result == 0 ? "Set mininum Pin length successfully!" : "Set mininum Pin length failed!";
    case ResultContext::Fingerprint:
      if (u4Result == 0) return "";
      // Compared in full, unlike the two tests after it, which look at the lower 16 bits and so
      // accept any upper half.
      if (u4Result == result::kFingerprintMismatch) return "Fingerprint is incorrect.\nYou have %d times left.";
      if ((u4Result & 0xFFFF) == 0x6FF9) return kTimeOut;
      if ((u4Result & 0xFFFF) == 0x6FF8) return "";
      if (u4Result == result::kBadTokenHead) return "Operation failed!";
      return "";
    case ResultContext::WriteHotp:
      return u4Result == 0 ? "Secret key written successfully!" : "Writing secret key failed!";
    case ResultContext::GenerateSeed:
      return u4Result == 0 ? "" : "Generating seed failed!";
    case ResultContext::DeleteHotp:
      return u4Result == 0 ? "Deleted the secret key successfully!" : "";
    case ResultContext::NumericKeypad:
      return u4Result == 0 ? "Set successfully!" : "This function cannot be supported!";
    case ResultContext::AddAccount:
      return u4Result == 0 ? "" : "Add account failed!";
    case ResultContext::OtpCode:
      // The upper half must be non-zero as well: 0x16FF9 gives "Time out", while a bare 0x6FF9
      // gives no text and is left to the description.
      return (u4Result & 0xFFFF) == 0x6FF9 && u4Result > 0xFFFF ? "Time out" : "";
    case ResultContext::Generic:
      break;
  }
  // Among the listed contexts Generic alone gets here, as the other cases return. Two codes still
  // have a program text; the rest, success included, are left to the description.
  if (u4Result == result::kNotAvailable) return kFidoDisabled;
  if (u4Result == result::kBadTokenHead) return "Operation failed!";
  return "";
}

std::string ResultTextOrDescription(ResultContext context, uint32_t u4Result) {
  // Where the key could not be reached as a whole (busy, lost to another
  // program, mute, a reader that cannot carry the command) no program text
  // says more than the description does.
  switch (u4Result) {
    // These codes win over the operation's text: a busy key under SetPin reads "key busy: another
    // operation is using it" instead of "Set PIN failed!". A code outside this list, such as
    // kTransportFailure, still gets the operation's text where there is one.
    case result::kKeyBusy:
    case result::kReaderCannotCarry:
    case pcsc::code::kTimeout:
    case pcsc::code::kResetCard:
    case pcsc::code::kRemovedCard:
    case pcsc::code::kUnpoweredCard:
      return ResultDescription(u4Result);
    default:
      break;
  }
  std::string text = ResultText(context, u4Result);
  return text.empty() ? ResultDescription(u4Result) : text;
}

std::string ErrorLine(ResultContext context, uint32_t u4Result) {
  // ChangePin with 0x31 gives "error: PIN is invalid! (u4Result=0x00000031)". Success is not
  // filtered out, so the caller decides when a line is an error.
  return "error: " + ResultTextOrDescription(context, u4Result) + " (u4Result=" + Hex8(u4Result) + ")";
}

}  // namespace vireo
