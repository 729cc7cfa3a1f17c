// Bounds of written values: per page and chunk, truncated, and the page index's order.

#include <cmath>
#include <cstring>

#include "platform/parquet/error.h"
#include "platform/parquet/writer_internal.h"

namespace parquet::writer_detail {

namespace {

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

}  // namespace

void FixedBounds::add(const uint8_t* p, size_t count) {
  const bool u = ord.order == SortOrder::Unsigned;
  switch (ord.type) {
    case Type::Int32: return u ? fold_bounds(p, count, any, u32[0], u32[1]) : fold_bounds(p, count, any, i32[0], i32[1]);
    case Type::Int64: return u ? fold_bounds(p, count, any, u64[0], u64[1]) : fold_bounds(p, count, any, i64[0], i64[1]);
    case Type::Float: return fold_bounds(p, count, any, f[0], f[1]);
    case Type::Double: return fold_bounds(p, count, any, d[0], d[1]);
    default: throw_parquet("internal error: no bounds for this type");
  }
}

MinMax FixedBounds::result() const {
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
  r.min = ord.bound(mn);
  r.max = ord.bound(mx);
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

ValueOrder value_order(const ColumnDescriptor& col, const SchemaElement& leaf, size_t truncate) {
  ValueOrder ord{col.physical_type, sort_order_of(leaf)};
  ord.float16 = leaf.logical_type && leaf.logical_type->kind == LogicalType::Kind::Float16;
  ord.decimal = (leaf.logical_type && leaf.logical_type->kind == LogicalType::Kind::Decimal) ||
                (leaf.converted_type && *leaf.converted_type == ConvertedType::Decimal);
  ord.utf8 = (leaf.logical_type && (leaf.logical_type->kind == LogicalType::Kind::String || leaf.logical_type->kind == LogicalType::Kind::Json ||
                                     leaf.logical_type->kind == LogicalType::Kind::Enum)) ||
             (leaf.converted_type && *leaf.converted_type == ConvertedType::Utf8);
  // Bytewise-ordered bounds compare, and truncate, the same on their first truncate + 1
  // bytes: two bounds that share them are cut to one text.
  if (ord.type == Type::ByteArray && ord.order == SortOrder::Unsigned && !ord.decimal && truncate > 0 &&
      truncate < SIZE_MAX)
    ord.kept_bound_bytes = truncate + 1;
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

}  // namespace parquet::writer_detail
