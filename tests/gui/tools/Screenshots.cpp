// Writes PNG pictures of the companion's main states into a folder: no key,
// each virtual-key preset's product page, the features page, a message box
// and the About box. Runs on the offscreen platform against virtual keys.
#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QTest>
#include <array>
#include <cstdio>
#include <memory>
#include <tuple>

#include "companion/kit/KitResources.h"
#include "companion/kit/MessageBoxes.h"
#include "companion/logic/CompanionFidoAccess.h"
#include "companion/logic/CompanionKeyAccess.h"
#include "companion/ui/CFPAddAlias.h"
#include "companion/ui/CFPConfirm.h"
#include "companion/ui/CKeyDeskDlg.h"
#include "companion/ui/CVerifyOpion.h"
#include "companion/ui/CVerifyPIN.h"
#include "companion/ui/FIDOChangePin.h"
#include "companion/ui/FIDOSetPin.h"
#include "gui/GuiHelpers.h"
#include "support/VirtualKeyFixture.h"
#include "virtualkey/Preset.h"

namespace {

void Save(const QPixmap& picture, const QString& path) {
  if (!picture.save(path)) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
  else std::printf("%s\n", qPrintable(path));
}

// The window with a modal box drawn where it stands over it.
QPixmap WithModal(QWidget& window, QWidget& modal) {
  const QRect both = window.geometry().united(modal.geometry());
  QPixmap canvas(both.size());
  canvas.fill(QColor(0x8A, 0x93, 0x9E));
  QPainter painter(&canvas);
  painter.drawPixmap(window.geometry().topLeft() - both.topLeft(), window.grab());
  painter.drawPixmap(modal.geometry().topLeft() - both.topLeft(), modal.grab());
  return canvas;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  lumo::InitKitResources();
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
  QDir().mkpath(out);

  vireo::test::VirtualKeyEnvironment environment;
  lumo::CKeyDeskDlg window(std::make_shared<vireo::lumo::CompanionKeyAccess>());
  window.move(0, 0);
  window.show();
  window.StartWatchers();
  const auto keyLoaded = [&] { return window.Session().info.pathLength != 0; };
  const auto settle = [] { QTest::qWait(300); };

  settle();
  Save(window.grab(), out + "/01-no-key.png");

  int index = 0;
  for (const vireo::vk::KeyPreset& preset : vireo::vk::AllPresets()) {
    vireo::vk::VirtualKey& key = environment.StartKey(preset.name);
    if (!lumo::test::WaitUntil(keyLoaded)) {
      std::fprintf(stderr, "preset %s was not shown\n", preset.name.c_str());
      return 1;
    }
    settle();
    Save(window.grab(), QStringLiteral("%1/02-product-%2-%3.png").arg(out).arg(++index).arg(
                            QString::fromStdString(preset.name)));
    environment.StopKey(key);
    lumo::test::WaitUntil([&] { return !keyLoaded(); });
  }

  vireo::vk::VirtualKey& bioKey = environment.StartKey("bio");
  lumo::test::WaitUntil(keyLoaded);
  window.RunMenuCommand(vireo::lumo::MenuCommand::Features);
  settle();
  Save(window.grab(), out + "/03-features.png");

  // The page shows the key's settings whenever it is drawn, and a picture
  // of the window draws it: the flipped switches are drawn over that
  // picture as they stand on screen.
  lumo::SettingProcess* page = window.FeaturesPage();
  QPixmap bothOff = window.grab();
  page->FlipFido();
  page->FlipOtp();
  settle();
  {
    QPainter painter(&bothOff);
    for (QWidget* control : {static_cast<QWidget*>(page->FidoSwitchControl()),
                             static_cast<QWidget*>(page->OtpSwitchControl())}) {
      painter.drawPixmap(control->mapTo(&window, QPoint(0, 0)), control->grab());
    }
  }
  Save(bothOff, out + "/04-features-both-off.png");
  lumo::test::AnswerNextModal([&](QWidget* modal) {
    QTest::qWait(100);
    Save(WithModal(window, *modal), out + "/05-message-error.png");
    modal->close();
  });
  page->Apply();

  lumo::test::AnswerNextModal([&](QWidget* modal) {
    QTest::qWait(100);
    Save(WithModal(window, *modal), out + "/06-about.png");
    modal->close();
  });
  lumo::CCommonMsg about(&window);
  about.SetTitle(QStringLiteral("About Lumo Companion"));
  about.SetText(QStringLiteral("Vireo Lumo Companion 0.3\nManages your Vireo FIDO2 security key."));
  about.exec();

  lumo::test::AnswerNextModal([&](QWidget* modal) {
    QTest::qWait(100);
    Save(WithModal(window, *modal), out + "/07-confirm.png");
    modal->close();
  });
  lumo::CPostMsg confirm(&window);
  confirm.SetPlacement(QRect(-260, -120, 10, 10));
  confirm.SetText(QStringLiteral("Resetting the key deletes every credential on it. Continue?"));
  confirm.exec();

  // ---- the FIDO2 and fingerprint pages and their dialogs ----
  {
    // The prompts wait for a touch that does not come while they are shown.
    bioKey.SetTouchMode(vireo::vk::TouchMode::Manual);
    window.RunMenuCommand(vireo::lumo::MenuCommand::FidoSettings);
    settle();
    Save(window.grab(), out + "/10-fido-page.png");
    const auto shot = [&](QDialog& dialog, const QString& name, const std::function<void(QDialog&)>& before = {}) {
      lumo::test::AnswerNextModal([&, name](QWidget* modal) {
        if (before) before(dialog);
        QTest::qWait(200);
        Save(WithModal(window, *modal), out + "/" + name);
        modal->close();
      });
      dialog.exec();
    };
    lumo::FIDOSetPin setPin(window.FidoPage());
    shot(setPin, QStringLiteral("11-set-pin-mismatch.png"), [&](QDialog&) {
      QTest::keyClicks(setPin.PinEdit(), QStringLiteral("1234"));
      QTest::keyClicks(setPin.ConfirmEdit(), QStringLiteral("1243"));
      setPin.Submit();
    });
    lumo::FIDOChangePin changePin(window.FidoPage());
    shot(changePin, QStringLiteral("12-change-pin.png"),
         [&](QDialog&) { QTest::keyClicks(changePin.CurrentEdit(), QStringLiteral("1234")); });
    lumo::CVerifyPIN verifyPin(window.FingerprintPage());
    shot(verifyPin, QStringLiteral("13-verify-pin.png"));
    lumo::CVerifyOpion choice(window.FingerprintPage());
    shot(choice, QStringLiteral("14-verification-options.png"));
    lumo::CFPAddAlias alias(3, window.FingerprintPage());
    shot(alias, QStringLiteral("15-add-alias.png"));
    auto access = std::make_shared<vireo::lumo::CompanionFidoAccess>();
    int n = 16;
    for (auto mode : {vireo::lumo::PromptMode::Reset, vireo::lumo::PromptMode::VerifyFinger,
                      vireo::lumo::PromptMode::EnrollFinger, vireo::lumo::PromptMode::SetPin}) {
      vireo::lumo::TouchPromptRequest request;
      request.mode = mode;
      lumo::CFPConfirm prompt(access, window.Session().handle.load(), request, window.FidoPage());
      shot(prompt, QStringLiteral("%1-touch-prompt-%2.png").arg(n++).arg(static_cast<int>(mode)));
    }
    // Outcomes and progress as the workers report them.
    for (auto [mode, kind, value, name] :
         {std::tuple{vireo::lumo::PromptMode::EnrollFinger, 1, 2, "20-enrol-progress.png"},
          std::tuple{vireo::lumo::PromptMode::EnrollFinger, 0, 0, "21-enrol-all-set.png"},
          std::tuple{vireo::lumo::PromptMode::VerifyFinger, 1, 7, "22-verify-wrong-finger.png"}}) {
      QWidget sheet;
      sheet.resize(330, 288);
      lumo::CXColorStatic picture(&sheet);
      picture.setGeometry(90, 30, 128, 203);
      lumo::CXColorStatic text(&sheet);
      text.setGeometry(10, 240, 310, 40);
      text.SetAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
      text.SetTextColor(0x646464);
      const auto view = vireo::lumo::PromptAfter(mode, {kind, value}, vireo::lumo::PromptStart(mode));
      picture.SetPicture(view.picture);
      text.SetText(QString::fromStdString(view.text));
      QPixmap canvas(sheet.size());
      canvas.fill(Qt::white);
      sheet.render(&canvas);
      Save(canvas, out + "/" + name);
    }
    window.RunMenuCommand(vireo::lumo::MenuCommand::Fingerprint);
    settle();
    Save(window.grab(), out + "/23-fingerprint-locked.png");
    lumo::FPProcess* fp = window.FingerprintPage();
    vireo::FidoDevInfo& info = window.Session().info;
    info.fingerprintCount = 3;
    for (int i = 0; i < 3; ++i) {
      info.fingerprints[i].id = static_cast<uint8_t>(i + 1);
      std::snprintf(info.fingerprints[i].name, sizeof info.fingerprints[i].name, "%s",
                    std::array{"Right thumb", "Left index", "Right index"}[i]);
    }
    vireo::lumo::TokenBlock token;
    const uint8_t bytes[4] = {1, 2, 3, 4};
    token.Assign(bytes, 4);
    fp->Token().Set(token);
    info.pinSet = 1;
    fp->ContinueButton()->click();  // a token is held: no verification
    fp->RefreshList();
    fp->List()->selectRow(1);
    settle();
    Save(window.grab(), out + "/24-fingerprint-unlocked.png");
  }

  window.Shutdown();
  return 0;
}
