/*
 * Gathers the vector rows of a segment's list columns into one byte stream per column, and
 * registers both that step and the index construction that reads such a stream. A stream is an
 * 8-byte header (magic, dimension), then per indexed row its row number, the dimension and the
 * values as 32-bit floats. Batches append to builder.vector_records until the limit would be
 * passed. From then on the stream lives in a temporary file whose path is kept in
 * builder.vector_temp_files. Each batch takes the dimension from the stream the earlier ones left,
 * so calls for one column must follow one another, not overlap.
 */
#include "core/index/build_vector/build_vector.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/index/gpu/gpu.h"
#include "core/index/hnsw_ivf/hnsw_ivf.h"
#include "core/metadata/index_algorithm.h"
#include "core/partition/partition.h"
#include "core/segment/index_builder.h"
#include "platform/arrow/array.h"
#include "platform/arrow/type.h"
#include "platform/base/error.h"
#include "platform/base/log.h"

namespace vedirivire::core::index::build_vector {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "zirodovodora::core::index::build_vector";
constexpr std::uint32_t kMagic = 0x48535631;

// `Out` is std::string or segment::VectorRecords: bytes are appended at its end.
template <class Out>
void put_bytes(Out& out, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  out.insert(out.end(), p, p + n);
}

template <class Out>
void put_u32(Out& out, std::uint32_t v) {
  // Least significant byte first: a dimension of 768 (0x300) is written as 00 03 00 00.
  char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  put_bytes(out, b, 4);
}

// Appends the row's values as 32-bit floats.
template <class Out>
void put_values(Out& out, const arrow::Array& values, std::int64_t offset, std::int64_t len) {
  // Anything that is not Float32 is read as Float64 below, so the caller must have ruled out other
  // element types; build_column_index does so before it gets here.
  if (values.type_id() == arrow::Type::Float32) {
    const float* p = values.as<arrow::Float32Array>().raw_values() + offset;
    put_bytes(out, p, static_cast<std::size_t>(len) * 4);
    return;
  }
  const double* p = values.as<arrow::Float64Array>().raw_values() + offset;
  for (std::int64_t i = 0; i < len; ++i) {
    float f = static_cast<float>(p[i]);
    put_bytes(out, &f, 4);
  }
}

// select_all_columns wins over the list, and with neither set no column is selected.
bool selected(const segment::SegmentIndexBuilder& b, const std::string& name) {
  if (b.select_all_columns) return true;
  if (!b.selected_columns) return false;
  return std::find(b.selected_columns->begin(), b.selected_columns->end(), name) != b.selected_columns->end();
}

// Installs the column's compute device (its own, else the build's) as the
// process-wide one unless it is in force already; a device that cannot be had leaves
// the context as it was.
void apply_device_override(const segment::SegmentIndexBuilder& b, const std::string& name) {
  std::optional<std::string> device = b.build_device;
  if (auto it = b.column_build_devices.find(name); it != b.column_build_devices.end()) device = it->second;
  // Without a configured device nothing is reset: a device installed for an earlier column stays
  // in force for this one.
  if (!device) return;
  base::log::info(kTarget, "Applying device override for column {}: {}", name, *device);
  if (auto current = gpu::current_backend()) {
    // A Cpu backend already satisfies "auto", so the device is not selected again for each batch.
    if (gpu::device_kind_name(current->kind) == *device ||
        (*device == "auto" && current->kind == gpu::DeviceKind::Cpu)) {
      return;
    }
  }
  gpu::GpuContext context;
  try {
    context = gpu::select_device(*device);
  } catch (const base::Error&) {
    base::log::warn(kTarget, "Failed to parse device string: {}", *device);
    return;
  }
  base::log::info("zirodovodora::core::segment", "Successfully set global GPU context to {} for column {}",
                  gpu::device_kind_name(context.kind), name);
  gpu::set_backend(std::move(context));
}

}  // namespace

// Returns true when the column is dealt with here, which includes vector columns that end up with
// no records, and false when it should go to the previously registered builder. Rows are numbered
// from base_row.
bool build_column_index(segment::SegmentIndexBuilder& builder, const std::string& name,
                        const std::shared_ptr<arrow::Array>& column, std::uint64_t base_row) {
  // Comes before the type test, so the device also changes for columns that are then handed on to
  // the previous builder.
  apply_device_override(builder, name);
  auto type = column->type_id();
  if (type != arrow::Type::List && type != arrow::Type::FixedSizeList) return false;
  const arrow::Array* values = nullptr;
  const arrow::ListArray* list = nullptr;
  const arrow::FixedSizeListArray* fixed = nullptr;
  if (type == arrow::Type::List) {
    list = dynamic_cast<const arrow::ListArray*>(column.get());
    if (list == nullptr) base::fail("Invalid cast");
    values = list->values().get();
  } else {
    fixed = dynamic_cast<const arrow::FixedSizeListArray*>(column.get());
    if (fixed == nullptr) base::fail("Invalid cast");
    values = fixed->values().get();
  }
  auto element = values->type_id();
  // Lists of other element types count as handled: they get no records and are not offered to the
  // previous builder either.
  if (element != arrow::Type::Float32 && element != arrow::Type::Float64) return true;
  if (element == arrow::Type::Float64) {
    base::log::warn(kTarget,
                    "vector column '{}' has Float64 elements; indexing as Float32. Declare vector columns as float32 "
                    "to avoid the per-build conversion.",
                    name);
  }
  base::log::info(kTarget, "Indexing Vector column: {} (type={})", name, column->type()->to_string());
  const std::int64_t rows = column->length();
  // Must come before the dimension is taken from row 0 further down, which an empty batch does not
  // have.
  if (rows == 0) return true;
  if (!selected(builder, name)) {
    base::log::info(kTarget, "Skipping vector indexing for column {} (delayed/background mode)", name);
    return true;
  }
  auto row_range = [&](std::int64_t r) -> std::pair<std::int64_t, std::int64_t> {
    if (list) return {list->value_offset(r), list->value_length(r)};
    return {fixed->value_offset(r), fixed->list_size()};
  };

  // The column's records so far: in memory, or in its temporary file.
  std::uint32_t dim = 0;
  // True once the stream has its header. It decides whether put_records writes one, so that a
  // stream spread over many batches has exactly one, at its start.
  bool has_records = false;
  auto header_dim = [&](std::string_view head, const std::string& where) {
    std::uint32_t magic = 0;
    if (head.size() >= 8) std::memcpy(&magic, head.data(), 4);
    if (magic != kMagic) base::fail("vector temp file '{}' has no header", where);
    std::memcpy(&dim, head.data() + 4, 4);
  };
  std::optional<std::string> file = builder.vector_temp_files.with([&](auto& files) -> std::optional<std::string> {
    auto it = files.find(name);
    return it == files.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  // The file is looked at first because a spill removes the column's entry from vector_records;
  // memory matters only while no file is registered.
  if (!file) {
    builder.vector_records.with([&](auto& records) {
      auto it = records.find(name);
      if (it == records.end()) return;
      has_records = true;
      header_dim(std::string_view(it->second.data(), it->second.size()), name);
    });
  }
  // The column's temporary file, its staging directory made.
  auto temp_path = [&] {
    std::string dir = builder.local_directory();
    if (!dir.empty()) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) base::fail("Failed to create staging directory '{}': {}", dir, ec.message());
    }
    // The column name is percent-encoded: a "/" or ".." in it must not lead the file
    // out of the staging directory.
    return fs::path(dir) / (builder.segment_id + "." + partition::encode_path_part(name) + ".tmp.vec.bin");
  };
  // A column that has a file stays with it, since its header and earlier records are there. A
  // limit of 0 sends even the first batch to the file.
  bool to_memory = !file && builder.vector_memory_limit > 0;
  fs::path path;
  if (!to_memory) {
    path = temp_path();
    std::error_code ec;
    // A file that is missing or empty counts as having no records, so this batch writes the
    // header.
    auto size = fs::file_size(path, ec);
    if (!ec && size > 0) {
      // The dimension of the file's header.
      std::FILE* in = std::fopen(path.c_str(), "rb");
      char head[8] = {};
      bool ok = in != nullptr && std::fread(head, 1, 8, in) == 8;
      if (in) std::fclose(in);
      if (!ok) base::fail("vector temp file '{}' has no header", path.string());
      header_dim(std::string_view(head, 8), path.string());
      has_records = true;
    }
  }
  // The first batch's row 0 sets the dimension for the whole column; later batches are held to the
  // one in the header.
  if (!has_records) dim = static_cast<std::uint32_t>(row_range(0).second);
  // Used for counting and for writing alike, so that the computed size matches what is appended.
  // With a dimension of 4, a row of 3 values is left out, and so is a null row. The offset checks
  // keep put_values inside the values array.
  auto indexed_row = [&](std::int64_t r) {
    auto [offset, len] = row_range(r);
    return !column->is_null(r) && static_cast<std::uint32_t>(len) == dim && offset >= 0 &&
           offset + len <= values->length();
  };
  std::size_t skipped = 0;
  for (std::int64_t r = 0; r < rows; ++r) skipped += !indexed_row(r);
  if (skipped > 0) {
    base::log::warn(kTarget, "{} rows of column {} have no vector of {} values and are not indexed", skipped, name,
                    dim);
  }
  // The header (for the first records) and the records of the batch's rows.
  const std::size_t bytes =
      (has_records ? 0 : 8) + (static_cast<std::size_t>(rows) - skipped) * (8 + 4 * static_cast<std::size_t>(dim));
  // As an example of the size reserved here, 10 rows with 2 skipped and a dimension of 4 take 8 *
  // (8 + 16) = 192 bytes, plus 8 for the header in the first batch, 200 in all.
  auto put_records = [&](auto& out) {
    // Grown by doubling: a column's records are appended batch after batch.
    if (out.capacity() - out.size() < bytes) out.reserve(std::max(out.size() + bytes, 2 * out.capacity()));
    if (!has_records) {
      put_u32(out, kMagic);
      put_u32(out, dim);
    }
    for (std::int64_t r = 0; r < rows; ++r) {
      if (!indexed_row(r)) continue;
      auto [offset, len] = row_range(r);
      // Skipped rows still use up their number, so records keep pointing at the right segment row:
      // with base_row 1000, row 3 is stored as 1003 even if row 2 was left out.
      put_u32(out, static_cast<std::uint32_t>(base_row + static_cast<std::uint64_t>(r)));
      put_u32(out, dim);
      put_values(out, *values, offset, len);
    }
  };
  std::string out;
  if (to_memory) {
    // Appended to the records in memory while they stay within the limit; past it,
    // the records so far and these go to the column's temporary file.
    bool spill = builder.vector_records.with([&](auto& records) {
      segment::VectorRecords& held = records[name];
      // With a limit of 1000 and 900 bytes held, a batch of 100 still stays in memory, while one
      // of 200 moves everything to the file.
      if (held.size() + bytes <= builder.vector_memory_limit) {
        put_records(held);
        return false;
      }
      out.reserve(held.size() + bytes);
      // The held bytes begin with the header, and has_records is then true, so put_records adds
      // only records after them. If nothing was held yet, it writes the header itself.
      out.assign(held.begin(), held.end());
      records.erase(name);
      return true;
    });
    if (!spill) return true;
    path = temp_path();
  }
  // After a spill this adds the batch behind the copied records; otherwise the buffer holds this
  // batch alone.
  put_records(out);
  // Append mode keeps the records that earlier batches wrote to the file.
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) base::fail("Failed to open vector temp file: {}: {}", path.string(), std::strerror(errno));
  bool written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  bool closed = std::fclose(f) == 0;
  if (!written || !closed) base::fail("Failed to write vector temp file '{}': {}", path.string(), std::strerror(errno));
  // Registered only after the write and the close have succeeded; the next batch finds the path
  // here and goes on with the file.
  builder.vector_temp_files.with([&](auto& files) { files[name] = path.string(); });
  return true;
}

namespace {
// Owns a finished HnswIvfIndex and passes the segment interface's calls on to it, so callers need
// not know the index type.
class BuiltIndex final : public segment::BuiltVectorIndex {
 public:
  explicit BuiltIndex(hnsw_ivf::HnswIvfIndex index) : index_(std::move(index)) {}
  std::vector<std::string> save(const std::string& save_base) override { return index_.save(save_base); }
  bool write_files(const std::function<void(std::string_view, std::string_view)>& sink) override {
    index_.write_files(sink);
    return true;
  }

 private:
  hnsw_ivf::HnswIvfIndex index_;
};
}  // namespace

// Starts from the builders registered so far and replaces three entries, keeping the rest. The
// mutex makes reading, changing and storing the set one step among calls of this function.
void register_index_builder() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  segment::IndexBuilders builders = segment::index_builders();
  // Vector columns go to their temporary vector file; every other column to the
  // builder registered before (the other index kinds).
  auto previous = builders.build_column_index;
  // The earlier builder is captured by value because the local set is moved away below, and it may
  // be empty, hence the test before the call.
  builders.build_column_index = [previous](segment::SegmentIndexBuilder& b, const std::string& name,
                                           const arrow::ArrayPtr& column, std::uint64_t row_offset) {
    if (build_column_index(b, name, column, row_offset)) return;
    if (previous) previous(b, name, column, row_offset);
  };
  // This entry reads the records from a file and the next one from memory, the two places where
  // build_column_index leaves them; otherwise they pass on the same arguments.
  builders.build_vector_index =
      [](const std::string& file, VectorMetric metric,
         const metadata::IndexAlgorithm& config) -> std::unique_ptr<segment::BuiltVectorIndex> {
    return std::make_unique<BuiltIndex>(
        hnsw_ivf::HnswIvfIndex::build_out_of_core(file, metric, std::nullopt, std::nullopt, config));
  };
  builders.build_vector_index_in_memory =
      [](std::string_view records, VectorMetric metric,
         const metadata::IndexAlgorithm& config) -> std::unique_ptr<segment::BuiltVectorIndex> {
    return std::make_unique<BuiltIndex>(
        hnsw_ivf::HnswIvfIndex::build_in_memory(records, metric, std::nullopt, std::nullopt, config));
  };
  segment::set_index_builders(std::move(builders));
}

}  // namespace vedirivire::core::index::build_vector
