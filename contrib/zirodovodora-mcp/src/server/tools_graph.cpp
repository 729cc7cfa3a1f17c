// list_graph_tables, graph_rag_search and subscribe_events.

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/graph/table_graph.h"
#include "core/json/codecs.h"
#include "core/json/graph_table.h"
#include "core/sql/mod.h"
#include "core/table/ddl/graph_metadata.h"
#include "platform/base/error.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/engine/session/session.h"
#include "platform/runtime/request_token.h"
#include "server/limits.h"
#include "server/state.h"
#include "server/subscriptions.h"
#include "server/table_names.h"
#include "server/text_util.h"
#include "server/tools.h"

namespace zirodovodora_mcp {

namespace vvj = vedirivire::core::json;

namespace server {

// A node id's text: a string's text or an integer's decimal digits; nothing else.
std::optional<std::string> json_id_text(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  std::int64_t i;
  if (v.is_integer() && v.get_int64(&i)) return std::to_string(i);
  return std::nullopt;
}

}  // namespace server

namespace tools {

json::Value list_graph_tables(McpServer& server, const json::Value&, const SchemaPolicy&) {
  namespace gm = vedirivire::core::table::graph_metadata;
  std::vector<vvj::GraphTableInfo> found;
  std::vector<std::string> damaged;
  const auto& catalogs = server.current_session().context().state()->catalog_list();
  const std::string default_catalog = server.current_session().context().state()->config().catalog.default_catalog;
  for (const auto& catalog_name : catalogs->catalog_names()) {
    auto catalog = catalogs->catalog(catalog_name);
    if (!catalog) continue;
    for (const auto& schema_name : catalog->schema_names()) {
      auto schema = catalog->schema(schema_name);
      if (!schema) continue;
      for (const auto& table_name : schema->table_names()) {
        try {
          if (auto damage = server::table_damage(server, catalog_name, schema_name, table_name)) {
            damaged.push_back(*damage);
            continue;
          }
          auto own = std::dynamic_pointer_cast<vedirivire::core::sql::VediriVireTableProvider>(schema->table(table_name));
          if (!own) continue;
          gm::GraphTableMetadata m = gm::load(own->table());
          if (!m.table_type) continue;
          vvj::GraphTableInfo info;
          // The name SQL and the tools take: schema.table, with the catalog only when
          // it is not the session's default.
          info.name = (catalog_name == default_catalog ? "" : catalog_name + ".") + schema_name + "." + table_name;
          info.table_type = std::string(gm::graph_table_type_name(*m.table_type));
          info.source_column = m.src_col;
          info.target_column = m.dst_col;
          info.id_column = m.id_col;
          info.label_column = m.label_col;
          found.push_back(std::move(info));
        } catch (const base::Error&) {
          // A table whose provider or manifest cannot be read is left out of the list.
        }
      }
    }
  }
  // A damaged table's graph role cannot be read: it is named after the list.
  std::vector<std::string> notes;
  for (const auto& d : damaged) notes.push_back("Not listed, its graph role cannot be read: " + d);
  if (found.empty()) {
    return with_warnings(ok("No graph tables found. Declare one with ALTER TABLE t SET TBLPROPERTIES "
                            "('table_type'='edge', 'src_col'='src', 'dst_col'='dst')."),
                         notes);
  }
  return with_warnings(ok(vvj::to_json_pretty(found)), notes);
}

namespace {

// The endpoint columns the graph functions read from an edge table (those its
// properties declare, else src and dst), checked to exist and to hold integer node
// ids: otherwise every traversal would answer its seed alone.
std::pair<std::string, std::string> check_graph_endpoints(McpServer& server, const server::ResolvedTable& resolved) {
  namespace gm = vedirivire::core::table::graph_metadata;
  std::string src = "src";
  std::string dst = "dst";
  auto state = server.current_session().context().state();
  auto provider = state->catalog_list()->catalog(resolved.catalog)->schema(resolved.schema)->table(resolved.table);
  if (auto own = std::dynamic_pointer_cast<vedirivire::core::sql::VediriVireTableProvider>(provider)) {
    gm::GraphTableMetadata m = gm::load(own->table());
    if (m.table_type && *m.table_type == gm::GraphTableType::Node) {
      base::fail("{} is a node table; graph_rag_search walks an edge table", resolved.qualified);
    }
    if (m.src_col) src = *m.src_col;
    if (m.dst_col) dst = *m.dst_col;
  }
  auto schema = provider->schema();
  std::vector<std::string> faults;
  for (const auto& column : {src, dst}) {
    int i = schema->field_index(column);
    if (i < 0) {
      faults.push_back(fmt::format("it has no column '{}'", column));
    } else if (!arrow::is_integer(schema->field(i)->type()->id())) {
      faults.push_back(fmt::format("'{}' is {}", column, schema->field(i)->type()->to_string()));
    }
  }
  if (faults.empty()) return {src, dst};
  base::fail(
      "graph_rag_search needs integer endpoint columns in {} ({}): the graph functions take integer node ids. "
      "Declare the endpoints with ALTER TABLE {} SET TBLPROPERTIES ('table_type'='edge', 'src_col'='<column>', "
      "'dst_col'='<column>') on BIGINT columns.",
      resolved.qualified, fmt::join(faults, "; "), resolved.qualified);
}

}  // namespace

namespace {

// The order of two node ids as the graph functions give them: integers by value
// (negative ones first), then texts by their bytes, then anything else by its JSON
// text; a missing id last.
int compare_node_ids(const json::Value* a, const json::Value* b) {
  if (a == nullptr || b == nullptr) return (a == nullptr) - (b == nullptr);
  auto rank = [](const json::Value& v) { return v.is_integer() ? 0 : v.is_string() ? 1 : 2; };
  if (rank(*a) != rank(*b)) return rank(*a) < rank(*b) ? -1 : 1;
  if (a->is_integer()) {
    const bool an = a->kind() == json::Value::Kind::Int, bn = b->kind() == json::Value::Kind::Int;
    if (an != bn) return an ? -1 : 1;
    if (an) return a->as_int() < b->as_int() ? -1 : a->as_int() > b->as_int() ? 1 : 0;
    return a->as_uint() < b->as_uint() ? -1 : a->as_uint() > b->as_uint() ? 1 : 0;
  }
  const std::string at = a->is_string() ? a->as_string() : json::to_compact(*a);
  const std::string bt = b->is_string() ? b->as_string() : json::to_compact(*b);
  return at.compare(bt) < 0 ? -1 : at.compare(bt) > 0 ? 1 : 0;
}

}  // namespace

json::Value graph_rag_search(McpServer& server, const json::Value& args, const SchemaPolicy& policy) {
  std::string table = arg_string(args, "table");
  const json::Array* seeds = arg_array(args, "seeds");
  if (seeds == nullptr || seeds->empty() || table.empty()) {
    return fail("graph_rag_search requires 'table' and non-empty 'seeds' array.");
  }
  std::pair<std::string, std::string> endpoints;
  try {
    server::ResolvedTable resolved = server::resolve_table(server, policy, table);
    endpoints = check_graph_endpoints(server, resolved);
    table = resolved.qualified;
  } catch (const base::Error& e) {
    return fail(e.text());
  }
  std::uint64_t limit = arg_uint(args, "top_k", 50);
  std::uint64_t hops = arg_uint(args, "hops", 2);
  std::string mode = arg_string(args, "mode", "neighbors");
  std::string target;
  const json::Value* given_target = args.find("target");
  if (mode == "shortest_path" && (given_target == nullptr || given_target->is_null())) {
    return fail("Invalid arguments for graph_rag_search: missing argument 'target' (an integer node id): mode "
                "'shortest_path' needs the node the paths end at.");
  }
  if (given_target != nullptr) target = server::json_id_text(*given_target).value_or("");
  const char* function = mode == "subgraph" ? "graph_subgraph"
                         : mode == "shortest_path" ? "graph_shortest_path"
                                                   : "graph_neighbors";
  if (!server.current_session().context().state()->table_function(function)) {
    return fail(fmt::format("graph_rag_search needs the {} table function, which is not built yet.", function));
  }
  // Each seed's nearest `limit` rows (fewest hops first, then the function's order
  // of node ids; a subgraph's edges by the hops to their source) with the count of
  // all its rows; the seeds' rows are then ranked together the same way, so the
  // rows kept are the nearest of them all. A path comes in its own order.
  struct Found {
    json::Value row;
    std::uint64_t hop;
  };
  std::vector<Found> found_rows;
  std::uint64_t total = 0;
  const std::uint64_t kFar = UINT64_MAX;
  auto take_uint = [](json::Value& row, const char* name) -> std::optional<std::uint64_t> {
    if (!row.is_object()) return std::nullopt;
    auto& members = row.as_object();
    auto it = members.find(name);
    if (it == members.end()) return std::nullopt;
    std::int64_t v = 0;
    std::optional<std::uint64_t> out;
    if (it->second.get_int64(&v) && v >= 0) out = static_cast<std::uint64_t>(v);
    members.erase(it);
    return out;
  };
  std::set<std::string> seen_seeds;
  for (const auto& seed : *seeds) {
    // Stopped midway, the rows found so far are a partial answer: never a success.
    if (rt::current_cancelled()) return fail("graph_rag_search was cancelled before it had searched from every seed.");
    std::string seed_text;
    std::int64_t i;
    if (seed.is_integer() && seed.get_int64(&i)) {
      seed_text = std::to_string(i);
    } else if (seed.is_string()) {
      seed_text = seed.as_string();
    } else {
      seed_text = json::to_compact(seed);
    }
    // A seed named again adds nothing: its rows are the first naming's.
    if (!seen_seeds.insert(seed_text).second) continue;
    std::string sql;
    std::string count_sql;
    std::string escaped = server::escape_sql_literal(seed_text);
    if (mode == "subgraph") {
      sql = fmt::format(
          "SELECT s.*, n.hop AS _hop, count(*) OVER () AS _total FROM graph_subgraph('{0}', '{1}', {2}, 'auto') s "
          "LEFT JOIN graph_neighbors('{0}', '{1}', {2}, 'auto') n ON s.source = n.node "
          "ORDER BY n.hop NULLS LAST, s.source, s.target LIMIT {3}",
          table, escaped, hops, limit);
    } else if (mode == "shortest_path") {
      // A node id written with decimal digits goes in bare (a negative one too, which
      // the function reads as bare integers only), anything else quoted: the function
      // reads quoted digits as well and refuses other text by name.
      auto end_point = [](const std::string& id) {
        std::string_view digits = id;
        if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
        bool numeric = !digits.empty() && digits.size() <= 19 &&
                       std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        return numeric ? id : fmt::format("'{}'", server::escape_sql_literal(id));
      };
      std::string call = fmt::format("graph_shortest_path('{}', {}, {}, 'auto')", table, end_point(seed_text),
                                     end_point(target));
      sql = fmt::format("SELECT * FROM {} LIMIT {}", call, limit);
      count_sql = fmt::format("SELECT count(*) AS _total FROM {}", call);
    } else {
      sql = fmt::format(
          "SELECT *, count(*) OVER () AS _total FROM graph_neighbors('{}', '{}', {}, 'auto') ORDER BY hop, node "
          "LIMIT {}",
          table, escaped, hops, limit);
    }
    std::vector<json::Value> found;
    try {
      found = server.query_json(sql);
      if (!count_sql.empty() && limit > 0 && found.size() >= limit) {
        auto counted = server.query_json(count_sql);
        if (!counted.empty()) found.front()["_total"] = *counted.front().find("_total");
      }
    } catch (const base::Error& e) {
      return fail(fmt::format("graph_rag_search from seed {} failed: {}", json::to_compact(seed), e.text()));
    }
    std::uint64_t seed_total = found.size();
    for (auto& r : found) {
      if (auto t = take_uint(r, "_total")) seed_total = std::max(seed_total, *t);
      std::uint64_t hop = mode == "shortest_path" ? 0 : kFar;
      if (mode == "subgraph") {
        if (auto h = take_uint(r, "_hop")) hop = *h;
      } else if (mode != "shortest_path") {
        std::int64_t v = 0;
        if (const json::Value* h = r.find("hop"); h && h->get_int64(&v) && v >= 0) hop = static_cast<std::uint64_t>(v);
      }
      found_rows.push_back(Found{std::move(r), hop});
    }
    total += seed_total;
  }
  // Fewest hops first, then node id (a subgraph's edge by its source, then target),
  // over the rows of every seed together; a path keeps its own order.
  if (mode != "shortest_path") {
    const std::vector<const char*> keys =
        mode == "subgraph" ? std::vector<const char*>{"source", "target"} : std::vector<const char*>{"node"};
    std::stable_sort(found_rows.begin(), found_rows.end(), [&](const Found& a, const Found& b) {
      if (a.hop != b.hop) return a.hop < b.hop;
      for (const char* key : keys) {
        int c = compare_node_ids(a.row.find(key), b.row.find(key));
        if (c != 0) return c < 0;
      }
      return false;
    });
  }
  if (found_rows.size() > limit) found_rows.resize(static_cast<std::size_t>(limit));
  std::vector<json::Value> rows;
  rows.reserve(found_rows.size());
  for (auto& f : found_rows) rows.push_back(std::move(f.row));
  const std::uint64_t left_out = total > rows.size() ? total - rows.size() : 0;
  // A cut answer says so beside the rows, which stay one JSON array.
  auto answer = [&](std::string text) {
    json::Value result = ok(std::move(text));
    if (left_out == 0) return result;
    json::Value note;
    note["type"] = "text";
    const char* verb = left_out == 1 ? "was" : "were";
    note["text"] =
        mode == "shortest_path"
            ? fmt::format("top_k {} kept the first {} of {} path rows; {} more {} left out: raise top_k to see them.",
                          limit, rows.size(), total, left_out, verb)
            : fmt::format("top_k {} kept the {} nearest of {} {} (fewest hops first); {} more {} left out: raise "
                          "top_k to see them.",
                          limit, rows.size(), total, mode == "subgraph" ? "edges" : "nodes", left_out, verb);
    result["content"].as_array().push_back(std::move(note));
    return result;
  };
  if (rows.empty() && mode == "shortest_path" && limit > 0) {
    // Not an empty list: the agent is told that the walk ran and found no path.
    std::vector<std::string> from;
    for (const auto& seed : *seeds) from.push_back(json::to_compact(seed));
    return ok(fmt::format("No path from {} to {} in {}: no chain of its edges, followed from source to target, "
                          "leads there.",
                          from.size() == 1 ? from[0] : fmt::format("any of {}", fmt::join(from, ", ")), target,
                          table));
  }
  if (mode == "neighbors" && hops > 0 && !rows.empty() && !rt::current_cancelled() &&
      std::all_of(rows.begin(), rows.end(), [](const json::Value& r) {
        const json::Value* hop = r.find("hop");
        std::int64_t h = 0;
        return hop != nullptr && hop->get_int64(&h) && h == 0;
      })) {
    // Not the seeds alone without a word: say why nothing was reached from them.
    std::vector<std::string> why;
    const std::string src = quote_ident(endpoints.first), dst = quote_ident(endpoints.second);
    for (const auto& seed : *seeds) {
      auto id = server::json_id_text(seed);
      if (!id) continue;
      const std::string lit = fmt::format("'{}'", server::escape_sql_literal(*id));
      std::vector<json::Value> counted;
      try {
        counted = server.query_json(fmt::format(
            "SELECT count(*) AS n, coalesce(sum(CASE WHEN {} = {} THEN 1 ELSE 0 END), 0) AS out FROM {} WHERE {} = {} "
            "OR {} = {}",
            src, lit, table, src, lit, dst, lit));
      } catch (const base::Error&) {
        continue;
      }
      std::int64_t n = 0, out = 0;
      if (counted.size() != 1 || !counted[0].find("n") || !counted[0].find("n")->get_int64(&n) ||
          !counted[0].find("out") || !counted[0].find("out")->get_int64(&out))
        continue;
      if (n == 0) {
        why.push_back(fmt::format("node {} has no edge in {}", *id, table));
      } else if (static_cast<std::uint64_t>(n) > vedirivire::core::graph::table_graph::kNeighborhoodMaxDegree) {
        why.push_back(fmt::format("node {} has {} edges, more than the {} past which a node (a hub) is not expanded",
                                  *id, n, vedirivire::core::graph::table_graph::kNeighborhoodMaxDegree));
      } else if (out == 0) {
        why.push_back(fmt::format("node {} has no edge leaving it (edges are followed from {} to {})", *id,
                                  endpoints.first, endpoints.second));
      }
    }
    if (!why.empty()) {
      return ok(fmt::format("No neighbours within {} hop{} of the seeds in {}: {}. The seeds alone: {}", hops,
                            hops == 1 ? "" : "s", table, fmt::join(why, "; "), server::pretty_json(rows)));
    }
  }
  return answer(server::pretty_json(rows));
}

json::Value subscribe_events(McpServer& server, const json::Value& args, const SchemaPolicy& policy) {
  std::string table = arg_string(args, "table");
  if (table.empty()) return fail("subscribe_events requires a 'table' argument.");
  std::string raw_filter = arg_string(args, "filter");
  // A missing table, or a filter naming a column the table lacks, would wait out the
  // whole budget and answer "no events": both are checked first.
  try {
    server::ResolvedTable resolved = server::resolve_table(server, policy, table);
    table = resolved.qualified;
    if (!trim_view(raw_filter).empty()) {
      std::string probe = "SELECT * FROM " + resolved.sql + " WHERE (" + raw_filter + ") LIMIT 0";
      try {
        server::check_sql_policy(probe, policy);
        server.current_session().sql(probe);
      } catch (const base::Error& e) {
        base::fail("Invalid filter for {}: {}", resolved.qualified, e.text());
      }
    }
  } catch (const base::Error& e) {
    if (auto gone = server.subscriptions().forget_dropped(table)) {
      return fail("Error draining events: Table '" + *gone + "' no longer exists: it was dropped");
    }
    return fail(e.text());
  }
  const std::string& filter = raw_filter;
  std::uint64_t max_events = arg_uint(args, "max_events", 100);
  std::uint64_t timeout_ms = std::min(arg_uint(args, "timeout_ms", 1000), server::max_subscribe_wait_ms());
  std::deque<server::ChangeRow> events;
  bool started = false;
  try {
    events = server.subscriptions().drain(server.current_session(), table, filter, max_events, timeout_ms, &started);
  } catch (const base::Error& e) {
    return fail("Error draining events: " + e.text());
  }
  if (events.empty()) {
    if (started) {
      return ok("No events yet. Subscribed to " + table +
                ": its commits from now on are kept until the next subscribe_events call drains them.");
    }
    return ok("No events (nothing committed since the last call nor during the wait window).");
  }
  std::string text;
  for (const auto& e : events) text += fmt::format(R"({{"event_type":"{}","rows":{}}})", e.event_type, e.rows) + "\n";
  return ok(std::move(text));
}

}  // namespace tools
}  // namespace zirodovodora_mcp
