#pragma once

// Puffin bundles: "PFA1", the blobs back to back, the footer JSON, its length
// (u32 LE), flags (u32 LE; bit 0: the footer is zstd-compressed) and "PFA1" again.
// Unlike Iceberg's layout no magic precedes the footer payload; a reader counts
// back from the end, so Iceberg's own bundles (uncompressed footers) read too.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/metadata/index_file.h"
#include "core/metadata/puffin_footer.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/bytes.h"
#include "platform/runtime/memory.h"

namespace object_store {
class ObjectStore;
}

namespace vedirivire::core::puffin {

class PuffinWriter {
 public:
  PuffinWriter(std::string file_path, std::int64_t source_snapshot_id, std::string source_data_checksum,
               std::int64_t source_record_count);

  // Appends the blob as given (never compressed) and returns its index-file
  // record, valid until the next call on the writer.
  const metadata::IndexFile& add_blob(std::string_view index_category, std::string_view algorithm,
                                      std::string_view column_name, std::string_view blob_type, std::string_view bytes,
                                      std::vector<std::int32_t> fields,
                                      std::unordered_map<std::string, std::string> properties);

  // Room for `bytes` of blobs, so that a bundle whose size is known roughly is not
  // copied again each time it outgrows its buffer.
  void reserve(std::size_t bytes) { bytes_.reserve(bytes_.size() + bytes); }

  // The bundle and one index-file record per blob, in blob order. Fails when the
  // footer cannot be encoded or would not fit its 32-bit length.
  std::pair<object_store::Bytes, std::vector<metadata::IndexFile>> finish() &&;

 private:
  // In blocks of the runtime's pool: a bundle of many mebibytes takes pages a
  // bundle before it left mapped rather than fresh ones.
  rt::PooledVector<char> bytes_;
  std::vector<metadata::PuffinBlobMetadata> blobs_;
  std::vector<metadata::IndexFile> index_files_;
  std::int64_t next_offset_ = 4;
  std::string file_path_;
  std::string source_data_checksum_;
  std::int64_t source_snapshot_id_ = 0;
  std::int64_t source_record_count_ = 0;
};

class PuffinReader {
 public:
  // Checks the tail and parses the footer.
  static PuffinReader open(std::string bytes);

  const metadata::PuffinFooter& footer() const { return footer_; }
  // The blob at `index` of the footer's list, decompressed when its codec is zstd.
  std::string read_blob(std::size_t index) const;

 private:
  PuffinReader(std::string bytes, metadata::PuffinFooter footer)
      : bytes_(std::move(bytes)), footer_(std::move(footer)) {}
  std::string bytes_;
  metadata::PuffinFooter footer_;
};

struct ExtractedBlob {
  std::string blob_type;
  std::string file_name;
};

struct ExtractedBundle {
  base::TempDir dir;  // removed when dropped
  std::vector<ExtractedBlob> blobs;
};

// Writes every blob of the bundle at `path` of `store` into a new temporary
// directory, one file per blob named by its "filename" property or "blob_<i>".
ExtractedBundle extract_to_temp_dir(object_store::ObjectStore& store, std::string_view path);

}  // namespace vedirivire::core::puffin
