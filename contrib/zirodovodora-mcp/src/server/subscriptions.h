#pragma once

// The session's change subscriptions. The first subscribe_events call for a table
// (and filter) starts one; from then on the commits to that table are buffered
// until a later call drains them, so an agent can subscribe, write, then read the
// events of its write. Commits of this process are heard from the table's change
// feed: the table tells its own subscriptions before it sends a commit's events (a
// commit visits no other table's subscriptions). Commits that reach the table
// otherwise (another process on the same warehouse) are noticed when the table's
// manifest has moved by more rows than the feed told of. A connection holds at most
// kMaxSubscriptions subscriptions.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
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
  // The most subscriptions (table and filter pairs) one connection holds; a further
  // one is refused.
  static constexpr std::size_t kMaxSubscriptions = 100;

  // Before a tool call that may write: its commits are heard.
  void listen();
  // After a tool call: buffers what the feeds of the tables committed to delivered,
  // and stops listening to them (a listener kept between calls would pin the feed's
  // batches) once no call listens. Never throws.
  void settle();

  // subscribe_events: starts the subscription of `table` with `filter` if there is
  // none, then answers the buffered events (at most max_events), waiting up to
  // timeout_ms for the first when none is buffered. A "dropped" row comes first
  // when events were lost. Throws base::Error for an unknown table or a bad filter;
  // stops (throws) when the request is cancelled. `started` tells whether this call
  // started the subscription. A new subscription beyond kMaxSubscriptions is
  // refused: "Too many subscriptions: this connection already holds 100 (one per
  // table and filter), the most one connection may hold".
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
  // How many times a commit or a settle has looked at a subscription (for tests).
  std::uint64_t visits() const;

 private:
  struct Entry;
  struct TableEntries;
  void take_feed(Entry& entry);
  void note_manifest(Entry& entry, std::optional<std::uint64_t> own_rows);
  // A commit to the table at `location` is about to send its events.
  void heard_commit(const std::string& location);
  void erase(const std::string& location, const std::string& filter);

  mutable std::mutex mu_;
  // The subscriptions by table location, then filter.
  std::unordered_map<std::string, std::shared_ptr<TableEntries>> tables_;
  std::size_t count_ = 0;
  // Tables whose commits were heard since the last settle.
  std::set<std::string> committed_;
  std::uint64_t visits_ = 0;
  std::atomic<std::size_t> waiting_{0};
  // Calls that listen now (tool calls that may write, waits of drain): the feeds are
  // let go once none does.
  std::size_t listening_ = 0;
};

}  // namespace server
}  // namespace zirodovodora_mcp
