#pragma once

// The provider of a stored table that did not open because one of its files is
// damaged (see table/base/damage.h). It keeps the table's name taken, so that the
// table is listed (as DAMAGED), every use of it fails with the damage, DROP TABLE
// removes it with its files, and CREATE TABLE of its name is refused.

#include <string>

#include "platform/base/error.h"
#include "platform/engine/catalog/table_provider.h"

namespace vedirivire::core::sql {

class DamagedTableProvider final : public engine::TableProvider {
 public:
  DamagedTableProvider(std::string location, base::Error damage)
      : location_(std::move(location)), damage_(std::move(damage)) {}

  const std::string& location() const { return location_; }
  // The damage, with the table, the file and the reason in its text.
  const base::Error& damage() const { return damage_; }
  [[noreturn]] void fail() const { throw damage_; }

  engine::TableType table_type() const override { return engine::TableType::Damaged; }
  arrow::SchemaPtr schema() const override { fail(); }
  engine::LogicalPlanPtr get_logical_plan() const override { fail(); }
  engine::ExecutionPlanPtr scan(const engine::Session&, const std::optional<std::vector<int>>&,
                                const std::vector<engine::ExprPtr>&, std::optional<std::size_t>) const override {
    fail();
  }
  engine::ExecutionPlanPtr insert_into(const engine::Session&, engine::ExecutionPlanPtr,
                                       engine::InsertOp) const override {
    fail();
  }
  engine::ExecutionPlanPtr delete_from(const engine::Session&, const std::vector<engine::ExprPtr>&) const override {
    fail();
  }
  engine::ExecutionPlanPtr update(const engine::Session&, const std::vector<std::pair<std::string, engine::ExprPtr>>&,
                                  const std::vector<engine::ExprPtr>&) const override {
    fail();
  }

 private:
  std::string location_;
  base::Error damage_;
};

}  // namespace vedirivire::core::sql
