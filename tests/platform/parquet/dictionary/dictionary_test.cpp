// Dictionary columns keep their Arrow type through a Parquet round trip when the
// file's stored Arrow schema says so, across row groups and batch boundaries.

#include <gtest/gtest.h>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/parquet/reader.h"
#include "platform/parquet/writer.h"

namespace {

TEST(ParquetDictionary, StoredDictionaryTypeIsKept) {
  const auto type = arrow::dictionary(arrow::int32(), arrow::utf8());
  arrow::DictionaryBuilder b(type);
  arrow::StringBuilder plain_b;
  for (int i = 0; i < 50; ++i) {
    if (i % 9 == 4) {
      plain_b.append_null();
    } else {
      plain_b.append("v" + std::to_string(i % 4 + (i >= 25 ? 10 : 0)));
    }
  }
  auto plain = plain_b.finish();
  for (int i = 0; i < 50; ++i) {
    if (plain->is_null(i)) {
      b.append_null();
    } else {
      b.append_from(*plain, i);
    }
  }
  auto schema = arrow::schema({arrow::field("d", type)});
  auto batch = arrow::RecordBatch::make(schema, {b.finish()});
  auto out = std::make_shared<parquet::BufferOutputStream>();
  parquet::WriterProperties props;
  props.max_row_group_rows = 20;  // row groups with other dictionaries
  parquet::FileWriter w(out, schema, props);
  w.write(*batch);
  w.close();
  auto source = std::make_shared<parquet::InMemorySource>(out->take());
  auto reader = parquet::RecordBatchReaderBuilder::open(source).with_batch_size(15).build();
  EXPECT_TRUE(reader->schema()->field(0)->type()->equals(*type));
  int row = 0;
  while (auto got = reader->next()) {
    ASSERT_TRUE(got->column(0)->type()->equals(*type)) << got->column(0)->type()->to_string();
    const auto& d = static_cast<const arrow::DictionaryArray&>(*got->column(0));
    const auto& values = static_cast<const arrow::StringArray&>(*d.dictionary());
    const arrow::ArrayPtr indices_owner = d.indices();  // indices() hands out a new array
    const auto& indices = *indices_owner;
    for (std::int64_t i = 0; i < got->num_rows(); ++i, ++row) {
      ASSERT_EQ(d.is_null(i), plain->is_null(row)) << row;
      if (d.is_null(i)) continue;
      auto index = static_cast<const arrow::Int32Array&>(indices).value(i);
      EXPECT_EQ(values.value(index), static_cast<const arrow::StringArray&>(*plain).value(row)) << row;
    }
  }
  EXPECT_EQ(row, 50);
}

}  // namespace
