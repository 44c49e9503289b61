// Managed links in the engine: chain states (cycles, the depth limit, kinds, volumes,
// size and version), resolving, creating, retargeting with the kept definition, and
// the link rows following their targets through trash and restore.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/engine.h"
#include "app/core/core.h"
#include "app/errors.h"
#include "app/events/hub.h"
#include "app/links/project_links.h"
#include "app/refs/project_refs.h"
#include "app/trash/project_trash.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "files/docs/linkformat.h"
#include "files/index/errors.h"
#include "files/index/store.h"
#include "files/scan/scanner.h"
#include "project_fixture.h"
#include "trash/store.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

using testing::Bg;

using testing::LinkBytes;

// A link file of exactly n bytes pointing at target (padded with an extra member).
std::string LinkOfSize(std::string_view target, size_t n) {
  std::string head = "ZAR-LINK/1\n{\"pad\":\"";
  std::string tail = "\",\"target\":\"" + std::string(target) + "\",\"targetKind\":\"file\"}";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

class LinksTest : public ProjectTest {
 protected:
  std::string Home(std::string_view rel) const { return base::Join(root_, rel); }
  std::string State(std::string_view link) {
    auto r = engine_->Links().ResolveLink(Bg(), link);
    if (!r) return "error: " + r.error().Message();
    return r->State;
  }
  std::optional<files::LinkIndex> IndexedLink(std::string_view path) {
    auto lk = engine_->lock();
    auto st = engine_->core().ensureStore(false);
    if (!st || !*st) return std::nullopt;
    auto r = (*st)->GetVolume("home", path);
    if (!r || !*r) return std::nullopt;
    return (*r)->Link;
  }
};

TEST_F(LinksTest, ChainStates) {
  WriteFile(Home("t.txt"), "t");
  ASSERT_TRUE(base::MkdirAll(Home("dir")).has_value());
  WriteFile(Home("self.lnk"), LinkBytes("@home/self.lnk"));
  WriteFile(Home("ping.lnk"), LinkBytes("@home/pong.lnk"));
  WriteFile(Home("pong.lnk"), LinkBytes("@home/ping.lnk"));
  // c0 -> c1 -> ... -> c15 -> t.txt: sixteen targets examined, the last a file.
  for (int i = 0; i < 16; ++i) {
    std::string next = i == 15 ? "@home/t.txt" : "@home/c" + std::to_string(i + 1) + ".lnk";
    WriteFile(Home("c" + std::to_string(i) + ".lnk"), LinkBytes(next));
  }
  // One link more in front: the sixteenth examined target is again a link.
  WriteFile(Home("over.lnk"), LinkBytes("@home/c0.lnk"));
  WriteFile(Home("file-is-dir.lnk"), LinkBytes("@home/dir"));
  WriteFile(Home("dir-is-file.lnk"), LinkBytes("@home/t.txt", "directory"));
  WriteFile(Home("gone.lnk"), LinkBytes("@home/nothing.txt"));
  WriteFile(Home("undeclared.lnk"), LinkBytes("@nowhere/x"));
  WriteFile(Home("offline.lnk"), LinkBytes("@off/x"));
  WriteFile(Home("exact.lnk"), LinkOfSize("@home/t.txt", 4096));
  WriteFile(Home("over-size.lnk"), LinkOfSize("@home/t.txt", 4097));
  WriteFile(Home("v2.lnk"), LinkBytes("@home/t.txt", "file", 2));
  std::string off = Outside("off");
  AddVolume("off", off);
  Engine& e = OpenScanned({"home", "off"});
  ASSERT_TRUE(base::RemoveAll(off).has_value());

  struct Case {
    const char* link;
    const char* state;
  };
  for (const Case& c : std::vector<Case>{
           {"self.lnk", "cycle"},
           {"ping.lnk", "cycle"},
           {"pong.lnk", "cycle"},
           {"c0.lnk", "ok"},
           {"over.lnk", "cycle"},
           {"file-is-dir.lnk", "missing"},
           {"dir-is-file.lnk", "missing"},
           {"gone.lnk", "missing"},
           {"undeclared.lnk", "unknown_volume"},
           {"offline.lnk", "volume_offline"},
           {"exact.lnk", "ok"},
           {"over-size.lnk", "invalid"},
           {"v2.lnk", "unsupported"},
       }) {
    EXPECT_EQ(State(c.link), c.state) << c.link;
  }
  auto ok = e.Links().ResolveLink(Bg(), "c0.lnk");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Path, "@home/c0.lnk");
  EXPECT_EQ(ok->Target, "@home/c1.lnk");
  EXPECT_EQ(ok->Resolved, "@home/t.txt");
  auto invalid = e.Links().ResolveLink(Bg(), "over-size.lnk");
  ASSERT_TRUE(invalid.has_value());
  EXPECT_EQ(invalid->Target, "");

  EXPECT_EQ(State("t.txt"), "error: not a link");
  EXPECT_EQ(State("dir"), "error: is a directory");
  EXPECT_EQ(State("nothing.lnk"), "error: file not found");
}

TEST_F(LinksTest, CreateChecksEveryPairFirstAndFlattensLinkTargets) {
  WriteFile(Home("t.txt"), "t");
  WriteFile(Home("via.lnk"), LinkBytes("@home/t.txt"));
  WriteFile(Home("dead.lnk"), LinkBytes("@home/gone.txt"));
  WriteFile(Home("a/b.lnk"), "taken");
  Engine& e = OpenScanned();
  auto sub = e.Events().Subscribe();

  struct Case {
    std::vector<LinkPair> pairs;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{{"t.txt", "n1.lnk"}, {"t.txt", "n1.lnk"}}, "destination already exists: n1.lnk"},
           {{{"t.txt", "n1.lnk"}, {"t.txt", "a/b.lnk"}}, "destination already exists: @home/a/b.lnk"},
           {{{"dead.lnk", "n1.lnk"}}, "file not found"},
           {{{"t.txt", ""}}, "the project root itself cannot be changed"},
       }) {
    auto out = e.Links().CreateLinks(Bg(), c.pairs);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), c.message);
    EXPECT_FALSE(base::Exists(Home("n1.lnk")));
  }
  EXPECT_FALSE(sub.Events->TryReceive().has_value());

  auto made = e.Links().CreateLinks(Bg(), {{"via.lnk", "n1.lnk"}, {"@home/a", "n2.lnk"}});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(*made, (std::vector<std::string>{"@home/n1.lnk", "@home/n2.lnk"}));
  auto def = files::ParseLink(zar::testing::ReadFile(Home("n1.lnk")));
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->Target, "@home/t.txt");
  EXPECT_EQ(def->TargetKind, "file");
  auto row = IndexedLink("@home/n2.lnk");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->TargetKind, "directory");
  EXPECT_EQ(row->State, "ok");
  auto ev = sub.Events->TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Reason, "link");
}

TEST_F(LinksTest, RetargetKeepsThePreviousDefinitionOnce) {
  WriteFile(Home("t.txt"), "t");
  WriteFile(Home("u.txt"), "u");
  const std::string before = LinkBytes("@home/t.txt");
  WriteFile(Home("l.lnk"), before);
  WriteFile(Home("v2.lnk"), LinkBytes("@home/t.txt", "file", 2));
  Engine& e = OpenScanned();

  ASSERT_TRUE(e.Links().RetargetLink(Bg(), "l.lnk", "u.txt").has_value());
  auto def = files::ParseLink(zar::testing::ReadFile(Home("l.lnk")));
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->Target, "@home/u.txt");
  auto items = e.Trash().TrashList(Bg());
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Reason, "superseded");
  EXPECT_EQ((*items)[0].Original, "@home/l.lnk");
  EXPECT_EQ(zar::testing::ReadFile(trash::PayloadPath(root_, (*items)[0].ID)), before);
  auto row = IndexedLink("@home/l.lnk");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Target, "@home/u.txt");

  ASSERT_TRUE(e.Links().RetargetLink(Bg(), "l.lnk", "u.txt").has_value());
  EXPECT_EQ(e.Trash().TrashList(Bg())->size(), 2u);

  auto v2 = e.Links().RetargetLink(Bg(), "v2.lnk", "u.txt");
  ASSERT_FALSE(v2.has_value());
  EXPECT_TRUE(v2.error().Is(files::ErrUnsupportedLink));
  auto text = e.Links().RetargetLink(Bg(), "t.txt", "u.txt");
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().Is(ErrNotALink));
}

TEST_F(LinksTest, LinkRowsFollowTheirTargetsInAnyVolume) {
  std::string media = Outside("media");
  WriteFile(base::Join(media, "x.jpg"), "x");
  WriteFile(Home("t.txt"), "t");
  WriteFile(Home("home.lnk"), LinkBytes("@home/t.txt"));
  WriteFile(Home("media.lnk"), LinkBytes("@media/x.jpg"));
  AddVolume("media", media);
  Engine& e = OpenScanned({"home", "media"});
  ASSERT_EQ(IndexedLink("@home/media.lnk")->State, "ok");

  for (const char* target : {"t.txt", "@media/x.jpg"}) {
    auto [items, st] = e.Trash().Trash(Bg(), {target});
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  EXPECT_EQ(IndexedLink("@home/home.lnk")->State, "missing");
  EXPECT_EQ(IndexedLink("@home/media.lnk")->State, "missing");
  auto broken = e.Links().CheckLinks(Bg(), "");
  ASSERT_TRUE(broken.has_value()) << broken.error().Message();
  ASSERT_EQ(broken->size(), 2u);
  EXPECT_EQ((*broken)[0].Path, "@home/home.lnk");
  EXPECT_EQ((*broken)[0].State, "missing");

  auto items = e.Trash().TrashList(Bg());
  ASSERT_TRUE(items.has_value());
  std::vector<std::string> ids;
  for (const auto& it : *items) ids.push_back(it.ID);
  auto [back, rst] = e.Trash().Restore(Bg(), ids);
  ASSERT_TRUE(rst.has_value()) << rst.error().Message();
  EXPECT_EQ(IndexedLink("@home/media.lnk")->State, "ok");
  auto none = e.Links().CheckLinks(Bg(), "");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(LinksTest, CheckLinksReadsAVolumeWithAnIndexOfItsOwn) {
  std::string big = Outside("big");
  WriteFile(base::Join(big, "gone.lnk"), LinkBytes("@big/nothing.txt"));
  WriteFile(Home("home.lnk"), LinkBytes("@home/nothing.txt"));
  AddVolume("big", big, "sharded");
  Engine& e = OpenScanned({"home", "big"});

  auto refs = e.Refs().BrokenRefs(Bg(), "");
  ASSERT_TRUE(refs.has_value()) << refs.error().Message();
  ASSERT_EQ(refs->size(), 2u);
  auto broken = e.Links().CheckLinks(Bg(), "");
  ASSERT_TRUE(broken.has_value()) << broken.error().Message();
  ASSERT_EQ(broken->size(), 2u);
  EXPECT_EQ((*broken)[0].Path, "@big/gone.lnk");
  EXPECT_EQ((*broken)[0].State, "missing");
  EXPECT_EQ((*broken)[1].Path, "@home/home.lnk");
  auto scoped = e.Links().CheckLinks(Bg(), "@big");
  ASSERT_TRUE(scoped.has_value()) << scoped.error().Message();
  ASSERT_EQ(scoped->size(), 1u);
  EXPECT_EQ((*scoped)[0].Path, "@big/gone.lnk");
}

}  // namespace
}  // namespace zar::app
