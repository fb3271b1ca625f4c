// Keys behind a smart-card reader, over a stand-in for the smart-card
// service: the reader part of the tool's listing, the manager of kind 3,
// the enter/leave framing around every APDU (none after the feature switch),
// replies in parts fetched whole, and the slots a reader cannot serve.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "device/DevInfo.h"
#include "device/ToolDriver.h"
#include "platform/Pcsc.h"
#include "support/Result.h"
#include "transport/Driver.h"
#include "transport/KeySession.h"

namespace vireo {
namespace {

using Bytes = std::vector<uint8_t>;

// Both frames are copied from the transport's own arrays, so the tests check where they fall in
// the traffic, not which bytes they hold.
const Bytes kEnter(std::begin(kEnterReaderApdu), std::end(kEnterReaderApdu));
const Bytes kLeave(std::begin(kLeaveReaderApdu), std::end(kLeaveReaderApdu));
constexpr char kReaderName[] = "Saltmarsh FIDO2 Security Key(FE26) 0";

// What the card's connection was asked besides APDUs.
struct CardCalls {
  int begins = 0;
  int ends = 0;
  int reconnects = 0;
  bool resetOnNext = false;  // the next APDU finds the card reset by someone else
};

// Answers from a fixed table and owns none of its records: log, mutex and counters are references
// into the service that made it. The service must therefore outlive the card, and a test reads
// everything from the service.
class FakeCard final : public pcsc::ICard {
 public:
  FakeCard(std::vector<Bytes>& log, std::mutex& mutex, CardCalls& calls) : log_(log), mutex_(mutex), calls_(calls) {}
  uint32_t BeginTransaction() override {
    ++calls_.begins;
    return 0;
  }
  void EndTransaction() override { ++calls_.ends; }
  uint32_t Reconnect() override {
    ++calls_.reconnects;
    return 0;
  }
  uint32_t Transmit(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                    uint32_t* responseLength) override {
    const Bytes apdu(request, request + requestLength);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back(apdu);
    }
    // Checked after logging, so the APDU that meets the reset still shows in the log. The flag
    // clears itself, so a single APDU fails and later ones are answered as usual.
    if (calls_.resetOnNext) {
      calls_.resetOnNext = false;
      return pcsc::code::kResetCard;
    }
    // What an APDU gets when no branch below matches it, such as 80 20 or 80 22: success without
    // data.
    Bytes reply = {0x90, 0x00};
    if (apdu.size() >= 4 && apdu[0] == 0x80 && apdu[1] == 0xC5 && apdu[2] == 0x02 && apdu[3] == 0x00) {
      // Bytes 2 to 5, high byte first, are the model id 0x85020000 that the identity test expects.
      reply = {0x00, 0x06, 0x85, 0x02, 0x00, 0x00, 0x02, 0x00, 0x04, 0x01, 0x90, 0x00};
    } else if (apdu.size() >= 2 && apdu[0] == 0x80 && apdu[1] == 0x33) {
      // A tag, the length 3 and three characters, read back as the serial "RDR".
      reply = {0xD1, 0x03, 'R', 'D', 'R', 0x90, 0x00};
    } else if (apdu.size() >= 2 && apdu[0] == 0x80 && apdu[1] == 0x14) {
      reply = {0xAA, 0xBB, 0x61, 0x03};  // three more bytes waiting
    } else if (apdu == Bytes{0x00, 0xC0, 0x00, 0x00, 0x03}) {
      // Three bytes were announced but only two come, with 61 01 for the last one, so the fetch
      // has to go round again with the new count.
      reply = {0x01, 0x02, 0x61, 0x01};
    } else if (apdu == Bytes{0x00, 0xC0, 0x00, 0x00, 0x01}) {
      reply = {0x03, 0x63, 0xC2};  // the last part's status word is the reply's
    } else if (apdu == Bytes{0x80, 0x16, 0x00, 0x00, 0x00}) {
      reply = {0x6C, 0x02};  // wrong Le: two bytes are there
    } else if (apdu == Bytes{0x80, 0x16, 0x00, 0x00, 0x02}) {
      reply = {0x0C, 0x0D, 0x90, 0x00};
    } else if ((apdu.size() >= 2 && apdu[0] == 0x80 && apdu[1] == 0x18) ||
               apdu == Bytes{0x00, 0xC0, 0x00, 0x00, 0x00}) {
      // No data comes with this status, so the caller's buffer never fills up; the fetching has to
      // end by some other rule.
      reply = {0x61, 0x00};  // a card that never stops having more
    }
    // The size compared includes the status word. On refusal neither the buffer nor the length is
    // touched.
    if (reply.size() > *responseLength) return 0x80100008;  // the service's "insufficient buffer"
    std::copy(reply.begin(), reply.end(), response);
    *responseLength = static_cast<uint32_t>(reply.size());
    return 0;
  }
  pcsc::Protocol ActiveProtocol() const override { return pcsc::Protocol::T1; }

 private:
  std::vector<Bytes>& log_;
  std::mutex& mutex_;
  CardCalls& calls_;
};

class FakeService final : public pcsc::IService {
 public:
  uint32_t ListReaders(std::vector<std::string>& names, bool& reachable) override {
    reachable = true;
    names = {"Some Other Reader 00 00", kReaderName};
    return 0;
  }
  uint32_t Connect(const std::string& reader, std::unique_ptr<pcsc::ICard>& card) override {
    // The whole name must match, so a reader that merely looks like a key's gets this error.
    if (reader != kReaderName) return 0x80100009;  // unknown reader
    card = std::make_unique<FakeCard>(log, mutex, calls);
    return 0;
  }
  // Empties the log as it returns it, so each check sees just the APDUs sent since the previous
  // call.
  std::vector<Bytes> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Bytes> taken;
    taken.swap(log);
    return taken;
  }

  std::vector<Bytes> log;
  std::mutex mutex;
  CardCalls calls;
};

// Puts a new fake service in place for each test, so log and counters start empty. A handle of 0
// means nothing is open.
class ReaderChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { pcsc::SetServiceForTesting(&service_); }
  void TearDown() override {
    // Disconnects while the fake is still installed and alive.
    if (handle_ != 0) tool::FidoHIDDisconnect(handle_);
    pcsc::SetServiceForTesting(nullptr);
  }
  FakeService service_;
  tool::DeviceHandle handle_ = 0;
};

bool Begins(const Bytes& apdu, std::initializer_list<uint8_t> head) {
  return apdu.size() >= head.size() && std::equal(head.begin(), head.end(), apdu.begin());
}

TEST_F(ReaderChannelTest, ListsOnlyReadersThatNameAKey) {
  std::vector<std::string> paths;
  ASSERT_EQ(tool::ListDevicePaths(paths), 0u);
  // Counts single names instead of comparing the whole list, so other devices on the machine
  // running the test do no harm.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), kReaderName), 1);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "Some Other Reader 00 00"), 0);
}

TEST_F(ReaderChannelTest, EveryApduIsFramedButTheFeatureSwitch) {
  ASSERT_EQ(tool::FidoHIDConnect(kReaderName, &handle_), 0u);
  const auto manager = tool::FindManager(handle_);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->Kind(), DeviceKind::Reader);

  FidoDevInfo info{};
  ASSERT_EQ(manager->FidoGetDevInfo(&info), 0u);
  EXPECT_EQ(info.kind, 3);
  EXPECT_EQ(info.alwaysUvState, 0);
  EXPECT_STREQ(info.serial, "RDR");
  EXPECT_EQ(info.modelId, 0x85020000u);
  const auto read = service_.Take();
  // Two commands, each with its own enter and leave. Nothing was taken since the connect, so six
  // also shows that connecting sends no APDU.
  ASSERT_EQ(read.size(), 6u);
  EXPECT_EQ(read[0], kEnter);
  EXPECT_TRUE(Begins(read[1], {0x80, 0xC5, 0x02, 0x00}));
  EXPECT_EQ(read[2], kLeave);
  EXPECT_EQ(read[3], kEnter);
  EXPECT_TRUE(Begins(read[4], {0x80, 0x33}));
  EXPECT_EQ(read[5], kLeave);

  ASSERT_EQ(manager->FidoSetFeatures(1, 1), 0u);
  const auto switched = service_.Take();
  // Enter and the switch itself; a third entry would be a leave sent after it.
  ASSERT_EQ(switched.size(), 2u);
  EXPECT_EQ(switched[0], kEnter);
  EXPECT_EQ(switched[1], (Bytes{0x80, 0xC5, 0x02, 0x01, 0x01, 0x00}));
}

TEST_F(ReaderChannelTest, RepliesInPartsAreFetchedAndAWrongLeIsCorrectedOnce) {
  ASSERT_EQ(tool::FidoHIDConnect(kReaderName, &handle_), 0u);
  const auto io = tool::FindDeviceIo(handle_);
  ASSERT_NE(io, nullptr);
  const auto transmit = [&](const Bytes& apdu, uint32_t capacity, Bytes& reply) {
    reply.assign(capacity, 0);
    uint32_t length = capacity;
    const uint32_t rc = io->Transmit(apdu.data(), static_cast<uint32_t>(apdu.size()), reply.data(), &length);
    reply.resize(rc == 0 ? length : 0);
    return rc;
  };
  Bytes reply;
  ASSERT_EQ(transmit({0x80, 0x14, 0x00, 0x00}, 64, reply), 0u);
  // AA BB, then 01 02, then 03 with the final 63 C2: each 61 xx in between is dropped, and the
  // last status word is handed on though it is not 90 00.
  EXPECT_EQ(reply, (Bytes{0xAA, 0xBB, 0x01, 0x02, 0x03, 0x63, 0xC2}));
  auto sent = service_.Take();
  // Enter, the command, two fetches (Le 3, then 1) and leave: the fetches get no frames of their
  // own.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[2], (Bytes{0x00, 0xC0, 0x00, 0x00, 0x03}));
  EXPECT_EQ(sent[4], kLeave);

  ASSERT_EQ(transmit({0x80, 0x16, 0x00, 0x00, 0x00}, 64, reply), 0u);
  // The first try ended in 6C 02; the data comes from the same command sent again with Le 2.
  EXPECT_EQ(reply, (Bytes{0x0C, 0x0D, 0x90, 0x00}));
  // Parts that would not fit the caller's buffer, or that never end, are a failure.
  EXPECT_EQ(transmit({0x80, 0x14, 0x00, 0x00}, 5, reply), 0x80100008u);
  EXPECT_EQ(transmit({0x80, 0x18, 0x00, 0x00}, 64, reply), result::kUnexpectedReply);
  service_.Take();

  const uint8_t cancel[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(io->SetCancel(cancel), result::kNotAvailable);
  EXPECT_EQ(io->SetRawMode(1), result::kNotAvailable);
  EXPECT_EQ(io->FidoCancleSend(), result::kNotAvailable);
  uint8_t token[32];
  uint32_t tokenLength = sizeof token;
  EXPECT_EQ(tool::FidoToggleAlwaysUv(handle_), result::kNotAvailable);
  EXPECT_EQ(tool::FidoGetPinTokenWithPermissions(handle_, "1234", 4, token, &tokenLength), result::kNotAvailable);
}

// A KeySession begins the card transaction when constructed and ends it when destroyed, hence the
// inner scopes: the counters are read inside and after them.
TEST_F(ReaderChannelTest, AnOperationHoldsOneTransactionAndEndsWhereTheCardWasReset) {
  ASSERT_EQ(tool::FidoHIDConnect(kReaderName, &handle_), 0u);
  const auto io = tool::FindDeviceIo(handle_);
  ASSERT_NE(io, nullptr);
  const Bytes first{0x80, 0x20, 0x00, 0x00};
  const Bytes second{0x80, 0x22, 0x00, 0x00};
  ApduReply reply;
  {
    KeySession session(*io);
    EXPECT_EQ(service_.calls.begins, 1);
    ASSERT_EQ(session.Apdu(first, reply), 0u);
    ASSERT_EQ(session.Apdu(second, reply), 0u);
    EXPECT_EQ(service_.calls.begins, 1) << "one transaction for the whole operation";
    EXPECT_EQ(service_.calls.ends, 0);
  }
  EXPECT_EQ(service_.calls.ends, 1);
  service_.Take();

  // Reset under the operation's first command: the connection is made
  // again, the operation sends nothing more and gets the reset as result.
  {
    KeySession session(*io);
    // Set once the session exists, so the reset meets the first APDU it sends, which is the enter
    // frame.
    service_.calls.resetOnNext = true;
    EXPECT_EQ(session.Apdu(first, reply), pcsc::code::kResetCard);
    EXPECT_EQ(session.Apdu(second, reply), pcsc::code::kResetCard);
  }
  // Neither command went out, nor a leave: after the reset the session just repeats the error.
  EXPECT_EQ(service_.Take(), (std::vector<Bytes>{kEnter}));
  EXPECT_EQ(service_.calls.reconnects, 1);
  // The next operation works.
  {
    KeySession session(*io);
    EXPECT_EQ(session.Apdu(second, reply), 0u);
  }
  EXPECT_EQ(service_.Take(), (std::vector<Bytes>{kEnter, second, kLeave}));
  // However a reset session ends, no transaction may stay open, so the totals are compared with
  // each other.
  EXPECT_EQ(service_.calls.begins, service_.calls.ends);
}

TEST_F(ReaderChannelTest, AReaderThatRefusesTheConnectionLeavesNothingOpen) {
  // This name differs from the fake's reader only in its digits; the service's own error code
  // comes back unchanged.
  EXPECT_EQ(tool::FidoHIDConnect("Saltmarsh FIDO2 Security Key(FE27) 1", &handle_), 0x80100009u);
  EXPECT_EQ(handle_, 0u);
}

}  // namespace
}  // namespace vireo
