#pragma once

#include <cstddef>

namespace base {

// The most bytes handed to one write(2) of a file. The kernel sizes the page-cache
// folios of a write by its length, and copying into the largest ones (2 MiB) runs
// several times slower than into folios of a mebibyte or less: large buffers are
// written in pieces of this size.
inline constexpr std::size_t kMaxWriteBytes = std::size_t{1} << 20;

}  // namespace base
