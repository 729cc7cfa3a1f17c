#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/table/base/options.h"
#include "core/table/handle/mod.h"

namespace vedirivire::core::table {

// The input of a table open: the location as the caller wrote it, the options read
// from the environment, and settings of its own that start unset and are set by
// its methods.
class TableBuilder {
 public:
  TableBuilder(std::string uri, TableOptions options) : uri_(std::move(uri)), options_(std::move(options)) {}

  // A local path, a "file://" URI, an object-store URI or a REST catalog table URL.
  const std::string& uri() const { return uri_; }
  const TableOptions& options() const { return options_; }

  // The write-ahead-log directory; absent unless set.
  const std::optional<std::filesystem::path>& wal_dir() const { return wal_dir_; }
  TableBuilder& with_wal_dir(std::filesystem::path dir) & {
    wal_dir_ = std::move(dir);
    return *this;
  }
  TableBuilder&& with_wal_dir(std::filesystem::path dir) && { return std::move(with_wal_dir(std::move(dir))); }

  // A store to use instead of one made from the location.
  const std::shared_ptr<object_store::ObjectStore>& store() const { return store_; }
  TableBuilder& with_store(std::shared_ptr<object_store::ObjectStore> store) & {
    store_ = std::move(store);
    return *this;
  }
  TableBuilder&& with_store(std::shared_ptr<object_store::ObjectStore> store) && {
    return std::move(with_store(std::move(store)));
  }

  // A runtime of the table's own: the streaming flush task and the synchronous
  // entries run on it.
  TableBuilder& with_runtime(std::shared_ptr<rt::Runtime> runtime) & {
    runtime_ = std::move(runtime);
    return *this;
  }
  TableBuilder&& with_runtime(std::shared_ptr<rt::Runtime> runtime) && {
    return std::move(with_runtime(std::move(runtime)));
  }

  TableBuilder& with_query_config(QueryConfig config) & {
    query_config_ = std::move(config);
    return *this;
  }
  TableBuilder& with_index_store(std::shared_ptr<object_store::ObjectStore> store) & {
    index_store_ = std::move(store);
    return *this;
  }
  TableBuilder& with_catalog_binding(CatalogBinding binding) & {
    catalog_binding_ = std::move(binding);
    return *this;
  }
  TableBuilder& with_vector_column(std::string column) & {
    vector_column_ = std::move(column);
    return *this;
  }
  TableBuilder& with_auto_vector_column(bool on) & {
    auto_vector_column_ = on;
    return *this;
  }
  TableBuilder& with_numeric_column_naming(NumericColumnNaming naming) & {
    numeric_column_naming_ = naming;
    return *this;
  }

  // Whether a location shaped like an Iceberg REST catalog table URL may be opened
  // through that catalog, which contacts the host the location names. Off by
  // default: such a location then fails the open without any network access.
  bool allow_remote_catalog() const { return allow_remote_catalog_; }
  TableBuilder& with_allow_remote_catalog(bool allow) & {
    allow_remote_catalog_ = allow;
    return *this;
  }
  TableBuilder&& with_allow_remote_catalog(bool allow) && { return std::move(with_allow_remote_catalog(allow)); }

  // Opens the table and brings it back to its last durable state: the newest
  // manifest, then every logged batch that manifest does not hold yet.
  Table build() &&;

 private:
  friend class Table;

  std::string uri_;
  TableOptions options_;
  std::optional<std::filesystem::path> wal_dir_;
  std::shared_ptr<object_store::ObjectStore> store_;
  std::shared_ptr<rt::Runtime> runtime_;
  QueryConfig query_config_;
  std::shared_ptr<object_store::ObjectStore> index_store_;
  CatalogBinding catalog_binding_;
  std::optional<std::string> vector_column_;
  bool auto_vector_column_ = false;
  NumericColumnNaming numeric_column_naming_ = NumericColumnNaming::Letters;
  bool allow_remote_catalog_ = false;
};

// How this process's opens of stored tables treat them, set by a program that serves
// a warehouse (none is set otherwise: every open is as described at build()).
struct OpenRules {
  // Whether the table at `location` is one whose folder the process never writes
  // (a schema its policy makes read-only or hides): its open makes no log directory
  // or lock file there, records no inferred index configuration and builds no index.
  std::function<bool(const std::string& location)> untouched;
  // Whether an open starts the background build of the indexes its configuration
  // asks for and a segment lacks (index_config::start_missing_index_builds), when
  // no other process has the table open.
  bool build_missing_indexes = false;
};
void set_open_rules(OpenRules rules);

namespace builder {

// The result of replaying logged batches at open.
struct WalReplay {
  std::vector<arrow::RecordBatchPtr> batches;
  std::optional<MemoryIndex> memory_index;
  arrow::SchemaPtr schema;
};

// One item of a log read: a batch, or the text of a read error.
struct WalItem {
  arrow::RecordBatchPtr batch;
  std::string error;  // set when batch is null
};

// Turns the logged batches into write-buffer batches fitted to the table schema
// widened by their columns, and the in-memory index over their "embedding" column.
WalReplay replay_wal_batches(std::vector<WalItem> wal_batches, const arrow::SchemaPtr& table_schema);
// The schema without the "vedirivire:tx_id" and "vedirivire:seq" metadata entries.
arrow::SchemaPtr strip_wal_metadata(const arrow::SchemaPtr& schema);

// "file://" and the canonical absolute path for a local location; any other URI
// unchanged.
std::string normalize_location(const std::string& uri);
// The log directory of a table opened without one of its own: a subdirectory of
// `wal_root` (ROZU_WAL_DIR) named after the location when given, else "_wal" in a
// local table's directory or a directory in the temporary directory.
std::filesystem::path default_wal_dir(const std::string& location, const std::optional<std::string>& wal_root);
// The subdirectory of a shared log root for one table: readable, and distinct for
// distinct locations.
std::string wal_subdir_name(const std::string& location);

// The schema an existing table starts from: the manifest's, else the first data
// file's, else that of the first data file a bounded listing finds, else empty.
arrow::SchemaPtr load_initial_schema(const std::shared_ptr<object_store::ObjectStore>& store,
                                     const std::string& location);
// The same from a manifest already read (`version` of it), or none.
arrow::SchemaPtr load_initial_schema(const std::shared_ptr<object_store::ObjectStore>& store,
                                     const std::string& location, const metadata::Manifest* manifest,
                                     std::uint64_t version);

}  // namespace builder
}  // namespace vedirivire::core::table
