#include "server/staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include <fmt/format.h>

#include <fstream>

#include "platform/arrow/array.h"
#include "platform/arrow/bit_util.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/record_batch.h"
#include "platform/arrow/type.h"
#include "platform/base/error.h"
#include "platform/base/random.h"
#include "platform/engine/catalog/table_provider.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/plan.h"
#include "platform/json/reader.h"
#include "platform/runtime/runtime.h"
#include "server/pooled_array.h"
#include "server/record_columns.h"

namespace zirodovodora_mcp::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockSuffix = ".lock";

using ingest_formats::CellPiece;

constexpr std::uint16_t bit(CellPiece::Tag t) { return static_cast<std::uint16_t>(1u << t); }

// This process's directory under one staging root: the lock file stays open and
// locked while the process lives; the directory goes at exit.
class ProcessDir {
 public:
  explicit ProcessDir(const fs::path& root) {
    std::error_code ec;
    fs::create_directories(root, ec);
    base::Rng rng;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = fmt::format("{}-{:08x}", ::getpid(), static_cast<std::uint32_t>(rng.next_u64()));
      fs::path lock = root / (name + std::string(kLockSuffix));
      int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        throw base::Error::from(base::IoError::from_errno(errno)).add_context("Failed to create the staging lock");
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        continue;
      }
      lock_fd_ = fd;
      lock_ = lock;
      dir_ = root / name;
      fs::create_directory(dir_, ec);
      if (ec) {
        throw base::Error::from(base::IoError::from_errno(ec.value()))
            .add_context("Failed to create the staging directory");
      }
      return;
    }
    throw base::Error("too many staging directories exist");
  }
  ~ProcessDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);  // best effort: the next start removes what stays
    fs::remove(lock_, ec);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  ProcessDir(const ProcessDir&) = delete;
  ProcessDir& operator=(const ProcessDir&) = delete;

  const fs::path& dir() const { return dir_; }

 private:
  int lock_fd_ = -1;
  fs::path lock_;
  fs::path dir_;
};

std::mutex g_dirs_mu;
std::map<fs::path, std::unique_ptr<ProcessDir>>& process_dirs() {
  static auto* dirs = new std::map<fs::path, std::unique_ptr<ProcessDir>>();
  return *dirs;
}

// Removes the directories at exit; a killed process leaves them to the next start.
struct DirsAtExit {
  ~DirsAtExit() {
    std::lock_guard lock(g_dirs_mu);
    process_dirs().clear();
  }
} g_dirs_at_exit;

const fs::path& process_dir(const std::string& warehouse) {
  fs::path root = staging_root(warehouse);
  std::lock_guard lock(g_dirs_mu);
  auto& dirs = process_dirs();
  auto it = dirs.find(root);
  if (it == dirs.end()) {
    clean_staging(warehouse);
    it = dirs.emplace(root, std::make_unique<ProcessDir>(root)).first;
  }
  return it->second->dir();
}

}  // namespace

fs::path staging_root(const std::string& warehouse) {
  std::error_code ec;
  if (!warehouse.empty() && fs::is_directory(warehouse, ec)) return fs::path(warehouse) / ".staging";
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "zirodovodora-mcp-staging";
}

void clean_staging(const std::string& warehouse) {
  fs::path root = staging_root(warehouse);
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!name.ends_with(kLockSuffix)) continue;
    int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // A lock that can be taken has no owner left (locks go with their process; this
    // process's own locks refuse a second open's lock too).
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code e2;
      fs::remove_all(root / name.substr(0, name.size() - kLockSuffix.size()), e2);
      if (!e2) fs::remove(it->path(), e2);
    }
    ::close(fd);
  }
}

StagingFile::StagingFile(const std::string& warehouse) {
  const fs::path& dir = process_dir(warehouse);
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  base::Rng rng;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kChars[rng.next_u64() % (sizeof(kChars) - 1)];
    name += ".json";
    fs::path p = dir / name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      path_ = p;
      buffer_.reserve(8192);
      reset_cells();
      return;
    }
    if (errno != EEXIST) throw base::Error::from(base::IoError::from_errno(errno));
  }
  throw base::Error("too many temporary files exist");
}

StagingFile::~StagingFile() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ec;
  fs::remove(path_, ec);  // best effort: the directory goes at exit or at the next start
}

void StagingFile::append(const json::Value& row) { append(row, json::to_compact(row)); }

void StagingFile::append(const json::Value& row, std::string_view text) {
  if (row.is_object()) {
    for (const auto& [name, value] : row.as_object()) {
      auto [it, added] = kinds_.try_emplace(name);
      if (added) order_.push_back(name);
      if (value.is_null()) continue;
      Kind k = value.is_bool()         ? Kind::Bool
               : value.is_integer()    ? Kind::Int
               : value.is_float()      ? Kind::Float
               : is_number_list(value) ? Kind::NumberList
                                       : Kind::Text;
      MemberKind& member = it->second;
      if (read_times_ && member.times != bit(CellPiece::Text)) {
        member.times |= value.is_string() ? bit(ingest_formats::time_kind(value.as_string())) : bit(CellPiece::Text);
      }
      member.add(k);
      if (k == Kind::NumberList) {
        const auto& items = value.as_array();
        const bool nulls = std::any_of(items.begin(), items.end(), [](const json::Value& v) { return v.is_null(); });
        member.add_list(static_cast<std::uint32_t>(std::min<std::size_t>(items.size(), UINT32_MAX)),
                        items.size() > UINT32_MAX, nulls);
      }
    }
  } else if (first_non_object_ == 0) {
    first_non_object_ = count_ + 1;
  }
  buffer_ += text;
  buffer_ += '\n';
  ++count_;
  ++lines_rows_;
  if (buffer_.size() >= 8192) {
    if (staging_cells_) {
      flush_lines();
    } else {
      write_all(buffer_);
      buffer_.clear();
    }
  }
}

// The files blocks of record cells are written into beside a staging file: each
// writer takes a file no other is writing, so that threads write side by side.
struct BlockFiles {
  explicit BlockFiles(fs::path base) : base(std::move(base)) {}
  ~BlockFiles() {
    std::error_code ec;
    for (const auto& f : files) {
      if (f.fd >= 0) ::close(f.fd);
      fs::remove(f.path, ec);  // best effort, as the staging file
    }
  }
  struct File {
    fs::path path;
    int fd = -1;
    std::uint64_t end = 0;
  };
  fs::path base;
  std::mutex mutex;
  std::deque<File> files;  // block file k + 1 is files[k]; a writer keeps its place
  std::vector<std::size_t> idle;
  // The most pieces a scan of the table held at once (read, or being read ahead).
  std::atomic<std::size_t> most_held{0};
};

void StagingFile::stage_cells(const std::shared_ptr<const arrow::Schema>& target) {
  staging_cells_ = true;
  target_ = target;
  block_files_ = std::make_shared<BlockFiles>(path_);
}

// Writes the JSON lines buffered as a piece of lines (or onto the piece of lines
// just before them).
void StagingFile::flush_lines() {
  if (buffer_.empty()) return;
  write_all(buffer_);
  if (!blocks_.empty() && !blocks_.back().cells && blocks_.back().file == 0 &&
      blocks_.back().offset + blocks_.back().size == written_) {
    blocks_.back().size += buffer_.size();
    blocks_.back().rows += lines_rows_;
  } else {
    blocks_.push_back({false, 0, written_, buffer_.size(), lines_rows_, count_ - lines_rows_ + 1});
  }
  written_ += buffer_.size();
  buffer_.clear();
  lines_rows_ = 0;
}

StagedBlock StagingFile::stage_block(const RecordColumns& cells) const {
  StagedBlock out;
  out.rows = cells.rows();
  const std::uint16_t text = bit(CellPiece::Text);
  for (const auto& m : cells.member_values([](std::string_view) { return true; })) {
    StagedBlock::Member& member = out.members.emplace_back();
    member.name = std::string(m.name);
    member.kinds = m.kinds;
    member.list_size = m.list_size;
    member.list_sizes_differ = m.list_sizes_differ;
    member.list_nulls = m.list_nulls;
    if ((m.kinds & ~(1u << RecordColumns::String)) != 0) member.times |= text;
    for (std::string_view v : m.strings) {
      if (member.times == text) break;
      member.times |= bit(ingest_formats::time_kind(v));
    }
  }
  // Through the runtime's kept blocks, whose pages are mapped already.
  PooledArray<char> bytes;
  cells.write_cells(bytes);
  BlockFiles& files = *block_files_;
  std::size_t k;
  {
    std::lock_guard lock(files.mutex);
    if (files.idle.empty()) {
      fs::path p = files.base;
      p += fmt::format(".b{}", files.files.size() + 1);
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) throw base::Error::from(base::IoError::from_errno(errno));
      files.files.push_back({std::move(p), fd, 0});
      files.idle.push_back(files.files.size() - 1);
    }
    k = files.idle.back();
    files.idle.pop_back();
  }
  BlockFiles::File& file = files.files[k];
  std::exception_ptr failure;
  try {
    std::string_view data = view_of(bytes);
    while (!data.empty()) {
      ssize_t n = ::write(file.fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw base::Error::from(base::IoError::from_errno(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    out.file = k + 1;
    out.offset = file.end;
    out.size = bytes.size();
    file.end += bytes.size();
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(files.mutex);
    files.idle.push_back(k);
  }
  if (failure) std::rethrow_exception(failure);
  return out;
}

void StagingFile::append_block(StagedBlock&& block) {
  flush_lines();
  const std::uint16_t text = bit(CellPiece::Text);
  for (const auto& m : block.members) {
    auto [it, added] = kinds_.try_emplace(m.name);
    if (added) order_.push_back(m.name);
    MemberKind& member = it->second;
    using V = RecordColumns::ValueKind;
    for (const auto& [value, k] : {std::pair{V::Boolean, Kind::Bool}, std::pair{V::Integer, Kind::Int},
                                   std::pair{V::Number, Kind::Float}, std::pair{V::NumberArray, Kind::NumberList},
                                   std::pair{V::String, Kind::Text}, std::pair{V::Composite, Kind::Text}}) {
      if ((m.kinds & (1u << value)) == 0) continue;
      member.add(k);
    }
    if ((m.kinds & (1u << V::NumberArray)) != 0) member.add_list(m.list_size, m.list_sizes_differ, m.list_nulls);
    if (read_times_ && member.times != text) member.times |= m.times;
  }
  blocks_.push_back({true, block.file, block.offset, block.size, block.rows, count_ + 1});
  count_ += block.rows;
}

void StagingFile::finish() {
  // No sync: the file is read back by this process and never outlives it; what
  // makes the rows durable is the table's own write.
  if (staging_cells_) {
    flush_lines();
    return;
  }
  write_all(buffer_);
  buffer_.clear();
}

void StagingFile::write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::Error::from(base::IoError::from_errno(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

// The lines of a staging file, whole lines a block at a time.
class LineBlocks {
 public:
  explicit LineBlocks(const fs::path& path) : in_(path, std::ios::binary) {
    if (!in_) engine::exec_err("cannot open the staging file {}", path.string());
  }
  // Up to `want` lines that are not blank, and the blank ones between them, as one
  // text (valid until the next call); `count` is set to the lines not blank.
  std::string_view next(std::size_t want, std::size_t& count) {
    buffer_.erase(0, used_);
    used_ = 0;
    count = 0;
    std::size_t pos = 0;
    while (count < want) {
      const void* nl = pos < buffer_.size() ? std::memchr(buffer_.data() + pos, '\n', buffer_.size() - pos) : nullptr;
      if (nl == nullptr) {
        if (!fill()) {
          if (pos < buffer_.size()) {  // a last line without its line feed
            count += blank(std::string_view(buffer_).substr(pos)) ? 0 : 1;
            ++line_;
            pos = buffer_.size();
          }
          break;
        }
        continue;
      }
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
      count += blank(std::string_view(buffer_).substr(pos, end - pos)) ? 0 : 1;
      ++line_;
      pos = end + 1;
    }
    used_ = pos;
    return std::string_view(buffer_).substr(0, pos);
  }
  // Lines handed out so far.
  std::size_t line_number() const { return line_; }

 private:
  static bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }
  bool fill() {
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    const std::size_t at = buffer_.size();
    buffer_.resize(at + kBlock);
    in_.read(buffer_.data() + at, static_cast<std::streamsize>(kBlock));
    const auto got = static_cast<std::size_t>(in_.gcount());
    buffer_.resize(at + got);
    if (in_.bad()) engine::exec_err("cannot read the staging file");
    return got > 0;
  }
  std::ifstream in_;
  std::string buffer_;
  std::size_t used_ = 0;
  std::size_t line_ = 0;
};

// A text column of dates or timestamps as the column of `field`'s type.
arrow::ArrayPtr read_times(const arrow::Array& text, const arrow::Field& field, std::size_t first_line) {
  const auto& strings = static_cast<const arrow::StringArray&>(text);
  const bool date = field.type()->id() == arrow::Type::Date32;
  auto builder = arrow::make_builder(field.type());
  builder->reserve(text.length());
  for (std::int64_t i = 0; i < text.length(); ++i) {
    if (strings.is_null(i)) {
      builder->append_null();
      continue;
    }
    const std::string_view v = strings.value(i);
    if (date) {
      std::int32_t days = 0;
      if (!arrow::compute::parse_date32(v, &days)) {
        engine::exec_err("JSON: member {} is not a date in line {} or after", field.name(), first_line);
      }
      static_cast<arrow::Date32Builder&>(*builder).append(days);
    } else {
      std::int64_t micros = 0;
      if (!arrow::compute::parse_timestamp(v, arrow::TimeUnit::Microsecond, &micros)) {
        engine::exec_err("JSON: member {} is not a timestamp in line {} or after", field.name(), first_line);
      }
      static_cast<arrow::TimestampBuilder&>(*builder).append(micros);
    }
  }
  return builder->finish();
}

// One batch of staged lines (`n` of them, not blank, the first at `first_line`) as
// the columns of `schema`, read into cells of `cell_schema` (text for dates and
// timestamps).
arrow::RecordBatchPtr staged_batch(std::string_view text, std::size_t n, std::size_t first_line,
                                   const arrow::SchemaPtr& schema, const arrow::SchemaPtr& cell_schema) {
  RecordColumns cells;
  try {
    json::Reader reader(text);
    cells.read_values(reader);
  } catch (const base::Error& e) {
    engine::exec_err("JSON: the lines from line {} are not valid JSON: {}", first_line, e.what());
  }
  if (const auto& other = cells.first_non_object()) {
    engine::exec_err("JSON: line {} is not an object", first_line + other->first);
  }
  if (cells.rows() != n) engine::exec_err("JSON: the lines from line {} hold other than one value each", first_line);
  std::vector<arrow::RecordBatchPtr> built;
  try {
    built = cells.batches(cell_schema, n);
  } catch (const base::Error& e) {
    engine::exec_err("JSON: in the lines from line {}: {}", first_line, e.what());
  }
  if (built.size() != 1) engine::internal_err("staged lines gave {} batches", built.size());
  arrow::ArrayVector columns = built.front()->columns();
  for (int c = 0; c < schema->num_fields(); ++c) {
    const auto& f = schema->field(c);
    if (f->type()->id() == arrow::Type::Date32 || f->type()->id() == arrow::Type::Timestamp) {
      columns[static_cast<std::size_t>(c)] = read_times(*columns[static_cast<std::size_t>(c)], *f, first_line);
    }
  }
  return arrow::RecordBatch::make(schema, columns, static_cast<std::int64_t>(n));
}

// Reads a staging file a batch of lines at a time into the columns of `schema`.
class StagedScanExec final : public engine::ExecutionPlan {
 public:
  StagedScanExec(fs::path path, arrow::SchemaPtr file_schema, std::vector<int> projection,
                 std::optional<std::size_t> limit)
      : path_(std::move(path)),
        file_schema_(std::move(file_schema)),
        projection_(std::move(projection)),
        limit_(limit) {
    schema_ = file_schema_->project(projection_);
    props_ = engine::PlanProperties(engine::EquivalenceProperties(schema_), engine::Partitioning::unknown(1),
                                    engine::EmissionType::Incremental, engine::Boundedness::Bounded);
  }
  std::string_view name() const override { return "StagedJsonExec"; }
  arrow::SchemaPtr schema() const override { return schema_; }
  const engine::PlanProperties& properties() const override { return props_; }
  std::vector<engine::ExecutionPlanPtr> children() const override { return {}; }
  engine::ExecutionPlanPtr with_new_children(std::vector<engine::ExecutionPlanPtr>) const override {
    return std::make_shared<StagedScanExec>(*this);
  }
  std::string fmt_as(engine::DisplayFormatType t) const override {
    if (t == engine::DisplayFormatType::TreeRender) return "file=" + path_.string();
    return "StagedJsonExec: file=" + path_.string();
  }

  // Each batch's lines are read into record cells (RecordColumns, as a request's
  // records are) and built into the columns; dates and timestamps, which the cells
  // hold as text, are read from it. The batches after the one asked for are read
  // ahead on the CPU pool (a few, so memory holds only those), handed out in order.
  engine::SendableRecordBatchStream execute(std::size_t partition,
                                            const engine::TaskContextPtr& context) const override {
    if (partition != 0) engine::internal_err("StagedJsonExec has 1 partition, asked for {}", partition);
    struct Ahead {
      std::size_t rows = 0;
      rt::JoinHandle<arrow::RecordBatchPtr> batch;
    };
    struct State {
      explicit State(const fs::path& path) : lines(path) {}
      LineBlocks lines;
      std::deque<Ahead> ahead;
      std::size_t handed = 0;  // rows read into batches so far, ahead included
    };
    auto state = std::make_shared<State>(path_);
    const std::size_t batch_size = std::max<std::size_t>(context ? context->batch_size() : 8192, 1);
    const std::size_t most_ahead = std::clamp<std::size_t>(rt::available_parallelism(), 1, 4);
    auto schema = schema_;
    // The columns as the cells are built: text in place of a date or a timestamp.
    arrow::FieldVector cell_fields;
    for (const auto& f : schema_->fields()) {
      const auto id = f->type()->id();
      cell_fields.push_back(id == arrow::Type::Date32 || id == arrow::Type::Timestamp ? arrow::field(f->name(), arrow::utf8())
                                                                                       : f);
    }
    auto cell_schema = arrow::schema(std::move(cell_fields));
    auto limit = limit_;
    return engine::make_stream(
        schema_, [state, schema, cell_schema, limit, batch_size, most_ahead, context]() -> arrow::RecordBatchPtr {
          if (context) context->check_cancelled();
          while (state->ahead.size() < most_ahead) {
            std::size_t want = batch_size;
            if (limit) {
              if (state->handed >= *limit) break;
              want = std::min(want, *limit - state->handed);
            }
            const std::size_t first_line = state->lines.line_number() + 1;
            std::size_t n = 0;
            auto text = std::make_shared<std::string>(state->lines.next(want, n));
            if (n == 0) break;
            state->handed += n;
            auto read = [text, n, first_line, schema, cell_schema] {
              return staged_batch(*text, n, first_line, schema, cell_schema);
            };
            state->ahead.push_back({n, rt::cpu_pool().spawn(std::move(read))});
          }
          if (state->ahead.empty()) return nullptr;
          Ahead next = std::move(state->ahead.front());
          state->ahead.pop_front();
          return next.batch.join();
        });
  }

 private:
  fs::path path_;
  arrow::SchemaPtr file_schema_;
  std::vector<int> projection_;
  std::optional<std::size_t> limit_;
  arrow::SchemaPtr schema_;
  engine::PlanProperties props_;
};

// A piece of a staging file of record cells (StagingFile::stage_cells): record cells,
// or JSON lines.
struct CellsPiece {
  bool cells = false;
  std::size_t file = 0;  // of the scan's files
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::size_t rows = 0;
  std::size_t first_line = 0;
};

// The columns of `schema` as record cells are built into them: text in place of a
// date or a timestamp, which read_times then reads.
arrow::SchemaPtr cells_schema_of(const arrow::Schema& schema) {
  arrow::FieldVector fields;
  for (const auto& f : schema.fields()) {
    const auto id = f->type()->id();
    fields.push_back(id == arrow::Type::Date32 || id == arrow::Type::Timestamp ? arrow::field(f->name(), arrow::utf8())
                                                                               : f);
  }
  return arrow::schema(std::move(fields));
}

// One piece's rows as batches of `schema`, of up to `batch_size` rows each.
std::vector<arrow::RecordBatchPtr> piece_batches(int fd, const CellsPiece& piece, std::size_t batch_size,
                                                 const arrow::SchemaPtr& schema, const arrow::SchemaPtr& cell_schema) {
  // Into one of the runtime's kept blocks, whose pages are mapped already.
  PooledArray<char> bytes;
  bytes.reserve(piece.size);
  bytes.set_size(piece.size);
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(piece.offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) engine::exec_err("cannot read the staging file: {}", n < 0 ? std::strerror(errno) : "cut short");
    got += static_cast<std::size_t>(n);
  }
  std::vector<arrow::RecordBatchPtr> out;
  if (!piece.cells) {
    // JSON lines, a batch of them at a time as a staging file of lines is read.
    std::string_view rest = view_of(bytes);
    std::size_t line = piece.first_line;
    while (!rest.empty()) {
      std::size_t end = 0, n = 0;
      while (n < batch_size && end < rest.size()) {
        const std::size_t nl = rest.find('\n', end);
        end = nl == std::string_view::npos ? rest.size() : nl + 1;
        ++n;
      }
      out.push_back(staged_batch(rest.substr(0, end), n, line, schema, cell_schema));
      line += n;
      rest.remove_prefix(end);
    }
    return out;
  }
  RecordColumns cells = RecordColumns::read_cells(view_of(bytes));
  bytes = PooledArray<char>();
  if (cells.rows() != piece.rows)
    engine::internal_err("a staged piece holds {} rows, not {}", cells.rows(), piece.rows);
  std::vector<arrow::RecordBatchPtr> built;
  try {
    built = cells.batches(cell_schema, batch_size);
  } catch (const base::Error& e) {
    engine::exec_err("JSON: in the lines from line {}: {}", piece.first_line, e.what());
  }
  std::size_t line = piece.first_line;
  for (auto& b : built) {
    arrow::ArrayVector columns = b->columns();
    for (int c = 0; c < schema->num_fields(); ++c) {
      const auto& f = schema->field(c);
      if (f->type()->id() == arrow::Type::Date32 || f->type()->id() == arrow::Type::Timestamp) {
        columns[static_cast<std::size_t>(c)] = read_times(*columns[static_cast<std::size_t>(c)], *f, line);
      }
    }
    line += static_cast<std::size_t>(b->num_rows());
    out.push_back(arrow::RecordBatch::make(schema, std::move(columns), b->num_rows()));
  }
  return out;
}

// Reads a staging file of record cells a piece at a time into the columns of
// `schema`; the pieces after the one asked for are read ahead on the CPU pool (a
// few, so memory holds only those), handed out in order.
class PiecesScanExec final : public engine::ExecutionPlan {
 public:
  PiecesScanExec(std::vector<fs::path> paths, std::shared_ptr<BlockFiles> files,
                 std::shared_ptr<const std::vector<CellsPiece>> pieces, arrow::SchemaPtr file_schema,
                 std::vector<int> projection, std::optional<std::size_t> limit)
      : paths_(std::move(paths)),
        block_files_(std::move(files)),
        pieces_(std::move(pieces)),
        file_schema_(std::move(file_schema)),
        projection_(std::move(projection)),
        limit_(limit) {
    schema_ = file_schema_->project(projection_);
    props_ = engine::PlanProperties(engine::EquivalenceProperties(schema_), engine::Partitioning::unknown(1),
                                    engine::EmissionType::Incremental, engine::Boundedness::Bounded);
  }
  std::string_view name() const override { return "StagedCellsExec"; }
  arrow::SchemaPtr schema() const override { return schema_; }
  const engine::PlanProperties& properties() const override { return props_; }
  std::vector<engine::ExecutionPlanPtr> children() const override { return {}; }
  engine::ExecutionPlanPtr with_new_children(std::vector<engine::ExecutionPlanPtr>) const override {
    return std::make_shared<PiecesScanExec>(*this);
  }
  std::string fmt_as(engine::DisplayFormatType t) const override {
    if (t == engine::DisplayFormatType::TreeRender) return "file=" + paths_.front().string();
    return "StagedCellsExec: file=" + paths_.front().string();
  }

  engine::SendableRecordBatchStream execute(std::size_t partition,
                                            const engine::TaskContextPtr& context) const override {
    if (partition != 0) engine::internal_err("StagedCellsExec has 1 partition, asked for {}", partition);
    struct Files {
      std::vector<int> fds;
      ~Files() {
        for (int fd : fds) {
          if (fd >= 0) ::close(fd);
        }
      }
    };
    struct State {
      std::shared_ptr<Files> files = std::make_shared<Files>();
      std::size_t next_piece = 0;
      std::size_t rows = 0;  // handed out
      std::deque<rt::JoinHandle<std::vector<arrow::RecordBatchPtr>>> ahead;
      std::deque<arrow::RecordBatchPtr> ready;
    };
    auto state = std::make_shared<State>();
    for (const auto& p : paths_) {
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) engine::exec_err("cannot open the staging file: {}", std::strerror(errno));
      state->files->fds.push_back(fd);
    }
    const std::size_t batch_size = std::max<std::size_t>(context ? context->batch_size() : 8192, 1);
    const std::size_t most_ahead = std::clamp<std::size_t>(rt::available_parallelism(), 1, 4);
    auto schema = schema_;
    auto cell_schema = cells_schema_of(*schema_);
    auto pieces = pieces_;
    auto limit = limit_;
    auto held = block_files_;
    return engine::make_stream(
        schema_,
        [state, pieces, schema, cell_schema, limit, batch_size, most_ahead, context, held]() -> arrow::RecordBatchPtr {
          if (context) context->check_cancelled();
          if (limit && state->rows >= *limit) return nullptr;
          while (state->ready.empty()) {
            while (state->ahead.size() < most_ahead && state->next_piece < pieces->size()) {
              const CellsPiece piece = (*pieces)[state->next_piece++];
              auto files = state->files;
              state->ahead.push_back(rt::cpu_pool().spawn([files, piece, batch_size, schema, cell_schema] {
                return piece_batches(files->fds.at(piece.file), piece, batch_size, schema, cell_schema);
              }));
              // Under a limit, only the pieces it needs.
              if (limit) break;
            }
            std::size_t most = held->most_held.load();
            while (most < state->ahead.size() && !held->most_held.compare_exchange_weak(most, state->ahead.size())) {
            }
            if (state->ahead.empty()) return nullptr;
            auto next = std::move(state->ahead.front());
            state->ahead.pop_front();
            for (auto& b : next.join()) state->ready.push_back(std::move(b));
          }
          arrow::RecordBatchPtr b = std::move(state->ready.front());
          state->ready.pop_front();
          if (limit && state->rows + static_cast<std::size_t>(b->num_rows()) > *limit) {
            b = b->slice(0, static_cast<std::int64_t>(*limit - state->rows));
          }
          state->rows += static_cast<std::size_t>(b->num_rows());
          return b;
        });
  }

 private:
  std::vector<fs::path> paths_;  // the staging file, then its block files
  std::shared_ptr<BlockFiles> block_files_;
  std::shared_ptr<const std::vector<CellsPiece>> pieces_;
  arrow::SchemaPtr file_schema_;
  std::vector<int> projection_;
  std::optional<std::size_t> limit_;
  arrow::SchemaPtr schema_;
  engine::PlanProperties props_;
};

// The columns a scan reads: those projected, else all of them in order.
std::vector<int> scanned_columns(const arrow::Schema& schema, const std::optional<std::vector<int>>& projection) {
  if (projection) return *projection;
  std::vector<int> columns;
  for (int i = 0; i < schema.num_fields(); ++i) columns.push_back(i);
  return columns;
}

class PiecesTable final : public engine::TableProvider {
 public:
  PiecesTable(std::vector<fs::path> paths, std::shared_ptr<BlockFiles> files,
              std::shared_ptr<const std::vector<CellsPiece>> pieces, arrow::SchemaPtr schema)
      : paths_(std::move(paths)), files_(std::move(files)), pieces_(std::move(pieces)), schema_(std::move(schema)) {}
  arrow::SchemaPtr schema() const override { return schema_; }
  engine::TableType table_type() const override { return engine::TableType::Temporary; }
  engine::ExecutionPlanPtr scan(const engine::Session&, const std::optional<std::vector<int>>& projection,
                                const std::vector<engine::ExprPtr>&, std::optional<std::size_t> limit) const override {
    return std::make_shared<PiecesScanExec>(paths_, files_, pieces_, schema_, scanned_columns(*schema_, projection),
                                            limit);
  }

 private:
  std::vector<fs::path> paths_;
  std::shared_ptr<BlockFiles> files_;  // kept while the table is
  std::shared_ptr<const std::vector<CellsPiece>> pieces_;
  arrow::SchemaPtr schema_;
};

class StagedTable final : public engine::TableProvider {
 public:
  StagedTable(fs::path path, arrow::SchemaPtr schema) : path_(std::move(path)), schema_(std::move(schema)) {}
  arrow::SchemaPtr schema() const override { return schema_; }
  engine::TableType table_type() const override { return engine::TableType::Temporary; }
  engine::ExecutionPlanPtr scan(const engine::Session&, const std::optional<std::vector<int>>& projection,
                                const std::vector<engine::ExprPtr>&, std::optional<std::size_t> limit) const override {
    return std::make_shared<StagedScanExec>(path_, schema_, scanned_columns(*schema_, projection), limit);
  }

 private:
  fs::path path_;
  arrow::SchemaPtr schema_;
};

}  // namespace

namespace {

// The kinds of cells that hold a number.
constexpr std::uint16_t kNumbers = bit(CellPiece::Int) | bit(CellPiece::Float) | bit(CellPiece::Date) |
                                   bit(CellPiece::Timestamp) | bit(CellPiece::ZonedTimestamp);

// The kinds of cells that hold text (every one but the empty cell).
constexpr std::uint16_t kValued = static_cast<std::uint16_t>(~bit(CellPiece::Null));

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

// ---- Pieces of typed cells in the staging files ---------------------------------
//
// Each piece as it came, field after field: its tags, then its numbers (only when it
// holds numbers), then a zero and its text ends, and its text (only when it holds
// text), each the bytes of the piece's own vectors and each starting at a multiple
// of 64 bytes. Where each lies is kept in memory, and a scan maps each piece's bytes:
// numbers, text ends (with the zero before them, Arrow's offsets) and text become the
// buffers of their arrays without a copy. Pieces parsed on several threads are
// written by those threads, each into a file of its own. Read back by this process
// only; nothing truncates a file while its pieces are mapped.

constexpr std::uint64_t kSectionAlign = 64;

struct StagedField {
  std::uint16_t seen = 0;
  std::uint64_t tags_at = 0;
  std::uint64_t numbers_at = 0;  // when seen holds numbers
  std::uint64_t ends_at = 0;     // of the zero before the ends, when seen holds text
  std::uint64_t text_at = 0;
  std::uint64_t text_bytes = 0;
};

struct StagedPiece {
  std::uint64_t rows = 0;
  std::size_t file = 0;  // index into StagedCells::files
  std::uint64_t begin = 0, end = 0;
  std::vector<StagedField> fields;
};

// Writes every byte `parts` view, in order. Throws the system's error.
void write_parts(int fd, std::vector<iovec> parts) {
  std::size_t first = 0;
  while (first < parts.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(parts.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, parts.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::Error::from(base::IoError::from_errno(errno));
    }
    auto left = static_cast<std::size_t>(n);
    while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
    if (left > 0) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
}

// Writes `piece` at `at`, the end of what `fd` holds (the file's offset is there),
// and says where its fields lie; `at` moves past it.
StagedPiece write_piece(int fd, const CellPiece& piece, std::uint64_t& at) {
  static const std::uint8_t kPadding[kSectionAlign] = {};
  StagedPiece staged;
  staged.rows = piece.rows;
  staged.begin = at;
  std::vector<iovec> parts;
  auto add = [&](const void* p, std::size_t n) {
    if (n > 0) parts.push_back({const_cast<void*>(p), n});
    at += n;
  };
  // Each section starts aligned: mapped, the arrays' buffers are aligned as Arrow's own.
  auto align = [&] {
    const std::uint64_t pad = (kSectionAlign - at % kSectionAlign) % kSectionAlign;
    add(kPadding, pad);
    return at;
  };
  static const std::uint32_t kZero = 0;
  for (const auto& f : piece.fields) {
    if (f.tags.size() != piece.rows || f.numbers.size() != piece.rows || f.text_end.size() != piece.rows) {
      base::fail("a piece of cells holds fields of different lengths");
    }
    StagedField& sf = staged.fields.emplace_back();
    sf.seen = f.seen;
    // Read back, a field whose seen tags lack Null gets no validity: every Null tag counts.
    if (!(sf.seen & bit(CellPiece::Null)) && std::memchr(f.tags.data(), CellPiece::Null, f.tags.size()) != nullptr) {
      sf.seen = static_cast<std::uint16_t>(sf.seen | bit(CellPiece::Null));
    }
    sf.tags_at = align();
    add(f.tags.data(), f.tags.size());
    if (f.seen & kNumbers) {
      sf.numbers_at = align();
      add(f.numbers.data(), f.numbers.size() * sizeof(std::int64_t));
    }
    if (f.seen & kValued) {
      // The zero before the ends makes them Arrow's offsets as they lie.
      sf.ends_at = align();
      add(&kZero, sizeof kZero);
      add(f.text_end.data(), f.text_end.size() * sizeof(std::uint32_t));
      sf.text_at = align();
      add(f.text.data(), f.text.size());
      sf.text_bytes = f.text.size();
    }
  }
  align();
  write_parts(fd, std::move(parts));
  staged.end = at;
  return staged;
}

// A staged piece's bytes mapped, read only (arrays never change their buffers); the
// map goes with the last buffer that views it.
class PieceMap {
 public:
  PieceMap(int fd, const StagedPiece& piece) {
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    from_ = piece.begin / page * page;
    const std::uint64_t length = piece.end - from_;
    if (length == 0) return;
    // Populated at once: one call instead of a fault per few pages.
    void* p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd,
                     static_cast<off_t>(from_));
    if (p == MAP_FAILED) throw base::Error::from(base::IoError::from_errno(errno)).add_context("Failed to map staged cells");
    map_ = std::shared_ptr<const void>(p, [length](const void* q) { ::munmap(const_cast<void*>(q), length); });
  }
  const std::uint8_t* at(std::uint64_t offset) const {
    return static_cast<const std::uint8_t*>(map_.get()) + (offset - from_);
  }
  // A buffer viewing [offset, offset + n) of the file.
  arrow::BufferPtr view(std::uint64_t offset, std::uint64_t n) const {
    return arrow::Buffer::wrap(at(offset), static_cast<std::int64_t>(n), map_);
  }

 private:
  std::uint64_t from_ = 0;
  std::shared_ptr<const void> map_;
};

// The path column of a piece of `rows`: views of one column of the most rows a piece
// holds, made once for the file.
arrow::ArrayPtr path_slice(const arrow::ArrayPtr& all, const std::string& path, std::size_t rows) {
  const auto& data = all->data();
  auto offsets = data->buffers[1]->slice(0, static_cast<std::int64_t>((rows + 1) * sizeof(std::int32_t)));
  auto bytes = data->buffers[2]->slice(0, static_cast<std::int64_t>(rows * path.size()));
  return text_array(std::move(offsets), std::move(bytes), nullptr, static_cast<std::int64_t>(rows), 0);
}

// The column of one field of a staged piece as an array of `type` (cells_type of the
// field's kinds in the whole file). Text, and numbers without other kinds of cells,
// are the mapped bytes themselves.
arrow::ArrayPtr staged_array(const PieceMap& map, const StagedPiece& piece, int field, const arrow::DataTypePtr& type,
                             const arrow::ArrayPtr& paths, const std::string& path) {
  const std::uint64_t n = piece.rows;
  const auto rows = static_cast<std::int64_t>(n);
  if (field < 0) return path_slice(paths, path, n);
  if (static_cast<std::size_t>(field) >= piece.fields.size()) return arrow::make_null_array(type, rows);
  const StagedField& f = piece.fields[static_cast<std::size_t>(field)];
  const arrow::Type id = type->id();
  const std::span<const std::uint8_t> tags(map.at(f.tags_at), n);
  std::int64_t nulls = 0;
  if (id == arrow::Type::Utf8) {
    // Every cell's text as written.
    arrow::BufferPtr validity;
    if (f.seen & bit(CellPiece::Null)) validity = validity_of(tags, nulls, false);
    if (f.text_bytes > static_cast<std::uint64_t>(INT32_MAX)) base::fail("a staged text column is too large");
    if (f.seen & kValued) {
      // Text ends below 2^31 are the same bits as Arrow's 32-bit offsets.
      return text_array(map.view(f.ends_at, (n + 1) * 4), map.view(f.text_at, f.text_bytes), std::move(validity),
                        rows, nulls);
    }
    auto offsets = arrow::Buffer::allocate(static_cast<std::int64_t>((n + 1) * 4));
    return text_array(std::move(offsets), arrow::Buffer::allocate(0), std::move(validity), rows, nulls);
  }
  if (id == arrow::Type::Boolean) {
    arrow::BufferPtr validity = validity_of(tags, nulls, true);
    auto values = arrow::Buffer::allocate((rows + 7) / 8);
    std::uint8_t* b = values->mutable_data();
    for (std::uint64_t r = 0; r < n; ++r) {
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
  const std::uint8_t* from = map.at(f.numbers_at);
  auto number = [from](std::uint64_t r) {
    std::int64_t v;
    std::memcpy(&v, from + r * 8, sizeof v);
    return v;
  };
  arrow::BufferPtr values;
  if (id == arrow::Type::Date32) {
    values = arrow::Buffer::allocate_for_overwrite(rows * 4);
    auto* d = values->mutable_data_as<std::int32_t>();
    for (std::uint64_t r = 0; r < n; ++r) d[r] = static_cast<std::int32_t>(number(r));
  } else if (id == arrow::Type::Float64 && (f.seen & bit(CellPiece::Int))) {
    // Integer cells hold their integer, not a double's bits.
    values = arrow::Buffer::allocate_for_overwrite(rows * 8);
    auto* d = values->mutable_data_as<double>();
    for (std::uint64_t r = 0; r < n; ++r) {
      const std::int64_t bits = number(r);
      if (tags[r] == CellPiece::Int) {
        d[r] = static_cast<double>(bits);
      } else {
        std::memcpy(&d[r], &bits, sizeof bits);
      }
    }
  } else {
    values = map.view(f.numbers_at, n * 8);
  }
  return arrow::make_array(arrow::ArrayData::make(type, rows, {std::move(validity), std::move(values)}, nulls));
}

// A file of pieces written by the parsing threads.
struct PieceFile {
  int fd = -1;
  std::uint64_t end = 0;
};

}  // namespace

// What the scans of staged cells share: where each piece lies, how the columns are
// made, and how many pieces a scan held at once.
struct StagedCells {
  std::vector<fs::path> files;  // the staging file, then those the parsing threads wrote
  std::vector<StagedPiece> pieces;
  std::uint64_t end = 0;  // of the bytes written into the staging file
  std::vector<ingest_formats::DelimitedColumns::Column> columns;
  std::vector<arrow::DataTypePtr> types;
  arrow::SchemaPtr schema;
  std::string file_path;
  arrow::ArrayPtr paths;  // the path column of the most rows a piece holds
  std::size_t threads = 1;
  std::atomic<std::size_t> most_held{0};

  // Pieces written by the parsing threads, until add_piece takes them in file order
  // (a piece's `staged` mark is its place here plus one), and their files: each
  // thread takes a file no other thread is writing.
  std::mutex mutex;
  std::vector<std::optional<StagedPiece>> parsed;
  std::vector<std::size_t> free_parsed;
  std::deque<PieceFile> piece_files;  // files[i + 1] is piece_files[i]; a writer keeps its place
  std::vector<std::size_t> idle_files;

  ~StagedCells() {
    for (const auto& f : piece_files) {
      if (f.fd >= 0) ::close(f.fd);
    }
    std::error_code ec;
    for (std::size_t i = 1; i < files.size(); ++i) fs::remove(files[i], ec);  // best effort, as the staging file
  }
};

namespace {

// Reads staged pieces back a group at a time (one piece per thread), converting
// each into a batch of the projected columns; a group's batches are handed out
// before the next group is read.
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
    struct Run {
      std::vector<int> fds;
      std::size_t next_piece = 0;
      std::size_t rows = 0;
      std::deque<arrow::RecordBatchPtr> ready;
      ~Run() {
        for (int fd : fds) {
          if (fd >= 0) ::close(fd);
        }
      }
    };
    auto run = std::make_shared<Run>();
    for (const auto& file : cells_->files) {
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) engine::exec_err("cannot open the staging file: {}", std::strerror(errno));
      run->fds.push_back(fd);
    }
    auto self = std::static_pointer_cast<const CellsScanExec>(shared_from_this());
    return engine::make_stream(schema_, [self, run, context]() -> arrow::RecordBatchPtr {
      if (context) context->check_cancelled();
      const auto& limit = self->limit_;
      if (limit && run->rows >= *limit) return nullptr;
      if (run->ready.empty()) self->read_group(*run);
      if (run->ready.empty()) return nullptr;
      arrow::RecordBatchPtr b = std::move(run->ready.front());
      run->ready.pop_front();
      if (limit && run->rows + static_cast<std::size_t>(b->num_rows()) > *limit) {
        b = b->slice(0, static_cast<std::int64_t>(*limit - run->rows));
      }
      run->rows += static_cast<std::size_t>(b->num_rows());
      return b;
    });
  }

 private:
  template <class Run>
  void read_group(Run& run) const {
    const StagedCells& cells = *cells_;
    const std::size_t total = cells.pieces.size();
    const std::size_t first = run.next_piece;
    const std::size_t count = std::min(std::max<std::size_t>(cells.threads, 1), total - first);
    if (count == 0) return;
    run.next_piece += count;
    std::size_t held = cells.most_held.load();
    while (held < count && !cells_->most_held.compare_exchange_weak(held, count)) {
    }
    std::vector<arrow::RecordBatchPtr> batches(count);
    std::vector<std::exception_ptr> failures(count);
    auto work = [&](std::size_t k) {
      try {
        const StagedPiece& piece = cells.pieces[first + k];
        PieceMap map(run.fds.at(piece.file), piece);
        arrow::ArrayVector columns;
        for (int c : projection_) {
          const auto i = static_cast<std::size_t>(c);
          columns.push_back(
              staged_array(map, piece, cells.columns[i].field, cells.types[i], cells.paths, cells.file_path));
        }
        batches[k] = arrow::RecordBatch::make(schema_, std::move(columns), static_cast<std::int64_t>(piece.rows));
      } catch (...) {
        failures[k] = std::current_exception();
      }
    };
    {
      std::vector<std::jthread> workers;
      for (std::size_t k = 1; k < count; ++k) workers.emplace_back(work, k);
      work(0);
    }
    for (auto& f : failures) {
      if (f) std::rethrow_exception(f);
    }
    for (auto& b : batches) run.ready.push_back(std::move(b));
  }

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

void StagingFile::reset_cells() {
  cells_ = std::make_shared<StagedCells>();
  cells_->files.push_back(path_);
}

void StagingFile::write_parsed(CellPiece& piece) {
  StagedCells& cells = *cells_;
  std::size_t file;
  {
    std::lock_guard lock(cells.mutex);
    if (cells.idle_files.empty()) {
      fs::path p = path_;
      p += fmt::format(".{}", cells.piece_files.size() + 1);
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) throw base::Error::from(base::IoError::from_errno(errno));
      cells.files.push_back(std::move(p));
      cells.piece_files.push_back({fd, 0});
      cells.idle_files.push_back(cells.piece_files.size() - 1);
    }
    file = cells.idle_files.back();
    cells.idle_files.pop_back();
  }
  // Written without the lock: each thread into its own file.
  PieceFile& out = cells.piece_files[file];
  std::optional<StagedPiece> staged;
  std::exception_ptr failure;
  try {
    staged = write_piece(out.fd, piece, out.end);
    staged->file = file + 1;
  } catch (...) {
    failure = std::current_exception();
  }
  std::lock_guard lock(cells.mutex);
  cells.idle_files.push_back(file);
  if (failure) std::rethrow_exception(failure);
  std::size_t slot;
  if (cells.free_parsed.empty()) {
    slot = cells.parsed.size();
    cells.parsed.emplace_back();
  } else {
    slot = cells.free_parsed.back();
    cells.free_parsed.pop_back();
  }
  cells.parsed[slot] = std::move(staged);
  piece.staged = slot + 1;
}

void StagingFile::add_piece(CellPiece& piece) {
  StagedCells& cells = *cells_;
  if (piece.staged != 0) {
    // Written already by the thread that parsed it.
    std::lock_guard lock(cells.mutex);
    const std::size_t slot = piece.staged - 1;
    cells.pieces.push_back(std::move(*cells.parsed.at(slot)));
    cells.parsed[slot].reset();
    cells.free_parsed.push_back(slot);
    piece.staged = 0;
    return;
  }
  // The piece's own vectors are written as they are (gathered, not copied first).
  cells.pieces.push_back(write_piece(fd_, piece, cells.end));
}

void StagingFile::drop_pieces() {
  reset_cells();
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
    throw base::Error::from(base::IoError::from_errno(errno));
  }
}

std::size_t StagingFile::pieces() const { return cells_->pieces.size(); }

std::size_t StagingFile::most_pieces_held() const {
  return block_files_ ? block_files_->most_held.load() : cells_->most_held.load();
}

void StagingFile::adopt_cells(const ingest_formats::DelimitedColumns& layout, const std::string& path,
                              std::size_t threads) {
  StagedCells& cells = *cells_;
  if (cells.pieces.empty()) {
    CellPiece none;  // no pieces: a table of no rows
    add_piece(none);
  }
  arrow::FieldVector fields;
  for (const auto& c : layout.columns) {
    std::uint16_t seen = bit(CellPiece::Text);
    if (c.field >= 0) seen = static_cast<std::size_t>(c.field) < layout.seen.size() ? layout.seen[c.field] : 0;
    cells.types.push_back(cells_type(seen));
    fields.push_back(arrow::field(c.name, cells.types.back()));
  }
  cells.columns = layout.columns;
  cells.schema = arrow::schema(std::move(fields));
  cells.file_path = path;
  std::size_t most_rows = 0;
  for (const auto& p : cells.pieces) most_rows = std::max<std::size_t>(most_rows, p.rows);
  cells.paths = path_array(path, most_rows);
  cells.threads = std::max<std::size_t>(threads, 1);
  count_ = layout.rows;
}

void StagingFile::declare_columns(const std::vector<std::string>& order,
                                  const std::vector<std::pair<std::string, ingest_formats::ColumnKind>>& times) {
  using ingest_formats::ColumnKind;
  // By name (a wide sheet declares thousands of members), the last of a name standing.
  std::map<std::string_view, ColumnKind> by_name;
  for (const auto& [n, k] : times) by_name.insert_or_assign(n, k);
  for (const auto& name : order) {
    std::optional<ColumnKind> kind;
    if (auto t = by_name.find(name); t != by_name.end()) kind = t->second;
    auto [it, added] = times_.try_emplace(name, kind);
    if (added) declared_.push_back(name);
    if (added || !it->second) continue;
    if (!kind) {
      it->second.reset();
    } else if (*kind != *it->second) {
      // Timestamps with a zone beside those without are read in UTC; dates beside
      // timestamps stay text, as in one file.
      if (*kind == ColumnKind::Date || *it->second == ColumnKind::Date) {
        it->second.reset();
      } else {
        it->second = ColumnKind::ZonedTimestamp;
      }
    }
  }
}

void StagingFile::keep_text(const std::vector<std::string>& names) {
  StagedCells& cells = *cells_;
  if (!cells.schema) return;
  arrow::FieldVector fields;
  for (std::size_t i = 0; i < cells.columns.size(); ++i) {
    if (cells.columns[i].field >= 0 &&
        std::find(names.begin(), names.end(), cells.columns[i].name) != names.end()) {
      cells.types[i] = arrow::utf8();
    }
    fields.push_back(arrow::field(cells.columns[i].name, cells.types[i]));
  }
  cells.schema = arrow::schema(std::move(fields));
}

std::shared_ptr<engine::TableProvider> StagingFile::table() const {
  if (cells_->schema) return std::make_shared<CellsTable>(cells_);
  if (first_non_object_ != 0) base::fail("JSON: line {} is not an object", first_non_object_);
  // Declared members first, in their order, then the others as they came.
  std::vector<std::string> names;
  for (const auto& name : declared_) {
    if (kinds_.contains(name)) names.push_back(name);
  }
  for (const auto& name : order_) {
    if (!times_.contains(name)) names.push_back(name);
  }
  arrow::FieldVector fields;
  for (const auto& name : names) {
    const MemberKind& member = kinds_.at(name);
    const auto& kind = member.kind;
    arrow::DataTypePtr type = arrow::utf8();
    std::optional<ingest_formats::ColumnKind> time;
    if (auto t = times_.find(name); t != times_.end() && t->second) time = t->second;
    if (read_times_ && (member.times & bit(CellPiece::Text)) == 0 && member.times != 0) {
      time = ingest_formats::column_kind(member.times);
    }
    if (time && kind == Kind::Text) {
      using ingest_formats::ColumnKind;
      if (*time == ColumnKind::Date) type = arrow::date32();
      if (*time == ColumnKind::Timestamp) type = arrow::timestamp(arrow::TimeUnit::Microsecond);
      if (*time == ColumnKind::ZonedTimestamp) type = arrow::timestamp(arrow::TimeUnit::Microsecond, "UTC");
    }
    if (kind == Kind::Bool) type = arrow::boolean();
    if (kind == Kind::Int) type = arrow::int64();
    if (kind == Kind::Float) type = arrow::float64();
    if (kind == Kind::NumberList) type = arrow::list(arrow::field("item", arrow::float64(), true));
    if (kind == Kind::NumberList && staging_cells_ && target_ && member.list_size && !member.list_sizes_differ &&
        !member.list_nulls) {
      // Arrays of one length without nulls bound for a vector column of that length:
      // read into its type, as the insert's cast would make them.
      if (int i = target_->field_index(name); i >= 0) {
        const auto& to = target_->field(i)->type();
        if (to->id() == arrow::Type::FixedSizeList && static_cast<std::int64_t>(*member.list_size) == to->list_size() &&
            (to->value_field()->type()->id() == arrow::Type::Float32 ||
             to->value_field()->type()->id() == arrow::Type::Float64)) {
          type = to;
        }
      }
    }
    fields.push_back(arrow::field(name, type));
  }
  if (staging_cells_) {
    std::vector<CellsPiece> pieces;
    for (const auto& b : blocks_) pieces.push_back({b.cells, b.file, b.offset, b.size, b.rows, b.first_line});
    std::vector<fs::path> paths{path_};
    for (const auto& f : block_files_->files) paths.push_back(f.path);
    return std::make_shared<PiecesTable>(std::move(paths), block_files_,
                                         std::make_shared<const std::vector<CellsPiece>>(std::move(pieces)),
                                         arrow::schema(std::move(fields)));
  }
  return std::make_shared<StagedTable>(path_, arrow::schema(std::move(fields)));
}

}  // namespace zirodovodora_mcp::server
