#pragma once

// File tables: a table over one Parquet, CSV or newline-delimited JSON file or a
// directory of them, with partition columns taken from `key=value` directory
// names. Filters on partition columns prune whole files; only the projected
// columns of Parquet files are read.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/catalog/table_provider.h"
#include "platform/engine/datasource/text_formats.h"
#include "platform/engine/physical/plan.h"

namespace engine::exchange {
class SharedPartitions;
}

namespace engine::datasource {

enum class FileFormat { Parquet, Csv, Json };

// "PARQUET", "CSV", "JSON" (any letter case) to a format; a planning error otherwise.
FileFormat parse_file_format(std::string_view text);

struct ListingOptions {
  FileFormat format = FileFormat::Parquet;
  // Files in a directory are read when their names end with this; empty: the
  // format's usual extension (".parquet", ".csv", ".json"), compressed forms
  // included for CSV and JSON.
  std::string file_extension;
  CsvOptions csv;
  // Absent: from each file's extension (.gz, .zst, .xz, .bz2).
  std::optional<FileCompression> compression;
};

// A comparison of a file column with a constant, used to skip Parquet row groups
// whose statistics show no row can match.
struct StatPredicate {
  std::string column;
  Operator op = Operator::Eq;  // Eq, Lt, LtEq, Gt, GtEq with the column on the left
  ScalarValue value;
};

// The options of CREATE EXTERNAL TABLE ... STORED AS <format> OPTIONS (...):
// "format.has_header"/"header", "delimiter", "quote", "escape", "null",
// "compression", "file_extension" (keys in any letter case, an optional "format."
// prefix); a planning error for an unknown key or value.
ListingOptions listing_options(FileFormat format, const std::vector<std::pair<std::string, std::string>>& options);

struct PartitionedFile {
  std::string path;
  uint64_t size = 0;
  // One value per partition column; null for "__HIVE_DEFAULT_PARTITION__".
  std::vector<std::optional<std::string>> partition_values;
};

class ListingTable final : public TableProvider {
 public:
  // Lists the location (a file or a directory, searched recursively; names starting
  // with "." or "_" are skipped) and reads the schema of the first file. Partition
  // columns (Utf8) follow the file columns in the order of the directory levels.
  static std::shared_ptr<ListingTable> open(const std::string& location, ListingOptions options = {});

  arrow::SchemaPtr schema() const override { return schema_; }
  ExecutionPlanPtr scan(const Session& state, const std::optional<std::vector<int>>& projection,
                        const std::vector<ExprPtr>& filters, std::optional<size_t> limit) const override;
  // Filters over partition columns alone are Exact (they prune files); comparisons
  // of a Parquet column with a constant are Inexact (they skip row groups); others
  // are Unsupported.
  std::vector<TableProviderFilterPushDown> supports_filters_pushdown(const std::vector<ExprPtr>& filters) const override;
  std::optional<Statistics> statistics() const override;

  const std::vector<PartitionedFile>& files() const { return files_; }
  const std::vector<std::string>& partition_columns() const { return partition_columns_; }
  // The files left after the partition filters.
  std::vector<PartitionedFile> prune_files(const Session& state, const std::vector<ExprPtr>& filters) const;

 private:
  ListingTable() = default;
  std::string location_;
  ListingOptions options_;
  arrow::SchemaPtr file_schema_;
  arrow::SchemaPtr schema_;
  std::vector<std::string> partition_columns_;
  std::vector<PartitionedFile> files_;
  std::optional<size_t> total_rows_;
};

// Reads files, one group of files per output partition. Without a row limit, a
// partition done with its group opens files of groups still being read (see
// exchange::SharedPartitions).
class FileScanExec final : public ExecutionPlan {
 public:
  FileScanExec(ListingOptions options, std::vector<std::vector<PartitionedFile>> groups, arrow::SchemaPtr table_schema,
               size_t file_column_count, std::vector<int> projection, std::optional<size_t> limit,
               std::vector<StatPredicate> predicates = {});
  // "ParquetExec", "CsvExec", "JsonExec".
  std::string_view name() const override;
  arrow::SchemaPtr schema() const override { return schema_; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanPtr> children() const override { return {}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> children) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& context) const override;
  std::string fmt_as(DisplayFormatType t) const override;

 private:
  ListingOptions options_;
  std::vector<std::vector<PartitionedFile>> groups_;
  arrow::SchemaPtr table_schema_;
  size_t file_columns_;
  std::vector<int> projection_;
  std::optional<size_t> limit_;
  std::vector<StatPredicate> predicates_;
  arrow::SchemaPtr schema_;
  PlanProperties props_;
  std::shared_ptr<exchange::SharedPartitions> shared_;
};

}  // namespace engine::datasource
