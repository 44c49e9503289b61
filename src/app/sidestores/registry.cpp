// The side stores of a project, registered once per engine. A new store adds one line
// here: stores.Register(std::make_shared<TheStore>(...));
#include <memory>

#include "app/core/core.h"
#include "app/sidestores/side_store.h"
#include "app/covers/cover_rows.h"
#include "app/tags/tag_rows.h"
#include "app/trash/trash_rows.h"

namespace zar::app {

void registerSideStores(Core& core) {
  SideStores& stores = core.sideStores();
  stores.Register(std::make_shared<TrashRows>(core));
  stores.Register(std::make_shared<TagRows>(core));
  stores.Register(std::make_shared<CoverRows>(core));
}

}  // namespace zar::app
