// The index's feed, volume purge and rename, migrations from an old layout, and the
// virtual-file, executable-inspect and plugin-inspector side tables.
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace zar::files::testing {
namespace {

TEST_F(StoreTest, FeedTriggersConsumersAndCompaction) {
  ZAR_ASSERT_OK(store_->Upsert(Rec("@home/a.txt")));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM source_index_changes"), 0);  // nobody consumes: compacted away
  EXPECT_EQ(store_->BeginSourceChangeConsumer("c1").value(), 0);  // the feed is empty
  Record r = Rec("@home/a.txt");
  ZAR_ASSERT_OK(store_->Upsert(r));  // nothing watched changed
  EXPECT_EQ(store_->SourceChangesAfter("", 0, 10).value().size(), 0u);
  r.Hash = "h";
  ZAR_ASSERT_OK(store_->Upsert(r));
  EXPECT_EQ(store_->SourceChangesAfter("other", 0, 10).value().size(), 0u);
  auto page = store_->SourceChangesAfter("home", 0, 10).value();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].Sequence, 2);
  EXPECT_TRUE(page[0].Present);
  EXPECT_EQ(page[0].Hash, "h");
  EXPECT_EQ(page[0].Modified, r.Modified);
  ZAR_ASSERT_OK(store_->AdvanceSourceChangeConsumer("c1", 1));
  EXPECT_EQ(store_->BeginSourceChangeConsumer("c1").value(), 1);  // registered again: stored checkpoint

  ZAR_ASSERT_OK(store_->Upsert(Rec("@home/b.txt")));  // seq 3
  ZAR_ASSERT_OK(store_->BeginSourceChangeConsumer("c2"));  // at 3
  ZAR_ASSERT_OK(store_->AdvanceSourceChangeConsumer("c1", 2));
  ZAR_ASSERT_OK(store_->AdvanceSourceChangeConsumer("c1", 1));  // never backwards
  ZAR_ASSERT_OK(store_->DeleteVolume("", "@home/b.txt"));        // seq 4, present 0
  EXPECT_EQ(Texts("SELECT sequence || ':' || present FROM source_index_changes ORDER BY sequence"),
            (std::vector<std::string>{"3:1", "4:0"}));
  ZAR_ASSERT_OK(store_->RemoveSourceChangeConsumer("c1"));
  EXPECT_EQ(Texts("SELECT sequence FROM source_index_changes"), std::vector<std::string>{"4"});
  ZAR_ASSERT_OK(store_->RemoveSourceChangeConsumer("c2"));
  ZAR_ASSERT_OK(store_->RemoveSourceChangeConsumer("never"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM source_index_changes"), 0);
  ZAR_ASSERT_OK(store_->Upsert(Rec("@home/c.txt")));
  EXPECT_EQ(store_->BeginSourceChangeConsumer("c3").value(), 0);  // empty feed
  ZAR_ASSERT_OK(store_->Upsert(Rec("@home/d.txt")));
  EXPECT_EQ(store_->SourceChangesAfter("", 0, 1).value().at(0).Sequence, 6);  // numbers are never reused

  for (auto [after, limit] : std::initializer_list<std::pair<int64_t, int>>{{0, 0}, {0, 257}, {-1, 5}}) {
    auto bad = store_->SourceChangesAfter("", after, limit);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(), "source change page bounds must be 1..256");
  }
  EXPECT_EQ(store_->AdvanceSourceChangeConsumer("c3", -1).error().Message(), "invalid source change checkpoint");
  EXPECT_EQ(store_->AdvanceSourceChangeConsumer("zz", 1).error().Message(), "source change consumer is not registered");
  EXPECT_EQ(store_->BeginSourceChangeConsumer(" ").error().Message(), "source change consumer ID is required");
}

TEST_F(StoreTest, CatalogSourcePages) {
  std::vector<Record> recs;
  for (const char* p : {"@home/a.md", "@home/docs/b.md", "@home/docs/c.MD", "@home/docsx/d.md", "@home/e.txt"}) {
    recs.push_back(Rec(p));
  }
  recs[2].Extension = ".md";
  ZAR_ASSERT_OK(store_->UpsertBatch(recs));
  std::vector<std::string> seen;
  std::string after;
  for (;;) {
    auto page = store_->CatalogSourcesPageForExtensions("", {" .MD "}, {}, after, 2);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    if (page->empty()) break;
    for (const auto& s : *page) seen.push_back(s.Path);
    after = page->back().Path;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"@home/a.md", "@home/docs/b.md", "@home/docs/c.MD", "@home/docsx/d.md"}));
  auto scoped = store_->CatalogSourcesPageForExtensions("home", {".md"}, {"@home/docs"}, "", 10).value();
  EXPECT_EQ(scoped.size(), 2u);
  // A link is no source: the index holds it without a content hash.
  Record link = Rec("@home/docs/link.md");
  link.Symlink = true;
  ZAR_ASSERT_OK(store_->Upsert(link));
  EXPECT_EQ(store_->CatalogSourcesPageForExtensions("home", {".md"}, {"@home/docs"}, "", 10).value().size(), 2u);
  struct Bad {
    std::vector<std::string> exts, scopes;
    int limit;
    std::string msg;
  };
  for (const Bad& b : std::initializer_list<Bad>{
           {{"md"}, {}, 5, "invalid catalog source extension"},
           {{"./x"}, {}, 5, "invalid catalog source extension"},
           {{}, {}, 5, "invalid catalog source extensions"},
           {std::vector<std::string>(65, ".md"), {}, 5, "invalid catalog source extensions"},
           {{".md"}, {}, 0, "catalog source page bounds must be 1..256"},
           {{".md"}, {"@media/x"}, 5, "catalog scope \"@media/x\" is not a valid path in volume \"home\""},
       }) {
    auto got = store_->CatalogSourcesPageForExtensions("", b.exts, b.scopes, "", b.limit);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), b.msg);
  }
}

class VolumeTest : public StoreTest {
 protected:
  void Fill() {
    Record a = Rec("@media/a.txt", 1, "media");
    a.IndexText = "alpha";
    a.IndexTextOK = true;
    Record b = Rec("@media/docs/b.md", 1, "media");
    b.CanvasRefs = {{"own", "@home/x.txt"}};
    Record link = Rec("@media/l.link", 1, "media");
    link.LinkOK = true;
    link.Link = LinkIndex{"@media/a.txt", "file", "", "ok"};
    Record canvas = Rec("@home/c.canvas");
    canvas.CanvasRefs = {{"n1", "@media/docs/b.md"}, {"n2", "@mediafiles/x"}, {"n3", "@media"}};
    Record art = Rec("@home/a.article");
    art.ArticleRefs = {{"b1", "@media/a.txt"}};
    Record homelink = Rec("@home/h.link");
    homelink.LinkOK = true;
    homelink.Link = LinkIndex{"@media/docs/b.md", "file", "", "ok"};
    ZAR_ASSERT_OK(store_->UpsertBatch({a, b, link, canvas, art, homelink, Rec("@m_dia/z.txt", 1, "m_dia")}));
    ZAR_ASSERT_OK(store_->WriteMeta(Meta{"media", base::Time::FromUnix(1), "/m", 3, 1}));
    std::vector<VirtualRecord> v{{"media", "@media", "@media/v.txt", "v.txt", ".txt", 1, {}, "text", "", {}}};
    ZAR_ASSERT_OK(store_->UpsertVirtualBatch(v));
  }
};

TEST_F(VolumeTest, HomeAndUnchangedIdsAreRefused) {
  for (std::string_view id : {"", "home"}) {
    EXPECT_TRUE(store_->PurgeVolume(id).error().Is(ErrHomePurge));
    EXPECT_TRUE(store_->VolumeRemoveImpact(id).error().Is(ErrHomePurge));
    EXPECT_TRUE(store_->RenameVolumeID(id, "x").error().Is(ErrHomeRename));
  }
  EXPECT_EQ(store_->VolumeRenameImpact("a", "a").error().Message(), "volume id unchanged");
  EXPECT_EQ(store_->RenameVolumeID("a", "a").error().Message(), "volume id unchanged");
}

TEST_F(VolumeTest, PurgeRemovesTheVolumeAndKeepsInboundReferences) {
  Fill();
  auto impact = store_->VolumeRemoveImpact("media").value();
  // Canvas refs: one held by b.md plus two home refs into @media (n1, n3); @mediafiles/x is elsewhere.
  EXPECT_EQ(impact, (VolumePurgeCounts{3, 1, 1, 3, 1, 2, 1}));
  ZAR_ASSERT_OK(store_->PurgeVolume("media"));
  EXPECT_EQ(store_->AllVolume("media").value().size(), 0u);
  EXPECT_EQ(store_->CountVirtualVolume("media").value(), 0);
  EXPECT_EQ(store_->MetaVolume("media").value(), std::nullopt);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_fts"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_path_fts"), 4);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM link_refs_target_fts"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM canvas_refs"), 3);  // the home canvas keeps its references
  EXPECT_EQ(Int("SELECT COUNT(*) FROM link_refs"), 1);
  EXPECT_EQ(store_->VolumeRemoveImpact("m_dia").value().Files, 1);
}

TEST_F(VolumeTest, RenameRewritesPathsTargetsAndTrigramRows) {
  Fill();
  ZAR_ASSERT_OK(store_->BeginSourceChangeConsumer("c"));
  int64_t b_id = RowID("@media/docs/b.md");
  auto counts = store_->RenameVolumeID("media", "pics");
  ASSERT_TRUE(counts.has_value()) << counts.error().Message();
  EXPECT_EQ(*counts, (VolumeRenameCounts{3, 1, 1, 2, 2, 1}));
  EXPECT_EQ(Texts("SELECT volume || ' ' || path FROM files WHERE volume = 'pics' ORDER BY path"),
            (std::vector<std::string>{"pics @pics/a.txt", "pics @pics/docs/b.md", "pics @pics/l.link"}));
  EXPECT_EQ(RowID("@pics/docs/b.md"), b_id);
  EXPECT_EQ(Texts("SELECT target FROM canvas_refs ORDER BY node"),
            (std::vector<std::string>{"@pics/docs/b.md", "@mediafiles/x", "@pics", "@home/x.txt"}));
  EXPECT_EQ(Texts("SELECT target FROM article_refs"), std::vector<std::string>{"@pics/a.txt"});
  EXPECT_EQ(Texts("SELECT target FROM link_refs ORDER BY target"),
            (std::vector<std::string>{"@pics/a.txt", "@pics/docs/b.md"}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_path_fts WHERE text LIKE '%@media/%'"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM link_refs_target_fts WHERE target LIKE '%@media/%'"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_path_fts WHERE files_path_fts MATCH '\"@pics/docs\"'"), 1);
  EXPECT_EQ(store_->MetaVolume("pics").value()->Files, 3);
  EXPECT_EQ(store_->CountVirtualVolume("media").value(), 1);  // virtual rows are not renamed
  EXPECT_EQ(store_->SourceChangesAfter("", 0, 256).value().size(), 6u);  // old gone + new present per row
  // A clash on the files key rolls the whole rename back.
  ZAR_ASSERT_OK(store_->Upsert(Rec("@x/a.txt", 1, "x")));
  ZAR_ASSERT_OK(store_->Upsert(Rec("@x/a.txt", 1, "pics")));
  EXPECT_FALSE(store_->RenameVolumeID("x", "pics").has_value());
  EXPECT_EQ(store_->AllVolume("x").value().size(), 1u);
}

TEST_F(StoreTest, MigratesAnOldLayout) {
  ZAR_ASSERT_OK(store_->Close());
  store_.reset();
  std::string db = db_ = Path("old/files.sqlite");
  {
    ASSERT_TRUE(base::MkdirAll(Path("old")).has_value());
    auto c = Conn::Open(db);
    ASSERT_TRUE(c.has_value());
    ZAR_ASSERT_OK(c->Exec(R"sql(
CREATE TABLE files (path TEXT PRIMARY KEY, name TEXT NOT NULL, extension TEXT NOT NULL, size INTEGER NOT NULL,
  modified TEXT NOT NULL, created TEXT, permissions TEXT NOT NULL, kind TEXT NOT NULL, mime TEXT NOT NULL,
  lines INTEGER NOT NULL, symlink INTEGER NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL,
  duration REAL NOT NULL, camera TEXT NOT NULL, taken TEXT, gps TEXT NOT NULL, font_family TEXT NOT NULL,
  font_style TEXT NOT NULL, hash TEXT NOT NULL, heavy INTEGER NOT NULL, first_seen TEXT NOT NULL);
CREATE TABLE scan_meta (id INTEGER PRIMARY KEY, scanned_at TEXT NOT NULL, root TEXT NOT NULL, files INTEGER NOT NULL,
  directories INTEGER NOT NULL);
INSERT INTO scan_meta VALUES (1, '2024-01-01T00:00:00Z', '/r', 4, 1);
CREATE TABLE executable_inspect (plugin_id TEXT NOT NULL, content_digest TEXT NOT NULL, contribution_id TEXT NOT NULL,
  file_path TEXT NOT NULL, size INTEGER NOT NULL, modified TEXT NOT NULL, manifest TEXT NOT NULL,
  complete INTEGER NOT NULL, observed_at TEXT NOT NULL,
  PRIMARY KEY (plugin_id, content_digest, contribution_id, file_path));
CREATE VIRTUAL TABLE files_fts USING fts5(body, tokenize = 'unicode61 remove_diacritics 2');
CREATE TABLE index_migrations (id TEXT PRIMARY KEY);
INSERT INTO index_migrations VALUES ('office-plugin-v1');
)sql"));
    int rowid = 10;
    for (auto [path, name] : std::initializer_list<std::pair<const char*, const char*>>{
             {"@docs/a/b.txt", "b.txt"}, {"@docs/b.txt", "b.txt"}, {"a/b/c.docx", "c.docx"}, {"c.eml", "c.eml"}}) {
      std::string ext = std::string(name).substr(std::string(name).rfind('.'));
      ZAR_ASSERT_OK(c->Run(
          "INSERT INTO files (rowid, path, name, extension, size, modified, permissions, kind, mime, lines, symlink, "
          "width, height, duration, camera, gps, font_family, font_style, hash, heavy, first_seen) VALUES "
          "(?, ?, ?, ?, 1, '2024-01-01T00:00:00Z', '0644', 'text', '', 0, 0, 0, 0, 0, '', '', 'F', 'S', '', 0, "
          "'2024-01-01T00:00:00Z')",
          rowid, path, name, ext));
      ZAR_ASSERT_OK(c->Run("INSERT INTO files_fts(rowid, body) VALUES (?, 'body')", rowid));
      rowid += 10;
    }
    ZAR_ASSERT_OK(c->Close());
  }
  auto s = Store::Open(db);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  store_ = *s;
  EXPECT_EQ(Texts("SELECT rowid || ' ' || volume || ' ' || path || ' [' || parent || ']' FROM files ORDER BY rowid"),
            (std::vector<std::string>{"10 home @docs/a/b.txt [a]", "20 home @docs/b.txt []",
                                      "30 home a/b/c.docx [a/b]", "40 home c.eml []"}));
  // Folder statistics counted from the migrated rows, their parents filled first.
  EXPECT_EQ(Texts("SELECT parent || ' ' || files FROM folder_stats ORDER BY parent"),
            (std::vector<std::string>{" 2", "a 1", "a/b 1"}));
  // Bodies: the office one stays (already recorded), the mail one goes.
  EXPECT_EQ(Texts("SELECT rowid FROM files_fts ORDER BY rowid"), (std::vector<std::string>{"10", "20", "30"}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_path_fts"), 4);
  EXPECT_EQ(store_->MetaVolume("").value()->Files, 4);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM pragma_table_info('executable_inspect') WHERE name = 'file_hash'"), 1);
  for (const char* idx : {"files_first_seen", "files_modified", "files_size", "files_hash", "files_parent",
                          "files_extension", "files_catalog_sources"}) {
    EXPECT_EQ(Int(std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + idx + "'"), 1) << idx;
  }
  EXPECT_EQ(Texts("SELECT id FROM index_migrations ORDER BY id"),
            (std::vector<std::string>{"body-marks-v1", "files-parent-v1", "folder-stats-v1", "font-plugin-v1",
                                      "mail-plugin-v1", "office-plugin-v1"}));
  // The bodies left have their marks.
  EXPECT_EQ(Texts("SELECT id FROM files_body_marks ORDER BY id"), (std::vector<std::string>{"10", "20", "30"}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files WHERE font_family != ''"), 4);  // no font files among them
  auto got = store_->GetVolume("", "a/b/c.docx");
  ASSERT_TRUE(got.has_value() && got->has_value());
  const std::string all = "SELECT rowid || volume || path || parent || font_family || first_seen FROM files";
  auto before = Texts(all);
  Reopen();
  EXPECT_EQ(Texts(all), before);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_fts"), 3);
}

TEST_F(StoreTest, VirtualFiles) {
  std::vector<VirtualRecord> v{{"", "@home", "a/b.txt", "b.txt", ".txt", 3, base::Time::FromUnix(5), "text", "", {}},
                               {"vv", "@vv", "@vv", "vv", "", 0, {}, "binary", "", base::Time::FromUnix(9)}};
  ZAR_ASSERT_OK(store_->UpsertVirtualBatch(v));
  EXPECT_EQ(v[0].Volume, "home");
  EXPECT_EQ(v[0].Path, "@home/a/b.txt");
  auto got = store_->GetVirtualVolume("", "a/b.txt").value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Modified, base::Time::FromUnix(5));
  base::Time first = got->FirstSeen;
  EXPECT_FALSE(first.IsZero());
  v[0].FirstSeen = base::Time::FromUnix(1);
  ZAR_ASSERT_OK(store_->UpsertVirtualBatch(v));
  EXPECT_EQ(store_->GetVirtualVolume("", "a/b.txt").value()->FirstSeen, first);
  ZAR_ASSERT_OK(store_->PurgeVirtualParent("", "@home"));
  EXPECT_EQ(store_->GetVirtualVolume("", "a/b.txt").value(), std::nullopt);
  v[0].FirstSeen = base::Time::FromUnix(1);
  ZAR_ASSERT_OK(store_->UpsertVirtualBatch(v));
  EXPECT_EQ(store_->GetVirtualVolume("", "a/b.txt").value()->FirstSeen, base::Time::FromUnix(1));
  EXPECT_EQ(store_->AllVirtualVolume("vv").value().size(), 1u);
  EXPECT_EQ(store_->CountVirtualVolume("none").value(), 0);

  std::vector<VirtualRecord> bad{v[0], v[1], {"vv", "@vv", "@other/x", "x", "", 0, {}, "text", "", {}}};
  auto st = store_->UpsertVirtualBatch(bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "path \"@other/x\" is not under volume \"vv\"");
  ZAR_ASSERT_OK(store_->UpsertVirtualBatch(bad = {}));
}

TEST_F(StoreTest, ExecutableInspectCache) {
  ExecutableInspectCacheRecord r{" p ", "d", "c", "app.exe", " ABC ", 10, base::Time::FromUnix(7),
                                 R"({"Source":{"SHA256":"FEED"}})", true, {}};
  ZAR_ASSERT_OK(store_->UpsertExecutableInspect(r));
  auto got = store_->GetExecutableInspect("p", "d", "c", "@home/app.exe").value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->FileHash, "abc");
  EXPECT_EQ(got->FilePath, "@home/app.exe");
  EXPECT_FALSE(got->ObservedAt.IsZero());
  auto hit = [&](int64_t size, base::Time t, std::string_view h) {
    return store_->ExecutableInspectCacheHit("p", "d", "c", "app.exe", size, t, h).value();
  };
  EXPECT_TRUE(hit(99, {}, "ABC"));
  EXPECT_FALSE(hit(10, base::Time::FromUnix(7), "abd"));
  r.FileHash = "";
  ZAR_ASSERT_OK(store_->UpsertExecutableInspect(r));
  EXPECT_TRUE(hit(10, base::Time::FromUnix(7), ""));
  EXPECT_TRUE(hit(10, base::Time::FromUnix(8), "feed"));
  EXPECT_FALSE(hit(10, base::Time::FromUnix(8), "beef"));
  EXPECT_FALSE(hit(11, base::Time::FromUnix(7), ""));
  r.Complete = false;
  ZAR_ASSERT_OK(store_->UpsertExecutableInspect(r));
  EXPECT_FALSE(hit(10, base::Time::FromUnix(7), ""));

  auto bad = r;
  bad.PluginID = "  ";
  EXPECT_EQ(store_->UpsertExecutableInspect(bad).error().Message(),
            "plugin_id, content_digest, and contribution_id are required");
  bad = r;
  bad.ManifestJSON.clear();
  EXPECT_EQ(store_->UpsertExecutableInspect(bad).error().Message(), "manifest is required");
  bad = r;
  bad.FilePath = "C:\\x";
  auto e = store_->UpsertExecutableInspect(bad).error();
  EXPECT_TRUE(e.Is(ErrInvalidStoredZarPath)) << e.Message();
  EXPECT_EQ(e.Message().rfind("file_path: ", 0), 0u);

  r.ContentDigest = "d2";
  ZAR_ASSERT_OK(store_->UpsertExecutableInspect(r));
  ZAR_ASSERT_OK(store_->PurgeExecutableInspectDigest("p", "d"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM executable_inspect"), 1);
  ZAR_ASSERT_OK(store_->PurgeAllExecutableInspect());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM executable_inspect"), 0);
}

TEST_F(StoreTest, PluginInspectorRowsAndProjections) {
  Record font = Rec("@home/fonts/a.ttf");
  ZAR_ASSERT_OK(store_->Upsert(font));
  PluginInspectorRecord r{"fonts", "d1", "ins", "fonts/a.ttf", font.Size, font.Modified,
                          {{"fonts.family", json::Value("Sans")}, {"fonts.n", json::Value(3)}}, "sans", true, {}};
  using Proj = std::map<std::string, std::string>;
  EXPECT_EQ(store_->UpsertPluginInspectorProjected(Proj{{"fontWeight", "fonts.family"}}, r).error().Message(),
            "unsupported record field \"fontWeight\"");
  EXPECT_EQ(store_->UpsertPluginInspectorProjected(Proj{{"fontFamily", "family"}}, r).error().Message(),
            "record field source \"family\" is not namespaced by fonts");
  EXPECT_EQ(store_->UpsertPluginInspectorProjected(Proj{{"fontFamily", "fonts.n"}}, r).error().Message(),
            "record field \"fonts.n\" must be a short string");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM plugin_inspector"), 0);

  ZAR_ASSERT_OK(store_->UpsertPluginInspectorProjected(Proj{{"fontFamily", "fonts.family"}}, r));
  EXPECT_EQ(store_->GetVolume("", "@home/fonts/a.ttf").value()->FontFamily, "Sans");
  auto row = store_->GetPluginInspector("fonts", "d1", "ins", "@home/fonts/a.ttf").value();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Fields, r.Fields);
  EXPECT_FALSE(row->ObservedAt.IsZero());

  PluginInspectorRecord other = r;
  other.PluginID = "other";
  other.Fields = {{"other.family", json::Value("Serif")}};
  EXPECT_EQ(store_->UpsertPluginInspectorProjected(Proj{{"fontFamily", "other.family"}}, other).error().Message(),
            "record field \"fontFamily\" is already projected by fonts");
  EXPECT_FALSE(store_->GetPluginInspector("other", "d1", "ins", "fonts/a.ttf").value().has_value());

  PluginInspectorRecord stale = other;
  stale.Size = 999;
  ZAR_ASSERT_OK(store_->UpsertPluginInspectorProjected(Proj{{"fontFamily", "other.family"}}, stale));
  EXPECT_FALSE(store_->GetPluginInspector("other", "d1", "ins", "fonts/a.ttf").value().has_value());
  ZAR_ASSERT_OK(store_->UpsertPluginInspector(stale));
  EXPECT_TRUE(store_->PluginInspectorCacheHit("other", "d1", "ins", "fonts/a.ttf", 999, font.Modified).value());
  EXPECT_FALSE(store_->PluginInspectorCacheHit("other", "d1", "ins", "fonts/a.ttf", 10, font.Modified).value());

  for (const char* p : {"fonts", "fonts/b.ttf", "fontsX/a.ttf"}) {
    PluginInspectorRecord x = r;
    x.FilePath = p;
    x.SearchText = "";
    ZAR_ASSERT_OK(store_->UpsertPluginInspector(x));
  }
  auto q = store_->QueryPluginInspector("fonts", "d1", "ins", "@home/fonts", 0).value();
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(store_->QueryPluginInspector("fonts", "d1", "ins", "", 2).value().size(), 2u);
  EXPECT_EQ(store_->PluginInspectorSearchPaths("fonts", "").value(), std::vector<std::string>{"@home/fonts/a.ttf"});
  EXPECT_EQ(store_->PluginInspectorRowsForPath("fonts/a.ttf").value().size(), 2u);
  EXPECT_EQ(store_->AllPluginInspector("fonts", "d1", "ins").value().size(), 4u);

  ZAR_ASSERT_OK(store_->DeletePluginInspectorPaths("fonts", "d1", "ins", {"fonts/b.ttf"}));
  EXPECT_EQ(store_->GetVolume("", "@home/fonts/a.ttf").value()->FontFamily, "Sans");
  ZAR_ASSERT_OK(store_->PurgePluginInspectorPlugin("fonts"));
  EXPECT_EQ(store_->GetVolume("", "@home/fonts/a.ttf").value()->FontFamily, "");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM plugin_record_projection"), 0);
  EXPECT_EQ(Texts("SELECT plugin_id FROM plugin_inspector"), std::vector<std::string>{"other"});
  PluginInspectorRecord blank = r;
  blank.InspectorID = "  ";
  EXPECT_EQ(store_->UpsertPluginInspector(blank).error().Message(),
            "plugin_id, content_digest, and inspector_id are required");
}

}  // namespace
}  // namespace zar::files::testing
