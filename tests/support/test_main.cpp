// The main of every test binary: runs the tests, then stops the process pools while
// everything their running tasks use (tables, caches, codecs) still exists. Returning
// from main with tasks still running would let them meet state already destroyed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "platform/base/temp_dir.h"
#include "platform/runtime/runtime.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Copies of the index files the tests load (of tables in memory stores) go to a
  // directory of this run, removed at its end: the default one under the temporary
  // directory keeps every copy, and test runs left gigabytes there. Child processes
  // the tests start inherit it.
  std::optional<base::TempDir> disk_cache;
  if (std::getenv("ROZU_DISK_CACHE_DIR") == nullptr) {
    disk_cache.emplace(base::TempDir::create("vv-test-disk-cache-"));
    ::setenv("ROZU_DISK_CACHE_DIR", disk_cache->path().c_str(), 1);
  }
  int status = RUN_ALL_TESTS();
  rt::shutdown_process_pools();
  return status;
}
