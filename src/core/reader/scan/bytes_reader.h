#pragma once

// The Parquet file source over a data file held whole in memory.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/arrow/buffer.h"
#include "platform/parquet/reader.h"

namespace base {
class Error;
}
namespace object_store {
class ObjectStore;
class Path;
}  // namespace object_store

namespace vedirivire::core::reader::scan {

// Serves byte ranges of one file's complete contents without copying: [start, end)
// is clamped to the buffer (a range past the end, inverted or empty gives no bytes).
// It never loads metadata: the caller supplies it to the Parquet reader.
class BytesReader final : public parquet::ByteSource {
 public:
  explicit BytesReader(arrow::BufferPtr bytes) : bytes_(std::move(bytes)) {}
  arrow::BufferPtr read_range(const parquet::ByteRange& range) override;
  // Fails with "BytesReader does not load metadata; it is supplied by the caller".
  parquet::ParquetMetaDataPtr load_metadata(const parquet::MetadataOptions& options) override;

 private:
  arrow::BufferPtr bytes_;
};

// Whether the failure is the process or the system running out of file handles
// (EMFILE or ENFILE anywhere in the report): a passing state worth waiting out.
bool is_out_of_file_handles(const base::Error& error);

// The whole object at `location`, or null when the store does not give it (the
// caller then reads by ranges, which report a lasting failure). A GET failing for
// lack of file handles is repeated up to six times, after pauses of 5 ms doubled
// each time up to 200 ms, made through `pause`; any other failure is not repeated.
using Pause = std::function<void(std::chrono::milliseconds)>;
std::shared_ptr<const std::string> fetch_whole_file(object_store::ObjectStore& store,
                                                    const object_store::Path& location, const Pause& pause);

}  // namespace vedirivire::core::reader::scan
