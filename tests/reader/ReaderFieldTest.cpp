// Readers as they are in the field, through pcsc-lite (PcscLiteCard) and a
// private pcscd: another program on the same card (its APDUs, a reset, a
// transaction of its own), a card of T=0 only, a reader that passes no
// extended-length APDU, and a card that stops answering.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device/ToolDriver.h"
#include "platform/Pcsc.h"
#include "platform/PcscTesting.h"
#include "support/ChildProcess.h"
#include "support/PcscFixture.h"
#include "support/Result.h"
#include "support/WaitFor.h"
#include "transport/Driver.h"
#include "transport/KeySession.h"

namespace vireo::test {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const Bytes kEnter{0xEE, 0xEE, 0xEE, 0xEE, 0x07, 'O', 'X', 'C', 'O', 'S', 0x08, 0x00};
const Bytes kLeave{0xEE, 0xEE, 0xEE, 0xEE, 0x08, 'O', 'X', 'C', 'O', 'S', 0x08, 0x02, 0x01};
const Bytes kGetChallenge{0x00, 0x84, 0x00, 0x00, 0x08};

class ReaderFieldTest : public PcscFixture {
 protected:
  std::string Reader() { return Pcsc().ReaderName(0); }

  ChildRun Vireo(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> argv{VIREO_CLI_BIN, "--device", Reader()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(argv, input);
  }

  static std::vector<Bytes> CardCommands(vk::VirtualKey& key) {
    std::vector<Bytes> commands;
    for (const vk::TraceEntry& entry : key.Trace()) {
      if (entry.type == 'C') commands.push_back(entry.body);
    }
    return commands;
  }

  // The tool's connection to the card, in this process.
  tool::DeviceHandle Connect() {
    tool::DeviceHandle handle = 0;
    EXPECT_EQ(tool::FidoHIDConnect(Reader().c_str(), &handle), result::kOk);
    handles_.push_back(handle);
    return handle;
  }
  static Driver& DriverOf(tool::DeviceHandle handle) {
    return dynamic_cast<Driver&>(*tool::FindDeviceIo(handle));
  }
  static void ShortLimits(tool::DeviceHandle handle) {
    DriverOf(handle).SetWaitLimits({.keyLockMs = 300, .readerExchangeMs = 500});
  }
  bool Present() {
    uint32_t present = 0;
    return tool::FidoHIDCheckState(Reader().c_str(), &present) == result::kOk && present == 1;
  }

  void TearDown() override {
    for (tool::DeviceHandle handle : handles_) tool::FidoHIDDisconnect(handle);
    PcscFixture::TearDown();
  }

 private:
  std::vector<tool::DeviceHandle> handles_;
};

// A second copy of the tool on the same card: enter, GET CHALLENGE, leave,
// again and again, without a transaction of its own.
class OtherProgram {
 public:
  explicit OtherProgram(const std::string& reader) {
    thread_ = std::thread([this, reader] {
      PcscClient client;
      if (!client.Connect(reader, true)) return;
      while (!stop_) {
        client.Transmit(kEnter);
        const auto reply = client.Transmit(kGetChallenge);
        client.Transmit(kLeave);
        if (reply && reply->size() == 10) ++answered_;
      }
    });
  }
  ~OtherProgram() { Stop(); }
  int Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return answered_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

TEST_F(ReaderFieldTest, AnotherProgramsApdusNeverComeBetweenTheToolsOwn) {
  vk::VirtualKey& key = StartCard("nfc");
  ChildRun run = Vireo({"--pin-stdin", "fido", "set-pin"}, "246810\n246810\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  key.ClearTrace();
  OtherProgram other(Reader());
  run = Vireo({"--json", "--pin-stdin", "fido", "change-pin"}, "246810\n135790\n135790\n");
  const int answered = other.Stop();
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "{\"result\":0}\n");
  EXPECT_GT(answered, 0) << "the other program never got the card";
  // Each of the tool's framings holds only the tool's own APDU: the other
  // program's wait for the card until the tool's operation is done.
  const std::vector<Bytes> commands = CardCommands(key);
  size_t passThrough = 0;
  for (size_t i = 0; i + 2 < commands.size(); ++i) {
    if (commands[i + 1].size() < 3 || commands[i + 1][1] != 0xC5 || commands[i + 1][2] != 0x03) continue;
    ++passThrough;
    EXPECT_EQ(commands[i], kEnter) << i;
    EXPECT_EQ(commands[i + 2], kLeave) << i;
  }
  EXPECT_GE(passThrough, 2u) << "agreement and changePIN";
}

TEST_F(ReaderFieldTest, AResetOrRemovalIsRecoveredOnTheSameHandle) {
  vk::VirtualKey& key = StartCard("nfc");
  const tool::DeviceHandle handle = Connect();
  FidoDevInfo info{};
  ASSERT_EQ(tool::FidoGetDevInfo(handle, &info), result::kOk);

  // Another program resets the card between two operations: the next one
  // reconnects (leaving the card as it is) and works on the same handle.
  PcscClient other;
  ASSERT_TRUE(other.Connect(Reader(), true));
  ASSERT_TRUE(other.ResetCard()) << std::hex << other.LastError();
  EXPECT_TRUE(Present());
  EXPECT_EQ(tool::FidoGetDevInfo(handle, &info), result::kOk);
  EXPECT_EQ(info.kind, 3);

  // The card goes away right after the first APDU of an operation arrives:
  // that operation fails with the service's word for it; the presence
  // check says so, and once the card is back the same handle works.
  key.EditFaults([](vk::FaultPlan& f) { f.unplugAfterReports = 3; });
  const uint32_t cut = tool::FidoGetDevInfo(handle, &info);
  EXPECT_EQ(cut & 0xFFFFFF00u, 0x80100000u) << std::hex << cut;
  ASSERT_TRUE(Pcsc().WaitForCard(false, 10s));
  EXPECT_FALSE(Present());
  ASSERT_TRUE(key.Plug());
  ASSERT_TRUE(Pcsc().WaitForCard(true, 10s));
  EXPECT_TRUE(Present());
  EXPECT_EQ(tool::FidoGetDevInfo(handle, &info), result::kOk);
}

TEST_F(ReaderFieldTest, ACardOfT0OnlyAnswersInPartsThatAreFetched) {
  vk::VirtualKey& key = StartCard("nfc", [](vk::KeyOptions& o) { o.card.t0Only = true; });
  std::unique_ptr<pcsc::ICard> card;
  ASSERT_EQ(pcsc::Service().Connect(Reader(), card), result::kOk);
  EXPECT_EQ(card->ActiveProtocol(), pcsc::Protocol::T0);
  card.reset();

  key.ClearTrace();
  ChildRun run = Vireo({"--json", "info"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("\"serial\":\"" + key.Serial() + "\""), std::string::npos) << run.out;
  run = Vireo({"--pin-stdin", "fido", "set-pin"}, "246810\n246810\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  run = Vireo({"--json", "--pin-stdin", "fido", "change-pin"}, "246810\n135790\n135790\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(key.State().clientPin.PinSet());
  size_t getResponses = 0;
  for (const Bytes& command : CardCommands(key)) {
    if (command.size() == 5 && command[0] == 0x00 && command[1] == 0xC0) ++getResponses;
  }
  EXPECT_GT(getResponses, 3u);
}

TEST_F(ReaderFieldTest, ACardThatStopsAnsweringEndsTheOperationWithATimeOut) {
  vk::VirtualKey& key = StartCard("nfc");
  const tool::DeviceHandle handle = Connect();
  ShortLimits(handle);
  FidoDevInfo info{};
  key.EditFaults([](vk::FaultPlan& f) { f.muteApdu = {0x80, 0x33}; });  // the serial number
  EXPECT_EQ(tool::FidoGetDevInfo(handle, &info), pcsc::code::kTimeout);
  // The reader still waits for that card; the next operation does not wait
  // with it, and the presence check still answers (the card is there).
  EXPECT_NE(tool::FidoGetDevInfo(handle, &info), result::kOk);
  EXPECT_TRUE(Present());
  // Taken out and put back, the card answers again on the same handle.
  key.EditFaults([](vk::FaultPlan& f) { f.muteApdu.clear(); });
  key.Unplug();
  ASSERT_TRUE(Pcsc().WaitForCard(false, 10s));
  ASSERT_TRUE(key.Plug());
  ASSERT_TRUE(Pcsc().WaitForCard(true, 10s));
  EXPECT_EQ(tool::FidoGetDevInfo(handle, &info), result::kOk);
}

TEST_F(ReaderFieldTest, WaitsForTheKeyEndWithKeyBusy) {
  StartCard("nfc");
  const tool::DeviceHandle first = Connect();
  const tool::DeviceHandle second = Connect();
  ShortLimits(second);
  FidoDevInfo info{};
  {
    // The key's lock, held by an operation on the other connection.
    OperationLock held(DriverOf(first));
    EXPECT_EQ(tool::FidoGetDevInfo(second, &info), result::kKeyBusy);
  }
  // Another program's transaction on the card.
  PcscClient other;
  ASSERT_TRUE(other.Connect(Reader(), true));
  ASSERT_TRUE(other.BeginTransaction());
  EXPECT_EQ(tool::FidoGetDevInfo(second, &info), result::kKeyBusy);
  // The service keeps a new connection waiting too, as long as the limit.
  pcsc::SetConnectLimitForTesting(300);
  tool::DeviceHandle third = 0;
  EXPECT_EQ(tool::FidoHIDConnect(Reader().c_str(), &third), result::kKeyBusy);
  EXPECT_EQ(third, 0u);
  pcsc::SetConnectLimitForTesting(0);
  ASSERT_TRUE(other.EndTransaction());
  EXPECT_TRUE(WaitFor([&] { return tool::FidoGetDevInfo(second, &info) == result::kOk; }));
}

class ReaderFingerprintTest : public ReaderFieldTest {
 protected:
  uint16_t ReaderProductId() const override { return 0xFC26; }
  vk::VirtualKey& StartBio(const vk::CardOptions& card) {
    vk::VirtualKey& key = StartCard("bio", [&](vk::KeyOptions& o) { o.card = card; });
    key.EditState([](vk::KeyState& state) { state.fingerprints.Put(1, "Thumb"); });
    return key;
  }
};

TEST_F(ReaderFingerprintTest, TheListComesThroughAT0CardAndAReaderOfShortApdus) {
  for (const vk::CardOptions& card : {vk::CardOptions{.t0Only = true}, vk::CardOptions{.shortApdusOnly = true}}) {
    vk::VirtualKey& key = StartBio(card);
    key.PlaceFinger(vk::Finger::Matching);  // a key without PIN: verified by finger
    const ChildRun run = Vireo({"--json", "fp", "list", "--finger"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "{\"fingerprints\":[{\"id\":1,\"name\":\"Thumb\"}]}\n") << run.err;
    // The way there: replies fetched in parts, or an extended command
    // refused by the reader and sent again in the short form.
    size_t getResponses = 0;
    size_t extended = 0;
    for (const Bytes& command : CardCommands(key)) {
      if (command.size() == 5 && command[0] == 0x00 && command[1] == 0xC0) ++getResponses;
      if (command.size() >= 7 && command[4] == 0x00) ++extended;
    }
    EXPECT_GT(card.t0Only ? getResponses : extended, 0u);
    key.Unplug();
    ASSERT_TRUE(Pcsc().WaitForCard(false, 10s));
  }
}

TEST_F(ReaderFingerprintTest, ALongCommandGoesInPartsOrIsRefusedPlainly) {
  // getInfo with 300 bytes of padding after it, as an extended pass-through.
  Bytes command{0x04};
  command.resize(301, 0x00);
  for (const bool chaining : {true, false}) {
    vk::VirtualKey& key = StartBio({.shortApdusOnly = true, .acceptsChaining = chaining});
    const tool::DeviceHandle handle = Connect();
    key.ClearTrace();
    ApduReply reply;
    uint32_t rc = 0;
    {
      KeySession session(*tool::FindDeviceIo(handle));
      rc = session.PassThrough(command, LcForm::Extended, reply);
    }
    const std::vector<Bytes> commands = CardCommands(key);
    if (chaining) {
      ASSERT_EQ(rc, result::kOk);
      EXPECT_EQ(reply.sw, 0x9000);
      // Refused whole, then 255 bytes with the chaining bit and the rest without.
      ASSERT_GE(commands.size(), 5u);
      EXPECT_EQ(commands[1][4], 0x00) << "the extended form first";
      EXPECT_EQ(commands[3][0], 0x90);
      EXPECT_EQ(commands[3].size(), 5u + 255u);
      EXPECT_EQ(commands[4][0], 0x80);
      EXPECT_EQ(commands[4][4], 301 - 255);
    } else {
      EXPECT_EQ(rc, result::kReaderCannotCarry);
    }
    key.Unplug();
    ASSERT_TRUE(Pcsc().WaitForCard(false, 10s));
  }
}

}  // namespace
}  // namespace vireo::test
