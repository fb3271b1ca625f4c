// After every way through the tool's PIN question ("ok", an empty "ok"
// refused and then "cancel", Escape, the close box, the key's removal),
// the PIN typed is gone from the process's writable memory, in UTF-8 and
// in UTF-16, and while the question is up the process is not dumpable.
//
// The host is this binary started again (main.cpp hands it to
// RunPinQuestionSecretsHost): the real dialog on the offscreen platform,
// typed into with key events, one character at a time.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "advconfig/ui/GetPin.h"
#include "support/StoppedHost.h"

namespace {

constexpr char kHostVariable[] = "VIREO_PIN_QUESTION_SECRETS_HOST";
constexpr char kPresent[] = "present:tool-pin-question";
constexpr const char* kPins[] = {"86420975", "97531864", "13572468", "24681357", "35792468"};

void Type(QWidget* widget, const char* text) {
  for (const char* c = text; *c != 0; ++c) QTest::keyClick(widget, *c);
}

void Require(bool condition, int code) {
  if (!condition) _exit(code);
}

struct Host {
  std::unique_ptr<advconfig::GetPin> dialog;  // kept after it closed, as exec's caller keeps it

  advconfig::GetPin* Open() {
    dialog = std::make_unique<advconfig::GetPin>();
    dialog->show();
    Require(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0, 19);  // undumpable while up
    return dialog.get();
  }
};

// The host never makes a string of a secret: a step names its secrets by
// pointers to the read-only literals; the test makes its needles from them.
struct Step {
  struct Check {
    const char* name;
    std::vector<const char*> secrets;
    std::vector<const char*> shown;
  } check;
  std::function<void(Host&)> run;
};

std::vector<Step> Steps() {
  std::vector<Step> steps;
  steps.push_back({{"ok", {kPins[0]}, {}}, [](Host& host) {
                     advconfig::GetPin* d = host.Open();
                     Type(d->PinEdit(), kPins[0]);
                     QTest::keyClick(d->PinEdit(), Qt::Key_Return);  // Enter answers "ok"
                     Require(d->result() == QDialog::Accepted, 20);
                     vireo::SecretBytes pin;
                     d->TakePin(pin);
                     Require(pin.size() == 8, 21);
                   }});
  steps.push_back({{"empty ok refused, then cancel", {kPins[1]}, {}}, [](Host& host) {
                     advconfig::GetPin* d = host.Open();
                     d->OkButton()->click();
                     Require(d->isVisible(), 22);
                     Type(d->PinEdit(), kPins[1]);
                     QTest::mouseClick(d->CancelButton(), Qt::LeftButton);
                     Require(!d->isVisible() && d->result() == QDialog::Rejected, 23);
                   }});
  steps.push_back({{"Escape", {kPins[2]}, {}}, [](Host& host) {
                     advconfig::GetPin* d = host.Open();
                     Type(d->PinEdit(), kPins[2]);
                     QTest::keyClick(d->PinEdit(), Qt::Key_Escape);
                     Require(!d->isVisible(), 24);
                   }});
  steps.push_back({{"close box", {kPins[3]}, {}}, [](Host& host) {
                     advconfig::GetPin* d = host.Open();
                     Type(d->PinEdit(), kPins[3]);
                     d->close();  // the window manager's close asks the same
                     Require(!d->isVisible(), 25);
                   }});
  steps.push_back({{"key removed", {kPins[4]}, {}}, [](Host& host) {
                     advconfig::GetPin* d = host.Open();
                     Type(d->PinEdit(), kPins[4]);
                     d->reject();  // what the window does when the key leaves
                     Require(!d->isVisible(), 26);
                   }});
  steps.push_back({{"question gone", {}, {}}, [](Host& host) {
                     host.dialog.reset();
                     Require(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1, 27);
                   }});
  return steps;
}

TEST(PinQuestionSecrets, GoneAfterEveryPath) {
  // While a PIN question is up the host is not dumpable: only a process
  // with CAP_SYS_PTRACE may read its memory then.
  if (geteuid() != 0) GTEST_SKIP() << "reading an undumpable process's memory needs CAP_SYS_PTRACE (run as root)";
  std::vector<vireo::test::HostStep> checks;
  for (const Step& step : Steps()) {
    checks.push_back({step.check.name, std::vector<std::string>(step.check.secrets.begin(), step.check.secrets.end()),
                      std::vector<std::string>(step.check.shown.begin(), step.check.shown.end())});
  }
  vireo::test::SearchHostAfterEachStep(kHostVariable, checks, kPresent);
}

}  // namespace

int RunPinQuestionSecretsHost(int argc, char** argv) {
  const int pipe = vireo::test::HostPipe(kHostVariable);
  if (pipe < 0) return 2;
  QApplication app(argc, argv);
  const QString present = QString::fromLatin1(kPresent);
  Host host;
  const std::vector<Step> steps = Steps();
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i].run(host);
    QApplication::processEvents();
    vireo::test::HostCheckpoint(pipe, static_cast<int>(i));
  }
  return present.isEmpty() ? 3 : 0;
}
