// Instants in UTC with nanosecond precision, RFC 3339 formatting and parsing, and
// Go-style durations ("1h30m0s"). Time is a plain value (Unix seconds + nanoseconds);
// its zero value is Go's zero time, 0001-01-01T00:00:00Z. Everything here is thread-safe.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::json {
class Writer;
class Parser;
}  // namespace zar::json

namespace zar::base {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  // Go's zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  // The current wall-clock time (CLOCK_REALTIME).
  static Time Now();
  // sec seconds and nsec nanoseconds after 1970-01-01T00:00:00Z; nsec may lie outside [0, 1e9).
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixMilli(int64_t msec);
  static Time FromUnixNano(int64_t nsec);
  // The instant of a civil date and time in UTC, normalized as Go's time.Date
  // (month 13 is January of the next year, day 0 the last day of the month before...).
  static Time Date(int64_t year, int month, int64_t day, int64_t hour = 0, int64_t min = 0, int64_t sec = 0,
                   int64_t nsec = 0);

  int64_t Unix() const { return sec_; }
  // Milliseconds since the epoch, rounded towards negative infinity as Go does.
  int64_t UnixMilli() const;
  // Nanoseconds since the epoch; meaningless outside the years 1678-2262, as in Go.
  int64_t UnixNano() const;
  // Nanoseconds within the second, [0, 1e9).
  int32_t Nanosecond() const { return nsec_; }
  // True for the zero time.
  bool IsZero() const;

  friend constexpr bool operator==(const Time&, const Time&) = default;
  friend constexpr std::strong_ordering operator<=>(const Time&, const Time&) = default;

  // t + d, saturating at the ends of the representable range.
  Time Add(Duration d) const;
  // t - u, clamped to the Duration range as Go does.
  Duration Sub(const Time& u) const;
  // The civil date moved by years, months and days, normalized as Date.
  Time AddDate(int64_t years, int months, int64_t days) const;
  // t rounded down to a multiple of d counted from the zero time (d <= 0: t unchanged).
  Time Truncate(Duration d) const;
  // t rounded to the nearest multiple of d from the zero time, halves away from zero.
  Time Round(Duration d) const;

  // Civil fields in UTC.
  int64_t Year() const;
  int Month() const;    // 1..12
  int Day() const;      // 1..31
  int Hour() const;     // 0..23
  int Minute() const;   // 0..59
  int Second() const;   // 0..59
  int Weekday() const;  // 0 = Sunday .. 6 = Saturday
  int YearDay() const;  // 1..366

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  // nsec_ is always in [0, 1e9), so the defaulted comparisons order instants.
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
};

// "2006-01-02T15:04:05.999999999Z": trailing zeros of the fraction dropped, no fraction when zero.
std::string FormatRfc3339Nano(const Time& t);
// Whole seconds: "2006-01-02T15:04:05Z".
std::string FormatRfc3339(const Time& t);
// Always three fraction digits: "2006-01-02T15:04:05.000Z".
std::string FormatRfc3339Milli(const Time& t);
// "2006-01-02".
std::string FormatDate(const Time& t);

// RFC 3339 as Go's time.Parse(time.RFC3339, s) reads it ('Z' or ±hh:mm, optional fraction
// with '.' or ',', digits beyond nanoseconds ignored), also taking lower-case 't' and 'z';
// the result is in UTC. Errors carry Go's wording:
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
Result<Time> ParseRfc3339(std::string_view s);
// "2024-12-31" as UTC midnight, as Go's time.Parse("2006-01-02", s).
Result<Time> ParseDate(std::string_view s);

// Go's time.ParseDuration: "[-+]?([0-9]*(\.[0-9]*)?[a-z]+)+" with units ns us µs ms s m h.
Result<Duration> ParseDuration(std::string_view s);
// Go's Duration.String: "1h30m0s", "300ms", "1.5s", "0s", "-2m3.5s".
std::string FormatDuration(Duration d);

// JSON form of a Time, found by the codec through argument-dependent lookup:
// RFC 3339 with nanoseconds as FormatRfc3339Nano writes it; null leaves the value
// unchanged. A Time member is never left out by OmitEmpty (use std::optional).
void JsonEncode(json::Writer& w, const Time& t);
Status JsonDecode(json::Parser& p, Time& t);

}  // namespace zar::base
