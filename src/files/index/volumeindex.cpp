// Volume purge and volume rename in one index file, with their impact counts. Both
// changes run in one write transaction, so a failure leaves the index as it was.
#include "base/unicode.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/index/store_internal.h"

namespace zar::files {

namespace {

constexpr std::string_view kInVolume = "(SELECT rowid FROM files WHERE volume = ?)";

std::string volumePrefix(std::string_view id) { return "@" + std::string(id); }

// References held by the volume's files or pointing into the volume.
Result<int64_t> countHeldOrTargeting(Conn& c, std::string_view table, std::string_view col, std::string_view id) {
  std::string prefix = volumePrefix(id);
  std::string sql = "SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + std::string(col) + " IN " +
                    std::string(kInVolume) + " OR target = ? OR target LIKE ? ESCAPE '\\'";
  return countOf(c, sql, id, prefix, belowPattern(prefix));
}

Result<int64_t> countRefTargets(Conn& c, std::string_view table, std::string_view id) {
  std::string prefix = volumePrefix(id);
  return countOf(c, "SELECT COUNT(*) FROM " + std::string(table) + " WHERE target = ? OR target LIKE ? ESCAPE '\\'",
                 prefix, belowPattern(prefix));
}

Status rewriteRefTargets(Conn& tx, std::string_view table, std::string_view old_id, std::string_view new_id) {
  std::string prefix = volumePrefix(old_id);
  std::vector<std::string> targets;
  {
    auto st = ZAR_TRY(
        tx.Prepare("SELECT target FROM " + std::string(table) + " WHERE target = ? OR target LIKE ? ESCAPE '\\'"));
    ZAR_CHECK(st.BindAll(prefix, belowPattern(prefix)));
    while (ZAR_TRY(st.Step())) targets.push_back(st.Text(0));
  }
  std::string update = "UPDATE " + std::string(table) + " SET target = ? WHERE target = ?";
  for (const auto& t : targets) {
    std::string moved = RewriteZarVolumePrefix(t, old_id, new_id);
    if (moved != t) ZAR_CHECK(tx.Run(update, moved, t));
  }
  return {};
}

}  // namespace

Result<VolumePurgeCounts> Store::VolumeRemoveImpact(std::string_view id_in) const {
  std::string_view id = volumeOrHome(id_in);
  if (id == "home") return Fail(ErrHomePurge);
  auto c = ZAR_TRY(readConn());
  VolumePurgeCounts n;
  n.Files = ZAR_TRY(countOf(*c, "SELECT COUNT(*) FROM files WHERE volume = ?", id));
  n.VirtualFiles = ZAR_TRY(countOf(*c, "SELECT COUNT(*) FROM virtual_files WHERE volume = ?", id));
  n.FTS = ZAR_TRY(countOf(*c, "SELECT COUNT(*) FROM files_fts WHERE rowid IN " + std::string(kInVolume), id));
  n.CanvasRefs = ZAR_TRY(countHeldOrTargeting(*c, "canvas_refs", "canvas_rowid", id));
  n.ArticleRefs = ZAR_TRY(countHeldOrTargeting(*c, "article_refs", "article_rowid", id));
  n.LinkRefs = ZAR_TRY(countHeldOrTargeting(*c, "link_refs", "link_rowid", id));
  n.ScanMeta = ZAR_TRY(countOf(*c, "SELECT COUNT(*) FROM scan_meta WHERE volume = ?", id));
  return n;
}

Status Store::PurgeVolume(std::string_view id_in) {
  std::string id(volumeOrHome(id_in));
  if (id == "home") return Fail(ErrHomePurge);
  return write([&](Conn& tx) -> Status {
    const std::string in(kInVolume);
    for (const char* sql : {"DELETE FROM files_fts WHERE rowid IN ", "DELETE FROM files_body_marks WHERE id IN ",
                            "DELETE FROM files_path_fts WHERE rowid IN ",
                            "DELETE FROM link_refs_target_fts WHERE rowid IN ",
                            "DELETE FROM canvas_refs WHERE canvas_rowid IN ",
                            "DELETE FROM article_refs WHERE article_rowid IN ",
                            "DELETE FROM link_refs WHERE link_rowid IN ",
                            "DELETE FROM structured_refs WHERE source_rowid IN ",
                            "DELETE FROM structured_refs_done WHERE source_rowid IN "}) {
      ZAR_CHECK(tx.Run(std::string(sql) + in, id));
    }
    ZAR_CHECK(tx.Run("DELETE FROM files WHERE volume = ?", id));
    ZAR_CHECK(tx.Run("DELETE FROM virtual_files WHERE volume = ?", id));
    return tx.Run("DELETE FROM scan_meta WHERE volume = ?", id);
  });
}

Result<VolumeRenameCounts> Store::VolumeRenameImpact(std::string_view old_in, std::string_view new_in) const {
  std::string_view old_id = volumeOrHome(old_in);
  std::string_view new_id = volumeOrHome(new_in);
  if (old_id == "home") return Fail(ErrHomeRename);
  if (old_id == new_id) return Fail(ErrVolumeUnchanged);
  auto c = ZAR_TRY(readConn());
  VolumeRenameCounts n;
  n.Files = ZAR_TRY(countOf(*c, "SELECT COUNT(*) FROM files WHERE volume = ?", old_id));
  n.FTS = ZAR_TRY(countOf(*c, "SELECT COUNT(*) FROM files_fts WHERE rowid IN " + std::string(kInVolume), old_id));
  n.ScanMeta = ZAR_TRY(countOf(*c, "SELECT COUNT(*) FROM scan_meta WHERE volume = ?", old_id));
  n.LinkRefs = ZAR_TRY(countRefTargets(*c, "link_refs", old_id));
  n.CanvasRefs = ZAR_TRY(countRefTargets(*c, "canvas_refs", old_id));
  n.ArticleRefs = ZAR_TRY(countRefTargets(*c, "article_refs", old_id));
  return n;
}

Result<VolumeRenameCounts> Store::RenameVolumeID(std::string_view old_in, std::string_view new_in) {
  std::string old_id(volumeOrHome(old_in));
  std::string new_id(volumeOrHome(new_in));
  auto counts = ZAR_TRY(VolumeRenameImpact(old_id, new_id));
  ZAR_CHECK(write([&](Conn& tx) -> Status {
    std::vector<std::pair<int64_t, std::string>> rows;
    {
      auto st = ZAR_TRY(tx.Prepare("SELECT rowid, path FROM files WHERE volume = ?"));
      ZAR_CHECK(st.Bind(1, old_id));
      while (ZAR_TRY(st.Step())) rows.emplace_back(st.Int64(0), st.Text(1));
    }
    {
      auto up = ZAR_TRY(tx.Prepare("UPDATE files SET path = ?, volume = ? WHERE volume = ? AND path = ?"));
      for (const auto& [rowid, path] : rows) {
        ZAR_CHECK(up.BindAll(RewriteZarVolumePrefix(path, old_id, new_id), new_id, old_id, path));
        ZAR_CHECK(up.Exec());
      }
    }
    ZAR_CHECK(tx.Run("UPDATE scan_meta SET volume = ? WHERE volume = ?", new_id, old_id));
    for (const char* table : {"link_refs", "canvas_refs", "article_refs", "structured_refs"}) {
      ZAR_CHECK(rewriteRefTargets(tx, table, old_id, new_id));
    }
    // The trigram rows were indexed under the old prefix; rewrite them from the renamed
    // rows so path and link-target searches never return the old volume.
    {
      auto st = ZAR_TRY(tx.Prepare("SELECT rowid, volume, path, name FROM files WHERE volume = ?"));
      ZAR_CHECK(st.Bind(1, new_id));
      while (ZAR_TRY(st.Step())) {
        Record rec;
        rec.Volume = st.Text(1);
        rec.Path = st.Text(2);
        rec.Name = st.Text(3);
        ZAR_CHECK(syncPathFTS(tx, st.Int64(0), rec));
      }
    }
    std::string prefix = volumePrefix(new_id);
    std::vector<std::pair<int64_t, std::string>> links;
    {
      auto st = ZAR_TRY(tx.Prepare("SELECT link_rowid, target FROM link_refs WHERE target = ? OR target LIKE ? ESCAPE '\\'"));
      ZAR_CHECK(st.BindAll(prefix, belowPattern(prefix)));
      while (ZAR_TRY(st.Step())) links.emplace_back(st.Int64(0), base::ToLowerString(st.TextView(1)));
    }
    for (const auto& [rowid, target] : links) {
      ZAR_CHECK(tx.Run("INSERT OR REPLACE INTO link_refs_target_fts(rowid, target) VALUES(?, ?)", rowid, target));
    }
    return {};
  }));
  return counts;
}

}  // namespace zar::files
