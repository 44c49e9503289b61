// The extension command in process: its two usage lines before any project lookup, and
// development links attached, listed and detached on a real project.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/pathutil.h"
#include "content_util.h"

namespace zar::cli {
namespace {

using testing::ContentProjectTest;
using testing::Exec;
using testing::Ran;
using testing::WriteFile;

const std::string kLong = "usage: zar [--root PROJECT] extension dev attach SOURCE | detach ID | status\n";
const std::string kShort = "usage: zar extension dev attach SOURCE | detach ID | status\n";

TEST(ExtensionWordsTest, UsageLinesNeedNoProject) {
  testing::TempDir dir;
  testing::Chdir in(dir.Path());
  using Words = std::vector<std::string>;
  struct Case {
    Words words;
    std::string err;
  } cases[] = {
      {{"extension"}, kLong},
      {{"extension", "dev"}, kLong},
      {{"extension", "prod", "status"}, kLong},
      {{"extension", "dev", "attach"}, kShort},
      {{"extension", "dev", "attach", "a", "b"}, kShort},
      {{"extension", "dev", "detach"}, kShort},
      {{"extension", "dev", "status", "--json"}, kShort},
      {{"extension", "dev", "list"}, kShort},
  };
  for (const Case& c : cases) {
    Ran r = Exec(c.words);
    EXPECT_EQ(r.code, 2) << c.words.size();
    EXPECT_EQ(r.err, c.err) << c.words.size();
    EXPECT_EQ(r.out, "");
  }
  // Well-formed words go on to look for the project.
  Ran none = Exec({"--root", dir.Path(), "extension", "dev", "status"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err.rfind("zar: no .zevarizov in ", 0), 0u) << none.err;
}

class ExtensionCommand : public ContentProjectTest {
 protected:
  void source(const std::string& dir, const std::string& id) {
    WriteFile(Path(dir + "/manifest.json"), R"({"schema":"zar.extension.manifest/v1","id":")" + id +
                                                R"(","name":"N","version":"1.0","main":"main.js"})");
    WriteFile(Path(dir + "/main.js"), "export default 1;\n");
  }
};

TEST_F(ExtensionCommand, AttachStatusDetach) {
  Ran empty = Exec({"extension", "dev", "status"});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "[]\n");

  source("ext", "notes");
  const std::string attached =
      "Live development attached: notes\nSave source to update the open browser. Packages are unchanged.\n";
  for (int i = 0; i < 2; ++i) {  // attaching again replaces the link
    Ran r = Exec({"extension", "dev", "attach", "./ext"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, attached);
  }
  Ran listed = Exec({"extension", "dev", "status"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"id\": \"notes\""), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"source\": \"development\""), std::string::npos) << listed.out;

  for (const char* id : {"notes", "x"}) {  // an id never attached detaches quietly too
    Ran r = Exec({"extension", "dev", "detach", id});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string("Development detached: ") + id + "; installed release restored.\n");
  }
  EXPECT_EQ(Exec({"extension", "dev", "status"}).out, "[]\n");
}

TEST_F(ExtensionCommand, OperationFailuresExitOne) {
  Ran missing = Exec({"extension", "dev", "attach", "./nothing"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err.rfind("zar: ", 0), 0u) << missing.err;

  source("ext", "notes");
  WriteFile(Path("ext/manifest.json"), R"({"schema":"zar.extension.manifest/v1","id":"notes","name":"N",)"
                                       R"("version":"1.0","main":"missing.js"})");
  Ran entry = Exec({"extension", "dev", "attach", "./ext"});
  EXPECT_EQ(entry.code, 1);
  EXPECT_NE(entry.err.find("development entry missing or not a file"), std::string::npos) << entry.err;

  Ran bad = Exec({"extension", "dev", "detach", "Bad/Id"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err.rfind("zar: ", 0), 0u) << bad.err;

  // A 65th link file fails the listing.
  const std::string links = Path(".zevarizov/extensions/development");
  source("one", "one");
  ASSERT_EQ(Exec({"extension", "dev", "attach", "./one"}).code, 0);
  const std::string link = testing::ReadFile(links + "/one.json");
  const size_t at = link.find("\"one\"");
  ASSERT_NE(at, std::string::npos) << link;
  for (int i = 0; i < 64; ++i) {
    const std::string id = "e" + std::to_string(i);
    WriteFile(links + "/" + id + ".json", std::string(link).replace(at, 5, "\"" + id + "\""));
  }
  Ran many = Exec({"extension", "dev", "status"});
  EXPECT_EQ(many.code, 1);
  EXPECT_EQ(many.err, "zar: at most 64 development links supported\n");
}

}  // namespace
}  // namespace zar::cli
