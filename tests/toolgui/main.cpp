// One QApplication for every test of the binary, on the offscreen platform
// unless the environment asks for another.
#include <gtest/gtest.h>

#include <QApplication>

#include "support/PcscFixture.h"

// PinQuestionSecretsTest.cpp: this binary started again as the host whose
// memory that test searches.
int RunPinQuestionSecretsHost(int argc, char** argv);

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsSet("VIREO_PIN_QUESTION_SECRETS_HOST")) return RunPinQuestionSecretsHost(argc, argv);
  // Every window lists readers; the reader tests' daemons must still be reached.
  vireo::test::PcscDaemon::PointClientsAtTestDaemons();
  testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
