// The canvas command in process: word errors before the project, the list, check and
// show of real canvases, and the first-line rule the type command shares.
#include "cli/commands/canvas.h"

#include <gtest/gtest.h>

#include "content_util.h"

namespace zar::cli {
namespace {

using testing::ContentProjectTest;
using testing::Exec;
using testing::Ran;

TEST(CanvasWordsTest, UsageErrorsNeedNoProject) {
  testing::TempDir dir;
  testing::Chdir in(dir.Path());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"canvas"}, "zar: usage: zar canvas list|check|show PATH\n"},
      {{"canvas", "--json"}, "zar: usage: zar canvas list|check|show PATH\n"},
      {{"canvas", "draw"}, "zar: unknown canvas command \"draw\"\n"},
      {{"canvas", "List"}, "zar: unknown canvas command \"List\"\n"},
      {{"canvas", "list", "-v"}, "zar: unknown flag -v\n"},
  };
  for (const Case& c : cases) {
    Ran r = Exec(c.args);
    EXPECT_EQ(r.code, 2) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  // The count of show's words is checked once the project is open.
  Ran show = Exec({"canvas", "show"});
  EXPECT_EQ(show.code, 1);
  EXPECT_EQ(show.err, "zar: no project found (run zar init)\n");
}

TEST(CanvasWordsTest, FirstLine) {
  const std::string ell = "\xE2\x80\xA6";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"one\ntwo", "one"},
      {"one\r\ntwo", "one"},
      {"a\rb", "a\rb"},
      {std::string(48, 'x'), std::string(48, 'x')},
      {std::string(49, 'x'), std::string(47, 'x') + ell},
      {std::string(48, 'x') + "\nmore", std::string(48, 'x')},
      // Bytes are counted, and the cut may fall inside a character.
      {std::string(46, 'x') + "\xC3\xA9\xC3\xA9", std::string(46, 'x') + "\xC3" + ell},
  };
  for (const Case& c : cases) EXPECT_EQ(firstLine(c.in), c.want) << c.in;
}

class CanvasCommandTest : public ContentProjectTest {};

TEST_F(CanvasCommandTest, ListCheckAndShow) {
  EXPECT_EQ(Exec({"canvas", "list"}).out, "No canvases.\n");
  Ran clean = Exec({"canvas", "check"});
  EXPECT_EQ(clean.code, 0);
  EXPECT_EQ(clean.out, "No broken canvas references.\n");
  EXPECT_EQ(Exec({"canvas", "check", "--json"}).out, "[]\n");

  testing::WriteFile(Path("here.txt"), "x");
  testing::WriteFile(Path("empty.canvas"), "{}");
  testing::WriteFile(Path("bad.canvas"), "{not json");
  const std::string text48(48, 't'), text49(49, 'u');
  const std::string t1 = R"({"id":"t1","type":"text","text":")" + text48 + R"(","x":0,"y":0,"width":10,"height":20})";
  const std::string t2 =
      R"({"id":"t2","type":"text","text":")" + text49 + R"(\nrest","x":-5,"y":7,"width":1,"height":2})";
  testing::WriteFile(Path("b.canvas"),
                     R"({"nodes":[)" + t1 + "," + t2 +
                         R"(,{"id":"f1","type":"file","file":"here.txt","x":0,"y":0,"width":1,"height":1},)"
                         R"({"id":"f2","type":"file","file":"gone.txt","x":0,"y":0,"width":1,"height":1},)"
                         R"({"id":"l1","type":"link","url":"https://example.org/","x":0,"y":0,"width":1,"height":1},)"
                         R"({"id":"g1","type":"group","label":"Box","x":0,"y":0,"width":1,"height":1},)"
                         R"({"id":"g2","type":"group","x":0,"y":0,"width":1,"height":1}],)"
                         R"("edges":[{"id":"e1","fromNode":"t1","toNode":"f1","label":"see"},)"
                         R"({"id":"e2","fromNode":"f1","toNode":"g1"}]})");
  // The first list indexed the project; later files reach the index with a scan.
  ASSERT_EQ(Exec({"scan"}).code, 0);

  Ran show = Exec({"canvas", "show", "./b.canvas"});
  ASSERT_EQ(show.code, 0) << show.err;
  EXPECT_EQ(show.out,
            "./b.canvas  7 nodes  2 edges\n"
            "  t1               text   0,0 10x20  " +
                text48 +
                "\n"
                "  t2               text   -5,7 1x2  " +
                std::string(47, 'u') +
                "\xE2\x80\xA6\n"
                "  f1               file   0,0 1x1  here.txt\n"
                "  f2               file   0,0 1x1  gone.txt  missing\n"
                "  l1               link   0,0 1x1  https://example.org/\n"
                "  g1               group  0,0 1x1  Box\n"
                "  g2               group  0,0 1x1\n"
                "  e1               t1 -> f1  see\n"
                "  e2               f1 -> g1\n");
  Ran empty = Exec({"canvas", "show", "empty.canvas"});
  EXPECT_EQ(empty.out, "empty.canvas  0 nodes  0 edges\n");
  EXPECT_EQ(Exec({"canvas", "show", "empty.canvas", "--json"}).out, "{}\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"canvas", "show"}, {"canvas", "show", "a", "b"}}) {
    Ran r = Exec(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "zar: usage: zar canvas show PATH\n");
  }
  Ran missing = Exec({"canvas", "show", "nope.canvas"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "zar: file not found: nope.canvas\n");

  Ran check = Exec({"canvas", "check"});
  EXPECT_EQ(check.code, 1) << check.err;
  EXPECT_EQ(check.out,
            "CANVAS                   NODE             REASON              TARGET\n"
            "@home/b.canvas           f2               missing_file        @home/gone.txt\n");
  EXPECT_EQ(Exec({"canvas", "check", "--json"}).code, 1);

  // A canvas that cannot be read is listed all the same, with no nodes or edges.
  Ran list = Exec({"canvas", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out,
            "NODES    EDGES    BROKEN    PATH\n"
            "7        2        1         @home/b.canvas\n"
            "0        0        0         @home/bad.canvas\n"
            "0        0        0         @home/empty.canvas\n");
}

}  // namespace
}  // namespace zar::cli
