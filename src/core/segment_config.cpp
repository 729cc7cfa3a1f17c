/*
 * Fills in a segment's description step by step and decides whether an index file fits it. The
 * setters work on an rvalue, change it in place and hand the same object on, so that calls chain
 * on a temporary. The check at the end reads the expected checksum, row count and snapshot, so
 * these have to be set before it is asked.
 */
#include "core/segment_config.h"

#include <unordered_set>

#include "platform/base/log.h"

namespace vedirivire::core {

SegmentConfig&& SegmentConfig::with_index_files(std::vector<metadata::IndexFile> files) && {
  index_files = std::move(files);
  return std::move(*this);
}

SegmentConfig&& SegmentConfig::with_delete_files(std::vector<metadata::DeleteFile> files) && {
  std::unordered_set<std::string> seen;
  seen.reserve(files.size());
  std::vector<metadata::DeleteFile> kept;
  for (auto& f : files) {
    // insert reports false for a path already seen: for paths a, b, a the third entry is left out.
    if (seen.insert(f.file_path).second) kept.push_back(std::move(f));
  }
  delete_files = std::move(kept);
  return std::move(*this);
}

SegmentConfig&& SegmentConfig::with_data_file_path(std::string path) && {
  data_file_path = std::move(path);
  return std::move(*this);
}

SegmentConfig&& SegmentConfig::with_eager_vector_columns(std::vector<std::string> columns) && {
  if (columns.empty()) {
    eager_vector_columns.reset();
  } else {
    eager_vector_columns = std::move(columns);
  }
  return std::move(*this);
}

bool SegmentConfig::accepts_index(const metadata::IndexFile& index) const {
  metadata::IndexReadContext context;
  context.data_checksum = expected_data_checksum;
  if (expected_record_count) context.record_count = static_cast<std::int64_t>(*expected_record_count);
  context.snapshot_id = active_snapshot_id;
  auto rejection = metadata::index_file_rejection(index, context);
  if (rejection) base::log::warn("zirodovodora", "{}", *rejection);
  return !rejection;
}

}  // namespace vedirivire::core
