// The tool's window: the attached key's serial, its connection status and
// its alwaysUv state, "Toggle UV flag", the minimum PIN length list with
// "Set length", and a Help menu with the About box. The two key watchers
// report to it through a handoff onto its thread; the buttons' device work
// runs on a thread of its own (advconfig/logic/DeviceWork.h), so the window
// keeps repainting while a key is slow.
#pragma once
#include <QDialog>
#include <QMainWindow>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>

#include "advconfig/logic/DeviceWork.h"
#include "advconfig/logic/ToolCommands.h"
#include "advconfig/logic/ToolWatcher.h"
#include "platform/SupportLibrary.h"
#include "support/KeyRecords.h"
#include "support/WindowHandoff.h"

class QComboBox;
class QLabel;
class QMessageBox;
class QPushButton;

namespace advconfig {

class COx_FidoToolDlg;

// Carries the watchers' events onto the window thread. Arrivals and
// removals wait until the window has handled them, so the window and a
// watcher never touch the shown record at once; the access warning does not
// wait for the user. Once abandoned it never touches the window again.
class ToolWindowEvents final : public vireo::advconfig::IToolWatcherEvents {
 public:
  explicit ToolWindowEvents(std::shared_ptr<vireo::WindowHandoff> handoff, COx_FidoToolDlg& window)
      : handoff_(std::move(handoff)), window_(window) {}
  void KeyArrived(vireo::advconfig::KeyHandle handle, const vireo::FidoDevInfo& info) override;
  void KeyRemoved() override;
  void AccessDenied(const std::string& path) override;
  void Abandon() override { handoff_->Abandon(); }

 private:
  const std::shared_ptr<vireo::WindowHandoff> handoff_;
  COx_FidoToolDlg& window_;
};

class COx_FidoToolDlg : public QMainWindow {
  Q_OBJECT

 public:
  // `rulesFile`: the udev rules file the access warning tells the user to
  // install.
  COx_FidoToolDlg(std::shared_ptr<vireo::advconfig::IToolKeyAccess> keys, std::string rulesFile,
                  QWidget* parent = nullptr);
  ~COx_FidoToolDlg() override;

  void StartWatchers();
  // Stops the watchers and the device work (each with its deadline), closes
  // the open key and releases the support library; also run on close.
  // False when a thread was left inside a slow device call.
  bool Shutdown();

  // What the window shows and holds, for tests and pictures.
  QLabel* SerialStatic() const { return serial_; }
  QLabel* StatusStatic() const { return status_; }
  QLabel* AlwaysUvStatic() const { return alwaysUv_; }
  QComboBox* LengthList() const { return lengths_; }
  QPushButton* ToggleButton() const { return toggle_; }
  QPushButton* SetLengthButton() const { return setLength_; }
  const vireo::FidoDevInfo& Info() const { return info_; }
  vireo::advconfig::KeyHandle Handle() const { return handle_; }
  bool WorkRunning() const { return work_.Busy(); }
  const vireo::advconfig::ToolWatcher& Watcher() const { return watcher_; }

  // The watchers' events, on the window thread.
  void OnKeyArrived(vireo::advconfig::KeyHandle handle, const vireo::FidoDevInfo& info);
  void OnKeyRemoved();
  void OnAccessDenied(const std::string& path);
  // The PIN question for a command running off the window thread; the
  // key's removal cancels it.
  bool AskPin(vireo::SecretBytes& pin);
  QDialog* PinQuestion() const { return pinQuestion_; }

  void ShowAbout();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildControls();
  void ShowRecord();
  void RunCommand(vireo::advconfig::ToolCommand command);
  void OnCommandDone(const vireo::advconfig::FlowOutcome& outcome, const vireo::FidoDevInfo& info,
                     uint64_t generation);
  void SetButtonsEnabled(bool enabled);

  const std::shared_ptr<vireo::advconfig::IToolKeyAccess> keys_;
  const std::string rulesFile_;
  // Started while the window is up (counted, so it nests in any other use).
  std::optional<vireo::SupportLibraryScope> support_;
  const std::shared_ptr<vireo::WindowHandoff> handoff_;

  // Window thread only: the shown key, its handle, and a count that moves
  // on every arrival and removal, so that a command's late result is not
  // shown for a key that has gone meanwhile.
  vireo::FidoDevInfo info_{};
  vireo::advconfig::KeyHandle handle_ = 0;
  uint64_t generation_ = 0;

  QLabel* serial_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* alwaysUv_ = nullptr;
  QComboBox* lengths_ = nullptr;
  QPushButton* toggle_ = nullptr;
  QPushButton* setLength_ = nullptr;
  QPointer<QDialog> pinQuestion_;  // while it is up

  vireo::advconfig::DeviceWork work_;
  vireo::advconfig::ToolWatcher watcher_;  // last: stopped first
  bool shutDown_ = false;
  bool threadsEnded_ = true;
};

}  // namespace advconfig
