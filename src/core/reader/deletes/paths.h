#pragma once

// Paths recorded in manifests and delete files, resolved to object paths of the
// table's store (which is rooted at the table location).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace object_store {
class ObjectStore;
}

namespace vedirivire::core::reader::deletes {

// The object path, relative to the table's store, of `path` as a manifest or delete
// file records it, or nothing when it lies outside that store.
//
// The table location and the path may be local paths, "file://" URIs or store URIs
// ("s3://bucket/t1"). A URI or absolute local path must lie under the table location
// on a path-segment boundary ("/w/t1" holds "/w/t1/x" but not "/w/t10/x"); a URI
// must name the table's own scheme and bucket. A relative path is relative to the
// table location (a leading copy of a relative table location is removed). "." and
// empty segments are dropped, ".." steps up a segment and may not leave the store.
// An empty path is nothing.
std::optional<std::string> resolve_in_table_store(std::string_view table_location, std::string_view path);

// The same, failing with "Path {path} lies outside the table's store at {location}".
std::string resolve_in_table_store_or_throw(std::string_view table_location, std::string_view path);

// The object paths of the table's store that may hold an index file a manifest
// entry records, the likelier first. `data_object` is the segment's data file as an
// object path of that store. A bare name lies beside the data file and any other
// relative path is table-relative, as builds record them. An absolute path or URI is
// an older record: the build wrote the file at the path's own segments below the
// table's store (so it moved with the table), which comes first; then the path
// mapped into the table's store, when it lies there.
std::vector<std::string> index_object_candidates(std::string_view table_location, std::string_view data_object,
                                                 std::string_view path);

// Of those, the first the store holds (one existence check, only for absolute
// records), else the first.
std::string index_object_path(::object_store::ObjectStore& store, std::string_view table_location,
                              std::string_view data_object, std::string_view path);

}  // namespace vedirivire::core::reader::deletes
