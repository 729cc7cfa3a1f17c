#include "core/metadata/arrow_schema.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/arrow/array.h"
#include "platform/arrow/type.h"

namespace vedirivire::core::metadata {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view strip_prefixes(std::string_view s, std::string_view prefix) {
  while (s.substr(0, prefix.size()) == prefix) s.remove_prefix(prefix.size());
  return s;
}

std::string_view strip_trailing(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

template <class T>
std::optional<T> parse_int(std::string_view s) {
  T v{};
  // from_chars takes no "+"; the decimal texts here never need one.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<arrow::TimeUnit> unit_named(std::string_view u) {
  if (u == "second") return arrow::TimeUnit::Second;
  if (u == "millisecond") return arrow::TimeUnit::Millisecond;
  if (u == "microsecond") return arrow::TimeUnit::Microsecond;
  if (u == "nanosecond") return arrow::TimeUnit::Nanosecond;
  return std::nullopt;
}

const char* unit_name(arrow::TimeUnit u) {
  switch (u) {
    case arrow::TimeUnit::Second:
      return "second";
    case arrow::TimeUnit::Millisecond:
      return "millisecond";
    case arrow::TimeUnit::Microsecond:
      return "microsecond";
    case arrow::TimeUnit::Nanosecond:
      return "nanosecond";
  }
  return "microsecond";
}

// The first maximal run of digits that parses as a 32-bit integer, else 0.
std::int32_t first_number(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    if (auto v = parse_int<std::int32_t>(s.substr(i, j - i))) return *v;
    i = j;
  }
  return 0;
}

arrow::DataTypePtr exact_type(std::string_view t) {
  using namespace arrow;
  if (t == "int" || t == "int32") return int32();
  if (t == "long" || t == "int64") return int64();
  if (t == "int8" || t == "byte") return int8();
  if (t == "int16" || t == "short") return int16();
  if (t == "uint8") return uint8();
  if (t == "uint16") return uint16();
  if (t == "uint" || t == "uint32") return uint32();
  if (t == "ulong" || t == "uint64") return uint64();
  if (t == "bool" || t == "boolean") return boolean();
  if (t == "float" || t == "float32") return float32();
  if (t == "double" || t == "float64") return float64();
  if (t == "date" || t == "date32") return date32();
  if (t == "date64") return date64();
  if (t == "string" || t == "utf8") return utf8();
  if (t == "largeutf8") return large_utf8();
  if (t == "binary") return binary();
  if (t == "largebinary") return large_binary();
  if (t == "timestamp" || t == "timestamp(microsecond, none)") return timestamp(TimeUnit::Microsecond);
  if (t == "timestamptz" || t == "timestamp(microsecond, utc)") return timestamp(TimeUnit::Microsecond, "UTC");
  if (t == "timestamp(nanosecond, none)") return timestamp(TimeUnit::Nanosecond);
  return nullptr;
}

arrow::DataTypePtr type_of(const SchemaField& field) {
  using namespace arrow;
  std::string text = lower(field.type);
  std::string_view t = text;
  if (auto exact = exact_type(t)) return exact;
  if (t.substr(0, 10) == "timestamp(") {
    std::string_view rest = strip_trailing(strip_prefixes(t, "timestamp("), ')');
    std::size_t comma = rest.find(',');
    std::string_view unit = trim(rest.substr(0, comma));
    std::optional<std::string> zone;
    if (comma != std::string_view::npos) {
      std::string_view z = trim(rest.substr(comma + 1));
      if (z != "none") zone = std::string(z);
    }
    return timestamp(unit_named(unit).value_or(TimeUnit::Microsecond), zone);
  }
  if (t.find("time32") != std::string_view::npos) {
    return time32(t.find("millisecond") != std::string_view::npos ? TimeUnit::Millisecond : TimeUnit::Second);
  }
  if (t.find("time64") != std::string_view::npos) {
    return time64(t.find("nanosecond") != std::string_view::npos ? TimeUnit::Nanosecond : TimeUnit::Microsecond);
  }
  if (t.find("fixedsizelist") != std::string_view::npos || t.find("fixed_list") != std::string_view::npos) {
    return fixed_size_list(std::make_shared<const Field>("item", float32(), true), first_number(t));
  }
  if (t.substr(0, 6) == "fixed[") {
    std::string_view rest = strip_trailing(strip_prefixes(t, "fixed["), ']');
    return fixed_size_binary(parse_int<std::int32_t>(rest).value_or(0));
  }
  if (t == "map") {
    FieldPtr key = field.fields.size() > 0 ? iceberg_field_to_arrow(field.fields[0])
                                           : std::make_shared<const Field>("key", utf8(), false);
    FieldPtr value = field.fields.size() > 1 ? iceberg_field_to_arrow(field.fields[1])
                                             : std::make_shared<const Field>("value", utf8(), true);
    return map(std::make_shared<const Field>("entries", struct_({key, value}), false), false);
  }
  if (t == "list") {
    return list(field.fields.empty() ? std::make_shared<const Field>("item", utf8(), true)
                                     : iceberg_field_to_arrow(field.fields[0]));
  }
  if (t == "struct") {
    FieldVector members;
    for (const auto& f : field.fields) members.push_back(iceberg_field_to_arrow(f));
    return struct_(std::move(members));
  }
  std::string_view rest;
  bool decimal = false;
  if (t == "decimal") {
    decimal = true;
  } else if (t.size() >= 11 && t.substr(0, 11) == "decimal128(") {
    decimal = true;
    rest = t.substr(11);
  } else if (t.size() >= 8 && t.substr(0, 8) == "decimal(") {
    decimal = true;
    rest = t.substr(8);
  }
  if (decimal) {
    rest = strip_trailing(rest, ')');
    std::vector<std::string_view> parts;
    while (true) {
      std::size_t comma = rest.find(',');
      parts.push_back(trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    std::int32_t precision = parts.size() > 0 ? parse_int<std::uint8_t>(parts[0]).value_or(38) : 38;
    std::int32_t scale = parts.size() > 1 ? parse_int<std::int8_t>(parts[1]).value_or(10) : 10;
    return decimal128(precision, scale);
  }
  return utf8();
}

std::int32_t nested_id(std::int32_t parent, std::size_t position) {
  // Wraps like 32-bit arithmetic for absurdly deep nesting instead of overflowing.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(parent) * 100u + static_cast<std::uint32_t>(position) +
                                   1u);
}

}  // namespace

std::shared_ptr<const arrow::Field> iceberg_field_to_arrow(const SchemaField& field) {
  return std::make_shared<const arrow::Field>(field.name, type_of(field), !field.required,
                                              arrow::KeyValueMetadata{{kIcebergIdKey, std::to_string(field.id)}});
}

std::shared_ptr<const arrow::Schema> iceberg_to_arrow(const std::vector<SchemaField>& fields) {
  return iceberg_to_arrow(fields, {});
}

std::shared_ptr<const arrow::Schema> iceberg_to_arrow(const std::vector<SchemaField>& fields,
                                                      const std::vector<Schema>& history) {
  arrow::FieldVector out;
  out.reserve(fields.size());
  // The names each field id had in the history, in order, and the names taken now:
  // looked up per field rather than searched (a table of many thousand columns).
  std::unordered_map<std::int32_t, std::vector<const std::string*>> history_names;
  if (!history.empty()) {
    for (const auto& s : history) {
      for (const auto& old : s.fields) history_names[old.id].push_back(&old.name);
    }
  }
  std::unordered_set<std::string_view> taken_names;
  if (!history_names.empty()) {
    for (const auto& g : fields) taken_names.insert(g.name);
  }
  for (const auto& f : fields) {
    std::vector<std::string> former;
    if (auto it = history_names.find(f.id); it != history_names.end()) {
      for (const std::string* old : it->second) {
        if (*old == f.name || old->find('\n') != std::string::npos) continue;
        if (!taken_names.contains(*old) && std::find(former.begin(), former.end(), *old) == former.end()) {
          former.push_back(*old);
        }
      }
    }
    auto field = iceberg_field_to_arrow(f);
    if (!former.empty()) {
      std::string text;
      for (const auto& name : former) text += (text.empty() ? "" : "\n") + name;
      arrow::KeyValueMetadata md = field->metadata();
      md[kFormerNamesKey] = std::move(text);
      field = field->with_metadata(std::move(md));
    }
    out.push_back(std::move(field));
  }
  return arrow::schema(std::move(out));
}

std::vector<std::string> former_names(const arrow::Field& field) {
  std::vector<std::string> out;
  auto it = field.metadata().find(kFormerNamesKey);
  if (it == field.metadata().end()) return out;
  const std::string& text = it->second;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

SchemaField arrow_to_iceberg(const arrow::Field& field, std::int32_t default_id) {
  using arrow::Type;
  SchemaField out;
  out.name = field.name();
  out.required = !field.nullable();
  out.id = default_id;
  if (auto it = field.metadata().find(kIcebergIdKey); it != field.metadata().end()) {
    if (auto id = parse_int<std::int32_t>(it->second)) out.id = *id;
  }
  const arrow::DataType& t = *field.type();
  switch (t.id()) {
    case Type::Boolean:
      out.type = "boolean";
      break;
    case Type::Int32:
      out.type = "int";
      break;
    case Type::Int64:
      out.type = "long";
      break;
    case Type::Float32:
      out.type = "float";
      break;
    case Type::Float64:
      out.type = "double";
      break;
    case Type::Timestamp:
      out.type = fmt::format("timestamp({}, {})", unit_name(t.unit()), t.timezone() ? lower(*t.timezone()) : "none");
      break;
    case Type::Date32:
      out.type = "date";
      break;
    case Type::Date64:
      out.type = "date64";
      break;
    case Type::Time32:
      out.type = t.unit() == arrow::TimeUnit::Millisecond ? "time32(millisecond)" : "time32(second)";
      break;
    case Type::Time64:
      out.type = t.unit() == arrow::TimeUnit::Nanosecond ? "time64(nanosecond)" : "time64(microsecond)";
      break;
    case Type::Binary:
      out.type = "binary";
      break;
    case Type::FixedSizeBinary:
      out.type = fmt::format("fixed[{}]", t.byte_width());
      break;
    case Type::LargeBinary:
      out.type = "largebinary";
      break;
    case Type::Utf8:
      out.type = "string";
      break;
    case Type::LargeUtf8:
      out.type = "largeutf8";
      break;
    case Type::List:
      out.type = "list";
      out.fields.push_back(arrow_to_iceberg(*t.field(0), nested_id(default_id, 0)));
      break;
    case Type::Struct:
      out.type = "struct";
      for (int i = 0; i < t.num_fields(); ++i) {
        out.fields.push_back(arrow_to_iceberg(*t.field(i), nested_id(default_id, static_cast<std::size_t>(i))));
      }
      break;
    case Type::Map: {
      out.type = "map";
      const arrow::DataType& entries = *t.field(0)->type();
      if (entries.id() == Type::Struct) {
        for (int i = 0; i < entries.num_fields(); ++i) {
          out.fields.push_back(arrow_to_iceberg(*entries.field(i), nested_id(default_id, static_cast<std::size_t>(i))));
        }
      }
      break;
    }
    default:
      out.type = lower(t.to_string());
  }
  return out;
}

Schema schema_from_arrow(const std::vector<std::shared_ptr<const arrow::Field>>& fields, std::int32_t schema_id) {
  Schema s;
  s.schema_id = schema_id;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    s.fields.push_back(arrow_to_iceberg(*fields[i], static_cast<std::int32_t>(i + 1)));
  }
  return s;
}

ManifestValue manifest_value_from_arrow(const arrow::Array& array, std::int64_t row) {
  using arrow::Type;
  if (array.is_null(row)) return ManifestValue::null();
  switch (array.type_id()) {
    case Type::Boolean:
      return ManifestValue::boolean(static_cast<const arrow::BooleanArray&>(array).value(row));
    case Type::Int32:
    case Type::Date32:
      return ManifestValue::int32(static_cast<const arrow::Int32Array&>(array).value(row));
    case Type::Int64:
    case Type::Date64:
      return ManifestValue::int64(static_cast<const arrow::Int64Array&>(array).value(row));
    case Type::Float32:
      return ManifestValue::float32(static_cast<const arrow::Float32Array&>(array).value(row));
    case Type::Float64:
      return ManifestValue::float64(static_cast<const arrow::Float64Array&>(array).value(row));
    case Type::Timestamp: {
      std::int64_t v = static_cast<const arrow::TimestampArray&>(array).value(row);
      switch (array.type()->unit()) {
        case arrow::TimeUnit::Second:
          return ManifestValue::int64(v * 1000000);
        case arrow::TimeUnit::Millisecond:
          return ManifestValue::int64(v * 1000);
        case arrow::TimeUnit::Microsecond:
          return ManifestValue::int64(v);
        case arrow::TimeUnit::Nanosecond:
          return ManifestValue::int64(v / 1000);
      }
      break;
    }
    case Type::Utf8:
      return ManifestValue::string(std::string(static_cast<const arrow::StringArray&>(array).value(row)));
    case Type::LargeUtf8:
      return ManifestValue::string(std::string(static_cast<const arrow::LargeStringArray&>(array).value(row)));
    case Type::Utf8View:
      return ManifestValue::string(std::string(static_cast<const arrow::StringViewArray&>(array).value(row)));
    default:
      break;
  }
  return ManifestValue::null();
}

}  // namespace vedirivire::core::metadata
