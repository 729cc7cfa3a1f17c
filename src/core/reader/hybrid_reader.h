#pragma once

// The reader object of one segment (one data file of a table with its deletes and
// index files), shared read-only by every read and search of that segment.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/metadata/delete_file.h"
#include "core/metadata/index_file.h"
#include "core/segment_config.h"

namespace arrow {
class Array;
class RecordBatch;
class Schema;
}  // namespace arrow
namespace object_store {
class ObjectStore;
}
class Roaring;  // CRoaring's C++ bitmap (global namespace)

namespace vedirivire::core::reader {

// Row positions of one data file: 0 is the file's first row, rows counted across
// the row groups in file order, deleted rows included.
using RowBitmap = ::Roaring;

// The deletes of one data file, as every read path applies them.
struct SegmentDeletes {
  // Deleted row positions (position delete files and deletion vectors); null: none.
  std::shared_ptr<const RowBitmap> positions;
  // Columns the equality-delete check reads; every read path reads them as well,
  // whatever its projection asks for.
  std::vector<std::string> equality_columns;
  // Which rows of a batch (holding at least `equality_columns`, named as in the data
  // file) survive the equality deletes: a Boolean array, true keeps. Empty when the
  // file has no equality deletes. Throws when a delete cannot be applied.
  std::function<std::shared_ptr<arrow::Array>(const arrow::RecordBatch&)> equality_keep;

  bool empty() const;
};

class HybridReader;
// Loads the deletes of a segment; see `HybridReader::deletes_loader`.
using DeletesLoader = std::function<std::shared_ptr<const SegmentDeletes>(const HybridReader&)>;

class HybridReader {
 public:
  HybridReader();
  // The reader of the segment `config` describes: its files under the config's base
  // location and id (the data file at `data_file_path` when set), read through its
  // store override when set, else `store`; index files accepted by the config's rules.
  static HybridReader from_config(SegmentConfig config, std::shared_ptr<object_store::ObjectStore> store,
                                  std::string table_location, std::shared_ptr<const arrow::Schema> table_schema);

  // The segment's identifier (its file stem, "seg-...").
  std::string segment_id;
  // The directory (path or URI) of the segment's files.
  std::string location;
  // The table's location; the first half of the scan caches' keys.
  std::string table_location;
  // The manifest entry's file path of the data file, when known.
  std::optional<std::string> data_file_path;
  // The segment's index files and delete files, in manifest order.
  std::vector<metadata::IndexFile> index_files;
  std::vector<metadata::DeleteFile> delete_files;
  // What decides whether an index file was built from this data.
  metadata::IndexReadContext index_context;
  // The table's store (object paths relative to the table location), and an optional
  // second store that the row-group stream prefers when present.
  std::shared_ptr<object_store::ObjectStore> store;
  std::shared_ptr<object_store::ObjectStore> second_store;
  // The table's Arrow schema (fields carry their Iceberg field ids), when known.
  std::shared_ptr<const arrow::Schema> table_schema;
  // How the segment's deletes are loaded. Empty: the delete module's loader.
  DeletesLoader deletes_loader;

  // The store the data file is read from: the second store when present.
  const std::shared_ptr<object_store::ObjectStore>& data_store() const;

  // The segment's deletes, loaded once per reader (a failed load is not kept, so the
  // next call tries again). Shared by every copy of this reader.
  std::shared_ptr<const SegmentDeletes> deletes(const DeletesLoader& fallback) const;

  // Whether `index` was built from this segment's current data
  // (index_entry_is_valid with the reader's context).
  bool is_index_fresh(const metadata::IndexFile& index) const;

  // What the searches work out from the reader's records alone (which index records
  // a search takes, the keys and paths it opens them by), kept under a name: made by
  // `make` at the first call with that name (a failure keeps nothing), then the same
  // for every later call on this reader; its records are not to be changed after.
  // The value is the reader's, alive as long as the reader: a search of many
  // segments takes it without counting a reference or taking a lock.
  const void* memo(std::string_view name, const std::function<std::shared_ptr<const void>()>& make) const;

 private:
  struct DeletesCell {
    std::mutex lock;
    std::shared_ptr<const SegmentDeletes> value;
  };
  std::shared_ptr<DeletesCell> deletes_cell_;
  // A copy shares the original's deletes but starts without memos: its records may
  // be changed before it is searched.
  struct MemoCell {
    struct Node {
      std::string name;
      std::shared_ptr<const void> value;
      const Node* next = nullptr;
    };
    // Nodes are only ever added in front (under `lock`), and freed with the cell.
    std::atomic<const Node*> head{nullptr};
    std::mutex lock;
    MemoCell() = default;
    MemoCell(const MemoCell&) = delete;
    MemoCell& operator=(const MemoCell&) = delete;
    ~MemoCell() {
      for (const Node* n = head.load(); n != nullptr;) {
        const Node* next = n->next;
        delete n;
        n = next;
      }
    }
  };
  struct Memos {
    std::shared_ptr<MemoCell> cell = std::make_shared<MemoCell>();
    Memos() = default;
    Memos(const Memos&) {}
    Memos& operator=(const Memos&) {
      cell = std::make_shared<MemoCell>();
      return *this;
    }
    Memos(Memos&&) noexcept = default;
    Memos& operator=(Memos&&) noexcept = default;
  };
  Memos memos_;
};

// The object path (relative to the table's store) of the segment's file with this
// extension: "<location>/<segment_id>.<extension>" with the table location stripped
// at a path-segment boundary and "file://" removed; for "parquet" the recorded data
// file path when the reader holds one (refused when it lies outside the table's store).
std::string segment_file_path(const HybridReader& reader, const std::string& extension);

// The object path (relative to the table's store) of an index file the segment's
// entry records: beside the data file for a bare name, table-relative otherwise; an
// older absolute record is found where its build wrote it
// (deletes::index_object_path).
std::string index_file_path(const HybridReader& reader, const std::string& recorded);

// Whether `index` may serve a segment read under `context`; a rejected index is
// logged as a warning with the reason.
bool index_entry_is_valid(const metadata::IndexReadContext& context, const metadata::IndexFile& index);

}  // namespace vedirivire::core::reader
