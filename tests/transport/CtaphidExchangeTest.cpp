// The CTAPHID exchange against the virtual key over vhid sockets.
#include <atomic>
#include <thread>

#include "TransportFixture.h"
#include "transport/CtaphidExchange.h"
#include "transport/Driver.h"
#include "transport/FreshChannel.h"
#include "support/Result.h"

namespace vireo::test {
namespace {

class CtaphidExchangeTest : public TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    key_ = &StartTestKey("ctaphid");
    io_ = ConnectTool(PathOf(*key_));
    ASSERT_NE(io_, nullptr);
    ASSERT_EQ(io_->Kind(), DeviceKind::Ctaphid);
  }

  uint32_t Exchange(const std::vector<uint8_t>& request, std::vector<uint8_t>& reply, uint32_t capacity = 5120) {
    reply.assign(capacity, 0);
    uint32_t length = capacity;
    const uint32_t rc = io_->Transmit(request.data(), static_cast<uint32_t>(request.size()), reply.data(), &length);
    reply.resize(rc == result::kOk ? length : 0);
    return rc;
  }

  // Allocates the ApduMode channel, then forgets the trace.
  void Warm() {
    std::vector<uint8_t> reply;
    ASSERT_EQ(Exchange(Sw63C2Apdu(), reply), result::kOk);
    key_->ClearTrace();
  }

  std::vector<std::vector<uint8_t>> Written() { return Sent(key_->Trace(), 'W'); }

  vk::VirtualKey* key_ = nullptr;
  std::shared_ptr<IDeviceIo> io_;
};

TEST_F(CtaphidExchangeTest, PayloadOf57BytesTakesOneReportAnd58TakeTwo) {
  Warm();
  std::vector<uint8_t> reply;
  const std::vector<uint8_t> apdu57 = EchoApdu(52);  // 5-byte header + 52
  ASSERT_EQ(apdu57.size(), 57u);
  ASSERT_EQ(Exchange(apdu57, reply), result::kOk);
  EXPECT_EQ(Written().size(), 1u);
  EXPECT_EQ(CheckStatusWord(reply.data(), static_cast<uint32_t>(reply.size())), 0u);
  EXPECT_TRUE(std::equal(apdu57.begin() + 5, apdu57.end(), reply.begin()));

  key_->ClearTrace();
  const std::vector<uint8_t> apdu58 = EchoApdu(53);
  ASSERT_EQ(Exchange(apdu58, reply), result::kOk);
  const auto written = Written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1][4], 0x00);          // sequence 0
  EXPECT_EQ(written[1][5], apdu58[57]);    // carries the 58th byte
  EXPECT_TRUE(std::equal(apdu58.begin() + 5, apdu58.end(), reply.begin()));
}

TEST_F(CtaphidExchangeTest, LargestRequestTakesSeventyReports) {
  Warm();
  const std::vector<uint8_t> apdu = EchoApdu(4121);  // 7-byte extended header + 4121 = 4128
  ASSERT_EQ(apdu.size(), 4128u);
  std::vector<uint8_t> apduDigest = apdu;
  apduDigest[1] = 0x13;
  std::vector<uint8_t> reply;
  ASSERT_EQ(Exchange(apduDigest, reply), result::kOk);
  const auto written = Written();
  ASSERT_EQ(written.size(), 70u);
  for (size_t i = 1; i < written.size(); ++i) EXPECT_EQ(written[i][4], static_cast<uint8_t>(i - 1));
  uint32_t sum = 0;
  for (size_t i = 7; i < apdu.size(); ++i) sum += apdu[i];
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_EQ((reply[0] << 8) | reply[1], 4121);
  EXPECT_EQ((uint32_t{reply[2]} << 24) | (uint32_t{reply[3]} << 16) | (uint32_t{reply[4]} << 8) | reply[5], sum);

  key_->ClearTrace();
  std::vector<uint8_t> tooLong = apdu;
  tooLong.push_back(0);
  EXPECT_EQ(Exchange(tooLong, reply), result::kBufferTooSmall);
  EXPECT_TRUE(Written().empty());
}

TEST_F(CtaphidExchangeTest, FirstExchangeAllocatesWithTheRequestAsNonceThenReusesTheChannel) {
  const std::vector<uint8_t> apdu = EchoApdu(20);
  std::vector<uint8_t> reply;
  key_->ClearTrace();
  ASSERT_EQ(Exchange(apdu, reply), result::kOk);
  auto written = Written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(written[0].begin(), written[0].begin() + 7),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0x00, 0x08}));
  EXPECT_TRUE(std::equal(apdu.begin(), apdu.begin() + 8, written[0].begin() + 7));
  EXPECT_EQ(written[1][4], 0xC1);
  const std::vector<uint8_t> cid(written[1].begin(), written[1].begin() + 4);
  EXPECT_NE(cid, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));

  key_->ClearTrace();
  ASSERT_EQ(Exchange(apdu, reply), result::kOk);
  written = Written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0][4], 0xC1);
  EXPECT_EQ(std::vector<uint8_t>(written[0].begin(), written[0].begin() + 4), cid);
}

TEST_F(CtaphidExchangeTest, KeepAliveStatusIsStoredWhileWaiting) {
  Warm();
  key_->SetTouchMode(vk::TouchMode::Manual);
  // Read while the exchange still waits: once touched, the key may send a
  // "processing" keep-alive before its reply.
  uint8_t statusWhileWaiting = 0;
  uint32_t count = 0;
  uint32_t statusResult = result::kTransportFailure;
  std::thread user([&] {
    if (key_->WaitUntilWaitingForTouch(std::chrono::seconds(10))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let keep-alives flow
      statusResult = io_->GetStatus(&statusWhileWaiting, &count);
      key_->Touch();
    }
  });
  std::vector<uint8_t> reply;
  const uint32_t rc = Exchange(WaitTouchApdu(), reply);
  user.join();
  ASSERT_EQ(rc, result::kOk);
  EXPECT_EQ(CheckStatusWord(reply.data(), static_cast<uint32_t>(reply.size())), 0u);
  ASSERT_EQ(statusResult, result::kOk);
  EXPECT_EQ(statusWhileWaiting, 2);
  EXPECT_EQ(count, 1u);
}

TEST_F(CtaphidExchangeTest, ChannelBusyIsAskedAgainWithinBounds) {
  Warm();
  key_->EditFaults([](vk::FaultPlan& f) { f.channelBusy = 2; });
  std::vector<uint8_t> reply;
  ASSERT_EQ(Exchange(EchoApdu(4), reply), result::kOk);
  EXPECT_EQ(Written().size(), 3u);  // sent, busy, sent, busy, sent

  key_->ClearTrace();
  key_->EditFaults([](vk::FaultPlan& f) { f.channelBusy = 1000; });
  EXPECT_EQ(Exchange(EchoApdu(4), reply), result::kTransportFailure);
  EXPECT_EQ(Written().size(), static_cast<size_t>(ctaphid_limits::kMaxBusyRetries + 1));
  key_->EditFaults([](vk::FaultPlan& f) { f.channelBusy = 0; });
}

TEST_F(CtaphidExchangeTest, OtherErrorIsTheResponseInBothModes) {
  Warm();
  key_->EditFaults([](vk::FaultPlan& f) { f.errorInsteadOfReply = 0x7F; });
  std::vector<uint8_t> reply;
  ASSERT_EQ(Exchange(EchoApdu(4), reply), result::kOk);
  EXPECT_EQ(reply, std::vector<uint8_t>{0x7F});
  EXPECT_NE(CheckStatusWord(reply.data(), static_cast<uint32_t>(reply.size())), 0u);

  // Raw: the error frame and 90 00.
  RawFrameScope raw(*io_);
  ChannelId cid{};
  ASSERT_EQ(OpenFreshChannel(*io_, cid, result::kUnexpectedReply), result::kOk);
  key_->EditFaults([](vk::FaultPlan& f) { f.errorInsteadOfReply = 0x7F; });
  RawReply frame;
  const uint8_t getInfo = 0x04;
  ASSERT_EQ(SendFrame(*io_, cid, ctaphid::kCbor, &getInfo, 1, frame), result::kOk);
  ASSERT_EQ(frame.bytes.size(), 10u);
  EXPECT_EQ(frame.Command(), ctaphid::kError);
  EXPECT_EQ(frame.PayloadByte(0), 0x7F);
  EXPECT_EQ(frame.bytes[8], 0x90);
  EXPECT_EQ(frame.bytes[9], 0x00);
}

TEST_F(CtaphidExchangeTest, ErrorInPlaceOfAContinuationEndsTheExchange) {
  Warm();
  key_->EditFaults([](vk::FaultPlan& f) { f.errorInsteadOfContinuation = 0x7F; });
  std::vector<uint8_t> reply;
  ASSERT_EQ(Exchange(PatternApdu(300), reply), result::kOk);
  EXPECT_EQ(reply, std::vector<uint8_t>{0x7F});  // fails the caller's status-word check
  // The next exchange is unaffected.
  ASSERT_EQ(Exchange(PatternApdu(300), reply), result::kOk);
  EXPECT_EQ(reply.size(), 302u);
}

TEST_F(CtaphidExchangeTest, RawCborStatusAloneArrivesAsTenBytes) {
  RawFrameScope raw(*io_);
  ChannelId cid{};
  ASSERT_EQ(OpenFreshChannel(*io_, cid, result::kUnexpectedReply), result::kOk);
  RawReply frame;
  const uint8_t unknownCommand = 0x7E;
  ASSERT_EQ(SendFrame(*io_, cid, ctaphid::kCbor, &unknownCommand, 1, frame), result::kOk);
  ASSERT_EQ(frame.bytes.size(), 10u);
  EXPECT_EQ(frame.Command(), ctaphid::kCbor);
  EXPECT_EQ(frame.Bcnt(), 1);
  EXPECT_EQ(frame.bytes[8], 0x90);
}

TEST_F(CtaphidExchangeTest, CancelSendsExactlyOneCancelReport) {
  Warm();
  key_->SetTouchMode(vk::TouchMode::Manual);
  std::thread user([&] {
    if (key_->WaitUntilWaitingForTouch(std::chrono::seconds(10))) {
      const uint8_t all[4] = {0xFF, 0xFF, 0xFF, 0xFF};
      io_->SetCancel(all);
      io_->SetCancel(all);  // asked twice: still one cancel on the wire
    }
  });
  std::vector<uint8_t> reply;
  const uint32_t rc = Exchange(WaitTouchApdu(), reply);
  user.join();
  ASSERT_EQ(rc, result::kOk);
  EXPECT_EQ(CheckStatusWord(reply.data(), static_cast<uint32_t>(reply.size())), 0xE0616985u);
  size_t cancels = 0;
  for (const auto& report : Written()) cancels += report[4] == ctaphid::kCancel ? 1 : 0;
  EXPECT_EQ(cancels, 1u);
}

TEST_F(CtaphidExchangeTest, WrongNonceAndOtherChannelsAreSkipped) {
  {
    RawFrameScope raw(*io_);
    key_->EditFaults([](vk::FaultPlan& f) { f.wrongInitNonce = true; });
    ChannelId cid{};
    ASSERT_EQ(OpenFreshChannel(*io_, cid, result::kUnexpectedReply), result::kOk);
  }
  Warm();
  key_->EditFaults([](vk::FaultPlan& f) { f.foreignPacketBeforeReply = true; });
  std::vector<uint8_t> reply;
  ASSERT_EQ(Exchange(EchoApdu(10), reply), result::kOk);
  EXPECT_EQ(reply.size(), 12u);
}

TEST_F(CtaphidExchangeTest, OutOfSequenceAndSilenceAreTransportFailures) {
  Warm();
  key_->EditFaults([](vk::FaultPlan& f) { f.outOfSequenceReply = true; });
  std::vector<uint8_t> reply;
  EXPECT_EQ(Exchange(PatternApdu(200), reply), result::kTransportFailure);

  key_->EditFaults([](vk::FaultPlan& f) { f.dropNextReply = true; });
  EXPECT_EQ(Exchange(EchoApdu(4), reply), result::kTransportFailure);  // after the 2000 ms read time-out
}

TEST_F(CtaphidExchangeTest, ReplyLargerThanTheBufferIsRefusedWithoutOverflow) {
  Warm();
  std::vector<uint8_t> reply;
  // An exactly sized heap buffer: a write past it is caught by AddressSanitizer.
  EXPECT_EQ(Exchange(PatternApdu(300), reply, 301), result::kBufferTooSmall);
  ASSERT_EQ(Exchange(PatternApdu(300), reply, 302), result::kOk);
  EXPECT_EQ(reply.size(), 302u);
  EXPECT_EQ(reply[299], static_cast<uint8_t>(299));
}

TEST_F(CtaphidExchangeTest, KeyPulledOutMidExchangeEndsCleanly) {
  Warm();
  key_->EditFaults([](vk::FaultPlan& f) { f.unplugMidExchange = true; });
  std::vector<uint8_t> reply;
  {
    RawFrameScope raw(*io_);
    ChannelId cid{};
    ASSERT_EQ(OpenFreshChannel(*io_, cid, result::kUnexpectedReply), result::kOk);
    RawReply frame;
    const uint8_t getInfo = 0x04;
    EXPECT_NE(SendFrame(*io_, cid, ctaphid::kCbor, &getInfo, 1, frame), result::kOk);
  }
  // Raw-frame mode is off again, and the dead handle fails at once or after
  // the read time-out, never hanging.
  auto* driver = dynamic_cast<Driver*>(io_.get());
  ASSERT_NE(driver, nullptr);
  EXPECT_FALSE(driver->Hid().State().RawMode());
  EXPECT_NE(Exchange(EchoApdu(4), reply), result::kOk);
}

}  // namespace
}  // namespace vireo::test
