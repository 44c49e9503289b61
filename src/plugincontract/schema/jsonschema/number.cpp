#include "plugincontract/schema/jsonschema/number.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace zar::plugincontract::jsonschema {

namespace {

// Exponents are kept far inside int64 so adding digit counts never overflows; a number
// with a larger exponent is beyond anything a comparison can tell apart anyway.
constexpr int64_t kExpLimit = int64_t(1) << 60;

Decimal FromInt(int64_t v) {
  Decimal d;
  d.neg = v < 0;
  uint64_t u = d.neg ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  d.digits = std::to_string(u);
  while (!d.digits.empty() && d.digits.back() == '0') {
    d.digits.pop_back();
    ++d.exp;
  }
  if (d.digits.empty()) d.neg = false;
  return d;
}

// Magnitude comparison of two decimals.
int CompareAbs(const Decimal& a, const Decimal& b) {
  if (a.IsZero() || b.IsZero()) return a.IsZero() == b.IsZero() ? 0 : (a.IsZero() ? -1 : 1);
  // The position of the leading digit decides first.
  int64_t la = int64_t(a.digits.size()) + a.exp, lb = int64_t(b.digits.size()) + b.exp;
  if (la != lb) return la < lb ? -1 : 1;
  size_t n = std::max(a.digits.size(), b.digits.size());
  for (size_t k = 0; k < n; ++k) {
    char ca = k < a.digits.size() ? a.digits[k] : '0';
    char cb = k < b.digits.size() ? b.digits[k] : '0';
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return 0;
}

int CompareDecimal(const Decimal& a, const Decimal& b) {
  if (a.neg != b.neg) return a.neg ? -1 : 1;
  int c = CompareAbs(a, b);
  return a.neg ? -c : c;
}

double ToDouble(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Int: return double(n.i);
    case Number::Kind::Float: return n.f;
    case Number::Kind::Text: {
      double d = 0;
      auto [p, ec] = std::from_chars(n.text->data(), n.text->data() + n.text->size(), d);
      if (ec == std::errc::result_out_of_range) {
        return n.text->starts_with('-') ? -std::numeric_limits<double>::infinity()
                                        : std::numeric_limits<double>::infinity();
      }
      return d;
    }
  }
  return 0;
}

// (a mod m) for the decimal digit string a and m > 0.
unsigned __int128 ModDigits(std::string_view a, uint64_t m) {
  unsigned __int128 r = 0;
  for (char c : a) r = (r * 10 + unsigned(c - '0')) % m;
  return r;
}

unsigned __int128 PowMod10(int64_t k, uint64_t m) {
  unsigned __int128 result = 1 % m, base = 10 % m;
  while (k > 0) {
    if (k & 1) result = result * base % m;
    base = base * base % m;
    k >>= 1;
  }
  return result;
}

}  // namespace

std::optional<Decimal> ParseDecimal(std::string_view s) {
  Decimal d;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.neg = true;
    ++i;
  }
  std::string digits;
  int64_t frac = 0;
  bool any = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) digits.push_back(s[i]), any = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) digits.push_back(s[i]), ++frac, any = true;
  }
  if (!any) return std::nullopt;
  int64_t e = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    bool edig = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      edig = true;
      if (e < kExpLimit) e = e * 10 + (s[i] - '0');
    }
    if (!edig) return std::nullopt;
    if (eneg) e = -e;
  }
  if (i != s.size()) return std::nullopt;
  size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return Decimal{};  // zero, whatever its sign
  digits.erase(0, lead);
  int64_t exp = e - frac;
  while (digits.back() == '0') {
    digits.pop_back();
    ++exp;
  }
  d.digits = std::move(digits);
  d.exp = std::clamp(exp, -kExpLimit, kExpLimit);
  return d;
}

std::optional<Number> NumberOf(const Document& d) {
  const auto& v = d.variant();
  if (const auto* i = std::get_if<int64_t>(&v)) return Number{Number::Kind::Int, *i, 0, nullptr};
  if (const auto* f = std::get_if<double>(&v)) return Number{Number::Kind::Float, 0, *f, nullptr};
  if (const auto* t = std::get_if<NumberText>(&v)) {
    // Most numbers are plain integers; reading them as such spares the decimal form.
    int64_t i = 0;
    const char* end = t->text.data() + t->text.size();
    auto [p, ec] = std::from_chars(t->text.data(), end, i);
    if (ec == std::errc() && p == end) return Number{Number::Kind::Int, i, 0, nullptr};
    return Number{Number::Kind::Text, 0, 0, &t->text};
  }
  return std::nullopt;
}

std::optional<Decimal> ToDecimal(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Int: return FromInt(n.i);
    case Number::Kind::Text: return ParseDecimal(*n.text);
    case Number::Kind::Float: {
      if (!std::isfinite(n.f)) return std::nullopt;
      // The shortest text that reads back as this float: 0.1 means the decimal 0.1,
      // as whoever wrote it meant.
      char buf[64];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n.f);
      if (ec != std::errc()) return std::nullopt;
      return ParseDecimal(std::string_view(buf, size_t(p - buf)));
    }
  }
  return std::nullopt;
}

int Compare(const Number& a, const Number& b) {
  using K = Number::Kind;
  if (a.kind == K::Int && b.kind == K::Int) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
  constexpr int64_t kExact = int64_t(1) << 53;
  auto exactDouble = [&](const Number& n) {
    return n.kind == K::Float || (n.kind == K::Int && n.i > -kExact && n.i < kExact);
  };
  if (exactDouble(a) && exactDouble(b)) {
    double x = a.kind == K::Float ? a.f : double(a.i), y = b.kind == K::Float ? b.f : double(b.i);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  auto da = ToDecimal(a), db = ToDecimal(b);
  if (!da || !db) {
    double x = ToDouble(a), y = ToDouble(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  return CompareDecimal(*da, *db);
}

bool IsInteger(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Int: return true;
    case Number::Kind::Float: return std::isfinite(n.f) && std::trunc(n.f) == n.f;
    case Number::Kind::Text: {
      auto d = ParseDecimal(*n.text);
      return d && d->IsInteger();
    }
  }
  return false;
}

bool IsMultipleOf(const Number& value, const Number& divisor) {
  if (value.kind == Number::Kind::Int && divisor.kind == Number::Kind::Int && divisor.i > 0) {
    return value.i % divisor.i == 0;
  }
  auto v = ToDecimal(value), m = ToDecimal(divisor);
  if (!v || !m || m->IsZero()) {
    double x = ToDouble(value), y = ToDouble(divisor);
    if (!std::isfinite(x) || y == 0) return false;
    double q = x / y;
    return std::isfinite(q) && std::trunc(q) == q;
  }
  if (v->IsZero()) return true;
  // v = a * 10^ea, m = b * 10^eb with a and b free of trailing zeros. When ea < eb,
  // v / m = (a / b) * 10^(ea - eb) needs a divisible by 10, which it is not.
  if (v->exp < m->exp) return false;
  if (m->digits.size() <= 19) {
    uint64_t b = 0;
    for (char c : m->digits) b = b * 10 + uint64_t(c - '0');
    return ModDigits(v->digits, b) * PowMod10(v->exp - m->exp, b) % b == 0;
  }
  // A divisor of more than 19 significant digits: long division over digit strings.
  std::string a = v->digits;
  int64_t shift = v->exp - m->exp;
  if (shift > 100000) return false;
  a.append(size_t(shift), '0');
  const std::string& b = m->digits;
  std::string r;
  auto lessThanB = [&](const std::string& x) {
    return x.size() != b.size() ? x.size() < b.size() : x < b;
  };
  for (char c : a) {
    if (!(r.empty() && c == '0')) r.push_back(c);
    while (!lessThanB(r)) {
      // r -= b
      int borrow = 0;
      for (size_t k = 0; k < r.size(); ++k) {
        size_t ir = r.size() - 1 - k;
        int db = k < b.size() ? b[b.size() - 1 - k] - '0' : 0;
        int dr = r[ir] - '0' - db - borrow;
        borrow = dr < 0;
        r[ir] = char('0' + (dr + (borrow ? 10 : 0)));
      }
      size_t lead = r.find_first_not_of('0');
      r = lead == std::string::npos ? std::string() : r.substr(lead);
    }
  }
  return r.empty();
}

std::optional<uint64_t> CountOf(const Number& n) {
  if (n.kind == Number::Kind::Int) return n.i >= 0 ? std::optional<uint64_t>(uint64_t(n.i)) : std::nullopt;
  auto d = ToDecimal(n);
  if (!d || !d->IsInteger() || d->neg) return std::nullopt;
  if (d->IsZero()) return 0;
  if (int64_t(d->digits.size()) + d->exp > 19) return std::numeric_limits<uint64_t>::max();
  unsigned __int128 v = 0;
  for (char c : d->digits) v = v * 10 + unsigned(c - '0');
  for (int64_t k = 0; k < d->exp; ++k) v *= 10;
  return v > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : uint64_t(v);
}

}  // namespace zar::plugincontract::jsonschema
