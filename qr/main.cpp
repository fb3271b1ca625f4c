// vireo-qr: decodes every QR code in an image file or on the screen and
// prints one line per code, "QR-Code:" followed by the decoded text. The
// programs start it without a shell (argument vector only), in a private
// directory of their own, and read its standard output.
//
//   vireo-qr IMAGE       an image file (PNG, JPEG, BMP, ...)
//   vireo-qr --screen    every screen of the X11 session (through Qt), or of
//                        the Wayland session (through the desktop portal)
//
// Exit status: 0 codes found, 1 none found, 2 usage, 3 the image could not
// be read or the screen not captured (with a message on standard error).
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qr/QrDecode.h"
#include "qr/ScreenCapture.h"

namespace {

constexpr int kFound = 0;
constexpr int kNoneFound = 1;
constexpr int kUsage = 2;
constexpr int kNoImage = 3;

int Usage() {
  std::fputs("usage: vireo-qr IMAGE\n       vireo-qr --screen\n", stderr);
  return kUsage;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "vireo-qr: %s\n", message.c_str());
  return kNoImage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') return Usage();
  const std::string argument = argv[1];
  if (argument == "--help" || argument == "-h") {
    Usage();
    return kFound;
  }
  const bool screen = argument == "--screen";
  if (!screen && argument.rfind("--", 0) == 0) return Usage();

  std::vector<QImage> images;
  std::unique_ptr<QCoreApplication> app;
  if (screen) {
    const vireo::qr::Session session = vireo::qr::DetectSession();
    if (session == vireo::qr::Session::X11) {
      // Whatever platform the caller's environment names, X11 is grabbed through xcb.
      qputenv("QT_QPA_PLATFORM", "xcb");
      app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
      app = std::make_unique<QCoreApplication>(argc, argv);
    }
    std::string error;
    if (!vireo::qr::CaptureScreens(session, images, error)) return Fail(error);
  } else {
    app = std::make_unique<QCoreApplication>(argc, argv);
    QImage image(QString::fromLocal8Bit(argument.c_str()));
    if (image.isNull()) return Fail("cannot read an image from " + argument);
    images.push_back(image);
  }

  int found = 0;
  for (const QImage& image : images) {
    for (const std::string& text : vireo::qr::DecodeQrCodes(image)) {
      const std::string line = vireo::qr::OutputLine(text) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      ++found;
    }
  }
  std::fflush(stdout);
  return found > 0 ? kFound : kNoneFound;
}
