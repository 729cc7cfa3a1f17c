// JSON forms of statistic values, column statistics and vector statistics.

#include "core/json/codecs.h"

namespace json {

namespace {

using vvm::ColumnStats;
using vvm::ManifestValue;
using vvm::VectorStats;

// A vector's statistics must read back as numbers; statistics holding a non-finite
// value are stored as absent, which only costs pruning.
struct StoredVectorStatsCodec {
  static void read(Reader& r, std::optional<VectorStats>& v) { OptionalCodec<VectorStats>::read(r, v); }
  static void write(Writer& w, const std::optional<VectorStats>& v) {
    if (v && v->is_finite()) {
      Codec<VectorStats>::write(w, *v);
    } else {
      w.null();
    }
  }
};

const RecordForm<VectorStats>& vector_stats_form() {
  using FloatList = ListCodec<float, FiniteF32Codec>;
  static const auto* const f = new RecordForm<VectorStats>(
      "VectorStats", {
                         field<&VectorStats::min_norm, FiniteF32Codec>("min_norm"),
                         field<&VectorStats::max_norm, FiniteF32Codec>("max_norm"),
                         field<&VectorStats::mean_norm, FiniteF32Codec>("mean_norm"),
                         field<&VectorStats::dim_min, OptionalCodec<std::vector<float>, FloatList>>(
                             "dim_min", Missing::Default, kOmitEmpty),
                         field<&VectorStats::dim_max, OptionalCodec<std::vector<float>, FloatList>>(
                             "dim_max", Missing::Default, kOmitEmpty),
                     });
  return *f;
}

const RecordForm<ColumnStats>& column_stats_form() {
  static const auto* const f = new RecordForm<ColumnStats>(
      "ColumnStats", {
                         field<&ColumnStats::min>("min", Missing::MapOnly),
                         field<&ColumnStats::max>("max", Missing::MapOnly),
                         field<&ColumnStats::null_count>("null_count"),
                         field<&ColumnStats::distinct_count>("distinct_count", Missing::MapOnly, kOmitEmpty),
                         field<&ColumnStats::vector_stats, StoredVectorStatsCodec>("vector_stats", Missing::Default),
                     });
  return *f;
}

}  // namespace

// Untagged: the JSON kind decides. Numbers with a fraction or an exponent, and integers
// beyond the signed 64-bit range, are kept as 64-bit floats so no bound loses precision;
// readers that know a column is 32-bit narrow them (narrow_float_bounds).
void Codec<ManifestValue>::read(Reader& r, ManifestValue& v) {
  Value j = r.read_value();
  switch (j.kind()) {
    case Value::Kind::String:
      v = ManifestValue::string(j.as_string());
      return;
    case Value::Kind::UInt: {
      std::uint64_t u = j.as_uint();
      if (u <= static_cast<std::uint64_t>(INT32_MAX)) {
        v = ManifestValue::int32(static_cast<std::int32_t>(u));
      } else if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
        v = ManifestValue::int64(static_cast<std::int64_t>(u));
      } else {
        v = ManifestValue::float64(static_cast<double>(u));
      }
      return;
    }
    case Value::Kind::Int: {
      std::int64_t i = j.as_int();
      v = i >= INT32_MIN ? ManifestValue::int32(static_cast<std::int32_t>(i)) : ManifestValue::int64(i);
      return;
    }
    case Value::Kind::Float:
      v = ManifestValue::float64(j.as_double());
      return;
    case Value::Kind::Bool:
      v = ManifestValue::boolean(j.as_bool());
      return;
    case Value::Kind::Null:
      v = ManifestValue::null();
      return;
    default:
      untagged_mismatch(r, "ManifestValue");
  }
}

void Codec<ManifestValue>::write(Writer& w, const ManifestValue& v) {
  switch (v.kind()) {
    case ManifestValue::Kind::String:
      return w.string(v.as_string());
    case ManifestValue::Kind::Int32:
      return w.int64(v.as_int32());
    case ManifestValue::Kind::Int64:
      return w.int64(v.as_int64());
    case ManifestValue::Kind::Float32:
      return w.float32(v.as_float32());
    case ManifestValue::Kind::Float64:
      return w.float64(v.as_float64());
    case ManifestValue::Kind::Boolean:
      return w.boolean(v.as_boolean());
    case ManifestValue::Kind::Null:
      return w.null();
  }
}

void Codec<VectorStats>::read(Reader& r, VectorStats& v) { vector_stats_form().read(r, v); }
void Codec<VectorStats>::write(Writer& w, const VectorStats& v) { vector_stats_form().write(w, v); }
void Codec<ColumnStats>::read(Reader& r, ColumnStats& v) { column_stats_form().read(r, v); }
void Codec<ColumnStats>::write(Writer& w, const ColumnStats& v) { column_stats_form().write(w, v); }

}  // namespace json

namespace vedirivire::core::json {
template std::string to_json_pretty<metadata::ColumnStats>(const metadata::ColumnStats&);
template metadata::ColumnStats from_json<metadata::ColumnStats>(std::string_view);
template std::string to_json<metadata::ManifestValue>(const metadata::ManifestValue&);
template metadata::ManifestValue from_json<metadata::ManifestValue>(std::string_view);
template std::string to_json_pretty<metadata::VectorStats>(const metadata::VectorStats&);
template metadata::VectorStats from_json<metadata::VectorStats>(std::string_view);
}  // namespace vedirivire::core::json
