#include <map>
#include <optional>

#include "app/canvas/project_canvases.h"
#include "app/core/core.h"
#include "app/index/file_index.h"
#include "app/core/refcheck_env.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/query/records.h"

namespace zar::app {

Result<files::CanvasView> ProjectCanvases::Canvas(const base::Context& ctx, std::string_view path) {
  if (ctx.Done()) return Fail(ctx.Err().error());
  resolvedPath rp = ZAR_TRY(core_.resolvedMemberFile(path));
  files::Canvas c = ZAR_TRY(files::ReadCanvas(rp.root, rp.rel));
  files::CanvasView view = files::View(c);
  resolveCanvas(view);
  return view;
}

void ProjectCanvases::resolveCanvas(files::CanvasView& view) {
  std::shared_ptr<files::Store> index;
  std::optional<files::RefCheckEnv> env;
  {
    auto lk = core_.lock();
    if (auto st = core_.ensureStore(false)) index = *st;
    if (auto e = refCheckEnvLocked(core_)) env = std::move(*e);
  }
  for (files::CanvasNodeView& n : view.Nodes) {
    if (n.Type != "file") continue;
    auto stored = files::CanvasFileTarget(n.File);
    if (!stored) continue;
    files::CanvasTarget t;
    t.Path = *stored;
    size_t slash = t.Path.rfind('/');
    t.Name = slash == std::string::npos ? t.Path : t.Path.substr(slash + 1);
    if (env) {
      auto [checked, reason] = env->CheckRefTarget(index.get(), t.Path);
      if (!checked.empty()) t.Path = checked;
      if (!reason.empty()) {
        n.Target = std::move(t);
        continue;
      }
    }
    auto rp = core_.resolveIO(t.Path);
    if (rp) {
      t.Path = rp->canonical;
      std::optional<files::Record> row;
      if (index) {
        if (auto r = getIndexRecord(*index, *rp); r && *r) row = std::move(**r);
      }
      if (row) {
        t.Path = files::HydrateRecordPath(*row).Path;
        t.Kind = row->Kind;
        t.Mime = row->Mime;
        t.Name = row->Name;
        t.Size = row->Size;
        t.Exists = true;
      } else if (!rp->abs.empty()) {
        if (auto info = base::Lstat(rp->abs)) {
          t.Exists = true;
          t.Size = info->size;
        }
      }
    } else if (!rp.error().Is(files::ErrUnknownVolume) && !rp.error().Is(files::ErrReservedPath) &&
               !rp.error().Is(files::ErrPathEscapes)) {
      // A target that does not resolve is still looked for under the project folder,
      // unless it was refused for where it leads.
      if (auto parsed = files::ParseZarPath(t.Path)) {
        std::string abs = files::AbsFromRel(core_.Root, parsed->Rel);
        if (files::WithinVolume(core_.Root, abs)) {
          if (auto info = base::Lstat(abs)) {
            t.Exists = true;
            t.Size = info->size;
          }
        }
      }
    }
    n.Target = std::move(t);
  }
}

Result<std::vector<CanvasSummary>> ProjectCanvases::Canvases(const base::Context& ctx,
                                                             const std::vector<std::string>& exclude) {
  auto st = ZAR_TRY(index_.ensureIndexReadable(ctx));
  auto rows = ZAR_TRY(files::CanvasRecords(*st, exclude));
  std::optional<files::RefCheckEnv> env;
  {
    auto lk = core_.lock();
    if (auto e = refCheckEnvLocked(core_)) env = std::move(*e);
  }
  auto broken = ZAR_TRY(files::BrokenCanvasRefs(*st, env ? &*env : nullptr));
  std::map<std::string, int64_t> counts;
  for (const files::BrokenCanvasRef& b : broken) counts[b.Canvas] += 1;
  std::vector<CanvasSummary> out;
  for (const files::Record& rec : rows) {
    CanvasSummary s;
    s.Path = rec.Path;
    s.Name = rec.Name;
    s.Modified = rec.Modified;
    if (auto it = counts.find(rec.Path); it != counts.end()) s.Broken = it->second;
    if (auto rp = core_.resolveIO(rec.Path); rp && !rp->isVirtual) {
      if (auto c = files::ReadCanvas(rp->root, rp->rel)) {
        s.Nodes = static_cast<int64_t>(c->Nodes ? c->Nodes->size() : 0);
        s.Edges = static_cast<int64_t>(c->Edges ? c->Edges->size() : 0);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<files::CanvasBacklink>> ProjectCanvases::CanvasRefs(const base::Context& ctx,
                                                                       std::string_view path) {
  std::string p = files::MustSlash(path);
  if (p.empty() || p.starts_with("../")) return Fail(files::ErrPathEscapes);
  auto st = ZAR_TRY(index_.ensureIndexReadable(ctx));
  return files::CanvasesReferencing(*st, p);
}

Result<std::vector<files::BrokenCanvasRef>> ProjectCanvases::BrokenCanvasRefs(const base::Context& ctx) {
  auto st = ZAR_TRY(index_.ensureIndexReadable(ctx));
  files::RefCheckEnv env;
  {
    auto lk = core_.lock();
    env = ZAR_TRY(refCheckEnvLocked(core_));
  }
  return files::BrokenCanvasRefs(*st, &env);
}

}  // namespace zar::app
