#pragma once

// Fixture writers for the ingest tests: zip archives through libzip and Zstandard
// frames through libzstd, both written in memory; and the forms tests compare
// records and errors in.

#include <zip.h>
#include <zstd.h>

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

}  // namespace zirodovodora_mcp::ingest_formats::testing
