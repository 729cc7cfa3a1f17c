#pragma once

// A table's write-ahead log: a directory of Arrow IPC stream files
// "log_<20-digit ns time>_<8-digit counter>.arrow", written by one writer thread per
// table that takes requests from a bounded channel and syncs appends singly
// (AppendSync) or in groups (Append: every 10 appends, or after 100 ms without a
// request).
//
// The writer keeps one file open and appends record after record to it, each with a
// checksum of its own (core/wal/checksum.h), until a close or seal, a record of other
// fields, or the file's size bound starts the next file; a new file's name is synced
// with its directory before a record in it is answered, and its schema message names
// the file its writer wrote before it with that file's record count, so a cut at a
// record boundary of an older file is seen. Replay (replay.cpp) keeps every complete
// record, takes each transaction's batch once, and drops only a torn tail: the end of
// a file no later file names, with no sound record after it; any other bad or missing
// record is the table's damage. The records of one write are one request to the
// writer: a failure part way leaves none of them in the file. A record answered as
// failed is cut back out of its file first, and the file is closed; when the cut
// cannot be made, a synced file of abort records makes replay leave its transaction
// out. Compaction rewrites the log as one batch that still knows which rows came from
// which transaction. Compaction and truncation first drain the writer and close its
// file, so no queued record is lost and no later append lands in a removed file. A Wal
// seals, compacts and removes only the files it wrote or replayed: another process's
// log files in the same directory are never touched.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/wal/durability.h"
#include "core/wal/seal.h"
#include "core/wal/tags.h"
#include "platform/arrow/record_batch.h"
#include "platform/runtime/channel.h"

namespace vedirivire::core::wal {

// The answer to one request: nullopt for success, else the error message.
using WalOutcome = std::optional<std::string>;
using WalReply = rt::OneshotSender<WalOutcome>;

// A request to the writer thread.
struct WalRequest {
  enum class Kind : std::uint8_t {
    Append,      // write; answer after the next sync
    AppendSync,  // write and sync before answering
    Flush,       // sync; answer every append still waiting for a sync
    Close,       // Flush, then close the open file: the next append starts a new one
    Seal,        // Close, and name in `sealed` every file opened since the last Seal
  };
  Kind kind = Kind::Append;
  // The batches of one write, written one after the other: a failure part way cuts
  // them all out again and leaves the rest unwritten.
  std::vector<arrow::RecordBatchPtr> batches;
  WalReply reply;
  std::shared_ptr<std::vector<std::filesystem::path>> sealed;
};

// The log files sealed at one moment: a flush records it before it snapshots its
// rows and removes exactly these files once those rows are committed.
struct WalCheckpoint {
  std::vector<std::filesystem::path> files;
};

// The log files a Wal wrote or replayed and has not removed, and the file its
// writer's next new file names as the one before it; shared with the writer thread.
struct WalOwnFiles {
  std::mutex mutex;
  std::set<std::filesystem::path> files;
  // The file name and its record count.
  std::optional<std::pair<std::string, std::uint64_t>> follows;
  // The identity of the table the log belongs to (table_identity_*), recorded in
  // each new file; empty: none recorded, none checked.
  std::string table;
};

// What replay read back.
struct WalContents {
  std::vector<arrow::RecordBatchPtr> batches;  // in log order
  std::vector<std::string> paths;              // the log files, in listing order
};

class Wal {
 public:
  static constexpr std::uint64_t kMaxSizeMb = 1024;
  static constexpr std::uint64_t kGroupCommitSize = 10;
  static constexpr std::uint64_t kFlushIntervalMs = 100;
  static constexpr std::size_t kChannelCapacity = 1024;
  // A file holding a record takes no next one that would grow it past this.
  static constexpr std::uint64_t kFileBytes = std::uint64_t{64} << 20;

  // No I/O: the base path is named from the current time, counter 0.
  explicit Wal(std::filesystem::path dir);
  // Closes the request channel and waits for the writer to finish its file.
  ~Wal();
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t max_size_mb() const { return kMaxSizeMb; }
  std::uint64_t group_commit_size() const { return group_commit_size_; }
  std::uint64_t flush_interval_ms() const { return flush_interval_ms_; }
  bool worker_started() const { return sender_.has_value(); }
  std::uint64_t file_bytes() const { return file_bytes_; }
  // The size bound of a log file; takes effect for a writer started after it.
  void set_file_bytes(std::uint64_t bytes) { file_bytes_ = bytes; }

  // The identity of the table this log belongs to (table_identity_*): each new file
  // records it, and replay refuses a file that names another table. Set before the
  // writer starts and the log is read.
  void set_table(std::string identity);
  std::string table() const;

  // Starts the writer thread; a second call does nothing.
  void spawn_worker();

  // Hands the batches to the writer in order. Sync: waits until all are written and
  // synced (one sync for them all) and fails with the first error; Async: only
  // queues them. A write's batches carry its transaction's count, so replay drops a
  // write some of whose batches failed.
  void submit(const std::vector<arrow::RecordBatchPtr>& batches, WalDurability durability);

  // Syncs the log and answers every waiting append; with `close`, also closes the
  // open file. A no-op without a writer.
  void flush(bool close = false);

  // Every record of every log file, in creation order, each transaction batch once;
  // a torn tail of a file is dropped with a warning (and cut off the file), any other
  // damage fails with LogRecordDamage. The files read count as this Wal's own.
  WalContents read_all() const;

  // Rewrites this Wal's own log files as one batch in `path()` and removes the others
  // of them.
  void compact();

  // Seals the current log files (drains the writer and closes its file).
  WalCheckpoint checkpoint();
  // The same without waiting: the seal is queued behind the appends sent so far and
  // every later append goes to a new file. Waits only for a seal before it that
  // nobody waited for, so each file opened before this seal is on disk or named by
  // it.
  WalSeal seal();
  // Removes every log file of this Wal's own; failures to remove one are skipped.
  void truncate();
  // Removes the files of `checkpoint` only: records logged after it stay.
  void truncate(const WalCheckpoint& checkpoint);

  // Durable flush of an open file: data sync, falling back to a full sync.
  static void sync(int fd);

 private:
  std::vector<std::filesystem::path> list_log_files() const;
  // The listed files that are this Wal's own.
  std::vector<std::filesystem::path> own_log_files() const;
  // Reads `files` (sorted), or every log file without them.
  WalContents read_files(const std::vector<std::filesystem::path>* files) const;

  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::optional<rt::Sender<WalRequest>> sender_;
  std::uint64_t group_commit_size_ = kGroupCommitSize;
  std::uint64_t flush_interval_ms_ = kFlushIntervalMs;
  std::uint64_t file_bytes_ = kFileBytes;
  WalSeal last_seal_;
  std::shared_ptr<WalOwnFiles> own_ = std::make_shared<WalOwnFiles>();
  std::thread worker_;
};

// The table's WAL behind its mutex; the append step, compaction and truncation hold
// the mutex for their whole run.
struct WalCell {
  explicit WalCell(std::filesystem::path dir) : wal(std::move(dir)) {}
  std::mutex mutex;
  Wal wal;
};

// The write path's WAL append step: takes the mutex, passes the "wal_append" crash
// point and submits the batches.
void append_to_wal(WalCell& cell, const std::vector<arrow::RecordBatchPtr>& batches, WalDurability durability);

// "log_" + 20-digit nanoseconds + "_" + 8-digit counter + ".arrow".
std::string log_file_name(std::uint64_t nanos, std::uint64_t counter);
// Nanoseconds since the Unix epoch (0 before it).
std::uint64_t now_nanos();
// A regular file (not a symbolic link) whose extension is exactly "arrow".
bool is_log_file(const std::filesystem::directory_entry& entry);

// The key of a log file's schema message naming the file before it:
// "<file name>/<record count>".
inline constexpr std::string_view kFollowsKey = "vedirivire:follows";
// The key of a file written whole (compaction): its record count.
inline constexpr std::string_view kRecordsKey = "vedirivire:records";
// The key of a log file's schema message naming the table it belongs to: "uuid:" and
// the table's uuid from its metadata, or "location:" and its location when it has none.
inline constexpr std::string_view kTableKey = "vedirivire:table";

std::string table_identity_from_uuid(std::string_view uuid);
std::string table_identity_from_location(std::string_view location);
// Whether a file recording `recorded` as its table belongs to another table than the
// one of identity `own`. Only two uuids are compared: a location changes when the
// table's folder is moved (its log moving with it), and a table's identity turns
// from its location to its uuid once it has metadata.
bool names_another_table(std::string_view recorded, std::string_view own);

namespace detail {
// The writer thread's body.
void wal_writer(std::filesystem::path dir, rt::Receiver<WalRequest> receiver, std::uint64_t group_size,
                std::uint64_t idle_ms, std::uint64_t file_bytes, std::shared_ptr<WalOwnFiles> own);
}  // namespace detail

}  // namespace vedirivire::core::wal
