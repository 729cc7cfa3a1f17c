/*
 * Runs the SQL statements that manage tables, schemas, indexes and settings, and the UPDATE and
 * DELETE of the database's own tables. execute_settings, execute_ddl and execute_update return
 * nothing for a statement that is not theirs, which leaves it to the engine; a result or an
 * exception means it was dealt with here. A name is split into catalog, schema and table and
 * looked up in the session, and the kind of provider found decides what happens: an own table, a
 * damaged one or one of the engine's. UPDATE and CREATE TABLE AS SELECT generate SQL and run it
 * through the same session, so names put into that text must be quoted to be found again.
 */
#include "core/sql/catalog_ddl.h"

#include "core/maintenance/table_maintenance.h"
#include "core/sql/maintenance_procedures.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/cache/caches.h"
#include "core/compaction/compaction.h"
#include "core/env.h"
#include "core/error.h"
#include "core/manifest/manager/manager.h"
#include "core/merge/upsert.h"
#include "core/sql/damaged_table.h"
#include "core/sql/mod.h"
#include "core/sql/session.h"
#include "core/sql/table_ops.h"
#include "core/table/ddl/alter.h"
#include "core/table/ddl/drop.h"
#include "core/table/index_config/index_config.h"
#include "core/table/open/builder.h"
#include "core/table/open/catalog.h"
#include "core/sql/udf/text.h"
#include "core/table/write/delete_rows.h"
#include "core/table/write/iceberg_publish.h"
#include "platform/arrow/builder.h"
#include "platform/engine/common/dfschema.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/row_format.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/display.h"
#include "platform/base/confined_file.h"
#include "platform/base/error.h"
#include "platform/base/location.h"
#include "platform/base/log.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/engine/common/error.h"
#include "platform/engine/logical/expr.h"
#include "platform/engine/logical/plan.h"
#include "platform/engine/sql/parser.h"
#include "platform/engine/sql/tokenizer.h"
#include "platform/object_store/from_location.h"
#include "platform/object_store/object_store.h"

namespace vedirivire::core::sql::catalog_ddl {
namespace {

namespace s = engine::sql;
constexpr std::string_view kTarget = "zirodovodora::core::sql::catalog_ddl";
constexpr std::string_view kPrefix = "vedirivire.";

// Byte values 9 to 13 are tab, line feed, vertical tab, form feed and carriage return. The test
// does not depend on the locale.
bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// The result is a view into the argument and lives no longer than the text behind it. Text made of
// white space alone gives an empty view.
std::string_view trim(std::string_view v) {
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  return v;
}

// Works byte by byte, so the length stays the same and an offset found in the result is valid in
// the original; execute_ddl relies on this here, named_int_arg relies on it for lower(). The cast
// to unsigned char is needed because std::toupper is undefined for negative values, which the
// bytes of non-ASCII text can have.
std::string upper(std::string_view v) {
  std::string out(v);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
std::string lower(std::string_view v) {
  std::string out(v);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An unquoted name folds to lower case and a quoted one is kept: Orders becomes orders, while
// "Orders" stays as it is. Registration and lookup must fold alike, or a table could be created
// under one name and searched under another.
std::string normalize_ident(const s::Ident& id) { return id.quote == s::QuoteStyle::None ? lower(id.value) : id.value; }

// The names stand without the "vedirivire." prefix, because set_setting strips it before it
// compares.
const std::vector<std::string>& allowed_settings() {
  static const std::vector<std::string> kAllowed = {"warehouse", "default_index_algorithm"};
  return kAllowed;
}

arrow::RecordBatchPtr set_setting(const SqlSession& session, std::string_view assignment) {
  // Only the first '=' separates key and value, so the value may hold more of them: in
  // vedirivire.warehouse = '/data/x=1' the value is /data/x=1.
  auto eq = assignment.find('=');
  if (eq == std::string_view::npos) base::fail("SET requires '<key> = <value>'");
  std::string name(trim(assignment.substr(0, eq)));
  std::string_view value = trim(assignment.substr(eq + 1));
  while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
  while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  if (name.size() >= kPrefix.size() && name.compare(0, kPrefix.size(), kPrefix) == 0) name.erase(0, kPrefix.size());
  const auto& allowed = allowed_settings();
  // The name is checked before anything is stored, so a refused SET leaves the session as it was.
  if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
    base::fail("unknown or disallowed session setting 'vedirivire.{}'; allowed: {}", name, fmt::join(allowed, ", "));
  }
  session.set_setting(name, std::string(value));
  return empty_result();
}

arrow::RecordBatchPtr show_setting(const SqlSession& session, std::string_view query) {
  std::string name(query);
  if (name.size() >= kPrefix.size() && name.compare(0, kPrefix.size(), kPrefix) == 0) name.erase(0, kPrefix.size());
  // A setting without a value is answered with one row holding an empty string, neither a null nor
  // an error.
  std::string value = session.setting(name).value_or("");
  arrow::StringBuilder b;
  b.append(value);
  return arrow::RecordBatch::make(arrow::schema({arrow::field("value", arrow::utf8(), true)}), {b.finish()}, 1);
}

// Gives null for a null provider as well as for one of another kind, so callers can pass the
// result of lookup() straight in and test only once.
std::shared_ptr<VediriVireTableProvider> own_provider(const engine::TableProviderPtr& provider) {
  return std::dynamic_pointer_cast<VediriVireTableProvider>(provider);
}

std::shared_ptr<DamagedTableProvider> damaged_provider(const engine::TableProviderPtr& provider) {
  return std::dynamic_pointer_cast<DamagedTableProvider>(provider);
}

// Removes the files of a table that did not open for its damage, its log with them.
void drop_damaged(const DamagedTableProvider& damaged) {
  // There is no open table to ask, so the store and the log directory are both derived from the
  // normalized location. The two must come from the same normalized text to mean the same table.
  const std::string location = table::builder::normalize_location(damaged.location());
  table::drop_storage_at(location, object_store::from_location(location),
                         table::builder::default_wal_dir(location, env::var("ROZU_WAL_DIR")));
}

// A missing catalog, a missing schema and a missing table all give null, so the caller cannot tell
// from the result which part of the name was wrong.
engine::TableProviderPtr lookup(const SqlSession& session, const TableName& name) {
  auto catalog = session.state()->catalog_list()->catalog(name.catalog);
  if (!catalog) return nullptr;
  auto schema = catalog->schema(name.schema);
  if (!schema) return nullptr;
  return schema->table(name.table);
}

table::Table resolve_parsed(const SqlSession& session, const s::ObjectName& name) {
  auto provider = lookup(session, split_table_name(session, name));
  if (!provider) {
    throw base::Error(fmt::format("table '{}' not found", name.to_sql()))
        .add_context(fmt::format("table '{}' is not registered", name.to_sql()));
  }
  // The damage is reported ahead of the test for an own table; otherwise the user would be told
  // that the table is of a foreign kind instead of what is wrong with it.
  if (auto damaged = damaged_provider(provider)) damaged->fail();
  auto own = own_provider(provider);
  if (!own) base::fail("table is not a ZirodoVodoRA table");
  return own->table();
}

// Removes qualifiers naming the target table from a condition, so that it reads
// over the table's own columns ("t.a" and "s.t.a" become "a"); literals and other
// names are left alone.
std::string unqualified(const std::string& condition, const std::vector<std::string>& qualifiers) {
  // Works on token offsets instead of searching the text, so whatever lies between the removed
  // qualifiers is copied unchanged. With the qualifiers t and s, the condition s.t.a > 1 AND b =
  // 't.x' becomes a > 1 AND b = 't.x': the literal is one token that is not a word and is
  // therefore never looked into.
  std::vector<s::Token> tokens;
  try {
    tokens = s::tokenize(condition);
  } catch (const base::Error&) {
    // Text that cannot be split into tokens goes back as it came, so that the parser which reads
    // the condition next can report the error.
    return condition;
  }
  auto word = [&](std::size_t i) { return i < tokens.size() && tokens[i].kind == s::TokenKind::Word; };
  // Folds a word as normalize_ident does, since the qualifiers it is compared with were folded in
  // that way: T.a matches the qualifier t, but "T".a does not.
  auto value = [&](std::size_t i) {
    return tokens[i].quote == s::QuoteStyle::None ? lower(tokens[i].text) : tokens[i].text;
  };
  std::string out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // A word behind a dot does not start a chain. In (x).t.a the t is a part of x, and removing it
    // would change what the condition means.
    if (!word(i) || (i > 0 && tokens[i - 1].is_op("."))) continue;
    // The chain w0 . w1 . ... wk starting here.
    std::size_t last = i;
    while (last + 2 < tokens.size() && tokens[last + 1].is_op(".") && word(last + 2)) last += 2;
    std::size_t first = i;
    // Stopping before the last word keeps the column even when it has the name of its table: t.t
    // becomes t, not an empty text.
    while (first < last && std::find(qualifiers.begin(), qualifiers.end(), value(first)) != qualifiers.end()) {
      first += 2;
    }
    if (first != i) {
      // Copies the text since the last cut up to the start of the chain and moves the mark behind
      // the qualifiers. The column name itself is copied with the next piece, or with the
      // remainder after the loop.
      out += condition.substr(at, tokens[i].start.offset - at);
      at = tokens[first].start.offset;
    }
    // Jumps to the end of the chain, so that its later words are not examined as chains of their
    // own.
    i = last;
  }
  out += condition.substr(at);
  return out;
}

// Searches the whole tree, as a subquery may sit below other operators, for example on one side of
// an AND.
bool has_subquery(const engine::ExprPtr& e) {
  if (!e) return false;
  if (e->subquery) return true;
  for (const auto& child : e->children()) {
    if (has_subquery(child)) return true;
  }
  return false;
}

// The expression with its columns named by the table's column names alone (the
// plan qualified them by the statement's relation).
engine::ExprPtr unqualified_columns(const engine::ExprPtr& e) {
  if (!e) return e;
  if (e->kind == engine::ExprKind::Column && e->column.relation) {
    return engine::col(engine::Column::from_name(e->column.name));
  }
  auto children = e->children();
  if (children.empty()) return e;
  // A node is built anew only when one of its children came back as a different pointer. Parts
  // without qualified columns are thus shared with the original, and an expression that has none
  // is returned itself.
  bool changed = false;
  for (auto& child : children) {
    auto next = unqualified_columns(child);
    changed = changed || next != child;
    child = std::move(next);
  }
  return changed ? e->with_children(std::move(children)) : e;
}

// The condition of a DELETE as a logical expression, planned by the session from
// the statement's own tree (SELECT * FROM <relation> WHERE <condition>), so that
// nothing is read again and qualifiers resolve as in any query. Nothing when the
// plan is not a plain filter over the table (a subquery, say): the condition then
// goes its way as text.
engine::ExprPtr planned_condition(const SqlSession& session, const s::TableFactor& relation,
                                  const std::optional<s::Expr>& condition) {
  // Without a WHERE the condition is the constant true, which selects every row; no plan is needed
  // for it.
  if (!condition) return engine::lit_bool(true);
  s::Select select;
  s::SelectItem star;
  star.kind = s::SelectItem::Kind::Wildcard;
  select.projection.push_back(std::move(star));
  s::TableWithJoins from;
  from.relation = relation;
  select.from.push_back(std::move(from));
  select.selection = *condition;
  s::Query query;
  query.body = s::SetExpr(std::move(select));
  s::Statement statement;
  statement.node = s::Box<s::Query>(std::move(query));
  engine::LogicalPlanPtr plan;
  try {
    plan = session.state()->statement_to_plan(statement);
  } catch (const base::Error&) {
    return nullptr;  // the text road reports it in its own words
  }
  // Walks down through nodes of the given kinds as long as they have a single input, and stops at
  // the first other node. Only wrappers that leave the choice of rows alone are passed to it.
  auto skip = [](engine::LogicalPlanPtr p, std::initializer_list<engine::PlanKind> kinds) {
    while (p && p->inputs.size() == 1 && std::find(kinds.begin(), kinds.end(), p->kind) != kinds.end()) {
      p = p->inputs[0];
    }
    return p;
  };
  plan = skip(plan, {engine::PlanKind::Projection, engine::PlanKind::SubqueryAlias});
  // The accepted shape is a projection and aliases over one filter, over one table scan, with
  // nothing but aliases between filter and scan. A join below the filter, for example, fails the
  // test on the scan and gives null.
  if (!plan || plan->kind != engine::PlanKind::Filter || plan->inputs.size() != 1) return nullptr;
  auto input = skip(plan->inputs[0], {engine::PlanKind::SubqueryAlias});
  if (!input || input->kind != engine::PlanKind::TableScan || has_subquery(plan->predicate)) return nullptr;
  return unqualified_columns(plan->predicate);
}

// A write's condition is applied to the rows of each data file on their own, where
// bm25_score would not weigh them by the column's statistics as a query does: such
// a condition is refused rather than removing other rows than a SELECT finds.
void refuse_bm25_condition(const SqlSession& session, const s::TableFactor& relation,
                           const std::optional<s::Expr>& condition, std::string_view statement) {
  auto planned = planned_condition(session, relation, condition);
  if (!planned) return;
  // The function may be nested, as in bm25_score(...) > 2 AND id < 10, so the whole expression is
  // searched and not only its top node.
  if (engine::expr_any(planned, [](const engine::Expr& e) {
        return e.kind == engine::ExprKind::ScalarFunction && e.scalar_fn && udf::text::is_bm25_score(*e.scalar_fn);
      })) {
    base::fail(
        "bm25_score is not supported in the condition of {}: select the rows' keys with it first, then {} them by "
        "their keys",
        statement, statement == "UPDATE" ? "update" : "delete");
  }
}

// One row with a single non-null unsigned column named count, the same shape that execute_update
// answers with.
arrow::RecordBatchPtr count_result(std::uint64_t count) {
  arrow::UInt64Builder b;
  b.append(count);
  return arrow::RecordBatch::make(arrow::schema({arrow::field("count", arrow::uint64(), false)}), {b.finish()}, 1);
}

// --- DROP -------------------------------------------------------------------------

bool safe_path_part(const std::string& part) {
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos &&
         part.find('\\') == std::string::npos;
}


void drop_table(const SqlSession& session, const s::ObjectName& name, bool if_exists) {
  auto parts = split_table_name(session, name);
  auto catalog = session.state()->catalog_list()->catalog(parts.catalog);
  auto schema = catalog ? catalog->schema(parts.schema) : nullptr;
  auto provider = schema ? schema->table(parts.table) : nullptr;
  // A missing catalog or schema arrives here as a null provider as well, so IF EXISTS also covers
  // a name whose schema does not exist.
  if (!provider) {
    if (if_exists) return;
    base::fail("table '{}' does not exist", name.to_sql());
  }
  // The name goes first, so that statements looking it up from here on no longer find a table
  // whose files are being removed. For a table of the engine this is all that happens.
  schema->deregister_table(parts.table);
  if (auto damaged = damaged_provider(provider)) {
    if (auto external = session.external_catalog(parts.catalog)) external->drop_table(parts.schema, parts.table);
    drop_damaged(*damaged);
    return;
  }
  auto own = own_provider(provider);
  if (!own) return;  // a file or memory table: its files are not the database's
  // The external catalog gives up its entry before the files are deleted. If that call throws, the
  // files are still there, and no entry is left pointing at storage that is gone.
  if (auto external = session.external_catalog(parts.catalog)) external->drop_table(parts.schema, parts.table);
  table::drop_storage(own->table());
}

// The warehouse directory of a schema, when the session has a local warehouse.
std::optional<std::filesystem::path> schema_directory(const SqlSession& session, const std::string& schema) {
  // drop_schema deletes the returned directory with everything in it, so a schema name has to be a
  // single path level: with the name .. the result would be the parent of the warehouse.
  if (!session.warehouse() || !safe_path_part(schema)) return std::nullopt;
  std::string wh = *session.warehouse();
  constexpr std::string_view kFile = "file://";
  if (std::string_view(wh).starts_with(kFile)) {
    wh.erase(0, kFile.size());
  } else if (base::has_scheme(wh)) {
    // A warehouse with a scheme other than file has no local directory. The listing and the
    // deletion in drop_schema are then skipped, and only tables known to the session are dropped.
    return std::nullopt;
  }
  while (wh.size() > 1 && wh.back() == '/') wh.pop_back();
  return std::filesystem::path(wh) / schema;
}

// The table directories (those with metadata) of a schema's warehouse directory.
std::vector<std::string> stored_tables(const std::optional<std::filesystem::path>& dir) {
  std::vector<std::string> out;
  if (!dir) return out;
  // Errors go into the code instead of being thrown: a directory that is missing or cannot be read
  // ends the loop, and the names found up to then are returned, possibly none.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code e2;
    // A subdirectory counts as a table only when it contains a metadata directory. Hidden entries
    // and stray files are passed over, so they do not make a schema count as filled.
    if (name.starts_with(".") || !std::filesystem::is_directory(it->path() / "metadata", e2)) continue;
    out.push_back(name);
  }
  return out;
}

void drop_schema(const SqlSession& session, const s::ObjectName& name, const s::DropStmt& stmt) {
  const auto& config = session.state()->config().catalog;
  // Two parts name catalog and schema; a single part means a schema of the default catalog.
  std::string catalog_name = name.parts.size() == 2 ? normalize_ident(name.parts[0]) : config.default_catalog;
  std::string schema_name = normalize_ident(name.parts.back());
  // One-part table names resolve to this schema in split_table_name, so it has to stay.
  if (catalog_name == config.default_catalog && schema_name == config.default_schema) {
    base::fail("cannot drop the default schema '{}'", schema_name);
  }
  auto catalog = session.state()->catalog_list()->catalog(catalog_name);
  auto schema = catalog ? catalog->schema(schema_name) : nullptr;
  // Only the default catalog is matched with warehouse directories. Dropping a schema of the same
  // name in another catalog must leave those directories alone.
  auto dir = catalog_name == config.default_catalog ? schema_directory(session, schema_name) : std::nullopt;
  std::vector<std::string> tables = schema ? schema->table_names() : std::vector<std::string>{};
  // Tables that lie on disk but are not registered in this session are added, so that a schema is
  // not taken for empty just because its tables failed to open. The search keeps a table known
  // from both sources from being listed twice.
  for (const auto& stored : stored_tables(dir)) {
    if (std::find(tables.begin(), tables.end(), stored) == tables.end()) tables.push_back(stored);
  }
  if (!schema && tables.empty()) return;  // nothing to drop, with or without IF EXISTS
  if (!tables.empty() && !stmt.cascade) {
    std::sort(tables.begin(), tables.end());
    base::fail("schema '{}' is not empty (tables: {}); use DROP SCHEMA {} CASCADE to drop it with its tables",
               schema_name, fmt::join(tables, ", "), name.to_sql());
  }
  // An own or a damaged table loses its registration, its external catalog entry and its storage,
  // in this order. A name known only from the disk loses its directory. A table of the engine is
  // only deregistered, as its files do not belong to the database.
  for (const auto& t : tables) {
    auto provider = schema ? schema->table(t) : nullptr;
    if (schema) schema->deregister_table(t);
    if (auto own = own_provider(provider)) {
      if (auto external = session.external_catalog(catalog_name)) external->drop_table(schema_name, t);
      table::drop_storage(own->table());
    } else if (auto damaged = damaged_provider(provider)) {
      if (auto external = session.external_catalog(catalog_name)) external->drop_table(schema_name, t);
      drop_damaged(*damaged);
    } else if (!provider && dir) {
      // Stored but not open in this session (it failed to open): its directory goes.
      std::error_code ec;
      // The metadata goes first because stored_tables recognizes a table by it: if the second
      // removal stops halfway, what is left no longer counts as a table.
      std::filesystem::remove_all(*dir / t / "metadata", ec);
      std::filesystem::remove_all(*dir / t, ec);
    }
  }
  if (catalog) catalog->deregister_schema(schema_name);
  // Clears what remains of the schema's directory after its tables are gone. The error code is not
  // looked at, since the schema is already deregistered at this point.
  if (dir) {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
  }
}

arrow::RecordBatchPtr drop(const SqlSession& session, const s::DropStmt& stmt) {
  // The names are handled one after the other and not as a unit: in DROP TABLE a, b a failure on b
  // leaves a dropped.
  for (const auto& name : stmt.names) {
    switch (stmt.object_type) {
      case s::ObjectType::Database:
        base::log::warn(kTarget, "DROP DATABASE {} is a no-op: the query engine cannot deregister a catalog",
                        name.to_sql());
        break;
      case s::ObjectType::Schema:
        drop_schema(session, name, stmt);
        break;
      case s::ObjectType::Table:
        drop_table(session, name, stmt.if_exists);
        break;
      default:
        base::fail("DROP {} is not supported", s::to_sql(stmt.object_type));
    }
  }
  return empty_result();
}

// --- CREATE SCHEMA / DATABASE --------------------------------------------------

arrow::RecordBatchPtr create_database(const SqlSession& session, const s::CreateDatabaseStmt& stmt) {
  std::string name = stmt.name.parts.empty() ? std::string() : normalize_ident(stmt.name.parts.back());
  auto list = session.state()->catalog_list();
  if (list->catalog(name)) {
    if (stmt.if_not_exists) return empty_result();
    base::fail("database '{}' already exists", name);
  }
  // The new catalog is held in memory and starts without schemas; CREATE SCHEMA adds them, or
  // ensure_schema when a table is created in it.
  list->register_catalog(name, std::make_shared<engine::MemoryCatalogProvider>());
  return empty_result();
}

arrow::RecordBatchPtr create_schema(const SqlSession& session, const s::CreateSchemaStmt& stmt) {
  if (stmt.name.kind != s::SchemaName::Kind::Simple) base::fail("unsupported schema name: {}", s::debug_string(stmt.name));
  const auto& parts = stmt.name.name.parts;
  std::string catalog_name =
      parts.size() == 2 ? normalize_ident(parts[0]) : session.state()->config().catalog.default_catalog;
  std::string schema_name = normalize_ident(parts.back());
  auto catalog = session.state()->catalog_list()->catalog(catalog_name);
  if (!catalog) base::fail("database '{}' does not exist", catalog_name);
  if (catalog->schema(schema_name)) {
    if (stmt.if_not_exists) return empty_result();
    base::fail("schema '{}.{}' already exists", catalog_name, schema_name);
  }
  catalog->register_schema(schema_name, std::make_shared<engine::MemorySchemaProvider>());
  if (auto external = session.external_catalog(catalog_name)) external->create_namespace(schema_name);
  return empty_result();
}

// --- CREATE TABLE ----------------------------------------------------------------

void apply_table_options(const table::Table& table, const s::CreateTableStmt& stmt) {
  // Keys are compared in lower case, and a key that is not known here is passed over without an
  // error. Both option lists of the statement go through this; the second one is applied later, so
  // its format_version wins when both give one.
  auto apply = [&](const std::vector<s::SqlOption>& options) {
    for (const auto& o : options) {
      if (!o.value) continue;
      std::string key = lower(o.key_text());
      std::string value = o.value->to_sql();
      std::string_view v = value;
      while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
      while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
      if (key == "sort_order") {
        std::vector<std::string> columns;
        std::string_view rest = v;
        // Cuts the value at its commas: 'a, b' gives the columns a and b. When no comma is left,
        // substr takes everything to the end, so the last piece needs no case of its own.
        while (true) {
          auto comma = rest.find(',');
          columns.emplace_back(trim(rest.substr(0, comma)));
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        table.set_sort_order(columns, std::vector<bool>(columns.size(), true));
      } else if (key == "format_version") {
        std::int32_t version = 0;
        std::string_view digits = v;
        // from_chars accepts no leading plus sign, so it is removed by hand. A value counts only
        // when all of it is one number in range: +2 is stored as 2, while 2x leaves the version
        // unchanged.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
        if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size()) {
          table.cells().format_version.store(version);
        }
      }
    }
  };
  apply(stmt.with_options);
  apply(stmt.options);
}

// Lets CREATE TABLE x.y.t work without CREATE DATABASE or CREATE SCHEMA before it: missing levels
// are added as in-memory providers, the catalog before the schema that is registered in it. Levels
// that exist are left as they are.
void ensure_schema(const SqlSession& session, const TableName& name) {
  auto list = session.state()->catalog_list();
  if (!list->catalog(name.catalog)) list->register_catalog(name.catalog, std::make_shared<engine::MemoryCatalogProvider>());
  auto catalog = list->catalog(name.catalog);
  if (!catalog) base::fail("catalog '{}' missing", name.catalog);
  if (!catalog->schema(name.schema)) catalog->register_schema(name.schema, std::make_shared<engine::MemorySchemaProvider>());
}

// The PRIMARY KEY the statement declares, on a column or as a table constraint.
std::vector<std::string> declared_primary_key(const s::CreateTableStmt& stmt) {
  std::vector<std::string> key;
  for (const auto& c : stmt.columns) {
    for (const auto& o : c.options) {
      if (o.kind == s::ColumnOption::Kind::PrimaryKey) key.push_back(normalize_ident(c.name));
    }
  }
  for (const auto& c : stmt.constraints) {
    if (c.kind != s::TableConstraint::Kind::PrimaryKey) continue;
    // The list already holds names when a column was marked as key or when an earlier table
    // constraint was read, so this one test catches both ways of declaring a second key.
    if (!key.empty()) base::fail("multiple primary keys for table '{}' are not allowed", stmt.name.to_sql());
    for (const auto& column : c.columns) key.push_back(normalize_ident(column));
  }
  // Without a table constraint the names can only come from marks on columns, and each mark
  // declares a key of its own. So a INT PRIMARY KEY, b INT PRIMARY KEY fails, whereas PRIMARY KEY
  // (a, b) is one key of two columns.
  if (key.size() > 1 && std::none_of(stmt.constraints.begin(), stmt.constraints.end(), [](const auto& c) {
        return c.kind == s::TableConstraint::Kind::PrimaryKey;
      })) {
    base::fail("multiple primary keys for table '{}' are not allowed", stmt.name.to_sql());
  }
  return key;
}

// Key columns hold no nulls: the schema says so.
arrow::SchemaPtr with_required_key(const arrow::SchemaPtr& schema, const std::vector<std::string>& key,
                                   const std::string& display) {
  // The fields are copied and a new schema is returned, so other holders of the given schema do
  // not see their columns change.
  arrow::FieldVector fields = schema->fields();
  for (const auto& k : key) {
    int i = schema->field_index(k);
    if (i < 0) base::fail("primary key column '{}' is not a column of table '{}'", k, display);
    fields[i] = fields[i]->with_nullable(false);
  }
  return arrow::schema(std::move(fields), schema->metadata());
}

// A schema or table directory that is a link leading out of the warehouse would put
// the table's files elsewhere: such a location is refused, not followed.
void check_inside_warehouse(const std::string& warehouse, const std::string& location, const std::string& display) {
  // Object stores have no links; a file URI names a local directory.
  if (base::Location place(warehouse); place.has_scheme() && !place.scheme_is("file")) return;
  std::string root, resolved;
  // Both paths are resolved before they are compared, since a comparison of the plain text would
  // not notice a link. A path that cannot be resolved stops the statement instead of skipping the
  // check.
  try {
    root = base::resolve_path(base::local_path_from_uri(warehouse));
    resolved = base::resolve_path(base::local_path_from_uri(location));
  } catch (const base::Error& e) {
    throw base::Error(e).add_context(fmt::format("Cannot place table '{}' in the warehouse", display));
  }
  // The warehouse itself is refused as well: a table has to lie below it, or its files would mix
  // with the directories of the schemas.
  if (resolved == root || !base::path_within(resolved, root)) {
    base::fail("table '{}' would lie at '{}', outside the warehouse '{}': a schema or table directory that leads "
               "out of the warehouse is refused",
               display, resolved, root);
  }
}

// CREATE TABLE name () LOCATION '<catalog>/v1/[<prefix>/]namespaces/<ns>/tables/<t>' (or
// CREATE EXTERNAL TABLE name STORED AS ICEBERG LOCATION '<url>'):
// the table the Iceberg REST catalog names, opened (linked, or created at the
// catalog's location) and registered under `name`. Its columns are the catalog's.
arrow::RecordBatchPtr open_rest_table(const SqlSession& session, const s::CreateTableStmt& stmt,
                                      const TableName& name, const std::string& display) {
  const std::string& url = *stmt.location;
  // Stands before the URL is used for anything, so a session that does not allow remote catalogs
  // sends no request to it.
  if (!session.allow_remote_catalogs()) {
    base::fail("Refusing to open '{}': it names an Iceberg REST catalog table and remote catalogs are not allowed",
               url);
  }
  if (!stmt.columns.empty() || !stmt.constraints.empty() || stmt.query || !stmt.partitioned_by.empty()) {
    base::fail("table '{}' of an Iceberg REST catalog takes its columns from the catalog: write CREATE TABLE {} () "
               "LOCATION '<url>', without columns, partitioning or query",
               display, display);
  }
  // Has to come before build(), which opens the table at this address.
  object_store::guard_external_location(url);
  table::Table table = table::TableOptions::from_env(url).with_allow_remote_catalog(true).build();
  // The schema and the name are registered only after the table was opened, so a failed opening
  // leaves nothing behind in the session.
  ensure_schema(session, name);
  auto catalog = session.state()->catalog_list()->catalog(name.catalog);
  catalog->schema(name.schema)->register_table(name.table, std::make_shared<VediriVireTableProvider>(table));
  return empty_result();
}

// Whether a registered table is one another process dropped: it had versions and
// has none now (asked past the cache of newest versions).
bool dropped_elsewhere(const engine::TableProviderPtr& provider) {
  auto own = own_provider(provider);
  // A table that never had a version is new rather than dropped, and so it still counts as
  // existing.
  if (!own || !own->table().cells().had_version.load()) return false;
  try {
    manifest::ManifestManager manager(own->table().store(), "", own->table().location());
    cache::latest_version_cache().invalidate(manager.latest_version_key());
    return manager.load_latest().second == 0;
  } catch (const base::Error&) {
    return false;  // unreadable is not known to be gone
  }
}

// Everything that can be refused by looking at names, schema and location is checked before
// storage is made. After that come the catalog entry, the options, the registration and the rows
// of the query, and a failure in one of these steps is taken back by undo before the error goes
// on.
arrow::RecordBatchPtr create_table(const SqlSession& session, const s::CreateTableStmt& stmt) {
  std::string display = stmt.name.to_sql();
  auto name = split_table_name(session, stmt.name);
  if (auto existing = lookup(session, name)) {
    if (auto damaged = damaged_provider(existing)) {
      // IF NOT EXISTS does not help here: the statement would report success although the table of
      // that name cannot be used.
      base::fail("cannot create table '{}': a damaged table of that name exists ({}); DROP TABLE {} removes it and "
                 "its files",
                 display, damaged->damage().text(), display);
    }
    if (!dropped_elsewhere(existing)) {
      if (stmt.if_not_exists) return empty_result();
      base::fail("table '{}' already exists", display);
    }
    // The name is free again: the handle of the dropped table goes, and what the
    // process kept of its versions (the new table's numbers start again).
    auto catalog = session.state()->catalog_list()->catalog(name.catalog);
    if (auto schema = catalog ? catalog->schema(name.schema) : nullptr) schema->deregister_table(name.table);
    cache::manifest_cache().invalidate_all();
  }
  if (stmt.location && table::TableCatalog::parse_rest_table_url(*stmt.location)) {
    return open_rest_table(session, stmt, name, display);
  }
  std::optional<std::string> query;
  // The query is turned back into text because it is needed twice: planned alone to learn its
  // columns, and later as the source of the INSERT.
  if (stmt.query) query = stmt.query->to_sql();
  arrow::SchemaPtr schema;
  if (query) {
    try {
      auto plan = session.state()->create_logical_plan(*query);
      arrow::FieldVector fields;
      // Takes the field without the relation that qualifies it in the plan, so the new table's
      // columns carry plain names.
      for (const auto& f : plan->schema->fields()) fields.push_back(f.field);
      schema = arrow::schema(std::move(fields));
    } catch (const base::Error& e) {
      throw base::Error(e).add_context(fmt::format("CREATE TABLE AS SELECT: planning source query: {}", e.text()));
    }
  } else {
    schema = columns_to_schema(stmt.columns);
  }
  std::vector<std::string> key = declared_primary_key(stmt);
  if (!key.empty()) schema = with_required_key(schema, key, display);
  // A name is looked up by its parts joined with dots: a part holding a dot could be
  // created but never found again.
  for (const std::string* part : {&name.schema, &name.table}) {
    if (part->find('.') != std::string::npos)
      base::fail("cannot create '{}': the name '{}' holds a '.', which is read as a separator between a schema and "
                 "a table, so the table could not be found again; choose a name without '.'",
                 display, *part);
  }
  std::string location;
  if (stmt.location) {
    location = *stmt.location;
  } else if (session.warehouse() && !(safe_path_part(name.schema) && safe_path_part(name.table))) {
    base::fail("cannot create '{}': its schema and table names name directories of the warehouse, so neither may be "
               "empty, '.' or '..', nor hold '/' or '\\'",
               display);
  } else if (session.warehouse()) {
    std::string wh = *session.warehouse();
    while (!wh.empty() && wh.back() == '/') wh.pop_back();
    // For the warehouse /data/, the schema main and the table t the location is /data/main/t.
    location = fmt::format("{}/{}/{}", wh, name.schema, name.table);
    check_inside_warehouse(wh, location, display);
  } else {
    base::fail("no location for '{}': set ROZU_WAREHOUSE or use CREATE TABLE ... LOCATION", display);
  }
  // Placed behind the checks above, so that a statement they refuse does not add a schema to the
  // session.
  ensure_schema(session, name);
  // The storage first: when it cannot be made, no external catalog entry names a
  // table that does not exist. A table filled by its query at once is created by
  // the insert's commit, in one version with its rows, unless a key, options or a
  // catalog entry come between.
  const bool created_by_insert = query && key.empty() && stmt.with_options.empty() && stmt.options.empty() &&
                                 !session.external_catalog(name.catalog);
  auto table = created_by_insert ? table::Table::create_with_first_commit(location, schema)
                                 : table::Table::create(location, schema, key);
  auto catalog = session.state()->catalog_list()->catalog(name.catalog);
  std::shared_ptr<ExternalCatalog> entered;  // the external catalog this statement added an entry to
  // The statement is all or nothing: a table whose catalog entry, options or rows
  // failed is taken away again (registration, the entry it added, files), so no empty
  // table is left.
  auto undo = [&] {
    // Taking back the name and removing the files are tried separately, so that a failure in the
    // first does not keep the second from running. Neither may throw: undo runs while another
    // exception is being handled, and that one has to reach the caller.
    try {
      if (auto sch = catalog->schema(name.schema)) sch->deregister_table(name.table);
      if (entered) entered->drop_table(name.schema, name.table);
    } catch (...) {
      // The first failure is the one reported.
    }
    try {
      // A table whose first version this statement never wrote is its own only while
      // no version is there: another writer may have created the same table meanwhile
      // (that is how its insert lost the race), and removing the directory would
      // remove that table.
      bool first_pending = false;
      {
        auto& creation = table.cells().creation;
        // The lock covers only the look at the pending first version. The version lookup below
        // reads from the store and runs without it.
        std::lock_guard lock(creation.mutex);
        first_pending = creation.first != nullptr;
      }
      bool ours = !first_pending;
      if (first_pending) {
        manifest::ManifestManager manager(table.store(), "", table.location());
        cache::latest_version_cache().invalidate(manager.latest_version_key());
        ours = manager.load_latest().second == 0;
      }
      if (ours) table::drop_storage(table);
    } catch (...) {
    }
  };
  try {
    if (auto external = session.external_catalog(name.catalog)) {
      external->create_table(name.schema, name.table, schema, location);
      // Set only after the external catalog accepted the new entry. If create_table throws because
      // the name is taken there, undo must not drop the entry that was there before.
      entered = std::move(external);
    }
    apply_table_options(table, stmt);
    // Has to precede the INSERT, which is planned by name and finds the table through this
    // registration.
    catalog->schema(name.schema)->register_table(name.table, std::make_shared<VediriVireTableProvider>(table));
    if (!query) return empty_result();
    // qualified() gives all three parts and quotes them where needed, so the insert does not
    // depend on the default catalog or schema.
    std::string insert = fmt::format("INSERT INTO {} {}", name.qualified(), *query);
    engine::LogicalPlanPtr plan;
    try {
      plan = session.state()->create_logical_plan(insert);
    } catch (const base::Error& e) {
      throw base::Error(e).add_context(fmt::format("CREATE TABLE AS SELECT: populating new table: {}", e.text()));
    }
    try {
      // collect() drives the insert to its end and brings its errors to light here; the batches it
      // returns are not needed.
      session.context().execute_logical_plan(plan).collect();
    } catch (const base::Error& e) {
      throw base::Error(e).add_context(fmt::format("CREATE TABLE AS SELECT: executing insert: {}", e.text()));
    }
    // No rows, or rows left to a later commit: the table's first version alone.
    table.finish_creation();
  } catch (...) {
    undo();
    throw;
  }
  return empty_result();
}

// --- CREATE INDEX ------------------------------------------------------------------

// The table's column an index statement names: as written when quoted, else as
// written or lowered. Fails for an expression or a column the table lacks.
std::string index_column(const arrow::Schema& schema, const s::Expr& expr, const std::string& table) {
  const s::Ident* ident = nullptr;
  if (const auto* id = std::get_if<s::Identifier>(&expr.node)) ident = &id->ident;
  if (!ident) base::fail("index column must be a column name, not '{}'", expr.to_sql());
  // The spelling of the statement is tried first: with the columns Price and price, an unquoted
  // Price means the former, and only without such a column is the lowered name tried.
  if (schema.field_index(ident->value) >= 0) return ident->value;
  if (ident->quote == s::QuoteStyle::None && schema.field_index(lower(ident->value)) >= 0) return lower(ident->value);
  base::fail("column '{}' does not exist in table '{}'", ident->value, table);
}

bool is_text(const arrow::DataType& t) { return arrow::is_string_like(t.id()); }

// Only the direct item type counts, so a list of integers or a list of float lists is not taken
// for a vector.
bool is_float_list(const arrow::DataType& t) {
  auto id = t.id();
  if (id != arrow::Type::List && id != arrow::Type::LargeList && id != arrow::Type::FixedSizeList) return false;
  auto item = t.value_field()->type()->id();
  return item == arrow::Type::Float32 || item == arrow::Type::Float64 || item == arrow::Type::Float16;
}

// Refuses an index kind the column's type cannot carry, before anything is committed.
void check_index_type(const arrow::Field& field, const metadata::IndexAlgorithm& algorithm) {
  using A = metadata::IndexAlgorithm;
  const arrow::DataType& t = *field.type();
  auto refuse = [&](std::string_view needs) {
    base::fail("index kind '{}' needs {}; column '{}' is {}", algorithm.type_tag(), needs, field.name(),
               t.to_string());
  };
  // The branch is chosen by the type of the index kind. A kind without a branch, such as CsrGraph,
  // is accepted for any column type, so a new kind with demands on its column needs a branch here.
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, A::Hnsw> || std::is_same_v<K, A::HnswPq> || std::is_same_v<K, A::HnswTq4> ||
                      std::is_same_v<K, A::HnswTq8>) {
          if (!is_float_list(t)) refuse("a vector column (a list of floats)");
        } else if constexpr (std::is_same_v<K, A::JsonPath>) {
          if (!is_text(t)) refuse("a text column holding JSON");
        } else if constexpr (std::is_same_v<K, A::Bm25>) {
          auto id = t.id();
          if (!is_text(t) && id != arrow::Type::Boolean && id != arrow::Type::Date32 && id != arrow::Type::Date64 &&
              id != arrow::Type::Timestamp) {
            refuse("a text, boolean, date or timestamp column");
          }
        } else if constexpr (std::is_same_v<K, A::Bitmap> || std::is_same_v<K, A::Bloom> ||
                             std::is_same_v<K, A::CompositeBitmap>) {
          if (arrow::is_nested(t.id())) refuse("a column of scalar values");
        }
      },
      algorithm.kind);
}

arrow::RecordBatchPtr create_index(const SqlSession& session, const s::CreateIndexStmt& stmt) {
  // Without USING the index is a bitmap. It may name several columns, in which case add_index
  // turns it into a composite bitmap.
  metadata::IndexAlgorithm algorithm{metadata::IndexAlgorithm::Bitmap{}};
  if (stmt.using_) {
    auto named = index_algorithm_from_name(stmt.using_->value);
    if (!named) {
      base::fail("unknown index kind '{}'; known kinds: hnsw, hnsw_f32, vector, pq, hnsw_pq, tq4, hnsw_tq4, tq8, "
                 "hnsw_tq8, bm25, lexical, inverted, bloom, bitmap, scalar, composite, composite_bitmap, graph, "
                 "graph_v2, csr_graph, json_path",
                 stmt.using_->value);
    }
    algorithm = *named;
  }
  if (auto* json = std::get_if<metadata::IndexAlgorithm::JsonPath>(&algorithm.kind)) {
    for (const auto& o : stmt.with_options) {
      if (lower(o.key_text()) != "paths" || !o.value) continue;
      std::string value = o.value->to_sql();
      std::string_view v = value;
      while (!v.empty() && (v.front() == '\'' || v.front() == '"')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\'' || v.back() == '"')) v.remove_suffix(1);
      // Empty pieces are skipped: the value '$.a, ,$.b' gives the two paths $.a and $.b.
      while (true) {
        auto comma = v.find(',');
        auto piece = trim(v.substr(0, comma));
        if (!piece.empty()) json->paths.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    }
  }
  auto table = resolve_parsed(session, stmt.table);
  std::vector<std::string> columns;
  // From here on the columns are spelled as in the schema, not as in the statement. The lookup by
  // name for the type check depends on that, as does the key that add_index forms.
  for (const auto& c : stmt.columns) columns.push_back(index_column(*table.schema(), c.expr, stmt.table.to_sql()));
  if (columns.size() > 1 && !std::holds_alternative<metadata::IndexAlgorithm::Bitmap>(algorithm.kind) &&
      !std::holds_alternative<metadata::IndexAlgorithm::CompositeBitmap>(algorithm.kind)) {
    base::fail("index kind '{}' takes one column; a multi-column index is a composite bitmap (USING composite)",
               algorithm.type_tag());
  }
  for (const auto& c : columns) check_index_type(*table.schema()->field_by_name(c), algorithm);
  add_index(table, columns, algorithm);
  return empty_result();
}

}  // namespace

std::string TableName::qualified() const {
  auto q = [](const std::string& part) {
    // A part stays bare when it has only lower-case letters, digits and underscores and does not
    // begin with a digit. The name orders stays bare, while Orders is quoted, as it would
    // otherwise be read back as orders; an empty part and one like 2x are quoted too.
    bool plain = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    }) && !(part[0] >= '0' && part[0] <= '9');
    return plain ? part : quote_ident(part);
  };
  return fmt::format("{}.{}.{}", q(catalog), q(schema), q(table));
}

// A batch without columns and rows, the answer of statements that have nothing to report.
arrow::RecordBatchPtr empty_result() { return arrow::RecordBatch::make(arrow::schema({}), {}, 0); }

// Outside quotes each run of white space becomes a single space; inside quotes it is kept. The
// text SET   x  =  'a  b' becomes SET x = 'a  b', so callers can test for keywords followed by
// exactly one space, even if the statement had a line break there.
std::string normalize_sql(std::string_view text) {
  std::string out;
  bool single = false, dbl = false, space = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!single && !dbl && is_space(c)) {
      space = true;
      continue;
    }
    if (space) {
      out += ' ';
      space = false;
    }
    // A quote of one kind is plain text inside the other, so "it's" does not open a literal. A
    // doubled quote closes and opens again at once, which leaves the state as it was.
    if (c == '\'' && !dbl) single = !single;
    if (c == '"' && !single) dbl = !dbl;
    out += c;
  }
  return std::string(trim(out));
}

// Expects upper-case text with single spaces, as upper(normalize_sql(...)) gives. The result is
// the offset of the space before the keyword, not of the keyword itself.
std::optional<std::size_t> find_execute_keyword(std::string_view upper_text) {
  auto at = upper_text.find(" EXECUTE ");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::optional<std::int64_t> named_int_arg(std::string_view text, std::string_view key) {
  // Key and text are compared in lower case, while the value is cut from the original at the same
  // offset. The first occurrence of the key counts, and key => 5, key = 5 and key 5 all read as 5.
  std::string lt = lower(text), lk = lower(key);
  auto at = lt.find(lk);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = text.substr(at + key.size());
  rest = trim(rest);
  while (rest.size() >= 2 && rest.substr(0, 2) == "=>") rest.remove_prefix(2);
  while (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
  rest = trim(rest);
  std::size_t n = 0;
  while (n < rest.size() && (rest[n] == '-' || std::isdigit(static_cast<unsigned char>(rest[n])))) ++n;
  std::string_view run = rest.substr(0, n);
  // A minus is valid only in front: -7 is read as a number, but 2024-01-05 gives nothing instead
  // of its leading 2024.
  if (run.empty() || run == "-" || run.find('-', 1) != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  auto [p, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
  // A number beyond the 64-bit range makes from_chars report an error and gives nothing, so a cut
  // or wrapped value is never returned.
  if (ec != std::errc() || p != run.data() + run.size()) return std::nullopt;
  return value;
}

TableName split_table_name(const SqlSession& session, const s::ObjectName& name) {
  const auto& config = session.state()->config().catalog;
  const auto& parts = name.parts;
  // Missing parts are filled in from the left with the session's defaults: s.t gets the default
  // catalog, and t gets the default catalog and schema.
  if (parts.size() == 3) return {normalize_ident(parts[0]), normalize_ident(parts[1]), normalize_ident(parts[2])};
  if (parts.size() == 2) return {config.default_catalog, normalize_ident(parts[0]), normalize_ident(parts[1])};
  if (parts.empty()) base::fail("missing table name");
  if (parts.size() > 3) base::fail("invalid table name '{}'", name.to_sql());
  return {config.default_catalog, config.default_schema, normalize_ident(parts[0])};
}

table::Table resolve_table(const SqlSession& session, std::string_view name) {
  s::ObjectName parsed;
  try {
    // The text is parsed as an SQL name, so quotes, dots and letter case mean the same as in a
    // statement: "a.b" is one part, a.b are two.
    parsed = s::parse_object_name(trim(name));
  } catch (const base::Error& e) {
    throw base::Error(e).add_context(fmt::format("table '{}' is not registered", name));
  }
  auto provider = lookup(session, split_table_name(session, parsed));
  if (!provider) {
    throw base::Error(fmt::format("table '{}' not found", trim(name)))
        .add_context(fmt::format("table '{}' is not registered", name));
  }
  if (auto damaged = damaged_provider(provider)) damaged->fail();
  auto own = own_provider(provider);
  if (!own) base::fail("table is not a ZirodoVodoRA table");
  return own->table();
}

// Shares its mapping with ALTER TABLE, so that a type name gives the same column type whether the
// column is created with the table or added later.
arrow::DataTypePtr column_type(const s::DataType& t, std::string_view column) {
  return table::alter::sql_type_to_arrow(t, column);
}

arrow::SchemaPtr columns_to_schema(const std::vector<s::ColumnDef>& columns) {
  // Checked ahead of the loop, so that an oversized statement is refused before its column types
  // are converted.
  if (columns.size() > engine::kMaxSchemaFields) {
    base::fail("{} columns: more than the {} columns that one table, file or query result may have", columns.size(),
               engine::kMaxSchemaFields);
  }
  arrow::FieldVector fields;
  for (const auto& c : columns) {
    std::string name = normalize_ident(c.name);
    // A column may hold nulls unless NOT NULL is declared. Columns of the primary key are not
    // treated here; with_required_key changes them afterwards.
    fields.push_back(arrow::field(name, column_type(c.type, name), !c.not_null()));
  }
  return arrow::schema(std::move(fields));
}

std::optional<metadata::IndexAlgorithm> index_algorithm_from_name(std::string_view name) {
  using IA = metadata::IndexAlgorithm;
  // Several names lead to the same kind, and letter case and outer spaces do not matter. Kinds
  // with parameters get the values written here, and create_index later fills in only the paths of
  // json_path. An unknown name gives nothing, and the caller words the error.
  std::string n = lower(trim(name));
  if (n == "hnsw" || n == "hnsw_f32" || n == "vector") return IA{IA::Hnsw{}};
  if (n == "pq" || n == "hnsw_pq") return IA{IA::HnswPq{}};
  if (n == "tq4" || n == "hnsw_tq4") return IA{IA::HnswTq4{}};
  if (n == "tq8" || n == "hnsw_tq8") return IA{IA::HnswTq8{}};
  if (n == "bm25" || n == "lexical" || n == "inverted") return IA{IA::Bm25{1.2f, 0.75f, "default"}};
  if (n == "bloom") return IA{IA::Bloom{0.05f}};
  if (n == "bitmap" || n == "scalar") return IA{IA::Bitmap{}};
  if (n == "composite" || n == "composite_bitmap") return IA{IA::CompositeBitmap{}};
  if (n == "graph" || n == "graph_v2" || n == "csr_graph") return IA{IA::CsrGraph{"source", "target"}};
  if (n == "json_path") return IA{IA::JsonPath{}};
  return std::nullopt;
}

void add_index(const table::Table& table, const std::vector<std::string>& columns,
               const metadata::IndexAlgorithm& algorithm) {
  if (columns.empty()) base::fail("index requires at least one column");
  std::string key = columns[0];
  metadata::IndexAlgorithm algo = algorithm;
  if (columns.size() > 1) {
    // The names joined by commas form the key of a multi-column index, in the order given: (a, b)
    // is kept under a,b and (b, a) under b,a as an entry of its own. The kind that was passed in
    // is replaced by a composite bitmap over these columns.
    key = fmt::format("{}", fmt::join(columns, ","));
    algo = metadata::IndexAlgorithm{metadata::IndexAlgorithm::CompositeBitmap{columns}};
  }
  std::vector<metadata::IndexAlgorithm> list;
  {
    const auto& configs = *table.cells().index_state.index_configs;
    // The lock is held only while the present list is copied and ends with this block. The changes
    // below are made to the copy, and nothing is altered until the commit.
    std::shared_lock lock(configs.lock);
    auto it = configs.by_column.find(key);
    if (it != configs.by_column.end()) list = it->second;
  }
  // One configuration per kind: a new one of a kind replaces the old.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const metadata::IndexAlgorithm& a) { return a.type_tag() == algo.type_tag(); }),
             list.end());
  // With bitmap and bloom present, adding a bloom gives the old bitmap followed by the new bloom;
  // kinds other than the new one keep their settings.
  list.push_back(algo);
  // The table's metadata is read before the commit point, as ALTER TABLE reads it.
  table::check_table_metadata(table);
  table::index_config::commit_index_spec(table, {{key, list}});
}

// An UPDATE's selected rows without the old key columns that follow the table's
// columns, and those of its rows whose key differs from the old one (null when none).
std::pair<arrow::RecordBatchPtr, arrow::RecordBatchPtr> split_old_keys(const arrow::RecordBatchPtr& batch,
                                                                       int columns,
                                                                       const std::vector<std::string>& key) {
  // Without extra columns the table has no primary key, so no key can have moved and the batch is
  // passed on as it is.
  if (batch->num_columns() == columns) return {batch, nullptr};
  arrow::FieldVector fields(batch->schema()->fields().begin(), batch->schema()->fields().begin() + columns);
  arrow::ArrayVector arrays(batch->columns().begin(), batch->columns().begin() + columns);
  auto rows = arrow::RecordBatch::make(arrow::schema(std::move(fields)), std::move(arrays), batch->num_rows());
  arrow::ArrayVector now, before;
  std::vector<arrow::compute::SortField> sort;
  for (std::size_t k = 0; k < key.size(); ++k) {
    auto current = rows->column_by_name(key[k]);
    // The old keys follow the table's columns in key order: with 5 table columns and a key of two,
    // they stand at positions 5 and 6.
    auto old = batch->column(columns + static_cast<int>(k));
    // When a key column cannot be found, all rows count as moved. That only leads to more
    // checking, whereas calling them unmoved would skip it.
    if (!current) return {rows, rows};
    // The row format depends on the type, so both sides must have the same one before their bytes
    // can be compared.
    if (!old->type()->equals(*current->type())) old = arrow::compute::cast(old, current->type());
    now.push_back(current);
    before.push_back(old);
    sort.push_back({current->type(), {}});
  }
  // Turns the key of each row into one byte string, so that a key of several columns is compared
  // in one step.
  arrow::compute::RowConverter converter(std::move(sort));
  auto a = converter.convert_columns(now);
  auto b = converter.convert_columns(before);
  arrow::UInt32Builder changed;
  bool any = false;
  for (std::int64_t i = 0; i < a.num_rows(); ++i) {
    // If the keys 1, 2, 3 became 1, 5, 3, only index 1 is collected, and the second batch returned
    // holds just that row with its new values.
    if (a.row(i) == b.row(i)) continue;
    changed.append(static_cast<std::uint32_t>(i));
    any = true;
  }
  if (!any) return {rows, nullptr};
  return {rows, arrow::compute::take_record_batch(*rows, *changed.finish())};
}

// Fails with a primary-key violation when a moved row's key is among `staying`.
void check_moved_keys(const std::vector<arrow::RecordBatchPtr>& moved, const std::vector<arrow::RecordBatchPtr>& staying,
                      const std::vector<std::string>& key) {
  std::vector<arrow::compute::SortField> sort;
  // The types are read from the first moved batch, so there must be at least one; execute_update
  // calls this only in that case.
  for (const auto& k : key) sort.push_back({moved.front()->column_by_name(k)->type(), {}});
  arrow::compute::RowConverter converter(sort);
  // The staying batches hold nothing but the key columns in key order and are read by position,
  // while the moved ones are whole rows and are read by name.
  auto columns_of = [&](const arrow::RecordBatch& b, bool by_position) {
    arrow::ArrayVector out;
    for (std::size_t k = 0; k < key.size(); ++k) {
      auto c = by_position ? b.column(static_cast<int>(k)) : b.column_by_name(key[k]);
      // All batches go through one converter, so each must have its types; the same key in another
      // type would not give the same bytes.
      if (!c->type()->equals(*sort[k].type)) c = arrow::compute::cast(c, sort[k].type);
      out.push_back(c);
    }
    return out;
  };
  std::unordered_set<std::string> stay;
  for (const auto& b : staying) {
    auto rows = converter.convert_columns(columns_of(*b, true));
    // emplace makes an owned string of each key. A view would not do, since the converted rows end
    // with this round of the loop.
    for (std::int64_t r = 0; r < rows.num_rows(); ++r) stay.emplace(rows.row(r));
  }
  for (const auto& b : moved) {
    auto rows = converter.convert_columns(columns_of(*b, false));
    for (std::int64_t r = 0; r < rows.num_rows(); ++r) {
      if (!stay.contains(std::string(rows.row(r)))) continue;
      std::string text;
      for (std::size_t k = 0; k < key.size(); ++k) {
        if (k) text += ", ";
        arrow::append_value_text(*b->column_by_name(key[k]), r, text);
      }
      // The first clash ends the check. The message shows the key of that row, its values joined
      // by commas, for example 7, x for a key of two columns.
      throw base::Error::from(DbError::primary_key_violation(key, text));
    }
  }
}

namespace {

// An assigned value takes its column's type, as a stored value would: SET d = 2 on a
// DOUBLE column stores 2.0, SET v = [1, 2] on a FLOAT[2] column a vector. A value
// that does not convert (text that is no number, a vector of another length, an
// overflow) fails the statement, naming the column; nothing is written as null.
arrow::RecordBatchPtr assign_column_types(const arrow::RecordBatchPtr& batch, const arrow::Schema& table) {
  arrow::ArrayVector columns = batch->columns();
  arrow::FieldVector fields = batch->schema()->fields();
  bool changed = false;
  // The first columns of the batch stand in the table's order, so position i is the table's column
  // i. The old key columns behind them lie past the end of the table's fields and keep their
  // types.
  for (int i = 0; i < table.num_fields() && i < batch->num_columns(); ++i) {
    const auto& type = table.field(i)->type();
    if (columns[static_cast<std::size_t>(i)]->type()->equals(*type)) continue;
    const auto& column = columns[static_cast<std::size_t>(i)];
    // With safe = false a value that does not convert raises an error instead of becoming null.
    // The reference to the column points at the slot being assigned; the cast and the texts for
    // the message are finished before the new array replaces it.
    columns[static_cast<std::size_t>(i)] = base::with_context(
        "UPDATE: cannot assign a value of type {} to column '{}' of type {}", column->type()->to_string(),
        table.field(i)->name(), type->to_string(),
        [&] { return arrow::compute::cast(column, type, arrow::compute::CastOptions{.safe = false}); });
    fields[static_cast<std::size_t>(i)] = fields[static_cast<std::size_t>(i)]->with_type(type);
    changed = true;
  }
  if (!changed) return batch;
  return arrow::RecordBatch::make(arrow::schema(std::move(fields)), std::move(columns), batch->num_rows());
}

}  // namespace

// Reads the matching rows with a generated SELECT that already computes the new values, then swaps
// them for the old rows with replace_where. A target that is not an own table gives nothing before
// the checks on unsupported clauses, so the engine's tables are not refused here.
std::optional<arrow::RecordBatchPtr> execute_update(const SqlSession& session, const s::UpdateStmt& update) {
  const auto& factor = update.table.relation;
  if (factor.kind != s::TableFactor::Kind::Table) return std::nullopt;
  auto provider = lookup(session, split_table_name(session, factor.name));
  auto own = own_provider(provider);
  if (!own) return std::nullopt;
  if (!update.from.empty()) base::fail("UPDATE ... FROM is not supported on ZirodoVodoRA tables");
  if (!update.returning.empty()) base::fail("UPDATE ... RETURNING is not supported on ZirodoVodoRA tables");
  refuse_bm25_condition(session, factor, update.selection, "UPDATE");
  const auto& table = own->table();
  auto schema = own->schema();
  auto name = split_table_name(session, factor.name);

  std::map<std::string, std::string> values;
  for (const auto& a : update.assignments) {
    if (a.tuple || a.targets.size() != 1) base::fail("UPDATE with a tuple assignment is not supported");
    const auto& target = a.targets[0].parts;
    // Only the last part of the target counts, so SET t.a = 1 and SET a = 1 name the same column.
    std::string column = normalize_ident(target.back());
    if (schema->field_index(column) < 0) base::fail("column '{}' not found in table '{}'", column, factor.name.to_sql());
    values[column] = a.value.to_sql();
  }
  std::vector<std::string> items;
  // Every column is selected in schema order, because the result replaces whole rows. For the
  // columns a, b, c and SET b = b + 1 the list reads a, b + 1 AS b, c, apart from the quotes.
  for (const auto& f : schema->fields()) {
    auto it = values.find(f->name());
    if (it != values.end()) {
      items.push_back(fmt::format("{} AS {}", it->second, quote_ident(f->name())));
    } else {
      items.push_back(quote_ident(f->name()));
    }
  }
  // The old key of each row rides along, to find the rows whose key the update moves.
  std::vector<std::string> key = table.cells().primary_key_columns.get();
  for (std::size_t k = 0; k < key.size(); ++k) {
    // The SELECT reads the stored row, so this is the key before the update even when the same
    // column is assigned a new value. The separate name keeps it from clashing with the updated
    // column.
    items.push_back(fmt::format("{} AS {}", quote_ident(key[k]), quote_ident(fmt::format("__old_key_{}", k))));
  }
  std::string alias = factor.alias ? " AS " + factor.alias->name.to_sql() : std::string();
  std::string condition = update.selection ? update.selection->to_sql() : std::string("TRUE");
  std::string query = fmt::format("SELECT {} FROM {}{} WHERE {}", fmt::join(items, ", "), name.qualified(), alias,
                                  condition);
  // The generated SELECT keeps the condition as written, with alias and qualifiers. replace_where
  // gets it without them, so every name the user may have put in front of a column has to be
  // listed here.
  std::vector<std::string> qualifiers = {name.table, name.schema, name.catalog};
  if (factor.alias) qualifiers.push_back(normalize_ident(factor.alias->name));
  std::uint64_t count = 0;
  // The new rows are computed from the table as read; another process committing to it
  // before this commit makes them stale, and the statement is run again from a new read.
  table::run_from_fresh_reads(table, "UPDATE of " + name.qualified(), [&](const table::ReadView& read) {
    auto raw = session.context().sql(query).collect();
    std::vector<arrow::RecordBatchPtr> batches;
    std::vector<arrow::RecordBatchPtr> moved;
    // Set back on each attempt: the function may run again after another writer's commit, and rows
    // of the earlier attempt must not be counted twice.
    count = 0;
    for (const auto& b : raw) {
      count += static_cast<std::uint64_t>(b->num_rows());
      // The types are assigned before the keys are compared, so that keys are judged as they will
      // be stored: an id of 2 that was assigned as the text '2' has not moved.
      auto [rows, changed] = split_old_keys(assign_column_types(b, *schema), schema->num_fields(), key);
      batches.push_back(std::move(rows));
      if (changed) moved.push_back(std::move(changed));
    }
    if (!moved.empty()) {
      // A moved key must not meet the key of a row the update leaves alone.
      std::vector<std::string> columns;
      for (const auto& k : key) columns.push_back(quote_ident(k));
      // IS NOT TRUE selects the rows for which the condition is false and also those for which it
      // is null. A plain NOT would leave out the latter, although the update does not touch them
      // and their keys can clash.
      auto staying = session.context()
                         .sql(fmt::format("SELECT {} FROM {}{} WHERE ({}) IS NOT TRUE", fmt::join(columns, ", "),
                                          name.qualified(), alias, condition))
                         .collect();
      check_moved_keys(moved, staying, key);
    }
    // One commit retires the old rows and adds their new versions. A moved key must
    // not meet a row another writer brought in since either: a data file added
    // meanwhile that may hold one (by its bloom filters) makes the statement read
    // again, and the check above then sees that row.
    std::function<bool(const std::vector<metadata::ManifestEntry>&)> added_conflict;
    if (!moved.empty()) {
      // Holds references to the moved rows of this attempt, so it may be used only until this
      // attempt ends.
      added_conflict = [&table, &key, &moved](const std::vector<metadata::ManifestEntry>& added) {
        merge::MergeTarget target{table.store(), table.location(), table.schema(), table.partition_spec()};
        // One candidate file for one batch is enough. A file named although it does not hold the
        // key costs only another read, as the check above then decides by the actual rows.
        return std::any_of(moved.begin(), moved.end(), [&](const arrow::RecordBatchPtr& keys) {
          return !merge::prune_candidate_segments(target, added, key, keys).empty();
        });
      };
    }
    // When no row matches there is nothing to replace, so nothing is committed and the answer is
    // 0.
    if (count > 0) table::replace_where(table, unqualified(condition, qualifiers), batches, read, added_conflict);
  });
  arrow::UInt64Builder b;
  b.append(count);
  return arrow::RecordBatch::make(arrow::schema({arrow::field("count", arrow::uint64(), false)}), {b.finish()}, 1);
}

std::optional<arrow::RecordBatchPtr> execute_settings(const SqlSession& session, std::string_view text) {
  std::string_view trimmed = trim(text);
  while (!trimmed.empty() && trimmed.back() == ';') trimmed.remove_suffix(1);
  // Collapsing the white space first lets the tests below look for a keyword and one space,
  // however the statement was broken into lines.
  std::string n = normalize_sql(trimmed);
  std::string u = upper(n);
  // The offset is limited to the length of the text, because substr throws when it starts beyond
  // the end.
  auto rest_after = [&](std::size_t k) { return std::string_view(n).substr(std::min(k, n.size())); };
  auto has_prefix_ci = [](std::string_view v) {
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
    return v.size() >= kPrefix.size() && lower(v.substr(0, kPrefix.size())) == kPrefix;
  };
  // Only settings with the database's prefix are taken, whatever their letter case. A SET for one
  // of the engine's own options fails this test and ends in the empty result.
  if (u.size() >= 4 && u.compare(0, 4, "SET ") == 0 && has_prefix_ci(rest_after(4))) {
    return set_setting(session, trim(rest_after(4)));
  }
  if (u.size() > 4 && u.compare(0, 5, "SHOW ") == 0 && has_prefix_ci(rest_after(5))) {
    return show_setting(session, trim(rest_after(5)));
  }
  return std::nullopt;
}

// The parsed statement decides what runs; its text is needed only for ALTER TABLE ... EXECUTE.
// Each kind handled here returns a result or throws, and leaves the function empty-handed only
// where the engine is meant to take over.
std::optional<arrow::RecordBatchPtr> execute_ddl(const SqlSession& session, const s::Statement& st,
                                                 std::string_view text) {

  if (const auto* del = st.as<s::DeleteStmt>()) {
    const s::ObjectName* target = nullptr;
    // A table named ahead of FROM is the target; otherwise it is the first relation, provided that
    // this is a plain table and not a subquery or the like.
    if (!del->tables.empty()) {
      target = &del->tables[0];
    } else if (!del->from.empty() && del->from[0].relation.kind == s::TableFactor::Kind::Table) {
      target = &del->from[0].relation.name;
    }
    if (!target) return std::nullopt;
    auto own = own_provider(lookup(session, split_table_name(session, *target)));
    if (!own) return std::nullopt;
    // Tested only after the target turned out to be an own table, so that a statement on the
    // engine's tables is not refused here.
    if (del->tables.size() + del->from.size() > 1 || !del->using_.empty() ||
        (!del->from.empty() && !del->from[0].joins.empty())) {
      base::fail("DELETE over several tables is not supported on ZirodoVodoRA tables");
    }
    // The statement answers how many rows it removed, as UPDATE does: the delete
    // counts the live rows it selected under the table's lock.
    s::TableFactor relation;
    if (!del->from.empty()) {
      relation = del->from[0].relation;
    } else {
      relation.kind = s::TableFactor::Kind::Table;
      relation.name = *target;
    }
    refuse_bm25_condition(session, relation, del->selection, "DELETE");
    // A condition that plans as a plain filter is handed over as an expression and is not read
    // again. Others go on as text below, without their qualifiers, and either run there or fail
    // with an error that explains why.
    if (auto condition = planned_condition(session, relation, del->selection)) {
      return count_result(table::delete_by_expr(own->table(), condition).rows);
    }
    std::string condition = del->selection ? del->selection->to_sql() : std::string("TRUE");
    auto name = split_table_name(session, *target);
    std::vector<std::string> qualifiers = {name.table, name.schema, name.catalog};
    if (!del->from.empty() && del->from[0].relation.alias) {
      qualifiers.push_back(normalize_ident(del->from[0].relation.alias->name));
    }
    std::uint64_t count = 0;
    try {
      count = table_ops::delete_where(own->table(), unqualified(condition, qualifiers));
    } catch (const base::Error& e) {
      // The answer names the cause (an unknown column or function), not only that the
      // condition did not plan.
      std::vector<std::string> chain = e.chain();
      // Only the error that begins with this text and has a cause behind it is reworded; others
      // pass on unchanged. A chain of that text and "no column x" gives the context "Failed to
      // parse delete filter: no column x".
      if (chain.size() < 2 || chain.front() != "Failed to parse delete filter") throw;
      throw base::Error(e).add_context(fmt::format("{}", fmt::join(chain, ": ")));
    }
    return count_result(count);
  }
  if (const auto* tr = st.as<s::TruncateStmt>()) {
    // Each table is resolved just before it is emptied, so a later name that cannot be resolved
    // stops the statement after the earlier tables were truncated.
    for (const auto& name : tr->tables) table_ops::truncate(resolve_parsed(session, name));
    return empty_result();
  }
  if (const auto* ct = st.as<s::CreateTableStmt>()) {
    const bool rest = ct->location && table::TableCatalog::parse_rest_table_url(*ct->location);
    // CREATE EXTERNAL TABLE is handled here only when its location names a table of a REST
    // catalog; external tables over files belong to the engine.
    if (ct->external && !rest) return std::nullopt;
    return create_table(session, *ct);
  }
  if (const auto* ci = st.as<s::CreateIndexStmt>()) return create_index(session, *ci);
  if (const auto* d = st.as<s::DropStmt>()) {
    if (d->object_type == s::ObjectType::View) return std::nullopt;  // the engine's views
    return drop(session, *d);
  }
  if (const auto* cs = st.as<s::CreateSchemaStmt>()) return create_schema(session, *cs);
  if (const auto* cd = st.as<s::CreateDatabaseStmt>()) return create_database(session, *cd);
  // COMPACT and OPTIMIZE TABLE do the same work and differ only in the name shown when the table
  // is missing.
  auto compact = [&](const s::MaintenanceStmt& m, std::string_view what) -> arrow::RecordBatchPtr {
    if (!m.table) base::fail("{} requires a table name", what);
    compaction::compact(resolve_parsed(session, *m.table));
    return empty_result();
  };
  if (const auto* m = st.as<s::CompactStmt>()) return compact(*m, "COMPACT");
  if (const auto* m = st.as<s::OptimizeTableStmt>()) return compact(*m, "OPTIMIZE TABLE");
  if (const auto* m = st.as<s::MsckRepairTableStmt>()) {
    if (!m->table) base::fail("MSCK REPAIR TABLE requires a table name");
    maintenance::recover_overlay_indexes(resolve_parsed(session, *m->table));
    return empty_result();
  }
  if (const auto* m = st.as<s::VacuumStmt>()) {
    if (!m->table) base::fail("VACUUM requires a table name");
    maintenance::vacuum(resolve_parsed(session, *m->table), 1);
    return empty_result();
  }
  if (const auto* at = st.as<s::AlterTableStmt>()) {
    for (const auto& op : at->operations) {
      if (op.kind == s::AlterTableOperation::Kind::Execute) {
        // The procedure's text as written: its arguments are read by name from it.
        std::string_view trimmed = trim(text);
        while (!trimmed.empty() && trimmed.back() == ';') trimmed.remove_suffix(1);
        std::string n = normalize_sql(trimmed);
        // The keyword is searched in an upper-case copy of equal length, so its offset also holds
        // in the normalized text, where the arguments keep their letter case.
        auto at_execute = find_execute_keyword(upper(n));
        if (!at_execute) base::fail("ALTER TABLE ... EXECUTE requires a procedure");
        // 9 is the length of the keyword with the space on either side. In ALTER TABLE t EXECUTE
        // f(x => 1) it is found at offset 13, and the action starts at 22 with f.
        std::string_view action = trim(std::string_view(n).substr(*at_execute + 9));
        return execute_procedure(session, at->name.to_sql(), action);
      }
    }
    auto own = own_provider(lookup(session, split_table_name(session, at->name)));
    if (!own) {
      if (at->if_exists) return empty_result();
      return std::nullopt;  // the engine's tables, or its error for a missing one
    }
    table::alter::alter_table(own->table(), at->operations);
    return empty_result();
  }
  return std::nullopt;
}

}  // namespace vedirivire::core::sql::catalog_ddl
