// What the tool's log shows of the reports: identity, listing and switch
// commands whole; CTAP2 frames, sealed writes and random bytes (and their
// replies) as their header and length only. Checked on the rule itself and
// on every report that crossed the wire while the tool ran PIN operations,
// a sealed write and a random read on a CTAPHID and a feature-report key.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ctap/ClientPin.h"
#include "device/DevInfo.h"
#include "mgmt/HotpSlot.h"
#include "mgmt/VendorCommand.h"
#include "support/Hex.h"
#include "support/Log.h"
#include "support/Result.h"
#include "support/VirtualKeyFixture.h"
#include "transport/Driver.h"
#include "transport/FreshChannel.h"
#include "transport/ReportLog.h"

namespace vireo {
namespace {

TEST(ReportLog, OnlyCommandsWithoutSecretsAreShownWhole) {
  struct Case {
    std::vector<uint8_t> apdu;
    bool whole;
  };
  const Case cases[] = {
      {{0x80, 0xC5, 0x02, 0x00, 0x0A, 0, 0}, true},         // configuration block
      {{0x80, 0x33, 0x00, 0x00, 0x12, 0xD1, 0x10}, true},   // serial number
      {{0x80, 0x57, 0x00, 0x80, 0x02, 0x00, 0x00}, true},   // legacy fingerprint list
      {{0x80, 0xC5, 0x02, 0x01, 0x01, 0x00}, true},         // feature switch
      {{0x80, 0xC5, 0x01, 0x00, 0x00}, true},               // the key's public point
      {{0x80, 0xC5, 0x03, 0x00, 0x01, 0x04}, false},        // CTAP2, even getInfo
      {{0x80, 0xC5, 0x00, 0x00, 0xB0, 0x04}, false},        // sealed HOTP write
      {{0x80, 0xC5, 0x05, 0x02, 0x60, 0x04}, false},        // sealed account write
      {{0x00, 0x84, 0x00, 0x00, 0x20}, false},              // random bytes
      {{0x80, 0x99, 0x00, 0x00}, false},                    // unknown
      {{0x80, 0xC5, 0x02}, false},                          // too short to tell
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ApduMayBeLogged(c.apdu.data(), c.apdu.size()), c.whole) << hex::Format(c.apdu.data(), c.apdu.size());
    EXPECT_EQ(CtaphidMessageMayBeLogged(ctaphid::kVendorApdu, c.apdu.data(), c.apdu.size()), c.whole);
  }
  EXPECT_TRUE(CtaphidMessageMayBeLogged(ctaphid::kInit, nullptr, 0));
  EXPECT_TRUE(CtaphidMessageMayBeLogged(ctaphid::kKeepAlive, nullptr, 0));
  EXPECT_TRUE(CtaphidMessageMayBeLogged(ctaphid::kError, nullptr, 0));
  const uint8_t getInfo[] = {0x04};
  EXPECT_FALSE(CtaphidMessageMayBeLogged(ctaphid::kCbor, getInfo, sizeof getInfo));
}

TEST(ReportLog, HeaderOnlyTextsGiveTheHeaderAndTheLength) {
  uint8_t packet[64];
  for (int i = 0; i < 64; ++i) packet[i] = static_cast<uint8_t>(0xA0 + i);
  packet[4] = 0x90;
  packet[5] = 0x00;
  packet[6] = 0x51;
  EXPECT_EQ(CtaphidPacketLogText(packet, false), "A0A1A2A3900051 (payload of 81 bytes not logged)");
  EXPECT_EQ(CtaphidPacketLogText(packet, true), hex::Format(packet, 64));
  packet[4] = 0x01;  // a continuation packet, sequence 1
  EXPECT_EQ(CtaphidPacketLogText(packet, false), "A0A1A2A301 (59 bytes not logged)");

  uint8_t report[65] = {0x00, 0x21, 0x20, 0x3D};
  for (int i = 4; i < 65; ++i) report[i] = 0x5A;
  EXPECT_EQ(FeatureReportLogText(report, false), "0021203D (61 data bytes not logged)");
  EXPECT_EQ(FeatureReportLogText(report, true), hex::Format(report, 65));
}

// ------------------------------------------------------------ on the wire

struct CapturedLog {
  std::mutex mutex;
  std::string text;
};

class ReportLogOnKey : public test::VirtualKeyFixture {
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
      const bool whole = CtaphidMessageMayBeLogged(packet[4], packet.data() + 7, std::min<size_t>(bcnt, 57));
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
      if (requestDone) loggable = ApduMayBeLogged(report.data() + 3, length);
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
  EXPECT_NE(log.find("not logged)"), std::string::npos);
}

TEST_F(ReportLogOnKey, CtaphidKeyReportsFollowTheRule) {
  vk::VirtualKey& key = StartKey("ctaphid");
  ASSERT_NO_FATAL_FAILURE(RunOperations(key));
  ExpectLoggedByTheRule(CtaphidChunks(key.Trace()), Log());
}

TEST_F(ReportLogOnKey, FeatureKeyReportsFollowTheRule) {
  vk::VirtualKey& key = StartKey("feature");
  ASSERT_NO_FATAL_FAILURE(RunOperations(key));
  ExpectLoggedByTheRule(FeatureChunks(key.Trace()), Log());
}

}  // namespace
}  // namespace vireo
