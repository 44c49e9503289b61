// Inspector rows over a project the engine scanned: the scan-time runs with their
// current-row test and incomplete marks, reading and querying rows, and rebuilds over
// chosen files and over every index the project keeps. The guests are real.
#include "plugins/contrib/inspector_results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/volume.h"
#include "config/volumewriter.h"
#include "inspector_fixture.h"

namespace zar::plugins::contrib {
namespace {

using inspecttest::Inspector;
using inspecttest::InspectorProject;
using inspecttest::kMarkdown;
using runtimetest::ExpectIssue;
using zar::testing::Bg;

using inspecttest::kInspectPlugin;

// A project with three Markdown files and a text file, scanned, and demo.inspect with
// a counting and a plain inspector for Markdown.
struct ScannedProject : InspectorProject {
  explicit ScannedProject(std::string inspectors = Inspector("count", "count", kMarkdown) +
                                                   Inspector("plain", "inspect", kMarkdown)) {
    Write("notes/a.md", "alpha");
    Write("notes/b.md", "bravo");
    Write("notes/c.md", "charlie");
    Write("notes/d.txt", "delta");
    Add(std::string(kInspectPlugin), inspectors);
    Scan();
  }
  std::string Digest() { return project.Entry(kInspectPlugin).ActiveContentDigest; }
  std::vector<files::PluginInspectorRecord> Rows(std::string_view inspector) {
    auto store = Index();
    auto rows = store->AllPluginInspector(kInspectPlugin, Digest(), inspector);
    EXPECT_TRUE(rows.has_value());
    (void)store->Close();
    return rows ? *rows : std::vector<files::PluginInspectorRecord>{};
  }
};

TEST(PluginInspectorScans, RowsPerAcceptingInspectorAndOnlyChangedFilesAgain) {
  ScannedProject p;
  p.RunScan();
  for (std::string_view inspector : {"count", "plain"}) {
    SCOPED_TRACE(inspector);
    std::vector<files::PluginInspectorRecord> rows = p.Rows(inspector);
    ASSERT_EQ(rows.size(), 3u);  // the text file is not accepted
    EXPECT_EQ(rows[0].FilePath, "@home/notes/a.md");
    for (const auto& r : rows) {
      EXPECT_TRUE(r.Complete);
      EXPECT_EQ(r.PluginID, kInspectPlugin);
      EXPECT_EQ(r.ContentDigest, p.Digest());
    }
  }
  EXPECT_EQ(p.finds->Count(), 3u);

  // Unchanged size and time: no guest call, even for new content of the same size.
  files::Record a = p.Record("@home/notes/a.md");
  p.Write("notes/a.md", "ALPHA");
  p.SetTime("notes/a.md", a.Modified);
  p.Scan();
  auto before = p.Row(kInspectPlugin, "count", "@home/notes/b.md");
  p.finds->queries.clear();
  p.RunScan();
  EXPECT_EQ(p.finds->Count(), 0u);
  EXPECT_EQ(p.Row(kInspectPlugin, "count", "@home/notes/b.md")->ObservedAt, before->ObservedAt);

  // A new time alone is inspected again.
  p.Touch("notes/c.md", 30);
  p.Scan();
  p.RunScan();
  ASSERT_EQ(p.finds->Count(), 1u);
  EXPECT_EQ(p.finds->queries[0], "c.md");
}

// A call that ran out of time leaves its row incomplete, and later scans take it as
// current while the file stays as it was: a hanging inspector costs one deadline per
// change of a file, not one per scan. A changed file and a rebuild try again.
TEST(PluginInspectorScans, ACallThatRanOutOfTimeIsNotMadeAgainOnTheUnchangedFile) {
  ScannedProject p(Inspector("hang", "hang", kMarkdown));
  p.host->WorkerTimeoutsForTest().Invoke = std::chrono::milliseconds(300);
  p.RunScan();
  EXPECT_EQ(p.finds->Count(), 3u);
  ASSERT_TRUE(p.Row(kInspectPlugin, "hang", "@home/notes/a.md"));
  EXPECT_FALSE(p.Row(kInspectPlugin, "hang", "@home/notes/a.md")->Complete);

  // Another file changed, so the scan runs the inspectors again: none of the three.
  p.Write("notes/d.txt", "delta, longer");
  p.Scan();
  p.finds->queries.clear();
  p.RunScan();
  EXPECT_EQ(p.finds->Count(), 0u);

  p.Touch("notes/c.md", 30);
  p.Scan();
  p.RunScan();
  ASSERT_EQ(p.finds->Count(), 1u);
  EXPECT_EQ(p.finds->queries[0], "c.md");

  p.finds->queries.clear();
  auto [report, st] = PluginRebuildInspector(p.host.get(), Bg(), kInspectPlugin, "hang", {"@home/notes/a.md"});
  EXPECT_EQ(p.finds->Count(), 1u);
  EXPECT_EQ(report.Failed, 1);
}

TEST(PluginInspectorScans, FailedCallReplacesACompleteRowAndKeepsTheSupplement) {
  ScannedProject p(Inspector("plain", "inspect", kMarkdown) + inspecttest::SearchTextOffer(kMarkdown));
  p.RunScan();
  ASSERT_TRUE(p.Row(kInspectPlugin, "plain", "@home/notes/a.md")->Complete);
  ASSERT_EQ(p.search->supplements["@home/notes/a.md"], "a.md");
  // The file changed, and its metadata now breaks the call contract.
  files::Record broken = p.Record("@home/notes/a.md");
  broken.Modified = broken.Modified.Add(std::chrono::seconds(5));
  broken.Width = 70000;
  size_t applied = p.search->calls.size();
  RunScanInspectors(p.host.get(), Bg(), {broken});
  auto row = p.Row(kInspectPlugin, "plain", "@home/notes/a.md");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->Complete);
  EXPECT_TRUE(row->Fields.empty());
  EXPECT_EQ(row->SearchText, "");
  EXPECT_EQ(row->Modified, broken.Modified);
  EXPECT_EQ(p.search->calls.size(), applied);
  EXPECT_EQ(p.search->supplements["@home/notes/a.md"], "a.md");
}

TEST(PluginInspectorScans, CancelledHalfwayMarksTheRestAndCallsNoMore) {
  ScannedProject p;
  p.RunScan();
  auto current = p.Row(kInspectPlugin, "plain", "@home/notes/a.md");
  p.Touch("notes/b.md", 30);
  p.Touch("notes/c.md", 30);
  p.Scan();
  auto cancellable = base::WithCancel(Bg());
  p.finds->queries.clear();
  p.finds->cancel_after = cancellable.cancel;
  p.finds->cancel_at = 1;  // the counting inspector's run for b.md ends the scan
  p.RunScan(cancellable.ctx);
  EXPECT_EQ(p.finds->Count(), 1u);
  EXPECT_EQ(p.Row(kInspectPlugin, "plain", "@home/notes/a.md")->ObservedAt, current->ObservedAt);  // still current
  for (std::string_view inspector : {"count", "plain"}) {
    auto c = p.Row(kInspectPlugin, inspector, "@home/notes/c.md");
    ASSERT_TRUE(c) << inspector;
    EXPECT_FALSE(c->Complete) << inspector;
    EXPECT_EQ(c->Modified, p.Record("@home/notes/c.md").Modified);
  }
  EXPECT_FALSE(p.Row(kInspectPlugin, "plain", "@home/notes/b.md")->Complete);
}

TEST(PluginInspectorRows, ReadAndQueryTheActiveRelease) {
  ScannedProject p(Inspector("plain", "inspect", ""));
  auto store = p.Index();
  auto put = [&](std::string path) {
    files::PluginInspectorRecord r;
    r.PluginID = std::string(kInspectPlugin);
    r.ContentDigest = p.Digest();
    r.InspectorID = "plain";
    r.FilePath = std::move(path);
    r.Complete = true;
    ASSERT_TRUE(store->UpsertPluginInspector(r).has_value());
  };
  for (int i = 0; i < 505; ++i) put("@home/many/f" + std::to_string(i) + ".md");
  for (std::string path : {"@home/docs", "@home/docs/a.md", "@home/docs/sub/b.md", "@home/docs-old/c.md"}) put(path);
  (void)store->Close();

  for (int limit : {0, -3}) {
    auto rows = PluginInspectorQuery(p.host.get(), kInspectPlugin, "plain", "", limit);
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(rows->size(), 500u) << limit;
  }
  auto folder = PluginInspectorQuery(p.host.get(), kInspectPlugin, "plain", " @home/docs ", 10);
  ASSERT_TRUE(folder) << folder.error().Message();
  std::vector<std::string> paths;
  for (const auto& r : *folder) paths.push_back(r.FilePath);
  EXPECT_EQ(paths, (std::vector<std::string>{"@home/docs", "@home/docs/a.md", "@home/docs/sub/b.md"}));

  auto one = PluginInspectorResultFor(p.host.get(), kInspectPlugin, "plain", "docs/a.md");
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->FilePath, "@home/docs/a.md");
  EXPECT_EQ(json::Encode(PluginRebuildReport{2, 1, 1}).value(), R"({"purged":2,"built":1,"failed":1})");
  ExpectIssue(PluginInspectorResultFor(p.host.get(), kInspectPlugin, "plain", "@home/none.md"), "plugin.not_found",
              "inspector result not found");

  RegistryPlugin& e = p.project.Entry(kInspectPlugin);
  e.Enabled = false;
  p.project.Save();
  ExpectIssue(PluginInspectorResultFor(p.host.get(), kInspectPlugin, "plain", "@home/docs/a.md"), "plugin.not_enabled",
              "plugin is not enabled");
  e.Quarantine = RegistryQuarantine{e.ActiveContentDigest, "test", "2026-12-17T09:00:00Z", "test"};
  p.project.Save();
  ExpectIssue(PluginInspectorQuery(p.host.get(), kInspectPlugin, "plain", "", 1), "plugin.quarantined",
              "invoke while quarantined");
  ExpectIssue(PluginInspectorQuery(nullptr, kInspectPlugin, "plain", "", 1), "plugin.not_found", "plugins not loaded");
}

TEST(PluginInspectorRebuilds, ChosenPaths) {
  ScannedProject p(Inspector("plain", "inspect", kMarkdown));
  p.RunScan();
  ASSERT_EQ(p.Rows("plain").size(), 3u);

  auto [refused, st] = PluginRebuildInspector(p.host.get(), Bg(), kInspectPlugin, "plain", {" ", ""});
  ExpectIssue(st, "plugin.invalid_input", "rebuild paths must not be empty when provided");
  EXPECT_EQ(refused, PluginRebuildReport{});
  EXPECT_EQ(p.Rows("plain").size(), 3u);  // nothing purged

  auto before = p.Row(kInspectPlugin, "plain", "@home/notes/a.md");
  auto [report, ok] =
      PluginRebuildInspector(p.host.get(), Bg(), kInspectPlugin, "plain", {" notes/a.md", "@home/notes/gone.md"});
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(report, (PluginRebuildReport{2, 1, 1}));
  EXPECT_NE(p.Row(kInspectPlugin, "plain", "@home/notes/a.md")->ObservedAt, before->ObservedAt);  // inspected again

  // A file the inspector does not accept fails; its own row, if any, went first.
  auto [text, st2] = PluginRebuildInspector(p.host.get(), Bg(), kInspectPlugin, "plain", {"notes/d.txt"});
  ASSERT_TRUE(st2.has_value());
  EXPECT_EQ(text, (PluginRebuildReport{1, 0, 1}));

  auto [bad, st3] = PluginRebuildInspector(p.host.get(), Bg(), kInspectPlugin, "plain", {"../outside.md"});
  EXPECT_FALSE(st3.has_value());
  EXPECT_EQ(bad.Built, 0);
}

TEST(PluginInspectorRebuilds, WholeIndexIncludingVolumeShards) {
  InspectorProject p;
  testing::TempDir elsewhere;
  std::string docs = elsewhere.Path("docs");
  ASSERT_TRUE(base::MkdirAll(docs).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(docs, "far.md"), "far away").has_value());
  config::Volume v;
  v.ID = "docs";
  v.Path = docs;
  v.IndexMode = "sharded";
  ASSERT_TRUE(config::AppendVolume(p.Root(), v).has_value());
  p.Write("notes/a.md", "alpha");
  p.Add(std::string(kInspectPlugin), Inspector("plain", "inspect", kMarkdown));
  p.Scan();
  p.Scan("docs");

  // No rows yet: nothing purged, and every accepted file of both indexes built.
  auto [first, st] = PluginRebuildInspector(p.host.get(), Bg(), kInspectPlugin, "plain", {});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(first.Purged, 0);
  EXPECT_EQ(first.Failed, 0);
  EXPECT_EQ(first.Built, 2);
  auto far = p.Row(kInspectPlugin, "plain", "@docs/far.md");
  ASSERT_TRUE(far) << "the shard's file was not rebuilt";
  EXPECT_EQ(far->SearchText, "  far.md  ");
  ASSERT_TRUE(p.Row(kInspectPlugin, "plain", "@home/notes/a.md"));

  auto [second, st2] = PluginRebuildInspector(p.host.get(), Bg(), kInspectPlugin, "plain", {});
  ASSERT_TRUE(st2.has_value());
  EXPECT_EQ(second.Purged, first.Built);
  EXPECT_EQ(second.Built, first.Built);
  ASSERT_TRUE(p.Row(kInspectPlugin, "plain", "@docs/far.md"));

  // A chosen file of the shard is found there too.
  auto [chosen, st3] = PluginRebuildInspector(p.host.get(), Bg(), kInspectPlugin, "plain", {"@docs/far.md"});
  ASSERT_TRUE(st3.has_value());
  EXPECT_EQ(chosen, (PluginRebuildReport{1, 1, 0}));
}

}  // namespace
}  // namespace zar::plugins::contrib
