#pragma once

// Query results as text tests compare: one line per row, cells joined by "|",
// nulls as NULL.

#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/engine/common/scalar.h"

namespace test_support {

inline std::string result_lines(const std::vector<arrow::RecordBatchPtr>& batches) {
  std::string out;
  for (const auto& b : batches) {
    for (std::int64_t i = 0; i < b->num_rows(); ++i) {
      if (!out.empty()) out += "\n";
      for (int c = 0; c < b->num_columns(); ++c) {
        if (c) out += "|";
        auto v = engine::ScalarValue::from_array(*b->column(c), i);
        out += v.is_null() ? "NULL" : v.to_string();
      }
    }
  }
  return out;
}

}  // namespace test_support
