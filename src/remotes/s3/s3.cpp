#include "remotes/s3/s3.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <utility>

#include "base/hash.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "net/client.h"
#include "remotes/contenthash.h"
#include "remotes/netio.h"
#include "remotes/s3/s3xml.h"
#include "remotes/store/store.h"

namespace zar::remotes {

namespace {

// A bucket name that can lead a host name: one DNS label of small letters, digits and
// inner hyphens. Dots would break the match of a wildcard certificate.
bool dnsLabel(std::string_view b) {
  if (b.empty() || b.size() > 63 || b.front() == '-' || b.back() == '-') return false;
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool ipOrLocalhost(const std::string& host) {
  if (base::ToLowerAscii(host) == "localhost") return true;
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

std::string lower(std::string_view s) { return base::ToLowerAscii(s); }

constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

bool ok(const net::TransferResponse& r) { return r.Status >= 200 && r.Status < 300; }

}  // namespace

Result<S3Endpoint> parseEndpoint(std::string_view endpoint) {
  std::string text(base::TrimSpace(endpoint));
  if (text.empty()) return Fail(ErrInvalidEndpoint);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = net::ParseURL(text);
  if (!u || u->Host.empty()) return Fail(ErrInvalidEndpoint);
  return S3Endpoint{.HostPort = u->Host, .Secure = u->Scheme == "https"};
}

std::string stripETag(std::string_view etag) {
  std::string_view t = base::TrimSpace(etag);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return lower(t);
}

s3Client::s3Client(std::unique_ptr<net::TransferSession> session, S3Endpoint endpoint, SigV4Key key,
                   bool path_style)
    : session_(std::move(session)), endpoint_(std::move(endpoint)), key_(std::move(key)), pathStyle_(path_style) {
  auto u = net::ParseURL("http://" + endpoint_.HostPort);
  hostname_ = u ? u->Hostname() : endpoint_.HostPort;
}

bool s3Client::pathStyleFor(std::string_view bucket) const {
  return pathStyle_ || bucket.empty() || !dnsLabel(bucket) || ipOrLocalhost(hostname_);
}

Result<net::TransferResponse> s3Client::Do(const base::Context& ctx, const Call& call) {
  std::string host = endpoint_.HostPort;
  std::string path = "/";
  if (!call.Bucket.empty()) {
    if (pathStyleFor(call.Bucket)) {
      path += uriEncode(call.Bucket, false);
      if (!call.Key.empty()) path += "/" + uriEncode(call.Key, true);
    } else {
      host = call.Bucket + "." + host;
      path += uriEncode(call.Key, true);
    }
  }
  const std::string query = canonicalQuery(call.Query);
  const std::string payload = call.PayloadSha256.empty() ? std::string(kEmptySha256) : call.PayloadSha256;
  const SigV4Headers sig = SignV4(key_, call.Method, host, path, query, payload, base::Time::Now().Unix());

  net::TransferRequest req;
  req.Method = call.Method;
  req.URL = std::string(endpoint_.Secure ? "https://" : "http://") + host + path + (query.empty() ? "" : "?" + query);
  req.Headers.Set("Host", host);
  req.Headers.Set("x-amz-date", sig.AmzDate);
  req.Headers.Set("x-amz-content-sha256", sig.PayloadSha256);
  req.Headers.Set("Authorization", sig.Authorization);
  // libcurl's default would be a form type; the store is to keep its own default.
  if (call.Body != nullptr) req.Headers.Set("Content-Type", "application/octet-stream");
  req.Body = call.Body;
  req.BodySize = call.BodySize;
  req.Sink = call.Sink;
  // A listing page holds up to 1,000 keys of up to 1 KiB each, with their XML around.
  req.MaxBody = 16 << 20;
  return session_->Do(ctx, req);
}

Error s3Client::AnswerError(const Call& call, const net::TransferResponse& resp) {
  std::string code;
  if (!resp.Body.empty()) {
    (void)walkXML(resp.Body, [&](std::string_view path, std::string_view text) {
      if (path == "Error/Code") code = std::string(base::TrimSpace(text));
    });
  }
  if (code.empty()) code = resp.StatusText.empty() ? std::string(net::StatusText(resp.Status)) : resp.StatusText;
  std::string msg = Sprintf("s3 %s %s/%s: %d %s", lower(call.Method), call.Bucket, call.Key, resp.Status, code);
  if (resp.Status == 404 && !call.Key.empty()) return Error(std::move(msg), {ErrObjectNotFound});
  return Error(std::move(msg));
}

Status S3::EnsureBucket(const base::Context& ctx, std::string_view bucket) {
  std::string body;
  if (region_ != "us-east-1") {
    body = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
           region_ + "</LocationConstraint></CreateBucketConfiguration>";
  }
  BytesReader reader(body);
  readerBody rb(reader);
  s3Client::Call create{.Method = "PUT", .Bucket = std::string(bucket), .Body = &rb,
                        .BodySize = static_cast<int64_t>(body.size()), .PayloadSha256 = base::Sha256Hex(body)};
  auto resp = client_->Do(ctx, create);
  if (resp && ok(*resp)) return {};
  const Error failure = resp ? s3Client::AnswerError(create, *resp) : resp.error();
  // A bucket that exists already and answers the caller is the caller's.
  s3Client::Call head{.Method = "HEAD", .Bucket = std::string(bucket)};
  auto exists = client_->Do(ctx, head);
  if (exists && ok(*exists)) return {};
  return Fail(failure);
}

Status S3::GetTo(const base::Context& ctx, std::string_view bucket, std::string_view key, Sink& sink) {
  sinkOf s(sink);
  s3Client::Call get{.Method = "GET", .Bucket = std::string(bucket), .Key = std::string(key), .Sink = &s};
  net::TransferResponse resp = ZAR_TRY(client_->Do(ctx, get));
  if (!ok(resp)) return Fail(s3Client::AnswerError(get, resp));
  return {};
}

Result<std::vector<ListedObject>> S3::List(const base::Context& ctx, std::string_view bucket,
                                           std::string_view prefix) {
  std::string_view p = prefix;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const std::string norm = p.empty() ? std::string() : std::string(p) + "/";

  std::vector<ListedObject> out;
  std::string token;
  for (;;) {
    s3Client::Call list{.Method = "GET", .Bucket = std::string(bucket)};
    list.Query = {{"list-type", "2"}, {"prefix", norm}};
    if (!token.empty()) list.Query.emplace_back("continuation-token", token);
    net::TransferResponse resp = ZAR_TRY(client_->Do(ctx, list));
    if (!ok(resp)) return Fail(s3Client::AnswerError(list, resp));
    if (resp.BodyExceeded) return Fail(Sprintf("s3 get %s/: listing page too large", std::string(bucket)));

    bool truncated = false;
    std::string next;
    ListedObject cur;
    ZAR_CHECK(walkXML(resp.Body, [&](std::string_view path, std::string_view text) {
      if (path == "ListBucketResult/Contents/Key") {
        cur.Key = std::string(text);
      } else if (path == "ListBucketResult/Contents/Size") {
        cur.Size = std::strtoll(std::string(text).c_str(), nullptr, 10);
      } else if (path == "ListBucketResult/Contents/ETag") {
        cur.ETag = stripETag(text);
      } else if (path == "ListBucketResult/Contents") {
        if (!cur.Key.empty() && !cur.Key.ends_with("/")) out.push_back(std::move(cur));
        cur = ListedObject{};
      } else if (path == "ListBucketResult/IsTruncated") {
        truncated = base::TrimSpace(text) == "true";
      } else if (path == "ListBucketResult/NextContinuationToken") {
        next = std::string(text);
      }
    }));
    if (!truncated) return out;
    // A store that says there is more but gives no way to it would list forever.
    if (next.empty() || next == token) {
      return Fail(Sprintf("s3 get %s/: listing truncated without a continuation token", std::string(bucket)));
    }
    token = std::move(next);
  }
}

Result<std::string> S3::Put(const base::Context& ctx, std::string_view bucket, std::string_view key, Reader& reader,
                            int64_t size, const PutCond&) {
  // The signature binds the payload's hash, so the bytes are read twice: once here,
  // once on their way out. A reader that cannot go back is held in memory instead.
  std::string held;
  BytesReader heldReader(held);
  Reader* src = &reader;
  std::string sha;
  if (auto rw = reader.Rewind(); rw) {
    sha = ZAR_TRY(hashSum(reader, "sha256"));
    ZAR_CHECK(reader.Rewind());
  } else {
    char buf[65536];
    for (;;) {
      const size_t n = ZAR_TRY(reader.Read(buf, sizeof buf));
      if (n == 0) break;
      held.append(buf, n);
    }
    heldReader = BytesReader(held);
    sha = base::Sha256Hex(held);
    src = &heldReader;
  }
  readerBody body(*src);
  s3Client::Call put{.Method = "PUT", .Bucket = std::string(bucket), .Key = std::string(key), .Body = &body,
                     .BodySize = size, .PayloadSha256 = sha};
  net::TransferResponse resp = ZAR_TRY(client_->Do(ctx, put));
  if (!ok(resp)) return Fail(s3Client::AnswerError(put, resp));
  return stripETag(resp.Headers.Get("ETag"));
}

Status S3::Ping(const base::Context& ctx) {
  s3Client::Call list{.Method = "GET"};
  net::TransferResponse resp = ZAR_TRY(client_->Do(ctx, list));
  if (!ok(resp)) return Fail(s3Client::AnswerError(list, resp));
  return {};
}

Result<std::shared_ptr<S3>> Dial(std::string_view access_key, std::string_view secret_key, const Remote& remote) {
  if (base::TrimSpace(access_key).empty() || base::TrimSpace(secret_key).empty()) {
    return Fail(ErrCredentialsMissing);
  }
  const S3Endpoint endpoint = ZAR_TRY(parseEndpoint(remote.Endpoint));
  std::string region(base::TrimSpace(remote.Region));
  if (region.empty()) region = "us-east-1";
  // The overall time is not bounded: a large object takes what it takes. A stalled
  // transfer ends through the stall limit, a cancelled run through its context.
  net::SessionOptions opts;
  opts.Limits.Handshake = std::chrono::seconds(15);
  opts.Limits.Headers = std::chrono::seconds(60);
  opts.Limits.Stall = std::chrono::seconds(60);
  std::unique_ptr<net::TransferSession> session = ZAR_TRY(net::TransferSession::Open(opts));
  SigV4Key key{.AccessKey = std::string(access_key), .SecretKey = std::string(secret_key), .Region = region};
  auto client = std::make_unique<s3Client>(std::move(session), endpoint, std::move(key), remote.PathStyle);
  return std::make_shared<S3>(std::move(client), std::move(region));
}

}  // namespace zar::remotes
