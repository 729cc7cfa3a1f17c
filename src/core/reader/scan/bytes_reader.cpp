/*
 * Serves clamped slices of a file held in memory, and fetches such a file whole from an object
 * store, waiting out a shortage of file handles. Other store errors end in null rather than an
 * exception.
 */
#include "core/reader/scan/bytes_reader.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/base/error.h"
#include "platform/object_store/object_store.h"

namespace vedirivire::core::reader::scan {

arrow::BufferPtr BytesReader::read_range(const parquet::ByteRange& range) {
  const auto len = static_cast<std::uint64_t>(bytes_->size());
  const std::uint64_t start = std::min(range.offset, len);
  // The end, computed without overflow, then clamped.
  const std::uint64_t end = std::min(range.length > len - start ? len : start + range.length, len);
  if (end <= start) return arrow::Buffer::allocate(0);
  return bytes_->slice(static_cast<std::int64_t>(start), static_cast<std::int64_t>(end - start));
}

parquet::ParquetMetaDataPtr BytesReader::load_metadata(const parquet::MetadataOptions& /*options*/) {
  base::fail("BytesReader does not load metadata; it is supplied by the caller");
}

bool is_out_of_file_handles(const base::Error& error) {
  const auto* io = error.find<base::IoError>();
  return io != nullptr && (io->os_code() == EMFILE || io->os_code() == ENFILE);
}

std::shared_ptr<const std::string> fetch_whole_file(object_store::ObjectStore& store,
                                                    const object_store::Path& location, const Pause& pause) {
  constexpr int kMaxRetries = 6;
  constexpr std::chrono::milliseconds kMaxPause{200};
  std::chrono::milliseconds delay{5};
  for (int retries = 0;; ++retries) {
    // Declared outside the first try so that a failure while reading the body reaches the second
    // handler, not the retry.
    std::optional<object_store::GetResult> got;
    try {
      got.emplace(store.get(location));
    } catch (const base::Error& e) {
      // The seventh failed attempt gives up, after pauses of 5, 10, 20, 40, 80 and 160 ms.
      if (!is_out_of_file_handles(e) || retries == kMaxRetries) return nullptr;
      pause(delay);
      delay = std::min(delay * 2, kMaxPause);
      continue;
    }
    // A body that cannot be collected is not retried: the ranged reads take over.
    try {
      return std::make_shared<const std::string>(got->bytes().view());
    } catch (const base::Error&) {
      return nullptr;
    }
  }
}

}  // namespace vedirivire::core::reader::scan
