#include "zizozaz/run.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../support/crash_child.h"
#include "../support/tempdir.h"
#include "text_support.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "collection_peer.h"

namespace zar::zizozaz {
namespace {

using namespace std::chrono_literals;
using testpeer::CollectionPeer;
using zar::testing::ReadFile;
using zar::testing::TempDir;
using testsupport::Lines;
using testsupport::Shell;

const std::string kDefPath = "_zizozaz/collections/news.zizozaz";

std::string fixture(const std::string& rel) { return ReadFile(std::string(ZAR_SOURCE_DIR) + "/tests/fixtures/" + rel); }

const std::string& rssFeed() {
  static const std::string text =
      fixture("feeds/libxml-rss-perl/2.0/rss-2.0-sample-from-rssboard-multiple-skip-days-and-hours.xml");
  return text;
}

// The rss sample with its first item gone and a new one after the last.
std::string rssEdited() {
  std::string text = rssFeed();
  const size_t first = text.find("<item>");
  const size_t end = text.find("</item>", first) + 7;
  text.erase(first, end - first);
  const size_t last = text.rfind("</item>") + 7;
  text.insert(last, "\n    <item><title>Fresh &amp; new</title><guid>tag:dallas.example.com,fresh</guid></item>");
  return text;
}

// A definition with an rss source, a gzip atom source and an html listing over
// valgrind's manual, all on feeds.test.
std::string definition(const std::string& rss_output = "feeds/rss.json") {
  return R"({"schema":"zar.grab/v1","name":"News & <more>","sources":[
    {"id":"rss","url":"https://feeds.test/rss.xml","type":"rss",
     "output":{"path":")" + rss_output + R"(","format":"json","changes":"feeds/rss.changes.jsonl"}},
    {"id":"atom","url":"https://feeds.test/atom.xml","type":"atom",
     "output":{"path":"feeds/atom.jsonl.gz","format":"jsonl","gzip":true,"changes":"feeds/atom.changes.jsonl.gz"}},
    {"id":"manual","url":"https://feeds.test/manual-core.html","type":"html",
     "select":{"item":"div.toc dt","fields":{"id":{"selector":"a","attribute":"href"},"title":{"selector":"a"}}},
     "output":{"path":"feeds/manual.json","format":"json"}}]})";
}

std::string oneSource(const std::string& url, const std::string& id = "only") {
  return R"({"schema":"zar.grab/v1","name":"One","sources":[{"id":")" + id + R"(","url":")" + url +
         R"(","type":"rss","output":{"path":"feeds/)" + id + R"(.json","format":"json"}}]})";
}

void serveAll(CollectionPeer& peer) {
  peer.Serve("rss.xml", rssFeed());
  peer.Serve("atom.xml", fixture("feeds/rfc4287/extensive.xml"));
  peer.Serve("manual-core.html", fixture("html/manual-core.html"));
}


int64_t mtimeOf(const std::string& path) {
  auto info = base::Stat(path);
  return info ? info->mtime_ns : -1;
}


RunResult run(const std::string& root, const std::string& path = kDefPath, RunOptions options = {}) {
  auto [result, st] = RunCollection(base::Context::Background(), root, path, options);
  EXPECT_TRUE(st) << st.error().Message();
  return result;
}

const SourceResult& sourceOf(const RunResult& r, const std::string& id) {
  for (const SourceResult& s : r.Sources) {
    if (s.ID == id) return s;
  }
  static const SourceResult none;
  ADD_FAILURE() << "no source " << id;
  return none;
}

TEST(ZizozazRun, RealFeedsAcrossRuns) {
  CollectionPeer peer;
  ASSERT_TRUE(peer.ok());
  serveAll(peer);
  TempDir root;
  root.Write(kDefPath, definition());

  std::vector<std::string> phases;
  RunOptions options;
  options.Progress = [&](const RunProgress& p) { phases.push_back(p.Phase + ":" + p.CurrentSource); };
  RunResult first = run(root.Path(), kDefPath, options);
  EXPECT_EQ(first.Status, "complete");
  EXPECT_EQ(first.Phase, "complete");
  EXPECT_FALSE(first.FinishedAt.empty());
  EXPECT_EQ(first.Completed, 3);
  EXPECT_EQ(first.Collection, "News & <more>");
  EXPECT_TRUE(std::regex_match(first.ID, std::regex(R"(\d{8}T\d{6}\.\d{9}Z-[0-9a-f]{16})")));
  ASSERT_EQ(first.Sources.size(), 3u);
  for (const SourceResult& s : first.Sources) {
    EXPECT_EQ(s.Status, "complete") << s.ID << ": " << s.Error;
    EXPECT_EQ(s.HTTPStatus, 200);
    EXPECT_EQ(s.Added, s.Records) << s.ID;
  }
  EXPECT_EQ(sourceOf(first, "rss").Records, 4);
  EXPECT_EQ(sourceOf(first, "atom").Records, 1);
  EXPECT_EQ(sourceOf(first, "manual").Records, 24);
  EXPECT_EQ(phases.front(), "validation:");
  EXPECT_EQ(phases[1], "fetching:rss");
  EXPECT_EQ(phases[2], "extracting:rss");
  EXPECT_EQ(phases[3], "writing:rss");
  EXPECT_EQ(phases.back(), "complete:");

  // The record on disk is the one returned.
  auto stored = ReadRunResult(root.Path(), first.ID);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(*json::Encode(*stored), *json::Encode(first));

  // Snapshots: the collection name raw, the html listing's records, the gzip jsonl.
  const std::string rss = ReadFile(root / "feeds/rss.json");
  EXPECT_EQ(rss.rfind(R"({"collection":"News & <more>","sourceId":"rss","fetchedAt":")", 0), 0u) << rss;
  EXPECT_NE(rss.find(R"("responseSha256":")" + base::Sha256Hex(rssFeed()) + "\""), std::string::npos);
  auto atom = Lines(Shell("zcat " + root / "feeds/atom.jsonl.gz"));
  ASSERT_EQ(atom.size(), 2u);
  EXPECT_NE(atom[1].find("tag:example.org,2003:3.2397"), std::string::npos);
  EXPECT_NE(ReadFile(root / "feeds/manual.json").find("manual-core.html#manual-core.whatdoes"), std::string::npos);
  EXPECT_EQ(Lines(ReadFile(root / "feeds/rss.changes.jsonl")).size(), 4u);
  EXPECT_EQ(Lines(Shell("zcat " + root / "feeds/atom.changes.jsonl.gz")).size(), 1u);

  // State files by key, and the origin declared once.
  const std::string key = stateKey(kDefPath, "rss");
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}")));
  auto state = ReadSourceState(root.Path(), ".zevarizov/zizozaz/state/" + key + ".json");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Records.size(), 4u);
  EXPECT_FALSE(state->Validators.ETag.empty());
  EXPECT_EQ(state->LastSuccess, first.Sources[0].Status == "complete" ? state->LastSuccess : "");
  const std::string origin = "https://feeds.test";
  EXPECT_EQ(ReadFile(root / ".zevarizov/zizozaz/services.json"),
            R"([{"id":"zizozaz-)" + base::Sha256Hex(origin).substr(0, 16) +
                R"(","origin":"https://feeds.test","purpose":"user-authorized Zizozaz collection fetch"}])");
  EXPECT_EQ(DeclaredExternalServices(root.Path()).size(), 1u);

  // Nothing changed on the server: every source answers 304 to its validators.
  const int64_t rss_mtime = mtimeOf(root / "feeds/rss.json");
  peer.Clear();
  RunResult second = run(root.Path());
  EXPECT_EQ(second.Status, "complete");
  for (const SourceResult& s : second.Sources) {
    EXPECT_EQ(s.Status, "unchanged") << s.ID << ": " << s.Error;
    EXPECT_EQ(s.HTTPStatus, 304) << s.ID;
  }
  EXPECT_EQ(sourceOf(second, "manual").Records, 24);
  for (const json::Value& r : peer.Requests()) EXPECT_FALSE(CollectionPeer::HeaderOf(r, "if-none-match").empty());
  EXPECT_EQ(mtimeOf(root / "feeds/rss.json"), rss_mtime);
  EXPECT_EQ(ReadFile(root / "feeds/rss.json"), rss);

  // One item removed, one added.
  peer.Serve("rss.xml", rssEdited());
  RunResult third = run(root.Path());
  const SourceResult& edited = sourceOf(third, "rss");
  EXPECT_EQ(edited.Status, "complete") << edited.Error;
  EXPECT_EQ(edited.Added, 1);
  EXPECT_EQ(edited.Removed, 1);
  EXPECT_EQ(edited.Changed, 0);
  auto log = Lines(ReadFile(root / "feeds/rss.changes.jsonl"));
  ASSERT_EQ(log.size(), 6u);
  EXPECT_NE(log[4].find(R"("kind":"added")"), std::string::npos);
  EXPECT_NE(log[4].find(R"("title":"Fresh \u0026 new")"), std::string::npos);
  EXPECT_NE(log[5].find(R"("kind":"removed")"), std::string::npos);
  EXPECT_NE(ReadFile(root / "feeds/rss.json").find("Fresh & new"), std::string::npos);
  EXPECT_EQ(sourceOf(third, "atom").Status, "unchanged");

  auto runs = ListRunResults(root.Path());
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ((*runs)[0].ID, third.ID);
  EXPECT_EQ((*runs)[2].ID, first.ID);
}

TEST(ZizozazRun, UnchangedRecordsLeaveOutputsAlone) {
  CollectionPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.Serve("rss.xml", rssFeed());
  TempDir root;
  root.Write(kDefPath, R"({"schema":"zar.grab/v1","name":"One","sources":[{"id":"rss","url":"https://feeds.test/rss.xml",
    "type":"rss","output":{"path":"feeds/rss.json","format":"json","changes":"feeds/rss.log.jsonl"}}]})");
  run(root.Path());
  const std::string state_path = statePath(kDefPath, "rss");
  const SourceState before = *ReadSourceState(root.Path(), state_path);
  const std::string snapshot = ReadFile(root / "feeds/rss.json");
  const std::string log = ReadFile(root / "feeds/rss.log.jsonl");
  const int64_t snap_mtime = mtimeOf(root / "feeds/rss.json");
  const int64_t log_mtime = mtimeOf(root / "feeds/rss.log.jsonl");

  // Other bytes, the same records: a 200 with a new ETag.
  const std::string body = rssFeed() + "\n<!-- rebuilt -->\n";
  peer.Serve("rss.xml", body);
  RunResult again = run(root.Path());
  ASSERT_EQ(again.Sources.size(), 1u);
  EXPECT_EQ(again.Sources[0].Status, "unchanged") << again.Sources[0].Error;
  EXPECT_EQ(again.Sources[0].HTTPStatus, 200);
  EXPECT_EQ(again.Status, "complete");
  EXPECT_EQ(ReadFile(root / "feeds/rss.json"), snapshot);
  EXPECT_EQ(ReadFile(root / "feeds/rss.log.jsonl"), log);
  EXPECT_EQ(mtimeOf(root / "feeds/rss.json"), snap_mtime);
  EXPECT_EQ(mtimeOf(root / "feeds/rss.log.jsonl"), log_mtime);
  const SourceState after = *ReadSourceState(root.Path(), state_path);
  EXPECT_EQ(after.ResponseSHA256, base::Sha256Hex(body));
  EXPECT_NE(after.Validators.ETag, before.Validators.ETag);
  EXPECT_NE(after.LastSuccess, before.LastSuccess);
  EXPECT_EQ(after.Records, before.Records);
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Hostile pages and feed text beside a normal source: each fails its own source with
// the bound it passes, at once, and the run goes on to the rest.
TEST(ZizozazRun, HostileMarkupFailsOnlyItsSource) {
  CollectionPeer peer;
  ASSERT_TRUE(peer.ok());
  std::string reopened;
  for (int i = 0; i < 10000; ++i) reopened += "<b id=" + std::to_string(i) + "><p>y";
  const std::string leaf = "<p class=\"i\" id=\"deep\">x</p>";
  peer.Serve("divs.html", "<html><body>" + repeat("<div>", 100000) + leaf);
  peer.Serve("bold.html", reopened + leaf);
  peer.Serve("tables.html", repeat("<table><tr><td>", 100000) + leaf);
  peer.Serve("deep.xml", "<rss version=\"2.0\"><channel><title>t</title><item><guid>g</guid><description><![CDATA[" +
                             repeat("<div>", 100000) + "x]]></description></item></channel></rss>");
  peer.Serve("rss.xml", rssFeed());
  std::string sources;
  for (const char* id : {"divs", "bold", "tables"}) {
    sources += R"({"id":")" + std::string(id) + R"(","url":"https://feeds.test/)" + id +
               R"(.html","type":"html","select":{"item":"p.i","fields":{"id":{"selector":":scope","attribute":"id"}}},)"
               R"("output":{"path":"feeds/)" + id + R"(.json","format":"json"}},)";
  }
  sources += R"({"id":"deep","url":"https://feeds.test/deep.xml","type":"rss","output":{"path":"feeds/deep.json","format":"json"}},)";
  sources += R"({"id":"rss","url":"https://feeds.test/rss.xml","type":"rss","output":{"path":"feeds/rss.json","format":"json"}})";
  TempDir root;
  root.Write(kDefPath, R"({"schema":"zar.grab/v1","name":"Hostile","sources":[)" + sources + "]}");
  RunResult r = run(root.Path());
  EXPECT_EQ(r.Status, "partial");
  const std::string deep = "parse HTML: HTML nests deeper than 512 elements";
  for (const char* id : {"divs", "bold", "tables"}) {
    EXPECT_EQ(sourceOf(r, id).Status, "failed") << id;
    EXPECT_EQ(sourceOf(r, id).Error, deep) << id;
    EXPECT_FALSE(base::Exists(root / ("feeds/" + std::string(id) + ".json"))) << id;
  }
  EXPECT_EQ(sourceOf(r, "deep").Error, "parse RSS: " + deep);
  EXPECT_EQ(sourceOf(r, "rss").Status, "complete") << sourceOf(r, "rss").Error;
  EXPECT_TRUE(base::Exists(root / "feeds/rss.json"));

  // Canceled while its first source is being read: the run ends "canceled" once the
  // parse is done, its record written and nothing of the source kept.
  auto cancelable = base::WithCancel(base::Context::Background());
  RunOptions options;
  options.Progress = [&](const RunProgress& p) {
    if (p.Phase == "extracting") cancelable.cancel();
  };
  root.Write(kDefPath, R"({"schema":"zar.grab/v1","name":"Hostile","sources":[)" + sources.substr(0, sources.find("},{") + 1) + "]}");
  auto [canceled, st] = RunCollection(cancelable.ctx, root.Path(), kDefPath, options);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(canceled.Status, "canceled");
  ASSERT_EQ(canceled.Sources.size(), 1u);
  EXPECT_EQ(canceled.Sources[0].Status, "canceled");
  EXPECT_EQ(ReadRunResult(root.Path(), canceled.ID)->Status, "canceled");
}

TEST(ZizozazRun, EditedOutputPathFetchesAfreshAndLogsOnlyRealChanges) {
  CollectionPeer peer;
  ASSERT_TRUE(peer.ok());
  serveAll(peer);
  TempDir root;
  root.Write(kDefPath, definition());
  run(root.Path());
  const std::string log = ReadFile(root / "feeds/rss.changes.jsonl");

  root.Write(kDefPath, definition("feeds/moved/rss.json"));
  peer.Clear();
  RunResult moved = run(root.Path());
  const SourceResult& rss = sourceOf(moved, "rss");
  EXPECT_EQ(rss.Status, "complete") << rss.Error;
  EXPECT_EQ(rss.Added + rss.Changed + rss.Removed, 0);
  EXPECT_TRUE(base::Exists(root / "feeds/moved/rss.json"));
  EXPECT_EQ(ReadFile(root / "feeds/rss.changes.jsonl"), log);
  for (const json::Value& r : peer.Requests()) {
    if (netfetch::testpeer::FeedPeer::Member(r, "path") != "/rss.xml") continue;
    EXPECT_EQ(CollectionPeer::HeaderOf(r, "if-none-match"), "");
    EXPECT_EQ(CollectionPeer::HeaderOf(r, "if-modified-since"), "");
  }
  EXPECT_EQ(sourceOf(moved, "atom").Status, "unchanged");

  peer.Serve("rss.xml", rssEdited());
  run(root.Path());
  EXPECT_EQ(Lines(ReadFile(root / "feeds/rss.changes.jsonl")).size(), 6u);
}

TEST(ZizozazRun, NotModifiedWithoutASuccessFailsThatSourceOnly) {
  CollectionPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.Serve("rss.xml", rssFeed());
  TempDir root;
  root.Write(kDefPath, R"({"schema":"zar.grab/v1","name":"Two","sources":[
    {"id":"never","url":"https://feeds.test/always304/x.xml","type":"rss","output":{"path":"feeds/never.json","format":"json"}},
    {"id":"rss","url":"https://feeds.test/rss.xml","type":"rss","output":{"path":"feeds/rss.json","format":"json"}}]})");
  RunResult two = run(root.Path());
  EXPECT_EQ(two.Status, "partial");
  ASSERT_EQ(two.Sources.size(), 2u);
  EXPECT_EQ(two.Sources[0].Status, "failed");
  EXPECT_EQ(two.Sources[0].HTTPStatus, 304);
  EXPECT_EQ(two.Sources[0].Output, "feeds/never.json");
  EXPECT_EQ(two.Sources[0].Error, "source returned 304 without a previous successful snapshot");
  EXPECT_EQ(two.Sources[1].Status, "complete");
  EXPECT_FALSE(base::Exists(root / "feeds/never.json"));

  root.Write("_zizozaz/collections/one.zizozaz", oneSource("https://feeds.test/always304/x.xml"));
  RunResult one = run(root.Path(), "_zizozaz/collections/one.zizozaz");
  EXPECT_EQ(one.Status, "failed");
  EXPECT_EQ(one.Phase, "failed");
  EXPECT_FALSE(one.FinishedAt.empty());

  root.Write("_zizozaz/collections/gone.zizozaz", oneSource("https://feeds.test/missing.xml"));
  RunResult gone = run(root.Path(), "_zizozaz/collections/gone.zizozaz");
  EXPECT_EQ(gone.Status, "failed");
  EXPECT_EQ(gone.Sources[0].HTTPStatus, 0);
  EXPECT_FALSE(gone.Sources[0].Error.empty());
}

TEST(ZizozazRun, DefinitionPathsAndCancellation) {
  TempDir root;
  root.Write("_zizozaz/collections/loud.ZIZOZAZ", oneSource("https://feeds.test/rss.xml"));
  root.Write("_zizozaz/collections/news.json", oneSource("https://feeds.test/rss.xml"));
  auto def = ReadDefinition(root.Path(), "_zizozaz/collections/loud.ZIZOZAZ");
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(def->Name, "One");
  auto wrong = RunCollection(base::Context::Background(), root.Path(), "_zizozaz/collections/news.json");
  ASSERT_FALSE(wrong.second);
  EXPECT_EQ(wrong.second.error().Message(), "collection path must end in .zizozaz");
  EXPECT_EQ(ReadDefinition(root.Path(), "a/../b.zizozaz").error().Message(),
            "path must be normalized and remain inside the project");
  EXPECT_EQ(ReadDefinition(root.Path(), "none.zizozaz").error().Message().rfind("read .zizozaz definition: ", 0), 0u);
  EXPECT_FALSE(base::Exists(root / std::string(kRunsDir)));

  // Canceled before the first source: no source touched, nothing fetched.
  auto cancelable = base::WithCancel(base::Context::Background());
  cancelable.cancel();
  auto [canceled, st] = RunCollection(cancelable.ctx, root.Path(), "_zizozaz/collections/loud.ZIZOZAZ");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(canceled.Status, "canceled");
  EXPECT_EQ(canceled.Phase, "canceled");
  EXPECT_EQ(canceled.Error, "context canceled");
  EXPECT_EQ(canceled.Completed, 0);
  EXPECT_TRUE(canceled.Sources.empty());
  EXPECT_FALSE(canceled.FinishedAt.empty());
  EXPECT_EQ(ReadRunResult(root.Path(), canceled.ID)->Status, "canceled");
}

TEST(ZizozazRun, OutputsReplaceOnlyTheirOwnKind) {
  CollectionPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.Serve("rss.xml", rssFeed());
  TempDir root;
  root.Write("notes/diary.note", "dear diary\n");
  root.Write(kDefPath, R"({"schema":"zar.grab/v1","name":"One","sources":[
    {"id":"a","url":"https://feeds.test/rss.xml","type":"rss","output":{"path":"notes/diary.note","format":"json"}}]})");
  root.Write("_zizozaz/collections/log.zizozaz", R"({"schema":"zar.grab/v1","name":"Two","sources":[
    {"id":"b","url":"https://feeds.test/rss.xml","type":"rss",
     "output":{"path":"feeds/b.json","format":"json","changes":"notes/diary.note"}}]})");
  RunResult r = run(root.Path());
  EXPECT_EQ(r.Status, "failed");
  ASSERT_EQ(r.Sources.size(), 1u);
  EXPECT_EQ(r.Sources[0].Error,
            R"(write snapshot: output path "notes/diary.note" holds a file this collection did not write)");
  RunResult log = run(root.Path(), "_zizozaz/collections/log.zizozaz");
  ASSERT_EQ(log.Sources.size(), 1u);
  EXPECT_EQ(log.Sources[0].Error,
            R"(write change log: output path "notes/diary.note" holds a file this collection did not write)");
  EXPECT_EQ(ReadFile(root / "notes/diary.note"), "dear diary\n");
  // The snapshot before the failing change log stays written.
  EXPECT_TRUE(base::Exists(root / "feeds/b.json"));

  // Snapshots of our own, compressed or not, are replaced as usual.
  root.Write("_zizozaz/collections/own.zizozaz", R"({"schema":"zar.grab/v1","name":"Own","sources":[
    {"id":"g","url":"https://feeds.test/rss.xml","type":"rss","output":{"path":"feeds/g.jsonl.gz","format":"jsonl","gzip":true}},
    {"id":"p","url":"https://feeds.test/rss.xml","type":"rss","output":{"path":"feeds/p.jsonl","format":"jsonl"}}]})");
  EXPECT_EQ(run(root.Path(), "_zizozaz/collections/own.zizozaz").Status, "complete");
  peer.Serve("rss.xml", rssEdited());
  RunResult own = run(root.Path(), "_zizozaz/collections/own.zizozaz");
  EXPECT_EQ(own.Status, "complete");
  for (const SourceResult& s : own.Sources) EXPECT_EQ(s.Added, 1) << s.ID << ": " << s.Error;
  // The state did not advance, so the next run logs the same changes again.
  EXPECT_TRUE(ReadSourceState(root.Path(), statePath("_zizozaz/collections/log.zizozaz", "b"))->LastSuccess.empty());
}

TEST(ZizozazRunRecords, IdsIndexAndLimit) {
  const base::Time t = base::Time::Date(2026, 10, 27, 2, 9, 32, 500000000);
  auto id = GenerateRunID(t);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 43u);
  EXPECT_EQ(id->substr(0, 27), "20261027T020932.500000000Z-");
  EXPECT_TRUE(validRunID(*id));
  EXPECT_TRUE(validRunID("20261027T020932.500000000Z-0f3a9c21d4e5b687"));
  for (const char* bad : {"", "../x", "20261027T020932.500000000Z-0F3A", "run 1", "é", "a/b"}) {
    EXPECT_FALSE(validRunID(bad)) << bad;
  }
  EXPECT_FALSE(validRunID(std::string(65, 'a')));

  TempDir root;
  EXPECT_TRUE(ListRunResults(root.Path())->empty());
  EXPECT_EQ(ReadRunResult(root.Path(), "../x").error().Message(), "invalid run ID");
  RunResult bad;
  bad.ID = "Run";
  EXPECT_EQ(RecordRun(root.Path(), bad).error().Message(), "invalid run ID");
  EXPECT_TRUE(ReadRunResult(root.Path(), "abc").error().Is(base::ErrNotExist));

  std::vector<std::string> ids;
  for (int i = 0; i < 101; ++i) {
    RunResult r;
    r.ID = *GenerateRunID(t.Add(std::chrono::seconds(i)));
    r.Status = "complete";
    ids.push_back(r.ID);
    ASSERT_TRUE(RecordRun(root.Path(), r));
  }
  auto runs = ListRunResults(root.Path());
  ASSERT_EQ(runs->size(), 100u);
  EXPECT_EQ((*runs)[0].ID, ids[100]);
  EXPECT_EQ((*runs)[99].ID, ids[1]);
  EXPECT_FALSE(base::Exists(root / (std::string(kRunsDir) + "/" + ids[0] + ".json")));

  RunResult again;
  again.ID = ids[50];
  again.Status = "failed";
  ASSERT_TRUE(RecordRun(root.Path(), again));
  runs = ListRunResults(root.Path());
  ASSERT_EQ(runs->size(), 100u);
  EXPECT_EQ((*runs)[0].ID, ids[50]);
  EXPECT_EQ((*runs)[0].Status, "failed");
  EXPECT_EQ((*runs)[1].ID, ids[100]);

  // A run file that cannot be read is left out of the list.
  root.Write(std::string(kRunsDir) + "/" + ids[100] + ".json", "{broken");
  EXPECT_EQ(ListRunResults(root.Path())->size(), 99u);
}

TEST(ZizozazServices, LimitOfDeclaredOrigins) {
  CollectionPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.Serve("rss.xml", rssFeed());
  TempDir root;
  std::vector<ExternalService> full;
  full.push_back({"zizozaz-x", "https://feeds.test", "operator-enabled Zizozaz schedule"});
  for (int i = 1; i < 1000; ++i) full.push_back({"zizozaz-" + std::to_string(i), "https://h" + std::to_string(i) + ".example", "p"});
  root.Write(std::string(kServicesPath), *json::Encode(full));
  root.Write(kDefPath, R"({"schema":"zar.grab/v1","name":"Two","sources":[
    {"id":"known","url":"https://feeds.test/rss.xml","type":"rss","output":{"path":"feeds/known.json","format":"json"}},
    {"id":"new","url":"https://other.test/rss.xml","type":"rss","output":{"path":"feeds/new.json","format":"json"}}]})");
  RunResult r = run(root.Path());
  EXPECT_EQ(r.Status, "partial");
  EXPECT_EQ(sourceOf(r, "known").Status, "complete") << sourceOf(r, "known").Error;
  EXPECT_EQ(sourceOf(r, "new").Error, "record declared service: Zizozaz declared service limit reached");
  auto listed = DeclaredExternalServices(root.Path());
  ASSERT_EQ(listed.size(), 1000u);
  EXPECT_EQ(listed[0].Purpose, "operator-enabled Zizozaz schedule");  // kept as first entered

  EXPECT_EQ(RegisterOrigin(root.Path(), "not a url", kRunPurpose).error().Message(), "invalid external service origin");
  root.Write(std::string(kServicesPath), "{");
  EXPECT_EQ(RegisterOrigin(root.Path(), "https://x.example", kRunPurpose).error().Message().rfind(
                "read declared Zizozaz services: ", 0),
            0u);
  EXPECT_TRUE(DeclaredExternalServices(root.Path()).empty());
}

TEST(ZizozazServices, WritersInThreadsAndProcessesLoseNoOrigin) {
  TempDir root;
  auto enter = [&](int who) {
    for (int i = 0; i < 15; ++i) {
      auto st = RegisterOrigin(root.Path(), "https://w" + std::to_string(who) + "-" + std::to_string(i) + ".example/x",
                               kRunPurpose);
      if (!st) return false;
    }
    return true;
  };
  std::vector<pid_t> children;
  for (int p = 0; p < 3; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(enter(100 + p) ? 0 : 1);
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 3; ++t) threads.emplace_back([&, t] { ok += enter(t) ? 1 : 0; });
  for (auto& th : threads) th.join();
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(DeclaredExternalServices(root.Path()).size(), 90u);
  EXPECT_TRUE(base::Exists(root / std::string(kServicesLockPath)));
}

// Answers from memory: the body of a URL, flipping between two versions per call so
// that every run rewrites every output.
class MemoryFetcher : public FetchDoer {
 public:
  std::map<std::string, std::vector<std::string>> Bodies;
  mutable std::map<std::string, size_t> calls;
  std::pair<netfetch::FetchResult, Status> Get(const base::Context&, std::string_view url,
                                                const netfetch::Validators&) const override {
    netfetch::FetchResult r;
    r.Status = 200;
    const auto& versions = Bodies.at(std::string(url));
    r.Body = versions[calls[std::string(url)]++ % versions.size()];
    return {std::move(r), {}};
  }
};

// Cancels the run while its first fetch is under way, then answers as told.
class CancelingFetcher : public FetchDoer {
 public:
  base::CancelFunc cancel;
  bool fail = false;
  std::pair<netfetch::FetchResult, Status> Get(const base::Context&, std::string_view,
                                                const netfetch::Validators&) const override {
    cancel();
    netfetch::FetchResult r;
    if (fail) return {r, Fail("source fetch failed (DNS, TLS, timeout, or connection error)")};
    r.Status = 200;
    r.Body = rssFeed();
    return {r, {}};
  }
};

TEST(ZizozazRun, CanceledDuringASourceKeepsWhatRan) {
  TempDir root;
  root.Write(kDefPath, R"({"schema":"zar.grab/v1","name":"Two","sources":[
    {"id":"a","url":"https://feeds.test/a.xml","type":"rss","output":{"path":"feeds/a.json","format":"json"}},
    {"id":"b","url":"https://feeds.test/b.xml","type":"rss","output":{"path":"feeds/b.json","format":"json"}}]})");
  for (bool fail : {true, false}) {
    auto cancelable = base::WithCancel(base::Context::Background());
    CancelingFetcher fetcher;
    fetcher.cancel = cancelable.cancel;
    fetcher.fail = fail;
    RunOptions options;
    options.Fetcher = &fetcher;
    options.Def = *Decode(ReadFile(root / kDefPath));
    auto [r, st] = RunCollection(cancelable.ctx, root.Path(), kDefPath, options);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(r.Status, "canceled");
    EXPECT_EQ(r.Completed, 1);
    ASSERT_EQ(r.Sources.size(), 1u);
    EXPECT_EQ(r.Sources[0].Status, "canceled");
    EXPECT_EQ(r.Sources[0].Error, fail ? "run canceled" : "context canceled");
    EXPECT_EQ(r.Error, r.Sources[0].Error);
    EXPECT_FALSE(base::Exists(root / "feeds/a.json"));
  }
  // A definition given by the caller is still checked against its path.
  RunOptions options;
  options.Def = *Decode(R"({"schema":"zar.grab/v1","name":"Self","sources":[{"id":"a","url":"https://feeds.test/a.xml",
    "type":"rss","output":{"path":"self.zizozaz","format":"json"}}]})");
  auto [none, refused] = RunCollection(base::Context::Background(), root.Path(), "self.zizozaz", options);
  EXPECT_FALSE(refused);
}

// Whether every output of the crash collection reads whole: snapshots, logs, state,
// run records and the index; names stray temporaries apart.
void expectWhole(const std::string& root, int round) {
  std::vector<std::string> files;
  base::Walk(root, [&](const std::string& path, const base::DirEntry& e, const Error*) {
    if (!e.IsDir()) files.push_back(path);
    return base::WalkAction::Continue;
  });
  for (const std::string& path : files) {
    const std::string name = base::Base(path);
    if (name.starts_with(".zizozaz-")) {
      EXPECT_TRUE(name.ends_with(".tmp")) << path;
      continue;
    }
    if (name.ends_with(".zizozaz") || name == "services.lock") continue;
    std::string text = ReadFile(path);
    if (name.ends_with(".gz")) {
      auto plain = ungzipBounded(text, size_t{64} << 20);
      ASSERT_TRUE(plain) << "round " << round << " " << path << ": " << plain.error().Message();
      text = *plain;
    }
    if (name.ends_with(".jsonl") || name.ends_with(".jsonl.gz")) {
      ASSERT_FALSE(text.empty()) << path;
      EXPECT_EQ(text.back(), '\n') << "round " << round << " " << path;
      for (const std::string& line : Lines(text)) {
        if (!line.empty()) {
          EXPECT_TRUE(json::Valid(line)) << "round " << round << " " << path;
        }
      }
    } else {
      EXPECT_TRUE(json::Valid(text)) << "round " << round << " " << path << ": " << text.substr(0, 200);
    }
  }
}

TEST(ZizozazRun, KilledMidRunLeavesOldOrNewFiles) {
  TempDir root;
  MemoryFetcher fetcher;
  std::string def = R"({"schema":"zar.grab/v1","name":"Crash","sources":[)";
  const std::string feed = rssFeed();
  for (int i = 0; i < 8; ++i) {
    const std::string id = "s" + std::to_string(i);
    const std::string url = "https://feeds.test/" + id + ".xml";
    def += std::string(i ? "," : "") + R"({"id":")" + id + R"(","url":")" + url + R"(","type":"rss","output":{"path":"feeds/)" +
           id + (i % 2 ? R"(.jsonl.gz","format":"jsonl","gzip":true)" : R"(.json","format":"json")") +
           R"(,"changes":"logs/)" + id + (i % 2 ? ".jsonl.gz" : ".jsonl") + R"("}})";
    // Large enough that a kill lands inside a write now and then.
    std::string big = feed;
    std::string items;
    for (int k = 0; k < 400; ++k) {
      items += "<item><title>t" + std::to_string(k) + " " + std::string(300, 'x') + "</title><guid>g" +
               std::to_string(k) + "</guid></item>";
    }
    big.insert(big.rfind("</channel>"), items);
    fetcher.Bodies[url] = {feed, big};
  }
  def += "]}";
  root.Write(kDefPath, def);

  for (int round = 0; round < 12; ++round) {
    auto crash = zar::testing::KillChildAt(
        [&](const std::function<void()>& reached) {
          RunOptions options;
          options.Fetcher = &fetcher;
          bool told = false;
          options.Progress = [&](const RunProgress&) {
            if (!told) reached();
            told = true;
          };
          for (;;) {
            told = false;
            RunCollection(base::Context::Background(), root.Path(), kDefPath, options);
          }
        },
        std::chrono::microseconds(1000 + round * 7919 % 60000));
    ASSERT_TRUE(crash.reached) << crash.Describe();
    expectWhole(root.Path(), round);
  }
  // A later run over what the kills left works as usual.
  RunOptions options;
  options.Fetcher = &fetcher;
  RunResult after = run(root.Path(), kDefPath, options);
  EXPECT_EQ(after.Status, "complete");
}

}  // namespace
}  // namespace zar::zizozaz
