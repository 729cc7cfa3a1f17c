/*
 * Drives finish_indexes, which turns the index inputs gathered on a SegmentIndexBuilder into one
 * Puffin bundle in the object store, and checks the bundle's blobs, the index_files entries that
 * describe them, and the local files left behind. The inputs are token postings, sidecar files,
 * vector data and graph edge files. Vector and graph building goes through hooks installed with
 * set_index_builders, and the fakes here write small fixed payloads in their place. The fixture
 * installs default hooks before each test, and a test that needs others must install them before
 * it calls finish_indexes. The in-memory store lasts for a whole test, so a later finish with the
 * same segment id reuses the same bundle path.
 */
#include "core/segment/finish.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/puffin/puffin.h"
#include "core/segment/kept_index_builders.h"
#include "platform/arrow/array.h"
#include "platform/base/error.h"
#include "platform/base/sha256.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/memory.h"
#include "platform/parquet/reader.h"

namespace vedirivire::core::segment {
namespace {

namespace fs = std::filesystem;
using metadata::IndexAlgorithm;
using testing::ElementsAre;

// The metric is kept as plain text and not checked here, which lets an unknown name travel as far
// as finish_indexes.
IndexAlgorithm hnsw(std::string metric) {
  IndexAlgorithm::Hnsw h;
  h.metric = std::move(metric);
  return IndexAlgorithm{h};
}

// Ignores validity, so it suits only arrays without nulls, such as the list slices compared below.
std::vector<uint32_t> uints(const arrow::Array& a) {
  const auto& u = a.as<arrow::UInt32Array>();
  std::vector<uint32_t> out;
  for (int64_t i = 0; i < u.length(); ++i) out.push_back(u.value(i));
  return out;
}

// The stream is a temporary, so the file is closed and its bytes written out by the end of the
// statement. An empty string still creates the file.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A vector index that writes the files an HNSW-IVF save makes, plus one stray file.
class FakeVectorIndex final : public BuiltVectorIndex {
 public:
  // The returned order matters, since the blobs are expected in it. ".notes" matches no blob type
  // and must stay out of the bundle. The payload is made from the suffix alone, so it does not
  // depend on `base`.
  std::vector<std::string> save(const std::string& base) override {
    std::vector<std::string> out;
    for (const char* suffix : {".centroids.parquet", ".cluster_0.hnsw.graph", ".cluster_0.mapping.parquet", ".notes"}) {
      out.push_back(base + suffix);
      write_file(out.back(), std::string("payload") + suffix);
    }
    return out;
  }
};

// The same files handed over from memory, one at a time; with `fail_after`, the
// dump fails once that many files have been handed over.
class StreamedVectorIndex final : public BuiltVectorIndex {
 public:
  // The default is never reached by the four files, so nothing fails unless a test asks for it.
  explicit StreamedVectorIndex(std::size_t fail_after = SIZE_MAX) : fail_after_(fail_after) {}
  // Throwing here proves the route: a finish over this index can succeed only if it takes the
  // files from write_files.
  std::vector<std::string> save(const std::string&) override { throw base::Error("saved instead of handed over"); }
  // Suffixes, order and payloads must stay the same as in FakeVectorIndex::save, because the two
  // resulting bundles are compared byte for byte.
  bool write_files(const std::function<void(std::string_view, std::string_view)>& sink) override {
    std::size_t n = 0;
    for (const char* suffix : {".centroids.parquet", ".cluster_0.hnsw.graph", ".cluster_0.mapping.parquet", ".notes"}) {
      // The count is compared before it is raised: with 0 nothing is handed over, with 2 the first
      // two files go out and the third throws.
      if (n++ == fail_after_) throw base::Error("dump failed");
      sink(suffix, std::string("payload") + suffix);
    }
    return true;
  }

 private:
  std::size_t fail_after_;
};

// A vector index whose save fails.
class FailingVectorIndex final : public BuiltVectorIndex {
 public:
  std::vector<std::string> save(const std::string&) override { throw base::Error("disk full"); }
};

class FinishTest : public testing::Test {
  KeptIndexBuilders kept_;  // first: put back after the hooks go

 protected:
  base::TempDir tmp = base::TempDir::create("finish-");
  std::shared_ptr<object_store::InMemory> store = object_store::InMemory::make();
  std::vector<std::pair<std::string, std::string>> builds;  // (file, metric)

  void SetUp() override {
    IndexBuilders hooks;
    // The hook holds a pointer to this fixture, so it must not be called after the fixture is
    // gone.
    hooks.build_vector_index = [this](const std::string& file, VectorMetric metric, const IndexAlgorithm&) {
      builds.emplace_back(file, std::to_string(static_cast<int>(metric)));
      return std::make_unique<FakeVectorIndex>();
    };
    hooks.build_csr_graph = [](const std::string& edges, const std::string& base) {
      // An empty edge file is the way a test asks for a failed graph build; any other content
      // passes, since only the size is looked at.
      if (fs::file_size(edges) == 0) throw base::Error("edge file is empty");
      std::vector<std::string> out;
      for (const char* suffix : {".graph_v2.csr.offsets", ".graph_v2.csr.edges", ".graph_v2.csr.dict"}) {
        out.push_back(base + suffix);
        write_file(out.back(), suffix);
      }
      return out;
    };
    set_index_builders(hooks);
  }

  // The location is the test's temporary directory, but the bundle goes to the shared in-memory
  // store. Builders with the same segment id therefore map to one bundle, and a loop over cases
  // reads back the latest.
  std::unique_ptr<SegmentIndexBuilder> builder(std::string segment = "S") {
    SegmentDescriptor d;
    d.location = tmp.path().string();
    d.segment_id = std::move(segment);
    auto b = std::make_unique<SegmentIndexBuilder>(d);
    b->store = store;
    return b;
  }

  // A builder with the one vector column "emb", whose indexes `make` builds.
  std::unique_ptr<SegmentIndexBuilder> vector_builder(std::function<std::unique_ptr<BuiltVectorIndex>()> make,
                                                      std::vector<IndexAlgorithm> algorithms = {}) {
    // Installs a fresh set of hooks with only the vector one filled in, so the graph hook from
    // SetUp is not available to tests that use this helper.
    IndexBuilders hooks;
    hooks.build_vector_index = [make](const std::string&, VectorMetric, const IndexAlgorithm&) { return make(); };
    set_index_builders(hooks);
    auto b = builder();
    auto vec = tmp.path() / "emb.vec.tmp";
    // The hook ignores the file it is given, so an empty one is enough.
    write_file(vec, "");
    b->vector_temp_files.with([&](auto& m) { m["emb"] = vec.string(); });
    // With an empty list the column gets no specification at all, and finish_indexes falls back to
    // its single default index.
    if (!algorithms.empty()) b->column_index_specs["emb"].algorithms = std::move(algorithms);
    return b;
  }

  // The bundle path may carry a scheme and bucket, so it goes through object_path_text before it
  // can serve as a key in the store.
  puffin::PuffinReader bundle(const SegmentIndexBuilder& b) {
    auto bytes = store->get(object_store::Path::parse(object_path_text(bundle_path(b)))).bytes();
    return puffin::PuffinReader::open(bytes.to_string());
  }
};

TEST_F(FinishTest, BundlePaths) {
  auto with = [](std::string location, std::optional<std::string> output) {
    SegmentDescriptor d;
    d.location = std::move(location);
    d.segment_id = "S";
    d.output_path = std::move(output);
    return bundle_path(SegmentIndexBuilder(d));
  };
  // The scheme is dropped and all trailing slashes are trimmed, so no doubled slash appears before
  // the file name.
  EXPECT_EQ(with("file:///data/t//", std::nullopt), "/data/t/S.puffin");
  EXPECT_EQ(with("s3://bucket/tbl", std::nullopt), "s3://bucket/tbl/S.puffin");
  // An empty location must give a bare file name; joining with a slash would point at the root
  // directory.
  EXPECT_EQ(with("", std::nullopt), "S.puffin");
  // An output path wins over the location, but only its directory counts: its file name gives way
  // to the segment id. Without a directory, as in the next case, the result is a bare name and
  // "/x" is still ignored.
  EXPECT_EQ(with("/x", "a/b/seg.parquet"), "a/b/S.puffin");
  EXPECT_EQ(with("/x", "seg.parquet"), "S.puffin");
  EXPECT_EQ(object_path_text("s3://bucket/tbl/S.puffin"), "/tbl/S.puffin");
  EXPECT_EQ(sidecar_column("/tmp/st/9b2e.body.inv.parquet", "9b2e", ".inv.parquet"), "body");
  // Column names may contain dots, so the name is what remains after removing the segment prefix
  // and the suffix, not the text up to the next dot.
  EXPECT_EQ(sidecar_column("9b2e.a.b.jsonpath.parquet", "9b2e", ".jsonpath.parquet"), "a.b");
}

TEST_F(FinishTest, WithoutStoreNothingIsTouched) {
  auto b = builder();
  b->store.reset();
  // The entry names a file that does not exist. It must still be listed after the error, which
  // shows that the store is checked before the vector inputs are taken.
  b->vector_temp_files.with([](auto& m) { m["emb"] = "/nowhere"; });
  try {
    finish_indexes(*b);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "No store configured for finishing indexes");
  }
  EXPECT_EQ(b->vector_temp_files.get().size(), 1u);
}

TEST_F(FinishTest, EmptyBundleStillWritten) {
  auto b = builder();
  // Two leftover entries stand for an earlier result. They must be gone afterwards, so the list is
  // replaced and not appended to.
  b->index_files.with([](auto& l) { l.resize(2); });
  finish_indexes(*b);
  EXPECT_TRUE(bundle(*b).footer().blobs.empty());
  EXPECT_TRUE(b->index_files.get().empty());
  EXPECT_EQ(b->generated_files.get(), std::vector<std::string>{bundle_path(*b)});
}

// The doc-length blob names every row holding tokens once, in row order, with its
// number of tokens, whether the rows lie close together or far apart.
TEST_F(FinishTest, DocLengthsCountEachRowsTokensInRowOrder) {
  using Postings = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    // Maps each token to its (row, position) pairs, in no particular row order.
    std::map<std::string, Postings> tokens;
    // Holds (row, number of tokens) pairs.
    Postings want;
  };
  // In the first case row 5 appears twice under "a" and once under "b", giving 3, while rows 0 and
  // 1 appear once each. In the second, rows reach 4000000000, beyond the signed 32-bit range and
  // so sparse that a counter for every possible row would need billions of entries.
  const std::vector<Case> cases = {
      {{{"a", {{5, 0}, {0, 1}, {5, 2}}}, {"b", {{1, 0}, {5, 1}}}}, {{0, 1}, {1, 1}, {5, 3}}},
      {{{"a", {{4000000000u, 0}, {7, 0}}}, {"b", {{4000000000u, 1}, {90000000, 0}}}},
       {{7, 1}, {90000000, 1}, {4000000000u, 2}}},
  };
  for (const auto& c : cases) {
    auto b = builder();
    b->inverted_builders.with([&](auto& m) {
      for (const auto& [token, postings] : c.tokens) m["body"][token] = postings;
    });
    // The analyzer entry is what brings the doc-length blob: a column without one gets only its
    // inverted blob, as "plain" shows in InvertedIndexPayloads. Blob 0 would then be a different
    // payload.
    b->index_metadata.with([](auto& m) { m["body"] = "english"; });
    finish_indexes(*b);
    auto reader = bundle(*b);
    auto doclen =
        parquet::read_all(std::make_shared<parquet::InMemorySource>(arrow::Buffer::copy_of(reader.read_blob(0))));
    ASSERT_EQ(doclen.size(), 1u);
    const auto& rows = doclen[0]->column(0)->as<arrow::UInt32Array>();
    const auto& counts = doclen[0]->column(1)->as<arrow::UInt32Array>();
    Postings got;
    for (int64_t i = 0; i < rows.length(); ++i) got.emplace_back(rows.value(i), counts.value(i));
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(FinishTest, InvertedIndexPayloads) {
  auto b = builder();
  // Sets by hand what writing the data file would have recorded. Both values must reappear on
  // every index entry, tying the indexes to the data they were built from.
  b->data_checksum.with([](auto& c) { c = "abc"; });
  b->source_record_count = 9;
  b->inverted_builders.with([](auto& m) {
    // The pairs for row 2 are neither adjacent nor in position order, so the finish has to group
    // and sort them itself.
    m["body"]["tok"] = {{2, 4}, {7, 1}, {2, 0}};
    m["body"]["alpha"] = {{3, 0}, {3, 2}};
    // This column gets no analyzer, hence no doc-length blob and no blob properties.
    m["plain"]["x"] = {{0, 0}};
  });
  b->index_metadata.with([](auto& m) { m["body"] = "english"; });
  finish_indexes(*b);

  auto files = b->index_files.get();
  ASSERT_EQ(files.size(), 3u);
  std::vector<std::string> kinds;
  for (const auto& f : files) kinds.push_back(f.column_name + "/" + f.algorithm);
  // The doc-length blob comes right before its column's inverted blob.
  EXPECT_THAT(kinds, ElementsAre("body/doclen", "body/inverted", "plain/inverted"));
  auto reader = bundle(*b);
  const auto& blobs = reader.footer().blobs;
  // A Puffin file opens with a four-byte magic, so the first blob starts at offset 4.
  EXPECT_EQ(blobs[0].offset, 4);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].blob_offset, blobs[i].offset);
    EXPECT_EQ(files[i].source_data_checksum, "abc");
    EXPECT_EQ(files[i].source_record_count, 9);
    EXPECT_EQ(files[i].compression, "none");
    EXPECT_EQ(files[i].index_checksum, base::sha256_hex(reader.read_blob(i)));
    // Blobs follow one another without padding.
    if (i > 0) {
      EXPECT_EQ(blobs[i].offset, blobs[i - 1].offset + blobs[i - 1].length);
    }
  }
  EXPECT_NE(files[0].index_id, files[1].index_id);
  EXPECT_EQ(blobs[1].properties.at("analyzer"), "english");
  EXPECT_TRUE(blobs[2].properties.empty());

  auto doclen =
      parquet::read_all(std::make_shared<parquet::InMemorySource>(arrow::Buffer::copy_of(reader.read_blob(0))));
  ASSERT_EQ(doclen.size(), 1u);
  const auto& rows = doclen[0]->column(0)->as<arrow::UInt32Array>();
  const auto& counts = doclen[0]->column(1)->as<arrow::UInt32Array>();
  // Counts add up over tokens: row 2 has two positions of "tok", row 3 has two of "alpha", and row
  // 7 has one of "tok".
  std::vector<std::pair<uint32_t, uint32_t>> got;
  for (int64_t i = 0; i < rows.length(); ++i) got.emplace_back(rows.value(i), counts.value(i));
  EXPECT_THAT(got, ElementsAre(std::pair<uint32_t, uint32_t>{2, 2}, std::pair<uint32_t, uint32_t>{3, 2},
                               std::pair<uint32_t, uint32_t>{7, 1}));

  auto source = std::make_shared<parquet::InMemorySource>(arrow::Buffer::copy_of(reader.read_blob(1)));
  // The analyzer is stored twice, in the blob's properties and inside the Parquet payload, so a
  // reader of either finds it.
  EXPECT_EQ(source->load_metadata({})->key_value("analyzer"), "english");
  auto inv = parquet::read_all(source);
  ASSERT_EQ(inv.size(), 1u);
  const auto& keys = inv[0]->column(0)->as<arrow::StringArray>();
  // Tokens are stored in sorted order, so "alpha" is entry 0 and "tok" entry 1 in the slices
  // below, though "tok" was added first.
  ASSERT_EQ(keys.length(), 2);
  EXPECT_EQ(keys.value(0), "alpha");
  EXPECT_EQ(keys.value(1), "tok");
  // "tok": rows 2 and 7 delta-encoded, positions per row ascending.
  EXPECT_EQ(uints(*inv[0]->column(1)->as<arrow::ListArray>().value_slice(1)), (std::vector<uint32_t>{2, 5}));
  // Two postings in row 3 give one row id; the number of occurrences shows only in the positions.
  EXPECT_EQ(uints(*inv[0]->column(1)->as<arrow::ListArray>().value_slice(0)), (std::vector<uint32_t>{3}));
  // Positions are lists within lists, with one inner list for each distinct row. Row 2 was given
  // as 4 then 0 and comes back as {0, 4}.
  auto tok_positions = inv[0]->column(2)->as<arrow::ListArray>().value_slice(1);
  const auto& per_row = tok_positions->as<arrow::ListArray>();
  ASSERT_EQ(per_row.length(), 2);
  EXPECT_EQ(uints(*per_row.value_slice(0)), (std::vector<uint32_t>{0, 4}));
  EXPECT_EQ(uints(*per_row.value_slice(1)), (std::vector<uint32_t>{1}));
}

TEST_F(FinishTest, SidecarsArePackedAndRemoved) {
  // The segment id has to match the start of the sidecar file names, since the column name is cut
  // out from between it and the suffix.
  auto b = builder("9b2e");
  auto inv = tmp.path() / "9b2e.body.inv.parquet";
  auto json = tmp.path() / "9b2e.doc.jsonpath.parquet";
  // The name contains a sidecar suffix but does not end in one, so the file must be neither packed
  // nor deleted.
  auto partial = tmp.path() / "9b2e.body.inv.parquet.tmp";
  write_file(inv, "inv");
  write_file(json, "json");
  write_file(partial, "tmp");
  b->generated_files.with([&](auto& l) { l = {inv.string(), partial.string(), json.string()}; });
  finish_indexes(*b);
  auto files = b->index_files.get();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].column_name, "body");
  EXPECT_EQ(files[0].blob_type, "org.apache.iceberg.lexical.bm25");
  EXPECT_EQ(files[1].column_name, "doc");
  EXPECT_EQ(files[1].index_category, "json_path");
  EXPECT_EQ(files[1].blob_type, "org.apache.iceberg.json.path");
  EXPECT_FALSE(fs::exists(inv));
  EXPECT_FALSE(fs::exists(json));
  EXPECT_TRUE(fs::exists(partial));
  // Packed sidecars leave the list along with the disk, the partial file keeps its place, and the
  // bundle is added at the end.
  EXPECT_EQ(b->generated_files.get(), (std::vector<std::string>{partial.string(), bundle_path(*b)}));
  EXPECT_EQ(bundle(*b).read_blob(1), "json");
}

TEST_F(FinishTest, VectorIndexesPerConfiguration) {
  auto b = builder();
  auto vec = tmp.path() / "emb.vec.tmp";
  auto other = tmp.path() / "v2.vec.tmp";
  write_file(vec, "");
  write_file(other, "");
  b->vector_temp_files.with([&](auto& m) {
    m["emb"] = vec.string();
    m["v2"] = other.string();
  });
  // Two algorithms on one column make two indexes, whose names end in their position in this list;
  // "v2" is left without a specification.
  b->column_index_specs["emb"].algorithms = {hnsw("Cosine"), IndexAlgorithm{IndexAlgorithm::HnswTq8{}}};
  finish_indexes(*b);
  auto md = b->index_metadata.get();
  EXPECT_EQ(md.at("S.emb.hnsw.0"), "hnsw");
  EXPECT_EQ(md.at("S.emb.tq8.1"), "hnsw_tq8");
  EXPECT_EQ(md.at("S.v2.hnsw"), "hnsw");  // no configuration: the default index
  // One build per index: two for "emb" and one for "v2".
  ASSERT_EQ(builds.size(), 3u);
  EXPECT_EQ(builds[0].second, std::to_string(static_cast<int>(VectorMetric::Cosine)));
  auto files = b->index_files.get();
  ASSERT_EQ(files.size(), 9u);  // three packed files per index; the stray one stays
  EXPECT_EQ(files[0].blob_type, "org.apache.iceberg.vector.centroids");
  EXPECT_EQ(files[1].blob_type, "org.apache.iceberg.vector.cluster-graph");
  EXPECT_EQ(files[2].blob_type, "org.apache.iceberg.vector.cluster-mapping");
  EXPECT_EQ(files[3].algorithm, "tq8");
  auto reader = bundle(*b);
  // The property holds the file name without its directory, although save was given a full base
  // path.
  EXPECT_EQ(reader.footer().blobs[0].properties.at("filename"), "S.emb.hnsw.0.centroids.parquet");
  // The vector input and the packed files are removed once the bundle holds them, while the stray
  // file stays on disk.
  EXPECT_FALSE(fs::exists(vec));
  EXPECT_FALSE(fs::exists(tmp.path() / "S.emb.hnsw.0.centroids.parquet"));
  EXPECT_TRUE(fs::exists(tmp.path() / "S.emb.hnsw.0.notes"));
  EXPECT_TRUE(b->vector_temp_files.get().empty());
}

// Files handed over from memory go into the bundle as the saved ones do: the same
// bundle, byte for byte.
TEST_F(FinishTest, VectorFilesHandedOverMakeTheBundleSavedFilesMake) {
  // Both runs use segment "S" and so the same store path. The bytes are copied out before
  // returning, because the second run writes over the first bundle.
  auto finish_with = [&](std::function<std::unique_ptr<BuiltVectorIndex>()> make) {
    auto b = vector_builder(std::move(make), {hnsw("Cosine"), IndexAlgorithm{IndexAlgorithm::HnswTq8{}}});
    finish_indexes(*b);
    // Two algorithms with three packed files each give six entries, but only two metadata records,
    // one per index.
    EXPECT_EQ(b->index_files.get().size(), 6u);
    EXPECT_EQ(b->index_metadata.get().size(), 2u);
    return store->get(object_store::Path::parse(object_path_text(bundle_path(*b)))).bytes().to_string();
  };
  std::string saved = finish_with([] { return std::make_unique<FakeVectorIndex>(); });
  std::string handed = finish_with([] { return std::make_unique<StreamedVectorIndex>(); });
  EXPECT_EQ(handed, saved);
}

// Files of an index built from records in memory, which may come before the text
// indexes are packed and wait beside them, go into the bundle after the text
// indexes, in their order: the bundle the same file road gives, byte for byte.
TEST_F(FinishTest, VectorFilesFromMemoryFollowTheTextIndexesInTheirOrder) {
  auto finish_with = [&](bool in_memory) {
    // Both hooks are installed in either mode, so only the kind of input decides the road:
    // vector_records leads to the in-memory hook, vector_temp_files to the file one.
    IndexBuilders hooks;
    hooks.build_vector_index = [](const std::string&, VectorMetric, const IndexAlgorithm&) {
      return std::make_unique<StreamedVectorIndex>();
    };
    hooks.build_vector_index_in_memory = [](std::string_view, VectorMetric, const IndexAlgorithm&) {
      return std::make_unique<StreamedVectorIndex>();
    };
    set_index_builders(hooks);
    auto b = builder();
    if (in_memory) {
      b->vector_records.with([](auto& m) { m["emb"] = VectorRecords(64, 'v'); });
    } else {
      auto vec = tmp.path() / "emb.vec.tmp";
      write_file(vec, "");
      b->vector_temp_files.with([&](auto& m) { m["emb"] = vec.string(); });
    }
    b->column_index_specs["emb"].algorithms = {hnsw("Cosine"), IndexAlgorithm{IndexAlgorithm::HnswTq8{}}};
    b->inverted_builders.with([](auto& m) {
      // Two thousand tokens give the text indexes enough work that vector files from memory can be
      // ready before them, which is the case where the order could go wrong.
      for (int t = 0; t < 2000; ++t) m["body"]["token" + std::to_string(t)] = {{static_cast<uint32_t>(t), 0}};
    });
    b->index_metadata.with([](auto& m) { m["body"] = "english"; });
    finish_indexes(*b);
    std::vector<std::string> kinds;
    for (const auto& f : b->index_files.get()) kinds.push_back(f.algorithm);
    EXPECT_THAT(kinds, ElementsAre("doclen", "inverted", "hnsw", "hnsw", "hnsw", "tq8", "tq8", "tq8"));
    return store->get(object_store::Path::parse(object_path_text(bundle_path(*b)))).bytes().to_string();
  };
  std::string from_file = finish_with(false);
  // Which part is ready first may differ from run to run, so a single pass could miss a wrong
  // order; the round number is printed on a mismatch.
  for (int round = 0; round < 5; ++round) EXPECT_EQ(finish_with(true), from_file) << round;
}

// A vector index that fails to give its files (saved, or handed over part way) ends
// the finish with the prefix of a failed save, recording no index and writing no
// bundle.
TEST_F(FinishTest, FailingVectorSaveEndsTheFinishWithItsPrefix) {
  // The streamed cases fail before the first file and after the second. The latter checks that
  // files already handed over do not end up in a partial bundle.
  const std::vector<std::pair<std::function<std::unique_ptr<BuiltVectorIndex>()>, const char*>> cases = {
      {[] { return std::make_unique<FailingVectorIndex>(); }, "HNSW-IVF save failed: disk full"},
      {[] { return std::make_unique<StreamedVectorIndex>(0); }, "HNSW-IVF save failed: dump failed"},
      {[] { return std::make_unique<StreamedVectorIndex>(2); }, "HNSW-IVF save failed: dump failed"},
  };
  for (const auto& [make, message] : cases) {
    auto b = vector_builder(make);
    try {
      finish_indexes(*b);
      // ADD_FAILURE lets the loop go on to the remaining cases, whereas FAIL would return from the
      // test.
      ADD_FAILURE() << message;
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), message);
    }
    EXPECT_TRUE(b->index_metadata.get().empty());
    // The store is shared by all cases, so this also fails if an earlier case left a bundle under
    // the same path.
    EXPECT_THROW(store->head(object_store::Path::parse(object_path_text(bundle_path(*b)))), base::Error);
  }
}

TEST_F(FinishTest, BadMetricEndsTheFinishWithoutABundle) {
  auto b = builder();
  auto vec = tmp.path() / "emb.vec.tmp";
  write_file(vec, "");
  b->vector_temp_files.with([&](auto& m) { m["emb"] = vec.string(); });
  // The algorithm comes in through index_config here, where the other tests use
  // column_index_specs.
  b->index_config["emb"] = {hnsw("chebyshev")};
  try {
    finish_indexes(*b);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Invalid vector metric for emb: chebyshev");
    // The outer message names the column, and the original parse error stays reachable in the
    // chain.
    EXPECT_THAT(e.chain(), testing::Contains("Unknown vector metric: chebyshev"));
  }
  EXPECT_TRUE(fs::exists(vec));
  // Lists the store from its root, so an object under any name would be noticed, not just one at
  // the bundle path.
  EXPECT_TRUE(store->list(object_store::Path()).next() == std::nullopt);
}

TEST_F(FinishTest, GraphIndexes) {
  auto b = builder("s1");
  auto edges = tmp.path() / "s1.g.tmp.graph.bin";
  auto odd = tmp.path() / "s1.x.tmp.graph.bin";
  // The bytes themselves are never read by the graph hook; they only keep the file from being
  // empty.
  write_file(edges, std::string(20, '\0'));
  write_file(odd, std::string(20, '\0'));
  b->graph_temp_files.with([&](auto& m) {
    m["g"] = edges.string();
    m["../x/y"] = odd.string();  // an index name is no path
  });
  finish_indexes(*b);
  auto files = b->index_files.get();
  ASSERT_EQ(files.size(), 6u);
  auto reader = bundle(*b);
  std::vector<std::string> names;
  for (const auto& blob : reader.footer().blobs) names.push_back(blob.properties.at("filename"));
  // Slashes in the index name become %2F while dots are kept, so "../x/y" after "s1." reads
  // "s1...%2Fx%2Fy". Left as they are, the slashes would make the name a path leading out of the
  // directory. The blobs follow the order of index names, and '.' sorts before 'g'.
  EXPECT_THAT(names, ElementsAre("s1...%2Fx%2Fy.graph_v2.csr.offsets", "s1...%2Fx%2Fy.graph_v2.csr.edges",
                                 "s1...%2Fx%2Fy.graph_v2.csr.dict", "s1.g.graph_v2.csr.offsets",
                                 "s1.g.graph_v2.csr.edges", "s1.g.graph_v2.csr.dict"));
  for (const auto& n : names) EXPECT_EQ(n.find('/'), std::string::npos) << n;
  // The first three entries belong to the oddly named index, so those of "g" start at 3.
  EXPECT_EQ(files[3].blob_type, "org.apache.iceberg.graph.csr.offsets");
  EXPECT_EQ(files[4].blob_type, "org.apache.iceberg.graph.csr.edges");
  EXPECT_EQ(files[5].index_category, "graph_v2");
  EXPECT_EQ(files[5].column_name, "g");
  EXPECT_EQ(b->index_metadata.get().at("s1.g"), "csr_graph");
  EXPECT_FALSE(fs::exists(edges));
  EXPECT_FALSE(fs::exists(tmp.path() / "s1.g.graph_v2.csr.dict"));
  // Counts what is left in the directory: both edge files and all six built files must be gone,
  // and the bundle itself lives in the memory store.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 0);
}

TEST_F(FinishTest, FailingGraphBuildKeepsItsEdgeFile) {
  auto b = builder("s1");
  auto edges = tmp.path() / "s1.g.tmp.graph.bin";
  // The empty file makes the graph hook from SetUp throw.
  write_file(edges, "");
  b->graph_temp_files.with([&](auto& m) { m["g"] = edges.string(); });
  try {
    finish_indexes(*b);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Graph build failed: edge file is empty");
  }
  EXPECT_TRUE(fs::exists(edges));
  // An index is recorded only once its build has succeeded, so a failed one leaves no metadata
  // entry.
  EXPECT_TRUE(b->index_metadata.get().empty());
}

TEST(IndexFinishErrors, FailuresGetTheirPrefixAndLoseTheirCause) {
  using Wrapper = std::vector<std::string> (*)(const std::function<std::vector<std::string>()>&);
  struct Case {
    Wrapper wrap;
    const char* prefix;
  };
  const Case cases[] = {{&hnsw_ivf_save_error, "HNSW-IVF save failed: "}, {&graph_build_error, "Graph build failed: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    // Without an exception the wrapper hands the result through unchanged.
    EXPECT_THAT(c.wrap([] { return std::vector<std::string>{"a", "b"}; }), ElementsAre("a", "b"));
    try {
      c.wrap([]() -> std::vector<std::string> {
        // The added context becomes the outermost message and "cluster 3 unwritable" its cause.
        // The wrapper keeps only the outermost text behind its prefix, so the resulting chain has
        // a single entry.
        throw base::Error("cluster 3 unwritable").add_context("writing the index");
      });
      FAIL();
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string(c.prefix) + "writing the index");
      EXPECT_EQ(e.chain().size(), 1u);
    }
    try {
      // Exceptions that are not base::Error are converted too, so callers need to catch only one
      // type.
      c.wrap([]() -> std::vector<std::string> { throw std::runtime_error("bad file"); });
      FAIL();
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string(c.prefix) + "bad file");
    }
  }
}

}  // namespace
}  // namespace vedirivire::core::segment
