// The index-assisted row selection of a filtered segment read.

#include <roaring/roaring.hh>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "core/planner/walk/json_path.h"
#include "core/reader/filter/filter.h"
#include "core/reader/filter/internal.h"
#include "core/reader/filter/json_path.h"
#include "core/reader/row_bits.h"
#include "platform/base/log.h"
#include "platform/engine/logical/expr.h"

namespace vedirivire::core::reader::filter {

namespace {

// The rows a JSON-path condition may hold, from the segment's JSON-path index; none
// when the index cannot answer it. A key test also takes documents that are arrays
// holding the key as a string element, which the index records at the root.
std::optional<RowBitmap> json_path_answer(const HybridReader& segment, const planner::JsonPathPredicate& p) {
  using Kind = planner::JsonPathPredicateKind;
  switch (p.kind) {
    case Kind::PathExists:
      return json_path_probe(segment, p.column, p.path, std::nullopt);
    case Kind::TextEquals:
    case Kind::Contains:
      if (!p.value) return std::nullopt;
      return json_path_probe(segment, p.column, p.path, p.value);
    case Kind::KeyExists: {
      auto members = json_path_probe(segment, p.column, p.path, std::nullopt);
      if (!members || p.path.size() < 2) return std::nullopt;
      auto elements = json_path_probe(segment, p.column, "$", p.path.substr(2));
      if (!elements) return std::nullopt;
      *members |= *elements;
      return members;
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

// select_segment_rows; `complete` is cleared when an index answer failed.
std::shared_ptr<const RowBitmap> select_rows(const HybridReader& segment, const engine::ExprPtr& filter, bool* exact,
                                             bool& complete) {
  if (exact) *exact = false;
  if (!filter) return nullptr;
  std::vector<ScalarFilter> filters;
  collect_scalar_filters(*filter, filters);
  std::vector<planner::JsonPathPredicate> json_conditions;
  planner::collect_json_path_predicates(*filter, json_conditions);
  if (filters.empty() && json_conditions.empty()) return nullptr;
  if (!filters.empty() && !bloom_may_match(segment, filters)) {
    if (exact) *exact = true;
    return std::make_shared<const RowBitmap>();
  }
  // Exact only while every conjunct is one predicate record and each record is
  // answered exactly (a composite merge or a skipped answer ends it).
  bool all_exact = json_conditions.empty();
  if (all_exact) {
    for (const auto& conjunct : engine::split_conjunction(filter)) {
      std::vector<ScalarFilter> one;
      collect_scalar_filters(*conjunct, one);
      if (one.size() != 1) all_exact = false;
    }
  }
  const std::size_t before_merge = filters.size();
  filters = rewrite_composite_filters(segment, std::move(filters));
  if (filters.size() != before_merge) all_exact = false;
  std::shared_ptr<RowBitmap> rows;
  for (const auto& condition : json_conditions) {
    std::optional<RowBitmap> answer;
    try {
      answer = json_path_answer(segment, condition);
    } catch (const std::exception& e) {
      base::log::debug(detail::kTarget, "JSON-path index answer for {} in segment {} failed: {}", condition.column,
                       segment.segment_id, e.what());
      complete = false;
      continue;
    }
    if (!answer) continue;
    if (!rows) {
      rows = std::make_shared<RowBitmap>(std::move(*answer));
    } else {
      *rows &= *answer;
    }
    if (rows->isEmpty()) return rows;
  }
  for (const auto& f : filters) {
    std::optional<FilterBitmap> answer;
    try {
      answer = get_scalar_filter_bitmap(segment, f);
    } catch (const std::exception& e) {
      // The read goes on without this narrowing and evaluates the filter itself.
      base::log::debug(detail::kTarget, "Index answer for {} in segment {} failed: {}", f.column, segment.segment_id,
                       e.what());
      all_exact = false;
      complete = false;
      continue;
    }
    if (!answer) {
      all_exact = false;
      continue;
    }
    if (!answer->exact) all_exact = false;
    // Each answer holds every row satisfying its predicate, so the intersection holds
    // every row satisfying all of them.
    if (!rows) {
      rows = std::make_shared<RowBitmap>(std::move(answer->rows));
    } else {
      *rows &= answer->rows;
    }
    if (rows->isEmpty()) {
      // No row passes one conjunct, so none passes the filter.
      all_exact = true;
      break;
    }
  }
  if (exact) *exact = rows && all_exact;
  return rows;
}

// The answers kept on one reader, the most recently asked first.
struct KeptRows {
  static constexpr std::size_t kFilters = 4;
  mutable std::mutex lock;
  mutable std::vector<std::pair<engine::ExprPtr, std::shared_ptr<const SelectedRows>>> answers;
};

}  // namespace

std::shared_ptr<const RowBitmap> select_segment_rows(const HybridReader& segment, const engine::ExprPtr& filter,
                                                     bool* exact) {
  bool complete = true;
  return select_rows(segment, filter, exact, complete);
}

std::shared_ptr<const SelectedRows> kept_segment_rows(const HybridReader& segment, const engine::ExprPtr& filter) {
  const auto* kept = static_cast<const KeptRows*>(
      segment.memo("filter:kept-rows", [] { return std::static_pointer_cast<const void>(std::make_shared<KeptRows>()); }));
  if (filter) {
    std::lock_guard l(kept->lock);
    auto& answers = kept->answers;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (!engine::expr_equal(*answers[i].first, *filter)) continue;
      auto found = answers[i].second;
      std::rotate(answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(i),
                  answers.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return found;
    }
  }
  auto made = std::make_shared<SelectedRows>();
  bool complete = true;
  made->rows = select_rows(segment, filter, &made->exact, complete);
  if (made->rows) made->dense = std::make_shared<const std::vector<std::uint64_t>>(dense_row_bits(*made->rows));
  if (!filter || !made->rows || !complete) return made;
  std::lock_guard l(kept->lock);
  auto& answers = kept->answers;
  // Another caller may have kept the same filter's answer meanwhile: either serves.
  answers.insert(answers.begin(), {filter, made});
  if (answers.size() > KeptRows::kFilters) answers.pop_back();
  return made;
}

}  // namespace vedirivire::core::reader::filter
