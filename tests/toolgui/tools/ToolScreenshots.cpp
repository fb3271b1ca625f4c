// Writes PNG pictures of the tool window's main states into a folder: no
// key, a key shown, the PIN question, the answers of both buttons, the
// refusal of a feature-report key, the access warning and the About box.
// Runs on the offscreen platform (or any other) against virtual keys.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <cstdio>
#include <memory>

#include "advconfig/logic/ToolKeyAccess.h"
#include "advconfig/ui/COx_FidoToolDlg.h"
#include "advconfig/ui/GetPin.h"
#include "gui/GuiHelpers.h"
#include "support/Result.h"
#include "support/VirtualKeyFixture.h"
#include "tinycrypto/OxAlg.h"

namespace {

using vireo::advconfig::KeyHandle;

// QPixmap takes the file format from the path's suffix, so a name passed here must end in one Qt
// can write, such as .png.
void Save(const QPixmap& picture, const QString& path) {
  if (!picture.save(path)) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
  else std::printf("%s\n", qPrintable(path));
}

// The window with a box drawn where it stands over it.
QPixmap WithModal(QWidget& window, QWidget& modal) {
  const QRect frame = window.frameGeometry();
  // The union of both frames keeps a box that reaches past the window's edge whole in the picture.
  const QRect both = frame.united(modal.frameGeometry());
  // In the screen's pixels, so that a picture at a scale factor of 2 stays sharp.
  const qreal ratio = window.devicePixelRatioF();
  // The canvas is sized in device pixels but painted in logical ones: at a ratio of 2, a 400x300
  // area gets 800x600 pixels, and setDevicePixelRatio lets the drawing below keep using 400x300
  // coordinates.
  QPixmap canvas(both.size() * ratio);
  canvas.setDevicePixelRatio(ratio);
  canvas.fill(QColor(0x8A, 0x93, 0x9E));
  QPainter painter(&canvas);
  // Positions are global, so subtracting the union's corner gives canvas coordinates. With the
  // window at (40,40) and a box at (20,100), the corner is (20,40): the window lands at (20,0) and
  // the box at (0,60). The box is drawn last to lie on top.
  painter.drawPixmap(window.geometry().topLeft() - both.topLeft(), window.grab());
  painter.drawPixmap(modal.geometry().topLeft() - both.topLeft(), modal.grab());
  return canvas;
}

// The real driver functions, except that opening can be refused.
class PictureKeyAccess final : public vireo::advconfig::IToolKeyAccess {
 public:
  uint32_t ListKeys(std::vector<std::string>& paths) override { return real_.ListKeys(paths); }
  uint32_t CheckPresent(const std::string& path, bool& present) override { return real_.CheckPresent(path, present); }
  uint32_t Connect(const std::string& path, KeyHandle& handle) override {
    // The refusal comes before the real driver is reached and leaves `handle` unset; listing still
    // works, so the key is seen but cannot be opened.
    return denied ? vireo::result::kOsAccessDenied : real_.Connect(path, handle);
  }
  uint32_t Disconnect(KeyHandle handle) override { return real_.Disconnect(handle); }
  uint32_t ReadInfo(KeyHandle handle, vireo::FidoDevInfo& info) override { return real_.ReadInfo(handle, info); }
  std::shared_ptr<vireo::IDevManager> Manager(KeyHandle handle) override { return real_.Manager(handle); }
  // Atomic because main sets it while the window's watchers are already running.
  std::atomic<bool> denied{false};

 private:
  vireo::advconfig::DriverKeyAccess real_;
};

}  // namespace

int main(int argc, char** argv) {
  // Has to precede QApplication, which picks its platform plugin when constructed.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
  QDir().mkpath(out);

  // Declared before the window, so it is destroyed after it and the virtual keys outlive their
  // user.
  vireo::test::VirtualKeyEnvironment environment;
  auto keys = std::make_shared<PictureKeyAccess>();
  advconfig::COx_FidoToolDlg window(keys, "/usr/share/vireo/udev/70-vireo-keys.rules");
  window.move(40, 40);
  window.show();
  window.StartWatchers();
  // The status text is what the waits go by: "OK" once a key is shown, empty again once it has
  // left.
  const auto shown = [&] { return window.StatusStatic()->text() == QStringLiteral("OK"); };
  const auto settle = [] { QTest::qWait(300); };
  bool failed = false;
  // Records a failure and carries on, so one missed state does not cost the remaining pictures;
  // the result lets a caller stop where going on makes no sense.
  const auto need = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "%s\n", what);
      failed = true;
    }
    return ok;
  };

  // Clicks `button`; each box that comes up is pictured and answered.
  const auto pictureBox = [&](const QString& name) {
    // Arm this before the action that opens the box. The handler runs after this lambda has
    // returned, hence the copies of `name` and `out`.
    lumo::test::AnswerNextModal([&window, name, out](QWidget* modal) {
      QTest::qWait(100);
      Save(WithModal(window, *modal), out + "/" + name);
      if (auto* box = qobject_cast<QMessageBox*>(modal)) box->button(QMessageBox::Ok)->click();
      else modal->close();
    });
  };
  const auto runCommand = [&](QPushButton* button) {
    button->click();
    need(lumo::test::WaitUntil([&] { return !window.WorkRunning() && button->isEnabled(); }), "command did not end");
  };

  settle();
  Save(window.grab(), out + "/tool-01-no-key.png");

  vireo::vk::VirtualKey& key = environment.StartKey("ctaphid");
  if (!need(lumo::test::WaitUntil(shown), "the key was not shown")) return 1;
  settle();
  Save(window.grab(), out + "/tool-02-key.png");

  pictureBox(QStringLiteral("tool-03-toggled.png"));
  runCommand(window.ToggleButton());
  settle();
  Save(window.grab(), out + "/tool-04-always-uv-enabled.png");

  // Going by the picture names, index 12 is length 16 and index 0 is length 4. The order matters:
  // 4 is refused because the minimum has just been raised to 16.
  window.LengthList()->setCurrentIndex(12);
  pictureBox(QStringLiteral("tool-05-length-16.png"));
  runCommand(window.SetLengthButton());
  window.LengthList()->setCurrentIndex(0);
  pictureBox(QStringLiteral("tool-06-length-4-refused.png"));
  runCommand(window.SetLengthButton());
  environment.StopKey(key);
  // Without this wait the old "OK" could satisfy the next wait for `shown` before the new key has
  // appeared.
  need(lumo::test::WaitUntil([&] { return window.StatusStatic()->text().isEmpty(); }), "the key did not leave");

  // A key with a PIN: the question, then a wrong PIN.
  vireo::vk::VirtualKey& withPin = environment.StartKey("bio");
  withPin.EditState([](vireo::vk::KeyState& state) {
    uint8_t digest[32] = {};
    vireo::OxAlgHash(vireo::oxalg::kSha256, reinterpret_cast<const uint8_t*>("1234"), 4, digest);
    // Only the first 16 of the digest's 32 bytes are kept, as CTAP2 does for a PIN. The length is
    // set separately because a hash does not reveal it.
    state.clientPin.pinHash.assign(digest, digest + 16);
    state.clientPin.u1PinCodePoints = 4;
  });
  need(lumo::test::WaitUntil(shown), "the PIN key was not shown");
  lumo::test::AnswerNextModal([&](QWidget* modal) {
    auto* dialog = qobject_cast<advconfig::GetPin*>(modal);
    // Any other dialog is just closed, so that the command can still end.
    if (dialog == nullptr) {
      modal->close();
      return;
    }
    QTest::keyClicks(dialog->PinEdit(), QStringLiteral("9999"));
    QTest::qWait(100);
    Save(WithModal(window, *modal), out + "/tool-07-pin-question.png");
    // The handler for the failure box is armed before OK is clicked, since that click submits 9999
    // against the stored 1234 and brings the box up.
    pictureBox(QStringLiteral("tool-08-verify-pin-failed.png"));
    dialog->OkButton()->click();
  });
  runCommand(window.ToggleButton());
  environment.StopKey(withPin);
  need(lumo::test::WaitUntil([&] { return window.StatusStatic()->text().isEmpty(); }), "the PIN key did not leave");

  vireo::vk::VirtualKey& feature = environment.StartKey("feature");
  need(lumo::test::WaitUntil(shown), "the feature-report key was not shown");
  pictureBox(QStringLiteral("tool-09-fido-must-be-enabled.png"));
  runCommand(window.ToggleButton());
  environment.StopKey(feature);
  need(lumo::test::WaitUntil([&] { return window.StatusStatic()->text().isEmpty(); }), "the key did not leave");

  // Set before the key starts, so that its very first Connect is refused.
  keys->denied = true;
  environment.StartKey("ctaphid");
  QMessageBox* warning = nullptr;
  // No button click leads to this warning, so it is looked for among the window's children; the
  // visibility check passes over boxes that are not on screen.
  need(lumo::test::WaitUntil([&] {
         for (QMessageBox* box : window.findChildren<QMessageBox*>()) {
           if (box->isVisible()) warning = box;
         }
         return warning != nullptr;
       }),
       "no access warning");
  if (warning != nullptr) {
    settle();
    Save(WithModal(window, *warning), out + "/tool-10-access-warning.png");
    warning->button(QMessageBox::Ok)->click();
  }

  pictureBox(QStringLiteral("tool-11-about.png"));
  for (QAction* action : window.findChildren<QAction*>()) {
    // The text must match in full, including the & that marks the mnemonic; otherwise nothing is
    // triggered and the picture is not taken.
    if (action->text() == QStringLiteral("&About this tool...")) action->trigger();
  }

  // Called while the window, the key access and the virtual keys all still exist; the last key is
  // still plugged in here.
  window.Shutdown();
  return failed ? 1 : 0;
}
