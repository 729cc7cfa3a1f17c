// The main of every test binary: runs the tests, then stops the process pools while
// everything their running tasks use (tables, caches, codecs) still exists. Returning
// from main with tasks still running would let them meet state already destroyed.
#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  rt::shutdown_process_pools();
  return status;
}
