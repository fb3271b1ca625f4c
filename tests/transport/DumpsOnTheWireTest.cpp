// The dump rule (transport/DumpPolicy.h) checked on every report that
// crossed the wire while the tool ran PIN operations, a sealed write, a
// random read and the identity read on a CTAPHID and a feature-report key:
// no chunk of a secret-bearing exchange appears in the log, and the others
// do.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ctap/ClientPin.h"
#include "fuzz/support/ExchangeRequests.h"
#include "fuzz/support/ScriptedHidDevice.h"
#include "device/DevInfo.h"
#include "mgmt/HotpSlot.h"
#include "mgmt/VendorCommand.h"
#include "support/Hex.h"
#include "support/Log.h"
#include "support/Result.h"
#include "support/VirtualKeyFixture.h"
#include "transport/CtaphidExchange.h"
#include "transport/Driver.h"
#include "transport/FreshChannel.h"
#include "transport/DumpPolicy.h"

namespace vireo {
namespace {

// ------------------------------------------------------------ on the wire

struct CapturedLog {
  std::mutex mutex;
  std::string text;
};

class DumpsOnTheWire : public test::VirtualKeyFixture {
 protected:
  void SetUp() override {
    test::VirtualKeyFixture::SetUp();
    previous_ = SetLogSink([this](int, const char*, int, std::string_view line) {
      std::lock_guard<std::mutex> lock(log_.mutex);
      log_.text.append(line).append("\n");
    });
  }
  void TearDown() override {
    SetLogSink(previous_);
    test::VirtualKeyFixture::TearDown();
  }

  // Runs the tool's PIN operations, a sealed write, a random read and the
  // identity read on `key`.
  void RunOperations(vk::VirtualKey& key) {
    Driver driver(Program::Tool);
    ASSERT_EQ(driver.Connect(key.Interfaces().front().devicePath.c_str()), result::kOk);
    key.ClearTrace();
    EXPECT_EQ(FidoSetPin(driver, "86420975", 8), result::kOk);
    uint8_t token[32];
    uint32_t tokenLength = sizeof token;
    EXPECT_EQ(FidoGetPinToken(driver, "86420975", 8, token, &tokenLength), result::kOk);
    EXPECT_EQ(OTPWriteHotp(driver, "JBSWY3DPEHPK3PXP", 16, 6), result::kOk);
    uint8_t random[32];
    EXPECT_EQ(FidoGetRandom(driver, random, sizeof random), result::kOk);
    FidoDevInfo info{};
    EXPECT_EQ(FidoGetDevInfo(driver, Program::Tool, &info), result::kOk);
  }

  std::string Log() {
    std::lock_guard<std::mutex> lock(log_.mutex);
    return log_.text;
  }

  CapturedLog log_;
  LogSink previous_;
};

// The payload chunk of a report and whether its message may be logged,
// following each channel's messages in both directions: a reply inherits
// its request's rule.
struct WireChunk {
  std::vector<uint8_t> bytes;
  bool loggable;
};

std::vector<WireChunk> CtaphidChunks(const std::vector<vk::TraceEntry>& trace) {
  std::vector<WireChunk> chunks;
  std::map<std::vector<uint8_t>, bool> requestLoggable;  // by channel id
  std::map<std::pair<std::vector<uint8_t>, bool>, bool> messageLoggable;  // by channel and direction
  for (const vk::TraceEntry& entry : trace) {
    const std::vector<uint8_t> packet = entry.Payload();
    if (packet.size() != 64 || (entry.type != 'W' && entry.type != 'I')) continue;
    const bool fromHost = entry.type == 'W';
    const std::vector<uint8_t> cid(packet.begin(), packet.begin() + 4);
    const bool init = (packet[4] & 0x80) != 0;
    if (init) {
      const size_t bcnt = (size_t{packet[5]} << 8) | packet[6];
      const bool whole = !FrameCarriesSecret(packet.data(), std::min<size_t>(bcnt, 57) + 7);
      if (fromHost) requestLoggable[cid] = whole;
      const bool control = packet[4] == ctaphid::kKeepAlive || packet[4] == ctaphid::kError;
      messageLoggable[{cid, fromHost}] =
          fromHost ? whole : control || (requestLoggable.count(cid) != 0 && requestLoggable[cid]);
    }
    const bool loggable = messageLoggable[{cid, fromHost}];
    chunks.push_back({std::vector<uint8_t>(packet.begin() + (init ? 7 : 5), packet.end()), loggable});
  }
  return chunks;
}

std::vector<WireChunk> FeatureChunks(const std::vector<vk::TraceEntry>& trace) {
  std::vector<WireChunk> chunks;
  bool loggable = true;
  bool requestDone = true;
  for (const vk::TraceEntry& entry : trace) {
    const std::vector<uint8_t> report = entry.Payload();  // marker, control, length, data
    if (report.size() != 64 || report[0] != 0x21) continue;
    const uint8_t control = report[1];
    const size_t length = std::min<size_t>(report[2], 61);
    if (entry.type == 'S') {
      if (length == 0) continue;  // a poll
      if (requestDone) loggable = !ApduCarriesSecret(report.data() + 3, length);
      requestDone = (control & 0x20) == 0;
      chunks.push_back({std::vector<uint8_t>(report.begin() + 3, report.begin() + 3 + static_cast<long>(length)),
                        loggable});
    } else if (entry.type == 'F' && control != 0xC3 && control != 0xC4 && length > 0) {
      chunks.push_back({std::vector<uint8_t>(report.begin() + 3, report.begin() + 3 + static_cast<long>(length)),
                        loggable});
    }
  }
  return chunks;
}

// Checks every secret-bearing chunk (long enough to be told apart, and not
// only zeros) against the log, and that the loggable ones are there.
void ExpectLoggedByTheRule(const std::vector<WireChunk>& chunks, const std::string& log) {
  size_t hidden = 0, shown = 0;
  for (const WireChunk& chunk : chunks) {
    if (chunk.bytes.size() < 8 || std::all_of(chunk.bytes.begin(), chunk.bytes.end(), [](uint8_t b) { return b == 0; })) {
      continue;
    }
    const std::string hexText = hex::Format(chunk.bytes.data(), chunk.bytes.size());
    if (chunk.loggable) {
      ++shown;
      EXPECT_NE(log.find(hexText), std::string::npos) << "a report of a plain command is missing: " << hexText;
    } else {
      ++hidden;
      EXPECT_EQ(log.find(hexText), std::string::npos) << "a secret-bearing report was logged: " << hexText;
    }
  }
  EXPECT_GT(hidden, 10u);
  EXPECT_GT(shown, 2u);
  EXPECT_NE(log.find("bytes not shown)"), std::string::npos);
}

TEST_F(DumpsOnTheWire, CtaphidKeyReportsFollowTheRule) {
  vk::VirtualKey& key = StartKey("ctaphid");
  ASSERT_NO_FATAL_FAILURE(RunOperations(key));
  ExpectLoggedByTheRule(CtaphidChunks(key.Trace()), Log());
}

TEST_F(DumpsOnTheWire, FeatureKeyReportsFollowTheRule) {
  vk::VirtualKey& key = StartKey("feature");
  ASSERT_NO_FATAL_FAILURE(RunOperations(key));
  ExpectLoggedByTheRule(FeatureChunks(key.Trace()), Log());
}

// Every handle of a hidraw device reads every input report, another
// program's replies included: a packet of another channel is dumped as its
// header only, whatever our own exchange carries.
TEST(DumpsOfOtherChannels, APacketOfAnotherChannelIsDumpedAsItsHeader) {
  std::vector<uint8_t> script;
  std::vector<uint8_t> foreign(64, 0);
  foreign[0] = 0x11;  // another program's channel, its CBOR reply with a token in it
  foreign[4] = ctaphid::kCbor;
  foreign[6] = 40;
  for (size_t i = 7; i < 47; ++i) foreign[i] = static_cast<uint8_t>(0xD0 + i % 16);
  script.push_back(0);
  script.insert(script.end(), foreign.begin(), foreign.end());
  std::vector<uint8_t> answer(64, 0);  // our reply: the configuration block, nothing secret
  answer[4] = ctaphid::kVendorApdu;
  answer[6] = 12;
  for (size_t i = 7; i < 17; ++i) answer[i] = static_cast<uint8_t>(0xA0 + i);
  answer[17] = 0x90;
  script.push_back(fuzz::report_control::kEchoChannel);
  script.insert(script.end(), answer.begin(), answer.end());

  std::mutex mutex;
  std::string log;
  const LogSink previous = SetLogSink([&](int, const char*, int, std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex);
    log.append(line).append("\n");
  });
  fuzz::InputReader input(script.data(), script.size());
  ChannelState state;
  fuzz::VirtualTimer timer;
  fuzz::ScriptedHidDevice device(input, state, timer, 0);
  uint32_t channel = fuzz::kScriptChannel;
  const std::vector<uint8_t> apdu = {0x80, 0xC5, 0x02, 0x00, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  uint8_t response[64];
  uint32_t length = sizeof response;
  const uint32_t rc = CtaphidExchange(CtaphidLink{device, channel, state, true, &timer}, apdu.data(),
                                      static_cast<uint32_t>(apdu.size()), response, &length);
  SetLogSink(previous);
  ASSERT_EQ(rc, result::kOk);
  EXPECT_EQ(length, 12u);
  EXPECT_EQ(log.find(hex::Format(foreign.data() + 7, 40)), std::string::npos) << log;
  EXPECT_NE(log.find(hex::Format(foreign.data(), 7) + " (+57 bytes not shown)"), std::string::npos) << log;
  EXPECT_NE(log.find(hex::Format(answer.data() + 7, 12)), std::string::npos) << "our own reply is dumped whole";
}

}  // namespace
}  // namespace vireo
