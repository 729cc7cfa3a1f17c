/*
 * Opens a segment's data as a stream of record batches through one process-wide, replaceable
 * scanner function. segment_scan calls whatever set_segment_scanner stored last, and while that is
 * empty it falls back to a stream that reads the Parquet file itself.
 */
#include "core/table/read/segment_read.h"

#include <mutex>

#include "core/table/base/paths.h"
#include "platform/arrow/buffer.h"
#include "platform/object_store/object_store.h"
#include "platform/parquet/reader.h"

namespace vedirivire::core::table {
namespace {

// Function-local statics are built on first use, so a scanner can be set even during another
// file's static initialization.
std::mutex& scanner_lock() {
  static std::mutex m;
  return m;
}
SegmentScanner& scanner() {
  static SegmentScanner s;
  return s;
}

// Reads the whole data file on the first call, then hands out its batches.
class PlainParquetStream final : public SegmentStream {
 public:
  PlainParquetStream(std::shared_ptr<object_store::ObjectStore> store, std::string path)
      : store_(std::move(store)), path_(std::move(path)) {}

  arrow::RecordBatchPtr next() override {
    // reader_ is assigned last: if the fetch or the open throws, it stays null and the following
    // call starts again.
    if (!reader_) {
      object_store::Bytes bytes = store_->get(object_store::Path::parse(path_)).bytes();
      auto source = std::make_shared<parquet::InMemorySource>(arrow::Buffer::copy_of(bytes.view()));
      reader_ = parquet::RecordBatchReaderBuilder::open(source).build();
    }
    return reader_->next();
  }

 private:
  std::shared_ptr<object_store::ObjectStore> store_;
  std::string path_;
  std::unique_ptr<parquet::RecordBatchReader> reader_;
};

}  // namespace

std::string SegmentReadRequest::data_file_path(const std::string& location) const {
  // A remainder "a/" with id "7" gives "a/7.parquet"; an empty one gives "7.parquet", without a
  // leading slash.
  std::string dir = directory.empty() ? std::string() : trim_table_uri(location, directory);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  std::string file = segment_id + ".parquet";
  return dir.empty() ? file : dir + "/" + file;
}

void set_segment_scanner(SegmentScanner s) {
  std::lock_guard l(scanner_lock());
  scanner() = std::move(s);
}

std::unique_ptr<SegmentStream> segment_scan(const SegmentReadRequest& request,
                                            const std::shared_ptr<object_store::ObjectStore>& store,
                                            const std::string& location) {
  SegmentScanner installed;
  {
    // Copied under the lock but called after its release, since a scanner that itself called
    // set_segment_scanner would otherwise deadlock.
    std::lock_guard l(scanner_lock());
    installed = scanner();
  }
  if (installed) return installed(request, store, location);
  return std::make_unique<PlainParquetStream>(store, request.data_file_path(location));
}

}  // namespace vedirivire::core::table
