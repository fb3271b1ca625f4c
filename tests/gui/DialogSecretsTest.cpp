// After every way through the companion's PIN dialogs, the HOTP configure
// dialog and the add-account dialog (accepted, refused and tried again,
// "« return", the close box, Escape, closed on the key's removal), the PIN
// or secret typed is gone from the process's writable memory, in UTF-8 and
// in UTF-16; while a dialog still shows a secret, only its edit holds it.
// The same holds for an account read from a QR image by the real helper:
// its otpauth URI and its secret (as text and as bytes) are gone after
// every path, refusals of the parser and of the key included.
//
// The host is this binary started again (main.cpp hands it to
// RunDialogSecretsHost): real widgets on the offscreen platform, typed
// into with key events, one character at a time as a keyboard sends them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "companion/kit/KitResources.h"
#include "companion/kit/MessageBoxes.h"
#include "companion/logic/CompanionSession.h"
#include "companion/logic/OtpAccess.h"
#include "companion/logic/TotpList.h"
#include "companion/ui/AddAccountDialog.h"
#include "companion/ui/CVerifyPIN.h"
#include "companion/ui/FIDOChangePin.h"
#include "companion/ui/FIDOSetPin.h"
#include "companion/ui/HotpPage.h"
#include "gui/FidoFakes.h"
#include "gui/GuiHelpers.h"
#include "support/Result.h"
#include "support/StoppedHost.h"
#include "tinycrypto/Base32.h"

namespace {

constexpr char kHostVariable[] = "LUMO_DIALOG_SECRETS_HOST";
constexpr char kPresent[] = "present:lumo-dialog-secrets";

// Secrets of the steps: PINs, typed and generated Base32 secrets. Each is
// typed once, so a finding names the path that left it.
constexpr const char* kPins[] = {"86420975", "97531864", "13572468", "24681357", "35792468", "46813579",
                                 "57924680", "68035791", "79146802", "80257913", "91368024", "02479135"};
constexpr char kTypedHotp[] = "GEZDGNBVGY3TQOJQ";
constexpr char kWrittenHotp[] = "MFRGGZDFMZTWQ2LK";
constexpr char kSeed[] = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXQ";
constexpr char kFailedAccount[] = "ONSWG4TFOQQGC3TE";
constexpr char kAddedAccount[] = "NBSWY3DPO5XXE3DE";
constexpr char kLeftAccount[] = "KRUGS4ZANFZSAYLN";

// The QR images of the import steps, made by the test with qrencode into
// the folder this variable names (unset: no import steps).
constexpr char kQrFolderVariable[] = "LUMO_DIALOG_SECRETS_QR";
struct QrAccount {
  const char* uri;
  const char* secret;  // the Base32 text inside the URI
};
constexpr QrAccount kQrAccounts[] = {
    {"otpauth://totp/Qr%20Lab:ada@example.com?secret=AHURZPQFWX5WSTS5F4QJ46YJQOOGIX4S&issuer=Qr%20Lab&digits=8",
     "AHURZPQFWX5WSTS5F4QJ46YJQOOGIX4S"},
    {"otpauth://totp/Qr%20Lab:bo?secret=LUSXUVAHY3XJTEGGKDKMLQIQAH3NPMOH&algorithm=SHA256",
     "LUSXUVAHY3XJTEGGKDKMLQIQAH3NPMOH"},
    {"otpauth://totp/Qr%20Lab:cy?secret=QUXWDJW353CE5O4KFYWTZSS76KAH236S&algorithm=SHA512",
     "QUXWDJW353CE5O4KFYWTZSS76KAH236S"},
    {"otpauth://hotp/Qr%20Lab:listed?secret=V6BZIREH6JWG4BPEULVHAUBSZMWOOZ5P&counter=0",
     "V6BZIREH6JWG4BPEULVHAUBSZMWOOZ5P"},
    {"otpauth://totp/ed?period=60&secret=7PDXT3OANKRSDKUYKOE4UFV4OO3X24EA", "7PDXT3OANKRSDKUYKOE4UFV4OO3X24EA"},
};
// kQrAccounts[3] is an account the TOTP page lists already.
constexpr char kListedIssuer[] = "Qr Lab";
constexpr char kListedName[] = "listed";

// What the host shares between its steps.
struct Host {
  vireo::lumo::CompanionSession session;
  lumo::test::FakeKeyAccess keys;
  std::shared_ptr<lumo::test::FakeOtpAccess> otp = std::make_shared<lumo::test::FakeOtpAccess>(kSeed);
  vireo::lumo::TotpList list;
  // The dialog of the step, kept alive after it closed (as a page's dialog
  // lives on after exec returns) or while it stays open.
  std::unique_ptr<QDialog> dialog;

  lumo::PageContext Context() { return lumo::PageContext{session, keys, otp, nullptr}; }
};

// One character at a time, as a keyboard sends them: no string of the
// secret is made here.
void Type(QWidget* widget, const char* text) {
  for (const char* c = text; *c != 0; ++c) QTest::keyClick(widget, *c);
}

void Require(bool condition, int code) {
  if (!condition) _exit(code);
}

// Closes the message box that the step's action brings up (and nothing
// else: the dialog under it is modal too).
void AnswerBox() {
  auto* timer = new QTimer;
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer] {
    if (auto* box = qobject_cast<lumo::CMsgFrame*>(QApplication::activeModalWidget()); box != nullptr && box->isVisible()) {
      timer->stop();
      timer->deleteLater();
      box->close();
    }
  });
  timer->start();
}

void ClickCloseBox(QWidget* dialog) {
  QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(dialog->width() - 35, 22));
}

template <class Dialog, class... Args>
Dialog* Open(Host& host, Args&&... args) {
  host.dialog.reset();
  auto* dialog = new Dialog(std::forward<Args>(args)...);
  host.dialog.reset(dialog);
  dialog->show();
  return dialog;
}

// The host never makes a string of a secret: a step names its secrets by
// pointers to the read-only literals; the test makes its needles from them.
struct Step {
  struct Check {
    const char* name;
    std::vector<const char*> secrets;
    std::vector<const char*> shown;
    // Base32 secrets whose decoded bytes are searched for as well.
    std::vector<const char*> decoded = {};
  } check;
  std::function<void(Host&)> run;
};

// The dialog's next QR import reads kQrAccounts[index]'s image.
void ReadQr(lumo::CAddAcount* dialog, size_t index) {
  const char* folder = std::getenv(kQrFolderVariable);
  Require(folder != nullptr && dialog->QrButton()->isVisible(), 40);
  const std::string image = std::string(folder) + "/" + std::to_string(index) + ".png";
  lumo::CAddAcount::SetQrSourceForTesting([image] { return vireo::ScanQrCodes(image); });
  QTest::mouseClick(dialog->QrButton(), Qt::LeftButton, {}, QPoint(10, 10));
  lumo::CAddAcount::SetQrSourceForTesting({});
}

Step::Check QrCheck(const char* name, std::vector<size_t> imported, std::vector<size_t> shown) {
  Step::Check check{name, {}, {}};
  for (size_t i : imported) {
    check.secrets.insert(check.secrets.end(), {kQrAccounts[i].uri, kQrAccounts[i].secret});
    check.decoded.push_back(kQrAccounts[i].secret);
  }
  for (size_t i : shown) check.shown.push_back(kQrAccounts[i].secret);
  return check;
}

// Imports from QR images: shown and added; refused by the key, then
// "« return"; refused by the parser; an account the page lists already, not
// overwritten, then Escape; imported, then the key removed.
void AddQrSteps(std::vector<Step>& steps) {
  steps.push_back({QrCheck("add account: QR imported, still open", {0}, {0}), [](Host& host) {
                     auto* d = Open<lumo::CAddAcount>(host, host.Context(), host.list);
                     ReadQr(d, 0);
                     Require(d->NameEdit()->text() == QStringLiteral("ada@example.com") &&
                                 d->SecretEdit()->Characters() == 32,
                             41);
                   }});
  steps.push_back({QrCheck("add account: QR imported, added", {}, {}), [](Host& host) {
                     auto* d = static_cast<lumo::CAddAcount*>(host.dialog.get());
                     host.otp->result = 0;
                     QTest::mouseClick(d->AddButton(), Qt::LeftButton, {}, QPoint(10, 10));
                     Require(d->Result() == 0 && d->result() == QDialog::Accepted, 42);
                   }});
  steps.push_back({QrCheck("add account: QR imported, refused by the key, still open", {1}, {1}), [](Host& host) {
                     auto* d = Open<lumo::CAddAcount>(host, host.Context(), host.list);
                     ReadQr(d, 1);
                     host.otp->result = 0x6A84;
                     AnswerBox();
                     QTest::mouseClick(d->AddButton(), Qt::LeftButton, {}, QPoint(10, 10));
                     Require(d->isVisible() && d->Result() == -1 && d->SecretEdit()->Characters() == 32, 43);
                   }});
  steps.push_back({QrCheck("add account: QR imported, \"« return\"", {}, {}), [](Host& host) {
                     auto* d = static_cast<lumo::CAddAcount*>(host.dialog.get());
                     QTest::mouseClick(d->ReturnButton(), Qt::LeftButton, {}, QPoint(10, 10));
                     Require(!d->isVisible() && d->Result() == -1, 44);
                   }});
  steps.push_back({QrCheck("add account: QR refused by the parser", {2}, {}), [](Host& host) {
                     auto* d = Open<lumo::CAddAcount>(host, host.Context(), host.list);
                     AnswerBox();
                     ReadQr(d, 2);
                     Require(d->isVisible() && d->NameEdit()->text().isEmpty() && d->SecretEdit()->IsEmpty(), 45);
                   }});
  steps.push_back({QrCheck("add account: QR imported, listed already, not overwritten", {3}, {3}), [](Host& host) {
                     auto* d = static_cast<lumo::CAddAcount*>(host.dialog.get());
                     ReadQr(d, 3);
                     Require(host.list.ContainsAccount(kListedName, kListedIssuer), 46);
                     host.otp->result = 0;
                     AnswerBox();  // the question whether to overwrite: closed, so not
                     QTest::mouseClick(d->AddButton(), Qt::LeftButton, {}, QPoint(10, 10));
                     Require(d->isVisible() && d->Result() == -1, 47);
                   }});
  steps.push_back({QrCheck("add account: QR imported, Escape", {}, {}), [](Host& host) {
                     auto* d = static_cast<lumo::CAddAcount*>(host.dialog.get());
                     QTest::keyClick(d, Qt::Key_Escape);
                     Require(!d->isVisible() && d->Result() == -1, 48);
                   }});
  steps.push_back({QrCheck("add account: QR imported, key removed", {4}, {}), [](Host& host) {
                     auto* d = Open<lumo::CAddAcount>(host, host.Context(), host.list);
                     ReadQr(d, 4);
                     Require(d->SecretEdit()->Characters() == 32, 49);
                     d->close();
                     Require(!d->isVisible(), 50);
                   }});
}

std::vector<Step> Steps() {
  using vireo::lumo::PinText;
  std::vector<Step> steps;
  steps.push_back({{"set PIN: OK", {kPins[0]}, {}}, [](Host& host) {
                     auto* d = Open<lumo::FIDOSetPin>(host);
                     Type(d->PinEdit(), kPins[0]);
                     Type(d->ConfirmEdit(), kPins[0]);
                     QTest::keyClick(d->ConfirmEdit(), Qt::Key_Return);
                     Require(d->result() == QDialog::Accepted, 20);
                     PinText pin;
                     d->TakePin(pin);
                   }});
  steps.push_back({{"set PIN: \"Set PIN failed!\", still open", {kPins[1], kPins[2]}, {}}, [](Host& host) {
                     auto* d = Open<lumo::FIDOSetPin>(host);
                     Type(d->PinEdit(), kPins[1]);
                     Type(d->ConfirmEdit(), kPins[2]);
                     QTest::keyClick(d->ConfirmEdit(), Qt::Key_Return);
                     Require(d->isVisible() && d->FailureShown(), 21);
                   }});
  steps.push_back({{"set PIN: tried again, OK", {kPins[3]}, {}}, [](Host& host) {
                     auto* d = static_cast<lumo::FIDOSetPin*>(host.dialog.get());
                     Type(d->PinEdit(), kPins[3]);
                     Type(d->ConfirmEdit(), kPins[3]);
                     QTest::keyClick(d->SetButton(), Qt::Key_Return);
                     Require(d->result() == QDialog::Accepted, 22);
                     PinText pin;
                     d->TakePin(pin);
                   }});
  steps.push_back({{"set PIN: \"« return\"", {kPins[4]}, {}}, [](Host& host) {
                     auto* d = Open<lumo::FIDOSetPin>(host);
                     Type(d->PinEdit(), kPins[4]);
                     Type(d->ConfirmEdit(), kPins[4]);
                     QTest::mouseClick(d->ReturnButton(), Qt::LeftButton);
                     Require(!d->isVisible() && d->result() == QDialog::Rejected, 23);
                   }});
  steps.push_back({{"change PIN: refused, tried again, OK", {kPins[5], kPins[6], kPins[7]}, {}}, [](Host& host) {
                     auto* d = Open<lumo::FIDOChangePin>(host);
                     Type(d->CurrentEdit(), kPins[5]);
                     Type(d->PinEdit(), kPins[6]);
                     Type(d->ConfirmEdit(), kPins[7]);
                     QTest::keyClick(d->ConfirmEdit(), Qt::Key_Return);
                     Require(d->isVisible(), 24);
                     Type(d->PinEdit(), kPins[6]);
                     Type(d->ConfirmEdit(), kPins[6]);
                     QTest::keyClick(d->ConfirmEdit(), Qt::Key_Return);
                     Require(d->result() == QDialog::Accepted, 25);
                     PinText current, fresh;
                     d->TakePins(current, fresh);
                   }});
  steps.push_back({{"change PIN: Escape", {kPins[8]}, {}}, [](Host& host) {
                     auto* d = Open<lumo::FIDOChangePin>(host);
                     Type(d->CurrentEdit(), kPins[8]);
                     Type(d->PinEdit(), kPins[8]);
                     QTest::keyClick(d->PinEdit(), Qt::Key_Escape);
                     Require(!d->isVisible(), 26);
                   }});
  steps.push_back({{"verify PIN: OK", {kPins[9]}, {}}, [](Host& host) {
                     auto* d = Open<lumo::CVerifyPIN>(host);
                     Type(d->PinEdit(), kPins[9]);
                     QTest::keyClick(d->PinEdit(), Qt::Key_Return);
                     Require(d->result() == QDialog::Accepted, 27);
                     PinText pin;
                     d->TakePin(pin);
                   }});
  steps.push_back({{"verify PIN: close box", {kPins[10]}, {}}, [](Host& host) {
                     auto* d = Open<lumo::CVerifyPIN>(host);
                     Type(d->PinEdit(), kPins[10]);
                     ClickCloseBox(d);
                     Require(!d->isVisible() && d->result() == QDialog::Rejected, 28);
                   }});
  steps.push_back({{"verify PIN: key removed", {kPins[11]}, {}}, [](Host& host) {
                     auto* d = Open<lumo::CVerifyPIN>(host);
                     Type(d->PinEdit(), kPins[11]);
                     d->close();  // what the page does when the key leaves
                     Require(!d->isVisible(), 29);
                   }});
  steps.push_back({{"HOTP: write failed, still open", {kTypedHotp}, {kTypedHotp}}, [](Host& host) {
                     auto* d = Open<lumo::OTPConfigure>(host, host.Context());
                     QTest::mouseClick(d->SecretEdit(), Qt::LeftButton);
                     Type(d->SecretEdit(), kTypedHotp);
                     // Refused by the key: the slot is as it was and the dialog stays for a retry.
                     host.otp->result = vireo::result::kStatusWordBase | 0x6A80;
                     AnswerBox();
                     QTest::mouseClick(d->SaveButton(), Qt::LeftButton, {}, QPoint(10, 10));
                     Require(d->isVisible(), 30);
                   }});
  steps.push_back({{"HOTP: \"« return\"", {}, {}}, [](Host& host) {
                     auto* d = static_cast<lumo::OTPConfigure*>(host.dialog.get());
                     QTest::mouseClick(d->ReturnButton(), Qt::LeftButton, {}, QPoint(10, 10));
                     Require(!d->isVisible(), 31);
                   }});
  steps.push_back({{"HOTP: generated, key removed", {kSeed}, {}}, [](Host& host) {
                     auto* d = Open<lumo::OTPConfigure>(host, host.Context());
                     QTest::mouseClick(d->RandomButton(), Qt::LeftButton, {}, QPoint(10, 10));
                     Require(d->SecretEdit()->Characters() == 32, 32);
                     d->close();
                     Require(!d->isVisible(), 33);
                   }});
  steps.push_back({{"HOTP: written", {kWrittenHotp}, {}}, [](Host& host) {
                     auto* d = Open<lumo::OTPConfigure>(host, host.Context());
                     QTest::mouseClick(d->SecretEdit(), Qt::LeftButton);
                     Type(d->SecretEdit(), kWrittenHotp);
                     host.otp->result = 0;
                     AnswerBox();
                     QTest::mouseClick(d->SaveButton(), Qt::LeftButton, {}, QPoint(10, 10));
                     Require(d->result() == QDialog::Accepted, 34);
                   }});
  steps.push_back({{"add account: failed, still open", {kFailedAccount}, {kFailedAccount}}, [](Host& host) {
                     auto* d = Open<lumo::CAddAcount>(host, host.Context(), host.list);
                     Type(d->NameEdit(), "alice");
                     Type(d->SecretEdit(), kFailedAccount);
                     host.otp->result = 0x6A80;
                     AnswerBox();
                     QTest::mouseClick(d->AddButton(), Qt::LeftButton, {}, QPoint(10, 10));
                     Require(d->isVisible() && d->Result() == -1, 35);
                   }});
  steps.push_back({{"add account: \"« return\"", {}, {}}, [](Host& host) {
                     auto* d = static_cast<lumo::CAddAcount*>(host.dialog.get());
                     QTest::mouseClick(d->ReturnButton(), Qt::LeftButton, {}, QPoint(10, 10));
                     Require(!d->isVisible(), 36);
                   }});
  steps.push_back({{"add account: added", {kAddedAccount}, {}}, [](Host& host) {
                     auto* d = Open<lumo::CAddAcount>(host, host.Context(), host.list);
                     Type(d->NameEdit(), "bob");
                     Type(d->SecretEdit(), kAddedAccount);
                     host.otp->result = 0;
                     QTest::mouseClick(d->AddButton(), Qt::LeftButton, {}, QPoint(10, 10));
                     Require(d->Result() == 0 && d->result() == QDialog::Accepted, 37);
                   }});
  steps.push_back({{"add account: key removed", {kLeftAccount}, {}}, [](Host& host) {
                     auto* d = Open<lumo::CAddAcount>(host, host.Context(), host.list);
                     Type(d->NameEdit(), "carol");
                     Type(d->SecretEdit(), kLeftAccount);
                     d->close();
                     Require(!d->isVisible(), 38);
                   }});
  if (std::getenv(kQrFolderVariable) != nullptr) AddQrSteps(steps);
  steps.push_back({{"all dialogs gone", {}, {}}, [](Host& host) { host.dialog.reset(); }});
  return steps;
}

#ifdef VIREO_QR_BIN
// The import steps' images, in a folder removed with the object; none
// without qrencode (the import steps are then left out).
class QrImages {
 public:
  QrImages() {
    char pattern[] = "/tmp/lumo-dialog-qr-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    for (size_t i = 0; i < std::size(kQrAccounts); ++i) {
      const std::string image = folder_ + "/" + std::to_string(i) + ".png";
      const pid_t pid = fork();
      if (pid == 0) {
        execlp("qrencode", "qrencode", "-o", image.c_str(), kQrAccounts[i].uri, static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) made_ = false;
    }
    if (made_) setenv(kQrFolderVariable, folder_.c_str(), 1);
  }
  ~QrImages() {
    unsetenv(kQrFolderVariable);
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  QrImages(const QrImages&) = delete;
  QrImages& operator=(const QrImages&) = delete;
  bool Made() const { return !folder_.empty() && made_; }

 private:
  std::string folder_;
  bool made_ = true;
};
#endif

std::vector<uint8_t> Decoded(const char* base32) {
  std::vector<uint8_t> bytes(std::strlen(base32));
  size_t count = bytes.size();
  vireo::Base32Decode(base32, std::strlen(base32), bytes.data(), &count);
  bytes.resize(count);
  return bytes;
}

TEST(DialogSecrets, GoneAfterEveryDialogPath) {
  // While a PIN question is up the host is not dumpable: only a process
  // with CAP_SYS_PTRACE may read its memory then.
  if (geteuid() != 0) GTEST_SKIP() << "reading an undumpable process's memory needs CAP_SYS_PTRACE (run as root)";
#ifdef VIREO_QR_BIN
  // The host finds the images through the environment it inherits.
  const QrImages images;
  setenv(vireo::kQrHelperVariable, VIREO_QR_BIN, 1);
  if (!images.Made()) std::fprintf(stderr, "qrencode is not installed: no QR import steps\n");
#endif
  std::vector<vireo::test::HostStep> checks;
  for (const Step& step : Steps()) {
    vireo::test::HostStep check{step.check.name,
                                std::vector<std::string>(step.check.secrets.begin(), step.check.secrets.end()),
                                std::vector<std::string>(step.check.shown.begin(), step.check.shown.end())};
    for (const char* secret : step.check.decoded) check.bytes.push_back({std::string(secret) + " decoded", Decoded(secret)});
    checks.push_back(std::move(check));
  }
  vireo::test::SearchHostAfterEachStep(kHostVariable, checks, kPresent);
#ifdef VIREO_QR_BIN
  unsetenv(vireo::kQrHelperVariable);
#endif
}

}  // namespace

// The host's side, run instead of the tests when the variable is set.
int RunDialogSecretsHost(int argc, char** argv) {
  const int pipe = vireo::test::HostPipe(kHostVariable);
  if (pipe < 0) return 2;
  QApplication app(argc, argv);
  lumo::InitKitResources();
  const QString present = QString::fromLatin1(kPresent);
  Host host;
  host.session.handle = 1;
  {
    // The account of the "listed already" import step.
    auto listed = std::make_unique<vireo::OTPAccountList>();
    listed->count = 1;
    std::strncpy(listed->accounts[0].issuer, kListedIssuer, sizeof listed->accounts[0].issuer - 1);
    std::strncpy(listed->accounts[0].name, kListedName, sizeof listed->accounts[0].name - 1);
    host.list.Reload(*listed);
  }
  const std::vector<Step> steps = Steps();
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i].run(host);
    QApplication::processEvents();
    vireo::test::HostCheckpoint(pipe, static_cast<int>(i));
  }
  return present.isEmpty() ? 3 : 0;
}
