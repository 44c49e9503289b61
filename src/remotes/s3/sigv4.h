// Request signing for S3-compatible stores (Signature Version 4 with static keys): the
// canonical forms of a path and a query, and the three header values a signed request
// carries. Every request signs the headers host, x-amz-content-sha256 and x-amz-date,
// with the hex SHA-256 of the payload. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zar::remotes {

struct SigV4Key {
  std::string AccessKey;
  std::string SecretKey;
  std::string Region;
  std::string Service = "s3";
};

// Percent-encoding with the RFC 3986 unreserved characters kept; "/" kept too when
// keep_slash (a path, whose segments are each encoded once).
std::string uriEncode(std::string_view s, bool keep_slash);

// Keys and values encoded, sorted by encoded key (then value), joined as k=v&k=v.
std::string canonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

struct SigV4Headers {
  std::string AmzDate;        // x-amz-date, "20130524T000000Z"
  std::string PayloadSha256;  // x-amz-content-sha256
  std::string Authorization;
};

// The headers of one request. host is the Host header as sent (with its port when the
// URL has one), path the encoded path (uriEncode with keep_slash), query the canonical
// query, unix_seconds the signing time.
SigV4Headers SignV4(const SigV4Key& key, std::string_view method, std::string_view host, std::string_view path,
                    std::string_view query, std::string_view payload_sha256, int64_t unix_seconds);

}  // namespace zar::remotes
