/*
 * Writes record batches to the Arrow IPC file and stream formats, reads them back and checks that
 * contents, metadata and memory placement survive. A shared sample batch covers many column
 * layouts, including nested and dictionary-encoded ones, and goes through the writers either whole
 * or sliced. Other tests cut, flip or patch the written bytes, where the reader may fail only with
 * base::Error. The last tests read footer blocks and message metadata directly, relying on the
 * order schema, dictionary, then batches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/error.h"
#include "platform/arrow/ipc/reader.h"
#include "platform/arrow/ipc/writer.h"
#include "platform/base/temp_dir.h"
#include "test_util.h"

namespace arrow::ipc {
namespace {

using arrow::testing::i32;
using arrow::testing::str;

// Builds three rows covering fixed-width, variable-length, nested, dictionary and null columns.
// The pushes into cols must follow the field order of the schema, since columns are matched to
// fields by position.
RecordBatchPtr sample_batch() {
  // Kept in a variable because the schema field and the cast that encodes the column must use the
  // same type.
  auto dict_type = dictionary(int16(), utf8());
  auto s = schema({field("i", int32(), false, {{"iceberg.id", "1"}}), field("s", utf8()), field("d", decimal128(10, 2)),
                   field("t", timestamp(TimeUnit::Microsecond, "UTC")), field("l", list(int64())),
                   field("v", fixed_size_list(float32(), 2)),
                   field("st", struct_({field("x", boolean()), field("y", large_utf8())})),
                   field("m", map(utf8(), float64())), field("dict", dict_type), field("n", null())},
                  {{"origin", "test"}});
  std::vector<ArrayPtr> cols;
  for (auto& f : s->fields()) {
    auto b = make_builder(f->type());
    (void)b;
  }
  cols.push_back(i32({1, 2, 3}));
  cols.push_back(str({"a", std::nullopt, "ccc"}));
  Decimal128Builder db(10, 2);
  db.append(150);
  db.append_null();
  db.append(-1);
  cols.push_back(db.finish());
  TimestampBuilder tb(TimeUnit::Microsecond, "UTC");
  tb.append(0);
  tb.append(1700000000000000);
  tb.append_null();
  cols.push_back(tb.finish());
  ListBuilder lb(std::make_unique<Int64Builder>());
  // The child builder belongs to lb, so this pointer must not be used once lb is gone. Its values
  // always go to the row opened last.
  auto* lv = static_cast<Int64Builder*>(lb.value_builder());
  lb.append();
  lv->append(1);
  lb.append_null();
  lb.append();
  lv->append(2);
  lv->append(3);
  cols.push_back(lb.finish());
  FixedSizeListBuilder fb(std::make_unique<Float32Builder>(), 2);
  auto* fv = static_cast<Float32Builder*>(fb.value_builder());
  for (int i = 0; i < 3; ++i) {
    // The middle row is null and appends no floats here; valid rows must append exactly two, the
    // fixed list size.
    if (i == 1) {
      fb.append_null();
      continue;
    }
    fb.append();
    fv->append(0.5f * static_cast<float>(i));
    fv->append(-1.0f);
  }
  cols.push_back(fb.finish());
  StructBuilder sb(s->field(6)->type());
  for (int i = 0; i < 3; ++i) {
    sb.append();
    static_cast<BooleanBuilder*>(sb.field_builder(0))->append(i % 2 == 0);
    // The row number sets the string length, so the rows hold zero, one and two characters.
    static_cast<LargeStringBuilder*>(sb.field_builder(1))->append(std::string(static_cast<size_t>(i), 'z'));
  }
  cols.push_back(sb.finish());
  MapBuilder mb(s->field(7)->type());
  mb.append();
  static_cast<StringBuilder*>(mb.key_builder())->append("k1");
  static_cast<Float64Builder*>(mb.item_builder())->append(1.5);
  static_cast<StringBuilder*>(mb.key_builder())->append("k2");
  // An item may be null while its key is not. The rows after this are an empty map and a null map,
  // which must stay distinct when read back.
  mb.item_builder()->append_null();
  mb.append();
  mb.append_null();
  cols.push_back(mb.finish());
  // Casting text to a dictionary type does the encoding: the repeated "p" can share one dictionary
  // entry.
  cols.push_back(compute::cast(*str({"p", "q", "p"}), dict_type));
  cols.push_back(make_null_array(null(), 3));
  return RecordBatch::make(s, cols);
}

// Takes the bytes by value, so a caller passing a named vector keeps its own copy for further cuts
// or comparisons.
BufferPtr to_buffer(std::vector<uint8_t> bytes) { return Buffer::from_vector(std::move(bytes)); }

TEST(IpcTest, FileAndStreamRoundTripAllLayouts) {
  auto b = sample_batch();
  for (auto comp : {Compression::None, Compression::Lz4Frame, Compression::Zstd}) {
    IpcWriteOptions opt;
    opt.compression = comp;
    // The second batch is a slice starting at row 1, so the writer has to honour a non-zero offset
    // in each layout, including child arrays and bitmaps.
    auto file = read_file(to_buffer(write_file(b->schema(), {b, b->slice(1, 2)}, opt)));
    ASSERT_EQ(file.size(), 2u);
    EXPECT_TRUE(file[0]->equals(*b, true)) << file[0]->to_string() << "\n" << b->to_string();
    EXPECT_TRUE(file[1]->equals(*b->slice(1, 2)));
    // Here the slice goes first and the full batch second, so the first message already starts
    // from an offset.
    auto stream = read_stream(to_buffer(write_stream(b->schema(), {b->slice(2), b}, opt)));
    ASSERT_EQ(stream.size(), 2u);
    EXPECT_TRUE(stream[0]->equals(*b->slice(2)));
    EXPECT_TRUE(stream[1]->equals(*b));
  }
}

TEST(IpcTest, ZeroCopyOverTheInputBuffer) {
  auto b = sample_batch();
  auto buf = to_buffer(write_file(b->schema(), {b}));
  auto batches = read_file(buf);
  const uint8_t* begin = buf->data();
  const uint8_t* end = begin + buf->size();
  // The values of the first column must lie inside the input buffer, which shows they were not
  // copied out.
  const uint8_t* p = batches[0]->column(0)->data()->buffers[1]->data();
  EXPECT_TRUE(p >= begin && p < end);
  std::weak_ptr<Buffer> weak = buf;
  // Drops the test's own reference. The batch must keep the memory alive by itself, or the
  // following read would touch freed bytes.
  buf.reset();
  EXPECT_EQ(batches[0]->column(1)->to_string(), "[a, null, ccc]");
}

TEST(IpcTest, MemoryMappedFile) {
  auto dir = base::TempDir::create("zv-arrow-");
  auto path = (dir.path() / "t.arrow").string();
  auto b = sample_batch();
  {
    FileOutputSink sink(path);
    FileWriter w(sink, b->schema(), {}, {{"footer", "yes"}});
    w.write(*b);
    // finish() completes the file and has to come before the sink is closed. The enclosing scope
    // ends both objects before the file is opened for reading.
    w.finish();
    sink.close();
  }
  // Declared outside the block so the batch outlives the reader. Comparing it afterwards checks
  // that the batch still has its data once the reader is gone.
  RecordBatchPtr got;
  {
    auto r = FileReader::open_file(path);
    EXPECT_EQ(r->metadata().at("footer"), "yes");
    got = r->read_record_batch(0);
  }
  EXPECT_TRUE(got->equals(*b));
}

TEST(IpcTest, TruncatedStreamYieldsCompleteBatchesFirst) {
  auto b = sample_batch();
  auto bytes = write_stream(b->schema(), {b, b});
  auto full = StreamReader::open(to_buffer(bytes))->read_all();
  ASSERT_EQ(full.size(), 2u);
  // Cut inside the second batch's body.
  auto whole = bytes.size();
  // Removing 40 bytes leaves the first batch complete and tears the second. The reader must return
  // the first and only then report truncation, with a kind that callers can tell apart from other
  // errors.
  std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(whole - 40));
  auto r = StreamReader::open(to_buffer(cut));
  ASSERT_NE(r->next(), nullptr);
  try {
    r->next();
    FAIL() << "no error for the torn tail";
  } catch (const base::Error& e) {
    auto* err = e.find<ArrowError>();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->kind(), ArrowError::Kind::IpcTruncated);
  }
  // Every prefix of the stream is either read fully or fails with an error; never a crash.
  for (size_t n = 0; n < whole; n += 7) {
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(n));
    try {
      StreamReader::open(to_buffer(part))->read_all();
    } catch (const base::Error&) {
    }
  }
}

TEST(IpcTest, CorruptedInputGivesErrorsNotCrashes) {
  auto b = sample_batch();
  for (auto [comp, file] : {std::pair{Compression::None, true}, std::pair{Compression::Zstd, true},
                            std::pair{Compression::None, false}, std::pair{Compression::Lz4Frame, false}}) {
    IpcWriteOptions opt;
    opt.compression = comp;
    auto bytes = file ? write_file(b->schema(), {b}, opt) : write_stream(b->schema(), {b, b->slice(1)}, opt);
    // A fixed seed makes each run damage the same bits, so a failure can be repeated. It is reset
    // for each format and compression pair, but carries on between rounds.
    uint32_t state = 12345;
    for (int round = 0; round < 300; ++round) {
      auto copy = bytes;
      for (int k = 0; k < 4; ++k) {
        state = state * 1103515245 + 12345;
        // Flips one bit: the upper bits of the state pick the byte and bits 4 to 6 pick the bit.
        // The first state is 3554416254, so the mask is 0x80 at byte 13884438 % size.
        copy[(state >> 8) % copy.size()] ^= static_cast<uint8_t>(1u << ((state >> 4) & 7));
      }
      try {
        // Printing each batch visits its values, so damage that got through reading, such as a bad
        // offset, would show up here.
        for (auto& batch : file ? read_file(to_buffer(copy)) : read_stream(to_buffer(copy))) batch->to_string();
      } catch (const base::Error&) {
      }
    }
  }
}

TEST(IpcTest, ErrorsNameTheProblem) {
  EXPECT_THROW(read_file(to_buffer({'n', 'o', 'p', 'e'})), base::Error);
  auto b = sample_batch();
  auto bytes = write_file(b->schema(), {b});
  // The file format ends with a six-byte magic, so losing three bytes tears it. The error has to
  // say so rather than fail later on a misread footer.
  bytes.resize(bytes.size() - 3);
  try {
    read_file(to_buffer(bytes));
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("closing magic"), std::string::npos) << e.what();
  }
}

TEST(IpcTest, EmptyAndZeroColumnBatches) {
  auto s = schema({field("a", int32())});
  // A batch without rows is still a message and must come back as one batch, unlike the stream at
  // the end of this test, which has a schema only.
  auto got = read_stream(to_buffer(write_stream(s, {RecordBatch::make_empty(s)})));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->num_rows(), 0);
  // Without columns the row count exists only in the batch itself, so the format must carry the 7
  // explicitly.
  auto z = RecordBatch::make(schema({}), {}, 7);
  auto gz = read_file(to_buffer(write_file(z->schema(), {z})));
  ASSERT_EQ(gz.size(), 1u);
  EXPECT_EQ(gz[0]->num_rows(), 7);
  EXPECT_TRUE(read_stream(to_buffer(write_stream(s, {}))).empty());
}

}  // namespace
}  // namespace arrow::ipc

namespace arrow::ipc {
namespace {

// Replaces the first occurrence of `from` in `bytes` by `to` (same size).
bool patch(std::vector<uint8_t>& bytes, const std::vector<uint8_t>& from, const std::vector<uint8_t>& to) {
  // When the pattern is missing the bytes stay as they were and false is returned. Callers assert
  // on the result, since otherwise they would be testing undamaged input.
  auto it = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  if (it == bytes.end()) return false;
  std::copy(to.begin(), to.end(), it);
  return true;
}

// Returns the error text from reading and printing the stream. The argument is a copy, so the same
// bytes can be read again for the failure message.
std::string read_error(std::vector<uint8_t> bytes) {
  try {
    for (auto& b : read_stream(Buffer::from_vector(std::move(bytes)))) b->to_string();
  } catch (const base::Error& e) {
    return e.what();
  }
  return "";
}

TEST(IpcTest, InconsistentBodiesAreRejectedWithTheirReason) {
  auto s = schema({field("s", utf8())});
  auto b = RecordBatch::make(s, {str({"abc", "def", "ghi"})});
  auto bytes = write_stream(s, {b});
  // Offsets 0, 3, 6, 9 made to decrease.
  auto bad = bytes;
  // The pattern is the four offsets as little-endian 32-bit integers. Changing 3 to 7 makes row 1
  // run from 7 to 6, while row 0 remains valid, so the error names row 1.
  ASSERT_TRUE(
      patch(bad, {0, 0, 0, 0, 3, 0, 0, 0, 6, 0, 0, 0, 9, 0, 0, 0}, {0, 0, 0, 0, 7, 0, 0, 0, 6, 0, 0, 0, 9, 0, 0, 0}));
  EXPECT_NE(read_error(bad).find("offsets decrease at row 1"), std::string::npos) << read_error(bad);
  // Offsets past the data.
  bad = bytes;
  // The last offset becomes 90 while the text holds only 9 bytes.
  ASSERT_TRUE(patch(bad, {6, 0, 0, 0, 9, 0, 0, 0}, {6, 0, 0, 0, 90, 0, 0, 0}));
  EXPECT_NE(read_error(bad).find("beyond the 9 values available"), std::string::npos) << read_error(bad);

  auto dt = dictionary(int32(), utf8());
  auto ds = schema({field("d", dt)});
  Int32Builder ib;
  // The first element evaluates to 1, so three equal indices form a 12-byte pattern to search for.
  // Changing the middle one to 5 points past the two dictionary values.
  ib.append_values(std::vector<int32_t>{0x11111111 & 1, 1, 1});
  auto db = RecordBatch::make(ds, {DictionaryArray::make(dt, ib.finish(), str({"x", "y"}))});
  auto dbytes = write_stream(ds, {db});
  ASSERT_TRUE(patch(dbytes, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, {1, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_NE(read_error(dbytes).find("dictionary index 5 at row 1 out of bounds of 2 values"), std::string::npos)
      << read_error(dbytes);
}

}  // namespace
}  // namespace arrow::ipc

namespace arrow::ipc {
namespace {

TEST(IpcTest, FooterAndMessageDecoderReadBlocksInPlace) {
  auto b = sample_batch();
  auto bytes = write_file(b->schema(), {b, b->slice(1)});
  auto buf = Buffer::from_vector(bytes);
  int32_t footer_len;
  // The last ten bytes are a four-byte footer length and the six-byte magic. memcpy is used
  // because the length may sit at an unaligned address.
  std::memcpy(&footer_len, buf->data() + buf->size() - 10, 4);
  auto footer = read_footer(
      buf->span().subspan(static_cast<size_t>(buf->size() - 10 - footer_len), static_cast<size_t>(footer_len)));
  ASSERT_NE(footer.schema, nullptr);
  EXPECT_TRUE(footer.schema->equals(*b->schema(), true));
  ASSERT_EQ(footer.dictionary_ids.size(), 1u);
  // Two batches but one dictionary block: the slice uses the same dictionary as the full batch.
  ASSERT_EQ(footer.dictionaries.size(), 1u);
  ASSERT_EQ(footer.record_batches.size(), 2u);
  MessageDecoder decoder(footer.schema, footer.dictionary_ids);
  // A block's length is its metadata plus its body, and both parts are needed to decode the
  // message.
  auto block = [&](const Block& k) { return buf->slice(k.offset, k.metadata_length + k.body_length); };
  // The dictionary has to be decoded before any batch that refers to it. Given a dictionary block,
  // read_record_batch() returns null instead of throwing, which lets a caller tell the message
  // kinds apart.
  decoder.read_dictionary(block(footer.dictionaries[0]));
  EXPECT_EQ(decoder.read_record_batch(block(footer.dictionaries[0])), nullptr);
  auto first = decoder.read_record_batch(block(footer.record_batches[0]));
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->equals(*b));
  const uint8_t* p = first->column(1)->data()->buffers[2]->data();
  EXPECT_TRUE(p >= buf->data() && p < buf->data() + buf->size());
  EXPECT_THROW(read_footer(std::span<const uint8_t>(bytes.data(), 7)), base::Error);
}

// Custom metadata of the schema message and of each record batch message: read back
// with the batch it came with, and found where its bytes lie.
TEST(IpcTest, MessageMetadataIsReadBackAndFoundInPlace) {
  auto b = sample_batch();
  BufferOutputSink sink;
  StreamWriter w(sink, b->schema());
  // begin() attaches metadata to the schema message, so it must come before the first write. A
  // late call throws, as the end of this test checks.
  w.begin({{"head", "h1"}});
  std::vector<int64_t> offsets;
  for (const char* v : {"one", "", "three"}) {
    KeyValueMetadata md;
    if (*v != 0) md = {{"k", v}, {"other", "x"}};
    w.write(*b, md);
    // Must be read right after each write, because it refers to the latest batch only.
    offsets.push_back(w.last_batch_offset());
  }
  w.finish();
  auto buf = Buffer::from_vector(sink.take());
  auto r = StreamReader::open(buf);
  // Opening the stream already consumes the schema message, so the position is where that message
  // ends. No batch has been read yet, hence the offset of -1 below.
  const int64_t schema_end = r->position();
  EXPECT_EQ(r->schema_message_metadata(), (KeyValueMetadata{{"head", "h1"}}));
  EXPECT_EQ(r->batch_message_offset(), -1);
  auto value_at = [&](int64_t message, const std::string& key) -> std::string {
    // The span starts at the message, and the result is a position and length relative to that
    // start, so the message offset is added back when the value is read from the buffer.
    auto at = message_metadata_value(buf->span().subspan(static_cast<size_t>(message)), key);
    if (!at) return "(none)";
    return std::string(reinterpret_cast<const char*>(buf->data() + message + at->first),
                       static_cast<size_t>(at->second));
  };
  EXPECT_EQ(value_at(0, "head"), "h1");
  EXPECT_EQ(value_at(0, "k"), "(none)");
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < 3; ++i) {
    auto batch = r->next();
    ASSERT_NE(batch, nullptr);
    EXPECT_TRUE(batch->equals(*b));
    EXPECT_EQ(r->batch_message_offset(), offsets[i]);
    // The reader's metadata belongs to the batch just returned. The second batch has none, so its
    // lookup must miss instead of finding "one" left over from the first.
    auto it = r->batch_message_metadata().find("k");
    seen.push_back(it == r->batch_message_metadata().end() ? "(none)" : it->second);
    EXPECT_EQ(value_at(offsets[i], "k"), seen.back());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "(none)", "three"}));
  EXPECT_EQ(r->next(), nullptr);
  // The first batch's message follows its dictionary's, after the schema message.
  EXPECT_GT(offsets[0], schema_end);
  EXPECT_THROW(w.begin({}), base::Error);
}

}  // namespace
}  // namespace arrow::ipc
