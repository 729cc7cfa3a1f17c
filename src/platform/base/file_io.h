#pragma once

#include <cstddef>

namespace base {

// The most bytes handed to one write(2) of a file. The kernel sizes the page-cache
// folios of a write by its length, and copying into large ones (half a mebibyte and
// more) often runs several times slower than into small ones, the more so the longer
// the machine has run: large buffers are written in pieces of this size.
inline constexpr std::size_t kMaxWriteBytes = std::size_t{128} << 10;

}  // namespace base
