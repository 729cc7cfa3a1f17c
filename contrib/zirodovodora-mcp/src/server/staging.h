#pragma once

// Staging files of ingests: rows written as JSON lines, one file per ingest, inside a
// directory of this process under the warehouse (<warehouse>/.staging/<pid>-<tag>/,
// or the temporary directory when the warehouse cannot hold it). A lock file held for
// the process's lifetime marks the directory as live, so a later start can remove
// what a killed process left behind without touching a running one's files.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace zirodovodora_mcp::server {

// Removes the staging directories (and their lock files) for `warehouse` whose owner
// has ended; those of running processes stay. Never fails.
void clean_staging(const std::string& warehouse);

// The staging directory all processes share for `warehouse` (the parent of the
// per-process directories).
std::filesystem::path staging_root(const std::string& warehouse);

// One exclusively created ".tmpXXXXXX.json" in this process's staging directory,
// removed with its owner. Rows are written through a buffer as they come.
class StagingFile {
 public:
  explicit StagingFile(const std::string& warehouse);
  ~StagingFile();
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  // One row as compact JSON and a line feed. Throws the system's error.
  void append(const json::Value& row);
  // Writes out the buffer and syncs. Throws the system's error.
  void finish();

  std::size_t count() const { return count_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  void write_all(std::string_view data);
  int fd_ = -1;
  std::filesystem::path path_;
  std::string buffer_;
  std::size_t count_ = 0;
};

}  // namespace zirodovodora_mcp::server
