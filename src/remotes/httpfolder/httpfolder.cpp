#include "remotes/httpfolder/httpfolder.h"

#include <algorithm>

#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "remotes/httpfolder/dumbhttp.h"
#include "remotes/netio.h"
#include "remotes/store/store.h"
#include "remotes/transfer.h"

namespace zar::remotes {

namespace {

// A manifest of 10000 entries with paths of up to 1024 bytes, every byte escaped.
constexpr size_t kMaxJSONBody = size_t{64} << 20;

struct errorBody {
  std::string error;
  static constexpr auto JsonFields() { return json::Fields(json::Field("error", &errorBody::error)); }
};

}  // namespace

Result<std::string> CanonicalHTTPFolderEndpoint(std::string_view endpoint) {
  std::string text(base::TrimSpace(endpoint));
  if (text.empty()) return Fail(ErrInvalidEndpoint);
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto u = net::ParseURL(text);
  if (!u || u->Host.empty() || (u->Scheme != "http" && u->Scheme != "https")) return Fail(ErrInvalidEndpoint);
  u->User.clear();
  u->HasUser = false;
  u->Fragment.clear();
  u->HasFragment = false;
  return u->String();
}

net::SessionOptions dumbHTTPTransport() {
  net::SessionOptions opts;
  opts.Limits.Total = std::chrono::seconds(90);
  opts.Limits.Headers = std::chrono::seconds(60);
  opts.Limits.Handshake = std::chrono::seconds(15);
  return opts;
}

Error dumbHTTPStatusErr(const net::TransferResponse& resp) {
  errorBody body;
  if (!json::Decode(resp.Body, body)) body.error.clear();
  if (body.error.empty()) return Errorf("http-folder %d", resp.Status);
  return Errorf("http-folder %d: %s", resp.Status, body.error);
}

std::string HTTPFolder::requestURL(std::string_view op, std::vector<std::pair<std::string, std::string>> params) const {
  params.emplace_back("op", std::string(op));
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query.push_back('&');
    query += net::QueryEscape(k) + "=" + net::QueryEscape(v);
  }
  net::URL u = endpoint_;
  u.RawQuery = std::move(query);
  u.ForceQuery = false;
  return u.String();
}

Result<net::TransferResponse> HTTPFolder::do_(const base::Context& ctx, const call& c) {
  net::TransferRequest req;
  req.Method = c.method;
  req.URL = requestURL(c.op, c.params);
  req.Headers.Set(kSyncKeyHeader, key_);
  if (!c.hash.empty()) req.Headers.Set(kSyncHashHeader, c.hash);
  // libcurl would announce a form otherwise.
  if (c.body != nullptr) req.Headers.Set("Content-Type", "application/octet-stream");
  req.Body = c.body;
  req.BodySize = c.bodySize;
  // The body is in memory and hashed already: nothing is gained by asking first.
  req.WithoutExpect = c.body != nullptr;
  req.Sink = c.sink;
  req.MaxBody = kMaxJSONBody;
  std::lock_guard lock(mu_);
  return session_->Do(ctx, req);
}

template <class T>
Status HTTPFolder::getJSON(const base::Context& ctx, std::string_view op, T& target) {
  net::TransferResponse resp = ZAR_TRY(do_(ctx, call{.op = std::string(op)}));
  if (resp.Status != 200) return Fail(dumbHTTPStatusErr(resp));
  if (resp.BodyExceeded) return Fail(Errorf("http-folder %s: answer larger than %d bytes", op, kMaxJSONBody));
  return json::Decode(resp.Body, target);
}

Status HTTPFolder::EnsureBucket(const base::Context&, std::string_view) { return {}; }

Status HTTPFolder::GetTo(const base::Context& ctx, std::string_view, std::string_view key, Sink& sink) {
  ZAR_CHECK(validateDumbHTTPRelPath(key));
  sinkOf s(sink);
  net::TransferResponse resp =
      ZAR_TRY(do_(ctx, call{.op = "file", .params = {{"path", std::string(key)}}, .sink = &s}));
  if (resp.Status == 404) return Fail(ErrObjectNotFound);
  if (resp.Status != 200) return Fail(dumbHTTPStatusErr(resp));
  return {};
}

Result<std::vector<ListedObject>> HTTPFolder::List(const base::Context& ctx, std::string_view bucket,
                                                   std::string_view prefix) {
  remotes::Manifest m = ZAR_TRY(Manifest(ctx, bucket, prefix));
  std::vector<ListedObject> out;
  out.reserve(m.Files.size());
  for (auto& f : m.Files) out.push_back({std::move(f.Path), f.Size, std::move(f.Hash)});
  return out;
}

Result<std::string> HTTPFolder::Put(const base::Context& ctx, std::string_view, std::string_view key, Reader& reader,
                                    int64_t size, const PutCond&) {
  ZAR_CHECK(validateDumbHTTPRelPath(key));
  // The hash goes in a header before the body, so the body is read whole first; one
  // byte past the limit tells a body that is too large without holding the rest.
  constexpr size_t kLimit = static_cast<size_t>(kDumbHTTPMaxPut) + 1;
  const std::string bytes = ZAR_TRY(readUpTo(size, kLimit, [&](char* out, size_t n) { return reader.Read(out, n); }));
  const size_t len = bytes.size();
  if (len > static_cast<size_t>(kDumbHTTPMaxPut)) return Fail(ErrBodyExceedsCap);

  const std::string hash = std::string(kSha256Prefix) + base::Sha256Hex(bytes);
  BytesReader held(bytes);
  readerBody body(held);
  net::TransferResponse resp = ZAR_TRY(do_(ctx, call{.method = "PUT", .op = "file",
                                                    .params = {{"path", std::string(key)}}, .body = &body,
                                                    .bodySize = static_cast<int64_t>(len), .hash = hash}));
  if (resp.Status == 409) return Fail(ErrSyncHashMismatch);
  if (resp.Status != 200 && resp.Status != 201) return Fail(dumbHTTPStatusErr(resp));
  return hash;
}

Result<ProtocolInfo> HTTPFolder::Info(const base::Context& ctx) {
  ProtocolInfo info;
  ZAR_CHECK(getJSON(ctx, "info", info));
  ZAR_CHECK(checkProtocol(info));
  return info;
}

Result<remotes::Manifest> HTTPFolder::Manifest(const base::Context& ctx, std::string_view, std::string_view prefix) {
  remotes::Manifest m;
  ZAR_CHECK(getJSON(ctx, "manifest", m));
  if (m.Protocol != kManifestProtocol || m.Version != kManifestVersion) return Fail(ErrUnsupportedProtocol);
  const std::string p = normalizePrefix(prefix);
  if (!p.empty()) {
    std::erase_if(m.Files, [&](const ManifestFile& f) {
      return !(f.Path == p || (f.Path.size() > p.size() && f.Path.starts_with(p) && f.Path[p.size()] == '/'));
    });
  }
  return m;
}

Status HTTPFolder::Ping(const base::Context& ctx) {
  ZAR_CHECK(Info(ctx));
  return {};
}

Result<std::shared_ptr<HTTPFolder>> DialHTTPFolder(std::string_view key, const Remote& remote) {
  const std::string k(base::TrimSpace(key));
  if (k.empty()) return Fail(ErrCredentialsMissing);
  const std::string canonical = ZAR_TRY(CanonicalHTTPFolderEndpoint(remote.Endpoint));
  auto u = net::ParseURL(canonical);
  if (!u) return Fail(ErrInvalidEndpoint);
  std::unique_ptr<net::TransferSession> session = ZAR_TRY(net::TransferSession::Open(dumbHTTPTransport()));
  return std::make_shared<HTTPFolder>(std::move(*u), std::move(session), k);
}

}  // namespace zar::remotes
