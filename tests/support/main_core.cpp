#include <QCoreApplication>
#include <gtest/gtest.h>

// Tests of the engine run under a QCoreApplication, as the headless program does.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
