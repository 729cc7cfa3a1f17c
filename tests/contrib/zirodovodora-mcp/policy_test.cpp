/*
 * Pins down which SQL statements, write targets, column lists, identifiers and file locations the
 * server's checks let through, and the wording of the refusals. A check signals a refusal by
 * throwing base::Error, so the tests turn an outcome into a string, where empty means accepted,
 * and compare it with the expected text. Most cases start from the start-up policy, with "scratch"
 * writable and five schemas locked, and change one list at a time to show which rule decides. The
 * refusal texts are mostly compared in full, so a reworded message has to be changed here too.
 */
#include "server/policy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "server/storage_check.h"

namespace zirodovodora_mcp {
namespace {

// The lists of a warehouse without a catalog policy file.
SchemaPolicy start_up_policy() { return resolve_schema_policy("/w", std::nullopt, std::nullopt, std::nullopt); }

// Returns the text of the refusal, or an empty string when the statement is accepted. Only
// base::Error is caught; an exception of another type leaves the helper and fails the running
// test. The default policy is built anew on each call, so no state passes from one case to the
// next.
std::string refusal(std::string_view sql, const SchemaPolicy& policy = start_up_policy()) {
  try {
    server::check_sql_policy(sql, policy);
  } catch (const base::Error& e) {
    return e.text();
  }
  return "";
}

constexpr const char* kLocation =
    "MCP write denied: LOCATION clauses are strictly prohibited in MCP SQL statements. Tables are managed strictly "
    "within the local warehouse";
constexpr const char* kExternal =
    "MCP write denied: CREATE EXTERNAL TABLE is strictly prohibited in MCP. Remote/external tables are not permitted; "
    "tables must reside in the local warehouse";
constexpr const char* kMount =
    "MCP write denied: external catalog/database mounting is strictly prohibited. Remote Iceberg, MinIO, S3, or "
    "RustFS catalogs cannot be attached via MCP";
constexpr const char* kSet = "MCP write denied: mutating session settings via SQL SET is prohibited in MCP";
// Holds the two lists as the start-up policy renders them, so it fits only cases run under that
// policy. Cases whose writable list is "*" spell the lists out themselves.
constexpr const char* kLists =
    "Allowed writable schemas: [\"scratch\"], locked schemas: [\"default\", \"information_schema\", \"public\", "
    "\"sys\", \"system\"]";

TEST(SchemaPolicyResolution, WithoutPolicyFile) {
  // Of the three lists and names passed in, only the locked schemas leave a trace in the result.
  // "analytics", given both as writable and as default schema, is dropped in favour of "scratch".
  SchemaPolicy p = resolve_schema_policy("/w", std::vector<std::string>{"analytics"},
                                         std::vector<std::string>{"Zeta", "default"}, std::string("analytics"));
  EXPECT_EQ(p.writable_schemas, std::vector<std::string>{"scratch"});
  EXPECT_EQ(p.default_write_schema, "scratch");
  // The extra locks are merged with the five built-in ones: "Zeta" is lower-cased, "default" is
  // not entered twice, and the result is sorted.
  EXPECT_EQ(p.readonly_schemas,
            (std::vector<std::string>{"default", "information_schema", "public", "sys", "system", "zeta"}));
}

TEST(SqlPolicy, AllowedStatements) {
  // Only the writable list is replaced, so the five locked schemas stay locked under "*".
  SchemaPolicy star = start_up_policy();
  star.writable_schemas = {"*"};
  struct Case {
    const char* sql;
    SchemaPolicy policy;
  };
  // The early cases show that keywords count by their role, not their letters: "amount" contains
  // MOUNT, and LOCATION or ATTACH inside a string, a comment or a column name is harmless. Only
  // the target of a write is judged, so an UPDATE of scratch.a may read public.b. The catalog
  // names "datafusion" and "default" count as local. A plain EXPLAIN of an insert into public
  // passes, while EXPLAIN ANALYZE of the same insert is refused in the next test.
  std::vector<Case> cases = {
      {"SELECT amount FROM t", start_up_policy()},
      {"SELECT location, mount FROM t WHERE warehouse = 1", start_up_policy()},
      {"SELECT 'set warehouse', 'LOCATION ''x''' FROM t -- ATTACH DATABASE", start_up_policy()},
      {"UPDATE scratch.t SET warehouse = 1", start_up_policy()},
      {"INSERT INTO Scratch.t VALUES (1)", start_up_policy()},
      {"SELECT * FROM public.t", start_up_policy()},
      {"UPDATE scratch.a SET x = 1 FROM public.b", start_up_policy()},
      {"DELETE FROM datafusion.scratch.t", start_up_policy()},
      {"DELETE FROM default.scratch.t", start_up_policy()},
      {"DROP ROLE r", start_up_policy()},
      {"CREATE SCHEMA scratch", start_up_policy()},
      {"CREATE SCHEMA anything", star},
      {"CREATE SCHEMA \"scratch\"", start_up_policy()},
      {"CREATE SCHEMA \"Scratch\"", start_up_policy()},
      {"CREATE SCHEMA \"anything\"", star},
      {"INSERT INTO other.t VALUES (1)", star},
      {"CREATE TABLE scratch.t (a INT)", start_up_policy()},
      {"CREATE INDEX i ON scratch.t (a)", start_up_policy()},
      {"ALTER TABLE scratch.t ADD COLUMN b INT", start_up_policy()},
      {"EXPLAIN INSERT INTO public.t VALUES (1)", start_up_policy()},
      {"", start_up_policy()},
      {"  \n ", start_up_policy()},
      {"SHOW TABLES", start_up_policy()},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.sql, c.policy), "") << c.sql;
}

TEST(SqlPolicy, RefusedStatements) {
  SchemaPolicy star = start_up_policy();
  star.writable_schemas = {"*"};
  // Here "analytics" is locked without ever having been writable, which lets DROP SCHEMA reach the
  // read-only refusal.
  SchemaPolicy analytics_ro = start_up_policy();
  analytics_ro.readonly_schemas.push_back("analytics");
  // Hides one schema under a "*" grant, so that the access refusal can be told apart from the one
  // for a schema that is merely not writable.
  SchemaPolicy star_hiding_secret = star;
  star_hiding_secret.no_access_schemas = {"secret"};
  struct Case {
    const char* sql;
    std::string message;
    SchemaPolicy policy;
  };
  // Where several rules match, the expected text fixes which one answers: an external table with a
  // LOCATION gets the LOCATION message, and the external-table message appears only without that
  // clause. Tabs and newlines between keywords change nothing, and a statement after "SELECT 1;"
  // is judged as well. COPY, SET and LOCATION are refused even under "*". In a four-part name the
  // catalog is the part just before the schema, so other.cat.s.t reports 'cat'. TRUNCATE and DROP
  // check each listed table: scratch.a passes, and sys.b is what gets reported.
  std::vector<Case> cases = {
      {"CREATE EXTERNAL TABLE t STORED AS CSV LOCATION 'x'", kLocation, start_up_policy()},
      {"CREATE EXTERNAL TABLE scratch.t STORED AS CSV", kExternal, start_up_policy()},
      {"create\n  external\ttable scratch.t stored as csv", kExternal, start_up_policy()},
      {"ATTACH\nDATABASE 'x' AS y", kMount, start_up_policy()},
      {"MOUNT 's3://b'", kMount, start_up_policy()},
      {"SELECT 1; CREATE CATALOG c", kMount, start_up_policy()},
      {"SET\tWAREHOUSE = '/elsewhere'", kSet, start_up_policy()},
      {"SET vedirivire.x = 1", kSet, start_up_policy()},
      {"SET \"warehouse\" = 'x'", kSet, start_up_policy()},
      {"SELECT 1; COPY t TO 'f'", "MCP may not use COPY", start_up_policy()},
      {"COPY (SELECT 1) TO 's3://bucket/x.parquet'", "MCP may not use COPY", star},
      {"CREATE TABLE scratch.t (a INT) LOCATION '/other/warehouse/t'", kLocation, start_up_policy()},
      {"CREATE EXTERNAL TABLE scratch.t STORED AS PARQUET LOCATION 's3://bucket/t/'", kLocation, star},
      {"SET warehouse TO '/other/warehouse'", kSet, start_up_policy()},
      {"SET SESSION vedirivire.warehouse = 's3://bucket'", kSet, star},
      {"INSERT INTO vedirivire.other_wh.public.t VALUES (1)",
       "MCP write denied: writes to external catalog 'other_wh' are prohibited (table "
       "'vedirivire.other_wh.public.t'). Only local schemas are writable",
       star},
      {"INSERT INTO remote_cat.scratch.t SELECT 1",
       "MCP write denied: writes to external catalog 'remote_cat' are prohibited (table 'remote_cat.scratch.t'). "
       "Only local schemas are writable",
       start_up_policy()},
      {"INSERT INTO t VALUES (1)",
       std::string("MCP write statements must qualify the table with a writable schema (e.g. 'scratch.t'). ") +
           kLists,
       start_up_policy()},
      {"INSERT INTO public.t VALUES (1)",
       "MCP write denied: schema 'public' is read-only or not in writable schemas (table 'public.t'). Allowed "
       "writable schemas: [\"*\"], locked schemas: [\"default\", \"information_schema\", \"public\", \"sys\", "
       "\"system\"]",
       star},
      {"INSERT INTO \"Other\".t VALUES (1)",
       std::string(
           "MCP write denied: schema 'other' is read-only or not in writable schemas (table '\"Other\".t'). ") +
           kLists,
       start_up_policy()},
      {"DELETE FROM other.cat.s.t",
       "MCP write denied: writes to external catalog 'cat' are prohibited (table 'other.cat.s.t'). Only local "
       "schemas are writable",
       start_up_policy()},
      {"UPDATE public.t SET x = 1", "MCP write denied: schema 'public' is read-only or not in writable schemas "
                                    "(table 'public.t'). " + std::string(kLists),
       start_up_policy()},
      {"TRUNCATE scratch.a, sys.b", "MCP write denied: schema 'sys' is read-only or not in writable schemas (table "
                                    "'sys.b'). " + std::string(kLists),
       start_up_policy()},
      {"DROP TABLE scratch.a, t", "MCP write statements must qualify the table with a writable schema (e.g. "
                                  "'scratch.t'). " + std::string(kLists),
       start_up_policy()},
      {"DROP SCHEMA analytics", "MCP may not drop read-only schema 'analytics'", analytics_ro},
      {"DROP SCHEMA scratch", "MCP may not drop the default write schema 'scratch'", start_up_policy()},
      {"DROP SCHEMA \"scratch\" CASCADE", "MCP may not drop the default write schema 'scratch'", start_up_policy()},
      {"DROP DATABASE x", "MCP may not drop databases", star},
      {"CREATE DATABASE x", "MCP may not create databases", star},
      {"CREATE SCHEMA \"secret\"", "MCP access denied: schema 'secret' is not accessible", star_hiding_secret},
      {"CREATE SCHEMA \"Secret\"", "MCP access denied: schema 'secret' is not accessible", star_hiding_secret},
      {"CREATE SCHEMA \"public\"", "MCP may not create schema 'public': schema is not in writable schemas [\"*\"]",
       star},
      {"CREATE SCHEMA public", "MCP may not create schema 'public': schema is not in writable schemas [\"*\"]", star},
      {"CREATE VIEW v AS SELECT 1", "MCP write statements must qualify the table with a writable schema (e.g. "
                                    "'scratch.v'). " + std::string(kLists),
       start_up_policy()},
      {"EXPLAIN ANALYZE INSERT INTO public.t VALUES (1)",
       "MCP write denied: schema 'public' is read-only or not in writable schemas (table 'public.t'). " +
           std::string(kLists),
       start_up_policy()},
      {"MERGE INTO public.t USING scratch.s ON t.id = s.id WHEN MATCHED THEN DELETE",
       "MCP write denied: schema 'public' is read-only or not in writable schemas (table 'public.t'). " +
           std::string(kLists),
       start_up_policy()},
  };
  // The statement is streamed into the failure message because the cases share this one line,
  // which alone would not say which of them failed.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.sql, c.policy), c.message) << c.sql;
  // Only the start is compared, since the rest of the text comes from the SQL parser.
  EXPECT_TRUE(refusal("SELEKT 1").starts_with("SQL parse error: sql parser error: "));
  // This form names an owner but no schema, so there is no name to hold against the lists, and it
  // is refused instead of passed over.
  EXPECT_TRUE(refusal("CREATE SCHEMA AUTHORIZATION bob").starts_with("Unsupported schema name: "));
}

TEST(SqlPolicy, MaintenanceAndRepairAreWrites) {
  SchemaPolicy analytics_ro = start_up_policy();
  // The schema is appended after the lists were resolved, so it stands last and unsorted. The
  // expected text below depends on that order, since a refusal renders the list as it stands.
  analytics_ro.readonly_schemas.push_back("analytics");
  const std::string lists =
      "Allowed writable schemas: [\"scratch\"], locked schemas: [\"default\", \"information_schema\", "
      "\"public\", \"sys\", \"system\", \"analytics\"]";
  struct Case {
    const char* sql;
    const char* name;  // as the refusal quotes it
  };
  // Each statement changes or rewrites table data or metadata, so it has to pass the same schema
  // check as an INSERT. CREATE INDEX is judged by the table it is built on, not by the index name,
  // while DROP INDEX names no table and is judged by the schema in front of the index.
  const Case cases[] = {
      {"COMPACT analytics.t", "analytics.t"},
      {"OPTIMIZE TABLE analytics.t", "analytics.t"},
      {"VACUUM analytics.t", "analytics.t"},
      {"MSCK REPAIR TABLE analytics.t", "analytics.t"},
      {"ALTER TABLE analytics.t EXECUTE expire_snapshots(retention => 1)", "analytics.t"},
      {"ALTER TABLE analytics.t EXECUTE rewrite_data_files", "analytics.t"},
      {"ALTER TABLE analytics.t EXECUTE remove_orphan_files(older_than_ms => 0)", "analytics.t"},
      {"ALTER TABLE analytics.t ADD COLUMN b INT", "analytics.t"},
      {"CREATE INDEX i ON analytics.t USING hnsw (v)", "analytics.t"},
      {"DROP INDEX analytics.i", "analytics.i"},
      {"SELECT 1; VACUUM analytics.t", "analytics.t"},
      // Literal-only inserts are judged by their head and first row.
      {"INSERT INTO analytics.t VALUES (1, 'a', [0.5, 1]), (2, 'b', [1, 2])", "analytics.t"},
      {"insert into analytics.t (a) values (1);", "analytics.t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.sql, analytics_ro),
              fmt::format("MCP write denied: schema 'analytics' is read-only or not in writable schemas (table "
                          "'{}'). {}",
                          c.name, lists))
        << c.sql;
  }
  // A maintenance statement gets no default schema: a bare name is refused with the same hint as a
  // bare INSERT target.
  EXPECT_EQ(refusal("COMPACT t", analytics_ro),
            "MCP write statements must qualify the table with a writable schema (e.g. 'scratch.t'). " + lists);
  // The same kinds of statement pass on "scratch", which shows that the refusals above come from
  // the schema and not from the verb.
  for (const char* sql : {"COMPACT scratch.t", "OPTIMIZE TABLE scratch.t", "VACUUM scratch.t",
                          "MSCK REPAIR TABLE scratch.t", "ALTER TABLE scratch.t EXECUTE checkpoint",
                          "INSERT INTO scratch.t VALUES (1, 'a', [0.5, 1]), (2, 'b', [1, 2])"}) {
    EXPECT_EQ(refusal(sql, analytics_ro), "") << sql;
  }
}

TEST(SchemaPolicyNarrowing, AClientOnlyNarrowsTheGrant) {
  // The initialisers are positional: writable schemas, locked schemas, default write schema,
  // hidden schemas. Reordering the members of SchemaPolicy would silently change what these tests
  // set up, because three of the four are string lists.
  SchemaPolicy granted{{"sales", "ops"}, {"default", "ledger"}, "sales", {"secret"}};
  // Asking for more than granted (other schemas, unlocking, unhiding) gives nothing more.
  SchemaPolicy wider{{"sales", "ops", "hr", "secret", "ledger"}, {"default"}, "hr", {}};
  // Writable schemas are intersected, while locked and hidden ones are united. "hr", "secret" and
  // "ledger" fall out because the grant does not make them writable, and the wish for "hr" as
  // default gives way to the granted "sales".
  SchemaPolicy n = server::narrow_policy(granted, wider);
  EXPECT_EQ(n.writable_schemas, (std::vector<std::string>{"sales", "ops"}));
  EXPECT_EQ(n.readonly_schemas, (std::vector<std::string>{"default", "ledger"}));
  EXPECT_EQ(n.no_access_schemas, std::vector<std::string>{"secret"});
  EXPECT_EQ(n.default_write_schema, "sales");
  // A narrower request is taken, its locks and hidden schemas added.
  SchemaPolicy narrower{{"OPS"}, {"default", "sales"}, "OPS", {"archive"}};
  // "OPS" matches the granted "ops" without regard to case, and the client's spelling is the one
  // kept. In the united lists the granted entries come first and the new ones follow, without
  // duplicates: "default" and "ledger", then "sales".
  n = server::narrow_policy(granted, narrower);
  EXPECT_EQ(n.writable_schemas, std::vector<std::string>{"OPS"});
  EXPECT_EQ(n.readonly_schemas, (std::vector<std::string>{"default", "ledger", "sales"}));
  EXPECT_EQ(n.no_access_schemas, (std::vector<std::string>{"secret", "archive"}));
  EXPECT_EQ(n.default_write_schema, "OPS");
  // "*" on one side takes the other side's list; nothing in common locks "scratch".
  EXPECT_EQ(server::narrow_policy(granted, SchemaPolicy{{"*"}, {}, "x", {}}).writable_schemas,
            (std::vector<std::string>{"sales", "ops"}));
  // With no schema in common the list does not become empty but names "scratch", and the next
  // checks show that even this schema cannot be written. Code that reads only writable_schemas
  // would therefore get the wrong idea of such a policy; is_writable_schema gives the real answer.
  n = server::narrow_policy(granted, SchemaPolicy{{"hr"}, {}, "hr", {}});
  EXPECT_EQ(n.writable_schemas, std::vector<std::string>{"scratch"});
  EXPECT_FALSE(server::is_writable_schema(n, "scratch"));
  EXPECT_FALSE(server::is_writable_schema(n, "hr"));
  // Narrowing by itself changes nothing, also for the start-up lists.
  for (const SchemaPolicy& p : {granted, start_up_policy(), SchemaPolicy{{"*"}, {"default"}, "scratch", {}}}) {
    // Compares whole policies, so order and spelling of each list must survive as well, and "*" on
    // both sides has to stay "*".
    EXPECT_EQ(server::narrow_policy(p, p), p);
  }
}

TEST(WritableSchema, ReadOnlyListWinsOverStar) {
  // "analytics" is both writable by name and locked, and the lock wins, whatever the case of the
  // name asked for. "SYSTEM" is refused although this policy does not list it, so the built-in
  // schemas stay locked even when the list leaves them out.
  SchemaPolicy p{{"*", "analytics"}, {"analytics"}, "scratch"};
  EXPECT_FALSE(server::is_writable_schema(p, "Analytics"));
  EXPECT_FALSE(server::is_writable_schema(p, "SYSTEM"));
  EXPECT_TRUE(server::is_writable_schema(p, "other"));
}

TEST(WriteTarget, NamesAndRefusals) {
  SchemaPolicy p = start_up_policy();
  // Returns the schema-qualified name that a write would use. A refusal is not caught here and
  // would end the test as a failure.
  auto target = [&](std::string_view name) { return server::check_write_target(name, p).qualified; };
  // The table part is cleaned up instead of refused: an empty one becomes "table", and "  Notes
  // 2024 " is trimmed, lower-cased, joined with an underscore and placed in the default write
  // schema.
  EXPECT_EQ(target("scratch."), "scratch.table");
  EXPECT_EQ(target("  Notes 2024 "), "scratch.notes_2024");
  EXPECT_EQ(target("SCRATCH.My Table"), "scratch.my_table");
  SchemaPolicy a = p;
  a.writable_schemas = {"a"};
  // The name is split at its first dot only, so "a" is the schema and the rest, "b.c", becomes the
  // single table name "b_c".
  EXPECT_EQ(server::check_write_target("a.b.c", a).table, "b_c");
  // Gives an empty string when nothing is thrown, so a target accepted by mistake shows up as a
  // mismatch with the expected text.
  auto refused = [&](std::string_view name) {
    try {
      server::check_write_target(name, p);
    } catch (const base::Error& e) {
      return e.text();
    }
    return std::string();
  };
  EXPECT_EQ(refused("   "), "Table name cannot be empty");
  // The schema is quoted as the caller wrote it, 'Public', whereas the SQL check reports it in
  // lower case. The schema part is also not cleaned up like a table name: "my-schema" is refused
  // as it stands and not turned into "my_schema".
  EXPECT_EQ(refused("Public.t"), "MCP write denied: schema 'Public' is locked as read-only. " + std::string(kLists));
  EXPECT_EQ(refused("other.t"),
            "MCP write denied: schema 'other' is not in allowed writable schemas. " + std::string(kLists));
  EXPECT_EQ(refused("my-schema.t"),
            "MCP write denied: schema 'my-schema' is not in allowed writable schemas. " + std::string(kLists));
  SchemaPolicy bad_default = p;
  // An unqualified name goes to the default schema, which must pass the same lock check. Its
  // refusal names the writable schemas alone, without the locked ones.
  bad_default.default_write_schema = "public";
  try {
    server::check_write_target("t", bad_default);
    // Reached only when nothing was thrown; without it an accepted write would let the test pass
    // unnoticed.
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.text(), "MCP write denied: default schema 'public' is not writable. Allowed writable schemas: "
                        "[\"scratch\"]");
  }
}

TEST(SchemaDdl, ColumnListsOnly) {
  EXPECT_NO_THROW(server::check_schema_ddl("id INT, name TEXT"));
  EXPECT_NO_THROW(server::check_schema_ddl("id INT PRIMARY KEY, v VARCHAR, UNIQUE (v)"));
  // Hides the file-level helper of the same name inside this test, and judges a column list
  // instead of a whole statement.
  auto refusal = [](std::string_view cols) {
    try {
      server::check_schema_ddl(cols);
    } catch (const base::Error& e) {
      return e.text();
    }
    return std::string();
  };
  // The text is meant to stand between the parentheses of a CREATE TABLE. These inputs close the
  // parenthesis themselves, add a clause of their own and comment out what follows, so the text
  // can parse and still has to be refused. A semicolon followed by nothing but a comment is not a
  // second statement, which is why the message about chained statements belongs only to the DROP
  // TABLE case.
  EXPECT_EQ(refusal("id INT) STORED AS PARQUET LOCATION '/etc'; --"), "Schema DDL must be column definitions");
  EXPECT_EQ(refusal("id INT) STORED AS PARQUET LOCATION '/etc' --"), "Schema DDL must be column definitions");
  EXPECT_EQ(refusal("id INT) AS SELECT 1 AS x --"), "Schema DDL must be column definitions");
  EXPECT_EQ(refusal("id INT); DROP TABLE scratch.x; --"),
            "Schema DDL must contain only column definitions without chained statements");
  // The parser's error comes through bare here, without the "SQL parse error: " that
  // check_sql_policy puts in front.
  EXPECT_TRUE(refusal("default").starts_with("sql parser error: "));
}

TEST(Identifiers, ValidateSanitizeSplitEscape) {
  // Blanks around the name are tolerated, while a blank inside it is refused below.
  for (const char* ok : {"col_1", "s.t", "_x", " padded "}) EXPECT_NO_THROW(server::validate_identifier(ok)) << ok;
  struct Bad {
    const char* text;
    const char* message;
  };
  // The rules hold for each part between dots, so "a..b" fails for its empty middle part. Unlike
  // the sanitizing functions, validation never repairs a name.
  for (Bad b : {Bad{"   ", "Identifier cannot be empty"}, Bad{"a..b", "Invalid identifier: empty component in 'a..b'"},
                Bad{"my-col", "Invalid identifier 'my-col': contains non-alphanumeric/underscore characters"},
                Bad{"my col", "Invalid identifier 'my col': contains non-alphanumeric/underscore characters"},
                Bad{"1col", "Invalid identifier '1col': component cannot start with a digit"}}) {
    try {
      server::validate_identifier(b.text);
      // Records a failure without leaving the test, so the remaining bad names are still tried.
      ADD_FAILURE() << b.text;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.text(), b.message);
    }
  }
  // Sanitizing always has to yield a usable name: other characters become underscores that are not
  // left at the ends, a leading digit gets "t_" in front, and a name with nothing left becomes
  // "table".
  EXPECT_EQ(server::sanitize_identifier("My Table!"), "my_table");
  EXPECT_EQ(server::sanitize_identifier("2024 sales"), "t_2024_sales");
  EXPECT_EQ(server::sanitize_identifier("__"), "table");
  // Letters outside ASCII separate words: the first is dropped at the edge, and the two bytes of
  // the second give one underscore. The literal is split because the "c" of "code" would otherwise
  // be read as another hex digit of the escape.
  EXPECT_EQ(server::sanitize_identifier("\xC3\x9Cn\xC3\xAF" "code"), "n_code");
  EXPECT_EQ(server::sanitize_table_name("Scratch.Daily Notes"), "scratch.daily_notes");
  // No policy is passed in, so a prefix other than "scratch" is not taken as a schema and is
  // folded into the table name.
  EXPECT_EQ(server::sanitize_table_name("other.t"), "other_t");
  EXPECT_EQ(server::sanitize_table_name("scratch."), "scratch.table");
  EXPECT_EQ(server::sanitize_table_name("  "), "table");
  EXPECT_EQ(server::split_qualified_name("a.b.c"), (std::pair<std::string, std::string>{"a", "b.c"}));
  // A name without a dot is given the schema "scratch", not the default schema of some policy.
  EXPECT_EQ(server::split_qualified_name("orders"), (std::pair<std::string, std::string>{"scratch", "orders"}));
  // Each quote is doubled by itself, also those that already look escaped: three quotes go in and
  // six come out.
  EXPECT_EQ(server::escape_sql_literal("o'k''"), "o''k''''");
  EXPECT_EQ(server::render_schema_list({}), "[]");
  EXPECT_EQ(server::render_schema_list({"a\"b\\c"}), "[\"a\\\"b\\\\c\"]");
}

TEST(LocalStorage, RemoteLocationsAreRefused) {
  struct Case {
    const char* location;
    const char* message;  // empty: allowed
  };
  // A drive letter such as "C:" is not a scheme, and "s3:" counts only at the start of the
  // location, not inside a path. Case and leading blanks do not hide a prefix, and the message
  // gives it in lower case. A location with "://" is refused even when the scheme is empty, while
  // a known prefix such as "azure:" is refused without the slashes.
  std::vector<Case> cases = {
      {"C:/data/file.csv", ""},
      {"file:///tmp/x", ""},
      {"FILE:///tmp/x", ""},
      {"data/s3:x", ""},
      {"/abs/path", ""},
      {"S3://bucket/x",
       "MCP storage is locked to local filesystem only. Remote/hosted object store or catalog URI scheme 's3://' is "
       "strictly prohibited for file_path (e.g. MinIO, S3, RustFS, Iceberg REST, GCS)"},
      {"://x",
       "MCP storage is locked to local filesystem only. Remote/hosted object store or catalog URI scheme '://' is "
       "strictly prohibited for file_path (e.g. MinIO, S3, RustFS, Iceberg REST, GCS)"},
      {"azure:container/x",
       "MCP storage is locked to local filesystem only. Remote/hosted object store prefix 'azure:' is strictly "
       "prohibited for file_path"},
      {" HTTPS:host/x",
       "MCP storage is locked to local filesystem only. Remote/hosted object store prefix 'https:' is strictly "
       "prohibited for file_path"},
      {"abfss:x",
       "MCP storage is locked to local filesystem only. Remote/hosted object store prefix 'abfss:' is strictly "
       "prohibited for file_path"},
      {"  \t", "file_path cannot be empty"},
  };
  for (const auto& c : cases) {
    // Stays empty when nothing is thrown, which matches the empty message of an allowed location.
    std::string got;
    try {
      // The second argument is the parameter name that the messages quote.
      server::check_local_storage(c.location, "file_path");
    } catch (const base::Error& e) {
      got = e.text();
    }
    EXPECT_EQ(got, c.message) << c.location;
  }
}

}  // namespace
}  // namespace zirodovodora_mcp
