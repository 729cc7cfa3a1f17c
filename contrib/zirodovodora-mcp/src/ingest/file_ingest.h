#pragma once

// Turning one local file into rows for ingest_file: routing by extension, the line
// chunker, images, JSON and JSON Lines, PDF text, and the hand-off to the format
// readers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/ingest_formats.h"
#include "platform/json/json.h"
#include "server/state.h"

namespace arrow {
class Schema;
}
namespace zirodovodora_mcp {
class McpServer;
}

namespace zirodovodora_mcp::server {

class RecordColumns;
struct StagedBlock;

struct FileIngestRequest {
  // The path as the client named it: rows and messages show it.
  std::string path;
  // Where the bytes are read from, when not `path` (the server's confined handle).
  std::string read_path;
  std::uint64_t chunk_size = 500;
  bool embed = false;
  ExtractHook hook;
  // Delimited text typed together with other files of one table: the kinds of cells
  // (bits 1 << CellPiece::Tag) per field index over all of them, in place of the
  // file's own.
  std::optional<std::vector<std::uint16_t>> shared_kinds;
};

struct FileRows {
  std::vector<json::Value> rows;
  // A failure answered as a tool result flagged isError.
  std::optional<std::string> failure;
  // The columns a file names without giving rows (a header-only delimited file or
  // sheet), for an empty table.
  std::vector<std::string> columns;
  // The rows' member names in the file's order, where the rows do not keep it.
  std::vector<std::string> order;
  // JSON Lines lines (of an archive's members) that are not JSON, left out of the
  // rows; the first one's member, number and fault.
  std::size_t skipped_lines = 0;
  std::string first_skipped;
};

// Receives the rows of a file one at a time, in order.
using RowSink = std::function<void(json::Value row)>;

struct StreamedRows {
  std::size_t count = 0;
  std::optional<std::string> failure;
  std::vector<std::string> columns;
  // The rows' member names in the file's order, where the rows do not keep it (a
  // delimited file's header), and the members holding dates or timestamps as text.
  std::vector<std::string> order;
  std::vector<std::pair<std::string, ingest_formats::ColumnKind>> times;
  // JSON Lines lines that are not JSON, left out of the rows; the first one's number
  // and what was wrong with it, for the answer.
  std::size_t skipped_lines = 0;
  std::string first_skipped;
  // JSON Lines read in blocks: the most blocks held at once (read, or being read).
  std::size_t most_blocks_held = 0;
  // The file's line number of the first JSON Lines line that is JSON but no object.
  std::size_t first_non_object_line = 0;
};

// " Skipped N lines that are not JSON (the first: ...)." for an answer, or nothing.
std::string skipped_lines_note(std::size_t skipped, const std::string& first);

// Reads and routes the file, handing each row to `sink` as it is made. Delimited
// text, JSON Lines and text files are read in a stream (memory does not grow with the
// file); every other format is read whole and refused past max_whole_file_bytes(). A
// file that cannot be read (or text that is not UTF-8) throws base::Error with the
// system's text, which the request answers as an error.
// `text_sink`, when given, takes instead of `sink` a row read from JSON text that is
// the row's JSON as it stands (a JSON Lines line), with that text.
using TextRowSink = std::function<void(const json::Value& row, std::string_view text)>;
// `block_sink`, when given, takes JSON Lines a block at a time, in file order: the
// records of a block of lines, every one a JSON object, read into cells (on the CPU
// pool, several blocks at once); lines of a block holding any other line go to
// `text_sink` or `sink` one by one.
struct BlockSink {
  // On the CPU pool, for several blocks at once: a block's records staged.
  std::function<StagedBlock(const RecordColumns& cells)> stage;
  // In file order, on the calling thread.
  std::function<void(StagedBlock&& block)> take;
  explicit operator bool() const { return static_cast<bool>(take); }
};
StreamedRows stream_file_rows(const FileIngestRequest& request, const RowSink& sink,
                              const TextRowSink& text_sink = {}, const BlockSink& block_sink = {});
// The same, rows collected.
FileRows file_rows(const FileIngestRequest& request);

// The bytes of the blocks JSON Lines are read in (0: by the processors, 2 or 4 MiB);
// tests make them small to cut a file into many.
void set_json_lines_block_bytes(std::size_t bytes);

// The largest file of a format read whole: ROZU_INGEST_MAX_FILE_MB megabytes (default
// 256; 0 for no bound).
std::uint64_t max_whole_file_bytes();

// The largest delimited file read on several threads into typed cells:
// ROZU_INGEST_COLUMNAR_MAX_MB megabytes (default 0, no bound). Larger files are
// staged record by record as JSON lines (slower). Either road holds a bounded part
// of the file at a time.
std::uint64_t max_columnar_file_bytes();

class StagingFile;
// Delimited text (without embeddings) read on all threads for its columns' kinds and
// the places of its pieces, which `staging`'s table reads again from the file (nothing
// of the cells is written); false when the file takes the record-by-record road
// (faults, whose messages that road gives, no data rows, repeated column names, past
// max_columnar_file_bytes, a file that is not a regular file), `staging` then left
// empty. On `threads` threads (0: as many as the process may use).
bool stage_delimited_cells(const FileIngestRequest& request, StagingFile& staging, std::size_t threads = 0);
// The same file read once instead, by `staging`'s table (StagingFile::read_cells_once),
// its columns typed by the kinds of its first piece's cells; false where
// stage_delimited_cells would be too, when the first piece shows a fault (the two
// then read the file as that one does), or when the last piece's cells would type a
// column otherwise (but those of `text_columns`, text in the table they go into). A
// scan that finds cells of other kinds fails with
// StagingFile::cells_need_the_whole_file() (see take_the_whole_files_kinds).
bool stage_delimited_once(const FileIngestRequest& request, StagingFile& staging, std::size_t threads = 0,
                          const std::vector<std::string>& text_columns = {});

// JSON Lines (`.jsonl`, `.ndjson`) read a block of lines at a time on the CPU pool into
// record cells staged in `staging` (StagingFile::stage_cells), a few blocks held at a
// time: arrays of numbers bound for a vector column of `target` (the table, null when
// there is none) are read into its type.
StreamedRows stage_json_lines(const FileIngestRequest& request, StagingFile& staging,
                              const std::shared_ptr<const arrow::Schema>& target);

// ingest_file after its argument checks: the file's rows staged and written into
// `target` with one statement; a header-only file creates an empty table with its
// columns. The tool result.
json::Value ingest_file_into(McpServer& server, const std::string& target, const FileIngestRequest& request);

// ingest_file of a folder: every regular file directly in it, in name order, routed
// by its extension as a file of its own would be (its rows' `path` is the folder's
// path as given, "/" and the file's name); hidden files, subfolders, links and
// special files are not read, and the answer counts them. All rows are staged and
// written into `target` with one statement, so the table gets one commit; a file
// that cannot be read or fails its format leaves the table as it was.
struct FolderIngestRequest {
  // The folder as the client named it, and its confined, resolved path.
  std::string path;
  std::string resolved;
  std::uint64_t chunk_size = 500;
  bool embed = false;
  ExtractHook hook;
};
json::Value ingest_folder_into(McpServer& server, const std::string& target, const FolderIngestRequest& request);

// The extension after the last dot of the file name, lower-cased; empty when none.
std::string file_extension(std::string_view path);

// Line-aligned chunks of at most `chunk_size` bytes (a longer line stands alone):
// rows with path, chunk_index, start_line, end_line and content.
std::vector<json::Value> chunk_lines(std::string_view text, const std::string& path, std::uint64_t chunk_size);

// The text embedded for a row of the format readers.
std::string record_embedding_text(const json::Value& row);

}  // namespace zirodovodora_mcp::server
