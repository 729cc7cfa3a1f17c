#pragma once

// Helpers shared by the built-in aggregates.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/functions/builtin/accumulator.h"
#include "platform/engine/functions/builtin/common.h"

namespace engine::functions {

// 1 for each row whose values are all valid and whose filter entry is true.
std::vector<uint8_t> counted_rows(const arrow::ArrayVector& values, const arrow::BooleanArray* filter, int64_t n);
// Row 0 of each array as a scalar.
std::vector<ScalarValue> single_row(const arrow::ArrayVector& arrays);

// An accumulator over a groups accumulator holding one group.
class SingleGroup final : public BuiltinAccumulator {
 public:
  // The types give the nulls of a group that saw no rows.
  SingleGroup(std::unique_ptr<GroupsAccumulator> g, arrow::DataTypePtr result_type, arrow::FieldVector state_fields)
      : g_(std::move(g)), result_type_(std::move(result_type)), state_fields_(std::move(state_fields)) {}
  void update_batch(const arrow::ArrayVector& values) override;
  void merge_batch(const arrow::ArrayVector& states) override;
  std::vector<ScalarValue> state() override;
  ScalarValue evaluate() override;
  size_t size() const override { return sizeof(*this) + g_->size(); }

 private:
  std::unique_ptr<GroupsAccumulator> g_;
  arrow::DataTypePtr result_type_;
  arrow::FieldVector state_fields_;
};

// An aggregate with a fixed name, aliases and signature that keeps one plain
// accumulator per group.
class BuiltinAggregate : public AggregateUDF {
 public:
  BuiltinAggregate(std::string name, std::vector<std::string> aliases, Signature sig)
      : name_(std::move(name)), aliases_(std::move(aliases)), sig_(std::move(sig)) {}
  // The SQL dialect takes these clauses on every built-in aggregate.
  bool supports_null_handling_clause() const override { return true; }
  bool is_ordered_set_aggregate() const override { return true; }
  std::string name() const override { return name_; }
  std::vector<std::string> aliases() const override { return aliases_; }
  const Signature& signature() const override { return sig_; }

 protected:
  std::string name_;
  std::vector<std::string> aliases_;
  Signature sig_;
};

}  // namespace engine::functions
