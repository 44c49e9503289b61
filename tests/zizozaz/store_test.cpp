#include "zizozaz/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "text_support.h"
#include "base/fsutil.h"
#include "base/oserror.h"

namespace zar::zizozaz {
namespace {

using zar::testing::ReadFile;
using zar::testing::TempDir;
using testsupport::Lines;
using testsupport::Shell;

std::string failure(const Status& st) { return st ? std::string("<ok>") : st.error().Message(); }
template <class T>
std::string failure(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().Message();
}

Record rec(std::string id, std::string digest, std::string title = "") {
  Record r;
  r.ID = std::move(id);
  r.Digest = std::move(digest);
  r.Title = std::move(title);
  return r;
}

Source source(std::string type, std::string format, bool gzip = false) {
  Source s;
  s.ID = "s";
  s.URL = "https://feeds.test/feed.xml";
  s.Type = std::move(type);
  s.Output.Format = std::move(format);
  s.Output.Gzip = gzip;
  s.Output.Path = gzip ? "feeds/s.json.gz" : "feeds/s.json";
  return s;
}

Change change(std::string kind, Record r) { return Change{"news", std::move(kind), std::move(r), "2026-10-27T02:09:32.5Z"}; }



TEST(ZizozazCompare, AddedChangedRemoved) {
  const base::Time at = base::Time::Date(2026, 10, 27, 2, 9, 32, 500000000);
  auto [changes, current] = Compare("news", {{"a", "1"}, {"c", "3"}}, {rec("a", "1"), rec("b", "2", "B")}, at);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].Kind, "added");
  EXPECT_EQ(changes[0].Record.ID, "b");
  EXPECT_EQ(changes[0].Record.Title, "B");
  EXPECT_EQ(changes[1].Kind, "removed");
  EXPECT_EQ(*json::Encode(changes[1].Record), R"({"id":"c","digest":"3"})");
  EXPECT_EQ(changes[1].At, "2026-10-27T02:09:32.5Z");
  EXPECT_EQ(changes[0].SourceID, "news");
  EXPECT_EQ(current, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

  auto [changed, _] = Compare("news", {{"a", "1"}, {"b", "2"}}, {rec("b", "2"), rec("a", "9", "whole")}, at);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].Kind, "changed");
  EXPECT_EQ(changed[0].Record.Title, "whole");

  // Nothing left: every earlier record is removed, in id order.
  auto [gone, none] = Compare("news", {{"z", "1"}, {"y", "2"}}, {}, at);
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0].Record.ID, "y");
  EXPECT_TRUE(none.empty());
}

TEST(ZizozazSnapshot, EmptyRecordLists) {
  const std::string head =
      R"({"collection":"News","sourceId":"s","fetchedAt":"2026-10-27T02:09:32.5Z","httpStatus":200,"responseSha256":"ab")";
  auto encode = [&](const Source& s) {
    return EncodeSnapshot("News", "s", "2026-10-27T02:09:32.5Z", 200, "ab", s, {});
  };
  EXPECT_EQ(*encode(source("rss", "json")), head + ",\"data\":null}\n");
  EXPECT_EQ(*encode(source("html", "json")), head + ",\"data\":[]}\n");
  EXPECT_EQ(*encode(source("atom", "jsonl")), head + "}\n");

  auto two = EncodeSnapshot("News", "s", "t", 200, "ab", source("rss", "jsonl"), {rec("a", "1"), rec("b", "2")});
  EXPECT_EQ(Lines(*two).size(), 3u);  // meta and two records
  EXPECT_EQ(Lines(*two)[2], R"({"id":"b","digest":"2"})");

  auto gz = EncodeSnapshot("News", "s", "2026-10-27T02:09:32.5Z", 200, "ab", source("rss", "json", true), {});
  ASSERT_TRUE(gz) << gz.error().Message();
  EXPECT_EQ(*ungzipBounded(*gz, 1 << 20), head + ",\"data\":null}\n");
}

TEST(ZizozazSnapshot, SizeBoundIsOnTheText) {
  // One record whose description fills the text to exactly the bound.
  Record big = rec("x", "d");
  big.Description = std::string(1000, 'x');
  const Source plain = source("rss", "json");
  const size_t base_size = EncodeSnapshot("N", "s", "t", 200, "d", plain, {big})->size();
  big.Description.resize(1000 + kMaxSnapshotBytes - base_size, 'x');
  auto exact = EncodeSnapshot("N", "s", "t", 200, "d", plain, {big});
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), 67108864u);
  exact = Result<std::string>{};

  big.Description.push_back('x');
  EXPECT_EQ(failure(EncodeSnapshot("N", "s", "t", 200, "d", plain, {big})), "snapshot exceeds 64 MiB");
  EXPECT_EQ(failure(EncodeSnapshot("N", "s", "t", 200, "d", source("rss", "json", true), {big})),
            "snapshot exceeds 64 MiB before compression");
}

TEST(ZizozazSnapshot, HtmlCharactersRawInSnapshotEscapedInChangeLog) {
  TempDir root;
  auto snap = EncodeSnapshot("N", "s", "t", 200, "d", source("rss", "json"), {rec("a", "1", "<&>")});
  EXPECT_NE(snap->find(R"("title":"<&>")"), std::string::npos) << *snap;
  ASSERT_TRUE(AppendChangeLog(root.Path(), "feeds/log.jsonl", {change("added", rec("a", "1", "<&>"))}));
  EXPECT_NE(ReadFile(root / "feeds/log.jsonl").find(R"("title":"\u003c\u0026\u003e")"), std::string::npos);
}

TEST(ZizozazChangeLog, GzipLogsAreSharedWithGzipTools) {
  TempDir root;
  ASSERT_TRUE(AppendChangeLog(root.Path(), "news.jsonl.gz", {change("added", rec("a", "1"))}));
  ASSERT_TRUE(AppendChangeLog(root.Path(), "news.jsonl.gz", {change("added", rec("b", "2"))}));
  auto got = Lines(Shell("zcat " + root / "news.jsonl.gz"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(R"("id":"a")"), std::string::npos);
  EXPECT_NE(got[1].find(R"("id":"b")"), std::string::npos);

  // A log squeezed by gzip -9, and one of two members joined by cat.
  const std::string line = *json::Encode(change("added", rec("old", "0"))) + "\n";
  root.Write("nine.txt", line);
  root.Write("two.txt", line);
  ASSERT_EQ(std::system(("cd " + root.Path() + " && gzip -9 -c nine.txt > nine.jsonl.gz && gzip -c two.txt > a.gz && "
                         "gzip -c two.txt > b.gz && cat a.gz b.gz > two.jsonl.gz").c_str()),
            0);
  ASSERT_TRUE(AppendChangeLog(root.Path(), "nine.jsonl.gz", {change("added", rec("new", "1"))}));
  EXPECT_EQ(Lines(Shell("zcat " + root / "nine.jsonl.gz")).size(), 2u);
  ASSERT_TRUE(AppendChangeLog(root.Path(), "two.jsonl.gz", {change("removed", rec("new", "1"))}));
  auto joined = Lines(Shell("zcat " + root / "two.jsonl.gz"));
  ASSERT_EQ(joined.size(), 3u);
  EXPECT_NE(joined[2].find(R"("kind":"removed")"), std::string::npos);
}

TEST(ZizozazChangeLog, BrokenOrForeignFilesAreNeverReplaced) {
  TempDir root;
  root.Write("empty.jsonl.gz", "");
  root.Write("damaged.jsonl.gz", "\x1f\x8b\x08\x00garbage that is no deflate stream");
  root.Write("notes/diary.note", "dear diary\n");
  for (const char* path : {"empty.jsonl.gz", "damaged.jsonl.gz"}) {
    const std::string before = ReadFile(root / path);
    EXPECT_NE(failure(AppendChangeLog(root.Path(), path, {change("added", rec("a", "1"))})), "<ok>") << path;
    EXPECT_EQ(ReadFile(root / path), before) << path;
  }
  EXPECT_EQ(failure(AppendChangeLog(root.Path(), "notes/diary.note", {change("added", rec("a", "1"))})),
            R"(output path "notes/diary.note" holds a file this collection did not write)");
  EXPECT_EQ(ReadFile(root / "notes/diary.note"), "dear diary\n");
  // Nothing to log touches nothing.
  EXPECT_TRUE(AppendChangeLog(root.Path(), "notes/diary.note", {}));
  EXPECT_TRUE(AppendChangeLog(root.Path(), "", {change("added", rec("a", "1"))}));
}

TEST(ZizozazChangeLog, BoundDropsWholeLinesFromTheFront) {
  TempDir root;
  // Lines of exactly 100 bytes, to 10,485,700 bytes.
  Change c{"n", "added", rec("000000", ""), "2026-10-27T02:09:32Z"};
  c.Record.Digest = std::string(100 - (json::Encode(c)->size() + 1), 'd');
  std::string text;
  for (int i = 0; text.size() < 10485700; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%06d", i);
    c.Record.ID = id;
    text += *json::Encode(c) + "\n";
  }
  text.resize(10485700);
  ASSERT_EQ(text.back(), '\n');
  root.Write("log.jsonl", text);

  std::vector<std::string> warnings;
  Change next = change("changed", rec("next", "e"));
  next.Record.Description = std::string(200, 'n');
  ASSERT_TRUE(AppendChangeLog(root.Path(), "log.jsonl", {next}, &warnings));
  const std::string got = ReadFile(root / "log.jsonl");
  EXPECT_LE(got.size(), kMaxChangeLogBytes);
  EXPECT_GT(got.size(), kMaxChangeLogBytes - 100);
  const std::string first = got.substr(0, got.find('\n') + 1);
  EXPECT_EQ(first.size(), 100u);
  EXPECT_NE(text.find(first), std::string::npos) << "the first kept line is a whole old one";
  EXPECT_NE(Lines(got).back().find(R"("id":"next")"), std::string::npos);
  EXPECT_TRUE(warnings.empty());
}

TEST(ZizozazChangeLog, LineBeyondTheBoundIsLeftOutNotTheLog) {
  TempDir root;
  ASSERT_TRUE(AppendChangeLog(root.Path(), "log.jsonl.gz", {change("added", rec("a", "1"))}));
  Change huge = change("changed", rec("huge", "2"));
  huge.Record.Description = std::string(kMaxChangeLogBytes, 'h');
  std::vector<std::string> warnings;
  ASSERT_TRUE(AppendChangeLog(root.Path(), "log.jsonl.gz", {huge, change("added", rec("b", "3"))}, &warnings));
  auto got = Lines(*ungzipBounded(ReadFile(root / "log.jsonl.gz"), kMaxChangeLogBytes));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(R"("id":"a")"), std::string::npos);
  EXPECT_NE(got[1].find(R"("id":"b")"), std::string::npos);
  EXPECT_EQ(warnings, std::vector<std::string>{R"(change of record "huge" exceeds the 10 MiB change log; not logged)"});
}

TEST(ZizozazChangeLog, TailLines) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a\nb\n", 10, "a\nb\n"},               // within the bound: unchanged
      {"aaa\nbb\ncc\n", 6, "bb\ncc\n"},      // whole lines from the front go
      {"aaa\nbb\ncc\n", 5, "cc\n"},          // a line that no longer fits stops the walk
      {"a\nbb\nccccccc\n", 5, "a\nbb\n"},    // the newest line alone is too long: left out
      {"aaaaaaa\n", 5, ""},                  // nothing fits
      {"aa\nbbbbbbb\ncc\n", 6, "aa\ncc\n"},  // a too-long line in between is skipped
      {"aa\nbb", 4, "bb"},                   // the last line without its line feed
  };
  for (const Case& c : cases) EXPECT_EQ(tailLines(c.text, c.limit), c.want) << c.text;
}

TEST(ZizozazUngzip, BoundAndMembers) {
  const std::string one = *gzipBytes("hello ");
  const std::string two = *gzipBytes("world");
  EXPECT_EQ(*ungzipBounded(one + two, 100), "hello world");
  EXPECT_EQ(failure(ungzipBounded(one + two, 10)), "decompressed change log exceeds size cap");
  EXPECT_EQ(*ungzipBounded(one + two, 11), "hello world");
  EXPECT_NE(failure(ungzipBounded("", 10)), "<ok>");
  EXPECT_NE(failure(ungzipBounded(one.substr(0, one.size() - 3), 10)), "<ok>");
}

TEST(ZizozazProjectPath, Clean) {
  const std::string kRelative = "path must be project-relative";
  const std::string kNormal = "path must be normalized and remain inside the project";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/../b", kNormal}, {"./a", kNormal},    {"a//b", kNormal}, {"a/", kNormal}, {"..", kNormal},
      {"../a", kNormal},   {".", kNormal},      {"/a", kRelative}, {"C:/a", kRelative}, {"c:\\a", kRelative},
      {"", kRelative},     {"\\\\srv\\share", kRelative}, {"a\\b", "a/b"}, {"feeds/a.json", "feeds/a.json"},
  };
  for (const auto& [in, want] : cases) {
    auto got = cleanProjectPath(in);
    EXPECT_EQ(got ? *got : got.error().Message(), want) << in;
  }
  EXPECT_TRUE(within("/p", "/p/a"));
  EXPECT_TRUE(within("/p", "/p"));
  EXPECT_FALSE(within("/p", "/pa"));
  EXPECT_FALSE(within("/p/a", "/p"));
}

TEST(ZizozazProjectFile, ProtectedPathsAreCleanedAndCompared) {
  TempDir root;
  const std::string want = R"(output path "feeds/a.json" overlaps protected path "feeds/a.json")";
  EXPECT_EQ(failure(WriteProjectFile(root.Path(), "feeds\\a.json", {"feeds/a.json"}, "x")), want);
  EXPECT_EQ(failure(WriteProjectFile(root.Path(), ".zevarizov/zizozaz", {".zevarizov/zizozaz/state/k.json"}, "x")),
            R"(output path ".zevarizov/zizozaz" overlaps protected path ".zevarizov/zizozaz/state/k.json")");
  EXPECT_EQ(failure(WriteProjectFile(root.Path(), "feeds/a.json/x", {"", "feeds/a.json"}, "x")),
            R"(output path "feeds/a.json/x" overlaps protected path "feeds/a.json")");
  EXPECT_EQ(failure(WriteProjectFile(root.Path(), "feeds/a.json", {"../x"}, "x")),
            "path must be normalized and remain inside the project");
  EXPECT_TRUE(WriteProjectFile(root.Path(), "feeds/a.json", {"feeds/a.jsonl", "feed"}, "x"));
  EXPECT_FALSE(base::Exists(root / "feeds/a.json/x"));
}

TEST(ZizozazProjectFile, WritesWholeFilesWithTheirOwnMode) {
  TempDir root;
  const mode_t old = ::umask(077);
  auto st = WriteProjectFile(root.Path(), "deep/er/a.json", {}, "one");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*ReadProjectFile(root.Path(), "deep/er/a.json", 3), "one");
  EXPECT_EQ(base::Stat(root / "deep/er/a.json")->mode & 0777, 0644u);
  EXPECT_EQ(base::Stat(root / "deep/er")->mode & 0777, 0700u);
  ASSERT_TRUE(WriteProjectFile(root.Path(), "deep/er/a.json", {}, "two!"));
  EXPECT_EQ(*base::ReadDirNames(root / "deep/er"), std::vector<std::string>{"a.json"});
  EXPECT_EQ(failure(ReadProjectFile(root.Path(), "deep/er/a.json", 3)), "file exceeds size limit");
  auto missing = ReadProjectFile(root.Path(), "deep/none/a.json", 3);
  EXPECT_TRUE(!missing && missing.error().Is(base::ErrNotExist));

  // Links in the path of the root itself are resolved first.
  ASSERT_EQ(::symlink(root.Path().c_str(), (root / "alias").c_str()), 0);
  EXPECT_TRUE(WriteProjectFile(root / "alias", "deep/b.json", {}, "b"));
  EXPECT_EQ(*ReadProjectFile(root / "alias", "deep/b.json", 10), "b");
}

TEST(ZizozazProjectFile, SymbolicLinksRefuse) {
  TempDir root;
  TempDir elsewhere;
  elsewhere.Write("a.json", "theirs");
  ASSERT_EQ(::symlink(elsewhere.Path().c_str(), (root / "feeds").c_str()), 0);
  EXPECT_EQ(failure(WriteProjectFile(root.Path(), "feeds/a.json", {}, "x")),
            "output directory \"" + root / "feeds" + "\" is a symlink");
  EXPECT_EQ(failure(ReadProjectFile(root.Path(), "feeds/a.json", 100)),
            "path component \"" + root / "feeds" + "\" is a symlink");
  EXPECT_EQ(failure(WriteProjectFile(root.Path(), "feeds/deeper/a.json", {}, "x")),
            "output directory \"" + root / "feeds" + "\" is a symlink");

  root.Write("out/real.json", "mine");
  ASSERT_EQ(::symlink((elsewhere / "a.json").c_str(), (root / "out/a.json").c_str()), 0);
  EXPECT_EQ(failure(WriteProjectFile(root.Path(), "out/a.json", {}, "x")), R"(output path "out/a.json" is a symlink)");
  EXPECT_EQ(failure(ReadProjectFile(root.Path(), "out/a.json", 100)), "path is not a regular project file");
  EXPECT_EQ(ReadFile(elsewhere / "a.json"), "theirs");

  EXPECT_EQ(failure(WriteProjectFile(root.Path(), "out/real.json/x", {}, "x")),
            "output parent \"" + root / "out/real.json" + "\" is not a directory");
  EXPECT_EQ(failure(ReadProjectFile(root.Path(), "out/real.json/x", 100)),
            "path component \"" + root / "out/real.json" + "\" is not a directory");
  ASSERT_EQ(::mkfifo((root / "out/pipe").c_str(), 0644), 0);
  EXPECT_EQ(failure(ReadProjectFile(root.Path(), "out/pipe", 100)), "path is not a regular project file");
  EXPECT_EQ(failure(checkNoSymlinkPath(root.Path(), root / "feeds")),
            "path component \"" + root / "feeds" + "\" is a symlink");
  EXPECT_EQ(failure(mkdirPathNoSymlinks(root.Path(), "/elsewhere")), "output parent escapes project root");
}

TEST(ZizozazSourceState, ReadWriteAndBounds) {
  TempDir root;
  auto empty = ReadSourceState(root.Path(), ".zevarizov/zizozaz/state/k.json");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->Records.empty());

  SourceState none;
  ASSERT_TRUE(WriteSourceState(root.Path(), ".zevarizov/zizozaz/state/k.json", none));
  EXPECT_EQ(ReadFile(root / ".zevarizov/zizozaz/state/k.json"), R"({"validators":{}})");

  SourceState s;
  s.DefinitionFingerprint = "f";
  s.Validators.ETag = "\"<v1>\"";
  s.Records = {{"a", "1"}};
  s.LastSuccess = "2026-10-27T02:09:32.5Z";
  ASSERT_TRUE(WriteSourceState(root.Path(), ".zevarizov/zizozaz/state/k.json", s));
  EXPECT_EQ(ReadFile(root / ".zevarizov/zizozaz/state/k.json"),
            R"({"definitionFingerprint":"f","validators":{"etag":"\"\u003cv1\u003e\""},"records":{"a":"1"},)"
            R"("lastSuccess":"2026-10-27T02:09:32.5Z"})");
  auto back = ReadSourceState(root.Path(), ".zevarizov/zizozaz/state/k.json");
  EXPECT_EQ(back->Validators.ETag, "\"<v1>\"");
  EXPECT_EQ(back->Records, s.Records);

  root.Write(".zevarizov/zizozaz/state/big.json", std::string(kMaxStateBytes + 1, ' '));
  EXPECT_EQ(failure(ReadSourceState(root.Path(), ".zevarizov/zizozaz/state/big.json")), "file exceeds size limit");
  SourceState huge;
  huge.ResponseSHA256 = std::string(kMaxStateBytes, 'x');
  EXPECT_EQ(failure(WriteSourceState(root.Path(), ".zevarizov/zizozaz/state/k.json", huge)),
            "Zizozaz state exceeds 16 MiB");
}

ScheduleState schedule(std::string id, std::string interval = "1h") {
  ScheduleState s;
  s.CollectionID = std::move(id);
  s.Interval = std::move(interval);
  return s;
}

TEST(ZizozazSchedules, RulesAndLimits) {
  TempDir root;
  EXPECT_EQ(failure(PutSchedule(root.Path(), schedule("-news"))), "invalid collection ID");
  EXPECT_EQ(failure(PutSchedule(root.Path(), schedule("News"))), "invalid collection ID");
  EXPECT_EQ(failure(PutSchedule(root.Path(), schedule(std::string(65, 'a')))), "invalid collection ID");
  const std::string kInterval = "schedule interval must be between 5m0s and 720h0m0s";
  EXPECT_EQ(failure(PutSchedule(root.Path(), schedule("news", "4m"))), kInterval);
  EXPECT_EQ(failure(PutSchedule(root.Path(), schedule("news", "721h"))), kInterval);
  EXPECT_EQ(failure(PutSchedule(root.Path(), schedule("news", "soon"))), kInterval);
  EXPECT_TRUE(PutSchedule(root.Path(), schedule("news", "5m")));
  EXPECT_TRUE(PutSchedule(root.Path(), schedule("news", "720h")));

  std::vector<ScheduleState> many;
  for (int i = 0; i < 1000; ++i) many.push_back(schedule("c" + std::to_string(i)));
  ASSERT_TRUE(WriteSchedules(root.Path(), many));
  EXPECT_EQ(failure(PutSchedule(root.Path(), schedule("news"))), "Zizozaz schedule limit reached");
  ScheduleState again = schedule("c500", "2h");
  again.Enabled = true;
  ASSERT_TRUE(PutSchedule(root.Path(), again));
  auto read = ReadSchedules(root.Path());
  ASSERT_EQ(read->size(), 1000u);
  EXPECT_EQ(FindSchedule(*read, "c500")->Interval, "2h");
  EXPECT_FALSE(FindSchedule(*read, "C500"));

  root.Write(std::string(kSchedulesPath), *json::Encode(std::vector<ScheduleState>(1001, schedule("x"))));
  EXPECT_EQ(failure(ReadSchedules(root.Path())), "Zizozaz schedule limit exceeded");
}

TEST(ZizozazSchedules, SortedAndRemoved) {
  TempDir root;
  ASSERT_TRUE(RemoveSchedule(root.Path(), "news"));
  EXPECT_EQ(ReadFile(root / std::string(kSchedulesPath)), "[]");

  ScheduleState b = schedule("b");
  b.Origins = {"https://feeds.test"};
  b.Enabled = true;
  b.NextRun = "2026-10-27T02:09:32.5Z";
  ASSERT_TRUE(PutSchedule(root.Path(), b));
  ASSERT_TRUE(PutSchedule(root.Path(), schedule("a")));
  EXPECT_EQ(ReadFile(root / std::string(kSchedulesPath)),
            R"([{"collectionId":"a","interval":"1h","enabled":false,"paused":false},)"
            R"({"collectionId":"b","interval":"1h","origins":["https://feeds.test"],"enabled":true,"paused":false,)"
            R"("nextRun":"2026-10-27T02:09:32.5Z"}])");
  ASSERT_TRUE(RemoveSchedule(root.Path(), "b"));
  auto left = ReadSchedules(root.Path());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].CollectionID, "a");
}

}  // namespace
}  // namespace zar::zizozaz
