#pragma once

// TableProvider: a table the engine can plan against. scan() may do I/O while the
// query is planned; the execution plan it returns does the reading. Filters the
// provider answers Exact for are not applied again; Inexact and Unsupported ones
// are re-applied above the scan.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/type.h"
#include "platform/engine/common/scalar.h"
#include "platform/engine/logical/expr.h"

namespace engine {

class ExecutionPlan;
using ExecutionPlanPtr = std::shared_ptr<const ExecutionPlan>;
class Session;

// Damaged: a stored table whose files cannot be read; every use of it fails.
enum class TableType { Base, View, Temporary, Damaged };
const char* table_type_name(TableType t);  // "BASE TABLE", "VIEW", "LOCAL TEMPORARY", "DAMAGED"

enum class TableProviderFilterPushDown { Unsupported, Inexact, Exact };

enum class InsertOp { Append, Overwrite, Replace };

struct Constraint {
  enum class Kind { PrimaryKey, Unique };
  Kind kind = Kind::PrimaryKey;
  std::vector<size_t> columns;  // field indices
};
using Constraints = std::vector<Constraint>;

// Figures a provider or plan knows about its rows; absent values are unknown.
struct ColumnStatistics {
  std::optional<size_t> null_count;
  std::optional<ScalarValue> min_value;
  std::optional<ScalarValue> max_value;
  std::optional<size_t> distinct_count;
};
struct Statistics {
  std::optional<size_t> num_rows;
  bool num_rows_exact = false;
  std::optional<size_t> total_byte_size;
  std::vector<ColumnStatistics> column_statistics;
  static Statistics unknown(size_t num_columns);
};

class TableProvider : public std::enable_shared_from_this<TableProvider> {
 public:
  virtual ~TableProvider() = default;
  virtual arrow::SchemaPtr schema() const = 0;
  virtual TableType table_type() const { return TableType::Base; }
  virtual const Constraints* constraints() const { return nullptr; }
  // The DEFAULT expression of a column, if it has one.
  virtual ExprPtr get_column_default(std::string_view column) const;
  // The plan of a view.
  virtual LogicalPlanPtr get_logical_plan() const { return nullptr; }
  // An execution plan reading the table: only the `projection` columns (indices into
  // schema(), all when absent), possibly only rows passing `filters` (the ones
  // answered Exact or Inexact), at least `limit` rows when only that many are wanted.
  virtual ExecutionPlanPtr scan(const Session& state, const std::optional<std::vector<int>>& projection,
                                const std::vector<ExprPtr>& filters, std::optional<size_t> limit) const = 0;
  // One answer per filter; the default is Unsupported for all.
  virtual std::vector<TableProviderFilterPushDown> supports_filters_pushdown(const std::vector<ExprPtr>& filters) const;
  virtual std::optional<Statistics> statistics() const { return std::nullopt; }
  // A plan writing the input's rows into the table and yielding one row with the
  // column "count" (UInt64). The default refuses.
  virtual ExecutionPlanPtr insert_into(const Session& state, ExecutionPlanPtr input, InsertOp op) const;
  // Updates and deletes are refused unless a provider offers them.
  virtual ExecutionPlanPtr delete_from(const Session& state, const std::vector<ExprPtr>& filters) const;
  virtual ExecutionPlanPtr update(const Session& state, const std::vector<std::pair<std::string, ExprPtr>>& assignments,
                                  const std::vector<ExprPtr>& filters) const;
};

using TableProviderPtr = std::shared_ptr<TableProvider>;

}  // namespace engine
