#include "doctypes/markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "doctypes/render.h"

namespace zar::doctypes {
namespace {

TEST(ConvertMarkdown, ExtensionsBreaksAndRawHtml) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Hello\nworld", "<p>Hello<br />\nworld</p>\n"},
      {"a <b>x</b>", "<p>a <!-- raw HTML omitted -->x<!-- raw HTML omitted --></p>\n"},
      {"<script>alert(1)</script>", "<!-- raw HTML omitted -->\n"},
      {"~~gone~~", "<p><del>gone</del></p>\n"},
      {"see www.example.com", "<p>see <a href=\"http://www.example.com\">www.example.com</a></p>\n"},
      {"- [x] done\n- [ ] todo",
       "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>\n"
       "<li><input type=\"checkbox\" disabled=\"\" /> todo</li>\n</ul>\n"},
      {"| a | b |\n|---|---|\n| 1 | 2 |",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>1</td>\n<td>2</td>\n"
       "</tr>\n</tbody>\n</table>\n"},
      {"[x](javascript:alert(1))", "<p><a href=\"\">x</a></p>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConvertMarkdown(c.in).value_or("<failed>"), c.want) << c.in;
}

TEST(ConvertMarkdown, InstalledByDefaultInTheRenderer) {
  EXPECT_EQ(renderMarkdown("  *hi*  "), "<p><em>hi</em></p>\n");
  DocView v;
  BlockView text;
  text.Type = "text";
  text.Text = "Hello\nworld";
  v.Blocks = {text};
  EXPECT_EQ(RenderBodyWith(nullptr, nullptr, v), "<div class=\"zar-at-md\"><p>Hello<br />\nworld</p>\n</div>");
}

TEST(ConvertMarkdown, ConcurrentConversionsAgree) {
  const std::string text = "# T\n\n| a |\n|---|\n| ~~b~~ |\n\n- [ ] www.x.org\nline\nnext";
  const std::string want = ConvertMarkdown(text).value_or("");
  ASSERT_FALSE(want.empty());
  std::vector<int> bad(4, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; i++) bad[t] += ConvertMarkdown(text).value_or("") != want;
      });
    }
  }
  for (int b : bad) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace zar::doctypes
