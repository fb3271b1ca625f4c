#include "companion/ui/Pages.h"

namespace lumo {

OTPProcess::OTPProcess(PageContext context, QWidget* parent) : MyCDialogEx(parent), context_(context) {}
void OTPProcess::RefreshButtons() { update(); }
void OTPProcess::SyncKeypadOption() {}

FPProcess::FPProcess(PageContext context, QWidget* parent) : MyCDialogEx(parent), context_(context) {}
void FPProcess::RefreshList() { update(); }
void FPProcess::Lock() {}
void FPProcess::ForgetToken() {}
void FPProcess::OnKeyRemoved() {
  ForgetToken();
  Lock();
  CloseOpenDialog();
}

CTOTPProcess::CTOTPProcess(PageContext context, QWidget* parent)
    : MyCDialogEx(parent), context_(context) {}
void CTOTPProcess::StartTimers() {}
void CTOTPProcess::Refresh(int kind) {
  if (kind == -1) CloseOpenDialog();
}
void CTOTPProcess::ApplyPendingRefresh() {}

}  // namespace lumo
