#pragma once

// The JSON-path index of a text column holding JSON documents: for the document
// root ("$") and each configured path, which rows have a value there and which
// scalar values they hold. One file per column and segment, Parquet, columns
// "path", "value", "row_ids" (see core/index/inverted_file/inverted_file.h).
//
// Path texts are normalized by `normalize_path`, which every reader and writer of
// path texts uses (the index build, the index lookups and the JSON functions), so
// one path spelled two ways is one text.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace arrow {
class Array;
}
namespace json {
class Value;
}

namespace vedirivire::core::index::json_path_index {

// One step of a path: a member name or an array index.
using PathSegment = std::variant<std::string, std::uint64_t>;

// The steps of a configured path: "$" first is skipped; "." separates names (runs
// and ends add nothing); "[...]" holds a trimmed, unquoted name or a decimal index.
std::vector<PathSegment> parse_path(std::string_view text);

// An array index written in decimal: digits with one optional leading "+", at most
// 2^64 - 1; nothing otherwise.
std::optional<std::uint64_t> decimal_index(std::string_view s);

// The one text of a path: "$", then ".name" for a name made only of letters, digits,
// "_" and "-" (and not empty), "['name']" for any other name (with "\\" and "'"
// escaped by a backslash), "[n]" for an index. "user.name", " $.user.name " and
// "$['user']['name']" all give "$.user.name"; "", "$" give "$".
std::string normalize_path(std::string_view text);

// The value text of a JSON scalar: "true"/"false", integers in decimal, other
// numbers in the shortest form that reads back ("0.5", "100.0", "1e+30"), strings
// unquoted; none for null, arrays and objects.
std::optional<std::string> value_text(const ::json::Value& value);

// (path text, value text or presence marker) to row positions.
using EntryMap = std::map<std::pair<std::string, std::string>, std::vector<std::uint32_t>>;

// Records a value found at a path in row `row`: the presence entry, then the value
// text (for an array, the value text of each scalar element).
void add_entries(EntryMap& entries, const std::string& path_text, const ::json::Value& value, std::uint32_t row);

// The entries of rows [0, column length) of a Utf8 or LargeUtf8 column, rows counted
// from `row_offset`. Rows that are null or not JSON add nothing. Fails with "Failed
// to cast column to Utf8 for JSON-path indexing" or "Invalid cast".
EntryMap collect_entries(const std::shared_ptr<arrow::Array>& column, const std::vector<std::string>& paths,
                         std::uint64_t row_offset);

// Builds the index of `column` for the configured `paths` and writes it to `path`
// (through "<path>.tmp" and a rename). With `keep_existing`, the entries of the
// index already at `path` (written for an earlier batch of the same segment) are
// kept and the new rows added, so all batches of a segment end in one file.
void build_column(const std::shared_ptr<arrow::Array>& column, const std::vector<std::string>& paths,
                  std::uint64_t row_offset, const std::string& path, bool keep_existing = false);

}  // namespace vedirivire::core::index::json_path_index
