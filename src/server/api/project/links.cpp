// The link and reference routes: creating managed links and pointing one at a new
// target under a version check, resolving links and listing the links that point at a
// path or do not resolve, inbound and broken references, and repairing references
// inside one referring file at the version its caller saw.
#include "server/api/project/links.h"

#include <fmt/format.h>

#include <charconv>

#include "app/core/fingerprint.h"
#include "app/engine.h"
#include "app/errors.h"
#include "app/links/project_links.h"
#include "app/reads/project_reads.h"
#include "app/refs/project_refs.h"
#include "app/save/project_saves.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "files/docs/linkformat.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "server/api/project/binary.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"

namespace zar::server::api::project {

namespace {

bool isAny(const Error& err, std::initializer_list<const Sentinel*> list) {
  for (const Sentinel* s : list) {
    if (err.Is(*s)) return true;
  }
  return false;
}

void writeLinkErr(net::ResponseWriter& w, const Error& err) {
  int status = 0;
  if (err.Is(files::ErrNotFound)) {
    status = 404;
  } else if (isAny(err, {&app::ErrDestinationExists, &app::ErrFileChanged})) {
    status = 409;
  } else if (isAny(err, {&app::ErrNotALink, &app::ErrTargetSymlink, &files::ErrInvalidLink, &files::ErrPathEscapes,
                         &files::ErrProjectRoot, &files::ErrReservedPath, &files::ErrUnusableName,
                         &files::ErrNotDirectory, &app::ErrMoveIntoItself, &files::ErrIsDirectory,
                         &files::ErrNotRegular})) {
    status = 400;
  }
  if (status == 0) return writeFSErr(w, err);
  writeText(w, status, err.Message());
}

void writeRefError(net::ResponseWriter& w, const Error& err) {
  int status = 0;
  if (isAny(err, {&app::ErrFileChanged, &app::ErrRefTargetChanged})) {
    status = 409;
  } else if (isAny(err, {&app::ErrRefNotPathField, &files::ErrInvalidZarPath, &files::ErrPathEscapes})) {
    status = 400;
  } else if (err.Is(files::ErrNotFound)) {
    status = 404;
  }
  if (status == 0) return writeBinaryError(w, err);
  writeText(w, status, err.Message());
}

struct LinkEntry {
  std::string Target, Path;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("target", &LinkEntry::Target), json::Field("path", &LinkEntry::Path));
  }
};

struct CreateLinksBody {
  std::vector<LinkEntry> Links;
  static constexpr auto JsonFields() { return json::Fields(json::Field("links", &CreateLinksBody::Links)); }
};

struct CreatedLinks {
  std::vector<std::string> Paths;
  static constexpr auto JsonFields() { return json::Fields(json::Field("paths", &CreatedLinks::Paths)); }
};

struct RetargetBody {
  std::string Link, Target;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("link", &RetargetBody::Link), json::Field("target", &RetargetBody::Target));
  }
};

struct LinkPath {
  std::string Path;
  static constexpr auto JsonFields() { return json::Fields(json::Field("path", &LinkPath::Path)); }
};

struct RefVersion {
  std::string Version;
  static constexpr auto JsonFields() { return json::Fields(json::Field("version", &RefVersion::Version)); }
};

struct RepairRefRequest {
  std::string Source, Location, ExpectedTarget, Target, Version;
  static constexpr auto JsonFields() {
    using json::Field;
    using R = RepairRefRequest;
    return json::Fields(Field("source", &R::Source), Field("location", &R::Location),
                        Field("expectedTarget", &R::ExpectedTarget), Field("target", &R::Target),
                        Field("version", &R::Version));
  }
};

struct RepairRefsRequest {
  std::string Source, Version;
  std::vector<app::RepairRefChange> Changes;
  static constexpr auto JsonFields() {
    using json::Field;
    using R = RepairRefsRequest;
    return json::Fields(Field("source", &R::Source), Field("version", &R::Version), Field("changes", &R::Changes));
  }
};

// A "limit" of the inbound-references route: a decimal integer from 1 to 101.
bool inboundLimit(std::string_view text, size_t& out) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 101) return false;
  out = static_cast<size_t>(n);
  return true;
}

}  // namespace

void handleFSLink(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  CreateLinksBody b;
  if (auto st = decodeNamingJSON(r, b); !st) {
    if (st.error().Is(files::ErrUnusableName)) return writeLinkErr(w, st.error());
    return writeText(w, 400, "invalid json");
  }
  if (b.Links.empty()) return writeText(w, 400, "links required");
  if (b.Links.size() > kSyncItemLimit) {
    return writeText(w, 413, fmt::format("too many links: at most {} per request", kSyncItemLimit));
  }
  std::vector<app::LinkPair> pairs;
  for (const LinkEntry& l : b.Links) {
    if (l.Target.empty() || l.Path.empty()) return writeText(w, 400, "target and path required");
    pairs.push_back({l.Target, l.Path});
  }
  auto created = e.Links().CreateLinks(r.Context(), pairs);
  if (!created) return writeLinkErr(w, created.error());
  writeJSON(w, CreatedLinks{std::move(*created)});
}

void handleFSLinkRetarget(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  RetargetBody b;
  if (auto st = decodeNamingJSON(r, b); !st) {
    if (st.error().Is(files::ErrUnusableName)) return writeLinkErr(w, st.error());
    return writeText(w, 400, "invalid json");
  }
  if (b.Link.empty() || b.Target.empty()) return writeText(w, 400, "link and target required");
  std::string if_match(base::TrimSpace(r.Headers.Get("If-Match")));
  if (if_match.empty() || if_match == "*") return writeText(w, 400, "If-Match required");
  app::Precondition pre;
  if (!precondition(if_match, pre)) return writeText(w, 400, "unusable If-Match");
  // The engine's retarget takes no version, so the state the client saw is checked
  // here, just before the call.
  std::string link = files::MustSlash(b.Link);
  auto st = e.Reads().Stat(link);
  if (!st) {
    if (st.error().Is(base::ErrNotExist) || st.error().Is(files::ErrNotFound)) {
      return writeText(w, 404, files::ErrNotFound.Text());
    }
    return writeLinkErr(w, st.error());
  }
  if (st->Size != pre.Size || st->Modified.UnixNano() != pre.Modified.UnixNano()) {
    return writeText(w, 409, app::ErrFileChanged.Text());
  }
  if (auto done = e.Links().RetargetLink(r.Context(), link, b.Target); !done) return writeLinkErr(w, done.error());
  writeJSON(w, LinkPath{link});
}

void handleLinkResolve(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto resolved = e.Links().ResolveLink(r.Context(), r.PathValue("path"));
  if (!resolved) return writeLinkErr(w, resolved.error());
  writeJSON(w, *resolved);
}

void handleLinkRefs(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto refs = e.Refs().LinksReferencing(r.Context(), r.PathValue("path"));
  if (!refs) return writeLinkErr(w, refs.error());
  writeJSON(w, *refs);
}

void handleLinkCheck(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto broken = e.Links().CheckLinks(r.Context(), r.Query().Get("path"));
  if (!broken) return writeLinkErr(w, broken.error());
  writeJSON(w, *broken);
}

void handleInboundRefs(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  std::string limit_text = r.Query().Get("limit");
  size_t limit = 0;
  if (!limit_text.empty() && !inboundLimit(limit_text, limit)) {
    return writeText(w, 400, "inbound reference limit must be 1 through 101");
  }
  auto refs = e.Refs().InboundRefs(r.Context(), r.PathValue("path"));
  if (!refs) {
    const Error& err = refs.error();
    // Only the bare refusal is the client's; the same error wrapped by a store is not.
    bool bare = err.Is(files::ErrPathEscapes) && err.Message() == files::ErrPathEscapes.Text();
    return writeText(w, bare ? 400 : 500, err.Message());
  }
  if (limit > 0 && refs->size() > limit) refs->resize(limit);
  writeJSON(w, *refs);
}

void handleBrokenRefs(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto refs = e.Refs().BrokenRefs(r.Context(), r.Query().Get("scope"));
  if (!refs) return writeRefError(w, refs.error());
  writeJSON(w, *refs);
}

void handleRefVersion(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto version = e.Refs().ReferenceVersion(r.Context(), r.PathValue("path"));
  if (!version) return writeRefError(w, version.error());
  writeJSON(w, RefVersion{std::move(*version)});
}

void handleRepairRef(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  RepairRefRequest b;
  if (!decodeJSON(r, b)) return writeText(w, 400, "invalid json");
  auto [saved, st] = e.Refs().RepairRef(r.Context(), b.Source, b.Location, b.ExpectedTarget, b.Target, b.Version);
  if (!st) return writeRefError(w, st.error());
  writeJSON(w, saved);
}

void handleRepairRefs(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  RepairRefsRequest b;
  if (!decodeJSON(r, b)) return writeText(w, 400, "invalid json");
  auto [saved, st] = e.Refs().RepairRefs(r.Context(), b.Source, b.Version, b.Changes);
  if (!st) return writeRefError(w, st.error());
  writeJSON(w, saved);
}

const RowTable& LinksRoutes() {
  static const RowTable table{{
    {"POST", "/api/v1/fs/link", "handleFSLink", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/fs/link-retarget", "handleFSLinkRetarget", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/link-resolve/{path...}", "handleLinkResolve", {Protect("read")}},
    {"GET", "/api/v1/link-refs/{path...}", "handleLinkRefs", {Protect("read")}},
    {"GET", "/api/v1/inbound-refs/{path...}", "handleInboundRefs", {Protect("read")}},
    {"GET", "/api/v1/broken-refs", "handleBrokenRefs", {Protect("read")}},
    {"GET", "/api/v1/refs/version/{path...}", "handleRefVersion", {Protect("read")}},
    {"POST", "/api/v1/refs/repair", "handleRepairRef", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/refs/repair-batch", "handleRepairRefs", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/link-check", "handleLinkCheck", {Protect("read")}},
  }, {
    {"handleFSLink", OnEngine<&handleFSLink>},
    {"handleFSLinkRetarget", OnEngine<&handleFSLinkRetarget>},
    {"handleLinkResolve", OnEngine<&handleLinkResolve>},
    {"handleLinkRefs", OnEngine<&handleLinkRefs>},
    {"handleLinkCheck", OnEngine<&handleLinkCheck>},
    {"handleInboundRefs", OnEngine<&handleInboundRefs>},
    {"handleBrokenRefs", OnEngine<&handleBrokenRefs>},
    {"handleRefVersion", OnEngine<&handleRefVersion>},
    {"handleRepairRef", OnEngine<&handleRepairRef>},
    {"handleRepairRefs", OnEngine<&handleRepairRefs>},
  }};
  return table;
}

}  // namespace zar::server::api::project
