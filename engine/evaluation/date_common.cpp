#include "engine/evaluation/date_common.h"

#include <time.h>

#include <atomic>
#include <chrono>

namespace veltrane::evaluation::date_common {

namespace chr = std::chrono;

Result<int32_t> eval_date_part_common(std::string_view part, platform::DateTime t) {
  const platform::Date date = t.date();
  if (part == "day") return int32_t(date.day());
  if (part == "month") return int32_t(date.month());
  if (part == "year") return date.year();
  return fail("Invalid date part: " + std::string(part));
}

platform::DateTime system_local_clock() {
  const auto since_epoch = chr::system_clock::now().time_since_epoch();
  const auto secs = chr::floor<chr::seconds>(since_epoch);
  const auto nanos = chr::duration_cast<chr::nanoseconds>(since_epoch - secs);
  const time_t utc = time_t(secs.count());
  struct tm local {};
  // localtime_r, unlike localtime, touches no shared buffer; tm_gmtoff is
  // the offset in effect at this instant (summer time included).
  const long offset = localtime_r(&utc, &local) != nullptr ? local.tm_gmtoff : 0;
  return platform::DateTime(int64_t(secs.count()) + offset, uint32_t(nanos.count()));
}

namespace {

std::atomic<LocalClock> g_clock{&system_local_clock};

}  // namespace

LocalClock set_local_clock(LocalClock clock) { return g_clock.exchange(clock); }

platform::DateTime eval_now_common() { return g_clock.load(std::memory_order_acquire)(); }

std::string eval_current_time_common() {
  std::string out;
  platform::append_time(out, eval_now_common().seconds_of_day(), 0);
  return out;
}

bool is_end_of_month_common(platform::Date date) {
  // Compared with the month's last day rather than by forming the next day,
  // which does not exist for the calendar's last date.
  const chr::year_month_day ymd{chr::sys_days(chr::days(date.days_since_epoch()))};
  return ymd.day() == chr::year_month_day_last(ymd.year(), chr::month_day_last(ymd.month())).day();
}

}  // namespace veltrane::evaluation::date_common
