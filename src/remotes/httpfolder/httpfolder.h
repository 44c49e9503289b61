// The HTTP-folder transport: the storage adapter of remotes whose provider is
// "http-folder", a folder behind one HTTP or HTTPS endpoint that speaks the dumb HTTP
// folder protocol (dumbhttp.h): the endpoint script on a web host, or a sync listener
// of another instance. Every request goes to the endpoint with the operation in the
// query and the shared key in a header; buckets and prefixes are never sent (the
// server serves its own scope), and the prefix is applied to the manifest here. The
// requests run over the transfer layer (net/curl.h), which checks every address it
// dials and follows no redirect, so the key reaches the endpoint's host only. The
// adapter never changes after dialling; its requests are serialised, so it may be
// shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/client.h"
#include "net/curl.h"
#include "remotes/blob.h"
#include "remotes/records.h"

namespace zar::remotes {

// The endpoint as stored: trimmed, "https://" put in front when it has no scheme, user
// information and fragment dropped, the rest kept; ErrInvalidEndpoint when it is empty,
// unparsable, hostless or neither http nor https.
Result<std::string> CanonicalHTTPFolderEndpoint(std::string_view endpoint);

// The transfer settings of every adapter: 90 s for a whole request, 60 s for the
// answer's header, 15 s for the connection and TLS handshake.
net::SessionOptions dumbHTTPTransport();

class HTTPFolder final : public Blob, public ManifestBlob, public Pinger {
 public:
  HTTPFolder(net::URL endpoint, std::unique_ptr<net::TransferSession> session, std::string key)
      : endpoint_(std::move(endpoint)), session_(std::move(session)), key_(std::move(key)) {}

  // Nothing to create: the server's folder is there or made on its first manifest.
  Status EnsureBucket(const base::Context& ctx, std::string_view bucket) override;
  // The file at key streamed into sink; 404 is ErrObjectNotFound.
  Status GetTo(const base::Context& ctx, std::string_view bucket, std::string_view key, Sink& sink) override;
  // The manifest's entries under prefix as listed objects, their ETag the entry's hash.
  Result<std::vector<ListedObject>> List(const base::Context& ctx, std::string_view bucket,
                                         std::string_view prefix) override;
  // The whole body (at most 32 MiB) sent with its SHA-256, which is the answered ETag;
  // size and condition are not used.
  Result<std::string> Put(const base::Context& ctx, std::string_view bucket, std::string_view key, Reader& reader,
                          int64_t size, const PutCond& cond) override;
  // The server's description, refused unless it speaks the protocol with SHA-256.
  Result<ProtocolInfo> Info(const base::Context& ctx) override;
  // The server's whole manifest, only the entries equal to or below prefix kept; the
  // revision stays the server's.
  Result<remotes::Manifest> Manifest(const base::Context& ctx, std::string_view bucket,
                                     std::string_view prefix) override;
  // Info's error, nothing else.
  Status Ping(const base::Context& ctx) override;

  // The URL of one request: the endpoint with its query replaced by op and params.
  std::string requestURL(std::string_view op, std::vector<std::pair<std::string, std::string>> params) const;

 private:
  struct call {
    std::string method = "GET";
    std::string op;
    std::vector<std::pair<std::string, std::string>> params;
    net::TransferBody* body = nullptr;
    int64_t bodySize = 0;
    std::string hash;  // sent as the hash header when set
    net::TransferSink* sink = nullptr;
  };
  Result<net::TransferResponse> do_(const base::Context& ctx, const call& c);
  // A 200 answer decoded into target, anything else the status error.
  template <class T>
  Status getJSON(const base::Context& ctx, std::string_view op, T& target);

  net::URL endpoint_;
  std::mutex mu_;  // one request at a time on the session
  std::unique_ptr<net::TransferSession> session_;
  std::string key_;
};

// "http-folder <status>: <error member>", or without the message when the body holds none.
Error dumbHTTPStatusErr(const net::TransferResponse& resp);

// The adapter of remote with its shared key (trimmed; blank is ErrCredentialsMissing).
// No request is made.
Result<std::shared_ptr<HTTPFolder>> DialHTTPFolder(std::string_view key, const Remote& remote);

}  // namespace zar::remotes
