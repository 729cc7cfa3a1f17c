// The subscribe_events call: argument readers, defaults and refusals.

#include <gtest/gtest.h>

#include "core/sql/subscribe_table_function.h"
#include "core/table/read/subscribe.h"
#include "platform/base/error.h"
#include "platform/engine/common/error.h"

namespace {

using namespace vedirivire::core;
using engine::ExprPtr;
using engine::ScalarValue;
using sql::SubscribeEventsFunc;
using sql::SubscribeEventsProvider;


// Calls the function and returns the engine's bare message, so the tests below compare text
// without the planning prefix, which is checked here. An accepted call records a failure and
// returns an empty string, which also fails the prefix and substring checks of the callers.
std::string plan_error(const std::vector<ExprPtr>& args) {
  try {
    SubscribeEventsFunc().call(args);
  } catch (const base::Error& e) {
    // The engine's own error is looked up from the caught base::Error; its kind and message are
    // read from there, not from what().
    const auto* engine_error = engine::find_engine_error(e);
    EXPECT_NE(engine_error, nullptr);
    // EXPECT_NE records a failure but does not stop the function, so this test keeps a null
    // pointer from being dereferenced; what() is returned instead.
    if (engine_error) {
      EXPECT_EQ(engine_error->kind(), engine::EngineError::Kind::Plan);
      // With a start position of 0, rfind can match only at the beginning, so a result of 0 means
      // "starts with".
      EXPECT_EQ(engine_error->display().rfind("Error during planning: ", 0), 0u);
      return engine_error->message();
    }
    return e.what();
  }
  ADD_FAILURE() << "call accepted";
  return {};
}

// A cast to a reference throws std::bad_cast for another provider type instead of giving null. The
// reference lives only as long as the provider, so callers keep the shared pointer in a local.
const SubscribeEventsProvider& provider(const std::shared_ptr<engine::TableProvider>& p) {
  return dynamic_cast<const SubscribeEventsProvider&>(*p);
}

TEST(SubscribeEvents, ReadersAcceptOnlyTheirLiterals) {
  using sql::subscribe_table_function::expect_integer_literal;
  using sql::subscribe_table_function::expect_string_literal;
  EXPECT_EQ(expect_string_literal(*engine::lit(std::string("t"))), "t");
  EXPECT_EQ(expect_integer_literal(*engine::lit(ScalarValue::int32(-5))), -5);
  // This value needs 41 bits, so a reader that narrowed to 32 bits would fail here.
  EXPECT_EQ(expect_integer_literal(*engine::lit(ScalarValue::int64(1LL << 40))), 1LL << 40);
  // Above the int32 maximum of 2147483647: the value must be widened as unsigned, or it would come
  // out as -294967296.
  EXPECT_EQ(expect_integer_literal(*engine::lit(ScalarValue::uint32(4000000000U))), 4000000000LL);
  // The reader keeps the 64 bits and reads them as signed, so the largest uint64 becomes -1 with
  // no error. Refusing it is left to the call's check for negative counts.
  EXPECT_EQ(expect_integer_literal(*engine::lit(ScalarValue::uint64(~0ULL))), -1);

  // Binary is refused even when its bytes are readable text, and a null string is refused although
  // its type is right.
  const std::vector<ExprPtr> not_strings = {engine::col("t"), engine::lit(ScalarValue::utf8(std::nullopt)),
                                            engine::lit(std::int64_t{1}), engine::lit(ScalarValue::binary("t"))};
  for (const auto& e : not_strings) {
    EXPECT_THROW(expect_string_literal(*e), base::Error) << e->to_string();
  }
  // The type decides, not the value: 1 as an int8 or uint16 is refused though it would fit, and so
  // are a null int64 and digits in a string.
  const std::vector<ExprPtr> not_integers = {
      engine::lit(ScalarValue::int8(1)),          engine::lit(ScalarValue::int16(1)),   engine::lit(ScalarValue::uint8(1)),
      engine::lit(ScalarValue::uint16(1)),        engine::lit(ScalarValue::float64(2.5)), engine::lit(ScalarValue::int64(std::nullopt)),
      engine::lit(std::string("5")),      engine::col("x")};
  for (const auto& e : not_integers) {
    EXPECT_THROW(expect_integer_literal(*e), base::Error) << e->to_string();
  }
}

TEST(SubscribeEvents, CallDefaultsAndArgumentOrder) {
  auto t = engine::lit(std::string("events"));
  auto f = engine::lit(std::string("rows > 1"));
  auto m = engine::lit(std::int64_t{7});
  auto w = engine::lit(std::int64_t{250});
  struct Case {
    std::vector<ExprPtr> args;
    std::string filter;
    std::int64_t max_events;
    std::int64_t timeout_ms;
  };
  // Each row adds one argument in the order table, filter, max_events, timeout_ms. The values 7
  // and 250 differ from each other and from the defaults 100 and 1000, so swapped positions would
  // show.
  const std::vector<Case> cases = {
      {{t}, "", 100, 1000},
      {{t, f}, "rows > 1", 100, 1000},
      {{t, f, m}, "rows > 1", 7, 1000},
      {{t, f, m, w}, "rows > 1", 7, 250},
      // A fifth argument is never examined, even an invalid one.
      {{t, f, m, w, engine::col("anything")}, "rows > 1", 7, 250},
  };
  for (const auto& c : cases) {
    auto p = SubscribeEventsFunc().call(c.args);
    EXPECT_EQ(provider(p).table(), "events");
    EXPECT_EQ(provider(p).filter(), c.filter);
    EXPECT_EQ(provider(p).max_events(), c.max_events);
    EXPECT_EQ(provider(p).timeout_ms(), c.timeout_ms);
  }
  auto p = SubscribeEventsFunc().call({t});
  EXPECT_EQ(provider(p).debug_string(),
            "SubscribeEventsProvider { table: \"events\", filter: \"\", max_events: 100, timeout_ms: 1000 }");
  EXPECT_EQ(SubscribeEventsFunc().debug_string(), "SubscribeEventsFunc");
  auto schema = p->schema();
  ASSERT_EQ(schema->num_fields(), 2);
  EXPECT_EQ(schema->field(0)->name(), "event_type");
  EXPECT_EQ(schema->field(1)->name(), "rows");
  EXPECT_FALSE(schema->field(0)->nullable());
  EXPECT_FALSE(schema->field(1)->nullable());
}

TEST(SubscribeEvents, CallRefusals) {
  auto t = engine::lit(std::string("events"));
  EXPECT_EQ(plan_error({}), "subscribe_events requires a table name");
  EXPECT_EQ(plan_error({engine::col("events")}).rfind("expected a string literal, got ", 0), 0u);
  EXPECT_EQ(plan_error({engine::lit(ScalarValue::utf8(std::nullopt))}).rfind("expected a string literal, got ", 0), 0u);
  EXPECT_EQ(plan_error({engine::lit(std::int64_t{3})}).rfind("expected a string literal, got ", 0), 0u);
  EXPECT_EQ(plan_error({t, engine::lit(std::int64_t{3})}).rfind("expected a string literal, got ", 0), 0u);
  // The filter is a valid empty string, so the refusal can come only from the third argument.
  EXPECT_EQ(plan_error({t, engine::lit(std::string("")), engine::lit(ScalarValue::float64(2.5))})
                .rfind("expected an integer literal, got ", 0),
            0u);
  EXPECT_EQ(plan_error({t, engine::lit(std::string("")), engine::lit(std::string("5"))})
                .rfind("expected an integer literal, got ", 0),
            0u);
  // The first failure is the one reported.
  EXPECT_EQ(plan_error({engine::col("x"), engine::col("y")}).rfind("expected a string literal, got ", 0), 0u);
  // Negative counts would wrap into unbounded waits.
  EXPECT_NE(plan_error({t, engine::lit(std::string("")), engine::lit(std::int64_t{1}), engine::lit(std::int64_t{-1})})
                .find("timeout_ms must not be negative"),
            std::string::npos);
  // The all-ones uint64 is read as -1 and so is caught as negative.
  EXPECT_NE(plan_error({t, engine::lit(std::string("")), engine::lit(ScalarValue::uint64(~0ULL))})
                .find("max_events must not be negative"),
            std::string::npos);
}

TEST(SubscribeEvents, LargeTimeoutIsClamped) {
  auto t = engine::lit(std::string("events"));
  auto e = engine::lit(std::string(""));
  auto m = engine::lit(std::int64_t{1});
  // A timeout that is too large is lowered to the limit, unlike a negative one, which is refused.
  auto huge = SubscribeEventsFunc().call({t, e, m, engine::lit(std::int64_t{INT64_MAX})});
  EXPECT_EQ(provider(huge).timeout_ms(), table::subscribe::kMaxTimeoutMs);
  auto at_limit = SubscribeEventsFunc().call({t, e, m, engine::lit(table::subscribe::kMaxTimeoutMs)});
  EXPECT_EQ(provider(at_limit).timeout_ms(), table::subscribe::kMaxTimeoutMs);
}

}  // namespace
