#pragma once

// The description of one segment (a data file with its delete and index files) that
// the code reading or writing that segment receives, and the check whether an index
// file still fits the segment's data.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/metadata/delete_file.h"
#include "core/metadata/index_algorithm.h"
#include "core/metadata/index_file.h"
#include "core/metadata/manifest_value.h"

namespace object_store {
class ObjectStore;
}

namespace vedirivire::core {

struct SegmentConfig {
  SegmentConfig(std::string base, std::string id) : base_location(std::move(base)), segment_id(std::move(id)) {}

  std::string base_location;  // the directory of the segment's files
  std::string segment_id;     // their name stem
  std::optional<std::string> data_file_path;
  std::optional<std::uint64_t> file_size_bytes;
  std::optional<std::uint64_t> expected_record_count;
  std::optional<std::string> expected_data_checksum;
  std::optional<std::int64_t> active_snapshot_id;
  std::vector<metadata::DeleteFile> delete_files;  // one per path
  std::vector<metadata::IndexFile> index_files;
  std::optional<std::vector<std::string>> eager_vector_columns;  // never present and empty
  bool eager_vector_indexing = false;
  std::optional<std::string> device_override;
  std::unordered_map<std::string, std::string> column_device_overrides;
  std::unordered_map<std::string, metadata::ManifestValue> partition_values;
  std::unordered_map<std::string, std::vector<metadata::IndexAlgorithm>> column_indexes;
  std::shared_ptr<object_store::ObjectStore> store_override;

  SegmentConfig&& with_index_files(std::vector<metadata::IndexFile> files) &&;
  // Keeps the first delete file of each path, in order.
  SegmentConfig&& with_delete_files(std::vector<metadata::DeleteFile> files) &&;
  SegmentConfig&& with_data_file_path(std::string path) &&;
  // An empty list leaves the columns absent.
  SegmentConfig&& with_eager_vector_columns(std::vector<std::string> columns) &&;

  // Whether `index` was built from this segment's data: its checksum, row count and
  // snapshot agree with what the segment expects. A rejection is logged as a warning.
  bool accepts_index(const metadata::IndexFile& index) const;
};

}  // namespace vedirivire::core
