// JSON forms of the commit lock payload, the Puffin footer, the quantizers, the
// manifest list and the graph table list.

#include "core/json/codecs.h"

namespace json {

namespace {

using vvm::LockPayload;
using vvm::ManifestList;
using vvm::ManifestListEntry;
using vvm::PqConfig;
using vvm::PqEncoder;
using vvm::PuffinBlobMetadata;
using vvm::PuffinFooter;
using vvm::QuantizerConfig;
using vvm::TurboQuantEncoder;

// Each form lives for the whole process and is never destroyed: a background thread
// may still read or write a record while the process exits and its statics go.
const RecordForm<LockPayload>& lock_form() {
  static const auto* const f = new RecordForm<LockPayload>(
      "LockPayload", {field<&LockPayload::owner>("owner"), field<&LockPayload::expires_at>("expires_at")});
  return *f;
}

const RecordForm<PuffinBlobMetadata>& blob_form() {
  using B = PuffinBlobMetadata;
  static const auto* const f = new RecordForm<B>(
      "PuffinBlobMetadata", {
                                field<&B::type>("type"),
                                field<&B::fields>("fields"),
                                field<&B::snapshot_id>("snapshot-id"),
                                field<&B::sequence_number>("sequence-number"),
                                field<&B::offset>("offset"),
                                field<&B::length>("length"),
                                field<&B::compression_codec>("compression-codec", Missing::MapOnly, kOmitEmpty),
                                field<&B::properties>("properties", Missing::Default, kOmitEmpty),
                            });
  return *f;
}

const RecordForm<PuffinFooter>& footer_form() {
  static const auto* const f = new RecordForm<PuffinFooter>(
      "PuffinFooter", {field<&PuffinFooter::blobs>("blobs"),
                       field<&PuffinFooter::properties>("properties", Missing::Default, kOmitEmpty)});
  return *f;
}

const RecordForm<TurboQuantEncoder>& turbo_form() {
  using T = TurboQuantEncoder;
  static const auto* const f = new RecordForm<T>("TurboQuantEncoder", {
                                                                          field<&T::dim, SizeCodec>("dim"),
                                                                          field<&T::bits, SizeCodec>("bits"),
                                                                          field<&T::offset, FiniteF32Codec>("offset"),
                                                                          field<&T::scale, FiniteF32Codec>("scale"),
                                                                      });
  return *f;
}

const RecordForm<PqConfig>& pq_config_form() {
  static const auto* const f = new RecordForm<PqConfig>("PqConfig", {
                                                                        field<&PqConfig::m, SizeCodec>("m"),
                                                                        field<&PqConfig::k, SizeCodec>("k"),
                                                                        field<&PqConfig::dim, SizeCodec>("dim"),
                                                                    });
  return *f;
}

const RecordForm<PqEncoder>& pq_form() {
  using Centroid = ListCodec<float, FiniteF32Codec>;
  using Book = ListCodec<std::vector<float>, Centroid>;
  using Books = ListCodec<std::vector<std::vector<float>>, Book>;
  static const auto* const f = new RecordForm<PqEncoder>(
      "PqEncoder", {field<&PqEncoder::config>("config"), field<&PqEncoder::codebooks, Books>("codebooks")});
  return *f;
}

const RecordForm<ManifestListEntry>& list_entry_form() {
  using E = ManifestListEntry;
  static const auto* const f =
      new RecordForm<E>("ManifestListEntry", {
                                                 field<&E::manifest_path>("manifest_path"),
                                                 field<&E::manifest_length>("manifest_length"),
                                                 field<&E::partition_spec_id>("partition_spec_id"),
                                                 field<&E::content>("content"),
                                                 field<&E::sequence_number>("sequence_number"),
                                                 field<&E::min_sequence_number>("min_sequence_number"),
                                                 field<&E::added_snapshot_id>("added_snapshot_id"),
                                                 field<&E::added_files_count>("added_files_count"),
                                                 field<&E::existing_files_count>("existing_files_count"),
                                                 field<&E::deleted_files_count>("deleted_files_count"),
                                                 field<&E::added_rows_count>("added_rows_count"),
                                                 field<&E::existing_rows_count>("existing_rows_count"),
                                                 field<&E::deleted_rows_count>("deleted_rows_count"),
                                                 field<&E::partition_stats>("partition_stats"),
                                             });
  return *f;
}

const RecordForm<ManifestList>& list_form() {
  static const auto* const f =
      new RecordForm<ManifestList>("ManifestList", {field<&ManifestList::manifest_files>("manifest_files")});
  return *f;
}

const RecordForm<vvj::GraphTableInfo>& graph_form() {
  using G = vvj::GraphTableInfo;
  static const auto* const f = new RecordForm<G>("GraphTableInfo", {
                                                                       field<&G::name>("name"),
                                                                       field<&G::table_type>("table_type"),
                                                                       field<&G::source_column>("source_column"),
                                                                       field<&G::target_column>("target_column"),
                                                                       field<&G::id_column>("id_column"),
                                                                       field<&G::label_column>("label_column"),
                                                                   });
  return *f;
}

}  // namespace

#define VV_FORM_CODEC(T, form)                                \
  void Codec<T>::read(Reader& r, T& v) { form().read(r, v); } \
  void Codec<T>::write(Writer& w, const T& v) { form().write(w, v); }

VV_FORM_CODEC(LockPayload, lock_form)
VV_FORM_CODEC(PuffinBlobMetadata, blob_form)
VV_FORM_CODEC(PuffinFooter, footer_form)
VV_FORM_CODEC(TurboQuantEncoder, turbo_form)
VV_FORM_CODEC(PqConfig, pq_config_form)
VV_FORM_CODEC(PqEncoder, pq_form)
VV_FORM_CODEC(ManifestListEntry, list_entry_form)
VV_FORM_CODEC(ManifestList, list_form)
VV_FORM_CODEC(vvj::GraphTableInfo, graph_form)

#undef VV_FORM_CODEC

void Codec<QuantizerConfig>::read(Reader& r, QuantizerConfig& v) {
  using C = VariantForm::Content;
  static const std::vector<VariantForm> kVariants = {{"TurboQuant", C::Value}, {"Pq", C::Value}};
  TagResult t = read_variant_tag(r, kVariants);
  if (t.index == 0) {
    TurboQuantEncoder e;
    turbo_form().read(r, e);
    v.quantizer = std::move(e);
  } else {
    PqEncoder e;
    pq_form().read(r, e);
    v.quantizer = std::move(e);
  }
  r.end_tag();
}

void Codec<QuantizerConfig>::write(Writer& w, const QuantizerConfig& v) {
  w.begin_object();
  if (const auto* t = std::get_if<TurboQuantEncoder>(&v.quantizer)) {
    w.key("TurboQuant");
    turbo_form().write(w, *t);
  } else {
    w.key("Pq");
    pq_form().write(w, std::get<PqEncoder>(v.quantizer));
  }
  w.end_object();
}

}  // namespace json

namespace vedirivire::core::json {
template std::string to_json<metadata::LockPayload>(const metadata::LockPayload&);
template metadata::LockPayload from_json<metadata::LockPayload>(std::string_view);
template std::string to_json<metadata::PuffinFooter>(const metadata::PuffinFooter&);
template metadata::PuffinFooter from_json<metadata::PuffinFooter>(std::string_view);
template std::string to_json<metadata::QuantizerConfig>(const metadata::QuantizerConfig&);
template metadata::QuantizerConfig from_json<metadata::QuantizerConfig>(std::string_view);
template metadata::ManifestList from_json<metadata::ManifestList>(std::string_view);
template std::string to_json_pretty<std::vector<GraphTableInfo>>(const std::vector<GraphTableInfo>&);
}  // namespace vedirivire::core::json
