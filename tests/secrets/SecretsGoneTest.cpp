// After every PIN operation the PIN, the PIN block, the PIN's hash, the
// shared secret of the operation's key agreement and the token are gone
// from the host process's writable memory, and no log line or error text
// carries any of them: through the library (each program's manager slots,
// in a child process stopped after each operation) and through vireo (a
// child process held by ptrace at its exit). After every way an account
// from a QR image or an otpauth URI goes (added, refused by the parser,
// replacing one, refused by the key), its URI and its secret, as Base32
// text and as bytes, are gone in the same way.
//
// The key runs in this process, so it can say which shared secrets and
// tokens it agreed on; the host runs in a child that this process inspects
// through /proc/PID/mem.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/QrHelper.h"
#include "support/CliRun.h"
#include "support/Log.h"
#include "support/OtpAuthUri.h"
#include "support/ProcessMemory.h"
#include "support/ProgramConnection.h"
#include "support/Result.h"
#include "support/Secure.h"
#include "support/VirtualKeyFixture.h"
#include "tinycrypto/Base32.h"
#include "tinycrypto/OxAlg.h"
#include "virtualkey/Ctap2Authenticator.h"
#include "virtualkey/VendorModule.h"

extern char** environ;

namespace vireo {
namespace {

using test::SecretNeedle;

constexpr char kPin[] = "86420975";
constexpr char kNewPin[] = "97531864";
constexpr char kWrongPin[] = "13572468";
constexpr uint32_t kPinLength = 8;

std::vector<uint8_t> Bytes(const char* text) { return std::vector<uint8_t>(text, text + std::strlen(text)); }

// The PIN, its 64-byte block as newPinEnc carries it, and LEFT(SHA-256(PIN), 16).
void AddPinNeedles(const std::string& name, const char* pin, std::vector<SecretNeedle>& needles) {
  needles.push_back({name, Bytes(pin)});
  std::vector<uint8_t> block = Bytes(pin);
  block.resize(64, 0);
  needles.push_back({name + " block", block});
  uint8_t digest[32];
  OxAlgHash(oxalg::kSha256, reinterpret_cast<const uint8_t*>(pin), static_cast<uint32_t>(std::strlen(pin)), digest);
  needles.push_back({name + " hash", std::vector<uint8_t>(digest, digest + 16)});
}

class SecretsGone : public test::VirtualKeyFixture {
 protected:
  // A CTAP 2.1 key whose authenticator this test can ask for the secrets.
  vk::VirtualKey& StartWatchedKey() {
    authenticator_ = std::make_shared<vk::Ctap2Authenticator>();
    return StartKey("ctaphid", [this](vk::KeyOptions& options) {
      options.standardModules = false;
      options.extraModules = {std::make_shared<vk::VendorModule>(), authenticator_};
    });
  }

  // The key's latest shared secret and token, added once each.
  void AddKeySecrets() {
    const vk::SecretBytes shared = authenticator_->LastSharedSecret();
    const vk::SecretBytes token = authenticator_->LastIssuedToken();
    AddOnce("shared secret", std::vector<uint8_t>(shared.data(), shared.data() + shared.size()));
    AddOnce("token", std::vector<uint8_t>(token.data(), token.data() + token.size()));
  }

  void AddOnce(const std::string& kind, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return;
    for (const SecretNeedle& n : needles_) {
      if (n.bytes == bytes) return;
    }
    size_t count = 0;
    for (const SecretNeedle& n : needles_) count += n.name.rfind(kind, 0) == 0 ? 1 : 0;
    needles_.push_back({kind + " " + std::to_string(count + 1), bytes});
  }

  size_t CountOf(const std::string& kind) const {
    size_t count = 0;
    for (const SecretNeedle& n : needles_) count += n.name.rfind(kind, 0) == 0 ? 1 : 0;
    return count;
  }

  // `present`: something the host process keeps for as long as it is
  // connected (the key's path), which the search must find, so that a
  // search that reads nothing cannot pass.
  void ExpectNothingIn(pid_t pid, const std::string& after, const std::string& present) {
    std::vector<SecretNeedle> needles = needles_;
    needles.push_back({"(present)", std::vector<uint8_t>(present.begin(), present.end())});
    const test::MemorySearch search = test::SearchWritableMemory(pid, needles);
    std::vector<test::MemoryFinding> secrets;
    bool presentFound = false;
    for (const test::MemoryFinding& finding : search.findings) {
      if (finding.needle == "(present)") {
        presentFound = true;
      } else {
        secrets.push_back(finding);
      }
    }
    EXPECT_TRUE(presentFound) << "the search did not find what the process holds (" << search.searchedBytes
                              << " bytes searched)";
    EXPECT_TRUE(secrets.empty()) << "after " << after << ":\n" << test::Describe(secrets);
  }

  // The host child stops after each of `steps`, having written its result
  // to `results`: the result is checked, `before` runs (more needles), the
  // child's memory is searched, and it goes on. A child that does not stop
  // as it should is killed, so the test ends instead of waiting for it.
  template <typename Step, size_t N>
  void SearchAfterEachStop(pid_t child, int results, const Step (&steps)[N], const std::string& present,
                           const std::function<void()>& before = {}) {
    const auto oneStop = [&](const Step& step) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
      ASSERT_TRUE(WIFSTOPPED(status)) << step.name << ": the host process ended early, status " << status;
      uint32_t rc = 0xFFFFFFFF;
      ASSERT_EQ(read(results, &rc, sizeof rc), static_cast<ssize_t>(sizeof rc));
      EXPECT_EQ(rc, step.expected) << step.name;
      if (before) before();
      ExpectNothingIn(child, step.name, present);
      kill(child, SIGCONT);
    };
    for (const Step& step : steps) {
      oneStop(step);
      if (HasFatalFailure()) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return;
      }
    }
  }

  std::shared_ptr<vk::Ctap2Authenticator> authenticator_;
  std::vector<SecretNeedle> needles_;
};

// ---------------------------------------------------------------- library

// The child's side: each operation through the program's manager slots,
// its result written to `results`, then the child stops until this process
// has looked. A caller wipes the token it asked for, as the programs do.
struct LibraryStep {
  const char* name;
  uint32_t (*run)(IDevManager&);
  uint32_t expected;
};

const LibraryStep kLibrarySteps[] = {
    {"set-pin", [](IDevManager& m) { return m.FidoSetPin(kPin, kPinLength); }, result::kOk},
    {"pin-token",
     [](IDevManager& m) {
       SecretArray<32> token;
       uint32_t length = token.size();
       return m.FidoGetPinToken(kPin, kPinLength, token.data(), &length);
     },
     result::kOk},
    {"change-pin", [](IDevManager& m) { return m.FidoChangePin(kPin, kPinLength, kNewPin, kPinLength); }, result::kOk},
    {"pin-token-permissions",
     [](IDevManager& m) {
       SecretArray<32> token;
       uint32_t length = token.size();
       return m.FidoGetPinTokenWithPermissions(kNewPin, kPinLength, token.data(), &length);
     },
     result::kOk},
    {"change-pin with a wrong PIN",
     [](IDevManager& m) { return m.FidoChangePin(kWrongPin, kPinLength, kPin, kPinLength); }, 0x31},
};

[[noreturn]] void RunLibraryChild(test::Front front, int go, int results, int logFile) {
  if (logFile >= 0) {
    SetLogSink([logFile](int, const char*, int, std::string_view text) {
      (void)!write(logFile, text.data(), text.size());
      (void)!write(logFile, "\n", 1);
    });
  }
  char path[512] = {};
  if (read(go, path, sizeof path - 1) <= 0) _exit(2);
  {
    test::ProgramConnection connection(front, path);
    if (connection.Manager() == nullptr) _exit(3);
    for (const LibraryStep& step : kLibrarySteps) {
      const uint32_t rc = step.run(*connection.Manager());
      if (write(results, &rc, sizeof rc) != sizeof rc) _exit(4);
      raise(SIGSTOP);
    }
  }
  _exit(0);
}

// The host process is this binary started again, so that it holds nothing
// of this process (whose freed memory still has the PINs of earlier tests
// in it): with VIREO_SECRETS_HOST set to "FRONT GO RESULTS LOG" (file
// descriptors it inherits) it runs the host's side before any test starts.
constexpr char kHostRole[] = "VIREO_SECRETS_HOST";

// This binary started again with `role` (NAME=VALUE) in its environment.
pid_t StartHost(const std::string& role) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return -1;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(role);
  std::vector<char*> rawEnv;
  for (std::string& e : env) rawEnv.push_back(e.data());
  rawEnv.push_back(nullptr);
  char* argv[] = {self, nullptr};
  const pid_t child = fork();
  if (child == 0) {
    execve(self, argv, rawEnv.data());
    _exit(127);
  }
  return child;
}

const bool kStartedAsHost = [] {
  const char* role = std::getenv(kHostRole);
  if (role == nullptr) return false;
  int front = 0, go = -1, results = -1, logFile = -1;
  if (std::sscanf(role, "%d %d %d %d", &front, &go, &results, &logFile) != 4) _exit(5);
  RunLibraryChild(front == 0 ? test::Front::Tool : test::Front::Companion, go, results, logFile);
}();

struct LibraryRun {
  test::Front front;
  test::KeyFace face;
};

class SecretsGoneLibrary : public SecretsGone, public testing::WithParamInterface<LibraryRun> {
 protected:
  test::KeyFace Face() const override { return GetParam().face; }
};

TEST_P(SecretsGoneLibrary, AfterEveryPinOperation) {
  const test::Front front = GetParam().front;
  const std::string logPath = VhidDir() + "/host.log";
  int go[2], results[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(results), 0);
  const int logFile = front == test::Front::Tool ? ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : -1;
  // The host starts before the key: it never sees the key's threads.
  const pid_t child = StartHost(std::string(kHostRole) + "=" + std::to_string(front == test::Front::Tool ? 0 : 1) +
                                " " + std::to_string(go[0]) + " " + std::to_string(results[1]) + " " +
                                std::to_string(logFile));
  ASSERT_GT(child, 0);
  close(go[0]);
  close(results[1]);
  if (logFile >= 0) close(logFile);

  vk::VirtualKey& key = StartWatchedKey();
  const std::string path = DevicePath(key);
  AddPinNeedles("PIN", kPin, needles_);
  AddPinNeedles("new PIN", kNewPin, needles_);
  AddPinNeedles("wrong PIN", kWrongPin, needles_);
  ASSERT_EQ(write(go[1], path.c_str(), path.size()), static_cast<ssize_t>(path.size()));

  SearchAfterEachStop(child, results[0], kLibrarySteps, path, [this] { AddKeySecrets(); });
  if (HasFatalFailure()) return;
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(CountOf("shared secret"), std::size(kLibrarySteps));
  EXPECT_EQ(CountOf("token"), 2u);

  if (front == test::Front::Tool) {
    std::ifstream in(logPath);
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("bytes not shown)"), std::string::npos) << "the CTAP2 frames were not logged at all";
    EXPECT_TRUE(test::NeedlesInText(log.str(), needles_).empty())
        << "the log carries: " << testing::PrintToString(test::NeedlesInText(log.str(), needles_));
  }
  close(go[1]);
  close(results[0]);
}

// The tool's run also over hidraw nodes, through the kernel.
INSTANTIATE_TEST_SUITE_P(Programs, SecretsGoneLibrary,
                         testing::Values(LibraryRun{test::Front::Tool, test::KeyFace::Vhid},
                                         LibraryRun{test::Front::Companion, test::KeyFace::Vhid},
                                         LibraryRun{test::Front::Tool, test::KeyFace::Hidraw}),
                         [](const testing::TestParamInfo<LibraryRun>& p) {
                           return std::string(p.param.front == test::Front::Tool ? "Tool" : "Companion") +
                                  (p.param.face == test::KeyFace::Hidraw ? "_hidraw" : "");
                         });

// ---------------------------------------------------------------- vireo

class SecretsGoneVireo : public SecretsGone, public testing::WithParamInterface<test::KeyFace> {
 protected:
  test::KeyFace Face() const override { return GetParam(); }
};

TEST_P(SecretsGoneVireo, AfterEveryVireoPinCommand) {
  vk::VirtualKey& key = StartWatchedKey();
  const std::string path = DevicePath(key);
  AddPinNeedles("PIN", kPin, needles_);
  AddPinNeedles("new PIN", kNewPin, needles_);
  AddPinNeedles("wrong PIN", kWrongPin, needles_);

  struct Command {
    std::vector<std::string> args;
    std::string input;
    int exitCode;
  };
  const std::string pin(kPin), next(kNewPin), wrong(kWrongPin);
  const Command commands[] = {
      {{"fido", "set-pin"}, pin + "\n" + pin + "\n", 0},
      {{"fido", "change-pin"}, pin + "\n" + next + "\n" + next + "\n", 0},
      {{"fido", "min-pin-length", "8"}, next + "\n", 0},
      {{"fido", "change-pin"}, wrong + "\n" + pin + "\n" + pin + "\n", 1},
  };
  for (const Command& command : commands) {
    std::vector<std::string> args = {"--device", path, "--pin-stdin"};
    args.insert(args.end(), command.args.begin(), command.args.end());
    const std::string name = testing::PrintToString(command.args);
    bool inspected = false;
    test::CliOptions options;
    options.input = command.input;
    options.environment = {"VIREO_LOG=stderr"};
    options.atExit = [&](pid_t pid) {
      AddKeySecrets();
      ExpectNothingIn(pid, name, path);
      inspected = true;
    };
    const test::CliRun run = test::RunVireo(VhidDir(), args, options);
    EXPECT_EQ(run.exitCode, command.exitCode) << name << "\n" << run.err;
    EXPECT_TRUE(inspected) << name;
    const std::vector<std::string> carried = test::NeedlesInText(run.out + run.err, needles_);
    EXPECT_TRUE(carried.empty()) << name << ": the output carries " << testing::PrintToString(carried);
    if (command.exitCode == 1) {
      EXPECT_NE(run.err.find("error: "), std::string::npos) << run.err;
    }
  }
  EXPECT_EQ(CountOf("shared secret"), std::size(commands));
  EXPECT_EQ(CountOf("token"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Faces, SecretsGoneVireo, testing::Values(test::KeyFace::Vhid, test::KeyFace::Hidraw),
                         [](const testing::TestParamInfo<test::KeyFace>& p) { return test::FaceName(p.param); });

// ------------------------------------------------------ otpauth accounts
#ifdef VIREO_QR_BIN

// An account of a QR image or an otpauth URI: its secret, 20 bytes of its
// own so that a finding names the path that left it, as Base32 text, and
// the URI that carries it.
struct UriAccount {
  std::string name;
  std::vector<uint8_t> secret;
  std::string base32;
  std::string uri;
};

// `grouped`: the URI writes the secret as people copy it, in lower case
// and in groups of four with escaped spaces.
UriAccount MakeAccount(const std::string& name, uint32_t seed, const std::string& before, const std::string& after,
                       bool grouped = false) {
  UriAccount account{name, std::vector<uint8_t>(20), {}, {}};
  std::mt19937 random(seed);
  for (uint8_t& b : account.secret) b = static_cast<uint8_t>(random());
  char text[Base32EncodedLength(20) + 1] = {};
  Base32Encode(account.secret.data(), account.secret.size(), text);
  account.base32 = text;
  std::string written;
  for (size_t i = 0; i < account.base32.size(); ++i) {
    if (grouped && i > 0 && i % 4 == 0) written += "%20";
    written += grouped ? static_cast<char>(std::tolower(static_cast<unsigned char>(account.base32[i]))) : account.base32[i];
  }
  account.uri = before + written + after;
  return account;
}

void AddAccountNeedles(const UriAccount& account, std::vector<SecretNeedle>& needles) {
  needles.push_back({account.name + ": secret", account.secret});
  needles.push_back({account.name + ": secret in Base32", Bytes(account.base32.c_str())});
  needles.push_back({account.name + ": URI", Bytes(account.uri.c_str())});
}

bool HaveQrencode() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/qrencode").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// `text` as a QR code in the image `path`; false when qrencode fails.
bool EncodeQr(const std::string& path, const std::string& text) {
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("qrencode", "qrencode", "-o", path.c_str(), text.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The store holds two accounts, so that the key refuses a third.
void TwoAccountStore(vk::KeyOptions& options) { options.preset.capabilities.u2MaxAccounts = 2; }

constexpr uint32_t kParserRefused = 0xFFFF0001;
constexpr uint32_t kNoOtpCode = 0xFFFF0002;

// The library's QR import: the helper's texts read on a thread of their
// own (as the companion reads them; the thread's stack stays behind for
// the next thread), the one parser, the manager slot.
uint32_t ImportQrImage(IDevManager& manager, const std::string& image) {
  QrScanResult scan;
  std::thread([&] { scan = ScanQrCodes(image); }).join();
  if (scan.outcome != QrScanOutcome::Found || scan.texts.size() != 1) return kNoOtpCode;
  OtpAuthAccount account;
  std::string error;
  if (!ParseOtpAuthUri(reinterpret_cast<const char*>(scan.texts[0].data()), account, error)) return kParserRefused;
  return manager.OTPAddAccount(account.name.c_str(), account.issuer.c_str(), account.Secret(), account.isTotp ? 1 : 0,
                               account.algorithm, static_cast<uint32_t>(account.period), account.digits, 0);
}

// The images of the library's steps, in the order the host imports them.
struct QrStep {
  const char* name;
  const char* image;
  uint32_t expected;
};
const QrStep kQrSteps[] = {
    {"QR import", "added.png", result::kOk},
    {"QR import refused by the parser", "refused.png", kParserRefused},
    {"QR import replacing the account", "replaced.png", result::kOk},
    {"QR import of a second account", "second.png", result::kOk},
    {"QR import refused by the key (store full)", "full.png", result::kStatusWordBase + 0x6A84},
};

std::vector<UriAccount> QrStepAccounts() {
  return {
      MakeAccount("added", 11, "otpauth://totp/Qr%20Lab:ada@example.com?secret=", "&issuer=Qr%20Lab&digits=8"),
      MakeAccount("refused", 12, "otpauth://totp/Qr%20Lab:bo?secret=", "&algorithm=SHA512"),
      MakeAccount("replaced", 13, "otpauth://totp/Qr%20Lab:ada@example.com?secret=", "&issuer=Qr%20Lab"),
      MakeAccount("second", 14, "otpauth://hotp/cy?counter=0&secret=", ""),
      MakeAccount("full", 15, "otpauth://totp/Qr%20Lab:di?secret=", "&period=60"),
  };
}

// VIREO_QR_SECRETS_HOST="GO RESULTS": the host reads the key's path and
// the images' folder from GO, imports each step's image, writes its result
// to RESULTS and stops until the test has looked.
constexpr char kQrHostRole[] = "VIREO_QR_SECRETS_HOST";

[[noreturn]] void RunQrChild(int go, int results) {
  setenv(kQrHelperVariable, VIREO_QR_BIN, 1);
  char paths[1024] = {};
  if (read(go, paths, sizeof paths - 1) <= 0) _exit(2);
  char* folder = std::strchr(paths, '\n');
  if (folder == nullptr) _exit(2);
  *folder++ = '\0';
  {
    test::ProgramConnection connection(test::Front::Companion, paths);
    if (connection.Manager() == nullptr) _exit(3);
    for (const QrStep& step : kQrSteps) {
      char image[1200] = {};
      std::snprintf(image, sizeof image, "%s/%s", folder, step.image);
      const uint32_t rc = ImportQrImage(*connection.Manager(), image);
      if (write(results, &rc, sizeof rc) != sizeof rc) _exit(4);
      raise(SIGSTOP);
    }
  }
  _exit(0);
}

const bool kStartedAsQrHost = [] {
  const char* role = std::getenv(kQrHostRole);
  if (role == nullptr) return false;
  int go = -1, results = -1;
  if (std::sscanf(role, "%d %d", &go, &results) != 2) _exit(5);
  RunQrChild(go, results);
}();

class SecretsGoneOtp : public SecretsGone {
 protected:
  void SetUp() override {
    SecretsGone::SetUp();
    if (!HaveQrencode()) GTEST_SKIP() << "qrencode is not installed (scripts/install-deps.sh)";
    images_ = VhidDir() + "/images";
    std::filesystem::create_directory(images_);
  }
  std::string images_;
};

TEST_F(SecretsGoneOtp, AfterEveryLibraryQrImport) {
  const std::vector<UriAccount> accounts = QrStepAccounts();
  ASSERT_EQ(accounts.size(), std::size(kQrSteps));
  for (size_t i = 0; i < accounts.size(); ++i) {
    ASSERT_TRUE(EncodeQr(images_ + "/" + kQrSteps[i].image, accounts[i].uri)) << kQrSteps[i].image;
    AddAccountNeedles(accounts[i], needles_);
  }
  int go[2], results[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(results), 0);
  // The host starts before the key: it never sees the key's threads.
  const pid_t child = StartHost(std::string(kQrHostRole) + "=" + std::to_string(go[0]) + " " +
                                std::to_string(results[1]));
  ASSERT_GT(child, 0);
  close(go[0]);
  close(results[1]);

  vk::VirtualKey& key = StartKey("pro", TwoAccountStore);
  const std::string path = DevicePath(key);
  const std::string paths = path + "\n" + images_;
  ASSERT_EQ(write(go[1], paths.c_str(), paths.size()), static_cast<ssize_t>(paths.size()));
  SearchAfterEachStop(child, results[0], kQrSteps, path);
  if (HasFatalFailure()) return;
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // What the key holds: the replacing account and the second.
  ASSERT_EQ(key.State().otp.accounts.size(), 2u);
  close(go[1]);
  close(results[0]);
}

TEST_F(SecretsGoneOtp, AfterEveryVireoImportAndUri) {
  struct Command {
    UriAccount account;
    bool fromImage;  // else on standard input to add-uri
    int exitCode;
  };
  const Command commands[] = {
      {MakeAccount("import-qr", 21, "otpauth://totp/Qr%20Lab:ada?secret=", "&issuer=Qr%20Lab"), true, 0},
      {MakeAccount("import-qr refused by the parser", 22, "otpauth://totp/bo?secret=", "&digits=7"), true, 1},
      {MakeAccount("add-uri", 23, "otpauth://hotp/Shop:cy?secret=", "&algorithm=SHA256", true), false, 0},
      {MakeAccount("add-uri refused by the parser", 24, "otpauth://totp/di?period=15&secret=", ""), false, 2},
      {MakeAccount("import-qr replacing the account", 25, "otpauth://totp/Qr%20Lab:ada?secret=", "&issuer=Qr%20Lab"),
       true, 0},
      {MakeAccount("add-uri refused by the key (store full)", 26, "otpauth://totp/ed?secret=", ""), false, 1},
  };
  // The images are made before the key's threads run.
  const auto image = [&](const Command& command) { return images_ + "/" + std::to_string(&command - commands) + ".png"; };
  for (const Command& command : commands) {
    AddAccountNeedles(command.account, needles_);
    if (command.fromImage) {
      ASSERT_TRUE(EncodeQr(image(command), command.account.uri)) << command.account.name;
    }
  }
  vk::VirtualKey& key = StartKey("pro", TwoAccountStore);
  const std::string path = DevicePath(key);
  for (const Command& command : commands) {
    const std::string& name = command.account.name;
    std::vector<std::string> args = {"--device", path, "totp"};
    test::CliOptions options;
    if (command.fromImage) {
      args.insert(args.end(), {"import-qr", image(command)});
    } else {
      args.push_back("add-uri");
      options.input = command.account.uri + "\n";
    }
    options.environment = {"VIREO_LOG=stderr", std::string(kQrHelperVariable) + "=" + VIREO_QR_BIN};
    bool inspected = false;
    options.atExit = [&](pid_t pid) {
      ExpectNothingIn(pid, name, path);
      inspected = true;
    };
    const test::CliRun run = test::RunVireo(VhidDir(), args, options);
    EXPECT_EQ(run.exitCode, command.exitCode) << name << "\n" << run.err;
    EXPECT_TRUE(inspected) << name;
    const std::vector<std::string> carried = test::NeedlesInText(run.out + run.err, needles_);
    EXPECT_TRUE(carried.empty()) << name << ": the output carries " << testing::PrintToString(carried);
  }
  ASSERT_EQ(key.State().otp.accounts.size(), 2u);
}
#else
TEST(SecretsGoneOtp, NotBuilt) { GTEST_SKIP() << "vireo-qr needs Qt 6 and ZXing-cpp"; }
#endif

}  // namespace
}  // namespace vireo
