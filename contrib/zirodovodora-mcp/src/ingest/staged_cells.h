#pragma once

// What the scans of a staged delimited file share (StagingFile's cells): the file,
// where each piece of whole records lies and the types its columns are made in.
// Shared by staging.cpp and staged_cells.cpp only.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ingest/ingest_formats.h"
#include "platform/arrow/array.h"
#include "platform/arrow/type.h"

namespace engine {
class TableProvider;
}
namespace rt {
class Progress;
}

namespace zirodovodora_mcp::server {

inline constexpr std::uint16_t bit(ingest_formats::CellPiece::Tag t) { return static_cast<std::uint16_t>(1u << t); }

// The columns a scan reads: those projected, else all of them in order.
std::vector<int> scanned_columns(const arrow::Schema& schema, const std::optional<std::vector<int>>& projection);

// Where one piece of the file lies, and its rows.
struct SourcePiece {
  std::uint64_t begin = 0, end = 0;
  std::size_t rows = 0;
};

// What the scans of delimited text share: the file and where each piece lies, how
// the columns are made, and how many pieces a scan held at once.
struct StagedCells {
  std::vector<SourcePiece> pieces;
  int source = -1;  // the file, open
  struct stat opened {};  // its size and time of change when read
  char delimiter = ',';
  std::vector<std::uint16_t> seen;
  std::vector<bool> text_fields;  // per field index: bound for a text column
  std::vector<ingest_formats::DelimitedColumns::Column> columns;
  std::vector<arrow::DataTypePtr> types;
  arrow::SchemaPtr schema;
  std::string file_path;
  arrow::ArrayPtr paths;  // the path column of the most rows a piece holds
  std::size_t threads = 1;
  std::atomic<std::size_t> most_held{0};
  // Read once (read_cells_once): the scan reads the whole file, with `extension`'s
  // delimiter, and types its columns by the sample's kinds (`seen`), the fields of
  // the columns keep_text made text (`forced_text`, by column) kept as text whatever
  // their cells. `paths` then grows with the most rows a piece has held.
  bool once = false;
  std::string extension;
  std::vector<bool> forced_text;
  rt::Progress* progress = nullptr;
  std::mutex paths_mutex;
  std::atomic<bool> kinds_differ{false};
  std::atomic<std::size_t> rows_read{0};  // by the last scan that read the whole file
  // What a scan that found other kinds read of the whole file: its layout and pieces,
  // as the pass over the kinds finds them (none when it held a fault).
  std::optional<ingest_formats::DelimitedColumns> whole;
  std::vector<SourcePiece> whole_pieces;

  ~StagedCells() {
    if (source >= 0) ::close(source);
  }
  void mark_text_fields() {
    text_fields.assign(seen.size(), false);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const int f = columns[i].field;
      if (f >= 0 && static_cast<std::size_t>(f) < text_fields.size()) {
        text_fields[static_cast<std::size_t>(f)] = types[i]->id() == arrow::Type::Utf8;
      }
    }
  }
};

// The table of the staged cells, whose scans read the file's pieces again (or the
// whole file once).
std::shared_ptr<engine::TableProvider> cells_table(std::shared_ptr<StagedCells> cells);

}  // namespace zirodovodora_mcp::server
