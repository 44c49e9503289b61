// Steps whose rules belong to contribution kinds not built yet. Each accepts until its
// rules land in a file of their own, which then replaces the definition here.
#include "plugincontract/manifest/steps.h"

namespace zar::plugincontract::manifest {}  // namespace zar::plugincontract::manifest
