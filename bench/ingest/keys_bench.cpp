// Key checks and deletes against the number of segments, through the server's tools
// as an agent calls them:
// - ingest_records of K rows with random primary keys into a table of S1 and of S2
//   segments (each segment written by one INSERT of random keys): time per call;
// - DELETE ... WHERE id IN (a handful of stored keys) in a table of R rows in S
//   segments: time per statement and the segments whose rows it read.
//
//   vv_keys_bench [--segment-rows N] [--small S1] [--large S2] [--keys K] [--calls C]
//                 [--delete-rows R] [--delete-segments S] [--delete-keys N] [--deletes D]
//
// The number of threads is the process's CPU set (run it under taskset). Prints one
// table per part on standard output.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/manifest/commit/counters.h"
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
using bench_ingest::make_server;
using bench_ingest::run_sql;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A bijection of [0, 2^32): distinct row numbers give distinct, scattered keys.
std::int64_t key_of(std::int64_t i) { return (i * 2654435761LL) % 4294967296LL; }

struct Counters final : manifest::manager::commit::MetricsRecorder {
  std::mutex lock;
  std::map<std::string, std::uint64_t, std::less<>> values;
  void increment_counter(std::string_view name, std::string_view, std::uint64_t amount) override {
    std::lock_guard l(lock);
    values[std::string(name)] += amount;
  }
  std::uint64_t get(std::string_view name) {
    std::lock_guard l(lock);
    auto it = values.find(name);
    return it == values.end() ? 0 : it->second;
  }
};

// A table of `segments` segments of `rows` rows each, keys key_of(0 ..).
void fill(zirodovodora_mcp::McpServer& server, const std::string& table, int segments, std::int64_t rows) {
  run_sql(server, fmt::format("CREATE TABLE {} (id BIGINT, name VARCHAR, x DOUBLE)", table));
  run_sql(server, fmt::format("ALTER TABLE {} ADD PRIMARY KEY (id)", table));
  for (int s = 0; s < segments; ++s) {
    std::int64_t a = s * rows, b = (s + 1) * rows;
    run_sql(server, fmt::format("INSERT INTO {} SELECT (i * 2654435761) % 4294967296 AS id, 'n' || CAST(i AS VARCHAR) AS "
                            "name, i * 0.5 AS x FROM (SELECT range AS i FROM range({}, {})) r",
                            table, a, b));
  }
}

std::size_t data_files(const fs::path& root) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().extension() == ".parquet") ++n;
  }
  return n;
}

std::string counted(std::uint64_t v) { return v ? fmt::format("{}", v) : std::string("-"); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t segment_rows = 5000, keys = 5000, delete_rows = 1'000'000;
  int small = 10, large = 200, calls = 5, delete_segments = 200, delete_keys = 5, deletes = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    long long v = std::atoll(argv[i + 1]);
    if (a == "--segment-rows") segment_rows = v;
    else if (a == "--small") small = static_cast<int>(v);
    else if (a == "--large") large = static_cast<int>(v);
    else if (a == "--keys") keys = v;
    else if (a == "--calls") calls = static_cast<int>(v);
    else if (a == "--delete-rows") delete_rows = v;
    else if (a == "--delete-segments") delete_segments = static_cast<int>(v);
    else if (a == "--delete-keys") delete_keys = static_cast<int>(v);
    else if (a == "--deletes") deletes = static_cast<int>(v);
  }
  ::setenv("ROZU_MAX_INGEST_RAM_GB", "1000", 0);
  auto counters = std::make_shared<Counters>();
  manifest::manager::commit::set_global_recorder(counters);
  auto dir = base::TempDir::create("vv-keys-bench-");
  const fs::path root = dir.path();
  bool ok = true;

  // First: ingest_records of random keys against the number of segments.
  std::printf("ingest_records of %lld rows with random primary keys, segments of %lld rows\n",
              static_cast<long long>(keys), static_cast<long long>(segment_rows));
  std::printf("| segments | data files | calls | s per call (each) | median s |\n|---|---|---|---|---|\n");
  std::map<int, double> medians;
  for (int segments : {small, large}) {
    fs::path warehouse = root / fmt::format("ingest{}", segments);
    auto server = make_server(warehouse);
    fill(*server, "scratch.k", segments, segment_rows);
    std::size_t files = data_files(warehouse);
    std::vector<double> times;
    std::string each;
    for (int c = 0; c < calls; ++c) {
      json::Array records;
      const std::int64_t first = 100'000'000 + static_cast<std::int64_t>(c) * keys;
      for (std::int64_t r = 0; r < keys; ++r) {
        json::Value row;
        row["id"] = static_cast<long long>(key_of(first + r) + 4294967296LL);  // never a stored key
        row["name"] = fmt::format("r{}", r);
        row["x"] = static_cast<double>(r) * 0.25;
        records.push_back(std::move(row));
      }
      json::Value args;
      args["table_name"] = "scratch.k";
      args["records"] = std::move(records);
      auto t0 = Clock::now();
      call_tool(*server, "ingest_records", args);
      times.push_back(seconds_since(t0));
      each += fmt::format("{}{:.3f}", c ? ", " : "", times.back());
    }
    // A stored key must still be refused.
    {
      json::Array records;
      json::Value row;
      row["id"] = static_cast<long long>(key_of(segment_rows * segments / 2));
      row["name"] = "dup";
      row["x"] = 0.0;
      records.push_back(std::move(row));
      json::Value params;
      params["name"] = "ingest_records";
      json::Value a;
      a["table_name"] = "scratch.k";
      a["records"] = std::move(records);
      params["arguments"] = std::move(a);
      json::Value result = server->handle_request("tools/call", params);
      const json::Value* err = result.find("isError");
      if (!(err && err->is_bool() && err->as_bool())) {
        std::fprintf(stderr, "a stored key was accepted again\n");
        ok = false;
      }
    }
    medians[segments] = median(times);
    std::printf("| %d | %zu | %d | %s | %.3f |\n", segments, files, calls, each.c_str(), medians[segments]);
    std::fflush(stdout);
  }
  if (medians[small] > 0) std::printf("ratio %d / %d segments: %.2f\n", large, small, medians[large] / medians[small]);

  // Second: DELETE of a handful of stored keys.
  {
    fs::path warehouse = root / "delete";
    auto server = make_server(warehouse);
    const std::int64_t per_segment = delete_rows / delete_segments;
    fill(*server, "scratch.d", delete_segments, per_segment);
    const std::int64_t stored = per_segment * delete_segments;
    std::size_t files = data_files(warehouse);
    std::printf("\nDELETE of %d stored keys (IN list) in %lld rows, %d segments (%zu data files)\n", delete_keys,
                static_cast<long long>(stored), delete_segments, files);
    std::printf("| statement | s | segments read | segments with deletes |\n|---|---|---|---|\n");
    std::mt19937_64 rng(42);
    std::vector<double> times;
    std::int64_t expected = stored;
    std::vector<bool> taken(static_cast<std::size_t>(stored), false);
    for (int d = 0; d < deletes; ++d) {
      std::string list;
      for (int k = 0; k < delete_keys;) {
        auto i = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(stored));
        if (taken[static_cast<std::size_t>(i)]) continue;
        taken[static_cast<std::size_t>(i)] = true;
        list += fmt::format("{}{}", k ? ", " : "", key_of(i));
        ++k;
      }
      std::uint64_t read0 = counters->get("rozu.delete.segments_read");
      std::uint64_t written0 = counters->get("rozu.delete.segments_deleted");
      auto t0 = Clock::now();
      run_sql(*server, fmt::format("DELETE FROM scratch.d WHERE id IN ({})", list));
      times.push_back(seconds_since(t0));
      expected -= delete_keys;
      std::printf("| %d | %.3f | %s | %s |\n", d + 1, times.back(),
                  counted(counters->get("rozu.delete.segments_read") - read0).c_str(),
                  counted(counters->get("rozu.delete.segments_deleted") - written0).c_str());
      std::fflush(stdout);
    }
    std::string left = run_sql(*server, "SELECT count(*) AS n FROM scratch.d");
    if (left != fmt::format("{{\"n\":{}}}\n", expected)) {
      std::fprintf(stderr, "the table holds %s rather than %lld rows\n", left.c_str(), static_cast<long long>(expected));
      ok = false;
    }
    std::printf("median %.3f s; rows left %lld (checked)\n", median(times), static_cast<long long>(expected));
  }
  std::fflush(stdout);
  // quick_exit runs no destructors: the work directory goes first.
  std::error_code ec;
  fs::remove_all(root, ec);
  std::quick_exit(ok ? 0 : 1);
}
