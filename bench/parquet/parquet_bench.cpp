// Writes and fully scans a Parquet file of N rows and 8 columns with our library,
// then has DuckDB (single-threaded) write and scan the same data in the same run.
//
//   zv_parquet_bench [rows=10000000] [dir=/tmp]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "platform/arrow/builder.h"
#include "platform/parquet/reader.h"
#include "platform/parquet/writer.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each value is a function of the row number alone, so batches may be cut at any row and the file
// stays the same. Row 5003 gets small 3, dbl 2501.5, flt 56, name "name-3", flag false and maybe
// 35021.
arrow::RecordBatchPtr make_batch(int64_t start, int64_t n) {
  arrow::Int64Builder id, maybe;
  arrow::Int32Builder small;
  arrow::Float64Builder dbl;
  arrow::Float32Builder flt;
  arrow::StringBuilder name;
  arrow::BooleanBuilder flag;
  arrow::TimestampBuilder ts(arrow::TimeUnit::Microsecond);
  for (int64_t i = start; i < start + n; ++i) {
    id.append(i);
    small.append(static_cast<int32_t>(i % 1000));
    dbl.append(static_cast<double>(i) * 0.5);
    flt.append(static_cast<float>(i % 97));
    name.append("name-" + std::to_string(i % 5000));
    flag.append(i % 3 == 0);
    ts.append(1600000000000000LL + i * 1000);
    // Rows 0, 10, 20 and so on are null here, the one column with nulls. A null still takes a
    // slot, which keeps this array as long as the other seven.
    if (i % 10 == 0) maybe.append_null();
    else maybe.append(i * 7);
  }
  // Fields and arrays are paired by position, so this order must be the order of the finished
  // arrays below.
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("small", arrow::int32()),
                               arrow::field("dbl", arrow::float64()), arrow::field("flt", arrow::float32()),
                               arrow::field("name", arrow::utf8()), arrow::field("flag", arrow::boolean()),
                               arrow::field("ts", arrow::timestamp(arrow::TimeUnit::Microsecond)),
                               arrow::field("maybe", arrow::int64())});
  return arrow::RecordBatch::make(schema, {id.finish(), small.finish(), dbl.finish(), flt.finish(), name.finish(), flag.finish(),
                                           ts.finish(), maybe.finish()});
}

}  // namespace

int main(int argc, char** argv) {
  int64_t rows = argc > 1 ? std::atoll(argv[1]) : 10'000'000;
  std::filesystem::path dir = argc > 2 ? argv[2] : "/tmp";
  auto ours = (dir / "zv_bench_ours.parquet").string();
  auto theirs = (dir / "zv_bench_duckdb.parquet").string();

  std::vector<arrow::RecordBatchPtr> batches;
  // The last batch takes what is left: 2,500,000 rows make batches of 1,000,000, 1,000,000 and
  // 500,000. They are all built before the clock starts, so making the data is not counted as
  // writing.
  for (int64_t at = 0; at < rows; at += 1'000'000) batches.push_back(make_batch(at, std::min<int64_t>(1'000'000, rows - at)));

  parquet::WriterProperties props;
  props.compression = parquet::CompressionCodec::Snappy;
  auto t0 = std::chrono::steady_clock::now();
  {
    // The first batch's schema serves for the whole file, as make_batch gives every batch the same
    // one. The close is inside the timed part because a Parquet file is complete only once its
    // footer is written.
    parquet::FileWriter w(std::make_shared<parquet::FileOutputStream>(ours), batches[0]->schema(), props);
    for (const auto& b : batches) w.write(*b);
    w.close();
  }
  double write_s = seconds_since(t0);
  // The input rows are let go before the scan, which reads from the file alone.
  batches.clear();

  // Opening the file counts towards the time, and each batch is dropped once its rows are counted.
  // The count goes back with the time, for the check that decides the exit code.
  auto scan = [](const std::string& path) {
    auto t = std::chrono::steady_clock::now();
    int64_t n = 0;
    auto reader = parquet::RecordBatchReaderBuilder::open(std::make_shared<parquet::FileSource>(path)).build();
    while (auto b = reader->next()) n += b->num_rows();
    return std::pair(seconds_since(t), n);
  };
  auto [scan_s, scanned] = scan(ours);

  // The script is given the row count, the path to write its own file to and the path of ours to
  // read, so ours has to be closed by now and must not be removed until the script has ended.
  std::string cmd = "node '" + std::string(ZV_SOURCE_DIR) + "/bench/parquet/duckdb_bench.mjs' '" + std::string(ZV_SOURCE_DIR) +
                    "/tests/interop' " + std::to_string(rows) + " '" + theirs + "' '" + ours + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::map<std::string, double> duck;
  char line[256];
  while (p && fgets(line, sizeof line, p)) {
    char name[64];
    double s;
    // Only lines of a name and a number are kept, and a repeated name keeps its last number. The
    // width 63 leaves room for the closing zero in name.
    if (std::sscanf(line, "%63s %lf", name, &s) == 2) duck[name] = s;
  }
  // This waits for the script to end, so the look for its file below comes after all its writing.
  if (p) pclose(p);
  double scan_theirs_s = 0;
  int64_t scanned_theirs = 0;
  // Without the file the count stays 0, which differs from the rows asked for and fails the check
  // at the end.
  if (std::filesystem::exists(theirs)) std::tie(scan_theirs_s, scanned_theirs) = scan(theirs);

  std::printf("rows: %lld (8 columns, snappy)\n", static_cast<long long>(rows));
  std::printf("%-36s %10s\n", "step", "seconds");
  std::printf("%-36s %10.3f\n", "ours: write", write_s);
  std::printf("%-36s %10.3f\n", "ours: full scan of our file", scan_s);
  std::printf("%-36s %10.3f\n", "ours: full scan of DuckDB's file", scan_theirs_s);
  for (auto& [k, v] : duck) std::printf("%-36s %10.3f\n", ("duckdb (1 thread): " + k).c_str(), v);
  // The count comes first because operator[] would insert a missing step as 0 and divide by it.
  // Above 1 ours is slower: 3 s against 2 s prints 1.50.
  if (duck.count("duckdb_write")) std::printf("write ratio ours/duckdb: %.2f\n", write_s / duck["duckdb_write"]);
  if (duck.count("duckdb_scan_own")) std::printf("scan ratio ours/duckdb: %.2f\n", scan_s / duck["duckdb_scan_own"]);
  std::printf("file sizes: ours %llu bytes, duckdb %llu bytes\n",
              static_cast<unsigned long long>(std::filesystem::file_size(ours)),
              static_cast<unsigned long long>(std::filesystem::exists(theirs) ? std::filesystem::file_size(theirs) : 0));
  // The sizes are read before this. Removing a file that does not exist is no error, so theirs
  // needs no test.
  std::filesystem::remove(ours);
  std::filesystem::remove(theirs);
  // Both files hold every row, and DuckDB read ours.
  bool ok = scanned == rows && scanned_theirs == rows && duck.count("duckdb_scan_ours") == 1;
  if (!ok) std::fprintf(stderr, "rows read: ours %lld, DuckDB's file %lld\n", static_cast<long long>(scanned),
                        static_cast<long long>(scanned_theirs));
  return ok ? 0 : 1;
}
