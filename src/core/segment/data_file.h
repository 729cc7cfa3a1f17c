#pragma once

// The Parquet data file of a segment.

#include <string>
#include <vector>

#include "core/segment/index_builder.h"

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

// When a segment file's data is synced: before it is renamed into place (`now`), or
// by the writer that names it in a manifest (`by_commit`): the file's writeback is
// started and it is renamed into place unsynced; the writer must pass it to
// sync_segment_files before the version naming it is written. A crash before then
// may leave a partial file that no version names.
enum class SegmentSync { now, by_commit };
void write_segment_file(SegmentIndexBuilder& builder, const std::vector<arrow::RecordBatchPtr>& batches,
                        SegmentSync sync);

// Syncs the data of the files (written with SegmentSync::by_commit) side by side;
// fails naming the first file whose sync failed.
void sync_segment_files(const std::vector<std::string>& paths);

}  // namespace vedirivire::core::segment
