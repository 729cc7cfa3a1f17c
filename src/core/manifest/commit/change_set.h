#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/metadata/manifest.h"

namespace vedirivire::core::manifest::manager::commit {

// A delete file for one data file, attached only while that file is live.
struct DeleteAttachment {
  std::string data_file_path;
  metadata::DeleteFile delete_file;
};

// The change set of one commit. It carries no base version: every attempt applies it
// to whatever version is newest then, so a writer never re-adds what it read.
//
//   flush           adds new data files; property "vedirivire.committed_wal_tx"
//   compaction      adds the compacted files, removes the inputs, sets all three flags
//   delete by filter  attaches its delete files to the data files it hit
//   truncation      removes every data file it saw
//   index attach    removes a segment's entry and adds it again with its index files
struct ManifestCommit {
  std::vector<metadata::ManifestEntry> added_entries;
  std::vector<std::string> removed_paths;
  std::vector<DeleteAttachment> delete_attachments;

  std::optional<std::vector<metadata::Schema>> schemas;
  std::optional<std::vector<metadata::PartitionSpec>> partition_specs;
  std::optional<std::vector<std::string>> removed_properties;
  std::optional<std::vector<metadata::SortOrder>> sort_orders;
  std::optional<std::int32_t> current_schema_id;
  std::optional<std::int32_t> default_spec_id;
  std::optional<std::int32_t> default_sort_order_id;
  std::optional<std::int32_t> last_column_id;
  std::optional<std::int32_t> format_version;
  std::optional<std::unordered_map<std::string, std::string>> property_updates;

  // Delete files to drop from the version and from every entry: those that name only
  // data files this change removes (a rewrite that applied them).
  std::vector<std::string> removed_delete_files;

  // A removal whose file is gone fails the commit (unless tolerated).
  bool require_live_inputs = false;
  // A removal whose file is gone is skipped and counted; wins over require_live_inputs.
  bool tolerate_missing_removals = false;
  // When any removal's file is gone the whole change set is abandoned.
  bool discard_if_inputs_missing = false;
  // Checked first on each attempt against the version it would build on (its number
  // and live entries): false abandons the change set as an input gone does under
  // discard_if_inputs_missing. For rewrites that are right only while what they read
  // is still current (a delete attached meanwhile, a file added that may hold a key).
  std::function<bool(std::uint64_t version, const std::vector<metadata::ManifestEntry>& live)> still_valid;
  // Runs first on each attempt, given the version it builds on (its number and
  // record), before anything is written for it: a throw ends the commit with nothing
  // published. For a write whose own checks read an older version (its keys against
  // the rows stored then), to look at what came in since.
  std::function<void(std::uint64_t version, const metadata::Manifest& base)> check_base;
  // Runs last on each attempt's new version, given the version it is built on: for
  // values that depend on what the newest version holds (run again after a rebase).
  std::function<void(const metadata::Manifest& base, metadata::Manifest& next)> finish_version;
  // Runs on each attempt right before its version file is written: waits for files
  // the change names that are still being stored beside the commit's own (a failure
  // ends the commit with nothing published).
  std::function<void()> before_publish;
  // The version file's own directory entry is left to the store's next write that is
  // not deferred (PutOptions::defer_entry_sync; the files it names are synced before
  // it is placed): for a caller that makes such a write (the Iceberg publication's
  // hint) or syncs the deferred entries before the commit counts as done.
  bool defer_version_entry = false;
  // The first version a table's creation would write (its schema, column ids and
  // key, no entries): the commit then creates the table with its change in one
  // version, version 1 built on this one, written create-only and never rebased. A
  // table already at the location fails it ("Table already exists at ...").
  std::optional<metadata::Manifest> creates;
};

}  // namespace vedirivire::core::manifest::manager::commit
