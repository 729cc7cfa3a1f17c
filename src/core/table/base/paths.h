#pragma once

#include <string>
#include <string_view>

namespace vedirivire::core::table {

// `path` relative to the table at `table_uri` when it lies under it, else `path`
// unchanged. A leading "file://" is ignored on both sides, and the table's location
// must end at a "/" boundary of the path: "/w/t" trims "/w/t/a.parquet" to
// "a.parquet" and "/w/t" itself to "", but leaves "/w/t2/a.parquet" alone.
std::string trim_table_uri(std::string_view table_uri, std::string_view path);

}  // namespace vedirivire::core::table
