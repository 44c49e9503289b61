// The side stores of a project, registered once per engine. A new store adds one line
// here: stores.Register(std::make_shared<TheStore>(...));
#include "app/sidestores/side_store.h"

namespace zar::app {

// No side store is registered yet, so every loop over them (a path leaving the index,
// a volume rename or removal, the bare-path migration, close) does nothing and counts 0.
void registerSideStores(SideStores& /*stores*/) {}

}  // namespace zar::app
