/*
 * Takes rows into temporary files and gives them back to the query engine as a table. Rows come
 * one at a time as JSON lines or, after `stage_cells`, also as blocks that threads write side by
 * side and `append_block` puts in order. On the way in, the kinds of each member's values are
 * gathered, and `table()` turns them into column types. Its scans parse a few batches ahead on the
 * CPU pool and hand them out in order. `finish` has to come before a scan, since the last rows
 * wait in memory until then. The files lie in a per-process directory guarded by a locked file.
 */
#include "ingest/staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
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

#include "ingest/pooled_array.h"
#include "ingest/record_columns.h"
#include "ingest/staged_cells.h"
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
#include "platform/runtime/request_token.h"
#include "platform/runtime/runtime.h"

namespace zirodovodora_mcp::server {

namespace fs = std::filesystem;

namespace {

// Links a lock file to its directory: `ProcessDir` adds the suffix to the directory's name and
// `clean_staging` cuts it off again, so both must use the same one.
constexpr std::string_view kLockSuffix = ".lock";

using ingest_formats::CellPiece;

// This process's directory under one staging root: the lock file stays open and
// locked while the process lives; the directory goes at exit.
class ProcessDir {
 public:
  // The lock file is made and locked before the directory, so the directory never stands without a
  // lock that tells its owner lives. A taken name leads to another try, up to 100.
  explicit ProcessDir(const fs::path& root) {
    // An error here is not looked at; when the root could not be made, the `open` below fails and
    // reports it.
    std::error_code ec;
    fs::create_directories(root, ec);
    base::Rng rng;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = fmt::format("{}-{:08x}", ::getpid(), static_cast<std::uint32_t>(rng.next_u64()));
      fs::path lock = root / (name + std::string(kLockSuffix));
      int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        // O_EXCL makes a name that is already there fail, so two processes never share a lock file
        // through this path; another random number is drawn.
        if (errno == EEXIST) continue;
        throw base::Error::from(base::IoError::from_errno(errno)).add_context("Failed to create the staging lock");
      }
      // The lock can be held at this moment by a `clean_staging` in another process that has just
      // found the file and may remove it, so this name is given up.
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
  // The lock is let go last, after the directory and the lock file are gone, so that no other
  // process starts cleaning the same directory meanwhile.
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

// Guards the map below. It is defined before `g_dirs_at_exit`, so it still exists when that
// object's destructor locks it.
std::mutex g_dirs_mu;
std::map<fs::path, std::unique_ptr<ProcessDir>>& process_dirs() {
  // The map itself is never deleted, so it can be used whatever the order in which static objects
  // are destroyed; `DirsAtExit` empties it, which runs the `ProcessDir` destructors.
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

// One directory per root, made at the first staging file under it and kept until exit. The
// reference returned stays good that long, as the `ProcessDir` is held by pointer and entries are
// only removed at exit.
const fs::path& process_dir(const std::string& warehouse) {
  fs::path root = staging_root(warehouse);
  std::lock_guard lock(g_dirs_mu);
  auto& dirs = process_dirs();
  auto it = dirs.find(root);
  if (it == dirs.end()) {
    // What killed processes left is cleared once per root, before this process makes its own
    // directory there. The mutex is held throughout, so a second thread waits and then finds the
    // entry.
    clean_staging(warehouse);
    it = dirs.emplace(root, std::make_unique<ProcessDir>(root)).first;
  }
  return it->second->dir();
}

}  // namespace

// An existing warehouse directory `/data/wh` gives `/data/wh/.staging`; an empty name, or one that
// is no local directory, gives a shared directory under the system's temporary one. The file
// system is asked at each call, so the answer changes once the directory appears.
fs::path staging_root(const std::string& warehouse) {
  std::error_code ec;
  if (!warehouse.empty() && fs::is_directory(warehouse, ec)) return fs::path(warehouse) / ".staging";
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "zirodovodora-mcp-staging";
}

// Works from the lock files, not the directories: `41-0000beef.lock` stands for the directory
// `41-0000beef`. A root that does not exist yet, or cannot be read, ends it silently, since there
// is nothing to clear.
void clean_staging(const std::string& warehouse) {
  fs::path root = staging_root(warehouse);
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!name.ends_with(kLockSuffix)) continue;
    // O_NOFOLLOW makes the open fail on a symbolic link that bears a lock's name, and the entry is
    // then passed over.
    int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // A lock that can be taken has no owner left (locks go with their process; this
    // process's own locks refuse a second open's lock too).
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code e2;
      fs::remove_all(root / name.substr(0, name.size() - kLockSuffix.size()), e2);
      // The lock file is the only lead to its directory, so it goes only when the directory did;
      // otherwise the next start tries again.
      if (!e2) fs::remove(it->path(), e2);
    }
    ::close(fd);
  }
}

// Creates the file at once, open for writing and readable by its owner alone; scans open it again
// by path.
StagingFile::StagingFile(const std::string& warehouse) {
  const fs::path& dir = process_dir(warehouse);
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  base::Rng rng;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".tmp";
    // `sizeof` counts the terminating zero of the array, so one is taken off to leave the 62
    // letters and digits.
    for (int i = 0; i < 6; ++i) name += kChars[rng.next_u64() % (sizeof(kChars) - 1)];
    name += ".json";
    fs::path p = dir / name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      path_ = p;
      // The size at which `append` writes the buffer out. A row is added whole before that check,
      // so the buffer may still grow past it.
      buffer_.reserve(8192);
      reset_cells();
      return;
    }
    if (errno != EEXIST) throw base::Error::from(base::IoError::from_errno(errno));
  }
  throw base::Error("too many temporary files exist");
}

// Scans open the file by its path when they are executed, so this object must live until then; a
// scan that already has it open can read on. Block files are not touched here: they go with the
// last holder of `block_files_`.
StagingFile::~StagingFile() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ec;
  fs::remove(path_, ec);  // best effort: the directory goes at exit or at the next start
}

void StagingFile::append(const json::Value& row) { append(row, json::to_compact(row)); }

// `text` must be the row on a single line, since one line feed is added after it and the readers
// split and count rows by line feeds.
void StagingFile::append(const json::Value& row, std::string_view text) {
  if (row.is_object()) {
    for (const auto& [name, value] : row.as_object()) {
      // The name is entered even when the value is null, so a member that is null in every row
      // still gets a column. `order_` keeps the names in the order they were first seen.
      auto [it, added] = kinds_.try_emplace(name);
      if (added) order_.push_back(name);
      if (value.is_null()) continue;
      Kind k = value.is_bool()         ? Kind::Bool
               : value.is_integer()    ? Kind::Int
               : value.is_float()      ? Kind::Float
               : is_number_list(value) ? Kind::NumberList
                                       : Kind::Text;
      MemberKind& member = it->second;
      // Once only Text has been seen, strings need no further look. After a date and then a number
      // both bits are set, and the Text bit keeps `table()` from taking a time type from these
      // bits.
      if (read_times_ && member.times != bit(CellPiece::Text)) {
        member.times |= value.is_string() ? bit(ingest_formats::time_kind(value.as_string())) : bit(CellPiece::Text);
      }
      member.add(k);
      if (k == Kind::NumberList) {
        const auto& items = value.as_array();
        const bool nulls = std::any_of(items.begin(), items.end(), [](const json::Value& v) { return v.is_null(); });
        // A list too long for 32 bits is cut to the largest count and marked as of differing
        // sizes, so `table()` never matches it to a column of fixed length.
        member.add_list(static_cast<std::uint32_t>(std::min<std::size_t>(items.size(), UINT32_MAX)),
                        items.size() > UINT32_MAX, nulls);
      }
    }
  } else if (first_non_object_ == 0) {
    // Counted from 1, as 0 means none: the third row is met with `count_` at 2 and gives 3. Only
    // the first such line is kept; the row is still written, and `table()` is what refuses it.
    first_non_object_ = count_ + 1;
  }
  buffer_ += text;
  buffer_ += '\n';
  ++count_;
  ++lines_rows_;
  // Checked after a whole row was added, so what is written out always ends at the end of a row.
  if (buffer_.size() >= 8192) {
    if (staging_cells_) {
      // With cells staged, the lines must also be entered in `blocks_` and `written_`, which
      // `write_all` alone does not do.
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
  // Held by the staging file, by its tables and by their scans alike, so the files stay on disk
  // until the last of them is gone.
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
    // The offset recorded for the next block. Only the writer that took this file out of `idle`
    // touches it, which is why it needs no lock.
    std::uint64_t end = 0;
  };
  fs::path base;
  std::mutex mutex;
  std::deque<File> files;  // block file k + 1 is files[k]; a writer keeps its place
  // Indexes into `files` that no writer holds. A new file is opened only when this is empty, so
  // there are as many files as there were writers at one time at most.
  std::vector<std::size_t> idle;
  // The most pieces a scan of the table held at once (read, or being read ahead).
  std::atomic<std::size_t> most_held{0};
};

// Call this before the first row is appended: lines written out earlier would be missing from
// `blocks_` and from `written_`, on which the offsets of later pieces rest. `target`, the schema
// the rows are bound for, may be null; `table()` then keeps the plain list types.
void StagingFile::stage_cells(const std::shared_ptr<const arrow::Schema>& target) {
  staging_cells_ = true;
  target_ = target;
  block_files_ = std::make_shared<BlockFiles>(path_);
}

// Writes the JSON lines buffered as a piece of lines (or onto the piece of lines
// just before them).
void StagingFile::flush_lines() {
  if (buffer_.empty()) return;
  // Written before it is entered, so a failed write leaves no piece that names bytes the file
  // lacks.
  write_all(buffer_);
  // Lines that follow straight on the last piece of lines make it longer, so a run of single rows
  // is one piece however often the buffer was written out. A block in between starts a new one.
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

// Several threads may call this at once, as they share only the block files. The rows do not
// belong to the table until `append_block` gets the result, and the order of those calls, not of
// the writes, is the order of the rows.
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
    // Any kind other than a string sets the Text bit, just as `append` does, so that a member
    // mixing dates and numbers is not read as dates.
    if ((m.kinds & ~(1u << RecordColumns::String)) != 0) member.times |= text;
    for (std::string_view v : m.strings) {
      // Text alone cannot turn into a time any more, so the rest of the strings are skipped.
      if (member.times == text) break;
      member.times |= bit(ingest_formats::time_kind(v));
    }
  }
  // Through the runtime's kept blocks, whose pages are mapped already.
  PooledArray<char> bytes;
  // The bytes are made before a file is taken, so a file is held only while it is written.
  cells.write_cells(bytes);
  BlockFiles& files = *block_files_;
  std::size_t k;
  {
    std::lock_guard lock(files.mutex);
    if (files.idle.empty()) {
      fs::path p = files.base;
      // Beside `x.json` the files are `x.json.b1`, `x.json.b2` and so on.
      p += fmt::format(".b{}", files.files.size() + 1);
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) throw base::Error::from(base::IoError::from_errno(errno));
      files.files.push_back({std::move(p), fd, 0});
      // Entered as idle only to be taken again just below, still under the lock, so no other
      // writer can get it first.
      files.idle.push_back(files.files.size() - 1);
    }
    k = files.idle.back();
    files.idle.pop_back();
  }
  BlockFiles::File& file = files.files[k];
  // The error is kept for a moment so that the file goes back to `idle` whether or not the write
  // worked; it is thrown on after that.
  std::exception_ptr failure;
  try {
    std::string_view data = view_of(bytes);
    while (!data.empty()) {
      // `write` may take fewer bytes than it was given, so it is called until none are left; a
      // signal that interrupts it is no failure.
      ssize_t n = ::write(file.fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw base::Error::from(base::IoError::from_errno(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    // 0 stands for the staging file itself, so block files count from 1, in the order `table()`
    // lists the paths.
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
  // Rows appended before this block may still be in the buffer; they must become a piece first, or
  // they would come after it.
  flush_lines();
  const std::uint16_t text = bit(CellPiece::Text);
  for (const auto& m : block.members) {
    // The block's findings are merged as `append` does row by row, so the column types do not
    // depend on which way the rows came.
    auto [it, added] = kinds_.try_emplace(m.name);
    if (added) order_.push_back(m.name);
    MemberKind& member = it->second;
    using V = RecordColumns::ValueKind;
    // One member can hold several kinds within a block, so each bit that is set is added. Strings
    // and composite values both count as text.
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

// Rows below the 8192 byte mark are still in memory until this call. `table()` does not write them
// out, so a scan made without it would miss them.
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

// Writes everything or throws. `written_` is left alone; `flush_lines` moves it on after this
// returns.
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
    // The text handed out last is dropped only now, which is what keeps the caller's view good
    // between calls. What follows it, often part of a line, moves to the front.
    buffer_.erase(0, used_);
    used_ = 0;
    count = 0;
    // A place in the buffer rather than a pointer, since `fill` may move the buffer's memory.
    std::size_t pos = 0;
    while (count < want) {
      const void* nl = pos < buffer_.size() ? std::memchr(buffer_.data() + pos, '\n', buffer_.size() - pos) : nullptr;
      if (nl == nullptr) {
        // The text read is joined to the unfinished line and the search starts again from that
        // line's beginning, so a line may be longer than one block read.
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
    // Stops right after the last line wanted; blank lines behind it are left for the next call. At
    // the end of the file, blank lines alone give a text with a `count` of 0.
    used_ = pos;
    return std::string_view(buffer_).substr(0, pos);
  }
  // Lines handed out so far.
  std::size_t line_number() const { return line_; }

 private:
  static bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }
  // Adds up to 1 MiB to the buffer and returns false when nothing was left. A short read at the
  // end also sets the stream's fail state, so the count of bytes decides, and only `bad` is an
  // error.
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
  // Blank lines count here too, so that messages give the line's place in the file.
  std::size_t line_ = 0;
};

// A text column of dates or timestamps as the column of `field`'s type.
arrow::ArrayPtr read_times(const arrow::Array& text, const arrow::Field& field, std::size_t first_line) {
  // The cast is not checked: the column must have been built as text, which the cell schema sees
  // to for each date and timestamp.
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
        // The message names the first line of the batch, as the cells do not keep which line each
        // came from.
        engine::exec_err("JSON: member {} is not a date in line {} or after", field.name(), first_line);
      }
      static_cast<arrow::Date32Builder&>(*builder).append(days);
    } else {
      std::int64_t micros = 0;
      // Microseconds, the unit `table()` gives to its timestamp columns.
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
  // Two objects on one line would parse well but give more rows than lines, and the line numbers
  // and the limit both count on one row a line.
  if (cells.rows() != n) engine::exec_err("JSON: the lines from line {} hold other than one value each", first_line);
  std::vector<arrow::RecordBatchPtr> built;
  try {
    built = cells.batches(cell_schema, n);
  } catch (const base::Error& e) {
    engine::exec_err("JSON: in the lines from line {}: {}", first_line, e.what());
  }
  // The batch size asked for is the number of rows, so they must come back as one batch.
  if (built.size() != 1) engine::internal_err("staged lines gave {} batches", built.size());
  arrow::ArrayVector columns = built.front()->columns();
  for (int c = 0; c < schema->num_fields(); ++c) {
    const auto& f = schema->field(c);
    if (f->type()->id() == arrow::Type::Date32 || f->type()->id() == arrow::Type::Timestamp) {
      // Both schemas have the same fields in the same places, so `c` finds the text column and the
      // type it is to have.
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
    // The plan has no children to replace, so a plain copy will do.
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
    // The file is opened here, so one that is missing fails at once and not at the first batch.
    // Each execution has its own state and can read the file from the start.
    auto state = std::make_shared<State>(path_);
    // At least 1, since a batch size of 0 would ask for no lines and the stream would end with no
    // rows.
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
              // With a limit of 10000 and batches of 8192, the second batch asks for only 1808
              // lines and no third one is read.
              want = std::min(want, *limit - state->handed);
            }
            // Must be taken before `next`, which moves the line count past the batch.
            const std::size_t first_line = state->lines.line_number() + 1;
            std::size_t n = 0;
            // A copy, because the view from `next` lasts only until the next call, while the task
            // may still be parsing then.
            auto text = std::make_shared<std::string>(state->lines.next(want, n));
            // Covers the end of the file and a rest of blank lines alike.
            if (n == 0) break;
            state->handed += n;
            auto read = [text, n, first_line, schema, cell_schema] {
              return staged_batch(*text, n, first_line, schema, cell_schema);
            };
            // The lines are cut here, one batch after another; only the parsing runs on the pool.
            // Taking from the front of this queue keeps the order whichever task ends first.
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
  // `file_schema_` narrowed to `projection_`: the columns this scan hands out.
  arrow::SchemaPtr schema_;
  engine::PlanProperties props_;
};

// A piece of a staging file of record cells (StagingFile::stage_cells): record cells,
// or JSON lines.
struct CellsPiece {
  bool cells = false;
  // 0 is the staging file and k + 1 is block file k, an index into the scan's paths and open
  // files.
  std::size_t file = 0;  // of the scan's files
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::size_t rows = 0;
  // Counted from 1 over the whole staging; used for messages only.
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
    // `pread` is given its own offset and moves no shared position, so tasks can read different
    // pieces through one descriptor at the same time.
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(piece.offset + got));
    if (n < 0 && errno == EINTR) continue;
    // 0 bytes before the piece is complete means the file ends too early, so it is reported and
    // not tried again.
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
  // The raw bytes are let go before the columns are built, so that the piece is not held in one
  // more form than needed.
  bytes = PooledArray<char>();
  // The count noted when the block was staged; it also set the line numbers of the pieces after
  // it, so the two must agree.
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
    // Moves on by each batch, so that a bad date in a later batch is reported near its own line
    // and not at the start of the piece.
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
    // Shared by the stream and its tasks: when the stream is dropped early, a task still reading
    // keeps the descriptors open until it ends.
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
      // Kept in the order of `paths_`, which `piece.file` indexes. Each descriptor has its owner
      // at once, so when a later open throws, the earlier ones are closed.
      state->files->fds.push_back(fd);
    }
    const std::size_t batch_size = std::max<std::size_t>(context ? context->batch_size() : 8192, 1);
    // Between 1 and 4, counted in pieces here: a piece may hold many batches, and it is read
    // whole.
    const std::size_t most_ahead = std::clamp<std::size_t>(rt::available_parallelism(), 1, 4);
    auto schema = schema_;
    auto cell_schema = cells_schema_of(*schema_);
    auto pieces = pieces_;
    auto limit = limit_;
    // Keeps the block files from being removed while the stream lives, and holds the counter
    // raised below.
    auto held = block_files_;
    return engine::make_stream(
        schema_,
        [state, pieces, schema, cell_schema, limit, batch_size, most_ahead, context, held]() -> arrow::RecordBatchPtr {
          if (context) context->check_cancelled();
          if (limit && state->rows >= *limit) return nullptr;
          // A loop, since a piece may yield no batch at all; the next one is then tried.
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
            // Raises the highest count seen without a lock, as several scans may do so at once.
            // When the exchange fails, `most` is loaded anew: if another scan has stored 4
            // meanwhile and this one holds 4, the loop ends.
            while (most < state->ahead.size() && !held->most_held.compare_exchange_weak(most, state->ahead.size())) {
            }
            if (state->ahead.empty()) return nullptr;
            auto next = std::move(state->ahead.front());
            state->ahead.pop_front();
            for (auto& b : next.join()) state->ready.push_back(std::move(b));
          }
          arrow::RecordBatchPtr b = std::move(state->ready.front());
          state->ready.pop_front();
          // The last batch is cut to fit: with a limit of 10000 and 8192 rows handed out, a
          // further batch of 8192 keeps its first 1808 rows.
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

// The table over staged pieces of cells and lines. It works on the list of pieces as it was when
// the table was made. The filters given to `scan` are not applied, so its rows come unfiltered.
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

// The table over a staging file that holds JSON lines only. It knows just the path and does not
// keep the file alive; as with the pieces, filters are not applied in `scan`.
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

// Without `stage_cells` there are no block files, and the count is that of the delimited text's
// scans.
std::size_t StagingFile::most_pieces_held() const {
  return block_files_ ? block_files_->most_held.load() : cells_->most_held.load();
}


std::size_t StagingFile::count() const {
  // A file read only once has no count of its rows until a scan has gone through all of it; until
  // then `rows_read` is 0 and `count_` is given.
  const std::size_t read = cells_->once ? cells_->rows_read.load() : 0;
  return read > 0 ? read : count_;
}

// May be called several times, and the calls are merged: a name keeps its place from the first
// call, and a time kind stays only as long as the calls agree on one.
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
    // A name that has lost its time kind, or never had one, stays without it whatever a later call
    // declares.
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

// Has an effect only on delimited text, where the schema is known already; with JSON rows there is
// none and the call returns at once.
void StagingFile::keep_text(const std::vector<std::string>& names) {
  StagedCells& cells = *cells_;
  if (!cells.schema) return;
  arrow::FieldVector fields;
  for (std::size_t i = 0; i < cells.columns.size(); ++i) {
    // Columns whose `field` is below 0 keep their type even when their name is listed;
    // `mark_text_fields` passes over them too.
    if (cells.columns[i].field >= 0 &&
        std::find(names.begin(), names.end(), cells.columns[i].name) != names.end()) {
      cells.types[i] = arrow::utf8();
      // `forced_text` may be shorter than the columns, so the index is checked first.
      if (i < cells.forced_text.size()) cells.forced_text[i] = true;
    }
    fields.push_back(arrow::field(cells.columns[i].name, cells.types[i]));
  }
  cells.schema = arrow::schema(std::move(fields));
  // Must come after the types are changed, as the marks are worked out from them.
  cells.mark_text_fields();
}

// Column types are settled here from all rows taken so far. With cells staged, the pieces are
// listed at this moment, so rows added later are not in a table made before.
std::shared_ptr<engine::TableProvider> StagingFile::table() const {
  if (cells_->schema) return cells_table(cells_);
  if (first_non_object_ != 0) base::fail("JSON: line {} is not an object", first_non_object_);
  // Declared members first, in their order, then the others as they came.
  std::vector<std::string> names;
  for (const auto& name : declared_) {
    // A member that was declared but came in no row gets no column.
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
    // What the values themselves showed goes before what was declared, but only when each of them
    // read as a time. `times` is 0 when there was no value to judge by.
    if (read_times_ && (member.times & bit(CellPiece::Text)) == 0 && member.times != 0) {
      time = ingest_formats::column_kind(member.times);
    }
    // A time type is made only from strings: a member declared as a date whose values are all
    // integers becomes an int64 column.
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
    // For a vector column of length 384, lists that all have 384 numbers take the column's own
    // type; a single list of 383, or one with a null in it, leaves the member a list of float64.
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
    // Puts block file k at place k + 1, as `stage_block` numbered them. The list is read without
    // its mutex, so calls to `stage_block` must have ended by now.
    for (const auto& f : block_files_->files) paths.push_back(f.path);
    return std::make_shared<PiecesTable>(std::move(paths), block_files_,
                                         std::make_shared<const std::vector<CellsPiece>>(std::move(pieces)),
                                         arrow::schema(std::move(fields)));
  }
  return std::make_shared<StagedTable>(path_, arrow::schema(std::move(fields)));
}

}  // namespace zirodovodora_mcp::server
