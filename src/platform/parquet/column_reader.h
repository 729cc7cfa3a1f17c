#pragma once

// Internal: decoding the pages of one column chunk into levels and dense values.

#include <cstdint>
#include <span>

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

// Decompresses a page body of a Parquet codec into exactly `out.size()` bytes.
void decompress_page(CompressionCodec codec, std::span<const uint8_t> in, std::span<uint8_t> out);

}  // namespace parquet::detail
