#pragma once

// The manifest versions that readers of this process are reading, per table: the
// automatic expiry keeps each held version (its manifest files and every file it
// names) until its last hold goes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vedirivire::core::manifest {

// One reader's hold of one version; the version is held while any copy lives.
using VersionHold = std::shared_ptr<const void>;

// Holds `version` of the table at `table_location` until the result goes.
VersionHold hold_version(std::string_view table_location, std::uint64_t version);

// The oldest version of the table that a reader holds, if any does.
std::optional<std::uint64_t> oldest_held_version(std::string_view table_location);

// Whether a reader holds `version` of the table.
bool version_held(std::string_view table_location, std::uint64_t version);

}  // namespace vedirivire::core::manifest
