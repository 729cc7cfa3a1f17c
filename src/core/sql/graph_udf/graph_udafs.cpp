/*
 * Builds the list of graph aggregate functions, handing the same loader to each factory except
 * modularity's, which takes none.
 */
#include "core/sql/graph_udf/graph_udafs.h"

namespace vedirivire::core::sql::graph_udf {

std::vector<UdafPtr> graph_udafs(StoredGraphLoaderPtr loader) {
  // Entries appear in the order written, so moving a line changes the catalogue order, and a new
  // aggregate must be added here as well as declared in the header. Each factory receives its own
  // copy of the shared pointer.
  return {label_propagation::udf(loader),
          graph_neighbors::udf(loader),
          subgraph::subgraph_udf(loader),
          subgraph::connecting_paths_udf(loader),
          shortest_path::udf(loader),
          drift_search::drift_search_udf(loader),
          drift_search::regional_drift_udf(loader),
          connected_components::udf(loader),
          degree_centrality::udf(loader),
          jaccard_coefficient::udf(loader),
          louvain_communities::udf(loader),
          leiden_communities::udf(loader),
          modularity::udf(),
          pagerank::udf(loader),
          personalized_pagerank::udf(loader),
          strongly_connected_components::udf(loader),
          preferential_attachment::udf(loader),
          triangle_count::udf(loader),
          all_shortest_paths::udf(loader),
          closeness_centrality::udf(loader),
          betweenness_centrality::udf(loader)};
}

}  // namespace vedirivire::core::sql::graph_udf
