// A key behind a smart-card reader, end to end: a private pcscd with
// vsmartcard's reader, the virtual key as the card in it, and the tool's
// device layer (in this process and as `vireo`) on the other side. The card
// keeps a trace of every command APDU, which shows the enter/leave framing
// the Driver puts around each one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "device/ToolDriver.h"
#include "platform/Pcsc.h"
#include "platform/SharedLogRing.h"
#include "platform/SupportLibrary.h"
#include "support/ChildProcess.h"
#include "support/Hex.h"
#include "support/PcscFixture.h"
#include "support/Result.h"
#include "support/WaitFor.h"

namespace vireo::test {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const Bytes kEnter{0xEE, 0xEE, 0xEE, 0xEE, 0x07, 'O', 'X', 'C', 'O', 'S', 0x08, 0x00};
const Bytes kLeave{0xEE, 0xEE, 0xEE, 0xEE, 0x08, 'O', 'X', 'C', 'O', 'S', 0x08, 0x02, 0x01};
const Bytes kSelectFido{0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};
// NFCCTAP_MSG authenticatorGetInfo, taking 16 bytes at a time.
const Bytes kGetInfoInParts{0x80, 0x10, 0x00, 0x00, 0x01, 0x04, 0x10};

class ReaderKeyTest : public PcscFixture {
 protected:
  std::string Reader() { return Pcsc().ReaderName(0); }

  ChildRun Vireo(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> argv{VIREO_CLI_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(argv, input);
  }

  // The command APDUs the card received, in order.
  static std::vector<Bytes> CardCommands(vk::VirtualKey& key) {
    std::vector<Bytes> commands;
    for (const vk::TraceEntry& entry : key.Trace()) {
      if (entry.type == 'C') commands.push_back(entry.body);
    }
    return commands;
  }

  // The APDUs between the framing, after checking that each one came right
  // after an enter APDU and was followed by a leave APDU.
  static std::vector<Bytes> Framed(const std::vector<Bytes>& commands) {
    std::vector<Bytes> inner;
    for (size_t i = 0; i < commands.size(); i += 3) {
      EXPECT_EQ(commands[i], kEnter) << "command " << i << " should open the framing";
      if (i + 1 >= commands.size()) {
        ADD_FAILURE() << "an enter APDU with nothing after it";
        break;
      }
      inner.push_back(commands[i + 1]);
      if (i + 2 < commands.size()) {
        EXPECT_EQ(commands[i + 2], kLeave) << "command " << i + 2 << " should close the framing";
      } else {
        ADD_FAILURE() << "the last APDU was not followed by the leave APDU";
      }
    }
    return inner;
  }

  static std::string Json(const std::string& path, int kind, int typeCode, const char* vid, const char* pid) {
    return "{\"path\":\"" + path + "\",\"kind\":" + std::to_string(kind) + ",\"typeCode\":" +
           std::to_string(typeCode) + ",\"vendorId\":\"" + vid + "\",\"productId\":\"" + pid + "\"}";
  }
};

TEST_F(ReaderKeyTest, TheReaderWithTheCardIsListedAsAKeyAndTheEmptySlotIsNot) {
  vk::VirtualKey& key = StartCard("nfc");
  // vpcd gives its reader two slots; only the first holds the card.
  const std::vector<std::string> readers = PcscClient().Readers();
  ASSERT_EQ(readers.size(), 2u);
  ChildRun run = Vireo({"--json", "list"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "{\"devices\":[" + Json(Reader(), 3, 0x200, "2c7b", "f026") + "]}\n");
  EXPECT_EQ(run.out.find(Pcsc().ReaderName(1)), std::string::npos);
  run = Vireo({"list"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("3     0x200  2c7b  f026  " + Reader()), std::string::npos) << run.out;

  // Without --device the tool's pick takes it; the key answers as kind 3.
  run = Vireo({"--json", "info"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("\"kind\":3"), std::string::npos) << run.out;

  // A key taken off the reader is no longer listed.
  key.Unplug();
  ASSERT_TRUE(Pcsc().WaitForCard(false, 10s));
  run = Vireo({"--json", "list"});
  EXPECT_EQ(run.out, "{\"devices\":[]}\n");
  uint32_t present = 1;
  EXPECT_EQ(tool::FidoHIDCheckState(Reader().c_str(), &present), result::kOk);
  EXPECT_EQ(present, 0u);
}

TEST_F(ReaderKeyTest, InfoReadsTheKeyThroughFramedApdus) {
  vk::VirtualKey& key = StartCard("nfc");
  key.ClearTrace();
  const ChildRun run = Vireo({"--json", "--device", Reader(), "info"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("\"kind\":3,\"vendorId\":11387,\"productId\":61478"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"serial\":\"" + key.Serial() + "\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"alwaysUvState\":0"), std::string::npos) << run.out;
  const std::vector<Bytes> inner = Framed(CardCommands(key));
  ASSERT_GE(inner.size(), 2u);
  EXPECT_EQ(inner[0].size() >= 4 ? Bytes(inner[0].begin(), inner[0].begin() + 4) : inner[0],
            (Bytes{0x80, 0xC5, 0x02, 0x00}))
      << "the configuration block first";
}

TEST_F(ReaderKeyTest, PinCommandsAndResetWorkOnTheReaderKeyAndLeaveNoPinInTheLog) {
  vk::VirtualKey& key = StartCard("nfc");
  key.ClearTrace();
  ChildRun run = Vireo({"--device", Reader(), "--pin-stdin", "fido", "set-pin"}, "246810\n246810\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "PIN successfully set!\n");
  EXPECT_TRUE(key.State().clientPin.PinSet());
  run = Vireo({"--device", Reader(), "--pin-stdin", "fido", "change-pin"}, "000000\n135790\n135790\n");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "error: PIN is invalid! (u4Result=0x00000031)\n");
  run = Vireo({"--json", "--device", Reader(), "--pin-stdin", "fido", "change-pin"}, "246810\n135790\n135790\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "{\"result\":0}\n");
  run = Vireo({"--json", "--device", Reader(), "fido", "reset", "--force"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_FALSE(key.State().clientPin.PinSet()) << "the reset cleared the PIN";

  // Every one of them reached the key as pass-through APDUs, each framed.
  const std::vector<Bytes> inner = Framed(CardCommands(key));
  size_t passThrough = 0;
  for (const Bytes& apdu : inner) {
    if (apdu.size() >= 4 && apdu[0] == 0x80 && apdu[1] == 0xC5 && apdu[2] == 0x03) ++passThrough;
  }
  EXPECT_GE(passThrough, 7u) << "agreement and setPIN, two agreements and changePIN, reset";

  // The runs logged into this test's ring; no PIN went there, as text or hex.
  run = Vireo({"--json", "log"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("CcidDisConnect called"), std::string::npos) << run.out;
  for (const char* pin : {"246810", "135790"}) {
    const std::string hexPin = hex::Format(reinterpret_cast<const uint8_t*>(pin), 6);
    EXPECT_EQ(run.out.find(pin), std::string::npos);
    EXPECT_EQ(run.out.find(hexPin), std::string::npos);
  }
}

TEST_F(ReaderKeyTest, TheCardTalksT1AndRepliesInPartsAreFetchedWhole) {
  vk::VirtualKey& key = StartCard("nfc");
  std::unique_ptr<pcsc::ICard> card;
  ASSERT_EQ(pcsc::Service().Connect(Reader(), card), result::kOk);
  EXPECT_EQ(card->ActiveProtocol(), pcsc::Protocol::T1);
  card.reset();

  tool::DeviceHandle handle = 0;
  ASSERT_EQ(tool::FidoHIDConnect(Reader().c_str(), &handle), result::kOk);
  std::shared_ptr<IDeviceIo> io = tool::FindDeviceIo(handle);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->Source().kind, DeviceKind::Reader);
  key.ClearTrace();
  Bytes reply(300);
  uint32_t length = static_cast<uint32_t>(reply.size());
  ASSERT_EQ(io->Transmit(kSelectFido.data(), static_cast<uint32_t>(kSelectFido.size()), reply.data(), &length),
            result::kOk);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + length),
            (Bytes{'F', 'I', 'D', 'O', '_', '2', '_', '0', 0x90, 0x00}));
  length = static_cast<uint32_t>(reply.size());
  ASSERT_EQ(io->Transmit(kGetInfoInParts.data(), static_cast<uint32_t>(kGetInfoInParts.size()), reply.data(),
                         &length),
            result::kOk);
  // 16 bytes and "61 xx" from the card; the channel fetches the rest with
  // GET RESPONSE and hands back the whole reply.
  const vk::Ctap2Reply info = key.RunCtap2(0x04, {});
  Bytes expected{info.u1Status};
  expected.insert(expected.end(), info.cbor.begin(), info.cbor.end());
  expected.insert(expected.end(), {0x90, 0x00});
  ASSERT_GT(expected.size(), 18u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + length), expected);

  // What a reader key cannot do answers 2 and sends nothing.
  const size_t traced = key.Trace().size();
  const uint8_t cancel[4] = {0x11, 0x22, 0x33, 0x44};
  uint8_t status = 0;
  uint32_t count = 0;
  EXPECT_EQ(io->SetCancel(cancel), result::kNotAvailable);
  EXPECT_EQ(io->SetRawMode(1), result::kNotAvailable);
  EXPECT_EQ(io->GetStatus(&status, &count), result::kNotAvailable);
  EXPECT_EQ(io->FidoCancleSend(), result::kNotAvailable);
  EXPECT_EQ(key.Trace().size(), traced);

  // The GET RESPONSEs belong to the command's framing.
  std::vector<Bytes> commands = CardCommands(key);
  ASSERT_GE(commands.size(), 7u);
  EXPECT_EQ(commands[4], kGetInfoInParts);
  size_t gets = 0;
  while (5 + gets < commands.size() && commands[5 + gets].size() == 5 && commands[5 + gets][1] == 0xC0) ++gets;
  EXPECT_GE(gets, 1u);
  commands.erase(commands.begin() + 5, commands.begin() + 5 + static_cast<std::ptrdiff_t>(gets));
  const std::vector<Bytes> inner = Framed(commands);
  EXPECT_EQ(inner, (std::vector<Bytes>{kSelectFido, kGetInfoInParts}));
  EXPECT_EQ(tool::FidoHIDDisconnect(handle), result::kOk);
}

TEST_F(ReaderKeyTest, ACardPulledOutMidSequenceEndsItWithTheServicesError) {
  vk::VirtualKey& key = StartCard("nfc");
  const SupportLibraryScope library;  // this process logs into the test's ring
  tool::DeviceHandle handle = 0;
  ASSERT_EQ(tool::FidoHIDConnect(Reader().c_str(), &handle), result::kOk);
  key.ClearTrace();
  // The enter APDU and its answer are reports 1 and 2; the card leaves the
  // reader when the first real APDU arrives.
  key.EditFaults([](vk::FaultPlan& f) { f.unplugAfterReports = 3; });
  FidoDevInfo info{};
  const uint32_t rc = tool::FidoGetDevInfo(handle, &info);
  EXPECT_EQ(rc & 0xFFFFFF00u, 0x80100000u) << std::hex << rc << ": a smart-card service error";
  const std::vector<Bytes> commands = CardCommands(key);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], kEnter);
  EXPECT_EQ(Bytes(commands[1].begin(), commands[1].begin() + 4), (Bytes{0x80, 0xC5, 0x02, 0x00}));
  EXPECT_FALSE(key.IsPlugged());
  uint32_t present = 1;
  EXPECT_TRUE(WaitFor([&] { return tool::FidoHIDCheckState(Reader().c_str(), &present) == 0 && present == 0; }));
  EXPECT_EQ(tool::FidoHIDDisconnect(handle), result::kOk);

  // The failure is in the log with the service's code.
  logring::LogRingReader reader;
  ASSERT_EQ(reader.Open(), result::kOk);
  char expected[32];
  std::snprintf(expected, sizeof expected, "u4Result = %08X", rc);
  bool logged = false;
  while (auto entry = reader.Next()) logged = logged || entry->message == expected;
  EXPECT_TRUE(logged) << expected;

  // Back on the reader, the key is reached again.
  ASSERT_TRUE(key.Plug());
  ASSERT_TRUE(Pcsc().WaitForCard(true, 10s));
  ASSERT_EQ(tool::FidoHIDConnect(Reader().c_str(), &handle), result::kOk);
  EXPECT_EQ(tool::FidoGetDevInfo(handle, &info), result::kOk);
  EXPECT_EQ(info.kind, 3);
  EXPECT_EQ(tool::FidoHIDDisconnect(handle), result::kOk);
}

TEST_F(ReaderKeyTest, PythonFido2TalksToTheCardOverPcsc) {
  StartCard("nfc");
  // From the source tree's root: __FILE__ may be relative to the build
  // directory (ccache's base directory rewrites it).
  const std::string script = std::string(VIREO_SOURCE_DIR) + "/tests/reader/python_fido2_pcsc.py";
  // The system's Python, where Debian installs python3-fido2 and pyscard.
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3 for python3-fido2";
  const ChildRun run = RunChild({"/usr/bin/python3", script, Reader()});
  if (run.exitCode == 77) GTEST_SKIP() << run.out << run.err;
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("FIDO_2_0"), std::string::npos) << run.out;
}

TEST_F(ReaderKeyTest, PythonFido2MakesAndManagesPasskeysOverPcsc) {
  StartCard("nfc");
  const std::string script = std::string(VIREO_SOURCE_DIR) + "/tests/virtualkey_ctap2/python_fido2_credentials.py";
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3 for python3-fido2";
  const ChildRun run = RunChild({"/usr/bin/python3", script, "2.1", "pcsc", Reader()});
  if (run.exitCode == 77) GTEST_SKIP() << "python3-fido2 with pyscard is not installed";
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

}  // namespace
}  // namespace vireo::test
