#pragma once

// The per-cluster files of an HNSW-IVF index, fetched through the disk cache: the
// cluster's graph file (memory-mapped or loaded) and its id-mapping file (loaded).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cache/disk_cache.h"
#include "platform/base/error.h"
#include "platform/object_store/bytes.h"

namespace vedirivire::core::cache {

// "<base>.cluster_<n>.hnsw.graph" and "<base>.cluster_<n>.mapping.parquet".
std::string cluster_graph_name(std::string_view base, std::uint64_t cluster);
std::string cluster_mapping_name(std::string_view base, std::uint64_t cluster);

struct ClusterFiles {
  std::uint64_t cluster = 0;
  // A read-only map of the local copy, or the bytes loaded.
  std::variant<std::shared_ptr<const base::Mmap>, object_store::Bytes> graph;
  object_store::Bytes mapping;

  std::string_view graph_bytes() const;
};

// The graph file first, then (only once it has arrived) the id-mapping file.
ClusterFiles fetch_cluster_files(std::string base, FileCacheHandle handle, std::uint64_t cluster, bool use_mmap);

// One fetch's result: the files, or why they could not be had.
struct ClusterOutcome {
  std::uint64_t cluster = 0;
  std::optional<ClusterFiles> files;
  std::optional<base::Error> error;
};

// One cluster's fetch, not started yet, with copies of all it needs: the index's
// base path, the storage context, the cluster number and whether to map the graph.
struct ClusterLoadTask {
  std::string base;
  FileCacheHandle handle;
  std::uint64_t cluster = 0;
  bool use_mmap = false;
};
// Tasks one at a time: the next task, or nullopt once the source has ended.
using ClusterLoadSource = std::function<std::optional<ClusterLoadTask>()>;

// Runs the tasks of `tasks`, at most 16 at a time, taking the next one while fewer
// are running; one outcome per task, in the order the fetches finish. A failure
// does not stop the others.
std::vector<ClusterOutcome> fetch_all_cluster_files(const ClusterLoadSource& tasks);

}  // namespace vedirivire::core::cache
