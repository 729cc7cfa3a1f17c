#pragma once

// RecordBatch: a schema and equal-length columns, with an explicit row count so a
// batch without columns still has rows. make() validates (column count, lengths,
// types against the schema, no nulls in non-nullable fields).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/type.h"

namespace arrow {

class RecordBatch;
using RecordBatchPtr = std::shared_ptr<RecordBatch>;

class RecordBatch {
 public:
  // Validating constructor; the row count is the columns' length (0 without columns).
  static RecordBatchPtr make(SchemaPtr schema, ArrayVector columns);
  // Validating constructor with an explicit row count (needed for zero columns).
  static RecordBatchPtr make(SchemaPtr schema, ArrayVector columns, int64_t num_rows);
  // No checks: for callers that built the columns from the schema themselves.
  static RecordBatchPtr make_unchecked(SchemaPtr schema, ArrayVector columns, int64_t num_rows);
  static RecordBatchPtr make_empty(SchemaPtr schema);

  RecordBatch(SchemaPtr schema, ArrayVector columns, int64_t num_rows)
      : schema_(std::move(schema)), columns_(std::move(columns)), num_rows_(num_rows) {}

  const SchemaPtr& schema() const { return schema_; }
  int64_t num_rows() const { return num_rows_; }
  int num_columns() const { return static_cast<int>(columns_.size()); }
  const ArrayPtr& column(int i) const { return columns_[static_cast<size_t>(i)]; }
  const ArrayVector& columns() const { return columns_; }
  // The first column of that name, null when none.
  ArrayPtr column_by_name(std::string_view name) const;
  const std::string& column_name(int i) const;
  // The schema's metadata.
  const KeyValueMetadata& metadata() const;

  RecordBatchPtr slice(int64_t offset, int64_t length) const;
  RecordBatchPtr slice(int64_t offset) const { return slice(offset, num_rows_ - offset); }
  RecordBatchPtr project(const std::vector<int>& indices) const;
  // The same columns under another schema (validated).
  RecordBatchPtr with_schema(SchemaPtr schema) const;
  RecordBatchPtr with_metadata(KeyValueMetadata metadata) const;

  bool equals(const RecordBatch& other, bool check_metadata = false) const;
  // Bytes held by the columns' buffers, each counted whole (a slice counts the
  // buffers it shares with its parent).
  int64_t memory_size() const;
  std::string to_string() const;

 private:
  SchemaPtr schema_;
  ArrayVector columns_;
  int64_t num_rows_;
};

// Calls f(buffer, bytes) for each buffer of `data`, its children and its dictionary,
// with the bytes the buffer holds (its capacity where known, else its size).
template <class F>
void for_each_buffer(const ArrayData& data, const F& f) {
  for (const auto& b : data.buffers)
    if (b) f(*b, b->capacity() > 0 ? b->capacity() : b->size());
  for (const auto& c : data.children) for_each_buffer(*c, f);
  if (data.dictionary) for_each_buffer(*data.dictionary, f);
}

// The memory held by many arrays together, each buffer counted once: the slices a
// reader cuts from one decoded column share its buffers, and summing memory_size()
// over them counts those buffers once per slice. The arrays added must stay alive
// while the tally is used (a freed buffer's address may be reused).
class MemoryTally {
 public:
  // The bytes of the buffers of `array` (or `batch`) not counted before.
  int64_t add(const Array& array);
  int64_t add(const RecordBatch& batch);
  int64_t total() const { return total_; }

 private:
  int64_t add_data(const ArrayData& data);
  std::unordered_set<const Buffer*> seen_;
  int64_t total_ = 0;
};

}  // namespace arrow
