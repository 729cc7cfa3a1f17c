/*
 * Opens a segment's Parquet data file, caches what was read of it, and turns raw batches into the
 * rows and columns a read returns. Opening goes through the footer cache first, because the file
 * size kept there decides whether the bytes come whole from memory or by ranged requests. Batches
 * then pass through deletes and the filter before they take the output schema, and find_column
 * matches columns for the filter, the output and the choice of columns to decode alike. The footer
 * cache and the slot of decoded columns are shared by the whole process, and the identity stored
 * with a footer ties the two together.
 */
#include "core/reader/scan/internal.h"

#include <roaring/roaring.hh>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <mutex>

#include "core/cache/caches.h"
#include "core/cache/counted_cache.h"
#include "core/metadata/arrow_schema.h"
#include "core/reader/deletes/segment/segment_deletes.h"
#include "core/reader/apply_filter.h"
#include "core/reader/hybrid_reader.h"
#include "core/reader/scan/bytes_reader.h"
#include "core/reader/scan/stream.h"
#include "core/reader/scan/search.h"
#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/selection.h"
#include "platform/base/error.h"
#include "platform/engine/common/dfschema.h"
#include "platform/engine/logical/expr.h"
#include "platform/engine/physical/expr.h"
#include "platform/object_store/object_store.h"
#include "platform/parquet/arrow_schema.h"
#include "platform/parquet/object_store_source.h"
#include "platform/runtime/time.h"
#include "telemetry/metrics.h"

namespace vedirivire::core::reader::scan::detail {
namespace {

// Inclusive limit of 4 MiB: a file of 4194304 bytes is still fetched whole, one of 4194305 is read
// by ranges.
constexpr std::uint64_t kSmallFileBytes = 4194304;

using MetaPtr = std::shared_ptr<const ParquetMetaEntry>;

::cache::Cache<std::string, MetaPtr>& parquet_meta_cache() {
  // Allocated once and never freed, so the cache stays usable by code that runs while other
  // statics are destroyed at exit.
  static ::cache::Cache<std::string, MetaPtr>& c = *new ::cache::Cache<std::string, MetaPtr>(cache::cache_options<MetaPtr>(cache::CacheId::ParquetMeta));
  return c;
}

// Makes a name no other call in this process returns, such as "t/a.parquet#0" and then
// "t/a.parquet#1" for the same key. Columns decoded under an earlier footer read are therefore not
// taken for those of a later one. Relaxed order is enough, since only the distinctness of the
// numbers matters.
std::string new_identity(const std::string& key) {
  static std::atomic<std::uint64_t> next{0};
  return fmt::format("{}#{}", key, next.fetch_add(1, std::memory_order_relaxed));
}

using ColumnPtr = arrow::ArrayPtr;
using ColumnCache = ::cache::Cache<std::string, ColumnPtr>;

// Weight of an entry in bytes; a null column weighs nothing.
std::uint64_t column_bytes(const ColumnPtr& a) { return a ? static_cast<std::uint64_t>(a->memory_size()) : 0; }

// Adapts the general cache to the interface the Parquet reader expects, and adds the weight and
// the removal by key prefix that the functions further down need.
class DecodedColumns final : public parquet::DecodedColumnCache {
 public:
  explicit DecodedColumns(ColumnCache::Options options) : cache_(std::move(options)) {}
  arrow::ArrayPtr find(const std::string& key) override {
    // The lookup is counted under "decoded_column". A miss comes back as a null array, which the
    // caller must check.
    auto hit = cache::CountedCache::get(cache_, key, "decoded_column");
    return hit ? *hit : nullptr;
  }
  void keep(const std::string& key, const arrow::ArrayPtr& column) override { cache_.insert(key, column); }
  std::uint64_t weight() const { return cache_.weighted_size(); }
  void forget_starting_with(const std::string& prefix) {
    cache_.invalidate_if([&](const std::string& key, const ColumnPtr&) { return key.starts_with(prefix); });
  }

 private:
  ColumnCache cache_;
};

// Holds the current cache behind a mutex because install_decoded_columns can swap it while reads
// run. Readers copy the shared pointer under the lock, so a cache that was swapped out lives until
// its last user lets go.
struct DecodedColumnsSlot {
  std::mutex mutex;
  std::shared_ptr<parquet::DecodedColumnCache> columns;
};

DecodedColumnsSlot& decoded_columns_slot() {
  static DecodedColumnsSlot& slot = *[] {
    auto* made = new DecodedColumnsSlot;
    auto options = cache::cache_options<ColumnPtr>(cache::CacheId::DecodedColumn, column_bytes);
    // With a capacity of 0 the pointer stays null, which is how callers learn that decoded columns
    // are not cached.
    if (options.max_capacity > 0) made->columns = std::make_shared<DecodedColumns>(std::move(options));
    return made;
  }();
  return slot;
}

// Adds what the failure means for the read: a data file that the manifest lists and
// the store lacks is lost data, told apart by the store's error kind.
[[noreturn]] void rethrow_open_failure(const HybridReader& reader, const std::string& path) {
  // Reads the exception being handled, so this function may only be called from within a catch
  // block.
  base::Error err = base::Error::from_current_exception();
  const auto* store_error = err.find<object_store::StoreError>();
  if (store_error && store_error->kind() == object_store::ErrorKind::NotFound) {
    throw std::move(err).add_context(
        fmt::format("Data file {} of segment {} is missing from the store", path, reader.segment_id));
  }
  throw std::move(err).add_context("Failed to get segment metadata");
}

}  // namespace

// Asks the store for the size first, because a Parquet footer sits at the end of the file and
// can't be located without it. Failures of either request go through rethrow_open_failure, so a
// file that vanishes between the two is still reported as missing. A path that does not parse
// throws before that, without the added context.
std::pair<parquet::ParquetMetaDataPtr, std::uint64_t> load_footer(const HybridReader& reader,
                                                                  const std::shared_ptr<object_store::ObjectStore>& store,
                                                                  const std::string& path, bool page_index) {
  auto location = object_store::Path::parse(path);
  std::uint64_t size = 0;
  try {
    size = store->head(location).size;
  } catch (...) {
    rethrow_open_failure(reader, path);
  }
  parquet::ObjectStoreSource source(store, location, size);
  parquet::MetadataOptions options;
  options.load_page_index = page_index;
  try {
    return {source.load_metadata(options), size};
  } catch (...) {
    rethrow_open_failure(reader, path);
  }
}

namespace {

// Returns the cached footer when it suffices, else loads one and replaces the entry. An entry with
// the page index also serves reads that did not ask for it; one without it is loaded again when a
// read does ask.
MetaPtr load_meta(const HybridReader& reader, const std::shared_ptr<object_store::ObjectStore>& store,
                  const std::string& path, const std::string& key, bool page_index) {
  std::optional<MetaPtr> hit = cache::CountedCache::get(parquet_meta_cache(), key, "parquet_meta");
  telemetry::metrics::parquet_meta_cache_total().with_label_value(hit ? "hit" : "miss").inc();
  if (hit && *hit && (!page_index || (*hit)->page_index_loaded)) return *hit;
  // The page index is loaded by the first read that can use it (a filtered one) and
  // kept with the footer from then on.
  auto entry = std::make_shared<ParquetMetaEntry>();
  if (page_index) {
    entry->meta = parquet::ArrowReaderMetadata::load(reader::open_parquet_reader(reader));
    // open_parquet_reader hands back the footer alone, so the size is taken from the earlier
    // entry, or asked of the store when there is none.
    entry->file_size = hit && *hit ? (*hit)->file_size : store->head(object_store::Path::parse(path)).size;
    entry->page_index_loaded = true;
    // Keeping the identity lets columns decoded before the page index was loaded still be found; a
    // new one would orphan them in the cache.
    entry->identity = hit && *hit ? (*hit)->identity : new_identity(key);
  } else {
    auto [footer, size] = load_footer(reader, store, path, false);
    entry->meta = parquet::ArrowReaderMetadata::load(std::move(footer));
    entry->file_size = size;
    entry->identity = new_identity(key);
  }
  parquet_meta_cache().insert(key, entry);
  return entry;
}

// The whole content of a small data file, from the cache or the store; null when the
// whole-object read fails (the caller then reads ranges, which report the failure).
arrow::BufferPtr small_file(const std::shared_ptr<object_store::ObjectStore>& store, const std::string& path,
                            const std::string& key) {
  auto& c = cache::small_object_cache();
  cache::BytesPtr bytes;
  if (auto hit = c.get(key)) bytes = *hit;
  if (!bytes) {
    bytes = fetch_whole_file(*store, object_store::Path::parse(path),
                             [](std::chrono::milliseconds d) { rt::sleep(d); });
    // Ranged reads take over; a real loss surfaces there as a read error.
    if (!bytes) return nullptr;
    c.insert(key, bytes);
  }
  // The buffer points into the cached bytes rather than copying them; `bytes` is passed along as
  // owner so that eviction from the cache can't free them under a reader.
  return arrow::Buffer::wrap(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                             static_cast<std::int64_t>(bytes->size()), bytes);
}

}  // namespace

// The metadata must be loaded before the source is chosen, since both kinds of source depend on
// it: the whole fetch for its size limit, the ranged one for the file size.
DataFile open_data_file(const HybridReader& reader, bool whole_small_files, bool page_index) {
  const auto& store = reader.data_store();
  if (!store) base::fail("Segment {} has no object store to read from", reader.segment_id);
  DataFile file;
  file.path = segment_file_path(reader, "parquet");
  file.key = reader.table_location + "/" + file.path;
  file.entry = load_meta(reader, store, file.path, file.key, page_index);
  if (whole_small_files && file.entry->file_size <= kSmallFileBytes) {
    if (auto buffer = small_file(store, file.path, file.key)) {
      file.source = std::make_shared<BytesReader>(std::move(buffer));
    }
  }
  // Reached with no source in three cases: the caller did not want whole files, the file is over
  // the limit, or the whole fetch failed.
  if (!file.source) {
    file.source = std::make_shared<parquet::ObjectStoreSource>(store, object_store::Path::parse(file.path),
                                                               file.entry->file_size);
  }
  return file;
}

namespace {

// The batch with each column's Parquet field id also under "iceberg.id", so that the
// equality check finds key columns by id whatever their name in this file.
arrow::RecordBatch with_iceberg_ids(const arrow::RecordBatch& batch) {
  arrow::FieldVector fields = batch.schema()->fields();
  bool changed = false;
  for (auto& f : fields) {
    const auto& md = f->metadata();
    auto pid = md.find(parquet::kFieldIdKey);
    // An "iceberg.id" already present wins and is left alone; a column without a Parquet id has
    // nothing to copy.
    if (pid == md.end() || md.count("iceberg.id")) continue;
    // The metadata is copied and a new field made, because the field belongs to the batch's
    // schema, which others may share. Only the local list of fields is changed.
    arrow::KeyValueMetadata with = md;
    with["iceberg.id"] = pid->second;
    f = f->with_metadata(std::move(with));
    changed = true;
  }
  // Without a change the batch keeps its schema, which saves rebuilding it for files that already
  // carry the ids.
  if (!changed) return batch;
  return arrow::RecordBatch(arrow::schema(std::move(fields)), batch.columns(), batch.num_rows());
}

// The segment's deletes from the delete module, with the equality check given each
// column's Parquet field id as its Iceberg id, so key columns are found by id.
std::shared_ptr<const SegmentDeletes> load_deletes(const HybridReader& reader) {
  auto loaded = deletes::load_segment_deletes(reader);
  if (!loaded || !loaded->equality_keep) return loaded;
  // The loaded deletes are const, so the check is replaced in a copy. The lambda captures the
  // former function by value; reaching it through `out` would make it call itself.
  auto out = std::make_shared<SegmentDeletes>(*loaded);
  out->equality_keep = [keep = loaded->equality_keep](const arrow::RecordBatch& batch) {
    return keep(with_iceberg_ids(batch));
  };
  return out;
}

}  // namespace

std::shared_ptr<parquet::DecodedColumnCache> decoded_columns() {
  auto& slot = decoded_columns_slot();
  std::lock_guard lock(slot.mutex);
  return slot.columns;
}

std::shared_ptr<parquet::DecodedColumnCache> make_decoded_columns(std::uint64_t capacity_kib) {
  ColumnCache::Options options;
  options.max_capacity = capacity_kib;
  // Weights are in KiB to match `capacity_kib`; a weigher returning bytes would fill the cache
  // about 1024 times too early.
  options.weigher = [](const std::string&, const ColumnPtr& a) { return cache::weight_kib(column_bytes(a)); };
  options.clock = cache::cache_clock();
  return std::make_shared<DecodedColumns>(std::move(options));
}

std::uint64_t decoded_columns_weight(const parquet::DecodedColumnCache& columns) {
  // A cache of another implementation has no weight to read here and counts as 0.
  const auto* ours = dynamic_cast<const DecodedColumns*>(&columns);
  return ours ? ours->weight() : 0;
}

void forget_decoded_columns(const HybridReader& reader) {
  // Null when caching is off or when the installed cache is of another type; there is then nothing
  // this function can drop.
  auto columns = std::dynamic_pointer_cast<DecodedColumns>(decoded_columns());
  if (!columns || !reader.data_file_path) return;
  std::string path;
  try {
    path = segment_file_path(reader, "parquet");
  } catch (const std::exception&) {
    return;  // a path outside the table's store was never read into the cache
  }
  // Each footer read of the file names its bytes "<key>#<n>", the entries' keys begin
  // with that name and "|".
  columns->forget_starting_with(reader.table_location + "/" + path + "#");
}

std::shared_ptr<parquet::DecodedColumnCache> install_decoded_columns(std::shared_ptr<parquet::DecodedColumnCache> columns) {
  auto& slot = decoded_columns_slot();
  std::lock_guard lock(slot.mutex);
  // After the swap the parameter holds the former cache. It is handed to the caller, so it is not
  // destroyed while the lock is held.
  std::swap(slot.columns, columns);
  return columns;
}

std::shared_ptr<const SegmentDeletes> segment_deletes(const HybridReader& reader) {
  return reader.deletes(load_deletes);
}

// Builds one keep mask over the rows of `raw` from up to three sources, and cuts rows only once at
// the end. All masks must therefore count rows as `raw` does, before any row is dropped.
std::pair<arrow::RecordBatchPtr, std::vector<std::uint64_t>> BatchFinisher::finish(
    const arrow::RecordBatchPtr& raw, std::vector<std::uint64_t> positions) const {
  std::shared_ptr<arrow::BooleanArray> keep;
  if (deleted_positions && !positions.empty()) {
    // Positions ascend: the deleted ones between the first and the last are met in
    // one walk beside them.
    auto it = deleted_positions->begin();
    // Skips deletes before the batch. For positions {3, 5, 9} and deletes {1, 5, 7} the walk
    // starts at 5: row 3 is kept, 5 dropped, 7 matches nothing, and the loop after the walk keeps
    // 9, giving true, false, true.
    it.equalorlarger(static_cast<std::uint32_t>(positions.front()));
    if (it != deleted_positions->end() && *it <= positions.back()) {
      arrow::BooleanBuilder live;
      std::size_t i = 0;
      for (; it != deleted_positions->end() && *it <= positions.back(); ++it) {
        for (; i < positions.size() && positions[i] < *it; ++i) live.append(true);
        if (i < positions.size() && positions[i] == *it) {
          live.append(false);
          ++i;
        }
      }
      for (; i < positions.size(); ++i) live.append(true);
      keep = std::static_pointer_cast<arrow::BooleanArray>(live.finish());
    }
  }
  if (deletes && deletes->equality_keep) {
    auto mask = deletes->equality_keep(*raw);
    // A mask of another length would be applied to the wrong rows, so it fails the read instead.
    if (!mask || mask->type_id() != arrow::Type::Boolean || mask->length() != raw->num_rows()) {
      base::fail("Equality delete check returned no mask of {} rows", raw->num_rows());
    }
    keep = and_masks(keep, std::static_pointer_cast<arrow::BooleanArray>(mask));
  }
  if (filter) {
    // The filter sees its columns as the table types them; a column this file lacks
    // reads as null.
    const auto start = std::chrono::steady_clock::now();
    // Conformed from `raw` and not from the output batch, so a filter may use columns that the
    // output leaves out.
    auto eval = conform(raw, eval_schema);
    keep = and_masks(keep, filter_keep_mask(*eval, filter));
    filter_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Conforming changes columns but neither the number nor the order of rows, so the mask made over
  // `raw` still fits.
  arrow::RecordBatchPtr batch = out_schema ? conform(raw, out_schema) : raw;
  if (keep) {
    // No row is left: the batch is null, and callers must test for that before using it.
    if (keep->true_count() == 0) return {nullptr, {}};
    // When every row is kept, the batch and positions pass through without a copy.
    if (keep->true_count() < batch->num_rows()) {
      batch = arrow::compute::filter_record_batch(*batch, *keep);
      std::vector<std::uint64_t> kept;
      kept.reserve(static_cast<std::size_t>(batch->num_rows()));
      for (std::size_t i = 0; i < positions.size(); ++i) {
        auto row = static_cast<std::int64_t>(i);
        // A lone mask comes out of and_masks unchanged and may hold nulls, so validity is tested
        // too; positions would otherwise fall out of step with the filtered batch.
        if (keep->is_valid(row) && keep->value(row)) kept.push_back(positions[i]);
      }
      positions = std::move(kept);
    }
  }
  return {std::move(batch), std::move(positions)};
}

std::vector<int> read_roots(const HybridReader& reader, const arrow::Schema& file_schema,
                            const arrow::Schema& projection, const arrow::Schema* eval_schema,
                            const SegmentDeletes& deletes) {
  std::vector<int> roots;
  auto add = [&](int i) {
    // Drops columns the file lacks (-1) and repeats. A projection of columns 4 and 1 with a filter
    // on 1 gives {1, 4} after the sort.
    if (i >= 0 && std::find(roots.begin(), roots.end(), i) == roots.end()) roots.push_back(i);
  };
  for (const auto& f : projection.fields()) add(find_column(file_schema, *f));
  if (eval_schema) {
    for (const auto& f : eval_schema->fields()) add(find_column(file_schema, *f));
  }
  for (const auto& name : deletes.equality_columns) {
    // Named as the table names them now; found in the file by field id first.
    int i = -1;
    // Going through the table's field brings its id and former names into the match, so a key
    // column renamed since the file was written is still found. The bare name is the last resort.
    if (reader.table_schema) {
      int t = reader.table_schema->field_index(name);
      if (t >= 0) i = find_column(file_schema, *reader.table_schema->field(t));
    }
    add(i >= 0 ? i : file_schema.field_index(name));
  }
  std::sort(roots.begin(), roots.end());
  return roots;
}

ReadWayLimits& read_way_limits() {
  // One instance for the process, returned by reference, so a changed limit holds for every later
  // caller until it is set back.
  static ReadWayLimits limits;
  return limits;
}

bool index_path_is_safe(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Only a whole segment of two dots counts: "a/../b" is refused, while "a..b" and "a/...b"
    // pass. An empty path has one empty segment and passes.
    if (end - start == 2 && path.compare(start, 2, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::int64_t> field_id(const arrow::Field& field) {
  for (const char* key : {"iceberg.id", parquet::kFieldIdKey}) {
    auto it = field.metadata().find(key);
    if (it == field.metadata().end()) continue;
    std::int64_t id = 0;
    const std::string& text = it->second;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The whole text must be a number that fits: "12" gives 12, while "12a" or an overflowing
    // value is passed over and the next key tried.
    if (ec == std::errc() && end == text.data() + text.size()) return id;
  }
  return std::nullopt;
}

int find_column(const arrow::Schema& schema, const arrow::Field& wanted) {
  auto id = field_id(wanted);
  // Without an id on the wanted field, the name decides alone, even if the file's column carries
  // an id.
  if (!id) return schema.field_index(wanted.name());
  for (int i = 0; i < schema.num_fields(); ++i) {
    // `id` has a value here, so columns without one never compare equal.
    if (field_id(*schema.field(i)) == id) return i;
  }
  // Columns of files written without field ids are matched by name: the column's
  // name, else a name it had before a rename. A file column with an id is another
  // column's (one dropped, or renamed away).
  auto by_name = [&](const std::string& name) {
    int i = schema.field_index(name);
    // For a wanted field of id 7 named "price", a file column "price" of id 3 is refused, while
    // one with no id is accepted.
    return i >= 0 && !field_id(*schema.field(i)) ? i : -1;
  };
  if (int i = by_name(wanted.name()); i >= 0) return i;
  for (const auto& former : metadata::former_names(wanted)) {
    if (int i = by_name(former); i >= 0) return i;
  }
  return -1;
}

// The result has exactly the fields of `schema`, in its order; columns of the batch that it does
// not name are dropped.
arrow::RecordBatchPtr conform(const arrow::RecordBatchPtr& batch, const arrow::SchemaPtr& schema) {
  arrow::ArrayVector columns;
  columns.reserve(static_cast<std::size_t>(schema->num_fields()));
  for (const auto& field : schema->fields()) {
    int index = find_column(*batch->schema(), *field);
    if (index < 0) {
      // An empty batch passes even without a required column, since it has no row that would need
      // a value.
      if (!field->nullable() && batch->num_rows() > 0) {
        base::fail(
            "read: required column '{}' is missing from the source segment (projection matched no physical columns)",
            field->name());
      }
      columns.push_back(arrow::make_null_array(field->type(), batch->num_rows()));
      continue;
    }
    const auto& column = batch->column(index);
    // A column of the right type is shared, not copied; only differing types pay for a cast.
    columns.push_back(column->type()->equals(*field->type()) ? column
                                                              : arrow::compute::cast(column, field->type()));
  }
  // The row count is passed on explicitly, so it survives even when `schema` has no fields.
  return arrow::RecordBatch::make(schema, std::move(columns), batch->num_rows());
}

arrow::FieldVector filter_fields(const engine::ExprPtr& filter, const arrow::Schema* preferred,
                                 const arrow::Schema* table, const arrow::Schema& file) {
  arrow::FieldVector out;
  if (!filter) return out;
  std::vector<std::string> names;
  filter_column_names(*filter, names);
  for (const auto& name : names) {
    arrow::FieldPtr field;
    // The first schema that has the name settles the type the filter sees, so the order of this
    // list matters; the file's own type counts only when neither of the others knows the column.
    for (const arrow::Schema* s : {preferred, table, &file}) {
      if (!s) continue;
      int i = s->field_index(name);
      if (i >= 0) {
        field = s->field(i);
        break;
      }
    }
    if (!field) base::fail("Filter names column '{}', which the table does not have", name);
    // The filter reads what it finds: a null where a column is missing.
    out.push_back(field->with_nullable(true));
  }
  return out;
}

// A mask given alone is returned as it is, nulls included; only a combined one is free of nulls.
// Both must cover the same rows, as the loop runs over the length of `a`. For example {true, null,
// true} and {true, true, false} give {true, false, false}.
std::shared_ptr<arrow::BooleanArray> and_masks(const std::shared_ptr<arrow::BooleanArray>& a,
                                               const std::shared_ptr<arrow::BooleanArray>& b) {
  if (!a) return b;
  if (!b) return a;
  arrow::BooleanBuilder out;
  for (std::int64_t i = 0; i < a->length(); ++i) {
    out.append(a->is_valid(i) && a->value(i) && b->is_valid(i) && b->value(i));
  }
  return std::static_pointer_cast<arrow::BooleanArray>(out.finish());
}

}  // namespace vedirivire::core::reader::scan::detail

namespace vedirivire::core::reader {

// Reads the footer with its page index from the store on each call, past the footer cache;
// load_meta calls this and does the caching itself.
parquet::ParquetMetaDataPtr open_parquet_reader(const HybridReader& reader) {
  const auto& store = reader.data_store();
  if (!store) base::fail("Segment {} has no object store to read from", reader.segment_id);
  return scan::detail::load_footer(reader, store, segment_file_path(reader, "parquet"), true).first;
}

}  // namespace vedirivire::core::reader
