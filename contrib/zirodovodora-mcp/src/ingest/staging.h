#pragma once

// Staging files of ingests: rows written as JSON lines, one file per ingest, inside a
// directory of this process under the warehouse (<warehouse>/.staging/<pid>-<tag>/,
// or the temporary directory when the warehouse cannot hold it). A lock file held for
// the process's lifetime marks the directory as live, so a later start can remove
// what a killed process left behind without touching a running one's files.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/ingest_formats.h"
#include "platform/json/json.h"

namespace arrow {
class Schema;
class RecordBatch;
}
namespace engine {
class TableProvider;
}

namespace zirodovodora_mcp::server {

struct StagedCells;
class RecordColumns;

struct BlockFiles;

// A block of JSON Lines read into record cells and written to a staging file on any
// thread (StagingFile::stage_block): where the cells' bytes lie, and what the
// staging file notes of their members, in the order they first appear.
struct StagedBlock {
  std::size_t file = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::size_t rows = 0;
  struct Member {
    std::string name;
    std::uint8_t kinds = 0;   // bits 1 << RecordColumns::ValueKind
    std::uint16_t times = 0;  // bits 1 << CellPiece::Tag of its values' time kinds (Text: other values)
    std::uint32_t list_size = 0;
    bool list_sizes_differ = false;
    bool list_nulls = false;
  };
  std::vector<Member> members;
};

// Removes the staging directories (and their lock files) for `warehouse` whose owner
// has ended; those of running processes stay. Never fails.
void clean_staging(const std::string& warehouse);

// The staging directory all processes share for `warehouse` (the parent of the
// per-process directories).
std::filesystem::path staging_root(const std::string& warehouse);

// One exclusively created ".tmpXXXXXX.json" in this process's staging directory,
// removed with its owner. Rows are written through a buffer as they come.
class StagingFile {
 public:
  explicit StagingFile(const std::string& warehouse);
  ~StagingFile();
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  // One row as compact JSON and a line feed. Throws the system's error.
  void append(const json::Value& row);
  // The same written as `text`, JSON that reads as `row` (on one line).
  void append(const json::Value& row, std::string_view text);
  // Rows kept as record cells rather than JSON lines (JSON Lines files): blocks of
  // cells (stage_block, on the thread that read them; append_block in file order)
  // are written as they are, and rows appended as JSON (lines the blocks could not
  // take) as JSON lines between them; the table's scans read each block's cells back
  // without reading JSON again. Call before the first append. A member bound for a
  // vector column of `target` (FLOAT[n] or DOUBLE[n]) whose every value is an array of
  // n numbers is read into that type (the insert would cast it so).
  void stage_cells(const std::shared_ptr<const arrow::Schema>& target);
  // Safe to call on several threads at once (each writes into a file of its own).
  StagedBlock stage_block(const RecordColumns& cells) const;
  void append_block(StagedBlock&& block);
  // Writes out the buffer. Throws the system's error.
  void finish();

  // Rows of delimited text, in place of appended ones, read again from their file
  // rather than staged: add_piece notes where each piece of the file lies (in file
  // order, from read_delimited_columns' pass over the kinds); adopt_cells then types
  // each column by the kinds of its cells over the whole file
  // (ingest_formats::column_kind: a text column holds every cell as written), `path`
  // filling the member every record carries, and keeps `source` (the file, open; a
  // regular file) to read. The table's scans parse each piece's bytes again into its
  // columns, up to `threads` pieces at a time on the CPU pool, so memory holds that
  // many pieces whatever the file's size; a file that changed since it was read
  // fails the scan.
  void add_piece(const ingest_formats::CellPiece& piece);
  void adopt_cells(const ingest_formats::DelimitedColumns& layout, const std::string& path, std::size_t threads,
                   int source);
  // Rows of delimited text read once, by the table's scan, instead: `sample` (the
  // file's first piece, read_delimited_columns with most_pieces 1) names the columns
  // and types each by the kinds of its cells there, and each scan reads all of
  // `source` (the file, open; a regular file, read from its start with `extension`'s
  // delimiter) on up to `threads` threads, holding a few pieces whatever the file's
  // size, each piece's cells made into the columns of those types as it is parsed.
  // When the file's cells need other types than the sample's (or the sample showed no
  // fault the file holds), the scan fails and cells_need_the_whole_file() says so:
  // what it read is of no use, and the file goes in with the kinds of all its cells
  // (add_piece, adopt_cells) or by the road those send it to.
  void read_cells_once(const ingest_formats::DelimitedColumns& sample, const std::string& path,
                       const std::string& extension, std::size_t threads, int source);
  bool cells_need_the_whole_file() const;
  // After such a scan: the file's pieces and the kinds of all its cells as it read
  // them to the end (the cells then read again as add_piece and adopt_cells have
  // them); false when it held a fault, the cells then dropped.
  bool take_the_whole_files_kinds();
  // Makes the cells' columns of these names text, every cell as written.
  void keep_text(const std::vector<std::string>& names);
  // Forgets the pieces written (the rows are staged as JSON lines instead).
  void drop_pieces();
  // The pieces written, and the most that one scan of them held at a time (with
  // stage_cells: of the blocks of cells).
  std::size_t pieces() const;
  std::size_t most_pieces_held() const;

  // What rows written as JSON lines do not say of one file's members: their order in
  // the file, and which text members hold dates or timestamps (`times`). Members
  // declared come first in the table, in the order declared; a member takes a date
  // or timestamp type only when every declaration naming it gives it one and its
  // values are all text. Call once per file, before table().
  void declare_columns(const std::vector<std::string>& order,
                       const std::vector<std::pair<std::string, ingest_formats::ColumnKind>>& times);

  // Members whose every non-null value is text reading as ISO 8601 dates, or as
  // timestamps, take a DATE or TIMESTAMP type (with a zone in any value: in UTC), as
  // a delimited column does (JSON files). Call before the first append.
  void read_times() { read_times_ = true; }

  // The rows staged (read once: those of the sample until a scan has read the file).
  std::size_t count() const;
  const std::filesystem::path& path() const { return path_; }

  // The rows as a table of the session: columns in the order their names first
  // appear, typed as JSON reading types them (Boolean, Int64, Float64 or a list of
  // Float64 for arrays of numbers when all values of a member are of that kind,
  // integers and floats giving Float64, else Utf8).
  // Its scans read the file a batch at a time, so a statement over it holds one
  // batch of the file, not all. Call after finish().
  std::shared_ptr<engine::TableProvider> table() const;

 private:
  enum class Kind { Bool, Int, Float, Text, NumberList };
  void reset_cells();
  void flush_lines();
  struct BlockPiece {
    bool cells = false;    // record cells, else JSON lines
    std::size_t file = 0;  // 0: this file, else the block file of that number
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::size_t rows = 0;
    std::size_t first_line = 0;  // of the staged rows, 1-based
  };
  bool staging_cells_ = false;
  std::vector<BlockPiece> blocks_;
  std::uint64_t written_ = 0;
  std::size_t lines_rows_ = 0;  // rows of buffer_ not yet in a piece
  std::shared_ptr<const arrow::Schema> target_;
  std::shared_ptr<BlockFiles> block_files_;
  std::shared_ptr<StagedCells> cells_;
  void write_all(std::string_view data);
  int fd_ = -1;
  std::filesystem::path path_;
  std::string buffer_;
  std::size_t count_ = 0;
  std::vector<std::string> order_;
  // Per member: the kind of its values, and with read_times() the time kinds its
  // text values read as (bits 1 << CellPiece::Tag: Date, Timestamp, ZonedTimestamp,
  // Text for any other text).
  struct MemberKind {
    std::optional<Kind> kind;
    std::uint16_t times = 0;
    // Of its arrays of numbers: their one length (list_sizes_differ false), and
    // whether any held a null.
    std::optional<std::uint32_t> list_size;
    bool list_sizes_differ = false;
    bool list_nulls = false;
    void add_list(std::uint32_t size, bool differ, bool nulls) {
      if (list_size && *list_size != size) list_sizes_differ = true;
      if (!list_size) list_size = size;
      list_sizes_differ = list_sizes_differ || differ;
      list_nulls = list_nulls || nulls;
    }
    // A value of kind `k` seen: the first kind stays while values agree, integers
    // and floats together are floats, any other mix is text.
    void add(Kind k) {
      if (!kind || *kind == k) {
        kind = k;
        return;
      }
      bool numbers = (k == Kind::Int || k == Kind::Float) && (*kind == Kind::Int || *kind == Kind::Float);
      kind = numbers ? Kind::Float : Kind::Text;
    }
  };
  std::map<std::string, MemberKind, std::less<>> kinds_;
  bool read_times_ = false;
  std::size_t first_non_object_ = 0;  // 1-based line of the first row that is no object
  std::vector<std::string> declared_;
  // Per declared member: the date or timestamp kind its declarations agree on, or
  // nullopt when one gave none.
  std::map<std::string, std::optional<ingest_formats::ColumnKind>> times_;
};

}  // namespace zirodovodora_mcp::server
