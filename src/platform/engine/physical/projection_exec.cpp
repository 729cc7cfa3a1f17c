/*
 * Computes a list of named expressions over each batch of an input plan, turning N input rows into
 * N output rows with one column per expression. The constructor derives the output schema from the
 * expressions and the input's schema, and execute pairs that schema with the evaluated arrays by
 * position, so both must follow the order of exprs_.
 */
#include "platform/engine/physical/projection_exec.h"

#include <fmt/format.h>

#include "platform/engine/catalog/table_provider.h"
#include "platform/engine/physical/expr.h"

namespace engine {

namespace {

std::string join_exprs(const std::vector<std::pair<PhysicalExprPtr, std::string>>& v) {
  std::vector<std::string> s;
  for (const auto& [e, n] : v) s.push_back(fmt::format("{} as {}", e->to_string(), n));
  return fmt::format("{}", fmt::join(s, ", "));
}

}  // namespace

ProjectionExec::ProjectionExec(std::vector<std::pair<PhysicalExprPtr, std::string>> exprs, ExecutionPlanPtr input)
    : exprs_(std::move(exprs)), input_(std::move(input)) {
  arrow::FieldVector f;
  auto in = input_->schema();
  for (const auto& [e, n] : exprs_) f.push_back(arrow::field(n, e->data_type(*in), e->nullable(*in)));
  schema_ = arrow::schema(std::move(f));
  // Properties carry over from the input except the ordering: none is claimed, even when a sorted
  // column passes straight through.
  props_ = input_->properties();
  props_.output_ordering.clear();
}

ExecutionPlanPtr ProjectionExec::with_new_children(std::vector<ExecutionPlanPtr> c) const {
  // Going through the constructor derives schema and properties again from the new child. An empty
  // vector throws std::out_of_range; children past the first are ignored.
  return std::make_shared<ProjectionExec>(exprs_, c.at(0));
}

SendableRecordBatchStream ProjectionExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  auto in = std::shared_ptr<RecordBatchStream>(input_->execute(partition, ctx));
  auto exprs = exprs_;
  auto schema = schema_;
  // The closure captures copies and not this, so the stream can outlive the plan node.
  return make_stream(schema_, [in, exprs, schema]() -> arrow::RecordBatchPtr {
    auto b = in->next();
    if (!b) return nullptr;
    arrow::ArrayVector cols;
    // No row to compute: an expression evaluated anyway could fail on its constants
    // (an empty group's COALESCE(1, <an overflow>)).
    if (b->num_rows() == 0) {
      for (const auto& f : schema->fields()) cols.push_back(arrow::make_empty_array(f->type()));
      return arrow::RecordBatch::make_unchecked(schema, std::move(cols), 0);
    }
    for (size_t i = 0; i < exprs.size(); ++i) {
      auto a = exprs[i].first->evaluate_array(*b);
      cols.push_back(std::move(a));
    }
    return arrow::RecordBatch::make_unchecked(schema, std::move(cols), b->num_rows());
  });
}

Statistics ProjectionExec::statistics() const {
  auto in = input_->statistics();
  // Row count and its exactness hold because no row is added or dropped; the rest stays unknown,
  // sized to the output columns.
  auto s = Statistics::unknown(exprs_.size());
  s.num_rows = in.num_rows;
  s.num_rows_exact = in.num_rows_exact;
  return s;
}

std::string ProjectionExec::fmt_as(DisplayFormatType t) const {
  if (t == DisplayFormatType::TreeRender) return join_exprs(exprs_);
  return "ProjectionExec: expr=[" + join_exprs(exprs_) + "]";
}

}  // namespace engine
