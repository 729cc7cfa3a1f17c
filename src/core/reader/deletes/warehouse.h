#pragma once

// The warehouse a SQL session serves: the server keeps every table on the local file
// system, so a session only ever takes a local directory as its warehouse.

#include <string>
#include <string_view>

namespace vedirivire::core::reader::deletes {

// The trimmed location when it names a local directory (a plain path or a "file://"
// URI). Throws for a blank text ("warehouse cannot be empty") and for a remote store
// or catalog: any other URI scheme, or a text beginning with one of the remote-store
// prefixes (s3:, gs:, gcs:, minio:, rustfs:, iceberg:, rest:, http:, https:, azure:,
// abfs:, abfss:, oss:, cos:), letter case ignored.
std::string check_local_warehouse(std::string_view location);
// The same check for any location an agent names; `argument` says where it came from
// ("file_path", "ROZU_WAREHOUSE", ...) in the messages.
std::string check_local_location(std::string_view location, std::string_view argument);

}  // namespace vedirivire::core::reader::deletes
