// The HTTP client of a WebDAV remote: requests over the transfer layer (net/curl.h:
// the dial policy on every connection, certificates always checked, no redirect
// followed) through digestTransport, which signs in with the remote's user name and
// password when the server asks. A Digest challenge is answered with a header computed
// here (MD5, with the "auth" quality of protection or the older form without it); a
// Basic challenge is answered once, and the origin that asked gets Basic at once on
// later requests. Credentials are never sent before a server asks for them, and never
// to another origin. A request body is made replayable first: an open file is read
// again from the same offset, anything else is held in memory once. One client serves
// one adapter; its requests are serialised.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/curl.h"
#include "remotes/blob.h"

namespace zar::remotes {

inline const Sentinel ErrDigestNoNonce{"webdav: digest challenge missing nonce"};

struct WebDAVRequest {
  std::string Method = "GET";
  std::string URL;  // as sent (escaped), e.g. an answer of WebDAVRequestURL
  net::Header Headers;
  Reader* Body = nullptr;  // null: no body
  int64_t BodySize = 0;
  net::TransferSink* Sink = nullptr;  // null: a successful answer's body stays in the response
  size_t MaxBody = 1 << 20;
};

// A request body that can be sent again from its start: a window over an open file
// from where it stood for its declared length, or bytes held in memory. A reader that
// hashes what it yields and stands at the file's start is read in order instead, and
// rewound for a second send, so its one pass gives the digest of what was sent.
class replayBody final : public net::TransferBody {
 public:
  replayBody(ReaderAt& file, int64_t start, int64_t size, Reader* inOrder = nullptr)
      : file_(&file), inOrder_(inOrder), start_(start), size_(size) {}
  explicit replayBody(std::string bytes) : bytes_(std::move(bytes)), size_(static_cast<int64_t>(bytes_.size())) {}
  Result<size_t> Read(char* out, size_t n) override;
  Status Rewind() override;
  int64_t Size() const { return size_; }

 private:
  ReaderAt* file_ = nullptr;
  Reader* inOrder_ = nullptr;  // null once a rewind failed: reads go by offset
  int64_t start_ = 0;
  std::string bytes_;
  int64_t size_ = 0;
  int64_t pos_ = 0;
};

// The replayable form of body (size bytes declared): null for no body or an empty one.
// A reader that offers ReaderAt is not read ahead; any other is read whole now.
Result<std::unique_ptr<replayBody>> snapshotBody(Reader* body, int64_t size);
// Back to the start of the snapshot, for one more send; nothing for no body.
Status rewindBody(replayBody* body);

// The parameters of a challenge by lower-cased name, quotes around values removed.
std::map<std::string, std::string> parseAuthParams(std::string_view challenge);
std::string md5hex(std::string_view text);
// n random bytes as 2n lower-case hex digits.
Result<std::string> randomHex(size_t n);
// The Authorization value answering a Digest challenge for method and uri (path and
// query as sent); ErrDigestNoNonce when the challenge carries no nonce.
Result<std::string> digestAuth(std::string_view user, std::string_view pass, std::string_view method,
                               std::string_view uri, std::string_view challenge);

class digestTransport {
 public:
  using Inner = std::function<Result<net::TransferResponse>(const base::Context&, const net::TransferRequest&)>;
  digestTransport(std::string user, std::string pass, Inner rt)
      : user_(std::move(user)), pass_(std::move(pass)), rt_(std::move(rt)) {}

  // One request, signed in as its answers ask: a Digest challenge is answered once, a
  // Basic one once (and remembered for the origin); any other answer, the second
  // attempt's included, is returned as it came.
  Result<net::TransferResponse> RoundTrip(const base::Context& ctx, const WebDAVRequest& req);

 private:
  bool basicKnown(const std::string& origin);
  void rememberBasic(const std::string& origin);
  std::string basicValue() const;

  std::string user_;
  std::string pass_;
  Inner rt_;
  std::mutex mu_;
  std::set<std::string> basicOrigins_;  // scheme://host:port that asked for Basic
};

class WebDAVClient {
 public:
  WebDAVClient(std::unique_ptr<net::TransferSession> session, std::string user, std::string pass);
  Result<net::TransferResponse> Do(const base::Context& ctx, const WebDAVRequest& req) {
    return transport_.RoundTrip(ctx, req);
  }

 private:
  std::mutex mu_;  // one request at a time on the session
  std::unique_ptr<net::TransferSession> session_;
  digestTransport transport_;
};

// The transfer settings of a WebDAV client: 60 s for a whole request, 30 s for the
// answer's header, 15 s for the connection and TLS handshake.
net::SessionOptions webdavHTTPTransport();

// A client signing in as user with pass; no request is made.
Result<std::unique_ptr<WebDAVClient>> NewWebDAVClient(std::string_view user, std::string_view pass);

}  // namespace zar::remotes
