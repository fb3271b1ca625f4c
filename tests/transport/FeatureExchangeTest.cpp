// The feature-report exchange: against the virtual key, and against a
// hand-driven peer where a key would have to misbehave in ways it cannot.
#include <atomic>
#include <cerrno>
#include <thread>

#include "TransportFixture.h"
#include "transport/FeatureExchange.h"
#include "platform/HidHidraw.h"
#include "platform/HidPlatform.h"
#include "support/Result.h"
#include "support/VhidTestPeer.h"

namespace vireo::test {
namespace {

class FeatureExchangeTest : public TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    key_ = &StartTestKey("feature");
    io_ = ConnectTool(PathOf(*key_));
    ASSERT_NE(io_, nullptr);
    ASSERT_EQ(io_->Kind(), DeviceKind::FeatureReport);
    key_->ClearTrace();
  }

  uint32_t Exchange(const std::vector<uint8_t>& request, std::vector<uint8_t>& reply, uint32_t capacity = 2048) {
    reply.assign(capacity, 0);
    uint32_t length = capacity;
    const uint32_t rc = io_->Transmit(request.data(), static_cast<uint32_t>(request.size()), reply.data(), &length);
    reply.resize(rc == result::kOk ? length : 0);
    return rc;
  }

  std::vector<std::vector<uint8_t>> SetReports() { return Sent(key_->Trace(), 'S'); }

  vk::VirtualKey* key_ = nullptr;
  std::shared_ptr<IDeviceIo> io_;
};

TEST_F(FeatureExchangeTest, RequestChunking) {
  std::vector<uint8_t> reply;

  const std::vector<uint8_t> apdu61 = EchoApdu(56);  // 61 bytes
  ASSERT_EQ(Exchange(apdu61, reply), result::kOk);
  auto sets = SetReports();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0][0], 0x21);
  EXPECT_EQ(sets[0][1], 0x00);
  EXPECT_EQ(sets[0][2], 61);
  EXPECT_TRUE(std::equal(apdu61.begin() + 5, apdu61.end(), reply.begin()));

  key_->ClearTrace();
  const std::vector<uint8_t> apdu62 = EchoApdu(57);
  ASSERT_EQ(Exchange(apdu62, reply), result::kOk);
  sets = SetReports();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0][1], 0x20);
  EXPECT_EQ(sets[0][2], 61);
  EXPECT_EQ(sets[1][1], 0x01);
  EXPECT_EQ(sets[1][2], 1);
  EXPECT_EQ(sets[1][3], apdu62[61]);

  key_->ClearTrace();
  std::vector<uint8_t> apdu17 = EchoApdu(16 * 61 + 1 - 7);  // 977 bytes: 17 chunks
  apdu17[1] = 0x13;                                           // short digest reply
  ASSERT_EQ(apdu17.size(), 977u);
  ASSERT_EQ(Exchange(apdu17, reply), result::kOk);
  sets = SetReports();
  ASSERT_EQ(sets.size(), 17u);
  EXPECT_EQ(sets[15][1], 0x2F);
  EXPECT_EQ(sets[16][1], 0x00);  // sequence wrapped to 0, last chunk
  EXPECT_EQ(sets[16][2], 1);
}

TEST_F(FeatureExchangeTest, ProcessingNoticesThenDataKeepTheLastStatus) {
  key_->EditFaults([](vk::FaultPlan& f) { f.processingStorm = 3; });
  std::vector<uint8_t> reply;
  ASSERT_EQ(Exchange(EchoApdu(10), reply), result::kOk);
  EXPECT_EQ(reply.size(), 12u);
  uint8_t status = 0;
  uint32_t count = 0;
  ASSERT_EQ(io_->GetStatus(&status, &count), result::kOk);
  EXPECT_EQ(status, 1);  // byte 3 of the notices
}

TEST_F(FeatureExchangeTest, AKeyStillProcessingIsAskedAgainEveryHundredMilliseconds) {
  key_->SetTouchMode(vk::TouchMode::Manual);
  std::thread user([&] {
    if (key_->WaitUntilWaitingForTouch(std::chrono::seconds(10))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the user takes a while
      key_->Touch();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> reply;
  const uint32_t rc = Exchange(WaitTouchApdu(), reply);
  const auto waitedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  user.join();
  ASSERT_EQ(rc, result::kOk);
  EXPECT_EQ(CheckStatusWord(reply.data(), static_cast<uint32_t>(reply.size())), 0u);
  // One look per notice pause: the waiting key is never polled faster,
  // whatever the machine's load (a slow machine only makes fewer looks).
  const size_t gets = Sent(key_->Trace(), 'G').size();
  EXPECT_GE(gets, 2u);
  EXPECT_LE(gets, static_cast<size_t>(waitedMs / feature_limits::kNoticePauseMs + 3)) << waitedMs;
}

TEST_F(FeatureExchangeTest, NoResponseMakesTheExchangeSendAgain) {
  key_->EditFaults([](vk::FaultPlan& f) { f.noResponse = 1; });
  std::vector<uint8_t> reply;
  ASSERT_EQ(Exchange(EchoApdu(70), reply), result::kOk);
  EXPECT_EQ(reply.size(), 72u);
  EXPECT_EQ(SetReports().size(), 4u);  // two chunks, twice
}

TEST_F(FeatureExchangeTest, FourTimeOutsAreSurvivedAndTheFifthEndsWith121) {
  std::vector<uint8_t> reply;
  key_->EditFaults([](vk::FaultPlan& f) { f.getFeatureFailures = 4; f.getFeatureError = 121; });
  ASSERT_EQ(Exchange(EchoApdu(4), reply), result::kOk);
  key_->EditFaults([](vk::FaultPlan& f) { f.getFeatureFailures = 5; f.getFeatureError = 31; });
  EXPECT_EQ(Exchange(EchoApdu(4), reply), result::kOsSemTimeout);
  key_->EditFaults([](vk::FaultPlan& f) { f.getFeatureFailures = 1; f.getFeatureError = 23; });
  EXPECT_EQ(Exchange(EchoApdu(4), reply), result::kOsCrc);
}

TEST_F(FeatureExchangeTest, StalledGetIsAskedAgainAndOnlyAKeyThatWentEndsTheExchange) {
  // The codes a get-feature fails with on hidraw, by errno, as the key
  // passes them through vhid.
  struct Case {
    const char* what;
    int error;
    uint32_t expected;
  };
  const Case cases[] = {
      {"stall", EPIPE, result::kOk},                                // asked again
      {"I/O error", EIO, result::kOk},                              // asked again
      {"time-out", ETIMEDOUT, result::kOk},                         // asked again
      {"gone", ENODEV, result::kOsDeviceNotConnected},              // ends the exchange
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t code = hid::ReportTransferError(c.error);
    key_->EditFaults([code](vk::FaultPlan& f) {
      f.getFeatureFailures = 1;
      f.getFeatureError = code;
    });
    std::vector<uint8_t> reply;
    EXPECT_EQ(Exchange(EchoApdu(4), reply), c.expected);
    if (c.expected == result::kOk) {
      EXPECT_EQ(reply.size(), 6u);
    }
    key_->EditFaults([](vk::FaultPlan& f) { f.getFeatureFailures = 0; });
    // (The virtual key only said so; the next exchange finds it there.)
    if (c.expected != result::kOk) {
      EXPECT_EQ(Exchange(EchoApdu(4), reply), result::kOk);
    }
  }
}

TEST_F(FeatureExchangeTest, CancelIsSeenAtATimeOut) {
  const uint8_t all[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  std::vector<uint8_t> reply;
  {
    OperationLock operation(*io_);
    key_->EditFaults([](vk::FaultPlan& f) { f.getFeatureFailures = 1; f.getFeatureError = 121; });
    ASSERT_EQ(io_->SetCancel(all), result::kOk);
    EXPECT_EQ(Exchange(EchoApdu(4), reply), result::kCancelled);
    // The request was cleared: the next exchange runs normally.
    EXPECT_EQ(Exchange(EchoApdu(4), reply), result::kOk);
  }
}

// A cancel belongs to the operation running when it is posted: posted with
// none running, or left over by an operation that ended without meeting a
// time-out, it never ends a later exchange that meets one.
TEST_F(FeatureExchangeTest, ACancelEndsWithItsOperation) {
  const uint8_t all[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  const auto transientTimeOut = [this] {
    key_->EditFaults([](vk::FaultPlan& f) { f.getFeatureFailures = 1; f.getFeatureError = 121; });
  };
  std::vector<uint8_t> reply;
  // Posted while nothing runs: dropped.
  ASSERT_EQ(io_->SetCancel(all), result::kOk);
  transientTimeOut();
  EXPECT_EQ(Exchange(EchoApdu(4), reply), result::kOk);
  // Posted during an operation whose exchanges never met a time-out: gone
  // with it.
  {
    OperationLock operation(*io_);
    ASSERT_EQ(io_->SetCancel(all), result::kOk);
    EXPECT_EQ(Exchange(EchoApdu(4), reply), result::kOk);
  }
  transientTimeOut();
  EXPECT_EQ(Exchange(EchoApdu(4), reply), result::kOk);
  // The cancel-and-send of the older keys' commands likewise.
  EXPECT_EQ(io_->FidoCancleSend(), result::kOk);
  transientTimeOut();
  EXPECT_EQ(Exchange(EchoApdu(4), reply), result::kOk);
}

TEST_F(FeatureExchangeTest, ReplyLargerThanTheBufferIsRefusedWithoutOverflow) {
  std::vector<uint8_t> reply;
  EXPECT_EQ(Exchange(PatternApdu(200), reply, 150), result::kBufferTooSmall);
  // The rest of that reply was read off, so the next answer is the right one.
  ASSERT_EQ(Exchange(PatternApdu(200), reply, 202), result::kOk);
  ASSERT_EQ(reply.size(), 202u);
  EXPECT_EQ(reply[199], 199);
  EXPECT_EQ(CheckStatusWord(reply.data(), 202), 0u);
}

TEST_F(FeatureExchangeTest, RefusedStatusWord) {
  std::vector<uint8_t> reply;
  ASSERT_EQ(Exchange(Sw63C2Apdu(), reply), result::kOk);
  EXPECT_EQ(CheckStatusWord(reply.data(), static_cast<uint32_t>(reply.size())), 0xE06163C2u);
}

TEST_F(FeatureExchangeTest, CancelSendOnAFeatureKeySendsTheCancelApdu) {
  EXPECT_EQ(io_->FidoCancleSend(), result::kOk);
  bool cancelApduSent = false;
  for (const auto& report : SetReports()) {
    cancelApduSent = cancelApduSent || (report[3] == 0x80 && report[4] == 0x57 && report[5] == 0x05);
  }
  EXPECT_TRUE(cancelApduSent);
}

// A hand-driven key for chunk sequences no well-behaved key sends.
class ScriptedFeatureKey {
 public:
  ScriptedFeatureKey(const std::string& dir, std::vector<std::vector<uint8_t>> answers)
      : peer_(dir, "vid_2c7b&pid_e101#scripted"), answers_(std::move(answers)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedFeatureKey() {
    stop_ = true;
    thread_.join();
  }
  std::string Path() const { return peer_.DevicePath(); }

 private:
  void Serve() {
    const int connection = peer_.Accept(10000);
    if (connection < 0) return;
    size_t next = 0;
    while (!stop_) {
      auto message = peer_.Receive(connection, 200);
      if (!message) continue;
      if ((*message)[0] == 'S') {
        peer_.Send(connection, VhidTestPeer::Answer(0));
      } else if ((*message)[0] == 'G') {
        std::vector<uint8_t> feature(66, 0);
        feature[0] = 'F';
        const std::vector<uint8_t>& payload = answers_[std::min(next++, answers_.size() - 1)];
        std::copy(payload.begin(), payload.end(), feature.begin() + 2);
        peer_.Send(connection, feature);
      }
    }
  }
  VhidTestPeer peer_;
  std::vector<std::vector<uint8_t>> answers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

uint32_t ScriptedExchange(const std::vector<std::vector<uint8_t>>& answers, uint32_t capacity = 2048) {
  VhidTestDir dir;
  ScriptedFeatureKey key(dir.path(), answers);
  std::unique_ptr<hid::IHidDevice> device;
  if (hid::Platform().Open(key.Path(), hid::Access::None, device) != result::kOk) return 0xDEAD;
  ChannelState state;
  const FeatureLink link{*device, state, false};
  const uint8_t apdu[] = {0x80, 0x10, 0x00, 0x00};
  std::vector<uint8_t> reply(capacity);
  uint32_t length = capacity;
  return FeatureExchange(link, apdu, sizeof apdu, reply.data(), &length);
}

TEST(FeatureExchangeScripted, MalformedChunksAreRefused) {
  std::vector<uint8_t> more(64, 0xAA);
  more[0] = 0x21, more[1] = 0x20, more[2] = 61;
  std::vector<uint8_t> gap(64, 0xBB);
  gap[0] = 0x21, gap[1] = 0x02, gap[2] = 3;
  EXPECT_EQ(ScriptedExchange({more, gap}), result::kMalformedChunk);  // sequence 0 then 2

  std::vector<uint8_t> tooLong(64, 0);
  tooLong[0] = 0x21, tooLong[2] = 62;
  EXPECT_EQ(ScriptedExchange({tooLong}), result::kMalformedChunk);

  std::vector<uint8_t> badNibble(64, 0);
  badNibble[0] = 0x21, badNibble[1] = 0x40, badNibble[2] = 2;
  EXPECT_EQ(ScriptedExchange({badNibble}), result::kMalformedChunk);
}

TEST(FeatureExchangeScripted, WrongMarkersForeverEndWith121) {
  std::vector<uint8_t> wrong(64, 0);
  wrong[0] = 0x22;
  EXPECT_EQ(ScriptedExchange({wrong}), result::kOsSemTimeout);
}

TEST(FeatureExchangeScripted, ShortMiddleChunksStayContiguous) {
  std::vector<uint8_t> first(64, 0);
  first[0] = 0x21, first[1] = 0x20, first[2] = 2, first[3] = 0x11, first[4] = 0x22;
  std::vector<uint8_t> last(64, 0);
  last[0] = 0x21, last[1] = 0x01, last[2] = 2, last[3] = 0x90, last[4] = 0x00;
  // Four bytes in all: a buffer of exactly four takes them.
  EXPECT_EQ(ScriptedExchange({first, last}, 4), result::kOk);
  EXPECT_EQ(ScriptedExchange({first, last}, 3), result::kBufferTooSmall);
}

}  // namespace
}  // namespace vireo::test
