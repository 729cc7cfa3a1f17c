#pragma once

// Finishing a segment's indexes: every pending inverted, vector, graph and sidecar
// index becomes one blob of the segment's Puffin bundle "<segment_id>.puffin", which
// is written through the builder's store; the builder's index_files then locate
// every blob.

#include <functional>
#include <string>
#include <vector>

#include "core/segment/index_builder.h"

namespace vedirivire::core::segment {

// Finishes the segment's indexes into its Puffin bundle and stores it (with
// `hold_bundle`, keeps it in builder.held_bundle instead).
void finish_indexes(SegmentIndexBuilder& builder);

// Stores a finished bundle as finish_indexes does: synced, its directory entry left
// to the version file of the commit that names it. With `offer`, its bytes are
// offered to the loads that open it next, for as long as the handle returned lasts.
cache::WrittenObject store_bundle(const std::shared_ptr<object_store::ObjectStore>& store, HeldBundle bundle,
                                  bool offer = false);

// Run the save of an HNSW-IVF index and the build of a graph index (each gives the
// files it wrote) and pass their result on. An error of theirs becomes a new error
// whose text is "HNSW-IVF save failed: " or "Graph build failed: " followed by the
// old error's text; the old error is not kept.
std::vector<std::string> hnsw_ivf_save_error(const std::function<std::vector<std::string>()>& save);
std::vector<std::string> graph_build_error(const std::function<std::vector<std::string>()>& build);

// Where the bundle goes: the directory of output_path, else the location (without
// "file://" and trailing "/") and "/", then "<segment_id>.puffin".
std::string bundle_path(const SegmentIndexBuilder& builder);

// The column named by a sidecar "<segment_id>.<column>.inv.parquet" (or
// ".jsonpath.parquet"); a column name containing "." is kept whole, "%XX" decoded.
// A column or graph name as part of a local file name: bytes other than letters,
// digits, "-", "_" and "." are percent-encoded, so no name adds a directory level.
std::string file_name_part(std::string_view name);

std::string sidecar_column(const std::string& path, const std::string& segment_id, std::string_view suffix);

// The object path of a local path or URI text: a URI's path without its scheme and
// authority, split at "/" with empty parts dropped.
std::string object_path_text(const std::string& target);

}  // namespace vedirivire::core::segment
