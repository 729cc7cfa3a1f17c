#pragma once

// Position delete files: Iceberg files of (file_path, pos) rows in Parquet or Avro,
// which may name rows of many data files, and raw files holding one serialized
// Roaring bitmap of one data file's deleted positions.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace object_store {
class ObjectStore;
}
class Roaring;

namespace vedirivire::core::reader::deletes {

// The content of one Iceberg position delete file: data file path, as written in the
// file, to the positions deleted in it.
using PositionDeleteMap = std::unordered_map<std::string, std::unordered_set<std::int64_t>>;

// Parquet form: columns "file_path" (UTF-8) and "pos" (64-bit integer), found by
// name; other columns are ignored. Throws "file_path column is not string", "pos
// column is not int64", when either column is missing, or when a row holds a null
// path or position (the format requires both).
PositionDeleteMap read_position_delete_file(std::string_view bytes);
// Avro form: records with a string "file_path" and a long "pos" (the writer schema
// of the file). Throws when the records lack either field or hold another type or a
// null there.
PositionDeleteMap read_position_delete_file_avro(std::string_view bytes);

// Fetches the object at `object_path` (relative to the store) and decodes it: Avro
// when the path ends in ".avro", else Parquet. Throws on any failure.
std::shared_ptr<const PositionDeleteMap> load_position_delete_map(object_store::ObjectStore& store,
                                                                  const std::string& object_path);
// The same through the process-wide parsed-delete-file cache, keyed by the table
// location and the object path; concurrent loads of one file share one load,
// failures are not cached.
std::shared_ptr<const PositionDeleteMap> read_delete_file(const std::shared_ptr<object_store::ObjectStore>& store,
                                                          const std::string& table_location,
                                                          const std::string& object_path);

// One serialized bitmap of 32-bit positions: the portable Roaring format, or a
// deletion-vector blob (big-endian length, magic D1 D3 39 64, a 64-bit portable
// Roaring bitmap, big-endian CRC-32) whose positions of 2^32 and above are left out.
// Throws "Failed to deserialize deletion vector RoaringBitmap" on anything else.
Roaring decode_position_bitmap(std::string_view bytes);

// What one position delete file says about a data file: a shared parsed map, or a
// bitmap that applies to the data file whose delete list names it.
struct PositionDeleteSource {
  std::shared_ptr<const PositionDeleteMap> map;  // Parquet or Avro files
  std::shared_ptr<const Roaring> bitmap;         // files of one serialized bitmap
};

// Reads the position delete file recorded as `file_path` of the table at
// `table_location`: ".parquet" and ".avro" files through the cache, any other name as
// one portable 32-bit Roaring bitmap. Throws when the path lies outside the table's
// store or the file cannot be read or decoded.
PositionDeleteSource read_iceberg_delete_file(const std::string& table_location, const std::string& file_path,
                                              const std::shared_ptr<object_store::ObjectStore>& store);

// The positions of `map` that apply to the data file `data_file_path`: entries whose
// path names the same object of the table's store as the data file (whole paths
// compared after both are resolved against `table_location`; an empty path names
// nothing). A path outside the table's store names nothing, unless the delete file
// was written before the table was copied or moved: a path under `written_root`
// (where the table lay then) is resolved against it instead, and when the manifest
// names the one data file all of the file's rows name (`single_data_file`), any
// such path names that file. Positions outside 0 .. 2^32 - 1 are left out.
Roaring positions_for_data_file(const PositionDeleteMap& map, std::string_view data_file_path,
                                std::string_view table_location, std::string_view written_root = {},
                                bool single_data_file = false);

}  // namespace vedirivire::core::reader::deletes
