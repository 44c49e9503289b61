// The WebDAV transport: a folder on a WebDAV server as a sync remote, its requests
// planned by the WebDAV Sync Plugin and made here. For every operation the plugin is
// asked for a short plan of HTTP steps; the plan is checked against the rules of that
// operation before any step is sent, and every step is checked again as it is sent
// (its method, its path inside the remote's root, its headers), so the plugin never
// reaches anything the operation does not need and never sees the credentials, which
// only the client holds. A folder's PROPFIND answer is read as a stream and handed to
// the plugin in batch documents of at most 128000 bytes, one batch held at a time; a
// GET's body streams into the caller's sink as it arrives.
//
// The plugin is reached through an invoker that the engine hands in, so this package
// knows nothing of the plugin system. An adapter serves one run; it has no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/client.h"
#include "net/curl.h"
#include "remotes/blob.h"
#include "remotes/webdav/webdav_client.h"
#include "xmlstream/reader.h"

namespace zar::remotes {

inline const Sentinel ErrWebDAVPluginResult{"WebDAV Sync Plugin returned an invalid result"};
inline const Sentinel ErrWebDAVPlanInvalid{"WebDAV Sync Plugin returned an invalid request plan"};
inline const Sentinel ErrWebDAVPlanOutside{"WebDAV Sync Plugin returned a request outside the selected Sync operation"};
inline const Sentinel ErrWebDAVNoClobber{"WebDAV Sync Plugin omitted the no-clobber condition"};
inline const Sentinel ErrWebDAVNoVersion{"WebDAV Sync Plugin omitted the version condition"};
inline const Sentinel ErrWebDAVMethod{"WebDAV Sync Plugin requested an unsupported method"};
inline const Sentinel ErrWebDAVBinding{"WebDAV Sync Plugin requested a path outside this binding"};
inline const Sentinel ErrWebDAVHeader{"WebDAV Sync Plugin requested an unsupported header"};
inline const Sentinel ErrWebDAVNoBody{"WebDAV upload has no file body"};
inline const Sentinel ErrWebDAVTreeLimit{"WebDAV folder tree exceeds the Sync limit"};
inline const Sentinel ErrWebDAVEntryLimit{"one WebDAV folder entry exceeds the Sync limit"};
inline const Sentinel ErrWebDAVUnexpectedEnd{"WebDAV folder response has an unexpected XML end"};
inline const Sentinel ErrWebDAVCutInside{"WebDAV folder response ended inside an XML element"};

inline constexpr std::string_view kWebDAVPluginID = "zar.sync.webdav";
inline constexpr std::string_view kWebDAVPlanOperation = "sync.webdav.plan";
inline constexpr std::string_view kWebDAVParseListOperation = "sync.webdav.parse-list";
inline constexpr std::string_view kPluginResultSchema = "zar.plugin.result/v1";
// The largest batch document of a listing, its tags included.
inline constexpr size_t kWebDAVBatchLimit = 128000;
inline constexpr size_t kWebDAVMaxSteps = 128;
inline constexpr size_t kWebDAVMaxFolders = 10000;

// One call of the plugin: the operation and its JSON input, answered with the plugin's
// result document as it came.
using WebDAVInvoker =
    std::function<Result<std::string>(const base::Context& ctx, std::string_view operation, std::string_view input)>;

struct webDAVStep {
  std::string Method;
  std::string Path;  // relative to the base URL
  bool Directory = false;
  std::vector<std::pair<std::string, std::string>> Headers;  // as the plan names them
  std::string Body;
  std::vector<int64_t> Accept;
  std::vector<int64_t> Conflict;
  std::vector<int64_t> NotFound;

  // The value of the header named exactly name, null when absent.
  const std::string* Header(std::string_view name) const;
};

struct webDAVPlan {
  std::vector<webDAVStep> Steps;
};

struct webDAVListEntry {
  std::string Href;
  bool Collection = false;
  int64_t Size = 0;
  std::string ETag;
};

// The root and the key, each without "/" at either end, joined by "/".
std::string webDAVBoundPath(std::string_view root, std::string_view key);
// What a plan must be for operation ("ping", "ensure", "put", "get", "list") on target
// (the bound path of the operation's key) under root; cond matters for "put" only.
Status validatePlan(std::string_view operation, std::string_view root, std::string_view target, const PutCond& cond,
                    const webDAVPlan& plan);
// The plugin's plan output and parse-list output, read from JSON (member names matched
// without regard to case).
Result<webDAVPlan> decodeWebDAVPlan(const json::Value& output);
Result<std::vector<webDAVListEntry>> decodeWebDAVEntries(const json::Value& output);

// Cuts one PROPFIND answer, fed in pieces as it arrives, into batch documents: every
// element directly inside the outermost one is an entry, written back out whole into a
// batch "<multistatus xmlns="DAV:">...</multistatus>" of at most kWebDAVBatchLimit
// bytes, which goes to onBatch once no further entry fits, and at Finish.
class streamWebDAVChildren final : public net::TransferSink, private xmlstream::Handler {
 public:
  using BatchFunc = std::function<Status(std::string_view batch)>;
  explicit streamWebDAVChildren(BatchFunc on_batch);

  Status Write(std::string_view bytes) override;
  // The answer ended.
  Status Finish();
  // Why a Write failed, as it said it (the transfer reports it with its request).
  const std::optional<Error>& Failure() const { return failed_; }

 private:
  Status StartElement(const xmlstream::Name& name, std::span<const xmlstream::Attribute> attrs) override;
  Status EndElement(const xmlstream::Name& name) override;
  Status Text(std::string_view text) override;
  Status Comment(std::string_view text) override;
  Status entryDone();
  Status sendBatch();
  Status entryBound();
  // The failure of the reader's walk in this package's words.
  Status readerFailed(Error e, bool at_end);

  BatchFunc on_batch_;
  xmlstream::Stream stream_;
  int depth_ = 0;
  std::string entry_;
  std::vector<std::string> spaces_;  // the default namespace of each open element of the entry
  std::string batch_;
  size_t entries_ = 0;  // in batch_
  std::optional<Error> failed_;
};

class webDAVPluginBlob final : public Blob, public Pinger {
 public:
  webDAVPluginBlob(WebDAVInvoker invoker, std::string digest, net::URL base, std::string root,
                   std::unique_ptr<WebDAVClient> client);

  Status Ping(const base::Context& ctx) override;
  Status EnsureBucket(const base::Context& ctx, std::string_view bucket) override;
  Status GetTo(const base::Context& ctx, std::string_view bucket, std::string_view key, Sink& sink) override;
  Result<std::vector<ListedObject>> List(const base::Context& ctx, std::string_view bucket,
                                         std::string_view prefix) override;
  Result<std::string> Put(const base::Context& ctx, std::string_view bucket, std::string_view key, Reader& reader,
                          int64_t size, const PutCond& cond) override;

  // The content digest of the plugin release every call names.
  const std::string& Digest() const { return digest_; }
  const std::string& Root() const { return root_; }

  // ---- Package interface: the adapter's steps, for its tests ----
  // What a performed plan gave: the last step's entity tag.
  struct executed {
    std::string ETag;
  };
  // Performs the steps of a checked plan, each checked again as it is sent; listing:
  // where a PROPFIND's answer goes; body: a PUT's stream; fetched: where the body of a
  // successful GET streams (dropped when null).
  Result<executed> execute(const base::Context& ctx, const webDAVPlan& plan, Reader* body, int64_t size,
                           streamWebDAVChildren* listing, Sink* fetched = nullptr);

 private:
  Result<json::Value> invoke(const base::Context& ctx, std::string_view operation, const json::Value& input);
  Result<webDAVPlan> plan(const base::Context& ctx, std::string_view operation, std::string_view key,
                          const PutCond& cond);
  // The tag of the object stored under key as the server lists it; empty when unknown.
  std::string storedTag(const base::Context& ctx, std::string_view key);
  // The entries of a checked "list" plan's answer, read by the plugin batch by batch.
  Result<std::vector<webDAVListEntry>> listEntries(const base::Context& ctx, const webDAVPlan& p);
  Status walk(const base::Context& ctx, const std::string& folder, std::map<std::string, bool>& listed,
              std::map<std::string, ListedObject>& found);

  WebDAVInvoker invoker_;
  std::string digest_;
  net::URL base_;
  std::string root_;
  std::unique_ptr<WebDAVClient> client_;
};

// The adapter over the canonical endpoint and bucket of a remote, signing in as user.
// Blank credentials are ErrCredentialsMissing; the endpoint's errors are those of
// CanonicalWebDAVEndpoint.
Result<std::shared_ptr<webDAVPluginBlob>> OpenWebDAVPluginBlob(WebDAVInvoker invoker, std::string digest,
                                                               std::string_view endpoint, std::string_view bucket,
                                                               std::string_view user, std::string_view pass);

}  // namespace zar::remotes
