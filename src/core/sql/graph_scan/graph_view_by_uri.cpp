#include "core/sql/graph_scan/graph_view_by_uri.h"

#include <string_view>

#include "core/block_in_place.h"
#include "core/graph/table_graph.h"
#include "core/sql/mod.h"
#include "core/table/handle/mod.h"
#include "platform/base/error.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/engine/session/session.h"

namespace vedirivire::core::sql::graph_scan {
namespace {

// A location as tables and graph requests name it: without "file://" and without
// trailing "/".
std::string_view normalized_location(std::string_view uri) {
  if (uri.starts_with("file://")) uri.remove_prefix(7);
  while (uri.size() > 1 && uri.back() == '/') uri.remove_suffix(1);
  return uri;
}

}  // namespace

table::Table open_by_uri(const engine::SessionState& state, const std::string& uri) {
  std::string_view wanted = normalized_location(uri);
  const auto& list = state.catalog_list();
  if (!wanted.empty()) {
    for (const auto& cn : list->catalog_names()) {
      auto catalog = list->catalog(cn);
      if (!catalog) continue;
      for (const auto& sn : catalog->schema_names()) {
        auto schema = catalog->schema(sn);
        if (!schema) continue;
        for (const auto& tn : schema->table_names()) {
          auto own = std::dynamic_pointer_cast<VediriVireTableProvider>(schema->table(tn));
          if (own && normalized_location(own->table().location()) == wanted) return own->table();
        }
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
  return block_in_place([&] { return resolve_graph_view(state, uri, mode, std::move(seeds), hops); });
}

}  // namespace vedirivire::core::sql::graph_scan
