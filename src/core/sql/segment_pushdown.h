#pragma once

// Segment pushdowns of a table scan: before partitions are made, the scan drops the
// data files whose per-column indexes prove that they hold no live row a filter asks
// for. Two filter shapes are used: whole primary-key rows (id = 7, id IN (1, 2),
// (a = 1 AND b = 'x') OR ...) on a fully indexed key, and an OR of at least two
// ranges on one indexed column. Whatever an index cannot answer, or fails to read,
// keeps the file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <roaring/roaring.hh>

#include "core/metadata/manifest_entry.h"
#include "platform/json/json.h"

namespace arrow {
enum class Type : std::uint8_t;
}
namespace engine {
struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;
}  // namespace engine
namespace vedirivire::core::reader {
class HybridReader;
}
namespace vedirivire::core::table {
class Table;
namespace primary_key {
struct KeyRows;
}
}  // namespace vedirivire::core::table

namespace vedirivire::core::sql {

// One range on one column; an absent bound is unbounded.
struct ColumnRange {
  std::string column;  // without qualifier
  std::optional<::json::Value> lower;
  std::optional<::json::Value> upper;
  bool lower_inclusive = false;
  bool upper_inclusive = false;
  // The casts the filter wraps around the column, innermost first. The range speaks
  // of the cast value; an index answers it only when every cast keeps values.
  std::vector<arrow::Type> column_casts;

  bool operator==(const ColumnRange&) const = default;
};

// The value of a literal, with the casts around it applied as the engine applies
// them: Booleans; integers (signed and unsigned); finite floats (null for NaN and
// the infinities); dates as day counts; timestamps as microseconds (the unit the
// indexes compare integers in); texts. Nothing for a null, a cast that refuses the
// value, or any other type or expression.
std::optional<::json::Value> literal_to_json(const engine::Expr& expr);

// The range of `c < v`, `c <= v`, `c > v`, `c >= v` (column on the left),
// `c BETWEEN lo AND hi` (not negated) and the AND of two ranges on the same column
// (each bound from the left side when it has one, else from the right); nothing for
// anything else.
std::optional<ColumnRange> column_range_of(const engine::Expr& expr);

// For an OR tree whose every leaf is a range on one column: appends the ranges, left
// to right, and gives the column. Nothing when a leaf is not a range or the leaves
// name different columns; the caller then discards what was appended.
std::optional<std::string> collect_or_ranges(const engine::Expr& expr, std::vector<ColumnRange>& out);

// The readers the pushdowns ask, by an entry's position in the scan's list: the
// table's kept readers of those entries when given (one per entry, in order; their
// index answers are then kept on them for the next scans of that version), else one
// made for an entry when first asked. Not for use from several threads at once.
class PushdownReaders {
 public:
  PushdownReaders(const table::Table& table, const std::vector<metadata::ManifestEntry>& entries,
                  std::shared_ptr<const std::vector<reader::HybridReader>> kept = nullptr);
  ~PushdownReaders();
  PushdownReaders(const PushdownReaders&) = delete;
  PushdownReaders& operator=(const PushdownReaders&) = delete;
  // Throws when the reader cannot be made.
  const reader::HybridReader& at(std::size_t position);
  // Whether the readers are the table's kept ones.
  bool kept() const { return kept_ != nullptr; }

 private:
  const table::Table* table_;
  const std::vector<metadata::ManifestEntry>* entries_;
  std::shared_ptr<const std::vector<reader::HybridReader>> kept_;
  std::vector<std::unique_ptr<reader::HybridReader>> made_;
};

// The pushdowns below over positions into the readers' entries: each keeps, in
// order, the positions of `positions` it cannot prove empty.
std::vector<std::size_t> pk_row_value_pushdown(const table::Table& table, PushdownReaders& readers,
                                               std::vector<std::size_t> positions,
                                               const std::vector<engine::ExprPtr>& filters);
std::vector<std::size_t> or_range_pushdown(const table::Table& table, PushdownReaders& readers,
                                           std::vector<std::size_t> positions,
                                           const std::vector<engine::ExprPtr>& filters);
std::vector<std::size_t> segment_pushdowns(const table::Table& table, PushdownReaders& readers,
                                           std::vector<std::size_t> positions,
                                           const std::vector<engine::ExprPtr>& filters);

// The per-column index pushdown: the data files that may hold a row the filter's
// conditions select, by the indexes of the table's indexed columns: a file whose
// index answer for one of the AND-conjuncts holds no live row cannot contribute.
// Whatever an index cannot answer, or fails to read, keeps the file. Logs what it
// pruned.
std::vector<std::size_t> index_pushdown(const table::Table& table, PushdownReaders& readers,
                                        std::vector<std::size_t> positions, const engine::ExprPtr& filter);

// The primary-key pushdown: with a key whose every column is indexed, the first
// filter pinning key rows keeps only the entries whose indexes leave a live row
// with one of those keys. Logs what it pruned when it runs.
std::vector<metadata::ManifestEntry> pk_row_value_pushdown(const table::Table& table,
                                                           std::vector<metadata::ManifestEntry> entries,
                                                           const std::vector<engine::ExprPtr>& filters);

// The OR-range pushdown: the first filter that is an OR of at least two ranges on one
// column, when that column is indexed, keeps only the entries whose indexes leave a
// live row in one of the ranges. Logs what it pruned when it runs.
std::vector<metadata::ManifestEntry> or_range_pushdown(const table::Table& table,
                                                       std::vector<metadata::ManifestEntry> entries,
                                                       const std::vector<engine::ExprPtr>& filters);

// Both pushdowns, the key rows first; the entries keep their order.
std::vector<metadata::ManifestEntry> segment_pushdowns(const table::Table& table,
                                                       std::vector<metadata::ManifestEntry> entries,
                                                       const std::vector<engine::ExprPtr>& filters);

}  // namespace vedirivire::core::sql

namespace vedirivire::core::table::primary_key {

// The rows of one segment that may carry one of the key rows (each key column looked
// up as a point range; a row's lookups intersected, the rows' answers united), with
// the segment's position deletes already removed. Nothing when an index cannot
// answer a lookup; read failures are thrown.
std::optional<::Roaring> pk_rows_bitmap(const reader::HybridReader& segment, const KeyRows& rows);

}  // namespace vedirivire::core::table::primary_key
