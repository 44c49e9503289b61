// The convert command in process: its words, checked before any project is looked up,
// real conversions and target listings in a project, and the engine's refusals passed
// on with exit code 1.
#include "cli/commands/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/json.h"
#include "cli/help.h"
#include "content_util.h"
#include "media/codecs.h"

namespace zar::cli {
namespace {

using testing::Exec;
using testing::Ran;

namespace fs = std::filesystem;

std::string PNG(int64_t w, int64_t h) {
  media::Image img;
  img.Width = w;
  img.Height = h;
  img.Stride = 4 * w;
  img.Pix.assign(static_cast<size_t>(4 * w * h), 0xff);
  return media::EncodePNG(img).value();
}

std::string HelpOf(std::string_view name) {
  std::ostringstream out;
  EXPECT_TRUE(printCommandHelp(out, name));
  return out.str();
}

TEST(ConvertWordsTest, FlagsValuesAndPositionals) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    bool targets, json;
    int64_t maxEdge, page, dpi;
    V positional;
  } cases[] = {
      {{"a.png", "--max-edge", "64", "b.webp", "--json"}, false, true, 64, 0, 0, {"a.png", "b.webp"}},
      {{"--page=2", "a.pdf", "--dpi", "+72", "b.png"}, false, false, 0, 2, 72, {"a.pdf", "b.png"}},
      // The last of a repeated flag counts; a value flag takes the next word as it is.
      {{"--max-edge=5", "a", "--max-edge", "9", "b"}, false, false, 9, 0, 0, {"a", "b"}},
      {{"--targets", "--page", "2", "--json", "a.png"}, true, true, 0, 2, 0, {"a.png"}},
      {{"--dpi", "9223372036854775807", "a", "b"}, false, false, 0, 0, 9223372036854775807, {"a", "b"}},
      // After "--" every word is a path, flags and help words included.
      {{"--json", "--", "-a.png", "--targets", "-h"}, false, true, 0, 0, 0, {"-a.png", "--targets", "-h"}},
  };
  for (const Case& c : cases) {
    auto p = parseConvert(c.args);
    ASSERT_TRUE(p) << c.args[0] << ": " << p.error().Message();
    EXPECT_EQ(p->targets, c.targets) << c.args[0];
    EXPECT_EQ(p->json, c.json) << c.args[0];
    EXPECT_EQ(p->maxEdge, c.maxEdge) << c.args[0];
    EXPECT_EQ(p->page, c.page) << c.args[0];
    EXPECT_EQ(p->dpi, c.dpi) << c.args[0];
    EXPECT_EQ(p->positional, c.positional) << c.args[0];
  }
}

TEST(ConvertWordsTest, RefusalsNeedNoProject) {
  testing::TempDir dir;
  testing::Chdir in(dir.Path());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"a.png", "b.png", "--max-edge=0"}, "zar: invalid --max-edge\n"},
      {{"a.png", "b.png", "--max-edge"}, "zar: --max-edge requires a value\n"},
      {{"--max-edge=", "a.png", "b.png"}, "zar: invalid --max-edge\n"},
      {{"--max-edge", "-3", "a.png", "b.png"}, "zar: invalid --max-edge\n"},
      {{"--page", "1.5", "a.pdf", "b.png"}, "zar: invalid --page\n"},
      {{"--page=x", "a.pdf", "b.png"}, "zar: invalid --page\n"},
      {{"a.pdf", "b.png", "--page"}, "zar: --page requires a value\n"},
      {{"--dpi", "9223372036854775808", "a", "b"}, "zar: invalid --dpi\n"},
      {{"--dpi=++5", "a", "b"}, "zar: invalid --dpi\n"},
      {{"a", "b", "--dpi"}, "zar: --dpi requires a value\n"},
      // The first error ends the reading.
      {{"-x", "--max-edge=0"}, "zar: unknown flag -x\n"},
      {{"a", "-", "b"}, "zar: unknown flag -\n"},
      {{"a", "b", "--max-edges=4"}, "zar: unknown flag --max-edges=4\n"},
      {{"--targets", "a.png", "b.png"}, "zar: usage: zar convert --targets SRC\n"},
      {{"--targets"}, "zar: usage: zar convert --targets SRC\n"},
      {{"a.png"}, "zar: usage: zar convert SRC DEST\n"},
      {{"a.png", "b.png", "c.png"}, "zar: usage: zar convert SRC DEST\n"},
      {{}, "zar: usage: zar convert SRC DEST\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> line = c.args;
    line.insert(line.begin(), "convert");
    Ran r = Exec(line);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  Ran none = Exec({"convert", "a.png", "b.jpg"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "zar: no project found (run zar init)\n");
}

TEST(ConvertWordsTest, HelpIsAnsweredEvenWhenSwitchedOff) {
  testing::TempDir dir;
  testing::MakeProject(dir.Path(), "[features]\nconvert = false\n");
  testing::WriteFile(dir.Path("a.png"), PNG(4, 4));
  testing::Chdir in(dir.Path());
  Ran off = Exec({"convert", "a.png", "b.png"});
  EXPECT_EQ(off.code, 2);
  EXPECT_EQ(off.err, "zar: convert is off ([features] convert = false)\n");
  Ran help = Exec({"convert", "a.png", "b.png", "-h"});
  EXPECT_EQ(help.code, 0) << help.err;
  EXPECT_EQ(help.out, HelpOf("convert"));
  EXPECT_FALSE(fs::exists(dir.Path("b.png")));
}

class ConvertCommandTest : public testing::ContentProjectTest {
 protected:
  void SetUp() override {
    ContentProjectTest::SetUp();
    testing::WriteFile(Path("a.png"), PNG(100, 50));
  }
};

TEST_F(ConvertCommandTest, MaxEdgeBoundsTheWrittenImage) {
  Ran r = Exec({"convert", "a.png", "s.webp", "--max-edge", "64", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto doc = json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(doc->Get("src")->AsString(), "a.png");
  EXPECT_EQ(doc->Get("path")->AsString(), "@home/s.webp");
  EXPECT_EQ(doc->Get("format")->AsString(), "webp");
  EXPECT_EQ(doc->Get("width")->AsInt64(), 64);
  EXPECT_EQ(doc->Get("height")->AsInt64(), 32);
  EXPECT_EQ(doc->Get("lossy")->AsBool(), true);
  EXPECT_EQ(doc->Get("size")->AsInt64(), static_cast<int64_t>(fs::file_size(Path("s.webp"))));
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.substr(0, 4), "{\n  ");
}

TEST_F(ConvertCommandTest, PlainOutputAndTheLossyNote) {
  Ran lossy = Exec({"convert", "a.png", "b.jpg"});
  EXPECT_EQ(lossy.code, 0) << lossy.err;
  EXPECT_EQ(lossy.out, "@home/b.jpg\n");
  EXPECT_EQ(lossy.err, "zar: lossy: recompressed, and transparency is laid on white\n");
  EXPECT_TRUE(fs::exists(Path("b.jpg")));

  // A source whose name starts with "-" is reachable after "--".
  testing::WriteFile(Path("-a.png"), PNG(3, 2));
  Ran dashed = Exec({"convert", "--", "-a.png", "c.bmp"});
  EXPECT_EQ(dashed.code, 0) << dashed.err;
  EXPECT_EQ(dashed.out, "@home/c.bmp\n");
  EXPECT_EQ(dashed.err, "");
}

TEST_F(ConvertCommandTest, PageAndDpiReachThePdfRenderer) {
  // Two pages of different sizes, so a page or resolution lost on the way shows.
  testing::WriteFile(Path("doc.ps"),
                     "%!PS\n<< /PageSize [100 200] >> setpagedevice showpage\n"
                     "<< /PageSize [300 100] >> setpagedevice showpage\n");
  ASSERT_EQ(std::system(("ps2pdf " + Path("doc.ps") + " " + Path("doc.pdf") + " >/dev/null 2>&1").c_str()), 0);
  Ran r = Exec({"convert", "doc.pdf", "p2.png", "--page", "2", "--dpi=144", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(doc->Get("width")->AsInt64(), 600);
  EXPECT_EQ(doc->Get("height")->AsInt64(), 200);
}

TEST_F(ConvertCommandTest, EngineRefusalsExitOne) {
  ASSERT_EQ(Exec({"convert", "a.png", "b.png"}).code, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"a.png", "a.png"}, "zar: destination already exists: a.png\n"},
      {{"a.png", "b.png"}, "zar: destination already exists: b.png\n"},
      {{"a.png", "a.mp3"}, "zar: convert: no route between these formats\n"},
      {{"missing.png", "m.jpg"}, "zar: file not found: missing.png\n"},
      {{"--", "-h", "h.jpg"}, "zar: file not found: -h\n"},
      {{"--targets", "missing.png"}, "zar: file not found: missing.png\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> line = c.args;
    line.insert(line.begin(), "convert");
    Ran r = Exec(line);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(Path("a.mp3")));
  EXPECT_FALSE(fs::exists(Path("h.jpg")));
}

TEST_F(ConvertCommandTest, TargetsAsTableAndJson) {
  Ran table = Exec({"convert", "--targets", "a.png"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_EQ(table.out.substr(0, table.out.find('\n') + 1), "FORMAT   EXT    QUALITY  NOTE\n");
  EXPECT_NE(table.out.find("\njpeg     jpg    lossy    recompressed, and transparency is laid on white\n"),
            std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("\npng      png    same     re-encoded; a bound resizes\n"), std::string::npos)
      << table.out;

  // The page is accepted and plays no part in a listing.
  Ran js = Exec({"convert", "--targets", "--page", "2", "--json", "a.png"});
  ASSERT_EQ(js.code, 0) << js.err;
  auto doc = json::Parse(js.out);
  ASSERT_TRUE(doc) << js.out;
  ASSERT_EQ(doc->Size(), static_cast<size_t>(std::count(table.out.begin(), table.out.end(), '\n') - 1));
  EXPECT_EQ((*doc)[0].Get("ext")->AsString().front(), '.');

  testing::WriteFile(Path("notes/plain.txt"), "x");
  Ran none = Exec({"convert", "--targets", "./notes//plain.txt"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "./notes//plain.txt converts to nothing.\n");
  EXPECT_EQ(Exec({"convert", "--targets", "notes/plain.txt", "--json"}).out, "[]\n");
}

}  // namespace
}  // namespace zar::cli
