#pragma once

// Fixture writers for the ingest tests: zip archives through libzip and Zstandard
// frames through libzstd, both written in memory; and the forms tests compare
// records and errors in.

#include <zip.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace zirodovodora_mcp::ingest_formats::testing {

inline std::string compact(const std::vector<json::Value>& records) { return json::to_compact(json::Value(records)); }

// The text of the error `f` throws, or "<no error>".
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.text();
  }
  return "<no error>";
}

struct Member {
  std::string name;
  std::string content;
  bool encrypt = false;
  bool directory = false;
};

inline std::string make_zip(const std::vector<Member>& members) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(src);
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (z == nullptr) throw std::runtime_error("zip_open_from_source");
  for (const auto& m : members) {
    if (m.directory) {
      zip_dir_add(z, m.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* s = zip_source_buffer(z, m.content.data(), m.content.size(), 0);
    zip_int64_t idx = zip_file_add(z, m.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error("zip_file_add");
    if (m.encrypt) zip_file_set_encryption(z, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, "secret");
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  zip_source_open(src);
  zip_source_seek(src, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

inline std::string zstd_frame(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  out.resize(n);
  return out;
}

// A Word document whose body holds the given paragraphs, each a list of runs.
inline std::string make_docx(const std::vector<std::vector<std::string>>& paragraphs) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  for (const auto& runs : paragraphs) {
    xml += "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr>";
    for (const auto& r : runs) xml += "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">" + r + "</w:t></w:r>";
    xml += "</w:p>";
  }
  xml += "<w:sectPr/></w:body></w:document>";
  return make_zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", xml}});
}

// A slide part whose text body holds the given paragraphs.
inline std::string slide_xml(const std::vector<std::string>& paragraphs) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<p:sld xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"><p:cSld><p:spTree><p:sp><p:txBody>";
  for (const auto& p : paragraphs) xml += "<a:p><a:r><a:rPr lang=\"en-US\"/><a:t>" + p + "</a:t></a:r></a:p>";
  xml += "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
  return xml;
}

// An OpenDocument spreadsheet whose one table, named `table`, holds the given rows
// (table:table-row elements).
inline std::string make_ods(const std::string& table, const std::string& rows) {
  return make_zip({{"content.xml",
                    R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0")"
                    R"( xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0")"
                    R"( xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>)"
                    "<table:table table:name=\"" + table + "\">" + rows +
                        "</table:table></office:spreadsheet></office:body></office:document-content>"}});
}

// Little-endian fields of binary fixtures.
inline std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
inline std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v & 0xffff)) + le16(static_cast<std::uint16_t>(v >> 16)); }

// A BIFF8 workbook in a compound file of `sheets` sheets, each of whose dimensions say
// rows x cols (columns from `first_col`) and which holds a shared string at A1, a
// number at A2 and an RK number at B2 (no cells unless `cells`). The compound file is
// a header, one sector of the allocation table, one of directory entries and the
// Workbook stream, padded to eight sectors so that it lies in ordinary sectors rather
// than the mini stream. `more_cells` (BIFF records) follow those cells.
inline std::string make_xls(int sheets, std::uint32_t rows, std::uint16_t cols, std::uint16_t first_col = 0,
                            bool cells = true, const std::string& more_cells = "") {
  auto biff = [](std::uint16_t type, const std::string& body) {
    return le16(type) + le16(static_cast<std::uint16_t>(body.size())) + body;
  };
  auto bof = [&](std::uint16_t kind) {
    return biff(0x0809, le16(0x0600) + le16(kind) + le16(0x0DBB) + le16(0x07CC) + le32(0) + le32(6));
  };
  std::string number(8, '\0');
  const double value = 2.5;
  std::memcpy(number.data(), &value, sizeof value);
  std::string sheet = bof(0x0010) + biff(0x0200, le32(0) + le32(rows) + le16(first_col) + le16(cols) + le16(0));
  if (cells) {
    sheet += biff(0x00FD, le16(0) + le16(0) + le16(0) + le32(0)) + biff(0x0203, le16(1) + le16(0) + le16(0) + number) +
             biff(0x027E, le16(1) + le16(1) + le16(0) + le32((7u << 2) | 2));
  }
  sheet += more_cells;
  sheet += biff(0x000A, "");
  // The sheet list's entries have one size, so the globals' size does not hang on the
  // offsets they hold.
  auto globals = [&](std::uint32_t first_sheet_at) {
    std::string g = bof(0x0005) + biff(0x0042, le16(1200)) + biff(0x00E0, std::string(20, '\0')) +
                    biff(0x00FC, le32(1) + le32(1) + le16(4) + std::string(1, '\0') + "name");
    for (int i = 0; i < sheets; ++i) {
      std::string name = "S" + std::to_string(100 + i);
      std::uint32_t at = first_sheet_at + static_cast<std::uint32_t>(i * sheet.size());
      g += biff(0x0085, le32(at) + std::string(2, '\0') + static_cast<char>(name.size()) + '\0' + name);
    }
    return g + biff(0x000A, "");
  };
  std::string stream = globals(static_cast<std::uint32_t>(globals(0).size()));
  for (int i = 0; i < sheets; ++i) stream += sheet;
  if (stream.size() > 4096) throw std::runtime_error("make_xls: too many sheets");
  stream.resize(4096, '\0');

  const std::string end = le32(0xFFFFFFFEu), none = le32(0xFFFFFFFFu);
  std::string header("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  header += std::string(16, '\0') + le16(0x003E) + le16(0x0003) + le16(0xFFFE) + le16(9) + le16(6) + std::string(6, '\0');
  header += le32(0) + le32(1) + le32(1) + le32(0) + le32(0x1000) + end + le32(0) + end + le32(0) + le32(0);
  for (int i = 1; i < 109; ++i) header += none;
  std::string fat = le32(0xFFFFFFFDu) + end;
  for (std::uint32_t sector = 2; sector < 9; ++sector) fat += le32(sector + 1);
  fat += end;
  while (fat.size() < 512) fat += none;
  auto entry = [&](const std::string& name, char type, std::uint32_t child, std::uint32_t start, std::uint32_t size) {
    std::string e;
    for (char c : name) e += std::string{c, '\0'};
    e.resize(64, '\0');
    e += le16(static_cast<std::uint16_t>(name.empty() ? 0 : (name.size() + 1) * 2)) + type + '\1';
    e += none + none + (child == 0 ? none : le32(child)) + std::string(36, '\0') + le32(start) + le32(size) + le32(0);
    return e;
  };
  std::string directory = entry("Root Entry", 5, 1, 0xFFFFFFFEu, 0) + entry("Workbook", 2, 0, 2, 4096) +
                          entry("", 0, 0, 0, 0) + entry("", 0, 0, 0, 0);
  return header + fat + directory + stream;
}

}  // namespace zirodovodora_mcp::ingest_formats::testing
