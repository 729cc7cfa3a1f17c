#pragma once

// Calendar arithmetic on days since 1970-01-01 (proleptic Gregorian).

#include <cstdint>

namespace engine {

// The day plus whole months, the day of month cut to the length of the month
// reached (2024-01-31 + 1 month = 2024-02-29).
int64_t add_months(int64_t days, int64_t months);

}  // namespace engine
