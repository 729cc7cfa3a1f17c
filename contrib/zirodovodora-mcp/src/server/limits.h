#pragma once

// The bounds of one request: the time limit of tool calls and resource reads and the longest wait of
// subscribe_events. The cancellation itself is an rt::CancellationToken that the
// protocol loop installs for each request (rt::CancellationScope); the database's
// queries take it up when they start.

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/arrow/record_batch.h"
#include "platform/json/json.h"
#include "server/session.h"

namespace zirodovodora_mcp::server {

// ROZU_QUERY_TIMEOUT_SECS: seconds a tool call that runs SQL or a search may take;
// 0 turns the limit off; unset or malformed gives this default.
// Below the 60 s after which MCP clients (the official SDK's default) give up on a
// request, so that a client sees this limit's error rather than its own time-out.
inline constexpr std::uint64_t kDefaultCallTimeLimitSecs = 55;
std::optional<std::uint64_t> call_time_limit_secs();

// ROZU_MAX_RESULT_MB: the largest tool answer, in megabytes (2^20 bytes) of its JSON
// text; 0 turns the bound off; unset or malformed gives this default. MCP clients read
// a message whole before handing it on (the official SDK drops the connection past
// 10 MiB), so an answer past the bound is replaced by an error that says how to make
// it smaller, and the session goes on.
inline constexpr double kDefaultMaxResultMb = 8.0;
std::optional<std::uint64_t> max_result_bytes();
// The error result that replaces an answer of `bytes` past the bound of `limit` bytes
// (`cut_short`: its making stopped there, the whole answer is larger still).
json::Value result_too_large(std::size_t bytes, std::uint64_t limit, bool cut_short = false);

// The longest wait of one subscribe_events call; within the call time limit it is
// also at most half that limit, so the wait ends before the call is stopped.
inline constexpr std::uint64_t kMaxSubscribeWaitMs = 30000;
std::uint64_t max_subscribe_wait_ms();

// Runs one tool call under a child of the calling thread's request token that is
// cancelled once the call time limit has passed. A call the limit stopped answers
// an error result that names the limit and its setting; but a call that may write
// and answered without error got past its commit point before the limit stopped
// anything, and its answer stands.
json::Value run_with_time_limit(const std::function<json::Value()>& call, bool may_write = false);

// The same for a request whose errors are protocol errors (resources/read): a call
// the limit stopped throws base::Error "Query cancelled: ..." naming the limit and
// its setting; a cancelled request throws the work's own error.
void run_within_time_limit(const std::function<void()>& call);

// server::rows_as_json_lines within the engine's memory limit: the text counts
// against the session's pool while it is built, beside the batches the result still
// holds, twice (the answer copies it once more). Past the limit throws base::Error
// "Resources exhausted: ..." with a hint to make the result smaller.
std::string rows_as_json_lines_within_limit(const std::vector<arrow::RecordBatchPtr>& batches,
                                            const SqlSession& session);

// What JsonLinesCollector::add() throws once the text passes its bound.
struct ResultTooLarge {
  std::size_t bytes;  // the text so far
};

// The same, batch by batch as a query yields them, and bounded: once the text
// passes `max_bytes`, add() throws ResultTooLarge, so the query stops there rather
// than running to its end. A batch of large rows is written a few rows at a time, so
// the text passes the bound by at most about a MiB (or one row).
class JsonLinesCollector {
 public:
  JsonLinesCollector(const SqlSession& session, std::optional<std::uint64_t> max_bytes);
  void add(const arrow::RecordBatch& batch);
  // The text, empty when it is not valid UTF-8.
  std::string finish();

 private:
  engine::MemoryReservation rendering_;
  std::optional<std::uint64_t> max_bytes_;
  std::string out_;
};

}  // namespace zirodovodora_mcp::server
