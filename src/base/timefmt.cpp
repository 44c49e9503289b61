#include "base/timefmt.h"

#include "base/json.h"

#include <time.h>

#include <limits>

#include "base/utf8.h"

namespace zar::base {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Howard Hinnant's days_from_civil / civil_from_days (the algorithms behind
// std::chrono's calendar), in 64 bits because std::chrono::year stops at ±32767
// while Go's range is much wider.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * static_cast<unsigned>(m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// Go's norm: moves whole multiples of base from lo into hi so that 0 <= lo < base.
void norm(int64_t& hi, int64_t& lo, int64_t base) {
  if (lo < 0) {
    int64_t n = (-lo - 1) / base + 1;
    hi -= n;
    lo += n * base;
  }
  if (lo >= base) {
    int64_t n = lo / base;
    hi += n;
    lo -= n * base;
  }
}

void appendInt(std::string& out, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    out += '-';
    u = 0 - u;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// Go's time.quote: like %q, but every byte outside printable ASCII is written as \x.
std::string timeQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

enum class Fraction { None, Trimmed, Milli };

std::string formatRfc3339(const Time& t, Fraction frac) {
  std::string out;
  out.reserve(32);
  appendInt(out, t.Year(), 4);
  out += '-';
  appendInt(out, t.Month(), 2);
  out += '-';
  appendInt(out, t.Day(), 2);
  out += 'T';
  appendInt(out, t.Hour(), 2);
  out += ':';
  appendInt(out, t.Minute(), 2);
  out += ':';
  appendInt(out, t.Second(), 2);
  if (frac == Fraction::Milli) {
    out += '.';
    appendInt(out, t.Nanosecond() / 1000000, 3);
  } else if (frac == Fraction::Trimmed && t.Nanosecond() != 0) {
    std::string digits;
    appendInt(digits, t.Nanosecond(), 9);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

// Go's time.Parse, restricted to the elements of the two layouts we read.
enum class Elem { Year, Month, Day, Hour, Minute, Second, ColonTz, End };

struct FormatChunk {
  std::string_view prefix;
  Elem elem;
  std::string_view text;
};

constexpr std::string_view kRfc3339Layout = "2006-01-02T15:04:05Z07:00";
constexpr FormatChunk kRfc3339Chunks[] = {
    {"", Elem::Year, "2006"},   {"-", Elem::Month, "01"},  {"-", Elem::Day, "02"},
    {"T", Elem::Hour, "15"},    {":", Elem::Minute, "04"}, {":", Elem::Second, "05"},
    {"", Elem::ColonTz, "Z07:00"}, {"", Elem::End, ""},
};
constexpr std::string_view kDateLayout = "2006-01-02";
constexpr FormatChunk kDateChunks[] = {
    {"", Elem::Year, "2006"}, {"-", Elem::Month, "01"}, {"-", Elem::Day, "02"}, {"", Elem::End, ""}};

bool isDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's getnum: one or two digits (exactly two when fixed).
bool getnum(std::string_view& s, bool fixed, int64_t& out) {
  if (!isDigitAt(s, 0)) return false;
  if (!isDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

Error parseError(std::string_view layout, std::string_view value, std::string_view elem,
                 std::string_view value_elem, std::string_view message) {
  std::string msg = "parsing time " + timeQuote(value);
  if (message.empty()) {
    msg += " as " + timeQuote(layout) + ": cannot parse " + timeQuote(value_elem) + " as " + timeQuote(elem);
  } else {
    msg += message;
  }
  return Error(std::move(msg));
}

// RFC 3339 allows 't' and 'z' for 'T' and 'Z'.
bool sameLetter(char value, char layout) {
  return value == layout || (layout == 'T' && value == 't') || (layout == 'Z' && value == 'z');
}

template <size_t N>
Result<Time> parseLayout(std::string_view layout, const FormatChunk (&chunks)[N], std::string_view orig) {
  std::string_view value = orig;
  int64_t year = 0, month = 1, day = 1, hour = 0, min = 0, sec = 0, nsec = 0;
  int64_t zone_offset = 0;
  for (const FormatChunk& c : chunks) {
    for (char p : c.prefix) {
      if (value.empty() || !sameLetter(value[0], p)) return Fail(parseError(layout, orig, c.prefix, value, ""));
      value.remove_prefix(1);
    }
    if (c.elem == Elem::End) {
      if (!value.empty()) return Fail(parseError(layout, orig, "", value, ": extra text: " + timeQuote(value)));
      break;
    }
    std::string_view hold = value;
    bool ok = true;
    const char* range_err = nullptr;
    switch (c.elem) {
      case Elem::Year:
        if (value.size() < 4) {
          ok = false;
          break;
        }
        year = 0;
        for (int i = 0; i < 4 && ok; ++i) {
          if (!isDigitAt(value, i)) ok = false;
          else year = year * 10 + (value[i] - '0');
        }
        value.remove_prefix(4);
        break;
      case Elem::Month:
        ok = getnum(value, true, month);
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      case Elem::Day:
        // Any two digits here; the day is checked against the month at the end.
        ok = getnum(value, true, day);
        break;
      case Elem::Hour:
        ok = getnum(value, false, hour);
        if (ok && hour >= 24) range_err = "hour";
        break;
      case Elem::Minute:
        ok = getnum(value, true, min);
        if (ok && min >= 60) range_err = "minute";
        break;
      case Elem::Second: {
        ok = getnum(value, true, sec);
        if (!ok) break;
        if (sec >= 60) {
          range_err = "second";
          break;
        }
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && isDigitAt(value, 1)) {
          size_t n = 2;
          while (isDigitAt(value, n)) ++n;
          // Digits past the ninth are read but ignored, as Go does.
          size_t used = n > 10 ? 10 : n;
          nsec = 0;
          for (size_t i = 1; i < used; ++i) nsec = nsec * 10 + (value[i] - '0');
          for (size_t i = used; i < 10; ++i) nsec *= 10;
          value.remove_prefix(n);
        }
        break;
      }
      case Elem::ColonTz: {
        if (!value.empty() && sameLetter(value[0], 'Z')) {
          value.remove_prefix(1);
          zone_offset = 0;
          break;
        }
        if (value.size() < 6 || value[3] != ':') {
          ok = false;
          break;
        }
        char sign = value[0];
        std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
        value.remove_prefix(6);
        int64_t hr = 0, mi = 0;
        ok = getnum(hh, true, hr);
        if (ok) ok = getnum(mm, true, mi);
        if (!ok) hr = mi = 0;
        // Like Go, offsets of 24 hours or 60 minutes pass: some writers produce them.
        if (hr > 24) range_err = "time zone offset hour";
        if (mi > 60) range_err = "time zone offset minute";
        zone_offset = (hr * 60 + mi) * 60;
        if (sign == '-') zone_offset = -zone_offset;
        else if (sign != '+') ok = false;
        break;
      }
      case Elem::End:
        break;
    }
    if (range_err) {
      return Fail(parseError(layout, orig, c.text, value, std::string(": ") + range_err + " out of range"));
    }
    if (!ok) return Fail(parseError(layout, orig, c.text, hold, ""));
  }
  if (day < 1 || day > daysIn(static_cast<int>(month), year)) {
    return Fail(parseError(layout, orig, "", "", ": day out of range"));
  }
  Time t = Time::Date(year, static_cast<int>(month), day, hour, min, sec, nsec);
  return t.Add(std::chrono::seconds(-zone_offset));
}

Error invalidDuration(std::string_view orig) { return Error("time: invalid duration " + timeQuote(orig)); }

// Go's fmtFrac: the fraction v/10^prec without trailing zeros, written backwards at the end of buf.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    int64_t n = nsec / kNanosPerSecond;
    sec += n;
    nsec -= n * kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      --sec;
    }
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromUnixMilli(int64_t msec) {
  return FromUnix(floorDiv(msec, 1000), (msec - floorDiv(msec, 1000) * 1000) * 1000000);
}

Time Time::FromUnixNano(int64_t nsec) {
  int64_t sec = floorDiv(nsec, kNanosPerSecond);
  return FromUnix(sec, nsec - sec * kNanosPerSecond);
}

Time Time::Date(int64_t year, int month, int64_t day, int64_t hour, int64_t min, int64_t sec, int64_t nsec) {
  int64_t m = static_cast<int64_t>(month) - 1;
  norm(year, m, 12);
  norm(sec, nsec, kNanosPerSecond);
  norm(min, sec, 60);
  norm(hour, min, 60);
  norm(day, hour, 24);
  int64_t days = daysFromCivil(year, static_cast<int>(m) + 1, 1) + day - 1;
  return FromUnix(days * kSecondsPerDay + hour * 3600 + min * 60 + sec, nsec);
}

// Go lets these wrap outside their range; unsigned arithmetic does the same without undefined behaviour.
int64_t Time::UnixMilli() const {
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000u + static_cast<uint64_t>(nsec_ / 1000000));
}

int64_t Time::UnixNano() const {
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000000000u + static_cast<uint64_t>(nsec_));
}

bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  int64_t dsec = ns / kNanosPerSecond;
  int64_t nsec = nsec_ + ns % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++dsec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNanosPerSecond;
  }
  Time t;
  if (__builtin_add_overflow(sec_, dsec, &t.sec_)) t.sec_ = dsec > 0 ? kInt64Max : kInt64Min;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Duration Time::Sub(const Time& u) const {
  __int128 d = (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  if (d > kInt64Max) return Duration(kInt64Max);
  if (d < kInt64Min) return Duration(kInt64Min);
  return Duration(static_cast<int64_t>(d));
}

Time Time::AddDate(int64_t years, int months, int64_t days) const {
  Civil c = civilFromDays(floorDiv(sec_, kSecondsPerDay));
  int64_t sod = sec_ - floorDiv(sec_, kSecondsPerDay) * kSecondsPerDay;
  return Date(c.year + years, c.month + months, c.day + days, sod / 3600, sod / 60 % 60, sod % 60, nsec_);
}

namespace {
// The remainder of t / d counted from the zero time, in [0, d), as Go's div.
int64_t remainderSinceZero(int64_t sec, int32_t nsec, int64_t zero_unix, int64_t d) {
  __int128 total = (static_cast<__int128>(sec) - zero_unix) * kNanosPerSecond + nsec;
  __int128 r = total % d;
  if (r < 0) r += d;
  return static_cast<int64_t>(r);
}
}  // namespace

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  return Add(Duration(-remainderSinceZero(sec_, nsec_, kZeroUnix, d.count())));
}

Time Time::Round(Duration d) const {
  if (d.count() <= 0) return *this;
  int64_t r = remainderSinceZero(sec_, nsec_, kZeroUnix, d.count());
  if (static_cast<uint64_t>(r) + static_cast<uint64_t>(r) < static_cast<uint64_t>(d.count()))
    return Add(Duration(-r));
  return Add(Duration(d.count() - r));
}

int64_t Time::Year() const { return civilFromDays(floorDiv(sec_, kSecondsPerDay)).year; }
int Time::Month() const { return civilFromDays(floorDiv(sec_, kSecondsPerDay)).month; }
int Time::Day() const { return civilFromDays(floorDiv(sec_, kSecondsPerDay)).day; }
int Time::Hour() const { return static_cast<int>((sec_ - floorDiv(sec_, kSecondsPerDay) * kSecondsPerDay) / 3600); }
int Time::Minute() const {
  return static_cast<int>((sec_ - floorDiv(sec_, kSecondsPerDay) * kSecondsPerDay) / 60 % 60);
}
int Time::Second() const { return static_cast<int>(sec_ - floorDiv(sec_, 60) * 60); }
int Time::Weekday() const {
  // 1970-01-01 was a Thursday.
  int64_t days = floorDiv(sec_, kSecondsPerDay);
  return static_cast<int>(days + 4 - floorDiv(days + 4, 7) * 7);
}
int Time::YearDay() const {
  int64_t days = floorDiv(sec_, kSecondsPerDay);
  return static_cast<int>(days - daysFromCivil(civilFromDays(days).year, 1, 1) + 1);
}

std::string FormatRfc3339Nano(const Time& t) { return formatRfc3339(t, Fraction::Trimmed); }
std::string FormatRfc3339(const Time& t) { return formatRfc3339(t, Fraction::None); }
std::string FormatRfc3339Milli(const Time& t) { return formatRfc3339(t, Fraction::Milli); }

std::string FormatDate(const Time& t) {
  std::string out;
  appendInt(out, t.Year(), 4);
  out += '-';
  appendInt(out, t.Month(), 2);
  out += '-';
  appendInt(out, t.Day(), 2);
  return out;
}

Result<Time> ParseRfc3339(std::string_view s) { return parseLayout(kRfc3339Layout, kRfc3339Chunks, s); }
Result<Time> ParseDate(std::string_view s) { return parseLayout(kDateLayout, kDateChunks, s); }

Result<Duration> ParseDuration(std::string_view orig) {
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(invalidDuration(orig));
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(invalidDuration(orig));
    // The integer part; overflow is an error.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kLimit / 10) return Fail(invalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Fail(invalidDuration(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction; digits past what 63 bits hold only stop adding precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Fail(invalidDuration(orig));
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Fail(Error("time: missing unit in duration " + timeQuote(orig)));
    std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unit_name == "ns") unit = 1;
    else if (unit_name == "us" || unit_name == "\xC2\xB5s" || unit_name == "\xCE\xBCs") unit = 1000;
    else if (unit_name == "ms") unit = 1000000;
    else if (unit_name == "s") unit = 1000000000;
    else if (unit_name == "m") unit = 60000000000;
    else if (unit_name == "h") unit = 3600000000000;
    else
      return Fail(Error("time: unknown unit " + timeQuote(unit_name) + " in duration " + timeQuote(orig)));
    if (v > kLimit / unit) return Fail(invalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // A double is exact enough here: f*unit/scale stays below 3.6e12 (one hour in ns).
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Fail(invalidDuration(orig));
    }
    d += v;
    if (d > kLimit) return Fail(invalidDuration(orig));
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return Fail(invalidDuration(orig));
  return Duration(static_cast<int64_t>(d));
}

std::string FormatDuration(Duration dur) {
  // The longest output is "-2562047h47m16.854775808s".
  char buf[32];
  size_t w = sizeof buf;
  int64_t d = dur.count();
  uint64_t u = static_cast<uint64_t>(d);
  bool neg = d < 0;
  if (neg) u = 0 - u;
  if (u < 1000000000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN, as Go writes it
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days vary in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

void JsonEncode(json::Writer& w, const Time& t) { w.String(FormatRfc3339Nano(t)); }

Status JsonDecode(json::Parser& p, Time& t) {
  if (p.SkipNull()) return {};
  if (p.Peek() != json::Kind::String) return Fail(p.TypeError("Time"));
  std::string text;
  ZAR_CHECK(p.ReadString(text));
  t = ZAR_TRY(ParseRfc3339(text));
  return {};
}

}  // namespace zar::base
