/*
 * Checks how a numeric result becomes words, at three levels: the text an operation shows, the
 * complete error line, and a general description of the code. The same number can read differently
 * by operation: 0x32 is a blocked PIN when changing it but a plain verification failure before
 * configuration. The error line takes the operation's text where one applies, falls back to the
 * description otherwise, and ends with the code in eight hex digits. The checks are plain calls
 * with no key and no shared state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "ctap/ResultText.h"

namespace vireo {
namespace {

// Each row pins one exact text, so changing a message means changing its row as well. Codes with
// no text of their own in an operation get its general failure text, as 0x33 does for a PIN
// change. The %d in the fingerprint row is left in place, for the caller to fill in.
TEST(ResultText, TextsPerOperation) {
  struct Case {
    ResultContext context;
    uint32_t result;
    const char* text;
  } cases[] = {
      {ResultContext::ChangePin, 0, "PIN successfully changed!"},
      {ResultContext::ChangePin, 0x31, "PIN is invalid!"},
      {ResultContext::ChangePin, 0x32, "PIN has been blocked!"},
      {ResultContext::ChangePin, 0x34, "PIN has failed more than 3 times,please unplug and try again!"},
      {ResultContext::ChangePin, 0x33, "Changing PIN failed!"},
      {ResultContext::ChangePin, 1, "Changing PIN failed!"},
      {ResultContext::GetPinToken, 0x31, "PIN is invalid!"},
      {ResultContext::GetPinToken, 0x34, "PIN has failed more than 3 times,please unplug and try again!"},
      {ResultContext::GetPinToken, 0x8001, "Operation failed!"},
      {ResultContext::GetPinToken, 0xFFFFFFFF, "Operation failed!"},
      {ResultContext::VerifyPinForConfig, 0x31, "Verify PIN failed!"},
      {ResultContext::VerifyPinForConfig, 0x32, "Verify PIN failed!"},
      {ResultContext::SetPin, 0, "PIN successfully set!"},
      {ResultContext::SetPin, 1, "Set PIN failed!"},
      {ResultContext::SetPin, 0xE0616A80, "Set PIN failed!"},
      {ResultContext::Reset, 0, "Device reset successfully!"},
      {ResultContext::Reset, 0x1010, "Time out!"},
      {ResultContext::Reset, 0x1011, "Please reset within 10 seconds of powering up of the device!"},
      {ResultContext::Reset, 1, "Resetting device failed!"},
      {ResultContext::Reset, 0xFFFFFFFF, "Resetting device failed!"},
      {ResultContext::ToggleAlwaysUv, 0, "Operate successfully!"},
      {ResultContext::ToggleAlwaysUv, 2, "Operate failed! FIDO apply must be enable."},
      {ResultContext::ToggleAlwaysUv, 1, "Operate failed!"},
      {ResultContext::SetMinPinLength, 0, "Set mininum Pin length successfully!"},
      {ResultContext::SetMinPinLength, 2, "Set mininum Pin length failed!"},
      {ResultContext::Fingerprint, 0x2002, "Fingerprint is incorrect.\nYou have %d times left."},
      {ResultContext::Fingerprint, 0xE0616FF9, "Time out!"},
      {ResultContext::Fingerprint, 0xE0616FF8, ""},
  };
  // EXPECT lets the loop go on, so one run reports all wrong rows. The context is printed before
  // std::hex takes effect and so appears in decimal, the result in hex.
  for (const auto& c : cases) {
    EXPECT_EQ(ResultText(c.context, c.result), c.text) << static_cast<int>(c.context) << " " << std::hex << c.result;
  }
}

TEST(ResultText, ErrorLineFallsBackToTheDescription) {
  EXPECT_EQ(ErrorLine(ResultContext::ChangePin, 0x31), "error: PIN is invalid! (u4Result=0x00000031)");
  // The generic context has no words for this code, so the description is used; it takes the
  // status word from the low 16 bits, 0xE0616A83 giving 6A83.
  EXPECT_EQ(ErrorLine(ResultContext::Generic, 0xE0616A83),
            "error: APDU refused with status word 6A83 (u4Result=0xE0616A83)");
  EXPECT_EQ(ErrorLine(ResultContext::Generic, 0x1001), "error: bad parameter (u4Result=0x00001001)");
  EXPECT_EQ(ErrorLine(ResultContext::Generic, 2), "error: Operate failed! FIDO apply must be enable. (u4Result=0x00000002)");
  // A key that could not be reached as a whole says why, whatever the operation.
  EXPECT_EQ(ErrorLine(ResultContext::ChangePin, 0xE0600020),
            "error: key busy: another operation is using it (u4Result=0xE0600020)");
  EXPECT_EQ(ErrorLine(ResultContext::SetPin, 0x80100068),
            "error: the key was reset by another program; the operation did not complete (u4Result=0x80100068)");
  EXPECT_EQ(ErrorLine(ResultContext::Fingerprint, 0xE0600021),
            "error: the reader refuses long commands and the key does not take them in parts (u4Result=0xE0600021)");
}

TEST(ResultDescription, EveryFamilyHasWords) {
  // A mix of known codes and one arbitrary value, 0x12345678: a code nobody has listed must still
  // give some words and not an empty line.
  for (uint32_t code : {0u, 1u, 2u, 0x1000u, 0x1001u, 0x1010u, 0x1011u, 0x2001u, 0x2002u, 0x8001u, 0x80619FFBu,
                        0x2Cu, 0x37u, 0x79u, 0xE0600003u, 0xE0616FF9u, 0xFFFFFFFFu, 1167u, 0x12345678u}) {
    const std::string text = ResultDescription(code);
    EXPECT_FALSE(text.empty()) << std::hex << code;
  }
  // Only a part of the text is looked for, so the wording around it may change freely.
  EXPECT_NE(ResultDescription(0x37).find("PIN policy violation"), std::string::npos);
  EXPECT_NE(ResultDescription(5).find("access denied"), std::string::npos);
  // The status a key gives for a token permission it does not grant.
  EXPECT_NE(ResultDescription(0x40).find("unauthorized permission"), std::string::npos);
  // The fingerprint waits of the standard protocol keep the older keys' low 16 bits.
  EXPECT_EQ(ResultText(ResultContext::Fingerprint, 0x6FF9), "Time out!");
  // The description names the cancellation, whereas the table above expects an empty text for a
  // cancelled fingerprint operation, which shows the user nothing.
  EXPECT_EQ(ResultDescription(0x6FF8), "cancelled");
}

}  // namespace
}  // namespace vireo
