/*
 * Loads the skin's SVG pictures and paints them into a rectangle in one of three ways. A draw call
 * asks RendererFor for the picture's renderer, which is built on first use from the path given by
 * ResourcePath and then reused from a static cache. The draw method works out the target rectangle
 * and renders into it, or returns false with nothing painted when the picture can't be loaded. A
 * failed load stays in the cache too, so the compiled-in resources must be registered before the
 * first draw.
 */
#include "companion/kit/CImageOperation.h"

#include <QHash>
#include <QSvgRenderer>
#include <memory>

namespace lumo {
namespace {

// Renderers are parsed once per picture and kept; all drawing runs on the
// window thread.
QSvgRenderer* RendererFor(Art art) {
  // Shared pointers are used because QHash copies its values, which a unique_ptr doesn't allow.
  // Nothing is removed from the cache, so the raw pointers handed out stay usable, and a rehash
  // moves the shared pointers but not the renderers.
  static QHash<int, std::shared_ptr<QSvgRenderer>> cache;
  auto it = cache.find(static_cast<int>(art));
  if (it == cache.end()) {
    auto renderer = std::make_shared<QSvgRenderer>(CImageOperation::ResourcePath(art));
    it = cache.insert(static_cast<int>(art), renderer);
  }
  // An invalid renderer is reported as null but kept, so a picture that failed once isn't parsed
  // again at each repaint.
  return it.value()->isValid() ? it.value().get() : nullptr;
}

}  // namespace

QString CImageOperation::ResourcePath(Art art) {
  // The switch has no default, which lets the compiler warn when a new Art value has no case here.
  // Adding a picture takes both a case and an SVG under the same resource path.
  switch (art) {
    case Art::Background: return QStringLiteral(":/art/192-background.svg");
    case Art::SwitchOn: return QStringLiteral(":/art/203-switch-on.svg");
    case Art::SwitchOff: return QStringLiteral(":/art/204-switch-off.svg");
    case Art::IconWarning: return QStringLiteral(":/art/219-icon-warning.svg");
    case Art::IconInformation: return QStringLiteral(":/art/220-icon-information.svg");
    case Art::PopupBackground: return QStringLiteral(":/art/234-popup-background.svg");
    case Art::CloseBox: return QStringLiteral(":/art/235-close.svg");
    case Art::CloseBoxHover: return QStringLiteral(":/art/236-close-hover.svg");
    case Art::KeyDefault: return QStringLiteral(":/art/240-key.svg");
    case Art::KeyNfc: return QStringLiteral(":/art/242-key-nfc.svg");
    case Art::KeyPro: return QStringLiteral(":/art/244-key-pro.svg");
    case Art::KeyBio: return QStringLiteral(":/art/246-key-bio.svg");
    case Art::LogoKey: return QStringLiteral(":/art/264-logo.svg");
    // One-time-password pages.
    case Art::RadioOn: return QStringLiteral(":/art/205-radio-on.svg");
    case Art::RadioOff: return QStringLiteral(":/art/206-radio-off.svg");
    case Art::PressButton: return QStringLiteral(":/art/250-press.svg");
    case Art::PressButtonSelected: return QStringLiteral(":/art/251-press-selected.svg");
    case Art::RefreshCode: return QStringLiteral(":/art/252-refresh.svg");
    case Art::RefreshCodeSelected: return QStringLiteral(":/art/253-refresh-selected.svg");
    case Art::SearchIcon: return QStringLiteral(":/art/254-search.svg");
    // The FIDO2 and fingerprint pages and their dialogs.
    case Art::ResetButton: return QStringLiteral(":/art/147-reset.svg");
    case Art::SetPinButton: return QStringLiteral(":/art/168-set-pin.svg");
    case Art::ResetButtonHover: return QStringLiteral(":/art/171-reset-hover.svg");
    case Art::AddFingerprintButton: return QStringLiteral(":/art/172-add-fingerprint.svg");
    case Art::TestFingerprintButton: return QStringLiteral(":/art/173-test-fingerprint.svg");
    case Art::SetPinButtonHover: return QStringLiteral(":/art/184-set-pin-hover.svg");
    case Art::FailureMark: return QStringLiteral(":/art/202-failure-mark.svg");
    case Art::ChangeButton: return QStringLiteral(":/art/217-change.svg");
    case Art::ChangeButtonHover: return QStringLiteral(":/art/218-change-hover.svg");
    case Art::VerifyByPin: return QStringLiteral(":/art/221-verify-pin.svg");
    case Art::VerifyByPinHover: return QStringLiteral(":/art/222-verify-pin-hover.svg");
    case Art::VerifyByFinger: return QStringLiteral(":/art/223-verify-finger.svg");
    case Art::VerifyByFingerHover: return QStringLiteral(":/art/224-verify-finger-hover.svg");
    case Art::Padlock: return QStringLiteral(":/art/225-padlock.svg");
    case Art::FingerOnSensor: return QStringLiteral(":/art/226-finger-on-sensor.svg");
    case Art::ChangePinButton: return QStringLiteral(":/art/227-change-pin.svg");
    case Art::ChangePinButtonHover: return QStringLiteral(":/art/228-change-pin-hover.svg");
    case Art::FingerStep1: return QStringLiteral(":/art/229-finger-step-1.svg");
    case Art::FingerStep2: return QStringLiteral(":/art/230-finger-step-2.svg");
    case Art::FingerStep3: return QStringLiteral(":/art/231-finger-step-3.svg");
    case Art::PromptFailure: return QStringLiteral(":/art/232-prompt-failure.svg");
    case Art::PromptSuccess: return QStringLiteral(":/art/233-prompt-success.svg");
  }
  // Reached only by a value without a case. No picture loads from the empty path, so drawing it
  // returns false.
  return {};
}

bool CImageOperation::DrawBitmap(QPainter& painter, const QRect& rect, Art art) {
  QSvgRenderer* renderer = RendererFor(art);
  if (renderer == nullptr) return false;
  const QSizeF size = renderer->defaultSize();
  // The width is a divisor below, and a picture without a size has no proportions to keep.
  if (size.width() <= 0 || size.height() <= 0) return false;
  // The rectangle's height plays no part. A 100 x 50 picture in a rectangle 200 wide gets scale 2
  // and is drawn 200 x 100, even past the bottom of a rectangle only 60 high.
  const double scale = rect.width() / size.width();
  const double height = size.height() * scale;
  renderer->render(&painter, QRectF(rect.left(), rect.top(), rect.width(), height));
  return true;
}

bool CImageOperation::DrawBitmapFitted(QPainter& painter, const QRect& rect, Art art) {
  QSvgRenderer* renderer = RendererFor(art);
  if (renderer == nullptr) return false;
  QSizeF size = renderer->defaultSize();
  if (size.width() <= 0 || size.height() <= 0) return false;
  // Gives the largest size of the same shape that fits: 100 x 50 in a 60 x 60 rectangle becomes 60
  // x 30, and the lines below then put it 15 pixels from the top and 0 from the left.
  size.scale(rect.size(), Qt::KeepAspectRatio);
  const QPointF topLeft(rect.left() + (rect.width() - size.width()) / 2.0,
                        rect.top() + (rect.height() - size.height()) / 2.0);
  renderer->render(&painter, QRectF(topLeft, size));
  return true;
}

bool CImageOperation::DrawBitmapStretched(QPainter& painter, const QRect& rect, Art art) {
  QSvgRenderer* renderer = RendererFor(art);
  if (renderer == nullptr) return false;
  // The mode stays set on the cached renderer after this call. The other two methods don't depend
  // on it, since they pass rectangles that already have the picture's proportions. The picture's
  // own size isn't needed here, hence no size check.
  renderer->setAspectRatioMode(Qt::IgnoreAspectRatio);
  renderer->render(&painter, QRectF(rect));
  return true;
}

}  // namespace lumo
