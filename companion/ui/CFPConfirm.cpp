#include "companion/ui/CFPConfirm.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QPointer>

namespace lumo {

namespace fl = vireo::lumo;

CFPConfirm::CFPConfirm(std::shared_ptr<fl::IFidoAccess> access, fl::KeyHandle handle,
                       const fl::TouchPromptRequest& request, QWidget* parent)
    : CPopupChrome(parent),
      mode_(request.mode),
      workers_(std::move(access), handle, request),
      shown_(fl::PromptStart(request.mode)),
      title_(new CXColorStatic(this)),
      picture_(new CXColorStatic(this)),
      text_(new CXColorStatic(this)) {
  setModal(true);
  resize(330, 288);
  const QString title = QString::fromStdString(fl::PromptTitle(mode_));
  setWindowTitle(title);
  title_->SetText(title);
  title_->SetFontSize(10);
  title_->SetTextColor(0x646464);
  title_->SetAlignment(Qt::AlignLeft | Qt::AlignVCenter, false);
  title_->setGeometry(20, 12, 220, 26);
  picture_->setGeometry(90, 30, 128, 203);
  text_->SetBackground(Qt::white);
  text_->SetTextColor(0x646464);
  text_->SetFontSize(13);
  text_->SetAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  text_->setGeometry(10, 240, 310, 30);
  Show(shown_);
}

CFPConfirm::~CFPConfirm() { workers_.Detach(); }

void CFPConfirm::Show(const fl::PromptView& view) {
  shown_ = view;
  picture_->SetPicture(view.picture);
  text_->SetText(QString::fromStdString(view.text));
}

void CFPConfirm::showEvent(QShowEvent* event) {
  Place(placement_, QPoint(300, 170), QSize(330, 288));
  CPopupChrome::showEvent(event);
  if (started_) return;
  started_ = true;
  // Workers report by queued calls: the window thread is never waited on.
  // They call only while not detached, which the destructor does first, so
  // `this` is alive when a call is queued; one that arrives after the
  // dialog is gone is dropped by Qt.
  QPointer<CFPConfirm> self(this);
  workers_.Start(
      [this, self](fl::PromptUpdate update) {
        QMetaObject::invokeMethod(this, [self, update] {
          if (self) self->Show(fl::PromptAfter(self->mode_, update, self->shown_));
        }, Qt::QueuedConnection);
      },
      [this, self] {
        QMetaObject::invokeMethod(this, [self] {
          if (self && !self->closing_) {
            self->closing_ = true;
            self->workers_.Detach();
            self->done(QDialog::Accepted);
          }
        }, Qt::QueuedConnection);
      });
}

void CFPConfirm::reject() {
  if (closing_) return;
  closing_ = true;
  workers_.Cancel();
  workers_.Detach();
  QDialog::reject();
}

void CFPConfirm::closeEvent(QCloseEvent* event) {
  // Alt+F4 and the window manager's close are not the user's way out here:
  // only the workers, the close box and the window (key removed) end it.
  if (event->spontaneous()) {
    event->ignore();
    return;
  }
  CPopupChrome::closeEvent(event);
}

void CFPConfirm::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  // Escape is the keyboard's close box: the key is told to stop waiting.
  if (key == Qt::Key_Escape) {
    event->accept();
    reject();
    return;
  }
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    event->accept();
    return;
  }
  CPopupChrome::keyPressEvent(event);
}

}  // namespace lumo
