// MERGE, compaction, deletes and writers racing on one table through handles of their own (as
// separate processes would): a model of what each committed operation did must match
// the table's live rows exactly, with no row lost, duplicated or brought back.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/compaction/compaction.h"
#include "core/merge/named_rows.h"
#include "core/table/write/delete_rows.h"
#include "core/table/write/write_fixture.h"

// The file's own namespace: its helpers share a unit with other test files'.
namespace race_tests {
namespace {

using namespace write_test;

using merge_test::id_name_schema;
using merge_test::named;

class Race : public WriteTest {
 protected:
  Table open_as(const std::string& actor) {
    return table::TableOptions::from_env(location()).with_wal_dir(dir_.path() / ("wal-" + actor)).build();
  }
};

TEST_F(Race, MergeCompactionAndWritersKeepEveryRowExactlyOnce) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  constexpr int kUpserters = 2;
  constexpr std::int64_t kKeysPerUpserter = 30;

  // The model: the value each key must hold. Every key belongs to one actor, so its
  // operations are ordered by that actor alone.
  std::map<std::int64_t, std::string> model;
  std::mutex model_lock;
  {
    Table t = create(id_name_schema());
    std::vector<std::pair<std::int64_t, std::string>> rows;
    for (std::int64_t id = 0; id < kUpserters * kKeysPerUpserter; ++id) {
      rows.emplace_back(id, "seed");
      model[id] = "seed";
    }
    for (std::int64_t id = 3000; id < 3030; ++id) {
      rows.emplace_back(id, "doomed");
      model[id] = "doomed";
    }
    table::write::write_batches(t, {named(rows)});
    table::write::commit(t);
  }

  std::vector<std::thread> actors;
  std::atomic<int> failed_upserts{0};
  for (int u = 0; u < kUpserters; ++u) {
    actors.emplace_back([&, u] {
      Table t = open_as("upsert" + std::to_string(u));
      std::mt19937 rng(seed + static_cast<unsigned>(u));
      for (int op = 0; op < 8; ++op) {
        std::vector<std::pair<std::int64_t, std::string>> rows;
        for (int k = 0; k < 3; ++k) {
          std::int64_t id = u * kKeysPerUpserter + static_cast<std::int64_t>(rng() % kKeysPerUpserter);
          rows.emplace_back(id, "u" + std::to_string(u) + "-" + std::to_string(op) + "-" + std::to_string(k));
        }
        auto mode = rng() % 3 == 0 ? Table::DeleteMode::CopyOnWrite : Table::DeleteMode::MergeOnRead;
        try {
          t.upsert_blocking({named(rows)}, "id", mode);
        } catch (const base::Error&) {
          // An upsert that gave up committed nothing.
          ++failed_upserts;
          continue;
        }
        std::lock_guard l(model_lock);
        for (const auto& [id, name] : rows) model[id] = name;  // the last row of a key wins
      }
    });
  }
  actors.emplace_back([&] {
    Table t = open_as("writer");
    for (int op = 0; op < 8; ++op) {
      std::vector<std::pair<std::int64_t, std::string>> rows;
      for (int k = 0; k < 3; ++k) rows.emplace_back(1000 + op * 3 + k, "w");
      table::write::write_batches(t, {named(rows)});
      table::write::commit(t);
      std::lock_guard l(model_lock);
      for (const auto& [id, name] : rows) model[id] = name;
    }
  });
  actors.emplace_back([&] {
    Table t = open_as("deleter");
    std::mt19937 rng(seed ^ 0xde1e7eu);
    for (int op = 0; op < 6; ++op) {
      std::int64_t a = 3000 + static_cast<std::int64_t>(rng() % 30), b = 3000 + static_cast<std::int64_t>(rng() % 30);
      table::delete_matching(t, "id = " + std::to_string(a) + " OR id = " + std::to_string(b));
      std::lock_guard l(model_lock);
      model.erase(a);
      model.erase(b);
    }
  });
  actors.emplace_back([&] {
    Table t = open_as("compactor");
    std::mt19937 rng(seed ^ 0x5eedu);
    for (int op = 0; op < 5; ++op) {
      compaction::CompactionOptions options;
      options.parallelism = 1 + rng() % 3;
      options.target_file_size_bytes = 2000 + static_cast<std::int64_t>(rng() % 4000);
      if (rng() % 2 == 0) options.clustering = compaction::ClusteringOptions{{"id"}, "zorder"};
      compaction::compact(t, options);
    }
  });
  for (auto& a : actors) a.join();

  Table t = open_as("checker");
  std::map<std::int64_t, std::vector<std::string>> live;
  for (const auto& b : committed_batches(t)) {
    const auto& ids = b->column_by_name("id")->as<arrow::Int64Array>();
    const auto& names = b->column_by_name("name")->as<arrow::StringArray>();
    for (std::int64_t i = 0; i < b->num_rows(); ++i) live[ids.value(i)].emplace_back(names.value(i));
  }
  for (const auto& [id, name] : model) {
    auto it = live.find(id);
    if (it == live.end()) {
      ADD_FAILURE() << "lost row " << id;
      continue;
    }
    EXPECT_EQ(it->second, std::vector<std::string>{name}) << "row " << id;
  }
  for (const auto& [id, names] : live) EXPECT_TRUE(model.contains(id)) << "row " << id << " should not exist";
  // The conflicts resolve by merging again; giving up is rare and commits nothing.
  EXPECT_LE(failed_upserts.load(), 16);
}

}  // namespace
}  // namespace race_tests
