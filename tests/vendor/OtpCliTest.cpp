// `vireo hotp` and `vireo totp` run as a program against the virtual key:
// codes checked against an RFC 4226/6238 computation of the test's own,
// otpauth URIs and QR images turned into accounts with every value they
// carry, secrets read only from standard input and never printed, and the
// refusals that reach no key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/VirtualKeyFixture.h"

namespace vireo {
namespace {

namespace vkns = ::vireo::vk;
using Bytes = std::vector<uint8_t>;

// Drives the hotp and totp commands of the vireo binary end to end and compares the codes it
// prints with ones computed here through OpenSSL. Each run feeds standard input from a file, gives
// the child a fixed environment and collects its exit code and output. The fixture starts one key
// per test, and successive runs within a test share that key, so accounts and counters carry over
// from one command to the next. Time-based checks note the clock before and after a run and accept
// a code from that span.
struct CliRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// RFC 4226 with the secret as raw bytes: the test's own reference.
std::string Hotp(const std::string& secret, uint64_t counter, int digits, const char* digest = "SHA1") {
  uint8_t message[8];
  // The counter goes into the MAC most significant byte first: i = 0 shifts by 56 and i = 7 by 0.
  for (int i = 0; i < 8; ++i) message[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  uint8_t mac[EVP_MAX_MD_SIZE];
  size_t length = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, secret.data(), secret.size(), message, sizeof message, mac,
            sizeof mac, &length);
  // The low four bits of the last MAC byte choose where to read, so the offset is at most 15 and
  // the four bytes end at index 18, inside even a 20-byte SHA-1 MAC.
  const int offset = mac[length - 1] & 0x0F;
  // Masking the first byte with 0x7F leaves a 31-bit number, so the sign bit never matters.
  uint64_t value = ((mac[offset] & 0x7Fu) << 24) | (mac[offset + 1] << 16) | (mac[offset + 2] << 8) | mac[offset + 3];
  uint64_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(value % modulus);
  // Leading zeros are restored because to_string drops them: a remainder of 1234 with six digits
  // becomes 001234. For the RFC secret at counter 0 the value is 1284755224, whose remainder by
  // 1000000 is 755224.
  return std::string(static_cast<size_t>(digits) - code.size(), '0') + code;
}

uint64_t Now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Whether `code` is the TOTP code of some second in [from, to].
bool TotpCodeWithin(const std::string& code, const std::string& secret, uint64_t from, uint64_t to, uint32_t period,
                    int digits, const char* digest = "SHA1") {
  // Stepping through counters instead of seconds tests each period once. With a period of 30, from
  // 59 to 61 covers counters 1 and 2, so a run that crosses a period boundary still passes.
  for (uint64_t counter = from / period; counter <= to / period; ++counter) {
    if (Hotp(secret, counter, digits, digest) == code) return true;
  }
  return false;
}

// "name":"value" out of the CLI's one-line JSON.
std::string JsonString(const std::string& json, const std::string& key, size_t from = 0) {
  const std::string marker = "\"" + key + "\":\"";
  const size_t at = json.find(marker, from);
  // The marker includes the opening quote, so a numeric field also yields this text. It keeps an
  // absent field apart from one that is present but empty, a difference the touch test relies on.
  if (at == std::string::npos) return "<missing>";
  const size_t start = at + marker.size();
  // The value ends at the next quote and escapes are not decoded, so this suits only values
  // without escaped quotes.
  return json.substr(start, json.find('"', start) - start);
}

// The same 20 bytes in two forms: raw for the reference computation, and Base32 (32 characters of
// 5 bits) for the CLI's input.
const std::string kRfcSecret = "12345678901234567890";
const std::string kRfcSecretBase32 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

class OtpCli : public test::VirtualKeyFixture {
 protected:
  void SetUp() override {
    // The base SetUp runs first, because the key and the directory used below come from that
    // fixture.
    test::VirtualKeyFixture::SetUp();
    // A CTAPHID key with the account store: quick exchanges.
    key_ = &StartKey("pro");
    // Temporary files get a directory apart from the cli.* files, so that a test can require it to
    // be empty after a run.
    tmp_ = VhidDir() + "/tmp";
    std::filesystem::create_directory(tmp_);
  }

  // Runs vireo with `input` on standard input and TMPDIR in the test's directory.
  CliRun Vireo(const std::vector<std::string>& args, const std::string& input = "") {
    const std::string inPath = VhidDir() + "/cli.in", outPath = VhidDir() + "/cli.out",
                      errPath = VhidDir() + "/cli.err";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child opens it. An empty input gives the child end of file at once.
    std::ofstream(inPath) << input;
    std::vector<std::string> argv = {VIREO_CLI_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    // This list replaces the inherited environment instead of adding to it, so settings of the
    // user running the tests do not reach the CLI. The PC/SC socket name points into the test
    // directory, which keeps the client library away from the system's daemon.
    std::vector<std::string> environment = {"VIREO_VHID_DIR=" + VhidDir(), "TMPDIR=" + tmp_,
                                            "PCSCLITE_CSOCK_NAME=" + VhidDir() + "/no-pcscd"};
#ifdef VIREO_QR_BIN
    environment.push_back(std::string("VIREO_QR_HELPER=") + VIREO_QR_BIN);
#endif
    // Passed on only when set, so an unset variable stays unset in the child and does not become
    // an empty one.
    if (const char* iv = std::getenv("VIREO_ACCOUNT_IV")) environment.push_back(std::string("VIREO_ACCOUNT_IV=") + iv);
    std::vector<char*> envp;
    // Every addition to environment must come before this loop, since growing the vector later
    // could leave these pointers dangling.
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int in = open(inPath.c_str(), O_RDONLY);
      const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      execve(raw[0], raw.data(), envp.data());
      _exit(127);
    }
    CliRun run;
    if (pid < 0) return run;
    int status = 0;
    waitpid(pid, &status, 0);
    // As a shell would report it, death by a signal becomes 128 plus the signal number.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadWhole(outPath);
    run.err = ReadWhole(errPath);
    return run;
  }

  // Whether the host sent any account write or query (80 C5 05 ..).
  bool AccountCommandSent() {
    for (const auto& entry : key_->Trace()) {
      // A body is a report id and 64 bytes. That puts the channel at 1 to 4, the command at 5, the
      // length at 6 and 7 and the APDU at 8. These offsets hold for CTAPHID framing only, so a key
      // on another transport would need different ones.
      if (entry.direction != vkns::TraceDirection::HostToKey || entry.body.size() != 65) continue;
      const Bytes& b = entry.body;
      if (b[5] == 0xC1 && b[8] == 0x80 && b[9] == 0xC5 && b[10] == 0x05) return true;
    }
    return false;
  }

  vkns::VirtualKey* key_ = nullptr;
  std::string tmp_;
};

TEST_F(OtpCli, TimeBasedAccountsGiveTheRfcCodes) {
  const CliRun add = Vireo({"--secret-stdin", "totp", "add", "alice", "--issuer", "Example Co", "--digits", "8"},
                           kRfcSecretBase32 + "\n");
  ASSERT_EQ(add.exitCode, 0) << add.err;
  // The secret must not be echoed on either output stream, whether in the success text or in a
  // prompt.
  EXPECT_EQ(add.out.find(kRfcSecretBase32), std::string::npos);
  EXPECT_EQ(add.err.find(kRfcSecretBase32), std::string::npos);

  const uint64_t before = Now();
  const CliRun list = Vireo({"--json", "totp", "list"});
  const uint64_t after = Now();
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(JsonString(list.out, "issuer"), "Example Co");
  EXPECT_EQ(JsonString(list.out, "name"), "alice");
  EXPECT_NE(list.out.find("\"isTotp\":1,\"algorithm\":1,\"period\":30,\"digits\":8,\"touch\":0"), std::string::npos)
      << list.out;
  // The algorithm value 1 expected above goes with SHA1, the helper's default digest.
  EXPECT_TRUE(TotpCodeWithin(JsonString(list.out, "code"), kRfcSecret, before, after, 30, 8)) << list.out;

  // A single code may be the next period's, within its last five seconds.
  const uint64_t codeBefore = Now();
  const CliRun code = Vireo({"totp", "code", "alice", "--issuer", "Example Co"});
  const uint64_t codeAfter = Now();
  ASSERT_EQ(code.exitCode, 0) << code.err;
  ASSERT_FALSE(code.out.empty());
  // The last character is the newline. Adding 30 seconds to the end of the span admits the next
  // period's code.
  EXPECT_TRUE(TotpCodeWithin(code.out.substr(0, code.out.size() - 1), kRfcSecret, codeBefore, codeAfter + 30, 30, 8))
      << code.out;

  EXPECT_EQ(Vireo({"totp", "code", "alice"}).exitCode, 1) << "another issuer is another account";
  EXPECT_EQ(Vireo({"totp", "delete", "alice", "--issuer", "Example Co", "--force"}).exitCode, 0);
  const CliRun empty = Vireo({"totp", "list"});
  EXPECT_EQ(empty.exitCode, 0);
  EXPECT_EQ(empty.out, "No accounts\n");
}

TEST_F(OtpCli, CounterBasedAccountsGiveTheRfcCodesInTurn) {
  // Lower case and grouping by spaces must decode to the same secret as the plain Base32 constant,
  // or the codes below would differ.
  ASSERT_EQ(Vireo({"--secret-stdin", "totp", "add", "ctr", "--hotp"}, "gezd gnbv gy3t qojq gezd gnbv gy3t qojq\n").exitCode,
            0);
  // Codes for counters 0, 1 and 2. Each request moves the account's counter on by one, so an extra
  // code request before or within the loop would shift all that follow.
  const char* expected[] = {"755224", "287082", "359152"};
  for (const char* code : expected) {
    const CliRun run = Vireo({"--json", "totp", "code", "ctr"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, std::string("{\"code\":\"") + code + "\"}\n");
  }
  ASSERT_EQ(Vireo({"totp", "reset", "--force"}).exitCode, 0);
  EXPECT_TRUE(key_->State().otp.accounts.empty());
}

TEST_F(OtpCli, UriAccountsKeepEveryValueTheUriGives) {
  // A label with an escaped colon and space: the fixed-offset cut of the old
  // dialog would have kept "%20" and lost the algorithm, digits and period.
  const std::string uri =
      "otpauth://totp/ACME%20Co%3A%20john%40example.com?period=60&digits=8&algorithm=SHA256&"
      "secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA&issuer=ACME%20Co";
  const uint64_t before = Now();
  const CliRun add = Vireo({"totp", "add-uri"}, uri + "\n");
  ASSERT_EQ(add.exitCode, 0) << add.err;
  const CliRun list = Vireo({"--json", "totp", "list"});
  const uint64_t after = Now();
  EXPECT_EQ(JsonString(list.out, "issuer"), "ACME Co");
  EXPECT_EQ(JsonString(list.out, "name"), "john@example.com");
  EXPECT_NE(list.out.find("\"algorithm\":2,\"period\":60,\"digits\":8"), std::string::npos) << list.out;
  // The URI's 52 Base32 characters carry 260 bits: these 32 bytes and four left-over bits.
  // Checking with SHA256 and a period of 60 shows that the key computes with the URI's values and
  // does not merely list them.
  EXPECT_TRUE(TotpCodeWithin(JsonString(list.out, "code"), "12345678901234567890123456789012", before, after, 60, 8,
                             "SHA256"))
      << list.out;
}

TEST_F(OtpCli, RefusedInputReachesNoKey) {
  // Drops the reports from the key's start, so the check after the loop sees only what these runs
  // sent.
  key_->ClearTrace();
  const struct {
    std::vector<std::string> args;
    std::string input;
    // A fragment of the expected error text, which ties each refusal to its own cause; the exit
    // code is 2 in every case.
    std::string message;
  } cases[] = {
      {{"totp", "add-uri"}, "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&algorithm=SHA512\n", "SHA512"},
      {{"totp", "add-uri"}, "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=7\n", "6 or 8"},
      {{"totp", "add-uri"}, "otpauth://totp/x?issuer=Y\n", "no secret"},
      {{"totp", "add-uri"}, "", "no otpauth URI"},
      {{"--secret-stdin", "totp", "add", "n"}, "JBCQP8DG3JKA2BEQ\n", "Invalid format(Require Base32)"},
      {{"--secret-stdin", "totp", "add", "n"}, "\n", "no secret"},
      {{"--secret-stdin", "totp", "add", "n", "--digits", "7"}, "JBFHX9CSUMMI2IFV\n", "6 or 8"},
      {{"--secret-stdin", "totp", "add", "n", "--hotp", "--period", "60"}, "JBFHX9CSUMMI2IFV\n", "no period"},
      {{"--secret-stdin", "totp", "add", std::string(65, 'n')}, "JBFHX9CSUMMI2IFV\n", "64 bytes"},
      {{"--secret-stdin", "hotp", "write", "--digits", "7"}, "JBFHX9CSUMMI2IFV\n", "6 or 8"},
      {{"--secret-stdin", "hotp", "write"}, "not base32!\n", "Invalid format"},
      {{"hotp", "keypad", "maybe"}, "", "on|off"},
      {{"totp", "code"}, "", "usage"},
  };
  for (const auto& c : cases) {
    const CliRun run = Vireo(c.args, c.input);
    EXPECT_EQ(run.exitCode, 2) << c.args.back() << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // The valid sample secrets and the one spoiled by a 1, which is not a Base32 character, share
    // this prefix, so one search covers them all.
    EXPECT_EQ(run.err.find("JBSWY3DP"), std::string::npos) << "a secret in a message: " << run.err;
  }
  EXPECT_FALSE(AccountCommandSent());
  EXPECT_TRUE(key_->State().otp.accounts.empty());
  // The trace check recognises account commands only, so a HOTP slot write that slipped through
  // would show up here, in the key's state.
  EXPECT_TRUE(key_->State().otp.hotp.secret.empty());
}

TEST_F(OtpCli, HotpSlotCommands) {
  const CliRun generated = Vireo({"--json", "hotp", "generate", "--digits", "8", "--no-enter"});
  ASSERT_EQ(generated.exitCode, 0) << generated.err;
  const std::string seed = JsonString(generated.out, "seed");
  // Thirty-two Base32 characters stand for 160 bits, which matches the 20-byte secret found on the
  // key.
  ASSERT_EQ(seed.size(), 32u) << generated.out;
  vkns::KeyState state = key_->State();
  EXPECT_EQ(state.otp.hotp.secret.size(), 20u);
  EXPECT_EQ(state.otp.hotp.u1Digits, 8);
  EXPECT_FALSE(state.otp.typeEnterAfterCode);

  // Lower case, spaces and padding are all accepted; the ten significant characters decode to the
  // six bytes of "foobar".
  const CliRun written = Vireo({"--secret-stdin", "hotp", "write"}, "mzxw 6ytb oi======\n");
  ASSERT_EQ(written.exitCode, 0) << written.err;
  EXPECT_EQ(written.out, "Secret key written successfully!\n");
  // The local state is a copy taken earlier, so it has to be read again after each command that
  // changes the key.
  state = key_->State();
  EXPECT_EQ(std::string(state.otp.hotp.secret.begin(), state.otp.hotp.secret.end()), "foobar");
  // The previous command set eight digits and no Enter. Getting six digits and Enter back shows
  // that a write without options applies the defaults and does not keep the slot's old settings.
  EXPECT_EQ(state.otp.hotp.u1Digits, 6);
  EXPECT_TRUE(state.otp.typeEnterAfterCode);

  EXPECT_EQ(Vireo({"hotp", "keypad", "on"}).out, "Set successfully!\n");
  EXPECT_TRUE(key_->State().otp.numericKeypad);
  EXPECT_EQ(Vireo({"hotp", "enter", "off"}).exitCode, 0);
  EXPECT_FALSE(key_->State().otp.typeEnterAfterCode);
  EXPECT_EQ(Vireo({"hotp", "delete", "--force"}).out, "Deleted the secret key successfully!\n");
  EXPECT_TRUE(key_->State().otp.hotp.secret.empty());
}

TEST_F(OtpCli, TouchAccountCodeWaitsForTheButton) {
  // In manual mode the button counts as pressed only when the test calls Touch.
  key_->SetTouchMode(vkns::TouchMode::Manual);
  ASSERT_EQ(Vireo({"--secret-stdin", "totp", "add", "t", "--touch"}, kRfcSecretBase32 + "\n").exitCode, 0);
  const CliRun list = Vireo({"--json", "totp", "list"});
  // An empty string means that the code field is present without a value; a missing field would
  // read as "<missing>" and fail.
  EXPECT_EQ(JsonString(list.out, "code"), "") << "no code for a touch account in the list";
  // Pressed while the CLI waits.
  std::thread presser([&] {
    // This needs its own thread because Vireo blocks until the child exits. The 20-second limit
    // lets the thread finish even if the key never asks for a touch, so the join below cannot hang
    // on it.
    if (key_->WaitUntilWaitingForTouch(std::chrono::seconds(20))) key_->Touch();
  });
  const CliRun code = Vireo({"totp", "code", "t"});
  presser.join();
  EXPECT_EQ(code.exitCode, 0) << code.err;
  EXPECT_NE(code.err.find("Press the button"), std::string::npos);
  // Six digits and a newline.
  EXPECT_EQ(code.out.size(), 7u) << code.out;
}

#ifdef VIREO_QR_BIN
bool HaveQrencode() {
  const char* path = std::getenv("PATH");
  // An unset PATH is treated as empty, since building a stream from a null pointer is undefined.
  // Empty entries are skipped in the loop.
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/qrencode").c_str(), X_OK) == 0) return true;
  }
  return false;
}

TEST_F(OtpCli, QrImageBecomesAnAccount) {
  if (!HaveQrencode()) GTEST_SKIP() << "qrencode is not installed (scripts/install-deps.sh)";
  // A path with spaces and quotes is only a path: no shell sees it.
  const std::string image = VhidDir() + "/my \"otp\" 'code'; ls.png";
  // The issuer appears only as the label's prefix, so the import has to take "Shop" from there.
  const std::string uri = "otpauth://hotp/Shop:dave?secret=JBFHX9CSUMMI2IFV&digits=8&counter=0";
  const std::vector<std::string> qrencode = {"qrencode", "-o", image, uri};
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> raw;
    for (const auto& a : qrencode) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    // Arguments go to the program as an array, so the quotes and the semicolon in the image path
    // stay literal.
    execvp("qrencode", raw.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const CliRun imported = Vireo({"totp", "import-qr", image});
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  EXPECT_EQ(imported.out, "added: Shop (dave)\n");
  const CliRun code = Vireo({"totp", "code", "dave", "--issuer", "Shop"});
  // JBSWY3DPEHPK3PXP is 16 characters or 80 bits, which decode to these ten bytes. The first code
  // uses counter 0, as the URI says.
  EXPECT_EQ(code.out, Hotp("Hello!\xDE\xAD\xBE\xEF", 0, 8) + "\n");
  // The helper's private directory is gone.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));

  {
    // A white 64 x 64 image without a code.
    std::ofstream pgm(VhidDir() + "/blank.pgm", std::ios::binary);
    // A binary PGM holds a text header, one whitespace byte and then one byte per pixel, here 4096
    // of 0xFF. The enclosing block closes the stream, so the file is complete before the CLI reads
    // it.
    pgm << "P5 64 64 255\n" << std::string(64 * 64, '\xFF');
  }
  const CliRun none = Vireo({"totp", "import-qr", VhidDir() + "/blank.pgm"});
  // An image without a code and an unreadable file both exit with 1 but carry different messages.
  // Neither counts as a usage error, which would be 2.
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.err.find("No QR code detected. Please check the image/screen  and try again."), std::string::npos)
      << none.err;
  const CliRun missing = Vireo({"totp", "import-qr", VhidDir() + "/nothing-here.png"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("cannot read an image"), std::string::npos) << missing.err;
  // Checked again because the failing imports must clean up their temporary files as well.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}
#endif

}  // namespace
}  // namespace vireo
