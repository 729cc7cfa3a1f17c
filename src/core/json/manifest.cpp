// JSON forms of the manifest, its entries, delete files and index files.

#include <algorithm>
#include <cctype>

#include "core/json/codecs.h"
#include "core/json/manifest.h"

namespace json {

namespace {

using vvm::DeleteContent;
using vvm::DeleteFile;
using vvm::IndexFile;
using vvm::Manifest;
using vvm::ManifestEntry;

const RecordForm<DeleteContent::Equality>& equality_form() {
  using K = DeleteContent::Equality;
  static const auto* const f =
      new RecordForm<K>("struct variant DeleteContent::Equality", "struct variant DeleteContent::Equality",
                        {field<&K::equality_ids>("equality_ids")});
  return *f;
}

const RecordForm<DeleteContent::DeletionVector>& deletion_vector_form() {
  using K = DeleteContent::DeletionVector;
  static const auto* const f =
      new RecordForm<K>("struct variant DeleteContent::DeletionVector", "struct variant DeleteContent::DeletionVector",
                        {field<&K::puffin_file_path>("puffin_file_path"), field<&K::content_offset>("content_offset"),
                         field<&K::content_size_in_bytes>("content_size_in_bytes")});
  return *f;
}

const RecordForm<DeleteFile>& delete_file_form() {
  static const auto* const f = new RecordForm<DeleteFile>(
      "DeleteFile", {
                        field<&DeleteFile::file_path>("file_path"),
                        field<&DeleteFile::content>("content"),
                        field<&DeleteFile::file_size_bytes>("file_size_bytes"),
                        field<&DeleteFile::record_count>("record_count"),
                        field<&DeleteFile::partition_values>("partition_values", Missing::Default),
                        field<&DeleteFile::written_root>("written_root", Missing::Default, kOmitEmpty),
                    });
  return *f;
}

const RecordForm<IndexFile>& index_file_form() {
  static const auto* const f = new RecordForm<IndexFile>(
      "IndexFile", {
                       field<&IndexFile::format_version>("format_version", Missing::Default),
                       field<&IndexFile::index_id>("index_id"),
                       field<&IndexFile::index_category>("index_category"),
                       field<&IndexFile::algorithm>("algorithm"),
                       field<&IndexFile::column_name>("column_name"),
                       field<&IndexFile::source_snapshot_id>("source_snapshot_id"),
                       field<&IndexFile::source_data_checksum>("source_data_checksum"),
                       field<&IndexFile::source_record_count>("source_record_count"),
                       field<&IndexFile::index_checksum>("index_checksum", Missing::Default, kOmitEmpty),
                       field<&IndexFile::file_path>("file_path"),
                       field<&IndexFile::blob_type>("blob_type", Missing::Default, kOmitEmpty),
                       field<&IndexFile::blob_offset>("blob_offset", Missing::Default, kOmitEmpty),
                       field<&IndexFile::blob_length>("blob_length", Missing::Default, kOmitEmpty),
                       field<&IndexFile::compression>("compression", Missing::Default),
                   });
  return *f;
}

const RecordForm<ManifestEntry>& manifest_entry_form() {
  using E = ManifestEntry;
  static const auto* const f =
      new RecordForm<E>("ManifestEntry", {
                                             field<&E::file_path>("file_path"),
                                             field<&E::file_size_bytes>("file_size_bytes"),
                                             field<&E::record_count>("record_count"),
                                             field<&E::file_checksum>("file_checksum", Missing::Default),
                                             field<&E::index_files>("index_files"),
                                             field<&E::delete_files>("delete_files", Missing::Default),
                                             field<&E::column_stats>("column_stats", Missing::Default),
                                             field<&E::partition_values>("partition_values", Missing::Default),
                                             field<&E::clustering_strategy>("clustering_strategy", Missing::Default),
                                             field<&E::clustering_columns>("clustering_columns", Missing::Default),
                                             field<&E::min_clustering_score>("min_clustering_score", Missing::Default),
                                             field<&E::max_clustering_score>("max_clustering_score", Missing::Default),
                                             field<&E::normalization_mins>("normalization_mins", Missing::Default),
                                             field<&E::normalization_maxs>("normalization_maxs", Missing::Default),
                                             field<&E::first_row_id>("first_row_id", Missing::Default, kOmitEmpty),
                                         });
  return *f;
}

const RecordForm<Manifest>& manifest_form() {
  using M = Manifest;
  static const auto* const f =
      new RecordForm<M>("Manifest", {
                                        field<&M::version>("version"),
                                        field<&M::format_version>("format_version", Missing::Default),
                                        field<&M::timestamp_ms>("timestamp_ms"),
                                        field<&M::manifest_list_path>("manifest_list_path", Missing::Default),
                                        field<&M::entries>("entries"),
                                        field<&M::delete_files>("delete_files", Missing::Default),
                                        field<&M::prev_version>("prev_version", Missing::MapOnly),
                                        field<&M::schemas>("schemas", Missing::Default),
                                        field<&M::current_schema_id>("current_schema_id", Missing::Default),
                                        field<&M::partition_spec>("partition_spec", Missing::Default),
                                        field<&M::partition_specs>("partition_specs", Missing::Default),
                                        field<&M::default_spec_id>("default_spec_id", Missing::Default),
                                        field<&M::sort_orders>("sort_orders", Missing::Default),
                                        field<&M::default_sort_order_id>("default_sort_order_id", Missing::Default),
                                        field<&M::properties>("properties", Missing::Default),
                                        field<&M::last_column_id>("last_column_id", Missing::Default),
                                    });
  return *f;
}

}  // namespace

void Codec<DeleteContent>::read(Reader& r, DeleteContent& v) {
  using C = VariantForm::Content;
  static const std::vector<VariantForm> kVariants = {
      {"position", C::None}, {"equality", C::Record}, {"deletion-vector", C::Record}};
  TagResult t = read_variant_tag(r, kVariants);
  switch (t.index) {
    case 0:
      v.kind = DeleteContent::Position{};
      return;
    case 1: {
      DeleteContent::Equality e;
      equality_form().read(r, e);
      v.kind = std::move(e);
      break;
    }
    default: {
      DeleteContent::DeletionVector d;
      deletion_vector_form().read(r, d);
      v.kind = std::move(d);
      break;
    }
  }
  r.end_tag();
}

void Codec<DeleteContent>::write(Writer& w, const DeleteContent& v) {
  if (std::holds_alternative<DeleteContent::Position>(v.kind)) return w.string("position");
  w.begin_object();
  if (const auto* e = std::get_if<DeleteContent::Equality>(&v.kind)) {
    w.key("equality");
    equality_form().write(w, *e);
  } else {
    w.key("deletion-vector");
    deletion_vector_form().write(w, std::get<DeleteContent::DeletionVector>(v.kind));
  }
  w.end_object();
}

void Codec<DeleteFile>::read(Reader& r, DeleteFile& v) { delete_file_form().read(r, v); }
void Codec<DeleteFile>::write(Writer& w, const DeleteFile& v) { delete_file_form().write(w, v); }
void Codec<IndexFile>::read(Reader& r, IndexFile& v) { index_file_form().read(r, v); }
void Codec<IndexFile>::write(Writer& w, const IndexFile& v) { index_file_form().write(w, v); }
void Codec<ManifestEntry>::read(Reader& r, ManifestEntry& v) { manifest_entry_form().read(r, v); }
void Codec<ManifestEntry>::write(Writer& w, const ManifestEntry& v) { manifest_entry_form().write(w, v); }

void Codec<Manifest>::read(Reader& r, Manifest& v) {
  manifest_form().read(r, v);
  vedirivire::core::json::narrow_float_bounds(v);
}
void Codec<Manifest>::write(Writer& w, const Manifest& v) { manifest_form().write(w, v); }

}  // namespace json

namespace vedirivire::core::json {

namespace {

const metadata::SchemaField* find_column(const std::vector<metadata::SchemaField>& fields, std::string_view path) {
  for (const auto& f : fields) {
    if (f.name == path) return &f;
  }
  std::size_t dot = path.find('.');
  if (dot == std::string_view::npos) return nullptr;
  for (const auto& f : fields) {
    if (f.name == path.substr(0, dot)) return find_column(f.fields, path.substr(dot + 1));
  }
  return nullptr;
}

bool is_float32_type(std::string type) {
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type == "float" || type == "float32";
}

void narrow(std::optional<metadata::ManifestValue>& v) {
  if (v && v->kind() == metadata::ManifestValue::Kind::Float64) {
    v = metadata::ManifestValue::float32(static_cast<float>(v->as_float64()));
  }
}

bool is_int64_type(std::string type) {
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type == "long" || type == "int64";
}

// A small bound of a 64-bit integer column reads back as a 32-bit one; it is given
// back its width, so that readers and the Iceberg bounds (8 bytes for a long) see the
// column's type.
void widen(std::optional<metadata::ManifestValue>& v) {
  if (v && v->kind() == metadata::ManifestValue::Kind::Int32) v = metadata::ManifestValue::int64(v->as_int32());
}

}  // namespace

void narrow_float_bounds(metadata::Manifest& manifest) {
  const metadata::Schema* schema = manifest.current_schema();
  if (schema == nullptr) return;
  for (auto& entry : manifest.entries) {
    for (auto& [column, stats] : entry.column_stats) {
      const metadata::SchemaField* f = find_column(schema->fields, column);
      if (f == nullptr) continue;
      if (is_float32_type(f->type)) {
        narrow(stats.min);
        narrow(stats.max);
      } else if (is_int64_type(f->type)) {
        widen(stats.min);
        widen(stats.max);
      }
    }
  }
}

template std::string to_json_pretty<metadata::Manifest>(const metadata::Manifest&);
template metadata::Manifest from_json<metadata::Manifest>(std::string_view);
template std::string to_json_pretty<metadata::ManifestEntry>(const metadata::ManifestEntry&);
template metadata::ManifestEntry from_json<metadata::ManifestEntry>(std::string_view);
template std::string to_json_pretty<metadata::DeleteFile>(const metadata::DeleteFile&);
template metadata::DeleteFile from_json<metadata::DeleteFile>(std::string_view);
template std::string to_json<std::vector<metadata::IndexFile>>(const std::vector<metadata::IndexFile>&);
template std::string to_json_pretty<std::vector<metadata::IndexFile>>(const std::vector<metadata::IndexFile>&);
template std::vector<metadata::IndexFile> from_json<std::vector<metadata::IndexFile>>(std::string_view);
template std::string to_json<metadata::IndexFile>(const metadata::IndexFile&);
template metadata::IndexFile from_json<metadata::IndexFile>(std::string_view);

}  // namespace vedirivire::core::json
