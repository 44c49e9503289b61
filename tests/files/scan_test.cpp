#include "files/scan/scanner.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "../support/crash_child.h"
#include "../support/unprivileged.h"
#include "base/oserror.h"
#include "files/scan/pipeline.h"
#include "files/index/store.h"
#include "files/index/textindex.h"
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

// Heavy for files ending in ".hv", with a warm-up that counts how often it ran.
class WarmingInspector final : public Inspector, public HeavyInspector {
 public:
  Status Inspect(FileContext&, Record&) const override { return {}; }
  std::string_view Name() const override { return "warming"; }
  bool Supports(FileContext&) const override { return true; }
  bool Heavy(FileContext& ctx) const override { return ctx.FileName().ends_with(".hv"); }
  std::function<void()> Warmup(FileContext&) const override {
    return [this] { warmups++; };
  }
  mutable std::atomic<int> warmups{0};
};

// Calls back on every file it inspects; stateless otherwise.
class CallbackInspector final : public Inspector {
 public:
  explicit CallbackInspector(std::function<void()> fn) : fn_(std::move(fn)) {}
  Status Inspect(FileContext&, Record&) const override {
    fn_();
    return {};
  }
  std::string_view Name() const override { return "callback"; }
  bool Supports(FileContext&) const override { return true; }

 private:
  std::function<void()> fn_;
};

// Removes a chain of depth folders named name below root, bottom first, through
// descriptors: its paths are too long for the calls that take one.
void RemoveChain(const std::string& root, const char* name, int depth) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; i++) {
    int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  for (int i = 0; i < depth; i++) {
    auto names = base::ReadDirNames("/proc/self/fd/" + std::to_string(fd));
    ASSERT_TRUE(names.has_value());
    for (const std::string& n : *names) {
      if (n == name) continue;
      ASSERT_EQ(::unlinkat(fd, n.c_str(), 0), 0) << n;
    }
    int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(up, 0);
    fd = up;
    ASSERT_EQ(::unlinkat(fd, name, AT_REMOVEDIR), 0) << i;
  }
  ::close(fd);
}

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
    s->KeepRecords = true;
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

// Once a scan tells that it knows the rows it removes, a row another writer adds for a
// path its walk never met stays, while stored rows of paths the walk no longer meets
// still go: in a scan that inspects a changed file and in one that finds nothing changed.
TEST_F(ScanTest, RowsAddedOnceTheScanListedItsRemovalsStay) {
  Put("a.txt");
  Put("gone.txt");
  ASSERT_TRUE(Make()->Scan(base::Context::Background(), store_.get()).Err.has_value());
  ASSERT_EQ(::unlink((root_ + "/gone.txt").c_str()), 0);
  Put("a.txt", "changed\n");
  auto scanAdding = [&](const char* added) {
    auto s = Make();
    int told = 0;
    s->OnListed = [&] {
      ++told;
      EXPECT_TRUE(store_->Upsert(Rec(added)).has_value());
    };
    ScanResult r = s->Scan(base::Context::Background(), store_.get());
    ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
    EXPECT_EQ(told, 1);
  };
  scanAdding("@home/z/added.html");  // a.txt inspected again, gone.txt removed
  EXPECT_EQ(Texts("SELECT path FROM files ORDER BY path"),
            (std::vector<std::string>{"@home/a.txt", "@home/z/added.html"}));
  scanAdding("@home/z/second.html");  // nothing changed; the row added last time goes
  EXPECT_EQ(Texts("SELECT path FROM files ORDER BY path"),
            (std::vector<std::string>{"@home/a.txt", "@home/z/second.html"}));
}

// Without KeepRecords a scan hands back counts only; the rows it wrote are the same,
// a changed file keeps its first-seen time, and an unfinished heavy pass still starts
// from the whole stored row.
TEST_F(ScanTest, CountsOnlyUnlessRecordsAreKept) {
  Put("a.txt");
  Put("b.hv");
  Put("c/d.txt");
  auto s = Make();
  s->KeepRecords = false;
  ScanResult r = s->Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
  EXPECT_TRUE(r.Records.empty());
  EXPECT_EQ(r.Totals.Files, 3);
  EXPECT_EQ(r.Totals.Inspected, 3);  // the heavy file counted once
  auto first = store_->AllVolume("home");
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[1].Width, 7);
  EXPECT_TRUE((*first)[1].HeavyDone);

  // An interrupted heavy pass: the row says its heavy work is not done.
  ASSERT_TRUE(store_->write([](base::sqlite::Conn& tx) {
    return tx.Run("UPDATE files SET heavy = 0, width = 0 WHERE path = '@home/b.hv'");
  }).has_value());
  Put("a.txt", "changed and longer\n");
  auto again = Make();
  again->KeepRecords = false;
  ScanResult r2 = again->Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(r2.Err.has_value()) << r2.Err.error().Message();
  EXPECT_TRUE(r2.Records.empty());
  EXPECT_EQ(r2.Totals.Files, 3);
  EXPECT_EQ(r2.Totals.Inspected, 2);
  EXPECT_EQ(r2.Totals.Skipped, 1);
  auto second = store_->AllVolume("home");
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 3u);
  EXPECT_EQ((*second)[0].FirstSeen, (*first)[0].FirstSeen);
  EXPECT_EQ((*second)[0].Size, 19);
  EXPECT_EQ((*second)[1].Width, 7);
  EXPECT_TRUE((*second)[1].HeavyDone);
  EXPECT_EQ((*second)[2], (*first)[2]);

  // Nothing changed but a removal: settled by the counting walk alone.
  ASSERT_EQ(::unlink((root_ + "/c/d.txt").c_str()), 0);
  const int runs = probe_->runs;
  (void)Phases();
  auto third = Make();
  third->KeepRecords = false;
  ScanResult r3 = third->Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(r3.Err.has_value()) << r3.Err.error().Message();
  EXPECT_EQ(probe_->runs, runs);
  EXPECT_EQ(r3.Totals.Files, 2);
  EXPECT_EQ(r3.Totals.Inspected, 0);
  EXPECT_EQ(r3.Totals.Skipped, 2);
  EXPECT_EQ(r3.Totals.Removed, 1);
  EXPECT_EQ(Phases(), (std::vector<std::string>{"count", "write", "done"}));
  auto after = store_->AllVolume("home");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, (std::vector<Record>{(*second)[0], (*second)[1]}));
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

// The plugin step sees every record of a scan: after a first scan the inspected ones
// (without their index text, like the stored rows), after an unchanged rescan, which
// the counting walk settles alone, the stored rows. With no inspector to run the rows
// are not read, the hook is not called and no plugin phase is reported, so a progress
// display shows no step that does nothing.
TEST_F(ScanTest, PluginStepSeesEveryRecordOnlyWhenAnInspectorWantsThem) {
  Put("a.txt", "alpha words\n");
  Put("b.hv");
  Put("c/d.txt");
  std::vector<std::vector<Record>> calls;
  std::vector<ScanProgress> reports;
  int asked = 0;
  bool want = true;
  auto scan = [&] {
    auto s = Make();
    s->KeepRecords = false;
    s->OnPluginInspectors = [&](const base::Context&, const std::vector<Record>& recs) { calls.push_back(recs); };
    s->PluginInspectorsWanted = [&] {
      asked++;
      return want;
    };
    s->Progress = [&](const ScanProgress& p) {
      if (p.Phase == "plugins") reports.push_back(p);
    };
    ScanResult r = s->Scan(base::Context::Background(), store_.get());
    ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
  };
  auto totals = [&] {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const ScanProgress& p : reports) out.emplace_back(p.Files, p.Total);
    reports.clear();
    return out;
  };
  const std::vector<std::pair<int64_t, int64_t>> three{{0, 3}, {3, 3}};

  scan();
  ASSERT_EQ(calls.size(), 1u);
  std::map<std::string, Record> first;
  for (const Record& rec : calls[0]) first.emplace(rec.Path, rec);
  ASSERT_EQ(calls[0].size(), 3u);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(first.contains("@home/a.txt") && first.contains("@home/c/d.txt"));
  EXPECT_EQ(first["@home/b.hv"].Width, 7);  // the heavy record replaced the light one
  for (const Record& rec : calls[0]) EXPECT_EQ(rec.IndexText, "") << rec.Path;
  EXPECT_EQ(Int("SELECT count(*) FROM files_fts WHERE files_fts MATCH 'alpha'"), 1);
  EXPECT_EQ(totals(), three);
  {
    // The inspected records reach the hook as the rows their writes left, not as
    // copies the scan held for every file while it ran.
    auto written = store_->AllVolume("home");
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(calls[0], *written);
  }

  const int runs = probe_->runs;
  scan();
  EXPECT_EQ(probe_->runs, runs);
  ASSERT_EQ(calls.size(), 2u);
  auto stored = store_->AllVolume("home");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(calls[1], *stored);
  EXPECT_EQ(totals(), three);

  want = false;
  scan();  // unchanged
  Put("c/d.txt", "changed and longer\n");
  scan();
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_TRUE(totals().empty());
  EXPECT_EQ(asked, 4);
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

// What a writer killed mid-write leaves, and a site compile's folders while it swaps
// outputs: never indexed, with hidden files on, while ordinary dot-files are.
TEST_F(ScanTest, WriterTemporariesAndCompileFoldersAreNeverIndexed) {
  Put("doc.md", "new");
  Put(".doc.md.0123456789abcdef.tmp", "half");   // a save's temporary
  Put("pic/.p.png.fedcba9876543210.tmp", "x");   // a conversion's
  Put("l/.zar-link-a1B2c3", "x");                // a link rewrite's
  Put("_zar/.icon.svg.new-00112233445566aa", "x");  // a new interface file's
  Put(".site.zar-stage-1234/index.html", "x");
  Put(".site.zar-backup-99/index.html", "x");
  Put(".env", "x");
  Put(".gitignore", "x");
  Put("n/.notes.tmp", "x");
  Put("n/.a.b.0123456789ABCDEF.tmp", "x");  // not the writers' lower-case suffix
  auto s = Make();
  s->Config.Hidden = true;
  ScanResult r = s->Scan(base::Context::Background(), nullptr);
  ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
  EXPECT_EQ(Paths(r.Records), (std::vector<std::string>{"@home/.env", "@home/.gitignore", "@home/doc.md",
                                                        "@home/n/.a.b.0123456789ABCDEF.tmp", "@home/n/.notes.tmp"}));
  auto dirs = CollectDirs(root_, s->Config);
  ASSERT_TRUE(dirs.has_value());
  EXPECT_EQ(*dirs, (std::set<std::string>{"_zar", "l", "n", "pic"}));
  for (const char* rel : {".doc.md.0123456789abcdef.tmp", "l/.zar-link-a1B2c3", ".site.zar-stage-1234",
                          ".site.zar-stage-1234/index.html", "a/.site.zar-backup-5/x/y.css"}) {
    EXPECT_TRUE(SkipWatch(rel, s->Config)) << rel;
  }
  EXPECT_FALSE(SkipWatch(".env", s->Config));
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

TEST_F(ScanTest, HeavyWarmupRunsOncePerScanForInspectedFilesOnly) {
  Put("a.hv");
  Put("b.hv");
  Put("plain.txt");
  auto warming = std::make_shared<WarmingInspector>();
  auto scan = [&] {
    auto s = Make();
    s->Inspectors = BuildInspectorChain({warming});
    ScanResult r = s->Scan(base::Context::Background(), store_.get());
    ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
  };  // the scanner waits for its warm-up when it goes
  scan();
  EXPECT_EQ(warming->warmups.load(), 1);
  scan();  // nothing changed: no file is inspected, nothing is warmed
  EXPECT_EQ(warming->warmups.load(), 1);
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
  Put("locked/a.txt");
  Put("b.txt");
  ASSERT_TRUE(Make()->Scan(base::Context::Background(), store_.get()).Err.has_value());
  ASSERT_EQ(::chmod((root_ + "/locked").c_str(), 0), 0);
  zar::testing::GiveToNobody(Path(""));
  zar::testing::ProbeResult probe = zar::testing::RunAsNobody([&](std::string& text) {
    auto store = Store::Open(db_);
    if (!store) {
      text = store.error().Message();
      return 1;
    }
    ScanResult r = Make()->Scan(base::Context::Background(), store->get());
    if (!r.Err) {
      text = r.Err.error().Message();
      return 1;
    }
    text = "removed " + std::to_string(r.Totals.Removed) + ", errors " + std::to_string(r.Totals.Errors);
    for (const ScanFileError& e : r.Totals.FirstErrors) text += "\n" + e.Rel + ": " + e.Cause;
    return 0;
  });
  ::chmod((root_ + "/locked").c_str(), 0755);
  ASSERT_EQ(probe.code, 0) << probe.text;
  EXPECT_EQ(probe.text, "removed 0, errors 1\nlocked: open " + root_ + "/locked: permission denied");
  EXPECT_EQ(Int("SELECT count(*) FROM files"), 2);
}

// The scan's walk lists folders on threads of its own ahead of the scan. Over a tree
// wide enough for them, with more entries than they may list ahead, names whose order
// differs from their paths' ("a", "a-b", "a.txt"), hidden and ignored entries and a
// folder nobody may list, it meets exactly what the tree walk meets, in its order and
// with each file's own facts; so it does with no thread to be had. The visitor's failure
// ends it where it fails. A folder removed
// while the walk runs, ahead of it, changes nothing else: below it the walk meets what
// was there or the failure to open what is gone.
TEST_F(ScanTest, WalkOnListingThreadsMeetsWhatTheTreeWalkMeets) {
  for (int d = 0; d < 36; d++) {
    const std::string dir = "d" + std::string(d < 10 ? "0" : "") + std::to_string(d);
    for (int sub = 0; sub < 4; sub++) {
      const std::string folder = root_ + "/" + dir + "/s" + std::to_string(sub);
      std::filesystem::create_directories(folder);
      // Plain writes: the fixture's atomic writer syncs every file, far too slow here.
      for (int f = 0; f < 60; f++) std::ofstream(folder + "/f" + std::to_string(f) + ".txt") << std::string(f, 'x');
    }
  }
  for (const char* rel : {"a/b/c.txt", "a-b/x.txt", "a.txt", "a/b.txt", ".hidden/h.txt", "node_modules/m.js",
                          "locked/inner/l.txt", "top.txt"}) {
    Put(rel);
  }
  ASSERT_EQ(::chmod((root_ + "/locked").c_str(), 0), 0);
  zar::testing::GiveToNobody(Path(""));
  const std::string root = root_;
  zar::testing::ProbeResult probe = zar::testing::RunAsNobody([&](std::string& text) {
    // What the tree walk meets, with the scan's own rules for this tree spelled out.
    std::vector<std::string> want;
    WalkTree(root, [&](const std::string& path, const TreeEntry& entry, const Error* err) {
      if (path == root) return base::WalkAction::Continue;
      const std::string rel = path.substr(root.size() + 1);
      if (err) {
        want.push_back("!" + rel + ": " + err->Message());
        return base::WalkAction::Continue;
      }
      const base::WalkAction skip = entry.entry.IsDir() ? base::WalkAction::SkipDir : base::WalkAction::Continue;
      if (entry.entry.name[0] == '.' || rel == "node_modules") return skip;
      Result<base::FileInfo> info = entry.Lstat(path);
      want.push_back(rel + (entry.entry.IsDir() ? "/" : " " + (info ? std::to_string(info->size) : "?")));
      return base::WalkAction::Continue;
    });
    auto s = Make();
    auto walk = [&](const std::function<Status(const std::string&)>& met) {
      std::vector<std::string> got;
      Status st = scan::Walk(
          base::Context::Background(), *s,
          [&](const std::string& rel, const std::string& abs, const TreeEntry& entry) -> Status {
            if (abs != root + "/" + rel) return Fail("path " + abs + " of " + rel);
            Result<base::FileInfo> info = entry.Lstat(abs);
            got.push_back(rel + (entry.entry.IsDir() ? "/" : " " + (info ? std::to_string(info->size) : "?")));
            return met ? met(rel) : Status{};
          },
          [&](const std::string& rel, const Error& err) { got.push_back("!" + rel + ": " + err.Message()); });
      if (!st) got.push_back("failed: " + st.error().Message());
      return got;
    };
    auto differs = [](const std::vector<std::string>& a, const std::vector<std::string>& b) -> std::string {
      for (size_t i = 0; i < std::max(a.size(), b.size()); i++) {
        const std::string x = i < a.size() ? a[i] : "(none)", y = i < b.size() ? b[i] : "(none)";
        if (x != y) return "at " + std::to_string(i) + ": " + x + " against " + y;
      }
      return {};
    };
    if (want.size() <= 8192 || std::find(want.begin(), want.end(), "!locked: open " + root + "/locked: permission denied") == want.end()) {
      text = "fixture: " + std::to_string(want.size()) + " entries";
      return 1;
    }
    if (std::string d = differs(walk(nullptr), want); !d.empty()) {
      text = "threads: " + d;
      return 1;
    }
    // The visitor's failure ends the walk right there, the listers well ahead of it.
    std::vector<std::string> head(want.begin(), std::find(want.begin(), want.end(), "d01/s2/f7.txt 7") + 1);
    head.push_back("failed: enough");
    auto fails = [](const std::string& rel) -> Status {
      if (rel == "d01/s2/f7.txt") return Fail("enough");
      return {};
    };
    if (std::string d = differs(walk(fails), head); !d.empty()) {
      text = "stopped: " + d;
      return 1;
    }
    // A folder ahead of the walk removed once it meets an early file.
    const std::string gone = "d30";
    std::vector<std::string> got = walk([&](const std::string& rel) {
      if (rel == "d02/s1/f3.txt") std::filesystem::remove_all(root + "/" + gone);
      return Status{};
    });
    auto below = [&](const std::string& e) {
      const std::string_view v = e[0] == '!' ? std::string_view(e).substr(1) : std::string_view(e);
      return v.starts_with(gone + "/") || v.starts_with(gone + ":");
    };
    std::vector<std::string> rest_got, rest_want;
    std::copy_if(got.begin(), got.end(), std::back_inserter(rest_got), [&](const std::string& e) { return !below(e); });
    std::copy_if(want.begin(), want.end(), std::back_inserter(rest_want), [&](const std::string& e) { return !below(e); });
    if (std::string d = differs(rest_got, rest_want); !d.empty()) {
      text = "removed, elsewhere: " + d;
      return 1;
    }
    size_t at = 0;  // where the last entry below the removed folder stood in want
    for (const std::string& e : got) {
      if (!below(e)) continue;
      if (e[0] == '!') {
        if (e.find(": no such file or directory") == std::string::npos) {
          text = "removed, failure: " + e;
          return 1;
        }
        continue;
      }
      const std::string name = e.substr(0, e.find(' '));
      auto it = std::find_if(want.begin() + static_cast<std::ptrdiff_t>(at), want.end(), [&](const std::string& w) {
        return w == e || (e.ends_with(" ?") && w.substr(0, w.find(' ')) == name);
      });
      if (it == want.end()) {
        text = "removed, met out of order or unknown: " + e;
        return 1;
      }
      at = static_cast<size_t>(it - want.begin()) + 1;
    }
    // The system refuses every thread from here on: the scan's thread lists every folder.
    struct rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) {
      text = "setrlimit failed";
      return 1;
    }
    // The removed folder is gone from the tree by now.
    if (std::string d = differs(walk(nullptr), rest_want); !d.empty()) {
      text = "no thread: " + d;
      return 1;
    }
    return 0;
  });
  ::chmod((root_ + "/locked").c_str(), 0755);
  ASSERT_EQ(probe.code, 0) << probe.text;
}

// A chain of folders whose paths outgrow PATH_MAX is walked to its end, and the files
// down there are inspected like any other.
TEST_F(ScanTest, TreeDeeperThanPathMaxIsScannedWhole) {
  constexpr int kDepth = 2500;  // 2 bytes a level: about 5,000 bytes of path at the bottom
  Put("top.txt");
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string rel;
  for (int i = 0; i < kDepth; i++) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
    rel += rel.empty() ? "d" : "/d";
    if (i == 1000 || i == kDepth - 1) {
      int f = ::openat(fd, "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(f, 0);
      ASSERT_EQ(::write(f, "deep\n", 5), 5);
      ::close(f);
    }
  }
  ::close(fd);
  auto s = Make();
  s->Inspectors = BuildInspectorChain();
  ScanResult r = s->Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
  EXPECT_EQ(r.Totals.Errors, 0) << (r.Totals.FirstErrors.empty() ? "" : r.Totals.FirstErrors[0].Cause.substr(0, 200));
  EXPECT_EQ(r.Totals.Directories, kDepth);
  ASSERT_EQ(r.Records.size(), 3u);
  const Record& bottom = r.Records.front();  // "d/d/..." sorts before "d/deep.txt"
  EXPECT_EQ(bottom.Path, "@home/" + rel + "/deep.txt");
  EXPECT_EQ(bottom.Size, 5);
  EXPECT_EQ(bottom.Hash, HashBytes("deep\n"));
  EXPECT_EQ(bottom.IndexText, "deep\n");
  auto dirs = CollectDirs(root_, s->Config);
  ASSERT_TRUE(dirs.has_value()) << dirs.error().Message().substr(0, 200);
  EXPECT_EQ(dirs->size(), static_cast<size_t>(kDepth));
  RemoveChain(root_, "d", kDepth);
}

// A followed link is read only when it leads into one of the project's volumes (and
// not into the home volume's own state folder); any other is recorded as a link.
TEST_F(ScanTest, FollowedLinksStayInsideTheVolumes) {
  Write("outside/secret.txt", "topsecret\n");
  Write("ext/shared.txt", "shared words\n");
  Put("real.txt", "real words\n");
  Put(".zevarizov/users.json", "{}");
  Symlink(Path("outside/secret.txt"), "vol/shadow.txt");
  Symlink("real.txt", "vol/inside.txt");
  Symlink(Path("ext/shared.txt"), "vol/other.txt");
  Symlink(".zevarizov/users.json", "vol/state.txt");
  auto s = Make();
  s->Inspectors = BuildInspectorChain();
  s->Config.FollowSymlinks = true;
  s->Volumes = {{"home", root_}, {"ext", Path("ext")}};
  ScanResult r = s->Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
  std::map<std::string, Record> by_path;
  for (const Record& rec : r.Records) by_path[rec.Path] = rec;
  struct Case {
    std::string path;
    bool followed;
  } cases[] = {{"@home/shadow.txt", false}, {"@home/state.txt", false}, {"@home/inside.txt", true},
               {"@home/other.txt", true}};
  for (const Case& c : cases) {
    ASSERT_TRUE(by_path.contains(c.path)) << c.path;
    const Record& rec = by_path[c.path];
    EXPECT_EQ(rec.Symlink, !c.followed) << c.path;
    EXPECT_EQ(rec.Hash.empty(), !c.followed) << c.path;
    EXPECT_EQ(rec.IndexText.find("topsecret"), std::string::npos) << c.path;
    auto one = s->InspectOne(c.path.substr(6));
    ASSERT_TRUE(one.has_value()) << one.error().Message();
    EXPECT_EQ(one->Symlink, !c.followed) << c.path;
  }
  EXPECT_EQ(by_path["@home/inside.txt"].IndexText, "real words\n");
}

// However many workers the settings ask for, a scan starts no more threads than it
// has files to inspect.
TEST_F(ScanTest, WorkersBoundedByFiles) {
  Put("a.txt");
  Put("b.txt");
  Put("c.txt");
  auto threads = [] {
    auto names = base::ReadDirNames("/proc/self/task");
    return names ? static_cast<int>(names->size()) : -1;
  };
  const int before = threads();
  std::atomic<int> peak{0};
  auto counter = std::make_shared<CallbackInspector>([&] {
    int now = threads();
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  });
  auto s = Make();
  s->Inspectors = BuildInspectorChain({counter});
  s->Workers = 100000000;
  ScanResult r = s->Scan(base::Context::Background(), nullptr);
  ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
  EXPECT_EQ(r.Totals.Inspected, 3);
  EXPECT_LE(peak.load() - before, 3 + 2);  // three light workers, the writer, the heavy collector
}

// A thread the system refuses fails the scan with an error instead of ending the process.
TEST_F(ScanTest, RefusedThreadFailsTheScan) {
  for (int i = 0; i < 20; i++) Put("f" + std::to_string(i) + ".txt");
  zar::testing::GiveToNobody(Path(""));
  zar::testing::ProbeResult probe = zar::testing::RunAsNobody([&](std::string& text) {
    // The limit counts every process and thread of the user: none more may start.
    struct rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) {
      text = "setrlimit failed";
      return 1;
    }
    ScanResult r = Make()->Scan(base::Context::Background(), nullptr);
    text = r.Err ? "no error" : r.Err.error().Message();
    return 0;
  });
  ASSERT_EQ(probe.code, 0) << probe.text;
  EXPECT_TRUE(probe.text.starts_with("scan: start thread: ")) << probe.text;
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

TEST_F(ScanTest, NextBatchIsMadeWhileTheOneBeforeIsWritten) {
  for (int i = 0; i < 1200; i++) std::ofstream(root_ + "/f" + std::to_string(i)) << i;
  std::mutex mu;
  std::condition_variable cv;
  int inspected = 0;
  auto s = Make();
  s->KeepRecords = false;
  s->Inspectors = BuildInspectorChain({std::make_shared<CallbackInspector>([&] {
    std::lock_guard lock(mu);
    inspected++;
    cv.notify_all();
  })});
  // The first commit holds its writer until the second batch is whole: a writer that
  // took in no records while it wrote would keep the inspectors stopped by the full
  // queues, a few dozen records past the first batch.
  int commits = 0;
  bool second_made = false;
  s->OnCommit = [&] {
    if (++commits != 1) return;
    std::unique_lock lock(mu);
    second_made = cv.wait_for(lock, std::chrono::seconds(60), [&] { return inspected >= 1000; });
  };
  ScanResult r = s->Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
  EXPECT_TRUE(second_made);
  EXPECT_EQ(commits, 3);
  EXPECT_EQ(Int("SELECT count(*) FROM files"), 1200);
}

TEST_F(ScanTest, ScanKilledMidwayResumesToTheSameIndex) {
  for (int i = 0; i < 1700; i++) {
    std::ofstream(root_ + "/d" + std::to_string(i % 7) + "-f" + std::to_string(i) + ".txt")
        << "word" << i << " common text of file " << i << "\n";
  }
  auto scanner = [&] {
    auto s = Make();
    s->KeepRecords = false;
    s->Inspectors = BuildInspectorChain();
    return s;
  };
  // What a search reads, keyed by path: row ids and first-seen times differ between
  // any two scans.
  auto snapshot = [&] {
    std::vector<std::string> out;
    for (const char* sql : {
             "SELECT path || '|' || name || '|' || size || '|' || kind || '|' || mime || '|' || lines || '|' || hash || "
             "'|' || parent FROM files ORDER BY path",
             "SELECT f.path || '|' || t.body FROM files f JOIN files_fts t ON t.rowid = f.rowid ORDER BY f.path",
             "SELECT f.path || '|' || t.text FROM files f JOIN files_path_fts t ON t.rowid = f.rowid ORDER BY f.path",
             "SELECT f.path || '|' || hex(m.marks) FROM files f JOIN files_body_marks m ON m.id = f.rowid ORDER BY "
             "f.path",
             "SELECT volume || '|' || parent || '|' || files || '|' || bytes || '|' || links FROM folder_stats ORDER "
             "BY volume, parent",
             "SELECT count(*) FROM files_path_fts WHERE files_path_fts MATCH '\"f16\"'",
             "SELECT count(*) FROM files_fts WHERE files_fts MATCH 'common'",
         }) {
      for (std::string& row : Texts(sql)) out.push_back(std::move(row));
    }
    return out;
  };
  // The child's scan stops for good after its second commit, with the third batch
  // being made, and is killed there.
  (void)store_->Close();
  store_.reset();
  auto killed = zar::testing::KillChildAt([&](const std::function<void()>& reached) {
    auto st = Store::Open(db_);
    if (!st) ::_exit(1);
    auto s = scanner();
    int commits = 0;
    s->OnCommit = [&] {
      if (++commits < 2) return;
      reached();
      for (;;) ::pause();
    };
    (void)s->Scan(base::Context::Background(), st->get());
    ::_exit(2);
  });
  ASSERT_TRUE(killed.reached && killed.killed) << killed.Describe();
  Reopen();
  EXPECT_EQ(Int("SELECT count(*) FROM files"), 1000);
  ScanResult resumed = scanner()->Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(resumed.Err.has_value()) << resumed.Err.error().Message();
  EXPECT_EQ(resumed.Totals.Skipped, 1000);
  EXPECT_EQ(Int("SELECT count(*) FROM files"), 1700);
  EXPECT_EQ(Texts("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  const std::vector<std::string> got = snapshot();

  db_ = Path("whole/files.sqlite");
  Reopen();
  ScanResult whole = scanner()->Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(whole.Err.has_value()) << whole.Err.error().Message();
  EXPECT_EQ(got, snapshot());
  EXPECT_EQ(got.back(), "1700");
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
  // A managed link with a typed name is no document; the documents after it keep
  // their names and their order.
  Put("b.article", "ZAR-LINK/1\n{}");
  Put("d/n.note", "x");
  Put("e.article", "x");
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
  EXPECT_EQ(docs, (std::vector<std::string>{"a.ARTICLE", "d/n.note", "e.article"}));
  EXPECT_EQ(dirs, (std::set<std::string>{"d"}));
  s->OnDocs = [](const base::Context&, const std::vector<std::string>&, const ScanReportFunc&) -> Status {
    return Fail(Error("no docs"));
  };
  EXPECT_EQ(s->Scan(base::Context::Background(), nullptr).Err.error().Message(), "no docs");
}

// The documents are indexed beside the inspection: the inspection's reports still come
// after theirs, and a failure of theirs is the scan's even once rows were written.
TEST_F(ScanTest, DocumentsIndexedBesideTheInspectionKeepThePhasesInOrder) {
  for (int i = 0; i < 40; ++i) Put("f" + std::to_string(i) + ".txt");
  Put("a.article", "x");
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    auto s = Make();
    s->OnDocs = [&](const base::Context&, const std::vector<std::string>& docs,
                    const ScanReportFunc& report) -> Status {
      // Long enough for the inspection to have rows to write and reports to make.
      for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        report(ScanProgress{.Phase = "types", .Files = i, .Total = static_cast<int64_t>(docs.size())}, true);
      }
      if (fail) return Fail(Error("no docs"));
      return {};
    };
    ScanResult r = s->Scan(base::Context::Background(), store_.get());
    if (fail) {
      ASSERT_FALSE(r.Err.has_value());
      EXPECT_EQ(r.Err.error().Message(), "no docs");
    } else {
      ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
      EXPECT_EQ(r.Totals.Files, 41);
      EXPECT_EQ(Int("SELECT count(*) FROM files"), 41);
    }
    std::vector<std::string> phases = Phases();
    ASSERT_GE(phases.size(), 2u);
    EXPECT_EQ(phases[0], "count");
    EXPECT_EQ(phases[1], "types");
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "types"), 1);
  }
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

// A hash its writer vouches for replaces reading the file only while the file is the
// one it describes; the index text of a text file is still read from the file.
TEST_F(ScanTest, InspectOneTakesAKnownHashOnlyForTheFileItDescribes) {
  const std::string words = std::string(20000, 'w') + "\n";  // past the head, so hashing reads the file
  Put("big.txt", words);
  Put("big.bin", std::string(20000, '\0'));
  auto s = Make();
  const std::string vouched(64, 'a');
  for (std::string rel : {"big.txt", "big.bin"}) {
    const base::FileInfo info = base::Lstat(Path("vol/" + rel)).value();
    struct Case {
      const char* what;
      base::FileInfo info;
      bool taken;
    };
    base::FileInfo other_time = info, other_size = info, other_file = info;
    other_time.mtime_ns += 1;
    other_size.size += 1;
    other_file.ino += 1;
    for (const Case& c : {Case{"same file", info, true}, Case{"other time", other_time, false},
                          Case{"other size", other_size, false}, Case{"other file", other_file, false}}) {
      const KnownContent known{c.info, vouched};
      auto rec = s->InspectOne(rel, &known);
      ASSERT_TRUE(rec.has_value()) << rec.error().Message();
      EXPECT_EQ(rec->Hash, c.taken ? vouched : HashBytes(zar::testing::ReadFile(Path("vol/" + rel)))) << rel << ": " << c.what;
      if (rel == "big.txt") {
        EXPECT_EQ(rec->IndexText, words) << c.what;
      }
    }
  }
}

TEST(ScanRulesTest, WorkersSkipWatchAndExtensionSources) {
  Scanner s;
  s.Workers = 2;
  EXPECT_EQ(s.workers(), 2);
  EXPECT_EQ(s.mediaWorkers(), 2);
  s.Workers = 8;
  EXPECT_EQ(s.workers(), 8);
  EXPECT_EQ(s.mediaWorkers(), 4);
  s.Workers = 0;
  EXPECT_GE(s.workers(), 1);
  EXPECT_LE(s.workers(), 8);
  const int ceiling = std::max(8, 4 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  EXPECT_EQ(Scanner::maxWorkers(), ceiling);
  s.Workers = 100000000;
  EXPECT_EQ(s.workers(), ceiling);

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
