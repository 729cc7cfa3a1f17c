/*
 * Turns a set of scored row positions into Arrow batches that carry a distance per row. The hits
 * become a bitmap of positions plus a map from position to distance; positional deletes are taken
 * out of the bitmap before the data file is opened. The footer's sizes and row counts then decide
 * between two ways: decode whole columns through the block cache and take the rows from memory, or
 * stream the needed row groups with the bitmap as selection. Both ways look the distances up again
 * by the positions that survive. Warming fills the same per-column cache entries that the
 * in-memory way reads.
 */
#include "core/reader/scan/segment_batches.h"

#include <roaring/roaring.hh>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "core/cache/caches.h"
#include "core/cache/counted_cache.h"
#include "core/reader/hybrid_reader.h"
#include "core/reader/scan/internal.h"
#include "core/reader/scan/stream.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "platform/base/error.h"
#include "platform/engine/logical/expr.h"
#include "platform/parquet/reader.h"

namespace vedirivire::core::reader::scan {
namespace {

// The largest finite float, so a row without a known distance ranks behind the others where
// smaller is nearer.
constexpr float kMissingDistance = std::numeric_limits<float>::max();

// `distances` must hold one value per row of `batch`, in row order. The values are copied into the
// column first, and only then is the vector moved into the result.
ScoredBatch with_distances(const arrow::RecordBatchPtr& batch, std::vector<float> distances) {
  arrow::Float32Builder builder;
  for (float d : distances) builder.append(d);
  arrow::FieldVector fields = batch->schema()->fields();
  fields.push_back(arrow::field("distance", arrow::float32(), /*nullable=*/false));
  arrow::ArrayVector columns = batch->columns();
  columns.push_back(builder.finish());
  ScoredBatch out;
  out.batch = arrow::RecordBatch::make(arrow::schema(std::move(fields)), std::move(columns), batch->num_rows());
  out.distances = std::move(distances);
  return out;
}

::cache::Cache<std::string, arrow::RecordBatchPtr>& block_cache() {
  // Created on the first call and never destroyed, so the cache stays usable while other static
  // objects are torn down at exit. Entries are weighed by their memory size, a null batch as 0.
  static ::cache::Cache<std::string, arrow::RecordBatchPtr>& c = *new ::cache::Cache<std::string, arrow::RecordBatchPtr>(cache::cache_options<arrow::RecordBatchPtr>(
      cache::CacheId::Block,
      [](const arrow::RecordBatchPtr& b) -> std::uint64_t { return b ? static_cast<std::uint64_t>(b->memory_size()) : 0; }));
  return c;
}

// Every row of the data file's columns `roots` (top-level, none: all) as one batch;
// null when the file yields no batch.
arrow::RecordBatchPtr decode_whole(const detail::DataFile& file, const std::optional<std::vector<int>>& roots) {
  // An unset `roots` sets no projection and reads all columns, while a set but empty one projects
  // to none, leaving batches that matter only for their row count.
  parquet::RecordBatchReaderBuilder builder(file.source, file.entry->meta);
  if (roots) builder.with_projection(parquet::ProjectionMask::roots(file.entry->meta.metadata()->schema(), *roots));
  auto reader = builder.build();
  std::vector<arrow::RecordBatchPtr> batches;
  while (auto b = reader->next()) batches.push_back(std::move(b));
  if (batches.empty()) return nullptr;
  return batches.size() == 1 ? batches[0] : arrow::compute::concat_batches(batches[0]->schema(), batches);
}

// Every row of the data file's top-level column `root` as a batch of that column,
// through the block cache.
arrow::RecordBatchPtr whole_column(const detail::DataFile& file, int root) {
  // Column 3 gets the file's key followed by "#column:3", which keeps it apart from the whole-file
  // entry (the bare key) and the one without columns ("#columns").
  const std::string key = file.key + "#column:" + std::to_string(root);
  // A cached null counts as a miss.
  if (auto hit = cache::CountedCache::get(block_cache(), key, "block_cache"); hit && *hit) return *hit;
  auto whole = decode_whole(file, std::vector<int>{root});
  if (!whole) return nullptr;
  // `whole_file` takes only column 0 of this batch, so anything but one column would lose or
  // misplace data there.
  if (whole->num_columns() != 1) {
    base::fail("Column {} of {} was decoded as {} columns", root, file.path, whole->num_columns());
  }
  block_cache().insert(key, whole);
  return whole;
}

// Every row of the data file as one batch, through the block cache: all columns, or
// only the top-level columns `roots` (sorted; a search's answer seldom needs the
// vectors, by far the largest column to decode), each of which is kept on its own so
// that reads of other column sets (and the warming of narrow columns) share it; null
// when the file yields no batch.
arrow::RecordBatchPtr whole_file(const detail::DataFile& file, const std::optional<std::vector<int>>& roots) {
  // An empty `roots` passes this branch by: there is no column to take the row count from, so it
  // has an entry of its own below.
  if (roots && !roots->empty()) {
    if (roots->size() == 1) return whole_column(file, roots->front());
    arrow::FieldVector fields;
    arrow::ArrayVector columns;
    std::int64_t rows = 0;
    for (int root : *roots) {
      auto part = whole_column(file, root);
      if (!part) return nullptr;
      // The parts may come from separate decodes and cache entries, so their row counts are
      // compared before they are joined. The first part has nothing to be compared with.
      if (!columns.empty() && part->num_rows() != rows) {
        base::fail("Columns of {} were decoded with {} and {} rows", file.path, rows, part->num_rows());
      }
      rows = part->num_rows();
      fields.push_back(part->schema()->field(0));
      columns.push_back(part->column(0));
    }
    if (columns.empty()) return nullptr;
    return arrow::RecordBatch::make(arrow::schema(std::move(fields)), std::move(columns), rows);
  }
  // Every column, or none of them (the rows' count alone).
  const std::string key = roots ? file.key + "#columns" : file.key;
  if (auto hit = cache::CountedCache::get(block_cache(), key, "block_cache"); hit && *hit) return *hit;
  auto whole = decode_whole(file, roots);
  if (whole) block_cache().insert(key, whole);
  return whole;
}

}  // namespace

void warm_narrow_columns(const HybridReader& reader) {
  detail::DataFile file = detail::open_data_file(reader, /*whole_small_files=*/false);
  const auto& meta = *file.entry->meta.metadata();
  const auto& schema = *file.entry->meta.schema();
  const auto limit = detail::read_way_limits().narrow_columns;
  std::uint64_t total = 0;
  for (int root = 0; root < schema.num_fields(); ++root) {
    if (!arrow::is_fixed_width(schema.field(root)->type()->id())) continue;
    const auto& cache = block_cache();
    // Asked again for each column, as the one decoded just before may have filled the cache.
    if (cache.weighted_size() >= cache.max_capacity()) return;
    // The footer lists leaf columns, and one top-level column may own several; the mask tells
    // which chunks belong to `root`.
    const auto read = parquet::ProjectionMask::roots(meta.schema(), std::vector<int>{root});
    std::uint64_t bytes = 0;
    for (int g = 0; g < meta.num_row_groups(); ++g) {
      const auto& chunks = meta.row_group(g).columns;
      for (std::size_t c = 0; c < chunks.size(); ++c) {
        if (!read.includes(static_cast<int>(c)) || !chunks[c].meta_data) continue;
        // A negative size in the footer counts as 0; cast as it is, it would wrap to a huge
        // number.
        bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(0, chunks[c].meta_data->total_uncompressed_size));
      }
    }
    // A column that does not fit is passed over without ending the loop. With a limit of 100 and
    // columns of 60, 50 and 30 bytes, the first and third are decoded.
    if (total + bytes > limit) continue;
    total += bytes;
    (void)whole_column(file, root);
  }
}

std::vector<ScoredBatch> read_segment_batches(std::vector<Hit> hits, const HybridReader& reader,
                                              arrow::SchemaPtr projection, const engine::ExprPtr& filter) {
  if (hits.empty()) return {};
  auto selected = std::make_shared<::Roaring>();
  std::unordered_map<std::uint32_t, float> distance;
  distance.reserve(hits.size());
  for (const Hit& h : hits) {
    // The bitmap holds 32-bit positions. Without this check 4294967296 would be cut to 0 and name
    // another row.
    if (h.position > std::numeric_limits<std::uint32_t>::max()) {
      base::fail("Row position {} of segment {} is out of range", h.position, reader.segment_id);
    }
    auto p = static_cast<std::uint32_t>(h.position);
    selected->add(p);
    distance[p] = h.distance;
  }
  hits.clear();
  auto deletes = detail::segment_deletes(reader);
  // Equality deletes need column values, so they are left to the steps after the read.
  if (deletes->positions && !deletes->positions->isEmpty()) *selected -= *deletes->positions;
  if (selected->isEmpty()) return {};

  const bool no_fields = projection && projection->num_fields() == 0;
  if (no_fields && !deletes->equality_keep) {
    std::vector<float> distances;
    distances.reserve(selected->cardinality());
    for (std::uint32_t p : *selected) distances.push_back(distance[p]);
    // Counted before the call below, whose arguments are evaluated in no fixed order while one of
    // them moves `distances` away.
    auto rows = static_cast<std::int64_t>(distances.size());
    return {with_distances(arrow::RecordBatch::make(arrow::schema({}), {}, rows), std::move(distances))};
  }

  // The footer only: the rows usually come from the block cache, and fetching a
  // small file's bytes first would copy the whole file for every search.
  detail::DataFile file = detail::open_data_file(reader, /*whole_small_files=*/false);
  const auto& meta = *file.entry->meta.metadata();
  const auto rows = static_cast<std::uint64_t>(meta.num_rows());
  // Checking the largest position covers them all; the bitmap is known not to be empty here.
  if (selected->maximum() >= rows) {
    base::fail("Row position {} is beyond the {} rows of segment {}", selected->maximum(), rows, reader.segment_id);
  }
  // Only the row groups that hold selected rows.
  std::vector<int> groups;
  // File position of the group's first row. With groups of 100, 100 and 50 rows and positions 120
  // and 130 selected, the first position at or after 0 is 120, outside group 0; group 1 (100 to
  // 199) holds it; from 200 on there is none, so only group 1 is kept.
  std::uint64_t start = 0;
  for (int g = 0; g < meta.num_row_groups(); ++g) {
    auto n = static_cast<std::uint64_t>(meta.row_group(g).num_rows);
    if (n > 0) {
      auto it = selected->begin();
      it.equalorlarger(static_cast<std::uint32_t>(start));
      if (it != selected->end() && *it < start + n) groups.push_back(g);
    }
    start += n;
  }

  // Small files, and middling ones read for many rows, are decoded whole once and kept
  // in the block cache; the selected rows are then picked from memory.
  const std::uint64_t size = file.entry->file_size;
  const std::uint64_t wanted = selected->cardinality();
  const auto& limits = detail::read_way_limits();
  // The bound is an eighth of the rows, rounded up: of 1000 rows, 124 wanted are few and 125 are
  // not; of 1001 rows, 125 are still few.
  bool ranged = size >= limits.ranged_from &&
                (wanted < rows / 8 + (rows % 8 != 0 ? 1 : 0) || size >= limits.always_ranged);
  arrow::SchemaPtr eval_schema;
  std::optional<std::vector<int>> roots;
  // Fills `eval_schema` before `roots`, since the filter's fields count among the columns to read.
  // Runs only where the in-memory way is possible; the stream works out its own columns.
  auto columns_read = [&] {
    if (!no_fields && filter) {
      eval_schema = arrow::schema(
          detail::filter_fields(filter, projection.get(), reader.table_schema.get(), *file.entry->meta.schema()));
    }
    // An empty projection gets this far only when there are equality deletes to check. It leaves
    // `roots` unset, which reads every column.
    if (projection && !no_fields) {
      roots = detail::read_roots(reader, *file.entry->meta.schema(), *projection, eval_schema.get(), *deletes);
      // Naming every column equals naming none; unset, the file is cached as one batch under its
      // own key.
      if (roots->size() == static_cast<std::size_t>(file.entry->meta.schema()->num_fields())) roots.reset();
    }
  };
  if (!ranged) {
    columns_read();
  } else if (projection && limits.narrow_columns > 0) {
    // A large file read for a few rows of its narrow columns: decoded whole once.
    columns_read();
    if (roots) {
      const auto read = parquet::ProjectionMask::roots(meta.schema(), *roots);
      std::uint64_t bytes = 0;
      // Sums all row groups, not just those in `groups`, because whole columns would be decoded.
      // Stops once the bound is passed, as the exact total no longer matters.
      for (int g = 0; g < meta.num_row_groups() && bytes <= limits.narrow_columns; ++g) {
        const auto& chunks = meta.row_group(g).columns;
        for (std::size_t c = 0; c < chunks.size(); ++c) {
          if (!read.includes(static_cast<int>(c)) || !chunks[c].meta_data) continue;
          bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(0, chunks[c].meta_data->total_uncompressed_size));
        }
      }
      ranged = bytes > limits.narrow_columns;
    }
  }
  if (!ranged) {
    // When the file yields no batch, control falls through to the stream below.
    if (auto whole = whole_file(file, roots)) {
      arrow::UInt32Builder indices;
      std::vector<std::uint64_t> positions;
      positions.reserve(wanted);
      // Indices and positions are filled in the same ascending order, so each taken row keeps its
      // file position through the finisher.
      for (std::uint32_t p : *selected) {
        indices.append(p);
        positions.push_back(p);
      }
      auto raw = arrow::compute::take_record_batch(*whole, *indices.finish());
      detail::BatchFinisher finisher;
      finisher.deletes = deletes;
      finisher.out_schema = projection;
      if (!no_fields && filter) {
        finisher.filter = filter;
        finisher.eval_schema = eval_schema;
      }
      auto [batch, kept] = finisher.finish(raw, std::move(positions));
      if (!batch) return {};
      std::vector<float> distances;
      distances.reserve(kept.size());
      for (std::uint64_t p : kept) distances.push_back(distance[static_cast<std::uint32_t>(p)]);
      return {with_distances(batch, std::move(distances))};
    }
  }

  ScanOptions options;
  options.row_groups = std::move(groups);
  // Moved only here, because the in-memory way above may still fall through to this one.
  options.projection = std::move(projection);
  options.selection = selected;
  options.filter = no_fields ? nullptr : filter;
  auto stream = stream_row_groups(reader, std::move(options));
  std::vector<ScoredBatch> out;
  while (true) {
    ScanBatch b = stream->next_with_positions();
    if (!b.batch) break;
    // An empty batch is passed over; only a null one ends the stream.
    if (b.batch->num_rows() == 0) continue;
    std::vector<float> distances;
    distances.reserve(b.positions.size());
    for (std::uint64_t p : b.positions) {
      auto it = distance.find(static_cast<std::uint32_t>(p));
      distances.push_back(it == distance.end() ? kMissingDistance : it->second);
    }
    out.push_back(with_distances(b.batch, std::move(distances)));
  }
  return out;
}

// The bitmap merges repeated ids, so the result can have fewer rows than `ids`: (7, 0.5), (3,
// 0.1), (7, 0.9) gives rows 3 and 7 with distances 0.1 and 0.9.
arrow::RecordBatchPtr read_rows_by_ids(const std::vector<std::pair<std::uint32_t, float>>& ids,
                                       const HybridReader& reader, arrow::SchemaPtr projection) {
  std::vector<Hit> hits;
  hits.reserve(ids.size());
  for (auto [position, value] : ids) hits.push_back({position, value});
  auto fetched = read_segment_batches(std::move(hits), reader, std::move(projection), nullptr);
  // Reached for an empty `ids` as well as when all the named rows are deleted.
  if (fetched.empty()) base::fail("No rows found for specified IDs");
  if (fetched.size() == 1) return fetched[0].batch;
  std::vector<arrow::RecordBatchPtr> batches;
  for (auto& f : fetched) batches.push_back(f.batch);
  return arrow::compute::concat_batches(batches[0]->schema(), batches);
}

}  // namespace vedirivire::core::reader::scan
