#include "telemetry/registry.h"

#include <bit>
#include <cmath>

#include "platform/base/error.h"

namespace vedirivire::telemetry {
namespace {

bool valid_name(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

MetricKind kind_of(const MetricHandle& h) { return static_cast<MetricKind>(h.index()); }

}  // namespace

Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    if (!std::isfinite(bounds_[i]) || (i > 0 && !(bounds_[i - 1] < bounds_[i]))) {
      base::fail("Histogram bucket bounds must be finite and strictly increasing");
    }
  }
  buckets_ = std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1);
}

void Histogram::observe(double value) {
  std::size_t i = 0;
  while (i < bounds_.size() && !(value <= bounds_[i])) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  std::uint64_t old_bits = sum_bits_.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t new_bits = std::bit_cast<std::uint64_t>(std::bit_cast<double>(old_bits) + value);
    if (sum_bits_.compare_exchange_weak(old_bits, new_bits, std::memory_order_relaxed)) break;
  }
  count_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<std::uint64_t> Histogram::bucket_counts() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = buckets_[i].load(std::memory_order_relaxed);
  return out;
}

double Histogram::sum() const { return std::bit_cast<double>(sum_bits_.load(std::memory_order_relaxed)); }

void Registry::register_metric(MetricDesc desc, MetricHandle handle) {
  if (!valid_name(desc.name)) base::fail("Invalid metric name '{}'", desc.name);
  if (kind_of(handle) != desc.kind) base::fail("Metric '{}' registered with a handle of another kind", desc.name);
  const bool family = desc.kind == MetricKind::CounterVec || desc.kind == MetricKind::HistogramVec;
  if (family != desc.label.has_value() || (desc.label && !valid_name(*desc.label))) {
    base::fail("Metric '{}' has an invalid label", desc.name);
  }
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.desc.name == desc.name) base::fail("Metric '{}' is already registered", desc.name);
  }
  entries_.push_back({std::move(desc), std::move(handle)});
}

std::vector<MetricDesc> Registry::list() const {
  std::lock_guard lock(mutex_);
  std::vector<MetricDesc> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.desc);
  return out;
}

std::optional<MetricHandle> Registry::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.desc.name == name) return e.handle;
  }
  return std::nullopt;
}

Registry& default_registry() {
  static Registry& registry = *new Registry();
  return registry;
}

}  // namespace vedirivire::telemetry
