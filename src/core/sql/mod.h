#pragma once

// The query engine's view of a database table: its schema, filter classification,
// scan planning and insert.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/table/handle/mod.h"
#include "platform/engine/catalog/table_provider.h"

namespace vedirivire::core::sql {

class VediriVireTableProvider final : public engine::TableProvider {
 public:
  explicit VediriVireTableProvider(table::Table table) : table_(std::move(table)) {}

  const table::Table& table() const { return table_; }

  // The table's current schema without any metadata (at any nesting level): the
  // same object while the handle's schema stays the same one. Follows the columns
  // another process committed first, once per table within a QueryReadScope.
  arrow::SchemaPtr schema() const override;
  // Every filter is answered Inexact: the scan applies the simple ones to the rows
  // it reads, and the engine applies all of them again above it.
  std::vector<engine::TableProviderFilterPushDown> supports_filters_pushdown(
      const std::vector<engine::ExprPtr>& filters) const override;
  // Loads the newest manifest, deals its data files round-robin into partitions and
  // returns the table scan node.
  engine::ExecutionPlanPtr scan(const engine::Session& state, const std::optional<std::vector<int>>& projection,
                                const std::vector<engine::ExprPtr>& filters,
                                std::optional<std::size_t> limit) const override;
  // The rows of the table's newest data files (deleted rows still counted, rows not
  // yet flushed not), for the planner's choices such as a hash join's build side.
  std::optional<engine::Statistics> statistics() const override;
  // A plan that, when executed, writes the input's rows and commits them (after
  // removing every row first for an overwrite), yielding one row "count".
  engine::ExecutionPlanPtr insert_into(const engine::Session& state, engine::ExecutionPlanPtr input,
                                       engine::InsertOp op) const override;

  std::string debug_string() const;

 private:
  table::Table table_;
  // The plain schema last made, and the handle's schema it was made from.
  mutable std::mutex plain_lock_;
  mutable arrow::SchemaPtr plain_from_;
  mutable arrow::SchemaPtr plain_;
};

// While one lives on a thread, the tables' providers follow the columns other
// processes committed once each (the first schema() asked for on this thread), not
// at every one of the many schema() calls planning one query makes: the query is
// planned with one schema of each table. A change this process makes to a handle's
// columns is seen at once still. Scopes nest; the innermost counts.
class QueryReadScope {
 public:
  QueryReadScope();
  ~QueryReadScope();
  QueryReadScope(const QueryReadScope&) = delete;
  QueryReadScope& operator=(const QueryReadScope&) = delete;

  // Whether `provider` has followed its table in the innermost scope of this
  // thread; marks it so. False without a scope.
  static bool followed(const void* provider);

 private:
  QueryReadScope* outer_;
  std::vector<const void*> followed_;
};

// The field without metadata, recursively through list, map and struct children.
arrow::FieldPtr plain_field(const arrow::Field& field);

// The filter text of one pushed-down filter: "col op value" for a column compared
// with a literal, "col IN (v1,v2)" for an IN list of integer or text literals;
// nothing for other shapes. Text values are quoted SQL literals; dates and
// timestamps are typed literals (DATE '2024-01-01').
std::optional<std::string> filter_text(const engine::Expr& filter);

// The partitions of a scan: entries cut into `n` runs of consecutive entries (sizes
// differing by at most one), empty runs dropped, so that reading the partitions one
// after another reads the entries in their order, for any `n`.
template <class T>
std::vector<std::vector<T>> deal_in_runs(std::vector<T> items, std::size_t n) {
  const std::size_t ways = n == 0 ? 1 : n;
  const std::size_t base = items.size() / ways, extra = items.size() % ways;
  std::vector<std::vector<T>> out;
  std::size_t at = 0;
  for (std::size_t p = 0; p < ways && at < items.size(); ++p) {
    auto& list = out.emplace_back();
    for (std::size_t k = base + (p < extra ? 1 : 0); k > 0; --k) list.push_back(std::move(items[at++]));
  }
  return out;
}

}  // namespace vedirivire::core::sql
