// The card against a hand-made reader driver: the vpcd wire protocol, the
// enter/leave framing, the FIDO applet's chaining, power and hostile bytes.
// Needs no PC/SC daemon.
#include <gtest/gtest.h>

#include <thread>

#include "CardTestSupport.h"
#include "support/VirtualKeyFixture.h"
#include "virtualkey/TestModule.h"

namespace vireo::test {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

// The driver's end: listens on a free local port; the card connects to it.
class FakeReader {
 public:
  FakeReader() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listenFd_, 4) == 0 && ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~FakeReader() {
    if (fd_ >= 0) ::close(fd_);
    if (listenFd_ >= 0) ::close(listenFd_);
  }
  uint16_t Port() const { return port_; }

  // Waits for the card to come into the reader.
  bool Accept() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) return false;
    fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool SendRaw(const Bytes& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  bool Send(const Bytes& body) {
    Bytes message{static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    message.insert(message.end(), body.begin(), body.end());
    return SendRaw(message);
  }
  // One message from the card; nothing on time-out or when it closed.
  std::optional<Bytes> Receive(std::chrono::milliseconds timeout = kWait) {
    Bytes header;
    if (!ReadExactly(2, header, timeout)) return std::nullopt;
    Bytes body;
    if (!ReadExactly((static_cast<size_t>(header[0]) << 8) | header[1], body, timeout)) return std::nullopt;
    return body;
  }
  std::optional<Bytes> Transmit(const Bytes& apdu) {
    if (!Send(apdu)) return std::nullopt;
    return Receive();
  }
  bool WaitClosed() {
    char byte = 0;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) return false;
    return ::recv(fd_, &byte, 1, 0) <= 0;  // closed, or reset when the card left unread bytes behind
  }

 private:
  bool ReadExactly(size_t count, Bytes& out, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    out.clear();
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      uint8_t buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
      if (n <= 0) return false;
      out.insert(out.end(), buffer, buffer + n);
    }
    return true;
  }

  int listenFd_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
};

class ReaderProtocolTest : public VirtualKeyFixture {
 protected:
  // A card with the standard modules and the test module, powered on.
  vk::VirtualKey& StartCard(const std::function<void(vk::KeyOptions&)>& adjust = {}) {
    module_ = std::make_shared<TestModule>();
    vk::VirtualKey& key = StartKey("nfc", [&](vk::KeyOptions& o) {
      o.vpcdPort = reader_.Port();
      o.extraModules.push_back(module_);
      if (adjust) adjust(o);
    });
    EXPECT_TRUE(reader_.Accept());
    EXPECT_TRUE(reader_.Send({0x01}));  // power on
    return key;
  }
  Bytes Transmit(const Bytes& apdu) {
    auto reply = reader_.Transmit(apdu);
    EXPECT_TRUE(reply.has_value()) << "no answer";
    return reply.value_or(Bytes{});
  }
  Bytes Framed(const Bytes& apdu) {
    EXPECT_EQ(Transmit(kEnter), kOk);
    const Bytes reply = Transmit(apdu);
    EXPECT_EQ(Transmit(kLeave), kOk);
    return reply;
  }

  FakeReader reader_;
  std::shared_ptr<TestModule> module_;
};

TEST_F(ReaderProtocolTest, ControlCodesOnlyTheAtrRequestIsAnswered) {
  StartCard();
  // Power off, power on, reset and an unknown code: no answer; the ATR
  // request right after is the next thing the card says.
  for (int code : {0x00, 0x01, 0x02, 0x09}) {
    ASSERT_TRUE(reader_.Send({static_cast<uint8_t>(code)}));
    ASSERT_TRUE(reader_.Send({0x04}));
    EXPECT_EQ(reader_.Receive(), kAtr) << code;
  }
}

TEST_F(ReaderProtocolTest, EachEnterAdmitsOneApduAndOnlyThatOneReachesTheModules) {
  vk::VirtualKey& key = StartCard();
  const Bytes route{0x80, 0x10, 0x00, 0x00};  // the test module answers with the route byte
  const Bytes readerRoute{static_cast<uint8_t>(vk::ApduRoute::Reader), 0x90, 0x00};
  key.ClearTrace();
  EXPECT_EQ(Transmit(route), kNotEntered);
  EXPECT_EQ(Transmit(kEnter), kOk);
  EXPECT_EQ(Transmit(route), readerRoute);
  EXPECT_EQ(Transmit(route), kNotEntered);  // the enter was used up
  EXPECT_EQ(Transmit(kLeave), kOk);
  EXPECT_EQ(Transmit(route), kNotEntered);
  // A missing leave is forgiven (the host sends none after a feature switch).
  EXPECT_EQ(Transmit(kEnter), kOk);
  EXPECT_EQ(Transmit(route), readerRoute);
  EXPECT_EQ(Transmit(kEnter), kOk);
  EXPECT_EQ(Transmit(route), readerRoute);

  // Refusals are in the trace as command and response.
  const auto trace = key.Trace();
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[0].type, 'C');
  EXPECT_EQ(trace[0].direction, vk::TraceDirection::HostToKey);
  EXPECT_EQ(trace[0].body, route);
  EXPECT_EQ(trace[0].interfaceTag, key.Serial() + "-card");
  EXPECT_EQ(trace[1].type, 'R');
  EXPECT_EQ(trace[1].body, kNotEntered);
}

TEST_F(ReaderProtocolTest, PowerOnAndResetAreNewPowerUpsThatCloseTheFraming) {
  StartCard();
  const Bytes commandsSincePowerUp{0x80, 0x12, 0x00, 0x00};
  EXPECT_EQ(DataOf(Framed(commandsSincePowerUp)), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(DataOf(Framed(commandsSincePowerUp)), (Bytes{0, 0, 0, 1}));
  const int powerUps = module_->powerUps;
  for (int code : {0x02, 0x01}) {
    EXPECT_EQ(Transmit(kEnter), kOk);
    ASSERT_TRUE(reader_.Send({static_cast<uint8_t>(code)}));
    EXPECT_EQ(Transmit(commandsSincePowerUp), kNotEntered) << code;
    EXPECT_EQ(DataOf(Framed(commandsSincePowerUp)), (Bytes{0, 0, 0, 0})) << code;
  }
  EXPECT_EQ(module_->powerUps, powerUps + 2);
}

TEST_F(ReaderProtocolTest, FidoAppletAnswersSelectAndChainsLongReplies) {
  vk::VirtualKey& key = StartCard();
  EXPECT_EQ(Transmit(Bytes{0x80, 0x10, 0x00, 0x00, 0x01, 0x04, 0x00}), kNotEntered);  // no applet selected
  EXPECT_EQ(Transmit(kSelectFido), kFido2Version);
  Bytes selectWithLe = kSelectFido;
  selectWithLe.push_back(0x00);
  EXPECT_EQ(Transmit(selectWithLe), kFido2Version);

  const vk::Ctap2Reply info = key.RunCtap2(0x04, {});
  Bytes expected{info.u1Status};
  expected.insert(expected.end(), info.cbor.begin(), info.cbor.end());
  expected.insert(expected.end(), {0x90, 0x00});
  ASSERT_GT(info.cbor.size(), 40u);
  // In one piece with Le 00, and in parts of 16 with Le 10.
  auto transmit = [&](const Bytes& apdu) { return reader_.Transmit(apdu); };
  size_t parts = 0;
  EXPECT_EQ(TransmitChained(transmit, NfcCtapMessage({0x04}), &parts), expected);
  EXPECT_EQ(parts, 1u);
  EXPECT_EQ(TransmitChained(transmit, NfcCtapMessage({0x04}, 0x10), &parts, 0x10), expected);
  EXPECT_EQ(parts, (expected.size() - 2 + 15) / 16);
}

TEST_F(ReaderProtocolTest, CommandChainingAndResponseChainingCarryLongMessages) {
  StartCard();
  ASSERT_EQ(Transmit(kSelectFido), kFido2Version);
  // CTAP2 0x43 01 2C (test module): a reply of 300 bytes, split over two
  // command parts; the reply (status and 300 bytes) is 256 + 45.
  EXPECT_EQ(Transmit(Bytes{0x90, 0x10, 0x00, 0x00, 0x01, 0x43}), kOk);
  Bytes expected{0x00};
  for (int i = 0; i < 300; ++i) expected.push_back(static_cast<uint8_t>(i));
  expected.insert(expected.end(), {0x90, 0x00});
  const Bytes first = Transmit(Bytes{0x80, 0x10, 0x00, 0x00, 0x02, 0x01, 0x2C, 0x00});
  ASSERT_EQ(first.size(), 258u);
  EXPECT_EQ(StatusWord(first), 0x612D);
  auto transmit = [&](const Bytes& apdu) { return reader_.Transmit(apdu); };
  Bytes rest = TransmitChained(transmit, Bytes{0x00, 0xC0, 0x00, 0x00, 0x2D}).value_or(Bytes{});
  Bytes all = DataOf(first);
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(all, expected);
  // With an extended Le the whole reply comes at once.
  const Bytes extended{0x80, 0x10, 0x00, 0x00, 0x00, 0x00, 0x03, 0x43, 0x01, 0x2C, 0x00, 0x00};
  EXPECT_EQ(Transmit(extended), expected);
  // Nothing left to get.
  EXPECT_EQ(Transmit(Bytes{0x00, 0xC0, 0x00, 0x00, 0x10}), (Bytes{0x69, 0x85}));
}

TEST_F(ReaderProtocolTest, ACardOfT0OnlyAnswersInPartsAndTellsAWrongLe) {
  StartCard([](vk::KeyOptions& o) { o.card.t0Only = true; });
  ASSERT_TRUE(reader_.Send({0x04}));
  EXPECT_EQ(reader_.Receive(), (Bytes{0x3B, 0x00}));
  // Four bytes back: a wrong Le is told, and the command asked again.
  EXPECT_EQ(Transmit(kEnter), kOk);
  EXPECT_EQ(Transmit(Bytes{0x80, 0x12, 0x00, 0x00, 0x02}), (Bytes{0x6C, 0x04}));
  EXPECT_EQ(StatusWord(Transmit(Bytes{0x80, 0x12, 0x00, 0x00, 0x04})), 0x9000);
  EXPECT_EQ(Transmit(kLeave), kOk);
  // Data both ways: 61 xx alone, the data with GET RESPONSE.
  EXPECT_EQ(Transmit(kEnter), kOk);
  EXPECT_EQ(Transmit(Bytes{0x80, 0x14, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03}), (Bytes{0x61, 0x03}));
  EXPECT_EQ(Transmit(Bytes{0x00, 0xC0, 0x00, 0x00, 0x03}), (Bytes{0x01, 0x02, 0x03, 0x90, 0x00}));
  EXPECT_EQ(Transmit(kLeave), kOk);
}

TEST_F(ReaderProtocolTest, AReaderOfShortApdusAndCommandChainingOfTheKeysSet) {
  StartCard([](vk::KeyOptions& o) { o.card.shortApdusOnly = true; });
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  Bytes extended{0x80, 0x14, 0x00, 0x00, 0x00, 0x01, 0x2C};
  extended.insert(extended.end(), data.begin(), data.end());
  EXPECT_EQ(Transmit(kEnter), kOk);
  EXPECT_EQ(Transmit(extended), (Bytes{0x67, 0x00})) << "refused by the reader; the enter stays open";
  Bytes first{0x90, 0x14, 0x00, 0x00, 0xFF};
  first.insert(first.end(), data.begin(), data.begin() + 255);
  EXPECT_EQ(Transmit(first), kOk);
  Bytes last{0x80, 0x14, 0x00, 0x00, 45};
  last.insert(last.end(), data.begin() + 255, data.end());
  // The echo comes 256 bytes at a time through this reader.
  const Bytes reply = Transmit(last);
  ASSERT_EQ(reply.size(), 258u);
  EXPECT_EQ(StatusWord(reply), 0x612C);
  Bytes all = DataOf(reply);
  const Bytes rest = Transmit(Bytes{0x00, 0xC0, 0x00, 0x00, 0x2C});
  EXPECT_EQ(StatusWord(rest), 0x9000);
  const Bytes restData = DataOf(rest);
  all.insert(all.end(), restData.begin(), restData.end());
  EXPECT_EQ(all, data);
  EXPECT_EQ(Transmit(kLeave), kOk);
  // A part of another command in the middle of a chain ends it.
  EXPECT_EQ(Transmit(kEnter), kOk);
  EXPECT_EQ(Transmit(first), kOk);
  EXPECT_EQ(Transmit(Bytes{0x80, 0x12, 0x00, 0x00, 0x01, 0x00}), (Bytes{0x68, 0x83}));
}

TEST_F(ReaderProtocolTest, MalformedCommandsGetCleanStatusWords) {
  StartCard();
  ASSERT_EQ(Transmit(kSelectFido), kFido2Version);
  const std::vector<std::pair<const char*, std::pair<Bytes, Bytes>>> cases = {
      {"two bytes", {{0x80, 0x10}, {0x67, 0x00}}},
      {"header short by one", {{0x00, 0xA4, 0x04}, {0x67, 0x00}}},
      {"Lc longer than the data", {{0x80, 0x10, 0x00, 0x00, 0x05, 0x04}, {0x67, 0x00}}},
      {"NFCCTAP_MSG with P2 set", {{0x80, 0x10, 0x00, 0x01, 0x01, 0x04, 0x00}, {0x6A, 0x86}}},
      {"NFCCTAP_MSG without a message", {{0x80, 0x10, 0x00, 0x00, 0x00}, {0x67, 0x00}}},
      {"GET RESPONSE with nothing waiting", {{0x80, 0xC0, 0x00, 0x00, 0x00}, {0x69, 0x85}}},
      {"SELECT of another applet", {{0x00, 0xA4, 0x04, 0x00, 0x02, 0xA0, 0x00}, {0x6A, 0x82}}},
      {"NFCCTAP_MSG after the other applet", {{0x80, 0x10, 0x00, 0x00, 0x01, 0x04, 0x00}, kNotEntered}},
      {"enter look-alike", {{0xEE, 0xEE, 0xEE, 0xEE, 0x07, 'O', 'X', 'C', 'O', 'S', 0x08, 0x01}, kNotEntered}},
  };
  for (const auto& [what, exchange] : cases) {
    EXPECT_EQ(Transmit(exchange.first), exchange.second) << what;
  }
  // The largest message the driver can frame: a clean refusal as well.
  EXPECT_EQ(Transmit(Bytes(0xFFFF, 0x80)), (Bytes{0x67, 0x00}));
}

TEST_F(ReaderProtocolTest, MessagesArriveInPiecesOrEmptyAndAreTakenWhole) {
  StartCard();
  // SELECT dribbled byte by byte after an empty message.
  Bytes message{0x00, 0x00, 0x00, static_cast<uint8_t>(kSelectFido.size())};
  message.insert(message.end(), kSelectFido.begin(), kSelectFido.end());
  for (uint8_t byte : message) ASSERT_TRUE(reader_.SendRaw({byte}));
  EXPECT_EQ(reader_.Receive(), kFido2Version);
  // Two messages in one write: two answers in order.
  Bytes two = {0x00, 0x01, 0x04};
  two.insert(two.end(), message.begin() + 2, message.end());
  ASSERT_TRUE(reader_.SendRaw(two));
  EXPECT_EQ(reader_.Receive(), kAtr);
  EXPECT_EQ(reader_.Receive(), kFido2Version);
}

TEST_F(ReaderProtocolTest, ADriverThatGoesAwayMidMessageIsWaitedForAgain) {
  StartCard();
  // A length of 65535 and ten bytes, then the driver is gone.
  Bytes partial{0xFF, 0xFF};
  partial.resize(12, 0x80);
  ASSERT_TRUE(reader_.SendRaw(partial));
  reader_.Drop();
  // The card is still in the reader: it connects again and answers.
  ASSERT_TRUE(reader_.Accept());
  ASSERT_TRUE(reader_.Send({0x04}));
  EXPECT_EQ(reader_.Receive(), kAtr);
}

TEST_F(ReaderProtocolTest, UnplugAfterReportsCountsCommandAndResponseApdus) {
  vk::VirtualKey& key = StartCard();
  // ATR requests and power codes are not reports; the enter (1) and its answer (2) are.
  key.EditFaults([](vk::FaultPlan& f) { f.unplugAfterReports = 2; });
  ASSERT_TRUE(reader_.Send({0x04}));
  EXPECT_EQ(reader_.Receive(), kAtr);
  EXPECT_EQ(Transmit(kEnter), kOk);
  EXPECT_TRUE(reader_.WaitClosed());
  EXPECT_FALSE(key.IsPlugged());
  // Back in the reader; a command that is the N-th gets no answer at all.
  ASSERT_TRUE(key.Plug());
  ASSERT_TRUE(reader_.Accept());
  key.EditFaults([](vk::FaultPlan& f) { f.unplugAfterReports = 1; });
  ASSERT_TRUE(reader_.Send(kEnter));
  EXPECT_TRUE(reader_.WaitClosed());
  EXPECT_FALSE(key.IsPlugged());
  EXPECT_EQ(key.Trace().back().type, 'C');
}

TEST_F(ReaderProtocolTest, UnplugTakesTheCardOutAndPlugPutsItBack) {
  vk::VirtualKey& key = StartCard();
  key.Unplug();
  EXPECT_TRUE(reader_.WaitClosed());
  EXPECT_TRUE(key.Interfaces().empty());
  ASSERT_TRUE(key.Plug());
  ASSERT_TRUE(reader_.Accept());
  ASSERT_TRUE(reader_.Send({0x01}));
  EXPECT_EQ(Transmit(kSelectFido), kFido2Version);
}

}  // namespace
}  // namespace vireo::test
