// The key pulled out at every point of every operation: for N = 1, 2, 3, ...
// the virtual key leaves right after its N-th report while an operation of
// either program (through its manager slots) or a vireo command runs, until
// an N outlasts the operation and it completes untouched. Every run must end
// in the operation's success or a transport failure, within the time-outs,
// with raw-frame mode off and the operation lock free; and once the key is
// back, the next operation on a new connection must succeed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "device/Companion.h"
#include "device/ToolDriver.h"
#include "support/CliRun.h"
#include "support/ProgramConnection.h"
#include "support/Result.h"
#include "support/VirtualKeyFixture.h"
#include "support/WaitFor.h"
#include "tinycrypto/OxAlg.h"

namespace vireo {
namespace {

using namespace std::chrono_literals;

constexpr char kPin[] = "86420975";
constexpr char kNewPin[] = "97531864";
constexpr uint32_t kPinLength = 8;
// Past this many reports every operation here has long completed: an N that
// still cuts one short means the operation never ends.
constexpr uint32_t kMostReports = 400;
// The longest an operation may take after the key has gone: one read time-out
// of the CTAPHID exchange and the feature-report re-sends, with room for a
// loaded machine. Well short of the feature exchange's overall deadline.
constexpr auto kLongestFailure = 20s;

// What an operation may end with when the key goes in the middle of it: the
// transports' failures (a read that fails or times out, a write to a device
// that is gone, no answer to a feature request), or the operation's own
// "unexpected reply" when the last report that got out is a cut-short answer.
const std::set<uint32_t> kTransportFailures = {result::kTransportFailure, result::kOsDeviceNotConnected,
                                               result::kOsFileNotFound,   result::kOsSemTimeout,
                                               result::kOsGenFailure,     result::kUnexpectedReply};

using test::Front;
using Connection = test::ProgramConnection;

struct SweptOperation {
  const char* name;
  bool pinSet;  // the key starts with kPin set
  std::function<uint32_t(IDevManager&)> run;
};

// Every swept key starts with a time-based and a counter-based account.
constexpr char kIssuer[] = "Example";
constexpr char kTotpAccount[] = "alice@example.com";
constexpr char kHotpAccount[] = "bob@example.com";

// An account as the host seals it: type, SHA-1, 30 s, 6 digits, no touch,
// issuer, name, a 20-byte secret.
std::vector<uint8_t> AccountRecord(uint8_t type, const std::string& name) {
  const std::string issuer = kIssuer;
  const std::string secret = "12345678901234567890";
  std::vector<uint8_t> record = {type, 0xC1, 0x00, 0x1E, 0x06, 0x00, static_cast<uint8_t>(issuer.size())};
  record.insert(record.end(), issuer.begin(), issuer.end());
  record.push_back(static_cast<uint8_t>(name.size()));
  record.insert(record.end(), name.begin(), name.end());
  record.push_back(static_cast<uint8_t>(secret.size()));
  record.insert(record.end(), secret.begin(), secret.end());
  return record;
}

std::vector<uint8_t> PinHash(const char* pin) {
  uint8_t digest[32];
  OxAlgHash(oxalg::kSha256, reinterpret_cast<const uint8_t*>(pin), static_cast<uint32_t>(std::strlen(pin)), digest);
  return std::vector<uint8_t>(digest, digest + 16);
}

const std::vector<SweptOperation>& Operations() {
  static const std::vector<SweptOperation> operations = {
      {"devinfo", false, [](IDevManager& m) {
         FidoDevInfo info{};
         return m.FidoGetDevInfo(&info);
       }},
      {"reset", true, [](IDevManager& m) { return m.FidoReset(); }},
      {"set-pin", false, [](IDevManager& m) { return m.FidoSetPin(kPin, kPinLength); }},
      {"change-pin", true, [](IDevManager& m) { return m.FidoChangePin(kPin, kPinLength, kNewPin, kPinLength); }},
      {"pin-token", true, [](IDevManager& m) {
         uint8_t token[32];
         uint32_t length = sizeof token;
         return m.FidoGetPinToken(kPin, kPinLength, token, &length);
       }},
      {"pin-token-permissions", true, [](IDevManager& m) {
         uint8_t token[32];
         uint32_t length = sizeof token;
         return m.FidoGetPinTokenWithPermissions(kPin, kPinLength, token, &length);
       }},
      {"features", false, [](IDevManager& m) { return m.FidoSetFeatures(1, 1); }},
      {"toggle-always-uv", false, [](IDevManager& m) { return m.FidoToggleAlwaysUv(nullptr, 0); }},
      {"min-pin-length", false, [](IDevManager& m) { return m.FidoSetMinPinLength(8, nullptr, 0); }},
      {"generate-seed", false, [](IDevManager& m) {
         char text[33];
         uint32_t length = 0;
         return m.OTPGenerateSeed(text, &length);
       }},
      {"hotp-write", false, [](IDevManager& m) { return m.OTPWriteHotp("JBSWY3DPEHPK3PXP", 16, 6); }},
      {"hotp-delete", false, [](IDevManager& m) { return m.OTPDeleteHotp(); }},
      {"auto-enter", false, [](IDevManager& m) { return m.FidoEnableAutoEnter(0); }},
      {"numeric-keypad", false, [](IDevManager& m) { return m.FidoSetNumericKeypad(1); }},
      {"account-list", false, [](IDevManager& m) {
         auto list = std::make_unique<OTPAccountList>();
         uint32_t count = 0;
         return m.OTPEnumAccount(list.get(), &count);
       }},
      {"account-add", false, [](IDevManager& m) {
         return m.OTPAddAccount("dave@example.com", kIssuer, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 1, 1, 30, 6, 0);
       }},
      {"account-delete", false, [](IDevManager& m) { return m.OTPDeleteAccount(kTotpAccount, kIssuer); }},
      {"totp-code", false, [](IDevManager& m) {
         char code[18];
         return m.OTPRefreshTotp(kTotpAccount, kIssuer, 30, code, sizeof code);
       }},
      {"hotp-code", false, [](IDevManager& m) {
         char code[18];
         return m.OTPRefreshHotp(kHotpAccount, kIssuer, code, sizeof code);
       }},
      {"account-reset", false, [](IDevManager& m) { return m.OTPReset(); }},
  };
  return operations;
}

// The companion's fingerprint operations, on a key with kPin set and one
// enrolled template (kTemplateId). Where the fingerprint page first takes a
// PIN token, the swept operation does too, so the cut can fall in either part.
// The virtual key lays a matching finger on its sensor whenever one is asked for.
constexpr uint8_t kTemplateId = 1;

uint32_t WithPinToken(IDevManager& m, const std::function<uint32_t(const uint8_t*, uint32_t)>& call) {
  uint8_t token[64];
  uint32_t length = sizeof token;
  const uint32_t rc = m.FidoGetPinToken(kPin, kPinLength, token, &length);
  return rc == result::kOk ? call(token, length) : rc;
}

const std::vector<SweptOperation>& FingerprintOperations() {
  static const std::vector<SweptOperation> operations = {
      {"fp-info", true, [](IDevManager& m) {
         uint16_t first = 0;
         uint32_t retries = 0;
         uint8_t verified = 0;
         return m.FidoFpGetInfo(&first, &retries, &verified);
       }},
      {"fp-verify", true, [](IDevManager& m) {
         uint8_t token[64];
         uint32_t length = sizeof token;
         uint32_t retries = 0;
         return m.FidoFpVerify(token, &length, &retries);
       }},
      {"fp-bio-token", true, [](IDevManager& m) {
         uint8_t token[64];
         uint32_t length = sizeof token;
         return m.FidoGetBioEnrollToken(token, &length);
       }},
      {"fp-list", true, [](IDevManager& m) {
         return WithPinToken(m, [&](const uint8_t* token, uint32_t length) {
           EnrollmentList list;
           return m.FidoFpEnumerate(&list, token, length);
         });
       }},
      {"fp-rename", true, [](IDevManager& m) {
         return WithPinToken(m, [&](const uint8_t* token, uint32_t length) {
           static const uint8_t name[] = "Left thumb";
           return m.FidoFpSetName(kTemplateId, name, sizeof name - 1, token, length);
         });
       }},
      {"fp-remove", true, [](IDevManager& m) {
         return WithPinToken(m, [&](const uint8_t* token, uint32_t length) {
           return m.FidoFpRemove(kTemplateId, token, length);
         });
       }},
      {"fp-enroll", true, [](IDevManager& m) {
         return WithPinToken(m, [&](const uint8_t* token, uint32_t length) {
           static const uint8_t name[] = "Index";
           return m.FidoFpEnroll(3, name, sizeof name - 1, token, length);
         });
       }},
  };
  return operations;
}

// Whether another thread gets the key's operation lock in time. A lock an
// operation kept would block that thread for good: the test process cannot
// go on then.
bool LockIsFree(IDeviceIo& io) {
  auto taken = std::make_shared<std::atomic<bool>>(false);
  std::thread other([&io, taken] {
    io.LockOperation();
    io.UnlockOperation();
    taken->store(true);
  });
  if (!test::WaitFor([&] { return taken->load(); }, 10s)) {
    ADD_FAILURE() << "the operation lock is still held after the operation";
    std::abort();
  }
  other.join();
  return true;
}

struct SweepParam {
  Front front;
  const char* preset;
  size_t operation;
  bool fingerprint = false;  // an operation of FingerprintOperations()
  // The interface the program opens (on a composite key); the first when unset.
  std::optional<vk::InterfaceTransport> transport = std::nullopt;
  // How the key shows itself: vhid sockets, or hidraw nodes through the kernel.
  test::KeyFace face = test::KeyFace::Vhid;

  const SweptOperation& Operation() const {
    return fingerprint ? FingerprintOperations()[operation] : Operations()[operation];
  }
};

std::string ParamName(const testing::TestParamInfo<SweepParam>& p) {
  std::string name = std::string(p.param.front == Front::Tool ? "Tool_" : "Companion_") + p.param.preset;
  if (p.param.transport) {
    name += *p.param.transport == vk::InterfaceTransport::Ctaphid ? "_frames" : "_reports";
  }
  name += std::string("_") + p.param.Operation().name;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

class UnplugSweep : public test::VirtualKeyFixture, public testing::WithParamInterface<SweepParam> {
 protected:
  test::KeyFace Face() const override { return GetParam().face; }
  void SetUp() override {
    test::VirtualKeyFixture::SetUp();
    companion::ResetForTesting();
  }
  void TearDown() override {
    companion::ResetForTesting();
    test::VirtualKeyFixture::TearDown();
  }

  vk::VirtualKey& StartSweptKey(const SweepParam& param) {
    vk::VirtualKey& key = StartKey(param.preset);
    key.SetPlugListener([this](const std::vector<vk::PluggedInterface>&) { ++plugs_; });
    key.EditState([&param](vk::KeyState& s) {
      if (param.Operation().pinSet) {
        s.clientPin.pinHash = PinHash(kPin);
        s.clientPin.u1PinCodePoints = kPinLength;
      }
      s.otp.accounts = {{AccountRecord(0x01, kTotpAccount)}, {AccountRecord(0x00, kHotpAccount)}};
      if (param.fingerprint) s.fingerprints.Put(kTemplateId, "Thumb");
    });
    return key;
  }

  // The path as the key is plugged now: a hidraw node plugged again has a new one.
  std::string SweptPath(vk::VirtualKey& key, const SweepParam& param) {
    const std::vector<vk::PluggedInterface> interfaces = key.Interfaces();
    for (size_t i = 0; i < interfaces.size(); ++i) {
      if (!param.transport || interfaces[i].spec.transport == *param.transport) return DevicePath(key, i);
    }
    return {};
  }

  // The programs read the key's information as they connect, which tells the
  // fingerprint operations the key's protocol.
  static void AsTheProgramConnects(IDevManager& manager, const SweepParam& param) {
    if (!param.fingerprint) return;
    FidoDevInfo info{};
    ASSERT_EQ(manager.FidoGetDevInfo(&info), result::kOk);
    ASSERT_EQ(info.fingerprintCapable, 1);
  }

  // After the fault has fired: out (the pull may lag the report a little),
  // then back on the bus and ready for a new connection.
  void Replug(vk::VirtualKey& key) {
    ASSERT_TRUE(test::WaitFor([&] { return !key.IsPlugged(); }));
    ASSERT_TRUE(key.Plug());
    ASSERT_TRUE(test::WaitFor([&] { return key.IsPlugged() && !key.Interfaces().empty(); }));
  }

  // After a feature switch the key leaves and comes back by itself.
  void WaitForReenumeration(vk::VirtualKey& key, int plugsBefore) {
    ASSERT_TRUE(test::WaitFor([&] { return plugs_.load() > plugsBefore; }));
    ASSERT_TRUE(test::WaitFor([&] { return key.IsPlugged() && !key.Interfaces().empty(); }));
  }

  std::atomic<int> plugs_{0};
};

TEST_P(UnplugSweep, EveryCutEndsCleanlyAndTheKeyWorksAgain) {
  const SweepParam& param = GetParam();
  const SweptOperation& operation = param.Operation();
  vk::VirtualKey& key = StartSweptKey(param);
  ASSERT_FALSE(SweptPath(key, param).empty());
  const vk::KeyState start = key.State();
  const bool switchesFeatures = std::string(operation.name) == "features";

  // The operation on a key left alone: what an untouched run must give.
  uint32_t untouched = 0;
  {
    Connection connection(param.front, SweptPath(key, param));
    ASSERT_NE(connection.Manager(), nullptr);
    ASSERT_NO_FATAL_FAILURE(AsTheProgramConnects(*connection.Manager(), param));
    const int plugs = plugs_.load();
    untouched = operation.run(*connection.Manager());
    if (switchesFeatures) {
      ASSERT_NO_FATAL_FAILURE(WaitForReenumeration(key, plugs));
    }
  }

  uint32_t cuts = 0;
  for (uint32_t n = 1;; ++n) {
    ASSERT_LE(n, kMostReports) << operation.name << " still cut short after " << kMostReports << " reports";
    key.EditState([&](vk::KeyState& s) { s = start; });
    bool fired = false;
    {
      Connection connection(param.front, SweptPath(key, param));
      ASSERT_NE(connection.Manager(), nullptr) << "N=" << n;
      IDevManager& manager = *connection.Manager();
      ASSERT_NO_FATAL_FAILURE(AsTheProgramConnects(manager, param)) << "N=" << n;

      const int plugs = plugs_.load();
      key.EditFaults([n](vk::FaultPlan& f) { f.unplugAfterReports = n; });
      const auto began = std::chrono::steady_clock::now();
      const uint32_t rc = operation.run(manager);
      const auto took = std::chrono::steady_clock::now() - began;
      fired = key.Faults().unplugAfterReports == 0;
      key.EditFaults([](vk::FaultPlan& f) { f.unplugAfterReports = 0; });

      EXPECT_LT(took, kLongestFailure) << operation.name << " N=" << n;
      EXPECT_FALSE(connection.RawModeOn()) << operation.name << " N=" << n << ": raw-frame mode left on";
      LockIsFree(manager.Io());
      if (!fired) {  // the operation ended before its N-th report: untouched
        EXPECT_EQ(rc, untouched) << operation.name << " N=" << n;
        if (switchesFeatures && rc == result::kOk) {
          ASSERT_NO_FATAL_FAILURE(WaitForReenumeration(key, plugs));
        }
        break;
      }
      ++cuts;
      // A cut after the last report the operation needed leaves its result as it was.
      EXPECT_TRUE(rc == untouched || kTransportFailures.count(rc) != 0)
          << operation.name << " N=" << n << ": result 0x" << std::hex << rc;
    }

    // Back on the bus: a new connection works at once.
    ASSERT_NO_FATAL_FAILURE(Replug(key));
    key.EditState([&](vk::KeyState& s) { s = start; });
    Connection again(param.front, SweptPath(key, param));
    ASSERT_NE(again.Manager(), nullptr) << "N=" << n;
    FidoDevInfo info{};
    EXPECT_EQ(again.Manager()->FidoGetDevInfo(&info), result::kOk) << operation.name << " N=" << n;
    EXPECT_GT(info.serialLength, 0) << operation.name << " N=" << n;
  }
  // An operation that sends anything is cut at least once.
  RecordProperty("cuts", static_cast<int>(cuts));
  if (untouched != result::kNotAvailable) {
    EXPECT_GT(cuts, 0u) << operation.name;
  }
}

std::vector<SweepParam> AllSweeps() {
  std::vector<SweepParam> params;
  for (const Front front : {Front::Tool, Front::Companion}) {
    for (const char* preset : {"ctaphid", "feature"}) {
      for (size_t i = 0; i < Operations().size(); ++i) params.push_back({front, preset, i});
    }
  }
  // Fingerprints on the three kinds of fingerprint key: the standard protocol
  // in feature reports and the older commands, as the companion reaches them
  // (a composite key's feature-report interface), and the standard protocol in
  // frames, through the tool's driver, which offers the same slots on mi_01.
  const std::tuple<Front, const char*, vk::InterfaceTransport> fingerprintKeys[] = {
      {Front::Companion, "bio", vk::InterfaceTransport::FeatureReport},
      {Front::Companion, "legacy-bio", vk::InterfaceTransport::FeatureReport},
      {Front::Tool, "bio", vk::InterfaceTransport::Ctaphid}};
  for (const auto& [front, preset, transport] : fingerprintKeys) {
    for (size_t i = 0; i < FingerprintOperations().size(); ++i) {
      params.push_back({front, preset, i, true, transport});
    }
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Slots, UnplugSweep, testing::ValuesIn(AllSweeps()), ParamName);

// A few of them over hidraw nodes, through the kernel: a PIN change on a
// CTAPHID key (tool) and on a feature-report key (companion), and the
// fingerprint information on a two-interface key's feature reports.
std::vector<SweepParam> HidrawSweeps() {
  auto find = [](const std::vector<SweptOperation>& operations, const std::string& name) {
    for (size_t i = 0; i < operations.size(); ++i) {
      if (operations[i].name == name) return i;
    }
    return size_t{0};
  };
  const size_t changePin = find(Operations(), "change-pin");
  const size_t fpInfo = find(FingerprintOperations(), "fp-info");
  return {{Front::Tool, "ctaphid", changePin, false, std::nullopt, test::KeyFace::Hidraw},
          {Front::Companion, "feature", changePin, false, std::nullopt, test::KeyFace::Hidraw},
          {Front::Companion, "bio", fpInfo, true, vk::InterfaceTransport::FeatureReport, test::KeyFace::Hidraw}};
}

INSTANTIATE_TEST_SUITE_P(Hidraw, UnplugSweep, testing::ValuesIn(HidrawSweeps()), ParamName);

// The same for vireo commands, each a process of its own: exit 0 or exit 1
// with its error line, and the next command after the key is back succeeds.
struct CliSweep {
  const char* name;
  const char* preset;
  std::vector<std::string> args;
  std::string input;
  bool pinSet;
  bool enrolled = false;  // the key holds one fingerprint template
  test::KeyFace face = test::KeyFace::Vhid;
  bool passkeys = false;  // the key holds two passkeys (kPasskeyIds)
};

// The passkeys a sweep's key starts with, at two sites.
const std::vector<uint8_t> kPasskeyIds[] = {std::vector<uint8_t>(16, 0x11), std::vector<uint8_t>(16, 0x22)};

void AddPasskeys(vk::KeyState& s) {
  for (size_t i = 0; i < std::size(kPasskeyIds); ++i) {
    vk::StoredCredential c;
    c.id = kPasskeyIds[i];
    c.rpId = i == 0 ? "example.com" : "example.org";
    c.userId = {static_cast<uint8_t>(i + 1)};
    c.userName = i == 0 ? "alice" : "bob";
    c.privateKey.assign(32, 0x01);
    c.publicKey.assign(64, 0x02);
    s.credentials.credentials.push_back(c);
  }
}

bool HoldsPasskey(const vk::KeyState& s, const std::vector<uint8_t>& id) {
  for (const vk::StoredCredential& c : s.credentials.credentials) {
    if (c.id == id) return true;
  }
  return false;
}

class UnplugSweepCli : public test::VirtualKeyFixture, public testing::WithParamInterface<CliSweep> {
 protected:
  test::KeyFace Face() const override { return GetParam().face; }
};

TEST_P(UnplugSweepCli, EveryCutEndsWithAnErrorLineAndTheKeyWorksAgain) {
  const CliSweep& param = GetParam();
  vk::VirtualKey& key = StartKey(param.preset);
  key.EditState([&param](vk::KeyState& s) {
    if (param.pinSet) {
      s.clientPin.pinHash = PinHash(kPin);
      s.clientPin.u1PinCodePoints = kPinLength;
    }
    if (param.enrolled) s.fingerprints.Put(kTemplateId, "Thumb");
    if (param.passkeys) AddPasskeys(s);
  });
  const vk::KeyState start = key.State();
  // The path as the key is plugged now: a hidraw node plugged again has a new one.
  auto withDevice = [&](const std::vector<std::string>& command) {
    std::vector<std::string> args = {"--device", DevicePath(key)};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  };

  uint32_t cuts = 0;
  for (uint32_t n = 1;; ++n) {
    ASSERT_LE(n, kMostReports);
    key.EditState([&](vk::KeyState& s) { s = start; });
    key.EditFaults([n](vk::FaultPlan& f) { f.unplugAfterReports = n; });
    test::CliOptions options;
    options.input = param.input;
    const test::CliRun run = test::RunVireo(VhidDir(), withDevice(param.args), options);
    const bool fired = key.Faults().unplugAfterReports == 0;
    key.EditFaults([](vk::FaultPlan& f) { f.unplugAfterReports = 0; });
    if (!fired) {
      EXPECT_EQ(run.exitCode, 0) << "N=" << n << "\n" << run.err;
      break;
    }
    ++cuts;
    EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << "N=" << n << " exit " << run.exitCode << "\n" << run.err;
    if (run.exitCode == 1) {
      EXPECT_NE(run.err.find("error: "), std::string::npos) << "N=" << n << "\n" << run.err;
    }
    // A passkey that went although the command failed: the user is told it may have.
    if (param.passkeys && run.exitCode == 1 && !HoldsPasskey(key.State(), kPasskeyIds[0])) {
      EXPECT_NE(run.err.find("may or may not have deleted the passkey"), std::string::npos)
          << "N=" << n << "\n" << run.err;
    }
    if (param.passkeys && run.exitCode == 0) {
      const bool deletes = std::find(param.args.begin(), param.args.end(), "delete") != param.args.end();
      EXPECT_EQ(HoldsPasskey(key.State(), kPasskeyIds[0]), !deletes) << "N=" << n << ": success says what the key holds";
    }

    ASSERT_TRUE(test::WaitFor([&] { return !key.IsPlugged(); }));
    ASSERT_TRUE(key.Plug());
    key.EditState([&](vk::KeyState& s) { s = start; });
    const test::CliRun next = test::RunVireo(VhidDir(), withDevice({"info"}));
    EXPECT_EQ(next.exitCode, 0) << "N=" << n << "\n" << next.err;
  }
  RecordProperty("cuts", static_cast<int>(cuts));
  EXPECT_GT(cuts, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, UnplugSweepCli,
    testing::Values(CliSweep{"ctaphid_info", "ctaphid", {"info"}, "", false},
                    CliSweep{"feature_info", "feature", {"info"}, "", false},
                    CliSweep{"ctaphid_change_pin", "ctaphid", {"--pin-stdin", "fido", "change-pin"},
                             std::string(kPin) + "\n" + kNewPin + "\n" + kNewPin + "\n", true},
                    CliSweep{"feature_change_pin", "feature", {"--pin-stdin", "fido", "change-pin"},
                             std::string(kPin) + "\n" + kNewPin + "\n" + kNewPin + "\n", true},
                    CliSweep{"feature_totp_add_uri", "feature", {"totp", "add-uri"},
                             "otpauth://totp/Example:carol@example.com?secret=JBSWY3DPEHPK3PXP\n", false},
                    CliSweep{"feature_totp_list", "feature", {"totp", "list"}, "", false},
                    CliSweep{"bio_fp_list", "bio", {"--pin-stdin", "fp", "list"}, std::string(kPin) + "\n", true},
                    CliSweep{"bio_fp_verify", "bio", {"fp", "verify"}, "", true, true},
                    CliSweep{"ctaphid_passkeys_list", "ctaphid", {"--pin-stdin", "fido", "credentials", "list"},
                             std::string(kPin) + "\n", true, false, test::KeyFace::Vhid, true},
                    CliSweep{"ctaphid_passkey_delete",
                             "ctaphid",
                             {"--pin-stdin", "fido", "credentials", "delete", "11111111", "--force"},
                             std::string(kPin) + "\n",
                             true,
                             false,
                             test::KeyFace::Vhid,
                             true}),
    [](const testing::TestParamInfo<CliSweep>& p) { return std::string(p.param.name); });

// Over hidraw nodes, through the kernel: one command of each kind of key.
INSTANTIATE_TEST_SUITE_P(
    Hidraw, UnplugSweepCli,
    testing::Values(CliSweep{"ctaphid_info", "ctaphid", {"info"}, "", false, false, test::KeyFace::Hidraw},
                    CliSweep{"feature_change_pin", "feature", {"--pin-stdin", "fido", "change-pin"},
                             std::string(kPin) + "\n" + kNewPin + "\n" + kNewPin + "\n", true, false,
                             test::KeyFace::Hidraw},
                    CliSweep{"bio_fp_list", "bio", {"--pin-stdin", "fp", "list"}, std::string(kPin) + "\n", true,
                             false, test::KeyFace::Hidraw}),
    [](const testing::TestParamInfo<CliSweep>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vireo
