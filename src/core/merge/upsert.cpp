#include "core/merge/upsert.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/iceberg/delete.h"
#include "core/partition/partition.h"
#include "core/query/driver.h"
#include "core/reader/filter/filter.h"
#include "core/reader/hybrid_reader.h"
#include "core/reader/scan/stream.h"
#include "core/segment/data_file.h"
#include "core/segment/index_builder.h"
#include "core/table/base/paths.h"
#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/row_format.h"
#include "platform/arrow/compute/selection.h"
#include "platform/base/error.h"
#include "platform/base/location.h"
#include "platform/base/log.h"
#include "platform/base/uuid.h"
#include "platform/json/json.h"
#include "platform/object_store/local.h"
#include "platform/object_store/object_store.h"

namespace vedirivire::core::merge {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "zirodovodora::core::merge";
// The number the upsert gives its position delete files.
constexpr std::int32_t kDeleteFileNumber = 2;

// The field to read a column as: the table's field of that name (so the scan finds
// it by field id after renames) with the wanted type, else the wanted field itself.
arrow::FieldPtr read_field(const MergeTarget& target, const arrow::FieldPtr& wanted) {
  if (target.table_schema) {
    if (auto f = target.table_schema->field_by_name(wanted->name())) {
      return f->with_type(wanted->type())->with_nullable(true);
    }
  }
  return wanted->with_nullable(true);
}

arrow::SchemaPtr read_schema(const MergeTarget& target, const arrow::FieldVector& fields) {
  arrow::FieldVector out;
  for (const auto& f : fields) out.push_back(read_field(target, f));
  return arrow::schema(std::move(out));
}

reader::HybridReader segment_of(const MergeTarget& target, const metadata::ManifestEntry& entry) {
  return query::segment_reader(query::TableAccess{target.store, target.location, target.table_schema}, entry);
}

// Every live row of the entry's data file (its deletes applied) with its position in
// the file.
struct LiveRows {
  arrow::RecordBatchPtr batch;
  std::vector<std::uint64_t> positions;
};

LiveRows scan_live(const MergeTarget& target, const metadata::ManifestEntry& entry, const arrow::SchemaPtr& schema) {
  auto stream = reader::scan::stream_all(segment_of(target, entry), schema);
  std::vector<arrow::RecordBatchPtr> batches;
  LiveRows out;
  for (;;) {
    reader::scan::ScanBatch item = stream->next_with_positions();
    if (!item.batch) break;
    if (item.batch->num_rows() == 0) continue;
    batches.push_back(item.batch);
    out.positions.insert(out.positions.end(), item.positions.begin(), item.positions.end());
  }
  out.batch = batches.empty() ? arrow::RecordBatch::make_empty(schema) : arrow::compute::concat_batches(schema, batches);
  return out;
}

arrow::RecordBatchPtr take_rows(const arrow::RecordBatchPtr& batch, const std::vector<std::int64_t>& rows) {
  arrow::UInt32Builder indices;
  for (auto r : rows) indices.append(static_cast<std::uint32_t>(r));
  return arrow::compute::take_record_batch(*batch, *indices.finish());
}

std::string new_segment_id() { return "seg_" + base::uuid_v4(); }

// Writes the rows as new segments, one per partition.
std::vector<metadata::ManifestEntry> write_rows(const MergeTarget& target, const arrow::RecordBatchPtr& rows,
                                                const std::vector<std::string>& key_columns) {
  std::vector<metadata::ManifestEntry> out;
  if (rows->num_rows() == 0) return out;
  for (auto& part : partition::partition_values_for_batch(target.partition_spec, rows)) {
    if (part.batch->num_rows() == 0) continue;
    out.push_back(write_data_file(target, part.batch, part.values, new_segment_id(), key_columns));
  }
  return out;
}

void read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) base::fail("Failed to open staged file {}", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) base::fail("Failed to read staged file {}", path);
  out = std::move(ss).str();
}

}  // namespace

const char* mode_name(DeleteMode mode) { return mode == DeleteMode::MergeOnRead ? "MergeOnRead" : "CopyOnWrite"; }

std::string segment_id_of(const std::string& file_path) {
  auto slash = file_path.rfind('/');
  std::string name = slash == std::string::npos ? file_path : file_path.substr(slash + 1);
  for (auto at = name.find(".parquet"); at != std::string::npos; at = name.find(".parquet")) name.erase(at, 8);
  return name;
}

std::vector<::json::Value> probe_values(const arrow::Array& column) {
  std::vector<::json::Value> out;
  std::unordered_set<std::string> seen;
  auto add = [&](::json::Value v) {
    if (seen.insert(::json::to_compact(v)).second) out.push_back(std::move(v));
  };
  const auto n = column.length();
  switch (column.type_id()) {
    case arrow::Type::Utf8:
      for (std::int64_t i = 0; i < n; ++i) {
        if (!column.is_null(i)) add(::json::Value(column.as<arrow::StringArray>().value(i)));
      }
      break;
    case arrow::Type::LargeUtf8:
      for (std::int64_t i = 0; i < n; ++i) {
        if (!column.is_null(i)) add(::json::Value(column.as<arrow::LargeStringArray>().value(i)));
      }
      break;
    case arrow::Type::Int32:
    case arrow::Type::Date32:
      for (std::int64_t i = 0; i < n; ++i) {
        if (!column.is_null(i)) add(::json::Value(static_cast<long long>(column.as<arrow::Int32Array>().value(i))));
      }
      break;
    case arrow::Type::Int64:
    case arrow::Type::Date64:
      for (std::int64_t i = 0; i < n; ++i) {
        if (!column.is_null(i)) add(::json::Value(static_cast<long long>(column.as<arrow::Int64Array>().value(i))));
      }
      break;
    case arrow::Type::Timestamp: {
      // The bloom probe takes microseconds and turns them back into the file's unit;
      // a value that microseconds cannot hold exactly is not probed (the segment is
      // kept), so no stored key is ever ruled out by a rounded probe.
      const auto unit = column.type()->unit();
      const auto& a = column.as<arrow::Int64Array>();
      for (std::int64_t i = 0; i < n; ++i) {
        if (column.is_null(i)) continue;
        std::int64_t v = a.value(i);
        __int128 micros = v;
        switch (unit) {
          case arrow::TimeUnit::Second: micros *= 1000000; break;
          case arrow::TimeUnit::Millisecond: micros *= 1000; break;
          case arrow::TimeUnit::Microsecond: break;
          case arrow::TimeUnit::Nanosecond:
            if (v % 1000 != 0) continue;
            micros /= 1000;
            break;
        }
        if (micros > INT64_MAX || micros < INT64_MIN) continue;
        add(::json::Value(static_cast<long long>(micros)));
      }
      break;
    }
    case arrow::Type::Float32:
      for (std::int64_t i = 0; i < n; ++i) {
        float v = column.as<arrow::Float32Array>().value(i);
        if (!column.is_null(i) && std::isfinite(v)) add(::json::Value(static_cast<double>(v)));
      }
      break;
    case arrow::Type::Float64:
      for (std::int64_t i = 0; i < n; ++i) {
        double v = column.as<arrow::Float64Array>().value(i);
        if (!column.is_null(i) && std::isfinite(v)) add(::json::Value(v));
      }
      break;
    case arrow::Type::Boolean:
      for (std::int64_t i = 0; i < n; ++i) {
        if (!column.is_null(i)) add(::json::Value(column.as<arrow::BooleanArray>().value(i)));
      }
      break;
    default:
      break;
  }
  return out;
}

std::vector<metadata::ManifestEntry> prune_candidate_segments(const MergeTarget& target,
                                                              const std::vector<metadata::ManifestEntry>& entries,
                                                              const std::vector<std::string>& key_columns,
                                                              const arrow::RecordBatchPtr& batch) {
  if (key_columns.empty() || batch->schema()->field_index(key_columns.front()) < 0) return entries;
  const std::string& column = key_columns.front();
  const arrow::ArrayPtr keys = batch->column_by_name(column);
  // A null key is in no bloom filter, and a stored row under it may lie in any file.
  if (keys->null_count() > 0) return entries;
  std::vector<::json::Value> probes = probe_values(*keys);
  std::vector<metadata::ManifestEntry> kept;
  for (const auto& entry : entries) {
    bool keep = probes.empty();
    if (!keep) {
      reader::HybridReader segment = segment_of(target, entry);
      for (const auto& value : probes) {
        try {
          if (reader::filter::check_bloom_filter(segment, column, value)) {
            keep = true;
            break;
          }
        } catch (const std::exception& e) {
          // The segment stays a candidate: its rows are read and matched exactly.
          base::log::debug(kTarget, "Bloom probe of {} failed: {}", entry.file_path, e.what());
          keep = true;
          break;
        }
      }
    }
    if (keep) {
      kept.push_back(entry);
    } else {
      base::log::info(kTarget, "Bloom Filter pruned segment: {} for column: {}", segment_id_of(entry.file_path),
                      column);
    }
  }
  return kept;
}

std::vector<std::string> encode_keys(const arrow::RecordBatch& batch, const std::vector<std::string>& key_columns) {
  arrow::ArrayVector arrays;
  std::vector<arrow::compute::SortField> fields;
  for (const auto& name : key_columns) {
    int index = batch.schema()->field_index(name);
    if (index < 0) base::fail("Schema error: Unable to get field named \"{}\"", name);
    arrays.push_back(batch.column(index));
    fields.push_back({batch.schema()->field(index)->type(), {}});
  }
  arrow::compute::Rows rows = arrow::compute::RowConverter(std::move(fields)).convert_columns(arrays);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(rows.num_rows()));
  for (std::int64_t i = 0; i < rows.num_rows(); ++i) out.emplace_back(rows.row(i));
  return out;
}

MergeChange upsert_rows(const MergeTarget& target, DeleteMode mode, const std::vector<std::string>& key_columns,
                        const std::vector<std::string>& key_rows, const arrow::RecordBatchPtr& batch,
                        const std::vector<metadata::ManifestEntry>& candidates,
                        const std::vector<std::string>& retired_keys) {
  MergeChange change;
  // The last incoming row of each key is the one that stays.
  std::unordered_map<std::string, std::int64_t> last;
  last.reserve(key_rows.size());
  for (std::size_t r = 0; r < key_rows.size(); ++r) last[key_rows[r]] = static_cast<std::int64_t>(r);
  std::vector<std::int64_t> incoming;
  incoming.reserve(last.size());
  for (const auto& [key, row] : last) incoming.push_back(row);
  std::sort(incoming.begin(), incoming.end());
  std::unordered_set<std::string> retired(retired_keys.begin(), retired_keys.end());
  auto retires = [&](const std::string& key) { return last.contains(key) || retired.contains(key); };

  arrow::FieldVector key_fields;
  for (const auto& name : key_columns) {
    auto f = batch->schema()->field_by_name(name);
    if (!f) base::fail("Schema error: Unable to get field named \"{}\"", name);
    key_fields.push_back(f);
  }
  arrow::SchemaPtr key_schema = read_schema(target, key_fields);

  for (const auto& entry : candidates) {
    FoundRows& found = change.read.emplace_back(FoundRows{entry, {}});
    base::log::info(kTarget, "Checking Segment {} for merge overlaps", segment_id_of(entry.file_path));
    LiveRows live = scan_live(target, entry, key_schema);
    if (live.batch->num_rows() == 0) continue;
    std::vector<std::string> stored = encode_keys(*live.batch, key_columns);
    std::vector<std::uint64_t>& matched = found.positions;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      if (retires(stored[i])) matched.push_back(live.positions[i]);
    }
    if (matched.empty()) continue;
    base::log::info(kTarget, "Updating Segment {} with {} rows (Mode: {})", segment_id_of(entry.file_path),
                    matched.size(), mode_name(mode));
    change.replaced_rows += matched.size();
    if (mode == DeleteMode::MergeOnRead) {
      change.deletes.push_back({entry.file_path, write_position_deletes(*target.store, target.location, entry, matched)});
      continue;
    }
    // Copy-on-write: the segment's live rows without the matched ones.
    LiveRows all = scan_live(target, entry, read_schema(target, batch->schema()->fields()));
    std::vector<std::string> all_keys = encode_keys(*all.batch, key_columns);
    std::vector<std::int64_t> kept;
    for (std::size_t i = 0; i < all_keys.size(); ++i) {
      if (!retires(all_keys[i])) kept.push_back(static_cast<std::int64_t>(i));
    }
    arrow::RecordBatchPtr rest = take_rows(all.batch, kept);
    rest = arrow::RecordBatch::make(batch->schema(), rest->columns(), rest->num_rows());
    for (auto& e : write_rows(target, rest, key_columns)) change.added.push_back(std::move(e));
    change.removed_paths.push_back(entry.file_path);
  }

  base::log::info(kTarget, "Inserting {} new rows", incoming.size());
  for (auto& e : write_rows(target, take_rows(batch, incoming), key_columns)) change.added.push_back(std::move(e));
  change.inserted_rows = incoming.size();
  return change;
}

metadata::ManifestEntry write_data_file(const MergeTarget& target, const arrow::RecordBatchPtr& batch,
                                        const std::unordered_map<std::string, ::json::Value>& partition_values,
                                        const std::string& segment_id, const std::vector<std::string>& bloom_columns) {
  const std::string ppath = partition::partition_path(target.partition_spec, partition_values);
  const bool remote = base::is_remote_location(target.location);
  const std::string dir = partition_directory(target.location, ppath);
  if (!remote) {
    object_store::make_directories(dir);  // the segment write checks again and reports
  }
  segment::SegmentDescriptor descriptor;
  descriptor.location = dir;
  descriptor.segment_id = segment_id;
  segment::SegmentIndexBuilder builder(std::move(descriptor));
  builder.store = target.store;
  for (const auto& c : bloom_columns) {
    if (batch->schema()->field_index(c) >= 0) builder.indexed_columns.push_back(c);
  }
  segment::write_segment_file(builder, batch);

  const std::string data_name = segment_id + ".parquet";
  std::vector<std::string> files = builder.generated_files.get();
  auto data = std::find_if(files.begin(), files.end(), [&](const std::string& f) {
    return fs::path(f).filename() == data_name;
  });
  std::error_code ec;
  if (data == files.end() || !fs::is_regular_file(*data, ec)) {
    base::fail("Data file {} of the new segment is missing from its staging directory", data_name);
  }
  metadata::ManifestEntry entry = builder.manifest_entry();
  if (remote) {
    for (const auto& local : files) {
      std::string name = fs::path(local).filename().string();
      std::string bytes;
      read_file(local, bytes);
      std::string key = ppath.empty() ? name : ppath + "/" + name;
      base::with_context("Failed to upload {}", key, [&] {
        target.store->put(object_store::Path::parse(key), object_store::Bytes(std::move(bytes)));
      });
      fs::remove(local, ec);  // a leftover local copy is harmless
    }
  }
  if (!ppath.empty()) entry.file_path = ppath + "/" + entry.file_path;
  entry.partition_values = partition_values;
  return entry;
}

std::string partition_directory(const std::string& location, const std::string& partition_path) {
  return base::join_path(base::local_path_of(location), partition_path);
}

std::string position_delete_folder(std::string_view table_location, std::string_view data_file_path) {
  // A data file named by its full location inside the table counts as the relative
  // path it has there; one outside the table leaves no folder of the table to share.
  std::string relative = table::trim_table_uri(table_location, data_file_path);
  if (base::Location(relative).is_absolute()) return {};
  auto slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

metadata::DeleteFile write_position_deletes(object_store::ObjectStore& store, std::string_view table_location,
                                            const metadata::ManifestEntry& entry, std::vector<std::uint64_t> positions) {
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  std::string location(table_location);
  while (!location.empty() && location.back() == '/') location.pop_back();
  std::string data_file = entry.file_path;
  if (!base::Location(data_file).is_absolute()) data_file = location + "/" + data_file;
  std::string bytes = iceberg::delete_file::encode_position_deletes(data_file, positions);
  std::string key =
      base::join_path(position_delete_folder(location, entry.file_path), iceberg::delete_file::position_delete_file_name(kDeleteFileNumber));
  metadata::DeleteFile file;
  file.content.kind = metadata::DeleteContent::Position{};
  file.file_size_bytes = static_cast<std::int64_t>(bytes.size());
  file.record_count = static_cast<std::int64_t>(positions.size());
  file.partition_values = entry.partition_values;
  store.put(object_store::Path::parse(key), object_store::Bytes(std::move(bytes)));
  file.file_path = location + "/" + key;
  return file;
}

}  // namespace vedirivire::core::merge
