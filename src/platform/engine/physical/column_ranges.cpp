/*
 * Keeps the smallest and largest value of registered columns so that they can be looked up without
 * a new scan. register_batches computes and stores the ranges by array address, find reads them
 * under a shared lock, and unregister_batches drops them. Each registration needs one matching
 * unregistration with the same arrays, made while those arrays are still alive.
 */
#include "platform/engine/physical/column_ranges.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>

#include "platform/arrow/bit_util.h"
#include "platform/engine/physical/kernels.h"

namespace engine::column_ranges {

namespace {

struct Entry {
  Range range;
  // Counts registrations, not batches lists: a column that occurs twice in one call adds two, and
  // unregistering that list takes both away.
  size_t holders = 0;
};

struct Registry {
  std::shared_mutex mu;
  // Keyed by the array object: an entry lives only while a holder keeps the array
  // alive, so its address is not reused meanwhile.
  std::unordered_map<const arrow::Array*, Entry> entries;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: tables may outlive static destruction order
  return *r;
}

template <class T>
std::optional<Range> range_of(const arrow::Array& a) {
  Range r;
  r.floating = std::is_floating_point_v<T>;
  const auto& d = *a.data();
  if (d.buffers.size() < 2 || !d.buffers[1]) return std::nullopt;
  // The values start at the array's offset: a slice of 4-byte values with offset 3 begins 12 bytes
  // into the buffer.
  const uint8_t* base = d.buffers[1]->data() + sizeof(T) * static_cast<size_t>(d.offset);
  const uint8_t* valid = a.null_count() > 0 ? d.validity() : nullptr;
  T lo{}, hi{};
  for (int64_t i = 0; i < d.length; ++i) {
    if (valid && !arrow::bit_util::get_bit(valid, d.offset + i)) continue;
    T v;
    std::memcpy(&v, base + sizeof(T) * static_cast<size_t>(i), sizeof(T));
    if constexpr (std::is_floating_point_v<T>) {
      // NaN compares false with everything, so a range would silently leave it out; the column
      // gets no range instead.
      if (std::isnan(v)) return std::nullopt;
    }
    // When the column is empty or all null, `any` stays false and the bounds are just zeros, not
    // values found.
    if (!r.any) {
      lo = hi = v;
      r.any = true;
    } else {
      if (v < lo) lo = v;
      if (hi < v) hi = v;
    }
  }
  if constexpr (std::is_floating_point_v<T>) {
    r.fmin = static_cast<double>(lo);
    r.fmax = static_cast<double>(hi);
  } else {
    r.imin = static_cast<arrow::Int128>(lo);
    r.imax = static_cast<arrow::Int128>(hi);
  }
  return r;
}

}  // namespace

std::optional<Range> compute(const arrow::Array& column) {
  return kernels::visit_fixed(column.type_id(), [&]<class T>() -> std::optional<Range> {
    if constexpr (std::is_void_v<T> || std::is_same_v<T, bool>) {
      return std::nullopt;
    } else {
      return range_of<T>(column);
    }
  });
}

void register_batches(const std::vector<arrow::RecordBatchPtr>& batches) {
  // The ranges are found outside the lock: a column held twice is scanned twice.
  std::vector<std::pair<const arrow::Array*, std::optional<Range>>> found;
  for (const auto& b : batches) {
    if (!b) continue;
    for (const auto& c : b->columns()) found.emplace_back(c.get(), compute(*c));
  }
  auto& reg = registry();
  std::unique_lock l(reg.mu);
  for (auto& [a, r] : found) {
    // Columns without a range get no entry, which is why unregistering skips arrays it does not
    // find.
    if (!r) continue;
    auto& e = reg.entries[a];
    e.range = *r;
    ++e.holders;
  }
}

void unregister_batches(const std::vector<arrow::RecordBatchPtr>& batches) {
  auto& reg = registry();
  std::unique_lock l(reg.mu);
  for (const auto& b : batches) {
    if (!b) continue;
    for (const auto& c : b->columns()) {
      auto it = reg.entries.find(c.get());
      if (it == reg.entries.end()) continue;
      if (--it->second.holders == 0) reg.entries.erase(it);
    }
  }
}

std::optional<Range> find(const arrow::Array* column) {
  auto& reg = registry();
  std::shared_lock l(reg.mu);
  auto it = reg.entries.find(column);
  if (it == reg.entries.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released and the entry is erased.
  return it->second.range;
}

}  // namespace engine::column_ranges
