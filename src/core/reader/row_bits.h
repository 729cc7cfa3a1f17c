#pragma once

// Row bitmaps as dense bit sets, for searches that test a bit for every point they
// reach.

#include <cstdint>
#include <vector>

#include "core/reader/hybrid_reader.h"

namespace vedirivire::core::reader {

// The rows of `rows` as a dense bit set: bit r % 64 of word r / 64 is set for row r;
// maximum / 64 + 1 words (none for an empty bitmap). Made container by container,
// a bitmap container's words copied whole.
std::vector<std::uint64_t> dense_row_bits(const RowBitmap& rows);

}  // namespace vedirivire::core::reader
