#pragma once

// The inverted index build of one column of a segment, dispatched by the column's
// Arrow type:
//   Boolean, Int32, Int64, Float32, Float64, Date32, Time32, Time64, Decimal128,
//   Binary (LargeBinary, FixedSizeBinary as Binary)  one key file per column,
//                                          "<segment_id>.<column>.inv.parquet":
//                                          "key" (the column's type) and "row_ids"
//   Timestamp (any unit)                   keys are day numbers (Date32), floor division
//   Utf8, LargeUtf8                        tokens into the builder's token maps (the
//                                          segment finishing writes the text index and
//                                          document lengths), and the JSON-path index
//                                          file when the column configures paths
//   Dictionary                             unpacked to its value type, then as above
//   every other type                       skipped with a warning
//
// Row positions are positions in the segment: the batch's row offset plus the row's
// index in the batch. A segment whose rows arrive in several batches gets one file
// per column covering all of them: a later batch's build merges its keys into the
// file an earlier batch of the same build wrote. Column names are percent-encoded
// in file names (bytes other than letters, digits, "-", "_" and "."), so no name
// leaves the segment's directory.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/metadata/index_algorithm.h"

namespace arrow {
class Array;
}
namespace vedirivire::core::segment {
class SegmentIndexBuilder;
}

namespace vedirivire::core::index::build_inverted {

// Builds the column's index for rows starting at `row_offset` of the segment, into
// `output_dir` (made by the caller; empty: the working directory). Fails with a
// base::Error: "Invalid cast", "Missing tokenizer '<name>'", "Failed to unpack
// dictionary: ...", "Failed to cast column to Utf8 for indexing", or a file error.
void build_inverted_index(segment::SegmentIndexBuilder& builder, const std::string& column_name,
                          const std::shared_ptr<arrow::Array>& column, std::uint64_t row_offset,
                          const std::string& output_dir);

// "analyzer:english" for a column with a bm25 configuration, "identity" otherwise.
std::string default_analyzer_name(bool has_bm25);

// The analyzer a text column is tokenized with: the tokenizer of the first bm25
// configuration that names one, else default_analyzer_name.
std::string tokenizer_for(const std::vector<metadata::IndexAlgorithm>& algorithms);

// The `paths` of the first json_path configuration, or none.
std::optional<std::vector<std::string>> json_path_paths(const std::vector<metadata::IndexAlgorithm>& algorithms);

// The column name as it appears in index file names.
std::string file_name_part(const std::string& column_name);
// "<segment_id>.<encoded column>.<suffix>" (suffix "inv.parquet" or "jsonpath.parquet").
std::string index_file_name(const std::string& segment_id, const std::string& column_name, const std::string& suffix);

// Registers the build as the segment builder of every column that is not a vector
// column (List, LargeList, FixedSizeList), which go to the builder registered
// before. Other entries are kept. Called once at start-up.
void register_index_builder();

// Registers the segment builders of every index kind linked into the database (the
// vector indexes, then this build, then the CSR graph index of edge tables) exactly once per process; later calls do nothing.
// Segment index builds call it before they start.
void register_all_index_builders();

}  // namespace vedirivire::core::index::build_inverted
