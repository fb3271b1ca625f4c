#include "companion/kit/KitResources.h"

#include <QApplication>
#include <QProxyStyle>
#include <QtGlobal>

// Outside any namespace, as the resource initialiser requires.
static void InitCompanionResources() { Q_INIT_RESOURCE(companion); }

namespace lumo {

namespace {

// The platform's look with the skin's tooltip timing.
class KitStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_ToolTip_WakeUpDelay) return kToolTipDelayMs;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

}  // namespace

void InitKitResources() {
  InitCompanionResources();
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr &&
      dynamic_cast<KitStyle*>(QApplication::style()) == nullptr) {
    QApplication::setStyle(new KitStyle(QApplication::style()->name()));
  }
}

}  // namespace lumo
