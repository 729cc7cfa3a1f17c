// Damaged table files seen by an MCP client over stdio (the official SDK,
// tests/e2e/sdk_steps.mjs): a table whose newest manifest version or Iceberg metadata
// file cannot be read fails every read and write naming the table, the file and the
// reason, commits nothing, is listed as damaged, and can be dropped and created again.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command_output.h"
#include "sdk_plan.h"
#include "platform/base/temp_dir.h"
#include "platform/json/json.h"

namespace {

namespace fs = std::filesystem;

json::Value sql_step(const std::string& query) {
  json::Value step;
  step["tool"] = "execute_sql";
  step["arguments"]["query"] = query;
  return step;
}

json::Value ingest_step(const std::string& table, std::int64_t id) {
  json::Value record;
  record["id"] = id;
  json::Value step;
  step["tool"] = "ingest_records";
  step["arguments"]["table_name"] = table;
  step["arguments"]["records"] = json::Value(json::Array{std::move(record)});
  return step;
}

// The answers of `steps`, run by one server on `wh`.
json::Array run_server(const fs::path& wh, json::Array steps, const char* flush_idle_ms = nullptr) {
  json::Value plan;
  plan["command"] = ZV_MCP_SERVER;
  plan["args"] = json::Value(json::Array{json::Value("--warehouse"), json::Value(wh.string())});
  if (flush_idle_ms) plan["env"]["ROZU_FLUSH_IDLE_MS"] = flush_idle_ms;
  plan["steps"] = json::Value(std::move(steps));
  const fs::path plan_path = wh.parent_path() / "damage_plan.json";
  json::Value parsed = e2e::run_sdk_plan(plan_path, plan);
  return parsed.find("answers")->as_array();
}

struct Answer {
  std::string text;  // the first content item's
  bool error = false;
  std::vector<std::string> more;  // the texts of the items after it
};

Answer answer_of(const json::Value& a) {
  if (const json::Value* pe = a.find("protocolError")) return {json::to_compact(*pe), true, {}};
  Answer out;
  const auto& content = a.find("content")->as_array();
  out.text = content[0].find("text")->as_string();
  for (std::size_t i = 1; i < content.size(); ++i) out.more.push_back(content[i].find("text")->as_string());
  const json::Value* flag = a.find("isError");
  out.error = flag != nullptr && flag->as_bool();
  return out;
}

// The newest file of `dir` named "v<N><suffix>", relative to `wh`.
std::string newest_file(const fs::path& wh, const fs::path& dir, const std::string& suffix) {
  std::int64_t best = -1;
  std::string found;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.size() <= suffix.size() + 1 || name[0] != 'v' || !name.ends_with(suffix)) continue;
    std::string digits = name.substr(1, name.size() - 1 - suffix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stoll(digits) > best) {
      best = std::stoll(digits);
      found = fs::relative(e.path(), wh).string();
    }
  }
  return found;
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// 40 bytes in the middle overwritten with '"': no JSON document stays whole.
void damage(const fs::path& p) {
  std::string bytes = read_bytes(p);
  bytes.replace(bytes.size() / 2 - 20, 40, std::string(40, '"'));
  write_bytes(p, bytes);
}

struct Kind {
  const char* prefix;  // of the table names
  const char* dir;     // of the file damaged, in the table's directory
  const char* suffix;
};
const Kind kManifest{"man", "_manifest", ".json"};
const Kind kMetadata{"meta", "metadata", ".metadata.json"};

// The start of the error naming the table and the file.
std::string damage_text(const std::string& table, const std::string& file) {
  return fmt::format("Table 'scratch.{}' is damaged: {} cannot be read: ", table, file);
}

json::Array created_with_three_rows(const std::vector<std::string>& tables) {
  json::Array steps;
  for (const auto& t : tables) {
    steps.push_back(sql_step("CREATE TABLE scratch." + t + " (id BIGINT)"));
    steps.push_back(sql_step("INSERT INTO scratch." + t + " VALUES (1), (2), (3)"));
  }
  return steps;
}

// Each write of a table whose newest manifest or metadata file was damaged while no
// server ran fails naming the file, and commits nothing (counted by a server started
// after the file is put back). Reads fail alike; the table is listed as damaged;
// CREATE TABLE of its name is refused; DROP TABLE removes it, and the name is free.
TEST(DamagedTablesEndToEnd, EveryUseFailsNamingTheFileAndNothingIsCommitted) {
  auto dir = base::TempDir::create("mcp-damage-");
  const fs::path wh = dir.path() / "wh";
  fs::create_directories(wh);
  struct Write {
    const char* name;
    json::Value (*step)(const std::string& table);
  };
  const std::vector<Write> writes = {
      {"insert", [](const std::string& t) { return sql_step("INSERT INTO scratch." + t + " VALUES (4)"); }},
      {"ingest", [](const std::string& t) { return ingest_step("scratch." + t, 4); }},
      {"update", [](const std::string& t) { return sql_step("UPDATE scratch." + t + " SET id = 5 WHERE id = 1"); }},
      {"delete", [](const std::string& t) { return sql_step("DELETE FROM scratch." + t + " WHERE id = 1"); }},
      {"overwrite", [](const std::string& t) { return sql_step("INSERT OVERWRITE scratch." + t + " VALUES (9)"); }},
      {"select", [](const std::string& t) { return sql_step("SELECT count(*) AS n FROM scratch." + t); }},
  };
  struct Case {
    std::string table;
    const Write* write;
    std::string file;   // the damaged file, relative to the warehouse
    std::string bytes;  // as it was
  };
  std::vector<Case> cases;
  for (const Kind* kind : {&kManifest, &kMetadata}) {
    for (const Write& w : writes) cases.push_back({fmt::format("{}_{}", kind->prefix, w.name), &w, {}, {}});
  }
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.table);
  names.insert(names.end(), {"man_drop", "meta_drop"});
  for (const auto& a : run_server(wh, created_with_three_rows(names)))
    ASSERT_FALSE(answer_of(a).error) << answer_of(a).text;

  std::map<std::string, std::string> damaged;  // table -> file
  for (auto& c : cases) {
    const Kind& kind = c.table.starts_with("man_") ? kManifest : kMetadata;
    c.file = newest_file(wh, wh / "scratch" / c.table / kind.dir, kind.suffix);
    ASSERT_FALSE(c.file.empty()) << c.table;
    c.bytes = read_bytes(wh / c.file);
    damage(wh / c.file);
    damaged[c.table] = c.file;
  }
  for (const auto& [t, kind] : {std::pair{"man_drop", &kManifest}, std::pair{"meta_drop", &kMetadata}}) {
    damaged[t] = newest_file(wh, wh / "scratch" / t / kind->dir, kind->suffix);
    damage(wh / damaged[t]);
  }

  json::Array steps;
  for (const auto& c : cases) steps.push_back(c.write->step(c.table));
  steps.push_back(sql_step(
      "SELECT table_name, table_type FROM information_schema.tables WHERE table_schema = 'scratch' AND table_name IN "
      "('man_drop', 'meta_insert') ORDER BY table_name"));
  json::Value list;
  list["method"] = "resources/list";
  steps.push_back(std::move(list));
  for (const char* t : {"man_drop", "meta_drop"}) {
    steps.push_back(sql_step(fmt::format("CREATE TABLE scratch.{} (id BIGINT)", t)));
    steps.push_back(sql_step(fmt::format("DROP TABLE scratch.{}", t)));
    steps.push_back(sql_step(fmt::format("CREATE TABLE scratch.{} (id BIGINT)", t)));
    steps.push_back(sql_step(fmt::format("INSERT INTO scratch.{} VALUES (7)", t)));
    steps.push_back(sql_step(fmt::format("SELECT id FROM scratch.{}", t)));
  }
  // Put right while the server runs, a table is whole again at its next use.
  for (const auto& c : cases) {
    if (c.write->name != std::string("select")) continue;
    const fs::path saved = dir.path() / (c.table + ".saved");
    write_bytes(saved, c.bytes);
    json::Value copy;
    copy["copy"] = json::Value(json::Array{json::Value(saved.string()), json::Value((wh / c.file).string())});
    steps.push_back(std::move(copy));
    steps.push_back(sql_step("SELECT count(*) AS n FROM scratch." + c.table));
  }
  json::Array answers = run_server(wh, std::move(steps));
  ASSERT_EQ(answers.size(), cases.size() + 2 + 10 + 4);
  std::size_t at = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    Answer a = answer_of(answers[at++]);
    EXPECT_TRUE(a.error) << a.text;
    EXPECT_NE(a.text.find(damage_text(c.table, c.file)), std::string::npos) << a.text;
  }
  EXPECT_EQ(answer_of(answers[at++]).text,
            "{\"table_name\":\"man_drop\",\"table_type\":\"DAMAGED\"}\n"
            "{\"table_name\":\"meta_insert\",\"table_type\":\"DAMAGED\"}\n");
  {
    std::map<std::string, std::string> descriptions;
    for (const auto& r : answers[at++].find("resources")->as_array()) {
      descriptions[r.find("name")->as_string()] = r.find("description")->as_string();
    }
    for (const char* t : {"man_insert", "meta_delete"}) {
      EXPECT_NE(descriptions["scratch." + std::string(t)].find("(DAMAGED: " + damage_text(t, damaged[t])),
                std::string::npos)
          << descriptions["scratch." + std::string(t)];
    }
  }
  for (const char* t : {"man_drop", "meta_drop"}) {
    SCOPED_TRACE(t);
    Answer refused = answer_of(answers[at++]);
    EXPECT_TRUE(refused.error);
    EXPECT_NE(
        refused.text.find(fmt::format("cannot create table 'scratch.{}': a damaged table of that name exists (", t) +
                          damage_text(t, damaged[t])),
        std::string::npos)
        << refused.text;
    for (int i = 0; i < 3; ++i) {
      Answer a = answer_of(answers[at++]);
      EXPECT_FALSE(a.error) << a.text;
    }
    EXPECT_EQ(answer_of(answers[at++]).text, "{\"id\":7}\n");
  }
  for (const char* t : {"man_select", "meta_select"}) {
    ++at;  // the copy
    EXPECT_EQ(answer_of(answers[at++]).text, "{\"n\":3}\n") << t;
  }

  // Put back, the files show every table as it was before the failed writes.
  for (const auto& c : cases) write_bytes(wh / c.file, c.bytes);
  json::Array counts;
  for (const auto& c : cases) counts.push_back(sql_step("SELECT count(*) AS n FROM scratch." + c.table));
  counts.push_back(sql_step("SELECT count(*) AS n FROM scratch.man_drop"));
  json::Array after = run_server(wh, std::move(counts));
  ASSERT_EQ(after.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answer_of(after[i]).text, "{\"n\":3}\n") << cases[i].table;
  }
  EXPECT_EQ(answer_of(after[cases.size()]).text, "{\"n\":1}\n");
}

// A metadata file damaged while the server has the table open fails each write and each
// change of the table's definition at its check before the commit point: nothing is
// committed (the newest manifest version, rows and columns seen after a restart).
TEST(DamagedTablesEndToEnd, MetadataDamagedWhileTheServerRunsFailsEachWriteBeforeItsCommit) {
  auto dir = base::TempDir::create("mcp-damage-");
  const fs::path wh = dir.path() / "wh";
  fs::create_directories(wh);
  json::Array setup = created_with_three_rows({"w"});
  setup.push_back(sql_step("ALTER TABLE scratch.w ADD COLUMN n INT"));
  setup.push_back(sql_step("CREATE INDEX w_id ON scratch.w (id)"));
  for (const auto& a : run_server(wh, std::move(setup))) ASSERT_FALSE(answer_of(a).error) << answer_of(a).text;
  const std::string file = newest_file(wh, wh / "scratch" / "w" / "metadata", ".metadata.json");
  const std::string bytes = read_bytes(wh / file);
  const std::string manifest = newest_file(wh, wh / "scratch" / "w" / "_manifest", ".json");

  json::Value damage_step;
  damage_step["damage"] = (wh / file).string();
  json::Array steps = {sql_step("SELECT count(*) AS n FROM scratch.w"), std::move(damage_step),
                       sql_step("INSERT INTO scratch.w VALUES (4, 4)"), ingest_step("scratch.w", 4),
                       sql_step("UPDATE scratch.w SET id = 5 WHERE id = 1"), sql_step("DELETE FROM scratch.w WHERE id = 1"),
                       sql_step("INSERT OVERWRITE scratch.w VALUES (9, 9)")};
  for (const char* change : {"ADD COLUMN extra BIGINT", "RENAME COLUMN n TO m", "DROP COLUMN n",
                             "ALTER COLUMN n TYPE BIGINT", "SET TBLPROPERTIES ('table_type' = 'node')",
                             "ADD PRIMARY KEY (id)", "ADD INDEX (n)", "DROP INDEX id",
                             "EXECUTE rollback_to_snapshot(snapshot_id => 2)"}) {
    steps.push_back(sql_step(fmt::format("ALTER TABLE scratch.w {}", change)));
  }
  steps.push_back(sql_step("CREATE INDEX w_n ON scratch.w (n)"));
  steps.push_back(sql_step("OPTIMIZE TABLE scratch.w"));
  json::Array answers = run_server(wh, std::move(steps));
  ASSERT_EQ(answers.size(), 18u);
  EXPECT_EQ(answer_of(answers[0]).text, "{\"n\":3}\n");
  for (std::size_t i = 2; i < answers.size(); ++i) {
    Answer a = answer_of(answers[i]);
    EXPECT_TRUE(a.error) << i << ": " << a.text;
    EXPECT_NE(a.text.find(damage_text("w", file)), std::string::npos) << i << ": " << a.text;
  }

  EXPECT_EQ(newest_file(wh, wh / "scratch" / "w" / "_manifest", ".json"), manifest);
  write_bytes(wh / file, bytes);
  json::Array after = run_server(
      wh, {sql_step("SELECT id FROM scratch.w ORDER BY id"),
           sql_step("SELECT column_name, data_type FROM information_schema.columns WHERE table_schema = 'scratch' AND "
                    "table_name = 'w' ORDER BY ordinal_position")});
  EXPECT_EQ(answer_of(after[0]).text, "{\"id\":1}\n{\"id\":2}\n{\"id\":3}\n");
  EXPECT_EQ(answer_of(after[1]).text,
            "{\"column_name\":\"id\",\"data_type\":\"Int64\"}\n{\"column_name\":\"n\",\"data_type\":\"Int32\"}\n");
}

// A step after the commit point that fails (here the Iceberg metadata directory made
// immutable, so no snapshot can be published) leaves the write (or rollback) committed: it answers
// its success with a warning naming what failed, and the rows are there after a
// restart. Skipped where the file system or the user cannot make a directory immutable.
TEST(DamagedTablesEndToEnd, AFailureAfterTheCommitPointIsAWarningBesideTheSuccess) {
  auto dir = base::TempDir::create("mcp-damage-");
  const fs::path wh = dir.path() / "wh";
  fs::create_directories(wh);
  for (const auto& a : run_server(wh, created_with_three_rows({"p"}))) ASSERT_FALSE(answer_of(a).error);
  const fs::path metadata = wh / "scratch" / "p" / "metadata";
  struct Mutable {
    fs::path dir;
    ~Mutable() { (void)e2e::command_output(fmt::format("chattr -i '{}' 2>/dev/null", dir.string())); }
  } restore{metadata};
  if (e2e::command_output(fmt::format("chattr +i '{}' 2>/dev/null", metadata.string())).status != 0) {
    GTEST_SKIP() << "chattr +i is not available here";
  }
  if (std::ofstream(metadata / "probe")) {
    fs::remove(metadata / "probe");
    GTEST_SKIP() << "an immutable directory still takes new files here";
  }

  // Each write committed on its call, so that each meets the failing step.
  json::Array answers = run_server(wh,
                                   {sql_step("INSERT INTO scratch.p VALUES (4)"), ingest_step("scratch.p", 5),
                                    sql_step("DELETE FROM scratch.p WHERE id = 1"),
                                    sql_step("ALTER TABLE scratch.p EXECUTE rollback(snapshot_id => 4)")},
                                   "0");
  ASSERT_EQ(answers.size(), 4u);
  const std::vector<std::string> firsts = {"{\"rows_affected\":1}\n", "Ingested 1 records into scratch.p.",
                                           "{\"rows_affected\":1}\n", "Success (no rows returned)."};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    Answer a = answer_of(answers[i]);
    EXPECT_FALSE(a.error) << i << ": " << a.text;
    EXPECT_EQ(a.text, firsts[i]);
    ASSERT_EQ(a.more.size(), 1u) << i;
    EXPECT_TRUE(a.more[0].starts_with("Warning: The write is committed (table version ")) << a.more[0];
    EXPECT_NE(a.more[0].find("), but publishing its Iceberg snapshot failed afterwards: "), std::string::npos)
        << a.more[0];
  }

  (void)e2e::command_output(fmt::format("chattr -i '{}'", metadata.string()));
  json::Array after = run_server(wh, {sql_step("SELECT id FROM scratch.p ORDER BY id")});
  // Rolled back to the version before the delete.
  EXPECT_EQ(answer_of(after[0]).text, "{\"id\":1}\n{\"id\":2}\n{\"id\":3}\n{\"id\":4}\n{\"id\":5}\n");
}


// A byte changed in a logged write that no commit holds yet (buffered writes, the
// server killed before their commit): the next server lists the table as damaged,
// naming the log file and the record, and never answers the changed value; with the
// file moved aside the table opens without that write.
TEST(DamagedTablesEndToEnd, ChangedLogRecordIsDamageNamingFileAndRecord) {
  auto dir = base::TempDir::create("mcp-damage-log-");
  const fs::path wh = dir.path() / "wh";
  fs::create_directories(wh);
  auto run = [&](json::Array steps, bool kill) {
    json::Value plan;
    plan["command"] = ZV_MCP_SERVER;
    plan["args"] = json::Value(json::Array{json::Value("--warehouse"), json::Value(wh.string())});
    plan["env"]["ROZU_FLUSH_IDLE_MS"] = "600000";
    plan["killAtEnd"] = kill;
    plan["steps"] = json::Value(std::move(steps));
    return e2e::run_sdk_plan(dir.path() / "log_plan.json", plan).find("answers")->as_array();
  };
  // Killed after each run: the first run's write stays in a log file of its own, the
  // second run's three writes share the next one.
  json::Array first{sql_step("CREATE TABLE scratch.w (name VARCHAR)"),
                    sql_step("INSERT INTO scratch.w VALUES ('A12001')")};
  for (const auto& a : run(std::move(first), true)) ASSERT_FALSE(answer_of(a).error) << answer_of(a).text;
  json::Array steps;
  for (const char* v : {"K12002", "M12003", "Z12005"}) {
    steps.push_back(sql_step(fmt::format("INSERT INTO scratch.w VALUES ('{}')", v)));
  }
  for (const auto& a : run(std::move(steps), true)) ASSERT_FALSE(answer_of(a).error) << answer_of(a).text;

  std::string changed;  // relative to the warehouse
  for (const auto& e : fs::recursive_directory_iterator(wh / "scratch" / "w")) {
    if (e.path().extension() != ".arrow") continue;
    std::string bytes = read_bytes(e.path());
    auto at = bytes.find("M12003");
    if (at == std::string::npos) continue;
    bytes[at] = 'L';
    write_bytes(e.path(), bytes);
    changed = fs::relative(e.path(), wh).string();
  }
  ASSERT_FALSE(changed.empty()) << "no log record holds the second write";

  const std::string select = "SELECT name FROM scratch.w ORDER BY name";
  auto answers = run({sql_step(select), ingest_step("scratch.w", 1),
                      sql_step("SELECT table_type FROM information_schema.tables WHERE table_name = 'w'")},
                     false);
  ASSERT_EQ(answers.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    Answer a = answer_of(answers[i]);
    EXPECT_TRUE(a.error) << a.text;
    EXPECT_NE(a.text.find(damage_text("w", changed) + "record 2 fails its checksum"), std::string::npos) << a.text;
    EXPECT_EQ(a.text.find("L12003"), std::string::npos) << a.text;
  }
  EXPECT_NE(answer_of(answers[2]).text.find("DAMAGED"), std::string::npos) << answer_of(answers[2]).text;

  // The loss accepted: the file moved aside, the other file's write is there.
  fs::rename(wh / changed, dir.path() / "aside.arrow");
  Answer after = answer_of(run({sql_step(select)}, false)[0]);
  EXPECT_FALSE(after.error) << after.text;
  EXPECT_NE(after.text.find("A12001"), std::string::npos) << after.text;
  EXPECT_EQ(after.text.find("K12002"), std::string::npos) << after.text;
  EXPECT_EQ(after.text.find("Z12005"), std::string::npos) << after.text;
  EXPECT_EQ(after.text.find("12003"), std::string::npos) << after.text;
}

// ---- Log files changed, cut or copied while no server ran, and lock files removed
// while one runs: the writes each server acknowledged, from one-row INSERTs kept in
// the log (ROZU_FLUSH_IDLE_MS) until a kill -9.

struct LogRun {
  fs::path dir;  // the test's directory
  fs::path wh;

  json::Value plan(json::Array steps, bool kill) const {
    json::Value plan;
    plan["command"] = ZV_MCP_SERVER;
    plan["args"] = json::Value(json::Array{json::Value("--warehouse"), json::Value(wh.string())});
    plan["env"]["ROZU_FLUSH_IDLE_MS"] = "600000";
    plan["killAtEnd"] = kill;
    plan["steps"] = json::Value(std::move(steps));
    return plan;
  }
  json::Array run(json::Array steps, bool kill) const {
    return e2e::run_sdk_plan(dir / "log_plan.json", plan(std::move(steps), kill)).find("answers")->as_array();
  }
  // `n` one-row INSERTs of "V<first>", "V<first + 1>", ... (5 digits each), answered
  // without error, then the server killed.
  void insert_and_kill(int first, int n, json::Array before = {}, json::Array after = {}) const {
    json::Array steps = std::move(before);
    for (int i = first; i < first + n; ++i) {
      steps.push_back(sql_step(fmt::format("INSERT INTO scratch.t VALUES ('V{:05}')", i)));
    }
    for (auto& a : after) steps.push_back(std::move(a));
    for (const auto& a : run(std::move(steps), true)) ASSERT_FALSE(answer_of(a).error) << answer_of(a).text;
  }
  // The table's log files, oldest first.
  std::vector<fs::path> log_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(wh / "scratch" / "t")) {
      if (e.path().extension() == ".arrow" && e.path().filename().string().starts_with("log_")) {
        out.push_back(e.path());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Where each message of a log file starts (the schema message first, then one message
// a record of these one-column text tables): the 8-byte boundaries holding the
// continuation marker, which the values (ASCII) and offsets never hold.
std::vector<std::size_t> message_starts(const std::string& bytes) {
  std::vector<std::size_t> out;
  for (std::size_t p = 0; p + 8 <= bytes.size(); p += 8) {
    if (bytes.compare(p, 4, "\xff\xff\xff\xff") == 0 && bytes.compare(p + 4, 4, std::string(4, '\0')) != 0) {
      out.push_back(p);
    }
  }
  return out;
}

// Each change that a crash cannot make is the table's damage naming the log file and
// the record, whatever the replay could still read around it; no acknowledged row
// is dropped with only a warning.
TEST(DamagedTablesEndToEnd, LogDamageAnywhereIsNamedWithItsFileAndRecord) {
  struct Case {
    const char* name;
    std::size_t record;  // the record named
    const char* reason;  // how its reason starts
  };
  const Case cases[] = {
      {"metadata length of a middle record", 5, "is cut short"},
      {"row count of the first record", 1, ""},
      {"a value after a checkpoint", 1, "fails its checksum"},
      {"cut at a record boundary of an older file", 3, "is missing: the file ends after 2 records (at byte "},
      {"cut inside a record of an older file", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = base::TempDir::create("mcp-log-damage-");
    LogRun r{dir.path(), dir.path() / "wh"};
    fs::create_directories(r.wh);
    const std::string name = c.name;
    json::Array create{sql_step("CREATE TABLE scratch.t (name VARCHAR)")};
    fs::path changed;
    if (name.starts_with("cut")) {
      // Two files: the first server's three writes, the second's two.
      r.insert_and_kill(1, 3, std::move(create));
      r.insert_and_kill(4, 2);
      auto files = r.log_files();
      ASSERT_EQ(files.size(), 2u);
      changed = files[0];
      std::string bytes = read_bytes(changed);
      auto starts = message_starts(bytes);
      ASSERT_EQ(starts.size(), 4u);
      bytes.resize(name.find("boundary") != std::string::npos ? starts[3] : starts[3] + 20);
      write_bytes(changed, bytes);
    } else if (name.find("checkpoint") != std::string::npos) {
      r.insert_and_kill(1, 20, std::move(create), json::Array{sql_step("ALTER TABLE scratch.t EXECUTE checkpoint")});
      auto files = r.log_files();
      ASSERT_EQ(files.size(), 1u);
      changed = files[0];
      std::string bytes = read_bytes(changed);
      auto at = bytes.find("V00007");
      ASSERT_NE(at, std::string::npos);
      bytes[at + 5] = '8';
      write_bytes(changed, bytes);
    } else {
      r.insert_and_kill(1, 10, std::move(create));
      auto files = r.log_files();
      ASSERT_EQ(files.size(), 1u);
      changed = files[0];
      std::string bytes = read_bytes(changed);
      auto starts = message_starts(bytes);
      ASSERT_EQ(starts.size(), 11u);
      if (c.record == 5) {
        bytes[starts[5] + 7] = static_cast<char>(bytes[starts[5] + 7] ^ 0x40);
      } else {
        // The first 8-byte field holding 1 in the record's header: its row count
        // (or the one column's length, which is the same number).
        std::size_t at = starts[1] + 8;
        const std::string one("\x01\0\0\0\0\0\0\0", 8);
        while (at < starts[2] && bytes.compare(at, 8, one) != 0) at += 8;
        ASSERT_LT(at, starts[2]);
        bytes[at] = '\x03';
      }
      write_bytes(changed, bytes);
    }
    const std::string file = fs::relative(changed, r.wh).string();
    auto answers = r.run({sql_step("SELECT count(*) AS n FROM scratch.t"),
                          sql_step("SELECT table_type FROM information_schema.tables WHERE table_name = 't'")},
                         false);
    ASSERT_EQ(answers.size(), 2u);
    Answer a = answer_of(answers[0]);
    EXPECT_TRUE(a.error) << a.text;
    EXPECT_NE(a.text.find(damage_text("t", file) + fmt::format("record {} {}", c.record, c.reason)),
              std::string::npos)
        << a.text;
    EXPECT_NE(answer_of(answers[1]).text.find("DAMAGED"), std::string::npos) << answer_of(answers[1]).text;
  }
}

// A log file copied under a second log file name replays once: its records carry the
// transactions the first file already gave.
TEST(DamagedTablesEndToEnd, ACopiedLogFileReplaysOnce) {
  auto dir = base::TempDir::create("mcp-log-copy-");
  LogRun r{dir.path(), dir.path() / "wh"};
  fs::create_directories(r.wh);
  r.insert_and_kill(1, 5, {sql_step("CREATE TABLE scratch.t (name VARCHAR)")});
  auto files = r.log_files();
  ASSERT_EQ(files.size(), 1u);
  std::string copy = files[0].filename().string();
  copy.replace(copy.size() - std::string("00000000.arrow").size(), 8, "00000099");
  fs::copy_file(files[0], files[0].parent_path() / copy);
  const std::string count = "SELECT count(*) AS n, count(DISTINCT name) AS d FROM scratch.t";
  auto answers = r.run({sql_step(count), sql_step("INSERT INTO scratch.t VALUES ('V00006')")}, false);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_NE(answer_of(answers[0]).text.find(R"({"n":5,"d":5})"), std::string::npos) << answer_of(answers[0]).text;
  // Committed once, by the server that replayed it.
  Answer after = answer_of(r.run({sql_step(count)}, false)[0]);
  EXPECT_NE(after.text.find(R"({"n":6,"d":6})"), std::string::npos) << after.text;
}

// A log file of another table copied into this table's log is this table's damage
// naming the file, not replayed into it: the other table's rows never appear here.
TEST(DamagedTablesEndToEnd, ALogFileOfAnotherTableIsRefused) {
  auto dir = base::TempDir::create("mcp-log-foreign-");
  LogRun r{dir.path(), dir.path() / "wh"};
  fs::create_directories(r.wh);
  json::Array steps;
  for (const char* t : {"t", "u"}) {
    steps.push_back(sql_step(fmt::format("CREATE TABLE scratch.{} (v VARCHAR)", t)));
    for (int i = 0; i < 3; ++i) steps.push_back(sql_step(fmt::format("INSERT INTO scratch.{0} VALUES ('{0}')", t)));
  }
  for (const auto& a : r.run(std::move(steps), true)) ASSERT_FALSE(answer_of(a).error) << answer_of(a).text;
  std::vector<fs::path> theirs;
  for (const auto& e : fs::directory_iterator(r.wh / "scratch" / "u" / "_wal")) {
    if (e.path().extension() == ".arrow") theirs.push_back(e.path());
  }
  ASSERT_EQ(theirs.size(), 1u);
  const fs::path copied = r.wh / "scratch" / "t" / "_wal" / "log_99999999999999999999_00000000.arrow";
  fs::copy_file(theirs[0], copied);
  auto answers = r.run({sql_step("SELECT v, count(*) AS n FROM scratch.t GROUP BY v"),
                        sql_step("SELECT v, count(*) AS n FROM scratch.u GROUP BY v"),
                        sql_step("SELECT table_type FROM information_schema.tables WHERE table_name = 't'")},
                       false);
  ASSERT_EQ(answers.size(), 3u);
  Answer t = answer_of(answers[0]);
  EXPECT_TRUE(t.error) << t.text;
  EXPECT_NE(t.text.find(damage_text("t", fs::relative(copied, r.wh).string()) + "it belongs to another table: uuid:"),
            std::string::npos)
      << t.text;
  EXPECT_EQ(answer_of(answers[1]).text, "{\"v\":\"u\",\"n\":3}\n");
  EXPECT_NE(answer_of(answers[2]).text.find("DAMAGED"), std::string::npos) << answer_of(answers[2]).text;
}

// A server started while another holds buffered writes in the table's log, after
// the lock files were removed by hand, neither replays the other's log nor removes
// it: each row is committed once, by the server that wrote it.
TEST(DamagedTablesEndToEnd, ASecondServerAfterTheLockFilesWereRemovedNeitherDoublesNorLosesARow) {
  auto dir = base::TempDir::create("mcp-log-locks-");
  LogRun r{dir.path(), dir.path() / "wh"};
  fs::create_directories(r.wh);
  json::Array steps{sql_step("CREATE TABLE scratch.t (name VARCHAR)")};
  for (int i = 1; i <= 10; ++i) steps.push_back(sql_step(fmt::format("INSERT INTO scratch.t VALUES ('A{:05}')", i)));
  json::Value remove_log_lock;
  remove_log_lock["remove"] = (r.wh / "scratch" / "t" / "_wal" / "open.lock").string();
  steps.push_back(remove_log_lock);
  json::Value remove_servers_lock;
  remove_servers_lock["remove"] = (r.wh / ".servers.lock").string();
  steps.push_back(remove_servers_lock);
  json::Value second;
  second["server"] = r.plan({sql_step("INSERT INTO scratch.t VALUES ('B00001')")}, false);
  second["server"]["env"]["ROZU_FLUSH_IDLE_MS"] = "0";
  steps.push_back(second);
  steps.push_back(sql_step("INSERT INTO scratch.t VALUES ('A00011')"));
  auto answers = r.run(std::move(steps), false);
  ASSERT_EQ(answers.size(), 15u);
  for (const auto& a : answers) {
    if (a.is_null()) continue;
    if (const json::Value* inner = a.find("answers")) {
      for (const auto& b : inner->as_array()) EXPECT_FALSE(answer_of(b).error) << answer_of(b).text;
      continue;
    }
    EXPECT_FALSE(answer_of(a).error) << answer_of(a).text;
  }
  Answer after = answer_of(
      r.run({sql_step("SELECT count(*) AS n, count(DISTINCT name) AS d FROM scratch.t")}, false)[0]);
  EXPECT_NE(after.text.find(R"({"n":12,"d":12})"), std::string::npos) << after.text;
}

// An ingest_file whose log records fail to be written (the server's file size limit,
// as a full disk fails them) is answered as failed and leaves none of its records in
// the log, nor any log file after its answer; the acknowledged write before it stays.
TEST(DamagedTablesEndToEnd, AFailedIngestLeavesNoLogRecordsBehind) {
  auto dir = base::TempDir::create("mcp-log-full-");
  LogRun r{dir.path(), dir.path() / "wh"};
  fs::create_directories(r.wh);
  {
    std::ofstream small(dir.path() / "small.csv");
    small << "id,name\n1,a\n2,b\n";
    std::ofstream big(dir.path() / "big.csv");
    big << "id,name\n";
    for (int i = 0; i < 400000; ++i) big << i << ",name_" << std::setw(8) << std::setfill('0') << i << "_padding\n";
  }
  auto ingest = [&](const char* file) {
    json::Value step;
    step["tool"] = "ingest_file";
    step["arguments"]["table_name"] = "scratch.t";
    step["arguments"]["file_path"] = (dir.path() / file).string();
    return step;
  };
  json::Value wait;
  wait["wait"] = 2000;
  json::Value plan = r.plan({ingest("small.csv"), ingest("big.csv"), wait}, true);
  // Files past 4 MiB cannot be written (a signal ignored is ignored after exec too).
  plan["command"] = "/bin/sh";
  plan["args"] = json::Value(json::Array{
      json::Value("-c"),
      json::Value(fmt::format("trap '' XFSZ; ulimit -f 8192; exec '{}' --warehouse '{}' --file-root '{}'", ZV_MCP_SERVER,
                              r.wh.string(), dir.path().string()))});
  auto answers = e2e::run_sdk_plan(dir.path() / "full_plan.json", plan).find("answers")->as_array();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_FALSE(answer_of(answers[0]).error) << answer_of(answers[0]).text;
  Answer failed = answer_of(answers[1]);
  EXPECT_TRUE(failed.error) << failed.text;
  EXPECT_NE(failed.text.find("WAL write failed"), std::string::npos) << failed.text;
  // The first write's file alone, holding its one record.
  auto files = r.log_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(message_starts(read_bytes(files[0])).size(), 2u);
  Answer after = answer_of(r.run({sql_step("SELECT count(*) AS n FROM scratch.t")}, false)[0]);
  EXPECT_NE(after.text.find(R"({"n":2})"), std::string::npos) << after.text;
}

}  // namespace
