// Graph operations over real edge tables written through SQL: the CSR index built
// by the segment build and read back from the Puffin bundles, deletes applied on
// every road, and neighbourhood and view answers checked against a brute-force walk.

#include "core/graph/table_graph.h"

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/manifest/commit/commit.h"
#include "core/manifest/manager/manager.h"
#include "core/metadata/arrow_schema.h"
#include "core/metadata/manifest.h"
#include "core/sql/session.h"
#include "core/sql/subscribe_table_function.h"
#include "core/table/handle/mod.h"
#include "core/table/index_config/index_config.h"
#include "core/table/write/write.h"
#include "graph_fixtures.h"
#include "platform/arrow/builder.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/engine/session/session.h"
#include "platform/object_store/object_store.h"
#include "platform/parquet/writer.h"
#include "support/scoped_env.h"

namespace vedirivire::core::graph::table_graph {
namespace {

using testing::Edge;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.what();
  }
  return "<no error>";
}

class EdgeTables : public ::testing::Test {
 protected:
  base::TempDir dir_ = base::TempDir::create("vv-graph-");
  test_support::ScopedEnv wal_env_{"ROZU_WAL_DIR", dir_.path().string()};
  base::TempDir warehouse_ = base::TempDir::create("vv-graph-wh-");
  sql::SqlSession s_ = [this] {
    sql::SqlSession s;
    s.set_warehouse(warehouse_.path().string());
    return s;
  }();

  table::Table table(const std::string& name) {
    return sql::graph_table_functions::resolve_table_handle(*s_.state(), name);
  }

  // An edge table with a forward CSR index "source" and a reverse one "source_rev",
  // filled by one INSERT per chunk (so one segment each).
  table::Table make(const std::string& name, const std::vector<std::vector<Edge>>& chunks, bool indexed = true) {
    s_.sql("CREATE TABLE " + name + " (source BIGINT, target BIGINT, label TEXT)");
    table::Table t = table(name);
    if (indexed) {
      using IA = metadata::IndexAlgorithm;
      table::index_config::commit_index_spec(t, {{"source", {IA{IA::CsrGraph{"source", "target"}}}},
                                                 {"source_rev", {IA{IA::CsrGraph{"target", "source"}}}}});
    }
    for (const auto& chunk : chunks) {
      if (chunk.empty()) continue;
      std::string values;
      for (auto [a, b] : chunk) {
        if (!values.empty()) values += ", ";
        values += "(" + std::to_string(a) + ", " + std::to_string(b) + ", 'e')";
      }
      s_.sql("INSERT INTO " + name + " VALUES " + values);
      table::write::commit(t);
    }
    std::size_t segments = 0;
    for (const auto& c : chunks) segments += c.empty() ? 0 : 1;
    if (indexed) wait_for_indexes(t, segments, 2);
    return t;
  }

  // The index builds run in the background: waits (bounded) until `segments`
  // segments carry the records of `names` graph indexes.
  static void wait_for_indexes(const table::Table& t, std::size_t segments, std::size_t names_wanted) {
    for (int round = 0; round < 600; ++round) {
      manifest::ManifestManager manager(t.store(), "", t.location());
      auto snapshot = manager.latest();
      std::size_t indexed = 0;
      for (const auto& e : snapshot.entries) {
        std::set<std::string> names;
        for (const auto& f : e.index_files)
          if (f.index_category == "graph_v2") names.insert(f.column_name);
        if (names.size() == names_wanted) ++indexed;
      }
      if (indexed >= segments) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the graph indexes were not built";
  }
};

std::vector<Edge> all_of(const std::vector<std::vector<Edge>>& chunks) {
  std::vector<Edge> out;
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

std::vector<NodeId> sorted_nodes(std::vector<NodeId> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(EdgeTables, CsrIndexIsBuiltPerSegmentAndReadBackFromItsBundle) {
  std::vector<std::vector<Edge>> chunks = {{{1, 2}, {2, 3}, {2, 3}}, {{3, 1}, {4, 4}}};
  table::Table t = make("edges", chunks);
  auto map = resolve_csr_segments(t, {"source", "source_rev", "missing"});
  ASSERT_EQ(map.size(), 2u);
  ASSERT_EQ(map.at("source").graphs.size(), 2u);
  EXPECT_EQ(map.at("source").edges(), (std::vector<Edge>{{1, 2}, {2, 3}, {2, 3}, {3, 1}, {4, 4}}));
  EXPECT_EQ(map.at("source_rev").edges(), (std::vector<Edge>{{1, 3}, {2, 1}, {3, 2}, {3, 2}, {4, 4}}));
  // The second resolution is served from the CSR graph cache with the same bytes.
  auto again = csr_segments_for_column(t, "source");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->graphs[0].dict_buffer().data(), map.at("source").graphs[0].dict_buffer().data());
  EXPECT_FALSE(csr_segments_for_column(t, "Source").has_value());
  EXPECT_TRUE(resolve_csr_segments(t, {}).empty());
}

// A table of a memory:// warehouse reads its CSR indexes back from the bundles it
// wrote, as a table on disk does.
TEST_F(EdgeTables, CsrIndexOfAMemoryTableIsReadBack) {
  s_.set_warehouse("memory://graph-" + std::to_string(::getpid()));
  std::vector<std::vector<Edge>> chunks = {{{1, 2}, {2, 3}}, {{3, 1}}};
  table::Table t = make("edges", chunks);
  ASSERT_TRUE(t.location().starts_with("memory://")) << t.location();
  auto map = resolve_csr_segments(t, {"source", "source_rev"});
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("source").edges(), (std::vector<Edge>{{1, 2}, {2, 3}, {3, 1}}));
  EXPECT_EQ(map.at("source_rev").edges(), (std::vector<Edge>{{1, 3}, {2, 1}, {3, 2}}));
}

// The same answers from every road (CSR forward and reverse, CSR views in every mode,
// the relational scan) as from a brute-force walk, before and after deletes.
TEST_F(EdgeTables, EveryRoadAgreesWithABruteForceWalkAndAppliesDeletes) {
  std::vector<std::vector<Edge>> chunks = {
      testing::random_edges(11, 20, 25), testing::random_edges(12, 20, 25), {{5, 5}, {6, 7}, {7, 6}, {30, 31}}};
  table::Table t = make("g", chunks);
  std::vector<Edge> live = all_of(chunks);

  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    struct Case {
      std::vector<NodeId> seeds;
      std::uint32_t hops;
      bool directed;
    };
    for (Case c : {Case{{0}, 1, true}, Case{{3}, 2, false}, Case{{5, 6}, 3, true}, Case{{2, 99}, 4, false},
                   Case{{30}, 2, true}, Case{{1}, 0, false}, Case{{8}, 6, true}}) {
      SCOPED_TRACE(::testing::Message() << "seed " << c.seeds[0] << " hops " << c.hops << " directed " << c.directed);
      auto expected = testing::brute_force_neighborhood(live, c.seeds, c.hops, c.directed);
      NeighborhoodScanParams p;
      p.seeds = c.seeds;
      p.hops = c.hops;
      p.directed = c.directed;
      EXPECT_EQ(relational_neighborhood_scan(t, p), expected);
      p.csr_column = "source";
      EXPECT_EQ(neighborhood_scan(t, p), expected);
    }
    auto distinct_live = testing::distinct(live);
    for (auto mode :
         {GraphBackingMode::InMemory, GraphBackingMode::OutOfCore, GraphBackingMode::Cached, GraphBackingMode::Auto}) {
      SCOPED_TRACE(static_cast<int>(mode));
      GraphView whole = build_graph_view(t, {}, 0, mode, std::nullopt, std::nullopt);
      EXPECT_EQ(testing::distinct(whole->edges()), distinct_live);
      // A view restricted to the seeds' neighbourhood holds the edges inside it.
      auto members = testing::brute_force_neighborhood(live, {3}, 2, false, 1000);
      GraphView near = build_graph_view(t, {3}, 2, mode, std::nullopt, std::nullopt);
      std::vector<Edge> inside;
      for (auto [a, b] : distinct_live) {
        if (std::binary_search(members.begin(), members.end(), a) &&
            std::binary_search(members.begin(), members.end(), b))
          inside.push_back({a, b});
      }
      EXPECT_EQ(testing::distinct(near->edges()), inside);
    }
  };
  check("before deletes");
  s_.sql("DELETE FROM g WHERE source = 6 AND target = 7");
  s_.sql("DELETE FROM g WHERE source = 30");
  std::erase_if(live, [](const Edge& e) { return (e.first == 6 && e.second == 7) || e.first == 30; });
  check("after deletes");
  auto segs = csr_segments_for_column(t, "source");
  ASSERT_TRUE(segs.has_value());
  for (NodeId id = 0; id <= 31; ++id) {
    std::vector<NodeId> expected;
    for (auto [a, b] : live)
      if (a == id) expected.push_back(b);
    EXPECT_EQ(sorted_nodes(segs->neighbors(id)), sorted_nodes(expected)) << id;
  }
}

// Equality deletes name key values: the index serves only the rows the table's read
// keeps, on the CSR road as on the relational one.
TEST_F(EdgeTables, EqualityDeletesApplyToTheIndex) {
  std::vector<std::vector<Edge>> chunks = {{{6, 7}, {6, 8}, {1, 2}}, {{6, 9}, {3, 4}, {2, 6}}};
  table::Table t = make("eq", chunks);
  auto source = t.schema()->field(0);
  auto found = source->metadata().find(metadata::kIcebergIdKey);
  ASSERT_NE(found, source->metadata().end()) << "the table's columns carry field ids";
  const std::string id = found->second;
  arrow::Int64Builder keys;
  keys.append(6);
  auto key_schema = arrow::schema(
      {arrow::field("source", arrow::int64(), true, arrow::KeyValueMetadata{{metadata::kIcebergIdKey, id}})});
  auto bytes = parquet::write_to_buffer({arrow::RecordBatch::make(key_schema, {keys.finish()})}, key_schema);
  t.store()->put(object_store::Path::parse("eq-del.parquet"),
                 object_store::Bytes(std::string(bytes.begin(), bytes.end())));
  metadata::DeleteFile del;
  del.file_path = "eq-del.parquet";
  del.content = metadata::DeleteContent{metadata::DeleteContent::Equality{{std::stoi(id)}}};
  del.record_count = 1;
  manifest::ManifestManager manager(t.store(), "", t.location());
  manifest::manager::commit::ManifestCommit change;
  for (const auto& e : manager.latest().entries) change.delete_attachments.push_back({e.file_path, del});
  manifest::manager::commit::commit(manager, change);

  std::vector<Edge> live = {{1, 2}, {3, 4}, {2, 6}};
  NeighborhoodScanParams p;
  p.seeds = {2};
  p.hops = 3;
  p.directed = false;
  auto expected = testing::brute_force_neighborhood(live, p.seeds, p.hops, false);
  EXPECT_EQ(relational_neighborhood_scan(t, p), expected);
  GraphView out_of_core = build_graph_view(t, {}, 0, GraphBackingMode::OutOfCore, std::nullopt, std::nullopt);
  EXPECT_EQ(testing::distinct(out_of_core->edges()), testing::distinct(live));
  p.csr_column = "source";
  EXPECT_EQ(neighborhood_scan(t, p), expected);
}

TEST_F(EdgeTables, ModesWithoutAnIndex) {
  table::Table t = make("plain", {{{1, 2}, {2, 3}}}, false);
  const std::string step =
      " graph requires a CSR graph index on 'source' covering every data file: declare the table an edge table "
      "(ALTER TABLE ... SET TBLPROPERTIES ('table_type' = 'edge')), which builds it for the table's data files, or "
      "use mode 'in_memory'";
  EXPECT_EQ(error_of([&] { build_graph_view(t, {}, 0, GraphBackingMode::OutOfCore, std::nullopt, std::nullopt); }),
            "out-of-core" + step);
  EXPECT_EQ(error_of([&] { build_graph_view(t, {}, 0, GraphBackingMode::Cached, std::nullopt, std::nullopt); }),
            "cached" + step);
  // In memory with seeds {1}, hops 1 over 1->2, 2->3: the neighbourhood is {1, 2}.
  GraphView v = build_graph_view(t, {1}, 1, GraphBackingMode::InMemory, std::nullopt, std::nullopt);
  EXPECT_EQ(v->edges(), (std::vector<Edge>{{1, 2}}));
  NeighborhoodScanParams p;
  p.seeds = {3};
  p.hops = 1;
  p.directed = true;
  EXPECT_THAT(neighborhood_scan(t, p), ElementsAre(3));
  p.directed = false;
  EXPECT_THAT(neighborhood_scan(t, p), ElementsAre(2, 3));
  p.seeds = {};
  EXPECT_TRUE(neighborhood_scan(t, p).empty());
}

TEST_F(EdgeTables, AutoFallsBackToMemoryWhenOutOfCoreHasNoIndex) {
  test_support::ScopedEnv budget{"ROZU_DRIFT_MEMORY_MB", "1"};
  // A chain of 6001 nodes: 6001 × 168 bytes exceeds the 1,000,000-byte budget.
  std::vector<Edge> chain;
  for (std::uint64_t i = 1; i <= 6000; ++i) chain.emplace_back(i, i + 1);
  table::Table t = make("chain", {chain}, false);
  GraphView v = build_graph_view(t, {1}, 7000, GraphBackingMode::Auto, std::nullopt, std::nullopt);
  EXPECT_NE(dynamic_cast<graph_view::InMemoryGraph*>(v.get()), nullptr);
  EXPECT_EQ(v->edge_count(), 6000u);
}

TEST_F(EdgeTables, TextIdsAreOneNodeSpaceOnEveryRoad) {
  s_.sql("CREATE TABLE people (source TEXT, target TEXT)");
  table::Table t = table("people");
  using IA = metadata::IndexAlgorithm;
  table::index_config::commit_index_spec(t, {{"source", {IA{IA::CsrGraph{"source", "target"}}}}});
  s_.sql("INSERT INTO people VALUES ('ann', 'bob'), ('bob', 'cy'), (NULL, 'dee'), ('eve', NULL)");
  table::write::commit(t);
  wait_for_indexes(t, 1, 1);
  NodeId ann = csr_graph::hash_node_text("ann"), bob = csr_graph::hash_node_text("bob"),
         cy = csr_graph::hash_node_text("cy");
  NeighborhoodScanParams p;
  p.seeds = {ann};
  p.hops = 2;
  p.directed = true;
  EXPECT_EQ(relational_neighborhood_scan(t, p), sorted_nodes({ann, bob, cy}));
  p.csr_column = "source";
  EXPECT_EQ(neighborhood_scan(t, p), sorted_nodes({ann, bob, cy}));
  GraphView out_of_core = build_graph_view(t, {}, 0, GraphBackingMode::OutOfCore, std::nullopt, std::nullopt);
  // Nulls are no nodes: only the two complete edges exist.
  EXPECT_EQ(testing::distinct(out_of_core->edges()), testing::distinct({{ann, bob}, {bob, cy}}));
}

// An index that covers only some data files is not the graph: a data file whose index
// did not open (or is not built yet) keeps its edges through the table's rows.
TEST_F(EdgeTables, AnIndexOverPartOfTheTableIsNotUsedAlone) {
  std::vector<std::vector<Edge>> chunks = {{{1, 2}, {2, 3}}, {{3, 4}, {4, 5}}};
  table::Table t = make("part", chunks);
  // The second data file's index bundle goes missing (before any read has cached it).
  manifest::ManifestManager manager(t.store(), "", t.location());
  auto snapshot = manager.latest();
  ASSERT_EQ(snapshot.entries.size(), 2u);
  std::set<std::string> names;
  for (const auto& f : snapshot.entries[1].index_files) {
    if (f.index_category == "graph_v2") names.insert(std::filesystem::path(f.file_path).filename().string());
  }
  ASSERT_FALSE(names.empty());
  std::size_t removed = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(warehouse_.path())) {
    if (names.contains(f.path().filename().string())) removed += std::filesystem::remove(f.path()) ? 1 : 0;
  }
  ASSERT_GT(removed, 0u);
  EXPECT_FALSE(csr_segments_for_column(t, "source").has_value());
  for (auto mode : {GraphBackingMode::InMemory, GraphBackingMode::Auto}) {
    GraphView whole = build_graph_view(t, {}, 0, mode, std::nullopt, std::nullopt);
    EXPECT_EQ(testing::distinct(whole->edges()), testing::distinct(all_of(chunks))) << static_cast<int>(mode);
  }
  auto r = s_.sql("SELECT count(*) FROM graph_shortest_path('part', 1, 5, 'auto')");
  ASSERT_EQ(r.batches.size(), 1u);
  EXPECT_EQ(static_cast<const arrow::Int64Array&>(*r.batches[0]->column(0)).value(0), 5);
}

// A shortest path is looked for in the whole graph, not in a neighbourhood cut at a
// node count: a chain of 60,000 edges has its one path, and so has a path through a
// node of very high degree.
TEST_F(EdgeTables, ShortestPathsAreFoundBeyondAnyNeighbourhood) {
  s_.sql("CREATE TABLE chain (source BIGINT, target BIGINT, label TEXT)");
  s_.sql("INSERT INTO chain SELECT x, x + 1, 'e' FROM range(60000) t(x)");
  // Node 1,000,000 is a hub of 2,000 edges on the way from 1,000,001 to 1,000,002.
  s_.sql("INSERT INTO chain SELECT 1000000, 2000000 + x, 'e' FROM range(2000) t(x)");
  s_.sql("INSERT INTO chain VALUES (1000001, 1000000, 'e'), (2001999, 1000002, 'e')");
  auto count = [&](const std::string& q) {
    auto r = s_.sql(q);
    return r.batches.empty() ? -1 : static_cast<const arrow::Int64Array&>(*r.batches[0]->column(0)).value(0);
  };
  EXPECT_EQ(count("SELECT count(*) FROM graph_shortest_path('chain', 0, 60000, 'auto')"), 60001);
  EXPECT_EQ(count("SELECT count(*) FROM graph_shortest_path('chain', 0, 60000, 'in_memory')"), 60001);
  EXPECT_EQ(count("SELECT count(*) FROM graph_shortest_path('chain', 1000001, 1000002, 'auto')"), 4);
  EXPECT_EQ(count("SELECT count(*) FROM graph_shortest_path('chain', 60000, 0, 'auto')"), 0);
}

}  // namespace
}  // namespace vedirivire::core::graph::table_graph
