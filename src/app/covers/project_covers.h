// The covers room: up to three cover images per folder, listed, added and removed
// through the folder cover store of the room's side store (CoverRows) under the main
// lock. Cover changes publish no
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
class CoverRows;

class ProjectCovers {
 public:
  ProjectCovers(Core& core, CoverRows& rows) : core_(core), rows_(rows) {}

  // The side store holding the folder cover store.
  CoverRows& rows() { return rows_; }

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
  CoverRows& rows_;
};

}  // namespace zar::app
