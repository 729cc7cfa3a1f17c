#pragma once

// The database's SQL session: the query engine's context with the database's own
// functions, table functions, optimizer rules and table provider installed, and
// the session's own small state. Copies are cheap and share the engine state and
// the two registries; each copy has its own warehouse text.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/engine/session/session.h"
#include "platform/engine/sql/parser.h"

namespace vedirivire::core::table {
class Table;
}
namespace vedirivire::core::sql::literal::values {
struct LiteralInsert;
}

namespace vedirivire::core::sql {

class PlanCache;

// The complete result of one statement: its schema and every batch, in the order
// the engine produced them.
struct QueryResult {
  arrow::SchemaPtr schema;
  std::vector<arrow::RecordBatchPtr> batches;
  // The batches' share of the engine's memory pool, held while the result lives
  // (null for results the engine did not collect).
  std::shared_ptr<engine::MemoryReservation> memory = nullptr;
};

// An external catalog (such as an Iceberg REST catalog) that the session keeps in
// step with its own DDL. Each operation blocks until the catalog answers.
class ExternalCatalog {
 public:
  virtual ~ExternalCatalog() = default;
  virtual void create_namespace(const std::string& name) = 0;
  virtual void create_table(const std::string& namespace_, const std::string& table, const arrow::SchemaPtr& schema,
                            const std::string& location) = 0;
  virtual void drop_table(const std::string& namespace_, const std::string& table) = 0;
};

// One statement text, read once: the server's guard, the session's own statements
// and the engine's planner all work on this.
struct ParsedSql {
  // The text as given; `literal` points into it.
  std::shared_ptr<const std::string> text;
  // The text without comments and without one trailing ';': what the settings
  // statements and ALTER TABLE ... EXECUTE read by their wording. Empty for a
  // literal-only INSERT, which runs from its rows (and is read again whole, with
  // this text, when they do not plan).
  std::string statement_text;
  // Its tokens, Eof last (the guard looks for refused wording in them).
  std::vector<engine::sql::Token> tokens;
  // Its statements, with the distance operators read as dist_* calls and "::vector"
  // casts dropped. Empty for a statement of the session's own settings (SET / SHOW
  // vedirivire.*), which is read by its wording.
  std::vector<engine::sql::Statement> statements;
  // More than one statement, or a ';' anywhere but at the end.
  bool several_statements = false;
  // A literal-only INSERT: its rows, read by the literal reader. `statements` and
  // `tokens` then hold its head and first row only, which name all the statement
  // names (the other rows hold literals alone).
  std::shared_ptr<literal::values::LiteralInsert> literal;
  // A query (SELECT or WITH) holding exactly one written list of numbers
  // ("[" item ("," item)* "]", each item a number with at most one sign): the text
  // around the list (its shape), by which a plan kept for a text that differs only
  // in the list's numbers is found (see PlanCache::find_shape), and the list's
  // tokens.
  struct NumberList {
    std::string shape;      // the reading's nesting limit, the list's offset and item count, the text without it
    std::size_t first = 0;  // the index in `tokens` of the list's "["
    std::size_t last = 0;   // and of its "]"
  };
  std::optional<NumberList> number_list;
  // What a long text's tokens, statements and plans are counted as against the
  // engine's memory limit while the statement lives (see parse_text).
  std::vector<std::shared_ptr<const void>> charges;
};

class SqlSession {
 public:
  // A ready session; without a limit the engine's memory limit comes from the
  // environment (see env::datafusion_memory_limit).
  explicit SqlSession(std::optional<std::uint64_t> memory_limit = std::nullopt);

  // Runs one statement and returns its whole result: parse() then run().
  QueryResult sql(std::string_view text) const;
  // Reads a statement text once. Throws the parser's error for text that does not
  // parse, and "SQL query contains NULL bytes".
  ParsedSql parse(std::string_view text) const;
  // The same for a text the caller keeps shared: it is read in place, not copied.
  // A short text read before (one statement, no literal rows) is copied from that
  // reading instead of read again; a query with one list of numbers (see
  // ParsedSql::number_list) is read each time.
  ParsedSql parse(std::shared_ptr<const std::string> text) const;
  // Runs a parsed statement (the literal rows of an INSERT are taken from it).
  // With `each`, the batches of a planned statement are handed to it as they come
  // instead of collected (an exception it throws stops the statement there); the
  // statements run otherwise (SET, COPY, MERGE, ...) return theirs as before.
  QueryResult run(ParsedSql parsed, const std::function<void(const arrow::RecordBatch&)>& each = nullptr) const;
  // Lowers the engine's statement time limit to ROZU_QUERY_TIMEOUT_SECS when it is
  // off or higher (run() does this first). Writes the shared engine settings only
  // when they change: a caller that runs statements side by side calls it while
  // none runs (at start and after a SET), so that those runs only read them.
  void apply_time_ceiling() const;

  // The number of query plans kept for reuse (for tests).
  std::size_t kept_plans() const;
  // Registers `table` under "t", "s.t" or "c.s.t" as a database table.
  void register_table(std::string_view name, const table::Table& table) const;

  const engine::SessionContext& context() const { return context_; }
  const engine::SessionStatePtr& state() const { return context_.state(); }

  const std::optional<std::string>& warehouse() const { return warehouse_; }
  void set_warehouse(std::optional<std::string> warehouse) { warehouse_ = std::move(warehouse); }

  // Whether SQL may open an Iceberg REST catalog table by its URL (CREATE TABLE ...
  // LOCATION, a graph aggregate's `graph_uri`), which contacts the catalog's host
  // (checked by the guard of external locations). On by default; a program that
  // must stay local turns it off. Shared by all copies of the session.
  bool allow_remote_catalogs() const { return remote_catalogs_->load(); }
  void set_allow_remote_catalogs(bool allow) const { remote_catalogs_->store(allow); }

  // The external catalog registered under `name` (exact), or null.
  std::shared_ptr<ExternalCatalog> external_catalog(const std::string& name) const;
  void register_external_catalog(const std::string& name, std::shared_ptr<ExternalCatalog> catalog) const;

  // Session settings, stored without the "vedirivire." prefix.
  std::optional<std::string> setting(const std::string& key) const;
  void set_setting(const std::string& key, std::string value) const;

  // The memory limit the engine's pool was built with.
  std::uint64_t memory_limit() const { return memory_limit_; }

 private:
  // run() of a statement it owns.
  QueryResult run_statement(ParsedSql& parsed, const std::function<void(const arrow::RecordBatch&)>& each) const;

  struct Catalogs {
    mutable std::shared_mutex lock;
    std::map<std::string, std::shared_ptr<ExternalCatalog>> by_name;
  };
  struct Settings {
    mutable std::shared_mutex lock;
    std::map<std::string, std::string> by_key;
  };

  std::uint64_t memory_limit_ = 0;
  engine::SessionContext context_;
  std::optional<std::string> warehouse_;
  std::shared_ptr<std::atomic<bool>> remote_catalogs_;
  std::shared_ptr<Catalogs> external_catalogs_;
  std::shared_ptr<Settings> settings_;
  // The optimized plans of queries run before (see plan_cache.h).
  std::shared_ptr<PlanCache> plans_;
  // Statements read before, by their text or by their shape (see parse()).
  struct ReadTexts;
  std::shared_ptr<ReadTexts> read_texts_;
};

namespace session {

// Grows `reservation` by `bytes` of a statement's result (collected batches, their
// rendering); past the engine's memory limit fails with "Resources exhausted" and a
// hint to make the result smaller.
void reserve_result_memory(engine::MemoryReservation& reservation, std::size_t bytes);

// Reads `text` once with the parser `options` (see parser_options): NUL bytes are
// refused, comments dropped from the statement text, and a settings statement of
// the session (SET / SHOW vedirivire.*) is only tokenized. With `literal_rows`, a
// literal-only INSERT has its rows read by the literal reader.
ParsedSql parse_text(std::string_view text, const engine::sql::ParserOptions& options, bool literal_rows = true);
// The same for a shared text, which the result then holds rather than a copy.
ParsedSql parse_text(std::shared_ptr<const std::string> text, const engine::sql::ParserOptions& options,
                     bool literal_rows = true);

// The rest of parse_text for `out` holding the text and its tokens (a text that is
// not a literal-only INSERT).
ParsedSql parse_tokens_of(ParsedSql out, const engine::sql::ParserOptions& options);

// The literal the planner makes of the parsed text's one list of numbers (see
// ParsedSql::number_list), or null (none, or one the planner plans otherwise).
engine::ExprPtr number_list_literal(const ParsedSql& parsed);

// The parser's options of the database's SQL: nesting up to `recursion_limit`, the
// infix distance operators (<->, <=>, <#>, <+>, <~>, <%>) read as calls of dist_l2,
// dist_cosine, dist_ip, dist_l1, dist_hamming and dist_jaccard, and "::vector"
// casts dropped.
engine::sql::ParserOptions parser_options(std::size_t recursion_limit);

// The infix operators and the functions they stand for, in rewrite order.
struct VectorOperator {
  std::string_view op;
  std::string_view function;
  std::string_view description;
};
const std::vector<VectorOperator>& vector_operators();

// Checks that every function of vector_operators() is registered in the context;
// throws "Vector operator {} requires UDF {} to be registered, but it was not found".
void register_vector_operators(const engine::SessionContext& context);

}  // namespace session

}  // namespace vedirivire::core::sql
