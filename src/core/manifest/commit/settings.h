#pragma once

// Settings and the write-conflict test shared by every writer of manifest versions.

#include <cstdint>

namespace object_store {
class StoreError;
}

namespace vedirivire::core::manifest::manager::commit {

// Whether a failed create-only write of a version file lost a race to another
// writer. Decided on the error's kind alone (already exists; a failed precondition,
// which is how some stores answer a conditional create): a path such as "v1409.json"
// or a cause that happens to mention "Conflict" never turns another failure into a
// retry.
bool is_write_conflict(const object_store::StoreError& error);

// Whether the error's text says the object already exists.
bool is_already_exists(const object_store::StoreError& error);

// ROZU_MANIFEST_MAX_FILES_BEFORE_CONSOLIDATION: how many files a manifest list may
// name before a commit rewrites all entries; 32 when unset, invalid or 0.
std::uint64_t manifest_max_files_before_consolidation();

// The smallest age, in seconds, at which vacuum deletes an unreferenced file.
// ROZU_VACUUM_MIN_FILE_AGE_SECS when it is a valid number at or above the floor,
// else the default (the floor itself). The floor keeps files that a commit in flight has written but
// not yet published: a commit can back off for up to about a minute in all
// (100 attempts, at most 639 ms each), plus its uploads, so anything younger than
// a quarter of an hour may still become referenced.
inline constexpr std::int64_t kVacuumMinFileAgeFloorSecs = 900;
inline constexpr std::int64_t kVacuumMinFileAgeDefaultSecs = 900;
// A data, index, delete or temporary file that no version is known to name may be
// the unfinished write of another process: VACUUM leaves it until it is a day old.
inline constexpr std::int64_t kVacuumUnnamedFileMinAgeSecs = 24 * 60 * 60;
std::int64_t vacuum_min_file_age_secs();

}  // namespace vedirivire::core::manifest::manager::commit
