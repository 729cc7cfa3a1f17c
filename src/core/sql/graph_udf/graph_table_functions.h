#pragma once

// The graph traversal table functions: SELECT * FROM graph_neighbors('edges', '1,2', 2)
// and six more kinds, each under a canonical name and a short one. A call parses its
// literal arguments while the statement is planned; the scan finds the edge table
// in the session, resolves its graph and returns the traversal as one batch.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/graph_algo/algorithm_graph.h"
#include "core/sql/graph_udf/graph_view.h"
#include "platform/arrow/record_batch.h"
#include "platform/engine/catalog/table_provider.h"
#include "platform/engine/functions/udf.h"

namespace engine {
class SessionContext;
}

namespace vedirivire::core::sql::graph_udf::graph_table_functions {

enum class GraphTraversalKind : std::uint8_t {
  Neighbors,
  ShortestPath,
  AllShortestPaths,
  Subgraph,
  ConnectingPaths,
  PageRank,
  Louvain
};

// "graph_neighbors", ... (the name every message uses) and "neighbors", ...
std::string_view canonical_name(GraphTraversalKind kind);
std::string_view short_name(GraphTraversalKind kind);
std::string_view kind_name(GraphTraversalKind kind);

struct GraphTraversalParams {
  std::string table;
  std::vector<NodeId> seeds;
  std::uint32_t hops = 1;
  GraphBackingMode mode = GraphBackingMode::Auto;
  std::optional<NodeId> source;
  std::optional<NodeId> target;
  std::optional<double> damping;
  std::optional<float> resolution;
  std::optional<std::uint32_t> iterations;
  std::optional<std::string> source_col;
  std::optional<std::string> target_col;
};

// The output columns of a kind, all non-nullable.
arrow::SchemaPtr traversal_schema(GraphTraversalKind kind);

// Literal readers; planning errors name the offending expression.
std::string parse_string_literal(const engine::Expr& expr);
std::int64_t parse_integer_literal(const engine::Expr& expr);
double parse_float_literal(const engine::Expr& expr);
std::vector<NodeId> parse_seed_literal(const engine::Expr& expr);
// One node id: an integer, or a text of decimal digits (as seeds are written);
// `what` names the argument in the error.
NodeId parse_node_literal(const engine::Expr& expr, std::string_view what);

// The arguments of one call of `kind`, read left to right.
GraphTraversalParams parse_params(GraphTraversalKind kind, const std::vector<engine::ExprPtr>& args);

class GraphTraversalTableFunc final : public engine::TableFunctionImpl {
 public:
  explicit GraphTraversalTableFunc(GraphTraversalKind kind) : kind_(kind) {}
  std::shared_ptr<engine::TableProvider> call(const std::vector<engine::ExprPtr>& args) const override;
  GraphTraversalKind kind() const { return kind_; }

 private:
  GraphTraversalKind kind_;
};

class GraphTraversalTableProvider final : public engine::TableProvider {
 public:
  GraphTraversalTableProvider(GraphTraversalKind kind, GraphTraversalParams params)
      : kind_(kind), params_(std::move(params)) {}
  arrow::SchemaPtr schema() const override { return traversal_schema(kind_); }
  engine::TableType table_type() const override;
  engine::ExecutionPlanPtr scan(const engine::Session& state, const std::optional<std::vector<int>>& projection,
                                const std::vector<engine::ExprPtr>& filters,
                                std::optional<std::size_t> limit) const override;
  GraphTraversalKind kind() const { return kind_; }
  const GraphTraversalParams& params() const { return params_; }

 private:
  GraphTraversalKind kind_;
  GraphTraversalParams params_;
};

// The fourteen (name, function) pairs: per kind its canonical name, then its short
// name, sharing one function object.
std::vector<std::pair<std::string, std::shared_ptr<const GraphTraversalTableFunc>>> all_table_functions();
void register_table_functions(const engine::SessionContext& context);

// One traversal over a resolved graph, as a batch of the kind's schema.
arrow::RecordBatchPtr run_traversal(GraphTraversalKind kind, const AlgorithmGraph& graph,
                                    const GraphTraversalParams& params);

struct Reached {
  NodeId node;
  std::uint32_t hop;
  NodeId seed;
};
// Multi-source breadth-first search up to `hops`; ascending by node.
std::vector<Reached> bfs_neighborhood(const AlgorithmGraph& graph, const std::vector<NodeId>& seeds,
                                      std::uint32_t hops);
// One shortest path from `source` to `target`, empty when there is none.
std::vector<NodeId> bfs_shortest_path(const AlgorithmGraph& graph, NodeId source, NodeId target);

}  // namespace vedirivire::core::sql::graph_udf::graph_table_functions
