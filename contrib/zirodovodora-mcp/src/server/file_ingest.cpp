#include "server/file_ingest.h"

#include <filesystem>
#include <fstream>
#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "ingest_formats/ingest_formats.h"
#include "platform/base/error.h"
#include "server/documents.h"
#include "server/embedding.h"
#include "server/text_util.h"

namespace zirodovodora_mcp::server {

namespace fs = std::filesystem;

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

std::string read_text(const std::string& path) {
  std::string bytes = read_bytes(path);
  if (!is_valid_utf8(bytes)) throw base::Error("stream did not contain valid UTF-8");
  return bytes;
}

// Lines split at line feeds; a carriage return before a line feed goes with it; a
// final line feed starts no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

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

void embed_content(json::Value& row, std::string_view text) {
  if (auto v = fetch_embedding(text)) row["embedding"] = vector_text(*v);
}

json::Value cell_value(const SheetCell& c) {
  switch (c.kind) {
    case SheetCell::Kind::Empty: return json::Value();
    case SheetCell::Kind::Int: return json::Value(c.int_value);
    case SheetCell::Kind::Float: return std::isfinite(c.float_value) ? json::Value(c.float_value) : json::Value();
    case SheetCell::Kind::String: return json::Value(c.text);
    case SheetCell::Kind::Bool: return json::Value(c.bool_value);
    case SheetCell::Kind::DateTimeIso:
    case SheetCell::Kind::Error: return json::Value(c.text);
  }
  return json::Value();
}

}  // namespace

std::vector<json::Value> sheet_records(const std::vector<Sheet>& sheets, bool embed) {
  std::vector<json::Value> rows;
  for (const auto& sheet : sheets) {
    if (sheet.width == 0 || sheet.cells.empty()) continue;
    std::vector<std::string> headers;
    for (std::size_t c = 0; c < sheet.width; ++c) {
      const SheetCell& h = sheet.cells[c];
      std::string_view t = h.kind == SheetCell::Kind::String ? trim_view(h.text) : std::string_view();
      headers.push_back(t.empty() ? fmt::format("col_{}", c + 1) : std::string(t));
    }
    std::size_t height = sheet.cells.size() / sheet.width;
    for (std::size_t r = 1; r < height; ++r) {
      json::Value row;
      row["sheet"] = sheet.name;
      row["row_index"] = static_cast<std::uint64_t>(r + 1);
      std::string text;
      for (std::size_t c = 0; c < sheet.width; ++c) {
        const SheetCell& cell = sheet.cells[r * sheet.width + c];
        row[headers[c]] = cell_value(cell);
        if (cell.kind == SheetCell::Kind::String) text += cell.text + " ";
      }
      if (embed) {
        std::string_view t = trim_view(text);
        if (!t.empty()) embed_content(row, t);
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::string file_extension(std::string_view path) {
  std::string name = fs::path(std::string(path)).filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::string();
  // Unicode lower case of an extension: ASCII covers the extensions routed here.
  return ascii_lower(name.substr(dot + 1));
}

std::vector<json::Value> chunk_lines(std::string_view text, const std::string& path, std::uint64_t chunk_size) {
  std::vector<json::Value> rows;
  std::string chunk;
  std::int64_t chunk_index = 0;
  std::size_t first_line = 1;
  auto emit = [&](std::size_t end_line) {
    json::Value row;
    row["path"] = path;
    row["chunk_index"] = chunk_index++;
    row["start_line"] = static_cast<std::uint64_t>(first_line);
    row["end_line"] = static_cast<std::uint64_t>(end_line);
    row["content"] = chunk;
    rows.push_back(std::move(row));
  };
  auto lines = split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::size_t n = i + 1;
    if (chunk.empty() || chunk.size() + lines[i].size() <= chunk_size) {
      if (chunk.empty()) first_line = n;
      chunk.append(lines[i]);
      chunk += '\n';
    } else {
      emit(n - 1);
      chunk.assign(lines[i]);
      chunk += '\n';
      first_line = n;
    }
  }
  if (!chunk.empty()) emit(lines.size());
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

FileRows file_rows(const FileIngestRequest& request) {
  FileRows out;
  const std::string& path = request.path;
  std::string ext = file_extension(path);

  if (ext == "pdf") {
    std::string text;
    try {
      text = pdf_text(path);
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
    std::vector<Sheet> sheets;
    try {
      sheets = read_workbook(path, ext);
    } catch (const base::Error& e) {
      out.failure = fmt::format("Error opening spreadsheet '{}': {}", path, e.text());
      return out;
    }
    out.rows = sheet_records(sheets, request.embed);
    return out;
  }
  if (const char* media = image_media_type(ext)) {
    std::string bytes;
    try {
      bytes = read_bytes(path);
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
  if (ext == "json") {
    std::string text = read_text(path);
    try {
      json::Value v = json::parse(text);
      if (v.is_array()) {
        out.rows = v.as_array();
      } else if (v.is_object()) {
        out.rows.push_back(std::move(v));
      }
    } catch (const base::Error&) {
      // A JSON file that does not parse gives no rows.
    }
    return out;
  }
  if (ext == "jsonl" || ext == "ndjson") {
    std::string text = read_text(path);
    for (std::string_view line : split_lines(text)) {
      if (trim_view(line).empty()) continue;
      try {
        out.rows.push_back(json::parse(line));
      } catch (const base::Error&) {
        // Lines that do not parse are skipped.
      }
    }
    return out;
  }
  if (is_extracted_format(ext) || request.hook) {
    std::string bytes = read_bytes(path);
    try {
      out.rows = ingest_formats::extract_records(bytes, path, ext, static_cast<std::size_t>(request.chunk_size),
                                                 request.hook);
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
  std::string text = read_text(path);
  out.rows = chunk_lines(text, path, request.chunk_size);
  if (request.embed) {
    for (auto& row : out.rows) embed_content(row, row.find("content")->as_string());
  }
  return out;
}

}  // namespace zirodovodora_mcp::server
