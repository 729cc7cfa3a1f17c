#pragma once

// The error of a table one of whose files cannot be read as what it must be (missing,
// cut short or garbled): the table's newest manifest version, a manifest list or
// manifest it names, its Iceberg metadata or the version hint. Such a table is not
// read in part nor as an older version, and no write commits on it.

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vedirivire::core::table {

class DamagedTableError final : public base::ErrorValue {
 public:
  // `table`: "schema.table"; `file`: the file's path relative to the warehouse.
  DamagedTableError(std::string table, std::string file, std::string reason)
      : table_(std::move(table)), file_(std::move(file)), reason_(std::move(reason)) {}

  const std::string& table() const { return table_; }
  const std::string& file() const { return file_; }
  const std::string& reason() const { return reason_; }
  // "Table 'scratch.a' is damaged: scratch/a/_manifest/v3.json cannot be read: <reason>"
  std::string display() const override;

 private:
  std::string table_;
  std::string file_;
  std::string reason_;
};

// The name a table lying at `location` has in its warehouse, "<schema>.<table>" (a
// warehouse table lies in "<warehouse>/<schema>/<table>").
std::string warehouse_table_name(std::string_view location);
// `file` (relative to the table at `location`) relative to the table's warehouse.
std::string warehouse_file_path(std::string_view location, std::string_view file);

// Throws the damage of the file `file` (relative to the table) of the table at
// `location`.
[[noreturn]] void fail_damaged(std::string_view location, std::string_view file, std::string reason);

// Runs `read`, which reads and decodes `file` of the table at `location`; any failure
// but the store's "not found" is thrown as the file's damage (a damage already named
// passes unchanged). A file that is missing where it must be is the caller's to judge.
template <class Read>
decltype(auto) read_checked(std::string_view location, std::string_view file, Read&& read);

// The damage `e` reports, or null.
const DamagedTableError* find_damage(const base::Error& e);

namespace detail {
// Rethrows the exception in flight as the damage of `file`, unless it is the store's
// "not found" or a damage already.
[[noreturn]] void rethrow_as_damage(std::string_view location, std::string_view file);
}  // namespace detail

template <class Read>
decltype(auto) read_checked(std::string_view location, std::string_view file, Read&& read) {
  try {
    return read();
  } catch (...) {
    detail::rethrow_as_damage(location, file);
  }
}

}  // namespace vedirivire::core::table
