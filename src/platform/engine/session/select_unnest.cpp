/*
 * Expands list columns into rows, first as a logical node and then as an operator. The logical
 * node works out the output schema: the input's columns, then one nullable element column per
 * list. Planning turns its columns into positions, and the operator pulls input batches one at a
 * time, notes which input row and which list element stand behind each output row, and gathers the
 * output columns from those positions. Its place in the current batch lives in a state made per
 * execute call, so a long row can be split between output batches.
 */
#include "platform/engine/session/select_unnest.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/selection.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/base_exec.h"

namespace engine {

namespace {

// The element type of a list type; Null for the Null type.
arrow::DataTypePtr element_type(const arrow::DataTypePtr& t) {
  // A column of bare NULLs has no element type, so its output column has the Null type as well.
  if (t->id() == arrow::Type::Null) return arrow::null();
  if (t->id() == arrow::Type::List || t->id() == arrow::Type::LargeList || t->id() == arrow::Type::FixedSizeList)
    return t->element_type();
  plan_err("unnest expects a list, got {}", t->to_string());
}

class UnnestSelectExec final : public BaseExec {
 public:
  UnnestSelectExec(ExecutionPlanPtr input, std::vector<int> lists, arrow::SchemaPtr schema)
      : input_(std::move(input)), lists_(std::move(lists)) {
    schema_ = std::move(schema);
    // Each input partition is expanded on its own, so the partition count is the input's. The
    // equivalences are built from the output schema alone; none are taken over from the input.
    props_ = PlanProperties(EquivalenceProperties(schema_), Partitioning::unknown(input_->output_partition_count()),
                            EmissionType::Incremental, Boundedness::Bounded);
  }
  std::string_view name() const override { return "UnnestSelectExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override {
    return std::make_shared<UnnestSelectExec>(c.at(0), lists_, schema_);
  }
  std::string fmt_as(DisplayFormatType t) const override {
    std::vector<std::string> cols;
    const auto& in = *input_->schema();
    for (int i : lists_) cols.push_back(fmt::format("{}@{}", in.field(i)->name(), i));
    if (t == DisplayFormatType::TreeRender) return fmt::format("lists={}", fmt::join(cols, ", "));
    return fmt::format("UnnestSelectExec: lists=[{}]", fmt::join(cols, ", "));
  }
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override {
    auto state = std::make_shared<State>();
    state->input = std::shared_ptr<RecordBatchStream>(input_->execute(partition, ctx));
    state->ctx = ctx;
    // At least 1: with a limit of 0 the loop in next would take no row, keep the batch and spin
    // forever.
    state->limit = static_cast<int64_t>(std::max<size_t>(1, ctx->batch_size()));
    // The stream holds the operator as well as the state, because next reads lists_ and schema_
    // after this call has returned.
    auto self = std::static_pointer_cast<const UnnestSelectExec>(shared_from_this());
    return make_stream(schema_, [self, state]() { return self->next(*state); });
  }

 private:
  // The batch being expanded and where the expansion stands in it.
  struct State {
    std::shared_ptr<RecordBatchStream> input;
    TaskContextPtr ctx;
    int64_t limit = 1;
    arrow::RecordBatchPtr batch;
    std::vector<arrow::ArrayPtr> lists;  // as List arrays, or null for a column of NULLs
    int64_t row = 0;                     // the input row being expanded
    int64_t element = 0;                 // the next element of that row
  };

  // A NULL column, a NULL list and an empty list all count as 0 elements, so next needs no special
  // case for them.
  static int64_t length_at(const arrow::ArrayPtr& list, int64_t r) {
    if (!list || list->is_null(r)) return 0;
    return list->as<arrow::ListArray>().value_length(r);
  }

  // The next output batch: at most `limit` rows, a row's elements split between
  // batches where they do not fit.
  arrow::RecordBatchPtr next(State& s) const {
    for (;;) {
      s.ctx->check_cancelled();
      if (!s.batch) {
        auto b = s.input->next();
        if (!b) return nullptr;
        if (b->num_rows() == 0) continue;
        s.lists.clear();
        for (int i : lists_) {
          // A null pointer stands for a column of the Null type. Other list kinds are cast to
          // List, so that the loop below reads one kind of offsets; this is done once per input
          // batch, however many output batches it gives.
          auto a = b->column(i);
          if (a->type_id() == arrow::Type::Null) {
            a = nullptr;
          } else if (a->type_id() != arrow::Type::List) {
            a = arrow::compute::cast(*a, arrow::list(a->type()->value_field()));
          }
          s.lists.push_back(std::move(a));
        }
        s.batch = std::move(b);
        s.row = 0;
        s.element = 0;
      }
      // outer holds the input row of each output row, inner[k] the position in the child values of
      // list k. If row 5 has the lists [10,20,30] and [7], starting at offsets 8 and 2, outer gets
      // 5,5,5, inner[0] gets 8,9,10 and inner[1] gets 2,-1,-1, where -1 comes out as NULL.
      std::vector<int64_t> outer;
      std::vector<std::vector<int64_t>> inner(s.lists.size());
      const int64_t rows = s.batch->num_rows();
      while (s.row < rows && static_cast<int64_t>(outer.size()) < s.limit) {
        int64_t n = 0;
        for (const auto& l : s.lists) n = std::max(n, length_at(l, s.row));
        // With a limit of 4, a row of 6 elements gives 4 now and leaves element at 4; the next
        // call takes the other 2 and moves on.
        int64_t take = std::min(n - s.element, s.limit - static_cast<int64_t>(outer.size()));
        for (int64_t j = s.element; j < s.element + take; ++j) {
          outer.push_back(s.row);
          for (size_t k = 0; k < s.lists.size(); ++k) {
            const auto& l = s.lists[k];
            inner[k].push_back(j < length_at(l, s.row) ? l->as<arrow::ListArray>().value_offset(s.row) + j : -1);
          }
        }
        s.element += take;
        // Also true at once for a row without elements, which is how such a row is passed over.
        if (s.element >= n) {
          ++s.row;
          s.element = 0;
        }
      }
      // Keeps the batch for the gathering below, since the state lets go of it once its last row
      // is done. The state's lists stay until the next batch is loaded.
      auto batch = s.batch;
      if (s.row >= rows) s.batch.reset();
      // As the limit is at least 1, this means the rest of the batch had no elements; the next one
      // is loaded instead of returning an empty batch.
      if (outer.empty()) continue;
      arrow::ArrayVector cols;
      for (int c = 0; c < batch->num_columns(); ++c)
        cols.push_back(arrow::compute::take_positions(*batch->column(c), outer));
      for (size_t k = 0; k < s.lists.size(); ++k) {
        // The input's columns are already in cols, so its size is the index of this list's output
        // field.
        const auto& want = schema_->field(static_cast<int>(cols.size()))->type();
        if (!s.lists[k]) {
          cols.push_back(arrow::make_null_array(want, static_cast<int64_t>(outer.size())));
          continue;
        }
        auto values = arrow::compute::take_positions(*s.lists[k]->as<arrow::ListArray>().values(), inner[k]);
        cols.push_back(values->type()->equals(*want) ? values : arrow::compute::cast(*values, want));
      }
      return arrow::RecordBatch::make(schema_, cols, static_cast<int64_t>(outer.size()));
    }
  }

  ExecutionPlanPtr input_;
  std::vector<int> lists_;
};

}  // namespace

UnnestSelectNode::UnnestSelectNode(LogicalPlanPtr input, std::vector<Column> lists, std::vector<std::string> names)
    : input_(std::move(input)), lists_(std::move(lists)), names_(std::move(names)) {
  std::vector<DFField> fields = input_->schema->fields();
  for (size_t k = 0; k < lists_.size(); ++k) {
    // An unknown column fails here, when the node is built, and so does a column that is not a
    // list. The element field is nullable whatever the list says, because shorter lists are
    // padded.
    const auto& f = input_->schema->field(input_->schema->index_of_column_checked(lists_[k]));
    fields.push_back({std::nullopt, arrow::field(names_.at(k), element_type(f.field->type()), true)});
  }
  schema_ = std::make_shared<DFSchema>(std::move(fields));
}

std::vector<ExprPtr> UnnestSelectNode::expressions() const {
  std::vector<ExprPtr> out;
  for (const auto& c : lists_) out.push_back(col(c));
  return out;
}

std::string UnnestSelectNode::fmt_for_explain() const {
  std::vector<std::string> cols;
  for (const auto& c : lists_) cols.push_back(c.flat_name());
  return fmt::format("UnnestSelect: lists=[{}]", fmt::join(cols, ", "));
}

std::shared_ptr<const UserDefinedLogicalNode> UnnestSelectNode::with_exprs_and_inputs(
    std::vector<ExprPtr> exprs, std::vector<LogicalPlanPtr> in) const {
  std::vector<Column> lists = lists_;
  // Without expressions the present columns stay. The output names are kept either way, so the
  // rewritten lists must come in the same order as before.
  if (!exprs.empty()) {
    lists.clear();
    for (const auto& e : exprs) {
      auto x = unalias(e);
      if (x->kind != ExprKind::Column) internal_err("UnnestSelect reads columns, got {}", e->to_string());
      lists.push_back(x->column);
    }
  }
  return std::make_shared<UnnestSelectNode>(in.at(0), std::move(lists), names_);
}

ExecutionPlanPtr plan_unnest_select(const UnnestSelectNode& node, ExecutionPlanPtr input) {
  const auto& in = *node.inputs()[0]->schema;
  std::vector<int> lists;
  // Positions are looked up in the logical input's schema but used on the physical input's
  // batches, so both must have their columns in the same order.
  for (const auto& c : node.lists()) lists.push_back(static_cast<int>(in.index_of_column_checked(c)));
  return std::make_shared<UnnestSelectExec>(std::move(input), std::move(lists), node.schema()->arrow_schema());
}

}  // namespace engine
