// The staged copies room: copies that run in the caller's task and can be interrupted
// without leaving half a copy. The bytes go first into a private stage on the
// destination volume (the file-operation stage root), outside the main lock, with
// progress after every chunk; only when every copy is whole does a short commit under
// the lock rename them into place, give them their user data and index them, as Copy
// and CopyTo do. A cancelled context removes the stage and leaves the project and its
// index as they were; after a crash the next open removes the stage.
//
// Thread-safe as the engine: planning and the commit hold the main lock, the copying
// does not; the progress callback runs on the caller's thread, never under the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/moves/project_moves.h"
#include "base/context.h"
#include "base/error.h"

namespace zar::app {

class Core;

class StagedCopies {
 public:
  StagedCopies(Core& core, ProjectMoves& moves) : core_(core), moves_(moves) {}

  // How far a staged copy is: files and bytes copied of the totals measured before the
  // copying began, and the project path of the source entry being copied.
  struct Progress {
    int64_t Files = 0;
    int64_t TotalFiles = 0;
    int64_t Bytes = 0;
    int64_t TotalBytes = 0;
    std::string Current;
  };
  using ProgressFunc = std::function<void(const Progress&)>;

  // Copies the paths into dest_dir with the checks of Copy; the new paths in source
  // order. Event "copy".
  Result<std::vector<std::string>> Copy(const base::Context& ctx, const std::vector<std::string>& paths,
                                        std::string_view dest_dir, const ProgressFunc& progress);
  // Copies src to exactly dest with the checks of CopyTo; the written path. Event "copy".
  Result<std::string> CopyTo(const base::Context& ctx, std::string_view src, std::string_view dest,
                             const ProgressFunc& progress);

 private:
  Result<std::vector<std::string>> run(const base::Context& ctx, const std::vector<ProjectMoves::Pair>& pairs,
                                       const ProgressFunc& progress);

  Core& core_;
  ProjectMoves& moves_;
};

}  // namespace zar::app
