#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/sqlite.h"
#include "catalog/runs.h"
#include "catalog/store.h"
#include "catalog_fixture.h"

namespace zar::catalog::test {
namespace {

Source Src(std::string path, std::string hash = "h1", int64_t size = 5, std::string volume = "home") {
  return Source{std::move(volume), std::move(path), std::move(hash), size, "2024-05-01T10:00:00Z"};
}

// n sources "@home/fNNNN.txt" from first on, in ascending path order.
std::vector<Source> Sources(int first, int n) {
  std::vector<Source> out;
  for (int i = first; i < first + n; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "@home/f%04d.txt", i);
    out.push_back(Src(name));
  }
  return out;
}

class CatalogRuns : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(store->CreateRun("r1", 7).has_value());
  }
  void Enqueue(const std::vector<Source>& sources, bool done = false, const std::string& run = "r1") {
    auto st = store->EnqueueSourcePage(run, sources, "home", sources.empty() ? "" : sources.back().Path, done);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  Source Claim(const std::string& run = "r1") {
    auto c = store->ClaimNextSource(run);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    EXPECT_TRUE(c && c->has_value());
    return c && *c ? **c : Source{};
  }
  void Finish(const Source& s, const std::string& state, int64_t items = 0, const std::string& error = "") {
    auto st = store->FinishQueueSource("r1", state, items, error, s);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  // "state/attempts/item_count/error" of a queue row of r1.
  std::string Row(const std::string& path) {
    return Text("SELECT state || '/' || attempts || '/' || item_count || '/' || error FROM queue WHERE run_id = "
                "'r1' AND path = '" + path + "'");
  }
  std::string Run(const std::string& column, const std::string& run = "r1") {
    return Text("SELECT " + column + " FROM run WHERE id = '" + run + "'");
  }
  int64_t Processing() { return Count("SELECT count(*) FROM queue WHERE state = 'processing'"); }
  RunStatus Progress(const std::string& run = "r1") {
    auto s = store->ReadRunStatus(run);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : RunStatus{};
  }
};

TEST_F(CatalogRuns, CreateRefusesABadIdentityAndADuplicate) {
  EXPECT_EQ(store->CreateRun("", 1).error().Message(), "invalid catalog run identity");
  EXPECT_EQ(store->CreateChangeRun("r2", -1).error().Message(), "invalid catalog run identity");
  auto dup = store->CreateChangeRun("r1", 1);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(base::sqlite::IsUniqueViolation(dup.error())) << dup.error().Message();
  ASSERT_TRUE(store->CreateChangeRun("r2", 3).has_value());
  EXPECT_EQ(Run("phase || '/' || state || '/' || selection_revision", "r2"), "processing/running/3");
  EXPECT_EQ(Run("phase || '/' || state", "r1"), "enumerating/running");
  EXPECT_EQ(Run("started_at = updated_at AND started_at LIKE '20%Z'"), "1");
}

TEST_F(CatalogRuns, PageBounds) {
  Enqueue(Sources(0, 1000));
  EXPECT_EQ(Count("SELECT count(*) FROM queue"), 1000);
  EXPECT_EQ(store->EnqueueSourcePage("r1", Sources(0, 1001), "", "", false).error().Message(),
            "invalid catalog queue page");
  EXPECT_EQ(store->EnqueueSourcePage("", Sources(0, 1), "", "", false).error().Message(),
            "invalid catalog queue page");
  // An empty page only moves the cursor and the phase.
  ASSERT_TRUE(store->EnqueueSourcePage("r1", {}, "docs", "@docs/z", true).has_value());
  EXPECT_EQ(Run("phase || '|' || cursor_volume || '|' || cursor_path"), "processing|docs|@docs/z");
  EXPECT_EQ(Count("SELECT count(*) FROM queue"), 1000);
  // A page without the done flag takes a processing run back to enumerating.
  Enqueue({});
  EXPECT_EQ(Run("phase"), "enumerating");
}

TEST_F(CatalogRuns, ABadSourceFailsAloneAndTheRestOfItsPageIsQueued) {
  struct Case {
    Source bad;
    std::string message;
  };
  const Case cases[] = {
      {Src("@home/c.txt", "h1", -1), "invalid catalog source: source size must not be negative"},
      {Src("@home/c.txt", ""),
       "invalid catalog source: catalog identity requires volume, source hash, provider ID/digest, and processor "
       "version"},
      {Src("@home/c.txt", "h1", 1, ""),
       "invalid catalog source: catalog identity requires volume, source hash, provider ID/digest, and processor "
       "version"},
      {Src("@docs/c.txt"), "invalid catalog source: source path volume does not match source volume"},
      {Src("/etc/passwd"), "invalid catalog source: invalid source path: invalid stored zar path"},
      {Src("@home/../../c"), "invalid catalog source: invalid source path: path escapes project root"},
  };
  // One such source (a link the index holds without a hash, say) must not hold back
  // its page, nor be listed again and again: it is a failed row that names it.
  for (const auto& c : cases) {
    auto st = store->EnqueueSourcePage("r1", {Src("@home/a.txt"), Src("@home/b.txt"), c.bad}, "home", "x", true);
    ASSERT_TRUE(st.has_value()) << c.message << ": " << st.error().Message();
    EXPECT_EQ(Row(c.bad.Path), "failed/0/0/" + c.message + ": " + c.bad.Volume + ":" + c.bad.Path) << c.message;
    EXPECT_EQ(Row("@home/a.txt"), "pending/0/0/");
    EXPECT_EQ(Row("@home/b.txt"), "pending/0/0/");
  }
  EXPECT_EQ(Run("phase || '|' || cursor_path"), "processing|x");
}

TEST_F(CatalogRuns, ListingAgainKeepsOutcomesUnlessTheContentChanged) {
  Enqueue({Src("@home/a.txt"), Src("@home/b.txt"), Src("@home/c.txt")});
  Finish(Claim(), "complete", 4);
  ASSERT_TRUE(store->RemoveQueuedSource("r1", "home", "@home/b.txt").has_value());
  Source c = Claim();
  Finish(c, "failed", 0, "boom");
  EXPECT_EQ(Row("@home/a.txt"), "complete/1/4/");
  EXPECT_EQ(Row("@home/b.txt"), "removed/0/0/");
  EXPECT_EQ(Row("@home/c.txt"), "failed/1/0/boom");

  Enqueue({Src("@home/a.txt", "h1", 99), Src("@home/b.txt"), Src("@home/c.txt", "h2")});
  EXPECT_EQ(Row("@home/a.txt"), "complete/1/4/");
  EXPECT_EQ(Text("SELECT source_size FROM queue WHERE path = '@home/a.txt'"), "99");
  EXPECT_EQ(Row("@home/b.txt"), "removed/0/0/");
  EXPECT_EQ(Row("@home/c.txt"), "pending/0/0/");
  // The old claim of c no longer matches the row's content.
  EXPECT_EQ(store->FinishQueueSource("r1", "complete", 1, "", c).error().Message(),
            "catalog queue source is not leased to this attempt");
}

TEST_F(CatalogRuns, APausedRunTakesNothingAndGrantsNothing) {
  Enqueue({Src("@home/a.txt")});
  ASSERT_TRUE(store->ControlRun("r1", "pause").has_value());
  EXPECT_EQ(store->EnqueueSourcePage("r1", {Src("@home/b.txt")}, "", "", false).error().Message(),
            "cannot enqueue sources for paused run");
  auto c = store->ClaimNextSource("r1");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_FALSE(c->has_value());
  EXPECT_EQ(Row("@home/a.txt"), "pending/0/0/");
}

TEST_F(CatalogRuns, ClaimsGoInByteOrderAndCountAttempts) {
  // Byte order: "B" < "a" < "b", and "Z" < "a" < "é" within a volume.
  Enqueue({Src("@b/x", "h", 1, "b"), Src("@home/\xc3\xa9.txt"), Src("@home/a.txt"), Src("@B/x", "h", 1, "B"),
           Src("@home/Z.txt"), Src("@a/x", "h", 1, "a")});
  std::vector<std::string> order;
  for (int i = 0; i < 6; i++) order.push_back(Claim().Path);
  EXPECT_EQ(order, (std::vector<std::string>{"@B/x", "@a/x", "@b/x", "@home/Z.txt", "@home/a.txt",
                                             "@home/\xc3\xa9.txt"}));
  auto none = store->ClaimNextSource("r1");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Claiming beside the listing leaves the run enumerating.
  EXPECT_EQ(Run("phase"), "enumerating");

  ASSERT_TRUE(store->RecoverRunWork("r1").has_value());
  Source again = Claim();
  EXPECT_EQ(again.Path, "@B/x");
  EXPECT_EQ(again.Hash, "h");
  EXPECT_EQ(again.Size, 1);
  EXPECT_EQ(again.Modified, "2024-05-01T10:00:00Z");
  EXPECT_EQ(Text("SELECT attempts FROM queue WHERE path = '@B/x'"), "2");
  EXPECT_EQ(Text("SELECT attempts FROM queue WHERE path = '@a/x'"), "1");
}

TEST_F(CatalogRuns, ConcurrentClaimsNeverShareARow) {
  for (int p = 0; p < 10; p++) Enqueue(Sources(p * 100, 100), p == 9);
  std::vector<std::vector<std::string>> got(8);
  {
    std::vector<std::jthread> workers;
    for (auto& mine : got) {
      workers.emplace_back([&] {
        for (;;) {
          auto c = store->ClaimNextSource("r1");
          if (!c || !c->has_value()) return;
          mine.push_back((*c)->Path);
        }
      });
    }
  }
  std::set<std::string> all;
  size_t total = 0;
  for (const auto& g : got) {
    total += g.size();
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(total, 1000u);
  EXPECT_EQ(all.size(), 1000u);
  EXPECT_EQ(Count("SELECT count(*) FROM queue WHERE state = 'processing' AND attempts = 1"), 1000);
}

TEST_F(CatalogRuns, SettlingChecksTheResultAndTheLease) {
  Enqueue({Src("@home/a.txt"), Src("@home/b.txt"), Src("@home/c.txt")});
  Source a = Claim();
  EXPECT_EQ(store->FinishQueueSource("r1", "done", 0, "", a).error().Message(),
            "invalid catalog queue terminal state \"done\"");
  EXPECT_EQ(store->FinishQueueSource("r1", "processing", 0, "", a).error().Message(),
            "invalid catalog queue terminal state \"processing\"");
  EXPECT_EQ(store->FinishQueueSource("r1", "failed", -1, "", a).error().Message(), "invalid catalog queue result");
  EXPECT_EQ(store->FinishQueueSource("r1", "failed", 0, std::string(2049, 'e'), a).error().Message(),
            "invalid catalog queue result");
  Source other = a;
  other.Hash = "h9";
  EXPECT_EQ(store->FinishQueueSource("r1", "complete", 1, "", other).error().Message(),
            "catalog queue source is not leased to this attempt");
  Finish(a, "failed", 0, std::string(2048, 'e'));
  EXPECT_EQ(Row("@home/a.txt"), "failed/1/0/" + std::string(2048, 'e'));
  // Settled once; a second outcome finds no lease.
  EXPECT_EQ(store->FinishQueueSource("r1", "complete", 1, "", a).error().Message(),
            "catalog queue source is not leased to this attempt");
  // Never claimed.
  EXPECT_EQ(store->FinishQueueSource("r1", "complete", 1, "", Src("@home/c.txt")).error().Message(),
            "catalog queue source is not leased to this attempt");

  // A pause keeps the lease, and its extraction may still settle it; a resume takes it back.
  Source b = Claim();
  ASSERT_TRUE(store->ControlRun("r1", "pause").has_value());
  const std::string before = Run("updated_at");
  Finish(b, "unchanged");
  EXPECT_NE(Run("updated_at"), before);
  ASSERT_TRUE(store->ControlRun("r1", "resume").has_value());
  Source c = Claim();
  ASSERT_TRUE(store->ControlRun("r1", "pause").has_value());
  ASSERT_TRUE(store->ControlRun("r1", "resume").has_value());
  EXPECT_EQ(store->FinishQueueSource("r1", "complete", 1, "", c).error().Message(),
            "catalog queue source is not leased to this attempt");
  EXPECT_EQ(Row("@home/c.txt"), "pending/1/0/");
}

TEST_F(CatalogRuns, CompletingNeedsAWorkedOffProcessingRun) {
  Enqueue({Src("@home/a.txt"), Src("@home/b.txt"), Src("@home/c.txt"), Src("@home/d.txt")});
  EXPECT_EQ(store->CompleteRun("r1").error().Message(), "catalog run is not ready to complete");
  Enqueue({}, true);
  Finish(Claim(), "complete", 2);
  EXPECT_EQ(store->CompleteRun("r1").error().Message(), "catalog run still has 3 queued sources");
  Claim();
  EXPECT_EQ(store->CompleteRun("r1").error().Message(), "catalog run still has 3 queued sources");
  ASSERT_TRUE(store->ControlRun("r1", "pause").has_value());
  EXPECT_EQ(store->CompleteRun("r1").error().Message(), "catalog run is not ready to complete");
  ASSERT_TRUE(store->ControlRun("r1", "resume").has_value());
  ASSERT_TRUE(store->RemoveQueuedVolume("r1", "home").has_value());
  EXPECT_EQ(Row("@home/a.txt"), "complete/1/2/");
  EXPECT_EQ(Count("SELECT count(*) FROM queue WHERE state = 'removed'"), 3);
  ASSERT_TRUE(store->CompleteRun("r1").has_value());
  EXPECT_EQ(Run("phase || '/' || state"), "complete/complete");
  EXPECT_EQ(store->ControlRun("r1", "cancel").error().Message(), "cannot cancel complete run");
}

TEST_F(CatalogRuns, ControlRefusalsNameTheState) {
  struct Case {
    std::vector<std::string> before;
    std::string action;
    std::string message;
  };
  const Case cases[] = {
      {{"pause"}, "pause", "cannot pause paused run"},
      {{}, "resume", "cannot resume running run"},
      {{"cancel"}, "cancel", "cannot cancel cancelled run"},
      {{"cancel"}, "resume", "cannot resume cancelled run"},
      {{"cancel"}, "pause", "cannot pause cancelled run"},
      {{}, "stop", "unknown catalog run action \"stop\""},
      {{}, "", "unknown catalog run action \"\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string run = "c" + std::to_string(n++);
    ASSERT_TRUE(store->CreateRun(run, 0).has_value());
    for (const auto& a : c.before) ASSERT_TRUE(store->ControlRun(run, a).has_value());
    auto st = store->ControlRun(run, c.action);
    ASSERT_FALSE(st.has_value()) << c.message;
    EXPECT_EQ(st.error().Message(), c.message);
  }
}

TEST_F(CatalogRuns, PauseKeepsLeasesWhileResumeAndCancelReturnThem) {
  Enqueue(Sources(0, 4), true);
  Claim();
  Claim();
  ASSERT_TRUE(store->ControlRun("r1", "pause").has_value());
  EXPECT_EQ(Processing(), 2);
  EXPECT_EQ(Run("phase || '/' || state"), "processing/paused");
  ASSERT_TRUE(store->ControlRun("r1", "resume").has_value());
  EXPECT_EQ(Processing(), 0);
  EXPECT_EQ(Row("@home/f0000.txt"), "pending/1/0/");
  Claim();
  ASSERT_TRUE(store->ControlRun("r1", "cancel").has_value());
  EXPECT_EQ(Processing(), 0);
  EXPECT_EQ(Row("@home/f0000.txt"), "pending/2/0/");
  EXPECT_EQ(Run("phase || '/' || state"), "processing/cancelled");
  auto none = store->ClaimNextSource("r1");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(CatalogRuns, RecoveryAndRemovalTouchOnlyTheirRun) {
  ASSERT_TRUE(store->CreateRun("r2", 0).has_value());
  Enqueue({Src("@home/a.txt"), Src("@home/b.txt")});
  Enqueue({Src("@home/a.txt"), Src("@home/b.txt")}, false, "r2");
  Claim();
  Claim("r2");
  ASSERT_TRUE(store->RecoverRunWork("r1").has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM queue WHERE run_id = 'r2' AND state = 'processing'"), 1);
  ASSERT_TRUE(store->RemoveQueuedSource("r1", "home", "@home/b.txt").has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM queue WHERE state = 'removed'"), 1);
  ASSERT_TRUE(store->RemoveQueuedVolume("r2", "home").has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM queue WHERE run_id = 'r2' AND state = 'removed'"), 2);
  EXPECT_EQ(Row("@home/a.txt"), "pending/1/0/");
}

TEST_F(CatalogRuns, StatusCountsTheQueue) {
  RunStatus empty = Progress();
  auto js = json::Encode(empty);
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(*js, "{\"id\":\"r1\",\"phase\":\"enumerating\",\"state\":\"running\",\"eligible\":0,\"processed\":0,"
                 "\"unchanged\":0,\"indexed_items\":0,\"failed\":0,\"recent_errors\":[],\"updated_at\":\"" +
                     empty.UpdatedAt + "\"}");

  Enqueue(Sources(0, 6), false);
  Finish(Claim(), "complete", 5);
  Finish(Claim(), "unchanged");
  Finish(Claim(), "failed", 0, "bad pdf");
  Finish(Claim(), "removed");
  Source leased = Claim();
  RunStatus s = Progress();
  EXPECT_EQ(s.Eligible, 6);
  EXPECT_EQ(s.Processed, 4);
  EXPECT_EQ(s.Unchanged, 1);
  EXPECT_EQ(s.Failed, 1);
  EXPECT_EQ(s.IndexedItems, 5);
  EXPECT_EQ(s.CurrentSource, "home:" + leased.Path);
  EXPECT_EQ(s.CursorVolume, "home");
  EXPECT_EQ(s.CursorPath, "@home/f0005.txt");
  EXPECT_EQ(s.RecentErrors, std::vector<std::string>{"bad pdf"});
  EXPECT_EQ(s.UpdatedAt, Run("updated_at"));
}

TEST_F(CatalogRuns, RecentErrorsAreTheTwentyNewestListed) {
  // Listed in two pages, f10..f24 then f00..f09, so listing order differs from both
  // path order (the claim order) and the order in which the rows fail.
  Enqueue(Sources(10, 15));
  Enqueue(Sources(0, 10), true);
  for (int i = 0; i < 25; i++) {
    Source s = Claim();
    Finish(s, "failed", 0, "err " + s.Path.substr(7, 4));
  }
  RunStatus s = Progress();
  EXPECT_EQ(s.Failed, 25);
  ASSERT_EQ(s.RecentErrors.size(), 20u);
  std::vector<std::string> want;
  for (int i = 9; i >= 0; i--) want.push_back("err 000" + std::to_string(i));
  for (int i = 24; i >= 15; i--) want.push_back("err 00" + std::to_string(i));
  EXPECT_EQ(s.RecentErrors, want);
}

TEST_F(CatalogRuns, AMissingRunIsNoRowOrNothing) {
  auto is_no_row = [](const auto& r) {
    EXPECT_FALSE(r.has_value());
    if (!r.has_value()) {
      EXPECT_TRUE(r.error().Is(ErrNoRows)) << r.error().Message();
    }
  };
  is_no_row(store->EnqueueSourcePage("nope", {}, "", "", false));
  is_no_row(store->ClaimNextSource("nope"));
  is_no_row(store->CompleteRun("nope"));
  is_no_row(store->ControlRun("nope", "pause"));
  is_no_row(store->ControlRun("nope", "stop"));
  is_no_row(store->ReadRunStatus("nope"));
  Enqueue({Src("@home/a.txt")});
  Claim();
  EXPECT_TRUE(store->RecoverRunWork("nope").has_value());
  EXPECT_TRUE(store->RemoveQueuedSource("nope", "home", "@home/a.txt").has_value());
  EXPECT_TRUE(store->RemoveQueuedVolume("nope", "home").has_value());
  EXPECT_EQ(Row("@home/a.txt"), "processing/1/0/");
  EXPECT_EQ(Count("SELECT count(*) FROM run"), 1);
}

TEST_F(CatalogRuns, CheckpointsNeverMoveBack) {
  ASSERT_TRUE(store->SaveConsumerCheckpoint("catalog:cat:home", "home", 40).has_value());
  ASSERT_TRUE(store->SaveConsumerCheckpoint("catalog:cat:home", "b", 3).has_value());
  ASSERT_TRUE(store->SaveConsumerCheckpoint("catalog:other:home", "home", 1).has_value());
  auto first = store->ConsumerCheckpoints("catalog:cat:home");
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].Volume, "b");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(store->SaveConsumerCheckpoint("catalog:cat:home", "home", 12).has_value());
  auto after = store->ConsumerCheckpoints("catalog:cat:home");
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[1].Watermark, 40);
  EXPECT_NE((*after)[1].UpdatedAt, (*first)[1].UpdatedAt);
  ASSERT_TRUE(store->SaveConsumerCheckpoint("catalog:cat:home", "home", 41).has_value());
  EXPECT_EQ((*store->ConsumerCheckpoints("catalog:cat:home"))[1].Watermark, 41);
  EXPECT_EQ(*json::Encode((*after)[0]), "{\"consumer_id\":\"catalog:cat:home\",\"volume\":\"b\",\"watermark\":3,"
                                        "\"updated_at\":\"" + (*after)[0].UpdatedAt + "\"}");

  struct Bad {
    const char* id;
    const char* volume;
    int64_t watermark;
  };
  for (const Bad& b : {Bad{"", "home", 1}, Bad{"c", "", 1}, Bad{"c", "home", -1}}) {
    EXPECT_EQ(store->SaveConsumerCheckpoint(b.id, b.volume, b.watermark).error().Message(),
              "invalid catalog source checkpoint");
  }
  EXPECT_EQ(store->RemoveConsumerCheckpoint("").error().Message(), "catalog consumer ID is required");
  ASSERT_TRUE(store->RemoveConsumerCheckpoint("catalog:cat:home").has_value());
  EXPECT_TRUE(store->ConsumerCheckpoints("catalog:cat:home")->empty());
  EXPECT_EQ(store->ConsumerCheckpoints("catalog:other:home")->size(), 1u);
}

TEST_F(CatalogRuns, ProviderDrift) {
  auto add = [&](const std::string& path, const std::string& provider, const std::string& digest,
                 const std::string& version) {
    auto w = store->db().Write();
    ASSERT_TRUE(w.has_value());
    auto st = (*w)->Run("INSERT INTO source(volume, path, source_hash, source_size, source_modified, provider_id, "
                        "provider_digest, processor_version, status) VALUES ('home', ?, 'h', 1, '', ?, ?, ?, "
                        "'indexed')",
                        path, provider, digest, version);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  };
  add("@home/a.txt", "p", "d1", "1");
  add("@home/b.txt", "p", "d1", "1");
  add("@home/c.txt", "q", "d0", "0");
  EXPECT_FALSE(*store->HasProviderDrift("p", "d1", "1"));
  EXPECT_TRUE(*store->HasProviderDrift("p", "d2", "1"));
  EXPECT_TRUE(*store->HasProviderDrift("p", "d1", "2"));
  EXPECT_FALSE(*store->HasProviderDrift("none", "d", "1"));
  EXPECT_FALSE(*store->SourceProviderDrift("home", "@home/c.txt", "p", "d2", "1"));
  EXPECT_TRUE(*store->SourceProviderDrift("home", "@home/c.txt", "q", "d1", "0"));
  EXPECT_FALSE(*store->SourceProviderDrift("home", "@home/zz.txt", "q", "d1", "0"));

  ASSERT_TRUE(store->MarkProviderDrift("p", "d1", "1").has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM source WHERE status = 'stale'"), 0);
  ASSERT_TRUE(store->MarkProviderDrift("q", "d1", "0").has_value());
  EXPECT_EQ(Text("SELECT group_concat(path) FROM source WHERE status = 'stale'"), "@home/c.txt");
}

}  // namespace
}  // namespace zar::catalog::test
