// Base of the main window's pages: a white page that keeps Enter and Esc to
// itself (Enter clicks the focused button, Esc does nothing unless allowed)
// and remembers the one modal box it shows, so that the window can close it
// when the key is pulled out.
#pragma once
#include <QDialog>
#include <QPointer>
#include <QWidget>

namespace lumo {

class MyCDialogEx : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kClientWidth = 500;
  static constexpr int kClientHeight = 450;

  explicit MyCDialogEx(QWidget* parent = nullptr);
  ~MyCDialogEx() override;

  void SetAllowEsc(bool allow) { allowEsc_ = allow; }
  // Enter on this page does nothing at all (the FIDO2 page wants that).
  void SetSwallowEnter(bool swallow) { swallowEnter_ = swallow; }

  // Runs `dialog` modally as this page's open dialog; returns its result.
  int RunModal(QDialog& dialog);
  QDialog* OpenDialog() const { return openDialog_; }
  // Closes the open dialog (it ends with its cancel result) and forgets it.
  void CloseOpenDialog();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool allowEsc_ = false;
  bool swallowEnter_ = false;
  QPointer<QDialog> openDialog_;
};

}  // namespace lumo
