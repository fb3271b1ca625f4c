#include "qr/ScreenCapture.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include <cstdlib>
#include <cstring>

#include "qr/PortalRequest.h"

namespace vireo::qr {
namespace {

// The portal may show the user a permission question first.
constexpr int kPortalDeadlineMs = 120000;

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

bool CaptureX11(std::vector<QImage>& images, std::string& error) {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
    error = "screen capture on X11 needs the xcb platform";
    return false;
  }
  for (QScreen* screen : QGuiApplication::screens()) {
    const QImage image = screen->grabWindow(0).toImage();
    if (!image.isNull()) images.push_back(image);
  }
  if (images.empty()) error = "the X11 screen could not be captured";
  return !images.empty();
}

bool CapturePortal(std::vector<QImage>& images, std::string& error) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    error = "no session bus: the desktop portal cannot be asked for a screenshot";
    return false;
  }
  // The request's object path is known before the call; listening first
  // means an answer cannot slip past.
  const QString token = QStringLiteral("vireo_qr_%1").arg(getpid());
  const QString sender = bus.baseService().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
  const QString requestPath = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
  PortalRequest request;
  bus.connect(QStringLiteral("org.freedesktop.portal.Desktop"), requestPath,
              QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"), &request,
              SLOT(onResponse(uint, QVariantMap)));

  QDBusInterface portal(QStringLiteral("org.freedesktop.portal.Desktop"),
                        QStringLiteral("/org/freedesktop/portal/desktop"),
                        QStringLiteral("org.freedesktop.portal.Screenshot"), bus);
  QVariantMap options;
  options.insert(QStringLiteral("handle_token"), token);
  options.insert(QStringLiteral("interactive"), false);
  const QDBusReply<QDBusObjectPath> reply = portal.call(QStringLiteral("Screenshot"), QString(), options);
  if (!reply.isValid()) {
    error = "the desktop portal offers no screenshot: " + reply.error().message().toStdString();
    return false;
  }
  if (reply.value().path() != requestPath) {
    // An older portal that picks its own path.
    bus.connect(QStringLiteral("org.freedesktop.portal.Desktop"), reply.value().path(),
                QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"), &request,
                SLOT(onResponse(uint, QVariantMap)));
  }
  if (!request.answered) {
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&request, &PortalRequest::done, &loop, &QEventLoop::quit);
    deadline.start(kPortalDeadlineMs);
    loop.exec();
  }
  if (!request.answered) {
    error = "the desktop portal did not answer";
    return false;
  }
  if (request.response != 0) {
    error = request.response == 1 ? "the screenshot was cancelled" : "the desktop portal refused the screenshot";
    return false;
  }
  const QUrl uri(request.results.value(QStringLiteral("uri")).toString());
  if (!uri.isLocalFile()) {
    error = "the desktop portal gave no screenshot file";
    return false;
  }
  const QString file = uri.toLocalFile();
  QImage image(file);
  // The picture shows whatever was on the screen, secrets included: it does
  // not outlive the decoding.
  QFile::remove(file);
  if (image.isNull()) {
    error = "the screenshot could not be read";
    return false;
  }
  images.push_back(image);
  return true;
}

}  // namespace

Session DetectSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (Set("WAYLAND_DISPLAY") || (type != nullptr && std::strcmp(type, "wayland") == 0)) return Session::Wayland;
  if (Set("DISPLAY")) return Session::X11;
  return Session::None;
}

bool CaptureScreens(Session session, std::vector<QImage>& images, std::string& error) {
  switch (session) {
    case Session::X11: return CaptureX11(images, error);
    case Session::Wayland: return CapturePortal(images, error);
    case Session::None: break;
  }
  error = "no graphical session to capture (neither X11 nor Wayland); give an image file instead";
  return false;
}

}  // namespace vireo::qr
