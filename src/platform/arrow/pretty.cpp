#include "platform/arrow/pretty.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/arrow/display.h"
#include "platform/arrow/error.h"

namespace arrow {

namespace {

// Display width in code points (continuation bytes do not count).
size_t text_width(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string border(const std::vector<size_t>& widths) {
  std::string s = "+";
  for (size_t w : widths) s += std::string(w + 2, '-') + "+";
  return s + "\n";
}

void row_line(const std::vector<std::string>& cells, const std::vector<size_t>& widths, std::string& out) {
  out += "|";
  for (size_t c = 0; c < cells.size(); ++c) {
    out += " ";
    out += cells[c];
    out += std::string(widths[c] - text_width(cells[c]) + 1, ' ');
    out += "|";
  }
  out += "\n";
}

void json_string(std::string_view s, std::string& out) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void json_range(const Array& values, int64_t off, int64_t len, std::string& out) {
  out += '[';
  for (int64_t k = 0; k < len; ++k) {
    if (k) out += ',';
    append_json_value(values, off + k, out);
  }
  out += ']';
}

}  // namespace

void append_json_value(const Array& a, int64_t i, std::string& out) {
  if (a.is_null(i)) {
    out += "null";
    return;
  }
  const DataType& t = *a.type();
  switch (t.id()) {
    case Type::Null:
      out += "null";
      return;
    case Type::Boolean:
      out += a.as<BooleanArray>().value(i) ? "true" : "false";
      return;
    case Type::Float16:
    case Type::Float32:
    case Type::Float64: {
      double v = t.id() == Type::Float64   ? a.as<Float64Array>().value(i)
                 : t.id() == Type::Float32 ? a.as<Float32Array>().value(i)
                                           : half_to_float(a.as<Float16Array>().value(i));
      if (!std::isfinite(v)) {
        out += "null";
      } else {
        append_value_text(a, i, out);
      }
      return;
    }
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
    case Type::UInt8:
    case Type::UInt16:
    case Type::UInt32:
    case Type::UInt64:
    case Type::Decimal32:
    case Type::Decimal64:
    case Type::Decimal128:
    case Type::Decimal256:
      append_value_text(a, i, out);
      return;
    case Type::List: {
      auto& l = a.as<ListArray>();
      return json_range(*l.values(), l.value_offset(i), l.value_length(i), out);
    }
    case Type::LargeList: {
      auto& l = a.as<LargeListArray>();
      return json_range(*l.values(), l.value_offset(i), l.value_length(i), out);
    }
    case Type::ListView:
    case Type::LargeListView: {
      auto& l = a.as<ListViewArray>();
      return json_range(*l.values(), l.value_offset(i), l.value_length(i), out);
    }
    case Type::FixedSizeList: {
      auto& l = a.as<FixedSizeListArray>();
      return json_range(*l.values(), l.value_offset(i), l.list_size(), out);
    }
    case Type::Struct: {
      auto& s = a.as<StructArray>();
      out += '{';
      bool first = true;
      for (int k = 0; k < s.num_fields(); ++k) {
        auto& c = *s.fields_unsliced()[static_cast<size_t>(k)];
        if (c.is_null(s.offset() + i)) continue;
        if (!first) out += ',';
        first = false;
        json_string(t.field(k)->name(), out);
        out += ':';
        append_json_value(c, s.offset() + i, out);
      }
      out += '}';
      return;
    }
    case Type::Map: {
      auto& m = a.as<MapArray>();
      out += '{';
      for (int64_t k = 0; k < m.value_length(i); ++k) {
        if (k) out += ',';
        json_string(format_value(*m.keys(), m.value_offset(i) + k), out);
        out += ':';
        append_json_value(*m.items(), m.value_offset(i) + k, out);
      }
      out += '}';
      return;
    }
    case Type::Dictionary: {
      auto& d = a.as<DictionaryArray>();
      return append_json_value(*d.dictionary(), d.index(i), out);
    }
    case Type::RunEndEncoded: {
      auto& r = a.as<RunEndEncodedArray>();
      return append_json_value(*r.values(), r.physical_index(i), out);
    }
    default:
      return json_string(format_value(a, i), out);
  }
}

void append_json_lines(const RecordBatch& batch, std::string& out) {
  // A row holds each member name once: a column whose name an earlier one has (the
  // two sides' `path` of a join) is written as name_1, name_2, ..., the first free
  // one, as the select list names its repeated outputs.
  std::vector<std::string> names = batch.schema()->field_names();
  for (size_t i = 1; i < names.size(); ++i) {
    if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), names[i]) ==
        names.begin() + static_cast<std::ptrdiff_t>(i)) {
      continue;
    }
    const std::string base = names[i];
    for (size_t k = 1;; ++k) {
      std::string name = base + "_" + std::to_string(k);
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        names[i] = std::move(name);
        break;
      }
    }
  }
  std::vector<std::string> keys;
  for (const auto& name : names) {
    std::string k;
    json_string(name, k);
    keys.push_back(std::move(k) + ":");
  }
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    out += '{';
    bool first = true;
    for (int c = 0; c < batch.num_columns(); ++c) {
      const Array& col = *batch.column(c);
      if (col.is_null(r)) continue;
      if (!first) out += ',';
      first = false;
      out += keys[static_cast<size_t>(c)];
      append_json_value(col, r, out);
    }
    out += "}\n";
  }
}

std::string batches_to_json_lines(const std::vector<RecordBatchPtr>& batches) {
  std::string out;
  for (auto& b : batches) append_json_lines(*b, out);
  return out;
}

std::string batches_to_json_array(const std::vector<RecordBatchPtr>& batches) {
  std::string lines = batches_to_json_lines(batches);
  std::string out = "[";
  size_t start = 0;
  bool first = true;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    if (!first) out += ',';
    first = false;
    out.append(lines, start, end - start);
    start = end + 1;
  }
  return out + "]";
}

std::string pretty_format_batches(const std::vector<RecordBatchPtr>& batches) {
  if (batches.empty()) return "++\n++";
  return pretty_format_batches(batches[0]->schema(), batches);
}

std::string pretty_format_batches(const SchemaPtr& schema, const std::vector<RecordBatchPtr>& batches) {
  std::vector<std::string> header = schema->field_names();
  std::vector<size_t> widths;
  for (auto& h : header) widths.push_back(text_width(h));
  std::vector<std::vector<std::string>> rows;
  for (auto& b : batches) {
    for (int64_t r = 0; r < b->num_rows(); ++r) {
      std::vector<std::string> cells;
      for (int c = 0; c < b->num_columns(); ++c) {
        std::string cell = format_value(*b->column(c), r);
        // Keep every row on one line.
        for (char& ch : cell) {
          if (ch == '\n' || ch == '\r') ch = ' ';
        }
        widths[static_cast<size_t>(c)] = std::max(widths[static_cast<size_t>(c)], text_width(cell));
        cells.push_back(std::move(cell));
      }
      rows.push_back(std::move(cells));
    }
  }
  std::string out = border(widths);
  row_line(header, widths, out);
  out += border(widths);
  for (auto& r : rows) row_line(r, widths, out);
  out += border(widths);
  out.pop_back();
  return out;
}

}  // namespace arrow
