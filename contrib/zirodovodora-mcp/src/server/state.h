#pragma once

// The server state: start-up options, and three cells that requests read and that
// `initialize` may replace: the SQL session, the effective schema lists and the
// warehouse directory. Every SQL run goes through a copy of the session.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/json.h"
#include "server/config.h"
#include "server/policy.h"
#include "server/protocol.h"
#include "server/session.h"

namespace arrow {
class Schema;
}
namespace engine {
class TableProvider;
}
namespace vedirivire::core::catalog::warehouse {
class WarehouseCatalog;
}

namespace zirodovodora_mcp {

namespace server {
class RecordColumns;
class StagingFile;
class Subscriptions;

// What the protocol loop learns of a request before it runs it.
struct PreparedRequest {
  // The request only reads and may run beside other such requests. Any other runs
  // alone: after every earlier request has finished, and before any later starts.
  bool read_only = false;
  // The request waits (subscribe_events) and holds back no other: it starts once every
  // earlier request that is not read-only has finished, then runs beside whatever
  // comes after it, writes included, and its answer is written when it is ready.
  bool beside = false;
  // execute_sql: its statement, read once (and run by the session that read it);
  // empty for a query that plainly reads, which the call reads itself.
  std::shared_ptr<PreparedStatement> statement;
  // When the request's line came in (for the tool call's log line).
  LineTimes line;
};
}  // namespace server

// A file-extraction hook: given a file's bytes, path, lower-cased extension and chunk
// size, it returns rows, or nullopt when it does not handle the file; it throws for
// a failure.
using ExtractHook = std::function<std::optional<std::vector<json::Value>>(
    std::string_view bytes, const std::string& path, const std::string& extension, std::size_t chunk_size)>;

struct SchemaOverrides {
  std::optional<std::vector<std::string>> writable;
  std::optional<std::vector<std::string>> readonly;
  std::optional<std::string> default_write_schema;
};

struct McpServerOptions {
  std::vector<json::Value> extra_tools;
  std::optional<std::string> server_name;
  std::optional<std::string> server_version;
  std::optional<SchemaOverrides> schema_overrides;
  std::optional<std::string> warehouse_override;
  std::optional<McpServerConfig> config;
  // Table type to a default column list for create_scratch_table.
  std::function<std::optional<std::string>(std::string_view table_type)> default_schema_for;
  ExtractHook extract_hook;
};

// A value behind a read-write lock with a broken flag: a writer that fails midway
// marks the cell broken for good, and readers then take their fallback.
template <class T>
class Cell {
 public:
  explicit Cell(T value) : value_(std::move(value)) {}
  // A copy of the value, or nullopt when the cell is broken.
  std::optional<T> read() const {
    std::shared_lock lock(mu_);
    if (broken_) return std::nullopt;
    return value_;
  }
  // Runs `update` on the value under the write lock; a broken cell is left as it is.
  template <class F>
  void write(F&& update) {
    std::unique_lock lock(mu_);
    if (broken_) return;
    try {
      update(value_);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

 private:
  mutable std::shared_mutex mu_;
  bool broken_ = false;
  T value_;
};

class McpServer {
 public:
  // Builds the state; never fails.
  static std::shared_ptr<McpServer> create(McpServerOptions options);

  const McpServerOptions& options() const { return options_; }
  SqlSession current_session() const;
  std::string warehouse_dir() const;
  SchemaPolicy schema_policy() const;

  // Runs one SQL text; the rows as JSON objects with one member per non-null column.
  std::vector<json::Value> query_json(std::string_view sql) const;

  // One request: the result object, or base::Error whose text the loop answers with
  // code -32603.
  json::Value handle_request(std::string_view method, const json::Value& params);
  // The same for params the server may take apart (no copy of the arguments), and
  // the records of an ingest_records call read into columns with the request;
  // `prepared`, when given, is what prepare_request learnt of it.
  json::Value handle_request(std::string_view method, json::Value&& params, server::RecordColumns* records,
                             server::PreparedRequest* prepared = nullptr);
  // Classifies a request (and reads an execute_sql statement, unless plainly_reads
  // tells it for a query, which its call then reads). Call it once every
  // earlier request that is not read-only has finished, so that it sees their
  // effects. Never throws: a request it cannot read is left to its handling.
  server::PreparedRequest prepare_request(std::string_view method, const json::Value* params) const;
  // Whether prepare_request of the request reads no statement: anything but an
  // execute_sql call whose text does not plainly read.
  bool prepares_quickly(std::string_view method, const json::Value* params) const;

  // Registers the tables lying in the warehouse directory, except those of schemas
  // the policy hides; never fails. Tables other processes store later are found by
  // the session's catalog when named or listed (core/catalog/warehouse.h).
  void load_existing_tables();
  // Removes the named schemas (and their tables) from the session's catalogs.
  void hide_schemas(const std::vector<std::string>& schemas);
  // Writes rows into "schema.table" through SQL; the number of rows inserted.
  std::size_t ingest_json_records(const std::string& table, const std::vector<json::Value>& records);
  std::size_t ingest_record_columns(const std::string& table, const server::RecordColumns& records);
  // The same for rows already written to a staging file (one statement for all).
  std::size_t ingest_staged(const std::string& table, server::StagingFile& file);
  // Inserts the rows of `rows` into "schema.table" (created from them when it does not
  // exist) in one statement. `target` is the table's schema when `target_known`.
  std::size_t insert_from(const std::string& table, std::shared_ptr<const arrow::Schema> target,
                          const std::shared_ptr<engine::TableProvider>& rows, std::size_t count_given,
                          bool target_known);
  // Applies the initializationOptions of `initialize`.
  void apply_config(const McpServerConfig& config);

  // The resolved directories file tools may reach.
  const std::vector<std::string>& file_roots() const { return file_roots_; }
  // The directories file tools never reach: every warehouse the server has used.
  std::vector<std::string> guarded_dirs() const;
  // The resolved local path a file tool's argument names; a path outside the file
  // roots, inside a guarded directory or under /proc, /sys or /dev throws base::Error
  // with the refusal (server/file_roots.h).
  std::string confine_file_path(std::string_view value, std::string_view argument) const;
  // The session's change subscriptions (subscribe_events).
  server::Subscriptions& subscriptions() const { return *subscriptions_; }

  // Cells, reachable for failure tests.
  Cell<SqlSession>& session_cell() { return session_; }
  Cell<SchemaPolicy>& policy_cell() { return policy_; }
  Cell<std::string>& warehouse_cell() { return warehouse_; }

 private:
  McpServer(McpServerOptions options, SqlSession session, SchemaPolicy policy, std::string warehouse);

  json::Value initialize(const json::Value& params);
  // Every method but tools/call.
  json::Value handle_method(std::string_view method, const json::Value& params);
  json::Value call_tool(json::Value&& params, server::RecordColumns* records, bool read_only,
                        server::PreparedRequest* prepared);
  void guard_directory(const std::string& dir);
  // The directory a warehouse a client names stands for (a file URI becomes its
  // path); refuses one outside the file roots, or nested in or around a guarded
  // directory other than itself.
  std::string check_client_warehouse(const std::string& dir) const;

  McpServerOptions options_;
  Cell<SqlSession> session_;
  Cell<SchemaPolicy> policy_;
  Cell<std::string> warehouse_;

  std::vector<std::string> file_roots_;
  mutable std::mutex guarded_mu_;
  std::vector<std::string> guarded_dirs_;
  // What the start-up warehouse's policy file and the server's own settings grant;
  // a client's initialize only narrows it. The inputs are kept to re-read the
  // policy of the current warehouse under the same settings.
  SchemaPolicy granted_;
  SchemaOverrides startup_schemas_;
  std::string startup_warehouse_;
  std::shared_ptr<server::Subscriptions> subscriptions_;
  // The session's default catalog, which looks up tables in the warehouse (null for
  // a session that has none).
  std::shared_ptr<vedirivire::core::catalog::warehouse::WarehouseCatalog> stored_;
  // Tells the catalog the warehouse and the schemas the policy hides.
  void show_stored_tables(const std::string& warehouse, const SchemaPolicy& policy);
};

namespace server {

// One compact JSON object per row (null columns left out), each followed by a line
// feed; a batch the writer cannot encode contributes nothing.
std::string rows_as_json_lines(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);
// The values as an indented JSON array ("[]" when empty).
std::string pretty_json(const std::vector<json::Value>& values);

}  // namespace server
}  // namespace zirodovodora_mcp
