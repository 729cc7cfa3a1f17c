#pragma once

// A segment of several row groups in an in-memory store, and a model of its rows.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/reader/hybrid_reader.h"
#include "platform/arrow/record_batch.h"

namespace object_store {
class InMemory;
}

namespace scan_test {

// Row i has id = i, name "n<i % 13>", price (i % 17) * 1.5 (null every 11th row),
// vec = (i, i % 3, 1, 0) and u (UInt32, 4000000000 + i). Row groups of `group_rows`.
struct Segment {
  std::shared_ptr<object_store::InMemory> store;
  vedirivire::core::reader::HybridReader reader;
  arrow::SchemaPtr schema;
  int rows = 0;
  int group_rows = 0;
};

Segment make_segment(int rows, int group_rows);
// Writes `batch` as the segment's data file (replacing it) in row groups of `group_rows`
// (and data pages of at most `page_rows` rows when given).
void write_file(Segment& s, const arrow::RecordBatchPtr& batch, int group_rows, int page_rows = 0);
arrow::RecordBatchPtr make_rows(int rows);

// A reader of the same segment with its own (empty) deletes cell; copies of a reader
// share the cell.
vedirivire::core::reader::HybridReader fresh_reader(const vedirivire::core::reader::HybridReader& r);

// An equality-delete check that deletes the rows whose "name" is `name`.
std::function<std::shared_ptr<arrow::Array>(const arrow::RecordBatch&)> names_deleted(std::string name);

// The int64 values of column `name` over every batch, in order.
std::vector<std::int64_t> int_column(const std::vector<arrow::RecordBatchPtr>& batches, const std::string& name);

}  // namespace scan_test
