// Files alike in meaning: the nearest files to one file inside one index, and the index
// that serves a folder.
#include "app/vectors/similar.h"

#include <set>

#include "app/core/core.h"
#include "app/vectors/project_vectors.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "files/index/errors.h"
#include "files/index/paths.h"

namespace zar::app {

bool atOrBelow(std::string_view folder, std::string_view path) {
  if (folder.empty()) return true;
  return path == folder || (path.size() > folder.size() && base::HasPrefix(path, folder) && path[folder.size()] == '/');
}

bool coversFolder(std::string_view root, std::string_view folder) {
  return atOrBelow(files::MustSlash(root), files::MustSlash(folder));
}

std::string parentDirRel(std::string_view path_in) {
  const std::string path = files::MustSlash(path_in);
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash);
}

std::pair<vectors::Meta, bool> ProjectVectors::IndexCovering(std::string_view folder_in) {
  const std::string folder = files::MustSlash(folder_in);
  // Only the roots are compared: the counts, which cost a pass over each index, are not read.
  Result<std::vector<vectors::Meta>> metas = vectors::ListDefinitions(core_.Root);
  // A folder of indexes that cannot be listed serves no search: as if there were none.
  if (!metas || metas->empty()) return {vectors::Meta{}, false};
  const vectors::Meta* best = nullptr;
  for (const vectors::Meta& m : *metas) {
    if (!coversFolder(m.RootRel, folder)) continue;
    if (!best || m.RootRel.size() >= best->RootRel.size()) best = &m;
  }
  // No index covers the folder: the first one still answers, so a search always has one.
  return {best ? *best : metas->front(), true};
}

Result<std::optional<std::vector<vectors::Hit>>> ProjectVectors::SearchCovering(const base::Context& /*ctx*/,
                                                                                std::string_view folder_in,
                                                                                std::string_view query_in, int k) {
  const std::string folder = files::MustSlash(folder_in);
  // The same choice as IndexCovering, from the same opens; the one chosen stays open for
  // the search, the others close as they are passed over.
  Result<std::vector<std::string>> ids = vectors::ListIDs(core_.Root);
  if (!ids) return std::optional<std::vector<vectors::Hit>>();
  std::shared_ptr<vectors::Store> first, best;
  for (const std::string& id : *ids) {
    Result<std::shared_ptr<vectors::Store>> st = vectors::Store::OpenForUpdate(core_.Root, id);
    // A broken index file is passed over, but without the vector module no index can
    // open: that is the program's fault, not an empty answer.
    if (!st && st.error().Is(base::sqlite::ErrVectorModule)) return Fail(Errorf("meaning search needs %w", st.error()));
    if (!st) continue;
    if (!first) first = *st;
    const std::string& root = (*st)->Meta().RootRel;
    if (coversFolder(root, folder) && (!best || root.size() >= best->Meta().RootRel.size())) best = *st;
  }
  std::shared_ptr<vectors::Store> chosen = best ? best : first;
  if (!chosen) return std::optional<std::vector<vectors::Hit>>();
  if (chosen != first && first) (void)first->Close();
  const std::string query(base::TrimUnicodeSpace(query_in));
  if (query.empty()) {
    (void)chosen->Close();
    return Fail("empty query");
  }
  return std::optional<std::vector<vectors::Hit>>(ZAR_TRY(searchStore(*chosen, query, k, {}, true)));
}

Result<std::vector<vectors::Hit>> ProjectVectors::SearchSimilar(const base::Context& /*ctx*/, std::string_view id,
                                                                std::string_view path_in, int limit) {
  const std::string path = files::MustSlash(path_in);
  if (path.empty()) return Fail(files::ErrPathEscapes);
  // The index keeps files by their volume path.
  const std::string stored = ZAR_TRY(core_.resolveIO(path)).canonical;
  std::shared_ptr<vectors::Store> st = ZAR_TRY(vectors::Store::OpenForUpdate(core_.Root, id));
  const std::vector<float> mean = ZAR_TRY(st->FileMean(stored));
  if (limit <= 0) limit = 20;
  // Several chunks of one file may be among the nearest: a few more chunks than files
  // asked for leave room for them.
  std::vector<vectors::Hit> chunks = ZAR_TRY(st->Search(mean, limit + 8));
  (void)st->Close();
  std::set<std::string, std::less<>> seen{stored};
  std::vector<vectors::Hit> out;
  for (vectors::Hit& h : chunks) {
    if (static_cast<int>(out.size()) >= limit) break;
    if (!seen.insert(h.Path).second) continue;
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace zar::app
