#include <zstd.h>

#include <map>
#include <memory>

#include <fmt/format.h>

#include "ingest/internal.h"
#include "platform/base/error.h"
#include "platform/runtime/request_token.h"

namespace zirodovodora_mcp::ingest_formats {

namespace detail {

void stop_if_cancelled() {
  if (rt::current_cancelled()) throw base::Error("Query cancelled");
}

namespace {

// The whole Zstandard stream, all frames concatenated, within the member and total
// bounds. Throws "Failed to decompress zstd stream" over the decoder's complaint; a
// stream past a bound is not corrupt, so that failure names the bound itself.
std::string zstd_decompress(std::string_view bytes, Context& ctx) {
  auto failure = [](std::string cause) {
    return base::Error(std::move(cause)).add_context("Failed to decompress zstd stream");
  };
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds(ZSTD_createDStream(), &ZSTD_freeDStream);
  if (!ds) throw failure("out of memory");
  ZSTD_initDStream(ds.get());
  std::uint64_t cap = ctx.limits->max_member_bytes;
  std::string out;
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  std::size_t last = 0;
  if (bytes.empty()) return out;
  for (;;) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ds.get(), &o, &in);
    if (ZSTD_isError(last)) throw failure(ZSTD_getErrorName(last));
    if (out.size() + o.pos > cap || ctx.unpacked + out.size() + o.pos > ctx.limits->max_total_bytes) {
      base::fail("zstd stream decompresses to more than {} bytes",
                 std::min<std::uint64_t>(cap, ctx.limits->max_total_bytes - ctx.unpacked));
    }
    out.append(chunk.data(), o.pos);
    // Done when all input is taken and the decoder held nothing back.
    if (in.pos == in.size && o.pos < o.size) break;
  }
  if (last != 0) throw failure("the stream ends inside a frame");
  ctx.unpacked += out.size();
  return out;
}

// The extension of the path's stem, lower-cased: "csv" for logs/app.csv.zst, "txt"
// when the stem has none.
std::string inner_extension(const std::string& path) {
  std::string_view p(path);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "txt";
  std::size_t dot = name.rfind('.');
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
  auto ext = path_extension(stem);
  if (!ext) return "txt";
  if (invalid_utf8_at(*ext)) return "txt";
  return ascii_lower(*ext);
}

}  // namespace

std::vector<json::Value> extract(std::string_view bytes, const std::string& path, const std::string& extension,
                                 std::size_t max_chunk_bytes, const ExtractHook& hook, Context& ctx) {
  // The members of records whose file gives no order of its own, as they come.
  auto noted = [&ctx](std::vector<json::Value> records) {
    if (ctx.in_archive) ctx.members.push_back(Context::Member{records.size(), false, false, {}});
    if (ctx.order) {
      for (const auto& r : records) {
        if (!r.is_object()) continue;
        for (const auto& [name, value] : r.as_object()) ctx.order->note(name);
      }
    }
    return records;
  };
  if (hook) {
    if (auto records = hook(bytes, path, extension, max_chunk_bytes)) return noted(std::move(*records));
  }
  if (ctx.in_archive && ctx.member_reader != nullptr && *ctx.member_reader) {
    if (auto member = (*ctx.member_reader)(bytes, path, extension)) {
      if (ctx.order) {
        for (const auto& name : member->order) ctx.order->note(name);
      }
      return noted(std::move(member->records));
    }
  }
  if (extension == "zst" || extension == "zstd") {
    if (ctx.depth >= ctx.limits->max_nesting) {
      base::fail("Compressed content nested deeper than {} levels", ctx.limits->max_nesting);
    }
    std::string inner = zstd_decompress(bytes, ctx);
    ++ctx.depth;
    auto records = extract(inner, path, inner_extension(path), max_chunk_bytes, hook, ctx);
    --ctx.depth;
    return records;
  }
  if (extension == "csv" || extension == "tsv" || extension == "psv") {
    return delimited_records(bytes, path, extension, &ctx);
  }
  if (extension == "xml") return noted(xml_records(bytes, path, ctx.limits->max_xml_depth));
  if (extension == "zip") {
    if (ctx.depth >= ctx.limits->max_nesting) {
      base::fail("Archives nested deeper than {} levels", ctx.limits->max_nesting);
    }
    ++ctx.depth;
    auto records = zip_records(bytes, path, max_chunk_bytes, hook, ctx);
    --ctx.depth;
    return records;
  }
  if (extension == "docx") return noted(docx_records(bytes, path, max_chunk_bytes, ctx));
  if (extension == "pptx") return noted(pptx_records(bytes, path, ctx));
  return noted(text_chunks(bytes, path, extension, max_chunk_bytes));
}

// The kinds of values other readers give a name, as bits: the table's column of that
// name holds numbers only beside numbers, Booleans only beside Booleans.
constexpr std::uint8_t kBooleanValue = 1, kNumberValue = 2, kOtherValue = 4;

void type_members(std::vector<json::Value>& records, const Context& ctx) {
  struct Column {
    std::uint16_t seen = 0;   // bits 1 << CellPiece::Tag of delimited cells
    std::uint8_t others = 0;  // kinds of other members' values
    ColumnKind kind = ColumnKind::Text;
  };
  std::map<std::string, Column, std::less<>> columns;
  // The archive's own members name the member, whatever a file's field of that name held.
  auto typed_field = [](const std::string& name) { return name != "archive_path" && name != "entry_name"; };
  std::size_t at = 0;
  for (const auto& m : ctx.members) {
    const std::size_t end = std::min(records.size(), at + m.rows);
    for (std::size_t r = at; r < end; ++r) {
      stop_if_cancelled();
      if (!records[r].is_object()) continue;
      if (m.delimited) {
        for (const auto& name : m.fields) {
          if (!typed_field(name)) continue;
          const json::Value* v = records[r].find(name);
          if (v == nullptr || !v->is_string()) continue;
          columns[name].seen |= static_cast<std::uint16_t>(1u << cell_kind(v->as_string(), m.decimal_comma, nullptr));
        }
      } else {
        for (const auto& [name, v] : records[r].as_object()) {
          if (v.is_null()) continue;
          const std::uint8_t kind = v.is_bool() ? kBooleanValue : v.is_number() ? kNumberValue : kOtherValue;
          columns[name].others |= kind;
        }
      }
    }
    at = end;
  }
  bool any = false;
  for (auto& [name, c] : columns) {
    c.kind = column_kind(c.seen);
    const bool numbers = c.kind == ColumnKind::Integer || c.kind == ColumnKind::Float;
    if (c.kind == ColumnKind::Boolean && (c.others & ~kBooleanValue) != 0) c.kind = ColumnKind::Text;
    if (numbers && (c.others & ~kNumberValue) != 0) c.kind = ColumnKind::Text;
    // Text, dates and timestamps are the cells' text already.
    if (c.kind != ColumnKind::Boolean && c.kind != ColumnKind::Integer && c.kind != ColumnKind::Float) {
      c.kind = ColumnKind::Text;
    }
    any = any || c.kind != ColumnKind::Text;
  }
  if (!any) return;
  at = 0;
  for (const auto& m : ctx.members) {
    const std::size_t end = std::min(records.size(), at + m.rows);
    for (std::size_t r = at; m.delimited && r < end; ++r) {
      stop_if_cancelled();
      if (!records[r].is_object()) continue;
      json::Object& row = records[r].as_object();
      for (const auto& name : m.fields) {
        auto c = columns.find(name);
        if (c == columns.end() || c->second.kind == ColumnKind::Text) continue;
        auto v = row.find(name);
        if (v == row.end() || !v->second.is_string()) continue;
        std::int64_t number = 0;
        const std::string text = v->second.as_string();
        const CellPiece::Tag tag = cell_kind(text, m.decimal_comma, &number);
        v->second = column_value(c->second.kind, tag, number, text);
      }
    }
    at = end;
  }
}

}  // namespace detail

namespace {

// An extraction whose archives' members make one table: their delimited cells typed
// over all of them once all are read.
std::vector<json::Value> extract_typed(std::string_view bytes, const std::string& path, const std::string& extension,
                                       std::size_t max_chunk_bytes, const ExtractHook& hook, detail::Context& ctx) {
  auto records = detail::extract(bytes, path, extension, max_chunk_bytes, hook, ctx);
  if (ctx.in_archive) detail::type_members(records, ctx);
  return records;
}

}  // namespace

const Limits& default_limits() {
  static const Limits limits;
  return limits;
}

std::vector<json::Value> extract_records(std::string_view bytes, const std::string& path,
                                         const std::string& extension, std::size_t max_chunk_bytes,
                                         const ExtractHook& hook, const Limits& limits) {
  detail::Context ctx{&limits};
  return extract_typed(bytes, path, extension, max_chunk_bytes, hook, ctx);
}

std::vector<json::Value> extract_records(std::string_view bytes, const std::string& path,
                                         const std::string& extension, std::size_t max_chunk_bytes,
                                         const ExtractHook& hook) {
  return extract_records(bytes, path, extension, max_chunk_bytes, hook, default_limits());
}

std::vector<json::Value> extract_records_in_order(std::string_view bytes, const std::string& path,
                                                  const std::string& extension, std::size_t max_chunk_bytes,
                                                  const ExtractHook& hook, std::vector<std::string>& order,
                                                  const MemberReader& members) {
  detail::Context::Order names;
  detail::Context ctx{&default_limits()};
  ctx.order = &names;
  ctx.member_reader = &members;
  auto records = extract_typed(bytes, path, extension, max_chunk_bytes, hook, ctx);
  order = std::move(names.names);
  if (names.archived) {
    // The archive's own members after every member's columns, a member's column of
    // the same name (which the archive's value replaces) among them.
    std::erase_if(order, [](const std::string& n) { return n == "archive_path" || n == "entry_name"; });
    order.emplace_back("archive_path");
    order.emplace_back("entry_name");
  }
  return records;
}

}  // namespace zirodovodora_mcp::ingest_formats
