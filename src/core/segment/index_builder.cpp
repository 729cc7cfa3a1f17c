#include "core/segment/index_builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <shared_mutex>

#include "platform/base/error.h"
#include "platform/base/location.h"
#include "platform/base/uuid.h"

namespace vedirivire::core::segment {

namespace fs = std::filesystem;

SegmentIndexBuilder::SegmentIndexBuilder(SegmentDescriptor d)
    : location(std::move(d.location)),
      segment_id(std::move(d.segment_id)),
      output_path(std::move(d.output_path)),
      selected_columns(std::move(d.selected_columns)),
      select_all_columns(d.select_all_columns),
      source_snapshot_id(d.source_snapshot_id),
      source_data_checksum(std::move(d.source_data_checksum)),
      build_device(std::move(d.build_device)),
      column_build_devices(std::move(d.column_build_devices)),
      hold_bundle(d.hold_bundle),
      offer_bundle(d.offer_bundle) {}

// A staging directory the segment's files have all left (uploaded, or removed by
// their step) goes with the builder; one still holding a file is kept as it is.
SegmentIndexBuilder::~SegmentIndexBuilder() {
  if (!staging_dir_) return;
  std::error_code ec;
  fs::remove(*staging_dir_, ec);
}

metadata::ManifestEntry SegmentIndexBuilder::manifest_entry() const {
  metadata::ManifestEntry e;
  std::string local;
  generated_files.with([&](const std::vector<std::string>& files) {
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      if (it->ends_with(".parquet")) {
        local = *it;
        break;
      }
    }
  });
  if (output_path) {
    e.file_path = *output_path;
  } else {
    e.file_path = fs::path(local).filename().string();
  }
  std::error_code ec;
  auto size = local.empty() ? 0 : fs::file_size(local, ec);
  e.file_size_bytes = ec ? 0 : static_cast<std::int64_t>(size);
  e.record_count = static_cast<std::int64_t>(source_record_count.load());
  e.file_checksum = data_checksum.get();
  e.column_stats = column_stats.get();
  e.index_files = index_files.get();
  return e;
}

namespace {

// A directory only this user can enter: created 0700, or an existing one that is no
// link, belongs to this user and is closed to others.
bool make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 077) == 0 || ::chmod(dir.c_str(), 0700) == 0;
}

// The root of the staging directories: "vedirivire_staging" in the temporary
// directory when it is this user's own, else a directory named for this user, so
// that no other local user can read or plant staged files.
fs::path staging_root() {
  fs::path tmp = fs::temp_directory_path();
  for (const fs::path& candidate :
       {tmp / "vedirivire_staging", tmp / ("vedirivire_staging-" + std::to_string(::geteuid()))}) {
    if (make_private_dir(candidate)) return candidate;
  }
  base::fail("No private staging directory can be made in {}", tmp.string());
}

}  // namespace

std::string SegmentIndexBuilder::local_directory() {
  if (base::is_remote_location(location)) {
    if (!staging_dir_) {
      fs::path dir = staging_root() / base::uuid_v4();
      if (!make_private_dir(dir)) base::fail("Failed to create staging directory {}", dir.string());
      staging_dir_ = dir.string();
    }
    return *staging_dir_;
  }
  return location.starts_with("file://") ? location.substr(7) : location;
}

VectorMetric parse_vector_metric(std::string_view text) { return parse_vector_metric_name(text); }

namespace {
std::shared_mutex g_builders_mutex;
IndexBuilders& builders_slot() {
  static IndexBuilders b;
  return b;
}
}  // namespace

void set_index_builders(IndexBuilders builders) {
  std::unique_lock lock(g_builders_mutex);
  builders_slot() = std::move(builders);
}

IndexBuilders index_builders() {
  std::shared_lock lock(g_builders_mutex);
  return builders_slot();
}

}  // namespace vedirivire::core::segment
