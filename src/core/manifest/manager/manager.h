#pragma once

// The manager of a table's manifest directory "_manifest": version files
// "v<N>.json", manifest lists and manifest files in JSON or in the Iceberg Avro
// layout. Loads go through the process-wide version, manifest and manifest-list
// caches, whose keys begin with the table URI.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/metadata/manifest.h"
#include "core/metadata/manifest_list.h"
#include "platform/object_store/path.h"

namespace object_store {
class ObjectStore;
}

namespace vedirivire::core::manifest::manager {

// One loaded version: its number, its manifest and its resolved entries.
struct ManifestSnapshot {
  std::uint64_t version = 0;
  metadata::Manifest manifest;
  std::vector<metadata::ManifestEntry> entries;
};

// The read of one manifest file of a manifest list.
struct ManifestReadRequest {
  std::string location;  // object path text of the file
  std::string table_uri;
  metadata::PartitionSpec partition_spec;
  std::optional<metadata::Schema> schema;
  std::shared_ptr<object_store::ObjectStore> store;
};

// The number named by a version file name: "v", an optional "+", decimal digits
// that fit 64 bits, ".json".
std::optional<std::uint64_t> parse_version_file_name(std::string_view name);

class ManifestManager {
 public:
  // `prefix` is the table's path inside `store` (empty when the store is rooted at
  // the table); trailing "/" are dropped from `table_uri`.
  ManifestManager(std::shared_ptr<object_store::ObjectStore> store, std::string_view prefix,
                  std::string_view table_uri);

  const object_store::Path& manifest_dir() const { return manifest_dir_; }
  const std::string& table_uri() const { return table_uri_; }
  const std::shared_ptr<object_store::ObjectStore>& store() const { return store_; }
  // The location the table had when a manifest the list names as `listed` was
  // written, when that is not the table's location now (the table was copied or
  // moved since: the list names that location's manifests); empty otherwise.
  std::string written_root(std::string_view listed) const;

  // Whether any object lies under the manifest directory.
  bool has_manifests() const;

  // The newest version and its number; version 0 with a new empty manifest when
  // the table has none.
  std::pair<metadata::Manifest, std::uint64_t> load_latest() const;
  // The newest version with its resolved entries.
  ManifestSnapshot latest() const;
  // Version `version` from "v<version>.json".
  metadata::Manifest load_version(std::uint64_t version) const;
  // The entries of the manifest list named (by its file name) in this directory.
  std::vector<metadata::ManifestListEntry> load_manifest_list(std::string_view manifest_list_path) const;
  // The version's entries from its manifest files and its own list, one per data
  // file path (in path order), each with the delete files that apply to it.
  std::vector<metadata::ManifestEntry> load_entries(const metadata::Manifest& manifest) const;
  // The same entries, shared with the cached manifest files where they are read as
  // stored (copied only where this load changes them).
  using EntryPtr = std::shared_ptr<const metadata::ManifestEntry>;
  std::vector<EntryPtr> load_live_entries(const metadata::Manifest& manifest) const;
  // The newest version and the versions it follows, newest first; the walk stops
  // (with a warning) at the first version that cannot be loaded.
  std::vector<metadata::Manifest> load_history() const;

  // Each file's manifest, shared with the manifest cache: those the cache holds are
  // taken from it, the others are read all at once. The first failure is thrown.
  static std::vector<std::shared_ptr<const metadata::Manifest>> read_manifest_files(
      std::vector<ManifestReadRequest> requests);
  static std::shared_ptr<const metadata::Manifest> read_manifest_file(const ManifestReadRequest& request);
  static std::shared_ptr<const metadata::Manifest> read_avro_manifest_file(std::string_view location,
                                                                           const std::string& table_uri,
                                                                           const metadata::PartitionSpec& spec,
                                                                           const metadata::Schema& schema,
                                                                           object_store::ObjectStore& store);
  static std::shared_ptr<const metadata::Manifest> read_json_manifest_file(std::string_view location,
                                                                           const std::string& table_uri,
                                                                           object_store::ObjectStore& store);

  // The newest version for a writer to build on. As load_latest, except that a
  // version this process published (see note_published) and whose number is no
  // longer cached is confirmed by two existence checks, its file and none of the
  // next number, instead of a listing of the directory, which stats every file in
  // it and grows with every commit. Writers publish versions one number after the
  // newest, create-only, so another writer's commit shows as that next file. The
  // number so confirmed is not cached for readers; load_latest confirms the number
  // of its last listing the same way for a while when its cached number runs out.
  std::pair<metadata::Manifest, std::uint64_t> load_latest_to_write() const;
  // Records that this process published `version` of the table through this store.
  void note_published(std::uint64_t version) const;

  // The table directory as the manager found it when made (see
  // base::DirIdentity::text); empty for a remote table or one without a directory.
  const std::string& identity() const { return identity_; }
  // Fails, before a version is written, when the table directory is no longer the
  // one the manager found (another process dropped the table, or dropped it and
  // created it again): the version would land on a table that is not this one's.
  void check_same_table() const;

  // Cache keys.
  std::string latest_version_key() const;
  std::string version_key(std::uint64_t version) const;
  object_store::Path version_path(std::uint64_t version) const;

 private:
  object_store::Path manifest_dir_;
  std::string table_uri_;
  std::string local_dir_;  // the table's directory, for a local table
  std::string identity_;
  std::string cache_base_;  // the table URI with the identity: where cache keys begin
  std::shared_ptr<object_store::ObjectStore> store_;
};

}  // namespace vedirivire::core::manifest::manager

namespace vedirivire::core::manifest {
using manager::ManifestManager;
using manager::ManifestSnapshot;
}  // namespace vedirivire::core::manifest
