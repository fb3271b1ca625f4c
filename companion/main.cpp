// LumoCompanion: shows the connected key and manages its functions.
#include <QApplication>
#include <cstdlib>
#include <memory>

#include "companion/kit/KitResources.h"
#include "companion/logic/CompanionKeyAccess.h"
#include "companion/ui/CKeyDeskDlg.h"
#include "companion/ui/SingleInstanceGuard.h"

int main(int argc, char** argv) {
  int code = 0;
  bool watchersEnded = true;
  {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("LumoCompanion"));
    QApplication::setDesktopFileName(QStringLiteral("lumo-companion"));
    lumo::InitKitResources();

    // Held until the process ends.
    vireo::SingleInstanceLock instance;
    if (!lumo::EnsureSingleInstance(instance)) return 1;

    lumo::CKeyDeskDlg window(std::make_shared<vireo::lumo::CompanionKeyAccess>());
    window.show();
    window.StartWatchers();
    code = QApplication::exec();
    watchersEnded = window.Shutdown();
  }
  // A watcher or a page's key call left inside a slow device call holds its
  // own share of what it touches, but not of the device library's
  // process-wide tables, which exit() would tear down under it: end without
  // running those destructors, which also ends that thread.
  if (!watchersEnded) std::quick_exit(code);
  return code;
}
