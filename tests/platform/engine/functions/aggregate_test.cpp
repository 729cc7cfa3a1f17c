/*
 * Runs aggregate functions directly, without SQL, and checks that the ways of feeding them agree.
 * A shared table of inputs and expected texts goes through one accumulator in large and small
 * batches, then through several partial accumulators whose states a final one merges. Argument
 * types are coerced first and the columns cast to match, because the accumulators are built for
 * the coerced types. Further tests compare grouped and sliding-frame results with fresh
 * accumulators over the same rows, and cover empty input, overflow, refused arguments and
 * approximate counting.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "platform/arrow/compute/selection.h"
#include "platform/engine/functions/builtin/accumulator.h"
#include "platform/engine/functions/function_test_util.h"

namespace engine::functions::testing {
// The file's own namespace: its helpers share a unit with other test files'.
namespace aggregate_tests {
namespace {

using S = ScalarValue;

// An unknown name throws here, so a misspelt test case fails with that name instead of through a
// null pointer.
std::shared_ptr<const AggregateUDF> agg(const std::string& name) {
  auto f = find_extended_aggregate(name);
  if (!f) throw std::runtime_error("no aggregate " + name);
  return f;
}

// The return type is worked out from the coerced types, not from those of the columns passed in.
// An accumulator built from these arguments therefore expects columns that have been through
// coerce() or an equal cast.
AccumulatorArgs args_for(const AggregateUDF& f, const arrow::ArrayVector& cols, bool distinct) {
  std::vector<arrow::DataTypePtr> t;
  for (const auto& c : cols) t.push_back(c->type());
  AccumulatorArgs a;
  a.input_types = f.coerce_types(t);
  a.return_type = f.return_type(a.input_types);
  a.is_distinct = distinct;
  a.name = f.name();
  return a;
}

arrow::ArrayVector coerce(const AggregateUDF& f, const arrow::ArrayVector& cols) {
  // The distinct flag does not matter here, since just the input types are read.
  auto a = args_for(f, cols, false);
  arrow::ArrayVector out;
  for (size_t i = 0; i < cols.size(); ++i) out.push_back(Cast(cols[i], a.input_types[i]));
  return out;
}

arrow::ArrayVector slice(const arrow::ArrayVector& cols, int64_t off, int64_t len) {
  arrow::ArrayVector out;
  for (const auto& c : cols) out.push_back(c->slice(off, len));
  return out;
}

std::string show(const ScalarValue& v) { return v.to_string(); }

// One accumulator over all rows, fed in batches of `batch` rows.
ScalarValue one_partition(const std::string& name, const arrow::ArrayVector& raw, bool distinct = false, int64_t batch = 1000) {
  auto f = agg(name);
  auto cols = coerce(*f, raw);
  auto acc = f->accumulator(args_for(*f, raw, distinct));
  int64_t n = cols.empty() ? 0 : cols[0]->length();
  // The last batch may be short: ten rows in batches of 3 arrive as 3, 3, 3 and 1. With no rows
  // the loop does not run, and evaluate() answers for an accumulator that was never updated.
  for (int64_t off = 0; off < n; off += batch) acc->update_batch(slice(cols, off, std::min(batch, n - off)));
  return acc->evaluate();
}

// Rows split over `parts` partial accumulators whose states one final accumulator
// merges, the way a two-phase aggregation runs.
ScalarValue split_partitions(const std::string& name, const arrow::ArrayVector& raw, int parts, bool distinct = false) {
  auto f = agg(name);
  auto cols = coerce(*f, raw);
  auto a = args_for(*f, raw, distinct);
  int64_t n = cols[0]->length();
  auto fields = f->state_fields(name, a.input_types, a.return_type);
  // The declared state fields describe the plain form; DISTINCT keeps its own state.
  size_t nstate = distinct ? f->accumulator(a)->state().size() : fields.size();
  std::vector<arrow::ArrayVector> states(nstate);
  for (int p = 0; p < parts; ++p) {
    // Integer division gives adjoining ranges that cover all rows: ten rows over three parts split
    // as 0-3, 3-6 and 6-10, end excluded. With fewer rows than parts some ranges are empty; one
    // row over seven parts goes to the last. An empty part skips the update but still hands over
    // its state, which the merge has to accept.
    int64_t b = n * p / parts, e = n * (p + 1) / parts;
    auto acc = f->accumulator(a);
    if (e > b) acc->update_batch(slice(cols, b, e - b));
    auto st = acc->state();
    EXPECT_EQ(st.size(), nstate) << name;
    // EXPECT_EQ does not stop the function, so the second bound keeps a state of unexpected length
    // from writing past the end of states.
    for (size_t k = 0; k < st.size() && k < nstate; ++k) {
      EXPECT_TRUE(distinct || st[k].data_type()->equals(*fields[k]->type()))
          << name << " state " << k << ": " << st[k].data_type()->to_string() << " vs " << fields[k]->type()->to_string();
      // Each state value becomes a one-row array, so after joining, merged column k has one row
      // per part, in part order. Order-dependent aggregates such as array_agg rely on that.
      states[k].push_back(st[k].to_array(1));
    }
  }
  arrow::ArrayVector merged;
  for (auto& s : states) merged.push_back(arrow::compute::concat(s));
  // The final accumulator sees states and no raw rows, so a state that leaves something out shows
  // up as a wrong result.
  auto fin = f->accumulator(a);
  fin->merge_batch(merged);
  return fin->evaluate();
}

struct Case {
  std::string fn;
  arrow::ArrayVector args;
  // Compared with the text of the result, so the scale of a decimal and the .0 of a whole double
  // are part of the expectation.
  std::string expected;
  bool distinct = false;
};

// Eight values are not null and add up to 31, which gives the average 3.875. The distinct ones are
// 1, 2, 3, 4, 7 and 9, six values with sum 26. Sorted, the middle pair is 3 and 4, hence the
// median 3.5.
arrow::ArrayPtr Ints() { return I64({4, std::nullopt, 1, 7, 1, 3, std::nullopt, 9, 2, 4}); }
// Squared distances from the mean 5.5 add up to 82.5, so var_pop is 82.5 / 10 and var_samp 82.5 /
// 9. Percentiles interpolate over positions 0 to 9: 0.25 falls at 2.25 and gives 3.25, 0.9 falls
// at 8.1 and gives 9.1.
arrow::ArrayPtr Xs() { return F64({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}); }
arrow::ArrayPtr Ys() { return F64({2, 4.1, 6.3, 7.9, 10.2, 12, 13.8, 16.1, 18, 20.2}); }

// Several rows pin down edge cases. Text compares by bytes, so Zebra sorts before apple and äpfel
// after pear. NaN is the largest number, so it wins max and loses min. A sample variance of one
// value and a correlation with a constant column are NULL. first_value and array_agg keep nulls,
// while string_agg and count skip them. DISTINCT in array_agg keeps values in order of first
// appearance.
std::vector<Case> cases() {
  return {
      {"count", {Ints()}, "8"},
      {"count", {Ints()}, "6", true},
      {"count", {I64({std::nullopt})}, "0"},
      {"sum", {Ints()}, "31"},
      {"sum", {Ints()}, "26", true},
      {"sum", {F64({0.5, std::nullopt, 0.25})}, "0.75"},
      {"sum", {I64({std::nullopt, std::nullopt})}, "NULL"},
      {"sum", {Cast(Str({"1.25", "2.50", std::nullopt}), arrow::decimal128(5, 2))}, "3.75"},
      {"sum", {Cast(I64({1, 2, 3}), arrow::uint32())}, "6"},
      {"avg", {Ints()}, "3.875"},
      {"mean", {Cast(Str({"1.00", "2.00", "2.00"}), arrow::decimal128(5, 2))}, "1.666667"},
      {"min", {Ints()}, "1"},
      {"max", {Ints()}, "9"},
      {"max", {F64({1, std::nan(""), 3})}, "NaN"},
      {"min", {F64({1, std::nan(""), 3})}, "1.0"},
      {"min", {Str({"pear", "apple", std::nullopt, "Zebra"})}, "Zebra"},
      {"max", {Str({"pear", "apple", "äpfel"})}, "äpfel"},
      {"max", {Cast(Str({"2024-01-02", "2023-12-31"}), arrow::date32())}, "2024-01-02"},
      {"max", {Bool({false, true, std::nullopt})}, "true"},
      {"min", {Cast(Str({"-1.5", "2.25"}), arrow::decimal128(4, 2))}, "-1.50"},
      {"var_samp", {Xs()}, "9.166666666666666"},
      {"var_pop", {Xs()}, "8.25"},
      {"stddev", {F64({2, 4, 4, 4, 5, 5, 7, 9})}, "2.138089935299395"},
      {"stddev_pop", {F64({2, 4, 4, 4, 5, 5, 7, 9})}, "2.0"},
      {"var_samp", {F64({1})}, "NULL"},
      {"covar_samp", {Ys(), Xs()}, "18.311111111111114"},
      {"covar_pop", {Ys(), Xs()}, "16.48"},
      {"corr", {Ys(), Xs()}, "0.9996910380633048"},
      {"corr", {F64({1, 2}), F64({3, 3})}, "NULL"},
      {"median", {Ints()}, "3.5"},
      {"median", {I64({5})}, "5.0"},
      {"median", {I64({std::nullopt})}, "NULL"},
      {"percentile_cont", {Xs(), F64({0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25})}, "3.25"},
      {"approx_percentile_cont", {Xs(), F64({0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9})}, "9.1"},
      {"bool_and", {Bool({true, std::nullopt, true})}, "true"},
      {"bool_and", {Bool({true, false})}, "false"},
      {"bool_or", {Bool({false, std::nullopt, false})}, "false"},
      {"bool_or", {Bool({std::nullopt})}, "NULL"},
      {"first_value", {I64({std::nullopt, 2, 3})}, "NULL"},
      {"last_value", {I64({1, 2, 3})}, "3"},
      {"array_agg", {I64({3, std::nullopt, 1, 3})}, "[3, null, 1, 3]"},
      {"array_agg", {I64({3, std::nullopt, 1, 3})}, "[3, null, 1]", true},
      {"string_agg", {Str({"a", std::nullopt, "b", "c"}), Str({", ", ", ", ", ", ", "})}, "a, b, c"},
      {"string_agg", {Str({std::nullopt}), Str({"-"})}, "NULL"},
      {"approx_distinct", {I64({1, 2, 2, 3, std::nullopt, 3, 3})}, "3"},
  };
}

TEST(Aggregates, ResultsOverOnePartition) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.fn + (c.distinct ? " DISTINCT" : "") + " -> " + c.expected);
    EXPECT_EQ(show(one_partition(c.fn, c.args, c.distinct)), c.expected);
    // Feeding rows in small batches changes nothing.
    EXPECT_EQ(show(one_partition(c.fn, c.args, c.distinct, 3)), c.expected);
  }
}

TEST(Aggregates, SplitPartitionsMergeToTheSameResult) {
  for (const auto& c : cases()) {
    if (c.fn == "first_value" || c.fn == "last_value") continue;  // order-dependent; see below
    // Seven parts exceed the row count of many cases, so some partial accumulators get no rows at
    // all.
    for (int parts : {1, 2, 3, 7}) {
      SCOPED_TRACE(c.fn + (c.distinct ? " DISTINCT" : "") + " over " + std::to_string(parts) + " partitions");
      auto merged = split_partitions(c.fn, c.args, parts, c.distinct);
      auto whole = one_partition(c.fn, c.args, c.distinct);
      auto d = whole.to_double();
      // Merging adds floats in another order, so numbers may differ in the last digits; the
      // tolerance is absolute up to 1 and relative above. NaN is compared as text because it is
      // never near anything, and so are results without a numeric form.
      if (d && merged.to_double() && !std::isnan(*d)) {
        EXPECT_NEAR(*merged.to_double(), *d, 1e-9 * std::max(1.0, std::fabs(*d)));
      } else {
        EXPECT_EQ(show(merged), show(whole));
      }
    }
  }
  // Partitions merged in order keep the first and last rows.
  EXPECT_EQ(show(split_partitions("first_value", {I64({5, 6, 7, 8})}, 3)), "5");
  // Four rows over three parts split as 5, then 6, then 7 and 8, so this answer must come from the
  // last state merged, and the 5 above from the first.
  EXPECT_EQ(show(split_partitions("last_value", {I64({5, 6, 7, 8})}, 3)), "8");
}

TEST(Aggregates, EmptyInputGivesDefaults) {
  for (std::string fn : {"count", "sum", "avg", "min", "max", "stddev", "median", "array_agg", "string_agg", "bool_or"}) {
    SCOPED_TRACE(fn);
    auto f = agg(fn);
    // bool_or gets a boolean column because its arguments go through type coercion even when there
    // are no rows.
    auto acc = f->accumulator(args_for(*f, {fn == "bool_or" ? Bool({}) : I64({})}, false));
    auto v = acc->evaluate();
    EXPECT_EQ(show(v), fn == "count" ? "0" : "NULL");
    EXPECT_GT(acc->size(), 0u);
  }
  // The default has to agree with what the accumulator returns for no rows; since count then gives
  // 0, its result is declared as not nullable.
  EXPECT_EQ(show(agg("count")->default_value(arrow::int64())), "0");
  EXPECT_FALSE(agg("count")->nullable());
}

// Groups accumulators agree with one plain accumulator per group.
TEST(Aggregates, GroupsAccumulatorsMatchPerGroupAccumulators) {
  auto v = I64({5, 3, std::nullopt, 8, -2, 7, 1, std::nullopt, 4});
  // After the filter drops -2, group 0 holds 5, null and 7, group 1 holds 3 and 4, group 2 holds 8
  // and 1, and group 3 holds one null. The sums are thus 12, 7, 9 and NULL, and the count of group
  // 3 is 0.
  std::vector<uint32_t> groups{0, 1, 0, 2, 1, 0, 2, 3, 1};
  auto filter = Bool({true, true, true, true, false, true, true, true, true});
  for (std::string fn : {"count", "sum", "avg", "min", "max"}) {
    SCOPED_TRACE(fn);
    auto f = agg(fn);
    auto a = args_for(*f, {v}, false);
    ASSERT_TRUE(f->groups_accumulator_supported(a));
    auto g = f->groups_accumulator(a);
    // Two update batches and a merge of a second groups accumulator's state.
    g->update_batch({v->slice(0, 4)}, {groups.begin(), groups.begin() + 4}, &filter->slice(0, 4)->as<arrow::BooleanArray>(), 3);
    auto g2 = f->groups_accumulator(a);
    // The last argument is the number of groups known so far. The first four rows reach group 2
    // and pass 3; these rows bring in group 3 and pass 4.
    g2->update_batch({v->slice(4)}, {groups.begin() + 4, groups.end()},
                     &filter->slice(4)->template as<arrow::BooleanArray>(), 4);
    // State row i goes to group i. The total of 4 makes g grow by group 3, which its own update
    // did not see.
    g->merge_batch(g2->state(), {0, 1, 2, 3}, 4);
    auto result = g->evaluate();
    ASSERT_EQ(result->length(), 4);
    for (uint32_t k = 0; k < 4; ++k) {
      auto acc = f->accumulator(a);
      // The reference applies the grouping and the filter by hand, so the plain accumulator gets
      // just the rows that count for group k.
      std::vector<int64_t> rows;
      for (size_t i = 0; i < groups.size(); ++i)
        if (groups[i] == k && filter->as<arrow::BooleanArray>().value(static_cast<int64_t>(i))) rows.push_back(static_cast<int64_t>(i));
      acc->update_batch({arrow::compute::take_positions(*v, rows)});
      EXPECT_EQ(ScalarValue::from_array(*result, k).to_string(), acc->evaluate().to_string()) << "group " << k;
    }
  }
}

TEST(Aggregates, OverflowAndBadArguments) {
  // BIGINT sums are DECIMAL(38, 0): exact past the BIGINT range, an error past 38 digits.
  EXPECT_EQ(show(one_partition("sum", {I64({INT64_MAX, 1})})), "9223372036854775808");
  // Twice INT64_MIN is -18446744073709551616, and the -1 takes it one further, well outside BIGINT
  // on the negative side.
  EXPECT_EQ(show(one_partition("sum", {I64({INT64_MIN, -1, INT64_MIN})})), "-18446744073709551617");
  // Overflow in a partial sum that later cancels out is not an error.
  EXPECT_EQ(show(split_partitions("sum", {I64({INT64_MAX, 1, -2})}, 3)), "9223372036854775806");
  EXPECT_EQ(error_of([] { agg("sum")->coerce_types({arrow::utf8()}); }),
            "Error during planning: Failed to coerce arguments to satisfy a call to 'sum' function: coercion from Utf8 "
            "to the signature failed.");
  // The range of the percentile is checked against its value while rows are fed, hence an
  // execution error, unlike the type errors around it, which coerce_types raises before there is
  // any data.
  EXPECT_EQ(error_of([] { one_partition("percentile_cont", {F64({1}), F64({1.5})}); }),
            "Execution error: Percentile value must be between 0.0 and 1.0 inclusive, 1.5 is invalid");
  EXPECT_NE(error_of([] { agg("median")->coerce_types({arrow::utf8()}); }).find("Error during planning"), std::string::npos);
}

// Sliding frames: retracting the rows that left the frame gives what a fresh
// accumulator over the frame gives.
TEST(Aggregates, RetractMatchesRecomputation) {
  auto v = F64({3, std::nullopt, 1, 4, 1, 5, 9, 2, 6});
  for (std::string fn : {"count", "sum", "avg", "var_samp", "stddev_pop", "bool_or"}) {
    SCOPED_TRACE(fn);
    auto f = agg(fn);
    arrow::ArrayPtr col = fn == "bool_or" ? Bool({true, std::nullopt, false, false, true, false, false, true, false}) : v;
    auto a = args_for(*f, {col}, false);
    // args_for describes the coerced types but casts nothing, so the column has to be cast here
    // before any accumulator reads it.
    col = Cast(col, a.input_types[0]);
    auto acc = f->accumulator(a);
    // The pointer borrows from acc, which stays the owner. A failed cast gives null, and the
    // assertion below ends the test before it is used.
    auto* sliding = dynamic_cast<BuiltinAccumulator*>(acc.get());
    ASSERT_NE(sliding, nullptr);
    ASSERT_TRUE(sliding->supports_retract_batch());
    const int64_t width = 3;
    for (int64_t end = 0; end < col->length(); ++end) {
      sliding->update_batch({col->slice(end, 1)});
      // The new row goes in before the old one leaves. At end 3 row 0 is retracted and the frame
      // is null, 1, 4 with sum 5; at end 4 the null leaves, which must change neither sum nor
      // count.
      if (end >= width) sliding->retract_batch({col->slice(end - width, 1)});
      int64_t start = std::max<int64_t>(0, end - width + 1);
      auto fresh = f->accumulator(a);
      fresh->update_batch({col->slice(start, end - start + 1)});
      auto got = sliding->evaluate(), want = fresh->evaluate();
      // Adding and then subtracting floats can leave a small rounding error that a fresh
      // accumulator does not have, hence the tolerance. NULL results, such as var_samp over the
      // single first row, are compared as text.
      if (want.to_double() && got.to_double()) {
        EXPECT_NEAR(*got.to_double(), *want.to_double(), 1e-9) << "frame ending at " << end;
      } else {
        EXPECT_EQ(got.to_string(), want.to_string()) << "frame ending at " << end;
      }
    }
  }
}

TEST(Aggregates, AccumulatorsThatCannotRetractRefuse) {
  // A caller has to ask supports_retract_batch first: calling retract_batch on these raises an
  // internal error and does not quietly leave stale rows in the result.
  for (std::string fn : {"min", "median", "array_agg", "first_value", "approx_distinct"}) {
    SCOPED_TRACE(fn);
    auto f = agg(fn);
    auto acc = f->accumulator(args_for(*f, {I64({1})}, false));
    EXPECT_FALSE(acc->supports_retract_batch());
    EXPECT_EQ(error_of([&] { acc->retract_batch({I64({1})}); }),
              "Internal error: Retract should be implemented for aggregate functions when used with custom window "
              "frame queries");
  }
}

TEST(Aggregates, ApproxDistinctStaysClose) {
  arrow::Int64Builder b;
  // The 50000 rows hold 20000 different values, each two or three times, so repeats must not raise
  // the estimate. The 6 percent tolerance accepts 18800 to 21200.
  for (int64_t i = 0; i < 50000; ++i) b.append(i % 20000);
  auto n = one_partition("approx_distinct", {b.finish()}).to_double();
  ASSERT_TRUE(n);
  EXPECT_NEAR(*n, 20000, 20000 * 0.06);
}

}  // namespace
}  // namespace aggregate_tests
}  // namespace engine::functions::testing
