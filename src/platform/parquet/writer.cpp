#include "platform/parquet/writer.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/base/process.h"
#include "platform/parquet/arrow_schema.h"
#include "platform/parquet/error.h"
#include "platform/parquet/internal.h"
#include "platform/parquet/writer_internal.h"

namespace parquet {

using detail::LeafData;
using namespace writer_detail;

namespace {

constexpr uint8_t kMagic[4] = {'P', 'A', 'R', '1'};

}  // namespace

int32_t detail::physical_width(Type t, int32_t type_length) {
  switch (t) {
    case Type::Boolean: return 1;
    case Type::Int32:
    case Type::Float: return 4;
    case Type::Int64:
    case Type::Double: return 8;
    case Type::Int96: return 12;
    case Type::FixedLenByteArray: return type_length;
    case Type::ByteArray: return 0;
  }
  return 0;
}

struct FileWriter::Impl {
  std::shared_ptr<OutputStream> out;
  arrow::SchemaPtr schema;
  WriterProperties props;
  std::vector<SchemaElement> elements;
  SchemaDescriptor desc;
  SchemaPlan plan;
  std::vector<ResolvedProps> column_props;
  std::vector<arrow::RecordBatchPtr> pending;
  int64_t pending_rows = 0;
  // Whole row groups not yet encoded, and their row counts.
  std::vector<std::vector<arrow::RecordBatchPtr>> ready;
  std::vector<int64_t> ready_rows;
  int64_t rows_written = 0;
  FileMetaData md;
  // Per row group, per column: what the page index and bloom filters need at close.
  std::vector<std::vector<ChunkResult>> results;
  bool started = false;
  bool closed = false;

  void start() {
    if (started) return;
    out->write(kMagic, 4);
    started = true;
  }

  ResolvedProps resolve(const ColumnDescriptor& c) const {
    ResolvedProps r{props.compression, props.compression_level, props.dictionary, props.statistics, std::nullopt};
    auto apply = [&](const std::string& key) {
      auto it = props.columns.find(key);
      if (it == props.columns.end()) return;
      const ColumnProperties& cp = it->second;
      if (cp.compression) r.codec = *cp.compression;
      if (cp.compression_level) r.level = cp.compression_level;
      if (cp.dictionary) r.dictionary = *cp.dictionary;
      if (cp.statistics) r.stats = *cp.statistics;
      if (cp.bloom_filter) r.bloom = cp.bloom_filter;
    };
    apply(c.path[0]);
    if (c.path.size() > 1) apply(c.dotted_path());
    return r;
  }

  // Column `c` of the rows of `group`, encoded into `out`.
  ChunkResult encode_column(const std::vector<arrow::RecordBatchPtr>& group, int c, ChunkBytes& out) const {
    const ColumnDescriptor& col = desc.column(c);
    const SchemaElement& leaf = desc.node(col.node).element;
    LevelWriter lw;
    if (!find_path(plan.fields[static_cast<size_t>(col.root_field)], c, lw.path, lw.child_index))
      throw_parquet("internal error: no plan for column {}", col.dotted_path());
    return base::with_context("Failed to write column '{}'", col.dotted_path(), [&] {
      if ((lw.path.size() == 1 || lw.path.size() == 2) && detail::direct_pages_enabled()) {
        std::vector<const arrow::ArrayData*> arrays;
        for (const auto& b : group) arrays.push_back(b->column(col.root_field)->data().get());
        const ResolvedProps& rp = column_props[static_cast<size_t>(c)];
        if (auto r = lw.path.size() == 1 ? encode_direct(col, leaf, arrays, rp, props, out)
                                         : encode_direct_lists(lw, col, leaf, arrays, rp, props, out))
          return std::move(*r);
      }
      LeafData ld;
      ld.values.type = col.physical_type;
      ld.values.width = detail::physical_width(col.physical_type, col.type_length);
      lw.col = &col;
      lw.out = &ld;
      lw.has_def = col.max_def > 0;
      lw.has_rep = col.max_rep > 0;
      for (const auto& b : group) {
        const arrow::ArrayData& a = *b->column(col.root_field)->data();
        if (lw.path.size() == 1 && append_flat(a, col, ld)) continue;
        if (detail::direct_pages_enabled() && (append_fixed_lists(lw, a, ld) || append_lists(lw, a, ld))) continue;
        for (int64_t i = 0; i < b->num_rows(); ++i) lw.walk(0, a, i, 0);
      }
      ChunkResult r = encode_chunk(col, leaf, ld, column_props[static_cast<size_t>(c)], props, out.general);
      out.add_external(out.general.data(), out.general.size());
      return r;
    });
  }

  // Ends the pending row group: it waits with the others for encoding.
  void cut_row_group() {
    if (pending_rows == 0) return;
    ready.push_back(std::move(pending));
    ready_rows.push_back(pending_rows);
    pending.clear();
    pending_rows = 0;
  }

  // Encodes the waiting row groups, their column chunks side by side on several
  // threads, and writes them in file order. What is written does not depend on the
  // number of threads.
  void write_ready() {
    const int columns = desc.num_columns();
    const size_t threads_available = base::process::available_parallelism().value_or(1);
    size_t first = 0;
    while (first < ready.size()) {
      // Enough row groups at once to keep the threads busy; few, since their encoded
      // bytes are held until written.
      size_t wave = std::max<size_t>(1, (2 * threads_available + static_cast<size_t>(columns) - 1) / static_cast<size_t>(columns));
      wave = std::min(wave, ready.size() - first);
      int64_t cells = 0;
      for (size_t g = first; g < first + wave; ++g) cells += ready_rows[g] * columns;
      const size_t tasks = wave * static_cast<size_t>(columns);
      std::vector<ChunkResult> chunk_results(tasks);
      std::vector<ChunkBytes> bytes(tasks);
      std::vector<std::exception_ptr> failures(tasks);
      std::atomic<size_t> next{0};
      auto work = [&] {
        for (size_t t; (t = next.fetch_add(1)) < tasks;) {
          try {
            chunk_results[t] = encode_column(ready[first + t / static_cast<size_t>(columns)], static_cast<int>(t % static_cast<size_t>(columns)), bytes[t]);
          } catch (...) {
            failures[t] = std::current_exception();
          }
        }
      };
      {
        // Small row groups are not worth a thread.
        const size_t threads = cells < (1 << 16) ? 1 : std::min(tasks, threads_available);
        std::vector<std::jthread> helpers;
        for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
        work();
      }
      for (auto& f : failures) {
        if (f) std::rethrow_exception(f);
      }
      start();
      // Every chunk's place in the file is known before any is written.
      std::vector<std::vector<std::span<const uint8_t>>> runs;
      runs.reserve(tasks);
      int64_t pos = out->position();
      for (size_t g = 0; g < wave; ++g) {
        RowGroup rg;
        rg.num_rows = ready_rows[first + g];
        rg.ordinal = static_cast<int16_t>(md.row_groups.size());
        std::vector<ChunkResult> group_results;
        for (int c = 0; c < columns; ++c) {
          const size_t t = g * static_cast<size_t>(columns) + static_cast<size_t>(c);
          ChunkResult& r = chunk_results[t];
          const int64_t start_pos = pos;
          ColumnMetaData& cm = *r.chunk.meta_data;
          if (cm.dictionary_page_offset) *cm.dictionary_page_offset += start_pos;
          cm.data_page_offset += start_pos;
          for (PageInfo& p : r.pages) p.offset += start_pos;
          r.chunk.file_offset = start_pos;
          if (c == 0) rg.file_offset = start_pos;
          rg.total_byte_size += cm.total_uncompressed_size;
          rg.total_compressed_size = rg.total_compressed_size.value_or(0) + cm.total_compressed_size;
          rg.columns.push_back(r.chunk);
          r.chunk = ColumnChunk{};  // the footer copy is authoritative; keep only page data
          group_results.push_back(std::move(r));
          runs.push_back(bytes[t].spans());
          pos += static_cast<int64_t>(bytes[t].size);
        }
        md.row_groups.push_back(std::move(rg));
        results.push_back(std::move(group_results));
        md.num_rows += ready_rows[first + g];
        rows_written += ready_rows[first + g];
      }
      out->write_runs(runs);
      if (out->position() != pos) throw_parquet("internal error: the output is at {} rather than {}", out->position(), pos);
      for (size_t g = first; g < first + wave; ++g) ready[g].clear();  // the arrays may go
      first += wave;
    }
    ready.clear();
    ready_rows.clear();
  }

  void flush_row_group() {
    cut_row_group();
    write_ready();
  }
};

FileWriter::FileWriter(std::shared_ptr<OutputStream> out, arrow::SchemaPtr schema, WriterProperties props)
    : impl_(std::make_unique<Impl>()) {
  impl_->out = std::move(out);
  impl_->schema = std::move(schema);
  impl_->props = std::move(props);
  if (impl_->props.max_row_group_rows <= 0) throw_parquet("max_row_group_rows must be positive");
  if (impl_->props.data_page_row_limit <= 0) impl_->props.data_page_row_limit = INT64_MAX;
  impl_->elements = to_parquet_schema(*impl_->schema);
  impl_->desc = SchemaDescriptor(impl_->elements);
  impl_->plan = plan_schema(impl_->desc, impl_->schema.get());
  for (const auto& c : impl_->desc.columns()) impl_->column_props.push_back(impl_->resolve(c));
  impl_->md.version = 2;
  impl_->md.schema = impl_->elements;
  impl_->md.created_by = impl_->props.created_by;
}

FileWriter::~FileWriter() = default;

const arrow::SchemaPtr& FileWriter::schema() const { return impl_->schema; }
int64_t FileWriter::rows_written() const { return impl_->rows_written + impl_->pending_rows; }

namespace {
std::atomic<bool> g_direct_pages{true};
}

bool detail::direct_pages_enabled() { return g_direct_pages.load(std::memory_order_relaxed); }
void detail::set_direct_pages(bool on) { g_direct_pages.store(on, std::memory_order_relaxed); }


void FileWriter::write(const arrow::RecordBatch& batch) {
  if (impl_->closed) throw_parquet("write after close");
  if (!batch.schema()->equals(*impl_->schema))
    throw_parquet("batch schema {} does not match the writer's schema {}", batch.schema()->to_string(), impl_->schema->to_string());
  int64_t off = 0;
  auto whole = std::make_shared<arrow::RecordBatch>(batch);
  while (off < batch.num_rows()) {
    int64_t take = std::min(batch.num_rows() - off, impl_->props.max_row_group_rows - impl_->pending_rows);
    impl_->pending.push_back(off == 0 && take == batch.num_rows() ? whole : batch.slice(off, take));
    impl_->pending_rows += take;
    off += take;
    if (impl_->pending_rows >= impl_->props.max_row_group_rows) impl_->cut_row_group();
  }
  // The row groups this batch completed are encoded together.
  impl_->write_ready();
}

void FileWriter::flush() { impl_->flush_row_group(); }

FileMetaData FileWriter::close() {
  Impl& m = *impl_;
  if (m.closed) throw_parquet("writer already closed");
  m.flush_row_group();
  m.start();
  // Bloom filters, then column indexes, then offset indexes, then the footer.
  std::vector<uint8_t> buf;
  for (size_t g = 0; g < m.results.size(); ++g) {
    for (size_t c = 0; c < m.results[g].size(); ++c) {
      auto& r = m.results[g][c];
      if (!r.bloom) continue;
      buf.clear();
      r.bloom->write(buf);
      ColumnMetaData& cm = *m.md.row_groups[g].columns[c].meta_data;
      cm.bloom_filter_offset = m.out->position();
      cm.bloom_filter_length = static_cast<int32_t>(buf.size());
      m.out->write(buf.data(), buf.size());
    }
  }
  if (m.props.write_page_index) {
    for (size_t g = 0; g < m.results.size(); ++g) {
      for (size_t c = 0; c < m.results[g].size(); ++c) {
        auto& r = m.results[g][c];
        if (!r.page_stats || !r.has_order) continue;
        ColumnIndex ci;
        for (const PageInfo& p : r.pages) {
          ci.null_pages.push_back(p.all_null || !p.mm.valid);
          std::string mn = p.mm.valid ? p.mm.min : std::string();
          std::string mx = p.mm.valid ? p.mm.max : std::string();
          if (p.mm.valid && r.order.type == Type::ByteArray) truncate_bounds(mn, mx, m.props.statistics_truncate_length, r.order.utf8);
          ci.min_values.push_back(std::move(mn));
          ci.max_values.push_back(std::move(mx));
          ci.null_counts.push_back(p.nulls);
        }
        ci.boundary_order = boundary_order(r.pages, r.order);
        buf.clear();
        write_column_index(ci, buf);
        ColumnChunk& cc = m.md.row_groups[g].columns[c];
        cc.column_index_offset = m.out->position();
        cc.column_index_length = static_cast<int32_t>(buf.size());
        m.out->write(buf.data(), buf.size());
      }
    }
    for (size_t g = 0; g < m.results.size(); ++g) {
      for (size_t c = 0; c < m.results[g].size(); ++c) {
        OffsetIndex oi;
        for (const PageInfo& p : m.results[g][c].pages) oi.page_locations.push_back({p.offset, p.size, p.first_row});
        buf.clear();
        write_offset_index(oi, buf);
        ColumnChunk& cc = m.md.row_groups[g].columns[c];
        cc.offset_index_offset = m.out->position();
        cc.offset_index_length = static_cast<int32_t>(buf.size());
        m.out->write(buf.data(), buf.size());
      }
    }
  }
  m.md.key_value_metadata = m.props.key_value_metadata;
  if (m.props.store_arrow_schema) {
    if (auto encoded = detail::encode_arrow_schema(*m.schema)) {
      std::erase_if(m.md.key_value_metadata, [](const KeyValue& kv) { return kv.key == kArrowSchemaKey; });
      m.md.key_value_metadata.push_back({kArrowSchemaKey, std::move(*encoded)});
    }
  }
  m.md.column_orders.assign(static_cast<size_t>(m.desc.num_columns()), true);
  buf.clear();
  write_file_metadata(m.md, buf);
  put_u32(buf, static_cast<uint32_t>(buf.size()));
  buf.insert(buf.end(), kMagic, kMagic + 4);
  m.out->write(buf.data(), buf.size());
  m.out->close();
  m.closed = true;
  return m.md;
}

std::vector<uint8_t> write_to_buffer(const std::vector<arrow::RecordBatchPtr>& batches, const arrow::SchemaPtr& schema,
                                     WriterProperties props) {
  auto out = std::make_shared<BufferOutputStream>();
  FileWriter w(out, schema, std::move(props));
  for (const auto& b : batches) w.write(*b);
  w.close();
  return out->take();
}

}  // namespace parquet
