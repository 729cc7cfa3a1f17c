#pragma once

// The public surface of the database library: tables are opened or created through
// a TableBuilder (or Table::create) and reached through their Table handle.

#include "core/table/base/options.h"
#include "core/table/handle/mod.h"
#include "core/table/open/builder.h"

namespace vedirivire {

using core::table::Table;
using core::table::TableBuilder;
using core::table::TableOptions;

}  // namespace vedirivire
