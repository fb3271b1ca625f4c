// The product information page: picture, model name, firmware and serial
// of the connected key, or the prompt to insert one.
#pragma once
#include "companion/kit/CXColorStatic.h"
#include "companion/kit/MyCDialogEx.h"
#include "companion/ui/PageContext.h"

namespace lumo {

class ProductInfo : public MyCDialogEx {
  Q_OBJECT

 public:
  ProductInfo(PageContext context, QWidget* parent = nullptr);

  // On arrival (and departure) of a key: names, texts and picture.
  void RefreshIdentity();
  // Shows the key's lines or the prompt, by whether a key is loaded.
  void UpdateShowState();
  bool KeyShown() const { return keyShown_; }

  CXColorStatic* ModelName() const { return modelName_; }
  CXColorStatic* FirmwareLine() const { return firmware_; }
  CXColorStatic* SerialLine() const { return serial_; }
  CXColorStatic* Prompt() const { return prompt_; }
  CXColorStatic* Picture() const { return picture_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  PageContext context_;
  CXColorStatic* picture_;
  CXColorStatic* modelName_;
  CXColorStatic* firmware_;
  CXColorStatic* serial_;
  CXColorStatic* prompt_;
  bool keyShown_ = false;
};

}  // namespace lumo
