/*
 * Builds small Parquet segments in an in-memory store, with cell values that follow from the row
 * number so that a test can work out what a scan must return. make_segment fills in the reader's
 * location and store and then has write_file put the encoded rows at that path; a test may call
 * write_file again to replace them. The other helpers copy a reader, build a delete filter and
 * flatten a column for comparison.
 */
#include "fixture.h"

#include "platform/arrow/builder.h"
#include "platform/object_store/memory.h"
#include "platform/parquet/writer.h"

namespace scan_test {

arrow::RecordBatchPtr make_rows(int rows) {
  arrow::Int64Builder id;
  arrow::StringBuilder name;
  arrow::Float64Builder price;
  arrow::UInt32Builder u;
  arrow::FixedSizeListBuilder vec(std::make_unique<arrow::Float32Builder>(), 4);
  // This pointer is owned by vec and is valid only as long as vec is.
  auto* values = static_cast<arrow::Float32Builder*>(vec.value_builder());
  for (int i = 0; i < rows; ++i) {
    id.append(i);
    name.append("n" + std::to_string(i % 13));
    // Nulls fall on rows 5, 16, 27 and so on, out of step with the 13-row cycle of names.
    if (i % 11 == 5) {
      price.append_null();
    } else {
      price.append((i % 17) * 1.5);
    }
    // Values lie above the signed 32-bit maximum, so reading them as int32 would show up as
    // negative numbers.
    u.append(4000000000u + static_cast<std::uint32_t>(i));
    // Opens one list, which the four values appended next must fill exactly.
    vec.append();
    for (float x : {static_cast<float>(i), static_cast<float>(i % 3), 1.0f, 0.0f}) values->append(x);
  }
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("name", arrow::utf8()),
                               arrow::field("price", arrow::float64()), arrow::field("u", arrow::uint32()),
                               arrow::field("vec", arrow::fixed_size_list(arrow::float32(), 4))});
  return arrow::RecordBatch::make(schema, {id.finish(), name.finish(), price.finish(), u.finish(), vec.finish()});
}

// The segment's store and data_file_path must be set beforehand. A page_rows of zero or less keeps
// the writer's default page limit.
void write_file(Segment& s, const arrow::RecordBatchPtr& batch, int group_rows, int page_rows) {
  auto out = std::make_shared<parquet::BufferOutputStream>();
  parquet::WriterProperties props;
  props.max_row_group_rows = group_rows;
  if (page_rows > 0) props.data_page_row_limit = page_rows;
  parquet::FileWriter w(out, batch->schema(), props);
  w.write(*batch);
  // Closing writes the Parquet footer, so it has to come before the bytes are taken.
  w.close();
  auto bytes = out->take();
  s.store->put(object_store::Path::parse(*s.reader.data_file_path),
               object_store::Bytes(std::string(bytes.begin(), bytes.end())));
}

// Rows that don't divide evenly leave a short last group: 3000 rows by 400 give seven full groups
// and one of 200.
Segment make_segment(int rows, int group_rows) {
  static int counter = 0;
  Segment s;
  s.store = object_store::InMemory::make();
  s.rows = rows;
  s.group_rows = group_rows;
  // A fresh name per segment: the scan caches key on the table location and path.
  s.reader.table_location = "mem://t" + std::to_string(++counter);
  s.reader.segment_id = "seg";
  s.reader.data_file_path = "data/seg.parquet";
  s.reader.store = s.store;
  auto batch = make_rows(rows);
  s.schema = batch->schema();
  write_file(s, batch, group_rows);
  return s;
}

// Fields are copied one by one, so whatever is not listed, such as deletes_loader, starts at its
// default. The store is shared, not duplicated.
vedirivire::core::reader::HybridReader fresh_reader(const vedirivire::core::reader::HybridReader& r) {
  vedirivire::core::reader::HybridReader out;
  out.segment_id = r.segment_id;
  out.location = r.location;
  out.table_location = r.table_location;
  out.data_file_path = r.data_file_path;
  out.index_files = r.index_files;
  out.delete_files = r.delete_files;
  out.index_context = r.index_context;
  out.store = r.store;
  out.second_store = r.second_store;
  out.table_schema = r.table_schema;
  return out;
}

// The mask is true for rows to keep: given "n3", rows 3, 16 and 29 of make_rows come out false.
// The name is moved into the closure, which can therefore outlive this call.
std::function<std::shared_ptr<arrow::Array>(const arrow::RecordBatch&)> names_deleted(std::string name) {
  return [name = std::move(name)](const arrow::RecordBatch& b) -> std::shared_ptr<arrow::Array> {
    const auto& names = static_cast<const arrow::StringArray&>(*b.column_by_name("name"));
    arrow::BooleanBuilder keep;
    for (std::int64_t i = 0; i < names.length(); ++i) keep.append(names.value(i) != name);
    return keep.finish();
  };
}

// The cast is unchecked, so the named column must exist and be int64 in every batch.
std::vector<std::int64_t> int_column(const std::vector<arrow::RecordBatchPtr>& batches, const std::string& name) {
  std::vector<std::int64_t> out;
  for (const auto& b : batches) {
    const auto& c = static_cast<const arrow::Int64Array&>(*b->column_by_name(name));
    for (std::int64_t i = 0; i < c.length(); ++i) out.push_back(c.value(i));
  }
  return out;
}

}  // namespace scan_test
