#pragma once

// Rows of (id, name) for the upsert and race tests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"

namespace merge_test {

inline arrow::SchemaPtr id_name_schema() {
  return arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8())});
}

inline arrow::RecordBatchPtr named(const std::vector<std::pair<std::int64_t, std::string>>& rows) {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  for (const auto& [id, name] : rows) {
    ids.append(id);
    names.append(name);
  }
  return arrow::RecordBatch::make(id_name_schema(), {ids.finish(), names.finish()});
}

}  // namespace merge_test
