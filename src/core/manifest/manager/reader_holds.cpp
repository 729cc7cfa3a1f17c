#include "core/manifest/manager/reader_holds.h"

#include <map>
#include <mutex>
#include <unordered_map>

namespace vedirivire::core::manifest {
namespace {

struct Registry {
  std::mutex mu;
  // Table location (no trailing '/') -> held version -> number of holds.
  std::unordered_map<std::string, std::map<std::uint64_t, std::size_t>> held;
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every hold released at exit
  return *r;
}

std::string key_of(std::string_view location) {
  while (!location.empty() && location.back() == '/') location.remove_suffix(1);
  return std::string(location);
}

}  // namespace

VersionHold hold_version(std::string_view table_location, std::uint64_t version) {
  std::string key = key_of(table_location);
  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    ++r.held[key][version];
  }
  // The deleter releases the hold; the pointer itself is never read.
  return VersionHold(&r, [key = std::move(key), version](const void*) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto table = r.held.find(key);
    if (table == r.held.end()) return;
    auto it = table->second.find(version);
    if (it != table->second.end() && --it->second == 0) table->second.erase(it);
    if (table->second.empty()) r.held.erase(table);
  });
}

std::optional<std::uint64_t> oldest_held_version(std::string_view table_location) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto table = r.held.find(key_of(table_location));
  if (table == r.held.end() || table->second.empty()) return std::nullopt;
  return table->second.begin()->first;
}

bool version_held(std::string_view table_location, std::uint64_t version) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto table = r.held.find(key_of(table_location));
  return table != r.held.end() && table->second.contains(version);
}

}  // namespace vedirivire::core::manifest
