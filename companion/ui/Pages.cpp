/*
 * Builds the HOTP and TOTP pages on the shared page context; of the refresh kinds, CTOTPProcess
 * reacts only to -1, by closing its open dialog.
 */
#include "companion/ui/Pages.h"

namespace lumo {

OTPProcess::OTPProcess(PageContext context, QWidget* parent) : MyCDialogEx(parent), context_(context) {}
void OTPProcess::RefreshButtons() { update(); }
void OTPProcess::SyncKeypadOption() {}

CTOTPProcess::CTOTPProcess(PageContext context, QWidget* parent)
    : MyCDialogEx(parent), context_(context) {}
void CTOTPProcess::StartTimers() {}
void CTOTPProcess::Refresh(int kind) {
  if (kind == -1) CloseOpenDialog();
}
void CTOTPProcess::ApplyPendingRefresh() {}

}  // namespace lumo
