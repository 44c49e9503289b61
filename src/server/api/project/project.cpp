#include "server/api/project/project.h"

#include "server/api/project/agent.h"
#include "server/api/project/binary.h"
#include "server/api/project/browse.h"
#include "server/api/project/content.h"
#include "server/api/project/convert.h"
#include "server/api/project/fileops.h"
#include "server/api/project/images.h"
#include "server/api/project/info.h"
#include "server/api/project/links.h"
#include "server/api/project/menus_host.h"
#include "server/api/project/raster.h"
#include "server/api/project/related.h"
#include "server/api/project/tags.h"
#include "server/api/project/types.h"
#include "server/api/project/volumes.h"

namespace zar::server::api::project {

// The rooms in the order their rows register.
const Family& Table() {
  static const Family family = Joined(RouteFamily::kProject, {
      &InfoRoutes(),
      &MenusHostRoutes(),
      &AgentRoutes(),
      &VolumesRoutes(),
      &BrowseRoutes(),
      &ImagesRoutes(),
      &ContentRoutes(),
      &BinaryRoutes(),
      &RasterRoutes(),
      &TypesRoutes(),
      &TagsRoutes(),
      &ConvertRoutes(),
      &RelatedRoutes(),
      &FileOpsRoutes(),
      &LinksRoutes(),
  });
  return family;
}

}  // namespace zar::server::api::project
