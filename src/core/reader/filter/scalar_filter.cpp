// Column predicates answered from a segment's inverted or scalar bitmap index. Each
// key of an inverted index is compared with the predicate by typed value and decided
// as matching, not matching, or undecided; undecided keys are kept, which makes the
// answer a candidate set instead of an exact one.

#include <roaring/roaring.hh>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "core/index/inverted_file/inverted_file.h"
#include "core/metadata/index_file.h"
#include "core/planner/conditions.h"
#include "core/planner/walk/filter_walk.h"
#include "core/reader/filter/filter.h"
#include "core/reader/filter/internal.h"
#include "platform/arrow/array.h"
#include "platform/arrow/display.h"
#include "platform/arrow/type.h"
#include "platform/base/error.h"
#include "platform/base/log.h"

namespace vedirivire::core::reader::filter {
namespace {

enum class Decision { No, Yes, Maybe };

Decision invert(Decision d) {
  if (d == Decision::Yes) return Decision::No;
  if (d == Decision::No) return Decision::Yes;
  return Decision::Maybe;
}

bool is_inverted_category(const std::string& c) { return c == "bm25" || c == "inverted" || c == "lexical"; }

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "YYYY-MM-DD" at the start of `text` as days; `rest` receives what follows.
std::optional<std::int64_t> parse_date_prefix(const std::string& text, std::string_view* rest) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto digits = [&](std::size_t from, std::size_t n) -> std::optional<unsigned> {
    unsigned v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  const unsigned month_days = kDays[*m - 1] + (*m == 2 && leap ? 1 : 0);
  if (*d > month_days) return std::nullopt;
  *rest = std::string_view(text).substr(10);
  return days_from_civil(*y, *m, *d);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A point in time as the day it falls on and whether it is that day's midnight.
struct DayPoint {
  std::int64_t day = 0;
  bool midnight = true;
};

enum class DateColumn { Date, Timestamp, Unknown };

// A bound or value against Date32 keys. Dates compare exactly; a timestamp column
// indexed by day knows only the day of each row.
std::optional<DayPoint> day_point(const ::json::Value& v, DateColumn column, std::int64_t micros_per_unit) {
  if (v.is_string()) {
    std::string_view rest;
    auto day = parse_date_prefix(v.as_string(), &rest);
    if (!day) return std::nullopt;
    if (rest.empty()) return DayPoint{*day, true};
    // A time of day after the date: only a timestamp column can hold it.
    if (column == DateColumn::Date) return std::nullopt;
    if (rest[0] != 'T' && rest[0] != ' ') return std::nullopt;
    return DayPoint{*day, false};
  }
  if (!v.is_integer() || column == DateColumn::Unknown) return std::nullopt;
  if (v.kind() == ::json::Value::Kind::UInt && v.as_uint() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const std::int64_t n = v.kind() == ::json::Value::Kind::UInt ? static_cast<std::int64_t>(v.as_uint()) : v.as_int();
  if (column == DateColumn::Date) return DayPoint{n, true};
  constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;
  // The value is in microseconds; the unit of the column only matters for how the
  // build truncated, which is by day either way.
  (void)micros_per_unit;
  const std::int64_t day = floor_div(n, kMicrosPerDay);
  return DayPoint{day, n == day * kMicrosPerDay};
}

// How one key compares with one bound or value.
struct Comparison {
  std::optional<int> order;  // exact order, when known
  // The key's rows lie on both sides of (or at) the bound: timestamp rows of a day.
  bool straddles = false;
  // Unordered, yet surely unequal (a NaN key against a number).
  bool unequal = false;
};

// The predicate's decision for one key, given how the key compares with a value.
template <class Compare>
Decision decide(const ScalarFilter& f, Compare&& compare) {
  Decision d;
  if (f.values) {
    d = Decision::No;
    for (const auto& v : *f.values) {
      Comparison c = compare(v);
      if (!c.order) {
        if (!c.unequal) d = Decision::Maybe;
      } else if (*c.order == 0) {
        if (!c.straddles) {
          d = Decision::Yes;
          break;
        }
        d = Decision::Maybe;
      }
    }
  } else {
    d = Decision::Yes;
    auto apply = [&](const ::json::Value& bound, bool inclusive, bool is_lower) {
      Comparison c = compare(bound);
      if (!c.order) return Decision::Maybe;
      int o = is_lower ? *c.order : -*c.order;  // > 0: on the admitted side
      if (o > 0) return Decision::Yes;
      if (o < 0) return Decision::No;
      if (c.straddles) {
        // Rows of the bound's day on both sides of it, or at midnight exactly.
        return Decision::Maybe;
      }
      return inclusive ? Decision::Yes : Decision::No;
    };
    if (f.lower) {
      Decision l = apply(*f.lower, f.lower_inclusive, true);
      if (l == Decision::No) d = Decision::No;
      else if (l == Decision::Maybe) d = Decision::Maybe;
    }
    if (f.upper && d != Decision::No) {
      Decision u = apply(*f.upper, f.upper_inclusive, false);
      if (u == Decision::No) d = Decision::No;
      else if (u == Decision::Maybe) d = Decision::Maybe;
    }
  }
  return f.negated ? invert(d) : d;
}

// A Decimal128 key against a JSON number, exactly; nothing when not comparable.
std::optional<int> compare_decimal(arrow::Int128 key, int32_t scale, const ::json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  arrow::Int128 bound;
  if (v.kind() == ::json::Value::Kind::UInt) {
    bound = static_cast<arrow::Int128>(v.as_uint());
  } else if (v.kind() == ::json::Value::Kind::Int) {
    bound = v.as_int();
  } else {
    double d = v.as_double();
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 0x1p63) return std::nullopt;
    bound = static_cast<std::int64_t>(d);
  }
  if (scale < 0 || scale > 18) return std::nullopt;
  arrow::Int128 factor = 1;
  for (int i = 0; i < scale; ++i) factor *= 10;
  // |bound| < 2^64 and factor <= 10^18 < 2^60: the product fits in 127 bits.
  arrow::Int128 scaled = bound * factor;
  return key < scaled ? -1 : (key > scaled ? 1 : 0);
}

struct KeyColumn {
  arrow::Type type;
  std::shared_ptr<arrow::Array> array;
};

// Decides every key of one batch. Fails on a key array that is not what its type
// says. Keys whose type has no comparison make the whole index unusable (nullopt).
class KeyMatcher {
 public:
  KeyMatcher(const ScalarFilter& f, DateColumn date_column) : f_(f), date_column_(date_column) {}

  static bool supported(arrow::Type t) {
    switch (t) {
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
      case arrow::Type::Utf8:
      case arrow::Type::LargeUtf8:
      case arrow::Type::Binary:
      case arrow::Type::LargeBinary:
      case arrow::Type::Date32:
      case arrow::Type::Decimal128:
        return true;
      default:
        return false;
    }
  }

  Decision key(const arrow::Array& keys, int64_t i) const {
    using arrow::Type;
    auto scalar = [&](::json::Value k) {
      const bool nan_key = k.is_float() && std::isnan(k.as_double());
      return decide(f_, [&](const ::json::Value& v) {
        Comparison c{detail::compare_scalars(k, v)};
        // NaN equals no number; how it orders is the engine's matter.
        c.unequal = nan_key && v.is_number() && !(v.is_float() && std::isnan(v.as_double()));
        return c;
      });
    };
    switch (keys.type()->id()) {
      case Type::Boolean:
        return scalar(::json::Value(cast<arrow::BooleanArray>(keys).value(i)));
      case Type::Int8:
        return scalar(::json::Value(static_cast<long long>(cast<arrow::Int8Array>(keys).value(i))));
      case Type::Int16:
        return scalar(::json::Value(static_cast<long long>(cast<arrow::Int16Array>(keys).value(i))));
      case Type::Int32:
        return scalar(::json::Value(static_cast<long long>(cast<arrow::Int32Array>(keys).value(i))));
      case Type::Int64:
        return scalar(::json::Value(static_cast<long long>(cast<arrow::Int64Array>(keys).value(i))));
      case Type::UInt8:
        return scalar(::json::Value(static_cast<unsigned long long>(cast<arrow::UInt8Array>(keys).value(i))));
      case Type::UInt16:
        return scalar(::json::Value(static_cast<unsigned long long>(cast<arrow::UInt16Array>(keys).value(i))));
      case Type::UInt32:
        return scalar(::json::Value(static_cast<unsigned long long>(cast<arrow::UInt32Array>(keys).value(i))));
      case Type::UInt64:
        return scalar(::json::Value(static_cast<unsigned long long>(cast<arrow::UInt64Array>(keys).value(i))));
      case Type::Float32:
        return scalar(::json::Value(static_cast<double>(cast<arrow::Float32Array>(keys).value(i))));
      case Type::Float64:
        return scalar(::json::Value(cast<arrow::Float64Array>(keys).value(i)));
      case Type::Utf8:
      case Type::Binary:
        return scalar(::json::Value(std::string(cast<arrow::StringArray>(keys).value(i))));
      case Type::LargeUtf8:
      case Type::LargeBinary:
        return scalar(::json::Value(std::string(cast<arrow::LargeStringArray>(keys).value(i))));
      case Type::Date32: {
        const std::int64_t day = cast<arrow::Date32Array>(keys).value(i);
        return decide(f_, [&](const ::json::Value& v) {
          auto p = day_point(v, date_column_, 1);
          if (!p) return Comparison{};
          int o = day < p->day ? -1 : (day > p->day ? 1 : 0);
          // A timestamp row of the bound's day may lie on either side of it.
          const bool straddles = o == 0 && date_column_ != DateColumn::Date;
          return Comparison{o, straddles};
        });
      }
      case Type::Decimal128: {
        const auto& a = cast<arrow::Decimal128Array>(keys);
        const arrow::Int128 key = a.value(i);
        const int32_t scale = keys.type()->scale();
        return decide(f_, [&](const ::json::Value& v) { return Comparison{compare_decimal(key, scale, v)}; });
      }
      default:
        return Decision::Maybe;
    }
  }

 private:
  template <class A>
  static const A& cast(const arrow::Array& a) {
    const auto* typed = dynamic_cast<const A*>(&a);
    if (!typed) base::fail("Invalid cast");
    return *typed;
  }

  const ScalarFilter& f_;
  DateColumn date_column_;
};

std::shared_ptr<const arrow::Field> table_field(const HybridReader& segment, const std::string& column) {
  if (!segment.table_schema) return nullptr;
  int i = segment.table_schema->field_index(column);
  return i < 0 ? nullptr : segment.table_schema->field(i);
}

void insert_row_ids(const arrow::Array& items, RowBitmap& out) {
  const auto* ids = dynamic_cast<const arrow::UInt32Array*>(&items);
  if (!ids) base::fail("Expected UInt32Array in inverted index row_ids");
  // Added together: one by one, each position looked its container up again.
  thread_local std::vector<std::uint32_t> positions;
  positions.clear();
  positions.reserve(static_cast<std::size_t>(ids->length()));
  std::uint32_t position = 0;
  for (int64_t j = 0; j < ids->length(); ++j) {
    position += ids->value(j);  // running sum, wrapping at 32 bits
    positions.push_back(position);
  }
  // Past every row the bitmap holds, the positions are appended. Among them (the
  // lists of several keys interleave), each would be inserted into the middle of a
  // container, moving its tail: the list is made a bitmap of its own and merged in.
  if (positions.empty()) return;
  if (out.isEmpty() || positions.front() > out.maximum()) {
    out.addMany(positions.size(), positions.data());
    return;
  }
  RowBitmap one;
  one.addMany(positions.size(), positions.data());
  out |= one;
}

// An IN list (or equality) of whole numbers against an integer key column, or of
// texts against a text column, decided by looking each key up in the set of values
// instead of comparing it with every value: a key check probes a segment's index
// with hundreds of candidate keys at once. Nothing when the list holds any other
// kind of value (a fraction, a date text), which the general road decides.
template <class Int>
std::optional<std::unordered_set<Int>> integer_values(const std::vector<::json::Value>& values) {
  std::unordered_set<Int> out;
  out.reserve(values.size() * 2);
  for (const auto& v : values) {
    if (v.kind() == ::json::Value::Kind::UInt) {
      std::uint64_t u = v.as_uint();
      if constexpr (std::is_signed_v<Int>) {
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;  // no key equals it
      }
      out.insert(static_cast<Int>(u));
    } else if (v.kind() == ::json::Value::Kind::Int) {
      std::int64_t i = v.as_int();
      if constexpr (!std::is_signed_v<Int>) {
        if (i < 0) continue;
      }
      out.insert(static_cast<Int>(i));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

template <class Array, class Set>
void match_keys_in_set(const Array& keys, const arrow::ListArray& lists, int64_t rows, const Set& set,
                       const ScalarFilter& f, RowBitmap& out) {
  const bool debug = base::log::enabled(base::log::Level::Debug);
  for (int64_t i = 0; i < rows; ++i) {
    if (keys.is_null(i)) continue;
    bool in = set.contains(static_cast<typename Set::key_type>(keys.value(i)));
    if (in == f.negated) continue;
    auto items = lists.value_slice(i);
    if (debug) {
      base::log::debug(detail::kTarget, "inverted_index_match: col={}, val={}, row_ids={}", f.column,
                       arrow::format_value(keys, i), row_ids_debug_text(items.get()).value_or(""));
    }
    insert_row_ids(*items, out);
  }
}

std::optional<FilterBitmap> match_value_set(const index::inverted_file::InvertedIndex& index, const ScalarFilter& f) {
  if (!f.values || f.values->empty()) return std::nullopt;
  arrow::DataTypePtr type = index.key_type();
  if (!type) return std::nullopt;
  using arrow::Type;
  const Type id = type->id();
  const bool is_signed = id == Type::Int8 || id == Type::Int16 || id == Type::Int32 || id == Type::Int64;
  const bool is_unsigned = id == Type::UInt8 || id == Type::UInt16 || id == Type::UInt32 || id == Type::UInt64;
  const bool is_text = id == Type::Utf8 || id == Type::Binary || id == Type::LargeUtf8 || id == Type::LargeBinary;
  std::optional<std::unordered_set<std::int64_t>> signed_set;
  std::optional<std::unordered_set<std::uint64_t>> unsigned_set;
  std::unordered_set<std::string_view> texts;
  if (is_signed) {
    if (!(signed_set = integer_values<std::int64_t>(*f.values))) return std::nullopt;
  } else if (is_unsigned) {
    if (!(unsigned_set = integer_values<std::uint64_t>(*f.values))) return std::nullopt;
  } else if (is_text) {
    for (const auto& v : *f.values) {
      if (!v.is_string()) return std::nullopt;
      texts.insert(v.as_string());
    }
  } else {
    return std::nullopt;
  }
  FilterBitmap out;
  out.exact = true;
  for (const auto& batch : index.batches()) {
    if (batch->num_columns() < 2) base::fail("Inverted index batch has {} columns, expected 2", batch->num_columns());
    const arrow::Array& keys = *batch->column(0);
    const auto* lists = dynamic_cast<const arrow::ListArray*>(batch->column(1).get());
    if (!lists) base::fail("Expected ListArray in inverted index column 1");
    if (keys.type()->id() != id) return std::nullopt;
    const int64_t rows = batch->num_rows();
    if (keys.length() < rows || lists->length() < rows) {
      base::fail("Inverted index batch columns are shorter than its {} rows", rows);
    }
    auto scan = [&]<class A>(std::type_identity<A>) {
      const auto* a = dynamic_cast<const A*>(&keys);
      if (!a) base::fail("Invalid cast");
      if constexpr (std::is_same_v<A, arrow::StringArray> || std::is_same_v<A, arrow::LargeStringArray>) {
        match_keys_in_set(*a, *lists, rows, texts, f, out.rows);
      } else if constexpr (std::is_signed_v<decltype(a->value(0))>) {
        match_keys_in_set(*a, *lists, rows, *signed_set, f, out.rows);
      } else {
        match_keys_in_set(*a, *lists, rows, *unsigned_set, f, out.rows);
      }
    };
    switch (id) {
      case Type::Int8: scan(std::type_identity<arrow::Int8Array>{}); break;
      case Type::Int16: scan(std::type_identity<arrow::Int16Array>{}); break;
      case Type::Int32: scan(std::type_identity<arrow::Int32Array>{}); break;
      case Type::Int64: scan(std::type_identity<arrow::Int64Array>{}); break;
      case Type::UInt8: scan(std::type_identity<arrow::UInt8Array>{}); break;
      case Type::UInt16: scan(std::type_identity<arrow::UInt16Array>{}); break;
      case Type::UInt32: scan(std::type_identity<arrow::UInt32Array>{}); break;
      case Type::UInt64: scan(std::type_identity<arrow::UInt64Array>{}); break;
      case Type::Utf8:
      case Type::Binary: scan(std::type_identity<arrow::StringArray>{}); break;
      default: scan(std::type_identity<arrow::LargeStringArray>{}); break;
    }
  }
  return out;
}

std::optional<FilterBitmap> match_inverted(const index::inverted_file::InvertedIndex& index, const ScalarFilter& f,
                                           DateColumn date_column) {
  if (auto quick = match_value_set(index, f)) return quick;
  FilterBitmap out;
  out.exact = true;
  KeyMatcher matcher(f, date_column);
  for (const auto& batch : index.batches()) {
    if (batch->num_columns() < 2) base::fail("Inverted index batch has {} columns, expected 2", batch->num_columns());
    const auto keys = batch->column(0);
    const auto* lists = dynamic_cast<const arrow::ListArray*>(batch->column(1).get());
    if (!lists) base::fail("Expected ListArray in inverted index column 1");
    if (!KeyMatcher::supported(keys->type()->id())) return std::nullopt;
    if (keys->length() < batch->num_rows() || lists->length() < batch->num_rows()) {
      base::fail("Inverted index batch columns are shorter than its {} rows", batch->num_rows());
    }
    for (int64_t i = 0; i < batch->num_rows(); ++i) {
      // A null key holds no value, so no predicate on values is decided by it.
      if (keys->is_null(i)) continue;
      Decision d = matcher.key(*keys, i);
      if (d == Decision::No) continue;
      if (d == Decision::Maybe) out.exact = false;
      auto items = lists->value_slice(i);
      if (base::log::enabled(base::log::Level::Debug)) {
        base::log::debug(detail::kTarget, "inverted_index_match: col={}, val={}, row_ids={}", f.column,
                         arrow::format_value(*keys, i), row_ids_debug_text(items.get()).value_or(""));
      }
      insert_row_ids(*items, out.rows);
    }
  }
  return out;
}

// The answers of the indexes opened in the process for the predicates asked of them
// lately: a query asks each segment's index for its filter's rows when planning
// (which segments may hold a row) and again when searching, and the next query
// mostly asks for the same. An answer depends on the index (the decoded object the
// cache of opened indexes holds for one file), the predicate and the column's date
// kind only; deletes are taken out afterwards. At most kAnswers answers of
// kAnswerBytes in all; the least recently used make room.
struct CachedAnswer {
  std::weak_ptr<const index::inverted_file::InvertedIndex> index;
  const index::inverted_file::InvertedIndex* address = nullptr;
  ScalarFilter filter;
  DateColumn date_column = DateColumn::Unknown;
  std::shared_ptr<const FilterBitmap> answer;
  std::uint64_t bytes = 0;
  std::uint64_t used = 0;
};
struct AnswerCache {
  std::mutex lock;
  std::vector<CachedAnswer> entries;
  std::uint64_t bytes = 0;
  std::uint64_t tick = 0;
};
AnswerCache& answer_cache() {
  static AnswerCache c;
  return c;
}
constexpr std::size_t kAnswers = 256;
constexpr std::uint64_t kAnswerBytes = 64ull << 20;

std::optional<FilterBitmap> cached_match_inverted(const detail::InvertedIndexPtr& index, const ScalarFilter& f,
                                                  DateColumn date_column) {
  auto& cache = answer_cache();
  {
    std::lock_guard l(cache.lock);
    for (auto& e : cache.entries) {
      if (e.address != index.get() || e.date_column != date_column || !(e.filter == f)) continue;
      if (e.index.lock() != index) continue;
      e.used = ++cache.tick;
      return *e.answer;
    }
  }
  auto answer = match_inverted(*index, f, date_column);
  if (!answer) return answer;
  const std::uint64_t bytes = answer->rows.getSizeInBytes() + 256;
  if (bytes > kAnswerBytes / 8) return answer;
  std::lock_guard l(cache.lock);
  // Answers of indexes no longer open go first, then the least recently used.
  std::erase_if(cache.entries, [&](const CachedAnswer& e) {
    if (!e.index.expired()) return false;
    cache.bytes -= e.bytes;
    return true;
  });
  while (!cache.entries.empty() && (cache.entries.size() >= kAnswers || cache.bytes + bytes > kAnswerBytes)) {
    auto oldest = std::min_element(cache.entries.begin(), cache.entries.end(),
                                   [](const CachedAnswer& a, const CachedAnswer& b) { return a.used < b.used; });
    cache.bytes -= oldest->bytes;
    cache.entries.erase(oldest);
  }
  cache.entries.push_back(CachedAnswer{index, index.get(), f, date_column,
                                       std::make_shared<const FilterBitmap>(*answer), bytes, ++cache.tick});
  cache.bytes += bytes;
  return answer;
}

}  // namespace

std::optional<std::string> row_ids_debug_text(const arrow::Array* row_ids) {
  if (!row_ids || row_ids->type_id() != arrow::Type::UInt32) return std::nullopt;
  return row_ids->to_string();
}

ScalarFilter ScalarFilter::from_predicate(const planner::ColumnPredicate& p) {
  ScalarFilter f;
  f.column = p.column;
  f.values = p.values;
  f.lower = p.low;
  f.upper = p.high;
  f.lower_inclusive = p.low_inclusive;
  f.upper_inclusive = p.high_inclusive;
  f.negated = p.negated;
  return f;
}

const ::json::Value* ScalarFilter::single_value() const {
  if (values) return values->size() == 1 ? &values->front() : nullptr;
  if (lower && upper && lower_inclusive && upper_inclusive && detail::compare_scalars(*lower, *upper) == 0 &&
      lower->kind() == upper->kind()) {
    return &*lower;
  }
  return nullptr;
}

void collect_scalar_filters(const engine::Expr& filter, std::vector<ScalarFilter>& out) {
  std::vector<planner::CastPredicate> predicates;
  planner::collect_column_predicates(filter, predicates);
  for (auto& p : predicates) {
    ScalarFilter f = ScalarFilter::from_predicate(p.predicate);
    f.column_casts = std::move(p.column_casts);
    out.push_back(std::move(f));
  }
}

namespace detail {

std::optional<int> compare_scalars(const ::json::Value& a, const ::json::Value& b) {
  switch (planner::compare_json_values(a, b)) {
    case planner::JsonOrder::Less:
      return -1;
    case planner::JsonOrder::Equal:
      return 0;
    case planner::JsonOrder::Greater:
      return 1;
    default:
      return std::nullopt;
  }
}

}  // namespace detail

namespace detail {

PredicateIndexes predicate_indexes(const HybridReader& segment, const std::string& column) {
  PredicateIndexes found;
  for (const auto& file : segment.index_files) {
    if (!found.inverted && is_inverted_category(file.index_category) && file.algorithm != "doclen" &&
        file.column_name == column && segment.is_index_fresh(file)) {
      found.inverted = &file;
    }
    if (!found.scalar && file.index_category == "scalar" && file.column_name == column &&
        segment.is_index_fresh(file)) {
      found.scalar = &file;
    }
  }
  return found;
}

}  // namespace detail

std::optional<FilterBitmap> get_scalar_filter_bitmap(const HybridReader& segment, const ScalarFilter& f) {
  base::log::Span span(detail::kTarget, "get_scalar_filter_bitmap");
  const auto [inverted, scalar] = detail::predicate_indexes(segment, f.column);

  // The indexes hold the column's own values: a cast that changes values makes the
  // predicate one they cannot answer.
  auto field = table_field(segment, f.column);
  if (!f.column_casts.empty()) {
    if (!field) return std::nullopt;
    arrow::Type current = field->type()->id();
    for (arrow::Type to : f.column_casts) {
      if (!planner::cast_keeps_values(current, to)) return std::nullopt;
      current = to;
    }
  }

  std::optional<FilterBitmap> answer;
  if (inverted) {
    auto index = detail::load_inverted_index(segment, *inverted);
    if (!index) return std::nullopt;
    const bool has_condition = f.values || f.lower || f.upper;
    // Keys made by an analyzer are tokens, not whole values.
    if (has_condition && index->analyzer() && *index->analyzer() != "identity") return std::nullopt;
    DateColumn date_column = DateColumn::Unknown;
    if (field) {
      if (field->type()->id() == arrow::Type::Date32) date_column = DateColumn::Date;
      else if (field->type()->id() == arrow::Type::Timestamp) date_column = DateColumn::Timestamp;
    }
    answer = cached_match_inverted(index, f, date_column);
    if (!answer) return std::nullopt;
    // Joined key texts can collide (a value holding the separator), so a composite
    // key names candidates only.
    if (f.column.find(',') != std::string::npos) answer->exact = false;
  } else {
    auto bitmap = detail::load_scalar_bitmap(segment, f.column, scalar);
    if (!bitmap) return std::nullopt;
    // What a scalar bitmap holds is its writer's matter: it can only be taken as a
    // candidate set, and the complement of a candidate set would lose rows.
    if (f.negated) return std::nullopt;
    answer = FilterBitmap{*bitmap, false};
  }

  auto deleted = detail::deleted_positions(segment);
  if (!deleted->isEmpty()) answer->rows -= *deleted;
  return answer;
}

}  // namespace vedirivire::core::reader::filter
