#pragma once

// The query engine's view of a database table: its schema, filter classification,
// scan planning and insert.

#include <cstddef>
#include <memory>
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

  // The table's current schema without any metadata (at any nesting level).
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
};

// The field without metadata, recursively through list, map and struct children.
arrow::FieldPtr plain_field(const arrow::Field& field);

// The filter text of one pushed-down filter: "col op value" for a column compared
// with a literal, "col IN (v1,v2)" for an IN list of integer or text literals;
// nothing for other shapes. Text values are quoted SQL literals; dates and
// timestamps are typed literals (DATE '2024-01-01').
std::optional<std::string> filter_text(const engine::Expr& filter);

// The partitions of a scan: entries dealt round-robin over `n` lists, empty lists
// dropped.
template <class T>
std::vector<std::vector<T>> deal_round_robin(std::vector<T> items, std::size_t n) {
  std::vector<std::vector<T>> lists(n == 0 ? 1 : n);
  for (std::size_t i = 0; i < items.size(); ++i) lists[i % lists.size()].push_back(std::move(items[i]));
  std::vector<std::vector<T>> out;
  for (auto& l : lists)
    if (!l.empty()) out.push_back(std::move(l));
  return out;
}

}  // namespace vedirivire::core::sql
