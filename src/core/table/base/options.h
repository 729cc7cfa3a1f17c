#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/wal/durability.h"

namespace vedirivire::core::table {

class TableBuilder;

// The options of one table taken from the environment when it is opened or created;
// fixed from then on.
struct TableOptions {
  // ROZU_WAL_DURABILITY, else ROZU_SEARCH_WAL_DURABILITY: "async" in any case gives
  // Async, anything else Sync.
  wal::WalDurability wal_durability = wal::WalDurability::Sync;
  // ROZU_STREAMING_FLUSH_INTERVAL_SECS: the period of the table's streaming flush
  // task; absent, no such task runs.
  std::optional<std::chrono::duration<std::uint64_t>> streaming_flush_interval;
  // ROZU_MAX_INGEST_RAM_GB, in GB of 10^9 bytes; always set by from_env.
  std::optional<double> max_ingest_ram_gb;

  // The ingest RAM limit in bytes (max_ingest_ram_gb x 10^9, truncated and saturated).
  std::optional<std::uint64_t> max_ingest_ram_bytes() const;

  // A new builder for the table at `location` holding the options read from the
  // environment; the builder's other settings start unset. Defined with the builder
  // (open/builder.cpp), which links the table's opening road.
  static TableBuilder from_env(std::string location);

  // The options alone, read from the environment; `cgroup_limit` stands in for the
  // process memory limit (tests pass their own).
  static TableOptions read_env(std::optional<std::uint64_t> cgroup_limit);
};

}  // namespace vedirivire::core::table
