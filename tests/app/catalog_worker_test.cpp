// The catalogue worker over a scripted extractor: full runs, the source failures, change
// runs and drift, enable and disable, the two slots, pause during an extraction and the
// stop at close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "app/catalogs/project_catalogs.h"
#include "app/catalogs/worker.h"
#include "applog/log.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "catalog/store.h"
#include "project/project.h"
#include "project_fixture.h"

namespace zar::app::testing {
namespace {

constexpr const char* kWorkerProvider = "acme.papers/text";

// How the scripted extractor answers one call.
// kBlock waits until released or cancelled; kDeaf only until released, as a call that
// does not heed its cancellation.
enum class Mode { kText, kNeverComplete, kStuck, kNoToken, kOtherAttempt, kLongError, kBlock, kDeaf };

std::string jsonText(std::string_view s) { return json::Encode(std::string(s)).value(); }

// The plugin host as the worker sees it: one extractor whose answers follow the mode, and
// the calls it counts (how many at once, too).
class ScriptedExtractor : public PluginSeams {
 public:
  Result<std::vector<CatalogExtractorContribution>> catalogExtractors() const override {
    std::lock_guard lk(mu);
    ++lists;
    if (!enabled) return std::vector<CatalogExtractorContribution>{};
    return std::vector<CatalogExtractorContribution>{contribution};
  }
  Result<CatalogExtraction> invokeCatalogExtractor(const base::Context& ctx, std::string_view content,
                                                   const CatalogExtractRequest& req) const override {
    Mode m;
    {
      std::lock_guard lk(mu);
      ++calls;
      continuations.push_back(req.Continuation);
      m = mode;
      const int now = ++in_flight;
      max_in_flight = std::max(max_in_flight, now);
    }
    cv.notify_all();
    auto leave = [this] {
      std::lock_guard lk(mu);
      --in_flight;
    };
    if (m == Mode::kDeaf) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(120), [this] { return released; });
    }
    if (m == Mode::kBlock || hold_ms > 0) {
      // Until released (or cancelled): long enough to sample how many run at once.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold_ms > 0 ? hold_ms : 60000);
      while (std::chrono::steady_clock::now() < until) {
        {
          std::lock_guard lk(mu);
          if (released) break;
        }
        if (ctx.WaitFor(std::chrono::milliseconds(hold_ms > 0 ? 1 : 5))) break;
      }
      if (ctx.Done()) {
        leave();
        return Fail(ctx.Err().error());
      }
    }
    leave();
    std::string attempt = req.AttemptID;
    std::string next;
    bool complete = true;
    switch (m) {
      case Mode::kText:
      case Mode::kBlock:
      case Mode::kDeaf:
        break;
      case Mode::kNeverComplete:
        complete = false;
        next = "page-" + std::to_string(req.Continuation.size() + 1) + req.Continuation;
        break;
      case Mode::kStuck:  // a token once, then the same one again
        complete = false;
        next = "again";
        break;
      case Mode::kNoToken:
        complete = false;
        break;
      case Mode::kOtherAttempt:
        attempt = std::string(64, 'a');
        break;
      case Mode::kLongError: {
        std::string detail;
        while (detail.size() < 5000) detail += "é";  // two bytes each
        return Fail("plugin.invalid_input: x" + detail);
      }
    }
    const std::string body(content);
    const std::string locator = "p" + std::to_string(req.Continuation.size());
    std::string doc = R"({"schema":"zar.plugin.catalog-extract-result/v1","attempt_id":)" + jsonText(attempt) +
                      R"(,"items":[{"locator":)" + jsonText(locator) + R"(,"ordinal":0,"title":)" +
                      jsonText(req.Source.Path) + R"(,"kind":"page"}],"passages":[{"locator":)" + jsonText(locator) +
                      R"(,"passage_id":"a","text":)" + jsonText(body) +
                      R"(}],"warnings":[])" + (next.empty() ? "" : ",\"continuation\":" + jsonText(next)) +
                      ",\"complete\":" + (complete ? "true" : "false") + "}";
    return CatalogExtraction{doc, "call"};
  }

  void release() {
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
  }
  bool waitForCalls(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return calls >= n; });
  }
  void set(Mode m) {
    std::lock_guard lk(mu);
    mode = m;
  }
  int callCount() const {
    std::lock_guard lk(mu);
    return calls;
  }

  static CatalogExtractorContribution Text() {
    CatalogExtractorContribution c;
    c.PluginID = "acme.papers";
    c.ContributionID = "text";
    c.Extensions = {".txt"};
    c.OutputSchema = "acme.papers.page";
    c.SchemaVersion = 1;
    c.MaxSourceBytes = 10 << 20;
    c.EmitsItems = true;
    c.EmitsPassages = true;
    c.ProcessorVersion = "1";
    c.ContentDigest = "sha256:" + std::string(64, 'b');
    return c;
  }

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  CatalogExtractorContribution contribution = Text();
  bool enabled = true;
  Mode mode = Mode::kText;
  int hold_ms = 0;
  bool released = false;
  mutable int lists = 0;
  mutable int calls = 0;
  mutable int in_flight = 0;
  mutable int max_in_flight = 0;
  mutable std::vector<std::string> continuations;
};

class CatalogWorkerTest : public ProjectTest {
 protected:
  ProjectCatalogs& C() { return engine_->Catalogs(); }
  CatalogWorker& W() { return C().worker(); }

  // count .txt files (and one .md) under docs, scanned, with the scripted extractor.
  void OpenWithFiles(int count) {
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "docs/f%04d.txt", i);
      Put(name, "text of " + std::string(name));
    }
    Put("docs/notes.md", "not a source");
    OpenScanned();
    engine_->core().usePluginSeams(fake_);
  }
  void Put(const std::string& rel, std::string_view data) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(base::Join(root_, rel))).has_value());
    WriteFile(base::Join(root_, rel), data);
  }
  void Rescan() {
    auto [totals, st] = engine_->Index().ScanVolumeWithOptions(Bg(), "home");
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  void Configure(std::string id, bool enabled = true, std::string scope = "@home/docs") {
    CatalogConfig c;
    c.ID = std::move(id);
    c.ProviderID = kWorkerProvider;
    c.Scopes = {{"home", {std::move(scope)}}};
    c.Enabled = enabled;
    auto r = C().ConfigureCatalog(c);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  catalog::RunStatus Start(std::string_view id) {
    auto run = C().StartCatalogRun(id);
    EXPECT_TRUE(run.has_value()) << run.error().Message();
    return run.value_or(catalog::RunStatus{});
  }
  catalog::RunStatus Run(std::string_view id) {
    auto run = C().CatalogRun(id);
    EXPECT_TRUE(run.has_value()) << run.error().Message();
    return run.value_or(catalog::RunStatus{});
  }
  // Waits until the catalogue's active run satisfies done.
  bool WaitRun(std::string_view id, const std::function<bool(const catalog::RunStatus&)>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
      auto run = C().CatalogRun(id);
      if (run && done(*run)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool WaitComplete(std::string_view id) {
    return WaitRun(id, [](const catalog::RunStatus& r) { return r.State == "complete"; });
  }
  std::shared_ptr<catalog::Store> Store(std::string_view id) { return C().catalogStore(id).value(); }
  static std::string Query(catalog::Store& store, const std::string& sql) {
    auto conn = store.db().Read();
    EXPECT_TRUE(conn.has_value());
    auto q = (*conn)->Prepare(sql);
    EXPECT_TRUE(q.has_value()) << q.error().Message();
    if (!q || !q->Step().value_or(false)) return "";
    return q->Text(0);
  }
  // Steps by hand, without the loop, until the run completes.
  void StepUntilComplete(std::string_view id) {
    for (int i = 0; i < 2000 && Run(id).State != "complete"; ++i) {
      ASSERT_TRUE(W().catalogWorkerStep(Bg()).has_value());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(Run(id).State, "complete");
  }
  // count files and the catalogue "papers" with its worker started, one call of mode m
  // in flight.
  void CallInFlight(int count, Mode m) {
    OpenWithFiles(count);
    Configure("papers");
    fake_->set(m);
    Start("papers");
    C().StartCatalogWorker();
    ASSERT_TRUE(fake_->waitForCalls(1));
  }
  // The closed engine opened again with a new scripted extractor.
  void Reopen() {
    engine_.reset();
    fake_ = std::make_shared<ScriptedExtractor>();
    Open();
    engine_->core().usePluginSeams(fake_);
  }
  int64_t Hits(std::string_view id, std::string_view query) {
    auto page = C().catalogPage(id, query, "", 100, false);
    EXPECT_TRUE(page.has_value()) << page.error().Message();
    return page ? static_cast<int64_t>(page->Items.size()) : -1;
  }

  std::shared_ptr<ScriptedExtractor> fake_ = std::make_shared<ScriptedExtractor>();
};

TEST_F(CatalogWorkerTest, IdleStepAsksNothingAndAConfiguredCatalogueWaitsForItsStart) {
  OpenWithFiles(2);
  EXPECT_TRUE(W().catalogWorkerStep(Bg()).has_value());
  Configure("papers");
  const int listed = fake_->lists;  // the configuration checks the extractor
  EXPECT_TRUE(W().catalogWorkerStep(Bg()).has_value());
  EXPECT_EQ(fake_->lists, listed);
  EXPECT_EQ(fake_->callCount(), 0);
}

TEST_F(CatalogWorkerTest, FullRunIndexesEveryEligibleFileOnAtMostTwoSlots) {
  OpenWithFiles(300);
  Configure("papers");
  fake_->hold_ms = 2;  // long enough for two tasks to overlap
  catalog::RunStatus run = Start("papers");
  EXPECT_EQ(Run("papers").Processed, 0);  // nothing happens until the worker runs
  C().StartCatalogWorker();
  C().StartCatalogWorker();  // a second start does nothing
  ASSERT_TRUE(WaitComplete("papers"));
  catalog::RunStatus done = Run("papers");
  EXPECT_EQ(done.ID, run.ID);
  EXPECT_EQ(done.Phase, "complete");
  EXPECT_EQ(done.Eligible, 300);
  EXPECT_EQ(done.Processed, 300);
  EXPECT_EQ(done.Failed, 0);
  EXPECT_EQ(done.IndexedItems, 300);
  EXPECT_EQ(fake_->callCount(), 300);
  EXPECT_LE(fake_->max_in_flight, 2);
  EXPECT_EQ(Hits("papers", "f0123"), 1);
}

TEST_F(CatalogWorkerTest, ThreeCataloguesShareTheTwoSlots) {
  OpenWithFiles(12);
  fake_->hold_ms = 15;
  for (std::string id : {"alpha", "beta", "gamma"}) {
    Configure(id);
    Start(id);
  }
  C().StartCatalogWorker();
  size_t most = 0;
  for (std::string id : {"alpha", "beta", "gamma"}) {
    ASSERT_TRUE(WaitRun(id, [&](const catalog::RunStatus& r) {
      most = std::max(most, W().catalogSlotsChannel().Size());
      return r.State == "complete";
    }));
    EXPECT_EQ(Run(id).Processed, 12);
  }
  EXPECT_LE(most, 2u);
  EXPECT_EQ(fake_->max_in_flight, 2);  // both slots were used
}

TEST_F(CatalogWorkerTest, AFullPageOf128LeavesTheVolumeOpenUntilAnEmptyPage) {
  OpenWithFiles(128);
  Configure("papers");
  Start("papers");
  fake_->set(Mode::kBlock);  // claimed sources stay in flight: only the listing moves
  ASSERT_TRUE(W().catalogWorkerStep(Bg()).has_value());
  catalog::RunStatus first = Run("papers");
  EXPECT_EQ(first.Phase, "enumerating");
  EXPECT_EQ(first.Eligible, 128);
  EXPECT_EQ(first.CursorVolume, "home");
  EXPECT_EQ(first.CursorPath, "@home/docs/f0127.txt");
  ASSERT_TRUE(W().catalogWorkerStep(Bg()).has_value());
  EXPECT_EQ(Run("papers").Phase, "processing");
  EXPECT_EQ(Run("papers").Eligible, 128);
  fake_->release();
  StepUntilComplete("papers");
  EXPECT_EQ(Run("papers").Processed, 128);
}

TEST_F(CatalogWorkerTest, VolumesAreEnumeratedInAscendingOrder) {
  // "alpha" sorts before "home": its two files make the first page, and a short page
  // moves the cursor on to the next volume.
  const std::string alpha = Outside("alpha");
  for (const char* name : {"a.txt", "b.txt"}) WriteFile(base::Join(alpha, name), "alpha text");
  AddVolume("alpha", alpha);
  for (int i = 0; i < 3; ++i) Put("docs/h" + std::to_string(i) + ".txt", "home text");
  OpenScanned({"home", "alpha"});
  engine_->core().usePluginSeams(fake_);
  CatalogConfig c;
  c.ID = "papers";
  c.ProviderID = kWorkerProvider;
  c.Scopes = {{"home", {"@home/docs"}}, {"alpha", {"@alpha"}}};
  c.Enabled = true;
  auto configured = C().ConfigureCatalog(c);
  ASSERT_TRUE(configured.has_value()) << configured.error().Message();
  Start("papers");
  fake_->set(Mode::kBlock);
  ASSERT_TRUE(W().catalogWorkerStep(Bg()).has_value());
  EXPECT_EQ(Run("papers").Eligible, 2);
  EXPECT_EQ(Run("papers").CursorVolume, "home");
  ASSERT_TRUE(W().catalogWorkerStep(Bg()).has_value());
  EXPECT_EQ(Run("papers").Eligible, 5);
  fake_->release();
  StepUntilComplete("papers");
  EXPECT_EQ(Run("papers").Processed, 5);
}

TEST_F(CatalogWorkerTest, SourceFailuresAreRecordedOnTheirRow) {
  struct Case {
    Mode mode;
    std::string error;
    int64_t items;
    int calls;
  };
  OpenWithFiles(1);
  Configure("papers");
  for (const Case& c : std::vector<Case>{
           {Mode::kStuck, "provider continuation did not advance", 2, 2},
           {Mode::kNoToken, "provider continuation did not advance", 0, 1},
           {Mode::kNeverComplete, "provider exceeded continuation page limit", 32, 32},
           {Mode::kOtherAttempt, "provider result could not be decoded", 0, 1},
       }) {
    SCOPED_TRACE(c.error);
    // Each case in a fresh catalogue, so that no attempt of an earlier case is resumed.
    const std::string id = "papers" + std::to_string(static_cast<int>(c.mode));
    Configure(id);
    fake_->set(c.mode);
    const int before = fake_->callCount();
    Start(id);
    StepUntilComplete(id);
    catalog::RunStatus run = Run(id);
    EXPECT_EQ(run.Failed, 1);
    EXPECT_EQ(run.RecentErrors, std::vector<std::string>{c.error});
    EXPECT_EQ(Query(*Store(id), "SELECT item_count FROM queue"), std::to_string(c.items));
    EXPECT_EQ(fake_->callCount() - before, c.calls);
  }

  // The attempt that hit the page limit is resumed by a later run, which fails it at once.
  const std::string never = "papers" + std::to_string(static_cast<int>(Mode::kNeverComplete));
  const int before = fake_->callCount();
  Start(never);
  StepUntilComplete(never);
  EXPECT_EQ(fake_->callCount(), before);
  EXPECT_EQ(Run(never).RecentErrors, std::vector<std::string>{"provider exceeded continuation page limit"});
}

TEST_F(CatalogWorkerTest, AttemptResumedAtPage30HasTwoPagesLeft) {
  OpenWithFiles(1);
  Configure("papers");
  fake_->set(Mode::kNeverComplete);
  Start("papers");
  StepUntilComplete("papers");
  // Back to page 30: the pages after it are dropped from the staging.
  auto store = Store("papers");
  ASSERT_TRUE(Query(*store, "SELECT count(*) FROM page") == "32");
  auto path = store->path();
  ASSERT_TRUE(C().closeCatalogStoresLocked().has_value());
  {
    auto conn = base::sqlite::Conn::Open(path);
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    ASSERT_TRUE(conn->Exec("DELETE FROM page WHERE page_no >= 30").has_value());
    ASSERT_TRUE(conn->Exec("UPDATE attempt SET next_page = 30").has_value());
  }
  const int before = fake_->callCount();
  Start("papers");
  StepUntilComplete("papers");
  EXPECT_EQ(fake_->callCount() - before, 2);
}

TEST_F(CatalogWorkerTest, LongFailureTextIsCutAtACharacterAndTheRunCompletes) {
  OpenWithFiles(1);
  Configure("papers");
  fake_->set(Mode::kLongError);
  Start("papers");
  StepUntilComplete("papers");
  catalog::RunStatus run = Run("papers");
  ASSERT_EQ(run.Failed, 1);
  ASSERT_EQ(run.RecentErrors.size(), 1u);
  const std::string& text = run.RecentErrors[0];
  EXPECT_LE(text.size(), catalog::kMaxQueueError);
  EXPECT_GE(text.size(), catalog::kMaxQueueError - 1);
  EXPECT_TRUE(text.starts_with("plugin.invalid_input: x"));
  EXPECT_TRUE(text.ends_with("é"));  // no half character
  EXPECT_EQ(cutUtf8("aé", 2), "a");
  EXPECT_EQ(cutUtf8("aé", 3), "aé");
}

TEST_F(CatalogWorkerTest, AnUnchangedSourceIsNotExtractedAgain) {
  OpenWithFiles(3);
  Configure("papers");
  Start("papers");
  StepUntilComplete("papers");
  ASSERT_EQ(fake_->callCount(), 3);
  Start("papers");
  StepUntilComplete("papers");
  EXPECT_EQ(fake_->callCount(), 3);
  EXPECT_EQ(Run("papers").Unchanged, 3);
}

TEST_F(CatalogWorkerTest, DisablePausesAndReleasesEnableStartsOver) {
  OpenWithFiles(3);
  Configure("papers");
  fake_->set(Mode::kBlock);
  const catalog::RunStatus first = Start("papers");
  ASSERT_TRUE(W().catalogWorkerStep(Bg()).has_value());
  ASSERT_TRUE(fake_->waitForCalls(1));
  fake_->release();
  Configure("papers", false);
  ASSERT_TRUE(W().catalogWorkerStep(Bg()).has_value());
  EXPECT_EQ(Run("papers").State, "paused");
  EXPECT_TRUE(Store("papers")->ConsumerCheckpoints("catalog:papers:home").value().empty());

  Configure("papers", true);
  ASSERT_TRUE(W().catalogWorkerStep(Bg()).has_value());
  auto old = Store("papers")->ReadRunStatus(first.ID);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->State, "cancelled");
  EXPECT_NE(Run("papers").ID, first.ID);
  EXPECT_EQ(Store("papers")->ConsumerCheckpoints("catalog:papers:home").value().size(), 1u);
  StepUntilComplete("papers");
  EXPECT_EQ(Run("papers").Eligible, 3);
}

TEST_F(CatalogWorkerTest, ChangesOfScopedFilesBecomeAChangeRun) {
  OpenWithFiles(3);
  Put("elsewhere/out.txt", "outside");
  Rescan();
  Configure("papers");
  const catalog::RunStatus full = Start("papers");
  StepUntilComplete("papers");
  ASSERT_EQ(Hits("papers", "zebra"), 0);

  Put("docs/f0000.txt", "now about a zebra");
  Put("elsewhere/other.txt", "zebra outside the scope");
  Rescan();
  ASSERT_TRUE(W().catalogWorkerStep(Bg()).has_value());
  catalog::RunStatus change = Run("papers");
  EXPECT_NE(change.ID, full.ID);
  StepUntilComplete("papers");
  EXPECT_EQ(Hits("papers", "zebra"), 1);
  EXPECT_EQ(Run("papers").Processed, 1);

  // Deleted, renamed to another extension, moved out of the scopes: removed.
  ASSERT_TRUE(base::RemoveAll(base::Join(root_, "docs/f0000.txt")).has_value());
  ASSERT_EQ(std::rename(base::Join(root_, "docs/f0001.txt").c_str(), base::Join(root_, "docs/f0001.md").c_str()), 0);
  ASSERT_EQ(std::rename(base::Join(root_, "docs/f0002.txt").c_str(), base::Join(root_, "elsewhere/f0002.txt").c_str()),
            0);
  Rescan();
  ASSERT_TRUE(W().catalogWorkerStep(Bg()).has_value());
  StepUntilComplete("papers");
  EXPECT_EQ(Hits("papers", "text"), 0);
  EXPECT_EQ(Query(*Store("papers"), "SELECT count(*) FROM source"), "0");
}

TEST_F(CatalogWorkerTest, AScopeWrittenAsAPlainPathCoversWhatItNames) {
  OpenWithFiles(3);
  Put("elsewhere/out.txt", "outside");
  Rescan();
  Configure("plain", true, "docs");
  Configure("stored", true, "@home/docs");
  const std::vector<CatalogConfig> stored = C().readCatalogConfigs().value();
  for (const CatalogConfig& c : stored) {
    EXPECT_EQ(c.Scopes.at("home"), std::vector<std::string>{"@home/docs"}) << c.ID;
  }
  for (const char* id : {"plain", "stored"}) {
    Start(id);
    StepUntilComplete(id);
    EXPECT_EQ(Run(id).Eligible, 3) << id;
  }
  Put("docs/f0000.txt", "now about a zebra");
  Rescan();
  ASSERT_TRUE(W().catalogWorkerStep(Bg()).has_value());
  for (const char* id : {"plain", "stored"}) {
    StepUntilComplete(id);
    EXPECT_EQ(Hits(id, "zebra"), 1) << id;
  }

  // An "@" path must name the scope's own volume.
  CatalogConfig other;
  other.ID = "other";
  other.ProviderID = kWorkerProvider;
  other.Scopes = {{"home", {"@media/2024"}}};
  auto refused = C().ConfigureCatalog(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "catalog scope \"@media/2024\" is not a valid path in volume \"home\"");
}

TEST_F(CatalogWorkerTest, AScopeNamingTheVolumeRootCoversTheWholeVolume) {
  OpenWithFiles(3);
  Put("elsewhere/out.txt", "outside docs");
  Put("top.txt", "at the root");
  Rescan();
  Configure("dot", true, ".");
  Configure("root", true, "@home/");
  Configure("bare", true, "@home");
  CatalogConfig whole;
  whole.ID = "whole";
  whole.ProviderID = kWorkerProvider;
  whole.Enabled = true;
  ASSERT_TRUE(C().ConfigureCatalog(whole).has_value());
  const std::vector<CatalogConfig> stored = C().readCatalogConfigs().value();
  for (const CatalogConfig& c : stored) {
    if (c.ID == "whole") continue;
    EXPECT_EQ(c.Scopes.at("home"), std::vector<std::string>{"@home"}) << c.ID;
  }
  for (const char* id : {"dot", "root", "bare", "whole"}) {
    Start(id);
    StepUntilComplete(id);
    EXPECT_EQ(Run(id).Eligible, 5) << id;
  }
  // The change feed follows the whole volume too.
  Put("elsewhere/out.txt", "now about a zebra");
  Rescan();
  ASSERT_TRUE(W().catalogWorkerStep(Bg()).has_value());
  for (const char* id : {"dot", "root", "bare", "whole"}) {
    StepUntilComplete(id);
    EXPECT_EQ(Hits(id, "zebra"), 1) << id;
  }
}

TEST_F(CatalogWorkerTest, ANewExtractorReleaseMarksStaleAndStartsAFullRun) {
  OpenWithFiles(2);
  Configure("papers");
  const catalog::RunStatus first = Start("papers");
  StepUntilComplete("papers");
  {
    std::lock_guard lk(fake_->mu);
    fake_->contribution.ContentDigest = "sha256:" + std::string(64, 'c');
  }
  ASSERT_TRUE(W().catalogWorkerStep(Bg()).has_value());
  catalog::RunStatus next = Run("papers");
  EXPECT_NE(next.ID, first.ID);
  StepUntilComplete("papers");
  EXPECT_EQ(Run("papers").Eligible, 2);
  EXPECT_EQ(fake_->callCount(), 4);
}

TEST_F(CatalogWorkerTest, PauseDuringAnExtractionCancelsItQuietlyAndResumeFinishes) {
  OpenWithFiles(1);
  auto log = applog::Open(project::Dir(root_));
  ASSERT_TRUE(log.has_value());
  engine_->SetLog(*log);
  Configure("papers");
  fake_->set(Mode::kBlock);
  Start("papers");
  C().StartCatalogWorker();
  ASSERT_TRUE(fake_->waitForCalls(1));
  ASSERT_TRUE(C().ControlCatalogRun("papers", "pause").has_value());
  EXPECT_EQ(Run("papers").State, "paused");
  EXPECT_EQ(Query(*Store("papers"), "SELECT state FROM queue"), "processing");

  fake_->set(Mode::kText);
  ASSERT_TRUE(C().ControlCatalogRun("papers", "resume").has_value());
  ASSERT_TRUE(WaitComplete("papers"));
  EXPECT_EQ(Run("papers").Processed, 1);
  engine_->SetLog(nullptr);
  ASSERT_TRUE((*log)->Close().has_value());
  auto text = base::ReadFileLimited(applog::LivePath(project::Dir(root_)), 1 << 20).value_or("");
  EXPECT_EQ(text.find(" catalog "), std::string::npos) << text;
}

TEST_F(CatalogWorkerTest, AFailingCatalogueStepIsLoggedAndTheNextGoesOn) {
  OpenWithFiles(1);
  auto log = applog::Open(project::Dir(root_));
  ASSERT_TRUE(log.has_value());
  engine_->SetLog(*log);
  Configure("broken");
  Configure("papers");
  Start("broken");
  Start("papers");
  // The broken catalogue's run id names no run, though its consumers are in place.
  ASSERT_TRUE(C().editCatalogRegistry([](std::vector<CatalogConfig>& list) -> Result<bool> {
                   for (auto& c : list) {
                     if (c.ID == "broken") c.ActiveRun = std::string(32, 'f');
                   }
                   return true;
                 })
                  .has_value());
  for (int i = 0; i < 2000 && Run("papers").State != "complete"; ++i) {
    ASSERT_TRUE(W().catalogWorkerStep(Bg()).has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(Run("papers").State, "complete");
  engine_->SetLog(nullptr);
  ASSERT_TRUE((*log)->Close().has_value());
  auto text = base::ReadFileLimited(applog::LivePath(project::Dir(root_)), 1 << 20).value_or("");
  EXPECT_NE(text.find("warn catalog id=broken err="), std::string::npos) << text;
}

TEST_F(CatalogWorkerTest, CloseStopsTheWorkerAndARestartResumesTheRun) {
  ASSERT_NO_FATAL_FAILURE(CallInFlight(20, Mode::kBlock));
  ASSERT_TRUE(engine_->Close().has_value());

  // Reopened: the leased rows are pending again before the first step.
  Reopen();
  auto store = Store("papers");
  EXPECT_NE(Query(*store, "SELECT count(*) FROM queue WHERE state = 'processing'"), "0");
  C().StartCatalogWorker();
  ASSERT_TRUE(WaitComplete("papers"));
  EXPECT_EQ(Run("papers").Eligible, 20);
  EXPECT_EQ(Run("papers").Processed, 20);
  EXPECT_EQ(Query(*store, "SELECT count(*) FROM queue WHERE state = 'processing'"), "0");
}

TEST_F(CatalogWorkerTest, ACloseWhoseDeadlinePassesDuringACallFailsAndTheNextCloseFinishes) {
  ASSERT_NO_FATAL_FAILURE(CallInFlight(1, Mode::kDeaf));
  // The call in flight does not end at its cancellation, so the deadline passes first.
  engine_->setCloseTimeout(std::chrono::milliseconds(100));
  auto closed = engine_->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "catalog work did not stop before stores close: context deadline exceeded");
  EXPECT_TRUE(closed.error().Is(base::ErrDeadlineExceeded));
  // The stores were left open, and the leased row is still the call's.
  auto store = Store("papers");
  EXPECT_EQ(Query(*store, "SELECT count(*) FROM queue WHERE state = 'processing'"), "1");

  // The call ends; its answer comes after the cancellation and is not staged.
  fake_->release();
  store.reset();
  engine_->setCloseTimeout(std::chrono::seconds(60));
  ASSERT_TRUE(engine_->Close().has_value());
  Reopen();
  store = Store("papers");
  EXPECT_EQ(Query(*store, "SELECT count(*) FROM page"), "0");
  C().StartCatalogWorker();
  ASSERT_TRUE(WaitComplete("papers"));
  EXPECT_EQ(Run("papers").Processed, 1);
  EXPECT_EQ(Run("papers").IndexedItems, 1);
}

}  // namespace
}  // namespace zar::app::testing
