/*
 * Turns the outcome of taking the instance lock into a yes or no for starting up, and holds the
 * caller in a modal warning before the no.
 */
#include "companion/ui/SingleInstanceGuard.h"

#include <QMessageBox>

#include "companion/logic/MainWindowLogic.h"

namespace lumo {

bool EnsureSingleInstance(vireo::SingleInstanceLock& lock, QWidget* parent) {
  if (lock.Acquire(vireo::lumo::kCompanionInstanceName) != vireo::InstanceLockResult::HeldElsewhere) {
    return true;
  }
  QMessageBox box(QMessageBox::Warning, QString::fromLatin1(vireo::lumo::kWindowTitle),
                  QString::fromLatin1(vireo::lumo::kAlreadyRunningText), QMessageBox::Ok, parent);
  box.exec();
  return false;
}

}  // namespace lumo
