#include "server/api/plugins/jobs.h"

#include <utility>

#include "app/engine.h"
#include "app/errors.h"
#include "app/plugins/jobs.h"
#include "app/plugins/project_plugins.h"
#include "app/reads/project_reads.h"
#include "base/strings.h"
#include "plugins/jobs/job_commit.h"
#include "server/api/plugins/guards.h"
#include "server/respond.h"
#include "server/server.h"
#include "server/session.h"
#include "users/users.h"

namespace zar::server::api::plugins {
namespace {

std::string jobTrimmed(std::string_view v) { return std::string(base::TrimSpace(v)); }

// The trimmed path value job_id; a problem written when it is blank.
std::optional<std::string> jobIDOf(net::ResponseWriter& w, const net::Request& r) {
  std::string id = jobTrimmed(r.PathValue("job_id"));
  if (id.empty()) {
    writePluginProblemCode(w, "plugin.invalid_input", "job_id is required");
    return std::nullopt;
  }
  return id;
}

// A job that commits files into the project writes as a save does, so its caller needs
// what a save needs: a server that may write and the write capability. The other kinds
// only run plugin code, which plugins.run already allows.
bool refuseProjectWrite(const Server& s, net::ResponseWriter& w, const net::Request& r,
                        const pluginJobSubmitHTTPRequest& req) {
  const bool writes = base::TrimSpace(req.Kind) == plug::kExtractAllKind ||
                      plug::jobs::parseJobCommitSpec(req.Params.Text()).has_value();
  if (!writes) return false;
  if (s.readOnly()) {
    writePluginProblemCode(w, "plugin.read_only_mode", "server is read-only");
    return true;
  }
  auto id = identityFrom(r);
  if (!id || !users::Has(id->Caps, "write")) {
    writePluginProblemCode(w, "plugin.forbidden", "missing capability write");
    return true;
  }
  return false;
}

// The runner outlives the request that may start it, so it takes nothing of the
// request: neither its end nor its values (the caller's identity and capabilities).
void startRunner(app::Engine& e) { app::StartJobRunner(e, base::Context::Background()); }

}  // namespace

int64_t pluginJobCursor(std::string_view text) {
  auto n = base::ParseInt64(base::TrimSpace(text));
  return n && *n > 0 ? *n : 0;
}

void handlePluginsJobsList(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  startRunner(e);
  auto jobs = app::PluginJobList(e, r.Context(), jobTrimmed(r.Query().Get("plugin_id")));
  if (!jobs) return writePluginErr(w, jobs.error());
  pluginJobsBody body;
  body.Jobs = std::move(*jobs);
  writeJSON(w, body);
}

void handlePluginsJobSubmit(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  startRunner(e);
  pluginJobSubmitHTTPRequest req;
  if (auto st = decodePluginJSON(r, req); !st) {
    return writePluginProblemCode(w, "plugin.invalid_input", st.error().Message());
  }
  // An extract-all job is inspected by the plugin's guest before it is made.
  liftRequestLimitForGuestCall(w);
  std::string plugin_id = jobTrimmed(req.PluginID);
  if (plugin_id.empty()) return writePluginProblemCode(w, "plugin.invalid_input", "plugin_id is required");
  if (refuseProjectWrite(s, w, r, req)) return;
  std::string content_digest = jobTrimmed(req.ContentDigest);
  if (content_digest.empty()) {
    auto rec = e.Plugins().PluginGet(plugin_id);
    if (!rec) return writePluginErr(w, rec.error());
    content_digest = rec->ContentDigest;
  }
  std::string source_sha256 = jobTrimmed(req.SourceSHA256);
  if (source_sha256.empty() && !req.SourcePath.empty()) {
    auto file = e.Reads().File(r.Context(), req.SourcePath);
    // A source the index does not hold (not scanned yet, or gone) is the client's to
    // fix, named by its path, not a fault of the host.
    if (!file && file.error().Is(app::ErrNotInIndex)) {
      return writePluginProblemCode(w, "plugin.not_found", file.error().Message());
    }
    if (!file) return writePluginErr(w, file.error());
    source_sha256 = file->Hash;
  }
  plug::PluginJobSubmitRequest sub;
  sub.PluginID = std::move(plugin_id);
  sub.ContentDigest = std::move(content_digest);
  sub.Kind = std::move(req.Kind);
  sub.SourcePath = std::move(req.SourcePath);
  sub.SourceSHA256 = std::move(source_sha256);
  sub.UnitCount = req.UnitCount;
  sub.UnitDelayMs = req.UnitDelayMs;
  sub.IdempotencyKey = std::move(req.IdempotencyKey);
  sub.Params = req.Params.Text();
  auto job = app::PluginJobSubmit(e, r.Context(), std::move(sub));
  if (!job) return writePluginErr(w, job.error());
  writeJSON(w, pluginJobBody{.Schema = "zar.plugin.http.plugins-job-submit/v1", .Job = std::move(*job)});
}

void handlePluginsJobStatus(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto id = jobIDOf(w, r);
  if (!id) return;
  auto job = app::PluginJobStatus(e, r.Context(), *id);
  if (!job) return writePluginErr(w, job.error());
  writeJSON(w, pluginJobBody{.Schema = "zar.plugin.http.plugins-job/v1", .Job = std::move(*job)});
}

void handlePluginsJobEvents(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  startRunner(e);
  auto id = jobIDOf(w, r);
  if (!id) return;
  auto watch = app::PluginJobWatch(e, r.Context(), *id, pluginJobCursor(r.Query().Get("after")));
  if (!watch) return writePluginErr(w, watch.error());
  pluginJobEventsBody body;
  body.Job = std::move(watch->Job);
  body.Events = std::move(watch->Events);
  body.After = watch->After;
  body.Done = watch->Done;
  writeJSON(w, body);
}

void handlePluginsJobCancel(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto id = jobIDOf(w, r);
  if (!id) return;
  auto job = app::PluginJobCancel(e, r.Context(), *id);
  if (!job) return writePluginErr(w, job.error());
  writeJSON(w, pluginJobBody{.Schema = "zar.plugin.http.plugins-job/v1", .Job = std::move(*job)});
}

void handlePluginCapabilitiesLookup(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  std::string slot = jobTrimmed(r.Query().Get("slot"));
  std::string path = jobTrimmed(r.Query().Get("path"));
  if (slot.empty() || path.empty()) {
    return writePluginProblemCode(w, "plugin.invalid_input", "slot and path query parameters are required");
  }
  auto view = app::PluginCapabilityLookup(e, r.Context(), slot, path);
  if (!view) return writePluginErr(w, view.error());
  writeJSON(w, pluginCapabilityBody{.Schema = "zar.plugin.http.plugin-capabilities-lookup/v1",
                                    .Lookup = std::move(*view)});
}

void handlePluginCapabilitiesSelect(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  capabilitySelectRequest req;
  if (auto st = decodePluginJSON(r, req); !st) {
    return writePluginProblemCode(w, "plugin.invalid_input", st.error().Message());
  }
  auto view = app::PluginCapabilitySelect(e, req.Slot, req.AcceptKey, req.PluginID);
  if (!view) return writePluginErr(w, view.error());
  writeJSON(w, pluginCapabilityBody{.Schema = "zar.plugin.http.plugin-capabilities-select/v1",
                                    .Lookup = std::move(*view)});
}

}  // namespace zar::server::api::plugins
