#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/table/handle/mod.h"
#include "core/table/write/write.h"
#include "platform/base/error.h"
#include "platform/base/log.h"

// The streaming flush task of a table opened with a streaming interval: it commits
// the write buffer on every tick. It lives with the write path, whose commit it runs,
// so that the table handle itself knows nothing of commits.

namespace vedirivire::core::table {
namespace {

constexpr const char* kTableTarget = "zirodovodora::core::table";

void streaming_ingest_task(Table table, std::chrono::nanoseconds interval) {
  // A zero interval would spin; tick at least every millisecond.
  interval = std::max<std::chrono::nanoseconds>(interval, std::chrono::milliseconds(1));
  constexpr auto kSlice = std::chrono::milliseconds(200);
  for (;;) {
    {
      // Sleeps in slices so a table nobody holds any more is let go before a long
      // interval is over.
      rt::BlockingRegion region;
      auto deadline = std::chrono::steady_clock::now() + interval;
      for (auto now = std::chrono::steady_clock::now(); now < deadline && table.handle_count() > 1;
           now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, kSlice));
      }
    }
    if (table.handle_count() == 1) {
      base::log::debug(kTableTarget, "All table references dropped, stopping streaming ingest task");
      return;
    }
    if (table.buffered().empty()) continue;
    base::log::info(kTableTarget, "Micro-batch timer elapsed. Flushing buffer to Iceberg snapshot.");
    try {
      std::shared_lock lock(table.cells().table_lock);
      write::commit_locked(table);
    } catch (const base::Error& e) {
      // The rows stay buffered and logged; the next tick tries again.
      base::log::error(kTableTarget, "Background flush failed: {}", e.what());
    }
  }
}
}  // namespace

void Table::start_streaming_task(std::uint64_t secs, std::uint32_t nanos) const {
  auto interval = std::chrono::seconds(static_cast<std::int64_t>(
                      std::min<std::uint64_t>(secs, std::numeric_limits<std::int64_t>::max() / 1000000000))) +
                  std::chrono::nanoseconds(nanos);
  Table copy = *this;
  auto body = [copy = std::move(copy), interval]() mutable { streaming_ingest_task(std::move(copy), interval); };
  rt::JoinHandle<void> handle = cells_->runtime ? cells_->runtime->spawn(std::move(body)) : rt::spawn(std::move(body));
  std::unique_lock lock(cells_->background_tasks_lock, std::try_to_lock);
  if (lock.owns_lock()) cells_->background_tasks.push_back(std::move(handle));
}

}  // namespace vedirivire::core::table
