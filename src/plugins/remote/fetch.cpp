#include "plugins/remote/fetch.h"

#include <chrono>
#include <utility>

#include "base/context.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "net/client.h"
#include "net/dial.h"
#include "net/http.h"
#include "net/url.h"
#include "plugincontract/problem/problem.h"

namespace zar::plugins::remote {

namespace {

using plugincontract::FailIssue;
using plugincontract::IssueError;
using plugincontract::PackageIssue;

// The whole download, connections, redirects and body together.
constexpr auto kDownloadTime = std::chrono::seconds(600);

Error plainHTTPRefused() {
  return IssueError("plugin.invalid_input", "plain http is allowed only to loopback; use https");
}

// A plain http URL must name a loopback address itself: a name could be made to
// resolve anywhere between this check and the connection.
Status checkURL(const net::URL& u) {
  if (u.Scheme == "http" && !net::IsLoopbackIP(u.Hostname())) return Fail(plainHTTPRefused());
  return {};
}

// Asked for every address of every connection: loopback only for http, public only
// for https.
net::DialCheck guardFor(const net::URL& u, std::string url) {
  const bool plain = u.Scheme == "http";
  return [plain, url = std::move(url)](std::string_view, std::string_view ip) -> Status {
    if (plain) {
      if (net::IsLoopbackIP(ip)) return {};
      return Fail(plainHTTPRefused());
    }
    if (net::IsPublicIP(ip)) return {};
    return Fail(IssueError("plugin.forbidden", Sprintf("GET %s: address %s is not public", url, std::string(ip))));
  };
}

Error statusIssue(std::string_view url, int status) {
  std::string detail = Sprintf("GET %s: %s", std::string(url), std::string(net::StatusText(status)));
  if (status == 401 || status == 403) return IssueError("plugin.forbidden", detail);
  if (status == 404) return IssueError("plugin.release_not_found", detail);
  if (status >= 500) return IssueError("plugin.internal", detail);
  return IssueError("plugin.bad_archive", detail);
}

// Static hosts, release pages and object stores serve a package's unknown ending as
// octet-stream or as a zip: both are taken for a package, which staging checks in
// full (and against the sidecar's digest when there is one). A page is still refused.
bool contentTypeAccepted(std::string_view got, std::string_view want) {
  const std::string lower = base::ToLowerAscii(got);
  if (base::HasPrefix(lower, base::ToLowerAscii(want))) return true;
  if (want != kPackageMediaType) return false;
  return base::HasPrefix(lower, "application/octet-stream") || base::HasPrefix(lower, "application/zip");
}

Error tooLarge() { return IssueError("plugin.archive_too_large", "download exceeds upload limit"); }

Result<std::string> fetchPluginZip(std::string_view url, std::string_view expected_digest) {
  std::string bytes = ZAR_TRY(fetchBytes(url, kPackageMediaType));
  if (bytes.size() > kMaxDownloadBytes) return Fail(tooLarge());
  if (!expected_digest.empty() && !digestEqual(archiveDigest(bytes), expected_digest)) {
    return FailIssue("plugin.member_tampered", "archive digest mismatch");
  }
  return bytes;
}

Result<std::string> fetchFromReleaseJSON(std::string_view url, net::URL sidecar_url, const std::string& path) {
  std::string bytes = ZAR_TRY(fetchBytes(url, "application/json"));
  ReleaseSidecar sidecar;
  if (auto st = json::Decode(bytes, sidecar); !st) return Fail(Errorf("plugin: release.json: %w", st.error()));
  if (sidecar.Schema != kReleaseSchema) {
    return Fail(Errorf("plugin: release.json: unsupported schema %q", sidecar.Schema));
  }
  if (sidecar.ArchiveDigest.empty()) return Fail("plugin: release.json: missing archive_digest");
  const std::string artifact = sidecar.Artifact.empty() ? "plugin.vizediraz" : sidecar.Artifact;
  // Scheme, host and query stay the sidecar's; only the file beside it changes.
  sidecar_url.RawPath = net::PathEscape(base::Join(base::Dir(path), artifact));
  sidecar_url.Fragment.clear();
  sidecar_url.HasFragment = false;
  return fetchPluginZip(sidecar_url.String(), sidecar.ArchiveDigest);
}

// fetchFromReleaseJSON with its format failures told as input mistakes; the download's
// own issues pass unchanged.
Result<std::string> fetchFromReleaseJSONChecked(std::string_view url, net::URL sidecar_url, const std::string& path) {
  auto bytes = fetchFromReleaseJSON(url, std::move(sidecar_url), path);
  if (!bytes) return Fail(remoteInputMistake(bytes.error()));
  return bytes;
}

}  // namespace

Error remoteInputMistake(const Error& err) {
  if (err.As<PackageIssue>()) return err;
  return IssueError("plugin.invalid_input", err.Message());
}

std::string archiveDigest(std::string_view bytes) { return "sha256:" + base::Sha256Hex(bytes); }

bool digestEqual(std::string_view a, std::string_view b) {
  return base::EqualFoldAscii(base::TrimSpace(a), base::TrimSpace(b));
}

Result<std::string> fetchBytes(std::string_view url, std::string_view content_type) {
  const auto deadline = std::chrono::steady_clock::now() + kDownloadTime;
  auto failed = [&](const Error& err) {
    // The guard's refusals keep their own code; every other failure of the exchange is
    // the download's.
    if (err.As<PackageIssue>()) return err;
    return IssueError("plugin.internal", Sprintf("GET %s failed: %s", std::string(url), err.Message()));
  };
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  auto parsed = net::ParseURL(url);
  if (!parsed) return Fail(failed(parsed.error()));
  ZAR_CHECK(checkURL(*parsed));
  net::FetchOptions opts;
  opts.Timeout = left();
  opts.MaxBody = kMaxDownloadBytes;
  opts.Headers.Set("User-Agent", "zar");
  opts.Headers.Set("Cache-Control", "no-cache");
  opts.Headers.Set("Pragma", "no-cache");
  opts.Check = guardFor(*parsed, std::string(url));
  // Only the final answer's body is wanted, and never one declared past the bound.
  opts.WantBody = [](int status, int64_t length) {
    return status == 200 && length <= static_cast<int64_t>(kMaxDownloadBytes);
  };
  opts.FollowRedirects = true;
  opts.MaxRedirects = kMaxRequests;
  // Every hop is guarded as the first was, against its own URL and addresses.
  opts.OnRedirect = [&](const net::URL& from, const net::URL& to, int followed, net::FetchOptions& hop) -> Status {
    net::URL next = to;
    next.Fragment.clear();
    next.HasFragment = false;
    const std::string next_text = next.String();
    const std::string from_text = from.String();
    // Plain http stays for loopback servers a fetch was pointed at; a remote https
    // server must not turn the download towards a local service.
    if (from.Scheme == "https" && next.Scheme == "http") {
      return FailIssue("plugin.forbidden", Sprintf("GET %s: redirect from https to plain http refused", from_text));
    }
    if (followed + 1 == kMaxRequests) {
      return Fail(failed(Errorf("Get %q: stopped after %d redirects", next_text, kMaxRequests)));
    }
    ZAR_CHECK(checkURL(next));
    hop.Timeout = left();
    if (hop.Timeout.count() <= 0) return Fail(failed(Error("context deadline exceeded (Client.Timeout exceeded)")));
    hop.Check = guardFor(next, next_text);
    return {};
  };
  if (opts.Timeout.count() <= 0) return Fail(failed(Error("context deadline exceeded (Client.Timeout exceeded)")));
  auto resp = net::Get(base::Context::Background(), url, opts);
  if (!resp) return Fail(failed(resp.error()));
  if (resp->Status != 200) return Fail(statusIssue(url, resp->Status));
  if (!content_type.empty() && resp->Headers.Has("Content-Type")) {
    const std::string got = resp->Headers.Get("Content-Type");
    if (!contentTypeAccepted(got, content_type)) {
      return FailIssue("plugin.bad_archive", Sprintf("GET %s: content-type %q (want %q)", std::string(url), got,
                                                     std::string(content_type)));
    }
  }
  if (resp->BodyExceeded || resp->ContentLength > static_cast<int64_t>(kMaxDownloadBytes)) {
    return Fail(tooLarge());
  }
  return std::move(resp->Body);
}

Result<std::string> FetchPluginSource(std::string_view url) {
  if (url.empty()) return FailIssue("plugin.invalid_input", "plugin: missing source");
  if (!base::HasPrefix(url, "http://") && !base::HasPrefix(url, "https://")) {
    return FailIssue("plugin.invalid_input", "plugin: remote install requires http(s) URL");
  }
  auto u = net::ParseURL(url);
  if (!u) return Fail(remoteInputMistake(u.error()));
  auto path = net::PathUnescape(u->RawPath);
  if (!path) return Fail(remoteInputMistake(path.error()));
  const std::string lower = base::ToLowerAscii(*path);
  if (base::HasSuffix(lower, "release.json")) return fetchFromReleaseJSONChecked(url, std::move(*u), *path);
  if (base::HasSuffix(lower, ".vizediraz")) return fetchPluginZip(url, "");
  return FailIssue("plugin.invalid_input", "plugin: URL must end in .vizediraz or release.json");
}

}  // namespace zar::plugins::remote
