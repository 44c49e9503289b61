// Stored-path migration of the reference tables and of the documents on disk. Bare
// paths mean the home volume. A bare file value of an article is read the way the
// article resolves it, so when a file beside the article (or at its volume root) is
// there, the reference keeps naming that file; only a value that names no file takes
// the plain home form.
#include "files/refs/migrate_paths.h"

#include <sys/stat.h>

#include <optional>

#include "base/fsutil.h"
#include "base/unicode.h"
#include "files/docs/article.h"
#include "files/docs/canvas.h"
#include "files/docs/docread.h"
#include "files/docs/layout.h"
#include "files/docs/linkformat.h"
#include "files/docs/sitetree.h"
#include "files/index/store.h"
#include "files/index/store_internal.h"

namespace zar::files {

namespace {

bool isBare(std::string_view value) {
  std::string_view t = base::TrimUnicodeSpace(value);
  return !t.empty() && t[0] != '@';
}

// canvas_refs and link_refs: every distinct bare target rewritten where it is stored.
Result<int64_t> migrateRefTable(Conn& tx, std::string_view table) {
  std::vector<std::string> targets;
  {
    auto st = ZAR_TRY(tx.Prepare("SELECT DISTINCT target FROM " + std::string(table) +
                                 " WHERE target != '' AND target NOT LIKE '@%'"));
    while (ZAR_TRY(st.Step())) targets.push_back(st.Text(0));
  }
  int64_t n = 0;
  for (const std::string& old : targets) {
    std::string value = old;
    if (!migrateStoredRef(value)) continue;
    ZAR_CHECK(tx.Run("UPDATE " + std::string(table) + " SET target = ? WHERE target = ?", value, old));
    n += tx.Changes();
  }
  return n;
}

// The stored path of the indexed file a bare article target names, beside the article
// first and then at its volume root (this step has no volume roots to look at the disk
// with, so the index stands for the disk); nothing when neither is indexed.
Result<std::optional<std::string>> indexedArticleTarget(Conn& tx, std::string_view volume, std::string_view path,
                                                        std::string_view target) {
  std::string rel(path);
  if (!rel.empty() && rel[0] == '@') {
    auto p = ParseZarPath(rel);
    if (!p) return std::optional<std::string>();
    rel = std::move(p->Rel);
  }
  std::string vol(volumeOrHome(volume));
  for (const std::string& cand : ArticleFileCandidates(rel, target)) {
    std::string stored = FormatZarPath(vol, cand);
    bool indexed = ZAR_TRY(countOf(tx, "SELECT COUNT(*) FROM files WHERE volume = ? AND (path = ? OR path = ?)", vol,
                                   stored, cand)) > 0;
    if (indexed) return std::optional<std::string>(std::move(stored));
  }
  return std::optional<std::string>();
}

// article_refs: each bare row rewritten to the file it names, or else to the home path
// of its text; a row whose article has no index row can only take the home path.
Result<int64_t> migrateArticleRefRows(Conn& tx) {
  struct Row {
    int64_t rowid;
    std::string block, target;
    std::optional<std::string> volume, path;
  };
  std::vector<Row> rows;
  {
    auto st = ZAR_TRY(tx.Prepare(
        "SELECT r.article_rowid, r.block, r.target, f.rowid IS NOT NULL, f.volume, f.path FROM article_refs r "
        "LEFT JOIN files f ON f.rowid = r.article_rowid WHERE r.target != '' AND r.target NOT LIKE '@%'"));
    while (ZAR_TRY(st.Step())) {
      Row& r = rows.emplace_back(Row{st.Int64(0), st.Text(1), st.Text(2), std::nullopt, std::nullopt});
      if (st.Int64(3) != 0) {
        r.volume = st.Text(4);
        r.path = st.Text(5);
      }
    }
  }
  int64_t n = 0;
  for (const Row& r : rows) {
    if (!isBare(r.target)) continue;
    std::optional<std::string> value;
    if (r.path) value = ZAR_TRY(indexedArticleTarget(tx, *r.volume, *r.path, r.target));
    if (!value) {
      std::string home = r.target;
      if (!migrateStoredRef(home)) continue;
      value = std::move(home);
    }
    ZAR_CHECK(tx.Run("UPDATE article_refs SET target = ? WHERE article_rowid = ? AND block = ? AND target = ?",
                     *value, r.rowid, r.block, r.target));
    n += tx.Changes();
  }
  return n;
}

// Where a row's file lies: its volume root and volume-relative path.
struct RowFile {
  std::string root, volume, rel, abs;
};

// The row resolved among the roots; else, when that fails, the project folder with
// the row's relative path, as long as that stays inside the project and out of its
// reserved folder (a migration must never write outside what the user owns).
std::optional<RowFile> recordAbs(const Record& rec, std::string_view project, const std::vector<VolumeRoot>& roots) {
  std::string path = rec.Path;
  if (path.empty() || path[0] != '@') path = FormatZarPath(volumeOrHome(rec.Volume), path);
  if (auto r = ResolvePath(roots, path)) {
    for (const VolumeRoot& root : roots) {
      if (root.ID == r->Volume) return RowFile{root.Path, r->Volume, r->Rel, r->Abs};
    }
  }
  std::string rel = MustSlash(VolumeRelPath(rec));
  if (rel.empty() || pathEscapes(rel) || isReservedHomeRel(rel)) return std::nullopt;
  std::string abs = AbsFromRel(project, rel);
  if (!WithinVolume(project, abs)) return std::nullopt;
  return RowFile{std::string(project), std::string(volumeOrHome(rec.Volume)), rel, abs};
}

// The bytes of a regular file (never through a symbolic link) and its mode bits.
std::optional<std::pair<std::string, mode_t>> readRegular(const std::string& abs, size_t limit) {
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto data = base::ReadFileLimited(abs, limit);
  if (!data) return std::nullopt;
  return std::make_pair(std::move(*data), static_cast<mode_t>(st.st_mode & 07777));
}

// Parses, migrates in place and writes the document back when something changed.
template <class Doc, class ParseFn, class MigrateFn>
bool migrateDocument(const std::string& abs, ParseFn parse, MigrateFn migrate) {
  auto file = readRegular(abs, static_cast<size_t>(kDocReadLimit));
  if (!file) return false;
  auto doc = parse(file->first);
  if (!doc) return false;
  Doc d = std::move(*doc);
  if (migrate(d) == 0) return false;
  auto text = json::EncodeIndentedLine(d);
  if (!text) return false;
  return base::WriteFileAtomic(abs, *text, file->second).has_value();
}

// The target member exactly as the link file writes it (ParseLink gives it stored).
std::optional<std::string> writtenLinkTarget(std::string_view data) {
  size_t nl = data.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::map<std::string, json::Raw> keys;
  if (!json::Decode(data.substr(nl + 1), keys)) return std::nullopt;
  auto it = keys.find("target");
  if (it == keys.end()) return std::nullopt;
  std::string target;
  if (!json::Decode(it->second.Text(), target)) return std::nullopt;
  return target;
}

bool migrateLinkFile(const std::string& abs) {
  auto file = readRegular(abs, kMaxLinkBytes);
  if (!file) return false;
  auto def = ParseLink(file->first);
  if (!def) return false;
  auto written = writtenLinkTarget(file->first);
  if (!written) return false;
  std::string value(base::TrimUnicodeSpace(*written));
  if (!migrateStoredRef(value)) return false;
  auto out = MarshalLink(value, def->TargetKind, def->Extra);
  if (!out) return false;
  return base::WriteFileAtomic(abs, *out, file->second).has_value();
}

}  // namespace

bool migrateStoredRef(std::string& value) {
  std::string_view t = base::TrimUnicodeSpace(value);
  if (t.empty() || t[0] == '@') return false;
  auto stored = PersistZarPath(t);
  if (!stored || *stored == t) return false;
  value = std::move(*stored);
  return true;
}

int MigrateCanvasPaths(Canvas& c) {
  int n = 0;
  if (!c.Nodes) return n;
  for (CanvasNode& node : *c.Nodes) {
    if (node.Type == "file" && migrateStoredRef(node.File)) ++n;
  }
  return n;
}

int MigrateArticlePaths(Article& a, std::string_view volume, std::string_view root, std::string_view rel) {
  int n = 0;
  if (!a.Blocks) return n;
  for (ArticleBlock& b : *a.Blocks) {
    if (b.Type != "file" || !isBare(b.File)) continue;
    std::string found = ExistingArticleFile(root, rel, b.File);
    if (found.empty()) {
      if (migrateStoredRef(b.File)) ++n;
      continue;
    }
    b.File = FormatZarPath(volumeOrHome(volume), found);
    ++n;
  }
  return n;
}

int MigrateSiteTreePaths(SiteTree& t) {
  int n = 0;
  auto one = [&n](std::string& v) {
    if (migrateStoredRef(v)) ++n;
  };
  if (t.Nodes) {
    for (SiteTreeNode& node : *t.Nodes) {
      if (node.Collect) one(node.Collect->Folder);
      if (node.Layout) one(node.Layout->File);
      if (node.When) one(node.When->File);
      for (auto& [name, slot] : node.Slots) {
        if (slot.Query) one(slot.Query->Folder);
        if (slot.Pick) one(slot.Pick->Folder);
        one(slot.File);
        if (slot.Files) {
          for (SiteTreeFileRef& f : *slot.Files) one(f.File);
        }
      }
    }
  }
  if (t.Edges) {
    for (SiteTreeEdge& e : *t.Edges) {
      if (e.When) one(e.When->File);
    }
  }
  return n;
}

int MigrateLayoutPaths(Layout& l) {
  int n = 0;
  if (!l.Assets) return n;
  for (LayoutAsset& a : *l.Assets) {
    if (migrateStoredRef(a.File)) ++n;
  }
  return n;
}

Status MigrateRefTargets(Store& store, PathMigrateCounts& counts) {
  counts = PathMigrateCounts{};
  PathMigrateCounts got;
  ZAR_CHECK(store.write([&](Conn& tx) -> Status {
    got = PathMigrateCounts{};
    got.CanvasRefs = ZAR_TRY(migrateRefTable(tx, "canvas_refs"));
    got.ArticleRefs = ZAR_TRY(migrateArticleRefRows(tx));
    got.LinkRefs = ZAR_TRY(migrateRefTable(tx, "link_refs"));
    return {};
  }));
  counts = got;
  return {};
}

Status MigrateDocumentJSON(const Store& store, std::string_view project, const std::vector<VolumeRoot>& roots,
                           PathMigrateCounts& counts) {
  counts = PathMigrateCounts{};
  PathMigrateCounts got;
  for (const VolumeRoot& root : roots) {
    auto rows = store.AllVolume(root.ID);
    if (!rows) return Fail(rows.error());
    for (const Record& rec : *rows) {
      // A symbolic link is never rewritten: the write would replace the link itself.
      if (rec.Symlink) continue;
      auto file = recordAbs(rec, project, roots);
      if (!file) continue;
      const std::string ext = base::ToLowerString(rec.Extension);
      if (ext == ".article" || ext == ".note") {
        bool done = migrateDocument<Article>(file->abs, ParseArticle, [&](Article& a) {
          return MigrateArticlePaths(a, file->volume, file->root, file->rel);
        });
        if (done) ++got.ArticleJSON;
      } else if (ext == ".canvas") {
        if (migrateDocument<Canvas>(file->abs, ParseCanvas, MigrateCanvasPaths)) ++got.CanvasJSON;
      } else if (ext == ".layout") {
        if (migrateDocument<Layout>(file->abs, ParseLayout, MigrateLayoutPaths)) ++got.LayoutJSON;
      } else if (ext == ".sitetree") {
        if (migrateDocument<SiteTree>(file->abs, ParseSiteTree, MigrateSiteTreePaths)) ++got.SiteTreeJSON;
      } else if (rec.LinkOK) {
        if (migrateLinkFile(file->abs)) ++got.LinkJSON;
      }
    }
  }
  counts = got;
  return {};
}

}  // namespace zar::files
