// Keys behind a smart-card reader, over a stand-in for the smart-card
// service: the reader part of the tool's listing, the manager of kind 3,
// the enter/leave framing around every APDU (none after the feature switch),
// status words handed back as they are, and the slots a reader cannot serve.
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

namespace vireo {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kEnter(std::begin(kEnterReaderApdu), std::end(kEnterReaderApdu));
const Bytes kLeave(std::begin(kLeaveReaderApdu), std::end(kLeaveReaderApdu));
constexpr char kReaderName[] = "Saltmarsh FIDO2 Security Key(FE26) 0";

class FakeCard final : public pcsc::ICard {
 public:
  explicit FakeCard(std::vector<Bytes>& log, std::mutex& mutex) : log_(log), mutex_(mutex) {}
  uint32_t Transmit(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                    uint32_t* responseLength) override {
    const Bytes apdu(request, request + requestLength);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back(apdu);
    }
    Bytes reply = {0x90, 0x00};
    if (apdu.size() >= 4 && apdu[0] == 0x80 && apdu[1] == 0xC5 && apdu[2] == 0x02 && apdu[3] == 0x00) {
      reply = {0x00, 0x06, 0x85, 0x02, 0x00, 0x00, 0x02, 0x00, 0x04, 0x01, 0x90, 0x00};
    } else if (apdu.size() >= 2 && apdu[0] == 0x80 && apdu[1] == 0x33) {
      reply = {0xD1, 0x03, 'R', 'D', 'R', 0x90, 0x00};
    } else if (apdu.size() >= 2 && apdu[0] == 0x80 && apdu[1] == 0x14) {
      reply = {0x61, 0x10};  // more data waiting: handed back as it is
    }
    if (reply.size() > *responseLength) return 0x80100008;  // the service's "insufficient buffer"
    std::copy(reply.begin(), reply.end(), response);
    *responseLength = static_cast<uint32_t>(reply.size());
    return 0;
  }
  pcsc::Protocol ActiveProtocol() const override { return pcsc::Protocol::T1; }

 private:
  std::vector<Bytes>& log_;
  std::mutex& mutex_;
};

class FakeService final : public pcsc::IService {
 public:
  uint32_t ListReaders(std::vector<std::string>& names, bool& reachable) override {
    reachable = true;
    names = {"Some Other Reader 00 00", kReaderName};
    return 0;
  }
  uint32_t Connect(const std::string& reader, std::unique_ptr<pcsc::ICard>& card) override {
    if (reader != kReaderName) return 0x80100009;  // unknown reader
    card = std::make_unique<FakeCard>(log, mutex);
    return 0;
  }
  std::vector<Bytes> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Bytes> taken;
    taken.swap(log);
    return taken;
  }

  std::vector<Bytes> log;
  std::mutex mutex;
};

class ReaderChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { pcsc::SetServiceForTesting(&service_); }
  void TearDown() override {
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
  ASSERT_EQ(read.size(), 6u);
  EXPECT_EQ(read[0], kEnter);
  EXPECT_TRUE(Begins(read[1], {0x80, 0xC5, 0x02, 0x00}));
  EXPECT_EQ(read[2], kLeave);
  EXPECT_EQ(read[3], kEnter);
  EXPECT_TRUE(Begins(read[4], {0x80, 0x33}));
  EXPECT_EQ(read[5], kLeave);

  ASSERT_EQ(manager->FidoSetFeatures(1, 1), 0u);
  const auto switched = service_.Take();
  ASSERT_EQ(switched.size(), 2u);
  EXPECT_EQ(switched[0], kEnter);
  EXPECT_EQ(switched[1], (Bytes{0x80, 0xC5, 0x02, 0x01, 0x01, 0x00}));
}

TEST_F(ReaderChannelTest, StatusWordsComeBackAsTheyAreAndCancelIsNotOffered) {
  ASSERT_EQ(tool::FidoHIDConnect(kReaderName, &handle_), 0u);
  const auto io = tool::FindDeviceIo(handle_);
  ASSERT_NE(io, nullptr);
  const uint8_t apdu[] = {0x80, 0x14, 0x00, 0x00};
  uint8_t reply[64];
  uint32_t length = sizeof reply;
  ASSERT_EQ(io->Transmit(apdu, sizeof apdu, reply, &length), 0u);
  EXPECT_EQ(Bytes(reply, reply + length), (Bytes{0x61, 0x10}));

  const uint8_t cancel[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(io->SetCancel(cancel), result::kNotAvailable);
  EXPECT_EQ(io->SetRawMode(1), result::kNotAvailable);
  EXPECT_EQ(io->FidoCancleSend(), result::kNotAvailable);
  uint8_t token[32];
  uint32_t tokenLength = sizeof token;
  EXPECT_EQ(tool::FidoToggleAlwaysUv(handle_), result::kNotAvailable);
  EXPECT_EQ(tool::FidoGetPinTokenWithPermissions(handle_, "1234", 4, token, &tokenLength), result::kNotAvailable);
}

TEST_F(ReaderChannelTest, AReaderThatRefusesTheConnectionLeavesNothingOpen) {
  EXPECT_EQ(tool::FidoHIDConnect("Saltmarsh FIDO2 Security Key(FE27) 1", &handle_), 0x80100009u);
  EXPECT_EQ(handle_, 0u);
}

}  // namespace
}  // namespace vireo
