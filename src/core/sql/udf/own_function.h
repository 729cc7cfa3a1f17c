#pragma once

// What every own scalar and aggregate function of the database shares: its name,
// stored signature and type name; two objects of one function type are the same
// function. Own aggregates name their calls by the standard naming rule.

#include <string>
#include <string_view>

#include "platform/engine/functions/udf.h"

namespace vedirivire::core::sql::udf {

// The full name of an own function type: the module path, the module and the
// type ("zirodovodora::core::sql::udf::distance::L2DistUDF").
std::string own_type_path(std::string_view module, std::string_view type);
// Hash of a function type: its identity, then its full name.
std::size_t own_type_hash(std::size_t type_identity, std::string_view type_path);

class OwnScalarUDF : public engine::ScalarUDF {
 public:
  // `shows_name`: the debug form shows the stored name before the signature
  // (functions of one type registered under several names).
  OwnScalarUDF(std::string name, std::size_t arity, std::string_view module, std::string_view type_name,
               bool shows_name = false);
  std::string name() const override { return name_; }
  const engine::Signature& signature() const override { return signature_; }
  bool equals(const engine::ScalarUDF& other) const override;
  std::size_t hash_value() const override;
  // TypeName { name: "...", signature: ... } or TypeName { signature: ... }.
  void fmt_debug(engine::DebugWriter& w) const override;
  const std::string& type_name() const { return type_name_; }
  const std::string& type_path() const { return type_path_; }

 private:
  std::string name_;
  engine::Signature signature_;
  std::string type_name_;
  std::string type_path_;
  bool shows_name_;
};

// An own aggregate: equal to another exactly when both are of one function type
// (its full type path), whatever their signatures.
class OwnAggregateUDF : public engine::AggregateUDF {
 public:
  OwnAggregateUDF(std::string name, std::string type_path, engine::Signature signature);
  std::string name() const override { return name_; }
  const engine::Signature& signature() const override { return signature_; }
  bool equals(const engine::AggregateUDF& other) const override;
  std::size_t hash_value() const override;
  // TypeName { signature: ... }
  void fmt_debug(engine::DebugWriter& w) const override;
  std::string schema_name(const engine::Expr& call) const override;
  std::string human_display(const engine::Expr& call) const override;
  std::string display_name(const engine::Expr& call) const override;
  std::string window_schema_name(const engine::Expr& call) const override;
  std::string window_display_name(const engine::Expr& call) const override;
  const std::string& type_path() const { return type_path_; }
  // The last part of the type path.
  std::string_view type_name() const;

 private:
  std::string name_;
  std::string type_path_;
  engine::Signature signature_;
};

}  // namespace vedirivire::core::sql::udf
