// Opening and closing the engine: no store opened by Open, the single deadline of
// Close and its idempotence, the order of the background tasks, Discover, the type
// registry and the log forwarder.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <filesystem>
#include <optional>

#include "app/engine.h"
#include "vision/engine.h"
#include "app/engine_parts.h"
#include "app/binary/binary_transactions.h"
#include "app/core/core.h"
#include "app/events/hub.h"
#include "app/fileops/file_operations.h"
#include "app/reads/project_reads.h"
#include "app/types/project_types.h"
#include "applog/log.h"
#include "base/context.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "config/config.h"
#include "config/writer.h"
#include "doctypes/registry.h"
#include "project/project.h"
#include "users/users.h"
#include "project_fixture.h"
#include "../support/file_facts.h"
#include "app/thumbs/project_thumbs.h"

namespace zar::app {
namespace {

using testing::Bg;
using testing::ProjectTest;
using namespace std::chrono_literals;

TEST_F(ProjectTest, OpenOpensNoStoreAndCloseIsIdempotent) {
  WriteFile(base::Join(root_, ".zevarizov", "cache", "types", "view.json"), "{}");
  Engine& e = Open();
  EXPECT_EQ(e.Root, root_);
  EXPECT_NE(e.typeReg(), nullptr);
  EXPECT_FALSE(base::Exists(base::Join(root_, ".zevarizov", "db", "files.sqlite")));
  // Loading the types purges the typed-document views made from the old ones.
  EXPECT_FALSE(base::Exists(base::Join(root_, ".zevarizov", "cache", "types")));
  EXPECT_TRUE(e.Close().has_value());
  EXPECT_TRUE(e.isClosing());
  EXPECT_TRUE(e.Close().has_value());
}

TEST_F(ProjectTest, CloseReleasesTheProjectsVisionEngine) {
  Engine& e = Open();
  std::shared_ptr<vision::Engine> v = vision::For(root_);
  EXPECT_TRUE(e.Close().has_value());
  // A label run holding the old engine past the close is refused, not served.
  vision::Tensor t{"model.onnx", {1}, {0.5f}};
  auto r = v->Infer(Bg(), root_, t);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(vision::ErrEngineClosed));
  std::shared_ptr<vision::Engine> fresh = vision::For(root_);
  EXPECT_NE(fresh, v);
  EXPECT_TRUE(vision::Release(root_).has_value());
}

TEST_F(ProjectTest, OpenReturnsConfigurationErrorUnchanged) {
  WriteFile(base::Join(root_, ".zevarizov", "config.toml"), "[server\nport = 1\n");
  auto want = config::Load(root_);
  ASSERT_FALSE(want.has_value());
  auto e = Engine::Open(root_);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(), want.error().Message());
}

TEST_F(ProjectTest, DiscoverFindsTheRootFromBelow) {
  std::string deep = base::Join(root_, "a", "b");
  ASSERT_TRUE(base::MkdirAll(deep).has_value());
  auto e = Engine::Discover(deep, "");
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  EXPECT_EQ((*e)->Root, root_);
  EXPECT_TRUE((*e)->Close().has_value());
  auto none = Engine::Discover(tmp_, "");
  EXPECT_FALSE(none.has_value());
}

TEST_F(ProjectTest, CloseGivesUpAtTheDeadlineAndAFreshCloseFinishes) {
  Engine& e = Open();
  auto sub = e.Events().Subscribe();
  std::shared_ptr<files::Store> st = Shared();
  e.setCloseTimeout(50ms);
  {
    // An engine operation that outlasts the deadline holds the main lock.
    auto held = e.lock();
    auto r = e.Close();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "Engine operation did not stop before stores close: context deadline exceeded");
    EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded));
    EXPECT_TRUE(e.isClosing());
    // Nothing was torn down: the store and the subscription are still open.
    EXPECT_TRUE(st->Count().has_value());
    EXPECT_FALSE(sub.Events->Closed());
  }
  EXPECT_TRUE(e.Close().has_value());
  EXPECT_FALSE(st->Count().has_value());
  EXPECT_TRUE(sub.Events->Closed());
}

TEST_F(ProjectTest, CloseClosesTheSharedIndexAndEveryShard) {
  AddVolume("ext", Outside("ext"), "sharded");
  Engine& e = Open();
  std::shared_ptr<files::Store> shared = Shared();
  std::shared_ptr<files::Store> shard;
  {
    auto lk = e.lock();
    shard = e.core().ensureVolumeIndexLocked("ext", true).value();
  }
  ASSERT_NE(shard, shared);
  EXPECT_TRUE(e.Close().has_value());
  EXPECT_FALSE(shared->Count().has_value());
  EXPECT_FALSE(shard->Count().has_value());
}

// Open reads and checks the type files; the registry is built from what it read when it
// is first asked for, so a bad file still fails Open (reading or not), and files changed
// after Open do not reach the registry before a reload.
TEST_F(ProjectTest, OpenFailsOnABadTypeFileAndTheRegistryIsTheOneOpenRead) {
  std::string listing = base::Join(root_, "_zar", "types", "note", "listing.toml");
  WriteFile(listing, "sort = [\n");
  auto want = doctypes::Load(root_);
  ASSERT_FALSE(want.has_value());
  for (bool reading : {false, true}) {
    EngineOptions opts;
    opts.ForReading = reading;
    auto e = Engine::Open(root_, opts);
    ASSERT_FALSE(e.has_value()) << reading;
    EXPECT_EQ(e.error().Message(), want.error().Message());
  }

  WriteFile(listing, "sort = \"title\"\n");
  Engine& e = Open();
  WriteFile(listing, "sort = [\n");
  auto note = e.Types().Type("note");
  ASSERT_TRUE(note.has_value()) << note.error().Message();
  EXPECT_EQ((*note)->Sort, "title");
  // A reload that fails keeps the registry.
  EXPECT_EQ(e.ReloadTypes().error().Message(), want.error().Message());
  EXPECT_EQ(e.typeReg()->Get("note")->Sort, "title");
  WriteFile(listing, "sort = \"label\"\n");
  ASSERT_TRUE(e.ReloadTypes().has_value());
  EXPECT_EQ(e.typeReg()->Get("note")->Sort, "label");
}

// The periodic binary cleanup of an engine for a reading command starts with its first
// binary transaction, not at Open.
TEST_F(ProjectTest, BinaryCleanupOfAReadingEngineStartsOnFirstUse) {
  auto writing = Engine::Open(root_);
  ASSERT_TRUE(writing.has_value()) << writing.error().Message();
  EXPECT_TRUE((*writing)->Binary().binaryCleanupRunning());
  EXPECT_TRUE((*writing)->Close().has_value());
  EXPECT_FALSE((*writing)->Binary().binaryCleanupRunning());

  EngineOptions opts;
  opts.ForReading = true;
  auto reading = Engine::Open(root_, opts);
  ASSERT_TRUE(reading.has_value()) << reading.error().Message();
  engine_ = *reading;
  BinaryTransactions& bin = engine_->Binary();
  EXPECT_FALSE(bin.binaryCleanupRunning());
  BinaryBytesSource src("abc");
  auto [res, st] = bin.CreateBinary(Bg(), "", "a.bin", &src, 0);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(bin.binaryCleanupRunning());
  EXPECT_TRUE(engine_->Close().has_value());
  EXPECT_FALSE(bin.binaryCleanupRunning());
  // A closed engine starts it no more.
  (void)bin.OpenBinary(Bg(), "a.bin", 0);
  EXPECT_FALSE(bin.binaryCleanupRunning());
}

// The information of an engine opened for it alone, next to a whole reading engine's, in
// the states `zar info` meets; each engine is opened afresh, as each command is. The
// first engine for the information in a state opens whole and stamps it, the next
// leaves the parts out; all three answer alike. A second store on the file stands for a
// scan running in another process: rows it committed wait in the log and its write lock
// is held while the engines read.
TEST_F(ProjectTest, AnEngineForTheInformationAloneAnswersAsAWholeOne) {
  const std::string index = base::Join(root_, ".zevarizov", "db", "files.sqlite");
  struct Answer {
    std::string out;
    bool whole = false;
  };
  auto answer = [&](bool info_only) -> Answer {
    EngineOptions opts;
    opts.ForReading = true;
    opts.InfoOnly = info_only;
    auto e = Engine::Open(root_, opts);
    if (!e) return {"open: " + e.error().Message()};
    auto info = (*e)->Reads().Info();
    Answer a{info ? json::Encode(*info).value() : "info: " + info.error().Message(),
             (*e)->core().pluginHostLoaded()};
    EXPECT_TRUE((*e)->Close().has_value());
    return a;
  };
  std::shared_ptr<files::Store> other;
  std::optional<base::sqlite::Conn> writer;
  struct State {
    std::string name;
    std::function<void()> arrange;
  } states[] = {
      {"fresh", [] {}},
      {"a first scan interrupted",
       [&] {
         other = files::Store::Open(index).value();
         ASSERT_TRUE(other->UpsertBatch({Rec("home", "a.txt"), Rec("home", "b/c.txt")}).has_value());
       }},
      {"a scan running elsewhere",
       [&] {
         ASSERT_TRUE(other->UpsertBatch({Rec("home", "d.txt")}).has_value());
         writer = base::sqlite::Conn::Open(index).value();
         ASSERT_TRUE(writer->Exec("BEGIN IMMEDIATE").has_value());
       }},
      {"scanned",
       [&] {
         ASSERT_TRUE(writer->Exec("ROLLBACK").has_value());
         writer.reset();
         MarkScanned(*other, "home", 3);
       }},
      {"read-only", [&] { WriteFile(config::ConfigPath(root_), "[server]\nreadOnly = true\n"); }},
      {"sign-in on", [&] { ASSERT_TRUE(users::WriteAdmin(root_, "correct horse battery")); }},
      {"workers and features set",
       [&] {
         WriteFile(config::ConfigPath(root_),
                   "[project]\nname = \"Named\"\n[jobs]\nworkers = 4\n[features]\ntags = false\n"
                   "[plugins]\ncatalog = \" https://plugins.example/catalog.json \"\n");
       }},
      {"a damaged index", [&] {
         other.reset();
         for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(index + suffix);
         WriteFile(index, std::string(64 * 1024, 'Z'));
       }},
  };
  for (const State& s : states) {
    s.arrange();
    const std::string whole = answer(false).out;
    EXPECT_FALSE(whole.empty()) << s.name;
    zar::testing::AfterFsClockTicks();
    EXPECT_EQ(answer(true).out, whole) << s.name;
    Answer alone = answer(true);
    EXPECT_FALSE(alone.whole) << s.name;
    EXPECT_EQ(alone.out, whole) << s.name;
  }
}

// Where an earlier process left anything for the open to recover (recovering indexes
// files again, with plugins and types), the engine for the information opens whole
// though the project is stamped; an empty place, or a stage root holding only its
// marker, leaves nothing.
TEST_F(ProjectTest, AnEngineForTheInformationOpensWholeWhereWorkWasLeft) {
  EngineOptions opts;
  opts.ForReading = true;
  opts.InfoOnly = true;
  auto opensWhole = [&] {
    auto e = Engine::Open(root_, opts);
    EXPECT_TRUE(e.has_value()) << e.error().Message();
    if (!e) return false;
    bool whole = (*e)->core().pluginHostLoaded();
    EXPECT_TRUE((*e)->Close().has_value());
    return whole;
  };
  const std::string dot = base::Join(root_, ".zevarizov");
  const std::string stages = fileOperationStageDir(root_).value();
  EXPECT_TRUE(opensWhole()) << "before the project was stamped";
  EXPECT_FALSE(opensWhole());
  for (const char* folder : {"pending-writes", "binary-transactions", "binary-quarantine"}) {
    const std::string dir = base::Join(dot, folder);
    ASSERT_TRUE(base::MkdirAll(dir).has_value());
    EXPECT_FALSE(opensWhole()) << folder << " empty";
    WriteFile(base::Join(dir, "left"), "x");
    EXPECT_TRUE(opensWhole()) << folder;
    ASSERT_TRUE(base::RemoveAll(base::Join(dir, "left")).has_value());
  }
  WriteFile(base::Join(stages, "left"), "x");
  EXPECT_TRUE(opensWhole()) << stages;
  ASSERT_TRUE(base::RemoveAll(base::Join(stages, "left")).has_value());
  EXPECT_FALSE(opensWhole());
}

// A background task that notes each call; its recovery may fail, and its stop may wait
// (under its name) until released.
struct NotingTask : BackgroundTask {
  NotingTask(std::string name, std::vector<std::string>& calls) : name(std::move(name)), calls(calls) {}
  Status Recover() override {
    calls.push_back("recover " + name);
    if (fail_recovery) return Fail("recovery failed");
    return {};
  }
  void Start() override { calls.push_back("start " + name); }
  void RequestStop() override { calls.push_back("request " + name); }
  Status Stop(CloseDeadline&, const CloseWait& wait) override {
    calls.push_back("stop " + name);
    if (!held) return {};
    return wait(name, [this] {
      while (held->load()) std::this_thread::sleep_for(1ms);
    });
  }
  std::string name;
  std::vector<std::string>& calls;
  bool fail_recovery = false;
  std::shared_ptr<std::atomic<bool>> held;  // set: the stop waits until it turns false
};

// The close that Engine::Close gives the parts, over a deadline of its own.
struct TestClose {
  explicit TestClose(base::Duration timeout) : deadline(base::Context::Clock::now() + timeout) {}
  Status close(EnginePart& part) {
    return part.Close(deadline, [this](std::string_view name, std::function<void()> step) {
      return waiters.Wait(deadline.ctx(), name, std::move(step));
    });
  }
  CloseWaiters waiters;
  CloseDeadline deadline;
};

TEST(BackgroundWork, RecoversInReverseThenStartsAndStopsInListOrder) {
  std::vector<std::string> calls;
  NotingTask first("first", calls), second("second", calls);
  BackgroundWork work({&first, &second});
  ASSERT_TRUE(work.Open());
  TestClose c(10s);
  ASSERT_TRUE(c.close(work));
  const std::vector<std::string> want = {"recover second", "recover first", "start second", "start first",
                                         "request first",  "request second", "stop first",  "stop second"};
  EXPECT_EQ(calls, want);

  // A failed recovery fails Open before any later recovery or start.
  calls.clear();
  second.fail_recovery = true;
  auto opened = work.Open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "recovery failed");
  EXPECT_EQ(calls, std::vector<std::string>{"recover second"});
}

TEST(BackgroundWork, ATaskNotStoppedByTheDeadlineEndsCloseAndALaterCloseFinishes) {
  std::vector<std::string> calls;
  NotingTask stuck("stuck work", calls), after("after", calls);
  stuck.held = std::make_shared<std::atomic<bool>>(true);
  BackgroundWork work({&stuck, &after});
  {
    TestClose c(50ms);
    auto r = c.close(work);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "stuck work did not stop before stores close: context deadline exceeded");
    EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded));
    // Every task was asked to stop; none after the stuck one was stopped.
    EXPECT_EQ(calls, (std::vector<std::string>{"request stuck work", "request after", "stop stuck work"}));
    stuck.held->store(false);  // the task given up on ends; the waiters join it
  }
  calls.clear();
  TestClose again(10s);
  ASSERT_TRUE(again.close(work));
  EXPECT_EQ(calls, (std::vector<std::string>{"request stuck work", "request after", "stop stuck work", "stop after"}));
}

TEST(ThumbGate, ProcessorCountClampedToOneToFour) {
  for (auto [cpus, want] : {std::pair{0u, 1}, {1u, 1}, {3u, 3}, {4u, 4}, {16u, 4}}) {
    EXPECT_EQ(thumbGateCapacity(cpus), want) << cpus;
  }
}

TEST_F(ProjectTest, LogEventForwardsOnlyWhileALogIsSet) {
  Engine& e = Open();
  e.LogEvent("info", "before");  // no log: nothing happens
  auto log = applog::Open(project::Dir(root_));
  ASSERT_TRUE(log.has_value());
  e.SetLog(*log);
  e.LogEvent("warn", "worker", {"err", "boom"});
  e.SetLog(nullptr);
  e.LogEvent("info", "after");
  ASSERT_TRUE((*log)->Close().has_value());
  auto text = base::ReadFileLimited(applog::LivePath(project::Dir(root_)), 1 << 20).value();
  EXPECT_NE(text.find("worker"), std::string::npos);
  EXPECT_NE(text.find("boom"), std::string::npos);
  EXPECT_EQ(text.find("before"), std::string::npos);
  EXPECT_EQ(text.find("after"), std::string::npos);
}

}  // namespace
}  // namespace zar::app
