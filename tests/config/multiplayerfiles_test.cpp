#include "config/multiplayerfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/fsutil.h"
#include "testutil.h"

namespace zar::config {
namespace {

class MultiplayerFilesTest : public testing::ProjectTest {
 protected:
  std::string Mp(const std::string& rel) const { return root_ + "/.zevarizov/multiplayer/" + rel; }
  static void Put(const std::string& path, const std::string& text) { zar::testing::WriteFile(path, text); }
  static std::string Get(const std::string& path) {
    auto t = base::ReadFileLimited(path, 1 << 20);
    return t ? *t : "<missing>";
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(MultiplayerFilesTest, BaselineRoundTripAndModes) {
  auto missing = LoadMultiplayerBaseline(root_, "home");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->Found);

  ASSERT_TRUE(SaveMultiplayerBaseline(root_, "home", 42, {{"b.txt", "h2"}, {"a.txt", "h1"}}).has_value());
  EXPECT_EQ(Get(Mp("baseline/home.json")), R"({"version":1,"cursor":42,"paths":{"a.txt":"h1","b.txt":"h2"}})");
  EXPECT_EQ(Mode(Mp("baseline/home.json")), 0600u);
  EXPECT_EQ(Mode(Mp("baseline")), 0700u);
  EXPECT_EQ(Mode(Mp("")), 0700u);
  auto got = LoadMultiplayerBaseline(root_, "home");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Found);
  EXPECT_EQ(got->Cursor, 42);
  EXPECT_EQ(got->Paths.size(), 2u);

  ASSERT_TRUE(RemoveMultiplayerBaseline(root_, "home").has_value());
  ASSERT_TRUE(RemoveMultiplayerBaseline(root_, "home").has_value());
  EXPECT_FALSE(base::Exists(Mp("baseline/home.json")));
}

TEST_F(MultiplayerFilesTest, BaselineReading) {
  Put(Mp("baseline/v.json"), R"({"version":1,"cursor":7,"paths":null})");
  auto got = LoadMultiplayerBaseline(root_, "v");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Found);
  EXPECT_EQ(got->Cursor, 7);
  EXPECT_TRUE(got->Paths.empty());

  Put(Mp("baseline/v.json"), R"({"version":2,"cursor":7})");
  got = LoadMultiplayerBaseline(root_, "v");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "multiplayer baseline has unsupported version 2");

  Put(Mp("baseline/v.json"), "{");
  EXPECT_FALSE(LoadMultiplayerBaseline(root_, "v").has_value());
}

TEST_F(MultiplayerFilesTest, QueueVersions) {
  std::string path = Mp("outbound/v.json");
  struct Case {
    const char* text;
    bool ok;
    std::string message;
  } cases[] = {
      {R"({"entries":[{"id":"c1","baseRevision":3,"authorPerson":"p","authorDevice":"d","operations":[]}]})", true, ""},
      {R"({"version":0,"entries":null})", true, ""},
      {R"({"version":2,"entries":[]})", false, "config: outbound queue " + path + ": unsupported version 2"},
      {R"({"version":-1})", false, "config: outbound queue " + path + ": unsupported version -1"},
  };
  for (const auto& c : cases) {
    Put(path, c.text);
    auto got = LoadOutboundQueue(root_, "v");
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (!c.ok && !got) {
      EXPECT_EQ(got.error().Message(), c.message);
    }
  }
  Put(path, "[");
  auto bad = LoadOutboundQueue(root_, "v");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::HasPrefix(bad.error().Message(), "config: outbound queue " + path + ": ")) << bad.error().Message();
  // A broken queue is never replaced by an append.
  EXPECT_FALSE(AppendOutboundQueue(root_, "v", "x", 0, "p", "d", {}).has_value());
  EXPECT_EQ(Get(path), "[");
}

TEST_F(MultiplayerFilesTest, AppendShiftAndEmptyQueue) {
  EXPECT_TRUE(SaveOutboundQueue(root_, "v", {}).has_value());
  auto none = ShiftOutboundQueue(root_, "v");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Found);

  std::vector<config::Operation> ops = {{.Op = "create", .Path = "a.txt", .Hash = "h"},
                                     {.Op = "rename", .Path = "n.txt", .From = "o.txt"}};
  ASSERT_TRUE(AppendOutboundQueue(root_, "v", "c1", 5, "person", "device", ops).has_value());
  ASSERT_TRUE(AppendOutboundQueue(root_, "v", "c2", 6, "person", "device", {}).has_value());
  EXPECT_EQ(Get(Mp("outbound/v.json")),
            R"({"version":1,"entries":[{"id":"c1","baseRevision":5,"authorPerson":"person","authorDevice":"device",)"
            R"("operations":[{"op":"create","path":"a.txt","hash":"h"},{"op":"rename","path":"n.txt","from":"o.txt"}]},)"
            R"({"id":"c2","baseRevision":6,"authorPerson":"person","authorDevice":"device","operations":[]}]})");
  EXPECT_EQ(Mode(Mp("outbound/v.json")), 0600u);

  auto first = ShiftOutboundQueue(root_, "v");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->Found);
  EXPECT_EQ(first->Changeset.ID, "c1");
  EXPECT_EQ(first->Changeset.Operations, ops);
  auto second = ShiftOutboundQueue(root_, "v");
  ASSERT_TRUE(second.has_value() && second->Found);
  EXPECT_EQ(second->Changeset.ID, "c2");
  EXPECT_FALSE(base::Exists(Mp("outbound/v.json")));
}

TEST_F(MultiplayerFilesTest, ConcurrentAppendsLoseNothing) {
  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(AppendOutboundQueue(root_, "v", std::to_string(t * 100 + i), 0, "p", "d", {}).has_value());
    });
  }
  threads.clear();
  auto all = LoadOutboundQueue(root_, "v");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), size_t{kThreads * kEach});
}

TEST_F(MultiplayerFilesTest, Snapshots) {
  std::string vol = tmp_ + "/vol";
  Put(vol + "/docs/a.txt", "alpha");
  std::string snap = OutboundSnapshotDir(root_, "v", "c1");

  ASSERT_TRUE(SaveOutboundSnapshots(root_, "v", "c1", vol,
                                    {{.Op = "delete", .Path = "docs/a.txt"}, {.Op = "rename", .Path = "b", .From = "a"}})
                  .has_value());
  EXPECT_FALSE(base::Exists(Mp("outbound-snapshots")));

  ASSERT_TRUE(SaveOutboundSnapshots(root_, "v", "c1", vol, {{.Op = "update", .Path = " /docs\\a.txt "}, {.Op = "create", .Path = "/"}})
                  .has_value());
  EXPECT_EQ(Get(snap + "/docs/a.txt"), "alpha");
  EXPECT_EQ(Mode(snap + "/docs/a.txt"), 0600u);
  EXPECT_EQ(Mode(snap + "/docs"), 0700u);
  EXPECT_EQ(Mode(snap), 0700u);

  EXPECT_FALSE(SaveOutboundSnapshots(root_, "v", "c2", vol, {{.Op = "create", .Path = "missing.txt"}}).has_value());

  ASSERT_TRUE(ClearOutboundSnapshots(root_, "v", "c1").has_value());
  EXPECT_FALSE(base::Exists(snap));
  EXPECT_TRUE(ClearOutboundSnapshots(root_, "v", "never").has_value());
}

TEST_F(MultiplayerFilesTest, StoredPathsCannotLeaveTheirFolder) {
  std::string vol = tmp_ + "/vol";
  Put(vol + "/a.txt", "a");
  Put(tmp_ + "/secret.txt", "s");
  for (const char* path : {"../secret.txt", "docs/../../secret.txt", "//etc/passwd", "a/..\\..\\x"}) {
    auto st = SaveOutboundSnapshots(root_, "v", "c", vol, {{.Op = "create", .Path = path}});
    EXPECT_FALSE(st.has_value()) << path;
  }
  EXPECT_FALSE(base::Exists(OutboundSnapshotDir(root_, "v", "secret.txt")));
  for (const char* name : {"", ".", "..", "../x", "a/b", "a\\b"}) {
    EXPECT_FALSE(SaveOutboundSnapshots(root_, "v", name, vol, {{.Op = "create", .Path = "a.txt"}}).has_value()) << name;
    EXPECT_FALSE(ClearOutboundSnapshots(root_, name, "c").has_value()) << name;
    EXPECT_FALSE(SaveMultiplayerBaseline(root_, name, 0, {}).has_value()) << name;
    EXPECT_FALSE(AppendOutboundQueue(root_, name, "c", 0, "p", "d", {}).has_value()) << name;
  }
}

}  // namespace
}  // namespace zar::config
