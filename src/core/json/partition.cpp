// JSON forms of partition specs and sort orders.

#include "core/json/codecs.h"

namespace json {

namespace {

using vvm::NullOrder;
using vvm::PartitionField;
using vvm::PartitionSpec;
using vvm::SortDirection;
using vvm::SortField;
using vvm::SortOrder;

const RecordForm<PartitionField>& partition_field_form() {
  static const auto* const f = new RecordForm<PartitionField>(
      "PartitionField", {
                            field<&PartitionField::source_ids>("source-ids", Missing::Default, kOmitEmpty),
                            field<&PartitionField::source_id>("source-id", Missing::MapOnly, kOmitEmpty),
                            field<&PartitionField::field_id>("field-id", Missing::MapOnly),
                            field<&PartitionField::name>("name"),
                            field<&PartitionField::transform>("transform"),
                        });
  return *f;
}

const RecordForm<PartitionSpec>& partition_spec_form() {
  static const auto* const f = new RecordForm<PartitionSpec>(
      "PartitionSpec", {field<&PartitionSpec::spec_id>("spec-id"), field<&PartitionSpec::fields>("fields")});
  return *f;
}

const RecordForm<SortField>& sort_field_form() {
  static const auto* const f = new RecordForm<SortField>("SortField", {
                                                                          field<&SortField::source_id>("source-id"),
                                                                          field<&SortField::transform>("transform"),
                                                                          field<&SortField::direction>("direction"),
                                                                          field<&SortField::null_order>("null-order"),
                                                                      });
  return *f;
}

const RecordForm<SortOrder>& sort_order_form() {
  static const auto* const f = new RecordForm<SortOrder>(
      "SortOrder", {field<&SortOrder::order_id>("order-id"), field<&SortOrder::fields>("fields")});
  return *f;
}

}  // namespace

void Codec<SortDirection>::read(Reader& r, SortDirection& v) {
  static const std::vector<VariantForm> kVariants = {{"asc"}, {"desc"}};
  v = read_variant_tag(r, kVariants).index == 0 ? SortDirection::Asc : SortDirection::Desc;
}
void Codec<SortDirection>::write(Writer& w, const SortDirection& v) {
  w.string(v == SortDirection::Asc ? "asc" : "desc");
}

void Codec<NullOrder>::read(Reader& r, NullOrder& v) {
  static const std::vector<VariantForm> kVariants = {{"nullsfirst"}, {"nullslast"}};
  // Iceberg's own spelling, as catalogs send it.
  static const std::vector<std::pair<std::string_view, std::size_t>> kIceberg = {{"nulls-first", 0}, {"nulls-last", 1}};
  v = read_variant_tag(r, kVariants, kIceberg).index == 0 ? NullOrder::NullsFirst : NullOrder::NullsLast;
}
void Codec<NullOrder>::write(Writer& w, const NullOrder& v) {
  w.string(v == NullOrder::NullsFirst ? "nullsfirst" : "nullslast");
}

void Codec<PartitionField>::read(Reader& r, PartitionField& v) { partition_field_form().read(r, v); }
void Codec<PartitionField>::write(Writer& w, const PartitionField& v) { partition_field_form().write(w, v); }
void Codec<PartitionSpec>::read(Reader& r, PartitionSpec& v) { partition_spec_form().read(r, v); }
void Codec<PartitionSpec>::write(Writer& w, const PartitionSpec& v) { partition_spec_form().write(w, v); }
void Codec<SortField>::read(Reader& r, SortField& v) { sort_field_form().read(r, v); }
void Codec<SortField>::write(Writer& w, const SortField& v) { sort_field_form().write(w, v); }
void Codec<SortOrder>::read(Reader& r, SortOrder& v) { sort_order_form().read(r, v); }
void Codec<SortOrder>::write(Writer& w, const SortOrder& v) { sort_order_form().write(w, v); }

}  // namespace json

namespace vedirivire::core::json {
template std::string to_json<metadata::PartitionSpec>(const metadata::PartitionSpec&);
template std::string to_json_pretty<metadata::PartitionSpec>(const metadata::PartitionSpec&);
template metadata::PartitionSpec from_json<metadata::PartitionSpec>(std::string_view);
template std::string to_json<metadata::PartitionField>(const metadata::PartitionField&);
template metadata::PartitionField from_json<metadata::PartitionField>(std::string_view);
template std::string to_json<metadata::SortOrder>(const metadata::SortOrder&);
template std::string to_json_pretty<metadata::SortOrder>(const metadata::SortOrder&);
template metadata::SortOrder from_json<metadata::SortOrder>(std::string_view);
template std::string to_json<metadata::SortField>(const metadata::SortField&);
template metadata::SortField from_json<metadata::SortField>(std::string_view);
}  // namespace vedirivire::core::json
