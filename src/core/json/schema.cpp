// JSON forms of schemas, schema fields and index configurations.

#include "core/json/codecs.h"

namespace json {

namespace {

using vvm::IndexAlgorithm;
using vvm::Schema;
using vvm::SchemaField;

// ---- Index configurations: internally tagged by "type" ----

const std::vector<std::string_view>& index_tags() {
  static const std::vector<std::string_view> kTags = {"hnsw",  "hnsw_pq", "hnsw_tq4",         "hnsw_tq8",  "bm25",
                                                      "bloom", "bitmap",  "composite_bitmap", "csr_graph", "json_path"};
  return kTags;
}

template <class K>
RecordForm<K> variant_form(std::string_view name, std::vector<FieldForm<K>> fields) {
  std::string noun = fmt::format("struct variant IndexAlgorithm::{}", name);
  return RecordForm<K>(noun, noun, std::move(fields));
}

template <class K>
const RecordForm<K>& kind_form();

#define VV_HNSW_FIELDS(K)                                                           \
  field<&K::metric>("metric", Missing::Default),                                    \
      field<&K::complexity, SizeCodec>("complexity", Missing::Default, kNone, "m"), \
      field<&K::quality, SizeCodec>("quality", Missing::Default, kNone, "ef_construction")

template <>
const RecordForm<IndexAlgorithm::Hnsw>& kind_form() {
  using K = IndexAlgorithm::Hnsw;
  static const auto* const f = new RecordForm<K>(
      variant_form<K>("Hnsw", {VV_HNSW_FIELDS(K), field<&K::build_device>("build_device", Missing::Default),
                               field<&K::search_device>("search_device", Missing::Default)}));
  return *f;
}
template <>
const RecordForm<IndexAlgorithm::HnswPq>& kind_form() {
  using K = IndexAlgorithm::HnswPq;
  static const auto* const f = new RecordForm<K>(variant_form<K>(
      "HnswPq",
      {VV_HNSW_FIELDS(K), field<&K::compression, SizeCodec>("compression", Missing::Default, kNone, "subspaces")}));
  return *f;
}
template <>
const RecordForm<IndexAlgorithm::HnswTq4>& kind_form() {
  using K = IndexAlgorithm::HnswTq4;
  static const auto* const f = new RecordForm<K>(variant_form<K>("HnswTq4", {VV_HNSW_FIELDS(K)}));
  return *f;
}
template <>
const RecordForm<IndexAlgorithm::HnswTq8>& kind_form() {
  using K = IndexAlgorithm::HnswTq8;
  static const auto* const f = new RecordForm<K>(variant_form<K>("HnswTq8", {VV_HNSW_FIELDS(K)}));
  return *f;
}
#undef VV_HNSW_FIELDS
template <>
const RecordForm<IndexAlgorithm::Bm25>& kind_form() {
  using K = IndexAlgorithm::Bm25;
  static const auto* const f =
      new RecordForm<K>(variant_form<K>("Bm25", {field<&K::k1, FiniteF32Codec>("k1", Missing::Default),
                                                 field<&K::b, FiniteF32Codec>("b", Missing::Default),
                                                 field<&K::tokenizer>("tokenizer", Missing::Default)}));
  return *f;
}
template <>
const RecordForm<IndexAlgorithm::Bloom>& kind_form() {
  using K = IndexAlgorithm::Bloom;
  static const auto* const f =
      new RecordForm<K>(variant_form<K>("Bloom", {field<&K::fpr, FiniteF32Codec>("fpr", Missing::Default)}));
  return *f;
}
template <>
const RecordForm<IndexAlgorithm::Bitmap>& kind_form() {
  static const auto* const f =
      new RecordForm<IndexAlgorithm::Bitmap>(variant_form<IndexAlgorithm::Bitmap>("Bitmap", {}));
  return *f;
}
template <>
const RecordForm<IndexAlgorithm::CompositeBitmap>& kind_form() {
  using K = IndexAlgorithm::CompositeBitmap;
  static const auto* const f = new RecordForm<K>(variant_form<K>("CompositeBitmap", {field<&K::columns>("columns")}));
  return *f;
}
template <>
const RecordForm<IndexAlgorithm::CsrGraph>& kind_form() {
  using K = IndexAlgorithm::CsrGraph;
  static const auto* const f =
      new RecordForm<K>(variant_form<K>("CsrGraph", {field<&K::src_column>("src_column", Missing::Default),
                                                     field<&K::dst_column>("dst_column", Missing::Default)}));
  return *f;
}
template <>
const RecordForm<IndexAlgorithm::JsonPath>& kind_form() {
  using K = IndexAlgorithm::JsonPath;
  static const auto* const f =
      new RecordForm<K>(variant_form<K>("JsonPath", {field<&K::paths>("paths", Missing::Default)}));
  return *f;
}

// Reads the held keys or elements (compact text) as the kind with variant index I.
template <std::size_t I = 0>
void read_kind(Reader& outer, std::size_t index, const std::string& held, bool array_form, std::size_t held_count,
               IndexAlgorithm& out) {
  if constexpr (I < std::variant_size_v<IndexAlgorithm::Kind>) {
    if (index != I) return read_kind<I + 1>(outer, index, held, array_form, held_count, out);
    using K = std::variant_alternative_t<I, IndexAlgorithm::Kind>;
    const RecordForm<K>& form = kind_form<K>();
    if (array_form && held_count > form.fields().size()) {
      std::size_t n = form.fields().size();
      outer.fail(fmt::format("invalid length {}, expected {} element{} in sequence", held_count, n, n == 1 ? "" : "s"));
    }
    K k{};
    read_held(outer, [&] {
      Reader inner(held);
      form.read(inner, k);
    });
    out.kind = std::move(k);
  }
}

// ---- Schema fields: the type is a text; Iceberg's nested type objects are taken too ----

void apply_iceberg_type(const Value& t, SchemaField& f);

SchemaField field_from_value(const Value& v) { return read_document<SchemaField>(to_compact(v)); }

SchemaField nested_field(const Value& obj, std::string_view id_key, std::string_view name, std::string_view type_key,
                         const char* required_key) {
  SchemaField f;
  std::int64_t id = 0;
  const Value* idv = obj.find(id_key);
  if (idv == nullptr || !idv->get_int64(&id) || id < INT32_MIN || id > INT32_MAX) {
    base::fail("invalid type: nested type without an integer `{}`", id_key);
  }
  f.id = static_cast<std::int32_t>(id);
  f.name = std::string(name);
  const Value* tv = obj.find(type_key);
  if (tv == nullptr) base::fail("missing field `{}`", type_key);
  apply_iceberg_type(*tv, f);
  if (required_key == nullptr) {
    f.required = true;
  } else {
    const Value* rv = obj.find(required_key);
    f.required = rv != nullptr && rv->is_bool() && rv->as_bool();
  }
  return f;
}

void apply_iceberg_type(const Value& t, SchemaField& f) {
  if (t.is_string()) {
    f.type = t.as_string();
    return;
  }
  const Value* kind = t.find("type");
  if (kind == nullptr || !kind->is_string()) base::fail("invalid type: map, expected a type text or a nested type");
  const std::string& k = kind->as_string();
  f.fields.clear();
  if (k == "struct") {
    f.type = "struct";
    if (const Value* fs = t.find("fields"); fs != nullptr && fs->is_array()) {
      for (const Value& e : fs->as_array()) f.fields.push_back(field_from_value(e));
    }
  } else if (k == "list") {
    f.type = "list";
    f.fields.push_back(nested_field(t, "element-id", "element", "element", "element-required"));
  } else if (k == "map") {
    f.type = "map";
    f.fields.push_back(nested_field(t, "key-id", "key", "key", nullptr));
    f.fields.push_back(nested_field(t, "value-id", "value", "value", "value-required"));
  } else {
    base::fail("unknown variant `{}`, expected one of `struct`, `list`, `map`", k);
  }
}

struct TypeCodec {
  static void read(Reader& r, SchemaField& f) {
    char c = r.peek();
    if (c == '"') {
      f.type = r.read_string();
      return;
    }
    if (c != '{') r.invalid_type("a string");
    Value v = r.read_value();
    try {
      apply_iceberg_type(v, f);
    } catch (const base::Error& e) {
      if (const auto* je = e.find<JsonError>()) r.fail(je->message());
      r.fail(e.what());
    }
  }
};

// The type field reads into the whole record, since a nested type also fills `fields`.
FieldForm<SchemaField> type_field() {
  FieldForm<SchemaField> f;
  f.key = "type";
  f.read = [](Reader& r, SchemaField& s) { TypeCodec::read(r, s); };
  f.write = [](Writer& w, const SchemaField& s) { w.string(s.type); };
  return f;
}

const RecordForm<SchemaField>& schema_field_form() {
  static const auto* const f = new RecordForm<SchemaField>(
      "SchemaField", {
                         field<&SchemaField::id>("id"),
                         field<&SchemaField::name>("name"),
                         type_field(),
                         field<&SchemaField::required>("required"),
                         field<&SchemaField::fields>("fields", Missing::Default, kOmitEmpty),
                         field<&SchemaField::initial_default>("initial_default", Missing::MapOnly, kOmitEmpty),
                         field<&SchemaField::write_default>("write_default", Missing::MapOnly, kOmitEmpty),
                         field<&SchemaField::indexes>("indexes", Missing::Default, kOmitEmpty),
                     });
  return *f;
}

const RecordForm<Schema>& schema_form() {
  static const auto* const f = new RecordForm<Schema>(
      "Schema", {
                    field<&Schema::schema_id>("schema_id", Missing::Required, kNone, "schema-id"),
                    field<&Schema::fields>("fields"),
                    field<&Schema::identifier_field_ids>("identifier-field-ids", Missing::Default, kOmitEmpty),
                });
  return *f;
}

}  // namespace

void Codec<IndexAlgorithm>::read(Reader& r, IndexAlgorithm& v) {
  TaggedContent content = read_internally_tagged(r, "type", index_tags(), "IndexAlgorithm");
  read_kind(r, content.tag, content.held, content.array_form, content.count, v);
}

void Codec<IndexAlgorithm>::write(Writer& w, const IndexAlgorithm& v) {
  w.begin_object();
  w.key("type");
  w.string(v.type_tag());
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        for (const auto& f : kind_form<K>().fields()) {
          w.key(f.key);
          f.write(w, k);
        }
      },
      v.kind);
  w.end_object();
}

void Codec<SchemaField>::read(Reader& r, SchemaField& v) { schema_field_form().read(r, v); }
void Codec<SchemaField>::write(Writer& w, const SchemaField& v) { schema_field_form().write(w, v); }
void Codec<Schema>::read(Reader& r, Schema& v) { schema_form().read(r, v); }
void Codec<Schema>::write(Writer& w, const Schema& v) { schema_form().write(w, v); }

}  // namespace json

namespace vedirivire::core::json {
template std::string to_json<metadata::Schema>(const metadata::Schema&);
template std::string to_json_pretty<metadata::Schema>(const metadata::Schema&);
template ::json::Value to_json_value<metadata::Schema>(const metadata::Schema&);
template metadata::Schema from_json<metadata::Schema>(std::string_view);
template std::string to_json<metadata::SchemaField>(const metadata::SchemaField&);
template ::json::Value to_json_value<metadata::SchemaField>(const metadata::SchemaField&);
template metadata::SchemaField from_json<metadata::SchemaField>(std::string_view);
template std::string to_json<metadata::IndexAlgorithm>(const metadata::IndexAlgorithm&);
template std::string to_json_pretty<metadata::IndexAlgorithm>(const metadata::IndexAlgorithm&);
template ::json::Value to_json_value<metadata::IndexAlgorithm>(const metadata::IndexAlgorithm&);
template metadata::IndexAlgorithm from_json<metadata::IndexAlgorithm>(std::string_view);
}  // namespace vedirivire::core::json
