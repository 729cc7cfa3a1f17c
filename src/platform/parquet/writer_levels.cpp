// Levels and values of a leaf column from Arrow arrays: the general walk and the
// bulk roads of columns that need no walk.

#include <cstring>

#include "platform/parquet/error.h"
#include "platform/parquet/writer_internal.h"

namespace parquet::writer_detail {

namespace {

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

}  // namespace

void LevelWriter::walk(size_t d, const arrow::ArrayData& a, int64_t i, int16_t rep) {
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

}  // namespace parquet::writer_detail
