#include "platform/arrow/record_batch.h"

#include <fmt/format.h>

#include "platform/arrow/error.h"

namespace arrow {

static void validate(const Schema& schema, const ArrayVector& columns, int64_t num_rows) {
  if (static_cast<int>(columns.size()) != schema.num_fields()) {
    fail_invalid("number of columns({}) must match number of fields({}) in schema", columns.size(),
                 schema.num_fields());
  }
  if (num_rows < 0) fail_invalid("negative row count {}", num_rows);
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& c = columns[i];
    const auto& f = schema.field(static_cast<int>(i));
    if (!c) fail_invalid("column {} is missing", i);
    if (!c->type()->equals(*f->type())) {
      fail_invalid("column types must match schema types, expected {} but found {} at column index {}",
                   f->type()->to_string(), c->type()->to_string(), i);
    }
    if (c->length() != num_rows) {
      fail_invalid(
          "all columns in a record batch must have the specified row count, expected {} but found {} "
          "at column index {}",
          num_rows, c->length(), i);
    }
    if (!f->nullable() && c->null_count() > 0) {
      fail_invalid("Column '{}' is declared as non-nullable but contains null values", f->name());
    }
  }
}

RecordBatchPtr RecordBatch::make(SchemaPtr schema, ArrayVector columns) {
  int64_t rows = columns.empty() || !columns[0] ? 0 : columns[0]->length();
  return make(std::move(schema), std::move(columns), rows);
}

RecordBatchPtr RecordBatch::make(SchemaPtr schema, ArrayVector columns, int64_t num_rows) {
  if (!schema) fail_invalid("record batch without schema");
  validate(*schema, columns, num_rows);
  return std::make_shared<RecordBatch>(std::move(schema), std::move(columns), num_rows);
}

RecordBatchPtr RecordBatch::make_unchecked(SchemaPtr schema, ArrayVector columns, int64_t num_rows) {
  return std::make_shared<RecordBatch>(std::move(schema), std::move(columns), num_rows);
}

RecordBatchPtr RecordBatch::make_empty(SchemaPtr schema) {
  ArrayVector cols;
  for (auto& f : schema->fields()) cols.push_back(make_empty_array(f->type()));
  return std::make_shared<RecordBatch>(std::move(schema), std::move(cols), 0);
}

ArrayPtr RecordBatch::column_by_name(std::string_view name) const {
  int i = schema_->field_index(name);
  return i < 0 ? nullptr : columns_[static_cast<size_t>(i)];
}

const std::string& RecordBatch::column_name(int i) const { return schema_->field(i)->name(); }

const KeyValueMetadata& RecordBatch::metadata() const { return schema_->metadata(); }

RecordBatchPtr RecordBatch::slice(int64_t offset, int64_t length) const {
  if (offset < 0 || length < 0 || offset + length > num_rows_) {
    fail_invalid("slice [{}, {}) out of bounds of batch of {} rows", offset, offset + length, num_rows_);
  }
  ArrayVector cols;
  cols.reserve(columns_.size());
  for (auto& c : columns_) cols.push_back(c->slice(offset, length));
  return std::make_shared<RecordBatch>(schema_, std::move(cols), length);
}

RecordBatchPtr RecordBatch::project(const std::vector<int>& indices) const {
  auto s = schema_->project(indices);
  ArrayVector cols;
  for (int i : indices) cols.push_back(columns_[static_cast<size_t>(i)]);
  return std::make_shared<RecordBatch>(std::move(s), std::move(cols), num_rows_);
}

RecordBatchPtr RecordBatch::with_schema(SchemaPtr schema) const { return make(std::move(schema), columns_, num_rows_); }

RecordBatchPtr RecordBatch::with_metadata(KeyValueMetadata metadata) const {
  return std::make_shared<RecordBatch>(schema_->with_metadata(std::move(metadata)), columns_, num_rows_);
}

bool RecordBatch::equals(const RecordBatch& other, bool check_metadata) const {
  if (num_rows_ != other.num_rows_ || !schema_->equals(*other.schema_, check_metadata)) return false;
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (!columns_[i]->equals(*other.columns_[i])) return false;
  }
  return true;
}

int64_t RecordBatch::memory_size() const {
  int64_t n = 0;
  for (auto& c : columns_) n += c->memory_size();
  return n;
}

int64_t MemoryTally::add_data(const ArrayData& data) {
  int64_t n = 0;
  for_each_buffer(data, [&](const Buffer& b, int64_t bytes) {
    if (seen_.insert(&b).second) n += bytes;
  });
  return n;
}

int64_t MemoryTally::add(const Array& array) {
  int64_t n = add_data(*array.data());
  total_ += n;
  return n;
}

int64_t MemoryTally::add(const RecordBatch& batch) {
  int64_t n = 0;
  for (const auto& c : batch.columns()) n += add(*c);
  return n;
}

std::string RecordBatch::to_string() const {
  std::string s;
  for (int i = 0; i < num_columns(); ++i) {
    s += fmt::format("{}: {}\n", schema_->field(i)->name(), columns_[static_cast<size_t>(i)]->to_string());
  }
  return s;
}

}  // namespace arrow
