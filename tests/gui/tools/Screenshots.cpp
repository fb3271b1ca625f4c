// Writes PNG pictures of the companion's main states into a folder: no key,
// each virtual-key preset's product page, the features page, a message box,
// the About box, the HOTP page and its dialog, the TOTP page empty, with
// cards and without a search hit, and the add-account and advanced dialogs.
// Runs on the offscreen platform against virtual keys.
#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QTest>
#include <cstdio>
#include <memory>

#include "companion/kit/KitResources.h"
#include "companion/kit/MessageBoxes.h"
#include "companion/logic/CompanionKeyAccess.h"
#include "companion/logic/CompanionOtpAccess.h"
#include "companion/ui/AddAccountDialog.h"
#include "companion/ui/CKeyDeskDlg.h"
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

  environment.StartKey("bio");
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
    add->SecretEdit()->setText(QStringLiteral("not base32!"));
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

  window.Shutdown();
  return 0;
}
