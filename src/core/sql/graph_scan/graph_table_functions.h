#pragma once

// The scan of the graph traversal table functions: the edge table is found in the
// session's catalogs, a graph view is resolved over it, the traversal runs over the
// view and its one result batch is served through an in-memory table. Also the
// result schemas of the traversal kinds.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/graph/graph_view.h"
#include "platform/arrow/record_batch.h"
#include "platform/arrow/type.h"

namespace engine {
class ExecutionPlan;
using ExecutionPlanPtr = std::shared_ptr<const ExecutionPlan>;
class Session;
class SessionState;
struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;
}  // namespace engine
namespace vedirivire::core::table {
class Table;
}

namespace vedirivire::core::sql::graph_scan {

using graph::graph_view::GraphBackingMode;
using graph::graph_view::GraphView;
using NodeId = std::uint64_t;

// The traversal kinds, with their result columns:
//   Neighbors        node UInt64, hop UInt32, seed UInt64
//   ShortestPath     node UInt64, hop UInt32
//   AllShortestPaths path List<item: UInt64 nullable>
//   Subgraph         source UInt64, target UInt64
//   ConnectingPaths  source UInt64, target UInt64
//   PageRank         node UInt64, rank Float64
//   Louvain          node UInt64, community UInt64
enum class GraphTraversalKind : std::uint8_t {
  Neighbors = 0,
  ShortestPath = 1,
  AllShortestPaths = 2,
  Subgraph = 3,
  ConnectingPaths = 4,
  PageRank = 5,
  Louvain = 6,
};

// The parsed arguments of a traversal table function.
struct GraphTraversalParams {
  std::string table;  // "t", "s.t" or "c.s.t"
  std::vector<NodeId> seeds;
  std::uint32_t hops = 0;
  GraphBackingMode mode = GraphBackingMode::Auto;
  std::optional<NodeId> source;
  std::optional<NodeId> target;
  std::optional<double> damping;
  std::optional<std::uint32_t> resolution;
  std::optional<std::uint32_t> iterations;
  std::optional<std::string> source_col;
  std::optional<std::string> target_col;
};

// The kind's result schema (non-nullable columns, no metadata).
arrow::SchemaPtr traversal_schema(GraphTraversalKind kind);

// The traversal itself: one batch with the kind's schema, or an engine error.
using RunTraversal = std::function<arrow::RecordBatchPtr(GraphTraversalKind kind, const graph::graph_view::Graph& view,
                                                         const GraphTraversalParams& params)>;

// The edge table named `name` among the session's catalogs: "c.s.t" exactly, "s.t"
// in the default catalog, "t" in the default catalog and schema; an unqualified name
// not found there is searched in every schema of every catalog. A qualified name is
// never searched elsewhere. Planning errors "invalid table name '{}'", "table '{}' not
// found", "'{}' is not a ZirodoVodoRA table".
table::Table find_edge_table(const engine::SessionState& state, const std::string& name);

// The seeds and hop limit a kind hands to the graph view.
std::pair<std::vector<NodeId>, std::uint32_t> view_seeds(GraphTraversalKind kind, const GraphTraversalParams& params);

// The provider's scan: finds the table, resolves the view (a failure becomes an
// execution error with its message), runs `run`, serves the batch with the
// projection and limit.
engine::ExecutionPlanPtr scan_traversal(GraphTraversalKind kind, const GraphTraversalParams& params,
                                        const engine::Session& session,
                                        const std::optional<std::vector<int>>& projection,
                                        const std::vector<engine::ExprPtr>& filters, std::optional<std::size_t> limit,
                                        const RunTraversal& run);

// --- Graph views by table URI ------------------------------------------------------

// The table registered in the session's catalogs whose location is `uri` (trailing
// "/" and a leading "file://" ignored). A URI that names no table of the session is
// refused: nothing is opened or created outside the session's catalog. Fails with
// "table '{}' is not registered in this session".
table::Table open_by_uri(const engine::SessionState& state, const std::string& uri);

// Opens the table by URI (as above) and resolves a view over it without overrides.
GraphView resolve_graph_view(const engine::SessionState& state, const std::string& uri, GraphBackingMode mode,
                             std::vector<NodeId> seeds, std::uint32_t hops);
// The same, blocking the calling thread until the resolution has finished.
GraphView load_graph_view(const engine::SessionState& state, const std::string& uri, GraphBackingMode mode,
                          std::vector<NodeId> seeds, std::uint32_t hops);

}  // namespace vedirivire::core::sql::graph_scan
