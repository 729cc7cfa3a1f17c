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
//   which may read tables): folded constants stay true;
// - it is a query (not DDL, DML, EXPLAIN, COPY or SET), without parameters or
//   plan nodes of the database's own.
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

  // Starts a new epoch: plans kept so far are dropped.
  void new_epoch();
  std::uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }

  // The plan kept for `text` when it is still valid in `state` (see above).
  EntryPtr find(const std::string& text, const std::string& warehouse, const engine::SessionState& state) const;

  // Keeps `optimized`, planned from `plan` (before optimizing) at `epoch`, when the
  // plan may be kept.
  void keep(const std::string& text, const std::string& warehouse, std::uint64_t epoch,
            const engine::LogicalPlanPtr& plan, engine::LogicalPlanPtr optimized, const engine::SessionState& state);

  // The reads of `plan` (see Entry::reads) when it may be kept, else false.
  bool reads_of(const engine::LogicalPlan& plan, const engine::SessionState& state,
                std::vector<Entry::Read>& reads) const;

  std::size_t size() const;

 private:
  bool exprs_ok(const engine::Expr& e, const engine::SessionState& state, std::vector<Entry::Read>& reads,
                int depth) const;
  bool plan_ok(const engine::LogicalPlan& p, const engine::SessionState& state, std::vector<Entry::Read>& reads,
               int depth) const;

  std::unordered_set<const void*> engine_functions_;
  std::atomic<std::uint64_t> epoch_{1};
  mutable std::mutex mu_;
  std::unordered_map<std::string, EntryPtr> by_text_;
  std::deque<std::string> order_;  // oldest first
};

}  // namespace vedirivire::core::sql
