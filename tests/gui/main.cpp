// One QApplication for every test of the binary, on the offscreen platform
// unless the environment asks for another.
#include <gtest/gtest.h>

#include <QApplication>

#include "companion/kit/KitResources.h"

// DialogSecretsTest.cpp: this binary started again as the host whose
// memory that test searches.
int RunDialogSecretsHost(int argc, char** argv);

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsSet("LUMO_DIALOG_SECRETS_HOST")) return RunDialogSecretsHost(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  lumo::InitKitResources();
  return RUN_ALL_TESTS();
}
