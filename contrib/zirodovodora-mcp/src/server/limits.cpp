#include "server/limits.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "core/env.h"
#include "core/sql/session.h"
#include "platform/arrow/pretty.h"
#include "platform/base/error.h"
#include "platform/engine/common/memory_pool.h"
#include "platform/runtime/request_token.h"
#include "platform/runtime/time.h"
#include "server/text_util.h"
#include "server/tools.h"

namespace zirodovodora_mcp::server {

namespace env = vedirivire::core::env;

std::optional<std::uint64_t> call_time_limit_secs() {
  auto secs = env::unsigned_var("ROZU_QUERY_TIMEOUT_SECS");
  if (!secs) return kDefaultCallTimeLimitSecs;
  if (*secs == 0) return std::nullopt;
  return secs;
}

std::optional<std::uint64_t> max_result_bytes() {
  double mb = kDefaultMaxResultMb;
  if (auto text = env::var("ROZU_MAX_RESULT_MB")) {
    if (auto given = env::parse_decimal(*text); given && *given >= 0) mb = *given;
  }
  if (mb == 0) return std::nullopt;
  return std::max<std::uint64_t>(1, env::saturating_u64(mb * 1024.0 * 1024.0));
}

json::Value result_too_large(std::size_t bytes, std::uint64_t limit, bool cut_short) {
  return tools::fail(fmt::format(
      "Result too large: the answer is {}{} bytes of JSON, more than the {} bytes that one answer may hold "
      "(ROZU_MAX_RESULT_MB sets it; MCP clients drop a connection whose message is larger). Add a LIMIT, "
      "select fewer columns, aggregate, or write the rows to a file with export_table.",
      cut_short ? "more than " : "", bytes, limit));
}

std::uint64_t max_subscribe_wait_ms() {
  std::uint64_t wait = kMaxSubscribeWaitMs;
  if (auto secs = call_time_limit_secs()) wait = std::min<std::uint64_t>(wait, *secs * 500);
  return wait;
}

namespace {

std::string time_limit_note(std::uint64_t secs) {
  return fmt::format("the call ran past the time limit of {} s (ROZU_QUERY_TIMEOUT_SECS sets it; 0 turns it off)",
                     secs);
}

// Runs `call` under a child of the request token that the process's timer cancels
// at the limit; `stopped` tells whether the limit stopped it, also when the call
// throws (its exceptions pass through).
void run_limited(std::uint64_t secs, const std::function<void()>& call, bool& stopped) {
  const rt::CancellationToken* request = rt::current_cancellation();
  rt::CancellationToken token = request ? request->child_token() : rt::CancellationToken();
  // When the setting is given the engine also stops each statement at it, with a
  // message of its own; the call's limit then waits a moment longer so that
  // message is the one a single-statement call answers.
  auto grace = env::query_timeout_secs() ? std::chrono::seconds(1) : std::chrono::seconds(0);
  std::atomic<bool> timed_out{false};
  {
    // Disarmed when the call ends, before `timed_out` is read: the action is then
    // neither due nor running.
    rt::Timer limit(std::chrono::steady_clock::now() + std::chrono::seconds(secs) + grace, [&timed_out, token] {
      timed_out.store(true);
      token.cancel();
    });
    struct Disarm {
      rt::Timer& timer;
      bool& stopped;
      std::atomic<bool>& timed_out;
      ~Disarm() {
        timer.disarm();
        stopped = timed_out.load();
      }
    } disarm{limit, stopped, timed_out};
    rt::CancellationScope scope(token);
    call();
  }
}

// Ten years is no limit in practice and keeps the clock arithmetic in range.
std::uint64_t clamped(std::uint64_t secs) { return std::min<std::uint64_t>(secs, 10ULL * 365 * 24 * 3600); }

}  // namespace

json::Value run_with_time_limit(const std::function<json::Value()>& call, bool may_write) {
  auto limit = call_time_limit_secs();
  if (!limit) return call();
  std::uint64_t secs = clamped(*limit);
  json::Value result;
  bool stopped = false;
  run_limited(secs, [&] { result = call(); }, stopped);
  if (!stopped) return result;

  std::string note = time_limit_note(secs);
  const json::Value* flag = result.find("isError");
  if (flag != nullptr && flag->is_bool() && flag->as_bool()) {
    std::string text;
    if (const json::Value* content = result.find("content"); content && content->is_array()) {
      for (const auto& item : content->as_array()) {
        if (const json::Value* t = item.find("text"); t && t->is_string()) text += t->as_string();
      }
    }
    if (text.find("time limit") != std::string::npos) return result;
    return tools::fail(text + " (" + note + ")");
  }
  if (may_write) return result;
  // What the call answered is partial: the limit stopped it midway.
  return tools::fail("Query cancelled: " + note + ".");
}

void run_within_time_limit(const std::function<void()>& call) {
  auto limit = call_time_limit_secs();
  if (!limit) return call();
  std::uint64_t secs = clamped(*limit);
  bool stopped = false;
  try {
    run_limited(secs, call, stopped);
  } catch (const base::Error& e) {
    // The limit's cancellation surfaces as the work's own error: name the limit.
    if (stopped && std::string_view(e.what()).find("time limit") == std::string_view::npos) {
      throw base::Error("Query cancelled: " + time_limit_note(secs) + ".");
    }
    throw;
  }
  if (stopped) throw base::Error("Query cancelled: " + time_limit_note(secs) + ".");
}

std::string rows_as_json_lines_within_limit(const std::vector<arrow::RecordBatchPtr>& batches,
                                            const SqlSession& session) {
  JsonLinesCollector text(session, std::nullopt);
  for (const auto& b : batches) text.add(*b);
  return text.finish();
}

JsonLinesCollector::JsonLinesCollector(const SqlSession& session, std::optional<std::uint64_t> max_bytes)
    : rendering_(session.context().state()->memory_pool(), "result rendering"), max_bytes_(max_bytes) {}

void JsonLinesCollector::add(const arrow::RecordBatch& batch) {
  const int64_t rows = batch.num_rows();
  if (rows == 0) return;
  // Rows of about a MiB of values together, so that a bound stops the text soon
  // after it is passed and one piece's text stays small.
  constexpr int64_t kPieceBytes = int64_t{1} << 20;
  const int64_t bytes = std::max<int64_t>(batch.memory_size(), 1);
  const int64_t step = std::clamp<int64_t>(kPieceBytes * rows / bytes, 1, rows);
  // The batch itself is held while its text is written.
  engine::MemoryReservation held(rendering_.pool(), "result batch");
  vedirivire::core::sql::session::reserve_result_memory(held, static_cast<std::size_t>(bytes));
  for (int64_t start = 0; start < rows; start += step) {
    std::string part;
    try {
      if (step == rows) {
        arrow::append_json_lines(batch, part);
      } else {
        arrow::append_json_lines(*batch.slice(start, std::min(step, rows - start)), part);
      }
    } catch (const std::exception&) {
      return;  // a batch of a type the writer cannot encode contributes nothing
    }
    vedirivire::core::sql::session::reserve_result_memory(rendering_, 2 * part.size());
    out_ += part;
    if (max_bytes_ && out_.size() > *max_bytes_) throw ResultTooLarge{out_.size()};
  }
}

std::string JsonLinesCollector::finish() {
  if (!is_valid_utf8(out_)) return std::string();
  return std::move(out_);
}

}  // namespace zirodovodora_mcp::server
