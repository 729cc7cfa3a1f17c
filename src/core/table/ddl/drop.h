#pragma once

// Removing a table for good: its data, metadata and write-ahead log.

#include <filesystem>
#include <memory>
#include <string>

namespace object_store {
class ObjectStore;
}

namespace vedirivire::core::table {

class Table;

// Removes everything the table stores and its write-ahead log, and makes the
// process-wide manifest caches forget it. A local table's directory is first renamed
// to a hidden name next to it and then removed, so that after a crash at any point
// the table is either whole or gone (a hidden leftover is removed by the next drop
// in the same directory). Unflushed rows are discarded. Best effort for an object
// store: objects are deleted one at a time.
void drop_storage(const Table& table);

// The same for a table that has no handle (it did not open, being damaged): the
// table at `location` (canonical, as a handle has it) in `store` (rooted at the
// table), and its write-ahead log directory `wal_dir`.
void drop_storage_at(const std::string& location, const std::shared_ptr<object_store::ObjectStore>& store,
                     const std::filesystem::path& wal_dir);

}  // namespace vedirivire::core::table
