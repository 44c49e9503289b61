// The engine's site operations: compiles with the engine's callbacks, one at a time in
// the engine and across processes, the index after a compile, compile status, export
// files for the site route and the documents of collections.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/covers/project_covers.h"
#include "app/errors.h"
#include "app/site/project_site.h"
#include "base/filelock.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/pathutil.h"
#include "project/init.h"
#include "site/out.h"
#include "project_fixture.h"
#include "app/reads/project_reads.h"
#include "app/tags/project_tags.h"
#include "app/types/project_types.h"

namespace zar::app::testing {
namespace {

std::vector<std::string> Trees(const site::CompileResult& r) { return r.Trees; }

class SiteEngineTest : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    project::InitResult r = project::InitWith(root_, project::DefaultInitOptions(root_));
    ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
  }
  std::string Home(std::string_view rel) const { return base::Join(root_, rel); }
  void Article(std::string_view rel, std::string_view title, std::string_view status = "published") {
    WriteFile(Home(rel), "{\"title\":\"" + std::string(title) + "\",\"published\":\"2024-03-01\",\"status\":\"" +
                             std::string(status) + "\",\"blocks\":[{\"type\":\"text\",\"text\":\"Words.\"}]}");
  }
  bool Indexed(std::string_view path) { return engine_->Reads().File(Bg(), path).has_value(); }
  // Two articles in posts and a tree of a home page and their collection, scanned.
  Engine& OpenBlog() {
    Article("posts/a.article", "Alpha");
    Article("posts/b.article", "Beta");
    WriteFile(Home("site.sitetree"), R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home"},
      {"id":"blog","type":"collection","parent":"home","title":"Blog","collect":{"folder":"posts"}}]})");
    return OpenScanned();
  }
  std::vector<std::string> DocPaths(const Result<std::vector<site::CollectDoc>>& docs) {
    std::vector<std::string> out;
    if (docs) {
      for (const site::CollectDoc& d : *docs) out.push_back(d.Path);
    }
    return out;
  }
};

TEST_F(SiteEngineTest, CompileIndexesOnlyTheNewPagesAndStatusFollowsTheInputs) {
  Article("posts/a.article", "Alpha");
  Article("posts/b.article", "Beta");
  WriteFile(Home("site.sitetree"), R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home"},
    {"id":"old","type":"page","parent":"home","title":"Old"},
    {"id":"blog","type":"collection","parent":"home","title":"Blog","collect":{"folder":"posts"}}]})");
  Engine& e = OpenScanned();

  app::CompileStatus before = e.Site().CompileStatus("site.sitetree");
  EXPECT_EQ(json::Encode(before),
            R"({"present":false,"stale":true,"out":"site","stamp":{"writtenAt":"0001-01-01T00:00:00Z",)"
            R"("trees":null,"pages":null}})");

  CompileOutcome first = e.Site().Compile("", "");
  ASSERT_TRUE(first.status.has_value()) << first.status.error().Message();
  EXPECT_EQ(first.result.Items, 2);
  EXPECT_TRUE(Indexed("site/old/index.html"));
  EXPECT_TRUE(Indexed("site/blog/a/index.html"));

  // The page "old" goes: its row goes with the export it belonged to.
  WriteFile(Home("site.sitetree"), R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home"},
    {"id":"blog","type":"collection","parent":"home","title":"Blog","collect":{"folder":"posts"}}]})");
  CompileOutcome second = e.Site().Compile("site.sitetree", "");
  ASSERT_TRUE(second.status.has_value()) << second.status.error().Message();
  EXPECT_EQ(second.result.Out, "site");
  EXPECT_TRUE(Indexed("site/index.html"));
  EXPECT_TRUE(Indexed("site/blog/b/index.html"));
  EXPECT_FALSE(Indexed("site/old/index.html"));
  for (const char* not_pages : {"site/sitemap.xml", "site/assets/default.css", "site/.zar-compile.json"}) {
    EXPECT_FALSE(Indexed(not_pages)) << not_pages;
  }

  app::CompileStatus after = e.Site().CompileStatus("site.sitetree");
  EXPECT_TRUE(after.Present);
  EXPECT_FALSE(after.Stale);
  EXPECT_EQ(after.Out, "site");
  EXPECT_EQ(after.Stamp.Trees, std::vector<std::string>{"site.sitetree"});
  EXPECT_FALSE(after.Operation.has_value());
  Article("posts/b.article", "Beta, edited");
  after = e.Site().CompileStatus("site.sitetree");
  EXPECT_TRUE(after.Present);
  EXPECT_TRUE(after.Stale);

  // Into another folder: the tree's own export is not the one written.
  WriteFile(Home("other.sitetree"), R"({"root":"h","nodes":[{"id":"h","type":"page","title":"O"}]})");
  CompileOutcome preview = e.Site().Compile("other.sitetree", "preview");
  ASSERT_TRUE(preview.status.has_value()) << preview.status.error().Message();
  EXPECT_TRUE(Indexed("preview/index.html"));
  app::CompileStatus other = e.Site().CompileStatus("other.sitetree");
  EXPECT_FALSE(other.Present);
  EXPECT_TRUE(other.Stale);
  EXPECT_EQ(other.Out, "other");
}

// Enough pages that their rows go in while later pages are still written: once the
// export is in place the index's summary counts every row, the pages' among them, and
// the compile's last word on them tells the same.
TEST_F(SiteEngineTest, CompileOfManyPagesLeavesTheSummaryCountingTheirRows) {
  for (int i = 0; i < 300; ++i) Article("posts/p" + std::to_string(i) + ".article", "Post " + std::to_string(i));
  WriteFile(Home("site.sitetree"), R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home"},
    {"id":"blog","type":"collection","parent":"home","title":"Blog","collect":{"folder":"posts"}}]})");
  Engine& e = OpenScanned();
  auto sub = e.Events().Subscribe();
  CompileOutcome out = e.Site().Compile("", "");
  ASSERT_TRUE(out.status.has_value()) << out.status.error().Message();
  EXPECT_TRUE(Indexed("site/blog/p299/index.html"));

  std::shared_ptr<files::Store> st;
  {
    auto lk = e.lock();
    st = e.core().ensureStore(true).value();
  }
  const std::optional<files::Meta> summary = st->MetaVolume("home").value();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->Files, st->Count().value());
  std::vector<IndexEvent> told;
  while (auto ev = sub.Events->TryReceive()) {
    if (ev->Reason == "watch") told.push_back(std::move(*ev));
  }
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().Files, summary->Files);
  EXPECT_EQ(told.back().ScannedAt, summary->ScannedAt);
}

// A recompile keeps the index rows of pages that did not change and writes the rows of
// those that did: every row describes the page file the export holds.
TEST_F(SiteEngineTest, RecompileRowsFollowEachPageFile) {
  Engine& e = OpenBlog();
  auto hashOf = [&](std::string_view path) {
    auto rec = e.Reads().File(Bg(), path);
    return rec ? std::to_string(rec->Size) + ":" + rec->Hash : std::string("none");
  };
  auto onDisk = [&](std::string_view rel) {
    std::string data = zar::testing::ReadFile(Home(rel));
    return std::to_string(data.size()) + ":" + base::Sha256Hex(data);
  };
  ASSERT_TRUE(e.Site().Compile("", "").status.has_value());
  const std::string a_page = hashOf("site/blog/a/index.html");
  ASSERT_NE(a_page, "none");

  ASSERT_TRUE(e.Site().Compile("", "").status.has_value());
  EXPECT_EQ(hashOf("site/blog/a/index.html"), a_page);
  EXPECT_EQ(hashOf("site/blog/a/index.html"), onDisk("site/blog/a/index.html"));

  WriteFile(Home("posts/a.article"), R"({"title":"Alpha","published":"2024-03-01","status":"published",
    "blocks":[{"type":"text","text":"Other words."}]})");
  ASSERT_TRUE(e.Site().Compile("", "").status.has_value());
  EXPECT_NE(hashOf("site/blog/a/index.html"), a_page);
  for (const char* page : {"site/blog/a/index.html", "site/blog/b/index.html", "site/index.html"}) {
    EXPECT_EQ(hashOf(page), onDisk(page)) << page;
  }
  EXPECT_FALSE(Indexed("site/sitemap.xml"));
}

// A compile that keeps the export checks each kept page's row against its file: a row
// gone or no longer describing the page is written again, the others stay as they are.
TEST_F(SiteEngineTest, KeptExportRestoresRowsThatNoLongerDescribeTheirPages) {
  Engine& e = OpenBlog();
  auto row = [&](std::string_view path) {
    auto rec = e.Reads().File(Bg(), path);
    return rec ? std::to_string(rec->Size) + ":" + rec->Hash + ":" + std::to_string(rec->Modified.UnixNano())
               : std::string("none");
  };
  ASSERT_TRUE(e.Site().Compile("", "").status.has_value());
  const std::string home = row("site/index.html");
  const std::string a = row("site/blog/a/index.html");
  const std::string b = row("site/blog/b/index.html");
  ASSERT_NE(a, "none");
  {
    auto st = Shared();
    ASSERT_TRUE(st->DeleteVolume("home", "@home/site/blog/a/index.html").has_value());
    auto stale = e.Reads().File(Bg(), "site/blog/b/index.html");
    ASSERT_TRUE(stale.has_value());
    stale->Size += 1;
    stale->Hash = "stale";
    ASSERT_TRUE(st->Upsert(*stale).has_value());
  }
  ASSERT_EQ(row("site/blog/a/index.html"), "none");
  ASSERT_NE(row("site/blog/b/index.html"), b);

  const auto before = base::Lstat(Home("site"));
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(e.Site().Compile("", "").status.has_value());
  const auto after = base::Lstat(Home("site"));
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->ino, before->ino) << "the export was written again, not kept";
  EXPECT_EQ(row("site/blog/a/index.html"), a);
  EXPECT_EQ(row("site/blog/b/index.html"), b);
  EXPECT_EQ(row("site/index.html"), home);
}

// An engine whose folder set was not collected yet still ends a recompile knowing the
// new export's folders and none of the replaced export's.
TEST_F(SiteEngineTest, RecompileInAFreshEngineForgetsTheReplacedExportsFolders) {
  Article("posts/a.article", "Alpha");
  WriteFile(Home("site.sitetree"), R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home"},
    {"id":"old","type":"page","parent":"home","title":"Old"},
    {"id":"blog","type":"collection","parent":"home","title":"Blog","collect":{"folder":"posts"}}]})");
  ASSERT_TRUE(OpenScanned().Site().Compile("", "").status.has_value());
  ASSERT_TRUE(engine_->Close().has_value());
  engine_.reset();

  WriteFile(Home("site.sitetree"), R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home"},
    {"id":"blog","type":"collection","parent":"home","title":"Blog","collect":{"folder":"posts"}}]})");
  Engine& e = Open();
  ASSERT_TRUE(e.Site().Compile("", "").status.has_value());
  auto lk = engine_->lock();
  ASSERT_TRUE(engine_->core().ensureDirs().has_value());
  EXPECT_FALSE(engine_->core().knownDir("site/old"));
  EXPECT_TRUE(engine_->core().knownDir("site/blog/a"));
  EXPECT_TRUE(engine_->core().knownDir("site"));
}

// A compile with nothing changed keeps the export (the same folder, a new stamp) and
// the index follows it as after a full compile; a type's template is an input like any
// other, and a document naming a file, which its render looks up in the index, keeps
// its export from ever being kept.
TEST_F(SiteEngineTest, UnchangedRecompileKeepsTheExportUntilAnInputChanges) {
  Engine& e = OpenBlog();
  auto folder = [&] {
    auto info = base::Lstat(Home("site"));
    return info ? info->ino : 0;
  };
  auto compile = [&] {
    const uint64_t before = folder();
    CompileOutcome done = e.Site().Compile("", "");
    EXPECT_TRUE(done.status.has_value()) << done.status.error().Message();
    return before != 0 && folder() == before;
  };
  ASSERT_FALSE(compile());
  const std::string page = zar::testing::ReadFile(Home("site/blog/a/index.html"));
  const auto first = site::ReadStamp(root_, "site");
  ASSERT_TRUE(first.has_value());

  EXPECT_TRUE(compile());
  auto kept = site::ReadStamp(root_, "site");
  ASSERT_TRUE(kept.has_value());
  EXPECT_GT(kept->WrittenAt.UnixNano(), first->WrittenAt.UnixNano());
  kept->WrittenAt = first->WrittenAt;
  EXPECT_EQ(json::Encode(*kept).value_or(""), json::Encode(*first).value_or("-"));
  EXPECT_TRUE(Indexed("site/blog/a/index.html"));
  EXPECT_FALSE(e.Site().CompileStatus("site.sitetree").Stale);

  const std::string tmpl = Home("_zar/types/article/templates/full.html");
  WriteFile(tmpl, zar::testing::ReadFile(tmpl) + "<!-- edited -->");
  EXPECT_FALSE(compile());
  EXPECT_NE(zar::testing::ReadFile(Home("site/blog/a/index.html")), page);
  EXPECT_TRUE(compile());

  WriteFile(Home("posts/c.article"), R"({"title":"Gamma","published":"2024-03-01","status":"published",
    "blocks":[{"type":"file","file":"pic.png"}]})");
  WriteFile(Home("posts/pic.png"), "not really a picture");
  ASSERT_TRUE(e.Index().Apply(Bg(), {"posts/c.article", "posts/pic.png"}).has_value());
  EXPECT_FALSE(compile());
  EXPECT_FALSE(compile());
}

// The first compile of a project never scanned scans it while it compiles: its pages,
// warnings and index rows are those of a compile after a scan, for a collection whose
// documents name files (their renders look the files up in the index) and a pick that
// lists the collection's documents again.
TEST_F(SiteEngineTest, FirstCompileOfAProjectNeverScannedAnswersAsAfterItsScan) {
  Article("posts/a.article", "Alpha");
  WriteFile(Home("posts/c.article"), R"({"title":"Gamma","published":"2024-03-02","status":"published",
    "tags":["x"],"blocks":[{"type":"file","file":"pic.png"},{"type":"text","text":"Words."}]})");
  WriteFile(Home("posts/pic.png"), "not really a picture");
  WriteFile(Home("site.sitetree"), R"({"root":"home","nodes":[
    {"id":"home","type":"page","title":"Home","slots":{"body":{"pick":{"from":"blog","limit":1}}}},
    {"id":"blog","type":"collection","parent":"home","title":"Blog",
     "collect":{"folder":"posts","facets":["tags"]}}]})");
  auto pages = [&] {
    std::map<std::string, std::string> out;
    base::Walk(Home("site"), [&](const std::string& path, const base::DirEntry& entry, const Error*) {
      if (!entry.IsDir() && base::HasSuffix(path, ".html")) out[path] = zar::testing::ReadFile(path);
      return base::WalkAction::Continue;
    });
    return out;
  };
  Engine& e = Open();
  CompileOutcome first = e.Site().Compile("", "");
  ASSERT_TRUE(first.status.has_value()) << first.status.error().Message();
  const std::map<std::string, std::string> first_pages = pages();
  ASSERT_FALSE(first_pages.empty());
  for (const char* path : {"posts/a.article", "posts/pic.png", "site/blog/c/index.html", "site/index.html"}) {
    EXPECT_TRUE(Indexed(path)) << path;
  }

  ASSERT_TRUE(base::RemoveAll(Home("site")).has_value());
  CompileOutcome second = e.Site().Compile("", "");
  ASSERT_TRUE(second.status.has_value()) << second.status.error().Message();
  EXPECT_EQ(pages(), first_pages);
  EXPECT_EQ(second.result.Warnings, first.result.Warnings);
  EXPECT_EQ(second.result.Pages.size(), first.result.Pages.size());
  EXPECT_TRUE(Indexed("site/blog/c/index.html"));
}

// A compile writes its export afresh: what was kept for the old export's pages (tags,
// covers) goes with it, and what lies outside the export stays.
TEST_F(SiteEngineTest, RecompileForgetsTagsAndCoversInsideTheExport) {
  WriteFile(Home("site.sitetree"), R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home"}]})");
  WriteFile(Home("pics/a.jpg"), "a");
  Engine& e = OpenScanned();
  ASSERT_TRUE(e.Site().Compile("", "").status.has_value());
  ASSERT_TRUE(e.Tags().TagPath(Bg(), "site/index.html", "T").has_value());
  ASSERT_TRUE(e.Tags().TagPath(Bg(), "pics/a.jpg", "T").has_value());
  ASSERT_TRUE(e.Covers().AddCover(Bg(), "site", "site/index.html").has_value());
  ASSERT_TRUE(e.Covers().AddCover(Bg(), "pics", "pics/a.jpg").has_value());

  CompileOutcome again = e.Site().Compile("", "");
  ASSERT_TRUE(again.status.has_value()) << again.status.error().Message();
  auto idx = e.Tags().TagsIndex(Bg());
  ASSERT_TRUE(idx.has_value());
  EXPECT_FALSE(idx->Direct.contains("site/index.html"));
  EXPECT_TRUE(idx->Direct.contains("pics/a.jpg"));
  auto covers = e.Covers().Covers(Bg());
  ASSERT_TRUE(covers.has_value());
  EXPECT_FALSE(covers->contains("site"));
  EXPECT_TRUE(covers->contains("pics"));
}

TEST_F(SiteEngineTest, TreesPublishedBeforeAFailureAreIndexedAndReported) {
  WriteFile(Home("a.sitetree"), R"({"root":"h","nodes":[{"id":"h","type":"page","title":"A"}]})");
  WriteFile(Home("b.sitetree"), R"({"root":"h","nodes":[{"id":"h","type":"page","title":"B"},
    {"id":"a..b","type":"page","parent":"h","title":"X"}]})");
  Engine& e = OpenScanned();
  CompileOutcome got = e.Site().Compile("", "");
  ASSERT_FALSE(got.status.has_value());
  EXPECT_EQ(got.status.error().Message(), "b.sitetree node a..b: site: bad node id \"a..b\"");
  EXPECT_EQ(Trees(got.result), std::vector<std::string>{"a.sitetree"});
  ASSERT_EQ(got.result.Pages.size(), 1u);
  EXPECT_EQ(got.result.Pages[0].Path, "a/index.html");
  EXPECT_TRUE(Indexed("a/index.html"));
  EXPECT_FALSE(base::Exists(Home("b")));
  EXPECT_FALSE(e.Site().CompileStatus("a.sitetree").Stale);
}

// The rows of a tree's pages go in while its later pages are still being written. Once
// it is published every row describes the page file in place; a tree that fails after
// its rows went in (here its compile is cancelled once they are seen) leaves none of
// them.
TEST_F(SiteEngineTest, PageRowsWrittenWhileStagedFollowWhatIsPublished) {
  constexpr int kArticles = 300;
  for (int i = 0; i < kArticles; ++i) Article("posts/a" + std::to_string(i) + ".article", "A" + std::to_string(i));
  WriteFile(Home("site.sitetree"), R"({"root":"blog","nodes":[
    {"id":"blog","type":"collection","title":"Blog","collect":{"folder":"posts"}}]})");
  Engine& e = OpenScanned();
  auto onDisk = [&](const std::string& rel) {
    std::string data = zar::testing::ReadFile(Home(rel));
    return std::to_string(data.size()) + ":" + base::Sha256Hex(data);
  };
  auto rowOf = [&](const std::string& rel) {
    auto rec = e.Reads().File(Bg(), rel);
    return rec ? std::to_string(rec->Size) + ":" + rec->Hash : std::string("none");
  };

  CompileOutcome first = e.Site().Compile("", "");
  ASSERT_TRUE(first.status.has_value()) << first.status.error().Message();
  ASSERT_EQ(first.result.Items, kArticles);
  for (const site::Page& p : first.result.Pages) EXPECT_EQ(rowOf(p.Path), onDisk(p.Path)) << p.Path;

  WriteFile(Home("preview.sitetree"), R"({"root":"blog","nodes":[
    {"id":"blog","type":"collection","title":"Blog","collect":{"folder":"posts"}}]})");
  // A row in the index itself: a read through the engine also looks at the file.
  auto hasRow = [&](const std::string& rel) {
    auto row = Shared()->GetVolume("home", "@home/" + rel);
    return row && row->has_value();
  };
  bool staged_rows_seen = false;
  std::atomic<bool> stopped{false};
  auto run = base::WithCancel(Bg());
  CompileOutcome failed = e.Site().compileContext(
      run.ctx, "preview.sitetree", "", [&](const site::Progress& p) {
        // The last page is written: the compile waits here, before it checks its context.
        if (p.Phase != "compiling" || p.Pages < kArticles || stopped.exchange(true)) return;
        // The rows of the pages written so far go in while the compile waits (the
        // stage's own writers put them in); the deadline only ends a test that hangs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!(staged_rows_seen = hasRow("preview/blog/a0/index.html")) &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        run.cancel();
      });
  ASSERT_FALSE(failed.status.has_value());
  EXPECT_TRUE(failed.status.error().Is(base::ErrCanceled)) << failed.status.error().Message();
  EXPECT_TRUE(staged_rows_seen);
  EXPECT_FALSE(base::Exists(Home("preview")));
  for (int i = 0; i < kArticles; i += 37) {
    EXPECT_FALSE(hasRow("preview/blog/a" + std::to_string(i) + "/index.html")) << i;
  }
}

TEST_F(SiteEngineTest, OneCompileAtATimeInTheEngineAndAcrossProcesses) {
  WriteFile(Home("site.sitetree"), R"({"root":"h","nodes":[{"id":"h","type":"page","title":"H"}]})");
  Engine& e = OpenScanned();

  // A compile already running in this engine: the second is refused at once and the
  // status of any tree shows the running one.
  std::optional<CompileOutcome> nested;
  std::optional<app::CompileStatus> during;
  CompileOutcome outer = e.Site().compileContext(Bg(), "site.sitetree", "", [&](const site::Progress& p) {
    if (p.Phase != "compiling" || nested) return;
    nested = e.Site().Compile("", "");
    during = e.Site().CompileStatus("no-such.sitetree");
  });
  ASSERT_TRUE(outer.status.has_value()) << outer.status.error().Message();
  ASSERT_TRUE(nested.has_value());
  ASSERT_FALSE(nested->status.has_value());
  EXPECT_TRUE(nested->status.error().Is(ErrCompileRunning));
  EXPECT_EQ(nested->status.error().Message(), "A site compile is in progress. Wait for it to finish.");
  ASSERT_TRUE(during && during->Operation);
  EXPECT_EQ(during->Operation->Tree, "site.sitetree");
  EXPECT_EQ(during->Operation->Phase, "compiling");
  EXPECT_EQ(during->Operation->Total, 1);
  EXPECT_FALSE(during->Present);
  EXPECT_FALSE(e.Site().CompileStatus("site.sitetree").Operation.has_value());

  // The project's compile lock held elsewhere (a compile from the command line).
  ASSERT_TRUE(base::RemoveAll(Home("site")).has_value());
  {
    auto held = base::FileLock::Acquire(Home(".zevarizov/site-compile.lock"));
    ASSERT_TRUE(held.has_value());
    CompileOutcome refused = e.Site().Compile("", "");
    ASSERT_FALSE(refused.status.has_value());
    EXPECT_TRUE(refused.status.error().Is(ErrCompileRunning));
    EXPECT_FALSE(base::Exists(Home("site")));
    EXPECT_FALSE(e.Site().CompileStatus("site.sitetree").Operation.has_value());
  }
  CompileOutcome again = e.Site().Compile("", "");
  EXPECT_TRUE(again.status.has_value());
  EXPECT_TRUE(base::Exists(Home("site/index.html")));
}

TEST_F(SiteEngineTest, CancelledBeforeTheStartCompilesNothing) {
  WriteFile(Home("site.sitetree"), R"({"root":"h","nodes":[{"id":"h","type":"page","title":"H"}]})");
  Engine& e = OpenScanned();
  base::CancelableContext ctx = base::WithCancel(Bg());
  ctx.cancel();
  CompileOutcome got = e.Site().compileContext(ctx.ctx, "", "", nullptr);
  ASSERT_FALSE(got.status.has_value());
  EXPECT_EQ(got.status.error().Message(), "context canceled");
  EXPECT_FALSE(base::Exists(Home("site")));
}

TEST_F(SiteEngineTest, SiteFileStaysInsideExports) {
  WriteFile(Home("site.sitetree"), R"({"root":"h","nodes":[{"id":"h","type":"page","title":"H"}]})");
  WriteFile(Home("notes.txt"), "beside the export");
  Engine& e = OpenScanned();
  ASSERT_TRUE(e.Site().Compile("", "").status.has_value());
  // Links put into an export lead nowhere the project's reads may not go.
  ASSERT_EQ(::symlink("../.zevarizov", Home("site/zl").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.c_str(), Home("site/up").c_str()), 0);
  struct Case {
    std::string path;
    std::string want;  // an error message, or the path inside the project
  } cases[] = {
      {"", "file not found"},
      {"notes.txt", "file not found"},
      {"../x", "path escapes project root"},
      {"site/../../x", "path escapes project root"},
      {"site/index.html", "site/index.html"},
      {"site", "site"},
      {"site\\assets\\default.css", "site/assets/default.css"},
      {"site/zl/config.toml", "path is reserved by zar"},
      {"site/up/x", "path escapes project root"},
  };
  for (const Case& c : cases) {
    auto got = e.Site().SiteFile(c.path);
    if (got) {
      EXPECT_EQ(*got, Home(c.want)) << c.path;
    } else {
      EXPECT_EQ(got.error().Message(), c.want) << c.path;
    }
  }
}

TEST_F(SiteEngineTest, CollectionsByFolderAndStatus) {
  Article("posts/a.article", "Alpha");
  Article("posts/draft.article", "Draft", "draft");
  Article("postscript/c.article", "Gamma");
  Article("top.article", "Top");
  Engine& e = OpenScanned();
  struct Case {
    std::string status;
    std::string folder;
    std::vector<std::string> want;
  } cases[] = {
      {"published", "posts", {"@home/posts/a.article"}},
      {"published", "posts/", {"@home/posts/a.article"}},
      {"", "posts", {"@home/posts/a.article", "@home/posts/draft.article"}},
      {"draft", "", {"@home/posts/draft.article"}},
  };
  for (const Case& c : cases) {
    auto docs = e.Site().collectDocs(Bg(), "article", c.status, c.folder, "", nullptr);
    ASSERT_TRUE(docs.has_value()) << docs.error().Message();
    std::vector<std::string> got = DocPaths(docs);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.status << " " << c.folder;
  }
  auto docs = e.Site().collectDocs(Bg(), "article", "published", "posts", "", nullptr);
  ASSERT_TRUE(docs.has_value() && docs->size() == 1u);
  EXPECT_EQ((*docs)[0].Title, "Alpha");
  EXPECT_NE((*docs)[0].Text.find("Alpha"), std::string::npos) << (*docs)[0].Text;
  ASSERT_TRUE((*docs)[0].Values.contains("status"));
  EXPECT_EQ((*docs)[0].Values.at("status").AsString(), "published");
}

// A collection's folders are made while its documents render: only the items' own, one
// per document with a name, whatever shares a stem or has none.
TEST_F(SiteEngineTest, ACollectionExportHoldsTheFoldersOfItsItemsAlone) {
  Article("posts/a/post.article", "First");
  Article("posts/b/post.article", "Second");
  Article("posts/c/post-2.article", "Third");
  Article("posts/?!.article", "Unnamed");
  Article("posts/draft.article", "Draft", "draft");
  WriteFile(Home("site.sitetree"), R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home"},
    {"id":"blog","type":"collection","parent":"home","title":"Blog",
     "collect":{"folder":"posts","status":"published"}}]})");
  Engine& e = Open();
  CompileOutcome done = e.Site().Compile("", "");
  ASSERT_TRUE(done.status.has_value()) << done.status.error().Message();
  auto folders = base::ReadDirNames(Home("site/blog"));
  ASSERT_TRUE(folders.has_value());
  std::sort(folders->begin(), folders->end());
  EXPECT_EQ(*folders, (std::vector<std::string>{"index.html", "post", "post-2", "post-3"}));
  for (const char* item : {"post", "post-2", "post-3"}) {
    EXPECT_TRUE(base::Lstat(Home("site/blog/" + std::string(item) + "/index.html")).has_value()) << item;
  }
}

TEST_F(SiteEngineTest, LinkCollectionsConsiderEveryLinkFile) {
  // More link files than one listing page holds.
  for (int i = 0; i < 150; ++i) {
    std::string n = std::to_string(1000 + i);
    Article("docs/" + n + ".article", "Doc " + n);
    WriteFile(Home("links/" + n + ".lnk"), LinkBytes("@home/docs/" + n + ".article"));
  }
  WriteFile(Home("links/broken.lnk"), LinkBytes("@home/docs/gone.article"));
  WriteFile(Home("links/folder.lnk"), LinkBytes("@home/docs", "directory"));
  WriteFile(Home("links/plain.txt"), "not a link");
  Article("elsewhere/unlinked.article", "Unlinked");
  Engine& e = OpenScanned();

  std::vector<std::string> warnings;
  auto docs = e.Site().collectDocs(Bg(), "article", "", "links", "links",
                                   [&](std::string_view w) { warnings.emplace_back(w); });
  ASSERT_TRUE(docs.has_value()) << docs.error().Message();
  EXPECT_EQ(docs->size(), 150u);
  std::vector<std::string> paths = DocPaths(docs);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "@home/elsewhere/unlinked.article"), 0);
  EXPECT_EQ(warnings, std::vector<std::string>{"collection links: @home/links/broken.lnk (missing)"});
}

TEST_F(SiteEngineTest, CollectionRefusalsAndUnavailableFolders) {
  WriteFile(Home("afile"), "x");
  std::string ext = Outside("ext");
  AddVolume("ext", ext);
  ASSERT_TRUE(base::RemoveAll(ext).has_value());  // the volume is offline now
  Engine& e = OpenScanned();

  struct Refusal {
    std::string folder;
    std::string source;
    std::string want;
  } refusals[] = {
      {"posts", "feeds", "unknown collection source \"feeds\""},
      {"", "links", "link collection requires a folder"},
      {"afile", "links", "destination is not a directory"},
  };
  for (const Refusal& c : refusals) {
    auto docs = e.Site().collectDocs(Bg(), "article", "", c.folder, c.source, nullptr);
    ASSERT_FALSE(docs.has_value()) << c.want;
    EXPECT_EQ(docs.error().Message(), c.want);
  }

  for (const char* folder : {"missing", "@ext/links", "@nowhere/links"}) {
    std::vector<std::string> warnings;
    auto docs = e.Site().collectDocs(Bg(), "article", "", folder, "links",
                                     [&](std::string_view w) { warnings.emplace_back(w); });
    ASSERT_TRUE(docs.has_value()) << folder << ": " << docs.error().Message();
    EXPECT_TRUE(docs->empty());
    ASSERT_EQ(warnings.size(), 1u) << folder;
    EXPECT_TRUE(warnings[0].starts_with("collection " + std::string(folder) + ": folder unavailable (")) << warnings[0];
  }
}

TEST_F(SiteEngineTest, DocumentThatFailsToRenderKeepsItsExcerpt) {
  WriteFile(Home("m.article"), R"({"title":"Memo","blocks":[{"type":"text","text":"Short memo."}]})");
  Engine& e = OpenScanned();
  // Broken on disk since the scan: the index still lists it, the render fails.
  WriteFile(Home("m.article"), R"({"title":)");
  ASSERT_FALSE(e.Types().TypeRender(Bg(), "article", "m.article", "").has_value());
  auto docs = e.Site().collectDocs(Bg(), "article", "", "", "", nullptr);
  ASSERT_TRUE(docs.has_value()) << docs.error().Message();
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ((*docs)[0].Excerpt, "Short memo.");
  EXPECT_EQ((*docs)[0].Text, "Short memo.");
}

}  // namespace
}  // namespace zar::app::testing
