/*
 * Turns each question from a flow into a dialog built on the stack, run through page_.RunModal and
 * read before it goes out of scope. The prompts that return bool take anything but Accepted as a
 * no, and then leave the caller's output arguments untouched. Key calls go to a worker thread
 * while a nested event loop keeps the window painting.
 */
#include "companion/ui/PagePrompts.h"

#include <QEventLoop>
#include <QThread>
#include <atomic>
#include <thread>

#include "companion/kit/MessageBoxes.h"
#include "companion/ui/CFPAddAlias.h"
#include "companion/ui/CFPConfirm.h"
#include "companion/ui/CVerifyOpion.h"
#include "companion/ui/CVerifyPIN.h"
#include "companion/ui/FIDOChangePin.h"
#include "companion/ui/FIDOSetPin.h"

namespace lumo {

namespace fl = vireo::lumo;

bool PagePrompts::AskNewPin(fl::PinText& pin) {
  FIDOSetPin dialog(&page_);
  if (page_.RunModal(dialog) != QDialog::Accepted) return false;
  dialog.TakePin(pin);
  return true;
}

bool PagePrompts::AskPinChange(fl::PinText& current, fl::PinText& fresh) {
  FIDOChangePin dialog(&page_);
  if (page_.RunModal(dialog) != QDialog::Accepted) return false;
  dialog.TakePins(current, fresh);
  return true;
}

bool PagePrompts::AskPin(fl::PinText& pin) {
  CVerifyPIN dialog(&page_);
  if (page_.RunModal(dialog) != QDialog::Accepted) return false;
  dialog.TakePin(pin);
  return true;
}

// RunModal's result is ignored here: Choice() is returned even when the dialog was closed without
// an answer, so the value itself must express that case.
fl::VerifyChoice PagePrompts::ChooseVerification() {
  CVerifyOpion dialog(&page_);
  page_.RunModal(dialog);
  return dialog.Choice();
}

bool PagePrompts::AskFingerprintName(int number, std::string& name) {
  CFPAddAlias dialog(number, &page_);
  if (page_.RunModal(dialog) != QDialog::Accepted) return false;
  name = dialog.Name();
  return true;
}

bool PagePrompts::Ask(const fl::Question& question) {
  CPostMsg box(&page_);
  box.SetTitle(QString::fromStdString(question.title));
  box.SetText(QString::fromStdString(question.text));
  box.SetIcon(question.icon);
  box.SetButtonLabels(QString::fromStdString(question.okLabel), QString::fromStdString(question.cancelLabel));
  return page_.RunModal(box) == QDialog::Accepted;
}

void PagePrompts::Show(const fl::Notice& notice) {
  CCommonMsg box(&page_);
  box.SetTitle(QString::fromStdString(notice.title));
  box.SetText(QString::fromStdString(notice.text));
  box.SetError(notice.error);
  page_.RunModal(box);
  // What lay under the box is drawn afresh.
  page_.update();
}

// The session's handle is loaded once, as the dialog is built; a later change of the handle does
// not reach this prompt. Result and token are both copied out however the dialog ended.
void PagePrompts::RunTouchPrompt(const fl::TouchPromptRequest& request, fl::TouchPromptResult& result) {
  CFPConfirm dialog(access_, session_.handle.load(), request, &page_);
  page_.RunModal(dialog);
  result.result = dialog.Result();
  dialog.TakeToken(result.token);
}

uint32_t PagePrompts::RunKeyCall(const std::function<uint32_t()>& call) { return RunOffWindowThread(call); }

// Blocks the calling thread without handling events, unlike RunKeyCall.
void PagePrompts::Pause(std::chrono::milliseconds duration) { QThread::msleep(duration.count()); }

uint32_t RunOffWindowThread(const std::function<uint32_t()>& call) {
  QEventLoop loop;
  std::atomic<bool> done{false};
  uint32_t rc = 0;
  // An exception escaping `call` on this thread would end the process, so failures have to come
  // back as the return code.
  std::thread worker([&] {
    rc = call();
    done.store(true);
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  // The quit may be queued before the loop runs; the flag covers that.
  while (!done.load()) loop.exec(QEventLoop::ExcludeUserInputEvents);
  // The worker still uses loop after setting done, so it must have ended before the locals it
  // captured by reference are destroyed. The join also makes its write to rc visible here.
  worker.join();
  return rc;
}

}  // namespace lumo
