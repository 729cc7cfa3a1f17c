// The flush's segments: the buffered rows prepared into segments (joined, aligned to
// the table's schema, sorted, split by partition), written in parallel (a small one
// with its indexes), uploaded when the table is remote, and held by the segment stage
// until its commit (flush_commit.cpp).

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <shared_mutex>
#include <thread>

#include "core/partition/partition.h"
#include "core/segment/build.h"
#include "core/segment/data_file.h"
#include "core/segment/finish.h"
#include "core/table/handle/mod.h"
#include "core/table/index_config/index_config.h"
#include "core/table/write/flush_internal.h"
#include "core/table/write/write.h"
#include "core/table/write/write_schema.h"
#include "core/wal/crash_boundary.h"
#include "platform/arrow/compute/selection.h"
#include "platform/base/error.h"
#include "platform/base/location.h"
#include "platform/base/log.h"
#include "platform/base/uuid.h"
#include "platform/object_store/local.h"
#include "platform/object_store/object_store.h"
#include "platform/runtime/runtime.h"

namespace vedirivire::core::table::write {

using namespace detail;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPartSize = 8388608;
constexpr std::size_t kMaxParallelSegments = 64;

IndexSettings index_settings(const Table& table) {
  IndexSettings s;
  const auto& state = table.cells().index_state;
  {
    std::shared_lock lock(state.vector_column->lock);
    if (state.vector_column->name) s.vector_columns.push_back(*state.vector_column->name);
  }
  {
    std::shared_lock lock(state.index_configs->lock);
    s.configs = state.index_configs->by_column;
  }
  for (const auto& [column, algorithms] : s.configs) {
    for (const auto& a : algorithms) {
      if (index_config::index_category(a) == "vector" &&
          std::find(s.vector_columns.begin(), s.vector_columns.end(), column) == s.vector_columns.end()) {
        s.vector_columns.push_back(column);
      }
    }
  }
  s.primary_key = table.cells().primary_key_columns.get();
  s.auto_vector_column = state.auto_vector_column;
  return s;
}

}  // namespace

// ---- Batch preparation --------------------------------------------------------

namespace detail {

arrow::RecordBatchPtr concat_columns(const arrow::SchemaPtr& schema, const std::vector<arrow::RecordBatchPtr>& group) {
  std::int64_t rows = 0;
  for (const auto& b : group) rows += b->num_rows();
  const int columns = schema->num_fields();
  if (rows < 65536 || columns < 2) return arrow::compute::concat_batches(schema, group);
  for (const auto& b : group) {
    if (b->num_columns() != columns) return arrow::compute::concat_batches(schema, group);  // it reports the fault
  }
  arrow::ArrayVector joined(static_cast<std::size_t>(columns));
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(columns));
  std::atomic<int> next{0};
  auto work = [&] {
    for (int c; (c = next.fetch_add(1)) < columns;) {
      try {
        arrow::ArrayVector parts;
        for (const auto& b : group) {
          if (!b->column(c)->type()->equals(*schema->field(c)->type())) base::fail("column types differ");
          parts.push_back(b->column(c));
        }
        joined[static_cast<std::size_t>(c)] = arrow::compute::concat(parts);
      } catch (...) {
        failures[static_cast<std::size_t>(c)] = std::current_exception();
      }
    }
  };
  {
    std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(columns), rt::available_parallelism());
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  for (auto& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  return arrow::RecordBatch::make(schema, std::move(joined), rows);
}

}  // namespace detail

namespace {

std::vector<arrow::RecordBatchPtr> concat_or_keep(const arrow::SchemaPtr& schema,
                                                  std::vector<arrow::RecordBatchPtr> group) {
  if (group.size() < 2) return group;
  try {
    return {concat_columns(schema, group)};
  } catch (const base::Error&) {
    return group;  // batches that cannot be joined become segments of their own
  }
}

// Batches in runs of equal schemas, in their order.
std::vector<std::vector<arrow::RecordBatchPtr>> split_by_schema(std::vector<arrow::RecordBatchPtr> group) {
  std::vector<std::vector<arrow::RecordBatchPtr>> runs;
  for (auto& b : group) {
    auto it = std::find_if(runs.begin(), runs.end(), [&](const auto& r) {
      return r.front()->schema() == b->schema() || r.front()->schema()->equals(*b->schema(), true);
    });
    if (it == runs.end()) {
      runs.push_back({std::move(b)});
    } else {
      it->push_back(std::move(b));
    }
  }
  return runs;
}

bool has_sort_order(const Table& table) {
  auto order = table.sort_order();
  return order && !order->fields.empty();
}

std::vector<FlushUnit> prepare_units(const Table& table, const std::vector<arrow::RecordBatchPtr>& batches,
                                     std::int32_t format_version, std::int64_t& next_row_id, std::int64_t sequence) {
  // A sort order sorts each segment's rows as one batch; otherwise the batches stay
  // as they are and the segment writer takes them one after the other.
  const bool sorted = has_sort_order(table);
  // 1. Merge batches of equal schema.
  std::vector<std::pair<arrow::SchemaPtr, std::vector<arrow::RecordBatchPtr>>> groups;
  for (const auto& b : batches) {
    if (b->num_rows() == 0) continue;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
      return g.first == b->schema() || g.first->equals(*b->schema(), true);
    });
    if (it == groups.end()) {
      groups.push_back({b->schema(), {b}});
    } else {
      it->second.push_back(b);
    }
  }
  // 2.-3. Align to the table schema.
  arrow::SchemaPtr table_schema = table.schema();
  std::vector<arrow::RecordBatchPtr> aligned;
  for (auto& [schema, group] : groups) {
    auto joined = sorted ? concat_or_keep(schema, std::move(group)) : std::move(group);
    for (auto& b : joined) aligned.push_back(align_batch_to_schema(b, table_schema));
  }
  // 4.-5. Sort, split by partition, merge per partition.
  std::vector<std::pair<PartitionValues, std::vector<arrow::RecordBatchPtr>>> parts;
  for (const auto& b : aligned) {
    arrow::RecordBatchPtr ordered = sort_batch(table, b);
    for (auto& piece : partition::partition_values_for_batch(table.partition_spec(), ordered)) {
      if (piece.batch->num_rows() == 0) continue;
      auto it = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.first == piece.values; });
      if (it == parts.end()) {
        parts.push_back({std::move(piece.values), {piece.batch}});
      } else {
        it->second.push_back(piece.batch);
      }
    }
  }
  std::vector<FlushUnit> units;
  for (auto& [values, group] : parts) {
    std::vector<std::vector<arrow::RecordBatchPtr>> runs;
    if (sorted) {
      arrow::SchemaPtr schema = group.front()->schema();
      for (auto& b : concat_or_keep(schema, std::move(group))) runs.push_back({std::move(b)});
    } else {
      runs = split_by_schema(std::move(group));
    }
    for (auto& run : runs) {
      FlushUnit unit{std::move(run), values, std::nullopt};
      // 6. Row lineage.
      if (format_version >= 3) {
        unit.first_row_id = next_row_id;
        for (auto& b : unit.batches) {
          std::int64_t rows = b->num_rows();
          b = add_row_lineage_columns(table, b, sequence, next_row_id);
          next_row_id += rows;
        }
      }
      units.push_back(std::move(unit));
    }
  }
  return units;
}

// ---- Flush tasks --------------------------------------------------------------

FlushedSegment write_unit(const Table& table, const FlushUnit& unit, const std::string& table_path,
                          const std::vector<std::string>& bloom_columns, const IndexSettings* inline_indexes,
                          segment::SegmentSync sync) {
  std::string segment_id = "seg_" + base::uuid_v4();
  std::string ppath = partition::partition_path(table.partition_spec(), unit.values);
  // The indexes of a small segment are built while its data file is written; their
  // bundle is stored while the commit writes its manifests.
  std::optional<rt::JoinHandle<BuiltIndexes>> indexes;
  // Waited for whatever happens to the data file: the build refers to the unit.
  struct Join {
    std::optional<rt::JoinHandle<BuiltIndexes>>& handle;
    ~Join() {
      if (!handle) return;
      try {
        handle->join();
      } catch (...) {
        // The data file's failure is the one reported; the segment is not committed.
      }
    }
  };
  Join pending{indexes};
  if (inline_indexes) {
    std::string data_path = (ppath.empty() ? "" : ppath + "/") + segment_id + ".parquet";
    indexes = rt::spawn_blocking([&table, &unit, inline_indexes, &table_path, ppath, data_path, segment_id] {
      arrow::RecordBatchPtr rows = unit.batches.size() == 1
                                       ? unit.batches.front()
                                       : concat_columns(unit.batches.front()->schema(), unit.batches);
      return build_indexes_of(table, rows, *inline_indexes, table_path, ppath, data_path, segment_id,
                              /*hold_bundle=*/true);
    });
  }
  std::string dir = base::join_path(table_path, ppath);
  if (!base::is_remote_location(dir)) {
    object_store::make_directories(dir);  // the segment write checks again and reports
  }
  segment::SegmentDescriptor descriptor;
  descriptor.location = dir;
  descriptor.segment_id = segment_id;
  segment::SegmentIndexBuilder builder(std::move(descriptor));
  builder.store = table.store();
  builder.indexed_columns = bloom_columns;
  FlushedSegment out;
  std::vector<metadata::IndexFile> index_files;  // the inline build's, once it succeeded
  {
    segment::write_segment_file(builder, unit.batches, sync);
    if (indexes) {
      auto handle = std::move(*indexes);
      indexes.reset();
      try {
        BuiltIndexes built = handle.join();
        if (built.bundle) {
          out.bundle_put = rt::spawn_blocking([store = table.store(), bundle = std::move(*built.bundle)]() mutable {
            return segment::store_bundle(store, std::move(bundle), /*offer=*/true);
          });
        }
        index_files = std::move(built.files);
        out.indexed = true;
      } catch (const std::exception&) {
        // As a background build that fails: the segment goes without indexes and is
        // searched row by row.
        base::log::error(kWriteTarget, "Index building failed for segment {}", segment_id);
      }
    }
  }
  out.entry = builder.manifest_entry();
  if (out.indexed) out.entry.index_files = std::move(index_files);
  out.entry.first_row_id = unit.first_row_id;
  out.entry.partition_values = unit.values;
  out.local_files = builder.generated_files.get();
  out.segment_id = std::move(segment_id);
  out.batches = unit.batches;
  out.values = unit.values;
  return out;
}

std::size_t flush_parallelism(const Table& table) {
  std::size_t limit = table.query_config().max_parallel_segments.value_or(0);
  if (limit == 0) limit = rt::available_parallelism();
  if (limit == 0) limit = 16;
  return std::min(limit, kMaxParallelSegments);
}

// Every unit's outcome; the first failure (in completion order) is rethrown after
// all tasks have ended.
std::vector<FlushedSegment> run_flush_tasks(const Table& table, const std::vector<FlushUnit>& units,
                                            const std::string& table_path, const std::vector<std::string>& bloom,
                                            const IndexSettings* inline_indexes, segment::SegmentSync sync) {
  const std::uint64_t inline_rows = inline_indexes ? inline_index_max_rows() : 0;
  const std::size_t limit = flush_parallelism(table);
  std::deque<rt::JoinHandle<FlushedSegment>> running;
  std::vector<FlushedSegment> done;
  std::exception_ptr failure;
  auto collect = [&] {
    try {
      done.push_back(running.front().join());
    } catch (const base::Error&) {
      if (!failure) failure = std::current_exception();
    } catch (const std::exception& e) {
      if (!failure) {
        failure = std::make_exception_ptr(
            base::Error(rt::exception_text(std::current_exception())).add_context("Flush task panicked"));
      }
      (void)e;
    }
    running.pop_front();
  };
  for (const auto& unit : units) {
    if (running.size() >= limit) collect();
    std::uint64_t rows = 0;
    for (const auto& b : unit.batches) rows += static_cast<std::uint64_t>(b->num_rows());
    const IndexSettings* settings = rows > 0 && rows <= inline_rows ? inline_indexes : nullptr;
    running.push_back(rt::spawn_blocking([&table, &unit, &table_path, &bloom, settings, sync] {
      return write_unit(table, unit, table_path, bloom, settings, sync);
    }));
  }
  while (!running.empty()) collect();
  if (failure) {
    // The segments written beside the failed one are staged nowhere.
    for (const auto& seg : done) {
      for (const auto& f : seg.local_files) {
        std::error_code ec;
        fs::remove(f, ec);  // best effort: a file no manifest names is never read
      }
    }
    std::rethrow_exception(failure);
  }
  return done;
}

// ---- Staged upload ------------------------------------------------------------

void upload_staged(const Table& table, const std::vector<std::pair<std::string, std::string>>& staged) {
  for (const auto& entry : staged) {
    const std::string& local = entry.first;
    const std::string& key = entry.second;
    std::ifstream in(local, std::ios::binary);
    if (!in) {
      throw base::Error::from(base::IoError::from_errno(errno))
          .add_context("Failed to open local staged file for upload: " + local);
    }
    auto upload = base::with_context("Failed to initiate multipart upload to {}", key, [&] {
      return table.store()->put_multipart_opts(object_store::Path::parse(key), {});
    });
    std::vector<char> buffer(kPartSize);
    std::uint64_t sent = 0;
    for (;;) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      std::streamsize n = in.gcount();
      if (in.bad()) {
        throw base::Error::from(base::IoError::from_errno(EIO))
            .add_context("Failed to read local staged file: " + local);
      }
      if (n <= 0) break;
      base::with_context("Failed to upload part to {}", key, [&] {
        upload->put_part(object_store::Bytes(std::string(buffer.data(), static_cast<std::size_t>(n))));
      });
      sent += static_cast<std::uint64_t>(n);
      if (in.eof()) break;
    }
    base::with_context("Failed to complete multipart upload to {}", key, [&] { upload->complete(); });
    base::log::info(kWriteTarget, "Successfully uploaded staged file {} ({} bytes) to {}", local, sent, key);
    std::error_code ec;
    fs::remove(local, ec);  // a leftover local copy is harmless
  }
}

}  // namespace

void SegmentStage::check_base_with(std::function<void(std::uint64_t, const metadata::Manifest&)> check) {
  state_->check_base = std::move(check);
}

SegmentStage::SegmentStage(const Table& table, bool keep_rows) : table_(table) {
  TableCells& cells = table.cells();
  manifest::ManifestManager manager(table.store(), "", table.location());
  check_opened_table(table, manager);
  const std::int32_t format_version = cells.format_version.load();
  std::uint64_t version = 0;
  std::int64_t next_row_id = 0;
  if (format_version >= 3) {
    manifest::ManifestSnapshot snapshot = manager.latest();
    version = snapshot.version;
    for (const auto& e : snapshot.entries) {
      if (e.first_row_id) next_row_id = std::max(next_row_id, *e.first_row_id + e.record_count);
    }
  } else {
    // Without row lineage only the version number is needed, not every entry.
    version = manager.load_latest_to_write().second;
  }
  state_ = std::make_unique<State>(std::move(manager));
  State& st = *state_;
  st.keep_rows = keep_rows;
  st.format_version = format_version;
  st.next_row_id = next_row_id;
  st.first_row_id = st.next_row_id;
  st.sequence = static_cast<std::int64_t>(version);
  st.table_path = base::local_path_of(table.location());
  st.remote = base::is_remote_location(table.location());
  if (!st.remote) {
    if (std::error_code ec = object_store::make_directories(st.table_path)) {
      throw base::Error::from(base::IoError::from_errno(ec.value()));
    }
  }
  st.settings = index_settings(table);
  // Configured indexes (bitmaps, text, graphs) need the segment's index build too.
  st.needs_indexes = st.settings.auto_vector_column || !st.settings.primary_key.empty() ||
                     !st.settings.vector_columns.empty() || !st.settings.configs.empty();
}

SegmentStage::~SegmentStage() = default;

std::uint64_t SegmentStage::rows() const { return state_->added_rows; }

void SegmentStage::add(const std::vector<arrow::RecordBatchPtr>& batches) {
  std::shared_ptr<Pending> pending = prepare(batches);
  write(*pending);
  record(*pending);
}

std::shared_ptr<SegmentStage::Pending> SegmentStage::prepare(const std::vector<arrow::RecordBatchPtr>& batches) {
  State& st = *state_;
  auto pending = std::make_shared<Pending>();
  pending->units = prepare_units(table_, batches, st.format_version, st.next_row_id, st.sequence);
  return pending;
}

// A local table's segment files are synced together by the commit; a staged file of a
// remote table is synced before its upload.
namespace {
segment::SegmentSync stage_sync(bool remote) {
  return remote ? segment::SegmentSync::now : segment::SegmentSync::by_commit;
}
}  // namespace

void SegmentStage::write(Pending& pending) const {
  if (pending.units.empty()) return;
  const State& st = *state_;
  pending.segments = run_flush_tasks(table_, pending.units, st.table_path, st.settings.primary_key,
                                     st.needs_indexes ? &st.settings : nullptr, stage_sync(st.remote));
  // The rows are in their files: what does not keep them lets them go before the
  // segments are staged.
  for (auto& unit : pending.units) unit.batches.clear();
  if (!st.keep_rows) {
    for (auto& seg : pending.segments) seg.batches.clear();
  }
}

void SegmentStage::record(Pending& pending) {
  if (pending.units.empty()) return;
  State& st = *state_;
  const Table& table = table_;
  const segment::SegmentSync sync = stage_sync(st.remote);
  std::vector<FlushedSegment> segments = std::move(pending.segments);
  pending.segments.clear();
  pending.units.clear();

  std::vector<std::pair<std::string, std::string>> staged;
  for (auto& seg : segments) {
    std::string ppath = partition::partition_path(table.partition_spec(), seg.values);
    if (!ppath.empty()) {
      seg.entry.file_path = ppath + "/" + seg.entry.file_path;
      // Indexes built beside the data file carry their table-relative paths already.
      if (!seg.indexed) {
        for (auto& f : seg.entry.index_files) f.file_path = ppath + "/" + f.file_path;
      }
    }
    for (const auto& local : seg.local_files) {
      std::string name = fs::path(local).filename().string();
      staged.emplace_back(local, ppath.empty() ? name : ppath + "/" + name);
      st.written.push_back(st.remote ? staged.back().second : local);
      if (sync == segment::SegmentSync::by_commit) {
        // Beside the rest of the write: its writeback is under way already, and the
        // commit then waits for the last files' syncs only.
        st.syncs.push_back(rt::spawn_blocking([local] {
          rt::BlockingRegion region;
          segment::sync_segment_files({local});
        }));
      }
    }
    st.entries.push_back(seg.entry);
    if (seg.bundle_put) st.bundle_puts.push_back(std::move(*seg.bundle_put));
    st.added_rows += static_cast<std::uint64_t>(seg.entry.record_count);
    if (seg.indexed) {
      st.indexed.push_back(seg.entry);
    } else if (st.needs_indexes) {
      st.builds.push_back({seg.entry, st.keep_rows ? std::move(seg.batches) : std::vector<arrow::RecordBatchPtr>{},
                           seg.values, seg.segment_id});
    }
  }

  crash::check(crash::CrashBoundary::DataUpload);
  if (st.remote) upload_staged(table, staged);
}

void SegmentStage::discard() {
  State& st = *state_;
  // The files go once nothing syncs them any more.
  for (auto& sync : st.syncs) {
    try {
      sync.join();
    } catch (...) {
      // Given up anyway: the write's own failure is the one reported.
    }
  }
  st.syncs.clear();
  for (const auto& f : st.written) {
    if (st.remote) {
      try {
        table_.store()->delete_object(object_store::Path::parse(f));
      } catch (const base::Error&) {
        // Best effort: a file no manifest names is never read.
      }
    } else {
      std::error_code ec;
      fs::remove(f, ec);  // best effort, as above
    }
  }
  st.written.clear();
  st.entries.clear();
  st.builds.clear();
  st.indexed.clear();
  st.bundle_puts.clear();
  st.offered.clear();
}

void check_opened_table(const Table& table, const manifest::ManifestManager& manager) {
  const std::string& opened = table.cells().opened_identity;
  if (opened.empty() || manager.identity().empty() || manager.identity() == opened) return;
  base::fail("Table '{}' was dropped and created again by another process since this handle opened it: "
             "nothing was written",
             table.location());
}

}  // namespace vedirivire::core::table::write
