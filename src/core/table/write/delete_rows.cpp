#include "core/table/write/delete_rows.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include <roaring/roaring.hh>

#include "core/cache/caches.h"
#include "core/error.h"
#include "core/manifest/commit/commit.h"
#include "core/manifest/commit/counters.h"
#include "core/manifest/manager/iceberg_avro.h"
#include "core/manifest/manager/manager.h"
#include "core/merge/upsert.h"
#include "core/partition/partition.h"
#include "core/planner/prepare.h"
#include "core/planner/prune.h"
#include "core/query/driver.h"
#include "core/reader/apply_filter.h"
#include "core/reader/deletes/deletes.h"
#include "core/reader/filter/filter.h"
#include "core/reader/scan/stream.h"
#include "core/table/handle/mod.h"
#include "core/table/read/read_internal.h"
#include "core/table/read/segment_read.h"
#include "core/table/base/warnings.h"
#include "core/table/write/iceberg_publish.h"
#include "core/table/write/primary_key.h"
#include "core/table/write/write.h"
#include "core/table/write/write_schema.h"
#include "platform/arrow/array.h"
#include "platform/arrow/compute/selection.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/base/random.h"
#include "platform/base/uuid.h"
#include "platform/engine/logical/expr.h"
#include "platform/engine/sql/parser.h"
#include "platform/object_store/object_store.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace vedirivire::core::table {
namespace {

namespace mcommit = manifest::manager::commit;
constexpr const char* kWriteTarget = "zirodovodora::core::table::write";
// How many times a delete selects its rows again when their data files are replaced.
constexpr int kDeleteMaxAttempts = 20;

// A condition planned as a read's filter is (planner::prepare_read and its forms);
// any failure is reported as "Failed to parse delete filter".
template <class Plan>
engine::ExprPtr delete_predicate(Plan&& plan) {
  try {
    return plan();
  } catch (const base::Error& e) {
    throw base::Error(e).add_context("Failed to parse delete filter");
  }
}

// The 0-based positions of the data file's rows for which the predicate is true
// (false and null select nothing). Every physical row counts, deleted or not.
std::vector<std::uint64_t> select_positions(const Table& table, const metadata::ManifestEntry& entry,
                                            const engine::ExprPtr& predicate, const arrow::SchemaPtr& table_schema) {
  SegmentReadRequest request = primary_key::data_file_request(table, entry);
  request.with_index_files(entry.index_files);

  std::vector<std::uint64_t> positions;
  std::uint64_t offset = 0;
  auto stream = segment_scan(request, table.store(), table.location());
  while (arrow::RecordBatchPtr batch = stream->next()) {
    // Stored batches may predate columns or widenings: read them as the table's rows.
    arrow::RecordBatchPtr rows = write::align_batch(batch, table_schema, {});
    auto mask = reader::filter_keep_mask(*rows, predicate);
    for (std::int64_t i = 0; i < mask->length(); ++i) {
      if (mask->value(i)) positions.push_back(offset + static_cast<std::uint64_t>(i));
    }
    offset += static_cast<std::uint64_t>(batch->num_rows());
  }
  return positions;
}

// Whether the expression names a column anywhere.
bool names_a_column(const engine::Expr& e) {
  if (e.kind == engine::ExprKind::Column) return true;
  return std::any_of(e.args.begin(), e.args.end(), [](const engine::ExprPtr& a) { return a && names_a_column(*a); });
}

// What the delete found in one data file.
struct SegmentMatches {
  std::vector<std::uint64_t> positions;
  bool read = false;  // its rows were read: neither bloom filters nor indexes ruled it out
  std::exception_ptr error;
};

// The positions of the live rows of the entry's data file for which `filter` (its
// columns unqualified) is true. Bloom filters and index answers narrow the rows that
// are read, or rule the file out without reading rows; row groups whose statistics
// rule the filter out are skipped; the filter decides on every row that is read.
// Rows deleted already are left out: listing them again changes nothing.
SegmentMatches select_live_positions(const Table& table, const metadata::ManifestEntry& entry,
                                     const engine::ExprPtr& filter, bool filter_reads_columns) {
  SegmentMatches out;
  reader::HybridReader segment = query::segment_reader(query::TableAccess{table.store(), table.location(), table.schema()}, entry);
  std::shared_ptr<const ::Roaring> rows = reader::filter::select_segment_rows(segment, filter);
  if (rows && rows->isEmpty()) return out;
  out.read = true;
  reader::scan::ScanOptions options;
  options.filter = filter;
  options.prune = true;
  options.selection = std::move(rows);
  // Only the filter's columns are read; a filter without columns reads every column.
  if (filter_reads_columns) options.projection = arrow::schema(arrow::FieldVector{});
  auto stream = reader::scan::stream_row_groups(segment, std::move(options));
  while (true) {
    reader::scan::ScanBatch batch = stream->next_with_positions();
    if (!batch.batch) break;
    out.positions.insert(out.positions.end(), batch.positions.begin(), batch.positions.end());
  }
  return out;
}

// The rows `replacement` holds, aligned to the table and checked like a write's, as
// new data files (one per partition). Their keys are checked among themselves; the
// caller checks them against the rows that stay.
std::vector<metadata::ManifestEntry> write_replacement(const Table& table, const arrow::SchemaPtr& table_schema,
                                                       const std::vector<arrow::RecordBatchPtr>& replacement) {
  std::vector<metadata::ManifestEntry> out;
  if (replacement.empty()) return out;
  write::check_not_null(*table_schema, replacement);
  std::vector<arrow::RecordBatchPtr> aligned;
  for (const auto& b : replacement) aligned.push_back(write::align_batch(b, table_schema, {}));
  std::vector<std::string> keys = table.cells().primary_key_columns.get();
  if (!keys.empty()) {
    for (const auto& key : keys) {
      for (const auto& b : aligned) {
        if (auto column = b->column_by_name(key); column && column->null_count() > 0) {
          throw base::Error::from(DbError::null_constraint_violation(key));
        }
      }
    }
    write::check_batch_key_uniqueness(table, {arrow::compute::concat_batches(table_schema, aligned)});
  }
  arrow::RecordBatchPtr rows = arrow::compute::concat_batches(table_schema, aligned);
  if (rows->num_rows() == 0) return out;
  merge::MergeTarget target{table.store(), table.location(), table_schema, table.partition_spec()};
  for (auto& part : partition::partition_values_for_batch(target.partition_spec, rows)) {
    if (part.batch->num_rows() == 0) continue;
    out.push_back(merge::write_data_file(target, part.batch, part.values, "seg_" + base::uuid_v4(), keys));
  }
  return out;
}

// The matches of each candidate data file, found up to `parallel` files at once.
std::vector<SegmentMatches> find_matches(const Table& table, const std::vector<metadata::ManifestEntry>& candidates,
                                         const engine::ExprPtr& predicate, const arrow::SchemaPtr& table_schema,
                                         DeleteSelection selection) {
  auto results = std::make_shared<std::vector<SegmentMatches>>(candidates.size());
  auto entries = std::make_shared<std::vector<metadata::ManifestEntry>>(candidates);
  auto filter = std::make_shared<engine::ExprPtr>(read::detail::unqualified(predicate));
  const bool reads_columns = names_a_column(*predicate);
  auto work = [results, entries, filter, reads_columns, table, predicate, table_schema, selection](std::size_t i) {
    const metadata::ManifestEntry& entry = (*entries)[i];
    SegmentMatches& out = (*results)[i];
    base::log::debug(kWriteTarget, "delete_async: processing segment {}", entry.file_path);
    try {
      if (selection == DeleteSelection::Scan) {
        out.positions = select_positions(table, entry, predicate, table_schema);
        out.read = true;
      } else {
        out = select_live_positions(table, entry, *filter, reads_columns);
      }
    } catch (...) {
      out.error = std::current_exception();
    }
  };
  const std::size_t parallel = std::clamp<std::size_t>(rt::available_parallelism(), 1, 16);
  auto failures = query::run_bounded(entries->size(), parallel, std::nullopt, work);
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (failures[i] && !(*results)[i].error) (*results)[i].error = std::make_exception_ptr(base::Error(*failures[i]));
  }
  return std::move(*results);
}

DeleteOutcome delete_matching(
    const Table& table, const std::string& shown, const std::function<engine::ExprPtr(const Table&)>& plan,
    const std::vector<arrow::RecordBatchPtr>& replacement = {}, DeleteSelection selection = DeleteSelection::Pruned,
    const ReadView* read = nullptr,
    const std::function<bool(const std::vector<metadata::ManifestEntry>&)>* added_conflict = nullptr) {
  TableCells& cells = table.cells();
  std::unique_lock table_lock(cells.table_lock, std::defer_lock);
  {
    rt::BlockingRegion region;
    table_lock.lock();
  }
  // Buffered rows are committed first, so the condition reaches them too: a row
  // written before the delete never survives it by waiting in the buffer.
  write::commit_locked(table);
  manifest::ManifestManager manager(table.store(), "", table.location());
  write::check_opened_table(table, manager);
  // The files its commit and publication build on, read before the commit point.
  check_table_metadata(table);
  arrow::SchemaPtr table_schema = table.schema();
  // The replacement rows are written once the rows they replace are found, before the
  // commit that both retires the old rows and adds these: the statement is one table
  // version, all of it or nothing.
  std::uint64_t replacing = 0;
  for (const auto& b : replacement) replacing += static_cast<std::uint64_t>(b->num_rows());
  std::vector<metadata::ManifestEntry> added;
  bool written = replacing == 0;
  std::int64_t added_rows = 0;
  engine::ExprPtr predicate;
  metadata::Manifest committed;
  DeleteOutcome outcome;
  for (int attempt = 1;; ++attempt) {
    manifest::ManifestSnapshot snapshot = manager.latest();
    if (snapshot.entries.empty() && replacing == 0) return outcome;
    if (!predicate) predicate = plan(table);
    outcome = DeleteOutcome{};
    outcome.segments = snapshot.entries.size();
    // Data files whose partition values or column statistics rule the condition out
    // are not opened at all.
    std::vector<metadata::ManifestEntry> candidates =
        selection == DeleteSelection::Scan
            ? snapshot.entries
            : planner::prune_segments(snapshot.entries, read::detail::unqualified(predicate), nullptr,
                                      planner::CastPolicy{table_schema.get()});
    outcome.candidates = candidates.size();
    base::log::debug(kWriteTarget, "delete_async: filter='{}', potential candidates: {}", shown, candidates.size());

    std::vector<SegmentMatches> matches = find_matches(table, candidates, predicate, table_schema, selection);
    mcommit::ManifestCommit change;
    // Failures in manifest order: the first one ends the delete, nothing committed.
    for (const auto& m : matches) {
      if (m.error) std::rethrow_exception(m.error);
    }
    if (read) {
      // The rows found now are the rows the replacement was computed from only when
      // each lies in a data file read then that has lost none of its deletes (so
      // they are some of the rows selected then), and as many are found as were
      // replaced: a row another writer changed, deleted or added since makes the
      // statement read again. Other rows, of the same files too, may change.
      std::uint64_t found = 0;
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (matches[i].positions.empty()) continue;
        if (!read->keeps_deletes_of(candidates[i])) fail_concurrent_change(table);
        found += matches[i].positions.size();
      }
      if (found != replacing) fail_concurrent_change(table);
    }
    if (!written) {
      added = write_replacement(table, table_schema, replacement);
      for (const auto& e : added) added_rows += e.record_count;
      written = true;
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const SegmentMatches& m = matches[i];
      outcome.read += m.read;
      if (m.positions.empty()) continue;
      change.delete_attachments.push_back(
          {candidates[i].file_path, merge::write_position_deletes(*table.store(), table.location(), candidates[i], m.positions)});
      ++outcome.with_deletes;
      outcome.rows += m.positions.size();
    }
    change.added_entries = added;
    // The positions hold only while the rows are live in the data files they were
    // read from: when another writer replaced one of those files meanwhile (a
    // compaction) or deleted one of the rows, the delete is selected again from the
    // newest version (rows deleted twice are counted once). Replacement rows hold
    // only on the version they were computed from.
    auto found = std::make_shared<std::vector<merge::FoundRows>>();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (!matches[i].positions.empty()) found->push_back({candidates[i], matches[i].positions});
    }
    auto still_live = std::make_shared<bool>(true);
    change.still_valid = [table, found, still_live, read, added_conflict](
                             std::uint64_t, const std::vector<metadata::ManifestEntry>& live) {
      *still_live = found_rows_stand(table, *found, live);
      if (*still_live && read && added_conflict && *added_conflict) {
        std::vector<metadata::ManifestEntry> added;
        for (const auto& e : live) {
          if (!read->names(e.file_path)) added.push_back(e);
        }
        *still_live = added.empty() || !(*added_conflict)(added);
      }
      return *still_live;
    };
    committed = mcommit::commit_entry(manager, change);
    if (*still_live) break;
    if (read) fail_concurrent_change(table);
    if (attempt >= kDeleteMaxAttempts) {
      base::fail("Delete gave up after {} attempts: concurrent commits kept replacing its data files",
                 kDeleteMaxAttempts);
    }
    base::log::info(kWriteTarget, "A data file of the delete was replaced meanwhile; selecting the rows again");
  }
  base::log::debug(kWriteTarget, "delete_async: {} data files, {} candidates, {} read, {} with deletes, {} rows",
                   outcome.segments, outcome.candidates, outcome.read, outcome.with_deletes, outcome.rows);
  mcommit::increment_counter("rozu.delete.segments_read", outcome.read);
  mcommit::increment_counter("rozu.delete.segments_deleted", outcome.with_deletes);

  // The delete is committed: a publication that fails is answered as a warning.
  try {
    SnapshotPublication publication;
    publication.committed = committed;
    publication.operation = added.empty() ? "delete" : "overwrite";
    publication.added_rows = added_rows;
    publication.create_if_missing = false;
    publish_snapshot(table, publication);
  } catch (const base::Error& e) {
    report_warning(committed_but(committed.version, "publishing its Iceberg snapshot", e.text()));
  }
  write::notify_commit_observer(table);
  return outcome;
}

}  // namespace

namespace {

// The planner of a filter given as text: exactly one expression, text after it is an
// error, never more SQL.
std::function<engine::ExprPtr(const Table&)> text_predicate(const std::string& shown) {
  return [&shown](const Table& t) { return delete_predicate([&] { return planner::prepare_read(t.schema(), shown); }); };
}

}  // namespace

DeleteOutcome delete_matching(const Table& table, std::string_view filter, DeleteSelection selection) {
  std::string shown(filter);
  return delete_matching(table, shown, text_predicate(shown), {}, selection);
}

DeleteOutcome replace_where(
    const Table& table, std::string_view filter, const std::vector<arrow::RecordBatchPtr>& rows, const ReadView& read,
    const std::function<bool(const std::vector<metadata::ManifestEntry>& added)>& added_conflict) {
  std::string shown(filter);
  return delete_matching(table, shown, text_predicate(shown), rows, DeleteSelection::Pruned, &read, &added_conflict);
}

void fail_concurrent_change(const Table& table) {
  cache::latest_version_cache().invalidate(
      manifest::ManifestManager(table.store(), "", table.location()).latest_version_key());
  throw base::Error::from(ConcurrentChange());
}

void back_off_after_concurrent_change(int attempt) {
  const std::uint64_t bound = std::min<std::uint64_t>(100, std::uint64_t{1} << std::clamp(attempt, 1, 7));
  rt::sleep(std::chrono::milliseconds(base::thread_rng().next_u64() % (bound + 1)));
}

void run_from_fresh_reads(const Table& table, std::string_view statement,
                          const std::function<void(const ReadView&)>& attempt) {
  constexpr int kMaxAttempts = 20;
  for (int n = 1;; ++n) {
    try {
      attempt(ReadView::of(table));
      return;
    } catch (const base::Error& e) {
      if (!e.find<ConcurrentChange>()) throw;
      if (n >= kMaxAttempts) {
        throw base::Error(e).add_context(
            fmt::format("{} gave up after {} attempts: other writers kept committing to the table",
                        statement.substr(0, statement.find(' ')), n));
      }
      base::log::info(kWriteTarget, "{}: {}; running it again (attempt {})", statement, e.text(), n + 1);
      back_off_after_concurrent_change(n);
    }
  }
}

namespace {

// The identities of the delete files `e` carries, sorted: what a view keeps of it.
std::vector<std::string> sorted_delete_identities(const metadata::ManifestEntry& e) {
  std::vector<std::string> deletes;
  deletes.reserve(e.delete_files.size());
  for (const auto& d : e.delete_files) deletes.push_back(manifest::manager::delete_identity(d));
  std::sort(deletes.begin(), deletes.end());
  return deletes;
}

}  // namespace

ReadView ReadView::of(const std::vector<metadata::ManifestEntry>& live) {
  ReadView view;
  for (const auto& e : live) view.files_[e.file_path] = sorted_delete_identities(e);
  return view;
}

ReadView ReadView::of(const Table& table) {
  return of(manifest::ManifestManager(table.store(), "", table.location()).latest().entries);
}

bool ReadView::names(const std::string& path) const { return files_.contains(path); }

bool ReadView::keeps_deletes_of(const metadata::ManifestEntry& e) const {
  auto it = files_.find(e.file_path);
  if (it == files_.end()) return false;
  const std::vector<std::string> now = sorted_delete_identities(e);
  return std::includes(now.begin(), now.end(), it->second.begin(), it->second.end());
}

std::vector<metadata::DeleteFile> ReadView::deletes_added_to(const metadata::ManifestEntry& e) const {
  auto it = files_.find(e.file_path);
  std::vector<metadata::DeleteFile> out;
  for (const auto& d : e.delete_files) {
    if (it == files_.end() ||
        !std::binary_search(it->second.begin(), it->second.end(), manifest::manager::delete_identity(d))) {
      out.push_back(d);
    }
  }
  return out;
}

bool found_rows_stand(const Table& table, const std::vector<merge::FoundRows>& found,
                      const std::vector<metadata::ManifestEntry>& live, bool no_new_deletes) {
  std::vector<metadata::ManifestEntry> then;
  then.reserve(found.size());
  for (const auto& f : found) then.push_back(f.entry);
  const ReadView view = ReadView::of(then);
  std::unordered_map<std::string_view, const metadata::ManifestEntry*> now;
  now.reserve(live.size());
  for (const auto& e : live) now.emplace(e.file_path, &e);
  for (const auto& f : found) {
    auto it = now.find(f.entry.file_path);
    if (it == now.end()) {
      if (f.positions.empty()) continue;
      return false;
    }
    const metadata::ManifestEntry& e = *it->second;
    if (!view.keeps_deletes_of(e)) return false;
    if (f.positions.empty()) continue;
    std::vector<metadata::DeleteFile> added = view.deletes_added_to(e);
    if (added.empty()) continue;
    if (no_new_deletes) return false;
    const bool by_value = std::any_of(added.begin(), added.end(), [](const metadata::DeleteFile& d) {
      return std::holds_alternative<metadata::DeleteContent::Equality>(d.content.kind);
    });
    if (by_value) return false;
    reader::deletes::DeleteTarget target;
    target.data_file_path = e.file_path;
    target.delete_files = std::move(added);
    target.table_location = table.location();
    target.store = table.store();
    target.table_schema = table.schema();
    try {
      std::shared_ptr<const reader::deletes::MergedDeletes> deleted = reader::deletes::load_merged_deletes_inner(target);
      for (std::uint64_t p : f.positions) {
        if (p > UINT32_MAX || deleted->contains(static_cast<std::uint32_t>(p))) return false;
      }
    } catch (const std::exception& err) {
      base::log::info(kWriteTarget, "Could not read the deletes added to {}: {}", e.file_path, err.what());
      return false;
    }
  }
  return true;
}

DeleteOutcome delete_where(const Table& table, const engine::sql::Expr& filter) {
  std::string shown = filter.to_sql();
  return delete_matching(table, shown, [&](const Table& t) {
    return delete_predicate([&] { return planner::prepare_condition(t.schema(), filter, shown); });
  });
}

DeleteOutcome delete_by_expr(const Table& table, const engine::ExprPtr& filter) {
  std::string shown = filter ? filter->schema_name() : std::string("NULL");
  return delete_matching(table, shown, [&](const Table& t) {
    return delete_predicate([&] { return planner::prepare_expr(t.schema(), filter); });
  });
}

}  // namespace vedirivire::core::table
