#include "core/table/handle/mod.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/table/handle/drop_guard.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/env.h"
#include "core/table/handle/change_watchers.h"
#include "core/table/handle/state.h"
#include "core/wal/wal.h"
#include "platform/base/error.h"
#include "platform/base/log.h"

namespace vedirivire::core::table {
namespace {

constexpr const char* kTableTarget = "zirodovodora::core::table";
constexpr std::uint64_t kGiB8 = 8589934592ull;
// The semaphore's own bound on permits.
constexpr std::size_t kMaxPermits = (std::size_t{1} << 61) - 1;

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

bool Notify::wait_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
  std::unique_lock l(mutex_);
  return rt::detail::wait_for_condition_until(l, cv_, deadline, done);
}

std::size_t Table::pending_index_builds() const {
  // Finished first: a build counted between the two loads only adds to the result.
  const std::uint64_t finished = cells_->index_builds_finished.load();
  return static_cast<std::size_t>(cells_->index_builds_started.load() - finished);
}

namespace {
// Builds pending in the whole process, for wait_for_every_index_build.
struct ProcessBuilds {
  std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint64_t> finished{0};
  Notify done;
};
ProcessBuilds& process_builds() {
  static ProcessBuilds* builds = new ProcessBuilds();  // never destroyed: builds may end at exit
  return *builds;
}
}  // namespace

namespace {

// One per table whose background writes met a drop check; found by the table's own
// index state, which lives exactly as long as its cells.
struct DropGuard {
  std::shared_mutex writes;
  std::atomic<bool> dropping{false};
};

std::shared_ptr<DropGuard> drop_guard(const Table& table) {
  static std::mutex lock;
  static auto* guards =  // never destroyed: background work may run during exit
      new std::map<std::weak_ptr<void>, std::shared_ptr<DropGuard>, std::owner_less<std::weak_ptr<void>>>();
  std::weak_ptr<void> key = table.cells().index_state.vector_column;
  std::lock_guard guard(lock);
  auto it = guards->find(key);
  if (it != guards->end()) return it->second;
  std::erase_if(*guards, [](const auto& item) { return item.first.expired(); });
  return guards->emplace(std::move(key), std::make_shared<DropGuard>()).first->second;
}

}  // namespace

bool unless_dropped(const Table& table, const std::function<void()>& write) {
  std::shared_ptr<DropGuard> guard = drop_guard(table);
  std::shared_lock writes(guard->writes, std::defer_lock);
  {
    rt::BlockingRegion region;
    writes.lock();
  }
  if (guard->dropping.load()) return false;
  write();
  return true;
}

bool is_dropping(const Table& table) { return drop_guard(table)->dropping.load(); }

void begin_drop(const Table& table) {
  std::shared_ptr<DropGuard> guard = drop_guard(table);
  guard->dropping.store(true);
  rt::BlockingRegion region;
  std::unique_lock writes(guard->writes);
}

void Table::count_process_index_builds(std::uint64_t started, std::uint64_t finished) {
  ProcessBuilds& all = process_builds();
  if (started > 0) all.started.fetch_add(started);
  if (finished > 0) {
    all.finished.fetch_add(finished);
    all.done.notify_waiters();
  }
}

void Table::count_index_builds(TableCells& cells, std::uint64_t started, std::uint64_t finished) {
  // Started counted in the process first and finished last, so the process never
  // looks idle while a table's build is pending.
  if (started > 0) {
    count_process_index_builds(started, 0);
    cells.index_builds_started.fetch_add(started);
  }
  if (finished > 0) {
    cells.index_builds_finished.fetch_add(finished);
    cells.index_builds_done.notify_waiters();
    count_process_index_builds(0, finished);
  }
}

bool Table::wait_for_every_index_build(std::chrono::steady_clock::time_point deadline) {
  ProcessBuilds& all = process_builds();
  return all.done.wait_until(deadline, [&] { return all.finished.load() >= all.started.load(); });
}

bool Table::wait_for_index_builds(std::chrono::steady_clock::time_point deadline) const {
  const std::uint64_t started = cells_->index_builds_started.load();
  return cells_->index_builds_done.wait_until(deadline,
                                              [&] { return cells_->index_builds_finished.load() >= started; });
}

Table::~Table() {
  // While another handle lives (a running task's among them) the table and its tasks
  // stay together: nothing is detached.
  if (!cells_ || cells_.use_count() > 1) return;
  auto pending = pending_background_tasks();
  if (pending && *pending > 0 && rt::current_kind() == rt::RuntimeKind::None) {
    // Off the pools: tasks that held a handle are past their work, at their very end.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while (pending && *pending > 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      pending = pending_background_tasks();
    }
  }
  if (pending && *pending > 0) {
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
  // The task this thread runs is not waited for by its own handle's release.
  return static_cast<std::size_t>(
      std::count_if(cells_->background_tasks.begin(), cells_->background_tasks.end(),
                    [](const rt::JoinHandle<void>& h) { return !h.is_finished() && !h.runs_here(); }));
}

std::vector<std::string> Table::replayed_wal_files() const {
  std::lock_guard l(cells_->replayed_wal_files_lock);
  return cells_->replayed_wal_files;
}

void Table::publish_change_events(const std::vector<arrow::RecordBatchPtr>& batches) const {
  notify_change_watchers(*this);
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

namespace {
// The table whose flush this thread runs between its commit point and the release.
thread_local const TableCells* tl_releasing = nullptr;
// How long a reader waits for a flush to release its rows at most.
constexpr auto kReleaseWaitLimit = std::chrono::seconds(5);
}  // namespace

ReleasingFlush::ReleasingFlush(TableCells& cells, bool active) {
  if (!active) return;
  cells_ = &cells;
  cells.flushes_releasing.fetch_add(1, std::memory_order_seq_cst);
  tl_releasing = &cells;
}

void ReleasingFlush::end() {
  if (cells_ == nullptr) return;
  if (tl_releasing == cells_) tl_releasing = nullptr;
  cells_->flushes_releasing.fetch_sub(1, std::memory_order_seq_cst);
  cells_ = nullptr;
}

void await_released_flushes(const TableCells& cells) {
  if (tl_releasing == &cells || cells.flushes_releasing.load(std::memory_order_seq_cst) == 0) return;
  const auto give_up = std::chrono::steady_clock::now() + kReleaseWaitLimit;
  rt::BlockingRegion region;
  while (cells.flushes_releasing.load(std::memory_order_seq_cst) > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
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
