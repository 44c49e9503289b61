#include "files/docs/canvas.h"

#include <gtest/gtest.h>

#include "../fixtures/docs/golden.h"
#include "tempdir.h"

namespace zar::files {
namespace {

using testing::ExpectGolden;
using testing::ReadDocFixture;
using testing::TempDirTest;

std::string encode(const Canvas& c) {
  auto text = json::Encode(c);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

TEST(CanvasTest, StarterParses) {
  EXPECT_EQ(DefaultCanvas().size(), 433u);
  auto c = ParseCanvas(DefaultCanvas());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(canvasIndexText(*c),
            "Getting started\nThis canvas is a view of the project.\n\nAdd notes, drop files onto it, or draw "
            "connections.\n");
  EXPECT_TRUE(c->Edges && c->Edges->empty());
}

TEST(CanvasTest, EdgeDocumentNormalisesToGolden) {
  auto c = ParseCanvas(ReadDocFixture("edge.canvas"));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  std::vector<std::string> ids;
  for (const CanvasEdge& e : *c->Edges) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"e2", "e1", "e4", "e3", "e5"}));
  EXPECT_EQ((*c->Edges)[0].FromNode, "a");
  EXPECT_EQ((*c->Edges)[0].ToNode, "b");
  EXPECT_EQ((*c->Edges)[2].Extra.count("to"), 1u);  // toNode was set: the older key stays
  EXPECT_EQ((*c->Nodes)[0].Extra.count("Type"), 0u);  // it fills the type, once
  ExpectGolden("edge.canvas.golden", encode(*c) + "\n");
  auto again = ParseCanvas(encode(*c));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(encode(*again), encode(*c));
  EXPECT_EQ(canvasIndexText(*c), "Hello\nhttps://example.org/?a=1&b=2\nIdeas\nleads to\n");
  EXPECT_EQ(canvasFileRefs(*c), (std::vector<CanvasRef>{{"b", "@home/notes/b.md"}}));
  auto view = json::Encode(View(*c));
  ASSERT_TRUE(view.has_value());
  ExpectGolden("edge.canvas.view.golden", *view + "\n");
}

TEST(CanvasTest, ParseCases) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},
      {"", false},
      {"[]", false},
      {R"({"nodes":null,"edges":null})", true},
      {R"({"nodes":[{"id":"a","type":"text","text":"t","x":10.5}]})", false},
      {R"({"nodes":[{"id":"a","type":"text","text":"t","x":1e2}]})", false},
      {R"({"nodes":[{"id":"a","type":"text","text":"t","y":"1"}]})", false},
      {R"({"nodes":[{"id":"a","type":"text","text":"t","width":99999999999999999999}]})", false},
      {R"({"nodes":[{"id":"a","type":"text","text":"t","width":-3}]})", true},
      {R"({"nodes":[{"id":"a","type":"text"}]})", false},
      {R"({"nodes":[{"id":"a","type":"Text","text":"t"}]})", false},
      {R"({"nodes":[{"id":"a","type":"file","file":"C:\\x"}]})", true},
      {R"({"nodes":[{"id":"a","type":"link"}]})", false},
      {R"({"nodes":[{"id":"a","type":"group"}]})", true},
      {R"({"nodes":[{"id":"a","type":"group","subpath":"page"}]})", false},
      {R"({"nodes":[{"id":"a","type":"group","subpath":"#page"}]})", true},
      {R"({"nodes":[{"id":"a","type":"group","backgroundStyle":"tile"}]})", false},
      {R"({"nodes":[{"id":"a","type":"group"},{"id":"a","type":"group"}]})", false},
      {R"({"nodes":[{"type":"group"}]})", false},
      {R"({"nodes":[{"id":"a","TYPE":"group"}]})", true},  // keys fill fields ignoring case
      {R"({"nodes":[{"id":"a","type":"group"}],"edges":[{"fromNode":"a","toNode":"a"}]})", true},
      {R"({"nodes":[{"id":"a","type":"group"}],"edges":[{"fromNode":"a","toNode":"b"}]})", false},
      {R"({"nodes":[{"id":"a","type":"group"}],"edges":[{"from":1,"toNode":"a"}]})", false},
      {R"({"nodes":[{"id":"a","type":"group"}],"edges":[{"id":"x","fromNode":"a","toNode":"a"},
          {"id":"x","fromNode":"a","toNode":"a"}]})", false},
      {R"({"nodes":[{"id":"a","type":"group"}],"edges":[{"fromNode":"a","toNode":"a","fromSide":"up"}]})", false},
      {R"({"nodes":[{"id":"a","type":"group"}],"edges":[{"fromNode":"a","toNode":"a","toEnd":"dot"}]})", false},
      {R"({"Nodes":[{"id":"a","type":"bogus"}]})", true},  // an unknown key: no nodes at all
      {R"({"nodes":[{"id":"a","type":"group"}],"edges":[)", false},
      {R"({"nodes":{"id":"a"}})", false},
  };
  for (const Case& c : cases) {
    auto r = ParseCanvas(c.json);
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrReadCanvas)) << c.json;
    }
  }
}

TEST(CanvasTest, UnknownKeysKeepTheirPlaceInByteOrder) {
  auto c = ParseCanvas(R"({"nodes":[],"grid":{"b":1,"a":2},"edges":[]})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(encode(*c), R"({"edges":[],"grid":{"b":1,"a":2},"nodes":[]})");
  auto n = ParseCanvas(R"({"nodes":[{"type":"group","Type":"group","Zeta":1,"id":"a"}]})");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(encode(*n), R"({"nodes":[{"Zeta":1,"height":0,"id":"a","type":"group","width":0,"x":0,"y":0}]})");
}

TEST(CanvasTest, FileTargets) {
  struct Case {
    const char* value;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"notes/a.md", "@home/notes/a.md"}, {"./notes/a.md", "@home/notes/a.md"}, {"/notes/a.md", "@home/notes/a.md"},
      {"notes\\a.md", "@home/notes/a.md"}, {" @media/clip.mp4 ", "@media/clip.mp4"}, {"@media", "@media"},
      {"../a.md", std::nullopt},          {"//a.md", std::nullopt},             {"C:\\a.md", std::nullopt},
      {"https://x.org/a", std::nullopt},  {"  ", std::nullopt},                 {"@", std::nullopt},
      {"@home/../x", std::nullopt},       {".", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CanvasFileTarget(c.value), c.want) << c.value;
}

class CanvasInspectorTest : public TempDirTest {
 protected:
  FileContext Context(const std::string& rel, std::optional<std::string> text = std::nullopt) {
    FileContext ctx;
    ctx.Root = dir_;
    ctx.RelPath = rel;
    ctx.AbsPath = Path(rel);
    if (auto info = base::Lstat(ctx.AbsPath)) ctx.Info = *info;
    ctx.Text = std::move(text);
    return ctx;
  }
};

TEST_F(CanvasInspectorTest, IndexTextReferencesAndLimits) {
  CanvasInspector in;
  std::string doc = R"({"nodes":[{"id":"t","type":"text","text":"Hi"},{"id":"f","type":"file","file":"a.md"},
      {"id":"g","type":"file","file":"a.md"},{"id":"u","type":"file","file":"http://x"}]})";
  Write("c.canvas", doc);
  auto ctx = Context("c.canvas");
  ASSERT_TRUE(in.Supports(ctx));
  Record rec;
  rec.Size = static_cast<int64_t>(doc.size());
  ASSERT_TRUE(in.Inspect(ctx, rec).has_value());
  EXPECT_EQ(ctx.Text, "Hi\n");
  EXPECT_TRUE(rec.CanvasRefsOK);
  EXPECT_EQ(rec.CanvasRefs, (std::vector<CanvasRef>{{"f", "@home/a.md"}, {"g", "@home/a.md"}}));

  // 600 KiB: indexed from the text the scan holds, not without it.
  std::string big = R"({"nodes":[{"id":"t","type":"text","text":"Big"}]})" + std::string(600 * 1024, ' ');
  Write("big.canvas", big);
  Record brec;
  brec.Size = static_cast<int64_t>(big.size());
  auto held = Context("big.canvas", big);
  ASSERT_TRUE(in.Inspect(held, brec).has_value());
  EXPECT_EQ(held.Text, "Big\n");
  auto bare = Context("big.canvas");
  ASSERT_TRUE(in.Inspect(bare, brec).has_value());
  EXPECT_FALSE(bare.Text.has_value());
  EXPECT_TRUE(brec.CanvasRefs.empty());

  Write("bad.canvas", "[]");
  auto bad = Context("bad.canvas", "[]");
  Record rbad;
  rbad.Size = 2;
  ASSERT_TRUE(in.Inspect(bad, rbad).has_value());
  EXPECT_EQ(bad.Text, "");
  EXPECT_TRUE(rbad.CanvasRefsOK);

  Write("l.canvas", "ZAR-LINK/1\n{}");
  auto link = Context("l.canvas");
  EXPECT_FALSE(in.Supports(link));
  auto other = Context("c.md");
  EXPECT_FALSE(in.Supports(other));
}

}  // namespace
}  // namespace zar::files
