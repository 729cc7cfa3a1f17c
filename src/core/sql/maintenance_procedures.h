#pragma once

// The maintenance procedures of ALTER TABLE ... EXECUTE, and the VACUUM and MSCK
// REPAIR TABLE statements.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/arrow/record_batch.h"

namespace vedirivire::core::table {
class Table;
}
namespace vedirivire::core::sql {
class SqlSession;
}

namespace vedirivire::core::sql::catalog_ddl {

// The procedure name (before the first "(", trimmed, ASCII lower-cased) and the
// argument text (from the first "(", trimmed, every leading "(" and trailing ")"
// removed) of an EXECUTE action.
std::pair<std::string, std::string> split_action(std::string_view action);

// Runs the procedure `action` names on the table `table_name` names:
// "rewrite_data_files" / "compact", "expire_snapshots(retention => n)" (default and
// smallest 1), "rollback_to_snapshot(snapshot_id => n)" / "rollback(n)",
// "remove_orphan_files(older_than_ms => n)", "verify_integrity", "checkpoint",
// "recover_indexes", "preload_indexes". Answers a batch without columns or rows;
// fails with "unsupported EXECUTE action: <name>" for any other name, after the
// table was resolved.
arrow::RecordBatchPtr execute_procedure(const SqlSession& session, std::string_view table_name,
                                        std::string_view action);

}  // namespace vedirivire::core::sql::catalog_ddl
