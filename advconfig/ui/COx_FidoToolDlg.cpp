#include "advconfig/ui/COx_FidoToolDlg.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTextDocument>

#include "advconfig/logic/ToolWindowLogic.h"
#include "advconfig/ui/GetPin.h"

// The window's resources live in a static library, whose registration
// Qt's own start-up does not see; declared at file scope as the macro needs.
static void RegisterToolResources() {
  static const bool registered = [] {
    Q_INIT_RESOURCE(advconfig);
    return true;
  }();
  (void)registered;
}

namespace advconfig {

using namespace vireo::advconfig;

namespace {

QString Text(const char* utf8) { return QString::fromUtf8(utf8); }

void SetTextColor(QLabel* label, uint32_t colorRef) {
  const Rgb rgb = RgbFromColorRef(colorRef);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor(rgb.red, rgb.green, rgb.blue));
  label->setPalette(palette);
}

// The PIN question of a command running off the window thread: asked on the
// window thread, the answer kept in storage shared with the question, so a
// window that goes away meanwhile leaves nothing dangling.
// Enter on a focused button presses it, as Space does (the window is no
// dialog, so its buttons have no default-button Enter of their own).
class EnterClicksButton : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    auto* button = qobject_cast<QPushButton*>(watched);
    if ((key != Qt::Key_Return && key != Qt::Key_Enter) || button == nullptr || !button->isEnabled()) return false;
    button->click();
    return true;
  }
};

class HandoffPinPrompt final : public IPinPrompt {
 public:
  HandoffPinPrompt(std::shared_ptr<vireo::WindowHandoff> handoff, COx_FidoToolDlg* window)
      : handoff_(std::move(handoff)), window_(window) {}

  bool AskPin(vireo::SecretBytes& pin) override {
    struct Answer {
      bool given = false;
      vireo::SecretBytes pin;
    };
    auto answer = std::make_shared<Answer>();
    const bool handled =
        handoff_->CallAndWait([window = window_, answer] { answer->given = window->AskPin(answer->pin); });
    if (!handled || !answer->given) return false;
    pin = std::move(answer->pin);
    return true;
  }

 private:
  const std::shared_ptr<vireo::WindowHandoff> handoff_;
  COx_FidoToolDlg* const window_;
};

}  // namespace

// ---- watcher events ---------------------------------------------------------

void ToolWindowEvents::KeyArrived(KeyHandle handle, const vireo::FidoDevInfo& info) {
  handoff_->CallAndWait([this, handle, info] { window_.OnKeyArrived(handle, info); });
}

void ToolWindowEvents::KeyRemoved() {
  handoff_->CallAndWait([this] { window_.OnKeyRemoved(); });
}

void ToolWindowEvents::AccessDenied(const std::string& path) {
  handoff_->Post([this, path] { window_.OnAccessDenied(path); });
}

// ---- window -------------------------------------------------------------------

COx_FidoToolDlg::COx_FidoToolDlg(std::shared_ptr<IToolKeyAccess> keys, std::string rulesFile, QWidget* parent)
    : QMainWindow(parent),
      keys_(std::move(keys)),
      rulesFile_(std::move(rulesFile)),
      // Queued onto the window thread; the window abandons the handoff
      // before it goes, and Qt drops what is still queued for it.
      handoff_(std::make_shared<vireo::WindowHandoff>([this](vireo::WindowHandoff::Task task) {
        QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
      })),
      watcher_(keys_, std::make_shared<ToolWindowEvents>(handoff_, *this)) {
  RegisterToolResources();
  setWindowTitle(Text(kWindowTitle));
  setWindowIcon(QIcon(QStringLiteral(":/vireo-advanced-config.svg")));
  support_.emplace();
  BuildControls();
}

COx_FidoToolDlg::~COx_FidoToolDlg() { Shutdown(); }

void COx_FidoToolDlg::BuildControls() {
  // The About entry sits in a Help menu: window managers here offer
  // programs no system menu to add it to.
  QMenu* help = menuBar()->addMenu(Text(kHelpMenuTitle));
  connect(help->addAction(Text(kAboutMenuText)), &QAction::triggered, this, &COx_FidoToolDlg::ShowAbout);

  auto* client = new QWidget(this);
  setCentralWidget(client);

  // The serial and status lines: Tahoma (or the nearest sans face) in a
  // 17-pixel cell, medium weight.
  QFont lineFont(QStringLiteral("Tahoma"));
  lineFont.setStyleHint(QFont::SansSerif);
  lineFont.setPixelSize(14);
  lineFont.setWeight(QFont::Medium);

  serial_ = new QLabel(client);
  serial_->setFont(lineFont);
  serial_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  SetTextColor(serial_, kSerialColorRef);
  status_ = new QLabel(client);
  status_->setFont(lineFont);
  SetTextColor(status_, kStatusColorRef);
  alwaysUv_ = new QLabel(client);
  SetTextColor(alwaysUv_, kAlwaysUvColorRef);

  lengths_ = new QComboBox(client);
  for (int index = 0; index < OfferedLengthCount(); ++index) {
    lengths_->addItem(QString::number(LengthForIndex(index)));
  }
  lengths_->setCurrentIndex(0);
  lengths_->setMaxVisibleItems(OfferedLengthCount());

  toggle_ = new QPushButton(Text(kToggleButton), client);
  setLength_ = new QPushButton(Text(kSetLengthButton), client);
  auto* enterClicks = new EnterClicksButton(this);
  for (QPushButton* button : {toggle_, setLength_}) {
    button->setAutoDefault(false);
    button->setMinimumWidth(120);
    button->installEventFilter(enterClicks);  // Enter, like Space, presses the focused button
  }
  connect(toggle_, &QPushButton::clicked, this, [this] { RunCommand(ToolCommand::ToggleAlwaysUv); });
  connect(setLength_, &QPushButton::clicked, this, [this] { RunCommand(ToolCommand::SetMinPinLength); });

  auto* note = new QLabel(Text(kNoteText), client);
  note->setWordWrap(true);

  auto* grid = new QGridLayout(client);
  grid->setContentsMargins(21, 16, 21, 14);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(14);
  grid->setColumnStretch(1, 1);
  int row = 0;
  for (auto [label, value] : {std::pair{kSerialLabel, serial_}, std::pair{kStatusLabel, status_}}) {
    grid->addWidget(new QLabel(Text(label), client), row, 0);
    grid->addWidget(value, row, 1, 1, 2);
    value->setMinimumHeight(17);
    ++row;
  }
  grid->addWidget(new QLabel(Text(kAlwaysUvLabel), client), row, 0);
  grid->addWidget(alwaysUv_, row, 1);
  grid->addWidget(toggle_, row, 2);
  ++row;
  grid->addWidget(new QLabel(Text(kMinLengthLabel), client), row, 0);
  grid->addWidget(lengths_, row, 1, Qt::AlignLeft);
  grid->addWidget(setLength_, row, 2);
  ++row;
  grid->addWidget(note, row, 0, 1, 3);
  grid->setRowStretch(row, 1);
  note->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  client->setFixedSize(kClientWidth, kClientHeight);
  setFixedSize(kClientWidth, kClientHeight + menuBar()->sizeHint().height());
}

void COx_FidoToolDlg::StartWatchers() { watcher_.Start(); }

bool COx_FidoToolDlg::Shutdown() {
  if (shutDown_) return threadsEnded_;
  shutDown_ = true;
  // Watchers first (they abandon the handoff, so nothing reaches the
  // window any more), then the device work; a thread still inside a
  // device call is left to end on its own and reports nothing. Whoever
  // takes the handle closes the key: a watcher that opened one while
  // stopping has closed it already.
  const bool watchersEnded = watcher_.Stop();
  handoff_->Abandon();
  const bool workEnded = work_.Finish();
  watcher_.CloseOpenKey();
  support_.reset();
  threadsEnded_ = watchersEnded && workEnded;
  return threadsEnded_;
}

void COx_FidoToolDlg::closeEvent(QCloseEvent* event) {
  Shutdown();
  QMainWindow::closeEvent(event);
}

void COx_FidoToolDlg::OnKeyArrived(KeyHandle handle, const vireo::FidoDevInfo& info) {
  info_ = info;
  handle_ = handle;
  ++generation_;
  ShowRecord();
}

void COx_FidoToolDlg::ShowRecord() {
  serial_->setText(QString::fromLocal8Bit(SerialText(info_)));
  status_->setText(Text(kConnectedText));
  alwaysUv_->setText(Text(AlwaysUvText(info_)));
}

void COx_FidoToolDlg::OnKeyRemoved() {
  // A PIN asked for the key that left is not wanted any more: the question
  // closes as its "cancel" does, and takes what was typed with it.
  if (pinQuestion_) pinQuestion_->reject();
  info_ = vireo::FidoDevInfo{};
  handle_ = 0;
  ++generation_;
  serial_->clear();
  status_->clear();
  alwaysUv_->clear();
}

void COx_FidoToolDlg::OnAccessDenied(const std::string& path) {
  // Not waited for: the watcher keeps retrying, so the key opens as soon as
  // the rules are in place, with the warning still up or not.
  auto* box = new QMessageBox(QMessageBox::Warning, Text(kAccessDeniedCaption), QString(), QMessageBox::Ok, this);
  box->setTextFormat(Qt::RichText);
  box->setText(Qt::convertFromPlainText(QString::fromLocal8Bit(AccessDeniedText(path, rulesFile_)), Qt::WhiteSpacePre));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  box->open();
}

bool COx_FidoToolDlg::AskPin(vireo::SecretBytes& pin) {
  GetPin dialog(this);
  pinQuestion_ = &dialog;
  const int answer = dialog.exec();
  pinQuestion_ = nullptr;
  if (answer != QDialog::Accepted) return false;
  dialog.TakePin(pin);
  return !pin.empty();
}

void COx_FidoToolDlg::RunCommand(ToolCommand command) {
  if (shutDown_ || work_.Busy()) return;
  SetButtonsEnabled(false);
  const int lengthIndex = lengths_->currentIndex();
  const bool started = work_.Start([keys = keys_, handoff = handoff_, window = this, handle = handle_, info = info_,
                                    generation = generation_, command, lengthIndex] {
    vireo::FidoDevInfo record = info;
    HandoffPinPrompt prompt(handoff, window);
    const FlowOutcome outcome = RunToolCommand(*keys, handle, command, lengthIndex, record, prompt);
    handoff->Post([window, outcome, record, generation] { window->OnCommandDone(outcome, record, generation); });
  });
  if (!started) SetButtonsEnabled(true);
}

void COx_FidoToolDlg::OnCommandDone(const FlowOutcome& outcome, const vireo::FidoDevInfo& info,
                                    uint64_t generation) {
  SetButtonsEnabled(true);
  if (outcome.kind == FlowOutcome::Kind::Cancelled) return;
  // After a toggle the record was read again: the state line follows it,
  // unless the key has gone (or another arrived) meanwhile.
  if (outcome.reread && generation == generation_ && handle_ != 0) {
    info_ = info;
    ShowRecord();
  }
  const bool succeeded = outcome.kind == FlowOutcome::Kind::Succeeded;
  QMessageBox box(succeeded ? QMessageBox::Information : QMessageBox::Critical, Text(kWindowTitle),
                  QString::fromStdString(outcome.text), QMessageBox::Ok, this);
  box.exec();
}

void COx_FidoToolDlg::SetButtonsEnabled(bool enabled) {
  toggle_->setEnabled(enabled);
  setLength_->setEnabled(enabled);
}

void COx_FidoToolDlg::ShowAbout() {
  QMessageBox box(QMessageBox::NoIcon, QStringLiteral("About ") + Text(kWindowTitle), Text(kAboutText),
                  QMessageBox::Ok, this);
  box.setIconPixmap(windowIcon().pixmap(48, 48));
  box.exec();
}

}  // namespace advconfig
