// PageRank and Louvain of the graph aggregates on a generated graph, through SQL
// over an in-memory edge table: wall time and the growth of the resident set.
//
//   vv_graph_udf_bench [--nodes N] [--edges M]     (defaults: 1,000,000 and 10,000,000)
//
// Edges are drawn with a skewed target distribution (a few hubs, many leaves), the
// shape of link graphs. Results go to stderr.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/sql/udf/registry.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"
#include "platform/base/process.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/engine/session/session.h"

namespace {

using Clock = std::chrono::steady_clock;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

std::uint64_t rss() { return base::process::resident_set_size().value_or(0); }

void run(const engine::SessionContext& ctx, const char* label, const std::string& sql) {
  const auto before = rss();
  const auto start = Clock::now();
  auto batches = ctx.sql(sql).collect();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::int64_t rows = 0;
  for (const auto& b : batches) rows += b->num_rows();
  std::fprintf(stderr, "%-10s %8.2f s  rss %8.1f MiB (+%.1f)  result rows %lld\n", label, secs, mib(rss()),
               mib(rss() > before ? rss() - before : 0), static_cast<long long>(rows));
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t nodes = 1'000'000, edges = 10'000'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--nodes") == 0) nodes = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--edges") == 0) edges = std::strtoull(argv[i + 1], nullptr, 10);
  }
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto schema = arrow::schema({std::make_shared<arrow::Field>("s", arrow::uint64()),
                               std::make_shared<arrow::Field>("d", arrow::uint64())});
  std::vector<arrow::RecordBatchPtr> batches;
  const std::uint64_t batch_rows = 1 << 16;
  for (std::uint64_t done = 0; done < edges; done += batch_rows) {
    arrow::UInt64Builder s, d;
    for (std::uint64_t i = done; i < std::min(edges, done + batch_rows); ++i) {
      s.append(next() % nodes);
      // The product of two uniform draws favours small ids: hubs.
      std::uint64_t a = next() % nodes, b = next() % nodes;
      d.append(a * b / nodes);
    }
    batches.push_back(arrow::RecordBatch::make(schema, {s.finish(), d.finish()}));
  }
  engine::SessionContext ctx;
  vedirivire::core::sql::udf::register_own_functions(ctx);
  ctx.register_table("e", std::make_shared<engine::MemTable>(schema, std::vector<std::vector<arrow::RecordBatchPtr>>{batches}));
  std::fprintf(stderr, "graph: %llu nodes, %llu edges; rss %.1f MiB\n", static_cast<unsigned long long>(nodes),
               static_cast<unsigned long long>(edges), mib(rss()));
  run(ctx, "pagerank", "SELECT graph_pagerank(s, d) FROM e");
  run(ctx, "louvain", "SELECT graph_louvain_communities(s, d) FROM e");
  return 0;
}
