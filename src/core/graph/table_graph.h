#pragma once

// The graph operations of an edge table: finding and opening the CSR graph index of
// a column segment by segment (with the segments' deletes applied), the neighbourhood
// scan (over the index, else over the table's rows), and the resolution of a graph
// view over the table.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/graph/csr_graph.h"
#include "core/graph/graph_view.h"

namespace vedirivire::core::metadata {
struct IndexFile;
}
namespace vedirivire::core::table {
class Table;
}

namespace vedirivire::core::graph::table_graph {

using csr_graph::CsrGraph;
using csr_graph::CsrSegments;
using csr_graph::NodeId;
using graph_view::GraphBackingMode;
using graph_view::GraphView;

// --- CSR segment resolution and loading ---------------------------------------

// The CSR graphs of the requested index names in the newest manifest, one per
// distinct (bundle path, name), in manifest order; each segment's deleted rows are
// left out. A graph that cannot be opened or fails validation is logged and skipped;
// names without any graph are absent. Throws when the manifest cannot be loaded.
std::unordered_map<std::string, CsrSegments> resolve_csr_segments(const table::Table& table,
                                                                  const std::vector<std::string>& requested);
// The segments of one name, or nothing when it has none.
std::optional<CsrSegments> csr_segments_for_column(const table::Table& table, const std::string& column);

// One segment's graph from the blobs of its Puffin bundle, through the process-wide
// CSR graph cache (key "<bundle path>:<blob offset>"). Validated once when decoded.
CsrGraph load_csr_from_puffin(const table::Table& table, const metadata::IndexFile& record);

// --- Neighbourhood scans -------------------------------------------------------

struct NeighborhoodScanParams {
  std::vector<NodeId> seeds;
  std::uint32_t hops = 0;
  bool directed = false;
  std::optional<std::uint64_t> max_degree;
  std::optional<std::uint64_t> limit;
  // The forward CSR index's name; its reverse is the name followed by "_rev".
  std::optional<std::string> csr_column;
  std::optional<std::string> source_column;
  std::optional<std::string> target_column;
};

// The ascending ids within `hops` of the seeds: over the CSR index when one is usable,
// else over the table's rows.
std::vector<NodeId> neighborhood_scan(const table::Table& table, const NeighborhoodScanParams& params);
// The same over the table's rows alone.
std::vector<NodeId> relational_neighborhood_scan(const table::Table& table, const NeighborhoodScanParams& params);
// A node with more edges than this (a hub) is not expanded by neighborhood_node_set,
// which the graph functions' neighbourhoods come from: it stays, its neighbours do not.
inline constexpr std::uint64_t kNeighborhoodMaxDegree = 1000;
// Undirected, max_degree kNeighborhoodMaxDegree, limit 50000, always over the table's rows.
std::unordered_set<NodeId> neighborhood_node_set(const table::Table& table, const std::vector<NodeId>& seeds,
                                                 std::uint32_t hops, const std::optional<std::string>& source_column,
                                                 const std::optional<std::string>& target_column);

// The edge table's source and target columns (table::graph_metadata's rule: the
// overrides, else the declared src_col / dst_col, else the usual names present in
// the schema, else "source" / "target"). Never fails.
std::pair<std::string, std::string> edge_columns(const table::Table& table,
                                                 const std::optional<std::string>& source_column,
                                                 const std::optional<std::string>& target_column);

// --- Graph view resolution -----------------------------------------------------

// Resolves a view over the edge table in `mode` (Auto chooses InMemory or OutOfCore
// by the seeds' neighbourhood against graph_view::drift_memory_budget, falling back
// to memory when the table has no CSR index). Seeds restrict CSR backings to their
// neighbourhood.
GraphView build_graph_view(const table::Table& table, const std::vector<NodeId>& seeds, std::uint32_t hops,
                           GraphBackingMode mode, const std::optional<std::string>& source_column,
                           const std::optional<std::string>& target_column);

}  // namespace vedirivire::core::graph::table_graph
