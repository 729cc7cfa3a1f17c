#pragma once

// Optimized plans of queries, kept by their statement text so that a query run
// again skips planning and the optimizer; each run plans its physical plan anew
// (so its scans read the tables' newest snapshots, as an uncached run does).
//
// A plan is kept only when running it again is the same as planning the text
// again:
// - it reads only tables and views the catalog names (no table function, no
//   information_schema table, no work table), and each name still finds the same
//   table object, with the same schema: a table dropped, created again (by this
//   process or another), replaced or changed in its columns is planned anew;
// - it calls only the engine's own functions, and only those whose result follows
//   from their arguments (no now(), random(), uuid() or the database's functions,
//   which may read tables, but for those allowed: the distance functions):
//   folded constants stay true;
// - it is a query (not DDL, DML, EXPLAIN, COPY or SET), without parameters or
//   plan nodes of the database's own.
// A query with one written list of numbers (a query vector) is kept by its shape
// instead (the text around the list, see ParsedSql::number_list), so that a text
// differing only in the list's numbers is not planned again: the kept plan is run
// with the new list in the list's place. Only where that is the same plan as
// planning the new text:
// - the list is the plan's only constant of a nested type (list, struct, map),
//   outside subqueries, planned as the written list it is (the planner's value of
//   it: a list of the same element type and length);
// - the optimized plan holds that very value (not one folded from it) in every
//   place that holds a constant of a nested type, so that the new list can stand in
//   each of them, and nothing was folded away from it;
// - the result's column names do not show the list's numbers;
// - the first run with other numbers plans the text as well and compares the two
//   plans (every node, expression and column): the shape is kept only when they are
//   the same.
// Every statement of the session that is neither a query nor a change of rows, and
// every session setting or registration made through it, starts a new epoch, which
// drops every kept plan; what writes and other sessions and processes change is
// seen by the checks above.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/engine/logical/plan.h"
#include "platform/engine/session/session.h"

namespace vedirivire::core::sql {

class PlanCache {
 public:
  // One kept plan.
  struct Entry {
    std::uint64_t epoch = 0;
    std::string warehouse;
    engine::LogicalPlanPtr optimized;
    arrow::SchemaPtr schema;  // the result's, as the unoptimized plan gives it
    struct Read {
      std::string name;
      std::shared_ptr<const engine::TableProvider> provider;
      arrow::SchemaPtr schema;
    };
    std::vector<Read> reads;
  };
  using EntryPtr = std::shared_ptr<const Entry>;

  // Texts longer than this are not kept (a statement of many literals).
  static constexpr std::size_t kMaxTextBytes = 8192;
  static constexpr std::size_t kMaxEntries = 256;

  // `state` has the engine's functions only (before the database's are added):
  // these are the functions a kept plan may call.
  explicit PlanCache(const engine::SessionState& state);
  // Lets kept plans call `function` too (one of the database's functions whose
  // result follows from its arguments alone). Only before the first statement.
  void allow_function(const void* function);

  // Starts a new epoch: plans kept so far are dropped.
  void new_epoch();
  std::uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }

  // The plan kept for `text` when it is still valid in `state` (see above).
  EntryPtr find(const std::string& text, const std::string& warehouse, const engine::SessionState& state) const;

  // Keeps `optimized`, planned from `plan` (before optimizing) at `epoch`, when the
  // plan may be kept.
  void keep(const std::string& text, const std::string& warehouse, std::uint64_t epoch,
            const engine::LogicalPlanPtr& plan, engine::LogicalPlanPtr optimized, const engine::SessionState& state);

  // A plan kept by its shape: an Entry whose list's value `list` stands at `places`
  // places of `optimized` (each holding the same values array, `slot`).
  struct ShapeEntry {
    Entry plan;
    engine::ScalarValue list;
    const void* slot = nullptr;
    std::size_t places = 0;
    // Whether a run with other numbers compared its plan with a new one, and found
    // it the same (checked) or not (refused: the shape's texts are kept by their
    // text from then on).
    mutable std::atomic<bool> checked{false};
    mutable std::atomic<bool> refused{false};
  };
  using ShapeEntryPtr = std::shared_ptr<const ShapeEntry>;
  // What find_shape found: the plan to run, or an entry to compare() first.
  struct Shaped {
    engine::LogicalPlanPtr optimized;
    arrow::SchemaPtr schema;
    ShapeEntryPtr unchecked;
  };

  // The plan kept for `shape` with `list` (a number list's literal, as the planner
  // makes it) in its list's place, when still valid in `state` and `list` is of the
  // kept list's type and length.
  Shaped find_shape(const std::string& shape, const std::string& warehouse, const engine::SessionState& state,
                    const engine::ScalarValue& list) const;
  // Keeps `optimized` by `shape` (see above), planned with `list`; false when it
  // may not be kept so.
  bool keep_shape(const std::string& shape, const std::string& warehouse, std::uint64_t epoch,
                  const engine::LogicalPlanPtr& plan, const engine::LogicalPlanPtr& optimized,
                  const engine::SessionState& state, const engine::ScalarValue& list);
  // Compares an unchecked entry, with `list` in its place, with
  // `optimized` (planned anew from the text with `list`, its result `schema`): the
  // entry is checked when they are the same, and refused when not.
  void compare(const ShapeEntryPtr& entry, const engine::ScalarValue& list,
               const engine::LogicalPlanPtr& optimized, const arrow::SchemaPtr& schema);
  // `optimized` with `list` in place of the literals whose values are `slot`, and
  // how many it replaced.
  static engine::LogicalPlanPtr with_list(const engine::LogicalPlanPtr& optimized, const void* slot,
                                          const engine::ScalarValue& list, std::size_t& replaced);

  // The reads of `plan` (see Entry::reads) when it may be kept, else false.
  bool reads_of(const engine::LogicalPlan& plan, const engine::SessionState& state,
                std::vector<Entry::Read>& reads) const;

  std::size_t size() const;

 private:
  bool exprs_ok(const engine::Expr& e, const engine::SessionState& state, std::vector<Entry::Read>& reads,
                int depth) const;
  bool plan_ok(const engine::LogicalPlan& p, const engine::SessionState& state, std::vector<Entry::Read>& reads,
               int depth) const;
  // Whether the tables `reads` found are still those, with those columns.
  static bool reads_hold(const std::vector<Entry::Read>& reads, const engine::SessionState& state);

  std::unordered_set<const void*> engine_functions_;
  std::atomic<std::uint64_t> epoch_{1};
  mutable std::mutex mu_;
  std::unordered_map<std::string, EntryPtr> by_text_;
  std::deque<std::string> order_;  // oldest first
  std::unordered_map<std::string, ShapeEntryPtr> by_shape_;
  std::deque<std::string> shape_order_;  // oldest first
};

}  // namespace vedirivire::core::sql
