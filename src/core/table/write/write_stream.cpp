// The streaming write: rows written into segment files as they arrive, visible at
// once when the write commits.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <string_view>
#include <unordered_set>

#include "core/env.h"
#include "core/error.h"
#include "core/manifest/manager/manager.h"
#include "core/table/handle/change_watchers.h"
#include "core/table/handle/mod.h"
#include "core/table/write/iceberg_publish.h"
#include "core/table/write/primary_key.h"
#include "core/table/write/write.h"
#include "core/wal/wal.h"
#include "platform/arrow/compute/row_format.h"
#include "platform/arrow/display.h"
#include <fmt/format.h>

#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/runtime/memory.h"
#include "platform/runtime/request_token.h"
#include "platform/runtime/runtime.h"
#include "telemetry/metrics.h"

namespace vedirivire::core::table::write {

namespace detail {
void wake_backpressure();
}

namespace {

constexpr const char* kTarget = "zirodovodora::core::table::write";
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kDefaultChunkMb = 64;

// One streaming write: the table lock (shared) and the flush lock from start to end,
// the staged segments. `whole` is a write given in one piece (committed on its
// caller's path): its rows are kept for the index builds and announced to
// subscribers as a flush announces buffered rows, where a streamed write's rows are
// read back and only counted.
class StreamingWrite {
 public:
  explicit StreamingWrite(const Table& table, bool whole = false)
      : table_(table),
        whole_(whole),
        table_lock_(table.cells().table_lock, std::defer_lock),
        flush_lock_(table.cells().flush_lock, std::defer_lock) {
    {
      rt::BlockingRegion region;
      table_lock_.lock();
      flush_lock_.lock();
    }
    TableCells& cells = table_.cells();
    stage_.emplace(table_, /*keep_rows=*/whole_);
    keys_ = StreamedKeys(cells.primary_key_columns.get());
    std::shared_lock lock(cells.write_buffer.lock);
    buffered_at_start_ = cells.write_buffer.value.size();
  }
  ~StreamingWrite() {
    if (!done_) abort();
  }
  StreamingWrite(const StreamingWrite&) = delete;
  StreamingWrite& operator=(const StreamingWrite&) = delete;

  void add(std::vector<arrow::RecordBatchPtr> batches) {
    std::shared_ptr<SegmentStage::Pending> pending = prepare(std::move(batches));
    if (!pending) return;
    write(*pending);
    record(*pending);
  }

  // add() in the stage's three steps: prepare() and record() one input at a time, in
  // input order; write() of several inputs at once. Nothing for an input of no rows.
  std::shared_ptr<SegmentStage::Pending> prepare(std::vector<arrow::RecordBatchPtr> batches) {
    std::erase_if(batches, [](const auto& b) { return b->num_rows() == 0; });
    if (batches.empty()) return nullptr;
    TableCells& cells = table_.cells();
    std::vector<arrow::RecordBatchPtr> aligned = prepare_write(table_, std::move(batches));
    {
      // Checked in the table's write critical section, as any write. Not logged: the
      // rows go into segment files that only the one manifest commit makes part of
      // the table, and nothing of them is acknowledged before it, so a crash before
      // that commit leaves nothing and one after it everything, with or without log
      // records (which would write every row twice).
      std::unique_lock append(cells.append_lock, std::defer_lock);
      {
        rt::BlockingRegion region;
        append.lock();
      }
      primary_key::CheckedFiles checked = primary_key::check_write_keys(table_, aligned);
      if (!checked_.keyed) checked_ = std::move(checked);
    }
    // Keys repeated within the chunk fail here, those repeated across chunks at the
    // commit.
    keys_.add(aligned);
    for (const auto& b : aligned) rows_ += static_cast<std::uint64_t>(b->num_rows());
    if (whole_) own_.insert(own_.end(), aligned.begin(), aligned.end());
    return stage_->prepare(aligned);
  }
  void write(SegmentStage::Pending& pending) const { stage_->write(pending); }
  void record(SegmentStage::Pending& pending) { stage_->record(pending); }

  void commit() {
    TableCells& cells = table_.cells();
    BufferSnapshot snapshot;
    {
      std::unique_lock append(cells.append_lock, std::defer_lock);
      {
        rt::BlockingRegion region;
        append.lock();
      }
      // Writes buffered while this one streamed were checked against the stored and
      // buffered rows only, not against the rows staged here.
      {
        std::shared_lock lock(cells.write_buffer.lock);
        const auto& buffer = cells.write_buffer.value;
        std::vector<arrow::RecordBatchPtr> later;
        for (std::size_t i = buffered_at_start_; i < buffer.size(); ++i) later.push_back(buffer[i].batch);
        keys_.check(later);
        snapshot.entries = buffer.size();
        for (const auto& e : buffer) {
          snapshot.batches.push_back(e.batch);
          snapshot.tx_ids.push_back(e.tx_id);
        }
      }
      {
        std::shared_lock lock(cells.index_state.memory_index->lock);
        if (cells.index_state.memory_index->index) snapshot.index_rows = cells.index_state.memory_index->index->count;
      }
      // The log files holding the buffered writes taken along, sealed here: the
      // commit removes exactly these.
      std::lock_guard wal_lock(cells.wal->mutex);
      snapshot.covered_log_files = cells.wal->wal.seal();
    }
    // What other writes buffered is committed with this one, as a commit would.
    if (!snapshot.batches.empty()) stage_->add(snapshot.batches);
    // Another process may have committed rows under this write's keys since they were
    // checked: the commit checks them again against the data files added since.
    if (checked_.keyed) {
      stage_->check_base_with([this](std::uint64_t version, const metadata::Manifest& base) {
        if (version == checked_.version) return;
        manifest::ManifestManager manager(table_.store(), "", table_.location());
        const auto live = manager.load_live_entries(base);
        if (whole_) {
          primary_key::check_keys_added_since(table_, checked_, own_, version, live);
          return;
        }
        // A streamed write keeps its keys in sorted runs, not its rows: the added
        // files' keys are merged with them.
        std::vector<metadata::ManifestEntry> added;
        for (const auto& e : live) {
          if (!checked_.paths->contains(e->file_path)) added.push_back(*e);
        }
        if (!added.empty()) keys_.check(primary_key::live_key_rows(table_, added));
      });
    }
    const std::vector<wal::Uuid>& ids = snapshot.tx_ids;
    bool released = false;
    FlushResult result;
    try {
      stage_->commit(ids, snapshot.covered_log_files,
                     [&] {
                       release_flushed(table_, snapshot);
                       released = true;
                     },
                     result);
    } catch (...) {
      if (!released) throw;  // abort() in the destructor gives the write up
      done_ = true;
      announce(snapshot, released);
      throw;
    }
    done_ = true;
    announce(snapshot, released);
  }

  std::uint64_t rows() const { return rows_; }

 private:
  void announce(const BufferSnapshot& snapshot, bool released) {
    if (!released) return;
    if (whole_) {
      std::vector<arrow::RecordBatchPtr> batches = snapshot.batches;
      batches.insert(batches.end(), own_.begin(), own_.end());
      table_.publish_change_events(batches);
      detail::wake_backpressure();
      return;
    }
    if (!snapshot.batches.empty()) {
      table_.publish_change_events(snapshot.batches);
    } else if (rows_ > 0) {
      notify_change_watchers(table_);
    }
    // The streamed rows are no longer held: subscribers learn their number.
    const auto& sender = table_.cells().change_events;
    if (rows_ > 0 && sender && sender->receiver_count() > 0) sender->send(ChangeEvent{ChangeEvent::Commit{rows_}});
    detail::wake_backpressure();
  }

  // Gives the write up: its segment files were never committed.
  void abort() {
    done_ = true;
    if (stage_) stage_->discard();
  }

  Table table_;
  bool whole_ = false;
  std::vector<arrow::RecordBatchPtr> own_;  // a whole write's rows, for subscribers
  std::shared_lock<std::shared_mutex> table_lock_;
  std::unique_lock<std::mutex> flush_lock_;
  std::optional<SegmentStage> stage_;
  bool done_ = false;
  std::uint64_t rows_ = 0;
  std::size_t buffered_at_start_ = 0;
  StreamedKeys keys_;
  // What the first key check read: the commit looks at the data files added since.
  primary_key::CheckedFiles checked_;
};

}  // namespace

void release_free_memory() { rt::release_free_memory(); }

// ---- Keys of a streamed write ----------------------------------------------------
//
// Each call's keys are sorted and written to a run file of their own (records of the
// key's row-format bytes and its text for a message); the check merges the runs, so
// memory holds one call's keys and a read buffer per run.

struct KeyRecord {
  std::string key;
  std::string text;
};

namespace {

namespace fs = std::filesystem;

void put_u32(std::string& out, std::size_t n) {
  auto v = static_cast<std::uint32_t>(n);
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Reads a run file's records in order, through a buffer.
class RunReader {
 public:
  explicit RunReader(const fs::path& path) : in_(path, std::ios::binary) {
    if (!in_) base::fail("cannot read the key run {}", path.string());
    in_.rdbuf()->pubsetbuf(buffer_, sizeof buffer_);
  }
  bool next(KeyRecord& out) {
    std::uint32_t n = 0;
    if (!in_.read(reinterpret_cast<char*>(&n), sizeof n)) return false;
    out.key.resize(n);
    in_.read(out.key.data(), n);
    in_.read(reinterpret_cast<char*>(&n), sizeof n);
    out.text.resize(n);
    in_.read(out.text.data(), n);
    if (!in_) base::fail("a key run ended early");
    return true;
  }

 private:
  char buffer_[1 << 16];
  std::ifstream in_;
};

fs::path key_run_dir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return base / fmt::format("zirodovodora-keys-{}-{}", ::getpid(), wal::Uuid::new_v4().to_string());
}

}  // namespace

StreamedKeys::StreamedKeys(std::vector<std::string> key_columns) : key_columns_(std::move(key_columns)) {}

StreamedKeys::StreamedKeys(StreamedKeys&& other) noexcept { *this = std::move(other); }

StreamedKeys& StreamedKeys::operator=(StreamedKeys&& other) noexcept {
  if (this != &other) {
    remove_runs();
    key_columns_ = std::move(other.key_columns_);
    dir_ = std::move(other.dir_);
    runs_ = std::move(other.runs_);
    keys_ = other.keys_;
    other.dir_.clear();
    other.runs_.clear();
    other.keys_ = 0;
  }
  return *this;
}

StreamedKeys::~StreamedKeys() { remove_runs(); }

void StreamedKeys::remove_runs() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);  // best effort: a temporary directory
  dir_.clear();
  runs_.clear();
}

// The key columns' positions in `batch`, or nothing when one is missing.
std::optional<std::vector<int>> StreamedKeys::key_positions(const arrow::RecordBatch& batch) const {
  std::vector<int> positions;
  for (const auto& name : key_columns_) {
    int i = batch.schema()->field_index(name);
    if (i < 0) return std::nullopt;
    positions.push_back(i);
  }
  return positions;
}

namespace {

arrow::compute::Rows key_rows(const arrow::RecordBatch& batch, const std::vector<int>& positions) {
  arrow::ArrayVector columns;
  std::vector<arrow::compute::SortField> fields;
  for (int i : positions) {
    columns.push_back(batch.column(i));
    fields.push_back({batch.column(i)->type(), {}});
  }
  return arrow::compute::RowConverter(std::move(fields)).convert_columns(columns);
}

std::string key_text(const arrow::RecordBatch& batch, const std::vector<int>& positions, std::int64_t row) {
  std::string text;
  for (std::size_t k = 0; k < positions.size(); ++k) {
    if (k) text += ", ";
    arrow::append_value_text(*batch.column(positions[k]), row, text);
  }
  return text;
}

[[noreturn]] void fail_key(const std::vector<std::string>& columns, const std::string& text) {
  throw base::Error::from(DbError::primary_key_violation(columns, text));
}

}  // namespace

std::vector<KeyRecord> StreamedKeys::sorted_keys(const std::vector<arrow::RecordBatchPtr>& batches) const {
  std::vector<KeyRecord> keys;
  for (const auto& b : batches) {
    auto positions = key_positions(*b);
    if (!positions || b->num_rows() == 0) continue;
    arrow::compute::Rows rows = key_rows(*b, *positions);
    for (std::int64_t r = 0; r < rows.num_rows(); ++r) {
      keys.push_back({std::string(rows.row(r)), key_text(*b, *positions, r)});
    }
  }
  std::sort(keys.begin(), keys.end(), [](const KeyRecord& a, const KeyRecord& b) { return a.key < b.key; });
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i].key == keys[i - 1].key) fail_key(key_columns_, keys[i].text);
  }
  return keys;
}

void StreamedKeys::add(const std::vector<arrow::RecordBatchPtr>& batches) {
  if (key_columns_.empty()) return;
  std::vector<KeyRecord> keys = sorted_keys(batches);
  if (keys.empty()) return;
  if (dir_.empty()) {
    dir_ = key_run_dir();
    fs::create_directories(dir_);
  }
  fs::path path = dir_ / fmt::format("run-{}", runs_.size());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string record;
    for (const auto& k : keys) {
      record.clear();
      put_u32(record, k.key.size());
      record += k.key;
      put_u32(record, k.text.size());
      record += k.text;
      out.write(record.data(), static_cast<std::streamsize>(record.size()));
    }
    out.flush();
    if (!out) base::fail("cannot write the key run {}", path.string());
  }
  runs_.push_back(std::move(path));
  keys_ += keys.size();
}

void StreamedKeys::check(const std::vector<arrow::RecordBatchPtr>& later) const {
  if (key_columns_.empty()) return;
  // `later` as one more run, in memory (the writes buffered meanwhile).
  std::vector<KeyRecord> extra = sorted_keys(later);
  std::vector<std::unique_ptr<RunReader>> readers;
  struct Head {
    KeyRecord record;
    std::size_t source;
  };
  auto greater = [](const Head& a, const Head& b) { return a.record.key > b.record.key; };
  std::priority_queue<Head, std::vector<Head>, decltype(greater)> heads(greater);
  std::size_t extra_at = 0;
  auto advance = [&](std::size_t source) {
    KeyRecord r;
    if (source == runs_.size()) {
      if (extra_at >= extra.size()) return;
      heads.push({std::move(extra[extra_at++]), source});
      return;
    }
    if (readers[source]->next(r)) heads.push({std::move(r), source});
  };
  for (const auto& run : runs_) readers.push_back(std::make_unique<RunReader>(run));
  for (std::size_t s = 0; s <= runs_.size(); ++s) advance(s);
  std::string last;
  bool any = false;
  while (!heads.empty()) {
    Head h = heads.top();
    heads.pop();
    if (any && h.record.key == last) fail_key(key_columns_, h.record.text);
    last = std::move(h.record.key);
    any = true;
    advance(h.source);
  }
}

std::uint64_t stream_chunk_bytes() {
  std::optional<std::uint64_t> mb = env::unsigned_var("ROZU_WRITE_CHUNK_MB");
  if (!mb || *mb == 0 || *mb > (std::uint64_t{1} << 20)) return kDefaultChunkMb * kMiB;
  return *mb * kMiB;
}

namespace {

// The half chunks being written while the next one is gathered: at most
// kChunksInFlight, so that a streamed write holds those and the one it gathers. Each
// is prepared after the one before it (its rows' ids follow theirs), written beside
// the others, and staged in input order as the caller takes it back.
constexpr std::size_t kChunksInFlight = 2;

class ChunksInFlight {
 public:
  explicit ChunksInFlight(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}
  ~ChunksInFlight() {
    try {
      finish();
    } catch (...) {
      // The write fails anyway (its stream is given up): the error it ends with is
      // the one already thrown.
    }
  }
  ChunksInFlight(const ChunksInFlight&) = delete;
  ChunksInFlight& operator=(const ChunksInFlight&) = delete;

  // Waits while the limit is in flight (rethrowing a failure) and starts writing
  // `batches`.
  void start(StreamingWrite& stream, std::vector<arrow::RecordBatchPtr> batches) {
    stream_ = &stream;
    while (running_.size() >= limit_) take_oldest(stream);
    std::optional<rt::CancellationToken> token;
    if (const rt::CancellationToken* current = rt::current_cancellation()) token = *current;
    auto chunk = std::make_shared<Chunk>();
    std::shared_future<void> before = running_.empty() ? std::shared_future<void>() : running_.back().prepared;
    chunk->prepared = chunk->prepared_promise.get_future().share();
    auto task = rt::spawn_blocking([&stream, chunk, before, failed = failed_, batches = std::move(batches),
                                    token = std::move(token)]() mutable {
      std::optional<rt::CancellationScope> scope;
      if (token) scope.emplace(std::move(*token));
      try {
        {
          // Its prologue follows the one of the chunk before, whatever became of it.
          struct Prepared {
            std::promise<void>& promise;
            ~Prepared() { promise.set_value(); }
          } signal{chunk->prepared_promise};
          if (before.valid()) {
            rt::BlockingRegion region;
            before.wait();
          }
          if (failed->load()) return;
          chunk->pending = stream.prepare(std::move(batches));
        }
        if (chunk->pending && failed->load()) chunk->pending.reset();
        if (chunk->pending) stream.write(*chunk->pending);
      } catch (...) {
        failed->store(true);
        chunk->pending.reset();
        throw;
      }
      release_free_memory();
    });
    running_.push_back({std::move(task), chunk, chunk->prepared});
  }
  // Waits for every chunk in flight and stages the written ones in order; rethrows
  // the first failure.
  void finish(StreamingWrite& stream) {
    std::exception_ptr failure;
    while (!running_.empty()) {
      try {
        take_oldest(stream);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

 private:
  struct Chunk {
    std::promise<void> prepared_promise;
    std::shared_future<void> prepared;
    std::shared_ptr<SegmentStage::Pending> pending;
  };
  struct Running {
    rt::JoinHandle<void> task;
    std::shared_ptr<Chunk> chunk;
    std::shared_future<void> prepared;
  };

  void finish() {
    if (stream_) finish(*stream_);
  }
  // Joins the oldest chunk and stages what it wrote; a written chunk is staged even
  // after another failed, so that giving the write up removes its files.
  void take_oldest(StreamingWrite& stream) {
    Running r = std::move(running_.front());
    running_.pop_front();
    std::exception_ptr failure;
    try {
      r.task.join();
    } catch (...) {
      failure = std::current_exception();
    }
    if (r.chunk->pending) stream.record(*r.chunk->pending);
    if (failure) std::rethrow_exception(failure);
  }

  std::size_t limit_;
  std::deque<Running> running_;
  std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
  StreamingWrite* stream_ = nullptr;
};

std::uint64_t stream_rows(const Table& table, const std::function<arrow::RecordBatchPtr()>& next,
                          const std::function<void()>& before_commit) {
  const std::uint64_t chunk = stream_chunk_bytes();
  // A streamed write writes half a chunk while it gathers the next half, so that it
  // holds about one chunk of its input at a time.
  const std::uint64_t half = std::max<std::uint64_t>(chunk / 2, 1);
  auto bytes_of = [](const arrow::RecordBatchPtr& b) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(b->memory_size(), 0));
  };
  std::vector<arrow::RecordBatchPtr> pending;
  std::uint64_t pending_bytes = 0;
  std::uint64_t rows = 0;
  std::optional<StreamingWrite> stream;
  // Declared after the stream: ended before it is given up. On one processor the
  // chunks would only take turns on it: one at a time, and the write holds less.
  ChunksInFlight in_flight(rt::available_parallelism() > 1 ? kChunksInFlight : 1);
  while (arrow::RecordBatchPtr batch = next()) {
    rows += static_cast<std::uint64_t>(batch->num_rows());
    pending_bytes += bytes_of(batch);
    pending.push_back(std::move(batch));
    if (pending_bytes < (stream ? half : chunk)) continue;
    if (!stream) {
      base::log::info(kTarget, "Streaming a write of more than {} MiB into {}", chunk / kMiB, table.location());
      stream.emplace(table);
      // The first chunk is written as two halves, as the rest.
      std::size_t n = 0;
      std::uint64_t first_bytes = 0;
      while (n < pending.size() && first_bytes < half) first_bytes += bytes_of(pending[n++]);
      std::vector<arrow::RecordBatchPtr> first(std::make_move_iterator(pending.begin()),
                                               std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(n)));
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
      pending_bytes -= first_bytes;
      in_flight.start(*stream, std::move(first));
      if (pending_bytes < half) continue;
    }
    in_flight.start(*stream, std::move(pending));
    pending.clear();
    pending_bytes = 0;
  }
  if (stream) {
    // The rest is written beside the last half chunks, not after them.
    if (!pending.empty()) in_flight.start(*stream, std::move(pending));
    in_flight.finish(*stream);
  }
  if (!stream) {
    const bool may_wait = commit_may_wait(table);
    bool buffered = false;
    if (!may_wait) {
      std::shared_lock lock(table.cells().write_buffer.lock);
      buffered = !table.cells().write_buffer.value.empty();
    }
    if (!may_wait && !buffered && rows > 0) {
      // Committed on the caller's path: straight into a segment, as a streamed write
      // is, without the log. Nothing of it is acknowledged before its one manifest
      // commit and its segment file is synced before that, so a crash leaves all of
      // its rows or none, as the log's replay would; the log would only have written
      // every row once more, synced it and removed it again.
      telemetry::metrics::ingest_rows_total().inc_by(rows);
      StreamingWrite whole(table, /*whole=*/true);
      whole.add(std::move(pending));
      before_commit();
      whole.commit();
      return rows;
    }
    if (may_wait) {
      // What the commit will build on is checked now, as the commit on the caller's
      // path checks it: damage fails the write before it is acknowledged.
      check_table_metadata(table);
      manifest::ManifestManager(table.store(), "", table.location()).latest();
    }
    before_commit();
    write_batches(table, std::move(pending));
    if (!may_wait) {
      // Committed with the rows buffered before it (written while the process was
      // alone on the table, or by a write that gave its commit up).
      commit(table);
      return rows;
    }
    // Durable in the log and visible to readers now; committed into segments in the
    // background, so the caller waits for neither the segment files nor their indexes.
    schedule_flush(table);
    return rows;
  }
  before_commit();
  stream->commit();
  return rows;
}

}  // namespace

std::uint64_t write_stream(const Table& table, const std::function<arrow::RecordBatchPtr()>& next,
                           const std::function<void()>& before_commit) {
  // The table directory as the write began: another process that drops the table
  // meanwhile takes the write's files with it, and the write then fails on whichever
  // file it meets first; it says why instead.
  manifest::ManifestManager at_start(table.store(), "", table.location());
  try {
    return stream_rows(table, next, before_commit);
  } catch (const base::Error&) {
    at_start.check_same_table();
    throw;
  }
}

}  // namespace vedirivire::core::table::write
