#include "remotes/webdav/webdav_client.h"

#include <algorithm>
#include <cstring>

#include "base/hash.h"
#include "base/ids.h"
#include "base/strings.h"
#include "net/client.h"

namespace zar::remotes {

namespace {

constexpr std::string_view kNonceCount = "00000001";

// scheme://host:port of a request URL, lower-cased; "" when it does not parse.
std::string originOf(std::string_view url) {
  auto u = net::ParseURL(url);
  if (!u) return {};
  return base::ToLowerAscii(u->Scheme) + "://" + base::ToLowerAscii(u->Host);
}

// The path and query of a request URL as sent.
std::string requestURI(std::string_view url) {
  auto u = net::ParseURL(url);
  if (!u) return "/";
  std::string uri = u->RawPath.empty() ? "/" : u->RawPath;
  if (u->ForceQuery || !u->RawQuery.empty()) uri += "?" + u->RawQuery;
  return uri;
}

std::string lowerTrimmed(std::string_view s) { return base::ToLowerAscii(base::TrimSpace(s)); }

}  // namespace

Result<size_t> replayBody::Read(char* out, size_t n) {
  const size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - pos_));
  if (k == 0) return size_t{0};
  size_t got = k;
  if (inOrder_ != nullptr) {
    got = ZAR_TRY(inOrder_->Read(out, k));
    if (got == 0) return Fail("webdav: request body ended before its declared length");
    // The hashing reader gives its digest only once it has seen the file end where the
    // declared length does, and the transfer stops asking at that length; a byte beyond
    // it is not sent, and leaves no digest.
    if (pos_ + static_cast<int64_t>(got) == size_) {
      char beyond = 0;
      ZAR_TRY(inOrder_->Read(&beyond, 1));
    }
  } else if (file_ != nullptr) {
    got = ZAR_TRY(file_->ReadAt(out, k, start_ + pos_));
    // A file that shrank since the snapshot would send less than was declared.
    if (got == 0) return Fail("webdav: request body ended before its declared length");
  } else {
    std::memcpy(out, bytes_.data() + pos_, k);
  }
  pos_ += static_cast<int64_t>(got);
  return got;
}

Status replayBody::Rewind() {
  // A reader that cannot go back leaves the second send to reads by offset.
  if (inOrder_ != nullptr && pos_ > 0 && !inOrder_->Rewind()) {
    inOrder_ = nullptr;
  }
  pos_ = 0;
  return {};
}

Result<std::unique_ptr<replayBody>> snapshotBody(Reader* body, int64_t size) {
  if (body == nullptr) return std::unique_ptr<replayBody>();
  if (auto* at = dynamic_cast<ReaderAt*>(body); at != nullptr && size > 0) {
    const int64_t start = ZAR_TRY(at->Tell());
    Reader* inOrder = start == 0 && dynamic_cast<SentDigest*>(body) != nullptr ? body : nullptr;
    return std::make_unique<replayBody>(*at, start, size, inOrder);
  }
  std::string bytes;
  if (size > 0) bytes.reserve(static_cast<size_t>(size));
  char buf[65536];
  for (;;) {
    const size_t n = ZAR_TRY(body->Read(buf, sizeof buf));
    if (n == 0) break;
    bytes.append(buf, n);
  }
  if (bytes.empty()) return std::unique_ptr<replayBody>();
  return std::make_unique<replayBody>(std::move(bytes));
}

Status rewindBody(replayBody* body) {
  if (body == nullptr) return {};
  return body->Rewind();
}

std::map<std::string, std::string> parseAuthParams(std::string_view challenge) {
  std::map<std::string, std::string> out;
  const size_t space = challenge.find(' ');
  std::string_view rest = space == std::string_view::npos ? std::string_view() : challenge.substr(space + 1);
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = base::TrimSpace(rest.substr(0, comma));
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view value = piece.substr(eq + 1);
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      out[base::ToLowerAscii(piece.substr(0, eq))] = std::string(value);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string md5hex(std::string_view text) { return base::Md5Hex(text); }

Result<std::string> randomHex(size_t n) { return base::RandomHex(2 * n); }

Result<std::string> digestAuth(std::string_view user, std::string_view pass, std::string_view method,
                               std::string_view uri, std::string_view challenge) {
  auto params = parseAuthParams(challenge);
  const std::string& nonce = params["nonce"];
  if (nonce.empty()) return Fail(ErrDigestNoNonce);
  const std::string cnonce = ZAR_TRY(randomHex(8));
  const std::string& realm = params["realm"];
  const std::string ha1 = md5hex(std::string(user) + ":" + realm + ":" + std::string(pass));
  const std::string ha2 = md5hex(std::string(method) + ":" + std::string(uri));
  const bool qop = params["qop"].find("auth") != std::string::npos;
  const std::string response =
      qop ? md5hex(ha1 + ":" + nonce + ":" + std::string(kNonceCount) + ":" + cnonce + ":auth:" + ha2)
          : md5hex(ha1 + ":" + nonce + ":" + ha2);
  std::string h = "Digest username=\"" + std::string(user) + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
                  "\", uri=\"" + std::string(uri) + "\", response=\"" + response + "\"";
  if (qop) h += ", qop=auth, nc=" + std::string(kNonceCount) + ", cnonce=\"" + cnonce + "\"";
  if (const std::string& opaque = params["opaque"]; !opaque.empty()) h += ", opaque=\"" + opaque + "\"";
  if (const std::string& algorithm = params["algorithm"]; !algorithm.empty()) h += ", algorithm=" + algorithm;
  return h;
}

bool digestTransport::basicKnown(const std::string& origin) {
  std::lock_guard lock(mu_);
  return basicOrigins_.contains(origin);
}

void digestTransport::rememberBasic(const std::string& origin) {
  std::lock_guard lock(mu_);
  basicOrigins_.insert(origin);
}

std::string digestTransport::basicValue() const { return "Basic " + base::Base64Encode(user_ + ":" + pass_); }

Result<net::TransferResponse> digestTransport::RoundTrip(const base::Context& ctx, const WebDAVRequest& req) {
  std::unique_ptr<replayBody> body = ZAR_TRY(snapshotBody(req.Body, req.BodySize));
  net::TransferRequest tr;
  tr.Method = req.Method;
  tr.URL = req.URL;
  tr.Headers = req.Headers;
  tr.Body = body.get();
  tr.BodySize = body ? body->Size() : 0;
  tr.Sink = req.Sink;
  tr.MaxBody = req.MaxBody;

  const bool ownAuth = req.Headers.Has("Authorization");
  const std::string origin = originOf(req.URL);
  bool basicSent = false;
  if (!ownAuth && !user_.empty() && !origin.empty() && basicKnown(origin)) {
    tr.Headers.Set("Authorization", basicValue());
    basicSent = true;
  }
  net::TransferResponse resp = ZAR_TRY(rt_(ctx, tr));
  if (resp.Status != 401) return resp;

  const std::vector<std::string> challenges = resp.Headers.Values("WWW-Authenticate");
  const std::string first = challenges.empty() ? std::string() : challenges.front();
  const std::string scheme = lowerTrimmed(first);
  if (scheme.starts_with("digest ")) {
    ZAR_CHECK(rewindBody(body.get()));
    const std::string auth = ZAR_TRY(digestAuth(user_, pass_, req.Method, requestURI(req.URL), first));
    tr.Headers.Set("Authorization", auth);
    return rt_(ctx, tr);
  }
  // Basic goes only where it was asked for, and only once per request.
  if (scheme.starts_with("basic ") && !ownAuth && !basicSent && !user_.empty() && !origin.empty()) {
    rememberBasic(origin);
    ZAR_CHECK(rewindBody(body.get()));
    tr.Headers.Set("Authorization", basicValue());
    return rt_(ctx, tr);
  }
  return resp;
}

WebDAVClient::WebDAVClient(std::unique_ptr<net::TransferSession> session, std::string user, std::string pass)
    : session_(std::move(session)),
      transport_(std::move(user), std::move(pass),
                 [this](const base::Context& ctx, const net::TransferRequest& r) -> Result<net::TransferResponse> {
                   std::lock_guard lock(mu_);
                   return session_->Do(ctx, r);
                 }) {}

net::SessionOptions webdavHTTPTransport() {
  net::SessionOptions opts;
  opts.Limits.Total = std::chrono::seconds(60);
  opts.Limits.Headers = std::chrono::seconds(30);
  opts.Limits.Handshake = std::chrono::seconds(15);
  return opts;
}

Result<std::unique_ptr<WebDAVClient>> NewWebDAVClient(std::string_view user, std::string_view pass) {
  std::unique_ptr<net::TransferSession> session = ZAR_TRY(net::TransferSession::Open(webdavHTTPTransport()));
  return std::make_unique<WebDAVClient>(std::move(session), std::string(user), std::string(pass));
}

}  // namespace zar::remotes
