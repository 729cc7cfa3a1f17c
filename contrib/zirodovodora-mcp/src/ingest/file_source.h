#pragma once

// What reading one file for ingest shares between a file and a folder of files
// (file_ingest.cpp, folder_ingest.cpp): the file read line by line or in raw reads,
// the failure of bytes that are not text, and how an extension is routed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/line_reader.h"

namespace rt {
class Progress;
}

namespace zirodovodora_mcp::server {

// The failure of a file read as text (or as a .json file) whose bytes are not UTF-8.
constexpr std::string_view kNotText =
    "stream did not contain valid UTF-8: the file is not text, and its extension names none of the other formats "
    "ingest_file reads";

// The longest line a text file may hold.
constexpr std::size_t kMaxLineBytes = 64u << 20;

// A file read line by line (see LineReader): a carriage return before a line feed
// is dropped with it, a final line feed starts no further line.
class SourceFile {
 public:
  explicit SourceFile(const std::string& path);
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  bool next(std::string_view& line);

  int fd() const { return fd_; }

  // Reads raw bytes for a reader that splits records itself.
  std::size_t read_some(char* buf, std::size_t cap);

 private:
  static constexpr std::size_t kReadBytes = 256u << 10;
  int fd_ = -1;
  rt::Progress* progress_ = nullptr;
  std::optional<LineReader> lines_;
};

// The media type of an image file's extension; null when it names no image.
const char* image_media_type(std::string_view ext);

// Whether the format readers (ingest_formats::extract) read a file of this extension.
bool is_extracted_format(std::string_view ext);

// A JSON or JSON Lines file, by its name.
bool json_file(const std::string& path);

}  // namespace zirodovodora_mcp::server
