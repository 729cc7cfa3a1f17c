// execute_sql, create_scratch_table and export_table.

#include <cctype>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "core/table/base/warnings.h"
#include "platform/base/confined_file.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/base/temp_dir.h"
#include "platform/engine/common/error.h"
#include "server/file_roots.h"
#include "server/limits.h"
#include "server/state.h"
#include "server/storage_check.h"
#include "server/table_names.h"
#include "server/text_util.h"
#include "server/tools.h"

namespace zirodovodora_mcp::tools {

namespace {

// Where a statement's text begins, past blanks, comments and opening parentheses.
std::size_t statement_start(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(') {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      std::size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(i, 2) == "/*") {
      std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

// The first word of a statement, upper-cased.
std::string first_keyword(std::string_view sql) {
  std::size_t i = statement_start(sql);
  std::string word;
  for (; i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])); ++i) {
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
  }
  return word;
}

// INSERT, UPDATE, DELETE and MERGE answer one row with the count of rows they
// changed, each under a name of its own (count, column1, rows_affected): agents get
// it under one name.
std::optional<std::uint64_t> rows_changed(std::string_view query, const std::string& rows_text) {
  std::string kw = first_keyword(query);
  if (kw != "INSERT" && kw != "UPDATE" && kw != "DELETE" && kw != "MERGE") return std::nullopt;
  if (rows_text.empty() || rows_text.find('\n') != rows_text.size() - 1) return std::nullopt;
  try {
    json::Value row = json::parse(rows_text);
    if (!row.is_object() || row.as_object().size() != 1) return std::nullopt;
    std::uint64_t n;
    if (row.as_object().begin()->second.get_uint64(&n)) return n;
  } catch (const base::Error&) {
  }
  return std::nullopt;
}


// The answer of a statement that failed with `e`: a statement past the engine's
// memory limit is told which limit and what to do.
std::string failed_sql_message(const base::Error& e) {
  std::string message = "Error executing SQL: " + e.text();
  const auto* engine_error = engine::find_engine_error(e);
  if (engine_error != nullptr && engine_error->kind() == engine::EngineError::Kind::ResourcesExhausted &&
      message.find("ROZU_DATAFUSION_MEMORY_GB") == std::string::npos) {
    message +=
        ". The statement needs more memory than the query memory limit (ROZU_DATAFUSION_MEMORY_GB) allows: add a "
        "LIMIT, select fewer columns or rows, or build smaller values";
  }
  return message;
}

// execute_sql: the text is read once (by `prepared`, when it holds this text), and
// the policy checks the tree the session then runs.
json::Value run_sql(McpServer& server, const json::Value& args, const SchemaPolicy& policy,
                    PreparedStatement* prepared, bool taken_as_read = false) {
  // Read in place: the text may be megabytes of rows.
  const std::string_view query = arg_view(args, "query");
  if (statement_start(query) >= query.size()) {
    return fail("Invalid arguments for execute_sql: 'query' holds no SQL statement, only blanks or comments.");
  }
  std::optional<PreparedStatement> own;
  if (prepared == nullptr || *prepared->text != query) {
    try {
      own.emplace(prepare_statement(server.current_session(), query));
    } catch (const base::Error& e) {
      return fail("Error executing SQL: " + e.text());
    }
    prepared = &*own;
  }
  try {
    if (prepared->failure) {
      try {
        std::rethrow_exception(prepared->failure);
      } catch (const base::Error& e) {
        // A text too long for the memory limit is not read into tokens again.
        const auto* engine_error = engine::find_engine_error(e);
        if (engine_error != nullptr && engine_error->kind() == engine::EngineError::Kind::ResourcesExhausted)
          return fail(failed_sql_message(e));
        server::refuse_unparsed_sql(query, e);
      }
    }
    server::check_sql_policy(*prepared->parsed, policy);
  } catch (const base::Error& e) {
    return fail(e.text());
  }
  if (taken_as_read && !only_reads(*prepared->parsed)) {
    // The call runs beside others as a read: a text that writes must not run here.
    return fail("Error executing SQL: the statement was taken for a query, but it writes; it was not run.");
  }
  const SqlSession& session = prepared->session;
  std::string text;
  const std::optional<std::uint64_t> max_bytes = server::max_result_bytes();
  vedirivire::core::table::WarningScope warnings;
  try {
    // The answer is written as the rows come and stops once it passes its bound.
    server::JsonLinesCollector lines(session, max_bytes);
    QueryResult result =
        session.run(std::move(*prepared->parsed), [&](const arrow::RecordBatch& batch) { lines.add(batch); });
    prepared->parsed.reset();
    for (const auto& b : result.batches) lines.add(*b);
    text = lines.finish();
  } catch (const server::ResultTooLarge& e) {
    return server::result_too_large(e.bytes, *max_bytes, true);
  } catch (const base::Error& e) {
    return fail(failed_sql_message(e));
  } catch (const std::exception& e) {
    return fail("Error executing SQL: " + base::Error::describe(e));
  }
  json::Value answer;
  if (auto changed = rows_changed(query, text)) {
    answer = ok(fmt::format("{{\"rows_affected\":{}}}\n", *changed));
  } else {
    answer = ok(text.empty() ? std::string("Success (no rows returned).") : std::move(text));
  }
  return with_warnings(std::move(answer), warnings.take());
}
}  // namespace

json::Value with_warnings(json::Value result, const std::vector<std::string>& warnings) {
  if (warnings.empty()) return result;
  json::Array& content = result["content"].as_array();
  for (const auto& w : warnings) {
    json::Value item;
    item["text"] = "Warning: " + w;
    item["type"] = "text";
    content.push_back(std::move(item));
  }
  return result;
}

json::Value execute_sql(McpServer& server, const json::Value& args, const SchemaPolicy& policy) {
  return run_sql(server, args, policy, nullptr);
}

json::Value execute_prepared_sql(McpServer& server, const json::Value& args, const SchemaPolicy& policy,
                                 PreparedStatement& statement) {
  return run_sql(server, args, policy, &statement);
}

json::Value execute_read_sql(McpServer& server, const json::Value& args, const SchemaPolicy& policy) {
  return run_sql(server, args, policy, nullptr, true);
}

json::Value create_scratch_table(McpServer& server, const json::Value& args, const SchemaPolicy& policy) {
  std::string table_name = arg_string(args, "table_name");
  std::string schema_ddl = arg_string(args, "schema_ddl");
  std::string table_type = arg_string(args, "table_type");
  std::string type_trimmed = trim_text(table_type);

  std::string columns = schema_ddl;
  std::string_view ddl_trimmed = trim_view(schema_ddl);
  if ((ddl_trimmed.empty() || iequals_ascii(ddl_trimmed, "default")) && server.options().default_schema_for) {
    if (auto d = server.options().default_schema_for(type_trimmed)) columns = *d;
  }
  if (trim_view(columns).empty()) {
    return fail(
        "create_scratch_table requires 'schema_ddl' unless a supported 'table_type' with a default schema is "
        "provided.");
  }
  if (trim_view(table_name).empty()) return fail("create_scratch_table requires 'table_name'.");
  server::WriteTarget target;
  try {
    target = server::check_write_target(table_name, policy);
  } catch (const base::Error& e) {
    return fail(e.text());
  }
  try {
    server::check_schema_ddl(columns);
  } catch (const base::Error& e) {
    return fail("Invalid schema DDL: " + e.text());
  }
  SqlSession session = server.current_session();
  try {
    session.sql("CREATE SCHEMA IF NOT EXISTS " + target.schema);
  } catch (const base::Error&) {
    // The table statement reports a missing schema itself.
  }
  try {
    session.sql("CREATE TABLE " + target.qualified + " (" + columns + ")");
  } catch (const base::Error& e) {
    return fail("Error creating table: " + e.text());
  }
  if (!table_type.empty()) {
    try {
      session.sql("ALTER TABLE " + target.qualified + " SET TBLPROPERTIES ('table_type' = '" +
                  server::escape_sql_literal(table_type) + "')");
    } catch (const base::Error& e) {
      base::log::error("zirodovodora_mcp::server", "Failed to set table_type on {}: {}", target.qualified, e.text());
      // Created, but not as asked: said rather than answered as a plain success.
      return ok("Table " + target.qualified + " created, but its table_type '" + table_type +
                "' could not be set: " + e.text());
    }
  }
  return ok("Table " + target.qualified + " created successfully.");
}

json::Value export_table(McpServer& server, const json::Value& args, const SchemaPolicy& policy) {
  std::string table_name = arg_string(args, "table_name");
  std::string export_path = arg_string(args, "export_path");
  std::string target_path;
  try {
    server::check_local_storage(export_path, "export_path");
    target_path = server::confine_write_path(export_path, "export_path", server.file_roots(), server.guarded_dirs());
  } catch (const base::Error& e) {
    return fail(e.text());
  }
  // A symbolic link at the target is never written through: the file it points to
  // (anywhere a link may point) is left as it is.
  if (std::error_code ec; std::filesystem::is_symlink(std::filesystem::symlink_status(target_path, ec))) {
    return fail("Invalid arguments for export_table: 'export_path' (" + export_path +
                ") is a symbolic link; export_table never writes through a link at the target, and the file it "
                "points to is left unchanged. Remove the link or name another file.");
  }
  // A directory (or a path written as one) is no file to write: say so rather than
  // let the write fail with the system's puzzling text.
  if (std::error_code ec; std::filesystem::is_directory(target_path, ec) || export_path.ends_with('/') ||
                          export_path.ends_with('\\')) {
    return fail("Invalid arguments for export_table: 'export_path' names a directory (" + export_path +
                "); give the path of the Parquet file to write, e.g. " +
                (std::filesystem::path(export_path) / "table.parquet").string() + ".");
  }
  // The named table is found as every tool finds one: a qualified name exactly, a
  // bare one in the default write schema, then in default.
  std::string qualified;
  try {
    qualified = server::resolve_table(server, policy, table_name).sql;
  } catch (const base::Error& e) {
    return fail(e.text());
  }
  // The engine writes into a directory of the server's own; the file then replaces
  // the target only if that is a regular file: a new file made beside it (O_EXCL,
  // no link followed) is renamed over it, and a link that took the target's place
  // meanwhile is refused or replaced, never written through.
  try {
    base::TempDir staging = base::TempDir::create("zv-export-");
    std::string staged = (staging.path() / "export.parquet").string();
    server.current_session().sql("COPY " + qualified + " TO '" + server::escape_sql_literal(staged) +
                                 "' STORED AS PARQUET");
    base::replace_resolved_file_with_copy(target_path, staged, true);
  } catch (const base::Error& e) {
    return fail("Error exporting table: " + e.text());
  }
  // The file is Parquet whatever its name: a name that says otherwise is told so.
  if (!iequals_ascii(std::filesystem::path(export_path).extension().string(), ".parquet")) {
    return ok("Successfully exported " + table_name + " to " + export_path +
              " as Parquet (export_table writes Parquet whatever the file's extension)");
  }
  return ok("Successfully exported " + table_name + " to " + export_path);
}

}  // namespace zirodovodora_mcp::tools
