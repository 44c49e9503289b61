#include "catalog/staging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "catalog/store.h"
#include "catalog_fixture.h"

namespace zar::catalog::test {
namespace {

using CatalogStaging = StoreTest;

Page Incomplete(int64_t no, std::string next, std::vector<Item> items, std::vector<Passage> passages = {}) {
  Page p;
  p.PageNo = no;
  p.NextToken = std::move(next);
  p.Items = std::move(items);
  p.Passages = std::move(passages);
  return p;
}

TEST_F(CatalogStaging, RedeliveryAndOrder) {
  auto a = store->BeginAttempt(TestIdentity(), TestProvider());
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->State, "running");
  Page p0 = Incomplete(0, "t1", {TestItem("i1")});
  for (int i = 0; i < 2; i++) {
    int64_t before = Rows();
    auto s = store->StagePage(a->ID, "", TestProvider(), p0);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(s->NextPage, 1);
    EXPECT_EQ(s->Continuation, "t1");
    if (i == 1) {
      EXPECT_EQ(Rows(), before);
    }
  }
  Page changed = p0;
  changed.Items[0].Title = "other";
  EXPECT_EQ(store->StagePage(a->ID, "", TestProvider(), changed).error().Message(),
            "conflicting provider page redelivery");
  EXPECT_EQ(store->StagePage(a->ID, "x", TestProvider(), p0).error().Message(),
            "conflicting provider page redelivery");
  EXPECT_EQ(store->StagePage(a->ID, "t1", TestProvider(), Incomplete(2, "t3", {})).error().Message(),
            "unexpected provider page: state=running page=2 expected=1");
  EXPECT_EQ(store->StagePage(a->ID, "wrong", TestProvider(), Incomplete(1, "t2", {})).error().Message(),
            "unexpected provider page: state=running page=1 expected=1");
  Page last;
  last.PageNo = 1;
  last.Complete = true;
  ASSERT_TRUE(store->StagePage(a->ID, "t1", TestProvider(), last).has_value());
  EXPECT_EQ(store->StagePage(a->ID, "", TestProvider(), Incomplete(2, "t3", {})).error().Message(),
            "unexpected provider page: state=complete page=2 expected=2");
  EXPECT_EQ(store->StagePage("nope", "", TestProvider(), last).error().Message(), "sql: no rows in result set");
}

TEST_F(CatalogStaging, AResumedAttemptCountsTheItemsItStagedBefore) {
  auto a = store->BeginAttempt(TestIdentity(), TestProvider());
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->StagedItems, 0);
  ASSERT_TRUE(store->StagePage(a->ID, "", TestProvider(), Incomplete(0, "t1", {TestItem("i1"), TestItem("i2")})));
  ASSERT_TRUE(store->StagePage(a->ID, "t1", TestProvider(), Incomplete(1, "t2", {TestItem("i3")})));
  auto resumed = store->BeginAttempt(TestIdentity(), TestProvider());
  ASSERT_TRUE(resumed.has_value()) << resumed.error().Message();
  EXPECT_EQ(resumed->ID, a->ID);
  EXPECT_EQ(resumed->NextPage, 2);
  EXPECT_EQ(resumed->StagedItems, 3);
}

TEST_F(CatalogStaging, ItemsIndexedDuringARunAreThoseOfExtractionsAfterItsStart) {
  const Identity id = TestIdentity();
  ASSERT_TRUE(store->CreateRun("before", 0));
  auto a = store->BeginAttempt(id, TestProvider());
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  Page page = Incomplete(0, "", {TestItem("i1"), TestItem("i2")});
  page.Complete = true;
  ASSERT_TRUE(store->StagePage(a->ID, "", TestProvider(), page));
  // Indexed after the first run started: that run made it.
  auto during = store->ItemsIndexedDuringRun("before", id.Volume, id.Path);
  ASSERT_TRUE(during.has_value()) << during.error().Message();
  EXPECT_EQ(*during, std::optional<int64_t>(2));
  // A run started afterwards found it indexed already.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(store->CreateRun("after", 0));
  EXPECT_EQ(store->ItemsIndexedDuringRun("after", id.Volume, id.Path).value(), std::nullopt);
  EXPECT_EQ(store->ItemsIndexedDuringRun("after", id.Volume, "@home/none.txt").value(), std::nullopt);
}

TEST(CatalogPageRules, Table) {
  struct Case {
    std::string name;
    std::function<void(Page&, Provider&)> edit;
    std::string error;  // empty: passes
  };
  auto items = [](size_t n) {
    std::vector<Item> v;
    for (size_t i = 0; i < n; i++) v.push_back(TestItem("l" + std::to_string(i)));
    return v;
  };
  auto rating = [](Page& p, json::Value v) {
    p.Items[0].Metadata = json::Value::MakeObject({{"rating", std::move(v)}});
  };
  auto declare = [](Provider& pr, std::string type) {
    pr.DisplayFields = std::vector<DisplayField>{{"rating", "Rating", std::move(type)}};
  };
  const std::string kText = "provider passage has invalid or oversized text";
  const Case cases[] = {
      {"1000 items", [&](Page& p, Provider&) { p.Items = items(1000); }, ""},
      {"1001 items", [&](Page& p, Provider&) { p.Items = items(1001); },
       "provider page item or passage limit exceeded"},
      {"passage 65536", [](Page& p, Provider&) { p.Passages[0].Text = std::string(65536, 'a'); }, ""},
      {"passage 65537", [](Page& p, Provider&) { p.Passages[0].Text = std::string(65537, 'a'); }, kText},
      {"passage not utf-8", [](Page& p, Provider&) { p.Passages[0].Text = "\xff"; }, kText},
      {"form feed in passage", [](Page& p, Provider&) { p.Passages[0].Text = "a\fb"; }, ""},
      {"form feed in title", [](Page& p, Provider&) { p.Items[0].Title = "a\fb"; },
       "provider item has invalid or oversized text"},
      {"rating number", [&](Page& p, Provider& pr) { declare(pr, "number"); rating(p, 4); }, ""},
      {"rating text", [&](Page& p, Provider& pr) { declare(pr, "text"); rating(p, 4); },
       "provider field \"rating\" does not match declared type \"text\""},
      {"rating undeclared", [&](Page& p, Provider& pr) { pr.DisplayFields.reset(); rating(p, 4); },
       "provider item has undeclared display field \"rating\""},
      {"date", [&](Page& p, Provider& pr) { declare(pr, "date"); rating(p, "2024-05-01"); }, ""},
      {"timestamp", [&](Page& p, Provider& pr) { declare(pr, "date"); rating(p, "2024-05-01T10:00:00+02:00"); }, ""},
      {"one-digit month", [&](Page& p, Provider& pr) { declare(pr, "date"); rating(p, "2024-5-01"); },
       "provider field \"rating\" does not match declared type \"date\""},
      {"null value", [&](Page& p, Provider& pr) { declare(pr, "text"); rating(p, nullptr); },
       "provider field \"rating\" does not match declared type \"text\""},
      {"complete with token", [](Page& p, Provider&) { p.NextToken = "n"; },
       "complete page cannot include a continuation token"},
      {"incomplete without token", [](Page& p, Provider&) { p.Complete = false; },
       "incomplete page requires a continuation token"},
      {"duplicate locator", [](Page& p, Provider&) { p.Items.push_back(TestItem("i1")); },
       "duplicate item locator \"i1\""},
      {"duplicate passage", [](Page& p, Provider&) { p.Passages.push_back(p.Passages[0]); },
       "duplicate passage locator and ID"},
      {"items undeclared", [](Page&, Provider& pr) { pr.EmitsItems = false; },
       "provider emitted items outside its declaration"},
      {"duplicate field", [](Page&, Provider& pr) { pr.DisplayFields->push_back(pr.DisplayFields->front()); },
       "duplicate declared display field \"rating\""},
      {"control in warning", [](Page& p, Provider&) { p.Warnings = std::vector<std::string>{"a\x01"}; },
       "provider warning is invalid or oversized"},
  };
  for (const auto& c : cases) {
    Page p = OnePage("text");
    Provider pr = TestProvider();
    c.edit(p, pr);
    auto st = ValidateProviderPage(pr, p);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      EXPECT_FALSE(st.has_value()) << c.name;
      if (!st) {
        EXPECT_EQ(st.error().Message(), c.error) << c.name;
      }
    }
  }
}

TEST(CatalogIdentityRules, Table) {
  struct Case {
    std::function<void(Identity&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {[](Identity& id) { id.Hash.clear(); },
       "catalog identity requires volume, source hash, provider ID/digest, and processor version"},
      {[](Identity& id) { id.Path = "/etc/passwd"; }, "invalid source path: invalid stored zar path"},
      {[](Identity& id) { id.Path = "@docs/a.txt"; }, "source path volume does not match source volume"},
      {[](Identity& id) { id.Size = -1; }, "source size must not be negative"},
  };
  for (const auto& c : cases) {
    Identity id = TestIdentity();
    c.edit(id);
    auto st = validateIdentity(id);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.error);
  }
}

TEST_F(CatalogStaging, ActivationChecksTheWholeAttempt) {
  // A passage may name an item of an earlier or a later page.
  auto a = *store->BeginAttempt(TestIdentity(), TestProvider());
  ASSERT_TRUE(store->StagePage(a.ID, "", TestProvider(), Incomplete(0, "t1", {TestItem("i1")},
                                                                   {TestPassage("i2", "p", "later")}))
                  .has_value());
  Page last;
  last.PageNo = 1;
  last.Complete = true;
  last.Items = {TestItem("i2")};
  last.Passages = {TestPassage("i1", "p", "earlier")};
  auto done = store->StagePage(a.ID, "t1", TestProvider(), last);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(Hits("later"), 1);

  // A dangling locator refuses the complete page and leaves the attempt where it was.
  auto b = *store->BeginAttempt(TestIdentity("@home/b.txt"), TestProvider());
  Page dangling = OnePage("x");
  dangling.Passages.push_back(TestPassage("ghost", "p", "boo"));
  EXPECT_EQ(store->StagePage(b.ID, "", TestProvider(), dangling).error().Message(),
            "provider output references a missing item locator");
  auto again = *store->BeginAttempt(TestIdentity("@home/b.txt"), TestProvider());
  EXPECT_EQ(again.State, "running");
  EXPECT_EQ(again.NextPage, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM item WHERE attempt_id = '" + b.ID + "'"), 0);

  // Passages of one item over 1 MiB across pages.
  auto c = *store->BeginAttempt(TestIdentity("@home/c.txt"), TestProvider());
  std::vector<Passage> big;
  for (int i = 0; i < 9; i++) big.push_back(TestPassage("i1", "p" + std::to_string(i), std::string(65536, 'a')));
  ASSERT_TRUE(store->StagePage(c.ID, "", TestProvider(), Incomplete(0, "t1", {TestItem("i1")}, big)).has_value());
  for (auto& p : big) p.PassageID += "b";
  Page tail = Incomplete(1, "", {}, big);
  tail.Complete = true;
  EXPECT_EQ(store->StagePage(c.ID, "t1", TestProvider(), tail).error().Message(),
            "provider item passage text exceeds 1 MiB");
}

TEST_F(CatalogStaging, AttemptsAcrossChanges) {
  std::string first = Index(TestIdentity(), "alpha");
  for (int i = 0; i < 2; i++) {
    auto again = store->BeginAttempt(TestIdentity(), TestProvider());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->AlreadyActive);
    EXPECT_EQ(again->State, "complete");
    EXPECT_EQ(again->ID, first);
    EXPECT_EQ(Text("SELECT status FROM source"), "indexed");
  }

  auto b = *store->BeginAttempt(TestIdentity("@home/a.txt", "h2"), TestProvider());
  EXPECT_NE(b.ID, first);
  EXPECT_EQ(Text("SELECT status FROM source"), "stale");
  EXPECT_EQ(Hits("alpha"), 1);
  ASSERT_TRUE(store->StagePage(b.ID, "", TestProvider(), OnePage("beta")).has_value());
  EXPECT_EQ(Hits("alpha"), 0);
  EXPECT_EQ(Hits("beta"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM item"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM search_document"), 1);

  // Back to the first content: its old complete attempt starts over.
  auto back = store->BeginAttempt(TestIdentity(), TestProvider());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->ID, first);
  EXPECT_EQ(back->State, "running");
  EXPECT_EQ(back->NextPage, 0);
  auto staged = store->StagePage(first, "", TestProvider(), OnePage("alpha"));
  ASSERT_TRUE(staged.has_value()) << staged.error().Message();
  EXPECT_EQ(Hits("alpha"), 1);
  EXPECT_EQ(Hits("beta"), 0);
  EXPECT_EQ(Text("SELECT status FROM source"), "indexed");

  // A newer attempt begun but abandoned, then the active content again: nothing to stage.
  ASSERT_TRUE(store->BeginAttempt(TestIdentity("@home/a.txt", "h4"), TestProvider()).has_value());
  EXPECT_EQ(Text("SELECT status FROM source"), "stale");
  auto same = store->BeginAttempt(TestIdentity(), TestProvider());
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->AlreadyActive);
  EXPECT_EQ(same->ID, first);
  EXPECT_EQ(Text("SELECT status || ' ' || source_hash FROM source"), "indexed h1");
  EXPECT_EQ(Hits("alpha"), 1);

  // The declaration changes under the same digest while an attempt is stored.
  auto c = *store->BeginAttempt(TestIdentity("@home/a.txt", "h3"), TestProvider());
  Provider relabelled = TestProvider();
  (*relabelled.DisplayFields)[0].Label = "Stars";
  EXPECT_EQ(store->BeginAttempt(TestIdentity("@home/a.txt", "h3"), relabelled).error().Message(),
            "catalog provider declaration changed during attempt");
  EXPECT_EQ(store->StagePage(c.ID, "", relabelled, OnePage("x")).error().Message(),
            "catalog provider declaration changed during attempt");
  Provider other = TestProvider();
  other.ID = "plug/other";
  EXPECT_EQ(store->BeginAttempt(TestIdentity(), other).error().Message(),
            "catalog provider does not match source identity");
}

TEST_F(CatalogStaging, ReadersNeverSeeAMixture) {
  // Each version of the file has 20 items whose passages all say "shared" and the version.
  auto version = [](int v) {
    Page p;
    p.Complete = true;
    for (int i = 0; i < 20; i++) {
      std::string loc = "i" + std::to_string(i);
      p.Items.push_back(TestItem(loc));
      p.Passages.push_back(TestPassage(loc, "p", "shared v" + std::to_string(v)));
    }
    return p;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto r = store->db().Read();
      if (!r) continue;
      auto st = (*r)->Prepare(
          "SELECT count(DISTINCT attempt_id), count(*) FROM search_document WHERE rowid IN "
          "(SELECT rowid FROM item_fts WHERE item_fts MATCH 'shared')");
      if (!st || !*st->Step()) continue;
      if (st->Int64(0) > 1 || (st->Int64(1) != 0 && st->Int64(1) != 20)) mixed++;
      reads++;
    }
  });
  for (int v = 0; v < 30; v++) {
    auto a = store->BeginAttempt(TestIdentity("@home/a.txt", "h" + std::to_string(v)), TestProvider());
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(store->StagePage(a->ID, "", TestProvider(), version(v)).has_value());
  }
  stop = true;
  reader.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(Hits("v29"), 20);
}

}  // namespace
}  // namespace zar::catalog::test
