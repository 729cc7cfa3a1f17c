#include "run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/catalog/policy.h"
#include "core/compaction/background_merge.h"
#include "core/maintenance/orphan_files.h"
#include "core/env.h"
#include "core/table/handle/log_presence.h"
#include "core/table/index_config/index_config.h"
#include "core/table/open/builder.h"
#include "core/table/write/write.h"

#include "platform/base/confined_file.h"
#include "platform/base/error.h"
#include "platform/base/location.h"
#include "platform/base/log.h"
#include "platform/base/log_filter.h"
#include "platform/base/process.h"
#include "platform/runtime/request_token.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "server/config.h"
#include "server/line_reader.h"
#include "server/protocol.h"
#include "server/state.h"
#include "server/text_util.h"
#include "server/tools.h"

namespace zirodovodora_mcp::main {

namespace {

constexpr const char* kMainTarget = "zirodovodora_mcp";
constexpr const char* kServerTarget = "zirodovodora_mcp::server";
// How long the server waits without writes before it commits what was written
// (ROZU_FLUSH_IDLE_MS, when set, holds).
constexpr std::chrono::milliseconds kDefaultFlushIdle{200};

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// INFO and above unless ROZU_LOG holds a filter ("debug", "warn,zirodovodora_mcp=info");
// a value that does not read keeps the default. Colours the level word of each line
// unless NO_COLOR is set to a non-empty value.
void install_logging() {
  base::log::set_level(base::log::Level::Info);
  if (const char* spec = std::getenv("ROZU_LOG"); spec != nullptr) {
    if (auto filter = base::log::parse_filter(spec)) base::log::set_filter(std::move(*filter));
  }
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && no_color[0] != '\0') {
    base::log::set_sink({});
    return;
  }
  base::log::set_sink([](std::string_view line) {
    // "<time> <LEVEL> <target>: <message>": the level is the second word.
    std::size_t first = line.find(' ');
    if (first == std::string_view::npos) {
      write_stderr(line);
      return;
    }
    std::size_t start = line.find_first_not_of(' ', first);
    std::size_t end = line.find(' ', start);
    if (start == std::string_view::npos || end == std::string_view::npos) {
      write_stderr(line);
      return;
    }
    std::string_view level = line.substr(start, end - start);
    const char* colour = "\x1b[0m";
    if (level == "ERROR") colour = "\x1b[31m";
    else if (level == "WARN") colour = "\x1b[33m";
    else if (level == "INFO") colour = "\x1b[32m";
    else if (level == "DEBUG") colour = "\x1b[34m";
    else if (level == "TRACE") colour = "\x1b[35m";
    std::string out;
    out.reserve(line.size() + 16);
    out.append(line.substr(0, start));
    out.append(colour);
    out.append(level);
    out.append("\x1b[0m");
    out.append(line.substr(end));
    write_stderr(out);
  });
}

}  // namespace

namespace {

// Threads for read-only calls, started as they are needed; the loop never hands
// more calls at once than it allows to run.
class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size()) {
      threads_.emplace_back([this] { work(); });
    } else {
      ready_.notify_one();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// One request (or an unreadable line) from its arrival until its answer is written
// or dropped.
struct Call {
  std::optional<JsonRpcRequest> request;  // empty: the line was not a request
  std::optional<JsonRpcResponse> answer;  // the answer, once finished
  std::size_t bytes = 0;
  rt::CancellationToken token;
  // By the client: no answer is written unless the call completed all the same (a
  // write past its commit point), which the client must learn of.
  bool cancelled = false;
  bool completed = false;  // a call that may write, answered with a result that is no error
  bool finished = false;
  bool beside = false;  // holds back no other request; answered when ready
  // Classified by the reader, which found it next in turn but could not hand it on.
  std::optional<server::PreparedRequest> prepared;
};
using CallPtr = std::shared_ptr<Call>;

// The loop's shared state, under `mu`. Calls move from `queued` (read, not yet
// looked at) to `order` (taken in arrival order; a call leaves its front once
// finished, when its answer is written); a read the reader takes itself goes to
// `order` at once.
struct Loop {
  std::mutex mu;
  std::condition_variable changed;
  // For the writer thread: lines in `at_once`, or answers at the front of `order`,
  // that nobody is writing.
  std::condition_variable to_write;
  std::deque<CallPtr> queued;
  std::size_t queued_bytes = 0;
  std::deque<CallPtr> order;
  // Calls that run beside all others (waits), answered out of order when ready.
  std::vector<CallPtr> beside;
  std::size_t waiting = 0;  // of them, being handled
  // Lines written ahead of the calls in `order`: a ping is answered at once, as its
  // sender judges the connection by it, even while long calls run before it, and a
  // call's progress goes out while it runs.
  std::deque<std::string> at_once;
  std::size_t running = 0;  // calls being handled
  // Whether a thread is taking calls (in arrival order, one thread at a time). The
  // thread that takes a read runs it itself and gives this up meanwhile; a line read
  // then finds another thread to take calls.
  bool dispatching = false;
  // Starts a thread that takes calls, while they are taken; `takers` counts the
  // threads taking calls (these and readers that took a call) not yet returned.
  std::function<void()> start_dispatcher;
  std::size_t takers = 0;
  // The input is read by one thread at a time, the one holding the reading turn. A
  // reader that reads a call while nothing else is in flight takes it and runs it
  // itself, keeping the turn (`inline_reader` names it), so that a small request is answered
  // without a hand-over or a wake-up. A call that runs on past kInlineTurn has the
  // turn handed on, by `watch` (a timer that runs while calls come, and stops after a
  // quiet while), so that pings and cancellations are read meanwhile: to a reader
  // waiting for it (`idle_readers`, woken on `turn`), or to one started for it
  // (`start_reader`). A client that has lately sent lines while calls ran (several
  // calls in flight) sends more while this one runs: then the turn is handed on at
  // once, as the call starts, and those lines are read as they come rather than left
  // in the pipe until the call ends or the watch looks.
  bool reading = false;
  std::size_t inline_reader = 0;  // 0: none
  std::int64_t inline_since_ns = 0;
  std::int64_t last_inline_ns = 0;
  // Calls read since the last one that came while another ran or waited.
  std::size_t since_overlap = SIZE_MAX;
  std::condition_variable turn;
  std::size_t idle_readers = 0;
  std::size_t readers = 0;  // reading threads started
  std::function<void()> start_reader;
  bool watching = false;
  rt::Timer watch;
  // For the loop's own thread: the input ended and no call waits, or output failed.
  std::condition_variable done;
  Workers* workers = nullptr;  // while calls are taken
  bool writing = false;        // a thread is writing lines (one at a time, in order)
  bool ended = false;          // the input ended
  bool stopping = false;       // the loop has left; the reader stops at its next line
  bool dispatched = false;     // no call is taken any more
  bool output_failed = false;
  bool stop_requested = false;  // by a termination signal (request_stop)
  std::FILE* out = nullptr;
};

// Lines read ahead wait here; past this many bytes the reader waits for the loop to
// take some.
constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;
// Ping answers waiting to be written; past this many the reader waits for the writer.
constexpr std::size_t kMaxAtOnce = 1024;

// Whether the writer thread has lines to write.
bool has_lines_locked(const Loop& loop) {
  return !loop.at_once.empty() || (!loop.order.empty() && loop.order.front()->finished);
}

// Writes what is ready (lines written at once, then the answers of finished calls
// in arrival order; a cancelled call's answer is dropped) unless another thread is
// writing, which then writes these too. The lines are written unlocked, so that a
// cancellation is never held up by a long answer. When standard output fails every
// call still running is cancelled.
void write_ready_locked(Loop& loop, std::unique_lock<std::mutex>& lock) {
  if (loop.writing || loop.output_failed) return;
  loop.writing = true;
  while (has_lines_locked(loop)) {
    std::string lines;
    for (auto& line : loop.at_once) lines += line;
    loop.at_once.clear();
    while (!loop.order.empty() && loop.order.front()->finished) {
      CallPtr call = std::move(loop.order.front());
      loop.order.pop_front();
      if ((!call->cancelled || call->completed) && call->answer) lines += server::response_line(*call->answer);
    }
    // Room for more calls and pings.
    loop.changed.notify_all();
    lock.unlock();
    bool failed = false;
    try {
      server::write_lines(loop.out, lines);
    } catch (const base::Error& e) {
      base::log::error(kServerTarget, "Stdout closed or write failed, exiting loop: {}", e.text());
      failed = true;
    }
    lines = std::string();
    lock.lock();
    if (failed) {
      loop.output_failed = true;
      loop.done.notify_all();
      for (const auto& call : loop.order) call->token.cancel();
      for (const auto& call : loop.beside) call->token.cancel();
      loop.changed.notify_all();
      loop.to_write.notify_all();
      break;
    }
  }
  loop.writing = false;
  // At the end the writer thread waits for the last lines to be written.
  if (loop.dispatched) loop.to_write.notify_all();
}

// Hands a line to write to the writer thread, unless a thread is writing already.
void push_line_locked(Loop& loop, std::string line) {
  loop.at_once.push_back(std::move(line));
  if (!loop.writing) loop.to_write.notify_one();
}

// notifications/cancelled: stops the call with that id and drops its answer, or
// drops it from the queue; the oldest call with the id is meant. Unknown or written
// ids are ignored, as are cancellations of initialize. A call that completes all the
// same is answered: a write's cancellation counts only before its commit point, and
// once committed the write is the client's to know of.
void cancel_request(Loop& loop, const json::Value& params) {
  const json::Value* id = params.find("requestId");
  if (id == nullptr || id->is_null()) return;
  auto matches = [&](const CallPtr& c) {
    return c->request && c->request->id && *c->request->id == *id && c->request->method != "initialize" &&
           !c->cancelled;
  };
  std::lock_guard lock(loop.mu);
  for (const auto& c : loop.beside) {
    if (!matches(c)) continue;
    base::log::info(kServerTarget, "Cancelling request {} at the client's request", json::to_compact(*id));
    c->cancelled = true;
    c->token.cancel();
    return;
  }
  for (const auto& c : loop.order) {
    if (!matches(c)) continue;
    base::log::info(kServerTarget, "Cancelling request {} at the client's request", json::to_compact(*id));
    c->cancelled = true;
    c->token.cancel();
    loop.changed.notify_all();
    return;
  }
  for (auto it = loop.queued.begin(); it != loop.queued.end(); ++it) {
    if (!matches(*it)) continue;
    base::log::info(kServerTarget, "Dropping queued request {} at the client's request", json::to_compact(*id));
    loop.queued_bytes -= (*it)->bytes;
    loop.queued.erase(it);
    loop.changed.notify_all();
    return;
  }
}

using server::steady_ns;

// Lines of the input, read with large reads straight from its descriptor: a request
// line may be tens of megabytes (an ingest's records), which the stream's 4 KiB
// buffer would take in thousands of reads, each one waking the writer on the other
// end. A stream with no descriptor (in memory) is read with getline.
class InputLines {
 public:
  // Lines past `max_line_bytes` are read to their end without being held and handed
  // out cut (cut(), cut_tail()).
  InputLines(std::FILE* in, std::size_t max_line_bytes) : in_(in), max_line_bytes_(max_line_bytes) {
    int fd = ::fileno(in);
    if (fd < 0) return;
    // A larger pipe lets the client hand over more of a long line per wake-up; a
    // refusal (over the user's pipe quota, not a pipe) leaves it as it is.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
    lines_.emplace(fd, kReadBytes, max_line_bytes);
    lines_->cut_long_lines();
  }
  InputLines(const InputLines&) = delete;
  InputLines& operator=(const InputLines&) = delete;
  ~InputLines() { std::free(getline_buf_); }

  // The next line, with its terminator when it has one; nullopt at the end of the
  // input. `first_byte_ns` is when its first bytes were read. The view lasts until the
  // next call. Throws base::IoError when reading fails.
  std::optional<std::string_view> next(std::int64_t& first_byte_ns) {
    if (!lines_) return next_from_stream(first_byte_ns);
    std::optional<std::string_view> line = lines_->next();
    first_byte_ns = lines_->first_byte_ns();
    return line;
  }
  // Whether the line handed out last was longer than the bound: it is then its first
  // bytes only, and these its last.
  bool cut() const { return lines_ ? lines_->cut() : stream_cut_; }
  // Whether more of the input has been read already (a stream without a descriptor
  // counts as not read ahead).
  bool buffered() const { return lines_ && lines_->buffered(); }
  std::string_view cut_tail() const { return lines_ ? lines_->cut_tail() : stream_tail_; }
  // Ends the view of the line handed out last: a large buffer it needed is given back.
  void drop_line() {
    if (lines_) {
      lines_->drop_line();
    } else if (getline_cap_ > server::LineReader::kKeptBytes) {
      std::free(getline_buf_);
      getline_buf_ = nullptr;
      getline_cap_ = 0;
    }
  }

 private:
  static constexpr int kPipeBytes = 1 << 20;
  static constexpr std::size_t kReadBytes = std::size_t{1} << 20;

  std::optional<std::string_view> next_from_stream(std::int64_t& first_byte_ns) {
    errno = 0;
    first_byte_ns = steady_ns();
    ssize_t n = ::getline(&getline_buf_, &getline_cap_, in_);
    if (n < 0) {
      if (std::ferror(in_)) throw base::Error::from(base::IoError::from_errno(errno == 0 ? EIO : errno));
      return std::nullopt;
    }
    std::string_view line(getline_buf_, static_cast<std::size_t>(n));
    stream_cut_ = line.size() > max_line_bytes_;
    if (!stream_cut_) return line;
    constexpr std::size_t keep = server::LineReader::kCutKeep;
    stream_tail_.assign(line.substr(line.size() - std::min(keep, line.size())));
    return line.substr(0, keep);
  }

  std::FILE* in_;
  std::size_t max_line_bytes_;
  bool stream_cut_ = false;
  std::string stream_tail_;
  std::optional<server::LineReader> lines_;
  char* getline_buf_ = nullptr;
  std::size_t getline_cap_ = 0;
};

// The input, read by the thread holding the reading turn.
struct Input {
  Input(std::FILE* in, std::size_t mib)
      : request_mib(mib), lines(in, mib == 0 ? server::LineReader::kNoLimit : mib << 20) {}
  std::size_t request_mib;
  InputLines lines;
};

// Readers started at most: past these, a call read while another runs is taken by a
// thread that takes calls.
constexpr std::size_t kMaxReaders = 4;
// How long a reader runs a call it took before it hands the reading turn on, and how
// often that is looked at.
constexpr std::int64_t kInlineTurnNs = 1'000'000;
constexpr auto kWatchPeriod = std::chrono::milliseconds(1);
// The watch stops once no call has run on a reader for this long.
constexpr std::int64_t kWatchQuietNs = 200'000'000;
// A reader taking a call hands the turn on at once while one of this many calls
// before it came while another ran.
constexpr std::size_t kOverlapCalls = 64;

// Hands the reading turn from a reader running a call to another reader.
void hand_turn_on_locked(Loop& loop) {
  loop.inline_reader = 0;
  loop.reading = false;
  if (loop.idle_readers > 0) {
    loop.turn.notify_one();
  } else if (loop.start_reader) {
    loop.start_reader();
  }
}

// Starts the watch over calls run by a reader unless it runs.
void watch_inline_locked(const std::shared_ptr<Loop>& loop) {
  if (loop->watching || loop->stopping) return;
  loop->watching = true;
  std::weak_ptr<Loop> weak = loop;
  loop->watch = rt::Timer(
      std::chrono::steady_clock::now() + kWatchPeriod,
      [weak] {
        std::shared_ptr<Loop> l = weak.lock();
        if (!l) return;
        std::lock_guard lock(l->mu);
        std::int64_t now = steady_ns();
        if (l->inline_reader != 0) {
          l->last_inline_ns = now;
          if (now - l->inline_since_ns >= kInlineTurnNs) hand_turn_on_locked(*l);
        } else if (now - l->last_inline_ns >= kWatchQuietNs || l->stopping) {
          l->watching = false;
          l->watch.disarm();  // from its own action: it does not run again
        }
      },
      kWatchPeriod);
}

void handle_call(const RequestRunner& runner, const std::shared_ptr<Loop>& loop, const CallPtr& call,
                 server::PreparedRequest& prepared);

// Calls taken but not yet written: past this the loop waits for the writer, so that
// answers behind a long call at the front do not pile up.
std::size_t order_window(std::size_t max_calls) { return 4 * max_calls; }

// Times a call's classification for its log line.
void classify(const RequestRunner& runner, const CallPtr& call, server::PreparedRequest& prepared) {
  const std::int64_t taken_ns = steady_ns();
  try {
    rt::CancellationScope scope(call->token);
    prepared = runner.prepare(*call->request);
  } catch (...) {
    prepared = server::PreparedRequest{};  // runs alone; its handling meets the failure
  }
  if (prepared.line.parsed_ns != 0) {
    prepared.line.taken_ns = taken_ns;
    prepared.line.prepared_ns = steady_ns();
  }
}

// The reader's own take of the call it has just read, while no thread takes calls,
// none waits and others run: when the call classifies at once as a read and a slot
// is free, it goes to a worker thread from here, sparing it the wake-up of a thread
// that takes calls. Nothing earlier waits and no write runs (writes run on the
// thread that takes calls), so it is classified and started where that thread would
// have. True when it was handed on; otherwise it keeps its classification for that
// thread.
bool take_read_here(const RequestRunner& runner, const std::shared_ptr<Loop>& loop, const CallPtr& call,
                    std::size_t max_calls, std::unique_lock<std::mutex>& lock) {
  if (loop->dispatching || !loop->start_dispatcher || !loop->queued.empty() || loop->running == 0 ||
      loop->output_failed || loop->order.size() >= order_window(max_calls) || !call->request ||
      !runner.prepares_quickly || !runner.prepares_quickly(*call->request)) {
    return false;
  }
  // Unlocked: only this thread, holding the reading turn, queues calls or starts a
  // thread that takes them.
  server::PreparedRequest prepared;
  lock.unlock();
  classify(runner, call, prepared);
  lock.lock();
  if (!prepared.read_only || prepared.beside || loop->running >= max_calls || loop->output_failed ||
      !loop->start_dispatcher) {
    call->prepared = std::move(prepared);
    return false;
  }
  loop->order.push_back(call);
  ++loop->running;
  loop->workers->submit([&runner, loop, call, prepared = std::move(prepared)]() mutable {
    handle_call(runner, loop, call, prepared);
  });
  return true;
}

// Reads lines while this thread (reader `self`) holds the reading turn, until it
// takes a call itself (true: this thread is to take calls, and keeps the turn until
// the watch hands it on) or the input ends or fails (false: nothing reads any more).
bool read_lines(const RequestRunner& runner, const std::shared_ptr<Loop>& loop, Input& input, std::size_t max_calls,
                std::size_t self) {
  const std::size_t request_mib = input.request_mib;
  InputLines& reader = input.lines;
  while (true) {
    std::int64_t first_byte_ns = 0;
    std::optional<std::string_view> next;
    try {
      next = reader.next(first_byte_ns);
    } catch (const base::Error& e) {
      base::log::error(kServerTarget, "Error reading from stdin, exiting: {}", e.text());
      break;
    }
    if (!next) {
      base::log::info(kServerTarget, "Stdin closed by client, exiting event loop.");
      break;
    }
    std::int64_t end_ns = steady_ns();
    const std::size_t n = next->size();
    std::string_view line = server::without_line_end(*next);
    // The line itself is never logged: it may hold a whole ingest's rows.
    server::LineOutcome read;
    if (reader.cut()) {
      // Not held, so not read: answered under the id its first or last members give.
      read.answer.id = server::id_of_cut_request(line, reader.cut_tail()).value_or(json::Value());
      read.answer.error = JsonRpcError{
          server::kInvalidRequest,
          fmt::format("Request too large: the request is longer than {} MiB (ROZU_MAX_REQUEST_MB sets the bound); "
                      "send its records in several calls",
                      request_mib)};
    } else {
      read = server::read_request_line(line);
    }
    // What the request holds was copied out of its line.
    reader.drop_line();
    if (read.request) read.request->times = {first_byte_ns, end_ns, steady_ns()};
    if (!read.request) {
      if (read.answer.error->code == server::kParseError) {
        base::log::error(kServerTarget, "Failed to parse JSON-RPC request");
      } else {
        base::log::error(kServerTarget, "Invalid JSON-RPC request: {}", read.answer.error->message);
      }
    } else if (!read.request->id) {
      // Like requests, a notification shows only its (shortened) method, at debug level.
      base::log::debug(kServerTarget, "Handling notification method: {}",
                       std::string_view(read.request->method).substr(0, 64));
      if (read.request->method == "notifications/cancelled" && read.request->params) {
        cancel_request(*loop, *read.request->params);
      }
      continue;
    } else if (read.request->method == "ping") {
      JsonRpcResponse pong;
      pong.id = *read.request->id;
      pong.id_text = read.request->id_text;
      pong.result = json::Value(json::Object{});
      std::unique_lock lock(loop->mu);
      // A client that sends pings without reading the answers waits, as for other
      // lines: the answers not yet written stay bounded.
      loop->changed.wait(lock,
                         [&] { return loop->stopping || loop->output_failed || loop->at_once.size() < kMaxAtOnce; });
      if (loop->stopping || loop->output_failed) break;
      push_line_locked(*loop, server::response_line(pong));
      continue;
    }
    auto call = std::make_shared<Call>();
    call->request = std::move(read.request);
    if (!call->request) call->answer = std::move(read.answer);
    call->bytes = n;
    std::unique_lock lock(loop->mu);
    loop->changed.wait(lock, [&] { return loop->stopping || loop->queued_bytes < kMaxQueuedBytes; });
    if (loop->stopping) break;
    if (loop->running > 0 || !loop->queued.empty()) {
      loop->since_overlap = 0;
    } else if (loop->since_overlap != SIZE_MAX) {
      ++loop->since_overlap;
    }
    if (take_read_here(runner, loop, call, max_calls, lock)) {
      loop->changed.notify_all();
      continue;
    }
    loop->queued.push_back(std::move(call));
    loop->queued_bytes += n;
    // No thread takes calls: with nothing else in flight this one takes the call,
    // keeping the reading turn until the call has run a while; otherwise another
    // thread takes it.
    if (!loop->dispatching && loop->start_dispatcher) {
      loop->dispatching = true;
      ++loop->takers;
      if (loop->running == 0 && loop->queued.size() == 1 && !reader.buffered() &&
          (loop->idle_readers > 0 || (loop->start_reader && loop->readers < kMaxReaders))) {
        if (loop->since_overlap <= kOverlapCalls) {
          // More lines are on their way: another reader reads them while this
          // thread runs the call.
          hand_turn_on_locked(*loop);
        } else {
          loop->inline_reader = self;
          loop->inline_since_ns = steady_ns();
          watch_inline_locked(loop);
        }
        loop->changed.notify_all();
        return true;
      }
      loop->start_dispatcher();
    }
    loop->changed.notify_all();
  }
  std::lock_guard lock(loop->mu);
  loop->ended = true;
  loop->changed.notify_all();
  loop->done.notify_all();
  loop->turn.notify_all();
  return false;
}

// The progressToken of a request's _meta, when it names one (a string or a number).
const json::Value* progress_token_of(const JsonRpcRequest& request) {
  const json::Value* meta = request.params ? request.params->find("_meta") : nullptr;
  const json::Value* token = meta != nullptr && meta->is_object() ? meta->find("progressToken") : nullptr;
  if (token == nullptr || !(token->is_string() || token->is_number())) return nullptr;
  return token;
}

// Sends notifications/progress for a call whose client asked for them while it runs:
// what its work reports to the progress of its token (the first a tick after the call
// starts), then at most twice a second, and at
// least every 2 s (when the work reported nothing since, a value a little higher
// than the last, still below the next whole unit). `total` goes with a value only
// while the value does not pass it. Nothing once the call is cancelled or answered:
// the reporter is disarmed before the answer is handed on.
class ProgressReporter {
 public:
  ProgressReporter(std::shared_ptr<Loop> loop, CallPtr call, json::Value token)
      : loop_(std::move(loop)),
        call_(std::move(call)),
        token_(std::move(token)),
        progress_(std::make_shared<rt::Progress>()),
        // The first report goes at the first tick that sees work done: a call of a
        // fraction of a second still tells its client it moved.
        last_sent_(std::chrono::steady_clock::now() - kMinGap) {
    call_->token.set_progress(progress_);
    timer_ = rt::Timer(last_sent_ + kTick, [this] { tick(); }, kTick);
  }
  ~ProgressReporter() { timer_.disarm(); }
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

 private:
  static constexpr auto kTick = std::chrono::milliseconds(250);
  static constexpr auto kMinGap = std::chrono::milliseconds(500);
  static constexpr auto kBeat = std::chrono::milliseconds(1500);

  void tick() {
    if (call_->token.is_cancelled()) return;
    auto now = std::chrono::steady_clock::now();
    std::uint64_t done = progress_->done();
    if (now - last_sent_ < (done > last_done_ ? kMinGap : kBeat)) return;
    double value;
    if (done > last_done_) {
      value = static_cast<double>(done);
      last_done_ = done;
      beats_ = 0;
    } else {
      ++beats_;
      value = static_cast<double>(done) + static_cast<double>(beats_) / static_cast<double>(beats_ + 1);
    }
    std::uint64_t total = progress_->total();
    if (total != 0 && value > static_cast<double>(total)) total = 0;
    std::string line = server::progress_line(token_, value, total);
    std::lock_guard lock(loop_->mu);
    if (call_->finished || call_->cancelled || loop_->output_failed) return;
    push_line_locked(*loop_, std::move(line));
    last_sent_ = now;
  }

  std::shared_ptr<Loop> loop_;
  CallPtr call_;
  json::Value token_;
  std::shared_ptr<rt::Progress> progress_;
  std::chrono::steady_clock::time_point last_sent_;
  std::uint64_t last_done_ = 0;
  std::uint64_t beats_ = 0;
  rt::Timer timer_;
};

// Handles one request under its cancellation token; the answer is kept on the call,
// and written at once when it is the next one due. A failure, whatever it throws,
// ends only this request.
void handle_call(const RequestRunner& runner, const std::shared_ptr<Loop>& loop, const CallPtr& call,
                 server::PreparedRequest& prepared) {
  JsonRpcRequest& request = *call->request;
  JsonRpcResponse response;
  response.id = *request.id;
  response.id_text = request.id_text;
  if (base::log::enabled(base::log::Level::Debug)) {
    std::string id = request.id_text ? *request.id_text : json::to_compact(*request.id);
    if (id.size() > 64) id = id.substr(0, 64) + "...";
    base::log::debug(kServerTarget, "Received request method={} id={}", std::string_view(request.method).substr(0, 64),
                     id);
  }
  std::optional<ProgressReporter> reporter;
  if (const json::Value* token = progress_token_of(request)) reporter.emplace(loop, call, *token);
  try {
    rt::CancellationScope scope(call->token);
    // A call that waits beside the others (for events) takes no processor from them.
    std::optional<rt::RequestInFlight> counted;
    if (!call->beside) counted.emplace();
    response.result = runner.handle(request, prepared);
  } catch (const base::Error& e) {
    response.error = server::rpc_error_of(e);
  } catch (const std::exception& e) {
    response.error = JsonRpcError{server::kInternalError, base::Error::describe(e)};
  } catch (...) {
    response.error = JsonRpcError{server::kInternalError, "The request failed"};
  }
  reporter.reset();
  // A read stopped by its cancellation may have answered part of what it would;
  // only a call that may write is answered past its cancellation.
  bool completed = false;
  if (response.result && !prepared.read_only) {
    const json::Value* failed = response.result->find("isError");
    completed = failed == nullptr || !failed->is_bool() || !failed->as_bool();
  }
  // What the request held (its parameters, a statement's tree) goes before its
  // answer is handed on.
  request.params.reset();
  request.records.reset();
  prepared = server::PreparedRequest{};
  std::unique_lock lock(loop->mu);
  call->finished = true;
  call->completed = completed;
  if (call->beside) {
    --loop->waiting;
    std::erase(loop->beside, call);
    if (!call->cancelled || completed) push_line_locked(*loop, server::response_line(response));
  } else {
    call->answer = std::move(response);
    --loop->running;
  }
  loop->changed.notify_all();
  write_ready_locked(*loop, lock);
}

// The writer thread: writes the lines that no thread finishing a call writes (pings'
// answers, progress, answers waiting behind a call that finished meanwhile). Ends once
// every call is written and none is taken any more, or when standard output fails.
void write_answers(Loop& loop) {
  std::unique_lock lock(loop.mu);
  while (true) {
    loop.to_write.wait(lock, [&] {
      return loop.output_failed || (!loop.writing && has_lines_locked(loop)) ||
             (loop.dispatched && loop.order.empty() && !loop.writing);
    });
    if (loop.output_failed) return;
    if (!has_lines_locked(loop)) return;  // every call is written
    write_ready_locked(loop, lock);
  }
}

// Takes calls in arrival order while this thread is the one that takes them, and
// returns once no call waits, or after running a read. A read with nothing else in
// flight runs here, and another thread takes the calls read meanwhile; a read beside
// others goes to a worker thread; any other call runs here once every earlier one
// has finished, and nothing is taken before it ends.
void take_calls(const RequestRunner& runner, const std::shared_ptr<Loop>& loop, std::size_t max_calls) {
  const std::size_t window = order_window(max_calls);
  auto give_up = [&](std::unique_lock<std::mutex>&) {
    loop->dispatching = false;
    loop->changed.notify_all();
  };
  while (true) {
    CallPtr call;
    {
      std::unique_lock lock(loop->mu);
      loop->changed.wait(lock, [&] {
        return loop->output_failed || loop->stop_requested || loop->queued.empty() || loop->order.size() < window;
      });
      if (loop->output_failed || loop->stop_requested || loop->queued.empty()) {
        give_up(lock);
        return;
      }
      call = std::move(loop->queued.front());
      loop->queued.pop_front();
      loop->queued_bytes -= call->bytes;
      if (loop->ended && loop->queued.empty()) loop->done.notify_all();
      loop->order.push_back(call);
      if (!call->request) {
        call->finished = true;
        if (!loop->writing) loop->to_write.notify_one();
      }
      loop->changed.notify_all();
    }
    if (!call->request) continue;
    // Every earlier call that is not read-only has finished: the classification
    // (and a statement read now) sees its effects.
    server::PreparedRequest prepared;
    if (call->prepared) {
      prepared = std::move(*call->prepared);
      call->prepared.reset();
    } else {
      classify(runner, call, prepared);
    }
    const bool read_only = prepared.read_only;
    if (prepared.beside) {
      std::unique_lock lock(loop->mu);
      if (loop->output_failed) {
        give_up(lock);
        return;
      }
      if (!call->cancelled && loop->waiting >= max_calls) {
        // Refused at once, answered in its turn: a wait that waited here for another
        // to end would hold back every request sent after it.
        JsonRpcResponse refusal;
        refusal.id = *call->request->id;
        refusal.id_text = call->request->id_text;
        refusal.result = tools::fail(fmt::format(
            "subscribe_events refused: {} waits are running, the most ROZU_MAX_CONCURRENT_CALLS ({}) lets run at "
            "once. Call it again once one of them has answered, or start the server with a larger "
            "ROZU_MAX_CONCURRENT_CALLS.",
            loop->waiting, max_calls));
        call->answer = std::move(refusal);
        call->finished = true;
        if (!loop->writing) loop->to_write.notify_one();
        loop->changed.notify_all();
        continue;
      }
      // Out of the answer order: later answers do not wait for it.
      std::erase(loop->order, call);
      if (!loop->writing) loop->to_write.notify_one();  // answers that waited behind it
      loop->changed.notify_all();
      if (call->cancelled) continue;
      call->beside = true;
      loop->beside.push_back(call);
      ++loop->waiting;
      loop->workers->submit([&runner, loop, call, prepared = std::move(prepared)]() mutable {
        handle_call(runner, loop, call, prepared);
      });
      continue;
    }
    bool here = true;
    {
      std::unique_lock lock(loop->mu);
      loop->changed.wait(lock, [&] {
        return loop->output_failed || call->cancelled ||
               (read_only ? loop->running < max_calls : loop->running == 0);
      });
      if (loop->output_failed) {
        give_up(lock);
        return;
      }
      if (call->cancelled) {
        call->finished = true;
        if (!loop->writing) loop->to_write.notify_one();
        loop->changed.notify_all();
        continue;
      }
      ++loop->running;
      // A read runs here when nothing else is in flight, so that a small request
      // is answered without a hand-over; beside other requests it is handed to a
      // worker thread. A call that is not read-only runs here alone.
      here = !read_only || (loop->running == 1 && loop->queued.empty());
      if (read_only && here) give_up(lock);
    }
    if (!here) {
      loop->workers->submit([&runner, loop, call, prepared = std::move(prepared)]() mutable {
        handle_call(runner, loop, call, prepared);
      });
      continue;
    }
    handle_call(runner, loop, call, prepared);
    if (read_only) return;
  }
}

// A reading thread: waits for the reading turn, reads lines, and takes the calls it
// read while nothing else was in flight. Returns once the input has ended or the
// loop stops.
void read_and_take(const RequestRunner& runner, const std::shared_ptr<Loop>& loop, const std::shared_ptr<Input>& input,
                   std::size_t max_calls, std::size_t self) {
  bool have_turn = false;
  while (true) {
    if (!have_turn) {
      std::unique_lock lock(loop->mu);
      ++loop->idle_readers;
      loop->turn.wait(lock, [&] { return loop->ended || loop->stopping || !loop->reading; });
      --loop->idle_readers;
      if (loop->ended || loop->stopping) return;
      loop->reading = true;
    }
    have_turn = false;
    if (!read_lines(runner, loop, *input, max_calls, self)) return;
    take_calls(runner, loop, max_calls);
    std::lock_guard lock(loop->mu);
    --loop->takers;
    loop->changed.notify_all();
    if (loop->inline_reader == self) {
      // The turn stayed here: read on.
      loop->inline_reader = 0;
      loop->last_inline_ns = steady_ns();
      have_turn = true;
    }
  }
}

// A termination signal stops the loop as an end of the input would, but at once:
// nothing more is read or taken, calls not yet started are dropped, running ones are
// cancelled (a write before its commit point rolls back and removes its files; one
// past it is answered), and the loop returns once they have ended.
void stop_locked(Loop& loop) {
  if (loop.stop_requested) return;
  loop.stop_requested = true;
  loop.stopping = true;  // readers stop at their next line
  loop.queued.clear();
  loop.queued_bytes = 0;
  for (const auto& call : loop.order) {
    call->cancelled = true;
    call->token.cancel();
  }
  for (const auto& call : loop.beside) {
    call->cancelled = true;
    call->token.cancel();
  }
  loop.changed.notify_all();
  loop.done.notify_all();
  loop.to_write.notify_all();
  loop.turn.notify_all();
}

// The loop a stop request reaches, and whether one came (also before the loop ran).
struct StopState {
  std::mutex mu;
  std::weak_ptr<Loop> loop;
  int signal = 0;
  // When the process ends regardless (set with `signal`).
  std::chrono::steady_clock::time_point deadline;
};

StopState& stop_state() {
  static StopState* state = new StopState();  // never destroyed: a signal may come during exit
  return *state;
}

class StopTarget {
 public:
  explicit StopTarget(const std::shared_ptr<Loop>& loop) {
    StopState& state = stop_state();
    std::lock_guard guard(state.mu);
    state.loop = loop;
    if (state.signal != 0) {
      std::lock_guard lock(loop->mu);
      stop_locked(*loop);
    }
  }
  ~StopTarget() {
    StopState& state = stop_state();
    std::lock_guard guard(state.mu);
    state.loop.reset();
  }
  StopTarget(const StopTarget&) = delete;
  StopTarget& operator=(const StopTarget&) = delete;
};

// How long a stop waits for the calls and background work it lets end
// (ROZU_SHUTDOWN_WAIT_SECS, default 10) before the process ends regardless.
std::chrono::seconds shutdown_wait() {
  auto n = vedirivire::core::env::unsigned_var("ROZU_SHUTDOWN_WAIT_SECS");
  return std::chrono::seconds(std::min<std::uint64_t>(n.value_or(10), 24 * 3600));
}

}  // namespace

void request_stop(int signal) {
  StopState& state = stop_state();
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard guard(state.mu);
    if (state.signal != 0) {
      // A second request: the caller insists.
      base::log::warn(kMainTarget, "Signal {} received again: exiting at once", signal);
      std::_Exit(128 + signal);
    }
    state.signal = signal;
    state.deadline = std::chrono::steady_clock::now() + shutdown_wait();
    loop = state.loop.lock();
  }
  base::log::info(kMainTarget, "Signal {} received: stopping (running calls are cancelled, at most {} s)", signal,
                  shutdown_wait().count());
  // Whatever still runs past the bound is left to the next start's cleanup.
  std::thread([deadline = std::chrono::steady_clock::now() + shutdown_wait()] {
    std::this_thread::sleep_until(deadline);
    base::log::warn(kMainTarget, "Shutdown still waiting for running work after {} s: exiting now",
                    shutdown_wait().count());
    std::_Exit(0);
  }).detach();
  if (loop) {
    std::lock_guard lock(loop->mu);
    stop_locked(*loop);
  }
}

bool stop_requested() {
  StopState& state = stop_state();
  std::lock_guard guard(state.mu);
  return state.signal != 0;
}

namespace {

std::optional<std::chrono::steady_clock::time_point> stop_deadline() {
  StopState& state = stop_state();
  std::lock_guard guard(state.mu);
  if (state.signal == 0) return std::nullopt;
  return state.deadline;
}

// Before the tables go: the index builds running or waiting for their turn finish (at
// the end of the input however long they take; after a stop signal within the first
// half of the shutdown wait, after which they stop and remove their files), and a
// segment merge running stops and removes its files.
void finish_background_work() {
  using Table = vedirivire::core::table::Table;
  auto stopping = [](std::chrono::steady_clock::time_point deadline) {
    vedirivire::core::table::index_config::stop_backfills_at(
        deadline - std::chrono::duration_cast<std::chrono::milliseconds>(shutdown_wait()) / 2);
    Table::wait_for_every_index_build(deadline);
  };
  if (auto deadline = stop_deadline()) {
    stopping(*deadline);
  } else {
    while (!Table::wait_for_every_index_build(std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) {
      if (auto signalled = stop_deadline()) {
        stopping(*signalled);
        break;
      }
    }
  }
  vedirivire::core::compaction::stop_background_merges();
}

// Whether the folder of the table at `location` lies in a schema of `warehouse`
// that `policy` makes read-only or hides: the server writes nothing there.
bool untouched_table(const std::string& warehouse, const SchemaPolicy& policy, const std::string& location) {
  namespace fs = std::filesystem;
  if (warehouse.empty() || !base::Location(location).is_local()) return false;
  std::error_code ec;
  fs::path table;
  try {
    table = fs::weakly_canonical(base::local_path_from_uri(location), ec);
  } catch (const base::Error&) {
    return false;
  }
  const fs::path root = fs::weakly_canonical(warehouse, ec);
  if (ec) return false;
  const fs::path relative = table.lexically_relative(root);
  if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") return false;
  const std::string schema = relative.begin()->string();
  return !server::is_writable_schema(policy, schema) || server::is_no_access_schema(policy, schema);
}

}  // namespace

std::size_t max_request_mib() {
  if (auto n = vedirivire::core::env::unsigned_var("ROZU_MAX_REQUEST_MB")) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(*n, std::uint64_t{1} << 30));
  }
  return 1024;
}

std::size_t max_concurrent_calls() {
  if (auto n = vedirivire::core::env::unsigned_var("ROZU_MAX_CONCURRENT_CALLS"); n && *n > 0) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(*n, 1024));
  }
  return std::max<std::size_t>(1, base::process::available_parallelism().value_or(1));
}

void serve(const RequestRunner& runner, std::FILE* in, std::FILE* out, std::size_t max_calls) {
  max_calls = std::max<std::size_t>(1, max_calls);
  auto loop = std::make_shared<Loop>();
  loop->out = out;
  StopTarget stop_target(loop);
  auto input = std::make_shared<Input>(in, max_request_mib());
  std::vector<std::thread> readers;
  std::thread writer;
  {
    Workers workers;
    {
      std::lock_guard lock(loop->mu);
      loop->workers = &workers;
      loop->start_dispatcher = [&workers, &runner, loop, max_calls] {
        workers.submit([&runner, loop, max_calls] {
          take_calls(runner, loop, max_calls);
          std::lock_guard lock(loop->mu);
          --loop->takers;
          loop->changed.notify_all();
        });
      };
      // Called under the loop's lock.
      loop->start_reader = [&readers, &runner, loop, input, max_calls] {
        std::size_t self = ++loop->readers;
        readers.emplace_back(
            [&runner, loop, input, max_calls, self] { read_and_take(runner, loop, input, max_calls, self); });
      };
      loop->start_reader();
    }
    writer = std::thread([loop] { write_answers(*loop); });
    // Calls still running finish and are answered once the input has ended and no
    // call waits (after an output failure they are cancelled and dropped).
    {
      std::unique_lock lock(loop->mu);
      loop->done.wait(lock, [&] {
        return loop->output_failed || loop->stop_requested || (loop->ended && loop->queued.empty());
      });
      loop->dispatched = true;
      loop->start_dispatcher = nullptr;
      loop->start_reader = nullptr;
      loop->changed.notify_all();
      loop->to_write.notify_all();
      loop->changed.wait(lock, [&] { return loop->running == 0 && loop->waiting == 0 && loop->takers == 0; });
      loop->to_write.notify_all();
    }
    writer.join();
    bool ended;
    rt::Timer watch;
    {
      std::lock_guard lock(loop->mu);
      loop->stopping = true;
      ended = loop->ended;
      watch = std::move(loop->watch);
      loop->watching = false;
      loop->changed.notify_all();
      loop->turn.notify_all();
    }
    watch.disarm();  // unlocked: its action takes the lock
    // A reader still blocked on its input is left to the process's end; it owns what
    // it uses.
    for (auto& reader : readers) {
      if (ended) {
        reader.join();
      } else {
        reader.detach();
      }
    }
  }
}

void serve(McpServer& server, std::FILE* in, std::FILE* out) {
  RequestRunner runner;
  runner.prepares_quickly = [&server](const JsonRpcRequest& request) {
    return server.prepares_quickly(request.method, request.params ? &*request.params : nullptr);
  };
  runner.prepare = [&server](const JsonRpcRequest& request) {
    server::PreparedRequest prepared =
        server.prepare_request(request.method, request.params ? &*request.params : nullptr);
    prepared.line = request.times;
    return prepared;
  };
  runner.handle = [&server](JsonRpcRequest& request, server::PreparedRequest& prepared) {
    // The parameters (a whole ingest's rows) are handed over, not copied.
    json::Value params = request.params ? std::move(*request.params) : json::Value(json::Object{});
    return server.handle_request(request.method, std::move(params), request.records.get(), &prepared);
  };
  serve(runner, in, out, max_concurrent_calls());
}

// Schemas configured as read-write are granted by the warehouse's catalog policy file:
// a configured schema the effective policy leaves read-only stops the start, rather
// than leaving the server running with less than it was told.
static void refuse_ungranted_schemas(const std::optional<std::vector<std::string>>& configured, const SchemaPolicy& policy,
                              const std::string& warehouse) {
  if (!configured) return;
  auto lower = [](std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  std::vector<std::string> refused;
  for (const auto& name : *configured) {
    if (name == "*") continue;
    bool granted = std::any_of(policy.writable_schemas.begin(), policy.writable_schemas.end(),
                               [&](const std::string& w) { return w == "*" || lower(w) == lower(name); });
    if (!granted) refused.push_back(name);
  }
  if (refused.empty()) return;
  std::error_code ec;
  bool has_file = std::filesystem::exists(
      std::filesystem::path(warehouse) / std::string(vedirivire::core::catalog::policy::kPolicyFileName), ec);
  std::string listed;
  for (const auto& r : refused) listed += (listed.empty() ? "'" : ", '") + server::shown_name(r) + "'";
  throw base::Error(fmt::format(
      "read-write schema(s) {} are not writable: {}. Writable schemas: {}. Grant them in {} "
      "(\"readwrite_schemas\") or leave them out of --readwrite-schemas / ROZU_READWRITE_SCHEMAS.",
      listed,
      has_file ? "the warehouse's catalog policy file does not grant them, or locks them"
               : "the warehouse has no catalog policy file, and without one only 'scratch' is writable",
      fmt::join(policy.writable_schemas, ", "),
      (std::filesystem::path(warehouse) / std::string(vedirivire::core::catalog::policy::kPolicyFileName)).string()));
}

// What failed writes and ended processes left in the warehouse (files no version of
// a table names, folders of no table, all older than the orphan floor) is removed on
// a thread of its own beside the first requests. Waited for at the end, unless a
// stop was requested: then it ends after the folder it is at.
class StartCleanup {
 public:
  StartCleanup(std::string warehouse, std::function<bool(std::string_view schema)> untouched)
      : thread_([this, warehouse = std::move(warehouse), untouched = std::move(untouched)] {
          vedirivire::core::maintenance::OrphanRemovalOptions options;
          options.untouched_schema = untouched;
          vedirivire::core::maintenance::clean_warehouse(warehouse, &stop_, options);
        }) {}
  ~StartCleanup() {
    if (stop_requested()) stop_ = true;
    thread_.join();
  }
  StartCleanup(const StartCleanup&) = delete;
  StartCleanup& operator=(const StartCleanup&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
// Held shared by every server process on a warehouse, in the warehouse directory.
constexpr const char* kServersLockFile = ".servers.lock";

void run(const std::vector<std::string>& args, std::FILE* in, std::FILE* out) {
  install_logging();
  base::log::info(kMainTarget, "ZirodoVodoRA MCP Server initializing...");
  for (const auto& a : args) {
    if (a == "-h" || a == "--help") {
      write_stderr(kUsageText);
      return;
    }
  }
  server::set_process_args(args);
  McpServerConfig env = McpServerConfig::from_env();
  McpServerConfig cli = McpServerConfig::from_args(args);
  McpServerConfig config = McpServerConfig::merge(std::move(env), std::move(cli));
  if (!config.warehouse && !config.ephemeral.value_or(false)) {
    config.warehouse = server::resolve_warehouse_dir(args);
    base::log::info(kMainTarget, "Defaulted warehouse path to: {}", *config.warehouse);
  }
  std::optional<std::vector<std::string>> configured_writable = config.readwrite_schemas;
  McpServerOptions options;
  options.config = std::move(config);
  {
    auto state = McpServer::create(std::move(options));
    refuse_ungranted_schemas(configured_writable, state->schema_policy(), state->warehouse_dir());
    // Every server on a warehouse may open any of its tables at any time: a commit
    // left to the background flush (ROZU_FLUSH_IDLE_MS above 0) waits only while this
    // server is alone on the warehouse it uses.
    // A small write is acknowledged once it is in the table's log, and committed with
    // the writes that follow it within this idle time.
    vedirivire::core::table::write::set_default_flush_idle(kDefaultFlushIdle);
    McpServer* server = state.get();
    auto on_warehouse = [](const std::string& dir) -> std::shared_ptr<vedirivire::core::table::LogPresence> {
      // A warehouse in an object store has no local directory to hold.
      if (!dir.starts_with('/')) return nullptr;
      return vedirivire::core::table::LogPresence::join(dir, true, kServersLockFile);
    };
    on_warehouse(state->warehouse_dir());
    vedirivire::core::table::write::set_commit_wait_condition([server, on_warehouse] {
      auto presence = on_warehouse(server->warehouse_dir());
      return presence && presence->alone();
    });
    // Tables in schemas the policy makes read-only or hides are opened without a
    // write into their folders; an index a stop or a crash left unbuilt is built.
    vedirivire::core::table::OpenRules open_rules;
    open_rules.untouched = [served = server](const std::string& location) {
      return untouched_table(served->warehouse_dir(), served->schema_policy(), location);
    };
    open_rules.build_missing_indexes = true;
    vedirivire::core::table::set_open_rules(std::move(open_rules));
    state->load_existing_tables();
    StartCleanup cleanup(state->warehouse_dir(), [served = server](std::string_view schema) {
      SchemaPolicy policy = served->schema_policy();
      return !server::is_writable_schema(policy, schema) || server::is_no_access_schema(policy, schema);
    });
    serve(*state, in, out);
    // What the writes left buffered reaches its table versions before the tables go.
    vedirivire::core::table::write::commit_background_flushes();
    finish_background_work();
    vedirivire::core::table::set_open_rules({});
    vedirivire::core::table::write::set_commit_wait_condition(nullptr);
    vedirivire::core::table::write::set_default_flush_idle(std::chrono::milliseconds(0));
  }
  // Other background work already running (uploads) finishes while everything it
  // uses still exists; work not yet started is dropped.
  vedirivire::core::compaction::stop_background_merges();
  rt::shutdown_process_pools();
  base::log::info(kMainTarget, "Server loop exited");
}

}  // namespace zirodovodora_mcp::main
