#pragma once

// The subscribe_events table function: SELECT * FROM subscribe_events('t', ...)
// waits for commits to a table and yields one row per change event.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/table/handle/mod.h"
#include "platform/engine/catalog/table_provider.h"
#include "platform/engine/functions/udf.h"
#include "platform/engine/logical/expr.h"

namespace engine {
class SessionState;
}

namespace vedirivire::core::sql {

namespace subscribe_table_function {

// The text of a non-null string literal; anything else is a planning error.
std::string expect_string_literal(const engine::Expr& expr);
// A non-null Int32, Int64, UInt32 or UInt64 literal as a signed 64-bit value
// (UInt64 bits taken as signed); anything else is a planning error.
std::int64_t expect_integer_literal(const engine::Expr& expr);

}  // namespace subscribe_table_function

// The table a table function's argument names: "t", "s.t" or "c.s.t" (split at
// every '.'); an unqualified name not in the default schema is the first table of
// that name in any schema, a qualified one is only ever looked up where it says;
// planning errors
// "invalid table name '{}'", "table '{}' not found", "'{}' is not a ZirodoVodoRA table".
namespace graph_table_functions {
table::Table resolve_table_handle(const engine::SessionState& state, std::string_view name);
table::Table table_handle_of(const engine::TableProviderPtr& provider, std::string_view name);
}  // namespace graph_table_functions

// What one call of subscribe_events asks for; immutable once built.
class SubscribeEventsProvider final : public engine::TableProvider {
 public:
  SubscribeEventsProvider(std::string table, std::string filter, std::int64_t max_events, std::int64_t timeout_ms)
      : table_(std::move(table)), filter_(std::move(filter)), max_events_(max_events), timeout_ms_(timeout_ms) {}

  arrow::SchemaPtr schema() const override;
  // Waits for the table's change events (at most max_events, at most timeout_ms)
  // while the statement is planned, and returns them as rows.
  engine::ExecutionPlanPtr scan(const engine::Session& state, const std::optional<std::vector<int>>& projection,
                                const std::vector<engine::ExprPtr>& filters,
                                std::optional<std::size_t> limit) const override;

  const std::string& table() const { return table_; }
  // Empty when no filter was given.
  const std::string& filter() const { return filter_; }
  std::int64_t max_events() const { return max_events_; }
  std::int64_t timeout_ms() const { return timeout_ms_; }
  std::string debug_string() const;

 private:
  std::string table_;
  std::string filter_;
  std::int64_t max_events_;
  std::int64_t timeout_ms_;
};

class SubscribeEventsFunc final : public engine::TableFunctionImpl {
 public:
  static constexpr const char* kName = "subscribe_events";
  static constexpr std::int64_t kDefaultMaxEvents = 100;
  static constexpr std::int64_t kDefaultTimeoutMs = 1000;

  // Arguments: table name, then optionally filter text, max_events, timeout_ms;
  // later ones are not examined. A negative max_events or timeout_ms is refused,
  // and timeout_ms is clamped so the wait's deadline cannot overflow.
  std::shared_ptr<engine::TableProvider> call(const std::vector<engine::ExprPtr>& args) const override;
  std::string debug_string() const { return "SubscribeEventsFunc"; }
};

}  // namespace vedirivire::core::sql
