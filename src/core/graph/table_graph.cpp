/*
 * Turns a table's edge rows into graph answers, preferring a prebuilt CSR index and using the rows
 * themselves where the index cannot speak for the whole table. Resolution walks the manifest
 * entries, opens each segment's graph, strips deleted rows, and hands back a column only if its
 * index covers the data completely. The neighbourhood scans and the view builder sit on top of
 * that resolution, and choose between index and rows on its result. Decoded bundle graphs are
 * shared through one process-wide cache, which holds them as stored, before deletes are applied.
 */
#include "core/graph/table_graph.h"

#include <algorithm>
#include <deque>
#include <chrono>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <roaring/roaring.hh>

#include "core/cache/caches.h"
#include "core/cache/counted_cache.h"
#include "core/cache/disk_cache.h"
#include "core/manifest/manager/manager.h"
#include "core/metadata/manifest.h"
#include "core/metadata/manifest_entry.h"
#include "core/puffin/puffin.h"
#include "core/query/driver.h"
#include "core/reader/deletes/deletes.h"
#include "core/reader/hybrid_reader.h"
#include "core/reader/scan/stream.h"
#include "core/segment/finish.h"
#include "core/table/ddl/graph_metadata.h"
#include "core/table/handle/mod.h"
#include "core/table/handle/state.h"
#include "core/table/read/read.h"
#include "platform/arrow/record_batch.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/base/mmap.h"
#include "platform/object_store/object_store.h"
#include "platform/runtime/request_token.h"

namespace vedirivire::core::graph::table_graph {
namespace {

constexpr std::string_view kTarget = "zirodovodora::core::table::graph";
constexpr std::string_view kCacheName = "csr_graph";
// Cap on the number of visited ids in the neighbourhoods built here; a seed list longer than this
// is still kept whole, because seeds are added before the cap is tested.
constexpr std::uint64_t kNeighborhoodLimit = 50000;
// Multiplier for the memory estimate with which Auto mode picks a backing; 50000 ids give 50000 *
// 168 = 8,400,000 bytes.
constexpr std::uint64_t kBytesPerNode = 168;

using CsrGraphPtr = std::shared_ptr<const CsrGraph>;

::cache::Cache<std::string, CsrGraphPtr>& csr_graph_cache() {
  // Allocated once and not destroyed, so code running during static destruction can still use the
  // cache. Entries are weighed by the graph's byte size, with a null pointer weighing 0.
  static ::cache::Cache<std::string, CsrGraphPtr>& c = *new ::cache::Cache<std::string, CsrGraphPtr>(cache::cache_options<CsrGraphPtr>(
      cache::CacheId::CsrGraph, [](const CsrGraphPtr& g) -> std::uint64_t { return g ? g->byte_size() : 0; }));
  return c;
}

// The object path inside the table's store of a path an index record gives: the
// one the segment's index finishing stored the bundle under.
std::string store_path(const table::Table&, const std::string& path) { return segment::object_path_text(path); }

bool is_equality(const metadata::DeleteFile& f) {
  return std::holds_alternative<metadata::DeleteContent::Equality>(f.content.kind);
}

// The segment's graph without the edges of its deleted rows. Position deletes name
// rows directly; equality deletes name key values, so a segment that has them is
// scanned (deletes applied) for the positions of its live rows. A delete that cannot
// be read fails the call rather than serving deleted edges.
CsrGraph apply_deletes(const table::Table& table, const metadata::ManifestEntry& entry, CsrGraph graph) {
  if (entry.delete_files.empty()) return graph;
  // One equality delete is enough to send the whole segment through the scan, even when its other
  // delete files are positional.
  if (std::any_of(entry.delete_files.begin(), entry.delete_files.end(), is_equality)) {
    reader::HybridReader segment =
        query::segment_reader(query::TableAccess{table.store(), table.location(), table.schema()}, entry);
    // Collects the surviving row positions. Roaring stores 32-bit values, the same width as the
    // row numbers the graph passes to the predicate below.
    Roaring live;
    auto stream = reader::scan::stream_row_groups(segment, {});
    while (true) {
      reader::scan::ScanBatch scanned = stream->next_with_positions();
      // A result without a batch marks the end of the stream.
      if (!scanned.batch) break;
      for (std::uint64_t p : scanned.positions) live.add(static_cast<std::uint32_t>(p));
    }
    // The test is inverted compared with the positional branch: the bitmap holds rows to keep, so
    // a row absent from it is dropped. With rows 0 to 4 and row 2 deleted by key, live is {0, 1,
    // 3, 4} and only row 2 is removed.
    return graph.without_rows([&](std::uint32_t row) { return !live.contains(row); });
  }
  // With positional deletes alone no data scan is needed: the delete files are merged into one
  // bitmap of deleted rows.
  reader::deletes::DeleteTarget target;
  target.data_file_path = entry.file_path;
  target.delete_files = entry.delete_files;
  target.table_location = table.location();
  target.store = table.store();
  target.table_schema = table.schema();
  auto deleted = reader::deletes::load_merged_deletes_inner(target);
  // No bitmap and an empty bitmap both mean nothing was deleted, so the graph goes back as it
  // came.
  if (!deleted || deleted->isEmpty()) return graph;
  return graph.without_rows([&](std::uint32_t row) { return deleted->contains(row); });
}

// The whole cause chain of an error, outermost first.
std::string error_text(const std::exception& e) {
  // Only the project's own error type carries a cause chain; other exceptions give just their
  // message.
  if (const auto* b = dynamic_cast<const base::Error*>(&e)) return fmt::format("{}", fmt::join(b->chain(), ": "));
  return e.what();
}

// Erases the type but shares ownership, so the mapping stays in place as long as a copy of the
// returned pointer exists.
std::shared_ptr<const void> keep_alive(std::shared_ptr<const base::Mmap> map) { return map; }

// Every (source, target) pair of the table's rows with both ids present; `keep` picks.
template <class Keep>
std::vector<std::pair<NodeId, NodeId>> collect_rows(const std::vector<arrow::RecordBatchPtr>& batches,
                                                    const std::string& src, const std::string& dst, Keep&& keep) {
  std::vector<std::pair<NodeId, NodeId>> out;
  for (const auto& batch : batches) {
    auto s = batch->column_by_name(src);
    auto t = batch->column_by_name(dst);
    // A batch lacking either column contributes no edges and raises no error.
    if (!s || !t) continue;
    auto sids = csr_graph::node_ids_of_column(*s);
    auto tids = csr_graph::node_ids_of_column(*t);
    // Both columns come from the same batch and so have equal length, which lets one index walk
    // the two id lists.
    for (std::size_t i = 0; i < sids.size(); ++i) {
      // The ids are optional, so both are tested before being dereferenced for `keep`. Row order
      // and repeated pairs are preserved; in_memory_view removes the repeats where that matters.
      if (sids[i] && tids[i] && keep(*sids[i], *tids[i])) out.emplace_back(*sids[i], *tids[i]);
    }
  }
  return out;
}

// Read errors pass through to the caller; relational_neighborhood_scan adds its own context to
// them.
std::vector<arrow::RecordBatchPtr> read_edges(const table::Table& table) {
  return table::read::read_batches(table, std::nullopt, std::nullopt, std::nullopt);
}

GraphView in_memory_view(std::vector<std::pair<NodeId, NodeId>> pairs) {
  // std::unique removes only adjacent repeats, so the sort must come first. For example (2,3),
  // (1,2), (2,3) becomes (1,2), (2,3), ordered by source and then target.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return graph_view::directed_adjacency(pairs);
}

}  // namespace

// --- CSR loading -----------------------------------------------------------------

CsrGraph load_csr_from_puffin(const table::Table& table, const metadata::IndexFile& record) {
  // The offset is part of the key because one bundle file can hold the indexes of several columns.
  // Deletes are not part of it: the cached graph is the undeleted one, and resolve_csr_segments
  // applies the entry's current deletes after each load.
  std::string key = fmt::format("{}:{}", record.file_path, record.blob_offset.value_or(0));
  auto& cache = csr_graph_cache();
  if (auto hit = cache::CountedCache::get(cache, key, kCacheName)) {
    base::log::event(base::log::Level::Debug, kTarget, "CSR graph cache hit",
                     {{"file", record.file_path}, {"column", record.column_name}});
    // A hit skips both the read and the validation, since a graph is inserted below only after it
    // has passed validate().
    return **hit;
  }
  base::log::event(base::log::Level::Debug, kTarget, "CSR graph cache miss; reading Puffin bundle",
                   {{"file", record.file_path},
                    {"column", record.column_name},
                    {"blob_offset", record.blob_offset ? std::to_string(*record.blob_offset) : "none"}});
  std::string bytes;
  try {
    bytes = table.store()->get(object_store::Path::parse(store_path(table, record.file_path))).bytes().to_string();
  } catch (const std::exception&) {
    // Rethrows with the bundle path added as context, so the warning logged by
    // resolve_csr_segments names the file and the underlying cause.
    base::detail::rethrow_with_context(fmt::format("Failed to read Puffin bundle '{}'", record.file_path));
  }
  puffin::PuffinReader reader = puffin::PuffinReader::open(std::move(bytes));
  const auto& blobs = reader.footer().blobs;
  std::vector<std::string> types;
  for (const auto& b : blobs) types.push_back(b.type);
  base::log::event(base::log::Level::Debug, kTarget, "Puffin bundle footer",
                   {{"file", record.file_path}, {"blob_types", fmt::format("{}", fmt::join(types, ","))}});

  // The blobs of this index are named "<stem>.<column>.graph_v2.csr.<array>" (the
  // stem and column encoded as file-name parts). The part between the stem and the
  // array suffix must be exactly the column: a plain substring test would let an
  // index "b" take the blobs of "a.b".
  std::string encoded_column = segment::file_name_part(record.column_name);
  // The segment's stem, when the bundle is named "<stem>.puffin", makes the match exact.
  std::optional<std::string> stem_name;
  {
    std::string_view base = record.file_path;
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    // Strips the directory and the 7 characters of ".puffin". A path "data/part-1.puffin" with
    // column "a.b" gives "part-1.a.b" before encoding. Any other file name leaves stem_name empty
    // and selects the looser match further down.
    if (base.ends_with(".puffin")) {
      base.remove_suffix(7);
      stem_name = segment::file_name_part(std::string(base) + "." + record.column_name);
    }
  }
  // Slot order is offsets, edges, dict; the type test, the suffix table and the from_bytes call
  // all depend on it.
  std::optional<std::string> slots[3];
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    auto it = blobs[i].properties.find("filename");
    if (it == blobs[i].properties.end()) continue;
    int slot = blobs[i].type == csr_graph::kOffsetsBlobType ? 0
               : blobs[i].type == csr_graph::kEdgesBlobType ? 1
               : blobs[i].type == csr_graph::kDictBlobType  ? 2
                                                            : -1;
    if (slot < 0) continue;
    static constexpr std::string_view kSuffixes[3] = {csr_graph::kOffsetsSuffix, csr_graph::kEdgesSuffix,
                                                      csr_graph::kDictSuffix};
    std::string_view name = it->second;
    // Blob type and name suffix have to agree; a blob whose name ends differently from what its
    // type calls for is passed over.
    if (!name.ends_with(kSuffixes[slot])) continue;
    name.remove_suffix(kSuffixes[slot].size());
    if (stem_name) {
      if (name != *stem_name) continue;
    } else {
      // Without a known stem, everything after the first dot is taken as the column and compared
      // whole. A remaining name "seg.a.b" yields "a.b", so a record for column "b" does not match
      // it. The column is accepted in either its encoded or its plain form.
      auto dot = name.find('.');
      if (dot == std::string_view::npos) continue;
      std::string_view column = name.substr(dot + 1);
      if (column != encoded_column && column != record.column_name) continue;
    }
    slots[slot] = reader.read_blob(i);
  }
  // All three arrays are required to build a graph. The exceptions thrown here reach
  // resolve_csr_segments, which logs them and treats the segment as not indexed.
  if (!slots[0]) base::fail("Puffin CSR bundle is missing the offsets blob");
  if (!slots[1]) base::fail("Puffin CSR bundle is missing the edges blob");
  if (!slots[2]) base::fail("Puffin CSR bundle is missing the dict blob");
  CsrGraph graph = CsrGraph::from_bytes(std::move(*slots[0]), std::move(*slots[1]), std::move(*slots[2]));
  // Must stay ahead of the cache insert: later hits return the graph without checking it again.
  graph.validate();
  base::log::event(base::log::Level::Debug, kTarget, "decoded CSR graph from Puffin bundle",
                   {{"file", record.file_path},
                    {"column", record.column_name},
                    {"num_nodes", graph.num_nodes()},
                    {"num_edges", graph.num_edges()},
                    {"bytes", graph.byte_size()}});
  cache.insert(std::move(key), std::make_shared<const CsrGraph>(graph));
  return graph;
}

// Works in two passes. The first opens whatever graphs it can and counts, per column, the data
// files they cover; the second passes on only the columns whose coverage is complete. A column
// with partial coverage is therefore absent from the result, just like one with no index, and
// callers need no separate check.
std::unordered_map<std::string, CsrSegments> resolve_csr_segments(const table::Table& table,
                                                                  const std::vector<std::string>& requested) {
  manifest::ManifestManager manager(table.store(), "", table.location());
  auto [manifest, version] = manager.load_latest();
  (void)version;
  std::vector<metadata::ManifestEntry> entries = manager.load_entries(manifest);
  cache::FileCacheHandle handle = cache::file_cache_handle(table.store());

  std::unordered_map<std::string, CsrSegments> found;
  // Per column, the data files whose index opened: the index answers for the table
  // only when it covers every data file that holds rows.
  std::unordered_map<std::string, std::size_t> covered;
  // Data files that hold rows, the number a column's coverage must reach. With entries of 10, 5
  // and 0 rows this ends at 2, so a missing index on the empty file does not disqualify the
  // column.
  std::size_t with_rows = 0;
  // Guards against opening the same index twice, which would add its edges to the result twice.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& entry : entries) {
    if (entry.record_count > 0) ++with_rows;
    // Columns already counted for this entry, so that several index records for one column raise
    // its coverage by one data file only.
    std::set<std::string> entry_columns;
    for (const auto& record : entry.index_files) {
      if (record.index_category != csr_graph::kIndexCategory) continue;
      if (std::find(requested.begin(), requested.end(), record.column_name) == requested.end()) continue;
      if (!seen.insert({record.file_path, record.column_name}).second) continue;
      std::optional<CsrGraph> graph;
      // A blob offset means the three arrays lie inside a Puffin bundle; without one they are
      // separate files beside the record's path, told apart by suffix.
      if (record.blob_offset) {
        try {
          graph = load_csr_from_puffin(table, record);
          base::log::event(base::log::Level::Debug, kTarget, "loaded CSR graph from Puffin bundle",
                           {{"column", record.column_name},
                            {"file", record.file_path},
                            {"num_nodes", graph->num_nodes()},
                            {"num_edges", graph->num_edges()}});
        } catch (const std::exception& e) {
          // Best effort per segment: the caller reads the table when nothing opens.
          base::log::event(base::log::Level::Warn, kTarget,
                           "failed to load CSR graph from Puffin bundle; falling back to a relational scan",
                           {{"column", record.column_name}, {"file", record.file_path}, {"error", error_text(e)}});
          // Skipping leaves the coverage count one short, and that is what later drops the column
          // if this file holds rows.
          continue;
        }
      } else {
        std::shared_ptr<const base::Mmap> maps[3];
        bool ok = true;
        std::string error;
        const std::string_view suffixes[3] = {csr_graph::kOffsetsSuffix, csr_graph::kEdgesSuffix,
                                              csr_graph::kDictSuffix};
        // All three files are tried even after one fails, but only the first error is kept for the
        // log.
        for (int k = 0; k < 3; ++k) {
          try {
            maps[k] = cache::mmap_cached_file(handle, store_path(table, record.file_path + std::string(suffixes[k])));
          } catch (const std::exception& e) {
            ok = false;
            if (error.empty()) error = e.what();
          }
        }
        if (ok) {
          // Each buffer takes a share in its mapping, so the mapped bytes outlive the local `maps`
          // array for as long as the graph uses them.
          auto buffer = [](const std::shared_ptr<const base::Mmap>& m) {
            return csr_graph::CsrBuffer::from_shared(keep_alive(m), m->data(), m->size());
          };
          graph = CsrGraph(buffer(maps[0]), buffer(maps[1]), buffer(maps[2]));
          try {
            // The mapped path does not go through the graph cache, so validation runs on every
            // resolution.
            graph->validate();
          } catch (const std::exception& e) {
            ok = false;
            error = e.what();
          }
        }
        if (!ok) {
          base::log::event(base::log::Level::Warn, kTarget,
                           "failed to mmap loose CSR sidecars; falling back to a relational scan",
                           {{"column", record.column_name}, {"file", record.file_path}, {"error", error}});
          continue;
        }
      }
      // Deleted rows must not come back through the index; a failure to read the
      // deletes fails the resolution rather than serving deleted edges.
      found[record.column_name].graphs.push_back(apply_deletes(table, entry, std::move(*graph)));
      // Counted only after the deletes were applied. Entries without rows are left out here as
      // they are in with_rows, which keeps the two numbers comparable.
      if (entry.record_count > 0 && entry_columns.insert(record.column_name).second) ++covered[record.column_name];
    }
  }
  // Rows written but not yet flushed are in no index either.
  const bool buffered = !table::read::buffered_batches(table, nullptr, std::nullopt).empty();
  std::unordered_map<std::string, CsrSegments> result;
  for (auto& [column, segments] : found) {
    if (segments.graphs.empty()) continue;
    // Either condition means the table has edges the index does not know. With 3 files holding
    // rows and 2 covered, using the index would silently lose the third file's edges, so the
    // column is withheld.
    if (buffered || covered[column] < with_rows) {
      // A data file not yet indexed (its index is built after the write) or whose index
      // did not open: the index alone would leave out its edges.
      base::log::event(base::log::Level::Debug, kTarget, "CSR graph index covers only part of the table",
                       {{"column", column},
                        {"indexed_files", covered[column]},
                        {"files", with_rows},
                        {"unflushed_rows", buffered}});
      continue;
    }
    base::log::event(base::log::Level::Debug, kTarget, "resolved CSR graph segments",
                     {{"column", column}, {"segments", segments.graphs.size()}});
    result.emplace(column, std::move(segments));
  }
  if (result.empty()) {
    base::log::event(base::log::Level::Debug, kTarget, "no CSR graph index found for the requested column(s)",
                     {{"requested", fmt::format("{}", fmt::join(requested, ","))}});
  }
  return result;
}

std::optional<CsrSegments> csr_segments_for_column(const table::Table& table, const std::string& column) {
  // Exceptions from loading the manifest or from reading deletes pass through; an empty result
  // means only that no index covers the table.
  auto map = resolve_csr_segments(table, {column});
  auto it = map.find(column);
  if (it == map.end()) return std::nullopt;
  return std::move(it->second);
}

// --- Edge columns ----------------------------------------------------------------

std::pair<std::string, std::string> edge_columns(const table::Table& table,
                                                 const std::optional<std::string>& source_column,
                                                 const std::optional<std::string>& target_column) {
  return table::graph_metadata::resolve_edge_columns(table, source_column, target_column);
}

// --- Neighbourhood scans ---------------------------------------------------------

std::vector<NodeId> relational_neighborhood_scan(const table::Table& table, const NeighborhoodScanParams& params) {
  auto [src, dst] = edge_columns(table, params.source_column, params.target_column);
  std::vector<arrow::RecordBatchPtr> batches;
  try {
    batches = read_edges(table);
  } catch (const std::exception&) {
    base::detail::rethrow_with_context("failed to read table batches for graph neighborhood scan");
  }
  std::unordered_map<NodeId, std::vector<NodeId>> adjacency;
  // Repeated rows are kept, so the degree compared with max_degree below counts rows, not distinct
  // neighbours.
  for (const auto& [s, t] : collect_rows(batches, src, dst, [](NodeId, NodeId) { return true; })) {
    adjacency[s].push_back(t);
    // An undirected walk follows each edge from both ends, so the edge is also stored under its
    // target.
    if (!params.directed) adjacency[t].push_back(s);
  }
  // Serves both as the result and as the guard that queues each id at most once, which makes the
  // walk end on cyclic graphs.
  std::unordered_set<NodeId> visited;
  std::deque<std::pair<NodeId, std::uint32_t>> queue;
  for (NodeId s : params.seeds) {
    // Seeds enter at depth 0 whether or not they occur in any edge, and repeated seeds are queued
    // once.
    if (visited.insert(s).second) queue.emplace_back(s, 0);
  }
  auto full = [&] { return params.limit && visited.size() >= *params.limit; };
  while (!queue.empty()) {
    auto [id, depth] = queue.front();
    queue.pop_front();
    if (full()) break;
    // A node found at the last depth belongs to the result but is not expanded. With edges 1->2
    // and 2->3, seed 1 and one hop, 2 is reached at depth 1 and stops there, giving {1, 2}.
    if (depth >= params.hops) continue;
    auto it = adjacency.find(id);
    if (it == adjacency.end()) continue;
    // A hub stays in the result without contributing its neighbours; this applies to seeds as
    // well.
    if (params.max_degree && it->second.size() > *params.max_degree) continue;
    for (NodeId n : it->second) {
      // Tested again inside the loop because a single node's neighbours can reach the limit; the
      // outer check then ends the walk.
      if (full()) break;
      if (visited.insert(n).second) queue.emplace_back(n, depth + 1);
    }
  }
  // The set has no defined order, and callers are promised ascending ids.
  std::vector<NodeId> out(visited.begin(), visited.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<NodeId> neighborhood_scan(const table::Table& table, const NeighborhoodScanParams& params) {
  if (params.seeds.empty()) return {};
  if (!params.csr_column) return relational_neighborhood_scan(table, params);
  std::string forward_name = *params.csr_column;
  std::string reverse_name = forward_name + "_rev";
  std::vector<std::string> names = {forward_name};
  // The forward index lists only outgoing edges, so an undirected walk also needs the reverse one.
  // Both names go into one call so that they are resolved against the same manifest.
  if (!params.directed) names.push_back(reverse_name);
  std::unordered_map<std::string, CsrSegments> map;
  try {
    map = resolve_csr_segments(table, names);
  } catch (const std::exception&) {
    // An index that cannot be resolved is no index: the table's rows answer.
    map.clear();
  }
  auto forward = map.find(forward_name);
  if (forward == map.end()) return relational_neighborhood_scan(table, params);
  if (params.directed) {
    return csr_graph::expand_neighborhood(forward->second, nullptr, params.seeds, params.hops, true, params.max_degree,
                                          params.limit);
  }
  auto reverse = map.find(reverse_name);
  // Going on with the forward index alone would miss incoming edges, so the rows are used instead.
  if (reverse == map.end()) return relational_neighborhood_scan(table, params);
  return csr_graph::expand_neighborhood(forward->second, &reverse->second, params.seeds, params.hops, false,
                                        params.max_degree, params.limit);
}

std::unordered_set<NodeId> neighborhood_node_set(const table::Table& table, const std::vector<NodeId>& seeds,
                                                 std::uint32_t hops, const std::optional<std::string>& source_column,
                                                 const std::optional<std::string>& target_column) {
  // csr_column stays unset, and that is what makes neighborhood_scan take the relational path.
  NeighborhoodScanParams p;
  p.seeds = seeds;
  p.hops = hops;
  p.directed = false;
  p.max_degree = kNeighborhoodMaxDegree;
  p.limit = kNeighborhoodLimit;
  p.source_column = source_column;
  p.target_column = target_column;
  auto ids = neighborhood_scan(table, p);
  return std::unordered_set<NodeId>(ids.begin(), ids.end());
}

// --- Graph view resolution -------------------------------------------------------

namespace {

GraphView build_in_memory(const table::Table& table, const std::vector<NodeId>& seeds, std::uint32_t hops,
                          const std::optional<std::string>& source_column,
                          const std::optional<std::string>& target_column) {
  auto [src, dst] = edge_columns(table, source_column, target_column);
  std::string csr_column = source_column.value_or(src);
  // Swallows failures as well as absence, so both lead to the scan of the table's rows.
  auto segments_or_none = [&]() -> std::optional<CsrSegments> {
    try {
      return csr_segments_for_column(table, csr_column);
    } catch (const std::exception&) {
      // The index is an optimisation here: the table's rows answer instead.
      return std::nullopt;
    }
  };
  if (!seeds.empty()) {
    NeighborhoodScanParams p;
    p.seeds = seeds;
    p.hops = hops;
    p.directed = false;
    p.max_degree = kNeighborhoodMaxDegree;
    p.limit = kNeighborhoodLimit;
    // Set only when the caller named a source column; otherwise the neighbourhood is found from
    // the rows, even though the edges below may still come from the index.
    p.csr_column = source_column;
    p.source_column = source_column;
    p.target_column = target_column;
    auto ids = neighborhood_scan(table, p);
    std::unordered_set<NodeId> members(ids.begin(), ids.end());
    std::vector<std::pair<NodeId, NodeId>> pairs;
    if (auto segments = segments_or_none()) {
      // Keeps the edges whose two ends are both members. With members {1, 2} and edges 1->2, 2->1
      // and 2->3, the last is dropped because 3 lies outside. The row branch applies the same
      // filter, so both sources select the same edges.
      for (NodeId s : ids) {
        for (NodeId t : segments->neighbors(s)) {
          if (members.contains(t)) pairs.emplace_back(s, t);
        }
      }
    } else {
      pairs = collect_rows(read_edges(table), src, dst,
                           [&](NodeId s, NodeId t) { return members.contains(s) && members.contains(t); });
    }
    return in_memory_view(std::move(pairs));
  }
  // Without seeds the whole edge set is loaded, from the index if it is complete and otherwise
  // from the rows.
  if (auto segments = segments_or_none()) return in_memory_view(segments->edges());
  return in_memory_view(collect_rows(read_edges(table), src, dst, [](NodeId, NodeId) { return true; }));
}

// How long a stored-graph mode waits for a configured CSR index still being built.
constexpr std::chrono::seconds kConfiguredIndexWait{30};

// Whether the newest schema configures a CSR graph index on `column`.
bool csr_index_configured(const table::Table& table, const std::string& column) {
  // Any failure to read the schema counts as not configured, so build_graph_view reports the
  // missing index at once instead of waiting for it.
  try {
    metadata::Manifest m = table::state::load_latest_manifest(table);
    if (m.schemas.empty()) return false;
    const metadata::SchemaField* f = m.schemas.back().find_field(column);
    if (f == nullptr) return false;
    return std::any_of(f->indexes.begin(), f->indexes.end(), [](const metadata::IndexAlgorithm& a) {
      return std::holds_alternative<metadata::IndexAlgorithm::CsrGraph>(a.kind);
    });
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

GraphView build_graph_view(const table::Table& table, const std::vector<NodeId>& seeds, std::uint32_t hops,
                           GraphBackingMode mode, const std::optional<std::string>& source_column,
                           const std::optional<std::string>& target_column) {
  // The CSR index lives on the source column: the one given, else the table's declared
  // (or usual) source column, as the rows' road reads it.
  std::string index_column = source_column ? *source_column : edge_columns(table, std::nullopt, target_column).first;
  // Holds the segments found while Auto decides, so that the out-of-core path does not resolve
  // them a second time.
  std::optional<CsrSegments> auto_segments;
  if (mode == GraphBackingMode::Auto) {
    // The neighbourhood is computed only to be counted. Without seeds it is empty, the estimate is
    // 0 and Auto settles on memory.
    auto set = neighborhood_node_set(table, seeds, hops, std::nullopt, std::nullopt);
    std::uint64_t n = set.size();
    // Saturates at the largest value instead of wrapping, since a wrapped product would look small
    // and wrongly favour memory.
    std::uint64_t estimate = n > std::numeric_limits<std::uint64_t>::max() / kBytesPerNode
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : n * kBytesPerNode;
    mode = GraphBackingMode::InMemory;
    if (estimate > graph_view::drift_memory_budget()) {
      // Out of core only over an index that exists; without one the graph is held in
      // memory rather than failing a request the table's rows can answer.
      auto_segments = csr_segments_for_column(table, index_column);
      if (auto_segments) mode = GraphBackingMode::OutOfCore;
    }
  }
  // From here on only the index-backed modes remain, and unlike the in-memory mode they throw when
  // no complete index is available.
  if (mode == GraphBackingMode::InMemory) {
    return build_in_memory(table, seeds, hops, source_column, target_column);
  }
  std::optional<CsrSegments> segments =
      auto_segments ? std::move(auto_segments) : csr_segments_for_column(table, index_column);
  if (!segments && csr_index_configured(table, index_column)) {
    // The index is configured but some data file lacks it: its build (the backfill
    // after a declaration, or a new segment's) is under way. Waited for, within a
    // bound and while the call runs, rather than answering without those files.
    const auto deadline = std::chrono::steady_clock::now() + kConfiguredIndexWait;
    // Each round resolves the segments afresh, so a newly committed index is noticed about 20 ms
    // after it appears, plus the time resolution takes. The first attempt has already been made
    // above, and a cancelled request leaves the loop early.
    while (!segments && std::chrono::steady_clock::now() < deadline && !rt::current_cancelled()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      segments = csr_segments_for_column(table, index_column);
    }
    // Reached on timeout and on cancellation alike, as both leave the segments unset.
    if (!segments) {
      base::fail("{} graph requires a CSR graph index on '{}' covering every data file, and its build for some "
                 "data files has not finished: try again once it has, or use mode 'in_memory'",
                 mode == GraphBackingMode::OutOfCore ? "out-of-core" : "cached", index_column);
    }
  }
  // Covers the remaining case, where no index is configured on the column and waiting could not
  // produce one.
  if (!segments) {
    base::fail("{} graph requires a CSR graph index on '{}' covering every data file: declare the table an edge "
               "table (ALTER TABLE ... SET TBLPROPERTIES ('table_type' = 'edge')), which builds it for the table's "
               "data files, or use mode 'in_memory'",
               mode == GraphBackingMode::OutOfCore ? "out-of-core" : "cached", index_column);
  }
  GraphView backing;
  if (mode == GraphBackingMode::OutOfCore) {
    backing = std::make_unique<graph_view::CsrSegmentsGraph>(std::move(*segments));
    base::log::event(base::log::Level::Debug, kTarget, "resolved out-of-core graph backing from CSR index",
                     {{"table", table.location()}, {"mode", std::string("out_of_core")}});
  } else {
    // The cached backing receives the same memory budget that Auto compares its estimate with.
    backing = std::make_unique<graph_view::CachedCsrGraph>(std::move(*segments), graph_view::drift_memory_budget());
    base::log::event(base::log::Level::Debug, kTarget, "resolved cached graph backing from CSR index",
                     {{"table", table.location()}, {"mode", std::string("cached")}});
  }
  // With no seeds there is nothing to restrict, and the view spans the whole table.
  if (seeds.empty()) return backing;
  // Membership is computed from the table's rows even though the edges come from the index. The
  // wrapper takes ownership of the backing, so the returned view keeps the index segments alive on
  // its own.
  auto members = neighborhood_node_set(table, seeds, hops, source_column, target_column);
  return std::make_unique<graph_view::NeighborhoodGraph>(std::shared_ptr<const graph_view::Graph>(std::move(backing)),
                                                         std::move(members));
}

}  // namespace vedirivire::core::graph::table_graph
