#include "plugincontract/manifest/http_client.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "base/regex.h"
#include "plugincontract/manifest/reading.h"
#include "plugincontract/manifest/rule_reading.h"
#include "plugincontract/manifest/steps.h"
#include "plugincontract/schema/tables.h"

namespace zar::plugincontract::manifest {

namespace http_client_rules {


inline constexpr std::array<std::string_view, 6> kV1Methods{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};

const base::Regex& hostNameShape() {
  static const base::Regex re = base::Regex::MustCompile(schema::kHostNamePattern);
  return re;
}

// Four dot-separated decimal numbers from 0 to 255 without leading zeros: the only
// address form the host-name alphabet lets through (a colon is never allowed).
bool isIPv4Literal(std::string_view host) {
  int parts = 0;
  size_t pos = 0;
  while (true) {
    size_t end = host.find('.', pos);
    std::string_view part = host.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (part.empty() || part.size() > 3) return false;
    if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    if (std::atoi(std::string(part).c_str()) > 255) return false;
    ++parts;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return parts == 4;
}

// The value of a numeric member cut toward zero, or none when the member is absent or
// not a number. NaN and the infinities (TOML writes them) have no whole value and are
// kept as themselves, so the range test refuses them instead of converting them.
std::optional<double> wholeNumber(const jsonschema::Document* member) {
  if (!member) return std::nullopt;
  if (const int64_t* i = member->AsInt()) return double(*i);
  double value = 0;
  if (const double* d = member->AsFloat()) {
    value = *d;
  } else if (const jsonschema::NumberText* n = member->AsNumberText()) {
    value = std::strtod(n->text.c_str(), nullptr);
  } else {
    return std::nullopt;
  }
  return std::isfinite(value) ? std::trunc(value) : value;
}

// True when the member is not a number (another type is the schema's business) or its
// whole value lies between 1 and max.
bool withinRange(const jsonschema::Document* member, int64_t max) {
  std::optional<double> v = wholeNumber(member);
  return !v || (*v >= 1 && *v <= double(max));
}

}  // namespace http_client_rules

Status validateHttpClientHostEntry(std::string_view host) {
    if (host.size() > kMaxHostNameBytes) {
    return manifestInvalid(Sprintf("http.client scope.hosts entry %q exceeds maximum hostname length (253)", host));
  }
  if (asciiFold(host) != host) {
    return manifestInvalid(Sprintf("http.client scope.hosts entry %q must be lowercase ASCII", host));
  }
  if (!http_client_rules::hostNameShape().Match(host)) {
    return manifestInvalid(Sprintf("http.client scope.hosts entry %q has invalid hostname shape", host));
  }
  if (http_client_rules::isIPv4Literal(host)) {
    return manifestInvalid(Sprintf("http.client scope.hosts entry %q must be a hostname, not an IP literal", host));
  }
  return {};
}

Status validateHttpClientScope(const jsonschema::Object* scope) {
  using namespace http_client_rules;
  auto hosts = reading::NonEmptyTextsOf(scope, "hosts");
  if (hosts.empty()) return manifestInvalid("http.client scope.hosts must list at least one lowercase hostname");
  if (hosts.size() > size_t(kMaxHTTPClientHosts)) {
    return manifestInvalid("http.client scope.hosts exceeds maximum host count (32)");
  }
  std::set<std::string, std::less<>> folded_hosts;
  for (std::string_view host : hosts) {
    ZAR_CHECK(validateHttpClientHostEntry(host));
    if (!folded_hosts.insert(asciiFold(host)).second) {
      return manifestInvalid(Sprintf("http.client scope.hosts contains duplicate host %q", host));
    }
  }
  // A methods member that is not a list counts as absent, like any member of the wrong
  // type; a list without methods would grant none and is a mistake worth naming.
  const jsonschema::Document* methods_member = reading::MemberOf(scope, "methods");
  if (methods_member && methods_member->AsList()) {
    auto methods = reading::NonEmptyTextsOf(scope, "methods");
    if (methods.empty()) return manifestInvalid("http.client scope.methods must not be empty when declared");
    if (methods.size() > size_t(kMaxHTTPClientMethods)) {
      return manifestInvalid("http.client scope.methods exceeds maximum method count (8)");
    }
    for (std::string_view method : methods) {
      if (std::find(kV1Methods.begin(), kV1Methods.end(), method) == kV1Methods.end()) {
        return manifestInvalid(Sprintf("http.client scope.methods entry %q is not a v1 HTTP method", method));
      }
    }
  }
  if (!withinRange(reading::MemberOf(scope, "max_response_bytes"), kMaxHTTPResponseBytes)) {
    return manifestInvalid(Sprintf("http.client scope.max_response_bytes must be between 1 and %d", kMaxHTTPResponseBytes));
  }
  if (!withinRange(reading::MemberOf(scope, "timeout_ms"), kMaxHTTPTimeoutMS)) {
    return manifestInvalid(Sprintf("http.client scope.timeout_ms must be between 1 and %d", kMaxHTTPTimeoutMS));
  }
  return {};
}

Status validateHttpClientRequests(const jsonschema::Document& manifest) {
  for (const jsonschema::Object* request : reading::RequestsFor(manifest, "http.client")) {
    ZAR_CHECK(validateHttpClientScope(reading::TableIn(request, "scope")));
  }
  return {};
}

Status stepHTTPClient(const Document& manifest, const InventorySet&) { return validateHttpClientRequests(manifest); }

}  // namespace zar::plugincontract::manifest
