// The broken references of every volume index.
#include "app/index/broken_refs.h"

#include <algorithm>
#include <iterator>
#include <tuple>

#include "app/core/refcheck_env.h"
#include "app/index/file_index.h"
#include "base/unicode.h"
#include "files/index/paths.h"
#include "files/index/store.h"

namespace zar::app {

Result<std::vector<files::InboundRef>> brokenRefsOfEveryVolume(const base::Context& ctx, Core& core,
                                                               FileIndex& index, std::string_view scope) {
  std::string s = files::MustSlash(base::TrimUnicodeSpace(scope));
  if (!s.empty()) s = ZAR_TRY(files::PersistZarPath(s));
  ZAR_CHECK(index.ensureIndexReadable(ctx));
  auto [stores, env] = ZAR_TRY(refCheckStoresAndEnv(core));
  std::vector<files::InboundRef> out;
  for (const auto& st : stores) {
    auto refs = ZAR_TRY(files::BrokenRefs(*st, s, &env));
    out.insert(out.end(), std::make_move_iterator(refs.begin()), std::make_move_iterator(refs.end()));
  }
  std::sort(out.begin(), out.end(), [](const files::InboundRef& a, const files::InboundRef& b) {
    return std::tie(a.Path, a.Location) < std::tie(b.Path, b.Location);
  });
  return out;
}

}  // namespace zar::app
