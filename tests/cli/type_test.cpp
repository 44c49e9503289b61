// The type command in process: the unknown flag before the project, the type list and
// switches, every usage line, and listing, showing, checking and bulk edits of the
// built-in note and article types on a real project.
#include "cli/commands/type.h"

#include <gtest/gtest.h>

#include "content_util.h"

namespace zar::cli {
namespace {

using testing::ContentProjectTest;
using testing::Exec;
using testing::Ran;

TEST(TypeWordsTest, OnlyTheUnknownFlagComesBeforeTheProject) {
  testing::TempDir dir;
  testing::Chdir in(dir.Path());
  Ran flag = Exec({"type", "note", "--all"});
  EXPECT_EQ(flag.code, 2);
  EXPECT_EQ(flag.err, "zar: unknown flag --all\n");
  Ran usage = Exec({"type", "note", "show"});
  EXPECT_EQ(usage.code, 1);
  EXPECT_EQ(usage.err, "zar: no project found (run zar init)\n");
}

class TypeCommandTest : public ContentProjectTest {};

TEST_F(TypeCommandTest, UsageAndLookupErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"type", "nosuch"}, "zar: unknown type \"nosuch\"\n"},
      {{"type", "note", "on", "x"}, "zar: usage: zar type note on\n"},
      {{"type", "note", "off", "x"}, "zar: usage: zar type note off\n"},
      {{"type", "note", "draw"}, "zar: unknown type command \"draw\"\n"},
      {{"type", "note", "show"}, "zar: usage: zar type note show PATH\n"},
      {{"type", "note", "show", "a", "b"}, "zar: usage: zar type note show PATH\n"},
      {{"type", "article", "apply", "categories", "x"},
       "zar: usage: zar type article apply FIELD VALUE PATH [PATH\xE2\x80\xA6]\n"},
      {{"type", "article", "rewrite", "categories"}, "zar: usage: zar type article rewrite FIELD FROM [TO]\n"},
      {{"type", "article", "rewrite", "a", "b", "c", "d"}, "zar: usage: zar type article rewrite FIELD FROM [TO]\n"},
      {{"type", "article", "recategorize"}, "zar: usage: zar type article recategorize FROM [TO]\n"},
      {{"type", "article", "recategorize", "a", "b", "c"}, "zar: usage: zar type article recategorize FROM [TO]\n"},
      {{"type", "note", "recategorize", "a"}, "zar: note has no rewriteable field\n"},
  };
  for (const Case& c : cases) {
    Ran r = Exec(c.args);
    std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, 2) << line;
    EXPECT_EQ(r.err, c.err) << line;
    EXPECT_EQ(r.out, "") << line;
  }
}

// A bad type file fails the open of every engine command, a reading one too, with the
// type's own message.
TEST_F(TypeCommandTest, BadTypeFileIsReportedByEngineCommands) {
  testing::WriteFile(Path("_zar/types/note/schema.toml"), "[field.title]\nkind = \"colour\"\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"type"}, {"search", "x"}, {"info"}}) {
    Ran r = Exec(args);
    std::string line = ::testing::PrintToString(args);
    EXPECT_EQ(r.code, 1) << line;
    EXPECT_EQ(r.err, "zar: doctypes note: unknown field kind \"colour\"\n") << line;
    EXPECT_EQ(r.out, "") << line;
  }
}

TEST_F(TypeCommandTest, TypesAndSwitches) {
  Ran types = Exec({"type"});
  ASSERT_EQ(types.code, 0) << types.err;
  EXPECT_TRUE(types.out.starts_with("ID           EXT        ON    LABEL\n")) << types.out;
  EXPECT_NE(types.out.find("\nnote         .note      on    Notes\n"), std::string::npos) << types.out;

  Ran off = Exec({"type", "note", "off"});
  ASSERT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.out, "note is off.\n");
  EXPECT_NE(testing::ReadFile(Path("_zar/types/note/type.toml")).find("enabled = false"), std::string::npos);
  EXPECT_NE(Exec({"type"}).out.find("\nnote         .note      off   Notes\n"), std::string::npos);
  for (std::string sub : {"list", "show", "props", "check", "apply", "rewrite", "recategorize"}) {
    Ran r = Exec({"type", "note", sub});
    EXPECT_EQ(r.code, 2) << sub;
    EXPECT_EQ(r.err, "zar: note is off\n") << sub;
  }
  Ran alone = Exec({"type", "note"});
  EXPECT_EQ(alone.code, 2);
  EXPECT_EQ(alone.err, "zar: note is off\n");
  EXPECT_EQ(Exec({"type", "note", "draw"}).err, "zar: unknown type command \"draw\"\n");

  Ran on = Exec({"type", "note", "on", "--json"});
  ASSERT_EQ(on.code, 0) << on.err;
  EXPECT_TRUE(on.out.starts_with("{\n  \"id\": \"note\",\n")) << on.out;
  EXPECT_NE(on.out.find("\n  \"enabled\": true,\n"), std::string::npos);
  EXPECT_EQ(Exec({"type", "note"}).out, "No notes.\n");
}

TEST_F(TypeCommandTest, DocumentsOfATypeAndTheirEdits) {
  testing::WriteFile(Path("pics/ok.jpg"), "jpeg");
  testing::WriteFile(Path("n.note"), R"({"title":"Shopping","body":"eggs\r\nmilk"})");
  testing::WriteFile(Path("a.article"),
                     R"({"title":"A","categories":["x"],"blocks":[{"id":"intro","type":"text","text":"Hello\nthere"},)"
                     R"({"type":"file","file":"pics/ok.jpg"},{"id":"gone","type":"file","file":"gone.jpg"}]})");
  testing::WriteFile(Path("b.article"), R"({"title":"B","categories":["x","y"],"blocks":[]})");
  ASSERT_EQ(Exec({"scan"}).code, 0);

  // TYPE alone is its list.
  Ran notes = Exec({"type", "note"});
  ASSERT_EQ(notes.code, 0) << notes.err;
  EXPECT_EQ(notes.out, std::string("TITLE") + std::string(35, ' ') + "  PATH\nShopping" + std::string(32, ' ') +
                           "  @home/n.note\n");
  EXPECT_EQ(Exec({"type", "note", "list"}).out, notes.out);
  EXPECT_EQ(Exec({"type", "note", "show", "./n.note"}).out, "./n.note  Shopping\neggs\n");

  Ran articles = Exec({"type", "article", "list"});
  ASSERT_EQ(articles.code, 0) << articles.err;
  EXPECT_NE(articles.out.find("BLOCKS   BROKEN    PATH\n"), std::string::npos) << articles.out;
  EXPECT_NE(articles.out.find("3        1         @home/a.article\n"), std::string::npos) << articles.out;

  Ran show = Exec({"type", "article", "show", "a.article"});
  ASSERT_EQ(show.code, 0) << show.err;
  EXPECT_EQ(show.out,
            "a.article  A  3 blocks\n"
            "  intro            text    Hello\n"
            "  file             file    pics/ok.jpg\n"
            "  gone             file    gone.jpg  missing\n");
  Ran missing = Exec({"type", "article", "show", "nope.article"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "zar: file not found: nope.article\n");

  Ran check = Exec({"type", "article", "check"});
  EXPECT_EQ(check.code, 1) << check.err;
  EXPECT_EQ(check.out,
            "PATH                     BLOCK            REASON              TARGET\n"
            "@home/a.article          gone             missing_file        @home/gone.jpg\n");
  // A type that cannot refer to files answers an empty list.
  Ran note_check = Exec({"type", "note", "check", "--json"});
  EXPECT_EQ(note_check.code, 0);
  EXPECT_EQ(note_check.out, "[]\n");
  EXPECT_EQ(Exec({"type", "note", "check"}).out, "No broken file references.\n");

  Ran props = Exec({"type", "article", "props"});
  ASSERT_EQ(props.code, 0) << props.err;
  EXPECT_TRUE(props.out.starts_with("KEY" + std::string(29, ' ') + "     DOCS   VALUES  LABEL\n")) << props.out;
  EXPECT_NE(props.out.find("\ncategories" + std::string(22, ' ') + "        2        2  Categories\n"),
            std::string::npos)
      << props.out;

  Ran same = Exec({"type", "article", "rewrite", "categories", "x", "x"});
  ASSERT_EQ(same.code, 0) << same.err;
  EXPECT_EQ(same.out, "Moved \"x\" to \"x\" on 0 documents.\n");
  Ran moved = Exec({"type", "article", "recategorize", "x", "z"});
  ASSERT_EQ(moved.code, 0) << moved.err;
  EXPECT_EQ(moved.out, "Moved \"x\" to \"z\" on 2 documents.\n");
  Ran removed = Exec({"type", "article", "rewrite", "categories", "y"});
  EXPECT_EQ(removed.out, "Removed \"y\" from 1 documents.\n");
  Ran set = Exec({"type", "article", "apply", "categories", "new one", "b.article"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "Set categories to \"new one\" on 1 documents.\n");
  Ran cleared = Exec({"type", "article", "apply", "categories", "", "a.article", "b.article"});
  ASSERT_EQ(cleared.code, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "Cleared categories on 2 documents.\n");
  EXPECT_EQ(testing::ReadFile(Path("b.article")).find("categories"), std::string::npos)
      << testing::ReadFile(Path("b.article"));
  Ran refused = Exec({"type", "article", "apply", "tags", "v", "a.article"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "zar: field cannot be rewritten\n");

  // Nothing broken in a type that refers to files answers null.
  ASSERT_TRUE(base::WriteFileAtomic(Path("gone.jpg"), "jpeg", 0644).has_value());
  ASSERT_EQ(Exec({"scan"}).code, 0);
  Ran null_check = Exec({"type", "article", "check", "--json"});
  EXPECT_EQ(null_check.code, 0) << null_check.err;
  EXPECT_EQ(null_check.out, "null\n");
}

TEST_F(TypeCommandTest, AnApplyThatStopsPartWaySaysWhatItSaved) {
  testing::WriteFile(Path("a.article"), R"({"title":"A","blocks":[]})");
  testing::WriteFile(Path("bad.article"), "{not json");
  testing::WriteFile(Path("c.article"), R"({"title":"C","blocks":[]})");
  ASSERT_EQ(Exec({"scan"}).code, 0);

  Ran part = Exec({"type", "article", "apply", "categories", "v", "a.article", "bad.article", "c.article"});
  EXPECT_EQ(part.code, 1);
  EXPECT_EQ(part.err, "zar: could not read article (1 document saved before the failure)\n");
  EXPECT_NE(testing::ReadFile(Path("a.article")).find("\"v\""), std::string::npos);
  EXPECT_EQ(testing::ReadFile(Path("c.article")).find("\"v\""), std::string::npos);
  // Stopped before anything was saved: the engine's message alone.
  Ran first = Exec({"type", "article", "apply", "categories", "w", "bad.article", "c.article"});
  EXPECT_EQ(first.code, 1);
  EXPECT_EQ(first.err, "zar: could not read article\n");
}

}  // namespace
}  // namespace zar::cli
