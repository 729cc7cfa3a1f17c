#include "platform/engine/catalog/catalog.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/row_format.h"
#include "platform/engine/common/error.h"
#include "platform/engine/logical/plan.h"
#include "platform/engine/physical/column_ranges.h"
#include "platform/engine/physical/base_exec.h"
#include "platform/engine/physical/empty_exec.h"
#include "platform/engine/physical/memory_exec.h"

namespace engine {

const char* table_type_name(TableType t) {
  switch (t) {
    case TableType::Base:
      return "BASE TABLE";
    case TableType::View:
      return "VIEW";
    case TableType::Temporary:
      return "LOCAL TEMPORARY";
    case TableType::Damaged:
      return "DAMAGED";
  }
  return "";
}

ExprPtr TableProvider::get_column_default(std::string_view) const { return nullptr; }

std::vector<TableProviderFilterPushDown> TableProvider::supports_filters_pushdown(const std::vector<ExprPtr>& f) const {
  return std::vector<TableProviderFilterPushDown>(f.size(), TableProviderFilterPushDown::Unsupported);
}

ExecutionPlanPtr TableProvider::insert_into(const Session&, ExecutionPlanPtr, InsertOp) const {
  not_impl_err("Insert into not implemented for this table");
}

ExecutionPlanPtr TableProvider::delete_from(const Session&, const std::vector<ExprPtr>&) const {
  not_impl_err("Unsupported logical plan: Dml(Delete)");
}

ExecutionPlanPtr TableProvider::update(const Session&, const std::vector<std::pair<std::string, ExprPtr>>&,
                                       const std::vector<ExprPtr>&) const {
  not_impl_err("Unsupported logical plan: Dml(Update)");
}

template <class Map>
std::vector<std::string> keys_of(const Map& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

std::vector<std::string> MemorySchemaProvider::table_names() const {
  std::shared_lock l(mu_);
  return keys_of(tables_);
}
TableProviderPtr MemorySchemaProvider::table(const std::string& name) const {
  std::shared_lock l(mu_);
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : it->second;
}
TableProviderPtr MemorySchemaProvider::register_table(const std::string& name, TableProviderPtr table) {
  std::unique_lock l(mu_);
  auto& slot = tables_[name];
  auto old = std::move(slot);
  slot = std::move(table);
  return old;
}
TableProviderPtr MemorySchemaProvider::deregister_table(const std::string& name) {
  std::unique_lock l(mu_);
  auto it = tables_.find(name);
  if (it == tables_.end()) return nullptr;
  auto old = std::move(it->second);
  tables_.erase(it);
  return old;
}

std::vector<std::string> MemoryCatalogProvider::schema_names() const {
  std::shared_lock l(mu_);
  return keys_of(schemas_);
}
SchemaProviderPtr MemoryCatalogProvider::schema(const std::string& name) const {
  std::shared_lock l(mu_);
  auto it = schemas_.find(name);
  return it == schemas_.end() ? nullptr : it->second;
}
SchemaProviderPtr MemoryCatalogProvider::register_schema(const std::string& name, SchemaProviderPtr s) {
  std::unique_lock l(mu_);
  auto& slot = schemas_[name];
  auto old = std::move(slot);
  slot = std::move(s);
  return old;
}
SchemaProviderPtr MemoryCatalogProvider::deregister_schema(const std::string& name) {
  std::unique_lock l(mu_);
  auto it = schemas_.find(name);
  if (it == schemas_.end()) return nullptr;
  auto old = std::move(it->second);
  schemas_.erase(it);
  return old;
}

std::vector<std::string> MemoryCatalogProviderList::catalog_names() const {
  std::shared_lock l(mu_);
  return keys_of(catalogs_);
}
CatalogProviderPtr MemoryCatalogProviderList::catalog(const std::string& name) const {
  std::shared_lock l(mu_);
  auto it = catalogs_.find(name);
  return it == catalogs_.end() ? nullptr : it->second;
}
CatalogProviderPtr MemoryCatalogProviderList::register_catalog(const std::string& name, CatalogProviderPtr c) {
  std::unique_lock l(mu_);
  auto& slot = catalogs_[name];
  auto old = std::move(slot);
  slot = std::move(c);
  return old;
}

// The batches' column ranges are kept while the table holds them (operators judge
// whole batches by them).
namespace {
std::vector<arrow::RecordBatchPtr> all_batches(const std::vector<std::vector<arrow::RecordBatchPtr>>& partitions) {
  std::vector<arrow::RecordBatchPtr> all;
  for (const auto& p : partitions) all.insert(all.end(), p.begin(), p.end());
  return all;
}
}  // namespace

MemTable::MemTable(arrow::SchemaPtr schema, std::vector<std::vector<arrow::RecordBatchPtr>> partitions)
    : schema_(std::move(schema)), partitions_(std::move(partitions)) {
  for (const auto& p : partitions_) {
    for (const auto& b : p) {
      if (b->num_columns() != schema_->num_fields()) plan_err("Mismatch between schema and batches");
      for (int i = 0; i < b->num_columns(); ++i) {
        if (!b->column(i)->type()->equals(*schema_->field(i)->type())) plan_err("Mismatch between schema and batches");
      }
    }
  }
  column_ranges::register_batches(all_batches(partitions_));
}

MemTable::~MemTable() { column_ranges::unregister_batches(all_batches(partitions_)); }

ExprPtr MemTable::get_column_default(std::string_view column) const {
  auto it = defaults_.find(column);
  return it == defaults_.end() ? nullptr : it->second;
}

std::vector<std::vector<arrow::RecordBatchPtr>> MemTable::batches() const {
  std::lock_guard l(mu_);
  return partitions_;
}

void MemTable::append(std::vector<arrow::RecordBatchPtr> batches, bool overwrite) const {
  for (auto& b : batches) b = b->with_schema(schema_);
  column_ranges::register_batches(batches);
  std::vector<std::vector<arrow::RecordBatchPtr>> dropped;
  {
    std::lock_guard l(mu_);
    if (overwrite) dropped.swap(partitions_);
    distinct_.clear();
    ++version_;
    if (partitions_.empty()) partitions_.emplace_back();
    for (auto& b : batches) partitions_[0].push_back(std::move(b));
  }
  column_ranges::unregister_batches(all_batches(dropped));
}

ExecutionPlanPtr MemTable::scan(const Session&, const std::optional<std::vector<int>>& projection,
                                const std::vector<ExprPtr>&, std::optional<size_t> limit) const {
  auto exec = std::make_shared<MemoryExec>(batches(), schema_, projection, limit);
  if (keep_apart_) exec->keep_partitions_apart();
  return exec;
}

std::optional<Statistics> MemTable::statistics() const {
  Statistics s = Statistics::unknown(static_cast<size_t>(schema_->num_fields()));
  s.num_rows = num_rows();
  s.num_rows_exact = true;
  for (size_t i = 0; i < s.column_statistics.size(); ++i) s.column_statistics[i].distinct_count = distinct_count(i);
  return s;
}

size_t MemTable::num_rows() const {
  std::lock_guard l(mu_);
  size_t rows = 0;
  for (const auto& p : partitions_)
    for (const auto& b : p) rows += static_cast<size_t>(b->num_rows());
  return rows;
}

namespace {
// Up to this many rows the distinct hashes are counted exactly.
constexpr size_t kExactDistinctRows = size_t{1} << 16;
// HyperLogLog with 2^12 registers: a standard error of about 1.6%.
constexpr int kDistinctRegisterBits = 12;

size_t count_distinct(const std::vector<arrow::ArrayPtr>& chunks, size_t rows) {
  if (rows <= kExactDistinctRows) {
    std::vector<uint64_t> all;
    all.reserve(rows);
    for (const auto& a : chunks) {
      auto h = arrow::compute::hash_rows({a});
      bool nulls = a->null_count() > 0;
      for (size_t j = 0; j < h.size(); ++j)
        if (!nulls || a->is_valid(static_cast<int64_t>(j))) all.push_back(h[j]);
    }
    std::sort(all.begin(), all.end());
    return static_cast<size_t>(std::unique(all.begin(), all.end()) - all.begin());
  }
  constexpr size_t m = size_t{1} << kDistinctRegisterBits;
  std::vector<uint8_t> reg(m, 0);
  size_t non_null = 0;
  for (const auto& a : chunks) {
    auto h = arrow::compute::hash_rows({a});
    bool nulls = a->null_count() > 0;
    for (size_t j = 0; j < h.size(); ++j) {
      if (nulls && a->is_null(static_cast<int64_t>(j))) continue;
      ++non_null;
      uint64_t x = arrow::compute::mix_hash(h[j]);
      size_t bucket = static_cast<size_t>(x >> (64 - kDistinctRegisterBits));
      uint64_t rest = x << kDistinctRegisterBits;
      auto rank = static_cast<uint8_t>(rest == 0 ? 64 - kDistinctRegisterBits + 1 : std::countl_zero(rest) + 1);
      if (rank > reg[bucket]) reg[bucket] = rank;
    }
  }
  double sum = 0;
  size_t zeros = 0;
  for (auto r : reg) {
    sum += std::ldexp(1.0, -static_cast<int>(r));
    zeros += r == 0;
  }
  double md = static_cast<double>(m);
  double est = 0.7213 / (1 + 1.079 / md) * md * md / sum;
  if (est <= 2.5 * md && zeros > 0) est = md * std::log(md / static_cast<double>(zeros));
  auto n = static_cast<size_t>(std::llround(est));
  return std::clamp<size_t>(n, non_null > 0 ? 1 : 0, non_null);
}
}  // namespace

size_t MemTable::distinct_count(size_t column) const {
  std::vector<arrow::ArrayPtr> chunks;
  size_t rows = 0;
  uint64_t version = 0;
  {
    std::lock_guard l(mu_);
    if (column >= static_cast<size_t>(schema_->num_fields())) return 0;
    if (column < distinct_.size() && distinct_[column]) return *distinct_[column];
    version = version_;
    for (const auto& p : partitions_)
      for (const auto& b : p) {
        chunks.push_back(b->column(static_cast<int>(column)));
        rows += static_cast<size_t>(b->num_rows());
      }
  }
  // Batches are immutable: count outside the lock, keep the count if no insert came in between.
  size_t n = count_distinct(chunks, rows);
  std::lock_guard l(mu_);
  if (version == version_) {
    if (distinct_.size() <= column) distinct_.resize(static_cast<size_t>(schema_->num_fields()));
    distinct_[column] = n;
  }
  return n;
}

namespace {
// Writes its input into a MemTable and reports the row count.
class MemoryInsertExec final : public BaseExec {
 public:
  MemoryInsertExec(std::shared_ptr<const MemTable> table, ExecutionPlanPtr input, bool overwrite)
      : table_(std::move(table)), input_(std::move(input)), overwrite_(overwrite) {
    schema_ = arrow::schema({arrow::field("count", arrow::uint64(), false)});
    props_.partitioning = Partitioning::unknown(1);
    props_.emission_type = EmissionType::Final;
  }
  std::string_view name() const override { return "DataSinkExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override {
    return std::make_shared<MemoryInsertExec>(table_, c.at(0), overwrite_);
  }
  SendableRecordBatchStream execute(size_t, const TaskContextPtr& ctx) const override {
    auto table = table_;
    auto input = input_;
    bool overwrite = overwrite_;
    auto schema = schema_;
    auto done = std::make_shared<bool>(false);
    return make_stream(schema_, [=]() -> arrow::RecordBatchPtr {
      if (*done) return nullptr;
      *done = true;
      auto batches = collect(input, ctx);
      uint64_t n = 0;
      for (const auto& b : batches) n += static_cast<uint64_t>(b->num_rows());
      table->append(std::move(batches), overwrite);
      arrow::UInt64Builder c;
      c.append(n);
      return arrow::RecordBatch::make(schema, {c.finish()});
    });
  }
  std::string fmt_as(DisplayFormatType t) const override {
    if (t == DisplayFormatType::TreeRender) return "";
    return "DataSinkExec: sink=MemoryTable";
  }

 private:
  std::shared_ptr<const MemTable> table_;
  ExecutionPlanPtr input_;
  bool overwrite_;
};
}  // namespace

ExecutionPlanPtr MemTable::insert_into(const Session&, ExecutionPlanPtr input, InsertOp op) const {
  auto in = input->schema();
  if (in->num_fields() != schema_->num_fields()) {
    plan_err("Inserting query must have the same schema length as the table. Expected table schema length: {}, got: {}",
             schema_->num_fields(), in->num_fields());
  }
  for (int i = 0; i < in->num_fields(); ++i) {
    if (!in->field(i)->type()->equals(*schema_->field(i)->type())) {
      plan_err("Inserting query has mismatch between schema and table: expected {} for column {}, got {}",
               schema_->field(i)->type()->to_string(), schema_->field(i)->name(), in->field(i)->type()->to_string());
    }
  }
  return std::make_shared<MemoryInsertExec>(std::static_pointer_cast<const MemTable>(shared_from_this()),
                                            std::move(input), op == InsertOp::Overwrite);
}

ExecutionPlanPtr EmptyTable::scan(const Session&, const std::optional<std::vector<int>>& projection,
                                  const std::vector<ExprPtr>&, std::optional<size_t>) const {
  return std::make_shared<EmptyExec>(projection ? schema_->project(*projection) : schema_);
}

ViewTable::ViewTable(LogicalPlanPtr plan, std::string definition)
    : plan_(std::move(plan)), definition_(std::move(definition)) {}

arrow::SchemaPtr ViewTable::schema() const { return plan_->schema->arrow_schema(); }

ExecutionPlanPtr ViewTable::scan(const Session&, const std::optional<std::vector<int>>&, const std::vector<ExprPtr>&,
                                 std::optional<size_t>) const {
  internal_err("views are expanded during planning");
}

}  // namespace engine
