// The fingerprint page: locked until the user has verified once (by PIN or
// finger), then the list of fingerprints with add, test, rename in place
// and delete. The token from the verification is forgotten after 30
// seconds without activity.
#pragma once
#include <QLineEdit>

#include "companion/kit/CButtonEx.h"
#include "companion/kit/CXColorStatic.h"
#include "companion/kit/MyCDialogEx.h"
#include "companion/logic/FingerprintFlow.h"
#include "companion/logic/VerificationToken.h"
#include "companion/ui/CMyListCtrl.h"
#include "companion/ui/PageContext.h"

namespace lumo {

class FPProcess : public MyCDialogEx {
  Q_OBJECT

 public:
  FPProcess(PageContext context, QWidget* parent = nullptr);
  ~FPProcess() override;

  void RefreshList();
  // Back to the locked view.
  void Lock();
  // Drops the verification token.
  void ForgetToken();
  void OnKeyRemoved();

  vireo::lumo::PageView View() const { return view_; }
  vireo::lumo::VerificationToken& Token() { return token_; }
  CButtonEx* AddButton() const { return add_; }
  CButtonEx* TestButton() const { return test_; }
  CButtonEx* ContinueButton() const { return continue_; }
  CMyListCtrl* List() const { return list_; }
  QLineEdit* RenameEdit() const { return renameEdit_; }
  CXColorStatic* Heading() const { return heading_; }
  CXColorStatic* Hint() const { return hint_; }

 public slots:
  void Continue();
  void Add();
  void Test();
  void StartRename(int row);
  void CommitRename();
  void Delete(int row);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Unlock();
  void Apply(const vireo::lumo::PageUpdate& update);
  template <typename Operation>
  void Run(Operation operation);

  PageContext context_;
  vireo::lumo::VerificationToken token_;
  vireo::lumo::PageView view_ = vireo::lumo::PageView::Locked;
  CButtonEx* add_;
  CButtonEx* test_;
  CMyListCtrl* list_;
  QLineEdit* renameEdit_;
  CXColorStatic* heading_;
  CXColorStatic* hint_;
  CButtonEx* continue_;
  int renameRow_ = -1;
  bool initialised_ = false;
};

}  // namespace lumo
