#include "ingest/file_ingest.h"
#include "platform/runtime/request_token.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "ingest/documents.h"
#include "ingest/file_source.h"
#include "ingest/ingest_formats.h"
#include "ingest/pooled_array.h"
#include "ingest/record_columns.h"
#include "ingest/staging.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"
#include "platform/base/confined_file.h"
#include "platform/base/error.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/json/reader.h"
#include "platform/json/stream.h"
#include "platform/runtime/memory.h"
#include "platform/runtime/runtime.h"
#include "server/embedding.h"
#include "server/line_reader.h"
#include "server/state.h"
#include "server/text_util.h"
#include "server/tools.h"

namespace zirodovodora_mcp::server {

namespace fs = std::filesystem;

SourceFile::SourceFile(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) throw base::Error::from(base::IoError::from_errno(EISDIR));
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw base::Error::from(base::IoError::from_errno(errno));
  lines_.emplace(fd_, kReadBytes, kMaxLineBytes);
  // The request's progress counts the bytes read, out of the file's size.
  progress_ = rt::current_progress();
  struct stat st {};
  if (progress_ != nullptr && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    progress_->add_total(static_cast<std::uint64_t>(st.st_size));
  }
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool SourceFile::next(std::string_view& line) {
  std::optional<std::string_view> next = lines_->next();
  if (!next) return false;
  if (progress_ != nullptr) progress_->add(next->size());
  line = without_line_end(*next);
  return true;
}

std::size_t SourceFile::read_some(char* buf, std::size_t cap) {
  ssize_t n;
  do {
    n = ::read(fd_, buf, cap);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw base::Error::from(base::IoError::from_errno(errno));
  if (progress_ != nullptr) progress_->add(static_cast<std::uint64_t>(n));
  return static_cast<std::size_t>(n);
}

namespace {

std::string read_bytes(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) throw base::Error::from(base::IoError::from_errno(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::Error::from(base::IoError::from_errno(errno == 0 ? ENOENT : errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw base::Error::from(base::IoError::from_errno(EIO));
  return ss.str();
}

// The bytes of a file as read, checked to be UTF-8 as they come: a sequence cut by
// the end of one read is checked with the bytes of the next. Throws the failure of a
// file that is not text when the bytes are not UTF-8.
class Utf8Reads {
 public:
  explicit Utf8Reads(SourceFile& file) : file_(file) {}

  std::size_t read(char* buf, std::size_t cap) {
    std::size_t n = file_.read_some(buf, cap);
    if (n == 0) {
      if (!tail_.empty()) not_text();
      return 0;
    }
    std::string_view got(buf, n);
    std::size_t from = 0;
    if (!tail_.empty()) {
      // The rest of the sequence the last read cut.
      from = std::min(n, sequence_length(tail_[0]) - tail_.size());
      tail_.append(buf, from);
      if (tail_.size() < sequence_length(tail_[0])) return n;
      if (!is_valid_utf8(tail_)) not_text();
      tail_.clear();
    }
    std::size_t cut = n;
    for (std::size_t back = 1; back <= 3 && back <= n - from; ++back) {
      const auto c = static_cast<unsigned char>(got[n - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte
      if (sequence_length(got[n - back]) > back) cut = n - back;
      break;
    }
    if (!is_valid_utf8(got.substr(from, cut - from))) not_text();
    tail_.assign(got.substr(cut));
    return n;
  }

  // Reads the rest of the file, checking it.
  void drain() {
    std::string rest(256u << 10, '\0');
    while (read(rest.data(), rest.size()) > 0) {
    }
  }

 private:
  static std::size_t sequence_length(char lead) {
    const auto c = static_cast<unsigned char>(lead);
    return c >= 0xF0 && c <= 0xF7 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC0 && c <= 0xDF ? 2 : 1;
  }
  [[noreturn]] static void not_text() { throw base::Error(std::string(kNotText)); }

  SourceFile& file_;
  std::string tail_;
};

// Packs lines into chunks as they come, by the rule of ingest_formats::LineChunks,
// each chunk a row with path, chunk_index, start_line, end_line and content.
class LineChunker {
 public:
  LineChunker(const std::string& path, std::uint64_t chunk_size, const RowSink& sink)
      : path_(path), sink_(sink), chunks_(static_cast<std::size_t>(chunk_size)) {}

  void add(std::string_view line) {
    if (auto c = chunks_.add(line.size())) emit(*c);
    chunk_.append(line);
    chunk_ += '\n';
  }
  void finish() {
    if (auto c = chunks_.finish()) emit(*c);
  }

 private:
  void emit(const ingest_formats::LineChunks::Chunk& c) {
    json::Value row;
    row["path"] = path_;
    row["chunk_index"] = c.index;
    row["start_line"] = c.start_line;
    row["end_line"] = c.end_line;
    row["content"] = std::move(chunk_);
    chunk_.clear();
    sink_(std::move(row));
  }

  const std::string& path_;
  const RowSink& sink_;
  ingest_formats::LineChunks chunks_;
  std::string chunk_;
};

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void embed_content(json::Value& row, std::string_view text) {
  if (auto v = fetch_embedding(text)) row["embedding"] = vector_text(*v);
}

}  // namespace

const char* image_media_type(std::string_view ext) {
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  return nullptr;
}

bool is_extracted_format(std::string_view ext) {
  for (std::string_view e : {"csv", "tsv", "psv", "xml", "zip", "zst", "zstd", "docx", "pptx"}) {
    if (ext == e) return true;
  }
  return false;
}

// A JSON or JSON Lines file, by its name.
bool json_file(const std::string& path) {
  const std::string ext = file_extension(path);
  return ext == "json" || ext == "jsonl" || ext == "ndjson";
}

std::string file_extension(std::string_view path) {
  std::string name = fs::path(std::string(path)).filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::string();
  // Unicode lower case of an extension: ASCII covers the extensions routed here.
  return ascii_lower(name.substr(dot + 1));
}

std::vector<json::Value> chunk_lines(std::string_view text, const std::string& path, std::uint64_t chunk_size) {
  std::string lines(text);
  lines.push_back('\0');  // room for a last line's line feed
  std::vector<json::Value> rows;
  ingest_formats::LineChunks chunks(static_cast<std::size_t>(chunk_size));
  std::size_t begin = 0;
  auto emit = [&](const ingest_formats::LineChunks::Chunk& c) {
    json::Value row;
    row["path"] = path;
    row["chunk_index"] = c.index;
    row["start_line"] = c.start_line;
    row["end_line"] = c.end_line;
    row["content"] = lines.substr(begin, c.bytes);
    rows.push_back(std::move(row));
    begin += c.bytes;
  };
  std::size_t size = ingest_formats::normalize_lines(lines.data(), text.size(), [&](std::size_t, std::size_t length) {
    if (auto c = chunks.add(length)) emit(*c);
  });
  lines.resize(size);
  if (auto c = chunks.finish()) emit(*c);
  return rows;
}

std::string record_embedding_text(const json::Value& row) {
  if (!row.is_object()) return std::string();
  if (const json::Value* c = row.find("content"); c && c->is_string()) return c->as_string();
  std::string out;
  for (const auto& [key, value] : row.as_object()) {
    if (key == "embedding" || key == "path") continue;
    std::string piece;
    if (value.is_number()) {
      piece = json::to_compact(value);
    } else if (value.is_string() && !trim_view(value.as_string()).empty()) {
      piece = value.as_string();
    } else {
      continue;
    }
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

namespace {

// Adds to `order` the members of a record not met before (`known`), in the order its
// text `text` writes them (a JSON object's members are kept sorted by name).
void note_members(const json::Value& row, std::string_view text, std::set<std::string, std::less<>>& known,
                  std::vector<std::string>& order) {
  if (!row.is_object()) return;
  bool fresh = false;
  for (const auto& [name, value] : row.as_object()) fresh = fresh || !known.contains(name);
  if (!fresh) return;
  try {
    json::Reader r(text, false);
    r.begin_object("an object");
    while (auto key = r.next_key()) {
      if (known.insert(*key).second) order.push_back(std::move(*key));
      r.skip_value();
    }
  } catch (const base::Error&) {
    // The text read as the value already: nothing is left to note.
  }
  for (const auto& [name, value] : row.as_object()) {
    if (known.insert(name).second) order.push_back(name);
  }
}

// Top-level members written as the integer -0, which JSON reading holds as the float
// -0.0, made the integer 0: as a number column of integers, not one of floats.
// Whether it changed any.
bool integer_zeros(json::Value& row, std::string_view text) {
  if (!row.is_object()) return false;
  bool any = false;
  for (const auto& [name, value] : row.as_object()) {
    any = any || (value.is_float() && value.as_double() == 0 && std::signbit(value.as_double()));
  }
  if (!any) return false;
  try {
    json::Reader r(text, false);
    r.begin_object("an object");
    while (auto key = r.next_key()) {
      const std::size_t from = (r.peek(), r.offset());
      r.skip_value();
      if (text.substr(from, r.offset() - from) == "-0") row[*key] = json::Value(std::uint64_t{0});
    }
  } catch (const base::Error&) {
    // The text read as the value already.
  }
  return true;
}

// A .json file read a record at a time: the elements of its top-level array, or its
// one object, each handed on as it is read. A file that does not parse, or holds a
// lone number or text, is a failure that says so: answering "0 records" would hide
// that nothing of it was read. A file that is not UTF-8 says that first, wherever its
// JSON fails (as when the file is checked whole before it is read).
void stream_json_rows(const std::string& source, const std::string& path, StreamedRows& out,
                      const std::function<void(json::Value)>& emit) {
  SourceFile file(source);
  Utf8Reads bytes(file);
  json::DocumentStream document([&](char* buf, std::size_t cap) { return bytes.read(buf, cap); });
  std::set<std::string, std::less<>> known;
  try {
    if (document.peek() == '[') {
      document.begin_array();
      json::Value row;
      std::string_view text;
      while (document.next(row, &text)) {
        note_members(row, text, known, out.order);
        integer_zeros(row, text);
        emit(std::move(row));
      }
      document.finish();
      return;
    }
    json::Value v = document.read_value();
    document.finish();
    if (v.is_object()) {
      emit(std::move(v));
      return;
    }
    out.failure = fmt::format(
        "Error reading JSON from '{}': its top level is {}; ingest_file takes a JSON array of records or one "
        "object (a .jsonl file takes one value per line)",
        path, v.is_null() ? "null" : v.is_bool() ? "a Boolean" : v.is_number() ? "a number" : "a text");
  } catch (const base::Error& e) {
    if (e.find<json::JsonError>() == nullptr) throw;
    bytes.drain();
    out.failure = fmt::format("Error reading JSON from '{}': {}", path, e.text());
  }
}

// A file's bytes as a file of their own, in memory: read through its /proc path.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view bytes) {
    fd_ = ::memfd_create("ingest-member", MFD_CLOEXEC);
    if (fd_ < 0) throw base::Error::from(base::IoError::from_errno(errno));
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw base::Error::from(base::IoError::from_errno(n < 0 ? errno : EIO));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
};

// Whether an archive member of this extension is read here, as the file alone is,
// rather than by the format readers (which chunk it as text).
bool member_read_as_file(std::string_view ext) {
  return ext == "json" || ext == "jsonl" || ext == "ndjson" || ext == "pdf" || ext == "xls" || ext == "xlsx" ||
         ext == "xlsb" || ext == "ods" || image_media_type(ext) != nullptr;
}

// An archive member read as the file alone would be (stream_file_rows), its lines
// that are not JSON counted into `into`. Throws the failure the file alone answers.
ingest_formats::MemberRecords member_records(std::string_view bytes, const std::string& name,
                                             std::uint64_t chunk_size, FileRows& into) {
  MemoryFile file(bytes);
  FileIngestRequest member;
  member.path = name;
  member.read_path = file.path();
  member.chunk_size = chunk_size;
  ingest_formats::MemberRecords out;
  StreamedRows rows = stream_file_rows(member, [&](json::Value row) { out.records.push_back(std::move(row)); });
  if (rows.failure) throw base::Error(*rows.failure);
  if (rows.first_non_object_line != 0) base::fail("JSON: line {} of {} is not an object", rows.first_non_object_line, name);
  for (std::size_t i = 0; i < out.records.size(); ++i) {
    if (!out.records[i].is_object()) base::fail("JSON: element {} of {} is not an object", i + 1, name);
  }
  if (rows.skipped_lines > 0 && into.skipped_lines == 0) into.first_skipped = name + " " + rows.first_skipped;
  into.skipped_lines += rows.skipped_lines;
  out.order = std::move(rows.order);
  return out;
}

// The formats read whole.
FileRows whole_file_rows(const FileIngestRequest& request, const std::string& ext) {
  FileRows out;
  const std::string& path = request.path;
  const std::string& source = request.read_path.empty() ? path : request.read_path;

  if (ext == "pdf") {
    std::string text;
    try {
      text = ingest_formats::pdf_text(source);
    } catch (const base::Error& e) {
      out.failure = fmt::format("Error extracting text from PDF '{}': {}", path, e.text());
      return out;
    }
    out.rows = chunk_lines(text, path, request.chunk_size);
    for (auto& row : out.rows) {
      row["format"] = "pdf";
      if (request.embed) embed_content(row, row.find("content")->as_string());
    }
    return out;
  }
  if (ext == "xls" || ext == "xlsx" || ext == "xlsb" || ext == "ods") {
    std::vector<ingest_formats::Sheet> sheets;
    try {
      sheets = ingest_formats::read_workbook(source, ext);
    } catch (const base::Error& e) {
      out.failure = fmt::format("Error opening spreadsheet '{}': {}", path, e.text());
      return out;
    }
    std::vector<std::string> texts;
    out.rows = ingest_formats::sheet_records(sheets, request.embed ? &texts : nullptr);
    // The sheet and row first, then each sheet's columns in their order.
    std::set<std::string> named;
    for (const auto& sheet : sheets) {
      if (sheet.width == 0 || sheet.cells.empty()) continue;
      if (out.order.empty()) out.order = {"sheet", "row_index"};
      for (auto& name : ingest_formats::sheet_headers(sheet)) {
        if (named.insert(name).second) out.order.push_back(std::move(name));
      }
    }
    for (std::size_t r = 0; r < texts.size(); ++r) {
      std::string_view t = trim_view(texts[r]);
      if (!t.empty()) embed_content(out.rows[r], t);
    }
    if (out.rows.empty()) {
      for (const auto& sheet : sheets) {
        if (sheet.width == 0 || sheet.cells.empty()) continue;
        out.columns = {"sheet", "row_index"};
        for (auto& name : ingest_formats::sheet_headers(sheet)) out.columns.push_back(std::move(name));
        break;
      }
    }
    return out;
  }
  if (const char* media = image_media_type(ext)) {
    std::string bytes;
    try {
      bytes = read_bytes(source);
    } catch (const base::Error& e) {
      out.failure = fmt::format("Error reading image '{}': {}", path, e.text());
      return out;
    }
    std::string encoded = base64(bytes);
    json::Value row;
    row["path"] = path;
    row["format"] = ext;
    row["content"] = std::string("data:") + media + ";base64," + encoded;
    row["size_bytes"] = static_cast<std::uint64_t>(bytes.size());
    if (request.embed) {
      if (auto v = fetch_image_embedding(encoded)) row["embedding"] = vector_text(*v);
    }
    out.rows.push_back(std::move(row));
    return out;
  }
  if (is_extracted_format(ext) || request.hook) {
    std::string bytes = read_bytes(source);
    try {
      // The columns in the order the file gives them, as of a file read alone (an
      // archive's members' header orders among them).
      // An archive's members of the formats read here are read as the file alone is.
      ingest_formats::MemberReader members = [&](std::string_view member, const std::string& name,
                                                 const std::string& member_ext)
          -> std::optional<ingest_formats::MemberRecords> {
        // (A compressed member, `x.json.zst`, is read by its inner extension as text.)
        if (!member_read_as_file(member_ext) || file_extension(name) != member_ext) return std::nullopt;
        return member_records(member, name, request.chunk_size, out);
      };
      out.rows = ingest_formats::extract_records_in_order(
          bytes, path, ext, static_cast<std::size_t>(request.chunk_size), request.hook, out.order, members);
    } catch (const base::Error& e) {
      out.failure = fmt::format("Error extracting records from '{}': {}", path, e.text());
      return out;
    }
    if (request.embed) {
      for (auto& row : out.rows) {
        if (!row.is_object()) continue;
        std::string text = trim_text(record_embedding_text(row));
        if (!text.empty()) embed_content(row, text);
      }
    }
    return out;
  }
  return out;
}

// Creates `target` with the columns as text when no table of that name can be read;
// false when one exists. The columns come in the order given, once each.
bool create_empty_table(McpServer& server, const std::string& target, const std::vector<std::string>& columns) {
  try {
    server.current_session().sql("SELECT * FROM " + target + " LIMIT 0");
    return false;
  } catch (const base::Error&) {
    // No such table: made below.
  }
  std::set<std::string> named;
  std::string list;
  for (const auto& name : columns) {
    if (!named.insert(name).second) continue;
    if (!list.empty()) list += ", ";
    list += quote_ident(name) + " VARCHAR";
  }
  auto [schema, bare] = split_qualified_name(target);
  try {
    server.current_session().sql("CREATE SCHEMA IF NOT EXISTS " + schema);
  } catch (const base::Error&) {
    // A missing schema shows in the statement below.
  }
  server.current_session().sql("CREATE TABLE " + target + " (" + list + ")");
  return true;
}

}  // namespace

namespace {

// A size setting in megabytes, as bytes; `fallback` MB when unset or not a number.
std::uint64_t env_megabytes(const char* name, std::uint64_t fallback) {
  std::uint64_t mb = fallback;
  if (auto v = env_text(name)) {
    std::string t = trim_text(*v);
    if (!t.empty() && t.size() <= 12 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      mb = std::stoull(t);
    }
  }
  return mb << 20;
}

}  // namespace

std::uint64_t max_whole_file_bytes() { return env_megabytes("ROZU_INGEST_MAX_FILE_MB", 256); }

std::uint64_t max_columnar_file_bytes() { return env_megabytes("ROZU_INGEST_COLUMNAR_MAX_MB", 0); }

namespace {
std::atomic<std::size_t> g_json_lines_block_bytes{0};
}  // namespace

void set_json_lines_block_bytes(std::size_t bytes) { g_json_lines_block_bytes = bytes; }

namespace {

// A block of whole lines of a JSON Lines file, as a thread of the CPU pool reads it.
struct LineBlock {
  PooledArray<char> text;  // whole lines, the last one of the file perhaps without its line feed
  std::size_t lines = 0;   // lines in it, blank ones too
  bool utf8 = true;
  // When each of its lines not blank is one JSON object: their records as cells made
  // ready for staging (and `text` dropped).
  std::optional<StagedBlock> staged;
};

LineBlock read_line_block(PooledArray<char> text, const BlockSink& sink) {
  LineBlock b;
  b.text = std::move(text);
  const std::string_view all = view_of(b.text);
  b.utf8 = is_valid_utf8(all);
  if (!b.utf8) return b;
  std::size_t filled = 0;
  for (std::size_t pos = 0; pos < all.size();) {
    const void* nl = std::memchr(all.data() + pos, '\n', all.size() - pos);
    const std::size_t end =
        nl == nullptr ? all.size() : static_cast<std::size_t>(static_cast<const char*>(nl) - all.data()) + 1;
    ++b.lines;
    if (!trim_view(without_line_end(all.substr(pos, end - pos))).empty()) ++filled;
    pos = end;
  }
  if (filled == 0) return b;
  RecordColumns cells;
  bool whole = false;
  try {
    json::Reader reader(all, false);
    cells.read_values(reader);
    whole = cells.rows() == filled && !cells.first_non_object();
  } catch (const base::Error&) {
    whole = false;
  }
  if (whole) {
    b.staged = sink.stage(cells);
    b.text = PooledArray<char>();
  }
  return b;
}

// JSON Lines read a block of whole lines at a time, each block read on a thread of
// the CPU pool (checked as UTF-8, its records read into cells once) and taken in
// file order, a few blocks ahead, so memory holds those few whatever the file's
// size. A block holding a line that is not one JSON object goes line by line through
// `one_line` instead, so that such lines are skipped and named as one at a time.
template <class OneLine>
void read_line_blocks(SourceFile& file, OneLine& one_line, std::set<std::string, std::less<>>& known, StreamedRows& out,
                      const BlockSink& sink) {
  const std::size_t threads = std::max<std::size_t>(rt::available_parallelism(), 1);
  std::size_t block_bytes = g_json_lines_block_bytes.load();
  if (block_bytes == 0) block_bytes = threads > 1 ? std::size_t{2} << 20 : std::size_t{4} << 20;
  const std::size_t most_ahead = threads + 1;
  std::deque<rt::JoinHandle<LineBlock>> ahead;
  std::size_t lines_before = 0;
  auto note_held = [&] { out.most_blocks_held = std::max(out.most_blocks_held, ahead.size()); };
  auto take = [&] {
    LineBlock b = ahead.front().join();
    ahead.pop_front();
    if (!b.utf8) throw base::Error("stream did not contain valid UTF-8");
    if (b.staged) {
      for (const auto& m : b.staged->members) {
        if (known.insert(m.name).second) out.order.push_back(m.name);
      }
      out.count += b.staged->rows;
      sink.take(std::move(*b.staged));
    } else {
      const std::string_view all = view_of(b.text);
      std::size_t number = lines_before;
      for (std::size_t pos = 0; pos < all.size();) {
        const void* nl = std::memchr(all.data() + pos, '\n', all.size() - pos);
        const std::size_t end =
            nl == nullptr ? all.size() : static_cast<std::size_t>(static_cast<const char*>(nl) - all.data()) + 1;
        ++number;
        const std::string_view line = without_line_end(all.substr(pos, end - pos));
        pos = end;
        if (trim_view(line).empty()) continue;
        one_line(line, number);
      }
    }
    lines_before += b.lines;
  };
  try {
    std::string carry;  // the start of a line the last block did not end
    bool eof = false;
    while (!eof) {
      // From the runtime's kept blocks: a block's bytes land in pages mapped already.
      PooledArray<char> buffer;
      buffer.reserve(carry.size() + block_bytes + 1);
      buffer.append(carry.data(), carry.size());
      carry.clear();
      std::size_t target = block_bytes;
      std::size_t searched = 0;  // no line ends before this
      std::size_t cut = std::string::npos;
      while (true) {
        while (buffer.size() < target && !eof) {
          const std::size_t at = buffer.size();
          // Reads of at least 64 KiB, or of the block's size where blocks are smaller.
          const std::size_t want = std::max(target - at, std::min(block_bytes, std::size_t{64} << 10));
          buffer.reserve_more(want);
          const std::size_t got = file.read_some(buffer.data() + at, want);
          buffer.set_size(at + got);
          eof = got == 0;
        }
        if (eof) break;
        const std::size_t last = view_of(buffer).substr(searched).rfind('\n');
        if (last != std::string_view::npos) {
          cut = searched + last;
          break;
        }
        // No line ends in what was read: a long line, read on until it ends.
        if (buffer.size() > kMaxLineBytes) {
          while (!ahead.empty()) take();
          base::fail("a line is longer than {} bytes", kMaxLineBytes);
        }
        searched = buffer.size();
        target = buffer.size() + block_bytes;
      }
      if (!eof) {
        carry.assign(view_of(buffer).substr(cut + 1));
        buffer.set_size(cut + 1);
      }
      if (buffer.empty()) continue;
      while (ahead.size() >= most_ahead) take();
      ahead.push_back(rt::cpu_pool().spawn(
          [text = std::move(buffer), &sink]() mutable { return read_line_block(std::move(text), sink); }));
      note_held();
    }
    while (!ahead.empty()) take();
  } catch (...) {
    // Blocks being read use the sink: they end before it may go.
    for (auto& h : ahead) h.abort();
    for (auto& h : ahead) {
      if (!h.valid()) continue;  // the one whose joining failed
      try {
        h.join();
      } catch (...) {
        // Dropped, or failed after the failure that stops the reading.
      }
    }
    throw;
  }
}

}  // namespace

StreamedRows stream_file_rows(const FileIngestRequest& request, const RowSink& sink, const TextRowSink& text_sink,
                              const BlockSink& block_sink) {
  StreamedRows out;
  const std::string& path = request.path;
  const std::string& source = request.read_path.empty() ? path : request.read_path;
  std::string ext = file_extension(path);
  auto emit = [&](json::Value row) {
    ++out.count;
    sink(std::move(row));
  };
  auto embed_record = [&](json::Value& row) {
    if (!request.embed || !row.is_object()) return;
    std::string text = trim_text(record_embedding_text(row));
    if (!text.empty()) embed_content(row, text);
  };

  // Formats read in a stream.
  bool delimited = ext == "csv" || ext == "tsv" || ext == "psv";
  if (delimited && !request.hook) {
    try {
      // The file read twice: once for the kinds of its columns, once for the records.
      std::vector<std::uint16_t> seen;
      if (request.shared_kinds) {
        seen = *request.shared_kinds;
      } else {
        SourceFile file(source);
        seen = ingest_formats::DelimitedReader(
                   {}, [&](char* buf, std::size_t cap) { return file.read_some(buf, cap); }, path, ext)
                   .survey();
      }
      SourceFile file(source);
      ingest_formats::DelimitedReader reader(
          {}, [&](char* buf, std::size_t cap) { return file.read_some(buf, cap); }, path, ext);
      reader.use_kinds(seen);
      // A name that several fields share is a date or timestamp member only when all
      // of them are of that one kind.
      out.order.push_back("path");
      std::map<std::string, std::optional<ingest_formats::ColumnKind>> kinds;
      for (std::size_t i = 0; i < std::max(seen.size(), reader.columns().size()); ++i) {
        std::string name = reader.field_name(i);
        std::optional<ingest_formats::ColumnKind> kind;
        if (i < seen.size()) kind = ingest_formats::column_kind(seen[i]);
        // (A column named path shares its member with the file's path of a row too short for it.)
        if (name == "path" || (kind != ingest_formats::ColumnKind::Date &&
                               kind != ingest_formats::ColumnKind::Timestamp &&
                               kind != ingest_formats::ColumnKind::ZonedTimestamp)) {
          kind.reset();
        }
        auto [it, added] = kinds.try_emplace(name, kind);
        if (!added && it->second != kind) it->second.reset();
        if (added) out.order.push_back(std::move(name));
      }
      for (const auto& name : out.order) {
        if (auto it = kinds.find(name); it != kinds.end() && it->second) out.times.emplace_back(name, *it->second);
      }
      json::Value row;
      while (reader.next(row)) {
        embed_record(row);
        emit(std::move(row));
      }
      if (out.count == 0 && !reader.columns().empty()) {
        out.columns = {"path"};
        for (const auto& name : reader.columns()) out.columns.push_back(name);
      }
    } catch (const base::Error& e) {
      out.failure = fmt::format("Error extracting records from '{}': {}", path, e.text());
    }
    return out;
  }
  if (ext == "jsonl" || ext == "ndjson") {
    SourceFile file(source);
    std::string_view line;
    std::size_t number = 0;
    std::set<std::string, std::less<>> known;
    auto one_line = [&](std::string_view line, std::size_t number) {
      try {
        json::Value row = json::parse(line);
        if (!row.is_object() && out.first_non_object_line == 0) out.first_non_object_line = number;
        note_members(row, line, known, out.order);
        if (text_sink && !integer_zeros(row, line)) {
          ++out.count;
          text_sink(row, line);
        } else {
          emit(std::move(row));
        }
      } catch (const base::Error& e) {
        // Lines that do not parse are left out, and the answer counts them.
        if (out.skipped_lines++ == 0) {
          // The reader saw the line alone: its position is a column of that line.
          std::string why = e.text();
          if (auto at = why.find(" at line 1 column "); at != std::string::npos) why.replace(at, 18, " at column ");
          out.first_skipped = fmt::format("line {}: {}", number, why);
        }
      }
    };
    if (block_sink) {
      read_line_blocks(file, one_line, known, out, block_sink);
      return out;
    }
    while (file.next(line)) {
      ++number;
      if (!is_valid_utf8(line)) throw base::Error("stream did not contain valid UTF-8");
      if (trim_view(line).empty()) continue;
      one_line(line, number);
    }
    return out;
  }
  bool image = image_media_type(ext) != nullptr;
  bool whole = ext == "pdf" || ext == "xls" || ext == "xlsx" || ext == "xlsb" || ext == "ods" || image ||
               ext == "json" || is_extracted_format(ext) || request.hook;
  if (!whole) {
    SourceFile file(source);
    RowSink chunk_sink = [&](json::Value row) {
      if (request.embed) embed_content(row, row.find("content")->as_string());
      emit(std::move(row));
    };
    LineChunker chunker(path, request.chunk_size, chunk_sink);
    std::string_view line;
    while (file.next(line)) {
      if (!is_valid_utf8(line)) throw base::Error(std::string(kNotText));
      chunker.add(line);
    }
    chunker.finish();
    return out;
  }

  // Formats read whole: bounded by size first.
  std::uint64_t limit = max_whole_file_bytes();
  std::error_code ec;
  std::uintmax_t size = fs::file_size(source, ec);
  if (limit > 0 && !ec && size > limit) {
    out.failure = fmt::format(
        "File '{}' is {} bytes; .{} files are read whole and may have at most {} bytes (ROZU_INGEST_MAX_FILE_MB={}). "
        "Delimited text, JSON Lines and text files are read in a stream at any size.",
        path, size, ext.empty() ? "(no extension)" : ext, limit, limit >> 20);
    return out;
  }
  if (ext == "json") {
    stream_json_rows(source, path, out, emit);
    return out;
  }
  FileRows rows = whole_file_rows(request, ext);
  out.failure = std::move(rows.failure);
  out.columns = std::move(rows.columns);
  out.order = std::move(rows.order);
  out.skipped_lines = rows.skipped_lines;
  out.first_skipped = std::move(rows.first_skipped);
  if (out.failure) return out;
  for (auto& row : rows.rows) emit(std::move(row));
  return out;
}

FileRows file_rows(const FileIngestRequest& request) {
  FileRows out;
  StreamedRows streamed = stream_file_rows(request, [&](json::Value row) { out.rows.push_back(std::move(row)); });
  out.failure = std::move(streamed.failure);
  out.columns = std::move(streamed.columns);
  if (out.failure) out.rows.clear();
  return out;
}

namespace {

// The file a columnar road reads: delimited text without embeddings or a row hook,
// within max_columnar_file_bytes; nullopt sends it to the record-by-record road.
std::optional<std::string> columnar_source(const FileIngestRequest& request) {
  std::string ext = file_extension(request.path);
  if (request.embed || request.hook || (ext != "csv" && ext != "tsv" && ext != "psv")) return std::nullopt;
  const std::string& source = request.read_path.empty() ? request.path : request.read_path;
  std::uint64_t bound = max_columnar_file_bytes();
  if (bound > 0) {
    std::error_code size_error;
    std::uintmax_t size = fs::file_size(source, size_error);
    if (size_error || size > bound) return std::nullopt;
  }
  return source;
}

}  // namespace

// Delimited text without embeddings read on several threads for its columns' kinds,
// each piece read again by the insert's scan (StagingFile::adopt_cells); false when the file
// takes the record-by-record road (faults, whose messages that road gives, files
// without data rows, repeated column names, and files past max_columnar_file_bytes).
bool stage_delimited_cells(const FileIngestRequest& request, StagingFile& staging, std::size_t threads) {
  const std::optional<std::string> columnar = columnar_source(request);
  if (!columnar) return false;
  const std::string& source = *columnar;
  const std::string ext = file_extension(request.path);
  SourceFile file(source);
  // The insert reads the file's pieces again: a pipe or a device could not give them twice.
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (threads == 0) threads = rt::available_parallelism();
  // This pass finds the columns' kinds and where the pieces lie; nothing is staged.
  auto layout = ingest_formats::read_delimited_columns(
      [&](char* buf, std::size_t cap) { return file.read_some(buf, cap); }, ext, threads,
      [&](ingest_formats::CellPiece& piece) { staging.add_piece(piece); }, /*kinds_only=*/true);
  // What the parsing threads freed stays with their arenas: handed back before the
  // insert's threads take memory of their own.
  rt::release_free_memory();
  if (!layout) {
    staging.drop_pieces();
    return false;
  }
  staging.adopt_cells(*layout, request.path, threads, file.fd());
  return true;
}

bool stage_delimited_once(const FileIngestRequest& request, StagingFile& staging, std::size_t threads,
                          const std::vector<std::string>& text_columns) {
  const std::optional<std::string> columnar = columnar_source(request);
  if (!columnar) return false;
  const std::string& source = *columnar;
  const std::string ext = file_extension(request.path);
  // A file that cannot be opened fails on the road that reads it twice, with its error.
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  // The first piece is read twice (for the kinds, then with the rest).
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (threads == 0) threads = rt::available_parallelism();
  // Reads [*at, end) and moves *at on.
  auto reader = [fd](std::uint64_t& at, std::uint64_t end) {
    return [fd, &at, end](char* buf, std::size_t cap) -> std::size_t {
      if (at >= end) return 0;
      cap = static_cast<std::size_t>(std::min<std::uint64_t>(cap, end - at));
      for (;;) {
        const ssize_t n = ::pread(fd, buf, cap, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw base::Error::from(base::IoError::from_errno(errno));
        at += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
    };
  };
  std::uint64_t offset = 0;
  ingest_formats::DelimitedRead how;
  how.kinds_only = true;
  how.most_pieces = 1;
  auto sample =
      ingest_formats::read_delimited_columns(reader(offset, size), ext, 1, [](ingest_formats::CellPiece&) {}, how);
  if (!sample) return false;
  if (offset < size) {
    // The last piece's records (from its first line end on, under the header line)
    // often show what would make the file read again: a total row, a late kind. A
    // line end inside a quoted field may make them wrong; they only choose the road.
    std::string header;
    std::uint64_t at = 0;
    std::size_t header_end = std::string::npos;
    for (auto read = reader(at, std::min<std::uint64_t>(size, ingest_formats::kDelimiterSampleBytes));
         header_end == std::string::npos;) {
      const std::size_t had = header.size();
      header.resize(had + 4096);
      const std::size_t n = read(header.data() + had, 4096);
      header.resize(had + n);
      if (n == 0) break;
      header_end = header.find('\n', had);
    }
    const std::uint64_t tail_at = std::max(offset, size - std::min<std::uint64_t>(size, ingest_formats::delimited_piece_bytes()));
    std::string tail(size - tail_at, '\0');
    at = tail_at;
    std::size_t got = 0;
    for (auto read = reader(at, size); got < tail.size();) {
      const std::size_t n = read(tail.data() + got, tail.size() - got);
      if (n == 0) break;
      got += n;
    }
    tail.resize(got);
    const std::size_t tail_start = tail.find('\n');
    if (header_end != std::string::npos && tail_start != std::string::npos) {
      std::string last = header.substr(0, header_end + 1) + tail.substr(tail_start + 1);
      std::uint64_t in_last = 0;
      auto read_last = [&](char* buf, std::size_t cap) -> std::size_t {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(cap, last.size() - in_last));
        std::memcpy(buf, last.data() + in_last, n);
        in_last += n;
        return n;
      };
      ingest_formats::DelimitedRead kinds;
      kinds.kinds_only = true;
      auto end = ingest_formats::read_delimited_columns(read_last, ext, 1, [](ingest_formats::CellPiece&) {}, kinds);
      if (end && end->delimiter == sample->delimiter) {
        if (end->seen.size() > sample->seen.size()) return false;
        for (std::size_t i = 0; i < end->seen.size(); ++i) {
          // A column the table holds as text takes any cells.
          const auto& name = sample->columns[i + 1].name;
          if (std::find(text_columns.begin(), text_columns.end(), name) != text_columns.end()) continue;
          const auto both = static_cast<std::uint16_t>(sample->seen[i] | end->seen[i]);
          if (ingest_formats::column_kind(both) != ingest_formats::column_kind(sample->seen[i])) return false;
        }
      }
    }
  }
  // The file's size is the request's progress to go; the scan's reads count towards it.
  if (rt::Progress* progress = rt::current_progress()) progress->add_total(size);
  staging.read_cells_once(*sample, request.path, ext, threads, fd);
  return true;
}

StreamedRows stage_json_lines(const FileIngestRequest& request, StagingFile& staging,
                              const std::shared_ptr<const arrow::Schema>& target) {
  staging.read_times();
  staging.stage_cells(target);
  BlockSink blocks;
  blocks.stage = [&staging](const RecordColumns& cells) { return staging.stage_block(cells); };
  blocks.take = [&staging](StagedBlock&& block) { staging.append_block(std::move(block)); };
  return stream_file_rows(
      request, [&](json::Value row) { staging.append(row); },
      [&](const json::Value& row, std::string_view text) { staging.append(row, text); }, blocks);
}

json::Value ingest_file_into(McpServer& server, const std::string& target, const FileIngestRequest& request) {
  std::optional<StagingFile> staging;
  try {
    staging.emplace(server.warehouse_dir());
  } catch (const base::Error& e) {
    return tools::fail("Error ingesting file into " + target + ": " + e.text());
  }
  StreamedRows rows;
  // Into a table that exists, a text column takes the cells as written (a number
  // or a timestamp converted back to text would not read as the file wrote it).
  std::vector<std::string> texts;
  const std::string kind = file_extension(request.path);
  if (kind == "csv" || kind == "tsv" || kind == "psv") {
    try {
      arrow::SchemaPtr existing = server.current_session().sql("SELECT * FROM " + target + " LIMIT 0").schema;
      for (const auto& f : existing->fields()) {
        if (f->type()->id() == arrow::Type::Utf8) texts.push_back(f->name());
      }
    } catch (const base::Error&) {
      // No such table yet: the rows create it with their own types.
    }
  }
  auto keep_existing_text = [&] { staging->keep_text(texts); };
  // Delimited text is read once, its columns typed by its first rows; a file whose
  // later cells need other types is read again below with the kinds of all of them.
  std::optional<std::size_t> once;
  if (stage_delimited_once(request, *staging, 0, texts)) {
    keep_existing_text();
    try {
      server.ingest_staged(target, *staging);
      once = staging->count();  // the rows the scan read
    } catch (const base::Error& e) {
      if (!staging->cells_need_the_whole_file() || rt::current_cancelled()) {
        return tools::fail("Error ingesting file into " + target + ": " + e.text());
      }
    }
  }
  if (once) {
    rows.count = *once;
  } else if (staging->take_the_whole_files_kinds() || stage_delimited_cells(request, *staging)) {
    rows.count = staging->count();
    keep_existing_text();
  } else {
    if (json_file(request.path)) staging->read_times();
    const std::string ext = file_extension(request.path);
    if (ext == "jsonl" || ext == "ndjson") {
      // A vector column of the table takes its arrays of numbers in its own type.
      arrow::SchemaPtr existing;
      try {
        existing = server.current_session().sql("SELECT * FROM " + target + " LIMIT 0").schema;
      } catch (const base::Error&) {
        // No such table yet: the rows create it with their own types.
      }
      rows = stage_json_lines(request, *staging, existing);
    } else {
      rows = stream_file_rows(
          request, [&](json::Value row) { staging->append(row); },
          [&](const json::Value& row, std::string_view text) { staging->append(row, text); });
    }
    if (!rows.order.empty()) staging->declare_columns(rows.order, rows.times);
  }
  if (rows.failure) return tools::fail(*rows.failure);
  if (rows.first_non_object_line != 0) {
    // Named by its line in the file (the staged rows leave out blank lines and lines
    // that are not JSON).
    return tools::fail(fmt::format("Error ingesting file into {}: JSON: line {} is not an object", target,
                                   rows.first_non_object_line));
  }
  std::size_t count = once.value_or(0);
  try {
    if (!once && rows.count == 0 && !rows.columns.empty()) {
      if (create_empty_table(server, target, rows.columns)) {
        return tools::ok(
            fmt::format("Ingested 0 records from '{}' into {}: the file holds only its header, so {} "
                        "was created empty with its {} columns.",
                        request.path, target, target, rows.columns.size()));
      }
    }
    if (!once) {
      rt::report_progress(0, rows.count);  // the rows the insert then writes
      count = server.ingest_staged(target, *staging);
    }
  } catch (const base::Error& e) {
    return tools::fail("Error ingesting file into " + target + ": " + e.text());
  }
  std::string skipped = skipped_lines_note(rows.skipped_lines, rows.first_skipped);
  if (count == 0 && !rows.columns.empty()) {
    return tools::ok(fmt::format("Ingested 0 records from '{}': the file holds only its header, and {} already "
                                 "exists, so it was left as it is.",
                                 request.path, target));
  }
  if (count == 0) {
    return tools::ok(fmt::format("Ingested 0 records: '{}' holds no records, so nothing was written to {}.{}",
                                 request.path, target, skipped));
  }
  return tools::ok(fmt::format("Ingested {} records from '{}' into {}.{}", count, request.path, target, skipped));
}

std::string skipped_lines_note(std::size_t skipped, const std::string& first) {
  if (skipped == 0) return {};
  return fmt::format(" Skipped {} line{} that {} not JSON (the first: {}).", skipped, skipped == 1 ? "" : "s",
                     skipped == 1 ? "is" : "are", first);
}

}  // namespace zirodovodora_mcp::server
