#include "vectors/migrate.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/sqlite.h"
#include "files/index/paths.h"
#include "vectors/store.h"

namespace zar::vectors {
namespace {

namespace sq = base::sqlite;

constexpr std::string_view kHome = "home";
constexpr std::string_view kBare = "path != '' AND path NOT LIKE '@%'";
constexpr std::string_view kInVolume = "(path = ? OR path LIKE ? ESCAPE '\\')";

std::string_view orHome(std::string_view id) { return id.empty() ? kHome : id; }

// The prefix of a volume's paths and the LIKE pattern of the paths below it.
std::vector<std::string> volumeArgs(std::string_view id) {
  std::string prefix = "@" + std::string(orHome(id));
  return {prefix, sq::LikeEscape(prefix) + "/%"};
}

// The paths of table matching where, read to the end before anything is changed.
Result<std::vector<std::string>> selectPaths(sq::Conn& db, std::string_view table, std::string_view where,
                                             const std::vector<std::string>& args) {
  auto st = ZAR_TRY(db.Prepare("SELECT DISTINCT path FROM " + std::string(table) + " WHERE " + std::string(where)));
  for (size_t i = 0; i < args.size(); ++i) ZAR_CHECK(st.Bind(static_cast<int>(i) + 1, args[i]));
  std::vector<std::string> out;
  while (ZAR_TRY(st.Step())) out.push_back(st.Text(0));
  return out;
}

// The (id, path) of the sources matching where, read to the end before anything changes.
Result<std::vector<std::pair<int64_t, std::string>>> selectSources(sq::Conn& db, std::string_view where,
                                                                   const std::vector<std::string>& args) {
  auto st = ZAR_TRY(db.Prepare("SELECT id, path FROM sources WHERE " + std::string(where)));
  for (size_t i = 0; i < args.size(); ++i) ZAR_CHECK(st.Bind(static_cast<int>(i) + 1, args[i]));
  std::vector<std::pair<int64_t, std::string>> out;
  while (ZAR_TRY(st.Step())) out.emplace_back(st.Int64(0), st.Text(1));
  return out;
}

// Moves each source to the path rewrite gives it; the rows changed.
Result<int64_t> moveSources(sq::Conn& db, const std::vector<std::pair<int64_t, std::string>>& rows,
                            const std::function<std::optional<std::string>(const std::string&)>& rewrite) {
  // By id, the table's own key: the path index is touched only to move the entry.
  auto up = ZAR_TRY(db.Prepare("UPDATE sources SET path = ? WHERE id = ?"));
  int64_t changed = 0;
  for (const auto& [id, path] : rows) {
    auto next = rewrite(path);
    if (!next) continue;
    ZAR_CHECK(up.BindAll(*next, id));
    ZAR_CHECK(up.Exec());
    changed += db.Changes();
  }
  return changed;
}

std::optional<std::string> persistBare(const std::string& path) {
  auto persisted = files::PersistZarPath(path);
  if (!persisted || *persisted == path) return std::nullopt;
  return std::move(*persisted);
}

// A larger page cache for the span of a path rewrite, the previous size restored after.
// Moving many paths one statement at a time touches pages of the table and of its path
// index in no useful order; with SQLite's default 2 MiB cache most of them are spilled
// and read back again before the transaction ends. Pages are allocated only as needed.
class RewriteCache {
 public:
  explicit RewriteCache(sq::Conn& db) : db_(db) {
    if (auto st = db_.Prepare("PRAGMA cache_size"); st && st->Step().value_or(false)) {
      previous_ = st->Int64(0);
      st->Reset();
      (void)db_.Exec("PRAGMA cache_size=-65536");
    }
  }
  ~RewriteCache() {
    if (previous_) (void)db_.Exec("PRAGMA cache_size=" + std::to_string(*previous_));
  }
  RewriteCache(const RewriteCache&) = delete;
  RewriteCache& operator=(const RewriteCache&) = delete;

 private:
  sq::Conn& db_;
  std::optional<int64_t> previous_;
};

// Runs one step over every index of root, adding up what each gives.
template <class Step>
PathCount eachIndex(const std::string& root, Step step) {
  PathCount out;
  auto metas = List(root);
  if (!metas) {
    out.status = Fail(metas.error());
    return out;
  }
  for (const auto& m : *metas) {
    auto store = Store::Open(root, m.ID);
    if (!store) {
      out.status = Fail(store.error());
      return out;
    }
    auto n = step(**store);
    (void)(*store)->Close();
    if (!n) {
      out.status = Fail(n.error());
      return out;
    }
    out.Count += *n;
  }
  return out;
}

}  // namespace

Status Store::followPathRewrite(std::string_view where, const std::vector<std::string>& args,
                                const PathRewrite& rewrite) {
  ZAR_CHECK(ensureLabelSchema());
  auto paths = ZAR_TRY(selectPaths(db_, "label_scores", where, args));
  for (const auto& old_path : paths) {
    auto next = rewrite(old_path);
    if (!next) continue;
    // Labels already stored under the new path are the newer ones; the old rows go.
    ZAR_CHECK(db_.Run(
        "DELETE FROM label_scores WHERE path = ? AND EXISTS (SELECT 1 FROM label_scores WHERE path = ?)", old_path,
        *next));
    ZAR_CHECK(db_.Run("UPDATE label_scores SET path = ? WHERE path = ?", *next, old_path));
  }
  // The means and the graph are keyed by the old paths and are rebuilt from the chunk
  // vectors on next use.
  return db_.Exec("DELETE FROM file_means; DELETE FROM graph_edges; DELETE FROM graph_nodes; DELETE FROM graph_meta;");
}

Result<int64_t> Store::migrateBareSourcePaths() {
  ZAR_CHECK(checkOpen());
  auto rows = ZAR_TRY(selectSources(db_, kBare, {}));
  if (rows.empty()) return int64_t{0};
  RewriteCache cache(db_);
  auto tx = ZAR_TRY(sq::Tx::Begin(db_));
  int64_t changed = ZAR_TRY(moveSources(db_, rows, persistBare));
  if (changed == 0) return changed;
  ZAR_CHECK(followPathRewrite(kBare, {}, persistBare));
  ZAR_CHECK(tx.Commit());
  return changed;
}

Result<int64_t> Store::countZarVolumePaths(std::string_view id) {
  ZAR_CHECK(checkOpen());
  auto args = volumeArgs(id);
  auto st = ZAR_TRY(db_.Prepare("SELECT COUNT(*) FROM sources WHERE " + std::string(kInVolume)));
  ZAR_CHECK(st.BindAll(args[0], args[1]));
  int64_t n = ZAR_TRY(st.Step()) ? st.Int64(0) : 0;
  st.Reset();
  return n;
}

Result<int64_t> Store::RewriteSourcePaths(std::string_view old_id, std::string_view new_id) {
  ZAR_CHECK(checkOpen());
  const auto args = volumeArgs(old_id);
  const std::string from(old_id), to(new_id);
  auto rewrite = [&](const std::string& p) -> std::optional<std::string> {
    auto next = files::RewriteZarVolumePrefix(p, from, to);
    if (next == p) return std::nullopt;
    return next;
  };
  RewriteCache cache(db_);
  auto tx = ZAR_TRY(sq::Tx::Begin(db_));
  int64_t matching = ZAR_TRY(countZarVolumePaths(old_id));
  auto rows = ZAR_TRY(selectSources(db_, kInVolume, args));
  if (ZAR_TRY(moveSources(db_, rows, rewrite)) == 0) return matching;
  ZAR_CHECK(followPathRewrite(kInVolume, args, rewrite));
  ZAR_CHECK(tx.Commit());
  return matching;
}

PathCount MigrateBarePaths(const std::string& root) {
  return eachIndex(root, [](Store& s) { return s.migrateBareSourcePaths(); });
}

PathCount RewriteZarVolumePrefix(const std::string& root, std::string_view old_id, std::string_view new_id) {
  if (orHome(old_id) == kHome) return {0, Fail(ErrHomeRename)};
  if (orHome(old_id) == orHome(new_id)) return {0, Fail(ErrVolumeUnchanged)};
  return eachIndex(root, [&](Store& s) { return s.RewriteSourcePaths(old_id, new_id); });
}

PathCount CountZarVolumePaths(const std::string& root, std::string_view id) {
  if (orHome(id) == kHome) return {0, Fail(ErrHomeRename)};
  return eachIndex(root, [&](Store& s) { return s.countZarVolumePaths(id); });
}

}  // namespace zar::vectors
