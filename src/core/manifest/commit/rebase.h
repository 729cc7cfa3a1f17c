#pragma once

// Applying a change set to the newest version: pure functions over manifest records.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/manifest/commit/change_set.h"
#include "core/metadata/manifest.h"

namespace vedirivire::core::manifest::manager::commit {

struct Rebased {
  // The live entries of the next version, in no defined order.
  std::vector<metadata::ManifestEntry> entries;
  // The version's delete-file list: the newest version's (new delete files live on
  // their entries only).
  std::vector<metadata::DeleteFile> delete_files;
  // Nothing removed or replaced (entries and new delete files added only): the newest
  // manifest list can be extended.
  bool append_only = false;
  // `entries` holds only the change's added entries, not every live one: the change
  // only adds data files that are not live, and the newest list is extended.
  bool only_added = false;
};

// The change set applied to version `version` (`base` and its live entries). nullopt
// when a change set with discard_if_inputs_missing finds an input gone. Throws the
// precondition error when require_live_inputs finds one gone.
std::optional<Rebased> rebase(std::uint64_t version, const metadata::Manifest& base,
                              std::vector<metadata::ManifestEntry> live, const ManifestCommit& change);

// The record of version `version` + 1 built on `base`: metadata from the change set
// where it gives it, else from `base`; no inline entries.
metadata::Manifest build_next_manifest(std::uint64_t version, const metadata::Manifest& base,
                                       const ManifestCommit& change, std::vector<metadata::DeleteFile> delete_files,
                                       std::optional<std::string> manifest_list_path);

}  // namespace vedirivire::core::manifest::manager::commit
