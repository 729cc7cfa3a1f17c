#pragma once

// Change subscriptions: a listener of a table's change feed (the batches each
// committed flush wrote, then its commit), optionally keeping only the rows that
// satisfy a SQL predicate; and the feed's rows.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/table/handle/mod.h"
#include "platform/arrow/type.h"
#include "platform/runtime/channel.h"

namespace vedirivire::core::table::subscribe {

// One listener of one table's change feed. It sees the events published after it
// was made, through any copy of the table handle it was made from.
struct Subscription {
  // A SQL boolean expression over the table's columns; absent: every event passes.
  std::optional<std::string> filter;
  // Empty once closed.
  std::optional<rt::BroadcastReceiver<ChangeEvent>> receiver;
  // Events lost because the subscriber fell behind the channel, and commits passed
  // by (counted also when a filter keeps them from being returned).
  std::uint64_t lost = 0;
  std::uint64_t commits = 0;
  // The rows of the commits passed by, counted as `commits` is.
  std::uint64_t committed_rows = 0;
};

// A subscription on the table's feed from now on. The filter is trimmed of white
// space; an empty one means none.
Subscription subscribe(const Table& table, std::optional<std::string_view> filter = std::nullopt);

// The next event that passes the subscription's filter, waiting until `deadline`
// (nothing when it passes first). Without a filter every batch (empty ones too) and
// every commit is returned. With one, each non-empty batch is reduced to its rows
// that satisfy the filter (same schema) and returned when any remain; commits are
// not returned. A subscriber that fell more than the channel's capacity behind logs
// how many events it lost and goes on with the oldest one still held.
// Fails with "subscription closed", "subscription closed: the table was dropped",
// "invalid subscription filter '<filter>': <reason>", or the engine's error while
// filtering; the subscription stays usable after a failure.
std::optional<ChangeEvent> next_events(Subscription& subscription, std::chrono::steady_clock::time_point deadline);

// "event_type" (Utf8, not null) then "rows" (Int64, not null); no metadata.
arrow::SchemaPtr event_schema();

// The longest wait a subscription accepts, so that now + timeout never overflows.
inline constexpr std::int64_t kMaxTimeoutMs = 24LL * 60 * 60 * 1000;

// The deadline of a wait of `timeout_ms` from `now`. A negative timeout fails; a
// larger one than kMaxTimeoutMs waits kMaxTimeoutMs.
std::chrono::steady_clock::time_point deadline_after(std::int64_t timeout_ms,
                                                     std::chrono::steady_clock::time_point now);

}  // namespace vedirivire::core::table::subscribe
