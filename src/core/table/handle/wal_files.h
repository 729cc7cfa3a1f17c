#pragma once

// Reading, measuring and removing the files of a table's write-ahead log.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/wal/tags.h"
#include "platform/arrow/record_batch.h"

namespace arrow::ipc {
class StreamReader;
}
namespace vedirivire::core::wal {
class Wal;
}
namespace vedirivire::core::table {
class Table;
}

namespace vedirivire::core::table::wal_files {

// A regular file (links followed) whose extension is exactly "arrow".
bool is_log_file(const std::filesystem::path& path);

// The batches of every log file, file after file in creation (name) order.
class WalBatchStream {
 public:
  struct Error {
    std::string message;
  };
  using Item = std::variant<arrow::RecordBatchPtr, Error>;

  WalBatchStream();
  WalBatchStream(WalBatchStream&&) noexcept;
  WalBatchStream& operator=(WalBatchStream&&) noexcept;
  ~WalBatchStream();

  // The next batch or error, nullopt at the end. After an error item the rest of
  // that file is passed over and the next file follows.
  std::optional<Item> next();

 private:
  friend WalBatchStream iter_batches(const std::filesystem::path& dir);
  std::vector<std::unique_ptr<arrow::ipc::StreamReader>> readers_;
  std::size_t current_ = 0;
};

// Opens every non-empty log file of the directory and reads its schema; batches are
// read as the stream is advanced. A missing directory gives an empty stream; a file
// that is not an Arrow IPC stream fails the call.
WalBatchStream iter_batches(const std::filesystem::path& dir);
WalBatchStream iter_batches(const wal::Wal& wal);

// Whether the log files together hold more than the log's size limit (MiB).
bool exceeds_size_limit(const std::filesystem::path& dir, std::uint64_t limit_mb);
bool exceeds_size_limit(const wal::Wal& wal);

// Removes each listed path that exists; stops at the first removal that fails and
// throws its error.
void remove_files(const wal::Wal& wal, const std::vector<std::filesystem::path>& paths);

// The step of a flush after it truncated the log: removes the log files the open
// replayed and empties the table's list, whether or not the removal succeeded.
void remove_replayed_files(const Table& table, const wal::Wal& wal);

// The property under which commits from the log in `wal_dir` also record their
// transactions: "vedirivire.committed_wal_tx." and a digest of the directory, so
// commits of other writers (whose logs lie elsewhere) never replace them.
std::string committed_wal_tx_key(const std::filesystem::path& wal_dir);
// The transaction ids recorded in "vedirivire.committed_wal_tx".
std::vector<wal::Uuid> parse_committed_set(const std::string& value);

}  // namespace vedirivire::core::table::wal_files
