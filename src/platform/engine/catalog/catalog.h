#pragma once

// Catalogs, schemas and the in-memory and empty tables.

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/engine/catalog/table_provider.h"

namespace engine {

class SchemaProvider {
 public:
  virtual ~SchemaProvider() = default;
  virtual std::vector<std::string> table_names() const = 0;
  virtual TableProviderPtr table(const std::string& name) const = 0;
  // Registers a table; returns the one it replaced (null when none).
  virtual TableProviderPtr register_table(const std::string& name, TableProviderPtr table) = 0;
  // Removes a table; returns it (null when absent).
  virtual TableProviderPtr deregister_table(const std::string& name) = 0;
  bool table_exist(const std::string& name) const { return table(name) != nullptr; }
};
using SchemaProviderPtr = std::shared_ptr<SchemaProvider>;

class CatalogProvider {
 public:
  virtual ~CatalogProvider() = default;
  virtual std::vector<std::string> schema_names() const = 0;
  virtual SchemaProviderPtr schema(const std::string& name) const = 0;
  virtual SchemaProviderPtr register_schema(const std::string& name, SchemaProviderPtr schema) = 0;
  virtual SchemaProviderPtr deregister_schema(const std::string& name) = 0;
};
using CatalogProviderPtr = std::shared_ptr<CatalogProvider>;

class CatalogProviderList {
 public:
  virtual ~CatalogProviderList() = default;
  virtual std::vector<std::string> catalog_names() const = 0;
  virtual CatalogProviderPtr catalog(const std::string& name) const = 0;
  virtual CatalogProviderPtr register_catalog(const std::string& name, CatalogProviderPtr catalog) = 0;
};
using CatalogProviderListPtr = std::shared_ptr<CatalogProviderList>;

class MemorySchemaProvider final : public SchemaProvider {
 public:
  std::vector<std::string> table_names() const override;
  TableProviderPtr table(const std::string& name) const override;
  TableProviderPtr register_table(const std::string& name, TableProviderPtr table) override;
  TableProviderPtr deregister_table(const std::string& name) override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, TableProviderPtr> tables_;
};

class MemoryCatalogProvider final : public CatalogProvider {
 public:
  std::vector<std::string> schema_names() const override;
  SchemaProviderPtr schema(const std::string& name) const override;
  SchemaProviderPtr register_schema(const std::string& name, SchemaProviderPtr schema) override;
  SchemaProviderPtr deregister_schema(const std::string& name) override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, SchemaProviderPtr> schemas_;
};

class MemoryCatalogProviderList final : public CatalogProviderList {
 public:
  std::vector<std::string> catalog_names() const override;
  CatalogProviderPtr catalog(const std::string& name) const override;
  CatalogProviderPtr register_catalog(const std::string& name, CatalogProviderPtr catalog) override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, CatalogProviderPtr> catalogs_;
};

// Record batches in memory, in one or more partitions; accepts INSERT INTO.
class MemTable final : public TableProvider {
 public:
  // Every batch must have the table's schema (field names and types).
  MemTable(arrow::SchemaPtr schema, std::vector<std::vector<arrow::RecordBatchPtr>> partitions);
  ~MemTable() override;
  MemTable(const MemTable&) = delete;
  MemTable& operator=(const MemTable&) = delete;
  arrow::SchemaPtr schema() const override { return schema_; }
  ExecutionPlanPtr scan(const Session& state, const std::optional<std::vector<int>>& projection,
                        const std::vector<ExprPtr>& filters, std::optional<size_t> limit) const override;
  // The row count and every column's distinct count.
  std::optional<Statistics> statistics() const override;
  // The number of distinct non-null values of a column: exact for small tables, an
  // estimate within a few percent for large ones. Computed once per table content.
  size_t distinct_count(size_t column) const;
  size_t num_rows() const;
  ExecutionPlanPtr insert_into(const Session& state, ExecutionPlanPtr input, InsertOp op) const override;
  ExprPtr get_column_default(std::string_view column) const override;
  const Constraints* constraints() const override { return &constraints_; }
  void set_column_defaults(std::map<std::string, ExprPtr, std::less<>> defaults) { defaults_ = std::move(defaults); }
  void set_constraints(Constraints c) { constraints_ = std::move(c); }
  // The current partitions.
  std::vector<std::vector<arrow::RecordBatchPtr>> batches() const;
  void append(std::vector<arrow::RecordBatchPtr> batches, bool overwrite) const;
  // Scans read each partition on its own reader only: by default a reader done with its
  // partition takes over unread batches of others, which mixes the partitions' rows.
  void keep_partitions_apart() { keep_apart_ = true; }

 private:
  arrow::SchemaPtr schema_;
  bool keep_apart_ = false;
  std::map<std::string, ExprPtr, std::less<>> defaults_;
  Constraints constraints_;
  mutable std::mutex mu_;
  mutable std::vector<std::vector<arrow::RecordBatchPtr>> partitions_;
  // Distinct counts of the current content, by column; dropped by append().
  mutable std::vector<std::optional<size_t>> distinct_;
  mutable uint64_t version_ = 0;
};

// A table with a schema and no rows.
class EmptyTable final : public TableProvider {
 public:
  explicit EmptyTable(arrow::SchemaPtr schema) : schema_(std::move(schema)) {}
  arrow::SchemaPtr schema() const override { return schema_; }
  ExecutionPlanPtr scan(const Session& state, const std::optional<std::vector<int>>& projection,
                        const std::vector<ExprPtr>& filters, std::optional<size_t> limit) const override;

 private:
  arrow::SchemaPtr schema_;
};

// A view: a stored logical plan.
class ViewTable final : public TableProvider {
 public:
  ViewTable(LogicalPlanPtr plan, std::string definition);
  arrow::SchemaPtr schema() const override;
  TableType table_type() const override { return TableType::View; }
  LogicalPlanPtr get_logical_plan() const override { return plan_; }
  const std::string& definition() const { return definition_; }
  ExecutionPlanPtr scan(const Session& state, const std::optional<std::vector<int>>& projection,
                        const std::vector<ExprPtr>& filters, std::optional<size_t> limit) const override;

 private:
  LogicalPlanPtr plan_;
  std::string definition_;
};

}  // namespace engine
