// The extension points a database plugs into: table providers with filter
// pushdown, custom logical nodes and execution plans, rules, and the analyzer on
// its own.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "platform/arrow/builder.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/exchange.h"
#include "platform/engine/physical/filter_exec.h"
#include "platform/engine/physical/hash_join.h"
#include "platform/engine/physical/limit_exec.h"
#include "platform/engine/physical/memory_exec.h"
#include "platform/engine/physical/projection_exec.h"
#include "platform/engine/physical/sort_exec.h"
#include "platform/engine/session/session.h"

namespace engine {
namespace {

// Six rows shared by the tests below: a is 1 to 6, b is 10 to 60 in tens with a NULL where a is 3,
// and c is "odd" or "even" after a. Expected counts and masks further down are worked out from
// these values, so changing a row changes them too.
arrow::RecordBatchPtr sample_batch() {
  arrow::Int64Builder a, b;
  arrow::StringBuilder c;
  for (int i = 1; i <= 6; ++i) {
    a.append(i);
    if (i == 3) {
      b.append_null();
    } else {
      b.append(i * 10);
    }
    c.append(i % 2 ? "odd" : "even");
  }
  // Only a is declared non-null. b must stay nullable because its third value is NULL.
  auto schema = arrow::schema(
      {arrow::field("a", arrow::int64(), false), arrow::field("b", arrow::int64()), arrow::field("c", arrow::utf8())});
  return arrow::RecordBatch::make(schema, {a.finish(), b.finish(), c.finish()});
}

// Answers Exact for filters on "a", Inexact on "b", Unsupported otherwise, and
// records what the planner asked for.
class RecordingProvider final : public TableProvider {
 public:
  explicit RecordingProvider(arrow::RecordBatchPtr batch) : batch_(std::move(batch)) {}
  arrow::SchemaPtr schema() const override { return batch_->schema(); }
  // Gives one answer per filter, in the order of the filters. A filter counts as being on a or on
  // b when each column it mentions has that name, so "a > b" is neither and gets Unsupported.
  std::vector<TableProviderFilterPushDown> supports_filters_pushdown(
      const std::vector<ExprPtr>& filters) const override {
    std::vector<TableProviderFilterPushDown> out;
    for (const auto& f : filters) {
      auto cols = f->columns();
      // Both flags start false for a filter without columns. Otherwise the loop would leave them
      // true for a constant filter such as 1 = 1, and it would be answered Exact.
      bool only_a = !cols.empty(), only_b = !cols.empty();
      for (const auto& c : cols) {
        only_a = only_a && c.name == "a";
        only_b = only_b && c.name == "b";
      }
      out.push_back(only_a   ? TableProviderFilterPushDown::Exact
                    : only_b ? TableProviderFilterPushDown::Inexact
                             : TableProviderFilterPushDown::Unsupported);
    }
    return out;
  }
  // Builds the plan from the bottom up: the batch in memory, one FilterExec per pushed filter,
  // then the projection. The limit is recorded but not applied, so the scan may return more rows
  // than asked for and the plan above has to cut them.
  ExecutionPlanPtr scan(const Session& state, const std::optional<std::vector<int>>& projection,
                        const std::vector<ExprPtr>& filters, std::optional<size_t> limit) const override {
    // Noted before the plan is built, and overwritten by the next scan, so a test sees the request
    // of the latest one.
    last_filters = filters;
    last_projection = projection;
    last_limit = limit;
    ExecutionPlanPtr plan = std::make_shared<MemoryExec>(std::vector<std::vector<arrow::RecordBatchPtr>>{{batch_}},
                                                         batch_->schema(), std::nullopt);
    // Exact filters are this provider's promise: apply them (all of them, which
    // is allowed for Inexact ones too).
    auto full = DFSchema::from_arrow(std::nullopt, *batch_->schema());
    for (const auto& f : filters) {
      // The filters arrive with the table's qualifier, as in t.a, while the schema above was made
      // without one. Each column is replaced by its bare name so that it can be resolved;
      // returning nullptr leaves other nodes as they are.
      auto unqualified = transform_up(f, [](const ExprPtr& e) -> ExprPtr {
                           if (e->kind != ExprKind::Column) return nullptr;
                           return col(Column::from_name(e->column.name));
                         }).expr;
      plan = std::make_shared<FilterExec>(state.create_physical_expr(unqualified, *full), plan);
    }
    // The projection goes on after the filters. They were resolved against the full schema, and a
    // filter may use a column that the projection drops, so the other order would break their
    // column positions.
    if (projection) {
      std::vector<std::pair<PhysicalExprPtr, std::string>> exprs;
      // The indices count columns of the whole batch. FilterExec keeps the column layout, so index
      // i still finds the same column here.
      for (int i : *projection)
        exprs.emplace_back(std::make_shared<ColumnExpr>(batch_->schema()->field(i)->name(), i),
                           batch_->schema()->field(i)->name());
      plan = std::make_shared<ProjectionExec>(exprs, plan);
    }
    return plan;
  }
  // Mutable because scan() is const and yet has to leave its arguments where the tests can read
  // them.
  mutable std::vector<ExprPtr> last_filters;
  mutable std::optional<std::vector<int>> last_projection;
  mutable std::optional<size_t> last_limit;

 private:
  arrow::RecordBatchPtr batch_;
};

int64_t total_rows(const std::vector<arrow::RecordBatchPtr>& batches) {
  int64_t n = 0;
  for (const auto& b : batches) n += b->num_rows();
  return n;
}

// Searches depth first, testing a node before its inputs, and returns the first match or nullptr.
// The pointer is into the caller's plan, so that plan must outlive it.
const LogicalPlan* find_node(const LogicalPlan& p, PlanKind k) {
  if (p.kind == k) return &p;
  for (const auto& i : p.inputs)
    if (auto* f = find_node(*i, k)) return f;
  return nullptr;
}

TEST(TableProvider, PushdownAnswersAreHonoured) {
  SessionContext ctx;
  auto provider = std::make_shared<RecordingProvider>(sample_batch());
  ctx.register_table("t", provider);

  // One filter for each answer the provider can give: a is Exact, b is Inexact and c is
  // Unsupported.
  auto df = ctx.sql("SELECT c FROM t WHERE a > 2 AND b < 55 AND c = 'odd'");
  auto optimized = ctx.state()->optimize(df.logical_plan());
  auto text = optimized->display_indent();
  EXPECT_NE(text.find("full_filters=[t.a > Int64(2)]"), std::string::npos) << text;
  EXPECT_NE(text.find("partial_filters=[t.b < Int64(55)]"), std::string::npos) << text;
  // The Exact filter is not applied again; the others are.
  const auto* filter = find_node(*optimized, PlanKind::Filter);
  ASSERT_NE(filter, nullptr) << text;
  // The predicate left in the plan shows who is responsible for what: t.a is gone because the
  // provider promised it, t.b is checked a second time, and t.c is checked only here.
  auto kept = filter->predicate->to_string();
  EXPECT_EQ(kept.find("t.a"), std::string::npos) << kept;
  EXPECT_NE(kept.find("t.b < Int64(55)"), std::string::npos) << kept;
  EXPECT_NE(kept.find("t.c = Utf8(\"odd\")"), std::string::npos) << kept;

  auto batches = df.collect();
  // a > 2 leaves rows 3 to 6. b < 55 drops row 3, whose b is NULL, and row 6, whose b is 60. Of
  // rows 4 and 5, only 5 is odd.
  ASSERT_EQ(total_rows(batches), 1);  // a = 5
  // The filters on a and b reached the scan. The one on c was answered Unsupported and was not
  // passed.
  EXPECT_EQ(provider->last_filters.size(), 2u);
  ASSERT_TRUE(provider->last_projection.has_value());
  // The query selects only c, but the scan is asked for a and b as well, since the filters read
  // them.
  EXPECT_EQ(*provider->last_projection, (std::vector<int>{0, 1, 2}));
}

TEST(TableProvider, ProjectionAndLimitReachTheScan) {
  SessionContext ctx;
  auto provider = std::make_shared<RecordingProvider>(sample_batch());
  ctx.register_table("t", provider);
  auto batches = ctx.sql("SELECT c FROM t LIMIT 2").collect();
  // The provider ignores the limit and yields six rows, so getting two shows that a limit is still
  // enforced above the scan.
  EXPECT_EQ(total_rows(batches), 2);
  ASSERT_TRUE(provider->last_projection.has_value());
  // With no filter in the query, c at index 2 is the one column needed.
  EXPECT_EQ(*provider->last_projection, (std::vector<int>{2}));
  EXPECT_EQ(provider->last_limit, std::optional<size_t>(2));
}

TEST(TableProvider, RegisterReturnsTheReplacedProviderAndEmptyTablesScan) {
  SessionContext ctx;
  auto first = std::make_shared<EmptyTable>(sample_batch()->schema());
  auto second = std::make_shared<RecordingProvider>(sample_batch());
  // Registering gives back the provider that held the name before, or nullptr if the name was
  // free. Deregistering gives back the one removed, and nullptr the second time because nothing is
  // left under the name.
  EXPECT_EQ(ctx.register_table("t", first), nullptr);
  EXPECT_EQ(ctx.register_table("t", second), first);
  EXPECT_EQ(ctx.deregister_table("t"), second);
  EXPECT_EQ(ctx.deregister_table("t"), nullptr);
  ctx.register_table("e", first);
  // The filter is on b, which is not selected. The result has no rows but still carries its two
  // columns.
  auto df = ctx.sql("SELECT a, c FROM e WHERE b > 1");
  EXPECT_EQ(total_rows(df.collect()), 0);
  EXPECT_EQ(df.schema().size(), 2u);
  // EmptyTable refuses inserts with an error instead of dropping the rows silently.
  EXPECT_THROW(first->insert_into(*ctx.state(), nullptr, InsertOp::Append), base::Error);
}

// An unqualified name is looked for along "search.path" before the default schema;
// a qualified one is never searched for.
TEST(TableProvider, UnqualifiedNamesFollowTheSearchPath) {
  SessionContext ctx;
  ctx.sql("CREATE SCHEMA work").collect();
  auto in_work = std::make_shared<RecordingProvider>(sample_batch());
  auto in_default = std::make_shared<EmptyTable>(sample_batch()->schema());
  // t exists only in the schema work and only_default only in the default one, so each lookup
  // below can succeed by one route alone.
  ctx.register_table("work.t", in_work);
  ctx.register_table("only_default", in_default);
  // Until the path is set, the bare name t is looked for in the default schema, where there is
  // none.
  EXPECT_EQ(ctx.state()->table_provider("t"), nullptr);
  ctx.sql("SET search.path = 'work'").collect();
  EXPECT_EQ(ctx.state()->table_provider("t"), in_work);
  // Not found in work, so the lookup falls through to the default schema.
  EXPECT_EQ(ctx.state()->table_provider("only_default"), in_default);
  // work.t exists and work is on the path, but the name says public, so the path is not consulted.
  EXPECT_EQ(ctx.state()->table_provider("public.t"), nullptr);
  // Name lookup inside a query follows the path as well: the six rows can only come from work.t.
  EXPECT_EQ(total_rows(ctx.sql("SELECT a FROM t").collect()), sample_batch()->num_rows());
  EXPECT_THROW(ctx.sql("SET search.nothing = 'x'").collect(), base::Error);
}

TEST(Analyzer, RunsOnItsOwnWithoutTheOptimizer) {
  SessionContext ctx;
  ctx.register_table("t", std::make_shared<RecordingProvider>(sample_batch()));
  // The condition gives both stages something to do: an integer column against a decimal literal
  // needs a cast, and 1 = 1 could be folded to a constant.
  auto plan = ctx.state()->create_logical_plan("SELECT a FROM t WHERE a > 1.5 AND 1 = 1");
  auto analyzed = ctx.state()->analyze(plan);
  auto text = analyzed->display_indent();
  // Types are coerced; nothing is folded or pushed down.
  EXPECT_NE(text.find("CAST(t.a AS Decimal128(20, 1)) > Decimal128(20, 1)(1.5)"), std::string::npos) << text;
  // The constant comparison is still there, so no folding has happened.
  EXPECT_NE(text.find("Int64(1) = Int64(1)"), std::string::npos) << text;
  // A scan line names its pushed filters with this word, as in full_filters or partial_filters;
  // its absence means nothing was pushed down.
  EXPECT_EQ(text.find("filters"), std::string::npos) << text;
  // The same logical plan through the optimizer loses 1 = 1, so the difference seen above comes
  // from the optimizer's rules and not from the query.
  auto optimized = ctx.state()->optimize(plan)->display_indent();
  EXPECT_EQ(optimized.find("Int64(1) = Int64(1)"), std::string::npos) << optimized;
}

TEST(PhysicalExpr, BuiltFromALogicalFilterAndEvaluatedOnABatch) {
  auto batch = sample_batch();
  auto schema = DFSchema::from_arrow(std::nullopt, *batch->schema());
  auto filter =
      and_(binary_expr(col("a"), Operator::GtEq, lit(int64_t{2})),
           or_(unary(ExprKind::IsNull, col("b")), binary_expr(col("c"), Operator::Eq, lit(std::string("even")))));
  auto pe = create_physical_expr(filter, *schema);
  auto mask = evaluate_predicate(*pe, *batch);
  std::vector<bool> got;
  // A NULL in the mask counts as not selected, as in a WHERE clause. Validity is tested first, so
  // the value is read only where there is one.
  for (int64_t i = 0; i < mask->length(); ++i) got.push_back(mask->is_valid(i) && mask->value(i));
  // Row 1 fails a >= 2. Rows 2, 4 and 6 pass as even, row 3 passes because its b is NULL, and row
  // 5 is odd with b = 50, so neither side of the OR holds.
  EXPECT_EQ(got, (std::vector<bool>{false, true, true, true, false, true}));
  // Each column prints as name@index, the position it was bound to in the schema. The text has no
  // parentheses, although the OR is nested under the AND in the tree.
  EXPECT_EQ(pe->to_string(), "a@0 >= 2 AND b@1 IS NULL OR c@2 = even");
  // An unknown column is reported when the expression is built, before any batch is seen.
  EXPECT_THROW(create_physical_expr(col("zz"), *schema), base::Error);
}

// A custom logical node and its execution plan: keep the first k rows.
class TopNode final : public UserDefinedLogicalNode {
 public:
  TopNode(LogicalPlanPtr input, size_t k) : input_(std::move(input)), k_(k) {}
  std::string name() const override { return "TopRows"; }
  std::vector<LogicalPlanPtr> inputs() const override { return {input_}; }
  // Dropping rows does not change the columns, so the input's schema is passed on as it is.
  DFSchemaPtr schema() const override { return input_->schema; }
  std::string fmt_for_explain() const override { return "TopRows: k=" + std::to_string(k_); }
  // Lets a plan rewrite put the node over a new input while keeping k. The expression list is
  // ignored because the node holds none; an empty input list makes at(0) throw.
  std::shared_ptr<const UserDefinedLogicalNode> with_exprs_and_inputs(std::vector<ExprPtr>,
                                                                      std::vector<LogicalPlanPtr> in) const override {
    return std::make_shared<TopNode>(in.at(0), k_);
  }
  size_t k() const { return k_; }

 private:
  LogicalPlanPtr input_;
  size_t k_;
};

// Counts calls into the stream that TopExec returns, including the call that reports the end. The
// Extensions test sets it to zero and reads it after planning, after opening the stream and after
// draining it.
std::atomic<int> top_exec_pulls{0};

class TopExec final : public ExecutionPlan {
 public:
  TopExec(ExecutionPlanPtr input, size_t k) : input_(std::move(input)), k_(k) {
    // One output partition is declared, which is why execute() can ignore the partition number it
    // is given. Declaring more would make each of them return up to k rows.
    props_.partitioning = Partitioning::unknown(1);
  }
  std::string_view name() const override { return "TopExec"; }
  arrow::SchemaPtr schema() const override { return input_->schema(); }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override {
    return std::make_shared<TopExec>(c.at(0), k_);
  }
  // Opens the input and returns a stream that hands on its batches until k rows have gone out. No
  // batch is pulled here; that happens in the lambda, on each call to next.
  SendableRecordBatchStream execute(size_t, const TaskContextPtr& ctx) const override {
    auto in = std::shared_ptr<RecordBatchStream>(engine::execute_stream(input_, ctx));
    // Each execution gets its own count, so the plan stays unchanged and can be run again. It is
    // held through a pointer because the lambda's captures are const while every batch has to
    // lower the count.
    auto left = std::make_shared<size_t>(k_);
    return make_stream(schema(), [in, left]() -> arrow::RecordBatchPtr {
      ++top_exec_pulls;
      // Ends the stream without touching the input once k rows are out. With k = 0 the input is
      // never pulled.
      if (*left == 0) return nullptr;
      auto b = in->next();
      if (!b) return nullptr;
      // Takes the whole batch or what is left of k, whichever is smaller. With k = 2 and a first
      // batch of six rows, n is 2, the count drops to 0 and the next call ends the stream.
      auto n = std::min<int64_t>(b->num_rows(), static_cast<int64_t>(*left));
      *left -= static_cast<size_t>(n);
      return b->slice(0, n);
    });
  }
  std::string fmt_as(DisplayFormatType t) const override {
    // The tree form leaves out the name because the tree drawing supplies it: the test expects
    // "TopExec [k=2]".
    if (t == DisplayFormatType::TreeRender) return "k=" + std::to_string(k_);
    if (t == DisplayFormatType::Verbose) return "TopExec: k=" + std::to_string(k_) + ", verbose";
    return "TopExec: k=" + std::to_string(k_);
  }

 private:
  ExecutionPlanPtr input_;
  size_t k_;
  PlanProperties props_;
};

class TopPlanner final : public ExtensionPlanner {
 public:
  ExecutionPlanPtr plan_extension(const PhysicalPlanner&, const UserDefinedLogicalNode& node,
                                  const std::vector<LogicalPlanPtr>&, const std::vector<ExecutionPlanPtr>& inputs,
                                  const Session&) const override {
    auto* top = dynamic_cast<const TopNode*>(&node);
    // Returning nullptr says that the node is not one this planner knows.
    if (!top) return nullptr;
    // The planner receives the physical plan already made for the node's input, so only the top
    // step has to be added.
    return std::make_shared<TopExec>(inputs.at(0), top->k());
  }
};

// Rewrites "Limit(fetch=k) over anything" into the custom node.
class LimitToTop final : public OptimizerRule {
 public:
  std::string name() const override { return "limit_to_top"; }
  TransformedPlan rewrite(const LogicalPlanPtr& plan, const ConfigOptions&) const override {
    // Returning nullptr keeps a node as it is. The result holds a TopRows in place of each
    // matching Limit, so running the rule again finds nothing more to replace.
    return transform_plan_up(plan, [](const LogicalPlanPtr& p) -> LogicalPlanPtr {
      // TopNode can express only "the first k rows", so a Limit that skips rows or has no fetch
      // count is left alone.
      if (p->kind != PlanKind::Limit || p->skip != 0 || !p->fetch) return nullptr;
      return make_extension(std::make_shared<TopNode>(p->inputs[0], *p->fetch));
    });
  }
};

TEST(Extensions, RulesReplaceNodesAndCustomPlansDisplayAndRunLazily) {
  SessionContext ctx;
  ctx.register_batch("t", sample_batch());
  // Both halves are needed: the rule puts TopRows into the logical plan, and the planner turns
  // that node into a TopExec.
  ctx.state()->add_optimizer_rule(std::make_shared<LimitToTop>());
  ctx.state()->add_extension_planner(std::make_shared<TopPlanner>());

  top_exec_pulls = 0;
  auto df = ctx.sql("SELECT a FROM t ORDER BY a DESC LIMIT 2");
  auto physical = df.create_physical_plan();
  EXPECT_EQ(top_exec_pulls.load(), 0);  // planning runs nothing
  ASSERT_NE(physical->as<TopExec>(), nullptr);
  // Fourteen characters cover "TopExec: k=2", the line break and one space, which shows that the
  // next line is an indented child.
  EXPECT_EQ(displayable(*physical).substr(0, 14), "TopExec: k=2\n ");
  EXPECT_NE(displayable(*physical, DisplayFormatType::Verbose).find("TopExec: k=2, verbose"), std::string::npos);
  EXPECT_NE(display_tree(*physical).find("TopExec [k=2]"), std::string::npos) << display_tree(*physical);

  auto stream = execute_stream(physical, ctx.task_ctx());
  EXPECT_EQ(top_exec_pulls.load(), 0);  // streams are lazy
  auto rows = collect_stream(*stream);
  EXPECT_GT(top_exec_pulls.load(), 0);
  ASSERT_EQ(total_rows(rows), 2);
  // The sort is descending, so the first row kept is the largest a.
  EXPECT_EQ(rows[0]->column(0)->as<arrow::Int64Array>().value(0), 6);

  // EXPLAIN shows the logical node under its own text and the execution plan under its own, so
  // both names must appear.
  auto explain = ctx.sql("EXPLAIN SELECT a FROM t ORDER BY a DESC LIMIT 2").collect();
  auto plans = pretty_format_batches(explain);
  EXPECT_NE(plans.find("TopRows: k=2"), std::string::npos) << plans;
  EXPECT_NE(plans.find("TopExec: k=2"), std::string::npos) << plans;
}

TEST(Planner, ProducesTheShapesRulesMatchOn) {
  SessionContext ctx;
  // Several partitions: the rules' patterns must hold without merge nodes between.
  auto b = sample_batch();
  // The six rows are cut into three partitions of two, one batch each, which is what
  // partition_sizes=[1, 1, 1] shows below.
  auto three = std::make_shared<MemTable>(b->schema(), std::vector<std::vector<arrow::RecordBatchPtr>>{
                                                           {b->slice(0, 2)}, {b->slice(2, 2)}, {b->slice(4, 2)}});
  ctx.register_table("t", three);
  ctx.register_table("u", three);
  // Compared as whole texts, so a node added, lost or moved fails the test. The fetch count shows
  // up on the Sort as well as on the Limit.
  auto logical = ctx.state()->optimize(ctx.sql("SELECT * FROM t WHERE b > 10 ORDER BY a LIMIT 3").logical_plan());
  EXPECT_EQ(logical->display_indent(),
            "Limit: skip=0, fetch=3\n"
            "  Sort: t.a ASC NULLS LAST, fetch=3\n"
            "    Filter: t.b > Int64(10)\n"
            "      TableScan: t projection=[a, b, c]");
  auto physical = ctx.sql("SELECT * FROM t WHERE b > 10 ORDER BY a LIMIT 3").create_physical_plan();
  EXPECT_EQ(displayable(*physical),
            "GlobalLimitExec: skip=0, fetch=3\n"
            "  SortExec: TopK(fetch=3), expr=[a@0 ASC NULLS LAST]\n"
            "    FilterExec: b@1 > 10\n"
            "      MemoryExec: partitions=3, partition_sizes=[1, 1, 1], projection=[a, b, c]");
  // b > 10 keeps the rows with a = 2, 4, 5 and 6, as a NULL does not pass. The limit cuts these
  // four to three.
  EXPECT_EQ(total_rows(collect(physical, ctx.task_ctx())), 3);
  auto join = ctx.sql("SELECT t.a, u.c FROM t JOIN u ON t.b = u.b").create_physical_plan();
  // The join need not be the root, so this follows the first child down until it meets a join or a
  // leaf.
  const ExecutionPlan* p = join.get();
  while (p->as<HashJoinExec>() == nullptr && !p->children().empty()) p = p->children()[0].get();
  ASSERT_NE(p->as<HashJoinExec>(), nullptr) << displayable(*join);
  EXPECT_EQ(p->as<HashJoinExec>()->join_type(), JoinType::Inner);
  // Each side of the join is the scan itself, with no repartitioning or merging in between,
  // although the table has three partitions.
  EXPECT_NE(p->as<HashJoinExec>()->right()->as<MemoryExec>(), nullptr) << displayable(*join);
  EXPECT_NE(p->as<HashJoinExec>()->left()->as<MemoryExec>(), nullptr) << displayable(*join);
  EXPECT_EQ(total_rows(collect(join, ctx.task_ctx())), 5);  // the NULL key matches nothing
}

TEST(Session, DdlRunsAtOnceAndInformationSchemaListsObjects) {
  ConfigOptions config;
  config.catalog.information_schema = true;
  SessionContext ctx(config);
  // The statements here without collect() still take effect, since later ones rely on them: DDL
  // and these inserts run when sql() is called.
  ctx.sql("CREATE SCHEMA s");
  ctx.sql("CREATE TABLE s.t (x INT NOT NULL, y VARCHAR)");
  auto inserted = ctx.sql("INSERT INTO s.t VALUES (1, 'a'), (2, NULL)").collect();
  // An INSERT returns a single row holding the number of rows written.
  ASSERT_EQ(total_rows(inserted), 1);
  EXPECT_EQ(inserted[0]->column(0)->as<arrow::UInt64Array>().value(0), 2u);
  // The column list is in another order than the table's, so values are matched by the list: 'b'
  // goes to y and 3 to x.
  ctx.sql("INSERT INTO s.t (y, x) SELECT 'b', 3");
  ctx.sql("CREATE VIEW v AS SELECT x * 10 AS x10 FROM s.t WHERE y IS NOT NULL");
  auto rows = ctx.sql("SELECT x10 FROM v ORDER BY x10").collect();
  // The table now holds (1, 'a'), (2, NULL) and (3, 'b'). The view drops the row whose y is NULL,
  // leaving 10 and 30.
  ASSERT_EQ(total_rows(rows), 2);
  EXPECT_EQ(pretty_format_batches(rows), "+-----+\n| x10 |\n+-----+\n| 10  |\n| 30  |\n+-----+");

  auto tables =
      pretty_format_batches(ctx.sql("SELECT table_schema, table_name, table_type FROM information_schema.tables WHERE "
                                    "table_schema <> 'information_schema' ORDER BY table_name")
                                .collect());
  EXPECT_EQ(tables,
            "+--------------+------------+------------+\n"
            "| table_schema | table_name | table_type |\n"
            "+--------------+------------+------------+\n"
            "| s            | t          | BASE TABLE |\n"
            "| public       | v          | VIEW       |\n"
            "+--------------+------------+------------+");
  auto columns =
      pretty_format_batches(ctx.sql("SELECT column_name, data_type, is_nullable FROM information_schema.columns WHERE "
                                    "table_name = 't' ORDER BY ordinal_position")
                                .collect());
  EXPECT_NE(columns.find("| x           | Int32     | NO          |"), std::string::npos) << columns;
  // Reads the default batch size, so it has to come before the SET further down that changes it to
  // 3.
  auto settings =
      ctx.sql("SELECT value FROM information_schema.df_settings WHERE name = 'datafusion.execution.batch_size'")
          .collect();
  EXPECT_EQ(pretty_format_batches(settings), "+-------+\n| value |\n+-------+\n| 8192  |\n+-------+");

  // x was declared NOT NULL, so the NULL is refused.
  EXPECT_THROW(ctx.sql("INSERT INTO s.t VALUES (NULL, 'z')").collect(), base::Error);

  ctx.sql("CREATE TABLE d (k INT PRIMARY KEY, note VARCHAR DEFAULT 'none', n BIGINT DEFAULT 7)");
  // Only k is given; note and n are filled from their DEFAULT clauses.
  ctx.sql("INSERT INTO d (k) VALUES (1)");
  EXPECT_EQ(pretty_format_batches(ctx.sql("SELECT * FROM d").collect()),
            "+---+------+---+\n| k | note | n |\n+---+------+---+\n| 1 | none | 7 |\n+---+------+---+");
  // k is reported as not nullable although only PRIMARY KEY was written for it.
  EXPECT_EQ(pretty_format_batches(ctx.sql("DESCRIBE d").collect()),
            "+-------------+-----------+-------------+\n"
            "| column_name | data_type | is_nullable |\n"
            "+-------------+-----------+-------------+\n"
            "| k           | Int32     | NO          |\n"
            "| note        | Utf8      | YES         |\n"
            "| n           | Int64     | YES         |\n"
            "+-------------+-----------+-------------+");
  ctx.sql("SET datafusion.execution.batch_size = 3");
  // SET changes the session's live configuration, and SHOW reads the same value back.
  EXPECT_EQ(ctx.state()->config().execution.batch_size, 3u);
  EXPECT_EQ(pretty_format_batches(ctx.sql("SHOW datafusion.execution.batch_size").collect()),
            "+---------------------------------+-------+\n"
            "| name                            | value |\n"
            "+---------------------------------+-------+\n"
            "| datafusion.execution.batch_size | 3     |\n"
            "+---------------------------------+-------+");
  // A value that is not a number is refused by sql() itself, with no collect() needed.
  EXPECT_THROW(ctx.sql("SET datafusion.execution.batch_size = 'lots'"), base::Error);
  ctx.sql("DROP VIEW v");
  ctx.sql("DROP TABLE s.t");
  EXPECT_FALSE(ctx.table_exist("s.t"));
  // The table is already gone, so this passes only because of IF EXISTS.
  ctx.sql("DROP TABLE IF EXISTS s.t");
  ctx.sql("DROP SCHEMA s");
  EXPECT_EQ(ctx.catalog("datafusion")->schema("s"), nullptr);
}

TEST(Session, MemoryLimitStopsALargeSort) {
  ConfigOptions config;
  // The pool holds 1024 bytes, while the 10000 int64 values sorted below take 80000, so the sort
  // cannot reserve what it needs.
  SessionContext ctx(config, std::make_shared<GreedyMemoryPool>(1024));
  arrow::Int64Builder b;
  for (int i = 0; i < 10000; ++i) b.append(i);
  auto batch = arrow::RecordBatch::make(arrow::schema({arrow::field("x", arrow::int64())}), {b.finish()});
  ctx.register_batch("big", batch);
  try {
    ctx.sql("SELECT x FROM big ORDER BY x DESC").collect();
    FAIL() << "no error";
  } catch (const base::Error& e) {
    // Looks for the engine's own error within the base one, and stops here if there is none, since
    // the next line dereferences it.
    ASSERT_NE(find_engine_error(e), nullptr) << e.what();
    EXPECT_EQ(find_engine_error(e)->kind(), EngineError::Kind::ResourcesExhausted);
  }
}

// A value or column built past the pool's limit fails as it grows, constants folded
// while planning included, and gives its charge back: the pool is empty afterwards
// and the next statement runs.
TEST(Session, ValuesBuiltPastTheMemoryLimitFail) {
  ConfigOptions config;
  auto pool = std::make_shared<GreedyMemoryPool>(size_t{64} << 20);
  SessionContext ctx(config, pool);
  // The pool is 67108864 bytes, and each query passes it in its own way: a folded constant, a
  // per-row length, lpad, a concatenation and an aggregate's input. In the fourth, the three
  // strings total 60000006 bytes and would fit, but s || s doubles them. In the last, each string
  // is about a million bytes and 200 of them are too many.
  for (const char* q : {
           "SELECT length(repeat('x', 200000000))",
           "SELECT length(repeat('x', generate_series)) FROM generate_series(100000000, 100000001)",
           "SELECT length(lpad('x', 100000000)) FROM generate_series(1, 2)",
           "SELECT length(s || s) FROM (SELECT repeat('y', 20000000 + generate_series) AS s FROM generate_series(1, 3))",
           "SELECT max(repeat('x', 1000000 + generate_series)) FROM generate_series(1, 200)",
       }) {
    SCOPED_TRACE(q);
    try {
      ctx.sql(q).collect();
      FAIL() << "no error";
    } catch (const base::Error& e) {
      ASSERT_NE(find_engine_error(e), nullptr) << e.what();
      EXPECT_EQ(find_engine_error(e)->kind(), EngineError::Kind::ResourcesExhausted) << e.what();
    }
    // Checked after each failure, so a charge left behind is blamed on the query that left it.
    EXPECT_EQ(pool->reserved(), 0u);
  }
  // Two million bytes fit the pool, so the earlier failures have not made it unusable.
  EXPECT_NE(pretty_format_batches(ctx.sql("SELECT length(repeat('x', 2000000)) AS n").collect()).find("2000000"), std::string::npos);
  EXPECT_EQ(pool->reserved(), 0u);
}

// Options that bound one query may be lowered, not raised; the others pass.
TEST(Session, OptionsThatWidenAQueryAreRefused) {
  // The limits are this object's own values: 4 for target_partitions, set here, and the defaults
  // for the rest, such as 8192 for batch_size.
  ConfigOptions ceiling;
  ceiling.execution.target_partitions = 4;
  struct C {
    const char* key;
    const char* value;
    bool refused;
  };
  // A value equal to the limit passes and one above it does not: 8192 against 8193 for batch_size.
  // coalesce_batches and the explain format are not bounds, so they pass, while "lots" is refused
  // because it is not a number.
  const C cases[] = {
      {"datafusion.execution.batch_size", "1000000000", true},  {"datafusion.execution.batch_size", "8193", true},
      {"datafusion.execution.batch_size", "8192", false},       {"datafusion.execution.batch_size", "10", false},
      {"datafusion.execution.target_partitions", "5", true},   {"datafusion.execution.target_partitions", "2", false},
      {"datafusion.optimizer.max_passes", "4", true},           {"datafusion.optimizer.max_passes", "1", false},
      {"datafusion.sql_parser.recursion_limit", "1001", true},  {"datafusion.sql_parser.recursion_limit", "50", false},
      {"datafusion.execution.coalesce_batches", "false", false}, {"datafusion.explain.format", "tree", false},
      {"datafusion.execution.batch_size", "lots", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    if (c.refused) {
      EXPECT_THROW(ceiling.check_not_wider(c.key, c.value), base::Error);
    } else {
      EXPECT_NO_THROW(ceiling.check_not_wider(c.key, c.value));
    }
  }
  EXPECT_EQ(ceiling.execution.batch_size, 8192u);  // checking sets nothing
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// User functions: a scalar function, an aggregate with only a plain accumulator
// (run per group by the engine's adapter, in two phases), and a table function.
class TimesTen final : public ScalarUDF {
 public:
  std::string name() const override { return "times_ten"; }
  const Signature& signature() const override { return sig_; }
  arrow::DataTypePtr return_type(const std::vector<arrow::DataTypePtr>&) const override { return arrow::int64(); }
  ColumnarValue invoke(const ScalarFunctionArgs& args) const override {
    // The argument may be a single value standing for the whole batch. Expanding it to number_rows
    // entries lets one loop handle both forms.
    auto a = args.args[0].to_array(args.number_rows);
    arrow::Int64Builder b;
    for (int64_t i = 0; i < a->length(); ++i) {
      if (a->is_null(i)) {
        // NULL in gives NULL out, which also keeps the output as long as the input.
        b.append_null();
      } else {
        b.append(a->as<arrow::Int64Array>().value(i) * 10);
      }
    }
    return b.finish();
  }

 private:
  // invoke() reads its argument as an Int64Array without checking, so it depends on this signature
  // to admit nothing else.
  Signature sig_ = Signature::exact({arrow::int64()});
};

// Keeps a running product and whether any value was seen. Rows come in through update_batch,
// partial products of other accumulators through merge_batch, and both end up in the same two
// fields.
class ProductAcc final : public Accumulator {
 public:
  void update_batch(const arrow::ArrayVector& values) override {
    const auto& a = *values[0];
    for (int64_t i = 0; i < a.length(); ++i) {
      if (a.is_null(i)) continue;
      product_ *= static_cast<double>(a.as<arrow::Int64Array>().value(i));
      any_ = true;
    }
  }
  void merge_batch(const arrow::ArrayVector& states) override {
    const auto& p = states[0]->as<arrow::Float64Array>();
    for (int64_t i = 0; i < p.length(); ++i) {
      // An accumulator that saw no value hands over a NULL state. Skipping it leaves the product
      // alone and any_ unset, so a group of nothing but NULLs still ends as NULL.
      if (p.is_null(i)) continue;
      product_ *= p.value(i);
      any_ = true;
    }
  }
  // The partial state is simply the result so far, since products can be multiplied together. It
  // must stay a single float64 to match what Product::state_fields declares.
  std::vector<ScalarValue> state() override { return {evaluate()}; }
  // Without any_, a group with no values would show the starting value 1 instead of NULL.
  ScalarValue evaluate() override { return any_ ? ScalarValue::float64(product_) : ScalarValue::float64(std::nullopt); }
  size_t size() const override { return sizeof(*this); }

 private:
  double product_ = 1;
  bool any_ = false;
};

class Product final : public AggregateUDF {
 public:
  std::string name() const override { return "product"; }
  const Signature& signature() const override { return sig_; }
  arrow::DataTypePtr return_type(const std::vector<arrow::DataTypePtr>&) const override { return arrow::float64(); }
  // Describes the columns that carry state between the two phases; their number, order and types
  // have to agree with ProductAcc::state().
  arrow::FieldVector state_fields(const std::string& n, const std::vector<arrow::DataTypePtr>&,
                                  const arrow::DataTypePtr&) const override {
    return {arrow::field(n + "[product]", arrow::float64())};
  }
  std::unique_ptr<Accumulator> accumulator(const AccumulatorArgs&) const override {
    return std::make_unique<ProductAcc>();
  }

 private:
  Signature sig_ = Signature::exact({arrow::int64()});
};

class Numbers final : public TableFunctionImpl {
 public:
  // Builds the table while the query is being planned, which is why the argument must be a
  // literal: a column or a computed expression has no value yet.
  std::shared_ptr<TableProvider> call(const std::vector<ExprPtr>& args) const override {
    if (args.size() != 1 || args[0]->kind != ExprKind::Literal) plan_err("numbers(n) takes one number");
    // A literal that yields no integer counts as 0. For 0 or a negative number the loop below does
    // not run, and the table is empty.
    int64_t n = args[0]->value.to_int64().value_or(0);
    arrow::Int64Builder b;
    for (int64_t i = 1; i <= n; ++i) b.append(i);
    auto schema = arrow::schema({arrow::field("n", arrow::int64(), false)});
    return std::make_shared<MemTable>(
        schema, std::vector<std::vector<arrow::RecordBatchPtr>>{{arrow::RecordBatch::make(schema, {b.finish()})}});
  }
};

TEST(Functions, UserScalarAggregateAndTableFunctionsPlugIn) {
  SessionContext ctx;
  ctx.register_udf(std::make_shared<TimesTen>());
  ctx.register_udaf(std::make_shared<Product>());
  ctx.register_udtf("numbers", std::make_shared<Numbers>());
  // Several partitions so that the aggregate runs in two phases.
  auto b = sample_batch();
  // The partitions hold a = 1 to 3 and 4 to 6, so both groups span the two. For "even" the partial
  // products are 2 and 24, giving 48; for "odd" they are 3 and 5, giving 15.
  ctx.register_table("t", std::make_shared<MemTable>(b->schema(), std::vector<std::vector<arrow::RecordBatchPtr>>{
                                                                      {b->slice(0, 3)}, {b->slice(3, 3)}}));
  EXPECT_EQ(
      pretty_format_batches(ctx.sql("SELECT c, product(a), times_ten(max(a)) FROM t GROUP BY c ORDER BY c").collect()),
      "+------+--------------+---------------------+\n"
      "| c    | product(t.a) | times_ten(max(t.a)) |\n"
      "+------+--------------+---------------------+\n"
      "| even | 48.0         | 60                  |\n"
      "| odd  | 15.0         | 50                  |\n"
      "+------+--------------+---------------------+");
  // The filter leaves 2, 3, 4 and 5, whose sum is 14 and product 120.
  EXPECT_EQ(pretty_format_batches(ctx.sql("SELECT sum(n), product(n) FROM numbers(5) WHERE n > 1").collect()),
            "+----------------+--------------------+\n"
            "| sum(numbers.n) | product(numbers.n) |\n"
            "+----------------+--------------------+\n"
            "| 14             | 120.0              |\n"
            "+----------------+--------------------+");
  // The text argument does not fit the exact int64 signature.
  EXPECT_THROW(ctx.sql("SELECT times_ten('x')").collect(), base::Error);
}

TEST(Repartition, HashPartitioningKeepsEqualKeysTogether) {
  SessionContext ctx;
  arrow::Int64Builder k;
  // Keys repeat every 37 rows, so each of the four slices of 250 rows below holds every key.
  // Bringing equal keys together therefore takes rows from all the inputs.
  for (int i = 0; i < 1000; ++i) k.append(i % 37);
  auto schema = arrow::schema({arrow::field("k", arrow::int64())});
  auto batch = arrow::RecordBatch::make(schema, {k.finish()});
  std::vector<std::vector<arrow::RecordBatchPtr>> parts;
  for (int p = 0; p < 4; ++p) parts.push_back({batch->slice(p * 250, 250)});
  auto scan = std::make_shared<MemoryExec>(parts, schema, std::nullopt);
  auto rep = std::make_shared<RepartitionExec>(scan, Partitioning::hash({std::make_shared<ColumnExpr>("k", 0)}, 5));
  ASSERT_EQ(rep->output_partition_count(), 5u);
  for (int run = 0; run < 2; ++run) {  // a plan can be executed again
    // For each key, the output partitions it was seen in. One entry per set is the property under
    // test.
    std::map<int64_t, std::set<size_t>> where;
    int64_t rows = 0;
    for (size_t p = 0; p < 5; ++p) {
      // Each output is drained before the next is opened, so the exchange has to keep the rows
      // meant for later partitions and must not wait for their readers.
      auto s = rep->execute(p, ctx.task_ctx());
      for (const auto& b : collect_stream(*s)) {
        rows += b->num_rows();
        for (int64_t i = 0; i < b->num_rows(); ++i) where[b->column(0)->as<arrow::Int64Array>().value(i)].insert(p);
      }
    }
    // Row and key counts catch rows lost or sent twice, which the one-partition check alone would
    // miss.
    EXPECT_EQ(rows, 1000);
    EXPECT_EQ(where.size(), 37u);
    for (const auto& [key, ps] : where) EXPECT_EQ(ps.size(), 1u) << key;
  }
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

TEST(Optimizer, InnerJoinChainsStartFromTheSmallestInput) {
  SessionContext ctx;
  // Registers a one-column table whose keys run through 0 to 49. 1000 rows give 20 per key, 100
  // give 2 per key, and 10 give the keys 0 to 9 once each.
  auto table = [&](const char* name, int rows) {
    arrow::Int64Builder k;
    for (int i = 0; i < rows; ++i) k.append(i % 50);
    auto schema = arrow::schema({arrow::field("k", arrow::int64())});
    ctx.register_batch(name, arrow::RecordBatch::make(schema, {k.finish()}));
  };
  table("big", 1000);
  table("mid", 100);
  table("small", 10);
  // Written from the largest table to the smallest, so the order expected below cannot come from
  // the query text.
  const char* q = "SELECT count(*) FROM big JOIN mid ON big.k = mid.k JOIN small ON mid.k = small.k";
  auto text = ctx.state()->optimize(ctx.sql(q).logical_plan())->display_indent();
  // The plan text lists a join's inputs in order, so the position of each scan in it stands for
  // its place in the join chain.
  auto s = text.find("TableScan: small"), m = text.find("TableScan: mid"), b = text.find("TableScan: big");
  ASSERT_NE(s, std::string::npos) << text;
  EXPECT_LT(s, m) << text;
  EXPECT_LT(m, b) << text;
  // 10 small rows (keys 0..9) x 2 mid rows per key x 20 big rows per key.
  auto rows = ctx.sql(q).collect();
  EXPECT_EQ(rows[0]->column(0)->as<arrow::Int64Array>().value(0), 400);
}

}  // namespace
}  // namespace engine
