// The index backfill: segments written before an index was configured get its files.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/block_in_place.h"
#include "platform/runtime/request_token.h"
#include "core/index/build_inverted/build_inverted.h"
#include "core/manifest/commit/commit.h"
#include "core/manifest/manager/manager.h"
#include "core/query/driver.h"
#include "core/reader/deletes/paths.h"
#include "core/reader/hybrid_reader.h"
#include "core/reader/scan/stream.h"
#include "core/segment/build.h"
#include "core/segment/finish.h"
#include "core/table/handle/drop_guard.h"
#include "core/table/handle/mod.h"
#include "core/table/index_config/index_config.h"
#include "platform/base/error.h"
#include "platform/base/location.h"
#include "platform/base/log.h"
#include "platform/base/uuid.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"

namespace vedirivire::core::table::index_config {
namespace {

constexpr const char* kTarget = "zirodovodora::core::table::index_config";

bool is_lexical(std::string_view category) {
  return category == "bm25" || category == "inverted" || category == "lexical";
}

bool categories_match(std::string_view a, std::string_view b) { return a == b || (is_lexical(a) && is_lexical(b)); }

// When backfills stop (steady clock, in nanoseconds since its epoch; the maximum while
// none is asked to).
std::atomic<std::int64_t> stop_at_ns{std::numeric_limits<std::int64_t>::max()};

void fail_if_stopped() {
  if (std::chrono::steady_clock::now().time_since_epoch().count() >= stop_at_ns.load()) {
    base::fail("The index build was stopped: the server is shutting down");
  }
}

}  // namespace

namespace {
std::mutex stop_token_mutex;
rt::CancellationToken& stop_token_cell() {
  static auto* token = new rt::CancellationToken();  // never destroyed: builds run at exit
  return *token;
}
}  // namespace

rt::CancellationToken backfill_stop_token() {
  std::lock_guard lock(stop_token_mutex);
  return stop_token_cell();
}

namespace {

// Removes what a segment's build wrote under its own segment id `id` in the local
// directory `directory` (the temporary vector files, the cluster files, the bundle):
// nothing of a build that did not reach its commit stays unnamed in the table.
void remove_build_files(const std::string& directory, const std::string& id) {
  if (base::is_remote_location(directory)) return;
  namespace fs = std::filesystem;
  const fs::path dir = directory.starts_with("file://") ? directory.substr(7) : directory;
  const std::string prefix = id + ".";
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
  }
  for (const auto& path : found) {
    std::error_code removed;
    fs::remove(path, removed);
    if (removed) base::log::warn(kTarget, "backfill: could not remove {}: {}", path.string(), removed.message());
  }
}

// What every segment step of one run shares, copied once from the handle.
struct RunCopies {
  std::string location;
  std::shared_ptr<object_store::ObjectStore> store;
  arrow::SchemaPtr schema;
  ColumnConfigs configs;  // only the columns this run builds
  std::vector<std::string> primary_key;
};

std::string local_path_of(const std::string& location) {
  return location.starts_with("file://") ? location.substr(7) : location;
}

// Feeds the runs of consecutive file positions of a streamed batch to the builder, so
// every index row is the row's position in the data file even where deleted rows
// were skipped.
void add_batch(segment::SegmentIndexBuilder& builder, const reader::scan::ScanBatch& scanned) {
  const auto& positions = scanned.positions;
  std::int64_t rows = scanned.batch->num_rows();
  if (positions.size() != static_cast<std::size_t>(rows)) {
    base::fail("backfill: the segment stream gave {} positions for {} rows", positions.size(), rows);
  }
  std::int64_t start = 0;
  while (start < rows) {
    std::int64_t end = start + 1;
    while (end < rows && positions[end] == positions[end - 1] + 1) ++end;
    arrow::RecordBatchPtr run = (start == 0 && end == rows) ? scanned.batch : scanned.batch->slice(start, end - start);
    std::uint64_t offset = positions[static_cast<std::size_t>(start)];
    block_in_place([&] { segment::index_batch(builder, *run, offset); });
    start = end;
  }
}

// Builds the run's indexes of one segment; its records are merged into the entry as
// it stands at the commit, so runs for other columns and drops meanwhile are kept.
// What a build wrote: the segment directory and the id its files are named by.
using BuildFiles = std::vector<std::pair<std::string, std::string>>;

manifest::manager::commit::IndexAttachment build_segment(const metadata::ManifestEntry& entry, const RunCopies& run,
                                                         BuildFiles& written);

// The same once the build gate lets it start; nothing when the table is dropped
// meanwhile (no file of it is written then).
std::optional<manifest::manager::commit::IndexAttachment> backfill_segment(const metadata::ManifestEntry& entry,
                                                                           const RunCopies& run, const Table& table,
                                                                           BuildFiles& written) {
  fail_if_stopped();
  std::optional<rt::SemaphorePermit> permit;
  {
    rt::BlockingRegion region;
    permit = table.cells().index_build_gate.acquire();
  }
  if (!permit) base::fail("index build gate closed: semaphore closed");
  std::optional<manifest::manager::commit::IndexAttachment> attachment;
  unless_dropped(table, [&] { attachment = build_segment(entry, run, written); });
  return attachment;
}

manifest::manager::commit::IndexAttachment build_segment_files(const metadata::ManifestEntry& entry, const RunCopies& run,
                                                                const std::string& segment_id,
                                                                const std::string& directory, const std::string& id);

manifest::manager::commit::IndexAttachment build_segment(const metadata::ManifestEntry& entry, const RunCopies& run,
                                                         BuildFiles& written) {
  auto [segment_id, directory] = segment_names(local_path_of(run.location), entry.file_path);
  // A bundle of its own: the segment's existing bundle stays whole for the records
  // that keep pointing into it.
  const std::string id = segment_id + ".bf-" + base::uuid_v4().substr(0, 8);
  try {
    auto attachment = build_segment_files(entry, run, segment_id, directory, id);
    written.emplace_back(directory, id);
    return attachment;
  } catch (...) {
    remove_build_files(directory, id);
    throw;
  }
}

manifest::manager::commit::IndexAttachment build_segment_files(const metadata::ManifestEntry& entry, const RunCopies& run,
                                                                const std::string& segment_id,
                                                                const std::string& directory, const std::string& id) {
  std::vector<std::string> indexed;
  std::map<std::string, segment::ColumnIndexSpec> specs;
  for (const auto& [column, algorithms] : run.configs) {
    indexed.push_back(column);
    specs[column] = {algorithms, true};
  }
  segment::SegmentDescriptor descriptor;
  descriptor.location = directory;
  // The bundle goes beside the data file and its records carry its table-relative
  // path, as a flush's do: the table's files stay found when it moves or is read from
  // another store. A data file outside the table's store gets its bundle at the root.
  auto data = reader::deletes::resolve_in_table_store(run.location, entry.file_path);
  descriptor.output_path = data ? *data : segment_id + ".parquet";
  descriptor.segment_id = id;
  descriptor.source_data_checksum = entry.file_checksum;
  // Vector columns are built only when named: the run's columns are.
  descriptor.selected_columns = indexed;
  segment::SegmentIndexBuilder builder(std::move(descriptor));
  builder.indexed_columns = indexed;
  builder.column_index_specs = std::move(specs);
  builder.index_config = run.configs;
  builder.store = run.store;
  builder.column_stats.with([&](auto& stats) {
    for (const auto& [name, s] : entry.column_stats) stats[name] = s;
  });

  index::build_inverted::register_all_index_builders();
  reader::HybridReader segment = query::segment_reader(query::TableAccess{run.store, run.location, run.schema}, entry);
  auto stream = reader::scan::stream_row_groups(segment, {});
  while (true) {
    fail_if_stopped();
    reader::scan::ScanBatch scanned = stream->next_with_positions();
    if (!scanned.batch) break;
    if (scanned.batch->num_rows() > 0) add_batch(builder, scanned);
  }
  // The index covers the data file's positions, deleted rows included.
  if (entry.record_count > 0) builder.source_record_count = static_cast<std::uint64_t>(entry.record_count);
  fail_if_stopped();
  segment::finish_indexes(builder);
  std::vector<std::string> generated = segment::build_and_upload_indexes(builder);
  base::log::debug(kTarget, "Backfill index files generated segment={:?} generated_files={}", entry.file_path,
                   fmt::join(generated, ", "));
  manifest::manager::commit::IndexAttachment attachment;
  attachment.file_path = entry.file_path;
  attachment.files = builder.manifest_entry().index_files;
  std::set<std::string> replaced;
  for (const auto& [column, list] : run.configs) replaced.insert(column);
  for (const auto& f : attachment.files) replaced.insert(f.column_name);
  attachment.columns.assign(replaced.begin(), replaced.end());
  attachment.only_configured = true;
  base::log::debug(kTarget, "Backfill index manifest updated segment={:?} index_files={}", entry.file_path,
                   attachment.files.size());
  return attachment;
}

}  // namespace

std::pair<std::string, std::string> segment_names(const std::string& table_location, const std::string& file_path) {
  auto slash = file_path.rfind('/');
  std::string name = slash == std::string::npos ? file_path : file_path.substr(slash + 1);
  std::string id = name.size() >= 8 && name.ends_with(".parquet") ? name.substr(0, name.size() - 8) : file_path;
  std::string directory;
  if (slash == std::string::npos) {
    directory = table_location;
  } else if (base::Location(file_path).is_absolute()) {
    directory = file_path.substr(0, slash);
  } else {
    directory = table_location;
    while (!directory.empty() && directory.back() == '/') directory.pop_back();
    directory += "/" + file_path.substr(0, slash);
  }
  return {std::move(id), std::move(directory)};
}

std::vector<metadata::ManifestEntry> retain_segments_missing_indexes(
    std::vector<metadata::ManifestEntry> segments, const std::vector<std::pair<std::string, std::string>>& required) {
  std::vector<metadata::ManifestEntry> out;
  for (auto& segment : segments) {
    bool missing = segment.index_files.empty();
    for (std::size_t i = 0; !missing && i < required.size(); ++i) {
      const auto& [column, category] = required[i];
      missing = std::none_of(segment.index_files.begin(), segment.index_files.end(), [&](const auto& f) {
        return f.column_name == column && categories_match(f.index_category, category);
      });
    }
    if (missing) out.push_back(std::move(segment));
  }
  return out;
}

void backfill_indexes(const Table& table, const std::vector<std::string>& columns) {
  manifest::ManifestManager manager(table.store(), "", table.location());
  manifest::ManifestSnapshot snapshot = manager.latest();
  if (snapshot.entries.empty()) return;

  RunCopies run;
  run.location = table.location();
  run.store = table.store();
  run.schema = table.schema();
  run.primary_key = table.cells().primary_key_columns.get();
  {
    const auto& cell = *table.cells().index_state.index_configs;
    std::shared_lock lock(cell.lock);
    if (columns.empty()) {
      run.configs = cell.by_column;
    } else {
      for (const auto& c : columns) {
        auto it = cell.by_column.find(c);
        if (it != cell.by_column.end() && !it->second.empty()) run.configs[c] = it->second;
      }
    }
  }
  std::vector<std::pair<std::string, std::string>> required;
  for (const auto& [column, list] : run.configs) {
    for (const auto& a : list) required.emplace_back(column, std::string(index_category(a)));
  }
  // Nothing configured, nothing to build: rebuilding every segment here would write
  // a version (and duplicate records) after every index drop and every open.
  if (required.empty()) return;

  std::size_t total = snapshot.entries.size();
  std::vector<metadata::ManifestEntry> selected =
      retain_segments_missing_indexes(std::move(snapshot.entries), required);
  std::size_t skipped = total - selected.size();
  if (skipped > 0) {
    base::log::info(kTarget,
                    "backfill: skipping segments that already carry the required indexes total={} skipped={} "
                    "to_build={}",
                    total, skipped, selected.size());
  }
  if (selected.empty()) return;

  std::vector<manifest::manager::commit::IndexAttachment> updated;
  BuildFiles written;
  std::exception_ptr failure;
  rt::report_progress(0, selected.size());  // segments indexed, for the request that waits
  for (auto& entry : selected) {
    try {
      auto attachment = backfill_segment(entry, run, table, written);
      if (!attachment) {
        base::log::info(kTarget, "backfill: stopped, the table {} was dropped", run.location);
        return;
      }
      // A segment whose build found nothing to index gets no records: an attachment
      // without files would take the records of its columns away.
      if (!attachment->files.empty()) updated.push_back(std::move(*attachment));
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    rt::report_progress(1);
  }
  if (is_dropping(table)) {
    // What was built went with the table's directory.
    base::log::info(kTarget, "backfill: stopped, the table {} was dropped", run.location);
    return;
  }
  if (updated.empty() && !failure) return;
  if (failure) {
    // Nothing is committed: the files the other segments got would stay unnamed.
    for (const auto& [directory, id] : written) remove_build_files(directory, id);
    std::rethrow_exception(failure);
  }
  manifest::manager::commit::attach_index_files(manager, std::move(updated));
}

bool start_missing_index_builds(const Table& table) {
  ColumnConfigs configs;
  {
    const auto& cell = *table.cells().index_state.index_configs;
    std::shared_lock lock(cell.lock);
    for (const auto& [column, list] : cell.by_column) {
      if (!list.empty()) configs[column] = list;
    }
  }
  if (configs.empty()) return false;
  // A column counts as built in a segment when one of its index files names it: the
  // files' categories need not be the configuration's (a bitmap over numbers is built
  // as an inverted index), and a build that found nothing to index is not run again
  // at every start.
  manifest::ManifestManager manager(table.store(), "", table.location());
  manifest::ManifestSnapshot snapshot = manager.latest();
  std::set<std::string> missing;
  std::size_t segments = 0;
  for (const auto& entry : snapshot.entries) {
    bool lacks = false;
    for (const auto& [column, list] : configs) {
      bool built = std::any_of(entry.index_files.begin(), entry.index_files.end(),
                               [&](const metadata::IndexFile& f) { return f.column_name == column; });
      if (!built) {
        missing.insert(column);
        lacks = true;
      }
    }
    segments += lacks;
  }
  if (missing.empty()) return false;
  std::erase_if(configs, [&](const auto& item) { return missing.count(item.first) == 0; });
  base::log::info(kTarget,
                  "Index recovery: {} segment(s) of {} lack indexes the table's configuration asks for ({}); "
                  "building them in the background",
                  segments, table.location(), fmt::join(missing, ", "));
  start_backfill(table, configs);
  return true;
}

void stop_backfills_at(std::chrono::steady_clock::time_point when) {
  stop_at_ns.store(static_cast<std::int64_t>(when.time_since_epoch().count()));
  if (when == std::chrono::steady_clock::time_point::max()) {
    std::lock_guard lock(stop_token_mutex);
    stop_token_cell() = rt::CancellationToken();
    return;
  }
  // The steps of a build that check their cancellation (the vector index's clusters)
  // stop there too. The process ends soon after: the thread is left to it.
  std::thread([when, token = backfill_stop_token()] {
    std::this_thread::sleep_until(when);
    token.cancel();
  }).detach();
}

}  // namespace vedirivire::core::table::index_config
