/*
 * Tests the conversion between dense and sparse vectors, first on the C++ type and then through
 * SQL, and the decoding of sparse vectors from raw bytes. The SQL tests read results with floats
 * and failures with error_of, matching part of the message. The decoding test builds its input
 * with cell, which writes whatever counts it is given, so that counts and content can disagree.
 */
#include "core/sql/udf/sparse.h"

#include <cmath>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "udf_fixture.h"

namespace vedirivire::core::sql::udf::sparse {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using sql::udf_test::error_of;
using sql::udf_test::floats;
using sql::udf_test::run;

TEST(SparseFunctionTest, DenseAndSparseConvert) {
  auto s = SparseVector::from_dense(std::vector<float>{0, 1.5f, 0, -2});
  EXPECT_EQ(s, (SparseVector{{1, 3}, {1.5f, -2}, 4}));
  // Negative zero equals zero and is dropped, while NaN is kept. Just the indices are compared,
  // because NaN is not equal to itself and would fail a comparison of values.
  auto nan = SparseVector::from_dense(std::vector<float>{-0.0f, NAN});
  EXPECT_EQ(nan.indices, (std::vector<std::uint32_t>{1}));
  // Indices need not be sorted: value 1 goes to position 3 and value 2 to position 0.
  EXPECT_EQ((SparseVector{{3, 0}, {1, 2}, 4}).to_dense(), (std::vector<float>{2, 0, 0, 1}));
  // For a repeated index the later value wins: position 1 holds 7, not the sum 12.
  EXPECT_EQ((SparseVector{{1, 1}, {5, 7}, 3}).to_dense(), (std::vector<float>{0, 7, 0}));
  // The second index has no value to go with it and is ignored.
  EXPECT_EQ((SparseVector{{0, 2}, {9}, 3}).to_dense(), (std::vector<float>{9, 0, 0}));
  try {
    (SparseVector{{3}, {1}, 3}).to_dense();
    // Reached only if to_dense does not throw; with dimension 3 the last valid index is 2.
    ADD_FAILURE() << "expected an error";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("sparse_to_vector: index 3 is out of range for dimension 3"));
  }
}

TEST(SparseFunctionTest, SqlRoundTrip) {
  EXPECT_THAT(floats(*run("SELECT sparse_to_vector(vector_to_sparse([0.0, 1.5, 0.0, -2.0]))")),
              ElementsAre(0, 1.5f, 0, -2));
  auto s = run("SELECT vector_to_sparse([0.0, 1.5, 0.0, -2.0])");
  ASSERT_EQ(s->type_id(), arrow::Type::Struct);
  // Integer elements are refused, not converted to floats.
  EXPECT_THAT(error_of("SELECT vector_to_sparse([1, 2])"), HasSubstr("vector_to_sparse: unsupported element type"));
  EXPECT_THAT(error_of("SELECT sparse_to_vector([1.0])"), HasSubstr("Expected StructArray for sparse vector"));
}

TEST(SparseFunctionTest, RowElementsOfAnotherTypeAreRefused) {
  struct Case {
    const char* indices;
    const char* values;
    const char* error;
  };
  // Each case gets one list's element type wrong and keeps the other right, so the error must name
  // the type expected for that list.
  const Case cases[] = {
      {"[CAST(1 AS BIGINT)]", "[CAST(1.0 AS REAL)]", "Expected UInt32Array"},
      {"[CAST(1 AS INT UNSIGNED)]", "[CAST(1.0 AS DOUBLE)]", "Expected Float32Array"},
  };
  for (const auto& c : cases) {
    std::string sql = std::string("SELECT sparse_to_vector(named_struct('indices', ") + c.indices + ", 'values', " +
                      c.values + ", 'dim', CAST(3 AS INT UNSIGNED)))";
    EXPECT_THAT(error_of(sql), HasSubstr(c.error)) << sql;
  }
  // With both element types right the same SQL shape works: 2.5 lands at index 1 of 3.
  EXPECT_THAT(floats(*run("SELECT sparse_to_vector(named_struct('indices', [CAST(1 AS INT UNSIGNED)], 'values', "
                          "[CAST(2.5 AS REAL)], 'dim', CAST(3 AS INT UNSIGNED)))")),
              ElementsAre(0, 2.5f, 0));
}

// Layout: a 64-bit vector count, then for each vector a 64-bit dimension, a 64-bit entry count and
// its entries, each a 32-bit index and a 32-bit float. The counts are written as passed, not taken
// from the lists.
std::string cell(std::uint64_t count, std::vector<std::tuple<std::uint64_t, std::uint64_t, std::vector<std::pair<std::uint32_t, float>>>> vectors) {
  std::string out;
  // Copies the value's own bytes, so the width of each field follows from the argument's type.
  auto put = [&](const auto& v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(count);
  for (const auto& [dim, nnz, entries] : vectors) {
    put(dim);
    put(nnz);
    for (const auto& [i, v] : entries) {
      put(i);
      put(v);
    }
  }
  return out;
}

TEST(SparseFunctionTest, DecodesGraphCells) {
  EXPECT_TRUE(decode_sparse_vectors("").empty());
  // Seven bytes are too few for the 8-byte count, which yields no vectors and no error.
  EXPECT_TRUE(decode_sparse_vectors(std::string(7, '\1')).empty());
  auto whole = cell(1, {{10, 2, {{3, 0.5f}, {7, 1.5f}}}});
  EXPECT_THAT(decode_sparse_vectors(whole), ElementsAre(SparseVector{{3, 7}, {0.5f, 1.5f}, 10}));
  // One entry takes 8 bytes, so this cuts off the second one. The stored count still says 2, and
  // the entry that is present is kept.
  EXPECT_THAT(decode_sparse_vectors(whole.substr(0, whole.size() - 8)), ElementsAre(SparseVector{{3}, {0.5f}, 10}));
  // Damaged counts claim far more than the bytes hold: decoded without huge reservations.
  auto damaged = cell(~0ULL, {{10, ~0ULL >> 4, {{1, 2.0f}}}});
  EXPECT_THAT(decode_sparse_vectors(damaged), ElementsAre(SparseVector{{1}, {2.0f}, 10}));
}

}  // namespace
}  // namespace vedirivire::core::sql::udf::sparse
