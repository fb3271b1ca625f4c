// Asks an older fingerprint key's new fingerprint for its name.
#pragma once
#include <QLineEdit>

#include "companion/kit/CButtonEx.h"
#include "companion/kit/CPopupChrome.h"
#include "companion/kit/CXColorStatic.h"

namespace lumo {

class CFPAddAlias : public CPopupChrome {
  Q_OBJECT

 public:
  // `number`: the new fingerprint's number in the default name.
  explicit CFPAddAlias(int number, QWidget* parent = nullptr);

  void SetPlacement(const QRect& placement) { placement_ = placement; }
  // The accepted name in UTF-8.
  std::string Name() const { return name_; }

  QLineEdit* NameEdit() const { return edit_; }
  CButtonEx* NextButton() const { return next_; }
  CButtonEx* CancelButton() const { return cancel_; }
  CXColorStatic* Title() const { return title_; }
  CXColorStatic* Text() const { return text_; }

 public slots:
  void Submit();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  CXColorStatic* title_;
  CXColorStatic* text_;
  CXColorStatic* label_;
  QLineEdit* edit_;
  CButtonEx* next_;
  CButtonEx* cancel_;
  QRect placement_;
  std::string name_;
};

}  // namespace lumo
