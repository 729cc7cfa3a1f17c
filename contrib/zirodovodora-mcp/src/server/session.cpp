#include "server/session.h"

#include "core/table/base/options.h"
#include "core/table/open/builder.h"

namespace zirodovodora_mcp {

void SqlSession::register_table_at(const std::string& name, const std::string& location) const {
  // A name already registered keeps its provider: the table is not opened twice.
  if (inner_.context().table_provider(name)) return;
  auto table = vedirivire::core::table::TableOptions::from_env(location).build();
  inner_.register_table(name, table);
}

}  // namespace zirodovodora_mcp
