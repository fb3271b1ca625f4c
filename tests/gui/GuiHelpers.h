// Helpers for driving real widgets: wait for a condition while the event
// loop runs, and answer the next modal box.
#pragma once
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "secretentry/SecretEdit.h"

namespace lumo::test {

// Types `text` into a secret edit as a person does, over whatever it held.
inline void TypeSecret(vireo::entry::SecretEdit* edit, const QString& text) {
  edit->Wipe();
  QTest::keyClicks(edit, text);
}

// What a secret edit holds, as UTF-8.
inline std::string SecretText(const vireo::entry::SecretEdit* edit) {
  vireo::SecretBytes bytes;
  edit->CopyUtf8(bytes);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Runs the event loop until `done` or the generous time-out (the machine
// may be loaded; a pass never depends on speed).
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout.count()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// When a modal dialog comes up, hands it to `answer` (which should end it).
// Polls from the event loop, so it works from inside exec(). The poll ends
// once it has answered; a test that expects no dialog deletes it through
// the returned pointer.
inline QPointer<QTimer> AnswerNextModal(std::function<void(QWidget*)> answer) {
  auto* timer = new QTimer;
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer, answer = std::move(answer)] {
    if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal->isVisible()) {
      timer->stop();
      timer->deleteLater();
      answer(modal);
    }
  });
  timer->start();
  return timer;
}

}  // namespace lumo::test
