/*
 * Reads resource settings from environment variables and cgroup files and turns them into byte
 * limits, a thread count and a timeout. Text passes through strict parsers that give an absent
 * value for anything malformed, and each setting then falls back: a usable variable wins, next
 * comes what the machine reports where that applies, and last a constant or no value. The parsers
 * keep no state and nothing is cached, so a call sees the environment and files as they are at
 * that moment.
 */
#include "core/env.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/base/process.h"
#include "platform/base/text.h"
#include "platform/base/utf8.h"

namespace vedirivire::core::env {
namespace {

constexpr std::uint64_t kGiB = 1073741824ull;
constexpr std::uint64_t kLimitCeiling = 1ull << 60;  // at or above: "no limit" written as a number

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whole file as text; absent on any failure.
std::optional<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  // Reads until end of file instead of asking for the size first, since files under /proc report a
  // size of zero. An empty file gives an empty string, not an absent value.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any byte arrives; trying again loses nothing.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_utf8_file(const std::string& path) {
  auto text = read_file(path);
  if (!text || !is_utf8(*text)) return std::nullopt;
  return text;
}

std::string strip_leading_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return std::string(s);
}

std::string join(const std::string& dir, const std::string& rel, const char* file) {
  std::string out = dir;
  if (!rel.empty()) out += "/" + rel;
  out += "/";
  out += file;
  return out;
}

}  // namespace

// A variable set to the empty string comes back as an empty string; only an unset or non-UTF-8 one
// is absent. The value is copied because a later change of the environment may invalidate the
// pointer from getenv.
std::optional<std::string> var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_utf8(s)) return std::nullopt;
  return s;
}

// The whole text must be one number: blanks are not trimmed, so " 1" and "1 " are absent. "1.",
// ".5" and "+2e3" are accepted, while "." and "1e" are not.
std::optional<double> parse_decimal(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::string_view body = text.substr(i);
  if (base::iequals_ascii(body, "inf") || base::iequals_ascii(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (base::iequals_ascii(body, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  }

  const std::size_t int_start = i;
  while (i < n && is_digit(text[i])) ++i;
  const std::size_t int_len = i - int_start;
  // Without a point the fraction stays empty, so the magnitude step below can append it
  // unconditionally.
  std::size_t frac_start = i, frac_len = 0;
  if (i < n && text[i] == '.') {
    ++i;
    frac_start = i;
    while (i < n && is_digit(text[i])) ++i;
    frac_len = i - frac_start;
  }
  if (int_len + frac_len == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
      exp_negative = text[i] == '-';
      ++i;
    }
    const std::size_t exp_start = i;
    while (i < n && is_digit(text[i])) {
      // Saturate: anything this large over- or underflows a double anyway.
      if (exponent < 1000000000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != n) return std::nullopt;

  // The grammar is checked; from_chars gives the correctly rounded value of the
  // unsigned literal.
  const std::string_view literal = text.substr(int_start);
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: decide by the decimal magnitude.
    std::string digits(text.substr(int_start, int_len));
    digits.append(text.substr(frac_start, frac_len));
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) {
      value = 0.0;
    } else {
      // The power of ten just above the value: digits before the point, less leading zeros, plus
      // the exponent. "1e400" gives 1 - 0 + 400 = 401, hence infinity; "0.001e-400" gives 1 - 3 -
      // 400 = -402, hence zero.
      const std::int64_t magnitude = static_cast<std::int64_t>(int_len) - static_cast<std::int64_t>(first) + exponent;
      value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
  } else if (ec != std::errc() || ptr != literal.data() + literal.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With value at 1844674407370955161, a next
    // digit of 5 reaches exactly the maximum and passes, while 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<double> positive_decimal_var(const char* name) {
  auto v = var(name);
  if (!v) return std::nullopt;
  auto d = parse_decimal(*v);
  if (!d || !(*d > 0.0)) return std::nullopt;  // rejects NaN too
  return d;
}

std::optional<std::uint64_t> unsigned_var(const char* name) {
  auto v = var(name);
  if (!v) return std::nullopt;
  return parse_unsigned(*v);
}

std::uint64_t saturating_u64(double value) {
  // Written as a negation so that NaN, like zero and negatives, gives 0.
  if (!(value > 0.0)) return 0;
  // The bound is 2^64, the first double past the range; converting it or anything larger to the
  // integer type would be undefined.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Fractions count: 1.5 gives 1610612736. Infinity saturates to the largest integer.
std::uint64_t gib_to_bytes(double gib) { return saturating_u64(gib * 1024.0 * 1024.0 * 1024.0); }

std::uint64_t min_free_disk_bytes() {
  if (auto gib = positive_decimal_var("ROZU_MIN_FREE_DISK_GB")) return gib_to_bytes(*gib);
  return kGiB;
}

// Absent means "no limit" as well as "unreadable", so callers move on to their next source in both
// cases. Trimming comes first because the kernel ends these files with a newline, which
// parse_unsigned would reject. cgroup v1 writes an unset limit as a huge number such as
// 9223372036854771712, which the ceiling catches.
std::optional<std::uint64_t> parse_limit_value(std::string_view text) {
  text = trim_unicode(text);
  if (text.empty() || base::iequals_ascii(text, "max")) return std::nullopt;
  auto v = parse_unsigned(text);
  if (!v || *v == 0 || *v >= kLimitCeiling) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> read_limit_file(const std::string& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::nullopt;
  return parse_limit_value(*text);
}

// The first source that yields a real limit wins; a group whose file says "max" does not end the
// search. The paths are parameters, so the lookup can run against any directory tree.
std::optional<std::uint64_t> cgroup_memory_limit(const std::string& proc_self_cgroup, const std::string& cgroup_root) {
  if (auto text = read_utf8_file(proc_self_cgroup)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

      // cgroup v2: the unified hierarchy.
      if (line.substr(0, 3) == "0::") {
        // "0::/a/b" leads to a/b/memory.max under the root. A bare "/" becomes empty, and join
        // then adds no second slash.
        const std::string rel = strip_leading_slashes(trim_unicode(line.substr(3)));
        if (auto limit = read_limit_file(join(cgroup_root, rel, "memory.max"))) return limit;
      }
      // cgroup v1: the memory controller's hierarchy.
      const std::size_t c1 = line.find(':');
      if (c1 == std::string_view::npos) continue;
      const std::size_t c2 = line.find(':', c1 + 1);
      if (c2 == std::string_view::npos) continue;
      std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
      bool memory = false;
      for (;;) {
        const std::size_t comma = controllers.find(',');
        // Compares whole names from the comma-separated list: "cpu,memory" matches on its second
        // pass, a longer name merely containing "memory" does not.
        if (controllers.substr(0, comma) == "memory") {
          memory = true;
          break;
        }
        if (comma == std::string_view::npos) break;
        controllers.remove_prefix(comma + 1);
      }
      if (!memory) continue;
      const std::string rel = strip_leading_slashes(trim_unicode(line.substr(c2 + 1)));
      if (auto limit = read_limit_file(join(cgroup_root + "/memory", rel, "memory.limit_in_bytes"))) return limit;
    }
  }
  // Reached when the process's own group gave no limit or its file could not be read: the files at
  // the top of the hierarchy are tried, v2 before v1.
  if (auto limit = read_limit_file(cgroup_root + "/memory.max")) return limit;
  return read_limit_file(cgroup_root + "/memory/memory.limit_in_bytes");
}

std::optional<std::uint64_t> cgroup_memory_limit() {
  return cgroup_memory_limit("/proc/self/cgroup", "/sys/fs/cgroup");
}

namespace detail {

std::uint64_t datafusion_memory_limit(std::optional<std::uint64_t> cgroup_limit) {
  if (auto gib = positive_decimal_var("ROZU_DATAFUSION_MEMORY_GB")) return gib_to_bytes(*gib);
  // Half of the container's limit, leaving the rest to other memory use of the process: 16 GiB
  // gives 8 GiB.
  if (cgroup_limit) return saturating_u64(static_cast<double>(*cgroup_limit) * 0.5);
  return 2 * kGiB;
}

std::size_t target_partitions(std::optional<std::size_t> processors) {
  if (auto n = unsigned_var("ROZU_TARGET_PARTITIONS"); n && *n > 0) {
    // Matters only where size_t is narrower than 64 bits; the cast would otherwise drop the high
    // bits.
    if (*n > std::numeric_limits<std::size_t>::max()) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(*n);
  }
  if (processors && *processors > 0) return *processors;
  return 4;
}

}  // namespace detail

std::uint64_t datafusion_memory_limit() { return detail::datafusion_memory_limit(cgroup_memory_limit()); }

std::optional<std::uint64_t> query_timeout_secs() {
  // Zero, like an unset or malformed value, means no timeout.
  if (auto n = unsigned_var("ROZU_QUERY_TIMEOUT_SECS"); n && *n > 0) return n;
  return std::nullopt;
}

std::size_t target_partitions() { return detail::target_partitions(base::process::available_parallelism()); }

}  // namespace vedirivire::core::env
