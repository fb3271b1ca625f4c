// The key's feature-report chunk protocol, from a raw socket.
#include <gtest/gtest.h>

#include "CtaphidClient.h"
#include "RawHost.h"
#include "TestModule.h"
#include "support/VirtualKeyFixture.h"

namespace vireo::test {
namespace {

class FeatureReportTest : public VirtualKeyFixture {
 protected:
  void SetUp() override {
    VirtualKeyFixture::SetUp();
    module_ = std::make_shared<TestModule>();
    key_ = &StartKey("feature", [this](vk::KeyOptions& options) { options.standardModules = false;
      options.touch = vk::TouchMode::Manual;
      options.extraModules.push_back(module_);
    });
    host_ = std::make_unique<RawHost>(SocketOf(*key_, vk::InterfaceTransport::FeatureReport));
    ASSERT_TRUE(host_->Connected());
  }

  // Sets one chunk; the key answers every set with A 0.
  void SetChunk(uint8_t control, const Bytes& data, uint8_t marker = 0x21) {
    Bytes payload{marker, control, static_cast<uint8_t>(data.size())};
    payload.insert(payload.end(), data.begin(), data.end());
    ASSERT_TRUE(host_->SendReport('S', payload));
    auto answer = host_->Receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Bytes{'A', 0, 0, 0, 0}));
  }
  void SendRequest(const Bytes& apdu) {
    uint8_t seq = 0;
    for (size_t offset = 0; offset < apdu.size(); offset += 61) {
      const size_t take = std::min<size_t>(61, apdu.size() - offset);
      const bool more = offset + take < apdu.size();
      SetChunk(static_cast<uint8_t>(seq | (more ? 0x20 : 0)),
               Bytes(apdu.begin() + static_cast<std::ptrdiff_t>(offset),
                     apdu.begin() + static_cast<std::ptrdiff_t>(offset + take)));
      seq = static_cast<uint8_t>((seq + 1) & 0x0F);
    }
  }
  // One get-feature: the 64-byte payload, or the 'A' status when it failed.
  Bytes Get() {
    EXPECT_TRUE(host_->SendRaw({'G', 0x00}));
    auto answer = host_->Receive();
    EXPECT_TRUE(answer);
    if (!answer) return {};
    if ((*answer)[0] == 'F' && answer->size() == 66) return Bytes(answer->begin() + 2, answer->end());
    return *answer;
  }
  // Collects the response, skipping processing notices; records chunk controls.
  Bytes ReadResponse(std::vector<uint8_t>* controls = nullptr, int* notices = nullptr) {
    Bytes response;
    for (int guard = 0; guard < 100000; ++guard) {
      const Bytes chunk = Get();
      if (chunk.size() != 64 || chunk[0] != 0x21) return {};
      if (chunk[1] == 0xC3) {
        if (notices != nullptr) ++*notices;
        continue;
      }
      if (chunk[1] == 0xC4) return {};
      if (controls != nullptr) controls->push_back(chunk[1]);
      response.insert(response.end(), chunk.begin() + 3, chunk.begin() + 3 + chunk[2]);
      if ((chunk[1] & 0x20) == 0) return response;
    }
    return {};
  }

  std::shared_ptr<TestModule> module_;
  vk::VirtualKey* key_ = nullptr;
  std::unique_ptr<RawHost> host_;
};

TEST_F(FeatureReportTest, RequestInChunksResponseInChunks) {
  // A 62-byte request is two chunks with controls 0x20 and 0x01; the echo
  // command returns 57 data bytes + SW = 59 bytes, one chunk.
  Bytes apdu{0x80, 0x14, 0x00, 0x00, 57};
  for (uint8_t i = 0; i < 57; ++i) apdu.push_back(i);
  ASSERT_EQ(apdu.size(), 62u);
  key_->ClearTrace();
  SendRequest(apdu);
  std::vector<uint8_t> controls;
  Bytes response = ReadResponse(&controls);
  Bytes expected(apdu.begin() + 5, apdu.end());
  expected.push_back(0x90);
  expected.push_back(0x00);
  EXPECT_EQ(response, expected);
  std::vector<uint8_t> sentControls;
  for (const auto& entry : key_->Trace()) {
    if (entry.type == 'S') sentControls.push_back(entry.Payload()[1]);
  }
  EXPECT_EQ(sentControls, (std::vector<uint8_t>{0x20, 0x01}));
  EXPECT_EQ(controls, std::vector<uint8_t>{0x00});
}

TEST_F(FeatureReportTest, LongResponseChunksCountAndWrapTheSequence) {
  // 250 data bytes through the extended form echo back as 252 bytes: chunks
  // 0x20 0x21 0x22 0x23 0x04. A 1200-byte request takes 20 chunks; the 17th
  // carries sequence 0 again.
  Bytes data(1200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  Bytes apdu{0x80, 0x14, 0x00, 0x00, 0x00, 0x04, 0xB0};
  apdu.insert(apdu.end(), data.begin(), data.end());
  SendRequest(apdu);
  std::vector<uint8_t> controls;
  Bytes response = ReadResponse(&controls);
  ASSERT_EQ(response.size(), 1202u);
  EXPECT_EQ(Bytes(response.begin(), response.end() - 2), data);
  ASSERT_EQ(controls.size(), 20u);
  EXPECT_EQ(controls[0], 0x20);
  EXPECT_EQ(controls[15], 0x2F);
  EXPECT_EQ(controls[16], 0x20);  // sequence wrapped to 0
  EXPECT_EQ(controls[19], 0x03);  // last chunk: no 0x20
}

TEST_F(FeatureReportTest, NothingToAnswerIsC4WithLengthZero) {
  const Bytes chunk = Get();
  ASSERT_EQ(chunk.size(), 64u);
  EXPECT_EQ(chunk[0], 0x21);
  EXPECT_EQ(chunk[1], 0xC4);
  EXPECT_EQ(chunk[2], 0x00);
  // A poll does not change that.
  SetChunk(0x00, {});
  EXPECT_EQ(Get()[1], 0xC4);
}

TEST_F(FeatureReportTest, ProcessingNoticesCarryTheStatusWhileWaitingForTouch) {
  SendRequest({0x80, 0xC5, 0x03, 0x00, 0x01, 0x42});  // CTAP2 pass-through of the touch command
  ASSERT_TRUE(key_->WaitUntilWaitingForTouch(kNoAnswer));
  const Bytes notice = Get();
  ASSERT_EQ(notice.size(), 64u);
  EXPECT_EQ(notice[1], 0xC3);
  EXPECT_EQ(notice[3], 2);  // user presence needed
  EXPECT_TRUE(key_->Touch());
  EXPECT_EQ(ReadResponse(), (Bytes{0x00, 0x90, 0x00}));
}

TEST_F(FeatureReportTest, CancelApduEndsTheWaitAndIsAnsweredAfterIt) {
  SendRequest({0x80, 0xC5, 0x03, 0x00, 0x01, 0x42});
  ASSERT_TRUE(key_->WaitUntilWaitingForTouch(kNoAnswer));
  SendRequest({0x80, 0x57, 0x05, 0x00, 0x00});
  EXPECT_EQ(ReadResponse(), (Bytes{0x2D, 0x90, 0x00}));
  EXPECT_EQ(ReadResponse(), (Bytes{0x90, 0x00}));
  EXPECT_EQ(module_->cancelApdus, 1);
}

TEST_F(FeatureReportTest, BrokenTransfersAreAnsweredWithWrongLength) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint8_t, Bytes>> chunks;  // control, data
  };
  const std::vector<Case> cases = {
      // (first: after a broken transfer, chunks other than sequence 0 are
      // ignored as its remains)
      {"first chunk not sequence 0", {{0x03, Bytes(5, 1)}}},
      {"sequence gap", {{0x20, Bytes(61, 1)}, {0x02, Bytes(3, 1)}}},
      {"unknown control bits", {{0x40, Bytes(5, 1)}}},
  };
  for (const Case& c : cases) {
    for (const auto& [control, data] : c.chunks) SetChunk(control, data);
    EXPECT_EQ(ReadResponse(), (Bytes{0x67, 0x00})) << c.what;
    EXPECT_EQ(Get()[1], 0xC4) << c.what << ": only one answer for a broken transfer";
  }
  // Remains of the broken transfer are ignored.
  SetChunk(0x03, Bytes(5, 1));
  EXPECT_EQ(Get()[1], 0xC4);
  // Length byte over 61.
  Bytes payload{0x21, 0x00, 62};
  payload.resize(64, 1);
  ASSERT_TRUE(host_->SendReport('S', payload));
  ASSERT_TRUE(host_->Receive());
  EXPECT_EQ(ReadResponse(), (Bytes{0x67, 0x00}));
  // A report without the marker is ignored; the next request works.
  SetChunk(0x00, {0x00, 0x84, 0x00, 0x00, 0x04}, /*marker=*/0x22);
  EXPECT_EQ(Get()[1], 0xC4);
  SendRequest({0x00, 0x84, 0x00, 0x00, 0x04});
  EXPECT_EQ(ReadResponse().size(), 6u);
}

TEST_F(FeatureReportTest, ProcessingStormAndLostRequests) {
  key_->EditFaults([](vk::FaultPlan& f) { f.processingStorm = 4; });
  SendRequest({0x80, 0xEE, 0x00, 0x00});
  int notices = 0;
  EXPECT_EQ(ReadResponse(nullptr, &notices), (Bytes{0x6D, 0x00}));
  EXPECT_GE(notices, 4);

  key_->EditFaults([](vk::FaultPlan& f) { f.noResponse = 2; });
  for (int i = 0; i < 2; ++i) {
    SendRequest({0x80, 0xEE, 0x00, 0x00});
    EXPECT_EQ(Get()[1], 0xC4);  // the key never got it
  }
  SendRequest({0x80, 0xEE, 0x00, 0x00});
  EXPECT_EQ(ReadResponse(), (Bytes{0x6D, 0x00}));
}

TEST_F(FeatureReportTest, GetFeatureFailsWithTheChosenCode) {
  for (uint32_t code : {121u, 31u, 23u}) {
    key_->EditFaults([code](vk::FaultPlan& f) {
      f.getFeatureFailures = 2;
      f.getFeatureError = code;
    });
    SendRequest({0x80, 0xEE, 0x00, 0x00});
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Get(), (Bytes{'A', 0, 0, 0, static_cast<uint8_t>(code)})) << code;
    }
    EXPECT_EQ(ReadResponse(), (Bytes{0x6D, 0x00})) << code;
  }
}

TEST_F(FeatureReportTest, UnplugInTheMiddleOfTheExchange) {
  key_->EditFaults([](vk::FaultPlan& f) { f.unplugMidExchange = true; });
  Bytes payload{0x21, 0x00, 0x05, 0x00, 0x84, 0x00, 0x00, 0x04};
  ASSERT_TRUE(host_->SendReport('S', payload));
  // The set is acknowledged, then the key is gone.
  EXPECT_TRUE(host_->WaitClosed());
  EXPECT_FALSE(key_->IsPlugged());
}

TEST_F(FeatureReportTest, FeatureRouteReachesModules) {
  SendRequest({0x80, 0x10, 0x00, 0x00});
  EXPECT_EQ(ReadResponse(), (Bytes{static_cast<uint8_t>(vk::ApduRoute::FeatureReport), 0x90, 0x00}));
}

}  // namespace
}  // namespace vireo::test
