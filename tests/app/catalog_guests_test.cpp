// The catalogue worker over the extractor guest in real `zar plugin-worker` children,
// through the engine's own plugin host: files paged into items and passages, the faulty
// extractors' rows, a pause in the middle of a call, and a close in the middle of a run.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "../plugins/catalog_fixture.h"
#include "app/catalogs/project_catalogs.h"
#include "app/engine.h"
#include "app/index/file_index.h"
#include "app/plugins/project_plugins.h"
#include "applog/log.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "catalog/store.h"
#include "plugins/host/host.h"
#include "project/project.h"
#include "project_fixture.h"

namespace zar::app::testing {
namespace {

using plugins::catalogtest::AddCatalogPlugin;
using plugins::catalogtest::PagedText;
using plugins::catalogtest::Provider;
using plugins::catalogtest::TextPath;

class CatalogGuestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1);
    ASSERT_TRUE(base::MkdirAll(p_.dir.Path(".zevarizov")).has_value());
  }
  void TearDown() override {
    if (engine_) {
      if (engine_->Plugins().host()) engine_->Plugins().host()->stopRuntime(plugins::catalogtest::kPlugin);
      EXPECT_TRUE(engine_->Close().has_value());
    }
    engine_.reset();
    ::unsetenv("ZAR_WORKER_EXE");
  }
  std::string Root() const { return p_.dir.Path(); }
  // n files under docs of about bytes each; the engine opened and the volume scanned.
  void Open(int n, size_t bytes, const std::vector<std::string>& entries) {
    for (int i = 0; i < n; ++i) p_.dir.Write(TextPath("docs", i), PagedText(std::to_string(i), bytes));
    AddCatalogPlugin(p_, entries);
    Reopen();
    auto [totals, st] = engine_->Index().ScanVolumeWithOptions(Bg(), "home");
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  void Reopen() {
    auto e = Engine::Open(Root());
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    engine_ = *e;
  }
  ProjectCatalogs& C() { return engine_->Catalogs(); }
  void Configure(const std::string& id, const std::string& entry) {
    CatalogConfig c;
    c.ID = id;
    c.ProviderID = Provider(entry);
    c.Scopes = {{"home", {"@home/docs"}}};
    c.Enabled = true;
    auto r = C().ConfigureCatalog(c);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    auto run = C().StartCatalogRun(id);
    ASSERT_TRUE(run.has_value()) << run.error().Message();
  }
  catalog::RunStatus Run(std::string_view id) { return C().CatalogRun(id).value_or(catalog::RunStatus{}); }
  bool WaitRun(std::string_view id, const std::function<bool(const catalog::RunStatus&)>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (std::chrono::steady_clock::now() < until) {
      if (done(Run(id))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool WaitComplete(std::string_view id) {
    return WaitRun(id, [](const catalog::RunStatus& r) { return r.State == "complete"; });
  }
  std::string Query(std::string_view id, const std::string& sql) {
    auto store = C().catalogStore(id);
    EXPECT_TRUE(store.has_value());
    if (!store) return "";
    auto conn = (*store)->db().Read();
    EXPECT_TRUE(conn.has_value());
    auto q = (*conn)->Prepare(sql);
    EXPECT_TRUE(q.has_value()) << q.error().Message();
    if (!q || !q->Step().value_or(false)) return "";
    return q->Text(0);
  }
  int64_t Hits(std::string_view id, std::string_view query) {
    auto page = C().catalogPage(id, query, "", 100, false);
    EXPECT_TRUE(page.has_value()) << page.error().Message();
    return page ? static_cast<int64_t>(page->Items.size()) : -1;
  }

  plugins::runtimetest::RuntimeProject p_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(CatalogGuestsTest, TextFilesArePagedIntoItemsAndPassages) {
  // About 70 KiB each: three pages of at most 32 KiB, so every file takes a continuation.
  Open(12, 70000, {"text"});
  Configure("papers", "text");
  C().StartCatalogWorker();
  ASSERT_TRUE(WaitComplete("papers")) << Run("papers").State;
  const catalog::RunStatus run = Run("papers");
  EXPECT_EQ(run.Eligible, 12);
  EXPECT_EQ(run.Processed, 12);
  EXPECT_EQ(run.Failed, 0) << (run.RecentErrors.empty() ? "" : run.RecentErrors[0]);
  EXPECT_EQ(run.IndexedItems, 36);
  // A word of the last page of one file, and one of its first page.
  EXPECT_EQ(Hits("papers", "w7p8"), 1);
  EXPECT_EQ(Hits("papers", "w11p0"), 1);
  EXPECT_EQ(Hits("papers", "lorem"), 36);
}

TEST_F(CatalogGuestsTest, FaultyExtractorsFailTheirOwnRowAndTheRunCompletes) {
  struct Case {
    std::string entry;
    std::string error;  // the row's text, or its start for a cut text
    int64_t items;
  };
  const std::vector<Case> cases{
      {"forever", "provider exceeded continuation page limit", 32},
      {"stuck", "provider continuation did not advance", 2},
      {"wrongattempt", "catalog provider result attempt ID does not match call", 0},
      {"longfail", "x\xc3\xa9", 0},
  };
  std::vector<std::string> entries;
  for (const Case& c : cases) entries.push_back(c.entry);
  Open(1, 100, entries);
  for (const Case& c : cases) Configure(c.entry, c.entry);
  C().StartCatalogWorker();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    ASSERT_TRUE(WaitComplete(c.entry)) << Run(c.entry).State;
    const catalog::RunStatus run = Run(c.entry);
    EXPECT_EQ(run.Failed, 1);
    ASSERT_EQ(run.RecentErrors.size(), 1u);
    const std::string& text = run.RecentErrors[0];
    if (c.entry == "longfail") {
      // 5,000 bytes of detail, cut to the store's limit at a character boundary.
      EXPECT_LE(text.size(), catalog::kMaxQueueError);
      EXPECT_GE(text.size(), catalog::kMaxQueueError - 1);
      EXPECT_NE(text.find(c.error), std::string::npos) << text.substr(0, 120);
      EXPECT_TRUE(text.ends_with("\xc3\xa9"));
    } else {
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
    }
    EXPECT_EQ(Query(c.entry, "SELECT state FROM queue"), "failed");
    EXPECT_EQ(Query(c.entry, "SELECT item_count FROM queue"), std::to_string(c.items));
  }
}

TEST_F(CatalogGuestsTest, PauseInTheMiddleOfACallLeavesTheRowForResume) {
  Open(1, 100, {"spin"});
  auto log = applog::Open(project::Dir(Root()));
  ASSERT_TRUE(log.has_value());
  engine_->SetLog(*log);
  Configure("papers", "spin");
  C().StartCatalogWorker();
  ASSERT_TRUE(WaitRun("papers", [&](const catalog::RunStatus&) {
    return Query("papers", "SELECT state FROM queue") == "processing";
  }));
  ASSERT_TRUE(C().ControlCatalogRun("papers", "pause").has_value());
  EXPECT_EQ(Run("papers").State, "paused");
  EXPECT_EQ(Query("papers", "SELECT state FROM queue"), "processing");
  ASSERT_TRUE(C().ControlCatalogRun("papers", "resume").has_value());
  ASSERT_TRUE(WaitComplete("papers")) << Run("papers").State;
  EXPECT_EQ(Run("papers").Processed, 1);
  EXPECT_EQ(Run("papers").IndexedItems, 1);
  engine_->SetLog(nullptr);
  ASSERT_TRUE((*log)->Close().has_value());
  auto text = base::ReadFileLimited(applog::LivePath(project::Dir(Root())), 1 << 20).value_or("");
  EXPECT_EQ(text.find(" catalog "), std::string::npos) << text;  // a pause is no failure
}

TEST_F(CatalogGuestsTest, CloseInTheMiddleOfARunAndTheReopenedEngineFinishesIt) {
  Open(40, 70000, {"text"});
  Configure("papers", "text");
  C().StartCatalogWorker();
  ASSERT_TRUE(WaitRun("papers", [](const catalog::RunStatus& r) { return r.Processed >= 2; }));
  ASSERT_TRUE(engine_->Close().has_value());
  engine_.reset();

  Reopen();
  const int64_t before = Run("papers").Processed;
  EXPECT_LT(before, 40) << "the run ended before the close; give it more files";
  C().StartCatalogWorker();
  ASSERT_TRUE(WaitComplete("papers")) << Run("papers").State;
  const catalog::RunStatus run = Run("papers");
  EXPECT_EQ(run.Processed, 40);
  EXPECT_EQ(run.Failed, 0);
  // Every source once: three items each, however the attempts were split by the close.
  EXPECT_EQ(Query("papers", "SELECT count(*) FROM item WHERE attempt_id IN (SELECT active_attempt FROM source)"),
            "120");
  EXPECT_EQ(Hits("papers", "lorem"), 100);  // the search's page limit
}

}  // namespace
}  // namespace zar::app::testing
