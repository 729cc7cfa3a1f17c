#include "server/storage_check.h"

#include "core/reader/deletes/warehouse.h"
#include "server/text_util.h"

namespace zirodovodora_mcp::server {

void check_local_storage(std::string_view location, std::string_view argument) {
  // Trimmed of any Unicode space first: the core check trims only ASCII space.
  vedirivire::core::reader::deletes::check_local_location(trim_view(location), argument);
}

}  // namespace zirodovodora_mcp::server
