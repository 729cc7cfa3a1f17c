/*
 * Checks the distance kernels against slower references: a portable version, one call per row, or
 * a sum worked out in double precision. Inputs come from generators with fixed seeds, so a failure
 * repeats, and their lengths straddle the vector widths to reach the leftover elements. Kernels
 * that need special processor instructions are called only after the matching base::cpu check. The
 * later tests pin metric values, errors and device names; they also touch the compute context held
 * by gpu, which outlives a single test.
 */
#include "core/index/distance/distance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/index/gpu/gpu.h"
#include "platform/base/cpu.h"
#include "platform/base/error.h"

namespace vedirivire::core::index::distance {
namespace {

// Draws from -scale up to scale; a scale of 0 gives all zeros and n = 0 an empty vector. The
// generator is taken by reference so that successive calls give different vectors.
std::vector<float> random_vector(std::mt19937& rng, std::size_t n, float scale) {
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// The divisor is at least 1, so the error is relative for large values and absolute near zero, and
// two zeros do not divide 0 by 0. For 1000 and 1000.05 it is about 0.05 / 1000 = 5e-5, within the
// 1e-4 allowed below.
float rel_err(float a, float b) { return std::fabs(a - b) / std::max(1.0f, std::max(std::fabs(a), std::fabs(b))); }

// Lengths around the 8- and 32-lane steps, zeros and large values: the wide and the
// portable paths must agree up to float rounding.
TEST(DistanceKernels, WideAndPortablePathsAgree) {
  // Without these instructions the wide kernels could not run at all, so the test is skipped
  // rather than failed.
  if (!base::cpu::has_avx2() || !base::cpu::has_fma()) GTEST_SKIP() << "no AVX2/FMA on this machine";
  std::mt19937 rng(7);
  // For example 7 is all remainder, 33 is one 32-lane step plus one element, and 40 is a 32-lane
  // step plus an 8-lane one.
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 40u, 63u, 100u, 768u, 1001u}) {
    // The largest scale still fits a float: differences up to 2e15 square to 4e30, and 1001 of
    // them add up to about 4e33, below the limit of about 3.4e38.
    for (float scale : {0.0f, 1.0f, 1e3f, 1e15f}) {
      auto a = random_vector(rng, n, scale);
      auto b = random_vector(rng, n, scale);
      EXPECT_LE(rel_err(dot_fma(a.data(), b.data(), n), dot_portable(a.data(), b.data(), n)), 1e-4f)
          << "n=" << n << " scale=" << scale;
      EXPECT_LE(rel_err(l2_squared_fma(a.data(), b.data(), n), l2_squared_portable(a.data(), b.data(), n)), 1e-4f)
          << "n=" << n << " scale=" << scale;
    }
  }
}

// Rows measured at once give each row the very value one call gives it.
TEST(DistanceKernels, RowsAtOnceEqualOneAtATime) {
  std::mt19937 rng(11);
  for (std::size_t dim : {1u, 8u, 24u, 33u, 40u, 128u}) {
    for (std::size_t count : {0u, 1u, 5u, 8u, 16u, 37u}) {
      auto q = random_vector(rng, dim, 1.0f);
      auto rows = random_vector(rng, dim * count, count == 16 ? 1e15f : 3.0f);
      // No squared distance is negative, so a row the kernel leaves unwritten keeps its -1 and
      // fails.
      std::vector<float> out(count, -1.0f);
      l2_squared_rows(q.data(), rows.data(), count, dim, out.data());
      for (std::size_t p = 0; p < count; ++p) {
        // Equality is exact on purpose. Float sums depend on the order of adding, so the many-row
        // and single-row paths have to add in equivalent order; changing one alone can break this.
        EXPECT_EQ(out[p], l2_squared(q, std::span<const float>(rows.data() + p * dim, dim)))
            << "dim=" << dim << " row " << p;
      }
    }
  }
}

// The products of a query with many rows: each row's product (in an order of the
// kernel's own, so within rounding of one call's).
TEST(DistanceKernels, RowProductsAreEachRowsProduct) {
  std::mt19937 rng(13);
  for (std::size_t dim : {1u, 8u, 24u, 33u, 128u}) {
    for (std::size_t count : {0u, 1u, 5u, 8u, 9u, 13u, 20u}) {
      auto q = random_vector(rng, dim, 1.0f);
      auto rows = random_vector(rng, dim * count, 3.0f);
      std::vector<float> out(count, -1.0f);
      dot_rows(q.data(), rows.data(), count, dim, out.data());
      for (std::size_t p = 0; p < count; ++p) {
        // scale sums the sizes of the terms, because rounding error follows them and not the
        // result. Terms of 3 and -3 cancel to 0 but give a scale of 6, which allows an error of
        // about 6.1e-5.
        double want = 0, scale = 0;
        for (std::size_t i = 0; i < dim; ++i) {
          want += static_cast<double>(q[i]) * rows[p * dim + i];
          scale += std::abs(static_cast<double>(q[i]) * rows[p * dim + i]);
        }
        EXPECT_NEAR(out[p], want, 1e-5 * scale + 1e-6) << "dim=" << dim << " row " << p;
      }
    }
  }
}

// The coded sums: each row's squared distance from the query to what its codes stand
// for, added to what the row's sum held, for every row or the rows listed.
TEST(DistanceKernels, CodedSumsAddEachRowsDistance) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t width : {1u, 16u, 20u, 32u}) {
    // 23 is a multiple of neither 4 nor 8, so a kernel that takes rows in groups has some left
    // over.
    const std::size_t rows = 23;
    auto shifted = random_vector(rng, width, 2.0f);
    auto step = random_vector(rng, width, 0.01f);
    std::vector<std::uint8_t> codes(rows * width);
    for (auto& c : codes) c = static_cast<std::uint8_t>(byte(rng));
    auto expect = [&](std::size_t r) {
      double s = 0;
      for (std::size_t i = 0; i < width; ++i) {
        // A code stands for step * code, measured against the shifted query. With step 0.01, code
        // 200 and shifted 0.5 the difference is 1.5, which adds 2.25.
        double d = static_cast<double>(step[i]) * codes[r * width + i] - shifted[i];
        s += d * d;
      }
      return s;
    };
    // Out of order, and with both the first and the last row in it.
    const std::vector<std::uint32_t> listed = {22, 0, 7, 3, 15, 9};
    for (bool all : {true, false}) {
      // Starting from 1 shows that the kernel adds to the sums instead of overwriting them, and
      // that unlisted rows stay as they were. The sums are indexed by row number even when a list
      // is given.
      std::vector<float> sums(rows, 1.0f);
      coded_l2_squared_add(shifted.data(), step.data(), codes.data(), width, all ? nullptr : listed.data(),
                           all ? rows : listed.size(), sums.data());
      for (std::size_t r = 0; r < rows; ++r) {
        const bool counted = all || std::find(listed.begin(), listed.end(), r) != listed.end();
        const double want = 1.0 + (counted ? expect(r) : 0.0);
        EXPECT_NEAR(sums[r], want, 1e-5 * want) << "width " << width << " row " << r;
      }
    }
  }
}

// The coded products: each row's product of the weights with its codes, added to
// the sum of its place (its row, or its place in the list), for every row or the rows
// listed, whatever the count's remainder of four.
TEST(DistanceKernels, CodedProductsAddEachRowsProduct) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t width : {1u, 8u, 16u, 20u, 32u}) {
    const std::size_t rows = 23;
    auto weight = random_vector(rng, width, 0.05f);
    std::vector<std::uint8_t> codes(rows * width);
    for (auto& c : codes) c = static_cast<std::uint8_t>(byte(rng));
    auto expect = [&](std::size_t r, double& scale) {
      double s = 0;
      scale = 0;
      for (std::size_t i = 0; i < width; ++i) {
        s += static_cast<double>(weight[i]) * codes[r * width + i];
        scale += std::abs(static_cast<double>(weight[i]) * codes[r * width + i]);
      }
      return s;
    };
    // Row 9 is listed twice and must get its product in both places. Seven entries also leave a
    // remainder of three after a group of four.
    const std::vector<std::uint32_t> listed = {22, 0, 7, 3, 15, 9, 9};
    for (bool all : {true, false}) {
      const std::size_t count = all ? rows : listed.size();
      // One sum per place in the list, so it is sized by count and not by rows, unlike the sums of
      // coded_l2_squared_add.
      std::vector<float> sums(count, 1.0f);
      coded_dot_add(weight.data(), codes.data(), width, all ? nullptr : listed.data(), count, sums.data());
      for (std::size_t j = 0; j < count; ++j) {
        double scale = 0;
        // The call also fills scale through its reference, so it has to come before the tolerance
        // is formed.
        const double want = 1.0 + expect(all ? j : listed[j], scale);
        EXPECT_NEAR(sums[j], want, 1e-5 * (scale + 1)) << "width " << width << " place " << j;
      }
    }
  }
}

// The rows within a bound come out ascending, each once, whatever the count's
// remainder of eight: sums at the bound are in, NaN and larger ones out.
TEST(DistanceKernels, RowsWithinABoundAreEveryRowAtOrBelowIt) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::mt19937 rng(11);
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 31u, 550u}) {
    for (float keep : {-1.0f, 0.0f, 2.5f, 10.0f, inf}) {
      std::vector<float> sums(n);
      for (std::size_t r = 0; r < n; ++r) {
        const auto pick = rng() % 10;
        // About a tenth each are NaN, exactly the bound, and infinity; the rest run from 0 to
        // 9.99. A bound of -1 thus keeps only the values equal to it, and an infinite one keeps
        // all but NaN.
        sums[r] = pick == 0 ? nan : pick == 1 ? keep : pick == 2 ? inf : static_cast<float>(rng() % 1000) / 100.0f;
      }
      std::vector<std::uint32_t> want;
      for (std::size_t r = 0; r < n; ++r) {
        // A comparison with NaN is false, so this plain test already leaves NaN out.
        if (sums[r] <= keep) want.push_back(static_cast<std::uint32_t>(r));
      }
      // The spare slot gives data() real storage even at n = 0. The filler 12345 is larger than
      // any row number here, so a slot that is counted but not written shows up.
      std::vector<std::uint32_t> got(n + 1, 12345);
      const std::size_t count = rows_within(sums.data(), n, keep, got.data());
      got.resize(count);
      EXPECT_EQ(got, want) << "n " << n << ", keep " << keep;
    }
  }
}

// The results are whole numbers, so there is no rounding to allow for and the paths must match
// exactly.
TEST(DistanceKernels, ByteKernelsMatchPortableExactly) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t n : {0u, 1u, 9u, 31u, 32u, 33u, 64u, 100u, 1000u}) {
    std::vector<std::uint8_t> a(n), b(n);
    for (auto& x : a) x = static_cast<std::uint8_t>(byte(rng));
    for (auto& x : b) x = static_cast<std::uint8_t>(byte(rng));
    if (base::cpu::has_avx2()) {
      EXPECT_EQ(l2_u8_avx2(a.data(), b.data(), n), l2_u8_portable(a.data(), b.data(), n));
    }
    if (base::cpu::has_popcnt()) {
      EXPECT_EQ(hamming_u64(a.data(), b.data(), n), hamming_portable(a.data(), b.data(), n));
    }
  }
  std::vector<std::uint8_t> ones(32, 255), zeros(32, 0);
  // The largest possible difference in every byte: 32 * 255 * 255 = 2080800. One square, 65025,
  // already exceeds a signed 16-bit lane, so a kernel summing in too narrow a type would fail
  // here.
  EXPECT_EQ(l2_u8_portable(ones.data(), zeros.data(), 32), 2080800);
  if (base::cpu::has_avx2()) {
    EXPECT_EQ(l2_u8_avx2(ones.data(), zeros.data(), 32), 2080800);
  }
}

TEST(DistanceMetrics, KnownValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float got;
    float want;
  };
  std::vector<float> z{0, 0}, p{3, 4};
  std::vector<float> x{1, 2, 3}, y{1, 0, 3};
  // Jaccard counts positions: of the three where either vector is nonzero only the first agrees,
  // giving 1 - 1/3 = 2/3. Two zero vectors give 0 instead of dividing by zero, while a zero vector
  // has cosine distance 1.
  Case cases[] = {
      {"l2 [0,0] [3,4]", l2_udf_distance(z, p), 5.0f},
      {"l1 [0,0] [3,4]", l1_udf_distance(z, p), 7.0f},
      {"hamming", hamming_f32(x, y), 1.0f},
      {"hamming nan/-0", hamming_f32(std::vector<float>{nan, 0.0f}, std::vector<float>{nan, -0.0f}), 1.0f},
      {"jaccard", jaccard_distance(std::vector<float>{1, 0, 2}, std::vector<float>{1, 3, 0}), 2.0f / 3.0f},
      {"jaccard zeros", jaccard_distance(z, z), 0.0f},
      {"jaccard unequal positives", jaccard_distance(std::vector<float>{0.5f}, std::vector<float>{0.7f}), 1.0f},
      {"cosine zero vector", cosine_distance(z, p), 1.0f},
      {"cosine orthogonal", cosine_distance(std::vector<float>{1, 0}, std::vector<float>{0, 1}), 1.0f},
      {"cosine opposite", cosine_distance(std::vector<float>{1, 2}, std::vector<float>{-1, -2}), 2.0f},
      {"ip is the negated dot", ip_udf_distance(std::vector<float>{1, 2}, std::vector<float>{3, 4}), -11.0f},
      {"l2u4 0x0F/0xF0",
       [] {
         // Each byte packs two 4-bit values. The halves compare 15 with 0 and 0 with 15, so the
         // sum is 225 + 225 = 450, with no square root taken.
         std::uint8_t a = 0x0F, b = 0xF0;
         return l2_u4(&a, &b, 1);
       }(),
       450.0f},
      {"l2u8 [0,255]/[255,0]",
       [] {
         std::uint8_t a[] = {0, 255}, b[] = {255, 0};
         return l2_u8(a, b, 2);
       }(),
       130050.0f},
  };
  for (const auto& c : cases) EXPECT_NEAR(c.got, c.want, 1e-6f) << c.name;
  // Empty input is not an error: cosine treats it like a zero vector and l2 adds up nothing.
  EXPECT_EQ(cosine_udf_distance({}, {}), 1.0f);
  EXPECT_EQ(l2_udf_distance({}, {}), 0.0f);
}

TEST(DistanceMetrics, UnequalLengthsAreAnError) {
  std::vector<float> a{1, 2, 3}, b{1, 2};
  EXPECT_THROW(l1_distance(a, b), base::Error);
  EXPECT_THROW(hamming_f32(a, b), base::Error);
  EXPECT_THROW(jaccard_distance(a, b), base::Error);
  EXPECT_THROW(cosine_distance(a, b), base::Error);
}

// The inner-product body gives the same sign whether or not a compute context
// exists.
TEST(DistanceMetrics, InnerProductSignDoesNotDependOnTheBackend) {
  std::vector<float> a{1, 2}, b{3, 4};
  float before = ip_udf_distance(a, b);
  // Called for its effect of having a compute context in place; the value before it was taken
  // first for the comparison.
  gpu::default_backend();
  EXPECT_EQ(ip_udf_distance(a, b), before);
  EXPECT_EQ(before, -11.0f);
  // The rows lie end to end, {3,4} then {1,0}, so the negated products with {1,2} are -(3 + 8) =
  // -11 and -(1 + 0) = -1.
  auto batch = batch_distance(a, std::vector<float>{3, 4, 1, 0}, 2, VectorMetric::InnerProduct);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0], -11.0f);
  EXPECT_EQ(batch[1], -1.0f);
}

TEST(ComputeDevice, SelectDeviceNames) {
  EXPECT_EQ(gpu::select_device("  CPU ").kind, gpu::DeviceKind::Cpu);
  // Comparing backends shows that auto hands out the shared default one, while the next line shows
  // that each request for cpu gets a backend of its own.
  EXPECT_EQ(gpu::select_device("auto").backend, gpu::default_backend().backend);
  EXPECT_NE(gpu::select_device("cpu").backend, gpu::select_device("cpu").backend);
  struct Case {
    const char* name;
    const char* message;
  } cases[] = {
      {"cuda:0", "CUDA not enabled (enable the 'cuda' feature)"},
      {"CUDA", "CUDA not enabled (enable the 'cuda' feature)"},
      {"mps:1", "MPS not enabled"},
      {"cudax", "Unsupported device: cudax"},
      {"Metal", "Unsupported device: Metal"},
      {" Foo ", "Unsupported device:  Foo "},
  };
  // An index after a colon is accepted as part of a known name, but cudax is not taken for cuda.
  // Unsupported names are repeated in the message as given, with their spaces and capitals,
  // although matching ignores both for CPU.
  for (const auto& c : cases) {
    try {
      gpu::select_device(c.name);
      // Reached only when nothing was thrown. The try block is used because the text of the error
      // is checked as well as its type.
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  try {
    gpu::CpuBackend().packed_binary_distance({}, {}, 0);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "CPU (SIMD) does not implement packed-binary distance");
  }
}

}  // namespace
}  // namespace vedirivire::core::index::distance
