/*
 * Adds months by counting them from year 0, so that one division yields the target year and month.
 */
#include "platform/engine/common/calendar.h"

#include <algorithm>

#include "platform/arrow/display.h"

namespace engine {

int64_t add_months(int64_t days, int64_t months) {
  if (months == 0) return days;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  arrow::civil_from_days(days, &y, &m, &d);
  int64_t total = y * 12 + (m - 1) + months;
  // Rounds down: total -1 gives year -1, month 12, where plain division would give year 0, month
  // 0.
  int64_t ny = total >= 0 ? total / 12 : (total - 11) / 12;
  auto nm = static_cast<unsigned>(total - ny * 12 + 1);
  int64_t next = nm == 12 ? arrow::days_from_civil(ny + 1, 1, 1) : arrow::days_from_civil(ny, nm + 1, 1);
  int64_t first = arrow::days_from_civil(ny, nm, 1);
  return first + std::min<int64_t>(d, next - first) - 1;
}

}  // namespace engine
