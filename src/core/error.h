#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace vedirivire::core {

// The database's own error enumeration: one kind per failure the database names,
// each with its fields and a fixed display text. A DbError travels in a base::Error
// like any other error value (`throw base::Error::from(DbError::...)`); library
// errors are never converted into it, they travel in the report as they are.
class DbError final : public base::ErrorValue {
 public:
  enum class Kind : std::uint8_t {
    Io,
    ObjectStore,
    Arrow,
    DataFusion,
    InvalidUri,
    ColumnNotFound,
    DuplicateColumn,
    SchemaIncompatible,
    TableNotFound,
    NullConstraintViolation,
    IndexNotFound,
    IndexBuildFailed,
    GpuNotAvailable,
    GpuCompileFailed,
    UnsupportedVectorConfig,
    CatalogConfig,
    CatalogRequest,
    BranchNotSupported,
    UnknownCatalogType,
    PermissionDenied,
    ManifestVersionMismatch,
    ManifestCommitFailed,
    ManifestRollbackFailed,
    LockAcquireFailed,
    FilterError,
    PhysicalExprError,
    SegmentNotFound,
    DataIntegrityCheckFailed,
    BitmapExhausted,
    PrimaryKeyViolation,
    WriteFailed,
    MergeFailed,
    WalOpenError,
    WalChannelClosed,
    WalCompactionFailed,
    PuffinParseError,
    PuffinBlobOutOfRange,
    DeletionVectorDeserialize,
    IcebergSchemaError,
    IcebergDeleteError,
    EmbeddingApiError,
    BackgroundTaskFailed,
    ConcurrencyLimit,
    Internal,
  };
  static constexpr int kKindCount = 44;

  // A library's error held by the wrapping kinds. The object-store client, the
  // Arrow library and the query engine each have their own ErrorValue subclasses;
  // holding them by this base keeps the core free of those libraries.
  using Source = std::shared_ptr<const base::ErrorValue>;

  static DbError io(base::IoError source);
  static DbError object_store(Source source);
  static DbError arrow(Source source);
  static DbError data_fusion(Source source);
  static DbError invalid_uri(std::string uri, std::string reason);
  static DbError column_not_found(std::string column, std::optional<std::string> table);
  static DbError duplicate_column(std::string column);
  static DbError schema_incompatible(std::string reason);
  static DbError table_not_found(std::string namespace_, std::string name);
  static DbError null_constraint_violation(std::string column);
  static DbError index_not_found(std::string path);
  static DbError index_build_failed(std::string index, std::string reason);
  static DbError gpu_not_available(std::string requested);
  static DbError gpu_compile_failed(std::string reason);
  static DbError unsupported_vector_config(std::string detail);
  static DbError catalog_config(std::string catalog, std::string reason);
  static DbError catalog_request(std::string catalog, std::optional<std::uint16_t> status, std::string reason);
  static DbError branch_not_supported(std::string catalog);
  static DbError unknown_catalog_type(std::string typ);
  static DbError permission_denied(std::string schema, std::string reason);
  static DbError manifest_version_mismatch(std::uint64_t expected, std::uint64_t actual);
  static DbError manifest_commit_failed(std::string reason);
  static DbError manifest_rollback_failed(std::string reason);
  static DbError lock_acquire_failed(std::string resource, std::uint32_t retries);
  static DbError filter_error(std::string reason);
  static DbError physical_expr_error(std::string reason);
  static DbError segment_not_found(std::string segment_id);
  static DbError data_integrity_check_failed(std::string segment_id, std::string reason);
  static DbError bitmap_exhausted();
  // The key's columns and its value in the text of each (joined by ", "); the one
  // argument form is a key of the column `id`.
  static DbError primary_key_violation(const std::vector<std::string>& columns, std::string key);
  static DbError primary_key_violation(std::string key);
  static DbError write_failed(std::string reason);
  static DbError merge_failed(std::string reason);
  static DbError wal_open_error(std::string path, base::IoError source);
  static DbError wal_channel_closed();
  static DbError wal_compaction_failed(std::string reason);
  static DbError puffin_parse_error(std::string reason);
  static DbError puffin_blob_out_of_range(std::uint64_t requested, std::uint64_t max);
  static DbError deletion_vector_deserialize(std::string reason);
  static DbError iceberg_schema_error(std::string reason);
  static DbError iceberg_delete_error(std::string reason);
  static DbError embedding_api_error(std::string reason);
  static DbError background_task_failed(std::string task, std::string reason);
  static DbError concurrency_limit();
  static DbError internal(base::Error source);

  Kind kind() const { return kind_; }
  // The variant's name, e.g. "ColumnNotFound".
  static std::string_view kind_name(Kind kind);

  std::string display() const override;
  // The variant name with its fields and their debug texts in braces.
  std::string debug() const override;
  // The wrapped error: the library error of Io, ObjectStore, Arrow, DataFusion and
  // WalOpenError; for Internal the error value at the bottom of its report (the
  // report's context layers are in causes()).
  const base::ErrorValue* source() const override;
  // Io, ObjectStore, Arrow, DataFusion and WalOpenError: the wrapped error and its
  // own causes; Internal: its report's whole chain, outermost layer first.
  std::vector<std::string> causes() const override;

 private:
  using Field = std::variant<std::string, std::optional<std::string>, std::optional<std::uint16_t>, std::uint32_t,
                             std::uint64_t, Source, base::Error>;
  DbError(Kind kind, std::vector<Field> fields) : kind_(kind), fields_(std::move(fields)) {}

  const std::string& text(std::size_t i) const { return std::get<std::string>(fields_[i]); }
  const Source* wrapped() const;

  Kind kind_;
  std::vector<Field> fields_;  // in the declared order of the kind's fields
};

}  // namespace vedirivire::core
