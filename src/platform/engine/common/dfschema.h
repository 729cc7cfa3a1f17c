#pragma once

// Column references and the schema of logical plans: Arrow fields with an optional
// relation qualifier ("t", "s.t"), resolved by qualified or unqualified name.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/type.h"

namespace engine {

struct Column {
  std::optional<std::string> relation;
  std::string name;

  Column() = default;
  Column(std::optional<std::string> rel, std::string n) : relation(std::move(rel)), name(std::move(n)) {}
  // "t.a" is split at the last "." into a relation and a name; "a" has no relation.
  static Column from_qualified_name(std::string_view text);
  static Column from_name(std::string name) { return Column(std::nullopt, std::move(name)); }
  // "t.a" or "a".
  std::string flat_name() const;
  bool operator==(const Column&) const = default;
  bool operator<(const Column& o) const { return std::tie(relation, name) < std::tie(o.relation, o.name); }
};

struct DFField {
  std::optional<std::string> qualifier;
  arrow::FieldPtr field;
  const std::string& name() const { return field->name(); }
  Column column() const { return Column(qualifier, field->name()); }
  std::string qualified_name() const;
};

class DFSchema;
using DFSchemaPtr = std::shared_ptr<const DFSchema>;

// The most fields one schema holds: a table, a file read or an intermediate result
// wider than this is refused while it is planned.
inline constexpr size_t kMaxSchemaFields = 20000;

class DFSchema {
 public:
  DFSchema() : arrow_(arrow::schema({})) {}
  // Fails on a duplicate qualified name, or an unqualified name that is also present
  // qualified, and past kMaxSchemaFields fields.
  explicit DFSchema(std::vector<DFField> fields);
  static DFSchemaPtr empty();
  // Every field with the same qualifier.
  static DFSchemaPtr from_arrow(const std::optional<std::string>& qualifier, const arrow::Schema& schema);

  const std::vector<DFField>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  const DFField& field(size_t i) const { return fields_[i]; }
  // Index of the field a column names: a qualified column matches its qualifier
  // (a bare table name matches the last part of a longer qualifier); an unqualified
  // one must match exactly one field. nullopt when absent; an ambiguous reference is
  // a schema error.
  std::optional<size_t> index_of_column(const Column& c) const;
  // As index_of_column, but absence is a schema error "No field named ...".
  size_t index_of_column_checked(const Column& c) const;
  bool has_column(const Column& c) const { return index_of_column(c).has_value(); }
  // Fields of both schemas, left then right.
  DFSchemaPtr join(const DFSchema& right) const;
  // The same fields under a new qualifier.
  DFSchemaPtr with_qualifier(const std::optional<std::string>& q) const;
  // Columns of the fields in order.
  std::vector<Column> columns() const;
  arrow::SchemaPtr arrow_schema() const;
  std::string to_string() const;

 private:
  // The fields by name, and by (qualifier or a trailing part of it, name): lookups
  // and the constructor's checks take time in the fields found, not in all fields.
  struct Index;
  std::vector<DFField> fields_;
  arrow::SchemaPtr arrow_;
  std::shared_ptr<const Index> index_;
};

// Whether a field qualifier answers to a reference's qualifier: equal, or the
// reference names the trailing parts ("t" matches "s.t" and "c.s.t").
bool qualifier_matches(const std::string& field_qualifier, const std::string& reference);

}  // namespace engine
