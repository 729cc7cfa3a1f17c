#pragma once

// The text form of one cell as the index builds render values: the cell read as a
// manifest value and written in its plain text form.

#include <cstdint>
#include <optional>
#include <string>

namespace arrow {
class Array;
}

namespace vedirivire::core::segment {

// Boolean "true"/"false"; Int32 and Int64 in decimal; Float32 and Float64 as the
// shortest positional decimal ("1", "0.1", "NaN", "inf", "-inf"); timestamps of any
// unit as microseconds (nanoseconds truncated toward zero); Date32 as its day
// number; Date64 as its millisecond number; texts as they are. Nothing for a null
// cell or a cell of any other type.
std::optional<std::string> cell_text(const arrow::Array& column, std::int64_t row);

}  // namespace vedirivire::core::segment
