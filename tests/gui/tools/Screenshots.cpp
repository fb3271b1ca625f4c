// Writes PNG pictures of the companion's main states into a folder: no key,
// each virtual-key preset's product page, the features page, a message box,
// the About box, the HOTP page and its dialog, the TOTP page empty, with
// cards and without a search hit, the add-account and advanced dialogs, the
// FIDO2 and fingerprint pages with their dialogs, and the passkeys view.
// Runs on the offscreen platform against virtual keys.
#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QTest>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <tuple>

#include "companion/kit/KitResources.h"
#include "companion/kit/MessageBoxes.h"
#include "companion/logic/CompanionFidoAccess.h"
#include "companion/logic/CompanionKeyAccess.h"
#include "companion/logic/CompanionOtpAccess.h"
#include "companion/ui/AddAccountDialog.h"
#include "companion/ui/CFPAddAlias.h"
#include "companion/ui/CFPConfirm.h"
#include "companion/ui/CKeyDeskDlg.h"
#include "companion/ui/CVerifyOpion.h"
#include "companion/ui/CVerifyPIN.h"
#include "companion/ui/FIDOChangePin.h"
#include "companion/ui/FIDOSetPin.h"
#include "companion/ui/FidoPage.h"
#include "companion/ui/PasskeysView.h"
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
  // In the screen's pixels, so that a picture at a scale factor of 2 stays sharp.
  const qreal ratio = window.devicePixelRatioF();
  QPixmap canvas(both.size() * ratio);
  canvas.setDevicePixelRatio(ratio);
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

  // ---- the one-time-password pages ----
  window.RunMenuCommand(vireo::lumo::MenuCommand::Hotp);
  settle();
  Save(window.grab(), out + "/08-hotp.png");
  lumo::test::AnswerNextModal([&](QWidget* modal) {
    QTest::qWait(100);
    Save(WithModal(window, *modal), out + "/09-hotp-configure.png");
    modal->close();
  });
  window.OtpPage()->Configure();

  window.resize(940, 660);
  window.RunMenuCommand(vireo::lumo::MenuCommand::Totp);
  lumo::CTOTPProcess* totp = window.TotpPage();
  lumo::test::WaitUntil([&] { return !totp->WorkerRunning(); });
  settle();
  Save(window.grab(), out + "/10-totp-empty.png");
  {
    vireo::lumo::CompanionOtpAccess otp;
    const vireo::lumo::KeyHandle handle = window.Session().handle.load();
    struct Sample {
      const char* issuer;
      const char* name;
      int isTotp, period, digits, touch;
    };
    const Sample samples[] = {
        {"GitHub", "alice", 1, 30, 6, 0},        {"Example Co", "alice@example.com", 1, 30, 8, 0},
        {"VPN", "bob", 1, 30, 6, 1},             {"Bank", "counter", 0, 1, 6, 0},
        {"mail", "carol@example.org", 1, 60, 6, 0}, {"", "no-issuer", 1, 30, 6, 0},
        {"Cloud", "ops", 1, 30, 6, 0},
    };
    for (const Sample& sample : samples) {
      otp.AddAccount(handle, sample.name, sample.issuer, "GEZDGNBVGY3TQOJQ", sample.isTotp, 1,
                     static_cast<uint32_t>(sample.period), sample.digits, sample.touch);
    }
  }
  totp->Refresh(0);
  lumo::test::WaitUntil([&] { return !totp->WorkerRunning() && totp->List().Accounts().count > 0; });
  totp->ClickCard(2);
  settle();
  Save(window.grab(), out + "/11-totp-cards.png");
  QTest::keyClicks(totp->SearchBox(), QStringLiteral("zzz"));
  settle();
  Save(window.grab(), out + "/12-totp-search-none.png");
  QTest::keyClick(totp->SearchBox(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(totp->SearchBox(), Qt::Key_Backspace);

  lumo::test::AnswerNextModal([&](QWidget* modal) {
    QTest::qWait(100);
    auto* add = static_cast<lumo::CAddAcount*>(modal);
    add->IssuerEdit()->setText(QStringLiteral("Example"));
    add->NameEdit()->setText(QStringLiteral("dave"));
    add->SecretEdit()->SetAscii("not base32!");
    add->AddButton()->click();
    QTest::qWait(100);
    Save(WithModal(window, *modal), out + "/13-add-account.png");
    lumo::test::AnswerNextModal([&](QWidget* advanced) {
      QTest::qWait(100);
      Save(WithModal(window, *advanced), out + "/14-advanced-settings.png");
      advanced->close();
    });
    add->OpenAdvanced();
    modal->close();
  });
  totp->AddAccount();
  // ---- the FIDO2 and fingerprint pages and their dialogs ----
  {
    // The prompts wait for a touch that does not come while they are shown.
    bioKey.SetTouchMode(vireo::vk::TouchMode::Manual);
    window.RunMenuCommand(vireo::lumo::MenuCommand::FidoSettings);
    settle();
    Save(window.grab(), out + "/30-fido-page.png");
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
    shot(setPin, QStringLiteral("31-set-pin-mismatch.png"), [&](QDialog&) {
      QTest::keyClicks(setPin.PinEdit(), QStringLiteral("1234"));
      QTest::keyClicks(setPin.ConfirmEdit(), QStringLiteral("1243"));
      setPin.Submit();
    });
    lumo::FIDOChangePin changePin(window.FidoPage());
    shot(changePin, QStringLiteral("32-change-pin.png"),
         [&](QDialog&) { QTest::keyClicks(changePin.CurrentEdit(), QStringLiteral("1234")); });
    lumo::CVerifyPIN verifyPin(window.FingerprintPage());
    shot(verifyPin, QStringLiteral("33-verify-pin.png"));
    lumo::CVerifyOpion choice(window.FingerprintPage());
    shot(choice, QStringLiteral("34-verification-options.png"));
    lumo::CFPAddAlias alias(3, window.FingerprintPage());
    shot(alias, QStringLiteral("35-add-alias.png"));
    auto access = std::make_shared<vireo::lumo::CompanionFidoAccess>();
    int n = 36;
    for (auto mode : {vireo::lumo::PromptMode::Reset, vireo::lumo::PromptMode::VerifyFinger,
                      vireo::lumo::PromptMode::EnrollFinger, vireo::lumo::PromptMode::SetPin}) {
      vireo::lumo::TouchPromptRequest request;
      request.mode = mode;
      lumo::CFPConfirm prompt(access, window.Session().handle.load(), request, window.FidoPage());
      shot(prompt, QStringLiteral("%1-touch-prompt-%2.png").arg(n++).arg(static_cast<int>(mode)));
    }
    // Outcomes and progress as the workers report them.
    for (auto [mode, kind, value, name] :
         {std::tuple{vireo::lumo::PromptMode::EnrollFinger, 1, 2, "40-enrol-progress.png"},
          std::tuple{vireo::lumo::PromptMode::EnrollFinger, 0, 0, "41-enrol-all-set.png"},
          std::tuple{vireo::lumo::PromptMode::VerifyFinger, 1, 7, "42-verify-wrong-finger.png"}}) {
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
    Save(window.grab(), out + "/43-fingerprint-locked.png");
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
    Save(window.grab(), out + "/44-fingerprint-unlocked.png");
    environment.StopKey(bioKey);
    lumo::test::WaitUntil([&] { return !keyLoaded(); });
  }
  // ---- the passkeys view, with credentials python-fido2 made ----
  {
    vireo::vk::VirtualKey& key = environment.StartKey("ctaphid");
    lumo::test::WaitUntil(keyLoaded);
    const std::string script = std::string(VIREO_SOURCE_DIR) + "/tests/ctap/python_fido2_passkeys.py";
    const int made = std::system(("/usr/bin/python3 '" + script + "' make >/dev/null").c_str());
    // Plugged in again, the key is read with the PIN python-fido2 set.
    key.Unplug();
    lumo::test::WaitUntil([&] { return !keyLoaded(); });
    key.Plug();
    lumo::test::WaitUntil(keyLoaded);
    if (made != 0) {
      std::fprintf(stderr, "no passkeys picture: python-fido2 could not make the credentials (%d)\n", made);
    } else {
      window.RunMenuCommand(vireo::lumo::MenuCommand::FidoSettings);
      lumo::FidoProcess* fido = window.FidoPage();
      lumo::test::AnswerNextModal([](QWidget* modal) {
        auto* pin = qobject_cast<lumo::CVerifyPIN*>(modal);
        if (pin == nullptr) {
          std::fprintf(stderr, "no passkeys picture: a box came up instead of the PIN question\n");
          modal->close();
          return;
        }
        QTest::keyClicks(pin->PinEdit(), QStringLiteral("1234"));
        QTest::keyClick(pin->PinEdit(), Qt::Key_Return);
      });
      fido->PasskeysButton()->click();
      if (lumo::test::WaitUntil([&] { return fido->Passkeys()->List()->topLevelItemCount() > 0; })) {
        settle();
        Save(window.grab(), out + "/45-passkeys.png");
      }
    }
  }

  window.Shutdown();
  return 0;
}
