// The S3 transport: the storage adapter of remotes whose provider is "s3", an
// S3-compatible object store reached over HTTP or HTTPS. Buckets and keys of the sync
// model are the store's buckets and object keys, unchanged. Requests are signed here
// (sigv4.h) and carried by the transfer layer (net/curl.h), which keeps the adapter's
// connection open between requests and checks every address it dials. An adapter lives
// for one push, pull or connection test and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/curl.h"
#include "remotes/blob.h"
#include "remotes/records.h"
#include "remotes/s3/sigv4.h"

namespace zar::remotes {


// Where an endpoint points: the host with its port as written, and whether TLS is used.
struct S3Endpoint {
  std::string HostPort;
  bool Secure = false;
};

// The endpoint text (trimmed; without "://" read as http) as host-and-port and the
// secure flag, set only for the scheme https in any case; ErrInvalidEndpoint when it is
// blank, not a URL or has no host.
Result<S3Endpoint> parseEndpoint(std::string_view endpoint);

// The entity-tag form of this transport: trimmed, every leading and trailing double
// quote removed, lower-cased.
std::string stripETag(std::string_view etag);

// The store's requests of one adapter: addressing, signing and the answers' errors.
class s3Client {
 public:
  s3Client(std::unique_ptr<net::TransferSession> session, S3Endpoint endpoint, SigV4Key key, bool path_style);

  struct Call {
    std::string Method;
    std::string Bucket;  // "" for the account's own requests
    std::string Key;
    std::vector<std::pair<std::string, std::string>> Query;
    net::TransferBody* Body = nullptr;
    int64_t BodySize = 0;
    std::string PayloadSha256;  // "" for no body
    net::TransferSink* Sink = nullptr;
  };
  // The answer to call; a transport failure is an error, every status an answer.
  Result<net::TransferResponse> Do(const base::Context& ctx, const Call& call);
  // "s3 <method> <bucket>/<key>: <status> <Code, or the status text>".
  static Error AnswerError(const Call& call, const net::TransferResponse& resp);
  // Whether requests for bucket name it in the path rather than in the host.
  bool pathStyleFor(std::string_view bucket) const;
  const SigV4Key& key() const { return key_; }

 private:
  std::unique_ptr<net::TransferSession> session_;
  S3Endpoint endpoint_;
  std::string hostname_;  // the endpoint's host without port and brackets
  SigV4Key key_;
  bool pathStyle_ = false;
};

class S3 final : public Blob, public Pinger {
 public:
  S3(std::unique_ptr<s3Client> client, std::string region) : client_(std::move(client)), region_(std::move(region)) {}

  // Creates the bucket in the adapter's region; a refusal for a bucket that exists
  // (and so is the caller's) is success.
  Status EnsureBucket(const base::Context& ctx, std::string_view bucket) override;
  // Streams the object into sink; a missing one Is(ErrObjectNotFound).
  Status GetTo(const base::Context& ctx, std::string_view bucket, std::string_view key, Sink& sink) override;
  // Every object under the prefix ("/"s around it dropped, one "/" after it), through
  // all the store's pages; folder markers (keys ending in "/") are left out.
  Result<std::vector<ListedObject>> List(const base::Context& ctx, std::string_view bucket,
                                         std::string_view prefix) override;
  // One PUT of the whole object, its payload hashed first (the reader is rewound, or
  // held in memory when it cannot be); the condition is not sent, an S3 put overwrites.
  Result<std::string> Put(const base::Context& ctx, std::string_view bucket, std::string_view key, Reader& reader,
                          int64_t size, const PutCond& cond) override;
  // Lists the account's buckets.
  Status Ping(const base::Context& ctx) override;

  const std::string& Region() const { return region_; }

 private:
  std::unique_ptr<s3Client> client_;
  std::string region_;  // where EnsureBucket creates buckets
};

// The adapter of remote with the stored keys (used as stored; only the blank test
// trims them): ErrCredentialsMissing when either is blank, before anything else.
Result<std::shared_ptr<S3>> Dial(std::string_view access_key, std::string_view secret_key, const Remote& remote);

}  // namespace zar::remotes
