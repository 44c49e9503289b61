// The llms.txt guide: the about excerpt, the file index order and limit, and the whole
// text of a small project in both sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/engine.h"
#include "app/llms/project_llms.h"
#include "app/types/project_types.h"
#include "base/pathutil.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::Bg;
using testing::ProjectTest;

const std::string kEll = "\xE2\x80\xA6";

TEST(LlmsBlurbTest, CutsAtTheLimitOrAtALateLineFeed) {
  const std::string a800(800, 'a');
  std::string late(1000, 'b');
  late[600] = '\n';
  late[599] = ' ';
  std::string early(1000, 'c');
  early[300] = '\n';
  std::string spaced = std::string(798, 'd') + "  " + std::string(200, 'd');
  struct Case {
    std::string name, about;
    bool full;
    std::string want;
  } cases[] = {
      {"blank", " \n\t ", false, ""},
      {"exactly 800 whole", a800, false, a800},
      {"801 cut", a800 + "z", false, a800 + kEll},
      {"trailing space at the cut dropped", spaced, false, std::string(798, 'd') + kEll},
      {"late line feed ends a whole line", late, false, std::string(599, 'b') + "\n" + kEll},
      {"early line feed ignored", early, false, early.substr(0, 800) + kEll},
      {"crlf counts once", std::string(798, 'e') + "\r\nf", false, std::string(798, 'e') + "\nf"},
      {"code points, not bytes", std::string(800 * 2, '\0'), false, ""},  // filled below
      {"full keeps 4000", std::string(4000, 'g'), true, std::string(4000, 'g')},
      {"surrounding space trimmed", "  hello \n", false, "hello"},
  };
  std::string e800;
  for (int i = 0; i < 800; ++i) e800 += "\xC3\xA9";
  cases[7].about = e800;
  cases[7].want = e800;
  for (const auto& c : cases) EXPECT_EQ(llmsBlurb(c.about, c.full), c.want) << c.name;
  EXPECT_EQ(llmsBlurb(e800 + "x", false), e800 + kEll);
}

TEST(LlmsFileIndexTest, TypedFirstCaseInsensitiveAndLimited) {
  auto rec = [](std::string path, std::string ext) {
    files::Record r;
    r.Volume = "home";
    r.Path = std::move(path);
    r.Extension = std::move(ext);
    return r;
  };
  std::vector<files::Record> recs = {rec("@home/a.txt", ".txt"), rec("@home/z/story.ARTICLE", ".ARTICLE"),
                                     rec("@home/m.note", ".note"), rec("", ".txt"), rec("@home/b.png", ".png")};
  doctypes::TypeInfo article;
  article.ID = "article";
  article.Extension = "article";  // no leading dot
  article.Enabled = true;
  doctypes::TypeInfo note;
  note.ID = "note";
  note.Extension = ".NOTE";
  note.Enabled = false;  // a disabled type still counts as typed
  auto [all, rest] = llmsFileIndex(recs, {article, note}, 0);
  EXPECT_EQ(all, (std::vector<std::string>{"@home/m.note", "@home/z/story.ARTICLE", "@home/a.txt", "@home/b.png"}));
  EXPECT_EQ(rest, 0);
  auto [some, left] = llmsFileIndex(recs, {article, note}, 3);
  EXPECT_EQ(some.size(), 3u);
  EXPECT_EQ(left, 1);
  EXPECT_EQ(llmsFileIndex(recs, {}, 4).second, 0);
}

class LlmsTest : public ProjectTest {};

TEST_F(LlmsTest, TheGuideInBothSizes) {
  WriteFile(base::Join(root_, ".zevarizov", "config.toml"), "[project]\nname = \"  *Atlas* & co \"\n");
  WriteFile(base::Join(root_, "_zar", "about.md"), "About *this* project.\r\nSecond line.\n");
  for (int i = 0; i < 50; ++i) WriteFile(base::Join(root_, "docs", "f" + std::to_string(100 + i) + ".txt"), "x");
  Engine& e = OpenScanned();

  auto normal = e.Llms().LlmsTxt(Bg(), false);
  ASSERT_TRUE(normal.has_value()) << normal.error().Message();
  std::string types;
  for (const auto& t : e.Types().Types()) {
    types += "- " + t.ID + " (" + t.Extension + ") \xE2\x80\x94 " + t.Label + (t.Enabled ? " [on]\n" : " [off]\n");
  }
  if (types.empty()) types = "(none)\n";
  const std::string head = "# *Atlas* & co\n\nAbout *this* project.\nSecond line.\n\n## Search\n\n";
  ASSERT_EQ(normal->substr(0, head.size()), head);
  EXPECT_NE(normal->find("\nA longer file index is GET /llms-full.txt.\n\n## Document types\n\n" + types +
                         "\n## Files\n\n@home/_zar/about.md\n@home/docs/f100.txt\n"),
            std::string::npos)
      << *normal;
  EXPECT_NE(normal->find("@home/docs/f146.txt\n" + kEll + " and 3 more. GET /llms-full.txt or GET /api/v1/files.\n"),
            std::string::npos)
      << *normal;
  EXPECT_TRUE(normal->ends_with("GET /api/v1/files.\n"));

  auto full = e.Llms().LlmsTxt(Bg(), true);
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->ends_with("@home/docs/f148.txt\n@home/docs/f149.txt\n")) << *full;
  EXPECT_EQ(full->find(kEll + " and"), std::string::npos);

  auto cancelled = base::WithCancel(Bg());
  cancelled.cancel();
  EXPECT_FALSE(e.Llms().LlmsTxt(cancelled.ctx, false).has_value());
}

TEST_F(LlmsTest, AnUnreadableAboutFails) {
  WriteFile(base::Join(root_, "_zar", "about.md"), std::string(262145, 'a'));
  Engine& e = Open();
  EXPECT_FALSE(e.Llms().LlmsTxt(Bg(), false).has_value());
}

}  // namespace
}  // namespace zar::app
