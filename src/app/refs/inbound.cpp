// Inbound, broken and link references across the volume indexes.
#include <algorithm>

#include "app/core/core.h"
#include "app/index/file_index.h"
#include "app/index/broken_refs.h"
#include "app/refs/project_refs.h"
#include "app/core/refcheck_env.h"
#include "base/unicode.h"
#include "files/index/paths.h"
#include "files/index/store.h"

namespace zar::app {



Result<std::pair<std::vector<std::shared_ptr<files::Store>>, files::RefCheckEnv>> ProjectRefs::storesAndEnv() {
  return refCheckStoresAndEnv(core_);
}

Result<std::vector<files::InboundRef>> ProjectRefs::InboundRefs(const base::Context& ctx, std::string_view path) {
  std::string p = files::MustSlash(path);
  if (p.empty() || p.starts_with("../")) return Fail(files::ErrPathEscapes);
  ZAR_CHECK(index_.ensureIndexReadable(ctx));
  auto [stores, env] = ZAR_TRY(storesAndEnv());
  std::vector<files::InboundRef> out;
  for (const auto& st : stores) {
    auto refs = ZAR_TRY(files::InboundRefs(*st, p, &env));
    out.insert(out.end(), std::make_move_iterator(refs.begin()), std::make_move_iterator(refs.end()));
  }
  std::sort(out.begin(), out.end(), [](const files::InboundRef& a, const files::InboundRef& b) {
    return std::tie(a.Path, a.Via, a.Location) < std::tie(b.Path, b.Via, b.Location);
  });
  return out;
}

Result<std::vector<files::InboundRef>> ProjectRefs::BrokenRefs(const base::Context& ctx, std::string_view scope) {
  return brokenRefsOfEveryVolume(ctx, core_, index_, scope);
}

Result<std::vector<files::LinkBacklink>> ProjectRefs::LinksReferencing(const base::Context& ctx,
                                                                       std::string_view path) {
  if (ctx.Done()) return Fail(ctx.Err().error());
  std::shared_ptr<files::Store> st;
  {
    auto lk = core_.lock();
    st = ZAR_TRY(core_.ensureStore(false));
  }
  if (!st) return std::vector<files::LinkBacklink>{};
  return files::LinksReferencing(*st, files::MustSlash(path));
}

}  // namespace zar::app
