// Research catalogues in the engine: the registry, run control, volume upkeep, the
// checked extractor call, eligible sources and the change feed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "app/catalogs/project_catalogs.h"
#include "app/errors.h"
#include "app/volumes/project_volumes.h"
#include "base/ids.h"
#include "base/json.h"
#include "catalog/store.h"
#include "project_fixture.h"

namespace zar::app::testing {
namespace {

constexpr const char* kProvider = "acme.papers/text";

// The plugin host as the catalogues see it: a list of extractors (or a failure to list
// them) and an extractor that records what it was asked.
class FakeExtractors : public PluginSeams {
 public:
  Result<std::vector<CatalogExtractorContribution>> catalogExtractors() const override {
    std::lock_guard lk(mu);
    if (list_fails) return Fail("plugin registry is unreadable");
    return list;
  }
  Result<CatalogExtraction> invokeCatalogExtractor(const base::Context&, std::string_view content,
                                                   const CatalogExtractRequest& req) const override {
    std::lock_guard lk(mu);
    calls.push_back({std::string(content), req});
    return CatalogExtraction{"{}", "call-1"};
  }

  static CatalogExtractorContribution Text(int64_t max_bytes = 10 << 20) {
    CatalogExtractorContribution c;
    c.PluginID = "acme.papers";
    c.ContributionID = "text";
    c.Extensions = {".txt"};
    c.MaxSourceBytes = max_bytes;
    c.ProcessorVersion = "1";
    c.ContentDigest = "sha256:abc";
    return c;
  }

  mutable std::mutex mu;
  std::vector<CatalogExtractorContribution> list{Text()};
  bool list_fails = false;
  struct Call {
    std::string content;
    CatalogExtractRequest req;
  };
  mutable std::vector<Call> calls;
};

class CatalogsTest : public ProjectTest {
 protected:
  Engine& OpenWithExtractors(const std::vector<std::string>& scanned = {}) {
    Engine& e = scanned.empty() ? Open() : OpenScanned(scanned);
    e.core().usePluginSeams(fake_);
    return e;
  }
  ProjectCatalogs& C() { return engine_->Catalogs(); }
  static CatalogConfig Cfg(std::string id, std::map<std::string, std::vector<std::string>> scopes = {},
                           bool enabled = true) {
    CatalogConfig c;
    c.ID = std::move(id);
    c.ProviderID = kProvider;
    c.Scopes = std::move(scopes);
    c.Enabled = enabled;
    return c;
  }
  void Configure(const CatalogConfig& c) {
    auto r = C().ConfigureCatalog(c);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  std::string RegistryPath() const { return base::Join(base::Join(root_, ".zevarizov"), "catalog-registry.json"); }
  CatalogConfig Entry(std::string_view id) {
    auto list = C().readCatalogConfigs();
    EXPECT_TRUE(list.has_value());
    for (const auto& c : *list) {
      if (c.ID == id) return c;
    }
    ADD_FAILURE() << "no catalogue " << id;
    return {};
  }
  std::shared_ptr<catalog::Store> Store(std::string_view id) { return C().catalogStore(id).value(); }
  std::string Error(Status st) { return st ? std::string("ok") : st.error().Message(); }
  template <class T>
  std::string Error(const Result<T>& r) {
    return r ? std::string("ok") : r.error().Message();
  }

  // Lists the volume's one .txt file into the run's queue, as the worker would.
  void QueueOne(const std::string& run_id, std::string_view volume) {
    auto page = C().CatalogSourcesPageExtensions(Bg(), volume, {".txt"}, 10, {}, "");
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    ASSERT_EQ(page->size(), 1u);
    const auto& s = (*page)[0];
    catalog::Source src{s.Volume, s.Path, s.Hash, s.Size, base::FormatRfc3339Nano(s.Modified)};
    auto st = Store("papers")->EnqueueSourcePage(run_id, {src}, std::string(volume), src.Path, true);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  // The first column of the first row.
  static std::string Query(catalog::Store& store, const std::string& sql) {
    auto conn = store.db().Read();
    EXPECT_TRUE(conn.has_value());
    auto q = (*conn)->Prepare(sql);
    EXPECT_TRUE(q.has_value()) << q.error().Message();
    if (!q || !q->Step().value_or(false)) return "";
    return q->Text(0);
  }
  static base::Context Ended() {
    auto c = base::WithCancel(Bg());
    c.cancel();
    return c.ctx;
  }

  std::shared_ptr<FakeExtractors> fake_ = std::make_shared<FakeExtractors>();
};

TEST_F(CatalogsTest, RegistryFileIsMadeOnFirstConfigure) {
  OpenWithExtractors();
  auto empty = C().Catalogs();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(json::Encode(*empty).value(), "[]");

  Configure(Cfg("papers", {{"home", {"@home/a"}}}));
  struct stat sb {};
  ASSERT_EQ(::stat(RegistryPath().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  std::string text = zar::testing::ReadFile(RegistryPath());
  EXPECT_EQ(text,
            "[\n  {\n    \"id\": \"papers\",\n    \"provider_id\": \"acme.papers/text\",\n    \"scopes\": {\n"
            "      \"home\": [\n        \"@home/a\"\n      ]\n    },\n    \"enabled\": true\n  }\n]\n");

  // A broken file is reported, not taken for an empty registry.
  WriteFile(RegistryPath(), "{");
  EXPECT_EQ(Error(C().Catalogs()).rfind("read catalog registry: ", 0), 0u);
}

TEST_F(CatalogsTest, NullScopesCoverHomeWithOneConsumer) {
  OpenWithExtractors();
  WriteFile(RegistryPath(), R"([{"id":"papers","provider_id":"acme.papers/text","scopes":null,"enabled":true}])");
  auto run = C().StartCatalogRun("papers");
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  auto points = Store("papers")->ConsumerCheckpoints("catalog:papers:home");
  ASSERT_TRUE(points.has_value());
  ASSERT_EQ(points->size(), 1u);
  EXPECT_EQ((*points)[0].Volume, "home");
  EXPECT_EQ(catalogVolumes(Entry("papers")), std::vector<std::string>{"home"});
}

TEST_F(CatalogsTest, ConfigureKeepsTheStoredRunAndRefusesScopeChangesWhileActive) {
  OpenWithExtractors();
  CatalogConfig fresh = Cfg("papers", {{"home", {"@home/a", "@home/b"}}});
  fresh.ActiveRun = "feedfacefeedfacefeedfacefeedface";
  auto made = C().ConfigureCatalog(fresh);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->ActiveRun, fresh.ActiveRun);  // a new catalogue stores the request's run
  EXPECT_TRUE(made->Available);
  EXPECT_EQ(json::Encode(*made).value().find("\"provider\""), std::string::npos);

  auto run = C().StartCatalogRun("papers");  // the stored run id names no run: no block
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_EQ(C().StartCatalogRun("papers").error().Message(), "catalog already has an active run");

  for (std::string_view state : {"running", "paused"}) {
    SCOPED_TRACE(state);
    if (state == "paused") {
      ASSERT_TRUE(C().ControlCatalogRun("papers", "pause").has_value());
    }
    CatalogConfig only_enabled = Cfg("papers", {{"home", {"@home/a", "@home/b"}}}, state == "running");
    only_enabled.ActiveRun = "0123";
    auto kept = C().ConfigureCatalog(only_enabled);
    ASSERT_TRUE(kept.has_value()) << kept.error().Message();
    EXPECT_EQ(kept->ActiveRun, run->ID);
    EXPECT_EQ(Entry("papers").ActiveRun, run->ID);

    CatalogConfig reordered = Cfg("papers", {{"home", {"@home/b", "@home/a"}}});
    EXPECT_EQ(Error(C().ConfigureCatalog(reordered)),
              "provider and scopes cannot change while a catalog run is active; cancel the run first");
    EXPECT_EQ(Entry("papers").Scopes.at("home"), (std::vector<std::string>{"@home/a", "@home/b"}));
  }
  ASSERT_TRUE(C().ControlCatalogRun("papers", "cancel").has_value());
  Configure(Cfg("papers", {{"home", {"@home/b", "@home/a"}}}));
}

TEST_F(CatalogsTest, ConfigureRefusesBadRequests) {
  OpenWithExtractors();
  struct Case {
    std::string name;
    CatalogConfig cfg;
    std::string want;
  };
  CatalogConfig no_provider = Cfg("papers");
  no_provider.ProviderID = "";
  CatalogConfig unknown_provider = Cfg("papers");
  unknown_provider.ProviderID = "acme.papers/pdf";
  for (const Case& c : std::vector<Case>{
           {"no id", Cfg(""), "catalog ID and provider ID are required"},
           {"no provider", no_provider, "catalog ID and provider ID are required"},
           {"bad id", Cfg("Papers"), "invalid catalog id \"Papers\""},
           {"provider not enabled", unknown_provider, "catalog provider is not enabled, approved, and granted"},
           {"empty scope volume", Cfg("papers", {{"", {}}}), "catalog scope volume is required"},
           {"absolute scope", Cfg("papers", {{"home", {"/etc"}}}), "invalid catalog scope: "},
           {"climbing scope", Cfg("papers", {{"home", {"../x"}}}), "invalid catalog scope: "},
       }) {
    SCOPED_TRACE(c.name);
    std::string got = Error(C().ConfigureCatalog(c.cfg));
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
      EXPECT_GT(got.size(), c.want.size());
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_FALSE(base::Exists(RegistryPath()));
}

TEST_F(CatalogsTest, ListingShowsWhichExtractorsAreAvailable) {
  OpenWithExtractors();
  Configure(Cfg("zeta"));
  Configure(Cfg("alpha"));
  auto listed = C().Catalogs();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, "alpha");  // by id, not registry order
  EXPECT_TRUE((*listed)[0].Available);
  ASSERT_TRUE((*listed)[0].Provider.has_value());
  EXPECT_EQ((*listed)[0].Provider->ProviderID(), kProvider);

  {
    std::lock_guard lk(fake_->mu);
    fake_->list.clear();  // the plugin was disabled
  }
  listed = C().Catalogs();
  ASSERT_TRUE(listed.has_value());
  EXPECT_FALSE((*listed)[1].Available);
  EXPECT_EQ(json::Encode((*listed)[1]).value().find("\"provider\""), std::string::npos);

  {
    std::lock_guard lk(fake_->mu);
    fake_->list = {FakeExtractors::Text()};
    fake_->list_fails = true;
  }
  listed = C().Catalogs();
  ASSERT_TRUE(listed.has_value());
  for (const auto& s : *listed) EXPECT_FALSE(s.Available) << s.ID;
  // Configuring needs the list: its failure is the answer.
  EXPECT_EQ(Error(C().ConfigureCatalog(Cfg("alpha"))), "plugin registry is unreadable");
}

TEST_F(CatalogsTest, DroppingAScopeVolumeRemovesItsConsumerAndCheckpoints) {
  const std::string media = Outside("media");
  AddVolume("media", media);
  WriteFile(base::Join(media, "a.txt"), "a");
  OpenWithExtractors({"home", "media"});
  Configure(Cfg("papers", {{"home", {}}, {"media", {}}}));
  auto run = C().StartCatalogRun("papers");
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  ASSERT_TRUE(C().ControlCatalogRun("papers", "cancel").has_value());
  ASSERT_EQ(Store("papers")->ConsumerCheckpoints("catalog:papers:media")->size(), 1u);

  Configure(Cfg("papers", {{"home", {}}}));
  EXPECT_TRUE(Store("papers")->ConsumerCheckpoints("catalog:papers:media")->empty());
  EXPECT_EQ(Error(C().AdvanceCatalogChangeFeed(Bg(), "media", "catalog:papers:media", 1)),
            "source change consumer is not registered");
  EXPECT_EQ(Error(C().AdvanceCatalogChangeFeed(Bg(), "home", "catalog:papers:home", 1)), "ok");

  // A catalogue without scopes follows home: given other scopes, it leaves home's feed.
  Configure(Cfg("all"));
  ASSERT_TRUE(C().StartCatalogRun("all").has_value());
  ASSERT_TRUE(C().ControlCatalogRun("all", "cancel").has_value());
  Configure(Cfg("all", {{"media", {}}}));
  EXPECT_EQ(Error(C().AdvanceCatalogChangeFeed(Bg(), "home", "catalog:all:home", 1)),
            "source change consumer is not registered");
  EXPECT_TRUE(Store("all")->ConsumerCheckpoints("catalog:all:home")->empty());
}

TEST_F(CatalogsTest, RunStartAndControl) {
  OpenWithExtractors();
  EXPECT_EQ(Error(C().StartCatalogRun("papers")), "unknown catalog");
  EXPECT_EQ(Error(C().CatalogRun("papers")), "unknown catalog");
  EXPECT_EQ(Error(C().ControlCatalogRun("papers", "pause")), "unknown catalog");
  Configure(Cfg("papers"));
  EXPECT_EQ(Error(C().CatalogRun("papers")), "catalog has no run");
  EXPECT_EQ(Error(C().ControlCatalogRun("papers", "pause")), "catalog has no run");
  Configure(Cfg("off", {}, false));
  EXPECT_EQ(Error(C().StartCatalogRun("off")), "catalog is disabled");

  auto first = C().StartCatalogRun("papers");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->ID.size(), 32u);
  EXPECT_EQ(first->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first->State, "running");
  EXPECT_EQ(C().CatalogRun("papers")->ID, first->ID);

  // Completed and cancelled runs make way for a new one.
  auto store = Store("papers");
  ASSERT_TRUE(store->EnqueueSourcePage(first->ID, {}, "", "", true).has_value());
  ASSERT_TRUE(store->CompleteRun(first->ID).has_value());
  auto second = C().StartCatalogRun("papers");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_NE(second->ID, first->ID);
  EXPECT_EQ(Error(C().ControlCatalogRun("papers", "Pause")), "unknown catalog run action \"Pause\"");
  ASSERT_TRUE(C().ControlCatalogRun("papers", "cancel").has_value());
  auto third = C().StartCatalogRun("papers");
  ASSERT_TRUE(third.has_value()) << third.error().Message();

  // A pause returns only once every task of the run has ended.
  while (C().catalogWake().TryReceive()) {
  }
  std::atomic<bool> ended{false};
  auto task = C().beginCatalogTask(Bg(), third->ID);
  ASSERT_TRUE(task.has_value());
  std::thread worker([&, t = *task] {
    t.ctx.WaitFor(std::chrono::minutes(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // work after the cancel
    ended = true;
    t.finish();
  });
  ASSERT_TRUE(C().ControlCatalogRun("papers", "pause").has_value());
  EXPECT_TRUE(ended.load());
  worker.join();
  EXPECT_EQ(C().CatalogRun("papers")->State, "paused");
  EXPECT_EQ(C().catalogWake().Size(), 0u);

  // The group takes tasks again, and an accepted resume asks the worker for a step.
  auto again = C().beginCatalogTask(Bg(), third->ID);
  ASSERT_TRUE(again.has_value());
  again->finish();
  ASSERT_TRUE(C().ControlCatalogRun("papers", "resume").has_value());
  EXPECT_EQ(C().catalogWake().Size(), 1u);
  EXPECT_EQ(Error(C().ControlCatalogRun("papers", "resume")), "cannot resume running run");
}

TEST_F(CatalogsTest, ConcurrentRegistryChangesAreAllKept) {
  OpenWithExtractors();
  constexpr int kCatalogs = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kCatalogs; i++) {
    threads.emplace_back([&, i] {
      const std::string id = "c" + std::to_string(i);
      if (!C().ConfigureCatalog(Cfg(id)).has_value()) failures++;
      if (!C().StartCatalogRun(id).has_value()) failures++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto list = C().readCatalogConfigs();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), static_cast<size_t>(kCatalogs));
  for (const auto& c : *list) EXPECT_EQ(c.ActiveRun.size(), 32u) << c.ID;
}

TEST_F(CatalogsTest, VolumeRenameMovesScopesIndexAndConsumer) {
  const std::string media = Outside("media");
  AddVolume("media", media);
  WriteFile(base::Join(media, "2024/a.txt"), "a");
  OpenWithExtractors({"home", "media"});
  Configure(Cfg("papers", {{"media", {"@media/2024", "@media"}}}));
  auto run = C().StartCatalogRun("papers");
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  QueueOne(run->ID, "media");
  // A scope path of another volume filed under the key stays as it is.
  auto list = C().readCatalogConfigs().value();
  list[0].Scopes["media"].push_back("@mediakit/x");
  ASSERT_TRUE(C().writeCatalogConfigs(list).has_value());
  auto store = Store("papers");

  auto renamed = engine_->Volumes().RenameVolume("media", "photos");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Message();
  CatalogConfig after = Entry("papers");
  EXPECT_EQ(after.Scopes.count("media"), 0u);
  EXPECT_EQ(after.Scopes.at("photos"), (std::vector<std::string>{"@photos/2024", "@photos", "@mediakit/x"}));
  EXPECT_TRUE(store->ConsumerCheckpoints("catalog:papers:media")->empty());
  auto points = store->ConsumerCheckpoints("catalog:papers:photos");
  ASSERT_TRUE(points.has_value());
  ASSERT_EQ(points->size(), 1u);
  EXPECT_EQ((*points)[0].Volume, "photos");
  // The new consumer sits where the feed was when it was registered.
  auto registered = Shared()->BeginSourceChangeConsumer("catalog:papers:photos");
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ((*points)[0].Watermark, *registered);
  EXPECT_EQ(Error(Shared()->AdvanceSourceChangeConsumer("catalog:papers:media", 1)),
            "source change consumer is not registered");
  EXPECT_EQ(Query(*store, "SELECT volume || ' ' || path FROM queue"), "photos @photos/2024/a.txt");
}

TEST_F(CatalogsTest, VolumeRemovalDisablesOnlyCataloguesLeftWithoutScopes) {
  const std::string media = Outside("media");
  AddVolume("media", media);
  WriteFile(base::Join(media, "a.txt"), "a");
  OpenWithExtractors({"home", "media"});
  Configure(Cfg("papers", {{"media", {}}}));
  Configure(Cfg("everything"));  // no scopes: home
  auto run = C().StartCatalogRun("papers");
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  auto store = Store("papers");
  QueueOne(run->ID, "media");

  auto removed = engine_->Volumes().RemoveVolume("media", true);
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  CatalogConfig papers = Entry("papers");
  EXPECT_TRUE(papers.Scopes.empty());
  EXPECT_FALSE(papers.Enabled);
  EXPECT_NE(zar::testing::ReadFile(RegistryPath()).find("\"scopes\": {}"), std::string::npos);
  EXPECT_TRUE(Entry("everything").Enabled);
  EXPECT_EQ(Query(*store, "SELECT state FROM queue WHERE volume = 'media'"), "removed");
  EXPECT_EQ(Error(Shared()->AdvanceSourceChangeConsumer("catalog:papers:media", 1)),
            "source change consumer is not registered");
}

class CatalogExtractTest : public CatalogsTest {
 protected:
  // The indexed source of a home file, as the worker would have queued it.
  catalog::Source Queued(std::string_view name) {
    auto page = C().CatalogSourcesPageExtensions(Bg(), "home", {".txt"}, 256, {}, "");
    EXPECT_TRUE(page.has_value()) << page.error().Message();
    for (const auto& s : *page) {
      if (base::Base(s.Path) == name) return {s.Volume, s.Path, s.Hash, s.Size, base::FormatRfc3339Nano(s.Modified)};
    }
    ADD_FAILURE() << "not indexed: " << name;
    return {};
  }
  Result<CatalogExtraction> Invoke(const catalog::Source& s, int64_t max_bytes = 10 << 20,
                                   std::string_view continuation = "") {
    return C().InvokeCatalogExtractor(Bg(), "papers", "0123456789abcdef-01", continuation,
                                      FakeExtractors::Text(max_bytes), s, 0);
  }
};

TEST_F(CatalogExtractTest, WindowAndSourceChecks) {
  WriteFile(base::Join(root_, "empty.txt"), "");
  WriteFile(base::Join(root_, "big.txt"), std::string(5 << 20, 'x'));
  WriteFile(base::Join(root_, "small.txt"), "hello");
  WriteFile(base::Join(root_, "rewritten.txt"), "first");
  WriteFile(base::Join(root_, "touched.txt"), "same size");
  OpenWithExtractors({"home"});

  EXPECT_EQ(Error(Invoke(Queued("empty.txt"))), "catalog content window is past end of source");

  catalog::Source big = Queued("big.txt");
  auto ok = Invoke(big);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->CallID, "call-1");
  {
    std::lock_guard lk(fake_->mu);
    ASSERT_EQ(fake_->calls.size(), 1u);
    EXPECT_EQ(fake_->calls[0].content.size(), 2097152u);
    EXPECT_EQ(fake_->calls[0].req.ContentOffset, 0);
    EXPECT_EQ(fake_->calls[0].req.ProviderID, kProvider);
    EXPECT_EQ(fake_->calls[0].req.Source.Path, big.Path);
    EXPECT_TRUE(fake_->calls[0].req.Continuation.empty());
  }
  EXPECT_EQ(Error(Invoke(big, 1 << 20)), "catalog source exceeds provider limits: " + big.Path);
  EXPECT_EQ(Error(C().InvokeCatalogExtractor(Bg(), "papers", "0123456789abcdef-01", "", FakeExtractors::Text(),
                                             big, -1)),
            "catalog source exceeds provider limits: " + big.Path);

  // A whole small file reaches the extractor with its continuation token.
  ASSERT_TRUE(Invoke(Queued("small.txt"), 10 << 20, "page-2").has_value());
  {
    std::lock_guard lk(fake_->mu);
    EXPECT_EQ(fake_->calls.back().content, "hello");
    EXPECT_EQ(fake_->calls.back().req.Continuation, "page-2");
  }

  catalog::Source rewritten = Queued("rewritten.txt");
  WriteFile(base::Join(root_, "rewritten.txt"), "second version");
  auto [totals, scanned] = engine_->Index().ScanVolumeWithOptions(Bg(), "home");
  ASSERT_TRUE(scanned.has_value());
  auto changed = Invoke(rewritten);
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(changed.error().Is(ErrCatalogSourceChanged));
  EXPECT_EQ(changed.error().Message(),
            "catalog source changed after enumeration: indexed volume, hash, or size differs");

  catalog::Source touched = Queued("touched.txt");
  struct utimbuf times {1600000000, 1600000000};
  ASSERT_EQ(::utime(base::Join(root_, "touched.txt").c_str(), &times), 0);
  auto stale = Invoke(touched);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().Is(ErrCatalogSourceChanged));
  EXPECT_EQ(stale.error().Message(),
            "catalog source changed after enumeration: content size or modification time differs");
}

TEST_F(CatalogsTest, WithoutPluginHostThereAreNoExtractors) {
  Open();
  auto list = C().CatalogExtractorContributions();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(Error(C().ConfigureCatalog(Cfg("papers"))), "catalog provider is not enabled, approved, and granted");
}

TEST_F(CatalogsTest, FeedWithoutIndexStoreIsEmpty) {
  Open();
  auto position = C().BeginCatalogChangeFeed(Bg(), "home", "catalog:papers:home");
  ASSERT_TRUE(position.has_value()) << position.error().Message();
  EXPECT_EQ(*position, 0);
  auto changes = C().CatalogChangesAfterIndex(Bg(), "home", 0, 10);
  ASSERT_TRUE(changes.has_value());
  EXPECT_TRUE(changes->empty());
  EXPECT_EQ(Error(C().AdvanceCatalogChangeFeed(Bg(), "home", "catalog:papers:home", 3)), "ok");
  EXPECT_EQ(Error(C().RemoveCatalogChangeFeed(Bg(), "home", "catalog:papers:home")), "ok");
  auto page = C().CatalogSourcesPageExtensions(Bg(), "home", {".txt"}, 10, {}, "");
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->empty());
}

TEST_F(CatalogsTest, FeedOfASharedStoreAndEndedContexts) {
  const std::string media = Outside("media");
  AddVolume("media", media);
  OpenScanned({"home", "media"});
  // The feed keeps changes only while a consumer has not passed them.
  auto start = C().BeginCatalogChangeFeed(Bg(), "media", "catalog:papers:media");
  ASSERT_TRUE(start.has_value()) << start.error().Message();
  WriteFile(base::Join(root_, "h.txt"), "h");
  WriteFile(base::Join(media, "m.txt"), "m");
  for (std::string_view volume : {"home", "media"}) {
    auto [totals, st] = engine_->Index().ScanVolumeWithOptions(Bg(), volume);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }

  for (std::string_view volume : {"home", "media"}) {
    SCOPED_TRACE(volume);
    auto changes = C().CatalogChangesAfterIndex(Bg(), volume, *start, 256);
    ASSERT_TRUE(changes.has_value()) << changes.error().Message();
    std::set<std::string> volumes;
    for (const auto& c : *changes) volumes.insert(c.Volume);
    EXPECT_EQ(volumes, (std::set<std::string>{"home", "media"}));
  }
  EXPECT_EQ(Error(C().CatalogChangesAfterIndex(Bg(), "home", 0, 257)), "source change page bounds must be 1..256");

  auto page = C().CatalogSourcesPageExtensions(Bg(), "media", {" .TXT "}, 10, {"@media"}, "");
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].Path, "@media/m.txt");

  base::Context ended = Ended();
  const std::string consumer = "catalog:papers:home";
  EXPECT_TRUE(C().BeginCatalogChangeFeed(ended, "home", consumer).error().Is(base::ErrCanceled));
  EXPECT_TRUE(C().CatalogChangesAfterIndex(ended, "home", 0, 10).error().Is(base::ErrCanceled));
  EXPECT_TRUE(C().AdvanceCatalogChangeFeed(ended, "home", consumer, 1).error().Is(base::ErrCanceled));
  EXPECT_TRUE(C().RemoveCatalogChangeFeed(ended, "home", consumer).error().Is(base::ErrCanceled));
  EXPECT_TRUE(C().CatalogSourcesPageExtensions(ended, "home", {".txt"}, 10, {}, "").error().Is(base::ErrCanceled));
  // Nothing was registered.
  EXPECT_EQ(Error(C().AdvanceCatalogChangeFeed(Bg(), "home", consumer, 1)),
            "source change consumer is not registered");
}


class CatalogSearchTest : public CatalogsTest {
 protected:
  // One source of the catalogue with n items whose passages hold text, extracted by the
  // extractor release digest.
  void Stage(std::string_view catalog_id, std::string_view volume, std::string_view path, int n,
             std::string_view text, std::string_view digest = "sha256:abc") {
    catalog::Identity id;
    id.Volume = std::string(volume);
    id.Path = std::string(path);
    id.Hash = "h1";
    id.Size = 1;
    id.Modified = "2024-01-01T00:00:00Z";
    id.ProviderID = kProvider;
    id.ProviderDigest = std::string(digest);
    id.ProcessorVersion = "1";
    catalog::Provider provider;
    provider.ID = kProvider;
    provider.OutputSchema = "zar.catalog/v1";
    provider.SchemaVersion = 1;
    provider.ProcessorVersion = "1";
    provider.MaxSourceBytes = 1 << 20;
    provider.EmitsItems = true;
    provider.EmitsPassages = true;
    auto store = Store(catalog_id);
    auto a = store->BeginAttempt(id, provider);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    catalog::Page page;
    page.Complete = true;
    for (int i = 0; i < n; i++) {
      catalog::Item it;
      it.Locator = std::string(path) + "#" + std::to_string(i);
      it.Title = "item " + std::to_string(i);
      it.Kind = "section";
      it.Ordinal = i;
      page.Items.push_back(it);
      catalog::Passage ps;
      ps.Locator = it.Locator;
      ps.PassageID = "p" + std::to_string(i);
      ps.Text = std::string(text);
      page.Passages.push_back(ps);
    }
    auto staged = store->StagePage(a->ID, "", provider, page);
    ASSERT_TRUE(staged.has_value()) << staged.error().Message();
  }
  std::vector<std::string> Locators(const catalog::SearchPage& p) {
    std::vector<std::string> out;
    for (const auto& h : p.Items) out.push_back(h.CatalogID + " " + h.Locator);
    return out;
  }
};

TEST_F(CatalogSearchTest, HitsAreMarkedWhenTheirSourceCannotBeTrusted) {
  const std::string gone = Outside("gone");
  AddVolume("gone", gone);
  AddVolume("later", Outside("later"));
  WriteFile(base::Join(gone, "x.txt"), "x");
  OpenWithExtractors({"home", "gone"});
  ASSERT_TRUE(base::RemoveAll(gone).has_value());
  Configure(Cfg("papers"));
  Configure(Cfg("off", {}, false));
  Stage("papers", "home", "@home/a.txt", 1, "tax");
  Stage("papers", "home", "@home/old.txt", 1, "tax", "sha256:older");
  Stage("papers", "gone", "@gone/x.txt", 1, "tax");
  Stage("papers", "later", "@later/y.txt", 1, "tax");
  Stage("papers", "elsewhere", "@elsewhere/z.txt", 1, "tax");

  auto statuses = [&] {
    std::map<std::string, std::string> out;
    auto page = C().catalogPage("papers", "tax", "", 10, false);
    EXPECT_TRUE(page.has_value()) << page.error().Message();
    if (page) {
      for (const auto& h : page->Items) out[h.Path] = h.SourceStatus;
    }
    return out;
  };
  EXPECT_EQ(statuses(), (std::map<std::string, std::string>{{"@home/a.txt", "indexed"},
                                                              {"@home/old.txt", "stale"},
                                                              {"@gone/x.txt", "unavailable"},
                                                              {"@later/y.txt", "unavailable"},
                                                              {"@elsewhere/z.txt", "indexed"}}));
  {
    std::lock_guard lk(fake_->mu);
    fake_->list.clear();
  }
  EXPECT_EQ(statuses(), (std::map<std::string, std::string>{{"@home/a.txt", "provider-unavailable"},
                                                              {"@home/old.txt", "provider-unavailable"},
                                                              {"@gone/x.txt", "unavailable"},
                                                              {"@later/y.txt", "unavailable"},
                                                              {"@elsewhere/z.txt", "provider-unavailable"}}));
  // Browsing marks the same way; a disabled catalogue is served like any other.
  auto browsed = C().catalogPage("papers", "ignored", "", 10, true);
  ASSERT_TRUE(browsed.has_value());
  EXPECT_EQ(browsed->Items.size(), 5u);
  EXPECT_TRUE(C().catalogPage("off", "tax", "", 10, false).has_value());
  EXPECT_EQ(Error(C().catalogPage("nope", "tax", "", 10, false)), "unknown catalog");
}

TEST_F(CatalogSearchTest, ResearchSearchMergesCatalogues) {
  OpenWithExtractors({"home"});
  Configure(Cfg("a"));
  Configure(Cfg("b"));
  Stage("a", "home", "@home/a.txt", 5, "tax");
  Stage("b", "home", "@home/b.txt", 1, "tax");

  auto first = C().ResearchSearch({"b", "a", "a", ""}, "tax", "", 3);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(Locators(*first),
            (std::vector<std::string>{"a @home/a.txt#0", "b @home/b.txt#0", "a @home/a.txt#1"}));
  ASSERT_FALSE(first->NextCursor.empty());
  auto second = C().ResearchSearch({"a", "b"}, "TAX", first->NextCursor, 3);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(Locators(*second),
            (std::vector<std::string>{"a @home/a.txt#2", "a @home/a.txt#3", "a @home/a.txt#4"}));
  EXPECT_TRUE(second->NextCursor.empty());
  EXPECT_EQ(C().ResearchSearch({"a", "b"}, "tax", "", 0)->Items.size(), 6u);
  EXPECT_EQ(C().ResearchSearch({"a", "b"}, "tax", "", 100)->Items.size(), 6u);

  std::vector<std::string> many, repeated;
  for (int i = 0; i < 33; i++) many.push_back("c" + std::to_string(i));
  for (int i = 0; i < 40; i++) repeated.push_back("c" + std::to_string(i % 32));
  const std::string mismatch = "research cursor does not match this query or catalog selection";
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    std::string query, cursor;
    int64_t limit;
    std::string want;  // "empty" for an empty page without cursor
  };
  for (const Case& c : std::vector<Case>{
           {"page too large", {"a"}, "tax", "", 101, "research search page size exceeds limit"},
           {"33 catalogues", many, "tax", "", 10, "research search supports at most 32 catalogs"},
           {"40 ids, 32 distinct", repeated, "tax", "", 10, "unknown catalog"},
           {"no ids", {}, "tax", "", 10, "empty"},
           {"blank query", {"a", "zz"}, "  ", "", 10, "empty"},
           {"bad query", {"a"}, "\"tax", "", 10, "catalog query has an unclosed quote"},
           {"other query", {"a", "b"}, "law", first->NextCursor, 3, mismatch},
           {"other selection", {"a"}, "tax", first->NextCursor, 3, mismatch},
           {"larger selection", {"a", "b", "c"}, "tax", first->NextCursor, 3, mismatch},
           {"not base64url", {"a", "b"}, "tax", "!!", 3, mismatch},
           {"not an object", {"a", "b"}, "tax", base::Base64RawUrlEncode("[]"), 3, mismatch},
           {"unknown id", {"a", "zz"}, "tax", "", 10, "unknown catalog"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = C().ResearchSearch(c.ids, c.query, c.cursor, c.limit);
    if (c.want == "empty") {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_TRUE(got->Items.empty());
      EXPECT_TRUE(got->NextCursor.empty());
    } else {
      EXPECT_EQ(Error(got), c.want);
    }
  }
}

}  // namespace
}  // namespace zar::app::testing
