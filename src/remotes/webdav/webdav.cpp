#include "remotes/webdav/webdav.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "net/http.h"
#include "remotes/store/store.h"
#include "remotes/transfer.h"
#include "remotes/webdav/webdav_url.h"

namespace zar::remotes {

namespace {

constexpr std::string_view kDavBatchOpen = "<multistatus xmlns=\"DAV:\">";
constexpr std::string_view kDavBatchClose = "</multistatus>";
constexpr std::string_view kDavSpace = "DAV:";
constexpr std::string_view kDavXMLSpace = "http://www.w3.org/XML/1998/namespace";

std::string_view davTrim(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string_view davTrimSlashes(std::string_view s) { return davTrim(s, '/'); }
std::string davUnquoted(std::string_view etag) { return std::string(davTrim(etag, '"')); }

// The member named name without regard to case; null when absent.
const json::Value* davMember(const json::Value& obj, std::string_view name) {
  if (!obj.IsObject()) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& [k, v] : obj.Members()) {
    if (k == name) return &v;
    if (!found && base::EqualFoldAscii(k, name)) found = &v;
  }
  return found;
}

Status davReadText(const json::Value* v, std::string_view what, std::string& out) {
  if (!v || v->IsNull()) return {};
  if (!v->IsString()) return Fail(Errorf("json: cannot read %s: not a string", std::string(what)));
  out = v->AsString();
  return {};
}

Status davReadStatuses(const json::Value* v, std::string_view what, std::vector<int64_t>& out) {
  if (!v || v->IsNull()) return {};
  if (!v->IsArray()) return Fail(Errorf("json: cannot read %s: not an array", std::string(what)));
  for (const json::Value& e : v->Elements()) {
    auto n = e.IsNumber() ? e.AsInt64() : std::nullopt;
    if (!n) return Fail(Errorf("json: cannot read %s: not a list of integers", std::string(what)));
    out.push_back(*n);
  }
  return {};
}

bool davListed(const std::vector<int64_t>& statuses, int status) {
  return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

// Text and attribute values written back out, escaped for where they stand.
void davEscape(std::string& out, std::string_view s, bool attribute) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) {
          out += "&quot;";
        } else {
          out += c;
        }
        break;
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
}

// A drained answer: the body of a failing status is read to its end and dropped.
class davDiscardSink final : public net::TransferSink {
 public:
  Status Write(std::string_view) override { return {}; }
};

// A GET's body as it arrives, straight into the caller's sink.
class davFetchSink final : public net::TransferSink {
 public:
  explicit davFetchSink(Sink* to) : to_(to) {}
  Status Write(std::string_view bytes) override { return to_ ? to_->Write(bytes) : Status{}; }

 private:
  Sink* to_;
};

}  // namespace

const std::string* webDAVStep::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string webDAVBoundPath(std::string_view root, std::string_view key) {
  const std::string_view r = davTrimSlashes(root);
  const std::string_view k = davTrimSlashes(key);
  if (k.empty()) return std::string(r);
  if (r.empty()) return std::string(k);
  return std::string(r) + "/" + std::string(k);
}

Status validatePlan(std::string_view operation, std::string_view root, std::string_view target, const PutCond& cond,
                    const webDAVPlan& plan) {
  const std::string_view r = davTrimSlashes(root);
  const std::string_view t = davTrimSlashes(target);
  const auto& steps = plan.Steps;
  auto pathOf = [](const webDAVStep& s) { return davTrimSlashes(s.Path); };
  auto propfind = [&](std::string_view depth) -> Status {
    if (steps.size() != 1 || steps[0].Method != "PROPFIND" || pathOf(steps[0]) != t) {
      return Fail(ErrWebDAVPlanOutside);
    }
    const std::string* d = steps[0].Header("Depth");
    if (!d || *d != depth) return Fail(ErrWebDAVPlanOutside);
    return {};
  };
  if (operation == "ping") return propfind("0");
  if (operation == "list") return propfind("1");
  if (operation == "get") {
    if (steps.size() != 1 || steps[0].Method != "GET" || pathOf(steps[0]) != t) return Fail(ErrWebDAVPlanOutside);
    return {};
  }
  if (operation == "put") {
    if (steps.empty()) return Fail(ErrWebDAVPlanOutside);
    const webDAVStep& last = steps.back();
    if (last.Method != "PUT" || pathOf(last) != t) return Fail(ErrWebDAVPlanOutside);
    if (!cond.IfNoneMatch.empty()) {
      const std::string* h = last.Header("If-None-Match");
      if (!h || *h != cond.IfNoneMatch) return Fail(ErrWebDAVNoClobber);
    }
    if (!cond.IfMatch.empty()) {
      const std::string* h = last.Header("If-Match");
      if (!h || *h != base::Quote(davUnquoted(cond.IfMatch))) return Fail(ErrWebDAVNoVersion);
    }
    for (size_t i = 0; i + 1 < steps.size(); ++i) {
      const std::string_view p = pathOf(steps[i]);
      if (steps[i].Method != "MKCOL" || p.empty() || !(t.size() > p.size() && t.starts_with(p) && t[p.size()] == '/')) {
        return Fail(ErrWebDAVPlanOutside);
      }
    }
    return {};
  }
  if (operation == "ensure") {
    for (const webDAVStep& s : steps) {
      const std::string_view p = pathOf(s);
      const bool ancestor = r.size() > p.size() && r.starts_with(p) && r[p.size()] == '/';
      if (s.Method != "MKCOL" || p.empty() || !(p == r || ancestor)) return Fail(ErrWebDAVPlanOutside);
    }
    return {};
  }
  return Fail(ErrWebDAVPlanOutside);
}

Result<webDAVPlan> decodeWebDAVPlan(const json::Value& output) {
  if (!output.IsObject()) return Fail("json: cannot read the plan: not an object");
  webDAVPlan plan;
  const json::Value* steps = davMember(output, "steps");
  if (!steps || steps->IsNull()) return plan;
  if (!steps->IsArray()) return Fail("json: cannot read steps: not an array");
  for (const json::Value& s : steps->Elements()) {
    if (!s.IsObject()) return Fail("json: cannot read a step: not an object");
    webDAVStep step;
    ZAR_CHECK(davReadText(davMember(s, "method"), "method", step.Method));
    ZAR_CHECK(davReadText(davMember(s, "path"), "path", step.Path));
    ZAR_CHECK(davReadText(davMember(s, "body"), "body", step.Body));
    if (const json::Value* d = davMember(s, "directory"); d && !d->IsNull()) {
      if (!d->IsBool()) return Fail("json: cannot read directory: not a boolean");
      step.Directory = d->AsBool();
    }
    if (const json::Value* h = davMember(s, "headers"); h && !h->IsNull()) {
      if (!h->IsObject()) return Fail("json: cannot read headers: not an object");
      for (const auto& [k, v] : h->Members()) {
        if (!v.IsString()) return Fail("json: cannot read headers: not an object of strings");
        step.Headers.emplace_back(k, v.AsString());
      }
    }
    ZAR_CHECK(davReadStatuses(davMember(s, "accept"), "accept", step.Accept));
    ZAR_CHECK(davReadStatuses(davMember(s, "conflict"), "conflict", step.Conflict));
    ZAR_CHECK(davReadStatuses(davMember(s, "notFound"), "notFound", step.NotFound));
    plan.Steps.push_back(std::move(step));
  }
  return plan;
}

Result<std::vector<webDAVListEntry>> decodeWebDAVEntries(const json::Value& output) {
  std::vector<webDAVListEntry> out;
  if (output.IsNull()) return out;
  if (!output.IsArray()) return Fail("json: cannot read the entries: not an array");
  for (const json::Value& e : output.Elements()) {
    if (!e.IsObject()) return Fail("json: cannot read an entry: not an object");
    webDAVListEntry entry;
    ZAR_CHECK(davReadText(davMember(e, "href"), "href", entry.Href));
    ZAR_CHECK(davReadText(davMember(e, "etag"), "etag", entry.ETag));
    if (const json::Value* c = davMember(e, "collection"); c && !c->IsNull()) {
      if (!c->IsBool()) return Fail("json: cannot read collection: not a boolean");
      entry.Collection = c->AsBool();
    }
    if (const json::Value* n = davMember(e, "size"); n && !n->IsNull()) {
      auto v = n->IsNumber() ? n->AsInt64() : std::nullopt;
      if (!v) return Fail("json: cannot read size: not an integer");
      entry.Size = *v;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// ---- The listing reader ----

streamWebDAVChildren::streamWebDAVChildren(BatchFunc on_batch)
    : on_batch_(std::move(on_batch)), stream_(*this), batch_(kDavBatchOpen) {}

Status streamWebDAVChildren::readerFailed(Error e, bool at_end) {
  // The reader stops at an end tag that closes nothing it opened only once every
  // element is closed again; inside an element that tag is a mismatch.
  if (depth_ == 0 && stream_.FailedAtEndTag()) return Fail(ErrWebDAVUnexpectedEnd);
  if (at_end && depth_ > 0) return Fail(ErrWebDAVCutInside);
  return Fail(std::move(e));
}

Status streamWebDAVChildren::Write(std::string_view bytes) {
  if (auto st = stream_.Feed(bytes); !st) {
    Status refused = readerFailed(st.error(), false);
    failed_ = refused.error();
    return refused;
  }
  return {};
}

Status streamWebDAVChildren::Finish() {
  if (auto st = stream_.Finish(); !st) return readerFailed(st.error(), true);
  return sendBatch();
}

Status streamWebDAVChildren::entryBound() {
  // An entry that has outgrown a batch of its own fails as it grows, so no more than
  // one batch and one entry are ever held.
  if (entry_.size() + kDavBatchOpen.size() + kDavBatchClose.size() > kWebDAVBatchLimit) return Fail(ErrWebDAVEntryLimit);
  return {};
}

Status streamWebDAVChildren::StartElement(const xmlstream::Name& name, std::span<const xmlstream::Attribute> attrs) {
  ++depth_;
  if (depth_ == 1) return {};
  // Each element names its namespace as the default one where it differs from its
  // parent's; a batch starts in DAV:.
  const std::string_view parent = spaces_.empty() ? kDavSpace : std::string_view(spaces_.back());
  entry_ += '<';
  entry_ += name.Local;
  if (name.Space != parent) {
    entry_ += " xmlns=\"";
    davEscape(entry_, name.Space, true);
    entry_ += '"';
  }
  spaces_.emplace_back(name.Space);
  int prefixes = 0;
  for (const xmlstream::Attribute& a : attrs) {
    entry_ += ' ';
    if (a.Name.Space == kDavXMLSpace) {
      entry_ += "xml:";
    } else if (!a.Name.Space.empty()) {
      const std::string prefix = "a" + std::to_string(prefixes++);
      entry_ += "xmlns:" + prefix + "=\"";
      davEscape(entry_, a.Name.Space, true);
      entry_ += "\" " + prefix + ":";
    }
    entry_ += a.Name.Local;
    entry_ += "=\"";
    davEscape(entry_, a.Value, true);
    entry_ += '"';
  }
  entry_ += '>';
  return entryBound();
}

Status streamWebDAVChildren::EndElement(const xmlstream::Name& name) {
  --depth_;
  if (depth_ == 0) return {};
  entry_ += "</";
  entry_ += name.Local;
  entry_ += '>';
  spaces_.pop_back();
  ZAR_CHECK(entryBound());
  if (depth_ == 1) return entryDone();
  return {};
}

Status streamWebDAVChildren::Text(std::string_view text) {
  if (depth_ < 2) return {};
  davEscape(entry_, text, false);
  return entryBound();
}

Status streamWebDAVChildren::Comment(std::string_view text) {
  if (depth_ < 2) return {};
  entry_ += "<!--";
  entry_ += text;
  entry_ += "-->";
  return entryBound();
}

Status streamWebDAVChildren::entryDone() {
  if (entry_.size() + kDavBatchOpen.size() + kDavBatchClose.size() > kWebDAVBatchLimit) return Fail(ErrWebDAVEntryLimit);
  if (batch_.size() + entry_.size() + kDavBatchClose.size() > kWebDAVBatchLimit) ZAR_CHECK(sendBatch());
  batch_ += entry_;
  ++entries_;
  entry_.clear();
  return {};
}

Status streamWebDAVChildren::sendBatch() {
  if (entries_ == 0) return {};
  batch_ += kDavBatchClose;
  ZAR_CHECK(on_batch_(batch_));
  batch_.assign(kDavBatchOpen);
  entries_ = 0;
  return {};
}

// ---- The adapter ----

webDAVPluginBlob::webDAVPluginBlob(WebDAVInvoker invoker, std::string digest, net::URL base, std::string root,
                                   std::unique_ptr<WebDAVClient> client)
    : invoker_(std::move(invoker)),
      digest_(std::move(digest)),
      base_(std::move(base)),
      root_(std::move(root)),
      client_(std::move(client)) {}

Result<json::Value> webDAVPluginBlob::invoke(const base::Context& ctx, std::string_view operation,
                                             const json::Value& input) {
  json::Writer w(false, false);
  w.WriteValue(input);
  const std::string text = ZAR_TRY(std::move(w).Finish());
  auto answer = invoker_(ctx, operation, text);
  if (!answer) return Fail(Errorf("WebDAV Sync Plugin: %w", answer.error()));
  auto doc = json::Parse(*answer);
  if (!doc || !doc->IsObject()) return Fail(ErrWebDAVPluginResult);
  const json::Value* schema = davMember(*doc, "schema");
  if (!schema || !schema->IsString() || schema->AsString() != kPluginResultSchema) return Fail(ErrWebDAVPluginResult);
  const json::Value* output = davMember(*doc, "output");
  return output ? *output : json::Value();
}

Result<webDAVPlan> webDAVPluginBlob::plan(const base::Context& ctx, std::string_view operation, std::string_view key,
                                          const PutCond& cond) {
  // Members in name order.
  json::Value input = json::Value::MakeObject({{"ifMatch", cond.IfMatch},
                                               {"ifNoneMatch", cond.IfNoneMatch},
                                               {"key", std::string(key)},
                                               {"operation", std::string(operation)},
                                               {"root", root_}});
  const json::Value output = ZAR_TRY(invoke(ctx, kWebDAVPlanOperation, input));
  webDAVPlan p = ZAR_TRY(decodeWebDAVPlan(output));
  if (p.Steps.size() > kWebDAVMaxSteps || (p.Steps.empty() && operation != "ensure")) {
    return Fail(ErrWebDAVPlanInvalid);
  }
  ZAR_CHECK(validatePlan(operation, root_, webDAVBoundPath(root_, key), cond, p));
  return p;
}

Result<webDAVPluginBlob::executed> webDAVPluginBlob::execute(const base::Context& ctx, const webDAVPlan& plan,
                                                             Reader* body, int64_t size,
                                                             streamWebDAVChildren* listing, Sink* fetched) {
  executed out;
  for (const webDAVStep& step : plan.Steps) {
    ZAR_CHECK(ctx.Err());
    const std::string& m = step.Method;
    if (m != "GET" && m != "PUT" && m != "MKCOL" && m != "PROPFIND") return Fail(ErrWebDAVMethod);
    const std::string_view path = davTrimSlashes(step.Path);
    if (!root_.empty()) {
      const bool beneath = path == root_ || (path.size() > root_.size() && path.starts_with(root_) &&
                                             path[root_.size()] == '/');
      const bool root_ancestor = m == "MKCOL" && !path.empty() && root_.size() > path.size() &&
                                 std::string_view(root_).starts_with(path) && root_[path.size()] == '/';
      if (!beneath && !root_ancestor) return Fail(ErrWebDAVBinding);
    }
    const webdavRequestURL url = ZAR_TRY(WebDAVRequestURL(&base_, path, step.Directory));

    WebDAVRequest req;
    req.Method = m;
    req.URL = url.URL;
    for (const auto& [name, value] : step.Headers) {
      if (name != "Depth" && name != "If-Match" && name != "Content-Type" && name != "If-None-Match") {
        return Fail(ErrWebDAVHeader);
      }
      req.Headers.Set(name, value);
    }
    BytesReader propfind_body(step.Body);
    if (m == "PUT") {
      if (!body) return Fail(ErrWebDAVNoBody);
      req.Body = body;
      req.BodySize = size;
    } else if (m == "PROPFIND") {
      req.Body = &propfind_body;
      req.BodySize = static_cast<int64_t>(step.Body.size());
    }
    davFetchSink got(fetched);
    davDiscardSink drop;
    const bool lists = m == "PROPFIND" && listing != nullptr;
    req.Sink = m == "GET" ? static_cast<net::TransferSink*>(&got) : lists ? static_cast<net::TransferSink*>(listing)
                                                                          : &drop;
    req.MaxBody = 64 << 10;
    auto sent = client_->Do(ctx, req);
    if (!sent) {
      if (lists && listing->Failure()) return Fail(*listing->Failure());
      return Fail(sent.error());
    }
    net::TransferResponse& resp = *sent;

    const int status = resp.Status;
    if (davListed(step.Conflict, status)) return Fail(ErrSyncConflict);
    if (davListed(step.NotFound, status)) return Fail(ErrObjectNotFound);
    if (!davListed(step.Accept, status)) {
      const std::string text =
          std::to_string(status) + " " +
          (resp.StatusText.empty() ? std::string(net::StatusText(status)) : resp.StatusText);
      std::string method = m;
      for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return Fail(Errorf("webdav %s %s: %s", method, url.Path, text));
    }
    out.ETag = davUnquoted(resp.Headers.Get("ETag"));
    if (lists) ZAR_CHECK(listing->Finish());
  }
  return out;
}

Status webDAVPluginBlob::Ping(const base::Context& ctx) {
  const webDAVPlan p = ZAR_TRY(plan(ctx, "ping", "", {}));
  ZAR_CHECK(execute(ctx, p, nullptr, 0, nullptr));
  return {};
}

Status webDAVPluginBlob::EnsureBucket(const base::Context& ctx, std::string_view) {
  const webDAVPlan p = ZAR_TRY(plan(ctx, "ensure", "", {}));
  ZAR_CHECK(execute(ctx, p, nullptr, 0, nullptr));
  return {};
}

Status webDAVPluginBlob::GetTo(const base::Context& ctx, std::string_view, std::string_view key, Sink& sink) {
  const webDAVPlan p = ZAR_TRY(plan(ctx, "get", key, {}));
  // The object streams into the sink as it arrives, so a large one is never held here.
  // Bytes of a success status that the plan then refuses have reached the sink too; the
  // failure says they are no object, as a transfer cut part-way does.
  ZAR_CHECK(execute(ctx, p, nullptr, 0, nullptr, &sink));
  return {};
}

Result<std::string> webDAVPluginBlob::Put(const base::Context& ctx, std::string_view, std::string_view key,
                                          Reader& reader, int64_t size, const PutCond& cond) {
  const webDAVPlan p = ZAR_TRY(plan(ctx, "put", key, cond));
  executed done = ZAR_TRY(execute(ctx, p, &reader, size, nullptr));
  if (!done.ETag.empty()) return std::move(done.ETag);
  // mod_dav_fs answers a PUT without an entity tag. Without one push records none and
  // its next put of the key states no version, overwriting whatever was stored since;
  // the listing of the key itself names the tag of what was just stored.
  return storedTag(ctx, key);
}

std::string webDAVPluginBlob::storedTag(const base::Context& ctx, std::string_view key) {
  // The object is stored whatever this answers: a failure leaves the tag unknown, as a
  // server that names none leaves it.
  auto p = plan(ctx, "list", key, {});
  if (!p) return {};
  // The key names an object, whose URL has no closing "/" (a folder's URL has one).
  for (webDAVStep& s : p->Steps) s.Directory = false;
  auto entries = listEntries(ctx, *p);
  if (!entries) return {};
  const std::string_view want = davTrimSlashes(key);
  for (const webDAVListEntry& e : *entries) {
    auto k = WebDAVKeyFromHref(&base_, root_, e.Href);
    if (!k || *k != want || e.Collection) continue;
    // mod_dav_fs marks the tag of a file written within the last second weak and names
    // the same value strong after it; a version condition compares strongly, so the
    // tag is kept without the mark.
    std::string_view tag = base::TrimSpace(e.ETag);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return davUnquoted(tag);
  }
  return {};
}

Result<std::vector<webDAVListEntry>> webDAVPluginBlob::listEntries(const base::Context& ctx, const webDAVPlan& p) {
  std::vector<webDAVListEntry> entries;
  streamWebDAVChildren reader([&](std::string_view batch) -> Status {
    const json::Value output =
        ZAR_TRY(invoke(ctx, kWebDAVParseListOperation, json::Value::MakeObject({{"xml", std::string(batch)}})));
    std::vector<webDAVListEntry> got = ZAR_TRY(decodeWebDAVEntries(output));
    std::move(got.begin(), got.end(), std::back_inserter(entries));
    return {};
  });
  ZAR_CHECK(execute(ctx, p, nullptr, 0, &reader));
  return entries;
}

Status webDAVPluginBlob::walk(const base::Context& ctx, const std::string& folder, std::map<std::string, bool>& seen,
                              std::map<std::string, ListedObject>& found) {
  if (seen.contains(folder)) return {};
  if (seen.size() > kWebDAVMaxFolders) return Fail(ErrWebDAVTreeLimit);
  seen.emplace(folder, true);
  const webDAVPlan p = ZAR_TRY(plan(ctx, "list", folder, {}));
  const std::vector<webDAVListEntry> entries = ZAR_TRY(listEntries(ctx, p));
  for (const webDAVListEntry& e : entries) {
    const std::string key = ZAR_TRY(WebDAVKeyFromHref(&base_, root_, e.Href));
    if (key.empty() || key == folder) continue;
    if (e.Collection) {
      ZAR_CHECK(walk(ctx, key, seen, found));
      continue;
    }
    found[key] = ListedObject{key, e.Size, davUnquoted(e.ETag)};
  }
  return {};
}

Result<std::vector<ListedObject>> webDAVPluginBlob::List(const base::Context& ctx, std::string_view,
                                                         std::string_view prefix) {
  std::map<std::string, bool> seen;
  std::map<std::string, ListedObject> found;
  ZAR_CHECK(walk(ctx, std::string(davTrimSlashes(prefix)), seen, found));
  std::vector<ListedObject> out;
  out.reserve(found.size());
  for (auto& [key, obj] : found) out.push_back(std::move(obj));
  return out;
}

Result<std::shared_ptr<webDAVPluginBlob>> OpenWebDAVPluginBlob(WebDAVInvoker invoker, std::string digest,
                                                               std::string_view endpoint, std::string_view bucket,
                                                               std::string_view user, std::string_view pass) {
  if (base::TrimSpace(user).empty() || base::TrimSpace(pass).empty()) return Fail(ErrCredentialsMissing);
  const std::string canonical = ZAR_TRY(CanonicalWebDAVEndpoint(endpoint));
  auto base = net::ParseURL(canonical);
  if (!base) return Fail(ErrInvalidEndpoint);
  std::unique_ptr<WebDAVClient> client = ZAR_TRY(NewWebDAVClient(user, pass));
  return std::make_shared<webDAVPluginBlob>(std::move(invoker), std::move(digest), std::move(*base),
                                            std::string(davTrimSlashes(bucket)), std::move(client));
}

}  // namespace zar::remotes
