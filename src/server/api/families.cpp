#include "server/api/catalogs/catalogs.h"
#include "server/api/core/core.h"
#include "server/api/executable/executable.h"
#include "server/api/extensions/extensions.h"
#include "server/api/family.h"
#include "server/api/maps/maps.h"
#include "server/api/notes/notes.h"
#include "server/api/plugins/plugins.h"
#include "server/api/project/project.h"
#include "server/api/site/site.h"
#include "server/api/sync/sync.h"
#include "server/api/webcollections/webcollections.h"
#include "server/api/wopi/wopi.h"

namespace zar::server::api {

// One line per family. Matching does not depend on the order, but a conflict report
// names the later pattern, so a stable order keeps such reports stable.
const std::vector<const Family*>& Families() {
  static const std::vector<const Family*> list = {
      &core::Table(),
      &wopi::Table(),
      &project::Table(),
      &plugins::Table(),
      &executable::Table(),
      &extensions::Table(),
      &site::Table(),
      &notes::Table(),
      &sync::Table(),
      &catalogs::Table(),
      &webcollections::Table(),
      &maps::Table(),
  };
  return list;
}

Family Joined(RouteFamily id, std::initializer_list<const RowTable*> rooms) {
  Family family{id, {}, {}};
  for (const RowTable* room : rooms) {
    family.Rows.insert(family.Rows.end(), room->Rows.begin(), room->Rows.end());
    family.Handlers.insert(family.Handlers.end(), room->Handlers.begin(), room->Handlers.end());
  }
  return family;
}

net::Handler Bound(const Targets& targets, std::string_view id) {
  for (const Family* family : Families()) {
    for (const auto& binding : family->Handlers) {
      if (binding.Handler == id) return binding.Bind(targets);
    }
  }
  return {};
}

}  // namespace zar::server::api
