#pragma once

// Turning the bytes of one file into JSON records, chosen by the file's extension:
// delimited text, XML, zip archives, Zstandard files, Word and PowerPoint documents,
// and line-numbered text chunks for everything else. Every record carries `path`.
// Failures throw base::Error; its text is the message shown to callers, the layers
// under it the cause.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "platform/runtime/memory.h"

namespace zirodovodora_mcp::ingest_formats {

// Offered every input first, with (bytes, path, extension, max_chunk_bytes): nullopt
// when it does not handle the input, the records when it does; it throws for a failure.
using ExtractHook = std::function<std::optional<std::vector<json::Value>>(
    std::string_view bytes, const std::string& path, const std::string& extension, std::size_t chunk_size)>;

// Bounds on what one extraction may unpack. An input beyond them fails with a clear
// error instead of exhausting memory or the stack.
struct Limits {
  // Archive and Zstandard levels inside one another.
  int max_nesting = 8;
  // Members of one archive.
  std::uint64_t max_entries = 100000;
  // Decompressed bytes of one archive member or one Zstandard stream.
  std::uint64_t max_member_bytes = 512ull << 20;
  // Decompressed bytes over the whole extraction, all levels together.
  std::uint64_t max_total_bytes = 2ull << 30;
  // Open elements of one XML document.
  std::size_t max_xml_depth = 1000;
};
const Limits& default_limits();

// The records of an archive member of a format the caller reads itself (JSON, JSON
// Lines, PDF text, workbooks, images), with their member names in the order the
// member gives them.
struct MemberRecords {
  std::vector<json::Value> records;
  std::vector<std::string> order;
};
// Offered each archive member after the hook, with (bytes, member name, extension):
// nullopt leaves the member to the readers here; it throws for a failure.
using MemberReader = std::function<std::optional<MemberRecords>(std::string_view bytes, const std::string& name,
                                                                const std::string& extension)>;

// The records of a file by extension (compared as given, case-sensitive).
std::vector<json::Value> extract_records(std::string_view bytes, const std::string& path,
                                         const std::string& extension, std::size_t max_chunk_bytes,
                                         const ExtractHook& hook = {});
// The same under explicit bounds.
std::vector<json::Value> extract_records(std::string_view bytes, const std::string& path,
                                         const std::string& extension, std::size_t max_chunk_bytes,
                                         const ExtractHook& hook, const Limits& limits);
// extract_records, also naming the records' members once each in the order the file
// gives them (the records' own members are sorted by name): a delimited file's `path`
// and then its fields in header order, other records' members as they come; an
// archive's members in turn (each member's new names after those of the members
// before it), then `archive_path` and `entry_name` after all of them. An archive's
// members go to `members` first (see MemberReader).
std::vector<json::Value> extract_records_in_order(std::string_view bytes, const std::string& path,
                                                  const std::string& extension, std::size_t max_chunk_bytes,
                                                  const ExtractHook& hook, std::vector<std::string>& order,
                                                  const MemberReader& members = {});

// Line chunks of at most about max_chunk_bytes: path, chunk_index, start_line,
// end_line, content, format.
std::vector<json::Value> text_chunks(std::string_view bytes, const std::string& path,
                                     const std::string& extension, std::size_t max_chunk_bytes);

// The rule every text chunk follows. Lines end at a line feed (a carriage return
// before it goes with it; a final line feed starts no further line); a chunk holds
// whole lines, each followed by one line feed; a line joins the open chunk unless the
// chunk's bytes and the line's (without its line feed) would pass max_chunk_bytes, so a
// longer line stands alone. Only sizes and line numbers are kept: the caller holds the
// bytes.
class LineChunks {
 public:
  struct Chunk {
    std::int64_t index = 0;
    std::uint64_t start_line = 0;  // 1-based, inclusive
    std::uint64_t end_line = 0;    // inclusive
    std::size_t bytes = 0;         // line feeds included
  };
  explicit LineChunks(std::size_t max_chunk_bytes) : max_(max_chunk_bytes) {}
  // Counts a line of `line_bytes` (without its line end); answers the chunk it closes,
  // which ends before this line.
  std::optional<Chunk> add(std::size_t line_bytes);
  // The last chunk, when one is open.
  std::optional<Chunk> finish();

 private:
  std::size_t max_;
  std::int64_t index_ = 0;
  std::uint64_t lines_ = 0;
  std::uint64_t first_ = 1;
  std::size_t bytes_ = 0;
};

// Lines of `text` in place as chunks hold them: every "\r\n" becomes "\n" and a last
// line without a line feed gets one (there must be room for that byte at
// data[size]); the new size. `on_line(begin, length)` sees each line in order (offsets
// into the rewritten text, line feed not counted) before the next is rewritten.
template <class OnLine>
std::size_t normalize_lines(char* data, std::size_t size, OnLine&& on_line) {
  std::size_t read = 0, write = 0;
  while (read < size) {
    const void* found = std::memchr(data + read, '\n', size - read);
    std::size_t lf = found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : size;
    std::size_t len = lf - read;
    if (found && len > 0 && data[lf - 1] == '\r') --len;
    if (write != read) std::memmove(data + write, data + read, len);
    on_line(write, len);
    data[write + len] = '\n';
    write += len + 1;
    read = found ? lf + 1 : size;
  }
  return write;
}

// The delimiter of delimited text whose extension does not fix it: comma, tab,
// semicolon or bar, judged from the records in the first kDelimiterSampleBytes.
inline constexpr std::size_t kDelimiterSampleBytes = 64 << 10;
char detect_delimiter(std::string_view sample);

// Puts up to `cap` bytes at `buf` and answers how many; 0 at the end. Throws for a
// read failure.
using ReadSome = std::function<std::size_t(char* buf, std::size_t cap)>;

// Delimited text is typed column by column over the whole file. Each cell (a field
// trimmed of white space) reads as one kind; a column takes a type only when every
// non-empty cell of it reads as that type, else every cell is text as written.
struct CellPiece {
  // The kind of one cell. NotANumber is a floating-point literal with no finite value
  // (nan, inf, 1e400): missing in a Float column, its text in any other. A Timestamp
  // has no zone offset, a ZonedTimestamp has one (or Z). QuotedEmpty is a cell of two
  // single quotes: missing in a typed column, that text in a Text column.
  enum Tag : std::uint8_t {
    Null = 0, False, True, Int, Float, Text, NotANumber, Date, Timestamp, ZonedTimestamp, QuotedEmpty
  };
  // The cells of one field index across the piece's rows: a tag per row (Null past a
  // row's last field), a number per row (see cell_kind) and the text of every cell
  // as written, trimmed (`text_end[r]` ends row r's text; empty for Null). Their
  // arrays come from the runtime's kept blocks: a piece's are made for each piece
  // and handed on with its columns, and fresh memory for each would be page faults.
  struct Field {
    rt::PooledVector<std::uint8_t> tags;
    rt::PooledVector<std::int64_t> numbers;
    rt::PooledVector<std::uint32_t> text_end;
    std::basic_string<char, std::char_traits<char>, rt::PoolAllocator<char>> text;
    std::uint16_t seen = 0;  // bit (1 << tag) for every tag present
  };
  std::size_t rows = 0;
  std::vector<Field> fields;
  // Field counts that widened this piece's widest row, in the order they came.
  std::vector<std::uint32_t> widths;
  // Where the piece's bytes lie in the source, from its first byte: the same bytes
  // read again give the same piece (parse_delimited_piece).
  std::uint64_t begin = 0, end = 0;
  // What a reader's `parsed` step (DelimitedRead) made of the cells on the parsing
  // thread, handed to the sink with the piece.
  std::shared_ptr<const void> made;
};

// How a parse keeps one field's cells: everything (tags, numbers and text); as text
// (Null when empty, else Text, with the text as written, no numbers: a column bound
// for text); or typed (tags and numbers, no text: a column bound for a typed one).
enum class CellKeep : std::uint8_t { All, Text, Typed };

// Pieces of about this many bytes (2 MiB; 0 restores that). Tests make them small.
void set_delimited_piece_bytes(std::size_t bytes);
std::size_t delimited_piece_bytes();

// The type of a column whose cells' kinds over the whole file are `seen` (bits
// 1 << tag): Boolean when all are true/false; Integer when all are integers; Float
// when all are numbers, one of them at least floating-point, one finite (NotANumber
// cells missing; a column of nan and inf alone is text); Date when all are dates (2001-01-31); Timestamp when all are
// timestamps without an offset (2001-01-31 10:00:00, T between them, fractions of a
// second to microseconds), ZonedTimestamp when some carry one (all then read in UTC,
// those without as UTC); Text otherwise (dates beside timestamps too), and for a
// column of empty cells only.
enum class ColumnKind : std::uint8_t { Text, Boolean, Integer, Float, Date, Timestamp, ZonedTimestamp };
ColumnKind column_kind(std::uint16_t seen);

// The kind of one trimmed field and its number: an Int's value, a Float's double as
// its bits, a Date's days since 1970-01-01, a timestamp's microseconds since
// 1970-01-01 00:00 (in UTC for a zoned one). With `decimal_comma` (semicolon
// delimiter) 1,5 is the Float 1.5. Text between single quotes is read by what it
// holds, as delimited_value reads it. A null `number`: the kind alone.
CellPiece::Tag cell_kind(std::string_view field, bool decimal_comma, std::int64_t* number);

// Date, Timestamp or ZonedTimestamp when `text` (untrimmed) is an ISO 8601 date or
// timestamp as a delimited cell reads it, else Text.
CellPiece::Tag time_kind(std::string_view text);

// The JSON value a record holds for a cell of a column of `kind`: the text as
// written in a Text column, and for the dates and timestamps (the table reads those
// columns as DATE and TIMESTAMP); a Boolean, an integer or a number in the others
// (NotANumber as null).
json::Value column_value(ColumnKind kind, CellPiece::Tag tag, std::int64_t number, std::string_view text);

// Delimited text record by record: from `bytes`, or, when `source` is given, from what
// it reads (holding only the record being read). Each record holds `path` and a
// member per field (header name, col_N for a blank one or past the header), valued
// by its column's kind: survey() reads the rest of the rows for those kinds, which a
// second reader of the same text is given with use_kinds(); without them every cell
// is text as written.
class DelimitedReader {
 public:
  DelimitedReader(std::string_view bytes, ReadSome source, std::string path, const std::string& extension);
  ~DelimitedReader();
  DelimitedReader(const DelimitedReader&) = delete;
  DelimitedReader& operator=(const DelimitedReader&) = delete;
  // The column names of the header row (col_N for a blank one); empty for no header.
  const std::vector<std::string>& columns() const;
  // The next data row's record; false at the end. Throws for a row that cannot be read.
  bool next(json::Value& record);
  // Reads every row left and answers the kinds of cells seen per field index
  // (bits 1 << tag).
  std::vector<std::uint16_t> survey();
  // Types the records' members by the kinds survey() gave over the same text.
  void use_kinds(const std::vector<std::uint16_t>& seen);
  // The member name of field index i.
  std::string field_name(std::size_t i) const;
  // The delimiter the text is read with (';' also reads decimal commas).
  char delimiter() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Delimited text read in pieces on several threads straight into cells, for ingest
// without a JSON record per row. The rows, names and cells are those DelimitedReader
// reads; columns() names them in file order: `path` first, then the fields in order.
struct DelimitedColumns {
  struct Column {
    std::string name;
    int field = -1;  // -1: the file's path
  };
  std::vector<Column> columns;
  // The pieces, unless a sink took them.
  std::vector<CellPiece> pieces;
  std::size_t rows = 0;
  // Per field index, the tags of all pieces (bit 1 << tag for each present).
  std::vector<std::uint16_t> seen;
  char delimiter = ',';
};

// The pieces of delimited text read from `source` (the whole file, from its start)
// on up to `threads` threads; nullopt when the file needs DelimitedReader instead: it
// has no data row, a fault (whose message that reader gives with its position), or
// column names that repeat.
std::optional<DelimitedColumns> read_delimited_columns(const ReadSome& source, const std::string& extension,
                                                       std::size_t threads);

// Receives each piece with rows, in file order, as soon as it is parsed; what it
// leaves in the piece is cleared for the next one.
using CellPieceSink = std::function<void(CellPiece& piece)>;
// The same, each piece handed to `sink` (on the calling thread) instead of kept: at
// most `threads` + 2 pieces (and their bytes) are held at a time, whatever the
// file's size. The pieces a sink took before a nullopt answer are of no use.
// With `kinds_only` the pieces hold their rows, widths, byte range and each field's
// `seen`, not their cells: a reader that reads each piece's bytes again later
// (parse_delimited_piece) needs only the columns' kinds from this pass.
std::optional<DelimitedColumns> read_delimited_columns(const ReadSome& source, const std::string& extension,
                                                       std::size_t threads, const CellPieceSink& sink,
                                                       bool kinds_only = false);

// What else a read may be asked for.
struct DelimitedRead {
  // Pieces without their cells, as kinds_only above.
  bool kinds_only = false;
  // The read ends after this many pieces with rows (0: at the input's end); the
  // answer is of those pieces alone (their rows, kinds and widest row's names).
  std::size_t most_pieces = 0;
  // Per field index, how the parse keeps its cells; the fields past it whole.
  std::vector<CellKeep> keep;
  // Called with each piece as parsed (on the thread that parsed it, before the
  // sink takes it, also for a piece whose cut proves wrong and is parsed again).
  std::function<void(CellPiece& piece)> parsed;
};
std::optional<DelimitedColumns> read_delimited_columns(const ReadSome& source, const std::string& extension,
                                                       std::size_t threads, const CellPieceSink& sink,
                                                       const DelimitedRead& how);

// Whether a column whose cells' kinds include `seen` is text whatever else its cells
// hold: no kind added to it makes it typed.
bool settled_text(std::uint16_t seen);

// The cells of one piece of whole records (the bytes [begin, end) of a piece that
// read_delimited_columns cut) into the empty `piece`, as that reader parsed them;
// false when the bytes are not valid UTF-8. The fields i with text_only[i] (bound for
// text columns) are not read for their kinds: their cells are Null when empty, else
// Text, with their text as written, and no numbers. The other fields text_only
// covers (bound for typed columns) keep their tags and numbers, not their text.
bool parse_delimited_piece(std::string_view bytes, char delimiter, CellPiece& piece,
                           const std::vector<bool>& text_only = {});

// One record per data row, keyed by the header row, each column typed over all rows
// (with a semicolon delimiter, 1,5 is the number 1.5).
std::vector<json::Value> read_delimited(std::string_view bytes, const std::string& path,
                                        const std::string& extension);
// The typed JSON value of one delimited-text field read on its own.
json::Value delimited_value(std::string_view field);

// One record per child of the top-level element.
std::vector<json::Value> read_xml(std::string_view bytes, const std::string& path);

// The records of every file member, marked with archive_path and entry_name.
std::vector<json::Value> read_zip(std::string_view bytes, const std::string& path, std::size_t max_chunk_bytes,
                                  const ExtractHook& hook = {});
// Paragraphs of word/document.xml packed into chunks.
std::vector<json::Value> read_docx(std::string_view bytes, const std::string& path, std::size_t max_chunk_bytes);
// One record per slide, in slide-number order.
std::vector<json::Value> read_pptx(std::string_view bytes, const std::string& path);
// The sort key of a slide member name: ppt/slides/slide12.xml gives 12; 0 when the
// name holds no number.
std::uint64_t pptx_slide_number(std::string_view name);

}  // namespace zirodovodora_mcp::ingest_formats
