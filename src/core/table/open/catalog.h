#pragma once

// Tables reached through an Iceberg REST catalog, external Iceberg tables linked in
// as tables of the database, and the locations such tables may live at.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {
class Value;
}
namespace object_store {
class ObjectStore;
}
namespace vedirivire::core::metadata {
struct IcebergTableMetadata;
struct Schema;
}  // namespace vedirivire::core::metadata

namespace vedirivire::core::table {

class Table;
class TableBuilder;

// The parts of an Iceberg REST catalog table URL:
// <base_uri>/v1[/<prefix>]/namespaces/<namespace>/tables/<table>.
struct RestTableUrl {
  std::string base_uri;
  std::optional<std::string> prefix;
  std::string namespace_;
  std::string table;

  bool operator==(const RestTableUrl&) const = default;
};

// The table property recording the metadata file a linked table was last brought
// up to date from.
inline constexpr const char* kLinkedMetadataProperty = "vedirivire.iceberg_metadata_location";

class TableCatalog {
 public:
  // The parts of `location` when it has the shape above; nullopt otherwise.
  static std::optional<RestTableUrl> parse_rest_table_url(std::string_view location);

  // Opens the table behind a REST catalog table URL, asking the catalog for it first:
  // - a local copy linked earlier (in the private cache directory) is opened, after
  //   it has been brought up to the catalog's current metadata location;
  // - else the database's own table at the catalog's location is opened, or created
  //   there with the catalog's current schema when the location holds no version;
  // - else the catalog's Iceberg table is linked into the cache.
  // The table returned (except a newly created one) is bound to the catalog.
  // Locations the catalog reports must lie under the allowed roots.
  static Table open_or_create(const RestTableUrl& url, const std::string& location);

  // Replaces open_or_create (tests); an empty function restores it.
  using OpenOrCreate = std::function<Table(const RestTableUrl& url, const std::string& location)>;
  static void set_open_or_create(OpenOrCreate open);

  // Creates a table at `target_uri` with the current schema of the Iceberg table at
  // `iceberg_metadata_uri` (its directory, whose version hint or newest metadata file
  // is read, or one metadata file) and imports the data files of its current
  // snapshot. The metadata and data locations must lie under the allowed roots. When
  // a step after the creation fails, the created table is removed again.
  static Table link_external_iceberg(std::string target_uri, const std::string& iceberg_metadata_uri);

  // Makes the data files of snapshot `snapshot_id` of an external Iceberg table (read
  // through `metadata_store`, rooted at its metadata directory) the table's live
  // entries, each with the delete files that apply to it, as the table's next
  // manifest version. Fails with "Snapshot not found" when the metadata has no such
  // snapshot.
  static void import_iceberg_entries(std::shared_ptr<object_store::ObjectStore> metadata_store,
                                     std::int64_t snapshot_id, const Table& table,
                                     const metadata::IcebergTableMetadata& metadata);

  // The schema looked up by a table's current schema id (`found`); when the lookup
  // found none, the first of `schemas`, with a warning naming `id`. Fails with "No
  // schema found in table metadata" when there is no first schema either.
  static const metadata::Schema& schema_or_first(const metadata::Schema* found, std::int32_t id,
                                                 const std::vector<metadata::Schema>& schemas);
  // The same over schemas still in their JSON form.
  static const ::json::Value& schema_or_first(const ::json::Value* found, std::int32_t id,
                                              const std::vector<::json::Value>& schemas);

  // The roots under which locations named by catalogs and external metadata are
  // accepted, besides ROZU_WAREHOUSE when it is set.
  static void set_allowed_roots(std::vector<std::string> roots);
  // Whether `uri` (a URI or a local path) lies under one of the allowed roots.
  static bool is_allowed_location(std::string_view uri);

  // The directory of the local copies of catalog tables: ROZU_CACHE_DIR, else a
  // directory of this user under the system's temporary directory; made private to
  // this user (fails when it cannot be).
  static std::filesystem::path cache_dir();
  // The name of the local copy of a REST table URL: "://", then "/", then ":"
  // replaced by "_".
  static std::string cache_table_name(std::string_view url);
};

namespace catalog {

// The first object of `schemas` whose "schema-id" is an integer equal to `id`.
const ::json::Value* find_schema_by_id(const std::vector<::json::Value>& schemas, std::int32_t id);

// Where an Iceberg table's metadata is looked for: the metadata directory's URI and,
// when the URI named one metadata file, that file's name.
struct MetadataLocation {
  std::string directory;
  std::optional<std::string> file;
};
// Fails with "Invalid iceberg_metadata_uri" for a text that is not an absolute URI.
MetadataLocation metadata_location(const std::string& iceberg_metadata_uri);

// The version a metadata file name carries ("v3.metadata.json", "00003-<uuid>.metadata.json").
std::optional<std::uint64_t> metadata_file_version(std::string_view name);

}  // namespace catalog
}  // namespace vedirivire::core::table
