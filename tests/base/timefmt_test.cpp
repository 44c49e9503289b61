#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <limits>

namespace zar::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Time, FormatsRfc3339InThreePrecisions) {
  struct Case {
    Time t;
    const char* nano;
    const char* whole;
    const char* milli;
  };
  const Case cases[] = {
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {Time::Date(2026, 12, 15, 17, 36, 6, 500000000), "2026-12-15T17:36:06.5Z", "2026-12-15T17:36:06Z",
       "2026-12-15T17:36:06.500Z"},
      {Time::Date(2024, 2, 29, 23, 59, 59, 123456789), "2024-02-29T23:59:59.123456789Z",
       "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.123Z"},
      {Time::FromUnix(0, 1), "1970-01-01T00:00:00.000000001Z", "1970-01-01T00:00:00Z",
       "1970-01-01T00:00:00.000Z"},
      {Time::FromUnix(1, 20000000), "1970-01-01T00:00:01.02Z", "1970-01-01T00:00:01Z",
       "1970-01-01T00:00:01.020Z"},
      {Time::FromUnixNano(-1), "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z",
       "1969-12-31T23:59:59.999Z"},
      {Time::Date(10000, 1, 1), "10000-01-01T00:00:00Z", "10000-01-01T00:00:00Z", "10000-01-01T00:00:00.000Z"},
      {Time::Date(0, 1, 1), "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z"},
      {Time::Date(-1, 12, 31), "-0001-12-31T00:00:00Z", "-0001-12-31T00:00:00Z", "-0001-12-31T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRfc3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRfc3339(c.t), c.whole);
    EXPECT_EQ(FormatRfc3339Milli(c.t), c.milli);
  }
  EXPECT_EQ(FormatDate(Time::Date(2024, 12, 31, 23)), "2024-12-31");
}

TEST(Time, UnixConversionsAndZero) {
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().Unix(), -62135596800);
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_EQ(Time::Date(2000, 1, 1).Unix(), 946684800);
  EXPECT_EQ(Time::Date(2038, 1, 19, 3, 14, 8).Unix(), 2147483648);
  EXPECT_EQ(Time::FromUnix(5, -1), Time::FromUnix(4, 999999999));
  EXPECT_EQ(Time::FromUnix(1, 2500000000), Time::FromUnix(3, 500000000));
  EXPECT_EQ(Time::FromUnixMilli(-1).UnixNano(), -1000000);
  EXPECT_EQ(Time::FromUnixMilli(1700000000123).UnixMilli(), 1700000000123);
  EXPECT_EQ(Time::FromUnixNano(-1).UnixMilli(), -1);  // rounds down, as Go
  EXPECT_EQ(Time::FromUnixNano(-1).Unix(), -1);
  EXPECT_EQ(Time::FromUnixNano(1234567890123456789).UnixNano(), 1234567890123456789);
  EXPECT_EQ(Time::FromUnixNano(1234567890123456789).Nanosecond(), 123456789);
  EXPECT_GT(Time::Now(), Time::Date(2020, 1, 1));
}

TEST(Time, CivilFields) {
  struct Case {
    Time t;
    int64_t year;
    int month, day, hour, minute, second, weekday, yday;
  };
  const Case cases[] = {
      {Time(), 1, 1, 1, 0, 0, 0, 1, 1},  // Go's zero time is a Monday
      {Time::FromUnix(0), 1970, 1, 1, 0, 0, 0, 4, 1},
      {Time::FromUnix(-1), 1969, 12, 31, 23, 59, 59, 3, 365},
      {Time::Date(2024, 2, 29, 13, 45, 30), 2024, 2, 29, 13, 45, 30, 4, 60},
      {Time::Date(2024, 12, 31), 2024, 12, 31, 0, 0, 0, 2, 366},
      {Time::Date(1900, 3, 1), 1900, 3, 1, 0, 0, 0, 4, 60},  // 1900 is not a leap year
      {Time::Date(2000, 3, 1), 2000, 3, 1, 0, 0, 0, 3, 61},  // 2000 is
      {Time::Date(1600, 2, 29, 12), 1600, 2, 29, 12, 0, 0, 2, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatRfc3339(c.t));
    EXPECT_EQ(c.t.Year(), c.year);
    EXPECT_EQ(c.t.Month(), c.month);
    EXPECT_EQ(c.t.Day(), c.day);
    EXPECT_EQ(c.t.Hour(), c.hour);
    EXPECT_EQ(c.t.Minute(), c.minute);
    EXPECT_EQ(c.t.Second(), c.second);
    EXPECT_EQ(c.t.Weekday(), c.weekday);
    EXPECT_EQ(c.t.YearDay(), c.yday);
  }
}

TEST(Time, DateNormalizesAsGo) {
  EXPECT_EQ(FormatRfc3339(Time::Date(2023, 2, 29)), "2023-03-01T00:00:00Z");
  EXPECT_EQ(FormatRfc3339(Time::Date(2024, 13, 1)), "2025-01-01T00:00:00Z");
  EXPECT_EQ(FormatRfc3339(Time::Date(2024, 0, 1)), "2023-12-01T00:00:00Z");
  EXPECT_EQ(FormatRfc3339(Time::Date(2024, 1, 0)), "2023-12-31T00:00:00Z");
  EXPECT_EQ(FormatRfc3339(Time::Date(2024, 3, 1, -1)), "2024-02-29T23:00:00Z");
  EXPECT_EQ(FormatRfc3339Nano(Time::Date(2024, 1, 1, 0, 0, 0, -1)), "2023-12-31T23:59:59.999999999Z");
  EXPECT_EQ(FormatRfc3339(Time::Date(2024, 1, 31).AddDate(0, 1, 0)), "2024-03-02T00:00:00Z");
  EXPECT_EQ(FormatRfc3339(Time::Date(2024, 2, 29, 6).AddDate(1, 0, 0)), "2025-03-01T06:00:00Z");
}

TEST(Time, Arithmetic) {
  Time t = Time::Date(2024, 2, 29, 23, 59, 59, 900000000);
  EXPECT_EQ(FormatRfc3339Nano(t.Add(milliseconds(200))), "2024-03-01T00:00:00.1Z");
  EXPECT_EQ(FormatRfc3339Nano(t.Add(-hours(24))), "2024-02-28T23:59:59.9Z");
  EXPECT_EQ(t.Add(nanoseconds(1)).Sub(t), nanoseconds(1));
  EXPECT_EQ(Time::FromUnix(0).Sub(Time::FromUnix(1, 500000000)), milliseconds(-1500));
  // Differences beyond ~292 years clamp instead of wrapping.
  EXPECT_EQ(Time().Sub(Time::FromUnix(0)), nanoseconds::min());
  EXPECT_EQ(Time::FromUnix(0).Sub(Time()), nanoseconds::max());
  Time far = Time::FromUnix(std::numeric_limits<int64_t>::max() - 1);
  EXPECT_EQ(far.Add(hours(1)).Unix(), std::numeric_limits<int64_t>::max());
  EXPECT_LT(Time::FromUnix(1, 0), Time::FromUnix(1, 1));
  EXPECT_LT(Time::FromUnixNano(-1), Time::FromUnix(0));
}

TEST(Time, TruncateAndRoundCountFromZeroTime) {
  Time t = Time::Date(2024, 2, 29, 13, 45, 30, 600000000);  // a Thursday
  EXPECT_EQ(FormatRfc3339Nano(t.Truncate(seconds(1))), "2024-02-29T13:45:30Z");
  EXPECT_EQ(FormatRfc3339Nano(t.Truncate(hours(1))), "2024-02-29T13:00:00Z");
  EXPECT_EQ(FormatRfc3339Nano(t.Truncate(minutes(15))), "2024-02-29T13:45:00Z");
  // Weeks start on Monday because the zero time was one.
  EXPECT_EQ(FormatRfc3339Nano(t.Truncate(hours(24 * 7))), "2024-02-26T00:00:00Z");
  EXPECT_EQ(t.Truncate(nanoseconds(0)), t);
  EXPECT_EQ(FormatRfc3339Nano(Time::FromUnixNano(-1).Truncate(seconds(1))), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatRfc3339Nano(t.Round(seconds(1))), "2024-02-29T13:45:31Z");
  EXPECT_EQ(FormatRfc3339Nano(Time::FromUnix(0, 500000000).Round(seconds(1))), "1970-01-01T00:00:01Z");
  EXPECT_EQ(FormatRfc3339Nano(Time::FromUnix(0, 499999999).Round(seconds(1))), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRfc3339Nano(Time::FromUnix(-1, 500000000).Round(seconds(1))), "1970-01-01T00:00:00Z");
}

TEST(Time, ParseRfc3339Accepts) {
  struct Case {
    const char* in;
    const char* utc;
  };
  const Case cases[] = {
      {"2026-12-15T17:36:06.5Z", "2026-12-15T17:36:06.5Z"},
      {"2026-12-15T17:36:06Z", "2026-12-15T17:36:06Z"},
      {"2026-12-15T17:36:06+01:00", "2026-12-15T16:36:06Z"},
      {"2026-12-15T00:30:00-02:30", "2026-12-15T03:00:00Z"},
      {"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00Z"},
      {"2026-12-15t17:36:06z", "2026-12-15T17:36:06Z"},
      {"2024-02-29T23:59:59.000000001Z", "2024-02-29T23:59:59.000000001Z"},
      {"2024-02-29T23:59:59.123456789123Z", "2024-02-29T23:59:59.123456789Z"},  // past 9 digits ignored
      {"2024-01-02T03:04:05.100Z", "2024-01-02T03:04:05.1Z"},
      {"2024-01-02T03:04:05,5Z", "2024-01-02T03:04:05.5Z"},
      {"2024-01-02T3:04:05Z", "2024-01-02T03:04:05Z"},  // Go takes a one-digit hour
      {"2024-01-02T03:04:05+24:00", "2024-01-01T03:04:05Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRfc3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().Message();
    EXPECT_EQ(FormatRfc3339Nano(*t), c.utc) << c.in;
  }
  EXPECT_TRUE(ParseRfc3339("0001-01-01T00:00:00Z")->IsZero());
  for (Time t : {Time(), Time::FromUnixNano(-1), Time::Date(2026, 12, 15, 17, 36, 6, 5), Time::Now()}) {
    EXPECT_EQ(*ParseRfc3339(FormatRfc3339Nano(t)), t);
  }
}

TEST(Time, ParseRfc3339ErrorsReadAsGo) {
  const std::string as = " as \"2006-01-02T15:04:05Z07:00\": cannot parse ";
  struct Case {
    const char* in;
    std::string message;
  };
  const Case cases[] = {
      {"x", "parsing time \"x\"" + as + "\"x\" as \"2006\""},
      {"", "parsing time \"\"" + as + "\"\" as \"2006\""},
      {"2024-01-02", "parsing time \"2024-01-02\"" + as + "\"\" as \"T\""},
      {"2024-01-02 15:04:05Z", "parsing time \"2024-01-02 15:04:05Z\"" + as + "\" 15:04:05Z\" as \"T\""},
      {"2024-1-02T15:04:05Z", "parsing time \"2024-1-02T15:04:05Z\"" + as + "\"1-02T15:04:05Z\" as \"01\""},
      {"2024-01-02T15:04:05", "parsing time \"2024-01-02T15:04:05\"" + as + "\"\" as \"Z07:00\""},
      {"2024-01-02T15:04:05+0100", "parsing time \"2024-01-02T15:04:05+0100\"" + as + "\"+0100\" as \"Z07:00\""},
      {"2024-01-02T15:04:05.Z", "parsing time \"2024-01-02T15:04:05.Z\"" + as + "\".Z\" as \"Z07:00\""},
      {"2024-13-01T00:00:00Z", "parsing time \"2024-13-01T00:00:00Z\": month out of range"},
      {"2023-02-29T00:00:00Z", "parsing time \"2023-02-29T00:00:00Z\": day out of range"},
      {"2024-04-31T00:00:00Z", "parsing time \"2024-04-31T00:00:00Z\": day out of range"},
      {"2024-01-02T24:00:00Z", "parsing time \"2024-01-02T24:00:00Z\": hour out of range"},
      {"2024-01-02T15:60:00Z", "parsing time \"2024-01-02T15:60:00Z\": minute out of range"},
      {"2024-01-02T15:04:60Z", "parsing time \"2024-01-02T15:04:60Z\": second out of range"},
      {"2024-01-02T15:04:05+25:00", "parsing time \"2024-01-02T15:04:05+25:00\": time zone offset hour out of range"},
      {"2024-01-02T15:04:05Zjunk", "parsing time \"2024-01-02T15:04:05Zjunk\": extra text: \"junk\""},
      {"2024-01-02T15:04:05Z\xc3\xa9", "parsing time \"2024-01-02T15:04:05Z\\xc3\\xa9\": extra text: \"\\xc3\\xa9\""},
  };
  for (const auto& c : cases) {
    auto t = ParseRfc3339(c.in);
    ASSERT_FALSE(t) << c.in;
    EXPECT_EQ(t.error().Message(), c.message);
  }
}

TEST(Time, ParseDate) {
  EXPECT_EQ(*ParseDate("2024-12-31"), Time::Date(2024, 12, 31));
  EXPECT_EQ(*ParseDate("2024-02-29"), Time::Date(2024, 2, 29));
  EXPECT_EQ(*ParseDate("0001-01-01"), Time());
  struct Case {
    const char* in;
    const char* message;
  };
  const Case cases[] = {
      {"2023-02-29", "parsing time \"2023-02-29\": day out of range"},
      {"2024-12-31T00:00:00Z", "parsing time \"2024-12-31T00:00:00Z\": extra text: \"T00:00:00Z\""},
      {"24-12-31", "parsing time \"24-12-31\" as \"2006-01-02\": cannot parse \"24-12-31\" as \"2006\""},
      {"2024/12/31", "parsing time \"2024/12/31\" as \"2006-01-02\": cannot parse \"/12/31\" as \"-\""},
  };
  for (const auto& c : cases) {
    auto t = ParseDate(c.in);
    ASSERT_FALSE(t) << c.in;
    EXPECT_EQ(t.error().Message(), c.message);
  }
}

TEST(Duration, ParseAcceptsGoGrammar) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* in;
    nanoseconds want;
  };
  const Case cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"1478s", seconds(1478)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", nanoseconds(11000)},
      {"12\xC2\xB5s", nanoseconds(12000)},  // micro sign
      {"12\xCE\xBCs", nanoseconds(12000)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"1h30m", minutes(90)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + nanoseconds(4005006)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"0.3333333333333333333h", minutes(20)},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036s854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-9223372036854775.808us", nanoseconds(kMin)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.want.count()) << c.in;
  }
}

TEST(Duration, ParseErrorsReadAsGo) {
  struct Case {
    const char* in;
    const char* message;
  };
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"3", "time: missing unit in duration \"3\""},
      {"1.1.1s", "time: missing unit in duration \"1.1.1s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"3\xC2\xB5", "time: unknown unit \"\\xc2\\xb5\" in duration \"3\\xc2\\xb5\""},
      {"\x85\x85", "time: invalid duration \"\\x85\\x85\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"9223372036854775807ns1ns", "time: invalid duration \"9223372036854775807ns1ns\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().Message(), c.message);
  }
}

TEST(Duration, FormatsAsGo) {
  struct Case {
    nanoseconds d;
    const char* out;
  };
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {nanoseconds(2200000), "2.2ms"},
      {milliseconds(300), "300ms"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(3300), "3.3s"},
      {seconds(1), "1s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + seconds(5) + milliseconds(1), "4m5.001s"},
      {minutes(2) + milliseconds(3500), "2m3.5s"},
      {hours(1), "1h0m0s"},
      {minutes(90), "1h30m0s"},
      {hours(5) + minutes(6) + seconds(7) + milliseconds(1), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {-(minutes(2) + milliseconds(3500)), "-2m3.5s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.out);
    EXPECT_EQ(*ParseDuration(c.out), c.d) << c.out;
  }
}

}  // namespace
}  // namespace zar::base

#include "base/json.h"

namespace {

struct Stamped {
  zar::base::Time At;
  std::optional<zar::base::Time> Maybe;
  static constexpr auto JsonFields() {
    return zar::json::Fields(zar::json::Field("at", &Stamped::At), zar::json::Field("maybe", &Stamped::Maybe, zar::json::OmitEmpty));
  }
};

TEST(TimeJson, RoundTripAndErrors) {
  Stamped s{zar::base::Time::FromUnix(1765820166, 500000000), std::nullopt};
  EXPECT_EQ(zar::json::Encode(s).value(), R"({"at":"2025-12-15T17:36:06.5Z"})");
  Stamped zero;
  EXPECT_EQ(zar::json::Encode(zero).value(), R"({"at":"0001-01-01T00:00:00Z"})");
  Stamped back;
  ASSERT_TRUE(zar::json::Decode(R"({"at":"2025-12-15T18:36:06.5+01:00","maybe":"2024-01-01T00:00:00Z"})", back));
  EXPECT_EQ(back.At, s.At);
  ASSERT_TRUE(back.Maybe.has_value());
  EXPECT_FALSE(zar::json::Decode(R"({"at":"yesterday"})", back));
  EXPECT_FALSE(zar::json::Decode(R"({"at":5})", back));
}

}  // namespace
