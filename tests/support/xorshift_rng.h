#pragma once

// A small deterministic generator for generated test cases: the same sequence on
// every platform for a (seed, salt) pair.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_support {

class XorShiftRng {
 public:
  explicit XorShiftRng(std::uint64_t seed, std::uint64_t salt = 1) : s_(seed * 0x9E3779B97F4A7C15ull + salt) {}
  std::uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

 private:
  std::uint64_t s_;
};

}  // namespace test_support
