/*
 * Turns the full text of a CSV or newline-delimited JSON file into record batches, and guesses a
 * schema for such text when none is given. The text comes from read_file_text, which decompresses
 * it in memory; the infer functions and the read functions then each parse that text from the
 * start, with no state kept between calls. CSV goes through split_csv and is matched to the schema
 * by position, JSON goes through json_lines and is matched by member name. The CSV options used
 * for inference must also be used for reading, or header, quoting and null handling would differ
 * between the two passes.
 */
#include "platform/engine/datasource/text_formats.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/compression/compression.h"
#include "platform/engine/common/error.h"
#include "platform/json/json.h"

namespace engine::datasource {

namespace {

// Decompressed files larger than this are refused rather than exhausting memory.
constexpr size_t kMaxDecompressed = size_t{1} << 34;

// The cast to unsigned char is needed because toupper is undefined for negative values, which
// bytes above 127 have where char is signed.
std::string upper(std::string_view s) {
  std::string u(s);
  for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// Splits CSV text into records of fields; `quoted` marks fields written in quotes.
struct CsvRecord {
  // Parallel to quoted: end_field pushes to both, so one index serves both vectors.
  std::vector<std::string> fields;
  std::vector<bool> quoted;
};

// A single pass over the characters with one state bit, in_quotes. Delimiters and line ends split
// only outside quotes, so a quoted field may hold both. With the delimiter ',' and the quote '"',
// the line a,"b,c" gives the fields a and b,c, the second marked as quoted.
std::vector<CsvRecord> split_csv(const std::string& text, const CsvOptions& o) {
  std::vector<CsvRecord> out;
  CsvRecord rec;
  std::string field;
  // any records that the current record has seen a character outside quotes. It lets a last record
  // of just an empty quoted field, with no line end after it, be kept although its text is empty.
  bool in_quotes = false, was_quoted = false, any = false;
  auto end_field = [&] {
    rec.fields.push_back(std::move(field));
    rec.quoted.push_back(was_quoted);
    field.clear();
    was_quoted = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_quotes) {
      // The character after an escape is taken literally, so an escaped n gives the letter n and
      // not a line feed. When escape and quote are the same character this branch stands aside and
      // the doubled-quote rule below applies. Outside quotes the escape has no special meaning.
      if (o.escape && c == *o.escape && *o.escape != o.quote && i + 1 < text.size()) {
        field += text[++i];
      } else if (c == o.quote) {
        // A doubled quote inside quotes stands for one quote character; a single one closes the
        // quoted part. Text that follows up to the next delimiter is still added to the same
        // field.
        if (i + 1 < text.size() && text[i + 1] == o.quote) {
          field += o.quote;
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        field += c;
      }
      continue;
    }
    any = true;
    // A quote opens a quoted part even in the middle of a field, and the whole field then counts
    // as quoted.
    if (c == o.quote) {
      in_quotes = true;
      was_quoted = true;
    } else if (c == o.delimiter) {
      end_field();
    } else if (c == '\n' || c == '\r') {
      // CR LF is consumed as one line end; a lone CR or a lone LF ends a record too.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_field();
      // A blank line yields one empty unquoted field and is dropped, so it is not a row of NULL
      // even in a one-column file. A line holding only an empty quoted field is kept.
      if (!(rec.fields.size() == 1 && rec.fields[0].empty() && !rec.quoted[0])) out.push_back(std::move(rec));
      rec = CsvRecord();
      any = false;
    } else {
      field += c;
    }
  }
  if (in_quotes) exec_err("CSV: unterminated quoted field");
  // Picks up a last record that has no line end. After a final line end all three conditions are
  // false and no extra record appears.
  if (any || !field.empty() || !rec.fields.empty()) {
    end_field();
    if (!(rec.fields.size() == 1 && rec.fields[0].empty() && !rec.quoted[0])) out.push_back(std::move(rec));
  }
  return out;
}

// Fields missing at the end of a short record count as NULL, and callers rely on this test coming
// first before they index the record. Quoting turns NULL detection off: an empty quoted field is
// an empty string, and a quoted null_text is ordinary text. The comparison is made before
// trimming, so null_text with a space in front does not match.
bool is_null_field(const CsvRecord& r, size_t k, const CsvOptions& o) {
  if (k >= r.fields.size()) return true;
  if (r.quoted[k]) return false;
  return r.fields[k].empty() || r.fields[k] == o.null_text;
}

// An unquoted field without the spaces and tabs around it: numbers, Booleans and
// dates are read from " 12" as from "12".
std::string_view trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  // Without this return, substr would throw for a blank field, because npos lies past its end.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// NumberList: a JSON array of numbers (and nulls), read as a list of doubles.
enum class Guess { Int, Float, Bool, Date, Timestamp, Text, NumberList };

// Tries the narrowest type first and falls through to Text. 12 gives Int, 1e5 gives Float,
// 2024-01-02 gives Date and 2024-01-02 03:04:05, with its 19 characters, can reach the Timestamp
// test.
Guess guess(const std::string& s) {
  char* end = nullptr;
  // strtoll reports overflow only through errno and never clears it, so a stale value would reject
  // a good integer. 9223372036854775808 is one past the int64 range, sets errno and is therefore
  // guessed as Float.
  errno = 0;
  (void)std::strtoll(s.c_str(), &end, 10);
  if (*end == '\0' && errno == 0 && !s.empty()) return Guess::Int;
  end = nullptr;
  (void)std::strtod(s.c_str(), &end);
  // Decimal notation only: strtod also reads hexadecimal, "inf" and "nan", which casts do not.
  if (*end == '\0' && !s.empty() && s.find_first_of("0123456789") != std::string::npos &&
      s.find_first_not_of("0123456789+-.eE") == std::string::npos)
    return Guess::Float;
  std::string u = upper(s);
  if (u == "TRUE" || u == "FALSE") return Guess::Bool;
  int32_t d = 0;
  if (arrow::compute::parse_date32(s, &d) && s.size() == 10) return Guess::Date;
  int64_t t = 0;
  if (s.size() >= 19 && arrow::compute::parse_timestamp(s, arrow::TimeUnit::Microsecond, &t)) return Guess::Timestamp;
  return Guess::Text;
}

// Combines the guesses for two values of one column. Int with Float gives Float, Date with
// Timestamp gives Timestamp, and other mixtures give Text. The result does not depend on argument
// order, and once a column is Text it stays Text.
Guess widen(Guess a, Guess b) {
  if (a == b) return a;
  if ((a == Guess::Int && b == Guess::Float) || (a == Guess::Float && b == Guess::Int)) return Guess::Float;
  if ((a == Guess::Date && b == Guess::Timestamp) || (a == Guess::Timestamp && b == Guess::Date)) return Guess::Timestamp;
  return Guess::Text;
}

arrow::DataTypePtr type_of(std::optional<Guess> g) {
  // No guess means that only NULL or blank values were seen; such a column becomes text.
  if (!g) return arrow::utf8();
  switch (*g) {
    case Guess::Int: return arrow::int64();
    case Guess::Float: return arrow::float64();
    case Guess::Bool: return arrow::boolean();
    case Guess::Date: return arrow::date32();
    case Guess::Timestamp: return arrow::timestamp(arrow::TimeUnit::Microsecond);
    case Guess::Text: return arrow::utf8();
    case Guess::NumberList: return arrow::list(arrow::field("item", arrow::float64(), true));
  }
  return arrow::utf8();
}

}  // namespace

FileCompression parse_compression(std::string_view text) {
  std::string u = upper(text);
  if (u.empty() || u == "UNCOMPRESSED" || u == "NONE") return FileCompression::None;
  if (u == "GZIP" || u == "GZ") return FileCompression::Gzip;
  if (u == "ZSTD") return FileCompression::Zstd;
  if (u == "XZ") return FileCompression::Xz;
  if (u == "BZIP2" || u == "BZ2") return FileCompression::Bzip2;
  plan_err("Unsupported file compression type {}", text);
}

// Unlike parse_compression, this comparison is case-sensitive: a name ending in .GZ is taken as
// uncompressed.
FileCompression compression_of_path(std::string_view path) {
  if (path.ends_with(".gz")) return FileCompression::Gzip;
  if (path.ends_with(".zst")) return FileCompression::Zstd;
  if (path.ends_with(".xz")) return FileCompression::Xz;
  if (path.ends_with(".bz2")) return FileCompression::Bzip2;
  return FileCompression::None;
}

std::string read_file_text(const std::string& path, FileCompression compression) {
  std::ifstream in(path, std::ios::binary);
  if (!in) exec_err("Failed to open {}", path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string raw = ss.str();
  if (compression == FileCompression::None) return raw;
  // None has returned above, so the last arm stands for Bzip2 alone. A new FileCompression value
  // needs its own arm here, or it would be decoded as Bzip2.
  compression::Codec codec = compression == FileCompression::Gzip   ? compression::Codec::Gzip
                             : compression == FileCompression::Zstd ? compression::Codec::Zstd
                             : compression == FileCompression::Xz   ? compression::Codec::Xz
                                                                    : compression::Codec::Bzip2;
  try {
    auto out = compression::decompress(codec, {reinterpret_cast<const uint8_t*>(raw.data()), raw.size()}, kMaxDecompressed);
    return std::string(out.begin(), out.end());
  } catch (const base::Error& e) {
    exec_err("Failed to decompress {}: {}", path, e.what());
  }
}

// Looks at every record, not a sample, so a single odd value late in the text can widen a column.
arrow::SchemaPtr infer_csv_schema(const std::string& text, const CsvOptions& o) {
  auto recs = split_csv(text, o);
  std::vector<std::string> names;
  size_t first = 0;
  if (o.has_header && !recs.empty()) {
    names = recs[0].fields;
    first = 1;
  }
  // The widest record sets the column count. A header of two names over a row of three fields adds
  // column_3.
  size_t width = names.size();
  for (size_t r = first; r < recs.size(); ++r) width = std::max(width, recs[r].fields.size());
  for (size_t k = names.size(); k < width; ++k) names.push_back(fmt::format("column_{}", k + 1));
  std::vector<std::optional<Guess>> g(width);
  for (size_t r = first; r < recs.size(); ++r) {
    for (size_t k = 0; k < width; ++k) {
      if (is_null_field(recs[r], k, o)) continue;
      std::string_view f = recs[r].quoted[k] ? std::string_view(recs[r].fields[k]) : trimmed(recs[r].fields[k]);
      if (f.empty() && !recs[r].quoted[k]) continue;  // blank: NULL unless the column is text
      // A quoted value is text whatever it holds, so one quoted "12" makes the whole column Utf8.
      Guess x = recs[r].quoted[k] ? Guess::Text : guess(std::string(f));
      g[k] = g[k] ? widen(*g[k], x) : x;
    }
  }
  arrow::FieldVector fields;
  for (size_t k = 0; k < width; ++k) fields.push_back(arrow::field(names[k], type_of(g[k])));
  return arrow::schema(fields);
}

// Collects each column as strings and then casts it as a whole to the schema type. Short records
// are filled with NULL, and fields beyond the schema's width are ignored.
std::vector<arrow::RecordBatchPtr> read_csv(const std::string& text, const arrow::SchemaPtr& schema, const CsvOptions& o,
                                            size_t batch_size) {
  auto recs = split_csv(text, o);
  size_t first = o.has_header && !recs.empty() ? 1 : 0;
  std::vector<arrow::RecordBatchPtr> out;
  size_t width = static_cast<size_t>(schema->num_fields());
  // A batch size of 0 would keep the loop below from advancing.
  batch_size = std::max<size_t>(batch_size, 1);
  for (size_t b = first; b < recs.size(); b += batch_size) {
    size_t e = std::min(recs.size(), b + batch_size);
    arrow::ArrayVector cols;
    for (size_t k = 0; k < width; ++k) {
      const auto& t = schema->field(static_cast<int>(k))->type();
      bool text = t->id() == arrow::Type::Utf8;
      arrow::StringBuilder sb;
      for (size_t r = b; r < e; ++r) {
        if (is_null_field(recs[r], k, o)) {
          sb.append_null();
        } else if (text || recs[r].quoted[k]) {
          // Kept exactly as written. Two unquoted spaces stay two spaces in a Utf8 column but
          // become NULL in a column of another type.
          sb.append(recs[r].fields[k]);
        } else if (auto f = trimmed(recs[r].fields[k]); f.empty()) {
          sb.append_null();
        } else {
          sb.append(f);
        }
      }
      auto s = sb.finish();
      if (t->id() == arrow::Type::Utf8) {
        cols.push_back(s);
        continue;
      }
      arrow::compute::CastOptions strict;
      strict.safe = false;
      // The cast covers the whole batch column, so the error can name the column and its type but
      // not the row.
      try {
        cols.push_back(arrow::compute::cast(*s, t, strict));
      } catch (const base::Error& err) {
        exec_err("CSV: column {} holds a value that is not {}: {}", schema->field(static_cast<int>(k))->name(),
                 t->to_string(), err.what());
      }
    }
    // The row count is passed explicitly, so it is given even when the schema has no columns.
    out.push_back(arrow::RecordBatch::make(schema, cols, static_cast<int64_t>(e - b)));
  }
  return out;
}

namespace {

// Member names of a valid JSON object text in the order written (json::Object
// keeps them sorted).
std::vector<std::string> key_order(std::string_view obj) {
  // Scans the text without building values, which is why it needs valid JSON. For
  // {"b":{"x":1},"a":2} it returns b and a; x is passed over because it sits at depth 2.
  std::vector<std::string> keys;
  int depth = 0;
  for (size_t i = 0; i < obj.size(); ++i) {
    char c = obj[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      // Jumps over the whole string, stepping two characters at a backslash, so braces and escaped
      // quotes inside strings change neither the depth nor the end found.
      size_t j = i + 1;
      while (j < obj.size() && obj[j] != '"') j += obj[j] == '\\' ? 2 : 1;
      size_t k = j + 1;
      while (k < obj.size() && (obj[k] == ' ' || obj[k] == '\t' || obj[k] == '\r')) ++k;
      // Only a string followed by a colon is a member name; other strings are values. Parsing the
      // quoted slice resolves its escapes, so the name equals the key in the parsed object.
      if (depth == 1 && k < obj.size() && obj[k] == ':') keys.push_back(json::parse(obj.substr(i, j - i + 1)).as_string());
      i = j;
    }
  }
  return keys;
}

// The views point into text, which must outlive them.
std::vector<std::string_view> json_line_texts(const std::string& text) {
  std::vector<std::string_view> out;
  size_t p = 0;
  while (p < text.size()) {
    size_t q = text.find('\n', p);
    if (q == std::string::npos) q = text.size();
    out.emplace_back(text.data() + p, q - p);
    p = q + 1;
  }
  return out;
}

std::vector<json::Value> json_lines(const std::string& text) {
  std::vector<json::Value> out;
  size_t p = 0, line = 0;
  while (p < text.size()) {
    size_t q = text.find('\n', p);
    if (q == std::string::npos) q = text.size();
    // Blank lines are counted before they are skipped, so the number in an error is the line's
    // position in the text.
    ++line;
    std::string_view l(text.data() + p, q - p);
    p = q + 1;
    if (l.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    try {
      out.push_back(json::parse(l));
    } catch (const base::Error& e) {
      exec_err("JSON: line {} is not valid JSON: {}", line, e.what());
    }
    if (!out.back().is_object()) exec_err("JSON: line {} is not an object", line);
  }
  return out;
}

}  // namespace

namespace {

bool is_number_list(const json::Value& v) {
  if (!v.is_array()) return false;
  // An empty array passes and so counts as a list of numbers; one string among the items makes the
  // whole value Text.
  for (const auto& item : v.as_array()) {
    if (!item.is_null() && !item.is_number()) return false;
  }
  return true;
}

}  // namespace

arrow::SchemaPtr infer_json_schema(const std::string& text) {
  std::map<std::string, std::optional<Guess>> g;
  // Parsing comes before the key scan because it rejects malformed lines, and key_order depends on
  // valid input.
  auto values = json_lines(text);
  std::vector<std::string> order;
  for (auto l : json_line_texts(text)) {
    if (l.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    for (auto& k : key_order(l))
      if (std::find(order.begin(), order.end(), k) == order.end()) order.push_back(std::move(k));
  }
  for (const auto& v : values) {
    for (const auto& [k, x] : v.as_object()) {
      // Creates the entry even for a null member, so a member that is null throughout still gets a
      // column, typed as text.
      auto& cur = g[k];
      if (x.is_null()) continue;
      Guess t = x.is_bool()      ? Guess::Bool
                : x.is_integer() ? Guess::Int
                : x.is_float()   ? Guess::Float
                : is_number_list(x) ? Guess::NumberList
                                    : Guess::Text;
      // A member that is 1 on one line and 2.5 on another becomes Float64; 1 on one line and [1]
      // on another becomes Utf8. Strings are not examined for dates or numbers.
      cur = cur ? widen(*cur, t) : t;
    }
  }
  arrow::FieldVector fields;
  for (const auto& k : order) fields.push_back(arrow::field(k, type_of(g[k])));
  return arrow::schema(fields);
}

// Builds each column with a builder of the schema's type, looking members up by name. Members not
// in the schema are ignored, and absent or null members become NULL. Ten objects with a batch size
// of 4 give batches of 4, 4 and 2 rows.
std::vector<arrow::RecordBatchPtr> read_json(const std::string& text, const arrow::SchemaPtr& schema, size_t batch_size) {
  auto lines = json_lines(text);
  std::vector<arrow::RecordBatchPtr> out;
  batch_size = std::max<size_t>(batch_size, 1);
  for (size_t b = 0; b < lines.size(); b += batch_size) {
    size_t e = std::min(lines.size(), b + batch_size);
    arrow::ArrayVector cols;
    for (const auto& f : schema->fields()) {
      auto builder = arrow::make_builder(f->type());
      for (size_t r = b; r < e; ++r) {
        const auto& obj = lines[r].as_object();
        auto it = obj.find(f->name());
        if (it == obj.end() || it->second.is_null()) {
          builder->append_null();
          continue;
        }
        const auto& v = it->second;
        switch (f->type()->id()) {
          case arrow::Type::Boolean:
            if (!v.is_bool()) exec_err("JSON: member {} is not a Boolean in line {}", f->name(), r + 1);
            static_cast<arrow::BooleanBuilder&>(*builder).append(v.as_bool());
            break;
          case arrow::Type::Int64: {
            int64_t x = 0;
            if (!v.get_int64(&x)) exec_err("JSON: member {} is not a 64-bit integer in line {}", f->name(), r + 1);
            static_cast<arrow::Int64Builder&>(*builder).append(x);
            break;
          }
          case arrow::Type::Float64:
            if (!v.is_number()) exec_err("JSON: member {} is not a number in line {}", f->name(), r + 1);
            static_cast<arrow::Float64Builder&>(*builder).append(v.as_double());
            break;
          case arrow::Type::List: {
            if (f->type()->value_field()->type()->id() != arrow::Type::Float64) {
              exec_err("JSON: lists of {} are not supported (member {})", f->type()->value_field()->type()->to_string(),
                       f->name());
            }
            if (!is_number_list(v)) exec_err("JSON: member {} is not an array of numbers in line {}", f->name(), r + 1);
            auto& list = static_cast<arrow::ListBuilder&>(*builder);
            // Starts this row's list before its items go to the shared value builder. An empty
            // array therefore gives an empty list, not NULL.
            list.append();
            auto& items = static_cast<arrow::Float64Builder&>(*list.value_builder());
            for (const auto& item : v.as_array()) {
              if (item.is_null()) {
                items.append_null();
              } else {
                items.append(item.as_double());
              }
            }
            break;
          }
          default:
            // A string is stored without its JSON quotes; other values are stored as compact JSON
            // text, which is how members of mixed types share one text column.
            static_cast<arrow::StringBuilder&>(*builder).append(v.is_string() ? v.as_string() : json::to_compact(v));
            break;
        }
      }
      cols.push_back(builder->finish());
    }
    out.push_back(arrow::RecordBatch::make(schema, cols, static_cast<int64_t>(e - b)));
  }
  return out;
}

}  // namespace engine::datasource
