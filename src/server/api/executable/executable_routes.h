// The nine executable routes that are not session routes: capabilities, preview
// eligibility, preview, inspection, artifact download, extraction into the project,
// server posters, and checkpoint read and store. Each checks its input, calls one
// engine operation and shapes its answer; failures go through writeExecutableErr.
// Stateless; safe from any thread.
#pragma once

#include <vector>

#include "base/context.h"
#include "net/http.h"
#include "server/api/family.h"

namespace zar::app {
class Engine;
}
namespace zar::server {
class Server;
}

namespace zar::server::api::executable {

// The bindings of the nine rows.
std::vector<Binding> PreviewHandlers();

void handleExecutableCapabilities(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleExecutablePreviewEligible(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleExecutablePreview(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleExecutableInspect(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleExecutableArtifact(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleExecutableExtract(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleExecutablePosterPath(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleExecutableCheckpointRead(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleExecutableCheckpointStore(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

// The inspect and preview routes with the limit for a request that has no deadline of
// its own (the routes use kExecutableInspectLimit).
void serveExecutableInspect(app::Engine& e, net::ResponseWriter& w, net::Request& r,
                            base::Context::Clock::duration limit);
void serveExecutablePreview(app::Engine& e, net::ResponseWriter& w, net::Request& r,
                            base::Context::Clock::duration limit);

}  // namespace zar::server::api::executable
