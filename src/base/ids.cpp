#include "base/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "base/hash.h"
#include "base/oserror.h"

namespace zar::base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // Requests above 256 bytes may come back short when a signal arrives; keep asking.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(OsErr("getrandom", "", errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::string> RandomHex(size_t digits) {
  if (digits % 2 != 0) return Fail(Errorf("ids: random hex needs an even number of digits, not %d", digits));
  std::string raw = ZAR_TRY(RandomBytes(digits / 2));
  return HexEncode(raw);
}

namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr unsigned __int128 kRandomLimit = static_cast<unsigned __int128>(1) << 80;

int crockfordValue(char c) {
  for (int i = 0; i < 32; ++i)
    if (kCrockford[i] == c) return i;
  return -1;
}

// The last ULID handed out, so the next one in the same millisecond can follow it.
struct UlidState {
  std::mutex mu;
  bool have_last = false;
  uint64_t last_ms = 0;
  unsigned __int128 last_random = 0;  // 80 bits
};

UlidState& ulidState() {
  static UlidState state;
  return state;
}

std::string encodeUlid(uint64_t ms, unsigned __int128 random) {
  unsigned __int128 v = (static_cast<unsigned __int128>(ms) << 80) | random;
  std::string out(26, '0');
  for (int i = 25; i >= 0; --i) {
    out[i] = kCrockford[static_cast<unsigned>(v & 31)];
    v >>= 5;
  }
  return out;
}

}  // namespace

Result<std::string> NewUlid() {
  int64_t now = Time::Now().UnixMilli();
  if (now < 0 || static_cast<uint64_t>(now) >= (uint64_t{1} << 48))
    return Fail(Errorf("ids: clock time %d ms is outside the ULID range", now));
  auto ms = static_cast<uint64_t>(now);
  UlidState& st = ulidState();
  std::lock_guard lock(st.mu);
  if (st.have_last && ms <= st.last_ms) {
    if (st.last_random + 1 >= kRandomLimit) return Fail("ids: ULID random part exhausted in this millisecond");
    ++st.last_random;
    return encodeUlid(st.last_ms, st.last_random);
  }
  std::string raw = ZAR_TRY(RandomBytes(10));
  unsigned __int128 random = 0;
  for (char c : raw) random = (random << 8) | static_cast<unsigned char>(c);
  st.have_last = true;
  st.last_ms = ms;
  st.last_random = random;
  return encodeUlid(ms, random);
}

bool IsUlid(std::string_view s) {
  if (s.size() != 26 || s[0] > '7') return false;
  for (char c : s)
    if (crockfordValue(c) < 0) return false;
  return true;
}

Result<Time> UlidTime(std::string_view ulid) {
  if (!IsUlid(ulid)) return Fail(Errorf("ids: %q is not a ULID", ulid));
  uint64_t ms = 0;
  for (char c : ulid.substr(0, 10)) ms = (ms << 5) | static_cast<uint64_t>(crockfordValue(c));
  return Time::FromUnixMilli(static_cast<int64_t>(ms));
}

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Encoding {
  const char* alphabet;
  bool padded;
  signed char decode[256];
};

constexpr Encoding makeEncoding(const char* alphabet, bool padded) {
  Encoding e{alphabet, padded, {}};
  for (auto& v : e.decode) v = -1;
  for (int i = 0; i < 64; ++i) e.decode[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return e;
}

constexpr Encoding kStd = makeEncoding(kStdAlphabet, true);
constexpr Encoding kUrl = makeEncoding(kUrlAlphabet, true);
constexpr Encoding kRawUrl = makeEncoding(kUrlAlphabet, false);
constexpr Encoding kRawStd = makeEncoding(kStdAlphabet, false);

std::string encode(const Encoding& enc, std::string_view src) {
  std::string out;
  out.reserve((src.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(src[k])); };
  for (; i + 3 <= src.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += enc.alphabet[v >> 18 & 63];
    out += enc.alphabet[v >> 12 & 63];
    out += enc.alphabet[v >> 6 & 63];
    out += enc.alphabet[v & 63];
  }
  size_t rest = src.size() - i;
  if (rest == 0) return out;
  uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += enc.alphabet[v >> 18 & 63];
  out += enc.alphabet[v >> 12 & 63];
  if (rest == 2) {
    out += enc.alphabet[v >> 6 & 63];
    if (enc.padded) out += '=';
  } else if (enc.padded) {
    out += "==";
  }
  return out;
}

Error corruptInput(size_t offset) { return Errorf("illegal base64 data at input byte %d", offset); }

bool isNewline(char c) { return c == '\n' || c == '\r'; }

// Go's decodeQuantum (non-strict): one group of up to four symbols with padding and
// line breaks, so that errors name the same input offsets Go's decoder does.
Status decode(const Encoding& enc, std::string_view src, std::string& out) {
  size_t si = 0;
  while (si < src.size()) {
    uint32_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool trailing_garbage = false;
    size_t garbage_at = 0;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return {};
        if (j == 1 || enc.padded) return Fail(corruptInput(si - j));
        dlen = j;
        break;
      }
      char in = src[si++];
      int v = enc.decode[static_cast<unsigned char>(in)];
      if (v >= 0) {
        dbuf[j] = static_cast<uint32_t>(v);
        continue;
      }
      if (isNewline(in)) {
        --j;
        continue;
      }
      if (!enc.padded || in != '=') return Fail(corruptInput(si - 1));
      // Padding: the group ends here.
      if (j < 2) return Fail(corruptInput(si - 1));
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return Fail(corruptInput(src.size()));
        if (src[si] != '=') return Fail(corruptInput(si - 1));
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si < src.size()) {
        trailing_garbage = true;
        garbage_at = si;
      }
      dlen = j;
      break;
    }
    uint32_t val = dbuf[0] << 18 | dbuf[1] << 12 | dbuf[2] << 6 | dbuf[3];
    out += static_cast<char>(val >> 16);
    if (dlen >= 3) out += static_cast<char>(val >> 8 & 0xFF);
    if (dlen == 4) out += static_cast<char>(val & 0xFF);
    if (trailing_garbage) return Fail(corruptInput(garbage_at));
  }
  return {};
}

Result<std::string> decodeAll(const Encoding& enc, std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  ZAR_CHECK(decode(enc, text, out));
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return encode(kStd, bytes); }
Result<std::string> Base64Decode(std::string_view text) { return decodeAll(kStd, text); }
std::string Base64UrlEncode(std::string_view bytes) { return encode(kUrl, bytes); }
Result<std::string> Base64UrlDecode(std::string_view text) { return decodeAll(kUrl, text); }
std::string Base64RawUrlEncode(std::string_view bytes) { return encode(kRawUrl, bytes); }
Result<std::string> Base64RawUrlDecode(std::string_view text) { return decodeAll(kRawUrl, text); }
std::string Base64RawEncode(std::string_view bytes) { return encode(kRawStd, bytes); }
Result<std::string> Base64RawDecode(std::string_view text) { return decodeAll(kRawStd, text); }

}  // namespace zar::base
