// Local times of catalogue minute stamps.
#include <ctime>

#include <fmt/format.h>

#include "catalog/neofinder_file.hpp"

namespace fc::neofinder {

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts days from 0000-03-01, so the leap day ends the year. Day 0 becomes 719468: era 4, year
  // of era 369, day 306 of the March-based year, which is 1970-01-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  if (m <= 2) ++y;
}

}  // namespace

int64_t utc_offset_at(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) return 0;
  return tm.tm_gmtoff;
}

int64_t resolve_offset(int64_t local) {
  int64_t o1 = utc_offset_at(local);
  int64_t c = local - o1;
  int64_t o2 = utc_offset_at(c);
  if (o1 == o2) {
    // The hour may occur twice, so the offset a day earlier is tried too. With clocks going from
    // +2 to +1 at 01:00 UTC, local 02:30 first gives +1, then settles on +2, the earlier
    // occurrence.
    int64_t o3 = utc_offset_at(c - 86400);
    if (o3 == o1) return o2;  // the offset at c
    o2 = o3;
  } else {
    // For a local time skipped by a clock change neither offset fits, and the later candidate
    // instant decides.
    c = std::max(c, local - o2);
  }
  if (utc_offset_at(local - o2) == o2) c = local - o2;
  return utc_offset_at(c);
}

std::string naive_iso(int64_t s, char sep) {
  // Rounds down, so rem stays within 0 to 86399: s = -1 gives day -1 and 23:59:59.
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t rem = s - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", y, m, d, sep, rem / 3600, rem / 60 % 60, rem % 60);
}

std::optional<std::string> local_rfc3339(uint32_t minutes) {
  if (!valid_minutes(minutes)) return std::nullopt;
  int64_t l = local_seconds(minutes);
  int64_t off = resolve_offset(l);
  int64_t a = off < 0 ? -off : off;
  std::string out = naive_iso(l, 'T') + (off < 0 ? "-" : "+") + fmt::format("{:02}:{:02}", a / 3600, a / 60 % 60);
  // Seconds appear just for offsets that are not whole minutes.
  if (a % 60 != 0) out += fmt::format(":{:02}", a % 60);
  return out;
}

std::optional<int64_t> epoch_ms(uint32_t minutes) {
  if (!valid_minutes(minutes)) return std::nullopt;
  int64_t l = local_seconds(minutes);
  int64_t utc = l - resolve_offset(l);
  // Instants before 1970 count as having no time.
  if (utc < 0) return std::nullopt;
  return utc * 1000;
}

std::string now_iso() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (ms < 0) ms = 0;
  return naive_iso(ms / 1000, 'T') + fmt::format(".{:03}Z", ms % 1000);
}

}  // namespace fc::neofinder
