// The reference tables kept in step with `files`: the per-record replacements that every
// upsert runs, the path and prefix deletes that every delete runs, and the two reads
// over them (unextracted structured files and broken article references).
#include "base/strings.h"
#include "base/unicode.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/index/store_internal.h"

namespace zar::files {

namespace {

Status deleteRefsPath(Conn& tx, std::string_view table, std::string_view col, std::string_view volume,
                      std::string_view path) {
  std::string sql = "DELETE FROM " + std::string(table) + " WHERE " + std::string(col) +
                    " IN (SELECT rowid FROM files WHERE volume = ? AND path = ?)";
  return tx.Run(sql, volumeOrHome(volume), path);
}

Status deleteRefsPrefix(Conn& tx, std::string_view table, std::string_view col, std::string_view volume,
                        std::string_view prefix) {
  std::string sql = "DELETE FROM " + std::string(table) + " WHERE " + std::string(col) +
                    " IN (SELECT rowid FROM files WHERE " + std::string(kTreeRows) + ")";
  const TreeKeys k = treeKeys(volume, prefix);
  return tx.Run(sql, k.volume, k.self, k.end, k.self, k.below);
}

}  // namespace

Status syncCanvasRefs(Conn& tx, int64_t rowid, const Record& rec) {
  ZAR_CHECK(tx.Run("DELETE FROM canvas_refs WHERE canvas_rowid = ?", rowid));
  if (rec.CanvasRefs.empty()) return {};
  auto ins = ZAR_TRY(tx.Prepare("INSERT INTO canvas_refs(canvas_rowid, node, target) VALUES(?, ?, ?)"));
  for (const auto& r : rec.CanvasRefs) {
    ZAR_CHECK(ins.BindAll(rowid, r.Node, r.Target));
    ZAR_CHECK(ins.Exec());
  }
  return {};
}

Status syncArticleRefs(Conn& tx, int64_t rowid, const Record& rec) {
  ZAR_CHECK(tx.Run("DELETE FROM article_refs WHERE article_rowid = ?", rowid));
  if (rec.ArticleRefs.empty()) return {};
  auto ins = ZAR_TRY(tx.Prepare("INSERT INTO article_refs(article_rowid, block, target) VALUES(?, ?, ?)"));
  for (const auto& r : rec.ArticleRefs) {
    ZAR_CHECK(ins.BindAll(rowid, r.Block, r.Target));
    ZAR_CHECK(ins.Exec());
  }
  return {};
}

Status syncStructuredRefs(Conn& tx, int64_t rowid, const Record& rec) {
  ZAR_CHECK(tx.Run("DELETE FROM structured_refs WHERE source_rowid = ?", rowid));
  ZAR_CHECK(tx.Run("DELETE FROM structured_refs_done WHERE source_rowid = ?", rowid));
  if (rec.StructuredRefsOK) ZAR_CHECK(tx.Run("INSERT INTO structured_refs_done(source_rowid) VALUES(?)", rowid));
  if (rec.StructuredRefs.empty()) return {};
  auto ins = ZAR_TRY(
      tx.Prepare("INSERT INTO structured_refs(source_rowid, via, location, label, target) VALUES(?, ?, ?, ?, ?)"));
  for (const auto& r : rec.StructuredRefs) {
    ZAR_CHECK(ins.BindAll(rowid, r.Via, r.Location, r.Label, r.Target));
    ZAR_CHECK(ins.Exec());
  }
  return {};
}

Status syncLinkRefs(Conn& tx, int64_t rowid, const Record& rec) {
  ZAR_CHECK(tx.Run("DELETE FROM link_refs WHERE link_rowid = ?", rowid));
  ZAR_CHECK(syncLinkTargetFTS(tx, rowid, rec));
  if (!rec.LinkOK || !rec.Link) return {};
  const LinkIndex& l = *rec.Link;
  return tx.Run("INSERT INTO link_refs(link_rowid, target, target_kind, state, resolved) VALUES(?, ?, ?, ?, ?)", rowid,
                l.Target, l.TargetKind, l.State, l.Resolved);
}

Status deleteCanvasRefsPath(Conn& tx, std::string_view v, std::string_view p) {
  return deleteRefsPath(tx, "canvas_refs", "canvas_rowid", v, p);
}
Status deleteArticleRefsPath(Conn& tx, std::string_view v, std::string_view p) {
  return deleteRefsPath(tx, "article_refs", "article_rowid", v, p);
}
Status deleteLinkRefsPath(Conn& tx, std::string_view v, std::string_view p) {
  return deleteRefsPath(tx, "link_refs", "link_rowid", v, p);
}
Status deleteStructuredRefsPath(Conn& tx, std::string_view v, std::string_view p) {
  ZAR_CHECK(deleteRefsPath(tx, "structured_refs", "source_rowid", v, p));
  return deleteRefsPath(tx, "structured_refs_done", "source_rowid", v, p);
}
Status deleteCanvasRefsPrefix(Conn& tx, std::string_view v, std::string_view p) {
  return deleteRefsPrefix(tx, "canvas_refs", "canvas_rowid", v, p);
}
Status deleteArticleRefsPrefix(Conn& tx, std::string_view v, std::string_view p) {
  return deleteRefsPrefix(tx, "article_refs", "article_rowid", v, p);
}
Status deleteLinkRefsPrefix(Conn& tx, std::string_view v, std::string_view p) {
  return deleteRefsPrefix(tx, "link_refs", "link_rowid", v, p);
}
Status deleteStructuredRefsPrefix(Conn& tx, std::string_view v, std::string_view p) {
  ZAR_CHECK(deleteRefsPrefix(tx, "structured_refs", "source_rowid", v, p));
  return deleteRefsPrefix(tx, "structured_refs_done", "source_rowid", v, p);
}

void appendStructuredRef(std::vector<StructuredRef>& refs, std::string_view via, std::string_view location,
                         std::string_view label, std::string_view target) {
  if (base::TrimUnicodeSpace(target).empty()) return;
  std::string stored(target);
  if (auto p = PersistZarPath(target)) stored = std::move(*p);
  refs.push_back(StructuredRef{std::string(via), std::string(location), std::string(label), std::move(stored)});
}

Result<std::set<std::string>> Store::UnindexedStructuredFiles(std::string_view volume) const {
  auto c = ZAR_TRY(readConn());
  auto st = ZAR_TRY(c->Prepare(
      "SELECT f.path FROM files f LEFT JOIN structured_refs_done d ON d.source_rowid = f.rowid "
      "WHERE f.volume = ? AND f.extension IN ('.sitetree', '.layout') AND d.source_rowid IS NULL"));
  ZAR_CHECK(st.Bind(1, volumeOrHome(volume)));
  std::set<std::string> out;
  while (ZAR_TRY(st.Step())) out.insert(st.Text(0));
  return out;
}

Result<std::vector<BrokenArticleRef>> Store::BrokenArticleRefs(const RefCheckEnv* env) const {
  RefCheckEnv none;
  const RefCheckEnv& e = env ? *env : none;
  struct Row {
    std::string article, block, target;
  };
  std::vector<Row> rows;
  {
    auto c = ZAR_TRY(readConn());
    auto st = ZAR_TRY(c->Prepare(
        "SELECT f.path, r.block, r.target FROM article_refs r JOIN files f ON f.rowid = r.article_rowid "
        "ORDER BY f.path, r.block"));
    while (ZAR_TRY(st.Step())) rows.push_back(Row{st.Text(0), st.Text(1), st.Text(2)});
  }
  // The checks read the index again, so the reader is given back before they run.
  std::vector<BrokenArticleRef> out;
  for (auto& r : rows) {
    auto [checked, reason] = e.CheckRefTarget(this, r.target);
    if (reason.empty()) continue;
    out.push_back(BrokenArticleRef{zarPathKey(r.article), std::move(r.block), std::move(checked), std::move(reason)});
  }
  return out;
}

}  // namespace zar::files
