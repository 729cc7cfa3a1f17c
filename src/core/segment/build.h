#pragma once

// The index build of one new segment: its rows are fed to the column index builders
// on the process-wide indexing pool, the indexes finished into the Puffin bundle and
// the staged files uploaded into the table's store.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/metadata/manifest_entry.h"
#include "core/segment/index_builder.h"
#include "platform/arrow/record_batch.h"

namespace rt {
class Runtime;
}

namespace vedirivire::core::segment {

// The data-parallel pool of index builds: one thread per processor, 2 to 8 (4 when
// the count is unknown), built on first use.
rt::Runtime& indexing_pool();
// The pool size for a processor count (0: unknown).
std::size_t indexing_pool_size(std::size_t processors);

// How many bytes of vector records a column of one segment build keeps in memory
// before they go to its temporary file: ROZU_VECTOR_BUILD_MEMORY_MB (default 64; 0
// always uses the file; malformed values give the default).
std::uint64_t vector_memory_limit();

// Feeds the batch (its first row at `row_offset` in the segment) to the builders in
// three passes: one column job per field, one composite job per composite entry,
// then the graph edges. Each pass runs its items in parallel on the indexing pool;
// the first failing pass ends the call.
void index_batch(SegmentIndexBuilder& builder, const arrow::RecordBatch& batch, std::uint64_t row_offset);

// Hands the batch's column at `position` to the column index build when it is a
// vector column (List or FixedSizeList), named by the builder's indexed or selected
// columns (exact names), or every column is selected; otherwise does nothing.
void column_index_job(SegmentIndexBuilder& builder, const arrow::RecordBatch& batch, std::uint64_t row_offset,
                      int position, const arrow::Field& field);

// Indexes under `name` a text column whose row r joins, with one NUL byte between
// them, the text forms (cell_text, "null" for nulls and other types) of the listed
// columns' cells at r. Fails with "Column {} not found for composite index" naming
// the first listed column the batch lacks.
void composite_index_job(SegmentIndexBuilder& builder, const arrow::RecordBatch& batch, std::uint64_t row_offset,
                         const std::string& name, const std::vector<std::string>& columns);

// Uploads every generated file that lies in a staging directory to the table's
// store (and deletes it locally); returns the segment's file list afterwards, with
// uploaded files under their target location.
std::vector<std::string> build_and_upload_indexes(SegmentIndexBuilder& builder);

struct SegmentIndexResult {
  std::vector<std::string> files;
  metadata::ManifestEntry entry;
  // With the descriptor's `hold_bundle`: the bundle, for the caller to store.
  std::optional<HeldBundle> bundle;
  // With the descriptor's `offer_bundle`: the offer of the stored bundle's bytes.
  cache::WrittenObject offered_bundle;
};

// The per-segment index-build task: build, finish, the "index_upload" crash point,
// upload; then the segment's files and manifest entry.
SegmentIndexResult build_segment_indexes(SegmentDescriptor descriptor, std::vector<std::string> indexed_columns,
                                         arrow::RecordBatchPtr batch,
                                         std::map<std::string, ColumnIndexSpec> column_index_specs,
                                         std::shared_ptr<object_store::ObjectStore> store);

}  // namespace vedirivire::core::segment
