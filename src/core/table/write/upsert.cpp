#include "core/table/write/upsert.h"

#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "core/manifest/commit/commit.h"
#include "core/manifest/manager/manager.h"
#include "core/merge/upsert.h"
#include "core/planner/prune.h"
#include "core/table/write/delete_rows.h"
#include "core/table/base/warnings.h"
#include "core/table/write/iceberg_publish.h"
#include "core/table/write/write.h"
#include "core/wal/crash_boundary.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/selection.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/engine/common/scalar.h"
#include "platform/engine/logical/expr.h"
#include "platform/runtime/runtime.h"

namespace vedirivire::core::table {
namespace {

namespace mcommit = manifest::manager::commit;
constexpr const char* kTarget = "zirodovodora::core::merge";

// At most this many key values are matched against the files' column statistics.
constexpr std::int64_t kStatsProbeValues = 256;

// The first key column's values of `probed` as "key IN (...)", for the files' column
// statistics to rule out (files without bloom filters on the key, as a table without
// a primary key has them): integer and text keys only, none null, and not too many;
// null otherwise.
engine::ExprPtr stats_probe(const std::vector<std::string>& keys, const std::vector<arrow::RecordBatchPtr>& probed) {
  if (keys.empty()) return nullptr;
  std::vector<engine::ExprPtr> values;
  for (const auto& p : probed) {
    const arrow::ArrayPtr column = p->column_by_name(keys.front());
    if (!column || column->null_count() > 0) return nullptr;
    const arrow::Type type = column->type_id();
    if (!arrow::is_integer(type) && type != arrow::Type::Utf8 && type != arrow::Type::LargeUtf8) return nullptr;
    if (static_cast<std::int64_t>(values.size()) + column->length() > kStatsProbeValues) return nullptr;
    for (std::int64_t i = 0; i < column->length(); ++i) {
      values.push_back(engine::lit(engine::ScalarValue::from_array(*column, i)));
    }
  }
  if (values.empty()) return nullptr;
  return engine::in_list(engine::col(engine::Column::from_name(keys.front())), std::move(values), false);
}

// The entries, in order, whose data file may hold a row under one of the keys of
// `probed` (batches of the key columns), judged by the files' bloom filters and, for
// few integer or text keys, their column statistics.
std::vector<metadata::ManifestEntry> may_hold_keys(const merge::MergeTarget& target,
                                                   const std::vector<metadata::ManifestEntry>& entries,
                                                   const std::vector<std::string>& keys,
                                                   const std::vector<arrow::RecordBatchPtr>& probed) {
  std::vector<metadata::ManifestEntry> bloomed;
  if (probed.size() == 1) {
    bloomed = merge::prune_candidate_segments(target, entries, keys, probed.front());
  } else {
    std::set<std::string> kept;
    for (const auto& p : probed) {
      for (const auto& e : merge::prune_candidate_segments(target, entries, keys, p)) kept.insert(e.file_path);
    }
    for (const auto& e : entries) {
      if (kept.contains(e.file_path)) bloomed.push_back(e);
    }
  }
  const engine::ExprPtr in_keys = stats_probe(keys, probed);
  if (!in_keys) return bloomed;
  std::vector<metadata::ManifestEntry> out;
  for (auto& e : bloomed) {
    if (planner::entry_may_match(e, in_keys, planner::CastPolicy{target.table_schema.get()})) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::vector<std::string> split_key_columns(const std::string& key_columns) {
  std::vector<std::string> keys;
  for (std::size_t start = 0;;) {
    auto comma = key_columns.find(',', start);
    keys.push_back(key_columns.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return keys;
}

UpsertResult upsert(const Table& table, std::vector<arrow::RecordBatchPtr> batches, const std::string& key_columns,
                    Table::DeleteMode mode, const std::vector<arrow::RecordBatchPtr>& retired, const ReadView* read,
                    std::uint64_t read_rows) {
  UpsertResult result;
  if (batches.empty() && retired.empty()) return result;
  if (batches.empty()) batches.push_back(arrow::RecordBatch::make_empty(table.schema()));
  arrow::SchemaPtr schema = batches.front()->schema();
  arrow::RecordBatchPtr batch = arrow::compute::concat_batches(schema, batches);
  std::vector<std::string> keys = split_key_columns(key_columns);
  std::vector<std::string> key_rows = merge::encode_keys(*batch, keys);
  std::vector<std::string> retired_rows;
  // The key columns of the incoming and of the retired rows, for the bloom probes.
  std::vector<arrow::RecordBatchPtr> probed;
  if (batch->num_rows() > 0) probed.push_back(batch);
  std::vector<arrow::RecordBatchPtr> retired_keys;
  for (const auto& r : retired) {
    // Encoded as the incoming key columns are, so equal keys give equal rows.
    arrow::FieldVector fields;
    arrow::ArrayVector columns;
    for (const auto& k : keys) {
      auto column = r->column_by_name(k);
      if (!column) base::fail("Schema error: Unable to get field named \"{}\"", k);
      const auto& type = batch->schema()->field_by_name(k)->type();
      if (!column->type()->equals(*type)) column = arrow::compute::cast(column, type);
      fields.push_back(arrow::field(k, type));
      columns.push_back(column);
    }
    auto keys_only = arrow::RecordBatch::make(arrow::schema(std::move(fields)), std::move(columns), r->num_rows());
    for (auto& k : merge::encode_keys(*keys_only, keys)) retired_rows.push_back(std::move(k));
    retired_keys.push_back(std::move(keys_only));
  }
  if (!retired_keys.empty()) {
    probed.push_back(arrow::compute::concat_batches(retired_keys.front()->schema(), retired_keys));
  }
  const merge::DeleteMode merge_mode =
      mode == Table::DeleteMode::MergeOnRead ? merge::DeleteMode::MergeOnRead : merge::DeleteMode::CopyOnWrite;

  // The upsert replaces rows of existing segments, so it runs alone against the
  // table's other writers in this process.
  TableCells& cells = table.cells();
  std::unique_lock table_lock(cells.table_lock, std::defer_lock);
  {
    rt::BlockingRegion region;
    table_lock.lock();
  }
  // Buffered rows are committed first, so they are matched like every stored row.
  write::commit_locked(table);

  merge::MergeTarget target{table.store(), table.location(), table.schema(), table.partition_spec()};
  manifest::ManifestManager manager(cells.store, "", cells.location);
  write::check_opened_table(table, manager);
  // The files its commit and publication build on, read before the commit point.
  check_table_metadata(table);
  for (int attempt = 1; attempt <= kUpsertMaxAttempts; ++attempt) {
    result.attempts = attempt;
    manifest::ManifestSnapshot snapshot = manager.latest();
    std::vector<metadata::ManifestEntry> candidates = may_hold_keys(target, snapshot.entries, keys, probed);
    merge::MergeChange change =
        merge::upsert_rows(target, merge_mode, keys, key_rows, batch, candidates, retired_rows);
    if (read) {
      // The rows the merge replaces now must be the rows it read: each lies in a data
      // file it read that has lost none of its deletes since (so they are some of the
      // rows live then), and no fewer are found than keys were read (else another
      // writer deleted one). Other rows, of the same files too, may change.
      for (const auto& f : change.read) {
        if (!f.positions.empty() && !read->keeps_deletes_of(f.entry)) fail_concurrent_change(table);
      }
      if (change.replaced_rows < read_rows) fail_concurrent_change(table);
    }

    mcommit::ManifestCommit commit;
    commit.added_entries = change.added;
    commit.removed_paths = change.removed_paths;
    for (auto& d : change.deletes) commit.delete_attachments.push_back({d.data_file_path, d.delete_file});
    std::set<std::string> read_paths;
    for (const auto& e : snapshot.entries) read_paths.insert(e.file_path);
    auto still_valid = std::make_shared<bool>(true);
    // The rows found under the keys must still be live at the commit, and no row under
    // a key may have come in: a data file another writer added meanwhile matters only
    // when it may hold one of the keys, and a rewritten file (copy-on-write) keeps only
    // if nothing was deleted from it since.
    commit.still_valid = [&table, &target, &keys, &probed, read_paths, found = change.read, still_valid,
                          rewrites = !change.removed_paths.empty()](std::uint64_t,
                                                                    const std::vector<metadata::ManifestEntry>& live) {
      std::vector<metadata::ManifestEntry> added;
      for (const auto& e : live) {
        if (!read_paths.contains(e.file_path)) added.push_back(e);
      }
      *still_valid = found_rows_stand(table, found, live, rewrites) &&
                     (added.empty() || may_hold_keys(target, added, keys, probed).empty());
      return *still_valid;
    };
    if (commit.added_entries.empty() && commit.removed_paths.empty() && commit.delete_attachments.empty()) {
      return result;
    }
    crash::check(crash::CrashBoundary::UpsertCommit);
    metadata::Manifest committed = mcommit::commit_entry(manager, commit);
    if (*still_valid) {
      result.replaced_rows = change.replaced_rows;
      result.inserted_rows = change.inserted_rows;
      try {
        SnapshotPublication publication;
        publication.committed = committed;
        publication.operation = change.replaced_rows > 0 ? "overwrite" : "append";
        publication.added_rows = static_cast<std::int64_t>(change.inserted_rows);
        publication.create_if_missing = false;
        publish_snapshot(table, publication);
      } catch (const base::Error& e) {
        report_warning(committed_but(committed.version, "publishing its Iceberg snapshot", e.text()));
      }
      write::notify_commit_observer(table);
      return result;
    }
    // Another writer changed what the merge read; the files written for this
    // attempt stay unreferenced until orphan removal.
    base::log::info(kTarget, "Upsert attempt {} conflicted with a concurrent commit; merging again", attempt);
    back_off_after_concurrent_change(attempt);
  }
  base::fail("Upsert gave up after {} attempts: concurrent commits kept changing the table's data files",
             kUpsertMaxAttempts);
}

void Table::upsert_blocking(std::vector<arrow::RecordBatchPtr> batches, const std::string& key_columns,
                            DeleteMode mode) const {
  upsert(*this, std::move(batches), key_columns, mode);
}

}  // namespace vedirivire::core::table
