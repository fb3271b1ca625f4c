#include "companion/ui/Pages.h"

namespace lumo {

FidoProcess::FidoProcess(PageContext context, QWidget* parent)
    : MyCDialogEx(parent), context_(context) {
  SetSwallowEnter(true);  // Enter must never start a PIN or reset operation
}
void FidoProcess::RefreshButtons() { update(); }

FPProcess::FPProcess(PageContext context, QWidget* parent) : MyCDialogEx(parent), context_(context) {}
void FPProcess::RefreshList() { update(); }
void FPProcess::Lock() {}
void FPProcess::ForgetToken() {}
void FPProcess::OnKeyRemoved() {
  ForgetToken();
  Lock();
  CloseOpenDialog();
}

}  // namespace lumo
