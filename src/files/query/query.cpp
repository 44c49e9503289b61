#include "files/query/query.h"

#include <fmt/format.h>

#include <limits>

#include "base/strings.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "files/index/record.h"

namespace zar::files {

namespace {

// Go's strings.Fields: runs of Unicode white space separate fields; invalid bytes
// are never white space.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    base::Rune r = base::DecodeRune(s.substr(i));
    bool invalid = r.cp == base::kRuneError && r.width == 1;
    bool space = !invalid && base::IsSpace(r.cp);
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.width;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// A calendar date written exactly YYYY-MM-DD, validated by the date parser.
std::optional<base::Time> parseDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  auto t = base::ParseDate(s);
  if (!t) return std::nullopt;
  return *t;
}

std::string midnight(const base::Time& t) {
  return fmt::format("{:04d}-{:02d}-{:02d}T00:00:00", t.Year(), t.Month(), t.Day());
}

using u128 = unsigned __int128;

}  // namespace

bool SearchFilters::HasMetadata() const {
  return SizeMin.has_value() || SizeMax.has_value() || ModifiedFrom.has_value() || ModifiedBefore.has_value();
}

bool SearchFilters::Matches(const Record& rec) const {
  if (SizeMin && rec.Size < *SizeMin) return false;
  if (SizeMax && rec.Size > *SizeMax) return false;
  if (!ModifiedFrom && !ModifiedBefore) return true;
  // The same text comparison SQLite makes against the stored column.
  std::string modified = base::FormatRfc3339Nano(rec.Modified);
  if (ModifiedFrom && modified < *ModifiedFrom) return false;
  if (ModifiedBefore && modified >= *ModifiedBefore) return false;
  return true;
}

std::vector<Record> FilterExt(const std::vector<Record>& records, std::string_view ext) {
  if (ext.empty()) return records;
  std::vector<Record> out;
  for (const Record& r : records) {
    std::string e = r.Extension.empty() ? std::string("(none)") : base::ToLowerString(r.Extension);
    if (e == ext) out.push_back(r);
  }
  return out;
}

std::string NormalizeExt(std::string_view s) {
  std::string e = base::ToLowerString(base::TrimUnicodeSpace(s));
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  if (e.empty() || e == "none" || e == "(none)") return "(none)";
  return "." + e;
}

Result<int64_t> parseByteSize(std::string_view s) {
  std::string up = base::ToUpperString(base::TrimUnicodeSpace(s));
  std::string_view num = up;
  // Longest units first, so "GB" is not read as "B" with a stray "G".
  static constexpr struct {
    std::string_view suffix;
    int shift;
  } kUnits[] = {{"GB", 30}, {"MB", 20}, {"KB", 10}, {"B", 0}};
  int shift = 0;
  for (const auto& u : kUnits) {
    if (base::HasSuffix(num, u.suffix)) {
      num.remove_suffix(u.suffix.size());
      num = base::TrimUnicodeSpace(num);
      shift = u.shift;
      break;
    }
  }
  constexpr const char* bad = "expected a non-negative byte size such as 50KB";
  if (num.empty()) return Fail(bad);
  size_t dot = std::string_view::npos;
  bool digit = false;
  for (size_t i = 0; i < num.size(); ++i) {
    char c = num[i];
    if (c == '.') {
      if (dot != std::string_view::npos) return Fail(bad);
      dot = i;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return Fail(bad);
    }
  }
  if (!digit) return Fail(bad);

  std::string_view whole = num.substr(0, dot == std::string_view::npos ? num.size() : dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view{} : num.substr(dot + 1);
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);

  // The fraction f/10^k times 2^shift is whole exactly when 5^k divides f and
  // 2^k divides f*2^shift. A whole product has a fraction that is a multiple of
  // 2^-shift, which never needs more than shift (<= 30) decimals, so longer
  // fractions are not whole and everything left fits in 128 bits.
  u128 frac_bytes = 0;
  if (!frac.empty()) {
    constexpr const char* fractional = "size must resolve to a whole byte";
    size_t k = frac.size();
    if (k > static_cast<size_t>(shift)) return Fail(fractional);
    u128 f = 0;
    for (char c : frac) f = f * 10 + static_cast<unsigned>(c - '0');
    u128 pow5 = 1;
    for (size_t i = 0; i < k; ++i) pow5 *= 5;
    if (f % pow5 != 0) return Fail(fractional);
    // k <= shift here, so 2^k always divides f*2^shift.
    frac_bytes = (f / pow5) << (static_cast<size_t>(shift) - k);
  }
  constexpr const char* too_big = "size exceeds the maximum supported file size";
  constexpr u128 kMax = static_cast<u128>(std::numeric_limits<int64_t>::max());
  // Twenty digits already exceed the largest signed 64-bit value.
  if (whole.size() > 19) return Fail(too_big);
  u128 w = 0;
  for (char c : whole) w = w * 10 + static_cast<unsigned>(c - '0');
  u128 total = (w << shift) + frac_bytes;
  if (total > kMax) return Fail(too_big);
  return static_cast<int64_t>(total);
}

Status parseSizeRange(std::string_view value, SearchFilters& f) {
  size_t sep = value.find("..");
  if (sep == std::string_view::npos)
    return Fail(Errorf("invalid size range %q; use size:<min>..<max>, for example size:50KB..100KB", value));
  std::string_view lo = value.substr(0, sep);
  std::string_view hi = value.substr(sep + 2);
  if (lo.empty() && hi.empty()) return Fail("size range must include a minimum or maximum");
  if (!lo.empty()) {
    auto n = parseByteSize(lo);
    if (!n) return Fail(Errorf("invalid size minimum %q: %s", lo, n.error().Message()));
    f.SizeMin = *n;
  }
  if (!hi.empty()) {
    auto n = parseByteSize(hi);
    if (!n) return Fail(Errorf("invalid size maximum %q: %s", hi, n.error().Message()));
    f.SizeMax = *n;
  }
  if (f.SizeMin && f.SizeMax && *f.SizeMax < *f.SizeMin) return Fail("size minimum must not exceed size maximum");
  return {};
}

Status parseModifiedRange(std::string_view value, SearchFilters& f) {
  size_t sep = value.find("..");
  std::string_view lo = sep == std::string_view::npos ? value : value.substr(0, sep);
  std::string_view hi = sep == std::string_view::npos ? std::string_view{} : value.substr(sep + 2);
  if (sep == std::string_view::npos || (lo.empty() && hi.empty()))
    return Fail(Errorf("invalid modified range %q; use modified:YYYY-MM-DD..YYYY-MM-DD", value));
  // Bounds go into f only once the whole field is good.
  std::optional<base::Time> start;
  if (!lo.empty()) {
    start = parseDay(lo);
    if (!start) return Fail(Errorf("invalid modified start date %q; use YYYY-MM-DD", lo));
  }
  std::optional<base::Time> end;
  if (!hi.empty()) {
    end = parseDay(hi);
    if (!end) return Fail(Errorf("invalid modified end date %q; use YYYY-MM-DD", hi));
    if (start && *end < *start) return Fail("modified start date must not be after end date");
  }
  if (start) f.ModifiedFrom = midnight(*start);
  if (end) f.ModifiedBefore = midnight(end->AddDate(0, 0, 1));
  return {};
}

Result<Query> ParseQuery(std::string_view q) {
  Query out;
  std::vector<std::string_view> words;
  for (std::string_view field : fields(q)) {
    std::string lower = base::ToLowerString(field);
    std::string_view l = lower;
    Status st;
    if (base::HasPrefix(l, "type:") || base::HasPrefix(l, "ext:")) {
      std::string_view rest = l.substr(l.find(':') + 1);
      if (!rest.empty()) out.Ext = NormalizeExt(rest);
    } else if (base::HasPrefix(l, "size:")) {
      st = parseSizeRange(l.substr(5), out.Filters);
    } else if (base::HasPrefix(l, "modified:")) {
      st = parseModifiedRange(l.substr(9), out.Filters);
    } else {
      words.push_back(field);
    }
    if (!st) return Fail(Error::Of(QueryError{st.error().Message()}));
  }
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.Text += ' ';
    out.Text += words[i];
  }
  return out;
}

}  // namespace zar::files
