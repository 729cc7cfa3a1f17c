#pragma once

// Where tests find the source tree and its test data. The paths are compiled once per
// build tree into the test main's library (test_paths.cpp.in) instead of being
// definitions on every test source, so that a compiled test source does not depend
// on where the tree is checked out and a compiler cache shares it between checkouts.
// The build includes this header in every test source.

namespace zv_test_paths {
const char* source_dir();
const char* test_data_dir();
}  // namespace zv_test_paths

#define ZV_SOURCE_DIR (::zv_test_paths::source_dir())
#define ZV_TEST_DATA_DIR (::zv_test_paths::test_data_dir())
