/*
 * Decides which rows equality deletes remove, by turning key values into byte strings and looking
 * them up in hash sets. Loading picks the equality delete files of a target, reads their Parquet
 * or Avro records, and encodes one key per record into a set per file. Filtering encodes the same
 * fields of each batch row in the same order and drops the row if a set holds its key. The two
 * sides meet only in the encoding, so a change to it must reach both the Arrow and the Avro
 * encoder. Loaded sets are kept in a process-wide cache, while sets can also be built from
 * in-memory arrays or for a one-off membership check.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "core/metadata/arrow_schema.h"
#include "core/reader/deletes/deletes.h"
#include "core/reader/deletes/paths.h"
#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/record_batch.h"
#include "platform/arrow/type.h"
#include "platform/avro/container.h"
#include "platform/base/error.h"
#include "platform/cache/cache.h"
#include "platform/object_store/object_store.h"
#include "platform/parquet/arrow_schema.h"
#include "platform/parquet/reader.h"
#include "telemetry/metrics.h"

namespace vedirivire::core::reader::deletes {

// The distinct encoded tuples of one equality delete. The set doesn't record which fields made up
// a tuple or in what order, so a lookup must encode its fields in the order used when the set was
// filled.
struct EqualityKeySet {
  std::unordered_set<std::string> keys;
};

namespace {

using Int128 = __int128;

// Key encoding: every value becomes a tag and a fixed or length-prefixed payload, so
// a tuple of values is the concatenation of its parts. Values that are equal as
// typed values get equal encodings whatever their Arrow layout: integers of every
// width and decimals of every scale (by exact value), floats holding whole numbers
// (as those numbers), dates, times, timestamps and durations of every unit (in
// nanoseconds), text of every layout, binary of every layout.

void put_raw(std::string& out, const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); }

// Null has one tag for all column types, so a null key value matches a null in the data, unlike
// SQL equality, where null equals nothing.
void encode_null(std::string& out) { out += 'N'; }

// Reduces a number to one canonical pair of unscaled value and scale, so equal values give equal
// bytes. 150 at scale 2 becomes 15 at scale 1, while 200 at scale 2 becomes 2 at scale 0 and so
// matches the integer 2.
void encode_number(std::string& out, Int128 unscaled, std::int32_t scale) {
  while (scale < 0) {
    unscaled *= 10;
    ++scale;
  }
  // Trailing zeros are stripped only while the scale is positive, so the integer 100 stays 100 at
  // scale 0. Zero divides evenly each time and ends at scale 0 whatever scale it came with.
  while (scale > 0 && unscaled % 10 == 0) {
    unscaled /= 10;
    --scale;
  }
  out += 'I';
  put_raw(out, &unscaled, sizeof unscaled);
  out += static_cast<char>(scale);
}

// Floats take one of three forms. NaN gets a bare tag without its bits, so all NaNs compare equal
// here; whole numbers share the integer encoding, so 3.0 matches 3; fractions and infinities keep
// their double bits under a separate tag.
void encode_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += 'n';
  } else if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e37) {
    // The 1e37 bound keeps the cast inside the range of a 128-bit integer, about 1.7e38. Negative
    // zero also comes through here and becomes plain 0, although its bits differ from those of
    // positive zero.
    encode_number(out, static_cast<Int128>(d), 0);
  } else {
    out += 'F';
    put_raw(out, &d, sizeof d);
  }
}

// The tag keeps kinds of value apart: a time and a duration with the same count of nanoseconds
// produce different keys. The payload has a fixed 16 bytes, so it needs no length.
void encode_tagged(std::string& out, char tag, Int128 v) {
  out += tag;
  put_raw(out, &v, sizeof v);
}

// The length prefix keeps tuple boundaries clear: without it, the text pairs "a", "bc" and "ab",
// "c" could run together into the same bytes.
void encode_bytes(std::string& out, char tag, std::string_view v) {
  out += tag;
  auto n = static_cast<std::uint64_t>(v.size());
  put_raw(out, &n, sizeof n);
  out.append(v);
}

// Returns the factor as a 128-bit integer so that the callers' multiplications are done in 128
// bits. A 64-bit count of seconds times 1,000,000,000 could otherwise overflow.
Int128 nanos_per(arrow::TimeUnit unit) {
  switch (unit) {
    case arrow::TimeUnit::Second:
      return 1'000'000'000;
    case arrow::TimeUnit::Millisecond:
      return 1'000'000;
    case arrow::TimeUnit::Microsecond:
      return 1'000;
    case arrow::TimeUnit::Nanosecond:
      return 1;
  }
  return 1;
}

// Lists the types that may serve as keys; anything else, such as a nested type, is refused. A type
// added here also needs a case in encode_cell, or it would pass the check and then fail on the
// first non-null cell.
bool comparable(arrow::Type t) {
  switch (t) {
    case arrow::Type::Null:
    case arrow::Type::Boolean:
    case arrow::Type::Int8:
    case arrow::Type::Int16:
    case arrow::Type::Int32:
    case arrow::Type::Int64:
    case arrow::Type::UInt8:
    case arrow::Type::UInt16:
    case arrow::Type::UInt32:
    case arrow::Type::UInt64:
    case arrow::Type::Float32:
    case arrow::Type::Float64:
    case arrow::Type::Decimal32:
    case arrow::Type::Decimal64:
    case arrow::Type::Decimal128:
    case arrow::Type::Date32:
    case arrow::Type::Date64:
    case arrow::Type::Time32:
    case arrow::Type::Time64:
    case arrow::Type::Timestamp:
    case arrow::Type::Duration:
    case arrow::Type::Utf8:
    case arrow::Type::LargeUtf8:
    case arrow::Type::Utf8View:
    case arrow::Type::Binary:
    case arrow::Type::LargeBinary:
    case arrow::Type::BinaryView:
    case arrow::Type::FixedSizeBinary:
      return true;
    default:
      return false;
  }
}

// Run on a column before its rows are encoded, so that an unsupported type is reported with the
// column's name, which encode_cell doesn't know. It also catches columns that hold nothing but
// nulls, which encode_cell would accept.
void check_comparable(const arrow::DataType& type, std::string_view column) {
  if (!comparable(type.id())) {
    base::fail("Equality deletes cannot compare column {} of type {}", column, type.to_string());
  }
}

// Reads the cell through the concrete array class, so the caller must have matched A to the
// array's type id and ruled out null first.
template <class A>
auto value_of(const arrow::Array& a, std::int64_t i) {
  return a.as<A>().value(i);
}

// Appends the cell to whatever is already in the buffer, which lets callers build a tuple by
// calling it once per key column. The caller clears the buffer between rows.
void encode_cell(const arrow::Array& a, std::int64_t i, std::string& out) {
  // Nulls are settled before the type switch because the value slot of a null cell has no meaning.
  // Columns of the Null type end here too, which is why the switch has no case for them.
  if (a.type_id() == arrow::Type::Null || a.is_null(i)) {
    encode_null(out);
    return;
  }
  const arrow::DataType& t = *a.type();
  switch (a.type_id()) {
    case arrow::Type::Boolean:
      out += value_of<arrow::BooleanArray>(a, i) ? "B1" : "B0";
      return;
    case arrow::Type::Int8:
      return encode_number(out, value_of<arrow::Int8Array>(a, i), 0);
    case arrow::Type::Int16:
      return encode_number(out, value_of<arrow::Int16Array>(a, i), 0);
    case arrow::Type::Int32:
      return encode_number(out, value_of<arrow::Int32Array>(a, i), 0);
    case arrow::Type::Int64:
      return encode_number(out, value_of<arrow::Int64Array>(a, i), 0);
    case arrow::Type::UInt8:
      return encode_number(out, value_of<arrow::UInt8Array>(a, i), 0);
    case arrow::Type::UInt16:
      return encode_number(out, value_of<arrow::UInt16Array>(a, i), 0);
    case arrow::Type::UInt32:
      return encode_number(out, value_of<arrow::UInt32Array>(a, i), 0);
    case arrow::Type::UInt64:
      return encode_number(out, value_of<arrow::UInt64Array>(a, i), 0);
    case arrow::Type::Float32:
      return encode_float(out, value_of<arrow::Float32Array>(a, i));
    case arrow::Type::Float64:
      return encode_float(out, value_of<arrow::Float64Array>(a, i));
    case arrow::Type::Decimal32:
      return encode_number(out, value_of<arrow::Decimal32Array>(a, i), t.scale());
    case arrow::Type::Decimal64:
      return encode_number(out, value_of<arrow::Decimal64Array>(a, i), t.scale());
    case arrow::Type::Decimal128:
      return encode_number(out, value_of<arrow::Decimal128Array>(a, i), t.scale());
    case arrow::Type::Date32:
      // Dates are brought to milliseconds, not nanoseconds: day 1 of a Date32 column becomes
      // 86,400,000, the number a Date64 column holds for the same day.
      return encode_tagged(out, 'D', Int128{value_of<arrow::Date32Array>(a, i)} * 86'400'000);
    case arrow::Type::Date64:
      return encode_tagged(out, 'D', value_of<arrow::Date64Array>(a, i));
    case arrow::Type::Time32:
      return encode_tagged(out, 'H', Int128{value_of<arrow::Time32Array>(a, i)} * nanos_per(t.unit()));
    case arrow::Type::Time64:
      return encode_tagged(out, 'H', Int128{value_of<arrow::Time64Array>(a, i)} * nanos_per(t.unit()));
    case arrow::Type::Timestamp:
      return encode_tagged(out, 'T', Int128{value_of<arrow::TimestampArray>(a, i)} * nanos_per(t.unit()));
    case arrow::Type::Duration:
      return encode_tagged(out, 'U', Int128{value_of<arrow::DurationArray>(a, i)} * nanos_per(t.unit()));
    case arrow::Type::Utf8:
      return encode_bytes(out, 'S', value_of<arrow::StringArray>(a, i));
    case arrow::Type::LargeUtf8:
      return encode_bytes(out, 'S', value_of<arrow::LargeStringArray>(a, i));
    case arrow::Type::Utf8View:
      return encode_bytes(out, 'S', value_of<arrow::StringViewArray>(a, i));
    case arrow::Type::Binary:
      return encode_bytes(out, 'Y', value_of<arrow::BinaryArray>(a, i));
    case arrow::Type::LargeBinary:
      return encode_bytes(out, 'Y', value_of<arrow::LargeBinaryArray>(a, i));
    case arrow::Type::BinaryView:
      return encode_bytes(out, 'Y', value_of<arrow::BinaryViewArray>(a, i));
    case arrow::Type::FixedSizeBinary:
      return encode_bytes(out, 'Y', value_of<arrow::FixedSizeBinaryArray>(a, i));
    default:
      base::fail("Equality deletes cannot compare values of type {}", t.to_string());
  }
}

bool is_binary_type(arrow::Type t) {
  return t == arrow::Type::Binary || t == arrow::Type::LargeBinary || t == arrow::Type::BinaryView ||
         t == arrow::Type::FixedSizeBinary;
}
bool is_decimal_type(arrow::Type t) {
  return t == arrow::Type::Decimal32 || t == arrow::Type::Decimal64 || t == arrow::Type::Decimal128;
}

// An Avro value of a column whose table type is `t` (Iceberg's Avro forms: dates in
// days, times and timestamps as numbers in the column's unit, decimals as big-endian
// two's-complement bytes).
void encode_avro(const avro::Value& value, const arrow::DataType& t, std::string& out) {
  const avro::Value& v = value.unwrap();
  // An Avro integer is read according to the table column's type, so that it gets the tag
  // encode_cell would give it. The number 19000 for a Date32 column becomes a date of 19000 *
  // 86,400,000 = 1,641,600,000,000 milliseconds; for a plain integer column it stays 19000.
  auto integer = [&](Int128 n) {
    switch (t.id()) {
      case arrow::Type::Date32:
        return encode_tagged(out, 'D', n * 86'400'000);
      case arrow::Type::Date64:
        return encode_tagged(out, 'D', n);
      case arrow::Type::Time32:
      case arrow::Type::Time64:
        return encode_tagged(out, 'H', n * nanos_per(t.unit()));
      case arrow::Type::Timestamp:
        return encode_tagged(out, 'T', n * nanos_per(t.unit()));
      case arrow::Type::Duration:
        return encode_tagged(out, 'U', n * nanos_per(t.unit()));
      default:
        // For a decimal column the integer is taken as the unscaled value, so 150 with scale 2
        // stands for 1.5.
        return encode_number(out, n, is_decimal_type(t.id()) ? t.scale() : 0);
    }
  };
  switch (v.kind()) {
    case avro::Type::Null:
      return encode_null(out);
    case avro::Type::Boolean:
      out += v.as_bool() ? "B1" : "B0";
      return;
    case avro::Type::Int:
      return integer(v.as_int());
    case avro::Type::Long:
      return integer(v.as_long());
    case avro::Type::Float:
      return encode_float(out, v.as_float());
    case avro::Type::Double:
      return encode_float(out, v.as_double());
    case avro::Type::String:
      // Text given for a binary column takes the binary tag, since the data side encodes that
      // column's cells under 'Y' and the tags must agree.
      return encode_bytes(out, is_binary_type(t.id()) ? 'Y' : 'S', v.as_string());
    case avro::Type::Enum:
      return encode_bytes(out, 'S', v.enum_symbol());
    case avro::Type::Bytes:
    case avro::Type::Fixed: {
      const auto& b = v.as_bytes();
      if (is_decimal_type(t.id())) {
        // Sixteen bytes is the full width of the 128-bit accumulator, and an empty value has no
        // first byte to take the sign from.
        if (b.empty() || b.size() > 16) base::fail("decimal value of {} bytes in an equality delete file", b.size());
        // Starting from all one bits extends the sign of a negative value shorter than 16 bytes.
        // The bytes FF 38 go from -1 to -1 and then to -256 + 56 = -200, which at scale 2 is -2.
        // The shift is done on the unsigned type so that high bits simply drop off.
        Int128 n = (b[0] & 0x80) ? -1 : 0;
        for (auto c : b) n = static_cast<Int128>((static_cast<unsigned __int128>(n) << 8) | c);
        return encode_number(out, n, t.scale());
      }
      std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
      return encode_bytes(out, t.id() == arrow::Type::Utf8 || t.id() == arrow::Type::LargeUtf8 ? 'S' : 'Y', s);
    }
    default:
      base::fail("equality delete value of Avro type {} cannot be compared", avro::type_name(v.kind()));
  }
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The key column of `field_id` in a data-file or delete-file schema: by field id
// ("iceberg.id", else "PARQUET:field_id") where the fields carry ids, else by name.
int find_key_column(const arrow::Schema& schema, std::int32_t field_id, std::string_view name) {
  std::string id = std::to_string(field_id);
  // The two metadata keys are tried in order, and the first one that is present on at least one
  // field decides the result.
  for (const char* key : {metadata::kIcebergIdKey, parquet::kFieldIdKey}) {
    bool has_ids = false;
    for (int i = 0; i < schema.num_fields(); ++i) {
      const auto& md = schema.field(i)->metadata();
      auto it = md.find(key);
      if (it == md.end()) continue;
      has_ids = true;
      if (it->second == id) return i;
    }
    // Once fields carry ids, a missing id means the column is absent. Falling back to the name
    // could pick an unrelated column that happens to have the same name under another id.
    if (has_ids) return -1;
  }
  return schema.field_index(name);
}

// One key column as the table schema describes it. The Avro path needs the type to interpret
// values, while the Parquet path uses just the id and name and takes types from the delete file.
struct KeyField {
  std::int32_t id;
  std::string name;
  arrow::DataTypePtr type;
};

// The top-level field of the table schema with this field id; a schema whose fields
// carry no ids numbers them by position from 1, as the table's metadata does.
int table_field_by_id(const arrow::Schema& table_schema, std::int32_t id) {
  bool has_ids = false;
  for (int j = 0; j < table_schema.num_fields(); ++j) {
    const auto& md = table_schema.field(j)->metadata();
    auto it = md.find(metadata::kIcebergIdKey);
    if (it == md.end()) continue;
    has_ids = true;
    if (it->second == std::to_string(id)) return j;
  }
  // A single field with an id is enough to turn positional numbering off. Without any, id 3 in a
  // schema of five fields gives index 2, and ids 0 or 6 are not found.
  if (!has_ids && id >= 1 && id <= table_schema.num_fields()) return id - 1;
  return -1;
}

// Keeps the order of the ids given, which becomes the order of values inside each key and of the
// names and ids stored beside the set. An unknown id or a type that can't be compared stops the
// load.
std::vector<KeyField> key_fields(const arrow::Schema& table_schema, const std::vector<std::int32_t>& ids) {
  std::vector<KeyField> out;
  for (auto id : ids) {
    int i = table_field_by_id(table_schema, id);
    if (i < 0) base::fail("Equality Delete ID {} not found in schema", id);
    const auto& f = table_schema.field(i);
    check_comparable(*f->type(), f->name());
    out.push_back({id, f->name(), f->type()});
  }
  return out;
}

// Encodes each row as one tuple, with columns in the order given. The set drops repeats, so its
// size counts distinct keys rather than rows.
void add_batch_keys(const std::vector<const arrow::Array*>& columns, std::int64_t rows, EqualityKeySet& set) {
  std::string key;
  for (std::int64_t r = 0; r < rows; ++r) {
    key.clear();
    for (const auto* c : columns) {
      if (c == nullptr) {
        encode_null(key);
      } else {
        encode_cell(*c, r, key);
      }
    }
    set.keys.insert(key);
  }
}

// Reads just the key columns of a Parquet delete file. The bytes are copied into the in-memory
// source, so the reader doesn't depend on the caller's view.
std::shared_ptr<EqualityKeySet> parquet_keys(std::string_view bytes, const std::vector<KeyField>& fields) {
  auto source = std::make_shared<parquet::InMemorySource>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  auto builder = parquet::RecordBatchReaderBuilder::open(source);
  const auto& schema = *builder.schema();
  std::vector<int> roots;
  for (const auto& f : fields) {
    int i = find_key_column(schema, f.id, f.name);
    if (i < 0) base::fail("Column {} not found in equality delete file", f.name);
    roots.push_back(i);
  }
  // The projection takes each root once and the batches hold the columns in file order, so the
  // wanted key order has to be kept apart in roots. With roots 4 and 1, sorted is 1 and 4.
  std::vector<int> sorted = roots;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  builder.with_projection(parquet::ProjectionMask::roots(builder.parquet_schema(), sorted));
  auto reader = builder.build();
  auto set = std::make_shared<EqualityKeySet>();
  while (auto batch = reader->next()) {
    std::vector<const arrow::Array*> columns;
    for (int root : roots) {
      // The index of a root within sorted is its column number in the projected batch. For roots 4
      // and 1 this yields positions 1 and 0, which puts the columns back in key order.
      auto pos = std::lower_bound(sorted.begin(), sorted.end(), root) - sorted.begin();
      const auto& column = batch->column(static_cast<int>(pos));
      check_comparable(*column->type(), batch->column_name(static_cast<int>(pos)));
      columns.push_back(column.get());
    }
    add_batch_keys(columns, batch->num_rows(), *set);
  }
  return set;
}

// Encodes one key per Avro record, interpreting values by the table's types. Fields are looked up
// by name here, not by id, and a record without one of them fails the load.
std::shared_ptr<EqualityKeySet> avro_keys(std::string_view bytes, const std::vector<KeyField>& fields) {
  avro::ContainerReader reader(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  auto set = std::make_shared<EqualityKeySet>();
  std::string key;
  while (auto datum = reader.next()) {
    const avro::Value& record = datum->unwrap();
    if (record.kind() != avro::Type::Record) base::fail("equality delete file holds a value that is not a record");
    key.clear();
    for (const auto& f : fields) {
      const avro::Value* v = record.field(f.name);
      if (v == nullptr) base::fail("Column {} not found in equality delete file", f.name);
      encode_avro(*v, *f.type, key);
    }
    set->keys.insert(key);
  }
  return set;
}

using EqualityCache = cache::Cache<std::string, std::shared_ptr<const EqualityDeleteValues>>;

// The cache is created on first use and deliberately never destroyed, so code that still runs
// during process exit can't meet a destroyed cache. Entries unused for 600 seconds expire.
EqualityCache& equality_deletes_cache() {
  static EqualityCache& cache = *new EqualityCache(EqualityCache::Options{.max_capacity = 50'000, .time_to_idle = std::chrono::seconds(600)});
  return cache;
}

std::shared_ptr<arrow::Array> all_true(std::int64_t n) {
  arrow::BooleanBuilder b;
  b.reserve(n);
  for (std::int64_t i = 0; i < n; ++i) b.append(true);
  return b.finish();
}

}  // namespace

// Builds an equality delete from arrays already in memory; position i of the ids, names and arrays
// must describe the same key column. Zero rows give an entry with an empty key set, which matches
// nothing.
EqualityDelete make_equality_delete(std::vector<std::int32_t> field_ids, std::vector<std::string> columns,
                                    const std::vector<std::shared_ptr<arrow::Array>>& key_columns) {
  // Also guarantees at least one column, which the later uses of key_columns[0] rely on.
  if (key_columns.size() != columns.size() || field_ids.size() != columns.size() || columns.empty()) {
    base::fail("an equality delete needs one key column per field id and name");
  }
  std::vector<const arrow::Array*> cols;
  for (std::size_t i = 0; i < key_columns.size(); ++i) {
    check_comparable(*key_columns[i]->type(), columns[i]);
    if (key_columns[i]->length() != key_columns[0]->length())
      base::fail("equality delete key columns differ in length");
    cols.push_back(key_columns[i].get());
  }
  auto set = std::make_shared<EqualityKeySet>();
  add_batch_keys(cols, key_columns[0]->length(), *set);
  EqualityDelete out{std::move(field_ids), std::move(columns), nullptr, 0};
  // The count must be taken before the next line moves the set pointer away and leaves it null.
  out.key_count = static_cast<std::int64_t>(set->keys.size());
  out.keys = std::move(set);
  return out;
}

// Returns one entry per equality delete file that holds keys, from the cache if possible. The
// result is shared and const because several readers may hold the same cached value.
std::shared_ptr<const EqualityDeleteValues> load_equality_deletes(const DeleteTarget& target) {
  auto start = std::chrono::steady_clock::now();
  // Called on each normal way out, including the empty case and a cache hit. A load that throws
  // records no time.
  auto observe = [&] {
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    telemetry::metrics::merged_deletes_phase_seconds().with_label_value("equality").observe(std::max(s, 0.0));
  };
  auto unique = unique_delete_files(target.delete_files);
  std::vector<const metadata::DeleteFile*> files;
  for (const auto* f : unique) {
    if (std::holds_alternative<metadata::DeleteContent::Equality>(f->content.kind)) files.push_back(f);
  }
  if (files.empty()) {
    observe();
    return std::make_shared<const EqualityDeleteValues>();
  }
  if (!target.table_schema) base::fail("Cannot apply equality deletes (ID based) without table schema in HybridReader");

  // The key columns' names and types come from the table schema, so they are part
  // of what the cached entry depends on.
  std::string key = merged_deletes_cache_key(target).value_or("");
  for (const auto* f : files) {
    for (auto id : std::get<metadata::DeleteContent::Equality>(f->content.kind).equality_ids) {
      int i = table_field_by_id(*target.table_schema, id);
      // An unknown id adds nothing to the cache key and raises no error yet; key_fields reports it
      // during the load, where the message also gets the file path.
      if (i < 0) continue;
      const auto& field = target.table_schema->field(i);
      key += fmt::format("|{}={}:{}", id, field->name(), field->type()->to_string());
    }
  }
  auto& cache = equality_deletes_cache();
  if (auto hit = cache.get(key)) {
    observe();
    return *hit;
  }
  auto values = std::make_shared<EqualityDeleteValues>();
  // Each file keeps its own entry because files may name different equality fields, and keys built
  // from different fields can't share a set.
  for (const auto* f : files) {
    const auto& ids = std::get<metadata::DeleteContent::Equality>(f->content.kind).equality_ids;
    base::with_context("Failed to read equality delete file {}", f->file_path, [&] {
      if (ids.empty()) base::fail("the delete file names no equality field");
      auto fields = key_fields(*target.table_schema, ids);
      std::string rel = resolve_in_table_store_or_throw(target.table_location, f->file_path);
      object_store::Bytes bytes = target.store->get(object_store::Path::parse(rel)).bytes();
      // The format is chosen by the path's suffix alone; anything that doesn't end in ".avro" is
      // read as Parquet.
      auto set = ends_with(rel, ".avro") ? avro_keys(bytes.view(), fields) : parquet_keys(bytes.view(), fields);
      // This leaves the lambda, not the function: a file without rows adds no entry and the loop
      // goes on to the next file.
      if (set->keys.empty()) return;
      EqualityDelete entry;
      for (const auto& kf : fields) {
        entry.field_ids.push_back(kf.id);
        entry.columns.push_back(kf.name);
      }
      entry.key_count = static_cast<std::int64_t>(set->keys.size());
      entry.keys = std::move(set);
      values->push_back(std::move(entry));
    });
  }
  std::shared_ptr<const EqualityDeleteValues> result = std::move(values);
  // Reached only after all files have loaded, so a failure partway never leaves a partial set of
  // deletes in the cache.
  cache.insert(key, result);
  observe();
  return result;
}

// Collects the key column names over all entries, each once and in order of first appearance. The
// linear search is cheap for the few names that delete keys tend to have.
std::vector<std::string> equality_delete_columns(const EqualityDeleteValues& values) {
  std::vector<std::string> out;
  for (const auto& entry : values) {
    for (const auto& c : entry.columns) {
      if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    }
  }
  return out;
}

// Returns one non-null boolean per row, true for rows to keep. A row is dropped as soon as one
// entry matches it, so the entries combine as a logical OR.
std::shared_ptr<arrow::Array> equality_delete_keep_mask(const EqualityDeleteValues& values,
                                                        const arrow::RecordBatch& batch) {
  const std::int64_t n = batch.num_rows();
  if (values.empty()) return all_true(n);
  std::vector<char> keep(static_cast<std::size_t>(n), 1);
  std::string key;
  for (const auto& entry : values) {
    std::vector<const arrow::Array*> columns;
    for (std::size_t k = 0; k < entry.columns.size(); ++k) {
      // The lookup is repeated for each entry against the batch's own schema, so a column renamed
      // since the data was written is still found where fields carry ids.
      int i = find_key_column(*batch.schema(), entry.field_ids[k], entry.columns[k]);
      if (i < 0) {
        columns.push_back(nullptr);  // a file written before the column existed: all null
        continue;
      }
      const auto& column = batch.column(i);
      check_comparable(*column->type(), entry.columns[k]);
      columns.push_back(column.get());
    }
    for (std::int64_t r = 0; r < n; ++r) {
      // A row that an earlier entry has dropped needs no further lookup.
      if (!keep[static_cast<std::size_t>(r)]) continue;
      key.clear();
      for (const auto* c : columns) {
        if (c == nullptr) {
          encode_null(key);
        } else {
          encode_cell(*c, r, key);
        }
      }
      // The row goes only if the whole tuple matches. With keys on two columns, a delete of (7,
      // null) drops a row with 7 and null but keeps one with 7 and 1.
      if (entry.keys->keys.count(key) != 0) keep[static_cast<std::size_t>(r)] = 0;
    }
  }
  arrow::BooleanBuilder b;
  b.reserve(n);
  for (char k : keep) b.append(k != 0);
  return b.finish();
}

// Filters first and shapes the columns afterwards, because the delete keys may be columns that the
// target schema leaves out. Without deletes and without a target schema, the same batch pointer
// comes back.
std::shared_ptr<arrow::RecordBatch> apply_equality_delete_filter(
    const EqualityDeleteValues& values, const std::shared_ptr<arrow::RecordBatch>& batch,
    const std::shared_ptr<const arrow::Schema>& target_schema) {
  std::shared_ptr<arrow::RecordBatch> out = batch;
  if (!values.empty()) {
    auto mask = equality_delete_keep_mask(values, *batch);
    out = arrow::compute::filter_record_batch(*batch, mask->as<arrow::BooleanArray>());
  }
  if (!target_schema) return out;
  arrow::ArrayVector columns;
  for (const auto& field : target_schema->fields()) {
    auto column = out->column_by_name(field->name());
    if (!column) {
      // Filling a required column with nulls would break its schema, so that is an error, except
      // for a batch with no rows left, where an empty column does no harm.
      if (!field->nullable() && out->num_rows() > 0) {
        base::fail(
            "read: required column '{}' is missing from the source segment (projection matched no physical "
            "columns)",
            field->name());
      }
      columns.push_back(arrow::make_null_array(field->type(), out->num_rows()));
    } else if (!column->type()->equals(*field->type())) {
      columns.push_back(arrow::compute::cast(*column, field->type()));
    } else {
      columns.push_back(column);
    }
  }
  auto schema = std::make_shared<arrow::Schema>(target_schema->fields(), target_schema->metadata());
  // The row count is passed explicitly because a target schema without fields leaves no column to
  // take it from.
  return arrow::RecordBatch::make(schema, std::move(columns), out->num_rows());
}

// Tells for each row of the column whether its value occurs among the values. The result holds no
// nulls: a null row gives true if the values include a null, and false otherwise.
std::shared_ptr<arrow::Array> equality_check(const arrow::Array& column, const arrow::Array& values) {
  check_comparable(*column.type(), "of the check");
  // Owns the cast array for the rest of the function, since vals is only a raw pointer to it.
  arrow::ArrayPtr converted;
  const arrow::Array* vals = &values;
  // Groups types by whether their encodings can meet without a cast. Int32 and Int64 are both in
  // group 4 and share the number encoding, while the text "42" is in group 1 and would never equal
  // the number 42 as it stands.
  auto domain = [](arrow::Type t) {
    if (t == arrow::Type::Utf8 || t == arrow::Type::LargeUtf8 || t == arrow::Type::Utf8View) return 1;
    if (is_binary_type(t)) return 2;
    if (t == arrow::Type::Boolean) return 3;
    if (t == arrow::Type::Null) return 0;
    return 4;  // numbers and temporal values
  };
  // Values of the Null type are left alone, as their cells encode as null whatever the column's
  // type is.
  bool cast = domain(values.type_id()) != 0 && domain(values.type_id()) != domain(column.type_id());
  if (cast) {
    converted = arrow::compute::cast(values, column.type());
    vals = converted.get();
  } else {
    check_comparable(*values.type(), "of the values");
  }
  EqualityKeySet set;
  std::string key;
  for (std::int64_t i = 0; i < vals->length(); ++i) {
    // A value the cast could not convert equals nothing.
    if (cast && vals->is_null(i) && values.is_valid(i)) continue;
    key.clear();
    encode_cell(*vals, i, key);
    set.keys.insert(key);
  }
  arrow::BooleanBuilder b;
  b.reserve(column.length());
  for (std::int64_t i = 0; i < column.length(); ++i) {
    key.clear();
    encode_cell(column, i, key);
    b.append(set.keys.count(key) != 0);
  }
  return b.finish();
}

}  // namespace vedirivire::core::reader::deletes
