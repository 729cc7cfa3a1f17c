#include "core/partition/partition.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "core/partition/transform.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "platform/base/error.h"

namespace vedirivire::core::partition {
namespace {

namespace tf = iceberg::transform;

std::optional<std::int32_t> parse_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > 2147483648LL) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

std::vector<arrow::ArrayPtr> source_columns(const metadata::PartitionField& field, const arrow::RecordBatch& batch) {
  const auto& schema = *batch.schema();
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == field.name) return {batch.column(i)};
  }
  std::vector<arrow::ArrayPtr> out;
  for (std::int32_t id : field.sources()) {
    for (int i = 0; i < schema.num_fields(); ++i) {
      const auto& md = schema.field(i)->metadata();
      auto it = md.find("iceberg.id");
      if (it == md.end()) continue;
      if (auto parsed = parse_i32(it->second); parsed && *parsed == id) {
        out.push_back(batch.column(i));
        break;
      }
    }
  }
  if (out.empty()) {
    base::fail(
        "Cannot find source column for partition field '{}'. Ensure the column exists in the batch or is named "
        "correctly.",
        field.name);
  }
  return out;
}

// A byte key that is equal exactly when the partition values are equal.
void append_key(std::string& key, const ::json::Value& v) {
  if (v.is_null()) {
    key.push_back('n');
  } else if (v.is_string()) {
    const auto& s = v.as_string();
    key.push_back('s');
    std::uint64_t n = s.size();
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    key.append(s);
  } else if (v.is_bool()) {
    key.push_back(v.as_bool() ? 't' : 'f');
  } else if (std::int64_t i = 0; v.get_int64(&i)) {
    key.push_back('i');
    key.append(reinterpret_cast<const char*>(&i), sizeof i);
  } else {
    // Floating-point values: equal exactly when their bits are.
    double d = v.as_double();
    key.push_back('d');
    key.append(reinterpret_cast<const char*>(&d), sizeof d);
  }
}

}  // namespace

std::vector<PartitionedBatch> partition_values_for_batch(const metadata::PartitionSpec& spec,
                                                         const arrow::RecordBatchPtr& batch) {
  if (spec.fields.empty()) return {PartitionedBatch{{}, batch}};
  const int64_t rows = batch->num_rows();
  if (rows == 0) return {};

  struct Resolved {
    const metadata::PartitionField* field;
    tf::Transform transform;
    std::vector<arrow::ArrayPtr> columns;
  };
  std::vector<Resolved> fields;
  fields.reserve(spec.fields.size());
  for (const auto& f : spec.fields) {
    tf::Transform t = tf::parse_transform(f.transform);
    auto columns = source_columns(f, *batch);
    tf::check_transform(t, f.name);
    fields.push_back({&f, t, std::move(columns)});
  }

  struct Group {
    std::vector<::json::Value> values;
    std::vector<std::uint32_t> rows;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> by_key;
  std::vector<::json::Value> values(fields.size());
  std::string key;
  for (int64_t row = 0; row < rows; ++row) {
    key.clear();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      values[i] = tf::apply_transform(fields[i].transform, fields[i].columns, row);
      append_key(key, values[i]);
    }
    auto [it, inserted] = by_key.try_emplace(key, groups.size());
    if (inserted) groups.push_back(Group{values, {}});
    groups[it->second].rows.push_back(static_cast<std::uint32_t>(row));
  }

  std::vector<PartitionedBatch> out;
  out.reserve(groups.size());
  for (auto& g : groups) {
    PartitionValues pv;
    for (std::size_t i = 0; i < fields.size(); ++i) pv[fields[i].field->name] = g.values[i];
    arrow::UInt32Builder indices;
    indices.append_values(g.rows);
    auto taken = arrow::compute::take_record_batch(*batch, *indices.finish());
    out.push_back({std::move(pv), taken->with_schema(batch->schema())});
  }
  return out;
}

std::string encode_path_part(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' || c == '\'' ||
                c == '(' || c == ')' || c == '*' || c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string partition_path(const metadata::PartitionSpec& spec, const PartitionValues& values) {
  std::string out;
  for (const auto& f : spec.fields) {
    auto it = values.find(f.name);
    if (it == values.end()) continue;
    std::string text = it->second.is_string() ? it->second.as_string() : ::json::to_compact(it->second);
    if (!out.empty()) out.push_back('/');
    // A name made only of dots would still be a harmless "..=v" part, but encoding
    // the name keeps "/" and other separators out of the path.
    out += encode_path_part(f.name);
    out.push_back('=');
    out += encode_path_part(text);
  }
  return out;
}

}  // namespace vedirivire::core::partition
