/*
 * Turns a SQL table function call over a stored graph into a table of nodes, edges, paths, ranks
 * or communities. The literal readers and parse_params check the arguments when the function is
 * called and store them in a provider. Its scan resolves the table, builds a graph view, runs the
 * chosen traversal to completion and serves the single batch from memory. The traversal kind
 * steers each step, so a new kind needs a name, a schema, an argument layout, a choice of view and
 * a case in run_traversal. The columns built in run_traversal must match traversal_schema in order
 * and type.
 */
#include "core/sql/graph_udf/graph_table_functions.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "core/graph/table_graph.h"
#include "core/sql/graph_udf/all_shortest_paths.h"
#include "core/sql/graph_udf/community_moves.h"
#include "core/sql/subscribe_table_function.h"
#include "platform/arrow/builder.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/engine/common/error.h"
#include "platform/engine/session/session.h"

namespace vedirivire::core::sql::graph_udf::graph_table_functions {

using engine::Expr;
using engine::ExprKind;

// Louvain leaves the switch and shares the final return, so the function returns a name on every
// path. Error messages use this name even when the short one was called.
std::string_view canonical_name(GraphTraversalKind kind) {
  switch (kind) {
    case GraphTraversalKind::Neighbors:
      return "graph_neighbors";
    case GraphTraversalKind::ShortestPath:
      return "graph_shortest_path";
    case GraphTraversalKind::AllShortestPaths:
      return "graph_all_shortest_paths";
    case GraphTraversalKind::Subgraph:
      return "graph_subgraph";
    case GraphTraversalKind::ConnectingPaths:
      return "graph_connecting_paths";
    case GraphTraversalKind::PageRank:
      return "graph_pagerank";
    case GraphTraversalKind::Louvain:
      break;
  }
  return "graph_louvain";
}

// Drops the six characters of "graph_", so "graph_pagerank" becomes "pagerank". Every canonical
// name must keep that prefix.
std::string_view short_name(GraphTraversalKind kind) { return canonical_name(kind).substr(6); }

std::string_view kind_name(GraphTraversalKind kind) {
  switch (kind) {
    case GraphTraversalKind::Neighbors:
      return "Neighbors";
    case GraphTraversalKind::ShortestPath:
      return "ShortestPath";
    case GraphTraversalKind::AllShortestPaths:
      return "AllShortestPaths";
    case GraphTraversalKind::Subgraph:
      return "Subgraph";
    case GraphTraversalKind::ConnectingPaths:
      return "ConnectingPaths";
    case GraphTraversalKind::PageRank:
      return "PageRank";
    case GraphTraversalKind::Louvain:
      break;
  }
  return "Louvain";
}

// The column order here is what run_traversal and edge_batch fill by position. The fields are
// declared non-nullable, so the builders must not append nulls.
arrow::SchemaPtr traversal_schema(GraphTraversalKind kind) {
  auto f = [](const char* name, arrow::DataTypePtr type) {
    return std::make_shared<arrow::Field>(name, std::move(type), false);
  };
  switch (kind) {
    case GraphTraversalKind::Neighbors:
      return arrow::schema({f("node", arrow::uint64()), f("hop", arrow::uint32()), f("seed", arrow::uint64())});
    case GraphTraversalKind::ShortestPath:
      return arrow::schema({f("node", arrow::uint64()), f("hop", arrow::uint32())});
    case GraphTraversalKind::AllShortestPaths:
      return arrow::schema({f("path", u64_list_type())});
    case GraphTraversalKind::Subgraph:
    case GraphTraversalKind::ConnectingPaths:
      return arrow::schema({f("source", arrow::uint64()), f("target", arrow::uint64())});
    case GraphTraversalKind::PageRank:
      return arrow::schema({f("node", arrow::uint64()), f("rank", arrow::float64())});
    case GraphTraversalKind::Louvain:
      break;
  }
  return arrow::schema({f("node", arrow::uint64()), f("community", arrow::uint64())});
}

// ---- literal readers ----

namespace {

// A constant, with a leading minus folded in; absent for anything else.
std::optional<engine::ScalarValue> literal_of(const Expr& expr) {
  if (expr.kind == ExprKind::Literal) return expr.value;
  // A written -5 can arrive as a negation around the constant 5; folding it here lets the callers
  // see -5 and judge the sign themselves. A deeper expression such as -(2 + 3) is not folded and
  // is refused by the callers.
  if (expr.kind == ExprKind::Negative && expr.args.size() == 1 && expr.args[0]->kind == ExprKind::Literal) {
    const auto& v = expr.args[0]->value;
    if (v.is_null()) return std::nullopt;
    auto t = v.data_type()->id();
    // Decimals become doubles here, so a negated fraction reads like a plain float constant.
    if (t == arrow::Type::Float64 || t == arrow::Type::Float32 || t == arrow::Type::Decimal128) {
      return engine::ScalarValue::float64(-v.to_double().value_or(0));
    }
    if (arrow::is_integer(t)) return engine::ScalarValue::int64(-v.int_value());
  }
  return std::nullopt;
}

std::string_view trim_white(std::string_view v) {
  // Space and the codes 9 to 13 (tab, line feed, vertical tab, form feed, carriage return), tested
  // directly so that the locale has no influence.
  auto space = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  return v;
}

}  // namespace

std::string parse_string_literal(const Expr& expr) {
  auto v = literal_of(expr);
  if (v && !v->is_null() && arrow::is_string_like(v->data_type()->id())) return v->string_value();
  engine::plan_err("expected a string literal, got {}", expr.to_string());
}

std::int64_t parse_integer_literal(const Expr& expr) {
  auto v = literal_of(expr);
  if (v && !v->is_null() && arrow::is_integer(v->data_type()->id())) return v->int_value();
  engine::plan_err("expected an integer literal, got {}", expr.to_string());
}

// Accepts floats, decimals, integers and numbers written as text, so 0.85, 1 and '0.85' all serve
// as a damping or resolution.
double parse_float_literal(const Expr& expr) {
  auto v = literal_of(expr);
  if (v && !v->is_null()) {
    switch (v->data_type()->id()) {
      case arrow::Type::Float64:
      case arrow::Type::Float32:
      case arrow::Type::Decimal128:
        return v->to_double().value_or(0);
      case arrow::Type::Int32:
      case arrow::Type::Int64:
        return static_cast<double>(v->int_value());
      case arrow::Type::UInt32:
      case arrow::Type::UInt64:
        // The cast to unsigned comes before the cast to double, so a value of 2^63 or more does
        // not turn negative.
        return static_cast<double>(static_cast<std::uint64_t>(v->int_value()));
      case arrow::Type::Utf8:
      case arrow::Type::Utf8View:
      case arrow::Type::LargeUtf8: {
        const std::string& text = v->string_value();
        auto t = trim_white(text);
        // std::from_chars accepts a leading minus but not a plus, so the plus is removed first.
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        double d = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
        // The end check refuses trailing text: '0.5x' parses as 0.5 but stops before the x.
        if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
          engine::plan_err("cannot parse '{}' as float", text);
        }
        return d;
      }
      default:
        break;
    }
  }
  engine::plan_err("expected a float literal, got {}", expr.to_string());
}

namespace {

// A node id written as text: decimal digits, with an optional '+', within 64 bits.
std::optional<NodeId> node_id_text(std::string_view text) {
  auto digits = trim_white(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  NodeId id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The empty test must come before front(). The other tests refuse a sign left after the optional
  // plus, trailing text as in '12a', and numbers beyond 64 bits such as 18446744073709551616.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9' || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return id;
}

}  // namespace

// Takes the id as an integer or as quoted digits. The argument named by what goes into the error,
// so the user sees which one was wrong.
NodeId parse_node_literal(const Expr& expr, std::string_view what) {
  auto v = literal_of(expr);
  if (v && !v->is_null()) {
    auto t = v->data_type()->id();
    if (arrow::is_integer(t)) return static_cast<NodeId>(v->int_value());
    if (arrow::is_string_like(t)) {
      if (auto id = node_id_text(v->string_value())) return *id;
      engine::plan_err("{} must be an integer node id (digits, quoted or not), got '{}'", what, v->string_value());
    }
  }
  engine::plan_err("{} must be an integer node id, got {}", what, expr.to_string());
}

// Accepts an array call, a single integer, a comma-separated text or a list constant. Order and
// repeats are kept, which matters to the traversals that use the seeds by position.
std::vector<NodeId> parse_seed_literal(const Expr& expr) {
  // An array call is not a constant, so its items are read one by one, each with the checks of a
  // single node id.
  if (expr.kind == ExprKind::ScalarFunction && expr.scalar_fn &&
      (expr.scalar_fn->name() == "make_array" || expr.scalar_fn->name() == "array")) {
    std::vector<NodeId> out;
    for (const auto& a : expr.args) out.push_back(parse_node_literal(*a, "a seed node"));
    return out;
  }
  auto v = literal_of(expr);
  if (v && !v->is_null()) {
    auto t = v->data_type()->id();
    if (arrow::is_integer(t)) return {static_cast<NodeId>(v->int_value())};
    if (arrow::is_string_like(t)) {
      std::vector<NodeId> out;
      std::string_view text = v->string_value();
      while (true) {
        auto comma = text.find(',');
        // Without a comma, npos makes substr take the whole rest. '1, 2,,3' gives 1, 2 and 3:
        // blank pieces are skipped, and an empty text gives no seeds.
        auto piece = trim_white(text.substr(0, comma));
        if (!piece.empty()) {
          auto id = node_id_text(piece);
          if (!id) engine::plan_err("invalid seed node id '{}'", piece);
          out.push_back(*id);
        }
        if (comma == std::string_view::npos) break;
        // With a comma at the very end the remaining text becomes empty; the next round finds a
        // blank piece and no comma, and stops.
        text.remove_prefix(comma + 1);
      }
      return out;
    }
    if (t == arrow::Type::List) {
      // A written list ([1, 2]) is planned as one list constant: its elements are
      // read as the items of make_array(1, 2) are.
      auto items = v->array_value()->as<arrow::ListArray>().value_slice(0);
      std::vector<NodeId> out;
      for (std::int64_t i = 0; i < items->length(); ++i) {
        auto item = engine::ScalarValue::from_array(*items, i);
        // A null or a non-numeric text in the list is an error, not skipped as a blank piece of
        // text is.
        if (!item.is_null() && arrow::is_integer(item.data_type()->id())) {
          out.push_back(static_cast<NodeId>(item.int_value()));
        } else if (!item.is_null() && arrow::is_string_like(item.data_type()->id()) && node_id_text(item.string_value())) {
          out.push_back(*node_id_text(item.string_value()));
        } else {
          engine::plan_err("a seed node must be an integer node id, got {}", item.debug_string());
        }
      }
      return out;
    }
  }
  engine::plan_err("expected a string, integer, or array seed literal, got {}", expr.to_string());
}

// Arguments are positional, and those left out keep the defaults of GraphTraversalParams. To give
// a later one, such as the mode, the ones before it must be given too.
GraphTraversalParams parse_params(GraphTraversalKind kind, const std::vector<engine::ExprPtr>& args) {
  const auto name = canonical_name(kind);
  if (args.empty()) engine::plan_err("{} requires a table name as its first argument", name);
  GraphTraversalParams p;
  p.table = parse_string_literal(*args[0]);
  // Returns null past the end, so each optional argument is read only when it is there.
  auto at = [&](std::size_t i) -> const Expr* { return i < args.size() ? args[i].get() : nullptr; };
  // A negative count read as unsigned would ask for about four billion rounds or
  // hops, and a count past 32 bits would wrap: both are refused.
  auto count = [&](const Expr& e, std::string_view what) {
    std::int64_t v = parse_integer_literal(e);
    if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
      engine::plan_err("{} {} must be between 0 and {}, got {}", name, what, std::numeric_limits<std::uint32_t>::max(),
                       e.to_string());
    }
    return static_cast<std::uint32_t>(v);
  };
  // The trailing optional texts: mode, source column, target column.
  auto tail = [&](std::size_t from) {
    // The three texts sit at different positions for each kind, so the caller passes the index of
    // the first: 3 after seeds and hops, 2 after seeds alone.
    if (auto e = at(from)) p.mode = parse_backing_mode(parse_string_literal(*e));
    if (auto e = at(from + 1)) p.source_col = parse_string_literal(*e);
    if (auto e = at(from + 2)) p.target_col = parse_string_literal(*e);
  };
  switch (kind) {
    case GraphTraversalKind::Neighbors:
    case GraphTraversalKind::Subgraph:
      if (auto e = at(1)) p.seeds = parse_seed_literal(*e);
      if (auto e = at(2)) p.hops = count(*e, "hops");
      tail(3);
      break;
    case GraphTraversalKind::ShortestPath:
    case GraphTraversalKind::AllShortestPaths:
      // Both end nodes are required, and the test must come before args[1] is dereferenced.
      if (!at(1)) engine::plan_err("{} requires a source node", name);
      p.source = parse_node_literal(*args[1], fmt::format("the source node of {}", name));
      if (!at(2)) engine::plan_err("{} requires a target node", name);
      p.target = parse_node_literal(*args[2], fmt::format("the target node of {}", name));
      tail(3);
      break;
    case GraphTraversalKind::ConnectingPaths:
      if (auto e = at(1)) p.seeds = parse_seed_literal(*e);
      tail(2);
      break;
    case GraphTraversalKind::PageRank:
      if (auto e = at(1)) p.damping = parse_float_literal(*e);
      if (auto e = at(2)) p.iterations = count(*e, "iterations");
      tail(3);
      break;
    case GraphTraversalKind::Louvain:
      if (auto e = at(1)) p.resolution = static_cast<float>(parse_float_literal(*e));
      tail(2);
      break;
  }
  return p;
}

// Parsing happens here, so a bad argument fails when the function is called and not later during
// the scan.
std::shared_ptr<engine::TableProvider> GraphTraversalTableFunc::call(const std::vector<engine::ExprPtr>& args) const {
  return std::make_shared<GraphTraversalTableProvider>(kind_, parse_params(kind_, args));
}

engine::TableType GraphTraversalTableProvider::table_type() const { return engine::TableType::Temporary; }

engine::ExecutionPlanPtr GraphTraversalTableProvider::scan(const engine::Session& session,
                                                           const std::optional<std::vector<int>>& projection,
                                                           const std::vector<engine::ExprPtr>& filters,
                                                           std::optional<std::size_t> limit) const {
  // Resolving the table needs the concrete session state, so a different Session implementation
  // ends in an internal error.
  const auto* state = dynamic_cast<const engine::SessionState*>(&session);
  if (!state) engine::internal_err("the graph traversal table functions require the engine's session state");
  table::Table table = sql::graph_table_functions::resolve_table_handle(*state, params_.table);
  // The frontier the graph view is resolved around: the neighbourhood kinds read as
  // far as their hops; the path kinds, PageRank and Louvain the whole graph. (A
  // neighbourhood is cut at a node count and does not pass through nodes of very high
  // degree, so a path found only within one could be missing or longer than the
  // shortest.)
  std::vector<NodeId> seeds;
  std::uint32_t hops = 0;
  switch (kind_) {
    case GraphTraversalKind::Neighbors:
    case GraphTraversalKind::Subgraph:
      seeds = params_.seeds;
      hops = params_.hops;
      break;
    case GraphTraversalKind::ShortestPath:
    case GraphTraversalKind::AllShortestPaths:
    case GraphTraversalKind::ConnectingPaths:
    case GraphTraversalKind::PageRank:
    case GraphTraversalKind::Louvain:
      break;
  }
  AlgorithmGraphPtr graph;
  // Errors of the storage layer are turned into execution errors of the engine with the same
  // message; exceptions of other types pass through unchanged.
  try {
    graph = graph::table_graph::build_graph_view(table, seeds, hops, params_.mode, params_.source_col,
                                                 params_.target_col);
  } catch (const base::Error& e) {
    engine::exec_err("{}", e.what());
  }
  // The traversal runs in full here, before a plan is returned. Projection, filters and limit
  // apply to the finished batch, so a small LIMIT does not shorten the traversal.
  auto batch = run_traversal(kind_, *graph, params_);
  // One partition that holds one batch.
  auto result = std::make_shared<engine::MemTable>(batch->schema(),
                                                   std::vector<std::vector<arrow::RecordBatchPtr>>{{batch}});
  return result->scan(session, projection, filters, limit);
}

std::vector<std::pair<std::string, std::shared_ptr<const GraphTraversalTableFunc>>> all_table_functions() {
  std::vector<std::pair<std::string, std::shared_ptr<const GraphTraversalTableFunc>>> out;
  for (auto kind : {GraphTraversalKind::Neighbors, GraphTraversalKind::ShortestPath,
                    GraphTraversalKind::AllShortestPaths, GraphTraversalKind::Subgraph,
                    GraphTraversalKind::ConnectingPaths, GraphTraversalKind::PageRank, GraphTraversalKind::Louvain}) {
    // One function object serves both names, so "graph_neighbors" and "neighbors" behave alike.
    // The seven kinds give fourteen entries.
    auto fn = std::make_shared<const GraphTraversalTableFunc>(kind);
    out.emplace_back(std::string(canonical_name(kind)), fn);
    out.emplace_back(std::string(short_name(kind)), fn);
  }
  return out;
}

void register_table_functions(const engine::SessionContext& context) {
  for (auto& [name, fn] : all_table_functions()) context.register_udtf(name, fn);
}

// ---- traversals ----

std::vector<Reached> bfs_neighborhood(const AlgorithmGraph& graph, const std::vector<NodeId>& seeds,
                                      std::uint32_t hops) {
  // Maps each node to its hop and the seed it was reached from. emplace does not overwrite, so the
  // first arrival stays.
  std::unordered_map<NodeId, std::pair<std::uint32_t, NodeId>> visited;
  std::deque<Reached> queue;
  for (NodeId s : seeds) {
    // All seeds enter at hop 0 before any is expanded, so the waves advance together and each node
    // gets its smallest hop. With edges 1 to 5 and 2 to 5 and seeds 1, 2, node 5 is at hop 1 from
    // seed 1. Repeated seeds enter once.
    if (visited.emplace(s, std::make_pair(0u, s)).second) queue.push_back({s, 0, s});
  }
  std::vector<NodeId> scratch;
  engine::CancelPoint cancel;
  while (!queue.empty()) {
    cancel.tick();
    Reached r = queue.front();
    queue.pop_front();
    // Nodes at the limit are reported but not expanded; with hops 0 the result is the seeds alone.
    if (r.hop >= hops) continue;
    scratch.clear();
    graph.extend_neighbors(r.node, scratch);
    for (NodeId v : scratch) {
      if (visited.emplace(v, std::make_pair(r.hop + 1, r.seed)).second) queue.push_back({v, r.hop + 1, r.seed});
    }
  }
  std::vector<Reached> out;
  out.reserve(visited.size());
  for (const auto& [node, hs] : visited) out.push_back({node, hs.first, hs.second});
  // The hash map has no fixed order, so the rows are sorted by node; each node occurs once, so
  // there are no ties.
  std::sort(out.begin(), out.end(), [](const Reached& a, const Reached& b) { return a.node < b.node; });
  return out;
}

// Breadth-first search that remembers the node each one was first reached from, then walks back
// from the target. Among equally short paths, the order of neighbours decides. No path gives an
// empty vector.
std::vector<NodeId> bfs_shortest_path(const AlgorithmGraph& graph, NodeId source, NodeId target) {
  // Returned without looking at the graph, so the single-node path comes back even for an id the
  // graph does not contain.
  if (source == target) return {source};
  // The source is its own parent, which marks it as visited. A cycle back to it cannot give it
  // another parent, so the walk back ends there.
  std::unordered_map<NodeId, NodeId> parent{{source, source}};
  std::deque<NodeId> queue{source};
  std::vector<NodeId> scratch;
  engine::CancelPoint cancel;
  while (!queue.empty()) {
    cancel.tick();
    NodeId u = queue.front();
    queue.pop_front();
    if (u == target) break;
    scratch.clear();
    graph.extend_neighbors(u, scratch);
    for (NodeId v : scratch) {
      if (parent.emplace(v, u).second) queue.push_back(v);
    }
  }
  // This test must precede the walk back: operator[] on a missing target would insert parent 0 and
  // lead away from the source.
  if (!parent.contains(target)) return {};
  std::vector<NodeId> path{target};
  while (path.back() != source) path.push_back(parent[path.back()]);
  std::reverse(path.begin(), path.end());
  return path;
}

namespace {

arrow::ArrayPtr u64_column(const std::vector<NodeId>& v) {
  arrow::UInt64Builder b;
  b.append_values(v);
  return b.finish();
}

// Every endpoint: the listed nodes and the targets of their edges, ascending. A
// node that only receives edges is ranked and clustered like any other.
std::vector<NodeId> all_endpoints(const AlgorithmGraph& graph) {
  std::vector<NodeId> nodes = graph.nodes();
  for (const auto& e : graph.edges()) nodes.push_back(e.second);
  // The list must be ascending and without repeats: position_lists searches it by halving, and the
  // PageRank and Louvain columns line up with it.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  return nodes;
}

// Turns each node's neighbour ids into indexes into nodes, so the PageRank loop can use plain
// vectors. The nodes must be sorted and unique; neighbours not in the list are left out.
std::vector<std::vector<std::size_t>> position_lists(const AlgorithmGraph& graph, const std::vector<NodeId>& nodes) {
  std::vector<std::vector<std::size_t>> out(nodes.size());
  std::vector<NodeId> scratch;
  engine::CancelPoint cancel;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    cancel.tick();
    scratch.clear();
    graph.extend_neighbors(nodes[i], scratch);
    for (NodeId v : scratch) {
      auto it = std::lower_bound(nodes.begin(), nodes.end(), v);
      if (it != nodes.end() && *it == v) out[i].push_back(static_cast<std::size_t>(it - nodes.begin()));
    }
  }
  return out;
}

// The set has removed repeated edges and iterates by source, then target, so the rows come in a
// fixed order.
arrow::RecordBatchPtr edge_batch(GraphTraversalKind kind, const std::set<graph_algo::Edge>& edges) {
  std::vector<NodeId> a, b;
  for (const auto& [s, t] : edges) {
    a.push_back(s);
    b.push_back(t);
  }
  return arrow::RecordBatch::make(traversal_schema(kind), {u64_column(a), u64_column(b)});
}

}  // namespace

// Computes the whole result for one kind as a single batch. Where nothing is found, as with an
// unreachable target, the batch has the right schema and no rows.
arrow::RecordBatchPtr run_traversal(GraphTraversalKind kind, const AlgorithmGraph& graph,
                                    const GraphTraversalParams& p) {
  auto schema = traversal_schema(kind);
  switch (kind) {
    case GraphTraversalKind::Neighbors: {
      arrow::UInt64Builder nodes, seeds;
      arrow::UInt32Builder hops;
      for (const auto& r : bfs_neighborhood(graph, p.seeds, p.hops)) {
        nodes.append(r.node);
        hops.append(r.hop);
        seeds.append(r.seed);
      }
      return arrow::RecordBatch::make(schema, {nodes.finish(), hops.finish(), seeds.finish()});
    }
    case GraphTraversalKind::ShortestPath: {
      // parse_params refuses a call of this kind without both nodes, so for parsed parameters the
      // fallback to 0 does not apply.
      auto path = bfs_shortest_path(graph, p.source.value_or(0), p.target.value_or(0));
      arrow::UInt32Builder hops;
      // The hop is the position on the path: 0 for the source, and the path length for the target.
      for (std::size_t i = 0; i < path.size(); ++i) hops.append(static_cast<std::uint32_t>(i));
      return arrow::RecordBatch::make(schema, {u64_column(path), hops.finish()});
    }
    case GraphTraversalKind::AllShortestPaths: {
      const NodeId s = p.source.value_or(0), t = p.target.value_or(0);
      std::vector<std::vector<NodeId>> paths;
      // The search below would find no predecessors for the source itself, so the path of one node
      // is given directly.
      if (s == t) {
        paths.push_back({s});
      } else {
        // Records distances from s and, for each node, every neighbour that reaches it by a
        // shortest route. The search covers all that s reaches and does not stop at t.
        std::unordered_map<NodeId, std::uint64_t> distance{{s, 0}};
        all_shortest_paths::PredecessorMap predecessors;
        std::deque<NodeId> queue{s};
        std::vector<NodeId> scratch;
        engine::CancelPoint cancel;
        while (!queue.empty()) {
          cancel.tick();
          NodeId u = queue.front();
          queue.pop_front();
          const std::uint64_t d = distance[u];
          scratch.clear();
          graph.extend_neighbors(u, scratch);
          for (NodeId v : scratch) {
            auto it = distance.find(v);
            if (it == distance.end()) {
              distance.emplace(v, d + 1);
              predecessors[v].push_back(u);
              queue.push_back(v);
            } else if (it->second == d + 1) {
              // A further route of equal length adds a predecessor but does not queue the node
              // again. With edges 1 to 2, 1 to 3, 2 to 4 and 3 to 4, node 4 gets predecessors 2
              // and 3, giving paths 1,2,4 and 1,3,4.
              predecessors[v].push_back(u);
            }
          }
        }
        if (distance.contains(t)) {
          // Enumeration starts at the target, because the predecessor lists lead backwards to the
          // source.
          std::vector<NodeId> working{t};
          all_shortest_paths::enumerate_paths(t, s, predecessors, working, paths);
        }
        std::sort(paths.begin(), paths.end());
        // If a neighbour is listed twice for a node, that node is recorded twice as predecessor
        // and yields the same path again. Removing repeats needs the sort above, which also fixes
        // the row order.
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
      }
      arrow::ListBuilder b(std::make_unique<arrow::UInt64Builder>());
      auto* values = static_cast<arrow::UInt64Builder*>(b.value_builder());
      for (const auto& path : paths) {
        // Opens a new list; the values appended next belong to it, so the order of the two calls
        // matters.
        b.append();
        values->append_values(path);
      }
      return arrow::RecordBatch::make(schema, {b.finish()});
    }
    case GraphTraversalKind::Subgraph: {
      std::unordered_map<NodeId, bool> members;
      for (const auto& r : bfs_neighborhood(graph, p.seeds, p.hops)) members.emplace(r.node, true);
      std::set<graph_algo::Edge> edges;
      std::vector<NodeId> scratch;
      engine::CancelPoint cancel;
      for (const auto& [u, unused] : members) {
        cancel.tick();
        scratch.clear();
        graph.extend_neighbors(u, scratch);
        for (NodeId v : scratch) {
          // Keeps every edge with both ends in the neighbourhood, not only those the search
          // followed. From seed 1 with one hop and edges 1 to 2, 1 to 3 and 2 to 3, the edge 2 to
          // 3 is included.
          if (members.contains(v)) edges.emplace(u, v);
        }
      }
      return edge_batch(kind, edges);
    }
    case GraphTraversalKind::ConnectingPaths: {
      std::set<graph_algo::Edge> edges;
      // Each pair is searched in one direction, from the earlier seed to the later: seeds 1, 2, 3
      // give 1 to 2, 1 to 3 and 2 to 3. Reordering the seeds can therefore change the result on a
      // directed graph.
      for (std::size_t i = 0; i < p.seeds.size(); ++i) {
        for (std::size_t j = i + 1; j < p.seeds.size(); ++j) {
          engine::check_cancelled_here();
          auto path = bfs_shortest_path(graph, p.seeds[i], p.seeds[j]);
          // Written as k + 1 < size because size - 1 would wrap around for an empty path. A pair
          // without a path adds no edges.
          for (std::size_t k = 0; k + 1 < path.size(); ++k) edges.emplace(path[k], path[k + 1]);
        }
      }
      return edge_batch(kind, edges);
    }
    case GraphTraversalKind::PageRank: {
      const double d = p.damping.value_or(0.85);
      const std::uint32_t rounds = p.iterations.value_or(30);
      auto nodes = all_endpoints(graph);
      const std::size_t n = nodes.size();
      // An empty graph must not divide by zero; the round loop is skipped as well and the batch
      // has no rows.
      std::vector<double> rank(n, n ? 1.0 / static_cast<double>(n) : 0.0), next(n);
      auto out = position_lists(graph, nodes);
      engine::CancelPoint cancel;
      // Runs a fixed number of rounds with no test for convergence; 0 rounds return the equal
      // starting ranks.
      for (std::uint32_t round = 0; round < rounds && n > 0; ++round) {
        std::fill(next.begin(), next.end(), (1.0 - d) / static_cast<double>(n));
        double dangling = 0;
        for (std::size_t i = 0; i < n; ++i) {
          cancel.tick(1 + out[i].size());
          double share = rank[i] * d;
          if (out[i].empty()) {
            // Nodes without out-edges pass their share to all nodes, which keeps the ranks summing
            // to 1. For nodes 1 and 2 with edge 1 to 2 and damping 0.85, the first round gives
            // 0.2125 of node 2's 0.425 to each, ending at 0.2875 and 0.7125.
            dangling += share;
          } else {
            share /= static_cast<double>(out[i].size());
            // A target listed twice in out[i] gets two shares, and the size used as divisor counts
            // it twice as well.
            for (std::size_t j : out[i]) next[j] += share;
          }
        }
        if (dangling > 0) {
          for (double& x : next) x += dangling / static_cast<double>(n);
        }
        // The old ranks become the buffer for the next round, which overwrites them with the base
        // share first.
        rank.swap(next);
      }
      arrow::Float64Builder ranks;
      ranks.append_values(rank);
      return arrow::RecordBatch::make(schema, {u64_column(nodes), ranks.finish()});
    }
    case GraphTraversalKind::Louvain: {
      // The local moving of graph_louvain_communities over the stored graph's edges,
      // each of weight 1.0 and undirected (a node that only receives edges moves as
      // any other).
      std::vector<community_moves::WeightedEdge> weighted;
      for (const auto& [s, t] : graph.edges()) weighted.push_back({s, t, 1.0f});
      auto g = community_moves::undirected_graph(weighted);
      auto community = community_moves::local_moving(g, p.resolution.value_or(1.0f));
      // Communities are indexed by position in g.ids, not by node id, so this map links the two.
      std::unordered_map<NodeId, std::size_t> position;
      for (std::size_t i = 0; i < g.ids.size(); ++i) position.emplace(g.ids[i], i);
      auto nodes = all_endpoints(graph);
      std::unordered_map<std::size_t, NodeId> number;
      std::vector<NodeId> ids;
      ids.reserve(nodes.size());
      for (NodeId node : nodes) {
        // Communities are numbered from 0 in order of first appearance among the ascending nodes,
        // so internal numbers 7, 7, 2 become 0, 0, 1. A known community keeps its number because
        // emplace does not overwrite.
        auto [it, fresh] = number.emplace(community[position.at(node)], number.size());
        ids.push_back(it->second);
      }
      return arrow::RecordBatch::make(schema, {u64_column(nodes), u64_column(ids)});
    }
  }
  // Every case above returns, so this is reached only with a value outside the enumeration.
  engine::internal_err("unknown graph traversal kind");
}

}  // namespace vedirivire::core::sql::graph_udf::graph_table_functions
