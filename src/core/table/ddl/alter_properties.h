#pragma once

// Table properties set through ALTER TABLE, and what a table's graph role asks of
// its indexes once the properties are committed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "core/metadata/manifest.h"

namespace vedirivire::core::manifest::manager {
class ManifestManager;
}
namespace vedirivire::core::table {
class Table;
}

namespace vedirivire::core::table::properties {

using Properties = std::unordered_map<std::string, std::string>;

// The waits and random numbers of the retry loop; tests replace them.
struct PropertiesCommitEnv {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::uint64_t()> random;
};

inline constexpr int kPropertiesCommitMaxRetries = 10;

// Commits the newest version with `changes` merged into its properties (each key
// set to its value, other keys kept) as the next version, written create-only. When
// another writer publishes that version first, the merge is redone on the then
// newest version after a randomised back-off, so its changes survive; after 10
// retries it fails with "Failed to commit properties update after 10 attempts".
metadata::Manifest commit_properties_update(const manifest::manager::ManifestManager& manager,
                                            const Properties& changes, const PropertiesCommitEnv& env = {});

// A copy of the properties of the table's newest manifest version.
Properties load_properties(const Table& table);

// Merges `changes` into the table's properties under the table's structural lock,
// then adds the CSR graph indexes an edge table lacks.
void set_properties(const Table& table, const Properties& changes, const PropertiesCommitEnv& env = {});

// For an edge table (property "table_type"), adds the forward "csr_graph" index on
// its source column and the reverse one on its target column where missing. Does
// nothing for other tables, or when the two columns are one or are not both columns.
void materialise_edge_indexes(const Table& table);

}  // namespace vedirivire::core::table::properties
