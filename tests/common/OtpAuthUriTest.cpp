// The otpauth URI parser over the shapes that services and QR codes hand
// out: with and without issuer, escaped characters, parameters in any order
// and case, and the URIs the key cannot reproduce.
#include <gtest/gtest.h>

#include <string>

#include "support/OtpAuthUri.h"

namespace vireo {
namespace {

struct Accepted {
  const char* uri;
  bool isTotp;
  const char* issuer;
  const char* name;
  const char* secret;
  int32_t algorithm;
  int32_t digits;
  int32_t period;
};

TEST(OtpAuthUriTest, AcceptsRealWorldShapes) {
  const Accepted cases[] = {
      // The Key URI format's own example.
      {"otpauth://totp/Example:alice@google.com?secret=JBSWY3DPEHPK3PXP&issuer=Example", true, "Example",
       "alice@google.com", "JBSWY3DPEHPK3PXP", 1, 6, 30},
      // No issuer anywhere: the label is the name.
      {"otpauth://totp/alice@example.com?secret=JBSWY3DPEHPK3PXP", true, "", "alice@example.com",
       "JBSWY3DPEHPK3PXP", 1, 6, 30},
      // Issuer only as a parameter.
      {"otpauth://totp/bob?issuer=ACME%20Corp&secret=JBSWY3DPEHPK3PXP", true, "ACME Corp", "bob",
       "JBSWY3DPEHPK3PXP", 1, 6, 30},
      // Escaped colon and space after it; parameters in another order; SHA256, 8 digits, 60 s.
      {"otpauth://totp/ACME%20Co%3A%20john.doe%40email.com?period=60&digits=8&algorithm=SHA256&"
       "secret=HXDMVJECJJWSRB3HWIZR4IFUGFTMXBOZ&issuer=ACME%20Co",
       true, "ACME Co", "john.doe@email.com", "HXDMVJECJJWSRB3HWIZR4IFUGFTMXBOZ", 2, 8, 60},
      // Parameter names in any case, lower-case secret with padding and spaces.
      {"OTPAUTH://TOTP/GitHub:octocat?SECRET=jbsw%20y3dp%20ehpk%203pxp====&Issuer=GitHub&Algorithm=sha1", true,
       "GitHub", "octocat", "JBSWY3DPEHPK3PXP", 1, 6, 30},
      // The issuer parameter wins over the label's; unknown parameters are ignored.
      {"otpauth://totp/Old%20Name:carol?secret=JBSWY3DPEHPK3PXP&issuer=New%20Name&image=https%3A%2F%2Fx.example"
       "%2Fa.png&color=red",
       true, "New Name", "carol", "JBSWY3DPEHPK3PXP", 1, 6, 30},
      // UTF-8 escapes are decoded to their bytes.
      {"otpauth://totp/B%C3%A4ckerei:j%C3%BCrgen?secret=JBSWY3DPEHPK3PXP", true, "B\xC3\xA4""ckerei",
       "j\xC3\xBCrgen", "JBSWY3DPEHPK3PXP", 1, 6, 30},
      // Counter-based, counter 0; period 1 whatever the URI says.
      {"otpauth://hotp/Example:dave?secret=JBSWY3DPEHPK3PXP&counter=0&period=45&digits=8", false, "Example",
       "dave", "JBSWY3DPEHPK3PXP", 1, 8, 1},
      // A plus sign is a plus sign; a trailing newline and a fragment are dropped.
      {"otpauth://totp/Bank+Co:eve?secret=JBSWY3DPEHPK3PXP#frag\n", true, "Bank+Co", "eve", "JBSWY3DPEHPK3PXP", 1,
       6, 30},
      // Empty pairs between ampersands.
      {"otpauth://totp/x?&&secret=JBSWY3DPEHPK3PXP&", true, "", "x", "JBSWY3DPEHPK3PXP", 1, 6, 30},
  };
  for (const Accepted& c : cases) {
    OtpAuthAccount account;
    std::string error;
    ASSERT_TRUE(ParseOtpAuthUri(c.uri, account, error)) << c.uri << ": " << error;
    EXPECT_EQ(account.isTotp, c.isTotp) << c.uri;
    EXPECT_EQ(account.issuer, c.issuer) << c.uri;
    EXPECT_EQ(account.name, c.name) << c.uri;
    EXPECT_STREQ(account.Secret(), c.secret) << c.uri;
    EXPECT_EQ(account.algorithm, c.algorithm) << c.uri;
    EXPECT_EQ(account.digits, c.digits) << c.uri;
    EXPECT_EQ(account.period, c.period) << c.uri;
  }
}

struct Refused {
  const char* uri;
  const char* errorPart;  // the message names the problem
};

TEST(OtpAuthUriTest, RefusesWhatTheKeyCannotReproduce) {
  const Refused cases[] = {
      {"", "otpauth://"},
      {"https://example.com/?secret=JBSWY3DPEHPK3PXP", "otpauth://"},
      {"otpauth-migration://offline?data=CjEKCkhlbGxv", "otpauth://"},
      {"otpauth://totp", "label"},
      {"otpauth://motp/x?secret=JBSWY3DPEHPK3PXP", "neither totp nor hotp"},
      {"otpauth://totp/Example:alice", "no secret"},
      {"otpauth://totp/Example:alice?issuer=Example", "no secret"},
      {"otpauth://totp/Example:alice?secret=", "no secret"},
      {"otpauth://totp/Example:alice?secret====", "no secret"},
      {"otpauth://totp/Example:alice?secret=JBSWY3DP1HPK3PXP", "Base32"},
      {"otpauth://totp/Example:alice?secret=A", "too short"},
      {"otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP&digits=7", "6 or 8"},
      {"otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP&digits=", "6 or 8"},
      {"otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP&digits=06", "6 or 8"},
      {"otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP&algorithm=SHA512", "SHA512"},
      {"otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP&algorithm=MD5", "SHA1 or SHA256"},
      {"otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP&period=15", "30 or 60"},
      {"otpauth://hotp/Example:alice?secret=JBSWY3DPEHPK3PXP&counter=5", "starts at 5"},
      {"otpauth://hotp/Example:alice?secret=JBSWY3DPEHPK3PXP&counter=x", "not a number"},
      {"otpauth://totp/Example:?secret=JBSWY3DPEHPK3PXP", "names no account"},
      {"otpauth://totp/?secret=JBSWY3DPEHPK3PXP&issuer=X", "names no account"},
      {"otpauth://totp/Example:al%2ice?secret=JBSWY3DPEHPK3PXP", "percent escape"},
      {"otpauth://totp/Example:alice%?secret=JBSWY3DPEHPK3PXP", "percent escape"},
      {"otpauth://totp/Example:al%00ice?secret=JBSWY3DPEHPK3PXP", "percent escape"},
      {"otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP&issuer=%G0", "percent escape"},
      {"otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP&secret=JBSWY3DPEHPK3PXP", "twice"},
      {"otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP&Digits=6&DIGITS=8", "twice"},
  };
  for (const Refused& c : cases) {
    OtpAuthAccount account;
    std::string error;
    EXPECT_FALSE(ParseOtpAuthUri(c.uri, account, error)) << c.uri;
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.uri << ": " << error;
    EXPECT_STREQ(account.Secret(), "") << c.uri << ": a refused URI leaves no secret behind";
  }
}

TEST(OtpAuthUriTest, NamesAndSecretsAtTheirLimits) {
  const std::string name64(64, 'n'), issuer64(64, 'i');
  const std::string secret64Bytes(103, 'A');  // 103 Base32 characters: 64 bytes
  OtpAuthAccount account;
  std::string error;
  EXPECT_TRUE(ParseOtpAuthUri("otpauth://totp/" + issuer64 + ":" + name64 + "?secret=" + secret64Bytes, account,
                              error))
      << error;
  EXPECT_EQ(account.name.size(), 64u);
  EXPECT_EQ(account.issuer.size(), 64u);

  EXPECT_FALSE(ParseOtpAuthUri("otpauth://totp/" + name64 + "n?secret=JBSWY3DPEHPK3PXP", account, error));
  EXPECT_NE(error.find("account name"), std::string::npos) << error;
  EXPECT_FALSE(
      ParseOtpAuthUri("otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&issuer=" + issuer64 + "i", account, error));
  EXPECT_NE(error.find("issuer"), std::string::npos) << error;
  // Four characters in UTF-8 escapes count as their bytes: 22 x 3 = 66 bytes.
  std::string wide;
  for (int i = 0; i < 22; ++i) wide += "%E2%82%AC";
  EXPECT_FALSE(ParseOtpAuthUri("otpauth://totp/" + wide + "?secret=JBSWY3DPEHPK3PXP", account, error));
  EXPECT_FALSE(ParseOtpAuthUri("otpauth://totp/x?secret=" + secret64Bytes + "AA", account, error));
  EXPECT_NE(error.find("64 bytes"), std::string::npos) << error;
}

}  // namespace
}  // namespace vireo
