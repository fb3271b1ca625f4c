// Images of the screen: on X11 through Qt, on Wayland through the desktop
// portal's Screenshot (the compositor asks the user where it must). Where
// neither exists (a console, a headless session) capture fails with a clear
// message.
#pragma once
#include <QImage>

#include <string>
#include <vector>

namespace vireo::qr {

enum class Session { X11, Wayland, None };

// Which kind of graphical session the environment names.
Session DetectSession();

// Captures every screen of the session. Needs a QGuiApplication on the xcb
// platform for X11, and a QCoreApplication for the portal. False with
// `error` when nothing could be captured.
bool CaptureScreens(Session session, std::vector<QImage>& images, std::string& error);

}  // namespace vireo::qr
