#include "platform/parquet/writer.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "platform/arrow/compute/row_format.h"
#include "platform/base/file_io.h"
#include "platform/base/process.h"
#include "platform/compression/compression.h"
#include "platform/parquet/arrow_schema.h"
#include "platform/parquet/bloom_filter.h"
#include "platform/parquet/column_data.h"
#include "platform/parquet/error.h"
#include "platform/parquet/internal.h"
#include "platform/parquet/statistics.h"

namespace parquet {

using detail::LeafData;
using detail::Values;

// ---- file output ----

FileOutputStream::FileOutputStream(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    throw base::Error::from(base::IoError::from_errno(errno)).add_context(fmt::format("Failed to create {}", path));
  }
}

FileOutputStream::~FileOutputStream() {
  if (fd_ >= 0) ::close(fd_);  // an unclosed writer was abandoned; its file is incomplete anyway
}

void FileOutputStream::write(const uint8_t* data, size_t n) {
  if (n >= (1u << 20)) {
    // Large pieces (whole column chunks) go out as they are, without a copy.
    flush();
    std::span<const uint8_t> piece(data, n);
    write_at(std::span<const std::span<const uint8_t>>(&piece, 1), position_);
    position_ += static_cast<int64_t>(n);
    return;
  }
  position_ += static_cast<int64_t>(n);
  buffer_.insert(buffer_.end(), data, data + n);
  if (buffer_.size() >= (1u << 20)) flush();
}

void FileOutputStream::write_at(std::span<const std::span<const uint8_t>> pieces, int64_t offset) {
  std::vector<iovec> iov;
  size_t next = 0;   // first piece not yet wholly in `iov`
  size_t taken = 0;  // bytes of pieces[next] already in `iov` or written
  for (;;) {
    // At most base::kMaxWriteBytes per call: a large piece goes out in parts.
    size_t batch = 0;
    for (const auto& v : iov) batch += v.iov_len;
    while (iov.size() < IOV_MAX && next < pieces.size() && batch < base::kMaxWriteBytes) {
      size_t len = std::min(pieces[next].size() - taken, base::kMaxWriteBytes - batch);
      if (len > 0) iov.push_back({const_cast<uint8_t*>(pieces[next].data()) + taken, len});
      batch += len;
      taken += len;
      if (taken == pieces[next].size()) {
        ++next;
        taken = 0;
      }
    }
    if (iov.empty()) break;
    ssize_t w = ::pwritev(fd_, iov.data(), static_cast<int>(iov.size()), offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw base::Error::from(base::IoError::from_errno(errno)).add_context(fmt::format("Failed to write {}", path_));
    }
    offset += w;
    // Drop what was written; a partly written piece stays with its rest.
    size_t left = static_cast<size_t>(w);
    size_t k = 0;
    while (k < iov.size() && left >= iov[k].iov_len) left -= iov[k++].iov_len;
    iov.erase(iov.begin(), iov.begin() + static_cast<ptrdiff_t>(k));
    if (left > 0) {
      iov.front().iov_base = static_cast<uint8_t*>(iov.front().iov_base) + left;
      iov.front().iov_len -= left;
    }
  }
}

void FileOutputStream::write_runs(const std::vector<std::vector<std::span<const uint8_t>>>& runs) {
  flush();
  std::vector<int64_t> at(runs.size());
  int64_t total = 0;
  for (size_t r = 0; r < runs.size(); ++r) {
    at[r] = position_ + total;
    for (const auto& piece : runs[r]) total += static_cast<int64_t>(piece.size());
  }
  // Copying into the page cache is most of a large write's cost: runs of several
  // mebibytes are written by several threads at once.
  const size_t threads =
      total < (8 << 20) ? 1 : std::min(runs.size(), base::process::available_parallelism().value_or(1));
  std::atomic<size_t> next{0};
  std::vector<std::exception_ptr> failures(runs.size());
  auto work = [&] {
    for (size_t r; (r = next.fetch_add(1)) < runs.size();) {
      try {
        write_at(runs[r], at[r]);
      } catch (...) {
        failures[r] = std::current_exception();
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  for (auto& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  position_ += total;
}

void FileOutputStream::flush() {
  if (buffer_.empty()) return;
  std::span<const uint8_t> piece(buffer_.data(), buffer_.size());
  write_at(std::span<const std::span<const uint8_t>>(&piece, 1), position_ - static_cast<int64_t>(buffer_.size()));
  buffer_.clear();
}

void FileOutputStream::close() {
  if (fd_ < 0) return;
  flush();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) throw base::Error::from(base::IoError::from_errno(errno)).add_context(fmt::format("Failed to close {}", path_));
}

namespace {

constexpr uint8_t kMagic[4] = {'P', 'A', 'R', '1'};

// ---- levels and values from Arrow arrays ----

bool is_null_at(const arrow::ArrayData& a, int64_t i) {
  if (a.type->id() == arrow::Type::Null) return true;
  const uint8_t* v = a.validity();
  return v != nullptr && !arrow::bit_util::get_bit(v, a.offset + i);
}

template <class T>
T load(const arrow::ArrayData& a, int buffer, int64_t i) {
  T v;
  std::memcpy(&v, a.buffers[static_cast<size_t>(buffer)]->data() + (a.offset + i) * static_cast<int64_t>(sizeof(T)), sizeof(T));
  return v;
}

template <class T>
void put(Values& out, T v) {
  size_t at = out.fixed.size();
  out.fixed.resize(at + sizeof(T));
  std::memcpy(out.fixed.data() + at, &v, sizeof(T));
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Big-endian two's-complement bytes of a little-endian integer of `src_bytes`,
// truncated to the lowest `width` bytes.
void put_big_endian(Values& out, const uint8_t* le, int src_bytes, int width) {
  for (int k = width - 1; k >= 0; --k) {
    uint8_t b = k < src_bytes ? le[k] : ((le[src_bytes - 1] & 0x80) ? 0xff : 0x00);
    out.fixed.push_back(b);
  }
}

// Appends the value at logical index i of `a` converted to the column's physical form.
void append_value(const arrow::ArrayData& a, int64_t i, const ColumnDescriptor& col, Values& out) {
  using arrow::Type;
  const arrow::DataType& t = *a.type;
  switch (t.id()) {
    case Type::Boolean: out.fixed.push_back(arrow::bit_util::get_bit(a.buffers[1]->data(), a.offset + i) ? 1 : 0); return;
    case Type::Int8: put<int32_t>(out, load<int8_t>(a, 1, i)); return;
    case Type::Int16: put<int32_t>(out, load<int16_t>(a, 1, i)); return;
    case Type::UInt8: put<int32_t>(out, load<uint8_t>(a, 1, i)); return;
    case Type::UInt16: put<int32_t>(out, load<uint16_t>(a, 1, i)); return;
    case Type::Int32:
    case Type::UInt32:
    case Type::Date32:
    case Type::Float32: put<uint32_t>(out, load<uint32_t>(a, 1, i)); return;
    case Type::Int64:
    case Type::UInt64:
    case Type::Time64:
    case Type::Duration:
    case Type::Float64: put<uint64_t>(out, load<uint64_t>(a, 1, i)); return;
    case Type::Float16: put<uint16_t>(out, load<uint16_t>(a, 1, i)); return;
    case Type::Date64: put<int32_t>(out, static_cast<int32_t>(floor_div(load<int64_t>(a, 1, i), 86'400'000))); return;
    case Type::Time32: {
      int32_t v = load<int32_t>(a, 1, i);
      put<int32_t>(out, t.unit() == arrow::TimeUnit::Second ? v * 1000 : v);
      return;
    }
    case Type::Timestamp: {
      int64_t v = load<int64_t>(a, 1, i);
      put<int64_t>(out, t.unit() == arrow::TimeUnit::Second ? v * 1000 : v);
      return;
    }
    case Type::Decimal32:
    case Type::Decimal64:
    case Type::Decimal128:
    case Type::Decimal256: {
      int src = t.byte_size();
      const uint8_t* p = a.buffers[1]->data() + (a.offset + i) * src;
      if (col.physical_type == parquet::Type::Int32 || col.physical_type == parquet::Type::Int64) {
        int w = col.physical_type == parquet::Type::Int32 ? 4 : 8;
        size_t at = out.fixed.size();
        out.fixed.resize(at + static_cast<size_t>(w));
        std::memcpy(out.fixed.data() + at, p, static_cast<size_t>(std::min(w, src)));
        if (src < w) std::memset(out.fixed.data() + at + src, (p[src - 1] & 0x80) ? 0xff : 0, static_cast<size_t>(w - src));
      } else {
        put_big_endian(out, p, src, col.type_length);
      }
      return;
    }
    case Type::Utf8:
    case Type::Binary: {
      const int32_t* off = a.buffers[1]->data_as<int32_t>() + a.offset + i;
      out.bytes.append(a.buffers[2] ? a.buffers[2]->data() + off[0] : nullptr, static_cast<size_t>(off[1] - off[0]));
      return;
    }
    case Type::LargeUtf8:
    case Type::LargeBinary: {
      const int64_t* off = a.buffers[1]->data_as<int64_t>() + a.offset + i;
      out.bytes.append(a.buffers[2] ? a.buffers[2]->data() + off[0] : nullptr, static_cast<size_t>(off[1] - off[0]));
      return;
    }
    case Type::FixedSizeBinary: {
      const uint8_t* p = a.buffers[1]->data() + (a.offset + i) * t.byte_width();
      out.fixed.insert(out.fixed.end(), p, p + t.byte_width());
      return;
    }
    case Type::Dictionary: {
      int64_t idx = 0;
      switch (t.index_type()->id()) {
        case Type::Int8: idx = load<int8_t>(a, 1, i); break;
        case Type::UInt8: idx = load<uint8_t>(a, 1, i); break;
        case Type::Int16: idx = load<int16_t>(a, 1, i); break;
        case Type::UInt16: idx = load<uint16_t>(a, 1, i); break;
        case Type::Int32: idx = load<int32_t>(a, 1, i); break;
        case Type::UInt32: idx = load<uint32_t>(a, 1, i); break;
        default: idx = load<int64_t>(a, 1, i); break;
      }
      if (!a.dictionary || idx < 0 || idx >= a.dictionary->length) throw_parquet("dictionary index {} out of range", idx);
      if (is_null_at(*a.dictionary, idx)) throw_parquet("null dictionary values are not supported");
      append_value(*a.dictionary, idx, col, out);
      return;
    }
    default: throw_parquet("cannot write values of type {}", t.to_string());
  }
}

struct LevelWriter {
  std::vector<const FieldPlan*> path;
  std::vector<int> child_index;  // for struct steps: member index of the next step
  const ColumnDescriptor* col;
  LeafData* out;
  bool has_def, has_rep;

  void emit(int16_t def, int16_t rep) {
    if (has_def) out->def.push_back(def);
    if (has_rep) out->rep.push_back(rep);
    ++out->num_levels;
  }

  void walk(size_t d, const arrow::ArrayData& a, int64_t i, int16_t rep) {
    const FieldPlan& p = *path[d];
    if (is_null_at(a, i)) {
      if (!p.nullable) throw_parquet("null value in non-nullable field '{}'", p.field->name());
      emit(p.null_def, rep);
      return;
    }
    switch (p.kind) {
      case FieldPlan::Kind::Leaf:
        emit(p.def, rep);
        append_value(a, i, *col, out->values);
        return;
      case FieldPlan::Kind::Struct: {
        const auto& child = a.children[static_cast<size_t>(child_index[d])];
        walk(d + 1, *child, a.offset + i, rep);
        return;
      }
      case FieldPlan::Kind::List: {
        int64_t start = 0, len = 0;
        switch (a.type->id()) {
          case arrow::Type::List:
          case arrow::Type::Map: {
            const int32_t* o = a.buffers[1]->data_as<int32_t>() + a.offset + i;
            start = o[0], len = o[1] - o[0];
            break;
          }
          case arrow::Type::LargeList: {
            const int64_t* o = a.buffers[1]->data_as<int64_t>() + a.offset + i;
            start = o[0], len = o[1] - o[0];
            break;
          }
          case arrow::Type::FixedSizeList:
            len = a.type->list_size();
            start = (a.offset + i) * len;
            break;
          default: throw_parquet("cannot write list values of type {}", a.type->to_string());
        }
        if (len == 0) {
          emit(p.def, rep);
          return;
        }
        const auto& child = *a.children[0];
        for (int64_t k = 0; k < len; ++k) walk(d + 1, child, start + k, k == 0 ? rep : p.rep);
        return;
      }
    }
  }
};

// The byte width of values of `type` that are written as they lie in their array
// (append_value copies their bytes unchanged); 0 for any other type.
size_t plain_width(const arrow::DataType& type) {
  using arrow::Type;
  switch (type.id()) {
    case Type::Int32:
    case Type::UInt32:
    case Type::Date32:
    case Type::Float32: return 4;
    case Type::Int64:
    case Type::UInt64:
    case Type::Time64:
    case Type::Duration:
    case Type::Float64: return 8;
    case Type::Timestamp: return type.unit() == arrow::TimeUnit::Second ? 0 : 8;
    default: return 0;
  }
}

// Whether rows [offset, offset + length) of `a` hold no null.
bool without_nulls(const arrow::ArrayData& a, int64_t offset, int64_t length) {
  const uint8_t* validity = a.validity();
  return validity == nullptr || arrow::bit_util::count_set_bits(validity, offset, length) == length;
}

// Bulk levels and values of a top-level column whose values need no conversion;
// false when the column needs the general walk.
bool append_flat(const arrow::ArrayData& a, const ColumnDescriptor& col, LeafData& out) {
  using arrow::Type;
  const Type id = a.type->id();
  const bool binary = id == Type::Utf8 || id == Type::Binary;
  const size_t width = plain_width(*a.type);
  if (width == 0 && !binary) return false;
  const int64_t n = a.length;
  const uint8_t* validity = a.validity();
  if (col.max_def > 0) {
    size_t at = out.def.size();
    out.def.resize(at + static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
      out.def[at + static_cast<size_t>(i)] =
          static_cast<int16_t>(validity == nullptr || arrow::bit_util::get_bit(validity, a.offset + i) ? col.max_def : col.max_def - 1);
  } else if (a.null_count > 0) {
    throw_parquet("null value in non-nullable column '{}'", col.dotted_path());
  }
  out.num_levels += n;
  Values& v = out.values;
  if (binary) {
    const int32_t* off = a.buffers[1]->data_as<int32_t>() + a.offset;
    const uint8_t* data = a.buffers[2] ? a.buffers[2]->data() : nullptr;
    reserve_more(v.bytes.data, static_cast<size_t>(off[n] - off[0]));
    reserve_more(v.bytes.offsets, static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      if (validity != nullptr && !arrow::bit_util::get_bit(validity, a.offset + i)) continue;
      v.bytes.append(data + off[i], static_cast<size_t>(off[i + 1] - off[i]));
    }
    return true;
  }
  const uint8_t* src = a.buffers[1]->data() + a.offset * static_cast<int64_t>(width);
  if (validity == nullptr || a.null_count == 0) {
    v.fixed.insert(v.fixed.end(), src, src + n * static_cast<int64_t>(width));
    return true;
  }
  size_t at = v.fixed.size();
  v.fixed.resize(at + static_cast<size_t>(n - a.null_count) * width);
  uint8_t* dst = v.fixed.data() + at;
  for (int64_t i = 0; i < n; ++i) {
    if (!arrow::bit_util::get_bit(validity, a.offset + i)) continue;
    std::memcpy(dst, src + i * static_cast<int64_t>(width), width);
    dst += width;
  }
  return true;
}

// Bulk levels and values of a top-level fixed-size list of plain values (a vector
// column) without null lists or items: the levels and values `lw`'s walk gives, row
// by row (each list's first item at repetition level 0, the others at the list's).
// False when the column needs the walk.
bool append_fixed_lists(const LevelWriter& lw, const arrow::ArrayData& a, LeafData& out) {
  if (lw.path.size() != 2 || a.type->id() != arrow::Type::FixedSizeList) return false;
  const FieldPlan& list = *lw.path[0];
  const FieldPlan& leaf = *lw.path[1];
  if (list.kind != FieldPlan::Kind::List || leaf.kind != FieldPlan::Kind::Leaf || a.children.empty()) return false;
  const int64_t len = a.type->list_size();
  const arrow::ArrayData& items = *a.children[0];
  const size_t width = plain_width(*items.type);
  const int64_t n = a.length;
  if (len <= 0 || width == 0 || items.buffers.size() < 2 || !items.buffers[1]) return false;
  const int64_t first = a.offset * len;
  const int64_t count = n * len;
  if (items.length < first + count || !without_nulls(a, a.offset, n) ||
      !without_nulls(items, items.offset + first, count)) {
    return false;
  }
  if (lw.has_def) out.def.insert(out.def.end(), static_cast<size_t>(count), leaf.def);
  if (lw.has_rep) {
    size_t at = out.rep.size();
    out.rep.resize(at + static_cast<size_t>(count), list.rep);
    for (int64_t r = 0; r < n; ++r) out.rep[at + static_cast<size_t>(r * len)] = 0;
  }
  out.num_levels += count;
  const uint8_t* src = items.buffers[1]->data() + (items.offset + first) * static_cast<int64_t>(width);
  out.values.fixed.insert(out.values.fixed.end(), src, src + count * static_cast<int64_t>(width));
  return true;
}

// Bulk levels and values of a column of lists (lists of lists included) of plain
// values without a null at any depth: the levels and values `lw`'s walk gives, row
// by row, without the walk's calls per value. The rows' values are one run of the
// innermost array, copied at once. False (nothing appended) when the column needs
// the walk.
bool append_lists(const LevelWriter& lw, const arrow::ArrayData& a, LeafData& out) {
  const size_t depth = lw.path.size() - 1;  // list steps above the leaf
  if (depth == 0 || a.length == 0 || lw.path.back()->kind != FieldPlan::Kind::Leaf) return false;
  auto without_any_null = [](const arrow::ArrayData& x) { return x.validity() == nullptr || x.null_count == 0; };
  // Each depth's array, its offsets, and the run of its elements the rows reach
  // (the run of depth d + 1 starts at first[d + 1]).
  std::vector<const int32_t*> offsets(depth);
  std::vector<int64_t> first(depth + 1, 0);
  size_t most = static_cast<size_t>(a.length);  // levels: at most one per list and one per value
  const arrow::ArrayData* level = &a;
  int64_t end = a.length;
  for (size_t d = 0; d < depth; ++d) {
    if (lw.path[d]->kind != FieldPlan::Kind::List || level->type->id() != arrow::Type::List || level->children.empty() ||
        level->buffers.size() < 2 || !level->buffers[1] || !without_any_null(*level))
      return false;
    if (level->buffers[1]->size() < (level->offset + end + 1) * static_cast<int64_t>(sizeof(int32_t))) return false;
    offsets[d] = level->buffers[1]->data_as<int32_t>() + level->offset;
    const arrow::ArrayData& child = *level->children[0];
    first[d + 1] = offsets[d][first[d]];
    end = offsets[d][end];
    if (first[d + 1] < 0 || end < first[d + 1] || end > child.length) return false;
    most += static_cast<size_t>(end - first[d + 1]);
    level = &child;
  }
  const arrow::ArrayData& items = *level;
  const size_t width = plain_width(*items.type);
  if (width == 0 || items.buffers.size() < 2 || !items.buffers[1] || !without_any_null(items) ||
      items.buffers[1]->size() < (items.offset + end) * static_cast<int64_t>(width))
    return false;

  const FieldPlan& leaf = *lw.path.back();
  // Levels are written in place, then cut to those written.
  const size_t def_at = out.def.size(), rep_at = out.rep.size();
  int16_t* defs = nullptr;
  int16_t* reps = nullptr;
  if (lw.has_def) {
    out.def.resize(def_at + most);
    defs = out.def.data() + def_at;
  }
  if (lw.has_rep) {
    out.rep.resize(rep_at + most);
    reps = out.rep.data() + rep_at;
  }
  size_t emitted = 0;
  // The walk's levels; each list must start where the one before it at its depth
  // ended, or the values would not be the one run (then the walk takes the column).
  std::vector<int64_t> next = first;
  bool runs = true;
  // Elements [b, e) of the deepest list level, the first at repetition level `rep`,
  // the others at `between`: each list's values, or its own level when empty.
  auto innermost = [&](int64_t b, int64_t e, int16_t rep, int16_t between) {
    const FieldPlan& p = *lw.path[depth - 1];
    const int32_t* o = offsets[depth - 1];
    int64_t expect = next[depth];
    for (int64_t i = b; i < e; ++i) {
      const int64_t start = o[i], len = o[i + 1] - start;
      if (start != expect || len < 0 || emitted + static_cast<size_t>(std::max<int64_t>(len, 1)) > most) {
        runs = false;
        return;
      }
      expect = start + len;
      const int16_t r = i == b ? rep : between;
      if (len == 0) {
        if (defs) defs[emitted] = p.def;
        if (reps) reps[emitted] = r;
        ++emitted;
        continue;
      }
      if (defs) std::fill(defs + emitted, defs + emitted + len, leaf.def);
      if (reps) {
        reps[emitted] = r;
        std::fill(reps + emitted + 1, reps + emitted + len, p.rep);
      }
      emitted += static_cast<size_t>(len);
    }
    next[depth] = expect;
  };
  // Element i of list level d < depth - 1 at repetition level `rep`.
  auto walk = [&](auto&& self, size_t d, int64_t i, int16_t rep) -> void {
    const FieldPlan& p = *lw.path[d];
    const int64_t start = offsets[d][i], len = offsets[d][i + 1] - start;
    if (start != next[d + 1] || len < 0 || emitted + static_cast<size_t>(std::max<int64_t>(len, 1)) > most) {
      runs = false;
      return;
    }
    next[d + 1] = start + len;
    if (len == 0) {
      if (defs) defs[emitted] = p.def;
      if (reps) reps[emitted] = rep;
      ++emitted;
    } else if (d + 2 == depth) {
      innermost(start, start + len, rep, p.rep);
    } else {
      for (int64_t k = 0; k < len && runs; ++k) self(self, d + 1, start + k, k == 0 ? rep : p.rep);
    }
  };
  if (depth == 1) {
    innermost(0, a.length, 0, 0);
  } else {
    for (int64_t i = 0; i < a.length && runs; ++i) walk(walk, 0, i, 0);
  }
  if (!runs || next[depth] != end) {
    out.def.resize(def_at);
    out.rep.resize(rep_at);
    return false;
  }
  if (lw.has_def) out.def.resize(def_at + emitted);
  if (lw.has_rep) out.rep.resize(rep_at + emitted);
  out.num_levels += static_cast<int64_t>(emitted);
  const uint8_t* src = items.buffers[1]->data() + (items.offset + first[depth]) * static_cast<int64_t>(width);
  out.values.fixed.insert(out.values.fixed.end(), src, src + (end - first[depth]) * static_cast<int64_t>(width));
  return true;
}

// Finds the plan path from a root field down to leaf column `column`.
bool find_path(const FieldPlan& p, int column, std::vector<const FieldPlan*>& path, std::vector<int>& idx) {
  path.push_back(&p);
  idx.push_back(-1);
  if (p.kind == FieldPlan::Kind::Leaf && p.column == column) return true;
  for (size_t i = 0; i < p.children.size(); ++i) {
    idx.back() = static_cast<int>(i);
    if (find_path(p.children[i], column, path, idx)) return true;
  }
  path.pop_back();
  idx.pop_back();
  return false;
}

// ---- statistics ----

struct MinMax {
  std::string min, max;
  bool valid = false;
};

float half_to_float(uint16_t h) {
  uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 0x1f, mant = h & 0x3ff;
  float v;
  if (exp == 0) v = std::ldexp(static_cast<float>(mant), -24);
  else if (exp == 31) v = mant ? NAN : INFINITY;
  else v = std::ldexp(static_cast<float>(mant | 0x400), static_cast<int>(exp) - 25);
  return sign ? -v : v;
}

// Orders raw values of one column by its sort order and logical type.
struct ValueOrder {
  Type type;
  SortOrder order;
  bool float16 = false;
  bool decimal = false;
  bool utf8 = false;  // text: bounds are truncated at character boundaries

  bool is_nan(std::string_view v) const {
    if (type == Type::Float) {
      float f;
      std::memcpy(&f, v.data(), 4);
      return std::isnan(f);
    }
    if (type == Type::Double) {
      double d;
      std::memcpy(&d, v.data(), 8);
      return std::isnan(d);
    }
    if (float16) {
      uint16_t h;
      std::memcpy(&h, v.data(), 2);
      return std::isnan(half_to_float(h));
    }
    return false;
  }

  bool less(std::string_view a, std::string_view b) const {
    switch (type) {
      case Type::Boolean: return a[0] < b[0];
      case Type::Int32: {
        int32_t x, y;
        std::memcpy(&x, a.data(), 4), std::memcpy(&y, b.data(), 4);
        return order == SortOrder::Unsigned ? static_cast<uint32_t>(x) < static_cast<uint32_t>(y) : x < y;
      }
      case Type::Int64: {
        int64_t x, y;
        std::memcpy(&x, a.data(), 8), std::memcpy(&y, b.data(), 8);
        return order == SortOrder::Unsigned ? static_cast<uint64_t>(x) < static_cast<uint64_t>(y) : x < y;
      }
      case Type::Float: {
        float x, y;
        std::memcpy(&x, a.data(), 4), std::memcpy(&y, b.data(), 4);
        return x < y;
      }
      case Type::Double: {
        double x, y;
        std::memcpy(&x, a.data(), 8), std::memcpy(&y, b.data(), 8);
        return x < y;
      }
      case Type::FixedLenByteArray:
        if (float16) {
          uint16_t x, y;
          std::memcpy(&x, a.data(), 2), std::memcpy(&y, b.data(), 2);
          return half_to_float(x) < half_to_float(y);
        }
        if (decimal && !a.empty() && !b.empty()) {
          bool na = static_cast<uint8_t>(a[0]) & 0x80, nb = static_cast<uint8_t>(b[0]) & 0x80;
          if (na != nb) return na;
        }
        return std::memcmp(a.data(), b.data(), a.size()) < 0;
      default: {
        int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
        return c < 0 || (c == 0 && a.size() < b.size());
      }
    }
  }
};

void signed_zero_bounds(MinMax& r, const ValueOrder& ord);

// Bounds of fixed-width values by their physical type, as ValueOrder orders them.
template <class T>
void fold_bounds(const uint8_t* p, size_t count, bool& any, T& mn, T& mx) {
  for (size_t k = 0; k < count; ++k) {
    T x;
    std::memcpy(&x, p + k * sizeof(T), sizeof(T));
    if constexpr (std::is_floating_point_v<T>) {
      if (x != x) continue;  // NaN takes no part in the bounds
    }
    if (!any) {
      mn = mx = x;
      any = true;
      continue;
    }
    if (x < mn) mn = x;
    if (mx < x) mx = x;
  }
}

struct FixedBounds {
  const ValueOrder& ord;
  bool any = false;
  int32_t i32[2] = {};
  uint32_t u32[2] = {};
  int64_t i64[2] = {};
  uint64_t u64[2] = {};
  float f[2] = {};
  double d[2] = {};

  void add(const uint8_t* p, size_t count) {
    const bool u = ord.order == SortOrder::Unsigned;
    switch (ord.type) {
      case Type::Int32: return u ? fold_bounds(p, count, any, u32[0], u32[1]) : fold_bounds(p, count, any, i32[0], i32[1]);
      case Type::Int64: return u ? fold_bounds(p, count, any, u64[0], u64[1]) : fold_bounds(p, count, any, i64[0], i64[1]);
      case Type::Float: return fold_bounds(p, count, any, f[0], f[1]);
      case Type::Double: return fold_bounds(p, count, any, d[0], d[1]);
      default: throw_parquet("internal error: no bounds for this type");
    }
  }
  MinMax result() const {
    MinMax r;
    if (!any) return r;
    auto set = [&](const auto* two) {
      r.min.assign(reinterpret_cast<const char*>(&two[0]), sizeof(two[0]));
      r.max.assign(reinterpret_cast<const char*>(&two[1]), sizeof(two[1]));
    };
    const bool u = ord.order == SortOrder::Unsigned;
    switch (ord.type) {
      case Type::Int32: u ? set(u32) : set(i32); break;
      case Type::Int64: u ? set(u64) : set(i64); break;
      case Type::Float: set(f); break;
      default: set(d); break;
    }
    r.valid = true;
    signed_zero_bounds(r, ord);
    return r;
  }
};

MinMax min_max(const Values& v, size_t begin, size_t end, const ValueOrder& ord) {
  MinMax r;
  if (ord.order == SortOrder::Unknown) return r;
  if ((ord.type == Type::Int32 || ord.type == Type::Int64 || ord.type == Type::Float || ord.type == Type::Double) &&
      v.type == ord.type) {
    // Plain numbers fold by their type: the bounds `less` gives, without a comparison per call.
    FixedBounds fixed{.ord = ord};
    fixed.add(v.fixed.data() + begin * static_cast<size_t>(v.width), end - begin);
    return fixed.result();
  }
  std::string_view mn, mx;
  bool any = false;
  for (size_t i = begin; i < end; ++i) {
    std::string_view x = v.raw(i);
    if (ord.is_nan(x)) continue;
    if (!any) {
      mn = mx = x;
      any = true;
      continue;
    }
    if (ord.less(x, mn)) mn = x;
    if (ord.less(mx, x)) mx = x;
  }
  if (!any) return r;
  r.min = std::string(mn);
  r.max = std::string(mx);
  r.valid = true;
  signed_zero_bounds(r, ord);
  return r;
}

// A zero bound is written as -0.0 for the minimum and +0.0 for the maximum so
// readers comparing either sign stay correct.
void signed_zero_bounds(MinMax& r, const ValueOrder& ord) {
  if (ord.type == Type::Float) {
    float f;
    std::memcpy(&f, r.min.data(), 4);
    if (f == 0.0f) f = -0.0f, std::memcpy(r.min.data(), &f, 4);
    std::memcpy(&f, r.max.data(), 4);
    if (f == 0.0f) f = 0.0f, std::memcpy(r.max.data(), &f, 4);
  } else if (ord.type == Type::Double) {
    double d;
    std::memcpy(&d, r.min.data(), 8);
    if (d == 0.0) d = -0.0, std::memcpy(r.min.data(), &d, 8);
    std::memcpy(&d, r.max.data(), 8);
    if (d == 0.0) d = 0.0, std::memcpy(r.max.data(), &d, 8);
  }
}

// Truncated byte-array bounds: the minimum's prefix, and the maximum's prefix with its
// last byte that can be incremented incremented. Text is cut at character boundaries
// and its last character incremented, so both bounds stay valid UTF-8. Returns
// whether each bound stayed exact; a maximum that cannot be raised stays whole.
std::pair<bool, bool> truncate_bounds(std::string& mn, std::string& mx, size_t limit, bool utf8) {
  bool min_exact = true, max_exact = true;
  if (limit == 0) return {true, true};
  auto cut = [&](const std::string& v) {
    size_t n = limit;
    if (utf8)
      while (n > 0 && (static_cast<uint8_t>(v[n]) & 0xc0) == 0x80) --n;
    return v.substr(0, n);
  };
  if (mn.size() > limit) {
    mn = cut(mn);
    min_exact = false;
  }
  if (mx.size() <= limit) return {min_exact, max_exact};
  std::string t = cut(mx);
  if (!utf8) {
    while (!t.empty() && static_cast<uint8_t>(t.back()) == 0xff) t.pop_back();
    if (t.empty()) return {min_exact, max_exact};
    t.back() = static_cast<char>(static_cast<uint8_t>(t.back()) + 1);
    mx = std::move(t);
    return {min_exact, false};
  }
  while (!t.empty()) {
    // The last character's start and code point.
    size_t at = t.size() - 1;
    while (at > 0 && (static_cast<uint8_t>(t[at]) & 0xc0) == 0x80) --at;
    uint8_t lead = static_cast<uint8_t>(t[at]);
    size_t len = t.size() - at;
    uint32_t cp = len == 1 ? lead : len == 2 ? lead & 0x1f : len == 3 ? lead & 0x0f : lead & 0x07;
    for (size_t k = at + 1; k < t.size(); ++k) cp = (cp << 6) | (static_cast<uint8_t>(t[k]) & 0x3f);
    ++cp;
    if (cp == 0xd800) cp = 0xe000;
    t.resize(at);
    if (cp > 0x10ffff) continue;  // no larger character: raise the one before
    if (cp < 0x80) {
      t += static_cast<char>(cp);
    } else if (cp < 0x800) {
      t += static_cast<char>(0xc0 | (cp >> 6));
      t += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      t += static_cast<char>(0xe0 | (cp >> 12));
      t += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      t += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      t += static_cast<char>(0xf0 | (cp >> 18));
      t += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      t += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      t += static_cast<char>(0x80 | (cp & 0x3f));
    }
    mx = std::move(t);
    return {min_exact, false};
  }
  return {min_exact, max_exact};
}

compression::Codec to_codec(CompressionCodec c) {
  switch (c) {
    case CompressionCodec::Uncompressed: return compression::Codec::Uncompressed;
    case CompressionCodec::Snappy: return compression::Codec::Snappy;
    case CompressionCodec::Gzip: return compression::Codec::Gzip;
    case CompressionCodec::Brotli: return compression::Codec::Brotli;
    case CompressionCodec::Zstd: return compression::Codec::Zstd;
    case CompressionCodec::Lz4Raw: return compression::Codec::Lz4Raw;
    case CompressionCodec::Lz4: return compression::Codec::Lz4Hadoop;
    default: throw_parquet("compression codec {} is not supported", codec_name(c));
  }
}

struct ResolvedProps {
  CompressionCodec codec;
  std::optional<int> level;
  bool dictionary;
  StatisticsLevel stats;
  std::optional<BloomFilterProperties> bloom;
};

struct PageInfo {
  int64_t offset;  // within the chunk
  int32_t size;    // header + body
  int64_t first_row;
  MinMax mm;
  int64_t nulls;
  bool all_null;
};

struct ChunkResult {
  ColumnChunk chunk;
  std::vector<PageInfo> pages;
  std::optional<BloomFilter> bloom;
  bool page_stats = false;
  bool has_order = false;
  ValueOrder order;
};

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}

void encode_levels(std::span<const int16_t> levels, int16_t max, std::vector<uint8_t>& out) {
  size_t at = out.size();
  put_u32(out, 0);
  rle_encode<int16_t>(levels, bit_width_of(static_cast<uint64_t>(max)), out);
  uint32_t len = static_cast<uint32_t>(out.size() - at - 4);
  std::memcpy(out.data() + at, &len, 4);
}

void encode_plain(const Values& v, size_t begin, size_t end, std::vector<uint8_t>& out) {
  if (v.type == Type::Boolean) {
    plain_encode_bool(std::span<const uint8_t>(v.fixed).subspan(begin, end - begin), out);
  } else if (v.type == Type::ByteArray) {
    for (size_t i = begin; i < end; ++i) {
      auto s = v.bytes.get(i);
      put_u32(out, static_cast<uint32_t>(s.size()));
      out.insert(out.end(), s.begin(), s.end());
    }
  } else {
    size_t w = static_cast<size_t>(v.width);
    out.insert(out.end(), v.fixed.begin() + static_cast<ptrdiff_t>(begin * w), v.fixed.begin() + static_cast<ptrdiff_t>(end * w));
  }
}

Statistics to_statistics(const MinMax& mm, int64_t nulls, Type type, size_t truncate, bool utf8) {
  Statistics s;
  s.null_count = nulls;
  if (mm.valid) {
    std::string mn = mm.min, mx = mm.max;
    bool min_exact = true, max_exact = true;
    if (type == Type::ByteArray) std::tie(min_exact, max_exact) = truncate_bounds(mn, mx, truncate, utf8);
    s.min_value = std::move(mn);
    s.max_value = std::move(mx);
    s.is_min_value_exact = min_exact;
    s.is_max_value_exact = max_exact;
  }
  return s;
}

ValueOrder value_order(const ColumnDescriptor& col, const SchemaElement& leaf) {
  ValueOrder ord{col.physical_type, sort_order_of(leaf)};
  ord.float16 = leaf.logical_type && leaf.logical_type->kind == LogicalType::Kind::Float16;
  ord.decimal = (leaf.logical_type && leaf.logical_type->kind == LogicalType::Kind::Decimal) ||
                (leaf.converted_type && *leaf.converted_type == ConvertedType::Decimal);
  ord.utf8 = (leaf.logical_type && (leaf.logical_type->kind == LogicalType::Kind::String || leaf.logical_type->kind == LogicalType::Kind::Json ||
                                     leaf.logical_type->kind == LogicalType::Kind::Enum)) ||
             (leaf.converted_type && *leaf.converted_type == ConvertedType::Utf8);
  return ord;
}

// The chunk's bounds are the bounds of its pages' bounds.
Statistics chunk_statistics(const std::vector<PageInfo>& pages, const ValueOrder& ord, int64_t nulls, Type type,
                            const WriterProperties& props) {
  MinMax mm;
  for (const PageInfo& p : pages) {
    if (!p.mm.valid) continue;
    if (!mm.valid) {
      mm = p.mm;
      continue;
    }
    if (ord.less(p.mm.min, mm.min)) mm.min = p.mm.min;
    if (ord.less(mm.max, p.mm.max)) mm.max = p.mm.max;
  }
  return to_statistics(mm, nulls, type, props.statistics_truncate_length, ord.utf8);
}

// The dictionary of a chunk's `n` values as encode_chunk makes it for any values:
// entries in the order of their first value, each value's entry number, abandoned
// (false) once the entries pass `limit` bytes; found through an open-addressed table
// of hashes and entry numbers rather than a hash map of a node per entry. hash(i) is
// value i's hash, same(first, i) whether values `first` and i are equal (given equal
// hashes), bytes(i) what value i adds to the dictionary's size.
template <class Hash, class Same, class Bytes>
bool table_dictionary(size_t n, int64_t limit, Hash hash, Same same, Bytes bytes_of, std::vector<uint32_t>& indices,
                      std::vector<uint32_t>& dict_first) {
  constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint64_t hash;
    uint32_t entry;  // the entry number, or kEmpty
  };
  std::vector<Slot> slots;
  auto grow = [&](size_t count) {
    std::vector<Slot> old = std::move(slots);
    slots.assign(count, Slot{0, kEmpty});
    for (const Slot& o : old) {
      if (o.entry == kEmpty) continue;
      size_t t = o.hash & (count - 1);
      while (slots[t].entry != kEmpty) t = (t + 1) & (count - 1);
      slots[t] = o;
    }
  };
  grow(1024);
  indices.reserve(n);
  int64_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t h = hash(i);
    const size_t mask = slots.size() - 1;
    size_t s = h & mask;
    while (slots[s].entry != kEmpty && (slots[s].hash != h || !same(dict_first[slots[s].entry], i))) s = (s + 1) & mask;
    if (slots[s].entry != kEmpty) {
      indices.push_back(slots[s].entry);
      continue;
    }
    bytes += bytes_of(i);
    if (bytes > limit) {
      indices.clear();
      dict_first.clear();
      return false;
    }
    const auto entry = static_cast<uint32_t>(dict_first.size());
    slots[s] = {h, entry};
    dict_first.push_back(static_cast<uint32_t>(i));
    indices.push_back(entry);
    if (2 * dict_first.size() > slots.size()) grow(2 * slots.size());
  }
  return true;
}

// The dictionary of 4- or 8-byte values: their hash is a one-to-one mixing of their
// bits, so equal hashes are equal values.
bool fixed_dictionary(const Values& v, int64_t limit, std::vector<uint32_t>& indices, std::vector<uint32_t>& dict_first) {
  const uint8_t* data = v.fixed.data();
  const bool narrow = v.width == 4;
  auto hash = [&](size_t i) {
    uint64_t key;
    if (narrow) {
      uint32_t k;
      std::memcpy(&k, data + i * 4, 4);
      key = k;
    } else {
      std::memcpy(&key, data + i * 8, 8);
    }
    // One to one, and every bit reaches the low ones that pick the slot: whole and
    // short decimal doubles differ only in their high bits.
    return arrow::compute::mix_hash(key);
  };
  return table_dictionary(
      v.size(), limit, hash, [](uint32_t, size_t) { return true; },
      [&](size_t) { return static_cast<int64_t>(v.width); }, indices, dict_first);
}

// The dictionary of byte arrays (an entry counts its bytes and their length).
bool byte_dictionary(const Values& v, int64_t limit, std::vector<uint32_t>& indices, std::vector<uint32_t>& dict_first) {
  return table_dictionary(
      v.size(), limit, [&](size_t i) { return static_cast<uint64_t>(std::hash<std::string_view>{}(v.bytes.get(i))); },
      [&](uint32_t first, size_t i) { return v.bytes.get(first) == v.bytes.get(i); },
      [&](size_t i) { return static_cast<int64_t>(v.bytes.get(i).size()) + 4; }, indices, dict_first);
}

// Encodes one column chunk into `buf` (positions relative to its start).
ChunkResult encode_chunk(const ColumnDescriptor& col, const SchemaElement& leaf, LeafData& ld, const ResolvedProps& rp,
                         const WriterProperties& props, std::vector<uint8_t>& buf) {
  ChunkResult res;
  const Values& v = ld.values;
  const size_t nvalues = v.size();
  ValueOrder ord = value_order(col, leaf);
  res.order = ord;
  res.has_order = ord.order != SortOrder::Unknown;
  compression::Codec codec = to_codec(rp.codec);

  // Dictionary: built over the whole chunk, abandoned when it grows past the limit.
  bool use_dict = rp.dictionary && col.physical_type != Type::Boolean && nvalues > 0;
  std::vector<uint32_t> indices;
  std::vector<uint32_t> dict_first;  // value position of each dictionary entry
  if (use_dict && (v.width == 4 || v.width == 8) && v.type != Type::ByteArray && detail::direct_pages_enabled()) {
    use_dict = fixed_dictionary(v, props.dictionary_page_size_limit, indices, dict_first);
  } else if (use_dict && v.type == Type::ByteArray && detail::direct_pages_enabled()) {
    use_dict = byte_dictionary(v, props.dictionary_page_size_limit, indices, dict_first);
  } else if (use_dict) {
    std::unordered_map<std::string_view, uint32_t> map;
    map.reserve(std::min<size_t>(nvalues, 1 << 16));
    indices.reserve(nvalues);
    int64_t dict_bytes = 0;
    for (size_t i = 0; i < nvalues; ++i) {
      std::string_view x = v.raw(i);
      auto [it, fresh] = map.try_emplace(x, static_cast<uint32_t>(dict_first.size()));
      if (fresh) {
        dict_first.push_back(static_cast<uint32_t>(i));
        dict_bytes += static_cast<int64_t>(x.size()) + (v.type == Type::ByteArray ? 4 : 0);
        if (dict_bytes > props.dictionary_page_size_limit) {
          use_dict = false;
          break;
        }
      }
      indices.push_back(it->second);
    }
    if (!use_dict) {
      indices.clear();
      dict_first.clear();
    }
  }
  int dict_bw = use_dict ? std::max(1, bit_width_of(dict_first.size() - 1)) : 0;

  {
    // The chunk's size, about: values, their lengths, levels and page headers.
    size_t bytes = v.type == Type::ByteArray ? v.bytes.data.size() + 4 * nvalues : v.fixed.size();
    size_t pages = static_cast<size_t>(ld.num_levels / std::max<int64_t>(props.data_page_row_limit, 1)) +
                   bytes / static_cast<size_t>(std::max<int64_t>(props.data_page_size_limit, 1)) + 2;
    size_t levels = (ld.def.size() + ld.rep.size()) / 4;
    buf.reserve(buf.size() + (use_dict ? indices.size() * static_cast<size_t>(dict_bw) / 8 + bytes / 4 : bytes) +
                levels + pages * 64 + 1024);
  }

  ColumnMetaData md;
  md.type = col.physical_type;
  md.path_in_schema = col.path;
  md.codec = rp.codec;
  md.num_values = ld.num_levels;
  int64_t uncompressed_total = 0;
  std::vector<uint8_t> body;
  std::vector<uint8_t> header;

  auto write_page = [&](PageHeader& h, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> packed;
    const std::vector<uint8_t>* data = &payload;
    if (codec != compression::Codec::Uncompressed) {
      packed = compression::compress(codec, payload, rp.level);
      data = &packed;
    }
    if (payload.size() > INT32_MAX || data->size() > INT32_MAX) throw_parquet("page of {} bytes is too large", payload.size());
    h.uncompressed_page_size = static_cast<int32_t>(payload.size());
    h.compressed_page_size = static_cast<int32_t>(data->size());
    header.clear();
    write_page_header(h, header);
    int64_t at = static_cast<int64_t>(buf.size());
    buf.insert(buf.end(), header.begin(), header.end());
    buf.insert(buf.end(), data->begin(), data->end());
    uncompressed_total += static_cast<int64_t>(header.size() + payload.size());
    return std::pair<int64_t, int32_t>(at, static_cast<int32_t>(header.size() + data->size()));
  };

  if (use_dict) {
    Values dv;
    dv.type = v.type;
    dv.width = v.width;
    for (uint32_t pos : dict_first) {
      if (v.type == Type::ByteArray) dv.bytes.append(v.bytes.get(pos));
      else dv.fixed.insert(dv.fixed.end(), v.fixed.begin() + static_cast<ptrdiff_t>(pos) * v.width, v.fixed.begin() + static_cast<ptrdiff_t>(pos + 1) * v.width);
    }
    body.clear();
    encode_plain(dv, 0, dv.size(), body);
    PageHeader h;
    h.type = PageType::DictionaryPage;
    h.dictionary_page_header = DictionaryPageHeader{static_cast<int32_t>(dv.size()), Encoding::Plain, std::nullopt};
    write_page(h, body);
    md.dictionary_page_offset = 0;
    md.encoding_stats.push_back({PageType::DictionaryPage, Encoding::Plain, 1});
  }
  md.data_page_offset = static_cast<int64_t>(buf.size());

  // Pages are cut at row starts once they reach the size or row limit.
  const bool has_def = col.max_def > 0, has_rep = col.max_rep > 0;
  const int64_t n = ld.num_levels;
  int64_t e = 0, val = 0, row = 0;
  int data_pages = 0;
  while (e < n || (n == 0 && data_pages == 0)) {
    int64_t e0 = e, v0 = val, r0 = row;
    int64_t bytes = 0, rows = 0;
    auto page_bytes = [&] {
      if (use_dict) return (val - v0) * dict_bw / 8;
      if (v.type == Type::Boolean) return (val - v0) / 8;
      return bytes;
    };
    while (e < n) {
      bool row_start = !has_rep || ld.rep[static_cast<size_t>(e)] == 0;
      if (row_start) {
        if (rows > 0 && (page_bytes() >= props.data_page_size_limit || rows >= props.data_page_row_limit)) break;
        ++rows;
      }
      if (!has_def || ld.def[static_cast<size_t>(e)] == col.max_def) {
        if (v.type == Type::ByteArray) bytes += 4 + static_cast<int64_t>(v.bytes.get(static_cast<size_t>(val)).size());
        else bytes += v.width;
        ++val;
      }
      ++e;
    }
    row = r0 + rows;
    body.clear();
    if (has_rep) encode_levels(std::span<const int16_t>(ld.rep).subspan(static_cast<size_t>(e0), static_cast<size_t>(e - e0)), col.max_rep, body);
    if (has_def) encode_levels(std::span<const int16_t>(ld.def).subspan(static_cast<size_t>(e0), static_cast<size_t>(e - e0)), col.max_def, body);
    if (use_dict) {
      body.push_back(static_cast<uint8_t>(dict_bw));
      rle_encode<uint32_t>(std::span<const uint32_t>(indices).subspan(static_cast<size_t>(v0), static_cast<size_t>(val - v0)), dict_bw, body);
    } else {
      encode_plain(v, static_cast<size_t>(v0), static_cast<size_t>(val), body);
    }
    PageInfo info;
    info.first_row = r0;
    info.nulls = (e - e0) - (val - v0);
    info.all_null = val == v0;
    if (rp.stats != StatisticsLevel::None) info.mm = min_max(v, static_cast<size_t>(v0), static_cast<size_t>(val), ord);
    PageHeader h;
    h.type = PageType::DataPage;
    DataPageHeader dh;
    dh.num_values = static_cast<int32_t>(e - e0);
    dh.encoding = use_dict ? Encoding::RleDictionary : Encoding::Plain;
    dh.definition_level_encoding = Encoding::Rle;
    dh.repetition_level_encoding = Encoding::Rle;
    if (rp.stats == StatisticsLevel::Page) dh.statistics = to_statistics(info.mm, info.nulls, col.physical_type, props.statistics_truncate_length, ord.utf8);
    h.data_page_header = std::move(dh);
    auto [off, size] = write_page(h, body);
    info.offset = off;
    info.size = size;
    res.pages.push_back(std::move(info));
    ++data_pages;
  }
  md.encoding_stats.push_back({PageType::DataPage, use_dict ? Encoding::RleDictionary : Encoding::Plain, data_pages});
  md.encodings = use_dict ? std::vector<Encoding>{Encoding::Plain, Encoding::Rle, Encoding::RleDictionary}
                          : std::vector<Encoding>{Encoding::Plain, Encoding::Rle};
  md.total_uncompressed_size = uncompressed_total;
  md.total_compressed_size = static_cast<int64_t>(buf.size());
  if (rp.stats != StatisticsLevel::None)
    md.statistics = chunk_statistics(res.pages, ord, n - static_cast<int64_t>(nvalues), col.physical_type, props);
  res.page_stats = rp.stats == StatisticsLevel::Page;
  if (rp.bloom) {
    BloomFilter f = BloomFilter::for_ndv(rp.bloom->ndv, rp.bloom->fpp);
    if (use_dict) {
      for (uint32_t pos : dict_first) f.insert_hash(BloomFilter::hash_bytes(v.raw(pos)));
    } else {
      for (size_t i = 0; i < nvalues; ++i) f.insert_hash(BloomFilter::hash_bytes(v.raw(i)));
    }
    res.bloom = std::move(f);
  }
  res.chunk.meta_data = std::move(md);
  return res;
}

// The bytes of one encoded column chunk, in order: pieces the encoder made (held in
// `own`, by offset, since it grows) and pieces of the input arrays' buffers, which
// stay alive until the chunk is written.
struct ChunkBytes {
  struct Piece {
    const uint8_t* external;  // null: bytes of `own` from `offset`
    size_t offset;
    size_t size;
  };
  std::vector<uint8_t> own;
  std::vector<Piece> pieces;
  size_t size = 0;

  // The bytes of `own` from `from` to its end become the next piece.
  void take_own(size_t from) {
    size_t n = own.size() - from;
    if (n == 0) return;
    if (!pieces.empty() && !pieces.back().external && pieces.back().offset + pieces.back().size == from) {
      pieces.back().size += n;
    } else {
      pieces.push_back({nullptr, from, n});
    }
    size += n;
  }
  void add_external(const uint8_t* p, size_t n) {
    if (n == 0) return;
    if (!pieces.empty() && pieces.back().external && pieces.back().external + pieces.back().size == p) {
      pieces.back().size += n;
    } else {
      pieces.push_back({p, 0, n});
    }
    size += n;
  }
  std::vector<std::span<const uint8_t>> spans() const {
    std::vector<std::span<const uint8_t>> out;
    out.reserve(pieces.size());
    for (const Piece& p : pieces) out.emplace_back(p.external ? p.external : own.data() + p.offset, p.size);
    return out;
  }
};

// Width of the values of an array written as they are held (0: not such an array).
size_t direct_width(const arrow::ArrayData& a) {
  using arrow::Type;
  switch (a.type->id()) {
    case Type::Int32:
    case Type::UInt32:
    case Type::Date32:
    case Type::Float32: return 4;
    case Type::Int64:
    case Type::UInt64:
    case Type::Time64:
    case Type::Duration:
    case Type::Float64: return 8;
    case Type::Timestamp: return a.type->unit() == arrow::TimeUnit::Second ? 0 : 8;
    default: return 0;
  }
}

bool valid_at(const arrow::ArrayData& a, int64_t i) {
  const uint8_t* v = a.validity();
  return v == nullptr || a.null_count == 0 || arrow::bit_util::get_bit(v, a.offset + i);
}


// A chunk's result with its column's value order.
ChunkResult ordered_result(const ColumnDescriptor& col, const SchemaElement& leaf) {
  ChunkResult res;
  res.order = value_order(col, leaf);
  res.has_order = res.order.order != SortOrder::Unknown;
  return res;
}

// The metadata of a chunk of `num_values` levels before its pages are known.
ColumnMetaData chunk_metadata(const ColumnDescriptor& col, const ResolvedProps& rp, int64_t num_values) {
  ColumnMetaData md;
  md.type = col.physical_type;
  md.path_in_schema = col.path;
  md.codec = rp.codec;
  md.num_values = num_values;
  md.data_page_offset = 0;
  return md;
}

// The header of an uncompressed PLAIN data page of `num_values` levels and a body of
// `body` bytes (levels and values), with the page's bounds where they are kept.
void plain_page_header(int64_t body, int64_t num_values, const PageInfo& info, const ColumnDescriptor& col,
                       const ValueOrder& ord, const ResolvedProps& rp, const WriterProperties& props,
                       std::vector<uint8_t>& header) {
  PageHeader h;
  h.type = PageType::DataPage;
  h.uncompressed_page_size = static_cast<int32_t>(body);
  h.compressed_page_size = static_cast<int32_t>(body);
  DataPageHeader dh;
  dh.num_values = static_cast<int32_t>(num_values);
  dh.encoding = Encoding::Plain;
  dh.definition_level_encoding = Encoding::Rle;
  dh.repetition_level_encoding = Encoding::Rle;
  if (rp.stats == StatisticsLevel::Page) dh.statistics = to_statistics(info.mm, info.nulls, col.physical_type, props.statistics_truncate_length, ord.utf8);
  h.data_page_header = std::move(dh);
  header.clear();
  write_page_header(h, header);
}

// The metadata of a chunk of `data_pages` such pages, `size` bytes in all.
void finish_plain_chunk(ChunkResult& res, ColumnMetaData md, int data_pages, int64_t uncompressed_total, size_t size,
                        int64_t nulls, const ColumnDescriptor& col, const ResolvedProps& rp, const WriterProperties& props) {
  md.encoding_stats.push_back({PageType::DataPage, Encoding::Plain, data_pages});
  md.encodings = std::vector<Encoding>{Encoding::Plain, Encoding::Rle};
  md.total_uncompressed_size = uncompressed_total;
  md.total_compressed_size = static_cast<int64_t>(size);
  if (rp.stats != StatisticsLevel::None) md.statistics = chunk_statistics(res.pages, res.order, nulls, col.physical_type, props);
  res.page_stats = rp.stats == StatisticsLevel::Page;
  res.chunk.meta_data = std::move(md);
}

// A top-level column of fixed-width values that need no conversion, or of byte
// strings, written without dictionary or compression: its pages are cut where
// encode_chunk cuts them and hold the same bytes, but the values are not gathered
// into a column first, and fixed-width values without nulls go out straight from
// the arrays' buffers. Nothing (and no bytes written) when the column is not such.
// Values of at least this many bytes are written from the arrays themselves.
constexpr size_t kExternalValueBytes = 256;

std::optional<ChunkResult> encode_direct(const ColumnDescriptor& col, const SchemaElement& leaf,
                                         const std::vector<const arrow::ArrayData*>& arrays, const ResolvedProps& rp,
                                         const WriterProperties& props, ChunkBytes& out) {
  if (rp.dictionary || rp.codec != CompressionCodec::Uncompressed || col.max_rep > 0 || arrays.empty()) return std::nullopt;
  const arrow::Type id = arrays.front()->type->id();
  const bool binary = id == arrow::Type::Utf8 || id == arrow::Type::Binary;
  const size_t width = binary ? 0 : direct_width(*arrays.front());
  if (!binary && width == 0) return std::nullopt;
  if (binary ? col.physical_type != Type::ByteArray
             : static_cast<int32_t>(width) != detail::physical_width(col.physical_type, col.type_length))
    return std::nullopt;
  int64_t n = 0;
  for (const arrow::ArrayData* a : arrays) {
    if (a->type->id() != id || (!binary && direct_width(*a) != width)) return std::nullopt;
    if (col.max_def == 0 && a->null_count > 0) throw_parquet("null value in non-nullable column '{}'", col.dotted_path());
    n += a->length;
  }
  if (n == 0) return std::nullopt;

  ChunkResult res = ordered_result(col, leaf);
  const ValueOrder& ord = res.order;
  const bool bounds = rp.stats != StatisticsLevel::None && ord.order != SortOrder::Unknown;
  std::optional<BloomFilter> bloom;
  if (rp.bloom) bloom = BloomFilter::for_ndv(rp.bloom->ndv, rp.bloom->fpp);
  {
    int64_t bytes = 0;
    for (const arrow::ArrayData* a : arrays) {
      if (binary) {
        const int32_t* off = a->buffers[1]->data_as<int32_t>() + a->offset;
        bytes += off[a->length] - off[0] + 4 * a->length;
      }
    }
    size_t pages = static_cast<size_t>(n / std::max<int64_t>(props.data_page_row_limit, 1)) +
                   static_cast<size_t>((binary ? bytes : n * static_cast<int64_t>(width)) / std::max<int64_t>(props.data_page_size_limit, 1)) + 2;
    out.own.reserve(static_cast<size_t>(bytes) + pages * 64 + 256);
  }

  ColumnMetaData md = chunk_metadata(col, rp, n);
  int64_t uncompressed_total = 0;
  int64_t nvalues = 0;
  std::vector<int16_t> defs;
  std::vector<uint8_t> levels;
  std::vector<uint8_t> header;
  size_t ai = 0;     // array of the cursor
  int64_t i = 0;     // row within it
  int64_t row = 0;   // rows before the page
  int data_pages = 0;
  while (row < n) {
    // The page's rows: cut as encode_chunk cuts them.
    const size_t a0 = ai;
    const int64_t i0 = i;
    int64_t rows = 0, bytes = 0, vals = 0;
    defs.clear();
    while (row + rows < n) {
      if (rows > 0 && (bytes >= props.data_page_size_limit || rows >= props.data_page_row_limit)) break;
      const arrow::ArrayData& a = *arrays[ai];
      const bool valid = valid_at(a, i);
      if (col.max_def > 0) defs.push_back(static_cast<int16_t>(valid ? col.max_def : col.max_def - 1));
      if (valid) {
        if (binary) {
          const int32_t* off = a.buffers[1]->data_as<int32_t>() + a.offset + i;
          bytes += 4 + (off[1] - off[0]);
        } else {
          bytes += static_cast<int64_t>(width);
        }
        ++vals;
      }
      ++rows;
      if (++i == a.length) ++ai, i = 0;
    }
    levels.clear();
    if (col.max_def > 0) encode_levels(defs, col.max_def, levels);
    const int64_t body = static_cast<int64_t>(levels.size()) + bytes;
    if (body > INT32_MAX) throw_parquet("page of {} bytes is too large", body);

    // The page's values, array piece by array piece.
    PageInfo info;
    info.first_row = row;
    info.nulls = rows - vals;
    info.all_null = vals == 0;
    FixedBounds fixed{.ord = ord};
    std::string_view smin, smax;
    bool sany = false;
    auto each_piece = [&](auto&& fn) {
      size_t pa = a0;
      int64_t pi = i0, left = rows;
      while (left > 0) {
        const arrow::ArrayData& a = *arrays[pa];
        int64_t take = std::min(left, a.length - pi);
        fn(a, pi, take);
        left -= take;
        ++pa, pi = 0;
      }
    };
    // Bounds and bloom filter first: they read the values where they are.
    if (bounds || bloom) {
      each_piece([&](const arrow::ArrayData& a, int64_t from, int64_t count) {
        const bool dense = a.validity() == nullptr || a.null_count == 0;
        if (binary) {
          const int32_t* off = a.buffers[1]->data_as<int32_t>() + a.offset;
          const char* data = a.buffers[2] ? reinterpret_cast<const char*>(a.buffers[2]->data()) : nullptr;
          // Byte strings order as unsigned bytes, as string_view compares them.
          const bool bytewise = ord.type == Type::ByteArray;
          for (int64_t k = from; k < from + count; ++k) {
            if (!dense && !valid_at(a, k)) continue;
            std::string_view x(data + off[k], static_cast<size_t>(off[k + 1] - off[k]));
            if (bloom) bloom->insert_hash(BloomFilter::hash_bytes(x));
            if (!bounds) continue;
            if (!sany) {
              smin = smax = x;
              sany = true;
              continue;
            }
            if (bytewise) {
              if (x < smin) smin = x;
              if (smax < x) smax = x;
              continue;
            }
            if (ord.less(x, smin)) smin = x;
            if (ord.less(smax, x)) smax = x;
          }
          return;
        }
        const uint8_t* src = a.buffers[1]->data() + (a.offset + from) * static_cast<int64_t>(width);
        if (dense && bounds) fixed.add(src, static_cast<size_t>(count));
        for (int64_t k = 0; k < count && (bloom || !dense); ++k) {
          if (!dense && !valid_at(a, from + k)) continue;
          if (!dense && bounds) fixed.add(src + k * static_cast<int64_t>(width), 1);
          if (bloom) bloom->insert_hash(BloomFilter::hash_bytes(std::string_view(reinterpret_cast<const char*>(src) + k * static_cast<int64_t>(width), width)));
        }
      });
      if (bounds) {
        if (binary) {
          if (sany) info.mm = MinMax{std::string(smin), std::string(smax), true};
        } else {
          info.mm = fixed.result();
        }
      }
    }

    plain_page_header(body, rows, info, col, ord, rp, props, header);
    info.offset = static_cast<int64_t>(out.size);
    info.size = static_cast<int32_t>(static_cast<int64_t>(header.size()) + body);
    size_t at = out.own.size();
    out.own.insert(out.own.end(), header.begin(), header.end());
    out.own.insert(out.own.end(), levels.begin(), levels.end());
    out.take_own(at);
    each_piece([&](const arrow::ArrayData& a, int64_t from, int64_t count) {
      const bool dense = a.validity() == nullptr || a.null_count == 0;
      if (binary) {
        const int32_t* off = a.buffers[1]->data_as<int32_t>() + a.offset;
        const uint8_t* data = a.buffers[2] ? a.buffers[2]->data() : nullptr;
        // Long values go out from the array where they are (their lengths are written
        // here): copying text documents into fresh pages cost more than writing them.
        // Short ones are copied with their lengths, the buffer grown once for each run
        // of them up to the next long value.
        size_t start = out.own.size();
        const int64_t end = from + count;
        int64_t k = from;
        while (k < end) {
          size_t need = 0;
          int64_t j = k;
          bool long_value = false;
          for (; j < end; ++j) {
            if (!dense && !valid_at(a, j)) continue;
            const auto len = static_cast<size_t>(off[j + 1] - off[j]);
            need += 4;
            if (len >= kExternalValueBytes) {
              long_value = true;
              break;
            }
            need += len;
          }
          const int64_t stop = long_value ? j + 1 : j;
          const size_t at = out.own.size();
          out.own.resize(at + need);
          uint8_t* dst = out.own.data() + at;
          for (int64_t m = k; m < stop; ++m) {
            if (!dense && !valid_at(a, m)) continue;
            const auto len = static_cast<uint32_t>(off[m + 1] - off[m]);
            std::memcpy(dst, &len, 4);
            dst += 4;
            if (m == j) break;  // the long value: written from the array below
            if (len > 0) std::memcpy(dst, data + off[m], len);
            dst += len;
          }
          if (long_value) {
            out.take_own(start);
            out.add_external(data + off[j], static_cast<size_t>(off[j + 1] - off[j]));
            start = out.own.size();
          }
          k = stop;
        }
        out.take_own(start);
        return;
      }
      const uint8_t* src = a.buffers[1]->data() + (a.offset + from) * static_cast<int64_t>(width);
      if (dense) {
        out.add_external(src, static_cast<size_t>(count) * width);
        return;
      }
      size_t start = out.own.size();
      for (int64_t k = 0; k < count; ++k) {
        if (valid_at(a, from + k)) out.own.insert(out.own.end(), src + k * static_cast<int64_t>(width), src + (k + 1) * static_cast<int64_t>(width));
      }
      out.take_own(start);
    });
    uncompressed_total += static_cast<int64_t>(header.size()) + body;
    res.pages.push_back(std::move(info));
    ++data_pages;
    nvalues += vals;
    row += rows;
  }
  finish_plain_chunk(res, std::move(md), data_pages, uncompressed_total, out.size, n - nvalues, col, rp, props);
  res.bloom = std::move(bloom);
  return res;
}

// A top-level fixed-size list of plain values (a vector column) without null lists or
// items, written without dictionary, compression or bloom filter: its pages are cut
// where encode_chunk cuts them and hold the same bytes, but neither the levels nor the
// values are gathered first. Every page of a given number of rows has the same levels
// (each list's first item at repetition level 0, the others at the list's; every item
// defined), so they are encoded once per page length; the values go out straight from
// the arrays' buffers. Nothing (and no bytes written) when the column is not such.
std::optional<ChunkResult> encode_direct_lists(const LevelWriter& lw, const ColumnDescriptor& col, const SchemaElement& leaf,
                                               const std::vector<const arrow::ArrayData*>& arrays, const ResolvedProps& rp,
                                               const WriterProperties& props, ChunkBytes& out) {
  if (rp.dictionary || rp.codec != CompressionCodec::Uncompressed || rp.bloom || arrays.empty() || lw.path.size() != 2) return std::nullopt;
  const FieldPlan& list = *lw.path[0];
  const FieldPlan& item = *lw.path[1];
  if (list.kind != FieldPlan::Kind::List || item.kind != FieldPlan::Kind::Leaf || col.max_rep <= 0) return std::nullopt;
  const arrow::ArrayData& head = *arrays.front();
  if (head.type->id() != arrow::Type::FixedSizeList || head.children.empty()) return std::nullopt;
  const int64_t len = head.type->list_size();
  const size_t width = direct_width(*head.children[0]);
  if (len <= 0 || width == 0 || static_cast<int32_t>(width) != detail::physical_width(col.physical_type, col.type_length))
    return std::nullopt;
  int64_t n = 0;
  for (const arrow::ArrayData* a : arrays) {
    if (a->type->id() != arrow::Type::FixedSizeList || a->type->list_size() != len || a->children.empty()) return std::nullopt;
    const arrow::ArrayData& items = *a->children[0];
    if (items.type->id() != head.children[0]->type->id() || items.buffers.size() < 2 || !items.buffers[1]) return std::nullopt;
    if (items.length < (a->offset + a->length) * len || !without_nulls(*a, a->offset, a->length) ||
        !without_nulls(items, items.offset + a->offset * len, a->length * len))
      return std::nullopt;
    n += a->length;
  }
  if (n == 0) return std::nullopt;

  ChunkResult res = ordered_result(col, leaf);
  const ValueOrder& ord = res.order;
  const bool bounds = rp.stats != StatisticsLevel::None && ord.order != SortOrder::Unknown;
  const int64_t row_bytes = len * static_cast<int64_t>(width);
  // encode_chunk closes a page before a row once it holds the size limit or the row limit.
  const int64_t limit = props.data_page_size_limit;
  int64_t page_rows = limit > 0 ? limit / row_bytes + (limit % row_bytes != 0) : 1;
  page_rows = std::max<int64_t>(1, std::min(page_rows, props.data_page_row_limit));
  if (page_rows * len > INT32_MAX) page_rows = std::max<int64_t>(1, INT32_MAX / len);

  // The encoded levels of a page of `rows` rows (at most two lengths: full pages and the last).
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> level_bytes;
  auto levels_of = [&](int64_t rows) -> const std::vector<uint8_t>& {
    for (const auto& [r, bytes] : level_bytes) {
      if (r == rows) return bytes;
    }
    std::vector<int16_t> levels(static_cast<size_t>(rows * len), list.rep);
    std::vector<uint8_t> bytes;
    for (int64_t r = 0; r < rows; ++r) levels[static_cast<size_t>(r * len)] = 0;
    encode_levels(levels, col.max_rep, bytes);
    if (col.max_def > 0) {
      std::fill(levels.begin(), levels.end(), item.def);
      encode_levels(levels, col.max_def, bytes);
    }
    return level_bytes.emplace_back(rows, std::move(bytes)).second;
  };
  {
    const size_t pages = static_cast<size_t>(n / page_rows) + 2;
    out.own.reserve(pages * (64 + levels_of(std::min(page_rows, n)).size()) + 256);
  }

  ColumnMetaData md = chunk_metadata(col, rp, n * len);
  int64_t uncompressed_total = 0;
  std::vector<uint8_t> header;
  size_t ai = 0;    // array of the cursor
  int64_t i = 0;    // row within it
  int64_t row = 0;  // rows before the page
  int data_pages = 0;
  while (row < n) {
    const int64_t rows = std::min(page_rows, n - row);
    const std::vector<uint8_t>& levels = levels_of(rows);
    const int64_t body = static_cast<int64_t>(levels.size()) + rows * row_bytes;
    if (body > INT32_MAX) throw_parquet("page of {} bytes is too large", body);
    // The page's values, array piece by array piece (the cursor moves on).
    struct Piece {
      const uint8_t* src;
      size_t bytes;
    };
    Piece pieces[8];
    std::vector<Piece> more;
    size_t count = 0;
    for (int64_t left = rows; left > 0;) {
      const arrow::ArrayData& a = *arrays[ai];
      const int64_t take = std::min(left, a.length - i);
      const arrow::ArrayData& items = *a.children[0];
      const Piece p{items.buffers[1]->data() + (items.offset + (a.offset + i) * len) * static_cast<int64_t>(width),
                    static_cast<size_t>(take * row_bytes)};
      if (count < 8) pieces[count] = p;
      else more.push_back(p);
      ++count;
      left -= take;
      i += take;
      if (i == a.length) ++ai, i = 0;
    }
    auto each_piece = [&](auto&& fn) {
      for (size_t k = 0; k < count; ++k) fn(k < 8 ? pieces[k] : more[k - 8]);
    };
    PageInfo info;
    info.first_row = row;
    info.nulls = 0;
    info.all_null = false;
    if (bounds) {
      FixedBounds fixed{.ord = ord};
      each_piece([&](const Piece& p) { fixed.add(p.src, p.bytes / width); });
      info.mm = fixed.result();
    }
    plain_page_header(body, rows * len, info, col, ord, rp, props, header);
    info.offset = static_cast<int64_t>(out.size);
    info.size = static_cast<int32_t>(static_cast<int64_t>(header.size()) + body);
    const size_t at = out.own.size();
    out.own.insert(out.own.end(), header.begin(), header.end());
    out.own.insert(out.own.end(), levels.begin(), levels.end());
    out.take_own(at);
    each_piece([&](const Piece& p) { out.add_external(p.src, p.bytes); });
    uncompressed_total += static_cast<int64_t>(header.size()) + body;
    res.pages.push_back(std::move(info));
    ++data_pages;
    row += rows;
  }
  finish_plain_chunk(res, std::move(md), data_pages, uncompressed_total, out.size, 0, col, rp, props);
  return res;
}

BoundaryOrder boundary_order(const std::vector<PageInfo>& pages, const ValueOrder& ord) {
  bool asc = true, desc = true;
  const PageInfo* prev = nullptr;
  for (const PageInfo& p : pages) {
    if (!p.mm.valid) continue;
    if (prev) {
      if (ord.less(p.mm.min, prev->mm.min) || ord.less(p.mm.max, prev->mm.max)) asc = false;
      if (ord.less(prev->mm.min, p.mm.min) || ord.less(prev->mm.max, p.mm.max)) desc = false;
    }
    prev = &p;
  }
  if (asc) return BoundaryOrder::Ascending;
  if (desc) return BoundaryOrder::Descending;
  return BoundaryOrder::Unordered;
}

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
      ChunkResult r = encode_chunk(col, leaf, ld, column_props[static_cast<size_t>(c)], props, out.own);
      out.take_own(0);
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

void OutputStream::write_runs(const std::vector<std::vector<std::span<const uint8_t>>>& runs) {
  for (const auto& run : runs) {
    for (const auto& piece : run) write(piece.data(), piece.size());
  }
}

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
