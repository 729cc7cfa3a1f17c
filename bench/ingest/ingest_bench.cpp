// Ingest benchmark: table writes of a 10-column table in each durability mode and the
// flush that follows, then ingest_file of a large CSV file and of a folder of text
// documents (one call for the folder) through the server's tool, each against DuckDB in the same run (appending
// the same rows and writing them to Parquet; read_csv and read_text into a table of an in-memory database, and
// into a table of a database file, whose commit writes and syncs it).
//
//   vv_ingest_bench [--rows N] [--batch N] [--docs N] [--threads N] [--steps write,csv,quoted,docs] [--keep]
//                   [--data DIR] [--perf-ctl FIFO]
//
// `quoted` is a CSV file of the same number of rows whose text fields are quoted:
// commas, doubled quotes and line ends inside them. --data keeps the generated CSV
// files in DIR (made once per row count, the same bytes every time) instead of a
// temporary directory, so that runs at several processor counts read the same file.
//
// --perf-ctl names the control FIFO of `perf record --control fifo:FIFO -D -1`: the
// profile is enabled for the ingest_file calls only (not the files' making, the
// checks or DuckDB).
//
// Prints one table of figures on standard output: each step's time and the peak
// resident set of the process while it ran (reset before the step), ours and
// DuckDB's. --threads sets DuckDB's threads; run under `taskset` so that both sides
// have the same processors (bench/ingest/run.sh does).

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/compaction/background_merge.h"
#include "core/table/base/options.h"
#include "core/table/handle/mod.h"
#include "core/table/open/builder.h"
#include "core/table/write/write.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"
#include "platform/base/temp_dir.h"
#include "platform/json/json.h"
#include "server/config.h"
#include "server/state.h"
#include "tool_call.h"

namespace {

namespace fs = std::filesystem;
using namespace vedirivire::core;
using Clock = std::chrono::steady_clock;
using bench_ingest::call_tool;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

arrow::SchemaPtr table_schema() {
  return arrow::schema({
      arrow::field("id", arrow::int64()), arrow::field("k", arrow::int32()), arrow::field("x", arrow::float64()),
      arrow::field("y", arrow::float64()), arrow::field("name", arrow::utf8()), arrow::field("tag", arrow::utf8()),
      arrow::field("flag", arrow::boolean()), arrow::field("day", arrow::date32()),
      arrow::field("ts", arrow::timestamp(arrow::TimeUnit::Microsecond)), arrow::field("amount", arrow::int64())});
}

// Rows [start, start + n): the same expressions as the DuckDB side.
arrow::RecordBatchPtr make_rows(std::int64_t start, std::int64_t n) {
  arrow::Int64Builder id, amount;
  arrow::Int32Builder k;
  arrow::Float64Builder x, y;
  arrow::StringBuilder name, tag;
  arrow::BooleanBuilder flag;
  arrow::Date32Builder day;
  arrow::TimestampBuilder ts(arrow::TimeUnit::Microsecond);
  const std::int32_t epoch_2020 = 18262;  // days from 1970-01-01 to 2020-01-01
  const std::int64_t epoch_2020_us = std::int64_t{epoch_2020} * 86'400'000'000;
  for (std::int64_t i = start; i < start + n; ++i) {
    id.append(i);
    k.append(static_cast<std::int32_t>(i % 1000));
    x.append(static_cast<double>(i) * 0.5);
    y.append(static_cast<double>(i % 997) / 7.0);
    name.append(fmt::format("name-{}", i));
    tag.append(fmt::format("tag{}", i % 16));
    flag.append(i % 3 == 0);
    day.append(epoch_2020 + static_cast<std::int32_t>(i % 3650));
    ts.append(epoch_2020_us + i * 1000);
    amount.append(i * 7);
  }
  return arrow::RecordBatch::make(table_schema(), {id.finish(), k.finish(), x.finish(), y.finish(), name.finish(),
                                                   tag.finish(), flag.finish(), day.finish(), ts.finish(),
                                                   amount.finish()});
}

// Processor time of the whole process (every thread) so far, in seconds: on a busy
// machine a step's wall time includes waiting for a processor, its processor time not.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The process's peak resident set starts again from its current size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Sends "enable" or "disable" to perf's control FIFO, when one is named.
std::string g_perf_ctl;
void perf_control(const char* command) {
  if (g_perf_ctl.empty()) return;
  std::ofstream(g_perf_ctl) << command << '\n';
}

// The process's peak resident set in MB since the last reset.
double peak_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}

struct WriteFigures {
  double write_seconds = 0;
  double flush_seconds = 0;
  double write_peak = 0;
  double flush_peak = 0;
};

WriteFigures write_table(const fs::path& dir, const std::vector<arrow::RecordBatchPtr>& batches,
                         wal::WalDurability durability) {
  fs::create_directories(dir);
  auto builder = table::TableOptions::from_env((dir / "table").string()).with_wal_dir(dir / "wal");
  table::Table t = table::Table::create(std::move(builder), table_schema());
  WriteFigures f;
  reset_peak();
  auto t0 = Clock::now();
  for (const auto& b : batches) table::write::write_with_durability(t, {b}, durability);
  f.write_seconds = seconds_since(t0);
  f.write_peak = peak_mb();
  reset_peak();
  t0 = Clock::now();
  table::write::commit(t);
  f.flush_seconds = seconds_since(t0);
  f.flush_peak = peak_mb();
  return f;
}

void write_csv(const fs::path& path, std::int64_t rows) {
  std::ofstream out(path, std::ios::binary);
  out << "id,k,x,y,name,tag,flag,day,ts,amount\n";
  for (std::int64_t i = 0; i < rows; ++i) {
    std::int64_t days = i % 3650;
    // Civil date of 2020-01-01 + days, and the timestamp's seconds of the day.
    std::int64_t z = 18262 + days + 719468;
    std::int64_t era = z / 146097, doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t year = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++year;
    std::int64_t ms = i;  // i milliseconds after 2020-01-01 00:00:00
    out << fmt::format("{},{},{},{},name-{},tag{},{},{:04}-{:02}-{:02},2020-01-{:02} {:02}:{:02}:{:02}.{:03},{}\n", i,
                       i % 1000, static_cast<double>(i) * 0.5, static_cast<double>(i % 997) / 7.0, i, i % 16,
                       i % 3 == 0 ? "true" : "false", year, m, d, 1 + ms / 86'400'000, (ms / 3'600'000) % 24,
                       (ms / 60'000) % 60, (ms / 1000) % 60, ms % 1000, i * 7);
  }
}

// Rows of quoted text: commas, doubled quotes, a line end in every tenth row, empty
// quoted fields, numbers and dates beside them; the same bytes for the same count.
void write_quoted_csv(const fs::path& path, std::int64_t rows) {
  std::ofstream out(path, std::ios::binary);
  out << "id,title,quote,score,note,day\n";
  std::string line;
  for (std::int64_t i = 0; i < rows; ++i) {
    line.clear();
    fmt::format_to(std::back_inserter(line), "{},\"Item {}, size {}, colour {}\",\"she said \"\"{}\"\" twice, then \"\"no\"\"\",{},",
                   i, i, i % 37, i % 11, i % 97, static_cast<double>(i % 10007) / 8.0);
    if (i % 10 == 0) {
      fmt::format_to(std::back_inserter(line), "\"first line {}\nsecond line, with a comma\"", i);
    } else if (i % 10 == 5) {
      line += "\"\"";
    } else {
      fmt::format_to(std::back_inserter(line), "\"note {}: a, b and c\"", i % 1000);
    }
    fmt::format_to(std::back_inserter(line), ",2021-{:02}-{:02}\n", 1 + i % 12, 1 + i % 28);
    out << line;
  }
}

void write_documents(const fs::path& dir, int count) {
  fs::create_directories(dir);
  for (int f = 0; f < count; ++f) {
    std::ofstream out(dir / fmt::format("doc{:04}.txt", f), std::ios::binary);
    for (int line = 0; line < 400; ++line) {
      out << fmt::format("Document {} line {}: the quick brown fox jumps over the lazy dog while the warehouse "
                         "keeps every acknowledged row exactly once.\n",
                         f, line);
    }
  }
}

std::map<std::string, double> duckdb_side(std::int64_t rows, const fs::path& csv, const fs::path& docs,
                                          const fs::path& parquet, int threads, const std::string& steps,
                                          const fs::path& quoted) {
  std::string cmd =
      fmt::format("node '{}/bench/ingest/duckdb_ingest.mjs' '{}/tests/interop' {} '{}' '{}' '{}' '{}' '{}' '{}'",
                  ZV_SOURCE_DIR, ZV_SOURCE_DIR, rows, csv.string(), docs.string(), parquet.string(),
                  threads > 0 ? std::to_string(threads) : std::string(), steps, quoted.string());
  std::map<std::string, double> out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      char key[128];
      double value;
      if (std::sscanf(line, "%127s %lf", key, &value) == 2) out[key] = value;
    }
    pclose(p);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t rows = 1'000'000, batch = 10'000;
  int docs = 200;
  bool keep = false;
  std::string steps = "write,csv,docs";
  std::string data_dir;
  int threads = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) rows = std::atoll(argv[++i]);
    else if (a == "--batch" && i + 1 < argc) batch = std::atoll(argv[++i]);
    else if (a == "--docs" && i + 1 < argc) docs = std::atoi(argv[++i]);
    else if (a == "--keep") keep = true;
    else if (a == "--steps" && i + 1 < argc) steps = argv[++i];
    else if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
    else if (a == "--perf-ctl" && i + 1 < argc) g_perf_ctl = argv[++i];
    else if (a == "--data" && i + 1 < argc) data_dir = argv[++i];
  }
  // The writes of the server below would otherwise pause for the ingest RAM limit:
  // the benchmark's own generated rows count against the process's memory.
  ::setenv("ROZU_MAX_INGEST_RAM_GB", "1000", 0);
  auto dir = base::TempDir::create("vv-ingest-bench-");
  fs::path root = dir.path();

  auto step = [&](const char* name) { return ("," + steps + ",").find("," + std::string(name) + ",") != std::string::npos; };
  WriteFigures sync, async;
  if (step("write")) {
    std::vector<arrow::RecordBatchPtr> batches;
    for (std::int64_t s = 0; s < rows; s += batch) batches.push_back(make_rows(s, std::min(batch, rows - s)));
    sync = write_table(root / "sync", batches, wal::WalDurability::Sync);
    std::fprintf(stderr, "bench: Sync write %.2f s, flush %.2f s\n", sync.write_seconds, sync.flush_seconds);
    async = write_table(root / "async", batches, wal::WalDurability::Async);
    std::fprintf(stderr, "bench: Async write %.2f s, flush %.2f s\n", async.write_seconds, async.flush_seconds);
  }

  // The CSV files, made once per row count under --data (written under a temporary
  // name and renamed, so a run stopped midway leaves none behind).
  const fs::path data = data_dir.empty() ? root : fs::path(data_dir);
  fs::create_directories(data);
  auto made = [&](const std::string& name, void (*write)(const fs::path&, std::int64_t)) {
    fs::path path = data / fmt::format("{}-{}.csv", name, rows);
    if (data_dir.empty() || !fs::exists(path)) {
      fs::path part = path;
      part += fmt::format(".{}.part", ::getpid());
      write(part, rows);
      fs::rename(part, path);
    }
    return path;
  };
  fs::path csv = step("csv") ? made("rows", write_csv) : root / "rows.csv";
  fs::path quoted = step("quoted") ? made("quoted", write_quoted_csv) : root / "quoted.csv";
  double csv_mb = step("csv") ? static_cast<double>(fs::file_size(csv)) / 1e6 : 0;
  double quoted_mb = step("quoted") ? static_cast<double>(fs::file_size(quoted)) / 1e6 : 0;
  fs::path folder = root / "docs";
  if (step("docs")) write_documents(folder, docs);

  zirodovodora_mcp::McpServerOptions options;
  options.config = zirodovodora_mcp::McpServerConfig{};
  options.warehouse_override = (root / "warehouse").string();
  auto server = zirodovodora_mcp::McpServer::create(std::move(options));
  // One ingest_file call, timed, with its peak and processor time.
  struct Ingested {
    std::string answer;
    double seconds = 0, peak = 0, cpu = 0;
  };
  auto ingest = [&](const fs::path& file, const char* table) {
    json::Value args;
    args["file_path"] = file.string();
    args["table_name"] = table;
    Ingested out;
    reset_peak();
    double c0 = cpu_seconds();
    auto t0 = Clock::now();
    perf_control("enable");
    out.answer = call_tool(*server, "ingest_file", args);
    perf_control("disable");
    out.seconds = seconds_since(t0);
    out.cpu = cpu_seconds() - c0;
    out.peak = peak_mb();
    std::fprintf(stderr, "bench: ingest_file %s %.2f s\n", file.filename().c_str(), out.seconds);
    return out;
  };
  Ingested csv_run, quoted_run;
  if (step("csv")) csv_run = ingest(csv, "bench_csv");
  if (step("quoted")) quoted_run = ingest(quoted, "bench_quoted");
  const std::string& csv_answer = csv_run.answer;
  const double csv_seconds = csv_run.seconds, csv_peak = csv_run.peak, csv_cpu = csv_run.cpu;
  double docs_seconds = 0, docs_peak = 0, docs_cpu = 0;
  std::string docs_answer;
  if (step("docs")) {
    // The folder in one call, as an agent ingests a folder: one statement, one commit.
    reset_peak();
    double c0 = cpu_seconds();
    auto t0 = Clock::now();
    json::Value a;
    a["file_path"] = folder.string();
    a["table_name"] = "bench_docs";
    perf_control("enable");
    docs_answer = call_tool(*server, "ingest_file", a);
    perf_control("disable");
    docs_seconds = seconds_since(t0);
    docs_cpu = cpu_seconds() - c0;
    docs_peak = peak_mb();
  }

  auto duck = duckdb_side(rows, csv, folder, root / "duck.parquet", threads, steps, quoted);
  auto get = [&](const std::string& key) { return duck.count(key) ? duck[key] : 0.0; };
  auto ratio = [](double ours, double theirs) { return theirs > 0 ? fmt::format("{:.1f}", ours / theirs) : "-"; };
  const double n = static_cast<double>(rows);
  std::printf("rows %lld, batches of %lld, CSV %.1f MB, quoted CSV %.1f MB, %d text documents, threads %s\n",
              static_cast<long long>(rows), static_cast<long long>(batch), csv_mb, quoted_mb, docs,
              threads > 0 ? std::to_string(threads).c_str() : "all");
  std::printf("| step | ours s | ours peak MB | DuckDB step | DuckDB s | DuckDB peak MB | ours / DuckDB |\n"
              "|---|---|---|---|---|---|---|\n");
  auto line = [&](const char* what, double ours, double ours_peak, const char* theirs, const std::string& key) {
    std::printf("| %s | %.3f | %.0f | %s | %.3f | %.0f | %s |\n", what, ours, ours_peak, theirs, get(key + "_seconds"),
                get(key + "_peak_mb"), ratio(ours, get(key + "_seconds")).c_str());
  };
  if (step("write")) {
    line("write, Sync (logged and synced)", sync.write_seconds, sync.write_peak, "append", "append");
    line("write, Async (queued for the log)", async.write_seconds, async.write_peak, "append", "append");
    line("flush of the Sync table", sync.flush_seconds, sync.flush_peak, "COPY to Parquet, zstd", "parquet");
    line("flush of the Async table", async.flush_seconds, async.flush_peak, "COPY to Parquet, zstd", "parquet");
  }
  // DuckDB twice: an in-memory database writes nothing; a database file's commit
  // writes and syncs the table, as ours does.
  if (step("csv")) {
    line("ingest_file of the CSV", csv_seconds, csv_peak, "read_csv into a table, in memory", "csv");
    line("ingest_file of the CSV", csv_seconds, csv_peak, "read_csv into a table of a database file", "csv_file");
  }
  if (step("quoted")) {
    line("ingest_file of the quoted CSV", quoted_run.seconds, quoted_run.peak, "read_csv into a table, in memory", "quoted");
    line("ingest_file of the quoted CSV", quoted_run.seconds, quoted_run.peak, "read_csv into a table of a database file",
         "quoted_file");
  }
  if (step("docs")) {
    const std::string what = fmt::format("ingest_file of {} text documents", docs);
    line(what.c_str(), docs_seconds, docs_peak, "read_text into a table, in memory", "text");
    line(what.c_str(), docs_seconds, docs_peak, "read_text into a table of a database file", "text_file");
  }
  // Processor time (all threads) beside the wall time, ours and DuckDB's.
  auto cpu_line = [&](const char* what, double ours, const std::string& key) {
    std::printf("processor time, %s: ours %.3f s, DuckDB %.3f s (%s)\n", what, ours, get(key + "_cpu_seconds"),
                ratio(ours, get(key + "_cpu_seconds")).c_str());
  };
  if (step("csv")) {
    cpu_line("CSV", csv_cpu, "csv");
    cpu_line("CSV, DuckDB into a database file", csv_cpu, "csv_file");
  }
  if (step("quoted")) cpu_line("quoted CSV", quoted_run.cpu, "quoted");
  if (step("docs")) {
    cpu_line("text documents", docs_cpu, "text");
    cpu_line("text documents, DuckDB into a database file", docs_cpu, "text_file");
  }
  bool ok = true;
  auto expect = [&](const char* key, double want) {
    if (duck.count(key) && duck[key] == want) return;
    std::fprintf(stderr, "DuckDB %s: %.0f, expected %.0f\n", key, duck.count(key) ? duck[key] : -1.0, want);
    ok = false;
  };
  // Both sides hold what was written: every CSV row and text document, and DuckDB
  // every appended row.
  if (step("write")) expect("append_id_sum", n * (n - 1) / 2);
  if (step("csv")) {
    std::printf("ours: %s\n", csv_answer.c_str());
    json::Value count_args;
    count_args["query"] = "SELECT count(*) AS n FROM scratch.bench_csv";
    std::string ours_rows = call_tool(*server, "execute_sql", count_args);
    if (ours_rows != fmt::format("{{\"n\":{}}}\n", rows)) {
      std::fprintf(stderr, "our CSV table holds %s rather than %lld rows\n", ours_rows.c_str(),
                   static_cast<long long>(rows));
      ok = false;
    }
    expect("csv_rows", n);
    expect("csv_file_rows", n);
  }
  if (step("quoted")) {
    std::printf("ours: %s\n", quoted_run.answer.c_str());
    // Both sides read every row and the same text: the bytes of the quoted fields summed.
    json::Value count_args;
    count_args["query"] =
        "SELECT count(*) AS n, sum(length(title) + length(quote) + coalesce(length(note), 0)) AS c FROM "
        "scratch.bench_quoted";
    std::string ours = call_tool(*server, "execute_sql", count_args);
    const std::string want = fmt::format("{{\"n\":{},\"c\":{:.0f}}}\n", rows, get("quoted_chars"));
    if (ours != want) {
      std::fprintf(stderr, "our quoted table holds %s where DuckDB's holds %s", ours.c_str(), want.c_str());
      ok = false;
    }
    expect("quoted_rows", n);
    expect("quoted_file_rows", n);
  }
  if (step("docs")) {
    std::printf("ours: %s\n", docs_answer.c_str());
    json::Value count_args;
    count_args["query"] = "SELECT count(DISTINCT path) AS n FROM scratch.bench_docs";
    std::string files = call_tool(*server, "execute_sql", count_args);
    if (files != fmt::format("{{\"n\":{}}}\n", docs)) {
      std::fprintf(stderr, "our documents table holds %s rather than %d files\n", files.c_str(), docs);
      ok = false;
    }
    expect("text_files", docs);
    expect("text_file_files", docs);
  }
  if (keep) {
    std::printf("kept %s\n", root.string().c_str());
    std::fflush(stdout);
    std::quick_exit(ok ? 0 : 1);
  }
  // The merges the ingests started would go on writing into the directory while it is
  // removed, and leave it behind.
  compaction::stop_background_merges();
  return ok ? 0 : 1;
}
