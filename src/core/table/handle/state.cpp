/*
 * Gives synchronous table calls one shared description of their temporary runtime, and reads a
 * table's newest manifest through a manager made for that single call.
 */
#include "core/table/handle/state.h"

#include "core/manifest/manager/manager.h"
#include "core/table/handle/mod.h"

namespace vedirivire::core::table::state {

const DedicatedRuntimeSpec& temporary_runtime_spec() {
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const DedicatedRuntimeSpec spec{
      "failed to build a temporary runtime for a synchronous table API: ",
      "the thread running a synchronous table API panicked",
      BridgeFailure::Error,
      &build_dedicated_runtime,
  };
  return spec;
}

metadata::Manifest load_latest_manifest(const Table& table) {
  manifest::ManifestManager manager(table.store(), "", table.location());
  return manager.load_latest().first;
}

}  // namespace vedirivire::core::table::state
