#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

// Window tests run on the offscreen platform (ctest sets QT_QPA_PLATFORM).
int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The programs and sessions a test starts keep their queue stores in a folder of this test's own.
  testsupport::TempDir state;
  setenv("XDG_STATE_HOME", state.Path().c_str(), 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
