// The key's CTAPHID rules, checked from a raw socket with hand-built packets.
#include <gtest/gtest.h>

#include "CtaphidClient.h"
#include "TestModule.h"
#include "support/VirtualKeyFixture.h"

namespace vireo::test {
namespace {

// Drives a key over its CTAPHID socket and checks framing, channel handling, error codes, APDU and
// CBOR transport, and the wait for touch. Tests first open a channel with Init, then send either
// whole messages through the client or single packets built by hand, where a message must be
// malformed or incomplete. Replies come back through Read, and ErrorOf reduces an error frame to
// its code. Replies for all channels arrive on the same connection, so tests with two channels
// also compare the cid.
constexpr uint32_t kBroadcast = 0xFFFFFFFF;

// The key runs without its standard modules and with a TestModule, which supplies the commands
// these tests use. Touch is manual, so a command that waits for the user stays pending until the
// test calls Touch or cancels it.
class CtaphidTest : public VirtualKeyFixture {
 protected:
  void SetUp() override {
    VirtualKeyFixture::SetUp();
    // Must exist before StartKey, whose option callback hands the module to the key.
    module_ = std::make_shared<TestModule>();
    key_ = &StartKey("ctaphid", [this](vk::KeyOptions& options) { options.standardModules = false;
      options.touch = vk::TouchMode::Manual;
      options.extraModules.push_back(module_);
    });
    client_ = std::make_unique<CtaphidClient>(SocketOf(*key_, vk::InterfaceTransport::Ctaphid));
    ASSERT_TRUE(client_->Host().Connected());
  }

  // The error code of a CTAPHID_ERROR frame, or -1.
  static int ErrorOf(const std::optional<Frame>& frame) {
    if (!frame || frame->cmd != 0xBF || frame->payload.size() != 1) return -1;
    return frame->payload[0];
  }

  std::shared_ptr<TestModule> module_;
  vk::VirtualKey* key_ = nullptr;
  std::unique_ptr<CtaphidClient> client_;
};

TEST_F(CtaphidTest, InitAllocatesFreshChannelsAndDescribesTheKey) {
  const Bytes nonce{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  auto reply = client_->Exchange(kBroadcast, 0x86, nonce);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->cid, kBroadcast);
  EXPECT_EQ(reply->cmd, 0x86);
  // 8 nonce bytes, 4 of channel number, 1 protocol version, 3 firmware numbers and 1 capability
  // byte make 17.
  ASSERT_EQ(reply->payload.size(), 17u);
  EXPECT_EQ(Bytes(reply->payload.begin(), reply->payload.begin() + 8), nonce);
  const uint32_t first = ReadU32(reply->payload, 8);
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, kBroadcast);
  EXPECT_EQ(reply->payload[12], 2);  // CTAPHID protocol version
  EXPECT_EQ(reply->payload[13], key_->Preset().firmware.u1Major);
  EXPECT_EQ(reply->payload[14], key_->Preset().firmware.u1Minor);
  EXPECT_EQ(reply->payload[15], key_->Preset().firmware.u1Patch);
  // The bits add up to 0x0D. NMSG means that U2F messages are not offered, which is why command
  // 0x83 is refused in a later test.
  EXPECT_EQ(reply->payload[16], 0x01 | 0x04 | 0x08);  // WINK, CBOR, NMSG

  const uint32_t second = client_->Init();
  EXPECT_NE(second, first);
  // Both channels work.
  for (uint32_t cid : {first, second}) {
    auto ping = client_->Exchange(cid, 0x81, {9, 8, 7});
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->cid, cid);
    EXPECT_EQ(ping->payload, (Bytes{9, 8, 7}));
  }
}

TEST_F(CtaphidTest, InitOnAnAllocatedChannelResynchronisesIt) {
  const uint32_t cid = client_->Init();
  // Half a message: the first packet of 100 bytes, no continuation.
  client_->SendPacket(InitPacket(cid, 0x81, 100, Bytes(57, 0xAA)));
  const Bytes nonce{8, 7, 6, 5, 4, 3, 2, 1};
  auto reply = client_->Exchange(cid, 0x86, nonce);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->cid, cid);
  ASSERT_EQ(reply->payload.size(), 17u);
  EXPECT_EQ(ReadU32(reply->payload, 8), cid);  // same channel
  // The abandoned message's continuation is ignored; a new message goes through.
  client_->SendPacket(ContPacket(cid, 0, Bytes(43, 0xAA)));
  auto ping = client_->Exchange(cid, 0x81, {1});
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->cmd, 0x81);
  EXPECT_EQ(ping->payload, Bytes{1});
}

TEST_F(CtaphidTest, RefusesWhatARealKeyRefuses) {
  const uint32_t cid = client_->Init();
  struct Case {
    const char* what;
    Bytes packet;
    int error;
  };
  // Each packet is complete in itself, so the key can refuse it at once. The announced length may
  // differ from the data sent: 7610 is one more than 57 + 128 * 59, the most that sequence numbers
  // 0 to 127 can carry. The channel is checked too: cid + 1000 was not handed out by INIT, and
  // broadcast accepts INIT but not a ping.
  const std::vector<Case> cases = {
      {"U2F message (NMSG)", InitPacket(cid, 0x83, 1, {0}), 0x01},
      {"unknown command", InitPacket(cid, 0xC7, 1, {0}), 0x01},
      {"lock (not offered)", InitPacket(cid, 0x84, 1, {0}), 0x01},
      {"INIT with 7 nonce bytes", InitPacket(kBroadcast, 0x86, 7, Bytes(7, 1)), 0x03},
      {"message over 7609 bytes", InitPacket(cid, 0x81, 7610, {}), 0x03},
      {"empty CBOR message", InitPacket(cid, 0x90, 0, {}), 0x03},
      {"channel never allocated", InitPacket(cid + 1000, 0x81, 1, {0}), 0x0B},
      {"ping on the broadcast channel", InitPacket(kBroadcast, 0x81, 1, {0}), 0x0B},
      {"reserved channel 0", InitPacket(0, 0x86, 8, Bytes(8, 1)), 0x0B},
  };
  for (const Case& c : cases) {
    // Sent as a raw packet, since Send would compute a correct length and could not produce these
    // cases.
    client_->SendPacket(c.packet);
    EXPECT_EQ(ErrorOf(client_->Read()), c.error) << c.what;
  }
}

TEST_F(CtaphidTest, ContinuationOutOfSequenceIsInvalidSeq) {
  const uint32_t cid = client_->Init();
  client_->SendPacket(InitPacket(cid, 0x81, 100, Bytes(57, 1)));
  client_->SendPacket(ContPacket(cid, 1, Bytes(43, 1)));  // 0 expected
  EXPECT_EQ(ErrorOf(client_->Read()), 0x04);
  // A new message on the same channel while one is half received is out of sequence too.
  client_->SendPacket(InitPacket(cid, 0x81, 100, Bytes(57, 1)));
  // The second packet is valid by itself; it is wrong because the first message still lacks 43
  // bytes. A host that wants to start over has to send INIT, as the resynchronising test does.
  client_->SendPacket(InitPacket(cid, 0x81, 1, {1}));
  EXPECT_EQ(ErrorOf(client_->Read()), 0x04);
}

TEST_F(CtaphidTest, IncompleteMessageTimesOut) {
  // A key with a short message time-out, so the test does not wait long; what
  // is checked is the error, not the time.
  vk::VirtualKey& quick = StartKey("gm", [](vk::KeyOptions& options) { options.standardModules = false;
    options.messageTimeout = std::chrono::milliseconds(100);
  });
  CtaphidClient client(SocketOf(quick, vk::InterfaceTransport::Ctaphid));
  const uint32_t cid = client.Init();
  client.SendPacket(InitPacket(cid, 0x81, 100, Bytes(57, 1)));
  // Nothing more is sent: the key itself has to notice the missing continuation and report error
  // 0x05 on the channel concerned.
  auto reply = client.Read();
  EXPECT_EQ(ErrorOf(reply), 0x05);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->cid, cid);
}

TEST_F(CtaphidTest, LongMessagesTravelIn70ReportsAndComeBackWhole) {
  const uint32_t cid = client_->Init();
  // Fills its packets exactly: 57 + 69 * 59 = 4128, so one initial packet and 69 continuations
  // give 70 reports each way.
  Bytes payload(4128);
  // The varying pattern makes a lost or swapped packet visible, which a constant fill would hide.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  // Drops the reports of Init, which would otherwise raise both counts above 70.
  key_->ClearTrace();
  auto reply = client_->Exchange(cid, 0x81, payload);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, payload);
  size_t in = 0;
  size_t out = 0;
  for (const auto& entry : key_->Trace()) {
    // 'W' entries are reports written by the host, 'I' entries are input reports from the key.
    if (entry.type == 'W') ++in;
    if (entry.type == 'I') ++out;
  }
  EXPECT_EQ(in, 70u);
  EXPECT_EQ(out, 70u);

  // The largest message CTAPHID can carry.
  Bytes largest(7609, 0x5A);
  auto big = client_->Exchange(cid, 0x81, largest);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->payload, largest);
}

TEST_F(CtaphidTest, VendorCommandCarriesApdus) {
  const uint32_t cid = client_->Init();
  struct Case {
    const char* what;
    Bytes apdu;
    Bytes expected;  // whole reply, or only its status word when the data is random
    size_t replyLength;
  };
  // A reply is data followed by a two-byte status word, so a challenge of 32 gives 34 bytes ending
  // in 90 00. In the pass-through cases the CTAP2 status comes first: 01 refuses the command,
  // while 90 00 says that the APDU itself went well. The extended form writes the length 1 as 00
  // 00 01 instead of 01 and must give the same reply.
  const std::vector<Case> cases = {
      {"unknown instruction", {0x80, 0xEE, 0x00, 0x00}, {0x6D, 0x00}, 2},
      {"unknown class", {0x44, 0x84, 0x00, 0x00, 0x08}, {0x6E, 0x00}, 2},
      {"length matches no case", {0x80, 0xEE, 0x00, 0x00, 0x05, 0x01}, {0x67, 0x00}, 2},
      {"too short for a header", {0x80, 0xEE, 0x00}, {0x67, 0x00}, 2},
      {"GET CHALLENGE of 32", {0x00, 0x84, 0x00, 0x00, 0x20}, {0x90, 0x00}, 34},
      {"GET CHALLENGE of 255", {0x00, 0x84, 0x00, 0x00, 0xFF}, {0x90, 0x00}, 257},
      {"GET CHALLENGE Le 00", {0x00, 0x84, 0x00, 0x00, 0x00}, {0x67, 0x00}, 2},
      {"GET CHALLENGE without Le", {0x00, 0x84, 0x00, 0x00}, {0x67, 0x00}, 2},
      {"GET CHALLENGE with P1", {0x00, 0x84, 0x01, 0x00, 0x08}, {0x6A, 0x86}, 2},
      {"pass-through of an unknown CTAP2 command", {0x80, 0xC5, 0x03, 0x00, 0x01, 0x7E}, {0x01, 0x90, 0x00}, 3},
      {"pass-through, extended length", {0x80, 0xC5, 0x03, 0x00, 0x00, 0x00, 0x01, 0x7E}, {0x01, 0x90, 0x00}, 3},
      {"pass-through without a message", {0x80, 0xC5, 0x03, 0x00}, {0x67, 0x00}, 2},
  };
  for (const Case& c : cases) {
    auto reply = client_->Exchange(cid, 0xC1, c.apdu);
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->cmd, 0xC1) << c.what;
    // Has to stop the test on a mismatch: with a reply shorter than expected, the iterator below
    // would start before the payload.
    ASSERT_EQ(reply->payload.size(), c.replyLength) << c.what;
    const Bytes tail(reply->payload.end() - static_cast<std::ptrdiff_t>(c.expected.size()), reply->payload.end());
    EXPECT_EQ(tail, c.expected) << c.what;
  }
  // Two challenges differ.
  auto a = client_->Exchange(cid, 0xC1, {0x00, 0x84, 0x00, 0x00, 0x20});
  auto b = client_->Exchange(cid, 0xC1, {0x00, 0x84, 0x00, 0x00, 0x20});
  ASSERT_TRUE(a && b);
  // The status words are equal, so a difference can come only from the 32 random bytes.
  EXPECT_NE(a->payload, b->payload);
}

TEST_F(CtaphidTest, CborGoesToTheModulesAndUnknownCommandsGetInvalidCommand) {
  const uint32_t cid = client_->Init();
  auto unknown = client_->Exchange(cid, 0x90, {0x77});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->cmd, 0x90);
  // An unknown CBOR command is answered within CBOR, by status 0x01 under command 0x90, and not by
  // a CTAPHID error frame.
  EXPECT_EQ(unknown->payload, Bytes{0x01});
  // A module's long CBOR reply (status + 5000 bytes) is fragmented correctly.
  auto large = client_->Exchange(cid, 0x90, {0x43, 0x13, 0x88});
  ASSERT_TRUE(large);
  ASSERT_EQ(large->payload.size(), 5001u);
  EXPECT_EQ(large->payload[0], 0x00);
  // The status byte shifts the data by one, so payload index 4000 holds data byte 3999, whose low
  // eight bits are 0x9F.
  EXPECT_EQ(large->payload[4000], static_cast<uint8_t>(3999));
}

TEST_F(CtaphidTest, SerialPathReachesModulesWithItsOwnRoute) {
  const uint32_t cid = client_->Init();
  // The same APDU goes out under two CTAPHID commands. The module's reply starts with the route it
  // saw, so the two answers differ in that byte alone.
  auto viaVendor = client_->Exchange(cid, 0xC1, {0x80, 0x10, 0x00, 0x00});
  auto viaSerial = client_->Exchange(cid, 0x89, {0x80, 0x10, 0x00, 0x00});
  ASSERT_TRUE(viaVendor && viaSerial);
  EXPECT_EQ(viaVendor->payload, (Bytes{static_cast<uint8_t>(vk::ApduRoute::CtaphidVendor), 0x90, 0x00}));
  EXPECT_EQ(viaSerial->cmd, 0x89);
  EXPECT_EQ(viaSerial->payload, (Bytes{static_cast<uint8_t>(vk::ApduRoute::CtaphidSerial), 0x90, 0x00}));
}

TEST_F(CtaphidTest, WaitForTouchSendsUserPresenceKeepAlivesUntilTouched) {
  const uint32_t cid = client_->Init();
  client_->Send(cid, 0x90, {0x42});
  // Touch counts only during a wait, so the test must know that the command has reached that point
  // before it goes on.
  ASSERT_TRUE(key_->WaitUntilWaitingForTouch(kNoAnswer));
  // Keep-alives of this channel arrive, and one says "user presence needed"
  // (status-1 ones may come first when the machine is slow).
  std::optional<Frame> keepAlive;
  // Passes over status 1 (processing) and ends at the first other status. The assertions inside
  // also end the loop when the key stops answering or sends something else.
  do {
    keepAlive = client_->Read(nullptr, /*stopAtKeepAlive=*/true);
    ASSERT_TRUE(keepAlive);
    EXPECT_EQ(keepAlive->cid, cid);
    ASSERT_EQ(keepAlive->cmd, 0xBB);
    ASSERT_EQ(keepAlive->payload.size(), 1u);
  } while (keepAlive->payload[0] == 1);
  EXPECT_EQ(keepAlive->payload[0], 2);
  // True means that the touch met a waiting command and released it.
  EXPECT_TRUE(key_->Touch());
  std::vector<uint8_t> statuses;
  // Keep-alives sent before the touch may still be queued ahead of the reply, so Read collects
  // them and their statuses are checked afterwards.
  auto reply = client_->Read(&statuses);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->cmd, 0x90);
  EXPECT_EQ(reply->payload, Bytes{0x00});
  for (uint8_t status : statuses) EXPECT_TRUE(status == 1 || status == 2);
  // A touch while nothing waits counts for nothing.
  EXPECT_FALSE(key_->Touch());
}

TEST_F(CtaphidTest, CancelEndsTheWaitAndOtherChannelsAreBusyMeanwhile) {
  const uint32_t cid = client_->Init();
  // A second channel on the same connection stands for another application. Its frames and those
  // of the first channel arrive mixed in one stream.
  const uint32_t other = client_->Init();
  client_->Send(cid, 0x90, {0x42});
  ASSERT_TRUE(key_->WaitUntilWaitingForTouch(kNoAnswer));

  client_->Send(other, 0x81, {1});
  std::optional<Frame> busy;
  // Keep-alives for the waiting command can arrive before the error, so they are skipped until
  // another kind of frame comes.
  do {
    busy = client_->Read(nullptr, true);
  } while (busy && busy->cmd == 0xBB);
  ASSERT_TRUE(busy);
  // The refusal goes to the channel that asked, not to the one that holds the key.
  EXPECT_EQ(busy->cid, other);
  EXPECT_EQ(ErrorOf(busy), 0x06);

  // A cancel of another channel does nothing; the owner's cancel ends the wait.
  client_->Send(other, 0x91, {});
  EXPECT_TRUE(key_->IsWaitingForTouch());
  client_->Send(cid, 0x91, {});
  // The cancel gets no reply of its own. What arrives is the answer to the pending CBOR command, a
  // single status byte 0x2D for "cancelled".
  auto reply = client_->Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->cid, cid);
  EXPECT_EQ(reply->payload, Bytes{0x2D});
  // The key is free again.
  auto ping = client_->Exchange(other, 0x81, {2});
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->payload, Bytes{2});
}

TEST_F(CtaphidTest, EveryConnectionGetsEveryInputReport) {
  // Has to connect before Init below, so that it is already listening when the reply is sent.
  CtaphidClient second(SocketOf(*key_, vk::InterfaceTransport::Ctaphid));
  ASSERT_TRUE(second.Host().Connected());
  const uint32_t cid = client_->Init();
  // This client has sent nothing; the frame it reads is the INIT reply that the other client asked
  // for. Hosts sharing a key therefore have to sort replies by channel and nonce.
  auto seenBySecond = second.Read();
  ASSERT_TRUE(seenBySecond);
  EXPECT_EQ(seenBySecond->cmd, 0x86);
  EXPECT_EQ(ReadU32(seenBySecond->payload, 8), cid);
}

}  // namespace
}  // namespace vireo::test
