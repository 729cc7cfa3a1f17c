#pragma once

// Streaming a segment's Parquet row groups as Arrow record batches: statistics
// pruning, projection, row-group lists and row selections, with the segment's deletes
// applied and every row's position in the data file carried along.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"

namespace engine {
struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;
}  // namespace engine
namespace parquet {
class ParquetMetaData;
}
class Roaring;  // CRoaring's C++ bitmap (global namespace)

namespace vedirivire::core::reader {
class HybridReader;

// The Parquet metadata of the segment's data file with its page index (the column
// and offset indexes of every column chunk, where the file has them), read afresh on
// every call. Fails when the file cannot be read or its footer or index decoded.
std::shared_ptr<const parquet::ParquetMetaData> open_parquet_reader(const HybridReader& reader);
}

namespace vedirivire::core::reader::scan {

// One streamed batch and, for each of its rows, the row's position in the data file
// (deleted rows counted), ascending.
struct ScanBatch {
  arrow::RecordBatchPtr batch;
  std::vector<std::uint64_t> positions;
};

// The batches of a scan, read as the stream is advanced (one row group at a time).
class ScanStream {
 public:
  virtual ~ScanStream() = default;
  // The schema of the batches.
  virtual arrow::SchemaPtr schema() const = 0;
  // The next batch with its row positions; batch null at the end. Read failures are
  // thrown.
  virtual ScanBatch next_with_positions() = 0;
  // The next batch, null at the end; the rows' positions need not be worked out.
  virtual arrow::RecordBatchPtr next() { return next_with_positions().batch; }
  // Seconds spent so far evaluating the scan's filter (part of reading the stream).
  virtual double filter_seconds() const { return 0; }
};

// What to read of a segment.
struct ScanOptions {
  // Row groups to read, in this order; absent: every row group in file order.
  std::optional<std::vector<int>> row_groups;
  // The output schema: batches carry exactly these columns (matched by Iceberg field
  // id when both sides have one, else by name; cast where the types differ; a column
  // the file lacks reads as nulls, or fails when the field is not nullable). Absent:
  // every column of the file.
  arrow::SchemaPtr projection;
  // Row positions to read (besides the deletes, which always apply); absent: all.
  std::shared_ptr<const ::Roaring> selection;
  // Keeps only the rows for which this is true (null counts as false). The columns it
  // names are read even when the projection leaves them out; a column the file lacks
  // reads as null; a filter that cannot be evaluated is an error.
  engine::ExprPtr filter;
  // Skip row groups whose statistics show that `filter` holds for none of their rows.
  bool prune = false;
  // Called after each batch the filter emptied, which the stream passes over to read
  // the next: a query's cancellation check (it throws to stop the read), which the
  // consumer cannot make between batches it does not see.
  std::function<void()> check;
  // Decoded columns come from, and go to, the process-wide decoded-column cache
  // (where it has room): for reads that the same rows are read again by, such as a
  // query's scan. Deletes by position are then applied to the cached rows.
  bool cache_decoded = false;
  // At most this many rows per batch read from the file (before deletes and the
  // filter), as many as make a few MiB of the columns read; 0 or fewer than the
  // Parquet reader's default: that default.
  std::size_t batch_size = 0;
};

// Drops what the decoded-column cache holds of the segment's data file (from every
// read of it): for a file the table's newest version no longer names, such as the
// input of a merge, whose columns would otherwise stay until their idle time ends.
void forget_decoded_columns(const HybridReader& reader);

// Opens a stream over the segment's data file. A data file that the store does not
// have is an error (the manifest lists it), decided by the store's error kind.
std::unique_ptr<ScanStream> stream_row_groups(const HybridReader& reader, ScanOptions options);
// Every row group of the segment, optionally projected.
std::unique_ptr<ScanStream> stream_all(const HybridReader& reader, arrow::SchemaPtr projection = nullptr);

// The row groups (ascending) that may hold rows satisfying `filter`, judged by the
// column chunks' statistics in the columns' logical order. Conservative: a predicate
// it cannot judge keeps the row group.
std::vector<int> prune_row_groups(const parquet::ParquetMetaData& metadata, const engine::ExprPtr& filter);

}  // namespace vedirivire::core::reader::scan
