#include "files/scanner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "base/oserror.h"
#include "files/pipeline.h"
#include "files/store.h"
#include "store_fixture.h"

namespace zar::files {
namespace {

using testing::StoreTest;

// Counts its runs; heavy for files ending in ".hv"; fails on files named "boom*".
class ProbeInspector final : public Inspector, public HeavyInspector {
 public:
  Status Inspect(FileContext& ctx, Record& rec) const override {
    runs++;
    if (ctx.FileName().starts_with("boom")) return Fail(Error("kaput"));
    if (ctx.FileName().starts_with("gone")) return Fail(base::OsErr("open", ctx.AbsPath, ENOENT));
    if (ctx.FileName().ends_with(".hv")) rec.Width = 7;
    return {};
  }
  std::string_view Name() const override { return "probe"; }
  bool Supports(FileContext&) const override { return true; }
  bool Heavy(FileContext& ctx) const override { return ctx.FileName().ends_with(".hv"); }
  mutable std::atomic<int> runs{0};
};

class ScanTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    root_ = Path("vol");
    Mkdir("vol");
    probe_ = std::make_shared<ProbeInspector>();
  }
  void Put(std::string_view rel, std::string_view data = "hello\n") { Write(std::string("vol/") + std::string(rel), data); }
  std::unique_ptr<Scanner> Make() {
    auto s = std::make_unique<Scanner>();
    s->Root = root_;
    s->Config.Ignore = {".zevarizov/**", ".git/**", ".vscode/**", "node_modules/**"};
    s->Inspectors = BuildInspectorChain({probe_});
    s->Workers = 2;
    s->Progress = [this](const ScanProgress& p) {
      std::lock_guard lock(mu_);
      phases_.push_back(p.Phase);
    };
    return s;
  }
  static std::vector<std::string> Paths(const std::vector<Record>& recs) {
    std::vector<std::string> out;
    for (const auto& r : recs) out.push_back(r.Path);
    return out;
  }
  std::vector<std::string> Phases() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& p : phases_) {
      if (out.empty() || out.back() != p) out.push_back(p);
    }
    phases_.clear();
    return out;
  }

  std::string root_;
  std::shared_ptr<ProbeInspector> probe_;
  std::mutex mu_;
  std::vector<std::string> phases_;
};

TEST_F(ScanTest, ScanThenUnchangedRescanThenRemoval) {
  Put("a.txt");
  Put("sub/b.md", "# title\n");
  Put("node_modules/x.js");
  Put("web/node_modules/y.js");
  Put(".git/config");
  Put(".env");
  Put("_zar/extensions/e.js");
  auto s = Make();
  ScanResult r = s->Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
  EXPECT_EQ(Paths(r.Records), (std::vector<std::string>{"@home/a.txt", "@home/sub/b.md", "@home/web/node_modules/y.js"}));
  EXPECT_EQ(r.Totals.Files, 3);
  EXPECT_EQ(r.Totals.Inspected, 3);
  EXPECT_EQ(r.Totals.Directories, 4);  // _zar, sub, web, web/node_modules
  EXPECT_EQ(Phases(), (std::vector<std::string>{"count", "inspect", "write", "done"}));
  EXPECT_EQ(r.Records[0].Kind, "text");
  EXPECT_TRUE(r.Records[0].HeavyDone);
  EXPECT_EQ(Int("SELECT count(*) FROM files"), 3);
  auto meta = store_->MetaVolume("home");
  ASSERT_TRUE(meta.has_value() && meta->has_value());
  EXPECT_EQ((*meta)->Files, 3);
  EXPECT_EQ((*meta)->Root, root_);

  // Nothing changed: no inspector runs (no file opened), every file is skipped.
  const int runs = probe_->runs;
  auto again = Make();
  ScanResult r2 = again->Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(r2.Err.has_value()) << r2.Err.error().Message();
  EXPECT_EQ(probe_->runs, runs);
  EXPECT_EQ(r2.Totals.Inspected, 0);
  EXPECT_EQ(r2.Totals.Skipped, 3);
  EXPECT_EQ(Paths(r2.Records), Paths(r.Records));
  EXPECT_EQ(r2.Records[0].FirstSeen, r.Records[0].FirstSeen);
  EXPECT_EQ(Phases(), (std::vector<std::string>{"count", "write", "done"}));

  ASSERT_EQ(::unlink((root_ + "/a.txt").c_str()), 0);
  Put("sub/b.md", "# a longer title\n");
  ScanResult r3 = Make()->Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(r3.Err.has_value());
  EXPECT_EQ(r3.Totals.Removed, 1);
  EXPECT_EQ(r3.Totals.Inspected, 1);
  EXPECT_EQ(r3.Totals.Skipped, 1);
  EXPECT_EQ(Int("SELECT count(*) FROM files"), 2);
}

// The walk meets "a/x.txt" before "a-b.txt" and "a.hv"; the records still come back in
// path order, and an unchanged rescan hands back exactly the stored rows.
TEST_F(ScanTest, RecordsInPathOrderAndRescanReturnsStoredRows) {
  Put("a/x.txt");
  Put("a-b.txt");
  Put("a.hv");
  const std::vector<std::string> want{"@home/a-b.txt", "@home/a.hv", "@home/a/x.txt"};
  ScanResult r = Make()->Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
  EXPECT_EQ(Paths(r.Records), want);

  const int runs = probe_->runs;
  ScanResult r2 = Make()->Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(r2.Err.has_value()) << r2.Err.error().Message();
  EXPECT_EQ(probe_->runs, runs);
  EXPECT_EQ(r2.Totals.Skipped, 3);
  EXPECT_EQ(Paths(r2.Records), want);
  auto stored = store_->AllVolume("home");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(r2.Records, *stored);
  EXPECT_EQ(r2.Records[1].Width, 7);  // the heavy file's row, kept whole
}

TEST_F(ScanTest, OwnStateFolderNeverIndexedEvenWithEmptyIgnore) {
  Put(".zevarizov/users.json", "{}");
  Put(".zevarizov/session.key", "secret");
  Put(".git/config");
  Put("node_modules/x.js");
  auto s = Make();
  s->Config.Ignore = {};
  s->Config.Hidden = true;
  ScanResult r = s->Scan(base::Context::Background(), nullptr);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(Paths(r.Records), (std::vector<std::string>{"@home/.git/config", "@home/node_modules/x.js"}));
  EXPECT_TRUE(SkipWatch(".zevarizov/users.json", s->Config));
  auto dirs = CollectDirs(root_, s->Config);
  ASSERT_TRUE(dirs.has_value());
  EXPECT_EQ(*dirs, (std::set<std::string>{".git", "node_modules"}));
}

TEST_F(ScanTest, HeavyPassReplacesLightRecord) {
  Put("clip.hv");
  Put("plain.txt");
  std::vector<ScanProgress> media;
  auto s = Make();
  s->Progress = [&](const ScanProgress& p) {
    if (p.Phase == "media") media.push_back(p);
  };
  std::vector<std::string> warmed;
  s->OnMedia = [&](const base::Context&, const std::string& path) { warmed.push_back(path); };
  ScanResult r = s->Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
  ASSERT_EQ(r.Records.size(), 2u);
  EXPECT_EQ(r.Totals.Inspected, 2);
  EXPECT_TRUE(r.Records[0].HeavyDone);
  EXPECT_EQ(r.Records[0].Width, 7);
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[0].Total, 1);
  EXPECT_EQ(media[1].Files, 1);
  EXPECT_EQ(warmed, (std::vector<std::string>{"@home/clip.hv"}));
  auto row = store_->GetVolume("home", "@home/clip.hv");
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_TRUE((*row)->HeavyDone);
}

TEST_F(ScanTest, InspectorErrorEndsScanWithContext) {
  Put("boom.txt");
  ScanResult r = Make()->Scan(base::Context::Background(), store_.get());
  ASSERT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Err.error().Message(), "probe: boom.txt: kaput");
  EXPECT_TRUE(r.Records.empty());
}

TEST_F(ScanTest, UnreadableFileIsCountedAndScanGoesOn) {
  Put("gone.txt");
  Put("ok.txt");
  std::vector<std::string> told;
  auto s = Make();
  s->OnFileError = [&](const std::string& rel, const Error&) { told.push_back(rel); };
  ScanResult r = s->Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
  EXPECT_EQ(r.Totals.Errors, 1);
  EXPECT_EQ(told, (std::vector<std::string>{"gone.txt"}));
  EXPECT_EQ(Paths(r.Records), (std::vector<std::string>{"@home/ok.txt"}));
}

TEST_F(ScanTest, UnlistableFolderKeepsItsRows) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  Put("locked/a.txt");
  Put("b.txt");
  ASSERT_TRUE(Make()->Scan(base::Context::Background(), store_.get()).Err.has_value());
  ASSERT_EQ(::chmod((root_ + "/locked").c_str(), 0), 0);
  ScanResult r = Make()->Scan(base::Context::Background(), store_.get());
  ::chmod((root_ + "/locked").c_str(), 0755);
  ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
  EXPECT_EQ(r.Totals.Removed, 0);
  EXPECT_GE(r.Totals.Errors, 1);
  EXPECT_EQ(Int("SELECT count(*) FROM files"), 2);
}

TEST_F(ScanTest, BatchesOf500) {
  // Plain writes: the fixture's atomic writer syncs every file, far too slow here.
  for (int i = 0; i < 1001; i++) std::ofstream(root_ + "/f" + std::to_string(i)) << i;
  auto s = Make();
  s->Inspectors = BuildInspectorChain();
  s->Inspectors.resize(2);  // basic and extension: enough for the batching
  int commits = 0;
  s->OnCommit = [&] { commits++; };
  ScanResult r = s->Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(commits, 3);
  EXPECT_EQ(Int("SELECT count(*) FROM files"), 1001);
}

TEST_F(ScanTest, CancelledScanFails) {
  Put("a.txt");
  base::CancelableContext c = base::WithCancel(base::Context::Background());
  c.cancel();
  ScanResult r = Make()->Scan(c.ctx, store_.get());
  ASSERT_FALSE(r.Err.has_value());
  EXPECT_TRUE(r.Err.error().Is(base::ErrCanceled));
  EXPECT_EQ(Int("SELECT count(*) FROM files"), 0);
}

TEST_F(ScanTest, ForeignStateFolderReportedOncePerWalk) {
  Put(".zevarizov/x");
  Put("a.txt");
  auto s = Make();
  s->Volume = "ext";
  s->Config.Hidden = true;
  s->Config.Ignore = {};
  int told = 0;
  s->OnForeignZevarizov = [&] { told++; };
  ScanResult r = s->Scan(base::Context::Background(), nullptr);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(told, 2);
  EXPECT_EQ(Paths(r.Records), (std::vector<std::string>{"@ext/a.txt"}));
}

TEST_F(ScanTest, TypedDocumentsAndDirs) {
  Put("a.ARTICLE", "x");
  Put("d/n.note", "x");
  Put("c.txt");
  auto s = Make();
  std::vector<std::string> docs;
  std::set<std::string> dirs;
  s->OnDocs = [&](const base::Context&, const std::vector<std::string>& d, const ScanReportFunc&) -> Status {
    docs = d;
    return {};
  };
  s->OnDirs = [&](const std::set<std::string>& d) { dirs = d; };
  ASSERT_TRUE(s->Scan(base::Context::Background(), nullptr).Err.has_value());
  EXPECT_EQ(docs, (std::vector<std::string>{"a.ARTICLE", "d/n.note"}));
  EXPECT_EQ(dirs, (std::set<std::string>{"d"}));
  s->OnDocs = [](const base::Context&, const std::vector<std::string>&, const ScanReportFunc&) -> Status {
    return Fail(Error("no docs"));
  };
  EXPECT_EQ(s->Scan(base::Context::Background(), nullptr).Err.error().Message(), "no docs");
}

TEST_F(ScanTest, InspectOne) {
  Put("a.txt");
  Mkdir("vol/dir");
  Symlink("missing-target", "vol/broken");
  auto s = Make();
  s->Config.FollowSymlinks = true;
  auto rec = s->InspectOne("a.txt");
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->Path, "@home/a.txt");
  EXPECT_EQ(rec->Size, 6);
  EXPECT_EQ(s->InspectOne("").error().Message(), "empty path");
  EXPECT_EQ(s->InspectOne("../x").error().Message(), "path escapes project");
  EXPECT_EQ(s->InspectOne("dir").error().Message(), "is a directory");
  EXPECT_TRUE(s->InspectOne("nope").error().Is(base::ErrNotExist));
  auto link = s->InspectOne("broken");
  ASSERT_TRUE(link.has_value()) << link.error().Message();
  EXPECT_TRUE(link->Symlink);
  EXPECT_EQ(link->Kind, "unknown");
}

TEST(ScanRulesTest, WorkersSkipWatchAndExtensionSources) {
  Scanner s;
  s.Workers = 2;
  EXPECT_EQ(s.workers(), 2);
  EXPECT_EQ(s.mediaWorkers(), 2);
  s.Workers = 16;
  EXPECT_EQ(s.workers(), 16);
  EXPECT_EQ(s.mediaWorkers(), 4);
  s.Workers = 0;
  EXPECT_GE(s.workers(), 1);
  EXPECT_LE(s.workers(), 8);

  config::Scan cfg;
  cfg.Ignore = {"node_modules/**"};
  EXPECT_TRUE(SkipWatch("", cfg));
  EXPECT_TRUE(SkipWatch("node_modules/a", cfg));
  EXPECT_TRUE(SkipWatch("_zar\\extensions\\x.js", cfg));
  EXPECT_TRUE(SkipWatch("a/.env", cfg));
  EXPECT_FALSE(SkipWatch(".git/x", cfg));  // only the last segment is looked at
  EXPECT_FALSE(SkipWatch("a/b.txt", cfg));
  cfg.Hidden = true;
  EXPECT_FALSE(SkipWatch("a/.env", cfg));
  EXPECT_TRUE(IsExtensionSourcePath("_zar/extensions"));
  EXPECT_FALSE(IsExtensionSourcePath("_zar/extensionsx"));
}

TEST(ScanReporterTest, ThrottlesWithinPhase) {
  std::vector<ScanProgress> got;
  scan::Reporter rep([&](const ScanProgress& p) { got.push_back(p); }, std::chrono::steady_clock::now());
  rep.Report({.Phase = "count", .Files = 1}, false);
  rep.Report({.Phase = "count", .Files = 2}, false);  // dropped: too soon
  rep.Report({.Phase = "count", .Files = 3}, true);
  rep.Report({.Phase = "inspect", .Files = 1}, false);  // a new phase always goes out
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].Files, 3);
  EXPECT_EQ(got[2].Phase, "inspect");
  EXPECT_GE(got[2].Elapsed, got[2].PhaseElapsed);
}

}  // namespace
}  // namespace zar::files
