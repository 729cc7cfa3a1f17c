#include "core/table/base/options.h"

#include "core/env.h"

namespace vedirivire::core::table {
namespace {

bool is_async(const std::string& text) {
  if (text.size() != 5) return false;
  static constexpr char kAsync[] = "async";
  for (std::size_t i = 0; i < 5; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kAsync[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> TableOptions::max_ingest_ram_bytes() const {
  if (!max_ingest_ram_gb) return std::nullopt;
  return env::saturating_u64(*max_ingest_ram_gb * 1e9);
}

TableOptions TableOptions::read_env(std::optional<std::uint64_t> cgroup_limit) {
  TableOptions o;
  // A set ROZU_WAL_DURABILITY wins even when empty; the search variant is only the
  // fallback name.
  auto durability = env::var("ROZU_WAL_DURABILITY");
  if (!durability) durability = env::var("ROZU_SEARCH_WAL_DURABILITY");
  o.wal_durability = durability && is_async(*durability) ? wal::WalDurability::Async : wal::WalDurability::Sync;

  if (auto secs = env::unsigned_var("ROZU_STREAMING_FLUSH_INTERVAL_SECS")) {
    o.streaming_flush_interval = std::chrono::duration<std::uint64_t>(*secs);
  }

  if (auto gb = env::positive_decimal_var("ROZU_MAX_INGEST_RAM_GB")) {
    o.max_ingest_ram_gb = *gb;
  } else if (cgroup_limit) {
    o.max_ingest_ram_gb = static_cast<double>(*cgroup_limit) * 0.8 / 1000000000.0;
  } else {
    o.max_ingest_ram_gb = 3.4359738368;  // 80 % of 4 GiB, in GB
  }
  return o;
}

}  // namespace vedirivire::core::table
