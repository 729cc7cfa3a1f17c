#pragma once

// Graph views over an edge table named by its location. Only a table registered in
// the session's catalogs is opened: a URI from SQL text never opens, or creates, a
// table anywhere else.

#include <cstdint>
#include <string>
#include <vector>

#include "core/graph/graph_view.h"

namespace engine {
class SessionState;
}
namespace vedirivire::core::table {
class Table;
}

namespace vedirivire::core::sql::graph_scan {

using graph::graph_view::GraphBackingMode;
using graph::graph_view::GraphView;
using NodeId = std::uint64_t;

// The table registered in the session's catalogs whose location is `uri` (trailing
// "/" and a leading "file://" ignored on both sides). Fails with "table '{}' is not
// registered in this session" for any other URI.
table::Table open_by_uri(const engine::SessionState& state, const std::string& uri);

// Opens the table by URI (as above) and resolves a view over it without column
// overrides (graph::table_graph::build_graph_view).
GraphView resolve_graph_view(const engine::SessionState& state, const std::string& uri, GraphBackingMode mode,
                             std::vector<NodeId> seeds, std::uint32_t hops);
// The same, blocking the calling thread until the resolution has finished.
GraphView load_graph_view(const engine::SessionState& state, const std::string& uri, GraphBackingMode mode,
                          std::vector<NodeId> seeds, std::uint32_t hops);

}  // namespace vedirivire::core::sql::graph_scan
