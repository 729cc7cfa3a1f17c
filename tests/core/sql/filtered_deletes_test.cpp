// Filtered nearest-row searches on a table whose segment loses rows after a filter's
// allowed rows were kept with the segment: a DELETE and an UPDATE of the nearest
// rows leave them out of every later answer, which stays the exact nearest live rows
// the filter keeps.

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/sql/catalog_ddl.h"
#include "core/sql/session.h"
#include "core/sql/table_ops.h"
#include "core/table/handle/mod.h"
#include "platform/arrow/builder.h"
#include "platform/base/temp_dir.h"
#include "support/scoped_env.h"

namespace {

using namespace vedirivire::core;

TEST(FilteredSearchAfterDeletes, KeptAllowedRowsLeaveOutRowsDeletedOrUpdatedSince) {
  auto dir = base::TempDir::create("vv-filtdel-");
  test_support::ScopedEnv wal_env{"ROZU_WAL_DIR", dir.path().string()};
  test_support::ScopedEnv partitions{"ROZU_TARGET_PARTITIONS", "2"};
  sql::SqlSession s;
  s.set_warehouse("memory://filtdel-" + std::to_string(::getpid()));
  constexpr int kDim = 4;
  constexpr std::int64_t kRows = 3000;
  s.sql(fmt::format("CREATE TABLE fd (id BIGINT, bucket BIGINT, v REAL[{}])", kDim));
  s.sql("CREATE INDEX ON fd (bucket) USING bitmap");
  s.sql("CREATE INDEX ON fd (v) USING hnsw");
  auto t = sql::catalog_ddl::resolve_table(s, "fd");
  auto type = arrow::fixed_size_list(arrow::field("item", arrow::float32()), kDim);
  auto schema = arrow::schema(
      {arrow::field("id", arrow::int64()), arrow::field("bucket", arrow::int64()), arrow::field("v", type)});
  std::mt19937 rng(23);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  struct Row {
    std::int64_t bucket;
    std::vector<float> v;
  };
  std::map<std::int64_t, Row> live;
  {
    arrow::Int64Builder id, bucket;
    arrow::FixedSizeListBuilder v(type, std::make_unique<arrow::Float32Builder>());
    for (std::int64_t i = 0; i < kRows; ++i) {
      Row row{i % 100, {}};
      id.append(i);
      bucket.append(row.bucket);
      v.append();
      auto* f = static_cast<arrow::Float32Builder*>(v.value_builder());
      for (int j = 0; j < kDim; ++j) {
        row.v.push_back(noise(rng));
        f->append(row.v.back());
      }
      live[i] = row;
    }
    sql::table_ops::write(t, {arrow::RecordBatch::make(schema, {id.finish(), bucket.finish(), v.finish()})});
    sql::table_ops::commit(t);
  }
  for (int i = 0; i < 3000; ++i) {
    auto pending = t.pending_background_tasks();
    if (pending && *pending == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<float> q = {0.1f, -0.2f, 0.3f, 0.05f};
  const std::string point = fmt::format("[{}]", fmt::join(q, ", "));
  // Few enough allowed rows that the index's stored vectors are measured whole: the
  // answer is the exact one.
  const std::string where = "bucket IN (3, 40)";
  auto kept_by_filter = [](std::int64_t bucket) { return bucket == 3 || bucket == 40; };
  auto distance = [&](const std::vector<float>& v) {
    float sum = 0;
    for (int j = 0; j < kDim; ++j)
      sum += (v[static_cast<std::size_t>(j)] - q[static_cast<std::size_t>(j)]) *
             (v[static_cast<std::size_t>(j)] - q[static_cast<std::size_t>(j)]);
    return std::sqrt(sum);
  };
  auto nearest = [&](std::size_t n) {
    std::vector<std::pair<float, std::int64_t>> all;
    for (const auto& [id, row] : live) {
      if (kept_by_filter(row.bucket)) all.emplace_back(distance(row.v), id);
    }
    std::sort(all.begin(), all.end());
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < all.size() && i < n; ++i) out.push_back(all[i].second);
    return out;
  };
  auto exact = [&] { return nearest(5); };
  auto listed = [](const std::vector<std::int64_t>& ids, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += (i > from ? ", " : "") + std::to_string(ids[i]);
    return out;
  };
  auto searched = [&] {
    std::vector<std::int64_t> out;
    for (const auto& b : s.sql("SELECT id FROM fd WHERE " + where + " ORDER BY v <-> " + point + " LIMIT 5").batches) {
      const auto& id = static_cast<const arrow::Int64Array&>(*b->column(0));
      for (std::int64_t i = 0; i < b->num_rows(); ++i) out.push_back(id.value(i));
    }
    return out;
  };
  // The filter's allowed rows are kept with the segment by these searches.
  for (int round = 0; round < 2; ++round) ASSERT_EQ(searched(), exact());
  // Most of the allowed rows, the nearest first, deleted: more than a search asks
  // for beyond k.
  auto first = nearest(60);
  ASSERT_EQ(first.size(), 60u);
  s.sql("DELETE FROM fd WHERE id IN (" + listed(first, 0, 40) + ")");
  for (std::size_t i = 0; i < 40; ++i) live.erase(first[i]);
  EXPECT_EQ(searched(), exact()) << "after the DELETE";
  // UPDATEs move the nearest rows far away and others out of the filter.
  auto second = nearest(20);
  ASSERT_EQ(second.size(), 20u);
  s.sql("UPDATE fd SET v = [50.0, 50.0, 50.0, 50.0] WHERE id IN (" + listed(second, 0, 8) + ")");
  for (std::size_t i = 0; i < 8; ++i) live[second[i]].v = {50.0f, 50.0f, 50.0f, 50.0f};
  s.sql("UPDATE fd SET bucket = 7 WHERE id IN (" + listed(second, 8, 14) + ")");
  for (std::size_t i = 8; i < 14; ++i) live[second[i]].bucket = 7;
  EXPECT_EQ(searched(), exact()) << "after the UPDATEs";
}

}  // namespace
