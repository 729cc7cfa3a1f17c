/*
 * Delivers a table's change events to a caller by polling the feed's channel. subscribe attaches a
 * receiver, and next_events then pulls from it until an event passes the filter or the channel is
 * empty at the deadline, which deadline_after computes. The counters in Subscription change
 * without a lock, so calls on the same subscription must not overlap.
 */
#include "core/table/read/subscribe.h"

#include <algorithm>
#include <thread>

#include "core/env.h"
#include "platform/arrow/compute/selection.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/engine/session/session.h"

namespace vedirivire::core::table::subscribe {
namespace {

constexpr const char* kTarget = "zirodovodora::core::table::subscribe";
// How long a waiting subscription sleeps between looks at the channel.
constexpr auto kPollInterval = std::chrono::milliseconds(2);

// The rows of `batch` that satisfy `filter`, or nothing when none does.
std::optional<arrow::RecordBatchPtr> filter_batch(const arrow::RecordBatchPtr& batch, const std::string& filter) {
  // A context of its own for every batch: the filter sees this batch as "t" and no
  // table of the database.
  engine::SessionContext ctx;
  ctx.register_batch("t", batch);
  std::optional<engine::DataFrame> frame;
  try {
    frame.emplace(ctx.sql("SELECT * FROM t WHERE " + filter));
  } catch (const base::Error& e) {
    base::fail("invalid subscription filter '{}': {}", filter, e.what());
  }
  // Outside the try block: an error raised while the rows are computed keeps the engine's own
  // message instead of being reported as an invalid filter.
  std::vector<arrow::RecordBatchPtr> rows = frame->collect();
  std::int64_t total = 0;
  for (const auto& b : rows) total += b->num_rows();
  if (total == 0) return std::nullopt;
  // The table's own schema, whatever the engine made of it.
  std::vector<arrow::RecordBatchPtr> conformed;
  // Results of 3, 0 and 2 rows become two pieces under the input's schema, then one batch of 5
  // rows.
  for (const auto& b : rows) {
    if (b->num_rows() > 0) conformed.push_back(arrow::RecordBatch::make(batch->schema(), b->columns(), b->num_rows()));
  }
  return arrow::compute::concat_batches(batch->schema(), conformed);
}

}  // namespace

Subscription subscribe(const Table& table, std::optional<std::string_view> filter) {
  Subscription s;
  if (filter) {
    // A filter of only white space leaves the field absent, so commits are returned too and no
    // empty WHERE clause reaches the engine.
    std::string_view trimmed = env::trim_unicode(*filter);
    if (!trimmed.empty()) s.filter = std::string(trimmed);
  }
  s.receiver.emplace(table.subscribe_change_events());
  return s;
}

std::optional<ChangeEvent> next_events(Subscription& subscription, std::chrono::steady_clock::time_point deadline) {
  using Status = rt::BroadcastRecv<ChangeEvent>::Status;
  while (true) {
    if (!subscription.receiver) base::fail("subscription closed");
    // Receiving comes before the clock check, so an event already queued is handled even when the
    // deadline has passed.
    auto next = subscription.receiver->try_recv();
    if (!next) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      // The shorter of the two waits, so the sleep requested never runs past the deadline: with 1
      // ms left it asks for 1 ms, not 2.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kPollInterval));
      continue;
    }
    if (next->status == Status::Lagged) {
      subscription.lost += next->lagged;
      base::log::warn(kTarget, "subscription lagged; skipped {} event(s) to catch up skipped={}", next->lagged,
                      next->lagged);
      continue;
    }
    if (next->status == Status::Closed) base::fail("subscription closed: the table was dropped");
    // The event has left the channel by now; if the filter throws below, this batch is not offered
    // again and the next call goes on with what follows.
    ChangeEvent event = std::move(*next->value);
    if (std::holds_alternative<ChangeEvent::Commit>(event.kind)) {
      ++subscription.commits;
      subscription.committed_rows += std::get<ChangeEvent::Commit>(event.kind).rows;
      if (!subscription.filter) return event;
      continue;
    }
    if (!subscription.filter) return event;
    const auto& batch = std::get<ChangeEvent::Batch>(event.kind).batch;
    if (!batch || batch->num_rows() == 0) continue;
    if (auto kept = filter_batch(batch, *subscription.filter)) return ChangeEvent{ChangeEvent::Batch{*kept}};
  }
}

arrow::SchemaPtr event_schema() {
  return arrow::schema({arrow::field("event_type", arrow::utf8(), false), arrow::field("rows", arrow::int64(), false)});
}

std::chrono::steady_clock::time_point deadline_after(std::int64_t timeout_ms,
                                                     std::chrono::steady_clock::time_point now) {
  if (timeout_ms < 0) base::fail("subscribe_events timeout_ms must not be negative, got {}", timeout_ms);
  // With the cap of 86,400,000 ms, a timeout of 90,000,000 is cut to the cap, while 0 yields now,
  // which makes next_events return without sleeping once the channel is empty.
  return now + std::chrono::milliseconds(std::min(timeout_ms, kMaxTimeoutMs));
}

}  // namespace vedirivire::core::table::subscribe
