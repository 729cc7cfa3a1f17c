// Crashes of the write path: a child process runs writes, commits and a delete and
// stops dead at one named boundary (or is killed at an arbitrary moment); the table
// reopened afterwards holds every acknowledged row exactly once, and no deleted row.

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "core/table/write/delete_rows.h"
#include "core/table/write/primary_key.h"
#include "write_fixture.h"

namespace write_test {
namespace {

namespace tw = table::write;

constexpr const char* kDirVar = "VV_WRITE_CRASH_DIR";
constexpr const char* kBoundaryVar = "VV_WRITE_CRASH_BOUNDARY";
// Set: the table has a primary key, so each commit starts an index build whose files
// are attached to the segment by a commit of its own, in the background.
constexpr const char* kIndexedVar = "VV_WRITE_CRASH_INDEXED";

std::string table_location(const fs::path& dir) { return "file://" + (dir / "t").string(); }
table::TableBuilder table_builder(const fs::path& dir) {
  return table::TableOptions::from_env(table_location(dir)).with_wal_dir(dir / "wal");
}

// Appends a line to a log the parent reads after the child is gone.
void note(const fs::path& file, const std::string& line) {
  std::ofstream out(file, std::ios::app);
  out << line << "\n";
  out.flush();
}

std::vector<std::string> lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Runs the child test and waits for it.
int run_child(const fs::path& dir, const std::string& boundary) {
  pid_t pid = spawn_self("WriteCrashChild.Run",
                         {std::string(kDirVar) + "=" + dir.string(), std::string(kBoundaryVar) + "=" + boundary});
  if (pid < 0) return -1;
  return wait_child(pid);
}

// Runs the child without a boundary and kills it once it has acknowledged at least
// `acked_rows` rows, `then_ms` later: wherever it is then (between writes, inside a
// flush or a commit). Returns the wait status, or -1 when the child ended or stalled
// before acknowledging that much.
int run_child_and_kill(const fs::path& dir, std::size_t acked_rows, int then_ms, bool indexed = false) {
  std::vector<std::string> env{std::string(kDirVar) + "=" + dir.string()};
  if (indexed) env.push_back(std::string(kIndexedVar) + "=1");
  pid_t pid = spawn_self("WriteCrashChild.Run", env);
  if (pid < 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (lines(dir / "acked").size() < acked_rows) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid || std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      wait_child(pid);
      return -1;
    }
    ::usleep(1000);
  }
  ::usleep(static_cast<useconds_t>(then_ms) * 1000);
  ::kill(pid, SIGKILL);
  return wait_child(pid);
}

std::optional<crash::CrashBoundary> boundary_named(const std::string& name) {
  for (auto b : {crash::CrashBoundary::WalAppend, crash::CrashBoundary::WalFlush, crash::CrashBoundary::WalTruncate,
                 crash::CrashBoundary::DataUpload, crash::CrashBoundary::ManifestCommit,
                 crash::CrashBoundary::ManifestVisible}) {
    if (crash::boundary_name(b) == name) return b;
  }
  return std::nullopt;
}

// The child: writes of ids 0.., a commit after every third write, a delete of every
// id divisible by 10 after the fourth write; the boundary is armed after the sixth
// write. Each acknowledged write and delete is noted before the next step; an
// injected crash ends the process at once, as a real one would.
TEST(WriteCrashChild, Run) {
  const char* dir_text = std::getenv(kDirVar);
  if (dir_text == nullptr) GTEST_SKIP() << "run by the crash tests only";
  fs::path dir(dir_text);
  std::string boundary = std::getenv(kBoundaryVar) ? std::getenv(kBoundaryVar) : "";
  fs::path acked = dir / "acked";
  try {
    Table t = Table::create(table_builder(dir), arrow::schema({arrow::field("id", arrow::int64())}));
    if (std::getenv(kIndexedVar) != nullptr) table::primary_key::set_identifier_fields(t, {"id"});
    std::int64_t next = 0;
    for (int step = 0; step < 1000; ++step) {
      if (step == 6) {
        if (auto b = boundary_named(boundary)) crash::arm(*b);
      }
      std::vector<std::int64_t> ids = range(next, next + 5);
      note(dir / "attempted", std::to_string(next));
      tw::write_with_durability(t, {rows(ids)}, wal::WalDurability::Sync);
      for (auto id : ids) note(acked, std::to_string(id));
      next += 5;
      if (step % 3 == 2) tw::commit(t);
      if (step == 4) {
        note(dir / "deleting", "yes");
        table::delete_matching(t, "id % 10 = 0");
        note(dir / "deleted", "yes");
      }
      if (step == 10 && !boundary.empty()) tw::commit(t);
    }
  } catch (const base::Error& e) {
    if (std::string(e.what()).find("injected crash") != std::string::npos) {
      note(dir / "crashed", boundary);
      std::_Exit(0);
    }
    ADD_FAILURE() << e.what();
  }
  std::_Exit(0);
}

class WriteCrash : public ::testing::TestWithParam<std::string> {
 protected:
  void check(const fs::path& dir) {
    Table t = table_builder(dir).build();
    std::vector<std::int64_t> have = all_ids(t);
    std::multiset<std::int64_t> counted(have.begin(), have.end());
    bool deleted = !lines(dir / "deleted").empty();
    // A delete in flight at the kill was not acknowledged: it may have taken effect
    // or not, but for all of its rows alike.
    bool in_flight = !deleted && !lines(dir / "deleting").empty();
    std::set<std::int64_t> acked;
    for (const auto& l : lines(dir / "acked")) acked.insert(std::stoll(l));
    std::optional<std::size_t> in_flight_count;
    for (auto id : acked) {
      bool targeted = id % 10 == 0 && id < 25;
      if (in_flight && targeted) {
        if (!in_flight_count) in_flight_count = counted.count(id);
        EXPECT_EQ(counted.count(id), *in_flight_count) << "id " << id << ": the delete applied to only some rows";
        EXPECT_LE(counted.count(id), 1u) << "id " << id;
        continue;
      }
      bool gone = deleted && targeted;
      EXPECT_EQ(counted.count(id), gone ? 0u : 1u) << "id " << id;
    }
    // Rows the child logged but was not told about may be there, once at most.
    for (auto id : counted) {
      EXPECT_EQ(counted.count(id), 1u) << "id " << id;
      if (deleted && id % 10 == 0 && id < 25) ADD_FAILURE() << "deleted id " << id << " came back";
    }
    // The reopened table goes on: its next commit keeps exactly what it holds.
    tw::commit(t);
    EXPECT_EQ(all_ids(table_builder(dir).build()), have);
  }
};

TEST_P(WriteCrash, EveryAcknowledgedRowSurvivesExactlyOnce) {
  base::TempDir dir = base::TempDir::create("vv-crash-");
  int status = run_child(dir.path(), GetParam());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_FALSE(lines(dir.path() / "acked").empty());
  EXPECT_EQ(lines(dir.path() / "crashed"), std::vector<std::string>{GetParam()});
  check(dir.path());
}

INSTANTIATE_TEST_SUITE_P(Boundaries, WriteCrash,
                         ::testing::Values("wal_append", "wal_flush", "data_upload", "manifest_commit",
                                           "manifest_visible", "wal_truncate"));

// Every run is killed after some writes were acknowledged (after the first, inside
// the first commits, around the delete), so each one checks acknowledged rows.
TEST_F(WriteCrash, SyncWritesSurviveAKillAtAnyMoment) {
  struct Run {
    std::size_t acked_rows;
    int then_ms;
  };
  for (Run run : {Run{5, 0}, Run{15, 3}, Run{25, 1}, Run{40, 10}}) {
    SCOPED_TRACE(run.acked_rows);
    base::TempDir dir = base::TempDir::create("vv-kill-");
    int status = run_child_and_kill(dir.path(), run.acked_rows, run.then_ms);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed: " << status;
    ASSERT_GE(lines(dir.path() / "acked").size(), run.acked_rows);
    check(dir.path());
  }
}

// The same with index builds: kills land inside the background commits that attach
// each segment's index files too. Every acknowledged row is there once, the manifest
// names no index file that is missing, and the table goes on.
TEST_F(WriteCrash, IndexAttachesSurviveAKillAtAnyMoment) {
  struct Run {
    std::size_t acked_rows;
    int then_ms;
  };
  std::size_t attached = 0;
  for (Run run : {Run{15, 1}, Run{30, 4}, Run{45, 2}, Run{60, 8}}) {
    SCOPED_TRACE(run.acked_rows);
    base::TempDir dir = base::TempDir::create("vv-kill-indexed-");
    int status = run_child_and_kill(dir.path(), run.acked_rows, run.then_ms, /*indexed=*/true);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed: " << status;
    {
      Table t = table_builder(dir.path()).build();
      manifest::ManifestManager manager(t.store(), "", t.location());
      for (const auto& e : manager.latest().entries) {
        for (const auto& f : e.index_files) {
          EXPECT_TRUE(fs::exists(dir.path() / "t" / f.file_path)) << f.file_path;
        }
        if (!e.index_files.empty()) ++attached;
      }
    }
    check(dir.path());
  }
  // Attaches had happened before the kills, so the runs checked attached segments.
  EXPECT_GT(attached, 0u);
}

}  // namespace
}  // namespace write_test
