// Faults the key commits on CTAPHID when asked, as hosts meet them on real keys.
#include <gtest/gtest.h>

#include "CtaphidClient.h"
#include "TestModule.h"
#include "support/VirtualKeyFixture.h"

namespace vireo::test {
namespace {

// Sets one or more faults in the key's FaultPlan through EditFaults, then sends an ordinary
// message and checks how the answer is disturbed. SetUp starts the key, connects the client and
// opens the channel before a fault is planned, so INIT itself runs undisturbed. Tests use
// NextPacket where the raw order of packets matters, because Read would skip keep-alives or give
// up on a bad sequence. The last test needs no key and checks how text commands fill a plan.
class CtaphidFaultTest : public VirtualKeyFixture {
 protected:
  void SetUp() override {
    VirtualKeyFixture::SetUp();
    key_ = &StartKey("ctaphid", FrameworkOnly);
    client_ = std::make_unique<CtaphidClient>(SocketOf(*key_, vk::InterfaceTransport::Ctaphid));
    cid_ = client_->Init();
  }
  std::optional<Bytes> NextPacket() { return client_->Host().ReceivePacket(); }

  vk::VirtualKey* key_ = nullptr;
  std::unique_ptr<CtaphidClient> client_;
  uint32_t cid_ = 0;
};

TEST_F(CtaphidFaultTest, ChannelBusyNTimesThenTheMessageRuns) {
  // A countdown: two messages are refused with error 0x06 (channel busy), the third is answered,
  // and the plan ends at 0.
  key_->EditFaults([](vk::FaultPlan& f) { f.channelBusy = 2; });
  for (int i = 0; i < 2; ++i) {
    auto busy = client_->Exchange(cid_, 0x81, {5});
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->cmd, 0xBF);
    EXPECT_EQ(busy->payload, Bytes{0x06});
  }
  auto ping = client_->Exchange(cid_, 0x81, {5});
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->payload, Bytes{5});
  EXPECT_EQ(key_->Faults().channelBusy, 0u);
}

TEST_F(CtaphidFaultTest, KeepAliveStormComesBeforeTheReply) {
  key_->EditFaults([](vk::FaultPlan& f) { f.keepAliveStorm = 5; });
  client_->Send(cid_, 0x81, {1});
  // Raw packets are read here because Read would drop the keep-alives unseen. Byte 4 is the
  // command, byte 7 the status.
  for (int i = 0; i < 5; ++i) {
    auto packet = NextPacket();
    ASSERT_TRUE(packet);
    EXPECT_EQ((*packet)[4], 0xBB);
    EXPECT_EQ((*packet)[7], 1);
  }
  auto reply = client_->Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->cmd, 0x81);
}

TEST_F(CtaphidFaultTest, WrongNonceReplyPrecedesTheRightOne) {
  key_->EditFaults([](vk::FaultPlan& f) { f.wrongInitNonce = true; });
  const Bytes nonce{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  client_->Send(0xFFFFFFFF, 0x86, nonce);
  // Both replies answer one INIT on the broadcast channel, so the echoed nonce is what tells a
  // host which of them is its own.
  auto wrong = client_->Read();
  auto right = client_->Read();
  ASSERT_TRUE(wrong && right);
  EXPECT_NE(Bytes(wrong->payload.begin(), wrong->payload.begin() + 8), nonce);
  EXPECT_EQ(Bytes(right->payload.begin(), right->payload.begin() + 8), nonce);
}

TEST_F(CtaphidFaultTest, ForeignPacketPrecedesTheReply) {
  key_->EditFaults([](vk::FaultPlan& f) { f.foreignPacketBeforeReply = true; });
  client_->Send(cid_, 0x81, {1});
  auto foreign = NextPacket();
  ASSERT_TRUE(foreign);
  // The stray packet carries another channel number; a host that skipped this check would take it
  // for its own reply.
  EXPECT_NE(ReadU32(*foreign, 0), cid_);
  auto reply = client_->Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->cid, cid_);
  EXPECT_EQ(reply->payload, Bytes{1});
}

TEST_F(CtaphidFaultTest, ReplyContinuationOutOfSequence) {
  key_->EditFaults([](vk::FaultPlan& f) { f.outOfSequenceReply = true; });
  // An echo of 100 bytes needs two packets, 57 bytes and then 43, so there is one continuation
  // whose number can be wrong.
  client_->Send(cid_, 0x81, Bytes(100, 3));
  auto first = NextPacket();
  auto second = NextPacket();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)[4], 0x81);
  EXPECT_EQ((*second)[4], 1);  // should have been 0
}

TEST_F(CtaphidFaultTest, ErrorInPlaceOfReplyOrContinuation) {
  key_->EditFaults([](vk::FaultPlan& f) { f.errorInsteadOfReply = 0x7F; });
  // The fault applies once: the next ping below starts with a normal 0x81 packet although this
  // field is not reset here.
  auto error = client_->Exchange(cid_, 0x81, {1});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->cmd, 0xBF);
  EXPECT_EQ(error->payload, Bytes{0x7F});

  key_->EditFaults([](vk::FaultPlan& f) { f.errorInsteadOfContinuation = 0x04; });
  client_->Send(cid_, 0x81, Bytes(100, 3));
  // The first packet of the echo is still genuine; the error takes the place of the continuation
  // that would carry the other 43 bytes.
  auto head = NextPacket();
  auto instead = NextPacket();
  ASSERT_TRUE(head && instead);
  EXPECT_EQ((*head)[4], 0x81);
  EXPECT_EQ((*instead)[4], 0xBF);
  EXPECT_EQ((*instead)[7], 0x04);
  // Nothing else of that reply follows: the next exchange is answered cleanly.
  auto ping = client_->Exchange(cid_, 0x81, {9});
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->payload, Bytes{9});
}

TEST_F(CtaphidFaultTest, NoReplyToTheNextMessage) {
  key_->EditFaults([](vk::FaultPlan& f) { f.dropNextReply = true; });
  // This is the message left unanswered: GET CHALLENGE for 8 bytes, sent as an APDU in the vendor
  // command.
  client_->Send(cid_, 0xC1, {0x00, 0x84, 0x00, 0x00, 0x08});
  // The next message is answered, and it is the first answer that arrives
  // (after "busy" while the unanswered command still runs, as hosts retry).
  std::optional<Frame> ping;
  // Retries while the answer is "busy" and stops at anything else, including no answer. The limit
  // of 1000 keeps a key that stays busy from hanging the test.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    ping = client_->Exchange(cid_, 0x81, {4});
    if (!ping || ping->cmd != 0xBF || ping->payload != Bytes{0x06}) break;
  }
  ASSERT_TRUE(ping);
  // A late reply to the challenge would carry 0xC1, so the command byte shows that the unanswered
  // message stayed silent.
  EXPECT_EQ(ping->cmd, 0x81);
  EXPECT_EQ(ping->payload, Bytes{4});
}

TEST_F(CtaphidFaultTest, BareStatusWordInPlaceOfTheVendorReply) {
  key_->EditFaults([](vk::FaultPlan& f) {
    // One reply shrinks to the two status bytes 6D 00; the count is then used up and the same APDU
    // gets its full answer.
    f.bareStatusReplies = 1;
    f.u2BareStatusWord = 0x6D00;
  });
  auto bare = client_->Exchange(cid_, 0xC1, {0x00, 0x84, 0x00, 0x00, 0x08});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->payload, (Bytes{0x6D, 0x00}));
  auto full = client_->Exchange(cid_, 0xC1, {0x00, 0x84, 0x00, 0x00, 0x08});
  ASSERT_TRUE(full);
  // 8 challenge bytes and the 2 bytes of the status word.
  EXPECT_EQ(full->payload.size(), 10u);
}

TEST_F(CtaphidFaultTest, UnplugInTheMiddleOfTheExchange) {
  key_->EditFaults([](vk::FaultPlan& f) { f.unplugMidExchange = true; });
  client_->Send(cid_, 0xC1, {0x00, 0x84, 0x00, 0x00, 0x08});
  // Waiting for the socket to close comes first, so that the key's state is read after the unplug
  // has reached the host.
  EXPECT_TRUE(client_->Host().WaitClosed());
  EXPECT_FALSE(key_->IsPlugged());
  EXPECT_TRUE(key_->Interfaces().empty());
}

TEST(FaultCommandTest, ParsesTheControlForms) {
  vk::FaultPlan plan;
  std::string error;
  // The commands work on the same plan, so their settings add up until "clear". Numbers may be
  // decimal or hexadecimal.
  EXPECT_TRUE(vk::ApplyFaultCommand(plan, {"busy", "3"}, error));
  EXPECT_TRUE(vk::ApplyFaultCommand(plan, {"error-reply", "0x7f"}, error));
  EXPECT_TRUE(vk::ApplyFaultCommand(plan, {"get-feature-error", "23", "2"}, error));
  // Without a count the bare status applies to one reply, as bareStatusReplies shows below.
  EXPECT_TRUE(vk::ApplyFaultCommand(plan, {"bare-status", "0x6D00"}, error));
  EXPECT_EQ(plan.channelBusy, 3u);
  EXPECT_EQ(plan.errorInsteadOfReply, 0x7F);
  EXPECT_EQ(plan.getFeatureError, 23u);
  EXPECT_EQ(plan.getFeatureFailures, 2u);
  EXPECT_EQ(plan.u2BareStatusWord, 0x6D00);
  EXPECT_EQ(plan.bareStatusReplies, 1u);
  // 256 does not fit the one byte of a CTAPHID error code, while 0x7f above does.
  EXPECT_FALSE(vk::ApplyFaultCommand(plan, {"error-reply", "256"}, error));
  EXPECT_FALSE(vk::ApplyFaultCommand(plan, {"busy", "many"}, error));
  EXPECT_FALSE(vk::ApplyFaultCommand(plan, {"melt"}, error));
  EXPECT_TRUE(vk::ApplyFaultCommand(plan, {"clear"}, error));
  EXPECT_EQ(plan.channelBusy, 0u);
  // -1 stands for "no error planned", since 0 would be a possible byte value.
  EXPECT_EQ(plan.errorInsteadOfReply, -1);
}

}  // namespace
}  // namespace vireo::test
