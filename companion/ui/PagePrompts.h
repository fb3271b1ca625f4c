// The companion's prompts (ICompanionPrompts) over the real dialogs, for
// one page: each dialog runs modally as that page's open dialog, so that
// the window can close it when the key is removed.
#pragma once
#include <memory>

#include "companion/kit/MyCDialogEx.h"
#include "companion/logic/CompanionPrompts.h"
#include "companion/logic/CompanionSession.h"
#include "companion/logic/FidoAccess.h"

namespace lumo {

class PagePrompts final : public vireo::lumo::ICompanionPrompts {
 public:
  PagePrompts(MyCDialogEx& page, std::shared_ptr<vireo::lumo::IFidoAccess> access,
              vireo::lumo::CompanionSession& session)
      : page_(page), access_(std::move(access)), session_(session) {}

  bool AskNewPin(vireo::lumo::PinText& pin) override;
  bool AskPinChange(vireo::lumo::PinText& current, vireo::lumo::PinText& fresh) override;
  bool AskPin(vireo::lumo::PinText& pin) override;
  vireo::lumo::VerifyChoice ChooseVerification() override;
  bool AskFingerprintName(int number, std::string& name) override;
  bool Ask(const vireo::lumo::Question& question) override;
  void Show(const vireo::lumo::Notice& notice) override;
  void RunTouchPrompt(const vireo::lumo::TouchPromptRequest& request,
                      vireo::lumo::TouchPromptResult& result) override;
  uint32_t RunKeyCall(const std::function<uint32_t()>& call) override;
  void Pause(std::chrono::milliseconds duration) override;

 private:
  MyCDialogEx& page_;
  std::shared_ptr<vireo::lumo::IFidoAccess> access_;
  vireo::lumo::CompanionSession& session_;
};

// Runs `call` on a thread of its own while the window thread goes on
// painting and handling the watchers' events, but takes no user input, so
// nothing else can be started meanwhile.
uint32_t RunOffWindowThread(const std::function<uint32_t()>& call);

}  // namespace lumo
