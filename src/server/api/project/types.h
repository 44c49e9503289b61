// The document-type, canvas and analysis routes: the type catalogue with its entity
// tag, one type and switching it on or off, a type's document table, template roles,
// referring documents and bulk field edits, one typed document as JSON or rendered
// HTML, canvas views, the canvas list and back-references, and text counts.
#pragma once

#include "server/api/family.h"

namespace zar::app {
class Engine;
}
namespace zar::server {
class Server;
}

namespace zar::server::api::project {

// The room's rows, in registration order, and its handler map.
const RowTable& TypesRoutes();

void handleTypes(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleType(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handlePatchType(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleTypeDocs(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleTypeTemplates(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleTypeRefs(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleRewriteTypeField(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleApplyTypeField(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleTypeDoc(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCanvas(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCanvases(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCanvasRefs(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleAnalysis(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::project
