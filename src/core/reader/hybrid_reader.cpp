#include "core/reader/hybrid_reader.h"

#include <roaring/roaring.hh>

#include "core/reader/deletes/paths.h"
#include "core/table/base/paths.h"
#include "platform/base/error.h"
#include "platform/base/log.h"

namespace vedirivire::core::reader {

std::string index_file_path(const HybridReader& reader, const std::string& recorded) {
  const std::string data = reader.data_file_path ? segment_file_path(reader, "parquet") : std::string();
  if (!reader.store) return deletes::index_object_candidates(reader.table_location, data, recorded).front();
  return deletes::index_object_path(*reader.store, reader.table_location, data, recorded);
}

bool SegmentDeletes::empty() const { return (!positions || positions->isEmpty()) && !equality_keep; }

HybridReader::HybridReader() : deletes_cell_(std::make_shared<DeletesCell>()) {}

const void* HybridReader::memo(std::string_view name,
                               const std::function<std::shared_ptr<const void>()>& make) const {
  auto& cell = *memos_.cell;
  auto find = [&](const MemoCell::Node* n) {
    for (; n != nullptr; n = n->next) {
      if (n->name == name) return n;
    }
    return n;
  };
  if (const auto* found = find(cell.head.load(std::memory_order_acquire))) return found->value.get();
  // Made outside the lock: two first callers may both make it; the first kept wins.
  auto made = make();
  std::lock_guard guard(cell.lock);
  if (const auto* found = find(cell.head.load(std::memory_order_acquire))) return found->value.get();
  const auto* node = new MemoCell::Node{std::string(name), std::move(made), cell.head.load(std::memory_order_relaxed)};
  cell.head.store(node, std::memory_order_release);
  return node->value.get();
}

HybridReader HybridReader::from_config(SegmentConfig config, std::shared_ptr<object_store::ObjectStore> store,
                                       std::string table_location, std::shared_ptr<const arrow::Schema> table_schema) {
  HybridReader r;
  r.segment_id = std::move(config.segment_id);
  r.location = std::move(config.base_location);
  r.table_location = std::move(table_location);
  r.data_file_path = std::move(config.data_file_path);
  r.index_files = std::move(config.index_files);
  r.delete_files = std::move(config.delete_files);
  // The same rules as SegmentConfig::accepts_index.
  r.index_context.data_checksum = std::move(config.expected_data_checksum);
  if (config.expected_record_count) r.index_context.record_count = static_cast<std::int64_t>(*config.expected_record_count);
  r.index_context.snapshot_id = config.active_snapshot_id;
  r.store = std::move(store);
  r.second_store = std::move(config.store_override);
  r.table_schema = std::move(table_schema);
  return r;
}

const std::shared_ptr<object_store::ObjectStore>& HybridReader::data_store() const {
  return second_store ? second_store : store;
}

std::shared_ptr<const SegmentDeletes> HybridReader::deletes(const DeletesLoader& fallback) const {
  // One load at a time per reader: concurrent first callers wait for it and take
  // its result; a failed load leaves the cell empty for the next caller.
  std::lock_guard guard(deletes_cell_->lock);
  if (deletes_cell_->value) return deletes_cell_->value;
  const DeletesLoader& loader = deletes_loader ? deletes_loader : fallback;
  std::shared_ptr<const SegmentDeletes> loaded;
  if (loader) {
    loaded = loader(*this);
  } else if (!delete_files.empty()) {
    // Showing rows that a delete file removes would be a wrong answer; refuse.
    base::fail("Segment {} has {} delete file(s) but no delete loader is available", segment_id, delete_files.size());
  }
  if (!loaded) loaded = std::make_shared<SegmentDeletes>();
  deletes_cell_->value = loaded;
  return loaded;
}

bool index_entry_is_valid(const metadata::IndexReadContext& context, const metadata::IndexFile& index) {
  auto rejection = metadata::index_file_rejection(index, context);
  if (!rejection) return true;
  base::log::warn("zirodovodora", "{}", *rejection);
  return false;
}

bool HybridReader::is_index_fresh(const metadata::IndexFile& index) const {
  return index_entry_is_valid(index_context, index);
}

std::string segment_file_path(const HybridReader& reader, const std::string& extension) {
  if (extension == "parquet" && reader.data_file_path) {
    // A recorded path outside the table's store (another bucket or directory) is
    // refused rather than read from this store under a wrong name.
    return deletes::resolve_in_table_store_or_throw(reader.table_location, *reader.data_file_path);
  }
  std::string dir = table::trim_table_uri(reader.table_location, reader.location);
  constexpr std::string_view kFile = "file://";
  if (dir.rfind(kFile, 0) == 0) dir.erase(0, kFile.size());
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  std::string file = reader.segment_id + "." + extension;
  return dir.empty() ? file : dir + "/" + file;
}

}  // namespace vedirivire::core::reader
