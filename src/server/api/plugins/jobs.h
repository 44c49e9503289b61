// The plugin job and capability routes: listing, submitting, reading, watching and
// cancelling plugin jobs, and looking up and choosing which plugin fills a capability
// slot for a project file. They add to the engine's operations what HTTP needs: the
// parameters, the body, the defaults for a submission's content and source digests, the
// envelopes and the problem answers. None of them waits: job watchers poll.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "net/http.h"
#include "plugins/contrib/capabilities.h"
#include "plugins/jobs/events.h"
#include "plugins/jobs/records.h"

namespace zar::app {
class Engine;
}
namespace zar::server {
class Server;
}

namespace zar::server::api::plugins {

namespace plug = ::zar::plugins;

struct pluginJobSubmitHTTPRequest {
  std::string PluginID;
  std::string ContentDigest;
  std::string Kind;
  std::string SourcePath;
  std::string SourceSHA256;
  int64_t UnitCount = 0;
  int64_t UnitDelayMs = 0;
  std::string IdempotencyKey;
  json::Raw Params;

  static constexpr auto JsonFields() {
    using R = pluginJobSubmitHTTPRequest;
    using json::Field;
    return json::Fields(Field("plugin_id", &R::PluginID), Field("content_digest", &R::ContentDigest),
                        Field("kind", &R::Kind), Field("source_path", &R::SourcePath),
                        Field("source_sha256", &R::SourceSHA256), Field("unit_count", &R::UnitCount),
                        Field("unit_delay_ms", &R::UnitDelayMs), Field("idempotency_key", &R::IdempotencyKey),
                        Field("params", &R::Params));
  }
};

struct capabilitySelectRequest {
  std::string Slot;
  std::string AcceptKey;
  std::string PluginID;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("slot", &capabilitySelectRequest::Slot),
                        json::Field("accept_key", &capabilitySelectRequest::AcceptKey),
                        json::Field("plugin_id", &capabilitySelectRequest::PluginID));
  }
};

struct pluginJobsBody {
  std::string Schema = "zar.plugin.http.plugins-jobs/v1";
  std::vector<plug::PluginJob> Jobs;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schema", &pluginJobsBody::Schema), json::Field("jobs", &pluginJobsBody::Jobs));
  }
};

struct pluginJobBody {
  std::string Schema;  // submit, or one job
  plug::PluginJob Job;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schema", &pluginJobBody::Schema), json::Field("job", &pluginJobBody::Job));
  }
};

struct pluginJobEventsBody {
  std::string Schema = "zar.plugin.http.plugins-job-events/v1";
  plug::PluginJob Job;
  std::vector<plug::JobEvent> Events;
  int64_t After = 0;
  bool Done = false;
  static constexpr auto JsonFields() {
    using B = pluginJobEventsBody;
    return json::Fields(json::Field("schema", &B::Schema), json::Field("job", &B::Job),
                        json::Field("events", &B::Events), json::Field("after", &B::After),
                        json::Field("done", &B::Done));
  }
};

struct pluginCapabilityBody {
  std::string Schema;  // lookup, or selection
  plug::contrib::CapabilityLookupView Lookup;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schema", &pluginCapabilityBody::Schema),
                        json::Field("lookup", &pluginCapabilityBody::Lookup));
  }
};

// The decimal cursor of a job watch; missing, malformed or negative text reads as 0.
int64_t pluginJobCursor(std::string_view text);

// GET /api/v1/plugin-jobs
void handlePluginsJobsList(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// POST /api/v1/plugin-jobs
void handlePluginsJobSubmit(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// GET /api/v1/plugin-jobs/{job_id}
void handlePluginsJobStatus(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// GET /api/v1/plugin-jobs/{job_id}/events
void handlePluginsJobEvents(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// POST /api/v1/plugin-jobs/{job_id}/cancel
void handlePluginsJobCancel(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// GET /api/v1/plugin-capabilities
void handlePluginCapabilitiesLookup(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// PUT /api/v1/plugin-capabilities/selection
void handlePluginCapabilitiesSelect(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::plugins
