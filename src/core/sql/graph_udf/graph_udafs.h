/*
 * Gives each family of graph aggregates its own namespace, so that factories can share the short
 * name udf, and gathers them behind graph_udafs. Factories take the loader by value as a shared
 * pointer, so the functions of one list can use a single loader; modularity takes none. With the
 * default null loader, GraphAccumulatorBase can still build a graph from collected rows, but
 * raises an error once a stored graph is asked for.
 */
#pragma once

// The 21 graph aggregate functions, one factory per function type, and the list a
// session registers in catalogue order.

#include <memory>
#include <vector>

#include "core/sql/graph_udf/graph_view.h"

namespace vedirivire::core::sql::graph_udf {

using UdafPtr = std::shared_ptr<const engine::AggregateUDF>;

// `loader` resolves `graph_uri` arguments; null where no session is at hand.
std::vector<UdafPtr> graph_udafs(StoredGraphLoaderPtr loader = nullptr);

namespace label_propagation { UdafPtr udf(StoredGraphLoaderPtr loader); }
namespace graph_neighbors { UdafPtr udf(StoredGraphLoaderPtr loader); }
namespace subgraph {
// Two aggregates live in this namespace, as in drift_search below, so their factories need
// distinct names instead of the plain udf.
UdafPtr subgraph_udf(StoredGraphLoaderPtr loader);
UdafPtr connecting_paths_udf(StoredGraphLoaderPtr loader);
}  // namespace subgraph
namespace shortest_path { UdafPtr udf(StoredGraphLoaderPtr loader); }
namespace drift_search {
UdafPtr drift_search_udf(StoredGraphLoaderPtr loader);
UdafPtr regional_drift_udf(StoredGraphLoaderPtr loader);
}  // namespace drift_search
namespace connected_components { UdafPtr udf(StoredGraphLoaderPtr loader); }
namespace degree_centrality { UdafPtr udf(StoredGraphLoaderPtr loader); }
namespace jaccard_coefficient { UdafPtr udf(StoredGraphLoaderPtr loader); }
namespace louvain_communities { UdafPtr udf(StoredGraphLoaderPtr loader); }
namespace leiden_communities { UdafPtr udf(StoredGraphLoaderPtr loader); }
namespace modularity { UdafPtr udf(); }
namespace pagerank { UdafPtr udf(StoredGraphLoaderPtr loader); }
namespace personalized_pagerank { UdafPtr udf(StoredGraphLoaderPtr loader); }
namespace strongly_connected_components { UdafPtr udf(StoredGraphLoaderPtr loader); }
namespace preferential_attachment { UdafPtr udf(StoredGraphLoaderPtr loader); }
namespace triangle_count { UdafPtr udf(StoredGraphLoaderPtr loader); }
namespace all_shortest_paths { UdafPtr udf(StoredGraphLoaderPtr loader); }
namespace closeness_centrality { UdafPtr udf(StoredGraphLoaderPtr loader); }
namespace betweenness_centrality { UdafPtr udf(StoredGraphLoaderPtr loader); }

}  // namespace vedirivire::core::sql::graph_udf
