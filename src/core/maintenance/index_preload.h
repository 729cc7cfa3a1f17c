#pragma once

// Warming a table's index files into the process's caches ahead of queries, within
// a memory budget; files beyond the budget go to the local disk cache instead.

#include <cstdint>
#include <functional>
#include <string>

#include "core/cache/preload.h"

namespace vedirivire::core::table {
class Table;
}
namespace vedirivire::core::metadata {
struct IndexFile;
}
namespace vedirivire::core::cache {
struct FileCacheHandle;
}

namespace vedirivire::core::maintenance {

struct PreloadReport {
  std::uint64_t elapsed_ms = 0;
  std::uint64_t seen = 0;     // index-file records found
  std::uint64_t warmed = 0;   // warmed by either route
  std::uint64_t skipped = 0;  // not warmed, for any reason; seen == warmed + skipped
  std::uint64_t mem_bytes = 0;
  std::uint64_t disk_bytes = 0;
};

enum class PreloadKind { Vector, Lexical, Graph, Other };

// Blob type beginning with "hnsw" or "tq", or category "vector": Vector; blob type
// "csr_graph": Graph; category "bm25", "lexical" or "inverted": Lexical; category
// "graph": Graph; anything else: Other (never warmed).
PreloadKind classify_index_file(const metadata::IndexFile& file);

// The size of the job's file: a positive blob length, else the object's size, else
// the sum of the sizes of its ".centroids.parquet", ".hnsw.graph" and ".hnsw.data"
// objects (0 when none exists).
std::uint64_t estimate_size(const table::Table& table, const std::string& path, const metadata::IndexFile& file);

// The two routes of one file; tests replace them. Each throws on failure.
struct PreloadRoutes {
  std::function<void(const table::Table&, const std::string& path, const metadata::IndexFile&, PreloadKind,
                     const std::string& cache_key)>
      in_memory;
  std::function<void(const table::Table&, const std::string& path, const metadata::IndexFile&, PreloadKind,
                     const cache::FileCacheHandle&)>
      on_disk;
};
PreloadRoutes default_preload_routes();

// Warms the index files of the table's newest version one after another: into
// memory while the estimates fit `memory_budget_bytes`, else into the disk cache
// when `disk_fallback` is set, else skipped. A failing file is logged and counted
// as skipped; only the manifest load fails the run.
PreloadReport preload_indexes(const table::Table& table, const cache::PreloadOptions& options,
                              const PreloadRoutes& routes = default_preload_routes());

}  // namespace vedirivire::core::maintenance
