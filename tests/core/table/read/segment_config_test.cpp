// The segment description: its building steps and the index acceptance rules.

#include <gtest/gtest.h>

#include "core/query/driver.h"
#include "core/reader/hybrid_reader.h"
#include "core/segment_config.h"
#include "platform/object_store/memory.h"

namespace {

using vedirivire::core::SegmentConfig;
namespace md = vedirivire::core::metadata;

// Builds an index record from the three values the acceptance rules compare; file_path is the same
// for every record because no check here reads it.
md::IndexFile index(std::string checksum, std::int64_t rows, std::int64_t snapshot) {
  md::IndexFile f;
  f.file_path = "i.idx";
  f.source_data_checksum = std::move(checksum);
  f.source_record_count = rows;
  f.source_snapshot_id = snapshot;
  return f;
}

TEST(SegmentConfig, BuildingSteps) {
  md::DeleteFile a, b, a2;
  a.file_path = "A";
  b.file_path = "B";
  // Shares its path with a and differs only in record_count, so a 9 in the first position would
  // show that a later duplicate had replaced the earlier entry.
  a2.file_path = "A";
  a2.record_count = 9;
  auto c = SegmentConfig("loc", "seg")
               .with_delete_files({a, b, a2})
               .with_data_file_path("x.parquet")
               .with_data_file_path("y.parquet")
               .with_eager_vector_columns({});
  ASSERT_EQ(c.delete_files.size(), 2u);
  EXPECT_EQ(c.delete_files[0].record_count, 0);  // the first of each path
  EXPECT_EQ(c.delete_files[1].file_path, "B");
  // Repeated calls behave differently per field: delete files are merged by path, while the data
  // file path is simply overwritten by the last call.
  EXPECT_EQ(c.data_file_path, "y.parquet");
  // An empty column list leaves the optional unset instead of storing an empty vector, so it reads
  // the same as never having asked for eager columns.
  EXPECT_FALSE(c.eager_vector_columns.has_value());
  auto one = SegmentConfig("", "").with_eager_vector_columns({"v"});
  EXPECT_EQ(one.eager_vector_columns, std::vector<std::string>{"v"});
}

TEST(SegmentConfig, AcceptsIndexByChecksumCountAndSnapshot) {
  SegmentConfig c("loc", "seg");
  EXPECT_TRUE(c.accepts_index(index("abc", 11, 6)));  // nothing expected: every index
  // With all three expectations set, each case below departs from the fitting index (abc, 10, 5)
  // in a single value.
  c.expected_data_checksum = "abc";
  c.expected_record_count = 10;
  c.active_snapshot_id = 5;
  struct Case {
    md::IndexFile f;
    bool accepted;
  };
  // A value the index leaves blank does not count against it: an empty checksum, a row count of 0
  // and a snapshot of 0 or -1 all pass. A value it does state must match exactly, and the checksum
  // comparison is case-sensitive, so ABC is refused where abc fits.
  const std::vector<Case> cases = {
      {index("", 10, 5), true},     {index("ABC", 10, 5), false}, {index("abc", 0, 5), true},
      {index("abc", 11, 5), false}, {index("abc", 10, 6), false}, {index("abc", 10, 0), true},
      {index("abc", 10, -1), true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.accepts_index(cases[i].f), cases[i].accepted);
  }
}

// The readers of reads are built from a segment description: its files, its store
// override, and its rules for which index files fit the data.
TEST(SegmentConfig, ReadersTakeTheirFilesStoreAndIndexRulesFromIt) {
  namespace reader = vedirivire::core::reader;
  md::DeleteFile a, b;
  a.file_path = "A";
  b.file_path = "B";
  auto table_store = object_store::InMemory::make();
  auto other_store = object_store::InMemory::make();
  // The location is the table root plus the partition directory, while the data file path is
  // relative to the table root and so repeats part=1.
  auto config = SegmentConfig("file:///w/t/part=1", "seg-1")
                    .with_data_file_path("part=1/seg-1.parquet")
                    .with_delete_files({a, b, a})
                    .with_index_files({index("abc", 10, 0)});
  config.expected_data_checksum = "abc";
  config.expected_record_count = 10;
  config.store_override = other_store;
  // The description is moved into the reader and must not be read afterwards; other_store is still
  // usable below because the test holds its own shared pointer.
  auto r = reader::HybridReader::from_config(std::move(config), table_store, "file:///w/t", nullptr);
  EXPECT_EQ(r.segment_id, "seg-1");
  EXPECT_EQ(r.location, "file:///w/t/part=1");
  EXPECT_EQ(r.data_file_path, "part=1/seg-1.parquet");
  EXPECT_EQ(r.delete_files.size(), 2u);
  EXPECT_EQ(r.index_files.size(), 1u);
  // Both stores are empty in-memory ones, so only pointer identity can tell that the override won
  // over table_store. The cast gives both sides the same pointer type.
  EXPECT_EQ(r.data_store(), std::shared_ptr<object_store::ObjectStore>(other_store));
  // The extension of the data file is swapped and its directory kept, so the result is still
  // relative to the table root.
  EXPECT_EQ(reader::segment_file_path(r, "idx"), "part=1/seg-1.idx");
  EXPECT_TRUE(r.is_index_fresh(index("abc", 10, 0)));
  EXPECT_FALSE(r.is_index_fresh(index("abd", 10, 0)));
  EXPECT_FALSE(r.is_index_fresh(index("abc", 11, 0)));

  // A manifest entry's reader: the entry's checksum and row count decide, and a
  // delete file listed twice is read once.
  md::ManifestEntry entry;
  entry.file_path = "part=1/seg-2.parquet";
  entry.record_count = 7;
  entry.file_checksum = "c7";
  entry.delete_files = {a, a, b};
  auto from_entry =
      vedirivire::core::query::segment_reader({table_store, "file:///w/t", nullptr}, entry);
  EXPECT_EQ(from_entry.location, "file:///w/t/part=1");
  EXPECT_EQ(from_entry.delete_files.size(), 2u);
  // Without an override the reader falls back to the store of the table.
  EXPECT_EQ(from_entry.data_store(), std::shared_ptr<object_store::ObjectStore>(table_store));
  EXPECT_TRUE(from_entry.is_index_fresh(index("c7", 7, 0)));
  EXPECT_FALSE(from_entry.is_index_fresh(index("c7", 8, 0)));
  EXPECT_FALSE(from_entry.is_index_fresh(index("c8", 7, 0)));
}

}  // namespace
