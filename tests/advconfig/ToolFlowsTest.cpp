// The tool's two commands as the window and vireo run them, against a
// manager that records what it is asked: which question comes when, what
// reaches the key, and which text ends each path.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "advconfig/logic/ToolCommands.h"
#include "advconfig/logic/ToolFlows.h"
#include "advconfig/logic/ToolWindowLogic.h"
#include "support/Log.h"
#include "support/Result.h"

namespace vireo::advconfig {
namespace {

class FakeManager final : public FidoDevManager {
 public:
  explicit FakeManager(DeviceKind kind) : kind_(kind) {}
  DeviceKind Kind() const override { return kind_; }

  uint32_t FidoGetPinTokenWithPermissions(const char* pin, uint32_t pinLength, uint8_t* token,
                                          uint32_t* tokenLength) override {
    calls.push_back("token " + std::string(pin, pinLength) + " " + std::to_string(*tokenLength));
    if (std::string(pin, pinLength) != "1234") return 0x31;
    *tokenLength = 32;
    for (uint32_t i = 0; i < 32; ++i) token[i] = 0xA5;
    return result::kOk;
  }
  uint32_t FidoToggleAlwaysUv(const uint8_t* token, uint32_t tokenLength) override {
    calls.push_back("toggle " + std::to_string(tokenLength) + (token != nullptr && token[0] == 0xA5 ? " token" : ""));
    if (toggleResult == result::kOk) alwaysUv = !alwaysUv;
    return toggleResult;
  }
  uint32_t FidoSetMinPinLength(uint8_t length, const uint8_t*, uint32_t tokenLength) override {
    calls.push_back("length " + std::to_string(length) + " " + std::to_string(tokenLength));
    return length >= minimum ? result::kOk : result::kUnexpectedReply;
  }
  uint32_t FidoGetDevInfo(FidoDevInfo* info) override {
    calls.push_back("info");
    info->alwaysUvState = alwaysUv ? 0x81 : 0x80;
    return result::kOk;
  }

  std::vector<std::string> calls;
  uint32_t toggleResult = result::kOk;
  bool alwaysUv = false;
  int minimum = 4;

 private:
  DeviceKind kind_;
};

class ScriptedPrompt final : public IPinPrompt {
 public:
  explicit ScriptedPrompt(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  bool AskPin(SecretBytes& pin) override {
    ++asked;
    if (answers_.empty()) return false;  // cancelled
    const std::string answer = answers_.front();
    answers_.erase(answers_.begin());
    pin.Assign(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    return true;
  }
  int asked = 0;

 private:
  std::vector<std::string> answers_;
};

FidoDevInfo WithPin(bool pinSet) {
  FidoDevInfo info{};
  info.pinSet = pinSet ? 1 : 0;
  return info;
}

TEST(ToolFlowsTest, ToggleWithoutPinSendsNoTokenAndReadsTheStateBack) {
  FakeManager key(DeviceKind::Ctaphid);
  ScriptedPrompt prompt({});
  FidoDevInfo info = WithPin(false);
  const FlowOutcome outcome = ToggleAlwaysUv(key, info, prompt);
  EXPECT_EQ(outcome.kind, FlowOutcome::Kind::Succeeded);
  EXPECT_EQ(outcome.text, "Operate successfully!");
  EXPECT_EQ(prompt.asked, 0);
  EXPECT_EQ(key.calls, (std::vector<std::string>{"toggle 0", "info"}));
  EXPECT_TRUE(outcome.reread);
  EXPECT_STREQ(AlwaysUvText(info), "enable");
}

TEST(ToolFlowsTest, ToggleWithPinAsksOnceAndUsesTheToken) {
  FakeManager key(DeviceKind::Ctaphid);
  ScriptedPrompt prompt({"1234"});
  FidoDevInfo info = WithPin(true);
  const FlowOutcome outcome = ToggleAlwaysUv(key, info, prompt);
  EXPECT_EQ(outcome.kind, FlowOutcome::Kind::Succeeded);
  EXPECT_EQ(key.calls, (std::vector<std::string>{"token 1234 32", "toggle 32 token", "info"}));
}

TEST(ToolFlowsTest, PinPathsEndAsTheWindowShowsThem) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    FlowOutcome::Kind kind;
    std::string text;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"cancelled", {}, FlowOutcome::Kind::Cancelled, "", {}},
      {"wrong PIN", {"9999"}, FlowOutcome::Kind::Failed, "Verify PIN failed!", {"token 9999 32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeManager key(DeviceKind::Ctaphid);
    ScriptedPrompt prompt(c.answers);
    FidoDevInfo info = WithPin(true);
    const FlowOutcome outcome = ToggleAlwaysUv(key, info, prompt);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.text, c.text);
    EXPECT_EQ(key.calls, c.calls);
  }
}

TEST(ToolFlowsTest, KeyReachedByApdusIsToldBeforeAnyPinIsAsked) {
  FakeManager key(DeviceKind::FeatureReport);
  ScriptedPrompt prompt({"1234"});
  FidoDevInfo info = WithPin(true);
  const FlowOutcome toggle = ToggleAlwaysUv(key, info, prompt);
  EXPECT_EQ(toggle.kind, FlowOutcome::Kind::Failed);
  EXPECT_EQ(toggle.u4Result, result::kNotAvailable);
  EXPECT_EQ(toggle.text, "Operate failed! FIDO apply must be enable.");
  const FlowOutcome length = SetMinPinLength(key, info, 8, prompt);
  EXPECT_EQ(length.text, "Set mininum Pin length failed!");
  EXPECT_EQ(prompt.asked, 0);
  EXPECT_TRUE(key.calls.empty());
}

TEST(ToolFlowsTest, ToggleRefusedByTheKeyIsNotReadBack) {
  FakeManager key(DeviceKind::Ctaphid);
  key.toggleResult = result::kUnexpectedReply;
  ScriptedPrompt prompt({});
  FidoDevInfo info = WithPin(false);
  const FlowOutcome outcome = ToggleAlwaysUv(key, info, prompt);
  EXPECT_EQ(outcome.text, "Operate failed!");
  EXPECT_FALSE(outcome.reread);
  EXPECT_EQ(key.calls, (std::vector<std::string>{"toggle 0"}));
}

TEST(ToolFlowsTest, SetLengthTakesFourToSixteenWithTheBiggerTokenBuffer) {
  FakeManager key(DeviceKind::Ctaphid);
  key.minimum = 8;
  ScriptedPrompt prompt({"1234", "1234"});
  const FidoDevInfo info = WithPin(true);
  EXPECT_EQ(SetMinPinLength(key, info, 16, prompt).text, "Set mininum Pin length successfully!");
  EXPECT_EQ(SetMinPinLength(key, info, 4, prompt).text, "Set mininum Pin length failed!");
  EXPECT_EQ(key.calls, (std::vector<std::string>{"token 1234 64", "length 16 32", "token 1234 64", "length 4 32"}));
  for (const int outside : {3, 17}) {
    const FlowOutcome refused = SetMinPinLength(key, info, outside, prompt);
    EXPECT_EQ(refused.u4Result, result::kBadArgument);
  }
  EXPECT_EQ(key.calls.size(), 4u);
}

// The window's buttons by handle: a key still open runs the flow (the list
// index gives the length), one that has gone ends like a refusal.
class OneKeyAccess final : public IToolKeyAccess {
 public:
  explicit OneKeyAccess(std::shared_ptr<FakeManager> manager) : manager_(std::move(manager)) {}
  uint32_t ListKeys(std::vector<std::string>&) override { return 0; }
  uint32_t CheckPresent(const std::string&, bool& present) override { return present = true, 0; }
  uint32_t Connect(const std::string&, KeyHandle& handle) override { return handle = 3, 0; }
  uint32_t Disconnect(KeyHandle) override { return 0; }
  uint32_t ReadInfo(KeyHandle, FidoDevInfo&) override { return 0; }
  std::shared_ptr<IDevManager> Manager(KeyHandle handle) override { return handle == 3 ? manager_ : nullptr; }

 private:
  std::shared_ptr<FakeManager> manager_;
};

TEST(ToolCommandsTest, ButtonsRunTheFlowOnTheOpenKey) {
  auto manager = std::make_shared<FakeManager>(DeviceKind::Ctaphid);
  OneKeyAccess keys(manager);
  ScriptedPrompt prompt({});
  FidoDevInfo info = WithPin(false);
  EXPECT_EQ(RunToolCommand(keys, 3, ToolCommand::SetMinPinLength, 12, info, prompt).text,
            "Set mininum Pin length successfully!");
  EXPECT_EQ(RunToolCommand(keys, 3, ToolCommand::SetMinPinLength, 0, info, prompt).kind, FlowOutcome::Kind::Succeeded);
  const FlowOutcome toggle = RunToolCommand(keys, 3, ToolCommand::ToggleAlwaysUv, 0, info, prompt);
  EXPECT_EQ(toggle.text, "Operate successfully!");
  EXPECT_TRUE(toggle.reread);
  EXPECT_EQ(manager->calls, (std::vector<std::string>{"length 16 0", "length 4 0", "toggle 0", "info"}));
}

TEST(ToolCommandsTest, AKeyThatHasGoneEndsLikeARefusal) {
  auto manager = std::make_shared<FakeManager>(DeviceKind::Ctaphid);
  OneKeyAccess keys(manager);
  ScriptedPrompt prompt({"1234"});
  FidoDevInfo info = WithPin(true);
  for (const KeyHandle handle : {KeyHandle{0}, KeyHandle{9}}) {
    const FlowOutcome toggle = RunToolCommand(keys, handle, ToolCommand::ToggleAlwaysUv, 0, info, prompt);
    EXPECT_EQ(toggle.kind, FlowOutcome::Kind::Failed);
    EXPECT_EQ(toggle.text, "Operate failed!");
    const FlowOutcome length = RunToolCommand(keys, handle, ToolCommand::SetMinPinLength, 4, info, prompt);
    EXPECT_EQ(length.text, "Set mininum Pin length failed!");
  }
  EXPECT_EQ(prompt.asked, 0);
  EXPECT_TRUE(manager->calls.empty());
}

TEST(ToolCommandsTest, ToggleFailureIsLoggedUnderTheWindowLogSourceAndLine) {
  std::vector<std::string> records;
  const LogSink previous = SetLogSink([&](int level, const char* file, int line, std::string_view text) {
    records.push_back(std::to_string(level) + " " + file + ":" + std::to_string(line) + " " + std::string(text));
  });
  FakeManager key(DeviceKind::Ctaphid);
  key.toggleResult = 0x3B;
  ScriptedPrompt prompt({});
  FidoDevInfo info = WithPin(false);
  ToggleAlwaysUv(key, info, prompt);
  SetLogSink(previous);
  EXPECT_EQ(records, (std::vector<std::string>{"2 Ox_FidoToolDlg:475 DrvSend leave, u4Result=59"}));
}

TEST(ToolWindowLogicTest, LengthListAndSerial) {
  EXPECT_EQ(OfferedLengthCount(), 13);
  EXPECT_EQ(LengthForIndex(0), 4);
  EXPECT_EQ(LengthForIndex(12), 16);
  FidoDevInfo info{};
  EXPECT_EQ(SerialText(info), "");
  std::snprintf(info.serial, sizeof info.serial, "VK0000000001");
  info.serialLength = 12;
  EXPECT_EQ(SerialText(info), "VK0000000001");
  info.serialLength = 4;  // the record's length bounds the text
  EXPECT_EQ(SerialText(info), "VK00");
  std::memset(info.serial, 'A', sizeof info.serial);  // no terminator at all
  info.serialLength = 1000;
  EXPECT_EQ(SerialText(info).size(), sizeof info.serial);
}

TEST(ToolWindowLogicTest, ColoursSizeAndAccessWarning) {
  EXPECT_EQ(RgbFromColorRef(kSerialColorRef), (Rgb{0, 0, 255}));
  EXPECT_EQ(RgbFromColorRef(kStatusColorRef), (Rgb{0, 255, 0}));
  EXPECT_EQ(kClientWidth, 444);
  EXPECT_EQ(kClientHeight, 226);
  const std::string text =
      AccessDeniedText("\\\\?\\hid#vid_2c7b&pid_f025#1-2:1.0", "/usr/share/vireo/udev/70-vireo-keys.rules");
  EXPECT_NE(text.find("vid_2c7b&pid_f025"), std::string::npos);
  EXPECT_NE(text.find("udev"), std::string::npos);
  EXPECT_NE(text.find("\nsudo cp /usr/share/vireo/udev/70-vireo-keys.rules \\\n    /etc/udev/rules.d/\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nsudo udevadm control --reload-rules\nsudo udevadm trigger"), std::string::npos);
  EXPECT_EQ(text.find("Administrator"), std::string::npos);
}

}  // namespace
}  // namespace vireo::advconfig
