#include "project/project.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"

namespace zar::project {
std::string Dir(const std::string& root) { return base::Join(root, ".zevarizov"); }

std::string FrontDir(const std::string& root) { return base::Join(root, "_zar"); }

bool IsProject(const std::string& folder) {
  auto info = base::Stat(Dir(folder));
  return info && info->IsDir();
}

Result<std::string> Discover(const std::string& working_dir, const std::string& root_option) {
  if (!root_option.empty()) {
    std::string root = ZAR_TRY(base::Abs(root_option));
    if (IsProject(root)) return root;
    return Fail(Errorf("no %s in %s", ".zevarizov", root));
  }
  std::string dir = ZAR_TRY(base::Abs(working_dir));
  while (!IsProject(dir)) {
    std::string parent = base::Dir(dir);
    if (parent == dir) return Fail("no project found (run zar init)");
    dir = std::move(parent);
  }
  return dir;
}

}  // namespace zar::project
