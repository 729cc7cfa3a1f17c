#include "core/graph/csr_graph.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/puffin/puffin.h"
#include "core/segment/index_builder.h"
#include "graph_fixtures.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"

namespace vedirivire::core::graph::csr_graph {
namespace {

namespace fs = std::filesystem;
using testing::Edge;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::uint64_t> u64s(const std::string& bytes) {
  std::vector<std::uint64_t> out(bytes.size() / 8);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 8);
  return out;
}

std::string bytes_of(const std::vector<std::uint64_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 8);
}

std::string edge_bytes(const std::vector<std::pair<std::uint64_t, std::uint32_t>>& entries) {
  std::string out;
  for (auto [target, row] : entries) {
    CsrEdge e{target, row, 0};
    out.append(reinterpret_cast<const char*>(&e), sizeof e);
  }
  return out;
}

arrow::RecordBatchPtr int_batch(const std::vector<std::optional<std::int64_t>>& src,
                                const std::vector<std::optional<std::int64_t>>& dst) {
  arrow::Int64Builder s, d;
  for (auto v : src) s.append_option(v);
  for (auto v : dst) d.append_option(v);
  auto schema = arrow::schema({arrow::field("src", arrow::int64()), arrow::field("dst", arrow::int64())});
  return arrow::RecordBatch::make(schema, {s.finish(), d.finish()}, static_cast<std::int64_t>(src.size()));
}

arrow::RecordBatchPtr edge_batch(const std::vector<Edge>& edges) {
  arrow::UInt64Builder s, d;
  for (auto [a, b] : edges) {
    s.append(a);
    d.append(b);
  }
  auto schema = arrow::schema({arrow::field("src", arrow::uint64()), arrow::field("dst", arrow::uint64())});
  return arrow::RecordBatch::make(schema, {s.finish(), d.finish()}, static_cast<std::int64_t>(edges.size()));
}

class Build : public ::testing::Test {
 protected:
  base::TempDir dir_ = base::TempDir::create("csr-");

  segment::SegmentIndexBuilder builder() {
    segment::SegmentDescriptor d;
    d.location = dir_.path().string();
    d.segment_id = "seg";
    return segment::SegmentIndexBuilder(d);
  }

  // Spools the batches into one segment and builds its three arrays.
  CsrGraph build(const std::vector<arrow::RecordBatchPtr>& batches, const std::string& column = "g") {
    auto b = builder();
    std::uint64_t offset = 0;
    for (const auto& batch : batches) {
      spool_edges(*batch, b, offset, {column, "src", "dst"});
      offset += static_cast<std::uint64_t>(batch->num_rows());
    }
    auto files = b.graph_temp_files.get();
    if (files.empty()) return CsrGraph::from_bytes(bytes_of({0, 0}), "", "");
    auto paths = build_from_edge_file(files.at(column), (dir_.path() / "out").string());
    return CsrGraph::from_bytes(read_file(paths[0]), read_file(paths[1]), read_file(paths[2]));
  }
};

TEST(NodeIds, TextHashIsSipHash13OfTheTextAndAnFfByte) {
  EXPECT_EQ(hash_node_text("abc"), 0xEF09E0F4895A251DULL);
  EXPECT_NE(hash_node_text(""), hash_node_text("null"));
}

TEST(NodeIds, OneMappingForEveryColumnType) {
  arrow::Int32Builder i32;
  i32.append(-1);
  i32.append_null();
  arrow::Int64Builder i64;
  i64.append(-1);
  i64.append(7);
  arrow::StringBuilder text;
  text.append("7");
  text.append_null();
  arrow::Float64Builder f64;
  f64.append(1.0);
  f64.append(0.1);
  auto a = node_ids_of_column(*i32.finish());
  auto b = node_ids_of_column(*i64.finish());
  auto t = node_ids_of_column(*text.finish());
  auto f = node_ids_of_column(*f64.finish());
  EXPECT_EQ(a[0], kMax);
  EXPECT_EQ(b[0], kMax);  // Int32 -1 and Int64 -1 are one node
  EXPECT_EQ(b[1], 7u);
  EXPECT_FALSE(a[1].has_value());  // nulls are no nodes
  EXPECT_FALSE(t[1].has_value());
  EXPECT_EQ(t[0], hash_node_text("7"));
  EXPECT_EQ(f[0], hash_node_text("1"));
  EXPECT_EQ(f[1], hash_node_text("0.1"));
}

TEST_F(Build, NegativeIdSortsLastAndRowsAreKept) {
  CsrGraph g = build({int_batch({-1}, {5})});
  g.validate();
  EXPECT_EQ(u64s(std::string(reinterpret_cast<const char*>(g.dict_buffer().data()), g.dict_buffer().size())),
            (std::vector<std::uint64_t>{5, kMax}));
  EXPECT_EQ(u64s(std::string(reinterpret_cast<const char*>(g.offsets_buffer().data()), g.offsets_buffer().size())),
            (std::vector<std::uint64_t>{0, 0, 1}));
  std::size_t n = 0;
  const CsrEdge* e = g.edge_range(1, n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(e[0].target, 0u);
  EXPECT_EQ(e[0].row, 0u);
  EXPECT_THAT(g.neighbors(kMax), ElementsAre(5));
  EXPECT_TRUE(g.neighbors(5).empty());
  EXPECT_THAT(g.source_nodes(), ElementsAre(kMax));
}

TEST_F(Build, NullRowsGiveNoEdgeAndKeepTheirRowNumbers) {
  CsrGraph g = build({int_batch({1, std::nullopt, 3, 4}, {2, 9, std::nullopt, 5})});
  g.validate();
  EXPECT_EQ(g.num_edges(), 2u);
  std::size_t n = 0;
  const CsrEdge* e = g.edge_range(*g.node_index(4), n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(e[0].row, 3u);
  EXPECT_FALSE(g.node_index(9).has_value());
}

TEST_F(Build, BatchesAppendWithTheirRowOffsetsWrappingAt32Bits) {
  auto b = builder();
  spool_edges(*int_batch({1, 2}, {2, 3}), b, 4294967295ULL, {"g", "src", "dst"});
  spool_edges(*int_batch({3}, {1}), b, 4294967297ULL, {"g", "src", "dst"});
  std::string spooled = read_file(b.graph_temp_files.get().at("g"));
  ASSERT_EQ(spooled.size(), 60u);
  std::uint32_t rows[3];
  for (int i = 0; i < 3; ++i) std::memcpy(&rows[i], spooled.data() + 20 * i + 16, 4);
  EXPECT_EQ(rows[0], 4294967295u);
  EXPECT_EQ(rows[1], 0u);
  EXPECT_EQ(rows[2], 1u);
}

TEST_F(Build, FirstSpoolOfABuildDropsAStaleEdgeFile) {
  auto first = builder();
  spool_edges(*int_batch({1}, {2}), first, 0, {"g", "src", "dst"});
  // The earlier build failed before finishing and left its file; a new build of the
  // same segment must not read its edges.
  auto second = builder();
  spool_edges(*int_batch({7}, {8}), second, 0, {"g", "src", "dst"});
  EXPECT_EQ(read_file(second.graph_temp_files.get().at("g")).size(), 20u);
}

TEST_F(Build, EdgeFileNameEncodesTheIndexName) {
  auto b = builder();
  spool_edges(*int_batch({1}, {2}), b, 0, {"../x/y", "src", "dst"});
  fs::path path = b.graph_temp_files.get().at("../x/y");
  EXPECT_EQ(path.parent_path(), dir_.path());
  EXPECT_EQ(path.filename().string(), "seg...%2Fx%2Fy.tmp.graph.bin");
}

TEST_F(Build, SpoolFailuresAndEmptyBatches) {
  auto b = builder();
  try {
    spool_edges(*int_batch({1}, {2}), b, 0, {"g", "nope", "nada"});
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Missing src_col");
  }
  try {
    spool_edges(*int_batch({1}, {2}), b, 0, {"g", "src", "nada"});
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Missing dst_col");
  }
  spool_edges(*int_batch({std::nullopt}, {2}), b, 0, {"g", "src", "dst"});
  spool_edges(*int_batch({}, {}), b, 0, {"g", "src", "dst"});
  EXPECT_TRUE(b.graph_temp_files.get().empty());
}

TEST_F(Build, ShortAndRaggedEdgeFiles) {
  struct Case {
    std::size_t bytes;
    std::uint64_t edges;
  };
  for (Case c : {Case{0, 0}, Case{19, 0}, Case{41, 2}}) {
    SCOPED_TRACE(c.bytes);
    std::string path = (dir_.path() / "edges.bin").string();
    std::ofstream(path, std::ios::binary) << std::string(c.bytes, '\0');
    auto paths = build_from_edge_file(path, (dir_.path() / "b").string());
    CsrGraph g = CsrGraph::from_bytes(read_file(paths[0]), read_file(paths[1]), read_file(paths[2]));
    g.validate();
    EXPECT_EQ(g.num_edges(), c.edges);
    if (c.edges == 0) {
      EXPECT_EQ(read_file(paths[0]).size(), 16u);
      EXPECT_TRUE(read_file(paths[2]).empty());
      EXPECT_FALSE(g.node_index(0).has_value());
    }
  }
}

TEST_F(Build, ParallelEdgesSelfLoopsAndTargetOnlyNodes) {
  CsrGraph g = build({int_batch({7, 1, 1, 1}, {7, 2, 2, 2})});
  g.validate();
  EXPECT_THAT(g.neighbors(7), ElementsAre(7));
  EXPECT_EQ(g.degree(1), 3u);
  EXPECT_THAT(g.neighbors(1), ElementsAre(2, 2, 2));
  EXPECT_EQ(g.degree(2), 0u);
  EXPECT_TRUE(g.node_index(2).has_value());
  EXPECT_THAT(g.source_nodes(), ElementsAre(1, 7));
}

TEST_F(Build, FilesRoundTripThroughAPuffinBundle) {
  auto edges = testing::random_edges(3, 40, 120);
  CsrGraph built = build({edge_batch(edges)});
  puffin::PuffinWriter writer("seg.puffin", 1, "c", 120);
  writer.add_blob(
      "graph_v2", "csr_graph", "g", kOffsetsBlobType,
      std::string_view(reinterpret_cast<const char*>(built.offsets_buffer().data()), built.offsets_buffer().size()), {},
      {{"filename", "seg.g.graph_v2.csr.offsets"}});
  writer.add_blob(
      "graph_v2", "csr_graph", "g", kEdgesBlobType,
      std::string_view(reinterpret_cast<const char*>(built.edges_buffer().data()), built.edges_buffer().size()), {},
      {{"filename", "seg.g.graph_v2.csr.edges"}});
  writer.add_blob(
      "graph_v2", "csr_graph", "g", kDictBlobType,
      std::string_view(reinterpret_cast<const char*>(built.dict_buffer().data()), built.dict_buffer().size()), {},
      {{"filename", "seg.g.graph_v2.csr.dict"}});
  auto [bundle, records] = std::move(writer).finish();
  ASSERT_EQ(records.size(), 3u);
  auto reader = puffin::PuffinReader::open(bundle.to_string());
  CsrGraph back = CsrGraph::from_bytes(reader.read_blob(0), reader.read_blob(1), reader.read_blob(2));
  back.validate();
  CsrSegments segs{{back}};
  EXPECT_EQ(testing::distinct(segs.edges()), testing::distinct(edges));
  EXPECT_EQ(segs.edge_count(), edges.size());
}

TEST(Validate, DamagedFilesAreRejected) {
  struct Case {
    const char* name;
    std::string offsets, edges, dict;
    const char* message;
  };
  std::string good_offsets = bytes_of({0, 1, 1});
  std::string good_edges = edge_bytes({{1, 0}});
  std::string good_dict = bytes_of({10, 20});
  std::vector<Case> cases = {
      {"offsets ragged", good_offsets + "x", good_edges, good_dict, "not a multiple of 8"},
      {"edges ragged", good_offsets, good_edges + "x", good_dict, "not a multiple of 16"},
      {"dict ragged", good_offsets, good_edges, good_dict + "x", "not a multiple of 8"},
      {"offsets too short", bytes_of({0, 1}), good_edges, good_dict, "offsets for 2 dict entries"},
      {"offsets not from 0", bytes_of({1, 1, 1}), good_edges, good_dict, "do not start at 0"},
      {"offsets decrease", bytes_of({0, 2, 1}), edge_bytes({{1, 0}, {0, 1}}), good_dict, "decrease"},
      {"offsets past the edges", bytes_of({0, 1, 5}), good_edges, good_dict, "end at 5"},
      {"target out of range", good_offsets, edge_bytes({{2, 0}}), good_dict, "targets node index 2"},
      {"dict unsorted", good_offsets, good_edges, bytes_of({20, 10}), "not strictly ascending"},
      {"dict repeated", good_offsets, good_edges, bytes_of({10, 10}), "not strictly ascending"},
  };
  CsrGraph::from_bytes(good_offsets, good_edges, good_dict).validate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      CsrGraph::from_bytes(c.offsets, c.edges, c.dict).validate();
      ADD_FAILURE() << "accepted";
    } catch (const base::Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("invalid CSR graph"));
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST(CsrGraphReads, StayInsideDamagedBuffersWithoutValidation) {
  // Offsets reaching past the edges: the range is cut, the degree is the stored one.
  CsrGraph g = CsrGraph::from_bytes(bytes_of({0, 5, 5}), edge_bytes({{1, 0}, {7, 1}}), bytes_of({10, 20}));
  EXPECT_EQ(g.degree(10), 5u);
  EXPECT_THAT(g.neighbors(10), ElementsAre(20));  // the target past the dict is skipped
  // Offsets shorter than 8 bytes: nothing is present.
  CsrGraph empty = CsrGraph::from_bytes("abc", "", bytes_of({1}));
  EXPECT_EQ(empty.num_nodes(), 0u);
  EXPECT_FALSE(empty.node_index(1).has_value());
  // Absent ids below, between and above the dict.
  CsrGraph h = CsrGraph::from_bytes(bytes_of({0, 1, 1}), edge_bytes({{1, 0}}), bytes_of({10, 20}));
  for (std::uint64_t id : {0ULL, 15ULL, 30ULL}) {
    EXPECT_TRUE(h.neighbors(id).empty());
    EXPECT_EQ(h.degree(id), 0u);
  }
}

TEST(CsrSegmentsOps, SegmentsAreConcatenatedNotMerged) {
  CsrGraph a = CsrGraph::from_bytes(bytes_of({0, 1, 1}), edge_bytes({{1, 0}}), bytes_of({1, 2}));
  CsrGraph b = CsrGraph::from_bytes(bytes_of({0, 1, 2, 2}), edge_bytes({{1, 0}, {2, 1}}), bytes_of({1, 2, 3}));
  CsrSegments segs{{a, b}};
  EXPECT_THAT(segs.neighbors(1), ElementsAre(2, 2));
  EXPECT_EQ(segs.degree(1), 2u);
  EXPECT_THAT(segs.nodes(), ElementsAre(1, 2));
  EXPECT_EQ(segs.edges(), (std::vector<Edge>{{1, 2}, {1, 2}, {2, 3}}));
  EXPECT_EQ(segs.edge_count(), 3u);
  EXPECT_TRUE(CsrSegments{}.edges().empty());
}

TEST(CsrGraphDeletes, WithoutRowsDropsTheDeletedEdgesOnly) {
  CsrGraph g = CsrGraph::from_bytes(bytes_of({0, 2, 3, 3}), edge_bytes({{1, 0}, {2, 1}, {0, 2}}), bytes_of({1, 2, 3}));
  CsrGraph kept = g.without_rows([](std::uint32_t row) { return row == 1 || row == 2; });
  kept.validate();
  EXPECT_THAT(kept.neighbors(1), ElementsAre(2));
  EXPECT_TRUE(kept.neighbors(2).empty());
  EXPECT_EQ(kept.num_edges(), 1u);
}

// Expansion against a brute-force walk: forward only, both ways through a reverse
// index, degree caps, hop limits, cycles, isolated seeds.
TEST(Expand, MatchesABruteForceWalk) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    auto edges = testing::random_edges(seed, 30, 45);
    edges.emplace_back(5, 5);  // a self-loop and a two-node cycle
    edges.emplace_back(6, 7);
    edges.emplace_back(7, 6);
    std::vector<Edge> reversed;
    for (auto [a, b] : edges) reversed.emplace_back(b, a);
    // Two segments each way, the edges split between them.
    auto half = static_cast<std::ptrdiff_t>(edges.size() / 2);
    auto segments = [&](const std::vector<Edge>& list) {
      base::TempDir dir = base::TempDir::create("csr-");
      CsrSegments out;
      for (int part = 0; part < 2; ++part) {
        std::vector<Edge> slice(part == 0 ? list.begin() : list.begin() + half,
                                part == 0 ? list.begin() + half : list.end());
        segment::SegmentDescriptor d;
        d.location = dir.path().string();
        d.segment_id = "s" + std::to_string(part);
        segment::SegmentIndexBuilder b(d);
        spool_edges(*edge_batch(slice), b, 0, {"g", "src", "dst"});
        auto paths = build_from_edge_file(b.graph_temp_files.get().at("g"), (dir.path() / d.segment_id).string());
        out.graphs.push_back(CsrGraph::from_bytes(read_file(paths[0]), read_file(paths[1]), read_file(paths[2])));
      }
      return out;
    };
    CsrSegments forward = segments(edges), reverse = segments(reversed);
    struct Case {
      std::vector<std::uint64_t> seeds;
      std::uint32_t hops;
      bool directed;
      std::optional<std::uint64_t> max_degree;
    };
    std::vector<Case> cases = {
        {{0}, 0, true, {}},    {{0, 0, 1}, 1, true, {}},   {{3}, 2, false, {}},
        {{5, 6}, 3, true, {}}, {{29, 1000}, 4, false, {}}, {{2}, 10, false, {}},
        {{4}, 3, false, 3},    {{4}, 3, true, 0},          {{}, 3, false, {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "graph " << seed << " hops " << c.hops << " directed " << c.directed);
      auto expected = testing::brute_force_neighborhood(edges, c.seeds, c.hops, c.directed, c.max_degree);
      EXPECT_EQ(expand_neighborhood(forward, &reverse, c.seeds, c.hops, c.directed, c.max_degree, std::nullopt),
                expected);
    }
    // Without a reverse index only outgoing edges are followed.
    EXPECT_EQ(expand_neighborhood(forward, nullptr, {3}, 3, false, std::nullopt, std::nullopt),
              testing::brute_force_neighborhood(edges, {3}, 3, true));
  }
}

TEST(Expand, LimitKeepsTheSeedsAndStopsAtTheLimit) {
  CsrGraph g =
      CsrGraph::from_bytes(bytes_of({0, 3, 3, 3, 3}), edge_bytes({{1, 0}, {2, 1}, {3, 2}}), bytes_of({1, 2, 3, 4}));
  CsrSegments segs{{g}};
  EXPECT_THAT(expand_neighborhood(segs, nullptr, {1}, 2, true, std::nullopt, 2), ElementsAre(1, 2));
  EXPECT_THAT(expand_neighborhood(segs, nullptr, {4, 3, 1}, 2, true, std::nullopt, 2), ElementsAre(1, 3, 4));
  EXPECT_THAT(expand_neighborhood(segs, nullptr, {1}, 2, true, std::nullopt, 0), ElementsAre(1));
}

}  // namespace
}  // namespace vedirivire::core::graph::csr_graph
