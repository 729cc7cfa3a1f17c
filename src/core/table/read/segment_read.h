#pragma once

// The description of one segment to read, and the scan of a segment's data file.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/metadata/delete_file.h"
#include "core/metadata/index_file.h"
#include "platform/arrow/record_batch.h"

namespace object_store {
class ObjectStore;
}

namespace vedirivire::core::table {

// One segment: its directory and id name its data file "<directory>/<id>.parquet"
// (the directory may be the table location or lie under it).
struct SegmentReadRequest {
  SegmentReadRequest(std::string dir, std::string id) : directory(std::move(dir)), segment_id(std::move(id)) {}

  std::string directory;
  std::string segment_id;
  std::vector<metadata::IndexFile> index_files;
  std::vector<metadata::DeleteFile> delete_files;
  std::optional<std::vector<std::string>> indexed_columns;

  SegmentReadRequest& with_index_files(std::vector<metadata::IndexFile> files) {
    index_files = std::move(files);
    return *this;
  }
  SegmentReadRequest& with_delete_files(std::vector<metadata::DeleteFile> files) {
    delete_files = std::move(files);
    return *this;
  }
  // An empty list leaves the request without an indexed-column list.
  SegmentReadRequest& with_indexed_columns(std::vector<std::string> columns) {
    if (columns.empty()) {
      indexed_columns.reset();
    } else {
      indexed_columns = std::move(columns);
    }
    return *this;
  }

  // The data file's path inside a store rooted at `location`.
  std::string data_file_path(const std::string& location) const;
};

// A segment's batches, read as the stream is advanced.
class SegmentStream {
 public:
  virtual ~SegmentStream() = default;
  // The next batch, null at the end; read failures are thrown.
  virtual arrow::RecordBatchPtr next() = 0;
};

using SegmentScanner = std::function<std::unique_ptr<SegmentStream>(
    const SegmentReadRequest& request, const std::shared_ptr<object_store::ObjectStore>& store,
    const std::string& location)>;

// The scan of one segment. Until the scan reader installs its own, the data file is
// read plainly, without deletes or pruning. Creating the scan does no I/O.
std::unique_ptr<SegmentStream> segment_scan(const SegmentReadRequest& request,
                                            const std::shared_ptr<object_store::ObjectStore>& store,
                                            const std::string& location);
void set_segment_scanner(SegmentScanner scanner);

}  // namespace vedirivire::core::table
