#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "ingest/internal.h"
#include "platform/arrow/compute/cast.h"
#include "platform/base/error.h"

namespace zirodovodora_mcp::ingest_formats {

namespace {

// The quoting of a scan over delimited text as the readers read it: quotes open only
// at a field's start; a field is quoted only when its closing quote is followed by the
// delimiter or a line end (blanks between allowed), else it is read again, unquoted,
// from its quote on.
struct QuoteScan {
  enum Event { Nothing, Delimiter, LineEnd };
  bool quoted = false, closed = false, at_start = true;
  std::size_t open = 0;

  // Looks at s[i], outside quotes a delimiter or a line end; may move i past an
  // escaped or doubled quote, or back to the quote of a field read again.
  Event step(std::string_view s, std::size_t& i, char delim) {
    const char c = s[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < s.size() && s[i + 1] == '"') {
          ++i;
        } else {
          quoted = false;
          closed = true;
        }
      } else if (c == '\\') {
        ++i;
      }
      return Nothing;
    }
    if (c == '\r' || c == '\n' || c == delim) {
      at_start = true;
      closed = false;
      return c == delim ? Delimiter : LineEnd;
    }
    if (closed && c != ' ' && c != '\t') {
      // Text after the closing quote: the field is unquoted from its quote on.
      i = open;
      closed = at_start = false;
      return Nothing;
    }
    if (c == '"' && at_start) {
      quoted = true;
      open = i;
    }
    at_start = false;
    return Nothing;
  }
};

// Field counts of the first records of `sample` split at `delim`, quoted as the reader
// reads them; blank lines give no record.
std::vector<std::size_t> field_counts(std::string_view sample, char delim, std::size_t max_records) {
  std::vector<std::size_t> counts;
  std::size_t i = 0;
  while (i < sample.size() && counts.size() < max_records) {
    while (i < sample.size() && (sample[i] == '\r' || sample[i] == '\n')) ++i;
    if (i >= sample.size()) break;
    std::size_t fields = 1;
    QuoteScan scan;
    for (; i < sample.size(); ++i) {
      const QuoteScan::Event e = scan.step(sample, i, delim);
      if (e == QuoteScan::LineEnd) break;
      if (e == QuoteScan::Delimiter) ++fields;
    }
    counts.push_back(fields);
  }
  return counts;
}

}  // namespace

char detect_delimiter(std::string_view sample) {
  // A sample cut inside a record ends at its last complete line.
  if (sample.size() >= kDelimiterSampleBytes) {
    std::size_t lf = sample.rfind('\n');
    if (lf != std::string_view::npos) sample = sample.substr(0, lf + 1);
  }
  // The delimiter splits the header into several columns and the rows below into as
  // many; of those equally consistent, the one giving more columns wins, then the
  // order below. Counting consistency, not bytes, keeps a decimal comma inside a
  // semicolon-separated row from passing for a delimiter.
  char best = ',';
  double best_share = -1;
  std::size_t best_width = 0;
  for (char d : {',', '\t', ';', '|'}) {
    auto counts = field_counts(sample, d, 100);
    if (counts.empty() || counts[0] < 2) continue;
    std::size_t same = 0;
    for (std::size_t k = 1; k < counts.size(); ++k) same += counts[k] == counts[0];
    double share = counts.size() == 1 ? 1.0 : static_cast<double>(same) / static_cast<double>(counts.size() - 1);
    if (share > best_share || (share == best_share && counts[0] > best_width)) {
      best = d;
      best_share = share;
      best_width = counts[0];
    }
  }
  return best;
}

namespace {

// A CSV reader over bytes in memory or pulled from a source piece by piece: quotes
// open only at a field's start, a doubled quote or a backslash-escaped character
// inside them; a field is quoted only when its closing quote is followed by the
// delimiter or a line end (blanks between allowed), otherwise (`"a" b`, or a quote
// never closed) it is unquoted text from its first quote on; records end at CR, LF or both; empty lines give no record. Only the
// record being read is held, so memory stays bounded by the longest record.
class CsvReader {
 public:
  CsvReader(std::string_view bytes, ReadSome source) : s_(bytes), source_(std::move(source)) {}

  // The first bytes (up to `n`) for sniffing the delimiter; reads them in as needed.
  std::string_view head(std::size_t n) {
    while (s_.size() - pos_ < n && fill()) {
    }
    return s_.substr(pos_, n);
  }
  void start(char delimiter) {
    delim_ = delimiter;
    if (head(3).starts_with("\xEF\xBB\xBF")) pos_ += 3;
  }

  // The next record's fields, each trimmed; false at the end of input.
  bool next(std::vector<std::string>& fields) {
    fields.clear();
    // Skip line ends between records.
    while (more() && (s_[pos_] == '\r' || s_[pos_] == '\n')) {
      if (s_[pos_] == '\n') ++line_;
      ++pos_;
    }
    if (!more()) return false;
    ++record_;
    std::uint64_t record_start = offset_ + pos_;
    std::size_t record_line = line_;
    std::size_t record_bytes = 0;
    std::string field;
    bool quoted = false;
    bool closed = false;  // past a quoted field's closing quote, before its end
    bool at_start = true;
    // Where the quoted field being read opened (its quote), to read it again as
    // unquoted text when it turns out not to be quoted.
    std::uint64_t open_at = 0;
    std::size_t open_line = 0, open_bytes = 0;
    auto unquote = [&] {
      // Not quoted after all: the field is its text as written from the quote on,
      // read as an unquoted field is.
      pos_ = static_cast<std::size_t>(open_at - offset_) + 1;
      line_ = open_line;
      record_bytes = open_bytes;
      field.assign(1, '"');
      quoted = closed = false;
      hold_ = false;
    };
    for (;;) {
      if (!more()) {
        if (quoted) {
          unquote();
          continue;
        }
        fields.push_back(std::move(field));
        break;
      }
      if (++record_bytes > kMaxRecordBytes) {
        base::fail("CSV parse error: record {} (line {}, byte {}) is longer than {} bytes", record_, record_line,
                   record_start, kMaxRecordBytes);
      }
      char c = s_[pos_];
      if (quoted) {
        ++pos_;
        if (c == '"') {
          if (more() && s_[pos_] == '"') {
            field += '"';
            ++pos_;
          } else {
            quoted = false;
            closed = true;
          }
        } else if (c == '\\' && more()) {
          field += s_[pos_++];
        } else {
          if (c == '\n') ++line_;
          field += c;
        }
        continue;
      }
      if (c == delim_) {
        ++pos_;
        fields.push_back(std::move(field));
        field.clear();
        closed = hold_ = false;
        at_start = true;
        continue;
      }
      if (c == '\r' || c == '\n') {
        fields.push_back(std::move(field));
        break;
      }
      if (closed && c != ' ' && c != '\t') {
        // Text after the closing quote: the quotes were the field's own text.
        unquote();
        continue;
      }
      ++pos_;
      if (c == '"' && at_start) {
        quoted = true;
        at_start = false;
        open_at = offset_ + pos_ - 1;
        open_line = line_;
        open_bytes = record_bytes;
        hold_ = true;
        hold_at_ = open_at;
        continue;
      }
      at_start = false;
      field += c;
    }
    hold_ = false;
    for (auto& f : fields) {
      if (auto bad = detail::invalid_utf8_at(f)) {
        base::fail("CSV parse error: record {} (line {}, byte {}): field {} is not valid UTF-8", record_,
                   record_line, record_start, &f - fields.data() + 1);
      }
      std::string_view t = detail::trim_unicode(f);
      if (t.size() != f.size()) f = std::string(t);
    }
    return true;
  }

 private:
  static constexpr std::size_t kMaxRecordBytes = 64u << 20;
  static constexpr std::size_t kReadBytes = 256u << 10;

  bool more() { return pos_ < s_.size() || fill(); }
  // Appends the source's next bytes to the unread rest; false at the end.
  bool fill() {
    if (!source_) return false;
    // Only the unread rest is kept (with a source, s_ always views buffer_), and a
    // quoted field from its quote on while it may have to be read again.
    const std::size_t drop = hold_ ? std::min(pos_, static_cast<std::size_t>(hold_at_ - offset_)) : pos_;
    if (drop > 0) {
      buffer_.erase(0, drop);
      offset_ += drop;
      pos_ -= drop;
    }
    std::size_t have = buffer_.size();
    buffer_.resize(have + kReadBytes);
    std::size_t n = source_(buffer_.data() + have, kReadBytes);
    buffer_.resize(have + n);
    s_ = buffer_;
    if (n == 0) source_ = nullptr;
    return n > 0;
  }

  std::string_view s_;
  ReadSome source_;
  std::string buffer_;
  char delim_ = ',';
  std::size_t pos_ = 0;
  std::uint64_t offset_ = 0;  // bytes dropped before s_
  bool hold_ = false;         // keep the bytes from hold_at_ (a file offset) on
  std::uint64_t hold_at_ = 0;
  std::size_t line_ = 1;
  std::size_t record_ = 0;
};

}  // namespace


struct DelimitedReader::State {
  CsvReader reader;
  std::string path;
  char delimiter;
  std::vector<std::string> columns;
  std::vector<std::string> fields;
  std::vector<ColumnKind> kinds;  // per field index; Text past them
};

DelimitedReader::DelimitedReader(std::string_view bytes, ReadSome source, std::string path,
                                 const std::string& extension)
    : state_(std::make_unique<State>(State{CsvReader(bytes, std::move(source)), std::move(path), ',', {}, {}, {}})) {
  CsvReader& reader = state_->reader;
  char delimiter = extension == "tsv"   ? '\t'
                   : extension == "psv" ? '|'
                                        : detect_delimiter(reader.head(kDelimiterSampleBytes));
  state_->delimiter = delimiter;
  reader.start(delimiter);
  std::vector<std::string> header;
  if (reader.next(header)) {
    for (std::size_t i = 0; i < header.size(); ++i) {
      state_->columns.push_back(header[i].empty() ? fmt::format("col_{}", i + 1) : header[i]);
    }
  }
}

DelimitedReader::~DelimitedReader() = default;

const std::vector<std::string>& DelimitedReader::columns() const { return state_->columns; }

char DelimitedReader::delimiter() const { return state_->delimiter; }

std::string DelimitedReader::field_name(std::size_t i) const {
  return i < state_->columns.size() ? state_->columns[i] : fmt::format("col_{}", i + 1);
}

bool DelimitedReader::next(json::Value& record) {
  std::vector<std::string>& fields = state_->fields;
  if (!state_->reader.next(fields)) return false;
  const bool decimal_comma = state_->delimiter == ';';
  json::Value r;
  r["path"] = state_->path;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::int64_t number = 0;
    CellPiece::Tag tag = cell_kind(fields[i], decimal_comma, &number);
    ColumnKind kind = i < state_->kinds.size() ? state_->kinds[i] : ColumnKind::Text;
    r[field_name(i)] = column_value(kind, tag, number, fields[i]);
  }
  record = std::move(r);
  return true;
}

std::vector<std::uint16_t> DelimitedReader::survey() {
  std::vector<std::uint16_t> seen;
  std::vector<std::string>& fields = state_->fields;
  const bool decimal_comma = state_->delimiter == ';';
  while (state_->reader.next(fields)) {
    detail::stop_if_cancelled();
    if (seen.size() < fields.size()) seen.resize(fields.size(), 0);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      seen[i] = static_cast<std::uint16_t>(seen[i] | (1u << cell_kind(fields[i], decimal_comma, nullptr)));
    }
  }
  return seen;
}

void DelimitedReader::use_kinds(const std::vector<std::uint16_t>& seen) {
  state_->kinds.clear();
  for (std::uint16_t s : seen) state_->kinds.push_back(column_kind(s));
}

std::vector<json::Value> read_delimited(std::string_view bytes, const std::string& path, const std::string& extension) {
  return detail::delimited_records(bytes, path, extension, nullptr);
}

std::vector<json::Value> detail::delimited_records(std::string_view bytes, const std::string& path,
                                                   const std::string& extension, Context* ctx) {
  std::vector<std::uint16_t> seen = DelimitedReader(bytes, nullptr, path, extension).survey();
  DelimitedReader reader(bytes, nullptr, path, extension);
  const bool archived = ctx != nullptr && ctx->in_archive;
  if (!archived) reader.use_kinds(seen);
  std::vector<std::string> fields;
  for (std::size_t i = 0; i < std::max(seen.size(), reader.columns().size()); ++i) {
    fields.push_back(reader.field_name(i));
  }
  if (ctx != nullptr && ctx->order) {
    // As the file ingest streams one: `path`, then the fields in header order.
    ctx->order->note("path");
    for (const auto& name : fields) ctx->order->note(name);
  }
  std::vector<json::Value> records;
  json::Value r;
  while (reader.next(r)) {
    detail::stop_if_cancelled();
    records.push_back(std::move(r));
  }
  if (archived) {
    Context::Member& m = ctx->members.emplace_back();
    m.rows = records.size();
    m.delimited = true;
    m.decimal_comma = reader.delimiter() == ';';
    std::sort(fields.begin(), fields.end());
    fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
    m.fields = std::move(fields);
  }
  return records;
}

}  // namespace zirodovodora_mcp::ingest_formats

// ---- Delimited text in pieces, on several threads --------------------------------

namespace zirodovodora_mcp::ingest_formats {

namespace {

constexpr std::size_t kDefaultPieceBytes = 2u << 20;
std::atomic<std::size_t> g_piece_bytes{kDefaultPieceBytes};
constexpr std::size_t kReadBytes = 1u << 20;
// Pieces this long hold a record near the record reader's limit: that reader takes
// the file, with its message when the limit is passed.
constexpr std::size_t kLongestPiece = (64u << 20) - 64;

bool plain_edge(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x80;
}

// Fields are trimmed of Unicode white space, as the record reader trims them.
std::string_view trimmed(std::string_view f) {
  if (f.empty() || (plain_edge(f.front()) && plain_edge(f.back()))) return f;
  return detail::trim_unicode(f);
}

// Where the bytes that end or escape fields lie in a text, found 64 bytes at a time:
// a block's quotes and backslashes, and its delimiters and line ends, are each one
// bit mask, so that stepping from one of them to the next within a block is a few
// bit operations instead of a byte loop or a call per field. Reads move forwards
// mostly; a block read again (a field read again from its quote) is masked again.
class ByteScan {
 public:
  ByteScan(std::string_view s, char delim) : s_(s), delim_(delim) {}

  // The first quote or backslash at or after `pos`, or the text's size.
  std::size_t quote_or_backslash(std::size_t pos) { return find<0>(pos); }
  // The first delimiter or line end at or after `pos`, or the text's size.
  std::size_t field_end(std::size_t pos) { return find<1>(pos); }

 private:
  template <int kWhich>
  std::size_t find(std::size_t pos) {
    const std::size_t n = s_.size();
    while (pos < n) {
      const std::size_t block = pos & ~std::size_t{63};
      if (block != block_) load(block);
      const std::uint64_t m = masks_[kWhich] & (~std::uint64_t{0} << (pos & 63));
      if (m != 0) return block + static_cast<std::size_t>(__builtin_ctzll(m));
      pos = block + 64;
    }
    return n;
  }

  void load(std::size_t block) {
    block_ = block;
    const char* p = s_.data() + block;
    const std::size_t len = std::min<std::size_t>(64, s_.size() - block);
    std::uint64_t quotes = 0, ends = 0;
#if defined(__SSE2__)
    if (len == 64) {
      const __m128i q = _mm_set1_epi8('"'), bs = _mm_set1_epi8('\\'), d = _mm_set1_epi8(delim_),
                    cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
      for (int k = 0; k < 4; ++k) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const auto qm = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, q), _mm_cmpeq_epi8(x, bs))));
        const auto em = static_cast<std::uint32_t>(_mm_movemask_epi8(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, d), _mm_cmpeq_epi8(x, cr)), _mm_cmpeq_epi8(x, lf))));
        quotes |= std::uint64_t{qm} << (16 * k);
        ends |= std::uint64_t{em} << (16 * k);
      }
      masks_[0] = quotes;
      masks_[1] = ends;
      return;
    }
#endif
    for (std::size_t i = 0; i < len; ++i) {
      const char c = p[i];
      if (c == '"' || c == '\\') quotes |= std::uint64_t{1} << i;
      if (c == delim_ || c == '\r' || c == '\n') ends |= std::uint64_t{1} << i;
    }
    masks_[0] = quotes;
    masks_[1] = ends;
  }

  std::string_view s_;
  char delim_;
  std::size_t block_ = ~std::size_t{0};
  std::uint64_t masks_[2] = {0, 0};
};

// A quoted field from its opening quote: where its closing quote lies (npos when it
// is never closed in the text) and whether a doubled quote or a backslash inside it
// makes its text differ from the bytes between the quotes.
struct QuotedSpan {
  std::size_t close = std::string_view::npos;
  bool escaped = false, backslash = false;
};

QuotedSpan quoted_span(std::string_view s, std::size_t open, ByteScan& scan) {
  QuotedSpan out;
  std::size_t p = open + 1;
  for (;;) {
    const std::size_t q = scan.quote_or_backslash(p);
    if (q >= s.size()) return out;
    if (s[q] == '\\') {
      // Escapes the next byte, whatever it is.
      out.escaped = out.backslash = true;
      p = q + 2;
    } else if (q + 1 < s.size() && s[q + 1] == '"') {
      out.escaped = true;
      p = q + 2;
    } else {
      out.close = q;
      return out;
    }
  }
}

// Past a closing quote at `after`: where the field ends (its delimiter, its line end
// or s.size(), blanks between allowed), or npos when other text follows it and the
// field is not quoted after all.
std::size_t quoted_field_end(std::string_view s, std::size_t after, char delim) {
  std::size_t p = after;
  // A tab delimiter is no blank.
  while (p < s.size() && s[p] != delim && (s[p] == ' ' || s[p] == '\t')) ++p;
  if (p == s.size() || s[p] == delim || s[p] == '\r' || s[p] == '\n') return p;
  return std::string_view::npos;
}

// The text of the quoted field s[open..close] (its quotes) with its doubled quotes and
// backslash escapes undone, appended to `out`.
template <class Text>
void unescape(std::string_view s, std::size_t open, std::size_t close, Text& out, ByteScan& scan) {
  std::size_t p = open + 1;
  while (p < close) {
    const std::size_t q = std::min(scan.quote_or_backslash(p), close);
    out.append(s.data() + p, q - p);
    if (q >= close) break;
    // A doubled quote gives one, a backslash the byte after it.
    out += s[q + 1];
    p = q + 2;
  }
}

// The end of the last whole record of `s` (just past a line end outside quotes), for
// bytes starting at a record start; 0 when `s` holds none. Records are stepped over
// as next_record reads them, except that a quote still open at the end of `s` may be
// closed by the bytes after it: the record it is in is not whole yet.
std::size_t last_record_end(std::string_view s, char delim) {
  if (s.find('"') == std::string_view::npos) {
    std::size_t at = s.find_last_of("\r\n");
    return at == std::string_view::npos ? 0 : at + 1;
  }
  ByteScan scan(s, delim);
  const std::size_t n = s.size();
  std::size_t pos = 0, end = 0;
  for (;;) {
    while (pos < n && (s[pos] == '\r' || s[pos] == '\n')) end = ++pos;
    if (pos >= n) return end;
    // One record's fields.
    for (;;) {
      if (pos < n && s[pos] == '"') {
        const QuotedSpan q = quoted_span(s, pos, scan);
        if (q.close == std::string_view::npos) return end;
        const std::size_t e = quoted_field_end(s, q.close + 1, delim);
        pos = e != std::string_view::npos ? e : scan.field_end(pos + 1);
      } else {
        pos = scan.field_end(pos);
      }
      if (pos >= n) return end;
      if (s[pos] != delim) break;
      ++pos;
    }
  }
}

// One field as it lies in the text: [begin, end) its bytes as written (between the
// quotes of a quoted field), or, when `escaped`, the places of its quotes, its text
// to be unescaped (unescape).
struct FieldSpan {
  std::size_t begin = 0, end = 0;
  bool escaped = false, backslash = false;
  bool unclosed = false;  // a quote opened it that the text does not close
};

// The field from `pos`, a field's start, as CsvReader reads it (a quote opens only
// there); `pos` moves to the field's end: its delimiter, its line end or s.size().
FieldSpan next_field(std::string_view s, std::size_t& pos, char delim, ByteScan& scan) {
  if (pos < s.size() && s[pos] == '"') {
    const QuotedSpan q = quoted_span(s, pos, scan);
    const std::size_t e =
        q.close == std::string_view::npos ? std::string_view::npos : quoted_field_end(s, q.close + 1, delim);
    // Blanks after the closing quote go with the trimming of the text.
    if (e != std::string_view::npos) {
      const FieldSpan f = q.escaped ? FieldSpan{pos, q.close, true, q.backslash} : FieldSpan{pos + 1, q.close};
      pos = e;
      return f;
    }
    // Otherwise a quote never closed, or text after it: the field is unquoted text
    // from its quote on.
    const std::size_t b = pos;
    pos = scan.field_end(b + 1);
    return {b, pos, false, false, q.close == std::string_view::npos};
  }
  const std::size_t b = pos;
  pos = scan.field_end(b);
  return {b, pos};
}

// The trimmed text of a field, unescaped into `scratch` when it has to be.
std::string_view field_text(std::string_view s, const FieldSpan& f, std::string& scratch, ByteScan& scan) {
  if (!f.escaped) return trimmed(s.substr(f.begin, f.end - f.begin));
  scratch.clear();
  unescape(s, f.begin, f.end, scratch, scan);
  return trimmed(scratch);
}

// Past the line ends at `pos`, the start of the next record; false when only line
// ends are left.
bool record_start(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && (s[pos] == '\r' || s[pos] == '\n')) ++pos;
  return pos < s.size();
}

// The quotes and the line ends of the block of `s` from `block`, as bit masks.
void quote_and_end_masks(std::string_view s, std::size_t block, std::uint64_t& quotes, std::uint64_t& ends) {
  const char* p = s.data() + block;
  const std::size_t len = std::min<std::size_t>(64, s.size() - block);
  quotes = ends = 0;
#if defined(__SSE2__)
  if (len == 64) {
    const __m128i q = _mm_set1_epi8('"'), cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    for (int k = 0; k < 4; ++k) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      quotes |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, q)))} << (16 * k);
      ends |= std::uint64_t{static_cast<std::uint32_t>(
                  _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, lf))))}
              << (16 * k);
    }
    return;
  }
#endif
  for (std::size_t i = 0; i < len; ++i) {
    if (p[i] == '"') quotes |= std::uint64_t{1} << i;
    if (p[i] == '\r' || p[i] == '\n') ends |= std::uint64_t{1} << i;
  }
}

// The end of the last whole record of `s` as if every quote opened or closed a quoted
// field: just past the last line end after an even number of quotes; 0 when there is
// none. A guess, checked by the parse of the piece it ends (a quote that opens no
// field, or a backslash before one, make it wrong). The quotes are counted forwards,
// then the blocks are looked at backwards from the end for that line end.
std::size_t even_quotes_record_end(std::string_view s) {
  const std::size_t n = s.size();
  if (n == 0) return 0;
  // Whether the quotes are odd in number: each byte's quotes folded by exclusive or.
  bool odd_total = false;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i q = _mm_set1_epi8('"');
  __m128i folded = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    folded = _mm_xor_si128(folded, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)), q));
  }
  for (auto lanes = static_cast<unsigned>(_mm_movemask_epi8(folded)); lanes != 0; lanes &= lanes - 1) {
    odd_total = !odd_total;
  }
#endif
  for (; i < n; ++i) odd_total ^= s[i] == '"';
  // Whether the quotes from the start of the block looked at to the end are odd.
  bool odd_after = false;
  for (std::size_t block = (n - 1) & ~std::size_t{63};; block -= 64) {
    std::uint64_t qm, em;
    quote_and_end_masks(s, block, qm, em);
    // Bit i: whether the block's quotes up to i are odd in number; bit 63 for all.
    std::uint64_t odd = qm;
    for (int shift = 1; shift < 64; shift *= 2) odd ^= odd << shift;
    odd_after ^= (odd >> 63) != 0;
    // Counted from the piece's start: flipped when the quotes before the block are odd.
    if (odd_total != odd_after) odd = ~odd;
    if (const std::uint64_t outside = em & ~odd) {
      return block + 64 - static_cast<std::size_t>(__builtin_clzll(outside));
    }
    if (block == 0) return 0;
  }
}

// The fields of the next record from `pos` (line ends before it skipped); false when
// only line ends are left. Fields view `s`, but for quoted ones with escapes, whose
// text is made in `owned`. `scan` is over `s`.
bool next_record(std::string_view s, std::size_t& pos, char delim, std::vector<std::string_view>& fields,
                 std::deque<std::string>& owned, ByteScan& scan) {
  fields.clear();
  if (!record_start(s, pos)) return false;
  for (std::size_t used = 0;;) {
    const FieldSpan f = next_field(s, pos, delim, scan);
    if (f.escaped) {
      if (used == owned.size()) owned.emplace_back();
      fields.push_back(field_text(s, f, owned[used++], scan));
    } else {
      fields.push_back(trimmed(s.substr(f.begin, f.end - f.begin)));
    }
    if (pos < s.size() && s[pos] == delim) {
      ++pos;
      continue;
    }
    return true;
  }
}

void put(CellPiece::Field& f, CellPiece::Tag tag, std::int64_t number, std::string_view text) {
  f.text.append(text);
  f.tags.push_back(tag);
  f.numbers.push_back(number);
  f.text_end.push_back(static_cast<std::uint32_t>(f.text.size()));
  f.seen = static_cast<std::uint16_t>(f.seen | (1u << tag));
}


using Keep = CellKeep;

// The cell of one trimmed field.
void add_cell(CellPiece::Field& f, std::string_view t, bool decimal_comma, Keep keep) {
  std::int64_t number;
  const CellPiece::Tag tag = cell_kind(t, decimal_comma, &number);
  if (keep == Keep::Typed) {
    f.tags.push_back(tag);
    f.numbers.push_back(number);
    f.seen = static_cast<std::uint16_t>(f.seen | (1u << tag));
  } else {
    put(f, tag, number, tag == CellPiece::Null ? std::string_view() : t);
  }
}

// A row's missing cell of a field kept as `keep`.
void put_missing(CellPiece::Field& f, Keep keep) {
  f.tags.push_back(CellPiece::Null);
  if (keep != Keep::Text) f.numbers.push_back(0);
  if (keep != Keep::Typed) f.text_end.push_back(static_cast<std::uint32_t>(f.text.size()));
  f.seen = static_cast<std::uint16_t>(f.seen | (1u << CellPiece::Null));
}

// Empties `piece` for the next parse into it, its fields' memory kept in `spare`.
void recycle(CellPiece& piece, std::vector<CellPiece::Field>& spare) {
  for (auto& f : piece.fields) {
    f.tags.clear();
    f.numbers.clear();
    f.text_end.clear();
    f.text.clear();
    f.seen = 0;
    spare.push_back(std::move(f));
  }
  piece.fields.clear();
  piece.widths.clear();
  piece.rows = 0;
  piece.begin = piece.end = 0;
  piece.made.reset();
}

// A text cell of field `f`: its text as written, unescaped straight into the
// field's text, trimmed; Null when that leaves nothing.
void put_text(CellPiece::Field& f, std::string_view s, const FieldSpan& span, ByteScan& scan) {
  std::string_view t;
  if (!span.escaped) {
    t = trimmed(s.substr(span.begin, span.end - span.begin));
    f.text.append(t);
  } else {
    const std::size_t at = f.text.size();
    unescape(s, span.begin, span.end, f.text, scan);
    t = trimmed(std::string_view(f.text).substr(at));
    if (t.size() != f.text.size() - at) {
      std::memmove(f.text.data() + at, t.data(), t.size());
      f.text.resize(at + t.size());
    }
  }
  const CellPiece::Tag tag = t.empty() ? CellPiece::Null : CellPiece::Text;
  f.tags.push_back(tag);
  f.text_end.push_back(static_cast<std::uint32_t>(f.text.size()));
  f.seen = static_cast<std::uint16_t>(f.seen | (1u << tag));
}

// The records of one piece of whole records into the empty `piece`, its fields made
// from `spare` first; false when it is not valid UTF-8. With `keeps`, the fields it
// covers are kept as it says, the others whole.
bool parse_piece(std::string_view s, char delim, CellPiece& piece, std::vector<CellPiece::Field>* spare = nullptr,
                 const std::vector<Keep>* keeps = nullptr, bool* open_quote = nullptr) {
  auto keep_of = [keeps](std::size_t w) {
    if (!keeps || w >= keeps->size()) return Keep::All;
    return (*keeps)[w];
  };
  bool unclosed = false;
  if (detail::invalid_utf8_at(s)) return false;
  const bool decimal_comma = delim == ';';
  std::string scratch;
  std::size_t pos = 0, widest = 0;
  ByteScan scan(s, delim);
  while (record_start(s, pos)) {
    std::size_t w = 0;
    for (;;) {
      if (w == piece.fields.size()) {
        CellPiece::Field& f = piece.fields.emplace_back();
        if (spare && !spare->empty()) {
          f = std::move(spare->back());
          spare->pop_back();
        }
        // The rows before it lack it.
        const Keep keep = keep_of(w);
        f.tags.assign(piece.rows, CellPiece::Null);
        if (keep != Keep::Text) f.numbers.assign(piece.rows, 0);
        if (keep != Keep::Typed) f.text_end.assign(piece.rows, 0);
        if (piece.rows > 0) f.seen = 1u << CellPiece::Null;
      }
      CellPiece::Field& f = piece.fields[w];
      const FieldSpan span = next_field(s, pos, delim, scan);
      unclosed |= span.unclosed;
      if (const Keep keep = keep_of(w); keep == Keep::Text) {
        put_text(f, s, span, scan);
      } else {
        add_cell(f, field_text(s, span, scratch, scan), decimal_comma, keep);
      }
      ++w;
      if (pos < s.size() && s[pos] == delim) {
        ++pos;
        continue;
      }
      break;
    }
    if (w > widest) {
      piece.widths.push_back(static_cast<std::uint32_t>(w));
      widest = w;
    }
    for (std::size_t i = w; i < piece.fields.size(); ++i) put_missing(piece.fields[i], keep_of(i));
    if (++piece.rows == 1) {
      // Room for as many rows as the first one's length suggests.
      const std::size_t guess = s.size() / pos + 16;
      for (std::size_t i = 0; i < piece.fields.size(); ++i) {
        auto& f = piece.fields[i];
        const Keep keep = keep_of(i);
        f.tags.reserve(guess);
        if (keep != Keep::Text) f.numbers.reserve(guess);
        if (keep != Keep::Typed) f.text_end.reserve(guess);
      }
    }
  }
  if (open_quote) *open_quote = unclosed;
  return true;
}

}  // namespace

// No kind added to a text column's but nan's makes it typed.
bool settled_text(std::uint16_t seen) {
  constexpr auto kNeutral = static_cast<std::uint16_t>((1u << CellPiece::Null) | (1u << CellPiece::QuotedEmpty) |
                                                       (1u << CellPiece::NotANumber));
  return (seen & ~kNeutral) != 0 && column_kind(seen) == ColumnKind::Text;
}

void set_delimited_piece_bytes(std::size_t bytes) {
  g_piece_bytes.store(bytes == 0 ? kDefaultPieceBytes : bytes, std::memory_order_relaxed);
}

std::size_t delimited_piece_bytes() { return g_piece_bytes.load(std::memory_order_relaxed); }

namespace {

// What parse_piece finds of a piece's kinds (rows, widths, each field's `seen`, in
// which a column already text gains only the empty cells' kind) without keeping
// its cells.
bool survey_piece(std::string_view s, char delim, CellPiece& piece, bool* open_quote = nullptr) {
  if (detail::invalid_utf8_at(s)) return false;
  bool unclosed = false;
  const bool decimal_comma = delim == ';';
  constexpr auto kNull = static_cast<std::uint16_t>(1u << CellPiece::Null);
  std::string scratch;
  std::size_t pos = 0;
  ByteScan scan(s, delim);
  while (record_start(s, pos)) {
    const std::size_t before = piece.fields.size();
    std::size_t w = 0;
    for (;;) {
      if (w == piece.fields.size()) {
        // The rows before a field's first cell lack it.
        piece.fields.emplace_back().seen = piece.rows > 0 ? kNull : 0;
      }
      auto& seen = piece.fields[w].seen;
      const FieldSpan span = next_field(s, pos, delim, scan);
      unclosed |= span.unclosed;
      if (settled_text(seen)) {
        // The column is text whatever its other cells hold: only an empty cell adds.
        // A doubled quote leaves a quote, so only a backslash may leave nothing.
        const bool plain = !span.escaped && span.end > span.begin && plain_edge(s[span.begin]);
        if (!plain && (!span.escaped || span.backslash) && field_text(s, span, scratch, scan).empty()) seen |= kNull;
      } else {
        seen = static_cast<std::uint16_t>(
            seen | (1u << cell_kind(field_text(s, span, scratch, scan), decimal_comma, nullptr)));
      }
      ++w;
      if (pos < s.size() && s[pos] == delim) {
        ++pos;
        continue;
      }
      break;
    }
    if (w > before) piece.widths.push_back(static_cast<std::uint32_t>(w));
    for (std::size_t i = w; i < piece.fields.size(); ++i) piece.fields[i].seen |= kNull;
    ++piece.rows;
  }
  if (open_quote) *open_quote = unclosed;
  return true;
}

}  // namespace

bool parse_delimited_piece(std::string_view bytes, char delimiter, CellPiece& piece,
                           const std::vector<bool>& text_only) {
  std::vector<Keep> keeps;
  keeps.reserve(text_only.size());
  for (bool t : text_only) keeps.push_back(t ? Keep::Text : Keep::Typed);
  return parse_piece(bytes, delimiter, piece, nullptr, &keeps);
}

namespace {

// A buffer of file bytes reused from piece to piece (fresh memory for every piece
// costs page faults that outweigh the parse).
struct Block {
  std::unique_ptr<char[]> data;
  std::size_t size = 0, capacity = 0;
  std::string_view view() const { return {data.get(), size}; }
  void reserve(std::size_t n) {
    if (n <= capacity) return;
    std::size_t grown = std::max(n, capacity * 2);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (size > 0) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = grown;
  }
};

}  // namespace

std::optional<DelimitedColumns> read_delimited_columns(const ReadSome& source, const std::string& extension,
                                                       std::size_t threads) {
  std::vector<CellPiece> pieces;
  auto out = read_delimited_columns(source, extension, threads,
                                    [&](CellPiece& piece) { pieces.push_back(std::move(piece)); });
  if (out) out->pieces = std::move(pieces);
  return out;
}

std::optional<DelimitedColumns> read_delimited_columns(const ReadSome& source, const std::string& extension,
                                                       std::size_t threads, const CellPieceSink& sink,
                                                       bool kinds_only) {
  DelimitedRead how;
  how.kinds_only = kinds_only;
  return read_delimited_columns(source, extension, threads, sink, how);
}

std::optional<DelimitedColumns> read_delimited_columns(const ReadSome& source, const std::string& extension,
                                                       std::size_t threads, const CellPieceSink& sink,
                                                       const DelimitedRead& how) {
  threads = std::max<std::size_t>(threads, 1);
  const bool kinds_only = how.kinds_only;
  const std::size_t piece_bytes = g_piece_bytes.load(std::memory_order_relaxed);
  const std::vector<Keep>* keeps = how.keep.empty() ? nullptr : &how.keep;
  auto parse = [&how, keeps](std::string_view s, char d, CellPiece& piece, std::vector<CellPiece::Field>* spare,
                             bool* open_quote) {
    const bool ok =
        how.kinds_only ? survey_piece(s, d, piece, open_quote) : parse_piece(s, d, piece, spare, keeps, open_quote);
    if (ok && how.parsed) how.parsed(piece);
    return ok;
  };
  bool eof = false;
  // Reads until `b` holds `want` bytes or the input ends.
  auto fill = [&](Block& b, std::size_t want) {
    b.reserve(want);
    while (!eof && b.size < want) {
      std::size_t n = source(b.data.get() + b.size, want - b.size);
      b.size += n;
      if (n == 0) eof = true;
    }
  };
  Block opening;
  fill(opening, std::max(piece_bytes, kDelimiterSampleBytes));
  std::string_view bytes = opening.view();
  const char delim = extension == "tsv"   ? '\t'
                     : extension == "psv" ? '|'
                                          : detect_delimiter(bytes.substr(0, kDelimiterSampleBytes));
  std::size_t pos = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;

  // The header: its record must lie whole in what was read.
  std::size_t header_end = last_record_end(bytes.substr(pos), delim);
  if (!eof && header_end == 0) return std::nullopt;
  std::vector<std::string_view> fields;
  std::deque<std::string> owned;
  std::string_view head = bytes.substr(pos, eof ? std::string::npos : header_end);
  if (detail::invalid_utf8_at(head)) return std::nullopt;
  std::size_t at = 0;
  ByteScan head_scan(head, delim);
  if (!next_record(head, at, delim, fields, owned, head_scan)) return std::nullopt;
  std::vector<std::string> header;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    header.push_back(fields[i].empty() ? fmt::format("col_{}", i + 1) : std::string(fields[i]));
  }
  // The bytes after the header start the first piece.
  Block carry;
  const std::size_t rest = opening.size - pos - at;
  carry.reserve(rest);
  // A header alone leaves nothing, and the empty block holds no buffer to copy to.
  if (rest > 0) std::memcpy(carry.data.get(), bytes.data() + pos + at, rest);
  carry.size = rest;
  opening = Block();
  std::uint64_t carry_at = pos + at;  // where the carried bytes lie in the source

  DelimitedColumns out;
  out.delimiter = delim;
  // Pieces are cut at the last line end after an even number of quotes, a guess the
  // parse of each piece checks (the cut is right when its parse finds no quote it
  // does not close), so that the cutting thread does not read every field. From the
  // first piece whose guess fails, the pieces are cut exactly (last_record_end): that
  // piece's bytes and those of the pieces already cut after it are cut again where
  // they are taken, in file order.
  bool exact = false;
  // Cuts the next piece of whole records into `buf`; false at the input's end, or
  // with `too_long` set for a record longer than a piece may be. `guessed`: its end
  // is a guess; `last`: the input ends with it.
  bool too_long = false;
  std::size_t pieces_taken = 0;
  auto enough = [&] { return how.most_pieces > 0 && pieces_taken >= how.most_pieces; };
  auto next_piece = [&](Block& buf, std::uint64_t& begin, bool& guessed, bool& last) {
    if ((eof && carry.size == 0) || enough()) return false;
    // The unread rest of the last piece comes first.
    std::swap(buf, carry);
    carry.size = 0;
    begin = carry_at;
    fill(buf, piece_bytes);
    guessed = !exact;
    // A guess that finds no end (after a stray quote, every line end may seem quoted)
    // leaves this piece to the exact cut.
    auto record_end = [&] {
      if (eof) return buf.size;
      if (guessed) {
        if (std::size_t end = even_quotes_record_end(buf.view()); end > 0) return end;
        guessed = false;
      }
      return last_record_end(buf.view(), delim);
    };
    std::size_t end = record_end();
    while (end == 0 && !eof) {
      if (buf.size > kLongestPiece) {
        too_long = true;
        return false;
      }
      fill(buf, buf.size + piece_bytes);
      end = record_end();
    }
    last = eof;
    if (end > kLongestPiece) {
      too_long = true;
      return false;
    }
    carry.reserve(std::max(buf.size - end, piece_bytes));
    std::memcpy(carry.data.get(), buf.data.get() + end, buf.size - end);
    carry.size = buf.size - end;
    buf.size = end;
    carry_at = begin + end;
    return true;
  };
  // Takes a parsed piece, in file order.
  auto take = [&](CellPiece& piece) {
    if (piece.rows == 0 || enough()) return;
    ++pieces_taken;
    out.rows += piece.rows;
    if (out.seen.size() < piece.fields.size()) out.seen.resize(piece.fields.size(), 0);
    for (std::size_t i = 0; i < piece.fields.size(); ++i) {
      out.seen[i] = static_cast<std::uint16_t>(out.seen[i] | piece.fields[i].seen);
    }
    sink(piece);
  };
  // The bytes of a piece cut again that belong to the next one, from `behind_at`.
  Block behind, again;
  std::uint64_t behind_at = 0;
  // Takes the piece parsed from `block`, cut at `begin`: as parsed when its cut
  // holds, else its bytes (after those left behind) cut again and parsed here. False
  // for a fault.
  auto settle = [&](const Block& block, std::uint64_t begin, bool guessed, bool last, bool open_quote,
                    CellPiece& piece, std::vector<CellPiece::Field>& spare) {
    if (behind.size == 0 && !(guessed && open_quote && !last)) {
      piece.begin = begin;
      piece.end = begin + block.size;
      take(piece);
      return true;
    }
    exact = true;
    const std::uint64_t at = behind.size > 0 ? behind_at : begin;
    again.size = 0;
    again.reserve(behind.size + block.size);
    if (behind.size > 0) std::memcpy(again.data.get(), behind.data.get(), behind.size);
    if (block.size > 0) std::memcpy(again.data.get() + behind.size, block.data.get(), block.size);
    again.size = behind.size + block.size;
    behind.size = 0;
    const std::size_t end = last ? again.size : last_record_end(again.view(), delim);
    if (end > kLongestPiece || again.size - end > kLongestPiece) return false;
    recycle(piece, spare);
    if (end > 0) {
      if (!parse(again.view().substr(0, end), delim, piece, &spare, nullptr)) return false;
      piece.begin = at;
      piece.end = at + end;
      take(piece);
    }
    behind.reserve(again.size - end);
    if (again.size > end) std::memcpy(behind.data.get(), again.data.get() + end, again.size - end);
    behind.size = again.size - end;
    behind_at = at + end;
    return true;
  };

  if (threads == 1) {
    Block buf;
    CellPiece piece;
    std::vector<CellPiece::Field> spare;
    std::uint64_t begin = 0;
    bool guessed = false, last = false, open_quote = false;
    while (next_piece(buf, begin, guessed, last)) {
      if (!parse(buf.view(), delim, piece, &spare, &open_quote)) return std::nullopt;
      if (!settle(buf, begin, guessed, last, open_quote, piece, spare)) return std::nullopt;
      recycle(piece, spare);
    }
    if (too_long) return std::nullopt;
  } else {
    // A pipeline: this thread cuts the file into pieces and hands each parsed one to
    // the sink in file order, while `threads` workers parse. A piece's block is in
    // use from its cut until its piece has gone to the sink, so at most one piece a
    // slot (and its bytes) is held (`threads` + 2 slots), and the cut, the sink's
    // writes and the parsing overlap instead of taking turns. Each slot keeps its piece's memory for
    // the next piece: memory allocated on a worker and freed on this thread would
    // stay with the worker's arena, whose high-water mark then grows with the file.
    // With kinds only a piece holds no cells, so more slots are cheap: the workers
    // then run ahead of a slow piece at the front instead of waiting for its turn.
    struct Slot {
      Block block;
      CellPiece piece;
      std::vector<CellPiece::Field> spare;
      std::uint64_t begin = 0;
      bool guessed = false, last = false, open_quote = false;
      bool ok = false;
      std::exception_ptr failure;
      enum State : std::uint8_t { Free, Queued, Parsed } state = Free;
    };
    std::vector<Slot> slots(kinds_only ? 3 * threads + 2 : threads + 2);
    std::mutex mutex;
    std::condition_variable work_cv, done_cv;
    std::deque<std::size_t> queue;  // slots to parse, in file order
    bool closing = false;
    auto worker = [&] {
      for (;;) {
        std::size_t k;
        {
          std::unique_lock lock(mutex);
          work_cv.wait(lock, [&] { return closing || !queue.empty(); });
          if (queue.empty()) return;
          k = queue.front();
          queue.pop_front();
        }
        Slot& slot = slots[k];
        try {
          slot.ok = parse(slot.block.view(), delim, slot.piece, &slot.spare, &slot.open_quote);
        } catch (...) {
          slot.failure = std::current_exception();
        }
        {
          std::lock_guard lock(mutex);
          slot.state = Slot::Parsed;
        }
        done_cv.notify_all();
      }
    };
    std::vector<std::jthread> workers;
    // Stops and joins the workers however this ends.
    struct Stop {
      std::mutex& mutex;
      bool& closing;
      std::condition_variable& cv;
      std::vector<std::jthread>& workers;
      ~Stop() {
        {
          std::lock_guard lock(mutex);
          closing = true;
        }
        cv.notify_all();
        workers.clear();
      }
    } stop{mutex, closing, work_cv, workers};
    for (std::size_t k = 0; k < threads; ++k) workers.emplace_back(worker);

    std::size_t cut = 0, taken = 0;  // pieces cut, pieces handed to the sink
    bool input_done = false;
    for (;;) {
      // Cut pieces into every free slot, in turn.
      while (!input_done && cut - taken < slots.size()) {
        Slot& slot = slots[cut % slots.size()];
        if (!next_piece(slot.block, slot.begin, slot.guessed, slot.last)) {
          input_done = true;
          break;
        }
        {
          std::lock_guard lock(mutex);
          slot.state = Slot::Queued;
          queue.push_back(cut % slots.size());
        }
        work_cv.notify_one();
        ++cut;
      }
      if (taken == cut) break;
      Slot& next = slots[taken % slots.size()];
      {
        std::unique_lock lock(mutex);
        done_cv.wait(lock, [&] { return next.state == Slot::Parsed; });
      }
      if (next.failure) std::rethrow_exception(next.failure);
      if (!next.ok) return std::nullopt;
      if (!settle(next.block, next.begin, next.guessed, next.last, next.open_quote, next.piece, next.spare)) {
        return std::nullopt;
      }
      recycle(next.piece, next.spare);
      next.state = Slot::Free;
      ++taken;
    }
    if (too_long) return std::nullopt;
  }
  if (out.rows == 0) return std::nullopt;

  // Column names: the header's, then col_N for fields past it; each must name one
  // field, and none the member every record carries.
  const std::size_t widest = out.seen.size();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < widest; ++i) names.push_back(i < header.size() ? header[i] : fmt::format("col_{}", i + 1));
  {
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
    if (std::binary_search(sorted.begin(), sorted.end(), std::string("path"))) return std::nullopt;
  }
  // The file's order: `path`, then the fields in order.
  out.columns.push_back({"path", -1});
  for (std::size_t i = 0; i < widest; ++i) out.columns.push_back({names[i], static_cast<int>(i)});
  return out;
}

}  // namespace zirodovodora_mcp::ingest_formats
