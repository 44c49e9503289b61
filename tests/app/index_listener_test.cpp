// Listeners of the file index: what a registered listener is told by a scan, by Apply's
// written and removed paths and by a flush, each event reaching the listeners in the
// order they were registered; and a listener's failure after Apply's commit.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/engine.h"
#include "app/index/file_index.h"
#include "app/index/listener.h"
#include "app/moves/project_moves.h"
#include "app/trash/project_trash.h"
#include "app/resolved.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "files/index/store.h"
#include "files/scan/scanner.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

// Writes each event it gets into a log it shares with other recorders.
struct Recorder : IndexListener {
  Recorder(std::string name, std::vector<std::string>& log) : name(std::move(name)), log(log) {}

  void configureScanner(files::Scanner&) override { ++configured; }
  void prepareWalk(files::Scanner&, const ScanWalk& walk) override { note("walk " + walk.volume); }
  void pathIndexedLocked(const IndexedPath& p) override {
    const char* how = p.how == IndexedHow::Written ? "written" : p.how == IndexedHow::Current ? "current" : "relinked";
    note("indexed " + p.path.canonical + " " + how);
  }
  void pathDroppedLocked(const resolvedPath& path, bool prefix) override {
    note("dropped " + path.canonical + (prefix ? " and below" : ""));
  }
  Status pathsAppliedLocked(const std::vector<std::string>& changed) override {
    std::string line = "applied";
    for (const auto& c : changed) line += " " + c;
    note(line);
    if (fail_applied) return Fail(Error("vector update was not queued: queue full"));
    return {};
  }
  void scanWritten() override { note("written"); }
  void scanFinished(const ScanEnd& end) override {
    note("finished " + (end.volumes.empty() ? std::string("-") : end.volumes.front()) + (end.err ? " failed" : " ok"));
  }
  void cachesFlushed(const CacheFlush& f) override {
    note(std::string("flush") + (f.stats ? " stats" : "") + (f.inspect ? " inspect" : "") + (f.types ? " types" : ""));
  }

  void note(const std::string& what) { log.push_back(name + ": " + what); }

  std::string name;
  std::vector<std::string>& log;
  int configured = 0;
  bool fail_applied = false;
};

class IndexListenerTest : public ProjectTest {
 protected:
  // Opens the engine and registers both recorders before anything scans.
  Engine& OpenListened() {
    Engine& e = Open();
    e.Index().addListener(first_);
    e.Index().addListener(second_);
    return e;
  }
  // The log since the last call, emptied.
  std::vector<std::string> Take() { return std::exchange(log_, {}); }
  // Each line once for the first recorder and then for the second.
  static std::vector<std::string> Both(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      out.push_back("1: " + l);
      out.push_back("2: " + l);
    }
    return out;
  }

  // The engine is closed and dropped in TearDown, before these members go.
  std::vector<std::string> log_;
  Recorder first_{"1", log_};
  Recorder second_{"2", log_};
};

TEST_F(IndexListenerTest, ScanApplyAndFlushReachEveryListenerInOrder) {
  WriteFile(base::Join(root_, "a.txt"), "a");
  WriteFile(base::Join(root_, "d", "b.txt"), "b");
  Engine& e = OpenListened();
  const auto& bg = base::Context::Background();

  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(bg, "home").second.has_value());
  EXPECT_EQ(Take(), Both({"walk home", "written", "finished home ok"}));
  EXPECT_GT(first_.configured, 0);
  const int configured = second_.configured;

  // A changed file, then a removed folder, then a removed file.
  WriteFile(base::Join(root_, "a.txt"), "a longer body");
  ASSERT_TRUE(e.Index().Apply(bg, {"a.txt"}).has_value());
  EXPECT_EQ(Take(), Both({"indexed @home/a.txt written", "applied @home/a.txt"}));
  EXPECT_GT(second_.configured, configured) << "the inspection's scanner is configured too";

  ASSERT_TRUE(base::RemoveAll(base::Join(root_, "d")).has_value());
  ASSERT_TRUE(e.Index().Apply(bg, {"d"}).has_value());
  EXPECT_EQ(Take(), Both({"dropped @home/d and below", "applied @home/d"}));

  // A vanished file with nothing indexed below it goes alone.
  ASSERT_TRUE(base::RemoveAll(base::Join(root_, "a.txt")).has_value());
  ASSERT_TRUE(e.Index().Apply(bg, {"a.txt"}).has_value());
  EXPECT_EQ(Take(), Both({"dropped @home/a.txt", "applied @home/a.txt"}));

  // Nothing changed: no path event and nothing applied.
  ASSERT_TRUE(e.Index().Apply(bg, {"a.txt"}).has_value());
  EXPECT_TRUE(Take().empty());

  ASSERT_TRUE(e.Index().FlushCache(false, false, true, false).has_value());
  EXPECT_EQ(Take(), Both({"flush types"}));
  ASSERT_TRUE(e.Index().FlushCache(false, false, false, false).has_value());
  EXPECT_EQ(Take(), Both({"flush stats inspect types"}));

  // A scan that fails before its walk ends all the same, without a walk.
  EXPECT_FALSE(e.Index().ScanVolumeWithOptions(bg, "nope").second.has_value());
  EXPECT_EQ(Take(), Both({"finished nope failed"}));
}

TEST_F(IndexListenerTest, RowsAnotherEngineWroteAreCurrentAndNothingIsApplied) {
  WriteFile(base::Join(root_, "a.txt"), "a");
  Engine& e = OpenListened();
  const auto& bg = base::Context::Background();
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(bg, "home").second.has_value());
  Take();

  auto other = Engine::Open(root_);
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  ASSERT_TRUE((*other)->Moves().Create(bg, "", "n.txt").has_value());
  ASSERT_TRUE((*other)->Trash().Trash(bg, {"a.txt"}).second.has_value());
  ASSERT_TRUE((*other)->Close().has_value());

  auto ev = e.Index().Apply(bg, {"n.txt", "a.txt"});
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ(ev->Paths, (std::vector<std::string>{"@home/n.txt", "@home/a.txt"}));
  EXPECT_EQ(Take(), Both({"indexed @home/n.txt current", "dropped @home/a.txt"}));
}

TEST_F(IndexListenerTest, AFailingListenerAfterTheCommitFailsApplyButKeepsTheRows) {
  Engine& e = OpenListened();
  const auto& bg = base::Context::Background();
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(bg, "home").second.has_value());
  Take();

  first_.fail_applied = true;
  WriteFile(base::Join(root_, "c.txt"), "c");
  auto applied = e.Index().Apply(bg, {"c.txt"});
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().Message(), "file index updated, but vector update was not queued: queue full");
  // The listeners after the failing one are not told.
  EXPECT_EQ(Take(), (std::vector<std::string>{"1: indexed @home/c.txt written", "2: indexed @home/c.txt written",
                                               "1: applied @home/c.txt"}));
  auto row = Shared()->GetVolume("home", "@home/c.txt");
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->has_value());
}

}  // namespace
}  // namespace zar::app
