// The touch prompt: tells the user to touch the sensor or press the key's
// button while its workers run the key operation, shows how it went for a
// moment and closes itself. Only the workers or the close box end it (and
// the window when the key is removed).
#pragma once
#include <memory>

#include "companion/kit/CPopupChrome.h"
#include "companion/kit/CXColorStatic.h"
#include "companion/logic/TouchPrompt.h"

namespace lumo {

class CFPConfirm : public CPopupChrome {
  Q_OBJECT

 public:
  CFPConfirm(std::shared_ptr<vireo::lumo::IFidoAccess> access, vireo::lumo::KeyHandle handle,
             const vireo::lumo::TouchPromptRequest& request, QWidget* parent = nullptr);
  ~CFPConfirm() override;

  void SetPlacement(const QRect& placement) { placement_ = placement; }
  // After the dialog has closed.
  int Result() const { return workers_.Result(); }
  void TakeToken(vireo::lumo::TokenBlock& token) { workers_.TakeToken(token); }

  CXColorStatic* Title() const { return title_; }
  CXColorStatic* Text() const { return text_; }
  CXColorStatic* Picture() const { return picture_; }

 public slots:
  // The close box (and a close by the window): cancel on the key, then close.
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Show(const vireo::lumo::PromptView& view);

  vireo::lumo::PromptMode mode_;
  vireo::lumo::TouchPromptWorkers workers_;
  vireo::lumo::PromptView shown_;
  CXColorStatic* title_;
  CXColorStatic* picture_;
  CXColorStatic* text_;
  QRect placement_;
  bool started_ = false;
  bool closing_ = false;
};

}  // namespace lumo
