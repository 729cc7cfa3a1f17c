#pragma once

// Helpers shared by the format readers of this directory.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/ingest_formats.h"
#include "platform/base/text.h"
#include "platform/base/utf8.h"

namespace zirodovodora_mcp::ingest_formats::detail {

// Throws "Query cancelled" once the request the calling thread reads for is
// cancelled: the readers check it for each row they make.
void stop_if_cancelled();

// UTF-8 with every invalid sequence replaced by U+FFFD.
inline std::string decode_lossy(std::string_view bytes) { return base::utf8_lossy(bytes); }
using base::ascii_lower;
using base::invalid_utf8_at;
// Trims Unicode white space from both ends.
inline std::string_view trim_unicode(std::string_view text) { return base::trim_white_space(text); }
// The extension of a path's last component (after its last dot; none for a name
// whose only dot leads it, or for "." and ".."); nullopt when there is none.
std::optional<std::string> path_extension(std::string_view path);

// A zip archive read from bytes in memory or from a file. Member sizes recorded in
// the archive are not trusted: reads stop at their bound whatever the archive claims.
class ZipArchive {
 public:
  // Throws the reader's description when the bytes do not open as an archive.
  explicit ZipArchive(std::string_view bytes);
  static ZipArchive open_file(const std::string& path);
  ~ZipArchive();
  ZipArchive(ZipArchive&& other) noexcept : zip_(std::exchange(other.zip_, nullptr)) {}
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  std::uint64_t size() const;
  std::string name(std::uint64_t index) const;
  std::optional<std::uint64_t> find(const std::string& name) const;
  // Opens a member (the check an encrypted or unsupported member fails) and closes it.
  void check_open(std::uint64_t index) const;
  // The member's whole decompressed content, at most `limit` bytes.
  std::string read(std::uint64_t index, std::uint64_t limit) const;
  // The same, nullopt when the content passes `limit`.
  std::optional<std::string> read_within(std::uint64_t index, std::uint64_t limit) const;

 private:
  explicit ZipArchive(struct zip* z) : zip_(z) {}
  struct zip* zip_ = nullptr;
};

// One extraction's running state: its nesting level and the bytes unpacked so far.
struct Context {
  const Limits* limits;
  int depth = 0;
  std::uint64_t unpacked = 0;
  // Where asked for (extract_records_in_order): the records' member names, each once,
  // in the order their files give them.
  struct Order {
    std::vector<std::string> names;
    std::set<std::string, std::less<>> known;
    bool archived = false;  // records were marked with their archive's members
    void note(std::string_view name) {
      if (known.emplace(name).second) names.emplace_back(name);
    }
  };
  Order* order = nullptr;
  // Within an archive, whose members make one table: the records of each reader, in
  // the order they come, so that the delimited members' cells (read as text) take
  // their kinds from every member's cells of the same name (type_members).
  struct Member {
    std::size_t rows = 0;
    bool delimited = false;
    bool decimal_comma = false;
    std::vector<std::string> fields;  // a delimited member's field names
  };
  bool in_archive = false;
  std::vector<Member> members{};
  // The caller's reader of archive members of its own formats, if any.
  const MemberReader* member_reader = nullptr;
};

std::vector<json::Value> extract(std::string_view bytes, const std::string& path, const std::string& extension,
                                 std::size_t max_chunk_bytes, const ExtractHook& hook, Context& ctx);
std::vector<json::Value> zip_records(std::string_view bytes, const std::string& path, std::size_t max_chunk_bytes,
                                     const ExtractHook& hook, Context& ctx);
// read_delimited, noting the member names in file order where the context asks for
// them; inside an archive every cell is text as written, its kind left to
// type_members.
std::vector<json::Value> delimited_records(std::string_view bytes, const std::string& path,
                                           const std::string& extension, Context* ctx);
// Types the cells of an archive's delimited members (`records`, all of the
// extraction's records as its members gave them) column by column over all members
// together: a field name's cells take a type only when every member's cells of that
// name read as it (and other members' values of that name agree with it), else they
// stay the text the files hold.
void type_members(std::vector<json::Value>& records, const Context& ctx);
// The readers of documents, under the extraction's bounds and counting what they
// unpack into its total.
std::vector<json::Value> docx_records(std::string_view bytes, const std::string& path, std::size_t max_chunk_bytes,
                                      Context& ctx);
std::vector<json::Value> pptx_records(std::string_view bytes, const std::string& path, Context& ctx);
std::vector<json::Value> xml_records(std::string_view bytes, const std::string& path, std::size_t max_depth);

// A small XML pull reader: text nodes trimmed of space, tab, CR and LF and dropped
// when only white space (unless `keep_space`, for documents whose spaces are text);
// self-closing elements as one Empty event; end tags checked against their start
// tags. Names are kept as written, prefixes included.
class XmlPullReader {
 public:
  enum class Event { Start, End, Empty, Text, CData, Comment, Decl, PI, DocType, Eof };

  XmlPullReader(std::string_view text, std::size_t max_depth, bool keep_space = false)
      : text_(text), max_depth_(max_depth), keep_space_(keep_space) {}

  // The next event; throws base::Error with a description of a syntax fault.
  Event next();
  // The element name of Start, End and Empty; the raw (unresolved) text of Text.
  std::string_view name() const { return name_; }
  std::string_view raw_text() const { return name_; }
  // The raw text of the current Start or Empty tag after its name (attributes).
  std::string_view attributes() const { return attributes_; }
  std::size_t depth() const { return open_.size(); }

 private:
  [[noreturn]] void fault(const std::string& what) const;
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  bool keep_space_;
  std::string_view name_;
  std::string_view attributes_;
  std::vector<std::string_view> open_;
  bool pending_pop_ = false;
};

// Resolves the five predefined entities and character references; nullopt when a
// reference is unknown or malformed.
std::optional<std::string> xml_unescape(std::string_view raw);

// The value of attribute `name` (as written, prefix included) in a tag's attribute
// text, unresolved; nullopt when absent.
std::optional<std::string_view> xml_attribute(std::string_view attributes, std::string_view name);
// The same by local name: the first attribute whose name, without its prefix, is
// `local_name`.
std::optional<std::string_view> xml_attribute_local(std::string_view attributes, std::string_view local_name);

}  // namespace zirodovodora_mcp::ingest_formats::detail
