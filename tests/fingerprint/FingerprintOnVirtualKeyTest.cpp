// The fingerprint operations through the manager slots against the virtual
// key's sensor, on the three kinds of fingerprint key: the standard protocol
// over CTAPHID, the standard protocol over feature reports (pass-through
// APDUs), and an older key with the 80 57 commands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ctap/BioEnrollment.h"
#include "device/Companion.h"
#include "device/DevManager.h"
#include "device/EnrollProgress.h"
#include "device/ToolDriver.h"
#include "support/Hex.h"
#include "support/Result.h"
#include "support/TraceMessages.h"
#include "support/VirtualKeyFixture.h"
#include "support/WaitFor.h"
#include "tinycrypto/OxAlg.h"
#include "transport/KeySession.h"

namespace vireo {
namespace {

namespace vk = ::vireo::vk;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// What sets one kind of key apart: the preset to start, the interface to reach it by, and the name
// used in test names.
struct KeyShape {
  const char* name;
  const char* preset;
  vk::InterfaceTransport transport;
  bool sensorAdded = false;  // the preset's model with the older keys' sensor
};

const KeyShape kShapes[] = {
    {"StandardOverCtaphid", "bio", vk::InterfaceTransport::Ctaphid},
    {"StandardOverFeatureReports", "bio", vk::InterfaceTransport::FeatureReport},
    {"OlderKey", "legacy-bio", vk::InterfaceTransport::FeatureReport},
    // The older commands in ApduMode and GET CHALLENGE in a raw vendor frame.
    {"OlderKeyOverCtaphid", "gm", vk::InterfaceTransport::Ctaphid, true},
};
// Both lists copy entries by position, so they follow kShapes and must be adjusted when its order
// changes.
const KeyShape kStandardShapes[] = {kShapes[0], kShapes[1]};
const KeyShape kOlderShapes[] = {kShapes[2], kShapes[3]};

// GoogleTest finds this function by the parameter's type and prints the name in its messages in
// place of the raw bytes of the struct.
void PrintTo(const KeyShape& shape, std::ostream* out) { *out << shape.name; }
std::string ShapeName(const ::testing::TestParamInfo<KeyShape>& shape) { return shape.param.name; }

// The first 16 of the 32 bytes of an HMAC-SHA-256 keyed with the PIN token. The tests compute the
// authentication on their own this way and compare it with what the host sent.
Bytes Hmac16(const Bytes& key, const Bytes& data) {
  uint8_t mac[32];
  uint32_t macLength = sizeof mac;
  EXPECT_EQ(OxAlgHmac(oxalg::kSha256, key.data(), static_cast<uint32_t>(key.size()), data.data(),
                      static_cast<uint32_t>(data.size()), mac, &macLength),
            0u);
  return Bytes(mac, mac + 16);
}

// The first argument is a copy, so the caller's bytes stay as they were and calls can be nested.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Start brings up the key and connects, leaving a manager in manager_ through which the operations
// run. Tests then look from two sides: at the results of the manager's calls, and at the key's own
// state and the trace of messages the host sent. The helpers OnWire and Apdu let one test body
// serve all kinds of key.
class FingerprintOnVirtualKey : public test::VirtualKeyFixture, public ::testing::WithParamInterface<KeyShape> {
 protected:
  void TearDown() override {
    // The manager is released before its handle is closed, and the key stops last.
    manager_.reset();
    if (handle_ != 0) tool::FidoHIDDisconnect(handle_);
    test::VirtualKeyFixture::TearDown();
  }

  // Tells the two protocols apart, while Frames tells the two transports apart. The tests branch
  // on them separately, since each protocol occurs over each transport.
  bool Standard() const { return std::string(GetParam().preset) == "bio"; }
  bool OlderOverFrames() const { return !Standard() && Frames(); }
  bool Frames() const { return GetParam().transport == vk::InterfaceTransport::Ctaphid; }

  // The sensor is added before the test's own adjustment runs, so a test can still override it.
  vk::VirtualKey& Start(const std::function<void(vk::KeyOptions&)>& adjust = {}) {
    vk::VirtualKey& key = StartKey(GetParam().preset, [&](vk::KeyOptions& options) {
      if (GetParam().sensorAdded) options.preset.capabilities.fingerprint = true;
      if (adjust) adjust(options);
    });
    Connect();
    return key;
  }

  // Connects anew, dropping an earlier connection first. It is a void function of its own because
  // the ASSERT macros need one.
  void Connect() {
    manager_.reset();
    if (handle_ != 0) tool::FidoHIDDisconnect(handle_);
    handle_ = 0;
    std::string path;
    // A key can offer several interfaces, so the one with the wanted transport is looked up; an
    // empty path afterwards means there was none.
    for (const auto& iface : Key().Interfaces()) {
      if (iface.spec.transport == GetParam().transport) path = iface.devicePath;
    }
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(tool::FidoHIDConnect(path.c_str(), &handle_), 0u) << path;
    manager_ = tool::FindManager(handle_);
    ASSERT_NE(manager_, nullptr);
    FidoDevInfo info{};
    ASSERT_EQ(manager_->FidoGetDevInfo(&info), 0u);
    ASSERT_EQ(info.fingerprintCapable, 1);
    // Confirms that the host took the key for the right protocol before a test relies on it;
    // otherwise a wrong guess would surface later as mismatched bytes.
    ASSERT_EQ(info.newBioApi, Standard() ? 1 : 0);
  }

  IDevManager& M() { return *manager_; }

  // Sets the PIN 1234 and takes a PIN token.
  Bytes PinToken() {
    // Good for one call per key, since a second attempt to set a PIN is refused.
    EXPECT_EQ(M().FidoSetPin("1234", 4), 0u);
    Bytes token(64);
    uint32_t length = 64;
    EXPECT_EQ(M().FidoGetPinToken("1234", 4, token.data(), &length), 0u);
    token.resize(length);
    return token;
  }

  // Writes templates straight into the key's state. That needs no finger and no token, and leaves
  // no host messages in the trace.
  void Enrolled(std::initializer_list<std::pair<uint8_t, std::string>> templates) {
    Key().EditState([&](vk::KeyState& state) {
      for (const auto& [id, name] : templates) state.fingerprints.Put(id, name);
    });
  }

  EnrollmentList List(const Bytes& token) {
    EnrollmentList list;
    EXPECT_EQ(M().FidoFpEnumerate(&list, token.data(), static_cast<uint32_t>(token.size())), 0u);
    return list;
  }

  // The identifier and name matter to older keys; a standard key picks the identifier itself and
  // keeps no name at enrollment. An empty token is passed as a null pointer, which selects
  // enrollment without a token.
  uint32_t Enroll(const Bytes& token, uint8_t id = 3, const std::string& name = "Thumb", uint8_t* enrolled = nullptr) {
    return M().FidoFpEnroll(id, reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()),
                            token.empty() ? nullptr : token.data(), static_cast<uint32_t>(token.size()), enrolled);
  }

  // The request as it crosses the wire for this kind of key.
  Bytes OnWire(const Bytes& ctap2Request) const {
    // The trace holds a CTAPHID message as its command byte followed by the payload, so one byte
    // in front is enough for the comparison.
    if (Frames()) return Cat({0x90}, ctap2Request);
    return BuildPassThroughApdu(ctap2Request.data(), static_cast<uint32_t>(ctap2Request.size()), LcForm::Extended);
  }
  // A management APDU as it crosses the wire (in a vendor frame on CTAPHID keys).
  Bytes Apdu(const Bytes& apdu) const { return Frames() ? Cat({0xC1}, apdu) : apdu; }
  bool Sent(const Bytes& message) { return Count(message) != 0; }
  // Counts messages equal in full. Where part of a request depends on the key's random challenge,
  // AnySent compares just the beginning.
  size_t Count(const Bytes& message) {
    size_t n = 0;
    for (const Bytes& m : test::HostMessages(Key().Trace())) n += m == message ? 1 : 0;
    return n;
  }
  bool AnySent(const Bytes& prefix) {
    for (const Bytes& m : test::HostMessages(Key().Trace())) {
      if (m.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), m.begin())) return true;
    }
    return false;
  }

  // Can be called while another thread is inside Enroll, which is how the tests follow an
  // enrollment. The starting 0xEE shows up in a comparison if nothing was written.
  uint8_t Progress() {
    uint8_t progress = 0xEE;
    EXPECT_EQ(M().FidoFpEnrollProgress(&progress), 0u);
    return progress;
  }

  tool::DeviceHandle handle_ = 0;
  std::shared_ptr<IDevManager> manager_;
};

// ---------------------------------------------------------------- enrollment

TEST_P(FingerprintOnVirtualKey, FullEnrollmentReportsProgressAndListsTheNewTemplate) {
  vk::VirtualKey& key = Start();
  const Bytes token = PinToken();
  // Set after the token is taken; from here on each sample waits for PlaceFinger.
  key.SetTouchMode(vk::TouchMode::Manual);
  // 0xDEAD stands for "still running", so the main thread can tell that the enrollment ended
  // early. The plain variable enrolled is read only after join, which makes the thread's write
  // visible.
  std::atomic<uint32_t> rc{0xDEAD};
  uint8_t enrolled = 0xEE;
  std::thread enrolling([&] { rc = Enroll(token, 3, "Thumb", &enrolled); });

  // Each sample: the key waits, a finger comes, the host's progress moves on.
  for (int sample = 1; sample <= 4; ++sample) {
    ASSERT_TRUE(key.WaitUntilWaitingForFinger(10s)) << "sample " << sample;
    // A standard key's progress is the number of samples taken, so 2 before the third. An older
    // key's is a state: 0xE0 before the first touch and 0x04 before the later ones. The latter is
    // polled, as the host may hear it slightly after the key starts waiting.
    if (Standard()) EXPECT_EQ(Progress(), sample - 1);
    else EXPECT_TRUE(test::WaitFor([&] { return Progress() == (sample == 1 ? 0xE0 : 0x04); }));
    key.PlaceFinger(vk::Finger::Matching);
    if (Standard()) {
      // The second condition ends the wait when the enrollment has already returned. The exact
      // check on the next line then decides, and also shows that the count stays at 4 after the
      // last sample.
      EXPECT_TRUE(test::WaitFor([&] { return Progress() == sample || rc != 0xDEAD; }));
      EXPECT_EQ(Progress(), sample);
    }
  }
  enrolling.join();
  ASSERT_EQ(rc, 0u);
  // Keys of the standard protocol choose the identifier: the first is 1.
  EXPECT_EQ(enrolled, Standard() ? 1 : 3);
  const EnrollmentList list = List(token);
  ASSERT_EQ(list.count, 1);
  EXPECT_EQ(list.entries[0].id, enrolled);
  // The name given to Enroll reaches the key on the older protocol only; on a standard key a name
  // is set by a separate command.
  EXPECT_STREQ(list.entries[0].name, Standard() ? "" : "Thumb");
  EXPECT_EQ(key.State().fingerprints.templates.size(), 1u);
}

TEST_P(FingerprintOnVirtualKey, WrongFingerWhileEnrollingIsNotCounted) {
  vk::VirtualKey& key = Start();
  const Bytes token = PinToken();
  key.SetTouchMode(vk::TouchMode::Manual);
  std::atomic<uint32_t> rc{0xDEAD};
  std::thread enrolling([&] { rc = Enroll(token); });
  ASSERT_TRUE(key.WaitUntilWaitingForFinger(10s));
  // One wrong touch and four right ones. Had the wrong one counted, the enrollment would have
  // ended after three matches and the fourth wait below would fail.
  key.PlaceFinger(vk::Finger::Wrong);
  for (int sample = 1; sample <= 4; ++sample) {
    ASSERT_TRUE(key.WaitUntilWaitingForFinger(10s));
    key.PlaceFinger(vk::Finger::Matching);
  }
  enrolling.join();
  EXPECT_EQ(rc, 0u);
}

TEST_P(FingerprintOnVirtualKey, CancelBetweenTwoSamplesEndsTheEnrollment) {
  vk::VirtualKey& key = Start();
  const Bytes token = PinToken();
  key.SetTouchMode(vk::TouchMode::Manual);
  std::atomic<uint32_t> rc{0xDEAD};
  std::thread enrolling([&] { rc = Enroll(token); });
  ASSERT_TRUE(key.WaitUntilWaitingForFinger(10s));
  key.PlaceFinger(vk::Finger::Matching);
  // The first sample is in; the key asks for the second.
  ASSERT_TRUE(test::WaitFor([&] { return key.IsWaitingForFinger() && Progress() != 0 && Progress() != 0xE0; }));
  // The searches below should find what the cancellation sent, not the enrollment's earlier
  // requests.
  key.ClearTrace();
  // The argument 2 goes with a running enrollment; the verification test further down passes 1.
  const uint32_t cancelRc = M().FidoFpCancel(2);
  enrolling.join();

  if (!Standard()) {
    EXPECT_EQ(cancelRc, 0u);
    EXPECT_EQ(rc, result::kCancelled);  // the enrollment APDU answered 6F F8
    // A CTAPHID key is told by CTAPHID_CANCEL, a feature-report key by the APDU.
    EXPECT_TRUE(Frames() ? Sent({0x91}) : Sent({0x80, 0x57, 0x05, 0x00, 0x00}));
  } else if (Frames()) {
    EXPECT_EQ(cancelRc, 0u);
    // The reply to the cancelled sample made the host end the enrollment on
    // the key; the enrollment's result is that exchange's.
    EXPECT_EQ(rc, 0u);
    EXPECT_TRUE(Sent(OnWire({0x40, 0xA2, 0x01, 0x01, 0x02, 0x03})));
  } else {
    // Sent at once beside the running sample, which then fails.
    EXPECT_EQ(cancelRc, 0u);
    EXPECT_EQ(rc, result::kUnexpectedReply);
    // This request has no Hmac16 tail, unlike the other enrollment requests, so it can be compared
    // in full without the token.
    EXPECT_TRUE(Sent(OnWire({0x40, 0xA2, 0x01, 0x01, 0x02, 0x03})));
  }
  // One captured sample must not leave a template behind.
  EXPECT_TRUE(key.State().fingerprints.Empty());
  // The key is free again: a new enrollment runs to its end.
  key.SetTouchMode(vk::TouchMode::Auto);
  EXPECT_EQ(Enroll(token), 0u);
}

TEST_P(FingerprintOnVirtualKey, EnrollmentRequestsAreTheFamilysBytes) {
  vk::VirtualKey& key = Start();
  const Bytes token = PinToken();
  key.ClearTrace();
  // In the automatic touch mode the fingers come by themselves, so this one call runs a whole
  // enrollment.
  ASSERT_EQ(Enroll(token, 5, "Index"), 0u);
  if (Standard()) {
    const Bytes beginParams = {0xA1, 0x03, 0x19, 0x4E, 0x20};
    // The parameters appear twice: in clear, and inside the authentication after two bytes of
    // which the second is the subcommand, here 0x01. The sizes add up as 7 + 5 + 4 + 16 = 32.
    const Bytes begin = Cat(Cat({0x40, 0xA5, 0x01, 0x01, 0x02, 0x01, 0x03}, beginParams),
                            Cat({0x04, 0x01, 0x05, 0x50}, Hmac16(token, Cat({0x01, 0x01}, beginParams))));
    ASSERT_EQ(begin.size(), 32u);
    EXPECT_EQ(Count(OnWire(begin)), 1u);
    // The two-byte identifier ends in 0x01, the one the key chose, although Enroll was called with
    // 5.
    const Bytes captureParams = {0xA2, 0x01, 0x42, 0x00, 0x01, 0x03, 0x19, 0x4E, 0x20};
    const Bytes capture = Cat(Cat({0x40, 0xA5, 0x01, 0x01, 0x02, 0x02, 0x03}, captureParams),
                              Cat({0x04, 0x01, 0x05, 0x50}, Hmac16(token, Cat({0x01, 0x02}, captureParams))));
    ASSERT_EQ(capture.size(), 36u);
    // Starting takes the first sample and each of the three further requests one more, which makes
    // four. The three are identical because neither parameters nor token change between them.
    EXPECT_EQ(Count(OnWire(capture)), 3u);
    return;
  }
  // GET CHALLENGE, then the enrollment authenticated over its answer.
  EXPECT_TRUE(Sent(Apdu({0x00, 0x84, 0x00, 0x00, 0x20})));
  // The name fills a field of 16 bytes: 5 letters and 11 zeros. These 31 bytes are all that can be
  // predicted; the last 16 depend on the key's challenge.
  const Bytes head = {0x80, 0x57, 0x02, 0x00, 0x2A, 0x00, 0x00, 0x01, 0x05, 'I', 'n', 'd', 'e', 'x',
                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,   0x00, 0x96, 0x00, 0x1E, 0x00, 0x1E};
  const Bytes wireHead = Apdu(head);
  bool found = false;
  for (const Bytes& m : test::HostMessages(key.Trace())) {
    // The length is checked along with the beginning: 31 + 16 = 47 bytes, or 48 with the frame's
    // command byte, which Apdu adds as needed.
    if (m.size() == Apdu(Bytes(47)).size() && std::equal(wireHead.begin(), wireHead.end(), m.begin())) found = true;
  }
  EXPECT_TRUE(found);
}

TEST_P(FingerprintOnVirtualKey, ManagementRequestsAreTheFamilysBytes) {
  vk::VirtualKey& key = Start();
  const Bytes token = PinToken();
  Enrolled({{1, "Thumb"}, {2, "Index"}});
  key.ClearTrace();
  const std::string name = "Ring";
  ASSERT_EQ(M().FidoFpSetName(2, reinterpret_cast<const uint8_t*>(name.data()), 4, token.data(),
                              static_cast<uint32_t>(token.size())),
            0u);
  ASSERT_EQ(M().FidoFpRemove(1, token.data(), static_cast<uint32_t>(token.size())), 0u);
  (void)List(token);
  uint32_t retries = 0;
  // The outputs not wanted may be null; only the retry count is asked for.
  ASSERT_EQ(M().FidoFpGetInfo(nullptr, &retries, nullptr), 0u);
  if (Standard()) {
    // Here too the identifier is two bytes long, ending in the 2 that was passed. The letter count
    // is part of the byte before the name, so the name needs no padding.
    const Bytes nameParams = {0xA2, 0x01, 0x42, 0x00, 0x02, 0x02, 0x64, 'R', 'i', 'n', 'g'};
    EXPECT_TRUE(Sent(OnWire(Cat(Cat({0x40, 0xA5, 0x01, 0x01, 0x02, 0x05, 0x03}, nameParams),
                                Cat({0x04, 0x01, 0x05, 0x50}, Hmac16(token, Cat({0x01, 0x05}, nameParams)))))));
    const Bytes removeParams = {0xA1, 0x01, 0x42, 0x00, 0x01};
    const Bytes remove = Cat(Cat({0x40, 0xA5, 0x01, 0x01, 0x02, 0x06, 0x03}, removeParams),
                             Cat({0x04, 0x01, 0x05, 0x50}, Hmac16(token, Cat({0x01, 0x06}, removeParams))));
    EXPECT_EQ(remove.size(), 32u);
    EXPECT_TRUE(Sent(OnWire(remove)));
    // Listing has no parameters, so the authentication covers the subcommand pair alone and the
    // request is 10 + 16 = 26 bytes long.
    const Bytes enumerate =
        Cat({0x40, 0xA4, 0x01, 0x01, 0x02, 0x04, 0x04, 0x01, 0x05, 0x50}, Hmac16(token, {0x01, 0x04}));
    EXPECT_EQ(enumerate.size(), 26u);
    EXPECT_TRUE(Sent(OnWire(enumerate)));
    EXPECT_TRUE(Sent(OnWire({0x06, 0xA2, 0x01, 0x01, 0x02, 0x07})));
    return;
  }
  // Renaming on an older key carries no authentication and can be compared in full: 9 bytes, 4
  // letters and 12 zeros up to the 16-byte field.
  EXPECT_TRUE(Sent(Apdu({0x80, 0x57, 0x0B, 0x01, 0x14, 0x00, 0x00, 0x01, 0x02, 'R', 'i', 'n', 'g', 0, 0, 0, 0, 0, 0, 0,
                    0, 0, 0, 0, 0})));
  EXPECT_TRUE(Sent(Apdu({0x00, 0x84, 0x00, 0x00, 0x20})));
  // The beginning only, as 16 bytes calculated over the challenge follow: the length byte 0x14 is
  // 20, made up of 4 bytes shown here and those 16.
  EXPECT_TRUE(AnySent(Apdu({0x80, 0x57, 0x04, 0x01, 0x14, 0x00, 0x00, 0x01, 0x01})));
  EXPECT_TRUE(Sent(Apdu({0x80, 0x57, 0x00, 0x80, 0x02, 0x00, 0x00})));
  EXPECT_TRUE(Sent(Apdu({0x80, 0x57, 0x01, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00})));
  // Without a token: the short removal, which the key takes from a user it
  // has recognised by finger.
  uint8_t none[1];
  uint32_t length = 0;
  // An older key gives no token for a finger, so a length of 0 is enough. What counts is that the
  // key now remembers the user as recognised.
  ASSERT_EQ(M().FidoFpVerify(none, &length, &retries), 0u);
  EXPECT_TRUE(Sent(Apdu({0x80, 0x57, 0x03, 0x00, 0x03, 0x00, 0x00, 0x01})));
  ASSERT_EQ(M().FidoFpRemove(2, nullptr, 0), 0u);
  // The length byte is 0x04 where the removal with a token has 0x14: the same command without its
  // 16 bytes of authentication.
  EXPECT_TRUE(Sent(Apdu({0x80, 0x57, 0x04, 0x01, 0x04, 0x00, 0x00, 0x01, 0x02})));
  EXPECT_TRUE(key.State().fingerprints.Empty());
}

// What only one of the two protocols does.
class OlderFingerprintKey : public FingerprintOnVirtualKey {};
// An empty subclass gives its tests a suite of their own, which the end of the file runs with the
// matching shapes only. Tests of the base class run with all four.
class StandardFingerprintKey : public FingerprintOnVirtualKey {};

TEST_P(OlderFingerprintKey, RefusesWhatNoTokenOrFingerAllows) {
  vk::VirtualKey& key = Start();
  const Bytes token = PinToken();
  Enrolled({{1, "Thumb"}});
  // A key with a PIN: no removal without a token until the finger is known.
  EXPECT_EQ(M().FidoFpRemove(1, nullptr, 0), result::kStatusWordBase + 0x6982);
  // A token that is not the key's.
  Bytes forged(token.size(), 0x5A);
  // The forged token has the right length, so it gets past any length check and is turned down by
  // the key for its content.
  EXPECT_EQ(M().FidoFpRemove(1, forged.data(), static_cast<uint32_t>(forged.size())), result::kStatusWordBase + 0x6982);
  EXPECT_EQ(Enroll(forged, 4, "Four"), result::kStatusWordBase + 0x6982);
  // None of the refused calls may have removed or added a template.
  EXPECT_EQ(key.State().fingerprints.templates.size(), 1u);
  // The true token still works after the refusals, and no finger was needed for it.
  EXPECT_EQ(M().FidoFpRemove(1, token.data(), static_cast<uint32_t>(token.size())), 0u);
}

TEST_P(FingerprintOnVirtualKey, EnrollmentWithoutTokenOnANewKey) {
  vk::VirtualKey& key = Start();
  key.ClearTrace();
  uint8_t enrolled = 0;
  // No PIN has been set on this key, so there is no token to ask for.
  ASSERT_EQ(Enroll({}, 0, "First", &enrolled), 0u);
  if (Standard()) {
    // A command byte of its own, 0xB0 in place of 0x40, and no authentication at the end. As with
    // a token, one request starts and three go on.
    EXPECT_EQ(Count(OnWire({0xB0, 0xA3, 0x01, 0x01, 0x02, 0x01, 0x03, 0xA1, 0x03, 0x19, 0x4E, 0x20})), 1u);
    EXPECT_EQ(Count(OnWire({0xB0, 0xA3, 0x01, 0x01, 0x02, 0x02, 0x03, 0xA2, 0x01, 0x42, 0x00, 0x01, 0x03, 0x19,
                            0x4E, 0x20})),
              3u);
    // Once the key has a template, it enrolls only with a token.
    EXPECT_EQ(M().FidoFpEnrollWithoutToken(), result::kUnexpectedReply);
  } else {
    // 0x1A against 0x2A in the request with a token: 16 bytes less, the missing authentication.
    // The comparison stops before the padding of the name.
    EXPECT_TRUE(AnySent(Apdu({0x80, 0x57, 0x02, 0x00, 0x1A, 0x00, 0x00, 0x01, 0x00, 'F', 'i', 'r', 's', 't'})));
    EXPECT_EQ(M().FidoFpEnrollWithoutToken(), result::kNotAvailable);
  }
  // Still one template, so the second attempt above has added nothing on either protocol.
  EXPECT_EQ(key.State().fingerprints.templates.size(), 1u);
}

// ---------------------------------------------------------------- verification

TEST_P(FingerprintOnVirtualKey, VerificationMatchesTimesOutAndCountsWrongFingers) {
  vk::VirtualKey& key = Start();
  Enrolled({{1, "Thumb"}});
  uint8_t token[64];
  uint32_t length = sizeof token;
  uint32_t retries = 99;

  key.PlaceFinger(vk::Finger::None);  // nobody touches the sensor
  const uint32_t timedOut = M().FidoFpVerify(token, &length, &retries);
  // The two protocols report the same event with different codes, so callers must know both.
  EXPECT_EQ(timedOut, Standard() ? result::kFingerprintTimedOut : result::kWaitTimedOut);

  key.PlaceFinger(vk::Finger::Wrong);
  // The length is capacity on the way in and size on the way out, so it has to be set again before
  // each call.
  length = sizeof token;
  EXPECT_EQ(M().FidoFpVerify(token, &length, &retries), result::kFingerprintMismatch);
  // One wrong finger takes one of 8 tries. The timeout before it took none, or this would be 6.
  EXPECT_EQ(retries, 7u);
  uint32_t infoRetries = 0;
  EXPECT_EQ(M().FidoFpGetInfo(nullptr, &infoRetries, nullptr), 0u);
  // The separate query must agree with the count the verification returned.
  EXPECT_EQ(infoRetries, 7u);

  length = sizeof token;
  ASSERT_EQ(M().FidoFpVerify(token, &length, &retries), 0u);  // auto mode: a matching finger
  if (Standard()) {
    EXPECT_EQ(length, 32u);
    // The token from the finger manages the templates.
    EnrollmentList list;
    EXPECT_EQ(M().FidoFpEnumerate(&list, token, length), 0u);
    EXPECT_EQ(list.count, 1);
  } else {
    // An older key returns no token; the recognised finger is remembered in the key instead, which
    // the verified flag below shows.
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(retries, 8u);
    uint8_t verified = 0;
    EXPECT_EQ(M().FidoFpGetInfo(nullptr, &infoRetries, &verified), 0u);
    EXPECT_EQ(verified, 1);
  }
  // A match restores the full count on both protocols. It is read from the key itself because the
  // standard branch does not check it through the host.
  EXPECT_EQ(key.State().clientPin.u1UvRetries, 8);
}

TEST_P(FingerprintOnVirtualKey, AWaitingVerificationIsCancelled) {
  vk::VirtualKey& key = Start();
  Enrolled({{1, "Thumb"}});
  key.SetTouchMode(vk::TouchMode::Manual);
  std::atomic<uint32_t> rc{0xDEAD};
  std::thread verifying([&] {
    uint8_t token[64];
    uint32_t length = sizeof token, retries = 0;
    rc = M().FidoFpVerify(token, &length, &retries);
  });
  // Cancelling before the key waits would test something else, so the test holds until the sensor
  // is really in use.
  ASSERT_TRUE(key.WaitUntilWaitingForFinger(10s));
  EXPECT_EQ(M().FidoFpCancel(1), 0u);
  verifying.join();
  // The upper half differs between the protocols, the lower half does not: 0xE0616FF8 and 0x6FF8
  // both give 0x6FF8.
  EXPECT_EQ(rc & 0xFFFF, 0x6FF8u);
}

// ---------------------------------------------------------------- list, rename, delete

TEST_P(FingerprintOnVirtualKey, ThirtyTemplatesAreListedWithTheirNames) {
  vk::VirtualKey& key = Start();
  const Bytes token = PinToken();
  key.EditState([](vk::KeyState& state) {
    // Names of different lengths, from "Finger 1" to "Finger 30", so a slip in the parsing of one
    // entry would shift the ones after it.
    for (int id = 1; id <= 30; ++id) state.fingerprints.Put(static_cast<uint8_t>(id), "Finger " + std::to_string(id));
  });
  const EnrollmentList list = List(token);
  // 30 is also as many as the key holds, so the enrollment at the end has to fail although its
  // token is good.
  ASSERT_EQ(list.count, 30);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(list.entries[i].id, i + 1);
    EXPECT_EQ(std::string(list.entries[i].name), "Finger " + std::to_string(i + 1));
  }
  // A full key takes no more.
  EXPECT_NE(Enroll(token, 31, "More"), 0u);
}

TEST_P(FingerprintOnVirtualKey, AnEmptyKeyListsNothing) {
  Start();
  const Bytes token = PinToken();
  EnrollmentList list;
  // A wrong count beforehand, so that the 0 checked below must have been written by the call. An
  // empty key is a success and not an error.
  list.count = 9;
  EXPECT_EQ(M().FidoFpEnumerate(&list, token.data(), static_cast<uint32_t>(token.size())), 0u);
  EXPECT_EQ(list.count, 0);
}

TEST_P(FingerprintOnVirtualKey, RenameAndDelete) {
  vk::VirtualKey& key = Start();
  const Bytes token = PinToken();
  Enrolled({{1, "Thumb"}, {2, "Index"}});
  // The longest name each protocol allows; the next test shows that one more is refused.
  const std::string name = Standard() ? std::string(32, 'n') : std::string(16, 'n');
  ASSERT_EQ(M().FidoFpSetName(2, reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()),
                              token.data(), static_cast<uint32_t>(token.size())),
            0u);
  EXPECT_EQ(key.State().fingerprints.Find(2)->name, name);
  ASSERT_EQ(M().FidoFpRemove(1, token.data(), static_cast<uint32_t>(token.size())), 0u);
  EXPECT_EQ(key.State().fingerprints.Find(1), nullptr);
  // The changes were first looked up in the key; this reads them back through the host as well,
  // which proves that a name of full length survives the listing.
  const EnrollmentList list = List(token);
  ASSERT_EQ(list.count, 1);
  EXPECT_EQ(std::string(list.entries[0].name), name);
  // An identifier the key does not hold is refused.
  EXPECT_NE(M().FidoFpRemove(9, token.data(), static_cast<uint32_t>(token.size())), 0u);
}

TEST_P(FingerprintOnVirtualKey, NamesOutOfRangeAreRefusedBeforeAnythingIsSent) {
  vk::VirtualKey& key = Start();
  const Bytes token = PinToken();
  Enrolled({{1, "Thumb"}});
  key.ClearTrace();
  // The limit depends on the protocol: a name of 17 bytes is too long for an older key and fine
  // for a standard one.
  const uint32_t longest = Standard() ? 32 : 16;
  const std::string tooLong(longest + 1, 'x');
  const auto* bytes = reinterpret_cast<const uint8_t*>(tooLong.data());
  EXPECT_EQ(M().FidoFpSetName(1, bytes, longest + 1, token.data(), static_cast<uint32_t>(token.size())),
            result::kBadArgument);
  // An empty name is refused as well, so a rename cannot be used to clear a name.
  EXPECT_EQ(M().FidoFpSetName(1, bytes, 0, token.data(), static_cast<uint32_t>(token.size())), result::kBadArgument);
  if (!Standard()) {
    // Checked on older keys only, because there the enrollment request itself carries the name and
    // the identifier.
    EXPECT_EQ(Enroll(token, 2, tooLong), result::kBadArgument);
    EXPECT_EQ(Enroll(token, 0xFF, "Thumb"), result::kLegacyBadTemplate);
  }
  // Covers all calls above at once: the refusals come from the host's own checks.
  EXPECT_FALSE(test::AnyHostMessage(key.Trace()));
}

// ---------------------------------------------------------------- tokens

TEST_P(StandardFingerprintKey, BioEnrollTokenOnlyFromCtaphidKeys) {
  vk::VirtualKey& key = Start();
  Enrolled({{1, "Thumb"}});
  key.ClearTrace();
  uint8_t token[64];
  uint32_t length = sizeof token;
  const uint32_t rc = M().FidoGetBioEnrollToken(token, &length);
  if (!Frames()) {
    // The host declines by itself on the feature-report interface, although the key behind it has
    // a sensor.
    EXPECT_EQ(rc, result::kNotAvailable);
    EXPECT_FALSE(test::AnyHostMessage(key.Trace()));
    return;
  }
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(length, 32u);
  // One request, with this family's permission 0x04.
  EXPECT_TRUE(AnySent({0x90, 0x06, 0xA4, 0x01, 0x01, 0x02, 0x06, 0x03}));
}

// One enrollment on one thread while another polls the progress and cancels:
// what the two share is atomics and the channel's cancel word.
TEST_P(FingerprintOnVirtualKey, ProgressAndCancelFromAnotherThreadWhileEnrolling) {
  vk::VirtualKey& key = Start();
  const Bytes token = PinToken();
  key.SetTouchMode(vk::TouchMode::Manual);
  std::atomic<bool> done{false};
  std::atomic<uint32_t> rc{0xDEAD};
  std::thread enrolling([&] {
    rc = Enroll(token);
    done = true;
  });
  // The progress bytes the watching thread saw, each change once.
  std::vector<uint8_t> seen;
  // This thread alone writes seen, and the test reads it only after the join, so it needs no lock.
  std::thread watching([&] {
    uint8_t progress = 0;
    while (!done) {
      EXPECT_EQ(M().FidoFpEnrollProgress(&progress), 0u);
      // Keeps changes and not polls, so the list does not depend on how often the loop runs.
      if (seen.empty() || seen.back() != progress) seen.push_back(progress);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int sample = 0; sample < 2; ++sample) {
    ASSERT_TRUE(key.WaitUntilWaitingForFinger(10s));
    // As a person does: the finger comes once the host has heard that the
    // key waits for it.
    if (!Standard()) {
      // Without this wait a quick touch could follow before the host has read the waiting state,
      // and the watcher would miss the change.
      ASSERT_TRUE(test::WaitFor([&] { return Progress() == (sample == 0 ? 0xE0 : 0x04); }));
    }
    key.PlaceFinger(vk::Finger::Matching);
    // The sample is taken (the key says so) before the next wait is looked for.
    ASSERT_TRUE(test::WaitFor([&] {
      uint8_t progress = 0;
      M().FidoFpEnrollProgress(&progress);
      // A standard key's count stays, so "at least" is enough. An older key shows 0x80 only until
      // it asks for the next touch, so it is polled for exactly that.
      return Standard() ? progress >= sample + 1 : progress == 0x80;
    }));
  }
  ASSERT_TRUE(key.WaitUntilWaitingForFinger(10s));
  // Long enough for the watcher to see the key wait for the third sample.
  std::this_thread::sleep_for(300ms);
  // Cancels from a third thread, while one is blocked in the enrollment and another keeps polling.
  std::thread cancelling([&] { M().FidoFpCancel(2); });
  cancelling.join();
  // The enrollment's end sets done, which lets the watcher leave its loop, so the joins follow
  // that order.
  enrolling.join();
  watching.join();
  // The result of a cancelled enrollment differs by kind of key, as the cancel test shows; here it
  // matters only that the call came back.
  EXPECT_NE(rc, 0xDEADu);
  EXPECT_TRUE(key.State().fingerprints.Empty());
  // Read as the programs read them: two samples captured, then (older
  // keys) the sensor asking for the next touch; never an end.
  EnrollProgressReader reader(Standard());
  std::vector<int> shown;
  bool finished = false;
  for (const uint8_t progress : seen) {
    const EnrollProgressReader::Step step = reader.Feed(progress);
    if (step.captured) shown.push_back(*step.captured);
    finished = finished || step.finished;
  }
  // An older key's bytes E0 80 04 80 04 read as nothing, 1, 0, 2, 0. A standard key reports just
  // the counts, so its list has no zeros.
  const std::vector<int> expected = Standard() ? std::vector<int>{1, 2} : std::vector<int>{1, 0, 2, 0};
  EXPECT_EQ(shown, expected) << hex::Format(seen.data(), seen.size());
  EXPECT_FALSE(finished) << hex::Format(seen.data(), seen.size());
}

// All three lines use the same prefix, which is allowed because the suites differ.
INSTANTIATE_TEST_SUITE_P(Kinds, FingerprintOnVirtualKey, ::testing::ValuesIn(kShapes), ShapeName);
INSTANTIATE_TEST_SUITE_P(Kinds, OlderFingerprintKey, ::testing::ValuesIn(kOlderShapes), ShapeName);
INSTANTIATE_TEST_SUITE_P(Kinds, StandardFingerprintKey, ::testing::ValuesIn(kStandardShapes), ShapeName);

// ---------------------------------------------------------------- the tool's UV token without permissions

class UvTokenWithoutPermissions : public test::VirtualKeyFixture {};

TEST_F(UvTokenWithoutPermissions, TravelsAsPassThroughApdusAfterAnInit) {
  // A fingerprint key of firmware before FIDO 2.1, which takes this form.
  vk::VirtualKey& key = StartKey("bio", [](vk::KeyOptions& o) { o.preset.firmware = {2, 0, 9}; });
  key.EditState([](vk::KeyState& state) { state.fingerprints.Put(1, "Thumb"); });
  std::string path;
  for (const auto& iface : key.Interfaces()) {
    if (iface.spec.transport == vk::InterfaceTransport::Ctaphid) path = iface.devicePath;
  }
  tool::DeviceHandle handle = 0;
  ASSERT_EQ(tool::FidoHIDConnect(path.c_str(), &handle), 0u);
  auto io = tool::FindDeviceIo(handle);
  // Cleared after connecting, so the first message below is the first one the token request itself
  // sent.
  key.ClearTrace();
  uint8_t token[64];
  uint32_t length = sizeof token;
  ASSERT_EQ(FidoGetUvToken(*io, token, &length), 0u);
  const auto messages = test::HostMessages(key.Trace());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].at(0), 0x86);  // INIT on the broadcast channel
  const Bytes agreement = {0xC1, 0x80, 0xC5, 0x03, 0x00, 0x06, 0x06, 0xA2, 0x01, 0x01, 0x02, 0x02};
  // The first request gives its length in one byte, 0x06; this one uses three, 00 00 55, for 85
  // bytes of data.
  const Bytes head = {0xC1, 0x80, 0xC5, 0x03, 0x00, 0x00, 0x00, 0x55, 0x06, 0xA3, 0x01, 0x01, 0x02, 0x06, 0x03, 0xA5};
  bool agreed = false, asked = false;
  for (const Bytes& m : messages) {
    agreed = agreed || m == agreement;
    // One frame byte, 7 bytes of APDU header and 85 of data make 93. Only the beginning is
    // compared, because the key agreement data after it is new each time.
    asked = asked || (m.size() == 1u + 7u + 85u && std::equal(head.begin(), head.end(), m.begin()));
    EXPECT_NE(m.at(0), 0x90) << "no CBOR frame: the form travels as APDUs";
  }
  EXPECT_TRUE(agreed);
  EXPECT_TRUE(asked);
  // The device object goes before the handle it was found by.
  io.reset();
  tool::FidoHIDDisconnect(handle);
}

// ---------------------------------------------------------------- a key of the standard

class StandardPermissionKey : public test::VirtualKeyFixture {};

TEST_F(StandardPermissionKey, IsAskedOnceMoreWithTheStandardPermission) {
  vk::VirtualKey& key = StartKey("bio", [](vk::KeyOptions& options) {
    // Makes the key grant only the standard's permission, so the host's first request is bound to
    // be turned down.
    options.preset.capabilities.standardBioPermissionOnly = true;
  });
  key.EditState([](vk::KeyState& state) { state.fingerprints.Put(1, "Thumb"); });
  std::string path;
  for (const auto& iface : key.Interfaces()) {
    if (iface.spec.transport == vk::InterfaceTransport::Ctaphid) path = iface.devicePath;
  }
  tool::DeviceHandle handle = 0;
  ASSERT_EQ(tool::FidoHIDConnect(path.c_str(), &handle), 0u);
  auto manager = tool::FindManager(handle);
  key.ClearTrace();
  uint8_t token[64];
  uint32_t length = sizeof token;
  EXPECT_EQ(manager->FidoGetBioEnrollToken(token, &length), 0u);
  size_t withFamily = 0, withStandard = 0;
  for (const Bytes& m : test::HostMessages(key.Trace())) {
    // Picks out token requests with permissions by their size of 88 and their first bytes. The
    // permission is then the last byte, at index 87.
    if (m.size() == 88 && m[0] == 0x90 && m[1] == 0x06 && m[2] == 0xA4) {
      withFamily += m[86] == 0x09 && m[87] == 0x04;
      withStandard += m[86] == 0x09 && m[87] == 0x08;
    }
  }
  // Exactly one of each: the family's permission is tried first and refused, and the second
  // attempt is not repeated.
  EXPECT_EQ(withFamily, 1u);
  EXPECT_EQ(withStandard, 1u);
  manager.reset();
  tool::FidoHIDDisconnect(handle);
}

// A key that grants this family's 0x04 (as CTAP 2.1's credential
// management) and then refuses the bio-enrollment commands made with it: each
// command takes a token with 0x08 once (the key waits for a finger, laid at
// once here) and is made again. The family's own key takes the token as it is.
TEST_F(StandardPermissionKey, ACommandRefusedForThePermissionIsMadeAgainWithTheStandardOne) {
  // Both presets go through the same steps, so the only differences lie in the message counts at
  // the end.
  for (const char* preset : {"bio", "bio-standard"}) {
    SCOPED_TRACE(preset);
    const bool standard = std::string(preset) == "bio-standard";
    vk::VirtualKey& key = StartKey(preset);
    key.EditState([](vk::KeyState& state) { state.fingerprints.Put(1, "Thumb"); });
    tool::DeviceHandle handle = 0;
    ASSERT_EQ(tool::FidoHIDConnect(key.Interfaces().back().devicePath.c_str(), &handle), 0u);
    auto manager = tool::FindManager(handle);
    FidoDevInfo info{};
    ASSERT_EQ(manager->FidoGetDevInfo(&info), 0u);
    uint8_t token[64];
    uint32_t length = sizeof token;
    uint32_t retries = 0;
    // The token all four commands below start out with. It is taken before the trace is cleared,
    // so that its own request is not counted.
    ASSERT_EQ(manager->FidoFpVerify(token, &length, &retries), 0u);
    key.ClearTrace();

    EnrollmentList list;
    EXPECT_EQ(manager->FidoFpEnumerate(&list, token, length), 0u);
    ASSERT_EQ(list.count, 1);
    EXPECT_STREQ(list.entries[0].name, "Thumb");
    uint8_t enrolled = 0;
    // Neither name nor identifier is given; the key holds template 1, so the new one gets 2, and
    // the rename below uses that value.
    EXPECT_EQ(manager->FidoFpEnroll(0, nullptr, 0, token, length, &enrolled), 0u);
    EXPECT_EQ(enrolled, 2);
    const uint8_t name[] = {'I', 'n', 'd', 'e', 'x'};
    EXPECT_EQ(manager->FidoFpSetName(enrolled, name, sizeof name, token, length), 0u);
    EXPECT_EQ(manager->FidoFpRemove(1, token, length), 0u);
    // One copy of the state serves both checks, so they describe the same moment.
    const vk::KeyState state = key.State();
    ASSERT_EQ(state.fingerprints.templates.size(), 1u);
    EXPECT_EQ(state.fingerprints.templates[0].name, "Index");

    size_t tokenRequests = 0, withStandard = 0, enrollBegins = 0;
    for (const Bytes& m : test::HostMessages(key.Trace())) {
      if (m.size() == 88 && m[0] == 0x90 && m[1] == 0x06 && m[2] == 0xA4) {
        ++tokenRequests;
        withStandard += m[86] == 0x09 && m[87] == 0x08;
      }
      // The subcommand after the enrollment's command byte: 0x01 starts an enrollment, while the
      // later sample requests have 0x02 there and are not counted.
      enrollBegins += m.size() > 6 && m[0] == 0x90 && m[1] == 0x40 && m[5] == 0x02 && m[6] == 0x01;
    }
    // One token of the standard permission for each of the four commands;
    // enrollBegin went out twice.
    EXPECT_EQ(tokenRequests, standard ? 4u : 0u);
    EXPECT_EQ(withStandard, tokenRequests);
    EXPECT_EQ(enrollBegins, standard ? 2u : 1u);
    manager.reset();
    tool::FidoHIDDisconnect(handle);
    // Stopped within the loop, so that the next preset starts with no other key present.
    Environment().StopKey(key);
  }
}

// ---------------------------------------------------------------- the companion

// The companion keeps newBioApi and the enrollment counters once for the
// process, asks for the UV token with permissions (it runs no probe), and
// reaches the composite key through its feature-report interface.
class CompanionFingerprints : public test::VirtualKeyFixture {
 protected:
  void SetUp() override {
    // The state outlives a single test because it belongs to the process. It is cleared before and
    // after, so that no test inherits values or passes them on.
    companion::ResetForTesting();
    test::VirtualKeyFixture::SetUp();
  }
  void TearDown() override {
    companion::ResetForTesting();
    test::VirtualKeyFixture::TearDown();
  }
};

TEST_F(CompanionFingerprints, UseTheProcessWideSwitchAndCounters) {
  vk::VirtualKey& key = StartKey("bio");
  key.EditState([](vk::KeyState& state) { state.fingerprints.Put(1, "Thumb"); });
  // The caller provides the buffer; length holds its size going in.
  std::vector<char> buffer(companion::kListBufferLength);
  uint32_t length = companion::kListBufferLength;
  ASSERT_EQ(companion::FidoHIDEnumDevices(buffer.data(), &length), 0u);
  companion::DeviceHandle handle = 0;
  ASSERT_EQ(companion::FidoHIDConnect(key.Interfaces().front().devicePath.c_str(), &handle), 0u);
  auto manager = companion::FindManager(handle);
  ASSERT_NE(manager, nullptr);
  // The first interface is the feature-report one, so the messages in the trace below have no
  // CTAPHID command byte in front.
  ASSERT_EQ(manager->Kind(), DeviceKind::FeatureReport);
  // Set to the wrong value first, so that the 1 found afterwards must come from reading the device
  // info.
  CompanionNewBioApi().store(0);
  FidoDevInfo info{};
  ASSERT_EQ(manager->FidoGetDevInfo(&info), 0u);
  EXPECT_EQ(CompanionNewBioApi().load(), 1);
  EXPECT_TRUE(manager->UsesNewBioApi());
  // Compares addresses: the manager has to use the one shared object, not a copy with equal
  // values.
  EXPECT_EQ(&manager->Enrollment(), &CompanionEnrollment());

  key.ClearTrace();
  uint8_t token[64];
  uint32_t tokenLength = sizeof token;
  uint32_t retries = 0;
  ASSERT_EQ(manager->FidoFpVerify(token, &tokenLength, &retries), 0u);
  // The function is called on the spot and is true if one message fits: 7 bytes of APDU header and
  // 87 of data, ending in the permission 0x04 at index 93.
  EXPECT_TRUE([&] {
    for (const Bytes& m : test::HostMessages(key.Trace())) {
      // 80 C5 03 00 00 00 57, then clientPIN subcommand 6 with permissions.
      if (m.size() == 7 + 87 && m[6] == 0x57 && m[7] == 0x06 && m[8] == 0xA4 && m[92] == 0x09 && m[93] == 0x04) {
        return true;
      }
    }
    return false;
  }());
  uint8_t enrolled = 0;
  ASSERT_EQ(manager->FidoFpEnroll(0, nullptr, 0, token, tokenLength, &enrolled), 0u);
  EXPECT_EQ(enrolled, 2);
  uint8_t progress = 0;
  EXPECT_EQ(manager->FidoFpEnrollProgress(&progress), 0u);
  // The enrollment has returned by now, so the counter keeps its last value until something sets
  // it again.
  EXPECT_EQ(progress, 4) << "the process's counter: a whole enrollment";
  manager.reset();
  companion::FidoHIDDisconnect(handle);
}

}  // namespace
}  // namespace vireo
