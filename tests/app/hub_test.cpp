// The event hub: bounded non-blocking delivery, the empty-reason rule, cancel and
// closeSubs, the JSON of the records and the plugin event payloads.
#include <gtest/gtest.h>

#include <thread>

#include "app/core/core.h"
#include "app/core/plugin_seams.h"
#include "app/engine.h"
#include "app/events/hub.h"
#include "base/json.h"
#include "files/scan/scanner.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

template <class T>
std::vector<T> drain(base::BoundedQueue<T>& q) {
  std::vector<T> out;
  while (auto v = q.TryReceive()) out.push_back(std::move(*v));
  return out;
}

TEST_F(ProjectTest, StalledSubscriberGetsTheQueueFullThenMisses) {
  Engine& e = Open();
  auto stalled = e.Events().Subscribe();
  auto reader = e.Events().Subscribe();
  std::vector<std::string> read;
  for (int i = 0; i < 12; ++i) {
    e.Events().publish(IndexEvent{.Reason = "save", .Files = i});
    for (auto& ev : drain(*reader.Events)) read.push_back(std::to_string(ev.Files));
  }
  EXPECT_EQ(read.size(), 12u);
  auto got = drain(*stalled.Events);
  ASSERT_EQ(got.size(), kSubscriberQueue);
  EXPECT_EQ(got.front().Files, 0);
  EXPECT_EQ(got.back().Files, 7);
  // Reading again lets the next record in.
  e.Events().publish(IndexEvent{.Reason = "save", .Files = 99});
  EXPECT_EQ(drain(*stalled.Events).size(), 1u);

  auto live = e.Events().SubscribeLiveDoc();
  for (int i = 0; i < 20; ++i) e.Events().publishLiveDoc(LiveDocUIEvent{.Type = "presence"});
  EXPECT_EQ(drain(*live.Events).size(), kLiveDocQueue);
}

TEST_F(ProjectTest, EmptyReasonOrTypePublishesNothing) {
  Engine& e = Open();
  auto idx = e.Events().Subscribe();
  auto live = e.Events().SubscribeLiveDoc();
  e.Events().publish(IndexEvent{.Reason = "", .Paths = {"@home/a"}});
  e.Events().publishLiveDoc(LiveDocUIEvent{});
  EXPECT_EQ(idx.Events->Size(), 0u);
  EXPECT_EQ(live.Events->Size(), 0u);
  // The other topics deliver whatever they are given; those without subscribers reach nobody.
  auto tags = e.Events().SubscribeTags();
  e.Events().publishTags(TagEvent{});
  EXPECT_EQ(tags.Events->Size(), 1u);
  e.Events().publishVectors(VectorStatus{});
  e.Events().publishModels(ModelStatus{});
  e.Events().publishLabels(LabelStatus{});
  e.Events().publishGraph(GraphStatus{});
}

TEST_F(ProjectTest, CancelClosesOnceAndKeepsTheOthersInOrder) {
  Engine& e = Open();
  auto a = e.Events().SubscribeScan();
  auto b = e.Events().SubscribeScan();
  auto c = e.Events().SubscribeScan();
  e.Events().publishScan(ScanStatus{.Phase = "walk"});
  b.Cancel();
  b.Cancel();
  // b drains what it already had, then ends.
  ASSERT_TRUE(b.Events->TryReceive().has_value());
  EXPECT_FALSE(b.Events->Receive(base::Context::Background()).has_value());
  e.Events().publishScan(ScanStatus{.Phase = "inspect"});
  EXPECT_EQ(drain(*a.Events).size(), 2u);
  EXPECT_EQ(drain(*c.Events).size(), 2u);
  EXPECT_FALSE(b.Events->TryReceive().has_value());
}

TEST_F(ProjectTest, CloseSubsEndsEveryTopicAndTheHubKeepsWorking) {
  Engine& e = Open();
  auto idx = e.Events().Subscribe();
  auto tags = e.Events().SubscribeTags();
  auto maps = e.Events().SubscribeMaps();
  auto sync = e.Events().SubscribeSync();
  auto live = e.Events().SubscribeLiveDoc();
  e.Events().DropSubscribers();
  EXPECT_TRUE(idx.Events->Closed());
  EXPECT_TRUE(tags.Events->Closed());
  EXPECT_TRUE(maps.Events->Closed());
  EXPECT_TRUE(sync.Events->Closed());
  EXPECT_TRUE(live.Events->Closed());
  idx.Cancel();  // already removed by closeSubs: nothing to do
  auto later = e.Events().Subscribe();
  e.Events().publish(IndexEvent{.Reason = "scan"});
  EXPECT_EQ(later.Events->Size(), 1u);
  EXPECT_EQ(idx.Events->Size(), 0u);
}

TEST_F(ProjectTest, PublishRacingCancelNeitherFailsNorDeliversAfterClose) {
  Engine& e = Open();
  std::vector<Subscription<SyncProgress>> subs;
  for (int i = 0; i < 8; ++i) subs.push_back(e.Events().SubscribeSync());
  std::jthread publisher([&] {
    for (int i = 0; i < 2000; ++i) e.Events().publishSync(SyncProgress{.Done = i});
  });
  for (auto& s : subs) s.Cancel();
  publisher.join();
  for (auto& s : subs) {
    EXPECT_TRUE(s.Events->Closed());
    EXPECT_LE(s.Events->Size(), kSubscriberQueue);
  }
}

TEST(EventJson, RecordsEncodeWithTheirKeysAndOmissions) {
  EXPECT_EQ(json::Encode(IndexEvent{.Reason = "scan"}).value(),
            R"({"reason":"scan","scannedAt":"0001-01-01T00:00:00Z","files":0,"directories":0})");
  EXPECT_EQ(json::Encode(IndexEvent{.Reason = "save", .ScannedAt = base::Time::FromUnix(1700000000, 500000000),
                                    .Files = 2, .Paths = {"@home/a.txt"}})
                .value(),
            R"({"reason":"save","scannedAt":"2023-11-14T22:13:20.5Z","files":2,"directories":0,"paths":["@home/a.txt"]})");
  EXPECT_EQ(json::Encode(ScanStatus{}).value(),
            R"({"scanning":false,"phase":"","files":0,"total":0,"directories":0,"inspected":0,"skipped":0,)"
            R"("current":"","elapsedMs":0,"phaseMs":0})");
  EXPECT_EQ(json::Encode(VectorStatus{.Pending = 3}).value(),
            R"({"building":false,"files":0,"total":0,"embedded":0,"skipped":0,"current":"","elapsedMs":0,"pending":3})");
  EXPECT_EQ(json::Encode(ModelStatus{}).value(), R"({"downloading":false,"bytes":0,"total":0})");
  EXPECT_EQ(json::Encode(MapStatus{.StartedAt = base::Time::FromUnix(0)}).value(),
            R"({"downloading":false,"bytes":0,"total":0,"startedAt":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(json::Encode(LabelStatus{.Error = "x"}).value(),
            R"({"labeling":false,"files":0,"total":0,"current":"","elapsedMs":0,"phaseMs":0,"error":"x"})");
  EXPECT_EQ(json::Encode(GraphStatus{.ID = "g"}).value(),
            R"({"building":false,"id":"g","files":0,"total":0,"current":"","elapsedMs":0,"phaseMs":0})");
  EXPECT_EQ(json::Encode(SyncProgress{.Bindings = true}).value(),
            R"({"running":false,"done":0,"total":0,"changed":0,"skipped":0,"bindings":true})");
  EXPECT_EQ(json::Encode(TagEvent{.Reason = "untag"}).value(), R"({"reason":"untag"})");
}

TEST(PluginEventPayload, FileIndexedAndScanComplete) {
  EXPECT_EQ(fileIndexedPayload(IndexEvent{.Reason = "watch", .Files = 4, .Paths = {"@home/a"}}),
            R"({"paths":["@home/a"],"reason":"watch"})");
  EXPECT_EQ(fileIndexedPayload(IndexEvent{.Reason = "save", .ScannedAt = base::Time::FromUnix(1), .Paths = {"@x/b"}}),
            R"({"paths":["@x/b"],"reason":"save","scannedAt":"1970-01-01T00:00:01Z"})");
  Error blank("  \n ");
  EXPECT_EQ(scanCompletePayload(&blank, 3, 1, base::Time::FromUnix(2)),
            R"({"directories":1,"files":3,"scannedAt":"1970-01-01T00:00:02Z"})");
  Error boom(" disk gone ");
  EXPECT_EQ(scanCompletePayload(&boom, 0, 0, base::Time::FromUnix(2)),
            R"({"directories":0,"error":"disk gone","files":0,"scannedAt":"1970-01-01T00:00:02Z"})");
  // An unset scan time is replaced by the present one.
  EXPECT_EQ(scanCompletePayload(nullptr, 0, 0, base::Time()).find("0001-"), std::string::npos);
}

// A plugin host that records the project events it is handed.
struct RecordingSeams : PluginSeams {
  bool loaded = false;
  std::vector<std::string> classes;
  bool hostLoaded() const override { return loaded; }
  void enqueueProjectEvent(const base::Context&, std::string_view cls, const std::string& payload, bool) override {
    classes.push_back(std::string(cls) + " " + payload.substr(0, 1));
  }
};

TEST_F(ProjectTest, ProjectEventsReachTheInstalledPluginSeamsOnlyWhileAHostRuns) {
  Engine& e = Open();
  auto seams = std::make_shared<RecordingSeams>();
  e.core().usePluginSeams(seams);
  const IndexEvent ev{.Reason = "save", .Paths = {"@home/a.md"}};
  e.Events().publish(ev);
  EXPECT_TRUE(seams->classes.empty());
  seams->loaded = true;
  e.Events().publish(ev);
  e.Events().publish(IndexEvent{.Reason = "save"});  // no paths: nothing to announce
  e.Events().emitScanCompleteProjectEvent(nullptr, files::ScanTotals{});
  EXPECT_EQ(seams->classes, (std::vector<std::string>{"file.indexed {", "scan.complete {"}));
  EXPECT_TRUE(e.core().plugins().hostLoaded());
}

}  // namespace
}  // namespace zar::app
