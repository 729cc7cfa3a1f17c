// The scans of delimited text staged as cells (StagingFile::adopt_cells,
// StagingFile::read_cells_once): the file read again piece by piece, or once.

#include "ingest/staged_cells.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "ingest/pooled_array.h"
#include "ingest/record_columns.h"
#include "ingest/staging.h"
#include "platform/arrow/array.h"
#include "platform/arrow/bit_util.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"
#include "platform/base/error.h"
#include "platform/engine/catalog/table_provider.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/plan.h"
#include "platform/runtime/request_token.h"
#include "platform/runtime/runtime.h"

namespace zirodovodora_mcp::server {

using ingest_formats::CellPiece;

// The columns a scan reads: those projected, else all of them in order.
std::vector<int> scanned_columns(const arrow::Schema& schema, const std::optional<std::vector<int>>& projection) {
  if (projection) return *projection;
  std::vector<int> columns;
  for (int i = 0; i < schema.num_fields(); ++i) columns.push_back(i);
  return columns;
}

namespace {

// The kinds of cells that hold a number.
constexpr std::uint16_t kNumbers = bit(CellPiece::Int) | bit(CellPiece::Float) | bit(CellPiece::Date) |
                                   bit(CellPiece::Timestamp) | bit(CellPiece::ZonedTimestamp);

// The column type of a field whose cells over the file are of the kinds in `seen`.
arrow::DataTypePtr cells_type(std::uint16_t seen) {
  switch (ingest_formats::column_kind(seen)) {
    case ingest_formats::ColumnKind::Boolean: return arrow::boolean();
    case ingest_formats::ColumnKind::Integer: return arrow::int64();
    case ingest_formats::ColumnKind::Float: return arrow::float64();
    case ingest_formats::ColumnKind::Date: return arrow::date32();
    case ingest_formats::ColumnKind::Timestamp: return arrow::timestamp(arrow::TimeUnit::Microsecond);
    case ingest_formats::ColumnKind::ZonedTimestamp: return arrow::timestamp(arrow::TimeUnit::Microsecond, "UTC");
    case ingest_formats::ColumnKind::Text: break;
  }
  return arrow::utf8();
}

// A validity bitmap of the cells with a value (tags other than Null; in a typed column,
// `typed`, other than QuotedEmpty, and other than NotANumber too when `nan_missing`),
// or none when every cell holds one.
arrow::BufferPtr validity_of(std::span<const std::uint8_t> tags, std::int64_t& nulls, bool typed,
                             bool nan_missing = false) {
  auto missing = [typed, nan_missing](std::uint8_t t) {
    return t == CellPiece::Null || (typed && t == CellPiece::QuotedEmpty) ||
           (nan_missing && t == CellPiece::NotANumber);
  };
  nulls = 0;
  for (std::uint8_t t : tags) nulls += missing(t);
  if (nulls == 0) return nullptr;
  auto bits = arrow::Buffer::allocate(static_cast<std::int64_t>((tags.size() + 7) / 8));
  std::uint8_t* b = bits->mutable_data();
  for (std::size_t r = 0; r < tags.size(); ++r) {
    if (!missing(tags[r])) b[r >> 3] = static_cast<std::uint8_t>(b[r >> 3] | (1u << (r & 7)));
  }
  return bits;
}

arrow::ArrayPtr text_array(arrow::BufferPtr offsets, arrow::BufferPtr data, arrow::BufferPtr validity,
                           std::int64_t rows, std::int64_t nulls) {
  return arrow::make_array(arrow::ArrayData::make(
      arrow::utf8(), rows, {std::move(validity), std::move(offsets), std::move(data)}, nulls));
}

// The member every record carries: the file's path in each row.
arrow::ArrayPtr path_array(const std::string& path, std::size_t rows) {
  if (path.size() * rows > static_cast<std::size_t>(INT32_MAX)) base::fail("a staged text column is too large");
  auto data = arrow::Buffer::allocate_for_overwrite(static_cast<std::int64_t>(path.size() * rows));
  auto offsets = arrow::Buffer::allocate_for_overwrite(static_cast<std::int64_t>((rows + 1) * sizeof(std::int32_t)));
  auto* o = offsets->mutable_data_as<std::int32_t>();
  std::uint8_t* d = data->mutable_data();
  o[0] = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    if (!path.empty()) std::memcpy(d + r * path.size(), path.data(), path.size());
    o[r + 1] = static_cast<std::int32_t>((r + 1) * path.size());
  }
  return text_array(std::move(offsets), std::move(data), nullptr, static_cast<std::int64_t>(rows), 0);
}

// ---- Delimited text read again, piece by piece ------------------------------------
//
// The pass over the file finds each column's kinds and where each piece of whole
// records lies; nothing of the cells is written. A scan reads each piece's bytes
// from the file again, parses them into cells and makes the columns of the types
// the whole file gave, one piece per task of the CPU pool, a few ahead of the insert.

// The path column of a piece of `rows`: views of one column of the most rows a piece
// holds, made once for the file.
arrow::ArrayPtr path_slice(const arrow::ArrayPtr& all, const std::string& path, std::size_t rows) {
  const auto& data = all->data();
  auto offsets = data->buffers[1]->slice(0, static_cast<std::int64_t>((rows + 1) * sizeof(std::int32_t)));
  auto bytes = data->buffers[2]->slice(0, static_cast<std::int64_t>(rows * path.size()));
  return text_array(std::move(offsets), std::move(bytes), nullptr, static_cast<std::int64_t>(rows), 0);
}

// The column of one field's cells as an array of `type` (cells_type of the field's
// kinds in the whole file). Text, and numbers without other kinds of cells, are the
// cells' own vectors, which the arrays keep.
arrow::ArrayPtr cells_array(const std::shared_ptr<const CellPiece::Field>& field, std::size_t n,
                            const arrow::DataTypePtr& type) {
  const CellPiece::Field& f = *field;
  const auto rows = static_cast<std::int64_t>(n);
  const arrow::Type id = type->id();
  // A text column's cells hold their text, a typed one's their numbers.
  if (f.tags.size() != n || (id == arrow::Type::Utf8 ? f.text_end.size() : f.numbers.size()) != n) {
    base::fail("a piece of cells holds fields of different lengths");
  }
  const std::span<const std::uint8_t> tags(f.tags.data(), n);
  std::int64_t nulls = 0;
  auto view = [&field](const void* p, std::size_t bytes) {
    return arrow::Buffer::wrap(static_cast<const std::uint8_t*>(p), static_cast<std::int64_t>(bytes), field);
  };
  if (id == arrow::Type::Utf8) {
    // Every cell's text as written.
    arrow::BufferPtr validity;
    if ((f.seen & bit(CellPiece::Null)) || std::memchr(f.tags.data(), CellPiece::Null, n) != nullptr) {
      validity = validity_of(tags, nulls, false);
    }
    if (f.text.size() > static_cast<std::size_t>(INT32_MAX)) base::fail("a staged text column is too large");
    // Text ends below 2^31 are the bits of Arrow's 32-bit offsets, after a zero.
    auto offsets = arrow::Buffer::allocate_for_overwrite(static_cast<std::int64_t>((n + 1) * 4));
    auto* o = offsets->mutable_data_as<std::uint32_t>();
    o[0] = 0;
    if (n > 0) std::memcpy(o + 1, f.text_end.data(), n * 4);
    return text_array(std::move(offsets), view(f.text.data(), f.text.size()), std::move(validity), rows, nulls);
  }
  if (id == arrow::Type::Boolean) {
    arrow::BufferPtr validity = validity_of(tags, nulls, true);
    auto values = arrow::Buffer::allocate((rows + 7) / 8);
    std::uint8_t* b = values->mutable_data();
    for (std::size_t r = 0; r < n; ++r) {
      if (tags[r] == CellPiece::True) b[r >> 3] = static_cast<std::uint8_t>(b[r >> 3] | (1u << (r & 7)));
    }
    return arrow::make_array(arrow::ArrayData::make(type, rows, {std::move(validity), std::move(values)}, nulls));
  }
  arrow::BufferPtr validity = validity_of(tags, nulls, true, id == arrow::Type::Float64);
  if (!(f.seen & kNumbers)) {
    const std::int64_t width = id == arrow::Type::Date32 ? 4 : 8;
    return arrow::make_array(
        arrow::ArrayData::make(type, rows, {std::move(validity), arrow::Buffer::allocate(rows * width)}, nulls));
  }
  const std::int64_t* number = f.numbers.data();
  arrow::BufferPtr values;
  if (id == arrow::Type::Date32) {
    values = arrow::Buffer::allocate_for_overwrite(rows * 4);
    auto* d = values->mutable_data_as<std::int32_t>();
    for (std::size_t r = 0; r < n; ++r) d[r] = static_cast<std::int32_t>(number[r]);
  } else if (id == arrow::Type::Float64 && (f.seen & bit(CellPiece::Int))) {
    // Integer cells hold their integer, not a double's bits.
    values = arrow::Buffer::allocate_for_overwrite(rows * 8);
    auto* d = values->mutable_data_as<double>();
    for (std::size_t r = 0; r < n; ++r) {
      if (tags[r] == CellPiece::Int) {
        d[r] = static_cast<double>(number[r]);
      } else {
        std::memcpy(&d[r], &number[r], sizeof number[r]);
      }
    }
  } else {
    values = view(number, n * 8);
  }
  return arrow::make_array(arrow::ArrayData::make(type, rows, {std::move(validity), std::move(values)}, nulls));
}

}  // namespace

namespace {

// The projected columns of the cells of `parsed` (its fields' memory taken); `paths`
// the path column of at least its rows.
arrow::RecordBatchPtr cells_batch(const StagedCells& cells, CellPiece& parsed, const arrow::ArrayPtr& paths,
                                  const std::vector<int>& projection, const arrow::SchemaPtr& schema) {
  std::vector<std::shared_ptr<const CellPiece::Field>> fields;
  for (auto& f : parsed.fields) fields.push_back(std::make_shared<const CellPiece::Field>(std::move(f)));
  arrow::ArrayVector columns;
  const auto rows = static_cast<std::int64_t>(parsed.rows);
  for (int c : projection) {
    const auto i = static_cast<std::size_t>(c);
    const int field = cells.columns[i].field;
    if (field < 0) {
      columns.push_back(path_slice(paths, cells.file_path, parsed.rows));
    } else if (static_cast<std::size_t>(field) >= fields.size()) {
      columns.push_back(arrow::make_null_array(cells.types[i], rows));
    } else {
      columns.push_back(cells_array(fields[static_cast<std::size_t>(field)], parsed.rows, cells.types[i]));
    }
  }
  return arrow::RecordBatch::make(schema, std::move(columns), rows);
}

// One piece read again and parsed into a batch of the projected columns.
arrow::RecordBatchPtr piece_batch(const StagedCells& cells, const SourcePiece& piece, const std::vector<int>& projection,
                                  const arrow::SchemaPtr& schema) {
  auto changed = [&cells] {
    engine::exec_err("'{}' changed while it was being ingested; ingest it again", cells.file_path);
  };
  struct stat now {};
  if (::fstat(cells.source, &now) != 0 || now.st_size != cells.opened.st_size ||
      now.st_mtim.tv_sec != cells.opened.st_mtim.tv_sec || now.st_mtim.tv_nsec != cells.opened.st_mtim.tv_nsec) {
    changed();
  }
  CellPiece parsed;
  {
    // Into one of the runtime's kept blocks, whose pages are mapped already.
    PooledArray<char> bytes;
    const std::size_t size = piece.end - piece.begin;
    bytes.reserve(size);
    bytes.set_size(size);
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = ::pread(cells.source, bytes.data() + got, size - got, static_cast<off_t>(piece.begin + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) engine::exec_err("cannot read '{}' again: {}", cells.file_path, std::strerror(errno));
      if (n == 0) changed();
      got += static_cast<std::size_t>(n);
    }
    if (!ingest_formats::parse_delimited_piece(view_of(bytes), cells.delimiter, parsed, cells.text_fields)) changed();
  }
  // The same bytes give the same cells: any other kind or count means other bytes.
  if (parsed.rows != piece.rows || parsed.fields.size() > cells.seen.size()) changed();
  for (std::size_t i = 0; i < parsed.fields.size(); ++i) {
    if (!cells.text_fields[i] && (parsed.fields[i].seen & ~cells.seen[i]) != 0) changed();
  }
  return cells_batch(cells, parsed, cells.paths, projection, schema);
}

// ---- Delimited text read once ------------------------------------------------------
//
// The scan reads the whole file once: a thread of its own runs read_delimited_columns
// over it, each piece's cells made into the columns of the sample's types on the
// thread that parsed it, and hands the batches over in file order through a queue of
// a few. The kinds of every piece's cells are added up in file order as they come:
// once they would give a column another type than the sample gave it (or the file
// is wider than the sample, or holds a fault), the scan fails, and what it handed
// out is of no use.

// The batches a scan reads once waits for, and how its read ended. Once the kinds
// differ (`differs`) the read makes no more batches and goes on to the file's end for
// the kinds of all its cells and where its pieces lie (StagedCells::whole), so that
// the file is read once more, not twice, to go in.
struct OnceRun {
  static constexpr std::size_t kReady = 2;  // batches made ahead of the one taken
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<arrow::RecordBatchPtr> ready;
  bool differs = false;
  enum class End : std::uint8_t { No, Done, KindsDiffer, Failed } end = End::No;
  std::exception_ptr failure;
  bool stop = false;  // the scan went away
  std::size_t rows = 0;  // handed out
  std::thread reader;
  ~OnceRun() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    cv.notify_all();
    if (reader.joinable()) reader.join();
  }
};

// The path column of at least `rows`, made again (twice as long) when a piece has more.
arrow::ArrayPtr paths_for(StagedCells& cells, std::size_t rows) {
  std::lock_guard lock(cells.paths_mutex);
  if (!cells.paths || static_cast<std::size_t>(cells.paths->length()) < rows) {
    const std::size_t had = cells.paths ? static_cast<std::size_t>(cells.paths->length()) : 0;
    cells.paths = path_array(cells.file_path, std::max(rows, 2 * had));
  }
  return cells.paths;
}

// Reads the file once into `run`'s queue (on the scan's own thread).
void read_once(const std::shared_ptr<StagedCells>& shared, OnceRun& run, const std::vector<int>& projection,
               const arrow::SchemaPtr& schema) {
  StagedCells& cells = *shared;
  struct Stopped {};
  struct KindsDiffer {};
  try {
    const std::size_t width = cells.seen.size();
    // Per field: how its cells are kept, whether the kinds of all of them decide its
    // type (a column text whatever else its cells hold does not need them), and the
    // kind the sample gave it.
    ingest_formats::DelimitedRead how;
    how.keep.assign(width, ingest_formats::CellKeep::Typed);
    std::vector<bool> checked(width, true);
    for (std::size_t c = 0; c < cells.columns.size(); ++c) {
      const int f = cells.columns[c].field;
      if (f < 0 || static_cast<std::size_t>(f) >= width) continue;
      const auto i = static_cast<std::size_t>(f);
      if (!cells.text_fields[i]) continue;
      if (cells.forced_text[c] || ingest_formats::settled_text(cells.seen[i])) {
        how.keep[i] = ingest_formats::CellKeep::Text;
        checked[i] = false;
      } else {
        // Text so far for want of a value (empty cells, nan): the cells' kinds say
        // whether it stays text, and its text is kept for when it does.
        how.keep[i] = ingest_formats::CellKeep::All;
      }
    }
    std::atomic<bool> differs{false};
    how.parsed = [&cells, &projection, &schema, &differs](CellPiece& piece) {
      if (piece.rows == 0 || differs.load(std::memory_order_relaxed)) return;
      const arrow::ArrayPtr paths = paths_for(cells, piece.rows);
      piece.made = cells_batch(cells, piece, paths, projection, schema);
    };
    std::vector<std::uint16_t> kinds(width, 0);
    std::size_t rows = 0;
    std::vector<SourcePiece> pieces;
    auto sink = [&](CellPiece& piece) {
      rows += piece.rows;
      pieces.push_back({piece.begin, piece.end, piece.rows});
      bool differ = differs.load(std::memory_order_relaxed) || piece.fields.size() > width;
      for (std::size_t i = 0; !differ && i < piece.fields.size(); ++i) {
        if (!checked[i]) continue;
        kinds[i] = static_cast<std::uint16_t>(kinds[i] | piece.fields[i].seen);
        differ = ingest_formats::column_kind(kinds[i]) != ingest_formats::column_kind(cells.seen[i]);
      }
      if (differ) {
        std::lock_guard lock(run.mutex);
        if (run.stop) throw Stopped{};
        if (!differs.exchange(true)) {
          run.ready.clear();
          run.differs = true;
          run.cv.notify_all();
        }
        return;
      }
      auto batch = std::const_pointer_cast<arrow::RecordBatch>(
          std::static_pointer_cast<const arrow::RecordBatch>(std::move(piece.made)));
      std::unique_lock lock(run.mutex);
      run.cv.wait(lock, [&] { return run.stop || run.ready.size() < OnceRun::kReady; });
      if (run.stop) throw Stopped{};
      run.ready.push_back(std::move(batch));
      lock.unlock();
      run.cv.notify_all();
    };
    std::uint64_t offset = 0;
    auto source = [&](char* buf, std::size_t cap) -> std::size_t {
      for (;;) {
        const ssize_t n = ::pread(cells.source, buf, cap, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw base::Error::from(base::IoError::from_errno(errno));
        offset += static_cast<std::uint64_t>(n);
        if (cells.progress != nullptr) cells.progress->add(static_cast<std::uint64_t>(n));
        return static_cast<std::size_t>(n);
      }
    };
    auto out = ingest_formats::read_delimited_columns(source, cells.extension, cells.threads, sink, how);
    if (differs && out) {
      // Read as the pass over the kinds reads it: the columns' kinds (those of a text
      // column the sample settled only as far as they make it text) and the pieces.
      cells.whole = std::move(out);
      cells.whole_pieces = std::move(pieces);
    }
    if (differs) throw KindsDiffer{};
    // The same header and delimiter as the sample's, and no row wider.
    bool same = out && out->delimiter == cells.delimiter && out->columns.size() == cells.columns.size();
    for (std::size_t c = 0; same && c < cells.columns.size(); ++c) {
      same = out->columns[c].name == cells.columns[c].name && out->columns[c].field == cells.columns[c].field;
    }
    if (!same) throw KindsDiffer{};
    struct stat now {};
    if (::fstat(cells.source, &now) != 0 || now.st_size != cells.opened.st_size ||
        now.st_mtim.tv_sec != cells.opened.st_mtim.tv_sec || now.st_mtim.tv_nsec != cells.opened.st_mtim.tv_nsec) {
      engine::exec_err("'{}' changed while it was being ingested; ingest it again", cells.file_path);
    }
    cells.rows_read = rows;
    std::lock_guard lock(run.mutex);
    run.end = OnceRun::End::Done;
  } catch (const Stopped&) {
    return;
  } catch (const KindsDiffer&) {
    cells.kinds_differ = true;
    std::lock_guard lock(run.mutex);
    run.ready.clear();
    run.end = OnceRun::End::KindsDiffer;
  } catch (...) {
    std::lock_guard lock(run.mutex);
    run.ready.clear();
    run.failure = std::current_exception();
    run.end = OnceRun::End::Failed;
  }
  run.cv.notify_all();
}

engine::SendableRecordBatchStream once_stream(std::shared_ptr<StagedCells> cells, std::vector<int> projection,
                                              arrow::SchemaPtr schema, std::optional<std::size_t> limit,
                                              engine::TaskContextPtr context) {
  auto run = std::make_shared<OnceRun>();
  return engine::make_stream(schema, [cells, run, schema, projection, limit, context]() -> arrow::RecordBatchPtr {
    if (context) context->check_cancelled();
    if (limit && run->rows >= *limit) return nullptr;
    if (!run->reader.joinable()) {
      run->reader = std::thread([cells, run = run.get(), projection, schema] { read_once(cells, *run, projection, schema); });
    }
    std::unique_lock lock(run->mutex);
    // While the read goes on for the kinds of the whole file, a cancelled call ends it.
    while (run->end == OnceRun::End::No && (run->differs || run->ready.empty())) {
      run->cv.wait_for(lock, std::chrono::milliseconds(100));
      if (context && run->differs && run->end == OnceRun::End::No) {
        lock.unlock();
        context->check_cancelled();
        lock.lock();
      }
    }
    if (run->end == OnceRun::End::Failed) std::rethrow_exception(run->failure);
    if (run->end == OnceRun::End::KindsDiffer) {
      engine::exec_err("the cells of '{}' past its first rows read as other kinds than those rows; it is read "
                       "again for the kinds of all its cells",
                       cells->file_path);
    }
    if (run->ready.empty()) return nullptr;
    std::size_t held = cells->most_held.load();
    while (held < run->ready.size() && !cells->most_held.compare_exchange_weak(held, run->ready.size())) {
    }
    arrow::RecordBatchPtr b = std::move(run->ready.front());
    run->ready.pop_front();
    lock.unlock();
    run->cv.notify_all();
    if (limit && run->rows + static_cast<std::size_t>(b->num_rows()) > *limit) {
      b = b->slice(0, static_cast<std::int64_t>(*limit - run->rows));
    }
    run->rows += static_cast<std::size_t>(b->num_rows());
    return b;
  });
}

// Reads the pieces in file order, each parsed on the CPU pool with up to `threads`
// of them ahead of the one handed out.
class CellsScanExec final : public engine::ExecutionPlan {
 public:
  CellsScanExec(std::shared_ptr<StagedCells> cells, std::vector<int> projection, std::optional<std::size_t> limit)
      : cells_(std::move(cells)), projection_(std::move(projection)), limit_(limit) {
    schema_ = cells_->schema->project(projection_);
    props_ = engine::PlanProperties(engine::EquivalenceProperties(schema_), engine::Partitioning::unknown(1),
                                    engine::EmissionType::Incremental, engine::Boundedness::Bounded);
  }
  std::string_view name() const override { return "StagedCellsExec"; }
  arrow::SchemaPtr schema() const override { return schema_; }
  const engine::PlanProperties& properties() const override { return props_; }
  std::vector<engine::ExecutionPlanPtr> children() const override { return {}; }
  engine::ExecutionPlanPtr with_new_children(std::vector<engine::ExecutionPlanPtr>) const override {
    return std::make_shared<CellsScanExec>(*this);
  }
  std::string fmt_as(engine::DisplayFormatType) const override { return "StagedCellsExec"; }

  engine::SendableRecordBatchStream execute(std::size_t partition,
                                            const engine::TaskContextPtr& context) const override {
    if (partition != 0) engine::internal_err("StagedCellsExec has 1 partition, asked for {}", partition);
    if (cells_->once) return once_stream(cells_, projection_, schema_, limit_, context);
    struct Run {
      std::size_t next_piece = 0;
      std::size_t rows = 0;
      std::deque<rt::JoinHandle<arrow::RecordBatchPtr>> ahead;
    };
    auto run = std::make_shared<Run>();
    auto cells = cells_;
    auto schema = schema_;
    auto projection = projection_;
    auto limit = limit_;
    return engine::make_stream(schema_, [cells, run, schema, projection, limit, context]() -> arrow::RecordBatchPtr {
      if (context) context->check_cancelled();
      if (limit && run->rows >= *limit) return nullptr;
      const std::size_t most_ahead = std::max<std::size_t>(cells->threads, 1);
      while (run->ahead.size() < most_ahead && run->next_piece < cells->pieces.size()) {
        const SourcePiece& piece = cells->pieces[run->next_piece++];
        run->ahead.push_back(rt::cpu_pool().spawn(
            [cells, &piece, projection, schema] { return piece_batch(*cells, piece, projection, schema); }));
        // Under a limit, only the pieces it needs.
        if (limit) break;
      }
      std::size_t held = cells->most_held.load();
      while (held < run->ahead.size() && !cells->most_held.compare_exchange_weak(held, run->ahead.size())) {
      }
      if (run->ahead.empty()) return nullptr;
      auto next = std::move(run->ahead.front());
      run->ahead.pop_front();
      arrow::RecordBatchPtr b = next.join();
      if (limit && run->rows + static_cast<std::size_t>(b->num_rows()) > *limit) {
        b = b->slice(0, static_cast<std::int64_t>(*limit - run->rows));
      }
      run->rows += static_cast<std::size_t>(b->num_rows());
      return b;
    });
  }

 private:
  std::shared_ptr<StagedCells> cells_;
  std::vector<int> projection_;
  std::optional<std::size_t> limit_;
  arrow::SchemaPtr schema_;
  engine::PlanProperties props_;
};

class CellsTable final : public engine::TableProvider {
 public:
  explicit CellsTable(std::shared_ptr<StagedCells> cells) : cells_(std::move(cells)) {}
  arrow::SchemaPtr schema() const override { return cells_->schema; }
  engine::TableType table_type() const override { return engine::TableType::Temporary; }
  engine::ExecutionPlanPtr scan(const engine::Session&, const std::optional<std::vector<int>>& projection,
                                const std::vector<engine::ExprPtr>&, std::optional<std::size_t> limit) const override {
    return std::make_shared<CellsScanExec>(cells_, scanned_columns(*cells_->schema, projection), limit);
  }

 private:
  std::shared_ptr<StagedCells> cells_;
};

}  // namespace

std::shared_ptr<engine::TableProvider> cells_table(std::shared_ptr<StagedCells> cells) {
  return std::make_shared<CellsTable>(std::move(cells));
}

void StagingFile::reset_cells() { cells_ = std::make_shared<StagedCells>(); }

void StagingFile::add_piece(const CellPiece& piece) {
  cells_->pieces.push_back({piece.begin, piece.end, piece.rows});
}

void StagingFile::drop_pieces() { reset_cells(); }

std::size_t StagingFile::pieces() const { return cells_->pieces.size(); }

void StagingFile::adopt_cells(const ingest_formats::DelimitedColumns& layout, const std::string& path,
                              std::size_t threads, int source) {
  StagedCells& cells = *cells_;
  cells.source = ::fcntl(source, F_DUPFD_CLOEXEC, 0);
  if (cells.source < 0 || ::fstat(cells.source, &cells.opened) != 0) {
    throw base::Error::from(base::IoError::from_errno(errno));
  }
  arrow::FieldVector fields;
  for (const auto& c : layout.columns) {
    std::uint16_t seen = bit(CellPiece::Text);
    if (c.field >= 0) seen = static_cast<std::size_t>(c.field) < layout.seen.size() ? layout.seen[c.field] : 0;
    cells.types.push_back(cells_type(seen));
    fields.push_back(arrow::field(c.name, cells.types.back()));
  }
  cells.delimiter = layout.delimiter;
  cells.seen = layout.seen;
  cells.columns = layout.columns;
  cells.schema = arrow::schema(std::move(fields));
  cells.mark_text_fields();
  cells.file_path = path;
  std::size_t most_rows = 0;
  for (const auto& p : cells.pieces) most_rows = std::max<std::size_t>(most_rows, p.rows);
  cells.paths = path_array(path, most_rows);
  cells.threads = std::max<std::size_t>(threads, 1);
  count_ = layout.rows;
}

void StagingFile::read_cells_once(const ingest_formats::DelimitedColumns& sample, const std::string& path,
                                  const std::string& extension, std::size_t threads, int source) {
  adopt_cells(sample, path, threads, source);
  StagedCells& cells = *cells_;
  cells.once = true;
  cells.extension = extension;
  cells.forced_text.assign(cells.columns.size(), false);
  cells.progress = rt::current_progress();
  cells.paths.reset();
}

bool StagingFile::cells_need_the_whole_file() const { return cells_->kinds_differ.load(); }

bool StagingFile::take_the_whole_files_kinds() {
  std::shared_ptr<StagedCells> read = cells_;
  if (!read->kinds_differ) return false;
  reset_cells();
  if (!read->whole) return false;
  cells_->pieces = read->whole_pieces;
  adopt_cells(*read->whole, read->file_path, read->threads, read->source);
  // Changed since it was read: the scan's check is against the file as it was then.
  cells_->opened = read->opened;
  return true;
}


}  // namespace zirodovodora_mcp::server
