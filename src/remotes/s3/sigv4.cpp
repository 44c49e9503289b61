#include "remotes/s3/sigv4.h"

#include <algorithm>
#include <ctime>

#include "base/hash.h"
#include "base/strings.h"
#include "net/url.h"

namespace zar::remotes {

namespace {

std::string utcStamp(int64_t unix_seconds, const char* format) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string uriEncode(std::string_view s, bool keep_slash) {
  if (!keep_slash) return net::QueryEscape(s);
  // Each segment on its own, so every "/" stays as written.
  std::string out;
  for (size_t start = 0;;) {
    const size_t slash = s.find('/', start);
    out += net::QueryEscape(s.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    out.push_back('/');
    start = slash + 1;
  }
}

std::string canonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(uriEncode(k, false), uriEncode(v, false));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

SigV4Headers SignV4(const SigV4Key& key, std::string_view method, std::string_view host, std::string_view path,
                    std::string_view query, std::string_view payload_sha256, int64_t unix_seconds) {
  SigV4Headers h;
  h.AmzDate = utcStamp(unix_seconds, "%Y%m%dT%H%M%SZ");
  h.PayloadSha256 = std::string(payload_sha256);
  const std::string date = h.AmzDate.substr(0, 8);
  static constexpr std::string_view kSigned = "host;x-amz-content-sha256;x-amz-date";

  std::string canonical;
  canonical += std::string(method) + "\n";
  canonical += std::string(path.empty() ? "/" : path) + "\n";
  canonical += std::string(query) + "\n";
  canonical += "host:" + base::ToLowerAscii(host) + "\n";
  canonical += "x-amz-content-sha256:" + h.PayloadSha256 + "\n";
  canonical += "x-amz-date:" + h.AmzDate + "\n\n";
  canonical += std::string(kSigned) + "\n";
  canonical += h.PayloadSha256;

  const std::string scope = date + "/" + key.Region + "/" + key.Service + "/aws4_request";
  const std::string toSign = "AWS4-HMAC-SHA256\n" + h.AmzDate + "\n" + scope + "\n" + base::Sha256Hex(canonical);
  std::string k = base::HmacSha256("AWS4" + key.SecretKey, date);
  k = base::HmacSha256(k, key.Region);
  k = base::HmacSha256(k, key.Service);
  k = base::HmacSha256(k, "aws4_request");
  const std::string signature = base::HmacSha256Hex(k, toSign);
  h.Authorization = "AWS4-HMAC-SHA256 Credential=" + key.AccessKey + "/" + scope + ", SignedHeaders=" +
                    std::string(kSigned) + ", Signature=" + signature;
  return h;
}

}  // namespace zar::remotes
