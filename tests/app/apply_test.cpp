// Applying changed paths: new folders and files, unchanged and repeated paths, vanished
// folders and files, paths the watch rules skip, offline volumes, the 64-path event,
// the record cache keyed by volume and path, and paths of several volumes in one call.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/engine.h"
#include "app/core/core.h"
#include "app/errors.h"
#include "app/events/hub.h"
#include "app/index/file_index.h"
#include "app/index/recent_writes.h"
#include "app/moves/project_moves.h"
#include "app/trash/project_trash.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "files/scan/scanner.h"
#include "files/index/store.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

class ApplyTest : public ProjectTest {
 protected:
  // Opens the engine on the project and scans home, so the directory set is collected.
  Engine& OpenScanned() {
    Engine& e = Open();
    auto [totals, st] = e.Index().ScanVolumeWithOptions(base::Context::Background(), "home");
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return e;
  }
  Result<IndexEvent> Apply(const std::vector<std::string>& paths) {
    return engine_->Index().Apply(base::Context::Background(), paths);
  }
  bool HasRow(files::Store& st, std::string_view volume, std::string_view path) {
    auto r = st.GetVolume(volume, path);
    EXPECT_TRUE(r.has_value());
    return r && r->has_value();
  }
  std::vector<IndexEvent> Published(const Subscription<IndexEvent>& sub) {
    std::vector<IndexEvent> out;
    while (auto v = sub.Events->TryReceive()) out.push_back(std::move(*v));
    return out;
  }
};

TEST_F(ApplyTest, NewFolderGivesTheFolderThenItsFilesInNameOrder) {
  Engine& e = OpenScanned();
  auto sub = e.Events().Subscribe();
  WriteFile(base::Join(root_, "n", "c.txt"), "c");
  WriteFile(base::Join(root_, "n", "a.txt"), "a");
  WriteFile(base::Join(root_, "n", "b.txt"), "b");
  auto ev = Apply({"n"});
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ(ev->Reason, "watch");
  EXPECT_EQ(ev->Paths, (std::vector<std::string>{"@home/n", "@home/n/a.txt", "@home/n/b.txt", "@home/n/c.txt"}));
  EXPECT_EQ(ev->Files, 3);
  auto st = Shared();
  for (const char* p : {"@home/n/a.txt", "@home/n/b.txt", "@home/n/c.txt"}) EXPECT_TRUE(HasRow(*st, "home", p)) << p;
  auto meta = st->MetaVolume("home").value();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->ScannedAt, ev->ScannedAt);
  auto published = Published(sub);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], *ev);
  {
    auto lk = e.lock();
    EXPECT_TRUE(e.core().knownDir("n"));
    EXPECT_TRUE(e.core().knownDir("@home/n"));
  }

  // Nothing changed now: the folder is known, the files are unchanged, and a path
  // given twice is looked at once.
  auto again = Apply({"n", "n/a.txt", "n/a.txt", "@home"});
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->Reason.empty());
  EXPECT_TRUE(again->Paths.empty());
  auto empty = Apply({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Reason.empty());
  EXPECT_TRUE(Published(sub).empty());
}

TEST_F(ApplyTest, ChangedAndRemovedFilesAndFolders) {
  WriteFile(base::Join(root_, "a.txt"), "a");
  WriteFile(base::Join(root_, "t", "u", "v.txt"), "v");
  WriteFile(base::Join(root_, "t", "w.txt"), "w");
  Engine& e = OpenScanned();
  auto st = Shared();

  WriteFile(base::Join(root_, "a.txt"), "a longer body");
  auto changed = Apply({"a.txt", "a.txt"});
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->Paths, std::vector<std::string>{"@home/a.txt"});
  EXPECT_EQ(st->GetVolume("home", "@home/a.txt").value()->Size, 13);

  // A removed folder takes every row below it and is reported alone.
  ASSERT_TRUE(base::RemoveAll(base::Join(root_, "t")).has_value());
  auto gone = Apply({"t"});
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->Paths, std::vector<std::string>{"@home/t"});
  EXPECT_FALSE(HasRow(*st, "home", "@home/t/w.txt"));
  EXPECT_FALSE(HasRow(*st, "home", "@home/t/u/v.txt"));
  {
    auto lk = e.lock();
    EXPECT_FALSE(e.core().knownDir("t"));
    EXPECT_FALSE(e.core().knownDir("t/u"));
  }

  ASSERT_TRUE(base::RemoveAll(base::Join(root_, "a.txt")).has_value());
  auto file_gone = Apply({"@home/a.txt"});
  ASSERT_TRUE(file_gone.has_value());
  EXPECT_EQ(file_gone->Paths, std::vector<std::string>{"@home/a.txt"});
  EXPECT_FALSE(HasRow(*st, "home", "@home/a.txt"));
  EXPECT_EQ(st->Count().value(), 0);
}

// A command beside the server runs its own engine: its rows are current before the
// server's watcher hands the same paths in, and they are announced all the same.
TEST_F(ApplyTest, RowsAnotherEngineWroteAreAnnouncedOnce) {
  WriteFile(base::Join(root_, "a.txt"), "a");
  WriteFile(base::Join(root_, "b.txt"), "b");
  WriteFile(base::Join(root_, "t", "w.txt"), "w");
  Engine& e = OpenScanned();
  ASSERT_EQ(e.Index().cachedRecords().value().size(), 3u);
  auto sub = e.Events().Subscribe();

  auto other = Engine::Open(root_);
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  const base::Context& ctx = base::Context::Background();
  ASSERT_TRUE((*other)->Moves().Create(ctx, "", "n.txt").has_value());
  ASSERT_TRUE((*other)->Moves().Create(ctx, "", "unseen.txt").has_value());
  ASSERT_TRUE((*other)->Trash().Trash(ctx, {"a.txt"}).second.has_value());
  ASSERT_TRUE((*other)->Moves().CopyTo(ctx, "b.txt", "b2.txt").has_value());
  ASSERT_TRUE((*other)->Close().has_value());

  // Only what the watcher saw, each as what it is now; nothing was written here.
  auto ev = Apply({"b2.txt", "a.txt", "n.txt", "t"});
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ(ev->Reason, "watch");
  EXPECT_EQ(ev->Paths, (std::vector<std::string>{"@home/b2.txt", "@home/a.txt", "@home/n.txt"}));
  EXPECT_EQ(ev->Files, 5);
  auto published = Published(sub);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], *ev);
  // The server's own view follows the other engine's rows.
  std::vector<std::string> cached;
  auto records = e.Index().cachedRecords();
  ASSERT_TRUE(records.has_value());
  for (const auto& r : *records) cached.push_back(r.Path);
  EXPECT_EQ(cached, (std::vector<std::string>{"@home/b.txt", "@home/b2.txt", "@home/n.txt", "@home/t/w.txt",
                                              "@home/unseen.txt"}));

  // Announced once: a later batch naming the same paths says nothing, and neither does
  // the hidden temporary file of an atomic write, which no index ever held.
  auto again = Apply({"b2.txt", "a.txt", "n.txt", ".n.txt.0123.tmp"});
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->Reason.empty()) << again->Paths.size();

  // A later change by the other engine is announced again, mixed with one written here.
  auto other2 = Engine::Open(root_);
  ASSERT_TRUE(other2.has_value());
  ASSERT_TRUE((*other2)->Trash().Trash(ctx, {"n.txt"}).second.has_value());
  ASSERT_TRUE((*other2)->Close().has_value());
  WriteFile(base::Join(root_, "fresh.txt"), "fresh");
  auto mixed = Apply({"fresh.txt", "n.txt"});
  ASSERT_TRUE(mixed.has_value()) << mixed.error().Message();
  EXPECT_EQ(mixed->Paths, (std::vector<std::string>{"@home/fresh.txt", "@home/n.txt"}));
  EXPECT_TRUE(HasRow(*Shared(), "home", "@home/fresh.txt"));
}

// The engine's own writes were announced by their writers; the watcher's echo of them
// adds nothing.
TEST_F(ApplyTest, OwnWritesAreNotAnnouncedAgain) {
  WriteFile(base::Join(root_, "a.txt"), "a");
  WriteFile(base::Join(root_, "b.txt"), "b");
  WriteFile(base::Join(root_, "t", "u", "v.txt"), "v");
  Engine& e = OpenScanned();
  const base::Context& ctx = base::Context::Background();
  auto sub = e.Events().Subscribe();
  ASSERT_TRUE(e.Moves().Create(ctx, "", "n.txt").has_value());
  ASSERT_TRUE(e.Trash().Trash(ctx, {"a.txt", "t"}).second.has_value());
  ASSERT_TRUE(e.Moves().Mkdir(ctx, "", "d").has_value());
  ASSERT_TRUE(e.Moves().Copy(ctx, {"b.txt"}, "d").has_value());
  ASSERT_TRUE(e.Moves().Move(ctx, {"n.txt"}, "d").has_value());
  std::vector<std::string> reasons;
  for (const auto& ev : Published(sub)) reasons.push_back(ev.Reason);

  auto ev = Apply({"n.txt", "a.txt", "t", "t/u", "t/u/v.txt", "d", "d/b.txt", "d/n.txt"});
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_TRUE(ev->Reason.empty()) << ev->Paths.size();
  EXPECT_TRUE(Published(sub).empty());
  EXPECT_EQ(reasons, (std::vector<std::string>{"create", "trash", "mkdir", "copy", "move"}));
}

TEST(RecentWritesTest, VouchesForWhatWasWrittenLately) {
  using Stamp = RecentWrites::Stamp;
  RecentWrites w;
  auto t0 = RecentWrites::Clock::now();
  w.note("@home/a.txt", Stamp::File(3, 100), t0);
  w.note("@home/d", Stamp::Absent(), t0);
  struct Case {
    const char* path;
    Stamp stamp;
    bool vouched;
  } cases[] = {
      {"@home/a.txt", Stamp::File(3, 100), true},
      {"@home/a.txt", Stamp::File(3, 101), false},  // changed since
      {"@home/a.txt", Stamp::Absent(), false},      // removed since
      {"@home/d", Stamp::Absent(), true},
      {"@home/d/e/f.txt", Stamp::Absent(), true},   // went with its folder
      {"@home/d/e/f.txt", Stamp::File(1, 1), false},
      {"@home/dx", Stamp::Absent(), false},
      {"@home/b.txt", Stamp::Absent(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(w.vouches(c.path, c.stamp, t0), c.vouched) << c.path;
  // Noted again, the newer stamp counts; everything is forgotten after a while.
  w.note("@home/a.txt", Stamp::Absent(), t0 + std::chrono::seconds(30));
  EXPECT_TRUE(w.vouches("@home/a.txt", Stamp::Absent(), t0 + std::chrono::seconds(31)));
  EXPECT_FALSE(w.vouches("@home/d", Stamp::Absent(), t0 + RecentWrites::kKeep + std::chrono::seconds(1)));
  EXPECT_TRUE(w.vouches("@home/a.txt", Stamp::Absent(), t0 + RecentWrites::kKeep + std::chrono::seconds(1)));
  EXPECT_EQ(w.size(), 1u);
}

TEST_F(ApplyTest, HundredChangesGiveAnEventOfSixtyFourPaths) {
  Engine& e = OpenScanned();
  std::vector<std::string> paths;
  for (int i = 0; i < 100; ++i) {
    std::string name = "f" + std::to_string(1000 + i) + ".txt";
    WriteFile(base::Join(root_, name), name);
    paths.push_back(name);
  }
  auto ev = e.Index().Apply(base::Context::Background(), paths);
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  ASSERT_EQ(ev->Paths.size(), 64u);
  EXPECT_EQ(ev->Paths.front(), "@home/f1000.txt");
  EXPECT_EQ(ev->Paths.back(), "@home/f1063.txt");
  EXPECT_EQ(ev->Files, 100);
  EXPECT_EQ(Shared()->Count().value(), 100);
}

TEST_F(ApplyTest, IgnoredPathLosesItsRow) {
  WriteFile(base::Join(root_, ".zevarizov", "config.toml"), "[scan]\nignore = [\"*.log\"]\n");
  Engine& e = OpenScanned();
  WriteFile(base::Join(root_, "x.log"), "log");
  ASSERT_TRUE(Shared()->Upsert(Rec("home", "@home/x.log")).has_value());
  auto ev = e.Index().Apply(base::Context::Background(), {"x.log"});
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ(ev->Paths, std::vector<std::string>{"@home/x.log"});
  EXPECT_FALSE(HasRow(*Shared(), "home", "@home/x.log"));
}

TEST_F(ApplyTest, VanishedFileOfAnOfflineVolumeKeepsItsRow) {
  std::string ext = Outside("ext");
  WriteFile(base::Join(ext, "k.txt"), "k");
  AddVolume("ext", ext);
  Engine& e = OpenScanned();
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(base::Context::Background(), "ext").second.has_value());
  ASSERT_TRUE(base::RemoveAll(ext).has_value());
  auto ev = Apply({"@ext/k.txt"});
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_TRUE(ev->Reason.empty());
  EXPECT_TRUE(HasRow(*Shared(), "ext", "@ext/k.txt"));
}

TEST_F(ApplyTest, RemovingAFileKeepsTheSameNameOfAnotherVolumeCached) {
  std::string ext = Outside("ext");
  WriteFile(base::Join(ext, "x.txt"), "ext");
  WriteFile(base::Join(root_, "x.txt"), "home");
  AddVolume("ext", ext);
  Engine& e = OpenScanned();
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(base::Context::Background(), "ext").second.has_value());
  auto before = e.Index().cachedRecords();
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->size(), 2u);

  ASSERT_TRUE(base::RemoveAll(base::Join(root_, "x.txt")).has_value());
  ASSERT_TRUE(Apply({"x.txt"}).has_value());
  {
    // The removal filtered the loaded cache rather than dropping it.
    auto lk = e.lock();
    auto cached = e.Index().ensureCacheLocked();
    ASSERT_TRUE(cached.has_value());
    ASSERT_EQ(cached->size(), 1u);
    EXPECT_EQ((*cached)[0].Path, "@ext/x.txt");
  }
}

TEST(CachePathMatch, ComparesVolumeAndPath) {
  auto rec = [](std::string volume, std::string path) {
    files::Record r;
    r.Volume = std::move(volume);
    r.Path = std::move(path);
    return r;
  };
  struct Case {
    files::Record r;
    bool equal;
    bool under;
  };
  const Case cases[] = {
      {rec("home", "@home/d/x.txt"), true, true},
      {rec("home", "d/x.txt"), true, true},  // an older bare row
      {rec("ext", "@ext/d/x.txt"), false, false},
      {rec("home", "@home/d/x.txt/y"), false, true},
      {rec("home", "d/x.txt/y"), false, true},
      {rec("home", "@home/d/x.txtz"), false, false},
      {rec("ext", "@ext/d/x.txt/y"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r.Volume + " " + c.r.Path);
    EXPECT_EQ(Core::cachePathEqual("@home/d/x.txt", "d/x.txt", c.r), c.equal);
    EXPECT_EQ(Core::cachePathUnder("@home/d/x.txt", "d/x.txt", c.r), c.under);
  }
}

TEST_F(ApplyTest, OneCallWritesEachVolumeToItsOwnIndex) {
  std::string ext = Outside("ext");
  AddVolume("ext", ext, "sharded");
  Engine& e = OpenScanned();
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(base::Context::Background(), "ext").second.has_value());
  WriteFile(base::Join(root_, "a.txt"), "a");
  WriteFile(base::Join(ext, "b.txt"), "b");
  WriteFile(base::Join(root_, "c.txt"), "c");
  auto ev = Apply({"a.txt", "@ext/b.txt", "c.txt"});
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ(ev->Paths, (std::vector<std::string>{"@home/a.txt", "@home/c.txt", "@ext/b.txt"}));
  std::shared_ptr<files::Store> shard;
  {
    auto lk = e.lock();
    shard = e.core().ensureVolumeIndexLocked("ext", false).value();
  }
  ASSERT_NE(shard, nullptr);
  EXPECT_TRUE(HasRow(*shard, "ext", "@ext/b.txt"));
  EXPECT_FALSE(HasRow(*Shared(), "ext", "@ext/b.txt"));
  EXPECT_TRUE(HasRow(*Shared(), "home", "@home/a.txt"));
  EXPECT_TRUE(HasRow(*Shared(), "home", "@home/c.txt"));
  EXPECT_FALSE(HasRow(*shard, "home", "@home/a.txt"));
}

TEST_F(ApplyTest, ApplyRefusesACancelledCallAndAClosingEngine) {
  Engine& e = Open();
  WriteFile(base::Join(root_, "a.txt"), "a");
  auto cancelled = base::WithCancel(base::Context::Background());
  cancelled.cancel();
  auto stopped = e.Index().Apply(cancelled.ctx, {"a.txt"});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(base::ErrCanceled));
  ASSERT_TRUE(e.Close().has_value());
  auto ev = e.Index().Apply(base::Context::Background(), {"a.txt"});
  ASSERT_FALSE(ev.has_value());
  EXPECT_TRUE(ev.error().Is(ErrClosing));
}

// Files the caller says it wrote are inspected ahead of their turn: the rows, their
// order and the event are those of the same call without the hint, for files of every
// kind, a path named twice, a folder and a vanished path.
TEST_F(ApplyTest, WrittenFilesInspectedAheadGiveTheRowsOfOneByOne) {
  auto fill = [&](std::string_view dir) {
    for (int i = 0; i < 40; ++i) {
      std::string body = i % 5 == 0 ? std::string() : std::string(static_cast<size_t>(i) * 97, 'a' + i % 26);
      if (i % 7 == 0) body += std::string(1, '\0') + "binary";
      WriteFile(base::Join(root_, dir, "f" + std::to_string(i) + (i % 3 ? ".txt" : ".html")), body);
    }
    WriteFile(base::Join(root_, dir, "sub", "x.txt"), "x");
    WriteFile(base::Join(root_, dir, "d.article"), R"({"title":"D","blocks":[{"type":"text","text":"Words."}]})");
  };
  Engine& e = OpenScanned();
  fill("a");
  fill("b");
  auto names = [](std::string_view dir) {
    std::vector<std::string> out;
    for (int i = 0; i < 40; ++i) {
      out.push_back(std::string(dir) + "/f" + std::to_string(i) + (i % 3 ? ".txt" : ".html"));
    }
    out.push_back(std::string(dir) + "/f3.txt");
    out.push_back(std::string(dir) + "/sub");
    out.push_back(std::string(dir) + "/gone.txt");
    out.push_back(std::string(dir) + "/d.article");
    return out;
  };
  const std::vector<std::string> plain = names("a");
  const std::vector<std::string> hinted = names("b");
  auto one_by_one = Apply(plain);
  ASSERT_TRUE(one_by_one.has_value()) << one_by_one.error().Message();
  const std::set<std::string> written(hinted.begin(), hinted.end());
  auto ahead = e.Index().Apply(base::Context::Background(), hinted, written);
  ASSERT_TRUE(ahead.has_value()) << ahead.error().Message();
  EXPECT_EQ(ahead->Files, one_by_one->Files + static_cast<int64_t>(plain.size()) - 2);
  ASSERT_EQ(ahead->Paths.size(), one_by_one->Paths.size());
  for (size_t i = 0; i < ahead->Paths.size(); ++i) {
    std::string mine = ahead->Paths[i];
    mine.replace(mine.find("/b/"), 3, "/a/");
    EXPECT_EQ(mine, one_by_one->Paths[i]);
  }
  std::shared_ptr<files::Store> st = Shared();
  for (size_t i = 0; i < plain.size(); ++i) {
    auto a = st->GetVolume("home", "@home/" + plain[i]);
    auto b = st->GetVolume("home", "@home/" + hinted[i]);
    ASSERT_TRUE(a.has_value() && b.has_value());
    ASSERT_EQ(a->has_value(), b->has_value()) << plain[i];
    if (!a->has_value()) continue;
    files::Record ra = **a;
    files::Record rb = **b;
    EXPECT_EQ(rb.Path, "@home/" + hinted[i]);
    for (files::Record* r : {&ra, &rb}) {
      r->Path.clear();
      r->Modified = {};
      r->Created.reset();
      r->FirstSeen = {};
    }
    EXPECT_EQ(ra, rb) << hinted[i];
  }
}

// Files staged in a hidden folder and then moved into place as they are: their rows are
// written before the move as those of the files at their paths, from the staged bytes,
// and stay current once the files are there. A file moved in before its turn is taken
// where it lies, one that is nowhere gets no row, and a row whose file never arrives
// goes with the next Apply.
TEST_F(ApplyTest, StagedFilesGiveTheRowsOfTheFilesMovedInPlace) {
  Engine& e = OpenScanned();
  auto sub = e.Events().Subscribe();
  std::vector<std::pair<std::string, std::string>> staged;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "p" + std::to_string(i) + ".html";
    WriteFile(base::Join(root_, ".stage", "out", name), "<p>page " + std::to_string(i) + " words</p>");
    staged.emplace_back("out/" + name, base::Join(root_, ".stage", "out", name));
  }
  staged.emplace_back("out/missing.html", base::Join(root_, ".stage", "out", "missing.html"));
  WriteFile(base::Join(root_, ".stage", "never", "n.html"), "<p>never moved</p>");
  staged.emplace_back("never/n.html", base::Join(root_, ".stage", "never", "n.html"));
  WriteFile(base::Join(root_, "early", "e.html"), "<p>moved in early</p>");
  staged.emplace_back("early/e.html", base::Join(root_, ".stage", "early", "e.html"));
  std::shared_ptr<files::Store> st = Shared();
  const std::optional<files::Meta> summary = st->MetaVolume("home").value();
  ASSERT_TRUE(summary.has_value());

  auto got = e.Index().ApplyStaged(base::Context::Background(), staged);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->size(), 22u);
  EXPECT_EQ(std::count(got->begin(), got->end(), "@home/out/missing.html"), 0);
  // The caller tells of the rows, and writes the summary, once the files are in place.
  EXPECT_TRUE(Published(sub).empty());
  EXPECT_EQ(st->MetaVolume("home").value(), summary);
  EXPECT_TRUE(HasRow(*st, "home", "@home/out/p3.html"));
  EXPECT_TRUE(HasRow(*st, "home", "@home/never/n.html"));
  EXPECT_TRUE(HasRow(*st, "home", "@home/early/e.html"));
  EXPECT_FALSE(HasRow(*st, "home", "@home/out/missing.html"));
  EXPECT_FALSE(HasRow(*st, "home", "@home/.stage/out/p3.html"));

  ASSERT_EQ(::rename(base::Join(root_, ".stage", "out").c_str(), base::Join(root_, "out").c_str()), 0);
  std::vector<std::string> moved;
  for (int i = 0; i < 20; ++i) moved.push_back("out/p" + std::to_string(i) + ".html");
  // Staged rows are the rows of the moved files: applying the paths changes nothing.
  auto after = Apply(moved);
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_TRUE(after->Paths.empty());
  // And they are what an Apply of the files in place would write, times aside.
  auto staged_row = st->GetVolume("home", "@home/out/p3.html");
  ASSERT_TRUE(staged_row.has_value() && staged_row->has_value());
  WriteFile(base::Join(root_, "cmp", "p3.html"), "<p>page 3 words</p>");
  ASSERT_TRUE(Apply({"cmp/p3.html"}).has_value());
  auto plain_row = st->GetVolume("home", "@home/cmp/p3.html");
  ASSERT_TRUE(plain_row.has_value() && plain_row->has_value());
  files::Record a = **staged_row;
  files::Record b = **plain_row;
  for (files::Record* r : {&a, &b}) {
    r->Path.clear();
    r->Modified = {};
    r->Created.reset();
    r->FirstSeen = {};
  }
  EXPECT_EQ(a, b);

  auto repaired = Apply({"never/n.html"});
  ASSERT_TRUE(repaired.has_value()) << repaired.error().Message();
  EXPECT_FALSE(HasRow(*st, "home", "@home/never/n.html"));
}

// A tree published before its rows' turn: every staged place is gone and each file lies
// at its path. The rows are those of the files in place, the same as an Apply of the same
// bytes elsewhere writes, and they stay current.
TEST_F(ApplyTest, StagedFilesAlreadyMovedInGiveTheRowsOfTheFilesInPlace) {
  Engine& e = OpenScanned();
  std::vector<std::pair<std::string, std::string>> staged;
  std::vector<std::string> moved, copies;
  for (int i = 0; i < 24; ++i) {
    const std::string name = "p" + std::to_string(i) + ".html";
    const std::string text = "<p>page " + std::to_string(i) + " words</p>";
    WriteFile(base::Join(root_, ".stage", "out", name), text);
    WriteFile(base::Join(root_, "cmp", name), text);
    staged.emplace_back("out/" + name, base::Join(root_, ".stage", "out", name));
    moved.push_back("out/" + name);
    copies.push_back("cmp/" + name);
  }
  ASSERT_EQ(::rename(base::Join(root_, ".stage", "out").c_str(), base::Join(root_, "out").c_str()), 0);

  auto got = e.Index().ApplyStaged(base::Context::Background(), staged);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->size(), staged.size());
  ASSERT_TRUE(Apply(copies).has_value());
  auto after = Apply(moved);
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_TRUE(after->Paths.empty());
  std::shared_ptr<files::Store> st = Shared();
  for (size_t i = 0; i < moved.size(); ++i) {
    auto a = st->GetVolume("home", "@home/" + moved[i]);
    auto b = st->GetVolume("home", "@home/" + copies[i]);
    ASSERT_TRUE(a.has_value() && a->has_value()) << moved[i];
    ASSERT_TRUE(b.has_value() && b->has_value()) << copies[i];
    files::Record ra = **a;
    files::Record rb = **b;
    for (files::Record* r : {&ra, &rb}) {
      r->Path.clear();
      r->Modified = {};
      r->Created.reset();
      r->FirstSeen = {};
    }
    EXPECT_EQ(ra, rb) << moved[i];
  }
}

TEST_F(ApplyTest, KnownDirKeys) {
  EXPECT_EQ(Core::knownDirKey("home", "docs/notes/"), "docs/notes");
  EXPECT_EQ(Core::knownDirKey("", "docs"), "docs");
  EXPECT_EQ(Core::knownDirKey("ext", "docs"), "@ext/docs");
  EXPECT_EQ(Core::knownDirKey("ext", ""), "@ext");
  EXPECT_EQ(Core::knownDirKey("", ""), "@home");
}

}  // namespace
}  // namespace zar::app
