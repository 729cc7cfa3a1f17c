// A child process appends to the log and reports every acknowledged batch through a
// pipe; it is killed at a random point. Replay must then hold every acknowledged
// batch once, in order, and nothing but batches the child submitted.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/wal/wal.h"
#include "platform/arrow/builder.h"
#include "platform/base/temp_dir.h"

namespace vedirivire::core::wal {
namespace {

arrow::RecordBatchPtr payload(std::uint64_t seq, std::mt19937& rng) {
  arrow::Int64Builder id;
  arrow::StringBuilder text;
  int n = 1 + static_cast<int>(rng() % 200);
  for (int i = 0; i < n; ++i) {
    id.append(static_cast<int64_t>(seq));
    text.append(std::string(rng() % 300, 'x'));
  }
  auto schema = arrow::schema({arrow::field("seq", arrow::int64()), arrow::field("text", arrow::utf8())});
  return arrow::RecordBatch::make(schema, {id.finish(), text.finish()});
}

[[noreturn]] void child(const std::filesystem::path& dir, int ack_fd, WalDurability durability, unsigned seed) {
  std::mt19937 rng(seed);
  Wal wal(dir);
  wal.spawn_worker();
  Uuid tx = Uuid::new_v4();
  for (std::uint64_t seq = 0;; ++seq) {
    wal.submit({tag_batch(payload(seq, rng), tx, seq)}, durability);
    if (::write(ack_fd, &seq, sizeof seq) != sizeof seq) _exit(3);
  }
}

void run(WalDurability durability) {
  std::mt19937 rng(12345);
  for (int iteration = 0; iteration < 4; ++iteration) {
    SCOPED_TRACE(iteration);
    base::TempDir tmp = base::TempDir::create("wal-crash-");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    unsigned seed = static_cast<unsigned>(rng());
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child(tmp.path(), fds[1], durability, seed);
    }
    ::close(fds[1]);
    // The kill comes after the first acknowledged batch, at a random point: the child
    // is somewhere in an append.
    std::uint64_t acked = 0, seq;
    bool first = ::read(fds[0], &seq, sizeof seq) == sizeof seq;
    if (first) acked = seq + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 60));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (::read(fds[0], &seq, sizeof seq) == sizeof seq) acked = seq + 1;
    ::close(fds[0]);
    ASSERT_TRUE(first) << "the child acknowledged nothing";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed: " << status;
    ASSERT_GE(acked, 1u);

    Wal wal(tmp.path());
    auto contents = wal.read_all();
    std::uint64_t expected = 0;
    for (const auto& b : contents.batches) {
      auto info = batch_tx_info(*b);
      ASSERT_TRUE(info);
      ASSERT_EQ(info->second, expected) << "replay must be the submitted batches in order, each once";
      const auto& ids = b->column(0)->as<arrow::Int64Array>();
      for (int64_t i = 0; i < ids.length(); ++i) ASSERT_EQ(ids.value(i), static_cast<int64_t>(expected));
      ++expected;
    }
    // At most the one batch in flight when the child died is replayed unacknowledged.
    EXPECT_LE(expected, acked + 1);
    if (durability == WalDurability::Sync) {
      EXPECT_GE(expected, acked) << "an acknowledged batch was lost";
    }
  }
}

TEST(WalCrash, SyncModeLosesNoAcknowledgedBatch) { run(WalDurability::Sync); }

// Async acknowledges on queueing: a kill loses the queued tail, never a batch in the
// middle, and never yields a damaged one.
TEST(WalCrash, AsyncModeKeepsAPrefix) { run(WalDurability::Async); }

}  // namespace
}  // namespace vedirivire::core::wal
