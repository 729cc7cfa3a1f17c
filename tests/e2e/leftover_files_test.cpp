// The built program leaves nothing on disk but what it committed: a write that fails
// for want of space, a stop by SIGTERM or SIGINT in the middle of a large ingest or of
// an index build, an index build overtaken by DROP TABLE or by the end of the input;
// and it writes nothing into folders it has no business in (tables of read-only or
// hidden schemas, another table named by a copied manifest).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "command_output.h"
#include "platform/base/temp_dir.h"
#include "platform/json/json.h"

namespace leftover_files {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string tool_call(const std::string& id, const std::string& name, json::Value arguments) {
  json::Value line;
  line["jsonrpc"] = "2.0";
  line["id"] = id;
  line["method"] = "tools/call";
  line["params"]["name"] = name;
  line["params"]["arguments"] = std::move(arguments);
  return json::to_compact(line);
}

std::string sql_call(const std::string& id, const std::string& query) {
  json::Value args;
  args["query"] = query;
  return tool_call(id, "execute_sql", std::move(args));
}

std::string ingest_call(const std::string& id, const fs::path& file, const std::string& table) {
  json::Value args;
  args["file_path"] = file.string();
  args["table_name"] = table;
  return tool_call(id, "ingest_file", std::move(args));
}

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

// `script` run by bash, with SERVER, WH, FILES and D (the test's directory) set.
Outcome run_script(const fs::path& dir, const std::string& script) {
  std::ofstream(dir / "run.sh", std::ios::binary)
      << fmt::format(
             "SERVER='{}'\nWH='{}'\nFILES='{}'\nD='{}'\nexport NO_COLOR=1\n"
             "unset ROZU_WAREHOUSE ROZU_EMBEDDING_URL ROZU_MCP_CONFIG\n",
             ZV_MCP_SERVER, (dir / "wh").string(), (dir / "files").string(), dir.string())
      << script;
  auto [text, status, started] = e2e::command_output(fmt::format("bash '{}'", (dir / "run.sh").string()));
  EXPECT_TRUE(started);
  return {text, read_text(dir / "err.txt"), status};
}

// The server fed `lines` on its standard input, after the shell lines `limits`.
Outcome serve(const fs::path& dir, const std::vector<std::string>& lines, const std::string& limits = "") {
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  std::ofstream(dir / "in.txt", std::ios::binary) << input;
  return run_script(dir, limits +
                             "\"$SERVER\" --warehouse \"$WH\" --file-root \"$FILES\" < \"$D/in.txt\" 2> "
                             "\"$D/err.txt\"\n");
}

// The answer with id `id` among the answer lines `out`.
json::Value answer(const std::string& out, const std::string& id) {
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    json::Value line = json::parse(out.substr(start, end - start));
    const json::Value* got = line.find("id");
    if (got != nullptr && got->is_string() && got->as_string() == id) return line;
    start = end + 1;
  }
  return json::Value();
}

std::string text_of(const json::Value& answer) {
  const json::Value* result = answer.find("result");
  const json::Value* content = result ? result->find("content") : nullptr;
  if (content == nullptr || !content->is_array() || content->as_array().empty()) return json::to_compact(answer);
  const json::Value* text = content->as_array()[0].find("text");
  return text && text->is_string() ? text->as_string() : json::to_compact(answer);
}

bool is_error(const json::Value& answer) {
  if (answer.find("error") != nullptr) return true;
  const json::Value* result = answer.find("result");
  const json::Value* flag = result ? result->find("isError") : nullptr;
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

// The regular files below `dir`, relative to it.
std::set<std::string> files_below(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

// Every entry below `dir` (relative to it) with its kind, modification time and, for a
// file, its size and a hash of its bytes: equal states mean nothing was written there,
// not even a file made and removed again (that moves its folder's time).
std::map<std::string, std::string> folder_state(const fs::path& dir) {
  std::map<std::string, std::string> out;
  auto describe = [](const fs::path& path) {
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    auto time = fs::last_write_time(path, ec).time_since_epoch().count();
    std::string text = fmt::format("{} {}", static_cast<int>(status.type()), time);
    if (status.type() == fs::file_type::regular) {
      std::string bytes = read_text(path);
      text += fmt::format(" {} {:x}", bytes.size(), std::hash<std::string>{}(bytes));
    }
    return text;
  };
  out["."] = describe(dir);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out[fs::relative(it->path(), dir).string()] = describe(it->path());
  }
  return out;
}

// The entries of two folder states that differ, for the failure message.
std::string state_change(const std::map<std::string, std::string>& before,
                         const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [path, text] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      out += "gone: " + path + "\n";
    } else if (it->second != text) {
      out += "changed: " + path + "\n";
    }
  }
  for (const auto& [path, text] : after) {
    if (before.count(path) == 0) out += "new: " + path + "\n";
  }
  return out;
}

// The SQL of a table of `rows` rows of 32 random floats each.
std::string vector_rows(const std::string& table, int rows) {
  std::string values;
  for (int i = 0; i < 32; ++i) values += std::string(i == 0 ? "" : ", ") + "CAST(random() AS FLOAT)";
  return fmt::format("INSERT INTO {} SELECT generate_series, [{}] FROM generate_series(1, {})", table, values, rows);
}

// The data files below `table` that have no index bundle beside them ("<segment>.puffin"
// from the write, "<segment>.bf-<id>.puffin" from CREATE INDEX over a segment written
// before it).
std::vector<std::string> segments_without_bundle(const fs::path& table) {
  std::vector<std::string> out;
  const std::set<std::string> files = files_below(table);
  for (const auto& file : files) {
    if (!file.starts_with("seg_") || !file.ends_with(".parquet")) continue;
    const std::string prefix = file.substr(0, file.size() - 8) + ".";
    bool bundled = std::any_of(files.begin(), files.end(),
                               [&](const std::string& f) { return f.starts_with(prefix) && f.ends_with(".puffin"); });
    if (!bundled) out.push_back(file);
  }
  return out;
}

// A CSV file of `rows` rows (id, body), about 64 bytes each.
void write_csv(const fs::path& path, std::size_t rows) {
  std::ofstream out(path, std::ios::binary);
  out << "id,body\n";
  for (std::size_t i = 0; i < rows; ++i) {
    out << fmt::format("{},row {} of the file with some words to index {}\n", i, i, i * 7919 % 100003);
  }
}

constexpr std::size_t kBigRows = 1'600'000;  // about 100 MB of CSV

fs::path prepared_dir(const base::TempDir& temp) {
  fs::create_directories(temp.path() / "wh");
  fs::create_directories(temp.path() / "files");
  return temp.path();
}

TEST(LeftoverFiles, AnIngestThatRunsOutOfSpaceLeavesNoFileBehind) {
  base::TempDir temp = base::TempDir::create("leftover-space-");
  const fs::path dir = prepared_dir(temp);
  // ingest_file adds the column "path".
  Outcome setup = serve(dir, {sql_call("1", "CREATE TABLE scratch.t (id BIGINT, body VARCHAR, path VARCHAR)"),
                              sql_call("2", "INSERT INTO scratch.t VALUES (0, 'first', 'p')")});
  ASSERT_FALSE(is_error(answer(setup.out, "2"))) << setup.out << setup.err;
  const fs::path table = dir / "wh" / "scratch" / "t";
  const std::set<std::string> before = files_below(table);
  // Rows enough to be streamed into data files as they are read, and no file may grow
  // past 2 MiB: the ingest's first data file cannot be written whole, as on a full
  // disk.
  write_csv(dir / "files" / "rows.csv", kBigRows);
  Outcome full =
      serve(dir, {ingest_call("3", dir / "files" / "rows.csv", "scratch.t")}, "trap '' XFSZ\nulimit -f 2048\n");
  json::Value failed = answer(full.out, "3");
  ASSERT_TRUE(is_error(failed)) << full.out << full.err;
  // Of what the server wrote into the table's folder only its log may stay; none of
  // the ingest's data files, whole or partial.
  for (const auto& file : files_below(table)) {
    if (before.count(file) != 0 || file.starts_with("_wal/")) continue;
    ADD_FAILURE() << "left behind: " << file << "\n" << text_of(failed);
  }
  Outcome after = serve(dir, {sql_call("4", "SELECT count(*) AS n FROM scratch.t")});
  EXPECT_EQ(text_of(answer(after.out, "4")), "{\"n\":1}\n") << after.err;
}

TEST(LeftoverFiles, AStopSignalDuringALargeIngestEndsCleanly) {
  constexpr std::size_t kRows = kBigRows;
  for (const char* signal : {"TERM", "INT"}) {
    SCOPED_TRACE(signal);
    base::TempDir temp = base::TempDir::create("leftover-signal-");
    const fs::path dir = prepared_dir(temp);
    write_csv(dir / "files" / "big.csv", kRows);
    std::ofstream(dir / "in.txt", std::ios::binary)
        << ingest_call("1", dir / "files" / "big.csv", "scratch.big") << "\n";
    // The signal comes once the ingest has written its first data file; the input
    // stays open.
    Outcome stopped = run_script(dir, fmt::format(R"(mkfifo "$D/pipe"
"$SERVER" --warehouse "$WH" --file-root "$FILES" < "$D/pipe" > "$D/out.txt" 2> "$D/err.txt" &
pid=$!
exec 3> "$D/pipe"
cat "$D/in.txt" >&3
for i in $(seq 1 6000); do
  ls "$WH"/scratch/big/seg_* > /dev/null 2>&1 && break
  kill -0 $pid 2> /dev/null || break
  sleep 0.01
done
kill -{} $pid
# A server that never ends is ended, and fails the test.
( sleep 120; kill -KILL $pid ) > /dev/null 2>&1 &
guard=$!
wait $pid
echo "status=$?"
kill $guard 2> /dev/null
exec 3>&-
)",
                                                  signal));
    EXPECT_EQ(stopped.out, "status=0\n") << stopped.err;
    const fs::path table = dir / "wh" / "scratch" / "big";
    if (fs::exists(table)) {
      // The ingest reached its commit point first: the table is whole.
      Outcome read = serve(dir, {sql_call("2", "SELECT count(*) AS n FROM scratch.big")});
      EXPECT_EQ(text_of(answer(read.out, "2")), fmt::format("{{\"n\":{}}}\n", kRows)) << read.err;
    } else {
      // Rolled back: no file of it anywhere in the warehouse's schemas.
      EXPECT_EQ(files_below(dir / "wh" / "scratch"), std::set<std::string>{});
    }
    for (const auto& file : files_below(dir / "wh")) EXPECT_FALSE(file.ends_with(".tmp")) << file;
  }
}

TEST(LeftoverFiles, DropTableBeforeItsIndexBuildEndsLeavesNoFile) {
  base::TempDir temp = base::TempDir::create("leftover-drop-");
  const fs::path dir = prepared_dir(temp);
  constexpr int kTables = 12;
  std::vector<std::string> lines;
  for (int i = 0; i < kTables; ++i) {
    std::string t = fmt::format("scratch.d{}", i);
    lines.push_back(sql_call(fmt::format("c{}", i), "CREATE TABLE " + t + " (id BIGINT, body VARCHAR)"));
    lines.push_back(
        sql_call(fmt::format("i{}", i), "INSERT INTO " + t +
                                            " SELECT generate_series, 'row ' || CAST(generate_series AS VARCHAR) || "
                                            "' of words' FROM generate_series(1, 20000)"));
    // The index of the rows is built in the background; the drop comes at once.
    lines.push_back(sql_call(fmt::format("x{}", i), "CREATE INDEX ON " + t + " (body) USING bm25"));
    lines.push_back(sql_call(fmt::format("d{}", i), "DROP TABLE " + t));
  }
  Outcome run = serve(dir, lines);
  for (int i = 0; i < kTables; ++i) {
    for (const char* step : {"i", "x", "d"}) {
      EXPECT_FALSE(is_error(answer(run.out, fmt::format("{}{}", step, i)))) << run.out;
    }
    // The server has ended, so every background build has run.
    const fs::path table = dir / "wh" / "scratch" / fmt::format("d{}", i);
    EXPECT_FALSE(fs::exists(table)) << table << ": " << fmt::format("{}", fmt::join(files_below(table), ", "));
  }
}

TEST(LeftoverFiles, AStopSignalDuringAnIndexBuildLeavesNoUnnamedFileAndTheIndexIsThereAfterARestart) {
  base::TempDir temp = base::TempDir::create("leftover-index-stop-");
  const fs::path dir = prepared_dir(temp);
  Outcome setup = serve(dir, {sql_call("1", "CREATE TABLE scratch.v (id BIGINT, e FLOAT[32])"),
                              sql_call("2", vector_rows("scratch.v", 150000))});
  ASSERT_FALSE(is_error(answer(setup.out, "2"))) << setup.out << setup.err;
  std::ofstream(dir / "in.txt", std::ios::binary)
      << sql_call("3", "CREATE INDEX vi ON scratch.v USING hnsw (e)") << "\n";
  // The signal comes once the call is answered: the build runs in the background then.
  Outcome stopped = run_script(dir, R"(mkfifo "$D/pipe"
"$SERVER" --warehouse "$WH" --file-root "$FILES" < "$D/pipe" > "$D/out.txt" 2> "$D/err.txt" &
pid=$!
exec 3> "$D/pipe"
cat "$D/in.txt" >&3
for i in $(seq 1 6000); do
  grep -q '"id":"3"' "$D/out.txt" 2> /dev/null && break
  kill -0 $pid 2> /dev/null || break
  sleep 0.01
done
kill -TERM $pid
( sleep 120; kill -KILL $pid ) > /dev/null 2>&1 &
guard=$!
wait $pid
echo "status=$?"
kill $guard 2> /dev/null
exec 3>&-
)");
  EXPECT_EQ(stopped.out, "status=0\n") << stopped.err;
  const fs::path table = dir / "wh" / "scratch" / "v";
  for (const auto& file : files_below(table)) {
    EXPECT_FALSE(file.ends_with(".tmp.vec.bin") || file.find(".cluster_") != std::string::npos) << file;
  }
  // Every file the stop left is named by a version: aged past the floor, none is an
  // orphan. The start after it builds what the stop kept from being built, and the
  // end of the input waits for that.
  const std::set<std::string> left = files_below(table);
  run_script(dir, "find \"$WH\" -exec touch -h -d '2 hours ago' {} +\n");
  Outcome restarted = serve(dir, {sql_call("4", "ALTER TABLE scratch.v EXECUTE remove_orphan_files(older_than_ms => "
                                                "3600000)")});
  ASSERT_FALSE(is_error(answer(restarted.out, "4"))) << restarted.out << restarted.err;
  const std::set<std::string> after = files_below(table);
  for (const auto& file : left) EXPECT_EQ(after.count(file), 1u) << "an unnamed file was left: " << file;
  EXPECT_EQ(segments_without_bundle(table), std::vector<std::string>{}) << fmt::format("{}", fmt::join(after, ", "));
  // Those bundles are named: another aged removal keeps them.
  run_script(dir, "find \"$WH\" -exec touch -h -d '2 hours ago' {} +\n");
  Outcome again = serve(dir, {sql_call("5", "ALTER TABLE scratch.v EXECUTE remove_orphan_files(older_than_ms => "
                                            "3600000)"),
                              sql_call("6", "SELECT count(*) AS n FROM scratch.v")});
  EXPECT_EQ(text_of(answer(again.out, "6")), "{\"n\":150000}\n") << again.err;
  EXPECT_EQ(files_below(table), after);
}

TEST(LeftoverFiles, TheEndOfTheInputDuringAnIndexBuildWaitsForItAndDetachesNothing) {
  base::TempDir temp = base::TempDir::create("leftover-index-end-");
  const fs::path dir = prepared_dir(temp);
  Outcome run = serve(dir, {sql_call("1", "CREATE TABLE scratch.v (id BIGINT, e FLOAT[32])"),
                            sql_call("2", vector_rows("scratch.v", 60000)),
                            sql_call("3", "CREATE INDEX vi ON scratch.v USING hnsw (e)")});
  ASSERT_FALSE(is_error(answer(run.out, "3"))) << run.out << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err.find("pending background tasks"), std::string::npos) << run.err;
  const fs::path table = dir / "wh" / "scratch" / "v";
  for (const auto& file : files_below(dir / "wh")) {
    EXPECT_FALSE(file.ends_with(".tmp") || file.ends_with(".bin")) << file;
  }
  EXPECT_EQ(segments_without_bundle(table), std::vector<std::string>{})
      << fmt::format("{}", fmt::join(files_below(table), ", "));
}

TEST(LeftoverFiles, AServerWritesNothingIntoTablesOfReadOnlyOrHiddenSchemas) {
  base::TempDir temp = base::TempDir::create("leftover-readonly-");
  const fs::path dir = prepared_dir(temp);
  Outcome setup = serve(dir, {sql_call("1", "CREATE TABLE scratch.t (id BIGINT, body VARCHAR)"),
                              sql_call("2", "INSERT INTO scratch.t SELECT generate_series, 'row ' || "
                                            "CAST(generate_series AS VARCHAR) FROM generate_series(1, 5000)"),
                              sql_call("3", "CREATE INDEX ON scratch.t (body) USING bm25"),
                              sql_call("4", "DELETE FROM scratch.t WHERE id <= 10")});
  ASSERT_FALSE(is_error(answer(setup.out, "4"))) << setup.out << setup.err;
  // The table becomes ro.t and hid.t, without a log directory (as a copy of the table
  // or a table of another writer has none) and with a stray file no version names;
  // everything three days old, past every age floor.
  Outcome moved = run_script(dir, R"(mkdir -p "$WH/ro" "$WH/hid"
cp -a "$WH/scratch/t" "$WH/hid/t"
mv "$WH/scratch/t" "$WH/ro/t"
rm -rf "$WH/ro/t/_wal" "$WH/hid/t/_wal"
echo stray > "$WH/ro/t/seg_stray.parquet"
echo stray > "$WH/hid/t/seg_stray.parquet"
printf '{"readwrite_schemas": ["scratch"], "readonly_schemas": ["ro"], "no_access_schemas": ["hid"]}' > "$WH/.vedirivire-policy.json"
find "$WH" -exec touch -h -d '3 days ago' {} +
echo done
)");
  ASSERT_EQ(moved.out, "done\n");
  const auto ro_before = folder_state(dir / "wh" / "ro");
  const auto hid_before = folder_state(dir / "wh" / "hid");
  Outcome used = serve(dir, {sql_call("5", "SELECT count(*) AS n FROM ro.t"),
                             sql_call("6", "SELECT id FROM ro.t ORDER BY bm25_score(body, 'row 7') DESC LIMIT 3"),
                             sql_call("7", "CREATE TABLE scratch.w AS SELECT * FROM ro.t"),
                             sql_call("8", "SELECT count(*) AS n FROM hid.t")});
  EXPECT_EQ(text_of(answer(used.out, "5")), "{\"n\":4990}\n") << used.out << used.err;
  EXPECT_FALSE(is_error(answer(used.out, "7"))) << used.out;
  EXPECT_TRUE(is_error(answer(used.out, "8"))) << used.out;
  EXPECT_EQ(state_change(ro_before, folder_state(dir / "wh" / "ro")), "");
  EXPECT_EQ(state_change(hid_before, folder_state(dir / "wh" / "hid")), "");
}

TEST(LeftoverFiles, AWriteThroughACopiedManifestTouchesNoOtherTablesFolder) {
  base::TempDir temp = base::TempDir::create("leftover-copied-manifest-");
  const fs::path dir = prepared_dir(temp);
  Outcome setup = serve(dir, {sql_call("1", "CREATE TABLE scratch.a (id BIGINT, body VARCHAR)"),
                              sql_call("2", "INSERT INTO scratch.a VALUES (1, 'one'), (2, 'two')"),
                              sql_call("3", "CREATE TABLE scratch.b (id BIGINT, body VARCHAR)"),
                              sql_call("4", "INSERT INTO scratch.b VALUES (5, 'five')")});
  ASSERT_FALSE(is_error(answer(setup.out, "4"))) << setup.out << setup.err;
  // b's versions become copies of a's, naming a's files; all of it three days old.
  Outcome copied = run_script(dir, R"(rm -rf "$WH/scratch/b/_manifest"
cp -a "$WH/scratch/a/_manifest" "$WH/scratch/b/_manifest"
find "$WH" -exec touch -h -d '3 days ago' {} +
echo done
)");
  ASSERT_EQ(copied.out, "done\n");
  const auto a_before = folder_state(dir / "wh" / "scratch" / "a");
  Outcome used = serve(dir, {sql_call("5", "INSERT INTO scratch.b VALUES (7, 'seven')"),
                             sql_call("6", "DELETE FROM scratch.b WHERE id = 1"),
                             sql_call("7", "UPDATE scratch.b SET body = 'x' WHERE id = 2"),
                             sql_call("8", "VACUUM scratch.b"),
                             sql_call("9", "ALTER TABLE scratch.b EXECUTE remove_orphan_files(older_than_ms => "
                                           "3600000)"),
                             sql_call("10", "DROP TABLE scratch.b")},
                       "export ROZU_FLUSH_IDLE_MS=0\n");
  EXPECT_FALSE(is_error(answer(used.out, "5"))) << used.out << used.err;
  EXPECT_EQ(state_change(a_before, folder_state(dir / "wh" / "scratch" / "a")), "") << used.out;
  Outcome read = serve(dir, {sql_call("11", "SELECT count(*) AS n FROM scratch.a")});
  EXPECT_EQ(text_of(answer(read.out, "11")), "{\"n\":2}\n") << read.err;
}

}  // namespace
}  // namespace leftover_files
