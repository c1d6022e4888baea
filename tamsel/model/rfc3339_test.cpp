// RFC 3339 times: exact text for fractions, offsets and calendar edges; strict parsing.
#include <gtest/gtest.h>

#include "tamsel/model/model.h"

namespace tamsel::model {
namespace {

// Checks the conversion between times and text in both directions. One table of canonical pairs
// drives formatting and parsing, so the two must agree on each row; separate tables hold texts
// that parse but would be written differently, and texts that must fail. A last test sends the
// current time through both functions.
Time at(int64_t unixSec, int32_t nsec = 0, int32_t offsetSec = 0) {
  Time t;
  t.unixSec = unixSec;
  t.nsec = nsec;
  t.offsetSec = offsetSec;
  return t;
}

struct TimeCase {
  Time t;
  std::string text;
};

// A row belongs here only if its text is exactly what the formatter writes, with trimmed fraction
// and Z for a zero offset, since it is also parsed back.
const TimeCase kCanonical[] = {
    {Time{}, "0001-01-01T00:00:00Z"},
    {at(0), "1970-01-01T00:00:00Z"},
    {at(-1), "1969-12-31T23:59:59Z"},
    {at(1700000000), "2023-11-14T22:13:20Z"},
    {at(1700000000, 500000000), "2023-11-14T22:13:20.5Z"},
    {at(1700000000, 123000000), "2023-11-14T22:13:20.123Z"},
    {at(1700000000, 1), "2023-11-14T22:13:20.000000001Z"},
    {at(1700000000, 999999999), "2023-11-14T22:13:20.999999999Z"},
    {at(1700000000, 120, 3600), "2023-11-14T23:13:20.00000012+01:00"},
    {at(1700000000, 123456789, -19800), "2023-11-14T16:43:20.123456789-05:30"},
    {at(0, 0, -3600), "1969-12-31T23:00:00-01:00"},
    {at(0, 0, -1800), "1969-12-31T23:30:00-00:30"},
    {at(1709164800), "2024-02-29T00:00:00Z"},
    {at(951782400, 0, 50400), "2000-02-29T14:00:00+14:00"},
    {at(253402300799), "9999-12-31T23:59:59Z"},
};

TEST(RFC3339, Format) {
  for (const auto& c : kCanonical) EXPECT_EQ(formatRFC3339(c.t), c.text);
  EXPECT_TRUE(Time{}.isZero());
  // The zero time is the start of year 1, not the Unix epoch, so second 0 is a real time.
  EXPECT_FALSE(at(0).isZero());
}

TEST(RFC3339, ParseCanonical) {
  for (const auto& c : kCanonical) {
    auto t = parseRFC3339(c.text);
    // Stops the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().text();
    EXPECT_EQ(*t, c.t) << c.text;
  }
}

TEST(RFC3339, ParseOtherForms) {
  struct Case {
    std::string text;
    Time want;
  };
  // Trailing zeros, a tenth fraction digit and zero offsets of either sign are accepted but lost:
  // formatting these times would give the shorter form with Z.
  const Case cases[] = {
      {"2023-11-14T22:13:20.1234567891Z", at(1700000000, 123456789)},  // beyond ns dropped
      {"2023-11-14T22:13:20.500Z", at(1700000000, 500000000)},
      {"2023-11-14T22:13:20+00:00", at(1700000000)},
      {"2023-11-14T22:13:20-00:00", at(1700000000)},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
  }
}

TEST(RFC3339, ParseRejects) {
  // Each text should fail for one reason where possible. 2100 is no leap year, being divisible by
  // 100 but not by 400, and second 60 is refused even though leap seconds are written so.
  const std::string cases[] = {
      "",
      "2023-11-14",
      "2023-11-14T22:13:20",
      "2023-11-14 22:13:20Z",
      "2023-11-14t22:13:20Z",
      "2023-11-14T22:13:20z",
      "2023-11-14T22:13:20.Z",
      "2023-11-14T22:13:20Zx",
      "2023-11-14T22:13:20+0530",
      "2023-11-14T22:13:20+05:3",
      "2023-11-14T22:13:20+24:00",
      "2023-11-14T22:13:20+05:60",
      "2023-00-14T22:13:20Z",
      "2023-13-14T22:13:20Z",
      "2023-11-00T22:13:20Z",
      "2023-02-29T00:00:00Z",
      "2100-02-29T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2023-11-14T24:00:00Z",
      "2023-11-14T22:60:00Z",
      "2023-11-14T22:13:60Z",
      "+2023-11-14T22:13:20Z",
      "2023-1-14T22:13:20Z",
      "20231114T221320Z",
      "2023-11-14T22:13:2aZ",
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c);
    ASSERT_FALSE(t.has_value()) << c;
    // The message must quote the whole input, even when it is empty, before giving the reason.
    EXPECT_TRUE(t.error().text().starts_with("parse time \"" + c + "\": ")) << t.error().text();
  }
}

TEST(RFC3339, NowSurvivesTheText) {
  const Time t = Time::now();
  EXPECT_FALSE(t.isZero());
  // The text carries offsets in whole minutes, so the comparison below can hold only if the local
  // offset has no odd seconds.
  EXPECT_EQ(t.offsetSec % 60, 0);
  auto back = parseRFC3339(formatRFC3339(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
}

}  // namespace
}  // namespace tamsel::model
