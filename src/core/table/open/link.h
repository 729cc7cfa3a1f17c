#pragma once

// The steps of linking an external Iceberg table that opening through a catalog
// shares with the link itself.

#include <memory>
#include <string>

namespace object_store {
class ObjectStore;
}
namespace vedirivire::core::table {
class Table;
}

namespace vedirivire::core::table::linked {

// The table property recording the data location of a linked table.
inline constexpr const char* kLinkedDataProperty = "vedirivire.iceberg_data_location";

// Brings the linked table at `table_uri` up to the current metadata of the Iceberg
// table at `source_uri` (a metadata file or the table's directory) when it was
// linked from another metadata file: the current schema when it changed, then the
// data files of the current snapshot, which replace the table's.
void refresh_linked_table(const std::string& table_uri, const std::string& source_uri);

// Gives an opened linked table its store of the external data location.
void attach_external_store(const Table& table);

// Whether the store holds Iceberg metadata files ("metadata/...metadata.json").
bool has_iceberg_metadata(const std::shared_ptr<object_store::ObjectStore>& store);

}  // namespace vedirivire::core::table::linked
