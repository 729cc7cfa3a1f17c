// The server's ingest roads: files and folders, staged pieces and records.

#include "server/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <initializer_list>
#include <set>

#include <sys/resource.h>

#include <csignal>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "contrib/ingest_formats/fixtures.h"
#include "core/cache/disk_cache.h"
#include "platform/arrow/type.h"
#include "ingest/file_ingest.h"
#include "ingest/ingest_formats.h"
#include "ingest/record_columns.h"
#include "ingest/staging.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/engine/sql/parser.h"
#include "platform/json/json.h"
#include "platform/object_store/local.h"
#include "platform/runtime/runtime.h"
#include "server/protocol.h"
#include "server/session.h"
#include "server/tools.h"
#include "support/scoped_env.h"

#include "server_fixture.h"

namespace zirodovodora_mcp {
namespace {

using test_support::ScopedEnv;

TEST_F(ServerTest, IngestFileRoutesAndNames) {
  auto write = [&](const std::string& name, const std::string& bytes) {
    auto p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  };
  auto args = [](const std::string& path, std::string_view extra = "") {
    json::Value a = json::parse(extra.empty() ? "{}" : extra);
    a["file_path"] = path;
    return json::to_compact(a);
  };
  EXPECT_EQ(error_text("ingest_file", "{}"),
            "Invalid arguments for ingest_file: missing required argument 'file_path' (a string).");
  EXPECT_TRUE(error_text("ingest_file", R"({"file_path":"s3://b/x.txt"})").starts_with("MCP storage is locked"));
  std::string missing = (dir_.path() / "nope.txt").string();
  EXPECT_EQ(error_text("ingest_file", args(missing, R"({"table_name":"public.t"})")), "File not found: " + missing);
  // A device or a pipe would never end or would block the server.
  std::string fifo = (dir_.path() / "pipe.txt").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_text("ingest_file", args(fifo, R"({"table_name":"public.t"})")), "Not a regular file: " + fifo);
  EXPECT_EQ(error_text("ingest_file", args("/dev/zero", R"({"table_name":"public.t"})")),
            "MCP file access denied: file_path '/dev/zero' resolves to '/dev/zero' under /dev; /proc, /sys and /dev "
            "are never reachable through file tools");

  std::string report = write("Q3 Report-final.txt", "line one\nline two\n");
  EXPECT_EQ(ok_text("ingest_file", args(report)),
            "Ingested 1 records from '" + report + "' into scratch.q3_report_final.");
  std::string dotted = write("notes.old.md", "x\n");
  EXPECT_TRUE(error_text("ingest_file", args(dotted)).starts_with("MCP write denied: schema 'notes' is not in allowed"));

  std::string rows = write("rows.json", R"([{"a":1},{"a":2,"b":"x"}])");
  EXPECT_EQ(ok_text("ingest_file", args(rows, R"({"table_name":" from_json "})")),
            "Ingested 2 records from '" + rows + "' into scratch.from_json.");
  // JSON that gives no records says why instead of answering "0 records".
  std::string scalar = write("five.json", "5");
  EXPECT_EQ(error_text("ingest_file", args(scalar)),
            "Error reading JSON from '" + scalar +
                "': its top level is a number; ingest_file takes a JSON array of records or one object (a .jsonl "
                "file takes one value per line)");
  EXPECT_TRUE(error_text("execute_sql", R"({"query":"SELECT * FROM scratch.five"})").starts_with("Error executing SQL"));
  std::string broken = write("broken.json", R"([{"a":1},)");
  EXPECT_TRUE(error_text("ingest_file", args(broken)).starts_with("Error reading JSON from '" + broken + "': "));
  EXPECT_TRUE(error_text("execute_sql", R"({"query":"SELECT * FROM scratch.broken"})").starts_with("Error executing SQL"));
  // Lines of JSON Lines that are not JSON are left out and counted.
  std::string lines = write("events.jsonl", "{\"e\":1}\n\nnot json\n{\"e\":2}\n{oops\n");
  std::string answer = ok_text("ingest_file", args(lines));
  EXPECT_TRUE(answer.starts_with("Ingested 2 records from '" + lines +
                                 "' into scratch.events. Skipped 2 lines that are not JSON (the first: line 3: "))
      << answer;
  EXPECT_NE(answer.find("(the first: line 3: expected ident at column 2)."), std::string::npos) << answer;
  std::string chunks = write("chunks.txt", "one line\n");
  EXPECT_EQ(ok_text("ingest_file", args(chunks, R"({"embed_chunks":true})")),
            "Ingested 1 records from '" + chunks +
                "' into scratch.chunks. Chunks were not embedded: no embedding service is set (ROZU_EMBEDDING_URL).");
  std::string empty = write("empty.txt", "");
  EXPECT_EQ(ok_text("ingest_file", args(empty)),
            "Ingested 0 records: '" + empty + "' holds no records, so nothing was written to scratch.empty.");
  std::string image = write("pixel.JPG", std::string("\xff\xd8\xff", 3));
  EXPECT_EQ(ok_text("ingest_file", args(image)), "Ingested 1 records from '" + image + "' into scratch.pixel.");
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT format, content, size_bytes FROM scratch.pixel"})"),
            "{\"format\":\"jpg\",\"content\":\"data:image/jpeg;base64,/9j/\",\"size_bytes\":3}\n");
  // Text that is not UTF-8 is a tool error naming the file; so is a folder without files.
  std::string latin = write("latin.txt", "caf\xe9\n");
  EXPECT_TRUE(error_text("ingest_file", args(latin)).starts_with("Error reading '" + latin + "': "));
  // A binary file under a name of no format it reads (a Parquet export) says it is not text.
  std::string parquet = write("export.parquet", std::string("PAR1\x15\x04\x15\x60\x00\xff", 10));
  EXPECT_EQ(error_text("ingest_file", args(parquet)),
            "Error reading '" + parquet +
                "': stream did not contain valid UTF-8: the file is not text, and its extension names none of the "
                "other formats ingest_file reads");
  std::filesystem::create_directories(dir_.path() / "nothing" / "inner");
  EXPECT_EQ(error_text("ingest_file", args((dir_.path() / "nothing").string())),
            "Folder '" + (dir_.path() / "nothing").string() + "' holds no files to ingest (not read: 1 subfolder).");
  // A file the format readers refuse answers with the extraction message.
  std::string zst = write("t.zst", "not compressed");
  EXPECT_EQ(error_text("ingest_file", args(zst)),
            "Error extracting records from '" + zst + "': Failed to decompress zstd stream");
}

// ingest_file of a folder: its files go in with one statement, so one commit (one
// segment), each chunked as a file named on its own; what is not read is counted;
// a file that fails leaves the table as it was.
TEST_F(ServerTest, FoldersGoInWithOneCommitOrNotAtAll) {
  namespace fs = std::filesystem;
  auto write = [&](const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  };
  const fs::path docs = dir_.path() / "docs";
  write(docs / "b.md", "# Title\nbody line\n");
  write(docs / "a.txt", "one\ntwo\nthree\n");
  write(docs / ".hidden.txt", "secret\n");
  write(docs / "sub" / "deep.txt", "deep\n");
  write(dir_.path() / "outside.txt", "outside\n");
  fs::create_symlink(dir_.path() / "outside.txt", docs / "link.txt");
  auto args = [](const fs::path& path, std::string_view extra = "") {
    json::Value a = json::parse(extra.empty() ? "{}" : extra);
    a["file_path"] = path.string();
    return json::to_compact(a);
  };
  auto segments = [&](const std::string& table) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_.path() / "wh" / "scratch" / table, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".parquet" && it->path().filename().string().starts_with("seg_")) ++n;
    }
    return n;
  };
  EXPECT_EQ(ok_text("ingest_file", args(docs.string() + "/", R"({"chunk_size":8})")),
            "Ingested 4 records from 2 files in folder '" + docs.string() +
                "/' into scratch.docs. Not read: 1 hidden entry, 1 subfolder, 1 link.");
  EXPECT_EQ(segments("docs"), 1u);
  // The new table and its rows are one manifest version.
  std::set<std::string> versions;
  for (const auto& e : fs::directory_iterator(dir_.path() / "wh" / "scratch" / "docs" / "_manifest")) {
    std::string name = e.path().filename().string();
    if (name.starts_with("v") && name.ends_with(".json")) versions.insert(name);
  }
  EXPECT_EQ(versions, (std::set<std::string>{"v1.json"}));
  const std::string d = docs.string();
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT path, chunk_index, start_line, end_line, content FROM scratch.docs ORDER BY path, chunk_index"})"),
            "{\"path\":\"" + d + "/a.txt\",\"chunk_index\":0,\"start_line\":1,\"end_line\":2,\"content\":\"one\\ntwo\\n\"}\n"
            "{\"path\":\"" + d + "/a.txt\",\"chunk_index\":1,\"start_line\":3,\"end_line\":3,\"content\":\"three\\n\"}\n"
            "{\"path\":\"" + d + "/b.md\",\"chunk_index\":0,\"start_line\":1,\"end_line\":1,\"content\":\"# Title\\n\"}\n"
            "{\"path\":\"" + d + "/b.md\",\"chunk_index\":1,\"start_line\":2,\"end_line\":2,\"content\":\"body line\\n\"}\n");

  // A failing file anywhere in the folder: nothing goes in, neither into a new table
  // nor into the one that exists.
  struct Case {
    const char* folder;
    const char* file;
    std::string bytes;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"bad_text", "z.txt", "caf\xe9\n", "Error reading '"},
      {"bad_staged_text", "z.txt", "caf\xe9\n", "Error reading '"},
      {"bad_zst", "z.zst", "not compressed", "Error extracting records from '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path bad = dir_.path() / c.folder;
    write(bad / "a.txt", "fine\n");
    // A JSON file sends the folder's files through the staging of rows.
    if (std::string_view(c.folder) == "bad_staged_text") write(bad / "r.json", R"([{"k":1}])");
    write(bad / c.file, c.bytes);
    for (const char* table : {"fresh", "docs"}) {
      std::string answer = error_text("ingest_file", args(bad, std::string(R"({"table_name":")") + table + "\"}"));
      EXPECT_TRUE(answer.starts_with(c.message_start + (bad / c.file).string() + "'")) << answer;
      EXPECT_TRUE(answer.ends_with("; nothing was ingested from folder '" + bad.string() + "'.")) << answer;
    }
    EXPECT_TRUE(error_text("execute_sql", R"({"query":"SELECT * FROM scratch.fresh"})").starts_with("Error executing SQL"));
    EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT count(*) AS n FROM scratch.docs"})"), "{\"n\":4}\n");
    EXPECT_EQ(segments("docs"), 1u);
  }
}

// A folder's text files are read whole and their line ends rewritten in place; each
// file must give the rows it gives when ingested alone (read line by line).
TEST_F(ServerTest, FolderTextGivesTheChunksOfEachFileAlone) {
  namespace fs = std::filesystem;
  const fs::path docs = dir_.path() / "lines";
  fs::create_directories(docs);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"crlf.txt", "one\r\ntwo\r\nthree\r\n"},
      {"mixed.txt", "a\r\nbb\ncc\r\n\r\nlast without end"},
      {"empty.txt", ""},
      {"feed.txt", "\n"},
      {"feeds.txt", "\n\n\n"},
      {"long.txt", "x\nthis line is longer than a chunk\ny\r\nz"},
      {"lone_cr.txt", "keeps\r\rits\rreturns\r"},
      {"utf8.txt", "caf\xc3\xa9\r\n\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\r\n"},
  };
  for (const auto& [name, bytes] : files) std::ofstream(docs / name, std::ios::binary) << bytes;
  auto ingest = [&](const fs::path& path, const std::string& table) {
    json::Value a;
    a["file_path"] = path.string();
    a["table_name"] = table;
    a["chunk_size"] = 8;
    return ok_text("ingest_file", json::to_compact(a));
  };
  auto rows_of = [&](const std::string& table, const std::string& path) {
    json::Value q;
    q["query"] = "SELECT chunk_index, start_line, end_line, content FROM scratch." + table + " WHERE path = '" + path +
                 "' ORDER BY chunk_index";
    return ok_text("execute_sql", json::to_compact(q));
  };
  ingest(docs, "folder");
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const std::string path = (docs / name).string();
    if (bytes.empty()) {
      EXPECT_EQ(rows_of("folder", path), "Success (no rows returned).");
      continue;
    }
    const std::string alone = "alone_" + fs::path(name).stem().string();
    ingest(docs / name, alone);
    const std::string expected = rows_of(alone, path);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(rows_of("folder", path), expected);
  }
  // The whole rows of one file, spelled out.
  EXPECT_EQ(rows_of("folder", (docs / "long.txt").string()),
            "{\"chunk_index\":0,\"start_line\":1,\"end_line\":1,\"content\":\"x\\n\"}\n"
            "{\"chunk_index\":1,\"start_line\":2,\"end_line\":2,\"content\":\"this line is longer than a chunk\\n\"}\n"
            "{\"chunk_index\":2,\"start_line\":3,\"end_line\":4,\"content\":\"y\\nz\\n\"}\n");
}

// Hostile paths for the two file tools: each is refused with the reason, and nothing
// outside the roots or inside the warehouse is read or written.
TEST_F(ServerTest, FileToolsReachOnlyTheFileRootsAndNeverTheWarehouse) {
  namespace fs = std::filesystem;
  const std::string root = fs::canonical(dir_.path()).string();
  McpServerOptions options;
  options.config = McpServerConfig{};
  options.config->file_roots = std::vector<std::string>{root, "/no/such/root"};
  options.warehouse_override = root + "/wh";
  server_ = McpServer::create(std::move(options));
  EXPECT_EQ(server_->file_roots(), std::vector<std::string>{root});
  ok_text("ingest_records", R"({"table_name":"docs","records":[{"id":1,"content":"alpha"}]})");
  std::ofstream(root + "/wh/.vedirivire-policy.json") << "{}";
  std::ofstream(root + "/notes.txt") << "hello\n";
  fs::create_symlink("/etc/hostname", root + "/planted.txt");
  fs::create_symlink(root + "/wh/.vedirivire-policy.json", root + "/policy-link.json");
  fs::create_symlink(root + "/notes.txt", root + "/notes-link.txt");
  fs::create_directories(root + "/adir");

  const std::string roots = "[\"" + root + "\"]";
  auto outside = [&](std::string_view arg, const std::string& value, const std::string& resolved) {
    return fmt::format("MCP file access denied: {} '{}' resolves to '{}', outside the file roots {}. The server's "
                       "--file-root options or ROZU_FILE_ROOTS name them",
                       arg, value, resolved, roots);
  };
  auto in_warehouse = [&](std::string_view arg, const std::string& value) {
    return fmt::format("MCP file access denied: {} '{}' lies inside the warehouse '{}'; the warehouse is reached "
                       "through SQL only, never through a file path",
                       arg, value, root + "/wh");
  };
  auto file_arg = [](const std::string& path) {
    json::Value a;
    a["file_path"] = path;
    a["table_name"] = "stolen";
    return json::to_compact(a);
  };
  std::string dots = root + "/../../../../../../../../etc/hostname";
  std::string data_file;
  for (const auto& e : fs::recursive_directory_iterator(root + "/wh/scratch")) {
    if (e.path().extension() == ".parquet" || e.path().extension() == ".json") data_file = e.path().string();
  }
  ASSERT_FALSE(data_file.empty());
  const std::pair<std::string, std::string> ingest_refused[] = {
      {"/etc/shadow", outside("file_path", "/etc/shadow", "/etc/shadow")},
      {dots, outside("file_path", dots, "/etc/hostname")},
      {"file:///etc/hostname", outside("file_path", "file:///etc/hostname", "/etc/hostname")},
      {root + "/planted.txt", outside("file_path", root + "/planted.txt", "/etc/hostname")},
      {"/proc/self/environ",
       "MCP file access denied: file_path '/proc/self/environ' resolves to '" + fs::canonical("/proc/self").string() +
           "/environ' under /proc; /proc, /sys and /dev are never reachable through file tools"},
      {root + "/wh/.vedirivire-policy.json", in_warehouse("file_path", root + "/wh/.vedirivire-policy.json")},
      {root + "/policy-link.json", in_warehouse("file_path", root + "/policy-link.json")},
      {data_file, in_warehouse("file_path", data_file)},
      {"file://evil.example/x", "MCP file access denied: file_path 'file://evil.example/x' cannot be resolved: file "
                                "URI 'file://evil.example/x' names another host"},
  };
  for (const auto& [path, message] : ingest_refused) EXPECT_EQ(error_text("ingest_file", file_arg(path)), message);
  EXPECT_TRUE(error_text("execute_sql", R"({"query":"SELECT * FROM scratch.stolen"})").starts_with("Error"));

  // Inside the roots: a plain path, a link and a file URI all read the file.
  for (const std::string& path : {root + "/notes.txt", root + "/notes-link.txt", "file://" + root + "/notes.txt"}) {
    EXPECT_EQ(ok_text("ingest_file", file_arg(path)), "Ingested 1 records from '" + path + "' into scratch.stolen.");
  }
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT DISTINCT path FROM scratch.stolen ORDER BY path"})"),
            "{\"path\":\"" + root + "/notes-link.txt\"}\n{\"path\":\"" + root + "/notes.txt\"}\n" +
                "{\"path\":\"file://" + root + "/notes.txt\"}\n");

  auto export_arg = [](const std::string& path) {
    json::Value a;
    a["table_name"] = "docs";
    a["export_path"] = path;
    return json::to_compact(a);
  };
  const std::string policy_before = read_file(root + "/wh/.vedirivire-policy.json");
  const std::pair<std::string, std::string> export_refused[] = {
      {root + "/wh/.vedirivire-policy.json", in_warehouse("export_path", root + "/wh/.vedirivire-policy.json")},
      {root + "/policy-link.json", in_warehouse("export_path", root + "/policy-link.json")},
      {data_file, in_warehouse("export_path", data_file)},
      {root + "/wh/new/x.parquet", in_warehouse("export_path", root + "/wh/new/x.parquet")},
      {"/etc/zv-export.parquet", outside("export_path", "/etc/zv-export.parquet", "/etc/zv-export.parquet")},
      {"/dev/null", "MCP file access denied: export_path '/dev/null' resolves to '/dev/null' under /dev; /proc, /sys "
                    "and /dev are never reachable through file tools"},
      {root + "/planted.txt", outside("export_path", root + "/planted.txt", "/etc/hostname")},
  };
  for (const auto& [path, message] : export_refused) EXPECT_EQ(error_text("export_table", export_arg(path)), message);
  EXPECT_EQ(read_file(root + "/wh/.vedirivire-policy.json"), policy_before);
  // Only a regular file is ever replaced; a directory is named as the argument's fault.
  EXPECT_TRUE(error_text("export_table", export_arg(root + "/adir"))
                  .starts_with("Invalid arguments for export_table: 'export_path' names a directory (" + root +
                               "/adir); give the path of the Parquet file to write"));
  // A file URI names the path it holds, with missing directories made.
  EXPECT_EQ(ok_text("export_table", export_arg("file://" + root + "/out/d.parquet")),
            "Successfully exported docs to file://" + root + "/out/d.parquet");
  EXPECT_TRUE(read_file(root + "/out/d.parquet").starts_with("PAR1"));
  EXPECT_FALSE(fs::exists("file:"));
  // Exporting onto a file replaces it; the tool still answers after all refusals. The
  // file is Parquet whatever its name, and a name that says otherwise is told so.
  EXPECT_EQ(ok_text("export_table", export_arg(root + "/notes.txt")),
            "Successfully exported docs to " + root +
                "/notes.txt as Parquet (export_table writes Parquet whatever the file's extension)");
  EXPECT_TRUE(read_file(root + "/notes.txt").starts_with("PAR1"));

  // The disk cache holds copies of index files: no file path reaches it either.
  if (const auto& cache = vedirivire::core::cache::disk_cache_dir()) {
    McpServerOptions wide;
    wide.config = McpServerConfig{};
    wide.config->file_roots = std::vector<std::string>{"/"};
    wide.warehouse_override = root + "/wh";
    auto s = McpServer::create(std::move(wide));
    EXPECT_THROW(s->confine_file_path((*cache / "copy").string(), "file_path"), base::Error);
    EXPECT_EQ(s->confine_file_path(root + "/notes.txt", "file_path"), root + "/notes.txt");
  }
}

// The rows of delimited files as Python's csv module reads them, by file name: an
// independent reader of the same bytes. Nullopt without python3.
std::optional<json::Value> python_csv_rows(const std::vector<std::string>& paths) {
  if (std::system("python3 -c '' >/dev/null 2>&1") != 0) return std::nullopt;
  std::string command =
      "python3 -c 'import csv, json, os, sys; print(json.dumps({os.path.basename(p): "
      "list(csv.reader(open(p, newline=\"\", encoding=\"utf-8\"))) for p in sys.argv[1:]}))'";
  for (const auto& p : paths) command += " '" + p + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  return json::parse(out);
}

// Debian's and Ubuntu's release tables (a few of their real lines; the whole files
// where the machine has them) in one zip, and in one folder: every cell of the table
// is the file's own cell, as Python's csv module reads it, or the number it reads as.
TEST_F(ServerTest, CellsOfFilesIngestedTogetherAreTheFilesCells) {
  const std::string debian =
      "version,codename,series,created,release,eol,eol-lts,eol-elts\n"
      "1.1,Buzz,buzz,1993-08-16,1996-06-17,1997-06-05\n"
      "6.0,Squeeze,squeeze,2009-02-14,2011-02-06,2014-05-31,2016-02-29\n"
      "7,Wheezy,wheezy,2011-02-06,2013-05-04,2016-04-25,2018-05-31,2020-06-30\n"
      "13,Trixie,trixie,2023-06-10,2025-08-09,2028-08-09,2030-06-30,2035-06-30\n"
      "15,Duke,duke,2027-08-01\n"
      ",Sid,sid,1993-08-16\n";
  const std::string ubuntu =
      "version,codename,series,created,release,eol,eol-server,eol-esm,eol-legacy\n"
      "4.10,Warty Warthog,warty,2004-03-05,2004-10-20,2006-04-30\n"
      "6.06 LTS,Dapper Drake,dapper,2005-10-12,2006-06-01,2009-07-14,2011-06-01\n"
      "7.10,Gutsy Gibbon,gutsy,2007-04-19,2007-10-18,2009-04-18\n"
      "26.04 LTS,Resolute Raccoon,resolute,2025-10-09,2026-04-23,2031-05-29,2031-05-29,2036-04-23,2038-04-27\n";
  std::vector<std::pair<std::string, std::string>> inputs = {{"lines", ""}};
  if (std::filesystem::exists("/usr/share/distro-info/debian.csv") &&
      std::filesystem::exists("/usr/share/distro-info/ubuntu.csv")) {
    inputs.emplace_back("distro_info", "/usr/share/distro-info/");
  }
  for (const auto& [set, from] : inputs) {
    for (const bool zipped : {true, false}) {
      const std::string table = set + (zipped ? "_zip" : "_folder");
      const auto folder = dir_.path() / table;
      std::filesystem::create_directories(folder);
      const std::string d = (folder / "debian.csv").string();
      const std::string u = (folder / "ubuntu.csv").string();
      std::ofstream(d, std::ios::binary) << (from.empty() ? debian : read_file(from + "debian.csv"));
      std::ofstream(u, std::ios::binary) << (from.empty() ? ubuntu : read_file(from + "ubuntu.csv"));
      auto expected = python_csv_rows({d, u});
      if (!expected) GTEST_SKIP() << "python3 is not available";
      std::string input = folder.string();
      if (zipped) {
        input += ".zip";
        std::ofstream(input, std::ios::binary)
            << ingest_formats::testing::make_zip({{"debian.csv", read_file(d)}, {"ubuntu.csv", read_file(u)}});
      }
      std::size_t rows = 0;
      for (const auto& [name, file] : expected->as_object()) rows += file.as_array().size() - 1;
      json::Value a;
      a["file_path"] = input;
      a["table_name"] = table;
      EXPECT_EQ(
          ok_text("ingest_file", json::to_compact(a)),
          zipped ? fmt::format("Ingested {} records from '{}' into scratch.{}.", rows, input, table)
                 : fmt::format("Ingested {} records from 2 files in folder '{}' into scratch.{}.", rows, input, table));
      json::Value q;
      q["query"] = "SELECT * FROM scratch." + table;
      std::istringstream lines(ok_text("execute_sql", json::to_compact(q)));
      // The table's rows by member and series, each series once in its file.
      std::map<std::pair<std::string, std::string>, json::Value> got;
      for (std::string line; std::getline(lines, line);) {
        json::Value row = json::parse(line);
        const json::Value* entry = row.find("entry_name");
        const std::string member =
            entry ? entry->as_string() : std::filesystem::path(row.find("path")->as_string()).filename().string();
        got[{member, row.find("series")->as_string()}] = row;
      }
      EXPECT_EQ(got.size(), rows) << table;
      std::size_t cells = 0;
      for (const auto& [name, file] : expected->as_object()) {
        const json::Array& all = file.as_array();
        const json::Array& header = all[0].as_array();
        for (std::size_t r = 1; r < all.size(); ++r) {
          const json::Array& fields = all[r].as_array();
          auto it = got.find({name, fields[2].as_string()});
          ASSERT_NE(it, got.end()) << name << " " << fields[2].as_string();
          for (std::size_t c = 0; c < header.size(); ++c) {
            const std::string& column = header[c].as_string();
            const std::string want = c < fields.size() ? fields[c].as_string() : std::string();
            const json::Value* cell = it->second.find(column);
            const std::string where = fmt::format("{} {} line {} {}", table, name, r + 1, column);
            if (want.empty()) {
              EXPECT_TRUE(cell == nullptr || cell->is_null()) << where;
            } else if (cell != nullptr && cell->is_number()) {
              EXPECT_EQ(cell->as_double(), std::stod(want)) << where;
            } else {
              ASSERT_TRUE(cell != nullptr && cell->is_string()) << where;
              EXPECT_EQ(cell->as_string(), want) << where;
            }
            ++cells;
          }
        }
      }
      EXPECT_GT(cells, 0u);
    }
  }
}

TEST_F(ServerTest, IngestFileReadsEveryExtractedFormat) {
  using ingest_formats::testing::make_docx;
  using ingest_formats::testing::make_zip;
  using ingest_formats::testing::slide_xml;
  using ingest_formats::testing::zstd_frame;
  auto write = [&](const std::string& name, const std::string& bytes) {
    auto p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  };
  auto ingest = [&](const std::string& name, const std::string& bytes, int expected_rows) {
    std::string path = write(name, bytes);
    json::Value a;
    a["file_path"] = path;
    std::string stem = name.substr(0, name.find('.'));
    a["table_name"] = stem;
    EXPECT_EQ(ok_text("ingest_file", json::to_compact(a)),
              "Ingested " + std::to_string(expected_rows) + " records from '" + path + "' into scratch." + stem + ".")
        << name;
  };
  auto query = [&](const std::string& sql) {
    json::Value a;
    a["query"] = sql;
    return ok_text("execute_sql", json::to_compact(a));
  };
  ingest("people.csv", "id,name,score\n1, Ann ,2.5\n2,Bob,\n", 2);
  EXPECT_EQ(query("SELECT id, name, score FROM scratch.people ORDER BY id"),
            "{\"id\":1,\"name\":\"Ann\",\"score\":2.5}\n{\"id\":2,\"name\":\"Bob\"}\n");
  ingest("books.xml", "<lib><book><title>T1</title></book><book><title>T2</title></book></lib>", 2);
  EXPECT_EQ(query("SELECT record_type, title FROM scratch.books ORDER BY title"),
            "{\"record_type\":\"book\",\"title\":\"T1\"}\n{\"record_type\":\"book\",\"title\":\"T2\"}\n");
  ingest("bundle.zip", make_zip({{"in/a.tsv", "k\tv\nx\t1\n"}, {"in/b.tsv", "k\tv\ny\t2\n"}}), 2);
  EXPECT_EQ(query("SELECT entry_name, k, v FROM scratch.bundle ORDER BY k"),
            "{\"entry_name\":\"in/a.tsv\",\"k\":\"x\",\"v\":1}\n{\"entry_name\":\"in/b.tsv\",\"k\":\"y\",\"v\":2}\n");
  ingest("memo.docx", make_docx({{"Dear te", "am"}, {"Thanks"}}), 1);
  EXPECT_EQ(query("SELECT content, end_paragraph FROM scratch.memo"),
            "{\"content\":\"Dear team\\n\\nThanks\",\"end_paragraph\":2}\n");
  ingest("deck.pptx", make_zip({{"ppt/slides/slide2.xml", slide_xml({"Two"})}, {"ppt/slides/slide1.xml", slide_xml({"One"})}}), 2);
  EXPECT_EQ(query("SELECT slide_index, content FROM scratch.deck ORDER BY slide_index"),
            "{\"slide_index\":1,\"content\":\"One\"}\n{\"slide_index\":2,\"content\":\"Two\"}\n");
  ingest("log.csv.zst", zstd_frame("n\n1\n") + zstd_frame("2\n"), 2);
  EXPECT_EQ(query("SELECT n FROM scratch.log ORDER BY n"), "{\"n\":1}\n{\"n\":2}\n");
}

// Files as their writers meant them: a semicolon-separated file with decimal commas,
// a header-only file as an empty table with its columns, formats read whole bounded
// by a setting while delimited text of any size streams.
TEST_F(ServerTest, IngestFileKeepsWhatTheFileSays) {
  auto write = [&](const std::string& name, const std::string& bytes) {
    auto p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  };
  auto ingest = [&](const std::string& path) {
    json::Value a;
    a["file_path"] = path;
    return json::to_compact(a);
  };
  auto query = [&](const std::string& sql) {
    json::Value a;
    a["query"] = sql;
    return ok_text("execute_sql", json::to_compact(a));
  };
  std::string euro = write("prices.csv", "Produkt;Preis;Menge\nHeizöl;1,05;1.200\nDiesel;1,789;3\n");
  EXPECT_EQ(ok_text("ingest_file", ingest(euro)), "Ingested 2 records from '" + euro + "' into scratch.prices.");
  EXPECT_EQ(query("SELECT \"Produkt\", \"Preis\" FROM scratch.prices ORDER BY \"Preis\""),
            "{\"Produkt\":\"Heizöl\",\"Preis\":1.05}\n{\"Produkt\":\"Diesel\",\"Preis\":1.789}\n");

  std::string header = write("header.csv", "id,name\r\n");
  EXPECT_EQ(ok_text("ingest_file", ingest(header)),
            "Ingested 0 records from '" + header +
                "' into scratch.header: the file holds only its header, so scratch.header was created empty with its 3 "
                "columns.");
  EXPECT_EQ(query("SELECT count(*) AS n FROM scratch.header"), "{\"n\":0}\n");
  query("INSERT INTO scratch.header (id, name, path) VALUES ('7', 'x', 'p')");
  // Once it exists, a header-only file leaves it as it is.
  EXPECT_EQ(ok_text("ingest_file", ingest(header)),
            "Ingested 0 records from '" + header +
                "': the file holds only its header, and scratch.header already exists, so it was left as it is.");
  EXPECT_EQ(query("SELECT id, name FROM scratch.header"), "{\"id\":\"7\",\"name\":\"x\"}\n");

  ScopedEnv bound("ROZU_INGEST_MAX_FILE_MB", "1");
  std::string big_rows = "k,v\n";
  while (big_rows.size() < (3u << 19)) big_rows += "key" + std::to_string(big_rows.size()) + ",1\n";
  std::string streamed = write("streamed.csv", big_rows);
  EXPECT_TRUE(ok_text("ingest_file", ingest(streamed)).starts_with("Ingested "));
  // A delimited file past ROZU_INGEST_COLUMNAR_MAX_MB is staged record by record; both
  // roads give the same rows and types.
  std::string typed_rows = "id,x,name,day\n";
  for (int i = 0; typed_rows.size() < (3u << 19); ++i) {
    typed_rows += fmt::format("{},{}.5,n{},2024-01-{:02}\n", i, i % 97, i, i % 28 + 1);
  }
  std::string summary = "SELECT count(*) AS n, sum(id) AS s, sum(x) AS sx, max(name) AS m, max(day) AS d FROM ";
  std::string first = "SELECT id, x, name, day FROM {} WHERE id IN (0, 4242) ORDER BY id";
  std::string results[2];
  for (int road = 0; road < 2; ++road) {
    ScopedEnv columnar("ROZU_INGEST_COLUMNAR_MAX_MB", road == 0 ? "1" : "0");
    std::string table = road == 0 ? "scratch.by_record" : "scratch.by_column";
    std::string typed = write(road == 0 ? "by_record.csv" : "by_column.csv", typed_rows);
    EXPECT_TRUE(ok_text("ingest_file", ingest(typed)).starts_with("Ingested "));
    results[road] = query(summary + table) + query(fmt::format(fmt::runtime(first), table));
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_NE(results[0].find("\"id\":4242,\"x\":71.5"), std::string::npos) << results[0];
  std::string xml = write("whole.xml", "<r><e>" + std::string(3u << 19, 'x') + "</e></r>");
  std::string refused = error_text("ingest_file", ingest(xml));
  EXPECT_TRUE(refused.starts_with("File '" + xml +
                                  "' is 1572878 bytes; .xml files are read whole and may have at most "
                                  "1048576 bytes (ROZU_INGEST_MAX_FILE_MB=1)."))
      << refused;
}

// Arrays of numbers in staged rows are read as lists of doubles, as JSON reading
// reads vectors; other arrays stay JSON text.
TEST_F(ServerTest, StagedNumberArraysAreLists) {
  EXPECT_EQ(ok_text("ingest_records", R"({"table_name":"vec","records":[{"v":[1,2.5],"w":["a"]},{"v":[],"w":[1]}]})"),
            "Ingested 2 records into scratch.vec.");
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT v, w FROM scratch.vec ORDER BY w"})"),
            "{\"v\":[1.0,2.5],\"w\":\"[\\\"a\\\"]\"}\n{\"v\":[],\"w\":\"[1]\"}\n");
}

// Records into an existing table: each field is decoded into its column's type; a
// vector field of the wrong length or kind is refused naming the record and the field,
// and the call writes nothing.
TEST_F(ServerTest, RecordsDecodeIntoTheTablesColumns) {
  ok_text("execute_sql", R"j({"query":"CREATE TABLE scratch.v (id BIGINT, t VARCHAR, e FLOAT[3], d DOUBLE, b BOOLEAN)"})j");
  struct Case {
    const char* records;
    const char* error;
  };
  const Case refused[] = {
      {R"([{"id":1,"e":[1,2]}])", "Record 1: field 'e' has 2 numbers; its column holds vectors of 3"},
      {R"([{"id":1,"e":[1,2,3]},{"id":2,"e":"abc"}])",
       "Record 2: field 'e' is a string; its column holds vectors of 3 numbers"},
      {R"([{"id":1,"e":[1,"x",3]}])",
       "Record 1: field 'e' is an array holding other values than numbers; its column holds vectors of 3 numbers"},
      {R"([{"id":1,"e":{"x":1}}])", "Record 1: field 'e' is an object; its column holds vectors of 3 numbers"},
      {R"([{"id":18446744073709551615}])",
       "Record 1: field 'id' holds 18446744073709551615, which is not a 64-bit integer"},
  };
  for (const Case& c : refused) {
    std::string args = std::string(R"({"table_name":"scratch.v","records":)") + c.records + "}";
    EXPECT_EQ(error_text("ingest_records", args), std::string("Error ingesting records into scratch.v: ") + c.error)
        << c.records;
  }
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT count(*) AS n FROM scratch.v"})"), "{\"n\":0}\n");
  // Texts, numbers and Booleans take the casts an INSERT gives them; a null vector
  // and a null inside a vector are nulls.
  for (const char* records : {R"([{"id":"7","e":[1,2,3.5],"t":5,"d":"2.5","b":"true"}])",
                              R"([{"id":2,"e":[1,null,3],"t":[1,2],"d":3,"b":false}])",
                              R"([{"id":3,"e":null,"t":{"a":1},"d":true}])"}) {
    EXPECT_EQ(ok_text("ingest_records", std::string(R"({"table_name":"scratch.v","records":)") + records + "}"),
              "Ingested 1 records into scratch.v.");
  }
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT * FROM scratch.v ORDER BY id"})"),
            "{\"id\":2,\"t\":\"[1.0, 2.0]\",\"e\":[1.0,null,3.0],\"d\":3.0,\"b\":false}\n"
            "{\"id\":3,\"t\":\"{\\\"a\\\":1}\",\"d\":1.0}\n"
            "{\"id\":7,\"t\":\"5\",\"e\":[1.0,2.0,3.5],\"d\":2.5,\"b\":true}\n");
}

// Records read from the request line straight into columns make the table, the rows
// and the errors that the same records given as JSON values make (a second server,
// with its own warehouse, takes them as values).
TEST_F(ServerTest, RecordsReadFromTheRequestLineMakeWhatTheirValuesMake) {
  McpServerOptions options;
  options.config = McpServerConfig{};
  options.warehouse_override = (dir_.path() / "wh_values").string();
  auto by_values = McpServer::create(std::move(options));
  auto text_of = [](const json::Value& result) {
    std::string text = result.find("content")->as_array()[0].find("text")->as_string();
    return result.find("isError") ? "error: " + text : text;
  };
  auto values_call = [&](std::string_view name, std::string_view arguments) {
    json::Value params;
    params["name"] = std::string(name);
    params["arguments"] = json::parse(arguments);
    return text_of(by_values->handle_request("tools/call", params));
  };
  // `arguments_first` writes the arguments before the tool's name, which the line
  // reader cannot take apart: the records stay JSON values.
  auto line_call = [&](std::string_view name, std::string_view arguments, bool arguments_first = false) {
    std::string line = arguments_first ? fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                                                     R"("params":{{"arguments":{},"name":"{}"}}}})",
                                                     arguments, name)
                                       : fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                                                     R"("params":{{"name":"{}","arguments":{}}}}})",
                                                     name, arguments);
    JsonRpcRequest request = server::parse_request_line(line);
    bool columns = name == "ingest_records" && !arguments_first;
    EXPECT_EQ(request.records != nullptr, columns) << arguments;
    if (request.records && !request.records->first_non_object()) {
      // Only a stand-in remains among the arguments: no tree of the records' values.
      EXPECT_TRUE(request.params->find("arguments")->find("records")->as_array().empty());
    }
    return text_of(server_->handle_request(request.method, std::move(*request.params), request.records.get()));
  };
  // Rows as values: records given as values bring their members sorted, those read
  // from the line in the order they are written, so a new table's columns differ in
  // order only.
  auto as_values = [](const std::string& text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = std::min(text.find('\n', start), text.size());
      std::string line = text.substr(start, end - start);
      try {
        out += json::to_compact(json::parse(line)) + "\n";
      } catch (const base::Error&) {
        out += line + "\n";
      }
      start = end + 1;
    }
    return out;
  };
  auto both = [&](std::string_view name, std::string_view arguments, bool arguments_first = false) {
    std::string expected = values_call(name, arguments);
    EXPECT_EQ(as_values(line_call(name, arguments, arguments_first)), as_values(expected)) << arguments;
    return expected;
  };
  const char* new_tables[] = {
      R"([{"b":true,"a":1,"c":"x"},{"a":2.5,"d":[1,2,null],"c":null},{"e":{"k":[1]},"a":-3}])",
      R"([{"x":1,"x":"two"},{"y":[]}])",
      R"([{"l":[]},{"l":[1,2.5,-0]},{"l":["a",1]},{"l":[[1]]},{"l":[1,{"a":null}]}])",
      R"([{"n":null},{"n":null,"m":false}])",
      R"([{"t":true},{"t":1},{"t":1.5e3},{"t":-9223372036854775808}])",
      R"([{"u":"\u00e9\"q\\","w":9007199254740993},{"w":-2}])",
      R"([{"f":18446744073709551615,"g":[18446744073709551615,-1]},{"f":0.5}])",
      R"([ { "s" : "spaced" , "v" : [ 1 , 2 ] } ])",
      R"([{"a":1},2,{"b":2}])",
      R"([{"id":18446744073709551615}])",
      R"([])",
  };
  for (std::size_t k = 0; k < std::size(new_tables); ++k) {
    std::string args = fmt::format(R"({{"table_name":"scratch.n{}","records":{}}})", k, new_tables[k]);
    both("ingest_records", args);
    both("execute_sql", fmt::format(R"({{"query":"SELECT * FROM scratch.n{}"}})", k));
  }
  // Read from the line, a new table's columns come in the order the records write
  // them, and the integer -0 is the integer 0.
  EXPECT_EQ(line_call("execute_sql", R"({"query":"SELECT * FROM scratch.n0"})"),
            "{\"b\":true,\"a\":1.0,\"c\":\"x\"}\n{\"a\":2.5,\"d\":[1.0,2.0,null]}\n"
            "{\"a\":-3.0,\"e\":\"{\\\"k\\\":[1]}\"}\n");
  line_call("ingest_records", R"({"table_name":"scratch.zero","records":[{"z":1,"n":-0},{"n":-0,"z":-0}]})");
  EXPECT_EQ(line_call("execute_sql", R"({"query":"SELECT z, n, arrow_typeof(n) AS t FROM scratch.zero"})"),
            "{\"z\":1,\"n\":0,\"t\":\"Int64\"}\n{\"z\":0,\"n\":0,\"t\":\"Int64\"}\n");
  // Into an existing table: vector members decoded into its FLOAT[n] column, refusals.
  both("execute_sql", R"j({"query":"CREATE TABLE scratch.v (id BIGINT, t VARCHAR, e FLOAT[3], d DOUBLE)"})j");
  const char* existing[] = {
      R"([{"id":1,"e":[1,2]}])",
      R"([{"id":1,"e":[1,2,3]},{"id":2,"e":"abc"}])",
      R"([{"id":1,"e":[1,"x",3]}])",
      R"([{"id":1,"e":{"x":1}}])",
      R"([{"id":1,"e":true}])",
      R"([{"id":1,"q":1}])",
      R"([{"id":"7","e":[1,2,3.5],"t":5,"d":"2.5"},{"id":2,"e":[1,null,3],"t":[1,2],"d":3},{"id":3,"e":null}])",
  };
  for (const char* records : existing) {
    both("ingest_records", fmt::format(R"({{"table_name":"scratch.v","records":{}}})", records));
  }
  both("ingest_records", R"({"records":[{"id":4,"e":[0,0,1]}],"table_name":"scratch.v"})", true);
  EXPECT_EQ(both("execute_sql", R"({"query":"SELECT * FROM scratch.v ORDER BY id"})"),
            "{\"id\":2,\"t\":\"[1,2]\",\"e\":[1.0,null,3.0],\"d\":3.0}\n"
            "{\"id\":3}\n"
            "{\"id\":4,\"e\":[0.0,0.0,1.0]}\n"
            "{\"id\":7,\"t\":\"5\",\"e\":[1.0,2.0,3.5],\"d\":2.5}\n");
  // Text that is not JSON is a parse error, whichever member holds it.
  for (const char* records : {R"([{"a":1},])", R"([{"a":[1,]}])", R"([{"a":1e400}])", R"([{"a":[1,2})"}) {
    std::string line = fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":)"
                                   R"("ingest_records","arguments":{{"table_name":"scratch.x","records":{}}}}}}})",
                                   records);
    server::LineOutcome read = server::read_request_line(line);
    EXPECT_FALSE(read.request) << records;
    EXPECT_EQ(read.answer.error->code, server::kParseError) << records;
  }
}


// A delimited file ingested straight into columns makes the table its JSON records
// make through the record road: the same columns in the same order, the same types
// (numbers of both kinds as doubles, mixed kinds as text written as JSON writes
// them) and the same values.
TEST_F(ServerTest, DelimitedFilesMakeTheTableTheirRecordsMake) {
  std::string text = "id,mixed,num,flag,empty,quoted\n";
  const std::vector<std::string> rows = {
      "1,abc,1,true,,\"multi\nline\"",  "2,1e3,2.5,false,,\"a,\"\"b\"\"\"",
      "3,42,-7,TRUE,,'x'",                 "4,true,9223372036854775807,1,,plain",
      "5,-0.5,'8',,,\"\"",                 "6,007,0.1,no,,x,extra,more",
      "7",                                 "8,+12,1e-400,false,, \u00a0spaced\u00a0 ",
  };
  for (const auto& r : rows) text += r + "\r\n";
  std::string path = (dir_.path() / "mixed.csv").string();
  std::ofstream(path, std::ios::binary) << text;
  json::Value a;
  a["file_path"] = path;
  a["table_name"] = "scratch.cells";
  EXPECT_EQ(ok_text("ingest_file", json::to_compact(a)), "Ingested 8 records from '" + path + "' into scratch.cells.");
  server::FileIngestRequest request;
  request.path = path;
  server::FileRows records = server::file_rows(request);
  ASSERT_FALSE(records.failure);
  EXPECT_EQ(server_->ingest_json_records("scratch.records", records.rows), 8u);
  // The columns in the file's order; records given as values bring their members sorted.
  std::string cells = ok_text("execute_sql", R"({"query":"SELECT * FROM scratch.cells ORDER BY id"})");
  EXPECT_EQ(cells, ok_text("execute_sql", R"({"query":"SELECT path, id, mixed, num, flag, empty, quoted, col_7, )"
                                          R"(col_8 FROM scratch.records ORDER BY id"})"));
  EXPECT_TRUE(cells.starts_with(R"({"path":")")) << cells;
  // A text column holds every cell as written.
  EXPECT_NE(cells.find(R"("mixed":"1e3")"), std::string::npos) << cells;
  EXPECT_NE(cells.find(R"("flag":"TRUE")"), std::string::npos) << cells;
  EXPECT_NE(cells.find(R"("num":2.5)"), std::string::npos) << cells;
  // The types too: a column of each kind.
  const std::string types = R"({"query":"SELECT arrow_typeof(id) AS i, arrow_typeof(mixed) AS m, )"
                            R"(arrow_typeof(num) AS n, arrow_typeof(flag) AS f, arrow_typeof(empty) AS e FROM )";
  EXPECT_EQ(ok_text("execute_sql", types + R"(scratch.cells LIMIT 1"})"),
            ok_text("execute_sql", types + R"(scratch.records LIMIT 1"})"));
}

// A delimited column takes a type only when all its cells read as that type, and
// then on both roads (cells, and records when embeddings are asked for; the records
// road is taken here through a file the cells road hands back, one with a repeated
// column name): a text column keeps each cell as written, nan included, a float
// column reads nan as missing; dates and timestamps are typed, a zone read in UTC.
TEST_F(ServerTest, DelimitedColumnsAreTypedWholeAndKeepTheirText) {
  const std::string text =
      "word,flag,sci,code,x,d,ts,tsz,mixed\n"
      "nan,TRUE,1e5,007,1.5,2001-01-31,2001-01-01 00:01:00,2001-01-01T00:01:00+02:00,1\n"
      "Nan,False,2,8,nan,2001-02-01,2001-01-01T00:01:00.25,2001-01-01 00:01:00Z,2.5\n"
      "bread,x,x,9,-inf,2001-03-01,2001-01-01 23:59:59,2001-01-01 00:01:00-05:30,-3\n"
      "-Infinity,,3,010,,,,,\n";
  const std::string types = "SELECT arrow_typeof(word) AS w, arrow_typeof(flag) AS f, arrow_typeof(sci) AS s, "
                            "arrow_typeof(code) AS c, arrow_typeof(x) AS x, arrow_typeof(d) AS d, "
                            "arrow_typeof(ts) AS t, arrow_typeof(tsz) AS z, arrow_typeof(mixed) AS m FROM ";
  const std::string expected_types =
      R"({"w":"Utf8","f":"Utf8","s":"Utf8","c":"Utf8","x":"Float64","d":"Date32",)"
      R"j("t":"Timestamp(µs)","z":"Timestamp(µs, \"UTC\")","m":"Float64"})j"
      "\n";
  const std::string cells = "SELECT word, flag, sci, code, x, CAST(d AS VARCHAR) AS d, CAST(ts AS VARCHAR) AS t, "
                            "CAST(tsz AS VARCHAR) AS z, mixed FROM ";
  for (const char* name : {"typed.csv", "typed_records.csv"}) {
    // The second file repeats a column, which sends it down the records road.
    std::string body = text;
    if (std::string_view(name) == "typed_records.csv") {
      body = "word,flag,sci,code,x,d,ts,tsz,mixed,dup,dup\n";
      std::size_t at = text.find('\n') + 1;
      while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        body += text.substr(at, end - at) + ",2001-01-01,b\n";
        at = end + 1;
      }
    }
    std::string path = (dir_.path() / name).string();
    std::ofstream(path, std::ios::binary) << body;
    std::string table = std::string("scratch.") + std::string(name).substr(0, std::string(name).find('.'));
    json::Value a;
    a["file_path"] = path;
    a["table_name"] = table;
    ok_text("ingest_file", json::to_compact(a));
    SCOPED_TRACE(name);
    EXPECT_EQ(ok_text("execute_sql", json::to_compact(json::Value(json::Object{{"query", types + table + " LIMIT 1"}}))),
              expected_types);
    if (std::string_view(name) == "typed_records.csv") {
      // The later of two fields of one name gives the member: text, though the first holds dates.
      EXPECT_EQ(ok_text("execute_sql", json::to_compact(json::Value(json::Object{
                                           {"query", "SELECT DISTINCT dup, arrow_typeof(dup) AS t FROM " + table}}))),
                R"({"dup":"b","t":"Utf8"})"
                "\n");
    }
    EXPECT_EQ(
        ok_text("execute_sql", json::to_compact(json::Value(json::Object{{"query", cells + table}}))),
        R"({"word":"nan","flag":"TRUE","sci":"1e5","code":"007","x":1.5,"d":"2001-01-31","t":"2001-01-01 00:01:00",)"
        R"("z":"2000-12-31T22:01:00+00:00","mixed":1.0})"
        "\n"
        R"({"word":"Nan","flag":"False","sci":"2","code":"8","d":"2001-02-01","t":"2001-01-01 00:01:00.25",)"
        R"("z":"2001-01-01T00:01:00+00:00","mixed":2.5})"
        "\n"
        R"({"word":"bread","flag":"x","sci":"x","code":"9","d":"2001-03-01","t":"2001-01-01 23:59:59",)"
        R"("z":"2001-01-01T05:31:00+00:00","mixed":-3.0})"
        "\n"
        R"({"word":"-Infinity","sci":"3","code":"010"})"
        "\n");
  }
  // The file's order, `path` first.
  auto names = server_->current_session().sql("SELECT * FROM scratch.typed LIMIT 0").schema->field_names();
  EXPECT_EQ(names, (std::vector<std::string>{"path", "word", "flag", "sci", "code", "x", "d", "ts", "tsz", "mixed"}));
  // Typed dates answer date arithmetic and ranges.
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT max(d) - min(d) AS days, count(*) FILTER (WHERE ts < )"
                                   R"(TIMESTAMP '2001-01-01 12:00:00') AS early FROM scratch.typed"})"),
            R"({"days":29,"early":2})"
            "\n");
}

// Into a table that exists, a text column gets each cell as the file wrote it, though
// the column alone would read as numbers or timestamps; other columns keep their types.
TEST_F(ServerTest, AnExistingTextColumnTakesTheCellsAsWritten) {
  ok_text("execute_sql", R"j({"query":"CREATE TABLE scratch.kept (path VARCHAR, a VARCHAR, t VARCHAR, n BIGINT)"})j");
  std::string file = (dir_.path() / "kept.csv").string();
  std::ofstream(file, std::ios::binary) << "a,t,n\n+42,2001-01-01T10:00,1\n1e3,2001-01-02 10:00:00.50,2\n";
  json::Value a;
  a["file_path"] = file;
  a["table_name"] = "scratch.kept";
  ok_text("ingest_file", json::to_compact(a));
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT a, t, n FROM scratch.kept ORDER BY n"})"),
            R"({"a":"+42","t":"2001-01-01T10:00","n":1})"
            "\n"
            R"({"a":"1e3","t":"2001-01-02 10:00:00.50","n":2})"
            "\n");
}

// A join of two ingested files answers each `path`: the second as path_1, as a
// select list names a repeated output.
TEST_F(ServerTest, JoinedFilesAnswerEveryValue) {
  std::string left = (dir_.path() / "left.csv").string(), right = (dir_.path() / "right.csv").string();
  std::ofstream(left, std::ios::binary) << "id,name\n1,a\n2,b\n";
  std::ofstream(right, std::ios::binary) << "id,score\n1,10\n2,20\n";
  for (const auto& [file, table] : {std::pair{left, "scratch.l"}, std::pair{right, "scratch.r"}}) {
    json::Value a;
    a["file_path"] = file;
    a["table_name"] = table;
    ok_text("ingest_file", json::to_compact(a));
  }
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT * FROM scratch.l JOIN scratch.r ON l.id = r.id ORDER BY l.id"})"),
            fmt::format(R"({{"path":"{}","id":1,"name":"a","path_1":"{}","id_1":1,"score":10}})"
                        "\n"
                        R"({{"path":"{}","id":2,"name":"b","path_1":"{}","id_1":2,"score":20}})"
                        "\n",
                        left, right, left, right));
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT 1 AS a, 2 AS a, 3 AS a_1"})"),
            R"({"a":1,"a_2":2,"a_1":3})"
            "\n");
}

// JSON Lines and JSON files: members in the order they first appear, one type per
// member over the file, the integer -0 an integer.
TEST_F(ServerTest, JsonFilesKeepTheirMembersOrderAndTypes) {
  std::string lines = (dir_.path() / "rows.jsonl").string(), array = (dir_.path() / "rows.json").string();
  const std::string records[] = {R"({"z":1,"m":-0,"a":"x"})", R"({"a":"y","z":2.5,"m":3,"b":true})"};
  std::ofstream(lines, std::ios::binary) << records[0] << "\n" << records[1] << "\n";
  std::ofstream(array, std::ios::binary) << "[" << records[0] << ",\n " << records[1] << "]";
  for (const auto& [file, table] : {std::pair{lines, "scratch.jl"}, std::pair{array, "scratch.ja"}}) {
    json::Value a;
    a["file_path"] = file;
    a["table_name"] = table;
    ok_text("ingest_file", json::to_compact(a));
    SCOPED_TRACE(file);
    EXPECT_EQ(ok_text("execute_sql", json::to_compact(json::Value(json::Object{
                                         {"query", std::string("SELECT *, arrow_typeof(m) AS t FROM ") + table}}))),
              R"({"z":1.0,"m":0,"a":"x","t":"Int64"})"
              "\n"
              R"({"z":2.5,"m":3,"a":"y","b":true,"t":"Int64"})"
              "\n");
  }
}

// A JSON member whose every value is a string reading as a date or a timestamp takes
// that type, as a delimited column does; any other value, an empty string included,
// keeps every string as written.
TEST_F(ServerTest, JsonMembersOfDatesAndTimestampsAreTyped) {
  std::string lines = (dir_.path() / "times.jsonl").string(), array = (dir_.path() / "times.json").string();
  const std::string records[] = {
      R"({"d":"2001-01-31","t":"2001-01-01 00:01:00","f":"2001-01-01T00:01:00.123456","z":"2001-01-01T02:00:00+02:00",)"
      R"("m":"2001-01-01","e":"2001-01-01","n":"2001-01-01 00:00:00","q":"2001-01-01"})",
      R"({"d":null,"t":"2001-02-01T10:11:12","f":"2001-01-01 00:00:00","z":"2001-01-01 05:00:00","m":)"
      R"("2001-01-01 00:00:00","e":"","n":7,"q":"2001-01-01.5"})"};
  std::ofstream(lines, std::ios::binary) << records[0] << "\n" << records[1] << "\n";
  std::ofstream(array, std::ios::binary) << "[" << records[0] << ",\n " << records[1] << "]";
  for (const auto& [file, table] : {std::pair{lines, "scratch.tl"}, std::pair{array, "scratch.ta"}}) {
    json::Value a;
    a["file_path"] = file;
    a["table_name"] = table;
    ok_text("ingest_file", json::to_compact(a));
    SCOPED_TRACE(file);
    EXPECT_EQ(ok_text("execute_sql", json::to_compact(json::Value(json::Object{
                                         {"query", std::string("SELECT arrow_typeof(d) AS d, arrow_typeof(t) AS t, "
                                                               "arrow_typeof(f) AS f, arrow_typeof(z) AS z, "
                                                               "arrow_typeof(m) AS m, arrow_typeof(e) AS e, "
                                                               "arrow_typeof(n) AS n, arrow_typeof(q) AS q FROM ") +
                                                       table + " LIMIT 1"}}))),
              R"j({"d":"Date32","t":"Timestamp(µs)","f":"Timestamp(µs)","z":"Timestamp(µs, \"UTC\")",)j"
              R"("m":"Utf8","e":"Utf8","n":"Utf8","q":"Utf8"})"
              "\n");
    EXPECT_EQ(ok_text("execute_sql", json::to_compact(json::Value(json::Object{
                                         {"query", std::string("SELECT d, t, f, z, m, e, q FROM ") + table}}))),
              R"({"d":"2001-01-31","t":"2001-01-01T00:01:00","f":"2001-01-01T00:01:00.123456",)"
              R"("z":"2001-01-01T00:00:00+00:00","m":"2001-01-01","e":"2001-01-01","q":"2001-01-01"})"
              "\n"
              R"({"t":"2001-02-01T10:11:12","f":"2001-01-01T00:00:00","z":"2001-01-01T05:00:00+00:00",)"
              R"("m":"2001-01-01 00:00:00","e":"","q":"2001-01-01.5"})"
              "\n");
  }
}

// JSON Lines are read in blocks of lines into record cells, on several threads: the
// table is the one the record-by-record road makes of the same rows (a JSON array),
// cell for cell and type for type, whether the file is one block or many, with
// members widening or first appearing late, nulls, nested values, dates and
// timestamps, and lines that are not JSON (a block holding one is read line by line).
TEST_F(ServerTest, JsonLinesReadInBlocksGiveWhatTheRecordRoadGives) {
  struct Blocks {
    explicit Blocks(std::size_t bytes) { server::set_json_lines_block_bytes(bytes); }
    ~Blocks() { server::set_json_lines_block_bytes(0); }
  };
  std::vector<std::string> rows;
  for (int i = 0; i < 300; ++i) {
    std::string r = fmt::format(R"j({{"id":{},"w":{})j", i, i < 280 ? std::to_string(i) : fmt::format("{}.5", i));
    if (i >= 290) r += fmt::format(R"j(,"late":"x{}")j", i);
    r += R"j(,"n":null)j";
    r += i % 2 == 0 ? fmt::format(R"j(,"o":{{"k":{},"a":[1,"x",{{"z":[]}}]}})j", i) : std::string(R"j(,"o":"s")j");
    r += i % 7 == 3 ? std::string(R"j(,"d":null)j") : fmt::format(R"j(,"d":"2001-01-{:02}")j", i % 28 + 1);
    r += i == 297 ? std::string(R"j(,"ts":"not a time")j") : fmt::format(R"j(,"ts":"2001-01-01 00:00:{:02}")j", i % 60);
    r += fmt::format(R"j(,"zt":"2001-01-01T00:{:02}:00+02:00")j", i % 60);
    r += i % 50 == 7 ? std::string(R"j(,"v":null)j") : fmt::format(R"j(,"v":[{},{}.25,-0,1e-3])j", i, i);
    r += fmt::format(R"j(,"z":{})j", i % 3 == 0 ? "-0" : std::to_string(i));
    r += fmt::format(R"j(,"b":{})j", i % 2 == 0 ? "true" : "false");
    r += R"j(,"s":"q\"\\ \u00e9 \u2028 😀 nan")j";
    r += fmt::format(R"j(,"mix":{})j", i < 200 ? "true" : "1");
    r += fmt::format(R"j(,"ls":{})j", i % 2 == 0 ? fmt::format("[{}]", i) : fmt::format("[{},{}]", i, i));
    rows.push_back(r + "}");
  }
  // Lines the file holds beside its rows (before the row of that index).
  const std::map<int, std::string> others = {{40, ""},          {41, "   "}, {100, "{oops"},
                                             {150, "not json"}, {151, "\t"}, {220, R"j({"id":1000}{"id":1001})j"}};
  std::string text;
  std::size_t line = 0, first_bad = 0;
  for (int i = 0; i < 300; ++i) {
    if (auto o = others.find(i); o != others.end()) {
      text += o->second + "\n";
      ++line;
      if (first_bad == 0 && !o->second.empty() && o->second.find_first_not_of(" \t") != std::string::npos) {
        first_bad = line;
      }
    }
    text += rows[static_cast<std::size_t>(i)] + (i >= 50 && i < 60 ? "\r\n" : "\n");
    ++line;
  }
  std::string lines = (dir_.path() / "rows.jsonl").string(), array = (dir_.path() / "rows.json").string();
  std::ofstream(lines, std::ios::binary) << text;
  {
    std::ofstream out(array, std::ios::binary);
    out << "[";
    for (std::size_t i = 0; i < rows.size(); ++i) out << (i == 0 ? "" : ",\n") << rows[i];
    out << "]";
  }
  auto ingest = [&](const std::string& file, const std::string& table) {
    json::Value a;
    a["file_path"] = file;
    a["table_name"] = table;
    return ok_text("ingest_file", json::to_compact(a));
  };
  auto query = [&](const std::string& sql) {
    return ok_text("execute_sql", json::to_compact(json::Value(json::Object{{"query", sql}})));
  };
  const std::string skipped = fmt::format("Skipped 3 lines that are not JSON (the first: line {}: ", first_bad);
  std::string whole = ingest(lines, "scratch.one_block");
  EXPECT_NE(whole.find("Ingested 300 records"), std::string::npos) << whole;
  EXPECT_NE(whole.find(skipped), std::string::npos) << whole;
  {
    Blocks small(256);  // most blocks of one or two lines, some of them holding a line that is not JSON
    EXPECT_EQ(ingest(lines, "scratch.many_blocks"),
              std::string(whole).replace(whole.find("one_block"), 9, "many_blocks"));
  }
  ingest(array, "scratch.by_record");
  std::string types = "SELECT ";
  for (const char* c : {"id", "w", "late", "n", "o", "d", "ts", "zt", "v", "z", "b", "s", "mix", "ls"}) {
    types += fmt::format("{}arrow_typeof({}) AS {}", types.size() > 7 ? ", " : "", c, c);
  }
  types += " FROM ";
  const std::string expected = query(types + "scratch.by_record LIMIT 1");
  EXPECT_NE(expected.find(R"j("d":"Date32")j"), std::string::npos) << expected;
  EXPECT_NE(expected.find(R"j("w":"Float64")j"), std::string::npos) << expected;
  EXPECT_NE(expected.find(R"j("ts":"Utf8")j"), std::string::npos) << expected;
  EXPECT_NE(expected.find(R"j("z":"Int64","b":"Boolean")j"), std::string::npos) << expected;
  const std::string cells = query("SELECT * FROM scratch.by_record ORDER BY id");
  EXPECT_NE(cells.find(R"j("o":"{\"a\":[1,\"x\",{\"z\":[]}],\"k\":0}")j"), std::string::npos) << cells.substr(0, 2000);
  // A file of blank lines gives no records; a last line without its line feed is a
  // row; a line of JSON that is no object fails the file, naming its line.
  std::string blank = (dir_.path() / "blank.jsonl").string();
  std::ofstream(blank, std::ios::binary) << "\n  \n\t\n";
  EXPECT_NE(ingest(blank, "scratch.blank").find("holds no records"), std::string::npos);
  std::string last = (dir_.path() / "last.jsonl").string();
  std::ofstream(last, std::ios::binary) << rows[0] << "\n" << rows[1];
  EXPECT_NE(ingest(last, "scratch.last").find("Ingested 2 records"), std::string::npos);
  std::string scalar = (dir_.path() / "scalar.jsonl").string();
  std::ofstream(scalar, std::ios::binary) << rows[0] << "\n\n5\n" << rows[1] << "\n";
  json::Value sa;
  sa["file_path"] = scalar;
  sa["table_name"] = "scratch.scalar";
  // (Named by its line in the file: the staged rows' count, 2, named it before.)
  EXPECT_NE(error_text("ingest_file", json::to_compact(sa)).find("JSON: line 3 is not an object"), std::string::npos);
  EXPECT_TRUE(error_text("execute_sql", R"j({"query":"SELECT * FROM scratch.scalar"})j").starts_with("Error"));
  {
    // Far past the first of many blocks, the line named is the line of the file.
    Blocks small(512);
    std::string far_text;
    for (std::size_t i = 1; i <= 3000; ++i) {
      far_text += i == 2345 ? std::string("{not json") : i == 2718 ? std::string("[1]") : rows[i % rows.size()];
      far_text += i % 9 == 0 ? "\r\n" : "\n";
    }
    std::string far = (dir_.path() / "far.jsonl").string();
    std::ofstream(far, std::ios::binary) << far_text;
    json::Value fa;
    fa["file_path"] = far;
    fa["table_name"] = "scratch.far";
    const std::string failed = error_text("ingest_file", json::to_compact(fa));
    EXPECT_NE(failed.find("JSON: line 2718 is not an object"), std::string::npos) << failed;
    far_text.replace(far_text.find("[1]"), 3, rows[0]);
    std::ofstream(far, std::ios::binary) << far_text;
    const std::string done = ingest(far, "scratch.far");
    EXPECT_NE(done.find("Ingested 2999 records"), std::string::npos) << done;
    EXPECT_NE(done.find("Skipped 1 line that is not JSON (the first: line 2345: "), std::string::npos) << done;
  }
  for (const std::string table : {"scratch.one_block", "scratch.many_blocks"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(query(types + table + " LIMIT 1"), expected);
    EXPECT_EQ(query("SELECT * FROM " + table + " ORDER BY id"), cells);
    EXPECT_EQ(query("SELECT column_name FROM information_schema.columns WHERE table_name = '" +
                    table.substr(table.find('.') + 1) + "' ORDER BY ordinal_position"),
              query("SELECT column_name FROM information_schema.columns WHERE table_name = 'by_record' "
                    "ORDER BY ordinal_position"));
  }
}

// Arrays of numbers bound for a vector column of the table are read into its type
// when all have its length and no nulls, else cast by the insert: the same cells.
TEST_F(ServerTest, JsonLinesVectorsGoIntoAVectorColumnAsTheInsertCastsThem) {
  struct Blocks {
    explicit Blocks(std::size_t bytes) { server::set_json_lines_block_bytes(bytes); }
    ~Blocks() { server::set_json_lines_block_bytes(0); }
  } small(512);
  std::string text = "[", lines_text;
  for (int i = 0; i < 120; ++i) {
    std::string r = fmt::format(R"j({{"id":{},"v":{},"u":{}}})j", i,
                                i % 40 == 5 ? std::string("null") : fmt::format("[{}.1,-0,1e-3,{}]", i, -i),
                                i == 77 ? std::string("[1,null,2,3]") : fmt::format("[{},0.3,2,3]", i));
    text += (i == 0 ? "" : ",") + r;
    lines_text += r + "\n";
  }
  text += "]";
  std::string lines = (dir_.path() / "vectors.jsonl").string(), array = (dir_.path() / "vectors.json").string();
  std::ofstream(lines, std::ios::binary) << lines_text;
  std::ofstream(array, std::ios::binary) << text;
  for (const std::string table : {"scratch.vl", "scratch.va"}) {
    ok_text("execute_sql", R"j({"query":"CREATE TABLE )j" + table + R"j( (id BIGINT, v FLOAT[4], u DOUBLE[4])"})j");
    json::Value a;
    a["file_path"] = table == "scratch.vl" ? lines : array;
    a["table_name"] = table;
    EXPECT_NE(ok_text("ingest_file", json::to_compact(a)).find("Ingested 120 records"), std::string::npos);
  }
  const std::string q = R"j({"query":"SELECT id, v, u, arrow_typeof(v) AS t FROM )j";
  const std::string expected = ok_text("execute_sql", q + R"j(scratch.va ORDER BY id"})j");
  EXPECT_NE(expected.find(R"j({"id":1,"v":[1.1,-0.0,0.001,-1.0])j"), std::string::npos) << expected.substr(0, 400);
  EXPECT_EQ(ok_text("execute_sql", q + R"j(scratch.vl ORDER BY id"})j"), expected);
}

// A relative path that names no file says where it was looked for.
TEST_F(ServerTest, ARelativePathNotFoundNamesTheDirectory) {
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  std::string text = error_text("ingest_file", R"({"file_path":"no-such-dir-here/none.csv"})");
  std::filesystem::current_path(was);
  EXPECT_EQ(text, "File not found: no-such-dir-here/none.csv (a relative path, resolved against the server's working "
                  "directory " + dir_.path().string() + " as " + (dir_.path() / "no-such-dir-here/none.csv").string() +
                  "; give an absolute path)");
}

// Delimited text is staged piece by piece as it is parsed: a scan of the staged
// pieces holds at most one per thread whatever their number, and the table gets
// every row typed as the record road types it.
TEST_F(ServerTest, StagedDelimitedPiecesAreHeldAFewAtATime) {
  std::string text = "id,name,x\n";
  std::int64_t rows = 0, sum = 0;
  for (; text.size() < (9u << 20); ++rows) {
    text += fmt::format("{},name-{},{}.5\n", rows, rows, rows % 1000);
    sum += rows;
  }
  std::string path = (dir_.path() / "pieces.csv").string();
  std::ofstream(path, std::ios::binary) << text;
  server::FileIngestRequest request;
  request.path = path;
  server::StagingFile staging(server_->warehouse_dir());
  ASSERT_TRUE(server::stage_delimited_cells(request, staging, 2));
  EXPECT_GE(staging.pieces(), 4u);  // pieces of about 2 MB
  EXPECT_EQ(server_->ingest_staged("scratch.pieces", staging), static_cast<std::size_t>(rows));
  EXPECT_GE(staging.most_pieces_held(), 1u);
  EXPECT_LE(staging.most_pieces_held(), 2u);
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT count(*) AS n, sum(id) AS s, max(x) AS x, )"
                                   R"(arrow_typeof(max(name)) AS t FROM scratch.pieces"})"),
            fmt::format("{{\"n\":{},\"s\":{},\"x\":999.5,\"t\":\"Utf8\"}}\n", rows, sum));
}

// JSON Lines are read and staged a block at a time: the reading holds a few blocks
// whatever the file's size (one per processor and one more), and so does the
// insert's scan of the staged cells (at most four read ahead).
TEST_F(ServerTest, JsonLinesBlocksAreHeldAFewAtATime) {
  struct Blocks {
    explicit Blocks(std::size_t bytes) { server::set_json_lines_block_bytes(bytes); }
    ~Blocks() { server::set_json_lines_block_bytes(0); }
  } small(64u << 10);
  std::string text;
  std::int64_t rows = 0, sum = 0;
  for (; text.size() < (4u << 20); ++rows) {
    text += fmt::format(R"j({{"id":{},"name":"name-{}","v":[{}.5,1,2]}})j", rows, rows, rows % 1000) + "\n";
    sum += rows;
  }
  std::string path = (dir_.path() / "blocks.jsonl").string();
  std::ofstream(path, std::ios::binary) << text;
  server::FileIngestRequest request;
  request.path = path;
  server::StagingFile staging(server_->warehouse_dir());
  server::StreamedRows staged = server::stage_json_lines(request, staging, nullptr);
  EXPECT_EQ(staged.count, static_cast<std::size_t>(rows));
  EXPECT_GE(staged.most_blocks_held, 1u);
  EXPECT_LE(staged.most_blocks_held, rt::available_parallelism() + 1);
  EXPECT_EQ(server_->ingest_staged("scratch.blocks", staging), static_cast<std::size_t>(rows));
  EXPECT_GE(staging.most_pieces_held(), 1u);
  EXPECT_LE(staging.most_pieces_held(), 4u);
  EXPECT_EQ(ok_text("execute_sql", R"j({"query":"SELECT count(*) AS n, sum(id) AS s, max(v[1]) AS x, )j"
                                   R"j(arrow_typeof(v) AS t FROM scratch.blocks GROUP BY t"})j"),
            fmt::format("{{\"n\":{},\"s\":{},\"x\":999.5,\"t\":\"List(Float64)\"}}\n", rows, sum));
  // A late block that is not UTF-8 fails the file while the blocks before it are
  // still being read: nothing is written.
  std::ofstream(path, std::ios::binary) << text << "{\"id\":\"\xff\"}\n" << text;
  json::Value a;
  a["file_path"] = path;
  a["table_name"] = "scratch.not_text";
  EXPECT_NE(error_text("ingest_file", json::to_compact(a)).find("UTF-8"), std::string::npos);
  EXPECT_TRUE(error_text("execute_sql", R"j({"query":"SELECT * FROM scratch.not_text"})j").starts_with("Error"));
}

// The kinds of a column's cells change from piece to piece: each staged piece is read
// back into the column's type of the whole file (a piece of nulls only in a number or
// text column, integers in a column of doubles, text and numbers in one text column,
// a field that only the last rows have), as the record road types the same rows.
TEST_F(ServerTest, StagedPiecesOfEveryKindGiveTheColumnsOfTheRecordRoad) {
  std::string text = "id,i,f,t,b,s,pad\n";
  const std::string pad(200, 'p');
  std::size_t rows = 0;
  for (; text.size() < (6u << 20); ++rows) {
    const bool early = text.size() < (3u << 20);
    std::string line = fmt::format("{},{},{},{},{},{},{}", rows, early ? "" : std::to_string(rows % 97),
                                   early ? std::to_string(rows) : fmt::format("{}.25", rows),
                                   early ? fmt::format("t{}", rows) : std::to_string(rows % 5),
                                   rows % 3 == 0 ? "" : (rows % 2 ? "true" : "false"),
                                   rows % 7 == 0 ? "" : fmt::format("s{}", rows), pad);
    text += line + "\n";
  }
  text += fmt::format("{},1,2,3,true,s,{},wider\n", rows++, pad);
  std::string path = (dir_.path() / "kinds.csv").string();
  std::ofstream(path, std::ios::binary) << text;
  server::FileIngestRequest request;
  request.path = path;
  server::StagingFile staging(server_->warehouse_dir());
  ASSERT_TRUE(server::stage_delimited_cells(request, staging, 2));
  EXPECT_GE(staging.pieces(), 3u);
  EXPECT_EQ(server_->ingest_staged("scratch.kinds", staging), rows);
  server::FileRows records = server::file_rows(request);
  ASSERT_FALSE(records.failure);
  EXPECT_EQ(server_->ingest_json_records("scratch.kind_records", records.rows), rows);
  const std::string types = R"({"query":"SELECT arrow_typeof(i) AS i, arrow_typeof(f) AS f, arrow_typeof(t) AS t, )"
                            R"(arrow_typeof(b) AS b, arrow_typeof(s) AS s, arrow_typeof(col_8) AS w FROM )";
  EXPECT_EQ(ok_text("execute_sql", types + R"(scratch.kinds LIMIT 1"})"),
            R"({"i":"Int64","f":"Float64","t":"Utf8","b":"Boolean","s":"Utf8","w":"Utf8"})"
            "\n");
  EXPECT_EQ(ok_text("execute_sql", types + R"(scratch.kinds LIMIT 1"})"),
            ok_text("execute_sql", types + R"(scratch.kind_records LIMIT 1"})"));
  // Every column but the padding and the path (an answer holds at most 8 MiB).
  const std::string all = R"({"query":"SELECT id, i, f, t, b, s, col_8 FROM )";
  const std::string ordered = R"( ORDER BY id"})";
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  auto cells = lines(ok_text("execute_sql", all + "scratch.kinds" + ordered));
  auto recorded = lines(ok_text("execute_sql", all + "scratch.kind_records" + ordered));
  EXPECT_EQ(cells.size(), rows);
  ASSERT_EQ(cells.size(), recorded.size());
  for (std::size_t r = 0; r < cells.size(); ++r) {
    if (cells[r] != recorded[r]) {
      EXPECT_EQ(cells[r], recorded[r]) << "row " << r;
      break;
    }
  }
}

// Quoted fields holding delimiters, doubled quotes and line ends (LF and CRLF) lie
// across the pieces the file is cut into, and the insert reads each piece again from
// the file: every cell and type is the record road's. A file changed between the pass
// over its kinds and the insert fails the insert, which then writes nothing.
TEST_F(ServerTest, DelimitedPiecesReadAgainGiveTheRecordRoadsCells) {
  std::string text = "id,note,score,day,mixed\r\n";
  std::size_t rows = 0;
  for (; text.size() < (9u << 19); ++rows) {
    const std::string run(rows % 4999, 'q');
    switch (rows % 4) {
      case 0: text += fmt::format("{},\"a, \"\"b\"\"\n{}\",{}.5,2001-01-{:02},{}\n", rows, run, rows, 1 + rows % 28, rows); break;
      case 1: text += fmt::format("{},\"x\r\ny, {}\",,2001-02-{:02},007\r\n", rows, rows, 1 + rows % 28); break;
      case 2: text += fmt::format("{},plain {},{},2001-03-{:02},\"{}\"\n\n", rows, rows, rows, 1 + rows % 28, rows); break;
      default: text += fmt::format("{}, \"spaced\" ,-{}e-3,,'{}'\r\n", rows, rows, rows); break;
    }
  }
  const std::string path = (dir_.path() / "quoted.csv").string();
  std::ofstream(path, std::ios::binary) << text;
  server::FileIngestRequest request;
  request.path = path;
  {
    server::StagingFile staging(server_->warehouse_dir());
    ASSERT_TRUE(server::stage_delimited_cells(request, staging, 3));
    EXPECT_GE(staging.pieces(), 2u);
    EXPECT_EQ(server_->ingest_staged("scratch.again", staging), rows);
    EXPECT_LE(staging.most_pieces_held(), 3u);
  }
  server::FileRows records = server::file_rows(request);
  ASSERT_FALSE(records.failure);
  EXPECT_EQ(server_->ingest_json_records("scratch.again_records", records.rows), rows);
  // The record road keeps dates as text: the days are compared as text.
  auto answer = [&](const std::string& table) {
    return ok_text("execute_sql", R"({"query":"SELECT arrow_typeof(score) AS s, arrow_typeof(mixed) AS m, )"
                                  R"(count(*) AS n FROM )" + table + R"( GROUP BY s, m"})") +
           ok_text("execute_sql", R"({"query":"SELECT id, note, score, CAST(day AS VARCHAR) AS day, mixed FROM )" +
                                      table + R"( ORDER BY id"})");
  };
  const std::string cells = answer("scratch.again"), recorded = answer("scratch.again_records");
  EXPECT_TRUE(cells.starts_with(fmt::format("{{\"s\":\"Float64\",\"m\":\"Utf8\",\"n\":{}}}\n", rows)))
      << cells.substr(0, 200);
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT arrow_typeof(day) AS d FROM scratch.again LIMIT 1"})"),
            "{\"d\":\"Date32\"}\n");
  if (cells != recorded) {
    std::size_t at = 0;
    while (at < cells.size() && at < recorded.size() && cells[at] == recorded[at]) ++at;
    ADD_FAILURE() << "the answers differ from byte " << at << ": " << cells.substr(at, 200) << " / "
                  << recorded.substr(at, 200);
  }

  // A score that no longer reads as a number, in a file of the same size.
  server::StagingFile staging(server_->warehouse_dir());
  ASSERT_TRUE(server::stage_delimited_cells(request, staging, 2));
  const std::size_t score = text.rfind(",-") + 2;
  text[score] = 'x';
  std::ofstream(path, std::ios::binary) << text;
  try {
    server_->ingest_staged("scratch.changed", staging);
    ADD_FAILURE() << "a changed file was ingested";
  } catch (const base::Error& e) {
    std::string said;
    for (const auto& c : e.chain()) said += c + "\n";
    EXPECT_NE(said.find("changed while it was being ingested"), std::string::npos) << said;
  }
  EXPECT_TRUE(error_text("execute_sql", R"({"query":"SELECT * FROM scratch.changed"})").starts_with("Error"));
}

// The bytes this process has read so far (read and pread, page cache included).
std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    std::uint64_t value = 0;
    io >> value;
    if (key == "rchar:") return value;
  }
  return 0;
}

// Delimited text is read once, its columns typed by the kinds of its first piece's
// cells; a file whose later cells need other types is read again for the kinds of all
// of them. Each file here is cut into many small pieces with its change in the last
// row (which the last piece's kinds, looked at first, send to that road) or in a row
// of a piece before it (which the read finds as it goes): the table (names, types, values) or the failure is that of the road that reads
// the kinds of the whole file before it writes, into a new table and into one that
// exists; a file whose cells keep their first piece's types is read once, another twice.
TEST_F(ServerTest, DelimitedTextReadOnceGivesTheTableOfTheWholeFilesKinds) {
  ingest_formats::set_delimited_piece_bytes(4096);
  struct Reset {
    ~Reset() { ingest_formats::set_delimited_piece_bytes(0); }
  } reset;
  constexpr std::size_t kRows = 4000;
  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, std::string>> last;  // field index, its cell in the last row
    bool read_once = false;
    bool into_existing = false;
  };
  const std::vector<Case> cases = {
      {"nothing changes", {}, true},
      {"an integer column turns to floats", {{1, "2.5"}}},
      {"an integer column turns to text", {{1, "x1"}}},
      {"an integer column gets an empty cell", {{1, ""}}, true},
      {"an integer column gets two single quotes", {{1, "''"}}, true},
      {"an integer too wide for 64 bits", {{1, "123456789012345678901234"}}},
      {"a float column gets a float out of range", {{2, "1e400"}}, true},
      {"dates stop parsing", {{3, "2001-02-30"}}},
      {"a timestamp has a zone", {{4, "2001-01-01 00:00:00+02:00"}}},
      {"a boolean column gets a word", {{5, "maybe"}}},
      {"a column all empty gets an integer", {{6, "7"}}},
      {"a column all empty gets a word", {{6, "word"}}, true},
      {"a column of nan gets a number", {{8, "1"}}},
      {"a text column gets a number", {{7, "5"}}, true},
      {"a row is wider than the header", {{9, "more"}}},
      {"the last row is not UTF-8", {{7, "\xff\xfe"}}},
      {"a column all empty gets an integer, into a table whose column is text", {{6, "7"}}, true, true},
      {"an integer column gets an empty cell, into a table that exists", {{1, ""}}, true, true},
  };
  auto file_of = [&](const Case& c, std::size_t changed) {
    std::string text = "id,i,f,d,ts,b,e,t,n\n";
    for (std::size_t r = 0; r < kRows; ++r) {
      std::vector<std::string> cells = {std::to_string(r),
                                        std::to_string(static_cast<std::int64_t>(r) * 7 - 3),
                                        fmt::format("{}.25", r),
                                        fmt::format("2001-01-{:02}", 1 + r % 28),
                                        fmt::format("2001-01-01 00:{:02}:{:02}", r / 60 % 60, r % 60),
                                        r % 2 ? "true" : "false",
                                        "",
                                        fmt::format("word {}", r),
                                        "nan"};
      if (r == changed) {
        for (const auto& [at, cell] : c.last) {
          if (at >= cells.size()) cells.resize(at + 1);
          cells[at] = cell;
        }
      }
      for (std::size_t i = 0; i < cells.size(); ++i) text += (i ? "," : "") + cells[i];
      text += "\n";
    }
    return text;
  };
  const std::string seed_path = (dir_.path() / "seed.csv").string();
  std::ofstream(seed_path, std::ios::binary) << file_of(cases[0], kRows);
  auto ingest = [&](const std::string& path, const std::string& table) {
    json::Value a;
    a["file_path"] = path;
    a["table_name"] = table;
    bool failed = false;
    std::string said = tool("ingest_file", json::to_compact(a), &failed);
    return std::make_pair(failed, said);
  };
  // What a first call reads of the warehouse is not the file's.
  ASSERT_FALSE(ingest(seed_path, "scratch.seed").first);
  auto table_of = [&](const std::string& table) {
    return ok_text("execute_sql", R"({"query":"DESCRIBE )" + table + R"("})") +
           ok_text("execute_sql", R"({"query":"SELECT * FROM )" + table + R"( ORDER BY id, path"})");
  };
  for (std::size_t k = 0; k < 2 * cases.size(); ++k) {
    const Case& c = cases[k / 2];
    const std::size_t changed = k % 2 ? kRows * 3 / 4 : kRows - 1;
    SCOPED_TRACE(fmt::format("{}, in row {}", c.what, changed));
    const std::string path = (dir_.path() / fmt::format("change{}.csv", k)).string();
    const std::string text = file_of(c, changed);
    std::ofstream(path, std::ios::binary) << text;
    const std::string once = fmt::format("scratch.once_{}", k), whole = fmt::format("scratch.whole_{}", k);
    if (c.into_existing) {
      ASSERT_FALSE(ingest(seed_path, once).first);
      ASSERT_FALSE(ingest(seed_path, whole).first);
    }
    const std::uint64_t before = bytes_read();
    const auto [failed, said] = ingest(path, once);
    const std::uint64_t read = bytes_read() - before;
    // The road that reads the kinds of the whole file first, as ingest_file took it
    // before it read once.
    server::FileIngestRequest request;
    request.path = path;
    server::StagingFile staging(server_->warehouse_dir());
    if (!server::stage_delimited_cells(request, staging, 3)) {
      // The record road's failure, as ingest_file gives it.
      server::FileRows records = server::file_rows(request);
      ASSERT_TRUE(records.failure);
      EXPECT_TRUE(failed);
      EXPECT_EQ(said, *records.failure);
      continue;
    }
    EXPECT_GE(staging.pieces(), 40u);
    if (c.into_existing) {
      std::vector<std::string> texts;
      for (const auto& f : server_->current_session().sql("SELECT * FROM " + whole + " LIMIT 0").schema->fields()) {
        if (f->type()->id() == arrow::Type::Utf8) texts.push_back(f->name());
      }
      staging.keep_text(texts);
    }
    ASSERT_FALSE(failed) << said;
    EXPECT_EQ(said, fmt::format("Ingested {} records from '{}' into {}.", kRows, path, once));
    EXPECT_EQ(server_->ingest_staged(whole, staging), kRows);
    const std::string got = table_of(once), want = table_of(whole);
    if (got != want) {
      std::size_t at = 0;
      while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
      ADD_FAILURE() << "the tables differ from byte " << at << ": " << got.substr(at, 200) << " / "
                    << want.substr(at, 200);
    }
    // Read once: the file and its first piece again, not the file twice. Else the
    // read that found other kinds went on to the end for them: the file is read
    // once more, not twice.
    if (c.read_once) {
      EXPECT_LT(read, text.size() * 3 / 2) << read << " bytes read of " << text.size();
    } else {
      EXPECT_LT(read, text.size() * 5 / 2) << read << " bytes read of " << text.size();
    }

  }
}

}  // namespace
}  // namespace zirodovodora_mcp
