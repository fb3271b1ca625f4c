#include "advconfig/ui/ToolStart.h"

#include <QMessageBox>
#include <filesystem>

#include "advconfig/logic/ToolWindowLogic.h"

namespace advconfig {

bool EnsureSingleInstance(vireo::SingleInstanceLock& lock, QWidget* parent) {
  if (lock.Acquire(vireo::advconfig::kToolInstanceName) != vireo::InstanceLockResult::HeldElsewhere) return true;
  QMessageBox box(QMessageBox::Warning, QString::fromUtf8(vireo::advconfig::kWindowTitle),
                  QString::fromUtf8(vireo::advconfig::kAlreadyRunningText), QMessageBox::Ok, parent);
  box.exec();
  return false;
}

std::string RulesFileToName(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return candidates.empty() ? std::string{} : candidates.front();
}

}  // namespace advconfig
