// One typed document as a view with its file targets looked up, and its rendering
// through the type's templates.
#include <algorithm>

#include "app/core/core.h"
#include "app/core/refcheck_env.h"
#include "app/sync/project_sync.h"
#include "app/types/project_types.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "doctypes/doc.h"
#include "doctypes/render.h"
#include "doctypes/tmpl.h"
#include "files/docs/article.h"
#include "files/docs/canvas.h"
#include "files/index/paths.h"
#include "files/index/store.h"

namespace zar::app {

namespace {

// What one "file" value of a document at doc_rel points at; none without a candidate.
std::optional<files::CanvasTarget> resolveFileTarget(Core& core, const files::Store* index,
                                                     const std::optional<files::RefCheckEnv>& env,
                                                     std::string_view doc_rel, std::string_view value) {
  std::vector<std::string> candidates = files::ArticleFileCandidates(doc_rel, value);
  if (candidates.empty()) return std::nullopt;
  for (const std::string& c : candidates) {
    auto stored = files::PersistZarPath(c);
    if (!stored) continue;
    files::CanvasTarget t;
    t.Path = *stored;
    t.Name = files::LastSegment(t.Path);
    if (env) {
      auto [checked, reason] = env->CheckRefTarget(index, t.Path);
      if (!reason.empty()) continue;
      if (!checked.empty()) t.Path = checked;
    }
    auto rp = core.resolveIO(t.Path);
    if (!rp) continue;
    t.Path = rp->canonical;
    if (index) {
      if (auto rec = getIndexRecord(*index, *rp); rec && *rec) {
        t.Path = files::HydrateRecordPath(**rec).Path;
        t.Exists = true;
        t.Name = (*rec)->Name;
        t.Kind = (*rec)->Kind;
        t.Mime = (*rec)->Mime;
        t.Size = (*rec)->Size;
        return t;
      }
    }
    if (!rp->abs.empty()) {
      if (auto info = base::Lstat(rp->abs)) {
        t.Exists = true;
        t.Size = info->size;
        return t;
      }
    }
  }
  files::CanvasTarget t;
  if (auto first = files::PersistZarPath(candidates.front())) t.Path = *first;
  t.Name = files::LastSegment(t.Path);
  return t;
}

}  // namespace

struct ProjectTypes::docRead {
  TypeRef type;
  resolvedPath rp;
  doctypes::Doc doc;
};

Result<ProjectTypes::docRead> ProjectTypes::readDoc(const base::Context& ctx, std::string_view id,
                                                    std::string_view path, VolumeLooks* looks) {
  if (ctx.Done()) return Fail(ctx.Err().error());
  docRead out;
  out.type = ZAR_TRY(Type(id));
  out.rp = ZAR_TRY(core_.resolvedMemberFile(path, looks));
  out.doc = ZAR_TRY(doctypes::Read(out.rp.root, out.rp.rel, out.type.get()));
  return out;
}

void ProjectTypes::resolveDoc(const base::Context& ctx, doctypes::DocView& view, std::string_view doc_rel) {
  if (ctx.Done()) return;
  std::shared_ptr<files::Store> index;
  std::optional<files::RefCheckEnv> env;
  {
    auto lk = core_.lock();
    if (auto st = core_.ensureStore(false)) index = *st;
    if (auto e = refCheckEnvLocked(core_)) env = std::move(*e);
  }
  auto fill = [&](std::vector<doctypes::BlockView>& entries, bool only_file_blocks) {
    for (doctypes::BlockView& b : entries) {
      if (ctx.Done()) return false;
      if (only_file_blocks && b.Type != "file") continue;
      if (auto t = resolveFileTarget(core_, index.get(), env, doc_rel, b.File)) b.Target = std::move(*t);
    }
    return true;
  };
  if (fill(view.Blocks, true)) fill(view.Files, false);
}

Result<doctypes::DocView> ProjectTypes::TypeDoc(const base::Context& ctx, std::string_view id,
                                                std::string_view path) {
  docRead d = ZAR_TRY(readDoc(ctx, id, path));
  doctypes::DocView view = doctypes::View(d.doc, d.type.get(), id, d.rp.canonical);
  resolveDoc(ctx, view, d.rp.rel);
  if (ctx.Done()) return Fail(ctx.Err().error());
  return view;
}

Result<std::string> ProjectTypes::applyTypeTemplate(const base::Context& ctx, const doctypes::Type& t,
                                                    std::string_view role, const std::string& root,
                                                    const std::string& rel, const std::string& canonical,
                                                    const doctypes::Doc& doc, RenderReach* reach) {
  std::string r = ZAR_TRY(t.NormalizeRole(role));
  // The files a document names are looked up in the index (and their cover and links
  // come from them); a document that names none renders from its own bytes.
  if (reach && (std::any_of(doc.Blocks.begin(), doc.Blocks.end(), [](const auto& b) { return b.Type == "file"; }) ||
                (doc.FileList() && !doc.FileList()->empty()))) {
    reach->outside = true;
  }
  doctypes::DocView view = doctypes::View(doc, &t, t.ID, canonical);
  resolveDoc(ctx, view, rel);
  if (ctx.Done()) return Fail(ctx.Err().error());
  std::string tmpl = ZAR_TRY(t.Template(r));
  doctypes::URLResolver resolve = [this](std::string_view p) { return sync_.publicObjectURL(p); };
  doctypes::Slot model = doctypes::ModelWith(root, rel, &t, &resolve, doc, view);
  return doctypes::Apply(tmpl, model);
}

Result<std::string> ProjectTypes::TypeRender(const base::Context& ctx, std::string_view id, std::string_view path,
                                             std::string_view role, RenderReach* reach, VolumeLooks* looks) {
  docRead d = ZAR_TRY(readDoc(ctx, id, path, looks));
  if (reach && d.rp.volume != "home") reach->outside = true;
  return applyTypeTemplate(ctx, *d.type, role, d.rp.root, d.rp.rel, d.rp.canonical, d.doc, reach);
}

Result<std::string> ProjectTypes::TypeRenderBody(const base::Context& ctx, std::string_view id,
                                                 std::string_view path, std::string_view role,
                                                 std::string_view body) {
  if (ctx.Done()) return Fail(ctx.Err().error());
  TypeRef t = ZAR_TRY(Type(id));
  resolvedPath rp = ZAR_TRY(core_.resolvedMemberFile(path));
  TypeRef claimed = typeOfPath(core_, rp.rel);
  if (!claimed || claimed->ID != t->ID) return Fail(doctypes::ErrNotTypedDoc);
  doctypes::Doc doc = ZAR_TRY(doctypes::Parse(body, t.get()));
  return applyTypeTemplate(ctx, *t, role, rp.root, rp.rel, rp.canonical, doc);
}

}  // namespace zar::app
