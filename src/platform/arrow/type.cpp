#include "platform/arrow/type.h"

#include <unordered_map>

#include <algorithm>

#include <fmt/format.h>

#include "platform/arrow/error.h"

namespace arrow {

std::string_view time_unit_abbrev(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second:
      return "s";
    case TimeUnit::Millisecond:
      return "ms";
    case TimeUnit::Microsecond:
      return "µs";
    case TimeUnit::Nanosecond:
      return "ns";
  }
  return "?";
}

std::string_view time_unit_name(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second:
      return "Second";
    case TimeUnit::Millisecond:
      return "Millisecond";
    case TimeUnit::Microsecond:
      return "Microsecond";
    case TimeUnit::Nanosecond:
      return "Nanosecond";
  }
  return "?";
}

int64_t time_unit_per_second(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second:
      return 1;
    case TimeUnit::Millisecond:
      return 1000;
    case TimeUnit::Microsecond:
      return 1000000;
    case TimeUnit::Nanosecond:
      return 1000000000;
  }
  return 1;
}

DataType::DataType(Type id, Params params) : id_(id), p_(std::move(params)) {}

int DataType::field_index(std::string_view name) const {
  for (size_t i = 0; i < p_.fields.size(); ++i) {
    if (p_.fields[i]->name() == name) return static_cast<int>(i);
  }
  return -1;
}

const DataTypePtr& DataType::element_type() const { return value_field()->type(); }
const FieldPtr& DataType::key_field() const { return value_field()->type()->field(0); }
const FieldPtr& DataType::item_field() const { return value_field()->type()->field(1); }

int DataType::bit_width() const {
  switch (id_) {
    case Type::Boolean:
      return 1;
    case Type::Int8:
    case Type::UInt8:
      return 8;
    case Type::Int16:
    case Type::UInt16:
    case Type::Float16:
      return 16;
    case Type::Int32:
    case Type::UInt32:
    case Type::Float32:
    case Type::Date32:
    case Type::Time32:
    case Type::Decimal32:
      return 32;
    case Type::Int64:
    case Type::UInt64:
    case Type::Float64:
    case Type::Date64:
    case Type::Time64:
    case Type::Timestamp:
    case Type::Duration:
    case Type::Decimal64:
      return 64;
    case Type::Decimal128:
      return 128;
    case Type::Decimal256:
      return 256;
    case Type::Interval:
      return p_.interval_unit == IntervalUnit::YearMonth ? 32 : p_.interval_unit == IntervalUnit::DayTime ? 64 : 128;
    case Type::FixedSizeBinary:
      return 8 * p_.byte_width;
    default:
      return 0;
  }
}

static bool fields_equal(const FieldVector& a, const FieldVector& b, bool check_metadata) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i]->equals(*b[i], check_metadata)) return false;
  }
  return true;
}

bool DataType::equals(const DataType& o, bool check_metadata) const {
  if (this == &o) return true;
  if (id_ != o.id_) return false;
  switch (id_) {
    case Type::Decimal32:
    case Type::Decimal64:
    case Type::Decimal128:
    case Type::Decimal256:
      return p_.precision == o.p_.precision && p_.scale == o.p_.scale;
    case Type::Time32:
    case Type::Time64:
    case Type::Duration:
      return p_.unit == o.p_.unit;
    case Type::Timestamp:
      return p_.unit == o.p_.unit && p_.timezone == o.p_.timezone;
    case Type::Interval:
      return p_.interval_unit == o.p_.interval_unit;
    case Type::FixedSizeBinary:
      return p_.byte_width == o.p_.byte_width;
    case Type::FixedSizeList:
      return p_.list_size == o.p_.list_size && fields_equal(p_.fields, o.p_.fields, check_metadata);
    case Type::Map:
      return p_.keys_sorted == o.p_.keys_sorted && fields_equal(p_.fields, o.p_.fields, check_metadata);
    case Type::List:
    case Type::LargeList:
    case Type::ListView:
    case Type::LargeListView:
    case Type::Struct:
    case Type::RunEndEncoded:
      return fields_equal(p_.fields, o.p_.fields, check_metadata);
    case Type::Dictionary:
      return p_.ordered == o.p_.ordered && p_.index_type->equals(*o.p_.index_type) &&
             p_.value_type->equals(*o.p_.value_type, check_metadata);
    default:
      return true;
  }
}

// "Int32", "non-null Int32"; the field name follows when it is not the usual one.
static std::string nested_field_text(const Field& f, std::string_view usual_name) {
  std::string s = f.nullable() ? "" : "non-null ";
  s += f.type()->to_string();
  if (f.name() != usual_name) s += fmt::format(", field: '{}'", f.name());
  return s;
}

static std::string member_text(const Field& f) {
  return fmt::format("\"{}\": {}{}", f.name(), f.nullable() ? "" : "non-null ", f.type()->to_string());
}

std::string DataType::to_string() const {
  switch (id_) {
    case Type::Null:
      return "Null";
    case Type::Boolean:
      return "Boolean";
    case Type::Int8:
      return "Int8";
    case Type::Int16:
      return "Int16";
    case Type::Int32:
      return "Int32";
    case Type::Int64:
      return "Int64";
    case Type::UInt8:
      return "UInt8";
    case Type::UInt16:
      return "UInt16";
    case Type::UInt32:
      return "UInt32";
    case Type::UInt64:
      return "UInt64";
    case Type::Float16:
      return "Float16";
    case Type::Float32:
      return "Float32";
    case Type::Float64:
      return "Float64";
    case Type::Decimal32:
      return fmt::format("Decimal32({}, {})", p_.precision, p_.scale);
    case Type::Decimal64:
      return fmt::format("Decimal64({}, {})", p_.precision, p_.scale);
    case Type::Decimal128:
      return fmt::format("Decimal128({}, {})", p_.precision, p_.scale);
    case Type::Decimal256:
      return fmt::format("Decimal256({}, {})", p_.precision, p_.scale);
    case Type::Date32:
      return "Date32";
    case Type::Date64:
      return "Date64";
    case Type::Time32:
      return fmt::format("Time32({})", time_unit_abbrev(p_.unit));
    case Type::Time64:
      return fmt::format("Time64({})", time_unit_abbrev(p_.unit));
    case Type::Timestamp:
      if (p_.timezone) return fmt::format("Timestamp({}, \"{}\")", time_unit_abbrev(p_.unit), *p_.timezone);
      return fmt::format("Timestamp({})", time_unit_abbrev(p_.unit));
    case Type::Duration:
      return fmt::format("Duration({})", time_unit_abbrev(p_.unit));
    case Type::Interval:
      return p_.interval_unit == IntervalUnit::YearMonth ? "Interval(YearMonth)"
             : p_.interval_unit == IntervalUnit::DayTime ? "Interval(DayTime)"
                                                         : "Interval(MonthDayNano)";
    case Type::Utf8:
      return "Utf8";
    case Type::LargeUtf8:
      return "LargeUtf8";
    case Type::Utf8View:
      return "Utf8View";
    case Type::Binary:
      return "Binary";
    case Type::LargeBinary:
      return "LargeBinary";
    case Type::BinaryView:
      return "BinaryView";
    case Type::FixedSizeBinary:
      return fmt::format("FixedSizeBinary({})", p_.byte_width);
    case Type::List:
      return fmt::format("List({})", nested_field_text(*p_.fields[0], "item"));
    case Type::LargeList:
      return fmt::format("LargeList({})", nested_field_text(*p_.fields[0], "item"));
    case Type::ListView:
      return fmt::format("ListView({})", nested_field_text(*p_.fields[0], "item"));
    case Type::LargeListView:
      return fmt::format("LargeListView({})", nested_field_text(*p_.fields[0], "item"));
    case Type::FixedSizeList:
      return fmt::format("FixedSizeList({} x {})", p_.list_size, nested_field_text(*p_.fields[0], "item"));
    case Type::Struct: {
      std::string s = "Struct(";
      for (size_t i = 0; i < p_.fields.size(); ++i) {
        if (i) s += ", ";
        s += member_text(*p_.fields[i]);
      }
      return s + ")";
    }
    case Type::Map:
      return fmt::format("Map({}, {})", member_text(*p_.fields[0]), p_.keys_sorted ? "sorted" : "unsorted");
    case Type::Dictionary:
      return fmt::format("Dictionary({}, {})", p_.index_type->to_string(), p_.value_type->to_string());
    case Type::RunEndEncoded:
      return fmt::format("RunEndEncoded({}, {})", member_text(*p_.fields[0]), member_text(*p_.fields[1]));
  }
  return "?";
}

bool is_integer(Type t) { return t >= Type::Int8 && t <= Type::UInt64; }
bool is_signed_integer(Type t) { return t >= Type::Int8 && t <= Type::Int64; }
bool is_unsigned_integer(Type t) { return t >= Type::UInt8 && t <= Type::UInt64; }
bool is_floating(Type t) { return t >= Type::Float16 && t <= Type::Float64; }
bool is_decimal(Type t) { return t >= Type::Decimal32 && t <= Type::Decimal256; }
bool is_numeric(Type t) { return is_integer(t) || is_floating(t); }
bool is_temporal(Type t) { return t >= Type::Date32 && t <= Type::Interval; }
bool is_string_like(Type t) { return t == Type::Utf8 || t == Type::LargeUtf8 || t == Type::Utf8View; }
bool is_binary_like(Type t) {
  return t == Type::Binary || t == Type::LargeBinary || t == Type::BinaryView || t == Type::FixedSizeBinary;
}
bool is_list_like(Type t) {
  return t == Type::List || t == Type::LargeList || t == Type::ListView || t == Type::LargeListView ||
         t == Type::FixedSizeList || t == Type::Map;
}
bool is_nested(Type t) { return is_list_like(t) || t == Type::Struct || t == Type::RunEndEncoded; }
bool is_fixed_width(Type t) {
  return t == Type::Boolean || is_numeric(t) || is_decimal(t) || is_temporal(t) || t == Type::FixedSizeBinary;
}

namespace {
DataTypePtr make(Type id, DataType::Params p = {}) { return std::make_shared<const DataType>(id, std::move(p)); }
#define ZV_ARROW_SINGLETON(fn, id)         \
  DataTypePtr fn##_singleton() {           \
    static const DataTypePtr t = make(id); \
    return t;                              \
  }
ZV_ARROW_SINGLETON(null, Type::Null)
ZV_ARROW_SINGLETON(boolean, Type::Boolean)
ZV_ARROW_SINGLETON(int8, Type::Int8)
ZV_ARROW_SINGLETON(int16, Type::Int16)
ZV_ARROW_SINGLETON(int32, Type::Int32)
ZV_ARROW_SINGLETON(int64, Type::Int64)
ZV_ARROW_SINGLETON(uint8, Type::UInt8)
ZV_ARROW_SINGLETON(uint16, Type::UInt16)
ZV_ARROW_SINGLETON(uint32, Type::UInt32)
ZV_ARROW_SINGLETON(uint64, Type::UInt64)
ZV_ARROW_SINGLETON(float16, Type::Float16)
ZV_ARROW_SINGLETON(float32, Type::Float32)
ZV_ARROW_SINGLETON(float64, Type::Float64)
ZV_ARROW_SINGLETON(utf8, Type::Utf8)
ZV_ARROW_SINGLETON(large_utf8, Type::LargeUtf8)
ZV_ARROW_SINGLETON(utf8_view, Type::Utf8View)
ZV_ARROW_SINGLETON(binary, Type::Binary)
ZV_ARROW_SINGLETON(large_binary, Type::LargeBinary)
ZV_ARROW_SINGLETON(binary_view, Type::BinaryView)
ZV_ARROW_SINGLETON(date32, Type::Date32)
ZV_ARROW_SINGLETON(date64, Type::Date64)
#undef ZV_ARROW_SINGLETON

DataTypePtr decimal(Type id, int32_t precision, int32_t scale) {
  DataType::Params p;
  p.precision = precision;
  p.scale = scale;
  return make(id, std::move(p));
}
DataTypePtr with_unit(Type id, TimeUnit unit) {
  DataType::Params p;
  p.unit = unit;
  return make(id, std::move(p));
}
DataTypePtr with_field(Type id, FieldPtr f) {
  DataType::Params p;
  p.fields = {std::move(f)};
  return make(id, std::move(p));
}
}  // namespace

DataTypePtr null() { return null_singleton(); }
DataTypePtr boolean() { return boolean_singleton(); }
DataTypePtr int8() { return int8_singleton(); }
DataTypePtr int16() { return int16_singleton(); }
DataTypePtr int32() { return int32_singleton(); }
DataTypePtr int64() { return int64_singleton(); }
DataTypePtr uint8() { return uint8_singleton(); }
DataTypePtr uint16() { return uint16_singleton(); }
DataTypePtr uint32() { return uint32_singleton(); }
DataTypePtr uint64() { return uint64_singleton(); }
DataTypePtr float16() { return float16_singleton(); }
DataTypePtr float32() { return float32_singleton(); }
DataTypePtr float64() { return float64_singleton(); }
DataTypePtr utf8() { return utf8_singleton(); }
DataTypePtr large_utf8() { return large_utf8_singleton(); }
DataTypePtr utf8_view() { return utf8_view_singleton(); }
DataTypePtr binary() { return binary_singleton(); }
DataTypePtr large_binary() { return large_binary_singleton(); }
DataTypePtr binary_view() { return binary_view_singleton(); }
DataTypePtr date32() { return date32_singleton(); }
DataTypePtr date64() { return date64_singleton(); }
DataTypePtr decimal32(int32_t precision, int32_t scale) { return decimal(Type::Decimal32, precision, scale); }
DataTypePtr decimal64(int32_t precision, int32_t scale) { return decimal(Type::Decimal64, precision, scale); }
DataTypePtr decimal128(int32_t precision, int32_t scale) { return decimal(Type::Decimal128, precision, scale); }
DataTypePtr decimal256(int32_t precision, int32_t scale) { return decimal(Type::Decimal256, precision, scale); }
DataTypePtr time32(TimeUnit unit) { return with_unit(Type::Time32, unit); }
DataTypePtr time64(TimeUnit unit) { return with_unit(Type::Time64, unit); }
DataTypePtr timestamp(TimeUnit unit, std::optional<std::string> timezone) {
  DataType::Params p;
  p.unit = unit;
  p.timezone = std::move(timezone);
  return make(Type::Timestamp, std::move(p));
}
DataTypePtr duration(TimeUnit unit) { return with_unit(Type::Duration, unit); }
DataTypePtr interval(IntervalUnit unit) {
  DataType::Params p;
  p.interval_unit = unit;
  return make(Type::Interval, std::move(p));
}
DataTypePtr fixed_size_binary(int32_t byte_width) {
  if (byte_width < 0) fail_invalid("FixedSizeBinary width must be non-negative, got {}", byte_width);
  DataType::Params p;
  p.byte_width = byte_width;
  return make(Type::FixedSizeBinary, std::move(p));
}
DataTypePtr list(FieldPtr value_field) { return with_field(Type::List, std::move(value_field)); }
DataTypePtr list(DataTypePtr value_type) { return list(field("item", std::move(value_type))); }
DataTypePtr large_list(FieldPtr value_field) { return with_field(Type::LargeList, std::move(value_field)); }
DataTypePtr large_list(DataTypePtr value_type) { return large_list(field("item", std::move(value_type))); }
DataTypePtr list_view(FieldPtr value_field) { return with_field(Type::ListView, std::move(value_field)); }
DataTypePtr large_list_view(FieldPtr value_field) { return with_field(Type::LargeListView, std::move(value_field)); }
DataTypePtr fixed_size_list(FieldPtr value_field, int32_t list_size) {
  if (list_size < 0) fail_invalid("FixedSizeList size must be non-negative, got {}", list_size);
  DataType::Params p;
  p.fields = {std::move(value_field)};
  p.list_size = list_size;
  return make(Type::FixedSizeList, std::move(p));
}
DataTypePtr fixed_size_list(DataTypePtr value_type, int32_t list_size) {
  return fixed_size_list(field("item", std::move(value_type)), list_size);
}
DataTypePtr struct_(FieldVector fields) {
  DataType::Params p;
  p.fields = std::move(fields);
  return make(Type::Struct, std::move(p));
}
DataTypePtr map(DataTypePtr key_type, DataTypePtr item_type, bool keys_sorted) {
  return map(field("entries", struct_({field("key", std::move(key_type), false), field("value", std::move(item_type))}),
                   false),
             keys_sorted);
}
DataTypePtr map(FieldPtr entries_field, bool keys_sorted) {
  if (entries_field->type()->id() != Type::Struct || entries_field->type()->num_fields() != 2) {
    fail_invalid("Map entries must be a struct of two fields, got {}", entries_field->type()->to_string());
  }
  DataType::Params p;
  p.fields = {std::move(entries_field)};
  p.keys_sorted = keys_sorted;
  return make(Type::Map, std::move(p));
}
DataTypePtr dictionary(DataTypePtr index_type, DataTypePtr value_type, bool ordered) {
  if (!is_integer(index_type->id())) {
    fail_invalid("Dictionary index type must be an integer type, got {}", index_type->to_string());
  }
  DataType::Params p;
  p.index_type = std::move(index_type);
  p.value_type = std::move(value_type);
  p.ordered = ordered;
  return make(Type::Dictionary, std::move(p));
}
DataTypePtr run_end_encoded(DataTypePtr run_end_type, DataTypePtr value_type) {
  Type r = run_end_type->id();
  if (r != Type::Int16 && r != Type::Int32 && r != Type::Int64) {
    fail_invalid("RunEndEncoded run ends must be Int16, Int32 or Int64, got {}", run_end_type->to_string());
  }
  DataType::Params p;
  p.fields = {field("run_ends", std::move(run_end_type), false), field("values", std::move(value_type))};
  return make(Type::RunEndEncoded, std::move(p));
}

// ---- Field

Field::Field(std::string name, DataTypePtr type, bool nullable, KeyValueMetadata metadata)
    : name_(std::move(name)), type_(std::move(type)), nullable_(nullable), metadata_(std::move(metadata)) {
  if (!type_) fail_invalid("Field '{}' has no data type", name_);
}

FieldPtr Field::with_name(std::string name) const {
  return std::make_shared<const Field>(std::move(name), type_, nullable_, metadata_);
}
FieldPtr Field::with_type(DataTypePtr type) const {
  return std::make_shared<const Field>(name_, std::move(type), nullable_, metadata_);
}
FieldPtr Field::with_nullable(bool nullable) const {
  return std::make_shared<const Field>(name_, type_, nullable, metadata_);
}
FieldPtr Field::with_metadata(KeyValueMetadata metadata) const {
  return std::make_shared<const Field>(name_, type_, nullable_, std::move(metadata));
}

bool Field::equals(const Field& o, bool check_metadata) const {
  if (this == &o) return true;
  return name_ == o.name_ && nullable_ == o.nullable_ && type_->equals(*o.type_, check_metadata) &&
         (!check_metadata || metadata_ == o.metadata_);
}

std::string Field::to_string() const {
  return fmt::format("{}: {}{}", name_, type_->to_string(), nullable_ ? "" : " not null");
}

static std::string metadata_text(const KeyValueMetadata& md) {
  std::string s = "{";
  bool first = true;
  for (auto& [k, v] : md) {
    if (!first) s += ", ";
    first = false;
    s += fmt::format("\"{}\": \"{}\"", k, v);
  }
  return s + "}";
}

std::string Field::debug_string() const {
  return fmt::format("Field {{ name: \"{}\", data_type: {}, nullable: {}, metadata: {} }}", name_, type_->to_string(),
                     nullable_, metadata_text(metadata_));
}

FieldPtr field(std::string name, DataTypePtr type, bool nullable, KeyValueMetadata metadata) {
  return std::make_shared<const Field>(std::move(name), std::move(type), nullable, std::move(metadata));
}

// ---- Schema

struct Schema::NameIndex {
  std::unordered_map<std::string_view, int> first;
};

Schema::Schema(FieldVector fields, KeyValueMetadata metadata)
    : fields_(std::move(fields)), metadata_(std::move(metadata)) {
  for (auto& f : fields_) {
    if (!f) fail_invalid("Schema field is null");
  }
  if (fields_.size() >= kIndexedFields) {
    // Names view the fields' own strings, which the schema and its copies hold.
    auto index = std::make_shared<NameIndex>();
    index->first.reserve(fields_.size());
    for (size_t i = 0; i < fields_.size(); ++i) index->first.try_emplace(fields_[i]->name(), static_cast<int>(i));
    by_name_ = std::move(index);
  }
}

int Schema::field_index(std::string_view name) const {
  if (by_name_) {
    auto it = by_name_->first.find(name);
    return it == by_name_->first.end() ? -1 : it->second;
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i]->name() == name) return static_cast<int>(i);
  }
  return -1;
}

int Schema::index_of(std::string_view name) const {
  int i = field_index(name);
  if (i >= 0) return i;
  std::string valid;
  for (size_t k = 0; k < fields_.size(); ++k) {
    if (k) valid += ", ";
    valid += "\"" + fields_[k]->name() + "\"";
  }
  throw_error(ArrowError::Kind::Schema,
              fmt::format("Unable to get field named \"{}\". Valid fields: [{}]", name, valid));
}

FieldPtr Schema::field_by_name(std::string_view name) const {
  int i = field_index(name);
  return i < 0 ? nullptr : fields_[static_cast<size_t>(i)];
}

std::vector<std::string> Schema::field_names() const {
  std::vector<std::string> names;
  for (auto& f : fields_) names.push_back(f->name());
  return names;
}

SchemaPtr Schema::with_metadata(KeyValueMetadata metadata) const {
  return std::make_shared<const Schema>(fields_, std::move(metadata));
}

SchemaPtr Schema::project(const std::vector<int>& indices) const {
  FieldVector out;
  for (int i : indices) {
    if (i < 0 || i >= num_fields()) fail_invalid("project index {} out of bounds, max field {}", i, num_fields());
    out.push_back(fields_[static_cast<size_t>(i)]);
  }
  return std::make_shared<const Schema>(std::move(out), metadata_);
}

bool Schema::equals(const Schema& o, bool check_metadata) const {
  if (fields_.size() != o.fields_.size()) return false;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!fields_[i]->equals(*o.fields_[i], check_metadata)) return false;
  }
  return !check_metadata || metadata_ == o.metadata_;
}

std::string Schema::to_string() const {
  std::string s;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i) s += "\n";
    s += fields_[i]->to_string();
  }
  return s;
}

std::string Schema::debug_string(bool multiline) const {
  std::string s = multiline ? "Schema {\n    fields: [\n" : "Schema { fields: [";
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (multiline) {
      s += "        " + fields_[i]->debug_string() + ",\n";
    } else {
      if (i) s += ", ";
      s += fields_[i]->debug_string();
    }
  }
  s += multiline ? "    ],\n    metadata: " + metadata_text(metadata_) + ",\n}"
                 : "], metadata: " + metadata_text(metadata_) + " }";
  return s;
}

SchemaPtr Schema::merge(const std::vector<SchemaPtr>& schemas) {
  FieldVector out;
  KeyValueMetadata metadata;
  for (auto& s : schemas) {
    for (auto& [k, v] : s->metadata()) {
      auto [it, inserted] = metadata.emplace(k, v);
      if (!inserted && it->second != v) {
        throw_error(ArrowError::Kind::Schema,
                    fmt::format("Fail to merge schema due to conflicting metadata. Key '{}' has different values "
                                "'{}' and '{}'",
                                k, it->second, v));
      }
    }
    for (auto& f : s->fields()) {
      auto it = std::find_if(out.begin(), out.end(), [&](const FieldPtr& g) { return g->name() == f->name(); });
      if (it == out.end()) {
        out.push_back(f);
        continue;
      }
      const FieldPtr& g = *it;
      DataTypePtr type = g->type();
      if (type->id() == Type::Null) {
        type = f->type();
      } else if (f->type()->id() != Type::Null && !type->equals(*f->type())) {
        throw_error(ArrowError::Kind::Schema,
                    fmt::format("Fail to merge schema field '{}' because the from data_type = {} does not equal {}",
                                f->name(), f->type()->to_string(), type->to_string()));
      }
      KeyValueMetadata md = g->metadata();
      for (auto& [k, v] : f->metadata()) md.emplace(k, v);
      bool nullable = g->nullable() || f->nullable() || f->type()->id() == Type::Null || g->type()->id() == Type::Null;
      *it = arrow::field(g->name(), type, nullable, std::move(md));
    }
  }
  return std::make_shared<const Schema>(std::move(out), std::move(metadata));
}

SchemaPtr schema(FieldVector fields, KeyValueMetadata metadata) {
  return std::make_shared<const Schema>(std::move(fields), std::move(metadata));
}

}  // namespace arrow
