/*
 * Finds a log directory's files by one shared listing, which serves two uses: opening the files in
 * name order behind a stream that owns their readers, and adding up their sizes against a limit.
 * Removal works from given paths instead; after a flush they come from the table's list of
 * replayed files, under that list's lock. The remaining functions derive the property key that
 * belongs to one log directory and parse a comma-separated list of transaction ids.
 */
#include "core/table/handle/wal_files.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/env.h"
#include "core/table/handle/mod.h"
#include "core/wal/wal.h"
#include "platform/arrow/ipc/reader.h"
#include "platform/base/error.h"
#include "platform/base/sha256.h"

namespace vedirivire::core::table::wal_files {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_io(const std::error_code& ec, const std::string& what) {
  throw base::Error::from(base::IoError::from_errno(ec.value())).add_context(what);
}

// The log files of `dir` with the sizes the listing saw; nullopt when the directory
// cannot be examined at all.
std::optional<std::vector<std::pair<fs::path, std::uintmax_t>>> list_log_files(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec) || ec) return std::nullopt;
  fs::directory_iterator it(dir, ec);
  if (ec) fail_io(ec, fmt::format("Failed to list the WAL directory {}", dir.string()));
  std::vector<std::pair<fs::path, std::uintmax_t>> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) fail_io(ec, fmt::format("Failed to read the WAL directory {}", dir.string()));
    const fs::path& path = it->path();
    if (!is_log_file(path)) continue;
    std::error_code size_ec;
    std::uintmax_t size = it->file_size(size_ec);
    if (size_ec) continue;  // gone since the listing
    out.emplace_back(path, size);
  }
  // A failing increment turns the iterator into the end iterator, so the loop stops and the error
  // must be picked up here; otherwise a half-read directory would pass for a complete listing.
  if (ec) fail_io(ec, fmt::format("Failed to read the WAL directory {}", dir.string()));
  return out;
}

}  // namespace

bool is_log_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return false;
  return path.filename().extension() == ".arrow";
}

WalBatchStream::WalBatchStream() = default;
WalBatchStream::WalBatchStream(WalBatchStream&&) noexcept = default;
WalBatchStream& WalBatchStream::operator=(WalBatchStream&&) noexcept = default;
WalBatchStream::~WalBatchStream() = default;

std::optional<WalBatchStream::Item> WalBatchStream::next() {
  while (current_ < readers_.size()) {
    try {
      if (auto batch = readers_[current_]->next()) return Item(std::move(batch));
    } catch (const base::Error& e) {
      // The reader is dropped and the index advanced before the error is returned, so the next
      // call starts on the following file. If the second of three files fails at its first batch,
      // the caller gets the first file's batches, one Error, then the third file's batches.
      readers_[current_].reset();
      ++current_;
      return Item(Error{e.what()});
    }
    readers_[current_].reset();  // closes the file
    ++current_;
  }
  return std::nullopt;
}

WalBatchStream iter_batches(const fs::path& dir) {
  WalBatchStream stream;
  auto files = list_log_files(dir);
  if (!files) return stream;
  // The pairs sort by path first, which gives the file order the stream promises; directory
  // iteration itself has no set order.
  std::sort(files->begin(), files->end());
  for (const auto& [path, listed_size] : *files) {
    std::error_code ec;
    // The size is asked afresh, as the file may have changed since the listing. A file that
    // vanished in between fails the call here.
    std::uintmax_t size = fs::file_size(path, ec);
    if (ec) fail_io(ec, fmt::format("Failed to open WAL file {}", path.string()));
    if (size == 0) continue;
    stream.readers_.push_back(arrow::ipc::StreamReader::open(arrow::ipc::map_file(path.string())));
  }
  return stream;
}

WalBatchStream iter_batches(const wal::Wal& wal) { return iter_batches(wal.dir()); }

bool exceeds_size_limit(const fs::path& dir, std::uint64_t limit_mb) {
  auto files = list_log_files(dir);
  if (!files) return false;
  std::uint64_t total = 0;
  for (const auto& [path, size] : *files) total += size;
  // Shifting by 20 turns MiB into bytes, and the comparison is strict: with a limit of 1, 1048576
  // bytes are still within it and 1048577 are over.
  return total > (limit_mb << 20);
}

bool exceeds_size_limit(const wal::Wal& wal) { return exceeds_size_limit(wal.dir(), wal.max_size_mb()); }

void remove_files(const wal::Wal&, const std::vector<fs::path>& paths) {
  for (const auto& path : paths) {
    std::error_code ec;
    if (!fs::exists(path, ec) || ec) continue;
    if (fs::is_directory(path, ec)) {
      base::fail("Failed to remove replayed WAL file {}: Is a directory", path.string());
    }
    // A false result without an error means the path vanished after the check above, which counts
    // as removed.
    if (!fs::remove(path, ec) && ec) fail_io(ec, fmt::format("Failed to remove replayed WAL file {}", path.string()));
  }
}

void remove_replayed_files(const Table& table, const wal::Wal& wal) {
  auto& cells = table.cells();
  // Held from the copy to the clear, so no other holder of this lock can add a path in between and
  // have it cleared without a removal attempt.
  std::lock_guard lock(cells.replayed_wal_files_lock);
  if (!cells.replayed_wal_files.empty()) {
    std::vector<fs::path> paths(cells.replayed_wal_files.begin(), cells.replayed_wal_files.end());
    try {
      remove_files(wal, paths);
    } catch (const base::Error&) {
      // A file left behind holds only rows already committed; the list is emptied
      // regardless so the removal is not retried.
    }
  }
  cells.replayed_wal_files.clear();
}

namespace {
constexpr const char* kCommittedWalTx = "vedirivire.committed_wal_tx";
}  // namespace

std::string committed_wal_tx_key(const fs::path& wal_dir) {
  std::error_code ec;
  // Resolving links and dot segments lets different spellings of one existing directory give the
  // same key. When that fails, the path is hashed as given.
  fs::path absolute = fs::weakly_canonical(wal_dir, ec);
  if (ec) absolute = wal_dir;
  return std::string(kCommittedWalTx) + "." + base::sha256_hex(absolute.string()).substr(0, 16);
}

std::vector<wal::Uuid> parse_committed_set(const std::string& value) {
  std::vector<wal::Uuid> out;
  std::size_t start = 0;
  while (true) {
    auto comma = value.find(',', start);
    std::string_view piece =
        std::string_view(value).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // A piece that does not parse is skipped without failing the rest; order and duplicates are
    // kept. The last piece has no comma after it, so the loop ends only after handling it.
    if (auto id = wal::Uuid::parse(env::trim_unicode(piece))) out.push_back(*id);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}


}  // namespace vedirivire::core::table::wal_files
