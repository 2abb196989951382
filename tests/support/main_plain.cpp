#include <cstdlib>
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

int main(int argc, char** argv) {
  // The programs and sessions a test starts keep their queue stores in a folder of this test's own.
  testsupport::TempDir state;
  setenv("XDG_STATE_HOME", state.Path().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
