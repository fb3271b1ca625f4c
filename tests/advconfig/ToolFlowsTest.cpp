// The tool's two commands as the window and vireo run them, against a
// manager that records what it is asked: which question comes when, what
// reaches the key, and which text ends each path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "advconfig/logic/ToolFlows.h"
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

}  // namespace
}  // namespace vireo::advconfig
