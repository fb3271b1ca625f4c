// A private PC/SC daemon for a test, with vsmartcard's virtual reader (vpcd)
// in it, and virtual keys as cards in that reader.
//
//   class MyTest : public vireo::test::PcscFixture {};
//   TEST_F(MyTest, TalksToTheCard) {
//     vk::VirtualKey& key = StartCard("nfc");   // in the reader; the reader sees it
//     PcscClient client;                         // pcsc-lite's client API, T=1
//     ASSERT_TRUE(client.Connect(Pcsc().ReaderName()));
//     auto reply = client.Transmit({0xEE, 0xEE, ...});
//   }
//
// The daemon is `pcscd --foreground --config FILE`, FILE naming one vpcd
// reader whose FRIENDLYNAME identifies a key ("Saltmarsh FIDO2 Security
// Key(F026)": vendor 0x2C7B, product 0xF026). vpcd gives the reader two
// slots, seen as the readers "<name> 00 00" and "<name> 00 01", listening
// on two consecutive TCP ports; the fixture picks a free pair, so tests can
// run in parallel. A key started with KeyOptions::vpcdPort = VpcdPort(slot)
// (or the program with --pcsc PORT) is then a card in that slot.
//
// Keeping the daemon private: Debian's pcscd (1.9.9) does not honour
// PCSCLITE_CSOCK_NAME; only the client library does (and reads it once per
// process). The daemon always makes /run/pcscd/pcscd.comm and pcscd.pid and
// empties /run/pcscd when it ends. So it runs in a mount namespace of its
// own in which the directory /tmp/vireo-pcsc-<test pid> is mounted on
// /run/pcscd, and the test process points PCSCLITE_CSOCK_NAME at that
// directory's pcscd.comm. No system service is used or disturbed. One
// daemon at a time per test process. The namespace needs root or
// unprivileged user namespaces; where neither works, or pcscd or vpcd is
// not installed, the tests skip and say why.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/VirtualKeyFixture.h"

namespace vireo::test {

// "Saltmarsh FIDO2 Security Key(XXXX)" with the product id in upper-case hex.
std::string KeyReaderFriendlyName(uint16_t u2ProductId);

class PcscDaemon {
 public:
  enum class StartResult {
    Started,
    CannotRun,  // this machine cannot run it (not installed, no namespaces): skip
    Failed,     // it ran but did not come up as it should: a failure
  };

  explicit PcscDaemon(std::string friendlyName);
  ~PcscDaemon();  // Stop()
  PcscDaemon(const PcscDaemon&) = delete;
  PcscDaemon& operator=(const PcscDaemon&) = delete;

  // Points this process's PC/SC client library at the socket every daemon
  // of this process uses. The library reads the variable once, at its first
  // call: a binary whose other tests reach PC/SC before its first daemon
  // starts (any listing of keys does) calls this at the start of main().
  static void PointClientsAtTestDaemons();

  // Starts the daemon and waits until it lists its readers; `why` says what went wrong.
  StartResult Start(std::string& why);
  void Stop();
  bool Running() const { return pid_ > 0; }

  uint16_t VpcdPort(int slot = 0) const { return static_cast<uint16_t>(port_ + slot); }
  // The reader's name as SCardListReaders gives it.
  std::string ReaderName(int slot = 0) const;
  const std::string& SocketPath() const { return socketPath_; }
  // What the daemon printed (its errors), for failure messages.
  std::string Log() const;

  // Waits until the slot's reader reports a card present (or absent, when
  // `present` is false). False on time-out.
  bool WaitForCard(bool present, std::chrono::milliseconds timeout, int slot = 0) const;

 private:
  StartResult StartOnce(std::string& why, bool& tryOtherPorts);
  static std::string ProcessDirectory();  // the same for every daemon of the process

  std::string friendlyName_;
  std::string directory_;
  std::string socketPath_;
  std::string configPath_;
  std::string logPath_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The client side: a context, one card connection (shared; T=1, or either
// protocol when asked), transmits; what another program on the same reader
// does (a reset, a transaction of its own).
class PcscClient {
 public:
  PcscClient();
  ~PcscClient();
  PcscClient(const PcscClient&) = delete;
  PcscClient& operator=(const PcscClient&) = delete;

  bool HasContext() const { return hasContext_; }
  std::vector<std::string> Readers() const;
  bool Connect(const std::string& reader, bool anyProtocol = false);
  // SCardReconnect with a reset of the card (what another program may do).
  bool ResetCard();
  bool BeginTransaction();
  bool EndTransaction();
  // The card's ATR as the reader reports it (empty when not connected).
  std::vector<uint8_t> Atr() const;
  // One APDU and its response (data and status word); nothing when the transmit fails.
  std::optional<std::vector<uint8_t>> Transmit(const std::vector<uint8_t>& apdu);
  // The error code of the last call that failed.
  long LastError() const { return lastError_; }

 private:
  long context_ = 0;
  long card_ = 0;
  bool hasContext_ = false;
  bool connected_ = false;
  unsigned long protocol_ = 0;
  long lastError_ = 0;
};

class PcscFixture : public VirtualKeyFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The reader's product id (the FRIENDLYNAME names it); the default suits
  // the "nfc" preset. Read once, by SetUp.
  virtual uint16_t ReaderProductId() const { return 0xF026; }

  // Starts a key of the preset as a card in the reader's first slot and
  // waits until the reader sees it (fails the test when it does not).
  vk::VirtualKey& StartCard(const std::string& preset, const std::function<void(vk::KeyOptions&)>& adjust = {});

  PcscDaemon& Pcsc() { return *daemon_; }

 private:
  std::unique_ptr<PcscDaemon> daemon_;
};

}  // namespace vireo::test
