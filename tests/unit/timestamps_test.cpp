// Timestamps as the store writes them.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "dwx/timestamps.h"

namespace dwx {
namespace {

// The offset is taken off before the seconds are added, and the result is written with Z. So
// 01:00:00+02:30 is 22:30:00 UTC on the day before, and 60 seconds more gives 22:31:00 on
// 2024-04-30. A negative offset moves the other way: 22:00:00-05:30 becomes 03:30:00 on the next
// day.
TEST(SyncTimestamps, AddSecondsNormalisesToUtcWholeSeconds) {
  const struct {
    const char* text;
    std::int64_t seconds;
    const char* expected;
  } cases[] = {
      {"2024-05-01T08:05:09Z", 60, "2024-05-01T08:06:09Z"},
      {"2024-05-01T08:05:09Z", 0, "2024-05-01T08:05:09Z"},
      {"2024-05-01T08:05:09Z", -3600, "2024-05-01T07:05:09Z"},
      {"2024-12-31T23:59:30Z", 86400, "2025-01-01T23:59:30Z"},  // across a year
      {"2024-02-28T23:00:00Z", 3600, "2024-02-29T00:00:00Z"},   // leap day
      {"2024-05-01T10:00:00+02:00", 0, "2024-05-01T08:00:00Z"},
      {"2024-05-01T01:00:00+02:30", 60, "2024-04-30T22:31:00Z"},  // offset moves the date back
      {"2024-05-01T22:00:00-05:30", 0, "2024-05-02T03:30:00Z"},
      {"2024-05-01T10:00:00.999Z", 0, "2024-05-01T10:00:00Z"},  // fraction dropped, not rounded
      {"2024-05-01T10:00:59.5+00:00", 60, "2024-05-01T10:01:59Z"},
      {"2024-05-01t10:00:00z", 1, "2024-05-01T10:00:01Z"},  // lower-case t and z
  };
  for (const auto& c : cases) {
    EXPECT_EQ(add_seconds(c.text, c.seconds), c.expected) << c.text << " + " << c.seconds;
  }
}

TEST(SyncTimestamps, AddSecondsReturnsUnparseableTextUnchanged) {
  // Each text breaks the accepted form or the calendar in its own way: no offset, an offset
  // without its colon, month 13, 30 February, hour 24, a dot with no digits after it, a leading
  // blank. The 60 seconds must leave no trace in the result.
  for (const char* text : {"", "garbage", "2024-05-01", "2024-05-01T10:00:00", "2024-05-01T10:00:00+0200",
                           "2024-13-01T10:00:00Z", "2024-02-30T10:00:00Z", "2024-05-01T24:00:00Z",
                           "2024-05-01T10:00:00Zjunk", "2024-05-01T10:00:00.Z", " 2024-05-01T10:00:00Z"}) {
    EXPECT_EQ(add_seconds(text, 60), text) << "'" << text << "'";
  }
}

TEST(SyncTimestamps, AddSecondsStopsAtTheYearsItsFormCanShow) {
  // -kFar - 1 in the last row is the lowest 64-bit value, since the negative range reaches one
  // further than the positive. Results beyond either end stop at that end:
  // 0000-01-01T00:30:00+01:00 falls 30 minutes before year 0 and becomes its first second.
  constexpr std::int64_t kFar = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char* text;
    std::int64_t seconds;
    const char* expected;
  } cases[] = {
      {"9999-12-31T23:59:58Z", 1, "9999-12-31T23:59:59Z"},  // the last second the form shows
      {"9999-12-31T23:59:59Z", 1, "9999-12-31T23:59:59Z"},
      {"9999-12-31T23:59:60Z", 0, "9999-12-31T23:59:59Z"},       // a leap second past it
      {"9999-12-31T23:00:00-02:00", 0, "9999-12-31T23:59:59Z"},  // an offset past it
      {"0000-01-01T00:00:00Z", -1, "0000-01-01T00:00:00Z"},
      {"0000-01-01T00:30:00+01:00", 0, "0000-01-01T00:00:00Z"},
      {"2024-05-01T08:05:09Z", kFar, "9999-12-31T23:59:59Z"},  // no overflow on the way
      {"2024-05-01T08:05:09Z", -kFar - 1, "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(add_seconds(c.text, c.seconds), c.expected) << c.text << " + " << c.seconds;
  }
}

TEST(SyncTimestamps, NowTextHasTheFixedTwentyCharacterForm) {
  const std::string t = now_text();
  ASSERT_EQ(t.size(), 20u) << t;
  // The separators sit at fixed indexes; the other fourteen characters must be digits.
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    switch (i) {
      case 4:
      case 7: EXPECT_EQ(c, '-') << t; break;
      case 10: EXPECT_EQ(c, 'T') << t; break;
      case 13:
      case 16: EXPECT_EQ(c, ':') << t; break;
      case 19: EXPECT_EQ(c, 'Z') << t; break;
      default: EXPECT_TRUE(c >= '0' && c <= '9') << t;
    }
  }
  EXPECT_EQ(add_seconds(t, 0), t) << "now_text must read back as itself";
  EXPECT_EQ(utc_timestamp(0), "1970-01-01T00:00:00Z");
  // 951782400 is 11016 whole days: 10957 up to 2000-01-01, then 31 + 28. It lands on 29 February
  // because 2000, divisible by 400, is a leap year.
  EXPECT_EQ(utc_timestamp(951782400), "2000-02-29T00:00:00Z");
}

}  // namespace
}  // namespace dwx
