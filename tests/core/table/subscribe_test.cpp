// Change subscriptions: the events a subscriber gets, with and without a filter,
// lag, the table's end, and every committed row delivered once to each subscriber.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/table/handle/mod.h"
#include "core/table/read/subscribe.h"
#include "core/table/write/delete_rows.h"
#include "core/table/write/write.h"
#include "fixture.h"
#include "platform/arrow/array.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"

namespace {

using namespace vedirivire::core;
using table::ChangeEvent;
using table::Table;
namespace sub = table::subscribe;
using table_test::int_batch;

// For waits that are expected to end empty, or whose events are already published; each empty wait
// costs these 50 ms.
auto soon() { return std::chrono::steady_clock::now() + std::chrono::milliseconds(50); }
// For events from another thread: generous enough for a slow machine, yet a lost event still ends
// the wait.
auto later() { return std::chrono::steady_clock::now() + std::chrono::seconds(20); }

// "b<rows>" for a batch, "c<rows>" for a commit; "" when the wait ended.
std::string next(sub::Subscription& s, std::chrono::steady_clock::time_point deadline = soon()) {
  // An ended wait returns no event, and the empty string for it is what the loops below stop on. A
  // closed subscription throws instead, so the two cannot be confused.
  auto e = sub::next_events(s, deadline);
  if (!e) return "";
  if (auto* b = std::get_if<ChangeEvent::Batch>(&e->kind)) return "b" + std::to_string(b->batch->num_rows());
  return "c" + std::to_string(std::get<ChangeEvent::Commit>(e->kind).rows);
}

// Returns the message of the expected error. A call that returns normally, with an event or after
// a timeout, gives a marker that matches no expected message.
std::string error_of(sub::Subscription& s) {
  try {
    sub::next_events(s, soon());
  } catch (const base::Error& e) {
    return e.what();
  }
  return "<no error>";
}

class Subscriptions : public ::testing::Test {
 protected:
  base::TempDir dir_ = base::TempDir::create("vv-subscribe-");
  table_test::ScopedEnv wal_env_{"ROZU_WAL_DIR", dir_.path().string()};
  table_test::ScopedEnv flush_env_{"ROZU_STREAMING_FLUSH_INTERVAL_SECS", std::nullopt};
  Table t_ =
      Table::create(table_test::unique_memory_location("sub"), arrow::schema({arrow::field("id", arrow::int64())}));
};

TEST_F(Subscriptions, EventsWithAndWithoutFilter) {
  struct Case {
    std::optional<std::string> filter;
    std::vector<std::string> events;
  };
  // One publish gives an event for each batch, then one commit with the total: 2 + 0 + 5 = 7 rows.
  // With the third filter, {1, 2} shrinks to one row and all five rows from 10 up pass.
  const std::vector<Case> cases = {
      {std::nullopt, {"b2", "b0", "b5", "c7"}},
      {"  \t ", {"b2", "b0", "b5", "c7"}},   // blank means none
      {"id = 1 OR id >= 10", {"b1", "b5"}},  // no empty batch, no commit
      {"id > 100", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.value_or("<none>"));
    // Each case subscribes before it publishes, and gets a fresh subscription so that no events
    // are left over from the case before.
    auto s = sub::subscribe(t_, c.filter);
    t_.publish_change_events({int_batch("id", {1, 2}), int_batch("id", {}), int_batch("id", {10, 11, 12, 13, 14})});
    std::vector<std::string> got;
    for (std::string e = next(s); !e.empty(); e = next(s)) got.push_back(e);
    EXPECT_EQ(got, c.events);
  }
}

TEST_F(Subscriptions, FilteredBatchKeepsTheTableSchemaAndRows) {
  auto s = sub::subscribe(t_, "id % 2 = 0");
  t_.publish_change_events({int_batch("id", {1, 2, 3, 4})});
  auto e = sub::next_events(s, later());
  ASSERT_TRUE(e);
  const auto& batch = std::get<ChangeEvent::Batch>(e->kind).batch;
  // Filtering removes rows only; the schema must equal that of an unfiltered batch.
  EXPECT_TRUE(batch->schema()->equals(*int_batch("id", {})->schema()));
  const auto& ids = static_cast<const arrow::Int64Array&>(*batch->column(0));
  ASSERT_EQ(ids.length(), 2);
  EXPECT_EQ(ids.value(0), 2);
  EXPECT_EQ(ids.value(1), 4);
}

TEST_F(Subscriptions, InvalidFilterFailsOnANonEmptyBatchAndStaysUsable) {
  auto s = sub::subscribe(t_, "nope > 1");
  EXPECT_EQ(next(s), "");  // nothing arrived: it simply waits
  t_.publish_change_events({int_batch("id", {})});
  EXPECT_EQ(next(s), "");  // an empty batch is never filtered
  // The first batch with a row is the first to have the filter evaluated, so a bad filter shows up
  // here and not in subscribe.
  t_.publish_change_events({int_batch("id", {1})});
  std::string error = error_of(s);
  EXPECT_TRUE(error.starts_with("invalid subscription filter 'nope > 1': ")) << error;
  // The failed batch is consumed, yet the subscription goes on: the next batch is received and
  // fails in the same way.
  t_.publish_change_events({int_batch("id", {2})});
  EXPECT_TRUE(error_of(s).starts_with("invalid subscription filter"));
}

TEST_F(Subscriptions, ALaggingSubscriberSkipsToTheOldestHeldEvent) {
  auto s = sub::subscribe(t_);
  auto other = sub::subscribe(t_);
  // 550 flushes of one batch each: 1100 events, 76 more than the channel holds.
  for (int i = 0; i < 550; ++i) {
    // Flush number n carries n rows, so the row count in an event tells which flush it came from.
    std::vector<std::int64_t> rows(static_cast<std::size_t>(i + 1), 7);
    t_.publish_change_events({int_batch("id", rows)});
  }
  // The channel holds 1100 - 76 = 1024 events. At two events a flush, the 76 lost ones are flushes
  // 1 to 38, and reading resumes without an error.
  EXPECT_EQ(next(s), "b39");  // event 77: the batch of the 39th flush
  EXPECT_EQ(next(s), "c39");
  // The other subscriber lags on its own and gets the same.
  EXPECT_EQ(next(other), "b39");
  int remaining = 0;
  while (!next(s).empty()) ++remaining;
  // 1024 held events less the two already read.
  EXPECT_EQ(remaining, 1022);
}

TEST_F(Subscriptions, PendingEventsThenClosedOnceTheTableIsGone) {
  std::optional<Table> t =
      Table::create(table_test::unique_memory_location("gone"), arrow::schema({arrow::field("id", arrow::int64())}));
  auto s = sub::subscribe(*t);
  t->publish_change_events({int_batch("id", {1})});
  // Destroying the table closes the channel, but events published before that are still delivered
  // ahead of the error.
  t.reset();
  EXPECT_EQ(next(s), "b1");
  EXPECT_EQ(next(s), "c1");
  EXPECT_EQ(error_of(s), "subscription closed: the table was dropped");
  // Being closed is a lasting state: asking again gives the same error instead of waiting.
  EXPECT_EQ(error_of(s), "subscription closed: the table was dropped");
  // A subscription without a receiver is a separate case with a shorter message.
  s.receiver.reset();
  EXPECT_EQ(error_of(s), "subscription closed");
}

// Writers commit across many flushes while two subscribers listen: each gets every
// committed row exactly once; rows committed before a subscription are not seen,
// and deletes and truncation publish nothing.
TEST_F(Subscriptions, EveryCommittedRowOnceToEachSubscriber) {
  // This row is committed before anyone subscribes. Subscriber a has no filter, so it is the one
  // that would expose -1 if old rows were delivered.
  table::write::write_batches(t_, {int_batch("id", {-1})});
  table::write::commit(t_);
  auto a = sub::subscribe(t_);
  auto b = sub::subscribe(t_, "id >= 0");
  constexpr int kFlushes = 20;
  std::thread writer([&] {
    for (int i = 0; i < kFlushes; ++i) {
      // Flush i writes ids 3i to 3i + 2 in two separate writes under one commit; flush 2 gives 6,
      // 7 and 8. All flushes together cover 0 to 59 without gaps.
      table::write::write_batches(t_, {int_batch("id", {3 * i, 3 * i + 1})});
      table::write::write_batches(t_, {int_batch("id", {3 * i + 2})});
      table::write::commit(t_);
    }
  });
  auto drain = [&](sub::Subscription& s, bool count_commits) {
    std::vector<std::int64_t> ids;
    std::uint64_t committed = 0;
    while (ids.size() < 3 * kFlushes) {
      auto e = sub::next_events(s, later());
      // A timeout leaves the list short, so a lost row fails the comparison instead of hanging the
      // test. A duplicate would take the place of a missing id and fail it too.
      if (!e) break;
      if (auto* c = std::get_if<ChangeEvent::Commit>(&e->kind)) {
        committed += c->rows;
        continue;
      }
      const auto& col = static_cast<const arrow::Int64Array&>(*std::get<ChangeEvent::Batch>(e->kind).batch->column(0));
      for (std::int64_t i = 0; i < col.length(); ++i) ids.push_back(col.value(i));
    }
    // The loop above stops at the last row, when the final commit event may still be unread. A
    // filtered subscriber gets no commits, so waiting for them would only run into the timeout.
    if (count_commits) {
      // The last commit event follows the last batch.
      while (committed < 3 * kFlushes) {
        auto e = sub::next_events(s, later());
        if (!e) break;
        if (auto* c = std::get_if<ChangeEvent::Commit>(&e->kind)) committed += c->rows;
      }
      EXPECT_EQ(committed, 3u * kFlushes);
    }
    // Sorting makes the check about which ids arrived and how often, not about their order.
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  std::vector<std::int64_t> expected(3 * kFlushes);
  for (int i = 0; i < 3 * kFlushes; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(drain(a, true), expected);
  EXPECT_EQ(drain(b, false), expected);
  // The writer must be finished before rows are deleted, or its commits could publish events among
  // the checks below.
  writer.join();

  table::delete_matching(t_, "id < 10");
  table::write::truncate(t_);
  // Both queues were drained above, so an event seen here could only come from the delete or the
  // truncation.
  EXPECT_EQ(next(a), "");
  EXPECT_EQ(next(b), "");
}

}  // namespace
