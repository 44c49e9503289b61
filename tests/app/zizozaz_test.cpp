// Web collections in the engine against the loopback HTTPS collection peer standing in
// for public hosts: listing and saving definitions with their schedules, the one run
// slot (also across processes), confirmed background runs, Close during a run, and the
// scheduler's passes under an injected clock, with its consent checks, log lines and
// restarts after a killed process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/crash_child.h"
#include "../zizozaz/collection_peer.h"
#include "app/errors.h"
#include "app/zizozaz/project_zizozaz.h"
#include "applog/log.h"
#include "base/filelock.h"
#include "base/fsutil.h"
#include "project/project.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using namespace std::chrono_literals;
using testing::ProjectTest;
using zar::testing::ReadFile;
using zizozaz::RunResult;
using zizozaz::ScheduleState;
using zizozaz::testpeer::CollectionPeer;

const std::string kFeeds = "https://feeds.test";
const std::string kOther = "https://other.test";


struct Src {
  std::string id;
  std::string url;
  std::string output = "";  // "": feeds/<id>.json
};

// A definition of rss sources; an empty interval gives one without a schedule.
std::string definition(const std::vector<Src>& sources, const std::string& interval = "15m",
                       const std::string& name = "News") {
  std::string out = R"({"schema":"zar.grab/v1","name":")" + name + R"(","sources":[)";
  for (size_t i = 0; i < sources.size(); ++i) {
    const Src& s = sources[i];
    if (i) out += ",";
    out += R"({"id":")" + s.id + R"(","url":")" + s.url + R"(","type":"rss","output":{"path":")" +
           (s.output.empty() ? "feeds/" + s.id + ".json" : s.output) + R"(","format":"json"}})";
  }
  out += "]";
  if (!interval.empty()) out += R"(,"schedule":{"interval":")" + interval + R"("})";
  return out + "}";
}

const base::Time kT0 = base::Time::FromUnix(1800000000);

class Zizozaz : public ProjectTest {
 protected:
  static void SetUpTestSuite() { peer_ = new CollectionPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    ProjectTest::SetUp();
    ASSERT_TRUE(peer_->ok());
    peer_->Serve("rss.xml", zizozaz::testpeer::SampleRSS());
    peer_->Serve("two.xml", zizozaz::testpeer::SampleRSS());
    peer_->Clear();
    openRoom();
  }
  void TearDown() override {
    if (log_) (void)log_->Close();
    ProjectTest::TearDown();
  }

  // Opens the engine with the clock and run ids of this test and the project log.
  ProjectZizozaz& openRoom() {
    Engine& e = Open();
    ZizozazTiming t;
    t.Clock = [this] { return base::Time::FromUnixNano(clock_.load()); };
    t.Period = 20ms;
    t.NewRunID = [this](const base::Time& at) -> Result<std::string> {
      if (!next_ids_.empty()) {
        std::string id = next_ids_.front();
        next_ids_.erase(next_ids_.begin());
        return id;
      }
      return zizozaz::GenerateRunID(at);
    };
    e.Zizozaz().setTiming(std::move(t));
    auto log = applog::Open(project::Dir(root_));
    EXPECT_TRUE(log.has_value());
    if (log) {
      log_ = *log;
      e.SetLog(log_);
    }
    return e.Zizozaz();
  }
  void reopen() {
    if (log_) (void)log_->Close();
    ASSERT_TRUE(engine_->Close().has_value());
    engine_.reset();
    openRoom();
  }
  ProjectZizozaz& room() { return engine_->Zizozaz(); }
  void setNow(base::Duration since_t0) { clock_.store(kT0.Add(since_t0).UnixNano()); }

  std::string defFile(const std::string& id) { return base::Join(root_, "_zizozaz", "collections", id + ".zizozaz"); }
  void writeDef(const std::string& id, const std::string& text) { WriteFile(defFile(id), text); }
  std::string defPath(const std::string& id) { return "_zizozaz/collections/" + id + ".zizozaz"; }

  std::vector<ScheduleState> schedules() {
    auto s = zizozaz::ReadSchedules(root_);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : std::vector<ScheduleState>{};
  }
  ScheduleState scheduleOf(const std::string& id) {
    for (const ScheduleState& s : schedules()) {
      if (s.CollectionID == id) return s;
    }
    ADD_FAILURE() << "no schedule " << id;
    return {};
  }
  std::vector<std::string> logLines(const std::string& needle) {
    std::vector<std::string> out;
    const std::string text = ReadFile(base::Join(project::Dir(root_), "log", "zar.log"));
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(at, nl - at);
      if (line.find(needle) != std::string::npos) out.push_back(line);
      at = nl + 1;
    }
    return out;
  }

  // Waits (generously) until the run's record is terminal.
  RunResult awaitEnd(const std::string& id) {
    RunResult last;
    for (int i = 0; i < 3000; ++i) {
      auto r = room().ZizozazRunStatus(id);
      if (r && terminalZizozazRun(r->Status) && !room().zizozazIsActive(id)) return *r;
      if (r) last = *r;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "run " << id << " did not end: " << last.Status;
    return last;
  }
  // Waits until the peer has seen a request for path.
  static bool awaitRequest(const std::string& path) {
    for (int i = 0; i < 3000; ++i) {
      for (const json::Value& r : peer_->Requests()) {
        const json::Value* p = r.Get("path");
        if (p && p->AsString() == path) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // A source URL whose request the peer holds until the gate opens.
  struct Gate {
    std::string name;
    std::string path;  // as the peer logs it
    std::string url;
    void open() const { peer_->OpenGate(name); }
    bool seen() const { return awaitRequest(path); }
  };
  static Gate gate(const std::string& name) {
    Gate g;
    g.name = name + "-" + std::to_string(++gates_);
    g.path = "/gate/" + g.name + "/rss.xml";
    g.url = "https://feeds.test" + g.path;
    return g;
  }

  static CollectionPeer* peer_;
  std::atomic<int64_t> clock_{kT0.UnixNano()};
  std::vector<std::string> next_ids_;  // run ids handed out first; set before the run
  std::shared_ptr<applog::Logger> log_;
  static inline int gates_ = 0;
};

CollectionPeer* Zizozaz::peer_ = nullptr;

TEST_F(Zizozaz, ListingReportsEveryDefinitionWithItsSchedule) {
  auto empty = room().ZizozazCollections();
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  writeDef("news", definition({{"rss", kFeeds + "/rss.xml"}}));
  WriteFile(base::Join(root_, "_zizozaz", "collections", "News.ZIZOZAZ"),
            definition({{"a", kFeeds + "/rss.xml"}, {"b", kOther + "/two.xml"}}, "", "Loud"));
  writeDef("broken", R"({"schema":"zar.grab/v9","name":"x","sources":[]})");
  WriteFile(base::Join(root_, "_zizozaz", "collections", "notes.txt"), "not a definition");
  ASSERT_TRUE(base::MkdirAll(base::Join(root_, "_zizozaz", "collections", "folder.zizozaz")).has_value());
  ASSERT_TRUE(room().ZizozazEnableSchedule("news").has_value());

  auto list = room().ZizozazCollections();
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  const ZizozazCollection& loud = (*list)[0];
  EXPECT_EQ(loud.ID, "News");
  EXPECT_EQ(loud.Path, "_zizozaz/collections/News.ZIZOZAZ");
  EXPECT_TRUE(loud.Valid);
  EXPECT_EQ(loud.Sources, 2);
  EXPECT_EQ(loud.Interval, "");
  EXPECT_FALSE(loud.Schedule);
  const ZizozazCollection& broken = (*list)[1];
  EXPECT_EQ(broken.ID, "broken");
  EXPECT_FALSE(broken.Valid);
  EXPECT_EQ(broken.Error.rfind("schema: must be", 0), 0u) << broken.Error;
  const ZizozazCollection& news = (*list)[2];
  EXPECT_EQ(news.Name, "News");
  EXPECT_EQ(news.Interval, "15m");
  ASSERT_TRUE(news.Schedule);
  EXPECT_TRUE(news.Schedule->Enabled);
  EXPECT_EQ(json::Encode(loud).value(),
            R"({"id":"News","path":"_zizozaz/collections/News.ZIZOZAZ","name":"Loud","valid":true,"sources":2})");

  // The 1001st definition fails the whole listing.
  for (int i = 0; i < 997; ++i) writeDef("c" + std::to_string(i), "{}");
  EXPECT_TRUE(room().ZizozazCollections().has_value());
  writeDef("last", "{}");
  auto over = room().ZizozazCollections();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "collection directory exceeds 1000 definitions");
}

TEST_F(Zizozaz, SavingChecksTheIdAndSizeAndAdjustsTheSchedule) {
  const std::string one = definition({{"rss", kFeeds + "/rss.xml"}});
  auto bad_id = room().ZizozazSave("News", one);
  ASSERT_FALSE(bad_id.has_value());
  EXPECT_EQ(bad_id.error().Message(), "collection ID must contain lowercase letters, digits, and hyphens");
  std::string exact = one + std::string(zizozaz::kMaxDefinitionBytes - one.size(), ' ');
  EXPECT_TRUE(room().ZizozazValidateBytes(exact).has_value());
  auto big = room().ZizozazSave("news", exact + " ");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), ".zizozaz definition exceeds 1 MiB");
  EXPECT_FALSE(base::Exists(base::Join(root_, "_zizozaz")));

  auto saved = room().ZizozazSave("news", one);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(ReadFile(defFile("news")), one);
  EXPECT_FALSE(saved->ScheduleDisabled);
  setNow(1min);
  ASSERT_TRUE(room().ZizozazEnableSchedule("news").has_value());
  const std::string first_next = scheduleOf("news").NextRun;
  EXPECT_EQ(first_next, base::FormatRfc3339Nano(kT0.Add(16min)));

  // Another output on the same source keeps the schedule as it is.
  saved = room().ZizozazSave("news", definition({{"rss", kFeeds + "/rss.xml", "elsewhere/rss.json"}}));
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_FALSE(saved->ScheduleDisabled);
  EXPECT_EQ(scheduleOf("news").NextRun, first_next);
  // A new interval re-times the next run from now.
  setNow(2min);
  saved = room().ZizozazSave("news", definition({{"rss", kFeeds + "/rss.xml"}}, "1h"));
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(scheduleOf("news").Interval, "1h");
  EXPECT_EQ(scheduleOf("news").NextRun, base::FormatRfc3339Nano(kT0.Add(62min)));
  // A second source on the origin already in use changes the sources: the schedule goes.
  saved = room().ZizozazSave("news", definition({{"rss", kFeeds + "/rss.xml"}, {"two", kFeeds + "/two.xml"}}, "1h"));
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_TRUE(saved->ScheduleDisabled);
  EXPECT_TRUE(schedules().empty());
  EXPECT_EQ(json::Encode(*saved).value(),
            R"({"id":"news","path":"_zizozaz/collections/news.zizozaz","name":"News","valid":true,"sources":2,)"
            R"("interval":"1h","scheduleDisabled":true})");

  // A save without a schedule removes the stored one.
  ASSERT_TRUE(room().ZizozazEnableSchedule("news").has_value());
  saved = room().ZizozazSave("news", definition({{"rss", kFeeds + "/rss.xml"}, {"two", kFeeds + "/two.xml"}}, ""));
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_TRUE(saved->ScheduleDisabled);
  EXPECT_TRUE(schedules().empty());
}

TEST_F(Zizozaz, AFailedDefinitionWriteLeavesTheScheduleAlone) {
  const std::string one = definition({{"rss", kFeeds + "/rss.xml"}});
  ASSERT_TRUE(room().ZizozazSave("news", one).has_value());
  ASSERT_TRUE(room().ZizozazEnableSchedule("news").has_value());
  const ScheduleState before = scheduleOf("news");
  // The collections folder becomes a link: the stored definition no longer reads, so
  // the save decides to drop the schedule, but its write is refused as well.
  const std::string real = Outside("real-collections");
  const std::string dir = base::Join(root_, "_zizozaz", "collections");
  ASSERT_EQ(::rename(dir.c_str(), base::Join(real, "c").c_str()), 0);
  ASSERT_EQ(::symlink(base::Join(real, "c").c_str(), dir.c_str()), 0);
  auto saved = room().ZizozazSave("news", definition({{"rss", kOther + "/rss.xml"}}, "1h"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Message().rfind("save .zizozaz definition: ", 0), 0u) << saved.error().Message();
  EXPECT_EQ(json::Encode(scheduleOf("news")).value(), json::Encode(before).value());
  EXPECT_EQ(ReadFile(base::Join(real, "c", "news.zizozaz")), one);
}

TEST_F(Zizozaz, OneRunAtATimeWhoeverStartsIt) {
  const Gate held = gate("slot");
  writeDef("news", definition({{"rss", held.url}, {"two", kOther + "/two.xml"}}));
  writeDef("other", definition({{"rss", kFeeds + "/rss.xml"}}));

  // The confirmation must name every distinct origin once, in any order.
  for (const std::vector<std::string>& wrong :
       {std::vector<std::string>{kFeeds}, {kFeeds, kOther, kOther}, {}, {kFeeds, "https://feeds.test:8443"}}) {
    auto refused = room().ZizozazStartRunConfirmed(base::Context::Background(), defPath("news"), wrong);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(ErrZizozazOriginsChanged));
    EXPECT_EQ(refused.error().Message(), "collection origins changed after confirmation; review and confirm again");
  }
  auto started = room().ZizozazStartRunConfirmed(base::Context::Background(), defPath("news"), {kOther, kFeeds});
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  EXPECT_EQ(started->Status, "queued");
  EXPECT_EQ(started->Phase, "validation");
  EXPECT_EQ(started->Total, 2);
  EXPECT_EQ(started->Collection, "News");
  ASSERT_TRUE(held.seen());
  EXPECT_TRUE(room().zizozazIsActive(started->ID));

  // Foreground, background and scheduled starts all meet the busy slot and write nothing.
  auto [fg, fg_st] = room().ZizozazRun(base::Context::Background(), defPath("other"));
  ASSERT_FALSE(fg_st.has_value());
  EXPECT_TRUE(fg_st.error().Is(ErrZizozazRunning));
  EXPECT_EQ(fg_st.error().Message(), "an Zizozaz collection is already running");
  auto bg = room().ZizozazStartRunConfirmed(base::Context::Background(), defPath("other"), {kFeeds});
  ASSERT_FALSE(bg.has_value());
  EXPECT_TRUE(bg.error().Is(ErrZizozazRunning));
  ASSERT_TRUE(room().ZizozazEnableSchedule("other").has_value());
  setNow(20min);
  room().tickZizozazSchedules(base::Context::Background());
  EXPECT_EQ(scheduleOf("other").LastStatus, "waiting");
  EXPECT_EQ(room().ZizozazRuns()->size(), 1u);
  EXPECT_FALSE(base::Exists(base::Join(root_, "feeds", "rss.json")));

  // Another engine of the project (another process, in effect) is refused through the
  // run lock.
  {
    auto second = Engine::Open(root_);
    ASSERT_TRUE(second.has_value());
    auto [r, st] = (*second)->Zizozaz().ZizozazRun(base::Context::Background(), defPath("other"));
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrZizozazRunning));
    ASSERT_TRUE((*second)->Close().has_value());
  }

  // A cancel of another id leaves the run alone.
  auto wrong = room().ZizozazCancelRun(started->ID + "0");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "Zizozaz run is not active");
  held.open();
  const RunResult done = awaitEnd(started->ID);
  EXPECT_EQ(done.Status, "complete");
  ASSERT_EQ(done.Sources.size(), 2u);

  // Free again: the next run goes, and a run lock held outside refuses it.
  auto [fg2, fg2_st] = room().ZizozazRun(base::Context::Background(), defPath("other"));
  ASSERT_TRUE(fg2_st.has_value()) << fg2_st.error().Message();
  EXPECT_EQ(fg2.Status, "complete");
  auto outside = base::FileLock::Acquire(base::Join(root_, std::string(kZizozazRunLockPath)));
  ASSERT_TRUE(outside.has_value());
  auto [fg3, fg3_st] = room().ZizozazRun(base::Context::Background(), defPath("other"));
  ASSERT_FALSE(fg3_st.has_value());
  EXPECT_TRUE(fg3_st.error().Is(ErrZizozazRunning));
  EXPECT_FALSE(room().zizozazIsActive(""));
}

TEST_F(Zizozaz, CancelAndCloseEndTheRunCanceled) {
  Gate held = gate("cancel");
  writeDef("news", definition({{"rss", held.url}}));
  auto started = room().ZizozazStartRunConfirmed(base::Context::Background(), defPath("news"), {kFeeds});
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  ASSERT_TRUE(held.seen());
  ASSERT_TRUE(room().ZizozazCancelRun(started->ID).has_value());
  EXPECT_EQ(awaitEnd(started->ID).Status, "canceled");

  held = gate("close");
  writeDef("news", definition({{"rss", held.url}}));
  started = room().ZizozazStartRunConfirmed(base::Context::Background(), defPath("news"), {kFeeds});
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  ASSERT_TRUE(held.seen());
  ASSERT_TRUE(engine_->Close().has_value());
  auto record = zizozaz::ReadRunResult(root_, started->ID);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Status, "canceled");
  EXPECT_FALSE(room().zizozazIsActive(started->ID));
  // Nothing starts on a closing engine.
  auto [r, st] = room().ZizozazRun(base::Context::Background(), defPath("news"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "engine is shutting down");
  room().StartZizozazScheduler(base::Context::Background());
  EXPECT_TRUE(room().StopZizozazScheduler().has_value());
  EXPECT_EQ(room().ZizozazRuns()->size(), 2u);
}

TEST_F(Zizozaz, DueRunsStartOneAtATimeUnderTheirChosenIds) {
  const Gate held = gate("due");
  writeDef("alpha", definition({{"rss", held.url}}));
  writeDef("beta", definition({{"rss", kFeeds + "/two.xml"}}));
  ASSERT_TRUE(room().ZizozazEnableSchedule("beta").has_value());
  ASSERT_TRUE(room().ZizozazEnableSchedule("alpha").has_value());
  next_ids_ = {"20270115T080000.000000000Z-aaaaaaaaaaaaaaaa", "20270115T080000.000000000Z-bbbbbbbbbbbbbbbb"};

  setNow(14min);
  room().tickZizozazSchedules(base::Context::Background());
  EXPECT_TRUE(scheduleOf("alpha").LastStatus.empty());  // not due yet
  setNow(15min);
  room().tickZizozazSchedules(base::Context::Background());
  ScheduleState alpha = scheduleOf("alpha");
  ScheduleState beta = scheduleOf("beta");
  EXPECT_EQ(alpha.LastStatus, "running");
  EXPECT_EQ(alpha.LastRun, "20270115T080000.000000000Z-aaaaaaaaaaaaaaaa");
  EXPECT_EQ(alpha.NextRun, base::FormatRfc3339Nano(kT0.Add(30min)));
  EXPECT_EQ(beta.LastStatus, "waiting");
  EXPECT_EQ(beta.PendingRunID, "20270115T080000.000000000Z-bbbbbbbbbbbbbbbb");

  // Still busy: beta waits on, under its id.
  setNow(16min);
  room().tickZizozazSchedules(base::Context::Background());
  EXPECT_EQ(scheduleOf("beta").LastStatus, "waiting");
  held.open();
  EXPECT_EQ(awaitEnd(alpha.LastRun).Status, "complete");
  room().tickZizozazSchedules(base::Context::Background());
  alpha = scheduleOf("alpha");
  beta = scheduleOf("beta");
  EXPECT_EQ(alpha.LastStatus, "complete");
  EXPECT_EQ(beta.LastStatus, "running");
  EXPECT_EQ(beta.LastRun, "20270115T080000.000000000Z-bbbbbbbbbbbbbbbb");
  EXPECT_TRUE(beta.PendingRunID.empty());
  EXPECT_EQ(awaitEnd(beta.LastRun).Status, "complete");
  room().tickZizozazSchedules(base::Context::Background());
  EXPECT_EQ(scheduleOf("beta").LastStatus, "complete");
  EXPECT_EQ(room().ZizozazRuns()->size(), 2u);

  // A last run whose record was pruned counts as ended: it is not run again.
  std::vector<ScheduleState> all = schedules();
  all[1].LastRun = "20270101T000000.000000000Z-0000000000000000";
  ASSERT_TRUE(zizozaz::WriteSchedules(root_, all).has_value());
  room().tickZizozazSchedules(base::Context::Background());
  EXPECT_EQ(scheduleOf("beta").LastStatus, "complete");
  EXPECT_TRUE(scheduleOf("beta").PendingRunID.empty());
  EXPECT_EQ(room().ZizozazRuns()->size(), 2u);
}

TEST_F(Zizozaz, ConsentAndBrokenDefinitionsAcrossPasses) {
  writeDef("news", definition({{"rss", kFeeds + "/rss.xml"}}));
  writeDef("plain", definition({{"rss", kFeeds + "/rss.xml"}}, ""));
  auto none = room().ZizozazEnableSchedule("plain");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "collection has no schedule interval");
  EXPECT_EQ(room().ZizozazEnableSchedule("Plain").error().Message(), "invalid collection ID");
  for (auto op : {&ProjectZizozaz::ZizozazPauseSchedule, &ProjectZizozaz::ZizozazResumeSchedule}) {
    auto missing = (room().*op)("plain");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().Is(ErrZizozazNoSchedule));
  }
  EXPECT_TRUE(room().ZizozazRemoveSchedule("plain").has_value());

  auto enabled = room().ZizozazEnableSchedule("news");
  ASSERT_TRUE(enabled.has_value()) << enabled.error().Message();
  EXPECT_EQ(enabled->Origins, std::vector<std::string>{kFeeds});
  const std::vector<zizozaz::ExternalService> services = zizozaz::DeclaredExternalServices(root_);
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].Origin, kFeeds);
  EXPECT_EQ(services[0].Purpose, "operator-enabled Zizozaz schedule");

  // Never due without a readable next run, yet checked on every pass.
  std::vector<ScheduleState> all = schedules();
  all[0].NextRun = "soon";
  ASSERT_TRUE(zizozaz::WriteSchedules(root_, all).has_value());
  setNow(1000h);
  room().tickZizozazSchedules(base::Context::Background());
  EXPECT_TRUE(scheduleOf("news").PendingRunID.empty());
  EXPECT_EQ(room().ZizozazRuns()->size(), 0u);

  // An edit outside the engine points a source at another host.
  writeDef("news", definition({{"rss", kOther + "/rss.xml"}}));
  room().tickZizozazSchedules(base::Context::Background());
  ScheduleState s = scheduleOf("news");
  EXPECT_EQ(s.LastStatus, "consent-revoked");
  EXPECT_FALSE(s.Enabled);
  std::vector<std::string> lines = logLines("zizozaz_schedule");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" warning zizozaz_schedule collection=news err=\"source origins changed\""),
            std::string::npos)
      << lines[0];
  room().tickZizozazSchedules(base::Context::Background());
  EXPECT_EQ(logLines("zizozaz_schedule").size(), 1u);
  ASSERT_TRUE(room().ZizozazResumeSchedule("news").has_value());
  EXPECT_FALSE(scheduleOf("news").Enabled);
  enabled = room().ZizozazEnableSchedule("news");
  ASSERT_TRUE(enabled.has_value());
  EXPECT_TRUE(enabled->Enabled);
  EXPECT_EQ(enabled->Origins, std::vector<std::string>{kOther});
  EXPECT_TRUE(enabled->LastStatus.empty());

  // A broken definition: one error line per pass while enabled and not paused.
  writeDef("news", "{");
  room().tickZizozazSchedules(base::Context::Background());
  room().tickZizozazSchedules(base::Context::Background());
  lines = logLines("definition invalid");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(" error zizozaz_schedule collection=news err=\"definition invalid\""), std::string::npos)
      << lines[1];
  EXPECT_EQ(scheduleOf("news").LastStatus, "failed");
  EXPECT_TRUE(scheduleOf("news").Enabled);
  ASSERT_TRUE(room().ZizozazPauseSchedule("news").has_value());
  room().tickZizozazSchedules(base::Context::Background());
  EXPECT_EQ(logLines("definition invalid").size(), 2u);

  // A definition that lost its schedule disables the entry.
  writeDef("news", definition({{"rss", kOther + "/rss.xml"}}, ""));
  ASSERT_TRUE(room().ZizozazResumeSchedule("news").has_value());
  room().tickZizozazSchedules(base::Context::Background());
  EXPECT_EQ(scheduleOf("news").LastStatus, "disabled");
  EXPECT_FALSE(scheduleOf("news").Enabled);
}

TEST_F(Zizozaz, AKilledProcessesScheduledRunStartsAgainUnderItsId) {
  const Gate held = gate("kill");
  writeDef("news", definition({{"rss", held.url}}));
  ASSERT_TRUE(room().ZizozazEnableSchedule("news").has_value());
  if (log_) (void)log_->Close();
  ASSERT_TRUE(engine_->Close().has_value());
  engine_.reset();

  const std::string root = root_;
  zar::testing::CrashResult crash = zar::testing::KillChildAt([&](const std::function<void()>& reached) {
    auto e = Engine::Open(root);
    if (!e) ::_exit(10);
    ZizozazTiming t;
    t.Clock = [] { return kT0.Add(16min); };
    (*e)->Zizozaz().setTiming(std::move(t));
    (*e)->Zizozaz().tickZizozazSchedules(base::Context::Background());
    if (!held.seen()) ::_exit(11);
    reached();
    for (;;) std::this_thread::sleep_for(1s);
  });
  ASSERT_TRUE(crash.reached && crash.killed) << crash.Describe();
  ScheduleState s = scheduleOf("news");
  ASSERT_EQ(s.LastStatus, "running");
  const std::string id = s.LastRun;
  auto left = zizozaz::ReadRunResult(root_, id);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->Status, "running");

  // The next process restarts it at its first pass, long before the next run is due.
  openRoom();
  setNow(17min);
  held.open();
  room().tickZizozazSchedules(base::Context::Background());
  EXPECT_EQ(scheduleOf("news").LastRun, id);
  EXPECT_EQ(scheduleOf("news").LastStatus, "running");
  EXPECT_EQ(awaitEnd(id).Status, "complete");
  room().tickZizozazSchedules(base::Context::Background());
  EXPECT_EQ(scheduleOf("news").LastStatus, "complete");
  EXPECT_EQ(room().ZizozazRuns()->size(), 1u);
}

TEST_F(Zizozaz, StoppingTheSchedulerCancelsItsRun) {
  EXPECT_TRUE(room().StopZizozazScheduler().has_value());  // never started: at once
  const Gate held = gate("stop");
  writeDef("news", definition({{"rss", held.url}}));
  ASSERT_TRUE(room().ZizozazEnableSchedule("news").has_value());
  setNow(15min);
  room().StartZizozazScheduler(base::Context::Background());
  ASSERT_TRUE(held.seen());
  const std::string id = scheduleOf("news").LastRun;
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(room().StopZizozazScheduler().has_value());
  EXPECT_EQ(awaitEnd(id).Status, "canceled");
  EXPECT_EQ(scheduleOf("news").LastStatus, "running");

  // A start after a stop does nothing.
  setNow(40min);
  room().StartZizozazScheduler(base::Context::Background());
  EXPECT_TRUE(room().StopZizozazScheduler().has_value());

  // The next server copies the outcome without running it again.
  reopen();
  setNow(16min);
  room().StartZizozazScheduler(base::Context::Background());
  for (int i = 0; i < 3000 && scheduleOf("news").LastStatus != "canceled"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(scheduleOf("news").LastStatus, "canceled");
  ASSERT_TRUE(room().StopZizozazScheduler().has_value());
  EXPECT_EQ(room().ZizozazRuns()->size(), 1u);
}

// Saves, passes, schedule changes and cancels from several threads; the thread
// sanitizer build checks the locks.
TEST_F(Zizozaz, ConcurrentSavesPassesAndCancels) {
  writeDef("news", definition({{"rss", kFeeds + "/rss.xml"}}));
  ASSERT_TRUE(room().ZizozazEnableSchedule("news").has_value());
  setNow(1h);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 30; ++i) {
      (void)room().ZizozazSave("news", definition({{"rss", kFeeds + "/rss.xml"}}, i % 2 ? "15m" : "30m"));
    }
  });
  threads.emplace_back([&] {
    while (!stop) room().tickZizozazSchedules(base::Context::Background());
  });
  threads.emplace_back([&] {
    while (!stop) {
      for (const RunResult& r : room().ZizozazRuns().value_or(std::vector<RunResult>{})) {
        (void)room().ZizozazCancelRun(r.ID);
      }
      (void)room().ZizozazCollections();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      (void)room().ZizozazPauseSchedule("news");
      (void)room().ZizozazResumeSchedule("news");
      clock_.fetch_add(int64_t{31} * 60 * 1000000000);
    }
  });
  threads[0].join();
  threads[3].join();
  stop = true;
  threads.clear();
  auto list = room().ZizozazCollections();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(list->front().Valid);
  ASSERT_TRUE(list->front().Schedule);
}

}  // namespace
}  // namespace zar::app
