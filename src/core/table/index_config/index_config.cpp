/*
 * Keeps three things in step when index configurations change: the committed manifest, the table's
 * in-memory index state and the index files built from them. A change is committed first, then
 * copied into the shared state under its locks, and only then does a background task start
 * building, because that task reads the configurations from the shared state. Inference feeds the
 * same path: it derives default configurations from index files that the newest schema does not
 * account for. The process-wide build count and the table's task list let others wait for running
 * builds.
 */
#include "core/table/index_config/index_config.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "core/manifest/manager/manager.h"
#include "core/manifest/schema/commit.h"
#include "core/table/handle/mod.h"
#include "core/table/handle/state.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/runtime/request_token.h"
#include "platform/runtime/runtime.h"

namespace vedirivire::core::table::index_config {
namespace {

constexpr const char* kTarget = "zirodovodora::core::table::index_config";

// An index file's category does not tell the parameters it was built with, so fixed defaults stand
// in. Categories without a default, such as "graph_v2" and "json_path", give nullopt.
std::optional<metadata::IndexAlgorithm> default_for_category(std::string_view category) {
  using A = metadata::IndexAlgorithm;
  if (category == "hnsw" || category == "vector") {
    return A{A::Hnsw{"l2", 16, 128, std::nullopt, std::nullopt}};
  }
  if (category == "bm25" || category == "lexical" || category == "inverted") return A{A::Bm25{1.5f, 0.75f, "default"}};
  if (category == "bloom") return A{A::Bloom{0.05f}};
  if (category == "scalar") return A{A::Bitmap{}};
  return std::nullopt;
}

}  // namespace

// An empty map yields no column names, which backfill_indexes takes to mean every configured
// column.
void start_backfill(const Table& table, const ColumnConfigs& configs) {
  std::vector<std::string> columns;
  for (const auto& [column, list] : configs) columns.push_back(column);
  // The task owns a copy of the handle, so the build does not depend on the caller's. It sits in
  // an optional so that it can be released before the task itself ends.
  auto body = [copy = std::optional<Table>(table), columns = std::move(columns)]() mutable {
    // A server's stop reaches the build's steps through this token.
    rt::CancellationScope stop(backfill_stop_token());
    try {
      backfill_indexes(*copy, columns);
    } catch (const std::exception& e) {
      // Both a stop and a real failure arrive as exceptions; the token's state tells them apart
      // and picks the log level.
      if (backfill_stop_token().is_cancelled()) {
        base::log::info(kTarget, "Index build stopped for the server's stop ({}); the next open builds it",
                        e.what());
      } else {
        base::log::error(kTarget, "Failed to backfill indexes: {}", e.what());
      }
    }
    // The handle goes before the build counts as finished: whoever waits for the
    // builds may then drop the table's last handle.
    copy.reset();
    Table::count_process_index_builds(0, 1);
  };
  // Counted before the spawn, so that a waiter cannot see zero builds while this one is about to
  // run. If the spawn throws, the body never gets to count itself finished, so the handler below
  // does it.
  Table::count_process_index_builds(1, 0);
  rt::JoinHandle<void> handle;
  try {
    handle = table.runtime() ? table.runtime()->spawn(std::move(body)) : rt::spawn(std::move(body));
  } catch (...) {
    Table::count_process_index_builds(0, 1);
    throw;
  }
  std::lock_guard lock(table.cells().background_tasks_lock);
  table.cells().background_tasks.push_back(std::move(handle));
}

std::string_view index_category(const metadata::IndexAlgorithm& algorithm) {
  using A = metadata::IndexAlgorithm;
  return std::visit(
      [](const auto& k) -> std::string_view {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, A::Hnsw> || std::is_same_v<K, A::HnswPq> || std::is_same_v<K, A::HnswTq4> ||
                      std::is_same_v<K, A::HnswTq8>) {
          return "vector";
        } else if constexpr (std::is_same_v<K, A::Bm25>) {
          return "lexical";
        } else if constexpr (std::is_same_v<K, A::Bloom>) {
          return "bloom";
        } else if constexpr (std::is_same_v<K, A::Bitmap> || std::is_same_v<K, A::CompositeBitmap>) {
          return "scalar";
        } else if constexpr (std::is_same_v<K, A::CsrGraph>) {
          return "graph_v2";
        } else {
          // Every kind not named above ends up here, so a new algorithm needs a branch of its own
          // or it is reported as "json_path".
          return "json_path";
        }
      },
      algorithm.kind);
}

std::vector<std::pair<std::string, std::string>> required_index_pairs(const Table& table,
                                                                      const std::vector<std::string>& columns) {
  const auto& configs = *table.cells().index_state.index_configs;
  std::shared_lock lock(configs.lock);
  std::vector<std::string> names = columns;
  if (names.empty()) {
    for (const auto& [name, list] : configs.by_column) names.push_back(name);
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& name : names) {
    auto it = configs.by_column.find(name);
    if (it == configs.by_column.end()) continue;
    // A column configured with Bm25 and Bitmap gives two pairs, one "lexical" and one "scalar".
    // The category is copied into a string, and a requested column without a configuration gives
    // no pair.
    for (const auto& algorithm : it->second) out.emplace_back(name, std::string(index_category(algorithm)));
  }
  return out;
}

ColumnConfigs detect_implicit_indexes(const metadata::Manifest& manifest,
                                      const std::vector<metadata::ManifestEntry>& entries) {
  if (manifest.schemas.empty()) base::fail("No schema found");
  std::set<std::string> configured;
  for (const auto& f : manifest.schemas.back().fields) {
    if (!f.indexes.empty()) configured.insert(f.name);
  }
  ColumnConfigs detected;
  for (const auto& entry : entries) {
    for (const auto& file : entry.index_files) {
      if (file.column_name.find(',') != std::string::npos || configured.count(file.column_name)) continue;
      // This creates the column's entry even when the category has no default, so a column can
      // come out with an empty list; infer_implicit_indexes drops those.
      auto& list = detected[file.column_name];
      auto config = default_for_category(file.index_category);
      // Several files often share a configuration: "bm25" and "inverted" files of one column add a
      // single Bm25.
      if (config && std::find(list.begin(), list.end(), *config) == list.end()) list.push_back(*config);
    }
  }
  return detected;
}

void infer_implicit_indexes(const Table& table) {
  metadata::Manifest manifest = state::load_latest_manifest(table);
  if (manifest.schemas.empty()) base::fail("No schema found");
  manifest::ManifestManager manager(table.store(), "", table.location());
  // The entries are loaded for the manifest already in hand, so schema and index files are
  // compared within one version.
  ColumnConfigs detected = detect_implicit_indexes(manifest, manager.load_entries(manifest));
  // Only configurations that change the schema are committed: a column whose files
  // derive nothing, or that is no field, would otherwise write a version and start a
  // backfill on every open.
  std::erase_if(detected, [&](const auto& item) {
    // An empty list must not get through for another reason too: commit_index_spec reads it as an
    // order to remove the column's configuration.
    return item.second.empty() || manifest.schemas.back().find_field(item.first) == nullptr;
  });
  if (detected.empty()) return;
  std::string names = "[";
  for (const auto& [name, list] : detected) {
    if (names.size() > 1) names += ", ";
    names += '"' + name + '"';
  }
  names += "]";
  base::log::info(kTarget, "Implicit Inference: Detected legacy physical indexes for columns {}. Updating manifest...",
                  names);
  commit_index_spec(table, detected);
}

void commit_index_spec(const Table& table, const ColumnConfigs& configs) {
  manifest::ManifestManager manager(table.store(), "", table.location());
  // Comes before the shared state is touched: if the commit throws, the state stays as it was and
  // no backfill starts.
  manifest::schema::commit_index_spec_update(manager, configs);
  auto& state = table.cells().index_state;
  {
    std::unique_lock columns_lock(state.indexed_columns->lock);
    std::unique_lock configs_lock(state.index_configs->lock);
    auto& names = state.indexed_columns->names;
    for (const auto& [column, list] : configs) {
      // Erasing first keeps each configured column in the list once. With names a and c,
      // configuring b and emptying c leaves a and b.
      names.erase(std::remove(names.begin(), names.end(), column), names.end());
      if (list.empty()) {
        state.index_configs->by_column.erase(column);
      } else {
        state.index_configs->by_column[column] = list;
        names.push_back(column);
      }
    }
    std::sort(names.begin(), names.end());
  }
  // The locks are released by now and the new configurations are in place for the build to read. A
  // column whose list was emptied is passed along too, but backfill_indexes finds no configuration
  // for it and skips it.
  start_backfill(table, configs);
}

}  // namespace vedirivire::core::table::index_config
