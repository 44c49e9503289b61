#include "plugins/http/host_http.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "base/ids.h"
#include "base/strings.h"
#include "net/dial.h"
#include "net/url.h"
#include "plugincontract/hostcall/hostcall.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/registry.h"
#include "plugins/host/services.h"
#include "plugins/hostapi/file_write.h"

namespace zar::plugins::http {

namespace {

namespace pc = zar::plugincontract;
using Clock = base::Context::Clock;
using runtime::HostCallAnswer;

Error httpInvalid(std::string detail) { return pc::IssueError("plugin.invalid_input", std::move(detail)); }
Error httpLimit(std::string detail) { return pc::IssueError("plugin.limit_exceeded", std::move(detail)); }

std::string httpText(const json::Value& input, std::string_view name) {
  const json::Value* v = input.IsObject() ? input.Get(name) : nullptr;
  return v && v->IsString() ? v->AsString() : "";
}

bool httpRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string urlWithoutFragment(const net::URL& u) {
  net::URL copy = u;
  copy.Fragment.clear();
  copy.HasFragment = false;
  return copy.String();
}

Result<HostCallAnswer> httpProblem(const Error& err) { return runtime::hostProblemFromError(&err); }

// Reads at most limit + 1 bytes of the response: the backend sees a body that passes
// its limit, and refuses it, without the rest ever being read.
class downloadSource : public FileWriteSource {
 public:
  downloadSource(net::OpenedResponse& r, int64_t limit) : r_(r), left_(limit + 1) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ <= 0) return size_t{0};
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
    size_t got = ZAR_TRY(r_.Read(buf, n));
    left_ -= static_cast<int64_t>(got);
    return got;
  }

 private:
  net::OpenedResponse& r_;
  int64_t left_;
};

}  // namespace

httpClientEnvironment defaultHttpClientEnvironment() {
  httpClientEnvironment env;
  env.Resolve = [](std::string_view host) { return net::LookupHost(host); };
  env.Open = [](const base::Context& ctx, std::string_view method, std::string_view url, std::string_view body,
                const net::FetchOptions& opts) { return net::Open(ctx, method, url, body, opts); };
  return env;
}

void openedHttpClientResponse::close() {
  Response.reset();
  if (Deadline.cancel) {
    Deadline.cancel();
    Deadline.cancel = nullptr;
  }
}

std::string canonicalHttpClientHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool hostAllowed(std::string_view host, const std::vector<std::string>& hosts) {
  std::string want = httpClientHostFold(host);
  for (const std::string& h : hosts) {
    if (httpClientHostFold(h) == want) return true;
  }
  return false;
}

bool hostnameIsIPLiteral(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// The guest reaches only the public internet, by the same policy as every other
// public-only fetch of the system.
bool isDisallowedHttpClientIP(std::string_view ip) { return !net::IsPublicIP(ip); }

Result<std::string> resolveHttpClientRedirect(const net::URL& current, std::string_view location) {
  auto ref = net::ParseURL(location);
  if (!ref) return Fail(httpInvalid("http.client redirect location is invalid"));
  net::URL out;
  if (!ref->Scheme.empty()) {
    out = *ref;
    out.RawPath = net::RemoveDotSegments(out.RawPath);
  } else {
    out.Scheme = current.Scheme;
    if (!ref->Host.empty() || ref->HasUser) {
      out.Host = ref->Host;
      out.User = ref->User;
      out.HasUser = ref->HasUser;
      out.RawPath = net::RemoveDotSegments(ref->RawPath);
      out.RawQuery = ref->RawQuery;
      out.ForceQuery = ref->ForceQuery;
    } else {
      out.Host = current.Host;
      out.User = current.User;
      out.HasUser = current.HasUser;
      if (ref->RawPath.empty()) {
        out.RawPath = current.RawPath;
        bool has_query = !ref->RawQuery.empty() || ref->ForceQuery;
        out.RawQuery = has_query ? ref->RawQuery : current.RawQuery;
        out.ForceQuery = has_query ? ref->ForceQuery : current.ForceQuery;
      } else {
        if (ref->RawPath[0] == '/') {
          out.RawPath = net::RemoveDotSegments(ref->RawPath);
        } else {
          std::string base = current.RawPath.empty() ? "/" : current.RawPath;
          out.RawPath = net::RemoveDotSegments(base.substr(0, base.rfind('/') + 1) + ref->RawPath);
        }
        out.RawQuery = ref->RawQuery;
        out.ForceQuery = ref->ForceQuery;
      }
    }
  }
  return urlWithoutFragment(out);
}

Result<std::string> decodeHttpClientRequestBody(const json::Value& input) {
  std::string text = httpText(input, "body");
  if (text.empty()) return std::string();
  auto body = base::Base64Decode(text);
  if (!body) return Fail(httpInvalid("http.client body must be valid base64"));
  if (body->size() > kMaxHttpClientRequestBody) return Fail(httpLimit("http.client request body exceeds limit"));
  return std::move(*body);
}

Result<std::string> httpClientFetcher::resolvePinnedIP(const base::Context& ctx, std::string_view host) {
  // The system resolver cannot be interrupted: a deadline that passed while it ran
  // fails the request before anything is dialled.
  auto addresses = env_.Resolve(host);
  if (!addresses) {
    return Fail(httpInvalid("http.client dns resolve failed: " + addresses.error().Message()));
  }
  if (ctx.Done()) return Fail(httpInvalid("http.client dns resolve failed: " + ctx.Err().error().Message()));
  if (addresses->empty()) return Fail(httpInvalid("http.client dns resolve returned no addresses"));
  for (const std::string& ip : *addresses) {
    if (isDisallowedHttpClientIP(ip)) return Fail(httpInvalid("http.client dns resolve returned a disallowed address"));
  }
  return addresses->front();
}

Result<std::pair<net::URL, std::string>> httpClientFetcher::validateAndPinURL(const base::Context& ctx,
                                                                              std::string_view url) {
  if (url.size() > kMaxHttpClientURLBytes) return Fail(httpLimit("http.client url exceeds max length"));
  auto parsed = net::ParseURL(url);
  if (!parsed || parsed->Scheme.empty() || parsed->Host.empty()) return Fail(httpInvalid("http.client url is invalid"));
  if (parsed->Scheme != "https") return Fail(httpInvalid("http.client url must use https"));
  std::string host = parsed->Hostname();
  if (host.empty() || hostnameIsIPLiteral(host)) return Fail(httpInvalid("http.client url host must be a hostname"));
  std::string port = parsed->Port();
  if (!port.empty() && port != "443") return Fail(httpInvalid("http.client url port must be 443"));
  // Checked before the lookup: a name outside the scope must never reach the resolver,
  // or a guest could send data out through the queries themselves.
  if (!hostAllowed(host, scope_.Hosts)) return Fail(httpInvalid("http.client host " + host + " is not allowed"));
  std::string pinned = ZAR_TRY(resolvePinnedIP(ctx, host));
  return std::make_pair(std::move(*parsed), std::move(pinned));
}

net::FetchOptions httpClientFetcher::transportFor(std::string_view pinned, std::string_view /*host*/,
                                                  Clock::time_point deadline) const {
  net::FetchOptions opts;
  opts.ConnectAddress = std::string(pinned);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  opts.Timeout = std::max(left, std::chrono::milliseconds(1));
  // The address was checked with all the others of its name; the check here keeps a
  // changed resolver answer from ever being dialled.
  opts.Check = [](std::string_view, std::string_view ip) -> Status {
    if (isDisallowedHttpClientIP(ip)) return Fail(httpInvalid("http.client dns resolve returned a disallowed address"));
    return {};
  };
  return opts;
}

Result<openedHttpClientResponse> httpClientFetcher::openResponse(const base::Context& ctx, const json::Value& input) {
  std::string url(base::TrimSpace(httpText(input, "url")));
  std::string method(base::TrimSpace(httpText(input, "method")));
  if (method.empty()) method = "GET";
  if (std::find(scope_.Methods.begin(), scope_.Methods.end(), method) == scope_.Methods.end()) {
    return Fail(httpInvalid("http.client method " + method + " is not granted"));
  }
  std::string body = ZAR_TRY(decodeHttpClientRequestBody(input));
  const int64_t body_bytes = static_cast<int64_t>(body.size());

  // Each name once, in its canonical form.
  std::vector<std::pair<std::string, std::string>> headers;
  if (const json::Value* h = input.IsObject() ? input.Get("headers") : nullptr; h && h->IsObject()) {
    if (h->Members().size() > kMaxHttpClientRequestHeaders) {
      return Fail(httpLimit("http.client request headers exceed limit"));
    }
    for (const auto& [name, value] : h->Members()) {
      if (!value.IsString()) return Fail(httpInvalid("http.client request header values must be strings"));
      std::string canonical = canonicalHttpClientHeader(name);
      auto same = std::find_if(headers.begin(), headers.end(), [&](const auto& e) { return e.first == canonical; });
      if (same != headers.end()) {
        same->second = value.AsString();
      } else {
        headers.emplace_back(std::move(canonical), value.AsString());
      }
    }
  }

  auto timeout = std::chrono::milliseconds(scope_.TimeoutMS);
  Clock::time_point deadline = Clock::now() + timeout;
  if (auto caller = ctx.Deadline()) {
    if (*caller <= Clock::now()) return Fail(httpLimit("http.client fetch deadline expired"));
    deadline = std::min(deadline, *caller);
  }
  openedHttpClientResponse out;
  out.Deadline = base::WithDeadline(ctx, deadline);
  const base::Context& hop_ctx = out.Deadline.ctx;

  std::string current = url;
  int followed = 0;
  for (;;) {
    auto [u, pinned] = ZAR_TRY(validateAndPinURL(hop_ctx, current));
    std::string host = u.Hostname();
    net::FetchOptions opts = transportFor(pinned, host, deadline);
    for (const auto& [name, value] : headers) {
      // A line break or zero byte in a value would split or end the header: the request
      // cannot be built, and nothing is sent.
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return Fail(httpInvalid(Sprintf("net/http: invalid header field value for %q", name)));
      }
      opts.Headers.Set(name, value);
    }
    const bool send_body = !body.empty() && method != "GET" && method != "HEAD";
    // The port can only be 443 here: written without it, the request's Host header is
    // the bare host name, whatever the URL spelled.
    net::URL target = u;
    target.Host = host;
    auto opened = env_.Open(hop_ctx, method, urlWithoutFragment(target), send_body ? std::string_view(body) : "", opts);
    if (!opened) return Fail(httpInvalid("http.client fetch failed: " + opened.error().Message()));
    std::unique_ptr<net::OpenedResponse> resp = std::move(*opened);
    if (!httpRedirectStatus(resp->Status)) {
      out.Response = std::move(resp);
      out.Host = host;
      out.Method = method;
      out.RequestBodyBytes = body_bytes;
      return out;
    }
    const int status = resp->Status;
    std::string location(base::TrimSpace(resp->Headers.Get("Location")));
    resp.reset();
    if (location.empty()) return Fail(httpInvalid("http.client redirect missing Location header"));
    if (followed == kMaxHttpClientRedirects) {
      return Fail(httpLimit(Sprintf("http.client exceeded %d redirects", kMaxHttpClientRedirects)));
    }
    current = ZAR_TRY(resolveHttpClientRedirect(u, location));
    ++followed;
    if (((status == 301 || status == 302) && method == "POST") || status == 303) method = "GET";
    if (method == "GET" || method == "HEAD") body.clear();
    // Credentials were meant for the host they were given to, not for wherever it sends
    // the guest next.
    std::erase_if(headers, [](const auto& h) {
      return base::EqualFoldAscii(h.first, "Cookie") || base::EqualFoldAscii(h.first, "Authorization") ||
             base::EqualFoldAscii(h.first, "Proxy-Authorization");
    });
  }
}

Result<json::Value> readHttpClientResponse(net::OpenedResponse& response, int64_t max_bytes) {
  const size_t cap = static_cast<size_t>(max_bytes) + 1;
  std::string body;
  char buf[16384];
  while (body.size() < cap) {
    auto got = response.Read(buf, std::min(sizeof buf, cap - body.size()));
    if (!got) return Fail(httpInvalid("http.client response read failed: " + got.error().Message()));
    if (*got == 0) break;
    body.append(buf, *got);
  }
  json::Value::Object headers;
  std::set<std::string> seen;
  for (const auto& [name, value] : response.Headers.Fields()) {
    std::string lower = base::ToLowerAscii(name);
    if (seen.contains(lower)) continue;
    if (seen.size() >= kMaxHttpClientResponseHeaders) return Fail(httpLimit("http.client response headers exceed limit"));
    seen.insert(lower);
    headers.emplace_back(std::move(lower), json::Value(value));
  }
  bool truncated = body.size() > static_cast<size_t>(max_bytes);
  if (truncated) body.resize(static_cast<size_t>(max_bytes));
  json::Value out = json::Value::MakeObject({{"status", json::Value(response.Status)},
                                             {"headers", json::Value::MakeObject(std::move(headers))},
                                             {"body", json::Value(base::Base64Encode(body))}});
  if (truncated) out.Set("truncated", json::Value(true));
  return out;
}

Result<json::Value> httpClientFetcher::fetch(const base::Context& ctx, const json::Value& input) {
  openedHttpClientResponse opened = ZAR_TRY(openResponse(ctx, input));
  auto out = readHttpClientResponse(*opened.Response, scope_.MaxResponseBytes);
  opened.close();
  return out;
}

Result<HostCallAnswer> dispatchHttpClientHostCall(HttpClientHost& host, const base::Context& ctx,
                                                  std::string_view plugin_id, std::string_view content_digest,
                                                  std::string_view operation, const json::Value& request) {
  if (auto st = ensureHttpClientAllowed(host, plugin_id, content_digest); !st) return httpProblem(st.error());
  auto scope = lookupEffectiveHttpClientScope(host, plugin_id, content_digest);
  if (!scope) return httpProblem(scope.error());

  const json::Value* in = request.Get("input");
  json::Value input = in && !in->IsNull() ? *in : json::Value::MakeObject();
  {
    auto text = json::Encode(input);
    if (!text) return httpProblem(text.error());
    auto doc = pc::schema::DecodeJSONDocument(*text);
    if (!doc) return httpProblem(doc.error());
    std::string root = pc::schema::SourceRoot().value_or("");
    if (auto st = pc::hostcall::ValidateHttpClientHostOperation(root, operation, &*doc); !st) {
      return httpProblem(st.error());
    }
  }

  httpClientFetcher fetcher(std::string(plugin_id), std::move(*scope), defaultHttpClientEnvironment());
  if (operation == "download") return dispatchHttpClientDownload(host, ctx, plugin_id, content_digest, fetcher, input);
  auto out = fetcher.fetch(ctx, input);
  if (!out) return httpProblem(out.error());
  return runtime::marshalHostResult(&*out);
}

Result<HostCallAnswer> dispatchHttpClientDownload(HttpClientHost& host, const base::Context& ctx,
                                                  std::string_view plugin_id, std::string_view content_digest,
                                                  httpClientFetcher& fetcher, const json::Value& input) {
  std::shared_ptr<FileWriteBackend> backend = host.Services().fileWrite;
  if (!backend) {
    return runtime::marshalHostProblem("plugin.unsupported", "File writes unavailable",
                                       "the Engine writer is not connected");
  }
  auto grant = hostapi::lookupEffectiveFileWriteGrant(host, plugin_id, content_digest);
  if (!grant) return httpProblem(grant.error());
  auto target = hostapi::pluginWritablePath(input, grant->Capability, grant->Scope);
  if (!target) return runtime::marshalHostProblem("plugin.invalid_input", "Invalid file path", target.error());
  std::string mode = httpText(input, "mode");
  std::string version = httpText(input, "version");
  if (mode == "replace" && version.empty()) {
    return runtime::marshalHostProblem("plugin.invalid_input", "Version required",
                                       "get the current version before replacement");
  }
  if (mode == "create" && input.Get("version")) {
    return runtime::marshalHostProblem("plugin.invalid_input", "Invalid version", "create must not include a version");
  }

  auto opened = fetcher.openResponse(ctx, input);
  if (!opened) return httpProblem(opened.error());
  net::OpenedResponse& resp = *opened->Response;
  if (resp.Status < 200 || resp.Status > 299) {
    return runtime::marshalHostProblem("plugin.invalid_input", "Download failed",
                                       "HTTPS source returned a non-success status");
  }
  int64_t limit = backend->PluginFileLimit();
  if (limit <= 0 || resp.ContentLength > limit) {
    return runtime::marshalHostProblem("plugin.limit_exceeded", "File too large",
                                       "response exceeds the configured binary transaction limit");
  }
  downloadSource source(resp, limit);
  const base::Context& wctx = opened->Deadline.ctx;
  Result<FileWriteResult> written = mode == "create" ? backend->PluginFileCreate(wctx, *target, source)
                                                     : backend->PluginFileReplace(wctx, *target, version, source);
  int status = resp.Status;
  opened->close();
  if (!written) {
    Error mapped = hostapi::pluginBinaryError(written.error());
    return httpProblem(mapped);
  }
  json::Value out = json::Value::MakeObject({{"phase", json::Value("committed")},
                                             {"status", json::Value(status)},
                                             {"file", hostapi::fileWriteResultValue(*written)}});
  return runtime::marshalHostResult(&out);
}

}  // namespace zar::plugins::http
