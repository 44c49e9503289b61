// References in the engine: inbound and broken references, reference repair and canvases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/fingerprint.h"
#include "app/errors.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "files/scan/scanner.h"
#include "project_fixture.h"
#include "app/canvas/project_canvases.h"
#include "app/index/file_index.h"
#include "app/refs/project_refs.h"

namespace zar::app::testing {
namespace {

const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

class RefsTest : public ProjectTest {
 protected:
  Engine& Scan() {
    Engine& e = engine_ ? *engine_ : Open();
    auto [totals, st] = e.Index().ScanVolumeWithOptions(Ctx(), "home");
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return e;
  }
  std::string Read(std::string_view rel) {
    return base::ReadFileLimited(base::Join(root_, rel), 1 << 20).value_or("<missing>");
  }
};

TEST_F(RefsTest, PathRulesOfTheQueries) {
  Engine& e = Open();
  // Before any index exists the link query answers an empty list, not an error.
  auto links = e.Refs().LinksReferencing(Ctx(), "x.txt");
  ASSERT_TRUE(links.has_value()) << links.error().Message();
  EXPECT_TRUE(links->empty());
  for (const char* bad : {"", "../x"}) {
    EXPECT_EQ(e.Refs().InboundRefs(Ctx(), bad).error().Message(), "path escapes project root") << bad;
    EXPECT_EQ(e.Refs().TypeRefs(Ctx(), "any", bad).error().Message(), "path escapes project root") << bad;
    EXPECT_EQ(e.Canvases().CanvasRefs(Ctx(), bad).error().Message(), "path escapes project root") << bad;
  }
}

TEST_F(RefsTest, InboundAndBrokenReferencesAcrossForms) {
  WriteFile(base::Join(root_, "pics", "p.jpg"), "jpeg");
  WriteFile(base::Join(root_, "docs", "a.article"),
            R"({"title":"A","blocks":[{"id":"b1","type":"file","file":"../pics/p.jpg"},)"
            R"({"id":"b2","type":"file","file":"@nowhere/x.jpg"}]})");
  WriteFile(base::Join(root_, "board.canvas"),
            R"({"nodes":[{"id":"n1","type":"file","file":"pics/p.jpg","x":0,"y":0,"width":10,"height":10}]})");
  Engine& e = Scan();
  for (const char* asked : {"pics/p.jpg", "@home/pics/p.jpg"}) {
    auto in = e.Refs().InboundRefs(Ctx(), asked);
    ASSERT_TRUE(in.has_value()) << in.error().Message();
    ASSERT_EQ(in->size(), 2u) << asked;
    EXPECT_EQ((*in)[0].Path, "@home/board.canvas");
    EXPECT_EQ((*in)[0].Location, "node:n1");
    EXPECT_EQ((*in)[1].Path, "@home/docs/a.article");
    EXPECT_EQ((*in)[1].Location, "block:b1");
  }
  auto broken = e.Refs().BrokenRefs(Ctx(), "");
  ASSERT_TRUE(broken.has_value()) << broken.error().Message();
  ASSERT_EQ(broken->size(), 1u);
  EXPECT_EQ((*broken)[0].State, "unknown_volume");
  EXPECT_TRUE(e.Refs().BrokenRefs(Ctx(), "pics")->empty());
  auto typed = e.Refs().BrokenTypeRefs(Ctx(), "article");
  ASSERT_TRUE(typed.has_value());
  ASSERT_EQ(typed->size(), 1u);
  EXPECT_EQ((*typed)[0].Reason, "unknown_volume");
  EXPECT_TRUE(e.Refs().BrokenTypeRefs(Ctx(), "note")->empty());
  auto backlinks = e.Refs().TypeRefs(Ctx(), "ignored", "pics/p.jpg");
  ASSERT_TRUE(backlinks.has_value());
  EXPECT_EQ(backlinks->size(), 1u);
}

TEST_F(RefsTest, RepairRewritesSortedKeepsNumbersAndRefusesARepeat) {
  WriteFile(base::Join(root_, "pics", "new.jpg"), "jpeg");
  WriteFile(base::Join(root_, "docs", "a.article"),
            R"({"title":"A","z":1.50,"big":123456789012345678901234567890,"blocks":[)"
            R"({"id":"b1","type":"file","file":"old.jpg"}],"html":"<b>&"})");
  Engine& e = Scan();
  auto version = e.Refs().ReferenceVersion(Ctx(), "docs/a.article");
  ASSERT_TRUE(version.has_value()) << version.error().Message();
  // The block's relative value resolves to docs/old.jpg, which the caller names in stored form.
  auto [res, st] = e.Refs().RepairRef(Ctx(), "docs/a.article", "block:b1", "@home/docs/old.jpg", "pics/new.jpg",
                                      *version);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(res.Path, "@home/docs/a.article");
  EXPECT_EQ(res.Previous.Reason, "superseded");
  EXPECT_EQ(Read("docs/a.article"),
            "{\n  \"big\": 123456789012345678901234567890,\n  \"blocks\": [\n    {\n      \"file\": "
            "\"@home/pics/new.jpg\",\n      \"id\": \"b1\",\n      \"type\": \"file\"\n    }\n  ],\n  \"html\": "
            "\"\\u003cb\\u003e\\u0026\",\n  \"title\": \"A\",\n  \"z\": 1.50\n}");
  auto again = e.Refs().RepairRef(Ctx(), "docs/a.article", "block:b1", "@home/docs/old.jpg", "pics/new.jpg", *version);
  EXPECT_TRUE(again.second.error().Is(ErrFileChanged)) << again.second.error().Message();

  std::string now = e.Refs().ReferenceVersion(Ctx(), "docs/a.article").value();
  std::vector<RepairRefChange> twice = {{"block:b1", "x", "pics/new.jpg"}, {"block:b1", "y", "pics/new.jpg"}};
  EXPECT_EQ(e.Refs().RepairRefs(Ctx(), "docs/a.article", now, twice).second.error().Message(), "invalid zar path");
  auto changed = e.Refs().RepairRef(Ctx(), "docs/a.article", "block:b1", "@home/other.jpg", "pics/new.jpg", now);
  EXPECT_EQ(changed.second.error().Message(), "reference target changed");
  EXPECT_EQ(e.Refs().ReferenceVersion(Ctx(), "pics").error().Message(), "not a regular file");
  EXPECT_EQ(e.Refs().ReferenceVersion(Ctx(), "").error().Message(), "the project root itself cannot be changed");
}

TEST(RepairPointer, Locations) {
  struct Case {
    std::string ext, doc, location, want;
  };
  const std::string refuse = "reference location is not a file path field";
  const std::vector<Case> cases = {
      {".canvas", R"({"nodes":[{"id":"a"},{"id":"b"}]})", "node:b", "/nodes/1/file"},
      {".canvas", R"({"nodes":[{"id":"a"}]})", "node:zz", refuse},
      {".sitetree", "{}", "/nodes/0/file", "/nodes/0/file"},
      {".sitetree", "{}", "/nodes/0/title", refuse},
      {".layout", "{}", "/assets/2/file", "/assets/2/file"},
      {".meta", R"({"subjects":[]})", "block:subject#3", "/subjects/3/path"},
      {".meta", R"({"items":[{"type":"note"},{"type":"quote"}]})", "block:quote-source", "/items/1/source"},
      {".meta", R"({"items":[{"id":"r"},{}]})", "block:item#1", "/items/1/ref/path"},
      {".event", R"({"a":[{"file":"x"}],"b":[{"file":"y"}]})", "block:file#0", refuse},
      {".event", R"({"a/b":[{"file":"x"}]})", "block:file#0", "/a~1b/0/file"},
      {".article", R"({"blocks":[{"type":"file"},{"id":"k"}]})", "block:#0", "/blocks/0/file"},
      {".event", R"({"place":"x"})", "block:place", "/place"},
      {".txt", "{}", "block:x", refuse},
  };
  for (const Case& c : cases) {
    auto got = repairPointer(c.doc, c.ext, c.location);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.ext << " " << c.location;
  }
}

TEST_F(RefsTest, RepairOfATypedFieldAndOfMissingSubjects) {
  WriteFile(base::Join(root_, "places", "here.location"), R"({"title":"Here"})");
  WriteFile(base::Join(root_, "places", "there.location"), R"({"title":"There"})");
  WriteFile(base::Join(root_, "trip.event"),
            R"({"title":"T","when":[{"start":"2026-09-07T09:00:00Z","end":"2026-09-07T10:00:00Z"}],)"
            R"("place":"places/here.location"})");
  WriteFile(base::Join(root_, "x.meta"), R"({"title":"M","subjects":[{"kind":"file","path":"a"}]})");
  Engine& e = Scan();
  std::string v = e.Refs().ReferenceVersion(Ctx(), "trip.event").value();
  auto [res, st] = e.Refs().RepairRef(Ctx(), "trip.event", "block:place", "places/here.location",
                                      "places/there.location", v);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_NE(Read("trip.event").find("\"place\": \"@home/places/there.location\""), std::string::npos);
  std::string mv = e.Refs().ReferenceVersion(Ctx(), "x.meta").value();
  auto missing = e.Refs().RepairRef(Ctx(), "x.meta", "block:subject#3", "a", "places/there.location", mv);
  EXPECT_EQ(missing.second.error().Message(), "reference location is not a file path field");
}

TEST_F(RefsTest, CanvasViewsAndList) {
  WriteFile(base::Join(root_, "pics", "p.jpg"), "jpeg");
  WriteFile(base::Join(root_, "board.canvas"),
            R"({"nodes":[{"id":"e","type":"file","file":"../../y","x":0,"y":0,"width":1,"height":1},)"
            R"({"id":"up","type":"file","file":"../x","x":0,"y":0,"width":1,"height":1},)"
            R"({"id":"p","type":"file","file":"pics/p.jpg","x":0,"y":0,"width":1,"height":1},)"
            R"({"id":"late","type":"file","file":"late.txt","x":0,"y":0,"width":1,"height":1},)"
            R"({"id":"gone","type":"file","file":"@nowhere/g.png","x":0,"y":0,"width":1,"height":1}]})");
  WriteFile(base::Join(root_, "bad.canvas"), "not json");
  Engine& e = Scan();
  WriteFile(base::Join(root_, "late.txt"), "12345");
  auto view = e.Canvases().Canvas(Ctx(), "board.canvas");
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  ASSERT_EQ(view->Nodes.size(), 5u);
  EXPECT_FALSE(view->Nodes[0].Target.has_value());
  EXPECT_FALSE(view->Nodes[1].Target.has_value());
  EXPECT_EQ(json::Encode(*view->Nodes[2].Target).value(),
            R"({"path":"@home/pics/p.jpg","exists":true,"kind":"text","mime":"text/plain","name":"p.jpg","size":4})");
  EXPECT_EQ(json::Encode(*view->Nodes[3].Target).value(),
            R"({"path":"@home/late.txt","exists":true,"name":"late.txt","size":5})");
  EXPECT_FALSE(view->Nodes[4].Target->Exists);

  auto list = e.Canvases().Canvases(Ctx(), {});
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "bad.canvas");
  EXPECT_EQ((*list)[0].Nodes, 0);
  EXPECT_EQ((*list)[1].Nodes, 5);
  auto broken = e.Canvases().BrokenCanvasRefs(Ctx());
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ((*list)[1].Broken, static_cast<int64_t>(broken->size()));
  EXPECT_TRUE(e.Canvases().Canvases(Ctx(), {"home"})->empty());
  EXPECT_EQ(e.Canvases().Canvas(Ctx(), "bad.canvas").error().Message(), "could not read canvas");
  EXPECT_EQ(e.Canvases().CanvasRefs(Ctx(), "pics/p.jpg")->size(), 1u);
}

}  // namespace
}  // namespace zar::app::testing
