#include "cli/commands/not_found.h"

#include "app/volumes/project_volumes.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "files/index/errors.h"
#include "files/index/paths.h"

namespace zar::cli {

namespace {

// Whether a project path names an entry (a link counts as itself). A path that does not
// resolve, or a virtual member with no folder on disk, is not an entry here.
bool exists(app::Engine& engine, const std::string& path) {
  auto resolved = engine.Volumes().Resolve(path);
  if (!resolved) return false;
  const std::string& abs = std::get<0>(*resolved);
  return !abs.empty() && base::Lstat(abs).has_value();
}

}  // namespace

std::string rootHint(app::Engine& engine, const std::string& path) {
  // A volume path names its volume: there is no working directory to read it from.
  if (path.empty() || path.starts_with("@")) return "";
  auto wd = base::Abs(".");
  if (!wd || *wd == engine.Root || !files::WithinVolume(engine.Root, *wd)) return "";
  auto rel = files::RelSlash(engine.Root, *wd);
  if (!rel || rel->empty() || *rel == ".") return "";
  const std::string meant = *rel + "/" + path;
  if (exists(engine, path) || !exists(engine, meant)) return "";
  return " (paths are relative to the project root; did you mean " + meant + "?)";
}

Error namedNotFound(app::Engine& engine, const Error& e, std::span<const std::string> paths) {
  if (!e.Is(files::ErrNotFound) || e.Message() != files::ErrNotFound.Text()) return e;
  for (const std::string& p : paths) {
    if (exists(engine, p)) continue;
    return Errorf("%w: %s%s", files::ErrNotFound, p.empty() ? std::string(".") : p, rootHint(engine, p));
  }
  return e;
}

}  // namespace zar::cli
