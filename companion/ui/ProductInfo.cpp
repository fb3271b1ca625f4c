/*
 * Builds its five labels once and from then on switches between two looks: the lines about the
 * connected key, or the prompt alone. The session's record in the page context decides which, by
 * its path length, and it is read again at each resize and refresh. A resize leaves texts and
 * picture alone, so RefreshIdentity has to run when the key changes.
 */
#include "companion/ui/ProductInfo.h"

#include "companion/logic/MainWindowLogic.h"
#include "device/DevInfo.h"

namespace lumo {

ProductInfo::ProductInfo(PageContext context, QWidget* parent)
    : MyCDialogEx(parent),
      context_(context),
      picture_(new CXColorStatic(this)),
      modelName_(new CXColorStatic(this)),
      firmware_(new CXColorStatic(this)),
      serial_(new CXColorStatic(this)),
      prompt_(new CXColorStatic(this)) {
  modelName_->SetBold(true);
  modelName_->SetFontSize(18);
  modelName_->SetTextColor(0x787878);
  modelName_->SetAlignment(Qt::AlignHCenter | Qt::AlignTop);
  firmware_->SetFontSize(16);
  firmware_->SetText(QStringLiteral("Firmware: "));
  firmware_->SetAlignment(Qt::AlignHCenter | Qt::AlignTop);
  serial_->SetFontSize(15);
  serial_->SetText(QStringLiteral("SN: "));
  serial_->SetAlignment(Qt::AlignHCenter | Qt::AlignTop);
  prompt_->SetFontSize(14);
  prompt_->SetText(QString::fromLatin1(vireo::lumo::kInsertPrompt));
  prompt_->SetAlignment(Qt::AlignHCenter | Qt::AlignTop);
  UpdateShowState();
}

void ProductInfo::resizeEvent(QResizeEvent* event) {
  const int w = width();
  // Sizes and heights are fixed and only the centring follows the width: at 600 the firmware line
  // starts at (600 - 200) / 2 = 200. The prompt (250 to 306) overlaps the firmware and serial
  // rows, which works because UpdateShowState never shows both.
  firmware_->setGeometry((w - 200) / 2, 260, 200, 24);
  serial_->setGeometry((w - 200) / 2, 300, 200, 26);
  picture_->setGeometry((w - 130) / 2, 120, 130, 130);
  prompt_->setGeometry((w - 225) / 2, 250, 225, 56);
  modelName_->setGeometry((w - 180) / 2, 50, 180, 101);
  UpdateShowState();
  MyCDialogEx::resizeEvent(event);
}

void ProductInfo::UpdateShowState() {
  keyShown_ = context_.session.info.pathLength != 0;
  firmware_->setVisible(keyShown_);
  picture_->setVisible(keyShown_);
  serial_->setVisible(keyShown_);
  modelName_->setVisible(keyShown_);
  prompt_->setVisible(!keyShown_);
}

void ProductInfo::RefreshIdentity() {
  const vireo::FidoDevInfo& info = context_.session.info;
  const char* name = vireo::FidoModelName(info.modelId, info.nfc);
  // An unknown model empties the line, so the previous key's name does not stay.
  modelName_->SetText(name != nullptr ? QString::fromLatin1(name) : QString());
  firmware_->SetText(QString::fromStdString(vireo::FidoFirmwareText(info.firmware)));
  // The serial is ASCII text from the key.
  serial_->SetText(QString::fromLatin1(vireo::FidoSerialText(info).c_str()));
  UpdateShowState();
  // Needs the keyShown_ that UpdateShowState has just set.
  picture_->SetPicture(keyShown_ ? std::optional(vireo::lumo::ProductPicture(info.modelId))
                                 : std::nullopt);
}

}  // namespace lumo
