// Answers the companion's modal dialogs by type, one after the other, as a
// person would: each answer waits for the next visible modal dialog of its
// type that has not been answered yet.
#pragma once
#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <deque>
#include <vector>

namespace lumo::test {

class DialogDriver {
 public:
  // The next modal of type T is handed to `answer` (which should end it, or
  // leave it for a later answer). Answers are taken in the order given.
  // An optional answer is dropped when a dialog of another type comes
  // first (a dialog that may close before anyone sees it).
  template <typename T>
  void Then(std::function<void(T*)> answer, bool optional = false) {
    steps_->push_back(Step{[answer = std::move(answer)](QWidget* modal) {
                             auto* typed = qobject_cast<T*>(modal);
                             if (typed == nullptr) return false;
                             answer(typed);
                             return true;
                           },
                           optional});
    Arm();
  }
  // Whether every answer has been given.
  bool Done() const { return steps_->empty(); }

 private:
  struct Step {
    std::function<bool(QWidget*)> answer;
    bool optional = false;
  };

  void Arm() {
    if (timer_) return;
    timer_ = new QTimer;
    timer_->setInterval(20);
    auto steps = steps_;
    auto answered = answered_;
    QObject::connect(timer_, &QTimer::timeout, [steps, answered] {
      if (steps->empty()) return;
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr || !modal->isVisible()) return;
      // A dialog answered but not yet gone is skipped; a new one that
      // happens to take a destroyed one's address is not.
      for (const QPointer<QWidget>& done : *answered) {
        if (done == modal) return;
      }
      // A step whose type does not match leaves the dialog to its own code;
      // optional steps that do not match are passed over.
      while (!steps->empty()) {
        Step step = steps->front();
        if (step.answer(modal)) {
          answered->push_back(modal);
          steps->pop_front();
          return;
        }
        if (!step.optional) return;
        steps->pop_front();
      }
    });
    timer_->start();
  }

 public:
  ~DialogDriver() { delete timer_; }

 private:
  std::shared_ptr<std::deque<Step>> steps_ = std::make_shared<std::deque<Step>>();
  std::shared_ptr<std::vector<QPointer<QWidget>>> answered_ = std::make_shared<std::vector<QPointer<QWidget>>>();
  QTimer* timer_ = nullptr;
};

}  // namespace lumo::test
