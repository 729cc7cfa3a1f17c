#pragma once

// Index-assisted reads of one segment: column predicates answered from the segment's
// per-column indexes as row bitmaps, bloom-filter pruning, reads of the rows a bitmap
// selects, the primary-key lookup in committed segments, and filter evaluation on
// record batches.
//
// Every index answer narrows a read and never decides it alone: a bitmap says whether
// it is exact for its predicate (the selected live rows are exactly the rows that
// satisfy it) or a candidate set (every satisfying live row is in it, and possibly
// others). Only an exact answer may be complemented or acted on without looking at
// the rows.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <roaring/roaring.hh>

#include "core/reader/apply_filter.h"
#include "core/reader/hybrid_reader.h"
#include "platform/json/json.h"

namespace arrow {
class Array;
class BooleanArray;
class RecordBatch;
class Schema;
enum class Type : std::uint8_t;
}  // namespace arrow
namespace engine {
struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;
}  // namespace engine
namespace parquet {
class RowSelection;
struct SchemaElement;
enum class Type : std::int32_t;
}
namespace vedirivire::core::planner {
struct ColumnPredicate;
}

namespace vedirivire::core::reader::filter {

// One predicate on one column, with its literals as JSON values.
//
// | predicate            | values    | lower | upper | inclusive | negated |
// | c = v                | [v]       | v     | v     | both      | false   |
// | c != v               | [v]       | v     | v     | both      | true    |
// | c > v / c >= v       | -         | v     | -     | lower     | false   |
// | c < v / c <= v       | -         | -     | v     | upper     | false   |
// | c BETWEEN a AND b    | -         | a     | b     | both      | false   |
// | c [NOT] IN (...)     | literals  | -     | -     | -         | NOT     |
//
// With `values` the predicate is membership and the bounds are not consulted; a record
// with neither values nor bounds holds for every non-null value.
struct ScalarFilter {
  std::string column;
  std::optional<std::vector<::json::Value>> values;
  std::optional<::json::Value> lower;
  std::optional<::json::Value> upper;
  bool lower_inclusive = false;
  bool upper_inclusive = false;
  bool negated = false;
  // The casts the filter wraps around the column, innermost first. The predicate
  // speaks of the cast value; it is answered from the column's own values only when
  // every cast keeps each value of the column exactly.
  std::vector<arrow::Type> column_casts;

  static ScalarFilter from_predicate(const planner::ColumnPredicate& predicate);
  // Equality with one value: `values` of one entry, or equal inclusive bounds.
  const ::json::Value* single_value() const;
  bool operator==(const ScalarFilter&) const = default;
};

// The records of the AND-conjuncts of `filter` (the planner's column-predicate walk).
void collect_scalar_filters(const engine::Expr& filter, std::vector<ScalarFilter>& out);

// The values of an inverted index's row-id list for a debug event ("[3, 0, 7]"), when
// it is a UInt32 array; nullopt for none or another type.
std::optional<std::string> row_ids_debug_text(const arrow::Array* row_ids);

// The text one value contributes to a composite index key: a string as it stands,
// every other value in its compact JSON form (1 and 1.0 differ, as they do in the
// filter). Composite index builds and lookups both use it.
std::string composite_value_text(const ::json::Value& value);
// The composite key of a row: the value texts joined by one NUL byte.
std::string composite_key(const std::vector<::json::Value>& values);

// Replaces, for each composite index of the segment (an index file whose column name
// lists columns joined by ","), the equality records that fix all of its columns by
// one equality record on the composite column whose value is the composite key.
// Answers for composite records are always candidate sets.
std::vector<ScalarFilter> rewrite_composite_filters(const HybridReader& segment, std::vector<ScalarFilter> filters);

// An index answer for one predicate on one segment, deleted rows removed.
struct FilterBitmap {
  RowBitmap rows;
  // True: `rows` are exactly the live rows satisfying the predicate. False: a
  // candidate set (a superset of them).
  bool exact = false;
};

// Answers a predicate from the segment's inverted index of the column (or, failing
// that, its scalar bitmap index). Nothing: the indexes cannot answer (no index, an
// index file that is missing, keys made by an analyzer other than "identity", a cast
// that changes values, key types without a comparison). Throws on read and decode
// failures and when the deleted rows cannot be loaded. Never reads the data file.
std::optional<FilterBitmap> get_scalar_filter_bitmap(const HybridReader& segment, const ScalarFilter& filter);

// Opens into their caches the indexes the segment's predicates are answered from (as
// get_scalar_filter_bitmap reads them; not the text indexes kept for keyword search,
// with their document lengths, whose keys are tokens),
// unless the cache of decoded inverted indexes is full. Reads only; failures are
// logged and leave the reads to open the index themselves.
void warm_predicate_indexes(const HybridReader& segment);

// The Parquet row selection that reads exactly the rows of `rows` out of `total_rows`.
// Positions at or beyond `total_rows` fail.
parquet::RowSelection bitmap_to_row_selection(const RowBitmap& rows, std::uint64_t total_rows);

// Reads the rows of `rows` from the segment's data file, in file order, with the
// segment's deletes applied; with `projection`, batches carry exactly its columns
// (cast where the types differ, nulls for columns the file lacks). An empty bitmap
// reads nothing. A data file the store does not have, or a position beyond the
// file's rows, is an error.
std::vector<std::shared_ptr<arrow::RecordBatch>> read_rows_by_bitmap(const HybridReader& segment, const RowBitmap& rows,
                                                                     std::shared_ptr<const arrow::Schema> projection);

// The rows of a segment that may satisfy `filter`: the intersection of the index
// answers for its column predicates (every row satisfying the filter is in it; the
// filter is still to be applied to them), empty when the bloom filters rule out one
// of its equalities. Null when nothing narrows the segment. Index and bloom failures
// leave the segment unnarrowed. The table read's row selector. `exact`, when given,
// is set to whether the rows are exactly the live rows satisfying the filter (each
// of its AND-conjuncts one column predicate that an index answered exactly), so
// the filter need not be applied to them again.
std::shared_ptr<const RowBitmap> select_segment_rows(const HybridReader& segment, const engine::ExprPtr& filter,
                                                     bool* exact = nullptr);

// select_segment_rows's answer for `filter` with the rows also as dense bits (bit
// r % 64 of word r / 64 for row r, as dense_row_bits gives them).
struct SelectedRows {
  std::shared_ptr<const RowBitmap> rows;  // null when nothing narrows the segment
  bool exact = false;
  std::shared_ptr<const std::vector<std::uint64_t>> dense;  // null with `rows`
};
// The same answer as select_segment_rows, kept on the reader for the last few
// filters asked (told apart by engine::expr_equal): a search of many calls with one
// WHERE works the rows out once per reader (the reader lives as long as its
// snapshot's view). An answer an index failure or a missing index left unnarrowed
// is not kept.
std::shared_ptr<const SelectedRows> kept_segment_rows(const HybridReader& segment, const engine::ExprPtr& filter);

// Bloom filters. False: no row of the segment can hold `value` in `column` (every
// row group carries a filter for the column and each rules the value out). True when
// any row group may hold it, carries no filter, or the value cannot be put in the
// column's stored form exactly (then nothing is probed). Fails when the data file or
// a filter cannot be read, or the file has no leaf column of that name.
bool check_bloom_filter(const HybridReader& segment, const std::string& column, const ::json::Value& value);

// Values probed in the bloom filters of many segments: each value's hash is made once
// per stored form of the column (data files of a table mostly share one), by whichever
// probe meets that form first. Copies share the hashes; safe to use from any thread.
class BloomKeys {
 public:
  explicit BloomKeys(std::vector<::json::Value> values);
  const std::vector<::json::Value>& values() const { return values_; }
  // The hash of each value in the column's stored form; nothing for a value the
  // column cannot hold exactly (it may be anywhere).
  const std::vector<std::optional<std::uint64_t>>& hashes(const parquet::SchemaElement& element,
                                                          parquet::Type physical) const;

 private:
  struct Forms {
    std::mutex lock;
    std::map<std::string, std::vector<std::optional<std::uint64_t>>> hashes;
  };
  std::vector<::json::Value> values_;
  std::shared_ptr<Forms> forms_;
};

// For each index in `which` (into keys.values()): false when no row of the segment can
// hold that value in `column` (every row group carries a filter for the column and
// each rules it out), true otherwise. Fails as check_bloom_filter does.
std::vector<bool> bloom_may_hold(const HybridReader& segment, const std::string& column, const BloomKeys& keys,
                                 const std::vector<std::size_t>& which);

// Whether the segment may hold rows satisfying all of `filters`, judged by the bloom
// filters of the equality and IN-list predicates (lists of up to 256 values; negated
// ones and ones through value-changing casts are not asked). Errors count as "may" (the segment is read).
bool bloom_may_match(const HybridReader& segment, const std::vector<ScalarFilter>& filters);

// Whether the segment holds a live row whose `column` equals `key` by typed value
// (integers, floats, Booleans, texts, dates as days, timestamps as microseconds).
// Bloom filters and exact index answers rule segments out; candidates are confirmed
// on the rows. Fails when the deletes cannot be loaded or the data cannot be read.
bool segment_contains_key(const HybridReader& segment, const std::string& column, const ::json::Value& key);

// segment_contains_key over the committed segments (last first); true at the first
// segment that holds the key.
bool key_exists_in_segments(const std::vector<HybridReader>& segments, const std::string& column,
                            const ::json::Value& key);

}  // namespace vedirivire::core::reader::filter
