// Replaying logged batches into the write buffer, the schema and the memory index.

#include <gtest/gtest.h>

#include "core/table/open/builder.h"
#include "fixture.h"
#include "platform/arrow/array.h"

namespace {

using namespace vedirivire::core::table;
using builder::replay_wal_batches;
using builder::WalItem;
using table_test::int_batch;

// Two log tags and one ordinary key, so the tests can tell removing the tags from removing all
// metadata.
const arrow::KeyValueMetadata kTags = {
    {"vedirivire:tx_id", "00000000-0000-4000-8000-000000000001"}, {"vedirivire:seq", "1"}, {"keep", "me"}};

// Wraps batches as log items whose second member stays empty, unlike the item with a null batch
// and the text torn used below.
std::vector<WalItem> items(std::vector<arrow::RecordBatchPtr> batches) {
  std::vector<WalItem> out;
  for (auto& b : batches) out.push_back({std::move(b), {}});
  return out;
}

TEST(WalReplay, NothingToReplayKeepsTheSchemaObject) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64())}, kTags);
  auto replay = replay_wal_batches({WalItem{nullptr, "torn"}}, schema);
  EXPECT_TRUE(replay.batches.empty());
  EXPECT_FALSE(replay.memory_index.has_value());
  // This compares pointers: with no batch to replay the very same schema object comes back, so
  // even its log tags stay untouched.
  EXPECT_EQ(replay.schema, schema);
}

TEST(WalReplay, EmptyTableTakesFirstBatchSchemaWithoutTags) {
  // A table schema without fields is replaced by that of the first logged batch.
  auto replay = replay_wal_batches(items({int_batch("id", {1, 2}, kTags)}), arrow::schema({}));
  ASSERT_EQ(replay.batches.size(), 1u);
  EXPECT_EQ(replay.schema->field_names(), std::vector<std::string>{"id"});
  EXPECT_EQ(replay.schema->metadata(), (arrow::KeyValueMetadata{{"keep", "me"}}));
  // The batch is rebuilt on the schema and loses the log tags.
  EXPECT_EQ(replay.batches[0]->schema()->metadata().count("vedirivire:tx_id"), 0u);
}

TEST(WalReplay, NewColumnsWidenTheSchemaAndOlderBatchesGetNulls) {
  auto table_schema = arrow::schema({arrow::field("id", arrow::int64())});
  auto first = int_batch("id", {1, 2}, kTags);
  arrow::Int64Builder ids, extras;
  ids.append(3);
  extras.append(30);
  // The second batch brings a column that neither the table nor the first batch has.
  auto second = arrow::RecordBatch::make(
      arrow::schema({arrow::field("id", arrow::int64()), arrow::field("Extra", arrow::int64())}, kTags),
      {ids.finish(), extras.finish()});
  auto replay = replay_wal_batches(items({first, second}), table_schema);
  EXPECT_EQ(replay.schema->field_names(), (std::vector<std::string>{"id", "Extra"}));
  ASSERT_EQ(replay.batches.size(), 2u);
  for (const auto& b : replay.batches) EXPECT_TRUE(b->schema()->equals(*replay.schema, true));
  // The first batch has no Extra values, so both of its rows are filled with null.
  EXPECT_EQ(replay.batches[0]->column(1)->null_count(), 2);
}

TEST(WalReplay, TypeConflictTakesTheLoggedTypeAndKeepsUnfitBatches) {
  // The table says id is a non-nullable string while the log holds integers. The logged type wins,
  // and the field also becomes nullable.
  auto table_schema = arrow::schema({arrow::field("id", arrow::utf8(), false)});
  auto logged = int_batch("id", {1}, kTags);
  auto replay = replay_wal_batches(items({logged}), table_schema);
  ASSERT_EQ(replay.schema->num_fields(), 1);
  EXPECT_EQ(replay.schema->field(0)->type()->id(), arrow::Type::Int64);
  EXPECT_TRUE(replay.schema->field(0)->nullable());
  // The conflict must not cost any rows: the logged batch is still there after replay.
  ASSERT_EQ(replay.batches.size(), 1u);
}

// Values count up from 0 across the rows, so row r starts at r * dim and a value reveals its
// position. The null buffer means there is no validity bitmap, so no row is null.
arrow::RecordBatchPtr embedding_batch(int dim, int rows) {
  arrow::Float32Builder values;
  for (int i = 0; i < dim * rows; ++i) values.append(static_cast<float>(i));
  auto type = arrow::fixed_size_list(arrow::float32(), dim);
  auto data = arrow::ArrayData::make(type, rows, std::vector<arrow::BufferPtr>{nullptr},
                                     std::vector<arrow::ArrayDataPtr>{values.finish()->data()});
  return arrow::RecordBatch::make(arrow::schema({arrow::field("embedding", type)}), {arrow::make_array(data)});
}

TEST(WalReplay, EmbeddingColumnRebuildsTheMemoryIndex) {
  // Rows from both batches end up in one index: 2 + 3 = 5 vectors of 4 floats, 20 floats in all.
  auto replay = replay_wal_batches(items({embedding_batch(4, 2), embedding_batch(4, 3)}), arrow::schema({}));
  ASSERT_TRUE(replay.memory_index.has_value());
  EXPECT_EQ(replay.memory_index->dim, 4u);
  EXPECT_EQ(replay.memory_index->count, 5u);
  EXPECT_EQ(replay.memory_index->vectors.size(), 20u);
  // Room is reserved well beyond the 20 floats stored: 400000 floats hold 100000 vectors of
  // dimension 4, so appends up to that size need no reallocation.
  EXPECT_GE(replay.memory_index->vectors.capacity(), 400000u);
  // Vectors lie end to end, so position 4 is the first float of the second row, which
  // embedding_batch set to 4.
  EXPECT_EQ(replay.memory_index->vectors[4], 4.0f);
}

TEST(WalReplay, NoEmbeddingColumnNoIndex) {
  auto replay = replay_wal_batches(items({int_batch("id", {1})}), arrow::schema({}));
  EXPECT_FALSE(replay.memory_index.has_value());
}

}  // namespace
