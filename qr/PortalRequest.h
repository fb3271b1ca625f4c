// Waits for the Response signal of one desktop-portal request
// (org.freedesktop.portal.Request): the answer of the compositor, which may
// first ask the user.
#pragma once
#include <QObject>
#include <QVariantMap>

namespace vireo::qr {

class PortalRequest : public QObject {
  Q_OBJECT

 public:
  bool answered = false;
  uint response = 2;  // 0 success, 1 cancelled by the user, 2 other
  QVariantMap results;

 signals:
  void done();

 public slots:
  void onResponse(uint code, const QVariantMap& values) {
    answered = true;
    response = code;
    results = values;
    emit done();
  }
};

}  // namespace vireo::qr
