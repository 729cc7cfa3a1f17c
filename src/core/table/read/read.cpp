#include "core/table/read/read.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/cache/caches.h"
#include "core/manifest/manager/reader_holds.h"
#include "core/metadata/arrow_schema.h"
#include "core/planner/prepare.h"
#include "core/planner/prune.h"
#include "core/query/driver.h"
#include "core/reader/apply_filter.h"
#include "core/reader/filter/filter.h"
#include "core/reader/scan/stream.h"
#include "core/table/read/read_internal.h"
#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/engine/common/dfschema.h"
#include "platform/engine/logical/expr.h"
#include "platform/engine/physical/expr.h"
#include "platform/runtime/runtime.h"
#include "telemetry/metrics.h"

namespace vedirivire::core::table::read {
namespace detail {

engine::ExprPtr unqualified(const engine::ExprPtr& filter) {
  if (!filter) return nullptr;
  return engine::transform_up(filter,
                              [](const engine::ExprPtr& e) -> engine::ExprPtr {
                                if (e->kind != engine::ExprKind::Column || !e->column.relation) return nullptr;
                                return engine::col(engine::Column::from_name(e->column.name));
                              })
      .expr;
}

arrow::RecordBatchPtr filter_rows(const arrow::RecordBatchPtr& batch, const engine::ExprPtr& filter) {
  if (!filter) return batch;
  return reader::filter_batch_by_expr(batch, unqualified(filter));
}

std::vector<bool> filter_truth(const arrow::RecordBatch& batch, const engine::ExprPtr& filter) {
  std::vector<bool> out(static_cast<std::size_t>(batch.num_rows()), true);
  if (!filter) return out;
  auto mask = reader::filter_keep_mask(batch, unqualified(filter));
  for (std::int64_t i = 0; i < batch.num_rows(); ++i) out[static_cast<std::size_t>(i)] = mask->value(i);
  return out;
}

arrow::RecordBatchPtr project(const arrow::RecordBatchPtr& batch,
                              const std::optional<std::vector<std::string>>& columns) {
  if (!columns) return batch;
  std::vector<int> positions;
  for (const auto& name : *columns) {
    int index = batch->schema()->field_index(name);
    if (index >= 0) positions.push_back(index);
  }
  return batch->project(positions);
}

arrow::RecordBatchPtr align(const arrow::RecordBatchPtr& batch, const arrow::SchemaPtr& schema) {
  if (!schema || batch->schema()->equals(*schema)) return batch;
  arrow::ArrayVector columns;
  for (const auto& field : schema->fields()) {
    auto column = batch->column_by_name(field->name());
    columns.push_back(column ? column : arrow::make_null_array(field->type(), batch->num_rows()));
  }
  try {
    return arrow::RecordBatch::make(schema, std::move(columns), batch->num_rows());
  } catch (const std::exception&) {
    // A column of another type than the table's: the batch keeps its own schema.
    return batch;
  }
}

manifest::ManifestSnapshot load_snapshot(const Table& table) {
  manifest::ManifestManager manager(table.store(), "", table.location());
  return base::with_context("Failed to load the table's manifest", [&] { return manager.latest(); });
}

std::uint64_t latest_version(const Table& table) {
  manifest::ManifestManager manager(table.store(), "", table.location());
  if (auto cached = cache::latest_version_cache().get(manager.latest_version_key())) return *cached;
  return base::with_context("Failed to load the table's manifest", [&] { return manager.load_latest().second; });
}

std::shared_ptr<const SegmentView> held_view(const Table& table, std::shared_ptr<const SegmentView> view) {
  if (!view) return view;
  struct Held {
    std::shared_ptr<const SegmentView> view;
    manifest::VersionHold hold;
  };
  const SegmentView* raw = view.get();
  auto held = std::make_shared<Held>(Held{std::move(view), manifest::hold_version(table.location(), raw->snapshot.version)});
  return std::shared_ptr<const SegmentView>(std::move(held), raw);
}

std::shared_ptr<const SegmentView> segment_view(const Table& table) {
  const std::uint64_t version = latest_version(table);
  arrow::SchemaPtr schema = table.schema();
  auto& slot = table.cells().segment_view;
  if (auto kept = slot.get(); kept && kept->snapshot.version == version && kept->schema == schema) {
    return held_view(table, std::move(kept));
  }
  auto view = std::make_shared<SegmentView>();
  view->snapshot = load_snapshot(table);
  view->schema = schema;
  view->readers.reserve(view->snapshot.entries.size());
  view->keys.reserve(view->snapshot.entries.size());
  for (const auto& entry : view->snapshot.entries) {
    view->readers.push_back(segment_reader(table, entry));
    view->keys.push_back(search::segment_key(entry.file_path));
    view->by_key.try_emplace(view->keys.back(), view->keys.size() - 1);
  }
  std::shared_ptr<const SegmentView> shared = std::move(view);
  // A slower read that loaded an older version does not replace a newer view.
  std::unique_lock lock(slot.lock);
  if (!slot.value || slot.value->snapshot.version <= shared->snapshot.version) slot.value = shared;
  return held_view(table, std::move(shared));
}

const metadata::Schema* current_schema(const metadata::Manifest& manifest) {
  for (const auto& s : manifest.schemas) {
    if (s.schema_id == manifest.current_schema_id) return &s;
  }
  return nullptr;
}

reader::HybridReader segment_reader(const Table& table, const metadata::ManifestEntry& entry) {
  return query::segment_reader(query::TableAccess{table.store(), table.location(), table.schema()}, entry);
}

arrow::SchemaPtr output_schema(const arrow::SchemaPtr& table_schema,
                               const std::optional<std::vector<std::string>>& columns) {
  if (!columns) return table_schema;
  arrow::FieldVector fields;
  for (const auto& name : *columns) {
    int index = table_schema->field_index(name);
    if (index >= 0) fields.push_back(table_schema->field(index));
  }
  return arrow::schema(std::move(fields));
}

std::vector<arrow::RecordBatchPtr> buffer_snapshot(const Table& table) {
  // Rows of a flush past its commit point are read from its version once it has let
  // them go here; taken meanwhile they would be read from both.
  vedirivire::core::table::detail::await_released_flushes(table.cells());
  const auto& buffer = table.cells().write_buffer;
  std::shared_lock lock(buffer.lock);
  std::vector<arrow::RecordBatchPtr> out;
  out.reserve(buffer.value.size());
  for (const auto& entry : buffer.value) out.push_back(entry.batch);
  return out;
}

arrow::RecordBatchPtr with_distance(const arrow::RecordBatchPtr& batch, const std::vector<float>& distances) {
  arrow::Float32Builder b;
  for (float d : distances) b.append(d);
  arrow::FieldVector fields = batch->schema()->fields();
  fields.push_back(arrow::field("distance", arrow::float32(), false));
  arrow::ArrayVector columns = batch->columns();
  columns.push_back(b.finish());
  return arrow::RecordBatch::make(arrow::schema(std::move(fields)), std::move(columns), batch->num_rows());
}

namespace {
class BatchesStream final : public ScanStream {
 public:
  explicit BatchesStream(std::vector<arrow::RecordBatchPtr> batches) : batches_(std::move(batches)) {}
  std::optional<ScanItem> next() override {
    if (next_ >= batches_.size()) return std::nullopt;
    return ScanItem{batches_[next_++], nullptr};
  }

 private:
  std::vector<arrow::RecordBatchPtr> batches_;
  std::size_t next_ = 0;
};
}  // namespace

ScanStreamPtr batches_stream(std::vector<arrow::RecordBatchPtr> batches) {
  return std::make_unique<BatchesStream>(std::move(batches));
}

}  // namespace detail

namespace {

using detail::kTarget;

// The segments of a plain read, at most `limit` read at once ahead of the reader,
// handed on in the order their reads finish (each segment's batches together); then
// the unflushed rows. A failed segment is one error item at its place.
class PlainReadStream final : public ScanStream {
 public:
  PlainReadStream(Table table, std::vector<metadata::ManifestEntry> segments, std::uint64_t version,
                  std::optional<std::vector<std::string>> columns, engine::ExprPtr filter,
                  std::optional<metadata::Schema> schema, std::size_t limit,
                  std::vector<arrow::RecordBatchPtr> buffered)
      : table_(std::move(table)),
        segments_(std::move(segments)),
        version_(version),
        columns_(std::move(columns)),
        filter_(std::move(filter)),
        schema_(std::move(schema)),
        limit_(std::max<std::size_t>(1, limit)),
        buffered_(std::move(buffered)) {}

  ~PlainReadStream() override {
    // Reads not yet started are dropped; running ones finish on their own.
    for (auto& h : handles_) h.abort();
  }

  std::optional<ScanItem> next() override {
    while (true) {
      if (current_next_ < current_.size()) return ScanItem{current_[current_next_++], nullptr};
      start_reads();
      if (running_ > 0) {
        Finished::Result result;
        {
          std::unique_lock lock(finished_->lock);
          if (finished_->results.empty()) {
            // The reads may be queued on this thread's own pool: let it add a worker.
            rt::BlockingRegion region;
            finished_->ready.wait(lock, [&] { return !finished_->results.empty(); });
          }
          result = std::move(finished_->results.front());
          finished_->results.pop_front();
        }
        --running_;
        current_.clear();
        current_next_ = 0;
        if (result.error) return ScanItem{nullptr, result.error};
        current_ = std::move(result.batches);
        continue;
      }
      if (buffered_next_ < buffered_.size()) return ScanItem{buffered_[buffered_next_++], nullptr};
      return std::nullopt;
    }
  }

 private:
  // Segment reads that have finished, in the order they finished.
  struct Finished {
    struct Result {
      std::vector<arrow::RecordBatchPtr> batches;
      std::exception_ptr error;
    };
    std::mutex lock;
    std::condition_variable ready;
    std::deque<Result> results;
  };

  void start_reads() {
    while (running_ < limit_ && next_segment_ < segments_.size()) {
      // The task owns what it reads: a dropped stream leaves running reads behind.
      handles_.push_back(rt::spawn_blocking([finished = finished_, table = table_, entry = segments_[next_segment_++],
                                             version = version_, columns = columns_, filter = filter_,
                                             schema = schema_] {
        Finished::Result result;
        try {
          result.batches = read_segment_expr(table, entry, version, columns, filter, schema ? &*schema : nullptr);
        } catch (...) {
          result.error = std::current_exception();
        }
        std::lock_guard lock(finished->lock);
        finished->results.push_back(std::move(result));
        finished->ready.notify_one();
      }));
      ++running_;
    }
  }

  Table table_;
  std::vector<metadata::ManifestEntry> segments_;
  std::uint64_t version_;
  std::optional<std::vector<std::string>> columns_;
  engine::ExprPtr filter_;
  std::optional<metadata::Schema> schema_;
  std::size_t limit_;
  std::vector<arrow::RecordBatchPtr> buffered_;
  std::size_t next_segment_ = 0;
  std::shared_ptr<Finished> finished_ = std::make_shared<Finished>();
  std::vector<rt::JoinHandle<void>> handles_;
  std::size_t running_ = 0;
  std::vector<arrow::RecordBatchPtr> current_;
  std::size_t current_next_ = 0;
  std::size_t buffered_next_ = 0;
};

std::string debug_columns(const std::optional<std::vector<std::string>>& columns) {
  if (!columns) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < columns->size(); ++i) out += (i ? ", \"" : "\"") + (*columns)[i] + "\"";
  return out + "])";
}

std::string debug_config(const QueryConfig& c) {
  auto opt = [](const auto& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };
  return fmt::format(
      "QueryConfig {{ max_parallel_readers: {}, max_parallel_segments: {}, hnsw_max_load_parallelism: {}, rrf_k: {}, "
      "query_timeout_secs: {}, max_result_rows: {} }}",
      opt(c.max_parallel_readers), opt(c.max_parallel_segments), opt(c.hnsw_max_load_parallelism), opt(c.rrf_k),
      opt(c.query_timeout_secs), opt(c.max_result_rows));
}

}  // namespace

namespace {
std::mutex& selector_lock() {
  static std::mutex m;
  return m;
}
// The filter module's index answers by default: scalar and text indexes narrow the
// rows to decode, bloom filters rule segments out; the filter still decides.
SegmentRowSelector& selector() {
  static SegmentRowSelector s = [](const reader::HybridReader& segment, const engine::ExprPtr& filter) {
    return reader::filter::select_segment_rows(segment, filter);
  };
  return s;
}
}  // namespace

void set_segment_row_selector(SegmentRowSelector s) {
  std::lock_guard l(selector_lock());
  selector() = std::move(s);
}

std::size_t reader_concurrency(const QueryConfig& config) {
  std::uint64_t n = 0;
  if (config.max_parallel_readers) {
    n = *config.max_parallel_readers;
  } else if (auto env = query::concurrency_setting()) {
    n = *env;
  } else {
    n = rt::available_parallelism();
    if (n == 0) n = 4;
  }
  // No slot would let no segment read start.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, 64));
}

std::vector<arrow::RecordBatchPtr> unflushed_batches(const Table& table) { return detail::buffer_snapshot(table); }

std::uint64_t newest_version(const Table& table) { return detail::latest_version(table); }

std::vector<arrow::RecordBatchPtr> buffered_batches(const Table& table, const engine::ExprPtr& filter,
                                                    const std::optional<std::vector<std::string>>& columns) {
  return buffered_batches(detail::buffer_snapshot(table), filter, columns);
}

std::vector<arrow::RecordBatchPtr> buffered_batches(const std::vector<arrow::RecordBatchPtr>& buffered,
                                                    const engine::ExprPtr& filter,
                                                    const std::optional<std::vector<std::string>>& columns) {
  std::vector<arrow::RecordBatchPtr> out;
  for (const auto& entry : buffered) {
    arrow::RecordBatchPtr batch = entry;
    if (filter) {
      batch = detail::filtering_unflushed([&] { return detail::filter_rows(batch, filter); });
      if (batch->num_rows() == 0) continue;
    }
    out.push_back(detail::project(batch, columns));
  }
  return out;
}

std::vector<arrow::RecordBatchPtr> read_segment_expr(const Table& table, const metadata::ManifestEntry& entry,
                                                     std::uint64_t manifest_version,
                                                     const std::optional<std::vector<std::string>>& columns,
                                                     const engine::ExprPtr& expr,
                                                     const metadata::Schema* table_schema) {
  (void)table_schema;  // the scan reader takes it for equality deletes once it applies them
  base::log::debug(kTarget, "read_segment_expr entry={} manifest_version={} columns={} expr={}", entry.file_path,
                   manifest_version, debug_columns(columns), expr ? "Some(" + expr->to_string() + ")" : "None");
  // The scan applies the segment's deletes, reads the filter's columns besides the
  // projected ones (a column the file predates reads as nulls), skips row groups
  // whose statistics rule the filter out and keeps only rows where it is true.
  reader::scan::ScanOptions options;
  options.projection = detail::output_schema(table.schema(), columns);
  options.filter = detail::unqualified(expr);
  options.prune = expr != nullptr;
  auto segment = detail::segment_reader(table, entry);
  if (expr) {
    SegmentRowSelector select;
    {
      std::lock_guard l(selector_lock());
      select = selector();
    }
    // An index narrows the rows to decode; the filter still decides which stay.
    if (select) options.selection = select(segment, options.filter);
  }
  // Phases: opening the stream ("setup"), reading it ("decode") and, with a filter,
  // the filter's share of that reading ("filter").
  using Clock = std::chrono::steady_clock;
  auto since = [](Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); };
  auto& phases = telemetry::metrics::read_phase_seconds();
  auto start = Clock::now();
  auto stream = base::with_context("Failed to read segment {}", entry.file_path,
                                   [&] { return reader::scan::stream_row_groups(segment, std::move(options)); });
  phases.with_label_value("setup").observe(since(start));
  start = Clock::now();
  std::vector<arrow::RecordBatchPtr> out;
  while (auto batch = stream->next()) {
    if (batch->num_rows() > 0 || !expr) out.push_back(std::move(batch));
  }
  const double reading = since(start), filtering = stream->filter_seconds();
  phases.with_label_value("decode").observe(std::max(reading - filtering, 0.0));
  if (expr) phases.with_label_value("filter").observe(filtering);
  return out;
}

ScanStreamPtr read_stream_with_config(const Table& table, const std::optional<std::string>& filter_str,
                                      engine::ExprPtr filter_expr,
                                      std::optional<std::vector<VectorSearchParams>> vector_filters,
                                      const std::optional<std::vector<std::string>>& columns,
                                      const QueryConfig& config) {
  // One view of the table: the manifest version and the unflushed rows taken
  // together. A flush that commits in between moves rows from the buffer into a
  // new version, so the pair is taken again until the version stands still.
  std::shared_ptr<const detail::SegmentView> view;
  std::vector<arrow::RecordBatchPtr> buffer;
  for (int attempt = 0;; ++attempt) {
    view = detail::segment_view(table);
    buffer = detail::buffer_snapshot(table);
    if (attempt == 4 || detail::latest_version(table) == view->snapshot.version) break;
  }
  const manifest::ManifestSnapshot& snapshot = view->snapshot;

  std::vector<metadata::ManifestEntry> segments;
  if (filter_expr || vector_filters) {
    arrow::SchemaPtr schema = table.schema();
    segments = planner::prune_segments(snapshot.entries, filter_expr, vector_filters ? &*vector_filters : nullptr,
                                       planner::CastPolicy{schema.get()});
  } else {
    segments = snapshot.entries;
  }

  if (vector_filters) {
    if (filter_expr) {
      if (auto hybrid =
              detail::hybrid_read(table, view, buffer, filter_str, filter_expr, *vector_filters, columns, config)) {
        return std::move(*hybrid);
      }
    }
    return detail::vector_read(table, segments, buffer, filter_expr, *vector_filters, columns, config);
  }

  // The plain road: every segment, then the unflushed rows, aligned to the table's
  // current schema, filtered (a filter that cannot be evaluated is an error, never
  // a silent loss of rows) and projected.
  arrow::SchemaPtr schema = table.schema();
  std::vector<arrow::RecordBatchPtr> buffered;
  for (const auto& b : buffer) {
    arrow::RecordBatchPtr batch = detail::align(b, schema);
    if (filter_expr) {
      batch = detail::filtering_unflushed([&] { return detail::filter_rows(batch, filter_expr); });
      if (batch->num_rows() == 0) continue;
    }
    buffered.push_back(detail::project(batch, columns));
  }
  std::optional<metadata::Schema> current;
  if (const auto* s = detail::current_schema(snapshot.manifest)) current = *s;
  return std::make_unique<PlainReadStream>(table, std::move(segments), snapshot.version, columns, filter_expr,
                                           std::move(current), reader_concurrency(config), std::move(buffered));
}

std::vector<arrow::RecordBatchPtr> read_with_config(const Table& table, const std::optional<std::string>& filter_str,
                                                    std::optional<std::vector<VectorSearchParams>> vector_filters,
                                                    const std::optional<std::vector<std::string>>& columns,
                                                    QueryConfig config) {
  std::string vectors = "None";
  if (vector_filters) {
    vectors = "Some([";
    for (std::size_t i = 0; i < vector_filters->size(); ++i) vectors += (i ? ", " : "") + (*vector_filters)[i].debug();
    vectors += "])";
  }
  base::log::Span span(kTarget, "read_with_config_async",
                       {{"filter_str", filter_str ? "Some(\"" + *filter_str + "\")" : "None"},
                        {"vector_filters", vectors},
                        {"columns", debug_columns(columns)},
                        {"config", debug_config(config)}});
  engine::ExprPtr filter_expr;
  if (filter_str) filter_expr = planner::prepare_read(table.schema(), *filter_str);
  auto stream = read_stream_with_config(table, filter_str, filter_expr, std::move(vector_filters), columns, config);
  std::vector<arrow::RecordBatchPtr> batches;
  std::exception_ptr first_error;
  while (auto item = stream->next()) {
    if (item->error) {
      if (!first_error) first_error = item->error;
    } else if (!first_error) {
      batches.push_back(std::move(item->batch));
    }
  }
  if (first_error) std::rethrow_exception(first_error);
  return batches;
}

std::vector<arrow::RecordBatchPtr> read_batches(const Table& table, const std::optional<std::string>& filter_str,
                                                std::optional<std::vector<VectorSearchParams>> vector_filters,
                                                const std::optional<std::vector<std::string>>& columns) {
  base::log::Span span(kTarget, "read_async");
  return read_with_config(table, filter_str, std::move(vector_filters), columns, table.query_config());
}

void follow_committed_schema(const Table& table) {
  const std::uint64_t version = detail::latest_version(table);
  if (version == 0) return;
  auto& cells = table.cells();
  std::lock_guard lock(cells.schema_follow_lock);
  if (cells.schema_followed_version == version) return;
  {
    std::shared_lock buffered(cells.write_buffer.lock);
    // Rows of this handle not yet written are of its own columns.
    if (!cells.write_buffer.value.empty()) return;
  }
  manifest::ManifestManager manager(table.store(), "", table.location());
  metadata::Manifest manifest = manager.load_version(version);
  const metadata::Schema* in_force = nullptr;
  for (const auto& s : manifest.schemas) {
    if (s.schema_id == manifest.current_schema_id) in_force = &s;
  }
  if (in_force != nullptr) {
    auto committed = metadata::iceberg_to_arrow(in_force->fields, manifest.schemas);
    if (!committed->equals(*table.schema())) {
      base::log::info(kTarget, "Table '{}' has columns committed elsewhere; reading them", table.location());
      cells.schema.set(committed);
    }
  }
  cells.schema_followed_version = version;
}

}  // namespace vedirivire::core::table::read
