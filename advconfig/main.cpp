// Vireo_FIDO_Tool: shows the attached key's serial, status and alwaysUv
// state, toggles alwaysUv and raises the minimum PIN length.
#include <QApplication>
#include <QDir>
#include <cstdlib>
#include <memory>

#include "advconfig/logic/ToolKeyAccess.h"
#include "advconfig/ui/COx_FidoToolDlg.h"
#include "advconfig/ui/ToolStart.h"

int main(int argc, char** argv) {
  int code = 0;
  bool threadsEnded = true;
  {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vireo_FIDO_Tool"));
    QApplication::setDesktopFileName(QStringLiteral("vireo-advanced-config"));

    // Held until the process ends.
    vireo::SingleInstanceLock instance;
    if (!advconfig::EnsureSingleInstance(instance)) return 1;

    const QString installedRules =
        QDir::cleanPath(QApplication::applicationDirPath() + QStringLiteral("/" VIREO_RULES_FROM_BINDIR));
    advconfig::COx_FidoToolDlg window(
        std::make_shared<vireo::advconfig::DriverKeyAccess>(),
        advconfig::RulesFileToName({installedRules.toStdString(), VIREO_SOURCE_UDEV_RULES}));
    window.show();
    window.StartWatchers();
    code = QApplication::exec();
    threadsEnded = window.Shutdown();
  }
  // A thread left inside a slow device call holds its own share of what it
  // touches, but not of the device library's process-wide tables, which
  // exit() would tear down under it: end without running those
  // destructors, which also ends that thread.
  if (!threadsEnded) std::quick_exit(code);
  return code;
}
