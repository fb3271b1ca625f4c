// The scripted key of the fuzzing harnesses played against the real thing:
// every operation of the harness table runs against the virtual key through
// a recorder, and the recorded replies played back through the scripted key
// must give the same result. With VIREO_FUZZ_SEED_DIR set, the recordings
// (and the reports the key sent in single exchanges) are written there as
// the harnesses' seed corpora (scripts/fuzz.sh --record-seeds).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/support/ExchangeRequests.h"
#include "fuzz/support/FuzzInput.h"
#include "fuzz/support/Operations.h"
#include "fuzz/support/ScriptedDeviceIo.h"
#include "fuzz/support/ScriptedHidDevice.h"
#include "support/KeyRecords.h"
#include "support/Result.h"
#include "support/VirtualKeyFixture.h"
#include "tinycrypto/OxAlg.h"
#include "transport/CtaphidExchange.h"
#include "transport/Driver.h"
#include "transport/FeatureExchange.h"
#include "transport/FreshChannel.h"

namespace vireo::test {
namespace {

namespace fs = std::filesystem;
using fuzz::InputReader;
using fuzz::ScriptedReply;

// Where the seeds go, or empty when only the playback is checked.
fs::path SeedDirectory() {
  const char* dir = std::getenv("VIREO_FUZZ_SEED_DIR");
  return dir != nullptr && dir[0] != '\0' ? fs::path(dir) : fs::path();
}

void WriteSeed(const std::string& harness, const std::string& name, const std::vector<uint8_t>& bytes) {
  const fs::path dir = SeedDirectory();
  if (dir.empty()) return;
  fs::create_directories(dir / harness);
  std::ofstream out(dir / harness / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> Left16Sha256(const std::string& text) {
  uint8_t digest[32];
  OxAlgHash(oxalg::kSha256, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), digest);
  return std::vector<uint8_t>(digest, digest + 16);
}

std::vector<ScriptedReply> RepliesOf(const std::vector<uint8_t>& script) {
  std::vector<ScriptedReply> replies;
  InputReader in(script.data(), script.size());
  ScriptedReply reply;
  while (fuzz::ReadReply(in, reply)) replies.push_back(reply);
  return replies;
}

const char* KindName(DeviceKind kind) {
  return kind == DeviceKind::Ctaphid ? "ctaphid" : kind == DeviceKind::FeatureReport ? "feature" : "reader";
}

class FuzzSeeds : public VirtualKeyFixture {
 protected:
  // A key with the PIN the operations use, two legacy fingerprints, three
  // discoverable credentials and the accounts the operations name (and one
  // that waits for the button).
  vk::VirtualKey& StartScriptKey(const std::string& preset) {
    vk::VirtualKey& key = StartKey(preset);
    key.EditState([](vk::KeyState& s) {
      s.clientPin.pinHash = Left16Sha256(fuzz::kScriptPin);
      s.clientPin.u1PinCodePoints = 4;
      s.fingerprints.Put(1, "Right thumb");
      s.fingerprints.Put(7, "");
      s.credentials.credentials = {Passkey(0x01, "example.com", "alice"), Passkey(0x02, "example.com", "bob"),
                                   Passkey(0x03, "example.org", "")};
      s.otp.accounts = {{AccountRecord(0x01, 0, fuzz::kScriptAccountName)},
                        {AccountRecord(0x00, 0, fuzz::kScriptCounterAccountName)},
                        {AccountRecord(0x01, 1, "carol@example.com")}};
    });
    return key;
  }

  // A discoverable credential as the key keeps it (the credential
  // management commands never use its key pair).
  static vk::StoredCredential Passkey(uint8_t u1Seed, const std::string& rpId, const std::string& user) {
    vk::StoredCredential c;
    c.id.assign(32, u1Seed);
    c.rpId = rpId;
    c.userId = {u1Seed, 0x01};
    c.userName = user;
    c.displayName = user.empty() ? "" : "Display " + user;
    c.privateKey.assign(32, 0x11);
    c.publicKey.assign(64, 0x22);
    return c;
  }

  // An account as the host seals it: type, SHA-1, 30 s, 6 digits, touch,
  // issuer, name, a 20-byte secret.
  static std::vector<uint8_t> AccountRecord(uint8_t type, uint8_t touch, const std::string& name) {
    const std::string issuer = fuzz::kScriptIssuer;
    const std::string secret = "12345678901234567890";
    std::vector<uint8_t> record = {type, 0xC1, 0x00, 0x1E, 0x06, touch, static_cast<uint8_t>(issuer.size())};
    record.insert(record.end(), issuer.begin(), issuer.end());
    record.push_back(static_cast<uint8_t>(name.size()));
    record.insert(record.end(), name.begin(), name.end());
    record.push_back(static_cast<uint8_t>(secret.size()));
    record.insert(record.end(), secret.begin(), secret.end());
    return record;
  }

  // Runs every operation of the table against `key` (freshly powered, in
  // its starting state) through the recorder, plays each recording back
  // and compares. Adds the CBOR reply payloads seen to `ctapReplies`, for
  // the reader seeds.
  void RecordAndReplay(vk::VirtualKey& key, DeviceKind kind, std::vector<std::vector<uint8_t>>& ctapReplies,
                       size_t interface = 0, const std::string& seedPrefix = "") {
    const vk::KeyState start = key.State();
    const std::vector<fuzz::FuzzOperation>& operations = fuzz::Operations();
    for (size_t i = 0; i < operations.size(); ++i) {
      for (const uint8_t variant : {uint8_t{0}, uint8_t{1}}) {
        if (variant == 1 && !kOddVariantPaths.count(operations[i].name)) continue;
        ASSERT_NO_FATAL_FAILURE(RecordAndReplayOne(key, start, kind, i, variant, ctapReplies, interface, seedPrefix));
      }
    }
  }

  // Operations whose odd variants take another path (a token given or left
  // out, the count instead of the list, the other cancel): recorded in both.
  inline static const std::set<std::string> kOddVariantPaths = {
      "toggle-always-uv", "account-list", "account-add",      "bio-enroll",
      "bio-cancel",       "legacy-fp-enroll", "legacy-fp-remove"};

  void RecordAndReplayOne(vk::VirtualKey& key, const vk::KeyState& start, DeviceKind kind, size_t i, uint8_t variant,
                          std::vector<std::vector<uint8_t>>& ctapReplies, size_t interface,
                          const std::string& seedPrefix) {
    const fuzz::FuzzOperation& operation = fuzz::Operations()[i];
    key.EditState([&](vk::KeyState& s) { s = start; });
    ASSERT_TRUE(key.PowerCycle());
    Driver driver(Program::Tool);
    ASSERT_EQ(driver.Connect(key.Interfaces().at(interface).devicePath.c_str()), result::kOk);

    fuzz::RecordingDeviceIo recorder(driver);
    const uint32_t recorded = operation.run(recorder, variant);
    const std::vector<uint8_t>& script = recorder.Script();

    InputReader playback(script.data(), script.size());
    fuzz::ScriptedDeviceIo scripted(kind, playback);
    const uint32_t played = operation.run(scripted, variant);
    EXPECT_EQ(played, recorded) << operation.name << " on a " << KindName(kind) << " key";
    EXPECT_EQ(scripted.LockDepth(), 0) << operation.name;
    EXPECT_FALSE(scripted.RawMode()) << operation.name;
    EXPECT_EQ(scripted.Exchanges(), RepliesOf(script).size()) << operation.name;

    // The first byte names the kind; APDU-carried keys share their
    // recordings with the reader kind, whose commands are the same.
    std::vector<uint8_t> seed = {fuzz::InputSelectorOf(kind), static_cast<uint8_t>(i), variant};
    seed.insert(seed.end(), script.begin(), script.end());
    const std::string prefix = seedPrefix.empty() ? KindName(kind) : seedPrefix;
    const std::string name = std::string(operation.name) + (variant != 0 ? "-odd" : "");
    WriteSeed("operations", prefix + "-" + name, seed);
    if (kind == DeviceKind::FeatureReport) {
      seed[0] = fuzz::InputSelectorOf(DeviceKind::Reader);
      WriteSeed("operations", "reader-" + name, seed);
    }
    for (const ScriptedReply& reply : RepliesOf(script)) {
      RawReply frame;
      frame.bytes = reply.bytes;
      if (frame.Complete() && frame.Command() == ctaphid::kCbor) {
        ctapReplies.emplace_back(frame.Payload(), frame.Payload() + frame.PayloadLength());
      }
    }
  }
};

TEST_F(FuzzSeeds, EveryOperationPlaysBackAsRecordedOnACtaphidKey) {
  vk::VirtualKey& key = StartScriptKey("ctaphid");
  std::vector<std::vector<uint8_t>> replies;
  ASSERT_NO_FATAL_FAILURE(RecordAndReplay(key, DeviceKind::Ctaphid, replies));
  // The table's CTAP2 operations answer on CBOR frames: getInfo, PIN, token, reset, config.
  EXPECT_GE(replies.size(), 6u);
  size_t n = 0;
  for (const std::vector<uint8_t>& reply : replies) WriteSeed("ctap_replies", "frame-" + std::to_string(n++), reply);
}

TEST_F(FuzzSeeds, EveryOperationPlaysBackAsRecordedOnAFeatureReportKey) {
  vk::VirtualKey& key = StartScriptKey("legacy-bio");
  std::vector<std::vector<uint8_t>> replies;
  ASSERT_NO_FATAL_FAILURE(RecordAndReplay(key, DeviceKind::FeatureReport, replies));
}

// The CTAPHID interface of a fingerprint key: the bio enrollment commands
// and the account store answered rather than refused.
TEST_F(FuzzSeeds, EveryOperationPlaysBackAsRecordedOnAFingerprintKey) {
  vk::VirtualKey& key = StartScriptKey("bio");
  size_t ctaphid = key.Interfaces().size();
  for (size_t i = 0; i < key.Interfaces().size(); ++i) {
    if (key.Interfaces()[i].spec.interfaceNumber == 1) ctaphid = i;
  }
  ASSERT_LT(ctaphid, key.Interfaces().size());
  std::vector<std::vector<uint8_t>> replies;
  ASSERT_NO_FATAL_FAILURE(RecordAndReplay(key, DeviceKind::Ctaphid, replies, ctaphid, "bio"));
}

// What the key answers to the readers' commands directly, and the payloads
// that a hostile key was found to send: the readers' seeds.
TEST_F(FuzzSeeds, ReplyReadersSeedsComeFromTheKey) {
  vk::VirtualKey& key = StartScriptKey("bio");
  const std::map<std::string, std::pair<uint8_t, std::vector<uint8_t>>> commands = {
      {"get-info", {0x04, {}}},
      {"key-agreement", {0x06, {0xA2, 0x01, 0x01, 0x02, 0x02}}},
      {"pin-retries", {0x06, {0xA2, 0x01, 0x01, 0x02, 0x01}}},
      {"uv-retries", {0x06, {0xA2, 0x01, 0x01, 0x02, 0x07}}},
  };
  for (const auto& [name, command] : commands) {
    const vk::Ctap2Reply reply = key.RunCtap2(command.first, command.second);
    std::vector<uint8_t> payload = {reply.u1Status};
    payload.insert(payload.end(), reply.cbor.begin(), reply.cbor.end());
    EXPECT_EQ(reply.u1Status, 0) << name;
    EXPECT_FALSE(reply.cbor.empty()) << name;
    WriteSeed("ctap_replies", name, payload);
  }
}

// The key's replies to a listing and to the two code queries: the account
// record reader's seeds (capacity selector, then each reply with its length).
TEST_F(FuzzSeeds, AccountRecordSeedsComeFromTheKey) {
  vk::VirtualKey& key = StartScriptKey("legacy-bio");
  const auto run = [&](std::vector<uint8_t> data) {
    std::vector<uint8_t> apdu = {0x80, 0xC5, 0x05, 0x00, static_cast<uint8_t>(data.size())};
    apdu.insert(apdu.end(), data.begin(), data.end());
    const std::optional<vk::CommandApdu> command = vk::ParseCommandApdu(apdu);
    EXPECT_TRUE(command.has_value());
    const vk::ResponseApdu reply = key.RunApdu(*command);
    EXPECT_EQ(reply.u2Sw, 0x9000);
    EXPECT_FALSE(reply.data.empty());
    return reply.data;
  };
  const std::vector<uint8_t> time = {0, 0, 0, 0, 0x65, 0x00, 0x00, 0x00};
  const auto query = [&](uint8_t kind, const std::string& name) {
    std::vector<uint8_t> data = {kind};
    data.insert(data.end(), time.begin(), time.end());
    const std::string issuer = fuzz::kScriptIssuer;
    data.push_back(static_cast<uint8_t>(issuer.size()));
    data.insert(data.end(), issuer.begin(), issuer.end());
    data.push_back(static_cast<uint8_t>(name.size()));
    data.insert(data.end(), name.begin(), name.end());
    return data;
  };
  std::vector<uint8_t> list = {0x03};
  list.insert(list.end(), time.begin(), time.end());
  const std::map<std::string, std::vector<uint8_t>> replies = {
      {"list", run(list)},
      {"totp-code", run(query(0x01, fuzz::kScriptAccountName))},
      {"hotp-code", run(query(0x02, fuzz::kScriptCounterAccountName))},
  };
  for (const auto& [name, reply] : replies) {
    std::vector<uint8_t> seed = {static_cast<uint8_t>(kMaxAccounts), static_cast<uint8_t>(reply.size() >> 8),
                                 static_cast<uint8_t>(reply.size())};
    seed.insert(seed.end(), reply.begin(), reply.end());
    WriteSeed("account_records", name, seed);
  }
  // The listing names all three accounts, the time-based one with its code.
  const std::vector<uint8_t>& listed = replies.at("list");
  EXPECT_NE(std::search(listed.begin(), listed.end(), std::begin("carol"), std::end("carol") - 1), listed.end());
}

// The reports the key sends in answer to each request of the exchange
// harnesses. The channel the key allocates differs from the harness's, so
// every packet on the request's channel is marked to take the channel of
// the last report written.
TEST_F(FuzzSeeds, CtaphidExchangeSeedsAreTheKeysReports) {
  vk::VirtualKey& key = StartKey("ctaphid");
  std::unique_ptr<hid::IHidDevice> device;
  ASSERT_EQ(hid::Platform().Open(key.Interfaces().at(0).devicePath, hid::Access::ReadWrite, device), result::kOk);
  const std::vector<fuzz::CtaphidRequest>& requests = fuzz::CtaphidRequests();
  for (size_t t = 0; t < requests.size(); ++t) {
    ChannelState state;
    uint32_t channel = ctaphid::kBroadcastCid;
    std::vector<uint8_t> request = requests[t].bytes;
    std::vector<uint8_t> buffer(ctaphid_limits::kAreaSize);
    uint32_t length = static_cast<uint32_t>(buffer.size());
    const bool onScriptChannel =
        requests[t].allocated || (requests[t].raw && request[0] == 0x0A && request[1] == 0x0B);
    if (onScriptChannel) {  // a channel of the key's own stands in for the harness's
      ASSERT_EQ(CtaphidExchange(CtaphidLink{*device, channel, state, false}, request.data(), 8, buffer.data(), &length),
                result::kOk);
      if (requests[t].raw) {
        for (int i = 0; i < 4; ++i) request[static_cast<size_t>(i)] = static_cast<uint8_t>(channel >> (24 - 8 * i));
      }
    }
    state.rawFlag.store(requests[t].raw ? 1 : 0);
    key.ClearTrace();
    length = static_cast<uint32_t>(buffer.size());
    const uint32_t rc = CtaphidExchange(CtaphidLink{*device, channel, state, false}, request.data(),
                                        static_cast<uint32_t>(request.size()), buffer.data(), &length);
    EXPECT_EQ(rc, result::kOk) << "request " << t;

    std::vector<uint8_t> seed = {static_cast<uint8_t>(t), 0, 0};
    size_t packets = 0;
    for (const vk::TraceEntry& entry : key.Trace()) {
      const std::vector<uint8_t> packet = entry.Payload();
      if (entry.direction != vk::TraceDirection::KeyToHost || entry.type != 'I' || packet.size() != 64) continue;
      const uint32_t cid = (uint32_t{packet[0]} << 24) | (uint32_t{packet[1]} << 16) | (uint32_t{packet[2]} << 8) | packet[3];
      seed.push_back(cid == channel && onScriptChannel ? fuzz::report_control::kEchoChannel : 0);
      seed.insert(seed.end(), packet.begin(), packet.end());
      ++packets;
    }
    EXPECT_GE(packets, 1u) << "request " << t;
    WriteSeed("ctaphid_exchange", "request-" + std::to_string(t), seed);
  }
}

TEST_F(FuzzSeeds, FeatureExchangeSeedsAreTheKeysReports) {
  vk::VirtualKey& key = StartKey("feature");
  std::unique_ptr<hid::IHidDevice> device;
  ASSERT_EQ(hid::Platform().Open(key.Interfaces().at(0).devicePath, hid::Access::None, device), result::kOk);
  const std::vector<std::vector<uint8_t>>& requests = fuzz::FeatureRequests();
  for (size_t t = 0; t < requests.size(); ++t) {
    if (requests[t].empty()) continue;  // a poll of an idle key only waits
    ChannelState state;
    std::vector<uint8_t> buffer(ctaphid_limits::kAreaSize);
    uint32_t length = static_cast<uint32_t>(buffer.size());
    key.ClearTrace();
    EXPECT_EQ(FeatureExchange(FeatureLink{*device, state, false}, requests[t].data(),
                              static_cast<uint32_t>(requests[t].size()), buffer.data(), &length),
              result::kOk)
        << "request " << t;
    std::vector<uint8_t> seed = {static_cast<uint8_t>(t), 0, 0};
    for (const vk::TraceEntry& entry : key.Trace()) {
      const std::vector<uint8_t> report = entry.Payload();
      if (entry.direction != vk::TraceDirection::KeyToHost || entry.type != 'F' || report.size() != 64) continue;
      seed.push_back(0);
      seed.insert(seed.end(), report.begin(), report.end());
    }
    EXPECT_GT(seed.size(), 3u) << "request " << t;
    WriteSeed("feature_exchange", "request-" + std::to_string(t), seed);
  }
}

// The paths the keys are listed under, and the key's replies that the
// management readers take apart: the legacy fingerprint list, and the
// configuration block followed by the serial number.
TEST_F(FuzzSeeds, PathAndIdentitySeedsComeFromTheKeys) {
  std::string list;
  for (const std::string preset : {"bio", "gm"}) {
    vk::VirtualKey& key = StartKey(preset);
    for (const vk::PluggedInterface& plugged : key.Interfaces()) {
      WriteSeed("device_path", preset + "-" + std::to_string(plugged.spec.interfaceNumber),
                std::vector<uint8_t>(plugged.devicePath.begin(), plugged.devicePath.end()));
      list += plugged.devicePath + '\0';
    }
  }
  EXPECT_FALSE(list.empty());
  WriteSeed("device_path", "list", std::vector<uint8_t>(list.begin(), list.end()));

  vk::VirtualKey& key = StartScriptKey("legacy-bio");
  const auto run = [&](const std::vector<uint8_t>& apdu) {
    const std::optional<vk::CommandApdu> command = vk::ParseCommandApdu(apdu);
    EXPECT_TRUE(command.has_value());
    const vk::ResponseApdu reply = key.RunApdu(*command);
    EXPECT_EQ(reply.u2Sw, 0x9000);
    return reply.data;
  };
  const std::vector<uint8_t> fingerprints = run({0x80, 0x57, 0x00, 0x80, 0x02, 0x00, 0x00});
  EXPECT_FALSE(fingerprints.empty());
  WriteSeed("mgmt_parsers", "legacy-list", fingerprints);
  std::vector<uint8_t> identity = run({0x80, 0xC5, 0x02, 0x00, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(identity.size(), 10u);
  const std::vector<uint8_t> serial =
      run({0x80, 0x33, 0x00, 0x00, 0x12, 0xD1, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_GE(serial.size(), 2u);
  identity.insert(identity.end(), serial.begin() + 2, serial.end());
  WriteSeed("mgmt_parsers", "identity", identity);
}

}  // namespace
}  // namespace vireo::test
