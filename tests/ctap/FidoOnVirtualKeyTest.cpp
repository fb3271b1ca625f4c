// The CTAP2 operations against the virtual key over vhid, on a CTAPHID key
// (kind 2) and on a feature-report key (kind 1).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ctap/AuthenticatorConfig.h"
#include "ctap/AuthenticatorInfo.h"
#include "ctap/ClientPin.h"
#include "device/ToolDriver.h"
#include "support/Result.h"
#include "support/TraceMessages.h"
#include "support/VirtualKeyFixture.h"
#include "virtualkey/Ctap2Authenticator.h"
#include "virtualkey/StandardModules.h"

namespace vireo {
namespace {

namespace vk = ::vireo::vk;

// The x coordinates of every platform key agreement key the host sent.
std::vector<std::vector<uint8_t>> SentPlatformKeys(const std::vector<vk::TraceEntry>& trace) {
  // Eleven fixed bytes that stand right before the x coordinate in an encoded key. Searching for
  // them finds the key wherever it lies in a request, without parsing the request around it.
  static const uint8_t kHead[] = {0xA5, 0x01, 0x02, 0x03, 0x38, 0x18, 0x20, 0x01, 0x21, 0x58, 0x20};
  std::vector<std::vector<uint8_t>> keys;
  for (const auto& m : test::HostMessages(trace)) {
    // std::search returns the first match only, so a message adds at most one key, and a message
    // without the head adds none.
    auto it = std::search(m.begin(), m.end(), std::begin(kHead), std::end(kHead));
    // The head and the coordinate need 11 + 32 = 43 bytes from the match onwards. A message that
    // ends sooner is passed over, since the copy below would read past its end.
    if (it != m.end() && m.end() - it >= static_cast<long>(sizeof kHead + 32)) {
      keys.emplace_back(it + sizeof kHead, it + sizeof kHead + 32);
    }
  }
  return keys;
}

using test::AnyHostMessage;


// Runs each test once per preset name. A test calls Start or StartWithTimes first, then Connect,
// and uses the IDeviceIo it returns. Two keys are possible: the base fixture's, or own_ with its
// own time limits; K() picks the one in use. Tests begun with StartWithTimes must go through K(),
// because Key() belongs to the base fixture.
class FidoOnVirtualKey : public test::VirtualKeyFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  // The order matters: the host lets go of the device, then the key made here goes, and the base
  // fixture cleans up last.
  void TearDown() override {
    Disconnect();
    own_.reset();
    test::VirtualKeyFixture::TearDown();
  }

  vk::VirtualKey& Start() { return StartKey(GetParam()); }

  // A key whose authenticator keeps other time limits: it answers CTAP2
  // before the standard set does.
  vk::VirtualKey& StartWithTimes(vk::Ctap2Options times) {
    vk::KeyOptions options;
    // The result is dereferenced unchecked, so the test parameter must be the name of a known
    // preset.
    options.preset = *vk::FindPreset(GetParam());
    options.directory = VhidDir();
    // The standard modules are held back here so that they can be added by hand after the
    // authenticator with the special times.
    options.standardModules = false;
    own_ = std::make_unique<vk::VirtualKey>(options);
    own_->AddModule(std::make_shared<vk::Ctap2Authenticator>(times));
    vk::InstallStandardModules(*own_);
    std::string error;
    // EXPECT and not ASSERT, because ASSERT returns without a value and so compiles only in a void
    // function. Connect follows the same rule.
    EXPECT_TRUE(own_->Plug(&error)) << error;
    return *own_;
  }
  vk::VirtualKey& K() { return own_ ? *own_ : Key(); }

  // Opens the key's first interface, closing an earlier connection first. The reference returned
  // is kept alive by io_ and is no longer to be used after the next Disconnect, Connect or
  // PowerCycleAndReconnect.
  IDeviceIo& Connect() {
    Disconnect();
    const auto interfaces = K().Interfaces();
    EXPECT_FALSE(interfaces.empty());
    const uint32_t rc = tool::FidoHIDConnect(interfaces.at(0).devicePath.c_str(), &handle_);
    EXPECT_EQ(rc, 0u) << interfaces.at(0).devicePath;
    io_ = tool::FindDeviceIo(handle_);
    EXPECT_NE(io_, nullptr);
    return *io_;
  }
  // Gives up the shared device object before closing the handle. Handle 0 means not connected, so
  // a second call in a row, as TearDown may make after a test, closes nothing twice.
  void Disconnect() {
    io_.reset();
    if (handle_ != 0) tool::FidoHIDDisconnect(handle_);
    handle_ = 0;
  }
  // A power cycle ends the connection, so callers must take the new reference and drop the one
  // they had.
  IDeviceIo& PowerCycleAndReconnect() {
    Disconnect();
    EXPECT_TRUE(K().PowerCycle());
    return Connect();
  }

  bool Ctaphid() const { return std::string(GetParam()) == "ctaphid"; }

  // The key's CTAP2 authenticator answers getInfo; without it every CTAP2
  // command gets "invalid command" and the parts below cannot run.
  bool AuthenticatorPresent() { return K().RunCtap2(0x04, {}).u1Status == 0; }

  // Reads the setting through the host's own getInfo path, in a session that lives only for this
  // call and so is gone before the caller's next operation.
  uint8_t AlwaysUvState(IDeviceIo& io) {
    KeySession session(io);
    EXPECT_EQ(session.OpenChannel(1), 0u);
    // A value no test expects, so a read that fails without writing is not taken for a real state.
    uint8_t state = 0xEE;
    EXPECT_EQ(FidoReadAlwaysUv(session, &state), 0u);
    return state;
  }

  // Takes a PIN token, with or without permissions, and returns the operation's result. The buffer
  // starts at 64 bytes, and length carries that capacity in and the token's size out.
  uint32_t Token(IDeviceIo& io, const std::string& pin, std::vector<uint8_t>& token, bool withPermissions = false) {
    token.assign(64, 0);
    uint32_t length = 64;
    const uint32_t rc = withPermissions
                            ? FidoGetPinTokenWithPermissions(io, pin.data(), static_cast<uint32_t>(pin.size()),
                                                             token.data(), &length)
                            : FidoGetPinToken(io, pin.data(), static_cast<uint32_t>(pin.size()), token.data(), &length);
    // A failed call leaves the vector empty, so a token from an earlier success cannot be used by
    // mistake.
    token.resize(rc == 0 ? length : 0);
    return rc;
  }

  tool::DeviceHandle handle_ = 0;
  std::shared_ptr<IDeviceIo> io_;
  std::unique_ptr<vk::VirtualKey> own_;
};

// ---------------------------------------------------------------- no authenticator needed

TEST_P(FidoOnVirtualKey, OverlongPinIsRefusedBeforeAnythingIsSent) {
  Start();
  IDeviceIo& io = Connect();
  // Cleared after connecting, so that the last check sees just the traffic of the five calls
  // below.
  Key().ClearTrace();
  // 64 bytes is one more than the longest PIN; the lifecycle test below shows that 63 are
  // accepted. The overlong PIN is tried as the new PIN, as the current PIN and for a token, since
  // each is a separate argument to check.
  const std::string longPin(64, '7'), pin(63, '7');
  uint8_t token[32];
  uint32_t length = sizeof token;
  EXPECT_EQ(FidoSetPin(io, longPin.data(), 64), result::kBadArgument);
  EXPECT_EQ(FidoChangePin(io, pin.data(), 4, longPin.data(), 64), result::kBadArgument);
  EXPECT_EQ(FidoChangePin(io, longPin.data(), 64, pin.data(), 4), result::kBadArgument);
  EXPECT_EQ(FidoGetPinToken(io, longPin.data(), 64, token, &length), result::kBadArgument);
  // A null PIN with a length other than zero counts as a bad argument too.
  EXPECT_EQ(FidoSetPin(io, nullptr, 4), result::kBadArgument);
  EXPECT_FALSE(AnyHostMessage(Key().Trace()));
}

TEST_P(FidoOnVirtualKey, ConfigurationAndPermissionTokenOnlyOnCtaphidKeys) {
  Start();
  IDeviceIo& io = Connect();
  if (Ctaphid()) {
    // 3 and 17 lie just outside the accepted range. The minimum length test below sets 16 with
    // success, so the upper bound itself is allowed.
    EXPECT_EQ(FidoSetMinPinLength(io, 3, nullptr, 0), result::kBadArgument);
    EXPECT_EQ(FidoSetMinPinLength(io, 17, nullptr, 0), result::kBadArgument);
    return;
  }
  Key().ClearTrace();
  // The content does not matter: the refusal comes before anything is sent, and so before the key
  // could judge the token.
  const uint8_t someToken[32] = {1, 2, 3};
  uint8_t token[32];
  uint32_t length = sizeof token;
  EXPECT_EQ(FidoToggleAlwaysUv(io, nullptr, 0), result::kNotAvailable);
  EXPECT_EQ(FidoToggleAlwaysUv(io, someToken, 32), result::kNotAvailable);
  EXPECT_EQ(FidoSetMinPinLength(io, 8, nullptr, 0), result::kNotAvailable);
  EXPECT_EQ(FidoSetMinPinLength(io, 8, someToken, 32), result::kNotAvailable);
  EXPECT_EQ(FidoGetPinTokenWithPermissions(io, "1234", 4, token, &length), result::kNotAvailable);
  EXPECT_FALSE(AnyHostMessage(Key().Trace()));
}

TEST_P(FidoOnVirtualKey, RawModeIsOffAfterEveryOperation) {
  Start();
  IDeviceIo& io = Connect();
  // Whatever the key answers, the next plain APDU must go as an APDU.
  uint8_t token[32];
  uint32_t length = sizeof token;
  // The three results are ignored on purpose. Success or failure, each operation has to leave the
  // connection ready for the plain APDU that follows.
  FidoReset(io);
  FidoGetPinToken(io, "1234", 4, token, &length);
  FidoToggleAlwaysUv(io, nullptr, 0);
  const uint8_t getChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  uint8_t reply[64];
  uint32_t replyLength = sizeof reply;
  ASSERT_EQ(io.Transmit(getChallenge, sizeof getChallenge, reply, &replyLength), 0u);
  // The 8 challenge bytes asked for by the last APDU byte, plus 2 bytes of status word, make 10.
  ASSERT_EQ(replyLength, 10u);
  EXPECT_EQ(CheckStatusWord(reply, replyLength), 0u);
}

TEST_P(FidoOnVirtualKey, MisbehavingKeyGivesTheListedResults) {
  Start();
  IDeviceIo& io = Connect();
  uint8_t token[32];
  uint32_t length = sizeof token;
  // A vendor reply of the status word alone, in place of the key agreement.
  Key().EditFaults([](vk::FaultPlan& f) {
    f.bareStatusReplies = 1;
    f.u2BareStatusWord = 0x6985;
  });
  // A feature-report key's status word is passed on in the low 16 bits: 0xE0610000 + 0x6985 gives
  // 0xE0616985. A CTAPHID key's bare status word is no valid answer there, so it becomes the
  // general unexpected reply.
  const uint32_t expected = Ctaphid() ? result::kUnexpectedReply : 0xE0616985u;
  EXPECT_EQ(FidoChangePin(io, "1234", 4, "5678", 4), expected);
  Key().EditFaults([](vk::FaultPlan& f) {
    f.bareStatusReplies = 1;
    f.u2BareStatusWord = 0x6D00;
  });
  EXPECT_EQ(FidoGetPinToken(io, "1234", 4, token, &length), Ctaphid() ? result::kUnexpectedReply : 0xE0616D00u);
  if (Ctaphid()) {
    // An error frame in place of the INIT reply.
    Key().EditFaults([](vk::FaultPlan& f) { f.errorInsteadOfReply = 0x7F; });
    // Nothing is reset here, because the operation fails while it is still opening its channel.
    EXPECT_EQ(FidoReset(io), result::kUnexpectedReply);
    Key().EditFaults([](vk::FaultPlan& f) { f.errorInsteadOfReply = 0x7F; });
    EXPECT_EQ(FidoSetMinPinLength(io, 8, nullptr, 0), result::kUnexpectedReply);
  } else {
    // A reset reply without a status byte is no success, whatever its status word.
    Key().EditFaults([](vk::FaultPlan& f) {
      f.bareStatusReplies = 1;
      f.u2BareStatusWord = 0x9000;
    });
    EXPECT_EQ(FidoReset(io), result::kUnexpectedReply);
  }
  // Raw mode is off again: a plain APDU goes through.
  const uint8_t getChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  uint8_t reply[64];
  uint32_t replyLength = sizeof reply;
  ASSERT_EQ(io.Transmit(getChallenge, sizeof getChallenge, reply, &replyLength), 0u);
  EXPECT_EQ(CheckStatusWord(reply, replyLength), 0u);
}

// ---------------------------------------------------------------- with the authenticator

TEST_P(FidoOnVirtualKey, SetChangeAndTokenLifecycle) {
  Start();
  ASSERT_TRUE(AuthenticatorPresent()) << "the virtual key has no CTAP2 authenticator yet";
  IDeviceIo& io = Connect();
  std::vector<uint8_t> token;
  EXPECT_EQ(FidoSetPin(io, "1234", 4), 0u);
  // Setting a PIN works only while there is none; replacing one goes through FidoChangePin.
  EXPECT_EQ(FidoSetPin(io, "5678", 4), 1u) << "a second setPIN is refused, folded into 1";
  ASSERT_EQ(Token(io, "1234", token), 0u);
  EXPECT_TRUE(token.size() == 16 || token.size() == 32);
  // Wrong PINs here are followed by the right one before a third in a row, which would bring 0x34
  // instead of 0x31. The wrong attempt at this line is followed by a correct change, and the old
  // PIN tried next by the new one.
  EXPECT_EQ(FidoChangePin(io, "9999", 4, "abcdef", 6), 0x31u);
  EXPECT_EQ(FidoChangePin(io, "1234", 4, "abcdef", 6), 0u);
  // The old PIN must stop working at once after the change, not only the new one start to work.
  EXPECT_EQ(Token(io, "1234", token), 0x31u);
  EXPECT_EQ(Token(io, "abcdef", token), 0u);
  // A 63-byte PIN is the longest that fits.
  const std::string longest(63, 'p');
  EXPECT_EQ(FidoChangePin(io, "abcdef", 6, longest.data(), 63), 0u);
  EXPECT_EQ(Token(io, longest, token), 0u);
}

TEST_P(FidoOnVirtualKey, ThreeWrongPinsBlockUntilPowerCycle) {
  Start();
  ASSERT_TRUE(AuthenticatorPresent()) << "the virtual key has no CTAP2 authenticator yet";
  // A pointer, because the power cycle below replaces the device object and a reference could not
  // be pointed at the new one.
  IDeviceIo* io = &Connect();
  std::vector<uint8_t> token;
  ASSERT_EQ(FidoSetPin(*io, "1234", 4), 0u);
  EXPECT_EQ(Token(*io, "0000", token), 0x31u);
  // Wrong PINs given to a change and to a token request share one count: this is the second, and
  // the token request below is the third, which blocks.
  EXPECT_EQ(FidoChangePin(*io, "0000", 4, "4321", 4), 0x31u);
  EXPECT_EQ(Token(*io, "0000", token), 0x34u);
  EXPECT_EQ(Token(*io, "1234", token), 0x34u) << "the right PIN waits for a power cycle";
  EXPECT_EQ(FidoChangePin(*io, "1234", 4, "4321", 4), 0x34u);
  io = &PowerCycleAndReconnect();
  // The block ends with the power cycle and the PIN itself is unchanged, so the change refused
  // above had no effect.
  EXPECT_EQ(Token(*io, "1234", token), 0u);
}

TEST_P(FidoOnVirtualKey, UsedUpRetriesBlockThePin) {
  Start();
  ASSERT_TRUE(AuthenticatorPresent()) << "the virtual key has no CTAP2 authenticator yet";
  IDeviceIo* io = &Connect();
  std::vector<uint8_t> token;
  ASSERT_EQ(FidoSetPin(*io, "1234", 4), 0u);
  uint32_t rc = 0;
  // With eight retries and a block at each third wrong PIN, attempts 1 and 2 give 0x31, 3 gives
  // 0x34 and a power cycle, 4 and 5 give 0x31, 6 gives 0x34 and another cycle, 7 gives 0x31 and 8
  // gives 0x32. The bound keeps the loop from running on if 0x32 never comes.
  for (int attempt = 1; attempt <= 8 && rc != 0x32; ++attempt) {
    rc = Token(*io, "0000", token);
    ASSERT_TRUE(rc == 0x31 || rc == 0x34 || rc == 0x32) << std::hex << rc;
    if (rc == 0x34) io = &PowerCycleAndReconnect();
  }
  // Allows for a key that spends its last retry with another code and names the lasting block only
  // on the attempt after it.
  if (rc != 0x32) rc = Token(*io, "0000", token);
  EXPECT_EQ(rc, 0x32u);
  // Unlike 0x34, this block holds against the right PIN for good; no power cycle is tried here.
  EXPECT_EQ(Token(*io, "1234", token), 0x32u);
  EXPECT_EQ(FidoChangePin(*io, "1234", 4, "4321", 4), 0x32u);
}

TEST_P(FidoOnVirtualKey, ResetWithTouchWithin10Seconds) {
  Start();
  ASSERT_TRUE(AuthenticatorPresent()) << "the virtual key has no CTAP2 authenticator yet";
  IDeviceIo& io = Connect();
  ASSERT_EQ(FidoSetPin(io, "1234", 4), 0u);
  // The cycle starts the reset window afresh, so the time spent on setting the PIN does not count.
  // From here on the old io must not be used.
  IDeviceIo& fresh = PowerCycleAndReconnect();
  EXPECT_EQ(FidoReset(fresh), 0u);
  // Success is the proof of the reset, since setting a PIN over an existing one gives 1.
  EXPECT_EQ(FidoSetPin(fresh, "5678", 4), 0u) << "the reset removed the PIN";
}

TEST_P(FidoOnVirtualKey, ResetWithoutTouchTimesOut) {
  // The key waits half a second for the touch that never comes.
  StartWithTimes({.resetWindow = std::chrono::milliseconds(60000), .userActionTimeout = std::chrono::milliseconds(500)});
  ASSERT_TRUE(AuthenticatorPresent()) << "the virtual key has no CTAP2 authenticator yet";
  // In manual mode no touch comes unless the test makes one. The reset window of 60 seconds keeps
  // the window's refusal from arriving before the 500 ms timeout.
  K().SetTouchMode(vk::TouchMode::Manual);
  IDeviceIo& io = Connect();
  EXPECT_EQ(FidoReset(io), result::kResetTimeout);
}

TEST_P(FidoOnVirtualKey, ResetOutsideTheWindowAfterPowerUpIsRefused) {
  // The window is made short so that the test need not wait 10 seconds.
  StartWithTimes({.resetWindow = std::chrono::milliseconds(200), .userActionTimeout = std::chrono::milliseconds(10000)});
  ASSERT_TRUE(AuthenticatorPresent()) << "the virtual key has no CTAP2 authenticator yet";
  IDeviceIo& io = Connect();
  ASSERT_EQ(FidoSetPin(io, "1234", 4), 0u);
  // 300 ms exceeds the 200 ms window whatever the earlier steps took, because the window has been
  // running since power-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(FidoReset(io), result::kResetNotAllowed);
  std::vector<uint8_t> token;
  EXPECT_EQ(Token(io, "1234", token), 0u) << "nothing was reset";
}

TEST_P(FidoOnVirtualKey, ToggleAlwaysUvWithoutAndWithPin) {
  Start();
  if (!Ctaphid()) GTEST_SKIP() << "configuration is offered on CTAPHID keys only (checked above)";
  ASSERT_TRUE(AuthenticatorPresent()) << "the virtual key has no CTAP2 authenticator yet";
  IDeviceIo& io = Connect();
  const uint8_t before = AlwaysUvState(io);
  ASSERT_NE(before, 0) << "the key names alwaysUv in getInfo";
  // No token is needed while the key has no PIN.
  ASSERT_EQ(FidoToggleAlwaysUv(io, nullptr, 0), 0u);
  const uint8_t after = AlwaysUvState(io);
  // Flipping the lowest bit is the whole change, so the second toggle below must bring back the
  // value in before.
  EXPECT_EQ(after, before ^ 1);

  ASSERT_EQ(FidoSetPin(io, "1234", 4), 0u);
  EXPECT_EQ(FidoToggleAlwaysUv(io, nullptr, 0), 1u) << "a key with a PIN wants the token";
  std::vector<uint8_t> token;
  // Configuration takes a token with permissions, hence the last argument.
  ASSERT_EQ(Token(io, "1234", token, true), 0u);
  EXPECT_EQ(FidoToggleAlwaysUv(io, token.data(), static_cast<uint32_t>(token.size())), 0u);
  EXPECT_EQ(AlwaysUvState(io), before);
  // The same length as the real token, so the refusal is about its content and not its size.
  std::vector<uint8_t> wrong(token.size(), 0x5A);
  EXPECT_EQ(FidoToggleAlwaysUv(io, wrong.data(), static_cast<uint32_t>(wrong.size())), 1u);
}

TEST_P(FidoOnVirtualKey, MinimumPinLengthOnlyGrows) {
  Start();
  if (!Ctaphid()) GTEST_SKIP() << "configuration is offered on CTAPHID keys only (checked above)";
  ASSERT_TRUE(AuthenticatorPresent()) << "the virtual key has no CTAP2 authenticator yet";
  IDeviceIo& io = Connect();
  EXPECT_EQ(FidoSetMinPinLength(io, 6, nullptr, 0), 0u);
  EXPECT_EQ(FidoSetMinPinLength(io, 5, nullptr, 0), 1u) << "lower than the current minimum";
  EXPECT_EQ(FidoSetPin(io, "12345", 5), 1u) << "shorter than the new minimum";
  ASSERT_EQ(FidoSetPin(io, "123456", 6), 0u);
  std::vector<uint8_t> token;
  ASSERT_EQ(Token(io, "123456", token, true), 0u);
  // Raises the minimum to 16 while the PIN has 6 characters, which the key allows when given a
  // token.
  EXPECT_EQ(FidoSetMinPinLength(io, 16, token.data(), static_cast<uint32_t>(token.size())), 0u);
  // The PIN is now shorter than the minimum: the key wants it changed first.
  EXPECT_EQ(Token(io, "123456", token, true), 0x37u);
  const std::string sixteen(16, '6');
  // A PIN change is still accepted in this state and is the way out of it. The token is then taken
  // anew with the new PIN.
  ASSERT_EQ(FidoChangePin(io, "123456", 6, sixteen.data(), 16), 0u);
  ASSERT_EQ(Token(io, sixteen, token, true), 0u);
  EXPECT_EQ(FidoSetMinPinLength(io, 8, token.data(), static_cast<uint32_t>(token.size())), 1u)
      << "lower than the current minimum, even with a token";
  // Setting the current minimum again succeeds, so the rule is "not lower" and not "higher".
  EXPECT_EQ(FidoSetMinPinLength(io, 16, token.data(), static_cast<uint32_t>(token.size())), 0u);
}

TEST_P(FidoOnVirtualKey, EveryOperationSendsAFreshKeyAgreementKey) {
  Start();
  ASSERT_TRUE(AuthenticatorPresent()) << "the virtual key has no CTAP2 authenticator yet";
  IDeviceIo& io = Connect();
  Key().ClearTrace();
  std::vector<uint8_t> token;
  ASSERT_EQ(FidoSetPin(io, "1234", 4), 0u);
  ASSERT_EQ(Token(io, "1234", token), 0u);
  ASSERT_EQ(Token(io, "1234", token), 0u);
  const auto keys = SentPlatformKeys(Key().Trace());
  // One key for setting the PIN and one for each token request. The pairwise checks below then
  // catch a key that is kept across operations as well as one that comes back later.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[1], keys[2]);
  EXPECT_NE(keys[0], keys[2]);
}

// The preset name also ends the test's name, so a failure shows at once which kind of key it
// concerns.
INSTANTIATE_TEST_SUITE_P(Keys, FidoOnVirtualKey, ::testing::Values("ctaphid", "feature"),
                         [](const auto& paramInfo) { return std::string(paramInfo.param); });

}  // namespace
}  // namespace vireo
