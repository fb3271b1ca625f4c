// LumoCompanion: shows the connected key and manages its functions.
#include <QApplication>

#include "companion/kit/KitResources.h"
#include "companion/logic/CompanionKeyAccess.h"
#include "companion/ui/CKeyDeskDlg.h"
#include "companion/ui/SingleInstanceGuard.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("LumoCompanion"));
  lumo::InitKitResources();

  // Held until the process ends.
  vireo::lumo::SingleInstanceLock instance;
  if (!lumo::EnsureSingleInstance(instance)) return 1;

  vireo::lumo::CompanionKeyAccess keys;
  lumo::CKeyDeskDlg window(keys);
  window.show();
  window.StartWatchers();
  const int code = QApplication::exec();
  window.Shutdown();
  return code;
}
