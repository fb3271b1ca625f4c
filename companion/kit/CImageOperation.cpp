#include "companion/kit/CImageOperation.h"

#include <QHash>
#include <QSvgRenderer>
#include <memory>

namespace lumo {
namespace {

// Renderers are parsed once per picture and kept; all drawing runs on the
// window thread.
QSvgRenderer* RendererFor(Art art) {
  static QHash<int, std::shared_ptr<QSvgRenderer>> cache;
  auto it = cache.find(static_cast<int>(art));
  if (it == cache.end()) {
    auto renderer = std::make_shared<QSvgRenderer>(CImageOperation::ResourcePath(art));
    it = cache.insert(static_cast<int>(art), renderer);
  }
  return it.value()->isValid() ? it.value().get() : nullptr;
}

}  // namespace

QString CImageOperation::ResourcePath(Art art) {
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
  }
  return {};
}

bool CImageOperation::DrawBitmap(QPainter& painter, const QRect& rect, Art art) {
  QSvgRenderer* renderer = RendererFor(art);
  if (renderer == nullptr) return false;
  const QSizeF size = renderer->defaultSize();
  if (size.width() <= 0 || size.height() <= 0) return false;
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
  size.scale(rect.size(), Qt::KeepAspectRatio);
  const QPointF topLeft(rect.left() + (rect.width() - size.width()) / 2.0,
                        rect.top() + (rect.height() - size.height()) / 2.0);
  renderer->render(&painter, QRectF(topLeft, size));
  return true;
}

bool CImageOperation::DrawBitmapStretched(QPainter& painter, const QRect& rect, Art art) {
  QSvgRenderer* renderer = RendererFor(art);
  if (renderer == nullptr) return false;
  renderer->setAspectRatioMode(Qt::IgnoreAspectRatio);
  renderer->render(&painter, QRectF(rect));
  return true;
}

}  // namespace lumo
