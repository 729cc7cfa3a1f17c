#include "core/cache/cluster_files.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/mmap.h"
#include "platform/runtime/runtime.h"

namespace vedirivire::core::cache {
namespace {

constexpr std::size_t kMaxInFlight = 16;

}  // namespace

std::string cluster_graph_name(std::string_view base, std::uint64_t cluster) {
  return fmt::format("{}.cluster_{}.hnsw.graph", base, cluster);
}

std::string cluster_mapping_name(std::string_view base, std::uint64_t cluster) {
  return fmt::format("{}.cluster_{}.mapping.parquet", base, cluster);
}

std::string_view ClusterFiles::graph_bytes() const {
  if (const auto* map = std::get_if<std::shared_ptr<const base::Mmap>>(&graph)) return (*map)->view();
  return std::get<object_store::Bytes>(graph).view();
}

ClusterFiles fetch_cluster_files(std::string base, FileCacheHandle handle, std::uint64_t cluster, bool use_mmap) {
  std::string graph_name = cluster_graph_name(base, cluster);
  std::string mapping_name = cluster_mapping_name(base, cluster);
  ClusterFiles out;
  out.cluster = cluster;
  if (use_mmap) {
    out.graph = mmap_cached_file(handle, graph_name);
  } else {
    out.graph = load_file_bytes(handle, graph_name);
  }
  out.mapping = load_file_bytes(handle, mapping_name);
  return out;
}

std::vector<ClusterOutcome> fetch_all_cluster_files(const ClusterLoadSource& tasks) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<ClusterOutcome> done;
  };
  auto shared = std::make_shared<Shared>();
  std::vector<ClusterOutcome> outcomes;
  bool ended = false;
  std::size_t in_flight = 0;
  for (;;) {
    while (!ended && in_flight < kMaxInFlight) {
      std::optional<ClusterLoadTask> task = tasks();
      if (!task) {
        ended = true;
        break;
      }
      ++in_flight;
      rt::spawn_blocking([shared, task = std::move(*task)]() mutable {
        ClusterOutcome outcome;
        outcome.cluster = task.cluster;
        try {
          outcome.files =
              fetch_cluster_files(std::move(task.base), std::move(task.handle), task.cluster, task.use_mmap);
        } catch (...) {
          outcome.error = base::Error::from_current_exception();
        }
        std::lock_guard lock(shared->mutex);
        shared->done.push_back(std::move(outcome));
        shared->cv.notify_all();
      });
    }
    if (in_flight == 0) break;
    rt::BlockingRegion region;
    std::unique_lock lock(shared->mutex);
    shared->cv.wait(lock, [&] { return !shared->done.empty(); });
    while (!shared->done.empty()) {
      outcomes.push_back(std::move(shared->done.front()));
      shared->done.pop_front();
      --in_flight;
    }
  }
  return outcomes;
}

}  // namespace vedirivire::core::cache
