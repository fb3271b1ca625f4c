// The CTAPHID exchange against the virtual key over vhid sockets, and
// against a hand-driven key where the test must choose each packet.
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "TransportFixture.h"
#include "platform/HidPlatform.h"
#include "transport/CtaphidExchange.h"
#include "transport/Driver.h"
#include "transport/FreshChannel.h"
#include "support/Log.h"
#include "support/Result.h"
#include "support/VhidTestPeer.h"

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

  // Runs one exchange with a reply buffer of exactly `capacity` bytes. Afterwards the reply is cut
  // to the length reported, or emptied on failure, so tests never read padding or leftovers as
  // data.
  uint32_t Exchange(const std::vector<uint8_t>& request, std::vector<uint8_t>& reply, uint32_t capacity = 5120) {
    reply.assign(capacity, 0);
    uint32_t length = capacity;
    const uint32_t rc = io_->Transmit(request.data(), static_cast<uint32_t>(request.size()), reply.data(), &length);
    reply.resize(rc == result::kOk ? length : 0);
    return rc;
  }

  // Allocates the ApduMode channel, then forgets the trace.
  void Warm() {
    // The first exchange on a connection also writes a channel request. Getting that out of the
    // way here means that the reports counted later belong to the test's own exchange.
    std::vector<uint8_t> reply;
    ASSERT_EQ(Exchange(Sw63C2Apdu(), reply), result::kOk);
    key_->ClearTrace();
  }

  // In each report returned here, bytes 0 to 3 are the channel and byte 4 is the command or, in a
  // continuation, the sequence number. A first packet has its two length bytes next.
  std::vector<std::vector<uint8_t>> Written() { return Sent(key_->Trace(), 'W'); }

  vk::VirtualKey* key_ = nullptr;
  std::shared_ptr<IDeviceIo> io_;
};

// A first packet spends 7 of its 64 bytes on channel, command and length, leaving 57 for the
// payload; one byte more needs a continuation.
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
  // A continuation has only channel and sequence in front, so its payload starts at index 5. Index
  // 57 of the request is its 58th byte.
  EXPECT_EQ(written[1][5], apdu58[57]);    // carries the 58th byte
  EXPECT_TRUE(std::equal(apdu58.begin() + 5, apdu58.end(), reply.begin()));
}

TEST_F(CtaphidExchangeTest, LargestRequestTakesSeventyReports) {
  Warm();
  // More than 255 data bytes need the extended length form, hence a header of 7 bytes and not 5.
  // The first packet takes 57 of the 4128 bytes, and the other 4071 fill exactly 69 continuations
  // of 59.
  const std::vector<uint8_t> apdu = EchoApdu(4121);  // 7-byte extended header + 4121 = 4128
  ASSERT_EQ(apdu.size(), 4128u);
  std::vector<uint8_t> apduDigest = apdu;
  // With this instruction byte the key answers with the count and sum of the data and does not
  // echo it, so the large request can be checked through a short reply.
  apduDigest[1] = 0x13;
  std::vector<uint8_t> reply;
  ASSERT_EQ(Exchange(apduDigest, reply), result::kOk);
  const auto written = Written();
  ASSERT_EQ(written.size(), 70u);
  // The first packet has no sequence number, so report 1 carries 0 and report 69 carries 68.
  for (size_t i = 1; i < written.size(); ++i) EXPECT_EQ(written[i][4], static_cast<uint8_t>(i - 1));
  uint32_t sum = 0;
  // `apdu` differs from the request sent only in byte 1, which lies in the header, so the sum over
  // its data is the one the key must report.
  for (size_t i = 7; i < apdu.size(); ++i) sum += apdu[i];
  // Two bytes of length, four of sum and two of status make 8, with the numbers high byte first.
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_EQ((reply[0] << 8) | reply[1], 4121);
  EXPECT_EQ((uint32_t{reply[2]} << 24) | (uint32_t{reply[3]} << 16) | (uint32_t{reply[4]} << 8) | reply[5], sum);

  key_->ClearTrace();
  std::vector<uint8_t> tooLong = apdu;
  // At 4129 bytes the request is refused before its first packet, so the key is not left with half
  // a message.
  tooLong.push_back(0);
  EXPECT_EQ(Exchange(tooLong, reply), result::kBufferTooSmall);
  EXPECT_TRUE(Written().empty());
}

TEST_F(CtaphidExchangeTest, FirstExchangeAllocatesWithTheRequestAsNonceThenReusesTheChannel) {
  const std::vector<uint8_t> apdu = EchoApdu(20);
  std::vector<uint8_t> reply;
  // Connecting has already talked to the key, so the trace is emptied to leave just the two
  // reports expected below.
  key_->ClearTrace();
  ASSERT_EQ(Exchange(apdu, reply), result::kOk);
  auto written = Written();
  ASSERT_EQ(written.size(), 2u);
  // The first report goes to the broadcast channel with the INIT command and a payload length of
  // 8, the size of the nonce.
  EXPECT_EQ(std::vector<uint8_t>(written[0].begin(), written[0].begin() + 7),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0x00, 0x08}));
  EXPECT_TRUE(std::equal(apdu.begin(), apdu.begin() + 8, written[0].begin() + 7));
  EXPECT_EQ(written[1][4], 0xC1);
  const std::vector<uint8_t> cid(written[1].begin(), written[1].begin() + 4);
  // The request itself must travel on the channel the key handed out, not on the broadcast one.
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
  // Starts as a failure, so the test cannot pass when the key never reaches its wait for a touch.
  uint32_t statusResult = result::kTransportFailure;
  // The main thread is blocked inside the exchange, so a second thread has to read the status and
  // touch the key.
  std::thread user([&] {
    if (key_->WaitUntilWaitingForTouch(std::chrono::seconds(10))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let keep-alives flow
      statusResult = io_->GetStatus(&statusWhileWaiting, &count);
      key_->Touch();
    }
  });
  std::vector<uint8_t> reply;
  const uint32_t rc = Exchange(WaitTouchApdu(), reply);
  // The join comes before the results are read; that is why the variables written by the thread
  // need no atomics.
  user.join();
  ASSERT_EQ(rc, result::kOk);
  EXPECT_EQ(CheckStatusWord(reply.data(), static_cast<uint32_t>(reply.size())), 0u);
  ASSERT_EQ(statusResult, result::kOk);
  // In CTAPHID, keep-alive status 2 means that the key is waiting for the user, and 1 that it is
  // still processing.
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
  // The plan holds far more busy answers than the retry bound, so the exchange must give up by
  // itself. The writes are then the first attempt plus one for each retry.
  key_->EditFaults([](vk::FaultPlan& f) { f.channelBusy = 1000; });
  EXPECT_EQ(Exchange(EchoApdu(4), reply), result::kTransportFailure);
  EXPECT_EQ(Written().size(), static_cast<size_t>(ctaphid_limits::kMaxBusyRetries + 1));
  // Busy answers not yet used would otherwise stay in the plan.
  key_->EditFaults([](vk::FaultPlan& f) { f.channelBusy = 0; });
}

TEST_F(CtaphidExchangeTest, OtherErrorIsTheResponseInBothModes) {
  Warm();
  key_->EditFaults([](vk::FaultPlan& f) { f.errorInsteadOfReply = 0x7F; });
  std::vector<uint8_t> reply;
  // An error packet still counts as a finished exchange: the result is kOk and the reply is the
  // bare error code. It is the status-word check that turns this single byte into a failure.
  ASSERT_EQ(Exchange(EchoApdu(4), reply), result::kOk);
  EXPECT_EQ(reply, std::vector<uint8_t>{0x7F});
  EXPECT_NE(CheckStatusWord(reply.data(), static_cast<uint32_t>(reply.size())), 0u);

  // Raw: the error frame and 90 00.
  RawFrameScope raw(*io_);
  ChannelId cid{};
  ASSERT_EQ(OpenFreshChannel(*io_, cid, result::kUnexpectedReply), result::kOk);
  // The fault is set after the channel is open, so that it answers the frame below and not the
  // channel request.
  key_->EditFaults([](vk::FaultPlan& f) { f.errorInsteadOfReply = 0x7F; });
  RawReply frame;
  const uint8_t getInfo = 0x04;
  ASSERT_EQ(SendFrame(*io_, cid, ctaphid::kCbor, &getInfo, 1, frame), result::kOk);
  // Seven header bytes, the one-byte error code and an appended 90 00 make 10.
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
  // A reply of 302 bytes does not fit into one packet, so there are continuations for the error to
  // replace. The part already received is dropped, and only the error code is returned.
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
  // The key does not know this command, so it answers with a status byte and no data, the shortest
  // CBOR reply.
  const uint8_t unknownCommand = 0x7E;
  ASSERT_EQ(SendFrame(*io_, cid, ctaphid::kCbor, &unknownCommand, 1, frame), result::kOk);
  ASSERT_EQ(frame.bytes.size(), 10u);
  EXPECT_EQ(frame.Command(), ctaphid::kCbor);
  // The length field counts the status byte alone; the 90 00 behind it is added to the frame and
  // is not part of the key's payload.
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
  // Cancelling does not cut the exchange short on the host's side: it still succeeds and returns
  // the key's own answer, here 69 85.
  EXPECT_EQ(CheckStatusWord(reply.data(), static_cast<uint32_t>(reply.size())), 0xE0616985u);
  size_t cancels = 0;
  // Byte 4 of a continuation is a sequence number below 0x80, while command bytes have the top bit
  // set, so the two cannot be confused.
  for (const auto& report : Written()) cancels += report[4] == ctaphid::kCancel ? 1 : 0;
  EXPECT_EQ(cancels, 1u);
}

TEST_F(CtaphidExchangeTest, WrongNonceAndOtherChannelsAreSkipped) {
  {
    RawFrameScope raw(*io_);
    // The first channel reply carries a nonce that is not ours. The open must pass over it and
    // wait for the matching one, or it would take a channel meant for someone else.
    key_->EditFaults([](vk::FaultPlan& f) { f.wrongInitNonce = true; });
    ChannelId cid{};
    ASSERT_EQ(OpenFreshChannel(*io_, cid, result::kUnexpectedReply), result::kOk);
  }
  // The block above has ended, so raw-frame mode is off again before this sends an ordinary
  // request.
  Warm();
  key_->EditFaults([](vk::FaultPlan& f) { f.foreignPacketBeforeReply = true; });
  std::vector<uint8_t> reply;
  ASSERT_EQ(Exchange(EchoApdu(10), reply), result::kOk);
  // The ten echoed bytes and the status arrive complete, with nothing taken from the foreign
  // packet.
  EXPECT_EQ(reply.size(), 12u);
}

TEST_F(CtaphidExchangeTest, OutOfSequenceAndSilenceAreTransportFailures) {
  Warm();
  // Only continuations carry sequence numbers, so the request asks for 200 bytes, more than the 57
  // that a first packet holds.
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
  // The reply is 300 bytes plus a two-byte status, so 302 is the smallest buffer that works and
  // 301 is one short. It also shows that the refused reply leaves nothing behind to disturb the
  // next one.
  ASSERT_EQ(Exchange(PatternApdu(300), reply, 302), result::kOk);
  EXPECT_EQ(reply.size(), 302u);
  // The pattern repeats every 256 bytes, so the byte at index 299 is 43.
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
    // Any failure will do, as the code depends on how the loss of the key is noticed.
    EXPECT_NE(SendFrame(*io_, cid, ctaphid::kCbor, &getInfo, 1, frame), result::kOk);
  }
  // Raw-frame mode is off again, and the dead handle fails at once or after
  // the read time-out, never hanging.
  auto* driver = dynamic_cast<Driver*>(io_.get());
  ASSERT_NE(driver, nullptr);
  // The scope must switch the mode off even though the key has gone; left on, it would make later
  // requests go out as raw frames.
  EXPECT_FALSE(driver->Hid().State().RawMode());
  EXPECT_NE(Exchange(EchoApdu(4), reply), result::kOk);
}

// The test plays the key: it reads each report the exchange writes and
// answers packet by packet. The exchange runs on its own thread in ApduMode
// on an allocated channel.
class CtaphidWireTest : public ::testing::Test {
 protected:
  // SendPacket writes these four bytes out by hand, high byte first, so the two must be changed
  // together.
  static constexpr uint32_t kCid = 0x0A0B0C0D;

  void SetUp() override {
    ASSERT_TRUE(peer_.Listening());
    ASSERT_EQ(hid::Platform().Open(peer_.DevicePath(), hid::Access::ReadWrite, device_), result::kOk);
    connection_ = peer_.Accept();
    ASSERT_GE(connection_, 0);
  }

  void TearDown() override {
    // A test that has called get() leaves the future invalid and needs nothing here; one that
    // stopped early may still have an exchange waiting for a packet.
    if (exchange_.valid()) {
      peer_.Close(connection_);  // ends an exchange that still waits
      exchange_.wait();
    }
  }

  void StartExchange(std::vector<uint8_t> apdu, bool log = false) {
    exchange_ = std::async(std::launch::async, [this, apdu = std::move(apdu), log] {
      // The link refers to the fixture's own state, which is how a test can post a cancel or read
      // the last status while the exchange runs.
      const CtaphidLink link{*device_, channelId_, state_, log};
      // From here the exchange thread owns `reply_`; tests read it only after get() has returned.
      reply_.assign(64, 0);
      uint32_t length = static_cast<uint32_t>(reply_.size());
      const uint32_t rc = CtaphidExchange(link, apdu.data(), static_cast<uint32_t>(apdu.size()), reply_.data(), &length);
      reply_.resize(rc == result::kOk ? length : 0);
      return rc;
    });
  }

  // The next packet the host wrote (64 bytes, report id dropped).
  std::optional<std::vector<uint8_t>> NextPacket() {
    const auto message = peer_.Receive(connection_);
    // A message is a tag byte, then the report with its id in front, so the packet starts at index
    // 2.
    if (!message || message->size() != 1 + hid::kReportLength || (*message)[0] != 'W') return std::nullopt;
    return std::vector<uint8_t>(message->begin() + 2, message->end());
  }

  // One packet on our channel: command byte and payload, as the key sends it.
  void SendPacket(uint8_t command, const std::vector<uint8_t>& payload) {
    // The zeros serve as the report id at index 1 and as padding after the payload.
    std::vector<uint8_t> message(1 + hid::kReportLength, 0);
    message[0] = 'I';
    // The high length byte is fixed at 0 because this sends a single packet, which holds at most
    // 57 bytes of payload.
    const uint8_t header[] = {0x0A, 0x0B, 0x0C, 0x0D, command, 0x00, static_cast<uint8_t>(payload.size())};
    std::copy(std::begin(header), std::end(header), message.begin() + 2);
    std::copy(payload.begin(), payload.end(), message.begin() + 2 + sizeof header);
    ASSERT_TRUE(peer_.Send(connection_, message));
  }

  VhidTestDir dir_;
  // Built from the directory's path, so `dir_` has to be declared before it.
  VhidTestPeer peer_{dir_.path(), "vid_2c7b&pid_f025#wire"};
  std::unique_ptr<hid::IHidDevice> device_;
  int connection_ = -1;
  uint32_t channelId_ = kCid;
  ChannelState state_;
  std::vector<uint8_t> reply_;
  // Declared last and so destroyed first: the destructor of a future from std::async waits for its
  // task, which uses the members above.
  std::future<uint32_t> exchange_;
};

TEST_F(CtaphidWireTest, EveryCancelPostedWhileWaitingGoesOutOnTheNextPacket) {
  StartExchange(WaitTouchApdu());
  const auto request = NextPacket();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ((*request)[4], ctaphid::kVendorApdu);

  // The user cancels, the key keeps waiting (a late touch, say), and the
  // user cancels again: each request is one CTAPHID_CANCEL on our channel.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The request is posted before the keep-alive because the exchange looks for it when a packet
    // arrives; the other way round it could lie there until another packet came.
    state_.cancelRequest.store(0xFFFFFFFF);  // as SetCancel(FF FF FF FF) posts it
    SendPacket(ctaphid::kKeepAlive, {0x02});
    const auto cancel = NextPacket();
    ASSERT_TRUE(cancel.has_value());
    EXPECT_EQ(std::vector<uint8_t>(cancel->begin(), cancel->begin() + 7),
              (std::vector<uint8_t>{0x0A, 0x0B, 0x0C, 0x0D, ctaphid::kCancel, 0x00, 0x00}));
    EXPECT_EQ(state_.cancelRequest.load(), 0u);  // cleared once sent
    EXPECT_EQ(state_.lastStatus.load(), 0x02);
  }

  SendPacket(ctaphid::kVendorApdu, {0x69, 0x85});
  // get() also waits for the thread to end, which makes it safe to read `reply_` next.
  ASSERT_EQ(exchange_.get(), result::kOk);
  EXPECT_EQ(reply_, (std::vector<uint8_t>{0x69, 0x85}));
}

TEST_F(CtaphidWireTest, ReadFailureIsLoggedWithTheSystemError) {
  struct Case {
    const char* what;
    bool keyGoes;          // the key goes away, or stays silent past the read time-out
    const char* logLine;
  };
  // The case that closes the connection comes last, because both rounds share the one opened in
  // SetUp.
  const Case cases[] = {
      {"silence", false, "Hid_read_timeout failed, ulResult=00000079"},   // 121, time-out
      {"key gone", true, "Hid_read_timeout failed, ulResult=0000048F"},   // 1167, device not connected
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex linesMutex;
    std::vector<std::string> lines;
    const LogSink previous = SetLogSink([&](int, const char*, int, std::string_view text) {
      std::lock_guard lock(linesMutex);
      lines.emplace_back(text);
    });
    StartExchange(EchoApdu(4), /*log=*/true);
    // Taking the request first makes sure that the write has succeeded, so the failure that
    // follows is one of reading.
    ASSERT_TRUE(NextPacket().has_value());
    if (c.keyGoes) peer_.Close(connection_);
    // Both cases return the same code, so only the logged system error tells them apart. Waiting
    // here also lets the thread finish logging before the sink is put back.
    EXPECT_EQ(exchange_.get(), result::kTransportFailure);
    SetLogSink(previous);
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), c.logLine) != lines.end()) << "no line " << c.logLine;
  }
}

}  // namespace
}  // namespace vireo::test
