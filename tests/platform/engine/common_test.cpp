/*
 * Checks the engine's common value, configuration, memory, error and schema types, together with
 * the sort, boolean and LIKE kernels, by comparing their results with literal answers or with a
 * simpler computation of the same answer. The tests share no mutable state and need no order among
 * themselves, since each builds its own inputs. Refusals surface as base::Error, and tests that
 * care about the kind or bare message unwrap it with find_engine_error. The schema tests go
 * through two helpers, one that builds a schema from name pairs and one that turns a throwing call
 * into its message, so that an empty string stands for success.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/display.h"
#include "platform/engine/common/config.h"
#include "platform/engine/common/dfschema.h"
#include "platform/engine/common/error.h"
#include "platform/engine/common/memory_pool.h"
#include "platform/engine/common/scalar.h"
#include "platform/engine/physical/kernels.h"

namespace engine {
namespace {

// A value is spread into an array and read back from each slot. Comparing type as well as content
// matters because ScalarValue equality includes the type, and the null entries pass because two
// nulls of one type count as equal here.
TEST(ScalarValue, RoundTripsThroughArraysForEveryKindOfType) {
  arrow::Int32Builder ib;
  ib.append_values(std::vector<int32_t>{1, 2, 3});
  auto list_value = ScalarValue::list(arrow::list(arrow::int32()), ib.finish());
  arrow::Int32Builder fb;
  fb.append_values(std::vector<int32_t>{7, 8});
  // The child array holds exactly two items, the declared width of the fixed-size list, so it
  // makes one list value.
  auto fixed_value = ScalarValue::list(arrow::fixed_size_list(arrow::int32(), 2), fb.finish());
  // The binary entry gives its length, 2, explicitly: built from the bare literal, the string
  // would stop at the leading zero byte and be empty. The last two entries are typed nulls, one
  // nested and one flat.
  std::vector<ScalarValue> values = {
      ScalarValue::boolean(true),
      ScalarValue::int8(-3),
      ScalarValue::uint64(UINT64_MAX),
      ScalarValue::float32(1.5f),
      ScalarValue::float64(-0.25),
      ScalarValue::utf8("héllo"),
      ScalarValue::binary(std::string("\0\1", 2)),
      ScalarValue::date32(19000),
      ScalarValue::decimal128(-12345, 10, 2),
      ScalarValue::timestamp(1700000000000000, arrow::TimeUnit::Microsecond, "UTC"),
      list_value,
      fixed_value,
      ScalarValue::null_of(arrow::list(arrow::utf8())),
      ScalarValue::int64(std::nullopt),
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.debug_string());
    // Three copies rather than one, so that reads at indexes past 0 are covered too. The length
    // check is an ASSERT because the loop below indexes up to 2.
    auto arr = v.to_array(3);
    ASSERT_EQ(arr->length(), 3);
    EXPECT_TRUE(arr->type()->equals(*v.data_type()));
    for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(ScalarValue::from_array(*arr, i), v);
  }
  EXPECT_EQ(list_value.to_string(), "[1, 2, 3]");
  // The unscaled integer is -12345 and the scale 2, so the point goes two digits from the right:
  // -123.45.
  EXPECT_EQ(ScalarValue::decimal128(-12345, 10, 2).to_string(), "-123.45");
  EXPECT_EQ(ScalarValue::int64(1).debug_string(), "Int64(1)");
  EXPECT_EQ(ScalarValue::utf8("a").debug_string(), "Utf8(\"a\")");
}

// The text of a value is the one its array shows, whichever way it is made.
TEST(ScalarValue, TextIsTheTextOfItsArray) {
  // The integers sit at the ends of their ranges, where negating a minimum or narrowing a maximum
  // would go wrong. The floats cover negative zero, a large exponent, NaN and negative infinity,
  // and 0.1 appears in both widths because each width has its own shortest text.
  std::vector<ScalarValue> values = {
      ScalarValue::boolean(true),        ScalarValue::boolean(false),   ScalarValue::int8(-128),
      ScalarValue::int16(-32768),        ScalarValue::int32(INT32_MIN), ScalarValue::int64(INT64_MIN),
      ScalarValue::int64(0),             ScalarValue::uint8(255),       ScalarValue::uint16(65535),
      ScalarValue::uint32(UINT32_MAX),   ScalarValue::uint64(UINT64_MAX), ScalarValue::float64(0.1),
      ScalarValue::float64(1.0),         ScalarValue::float64(-0.0),    ScalarValue::float64(1e300),
      ScalarValue::float64(std::nan("")), ScalarValue::float64(-1.0 / 0.0), ScalarValue::float32(0.1f),
      ScalarValue::int32(std::nullopt),  ScalarValue::date32(19000),
  };
  for (const auto& v : values) {
    // A null has its expected text written out here instead of being passed to format_value. The
    // debug form wraps the same text in the type name, so the null Int32 is expected as
    // Int32(NULL).
    std::string shown = v.is_null() ? "NULL" : arrow::format_value(*v.to_array(1), 0);
    EXPECT_EQ(v.to_string(), shown);
    EXPECT_EQ(v.debug_string(), v.data_type()->to_string() + "(" + shown + ")");
  }
}

// compare gives -1 or 1 behind an optional, hence the dereference. A null orders below even a
// negative number. The second argument of cast_to picks what unreadable text does: false yields a
// null, true throws.
TEST(ScalarValue, OrdersNullsFirstAndCastsStrictly) {
  EXPECT_EQ(*ScalarValue::int64(1).compare(ScalarValue::int64(2)), -1);
  EXPECT_EQ(*ScalarValue::int64(std::nullopt).compare(ScalarValue::int64(-5)), -1);
  EXPECT_EQ(*ScalarValue::utf8("b").compare(ScalarValue::utf8("a")), 1);
  EXPECT_FALSE(ScalarValue::int64(1) == ScalarValue::int32(1));  // type takes part in equality
  EXPECT_EQ(ScalarValue::utf8("42").cast_to(arrow::int32()), ScalarValue::int32(42));
  EXPECT_TRUE(ScalarValue::utf8("x").cast_to(arrow::int32(), false).is_null());
  EXPECT_THROW(ScalarValue::utf8("x").cast_to(arrow::int32(), true), base::Error);
}

// A minimal extension with one integer setting. It sees keys without their prefix: setting
// "my.level" on the ConfigOptions arrives in set as "level", and the "level" listed by entries
// comes back out as "my.level".
struct MyOptions final : ConfigExtension {
  static constexpr std::string_view kPrefix = "my";
  int level = 1;
  std::string_view prefix() const override { return kPrefix; }
  void set(std::string_view key, std::string_view value) override {
    if (key != "level") config_err("unknown key {}", key);
    level = std::stoi(std::string(value));
  }
  std::vector<ConfigEntry> entries() const override { return {{"level", std::to_string(level), ""}}; }
  // Returns a separate object holding the current level, so a copied configuration can have an
  // extension of its own with the value already set.
  std::unique_ptr<ConfigExtension> clone() const override { return std::make_unique<MyOptions>(*this); }
};

TEST(Config, DefaultsKeysAndExtensions) {
  ConfigOptions c;
  EXPECT_GE(c.execution.target_partitions, 1u);
  EXPECT_EQ(c.execution.batch_size, 8192u);
  EXPECT_EQ(c.catalog.default_catalog, "datafusion");
  EXPECT_EQ(c.catalog.default_schema, "public");
  c.set("datafusion.execution.batch_size", "100");
  EXPECT_EQ(c.execution.batch_size, 100u);
  EXPECT_THROW(c.set("datafusion.execution.batch_size", "many"), base::Error);
  // Past what a signed row count holds: refused, the setting kept.
  for (const char* v : {"0", "2147483649", "18446744073709551615"}) {
    EXPECT_THROW(c.set("datafusion.execution.batch_size", v), base::Error) << v;
  }
  EXPECT_EQ(c.execution.batch_size, 100u);
  // The limit is inclusive: 2147483648, which is 2 to the power 31, is accepted, while one more
  // was refused in the loop above.
  c.set("datafusion.execution.batch_size", "2147483648");
  EXPECT_EQ(c.execution.batch_size, 2147483648u);
  c.set("datafusion.execution.batch_size", "100");
  EXPECT_THROW(c.set("datafusion.nope", "1"), base::Error);
  // Partitions are bounded by what the machine can run: each may hold a thread.
  c.set("datafusion.execution.target_partitions", "256");
  EXPECT_EQ(c.execution.target_partitions, 256u);
  for (const char* v : {"100000", "18446744073709551615"}) {
    EXPECT_THROW(c.set("datafusion.execution.target_partitions", v), base::Error) << v;
  }
  // Still 256 after both refusals, so a rejected value must not be stored before it is checked.
  EXPECT_EQ(c.execution.target_partitions, 256u);

  // The extension has to be registered before its key is set, because a key whose prefix belongs
  // to no extension is a Configuration error, as "other.x" shows below.
  c.add_extension(std::make_unique<MyOptions>());
  c.set("my.level", "5");
  // Copied after the level was changed, so finding 5 in the copy, and not the default 1, shows
  // that the extension's state travels with the options.
  ConfigOptions copy = c;
  ASSERT_NE(copy.extension<MyOptions>(), nullptr);
  EXPECT_EQ(copy.extension<MyOptions>()->level, 5);
  bool found = false;
  for (const auto& e : copy.entries()) found = found || (e.key == "my.level" && e.value == "5");
  EXPECT_TRUE(found);
  try {
    c.set("other.x", "1");
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(find_engine_error(e)->kind(), EngineError::Kind::Configuration);
  }
}

// The limit is 100 bytes shared by both reservations. With 60 held by a, b's request for 50 would
// make 110 and is refused; 40 then fits exactly, which also shows that the refused request left
// nothing reserved.
TEST(MemoryPool, RefusesGrowthPastTheLimitAndFreesOnDrop) {
  auto pool = std::make_shared<GreedyMemoryPool>(100);
  {
    MemoryReservation a(pool, "a");
    a.try_grow(60);
    MemoryReservation b(pool, "b");
    try {
      b.try_grow(50);
      FAIL();
    } catch (const base::Error& e) {
      EXPECT_EQ(find_engine_error(e)->kind(), EngineError::Kind::ResourcesExhausted);
      // rfind with position 0 can match only at the start, so this is a prefix test and leaves the
      // rest of the message free to vary.
      EXPECT_EQ(std::string(e.what()).rfind("Resources exhausted: Failed to allocate additional 50 bytes for b", 0),
                0u);
    }
    b.try_grow(40);
    EXPECT_EQ(pool->reserved(), 100u);
    // Resizing sets the total and does not add to it: a drops from 60 to 10, and with b's 40 the
    // pool holds 50. Leaving the block destroys both reservations, which must bring the pool back
    // to 0.
    a.try_resize(10);
    EXPECT_EQ(pool->reserved(), 50u);
  }
  EXPECT_EQ(pool->reserved(), 0u);
}

TEST(EngineError, DisplaysWithTheKindPrefix) {
  struct C {
    EngineError::Kind kind;
    const char* text;
  };
  for (const auto& c :
       {C{EngineError::Kind::Plan, "Error during planning: m"}, C{EngineError::Kind::Execution, "Execution error: m"},
        C{EngineError::Kind::Internal, "Internal error: m"},
        C{EngineError::Kind::NotImplemented, "This feature is not implemented: m"},
        C{EngineError::Kind::Arrow, "Arrow error: m"}, C{EngineError::Kind::External, "External error: m"},
        C{EngineError::Kind::Sql, "SQL error: m"}}) {
    EXPECT_EQ(EngineError(c.kind, "m").display(), c.text);
  }
}

// A schema's fields as (qualifier, name) pairs, all Int64.
DFSchemaPtr schema_of(const std::vector<std::pair<std::optional<std::string>, std::string>>& fields) {
  std::vector<DFField> out;
  for (const auto& [q, n] : fields) out.push_back({q, arrow::field(n, arrow::int64())});
  // The name checks run while the schema is built, so a clash throws from here and callers can
  // test for it by wrapping a plain call to this helper.
  return std::make_shared<DFSchema>(std::move(out));
}

// Runs f and returns the message of the base::Error it throws, or an empty string if it returns
// normally. An engine error gives its message without the kind prefix; another base::Error gives
// its what() text. Exceptions of other types pass through and fail the test.
std::string schema_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    const auto* engine_error = find_engine_error(e);
    return engine_error ? engine_error->message() : std::string(e.what());
  }
  return "";
}

TEST(DFSchema, RefusesClashingNamesWithTheFirstClashsMessage) {
  using F = std::vector<std::pair<std::optional<std::string>, std::string>>;
  struct C {
    F fields;
    std::string error;  // empty: accepted
  };
  const std::optional<std::string> none;
  // One name may appear under different qualifiers, but an unqualified field clashes with a
  // qualified one of the same name in either order. Qualifiers are compared whole at this stage:
  // in the last case "s.t" and "t" coexist, and it is the third field, repeating "s.t", that is
  // refused.
  const C cases[] = {
      {{{"t", "a"}, {"u", "a"}, {none, "b"}}, ""},
      {{{"t", "a"}, {"t", "a"}}, "Schema contains duplicate qualified field name t.a"},
      {{{none, "a"}, {none, "a"}}, "Schema contains duplicate unqualified field name a"},
      {{{"t", "a"}, {none, "a"}},
       "Schema contains qualified field name t.a and unqualified field name a which would be ambiguous"},
      {{{none, "a"}, {"t", "a"}},
       "Schema contains qualified field name t.a and unqualified field name a which would be ambiguous"},
      // The earliest field the third clashes with names the message.
      {{{"t", "a"}, {"u", "a"}, {none, "a"}, {none, "a"}},
       "Schema contains qualified field name t.a and unqualified field name a which would be ambiguous"},
      {{{"s.t", "a"}, {"t", "a"}, {"s.t", "a"}}, "Schema contains duplicate qualified field name s.t.a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schema_error([&] { schema_of(c.fields); }), c.error) << c.error;
  }
}

TEST(DFSchema, FindsColumnsByQualifierSuffixAndRefusesAmbiguity) {
  const std::optional<std::string> none;
  auto s = schema_of({{"c.s.t", "a"}, {"u", "a"}, {"c.s.t", "b"}, {none, "z"}, {"x.t", "b"}});
  struct C {
    Column column;
    std::optional<size_t> index;
    std::string error;
  };
  // A reference's qualifier may be the whole of a field's qualifier or its trailing dot-separated
  // parts, so "t" finds "c.s.t" but ".t" finds nothing. "t.b" fits both fields 2 and 4 and is
  // refused, and "t.z" finds nothing because z has no qualifier. A plain miss is an empty result,
  // not an error.
  const C cases[] = {
      {Column("c.s.t", "a"), 0, ""},
      {Column("s.t", "a"), 0, ""},
      {Column("t", "a"), 0, ""},
      {Column(".t", "a"), std::nullopt, ""},
      {Column("u", "a"), 1, ""},
      {Column("s.t", "b"), 2, ""},
      {Column("x.t", "b"), 4, ""},
      {Column("t", "b"), std::nullopt, "Schema contains duplicate qualified field name t.b"},
      {Column::from_name("a"), std::nullopt, "Ambiguous reference to unqualified field a"},
      {Column::from_name("z"), 3, ""},
      {Column("t", "z"), std::nullopt, ""},
      {Column::from_name("missing"), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column.flat_name());
    // Stays empty when the lookup throws, which is why the rows that expect an error also expect
    // no index.
    std::optional<size_t> got;
    EXPECT_EQ(schema_error([&] { got = s->index_of_column(c.column); }), c.error);
    EXPECT_EQ(got, c.index);
  }
  // The checked lookup turns a miss into an error that lists the fields in schema order.
  EXPECT_EQ(schema_error([&] { s->index_of_column_checked(Column("t", "q")); }),
            "No field named t.q. Valid fields are c.s.t.a, u.a, c.s.t.b, z, x.t.b.");
  // A copy and a joined schema answer from their own fields.
  DFSchema copy = *s;
  EXPECT_EQ(copy.index_of_column(Column("x.t", "b")), 4u);
  // The left side's fields come first, so k is at 0 and each field of s moves up by one: "x.t.b"
  // goes from 4 to 5.
  auto joined = schema_of({{"v", "k"}})->join(*s);
  EXPECT_EQ(joined->index_of_column(Column("x.t", "b")), 5u);
  EXPECT_EQ(joined->index_of_column(Column::from_name("k")), 0u);
  EXPECT_FALSE(DFSchema().index_of_column(Column::from_name("k")));
}

// Wide schemas and long chains of joins: every field of the same name under its
// own qualifier, as the inputs of FROM (SELECT 1) t0, (SELECT 1) t1, ... are.
TEST(DFSchema, WideSchemasAndLongJoinChainsBuildAndResolve) {
  std::vector<std::pair<std::optional<std::string>, std::string>> wide;
  for (size_t i = 0; i < kMaxSchemaFields; ++i) wide.emplace_back("t", "c" + std::to_string(i));
  auto s = schema_of(wide);
  for (size_t i = 0; i < kMaxSchemaFields; ++i) {
    // ASSERT stops at the first wrong index, where EXPECT could report a failure for each of the
    // many columns.
    ASSERT_EQ(s->index_of_column(Column::from_name("c" + std::to_string(i))), i);
  }
  // The schema just built had exactly the permitted number of fields; this one more takes it past
  // the limit.
  wide.emplace_back("t", "extra");
  EXPECT_EQ(schema_error([&] { schema_of(wide); }),
            fmt::format("{} columns: more than the {} columns that one table, file or query result may have",
                        kMaxSchemaFields + 1, kMaxSchemaFields));
  DFSchemaPtr chain = schema_of({{"t0", "v"}});
  // Adds t1 to t2999 to the starting t0, giving 3000 fields named v. The qualifier alone tells
  // them apart, so the bare name must be ambiguous.
  for (size_t i = 1; i < 3000; ++i) chain = chain->join(*schema_of({{"t" + std::to_string(i), "v"}}));
  EXPECT_EQ(chain->size(), 3000u);
  EXPECT_EQ(chain->index_of_column(Column("t2999", "v")), 2999u);
  EXPECT_EQ(schema_error([&] { chain->index_of_column(Column::from_name("v")); }),
            "Ambiguous reference to unqualified field v");
}

TEST(Kernels, SortKeysOrderNullsAndDirections) {
  arrow::Int32Builder a;
  a.append(3);
  a.append_null();
  a.append(-1);
  a.append(3);
  arrow::StringBuilder s;
  s.append("b");
  s.append("a");
  s.append("z");
  s.append("a");
  arrow::ArrayVector cols = {a.finish(), s.finish()};
  // Each pair reads as descending, then nulls first. Ascending with nulls last gives row 2 (-1),
  // then the two 3s split by the second key, row 3 ("a") before row 0 ("b"), then the null in row
  // 1. The next call reverses all of this.
  EXPECT_EQ(kernels::sort_indices(cols, {{false, false}, {false, false}}), (std::vector<int64_t>{2, 3, 0, 1}));
  EXPECT_EQ(kernels::sort_indices(cols, {{true, true}, {true, false}}), (std::vector<int64_t>{1, 0, 3, 2}));
  arrow::Float64Builder f;
  for (double v : {0.5, -2.0, -0.0, 1e300, -1e-300}) f.append(v);
  // The tiny negative in row 4 must sort before the negative zero in row 2, so the order cannot
  // come from differences rounded to zero or to an integer.
  EXPECT_EQ(kernels::sort_indices({f.finish()}, {{false, false}}), (std::vector<int64_t>{1, 4, 2, 0, 3}));
}

TEST(Kernels, KleeneLogicOverSlicesWithAndWithoutNulls) {
  arrow::BooleanBuilder xb, yb, nb;
  for (int i = 0; i < 40; ++i) {
    xb.append(i % 3 == 0);
    yb.append(i % 5 < 2);
    if (i % 7 == 0) {
      nb.append_null();
    } else {
      nb.append(i % 2 == 0);
    }
  }
  auto x = xb.finish(), y = yb.finish(), nulls = nb.finish();
  // The second operand starts one row later than the first, so their bit offsets differ, and 21
  // rows do not fill whole bytes. The largest offset reaches row 11 + 1 + 21 = 33, within the 40
  // built.
  for (int64_t off : {0, 3, 8, 11}) {
    auto a = x->slice(off, 21), b = y->slice(off + 1, 21), c = nulls->slice(off, 21);
    auto land = kernels::and_kleene(*a, *b), lor = kernels::or_kleene(*a, *b), lnull = kernels::and_kleene(*a, *c);
    for (int64_t i = 0; i < 21; ++i) {
      bool va = a->as<arrow::BooleanArray>().value(i), vb = b->as<arrow::BooleanArray>().value(i);
      EXPECT_EQ(land->as<arrow::BooleanArray>().value(i), va && vb) << off << " " << i;
      EXPECT_EQ(lor->as<arrow::BooleanArray>().value(i), va || vb) << off << " " << i;
      if (c->is_null(i)) {
        // false AND NULL is false; true AND NULL is NULL.
        EXPECT_EQ(lnull->is_null(i), va) << off << " " << i;
      } else {
        EXPECT_EQ(lnull->as<arrow::BooleanArray>().value(i), va && c->as<arrow::BooleanArray>().value(i));
      }
    }
  }
}

// The pattern must cover the whole text, so "a_" does not match "abc". An underscore takes one
// character and not one byte: the "é" in "héllo" is two bytes in UTF-8. After the escape character
// a percent sign stands for itself.
TEST(Kernels, LikeMatchesWildcardsAndEscapes) {
  struct C {
    const char* text;
    const char* pattern;
    bool match;
  };
  for (const auto& c : {C{"abc", "a%", true}, C{"abc", "%c", true}, C{"abc", "a_c", true}, C{"abc", "a_", false},
                        C{"a%c", "a\\%c", true}, C{"abc", "a\\%c", false}, C{"", "%", true}, C{"héllo", "h_llo", true},
                        C{"aXbXc", "%b%c", true}, C{"mississippi", "%iss%ppi", true}}) {
    EXPECT_EQ(kernels::like_match(c.text, c.pattern, false, '\\'), c.match) << c.text << " LIKE " << c.pattern;
  }
  // The third argument makes the match ignore case; the empty optional means that no escape
  // character is in force.
  EXPECT_TRUE(kernels::like_match("ABC", "a%", true, std::nullopt));
}

// A constant pattern of pieces between '%' signs is matched piece by piece; every
// pattern and text here gives what the general matcher gives, negated too.
TEST(Kernels, LikeOfPiecesAgreesWithTheGeneralMatcher) {
  const std::vector<std::string> texts = {"",          "a",          "ab",         "ba",         "bab",
                                          "aXbXc",     "abab",       "special requests", "requests special",
                                          "mississippi", "aa",       "héllo wörld", "x%y"};
  // Neighbouring pieces may not share characters: "aa" does not match "aa%a", which needs at least
  // three, and "ab" does not match "ab%ab", though "abab" does. Doubled percent signs leave an
  // empty piece between them and must act like one.
  const std::vector<std::string> patterns = {"",     "%",      "%%",      "a",        "a%",       "%a",     "%a%",
                                             "a%b",  "a%%b",   "%a%b",    "a%b%",     "%b%a%",    "ab%ab",  "%ab%ab%",
                                             "aa%a", "a%a%a",  "%special%requests%",  "%iss%ppi", "%ss%ss%", "héllo%",
                                             "%ö%",  "x%%y",   "x%"};
  arrow::StringBuilder b;
  for (const auto& t : texts) b.append(t);
  b.append_null();
  auto text = b.finish();
  for (const auto& p : patterns) {
    arrow::StringBuilder pb;
    pb.append(p);
    // The pattern array has a single row that applies to all the text rows, so the result is as
    // long as the text array.
    auto pattern = pb.finish();
    for (bool negated : {false, true}) {
      auto got = kernels::like(*text, *pattern, negated, false, std::nullopt);
      ASSERT_EQ(got->length(), text->length());
      for (size_t i = 0; i < texts.size(); ++i) {
        auto r = static_cast<int64_t>(i);
        ASSERT_TRUE(got->is_valid(r));
        EXPECT_EQ(got->as<arrow::BooleanArray>().value(r),
                  kernels::like_match(texts[i], p, false, std::nullopt) != negated)
            << "'" << texts[i] << "' LIKE '" << p << "' negated=" << negated;
      }
      // The null text was appended last, so its row is texts.size(). It stays NULL under NOT LIKE
      // too, since negation must not turn an unknown into true.
      EXPECT_TRUE(got->is_null(static_cast<int64_t>(texts.size())));
    }
  }
}

}  // namespace
}  // namespace engine
