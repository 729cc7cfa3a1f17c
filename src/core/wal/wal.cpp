#include "core/wal/wal.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/wal/crash_boundary.h"
#include "core/wal/faults.h"
#include "platform/base/error.h"
#include "platform/base/log.h"

namespace vedirivire::core::wal {

namespace fs = std::filesystem;

namespace faults {
namespace {
std::atomic<int> injected_sync_failure{0};
std::atomic<int> injected_data_sync_failure{0};
std::atomic<int> injected_cut_failure{0};
std::atomic<int> injected_mark_failure{0};
std::atomic<std::uint64_t> syncs{0};
}  // namespace
std::uint64_t syncs_made() { return syncs.load(); }
void fail_syncs(int error) { injected_sync_failure.store(error); }
void fail_data_syncs(int error) { injected_data_sync_failure.store(error); }
void fail_cuts(int error) { injected_cut_failure.store(error); }
void fail_marks(int error) { injected_mark_failure.store(error); }
int sync_failure() { return injected_sync_failure.load(); }
int data_sync_failure() { return injected_data_sync_failure.load(); }
int cut_failure() { return injected_cut_failure.load(); }
int mark_failure() { return injected_mark_failure.load(); }

}  // namespace faults

std::uint64_t now_nanos() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::string log_file_name(std::uint64_t nanos, std::uint64_t counter) {
  return fmt::format("log_{:020}_{:08}.arrow", nanos, counter);
}

bool is_log_file(const fs::directory_entry& entry) {
  std::error_code ec;
  if (entry.is_symlink(ec) || ec) return false;
  if (!entry.is_regular_file(ec) || ec) return false;
  std::string name = entry.path().filename().string();
  auto dot = name.rfind('.');
  // A name whose only dot is its first character has no extension.
  if (dot == std::string::npos || dot == 0) return false;
  return name.substr(dot + 1) == "arrow";
}

Wal::Wal(fs::path dir) : dir_(std::move(dir)) { path_ = dir_ / log_file_name(now_nanos(), 0); }

void Wal::set_table(std::string identity) {
  std::lock_guard lock(own_->mutex);
  own_->table = std::move(identity);
}

std::string Wal::table() const {
  std::lock_guard lock(own_->mutex);
  return own_->table;
}

std::string table_identity_from_uuid(std::string_view uuid) { return fmt::format("uuid:{}", uuid); }
std::string table_identity_from_location(std::string_view location) { return fmt::format("location:{}", location); }

bool names_another_table(std::string_view recorded, std::string_view own) {
  constexpr std::string_view kUuid = "uuid:";
  if (!recorded.starts_with(kUuid) || !own.starts_with(kUuid)) return false;
  auto a = Uuid::parse(recorded.substr(kUuid.size()));
  auto b = Uuid::parse(own.substr(kUuid.size()));
  if (a && b) return *a != *b;
  return recorded != own;
}

Wal::~Wal() {
  sender_.reset();
  if (worker_.joinable()) worker_.join();
}

void Wal::spawn_worker() {
  if (sender_) return;
  auto [tx, rx] = rt::channel<WalRequest>(kChannelCapacity);
  sender_.emplace(std::move(tx));
  worker_ = std::thread([dir = dir_, rx = std::move(rx), g = group_commit_size_, ms = flush_interval_ms_,
                         b = file_bytes_, own = own_]() mutable {
    detail::wal_writer(std::move(dir), std::move(rx), g, ms, b, std::move(own));
  });
}

void Wal::submit(const std::vector<arrow::RecordBatchPtr>& batches, WalDurability durability) {
  // One request: the writer writes the batches one after the other and syncs them
  // together (Sync) or with the group they fall in (Async); a failure part way cuts
  // out what it wrote of them and writes none of the rest.
  if (batches.empty()) return;
  if (!sender_) base::fail("WAL worker not started. Call spawn_worker() first.");
  auto [reply, answer] = rt::oneshot<WalOutcome>();
  WalRequest request{durability == WalDurability::Sync ? WalRequest::Kind::AppendSync : WalRequest::Kind::Append,
                     batches, std::move(reply), nullptr};
  if (!sender_->send(std::move(request))) base::fail("WAL worker channel closed");
  if (durability != WalDurability::Sync) return;
  auto outcome = answer.recv();
  if (!outcome) base::fail("WAL worker dropped request");
  if (*outcome) throw base::Error(**outcome);
}

void Wal::flush(bool close) {
  if (!sender_) return;
  auto [reply, answer] = rt::oneshot<WalOutcome>();
  WalRequest request{close ? WalRequest::Kind::Close : WalRequest::Kind::Flush, {}, std::move(reply), nullptr};
  if (!sender_->send(std::move(request))) base::fail("WAL worker channel closed");
  auto outcome = answer.recv();
  if (!outcome) base::fail("WAL worker dropped request");
  if (*outcome) throw base::Error(**outcome);
}

void Wal::sync(int fd) {
  faults::syncs.fetch_add(1);
  const int injected = faults::sync_failure();
  int data_injected = injected != 0 ? injected : faults::data_sync_failure();
  if (data_injected == 0 && ::fdatasync(fd) == 0) return;
  const int error = data_injected != 0 ? data_injected : errno;
  std::string first = std::strerror(error);
  if (error != EINVAL) {
    // A failed sync may have dropped the pages it did not write (the kernel does not
    // keep them dirty): a second sync that succeeds says nothing of them.
    base::fail("WAL fsync failed \u2014 sync_data: {}; not retried, as the data it failed to write may be gone",
               first);
  }
  // The file does not take a data sync at all: a full sync is the one it takes.
  base::log::warn("zirodovodora::core::wal", "WAL sync_data failed ({}); falling back to sync_all", first);
  if (injected == 0 && ::fsync(fd) == 0) return;
  std::string second = std::strerror(injected != 0 ? injected : errno);
  base::fail("WAL fsync failed \u2014 sync_data: {}; sync_all: {}", first, second);
}

std::vector<fs::path> Wal::list_log_files() const {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_log_file(*it)) out.push_back(it->path());
  }
  if (ec) throw base::Error::from(base::IoError::from_errno(ec.value()));
  return out;
}

std::vector<fs::path> Wal::own_log_files() const {
  std::error_code ec;
  if (!fs::exists(dir_, ec) || ec) return {};
  std::vector<fs::path> listed = list_log_files();
  std::lock_guard lock(own_->mutex);
  std::erase_if(listed, [&](const fs::path& p) { return !own_->files.contains(p); });
  std::sort(listed.begin(), listed.end());
  return listed;
}

WalCheckpoint Wal::checkpoint() {
  flush(/*close=*/true);
  std::error_code ec;
  if (!fs::exists(dir_, ec)) return {};
  return WalCheckpoint{own_log_files()};
}

struct WalSeal::State {
  std::mutex mutex;
  std::vector<fs::path> files;
  std::optional<rt::OneshotReceiver<WalOutcome>> answer;
  std::shared_ptr<std::vector<fs::path>> opened;
  bool lost = false;
};

WalSeal::WalSeal(std::vector<fs::path> files) : state_(std::make_shared<State>()) {
  std::sort(files.begin(), files.end());
  state_->files = std::move(files);
}

std::vector<fs::path> WalSeal::files() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  if (state_->answer) {
    // A failed sync of the sealed file still names it: its records are either
    // committed by the flush that waits here or kept by the next seal's listing.
    std::optional<WalOutcome> outcome = state_->answer->recv();
    state_->answer.reset();
    if (!outcome) {
      state_->lost = true;
    } else {
      state_->files.insert(state_->files.end(), state_->opened->begin(), state_->opened->end());
      std::sort(state_->files.begin(), state_->files.end());
      state_->files.erase(std::unique(state_->files.begin(), state_->files.end()), state_->files.end());
    }
  }
  if (state_->lost) base::fail("WAL worker dropped request");
  return state_->files;
}

WalSeal Wal::seal() {
  // A seal nobody waited for (its flush failed early) is waited for now: the files
  // the writer opened before it are then on disk, in the listing below.
  try {
    last_seal_.files();
  } catch (const base::Error&) {
    // The writer is gone; the send below reports it.
  }
  std::error_code ec;
  std::vector<fs::path> listed;
  // Only this Wal's files: another process logging to the directory commits and
  // removes its own.
  if (fs::exists(dir_, ec)) listed = own_log_files();
  WalSeal seal(std::move(listed));
  if (sender_) {
    auto [reply, answer] = rt::oneshot<WalOutcome>();
    auto opened = std::make_shared<std::vector<fs::path>>();
    WalRequest request{WalRequest::Kind::Seal, {}, std::move(reply), opened};
    if (!sender_->send(std::move(request))) base::fail("WAL worker channel closed");
    seal.state_->answer.emplace(std::move(answer));
    seal.state_->opened = std::move(opened);
  }
  last_seal_ = seal;
  return seal;
}

void Wal::truncate() {
  // Drained first so the writer's open file is closed: appends after this start a
  // new file instead of landing in a removed one.
  flush(/*close=*/true);
  std::error_code ec;
  if (!fs::exists(dir_, ec) || ec) return;
  truncate(WalCheckpoint{own_log_files()});
}

void Wal::truncate(const WalCheckpoint& checkpoint) {
  for (const auto& p : checkpoint.files) {
    std::error_code rm;
    fs::remove(p, rm);  // best effort: the next truncation tries again
    if (rm) continue;
    std::lock_guard lock(own_->mutex);
    own_->files.erase(p);
  }
}

void append_to_wal(WalCell& cell, const std::vector<arrow::RecordBatchPtr>& batches, WalDurability durability) {
  auto start = std::chrono::steady_clock::now();
  std::lock_guard lock(cell.mutex);
  auto locked = std::chrono::steady_clock::now();
  crash::check(crash::CrashBoundary::WalAppend);
  cell.wal.submit(batches, durability);
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  if (base::log::enabled(base::log::Level::Debug)) {
    base::log::event(
        base::log::Level::Debug, "zirodovodora::core::table::write", "wal_task timing",
        {{"wal_lock_ms", ms(locked - start)}, {"wal_total_ms", ms(std::chrono::steady_clock::now() - start)}});
  }
}

}  // namespace vedirivire::core::wal
