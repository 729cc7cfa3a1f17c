#pragma once

// The Parquet data file of a segment.

#include "core/segment/index_builder.h"
#include <vector>

#include "platform/arrow/record_batch.h"

namespace vedirivire::core::segment {

// Writes `batch` as "<segment_id>.parquet" (uncompressed, no dictionary, chunk
// statistics, 8 KiB pages, bloom filters on the indexed columns, the Arrow schema
// under "ARROW:schema") under a temporary name, syncs it and renames it into place:
// into the table directory of a local table, into a new staging directory for a
// table on an object store. Records in the builder the statistics of every leaf
// column over the whole file, the file's SHA-256, its path and its row count.
void write_segment_file(SegmentIndexBuilder& builder, const arrow::RecordBatchPtr& batch);
// The same for the rows of several batches of one schema, in order, as one file.
void write_segment_file(SegmentIndexBuilder& builder, const std::vector<arrow::RecordBatchPtr>& batches);

}  // namespace vedirivire::core::segment
