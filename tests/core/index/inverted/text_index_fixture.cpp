/*
 * Produces the bytes of text index files for tests in two ways. One lays out given keys or length
 * pairs as Arrow columns and serialises them through a shared Parquet helper, so a caller controls
 * the rows, frequencies and row grouping directly. The other sends documents through the index
 * build and segment finishing, with an in-memory store and a temporary directory, then reads the
 * blobs back from the Puffin bundle.
 */
#include "core/index/inverted/text_index_fixture.h"

#include <algorithm>

#include "core/index/build_inverted/build_inverted.h"
#include "core/puffin/puffin.h"
#include "core/segment/finish.h"
#include "core/segment/index_builder.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/memory.h"
#include "platform/parquet/writer.h"

namespace text_index_fixture {
namespace {

using namespace vedirivire;

// The metadata goes into the properties before the writer is constructed from them, and the bytes
// are taken only after close, because a Parquet footer is written last. Without an analyzer the
// file carries no such entry at all, rather than an empty one.
std::string parquet_bytes(const arrow::SchemaPtr& schema, const std::vector<arrow::RecordBatchPtr>& batches,
                          const std::optional<std::string>& analyzer) {
  auto out = std::make_shared<parquet::BufferOutputStream>();
  parquet::WriterProperties props;
  if (analyzer) props.key_value_metadata.push_back({"analyzer", *analyzer});
  parquet::FileWriter w(out, schema, props);
  for (const auto& b : batches) w.write(*b);
  w.close();
  auto bytes = out->take();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::string index_file(const std::vector<Key>& keys, bool with_positions, std::optional<std::string> analyzer,
                       std::size_t group_keys) {
  std::vector<arrow::FieldPtr> fields = {arrow::field("key", arrow::utf8()),
                                         arrow::field("row_ids", arrow::list(arrow::uint32()))};
  if (with_positions) fields.push_back(arrow::field("positions", arrow::list(arrow::list(arrow::uint32()))));
  auto schema = arrow::schema(fields);
  std::vector<arrow::RecordBatchPtr> batches;
  // One record batch per pass: five keys with group_keys 2 give batches of 2, 2 and 1. No keys
  // means no batch, so the file holds just its schema. group_keys must be above zero for start to
  // advance.
  for (std::size_t start = 0; start < keys.size(); start += group_keys) {
    arrow::StringBuilder key;
    arrow::ListBuilder ids(std::make_unique<arrow::UInt32Builder>());
    auto* id_values = static_cast<arrow::UInt32Builder*>(ids.value_builder());
    arrow::ListBuilder positions(std::make_unique<arrow::ListBuilder>(std::make_unique<arrow::UInt32Builder>()));
    // These raw pointers reach builders owned by the outer list builders, so they are usable only
    // within this pass.
    auto* per_row = static_cast<arrow::ListBuilder*>(positions.value_builder());
    auto* position_values = static_cast<arrow::UInt32Builder*>(per_row->value_builder());
    for (std::size_t k = start; k < std::min(keys.size(), start + group_keys); ++k) {
      key.append(keys[k].term);
      // Opening the list slot comes before its values are appended. A key without rows still gets
      // an empty list, which keeps the columns equally long.
      ids.append();
      positions.append();
      std::uint32_t previous = 0;
      for (std::size_t j = 0; j < keys[k].rows.size(); ++j) {
        // Rows 3, 7, 12 are stored as 3, 4, 5. Since previous restarts at 0 for each key, the
        // first entry is the row itself.
        id_values->append(keys[k].rows[j] - previous);
        previous = keys[k].rows[j];
        per_row->append();
        // Positions are made up as 0, 1, 2 for a frequency of 3, and a frequency of 0 leaves an
        // empty list. frequencies needs an entry for each row.
        for (std::uint32_t f = 0; f < keys[k].frequencies[j]; ++f) position_values->append(f);
      }
    }
    arrow::ArrayVector columns = {key.finish(), ids.finish()};
    if (with_positions) columns.push_back(positions.finish());
    batches.push_back(arrow::RecordBatch::make(schema, columns));
  }
  return parquet_bytes(schema, batches, analyzer);
}

std::string lengths_file(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& lengths) {
  arrow::UInt32Builder row_id, token_count;
  for (auto [row, count] : lengths) {
    row_id.append(row);
    token_count.append(count);
  }
  auto schema =
      arrow::schema({arrow::field("row_id", arrow::uint32()), arrow::field("token_count", arrow::uint32())});
  return parquet_bytes(schema, {arrow::RecordBatch::make(schema, {row_id.finish(), token_count.finish()})},
                       std::nullopt);
}

Finished finish_documents(const std::vector<std::string>& docs, const std::string& analyzer, std::size_t batch) {
  using namespace vedirivire::core;
  auto tmp = base::TempDir::create("text-index-");
  auto store = object_store::InMemory::make();
  segment::SegmentDescriptor d;
  d.location = tmp.path().string();
  d.segment_id.assign(1, 'S');
  segment::SegmentIndexBuilder b(d);
  b.store = store;
  metadata::IndexAlgorithm::Bm25 config;
  config.tokenizer = analyzer;
  b.column_index_specs["body"].algorithms = {metadata::IndexAlgorithm{config}};
  for (std::size_t start = 0; start < docs.size(); start += batch) {
    arrow::StringBuilder column;
    for (std::size_t i = start; i < std::min(docs.size(), start + batch); ++i) column.append(docs[i]);
    // Passing start as the first row number keeps row i equal to document i across batches: with
    // batch 2, the third document opens the second batch at row 2.
    index::build_inverted::build_inverted_index(b, "body", column.finish(), start, tmp.path().string());
  }
  segment::finish_indexes(b);
  auto bytes = store->get(object_store::Path::parse(segment::object_path_text(segment::bundle_path(b)))).bytes();
  auto reader = puffin::PuffinReader::open(bytes.to_string());
  Finished out;
  auto files = b.index_files.get();
  // The place of an entry in index_files doubles as its blob number in the bundle, so skipped
  // columns must still advance i.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].column_name != "body") continue;
    if (files[i].algorithm == "doclen") out.lengths = reader.read_blob(i);
    if (files[i].algorithm == "inverted") out.index = reader.read_blob(i);
  }
  // Only a missing text index fails here; lengths may come back empty.
  if (out.index.empty()) base::fail("The segment finishing wrote no text index");
  return out;
}

}  // namespace text_index_fixture
