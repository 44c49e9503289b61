#include "server/api/plugins/lifecycle.h"

#include <utility>

#include "app/engine.h"
#include "app/plugins/project_plugins.h"
#include "base/strings.h"
#include "server/api/plugins/guards.h"
#include "server/respond.h"

namespace zar::server::api::plugins {
namespace {

bool isBlank(std::string_view v) { return base::TrimSpace(v).empty(); }

std::string trimmedOr(std::string_view v, std::string_view fallback) {
  return std::string(isBlank(v) ? fallback : v);
}

void invalidInput(net::ResponseWriter& w, std::string_view detail) {
  writePluginProblemCode(w, "plugin.invalid_input", detail);
}

// Decodes the body strictly, answering the decoder's own text on failure.
template <class T>
bool decodeOr400(net::ResponseWriter& w, net::Request& r, T& req, bool allow_empty = false) {
  Status st = allow_empty ? decodePluginJSONAllowEmpty(r, req) : decodePluginJSON(r, req);
  if (!st) invalidInput(w, st.error().Message());
  return st.has_value();
}

// The registry precondition every lifecycle change but disable makes: a client must send
// back the tag it last received, so a change based on an older view is refused whole.
bool registryCurrent(net::ResponseWriter& w, net::Request& r, app::ProjectPlugins& plugins) {
  if (pluginIfMatch(r, plugins.PluginRegistry().ETag)) return true;
  writePluginProblemCode(w, "plugin.digest_stale", "If-Match is not the current registry etag");
  return false;
}

// The registry after a change and the returned record's entry in it (null when gone).
struct afterChange {
  plug::RegistryFile reg;
  std::string id;
  const plug::RegistryPlugin* entry() const { return plug::registryEntry(reg, id); }
};

afterChange reread(app::ProjectPlugins& plugins, const plug::Record& rec) { return {plugins.PluginRegistry(), rec.ID}; }

template <class B>
void answerChange(net::ResponseWriter& w, const B& body) {
  w.Headers().Set("ETag", body.ETag);
  writeJSON(w, body);
}

void internalAfter(net::ResponseWriter& w, std::string_view detail) {
  writePluginProblemCode(w, "plugin.internal", detail);
}

std::vector<pluginGrantJSON> grantsJSON(const std::vector<plug::RegistryGrant>& stored) {
  std::vector<pluginGrantJSON> out;
  out.reserve(stored.size());
  for (const auto& g : stored) out.push_back({g.Capability, plug::cloneAnyMap(g.Scope)});
  return out;
}

pluginReleaseChangeBody releaseChangeBody(std::string schema, const plug::Record& rec, const afterChange& a) {
  pluginReleaseChangeBody b;
  b.Schema = std::move(schema);
  b.ETag = a.reg.ETag;
  b.PluginID = rec.ID;
  b.ContentDigest = pluginShownDigest(rec.ContentDigest, rec.ArchiveDigest);
  b.PreviousContentDigest = a.entry() ? lastHistoryFromDigest(*a.entry()) : std::string();
  b.DurableState = trimmedOr(rec.DurableState, "installed-disabled");
  b.Enabled = rec.Enabled;
  return b;
}

}  // namespace

std::string lastHistoryFromDigest(const plug::RegistryPlugin& entry) {
  return entry.UpdateHistory.empty() ? std::string() : entry.UpdateHistory.back().FromContentDigest;
}

void handlePluginsApprove(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  pluginDigestRequest req;
  if (!decodeOr400(w, r, req)) return;
  if (isBlank(req.ContentDigest)) return invalidInput(w, "content_digest is required");
  auto& plugins = e.Plugins();
  if (!registryCurrent(w, r, plugins)) return;
  auto rec = plugins.PluginApprove(r.PathValue("id"), req.ContentDigest, pluginActor(r), req.Note);
  if (!rec) return writePluginErr(w, rec.error());
  afterChange a = reread(plugins, *rec);
  if (a.entry() == nullptr || !a.entry()->Approval) return internalAfter(w, "approval missing after Engine approve");
  const auto& approval = *a.entry()->Approval;
  pluginApproveBody b;
  b.ETag = a.reg.ETag;
  b.PluginID = rec->ID;
  b.ContentDigest = pluginShownDigest(rec->ContentDigest, rec->ArchiveDigest);
  b.Enabled = rec->Enabled;
  b.Approval = {approval.ContentDigest, approval.ApprovedAt, approval.ApprovedBy, approval.Note};
  answerChange(w, b);
}

void handlePluginsGrants(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  pluginGrantsRequest req;
  if (!decodeOr400(w, r, req)) return;
  if (isBlank(req.ContentDigest)) return invalidInput(w, "content_digest is required");
  if (!req.Grants) return invalidInput(w, "grants is required");
  auto& plugins = e.Plugins();
  if (!registryCurrent(w, r, plugins)) return;
  std::vector<plug::Grant> grants;
  grants.reserve(req.Grants->size());
  for (auto& g : *req.Grants) grants.push_back({std::move(g.Capability), std::move(g.Scope)});
  const std::string actor = pluginActor(r);
  auto rec = plugins.PluginSetGrants(r.PathValue("id"), req.ContentDigest, actor, grants);
  if (!rec) return writePluginErr(w, rec.error());
  afterChange a = reread(plugins, *rec);
  if (a.entry() == nullptr || !a.entry()->Grants) return internalAfter(w, "grants missing after Engine set");
  const auto& stored = *a.entry()->Grants;
  pluginGrantsBody b;
  b.ETag = a.reg.ETag;
  b.PluginID = rec->ID;
  b.ContentDigest = stored.ContentDigest;
  b.GrantDigest = stored.GrantDigest;
  b.UpdatedAt = a.reg.UpdatedAt;
  b.UpdatedBy = trimmedOr(actor, "operator");
  b.Grants = grantsJSON(stored.Grants);
  answerChange(w, b);
}

void handlePluginsEnable(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  pluginEnableRequest req;
  if (!decodeOr400(w, r, req)) return;
  if (isBlank(req.ContentDigest)) return invalidInput(w, "content_digest is required");
  auto& plugins = e.Plugins();
  if (!registryCurrent(w, r, plugins)) return;
  auto rec = plugins.PluginEnable(r.PathValue("id"), req.ContentDigest, pluginActor(r), req.AcknowledgeVersionRepacked);
  if (!rec) return writePluginErr(w, rec.error());
  afterChange a = reread(plugins, *rec);
  pluginToggleBody b{.Schema = "zar.plugin.http.plugins-enable/v1",
                     .ETag = a.reg.ETag,
                     .PluginID = rec->ID,
                     .ContentDigest = pluginShownDigest(rec->ContentDigest, rec->ArchiveDigest),
                     .DurableState = "enabled",
                     .Enabled = true,
                     .RuntimeState = a.entry() ? a.entry()->RuntimeState : std::string()};
  answerChange(w, b);
}

void handlePluginsDisable(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  pluginDisableRequest req;
  if (!decodeOr400(w, r, req, /*allow_empty=*/true)) return;
  auto& plugins = e.Plugins();
  const std::string id = r.PathValue("id");
  std::string digest = req.ContentDigest;
  if (isBlank(digest)) {
    plug::RegistryFile reg = plugins.PluginRegistry();
    const auto* entry = plug::registryEntry(reg, id);
    digest = entry ? entry->ActiveContentDigest : std::string();
  }
  auto rec = plugins.PluginDisable(id, digest, pluginActor(r));
  if (!rec) return writePluginErr(w, rec.error());
  afterChange a = reread(plugins, *rec);
  pluginToggleBody b{.Schema = "zar.plugin.http.plugins-disable/v1",
                     .ETag = a.reg.ETag,
                     .PluginID = rec->ID,
                     .ContentDigest = pluginShownDigest(rec->ContentDigest, rec->ArchiveDigest),
                     .DurableState = "installed-disabled",
                     .Enabled = false};
  answerChange(w, b);
}

void handlePluginsUpdate(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  pluginUpdateRequest req;
  if (!decodeOr400(w, r, req)) return;
  auto& plugins = e.Plugins();
  if (!registryCurrent(w, r, plugins)) return;
  const std::string id = r.PathValue("id");
  auto stage = plugins.PluginInspect(req.StageToken);
  if (!stage) return writePluginErr(w, stage.error());
  if (stage->Report.ID != id) {
    return writePluginProblemCode(w, "plugin.conflict", "path id does not match staged package id");
  }
  auto rec = plugins.PluginUpdate(id, req.StageToken, req.ArchiveDigest, req.ContentDigest, pluginActor(r),
                                  req.AcknowledgeVersionRepacked);
  if (!rec) return writePluginErr(w, rec.error());
  pluginReleaseChangeBody b = releaseChangeBody("zar.plugin.http.plugins-update/v1", *rec, reread(plugins, *rec));
  b.Version = trimmedOr(rec->Version, "0.0.0");
  answerChange(w, b);
}

void handlePluginsRollback(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  pluginDigestRequest req;
  if (!decodeOr400(w, r, req)) return;
  if (isBlank(req.ContentDigest)) return invalidInput(w, "content_digest is required");
  auto& plugins = e.Plugins();
  if (!registryCurrent(w, r, plugins)) return;
  auto rec = plugins.PluginRollback(r.PathValue("id"), req.ContentDigest, pluginActor(r));
  if (!rec) return writePluginErr(w, rec.error());
  answerChange(w, releaseChangeBody("zar.plugin.http.plugins-rollback/v1", *rec, reread(plugins, *rec)));
}

void handlePluginsQuarantine(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  pluginQuarantineRequest req;
  if (!decodeOr400(w, r, req)) return;
  if (isBlank(req.ContentDigest)) return invalidInput(w, "content_digest is required");
  if (isBlank(req.Reason)) return invalidInput(w, "reason is required");
  auto& plugins = e.Plugins();
  if (!registryCurrent(w, r, plugins)) return;
  auto rec = plugins.PluginQuarantineRelease(r.PathValue("id"), req.ContentDigest, req.Reason, pluginActor(r));
  if (!rec) return writePluginErr(w, rec.error());
  afterChange a = reread(plugins, *rec);
  if (a.entry() == nullptr || !a.entry()->Quarantine) {
    return internalAfter(w, "quarantine missing after Engine quarantine");
  }
  const auto& q = *a.entry()->Quarantine;
  pluginQuarantineBody b;
  b.ETag = a.reg.ETag;
  b.PluginID = rec->ID;
  b.ContentDigest = pluginShownDigest(rec->ContentDigest, rec->ArchiveDigest);
  b.Quarantine = {q.ContentDigest, q.Reason, q.QuarantinedAt, q.QuarantinedBy};
  answerChange(w, b);
}

void handlePluginsReleaseDelete(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  const std::string digest(base::TrimSpace(r.PathValue("digest")));
  if (digest.empty()) return invalidInput(w, "content digest is required");
  auto& plugins = e.Plugins();
  if (!registryCurrent(w, r, plugins)) return;
  auto rec = plugins.PluginRemove(r.PathValue("id"), digest, pluginActor(r));
  if (!rec) return writePluginErr(w, rec.error());
  afterChange a = reread(plugins, *rec);
  pluginReleaseDeleteBody b;
  b.ETag = a.reg.ETag;
  b.PluginID = rec->ID;
  b.RemovedContentDigest = digest;
  if (a.entry() != nullptr && base::HasPrefix(a.entry()->ActiveContentDigest, "sha256:")) {
    b.ActiveContentDigest = a.entry()->ActiveContentDigest;
  }
  answerChange(w, b);
}

}  // namespace zar::server::api::plugins
