/*
 * Decides what SQL arriving through MCP may touch, and reports a refusal by throwing base::Error.
 * Statement text is parsed, its tokens are tested for forbidden wording, and then each statement
 * is tested first for hidden schemas and next for writes outside the writable ones. Text that does
 * not parse is refused too, by its wording if that is forbidden and otherwise with the parse
 * error. Decisions about writable schemas meet in is_writable_schema, which reads a SchemaPolicy;
 * narrow_policy merges two policies into one. Table names and column lists that arrive on their
 * own, outside a statement, have separate checks near the end.
 */
#include "server/policy.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/catalog/policy.h"
#include "core/sql/session.h"
#include "platform/base/error.h"
#include "platform/engine/common/config.h"
#include "platform/engine/sql/parser.h"
#include "platform/engine/sql/statement.h"
#include "platform/engine/sql/tokenizer.h"
#include "server/text_util.h"

namespace zirodovodora_mcp {

namespace s = engine::sql;

namespace {

// Never writable, whatever the policy lists: is_writable_schema tests these names before it looks
// at "*" or the writable list.
constexpr std::string_view kReservedSchemas[] = {"sys", "public", "system", "default", "information_schema"};

bool is_reserved_schema(std::string_view name) {
  for (auto r : kReservedSchemas) {
    if (iequals_ascii(name, r)) return true;
  }
  return false;
}

bool contains_ignore_case(const std::vector<std::string>& list, std::string_view name) {
  for (const auto& e : list) {
    if (iequals_ascii(e, name)) return true;
  }
  return false;
}

// Ends a refusal with the lists in force, so the caller can see which schema would have been
// accepted.
std::string lists_suffix(const SchemaPolicy& p) {
  return fmt::format("Allowed writable schemas: {}, locked schemas: {}", server::render_schema_list(p.writable_schemas),
                     server::render_schema_list(p.readonly_schemas));
}

// Built once, on the first call, from a default-constructed ConfigOptions, so it is the built-in
// default and not a catalog name configured elsewhere.
const std::string& engine_default_catalog() {
  static const std::string name = engine::ConfigOptions().catalog.default_catalog;
  return name;
}

// ---- Phrase tests over tokens ----

constexpr const char* kLocationMessage =
    "MCP write denied: LOCATION clauses are strictly prohibited in MCP SQL statements. Tables are managed strictly "
    "within the local warehouse";
constexpr const char* kExternalMessage =
    "MCP write denied: CREATE EXTERNAL TABLE is strictly prohibited in MCP. Remote/external tables are not permitted; "
    "tables must reside in the local warehouse";
constexpr const char* kMountMessage =
    "MCP write denied: external catalog/database mounting is strictly prohibited. Remote Iceberg, MinIO, S3, or "
    "RustFS catalogs cannot be attached via MCP";
constexpr const char* kSetMessage = "MCP write denied: mutating session settings via SQL SET is prohibited in MCP";

// An index past the end gives false instead of reading the token. The callers rely on this: they
// step forward without testing the size, and a head after a closing ";" equals t.size().
bool is_word(const std::vector<s::Token>& t, std::size_t i, std::string_view keyword) {
  return i < t.size() && t[i].kind == s::TokenKind::Word && t[i].is_keyword(keyword);
}

bool is_string_token(const s::Token& t) {
  switch (t.kind) {
    case s::TokenKind::String:
    case s::TokenKind::EscapedString:
    case s::TokenKind::NationalString:
    case s::TokenKind::DollarQuotedString:
      return true;
    default:
      return false;
  }
}

// The words must be adjacent tokens, starting at i. An index that runs off the end in the middle
// of the phrase simply fails the match.
bool words_at(const std::vector<s::Token>& t, std::size_t i, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (!is_word(t, i++, w)) return false;
  }
  return true;
}

// Positions where a statement's keywords start: the beginning, after every ";", and
// after an EXPLAIN [ANALYZE] [VERBOSE] prefix.
std::vector<std::size_t> statement_heads(const std::vector<s::Token>& t) {
  std::vector<std::size_t> heads;
  // An EXPLAIN yields two heads, its own and that of the statement it explains. For EXPLAIN
  // ANALYZE MOUNT x these are 0 and 2, and the test at 2 finds MOUNT. The options are recognised
  // in this order only, ANALYZE before VERBOSE.
  auto add = [&](std::size_t i) {
    heads.push_back(i);
    if (is_word(t, i, "EXPLAIN")) {
      ++i;
      if (is_word(t, i, "ANALYZE")) ++i;
      if (is_word(t, i, "VERBOSE")) ++i;
      heads.push_back(i);
    }
  };
  add(0);
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].is_op(";")) add(i + 1);
  }
  return heads;
}

// Keywords are matched as whole, unquoted words, so identifiers such as "amount" or a
// column named location, and text inside literals or comments, never match.
void check_phrases(const std::vector<s::Token>& t) {
  // LOCATION as a clause keyword: followed by the location's literal.
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    // The literal has to follow at once. That is what tells the clause from a column called
    // location, as in SELECT location FROM t, which passes.
    if (is_word(t, i, "LOCATION") && is_string_token(t[i + 1])) throw base::Error(kLocationMessage);
  }
  // Tested at every position and not only at statement heads, so the three words are found
  // wherever they stand together in the text.
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (words_at(t, i, {"CREATE", "EXTERNAL", "TABLE"})) throw base::Error(kExternalMessage);
  }
  auto heads = statement_heads(t);
  // These words count only where a statement begins; elsewhere, mount may be an ordinary column or
  // table name.
  for (std::size_t h : heads) {
    if (words_at(t, h, {"CREATE", "CATALOG"}) || words_at(t, h, {"ATTACH", "CATALOG"}) ||
        words_at(t, h, {"ATTACH", "DATABASE"}) || is_word(t, h, "MOUNT")) {
      throw base::Error(kMountMessage);
    }
  }
  for (std::size_t h : heads) {
    if (!is_word(t, h, "SET")) continue;
    std::size_t i = h + 1;
    // Steps over an optional scope word, so SET x and SET SESSION x are tested at the same place,
    // the setting's name.
    if (is_word(t, i, "SESSION") || is_word(t, i, "LOCAL")) ++i;
    // The first name counts only as a prefix, with a "." after it; WAREHOUSE counts by itself.
    // Quoted spellings are not matched here and are left to the SetVariable case of
    // check_statement.
    if ((is_word(t, i, "VEDIRIVIRE") && i + 1 < t.size() && t[i + 1].is_op(".")) || is_word(t, i, "WAREHOUSE")) {
      throw base::Error(kSetMessage);
    }
  }
}

// Only a factor of kind Table is checked by name; other kinds return without a check here.
void check_table_factor(const SchemaPolicy& policy, const s::TableFactor& f) {
  if (f.kind == s::TableFactor::Kind::Table) server::check_write_statement(policy, f.name);
}

// Applies the write rules to one parsed statement: it returns when the statement is allowed and
// throws at the first name that is not. A kind without a case here counts as no write and passes,
// so a new kind of statement that changes data needs its own case. Hidden schemas are not its
// concern; check_access has tested those before.
void check_statement(const s::Statement& st, const SchemaPolicy& policy) {
  using K = s::StatementKind;
  switch (st.kind()) {
    case K::Truncate:
      for (const auto& n : st.as<s::TruncateStmt>()->tables) server::check_write_statement(policy, n);
      return;
    case K::Insert:
      server::check_write_statement(policy, st.as<s::InsertStmt>()->table);
      return;
    case K::Copy:
      throw base::Error("MCP may not use COPY");
    case K::Update:
      check_table_factor(policy, st.as<s::UpdateStmt>()->table.relation);
      return;
    case K::Delete: {
      // A DELETE can name tables in two places, before FROM and after it, and both lists are
      // checked.
      const auto* d = st.as<s::DeleteStmt>();
      for (const auto& n : d->tables) server::check_write_statement(policy, n);
      for (const auto& f : d->from) check_table_factor(policy, f.relation);
      return;
    }
    case K::CreateView:
      server::check_write_statement(policy, st.as<s::CreateViewStmt>()->name);
      return;
    case K::CreateTable: {
      const auto* ct = st.as<s::CreateTableStmt>();
      // Comes before the test for external, so a statement with both is refused for its LOCATION.
      if (ct->location) throw base::Error("MCP may not use LOCATION in CREATE TABLE");
      if (ct->external) throw base::Error(kExternalMessage);
      server::check_write_statement(policy, ct->name);
      return;
    }
    case K::CreateIndex:
      server::check_write_statement(policy, st.as<s::CreateIndexStmt>()->table);
      return;
    case K::AlterTable:
      server::check_write_statement(policy, st.as<s::AlterTableStmt>()->name);
      return;
    case K::Drop: {
      const auto* d = st.as<s::DropStmt>();
      // Tables, views and indexes are checked as writes to the schema in their name, so DROP TABLE
      // t without a schema is refused. A schema has its own rules below, since its name is the
      // schema itself and not something inside one.
      switch (d->object_type) {
        case s::ObjectType::Table:
        case s::ObjectType::View:
        case s::ObjectType::MaterializedView:
        case s::ObjectType::Index:
          for (const auto& n : d->names) server::check_write_statement(policy, n);
          return;
        case s::ObjectType::Schema:
          for (const auto& n : d->names) {
            if (n.parts.empty()) continue;
            std::string schema = ascii_lower(n.parts.back().value);
            if (!server::is_writable_schema(policy, schema)) {
              throw base::Error(fmt::format("MCP may not drop read-only schema '{}'", server::shown_name(schema)));
            }
            // The default write schema is normally writable and so passes the test above. It is
            // refused here because unqualified names in check_write_target are placed in it.
            if (schema == ascii_lower(policy.default_write_schema)) {
              throw base::Error(
                  fmt::format("MCP may not drop the default write schema '{}'", server::shown_name(schema)));
            }
          }
          return;
        case s::ObjectType::Database:
          throw base::Error("MCP may not drop databases");
        default:
          return;
      }
    }
    case K::CreateSchema: {
      const auto* cs = st.as<s::CreateSchemaStmt>();
      // Only a plain name can be compared with the policy's lists, so other forms of schema name
      // are refused instead of being interpreted.
      if (cs->name.kind != s::SchemaName::Kind::Simple) {
        throw base::Error("Unsupported schema name: " + s::debug_string(cs->name));
      }
      // The name's value, quoted or not, under the case rules of unquoted names.
      const auto& parts = cs->name.name.parts;
      std::string name = parts.empty() ? std::string() : ascii_lower(parts.back().value);
      // The empty name needs its own test: with "*" among the writable schemas, is_writable_schema
      // would accept it.
      if (name.empty() || !server::is_writable_schema(policy, name)) {
        throw base::Error(fmt::format("MCP may not create schema '{}': schema is not in writable schemas {}",
                                      server::shown_name(name), server::render_schema_list(policy.writable_schemas)));
      }
      return;
    }
    case K::CreateDatabase:
      throw base::Error("MCP may not create databases");
    case K::Merge:
      check_table_factor(policy, st.as<s::MergeStmt>()->target);
      return;
    case K::OptimizeTable:
    case K::Vacuum:
    case K::MsckRepairTable:
    case K::Compact: {
      // Maintenance rewrites a table's files and versions: a write like any other.
      const s::MaintenanceStmt* m = nullptr;
      if (const auto* o = st.as<s::OptimizeTableStmt>()) m = o;
      if (const auto* v = st.as<s::VacuumStmt>()) m = v;
      if (const auto* r = st.as<s::MsckRepairTableStmt>()) m = r;
      if (const auto* c = st.as<s::CompactStmt>()) m = c;
      if (m != nullptr && m->table) server::check_write_statement(policy, *m->table);
      return;
    }
    case K::SetVariable: {
      // The same settings the phrase test guards, however the name is written.
      const auto* sv = st.as<s::SetVariableStmt>();
      if (!sv->name.parts.empty()) {
        const std::string& first = sv->name.parts.front().value;
        // Looks at the parsed parts, so a quoted name is caught as well. The part count separates
        // the cases: the first name is guarded only with something after it, warehouse only when
        // it stands alone.
        if ((iequals_ascii(first, "vedirivire") && sv->name.parts.size() > 1) ||
            (iequals_ascii(first, "warehouse") && sv->name.parts.size() == 1)) {
          throw base::Error(kSetMessage);
        }
      }
      return;
    }
    case K::Explain: {
      // EXPLAIN ANALYZE runs its statement, so that statement is checked as if run.
      const auto* ex = st.as<s::ExplainStmt>();
      // A plain EXPLAIN is not held to the write rules, so the plan of an INSERT into a read-only
      // schema can be shown. The wording and access tests still apply to it.
      if (ex->analyze && ex->statement) check_statement(*ex->statement, policy);
      return;
    }
    default:
      return;
  }
}

const std::string& engine_default_schema() {
  static const std::string name = engine::ConfigOptions().catalog.default_schema;
  return name;
}

// Every table a statement reads or writes, anywhere in it, must lie outside the
// schemas the policy hides; an unqualified name lies in the engine's default schema.
// A schema named by CREATE/DROP SCHEMA counts as well.
void check_access(const s::Statement& st, const SchemaPolicy& policy) {
  // Without hidden schemas nothing below can refuse, so the walk over the statement's tables is
  // skipped.
  if (policy.no_access_schemas.empty()) return;
  for (const s::ObjectName* name : st.referenced_tables()) {
    std::size_t n = name->parts.size();
    if (n == 0) continue;
    // The schema is the part before the last: a.b.c gives b, and a catalog in front plays no role.
    // A lone t is tested under the engine's default schema, not under the policy's default write
    // schema.
    server::check_schema_access(policy, n >= 2 ? name->parts[n - 2].value : engine_default_schema());
  }
  if (const auto* cs = st.as<s::CreateSchemaStmt>();
      cs && cs->name.kind == s::SchemaName::Kind::Simple && !cs->name.name.parts.empty()) {
    server::check_schema_access(policy, cs->name.name.parts.back().value);
  }
  if (const auto* d = st.as<s::DropStmt>(); d && d->object_type == s::ObjectType::Schema) {
    for (const auto& n : d->names) {
      if (!n.parts.empty()) server::check_schema_access(policy, n.parts.back().value);
    }
  }
}

void escape_into(std::string& out, std::string_view name, bool quotes = true) {
  for (char c : name) {
    if (!quotes && (c == '"' || c == '\\')) {
      out += c;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and
        // pass for control characters, which would garble UTF-8 names.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
}

}  // namespace

// Only "scratch" is writable and takes unqualified names, "default" is locked and nothing is
// hidden.
SchemaPolicy SchemaPolicy::fallback() { return SchemaPolicy{{"scratch"}, {"default"}, "scratch", {}}; }

SchemaPolicy resolve_schema_policy(const std::string& warehouse,
                                   const std::optional<std::vector<std::string>>& writable,
                                   const std::optional<std::vector<std::string>>& readonly,
                                   const std::optional<std::string>& default_write_schema) {
  auto p =
      vedirivire::core::catalog::policy::resolve_schema_policy(warehouse, writable, readonly, default_write_schema);
  // The fields are filled by position: writable, locked, default write schema, hidden. The two
  // lists in the middle of a refusal depend on this order, so a change to SchemaPolicy's fields
  // must be followed here and in fallback().
  return SchemaPolicy{std::move(p.readwrite_schemas), std::move(p.readonly_schemas), std::move(p.default_write_schema),
                      std::move(p.no_access_schemas)};
}

namespace server {

std::string shown_name(std::string_view name) {
  std::string out;
  escape_into(out, name, false);
  return out;
}

// Gives ["a", "b"] for two names and [] for none. Quotes inside a name are escaped here, since
// each name stands in double quotes.
std::string render_schema_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    escape_into(out, names[i]);
    out += '"';
  }
  return out + "]";
}

bool is_no_access_schema(const SchemaPolicy& policy, std::string_view schema) {
  return contains_ignore_case(policy.no_access_schemas, schema);
}

void check_schema_access(const SchemaPolicy& policy, std::string_view schema) {
  if (is_no_access_schema(policy, schema)) {
    throw base::Error(fmt::format("MCP access denied: schema '{}' is not accessible", shown_name(ascii_lower(schema))));
  }
}

// Combines two policies so that the result allows no schema either of them refuses. Locks and
// hidden schemas add up, while writable schemas must be allowed by both. With granted writable "*"
// and "audit" locked, and requested writable "sales" and "audit", the result has "sales" writable
// and "audit" locked.
SchemaPolicy narrow_policy(const SchemaPolicy& granted, const SchemaPolicy& requested) {
  SchemaPolicy out;
  // Names go in lower-cased, so Audit and audit from the two policies become one entry. The set
  // also leaves the locked list sorted.
  std::set<std::string> locked;
  for (const auto* list : {&granted.readonly_schemas, &requested.readonly_schemas}) {
    for (const auto& name : *list) locked.insert(ascii_lower(name));
  }
  for (const auto* list : {&granted.no_access_schemas, &requested.no_access_schemas}) {
    for (const auto& name : *list) {
      if (!contains_ignore_case(out.no_access_schemas, name)) out.no_access_schemas.push_back(ascii_lower(name));
    }
  }
  auto has_star = [](const SchemaPolicy& p) {
    return std::find(p.writable_schemas.begin(), p.writable_schemas.end(), "*") != p.writable_schemas.end();
  };
  bool granted_star = has_star(granted), requested_star = has_star(requested);
  if (granted_star && requested_star) {
    // "*" does not undo the locks gathered above: is_writable_schema looks at the locked and
    // hidden lists before it accepts "*".
    out.writable_schemas = {"*"};
  } else {
    // The requested order is kept; the granted list stands in when the request says "*".
    const SchemaPolicy& listed = requested_star ? granted : requested;
    // When just one side has "*", the other side is the one walked, so a literal "*" never ends up
    // in the narrowed list.
    const SchemaPolicy& other = requested_star ? requested : granted;
    for (const auto& name : listed.writable_schemas) {
      if (is_writable_schema(other, name) && is_writable_schema(listed, name) && !locked.contains(ascii_lower(name)) &&
          !contains_ignore_case(out.no_access_schemas, name)) {
        out.writable_schemas.push_back(name);
      }
    }
  }
  // The list must not stay empty, because the choice of the default write schema below takes its
  // front().
  if (out.writable_schemas.empty()) {
    // Nothing is writable in both: the list shows "scratch", locked unless both allow it.
    out.writable_schemas = {"scratch"};
    if (!is_writable_schema(granted, "scratch") || !is_writable_schema(requested, "scratch")) locked.insert("scratch");
  }
  // Has to come before the default is chosen: is_writable_schema(out, ...) reads this list, and
  // "scratch" may only just have been locked.
  out.readonly_schemas.assign(locked.begin(), locked.end());
  // A default both sides agree on is kept even if it is not writable; check_write_target then
  // refuses unqualified names with a message that names it. Otherwise the requested default wins
  // if writable, then the granted one, then the first writable schema, or "scratch" where that
  // first entry is "*".
  if (iequals_ascii(requested.default_write_schema, granted.default_write_schema) ||
      is_writable_schema(out, requested.default_write_schema)) {
    out.default_write_schema = requested.default_write_schema;
  } else if (is_writable_schema(out, granted.default_write_schema)) {
    out.default_write_schema = granted.default_write_schema;
  } else {
    out.default_write_schema = out.writable_schemas.front() == "*" ? "scratch" : out.writable_schemas.front();
  }
  return out;
}

// The order is the rule: reserved, hidden and locked names are refused before the writable list is
// read, so neither "*" nor an explicit entry can override them. Names compare without regard to
// ASCII case, but "*" must be an entry of its own and is no pattern.
bool is_writable_schema(const SchemaPolicy& policy, std::string_view schema) {
  if (is_reserved_schema(schema)) return false;
  if (is_no_access_schema(policy, schema)) return false;
  if (contains_ignore_case(policy.readonly_schemas, schema)) return false;
  for (const auto& w : policy.writable_schemas) {
    if (w == "*") return true;
  }
  return contains_ignore_case(policy.writable_schemas, schema);
}

void check_write_statement(const SchemaPolicy& policy, const s::ObjectName& name) {
  std::size_t n = name.parts.size();
  if (n == 0) return;
  std::string display = shown_name(name.to_sql());
  if (n >= 3) {
    std::string catalog = ascii_lower(name.parts[n - 3].value);
    if (catalog != "default" && catalog != "vedirivire" && catalog != ascii_lower(engine_default_catalog())) {
      throw base::Error(fmt::format(
          "MCP write denied: writes to external catalog '{}' are prohibited (table '{}'). Only local schemas are "
          "writable",
          shown_name(catalog), display));
    }
  }
  if (n >= 2) {
    std::string schema = ascii_lower(name.parts[n - 2].value);
    // The only way a non-empty name is accepted; whatever goes on from here ends in a throw.
    if (is_writable_schema(policy, schema)) return;
    throw base::Error(
        fmt::format("MCP write denied: schema '{}' is read-only or not in writable schemas (table '{}'). {}",
                    shown_name(schema), display, lists_suffix(policy)));
  }
  throw base::Error(fmt::format("MCP write statements must qualify the table with a writable schema (e.g. '{}.{}'). {}",
                                policy.default_write_schema, display, lists_suffix(policy)));
}

void check_sql_policy(const vedirivire::core::sql::ParsedSql& parsed, const SchemaPolicy& policy) {
  // Covers the tokens of the whole text before any single statement is looked at, so forbidden
  // wording in the last statement is reported ahead of a schema refusal in the first.
  check_phrases(parsed.tokens);
  for (const auto& st : parsed.statements) {
    // Access goes first, so a write to a hidden schema is answered with "not accessible" and not
    // with the list of writable schemas.
    check_access(st, policy);
    check_statement(st, policy);
  }
}

// Never returns normally. The text overload of check_sql_policy depends on that: after a failed
// parse its `parsed` is still empty, and an empty one would pass the checks.
void refuse_unparsed_sql(std::string_view sql, const base::Error& parse_error) {
  // Wording the policy refuses is named as such even where the parser stops first
  // (a text nested past the parser's limit is not read into tokens again).
  std::optional<std::vector<s::Token>> tokens;
  try {
    tokens = s::tokenize(sql, engine::ConfigOptions().sql_parser.recursion_limit);
  } catch (const base::Error&) {
    // Not even tokens: the parse error says why.
  }
  if (tokens) check_phrases(*tokens);
  throw base::Error("SQL parse error: " + parse_error.text());
}

void check_sql_policy(std::string_view sql, const SchemaPolicy& policy) {
  namespace vs = vedirivire::core::sql::session;
  vedirivire::core::sql::ParsedSql parsed;
  try {
    parsed = vs::parse_text(sql, vs::parser_options(engine::ConfigOptions().sql_parser.recursion_limit));
  } catch (const base::Error& e) {
    refuse_unparsed_sql(sql, e);
  }
  check_sql_policy(parsed, policy);
}

// Turns a caller's table name into schema, table and the two joined, once the schema proves
// writable. The split is at the first dot and the rest is sanitized as a whole: "Scratch.My.Table"
// gives "scratch", "my_table" and "scratch.my_table". Unlike in check_write_statement, a name
// without a schema is accepted and placed in the default write schema.
WriteTarget check_write_target(std::string_view table_name, const SchemaPolicy& policy) {
  std::string_view trimmed = trim_view(table_name);
  if (trimmed.empty()) throw base::Error("Table name cannot be empty");
  if (std::size_t dot = trimmed.find('.'); dot != std::string_view::npos) {
    std::string schema(trimmed.substr(0, dot));
    std::string_view rest = trimmed.substr(dot + 1);
    check_schema_access(policy, schema);
    // is_writable_schema below would refuse these as well; testing them first lets the message say
    // "locked" instead of "not in allowed writable schemas".
    if (is_reserved_schema(schema) || contains_ignore_case(policy.readonly_schemas, schema)) {
      throw base::Error(
          fmt::format("MCP write denied: schema '{}' is locked as read-only. Allowed writable schemas: "
                      "{}, locked schemas: {}",
                      shown_name(schema), render_schema_list(policy.writable_schemas),
                      render_schema_list(policy.readonly_schemas)));
    }
    if (!is_writable_schema(policy, schema)) {
      throw base::Error(
          fmt::format("MCP write denied: schema '{}' is not in allowed writable schemas. Allowed "
                      "writable schemas: {}, locked schemas: {}",
                      shown_name(schema), render_schema_list(policy.writable_schemas),
                      render_schema_list(policy.readonly_schemas)));
    }
    std::string table = sanitize_identifier(rest);
    // The schema is validated and not sanitized: a changed schema name could mean a different
    // schema from the one just checked. It also refuses the empty schema of ".t", which "*" would
    // have let through.
    validate_identifier(schema);
    validate_identifier(table);
    std::string lower = ascii_lower(schema);
    return WriteTarget{lower, table, lower + "." + table};
  }
  // With "scratch" as the default, "Q3 Sales" becomes scratch.q3_sales.
  std::string table = sanitize_identifier(trimmed);
  std::string schema = ascii_lower(policy.default_write_schema);
  validate_identifier(schema);
  validate_identifier(table);
  if (!is_writable_schema(policy, schema)) {
    throw base::Error(fmt::format("MCP write denied: default schema '{}' is not writable. Allowed writable schemas: {}",
                                  schema, render_schema_list(policy.writable_schemas)));
  }
  return WriteTarget{schema, table, schema + "." + table};
}

// Checks a column list by parsing it inside a CREATE TABLE that is never run, then making sure
// that nothing but columns came out of it.
void check_schema_ddl(std::string_view columns) {
  std::string probe = "CREATE TABLE scratch._probe_val (" + std::string(columns) + ")";
  std::vector<s::Statement> statements;
  try {
    statements = s::parse_sql(probe);
  } catch (const base::Error& e) {
    throw base::Error(e.text());
  }
  // The list could close the parenthesis itself: "id INT); CREATE TABLE b (x INT" makes the probe
  // two well-formed statements, and the count gives it away.
  if (statements.size() != 1) {
    throw base::Error("Schema DDL must contain only column definitions without chained statements");
  }
  const auto* ct = statements[0].as<s::CreateTableStmt>();
  // A single statement can still carry more than columns, such as a query or a location added
  // after an early ")". Each of these fields must therefore be unset.
  if (ct == nullptr || ct->or_replace || ct->temporary || ct->external || ct->if_not_exists || ct->stored_as ||
      ct->location || !ct->partitioned_by.empty() || !ct->options.empty() || !ct->with_options.empty() ||
      !ct->tblproperties.empty() || ct->query) {
    throw base::Error("Schema DDL must be column definitions");
  }
}

void validate_identifier(std::string_view identifier) {
  std::string_view trimmed = trim_view(identifier);
  if (trimmed.empty()) throw base::Error("Identifier cannot be empty");
  std::size_t start = 0;
  // Takes one component per round. A trailing dot is caught too: for "a." the second round starts
  // at the end of the text, finds an empty part and refuses it.
  while (true) {
    std::size_t dot = trimmed.find('.', start);
    std::string_view part = trimmed.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty())
      throw base::Error(fmt::format("Invalid identifier: empty component in '{}'", shown_name(identifier)));
    for (char c : part) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) {
        throw base::Error(fmt::format("Invalid identifier '{}': contains non-alphanumeric/underscore characters",
                                      shown_name(identifier)));
      }
    }
    if (part[0] >= '0' && part[0] <= '9') {
      throw base::Error(
          fmt::format("Invalid identifier '{}': component cannot start with a digit", shown_name(identifier)));
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
}

// Splits at the first dot only, so "a.b.c" gives "a" and "b.c"; a name without a dot gets
// "scratch". Nothing is trimmed, lower-cased or validated.
std::pair<std::string, std::string> split_qualified_name(std::string_view name) {
  std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return {"scratch", std::string(name)};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

// The result is never empty and holds only a-z, 0-9 and single underscores, with a letter in
// front, so it passes validate_identifier. "--Q1 (net)" gives "q1_net" and "2024" gives "t_2024".
// Different inputs can meet in one name: "a-b" and "a b" both give "a_b".
std::string sanitize_identifier(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else {
      // Every other byte, including each byte of a non-ASCII character, separates;
      // runs collapse to one underscore, so a multi-byte character gives one too.
      if (!out.empty() && out.back() != '_') out += '_';
    }
  }
  // One removal is enough, as runs were collapsed to a single underscore while building.
  if (!out.empty() && out.back() == '_') out.pop_back();
  if (out.empty()) return "table";
  if (out[0] >= '0' && out[0] <= '9') out = "t_" + out;
  return out;
}

// Only a "scratch." prefix, in any case, survives as a schema; its 8 characters are cut off and
// written back in lower case. Any other dot is a separator like the rest: "sales.Orders" gives
// "sales_orders".
std::string sanitize_table_name(std::string_view text) {
  std::string_view trimmed = trim_view(text);
  if (trimmed.empty()) return "table";
  if (istarts_with_ascii(trimmed, "scratch.")) return "scratch." + sanitize_identifier(trimmed.substr(8));
  return sanitize_identifier(trimmed);
}

// Doubles each single quote, so "it's" becomes "it''s". The quotes around the literal are left for
// the caller to add.
std::string escape_sql_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

}  // namespace server
}  // namespace zirodovodora_mcp
