// The companion's main window: the "Manage" menu, the pages, the status
// line and logo, and the two device watchers that keep one key open.
#pragma once
#include <QMainWindow>
#include <QMenu>
#include <chrono>
#include <memory>

#include "companion/kit/CResizeWnd.h"
#include "companion/kit/CXColorStatic.h"
#include "companion/logic/CompanionSession.h"
#include "companion/logic/DeviceWatcher.h"
#include "companion/ui/Pages.h"
#include "companion/ui/ProductInfo.h"
#include "companion/ui/SettingProcess.h"
#include "support/WindowHandoff.h"

namespace lumo {

class CKeyDeskDlg;

// Carries the watchers' events onto the window thread and waits until the
// window has handled each one, so the window and the watcher never touch the
// record at once. Once abandoned it never touches the window again, so a
// watcher thread that outlives the window may still hold it.
class WindowWatcherEvents final : public vireo::lumo::IWatcherEvents {
 public:
  explicit WindowWatcherEvents(CKeyDeskDlg& window);
  void KeyArrived(const vireo::FidoDevInfo& info) override;
  void KeyRemoved() override;
  void KeyGone() override;
  void Abandon() override;

 private:
  CKeyDeskDlg& window_;
  vireo::WindowHandoff handoff_;
};

class CKeyDeskDlg : public QMainWindow {
  Q_OBJECT

 public:
  // `fido` null: the companion's own PIN and fingerprint operations.
  explicit CKeyDeskDlg(std::shared_ptr<vireo::lumo::IKeyAccess> keys, QWidget* parent = nullptr,
                       std::shared_ptr<vireo::lumo::IFidoAccess> fido = nullptr);
  ~CKeyDeskDlg() override;

  // Starts the device watchers (done once the window is set up).
  void StartWatchers();
  // Stops them, closes the open key and waits for the pages' key calls
  // still running (KeyCallThreads); also run on close. False when a watcher
  // or a key call was left inside a slow device call.
  bool Shutdown();
  // How long Shutdown() waits for the pages' key calls.
  static constexpr std::chrono::milliseconds kKeyCallsDeadline{1000};

  vireo::lumo::CompanionSession& Session() { return *session_; }
  vireo::lumo::KeyFlags Flags() const { return vireo::lumo::KeyFlagsOf(session_->info); }

  // Page switching as the menu and the logo do it; nothing happens when the
  // page's gate is closed.
  void ShowPage(vireo::lumo::Page page);
  void RunMenuCommand(vireo::lumo::MenuCommand command);
  QAction* MenuAction(vireo::lumo::MenuCommand command) const;
  QMenu* ManageMenu() const { return manageMenu_; }
  QString StatusText() const { return status_->Text(); }
  CXColorStatic* Logo() const { return logo_; }
  QWidget* CurrentPage() const;

  ProductInfo* ProductPage() const { return product_; }
  FidoProcess* FidoPage() const { return fido_; }
  OTPProcess* OtpPage() const { return otp_; }
  FPProcess* FingerprintPage() const { return fingerprint_; }
  SettingProcess* FeaturesPage() const { return features_; }
  CTOTPProcess* TotpPage() const { return totp_; }
  CResizeWnd* ResizeOverlay() const { return resize_; }

  // The watchers' events, on the window thread.
  void OnKeyArrived(const vireo::FidoDevInfo& info);
  void OnKeyRemoved();
  void OnKeyGone();

 signals:
  // After every arrival or removal has been handled.
  void keyStateChanged();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildMenu();
  void RebuildMenu();
  void RefreshPagesForKey(int totpRefreshKind);
  void FitPages();
  void PlaceOffscreen(const vireo::lumo::PageSwitchPlan& plan);
  void ShowAbout();
  QList<MyCDialogEx*> Pages() const;

  // Shared with the watcher threads, which may outlive the window.
  std::shared_ptr<vireo::lumo::IKeyAccess> keys_;
  std::shared_ptr<vireo::lumo::IFidoAccess> fidoKeys_;
  std::shared_ptr<vireo::lumo::CompanionSession> session_;
  std::shared_ptr<WindowWatcherEvents> events_;
  // The one-time-password pages' key calls.
  std::shared_ptr<vireo::lumo::IOtpAccess> otpAccess_;
  PageContext context_;
  vireo::lumo::DeviceWatcher watcher_;

  QWidget* client_;
  CXColorStatic* status_;
  CXColorStatic* logo_;
  QWidget* container_;
  ProductInfo* product_;
  FidoProcess* fido_;
  OTPProcess* otp_;
  FPProcess* fingerprint_;
  SettingProcess* features_;
  CTOTPProcess* totp_;
  CResizeWnd* resize_;
  QMenu* manageMenu_ = nullptr;
  bool initialised_ = false;
  bool shutDown_ = false;
  bool watchersEnded_ = true;
  QSize laidOutSize_;
};

}  // namespace lumo
