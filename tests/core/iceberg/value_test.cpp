/*
 * Checks the conversion between the raw bytes of column bounds and typed manifest values, and the
 * conversion of Avro partition values to JSON. Bounds are decoded from a table of types and bytes,
 * then typed values are encoded and decoded again to show that nothing is lost. Input that doesn't
 * fit its type gives null or a fallback value, not an error.
 */
#include "core/iceberg/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/avro/value.h"
#include "platform/json/json.h"

namespace vedirivire::core::iceberg::value {
namespace {

using V = metadata::ManifestValue;

// Builds a string from numeric bytes, zeros included, which would cut short a string made from a
// plain literal.
std::string b(std::initializer_list<int> bytes) {
  std::string out;
  for (int x : bytes) out += static_cast<char>(x);
  return out;
}

TEST(IcebergValues, BoundsByType) {
  struct Case {
    ::json::Value type;
    std::string bytes;
    V want;
  };
  // Numbers are little-endian: 1, 0, 0, 0 is 1. Too few bytes give null, while extra ones are
  // ignored, as in the five-byte date. Strings that are not UTF-8 come back as base64, so ff fe
  // becomes "//4=". With an unusable type such as {"type":5}, the four bytes are read as an
  // integer and widened to int64.
  const Case cases[] = {
      {::json::Value("int"), b({1, 0, 0, 0}), V::int32(1)},
      {::json::Value("int"), b({1, 0}), V::null()},
      {::json::Value("date"), b({0xff, 0xff, 0xff, 0xff, 9}), V::int32(-1)},
      {::json::Value("long"), b({1, 0, 0, 0}), V::null()},
      {::json::Value("timestamptz"), b({2, 0, 0, 0, 0, 0, 0, 0}), V::int64(2)},
      {::json::Value("float"), b({0, 0, 0x80, 0x3f}), V::float32(1.0f)},
      {::json::Value("double"), b({0, 0, 0, 0, 0, 0, 0, 0x40}), V::float64(2.0)},
      {::json::parse(R"({"type":"double"})"), b({0, 0, 0, 0, 0, 0, 0, 0x40}), V::float64(2.0)},
      {::json::Value("boolean"), b({2}), V::boolean(true)},
      {::json::Value("boolean"), "", V::null()},
      {::json::Value("string"), "abc", V::string("abc")},
      {::json::Value("string"), b({0xff, 0xfe}), V::string("//4=")},
      {::json::Value("uuid"), std::string(16, '\xff'), V::string("/////////////////////w==")},
      {::json::Value("time"), b({5, 0, 0, 0, 0, 0, 0, 0}), V::int64(5)},
      {::json::Value("decimal(9,2)"), b({0xfe, 0xff, 0xff, 0xff}), V::int64(-2)},
      {::json::Value("decimal(9,2)"), b({1, 2, 3, 4, 5}), V::string(b({1, 2, 3, 4, 5}))},
      {::json::parse(R"({"type":5})"), b({1, 0, 0, 0}), V::int64(1)},
      {::json::Value(5), "", V::string("")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bound_from_bytes(c.type, c.bytes), c.want) << ::json::to_compact(c.type);
  }
  // Without a type, four bytes are read as a signed number and widened, so all ones give -1 and
  // not 4294967295.
  EXPECT_EQ(decode_bound(b({0xff, 0xff, 0xff, 0xff})), V::int64(-1));
  for (const V& v :
       {V::int32(-7), V::int64(1), V::float32(-2.5f), V::float64(1e300), V::boolean(false), V::string("é")}) {
    auto bytes = bound_to_bytes(v);
    ASSERT_TRUE(bytes);
    // The bytes don't say what they hold, so the type name for decoding is taken from the value's
    // kind.
    const char* type = v.kind() == V::Kind::Int32     ? "int"
                       : v.kind() == V::Kind::Int64   ? "long"
                       : v.kind() == V::Kind::Float32 ? "float"
                       : v.kind() == V::Kind::Float64 ? "double"
                       : v.kind() == V::Kind::Boolean ? "boolean"
                                                      : "string";
    EXPECT_EQ(bound_from_bytes(::json::Value(type), *bytes), v) << type;
  }
  EXPECT_EQ(bound_to_bytes(V::string("")), std::string());
  // Null has no byte form, so no bytes are returned at all.
  EXPECT_FALSE(bound_to_bytes(V::null()));
}

TEST(IcebergValues, PartitionDatumsAsJson) {
  using A = avro::Value;
  EXPECT_EQ(avro_to_json(A::union_of(1, A::int64(7))), ::json::Value(7));
  // Unions are unwrapped at every depth, not just the outermost.
  EXPECT_EQ(avro_to_json(A::union_of(1, A::union_of(1, A::string("x")))), ::json::Value("x"));
  EXPECT_EQ(avro_to_json(A::union_of(0, A::null())), ::json::Value());
  // JSON has no NaN or infinity, so both become null.
  EXPECT_EQ(avro_to_json(A::float32(std::numeric_limits<float>::quiet_NaN())), ::json::Value());
  EXPECT_EQ(avro_to_json(A::float64(-INFINITY)), ::json::Value());
  // 1.5 is exact in both float and double, so widening it leaves an equal number.
  EXPECT_EQ(avro_to_json(A::float32(1.5f)), ::json::Value(1.5));
  EXPECT_EQ(avro_to_json(A::boolean(true)), ::json::Value(true));
  // An array gives null, even though its element alone could be converted.
  EXPECT_EQ(avro_to_json(A::array({A::int32(1)})), ::json::Value());
}

}  // namespace
}  // namespace vedirivire::core::iceberg::value
