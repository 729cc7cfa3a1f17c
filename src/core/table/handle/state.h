#pragma once

// The synchronous entry into table work, and the table's newest manifest.

#include <memory>
#include <type_traits>

#include "core/block_in_place.h"
#include "core/metadata/manifest.h"
#include "platform/runtime/runtime.h"

namespace vedirivire::core::table {
class Table;
}

namespace vedirivire::core::table::state {

// The temporary runtimes of the synchronous table entries.
const DedicatedRuntimeSpec& temporary_runtime_spec();

// Runs `op` to its end and returns its output, blocking the calling thread: inside
// the table's own runtime when it has one, else on the runtime the caller is on or,
// from a plain thread, on a temporary runtime. Work that `op` spawns goes to that
// runtime. On a pool worker the pool keeps its workers meanwhile, so tasks queued
// behind the caller still run.
template <class F>
std::invoke_result_t<F&> run_blocking(const std::shared_ptr<rt::Runtime>& runtime, F&& op) {
  using R = std::invoke_result_t<F&>;
  if (runtime) return block_in_place([&]() -> R { return runtime->block_on(op); });
  return run_with_dedicated_runtime(temporary_runtime_spec(), op);
}

// The table's newest manifest (the empty version-0 manifest when it has none).
metadata::Manifest load_latest_manifest(const Table& table);

}  // namespace vedirivire::core::table::state
