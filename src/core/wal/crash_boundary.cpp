#include "core/wal/crash_boundary.h"

#include <atomic>

#include "platform/base/error.h"

namespace vedirivire::core::crash {
namespace {
std::atomic<std::uint8_t> g_armed{0};
std::atomic<std::uint64_t> g_injected{0};
}  // namespace

std::string_view boundary_name(CrashBoundary boundary) {
  switch (boundary) {
    case CrashBoundary::WalAppend:
      return "wal_append";
    case CrashBoundary::WalFlush:
      return "wal_flush";
    case CrashBoundary::WalTruncate:
      return "wal_truncate";
    case CrashBoundary::DataUpload:
      return "data_upload";
    case CrashBoundary::ManifestCommit:
      return "manifest_commit";
    case CrashBoundary::ManifestVisible:
      return "manifest_visible";
    case CrashBoundary::IndexUpload:
      return "index_upload";
    case CrashBoundary::CompactionStart:
      return "compaction_start";
    case CrashBoundary::CompactionManifestSwap:
      return "compaction_manifest_swap";
    case CrashBoundary::UpsertCommit:
      return "upsert_commit";
  }
  return "unknown";
}

void arm(CrashBoundary boundary) { g_armed.store(static_cast<std::uint8_t>(boundary)); }
void disarm() { g_armed.store(0); }
std::uint64_t injected_crash_count() { return g_injected.load(); }

void check(CrashBoundary boundary) {
  auto expected = static_cast<std::uint8_t>(boundary);
  if (g_armed.load(std::memory_order_relaxed) != expected) return;
  if (!g_armed.compare_exchange_strong(expected, 0)) return;
  g_injected.fetch_add(1);
  base::fail("injected crash at boundary '{}'", boundary_name(boundary));
}

}  // namespace vedirivire::core::crash
