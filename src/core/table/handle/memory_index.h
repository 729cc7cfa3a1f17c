#pragma once

// The in-memory vector index of rows not yet flushed, kept beside the write buffer:
// the vector index's own in-memory index, so buffered rows are ranked with the
// index metric like segment hits.

#include "core/index/memory/memory_index.h"

namespace vedirivire::core::table {

using MemoryIndex = ::vedirivire::core::index::memory::MemoryIndex;

namespace memory {
using ::vedirivire::core::index::memory::insert_batch;
}  // namespace memory

}  // namespace vedirivire::core::table
