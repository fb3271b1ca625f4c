#include "companion/ui/CKeyDeskDlg.h"

#include <QCloseEvent>
#include <QIcon>
#include <QMenuBar>
#include <QShortcut>
#include <QPainter>

#include "companion/kit/CImageOperation.h"
#include "companion/kit/MessageBoxes.h"
#include "companion/logic/CompanionOtpAccess.h"
#include "companion/logic/CompanionFidoAccess.h"
#include "companion/logic/KeyCallThreads.h"

namespace lumo {

using vireo::lumo::MenuCommand;
using vireo::lumo::Page;

// ---- watcher events -------------------------------------------------------

WindowWatcherEvents::WindowWatcherEvents(CKeyDeskDlg& window)
    : window_(window),
      // Queued onto the window thread; dropped by Qt if the window is gone.
      // The window owns this object and abandons it before it goes.
      handoff_([&window](vireo::WindowHandoff::Task task) {
        QMetaObject::invokeMethod(&window, std::move(task), Qt::QueuedConnection);
      }) {}

void WindowWatcherEvents::KeyArrived(const vireo::FidoDevInfo& info) {
  handoff_.CallAndWait([this, info] { window_.OnKeyArrived(info); });
}

void WindowWatcherEvents::KeyRemoved() {
  handoff_.CallAndWait([this] { window_.OnKeyRemoved(); });
}

void WindowWatcherEvents::KeyGone() {
  handoff_.CallAndWait([this] { window_.OnKeyGone(); });
}

void WindowWatcherEvents::Abandon() { handoff_.Abandon(); }

// ---- window -----------------------------------------------------------------

CKeyDeskDlg::CKeyDeskDlg(std::shared_ptr<vireo::lumo::IKeyAccess> keys, QWidget* parent,
                         std::shared_ptr<vireo::lumo::IFidoAccess> fido)
    : QMainWindow(parent),
      keys_(std::move(keys)),
      fidoKeys_(fido ? std::move(fido) : std::make_shared<vireo::lumo::CompanionFidoAccess>()),
      session_(std::make_shared<vireo::lumo::CompanionSession>()),
      events_(std::make_shared<WindowWatcherEvents>(*this)),
      otpAccess_(std::make_shared<vireo::lumo::CompanionOtpAccess>()),
      context_{*session_, *keys_, otpAccess_, fidoKeys_},
      watcher_(keys_, session_, events_) {
  setWindowTitle(QString::fromLatin1(vireo::lumo::kWindowTitle));
  setWindowIcon(QIcon(CImageOperation::ResourcePath(vireo::lumo::Art::LogoKey)));

  client_ = new QWidget(this);
  client_->installEventFilter(this);
  setCentralWidget(client_);
  container_ = new QWidget(client_);
  product_ = new ProductInfo(context_, container_);
  fido_ = new FidoProcess(context_, container_);
  otp_ = new OTPProcess(context_, container_);
  fingerprint_ = new FPProcess(context_, container_);
  features_ = new SettingProcess(context_, container_);
  totp_ = new CTOTPProcess(context_, container_);
  for (MyCDialogEx* page : Pages()) page->setVisible(page == product_);
  totp_->StartTimers();

  status_ = new CXColorStatic(client_);
  QFont statusFont(QStringLiteral("Tahoma"));
  statusFont.setStyleHint(QFont::SansSerif);
  // A cell height of 17 pixels: about 14 pixels of character height.
  statusFont.setPixelSize(14);
  statusFont.setWeight(QFont::Medium);
  status_->SetFont(statusFont);
  status_->SetTextColor(0x646464);
  status_->setGeometry(125, 90, 150, 40);
  status_->SetAlignment(Qt::AlignLeft | Qt::AlignVCenter, false);
  status_->SetText(QString::fromLatin1(vireo::lumo::kStatusNoKey));
  logo_ = new CXColorStatic(client_);
  logo_->setGeometry(30, 50, 80, 80);
  connect(logo_, &CXColorStatic::clicked, this, [this] { ShowPage(Page::ProductInfo); });
  logo_->raise();
  status_->raise();

  BuildMenu();
  // The client area is 350 x 560 under the menu; the overlay keeps every
  // later size within its bounds, and so does the window manager.
  resize(vireo::lumo::kClientWidth, vireo::lumo::kClientHeight + menuBar()->sizeHint().height());
  setMinimumSize(vireo::lumo::kMinWindowWidth, vireo::lumo::kMinWindowHeight);
  setMaximumSize(vireo::lumo::kMaxWindowWidth, vireo::lumo::kMaxWindowHeight);
  resize_ = new CResizeWnd(this);

  // Turning on the desktop's drop shadow and the activation strip have no
  // counterpart here: the window manager draws the frame and its shadow.
  FitPages();
  laidOutSize_ = size();
  initialised_ = true;
  RebuildMenu();
}

CKeyDeskDlg::~CKeyDeskDlg() { Shutdown(); }

QList<MyCDialogEx*> CKeyDeskDlg::Pages() const {
  return {product_, fido_, otp_, fingerprint_, features_, totp_};
}

void CKeyDeskDlg::StartWatchers() { watcher_.Start(); }

bool CKeyDeskDlg::Shutdown() {
  if (shutDown_) return watchersEnded_;
  shutDown_ = true;
  // The watchers are stopped first; one still inside a device call closes
  // what it opens itself and reports nothing, so the key is not opened
  // again behind our back either way. Whoever takes the handle closes it.
  watchersEnded_ = watcher_.Stop();
  const vireo::lumo::KeyHandle handle = session_->handle.exchange(0);
  if (handle != 0) keys_->Disconnect(handle);
  // A page's fetch or a touch prompt's worker may still wait on the key
  // (for its button, say); each holds its own share of what it touches.
  const bool keyCallsEnded = vireo::lumo::KeyCallThreads::Process().Finish(kKeyCallsDeadline);
  watchersEnded_ = watchersEnded_ && keyCallsEnded;
  return watchersEnded_;
}

void CKeyDeskDlg::closeEvent(QCloseEvent* event) {
  Shutdown();
  QMainWindow::closeEvent(event);
}

void CKeyDeskDlg::BuildMenu() {
  manageMenu_ = menuBar()->addMenu(QString::fromLatin1(vireo::lumo::kManageMenuTitle));
  for (const vireo::lumo::MenuEntry& entry : vireo::lumo::kManageMenu) {
    QAction* action = manageMenu_->addAction(QString::fromLatin1(entry.text));
    action->setData(static_cast<int>(entry.command));
    const MenuCommand command = entry.command;
    connect(action, &QAction::triggered, this, [this, command] { RunMenuCommand(command); });
  }
  // The About entry lives in the window's system menu elsewhere; window
  // managers here offer no such menu to programs, so it gets its own.
  QMenu* help = menuBar()->addMenu(QStringLiteral("Help"));
  connect(help->addAction(QString::fromLatin1(vireo::lumo::kAboutMenuText)), &QAction::triggered,
          this, &CKeyDeskDlg::ShowAbout);
  // F10 opens the menus from the keyboard (the titles carry no mnemonic);
  // the arrows and Enter go on from there.
  auto* menuKey = new QShortcut(QKeySequence(Qt::Key_F10), this);
  connect(menuKey, &QShortcut::activated, this, [this] { menuBar()->setActiveAction(manageMenu_->menuAction()); });
}

QAction* CKeyDeskDlg::MenuAction(MenuCommand command) const {
  for (QAction* action : manageMenu_->actions()) {
    if (action->data().toInt() == static_cast<int>(command)) return action;
  }
  return nullptr;
}

void CKeyDeskDlg::RebuildMenu() {
  const vireo::lumo::KeyFlags flags = Flags();
  for (const vireo::lumo::MenuEntry& entry : vireo::lumo::kManageMenu) {
    if (QAction* action = MenuAction(entry.command)) {
      action->setEnabled(vireo::lumo::MenuEntryEnabled(entry.command, flags));
    }
  }
  status_->SetText(QString::fromStdString(vireo::lumo::StatusText(flags)));
  logo_->SetPicture(vireo::lumo::LogoPicture(flags.modelId));
}

void CKeyDeskDlg::RunMenuCommand(MenuCommand command) {
  if (command == MenuCommand::Exit) {
    close();
    return;
  }
  if (const auto page = vireo::lumo::PageForCommand(command)) ShowPage(*page);
}

void CKeyDeskDlg::ShowPage(Page page) {
  const auto plan = vireo::lumo::PlanPageSwitch(page, Flags(), session_->pinChanged.load() == 1,
                                                client_->width());
  if (!plan) return;
  MyCDialogEx* target = nullptr;
  switch (page) {
    case Page::ProductInfo: target = product_; break;
    case Page::Fido: target = fido_; break;
    case Page::Hotp: target = otp_; break;
    case Page::Fingerprint: target = fingerprint_; break;
    case Page::Features: target = features_; break;
    case Page::Totp: target = totp_; break;
  }
  if (plan->refreshHotpButtonsBefore) otp_->RefreshButtons();
  if (plan->applyPendingTotp) totp_->ApplyPendingRefresh();
  if (plan->clearPinChanged) session_->pinChanged.store(0);
  if (plan->forgetFingerprintToken) {
    fingerprint_->ForgetToken();
    fingerprint_->Lock();
  }
  if (plan->refreshFingerprintList) fingerprint_->RefreshList();
  for (MyCDialogEx* other : Pages()) {
    if (other != target) other->hide();
  }
  target->show();
  session_->page = page;
  if (plan->syncKeypadAfter) otp_->SyncKeypadOption();
  PlaceOffscreen(*plan);
  RebuildMenu();
}

QWidget* CKeyDeskDlg::CurrentPage() const {
  for (MyCDialogEx* page : Pages()) {
    if (page->isVisibleTo(container_)) return page;
  }
  return nullptr;
}

void CKeyDeskDlg::PlaceOffscreen(const vireo::lumo::PageSwitchPlan& plan) {
  logo_->setGeometry(plan.logo.x, plan.logo.y, plan.logo.width, plan.logo.height);
  if (plan.status) status_->setGeometry(plan.status->x, plan.status->y, plan.status->width, plan.status->height);
}

void CKeyDeskDlg::RefreshPagesForKey(int totpRefreshKind) {
  totp_->Refresh(totpRefreshKind);
  RebuildMenu();
  product_->RefreshIdentity();
  fido_->RefreshButtons();
  otp_->RefreshButtons();
  fingerprint_->RefreshList();
}

void CKeyDeskDlg::OnKeyArrived(const vireo::FidoDevInfo& info) {
  session_->info = info;
  RefreshPagesForKey(0);
  features_->ShowKeySettings();
  emit keyStateChanged();
}

void CKeyDeskDlg::OnKeyRemoved() {
  session_->info = vireo::FidoDevInfo{};
  for (MyCDialogEx* page : Pages()) page->setVisible(page == product_);
  session_->page = Page::ProductInfo;
  product_->UpdateShowState();
  fido_->OnKeyRemoved();
  otp_->CloseOpenDialog();
  fingerprint_->OnKeyRemoved();
  features_->CloseOpenDialog();
  totp_->CloseOpenDialog();
}

void CKeyDeskDlg::OnKeyGone() {
  RefreshPagesForKey(-1);
  emit keyStateChanged();
}

void CKeyDeskDlg::ShowAbout() {
  CCommonMsg about(this);
  about.SetTitle(QStringLiteral("About Lumo Companion"));
  about.SetText(QString::fromLatin1(vireo::lumo::kAboutText) + QStringLiteral("\n") +
                QString::fromLatin1(vireo::lumo::kAboutDescription));
  about.SetError(false);
  about.exec();
}

void CKeyDeskDlg::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (resize_ != nullptr) resize_->Track();
  // Showing the window delivers its first size again; only a real change
  // of size lays the window out anew.
  if (!initialised_ || size() == laidOutSize_) return;
  laidOutSize_ = size();
  PlaceOffscreen(vireo::lumo::OffscreenPlacement(client_->width()));
}

void CKeyDeskDlg::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  if (resize_ != nullptr) resize_->Track();
}

void CKeyDeskDlg::FitPages() {
  const QRect area = client_->rect();
  container_->setGeometry(0, 0, area.width() - 20, area.height() - 5);
  for (MyCDialogEx* page : Pages()) page->setGeometry(container_->rect());
}

bool CKeyDeskDlg::eventFilter(QObject* watched, QEvent* event) {
  // The pages fill the client area less 20 pixels on the right and 5 at
  // the bottom, whatever set its size.
  if (watched == client_ && event->type() == QEvent::Resize) FitPages();
  if (watched == client_ && event->type() == QEvent::Paint) {
    QPainter painter(client_);
    painter.fillRect(client_->rect(), Qt::white);
    CImageOperation::DrawBitmapStretched(painter, QRect(QPoint(0, -3), QPoint(3200, 3200)),
                                         vireo::lumo::Art::Background);
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

}  // namespace lumo
