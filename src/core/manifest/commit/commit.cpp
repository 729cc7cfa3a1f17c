#include "core/manifest/commit/commit.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/cache/caches.h"
#include "core/iceberg/schema.h"
#include "core/iceberg/writer.h"
#include "core/json/conventions.h"
#include "core/json/manifest.h"
#include "core/manifest/commit/counters.h"
#include "core/manifest/commit/rebase.h"
#include "core/manifest/commit/settings.h"
#include "core/manifest/manager/iceberg_avro.h"
#include "core/table/base/paths.h"
#include "platform/base/error.h"
#include "platform/base/location.h"
#include "platform/base/log.h"
#include "platform/base/random.h"
#include "platform/base/uuid.h"
#include "platform/json/json.h"
#include "platform/object_store/object_store.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace vedirivire::core::manifest::manager::commit {

namespace os = object_store;
namespace iw = iceberg::writer;

namespace {

constexpr std::string_view kTarget = "zirodovodora::core::manifest::manager::commit";
constexpr std::string_view kCatalogTarget = "zirodovodora::core::table::catalog";

void wait_ms(const CommitEnv& env, std::int64_t ms) {
  if (env.sleep) {
    env.sleep(std::chrono::milliseconds(ms));
  } else {
    rt::sleep(std::chrono::milliseconds(ms));
  }
}

std::uint64_t random_u64(const CommitEnv& env) { return env.random ? env.random() : base::thread_rng().next_u64(); }

std::chrono::system_clock::time_point now(const CommitEnv& env) {
  return env.now ? env.now() : std::chrono::system_clock::now();
}

std::string_view file_name_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A data-file path as Iceberg readers need it: relative paths joined to the table.
std::string full_location(const std::string& table_uri, const std::string& path) {
  if (base::Location(path).is_absolute()) return path;
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return fmt::format("{}/{}", table_uri, rest);
}

// Writes the version file create-only. False when another writer has it; any other
// failure is thrown as it came.
bool publish(const ManifestManager& manager, std::uint64_t version, const metadata::Manifest& manifest,
             bool defer_entry = false) {
  std::string text = json::to_json_pretty(manifest);
  os::PutOptions options;
  options.mode = os::PutMode::create();
  options.defer_entry_sync = defer_entry;
  options.sync_earlier_entries = defer_entry;
  manager.check_same_table();
  try {
    manager.store()->put_opts(manager.version_path(version), os::Bytes(std::move(text)), options);
    return true;
  } catch (const base::Error& e) {
    const auto* store_error = e.find<os::StoreError>();
    if (store_error != nullptr && is_write_conflict(*store_error)) return false;
    throw;
  }
}

void remember_published(const ManifestManager& manager, std::uint64_t version, const metadata::Manifest& manifest) {
  cache::manifest_cache().insert(manager.version_key(version), std::make_shared<const metadata::Manifest>(manifest));
  manager.note_published(version);
  cache::latest_version_cache().invalidate(manager.latest_version_key());
}

// After a lost race the cached newest number is known to be stale; without dropping
// it, every attempt within its lifetime would load the same version and lose again.
void forget_latest(const ManifestManager& manager) {
  cache::latest_version_cache().invalidate(manager.latest_version_key());
}

// Commits of one table within this process take turns: of two that load the same
// version, the loser would wait a randomised back-off and build its version again,
// and a flush and the index attach of the segment before it meet on every statement.
// Writers in other processes still meet at the create-only write. The wait lets the
// pool start another worker, as this thread may hold one. A commit made from inside
// another on the same thread (a store's hook standing in for another writer) goes on.
// A table's turn lives while a commit holds or waits for it (`users`), so the map
// keeps no entry for a dropped or idle table; a waiter counts as a user before it
// waits, hence a turn is never dropped while anyone can still take it.
struct TableTurn {
  std::recursive_mutex mutex;
  std::size_t users = 0;
};

struct TableTurns {
  std::mutex lock;
  std::unordered_map<std::string, std::unique_ptr<TableTurn>> turns;
};

TableTurns& table_turns() {
  static TableTurns* turns = new TableTurns;  // used until exit, by any thread
  return *turns;
}

// A held turn; unlock() (or the end of its life) gives it up.
class CommitTurn {
 public:
  CommitTurn(std::string key, TableTurn* turn) : key_(std::move(key)), turn_(turn) {}
  CommitTurn(CommitTurn&& o) noexcept : key_(std::move(o.key_)), turn_(std::exchange(o.turn_, nullptr)) {}
  CommitTurn(const CommitTurn&) = delete;
  CommitTurn& operator=(const CommitTurn&) = delete;
  CommitTurn& operator=(CommitTurn&&) = delete;
  ~CommitTurn() { unlock(); }

  void unlock() {
    if (turn_ == nullptr) return;
    turn_->mutex.unlock();
    leave(key_, std::exchange(turn_, nullptr));
  }

  static void leave(const std::string& key, TableTurn* turn) {
    TableTurns& all = table_turns();
    std::lock_guard lock(all.lock);
    if (--turn->users == 0) all.turns.erase(key);
  }

 private:
  std::string key_;
  TableTurn* turn_;
};

CommitTurn take_commit_turn(const ManifestManager& manager) {
  std::string key = manager.latest_version_key();
  TableTurns& all = table_turns();
  TableTurn* turn = nullptr;
  {
    std::lock_guard lock(all.lock);
    auto& slot = all.turns[key];
    if (!slot) slot = std::make_unique<TableTurn>();
    ++slot->users;
    turn = slot.get();
  }
  try {
    rt::BlockingRegion region;
    turn->mutex.lock();
  } catch (...) {
    CommitTurn::leave(key, turn);
    throw;
  }
  return CommitTurn(std::move(key), turn);
}

}  // namespace

std::size_t commit_turn_tables() {
  TableTurns& all = table_turns();
  std::lock_guard lock(all.lock);
  return all.turns.size();
}

namespace {

struct FileInfo {
  std::int64_t sequence_number = 0;
  std::int64_t snapshot_id = 0;
};

// What the newest manifest list records of each file: data files by path and delete
// files by identity (paths relative to the table where they lie in it), with the
// sequence number and snapshot each was added with.
struct ListedFiles {
  std::unordered_map<std::string, FileInfo> data;
  std::unordered_map<std::string, FileInfo> deletes;
};

ListedFiles read_listed_files(const ManifestManager& manager, const std::vector<metadata::ManifestListEntry>& list,
                              bool with_data) {
  ListedFiles out;
  for (const auto& item : list) {
    if (item.content == 0 && !with_data) continue;
    if (!item.manifest_path.ends_with(".avro")) continue;
    os::Path path = manager.manifest_dir().child(file_name_of(item.manifest_path));
    std::string bytes = manager.store()->get(path).bytes().to_string();
    // The paths of a manifest written before the table was copied or moved are
    // relative to where it lay then, as the loaded entries' are.
    const std::string written = manager.written_root(item.manifest_path);
    auto relative = [&](const std::string& p) {
      return table::trim_table_uri(manager.table_uri(), written.empty() ? p : table::trim_table_uri(written, p));
    };
    for (const RawManifestEntry& raw : manifest_entries_from_avro(bytes)) {
      if (raw.status == 2) continue;
      FileInfo info{raw.sequence_number.value_or(item.sequence_number),
                    raw.snapshot_id.value_or(item.added_snapshot_id)};
      auto converted = entry_from_avro(raw, metadata::Schema{}, metadata::PartitionSpec{});
      if (auto* e = std::get_if<metadata::ManifestEntry>(&converted)) {
        out.data[relative(e->file_path)] = info;
      } else {
        metadata::DeleteFile& d = std::get<ConvertedDelete>(converted).file;
        d.file_path = relative(d.file_path);
        out.deletes[delete_identity(d)] = info;
      }
    }
  }
  return out;
}

metadata::Schema manifest_schema(const metadata::Manifest& base, const ManifestCommit& change) {
  if (change.schemas && !change.schemas->empty()) return change.schemas->back();
  if (!base.schemas.empty()) return base.schemas.back();
  return metadata::Schema{};
}

// The manifests and the list are reachable only through the version file written
// after them: their directory entries are synced by that write, before the version
// can appear (a local store syncs every deferred entry before a write it does not
// defer), so one directory sync serves them all.
os::PutOptions reachable_through_version() {
  os::PutOptions options;
  options.defer_entry_sync = true;
  return options;
}

// Stores every object at once (on the I/O pool) and waits for all of them; the first
// failure in list order is thrown once all have ended.
void put_all(os::ObjectStore& store, std::vector<std::pair<os::Path, os::Bytes>> puts) {
  std::vector<rt::JoinHandle<void>> uploads;
  uploads.reserve(puts.size());
  for (auto& [path, bytes] : puts) {
    uploads.push_back(rt::spawn_blocking([&store, path = std::move(path), bytes = std::move(bytes)]() mutable {
      store.put_opts(path, std::move(bytes), reachable_through_version());
    }));
  }
  rt::join_all(std::move(uploads));
}

// The list records of the encoded manifests of a version added by snapshot
// `snapshot`, in order, each manifest's put added to `puts`. The i-th record carries
// `sequences[i]`: readers that take a manifest's number for all of its entries get
// each entry's own.
std::vector<metadata::ManifestListEntry> manifest_records(const ManifestManager& manager,
                                                          std::vector<iw::EncodedManifest> encoded,
                                                          const std::vector<std::int64_t>& sequences,
                                                          std::int32_t spec_id, std::int64_t snapshot,
                                                          std::vector<std::pair<os::Path, os::Bytes>>& puts) {
  std::vector<metadata::ManifestListEntry> records;
  records.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    os::Path path = manager.manifest_dir().child(fmt::format("{}-m{}.avro", base::uuid_v4(), i));
    metadata::ManifestListEntry record;
    record.manifest_path = fmt::format("{}/{}", manager.table_uri(), path.as_str());
    record.manifest_length = static_cast<std::int64_t>(encoded[i].bytes.size());
    record.partition_spec_id = spec_id;
    record.content = encoded[i].content;
    record.sequence_number = sequences.at(i);
    record.min_sequence_number = encoded[i].min_sequence_number;
    record.added_snapshot_id = snapshot;
    record.added_files_count = static_cast<std::int32_t>(encoded[i].added_files);
    record.existing_files_count = static_cast<std::int32_t>(encoded[i].existing_files);
    record.added_rows_count = encoded[i].added_rows;
    record.existing_rows_count = encoded[i].existing_rows;
    record.partitions = std::move(encoded[i].partitions);
    records.push_back(std::move(record));
    puts.emplace_back(std::move(path), os::Bytes(std::move(encoded[i].bytes)));
  }
  return records;
}

// Stores the manifest list of version `next` together with the manifests it names
// (`puts`), all at once: none is reachable before the version file, which is written
// after them, so they need not wait for each other. A list stored beside a manifest
// that failed is removed again, as if it had waited for them. Returns the list's
// object path.
os::Path store_manifest_list(const ManifestManager& manager, std::uint64_t next,
                             const std::vector<metadata::ManifestListEntry>& list,
                             std::vector<std::pair<os::Path, os::Bytes>> puts) {
  os::Path path = manager.manifest_dir().child(fmt::format("snap-{}-{}.avro", next, base::uuid_v4()));
  const bool alone = puts.empty();
  puts.emplace_back(path, os::Bytes(iw::write_manifest_list(list)));
  try {
    put_all(*manager.store(), std::move(puts));
  } catch (const base::Error&) {
    if (!alone) {
      try {
        manager.store()->delete_object(path);
      } catch (const base::Error&) {
        // Best effort: no version names the list.
      }
    }
    throw;
  }
  return path;
}

// Entries stored inline by an import carry the deletes that apply to them, not the
// sequence numbers that decided it; once in manifests, sequence numbers decide. So
// that each equality delete again reaches exactly the entries that carry it (a data
// file written after a delete keeps its rows), the equality deletes of a partition
// are ranked by how many of its entries carry them (a later delete reaches more
// files) and numbered 1..n, and an entry carrying k of them gets n - k: below the k
// it carries, not below the others. The numbers stay below `snapshot`, so no file
// added later is reached; a partition with more deletes than that gets 0 for the
// entries with deletes and `snapshot` for those without.
struct InlineAges {
  std::unordered_map<std::string, std::int64_t> data;     // by path
  std::unordered_map<std::string, std::int64_t> deletes;  // by identity
};

InlineAges inline_ages(const std::vector<const metadata::ManifestEntry*>& entries,
                       const std::unordered_set<std::string>& settled_deletes, std::int64_t snapshot) {
  auto partition_key = [](const metadata::ManifestEntry& e) {
    std::map<std::string, std::string> sorted;
    for (const auto& [name, value] : e.partition_values) sorted[name] = ::json::to_compact(value);
    std::string key;
    for (const auto& [name, value] : sorted) key += fmt::format("{}={};", name.size(), name + value);
    return key;
  };
  struct Partition {
    std::vector<const metadata::ManifestEntry*> entries;
    std::map<std::string, std::size_t> carriers;  // equality delete -> entries carrying it
  };
  std::map<std::string, Partition> partitions;
  for (const metadata::ManifestEntry* e : entries) {
    Partition& p = partitions[partition_key(*e)];
    p.entries.push_back(e);
    for (const auto& d : e->delete_files) {
      if (!std::holds_alternative<metadata::DeleteContent::Equality>(d.content.kind)) continue;
      std::string id = delete_identity(d);
      if (settled_deletes.contains(id)) continue;
      ++p.carriers[std::move(id)];
    }
  }
  InlineAges out;
  for (auto& [key, p] : partitions) {
    std::vector<std::pair<std::size_t, std::string>> ranked;
    for (const auto& [id, count] : p.carriers) ranked.emplace_back(count, id);
    std::sort(ranked.begin(), ranked.end());
    const auto n = static_cast<std::int64_t>(ranked.size());
    const bool fits = n < snapshot;
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      out.deletes[ranked[i].second] = fits ? static_cast<std::int64_t>(i) + 1 : snapshot;
    }
    for (const metadata::ManifestEntry* e : p.entries) {
      std::int64_t k = 0;
      for (const auto& d : e->delete_files) k += p.carriers.contains(delete_identity(d)) ? 1 : 0;
      out.data[e->file_path] = fits ? n - k : (k > 0 ? 0 : snapshot);
    }
  }
  return out;
}

// A list is rewritten once it holds the setting's count of manifests and the
// manifests appended since its last rewrite (those of other snapshots than its
// oldest) are at least as many as that rewrite wrote. Entries are kept apart by the
// sequence numbers of deletes between theirs, so a table with many deletes keeps
// many manifests after a rewrite; without the second rule each later commit would
// rewrite them all again.
bool due_for_consolidation(const std::vector<metadata::ManifestListEntry>& list) {
  if (list.size() < manifest_max_files_before_consolidation()) return false;
  std::int64_t oldest = list.front().added_snapshot_id;
  for (const auto& r : list) oldest = std::min(oldest, r.added_snapshot_id);
  const auto rewritten = static_cast<std::size_t>(
      std::count_if(list.begin(), list.end(), [&](const auto& r) { return r.added_snapshot_id == oldest; }));
  return list.size() - rewritten >= rewritten;
}

// Writes the manifests and the manifest list of version `next` and returns the list's
// object path; none when the version has no live entries.
std::optional<std::string> write_manifest_files(const ManifestManager& manager, std::uint64_t next,
                                                const metadata::Manifest& base, const ManifestCommit& change,
                                                const Rebased& rebased) {
  if (rebased.entries.empty()) return std::nullopt;
  const auto snapshot = static_cast<std::int64_t>(next);
  const metadata::PartitionSpec& spec = base.partition_spec;
  metadata::Schema schema = manifest_schema(base, change);

  // Incremental for additions (data files, and delete files attached to live ones)
  // until the list is due for consolidation; a version with inline entries is
  // rewritten so those entries reach manifest files.
  std::vector<metadata::ManifestListEntry> carried;
  const bool adds = !change.added_entries.empty() || !change.delete_attachments.empty();
  bool append = rebased.append_only && adds && base.entries.empty();
  if (rebased.append_only && base.manifest_list_path) {
    carried = manager.load_manifest_list(*base.manifest_list_path);
    if (due_for_consolidation(carried)) {
      append = false;
      carried.clear();
    }
  }
  if (!append && rebased.only_added) base::fail("A commit of added entries alone cannot rewrite the manifest list");
  std::vector<metadata::ManifestListEntry> previous;
  if (!append && base.manifest_list_path) {
    previous = carried.empty() ? manager.load_manifest_list(*base.manifest_list_path) : carried;
  }
  // Appending writes only what the change adds, so it reads none of the carried
  // manifests: every delete of a live entry other than the change's own is in one.
  ListedFiles listed = append ? ListedFiles{} : read_listed_files(manager, previous, true);

  // Data files, grouped by the sequence number they were added with: a file that
  // stays keeps its number, so deletes written before it still apply to it.
  std::map<std::int64_t, std::vector<iw::DataFileWrite>> data_groups;
  std::unordered_set<std::string> added_paths;
  for (const auto& e : change.added_entries) added_paths.insert(e.file_path);
  // Deletion vectors of several data files share one Puffin file: each is its own
  // delete, told apart by its offset.
  const auto key_of = delete_identity;
  std::unordered_set<std::string> version_level;
  for (const auto& d : rebased.delete_files) version_level.insert(key_of(d));
  InlineAges ages;
  if (!append) {
    std::vector<const metadata::ManifestEntry*> unknown_age;
    for (const auto& e : rebased.entries) {
      if (!added_paths.contains(e.file_path) && !listed.data.contains(e.file_path)) unknown_age.push_back(&e);
    }
    std::unordered_set<std::string> settled = version_level;
    for (const auto& [id, info] : listed.deletes) settled.insert(id);
    if (!unknown_age.empty()) ages = inline_ages(unknown_age, settled, snapshot);
  }
  auto prepared = [&](const metadata::ManifestEntry& e) {
    metadata::ManifestEntry copy = e;
    copy.file_path = full_location(manager.table_uri(), e.file_path);
    copy.delete_files.clear();
    return copy;
  };
  if (append) {
    for (const auto& e : change.added_entries) {
      data_groups[snapshot].push_back({prepared(e), iw::EntryStatus::Added, snapshot, snapshot});
    }
  } else {
    for (const auto& e : rebased.entries) {
      if (added_paths.contains(e.file_path)) {
        data_groups[snapshot].push_back({prepared(e), iw::EntryStatus::Added, snapshot, snapshot});
      } else if (auto it = listed.data.find(e.file_path); it != listed.data.end()) {
        data_groups[it->second.sequence_number].push_back(
            {prepared(e), iw::EntryStatus::Existing, it->second.snapshot_id, it->second.sequence_number});
      } else {
        // Stored inline by an import: numbered by the deletes it carries.
        std::int64_t age = ages.data.at(e.file_path);
        data_groups[age].push_back({prepared(e), iw::EntryStatus::Existing, snapshot, age});
      }
    }
  }

  // Delete files: the version's list and those its entries carry. Appending writes
  // only those no carried delete manifest holds.
  std::map<std::int64_t, std::vector<iw::DeleteFileWrite>> delete_groups;
  std::unordered_map<std::string, std::vector<const metadata::ManifestEntry*>> carriers;
  std::vector<const metadata::DeleteFile*> all_deletes;
  std::unordered_set<std::string> written;
  if (!append) {
    for (const auto& d : rebased.delete_files) {
      if (written.insert(key_of(d)).second) all_deletes.push_back(&d);
    }
  }
  for (const auto& e : rebased.entries) {
    for (const auto& d : e.delete_files) {
      auto& c = carriers[key_of(d)];
      if (!append && c.empty() && !version_level.contains(key_of(d))) all_deletes.push_back(&d);
      c.push_back(&e);
    }
  }
  if (append) {
    // The change's own deletes, of the data files still live (the rebase attached
    // those and dropped the others).
    for (const auto& a : change.delete_attachments) {
      if (carriers.contains(key_of(a.delete_file)) && written.insert(key_of(a.delete_file)).second) {
        all_deletes.push_back(&a.delete_file);
      }
    }
  }
  for (const metadata::DeleteFile* d : all_deletes) {
    iw::DeleteFileWrite w;
    w.file = *d;
    w.file.file_path = full_location(manager.table_uri(), d->file_path);
    auto& c = carriers[key_of(*d)];
    if (!version_level.contains(key_of(*d)) && c.size() == 1) {
      w.referenced_data_file = full_location(manager.table_uri(), c.front()->file_path);
    }
    if (auto it = listed.deletes.find(key_of(*d)); it != listed.deletes.end()) {
      if (append) continue;  // already in a carried delete manifest
      w.status = iw::EntryStatus::Existing;
      w.snapshot_id = it->second.snapshot_id;
      w.sequence_number = it->second.sequence_number;
    } else {
      w.status = iw::EntryStatus::Added;
      w.snapshot_id = snapshot;
      auto age = ages.deletes.find(key_of(*d));
      w.sequence_number = age == ages.deletes.end() ? snapshot : age->second;
    }
    delete_groups[w.sequence_number].push_back(std::move(w));
  }

  // Every entry keeps its own number inside its manifest. A manifest's list record
  // carries one number too, which readers that look no deeper apply to all of its
  // entries; so entries share a manifest only when no delete file's number falls
  // between theirs, and the record carries the highest of them.
  std::vector<std::int64_t> delete_sequences;
  for (const auto& [seq, files] : delete_groups) delete_sequences.push_back(seq);
  for (const auto& [path, info] : listed.deletes) delete_sequences.push_back(info.sequence_number);
  std::sort(delete_sequences.begin(), delete_sequences.end());
  auto bucket_of = [&](std::int64_t s) -> std::pair<std::int64_t, bool> {
    auto it = std::lower_bound(delete_sequences.begin(), delete_sequences.end(), s);
    if (it == delete_sequences.end()) return {INT64_MAX, false};
    return {*it, *it == s};
  };
  std::map<std::pair<std::int64_t, bool>, std::pair<std::int64_t, std::vector<iw::DataFileWrite>>> buckets;
  for (auto& [seq, files] : data_groups) {
    auto& b = buckets[bucket_of(seq)];
    b.first = std::max(b.first, seq);
    for (auto& f : files) b.second.push_back(std::move(f));
  }

  std::vector<iw::EncodedManifest> encoded;
  std::vector<std::int64_t> sequence_of;
  for (auto& [key, bucket] : buckets) {
    for (auto& m : iw::write_data_manifests(bucket.second, spec, schema, kManifestTargetSize)) {
      encoded.push_back(std::move(m));
      sequence_of.push_back(bucket.first);
    }
  }
  for (auto& [seq, files] : delete_groups) {
    if (auto m = iw::write_delete_manifest(files, spec, schema)) {
      encoded.push_back(std::move(*m));
      sequence_of.push_back(seq);
    }
  }

  std::vector<metadata::ManifestListEntry> list = append ? carried : std::vector<metadata::ManifestListEntry>{};
  std::vector<std::pair<os::Path, os::Bytes>> puts;
  for (auto& record : manifest_records(manager, std::move(encoded), sequence_of, spec.spec_id, snapshot, puts)) {
    list.push_back(std::move(record));
  }
  return store_manifest_list(manager, next, list, std::move(puts)).as_str();
}

std::int32_t max_last_column_id(const metadata::Manifest& base, const metadata::Manifest& built) {
  return std::max(base.last_column_id, built.last_column_id);
}

// The record of version N+1 holding `entries` inline, everything else from `base`.
metadata::Manifest inline_version(std::uint64_t version, const metadata::Manifest& base,
                                  std::vector<metadata::ManifestEntry> entries) {
  metadata::Manifest m = metadata::Manifest::create(version + 1, std::move(entries), version, base.schemas,
                                                    base.current_schema_id, base.partition_spec);
  m.partition_specs = base.partition_specs;
  m.default_spec_id = base.default_spec_id;
  m.properties = base.properties;
  m.sort_orders = base.sort_orders;
  m.default_sort_order_id = base.default_sort_order_id;
  m.manifest_list_path = base.manifest_list_path;
  m.format_version = base.format_version;
  m.delete_files = base.delete_files;
  m.last_column_id = max_last_column_id(base, m);
  return m;
}

// The live entries with `update(entry, item)` applied to the entry of each item's
// file path; an item whose segment is no longer live (removed meanwhile) is skipped.
template <class Item, class Update>
std::vector<metadata::ManifestEntry> update_live_entries(std::vector<metadata::ManifestEntry> live,
                                                         const std::vector<Item>& items, Update&& update) {
  std::unordered_map<std::string, metadata::ManifestEntry> map;
  for (auto& e : live) {
    std::string key = e.file_path;
    map.insert_or_assign(std::move(key), std::move(e));
  }
  for (const auto& item : items) {
    auto it = map.find(item.file_path);
    if (it == map.end()) {
      base::log::debug(kTarget, "Skipping index update for segment {} because it was concurrently removed",
                       item.file_path);
      continue;
    }
    update(it->second, item);
  }
  std::vector<metadata::ManifestEntry> merged;
  merged.reserve(map.size());
  for (auto& [path, e] : map) merged.push_back(std::move(e));
  return merged;
}

// The short retry loop of the import and the snapshot sync.
template <class Build, class Done>
metadata::Manifest publish_inline(const ManifestManager& manager, const CommitEnv& env, std::string_view what,
                                  std::string_view failure, Build&& build, Done&& done) {
  std::uint64_t conflicts = 0;
  for (;;) {
    CommitTurn turn = take_commit_turn(manager);
    auto [base, version] = manager.load_latest_to_write();
    std::vector<metadata::ManifestEntry> live = manager.load_entries(base);
    metadata::Manifest next = build(version, base, std::move(live));
    if (publish(manager, version + 1, next)) {
      done(version + 1);
      remember_published(manager, version + 1, next);
      return next;
    }
    turn.unlock();
    forget_latest(manager);
    ++conflicts;
    if (conflicts >= static_cast<std::uint64_t>(kImportMaxAttempts))
      base::fail("{} {} attempts", failure, kImportMaxAttempts);
    base::log::warn(kTarget, "Manifest conflict during {}. Retrying attempt {}/{}", what, conflicts,
                    kImportMaxAttempts);
    wait_ms(env, static_cast<std::int64_t>(20 * conflicts));
  }
}

// The scheme of a URL ("s3", "file"), when `text` begins with one and ":".
std::optional<std::pair<std::string_view, std::string_view>> split_url(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::size_t end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return std::pair{text.substr(0, colon), rest};
}

std::string strip_leading_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return std::string(s);
}

metadata::Schema schema_from_iceberg(const metadata::IcebergTableMetadata& md) {
  metadata::Schema schema;
  schema.schema_id = md.current_schema_id;
  for (const auto& s : md.schemas) {
    if (!s.is_object()) continue;
    const auto& obj = s.as_object();
    auto id = obj.find("schema-id");
    if (id == obj.end() || !id->second.is_integer()) continue;
    long long n = id->second.kind() == ::json::Value::Kind::UInt ? static_cast<long long>(id->second.as_uint())
                                                                 : id->second.as_int();
    if (static_cast<std::int32_t>(n) != md.current_schema_id) continue;
    auto fields = obj.find("fields");
    if (fields == obj.end() || !fields->second.is_array()) break;
    for (const auto& f : fields->second.as_array()) {
      metadata::SchemaField field;
      if (f.is_object()) {
        const auto& fo = f.as_object();
        if (auto it = fo.find("id"); it != fo.end() && it->second.is_integer()) {
          field.id = static_cast<std::int32_t>(it->second.kind() == ::json::Value::Kind::UInt
                                                   ? static_cast<long long>(it->second.as_uint())
                                                   : it->second.as_int());
        }
        if (auto it = fo.find("name"); it != fo.end() && it->second.is_string()) field.name = it->second.as_string();
        if (auto it = fo.find("type"); it != fo.end()) {
          std::string t = ::json::to_compact(it->second);
          std::erase(t, '"');
          field.type = std::move(t);
        } else {
          field.type = "null";
        }
        if (auto it = fo.find("required"); it != fo.end() && it->second.is_bool())
          field.required = it->second.as_bool();
      }
      schema.fields.push_back(std::move(field));
    }
    break;
  }
  return schema;
}

std::optional<std::int64_t> json_integer(const ::json::Value& v) {
  if (v.kind() == ::json::Value::Kind::UInt) return static_cast<std::int64_t>(v.as_uint());
  if (v.kind() == ::json::Value::Kind::Int) return v.as_int();
  return std::nullopt;
}

metadata::PartitionSpec spec_from_iceberg(const metadata::IcebergTableMetadata& md) {
  for (const auto& s : md.partition_specs) {
    const ::json::Value* id = s.is_object() ? s.find("spec-id") : nullptr;
    if (id == nullptr || !json_integer(*id) || static_cast<std::int32_t>(*json_integer(*id)) != md.default_spec_id) {
      continue;
    }
    try {
      return iceberg::schema::parse_partition_spec_json(s);
    } catch (const base::Error&) {
      // A spec without fields imports as unpartitioned.
      return {};
    }
  }
  return {};
}

struct ExternalDelete {
  metadata::DeleteFile file;
  std::optional<std::string> referenced_data_file;
  std::int64_t sequence_number = 0;
};

// Iceberg's rule: a position delete (or deletion vector) applies to data files of its
// partition, or to the one it names, with a data sequence number not above its own;
// an equality delete only to strictly older data files. An unknown number (0, a
// table of format 1) decides nothing.
bool delete_applies(const ExternalDelete& d, const metadata::ManifestEntry& e, std::int64_t data_sequence) {
  if (d.referenced_data_file) {
    if (*d.referenced_data_file != e.file_path) return false;
  } else if (d.file.partition_values != e.partition_values) {
    return false;
  }
  if (d.sequence_number <= 0 || data_sequence <= 0) return true;
  bool equality = std::holds_alternative<metadata::DeleteContent::Equality>(d.file.content.kind);
  return equality ? data_sequence < d.sequence_number : data_sequence <= d.sequence_number;
}

// Publishes `next` as version N+1 of the commit's loop; false when another writer
// took that number.
bool publish_version(const ManifestManager& manager, std::uint64_t version, const metadata::Manifest& next,
                     bool defer_entry = false) {
  if (!publish(manager, version + 1, next, defer_entry)) return false;
  base::log::info(kTarget, "Committed Manifest: {}", manager.version_path(version + 1).as_str());
  remember_published(manager, version + 1, next);
  return true;
}

// The commit loop's answer to a lost race: counted, then a randomised exponential wait.
void back_off_after_conflict(const ManifestManager& manager, const CommitEnv& env, std::uint64_t version, int attempt) {
  forget_latest(manager);
  increment_counter(kRetriesCounter);
  increment_counter(kRebasesCounter);
  if (attempt > 90 || attempt % 10 == 0) {
    base::log::debug(kTarget, "Conflict committing Manifest v{} (attempt {}), retrying...", version + 1, attempt + 1);
  }
  std::uint64_t base_ms = std::uint64_t{10} << std::min(attempt, 5);
  wait_ms(env, static_cast<std::int64_t>(base_ms + random_u64(env) % base_ms));
}

// The rebase of a change that only adds data files, when the newest version's list
// will be extended rather than rewritten: the new version's manifests and list need
// the added entries only, so the live entries are looked at (shared with the cached
// manifests, not copied) just to see that none of the added paths is live. nullopt
// when the change or the version needs the general rebase.
std::optional<Rebased> rebase_additions(const ManifestManager& manager, const metadata::Manifest& base,
                                        const ManifestCommit& change) {
  if (change.added_entries.empty() || !change.removed_paths.empty() || !change.delete_attachments.empty() ||
      !change.removed_delete_files.empty() || change.still_valid || !base.entries.empty() ||
      !base.manifest_list_path) {
    return std::nullopt;
  }
  if (due_for_consolidation(manager.load_manifest_list(*base.manifest_list_path))) return std::nullopt;
  const std::vector<ManifestManager::EntryPtr> live = manager.load_live_entries(base);
  for (const auto& e : change.added_entries) {
    auto at = std::lower_bound(live.begin(), live.end(), e.file_path,
                               [](const ManifestManager::EntryPtr& l, const std::string& path) { return l->file_path < path; });
    if (at != live.end() && (*at)->file_path == e.file_path) return std::nullopt;
  }
  Rebased out;
  out.entries = change.added_entries;
  out.delete_files = base.delete_files;
  out.append_only = true;
  out.only_added = true;
  return out;
}

// The commit of a change that creates its table: version 1, built on the first
// version the creation would have written, create-only. Of two creations racing for
// one location exactly one writes it; there is nothing to rebase onto.
metadata::Manifest commit_creation(const ManifestManager& manager, const ManifestCommit& change) {
  CommitTurn turn = take_commit_turn(manager);
  auto already_there = [&] { base::fail("Table already exists at {}", manager.table_uri()); };
  if (manager.load_latest().second != 0) already_there();
  const metadata::Manifest& base = *change.creates;
  std::optional<Rebased> rebased = rebase(0, base, {}, change);
  if (!rebased) return base;
  std::optional<std::string> list_path = write_manifest_files(manager, 1, base, change, *rebased);
  metadata::Manifest next = build_next_manifest(0, base, change, std::move(rebased->delete_files), std::move(list_path));
  next.prev_version.reset();  // the first version, as a creation writes it
  if (!publish_version(manager, 0, next)) {
    forget_latest(manager);
    already_there();
  }
  return next;
}

}  // namespace

metadata::Manifest commit(const ManifestManager& manager, const ManifestCommit& change, const CommitEnv& env) {
  if (change.creates) return commit_creation(manager, change);
  for (int attempt = 0; attempt < kCommitMaxAttempts; ++attempt) {
    CommitTurn turn = take_commit_turn(manager);
    auto [base, version] = manager.load_latest_to_write();
    // What it loaded may be the cached record of a table dropped since: said so
    // rather than failing on its files.
    manager.check_same_table();
    if (change.check_base) change.check_base(version, base);
    std::optional<Rebased> rebased = rebase_additions(manager, base, change);
    if (!rebased) {
      rebased = rebase(version, base, manager.load_entries(base), change);
      if (!rebased) return base;
    }
    std::optional<std::string> list_path = write_manifest_files(manager, version + 1, base, change, *rebased);
    metadata::Manifest next =
        build_next_manifest(version, base, change, std::move(rebased->delete_files), std::move(list_path));
    if (change.before_publish) change.before_publish();
    if (publish_version(manager, version, next, change.defer_version_entry)) return next;
    turn.unlock();
    back_off_after_conflict(manager, env, version, attempt);
  }
  base::fail("Failed to commit manifest after {} attempts due to concurrent updates", kCommitMaxAttempts);
}

metadata::Manifest commit_entry(const ManifestManager& manager, const ManifestCommit& change, const CommitEnv& env) {
  base::log::Span span(kTarget, "commit");
  return commit(manager, change, env);
}

metadata::Manifest import_entries(const ManifestManager& manager, std::vector<metadata::ManifestEntry> entries,
                                  const CommitEnv& env) {
  return publish_inline(
      manager, env, "entry import", "Failed to commit imported entries after",
      [&](std::uint64_t version, const metadata::Manifest& base, std::vector<metadata::ManifestEntry> live) {
        // Only the index files are the import's; the rest of the live entry is what
        // other writers made of it.
        auto merged = update_live_entries(std::move(live), entries,
                                          [](metadata::ManifestEntry& e, const metadata::ManifestEntry& given) {
                                            e.index_files = given.index_files;
                                          });
        return inline_version(version, base, std::move(merged));
      },
      [&](std::uint64_t next) {
        base::log::info(kTarget, "Imported {} external entries into Manifest v{}", entries.size(), next);
      });
}

namespace {

// One data manifest of the newest list that holds segments being attached: its
// live data entries as decoded, each with the snapshot and sequence number it was
// added with.
struct TouchedManifest {
  std::size_t record = 0;
  std::vector<iw::DataFileWrite> files;
};

// The data manifests of `list` holding `paths`, searched from the newest record back
// (a segment's own flush appended the newest records), each read and decoded once;
// none when a path is in no data manifest. Data entries carry no delete files: those
// stay in the delete manifests, which the list keeps naming.
std::optional<std::vector<TouchedManifest>> find_touched_manifests(const ManifestManager& manager,
                                                                   const std::vector<metadata::ManifestListEntry>& list,
                                                                   std::unordered_set<std::string> paths,
                                                                   const metadata::Schema& schema,
                                                                   const metadata::PartitionSpec& spec) {
  std::vector<TouchedManifest> touched;
  for (std::size_t i = list.size(); i-- > 0 && !paths.empty();) {
    const auto& item = list[i];
    if (item.content != 0 || !item.manifest_path.ends_with(".avro")) continue;
    os::Path path = manager.manifest_dir().child(file_name_of(item.manifest_path));
    TouchedManifest t{i, {}};
    bool holds = false;
    for (const auto& r : manifest_entries_from_avro(manager.store()->get(path).bytes().to_string())) {
      if (r.status == 2) continue;
      auto converted = entry_from_avro(r, schema, spec);
      auto* e = std::get_if<metadata::ManifestEntry>(&converted);
      if (e == nullptr) continue;
      if (paths.erase(table::trim_table_uri(manager.table_uri(), e->file_path)) > 0) holds = true;
      t.files.push_back({std::move(*e), iw::EntryStatus::Existing, r.snapshot_id.value_or(item.added_snapshot_id),
                         r.sequence_number.value_or(item.sequence_number)});
    }
    if (holds) touched.push_back(std::move(t));
  }
  if (!paths.empty()) return std::nullopt;
  return touched;
}

}  // namespace

metadata::Manifest attach_segment_indexes(const ManifestManager& manager, std::vector<metadata::ManifestEntry> entries,
                                          const CommitEnv& env, const std::vector<std::string>& configured) {
  std::unordered_map<std::string, const metadata::ManifestEntry*> given;
  for (const auto& e : entries) given[e.file_path] = &e;
  for (int attempt = 0; attempt < kCommitMaxAttempts; ++attempt) {
    CommitTurn turn = take_commit_turn(manager);
    auto [base, version] = manager.load_latest_to_write();
    if (const metadata::Schema* live = base.current_schema(); live && !configured.empty()) {
      // An index dropped since the build began: its records are not attached (the
      // drop took the records it found, and these were not among them).
      for (auto& e : entries) {
        std::erase_if(e.index_files, [&](const metadata::IndexFile& f) {
          const metadata::SchemaField* field = live->find_field(f.column_name);
          return field && field->indexes.empty() &&
                 std::find(configured.begin(), configured.end(), f.column_name) != configured.end();
        });
      }
    }
    if (!base.entries.empty() || !base.manifest_list_path || given.empty()) {
      turn.unlock();
      return import_entries(manager, std::move(entries), env);
    }
    std::vector<metadata::ManifestListEntry> list = manager.load_manifest_list(*base.manifest_list_path);
    std::unordered_set<std::string> wanted;
    for (const auto& [path, e] : given) wanted.insert(path);
    const metadata::PartitionSpec& spec = base.partition_spec;
    const metadata::Schema* current = base.current_schema();
    std::optional<std::vector<TouchedManifest>> touched =
        find_touched_manifests(manager, list, std::move(wanted), current ? *current : metadata::Schema{}, spec);
    if (!touched) {
      turn.unlock();
      return import_entries(manager, std::move(entries), env);
    }

    // Each touched manifest is written again with the same entries, every one keeping
    // the snapshot and sequence number it was added with; the attached ones carry
    // their new index files. Its records take its place in the list, with its number.
    const auto snapshot = static_cast<std::int64_t>(version + 1);
    const metadata::Schema schema = manifest_schema(base, ManifestCommit{});
    std::sort(touched->begin(), touched->end(), [](const auto& a, const auto& b) { return a.record < b.record; });
    std::vector<iw::EncodedManifest> encoded;
    std::vector<std::int64_t> sequences;
    std::unordered_map<std::size_t, std::size_t> rewritten;  // list record -> how many manifests replace it
    for (auto& t : *touched) {
      for (auto& f : t.files) {
        std::string relative = table::trim_table_uri(manager.table_uri(), f.entry.file_path);
        if (auto it = given.find(relative); it != given.end()) f.entry.index_files = it->second->index_files;
        f.entry.file_path = full_location(manager.table_uri(), relative);
      }
      auto manifests = iw::write_data_manifests(t.files, spec, schema, kManifestTargetSize);
      rewritten[t.record] = manifests.size();
      for (auto& m : manifests) {
        encoded.push_back(std::move(m));
        sequences.push_back(list[t.record].sequence_number);
      }
    }
    std::vector<std::pair<os::Path, os::Bytes>> puts;
    std::vector<metadata::ManifestListEntry> records =
        manifest_records(manager, std::move(encoded), sequences, spec.spec_id, snapshot, puts);
    std::vector<metadata::ManifestListEntry> next_list;
    next_list.reserve(list.size() + records.size());
    std::size_t taken = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto it = rewritten.find(i);
      if (it == rewritten.end()) {
        next_list.push_back(list[i]);
        continue;
      }
      for (std::size_t k = 0; k < it->second; ++k) next_list.push_back(std::move(records[taken++]));
    }
    os::Path list_path = store_manifest_list(manager, version + 1, next_list, std::move(puts));

    metadata::Manifest next = inline_version(version, base, {});
    next.manifest_list_path = list_path.as_str();
    if (publish_version(manager, version, next)) return next;
    turn.unlock();
    back_off_after_conflict(manager, env, version, attempt);
  }
  base::fail("Failed to commit manifest after {} attempts due to concurrent updates", kCommitMaxAttempts);
}

metadata::Manifest attach_index_files(const ManifestManager& manager, std::vector<IndexAttachment> attachments,
                                      const CommitEnv& env) {
  return publish_inline(
      manager, env, "index attach", "Failed to commit attached index files after",
      [&](std::uint64_t version, const metadata::Manifest& base, std::vector<metadata::ManifestEntry> live) {
        const metadata::Schema* schema = base.current_schema();
        auto merged = update_live_entries(
            std::move(live), attachments, [&](metadata::ManifestEntry& e, const IndexAttachment& a) {
              auto& files = e.index_files;
              std::erase_if(files, [&](const metadata::IndexFile& f) {
                return std::find(a.columns.begin(), a.columns.end(), f.column_name) != a.columns.end();
              });
              for (const auto& f : a.files) {
                if (a.only_configured) {
                  const metadata::SchemaField* field = schema ? schema->find_field(f.column_name) : nullptr;
                  if (!field || field->indexes.empty()) continue;
                }
                files.push_back(f);
              }
            });
        return inline_version(version, base, std::move(merged));
      },
      [&](std::uint64_t next) {
        base::log::info(kTarget, "Attached index files of {} segment(s) in Manifest v{}", attachments.size(), next);
      });
}

metadata::Manifest sync_snapshot(const ManifestManager& manager, std::vector<metadata::ManifestEntry> entries,
                                 const CommitEnv& env) {
  return publish_inline(
      manager, env, "snapshot sync", "Failed to commit synchronized snapshot after",
      [&](std::uint64_t version, const metadata::Manifest& base, std::vector<metadata::ManifestEntry> live) {
        std::unordered_map<std::string, metadata::ManifestEntry> map;
        for (auto& e : live) {
          std::string key = e.file_path;
          map.insert_or_assign(std::move(key), std::move(e));
        }
        std::vector<metadata::ManifestEntry> merged;
        merged.reserve(entries.size());
        for (const auto& given : entries) {
          metadata::ManifestEntry copy = given;
          if (auto it = map.find(given.file_path); it != map.end()) {
            if (copy.index_files.empty()) copy.index_files = it->second.index_files;
            map.erase(it);
          }
          merged.push_back(std::move(copy));
        }
        metadata::Manifest m = inline_version(version, base, std::move(merged));
        // The snapshot is the table's content now: the previous list and the
        // previous delete files name files that are no longer live.
        m.manifest_list_path.reset();
        m.delete_files.clear();
        return m;
      },
      [&](std::uint64_t next) {
        base::log::info(kTarget, "Synchronized Iceberg snapshot: {} active files in Manifest v{}", entries.size(),
                        next);
      });
}

std::string metadata_relative_path(std::string_view location, std::string_view table_location) {
  std::string relative;
  auto url = split_url(location);
  if (!url) {
    std::string_view rest = location;
    while (rest.starts_with("file://")) rest.remove_prefix(7);
    relative = std::string(rest);
  } else {
    std::string_view path = url->second;
    auto table = split_url(table_location);
    if (!table) {
      relative = strip_leading_slashes(path);
    } else {
      std::string_view base = table->second;
      while (!base.empty() && base.back() == '/') base.remove_suffix(1);
      std::string prefix = fmt::format("{}/metadata/", base);
      relative = path.starts_with(prefix) ? std::string(path.substr(prefix.size())) : strip_leading_slashes(path);
    }
  }
  return os::Path::parse(relative).as_str();
}

metadata::Manifest import_iceberg_entries(const std::shared_ptr<os::ObjectStore>& metadata_store,
                                          std::int64_t snapshot_id, const ManifestManager& table_manager,
                                          const metadata::IcebergTableMetadata& md, const CommitEnv& env) {
  const metadata::IcebergSnapshot* snapshot = nullptr;
  for (const auto& s : md.snapshots) {
    if (s.snapshot_id == snapshot_id) {
      snapshot = &s;
      break;
    }
  }
  if (snapshot == nullptr) throw base::Error("Snapshot not found");
  base::log::info(kCatalogTarget, "Importing Iceberg Snapshot {}...", snapshot_id);

  auto read = [&](std::string_view location) {
    return metadata_store->get(os::Path::parse(metadata_relative_path(location, md.location))).bytes().to_string();
  };
  std::vector<metadata::ManifestListEntry> list = manifest_list_from_avro(read(snapshot->manifest_list));
  metadata::Schema schema = schema_from_iceberg(md);
  metadata::PartitionSpec spec = spec_from_iceberg(md);

  std::vector<metadata::ManifestEntry> data;
  std::vector<std::int64_t> data_sequence;
  std::vector<ExternalDelete> deletes;
  std::unordered_set<std::string> seen_deletes;
  for (const auto& item : list) {
    for (const RawManifestEntry& raw : manifest_entries_from_avro(read(item.manifest_path))) {
      if (raw.status == 2) continue;
      // An added entry without its own number inherits the manifest's.
      std::int64_t sequence = raw.sequence_number.value_or(item.sequence_number);
      std::variant<metadata::ManifestEntry, ConvertedDelete> converted;
      try {
        converted = entry_from_avro(raw, schema, spec);
      } catch (const base::Error& e) {
        // One unreadable entry must not keep the rest of the snapshot out.
        base::log::warn(kCatalogTarget, "Error converting Iceberg entry: {}", e.what());
        continue;
      }
      if (auto* e = std::get_if<metadata::ManifestEntry>(&converted)) {
        data.push_back(std::move(*e));
        data_sequence.push_back(sequence);
      } else {
        auto& d = std::get<ConvertedDelete>(converted);
        if (!seen_deletes.insert(delete_identity(d.file)).second) continue;
        deletes.push_back(ExternalDelete{std::move(d.file), std::move(d.referenced_data_file), sequence});
      }
    }
  }
  // Delete files live in their own manifests: they are matched with the data files
  // of every manifest of the snapshot.
  for (std::size_t i = 0; i < data.size(); ++i) {
    for (const auto& d : deletes) {
      if (delete_applies(d, data[i], data_sequence[i])) data[i].delete_files.push_back(d.file);
    }
  }
  return sync_snapshot(table_manager, std::move(data), env);
}

std::uint64_t vacuum(const ManifestManager& manager, std::uint64_t retention_versions, const CommitEnv& env,
                     bool manifest_files, std::uint64_t retain_from) {
  if (retention_versions == 0) throw base::Error("Retention versions must be at least 1");
  // Other processes commit to the table as well: the newest version is listed, not
  // taken from this process's cache of it, which may lag by seconds. A vacuum that
  // counted its range from a stale number removed the versions committed since.
  auto fresh_latest = [&] {
    cache::latest_version_cache().invalidate(manager.latest_version_key());
    return manager.load_latest().second;
  };
  const std::uint64_t latest = fresh_latest();
  if (latest == 0) return 0;

  auto range_start = [&](std::uint64_t l) {
    std::uint64_t s =
        retention_versions - 1 > l ? std::uint64_t{1} : std::max<std::uint64_t>(1, l - (retention_versions - 1));
    return retain_from > 0 ? std::min(s, retain_from) : s;
  };
  auto normal = [&](std::string_view path) {
    return os::Path::parse(table::trim_table_uri(manager.table_uri(), path)).as_str();
  };
  std::unordered_set<std::string> referenced;
  std::unordered_set<std::string> protected_paths;
  bool unknown_manifest_form = false;
  std::unordered_set<std::uint64_t> loaded;
  auto add_references = [&](const metadata::Manifest& m, const std::vector<metadata::ManifestEntry>& entries) {
    for (const auto& e : entries) {
      referenced.insert(normal(e.file_path));
      for (const auto& i : e.index_files) referenced.insert(normal(i.file_path));
      for (const auto& d : e.delete_files) referenced.insert(normal(d.file_path));
    }
    for (const auto& d : m.delete_files) referenced.insert(normal(d.file_path));
    if (m.manifest_list_path) {
      protected_paths.insert(normal(*m.manifest_list_path));
      if (manifest_files) {
        for (const auto& r : manager.load_manifest_list(*m.manifest_list_path)) {
          std::string path = normal(r.manifest_path);
          // A name outside the table's own form is not compared safely: no manifest
          // file is deleted then.
          if (base::Location(path).is_absolute()) unknown_manifest_form = true;
          protected_paths.insert(std::move(path));
        }
      }
    }
  };
  auto retain = [&](std::uint64_t v) {
    if (!loaded.insert(v).second) return;
    protected_paths.insert(manager.version_path(v).as_str());
    metadata::Manifest m;
    try {
      m = manager.load_version(v);
    } catch (const base::Error& e) {
      if (os::is_not_found(e)) return;
      base::fail("Vacuum aborted: failed to load manifest v{}: {}", v, e.what());
    }
    std::vector<metadata::ManifestEntry> entries;
    try {
      entries = manager.load_entries(m);
    } catch (const base::Error& e) {
      base::fail("Vacuum aborted: failed to load entries for v{}: {}", v, e.what());
    }
    add_references(m, entries);
  };
  for (std::uint64_t v = range_start(latest); v <= latest; ++v) retain(v);

  struct Candidate {
    os::Path path;
    std::chrono::system_clock::time_point modified;
  };
  std::vector<os::Path> manifest_candidates;
  std::vector<Candidate> file_candidates;
  // The manifest lists and manifests that no retained version names.
  std::vector<Candidate> avro_candidates;
  std::uint64_t newest_listed = latest;
  os::ListStream listing = manager.store()->list(os::Path());
  while (auto meta = listing.next()) {
    const std::string& text = meta->location.as_str();
    if (text.find("_manifest/v") != std::string::npos) {
      std::string_view name = std::string_view(text).substr(text.rfind('/') + 1);
      if (auto n = parse_version_file_name(name)) newest_listed = std::max(newest_listed, *n);
      manifest_candidates.push_back(meta->location);
    } else if (text.find("_manifest/") != std::string::npos) {
      if (manifest_files && text.ends_with(".avro")) avro_candidates.push_back({meta->location, meta->last_modified});
      continue;
    } else if (text.ends_with(".parquet") || text.ends_with(".hnsw") || text.ends_with(".idx") ||
               text.ends_with(".tmp")) {
      file_candidates.push_back({meta->location, meta->last_modified});
    } else if (text.ends_with(".avro") && std::string_view(text).substr(text.rfind('/') + 1).starts_with("del-") &&
               !text.starts_with("metadata/") && text.find("/metadata/") == std::string::npos) {
      // A position delete file the table's deletes wrote ("del-pos-....avro" beside
      // the data files): it goes with the versions that name it, as a data file
      // does. Left, each one-row delete or update added a file for good.
      file_candidates.push_back({meta->location, meta->last_modified});
    }
  }

  // Versions committed while the listing ran: every version of the retained range
  // counted from the newest keeps its files, not only its version file.
  const std::uint64_t newest_now = std::max(fresh_latest(), newest_listed);
  for (std::uint64_t v = range_start(newest_now); v <= newest_now; ++v) {
    try {
      retain(v);
    } catch (const base::Error& e) {
      base::fail("Vacuum aborted: failed to load latest manifest entries during revalidation: {}", e.what());
    }
  }

  auto age_of = [&](std::chrono::system_clock::time_point modified) {
    auto at = std::chrono::floor<std::chrono::seconds>(modified);
    return std::chrono::duration_cast<std::chrono::seconds>(now(env) - at).count();
  };
  std::unordered_map<std::string, std::chrono::system_clock::time_point> candidate_times;
  for (const auto& c : file_candidates) candidate_times.emplace(c.path.as_str(), c.modified);

  // The files the versions that go named: none of them is a file a commit in flight
  // has just written, so once no retained version names one it goes (whatever its age
  // with `manifest_files`, else past the minimum age). A file no version is known to
  // name may be a write still under way elsewhere (a long ingest writes its files
  // well before the version naming them): it stays until it is a day old. So that a
  // later run still knows what a version named, a version whose own files are too
  // young to go stays until they are old enough.
  std::unordered_set<std::string> expired_names;
  auto names_of_version = [&](std::uint64_t v) -> std::optional<std::vector<std::string>> {
    try {
      std::vector<std::string> names;
      metadata::Manifest m = manager.load_version(v);
      for (const auto& e : manager.load_entries(m)) {
        names.push_back(normal(e.file_path));
        for (const auto& i : e.index_files) names.push_back(normal(i.file_path));
        for (const auto& d : e.delete_files) names.push_back(normal(d.file_path));
      }
      if (manifest_files && m.manifest_list_path) {
        names.push_back(normal(*m.manifest_list_path));
        for (const auto& r : manager.load_manifest_list(*m.manifest_list_path)) names.push_back(normal(r.manifest_path));
      }
      return names;
    } catch (const base::Error& e) {
      // Its files are left to the age of unnamed files.
      base::log::debug(kTarget, "Vacuum: version v{} not read before its removal: {}", v, e.what());
      return std::nullopt;
    }
  };
  auto own_files_young = [&](const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      auto it = candidate_times.find(n);
      return it != candidate_times.end() && !referenced.contains(n) && age_of(it->second) < vacuum_min_file_age_secs();
    });
  };
  std::uint64_t deleted = 0;
  for (const auto& path : manifest_candidates) {
    if (protected_paths.contains(path.as_str())) continue;
    // Only versions older than the retained range go; a newer one was committed
    // after the range was counted.
    const std::string& text = path.as_str();
    auto number = parse_version_file_name(std::string_view(text).substr(text.rfind('/') + 1));
    if (number && *number >= range_start(newest_now)) continue;
    if (number) {
      if (auto names = names_of_version(*number)) {
        if (!manifest_files && own_files_young(*names)) continue;
        expired_names.insert(names->begin(), names->end());
      }
    }
    base::log::info(kTarget, "Vacuum: Deleting old manifest {}", path.as_str());
    manager.store()->delete_object(path);
    // A version read from memory after its file went would name deleted files.
    if (number) cache::manifest_cache().invalidate(manager.version_key(*number));
    ++deleted;
  }
  auto old_enough = [&](const Candidate& c) {
    if (expired_names.contains(c.path.as_str())) return manifest_files || age_of(c.modified) >= vacuum_min_file_age_secs();
    return age_of(c.modified) >= vacuum_min_file_age_secs();
  };
  auto unnamed_old_enough = [&](const Candidate& c) {
    if (expired_names.contains(c.path.as_str())) return old_enough(c);
    return age_of(c.modified) >= std::max(vacuum_min_file_age_secs(), kVacuumUnnamedFileMinAgeSecs);
  };
  // A manifest file is written before the version that names it: only old ones go.
  for (const auto& c : avro_candidates) {
    if (unknown_manifest_form) break;
    if (protected_paths.contains(c.path.as_str()) || !old_enough(c)) continue;
    base::log::info(kTarget, "Vacuum: Deleting unreferenced manifest file {}", c.path.as_str());
    manager.store()->delete_object(c.path);
    ++deleted;
  }
  for (const auto& c : file_candidates) {
    if (referenced.contains(c.path.as_str()) || !unnamed_old_enough(c)) continue;
    base::log::info(kTarget, "Vacuum: Deleting unreferenced file {}", c.path.as_str());
    manager.store()->delete_object(c.path);
    ++deleted;
  }
  return deleted;
}

}  // namespace vedirivire::core::manifest::manager::commit
