// The virtual key as a card in vsmartcard's virtual reader, reached the way
// a host reaches a reader key: a private pcscd and pcsc-lite's client API.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "CardTestSupport.h"
#include "support/PcscFixture.h"
#include "virtualkey/CtaphidClient.h"

namespace vireo::test {
namespace {

// The upper limit for a card's arrival or removal to show in the reader.
constexpr auto kCardWait = std::chrono::seconds(10);

class PcscCardTest : public PcscFixture {
 protected:
  // A client connected (T=1) to the card in the reader's first slot.
  std::unique_ptr<PcscClient> Connect() {
    auto client = std::make_unique<PcscClient>();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(client->HasContext()) << client->LastError();
    EXPECT_TRUE(client->Connect(Pcsc().ReaderName())) << std::hex << client->LastError();
    return client;
  }
};

TEST_F(PcscCardTest, ReaderIsListedUnderTheKeysNameAndTheCardGivesItsAtr) {
  vk::VirtualKey& key = StartCard("nfc");
  PcscClient client;
  ASSERT_TRUE(client.HasContext());
  const std::vector<std::string> readers = client.Readers();
  const std::string name = Pcsc().ReaderName();
  EXPECT_NE(std::find(readers.begin(), readers.end(), name), readers.end()) << name;
  // The name identifies a key: the 29-character prefix, ')' at index 33,
  // and the key's product id in the four hex digits before it.
  ASSERT_GE(name.size(), 36u);
  EXPECT_EQ(name.substr(0, 29), "Saltmarsh FIDO2 Security Key(");
  EXPECT_EQ(name[33], ')');
  // The four characters at index 29 to 32 are read as hexadecimal, so "FC30" would give 0xFC30.
  EXPECT_EQ(std::stoul(name.substr(29, 4), nullptr, 16), key.Preset().u2ProductId);
  ASSERT_TRUE(client.Connect(name)) << std::hex << client.LastError();
  EXPECT_EQ(client.Atr(), kAtr);
}

TEST_F(PcscCardTest, FramedApdusAreAnsweredAsTheHidKeyAnswersThem) {
  StartCard("nfc");
  // The same model with the same serial, on CTAPHID.
  vk::VirtualKey& hid = StartKey("nfc");
  CtaphidClient ctaphid(SocketOf(hid, vk::InterfaceTransport::Ctaphid));
  const uint32_t cid = ctaphid.Init();
  auto client = Connect();
  const Bytes passThroughGetInfo{0x80, 0xC5, 0x03, 0x00, 0x01, 0x04};
  for (const Bytes& apdu : {kConfigBlock, kSerialNumber, passThroughGetInfo}) {
    // The card takes one framed APDU per enter, so each is wrapped in its own enter and leave. The
    // reply is asserted only after the leave has been sent.
    EXPECT_EQ(client->Transmit(kEnter), kOk);
    const std::optional<Bytes> reply = client->Transmit(apdu);
    EXPECT_EQ(client->Transmit(kLeave), kOk);
    ASSERT_TRUE(reply);
    // The HID side needs no enter or leave. Its payload ends with the status word too, so the two
    // replies can be compared whole.
    const auto overHid = ctaphid.Exchange(cid, 0xC1, apdu);
    ASSERT_TRUE(overHid);
    EXPECT_EQ(*reply, overHid->payload);
    EXPECT_EQ(StatusWord(*reply), 0x9000);
  }
  // And what that is: the serial's tag, length and text.
  EXPECT_EQ(client->Transmit(kEnter), kOk);
  const Bytes serial = client->Transmit(kSerialNumber).value_or(Bytes{});
  // A serial of 8 characters, for instance, would give D1 08, the 8 characters and 90 00: 12
  // bytes.
  Bytes expected{0xD1, static_cast<uint8_t>(hid.Serial().size())};
  expected.insert(expected.end(), hid.Serial().begin(), hid.Serial().end());
  expected.insert(expected.end(), {0x90, 0x00});
  EXPECT_EQ(serial, expected);
}

TEST_F(PcscCardTest, ApduWithoutTheEnterApduIsRefusedAndTraced) {
  vk::VirtualKey& key = StartCard("nfc");
  auto client = Connect();
  // Drops what connecting may have traced, so index 0 is the first APDU sent below.
  key.ClearTrace();
  EXPECT_EQ(client->Transmit(kConfigBlock), kNotEntered);
  EXPECT_EQ(client->Transmit(kEnter), kOk);
  EXPECT_EQ(StatusWord(client->Transmit(kConfigBlock).value_or(Bytes{})), 0x9000);
  EXPECT_EQ(client->Transmit(kConfigBlock), kNotEntered);  // one APDU per enter
  const auto trace = key.Trace();
  // Four exchanges leave a command and a response each. The size is asserted because the checks
  // below index up to 7.
  ASSERT_EQ(trace.size(), 8u);
  const std::vector<std::pair<char, Bytes>> expected = {
      {'C', kConfigBlock}, {'R', kNotEntered}, {'C', kEnter}, {'R', kOk}, {'C', kConfigBlock},
  };
  // Covers entries 0 to 4. Entry 5 is the config block's reply, checked above by its status word
  // only, and entry 6 repeats the command that entry 7 refuses.
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(trace[i].type, expected[i].first) << i;
    EXPECT_EQ(trace[i].body, expected[i].second) << i;
  }
  EXPECT_EQ(trace[7].body, kNotEntered);
}

TEST_F(PcscCardTest, FidoAppletAnswersSelectAndGetInfoAsAStandardClientAsks) {
  vk::VirtualKey& key = StartCard("nfc");
  auto client = Connect();
  EXPECT_EQ(client->Transmit(kSelectFido), kFido2Version);
  // The reference reply comes straight from the key without the card layer. Over NFC the CTAP
  // status byte 00 goes before the CBOR and the status word after it.
  const vk::Ctap2Reply info = key.RunCtap2(0x04, {});
  ASSERT_EQ(info.u1Status, 0);
  Bytes expected{0x00};
  expected.insert(expected.end(), info.cbor.begin(), info.cbor.end());
  expected.insert(expected.end(), {0x90, 0x00});
  auto transmit = [&](const Bytes& apdu) { return client->Transmit(apdu); };
  EXPECT_EQ(TransmitChained(transmit, NfcCtapMessage({0x04})), expected);
  // A client that takes 32 bytes at a time gets the same reply in parts.
  size_t parts = 0;
  // 0x20 is given twice: once as Le of the first command and once for each GET RESPONSE that
  // follows. The count includes the first reply, so more than 2 means at least two follow-ups.
  EXPECT_EQ(TransmitChained(transmit, NfcCtapMessage({0x04}, 0x20), &parts, 0x20), expected);
  EXPECT_GT(parts, 2u);
}

TEST_F(PcscCardTest, UnplugAndPlugTakeTheCardOutOfTheReaderAndBack) {
  vk::VirtualKey& key = StartCard("nfc");
  key.Unplug();
  // The removal has to be seen before plugging in again; otherwise the second wait could be met by
  // the card that was there before.
  EXPECT_TRUE(Pcsc().WaitForCard(false, kCardWait));
  ASSERT_TRUE(key.Plug());
  EXPECT_TRUE(Pcsc().WaitForCard(true, kCardWait));
  auto client = Connect();
  EXPECT_EQ(client->Transmit(kSelectFido), kFido2Version);
}

TEST_F(PcscCardTest, StoppingTheCardProgramIsSeenAsTheCardRemoved) {
  const std::string port = std::to_string(Pcsc().VpcdPort());
  // The card here belongs to a separate program, so that ending a whole process can be tested. The
  // port string is made before the fork.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::execl(VIREO_VIRTUAL_KEY_BIN, VIREO_VIRTUAL_KEY_BIN, "--preset", "nfc", "--pcsc", port.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Stored, not asserted, so that the child is always signalled and reaped before a failure can
  // end the test.
  const bool present = Pcsc().WaitForCard(true, kCardWait);
  std::unique_ptr<PcscClient> client;
  if (present) {
    client = Connect();
    EXPECT_EQ(client->Transmit(kSelectFido), kFido2Version);
  }
  ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(present) << "the program's card never reached the reader";
  // Requires a normal exit with code 0. A program that simply died from SIGTERM would not count as
  // exited, so it has to handle the signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(Pcsc().WaitForCard(false, kCardWait));
  // The connection made while the card was present must now fail to transmit. `client` is set here
  // because `present` was asserted above.
  EXPECT_FALSE(client->Transmit(kSelectFido).has_value());
}

}  // namespace
}  // namespace vireo::test
