// Where a position delete file lands and what it names: beside its data file when
// that lies in the table, partitioned or not, whatever form names the data file and
// the table; at the table's root when the data file lies outside it.

#include <gtest/gtest.h>

#include "core/iceberg/delete.h"
#include "core/merge/upsert.h"
#include "core/metadata/manifest_entry.h"
#include "platform/object_store/memory.h"

namespace {

using namespace vedirivire::core;

TEST(PositionDeletes, LieBesideTheirDataFileInsideTheTable) {
  struct Case {
    const char* table;
    const char* data_file;
    const char* folder;
  };
  const Case cases[] = {
      {"/w/t", "part-0.parquet", ""},
      {"/w/t", "region=eu/part-0.parquet", "region=eu"},
      {"/w/t", "data/region=eu/day=1/part-0.parquet", "data/region=eu/day=1"},
      {"/w/t/", "data/part-0.parquet", "data"},  // unpartitioned, in a data folder
      // A data file named by its full location inside the table.
      {"/w/t", "/w/t/region=eu/part-0.parquet", "region=eu"},
      {"file:///w/t", "file:///w/t/region=eu/part-0.parquet", "region=eu"},
      {"/w/t", "file:///w/t/region=eu/part-0.parquet", "region=eu"},
      {"s3://bucket/w/t", "s3://bucket/w/t/region=eu/part-0.parquet", "region=eu"},
      {"memory://t", "region=eu/part-0.parquet", "region=eu"},
      // Outside the table: nothing of the table to share, so its root.
      {"/w/t", "/w/other/region=eu/part-0.parquet", ""},
      {"/w/t", "/w/t2/region=eu/part-0.parquet", ""},
      {"s3://bucket/w/t", "s3://elsewhere/region=eu/part-0.parquet", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + c.data_file);
    EXPECT_EQ(merge::position_delete_folder(c.table, c.data_file), c.folder);
  }
}

TEST(PositionDeletes, TheWrittenFileIsWhereItsRecordSaysAndNamesTheFullDataFile) {
  struct Case {
    const char* table;
    const char* data_file;
    bool partitioned;
    const char* key_folder;     // where the store holds it ("" for the root)
    const char* data_location;  // what its records name
  };
  const Case cases[] = {
      {"/w/t", "region=eu/part-0.parquet", true, "region=eu/", "/w/t/region=eu/part-0.parquet"},
      {"file:///w/t/", "part-0.parquet", false, "", "file:///w/t/part-0.parquet"},
      {"/w/t", "data/part-0.parquet", false, "data/", "/w/t/data/part-0.parquet"},
      // A partitioned table's data file named by URI used to give the delete file a
      // key holding that URI, which its recorded path did not name.
      {"s3://bucket/t", "s3://bucket/t/region=eu/part-0.parquet", true, "region=eu/",
       "s3://bucket/t/region=eu/part-0.parquet"},
      {"s3://bucket/t", "s3://other/region=eu/part-0.parquet", true, "", "s3://other/region=eu/part-0.parquet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + c.data_file);
    auto store = object_store::InMemory::make();
    metadata::ManifestEntry entry;
    entry.file_path = c.data_file;
    if (c.partitioned) entry.partition_values["region"] = "eu";
    metadata::DeleteFile file = merge::write_position_deletes(*store, c.table, entry, {7, 3, 7, 0});
    EXPECT_EQ(file.record_count, 3);
    EXPECT_EQ(file.partition_values, entry.partition_values);
    std::string location = c.table;
    while (location.ends_with('/')) location.pop_back();
    std::string prefix = location + "/" + c.key_folder;
    ASSERT_TRUE(file.file_path.starts_with(prefix + "del-pos-")) << file.file_path;
    std::string key = file.file_path.substr(location.size() + 1);
    EXPECT_EQ(key.find('/', std::string(c.key_folder).size()), std::string::npos) << key;
    std::string bytes = store->get(object_store::Path::parse(key)).bytes().to_string();
    EXPECT_EQ(file.file_size_bytes, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(iceberg::delete_file::decode_position_deletes(bytes, c.data_location),
              (std::vector<std::uint64_t>{0, 3, 7}));
  }
}

}  // namespace
