/*
 * Runs the action text of an EXECUTE statement against one table. split_action cuts the text into
 * a lower-cased name and its bare arguments; execute_procedure resolves the table, then picks a
 * compaction or maintenance call by that name. No action hands rows back: success gives the shared
 * empty result.
 */
#include "core/sql/maintenance_procedures.h"

#include "core/cache/preload.h"
#include "core/compaction/compaction.h"
#include "core/env.h"
#include "core/maintenance/index_preload.h"
#include "core/maintenance/table_maintenance.h"
#include "core/sql/catalog_ddl.h"
#include "core/table/handle/mod.h"
#include "platform/base/error.h"

namespace vedirivire::core::sql::catalog_ddl {

// The first '(' ends the name: "Rollback(7)" gives "rollback" and "7". Without one, the whole text
// is the name and the arguments are empty.
std::pair<std::string, std::string> split_action(std::string_view action) {
  auto paren = action.find('(');
  std::string name(env::trim_unicode(action.substr(0, paren)));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view args;
  if (paren != std::string_view::npos) {
    // Trimmed before the parentheses go, since a trailing blank would hide the ')' from the loop
    // below. Blanks inside them stay.
    args = env::trim_unicode(action.substr(paren));
    while (!args.empty() && args.front() == '(') args.remove_prefix(1);
    while (!args.empty() && args.back() == ')') args.remove_suffix(1);
  }
  return {std::move(name), std::string(args)};
}

arrow::RecordBatchPtr execute_procedure(const SqlSession& session, std::string_view table_name,
                                        std::string_view action) {
  table::Table table = resolve_table(session, table_name);
  auto [name, args] = split_action(action);
  if (name == "rewrite_data_files" || name == "compact") {
    compaction::compact(table);
  } else if (name == "expire_snapshots") {
    std::int64_t retention = named_int_arg(args, "retention").value_or(1);
    // The clamp must precede the cast: -1 becomes 1 here, but cast first it would wrap to a huge
    // unsigned count.
    maintenance::vacuum(table, static_cast<std::uint64_t>(std::max<std::int64_t>(retention, 1)));
  } else if (name == "rollback_to_snapshot" || name == "rollback") {
    auto id = maintenance::snapshot_id_argument(named_int_arg(args, "snapshot_id"), args);
    if (!id) base::fail("rollback requires a snapshot id");
    maintenance::rollback_to_snapshot(table, *id);
  } else if (name == "remove_orphan_files") {
    // Whatever age is asked, the removal keeps files younger than its floor.
    maintenance::remove_orphan_files(table, named_int_arg(args, "older_than_ms").value_or(0));
  } else if (name == "verify_integrity") {
    maintenance::verify_integrity(table);
  } else if (name == "checkpoint") {
    maintenance::checkpoint(table);
  } else if (name == "recover_indexes") {
    maintenance::recover_overlay_indexes(table);
  } else if (name == "preload_indexes") {
    maintenance::preload_indexes(table, cache::memory_budget_from_env());
  } else {
    // The message shows the lower-cased name, not the caller's spelling.
    base::fail("unsupported EXECUTE action: {}", name);
  }
  return empty_result();
}

}  // namespace vedirivire::core::sql::catalog_ddl
