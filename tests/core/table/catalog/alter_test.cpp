// ALTER TABLE against tables on a local disk: the resulting schema versions,
// properties and index configurations, the exact error texts, and two processes
// altering one table at once.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cache/caches.h"
#include "core/json/manifest.h"
#include "core/manifest/manager/manager.h"
#include "core/manifest/schema/evolution.h"
#include "core/metadata/manifest.h"
#include "core/table/ddl/alter.h"
#include "core/table/ddl/alter_properties.h"
#include "core/table/ddl/drop.h"
#include "core/table/handle/mod.h"
#include "core/table/handle/state.h"
#include "core/table/open/builder.h"
#include "core/table/write/write.h"
#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"
#include "platform/arrow/type.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/engine/sql/parser.h"
#include "platform/object_store/object_store.h"
#include "support/scoped_env.h"
#include "support/spawn_self.h"

// Sends ALTER TABLE text through the SQL parser into a table handle, then loads the stored
// manifest and compares short text renderings of its columns, indexes and properties. The fixture
// creates numbered tables under one temporary directory. Tests that need a second process start
// this same binary with a filter for one child test, which finds its table through environment
// variables and skips itself without them. The newest version is remembered per process, so a
// parent drops that cache entry before it looks for what a child published.
extern char** environ;

namespace vedirivire::core::table {
namespace {

using test_support::ScopedEnv;

// Errors of the ALTER itself leave as base::Error, which callers catch to compare texts. The
// statement variable must outlive the call, because the operations are read through a pointer into
// it.
void alter(const Table& table, const std::string& sql) {
  engine::sql::Statement s = engine::sql::parse_statement(sql);
  const auto* a = s.as<engine::sql::AlterTableStmt>();
  ASSERT_NE(a, nullptr) << sql;
  alter::alter_table(table, a->operations);
}

// "name:type" per column of the schema in force, "!" after a required one, "*" after
// a primary-key column.
std::string describe(const metadata::Manifest& m) {
  // Looks up the schema in force, which need not be the last one in the list. Key columns are
  // matched by field id and not by name. A required long column in the primary key reads
  // "id:long!*".
  const metadata::Schema* s = m.current_schema();
  if (s == nullptr) return "<none>";
  std::string out;
  for (const auto& f : s->fields) {
    if (!out.empty()) out += ", ";
    out += f.name + ":" + f.type;
    if (f.required) out += "!";
    for (auto id : s->identifier_field_ids) {
      if (id == f.id) out += "*";
    }
  }
  return out;
}

// Reads the handle's own schema without loading a manifest, so comparing it with manifest columns
// shows whether the handle followed the change.
std::string arrow_names(const Table& table) {
  std::string out;
  for (const auto& f : table.schema()->fields()) out += (out.empty() ? "" : ", ") + f->name();
  return out;
}

// Takes the last schema in the list. An unknown column and a column without indexes both give an
// empty string, so an expected "" cannot tell them apart. Several indexes are joined in stored
// order, and graph and composite ones also show their columns, as in "composite_bitmap(id,value)".
std::string index_kinds(const metadata::Manifest& m, const std::string& column) {
  std::string out;
  if (const metadata::SchemaField* f = m.schemas.back().find_field(column)) {
    for (const auto& i : f->indexes) {
      out += (out.empty() ? "" : ", ") + std::string(i.type_tag());
      if (const auto* g = std::get_if<metadata::IndexAlgorithm::CsrGraph>(&i.kind)) {
        out += "(" + g->src_column + "->" + g->dst_column + ")";
      }
      if (const auto* c = std::get_if<metadata::IndexAlgorithm::CompositeBitmap>(&i.kind)) {
        out += fmt::format("({})", fmt::join(c->columns, ","));
      }
    }
  }
  return out;
}

class Alter : public ::testing::Test {
 protected:
  Table make(arrow::FieldVector fields) {
    // The counter gives each call its own directory (t0, t1, and so on), so one test can create
    // many tables without them meeting.
    std::string location = "file://" + (dir_.path() / fmt::format("t{}", n_++)).string();
    return Table::create(location, arrow::schema(std::move(fields)));
  }
  Table standard() {
    return make({arrow::field("id", arrow::int64(), false), arrow::field("name", arrow::utf8()),
                 arrow::field("value", arrow::int32()), arrow::field("score", arrow::float32())});
  }

  base::TempDir dir_ = base::TempDir::create("alter");
  // Must stay declared after dir_: its initializer reads dir_.path(), and members are built in
  // declaration order and destroyed in reverse.
  ScopedEnv wal_{"ROZU_WAL_DIR", (dir_.path() / "wal").string()};
  int n_ = 0;
};

struct Case {
  std::vector<std::string> statements;  // the last one may fail
  std::string schema;                   // the schema in force afterwards
  std::string error;                    // the last statement's error text, or empty
};

// The schema is compared after failing statements too, which pins down what a partly failed one
// leaves behind. Operations apply one after another without rollback: "DROP COLUMN score, missing"
// reports the missing column, yet score is gone afterwards. It also lets a later operation see an
// earlier one's result, as when x is added and then renamed to y in one statement.
TEST_F(Alter, StatementsGiveSchemasOrErrors) {
  const std::string base = "id:long!, name:string, value:int, score:float";
  const std::vector<Case> cases = {
      {{"ALTER TABLE t ADD COLUMN c INT"}, base + ", c:int", ""},
      {{"ALTER TABLE t ADD COLUMN c INT8, ADD COLUMN d BIGINT"}, base + ", c:long, d:long", ""},
      {{"ALTER TABLE t ADD COLUMN c INT NOT NULL DEFAULT 5"}, base + ", c:int", ""},
      {{"ALTER TABLE t ADD COLUMN c DOUBLE PRECISION, ADD e DATETIME, ADD f BLOB, ADD g BOOL, ADD h DATE"},
       base + ", c:double, e:timestamp(microsecond, none), f:binary, g:boolean, h:date",
       ""},
      {{"ALTER TABLE t ADD c INT UNSIGNED, ADD d REAL, ADD e SMALLINT, ADD f TINYINT, ADD g VARCHAR(10), "
        "ADD h DECIMAL(10, 2), ADD i FLOAT8, ADD j INT4, ADD k INT2, ADD l FLOAT4"},
       base + ", c:uint32, d:float, e:int16, f:int8, g:string, h:decimal128(10, 2), i:double, j:int, k:int16, l:float",
       ""},
      {{"ALTER TABLE t ADD c TIME, ADD d FLOAT4[3], ADD e BIGINT[]"}, base + ", c:time64(microsecond), d:fixedsizelist(3 x float32), e:list", ""},
      {{"ALTER TABLE t ADD c DECIMAL(40, 2)"},
       base,
       "DECIMAL(40, 2) needs 0 < precision <= 38 and 0 <= scale <= precision"},
      {{"ALTER TABLE t ADD COLUMN name TEXT"}, base, "Column 'name' already exists"},
      {{"ALTER TABLE t ADD COLUMN \"Name\" TEXT"}, base + ", Name:string", ""},
      {{"ALTER TABLE t ADD COLUMN IF NOT EXISTS name INT, ADD COLUMN IF NOT EXISTS c INT"}, base + ", c:int", ""},
      {{"ALTER TABLE t DROP COLUMN IF EXISTS missing, score"}, "id:long!, name:string, value:int", ""},
      {{"ALTER TABLE t DROP COLUMN score, missing"},
       "id:long!, name:string, value:int",
       "Column 'missing' does not exist"},
      {{"ALTER TABLE t ADD COLUMN x INT, RENAME COLUMN x TO y"}, base + ", y:int", ""},
      {{"ALTER TABLE t RENAME COLUMN name TO value"}, base, "Column 'value' already exists"},
      {{"ALTER TABLE t RENAME COLUMN nope TO other"}, base, "Column 'nope' does not exist"},
      // A name an earlier schema gave another column is not handed out again.
      {{"ALTER TABLE t DROP COLUMN score", "ALTER TABLE t ADD COLUMN score INT"},
       "id:long!, name:string, value:int",
       "Column name 'score' belonged to an earlier column of this table (dropped or renamed) whose values remain in "
       "its data files; choose another name"},
      {{"ALTER TABLE t RENAME COLUMN score TO s", "ALTER TABLE t RENAME COLUMN value TO score"},
       "id:long!, name:string, value:int, s:float",
       "Column name 'score' belonged to an earlier column of this table (dropped or renamed) whose values remain in "
       "its data files; choose another name"},
      {{"ALTER TABLE t RENAME COLUMN score TO s", "ALTER TABLE t RENAME COLUMN s TO score"}, base, ""},
      {{"ALTER TABLE t ALTER COLUMN value SET DATA TYPE BIGINT"}, "id:long!, name:string, value:long, score:float", ""},
      {{"ALTER TABLE t ALTER COLUMN value TYPE BIGINT", "ALTER TABLE t ALTER COLUMN value TYPE BIGINT"},
       "id:long!, name:string, value:long, score:float",
       "Invalid type promotion: long -> long"},
      {{"ALTER TABLE t ALTER COLUMN score TYPE DOUBLE"}, "id:long!, name:string, value:int, score:double", ""},
      {{"ALTER TABLE t ALTER COLUMN value TYPE DOUBLE"}, base, "Invalid type promotion: int -> double"},
      {{"ALTER TABLE t ALTER COLUMN id TYPE BIGINT"}, base, "Invalid type promotion: long -> long"},
      {{"ALTER TABLE t ALTER COLUMN value SET NOT NULL"}, base, "unsupported ALTER COLUMN operation: SetNotNull"},
      {{"ALTER TABLE t RENAME TO u"}, base, "unsupported ALTER TABLE operation: RenameTable { table_name: u }"},
      {{"ALTER TABLE t ADD CONSTRAINT c CHECK (value > 0)"},
       base,
       "unsupported ADD constraint: Check { name: Some(c), expr: value > 0 }"},
      {{"ALTER TABLE t ADD PRIMARY KEY (id, name)"}, "id:long!*, name:string!*, value:int, score:float", ""},
      {{"ALTER TABLE t ADD PRIMARY KEY (id)", "ALTER TABLE t DROP COLUMN id"},
       "id:long!*, name:string, value:int, score:float",
       "Cannot drop column 'id': it is part of the primary key"},
      {{"ALTER TABLE t ADD PRIMARY KEY (id)", "ALTER TABLE t DROP PRIMARY KEY, DROP COLUMN id"},
       "name:string, value:int, score:float",
       ""},
      {{"ALTER TABLE t ADD PRIMARY KEY (nope)"}, base, "Column 'nope' does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements.back());
    // A new table per case, so the ids, names and keys left by one case cannot influence the next.
    Table t = standard();
    std::string error;
    for (std::size_t i = 0; i < c.statements.size(); ++i) {
      try {
        alter(t, c.statements[i]);
      } catch (const base::Error& e) {
        // Only the last statement may fail. An error in an earlier one means the case never
        // reached its subject, so the test stops here instead of comparing the wrong error text.
        if (i + 1 < c.statements.size()) FAIL() << "setup failed: " << e.what();
        error = e.what();
      }
    }
    // The text stays empty when nothing was thrown, so this one comparison catches a missing error
    // as well as an unexpected one.
    EXPECT_EQ(error, c.error);
    metadata::Manifest m = state::load_latest_manifest(t);
    EXPECT_EQ(describe(m), c.schema);
    // The handle sees what the manifest holds.
    std::string names;
    for (const auto& f : m.current_schema()->fields) names += (names.empty() ? "" : ", ") + f.name;
    EXPECT_EQ(arrow_names(t), names);
  }
}

TEST_F(Alter, SchemaVersionsAndFieldIds) {
  Table t = standard();
  metadata::Manifest before = state::load_latest_manifest(t);
  alter(t, "ALTER TABLE t ADD COLUMN x INT, RENAME COLUMN x TO y");
  metadata::Manifest after = state::load_latest_manifest(t);
  // Each operation writes a schema of its own, so one statement with ADD and RENAME adds two
  // schemas and moves the current id by two, although only one column is new.
  ASSERT_EQ(after.schemas.size(), before.schemas.size() + 2);
  EXPECT_EQ(after.current_schema_id, before.current_schema_id + 2);
  const metadata::SchemaField& y = after.current_schema()->fields.back();
  // The rename keeps the id given by the ADD. With a last_column_id of N before the statement, y
  // holds N+1 and the counter stands at N+1, not N+2.
  EXPECT_EQ(y.id, before.last_column_id + 1);
  EXPECT_FALSE(y.required);
  EXPECT_EQ(after.last_column_id, before.last_column_id + 1);
  // A dropped column's id is never handed out again.
  alter(t, "ALTER TABLE t DROP COLUMN y");
  alter(t, "ALTER TABLE t ADD COLUMN z INT");
  metadata::Manifest last = state::load_latest_manifest(t);
  // The new id comes from the counter and not from the highest id still in use: after y (N+1) is
  // dropped, z gets N+2.
  EXPECT_EQ(last.current_schema()->fields.back().id, y.id + 1);
  // The reopened table starts from the same columns.
  Table reopened = TableOptions::from_env(t.location()).build();
  EXPECT_EQ(arrow_names(reopened), "id, name, value, score, z");
}

TEST_F(Alter, PropertiesAreMergedWithTheirTexts) {
  Table t = standard();
  alter(t, "ALTER TABLE t SET TBLPROPERTIES ('keep' = 'me')");
  // Covers how values become text: a repeated key keeps its last value, numbers keep their digits,
  // TRUE turns into "true", an unquoted word stays as it is, and a key without a value maps to an
  // empty string.
  alter(t,
        "ALTER TABLE t SET TBLPROPERTIES ('a' = '1', 'a' = '2', 'n' = 5, 'flag' = TRUE, 'mode' = fast, "
        "'neg' = -1.5, bare)");
  auto props = state::load_latest_manifest(t).properties;
  // Copied into an ordered map so that the whole set can be compared at once. This also proves
  // that 'keep' survived the second statement and that no other property crept in.
  std::map<std::string, std::string> sorted(props.begin(), props.end());
  EXPECT_EQ(
      sorted,
      (std::map<std::string, std::string>{
          {"a", "2"}, {"bare", ""}, {"flag", "true"}, {"keep", "me"}, {"mode", "fast"}, {"n", "5"}, {"neg", "-1.5"}}));
}

// Another process published the next version after this one last looked: the
// commit backs off, reloads, and writes on top with both changes.
TEST_F(Alter, PropertiesCommitRetriesOnTopOfAConcurrentVersion) {
  Table t = standard();
  manifest::ManifestManager manager(t.store(), "", t.location());
  auto [newest, version] = manager.load_latest();
  metadata::Manifest theirs = newest;
  // The other writer's manifest is a copy of the newest one with the next version number, a link
  // back to its predecessor and one property more.
  theirs.version = version + 1;
  theirs.prev_version = version;
  theirs.properties["theirs"] = "1";
  object_store::PutOptions create;
  create.mode = object_store::PutMode::create();
  // Goes straight to the store and past the manager, so this process is not told about the new
  // version. Create mode makes the put fail if that version file already exists.
  t.store()->put_opts(manager.version_path(version + 1), object_store::Bytes(json::to_json_pretty(theirs)), create);

  std::vector<std::chrono::milliseconds> waits;
  properties::PropertiesCommitEnv env;
  // Replaces the real sleep with a record of the requested waits, and the fixed random value makes
  // the backoff repeatable, so the test neither waits nor varies between runs.
  env.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };
  env.random = [] { return std::uint64_t{12345}; };
  metadata::Manifest committed = properties::commit_properties_update(manager, {{"mine", "2"}}, env);
  // If the newest version was 1, the other writer holds 2 and this commit must land on 3. Exactly
  // one recorded wait, of 20 ms up to but not including 40 ms, shows that a single retry was
  // enough.
  EXPECT_EQ(committed.version, version + 2);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_GE(waits[0].count(), 20);
  EXPECT_LT(waits[0].count(), 40);
  auto props = manifest::ManifestManager(t.store(), "", t.location()).load_latest().first.properties;
  EXPECT_EQ(props.at("theirs"), "1");
  EXPECT_EQ(props.at("mine"), "2");
}

TEST_F(Alter, IndexConstraintsAndDropIndex) {
  Table t = standard();
  alter(t, "ALTER TABLE t ADD INDEX (name), ADD UNIQUE (id, value), ADD KEY k (score)");
  metadata::Manifest m = state::load_latest_manifest(t);
  EXPECT_EQ(index_kinds(m, "name"), "bitmap");
  // An index over several columns is stored on the first of them, so it is found under id, while
  // its text names both columns.
  EXPECT_EQ(index_kinds(m, "id"), "composite_bitmap(id,value)");
  EXPECT_EQ(index_kinds(m, "score"), "bitmap");
  // A single-column index is dropped by its column's name, a composite one by its column names
  // joined with a comma. That name needs quotes, or the comma would separate two parts of the
  // statement.
  alter(t, "ALTER TABLE t DROP INDEX name, DROP INDEX \"id,value\"");
  m = state::load_latest_manifest(t);
  EXPECT_EQ(index_kinds(m, "name"), "");
  EXPECT_EQ(index_kinds(m, "id"), "");
  EXPECT_THROW(
      {
        try {
          alter(t, "ALTER TABLE t DROP INDEX name");
        } catch (const base::Error& e) {
          EXPECT_STREQ(e.what(), "Index 'name' does not exist");
          // Thrown again so that EXPECT_THROW sees it. The text is checked inside the handler, and
          // the outer macro fails if no error came at all.
          throw;
        }
      },
      base::Error);
}

TEST_F(Alter, EdgeTablesGetTheirGraphIndexesOnce) {
  // Expected index text for the two end columns of an edge table, where an empty string means no
  // graph index. The last three cases expect none: the columns have no recognised names, source
  // and destination are the same column, or the table type is not an edge type.
  struct EdgeCase {
    arrow::FieldVector fields;
    std::string statement;
    std::string forward_column, forward, reverse_column, reverse;
  };
  auto f = [](const char* n) { return arrow::field(n, arrow::int64()); };
  const std::vector<EdgeCase> cases = {
      {{f("src"), f("dst")}, "('table_type' = 'edge')", "src", "csr_graph(src->dst)", "dst", "csr_graph(dst->src)"},
      {{f("from"), f("to"), f("w")},
       "('table_type' = 'Relationships')",
       "from",
       "csr_graph(from->to)",
       "to",
       "csr_graph(to->from)"},
      {{f("a"), f("b")},
       "('table_type' = 'edge', 'src_col' = 'b', 'dst_col' = 'a')",
       "b",
       "csr_graph(b->a)",
       "a",
       "csr_graph(a->b)"},
      {{f("a"), f("b")}, "('table_type' = 'edge')", "a", "", "b", ""},
      {{f("a"), f("b")}, "('table_type' = 'edge', 'src_col' = 'a', 'dst_col' = 'a')", "a", "", "b", ""},
      {{f("src"), f("dst")}, "('table_type' = 'node')", "src", "", "dst", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    Table t = make(c.fields);
    alter(t, "ALTER TABLE t SET TBLPROPERTIES " + c.statement);
    manifest::ManifestManager manager(t.store(), "", t.location());
    auto [m, version] = manager.load_latest();
    EXPECT_EQ(index_kinds(m, c.forward_column), c.forward);
    EXPECT_EQ(index_kinds(m, c.reverse_column), c.reverse);
    // Again: only the properties version, no index is added twice.
    alter(t, "ALTER TABLE t SET TBLPROPERTIES " + c.statement);
    auto [again, next] = manager.load_latest();
    // One more version and no further one: the repeated statement writes its properties but makes
    // no index commit. A second index would show up as "csr_graph(src->dst), csr_graph(src->dst)".
    EXPECT_EQ(next, version + 1);
    EXPECT_EQ(index_kinds(again, c.forward_column), c.forward);
  }
}

// A rename replayed onto a schema where another writer added a column of the new
// name would leave two columns of one name: the commit refuses it.
TEST(AlterRebase, RenameOntoAConcurrentlyAddedNameConflicts) {
  auto field = [](std::int32_t id, const char* name) {
    metadata::SchemaField f;
    f.id = id;
    f.name = name;
    f.type = "int";
    return f;
  };
  metadata::Schema base;
  base.schema_id = 1;
  base.fields = {field(1, "x")};
  metadata::Schema theirs = base;
  theirs.schema_id = 2;
  // Both sides start from the same base and both produce schema id 2: theirs appends field 2 named
  // y, mine renames field 1 from x to y. The ids differ, so only a check on names can notice the
  // clash.
  theirs.fields.push_back(field(2, "y"));
  metadata::Schema mine = base;
  mine.schema_id = 2;
  mine.fields[0].name = "y";
  try {
    manifest::schema::rebase_schemas({base, theirs}, {base, mine}, 2, 2);
    FAIL() << "two columns named y";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("column 'y' would exist twice"));
  }
  // A rename onto a name nobody took replays cleanly.
  mine.fields[0].name = "z";
  auto rebased = manifest::schema::rebase_schemas({base, theirs}, {base, mine}, 2, 2);
  ASSERT_EQ(rebased.schemas.back().fields.size(), 2u);
  // The result merges both changes: field 1 carries my new name and their added column follows it.
  EXPECT_EQ(rebased.schemas.back().fields[0].name, "z");
  EXPECT_EQ(rebased.schemas.back().fields[1].name, "y");
}

// The child side of the two-process test: altering the table named in the
// environment, each statement adding a column and a property of its own.
TEST(AlterProcessChild, AddColumnsAndProperties) {
  const char* location = std::getenv("ZV_ALTER_CHILD_TABLE");
  const char* name = std::getenv("ZV_ALTER_CHILD_NAME");
  // An ordinary run of the whole binary reaches this test as well, without the variables, and must
  // pass over it.
  if (location == nullptr || name == nullptr) GTEST_SKIP() << "runs as a child of AlterProcesses only";
  Table t = TableOptions::from_env(location).build();
  for (int i = 0; i < 6; ++i) {
    // Names start with the child's own name, such as p_0 or q_0, so two children never ask for the
    // same column and compete only for versions. The property value is the loop number, which lets
    // the parent check the content too.
    alter(t, fmt::format("ALTER TABLE t ADD COLUMN {0}_{1} INT, SET TBLPROPERTIES ('{0}_{1}' = '{1}')", name, i));
  }
}

TEST_F(Alter, TwoProcessesAlteringOneTableLoseNothing) {
  Table t = standard();
  std::vector<pid_t> pids;
  // Both children are started before either is waited for, so that their commits can overlap.
  for (const char* name : {"p", "q"}) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string("ZV_ALTER_CHILD_TABLE=") + t.location());
    env_text.push_back(std::string("ZV_ALTER_CHILD_NAME=") + name);
    env_text.push_back("ROZU_WAL_DIR=" + (dir_.path() / (std::string("wal-") + name)).string());
    std::vector<char*> envp;
    // The pointers refer into env_text, so it must be complete first: another push_back could move
    // the strings and leave the pointers dangling. The list has to end in a null pointer, as argv
    // does.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    // On Linux this path names the running executable, so the child is this same test binary
    // whatever its location or working directory.
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=AlterProcessChild.AddColumnsAndProperties";
    std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns an error number directly, with 0 for success.
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit code has meaning only after a normal exit, so a child killed by a signal has to be
    // ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    // A skipped test also exits with 0, so the proof that the children did their work is in the
    // column and property checks below.
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // This process still remembers the version it made; the children's are newer.
  manifest::ManifestManager manager(t.store(), "", t.location());
  cache::latest_version_cache().invalidate(manager.latest_version_key());
  metadata::Manifest m = manager.load_latest().first;
  std::set<std::string> names;
  std::set<std::int32_t> ids;
  for (const auto& f : m.current_schema()->fields) {
    // insert reports false for a value already present, which exposes two commits that both added
    // a column under one name or gave out one field id twice.
    EXPECT_TRUE(names.insert(f.name).second) << "column twice: " << f.name;
    EXPECT_TRUE(ids.insert(f.id).second) << "field id twice: " << f.id;
  }
  // Expects all twelve additions, six from each child. A commit that overwrote the other process's
  // version instead of building on it would lose some of them.
  for (const char* name : {"p", "q"}) {
    for (int i = 0; i < 6; ++i) {
      std::string key = fmt::format("{}_{}", name, i);
      EXPECT_TRUE(names.count(key)) << "lost column " << key;
      auto it = m.properties.find(key);
      EXPECT_TRUE(it != m.properties.end() && it->second == std::to_string(i)) << "lost property " << key;
    }
  }
}

// Runs this test binary's `filter` in a child process with `extra` added to the
// environment, and waits for it to succeed.
void run_child(const std::string& filter, const std::vector<std::string>& extra) {
  pid_t pid = test_support::spawn_self(filter, extra);
  ASSERT_GT(pid, 0);
  int status = test_support::wait_child(pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << filter << " " << status;
}

// Builds three rows with consecutive ids and v at ten times the id: first = 3 gives (3, 30), (4,
// 40) and (5, 50). Calls with 0 and 3 therefore do not overlap.
arrow::RecordBatchPtr id_value_rows(std::int64_t first) {
  arrow::Int64Builder ids;
  arrow::Int64Builder values;
  for (std::int64_t i = first; i < first + 3; ++i) {
    ids.append(i);
    values.append(i * 10);
  }
  return arrow::RecordBatch::make(
      arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("v", arrow::int64())}),
      {ids.finish(), values.finish()});
}

// The child side of the drop test: drops the table named in the environment.
TEST(DropProcessChild, DropsTheTable) {
  const char* location = std::getenv("ZV_DROP_CHILD_TABLE");
  if (location == nullptr) GTEST_SKIP() << "runs as a child of the drop test only";
  // Opens a handle of its own from the location, so the parent's handle learns nothing of the
  // drop.
  drop_storage(TableOptions::from_env(location).build());
}

// A handle that still knows the table's newest version after another process dropped
// it: its write fails, and the directory gets no version back.
TEST_F(Alter, AWriteAfterAnotherProcessDroppedTheTableFails) {
  Table t = make({arrow::field("id", arrow::int64(), false), arrow::field("v", arrow::int64())});
  // The table gets a committed version before the drop, so this handle has a newest version to
  // remember.
  write::write_batches(t, {id_value_rows(0)});
  write::commit(t);
  run_child("DropProcessChild.DropsTheTable",
            {std::string("ZV_DROP_CHILD_TABLE=") + t.location(), "ROZU_WAL_DIR=" + (dir_.path() / "wal-drop").string()});

  // A flush straight into segments, as an INSERT's rows take it.
  write::FlushOutcome out = write::flush_batches(t, {id_value_rows(3)}, {}, {});
  // The flush hands its failure back in the outcome instead of throwing. The check must come
  // before the rethrow, because std::rethrow_exception on a null pointer is undefined.
  ASSERT_TRUE(out.error) << "the write went through";
  try {
    std::rethrow_exception(out.error);
  } catch (const base::Error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("no longer exists: it was dropped"));
  }
  manifest::ManifestManager manager(t.store(), "", t.location());
  cache::latest_version_cache().invalidate(manager.latest_version_key());
  // Version 0 stands for no version found. The cache entry is dropped first so that the answer
  // comes from storage and not from what this process remembered before the drop.
  EXPECT_EQ(manager.load_latest().second, 0u);
}

// A writer whose handle still holds the schema from before another process's ALTER:
// its rows are committed under the newer schema, which keeps the other's columns.
TEST_F(Alter, AWriterBehindAnotherProcesssAlterKeepsItsColumns) {
  Table t = make({arrow::field("id", arrow::int64(), false), arrow::field("v", arrow::int64())});
  write::write_batches(t, {id_value_rows(0)});
  write::commit(t);
  run_child("AlterProcessChild.AddColumnsAndProperties",
            {std::string("ZV_ALTER_CHILD_TABLE=") + t.location(), "ZV_ALTER_CHILD_NAME=other",
             "ROZU_WAL_DIR=" + (dir_.path() / "wal-other").string()});

  // This handle still has (id, v); its next commit is built on the child's version.
  manifest::ManifestManager manager(t.store(), "", t.location());
  cache::latest_version_cache().invalidate(manager.latest_version_key());
  // These rows carry only id and v, although the stored schema has six more columns by now.
  write::write_batches(t, {id_value_rows(3)});
  write::commit(t);

  cache::latest_version_cache().invalidate(manager.latest_version_key());
  metadata::Manifest m = manager.load_latest().first;
  // The child's columns follow v in the order they were added. Had the commit published this
  // handle's older schema, only id and v would be left.
  EXPECT_EQ(describe(m), "id:long!, v:long, other_0:int, other_1:int, other_2:int, other_3:int, other_4:int, other_5:int");
  std::int64_t rows_committed = 0;
  // Adds up the record counts of the manifest's entries: three rows from before the child's ALTER
  // and three from after it. A total of 3 would mean that one commit's entries were lost.
  for (const auto& e : manager.load_entries(m)) rows_committed += e.record_count;
  EXPECT_EQ(rows_committed, 6);
}

}  // namespace
}  // namespace vedirivire::core::table
