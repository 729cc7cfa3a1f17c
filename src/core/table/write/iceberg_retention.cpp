/*
 * Applies a table's retention properties to its Iceberg metadata in memory. settings_of turns
 * property text into numbers and flags, and the log and snapshot trimming then work from those
 * settings. Both trimming functions change the metadata they are given and report what went. No
 * file is deleted here: the caller gets the dropped locations and acts on them.
 */
#include "core/table/write/iceberg_retention.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <unordered_set>

namespace vedirivire::core::table::retention {
namespace {

// The returned pointer refers into one of the two maps, so it is valid only while that map is
// unchanged.
const std::string* find(const Properties& table, const Properties& metadata, const char* key) {
  if (auto it = table.find(key); it != table.end()) return &it->second;
  if (auto it = metadata.find(key); it != metadata.end()) return &it->second;
  return nullptr;
}

void read_count(const Properties& table, const Properties& metadata, const char* key, std::int64_t& out) {
  const std::string* text = find(table, metadata, key);
  if (!text) return;
  std::string_view t = *text;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // The whole trimmed text must be a number: "10x", "-1", an empty text or one too large for 64
  // bits leaves `out` at the default the caller put there.
  if (ec == std::errc() && end == t.data() + t.size() && !t.empty() && value >= 0) out = value;
}

}  // namespace

Settings settings_of(const Properties& table, const Properties& metadata) {
  Settings s;
  read_count(table, metadata, kPreviousVersionsMax, s.previous_versions_max);
  read_count(table, metadata, kMinSnapshotsToKeep, s.min_snapshots_to_keep);
  read_count(table, metadata, kMaxSnapshotAgeMs, s.max_snapshot_age_ms);
  read_count(table, metadata, kMaxSnapshotsToKeep, s.max_snapshots_to_keep);
  if (const std::string* text = find(table, metadata, kDeleteAfterCommit)) {
    std::string v;
    // Spaces are dropped and letters lowered, so " TRUE " reads as "true"; any other word leaves
    // the default.
    for (char c : *text) {
      if (c != ' ') v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (v == "false") s.delete_after_commit = false;
    if (v == "true") s.delete_after_commit = true;
  }
  return s;
}

std::vector<std::string> log_previous_file(metadata::TableMetadata& md, const std::string& previous,
                                           std::int64_t previous_ms, const Settings& settings) {
  auto& log = md.metadata_log;
  log.push_back({previous_ms, previous});
  std::vector<std::string> dropped;
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(settings.previous_versions_max, 0));
  if (log.size() > keep) {
    const std::size_t drop = log.size() - keep;
    // The names are moved out before the erase destroys their entries. With a limit of 2 and 3
    // entries after the push, drop is 1 and the oldest location is returned.
    for (std::size_t i = 0; i < drop; ++i) dropped.push_back(std::move(log[i].metadata_file));
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  return dropped;
}

std::size_t expire_snapshots(metadata::TableMetadata& md, const Settings& settings, std::int64_t now_ms,
                             const std::function<bool(std::int64_t)>& held) {
  const std::size_t n = md.snapshots.size();
  const auto min_keep = static_cast<std::size_t>(std::max<std::int64_t>(settings.min_snapshots_to_keep, 0));
  // At least 1, so a setting of 0 still leaves the newest snapshot to the age test.
  const auto max_keep = static_cast<std::size_t>(std::max<std::int64_t>(settings.max_snapshots_to_keep, 1));
  // An age beyond the clock makes no snapshot too old. Otherwise now 1000 and age 400 give 600,
  // and a snapshot at exactly 600 is still young enough.
  const std::int64_t oldest_ms = settings.max_snapshot_age_ms > now_ms ? INT64_MIN : now_ms - settings.max_snapshot_age_ms;
  std::unordered_set<std::int64_t> expired;
  for (std::size_t i = 0; i < n; ++i) {
    const metadata::Snapshot& s = md.snapshots[i];
    const std::size_t rank = n - 1 - i;  // 0: the newest
    if (rank < min_keep) continue;
    if (md.current_snapshot_id && s.snapshot_id == *md.current_snapshot_id) continue;
    // Both limits must hold to keep a snapshot. With 4 snapshots, a minimum of 1 and a maximum of
    // 2, ranks 2 and 3 expire at any age and rank 1 only when too old, unless current or held.
    if (rank < max_keep && s.timestamp_ms >= oldest_ms) continue;
    if (held && held(s.snapshot_id)) continue;
    expired.insert(s.snapshot_id);
  }
  if (expired.empty()) return 0;
  std::erase_if(md.snapshots, [&](const metadata::Snapshot& s) { return expired.contains(s.snapshot_id); });
  // The log is pruned by the same set, so it names none of the removed snapshots.
  std::erase_if(md.snapshot_log,
                [&](const metadata::SnapshotLogEntry& e) { return expired.contains(e.snapshot_id); });
  return expired.size();
}

std::int32_t metadata_file_number(std::string_view location) {
  std::string_view name = location.substr(location.rfind('/') == std::string_view::npos ? 0 : location.rfind('/') + 1);
  constexpr std::string_view kSuffix = ".metadata.json";
  if (!name.starts_with('v') || !name.ends_with(kSuffix)) return -1;
  // For "v12.metadata.json" the name has 17 characters and the suffix 14, which leaves the 2
  // digits "12". The two tests above ensure the length cannot go below zero.
  std::string_view digits = name.substr(1, name.size() - 1 - kSuffix.size());
  std::int32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n < 0) return -1;
  return n;
}

}  // namespace vedirivire::core::table::retention
