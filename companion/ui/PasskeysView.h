// The passkeys view of the FIDO2 page: it covers the page while open, shows
// the key's discoverable credentials grouped by website with their user
// names and the counts saved and left, and deletes one after a
// confirmation. Keyboard: Tab between the list and the buttons, the arrows
// in the list, Delete on a passkey's row, Enter or Space on a button,
// Escape back to the page. Decisions are PasskeysFlow's; the PIN token is
// held as the fingerprint page holds its own.
#pragma once
#include <QTreeWidget>

#include "companion/kit/CButtonEx.h"
#include "companion/kit/CXColorStatic.h"
#include "companion/kit/MyCDialogEx.h"
#include "companion/logic/PasskeysFlow.h"
#include "companion/logic/VerificationToken.h"
#include "companion/ui/PageContext.h"

namespace lumo {

class PasskeysView : public MyCDialogEx {
  Q_OBJECT

 public:
  PasskeysView(PageContext context, QWidget* parent = nullptr);
  ~PasskeysView() override;

  // Shows the view over its page and lists the passkeys (verifying by PIN
  // first when no token is held); hides it again when that fails.
  void Open();
  // Back to the page: the token and the list are dropped.
  void Leave();
  void OnKeyRemoved();

  const vireo::lumo::PasskeysModel& Model() const { return model_; }
  vireo::lumo::VerificationToken& Token() { return token_; }
  QTreeWidget* List() const { return list_; }
  CButtonEx* DeleteButton() const { return delete_; }
  CButtonEx* BackButton() const { return back_; }
  CXColorStatic* Counts() const { return counts_; }

 public slots:
  // Deletes the passkey of the current row (nothing on a website's row).
  void DeleteCurrent();

 signals:
  void left();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Redraws the list; the current row becomes the passkey at `current` in
  // the model's list (the last one when there are fewer).
  void ShowModel(int current = 0);
  void UpdateButtons();

  PageContext context_;
  vireo::lumo::VerificationToken token_;
  vireo::lumo::PasskeysModel model_;
  CXColorStatic* heading_;
  CXColorStatic* counts_;
  QTreeWidget* list_;
  CButtonEx* delete_;
  CButtonEx* back_;
};

}  // namespace lumo
