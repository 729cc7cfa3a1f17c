#pragma once

// The table handle: a cheaply copied value whose parts are cells shared by every
// copy of one opened table, so a change made through any copy is seen by all.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/metadata/index_algorithm.h"
#include "core/metadata/schema.h"
#include "core/metadata/sort_order.h"
#include "core/table/handle/memory_index.h"
#include "core/wal/durability.h"
#include "core/wal/tags.h"
#include "platform/arrow/record_batch.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"

namespace object_store {
class ObjectStore;
}
namespace vedirivire::core::wal {
struct WalCell;
}
namespace vedirivire::core::iceberg::rest {
class IcebergCatalog;
}
namespace vedirivire::core::table::read::detail {
struct SegmentView;
}
namespace vedirivire::core::metadata {
struct Manifest;
}

namespace vedirivire::core::table {

class TableBuilder;

// The read configuration; every field unset means the reader's defaults.
struct QueryConfig {
  std::optional<std::size_t> max_parallel_readers;
  std::optional<std::size_t> max_parallel_segments;
  std::optional<std::size_t> hnsw_max_load_parallelism;
  std::optional<float> rrf_k;
  std::optional<std::uint64_t> query_timeout_secs;
  std::optional<std::size_t> max_result_rows;
};

// How the write path names incoming columns whose names are empty or all digits.
enum class NumericColumnNaming : std::uint8_t {
  Letters = 0,       // "A", "B", ..., "Z", "AA", ... from the 0-based position
  ColumnPrefix = 1,  // "column_" and the 1-based position
  Position = 2,      // the 0-based position in decimal
};

// The table's entry in an Iceberg REST catalog, when it has one.
struct CatalogBinding {
  std::shared_ptr<iceberg::rest::IcebergCatalog> catalog;
  std::optional<std::string> namespace_;
  std::optional<std::string> table_name;
};

// One change a flush published: a batch it wrote, or the row count of the commit.
struct ChangeEvent {
  struct Batch {
    arrow::RecordBatchPtr batch;
  };
  struct Commit {
    std::uint64_t rows = 0;
  };
  std::variant<Batch, Commit> kind;
};

inline constexpr std::size_t kChangeEventCapacity = 1024;

// One buffered batch and the write-ahead-log transaction it belongs to.
struct BufferedBatch {
  arrow::RecordBatchPtr batch;
  wal::Uuid tx_id;
};

// A notification that wakes every waiter.
class Notify {
 public:
  void notify_waiters();
  // Waits for the next notify_waiters() after this call starts.
  void wait();
  // Waits until `done()` holds, checked at the start and at each notification, or
  // until `deadline`; the last value of `done()`.
  bool wait_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

// The index configuration and in-memory vector index. Each cell has its own lock.
struct TableIndexState {
  struct Columns {
    mutable std::shared_mutex lock;
    std::vector<std::string> names;  // in schema field order
  };
  struct Configs {
    mutable std::shared_mutex lock;
    std::map<std::string, std::vector<metadata::IndexAlgorithm>> by_column;
  };
  struct VectorColumn {
    mutable std::shared_mutex lock;
    std::optional<std::string> name;
  };
  struct Memory {
    mutable std::shared_mutex lock;
    std::optional<MemoryIndex> index;
  };
  std::shared_ptr<Columns> indexed_columns = std::make_shared<Columns>();
  std::shared_ptr<Configs> index_configs = std::make_shared<Configs>();
  std::shared_ptr<VectorColumn> vector_column = std::make_shared<VectorColumn>();
  std::shared_ptr<Memory> memory_index = std::make_shared<Memory>();
  bool auto_vector_column = false;
};

// A value under a reader-writer lock.
template <class T>
struct Guarded {
  mutable std::shared_mutex lock;
  T value{};

  T get() const {
    std::shared_lock l(lock);
    return value;
  }
  void set(T v) {
    std::unique_lock l(lock);
    value = std::move(v);
  }
};

// The cells of one opened table, created once by the builder.
struct TableCells {
  std::shared_ptr<object_store::ObjectStore> store;
  std::shared_ptr<object_store::ObjectStore> index_store;
  std::shared_ptr<rt::Runtime> runtime;
  Guarded<arrow::SchemaPtr> schema;
  Guarded<std::vector<BufferedBatch>> write_buffer;
  // Flushes past their commit point whose rows are still in the write buffer: a
  // reader that took the new version and the buffer then would read those rows
  // twice. Readers of the buffer wait while it is above 0.
  std::atomic<int> flushes_releasing{0};
  // Shared by writes, commits and flushes; exclusive for operations that rewrite
  // the table.
  std::shared_mutex table_lock;
  std::shared_ptr<wal::WalCell> wal;
  std::mutex background_tasks_lock;
  std::vector<rt::JoinHandle<void>> background_tasks;
  rt::Semaphore index_build_gate{1};
  // Index builds of committed segments waiting for a permit of index_build_gate,
  // oldest first. A writer's commit only queues them; one dispatching task (running
  // while any wait) takes each permit as it comes free and starts the next build.
  struct IndexBuildQueue {
    struct Waiting {
      std::function<rt::JoinHandle<void>(rt::SemaphorePermit)> start;
      std::uint64_t kept_bytes = 0;  // the segment's rows it keeps in memory
    };
    std::mutex mu;
    std::deque<Waiting> waiting;
    std::uint64_t kept_bytes = 0;
    bool dispatching = false;
  };
  IndexBuildQueue index_build_queue;
  // Taken before sort_columns where both are needed.
  Guarded<std::optional<metadata::SortOrder>> sort_order;
  Guarded<std::optional<std::vector<std::string>>> sort_columns;
  Guarded<std::vector<std::string>> primary_key_columns;
  std::atomic<bool> auto_commit{false};
  // The write path's sections: one write at a time logs and buffers (its keys
  // checked against everything before it); one flush at a time per table.
  std::mutex append_lock;
  std::mutex flush_lock;
  // The background flush of buffered writes (write::schedule_flush): whether its task
  // runs, and when writes reached the buffer.
  struct BackgroundFlush {
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;
    std::chrono::steady_clock::time_point first_write{};
    std::chrono::steady_clock::time_point last_write{};
  };
  BackgroundFlush background_flush;
  // The background merging of small segments (compaction::schedule_merge): whether
  // its task runs (and waits for the table to stay idle), and whether a commit came
  // since it last planned.
  struct SegmentMerges {
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;
    bool idle = false;
    bool again = false;
  };
  SegmentMerges segment_merges;
  // Transactions a flush committed whose log records may still be on disk; the next
  // commit records them again, so a replay never loads them a second time.
  Guarded<std::vector<wal::Uuid>> committed_unreleased_tx;
  std::mutex replayed_wal_files_lock;
  std::vector<std::string> replayed_wal_files;
  metadata::PartitionSpec partition_spec;
  Notify index_builds_done;
  // Index builds of committed segments counted from their commit (waiting for a
  // permit or running) and at their end; each end notifies index_builds_done.
  std::atomic<std::uint64_t> index_builds_started{0};
  std::atomic<std::uint64_t> index_builds_finished{0};
  std::atomic<std::uint64_t> backpressure_counter{0};
  std::atomic<std::int32_t> format_version{2};
  // Whether the table had a manifest version when opened or got one since: a flush
  // that then finds none finds a table another process dropped.
  std::atomic<bool> had_version{false};
  // The newest version whose schema in force the handle's schema was last compared
  // with (read::follow_committed_schema), under its lock.
  std::mutex schema_follow_lock;
  std::uint64_t schema_followed_version = 0;
  // Without a receiver until a subscription asks for one.
  std::optional<rt::BroadcastSender<ChangeEvent>> change_events;
  // A linked external Iceberg table's store, rooted at its data location; empty for
  // other tables. Its data files' paths are relative to it through trim_table_uri
  // with that location (the table property "vedirivire.iceberg_data_location").
  Guarded<std::shared_ptr<object_store::ObjectStore>> external_store;
  TableIndexState index_state;
  // The segments of the newest version a read saw, with their readers, kept for the
  // next read until a commit makes another version the newest.
  Guarded<std::shared_ptr<const read::detail::SegmentView>> segment_view;
  // A table made by Table::create_with_first_commit whose first version is not yet
  // written: the first commit writes it with its own change (version 1, create-only),
  // or Table::finish_creation writes it alone. Held across that write.
  struct PendingCreation {
    std::mutex mutex;
    std::shared_ptr<const metadata::Manifest> first;
    std::string location;  // as the creation was given it, for the Iceberg metadata
  };
  PendingCreation creation;

  // The values every copy carries and nobody changes.
  std::string location;
  // The table directory as the open found it (ManifestManager::identity); empty for a
  // remote table or one whose directory its first commit makes.
  std::string opened_identity;
  QueryConfig query_config;
  CatalogBinding catalog_binding;
  NumericColumnNaming numeric_column_naming = NumericColumnNaming::Letters;
  wal::WalDurability wal_durability = wal::WalDurability::Sync;
  std::optional<double> max_ingest_ram_gb;
};

class Table {
 public:
  // Used by the builder only; everyone else gets a table from TableBuilder::build
  // or Table::create.
  explicit Table(std::shared_ptr<TableCells> cells) : cells_(std::move(cells)) {}
  Table(const Table&) = default;
  Table(Table&&) noexcept = default;
  Table& operator=(const Table&) = default;
  Table& operator=(Table&&) noexcept = default;
  // The cells go with the last copy, which warns when background tasks (but one the
  // releasing thread runs) are still running: they go on detached from the table.
  ~Table();

  // Creates a new, empty table at `location` with the top-level fields of `schema`
  // and returns it opened. Fails with "Table already exists at <location>" when a
  // manifest is there already, also when another creation wins the race.
  // `identifier_columns` (top-level field names) become the table's primary key in
  // the same first version. Log records left at the location by an earlier table
  // of that place are discarded: they belong to no table.
  static Table create(std::string location, arrow::SchemaPtr schema,
                      const std::vector<std::string>& identifier_columns = {});
  // The same, opening the new table with `builder` (its location is the one used).
  static Table create(TableBuilder builder, arrow::SchemaPtr schema,
                      const std::vector<std::string>& identifier_columns = {});
  // The same without a key, except that nothing is written yet: the table's first
  // commit writes its first version with the commit's rows (one version, where
  // create and a write make two), and finish_creation() writes it alone when no
  // commit did. Until then the location holds no table: another creation there may
  // win, which fails the commit ("Table already exists at ..."). For a creation that
  // fills its table at once (CREATE TABLE ... AS).
  static Table create_with_first_commit(std::string location, arrow::SchemaPtr schema);
  static Table create_with_first_commit(TableBuilder builder, arrow::SchemaPtr schema);
  // Writes the first version of a table made by create_with_first_commit when no
  // commit has; nothing otherwise.
  void finish_creation() const;

  // Opens the table at `uri`: an Iceberg REST catalog table URL through its catalog
  // (TableCatalog::open_or_create, logged at INFO as "Detected Iceberg REST URI.
  // Automatically configuring catalog: <base>[/<prefix>]"), any other location with
  // the options of the environment (TableOptions::from_env, then build). Failures
  // are returned as they come. It opens what it is given: callers that take a URI
  // from a client decide first whether it may be opened.
  static Table open_by_uri(const std::string& uri);

  const std::string& location() const { return cells_->location; }
  const std::shared_ptr<object_store::ObjectStore>& store() const { return cells_->store; }
  const std::shared_ptr<object_store::ObjectStore>& index_store() const { return cells_->index_store; }
  const std::shared_ptr<rt::Runtime>& runtime() const { return cells_->runtime; }
  const QueryConfig& query_config() const { return cells_->query_config; }
  const CatalogBinding& catalog_binding() const { return cells_->catalog_binding; }
  std::shared_ptr<object_store::ObjectStore> external_store() const { return cells_->external_store.get(); }
  NumericColumnNaming numeric_column_naming() const { return cells_->numeric_column_naming; }
  wal::WalDurability wal_durability() const { return cells_->wal_durability; }
  std::optional<double> max_ingest_ram_gb() const { return cells_->max_ingest_ram_gb; }
  const metadata::PartitionSpec& partition_spec() const { return cells_->partition_spec; }
  TableCells& cells() const { return *cells_; }

  arrow::SchemaPtr schema() const { return cells_->schema.get(); }
  // Copies of the buffered batches in write order.
  std::vector<BufferedBatch> buffered() const { return cells_->write_buffer.get(); }
  std::vector<std::string> replayed_wal_files() const;

  // How many copies of this handle are alive (the streaming flush task stops when
  // its own is the last).
  long handle_count() const { return cells_.use_count(); }
  // Whether two handles share their cells (copies of one open).
  bool same_table(const Table& other) const { return cells_ == other.cells_; }
  // The handle's debug text: Table { uri: "<location>", index_all: false, .. }. The
  // handle has no index-every-column mode, so index_all is always false.
  std::string debug_string() const;

  // Sends a flush's batches, then one commit event with their total row count,
  // when a subscription listens.
  void publish_change_events(const std::vector<arrow::RecordBatchPtr>& batches) const;
  // A receiver of the change events sent from now on.
  rt::BroadcastReceiver<ChangeEvent> subscribe_change_events() const;

  // Starts the streaming flush task on the table's runtime (else the caller's) and
  // keeps its join handle when the task list is free at once. Defined with the write
  // path (write/streaming_flush.cpp).
  void start_streaming_task(std::uint64_t secs, std::uint32_t nanos) const;

  // Replaces the sort order: one ascending-or-descending key per column.
  void set_sort_order(const std::vector<std::string>& columns, const std::vector<bool>& ascending) const;
  std::optional<metadata::SortOrder> sort_order() const;

  // Upserts `batches` by the comma-separated `key_columns` and commits; blocks the
  // calling thread. Defined with the upsert (write/upsert.cpp).
  enum class DeleteMode { MergeOnRead, CopyOnWrite };
  void upsert_blocking(std::vector<arrow::RecordBatchPtr> batches, const std::string& key_columns,
                       DeleteMode mode) const;

  // Counts the unfinished background tasks (but the one the calling thread runs) when
  // their list is free at once.
  std::optional<std::size_t> pending_background_tasks() const;
  // The index builds of committed segments not finished yet. Waits until every build
  // pending when it is called has finished (later ones are not waited for), or until
  // `deadline`, and tells whether they have.
  std::size_t pending_index_builds() const;
  bool wait_for_index_builds(std::chrono::steady_clock::time_point deadline) const;
  // The same over every table of the process, also tables whose handles are gone
  // (a build outlives the handle that committed its segment): waits until no build
  // is pending or until `deadline`, and tells whether none is. Counted by
  // count_index_builds below.
  static bool wait_for_every_index_build(std::chrono::steady_clock::time_point deadline);
  // Counts `started` builds pending (from their commit) and `finished` ones ended on
  // the table of `cells`, in the table's counters and the process's; each end notifies the waiters.
  static void count_index_builds(TableCells& cells, std::uint64_t started, std::uint64_t finished);
  // The same in the process's counters only, for index work a table's own searches
  // do not wait for (the backfill after an index is declared).
  static void count_process_index_builds(std::uint64_t started, std::uint64_t finished);

 private:
  std::shared_ptr<TableCells> cells_;
};

// The permits of each table's index-build gate: ROZU_INDEX_BUILD_CONCURRENCY when it
// is a positive integer, else min(processors, memory limit / 8 GiB), or 1 when no
// memory limit is detected.
std::size_t index_build_concurrency();
// A new gate with index_build_concurrency() permits.
rt::Semaphore index_build_gate();

namespace detail {
std::size_t index_build_concurrency(std::optional<std::uint64_t> env_value, std::size_t processors,
                                    std::optional<std::uint64_t> memory_limit);

// Held by a flush from before its commit point until the write buffer has let the
// committed rows go (end(), or its destruction when the commit fails); `active`
// false holds nothing.
class ReleasingFlush {
 public:
  ReleasingFlush(TableCells& cells, bool active);
  ~ReleasingFlush() { end(); }
  ReleasingFlush(const ReleasingFlush&) = delete;
  ReleasingFlush& operator=(const ReleasingFlush&) = delete;
  void end();

 private:
  TableCells* cells_ = nullptr;
};

// Waits while a flush of the table is between its commit point and the release of
// its rows from the buffer, unless this thread runs that flush. Bounded: a flush
// held up longer (a stalled store) is not waited for past a few seconds.
void await_released_flushes(const TableCells& cells);
}  // namespace detail

}  // namespace vedirivire::core::table
