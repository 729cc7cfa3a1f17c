#include "core/table/mod.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/env.h"
#include "core/table/state.h"
#include "core/table/upsert.h"
#include "core/table/write.h"
#include "core/wal/wal.h"
#include "platform/base/error.h"
#include "platform/base/log.h"

namespace vedirivire::core::table {
namespace {

constexpr const char* kTableTarget = "zirodovodora::core::table";
constexpr std::uint64_t kGiB8 = 8589934592ull;
// The semaphore's own bound on permits.
constexpr std::size_t kMaxPermits = (std::size_t{1} << 61) - 1;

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

void Notify::notify_waiters() {
  {
    std::lock_guard l(mutex_);
    ++generation_;
  }
  cv_.notify_all();
}

void Notify::wait() {
  std::unique_lock l(mutex_);
  std::uint64_t start = generation_;
  rt::detail::wait_for_condition(l, cv_, [&] { return generation_ != start; });
}

Table::~Table() {
  if (!cells_) return;
  if (auto pending = pending_background_tasks(); pending && *pending > 0) {
    base::log::warn(kTableTarget,
                    "Table instance for '{}' dropped with {} pending background tasks. These tasks are now detached.",
                    cells_->location, *pending);
  }
}

std::string Table::debug_string() const {
  return fmt::format("Table {{ uri: {:?}, index_all: false, .. }}", cells_->location);
}

std::optional<std::size_t> Table::pending_background_tasks() const {
  std::unique_lock lock(cells_->background_tasks_lock, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return static_cast<std::size_t>(std::count_if(cells_->background_tasks.begin(), cells_->background_tasks.end(),
                                                [](const rt::JoinHandle<void>& h) { return !h.is_finished(); }));
}

std::vector<std::string> Table::replayed_wal_files() const {
  std::lock_guard l(cells_->replayed_wal_files_lock);
  return cells_->replayed_wal_files;
}

void Table::publish_change_events(const std::vector<arrow::RecordBatchPtr>& batches) const {
  const auto& sender = cells_->change_events;
  if (!sender || sender->receiver_count() == 0) return;
  std::uint64_t total = 0;
  for (const auto& batch : batches) {
    // The batch is shared, not copied; a send without receivers drops the event.
    sender->send(ChangeEvent{ChangeEvent::Batch{batch}});
    total += static_cast<std::uint64_t>(batch->num_rows());
  }
  sender->send(ChangeEvent{ChangeEvent::Commit{total}});
}

rt::BroadcastReceiver<ChangeEvent> Table::subscribe_change_events() const { return cells_->change_events->subscribe(); }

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

void Table::set_sort_order(const std::vector<std::string>& columns, const std::vector<bool>& ascending) const {
  if (columns.size() != ascending.size()) base::fail("columns and ascending arrays must have same length");
  metadata::SortOrder order;
  order.order_id = 1;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    metadata::SortField f;
    f.source_id = static_cast<std::int32_t>(i + 1);
    f.transform = "identity";
    f.direction = ascending[i] ? metadata::SortDirection::Asc : metadata::SortDirection::Desc;
    f.null_order = ascending[i] ? metadata::NullOrder::NullsFirst : metadata::NullOrder::NullsLast;
    order.fields.push_back(std::move(f));
  }
  std::unique_lock order_lock(cells_->sort_order.lock);
  cells_->sort_order.value = std::move(order);
  std::unique_lock columns_lock(cells_->sort_columns.lock);
  cells_->sort_columns.value = columns;
}

std::optional<metadata::SortOrder> Table::sort_order() const { return cells_->sort_order.get(); }

void Table::upsert_blocking(std::vector<arrow::RecordBatchPtr> batches, const std::string& key_columns,
                            DeleteMode mode) const {
  upsert(*this, std::move(batches), key_columns, mode);
}

namespace detail {

std::size_t index_build_concurrency(std::optional<std::uint64_t> env_value, std::size_t processors,
                                    std::optional<std::uint64_t> memory_limit) {
  if (env_value && *env_value > 0) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(*env_value, kMaxPermits));
  }
  std::size_t p = std::max<std::size_t>(processors, 1);
  std::uint64_t m = memory_limit ? *memory_limit / kGiB8 : 0;
  if (m == 0) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(p, m));
}

}  // namespace detail

std::size_t index_build_concurrency() {
  return detail::index_build_concurrency(env::unsigned_var("ROZU_INDEX_BUILD_CONCURRENCY"), rt::available_parallelism(),
                                         env::cgroup_memory_limit());
}

rt::Semaphore index_build_gate() {
  std::size_t permits = index_build_concurrency();
  base::log::event(base::log::Level::Debug, kTableTarget, "index build concurrency gate initialised",
                   {base::log::Field("permits", permits)});
  return rt::Semaphore(permits);
}

}  // namespace vedirivire::core::table
