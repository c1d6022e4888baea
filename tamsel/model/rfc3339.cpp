// Times as the records carry them: a reading of the local clock with its zone offset, written as
// RFC 3339 text (fraction trimmed to the digits needed, Z for UTC) and read back from such text.
#include <charconv>
#include <climits>
#include <ctime>

#include "tamsel/model/model.h"

namespace tamsel::model {

namespace {

// Converts between instants and civil date text by arithmetic on day counts. A clock reading
// becomes whole seconds since 1970, a nanosecond part that is not negative and a zone offset.
// Formatting adds the offset and splits the sum into a day and a second of day; parsing checks
// each field, then rebuilds the seconds and subtracts the offset. Divisions round down, so times
// before 1970 work too.
constexpr int64_t kSecondsPerDay = 86400;
constexpr int32_t kNanosPerSecond = 1'000'000'000;

// Rounds toward minus infinity where C++ truncates toward zero: floorDiv(-1, 400) is -1, not 0, so
// remainders taken from it are never negative.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 gives era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the last day of an era, doe 146096, this is
  // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would reach 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Needs m in 1..12, as it indexes the table; the parser checks the month first.
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

void appendDigits(std::string& out, int64_t v, int width) {
  char tmp[24];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  // The width is a minimum and does not count the minus sign: -5 at width 4 becomes -0005, and
  // longer values are written whole.
  for (int pad = width - static_cast<int>(res.ptr - tmp); pad > 0; --pad) out.push_back('0');
  out.append(tmp, res.ptr);
}

// Reads exactly n digits at s[pos]; false when any is not a digit.
bool readDigits(std::string_view s, std::size_t pos, std::size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::now() { return at(std::chrono::system_clock::now()); }

Time Time::at(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t;
  t.unixSec = ns / 1000000000;
  t.nsec = static_cast<int32_t>(ns % 1000000000);
  // Division truncates toward zero, so one nanosecond before 1970 arrives as 0 s and -1 ns; it is
  // stored as -1 s and 999,999,999 ns.
  if (t.nsec < 0) {
    t.nsec += 1000000000;
    --t.unixSec;
  }
  // The zone's offset changes only on a whole minute: one look-up per thread and minute, as
  // the look-up takes the C library's zone lock, which every thread that logs would contend for.
  thread_local int64_t cachedMinute = INT64_MIN;
  thread_local int32_t cachedOffset = 0;
  // Rounds down as well, so that seconds -60 to -1 share minute -1 rather than falling into minute
  // 0.
  const int64_t minute = t.unixSec >= 0 ? t.unixSec / 60 : (t.unixSec - 59) / 60;
  if (minute != cachedMinute) {
    std::tm local{};
    const time_t sec = t.unixSec;
    // A failed look-up counts as UTC, and that answer too is kept until the minute changes.
    cachedOffset = localtime_r(&sec, &local) ? static_cast<int32_t>(local.tm_gmtoff) : 0;
    cachedMinute = minute;
  }
  t.offsetSec = cachedOffset;
  return t;
}

std::string formatRFC3339(const Time& t) {
  // Normalise a fraction outside 0..999,999,999 into whole seconds; __int128 keeps extreme
  // values from overflowing.
  __int128 local = static_cast<__int128>(t.unixSec) + t.offsetSec + t.nsec / kNanosPerSecond;
  int32_t nsec = t.nsec % kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --local;
  }
  __int128 days = local / kSecondsPerDay, rem = local % kSecondsPerDay;
  // For second -1, days is 0 and rem -1; they become day -1 and second 86399, which is 23:59:59 on
  // 1969-12-31.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  const Civil c = civilFromDays(static_cast<int64_t>(days));
  const int64_t secOfDay = static_cast<int64_t>(rem);

  std::string out;
  out.reserve(36);
  appendDigits(out, c.year, 4);
  out.push_back('-');
  appendDigits(out, c.month, 2);
  out.push_back('-');
  appendDigits(out, c.day, 2);
  out.push_back('T');
  appendDigits(out, secOfDay / 3600, 2);
  out.push_back(':');
  appendDigits(out, secOfDay / 60 % 60, 2);
  out.push_back(':');
  appendDigits(out, secOfDay % 60, 2);
  if (nsec != 0) {
    int digits = 9;
    // Each trailing zero dropped also narrows the field, so leading zeros survive: 120 ns becomes
    // 12 at width 8, written .00000012. The loop ends because nsec is not zero here.
    while (nsec % 10 == 0) {
      nsec /= 10;
      --digits;
    }
    out.push_back('.');
    appendDigits(out, nsec, digits);
  }
  if (t.offsetSec == 0) {
    out.push_back('Z');
  } else {
    const int32_t minutes = t.offsetSec / 60;  // seconds of an offset are not written
    // The sign comes from the total minutes, as the hour part alone would lose it: -1800 s is -30
    // minutes, written -00:30.
    out.push_back(minutes < 0 ? '-' : '+');
    appendDigits(out, (minutes < 0 ? -minutes : minutes) / 60, 2);
    out.push_back(':');
    appendDigits(out, (minutes < 0 ? -minutes : minutes) % 60, 2);
  }
  return out;
}

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm), upper-case T and Z.
Result<Time> parseRFC3339(std::string_view s) {
  const auto bad = [&](std::string_view why) {
    return fail("parse time \"" + std::string(s) + "\": " + std::string(why));
  };
  int64_t year, month, day, hour, minute, second;
  // The order matters: the length test comes before any direct index, and short-circuiting keeps
  // s[4] to s[16] within the text.
  if (!readDigits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !readDigits(s, 5, 2, month) ||
      s[7] != '-' || !readDigits(s, 8, 2, day) || s[10] != 'T' || !readDigits(s, 11, 2, hour) ||
      s[13] != ':' || !readDigits(s, 14, 2, minute) || s[16] != ':' ||
      !readDigits(s, 17, 2, second)) {
    return bad("not an RFC 3339 time");
  }
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || day > daysInMonth(year, static_cast<unsigned>(month))) {
    return bad("day out of range");
  }
  if (hour > 23 || minute > 59 || second > 59) return bad("time of day out of range");

  std::size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t start = ++pos;
    // The scale is divided before use, so the first digit counts 100,000,000 ns; after nine digits
    // it is 1 and further ones are skipped.
    int64_t scale = kNanosPerSecond;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 1) {  // digits beyond nanoseconds are dropped
        scale /= 10;
        nsec += (s[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == start) return bad("missing fraction digits");
  }

  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!readDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !readDigits(s, pos + 4, 2, om)) {
      return bad("bad zone offset");
    }
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing zone offset");
  }
  if (pos != s.size()) return bad("extra text after time");

  Time t;
  const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The fields are local time, so the offset is subtracted: 1969-12-31T23:00:00-01:00 gives -86400
  // + 82800 + 3600 = 0.
  t.unixSec = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  t.nsec = static_cast<int32_t>(nsec);
  t.offsetSec = static_cast<int32_t>(offset);
  return t;
}

}  // namespace tamsel::model
