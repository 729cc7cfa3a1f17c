#include "platform/parquet/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <numeric>

#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/selection.h"
#include "platform/parquet/arrow_schema.h"
#include "platform/parquet/column_reader.h"
#include "platform/parquet/error.h"
#include "platform/parquet/internal.h"

namespace parquet {

using detail::LeafData;
using detail::Values;

// ---- metadata ----

ParquetMetaData::ParquetMetaData(FileMetaData file, std::optional<uint64_t> file_size)
    : file_(std::move(file)), schema_(file_.schema) {
  const int ncols = schema_.num_columns();
  int64_t total = 0;
  for (size_t g = 0; g < file_.row_groups.size(); ++g) {
    const RowGroup& rg = file_.row_groups[g];
    if (static_cast<int>(rg.columns.size()) != ncols)
      throw_parquet("row group {} has {} column chunks, the schema {} columns", g, rg.columns.size(), ncols);
    // Far beyond any real row group; refusing it keeps per-row buffers bounded.
    if (rg.num_rows < 0 || rg.num_rows > (int64_t{1} << 32)) throw_parquet("row group {} claims {} rows", g, rg.num_rows);
    total += rg.num_rows;
    for (size_t c = 0; c < rg.columns.size(); ++c) {
      const ColumnChunk& cc = rg.columns[c];
      if (cc.file_path) throw_parquet("column chunk {} of row group {} lives in another file, which is not supported", c, g);
      if (!cc.meta_data) throw_parquet("column chunk {} of row group {} has no metadata", c, g);
      const ColumnMetaData& m = *cc.meta_data;
      if (m.data_page_offset < 0 || m.total_compressed_size < 0 || (m.dictionary_page_offset && *m.dictionary_page_offset < 0))
        throw_parquet("column chunk {} of row group {} has a negative offset or size", c, g);
      if (file_size) {
        uint64_t start = static_cast<uint64_t>(m.data_page_offset);
        if (m.dictionary_page_offset && *m.dictionary_page_offset > 0 && *m.dictionary_page_offset < m.data_page_offset)
          start = static_cast<uint64_t>(*m.dictionary_page_offset);
        if (start > *file_size || static_cast<uint64_t>(m.total_compressed_size) > *file_size - start)
          throw_parquet("column chunk {} of row group {} lies outside the file of {} bytes", c, g, *file_size);
      }
    }
  }
  (void)total;
}

std::optional<std::string> ParquetMetaData::key_value(std::string_view key) const {
  for (const KeyValue& kv : file_.key_value_metadata)
    if (kv.key == key) return kv.value.value_or(std::string());
  return std::nullopt;
}

SortOrder ParquetMetaData::sort_order(int column) const { return sort_order_of(schema_.node(schema_.column(column).node).element); }

TypedStatistics ParquetMetaData::statistics(int row_group, int column) const {
  const ColumnChunk& cc = row_group_at(row_group, column);
  if (!cc.meta_data->statistics) return {};
  return decode_statistics(*cc.meta_data->statistics, schema_.column(column).physical_type, sort_order(column));
}

const ColumnChunk& ParquetMetaData::row_group_at(int row_group, int column) const {
  return file_.row_groups.at(static_cast<size_t>(row_group)).columns.at(static_cast<size_t>(column));
}

const std::optional<ColumnIndex>& ParquetMetaData::column_index(int row_group, int column) const {
  static const std::optional<ColumnIndex> none;
  if (column_indexes_.empty()) return none;
  return column_indexes_.at(static_cast<size_t>(row_group)).at(static_cast<size_t>(column));
}

const std::optional<OffsetIndex>& ParquetMetaData::offset_index(int row_group, int column) const {
  static const std::optional<OffsetIndex> none;
  if (offset_indexes_.empty()) return none;
  return offset_indexes_.at(static_cast<size_t>(row_group)).at(static_cast<size_t>(column));
}

void ParquetMetaData::set_page_index(std::vector<std::vector<std::optional<ColumnIndex>>> ci,
                                     std::vector<std::vector<std::optional<OffsetIndex>>> oi) {
  column_indexes_ = std::move(ci);
  offset_indexes_ = std::move(oi);
}

std::vector<arrow::BufferPtr> ByteSource::read_ranges(const std::vector<ByteRange>& ranges) {
  std::vector<arrow::BufferPtr> out;
  out.reserve(ranges.size());
  for (const ByteRange& r : ranges) out.push_back(read_range(r));
  return out;
}

namespace {
constexpr uint8_t kMagic[4] = {'P', 'A', 'R', '1'};

uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void check_read(const arrow::BufferPtr& b, const ByteRange& r) {
  if (!b || static_cast<uint64_t>(b->size()) != r.length)
    throw_parquet("read of {} bytes at offset {} returned {} bytes", r.length, r.offset, b ? b->size() : 0);
}
}  // namespace

ParquetMetaDataPtr decode_footer(std::span<const uint8_t> tail, uint64_t file_size) {
  if (tail.size() < 8) throw_parquet("file footer is truncated");
  const uint8_t* end = tail.data() + tail.size();
  if (std::memcmp(end - 4, "PARE", 4) == 0) throw_parquet("encrypted Parquet files are not supported");
  if (std::memcmp(end - 4, kMagic, 4) != 0) throw_parquet("file does not end with the Parquet magic bytes");
  uint32_t len = load_u32(end - 8);
  if (static_cast<uint64_t>(len) + 12 > file_size) throw_parquet("footer of {} bytes exceeds the file of {} bytes", len, file_size);
  if (static_cast<size_t>(len) + 8 > tail.size()) throw_parquet("footer of {} bytes is not within the bytes given", len);
  FileMetaData fm = read_file_metadata(tail.subspan(tail.size() - 8 - len, len));
  return std::make_shared<ParquetMetaData>(std::move(fm), file_size);
}

ParquetMetaDataPtr load_metadata(ByteSource& source, uint64_t file_size, const MetadataOptions& options) {
  return base::with_context("Failed to load the Parquet footer", [&] {
    if (file_size < 12) throw_parquet("file of {} bytes is too small to be a Parquet file", file_size);
    uint64_t tail_len = std::min<uint64_t>(file_size, std::max<uint64_t>(options.footer_size_hint, 8));
    ByteRange r{file_size - tail_len, tail_len};
    arrow::BufferPtr tail = source.read_range(r);
    check_read(tail, r);
    const uint8_t* end = tail->data() + tail->size();
    if (std::memcmp(end - 4, "PARE", 4) == 0) throw_parquet("encrypted Parquet files are not supported");
    if (std::memcmp(end - 4, kMagic, 4) != 0) throw_parquet("file does not end with the Parquet magic bytes");
    uint32_t len = load_u32(end - 8);
    if (static_cast<uint64_t>(len) + 12 > file_size) throw_parquet("footer of {} bytes exceeds the file of {} bytes", len, file_size);
    ParquetMetaDataPtr md;
    if (static_cast<uint64_t>(len) + 8 <= tail_len) {
      md = decode_footer(tail->span(), file_size);
    } else {
      ByteRange fr{file_size - 8 - len, static_cast<uint64_t>(len) + 8};
      arrow::BufferPtr footer = source.read_range(fr);
      check_read(footer, fr);
      md = decode_footer(footer->span(), file_size);
    }
    if (options.load_page_index) md = load_page_index(source, md);
    return md;
  });
}

namespace {

// Where a column chunk's bytes start: its dictionary page when that comes first.
uint64_t chunk_start(const ColumnMetaData& cm) {
  uint64_t start = static_cast<uint64_t>(cm.data_page_offset);
  if (cm.dictionary_page_offset && *cm.dictionary_page_offset > 0 && *cm.dictionary_page_offset < cm.data_page_offset)
    start = static_cast<uint64_t>(*cm.dictionary_page_offset);
  return start;
}

// Whether page k of `locs` is sound: the first starts at row 0, rows do not go back or
// past the group's `rows`, and its bytes lie within the chunk after the page before.
bool page_fits(const std::vector<PageLocation>& locs, size_t k, int64_t rows, uint64_t chunk_start, uint64_t chunk_end) {
  const int64_t first = locs[k].first_row_index;
  const int64_t last = k + 1 < locs.size() ? locs[k + 1].first_row_index : rows;
  return !((k == 0 && first != 0) || last < first || last > rows || locs[k].offset < 0 || locs[k].compressed_page_size <= 0 ||
           static_cast<uint64_t>(locs[k].offset) < chunk_start ||
           static_cast<uint64_t>(locs[k].offset) + static_cast<uint64_t>(locs[k].compressed_page_size) > chunk_end ||
           (k > 0 && locs[k].offset < locs[k - 1].offset + locs[k - 1].compressed_page_size));
}

bool index_fits_chunk(const OffsetIndex& index, const ColumnChunk& chunk, int64_t rows) {
  if (!chunk.meta_data || index.page_locations.empty() || chunk.meta_data->total_compressed_size < 0) return false;
  const uint64_t start = chunk_start(*chunk.meta_data);
  const uint64_t end = start + static_cast<uint64_t>(chunk.meta_data->total_compressed_size);
  for (size_t k = 0; k < index.page_locations.size(); ++k)
    if (!page_fits(index.page_locations, k, rows, start, end)) return false;
  return true;
}

}  // namespace

ParquetMetaDataPtr load_page_index(ByteSource& source, const ParquetMetaDataPtr& metadata) {
  return base::with_context("Failed to load the page index", [&] {
    const int ng = metadata->num_row_groups();
    const int nc = metadata->schema().num_columns();
    std::vector<ByteRange> ranges;
    for (int g = 0; g < ng; ++g) {
      for (int c = 0; c < nc; ++c) {
        const ColumnChunk& cc = metadata->row_group(g).columns[static_cast<size_t>(c)];
        if (cc.column_index_offset && cc.column_index_length && *cc.column_index_offset >= 0 && *cc.column_index_length >= 0)
          ranges.push_back({static_cast<uint64_t>(*cc.column_index_offset), static_cast<uint64_t>(*cc.column_index_length)});
        if (cc.offset_index_offset && cc.offset_index_length && *cc.offset_index_offset >= 0 && *cc.offset_index_length >= 0)
          ranges.push_back({static_cast<uint64_t>(*cc.offset_index_offset), static_cast<uint64_t>(*cc.offset_index_length)});
      }
    }
    auto bufs = source.read_ranges(ranges);
    if (bufs.size() != ranges.size()) throw_parquet("byte source returned {} ranges for {}", bufs.size(), ranges.size());
    std::vector<std::vector<std::optional<ColumnIndex>>> cis(static_cast<size_t>(ng));
    std::vector<std::vector<std::optional<OffsetIndex>>> ois(static_cast<size_t>(ng));
    size_t k = 0;
    for (int g = 0; g < ng; ++g) {
      cis[static_cast<size_t>(g)].resize(static_cast<size_t>(nc));
      ois[static_cast<size_t>(g)].resize(static_cast<size_t>(nc));
      for (int c = 0; c < nc; ++c) {
        const ColumnChunk& cc = metadata->row_group(g).columns[static_cast<size_t>(c)];
        if (cc.column_index_offset && cc.column_index_length && *cc.column_index_offset >= 0 && *cc.column_index_length >= 0) {
          check_read(bufs[k], ranges[k]);
          cis[static_cast<size_t>(g)][static_cast<size_t>(c)] = read_column_index(bufs[k++]->span());
        }
        if (cc.offset_index_offset && cc.offset_index_length && *cc.offset_index_offset >= 0 && *cc.offset_index_length >= 0) {
          check_read(bufs[k], ranges[k]);
          auto& oi = ois[static_cast<size_t>(g)][static_cast<size_t>(c)];
          oi = read_offset_index(bufs[k++]->span());
          oi->fits_chunk = index_fits_chunk(*oi, cc, metadata->row_group(g).num_rows);
        }
      }
    }
    auto copy = std::make_shared<ParquetMetaData>(*metadata);
    copy->set_page_index(std::move(cis), std::move(ois));
    return ParquetMetaDataPtr(std::move(copy));
  });
}

// ---- sources ----

arrow::BufferPtr InMemorySource::read_range(const ByteRange& r) {
  uint64_t size = static_cast<uint64_t>(data_->size());
  if (r.offset > size || r.length > size - r.offset)
    throw_parquet("range of {} bytes at offset {} lies outside the {} bytes of the file", r.length, r.offset, size);
  return data_->slice(static_cast<int64_t>(r.offset), static_cast<int64_t>(r.length));
}

ParquetMetaDataPtr InMemorySource::load_metadata(const MetadataOptions& options) {
  return parquet::load_metadata(*this, size(), options);
}

FileSource::FileSource(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw base::Error::from(base::IoError::from_errno(errno)).add_context(fmt::format("Failed to open {}", path));
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    int e = errno;
    ::close(fd_);
    fd_ = -1;
    throw base::Error::from(base::IoError::from_errno(e)).add_context(fmt::format("Failed to stat {}", path));
  }
  size_ = static_cast<uint64_t>(st.st_size);
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

arrow::BufferPtr FileSource::read_range(const ByteRange& r) {
  if (r.offset > size_ || r.length > size_ - r.offset)
    throw_parquet("range of {} bytes at offset {} lies outside the {} bytes of {}", r.length, r.offset, size_, path_);
  auto buf = arrow::Buffer::allocate_for_overwrite(static_cast<int64_t>(r.length));
  size_t got = 0;
  while (got < r.length) {
    ssize_t n = ::pread(fd_, buf->mutable_data() + got, r.length - got, static_cast<off_t>(r.offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::Error::from(base::IoError::from_errno(errno)).add_context(fmt::format("Failed to read {}", path_));
    }
    if (n == 0) throw_parquet("{} ended early", path_);
    got += static_cast<size_t>(n);
  }
  return buf;
}

ParquetMetaDataPtr FileSource::load_metadata(const MetadataOptions& options) {
  return parquet::load_metadata(*this, size_, options);
}

// ---- projection and selection ----

ProjectionMask ProjectionMask::roots(const SchemaDescriptor& schema, const std::vector<int>& roots) {
  ProjectionMask m;
  m.mask_ = std::vector<bool>(static_cast<size_t>(schema.num_columns()), false);
  int nroots = static_cast<int>(schema.root_fields().size());
  for (int r : roots) {
    if (r < 0 || r >= nroots) throw_parquet("projection names root field {} of {}", r, nroots);
  }
  for (int c = 0; c < schema.num_columns(); ++c)
    for (int r : roots)
      if (schema.column(c).root_field == r) (*m.mask_)[static_cast<size_t>(c)] = true;
  return m;
}

ProjectionMask ProjectionMask::leaves(const SchemaDescriptor& schema, const std::vector<int>& leaves) {
  ProjectionMask m;
  m.mask_ = std::vector<bool>(static_cast<size_t>(schema.num_columns()), false);
  for (int c : leaves) {
    if (c < 0 || c >= schema.num_columns()) throw_parquet("projection names leaf column {} of {}", c, schema.num_columns());
    (*m.mask_)[static_cast<size_t>(c)] = true;
  }
  return m;
}

RowSelection::RowSelection(std::vector<RowSelector> selectors) {
  for (const RowSelector& s : selectors) {
    if (s.row_count < 0) throw_parquet("row selection with a negative run of {} rows", s.row_count);
    if (s.row_count == 0) continue;
    if (!selectors_.empty() && selectors_.back().skip == s.skip) selectors_.back().row_count += s.row_count;
    else selectors_.push_back(s);
  }
}

RowSelection RowSelection::from_ranges(const std::vector<std::pair<int64_t, int64_t>>& ranges, int64_t total_rows) {
  std::vector<RowSelector> out;
  int64_t at = 0;
  for (auto [b, e] : ranges) {
    if (b < at || e < b || e > total_rows) throw_parquet("row ranges must be sorted, disjoint and within {} rows", total_rows);
    out.push_back(RowSelector::skip_rows(b - at));
    out.push_back(RowSelector::select(e - b));
    at = e;
  }
  out.push_back(RowSelector::skip_rows(total_rows - at));
  return RowSelection(std::move(out));
}

int64_t RowSelection::selected_rows() const {
  int64_t n = 0;
  for (const auto& s : selectors_)
    if (!s.skip) n += s.row_count;
  return n;
}

int64_t RowSelection::total_rows() const {
  int64_t n = 0;
  for (const auto& s : selectors_) n += s.row_count;
  return n;
}

bool RowSelection::selects_any() const {
  for (const auto& s : selectors_)
    if (!s.skip) return true;
  return false;
}

RowSelection RowSelection::split_off(int64_t rows) {
  std::vector<RowSelector> head;
  size_t i = 0;
  while (i < selectors_.size() && rows > 0) {
    RowSelector& s = selectors_[i];
    if (s.row_count <= rows) {
      head.push_back(s);
      rows -= s.row_count;
      ++i;
    } else {
      head.push_back({rows, s.skip});
      s.row_count -= rows;
      rows = 0;
    }
  }
  selectors_.erase(selectors_.begin(), selectors_.begin() + static_cast<ptrdiff_t>(i));
  return RowSelection(std::move(head));
}

// ---- Arrow metadata ----

ArrowReaderMetadata ArrowReaderMetadata::load(ParquetMetaDataPtr metadata) {
  ArrowReaderMetadata m;
  arrow::SchemaPtr hint;
  if (auto stored = metadata->key_value(kArrowSchemaKey)) hint = detail::decode_arrow_schema(*stored);
  auto plan = std::make_shared<SchemaPlan>(plan_schema(metadata->schema(), hint.get()));
  // The footer's own key-value pairs become the schema's metadata, as Arrow readers do.
  arrow::KeyValueMetadata kv = plan->schema->metadata();
  for (const KeyValue& e : metadata->key_value_metadata())
    if (e.key != kArrowSchemaKey) kv[e.key] = e.value.value_or(std::string());
  plan->schema = plan->schema->with_metadata(std::move(kv));
  m.schema_ = plan->schema;
  m.plan_ = std::move(plan);
  m.metadata_ = std::move(metadata);
  return m;
}

// ---- assembly of Arrow arrays from levels ----

namespace {

struct Assembly {
  std::vector<std::vector<uint8_t>> valid;    // per depth: whether each entry is present
  std::vector<std::vector<int64_t>> offsets;  // per depth, for lists: n + 1 entries
  std::vector<int64_t> length;                // entries per depth
  std::vector<int64_t> value_idx;             // leaf: value index of each present entry
  // A top-level leaf read whole: entries are rows, value_idx is 0, 1, 2... and not
  // stored, and an empty `valid` means every entry is present.
  bool sequential = false;
};

void collect_path(const FieldPlan& p, int column, std::vector<const FieldPlan*>& path, bool& found) {
  path.push_back(&p);
  if (p.kind == FieldPlan::Kind::Leaf && p.column == column) {
    found = true;
    return;
  }
  for (const auto& c : p.children) {
    collect_path(c, column, path, found);
    if (found) return;
  }
  path.pop_back();
}

// Sizes of fixed-size lists beyond this are refused: every null list is padded with
// that many child slots.
constexpr int64_t kMaxFixedListSize = int64_t{1} << 20;
// Entries of one field in one row group; beyond this a file is hostile or broken.
constexpr int64_t kMaxEntries = int64_t{1} << 32;
// Bytes of one fixed-width leaf array; values of null slots take room too.
constexpr int64_t kMaxLeafBytes = int64_t{1} << 32;

// A null (or absent) entry at depth d. Arrow gives a null struct a slot in each of its
// members and a null fixed-size list its full count of child slots, so those are
// added below it; other lists simply hold no elements.
void add_absent(Assembly& a, const std::vector<const FieldPlan*>& path, size_t d) {
  const FieldPlan& q = *path[d];
  if (a.length[d] >= kMaxEntries) throw_parquet("field '{}' holds more than {} entries in one row group", q.field->name(), kMaxEntries);
  a.valid[d].push_back(0);
  if (q.kind == FieldPlan::Kind::List) a.offsets[d].push_back(a.length[d + 1]);
  ++a.length[d];
  if (d + 1 >= path.size()) return;
  if (q.kind == FieldPlan::Kind::Struct) {
    add_absent(a, path, d + 1);
  } else if (q.kind == FieldPlan::Kind::List && q.field->type()->id() == arrow::Type::FixedSizeList) {
    int64_t size = q.field->type()->list_size();
    if (size < 0 || size > kMaxFixedListSize) throw_parquet("fixed-size list field '{}' of size {} is too large", q.field->name(), size);
    for (int64_t k = 0; k < size; ++k) add_absent(a, path, d + 1);
  }
}

Assembly assemble(const std::vector<const FieldPlan*>& path, const LeafData& ld, const ColumnDescriptor& col,
                  const std::vector<uint8_t>* row_mask, int64_t rg_rows) {
  const size_t k = path.size() - 1;
  Assembly a;
  a.valid.resize(k + 1);
  a.offsets.resize(k + 1);
  a.length.assign(k + 2, 0);
  std::vector<int> list_for_rep(static_cast<size_t>(col.max_rep) + 1, -1);
  for (size_t d = 0; d <= k; ++d)
    if (path[d]->kind == FieldPlan::Kind::List && path[d]->rep <= col.max_rep) list_for_rep[static_cast<size_t>(path[d]->rep)] = static_cast<int>(d);
  const bool has_rep = !ld.rep.empty();
  // A top-level leaf whose every entry holds a value needs no look at its levels.
  const bool has_def = !ld.def.empty() && !(k == 0 && !has_rep && ld.all_defined);
  const int64_t n = ld.num_levels;
  if (k == 0 && !has_rep && !row_mask) {
    if (n != rg_rows) throw_parquet("column '{}' holds {} records, the row group {} rows", col.dotted_path(), n, rg_rows);
    a.sequential = true;
    a.length[0] = n;
    size_t present = static_cast<size_t>(n);
    if (has_def) {
      a.valid[0].resize(static_cast<size_t>(n));
      present = 0;
      for (size_t e = 0; e < static_cast<size_t>(n); ++e) present += a.valid[0][e] = ld.def[e] == col.max_def;
      if (present == static_cast<size_t>(n)) a.valid[0].clear();
      else if (!path[0]->nullable) throw_parquet("column '{}' has nulls in a non-nullable field", col.dotted_path());
    }
    if (present != ld.values.size())
      throw_parquet("column '{}' has {} values for {} defined entries", col.dotted_path(), ld.values.size(), present);
    return a;
  }
  if (k == 0 && !has_rep) {
    // A top-level leaf under a row selection: entries are rows, taken where the mask
    // says, with room made once for the selected rows.
    if (n != rg_rows || row_mask->size() != static_cast<size_t>(n))
      throw_parquet("column '{}' holds {} records, the row group {} rows", col.dotted_path(), n, rg_rows);
    const uint8_t* m = row_mask->data();
    const size_t selected = static_cast<size_t>(std::count_if(m, m + n, [](uint8_t v) { return v != 0; }));
    const FieldPlan& p = *path[0];
    a.length[0] = static_cast<int64_t>(selected);
    // One slot more than needed: the loops below write each entry's slot before
    // they know whether it is kept.
    a.valid[0].resize(selected + 1);
    a.value_idx.resize(selected + 1);
    uint8_t* valid = a.valid[0].data();
    int64_t* idx = a.value_idx.data();
    size_t out = 0, present = 0;
    int64_t vcur = 0;
    if (!has_def) {
      for (int64_t e = 0; e < n; ++e) {
        const size_t keep = m[e] != 0;
        idx[out] = e;
        out += keep;
      }
      std::fill(valid, valid + out, uint8_t{1});
      present = out;
      vcur = n;
    } else {
      const int16_t* def = ld.def.data();
      const int16_t max_def = col.max_def, null_def = p.null_def;
      bool bad = false;
      for (int64_t e = 0; e < n; ++e) {
        const bool has_value = def[e] == max_def;
        const size_t keep = m[e] != 0;
        bad |= !has_value && def[e] != null_def;
        valid[out] = has_value;
        idx[present] = vcur;
        out += keep;
        present += keep & static_cast<size_t>(has_value);
        vcur += has_value;
      }
      if (bad || (!p.nullable && vcur != n))
        throw_parquet("column '{}' has definition levels where field '{}' cannot be null", col.dotted_path(), p.field->name());
    }
    a.valid[0].resize(selected);
    a.value_idx.resize(present);
    if (static_cast<size_t>(vcur) != ld.values.size())
      throw_parquet("column '{}' has {} values for {} defined entries", col.dotted_path(), ld.values.size(), vcur);
    return a;
  }
  // A column of fixed-size lists whose every list and item holds a value (vectors):
  // row r holds entries r * m .. r * m + m - 1, one value each, with no walk of the
  // levels beyond checking them. Anything else (a null, another count) walks.
  if (k == 1 && has_rep && !row_mask && path[0]->kind == FieldPlan::Kind::List &&
      path[0]->field->type()->id() == arrow::Type::FixedSizeList && path[1]->kind == FieldPlan::Kind::Leaf &&
      col.max_rep == 1 && list_for_rep[1] == 0) {
    const int64_t m = path[0]->field->type()->list_size();
    bool full = m > 0 && m <= kMaxFixedListSize && rg_rows > 0 && n == rg_rows * m &&
                static_cast<int64_t>(ld.values.size()) == n && static_cast<int64_t>(ld.rep.size()) >= n;
    if (full && has_def) {
      if (static_cast<int64_t>(ld.def.size()) < n) {
        full = false;
      } else if (!ld.all_defined) {
        const int16_t* def = ld.def.data();
        const int16_t max_def = col.max_def;
        bool all = true;
        for (int64_t e = 0; e < n; ++e) all &= def[e] == max_def;
        full = all;
      }
    } else if (full) {
      full = col.max_def == 0;
    }
    if (full) {
      const int16_t* rep = ld.rep.data();
      bool lists = true;
      for (int64_t r = 0; r < rg_rows; ++r) {
        const int16_t* row_rep = rep + r * m;
        lists &= row_rep[0] == 0;
        for (int64_t j = 1; j < m; ++j) lists &= row_rep[j] == 1;
      }
      full = lists;
    }
    if (full) {
      a.length[0] = rg_rows;
      a.length[1] = n;
      a.valid[0].assign(static_cast<size_t>(rg_rows), 1);
      a.valid[1].assign(static_cast<size_t>(n), 1);
      a.offsets[0].resize(static_cast<size_t>(rg_rows) + 1);
      for (int64_t r = 0; r <= rg_rows; ++r) a.offsets[0][static_cast<size_t>(r)] = r * m;
      a.value_idx.resize(static_cast<size_t>(n));
      std::iota(a.value_idx.begin(), a.value_idx.end(), int64_t{0});
      return a;
    }
  }
  a.value_idx.reserve(ld.values.size());
  int64_t row = -1, vcur = 0;
  bool sel = true;
  for (int64_t e = 0; e < n; ++e) {
    int16_t def = has_def ? ld.def[static_cast<size_t>(e)] : 0;
    int16_t rep = has_rep ? ld.rep[static_cast<size_t>(e)] : 0;
    if (rep == 0) {
      if (++row >= rg_rows) throw_parquet("column '{}' holds more records than the row group's {} rows", col.dotted_path(), rg_rows);
      sel = !row_mask || (*row_mask)[static_cast<size_t>(row)];
    }
    const bool has_value = def == col.max_def;
    if (sel) {
      size_t start = 0;
      if (rep > 0) {
        int ld_depth = list_for_rep[static_cast<size_t>(rep)];
        if (ld_depth < 0) throw_parquet("column '{}' has a repetition level {} without a list", col.dotted_path(), rep);
        const FieldPlan& list = *path[static_cast<size_t>(ld_depth)];
        // Some writers (DuckDB for its fixed-size arrays) give a null array one level
        // entry per element: the first says null, the repeated ones, below the level
        // at which the list has elements, carry nothing. A conforming file never
        // repeats an entry there, so they are passed over; the null list already
        // holds its (padded) slots.
        if (def <= list.def) {
          if (has_value) ++vcur;
          continue;
        }
        start = static_cast<size_t>(ld_depth) + 1;
      }
      for (size_t d = start; d <= k; ++d) {
        const FieldPlan& p = *path[d];
        if (def < p.def) {
          if (!p.nullable || def != p.null_def)
            throw_parquet("column '{}' has definition level {} where field '{}' cannot be null", col.dotted_path(), def, p.field->name());
          add_absent(a, path, d);
          break;
        }
        a.valid[d].push_back(1);
        if (p.kind == FieldPlan::Kind::List) a.offsets[d].push_back(a.length[d + 1]);
        ++a.length[d];
        if (p.kind == FieldPlan::Kind::List) {
          if (def == p.def) break;
          continue;
        }
        if (p.kind == FieldPlan::Kind::Leaf) {
          a.value_idx.push_back(vcur);
          break;
        }
      }
    }
    if (has_value) ++vcur;
  }
  if (row + 1 != rg_rows)
    throw_parquet("column '{}' holds {} records, the row group {} rows", col.dotted_path(), row + 1, rg_rows);
  if (static_cast<size_t>(vcur) != ld.values.size())
    throw_parquet("column '{}' has {} values for {} defined entries", col.dotted_path(), ld.values.size(), vcur);
  for (size_t d = 0; d <= k; ++d)
    if (path[d]->kind == FieldPlan::Kind::List) a.offsets[d].push_back(a.length[d + 1]);
  return a;
}

arrow::BufferPtr validity_buffer(const std::vector<uint8_t>& valid, int64_t& null_count) {
  int64_t n = static_cast<int64_t>(valid.size());
  null_count = 0;
  for (uint8_t v : valid) null_count += v == 0;
  if (null_count == 0) return nullptr;
  auto buf = arrow::Buffer::allocate(arrow::bit_util::bytes_for_bits(n));
  uint8_t* bits = buf->mutable_data();
  for (int64_t i = 0; i < n; ++i)
    if (valid[static_cast<size_t>(i)]) arrow::bit_util::set_bit(bits, i);
  return buf;
}

int64_t units_per_second(TimeUnit u) {
  switch (u) {
    case TimeUnit::Millis: return 1000;
    case TimeUnit::Micros: return 1000000;
    case TimeUnit::Nanos: return 1000000000;
  }
  return 1;
}

// The unit of stored times and timestamps, when the leaf says.
std::optional<int64_t> stored_units(const SchemaElement& e) {
  if (e.logical_type && (e.logical_type->kind == LogicalType::Kind::Time || e.logical_type->kind == LogicalType::Kind::Timestamp))
    return units_per_second(e.logical_type->unit);
  if (e.converted_type) {
    switch (*e.converted_type) {
      case ConvertedType::TimeMillis:
      case ConvertedType::TimestampMillis: return 1000;
      case ConvertedType::TimeMicros:
      case ConvertedType::TimestampMicros: return 1000000;
      default: break;
    }
  }
  return std::nullopt;
}

int64_t rescale(int64_t v, int64_t from, int64_t to) {
  if (from == to) return v;
  if (from < to) return v * (to / from);
  int64_t f = from / to;
  int64_t q = v / f;
  if (v % f != 0 && v < 0) --q;
  return q;
}

// A buffer over a decoded vector's memory, which goes back to the pool with the buffer.
arrow::BufferPtr pooled_buffer(PoolVector<uint8_t>&& bytes) {
  auto holder = std::make_shared<PoolVector<uint8_t>>(std::move(bytes));
  const uint8_t* p = holder->data();
  const auto n = static_cast<int64_t>(holder->size());
  return arrow::Buffer::wrap(p, n, std::move(holder));
}

struct LeafBuilder {
  Values& vals;  // its buffer may be taken over
  const std::vector<uint8_t>* valid;  // presence of each entry; empty when all are present
  bool nullable;
  const std::vector<int64_t>& idx;
  bool sequential;  // value k is entry k's value; idx unused
  int64_t length;
  const SchemaElement& el;
  const std::string& name;

  int32_t i32(int64_t j) const {
    int32_t v;
    std::memcpy(&v, vals.fixed.data() + j * 4, 4);
    return v;
  }
  int64_t i64(int64_t j) const {
    int64_t v;
    std::memcpy(&v, vals.fixed.data() + j * 8, 8);
    return v;
  }
  int64_t integer(int64_t j) const { return vals.type == Type::Int32 ? i32(j) : i64(j); }
  bool present(int64_t i) const { return valid->empty() || (*valid)[static_cast<size_t>(i)]; }
  int64_t index(size_t k) const { return sequential ? static_cast<int64_t>(k) : idx[k]; }
  size_t present_count() const { return sequential ? vals.size() : idx.size(); }

  // Whether values of `type` are stored bit for bit as Parquet holds them.
  bool same_representation(const arrow::DataTypePtr& type) const {
    using arrow::Type;
    switch (type->id()) {
      case Type::Int32:
      case Type::UInt32:
      case Type::Date32:
      case Type::Decimal32: return vals.type == parquet::Type::Int32;
      case Type::Int64:
      case Type::UInt64:
      case Type::Duration:
      case Type::Decimal64: return vals.type == parquet::Type::Int64;
      case Type::Float32: return vals.type == parquet::Type::Float;
      case Type::Float64: return vals.type == parquet::Type::Double;
      case Type::Float16:
      case Type::FixedSizeBinary: return vals.type == parquet::Type::FixedLenByteArray;
      case Type::Time64:
      case Type::Timestamp: {
        int64_t to = arrow::time_unit_per_second(type->unit());
        return vals.type == parquet::Type::Int64 && stored_units(el).value_or(to) == to;
      }
      default: return false;
    }
  }

  template <class Dst, class F>
  arrow::BufferPtr fill(F conv) const {
    auto buf = arrow::Buffer::allocate(length * static_cast<int64_t>(sizeof(Dst)));
    Dst* out = buf->template mutable_data_as<Dst>();
    size_t k = 0;
    for (int64_t i = 0; i < length; ++i) {
      if (!present(i)) continue;  // allocate() zero-fills
      out[i] = conv(index(k++));
    }
    return buf;
  }

  // Little-endian two's complement of `width` bytes from a big-endian integer.
  void decimal_from_be(std::string_view be, uint8_t* out, int width) const {
    bool neg = !be.empty() && (static_cast<uint8_t>(be[0]) & 0x80);
    size_t n = be.size();
    for (int b = 0; b < width; ++b) {
      size_t from_end = static_cast<size_t>(b);
      out[b] = from_end < n ? static_cast<uint8_t>(be[n - 1 - from_end]) : (neg ? 0xff : 0x00);
    }
    // Bytes beyond the width must be sign extension only.
    for (size_t extra = static_cast<size_t>(width); extra < n; ++extra) {
      uint8_t b = static_cast<uint8_t>(be[n - 1 - extra]);
      if (b != (neg ? 0xff : 0x00)) throw_parquet("decimal value in column '{}' does not fit {} bytes", name, width);
    }
  }

  arrow::BufferPtr fill_decimal(int width) const {
    auto buf = arrow::Buffer::allocate(length * width);
    uint8_t* out = buf->mutable_data();
    size_t k = 0;
    for (int64_t i = 0; i < length; ++i) {
      if (!present(i)) continue;
      int64_t j = index(k++);
      uint8_t* dst = out + i * width;
      if (vals.type == Type::Int32 || vals.type == Type::Int64) {
        int64_t v = integer(j);
        std::memcpy(dst, &v, static_cast<size_t>(std::min(width, 8)));
        if (width > 8) std::memset(dst + 8, v < 0 ? 0xff : 0, static_cast<size_t>(width - 8));
      } else {
        decimal_from_be(vals.raw(static_cast<size_t>(j)), dst, width);
      }
    }
    return buf;
  }

  template <class OffsetT>
  std::vector<arrow::BufferPtr> fill_binary() const {
    // Every value taken in order: the decoded bytes are already the array's data, and
    // only the offsets are made (the entries without a value repeat the last offset).
    if (sequential && present_count() == vals.size()) {
      const auto& from = vals.bytes.offsets;
      const int64_t total = from.back() - from.front();
      if (sizeof(OffsetT) == 4 && total > INT32_MAX)
        throw_parquet("column '{}' holds {} bytes in one row group, too many for 32-bit offsets", name, total);
      auto offs = arrow::Buffer::allocate_for_overwrite((length + 1) * static_cast<int64_t>(sizeof(OffsetT)));
      OffsetT* o = offs->template mutable_data_as<OffsetT>();
      const int64_t base = from.front();
      size_t k = 0;
      if (valid->empty()) {
        for (int64_t i = 0; i <= length; ++i) o[i] = static_cast<OffsetT>(from[static_cast<size_t>(i)] - base);
      } else {
        for (int64_t i = 0; i < length; ++i) {
          o[i] = static_cast<OffsetT>(from[k] - base);
          if ((*valid)[static_cast<size_t>(i)]) ++k;
        }
        o[length] = static_cast<OffsetT>(from[k] - base);
      }
      arrow::BufferPtr data;
      if (base == 0 && static_cast<int64_t>(vals.bytes.data.size()) == total && total > 0) {
        data = pooled_buffer(std::move(vals.bytes.data));
      } else {
        if (static_cast<int64_t>(vals.bytes.data.size()) < base + total)
          throw_parquet("internal error: the values of column '{}' were taken already", name);
        data = arrow::Buffer::allocate_for_overwrite(std::max<int64_t>(total, 1));
        data->set_size(total);
        if (total > 0) std::memcpy(data->mutable_data(), vals.bytes.data.data() + base, static_cast<size_t>(total));
      }
      return {offs, data};
    }
    int64_t total = 0;
    for (size_t k = 0; k < present_count(); ++k) total += static_cast<int64_t>(vals.raw(static_cast<size_t>(index(k))).size());
    if (sizeof(OffsetT) == 4 && total > INT32_MAX)
      throw_parquet("column '{}' holds {} bytes in one row group, too many for 32-bit offsets", name, total);
    auto offs = arrow::Buffer::allocate((length + 1) * static_cast<int64_t>(sizeof(OffsetT)));
    auto data = arrow::Buffer::allocate_for_overwrite(std::max<int64_t>(total, 1));
    data->set_size(total);
    OffsetT* o = offs->template mutable_data_as<OffsetT>();
    uint8_t* d = data->mutable_data();
    int64_t at = 0;
    size_t k = 0;
    for (int64_t i = 0; i < length; ++i) {
      o[i] = static_cast<OffsetT>(at);
      if (!present(i)) continue;
      auto v = vals.raw(static_cast<size_t>(index(k++)));
      if (!v.empty()) std::memcpy(d + at, v.data(), v.size());
      at += static_cast<int64_t>(v.size());
    }
    o[length] = static_cast<OffsetT>(at);
    return {offs, data};
  }

  arrow::ArrayDataPtr build(const arrow::DataTypePtr& type) const {
    using arrow::Type;
    int64_t width = std::max(type->byte_size(), 1);
    if (length > kMaxLeafBytes / width) throw_parquet("column '{}' is too large to read as one array", name);
    // Every entry present, in order, in the stored representation: take the decoded
    // values over as they are.
    if (static_cast<int64_t>(present_count()) == length && vals.size() == static_cast<size_t>(length) && vals.type != parquet::Type::ByteArray &&
        vals.type != parquet::Type::Boolean && vals.type != parquet::Type::Int96 && type->byte_size() == vals.width && same_representation(type)) {
      return arrow::ArrayData::make(type, length, {nullptr, pooled_buffer(std::move(vals.fixed))}, 0);
    }
    int64_t null_count = 0;
    arrow::BufferPtr validity = nullable ? validity_buffer(*valid, null_count) : nullptr;
    auto make = [&](std::vector<arrow::BufferPtr> rest) {
      rest.insert(rest.begin(), validity);
      return arrow::ArrayData::make(type, length, std::move(rest), null_count);
    };
    auto need = [&](bool ok) {
      if (!ok) throw_parquet("column '{}' of {} cannot be read as {}", name, type_name(vals.type), type->to_string());
    };
    switch (type->id()) {
      case Type::Null: return arrow::make_null_array(type, length)->data();
      case Type::Boolean: {
        need(vals.type == parquet::Type::Boolean);
        auto buf = arrow::Buffer::allocate(arrow::bit_util::bytes_for_bits(length));
        uint8_t* bits = buf->mutable_data();
        size_t k = 0;
        for (int64_t i = 0; i < length; ++i) {
          if (!present(i)) continue;
          if (vals.fixed[static_cast<size_t>(index(k++))]) arrow::bit_util::set_bit(bits, i);
        }
        return make({buf});
      }
      case Type::Int8: need(vals.type == parquet::Type::Int32); return make({fill<int8_t>([&](int64_t j) { return static_cast<int8_t>(i32(j)); })});
      case Type::Int16: need(vals.type == parquet::Type::Int32); return make({fill<int16_t>([&](int64_t j) { return static_cast<int16_t>(i32(j)); })});
      case Type::UInt8: need(vals.type == parquet::Type::Int32); return make({fill<uint8_t>([&](int64_t j) { return static_cast<uint8_t>(i32(j)); })});
      case Type::UInt16: need(vals.type == parquet::Type::Int32); return make({fill<uint16_t>([&](int64_t j) { return static_cast<uint16_t>(i32(j)); })});
      case Type::Int32:
      case Type::UInt32:
      case Type::Date32:
      case Type::Decimal32:
        need(vals.type == parquet::Type::Int32);
        return make({fill<int32_t>([&](int64_t j) { return i32(j); })});
      case Type::Time32: {
        need(vals.type == parquet::Type::Int32 || vals.type == parquet::Type::Int64);
        int64_t from = stored_units(el).value_or(1000), to = arrow::time_unit_per_second(type->unit());
        return make({fill<int32_t>([&](int64_t j) { return static_cast<int32_t>(rescale(integer(j), from, to)); })});
      }
      case Type::Int64:
      case Type::UInt64:
      case Type::Duration:
      case Type::Decimal64:
        need(vals.type == parquet::Type::Int64 || vals.type == parquet::Type::Int32);
        return make({fill<int64_t>([&](int64_t j) { return integer(j); })});
      case Type::Time64:
      case Type::Timestamp: {
        int64_t to = arrow::time_unit_per_second(type->unit());
        if (vals.type == parquet::Type::Int96) {
          // Nanoseconds of the day, then the Julian day number.
          return make({fill<int64_t>([&](int64_t j) {
            const uint8_t* p = vals.fixed.data() + j * 12;
            int64_t nanos;
            uint32_t day;
            std::memcpy(&nanos, p, 8);
            std::memcpy(&day, p + 8, 4);
            int64_t ns = (static_cast<int64_t>(day) - 2440588) * 86400LL * 1000000000LL + nanos;
            return rescale(ns, 1000000000, to);
          })});
        }
        need(vals.type == parquet::Type::Int64 || vals.type == parquet::Type::Int32);
        int64_t from = stored_units(el).value_or(to);
        return make({fill<int64_t>([&](int64_t j) { return rescale(integer(j), from, to); })});
      }
      case Type::Date64:
        if (vals.type == parquet::Type::Int32) return make({fill<int64_t>([&](int64_t j) { return static_cast<int64_t>(i32(j)) * 86400000; })});
        need(vals.type == parquet::Type::Int64);
        return make({fill<int64_t>([&](int64_t j) { return i64(j); })});
      case Type::Float32:
        need(vals.type == parquet::Type::Float);
        return make({fill<float>([&](int64_t j) {
          float f;
          std::memcpy(&f, vals.fixed.data() + j * 4, 4);
          return f;
        })});
      case Type::Float64:
        need(vals.type == parquet::Type::Double);
        return make({fill<double>([&](int64_t j) {
          double f;
          std::memcpy(&f, vals.fixed.data() + j * 8, 8);
          return f;
        })});
      case Type::Float16:
        need(vals.type == parquet::Type::FixedLenByteArray && vals.width == 2);
        return make({fill<uint16_t>([&](int64_t j) {
          uint16_t h;
          std::memcpy(&h, vals.fixed.data() + j * 2, 2);
          return h;
        })});
      case Type::Decimal128:
      case Type::Decimal256:
        need(vals.type != parquet::Type::Boolean && vals.type != parquet::Type::Float && vals.type != parquet::Type::Double &&
             vals.type != parquet::Type::Int96);
        return make({fill_decimal(type->id() == Type::Decimal128 ? 16 : 32)});
      case Type::Utf8:
      case Type::Binary: need(vals.type == parquet::Type::ByteArray); return make(fill_binary<int32_t>());
      case Type::LargeUtf8:
      case Type::LargeBinary: need(vals.type == parquet::Type::ByteArray); return make(fill_binary<int64_t>());
      case Type::FixedSizeBinary: {
        need(vals.type == parquet::Type::FixedLenByteArray && vals.width == type->byte_width());
        int w = type->byte_width();
        auto buf = arrow::Buffer::allocate(length * w);
        size_t k = 0;
        for (int64_t i = 0; i < length; ++i) {
          if (!present(i)) continue;
          std::memcpy(buf->mutable_data() + i * w, vals.fixed.data() + index(k++) * w, static_cast<size_t>(w));
        }
        return make({buf});
      }
      default: throw_parquet("column '{}' cannot be read as {}", name, type->to_string());
    }
  }
};

// Prunes a plan to the masked leaves; maps stay whole when any of their leaves is kept.
std::optional<FieldPlan> prune(const FieldPlan& p, const ProjectionMask& mask) {
  if (mask.is_all()) return p;
  switch (p.kind) {
    case FieldPlan::Kind::Leaf:
      if (mask.includes(p.column)) return p;
      return std::nullopt;
    case FieldPlan::Kind::Struct: {
      FieldPlan q = p;
      q.children.clear();
      arrow::FieldVector fields;
      for (const auto& c : p.children) {
        if (auto pc = prune(c, mask)) {
          fields.push_back(pc->field);
          q.children.push_back(std::move(*pc));
        }
      }
      if (q.children.empty()) return std::nullopt;
      q.field = arrow::field(p.field->name(), arrow::struct_(std::move(fields)), p.field->nullable(), p.field->metadata());
      return q;
    }
    case FieldPlan::Kind::List: {
      auto pc = prune(p.children[0], mask);
      if (!pc) return std::nullopt;
      const arrow::DataType& t = *p.field->type();
      if (t.id() == arrow::Type::Map) return p;
      FieldPlan q = p;
      q.children[0] = std::move(*pc);
      const arrow::FieldPtr& ef = q.children[0].field;
      arrow::DataTypePtr nt;
      if (t.id() == arrow::Type::LargeList) nt = arrow::large_list(ef);
      else if (t.id() == arrow::Type::FixedSizeList) nt = arrow::fixed_size_list(ef, t.list_size());
      else nt = arrow::list(ef);
      q.field = arrow::field(p.field->name(), nt, p.field->nullable(), p.field->metadata());
      return q;
    }
  }
  return std::nullopt;
}

void leaves_of(const FieldPlan& p, std::vector<int>& out) {
  if (p.kind == FieldPlan::Kind::Leaf) out.push_back(p.column);
  for (const auto& c : p.children) leaves_of(c, out);
}

int first_leaf(const FieldPlan& p) {
  if (p.kind == FieldPlan::Kind::Leaf) return p.column;
  return first_leaf(p.children[0]);
}

struct RowGroupData {
  std::map<int, Assembly> assemblies;
  std::map<int, LeafData> leaves;
  const ParquetMetaData* md;
};

arrow::ArrayDataPtr build_array(const FieldPlan& p, size_t depth, RowGroupData& rg) {
  int rep_col = first_leaf(p);
  const Assembly& a = rg.assemblies.at(rep_col);
  int64_t length = a.length[depth];
  const std::vector<uint8_t>* valid = p.nullable ? &a.valid[depth] : nullptr;
  const arrow::DataTypePtr& type = p.field->type();
  if (a.valid[depth].size() != static_cast<size_t>(length) && !(a.sequential && a.valid[depth].empty()))
    throw_parquet("internal error: levels of field '{}' disagree", p.field->name());
  switch (p.kind) {
    case FieldPlan::Kind::Leaf: {
      const ColumnDescriptor& col = rg.md->schema().column(p.column);
      LeafBuilder b{rg.leaves.at(p.column).values, &a.valid[depth], p.nullable, a.value_idx, a.sequential, length,
                    rg.md->schema().node(col.node).element, p.field->name()};
      if (type->id() == arrow::Type::Dictionary) {
        // The stored Arrow schema asked for a dictionary column: decode the values,
        // then encode them again (the file's own dictionary pages may hold values no
        // row uses, and each row group has its own).
        auto values = arrow::make_array(b.build(type->value_type()));
        return arrow::compute::cast(*values, type)->data();
      }
      return b.build(type);
    }
    case FieldPlan::Kind::Struct: {
      std::vector<arrow::ArrayDataPtr> children;
      for (const auto& c : p.children) children.push_back(build_array(c, depth + 1, rg));
      int64_t nulls = 0;
      arrow::BufferPtr vb = valid ? validity_buffer(*valid, nulls) : nullptr;
      return arrow::ArrayData::make(type, length, {vb}, std::move(children), nulls);
    }
    case FieldPlan::Kind::List: {
      arrow::ArrayDataPtr child = build_array(p.children[0], depth + 1, rg);
      int64_t nulls = 0;
      arrow::BufferPtr vb = valid ? validity_buffer(*valid, nulls) : nullptr;
      const auto& offs = a.offsets[depth];
      switch (type->id()) {
        case arrow::Type::LargeList: {
          auto ob = arrow::Buffer::copy_of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(offs.data()), offs.size() * 8));
          return arrow::ArrayData::make(type, length, {vb, ob}, {child}, nulls);
        }
        case arrow::Type::FixedSizeList: {
          int64_t size = type->list_size();
          for (int64_t i = 0; i < length; ++i) {
            int64_t len = offs[static_cast<size_t>(i) + 1] - offs[static_cast<size_t>(i)];
            if (len != size) throw_parquet("list of {} entries in fixed-size list field '{}' of size {}", len, p.field->name(), size);
          }
          return arrow::ArrayData::make(type, length, {vb}, {child}, nulls);
        }
        default: {
          if (offs.back() > INT32_MAX) throw_parquet("list field '{}' holds too many elements for 32-bit offsets", p.field->name());
          auto ob = arrow::Buffer::allocate(static_cast<int64_t>(offs.size()) * 4);
          int32_t* o = ob->mutable_data_as<int32_t>();
          for (size_t i = 0; i < offs.size(); ++i) o[i] = static_cast<int32_t>(offs[i]);
          return arrow::ArrayData::make(type, length, {vb, ob}, {child}, nulls);
        }
      }
    }
  }
  throw_parquet("unknown field kind");
}

std::atomic<uint64_t> g_pages_skipped{0};

// Plans the read of a column chunk's pages that hold selected rows (`picked`: sorted,
// disjoint [begin, end) ranges of the row group's `rows` rows), by the chunk's offset
// index: appends the ranges to read (the dictionary, if any, then those pages,
// neighbours joined) and the selection over the rows of the pages read. False
// (nothing appended) when every page is needed or the index cannot be trusted. Works
// from the ranges, so a few rows of a large row group cost no mask of all its rows.
bool plan_pages(const std::optional<OffsetIndex>& index, const std::vector<std::pair<int64_t, int64_t>>& picked,
                int64_t rows, uint64_t chunk_start, uint64_t chunk_size, std::vector<uint8_t>& mask,
                std::vector<ByteRange>& ranges) {
  if (!index || index->page_locations.empty()) return false;
  const auto& locs = index->page_locations;
  const uint64_t chunk_end = chunk_start + chunk_size;
  auto page_end = [&](size_t k) { return k + 1 < locs.size() ? locs[k + 1].first_row_index : rows; };
  std::vector<size_t> wanted;
  if (index->fits_chunk) {
    // Checked when loaded: the pages of each range are found by row, a few rows of a
    // chunk of many pages costing no walk over all of them.
    for (auto [from, to] : picked) {
      auto after = std::upper_bound(locs.begin(), locs.end(), from,
                                    [](int64_t row, const PageLocation& p) { return row < p.first_row_index; });
      size_t k = after == locs.begin() ? 0 : static_cast<size_t>(after - locs.begin()) - 1;
      if (!wanted.empty() && wanted.back() >= k) k = wanted.back() + 1;
      for (; k < locs.size() && locs[k].first_row_index < to; ++k)
        if (page_end(k) > locs[k].first_row_index && page_end(k) > from) wanted.push_back(k);
    }
  } else {
    size_t at = 0;  // the first range that may reach into the page
    for (size_t k = 0; k < locs.size(); ++k) {
      if (!page_fits(locs, k, rows, chunk_start, chunk_end)) return false;
      const int64_t first = locs[k].first_row_index, last = page_end(k);
      while (at < picked.size() && picked[at].second <= first) ++at;
      if (last > first && at < picked.size() && picked[at].first < last) wanted.push_back(k);
    }
  }
  if (wanted.size() == locs.size()) return false;
  const size_t base = ranges.size();
  const uint64_t first_page = static_cast<uint64_t>(locs[0].offset);
  if (first_page > chunk_start) ranges.push_back({chunk_start, first_page - chunk_start});
  size_t at = 0;
  for (size_t k : wanted) {
    const uint64_t offset = static_cast<uint64_t>(locs[k].offset), len = static_cast<uint64_t>(locs[k].compressed_page_size);
    if (ranges.size() > base && ranges.back().offset + ranges.back().length == offset)
      ranges.back().length += len;
    else
      ranges.push_back({offset, len});
    const int64_t first = locs[k].first_row_index, last = page_end(k);
    const size_t page_at = mask.size();
    mask.resize(page_at + static_cast<size_t>(last - first), 0);
    while (at < picked.size() && picked[at].second <= first) ++at;
    for (size_t j = at; j < picked.size() && picked[j].first < last; ++j) {
      const int64_t from = std::max(picked[j].first, first), to = std::min(picked[j].second, last);
      std::fill(mask.begin() + static_cast<ptrdiff_t>(page_at + static_cast<size_t>(from - first)),
                mask.begin() + static_cast<ptrdiff_t>(page_at + static_cast<size_t>(to - first)), uint8_t{1});
    }
  }
  g_pages_skipped.fetch_add(locs.size() - wanted.size(), std::memory_order_relaxed);
  return true;
}

class ReaderImpl final : public RecordBatchReader {
 public:
  ReaderImpl(std::shared_ptr<ByteSource> source, ArrowReaderMetadata meta, std::vector<int> row_groups, const ProjectionMask& mask,
             std::optional<RowSelection> selection, size_t batch_size, std::shared_ptr<DecodedColumnCache> cache,
             std::string file_identity)
      : source_(std::move(source)), meta_(std::move(meta)), row_groups_(std::move(row_groups)), selection_(std::move(selection)),
        batch_size_(std::max<size_t>(batch_size, 1)), cache_(std::move(cache)), file_identity_(std::move(file_identity)) {
    arrow::FieldVector fields;
    for (const FieldPlan& f : meta_.plan()->fields) {
      if (auto p = prune(f, mask)) {
        fields.push_back(p->field);
        std::vector<int> leaves;
        leaves_of(*p, leaves);
        columns_.insert(columns_.end(), leaves.begin(), leaves.end());
        // A field is known in the cache by the leaves it was decoded from: a struct
        // projected to some of its members is another array than the whole struct.
        std::string name;
        for (int leaf : leaves) name += fmt::format("{},", leaf);
        plan_leaves_.push_back(std::move(leaves));
        plan_names_.push_back(std::move(name));
        plans_.push_back(std::move(*p));
      }
    }
    schema_ = arrow::schema(std::move(fields), meta_.schema()->metadata());
    const int ng = meta_.metadata()->num_row_groups();
    for (int g : row_groups_)
      if (g < 0 || g >= ng) throw_parquet("row group {} does not exist; the file has {}", g, ng);
  }

  const arrow::SchemaPtr& schema() const override { return schema_; }

  // Batches hold batch_size rows, taken across row groups as needed; only the last
  // may be shorter.
  arrow::RecordBatchPtr next() override {
    const int64_t want = static_cast<int64_t>(batch_size_);
    std::vector<arrow::RecordBatchPtr> parts;
    int64_t have = 0;
    while (have < want) {
      if (queue_.empty()) {
        if (next_ >= row_groups_.size()) break;
        int g = row_groups_[next_++];
        base::with_context("Failed to read row group {}", g, [&] { load(g); });
        continue;
      }
      arrow::RecordBatchPtr& front = queue_.front();
      int64_t take = std::min(want - have, front->num_rows());
      if (take == front->num_rows()) {
        parts.push_back(std::move(front));
        queue_.pop_front();
      } else {
        parts.push_back(front->slice(0, take));
        front = front->slice(take);
      }
      have += take;
    }
    if (parts.empty()) return nullptr;
    if (parts.size() == 1) return parts[0];
    if (schema_->num_fields() == 0) return arrow::RecordBatch::make(schema_, {}, have);
    return arrow::compute::concat_batches(schema_, parts);
  }

 private:
  void load(int g) {
    const ParquetMetaData& md = *meta_.metadata();
    const RowGroup& rg = md.row_group(g);
    const int64_t rows = rg.num_rows;
    // The selected rows as ranges; a mask of every row of the group is made only for
    // a column read whole under a selection.
    std::vector<std::pair<int64_t, int64_t>> picked;
    int64_t selected = rows;
    if (selection_) {
      RowSelection part = selection_->split_off(rows);
      if (!part.selects_any()) return;
      int64_t at = 0;
      selected = 0;
      for (const RowSelector& s : part.selectors()) {
        const int64_t end = std::min(rows, at + s.row_count);
        if (!s.skip && end > at) {
          if (!picked.empty() && picked.back().second == at) picked.back().second = end;
          else picked.emplace_back(at, end);
          selected += end - at;
        }
        at = end;
      }
      if (selected == rows) picked.clear();
    }
    if (selected == 0) return;
    const bool selective = !picked.empty();
    // The fields already decoded for these rows (one run of them, or all): only the
    // others are read and decoded.
    std::optional<std::pair<int64_t, int64_t>> run;
    if (cache_ && picked.size() <= 1) run = selective ? picked.front() : std::pair<int64_t, int64_t>{0, rows};
    std::vector<arrow::ArrayPtr> found(plans_.size());
    std::vector<std::string> keys(plans_.size());
    std::vector<int> wanted_columns;
    if (run) {
      for (size_t i = 0; i < plans_.size(); ++i) {
        keys[i] = fmt::format("{}|{}|{}|{}-{}", file_identity_, g, plan_names_[i], run->first, run->second);
        found[i] = cache_->find(keys[i]);
        if (found[i] && found[i]->length() != selected) found[i] = nullptr;
        if (!found[i]) wanted_columns.insert(wanted_columns.end(), plan_leaves_[i].begin(), plan_leaves_[i].end());
      }
    }
    const std::vector<int>& columns = run ? wanted_columns : columns_;
    std::vector<uint8_t> mask;
    auto row_mask = [&]() -> const std::vector<uint8_t>* {
      if (!selective) return nullptr;
      if (mask.empty()) {
        mask.assign(static_cast<size_t>(rows), 0);
        for (auto [from, to] : picked) std::fill(mask.begin() + from, mask.begin() + to, uint8_t{1});
      }
      return &mask;
    };

    RowGroupData data;
    data.md = &md;
    // Per column: the whole chunk, or, when the offset index shows pages without a
    // selected row, its dictionary and only the pages that hold selected rows.
    struct ChunkRead {
      size_t first = 0, count = 0;  // its ranges in `ranges`
      bool partial = false;
      std::vector<uint8_t> mask;  // partial: the selection over the rows of its pages read
      int64_t rows = 0;           // the rows it decodes
    };
    std::vector<ChunkRead> reads(columns.size());
    std::vector<ByteRange> ranges;
    for (size_t i = 0; i < columns.size(); ++i) {
      int c = columns[i];
      const ColumnMetaData& cm = *rg.columns[static_cast<size_t>(c)].meta_data;
      const uint64_t start = chunk_start(cm);
      ChunkRead& read = reads[i];
      read.first = ranges.size();
      read.rows = rows;
      if (selective && plan_pages(md.offset_index(g, c), picked, rows, start, static_cast<uint64_t>(cm.total_compressed_size),
                                  read.mask, ranges)) {
        read.partial = true;
        read.rows = static_cast<int64_t>(read.mask.size());
      } else {
        ranges.push_back({start, static_cast<uint64_t>(cm.total_compressed_size)});
      }
      read.count = ranges.size() - read.first;
    }
    std::vector<arrow::BufferPtr> bufs = ranges.empty() ? std::vector<arrow::BufferPtr>{} : source_->read_ranges(ranges);
    if (bufs.size() != ranges.size()) throw_parquet("byte source returned {} ranges for {}", bufs.size(), ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) check_read(bufs[i], ranges[i]);
    for (size_t i = 0; i < columns.size(); ++i) {
      int c = columns[i];
      const ColumnDescriptor& col = md.schema().column(c);
      const ChunkRead& read = reads[i];
      std::vector<std::span<const uint8_t>> pieces;
      pieces.reserve(read.count);
      for (size_t k = read.first; k < read.first + read.count; ++k) pieces.push_back(bufs[k]->span());
      base::with_context("Failed to read column '{}'", col.dotted_path(), [&] {
        std::vector<const FieldPlan*> path;
        bool found = false;
        for (const FieldPlan& p : plans_) {
          collect_path(p, c, path, found);
          if (found) break;
          path.clear();
        }
        if (!found) throw_parquet("internal error: column {} has no plan", c);
        const std::vector<uint8_t>* mask = read.partial ? nullptr : row_mask();
        if (read.partial) mask = std::find(read.mask.begin(), read.mask.end(), 0) == read.mask.end() ? nullptr : &read.mask;
        // A top-level column without repetition keeps only the selected rows while its
        // pages are decoded; its entries are then the selected rows, in order.
        const bool select_at_decode = mask && path.size() == 1 && col.max_rep == 0;
        LeafData ld = detail::read_column_chunk(pieces, *rg.columns[static_cast<size_t>(c)].meta_data, col, !read.partial,
                                                select_at_decode ? mask : nullptr);
        if (select_at_decode) {
          if (ld.num_levels != selected) throw_parquet("column kept {} rows of the {} selected", ld.num_levels, selected);
          data.assemblies.emplace(c, assemble(path, ld, col, nullptr, selected));
        } else {
          data.assemblies.emplace(c, assemble(path, ld, col, mask, read.rows));
        }
        data.leaves.emplace(c, std::move(ld));
      });
    }
    arrow::ArrayVector arrays;
    for (size_t i = 0; i < plans_.size(); ++i) {
      if (found[i]) {
        arrays.push_back(std::move(found[i]));
        continue;
      }
      const FieldPlan& p = plans_[i];
      arrow::ArrayDataPtr arr = build_array(p, 0, data);
      if (arr->length != selected) throw_parquet("field '{}' produced {} rows, expected {}", p.field->name(), arr->length, selected);
      arrays.push_back(arrow::make_array(std::move(arr)));
      if (run) cache_->keep(keys[i], arrays.back());
    }
    // Release the decoded pages before slicing the arrays into batches.
    data.leaves.clear();
    data.assemblies.clear();
    queue_.push_back(arrow::RecordBatch::make_unchecked(schema_, std::move(arrays), selected));
  }

  std::shared_ptr<ByteSource> source_;
  ArrowReaderMetadata meta_;
  std::vector<int> row_groups_;
  std::optional<RowSelection> selection_;
  size_t batch_size_;
  std::vector<FieldPlan> plans_;
  std::vector<int> columns_;
  std::vector<std::vector<int>> plan_leaves_;  // per plan: its leaf columns
  std::vector<std::string> plan_names_;        // per plan: its leaves as a key
  arrow::SchemaPtr schema_;
  std::shared_ptr<DecodedColumnCache> cache_;
  std::string file_identity_;
  std::deque<arrow::RecordBatchPtr> queue_;
  size_t next_ = 0;
};

}  // namespace

// ---- builder ----

RecordBatchReaderBuilder::RecordBatchReaderBuilder(std::shared_ptr<ByteSource> source, ArrowReaderMetadata metadata)
    : source_(std::move(source)), meta_(std::move(metadata)) {}

RecordBatchReaderBuilder RecordBatchReaderBuilder::open(std::shared_ptr<ByteSource> source) {
  auto md = source->load_metadata(MetadataOptions{});
  return RecordBatchReaderBuilder(std::move(source), ArrowReaderMetadata::load(std::move(md)));
}

RecordBatchReaderBuilder& RecordBatchReaderBuilder::with_row_groups(std::vector<int> row_groups) {
  row_groups_ = std::move(row_groups);
  return *this;
}
RecordBatchReaderBuilder& RecordBatchReaderBuilder::with_projection(ProjectionMask mask) {
  mask_ = std::move(mask);
  return *this;
}
RecordBatchReaderBuilder& RecordBatchReaderBuilder::with_row_selection(RowSelection selection) {
  selection_ = std::move(selection);
  return *this;
}
RecordBatchReaderBuilder& RecordBatchReaderBuilder::with_batch_size(size_t batch_size) {
  batch_size_ = batch_size;
  return *this;
}
RecordBatchReaderBuilder& RecordBatchReaderBuilder::with_decoded_cache(std::shared_ptr<DecodedColumnCache> cache,
                                                                       std::string file_identity) {
  cache_ = std::move(cache);
  file_identity_ = std::move(file_identity);
  return *this;
}

std::unique_ptr<RecordBatchReader> RecordBatchReaderBuilder::build() const {
  std::vector<int> groups;
  if (row_groups_) groups = *row_groups_;
  else
    for (int g = 0; g < meta_.metadata()->num_row_groups(); ++g) groups.push_back(g);
  return std::make_unique<ReaderImpl>(source_, meta_, std::move(groups), mask_, selection_, batch_size_, cache_, file_identity_);
}

uint64_t pages_skipped_total() { return g_pages_skipped.load(std::memory_order_relaxed); }

std::vector<arrow::RecordBatchPtr> read_all(std::shared_ptr<ByteSource> source, size_t batch_size) {
  auto reader = RecordBatchReaderBuilder::open(std::move(source)).with_batch_size(batch_size).build();
  std::vector<arrow::RecordBatchPtr> out;
  while (auto b = reader->next()) out.push_back(std::move(b));
  return out;
}

std::optional<BloomFilter> read_bloom_filter(ByteSource& source, const ColumnMetaData& column) {
  if (!column.bloom_filter_offset) return std::nullopt;
  return base::with_context("Failed to read a bloom filter", [&]() -> std::optional<BloomFilter> {
    int64_t off = *column.bloom_filter_offset;
    if (off < 0) throw_parquet("negative bloom filter offset {}", off);
    if (column.bloom_filter_length) {
      if (*column.bloom_filter_length < 0) throw_parquet("negative bloom filter length");
      ByteRange r{static_cast<uint64_t>(off), static_cast<uint64_t>(*column.bloom_filter_length)};
      auto buf = source.read_range(r);
      check_read(buf, r);
      return BloomFilter::read(buf->span());
    }
    // Without a length, read the header first, then the bitset it announces.
    ByteRange hr{static_cast<uint64_t>(off), 32};
    auto head = source.read_range(hr);
    check_read(head, hr);
    size_t hsize = 0;
    BloomFilterHeader h = read_bloom_filter_header(head->span(), &hsize);
    ByteRange r{static_cast<uint64_t>(off), hsize + static_cast<uint64_t>(std::max(h.num_bytes, 0))};
    auto buf = source.read_range(r);
    check_read(buf, r);
    return BloomFilter::read(buf->span());
  });
}

std::vector<int> prune_row_groups(const ParquetMetaData& md, int column, const std::function<bool(const TypedStatistics&)>& may_match) {
  std::vector<int> out;
  for (int g = 0; g < md.num_row_groups(); ++g) {
    const ColumnChunk& cc = md.row_group(g).columns.at(static_cast<size_t>(column));
    if (!cc.meta_data || !cc.meta_data->statistics || may_match(md.statistics(g, column))) out.push_back(g);
  }
  return out;
}

RowSelection prune_pages(const ParquetMetaData& md, int g, int column, const std::function<bool(const TypedStatistics&)>& may_match) {
  const int64_t rows = md.row_group(g).num_rows;
  const auto& ci = md.column_index(g, column);
  const auto& oi = md.offset_index(g, column);
  if (!ci || !oi || ci->null_pages.size() != oi->page_locations.size()) return RowSelection({RowSelector::select(rows)});
  Type physical = md.schema().column(column).physical_type;
  SortOrder order = md.sort_order(column);
  std::vector<RowSelector> sel;
  const auto& locs = oi->page_locations;
  for (size_t i = 0; i < locs.size(); ++i) {
    int64_t first = locs[i].first_row_index;
    int64_t last = i + 1 < locs.size() ? locs[i + 1].first_row_index : rows;
    if (first < 0 || last < first || last > rows) return RowSelection({RowSelector::select(rows)});
    if (i == 0 && first > 0) sel.push_back(RowSelector::select(first));
    Statistics s;
    if (!ci->null_pages[i]) {
      s.min_value = ci->min_values[i];
      s.max_value = ci->max_values[i];
    }
    if (!ci->null_counts.empty()) s.null_count = ci->null_counts[i];
    TypedStatistics ts = decode_statistics(s, physical, order);
    sel.push_back({last - first, !may_match(ts)});
  }
  return RowSelection(std::move(sel));
}

}  // namespace parquet
