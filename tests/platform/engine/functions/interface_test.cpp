// The function interfaces' defaults as functions from outside the library see
// them: sliding window frames, grouped accumulation, equality, debug forms, a
// function's own simplification and the clauses an aggregate call may carry.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>

#include "platform/arrow/pretty.h"
#include "platform/engine/common/debug_form.h"
#include "platform/engine/common/error.h"
#include "platform/engine/functions/builtin/registry.h"
#include "platform/engine/functions/function_test_util.h"
#include "platform/engine/session/session.h"

namespace engine::functions::testing {
namespace {

struct Calls {
  int updates = 0;
  int retracts = 0;
};

// A sum over Int64 defined outside the library; it retracts only when asked to.
class UserSumAcc final : public Accumulator {
 public:
  UserSumAcc(bool retracts, Calls* calls) : retracts_(retracts), calls_(calls) {}
  void update_batch(const arrow::ArrayVector& values) override {
    ++calls_->updates;
    add(*values.at(0), 1);
  }
  void merge_batch(const arrow::ArrayVector& states) override { add(*states.at(0), 1); }
  std::vector<ScalarValue> state() override { return {evaluate()}; }
  ScalarValue evaluate() override { return ScalarValue::int64(sum_); }
  size_t size() const override { return sizeof(*this); }
  void retract_batch(const arrow::ArrayVector& values) override {
    if (!retracts_) return Accumulator::retract_batch(values);
    ++calls_->retracts;
    add(*values.at(0), -1);
  }
  bool supports_retract_batch() const override { return retracts_; }

 private:
  void add(const arrow::Array& a, int64_t sign) {
    const auto& v = static_cast<const arrow::Int64Array&>(a);
    for (int64_t i = 0; i < v.length(); ++i)
      if (!v.is_null(i)) sum_ += sign * v.value(i);
  }
  bool retracts_;
  Calls* calls_;
  int64_t sum_ = 0;
};

class UserSum final : public AggregateUDF {
 public:
  UserSum(std::string name, bool retracts) : name_(std::move(name)), retracts_(retracts) {}
  std::string name() const override { return name_; }
  const Signature& signature() const override { return sig_; }
  arrow::DataTypePtr return_type(const std::vector<arrow::DataTypePtr>&) const override { return arrow::int64(); }
  arrow::FieldVector state_fields(const std::string& n, const std::vector<arrow::DataTypePtr>&,
                                  const arrow::DataTypePtr&) const override {
    return {arrow::field(n + "[sum]", arrow::int64())};
  }
  std::unique_ptr<Accumulator> accumulator(const AccumulatorArgs&) const override {
    return std::make_unique<UserSumAcc>(retracts_, &calls);
  }
  mutable Calls calls;

 private:
  std::string name_;
  bool retracts_;
  Signature sig_ = Signature::exact({arrow::int64()});
};

std::string json_of(SessionContext& ctx, const std::string& sql) {
  return arrow::batches_to_json_lines(ctx.sql(sql).collect());
}

void make_table(SessionContext& ctx) {
  ctx.sql("CREATE TABLE t (i BIGINT, v BIGINT)").collect();
  ctx.sql("INSERT INTO t VALUES (1, 10), (2, 20), (3, NULL), (4, 40), (5, 50)").collect();
}

TEST(FunctionInterfaces, RetractingAccumulatorSlidesLikeRecomputation) {
  SessionContext ctx;
  make_table(ctx);
  auto user = std::make_shared<UserSum>("user_sum", true);
  ctx.register_udaf(user);
  const std::string frame = " OVER (ORDER BY i ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) AS s FROM t ORDER BY i";
  auto got = json_of(ctx, "SELECT i, user_sum(v)" + frame);
  EXPECT_EQ(got,
            "{\"i\":1,\"s\":10}\n{\"i\":2,\"s\":30}\n{\"i\":3,\"s\":20}\n{\"i\":4,\"s\":40}\n{\"i\":5,\"s\":90}\n");
  // The built-in sum, recomputed or retracted, agrees.
  auto builtin = json_of(ctx, "SELECT i, sum(v)" + frame);
  EXPECT_EQ(builtin, got);
  // One accumulator slid over the partition: rows went out through retract_batch.
  EXPECT_EQ(user->calls.retracts, 3);
  EXPECT_EQ(user->calls.updates, 5);
  // A frame that never moves its start keeps the plain accumulator and never retracts.
  user->calls = {};
  EXPECT_EQ(json_of(ctx, "SELECT i, user_sum(v) OVER (ORDER BY i) AS s FROM t ORDER BY i"),
            "{\"i\":1,\"s\":10}\n{\"i\":2,\"s\":30}\n{\"i\":3,\"s\":30}\n{\"i\":4,\"s\":70}\n{\"i\":5,\"s\":120}\n");
  EXPECT_EQ(user->calls.retracts, 0);
}

TEST(FunctionInterfaces, AccumulatorWithoutRetractIsRefusedInSlidingFrame) {
  SessionContext ctx;
  make_table(ctx);
  ctx.register_udaf(std::make_shared<UserSum>("plain_sum", false));
  auto err = error_of([&] {
    ctx.sql("SELECT plain_sum(v) OVER (ORDER BY i ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t").collect();
  });
  EXPECT_NE(err.find("This feature is not implemented: Aggregate can not be used as a sliding accumulator because "
                     "`retract_batch` is not implemented: plain_sum(t.v)"),
            std::string::npos)
      << err;
  // Running frames need no retraction.
  EXPECT_EQ(json_of(ctx, "SELECT plain_sum(v) OVER (ORDER BY i) AS s FROM t ORDER BY i LIMIT 2"),
            "{\"s\":10}\n{\"s\":30}\n");
  // Library aggregates that cannot retract are still recomputed per frame.
  EXPECT_EQ(json_of(ctx,
                    "SELECT max(v) OVER (ORDER BY i ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) AS m FROM t "
                    "ORDER BY i"),
            "{\"m\":10}\n{\"m\":20}\n{\"m\":20}\n{\"m\":40}\n{\"m\":50}\n");

  // The default retraction refuses with the internal error and keeps the state.
  UserSumAcc acc(false, nullptr);
  EXPECT_EQ(error_of([&] { acc.retract_batch({I64({1})}); }),
            "Internal error: Retract should be implemented for aggregate functions when used with custom window "
            "frame queries");
}

TEST(FunctionInterfaces, GroupsAccumulatorDefaultRefusesAndGroupingUsesPlainAccumulators) {
  UserSum f("user_sum", true);
  AccumulatorArgs args{arrow::int64(), {arrow::int64()}, false, "user_sum(v)"};
  EXPECT_FALSE(f.groups_accumulator_supported(args));
  EXPECT_EQ(error_of([&] { (void)f.groups_accumulator(args); }),
            "This feature is not implemented: GroupsAccumulator hasn't been implemented for AggregateUDF { name: "
            "\"user_sum\", signature: Signature { type_signature: Exact([Int64]), volatility: Immutable } } yet");
  // Sliding accumulators default to the plain one.
  EXPECT_TRUE(f.create_sliding_accumulator(args)->supports_retract_batch());

  SessionContext ctx;
  make_table(ctx);
  ctx.register_udaf(std::make_shared<UserSum>("user_sum", true));
  EXPECT_EQ(json_of(ctx, "SELECT i % 2 AS g, user_sum(v) AS s FROM t GROUP BY i % 2 ORDER BY g"),
            "{\"g\":0,\"s\":60}\n{\"g\":1,\"s\":60}\n");
}

TEST(FunctionInterfaces, EqualityFollowsTypeAndName) {
  UserSum a("user_sum", true), b("user_sum", false), c("other_sum", true);
  EXPECT_TRUE(a.equals(b));
  EXPECT_EQ(a.hash_value(), b.hash_value());
  EXPECT_FALSE(a.equals(c));
  // Library functions: one value is equal to itself and to a fresh copy of the
  // same function, and distinct functions differ even when they share a type.
  auto sum1 = find_extended_aggregate("sum");
  auto sum2 = find_extended_aggregate("sum");
  auto avg = find_extended_aggregate("avg");
  ASSERT_TRUE(sum1 && sum2 && avg);
  EXPECT_TRUE(sum1->equals(*sum2));
  EXPECT_EQ(sum1->hash_value(), sum2->hash_value());
  EXPECT_FALSE(sum1->equals(*avg));
  EXPECT_FALSE(sum1->equals(a));

  auto upper = find_extended_scalar("upper");
  auto lower = find_extended_scalar("lower");
  ASSERT_TRUE(upper && lower);
  EXPECT_TRUE(upper->equals(*find_extended_scalar("upper")));
  EXPECT_EQ(upper->hash_value(), find_extended_scalar("upper")->hash_value());
  EXPECT_FALSE(upper->equals(*lower));

  auto rank = find_extended_window("rank");
  auto row_number = find_extended_window("row_number");
  ASSERT_TRUE(rank && row_number);
  EXPECT_TRUE(rank->equals(*find_extended_window("rank")));
  EXPECT_FALSE(rank->equals(*row_number));
}

// A record with a nested record and the value forms, both styles.
struct Inner {
  void fmt_debug(DebugWriter& w) const { DebugStruct(w, "Inner").field("x", "1").field("y", "[]").finish(); }
};
struct Outer {
  void fmt_debug(DebugWriter& w) const {
    DebugStruct(w, "Outer")
        .field("inner", [](DebugWriter& i) { Inner{}.fmt_debug(i); })
        .field("text", debug_quoted("a\"b\\c\n"))
        .field("some", debug_optional(std::optional<double>(2.0), debug_f64))
        .field("none", debug_optional(std::optional<double>(), debug_f64))
        .field("floats", debug_f32s({0.85f, 1.0f, -2.5e-8f}))
        .finish();
  }
};
struct Empty {
  void fmt_debug(DebugWriter& w) const { DebugStruct(w, "Empty").finish(); }
};

TEST(FunctionInterfaces, DebugFormsCompactAndPretty) {
  EXPECT_EQ(debug_string(Outer{}),
            "Outer { inner: Inner { x: 1, y: [] }, text: \"a\\\"b\\\\c\\n\", some: Some(2.0), none: None, "
            "floats: [0.85, 1.0, -2.5e-8] }");
  EXPECT_EQ(debug_string(Outer{}, true),
            "Outer {\n"
            "    inner: Inner {\n"
            "        x: 1,\n"
            "        y: [],\n"
            "    },\n"
            "    text: \"a\\\"b\\\\c\\n\",\n"
            "    some: Some(2.0),\n"
            "    none: None,\n"
            "    floats: [0.85, 1.0, -2.5e-8],\n"
            "}");
  EXPECT_EQ(debug_string(Empty{}), "Empty");
  EXPECT_EQ(debug_f64(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(debug_f64(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(debug_string(Signature::one_of({Signature::exact({arrow::int64(), arrow::utf8()}), Signature::any(2)})),
            "Signature { type_signature: OneOf([Exact([Int64, Utf8]), Any(2)]), volatility: Immutable }");
}

// A scalar function that knows its answer for any arguments: constant folding
// takes its simplification, so it never runs.
class FortyTwo final : public ScalarUDF {
 public:
  std::string name() const override { return "forty_two"; }
  const Signature& signature() const override { return sig_; }
  arrow::DataTypePtr return_type(const std::vector<arrow::DataTypePtr>&) const override { return arrow::int64(); }
  ColumnarValue invoke(const ScalarFunctionArgs&) const override { exec_err("evaluated"); }
  ExprPtr simplify(const Expr& call) const override {
    return call.args.size() == 1 ? lit(ScalarValue::int64(42)) : nullptr;
  }

 private:
  Signature sig_ = Signature::variadic_any();
};

TEST(FunctionInterfaces, SimplificationReplacesTheCallAndKeepsItsName) {
  SessionContext ctx;
  make_table(ctx);
  ctx.register_udf(std::make_shared<FortyTwo>());
  EXPECT_EQ(json_of(ctx, "SELECT forty_two(v) FROM t WHERE i = 1"), "{\"forty_two(t.v)\":42}\n");
  EXPECT_EQ(json_of(ctx, "SELECT i FROM t WHERE forty_two(v) = 42 AND i < 3 ORDER BY i"), "{\"i\":1}\n{\"i\":2}\n");
  // Where it declines, the call is evaluated.
  EXPECT_NE(error_of([&] { ctx.sql("SELECT forty_two(v, i) FROM t").collect(); }).find("evaluated"), std::string::npos);
}

TEST(FunctionInterfaces, DefaultAnswersOfScalarAndAggregateFunctions) {
  UserSum f("user_sum", true);
  EXPECT_EQ(f.order_sensitivity(), AggregateOrderSensitivity::HardRequirement);
  EXPECT_EQ(f.reverse_expr().kind, ReversedAggregate::Kind::NotSupported);
  EXPECT_FALSE(f.supports_null_handling_clause());
  EXPECT_FALSE(f.is_ordered_set_aggregate());
  EXPECT_EQ(f.set_monotonicity(arrow::int64()), SetMonotonicity::NotMonotonic);
  auto field = f.return_field({});
  EXPECT_EQ(field->name(), "user_sum");
  EXPECT_EQ(field->type()->id(), arrow::Type::Int64);
  // Built-ins: max is the descending kind, min the ascending one; coalesce may
  // leave arguments unevaluated.
  EXPECT_EQ(find_extended_aggregate("max")->is_descending(), std::optional<bool>(true));
  EXPECT_EQ(find_extended_aggregate("min")->is_descending(), std::optional<bool>(false));
  EXPECT_TRUE(find_extended_scalar("coalesce")->short_circuits());
  EXPECT_FALSE(find_extended_scalar("upper")->short_circuits());
  EXPECT_EQ(find_extended_scalar("upper")->output_ordering({SortProperties::Ascending}), SortProperties::Unordered);
}

TEST(FunctionInterfaces, ClausesAnAggregateDoesNotTakeAreRefusedWhilePlanned) {
  SessionContext ctx;
  make_table(ctx);
  ctx.register_udaf(std::make_shared<UserSum>("user_sum", true));
  EXPECT_EQ(error_of([&] { ctx.sql("SELECT user_sum(v IGNORE NULLS) FROM t").collect(); }),
            "Error during planning: [IGNORE | RESPECT] NULLS are not permitted for user_sum");
  EXPECT_EQ(error_of([&] { ctx.sql("SELECT user_sum(v) WITHIN GROUP (ORDER BY i) FROM t").collect(); }),
            "Error during planning: WITHIN GROUP is only supported for ordered-set aggregate functions");
  // The built-ins keep taking both.
  EXPECT_EQ(json_of(ctx, "SELECT sum(v) IGNORE NULLS AS s FROM t"), "{\"s\":120}\n");
  EXPECT_EQ(json_of(ctx, "SELECT percentile_disc(0.5) WITHIN GROUP (ORDER BY v) AS p FROM t"), "{\"p\":20}\n");
}

}  // namespace
}  // namespace engine::functions::testing
