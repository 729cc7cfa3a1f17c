// JSON forms of the table metadata, snapshots and logs, and of the records read from
// Iceberg catalogs and external tables.

#include "core/json/codecs.h"

namespace json {

namespace {

using vvm::IcebergSnapshot;
using vvm::IcebergTableMetadata;
using vvm::MetadataLogEntry;
using vvm::Snapshot;
using vvm::SnapshotLogEntry;
using vvm::TableIdentifier;
using vvm::TableMetadata;

const RecordForm<Snapshot>& snapshot_form() {
  using S = Snapshot;
  static const auto* const f =
      new RecordForm<S>("Snapshot", {
                                        field<&S::snapshot_id>("snapshot-id"),
                                        field<&S::parent_snapshot_id>("parent-snapshot-id", Missing::MapOnly),
                                        field<&S::timestamp_ms>("timestamp-ms"),
                                        field<&S::sequence_number>("sequence-number", Missing::MapOnly),
                                        field<&S::summary>("summary"),
                                        field<&S::manifest_list>("manifest-list"),
                                        field<&S::schema_id>("schema-id", Missing::MapOnly),
                                        field<&S::first_row_id>("first-row-id", Missing::MapOnly, kOmitEmpty),
                                        field<&S::added_rows>("added-rows", Missing::MapOnly, kOmitEmpty),
                                    });
  return *f;
}

const RecordForm<SnapshotLogEntry>& snapshot_log_form() {
  static const auto* const f = new RecordForm<SnapshotLogEntry>(
      "SnapshotLogEntry",
      {field<&SnapshotLogEntry::timestamp_ms>("timestamp-ms"), field<&SnapshotLogEntry::snapshot_id>("snapshot-id")});
  return *f;
}

const RecordForm<MetadataLogEntry>& metadata_log_form() {
  static const auto* const f =
      new RecordForm<MetadataLogEntry>("MetadataLogEntry", {field<&MetadataLogEntry::timestamp_ms>("timestamp-ms"),
                                                            field<&MetadataLogEntry::metadata_file>("metadata-file")});
  return *f;
}

// Iceberg format version 2 requires "last-partition-id": the highest partition field id
// of all specs (999 when there is none, as partition field ids start at 1000). The
// record does not keep it; it is derived whenever the metadata is written.
FieldForm<TableMetadata> last_partition_id_field() {
  FieldForm<TableMetadata> f;
  f.key = "last-partition-id";
  f.write_only = true;
  f.write = [](Writer& w, const TableMetadata& t) {
    std::int64_t last = 999;
    for (const auto& spec : t.partition_specs) {
      for (const auto& pf : spec.fields) {
        if (pf.field_id && *pf.field_id > last) last = *pf.field_id;
      }
    }
    w.int64(last);
  };
  return f;
}

// Schemas as Iceberg readers expect them in table metadata: "type": "struct" and
// "schema-id" (the manifest's own form says "schema_id", which is read back too).
FieldForm<TableMetadata> iceberg_schemas_field() {
  FieldForm<TableMetadata> f;
  f.key = "schemas";
  f.read = [](Reader& r, TableMetadata& t) { Codec<std::vector<vvm::Schema>>::read(r, t.schemas); };
  f.write = [](Writer& w, const TableMetadata& t) {
    w.begin_array();
    for (const auto& s : t.schemas) {
      w.begin_object();
      w.key("type");
      w.string("struct");
      w.key("schema-id");
      w.int64(s.schema_id);
      w.key("fields");
      Codec<std::vector<vvm::SchemaField>>::write(w, s.fields);
      if (!s.identifier_field_ids.empty()) {
        w.key("identifier-field-ids");
        Codec<std::vector<std::int32_t>>::write(w, s.identifier_field_ids);
      }
      w.end_object();
    }
    w.end_array();
  };
  return f;
}

const RecordForm<TableMetadata>& table_metadata_form() {
  using T = TableMetadata;
  static const auto* const f = new RecordForm<T>(
      "TableMetadata", {
                           field<&T::format_version>("format-version"),
                           field<&T::table_uuid>("table-uuid"),
                           field<&T::location>("location"),
                           field<&T::last_sequence_number>("last-sequence-number"),
                           field<&T::last_updated_ms>("last-updated-ms"),
                           field<&T::last_column_id>("last-column-id"),
                           field<&T::current_schema_id>("current-schema-id"),
                           iceberg_schemas_field(),
                           field<&T::default_spec_id>("default-spec-id"),
                           field<&T::partition_specs>("partition-specs"),
                           last_partition_id_field(),
                           field<&T::default_sort_order_id>("default-sort-order-id"),
                           field<&T::sort_orders>("sort-orders"),
                           field<&T::identifier_field_ids>("identifier-field-ids", Missing::Default, kOmitEmpty),
                           field<&T::properties>("properties", Missing::Default),
                           field<&T::current_snapshot_id>("current-snapshot-id", Missing::Default),
                           field<&T::snapshots>("snapshots", Missing::Default),
                           field<&T::snapshot_log>("snapshot-log", Missing::Default),
                           field<&T::metadata_log>("metadata-log", Missing::Default),
                           field<&T::next_row_id>("next-row-id", Missing::MapOnly, kOmitEmpty),
                       });
  return *f;
}

const RecordForm<IcebergSnapshot>& iceberg_snapshot_form() {
  using S = IcebergSnapshot;
  static const auto* const f = new RecordForm<S>("IcebergSnapshot", {
                                                                        field<&S::snapshot_id>("snapshot-id"),
                                                                        field<&S::timestamp_ms>("timestamp-ms"),
                                                                        field<&S::manifest_list>("manifest-list"),
                                                                        field<&S::summary>("summary"),
                                                                    });
  return *f;
}

const RecordForm<IcebergTableMetadata>& iceberg_table_metadata_form() {
  using T = IcebergTableMetadata;
  static const auto* const f = new RecordForm<T>(
      "IcebergTableMetadata", {
                                  field<&T::format_version>("format-version"),
                                  field<&T::table_uuid>("table-uuid"),
                                  field<&T::location>("location"),
                                  field<&T::last_sequence_number>("last-sequence-number"),
                                  field<&T::last_updated_ms>("last-updated-ms"),
                                  field<&T::current_snapshot_id>("current-snapshot-id", Missing::MapOnly),
                                  field<&T::snapshots>("snapshots"),
                                  field<&T::schemas>("schemas"),
                                  field<&T::current_schema_id>("current-schema-id"),
                                  field<&T::partition_specs>("partition-specs"),
                                  field<&T::default_spec_id>("default-spec-id"),
                              });
  return *f;
}

const RecordForm<TableIdentifier>& table_identifier_form() {
  static const auto* const f = new RecordForm<TableIdentifier>(
      "TableIdentifier",
      {field<&TableIdentifier::namespace_>("namespace", Missing::MapOnly), field<&TableIdentifier::name>("name")});
  return *f;
}

const RecordForm<vvj::ListTablesResponse>& list_tables_form() {
  static const auto* const f = new RecordForm<vvj::ListTablesResponse>(
      "ListTablesResponse", {field<&vvj::ListTablesResponse::identifiers>("identifiers")});
  return *f;
}

const RecordForm<vvj::LoadTableResponse>& load_table_form() {
  static const auto* const f = new RecordForm<vvj::LoadTableResponse>(
      "LoadTableResponse", {field<&vvj::LoadTableResponse::metadata_location>("metadata-location", Missing::Default),
                            field<&vvj::LoadTableResponse::metadata>("metadata")});
  return *f;
}

const RecordForm<vvj::OAuthTokenResponse>& token_form() {
  static const auto* const f = new RecordForm<vvj::OAuthTokenResponse>(
      "OAuthTokenResponse", {field<&vvj::OAuthTokenResponse::access_token>("access_token"),
                             field<&vvj::OAuthTokenResponse::expires_in>("expires_in", Missing::Default)});
  return *f;
}

}  // namespace

#define VV_FORM_CODEC(T, form)                                \
  void Codec<T>::read(Reader& r, T& v) { form().read(r, v); } \
  void Codec<T>::write(Writer& w, const T& v) { form().write(w, v); }

VV_FORM_CODEC(Snapshot, snapshot_form)
VV_FORM_CODEC(SnapshotLogEntry, snapshot_log_form)
VV_FORM_CODEC(MetadataLogEntry, metadata_log_form)
VV_FORM_CODEC(TableMetadata, table_metadata_form)
VV_FORM_CODEC(IcebergSnapshot, iceberg_snapshot_form)
VV_FORM_CODEC(IcebergTableMetadata, iceberg_table_metadata_form)
VV_FORM_CODEC(TableIdentifier, table_identifier_form)
VV_FORM_CODEC(vvj::ListTablesResponse, list_tables_form)
VV_FORM_CODEC(vvj::LoadTableResponse, load_table_form)
VV_FORM_CODEC(vvj::OAuthTokenResponse, token_form)

#undef VV_FORM_CODEC

}  // namespace json

namespace vedirivire::core::json {
template std::string to_json<metadata::TableMetadata>(const metadata::TableMetadata&);
template metadata::TableMetadata from_json<metadata::TableMetadata>(std::string_view);
template std::string to_json<metadata::Snapshot>(const metadata::Snapshot&);
template ::json::Value to_json_value<metadata::Snapshot>(const metadata::Snapshot&);
template metadata::Snapshot from_json<metadata::Snapshot>(std::string_view);
template std::string to_json<metadata::SnapshotLogEntry>(const metadata::SnapshotLogEntry&);
template metadata::SnapshotLogEntry from_json<metadata::SnapshotLogEntry>(std::string_view);
template std::string to_json<metadata::MetadataLogEntry>(const metadata::MetadataLogEntry&);
template metadata::MetadataLogEntry from_json<metadata::MetadataLogEntry>(std::string_view);
template metadata::IcebergTableMetadata from_json<metadata::IcebergTableMetadata>(std::string_view);
template metadata::IcebergSnapshot from_json<metadata::IcebergSnapshot>(std::string_view);
template metadata::TableIdentifier from_json<metadata::TableIdentifier>(std::string_view);
template ListTablesResponse from_json<ListTablesResponse>(std::string_view);
template LoadTableResponse from_json<LoadTableResponse>(std::string_view);
template OAuthTokenResponse from_json<OAuthTokenResponse>(std::string_view);
}  // namespace vedirivire::core::json
