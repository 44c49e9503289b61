// The scopes of a manifest's http.client requests: where a plugin may send requests
// through the host, with which methods, and how large and long the answers may be.
// The host list is required and each host is a bare lower-case host name. Pure
// functions returning the first violation as a "plugin.manifest_invalid" issue; safe
// from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "plugincontract/schema/jsonschema/document.h"

namespace zar::plugincontract::manifest {

inline constexpr int kMaxHTTPClientHosts = 32;
inline constexpr int kMaxHTTPClientMethods = 8;
inline constexpr size_t kMaxHostNameBytes = 253;
inline constexpr int64_t kMaxHTTPResponseBytes = 8388608;
inline constexpr int64_t kMaxHTTPTimeoutMS = 86400000;

// Every request whose capability is http.client, in document order: unlike the other
// capabilities, a second request is checked as well, so it cannot widen the first.
Status validateHttpClientRequests(const jsonschema::Document& manifest);

// One request's scope; null when the request has none.
Status validateHttpClientScope(const jsonschema::Object* scope);

// One entry of scope.hosts.
Status validateHttpClientHostEntry(std::string_view host);

}  // namespace zar::plugincontract::manifest
