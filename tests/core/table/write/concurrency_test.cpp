// Writes, commits and deletes of one table from several threads: the final table is
// compared with a model of what was acknowledged.

#include <gmock/gmock.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <fstream>

#include "core/cache/caches.h"
#include "core/table/write/delete_rows.h"
#include "write_fixture.h"

namespace write_test {
namespace {

namespace tw = table::write;

TEST_F(WriteTest, InterleavedWritesCommitsAndDeletesMatchTheModel) {
  Table t = create();
  std::mutex model_lock;
  std::set<std::int64_t> acked;
  std::set<std::int64_t> deleted;
  std::atomic<bool> writers_done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 15; ++i) {
        std::int64_t base = w * 1000 + i * 10;
        std::vector<std::int64_t> ids = range(base, base + 3);
        tw::write_batches(t, {rows(ids)});
        {
          std::lock_guard l(model_lock);
          acked.insert(ids.begin(), ids.end());
        }
        if (i % 4 == w % 4) tw::commit(t);
      }
    });
  }
  threads.emplace_back([&] {
    while (!writers_done.load()) tw::commit(t);
  });
  threads.emplace_back([&] {
    for (int round = 0; round < 5; ++round) {
      std::int64_t victim = -1;
      {
        std::lock_guard l(model_lock);
        for (auto id : acked) {
          if (!deleted.contains(id) && id % 3 == 1) {
            victim = id;
            break;
          }
        }
      }
      if (victim < 0) {
        std::this_thread::yield();
        continue;
      }
      table::delete_matching(t, "id = " + std::to_string(victim));
      std::lock_guard l(model_lock);
      deleted.insert(victim);
    }
  });
  for (int w = 0; w < 4; ++w) threads[static_cast<std::size_t>(w)].join();
  writers_done = true;
  for (std::size_t i = 4; i < threads.size(); ++i) threads[i].join();
  tw::commit(t);

  std::vector<std::int64_t> expected;
  for (auto id : acked) {
    if (!deleted.contains(id)) expected.push_back(id);
  }
  EXPECT_EQ(all_ids(t), expected);
  EXPECT_TRUE(t.buffered().empty());
  EXPECT_EQ(all_ids(open()), expected);
}

}  // namespace
}  // namespace write_test

namespace write_test {
namespace {

constexpr const char* kStressDir = "VV_WRITE_STRESS_DIR";
constexpr const char* kStressId = "VV_WRITE_STRESS_ID";

std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void append_line(const fs::path& file, const std::string& line) {
  std::ofstream out(file, std::ios::app);
  out << line << "\n";
}

// One of two writer processes: writes of its own ids with commits, and deletes of
// some of the rows it wrote; every acknowledged step is noted.
TEST(WriteStressChild, Run) {
  const char* dir_text = std::getenv(kStressDir);
  if (dir_text == nullptr) GTEST_SKIP() << "run by the two-process test only";
  fs::path dir(dir_text);
  int id = std::atoi(std::getenv(kStressId));
  fs::path own = dir / ("writer" + std::to_string(id));
  Table t = table::TableOptions::from_env("file://" + (dir / "t").string()).with_wal_dir(own).build();
  for (int i = 0; i < 12; ++i) {
    std::int64_t base = id * 100000 + i * 10;
    tw::write_batches(t, {rows(range(base, base + 3))});
    for (std::int64_t v = base; v < base + 3; ++v) append_line(own.string() + ".acked", std::to_string(v));
    if (i % 2 == 1) tw::commit(t);
    if (i % 4 == 3) {
      table::delete_matching(t, "id = " + std::to_string(base + 1));
      append_line(own.string() + ".deleted", std::to_string(base + 1));
    }
  }
  tw::commit(t);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST_F(WriteTest, TwoWriterProcessesMatchTheModel) {
  Table created = create();
  std::vector<pid_t> children;
  for (int id = 0; id < 2; ++id) {
    children.push_back(spawn_self("WriteStressChild.Run", {std::string(kStressDir) + "=" + dir_.path().string(),
                                                           std::string(kStressId) + "=" + std::to_string(id)}));
  }
  for (pid_t pid : children) {
    int status = wait_child(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::set<std::int64_t> expected;
  for (int id = 0; id < 2; ++id) {
    fs::path own = dir_.path() / ("writer" + std::to_string(id));
    for (const auto& l : read_lines(own.string() + ".acked")) expected.insert(std::stoll(l));
    for (const auto& l : read_lines(own.string() + ".deleted")) expected.erase(std::stoll(l));
  }
  EXPECT_EQ(expected.size(), 2u * 12 * 3 - 6);
  // This process cached the version it created; the children committed since.
  vedirivire::core::cache::latest_version_cache().invalidate(
      manifest::ManifestManager(created.store(), "", created.location()).latest_version_key());
  Table t = open();
  EXPECT_EQ(all_ids(t), std::vector<std::int64_t>(expected.begin(), expected.end()));
}

}  // namespace
}  // namespace write_test
