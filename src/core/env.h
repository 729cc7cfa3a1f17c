#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/text.h"
#include "platform/base/utf8.h"

// Settings read from environment variables, and the process memory limit from the
// Linux control-group files. Every reader reads afresh on each call (nothing is
// cached) and never fails: an unset, non-UTF-8, empty or malformed value gives the
// setting's default. No value is trimmed: a blank around it makes it malformed.
namespace vedirivire::core::env {

// ROZU_MIN_FREE_DISK_GB (decimal GiB, > 0); default 1 GiB.
std::uint64_t min_free_disk_bytes();

// The process memory limit in bytes from the cgroup v2 or v1 files; absent when
// there is none (or no cgroup files at all).
std::optional<std::uint64_t> cgroup_memory_limit();
// The same lookup with the files taken from elsewhere: `proc_self_cgroup` in place
// of "/proc/self/cgroup" and `cgroup_root` in place of "/sys/fs/cgroup".
std::optional<std::uint64_t> cgroup_memory_limit(const std::string& proc_self_cgroup, const std::string& cgroup_root);

// ROZU_DATAFUSION_MEMORY_GB (decimal GiB, > 0); default half the cgroup limit, else
// 2 GiB.
std::uint64_t datafusion_memory_limit();

// ROZU_TARGET_PARTITIONS (unsigned integer, > 0); default the processors available
// to the process, else 4.
std::size_t target_partitions();

// ROZU_QUERY_TIMEOUT_SECS (unsigned integer seconds, > 0): how long a SQL statement's
// query may run; absent (no limit) when unset, 0 or malformed.
std::optional<std::uint64_t> query_timeout_secs();

// The limit in one cgroup limit file; absent when the file cannot be read as UTF-8
// text or holds no limit.
std::optional<std::uint64_t> read_limit_file(const std::string& path);
// The limit in the text of a cgroup limit file: trimmed, "max" (any case), empty,
// malformed, 0 and values of 2^60 or more give absent.
std::optional<std::uint64_t> parse_limit_value(std::string_view text);

// --- Shared by the readers of other modules ---

// The value of an environment variable; absent when unset or not valid UTF-8. An
// empty value is present.
std::optional<std::string> var(const char* name);

// A whole text as one decimal floating-point literal: optional sign, digits with at
// most one point and at least one digit, optional exponent; or "inf", "infinity",
// "nan" in any case with an optional sign. Gives the nearest double.
std::optional<double> parse_decimal(std::string_view text);
// An optional single "+", then one or more ASCII digits, at most 2^64 - 1.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// A variable that parses as a decimal greater than 0 (positive infinity included).
std::optional<double> positive_decimal_var(const char* name);
// A variable that parses as an unsigned integer.
std::optional<std::uint64_t> unsigned_var(const char* name);

// Truncates toward zero into 64 bits; 2^64 or more (infinity included) gives the
// largest value, and negative values or NaN give 0.
std::uint64_t saturating_u64(double value);
// GiB (1024^3 bytes) to bytes, truncated and saturated.
std::uint64_t gib_to_bytes(double gib);

inline bool is_utf8(std::string_view text) { return base::is_valid_utf8(text); }
// Removes Unicode white space (the White_Space property) at both ends of UTF-8 text.
inline std::string_view trim_unicode(std::string_view text) { return base::trim_white_space(text); }

namespace detail {
// The readers with the cgroup limit and the processor count given, for tests.
std::uint64_t datafusion_memory_limit(std::optional<std::uint64_t> cgroup_limit);
std::size_t target_partitions(std::optional<std::size_t> processors);
}  // namespace detail

}  // namespace vedirivire::core::env
