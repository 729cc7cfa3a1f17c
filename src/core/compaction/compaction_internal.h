#pragma once

// The steps compaction runs share with the background merges of small segments.

#include <string>
#include <vector>

#include "core/compaction/compaction.h"
#include "core/metadata/manifest.h"

namespace vedirivire::core::manifest::manager {
class ManifestManager;
}

namespace vedirivire::core::compaction::detail {

// The partition of an entry as one text: equal for entries of one partition.
std::string partition_key_of(const metadata::ManifestEntry& e);

// The table's index state as a new segment's build needs it.
void read_index_state(const table::Table& table, CompactionContext& context);

// The storage of the table's location with the table's schema and index state; fails
// when the location reaches other storage than the handle's.
CompactionContext context_of(const table::Table& table, CompactionOptions options);

// Opens the indexes of the segments at `paths` (as the newest version names them)
// into the caches, waiting for them.
void warm_new_segments(const table::Table& table, const manifest::manager::ManifestManager& manager,
                       const std::vector<std::string>& paths);

// Publishes the Iceberg snapshot of a committed swap of segments ("replace", no rows
// added); a failure is logged with `what` (the kind of rewrite) and not thrown.
void publish_replace_snapshot(const table::Table& table, const metadata::Manifest& committed, const char* what);

// Removes the files of segments that no version names (best effort: a file left
// behind is never read, and vacuum removes it).
void remove_unnamed(const table::Table& table, const std::vector<metadata::ManifestEntry>& entries);

}  // namespace vedirivire::core::compaction::detail
