#pragma once

// Publication of a committed manifest version as a snapshot of the table's Iceberg
// metadata ("metadata/v<N>.metadata.json" and "metadata/version-hint.text" under the
// table's own location), and its report to the REST catalog the table is bound to.
//
// Publications are optimistic: each reads the newest metadata file (following the
// hint and any newer file beside it), adds its snapshot on top and writes the next
// number create-only; a lost race reads again. So overlapping publications never
// drop each other's snapshots, never replace a metadata file and never move the
// hint back. A version older than the current snapshot adds nothing: manifest
// versions are cumulative, so the newer snapshot already holds its rows.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/metadata/manifest.h"
#include "platform/json/json.h"

namespace object_store {
class ObjectStore;
}

namespace vedirivire::core::table {

class Table;

struct SnapshotPublication {
  metadata::Manifest committed;
  std::string operation;  // "append" or "delete"
  std::optional<std::int64_t> added_rows;
  std::optional<std::int64_t> first_row_id;
  // Without metadata yet: start the table's metadata (flushes) or publish nothing.
  bool create_if_missing = true;
  // The location as the table's creation was given it, when the committed version
  // created the table: the metadata started for it names the table so, as the
  // creation's own metadata would.
  std::optional<std::string> created_at;
};

// Reads the table's newest Iceberg metadata (the file the version hint names and any
// newer one beside it) and throws the damage (see table/base/damage.h) of the first
// that cannot be read; nothing when the table has no metadata yet. A writer calls it
// before its commit point, so that a publication after the commit has a readable base.
void check_table_metadata(const std::shared_ptr<object_store::ObjectStore>& store, const std::string& location);
void check_table_metadata(const Table& table);

// Removes from the table's Iceberg metadata its snapshots older than manifest version
// `keep_from` (snapshot ids are version numbers), but the current one and those a
// reader of this process holds, as the next metadata file (reported to the REST
// catalog the table is bound to), so that it names no version a vacuum from
// `keep_from` deletes. `newest` gives the table's properties. Returns how many went;
// without metadata, or with no snapshot that old, nothing is written.
std::size_t expire_published_snapshots(const Table& table, const metadata::Manifest& newest, std::uint64_t keep_from);

// Publishes the snapshot; returns the metadata file's path (relative to the table)
// or nullopt when nothing was written. Store and parse failures are thrown; a table
// whose metadata exists but cannot be read is never started over.
std::optional<std::string> publish_snapshot(const Table& table, const SnapshotPublication& publication);

}  // namespace vedirivire::core::table
