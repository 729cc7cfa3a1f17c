#pragma once

// Arrow logical types, fields and schemas.
//
// A DataType is an immutable value shared through DataTypePtr; build one with the
// factories below (arrow::int32(), arrow::timestamp(TimeUnit::Microsecond, "UTC"),
// arrow::list(arrow::float32()), arrow::struct_({...}) ...). to_string() gives the
// display text in the usual Arrow form: "Int64", "Decimal128(10, 2)",
// "FixedSizeList(768 x Float32)", "Timestamp(µs)", "Timestamp(ms, \"UTC\")",
// "Dictionary(Int32, Utf8)".
//
// Field = name, type, nullability and key-value metadata; Schema = fields plus
// metadata. Both are immutable and shared (FieldPtr, SchemaPtr).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arrow {

enum class Type : uint8_t {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float16,
  Float32,
  Float64,
  Decimal32,
  Decimal64,
  Decimal128,
  Decimal256,
  Date32,
  Date64,
  Time32,
  Time64,
  Timestamp,
  Duration,
  Interval,
  Utf8,
  LargeUtf8,
  Utf8View,
  Binary,
  LargeBinary,
  BinaryView,
  FixedSizeBinary,
  List,
  LargeList,
  ListView,
  LargeListView,
  FixedSizeList,
  Struct,
  Map,
  Dictionary,
  RunEndEncoded,
};

enum class TimeUnit : uint8_t { Second, Millisecond, Microsecond, Nanosecond };
enum class IntervalUnit : uint8_t { YearMonth, DayTime, MonthDayNano };

// "s", "ms", "µs", "ns".
std::string_view time_unit_abbrev(TimeUnit unit);
// "Second", "Millisecond", ...
std::string_view time_unit_name(TimeUnit unit);
// Units per second (1, 1000, 1000000, 1000000000).
int64_t time_unit_per_second(TimeUnit unit);

class DataType;
class Field;
class Schema;
using DataTypePtr = std::shared_ptr<const DataType>;
using FieldPtr = std::shared_ptr<const Field>;
using SchemaPtr = std::shared_ptr<const Schema>;
using FieldVector = std::vector<FieldPtr>;

// Key-value metadata of fields and schemas; kept sorted by key.
using KeyValueMetadata = std::map<std::string, std::string>;

// A logical type with its parameters. One class for every type: the accessors of
// parameters a type does not have return neutral values.
class DataType {
 public:
  struct Params {
    TimeUnit unit = TimeUnit::Second;
    IntervalUnit interval_unit = IntervalUnit::YearMonth;
    std::optional<std::string> timezone;
    int32_t precision = 0;
    int32_t scale = 0;
    int32_t byte_width = 0;    // FixedSizeBinary
    int32_t list_size = 0;     // FixedSizeList
    bool ordered = false;      // Dictionary
    bool keys_sorted = false;  // Map
    FieldVector fields;        // List*/Map/FixedSizeList: one; Struct: all; RunEndEncoded: run_ends, values
    DataTypePtr index_type;    // Dictionary
    DataTypePtr value_type;    // Dictionary
  };
  DataType(Type id, Params params);

  Type id() const { return id_; }
  TimeUnit unit() const { return p_.unit; }
  IntervalUnit interval_unit() const { return p_.interval_unit; }
  const std::optional<std::string>& timezone() const { return p_.timezone; }
  int32_t precision() const { return p_.precision; }
  int32_t scale() const { return p_.scale; }
  int32_t byte_width() const { return p_.byte_width; }
  int32_t list_size() const { return p_.list_size; }
  bool ordered() const { return p_.ordered; }
  bool keys_sorted() const { return p_.keys_sorted; }
  const FieldVector& fields() const { return p_.fields; }
  int num_fields() const { return static_cast<int>(p_.fields.size()); }
  const FieldPtr& field(int i) const { return p_.fields[static_cast<size_t>(i)]; }
  // Struct member index by name, -1 when absent.
  int field_index(std::string_view name) const;
  // Dictionary index and value types.
  const DataTypePtr& index_type() const { return p_.index_type; }
  const DataTypePtr& value_type() const { return p_.value_type; }
  // The element field of List, LargeList, ListView, LargeListView, FixedSizeList and
  // Map (the "entries" struct).
  const FieldPtr& value_field() const { return p_.fields.at(0); }
  const DataTypePtr& element_type() const;
  // Map key and item fields (members of the entries struct).
  const FieldPtr& key_field() const;
  const FieldPtr& item_field() const;

  // Bits per value of fixed-width types (Boolean 1, Int32 32, Decimal128 128,
  // FixedSizeBinary 8 x width), 0 for other types.
  int bit_width() const;
  // Bytes per value of fixed-width types other than Boolean, 0 otherwise.
  int byte_size() const { return bit_width() / 8; }

  bool equals(const DataType& other, bool check_metadata = false) const;
  bool operator==(const DataType& other) const { return equals(other); }
  std::string to_string() const;

 private:
  Type id_;
  Params p_;
};

bool is_integer(Type t);
bool is_signed_integer(Type t);
bool is_unsigned_integer(Type t);
bool is_floating(Type t);
bool is_decimal(Type t);
bool is_numeric(Type t);      // integers and floats
bool is_temporal(Type t);     // dates, times, timestamps, durations, intervals
bool is_string_like(Type t);  // Utf8, LargeUtf8, Utf8View
bool is_binary_like(Type t);  // Binary, LargeBinary, BinaryView, FixedSizeBinary
bool is_list_like(Type t);    // List, LargeList, ListView, LargeListView, FixedSizeList, Map
bool is_nested(Type t);
// Types whose values have a fixed bit width (including Boolean, decimals, temporal
// types and FixedSizeBinary).
bool is_fixed_width(Type t);

// Factories; the primitive ones return shared singletons.
DataTypePtr null();
DataTypePtr boolean();
DataTypePtr int8();
DataTypePtr int16();
DataTypePtr int32();
DataTypePtr int64();
DataTypePtr uint8();
DataTypePtr uint16();
DataTypePtr uint32();
DataTypePtr uint64();
DataTypePtr float16();
DataTypePtr float32();
DataTypePtr float64();
DataTypePtr utf8();
DataTypePtr large_utf8();
DataTypePtr utf8_view();
DataTypePtr binary();
DataTypePtr large_binary();
DataTypePtr binary_view();
DataTypePtr date32();
DataTypePtr date64();
DataTypePtr decimal32(int32_t precision, int32_t scale);
DataTypePtr decimal64(int32_t precision, int32_t scale);
DataTypePtr decimal128(int32_t precision, int32_t scale);
DataTypePtr decimal256(int32_t precision, int32_t scale);
DataTypePtr time32(TimeUnit unit);
DataTypePtr time64(TimeUnit unit);
DataTypePtr timestamp(TimeUnit unit, std::optional<std::string> timezone = std::nullopt);
DataTypePtr duration(TimeUnit unit);
DataTypePtr interval(IntervalUnit unit);
DataTypePtr fixed_size_binary(int32_t byte_width);
// Lists of a type get a nullable element field named "item".
DataTypePtr list(FieldPtr value_field);
DataTypePtr list(DataTypePtr value_type);
DataTypePtr large_list(FieldPtr value_field);
DataTypePtr large_list(DataTypePtr value_type);
DataTypePtr list_view(FieldPtr value_field);
DataTypePtr large_list_view(FieldPtr value_field);
DataTypePtr fixed_size_list(FieldPtr value_field, int32_t list_size);
DataTypePtr fixed_size_list(DataTypePtr value_type, int32_t list_size);
DataTypePtr struct_(FieldVector fields);
// Map of a non-nullable "entries" struct of a non-nullable "key" and a nullable "value".
DataTypePtr map(DataTypePtr key_type, DataTypePtr item_type, bool keys_sorted = false);
// Map from a ready entries field (a struct of two members).
DataTypePtr map(FieldPtr entries_field, bool keys_sorted = false);
DataTypePtr dictionary(DataTypePtr index_type, DataTypePtr value_type, bool ordered = false);
DataTypePtr run_end_encoded(DataTypePtr run_end_type, DataTypePtr value_type);

class Field {
 public:
  Field(std::string name, DataTypePtr type, bool nullable = true, KeyValueMetadata metadata = {});

  const std::string& name() const { return name_; }
  const DataTypePtr& type() const { return type_; }
  bool nullable() const { return nullable_; }
  const KeyValueMetadata& metadata() const { return metadata_; }

  FieldPtr with_name(std::string name) const;
  FieldPtr with_type(DataTypePtr type) const;
  FieldPtr with_nullable(bool nullable) const;
  FieldPtr with_metadata(KeyValueMetadata metadata) const;

  // Metadata takes part in equality only with check_metadata (also for nested fields).
  bool equals(const Field& other, bool check_metadata = false) const;
  // "name: Type" with " not null" when not nullable.
  std::string to_string() const;
  // Every property: Field { name: "a", data_type: Int32, nullable: true, metadata: {"k": "v"} }
  std::string debug_string() const;

 private:
  std::string name_;
  DataTypePtr type_;
  bool nullable_;
  KeyValueMetadata metadata_;
};

FieldPtr field(std::string name, DataTypePtr type, bool nullable = true, KeyValueMetadata metadata = {});

class Schema {
 public:
  explicit Schema(FieldVector fields, KeyValueMetadata metadata = {});

  const FieldVector& fields() const { return fields_; }
  int num_fields() const { return static_cast<int>(fields_.size()); }
  const FieldPtr& field(int i) const { return fields_[static_cast<size_t>(i)]; }
  const KeyValueMetadata& metadata() const { return metadata_; }
  // Index of the first field with this name, -1 when none.
  int field_index(std::string_view name) const;
  FieldPtr field_by_name(std::string_view name) const;
  // Index of the first field with this name; a schema error naming the valid fields
  // when there is none.
  int index_of(std::string_view name) const;
  std::vector<std::string> field_names() const;

  SchemaPtr with_metadata(KeyValueMetadata metadata) const;
  SchemaPtr project(const std::vector<int>& indices) const;

  // Field names, types and nullability; metadata of schema and fields only with check_metadata.
  bool equals(const Schema& other, bool check_metadata = false) const;
  // One "name: Type" line per field.
  std::string to_string() const;
  // Fields with all their properties, then the metadata; one field per line when multiline.
  std::string debug_string(bool multiline = false) const;

  // Merges schemas: fields by name in first-seen order; the same name must have the
  // same type (Null merges into any type); nullable if nullable anywhere; metadata
  // united, a key with two different values is an error.
  static SchemaPtr merge(const std::vector<SchemaPtr>& schemas);

 private:
  // Schemas of this many fields or more find names through a map of the first
  // field of each name; smaller ones search.
  static constexpr size_t kIndexedFields = 64;
  FieldVector fields_;
  KeyValueMetadata metadata_;
  struct NameIndex;
  std::shared_ptr<const NameIndex> by_name_;
};

SchemaPtr schema(FieldVector fields, KeyValueMetadata metadata = {});

}  // namespace arrow
