#include "core/cache/cluster_files.h"

#include <gtest/gtest.h>

#include <set>

#include "core/cache/counting_store.h"
#include "platform/base/mmap.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/memory.h"

namespace vedirivire::core::cache {
namespace {

namespace os = object_store;

class ClusterFilesTest : public ::testing::Test {
 protected:
  ClusterFilesTest()
      : tmp_(base::TempDir::create("cluster-files-")),
        inner_(os::InMemory::make()),
        store_(std::make_shared<testing::CountingStore>(inner_)) {}

  void put_cluster(std::uint64_t cluster, bool with_mapping = true) {
    inner_->put(os::Path::parse(cluster_graph_name("seg/emb", cluster)), os::Bytes("graph-" + std::to_string(cluster)));
    if (with_mapping) {
      inner_->put(os::Path::parse(cluster_mapping_name("seg/emb", cluster)),
                  os::Bytes("map-" + std::to_string(cluster)));
    }
  }
  FileCacheHandle with_dir() const { return FileCacheHandle{*prepare_private_dir(tmp_.path() / "c"), store_}; }
  FileCacheHandle without_dir() const { return FileCacheHandle{std::nullopt, store_}; }
  // Mapped fetches of the clusters of "seg/emb", in order.
  static ClusterLoadSource tasks(FileCacheHandle handle, std::vector<std::uint64_t> clusters) {
    return [handle = std::move(handle), clusters = std::move(clusters), next = std::size_t{0}]() mutable {
      return next < clusters.size() ? std::optional(ClusterLoadTask{"seg/emb", handle, clusters[next++], true})
                                    : std::nullopt;
    };
  }

  base::TempDir tmp_;
  std::shared_ptr<os::InMemory> inner_;
  std::shared_ptr<testing::CountingStore> store_;
};

TEST_F(ClusterFilesTest, Names) {
  EXPECT_EQ(cluster_graph_name("b", 7), "b.cluster_7.hnsw.graph");
  EXPECT_EQ(cluster_mapping_name("b", 0), "b.cluster_0.mapping.parquet");
  EXPECT_EQ(cluster_graph_name("b", 4294967296ull), "b.cluster_4294967296.hnsw.graph");
}

TEST_F(ClusterFilesTest, MappedOrLoadedGraphsWithLoadedMappings) {
  put_cluster(3);
  auto mapped = fetch_cluster_files("seg/emb", with_dir(), 3, true);
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const base::Mmap>>(mapped.graph));
  EXPECT_EQ(mapped.graph_bytes(), "graph-3");
  EXPECT_EQ(mapped.mapping.to_string(), "map-3");
  auto loaded = fetch_cluster_files("seg/emb", without_dir(), 3, false);
  EXPECT_EQ(loaded.graph_bytes(), "graph-3");
}

TEST_F(ClusterFilesTest, MappingWithoutADiskCacheFailsWithoutRequests) {
  put_cluster(0);
  put_cluster(1);
  auto outcomes = fetch_all_cluster_files(tasks(without_dir(), {0, 1}));
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o.error);
    EXPECT_STREQ(o.error->what(), "Disk cache disabled, cannot memory map files");
  }
  EXPECT_EQ(store_->gets + store_->heads, 0);
}

TEST_F(ClusterFilesTest, AMissingGraphSkipsItsMapping) {
  inner_->put(os::Path::parse(cluster_mapping_name("seg/emb", 5)), os::Bytes(std::string("map")));
  EXPECT_THROW(fetch_cluster_files("seg/emb", without_dir(), 5, false), base::Error);
  EXPECT_EQ(store_->gets, 1);
  put_cluster(6, /*with_mapping=*/false);
  EXPECT_THROW(fetch_cluster_files("seg/emb", without_dir(), 6, false), base::Error);
}

TEST_F(ClusterFilesTest, EveryClusterGetsOneOutcome) {
  std::vector<std::uint64_t> clusters;
  for (std::uint64_t c = 0; c < 40; ++c) {
    put_cluster(c, c != 17);
    clusters.push_back(c);
  }
  auto outcomes = fetch_all_cluster_files(tasks(with_dir(), clusters));
  ASSERT_EQ(outcomes.size(), clusters.size());
  std::set<std::uint64_t> seen;
  for (const auto& o : outcomes) {
    seen.insert(o.cluster);
    EXPECT_EQ(o.error.has_value(), o.cluster == 17) << o.cluster;
    if (o.files) {
      EXPECT_EQ(o.files->graph_bytes(), "graph-" + std::to_string(o.cluster));
    }
  }
  EXPECT_EQ(seen.size(), clusters.size());
  EXPECT_TRUE(fetch_all_cluster_files(tasks(with_dir(), {})).empty());
}

}  // namespace
}  // namespace vedirivire::core::cache
