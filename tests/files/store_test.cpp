// The index store: schema at open, the record row and its JSON, upserts, deletes,
// full-text rows, reference rows and plain reads.
#include <gtest/gtest.h>

#include "base/json.h"
#include "files/index/snippet.h"
#include "store_fixture.h"

namespace zar::files::testing {
namespace {

TEST_F(StoreTest, OpenCreatesEverySchemaObjectAndReopenChangesNothing) {
  auto names = Texts("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name NOT LIKE '%fts_%' ORDER BY name");
  for (const char* want :
       {"files", "scan_meta", "files_extension", "files_first_seen", "files_modified", "files_size", "files_hash",
        "files_fts", "files_path_fts", "link_refs_target_fts", "canvas_refs", "canvas_refs_target", "article_refs",
        "article_refs_target", "structured_refs", "structured_refs_target", "structured_refs_done", "link_refs",
        "link_refs_target", "virtual_files", "virtual_files_volume", "virtual_files_parent", "plugin_inspector",
        "plugin_inspector_plugin", "plugin_inspector_digest", "plugin_inspector_inspector", "plugin_inspector_file",
        "plugin_record_projection", "plugin_record_projection_owner", "executable_inspect",
        "executable_inspect_plugin", "executable_inspect_digest", "executable_inspect_file", "files_parent",
        "index_migrations", "files_catalog_sources", "source_index_changes", "source_index_consumers",
        "source_index_changes_volume_path", "files_catalog_insert", "files_catalog_delete", "files_catalog_update",
        "files_body_marks", "folder_stats", "folder_stats_file_insert", "folder_stats_link_insert"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  EXPECT_EQ(Texts("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  ZAR_ASSERT_OK(store_->Upsert(Rec("@home/a.txt")));
  auto before = Texts("SELECT sql FROM sqlite_master ORDER BY name");
  auto ids = Texts("SELECT id FROM index_migrations ORDER BY id");
  EXPECT_EQ(ids, (std::vector<std::string>{"body-marks-v1", "files-parent-v1", "folder-stats-v1", "font-plugin-v1",
                                           "mail-plugin-v1", "office-plugin-v1"}));
  Reopen();
  EXPECT_EQ(Texts("SELECT sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(Texts("SELECT id FROM index_migrations ORDER BY id"), ids);
  EXPECT_EQ(store_->Count().value(), 1);
}

// Every body row has the marks of its text beside it, through every way rows are
// written and removed, and an index whose bodies lack them gets them at its next open.
TEST_F(StoreTest, BodyMarksFollowTheirBodies) {
  auto withText = [](std::string path, std::string text, std::string volume = "home") {
    Record r = Rec(std::move(path), 10, std::move(volume));
    r.IndexText = std::move(text);
    r.IndexTextOK = true;
    return r;
  };
  // The stored marks of each body row against the marks of its stored text.
  auto checkMarks = [&](int64_t rows) {
    EXPECT_EQ(Int("SELECT COUNT(*) FROM files_body_marks"), rows);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM files_fts_content"), rows);
    auto c = store_->readConn();
    ASSERT_TRUE(c.has_value());
    auto st = (*c)->Prepare("SELECT c.c0, m.marks FROM files_fts_content c LEFT JOIN files_body_marks m ON m.id = c.id");
    ASSERT_TRUE(st.has_value());
    while (st->Step().value_or(false)) {
      auto want = BodyMarks(nullptr, st->TextView(0));
      ASSERT_TRUE(want.has_value());
      auto got = st->Blob(1);
      EXPECT_EQ(std::string(got.begin(), got.end()), *want) << st->Text(0);
    }
  };
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "word" + std::to_string(i) + (i % 9 == 8 ? ". " : " ");
  ZAR_ASSERT_OK(store_->UpsertBatch({withText("@home/a.txt", long_text), withText("@home/d/b.txt", "short text"),
                                     withText("@home/d/c.txt", "c text"), withText("@home/e.txt", "e text")}));
  ASSERT_NO_FATAL_FAILURE(checkMarks(4));
  ZAR_ASSERT_OK(store_->Upsert(withText("@home/a.txt", "now " + long_text)));  // replaced one by one
  ZAR_ASSERT_OK(store_->UpsertBatch({withText("@home/e.txt", long_text + " more")}));
  ASSERT_NO_FATAL_FAILURE(checkMarks(4));
  ZAR_ASSERT_OK(store_->Upsert(Rec("@home/e.txt")));  // its text gone
  ASSERT_NO_FATAL_FAILURE(checkMarks(3));
  ZAR_ASSERT_OK(store_->DeletePrefixVolume("home", "@home/d"));
  ASSERT_NO_FATAL_FAILURE(checkMarks(1));
  ZAR_ASSERT_OK(store_->UpsertBatch({withText("@disk/x.txt", long_text, "disk")}));
  ZAR_ASSERT_OK(store_->PurgeVolume("disk"));
  ASSERT_NO_FATAL_FAILURE(checkMarks(1));
  ZAR_ASSERT_OK(store_->DeleteVolume("home", "@home/a.txt"));
  ASSERT_NO_FATAL_FAILURE(checkMarks(0));

  ZAR_ASSERT_OK(store_->UpsertBatch({withText("@home/a.txt", long_text), withText("@home/b.txt", "b text")}));
  ZAR_ASSERT_OK(store_->Close());
  {
    auto c = base::sqlite::Conn::Open(db_);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    ZAR_ASSERT_OK(c->Exec("DELETE FROM files_body_marks; DELETE FROM index_migrations WHERE id = 'body-marks-v1'"));
  }
  Reopen();
  ASSERT_NO_FATAL_FAILURE(checkMarks(2));
}

TEST_F(StoreTest, OpenTakesPathsWithUriCharactersLiterally) {
  EXPECT_EQ(uriPath("a\\b%?#c"), "a/b%25%3f%23c");
  auto s = Store::Open(Path("odd #1?x%25/files.sqlite"));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ZAR_ASSERT_OK((*s)->Close());
  struct stat sb;
  EXPECT_EQ(::stat(Path("odd #1?x%25/files.sqlite").c_str(), &sb), 0);
}

TEST_F(StoreTest, RecordRowRoundTrip) {
  Record r = Rec("@home/docs/a.txt");
  r.Volume = "";
  r.Created = base::Time();  // the zero time is stored as NULL
  r.Taken = base::Time::FromUnix(1600000000);
  r.Width = 3;
  r.Duration = 1.5;
  r.HeavyDone = true;
  r.Symlink = true;
  r.Lines = 7;
  r.Hash = std::string(64, 'a');
  r.FirstSeen = base::Time::FromUnix(1500000000, 5);
  ZAR_ASSERT_OK(store_->Upsert(r));
  EXPECT_EQ(Texts("SELECT volume || '|' || modified || '|' || quote(created) || '|' || parent FROM files"),
            std::vector<std::string>{"home|2023-11-14T22:13:20.25Z|NULL|docs"});
  auto got = store_->GetVolume("home", "@home/docs/a.txt");
  ASSERT_TRUE(got.has_value() && got->has_value());
  Record want = r;
  want.Volume = "home";
  want.Created.reset();
  EXPECT_EQ(**got, want);
}

TEST_F(StoreTest, RecordJsonMembers) {
  Record r = Rec("@home/a.txt");
  r.FirstSeen = base::Time::FromUnix(1700000000);
  auto text = json::Encode(r);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"volume":"home","path":"@home/a.txt","name":"a.txt","extension":".txt","size":10,)"
            R"("modified":"2023-11-14T22:13:20.25Z","permissions":"0644","kind":"text","mime":"text/plain",)"
            R"("lines":0,"symlink":false,"firstSeen":"2023-11-14T22:13:20Z"})");
  r.Link = LinkIndex{"@home/b.txt", "file", "", "ok"};
  r.LinkOK = true;
  EXPECT_NE(json::Encode(r)->find(R"("link":{"target":"@home/b.txt","targetKind":"file","state":"ok"})"),
            std::string::npos);
}

TEST_F(StoreTest, UpsertKeepsRowIdFirstSeenAndFontsWhileUnchanged) {
  Record r = Rec("@home/f.ttf");
  r.FontFamily = "Sans";
  r.FontStyle = "Bold";
  r.FirstSeen = base::Time::FromUnix(1000);
  ZAR_ASSERT_OK(store_->Upsert(r));
  int64_t id = RowID("@home/f.ttf");
  ASSERT_TRUE(store_->write([](Conn& c) {
    return c.Run("INSERT INTO plugin_record_projection VALUES ('home', '@home/f.ttf', 'fontFamily', 'p', 'd', 'i')");
  }));
  Record again = r;
  again.FontFamily.clear();
  again.FontStyle.clear();
  again.FirstSeen = base::Time::FromUnix(2000);
  ZAR_ASSERT_OK(store_->Upsert(again));
  auto got = store_->GetVolume("home", "@home/f.ttf").value().value();
  EXPECT_EQ(RowID("@home/f.ttf"), id);
  EXPECT_EQ(got.FirstSeen, base::Time::FromUnix(1000));
  EXPECT_EQ(got.FontFamily, "Sans");
  EXPECT_EQ(got.FontStyle, "Bold");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM plugin_record_projection"), 1);

  again.Size = 11;
  ZAR_ASSERT_OK(store_->Upsert(again));
  got = store_->GetVolume("home", "@home/f.ttf").value().value();
  EXPECT_EQ(RowID("@home/f.ttf"), id);
  EXPECT_EQ(got.FirstSeen, base::Time::FromUnix(1000));
  EXPECT_EQ(got.FontFamily, "");
  EXPECT_EQ(got.FontStyle, "");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM plugin_record_projection"), 0);
}

TEST_F(StoreTest, FirstSeenDefaultsToNowAndReplacesUnparseableStoredValue) {
  base::Time before = base::Time::Now();
  ZAR_ASSERT_OK(store_->Upsert(Rec("@home/a.txt")));
  auto a = store_->GetVolume("", "@home/a.txt").value().value();
  EXPECT_GE(a.FirstSeen, before.Truncate(std::chrono::seconds(1)));
  ASSERT_TRUE(store_->write([](Conn& c) { return c.Exec("UPDATE files SET first_seen = 'bad'"); }));
  auto broken = store_->All();
  ASSERT_FALSE(broken.has_value());
  // Only the store writes the column: a value that does not parse is a damaged index.
  EXPECT_TRUE(base::sqlite::IsDamaged(broken.error())) << broken.error().Message();
  EXPECT_NE(broken.error().Message().find("a row's first-seen time \"bad\" does not parse"), std::string::npos)
      << broken.error().Message();
  Record r = Rec("@home/a.txt");
  r.FirstSeen = base::Time::FromUnix(42);
  ZAR_ASSERT_OK(store_->Upsert(r));
  EXPECT_EQ(store_->GetVolume("", "@home/a.txt").value()->FirstSeen, base::Time::FromUnix(42));
}

TEST_F(StoreTest, FailedBatchChangesNothing) {
  ZAR_ASSERT_OK(store_->BeginSourceChangeConsumer("c"));
  ZAR_ASSERT_OK(store_->Upsert(Rec("@home/keep.txt")));
  int64_t feed = Int("SELECT COUNT(*) FROM source_index_changes");
  std::vector<Record> batch{Rec("@home/1.txt"), Rec("@home/2.txt"), Rec("@home/3.canvas")};
  batch[0].IndexText = "one";
  batch[0].IndexTextOK = true;
  batch[2].CanvasRefs = {{"n1", "@home/1.txt"}, {"n1", "@home/2.txt"}};  // duplicate key fails the insert
  auto st = store_->UpsertBatch(batch);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::sqlite::IsConstraint(st.error()));
  EXPECT_EQ(store_->Count().value(), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_fts"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_path_fts"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM canvas_refs"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM source_index_changes"), feed);
  ZAR_ASSERT_OK(store_->UpsertBatch({}));
  ZAR_ASSERT_OK(store_->DeletePathsVolume("", {}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM source_index_changes"), feed);
}

TEST_F(StoreTest, FullTextRowsFollowTheRecord) {
  Record text = Rec("docs/a.txt");  // a bare home row
  text.IndexText = "alpha";
  text.IndexTextOK = true;
  text.FTSSupplement = "  beta  ";
  Record link = Rec("@home/L.link");
  link.LinkOK = true;
  link.Link = LinkIndex{"@home/Target/X.txt", "file", "", "ok"};
  link.IndexText = "ignored";
  link.IndexTextOK = true;
  Record sym = Rec("@home/s");
  sym.Symlink = true;
  sym.IndexText = "ignored";
  sym.IndexTextOK = true;
  ZAR_ASSERT_OK(store_->UpsertBatch({text, link, sym}));
  EXPECT_EQ(store_->FTSBodyVolume("", "docs/a.txt").value(), std::optional<std::string>("alpha\nbeta"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_fts"), 1);
  EXPECT_EQ(Texts("SELECT text FROM files_path_fts ORDER BY rowid"),
            (std::vector<std::string>{"a.txt docs/a.txt @home/docs/a.txt", "l.link @home/l.link", "s @home/s"}));
  EXPECT_EQ(Texts("SELECT target FROM link_refs_target_fts"), std::vector<std::string>{"@home/target/x.txt"});
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_path_fts WHERE files_path_fts MATCH '" + trigramMatchQuery(" DOCS/A ") +
                "'"),
            1);

  text.IndexText.clear();
  text.FTSSupplement = "   ";
  link.LinkOK = false;
  link.Link.reset();
  ZAR_ASSERT_OK(store_->UpsertBatch({text, link}));
  EXPECT_EQ(store_->FTSBodyVolume("", "docs/a.txt").value(), std::nullopt);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM link_refs_target_fts"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM link_refs"), 0);
  // The link file stopped being a link, so its body (from IndexText) comes back.
  EXPECT_EQ(store_->FTSBodyVolume("", "@home/L.link").value(), std::optional<std::string>("ignored"));

  Record refreshed = text;
  refreshed.FTSSupplement = "café";
  ZAR_ASSERT_OK(store_->RefreshFTS(refreshed));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH '" + ftsMatchQuery("CAFE!") + "'"), 1);
  ZAR_ASSERT_OK(store_->RefreshFTS(Rec("@home/none.txt")));
}

TEST(StoreFTS, BodyIsClippedAtCharacterBoundary) {
  Record r;
  r.IndexTextOK = true;
  r.IndexText = std::string(1048575, 'a') + "é";  // the cut lands inside the two-byte letter
  EXPECT_EQ(ftsBody(r).size(), 1048575u);
  r.IndexText = std::string(1048576, 'a');
  EXPECT_EQ(ftsBody(r).size(), 1048576u);
}

TEST(StoreFTS, MatchExpressions) {
  struct Case {
    std::string_view in, fts, trigram;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Café \"menu\" 2024!", "\"Café\" \"menu\" \"2024\"", "\"café \"\"menu\"\" 2024!\""},
           {"--", "", "\"--\""},
           {"", "", ""},
           {"a_b", "\"a\" \"b\"", "\"a_b\""},
           {"  Foo Bar  ", "\"Foo\" \"Bar\"", "\"foo bar\""},
           {"x\xff" "y", "\"x\" \"y\"", "\"x\uFFFDy\""},  // lower-casing repairs UTF-8
       }) {
    EXPECT_EQ(ftsMatchQuery(c.in), c.fts) << c.in;
    EXPECT_EQ(trigramMatchQuery(c.in), c.trigram) << c.in;
  }
}

TEST_F(StoreTest, ReferenceRowsAreReplacedOnEveryUpsert) {
  Record canvas = Rec("@home/c.canvas");
  canvas.CanvasRefs = {{"n1", "@home/a.txt"}, {"n2", "@home/b.txt"}};
  Record art = Rec("@home/a.article");
  art.ArticleRefs = {{"b1", "@home/a.txt"}};
  Record layout = Rec("@home/l.layout");
  layout.StructuredRefsOK = true;
  Record tree = Rec("@home/t.sitetree");
  tree.StructuredRefs = {{"sitetree", "/nodes/0/file", "n0 file", "@home/a.txt"}};
  Record other = Rec("@v/t.sitetree", 1, "v");
  ZAR_ASSERT_OK(store_->UpsertBatch({canvas, art, layout, tree, other}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM canvas_refs"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM structured_refs"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM structured_refs_done"), 1);
  EXPECT_EQ(store_->UnindexedStructuredFiles("").value(), std::set<std::string>{"@home/t.sitetree"});
  EXPECT_EQ(store_->UnindexedStructuredFiles("v").value(), std::set<std::string>{"@v/t.sitetree"});

  canvas.CanvasRefs.pop_back();
  art.ArticleRefs.clear();
  ZAR_ASSERT_OK(store_->UpsertBatch({canvas, art}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM canvas_refs"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM article_refs"), 0);

  ZAR_ASSERT_OK(store_->DeleteVolume("", "@home/c.canvas"));
  ZAR_ASSERT_OK(store_->DeletePathsVolume("home", {"@home/l.layout", "@home/t.sitetree", "@home/missing"}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM canvas_refs"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM structured_refs"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM structured_refs_done"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_path_fts"), 2);
  EXPECT_EQ(store_->Count().value(), 2);
}

TEST(StoreRefs, PointerPartAndStructuredRef) {
  EXPECT_EQ(json::EscapePointerToken("~/"), "~0~1");
  EXPECT_EQ(json::EscapePointerToken("a/b~c"), "a~1b~0c");
  std::vector<StructuredRef> refs;
  appendStructuredRef(refs, "layout", "/a", "a", "   ");
  appendStructuredRef(refs, "layout", "/b", "b", "../x");
  appendStructuredRef(refs, "layout", "/c", "c", "docs/x.md");
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].Target, "../x");
  EXPECT_EQ(refs[1].Target, "@home/docs/x.md");
}

TEST_F(StoreTest, DeletePrefixEscapesLikeCharacters) {
  ZAR_ASSERT_OK(store_->UpsertBatch({Rec("@home/a_b"), Rec("@home/a_b/x.txt"), Rec("@home/axb/x.txt"),
                                     Rec("@home/a_bc"), Rec("@home/100%/x")}));
  EXPECT_FALSE(store_->DeletePrefixVolume("", "").has_value());
  EXPECT_EQ(store_->DeletePrefixVolume("", "").error().Message(), "empty prefix");
  EXPECT_TRUE(store_->HasPrefixVolume("", "@home/a_b").value());
  EXPECT_FALSE(store_->HasPrefixVolume("", "@home/a%").value());
  EXPECT_FALSE(store_->HasPrefixVolume("", "").value());
  ZAR_ASSERT_OK(store_->DeletePrefixVolume("", "@home/a_b"));
  ZAR_ASSERT_OK(store_->DeletePrefixVolume("", "@home/100%"));
  EXPECT_EQ(Texts("SELECT path FROM files ORDER BY path"), (std::vector<std::string>{"@home/a_bc", "@home/axb/x.txt"}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_path_fts"), 2);
}

TEST_F(StoreTest, TreeDeletesTakeExactlyTheTree) {
  // Other spellings of the same letters and names that only share the prefix stay.
  ZAR_ASSERT_OK(store_->UpsertBatch({Rec("@home/big"), Rec("@home/big/a.txt"), Rec("@home/big/s/b.txt"),
                                     Rec("@home/BIG/c.txt"), Rec("@home/Big"), Rec("@home/big-old/d.txt"),
                                     Rec("@home/big.txt"), Rec("@home/big0/e.txt"), Rec("@home/bigger/f.txt"),
                                     Rec("@home/big/g.txt", 10, "media")}));
  EXPECT_TRUE(store_->HasBelowVolume("", "@home/big").value());
  EXPECT_FALSE(store_->HasBelowVolume("", "@home/big.txt").value());
  EXPECT_TRUE(store_->HasPrefixVolume("", "@home/big.txt").value());
  ZAR_ASSERT_OK(store_->DeletePrefixVolume("", "@home/big"));
  EXPECT_EQ(Texts("SELECT path FROM files WHERE volume = 'home' ORDER BY path"),
            (std::vector<std::string>{"@home/BIG/c.txt", "@home/Big", "@home/big-old/d.txt", "@home/big.txt",
                                      "@home/big0/e.txt", "@home/bigger/f.txt"}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files WHERE volume = 'media'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_path_fts"), 7);
  // The tree is read as a range of the (volume, path) key, not by visiting every row.
  auto c = store_->readConn();
  ASSERT_TRUE(c.has_value());
  auto plan = (*c)->Prepare("EXPLAIN QUERY PLAN SELECT 1 FROM files WHERE " + std::string(kTreeRows));
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  ASSERT_TRUE(plan->Step().value_or(false));
  const std::string detail = plan->Text(3);
  EXPECT_NE(detail.find("(volume=? AND path>? AND path<?)"), std::string::npos) << detail;
}

TEST_F(StoreTest, ChangesApplyInOrderInOneTransaction) {
  ZAR_ASSERT_OK(store_->UpsertBatch({Rec("@home/d/old.txt"), Rec("@home/gone.txt"), Rec("@home/keep.txt")}));
  std::vector<Store::Change> changes;
  changes.push_back({Rec("@home/d/new.txt"), "home", "@home/d/new.txt", false});
  changes.push_back({std::nullopt, "home", "@home/d", true});  // takes new.txt too: order counts
  changes.push_back({Rec("@home/d/last.txt"), "home", "@home/d/last.txt", false});
  changes.push_back({std::nullopt, "home", "@home/gone.txt", false});
  ZAR_ASSERT_OK(store_->ApplyChanges(changes));
  EXPECT_EQ(Texts("SELECT path FROM files ORDER BY path"),
            (std::vector<std::string>{"@home/d/last.txt", "@home/keep.txt"}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_path_fts"), 2);

  // One failing change takes the whole batch back.
  Record bad = Rec("@home/x.canvas");
  bad.CanvasRefs = {{"n1", "@home/a"}, {"n1", "@home/b"}};  // duplicate key fails the insert
  std::vector<Store::Change> failing{{std::nullopt, "home", "@home/keep.txt", false},
                                     {bad, "home", "@home/x.canvas", false}};
  EXPECT_FALSE(store_->ApplyChanges(failing).has_value());
  EXPECT_EQ(Texts("SELECT path FROM files ORDER BY path"),
            (std::vector<std::string>{"@home/d/last.txt", "@home/keep.txt"}));
  EXPECT_EQ(store_->ApplyChanges({{std::nullopt, "home", "", true}}).error().Message(), "empty prefix");
}

// GetVolume finds a row by either stored form; RowlessVolume, asked for many paths at
// once (past one statement's worth, a path twice), answers as GetVolume would for each.
TEST_F(StoreTest, GetVolumeAcceptsEitherStoredForm) {
  ZAR_ASSERT_OK(store_->UpsertBatch({Rec("@home/docs/a.txt"), Rec("bare/b.txt"), Rec("@photos/p.jpg", 1, "photos")}));
  struct Case {
    std::string volume, path;
    bool found;
  };
  const std::vector<Case> cases{{"", "docs/a.txt", true},       {"", "@home/docs/a.txt", true},
                                {"home", "@home/bare/b.txt", true}, {"", "@other/bare/b.txt", true},
                                {"photos", "@songs/p.jpg", false},  {"photos", "p.jpg", true},
                                {"", "@", false},                   {"", "@/x", false},
                                {"", "", false},                    {"", "docs/a.txt", true}};
  for (const Case& c : cases) {
    auto got = store_->GetVolume(c.volume, c.path);
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().Message();
    EXPECT_EQ(got->has_value(), c.found) << c.volume << " " << c.path;
  }
  for (std::string_view volume : {"", "photos"}) {
    std::vector<std::string> padding;
    for (int i = 0; i < 600; ++i) padding.push_back("none/" + std::to_string(i));
    std::vector<std::string_view> asked(padding.begin(), padding.end());
    std::vector<const Case*> mine;
    for (const Case& c : cases) {
      if (c.volume == "photos" ? volume != "photos" : volume == "photos") continue;
      asked.push_back(c.path);
      mine.push_back(&c);
    }
    auto rowless = store_->RowlessVolume(volume, asked);
    ASSERT_TRUE(rowless.has_value()) << rowless.error().Message();
    ASSERT_EQ(rowless->size(), asked.size());
    for (size_t i = 0; i < padding.size(); ++i) EXPECT_TRUE((*rowless)[i]) << padding[i];
    for (size_t i = 0; i < mine.size(); ++i) {
      EXPECT_EQ((*rowless)[padding.size() + i], !mine[i]->found) << volume << " " << mine[i]->path;
    }
  }
}

TEST_F(StoreTest, ListReadsCountsAndLinks) {
  std::vector<Record> recs;
  std::vector<std::string> paths;
  for (int i = 0; i < 1201; ++i) {
    recs.push_back(Rec("@home/f" + std::to_string(i) + ".txt"));
    paths.push_back(recs.back().Path);
  }
  recs[1200].LinkOK = true;
  recs[1200].Link = LinkIndex{"@home/f0.txt", "file", "@home/f0.txt", "ok"};
  recs[5].GPS = "1.000000 N, 2.000000 E";
  recs[6].Extension = ".mp4";
  ZAR_ASSERT_OK(store_->UpsertBatch(recs));
  paths.push_back("@home/missing");
  paths.push_back(paths[0]);
  auto many = store_->GetManyVolume(base::Context::Background(), "", paths);
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->size(), 1201u);
  EXPECT_TRUE(many->at("@home/f1200.txt").LinkOK);
  EXPECT_EQ(many->at("@home/f1200.txt").Link->Resolved, "@home/f0.txt");
  EXPECT_FALSE(many->at("@home/f1.txt").Link.has_value());
  EXPECT_TRUE(store_->GetManyVolume(base::Context::Background(), "", {}).value().empty());
  auto cancelled = base::WithCancel(base::Context::Background());
  cancelled.cancel();
  EXPECT_FALSE(store_->GetManyVolume(cancelled.ctx, "", paths).has_value());

  auto all = store_->All().value();
  ASSERT_EQ(all.size(), 1201u);
  EXPECT_EQ(all.front().Path, "@home/f0.txt");
  EXPECT_EQ(store_->AllMapVolume("home").value().at("@home/f1200.txt").Link->State, "ok");
  EXPECT_EQ(store_->WithGPS().value().size(), 1u);
  EXPECT_EQ(store_->CountFiles().value(), 1201);
  EXPECT_TRUE(store_->HasExtension({".mp4"}).value());
  EXPECT_FALSE(store_->HasExtension({".MP4", ".mkv"}).value());
  EXPECT_FALSE(store_->HasExtension({}).value());
  EXPECT_EQ(CountFiles(nullptr).value(), 0);
  EXPECT_TRUE(AllScanMeta(nullptr).value().empty());
}

TEST_F(StoreTest, ScanSummaries) {
  EXPECT_FALSE(store_->HasScanMeta().value());
  EXPECT_EQ(store_->MetaVolume("media").value(), std::nullopt);
  ZAR_ASSERT_OK(store_->WriteMeta(Meta{"", base::Time::FromUnix(100, 5), "/root", 3, 2}));
  EXPECT_TRUE(store_->HasScanMeta().value());
  EXPECT_EQ(store_->MetaVolume("").value(), (Meta{"home", base::Time::FromUnix(100, 5), "/root", 3, 2}));
  EXPECT_EQ(store_->AllScanMeta().value(),
            (std::vector<ScanMetaRow>{{"home", "1970-01-01T00:01:40.000000005Z", "/root", 3, 2}}));
  ZAR_ASSERT_OK(store_->Close());
  EXPECT_EQ(store_->CountFiles().value(), 0);
  EXPECT_TRUE(store_->AllScanMeta().value().empty());
  EXPECT_FALSE(store_->Count().has_value());
}

TEST_F(StoreTest, BrokenArticleRefsReportsMissingTargets) {
  Write("present.txt", "x");
  Record art = Rec("notes/a.article");  // bare article path
  art.ArticleRefs = {{"b1", "present.txt"}, {"b2", "gone.txt"}, {"b3", "@home/indexed.txt"}, {"b4", "@zz/x"}};
  ZAR_ASSERT_OK(store_->UpsertBatch({art, Rec("@home/indexed.txt")}));
  RefCheckEnv env{{{"home", dir_}}};
  auto broken = store_->BrokenArticleRefs(&env);
  ASSERT_TRUE(broken.has_value()) << broken.error().Message();
  EXPECT_EQ(*broken, (std::vector<BrokenArticleRef>{{"@home/notes/a.article", "b2", "@home/gone.txt", "missing_file"},
                                                    {"@home/notes/a.article", "b4", "@zz/x", "unknown_volume"}}));
  EXPECT_EQ(store_->BrokenArticleRefs(nullptr).value().size(), 4u);
  RefCheckEnv offline{{{"home", Path("nowhere")}}};
  EXPECT_EQ(offline.CheckRefTarget(store_.get(), "@home/indexed.txt").second, "volume_offline");
  EXPECT_EQ(env.CheckRefTarget(store_.get(), "indexed.txt"), (std::pair<std::string, std::string>{"@home/indexed.txt", ""}));
  EXPECT_EQ(env.CheckRefTarget(store_.get(), " "), (std::pair<std::string, std::string>{"", "missing_file"}));
}

}  // namespace
}  // namespace zar::files::testing
