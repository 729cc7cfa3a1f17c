// The scan reader on TPC-H lineitem (scale 1: 5,999,225 rows) in one Parquet file of
// row groups of 131,072 rows, against DuckDB (one thread) reading the same file in
// the same run: a filtered aggregate (TPC-H Q6's conditions, sum of price times
// discount) and a range of order keys that statistics pruning narrows.
//
//   vv_scan_bench [scale] [dir]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "core/reader/hybrid_reader.h"
#include "core/reader/scan/stream.h"
#include "platform/arrow/array.h"
#include "platform/engine/logical/expr.h"
#include "platform/object_store/local.h"
#include "platform/parquet/writer.h"
#include "tpch_gen.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

engine::ExprPtr col(const char* n) { return engine::col(n); }
engine::ExprPtr f64(double v) { return engine::lit(engine::ScalarValue::float64(v)); }
// A date32 counts days from 1970-01-01: 24 years of 365 days and 6 leap days make 8766 for
// 1994-01-01.
engine::ExprPtr day(int v) { return engine::lit(engine::ScalarValue::date32(v)); }

}  // namespace

int main(int argc, char** argv) {
  double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::filesystem::path dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path() / "vv_scan_bench";
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "lineitem.parquet").string();

  tpch::GenOptions gen;
  gen.scale = scale;
  // The queries below project price and discount as float64 and cast their columns to Float64Array
  // without a check, so the file has to hold doubles.
  gen.money_as_double = true;
  auto tables = tpch::generate(gen);
  auto found = std::find_if(tables.begin(), tables.end(), [](const tpch::Table& t) { return t.name == "lineitem"; });
  if (found == tables.end()) {
    std::fprintf(stderr, "the generator made no lineitem table\n");
    return 1;
  }
  // This refers into tables, which must therefore live until the file is written and the rows are
  // counted.
  const tpch::Table& lineitem = *found;
  {
    parquet::WriterProperties props;
    props.compression = parquet::CompressionCodec::Snappy;
    // Statistics are kept by row group, so this size sets how finely pruning can skip. At scale 1
    // the 5,999,225 rows need at least 46 groups.
    props.max_row_group_rows = 131072;
    parquet::FileWriter w(std::make_shared<parquet::FileOutputStream>(file), lineitem.schema, props);
    for (const auto& b : lineitem.batches) w.write(*b);
    w.close();
  }
  const long long rows = lineitem.num_rows();
  // The generated rows are freed before the timed reads; lineitem must not be used after this.
  tables.clear();

  vedirivire::core::reader::HybridReader reader;
  reader.segment_id = "lineitem";
  reader.table_location = dir.string();
  reader.data_file_path = "lineitem.parquet";
  // The store is rooted at the directory, and the data file is named relative to it.
  reader.store = object_store::LocalFileSystem::make(dir);

  // Q6: 1994-01-01 <= l_shipdate < 1995-01-01, discount 0.05..0.07, quantity < 24.
  auto q6 = engine::conjunction(
      {engine::binary_expr(col("l_shipdate"), engine::Operator::GtEq, day(8766)),
       engine::binary_expr(col("l_shipdate"), engine::Operator::Lt, day(9131)),
       engine::between(col("l_discount"), f64(0.05), f64(0.07), false),
       engine::binary_expr(col("l_quantity"), engine::Operator::Lt, f64(24))});
  // The date and quantity columns serve the filter only and are not projected. The loop adds up
  // every row it is handed, so it relies on the stream having applied the whole filter. The shared
  // expression q6 is copied into new options for each run, since the stream takes the options by
  // move.
  auto run_q6 = [&] {
    vedirivire::core::reader::scan::ScanOptions o;
    o.filter = q6;
    o.prune = true;
    o.projection = arrow::schema({arrow::field("l_extendedprice", arrow::float64()), arrow::field("l_discount", arrow::float64())});
    auto s = vedirivire::core::reader::scan::stream_row_groups(reader, std::move(o));
    double revenue = 0;
    while (auto b = s->next()) {
      // Columns 0 and 1 follow the order of the projection; a change there has to be made here
      // too.
      const auto& p = static_cast<const arrow::Float64Array&>(*b->column(0));
      const auto& d = static_cast<const arrow::Float64Array&>(*b->column(1));
      for (std::int64_t i = 0; i < b->num_rows(); ++i) revenue += p.value(i) * d.value(i);
    }
    return revenue;
  };
  // The bound is the key of the order a twentieth of the way through. It goes through order_key
  // because TPC-H order keys have gaps, so an order's number is not its key.
  const std::int64_t key_hi = tpch::order_key(tpch::order_count(scale) / 20);
  // The key is filtered on but not projected, so the only column handed back is the quantity at
  // index 0.
  auto run_keys = [&] {
    vedirivire::core::reader::scan::ScanOptions o;
    o.filter = engine::binary_expr(col("l_orderkey"), engine::Operator::Lt, engine::lit(key_hi));
    o.prune = true;
    o.projection = arrow::schema({arrow::field("l_quantity", arrow::float64())});
    auto s = vedirivire::core::reader::scan::stream_row_groups(reader, std::move(o));
    double total = 0;
    while (auto b = s->next()) {
      const auto& q = static_cast<const arrow::Float64Array&>(*b->column(0));
      for (std::int64_t i = 0; i < b->num_rows(); ++i) total += q.value(i);
    }
    return total;
  };
  // The least of three runs is kept, as other work on the machine can only add time: 0.9, 0.7 and
  // 0.8 s give 0.7. The value is that of the last run.
  auto best = [](auto fn, double* value) {
    double t_best = 1e30;
    for (int i = 0; i < 3; ++i) {
      auto t = Clock::now();
      *value = fn();
      t_best = std::min(t_best, seconds_since(t));
    }
    return t_best;
  };
  double revenue = 0, quantity = 0;
  double q6_s = best(run_q6, &revenue);
  double keys_s = best(run_keys, &quantity);

  // The key bound is handed over, so both sides cut at the same key. The conditions of Q6 are not,
  // so a change to q6 above needs the same change in the script.
  std::string cmd = "node '" + std::string(ZV_SOURCE_DIR) + "/bench/scan/duckdb_scan.mjs' '" +
                    std::string(ZV_SOURCE_DIR) + "/tests/interop' '" + file + "' " + std::to_string(key_hi);
  std::map<std::string, std::string> duck;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, p)) {
      char name[64], value[256];
      // Values stay text here, to be printed as they came and turned into numbers only where one
      // is needed.
      if (std::sscanf(line, "%63s %255s", name, value) == 2) duck[name] = value;
    }
    pclose(p);
  }
  std::printf("lineitem rows: %lld, row groups of 131072\n", rows);
  std::printf("%-40s %10.3f  (revenue %.4f)\n", "ours: Q6 filter + aggregate", q6_s, revenue);
  std::printf("%-40s %10.3f  (sum quantity %.1f)\n", "ours: order-key range (pruned)", keys_s, quantity);
  for (const auto& [k, v] : duck) std::printf("%-40s %s\n", ("duckdb: " + k).c_str(), v.c_str());
  if (duck.count("q6_seconds")) std::printf("Q6 ratio ours/duckdb: %.2f\n", q6_s / std::stod(duck["q6_seconds"]));
  if (duck.count("keys_seconds")) std::printf("key range ratio ours/duckdb: %.2f\n", keys_s / std::stod(duck["keys_seconds"]));
  // The answers must agree (sums of doubles in another order: a relative tolerance).
  auto agrees = [&](const char* name, double ours) {
    // If the script gave nothing, both answers are missing and the bench ends with 1.
    auto it = duck.find(name);
    if (it == duck.end()) {
      std::fprintf(stderr, "DuckDB gave no %s\n", name);
      return false;
    }
    double theirs = std::stod(it->second);
    // The tolerance grows with the answer: 0.002 for a sum of 2,000,000. Below 1 it stays at 1e-9,
    // so an answer near zero is not held to an impossibly small difference.
    if (std::fabs(ours - theirs) > 1e-9 * std::max(1.0, std::fabs(theirs))) {
      std::fprintf(stderr, "%s: ours %.6f, DuckDB %.6f\n", name, ours, theirs);
      return false;
    }
    return true;
  };
  bool ok = agrees("q6_revenue", revenue);
  // The call stands before the && so that it runs, and reports its own difference, even when the
  // first answer has failed.
  ok = agrees("keys_quantity", quantity) && ok;
  return ok ? 0 : 1;
}
