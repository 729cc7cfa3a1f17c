#pragma once

// Numbered crash-injection points of the write, flush, upload, compaction and vacuum
// paths. The process keeps one armed point (none by default); the first point of that
// number to pass disarms it and fails its operation, as a crash there would.

#include <cstdint>
#include <string_view>

namespace vedirivire::core::crash {

enum class CrashBoundary : std::uint8_t {
  WalAppend = 1,
  WalFlush = 2,
  WalTruncate = 3,
  DataUpload = 4,
  IndexUpload = 5,
  ManifestCommit = 6,
  ManifestVisible = 7,
  CompactionStart = 8,
  CompactionManifestSwap = 9,
  // An upsert (MERGE INTO, UPDATE) with its data and delete files written, before
  // its one commit.
  UpsertCommit = 10,
};

std::string_view boundary_name(CrashBoundary boundary);

// Arms `boundary`, replacing any armed one.
void arm(CrashBoundary boundary);
void disarm();
// How many crashes were injected in this process.
std::uint64_t injected_crash_count();

// Fails with "injected crash at boundary '<name>'" when `boundary` is armed; only one
// caller fires per arming.
void check(CrashBoundary boundary);

}  // namespace vedirivire::core::crash
