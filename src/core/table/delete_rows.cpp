#include "core/table/delete_rows.h"

#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/iceberg/delete.h"
#include "core/manifest/commit/commit.h"
#include "core/manifest/manager/manager.h"
#include "core/merge/upsert.h"
#include "core/partition/partition.h"
#include "core/table/iceberg_publish.h"
#include "core/table/mod.h"
#include "core/table/primary_key.h"
#include "core/table/segment_read.h"
#include "core/table/write.h"
#include "core/table/write_schema.h"
#include "platform/arrow/array.h"
#include "platform/arrow/compute/selection.h"
#include "platform/base/error.h"
#include "platform/base/uuid.h"
#include "core/error.h"
#include "platform/base/log.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/engine/common/dfschema.h"
#include "platform/engine/logical/expr.h"
#include "platform/engine/logical/plan.h"
#include "platform/engine/physical/expr.h"
#include "platform/engine/session/session.h"
#include "platform/engine/sql/parser.h"
#include "platform/object_store/object_store.h"
#include "platform/runtime/runtime.h"

namespace vedirivire::core::table {
namespace {

namespace mcommit = manifest::manager::commit;
constexpr const char* kWriteTarget = "zirodovodora::core::table::write";
constexpr const char* kRelation = "t";
// The number the delete by filter gives its position delete files.
constexpr std::int32_t kDeleteFileNumber = 2;
// How many times a delete selects its rows again when their data files are replaced.
constexpr int kDeleteMaxAttempts = 20;

// The predicate of the first filter node of an analyzed plan.
engine::ExprPtr find_predicate(const engine::LogicalPlanPtr& plan) {
  if (!plan) return nullptr;
  if (plan->kind == engine::PlanKind::Filter) return plan->predicate;
  for (const auto& input : plan->inputs) {
    if (auto p = find_predicate(input)) return p;
  }
  return nullptr;
}

std::shared_ptr<engine::SessionContext> filter_session(const arrow::SchemaPtr& schema) {
  auto ctx = std::make_shared<engine::SessionContext>();
  ctx->register_batch(kRelation, arrow::RecordBatch::make_empty(schema));
  return ctx;
}

// Plans `build`'s plan and returns its analyzed filter predicate; any failure is
// reported as "Failed to parse delete filter".
template <class Build>
engine::ExprPtr plan_predicate(const std::string& shown, Build&& build) {
  try {
    engine::ExprPtr predicate = find_predicate(build());
    if (!predicate) base::fail("Failed to parse filter expression: '{}'", shown);
    return predicate;
  } catch (const base::Error& e) {
    throw base::Error(e).add_context("Failed to parse delete filter");
  }
}

engine::ExprPtr predicate_from_ast(const Table& table, const engine::sql::Expr& filter, const std::string& shown) {
  return plan_predicate(shown, [&] {
    auto ctx = filter_session(table.schema());
    // The condition goes into the statement's tree as the WHERE expression: it is
    // never spliced into text, so nothing in it can reach beyond the condition.
    engine::sql::Statement statement = engine::sql::parse_statement("SELECT * FROM t");
    auto& query = *std::get<engine::sql::Box<engine::sql::Query>>(statement.node);
    std::get<engine::sql::Select>(query.body->node).selection = filter;
    const auto& state = ctx->state();
    return state->analyze(state->statement_to_plan(statement));
  });
}

// The 0-based positions of the data file's rows for which the predicate is true
// (false and null select nothing). Every physical row counts, deleted or not.
std::vector<std::uint64_t> select_positions(const Table& table, const metadata::ManifestEntry& entry,
                                            const engine::ExprPtr& predicate, const arrow::SchemaPtr& table_schema) {
  SegmentReadRequest request = primary_key::data_file_request(table, entry);
  request.with_index_files(entry.index_files);

  auto schema = engine::DFSchema::from_arrow(kRelation, *table_schema);
  engine::PhysicalExprPtr physical = engine::create_physical_expr(predicate, *schema);
  std::vector<std::uint64_t> positions;
  std::uint64_t offset = 0;
  auto stream = segment_scan(request, table.store(), table.location());
  while (arrow::RecordBatchPtr batch = stream->next()) {
    // Stored batches may predate columns or widenings: read them as the table's rows.
    arrow::RecordBatchPtr rows = write::align_batch(batch, table_schema, {});
    auto mask = engine::evaluate_predicate(*physical, *rows);
    for (std::int64_t i = 0; i < mask->length(); ++i) {
      if (!mask->is_null(i) && mask->value(i)) positions.push_back(offset + static_cast<std::uint64_t>(i));
    }
    offset += static_cast<std::uint64_t>(batch->num_rows());
  }
  return positions;
}

metadata::DeleteFile write_delete_file(const Table& table, const metadata::ManifestEntry& entry,
                                       const std::vector<std::uint64_t>& positions) {
  // Records name the data file by its full location, as the table's Iceberg
  // manifests do, so Iceberg readers match them to it.
  std::string data_file = entry.file_path;
  if (data_file.find("://") == std::string::npos && !data_file.starts_with("/")) {
    std::string base = table.location();
    while (!base.empty() && base.back() == '/') base.pop_back();
    data_file = base + "/" + data_file;
  }
  std::string bytes = iceberg::delete_file::encode_position_deletes(data_file, positions);
  std::string name = iceberg::delete_file::position_delete_file_name(kDeleteFileNumber);
  std::string key = name;
  if (!entry.partition_values.empty()) {
    auto slash = entry.file_path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : entry.file_path.substr(0, slash);
    while (!dir.empty() && dir.front() == '/') dir.erase(0, 1);
    if (!dir.empty()) key = dir + "/" + name;
  }
  metadata::DeleteFile file;
  file.content.kind = metadata::DeleteContent::Position{};
  file.file_size_bytes = static_cast<std::int64_t>(bytes.size());
  file.record_count = static_cast<std::int64_t>(positions.size());
  file.partition_values = entry.partition_values;
  table.store()->put(object_store::Path::parse(key), object_store::Bytes(std::move(bytes)));
  // The store's own form of the location: "file://..." for local tables, the
  // object-store URI for the others.
  std::string location = table.location();
  while (!location.empty() && location.back() == '/') location.pop_back();
  file.file_path = location + "/" + key;
  return file;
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

void delete_matching(const Table& table, const std::string& shown,
                     const std::function<engine::ExprPtr(const Table&)>& plan,
                     const std::vector<arrow::RecordBatchPtr>& replacement = {}) {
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
  arrow::SchemaPtr table_schema = table.schema();
  // Written before the commit that both retires the old rows and adds these: the
  // statement is one table version, all of it or nothing.
  std::vector<metadata::ManifestEntry> added = write_replacement(table, table_schema, replacement);
  std::int64_t added_rows = 0;
  for (const auto& e : added) added_rows += e.record_count;
  engine::ExprPtr predicate;
  metadata::Manifest committed;
  for (int attempt = 1;; ++attempt) {
    manifest::ManifestSnapshot snapshot = manager.latest();
    if (snapshot.entries.empty() && added.empty()) return;
    if (!predicate) predicate = plan(table);
    base::log::debug(kWriteTarget, "delete_async: filter='{}', potential candidates: {}", shown,
                     snapshot.entries.size());

    mcommit::ManifestCommit change;
    for (const auto& entry : snapshot.entries) {
      base::log::debug(kWriteTarget, "delete_async: processing segment {}", entry.file_path);
      std::vector<std::uint64_t> positions = select_positions(table, entry, predicate, table_schema);
      if (positions.empty()) continue;
      change.delete_attachments.push_back({entry.file_path, write_delete_file(table, entry, positions)});
    }
    change.added_entries = added;
    // The positions hold only for the data files they were read from: when another
    // writer replaced one of them meanwhile (a compaction), its rows live on in a new
    // file and the delete is selected again from the newest version.
    std::set<std::string> targets;
    for (const auto& a : change.delete_attachments) targets.insert(a.data_file_path);
    auto still_live = std::make_shared<bool>(true);
    change.still_valid = [targets, still_live](std::uint64_t, const std::vector<metadata::ManifestEntry>& live) {
      std::size_t found = 0;
      for (const auto& e : live) found += targets.contains(e.file_path);
      return *still_live = found == targets.size();
    };
    committed = mcommit::commit_entry(manager, change);
    if (*still_live) break;
    if (attempt >= kDeleteMaxAttempts) {
      base::fail("Delete gave up after {} attempts: concurrent commits kept replacing its data files",
                 kDeleteMaxAttempts);
    }
    base::log::info(kWriteTarget, "A data file of the delete was replaced meanwhile; selecting the rows again");
  }

  // The delete is committed; its Iceberg snapshot is published on a best-effort basis.
  try {
    SnapshotPublication publication;
    publication.committed = committed;
    publication.operation = added.empty() ? "delete" : "overwrite";
    publication.added_rows = added_rows;
    publication.create_if_missing = false;
    publish_snapshot(table, publication);
  } catch (const base::Error& e) {
    base::log::warn(kWriteTarget, "Failed to publish the Iceberg snapshot of a delete: {}", e.what());
  }
}

}  // namespace

void delete_async(const Table& table, std::string_view filter) {
  std::string shown(filter);
  delete_matching(table, shown, [&](const Table& t) {
    std::optional<engine::sql::Expr> parsed;
    try {
      // Exactly one expression: text after it is an error, never more SQL.
      parsed = engine::sql::parse_expression(shown);
    } catch (const base::Error& e) {
      throw base::Error(e).add_context("Failed to parse delete filter");
    }
    return predicate_from_ast(t, *parsed, shown);
  });
}

void replace_where_async(const Table& table, std::string_view filter, const std::vector<arrow::RecordBatchPtr>& rows) {
  std::string shown(filter);
  delete_matching(
      table, shown,
      [&](const Table& t) {
        std::optional<engine::sql::Expr> parsed;
        try {
          parsed = engine::sql::parse_expression(shown);
        } catch (const base::Error& e) {
          throw base::Error(e).add_context("Failed to parse delete filter");
        }
        return predicate_from_ast(t, *parsed, shown);
      },
      rows);
}

void delete_where_async(const Table& table, const engine::sql::Expr& filter) {
  std::string shown = filter.to_sql();
  delete_matching(table, shown, [&](const Table& t) { return predicate_from_ast(t, filter, shown); });
}

void delete_by_expr_async(const Table& table, const engine::ExprPtr& filter) {
  std::string shown = filter ? filter->schema_name() : std::string("NULL");
  delete_matching(table, shown, [&](const Table& t) {
    return plan_predicate(shown, [&] {
      if (!filter) base::fail("Failed to parse filter expression: '{}'", shown);
      auto ctx = filter_session(t.schema());
      auto provider = ctx->table_provider(kRelation);
      engine::LogicalPlanPtr plan = engine::LogicalPlanBuilder::scan(kRelation, provider).filter(filter).build();
      return ctx->state()->analyze(plan);
    });
  });
}

}  // namespace vedirivire::core::table
