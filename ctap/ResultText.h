// The one table of result codes and of the texts the programs show for them.
// The companion, the configuration tool and the vireo CLI all take their
// messages from here.
#pragma once
#include <cstdint>
#include <string>

namespace vireo {

// A short description of any result code, for logs and for the CLI where
// no program text exists.
std::string ResultDescription(uint32_t u4Result);

// The operation whose outcome is being shown; where the programs show
// different texts for one code, the operation decides.
enum class ResultContext {
  SetPin,              // "PIN successfully set!" / "Set PIN failed!"
  ChangePin,           // "PIN successfully changed!" / PIN texts / "Changing PIN failed!"
  GetPinToken,         // companion's token requests: PIN texts / "Operation failed!"
  VerifyPinForConfig,  // tool's token request before a configuration command
  Reset,               // "Device reset successfully!" / "Time out!" / ...
  ToggleAlwaysUv,      // "Operate successfully!" / "Operate failed! ..." / "Operate failed!"
  SetMinPinLength,     // "Set mininum Pin length successfully!" / "... failed!"
  Fingerprint,         // fingerprint pages: "Fingerprint is incorrect." etc.
  // One-time passwords (HOTP page, TOTP page, add-account dialog).
  WriteHotp,           // "Secret key written successfully!" / "Writing secret key failed!"
  GenerateSeed,        // "" / "Generating seed failed!"
  DeleteHotp,          // "Deleted the secret key successfully!" / ""
  NumericKeypad,       // "Set successfully!" / "This function cannot be supported!"
  AddAccount,          // "" / "Add account failed!"
  OtpCode,             // a code fetch: "Time out" when nobody pressed the button
  Generic,             // no program text: the description
};

// The text shown after `context` ended with `u4Result` (0 gives the success
// text, empty where the programs show none). Fingerprint mismatch texts
// keep their "%d" for the caller's retry count.
std::string ResultText(ResultContext context, uint32_t u4Result);

// The text for the CLI's error line: the program text where one exists,
// else the description.
std::string ResultTextOrDescription(ResultContext context, uint32_t u4Result);

// "error: TEXT (u4Result=0xXXXXXXXX)"
std::string ErrorLine(ResultContext context, uint32_t u4Result);

}  // namespace vireo
