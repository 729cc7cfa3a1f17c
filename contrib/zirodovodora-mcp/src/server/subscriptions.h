#pragma once

// The session's change subscriptions. The first subscribe_events call for a table
// (and filter) starts one; from then on the commits to that table are buffered
// until a later call drains them, so an agent can subscribe, write, then read the
// events of its write. Commits of this process are taken from the table's change
// feed during each tool call; commits that reach the table otherwise (another
// process on the same warehouse, a background flush) are noticed when the table's
// manifest moves.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/table/handle/mod.h"
#include "core/table/read/subscribe.h"

namespace zirodovodora_mcp {

class SqlSession;

namespace server {

// One buffered change event: "batch", "commit" or "dropped" (rows: the number of
// events lost to the buffer's bound).
struct ChangeRow {
  std::string event_type;
  std::int64_t rows = 0;
};

class Subscriptions {
 public:
  // The most events one subscription keeps between drains; older ones are dropped
  // and counted.
  static constexpr std::size_t kMaxBufferedEvents = 10000;

  // Before a tool call: listens to the change feed of every subscribed table.
  void listen();
  // After a tool call: buffers what the feeds delivered, notes manifest moves, and
  // stops listening (a listener kept between calls would pin the feed's batches).
  // Never throws.
  void settle();

  // subscribe_events: starts the subscription of `table` with `filter` if there is
  // none, then answers the buffered events (at most max_events), waiting up to
  // timeout_ms for the first when none is buffered. A "dropped" row comes first
  // when events were lost. Throws base::Error for an unknown table or a bad filter;
  // stops (throws) when the request is cancelled. `started` tells whether this call
  // started the subscription.
  std::deque<ChangeRow> drain(const SqlSession& session, const std::string& table, const std::string& filter,
                              std::uint64_t max_events, std::uint64_t timeout_ms, bool* started);

  // For a table name no longer found: forgets the subscriptions to the table it named
  // if another process dropped that table, and returns the table's location (the
  // subscription tells of the drop instead of "not found"); nullopt when it had none.
  std::optional<std::string> forget_dropped(const std::string& table);

  // How many subscriptions are open (for tests).
  std::size_t size() const;
  // How many drains are waiting for a first event now (for tests).
  std::size_t waiting() const { return waiting_.load(); }

 private:
  struct Entry;
  void take_feed(Entry& entry);
  void note_manifest(Entry& entry, bool own_commits);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::atomic<std::size_t> waiting_{0};
  // Calls that listen now (tool calls that may write, waits of drain): the feeds are
  // let go once none does.
  std::size_t listening_ = 0;
};

}  // namespace server
}  // namespace zirodovodora_mcp
