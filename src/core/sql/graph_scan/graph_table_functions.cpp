/*
 * Runs a graph traversal over an edge table while its scan is being planned and hands the engine
 * the finished rows as an in-memory table. scan_traversal resolves the table by name, has
 * view_seeds choose how much of the graph to load, builds the view and passes it to the caller's
 * traversal callback. The batch that comes back has to fit traversal_schema for the same kind. A
 * second path, load_graph_view, finds the table by its storage location instead and returns the
 * view itself.
 */
#include "core/sql/graph_scan/graph_table_functions.h"

#include <string_view>

#include "core/block_in_place.h"
#include "core/graph/table_graph.h"
#include "core/sql/mod.h"
#include "core/sql/subscribe_table_function.h"
#include "core/table/mod.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/engine/common/error.h"
#include "platform/engine/session/session.h"

namespace vedirivire::core::sql::graph_scan {
namespace {

// A location as the session's tables and graph requests name it: without "file://"
// and without trailing "/".
std::string_view normalized_location(std::string_view uri) {
  if (uri.starts_with("file://")) uri.remove_prefix(7);
  while (uri.size() > 1 && uri.back() == '/') uri.remove_suffix(1);
  return uri;
}

}  // namespace

// Column order, types and nullability here are a contract with the traversal callback, whose batch
// is wrapped under this schema. In the path column the list is never null, though its items are
// declared nullable.
arrow::SchemaPtr traversal_schema(GraphTraversalKind kind) {
  auto u64 = [](const char* name) { return arrow::field(name, arrow::uint64(), false); };
  switch (kind) {
    case GraphTraversalKind::Neighbors:
      return arrow::schema({u64("node"), arrow::field("hop", arrow::uint32(), false), u64("seed")});
    case GraphTraversalKind::ShortestPath:
      return arrow::schema({u64("node"), arrow::field("hop", arrow::uint32(), false)});
    case GraphTraversalKind::AllShortestPaths:
      return arrow::schema({arrow::field("path", arrow::list(arrow::field("item", arrow::uint64(), true)), false)});
    case GraphTraversalKind::Subgraph:
    case GraphTraversalKind::ConnectingPaths:
      return arrow::schema({u64("source"), u64("target")});
    case GraphTraversalKind::PageRank:
      return arrow::schema({u64("node"), arrow::field("rank", arrow::float64(), false)});
    case GraphTraversalKind::Louvain:
      return arrow::schema({u64("node"), u64("community")});
  }
  // Reached only for a value outside the enumerators; with no default case, the compiler can warn
  // when a new kind is not handled.
  return arrow::schema({});
}

table::Table find_edge_table(const engine::SessionState& state, const std::string& name) {
  return graph_table_functions::resolve_table_handle(state, name);
}

// Returns the start nodes and hop limit for building the view. Only Neighbors and Subgraph use the
// caller's hops; path kinds get 1000 instead, so a request with hops = 2 does not shorten a path
// search. A missing source yields no seeds rather than an error.
std::pair<std::vector<NodeId>, std::uint32_t> view_seeds(GraphTraversalKind kind, const GraphTraversalParams& params) {
  constexpr std::uint32_t kPathHops = 1000;
  switch (kind) {
    case GraphTraversalKind::Neighbors:
    case GraphTraversalKind::Subgraph:
      return {params.seeds, params.hops};
    case GraphTraversalKind::ShortestPath:
    case GraphTraversalKind::AllShortestPaths:
      if (params.source) return {{*params.source}, kPathHops};
      return {{}, kPathHops};
    case GraphTraversalKind::ConnectingPaths:
      return {params.seeds, kPathHops};
    case GraphTraversalKind::PageRank:
    case GraphTraversalKind::Louvain:
      return {{}, 0};
  }
  return {{}, 0};
}

engine::ExecutionPlanPtr scan_traversal(GraphTraversalKind kind, const GraphTraversalParams& params,
                                        const engine::Session& session,
                                        const std::optional<std::vector<int>>& projection,
                                        const std::vector<engine::ExprPtr>& /*filters*/,
                                        std::optional<std::size_t> limit, const RunTraversal& run) {
  // Resolving a table name needs the catalogs of the concrete session state, which the general
  // session interface does not offer.
  const auto* state = dynamic_cast<const engine::SessionState*>(&session);
  if (state == nullptr) {
    engine::internal_err("graph traversal table functions require the query engine's own session state");
  }
  arrow::RecordBatchPtr batch;
  {
    table::Table table = find_edge_table(*state, params.table);
    auto [seeds, hops] = view_seeds(kind, params);
    GraphView view;
    try {
      view =
          graph::table_graph::build_graph_view(table, seeds, hops, params.mode, params.source_col, params.target_col);
    } catch (const base::Error& e) {
      // Storage errors become execution errors of the engine with the same text. The callback runs
      // outside this try, so its errors pass through unchanged.
      engine::exec_err("{}", e.what());
    }
    if (!run) engine::internal_err("graph traversal has no traversal to run");
    batch = run(kind, *view, params);
  }
  auto schema = traversal_schema(kind);
  auto mem = std::make_shared<engine::MemTable>(schema, std::vector<std::vector<arrow::RecordBatchPtr>>{{batch}});
  // The filters are not applied here, and the limit only trims the output: the traversal has
  // already run in full.
  return mem->scan(session, projection, {}, limit);
}

// Searches every catalog and schema, comparing normalised locations; if two names share a
// location, the first one met wins.
table::Table open_by_uri(const engine::SessionState& state, const std::string& uri) {
  std::string_view wanted = normalized_location(uri);
  const auto& list = state.catalog_list();
  for (const auto& cn : list->catalog_names()) {
    auto catalog = list->catalog(cn);
    if (!catalog) continue;
    for (const auto& sn : catalog->schema_names()) {
      auto schema = catalog->schema(sn);
      if (!schema) continue;
      for (const auto& tn : schema->table_names()) {
        // The cast gives null for other kinds of provider, so a DamagedTableProvider is passed
        // over and its location ends in the "not registered" error.
        auto own = std::dynamic_pointer_cast<VediriVireTableProvider>(schema->table(tn));
        if (own && normalized_location(own->table().location()) == wanted) return own->table();
      }
    }
  }
  base::fail("table '{}' is not registered in this session", uri);
}

GraphView resolve_graph_view(const engine::SessionState& state, const std::string& uri, GraphBackingMode mode,
                             std::vector<NodeId> seeds, std::uint32_t hops) {
  table::Table table = open_by_uri(state, uri);
  return graph::table_graph::build_graph_view(table, seeds, hops, mode, std::nullopt, std::nullopt);
}

GraphView load_graph_view(const engine::SessionState& state, const std::string& uri, GraphBackingMode mode,
                          std::vector<NodeId> seeds, std::uint32_t hops) {
  // The seeds are moved out of this frame through the reference capture, so the lambda is good for
  // one call only.
  return block_in_place([&] { return resolve_graph_view(state, uri, mode, std::move(seeds), hops); });
}

}  // namespace vedirivire::core::sql::graph_scan
