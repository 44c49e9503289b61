// The note CRDT routes: open a note as a CRDT document, splice its body, set its title,
// commit it to the note file under a version check, and merge three note replicas.
#pragma once

#include <vector>

#include "server/api/family.h"

namespace zar::app {
class Engine;
}
namespace zar::server {
class Server;
}

namespace zar::server::api::notes {

// The handler map of the /api/v1/crdt/ rows.
const std::vector<Binding>& CRDTHandlers();

void handleCRDTOpen(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCRDTSplice(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCRDTTitle(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCRDTCommit(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCRDTMerge(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

// The failure answer of open, splice, title and merge.
void writeCRDTErr(net::ResponseWriter& w, const Error& err);

}  // namespace zar::server::api::notes
