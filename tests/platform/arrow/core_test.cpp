/*
 * Checks data types, schemas, arrays, text formatters and record batches, mostly by comparing
 * rendered text. Type factories describe the layout, builders append rows and finish() hands back
 * an array, which is then sliced, compared or printed. Because to_string() is the usual probe, one
 * assertion can cover stored values, null handling and slice offsets together. Invalid
 * combinations are expected to surface as base::Error. The tests share no state, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/display.h"
#include "platform/arrow/error.h"
#include "platform/arrow/record_batch.h"
#include "platform/arrow/type.h"
#include "test_util.h"

namespace arrow {
namespace {

using testing::i32;
using testing::str;

// A child field is printed only as far as it differs from a nullable field called "item". So
// list(int64()) shows just Int64, a non-null child adds "non-null", and a child named x adds
// "field: 'x'". Struct fields always show their names, since there is no default to fall back on.
TEST(DataTypeTest, DisplayTexts) {
  struct Case {
    DataTypePtr type;
    std::string text;
  };
  std::vector<Case> cases = {
      {int8(), "Int8"},
      {uint32(), "UInt32"},
      {float16(), "Float16"},
      {decimal128(10, 2), "Decimal128(10, 2)"},
      {decimal256(76, 0), "Decimal256(76, 0)"},
      {fixed_size_list(float32(), 768), "FixedSizeList(768 x Float32)"},
      {fixed_size_list(field("item", float32(), false), 3), "FixedSizeList(3 x non-null Float32)"},
      {timestamp(TimeUnit::Microsecond), "Timestamp(µs)"},
      {timestamp(TimeUnit::Millisecond, "UTC"), "Timestamp(ms, \"UTC\")"},
      {time32(TimeUnit::Second), "Time32(s)"},
      {duration(TimeUnit::Nanosecond), "Duration(ns)"},
      {list(int64()), "List(Int64)"},
      {large_list(field("x", utf8(), false)), "LargeList(non-null Utf8, field: 'x')"},
      {struct_({field("a", int32()), field("b", utf8(), false)}), "Struct(\"a\": Int32, \"b\": non-null Utf8)"},
      {dictionary(int32(), utf8()), "Dictionary(Int32, Utf8)"},
      {fixed_size_binary(16), "FixedSizeBinary(16)"},
      {interval(IntervalUnit::MonthDayNano), "Interval(MonthDayNano)"},
  };
  for (auto& c : cases) EXPECT_EQ(c.type->to_string(), c.text);
}

// Parameters are part of a type's identity: scale 2 differs from 3, a missing time zone differs
// from "UTC", and a nullable child differs from a non-null one.
TEST(DataTypeTest, EqualityCoversParameters) {
  EXPECT_TRUE(decimal128(10, 2)->equals(*decimal128(10, 2)));
  EXPECT_FALSE(decimal128(10, 2)->equals(*decimal128(10, 3)));
  EXPECT_FALSE(timestamp(TimeUnit::Second)->equals(*timestamp(TimeUnit::Second, "UTC")));
  EXPECT_FALSE(list(int32())->equals(*list(field("item", int32(), false))));
  EXPECT_FALSE(fixed_size_list(float32(), 3)->equals(*fixed_size_list(float32(), 4)));
  auto a = list(field("item", int32(), true, {{"k", "v"}}));
  auto b = list(int32());
  // Field metadata is ignored by default and compared only when the second argument is true, so
  // the same pair is equal here and unequal on the next check.
  EXPECT_TRUE(a->equals(*b));
  EXPECT_FALSE(a->equals(*b, true));
  // Utf8 is refused as a dictionary's index type when the type is built, before any array exists.
  EXPECT_THROW(dictionary(utf8(), utf8()), base::Error);
}

// Merging matches fields by name, and the null type gives way to a concrete one: b is Null in s1
// and Utf8 in s2, so the result is Utf8. It stays nullable although s2 declares it non-null,
// because s1 may hold nulls there. Field a keeps its non-null flag even though s2 lacks it.
TEST(SchemaTest, MergeUnitesFieldsAndRejectsConflicts) {
  auto s1 = schema({field("a", int32(), false), field("b", null())}, {{"k", "1"}});
  auto s2 = schema({field("b", utf8(), false), field("c", float64())}, {{"k", "1"}, {"j", "2"}});
  auto m = Schema::merge({s1, s2});
  ASSERT_EQ(m->num_fields(), 3);
  EXPECT_EQ(m->field(1)->type()->id(), Type::Utf8);
  EXPECT_TRUE(m->field(1)->nullable());
  EXPECT_FALSE(m->field(0)->nullable());
  // The shared key k has the same value on both sides and counts once; with j that makes two
  // entries. The s4 case below differs only in the value of k, which is enough to make the merge
  // throw.
  EXPECT_EQ(m->metadata().size(), 2u);
  auto s3 = schema({field("a", int64())});
  EXPECT_THROW(Schema::merge({s1, s3}), base::Error);
  auto s4 = schema({}, {{"k", "2"}});
  EXPECT_THROW(Schema::merge({s1, s4}), base::Error);
}

TEST(ArrayTest, BuildersNullsAndSlices) {
  auto a = i32({1, std::nullopt, 3, 4, std::nullopt});
  EXPECT_EQ(a->length(), 5);
  EXPECT_EQ(a->null_count(), 2);
  // The arguments are offset and length, so this covers rows 1 to 3 of the parent: null, 3, 4. The
  // null count has to be taken over that window, giving 1 rather than the parent's 2, and later
  // indices are relative to the slice.
  auto s = a->slice(1, 3);
  EXPECT_EQ(s->null_count(), 1);
  EXPECT_TRUE(s->is_null(0));
  EXPECT_EQ(s->as<Int32Array>().value(1), 3);
  EXPECT_EQ(s->to_string(), "[null, 3, 4]");
  EXPECT_TRUE(s->equals(*i32({std::nullopt, 3, 4})));
  EXPECT_FALSE(s->equals(*i32({std::nullopt, 3, 5})));
  // Rows 4 and 5 are requested but the last row is 4, so the range is rejected instead of being
  // shortened.
  EXPECT_THROW(a->slice(4, 2), base::Error);
  // Buffer 1 holds the values, buffer 0 being the validity bitmap. Its address must be a multiple
  // of 64 bytes.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a->data()->buffers[1]->data()) % 64, 0u);
}

TEST(ArrayTest, StringsListsStructsMaps) {
  auto s = str({"ab", std::nullopt, "", "xyz"});
  EXPECT_EQ(s->as<StringArray>().value(3), "xyz");
  EXPECT_EQ(s->slice(2)->to_string(), "[, xyz]");

  ListBuilder lb(std::make_unique<Int32Builder>());
  // The list builder owns the child builder, so this pointer is only borrowed. The cast is
  // unchecked and must name the type passed to the constructor.
  auto* vb = static_cast<Int32Builder*>(lb.value_builder());
  // append() opens a row, and child values added afterwards belong to it until the next row
  // starts. Calling it last with no values gives the empty list, which is distinct from the null
  // before it.
  lb.append();
  vb->append(1);
  vb->append(2);
  lb.append_null();
  lb.append();
  auto l = lb.finish();
  EXPECT_EQ(l->to_string(), "[[1, 2], null, []]");
  // Row 1 of the slice is row 2 of the parent, the empty list, so the length lookup must add the
  // slice offset.
  EXPECT_EQ(l->slice(1)->as<ListArray>().value_length(1), 0);

  StructBuilder sb(struct_({field("a", int32()), field("b", utf8())}));
  sb.append();
  static_cast<Int32Builder*>(sb.field_builder(0))->append(7);
  static_cast<StringBuilder*>(sb.field_builder(1))->append("x");
  // A null struct row needs no calls on the field builders, whereas a valid row needs one value
  // appended to each field.
  sb.append_null();
  auto st = sb.finish();
  EXPECT_EQ(st->to_string(), "[{a: 7, b: x}, null]");
  // field() applies the parent's slice to the child: one row, not the two that were built.
  EXPECT_EQ(st->slice(1)->as<StructArray>().field(0)->length(), 1);

  MapBuilder mb(map(utf8(), int32()));
  mb.append();
  static_cast<StringBuilder*>(mb.key_builder())->append("k");
  static_cast<Int32Builder*>(mb.item_builder())->append(1);
  mb.append_null();
  mb.append();
  auto m = mb.finish();
  EXPECT_EQ(m->to_string(), "[{k: 1}, null, {}]");
  // Keys are stored flat across rows, so their length counts entries. The null and the empty map
  // contribute none.
  EXPECT_EQ(m->as<MapArray>().keys()->length(), 1);
}

TEST(ArrayTest, NullArraysOfEveryType) {
  std::vector<DataTypePtr> types = {null(),
                                    boolean(),
                                    int8(),
                                    uint64(),
                                    float16(),
                                    decimal128(5, 1),
                                    decimal256(40, 2),
                                    date32(),
                                    timestamp(TimeUnit::Nanosecond),
                                    utf8(),
                                    large_binary(),
                                    fixed_size_binary(3),
                                    list(utf8()),
                                    large_list(int8()),
                                    fixed_size_list(float32(), 2),
                                    struct_({field("a", int32())}),
                                    map(utf8(), int32()),
                                    dictionary(int8(), utf8()),
                                    interval(IntervalUnit::DayTime),
                                    run_end_encoded(int32(), utf8())};
  for (auto& t : types) {
    auto a = make_null_array(t, 3);
    EXPECT_EQ(a->length(), 3) << t->to_string();
    // Run-end encoded arrays carry no validity bitmap of their own; nulls live in their values
    // child. The null count and is_null() are therefore not checked for that type.
    if (t->id() != Type::RunEndEncoded) {
      EXPECT_EQ(a->null_count(), 3) << t->to_string();
      EXPECT_TRUE(a->is_null(2)) << t->to_string();
    }
    EXPECT_TRUE(a->type()->equals(*t));
  }
}

// The scale places the point: 150 at scale 2 is 1.50 with its trailing zero kept, -5 at scale 3 is
// padded to -0.005, and a negative scale multiplies, turning 12 at -2 into 1200.
TEST(ArrayTest, DecimalText) {
  EXPECT_EQ(format_decimal(150, 2), "1.50");
  EXPECT_EQ(format_decimal(-5, 3), "-0.005");
  EXPECT_EQ(format_decimal(0, 0), "0");
  EXPECT_EQ(format_decimal(12, -2), "1200");
  Decimal256Builder b(40, 2);
  b.append(-12345);
  EXPECT_EQ(b.finish()->to_string(), "[-123.45]");
}

TEST(DisplayTest, TemporalAndFloatTexts) {
  EXPECT_EQ(format_date32(0), "1970-01-01");
  // Values before the epoch must round down, not toward zero: -1 second is day -1 at second 86399,
  // hence 23:59:59 on the previous day.
  EXPECT_EQ(format_date32(-1), "1969-12-31");
  EXPECT_EQ(format_timestamp(1500, TimeUnit::Millisecond, std::nullopt), "1970-01-01T00:00:01.500");
  EXPECT_EQ(format_timestamp(-1, TimeUnit::Second, std::nullopt), "1969-12-31T23:59:59");
  EXPECT_EQ(format_timestamp(0, TimeUnit::Microsecond, "UTC"), "1970-01-01T00:00:00+00:00");
  // The stored value is UTC. The offset is added to the shown time and also appended as a suffix.
  EXPECT_EQ(format_timestamp(0, TimeUnit::Second, "+05:30"), "1970-01-01T05:30:00+05:30");
  // The ends of the 64-bit range, where a day or second times its divisor does not fit.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(format_timestamp(kMin, TimeUnit::Second, std::nullopt), "-292277022657-01-27T08:29:52");
  EXPECT_EQ(format_timestamp(kMax, TimeUnit::Second, std::nullopt), "+292277026596-12-04T15:30:07");
  EXPECT_EQ(format_timestamp(kMin, TimeUnit::Millisecond, std::nullopt), "-292275055-05-16T16:47:04.192");
  // The shifted local time lies 19800 seconds past the largest int64_t, so adding the offset to
  // the value in 64 bits would overflow.
  EXPECT_EQ(format_timestamp(kMax, TimeUnit::Second, "+05:30"), "+292277026596-12-04T21:00:07+05:30");
  EXPECT_EQ(format_time(3723000001, TimeUnit::Nanosecond), "00:00:03.723000001");
  EXPECT_EQ(format_float(1.0), "1.0");
  EXPECT_EQ(format_float(0.1), "0.1");
  EXPECT_EQ(format_float(std::nan("")), "NaN");
  EXPECT_EQ(half_to_float(float_to_half(1.5f)), 1.5f);
  // 65504 is the largest finite half-precision value, so an exact round trip checks the top of the
  // range.
  EXPECT_EQ(half_to_float(float_to_half(65504.0f)), 65504.0f);
}

// Months split into years and months, 14 giving 1 year 2 months, and each calendar part carries
// its own sign. Hours are never folded into days, so 100 hours stay 100:00:00. A zero time part is
// left out unless everything is zero, and the fraction drops trailing zeros: half a second prints
// as .5.
TEST(DisplayTest, IntervalTexts) {
  constexpr int64_t kSecond = 1000000000;
  struct Case {
    int64_t months, days, nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, 0, "00:00:00"},
      {14, 3, (4 * 3600 + 5 * 60 + 6) * kSecond + kSecond / 2, "1 year 2 months 3 days 04:05:06.5"},
      {1, 1, 0, "1 month 1 day"},
      {-13, -1, 0, "-1 year -1 month -1 day"},
      {0, -2, -(10 * 3600 + 30 * 60) * kSecond, "-2 days -10:30:00"},
      {0, 0, 100 * 3600 * kSecond, "100:00:00"},
      {0, 0, 1000, "00:00:00.000001"},
      {0, 0, -1, "-00:00:00.000000001"},
      {24, 0, 0, "2 years"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_interval(c.months, c.days, c.nanos), c.text);
}

TEST(RecordBatchTest, ValidatingConstructor) {
  auto s = schema({field("a", int32(), false), field("b", utf8())});
  auto ok = RecordBatch::make(s, {i32({1, 2}), str({"x", std::nullopt})});
  EXPECT_EQ(ok->num_rows(), 2);
  // The four rejected batches each break one rule: column count, equal lengths, no nulls in a
  // non-null field, and matching column types.
  EXPECT_THROW(RecordBatch::make(s, {i32({1, 2})}), base::Error);
  EXPECT_THROW(RecordBatch::make(s, {i32({1, 2}), str({"x"})}), base::Error);
  EXPECT_THROW(RecordBatch::make(s, {i32({1, std::nullopt}), str({"x", "y"})}), base::Error);
  EXPECT_THROW(RecordBatch::make(s, {str({"x", "y"}), str({"x", "y"})}), base::Error);
  // The same call was already required to throw above, so this block only inspects the error. It
  // must carry both the readable text and an ArrowError that callers can find by type.
  try {
    RecordBatch::make(s, {i32({1, std::nullopt}), str({"x", "y"})});
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Invalid argument error: Column 'a' is declared as non-nullable but contains null values");
    EXPECT_NE(e.find<ArrowError>(), nullptr);
  }
  // With no columns there is nothing to take a row count from, so it is passed explicitly, and
  // slicing has to carry it along.
  auto empty = RecordBatch::make(schema({}), {}, 5);
  EXPECT_EQ(empty->num_rows(), 5);
  EXPECT_EQ(empty->slice(1, 3)->num_rows(), 3);
  EXPECT_GT(ok->memory_size(), 0);
}

}  // namespace
}  // namespace arrow

namespace arrow {
namespace {

TEST(SchemaTest, DebugTextShowsMetadata) {
  auto s = schema({field("a", int32(), false, {{"iceberg.id", "1"}})}, {{"k", "v"}});
  EXPECT_EQ(s->debug_string(),
            "Schema { fields: [Field { name: \"a\", data_type: Int32, nullable: false, metadata: {\"iceberg.id\": "
            "\"1\"} }], metadata: {\"k\": \"v\"} }");
  // Passing true selects the indented form, where a field sits on its own line eight spaces in.
  EXPECT_NE(s->debug_string(true).find("\n        Field { name: \"a\""), std::string::npos);
  EXPECT_NE(s->debug_string(), schema({field("a", int32(), false)}, {{"k", "v"}})->debug_string());
  EXPECT_EQ(s->index_of("a"), 0);
  try {
    s->index_of("zz");
    // Reached only if the lookup of an unknown name returned. The message must list the valid
    // names.
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Schema error: Unable to get field named \"zz\". Valid fields: [\"a\"]");
  }
}

}  // namespace
}  // namespace arrow
