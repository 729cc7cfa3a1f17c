// ingest_file of a folder: its regular files listed, read by their extensions and
// written into one table with one statement; a folder of text files chunked straight
// into columns.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ingest/file_ingest.h"
#include "ingest/file_source.h"
#include "ingest/staging.h"
#include "platform/arrow/array.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/record_batch.h"
#include "platform/base/confined_file.h"
#include "platform/base/error.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/runtime/request_token.h"
#include "platform/runtime/runtime.h"
#include "server/state.h"
#include "server/text_util.h"
#include "server/tools.h"

namespace zirodovodora_mcp::server {

namespace {

// Whether a file of this extension is cut into line chunks (the text route of
// stream_file_rows), given no extraction hook.
bool chunked_as_text(const std::string& ext) {
  return !(ext == "csv" || ext == "tsv" || ext == "psv" || ext == "jsonl" || ext == "ndjson" || ext == "pdf" ||
           ext == "xls" || ext == "xlsx" || ext == "xlsb" || ext == "ods" || ext == "json" ||
           image_media_type(ext) != nullptr || is_extracted_format(ext));
}

// Memory for one large column, mapped on its own and offered to the kernel as huge
// pages: on this machine's kind (a virtual machine) a fault per 4 KiB page of fresh
// memory costs about 25 us, and faulting a folder's text in page by page was the
// largest part of reading it.
class ColumnBytes {
 public:
  ColumnBytes() = default;
  ~ColumnBytes() { release(); }
  ColumnBytes(const ColumnBytes&) = delete;
  ColumnBytes& operator=(const ColumnBytes&) = delete;

  char* data() { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  void resize(std::size_t size) { size_ = size; }
  // Room for `more` bytes past size().
  void reserve_more(std::size_t more) {
    if (!grow(more)) base::fail("cannot map memory for a column of the folder: {}", std::strerror(errno));
  }
  // The same as a guess: without the memory the column grows when it must.
  void reserve_guess(std::size_t more) { grow(more); }
  void append(const void* bytes, std::size_t n) {
    reserve_more(n);
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }
  template <class T>
  void append_value(T value) {
    append(&value, sizeof value);
  }
  // The bytes as an Arrow buffer that owns the mapping.
  arrow::BufferPtr finish() {
    reserve_more(0);
    std::shared_ptr<void> owner(data_, [n = capacity_](void* p) { ::munmap(p, n); });
    auto buffer = std::make_shared<arrow::Buffer>(reinterpret_cast<const std::uint8_t*>(data_),
                                                  static_cast<std::int64_t>(size_), static_cast<std::int64_t>(capacity_),
                                                  std::move(owner));
    data_ = nullptr;
    size_ = capacity_ = 0;
    return buffer;
  }

 private:
  static constexpr std::size_t kHugePage = 2u << 20;
  static constexpr std::size_t kSmallest = 64u << 10;
  bool grow(std::size_t more) {
    if (capacity_ - size_ >= more) return true;
    std::size_t want = std::max({size_ + more, capacity_ + capacity_ / 2, kSmallest});
    // Small columns stay on small pages: a huge page would be resident whole.
    const std::size_t unit = want >= kHugePage / 2 ? kHugePage : kSmallest;
    want = (want + unit - 1) / unit * unit;
    void* p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    if (unit == kHugePage) ::madvise(p, want, MADV_HUGEPAGE);  // a hint: without it the pages are small
    if (size_ > 0) std::memcpy(p, data_, size_);
    release();
    data_ = static_cast<char*>(p);
    capacity_ = want;
    return true;
  }
  void release() {
    if (data_) ::munmap(data_, capacity_);
    data_ = nullptr;
  }
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The chunks of a folder's text files as the columns their rows give when staged
// (members in name order: chunk_index, content, end_line, path, start_line; numbers
// as Int64, text as Utf8), without a JSON value per chunk: each file is read straight
// into the content column, its line ends rewritten in place, its chunks recorded as
// offsets.
class ChunkColumns {
 public:
  // The most text one column holds (its offsets are 32-bit).
  static constexpr std::size_t kMaxContentBytes = std::numeric_limits<std::int32_t>::max();

  // Reserved for `content_bytes` of text and about `rows` chunks with `path_bytes` of
  // paths: the columns are mapped memory, so a generous guess costs no resident
  // pages, where growing a column copies it into freshly faulted ones.
  ChunkColumns(std::size_t content_bytes, std::size_t rows, std::size_t path_bytes) {
    content_.reserve_more(std::min(content_bytes, kMaxContentBytes));
    offsets_.reserve_guess((rows + 1) * sizeof(std::int32_t));
    path_offsets_.reserve_guess((rows + 1) * sizeof(std::int32_t));
    path_.reserve_guess(std::min(path_bytes, kMaxContentBytes));
    for (ColumnBytes* numbers : {&index_, &end_, &start_}) numbers->reserve_guess(rows * sizeof(std::int64_t));
    offsets_.append_value<std::int32_t>(0);
    path_offsets_.append_value<std::int32_t>(0);
  }

  // Reads the open file `fd` to its end and adds its chunks. Throws base::Error for
  // a read failure, text that is not UTF-8, or a line past the line bound.
  void add_file(int fd, const std::string& path, std::uint64_t chunk_size) {
    const std::size_t begin = content_.size();
    struct stat st;
    std::size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    bool longer = false;  // the file holds more than its size said
    for (;;) {
      // The rest of the file as its size says, and one byte more for its last line's
      // line feed. Its end is seen with the room there is (at least one byte): a
      // column reserved for the folder's sizes is not grown (copied) for that read
      // alone; a file that turns out longer reads on in larger steps.
      reserve((expected > 0 ? expected : longer ? 64u << 10 : 1) + 1);
      std::size_t room = content_.capacity() - content_.size() - 1;
      ssize_t n;
      do {
        n = ::read(fd, content_.data() + content_.size(), room);
      } while (n < 0 && errno == EINTR);
      if (n < 0) throw base::Error::from(base::IoError::from_errno(errno));
      if (n == 0) break;
      if (static_cast<std::size_t>(n) > expected) longer = true;
      content_.resize(content_.size() + static_cast<std::size_t>(n));
      expected = expected > static_cast<std::size_t>(n) ? expected - static_cast<std::size_t>(n) : 0;
    }
    std::string_view text(content_.data() + begin, content_.size() - begin);
    if (!is_valid_utf8(text)) throw base::Error(std::string(kNotText));
    ingest_formats::LineChunks chunks(static_cast<std::size_t>(chunk_size));
    std::size_t chunk_end = begin;
    auto emit = [&](const ingest_formats::LineChunks::Chunk& c) {
      chunk_end += c.bytes;
      index_.append_value(c.index);
      offsets_.append_value(static_cast<std::int32_t>(chunk_end));
      end_.append_value(static_cast<std::int64_t>(c.end_line));
      path_.append(path.data(), path.size());
      path_offsets_.append_value(static_cast<std::int32_t>(path_.size()));
      start_.append_value(static_cast<std::int64_t>(c.start_line));
      ++rows_;
    };
    std::size_t old_size = content_.size() - begin;
    std::size_t size = ingest_formats::normalize_lines(content_.data() + begin, old_size, [&](std::size_t, std::size_t length) {
      if (length > kMaxLineBytes) base::fail("a line is longer than {} bytes", kMaxLineBytes);
      if (auto c = chunks.add(length)) emit(*c);
    });
    if (size < old_size) std::memset(content_.data() + begin + size, 0, old_size - size);
    content_.resize(begin + size);
    if (auto c = chunks.finish()) emit(*c);
  }

  std::size_t rows() const { return rows_; }

  arrow::RecordBatchPtr finish() {
    auto schema = arrow::schema({arrow::field("chunk_index", arrow::int64()), arrow::field("content", arrow::utf8()),
                                 arrow::field("end_line", arrow::int64()), arrow::field("path", arrow::utf8()),
                                 arrow::field("start_line", arrow::int64())});
    const auto rows = static_cast<std::int64_t>(rows_);
    auto numbers = [&](ColumnBytes& values) {
      return arrow::make_array(arrow::ArrayData::make(arrow::int64(), rows, {nullptr, values.finish()}, 0));
    };
    auto text = [&](ColumnBytes& offsets, ColumnBytes& data) {
      if (path_.size() > kMaxContentBytes) base::fail("the folder's paths pass {} bytes", kMaxContentBytes);
      return arrow::make_array(arrow::ArrayData::make(arrow::utf8(), rows, {nullptr, offsets.finish(), data.finish()}, 0));
    };
    return arrow::RecordBatch::make(
        schema, {numbers(index_), text(offsets_, content_), numbers(end_), text(path_offsets_, path_), numbers(start_)},
        rows);
  }

 private:
  void reserve(std::size_t more) {
    if (content_.size() + more > kMaxContentBytes + 1) {
      base::fail("the folder's text passes {} bytes, the most one ingest of a folder takes", kMaxContentBytes);
    }
    content_.reserve_more(more);
  }

  // Every column's buffers: content_ and path_ hold the text, offsets_ and
  // path_offsets_ their 32-bit offsets, the others 64-bit numbers.
  ColumnBytes content_, offsets_, path_, path_offsets_, index_, end_, start_;
  std::size_t rows_ = 0;
};

// Calls `entry(name, status)` for each entry of the open directory `dir` but "." and
// "..", with the entry's own status (a link not followed), or null when it cannot be
// inspected (gone since the listing).
void list_folder(const base::FileHandle& dir, const std::function<void(std::string, const struct stat*)>& entry) {
  int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw base::Error::from(base::IoError::from_errno(errno));
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    int err = errno;
    ::close(fd);
    throw base::Error::from(base::IoError::from_errno(err));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> owned(stream, &::closedir);
  for (;;) {
    errno = 0;
    const struct dirent* d = ::readdir(stream);
    if (d == nullptr) {
      if (errno != 0) throw base::Error::from(base::IoError::from_errno(errno));
      return;
    }
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    bool known = ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    entry(std::move(name), known ? &st : nullptr);
  }
}

}  // namespace

json::Value ingest_folder_into(McpServer& server, const std::string& target, const FolderIngestRequest& request) {
  std::string folder = request.path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The folder's entries, by name; only regular files are read. The folder is
  // opened once and its files are opened in it: each is in the confined folder
  // itself, and a name turned into a link since the listing is refused, not followed.
  base::FileHandle dir;
  std::vector<std::string> names;
  std::map<std::string, std::uint64_t> sizes;
  std::size_t hidden = 0, folders = 0, links = 0, special = 0;
  try {
    dir = base::open_resolved_directory(request.resolved);
    list_folder(dir, [&](std::string name, const struct stat* st) {
      if (name.starts_with(".")) {
        ++hidden;
      } else if (st == nullptr) {
        ++special;  // gone since the listing, or not to be inspected: not read
      } else if (S_ISLNK(st->st_mode)) {
        ++links;
      } else if (S_ISDIR(st->st_mode)) {
        ++folders;
      } else if (S_ISREG(st->st_mode)) {
        sizes[name] = static_cast<std::uint64_t>(st->st_size);
        names.push_back(std::move(name));
      } else {
        ++special;
      }
    });
  } catch (const base::Error& e) {
    return tools::fail(fmt::format("Error reading folder '{}': {}", request.path, e.text()));
  }
  std::sort(names.begin(), names.end());
  std::string skipped;
  auto note = [&](std::size_t n, const char* one, const char* many) {
    if (n == 0) return;
    skipped += fmt::format("{}{} {}", skipped.empty() ? "" : ", ", n, n == 1 ? one : many);
  };
  note(hidden, "hidden entry", "hidden entries");
  note(folders, "subfolder", "subfolders");
  note(links, "link", "links");
  note(special, "special file", "special files");
  if (names.empty()) {
    return tools::fail(fmt::format("Folder '{}' holds no files to ingest{}.", request.path,
                                   skipped.empty() ? std::string() : " (not read: " + skipped + ")"));
  }

  auto fail_file = [&](const std::string& path, const std::string& text) {
    return tools::fail(fmt::format("Error reading '{}': {}; nothing was ingested from folder '{}'.", path, text, request.path));
  };
  auto in_folder = [](const std::string& at, const std::string& name) {
    return at == "/" ? "/" + name : at + "/" + name;
  };
  auto path_of = [&](const std::string& name) { return in_folder(folder, name); };
  auto open_file = [&](const std::string& name) {
    return base::open_file_in(dir, name, in_folder(request.resolved, name));
  };

  // Text files without embeddings (the usual folder of documents) are chunked
  // straight into columns, held in memory up to the bound of typed columns; other
  // folders are staged row by row.
  bool text_only = !request.embed && !request.hook;
  std::uint64_t text_bytes = 0;
  for (const auto& name : names) {
    if (!text_only) break;
    text_only = chunked_as_text(file_extension(name));
    text_bytes += sizes[name];
  }
  const std::uint64_t bound = max_columnar_file_bytes();
  if (text_only && (bound == 0 || text_bytes <= bound) && text_bytes + names.size() <= ChunkColumns::kMaxContentBytes) {
    // About two chunks for each chunk's worth of text (a chunk ends before the line
    // that would overfill it), and never more than one per byte and file.
    std::size_t rows = 0, path_bytes = 0;
    for (const auto& name : names) {
      const std::uint64_t size = sizes[name];
      const std::uint64_t chunks =
          std::min<std::uint64_t>(size + 1, size / std::max<std::uint64_t>(request.chunk_size, 1) * 2 + 2);
      rows += static_cast<std::size_t>(chunks);
      path_bytes += static_cast<std::size_t>(chunks) * path_of(name).size();
    }
    ChunkColumns columns(static_cast<std::size_t>(text_bytes + names.size()), rows, path_bytes);
    for (const auto& name : names) {
      const std::string path = path_of(name);
      try {
        base::FileHandle handle = open_file(name);
        columns.add_file(handle.fd(), path, request.chunk_size);
      } catch (const base::Error& e) {
        return fail_file(path, e.text());
      }
    }
    std::size_t count = 0;
    try {
      if (columns.rows() > 0) {
        auto [schema, bare] = split_qualified_name(target);
        try {
          server.current_session().sql("CREATE SCHEMA IF NOT EXISTS " + schema);
        } catch (const base::Error&) {
          // A missing schema shows in the insert.
        }
        arrow::RecordBatchPtr batch = columns.finish();
        auto rows = std::make_shared<engine::MemTable>(batch->schema(), std::vector<std::vector<arrow::RecordBatchPtr>>{{batch}});
        count = server.insert_from(target, nullptr, rows, columns.rows(), false);
      }
    } catch (const base::Error& e) {
      return tools::fail("Error ingesting file into " + target + ": " + e.text());
    }
    return tools::ok(fmt::format("Ingested {} records from {} file{} in folder '{}' into {}.{}", count, names.size(),
                                 names.size() == 1 ? "" : "s", request.path, target,
                                 skipped.empty() ? std::string() : " Not read: " + skipped + "."));
  }

  std::optional<StagingFile> staging;
  try {
    staging.emplace(server.warehouse_dir());
  } catch (const base::Error& e) {
    return tools::fail("Error ingesting file into " + target + ": " + e.text());
  }
  // A folder of JSON files types their members' dates and timestamps as one file does.
  if (std::all_of(names.begin(), names.end(), [](const std::string& name) { return json_file(name); })) {
    staging->read_times();
  }
  // The folder's delimited files make one table: each column name's cells are typed
  // over all of them (a column numeric in one file and text in another is text in
  // both, each cell as its file writes it). A file that cannot be surveyed keeps its
  // own kinds, and its fault shows when it is read.
  std::map<std::string, std::vector<std::uint16_t>> shared_kinds;
  if (!request.hook) {
    std::map<std::string, std::vector<std::string>> fields;
    std::map<std::string, std::vector<std::uint16_t>> own;
    std::map<std::string, std::uint16_t, std::less<>> by_name;
    for (const auto& name : names) {
      const std::string ext = file_extension(name);
      if (ext != "csv" && ext != "tsv" && ext != "psv") continue;
      try {
        base::FileHandle handle = open_file(name);
        SourceFile file(handle.proc_path());
        ingest_formats::DelimitedReader reader(
            {}, [&](char* buf, std::size_t cap) { return file.read_some(buf, cap); }, path_of(name), ext);
        std::vector<std::uint16_t> seen = reader.survey();
        std::vector<std::string>& named = fields[name];
        for (std::size_t i = 0; i < seen.size(); ++i) {
          named.push_back(reader.field_name(i));
          by_name[named.back()] |= seen[i];
        }
        own[name] = std::move(seen);
      } catch (const base::Error&) {
        // A cancelled call ends here; any other failure is read again below, where it
        // is answered.
        if (rt::current_cancelled()) throw;
      }
    }
    if (own.size() > 1) {
      for (const auto& [name, named] : fields) {
        std::vector<std::uint16_t>& kinds = shared_kinds[name];
        for (const auto& field : named) kinds.push_back(by_name.find(field)->second);
      }
    }
  }
  std::size_t staged = 0;
  std::size_t skipped_lines = 0;
  std::string first_skipped;
  // Each file's member order and its date and timestamp members, declared once all
  // are read: the dates and timestamps only when every file said which it holds.
  std::vector<StreamedRows> declared;
  bool all_declared = true;
  for (const auto& name : names) {
    FileIngestRequest file;
    file.path = path_of(name);
    file.chunk_size = request.chunk_size;
    file.embed = request.embed;
    file.hook = request.hook;
    if (auto shared = shared_kinds.find(name); shared != shared_kinds.end()) file.shared_kinds = shared->second;
    base::FileHandle handle;
    StreamedRows rows;
    try {
      handle = open_file(name);
      file.read_path = handle.proc_path();
      rows = stream_file_rows(file, [&](json::Value row) { staging->append(row); });
    } catch (const base::Error& e) {
      return fail_file(file.path, e.text());
    }
    if (rows.failure) {
      return tools::fail(fmt::format("{}; nothing was ingested from folder '{}'.", *rows.failure, request.path));
    }
    staged += rows.count;
    if (rows.skipped_lines > 0 && skipped_lines == 0) first_skipped = file.path + " " + rows.first_skipped;
    skipped_lines += rows.skipped_lines;
    if (rows.count == 0) continue;
    all_declared = all_declared && !rows.order.empty();
    StreamedRows& d = declared.emplace_back();
    d.order = std::move(rows.order);
    d.times = std::move(rows.times);
  }
  for (auto& d : declared) {
    if (!all_declared) d.times.clear();
    staging->declare_columns(d.order, d.times);
  }
  std::size_t count = 0;
  try {
    if (staged > 0) count = server.ingest_staged(target, *staging);
  } catch (const base::Error& e) {
    return tools::fail("Error ingesting file into " + target + ": " + e.text());
  }
  return tools::ok(fmt::format("Ingested {} records from {} file{} in folder '{}' into {}.{}{}", count,
                               names.size(), names.size() == 1 ? "" : "s", request.path, target,
                               skipped.empty() ? std::string() : " Not read: " + skipped + ".",
                               skipped_lines_note(skipped_lines, first_skipped)));
}
}  // namespace zirodovodora_mcp::server
