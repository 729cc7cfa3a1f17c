#pragma once

// Internal: decoding the pages of one column chunk into levels and dense values.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/parquet/column_data.h"
#include "platform/parquet/metadata.h"
#include "platform/parquet/schema.h"

namespace parquet::detail {

// Decodes every page of a column chunk held in `chunk` (its bytes from the first page
// on). Levels are checked against the column's maxima; the value count against the
// chunk metadata.
// `whole` false: `chunk` holds the dictionary page (if any) and some of the chunk's
// data pages, each starting at a record; every page in it is decoded and the value
// count is not held against the metadata's.
LeafData read_column_chunk(std::span<const uint8_t> chunk, const ColumnMetaData& md, const ColumnDescriptor& col,
                           bool whole = true);
// The same over a chunk read in pieces (the dictionary, runs of its pages), in order;
// each piece starts at a page header. With `select` (a column without repetition
// only), one entry per row of the pages read: only the rows it marks are kept, their
// levels and values in order, and num_levels counts them; pages without a marked row
// are not decoded.
LeafData read_column_chunk(std::span<const std::span<const uint8_t>> pieces, const ColumnMetaData& md,
                           const ColumnDescriptor& col, bool whole, const std::vector<uint8_t>* select);

// Decompresses a page body of a Parquet codec into exactly `out.size()` bytes.
void decompress_page(CompressionCodec codec, std::span<const uint8_t> in, std::span<uint8_t> out);

}  // namespace parquet::detail
