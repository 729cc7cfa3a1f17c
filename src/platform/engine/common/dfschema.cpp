#include "platform/engine/common/dfschema.h"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "platform/engine/common/error.h"

namespace engine {

Column Column::from_qualified_name(std::string_view text) {
  auto dot = text.rfind('.');
  if (dot == std::string_view::npos) return Column(std::nullopt, std::string(text));
  return Column(std::string(text.substr(0, dot)), std::string(text.substr(dot + 1)));
}

// The empty qualifier (a column a FULL JOIN USING merges) is not written.
std::string Column::flat_name() const { return relation && !relation->empty() ? *relation + "." + name : name; }

std::string DFField::qualified_name() const { return qualifier && !qualifier->empty() ? *qualifier + "." + name() : name(); }

bool qualifier_matches(const std::string& fq, const std::string& ref) {
  if (fq == ref) return true;
  return fq.size() > ref.size() && fq.compare(fq.size() - ref.size(), ref.size(), ref) == 0 &&
         fq[fq.size() - ref.size() - 1] == '.';
}

namespace {

constexpr uint32_t kNone = UINT32_MAX;

// The key of a (qualifier or trailing part of one, name) pair; the length prefix
// keeps every pair's key apart.
std::string qualified_key(std::string_view qualifier, std::string_view name) {
  std::string key = std::to_string(qualifier.size());
  key += ':';
  key += qualifier;
  key += name;
  return key;
}

}  // namespace

struct DFSchema::Index {
  struct Named {
    std::vector<uint32_t> positions;  // every field of the name, in order
    uint32_t first_unqualified = kNone;
    uint32_t first_qualified = kNone;
  };
  std::unordered_map<std::string, Named> names;
  // Fields by the key of each reference qualifier that answers to theirs (the whole
  // qualifier and each of its trailing parts) and their name, in order.
  std::unordered_map<std::string, std::vector<uint32_t>> qualified;
};

DFSchema::DFSchema(std::vector<DFField> fields) : fields_(std::move(fields)) {
  if (fields_.size() > kMaxSchemaFields) {
    plan_err("{} columns: more than the {} columns that one table, file or query result may have", fields_.size(),
             kMaxSchemaFields);
  }
  arrow::FieldVector af;
  af.reserve(fields_.size());
  for (const auto& x : fields_) af.push_back(x.field);
  arrow_ = arrow::schema(std::move(af));
  auto index = std::make_shared<Index>();
  index->names.reserve(fields_.size());
  for (size_t i = 0; i < fields_.size(); ++i) {
    const auto& a = fields_[i];
    const auto at = static_cast<uint32_t>(i);
    auto& named = index->names[a.name()];
    // The first earlier field that clashes with this one decides the message: one of
    // the same qualifier, or one where either side has none.
    if (!named.positions.empty()) {
      uint32_t same = kNone;
      uint32_t other = kNone;
      if (a.qualifier) {
        if (auto it = index->qualified.find(qualified_key(*a.qualifier, a.name())); it != index->qualified.end()) {
          for (uint32_t j : it->second) {
            if (fields_[j].qualifier == a.qualifier) {
              same = j;
              break;
            }
          }
        }
        other = named.first_unqualified;
      } else {
        same = named.first_unqualified;
        other = named.first_qualified;
      }
      if (same != kNone && same < other) {
        if (a.qualifier) schema_err("Schema contains duplicate qualified field name {}", a.qualified_name());
        schema_err("Schema contains duplicate unqualified field name {}", a.name());
      }
      if (other != kNone) {
        schema_err("Schema contains qualified field name {} and unqualified field name {} which would be ambiguous",
                   a.qualifier ? a.qualified_name() : fields_[other].qualified_name(), a.name());
      }
    }
    named.positions.push_back(at);
    if (!a.qualifier) {
      if (named.first_unqualified == kNone) named.first_unqualified = at;
      continue;
    }
    if (named.first_qualified == kNone) named.first_qualified = at;
    const std::string& q = *a.qualifier;
    index->qualified[qualified_key(q, a.name())].push_back(at);
    for (size_t dot = q.find('.'); dot != std::string::npos; dot = q.find('.', dot + 1)) {
      index->qualified[qualified_key(std::string_view(q).substr(dot + 1), a.name())].push_back(at);
    }
  }
  index_ = std::move(index);
}

DFSchemaPtr DFSchema::empty() {
  static DFSchemaPtr e = std::make_shared<DFSchema>();
  return e;
}

DFSchemaPtr DFSchema::from_arrow(const std::optional<std::string>& qualifier, const arrow::Schema& schema) {
  std::vector<DFField> fields;
  for (const auto& f : schema.fields()) fields.push_back({qualifier, f});
  return std::make_shared<DFSchema>(std::move(fields));
}

std::optional<size_t> DFSchema::index_of_column(const Column& c) const {
  if (!index_) return std::nullopt;
  const std::vector<uint32_t>* candidates = nullptr;
  if (c.relation) {
    auto it = index_->qualified.find(qualified_key(*c.relation, c.name));
    if (it != index_->qualified.end()) candidates = &it->second;
  } else {
    auto it = index_->names.find(c.name);
    if (it != index_->names.end()) candidates = &it->second.positions;
  }
  if (candidates == nullptr || candidates->empty()) return std::nullopt;
  if (candidates->size() > 1) {
    if (c.relation) schema_err("Schema contains duplicate qualified field name {}", c.flat_name());
    schema_err("Ambiguous reference to unqualified field {}", c.name);
  }
  return candidates->front();
}

size_t DFSchema::index_of_column_checked(const Column& c) const {
  auto i = index_of_column(c);
  if (!i) {
    std::vector<std::string> valid;
    for (const auto& f : fields_) valid.push_back(f.qualified_name());
    if (valid.empty()) schema_err("No field named {}.", c.flat_name());
    schema_err("No field named {}. Valid fields are {}.", c.flat_name(), fmt::join(valid, ", "));
  }
  return *i;
}

DFSchemaPtr DFSchema::join(const DFSchema& right) const {
  std::vector<DFField> f = fields_;
  f.insert(f.end(), right.fields_.begin(), right.fields_.end());
  return std::make_shared<DFSchema>(std::move(f));
}

DFSchemaPtr DFSchema::with_qualifier(const std::optional<std::string>& q) const {
  std::vector<DFField> f = fields_;
  for (auto& x : f) x.qualifier = q;
  return std::make_shared<DFSchema>(std::move(f));
}

std::vector<Column> DFSchema::columns() const {
  std::vector<Column> out;
  for (const auto& f : fields_) out.push_back(f.column());
  return out;
}

arrow::SchemaPtr DFSchema::arrow_schema() const { return arrow_; }

std::string DFSchema::to_string() const {
  std::vector<std::string> parts;
  for (const auto& f : fields_) {
    parts.push_back(
        fmt::format("{}:{}{}", f.qualified_name(), f.field->type()->to_string(), f.field->nullable() ? ";N" : ""));
  }
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

}  // namespace engine
