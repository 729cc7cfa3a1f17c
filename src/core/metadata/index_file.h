#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vedirivire::core::metadata {

// One stored index artefact of one data file.
struct IndexFile {
  std::uint32_t format_version = 2;
  std::string index_id;
  std::string index_category;
  std::string algorithm;
  std::string column_name;
  std::int64_t source_snapshot_id = 0;
  std::string source_data_checksum;
  std::int64_t source_record_count = 0;
  std::optional<std::string> index_checksum;
  std::string file_path;
  std::optional<std::string> blob_type;
  std::optional<std::int64_t> blob_offset;
  std::optional<std::int64_t> blob_length;
  std::string compression = "zstd";

  // The compression a stored record without one reads with.
  static std::string default_compression() { return "zstd"; }

  bool operator==(const IndexFile&) const = default;
};

// What a reader knows of the data it is about to read with an index; absent values
// (and an empty checksum) are unknown.
struct IndexReadContext {
  std::optional<std::string> data_checksum;
  std::optional<std::int64_t> record_count;
  std::optional<std::int64_t> snapshot_id;
};

// Why an index must not be trusted for this data ("Index <path> rejected: ..."), or
// nullopt when it may be used: its source checksum, row count or snapshot disagree.
std::optional<std::string> index_file_rejection(const IndexFile& index, const IndexReadContext& context);

}  // namespace vedirivire::core::metadata
