#pragma once

// Deleting the rows of a table that match a condition. No data file is rewritten:
// each data file with matching rows gets one position delete file listing their
// positions, attached to its manifest entry by a new manifest version (attached only
// while the data file is still live), and the delete is published as an Iceberg
// snapshot with the operation "delete".
//
// The condition is a boolean expression over the table's columns. Callers that have
// a parse tree pass it as one (delete_where, delete_by_expr); text is
// parsed as exactly one expression, so it can never reach beyond the condition.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/base/error.h"

namespace engine {
struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;
namespace sql {
struct Expr;
}
}  // namespace engine

namespace vedirivire::core::metadata {
struct DeleteFile;
struct ManifestEntry;
}  // namespace vedirivire::core::metadata
namespace vedirivire::core::merge {
struct FoundRows;
}

namespace vedirivire::core::table {

class Table;

// The data files of a table version and the delete files each carried: what a
// statement read. A delete file is told apart from another by its path and, for a
// deletion vector, its offset (manifest::manager::delete_identity, the rule the
// commit and its rebase use); every comparison of delete files below goes by it.
class ReadView {
 public:
  static ReadView of(const std::vector<metadata::ManifestEntry>& live);
  // The table's newest version, read now.
  static ReadView of(const Table& table);
  bool names(const std::string& path) const;
  // The data file is one of the view's and carries every delete file it had then
  // (others may have come since): no row deleted then has come back, so its live
  // rows now are some of its live rows then.
  bool keeps_deletes_of(const metadata::ManifestEntry& e) const;
  // The delete files `e` carries that the view's file of its path did not (all of
  // them for a file the view lacks).
  std::vector<metadata::DeleteFile> deletes_added_to(const metadata::ManifestEntry& e) const;

 private:
  std::map<std::string, std::vector<std::string>> files_;  // path -> delete identities, sorted
};

// Whether rows a change found on one table version still stand on `live`, a newer
// one: every data file they lie in is live, keeps the delete files it had and gains
// none that lists one of their positions (an equality delete gained counts as listing
// them; with `no_new_deletes`, any delete file gained does, as for a file the change
// rewrites with its then live rows). A data file in which nothing was found needs only
// to keep its delete files: none of its rows comes back. Another writer's deletes of
// other rows of the same file do not matter. A delete file that cannot be read counts
// as listing them.
bool found_rows_stand(const Table& table, const std::vector<merge::FoundRows>& found,
                      const std::vector<metadata::ManifestEntry>& live, bool no_new_deletes = false);

// The error of a write whose read view no longer holds: another writer (another
// process on the same warehouse) committed to the table since the statement read it.
// Nothing of the write is committed; the statement may be run again from its read.
class ConcurrentChange final : public base::ErrorValue {
 public:
  std::string display() const override {
    return "the table was changed by a concurrent commit after this statement read it";
  }
};

// How a delete finds the rows of its condition.
enum class DeleteSelection : std::uint8_t {
  // Data files whose partition values or column statistics rule the condition out
  // are skipped; bloom filters and column indexes rule out further files or narrow
  // the rows read; the condition decides on every row read. Files in parallel.
  Pruned,
  // Every row of every data file is read and judged (the reference the pruned road
  // must agree with).
  Scan,
};

// What a delete did, for its callers' counts.
struct DeleteOutcome {
  std::size_t segments = 0;      // data files of the table version it deleted from
  std::size_t candidates = 0;    // left after partition values and column statistics
  std::size_t read = 0;          // whose rows were read (not ruled out by bloom filters or indexes)
  std::size_t with_deletes = 0;  // that got a position delete file
  std::uint64_t rows = 0;        // positions listed in those files
};

// Deletes the rows for which `filter` (the text of one SQL expression, "TRUE" for
// every row) is true. Fails with "Failed to parse delete filter" when the text is
// not one expression over the table's columns; nothing is written then.
DeleteOutcome delete_matching(const Table& table, std::string_view filter,
                              DeleteSelection selection = DeleteSelection::Pruned);

// Throws ConcurrentChange, after forgetting the table's cached newest version number:
// the statement's next read must see at least the commit that came between.
[[noreturn]] void fail_concurrent_change(const Table& table);

// Waits a random time of up to 2^attempt ms (at most 100 ms) before a statement that
// met a concurrent change runs again, so that two writers do not keep meeting.
void back_off_after_concurrent_change(int attempt);

// Runs `attempt` with a view of the table read just before it, and again from a new
// read (after back_off_after_concurrent_change) while it fails with ConcurrentChange,
// at most 20 times; `statement` ("UPDATE of t") names it in the log and in the error
// of the last attempt.
void run_from_fresh_reads(const Table& table, std::string_view statement,
                          const std::function<void(const ReadView&)>& attempt);

// Deletes the rows `filter` selects and adds `rows` (coerced to the table's columns)
// in one commit, as an UPDATE does. With a primary key, the keys of `rows` must be
// distinct; whether they meet the keys of rows that stay is the caller's check.
// `rows` (one for each row replaced) were computed from the table as `read` saw it:
// when the rows `filter` selects now are not exactly those (a data file holding one
// is new or has lost a delete file it had then, or their number differs), or another
// writer deletes one of them before the commit, nothing is committed and
// ConcurrentChange is thrown. Changes to other rows do not matter, except that
// `added_conflict`, when given, is asked at the commit about the data files other
// writers added since `read` (an UPDATE that moves keys asks whether one may hold a
// new key): true is a conflict as well.
DeleteOutcome replace_where(
    const Table& table, std::string_view filter, const std::vector<arrow::RecordBatchPtr>& rows, const ReadView& read,
    const std::function<bool(const std::vector<metadata::ManifestEntry>& added)>& added_conflict = {});

// The same for the parsed WHERE expression of a statement.
DeleteOutcome delete_where(const Table& table, const engine::sql::Expr& filter);

// The same for a logical expression whose columns name the table's columns
// (unqualified, or qualified by any relation name).
DeleteOutcome delete_by_expr(const Table& table, const engine::ExprPtr& filter);

}  // namespace vedirivire::core::table
