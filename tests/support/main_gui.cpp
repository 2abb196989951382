#include <QApplication>
#include <gtest/gtest.h>

// Window tests run on the offscreen platform (ctest sets QT_QPA_PLATFORM).
int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
