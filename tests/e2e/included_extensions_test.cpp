// The included extension set beside a copy of the built executable: a release without
// one runs silently, a damaged one costs the whole set after one line on standard error,
// and the program runs on either way. Only a command that opens a project reads it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../support/extension_set.h"
#include "../support/tempdir.h"
#include "platform/process.h"

namespace zar::e2e {
namespace {

using testing::TempDir;

const std::string kBuiltZar = std::string(ZAR_BINARY_DIR) + "/bin/zar";

struct Ran {
  int code = -1;
  std::string err;
  std::string out;
};

class IncludedExtensions : public ::testing::Test {
 protected:
  // One copy of the executable and one project for the whole suite; each test lays out
  // the entries beside the copy afresh.
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(kBuiltZar)) return;
    beside_ = std::make_unique<TempDir>("zar-beside-");
    project_ = std::make_unique<TempDir>("zar-beside-project-");
    std::filesystem::copy_file(kBuiltZar, beside_->Path("zar"));
    ::chmod(beside_->Path("zar").c_str(), 0755);
    Ran init = run({"init"});
    ASSERT_EQ(init.code, 0) << init.err;
  }
  static void TearDownTestSuite() {
    beside_.reset();
    project_.reset();
  }
  void SetUp() override {
    if (!beside_) GTEST_SKIP() << "build the zar target first: " << kBuiltZar;
    std::filesystem::remove_all(beside_->Path("extensions"));
    std::filesystem::remove(beside_->Path("START-HERE.txt"));
    std::filesystem::remove_all(beside_->Path("elsewhere"));
  }

  static Ran run(std::vector<std::string> args) {
    args.insert(args.begin(), beside_->Path("zar"));
    std::filesystem::remove(project_->Path("err.txt"));
    std::filesystem::remove(project_->Path("out.txt"));
    platform::SpawnOptions opts{args,
                                {"PATH=/usr/bin:/bin"},
                                project_->Path(),
                                platform::Stdio::Null(),
                                platform::Stdio::File(project_->Path("out.txt")),
                                platform::Stdio::File(project_->Path("err.txt"))};
    Ran r;
    auto child = platform::Spawn(std::move(opts));
    EXPECT_TRUE(child) << child.error().Message();
    if (!child) return r;
    auto st = child->Wait();
    r.code = st && st->exited ? st->code : -1;
    r.err = testing::ReadFile(project_->Path("err.txt"));
    r.out = testing::ReadFile(project_->Path("out.txt"));
    return r;
  }

  std::string set() const { return beside_->Path("extensions"); }
  // The index entries of the good set; its digests are the same every time it is laid
  // out, and the second implementation that takes them is slow to start.
  const std::string& goodEntries() const {
    static const std::string entries =
        testing::IncludedEntry(set(), "maps") + "," + testing::IncludedEntry(set(), "notes");
    return entries;
  }
  void goodSet() const {
    testing::WriteIncludedExtension(set(), "notes");
    testing::WriteFile(set() + "/notes/lib/view.js", "export const view = 1;\n");
    testing::WriteIncludedExtension(set(), "maps");
    testing::WriteIncludedIndex(set(), goodEntries());
  }

  static inline std::unique_ptr<TempDir> beside_;
  static inline std::unique_ptr<TempDir> project_;
};

TEST_F(IncludedExtensions, AReleaseWithoutASetOrWithAGoodOneIsSilent) {
  Ran none = run({"info"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.err, "");
  goodSet();
  Ran good = run({"info"});
  EXPECT_EQ(good.code, 0) << good.err;
  EXPECT_EQ(good.err, "");
}

TEST_F(IncludedExtensions, ADamagedSetIsReportedOnceAndTheProgramRunsOn) {
  const std::string folder = set();
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string reason;
    // The marker announces the included plugins too, whose folder is just as missing.
    std::string plugins = "";
  } cases[] = {
      {"marker without folder", [&] { testing::WriteFile(beside_->Path("START-HERE.txt"), "read me\n"); },
       "included extensions folder is missing beside the executable",
       "included plugins folder is missing beside the executable"},
      {"a file", [&] { testing::WriteFile(folder, "x"); }, folder + " is not a directory"},
      {"a link to a folder",
       [&] {
         std::filesystem::create_directories(beside_->Path("elsewhere"));
         std::filesystem::create_directory_symlink(beside_->Path("elsewhere"), folder);
       },
       folder + " is not a directory"},
      {"schema v2",
       [&] {
         goodSet();
         testing::WriteIncludedIndex(folder, goodEntries(), "zar.included-extension-set/v2");
       },
       "included Extension index is invalid"},
      {"empty index", [&] { goodSet(); testing::WriteIncludedIndex(folder, ""); }, "included Extension index is invalid"},
      {"stray file", [&] { goodSet(); testing::WriteFile(folder + "/.DS_Store", "x"); },
       "included Extension files differ from the release index"},
      {"changed byte", [&] { goodSet(); testing::WriteFile(folder + "/notes/lib/view.js", "export const view = 2;\n"); },
       R"(included Extension "notes" differs from the release index)"},
      {"link inside",
       [&] {
         goodSet();
         std::filesystem::create_symlink("main.js", folder + "/maps/again.js");
       },
       R"(included Extension "maps" differs from the release index)"},
  };
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} zar: included Extensions unavailable: (.*)\n)");
  const std::regex pluginsLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} zar: included plugins unavailable: (.*)\n)");
  for (const Case& c : cases) {
    SetUp();
    c.arrange();
    Ran info = run({"info"});
    EXPECT_EQ(info.code, 0) << c.label << ": " << info.err;
    std::smatch m;
    std::string err = info.err;
    if (!c.plugins.empty()) {
      ASSERT_TRUE(std::regex_search(err, m, pluginsLine)) << c.label << ": " << err;
      EXPECT_EQ(m[1].str(), c.plugins) << c.label;
      err = m.prefix().str() + m.suffix().str();
    }
    ASSERT_TRUE(std::regex_match(err, m, line)) << c.label << ": " << info.err;
    EXPECT_EQ(m[1].str(), c.reason) << c.label;
  }
}

TEST_F(IncludedExtensions, IncludedViewsReachTheMenusUntilADevelopmentLinkTakesTheirId) {
  const std::string views = R"(,"views":[{"id":"main","title":"Notes"}])";
  testing::WriteFile(set() + "/notes/manifest.json", testing::IncludedManifest("notes", "1.0", views));
  testing::WriteFile(set() + "/notes/main.js", "export default 'notes';\n");
  testing::WriteFile(set() + "/notes/app.css", "body{}\n");
  testing::WriteIncludedIndex(set(), testing::IncludedEntry(set(), "notes"));
  Ran before = run({"config", "--json"});
  ASSERT_EQ(before.code, 0) << before.err;
  EXPECT_NE(before.out.find("\"extension:notes:view:main\""), std::string::npos) << before.out;

  const std::string dev = project_->Path("dev-notes");
  testing::WriteFile(dev + "/manifest.json",
                     testing::IncludedManifest("notes", "2.0", R"(,"views":[{"id":"draft","title":"Draft"}])"));
  testing::WriteFile(dev + "/main.js", "export default 'draft';\n");
  testing::WriteFile(dev + "/app.css", "body{}\n");
  Ran attach = run({"extension", "dev", "attach", "./dev-notes"});
  ASSERT_EQ(attach.code, 0) << attach.err;
  EXPECT_EQ(attach.out,
            "Live development attached: notes\nSave source to update the open browser. Packages are unchanged.\n");
  Ran during = run({"config", "--json"});
  ASSERT_EQ(during.code, 0) << during.err;
  EXPECT_NE(during.out.find("\"extension:notes:view:draft\""), std::string::npos) << during.out;
  EXPECT_EQ(during.out.find("\"extension:notes:view:main\""), std::string::npos) << during.out;

  Ran detach = run({"extension", "dev", "detach", "notes"});
  ASSERT_EQ(detach.code, 0) << detach.err;
  Ran after = run({"config", "--json"});
  EXPECT_NE(after.out.find("\"extension:notes:view:main\""), std::string::npos) << after.out;
  EXPECT_EQ(run({"extension", "dev", "status"}).out, "[]\n");
}

TEST_F(IncludedExtensions, CommandsThatOpenNoProjectNeverReadTheSet) {
  testing::WriteFile(beside_->Path("START-HERE.txt"), "read me\n");
  Ran version = run({"version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.err, "");
  Ran help = run({"help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
}

}  // namespace
}  // namespace zar::e2e
