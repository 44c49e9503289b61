// The covers room: up to three cover images per folder, listed, added and removed
// through the core's folder cover store under the main lock. Cover changes publish no
// event.
//
// Thread-safe: each operation takes the main lock itself; AddCover resolves and
// examines the image before it takes it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zar::app {

class Core;

class ProjectCovers {
 public:
  explicit ProjectCovers(Core& core) : core_(core) {}

  // Every folder with its images in order.
  Result<std::map<std::string, std::vector<std::string>>> Covers(const base::Context& ctx);
  // Adds an existing file as the folder's newest cover; the folder's images in order.
  Result<std::vector<std::string>> AddCover(const base::Context& ctx, std::string_view folder,
                                            std::string_view image);
  // Removes the cover (none is no error); the folder's remaining images in order.
  Result<std::vector<std::string>> RemoveCover(const base::Context& ctx, std::string_view folder,
                                               std::string_view image);

 private:
  Core& core_;
};

}  // namespace zar::app
