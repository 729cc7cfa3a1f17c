/*
 * Drops table segments from a SQL scan when their scalar indexes prove that no live row can match
 * the query's filters. Filter expressions are turned into key rows, column ranges or scalar
 * filters, and each is looked up in a segment's reader; an empty row bitmap drops the segment,
 * while a missing answer or a failed lookup keeps it. Work passes along as ascending positions
 * into one list of manifest entries, so successive pushdowns narrow the same list and share the
 * readers that PushdownReaders opens on first use. Pruning may keep too much but must not drop a
 * segment that could match, so every doubtful case falls back to keeping.
 */
#include "core/sql/segment_pushdown.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/ranges.h>

#include "core/planner/conditions.h"
#include "core/planner/walk/filter_walk.h"
#include "core/query/driver.h"
#include "core/reader/filter/filter.h"
#include "core/table/handle/mod.h"
#include "core/table/write/primary_key.h"
#include "platform/arrow/type.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/engine/common/scalar.h"
#include "platform/engine/logical/expr.h"

namespace vedirivire::core::sql {
namespace {

using engine::Expr;
using engine::ExprKind;
using engine::Operator;

constexpr std::string_view kTarget = "zirodovodora::core::sql";

using planner::column_under_casts;
using planner::is_cast;
using planner::strip_casts;

// A timestamp in its own unit as microseconds (toward negative infinity); nothing
// when it does not fit.
std::optional<std::int64_t> timestamp_micros(std::int64_t v, arrow::TimeUnit unit) {
  // The bound is checked before multiplying because signed overflow is undefined. For seconds the
  // largest accepted magnitude is 9223372036854.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  switch (unit) {
    case arrow::TimeUnit::Second:
      if (v > kMax / 1'000'000 || v < -(kMax / 1'000'000)) return std::nullopt;
      return v * 1'000'000;
    case arrow::TimeUnit::Millisecond:
      if (v > kMax / 1'000 || v < -(kMax / 1'000)) return std::nullopt;
      return v * 1'000;
    case arrow::TimeUnit::Nanosecond: {
      // Integer division truncates toward zero, so a negative value with a remainder is moved down
      // by one: -1500 ns gives q = -1 and remainder -500, hence -2 microseconds. 1500 ns stays at
      // 1.
      std::int64_t q = v / 1'000;
      if (v % 1'000 != 0 && v < 0) --q;
      return q;
    }
    default:
      return v;
  }
}

// Gives a literal the JSON form used for index bounds. Nothing is returned for SQL NULL, for a
// timestamp that does not fit in microseconds and for types not listed here; callers then make no
// range from the literal.
std::optional<::json::Value> scalar_json(const engine::ScalarValue& value) {
  if (value.is_null() || !value.data_type()) return std::nullopt;
  const arrow::Type id = value.data_type()->id();
  if (arrow::is_signed_integer(id) || id == arrow::Type::Date32) {
    return ::json::Value(static_cast<long long>(value.int_value()));
  }
  if (arrow::is_unsigned_integer(id)) return ::json::Value(static_cast<unsigned long long>(value.uint_value()));
  switch (id) {
    case arrow::Type::Boolean:
      return ::json::Value(value.bool_value());
    case arrow::Type::Float32:
    case arrow::Type::Float64: {
      const double d = value.float_value();
      if (!std::isfinite(d)) return ::json::Value(nullptr);
      return ::json::Value(d);
    }
    case arrow::Type::Timestamp: {
      // Timestamps of every unit are brought to microseconds so that bounds share one scale: 1500
      // in milliseconds becomes 1500000.
      auto micros = timestamp_micros(value.int_value(), value.data_type()->unit());
      if (!micros) return std::nullopt;
      return ::json::Value(static_cast<long long>(*micros));
    }
    case arrow::Type::Utf8:
    case arrow::Type::LargeUtf8:
      return ::json::Value(value.string_value());
    default:
      return std::nullopt;
  }
}

// Whether every cast in `e` leaves the values it wraps as they are: a cast around a
// column keeps each value of the column's type, and a cast around a literal gives
// the literal's own value. Key rows are read with casts looked through, which is
// right only then.
bool casts_keep_values(const Expr& e, const arrow::Schema& schema) {
  if (is_cast(e)) {
    std::vector<arrow::Type> casts;
    // The casts are checked as a chain starting at the column's own type, each step judged from
    // the type the step before produced. One step that may change a value refuses the whole
    // expression.
    if (const Expr* column = column_under_casts(e, casts)) {
      auto field = schema.field_by_name(column->column.name);
      if (!field) return false;
      arrow::Type current = field->type()->id();
      for (arrow::Type to : casts) {
        if (!planner::cast_keeps_values(current, to)) return false;
        current = to;
      }
      return true;
    }
    const Expr& inner = strip_casts(e);
    if (inner.kind == ExprKind::Literal) {
      // The literal is evaluated with and without its casts and the two must compare equal.
      // CAST(1.5 AS INT) cannot equal 1.5, so it is refused, as is a literal that has no JSON
      // form.
      auto cast = literal_to_json(e);
      auto raw = literal_to_json(inner);
      return cast && raw && planner::compare_json_values(*cast, *raw) == planner::JsonOrder::Equal;
    }
    return casts_keep_values(inner, schema);
  }
  // Without a cast at this level, the answer is that of the operands. A leaf has none and so
  // passes.
  return std::all_of(e.args.begin(), e.args.end(),
                     [&](const engine::ExprPtr& a) { return !a || casts_keep_values(*a, schema); });
}

std::vector<std::string> indexed_columns(const table::Table& table) {
  const auto& cell = *table.cells().index_state.indexed_columns;
  // The names are copied out under the shared lock, so callers can go on using their list after a
  // writer has changed the table's set.
  std::shared_lock lock(cell.lock);
  return cell.names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Carries the casts on the column along with the bounds, so the index lookup knows which form of
// the column the bounds refer to.
reader::filter::ScalarFilter range_filter(const ColumnRange& range) {
  reader::filter::ScalarFilter f;
  f.column = range.column;
  f.lower = range.lower;
  f.upper = range.upper;
  f.lower_inclusive = range.lower_inclusive;
  f.upper_inclusive = range.upper_inclusive;
  f.column_casts = range.column_casts;
  return f;
}

// The positions of `positions` whose segment `rows_of` cannot prove empty, in
// order. `rows_of` answers the segment's candidate rows with its position deletes
// removed, or nothing when the indexes cannot answer; a failure to build the
// segment's reader or to look up keeps the entry.
template <class RowsOf>
std::vector<std::size_t> keep_possible(PushdownReaders& readers, const std::vector<std::size_t>& positions,
                                       RowsOf&& rows_of) {
  std::vector<std::size_t> kept;
  kept.reserve(positions.size());
  for (std::size_t at : positions) {
    bool keep = true;
    try {
      std::optional<reader::RowBitmap> rows = rows_of(readers.at(at));
      // No answer and an empty answer are opposites here: nothing means the index cannot tell, so
      // the segment stays, while an empty bitmap is proof that it can go.
      keep = !rows || !rows->isEmpty();
    } catch (const std::exception&) {
      keep = true;
    }
    if (keep) kept.push_back(at);
  }
  return kept;
}

std::vector<std::size_t> every_position(std::size_t n) {
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  return all;
}

// The entries at `positions` (ascending), moved out of `entries`.
std::vector<metadata::ManifestEntry> entries_at(std::vector<metadata::ManifestEntry> entries,
                                                const std::vector<std::size_t>& positions) {
  // The positions are distinct indexes into the entries, so equal sizes mean that everything was
  // kept and the list can be returned as it is.
  if (positions.size() == entries.size()) return entries;
  std::vector<metadata::ManifestEntry> out;
  out.reserve(positions.size());
  // Each entry is moved from, so a position must not occur twice.
  for (std::size_t at : positions) out.push_back(std::move(entries[at]));
  return out;
}

// Whether a reader's index answer for a predicate holds no live row, as kept on a
// kept reader for its next scans: the answer depends only on the reader's index
// files, deletes and schema, all fixed for the reader's version. The most recently
// asked predicates are kept; answers the indexes could not give are asked again.
struct EmptyVerdicts {
  static constexpr std::size_t kKept = 16;
  std::mutex lock;
  std::vector<std::pair<reader::filter::ScalarFilter, bool>> verdicts;  // most recent first
};

// Answers whether one predicate selects no live row in the segment, or nothing when the indexes
// cannot say. With keep set, the verdict is first looked for in the reader's memo and stored there
// after a lookup.
std::optional<bool> answer_is_empty(const reader::HybridReader& segment, const reader::filter::ScalarFilter& f,
                                    bool keep) {
  EmptyVerdicts* kept = nullptr;
  if (keep) {
    // The memo hands out a pointer to const, but the verdict list has to change as it is used. Its
    // own mutex guards those changes, since scans that share the reader share this object.
    kept = const_cast<EmptyVerdicts*>(static_cast<const EmptyVerdicts*>(segment.memo(
        "sql:pushdown-empty", [] { return std::static_pointer_cast<const void>(std::make_shared<EmptyVerdicts>()); })));
    std::lock_guard l(kept->lock);
    auto& verdicts = kept->verdicts;
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
      if (!(verdicts[i].first == f)) continue;
      // Read before the rotation, after which index i may hold another predicate's verdict.
      const bool empty = verdicts[i].second;
      // Moves the hit to the front and shifts the ones before it back by one: with i = 2, the
      // order a, b, c, d becomes c, a, b, d. The last element is therefore the one unused for
      // longest.
      std::rotate(verdicts.begin(), verdicts.begin() + static_cast<std::ptrdiff_t>(i),
                  verdicts.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return empty;
    }
  }
  // The lookup runs without the lock, so a slow index read does not block other scans. Two scans
  // may then miss together and both insert the same predicate, which only takes up an extra slot.
  auto answer = reader::filter::get_scalar_filter_bitmap(segment, f);
  if (!answer) return std::nullopt;
  const bool empty = answer->rows.isEmpty();
  if (kept) {
    std::lock_guard l(kept->lock);
    auto& verdicts = kept->verdicts;
    verdicts.insert(verdicts.begin(), {f, empty});
    // One verdict is added at a time, so removing a single one from the end restores the limit of
    // 16.
    if (verdicts.size() > EmptyVerdicts::kKept) verdicts.pop_back();
  }
  return empty;
}

}  // namespace

std::optional<::json::Value> literal_to_json(const engine::Expr& expr) {
  auto value = planner::literal_under_casts(expr);
  if (!value) return std::nullopt;
  return scalar_json(*value);
}

// Reads an expression as one range over one column, or returns nothing when it has another form.
// BETWEEN, the four ordering comparisons and an AND of two such ranges are understood; equality is
// not.
std::optional<ColumnRange> column_range_of(const engine::Expr& expr) {
  if (expr.kind == ExprKind::Between) {
    // NOT BETWEEN selects the two outer parts, which a single range cannot express.
    if (expr.negated || expr.args.size() != 3) return std::nullopt;
    ColumnRange r;
    const Expr* column = column_under_casts(*expr.args[0], r.column_casts);
    if (!column) return std::nullopt;
    r.lower = literal_to_json(*expr.args[1]);
    r.upper = literal_to_json(*expr.args[2]);
    if (!r.lower || !r.upper) return std::nullopt;
    r.column = column->column.name;
    r.lower_inclusive = r.upper_inclusive = true;
    return r;
  }
  if (expr.kind != ExprKind::BinaryExpr || expr.args.size() != 2) return std::nullopt;
  if (expr.op == Operator::And) {
    auto x = column_range_of(*expr.args[0]);
    auto y = column_range_of(*expr.args[1]);
    // Both sides must speak of the same value: one column under the same casts.
    if (!x || !y || x->column != y->column || x->column_casts != y->column_casts) return std::nullopt;
    // The right side only fills a bound the left side lacks: a >= 1 AND a < 5 becomes 1 <= a < 5.
    // When both sides give the same bound the left one stays, so a > 5 AND a > 10 becomes a > 5.
    // That range is wider than the condition, which costs pruning but loses no match.
    if (!x->lower) {
      x->lower = std::move(y->lower);
      x->lower_inclusive = y->lower_inclusive;
    }
    if (!x->upper) {
      x->upper = std::move(y->upper);
      x->upper_inclusive = y->upper_inclusive;
    }
    return x;
  }
  if (expr.op != Operator::Lt && expr.op != Operator::LtEq && expr.op != Operator::Gt && expr.op != Operator::GtEq) {
    return std::nullopt;
  }
  ColumnRange r;
  // The column is expected on the left and the literal on the right. A comparison written as 5 < a
  // is not turned around and yields no range.
  const Expr* column = column_under_casts(*expr.args[0], r.column_casts);
  if (!column) return std::nullopt;
  auto value = literal_to_json(*expr.args[1]);
  if (!value) return std::nullopt;
  r.column = column->column.name;
  if (expr.op == Operator::Lt || expr.op == Operator::LtEq) {
    r.upper = std::move(value);
    r.upper_inclusive = expr.op == Operator::LtEq;
  } else {
    r.lower = std::move(value);
    r.lower_inclusive = expr.op == Operator::GtEq;
  }
  return r;
}

// Flattens a tree of ORs into its ranges and returns the column they share. For a < 3 OR a BETWEEN
// 7 AND 9 it appends two ranges and returns a. On failure, out may already hold ranges from the
// branches read so far, so the caller must discard it.
std::optional<std::string> collect_or_ranges(const engine::Expr& expr, std::vector<ColumnRange>& out) {
  if (expr.kind == ExprKind::BinaryExpr && expr.op == Operator::Or && expr.args.size() == 2) {
    auto left = collect_or_ranges(*expr.args[0], out);
    if (!left) return std::nullopt;
    auto right = collect_or_ranges(*expr.args[1], out);
    // Every branch has to be a range on the same column. A branch left out could match rows by
    // itself, and a segment holding them would be dropped wrongly.
    if (!right || *right != *left) return std::nullopt;
    return left;
  }
  auto range = column_range_of(expr);
  if (!range) return std::nullopt;
  std::string column = range->column;
  out.push_back(std::move(*range));
  return column;
}

// Narrows the positions by the primary key values that a filter pins. The first usable filter
// alone decides, which is right because all filters of the scan must hold for a row: a segment
// that fails one of them has nothing to give.
std::vector<std::size_t> pk_row_value_pushdown(const table::Table& table, PushdownReaders& readers,
                                               std::vector<std::size_t> positions,
                                               const std::vector<engine::ExprPtr>& filters) {
  const std::vector<std::string> key = table.cells().primary_key_columns.get();
  const std::vector<std::string> indexed = indexed_columns(table);
  if (key.empty() || indexed.empty()) return positions;
  // All key columns need an index, because pk_rows_bitmap gives no answer as soon as one lookup
  // fails. Checking here avoids opening readers for nothing.
  for (const auto& column : key) {
    if (!contains(indexed, column)) return positions;
  }
  const arrow::SchemaPtr schema = table.schema();
  std::optional<table::primary_key::KeyRows> rows;
  for (const auto& f : filters) {
    if (!f) continue;
    auto found = table::primary_key::key_rows_for_filter(*f, key);
    // An empty row list must not go further: pk_rows_bitmap would return an empty bitmap for it,
    // and every segment would be dropped.
    if (!found || found->rows.empty()) continue;
    // The key rows are read through casts; a cast that changes values would name
    // other keys than the rows the filter selects.
    if (!schema || !casts_keep_values(*f, *schema)) continue;
    rows = std::move(found);
    break;
  }
  if (!rows) return positions;
  const std::size_t before = positions.size();
  auto kept = keep_possible(readers, positions, [&](const reader::HybridReader& segment) {
    return table::primary_key::pk_rows_bitmap(segment, *rows);
  });
  // The key values come from the query, which may carry an agent's data: they are
  // shown only at debug level, which an operator turns on.
  base::log::info(kTarget, "SQL Scan: PK row-value pushdown on ({}), {} key(s), pruned {}/{} segment(s)",
                  fmt::join(rows->columns, ", "), rows->rows.size(), before - kept.size(), before);
  base::log::debug(kTarget, "SQL Scan: PK row-value pushdown ({}) pruned {}/{} segment(s)",
                   table::primary_key::describe_key_rows(*rows), before - kept.size(), before);
  return kept;
}

std::vector<std::size_t> or_range_pushdown(const table::Table& table, PushdownReaders& readers,
                                           std::vector<std::size_t> positions,
                                           const std::vector<engine::ExprPtr>& filters) {
  std::vector<ColumnRange> ranges;
  std::optional<std::string> column;
  for (const auto& f : filters) {
    if (!f) continue;
    // A fresh list for each filter, since a failed collect_or_ranges can leave ranges behind.
    std::vector<ColumnRange> found;
    auto c = collect_or_ranges(*f, found);
    // A single range is left alone here; this pushdown is for ORs, with at least two branches.
    if (c && found.size() >= 2) {
      column = std::move(c);
      ranges = std::move(found);
      break;
    }
  }
  if (!column || !contains(indexed_columns(table), *column)) return positions;
  const std::size_t before = positions.size();
  auto kept = keep_possible(readers, positions,
                            [&](const reader::HybridReader& segment) -> std::optional<reader::RowBitmap> {
                              reader::RowBitmap rows;
                              for (const auto& range : ranges) {
                                auto answer = reader::filter::get_scalar_filter_bitmap(segment, range_filter(range));
                                // The union is proof only when every range was answered. If one is
                                // unknown, its rows could be the ones that match, so the whole
                                // segment counts as unanswered and is kept.
                                if (!answer) return std::nullopt;
                                rows |= answer->rows;
                              }
                              return rows;
                            });
  base::log::info(kTarget, "SQL Scan: OR-range pushdown on '{}' pruned {}/{} segment(s)", *column, before - kept.size(),
                  before);
  return kept;
}

std::vector<std::size_t> segment_pushdowns(const table::Table& table, PushdownReaders& readers,
                                           std::vector<std::size_t> positions,
                                           const std::vector<engine::ExprPtr>& filters) {
  // The second pushdown sees only the positions that survived the first, and readers already
  // opened for the key lookup are used again.
  positions = pk_row_value_pushdown(table, readers, std::move(positions), filters);
  return or_range_pushdown(table, readers, std::move(positions), filters);
}

// Prunes by the single-column predicates found in the filter. They are treated as conditions that
// must all hold, so one predicate with an empty answer is enough to drop a segment.
std::vector<std::size_t> index_pushdown(const table::Table& table, PushdownReaders& readers,
                                        std::vector<std::size_t> positions, const engine::ExprPtr& filter) {
  if (!filter || positions.empty()) return positions;
  const std::vector<std::string> indexed = indexed_columns(table);
  if (indexed.empty()) return positions;
  std::vector<reader::filter::ScalarFilter> filters;
  reader::filter::collect_scalar_filters(*filter, filters);
  // Leaving out a predicate on a column without an index only weakens the pruning, because the
  // remaining ones must still hold.
  std::erase_if(filters, [&](const reader::filter::ScalarFilter& f) { return !contains(indexed, f.column); });
  if (filters.empty()) return positions;
  std::vector<std::size_t> kept;
  kept.reserve(positions.size());
  for (std::size_t at : positions) {
    bool empty = false;
    try {
      const reader::HybridReader& segment = readers.at(at);
      for (const auto& f : filters) {
        // An unanswered predicate counts as not empty, and the next one is tried.
        if (answer_is_empty(segment, f, readers.kept()).value_or(false)) {
          empty = true;
          break;
        }
      }
    } catch (const base::Error&) {
      // An index that cannot be read decides nothing: the file is read.
      empty = false;
    }
    if (!empty) kept.push_back(at);
  }
  base::log::info(kTarget, "SQL Scan: index pushdown pruned {}/{} segment(s)", positions.size() - kept.size(),
                  positions.size());
  return kept;
}

// Holds plain pointers to the table and the entries, so both must outlive this object. The kept
// readers are shared and stay alive with it.
PushdownReaders::PushdownReaders(const table::Table& table, const std::vector<metadata::ManifestEntry>& entries,
                                 std::shared_ptr<const std::vector<reader::HybridReader>> kept)
    : table_(&table), entries_(&entries), kept_(std::move(kept)) {
  // Readers are found by position, so a kept list of another length cannot belong to these
  // entries. It is dropped and readers are made on demand instead.
  if (kept_ && kept_->size() != entries.size()) kept_.reset();
  if (!kept_) made_.resize(entries.size());
}

PushdownReaders::~PushdownReaders() = default;

// Returns the reader for a position, opening it on the first request and reusing it afterwards.
// The slots are filled without a lock, so an object that makes its own readers belongs to one
// thread. The reference is valid as long as this object lives.
const reader::HybridReader& PushdownReaders::at(std::size_t position) {
  if (kept_) return (*kept_)[position];
  auto& made = made_[position];
  if (!made) {
    query::TableAccess access{table_->store(), table_->location(), table_->schema()};
    made = std::make_unique<reader::HybridReader>(query::segment_reader(access, (*entries_)[position]));
  }
  return *made;
}

namespace {

// A pushdown over positions run on a list of entries it takes and gives back.
template <class Pushdown>
std::vector<metadata::ManifestEntry> on_entries(const table::Table& table, std::vector<metadata::ManifestEntry> entries,
                                                Pushdown&& pushdown) {
  // The readers point at this entries list, so the pushdown has to finish before the entries are
  // moved out below; at() must not be called after that.
  PushdownReaders readers(table, entries);
  auto kept = pushdown(readers, every_position(entries.size()));
  return entries_at(std::move(entries), kept);
}

}  // namespace

// Takes whole entries instead of positions and uses readers made for this call alone. The inner
// call resolves to the overload with PushdownReaders, so it does not recurse.
std::vector<metadata::ManifestEntry> pk_row_value_pushdown(const table::Table& table,
                                                           std::vector<metadata::ManifestEntry> entries,
                                                           const std::vector<engine::ExprPtr>& filters) {
  return on_entries(table, std::move(entries), [&](PushdownReaders& readers, std::vector<std::size_t> positions) {
    return pk_row_value_pushdown(table, readers, std::move(positions), filters);
  });
}

std::vector<metadata::ManifestEntry> or_range_pushdown(const table::Table& table,
                                                       std::vector<metadata::ManifestEntry> entries,
                                                       const std::vector<engine::ExprPtr>& filters) {
  return on_entries(table, std::move(entries), [&](PushdownReaders& readers, std::vector<std::size_t> positions) {
    return or_range_pushdown(table, readers, std::move(positions), filters);
  });
}

std::vector<metadata::ManifestEntry> segment_pushdowns(const table::Table& table,
                                                       std::vector<metadata::ManifestEntry> entries,
                                                       const std::vector<engine::ExprPtr>& filters) {
  return on_entries(table, std::move(entries), [&](PushdownReaders& readers, std::vector<std::size_t> positions) {
    return segment_pushdowns(table, readers, std::move(positions), filters);
  });
}

}  // namespace vedirivire::core::sql

namespace vedirivire::core::table::primary_key {

// Finds the segment's rows that match any of the key rows: the column answers within one row are
// intersected, and the rows are united. For columns (a, b) with rows (1, 7) and (1, 9), a = 1 is
// looked up once, and the result is a = 1 with b = 7, plus a = 1 with b = 9.
std::optional<::Roaring> pk_rows_bitmap(const reader::HybridReader& segment, const KeyRows& rows) {
  ::Roaring out;
  // Rows pinned by AND-ed IN lists repeat their values: each (column, value) is
  // looked up once.
  std::map<std::pair<std::size_t, std::string>, ::Roaring> answers;
  for (const auto& row : rows.rows) {
    // A row shorter than the column list pins only its leading columns. Its answer may then hold
    // more rows than the full key would, which is still right for pruning.
    const std::size_t n = std::min(rows.columns.size(), row.size());
    // A row that pins no column pins no rows either: every row may carry it.
    if (n == 0) return std::nullopt;
    std::optional<::Roaring> matched;
    for (std::size_t i = 0; i < n; ++i) {
      // The compact JSON text keeps types apart, so the number 7 and the string "7" do not share
      // an answer.
      auto key = std::make_pair(i, ::json::to_compact(row[i]));
      auto found = answers.find(key);
      if (found == answers.end()) {
        reader::filter::ScalarFilter f;
        f.column = rows.columns[i];
        f.lower = row[i];
        f.upper = row[i];
        f.lower_inclusive = f.upper_inclusive = true;
        auto answer = reader::filter::get_scalar_filter_bitmap(segment, f);
        // One failed lookup voids the whole result, since a union that lacks some rows could look
        // empty and drop a segment that matches.
        if (!answer) return std::nullopt;
        found = answers.emplace(std::move(key), std::move(answer->rows)).first;
      }
      if (matched) {
        *matched &= found->second;
      } else {
        // Copied, not moved: later rows may need the stored answer again, and the intersection
        // changes matched in place.
        matched = found->second;
      }
    }
    // Set in every case here, because n is at least 1 and the loop above has run.
    out |= *matched;
  }
  return out;
}

}  // namespace vedirivire::core::table::primary_key
