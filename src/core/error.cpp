/*
 * Builds the database's error values and turns them into text. A factory stores a kind and a list
 * of fields, and later readers pick fields by position, so the factory, the kind's row in kKinds
 * and its case in display() must agree on the order and types of the fields. Library errors are
 * held as shared pointers that wrapped() finds for display(), source() and causes(), while
 * Internal carries a whole base::Error and is handled apart. debug() works from the table and the
 * type of each field instead of a case per kind.
 */
#include "core/error.h"

#include <array>

#include <fmt/format.h>

namespace vedirivire::core {
namespace {

using Kind = DbError::Kind;

// One row of the table below. Three names are the largest field count in use (CatalogRequest:
// catalog, status, reason); a kind with four fields needs a larger array, since debug() indexes it
// by field position.
struct KindInfo {
  std::string_view name;
  std::array<std::string_view, 3> fields;  // unused trailing entries are empty
};

// Indexed by Kind; names and field names as the debug text shows them.
constexpr std::array<KindInfo, DbError::kKindCount> kKinds = {{
    {"Io", {"source"}},
    {"ObjectStore", {"source"}},
    {"Arrow", {"source"}},
    {"DataFusion", {"source"}},
    {"InvalidUri", {"uri", "reason"}},
    {"ColumnNotFound", {"column", "table"}},
    {"DuplicateColumn", {"column"}},
    {"SchemaIncompatible", {"reason"}},
    {"TableNotFound", {"namespace", "name"}},
    {"NullConstraintViolation", {"column"}},
    {"IndexNotFound", {"path"}},
    {"IndexBuildFailed", {"index", "reason"}},
    {"GpuNotAvailable", {"requested"}},
    {"GpuCompileFailed", {"reason"}},
    {"UnsupportedVectorConfig", {"detail"}},
    {"CatalogConfig", {"catalog", "reason"}},
    {"CatalogRequest", {"catalog", "status", "reason"}},
    {"BranchNotSupported", {"catalog"}},
    {"UnknownCatalogType", {"typ"}},
    {"PermissionDenied", {"schema", "reason"}},
    {"ManifestVersionMismatch", {"expected", "actual"}},
    {"ManifestCommitFailed", {"reason"}},
    {"ManifestRollbackFailed", {"reason"}},
    {"LockAcquireFailed", {"resource", "retries"}},
    {"FilterError", {"reason"}},
    {"PhysicalExprError", {"reason"}},
    {"SegmentNotFound", {"segment_id"}},
    {"DataIntegrityCheckFailed", {"segment_id", "reason"}},
    {"BitmapExhausted", {}},
    {"PrimaryKeyViolation", {"key", "columns"}},
    {"WriteFailed", {"reason"}},
    {"MergeFailed", {"reason"}},
    {"WalOpenError", {"path", "source"}},
    {"WalChannelClosed", {}},
    {"WalCompactionFailed", {"reason"}},
    {"PuffinParseError", {"reason"}},
    {"PuffinBlobOutOfRange", {"requested", "max"}},
    {"DeletionVectorDeserialize", {"reason"}},
    {"IcebergSchemaError", {"reason"}},
    {"IcebergDeleteError", {"reason"}},
    {"EmbeddingApiError", {"reason"}},
    {"BackgroundTaskFailed", {"task", "reason"}},
    {"ConcurrencyLimit", {}},
    {"Internal", {"source"}},
}};

// Uses the enumerator's value as the row number: Io is 0, so InvalidUri is 4 and reads the fifth
// row. Rows must stay in the order of the enumeration; a kind inserted at different positions in
// the two shifts the names of the kinds between them.
const KindInfo& info(Kind k) { return kKinds[static_cast<std::size_t>(k)]; }

// A wrapped error is required; a missing one still leaves a displayable value.
DbError::Source non_null(DbError::Source s) {
  // display(), debug() and causes() dereference the stored pointer without a check, so a null one
  // is replaced before it is stored.
  if (s) return s;
  return std::make_shared<const base::MessageError>("unknown error");
}

// Moves the I/O error to the heap so that Io and WalOpenError hold it in the same form as a
// library's error.
DbError::Source io_source(base::IoError e) { return std::make_shared<const base::IoError>(std::move(e)); }

// fmt's debug presentation adds double quotes and escapes quotes, backslashes and control
// characters inside, so a"b becomes "a\"b" and cannot be confused with the braces and commas
// around it.
std::string quoted(const std::string& s) { return fmt::format("{:?}", s); }

// Contexts stored as "open file", "load table" give Error { context: ["load table", "open file"],
// source: ... }. Without contexts the brackets stay empty.
std::string report_debug(const base::Error& e) {
  std::string out = "Error { context: [";
  // Outermost first, as the chain reads.
  const auto& ctx = e.contexts();
  for (auto it = ctx.rbegin(); it != ctx.rend(); ++it) {
    if (it != ctx.rbegin()) out += ", ";
    out += quoted(*it);
  }
  out += "], source: ";
  out += e.value().debug();
  out += " }";
  return out;
}

}  // namespace

// Defines a factory whose only field is one text. The class must declare it with the same
// signature, or the definition does not compile.
#define ZV_TEXT_CTOR1(fn, K) \
  DbError DbError::fn(std::string a) { return DbError(Kind::K, {std::move(a)}); }
// A becomes field 0 and B field 1, the order that text(0) and text(1) rely on in display(). Both
// are parameter names only, which is why a keyword such as namespace needs its underscore below.
#define ZV_TEXT_CTOR2(fn, K, A, B) \
  DbError DbError::fn(std::string A, std::string B) { return DbError(Kind::K, {std::move(A), std::move(B)}); }

DbError DbError::io(base::IoError source) { return DbError(Kind::Io, {io_source(std::move(source))}); }
DbError DbError::object_store(Source source) { return DbError(Kind::ObjectStore, {non_null(std::move(source))}); }
DbError DbError::arrow(Source source) { return DbError(Kind::Arrow, {non_null(std::move(source))}); }
DbError DbError::data_fusion(Source source) { return DbError(Kind::DataFusion, {non_null(std::move(source))}); }
ZV_TEXT_CTOR2(invalid_uri, InvalidUri, uri, reason)
DbError DbError::column_not_found(std::string column, std::optional<std::string> table) {
  // The optional is stored as it is, even when it holds a table: display() reads field 1 as an
  // optional string, and std::get would throw std::bad_variant_access on a plain string there.
  return DbError(Kind::ColumnNotFound, {std::move(column), std::move(table)});
}
ZV_TEXT_CTOR1(duplicate_column, DuplicateColumn)
ZV_TEXT_CTOR1(schema_incompatible, SchemaIncompatible)
ZV_TEXT_CTOR2(table_not_found, TableNotFound, namespace_, name)
ZV_TEXT_CTOR1(null_constraint_violation, NullConstraintViolation)
ZV_TEXT_CTOR1(index_not_found, IndexNotFound)
ZV_TEXT_CTOR2(index_build_failed, IndexBuildFailed, index, reason)
ZV_TEXT_CTOR1(gpu_not_available, GpuNotAvailable)
ZV_TEXT_CTOR1(gpu_compile_failed, GpuCompileFailed)
ZV_TEXT_CTOR1(unsupported_vector_config, UnsupportedVectorConfig)
ZV_TEXT_CTOR2(catalog_config, CatalogConfig, catalog, reason)
DbError DbError::catalog_request(std::string catalog, std::optional<std::uint16_t> status, std::string reason) {
  // The status keeps position 1 even when it is absent, so the reason is field 2 in either case.
  return DbError(Kind::CatalogRequest, {std::move(catalog), status, std::move(reason)});
}
ZV_TEXT_CTOR1(branch_not_supported, BranchNotSupported)
ZV_TEXT_CTOR1(unknown_catalog_type, UnknownCatalogType)
ZV_TEXT_CTOR2(permission_denied, PermissionDenied, schema, reason)
DbError DbError::manifest_version_mismatch(std::uint64_t expected, std::uint64_t actual) {
  return DbError(Kind::ManifestVersionMismatch, {expected, actual});
}
ZV_TEXT_CTOR1(manifest_commit_failed, ManifestCommitFailed)
ZV_TEXT_CTOR1(manifest_rollback_failed, ManifestRollbackFailed)
DbError DbError::lock_acquire_failed(std::string resource, std::uint32_t retries) {
  // The variant tells 32-bit from 64-bit integers, so display() must read the retries back as
  // std::uint32_t, the type stored here.
  return DbError(Kind::LockAcquireFailed, {std::move(resource), retries});
}
ZV_TEXT_CTOR1(filter_error, FilterError)
ZV_TEXT_CTOR1(physical_expr_error, PhysicalExprError)
ZV_TEXT_CTOR1(segment_not_found, SegmentNotFound)
ZV_TEXT_CTOR2(data_integrity_check_failed, DataIntegrityCheckFailed, segment_id, reason)
DbError DbError::bitmap_exhausted() { return DbError(Kind::BitmapExhausted, {}); }
DbError DbError::primary_key_violation(const std::vector<std::string>& columns, std::string key) {
  // "state = Alaska"; a key of several columns as "(a, b) = (1, x)".
  std::string names;
  // Columns {"a", "b"} with the key "1, x" become "(a, b)" and "(1, x)"; the single column "state"
  // with "Alaska" stays without parentheses. The caller has already joined the key's values, and
  // their number is not compared with the columns.
  for (std::size_t i = 0; i < columns.size(); ++i) names += (i > 0 ? ", " : "") + columns[i];
  if (columns.size() > 1) {
    names = "(" + names + ")";
    key = "(" + key + ")";
  }
  // The key is field 0 and the columns field 1, as in the table row; display() prints them the
  // other way round, columns = key.
  return DbError(Kind::PrimaryKeyViolation, {std::move(key), std::move(names)});
}
// The key "7" is displayed as "Duplicate primary key error: id = 7".
DbError DbError::primary_key_violation(std::string key) { return primary_key_violation({"id"}, std::move(key)); }
ZV_TEXT_CTOR1(write_failed, WriteFailed)
ZV_TEXT_CTOR1(merge_failed, MergeFailed)
DbError DbError::wal_open_error(std::string path, base::IoError source) {
  // The path comes first, so the wrapped error is field 1 here and not field 0 as in the other
  // wrapping kinds.
  return DbError(Kind::WalOpenError, {std::move(path), io_source(std::move(source))});
}
DbError DbError::wal_channel_closed() { return DbError(Kind::WalChannelClosed, {}); }
ZV_TEXT_CTOR1(wal_compaction_failed, WalCompactionFailed)
ZV_TEXT_CTOR1(puffin_parse_error, PuffinParseError)
DbError DbError::puffin_blob_out_of_range(std::uint64_t requested, std::uint64_t max) {
  return DbError(Kind::PuffinBlobOutOfRange, {requested, max});
}
ZV_TEXT_CTOR1(deletion_vector_deserialize, DeletionVectorDeserialize)
ZV_TEXT_CTOR1(iceberg_schema_error, IcebergSchemaError)
ZV_TEXT_CTOR1(iceberg_delete_error, IcebergDeleteError)
ZV_TEXT_CTOR1(embedding_api_error, EmbeddingApiError)
ZV_TEXT_CTOR2(background_task_failed, BackgroundTaskFailed, task, reason)
DbError DbError::concurrency_limit() { return DbError(Kind::ConcurrencyLimit, {}); }
// Keeps the report whole, since causes() and debug() also show its context layers.
DbError DbError::internal(base::Error source) { return DbError(Kind::Internal, {std::move(source)}); }

#undef ZV_TEXT_CTOR1
#undef ZV_TEXT_CTOR2

std::string_view DbError::kind_name(Kind kind) { return info(kind).name; }

// Points into fields_, so the result is valid only while this object lives and its fields are not
// replaced. A new kind that wraps a library error needs a case here, or source() gives null and
// causes() is empty for it.
const DbError::Source* DbError::wrapped() const {
  switch (kind_) {
    case Kind::Io:
    case Kind::ObjectStore:
    case Kind::Arrow:
    case Kind::DataFusion:
      return &std::get<Source>(fields_[0]);
    case Kind::WalOpenError:
      return &std::get<Source>(fields_[1]);
    // Internal ends here too: it holds a base::Error and not a Source, so source() and causes()
    // test for it themselves.
    default:
      return nullptr;
  }
}

// The wrapping kinds append the wrapped error's display text, which is also the first entry of
// causes(). They dereference wrapped() unchecked, which holds because it gives a non-null pointer
// for exactly these five kinds.
std::string DbError::display() const {
  switch (kind_) {
    case Kind::Io:
      return "I/O error: " + (*wrapped())->display();
    case Kind::ObjectStore:
      return "Object store error: " + (*wrapped())->display();
    case Kind::Arrow:
      return "Arrow error: " + (*wrapped())->display();
    case Kind::DataFusion:
      return "DataFusion error: " + (*wrapped())->display();
    case Kind::InvalidUri:
      return fmt::format("Invalid URI '{}': {}", text(0), text(1));
    case Kind::ColumnNotFound: {
      const auto& table = std::get<std::optional<std::string>>(fields_[1]);
      if (table) return fmt::format("Column '{}' not found in table '{}'", text(0), *table);
      return fmt::format("Column '{}' not found", text(0));
    }
    case Kind::DuplicateColumn:
      return fmt::format("Duplicate column '{}'", text(0));
    case Kind::SchemaIncompatible:
      return "Schema incompatible: " + text(0);
    case Kind::TableNotFound:
      return fmt::format("Table '{}.{}' not found in catalog", text(0), text(1));
    case Kind::NullConstraintViolation:
      return fmt::format("Null constraint violation: Primary key column '{}' cannot contain null values", text(0));
    case Kind::IndexNotFound:
      return fmt::format("Index file not found at '{}'", text(0));
    case Kind::IndexBuildFailed:
      return fmt::format("Index build failed for '{}': {}", text(0), text(1));
    case Kind::GpuNotAvailable:
      return fmt::format("GPU device '{}' not available", text(0));
    case Kind::GpuCompileFailed:
      return "GPU compile failed: " + text(0);
    case Kind::UnsupportedVectorConfig:
      return "Unsupported vector configuration: " + text(0);
    case Kind::CatalogConfig:
      return fmt::format("Catalog '{}' config error: {}", text(0), text(1));
    case Kind::CatalogRequest: {
      const auto& status = std::get<std::optional<std::uint16_t>>(fields_[1]);
      // Status 503 gives "Catalog 'main' request failed (HTTP 503): busy"; without a status the
      // parenthesis is dropped.
      if (status) return fmt::format("Catalog '{}' request failed (HTTP {}): {}", text(0), *status, text(2));
      return fmt::format("Catalog '{}' request failed: {}", text(0), text(2));
    }
    case Kind::BranchNotSupported:
      return fmt::format("Branching not supported by catalog '{}'", text(0));
    case Kind::UnknownCatalogType:
      return "Unknown catalog type: " + text(0);
    case Kind::PermissionDenied:
      return fmt::format("Permission denied for schema '{}': {}", text(0), text(1));
    case Kind::ManifestVersionMismatch:
      return fmt::format("Manifest version mismatch: expected {}, got {}", std::get<std::uint64_t>(fields_[0]),
                         std::get<std::uint64_t>(fields_[1]));
    case Kind::ManifestCommitFailed:
      return "Manifest commit failed: " + text(0);
    case Kind::ManifestRollbackFailed:
      return "Manifest rollback failed: " + text(0);
    case Kind::LockAcquireFailed:
      return fmt::format("Failed to acquire lock on '{}' after {} retries", text(0),
                         std::get<std::uint32_t>(fields_[1]));
    case Kind::FilterError:
      return "Filter error: " + text(0);
    case Kind::PhysicalExprError:
      return "Physical expression error: " + text(0);
    case Kind::SegmentNotFound:
      return fmt::format("Segment '{}' not found in manifest", text(0));
    case Kind::DataIntegrityCheckFailed:
      return fmt::format("Data integrity check failed for segment '{}': {}", text(0), text(1));
    case Kind::BitmapExhausted:
      return "Bitmap iterator exhausted";
    case Kind::PrimaryKeyViolation:
      return fmt::format("Duplicate primary key error: {} = {}", text(1), text(0));
    case Kind::WriteFailed:
      return "Write failed: " + text(0);
    case Kind::MergeFailed:
      return "Merge/upsert failed: " + text(0);
    case Kind::WalOpenError:
      return fmt::format("WAL open error at '{}': {}", text(0), (*wrapped())->display());
    case Kind::WalChannelClosed:
      return "WAL channel closed";
    case Kind::WalCompactionFailed:
      return "WAL compaction failed: " + text(0);
    case Kind::PuffinParseError:
      return "Puffin parse error: " + text(0);
    case Kind::PuffinBlobOutOfRange:
      return fmt::format("Puffin blob index out of range: requested {}, max {}", std::get<std::uint64_t>(fields_[0]),
                         std::get<std::uint64_t>(fields_[1]));
    case Kind::DeletionVectorDeserialize:
      return "Deletion vector deserialize error: " + text(0);
    case Kind::IcebergSchemaError:
      return "Iceberg schema error: " + text(0);
    case Kind::IcebergDeleteError:
      return "Iceberg delete error: " + text(0);
    case Kind::EmbeddingApiError:
      return "Embedding API error: " + text(0);
    case Kind::BackgroundTaskFailed:
      return fmt::format("Background task '{}' failed: {}", text(0), text(1));
    case Kind::ConcurrencyLimit:
      return "Concurrency limit reached";
    case Kind::Internal:
      return "Internal error: " + std::get<base::Error>(fields_[0]).text();
  }
  // Every enumerator has returned above; this gives a result on the path the language still allows
  // after the switch. As there is no default label, a compiler that checks switches over
  // enumerations can report a kind added without a text.
  return std::string(kind_name(kind_));
}

// A missing column x with no table named gives ColumnNotFound { column: "x", table: None }.
std::string DbError::debug() const {
  const KindInfo& k = info(kind_);
  std::string out(k.name);
  // Kinds without fields, such as ConcurrencyLimit, show their bare name without braces.
  if (fields_.empty()) return out;
  out += " { ";
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) out += ", ";
    out += k.fields[i];
    out += ": ";
    // The branch is chosen at compile time from the type of the alternative, so v->debug() is
    // never compiled for a string. An optional shows as Some(404) or None. The last branch serves
    // the two integer types; a new alternative would land there as well and must be formattable by
    // fmt.
    out += std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return quoted(v);
          } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            return v ? "Some(" + quoted(*v) + ")" : "None";
          } else if constexpr (std::is_same_v<T, std::optional<std::uint16_t>>) {
            return v ? fmt::format("Some({})", *v) : "None";
          } else if constexpr (std::is_same_v<T, Source>) {
            return v->debug();
          } else if constexpr (std::is_same_v<T, base::Error>) {
            return report_debug(v);
          } else {
            return fmt::format("{}", v);
          }
        },
        fields_[i]);
  }
  out += " }";
  return out;
}

// The pointer is not owning: the error belongs to the shared pointer or the report inside this
// object and must not outlive it.
const base::ErrorValue* DbError::source() const {
  if (const Source* s = wrapped()) return s->get();
  if (kind_ == Kind::Internal) return &std::get<base::Error>(fields_[0]).value();
  return nullptr;
}

std::vector<std::string> DbError::causes() const {
  // The chain already begins with the report's outermost layer, so nothing is put in front of it.
  if (kind_ == Kind::Internal) return std::get<base::Error>(fields_[0]).chain();
  std::vector<std::string> out;
  if (const Source* s = wrapped()) {
    // The wrapped error's own causes() start below it, so its text is added first. An I/O error
    // "disk full" without causes gives just {"disk full"}.
    out.push_back((*s)->display());
    // The returned vector is a temporary that lives until the loop ends, so its strings can be
    // moved out.
    for (auto& c : (*s)->causes()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace vedirivire::core
