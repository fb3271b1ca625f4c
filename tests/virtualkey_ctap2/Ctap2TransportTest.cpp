// The authenticator end to end over vhid sockets: CBOR frames on a CTAPHID
// key, the pass-through APDU 80 C5 03 00 in feature reports on the
// feature-report models.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <thread>

#include "PlatformHost.h"
#include "support/VirtualKeyFixture.h"
#include "support/WaitFor.h"
#include "virtualkey/CtaphidClient.h"
#include "virtualkey/RawHost.h"

namespace vireo::test {
namespace {

using namespace std::chrono_literals;

// Two function objects carry CTAP2 messages to a virtual key: one packs the command byte and CBOR
// into a CTAPHID frame, the other into an APDU cut into feature-report chunks. Both return the
// key's status byte and the CBOR after it, or status 0xEE when the exchange itself fails. The
// round-trip tests hand a carrier to Platform through SetCarrier, so PIN, token and configuration
// steps run over the socket. The two CTAPHID reset tests use the carrier or its client directly,
// because they need the keep-alives and the cancel command.
constexpr uint8_t kCtaphidCbor = 0x90;
constexpr uint8_t kCtaphidCancel = 0x91;
constexpr uint8_t kCtaphidKeepAlive = 0xBB;
constexpr uint8_t kStatusUserPresenceNeeded = 0x02;

// Whether the key has sent a keep-alive with `status` on channel `cid`.
bool KeySentKeepAlive(const vk::VirtualKey& key, uint32_t cid, uint8_t status) {
  // The trace also holds host packets and other entry types, so just the key's 'I' entries are
  // parsed. Bytes 0 to 3 are the channel, most significant first, byte 4 the command, and byte 7
  // the first payload byte, after a two-byte length. Packets under 8 bytes are skipped because
  // byte 7 is read.
  for (const vk::TraceEntry& entry : key.Trace()) {
    if (entry.direction != vk::TraceDirection::KeyToHost || entry.type != 'I') continue;
    const std::vector<uint8_t> packet = entry.Payload();
    if (packet.size() < 8) continue;
    const uint32_t packetCid = static_cast<uint32_t>(packet[0]) << 24 | static_cast<uint32_t>(packet[1]) << 16 |
                               static_cast<uint32_t>(packet[2]) << 8 | packet[3];
    if (packetCid == cid && packet[4] == kCtaphidKeepAlive && packet[7] == status) return true;
  }
  return false;
}

// CTAP2 messages as CTAPHID CBOR frames on a channel of their own.
class CtaphidCarrier {
 public:
  explicit CtaphidCarrier(const std::string& socket) : client_(socket) { cid_ = client_.Init(); }
  vk::Ctap2Reply operator()(uint8_t cmd, const Bytes& cbor) {
    Bytes payload{cmd};
    payload.insert(payload.end(), cbor.begin(), cbor.end());
    auto frame = client_.Exchange(cid_, kCtaphidCbor, payload, &keepAlives);
    vk::Ctap2Reply reply;
    // The reply starts at 0xEE so that a missing, foreign or empty frame can't pass for success,
    // which is 0.
    reply.u1Status = 0xEE;
    if (!frame || frame->cmd != kCtaphidCbor || frame->cid != cid_ || frame->payload.empty()) return reply;
    reply.u1Status = frame->payload[0];
    reply.cbor.assign(frame->payload.begin() + 1, frame->payload.end());
    return reply;
  }
  CtaphidClient& Client() { return client_; }
  uint32_t Cid() const { return cid_; }
  // Exchange receives a pointer to this list; the touch test searches it for the status sent while
  // the key waited.
  std::vector<uint8_t> keepAlives;

 private:
  CtaphidClient client_;
  uint32_t cid_ = 0;
};

// CTAP2 messages in the pass-through APDU, in feature-report chunks.
class FeatureCarrier {
 public:
  explicit FeatureCarrier(const std::string& socket) : host_(socket) {}
  bool Connected() const { return host_.Connected(); }

  vk::Ctap2Reply operator()(uint8_t cmd, const Bytes& cbor) {
    // Lc counts the command byte too, so it is at least 1. Up to 255 it takes one byte; beyond
    // that it takes a zero byte and two length bytes, so 300 bytes of CBOR give Lc 301, sent as 00
    // 01 2D.
    const size_t lc = 1 + cbor.size();
    Bytes apdu{0x80, 0xC5, 0x03, 0x00};
    if (lc <= 255) {
      apdu.push_back(static_cast<uint8_t>(lc));
    } else {
      apdu.insert(apdu.end(), {0x00, static_cast<uint8_t>(lc >> 8), static_cast<uint8_t>(lc)});
    }
    apdu.push_back(cmd);
    apdu.insert(apdu.end(), cbor.begin(), cbor.end());
    const Bytes response = Exchange(apdu);
    vk::Ctap2Reply reply;
    reply.u1Status = 0xEE;
    // Stored before the checks, so a test can read the status word even when the reply is 0xEE. An
    // answer under two bytes has none and leaves 0.
    lastStatusWord = response.size() >= 2 ? static_cast<uint16_t>(response[response.size() - 2] << 8 | response.back()) : 0;
    // A status word of 9000 alone isn't enough: the data must hold at least the CTAP2 status byte,
    // hence three bytes.
    if (response.size() < 3 || lastStatusWord != 0x9000) return reply;
    reply.u1Status = response[0];
    reply.cbor.assign(response.begin() + 1, response.end() - 2);
    return reply;
  }
  uint16_t lastStatusWord = 0;

 private:
  Bytes Exchange(const Bytes& apdu) {
    uint8_t seq = 0;
    // Each chunk has a three-byte header and up to 61 bytes of the APDU; bit 0x20 of the second
    // byte says that more follow. An APDU of 150 bytes goes out as 61, 61 and 28 bytes, with
    // second bytes 0x20, 0x21 and 0x02.
    for (size_t offset = 0; offset < apdu.size(); offset += 61) {
      const size_t take = std::min<size_t>(61, apdu.size() - offset);
      const bool more = offset + take < apdu.size();
      Bytes chunk{0x21, static_cast<uint8_t>(seq | (more ? 0x20 : 0)), static_cast<uint8_t>(take)};
      chunk.insert(chunk.end(), apdu.begin() + static_cast<std::ptrdiff_t>(offset),
                   apdu.begin() + static_cast<std::ptrdiff_t>(offset + take));
      if (!host_.SendReport('S', chunk)) return {};
      auto answer = host_.Receive();
      if (!answer || answer->empty() || (*answer)[0] != 'A') return {};
      // The counter wraps after 15, which keeps it clear of the 0x20 flag.
      seq = static_cast<uint8_t>((seq + 1) & 0x0F);
    }
    Bytes response;
    // The bound covers polls as well as data chunks, so a key that never finishes ends in an empty
    // response instead of a hang.
    for (int guard = 0; guard < 100000; ++guard) {
      if (!host_.SendRaw({'G', 0x00})) return {};
      auto answer = host_.Receive();
      if (!answer || answer->size() != 66 || (*answer)[0] != 'F') return {};
      // The 66 bytes are 'F', one more byte and the 64-byte chunk, which starts at offset 2.
      const Bytes chunk(answer->begin() + 2, answer->end());
      if (chunk[0] != 0x21 || chunk[1] == 0xC4) return {};
      // 0xC3 has bit 0x20 clear, so it must be caught before the test below, which would take it
      // for the last chunk.
      if (chunk[1] == 0xC3) {  // still working
        std::this_thread::sleep_for(2ms);
        continue;
      }
      // The length byte comes from the key; the cap of 61 keeps the copy inside the 64-byte chunk.
      response.insert(response.end(), chunk.begin() + 3, chunk.begin() + 3 + std::min<size_t>(chunk[2], 61));
      if ((chunk[1] & 0x20) == 0) return response;
    }
    return {};
  }

  RawHost host_;
};

class Ctap2TransportTest : public VirtualKeyFixture {};

TEST_F(Ctap2TransportTest, CtaphidKeyOverCborFrames) {
  vk::VirtualKey& key = StartKey("ctaphid");
  auto carrier = std::make_shared<CtaphidCarrier>(SocketOf(key, vk::InterfaceTransport::Ctaphid));
  ASSERT_NE(carrier->Cid(), 0u);
  Platform platform(key);
  // The lambda shares ownership, so the carrier lives as long as the platform may call it.
  platform.SetCarrier([carrier](uint8_t cmd, const Bytes& cbor) { return (*carrier)(cmd, cbor); });

  EXPECT_EQ(Reply::Texts(platform.Info().Get(1)), (std::vector<std::string>{"FIDO_2_0", "FIDO_2_1"}));
  ASSERT_EQ(platform.SetPin("1234"), 0);
  Bytes token;
  EXPECT_EQ(platform.Token("0000", token), 0x31);
  ASSERT_EQ(platform.Token("1234", token, 0x20), 0);
  EXPECT_EQ(platform.Config(0x02, std::nullopt, token), 0);
  EXPECT_EQ(platform.Option("alwaysUv"), true);
  ASSERT_EQ(platform.ChangePin("1234", "567890"), 0);
  EXPECT_EQ(platform.Token("567890", token), 0);
  // A1 announces a map of one pair, but after the key 02 the value is missing.
  EXPECT_EQ(platform.Send(0x06, {0xA1, 0x02}).u1Status, 0x12) << "broken CBOR in a frame";
}

TEST_F(Ctap2TransportTest, CtaphidResetWaitsForTouchWithKeepAlives) {
  vk::VirtualKey& key = StartKey("ctaphid", [](vk::KeyOptions& o) { o.touch = vk::TouchMode::Manual; });
  CtaphidCarrier carrier(SocketOf(key, vk::InterfaceTransport::Ctaphid));
  Platform platform(key);
  ASSERT_EQ(platform.SetPin("1234"), 0);
  // The user touches only once the key has said, by keep-alive, that it
  // waits for them; until then the reset must not have happened.
  bool sawWaitingKeepAlive = false;
  bool pinSetBeforeTouch = false;
  bool touched = false;
  // The carrier call below blocks until the reset is answered, so the touch has to come from a
  // second thread.
  std::thread user([&] {
    if (!key.WaitUntilWaitingForTouch(10s)) return;
    sawWaitingKeepAlive =
        WaitFor([&] { return KeySentKeepAlive(key, carrier.Cid(), kStatusUserPresenceNeeded); });
    // Read before Touch, since the reset may wipe the PIN as soon as the touch arrives.
    pinSetBeforeTouch = key.State().clientPin.PinSet();
    touched = key.Touch();
  });
  const vk::Ctap2Reply reply = carrier(0x07, {});
  // The join comes before the assertions: it makes the thread's flags readable here, and an ASSERT
  // that returned with the thread still joinable would terminate the program.
  user.join();
  ASSERT_TRUE(sawWaitingKeepAlive) << "no keep-alive while the key waited for the touch";
  EXPECT_TRUE(pinSetBeforeTouch) << "the reset waits for the touch";
  EXPECT_TRUE(touched);
  EXPECT_EQ(reply.u1Status, 0);
  // The host received that keep-alive before the reply (after the touch the
  // key may still send a "processing" one).
  EXPECT_NE(std::find(carrier.keepAlives.begin(), carrier.keepAlives.end(), kStatusUserPresenceNeeded),
            carrier.keepAlives.end())
      << "keep-alives say the key waits for the user";
  EXPECT_FALSE(key.State().clientPin.PinSet());
}

TEST_F(Ctap2TransportTest, CtaphidCancelEndsTheResetWait) {
  vk::VirtualKey& key = StartKey("ctaphid", [](vk::KeyOptions& o) { o.touch = vk::TouchMode::Manual; });
  CtaphidCarrier carrier(SocketOf(key, vk::InterfaceTransport::Ctaphid));
  Platform platform(key);
  ASSERT_EQ(platform.SetPin("1234"), 0);
  // Send is used rather than Exchange, which would wait for the reply and leave no chance to
  // cancel.
  carrier.Client().Send(carrier.Cid(), kCtaphidCbor, {0x07});
  // The cancel must find the reset already waiting, otherwise there is nothing to end.
  ASSERT_TRUE(key.WaitUntilWaitingForTouch(10s));
  carrier.Client().Send(carrier.Cid(), kCtaphidCancel, {});
  auto frame = carrier.Client().Read();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->cmd, kCtaphidCbor);
  // The reset's own reply carries the cancellation: one status byte, 0x2D, and no CBOR.
  EXPECT_EQ(frame->payload, Bytes{0x2D});
  EXPECT_TRUE(key.State().clientPin.PinSet());
}

class Ctap2FeatureTest : public VirtualKeyFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(Ctap2FeatureTest, PassThroughApduCarriesTheCommands) {
  vk::VirtualKey& key = StartKey(GetParam());
  auto carrier = std::make_shared<FeatureCarrier>(SocketOf(key, vk::InterfaceTransport::FeatureReport));
  ASSERT_TRUE(carrier->Connected());
  Platform platform(key);
  platform.SetCarrier([carrier](uint8_t cmd, const Bytes& cbor) { return (*carrier)(cmd, cbor); });

  const Reply info = platform.Info();
  EXPECT_EQ(Reply::Texts(info.Get(1)), std::vector<std::string>{"FIDO_2_0"});
  EXPECT_EQ(carrier->lastStatusWord, 0x9000);
  ASSERT_EQ(platform.SetPin("1234"), 0);
  EXPECT_EQ(platform.Option("clientPin"), true);
  Bytes token;
  EXPECT_EQ(platform.Token("4321", token), 0x31);
  ASSERT_EQ(platform.Token("1234", token), 0);
  EXPECT_EQ(token.size(), 32u);
  ASSERT_EQ(platform.ChangePin("1234", "98765"), 0);
  // Unlike the CTAPHID key above, these presets refuse the command itself with 0x01, so no token
  // is needed to see it.
  EXPECT_EQ(platform.Config(0x02, std::nullopt, {}), 0x01) << "no configuration on these models";
  EXPECT_EQ(platform.Send(0x06, {0xA1}).u1Status, 0x12);
  EXPECT_EQ(carrier->lastStatusWord, 0x9000) << "CTAP2 errors travel in the data, not the status word";
  ASSERT_EQ(platform.Send(0x07, {}).u1Status, 0);
  EXPECT_FALSE(key.State().clientPin.PinSet());
}

INSTANTIATE_TEST_SUITE_P(Presets, Ctap2FeatureTest, ::testing::Values("feature", "legacy-bio"),
                         [](const auto& paramInfo) {
                           // GoogleTest allows no hyphen in a parameter name. Each value other
                           // than "feature" maps to "legacy_bio", so a third preset needs a case
                           // of its own, as names must be unique.
                           return std::string(paramInfo.param) == "feature" ? std::string("feature")
                                                                             : std::string("legacy_bio");
                         });

}  // namespace
}  // namespace vireo::test
