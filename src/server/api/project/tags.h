// The tag routes: list, create, recolour and delete tags, attach and detach them, and
// the tags of paths and the files of a tag.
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
const RowTable& TagsRoutes();

void handleTags(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleTagsIndex(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCreateTag(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handlePatchTag(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleDeleteTag(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleTagFiles(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleTagPath(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleUntagPath(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleTagsFor(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleTagsForPaths(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::project
