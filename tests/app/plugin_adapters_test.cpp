// The engine's backends of the plugin host over a real project: plugin file writes and
// their error codes, the two binary slots, media page sources, and the search supplement
// of a file's full-text entry.
#include "app/plugins/host_adapters.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../plugins/lifecycle_fixture.h"
#include "app/binary/binary_transactions.h"
#include "app/plugins/project_plugins.h"
#include "app/search/project_search.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/utf8.h"
#include "files/index/store.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using plugins::lifecycle_fixture::ExpectIssue;
using testing::Bg;

class PluginBytes final : public plugins::FileWriteSource {
 public:
  explicit PluginBytes(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - off_);
    std::copy_n(data_.data() + off_, k, buf);
    off_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t off_ = 0;
};

class PluginAdaptersTest : public testing::ProjectTest {
 protected:
  EnginePluginFileWriter Writer() { return EnginePluginFileWriter(engine_->core(), engine_->Binary()); }
  std::string Read(std::string_view rel) { return zar::testing::ReadFile(base::Join(root_, rel)); }
  void Put(std::string_view rel, std::string_view data) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(base::Join(root_, rel))).has_value());
    zar::testing::WriteFile(base::Join(root_, rel), data);
  }
  void Scan() {
    auto [totals, st] = engine_->Index().ScanVolumeWithOptions(Bg(), "home");
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  std::optional<std::string> Body(std::string_view path) {
    auto lk = engine_->lock();
    auto st = engine_->core().ensureStore(false);
    EXPECT_TRUE(st.has_value() && *st);
    auto body = (*st)->FTSBodyVolume("home", "@home/" + std::string(path));
    EXPECT_TRUE(body.has_value()) << body.error().Message();
    return body ? *body : std::nullopt;
  }
};

TEST_F(PluginAdaptersTest, CreateAndReplaceKeepTheirPreconditions) {
  Put("notes/a.txt", "old");
  Open();
  auto w = Writer();
  EXPECT_EQ(w.PluginFileLimit(), 268435456);

  PluginBytes fresh("new file");
  auto created = w.PluginFileCreate(Bg(), "notes/b.txt", fresh);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(created->Path, "@home/notes/b.txt");
  EXPECT_EQ(created->Size, 8);
  EXPECT_TRUE(created->Version.starts_with("sha256:"));
  EXPECT_EQ(Read("notes/b.txt"), "new file");

  PluginBytes over("clobber");
  auto exists = w.PluginFileCreate(Bg(), "notes/a.txt", over);
  ASSERT_FALSE(exists.has_value());
  const auto* problem = exists.error().As<plugincontract::PackageIssue>();
  ASSERT_NE(problem, nullptr);
  EXPECT_EQ(problem->Code, "plugin.conflict");
  EXPECT_TRUE(problem->Detail.starts_with("destination already exists")) << problem->Detail;
  EXPECT_EQ(Read("notes/a.txt"), "old");

  auto version = w.PluginFileVersion(Bg(), "notes/a.txt");
  ASSERT_TRUE(version.has_value()) << version.error().Message();
  PluginBytes stale_bytes("x");
  ExpectIssue(w.PluginFileReplace(Bg(), "notes/a.txt", "sha256:" + std::string(64, '0'), stale_bytes),
              "plugin.conflict", "file changed on disk since it was read");
  PluginBytes blank_bytes("x");
  ExpectIssue(w.PluginFileReplace(Bg(), "notes/a.txt", "  ", blank_bytes), "plugin.invalid_input",
              "binary replacement requires an expected version");
  EXPECT_EQ(Read("notes/a.txt"), "old");
  PluginBytes next("replaced");
  auto replaced = w.PluginFileReplace(Bg(), "notes/a.txt", *version, next);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().Message();
  EXPECT_EQ(Read("notes/a.txt"), "replaced");
}

TEST_F(PluginAdaptersTest, RefusedPathsGetTheirCodes) {
  Put("folder/x.txt", "x");
  Open();
  auto w = Writer();
  struct Case {
    std::string path;
    std::string code;
    std::string detail_start;
  };
  for (const Case& c : std::vector<Case>{
           {"@", "plugin.invalid_input", "invalid zar path"},
           {"@/", "plugin.invalid_input", "invalid zar path"},
           {"@home/../x.txt", "plugin.invalid_input", "path escapes project root"},
           {".zevarizov/x.txt", "plugin.invalid_input", "path is reserved by zar"},
       }) {
    PluginBytes b("x");
    auto r = w.PluginFileCreate(Bg(), c.path, b);
    ASSERT_FALSE(r.has_value()) << c.path;
    const auto* problem = r.error().As<plugincontract::PackageIssue>();
    ASSERT_NE(problem, nullptr) << c.path;
    EXPECT_EQ(problem->Code, c.code) << c.path << ": " << problem->Detail;
    EXPECT_NE(problem->Detail.find(c.detail_start), std::string::npos) << c.path << ": " << problem->Detail;
  }
  auto missing = w.PluginFileVersion(Bg(), "folder/none.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().As<plugincontract::PackageIssue>()->Code, "plugin.not_found");
  auto folder = w.PluginFileVersion(Bg(), "folder");
  ASSERT_FALSE(folder.has_value());
  const auto* problem = folder.error().As<plugincontract::PackageIssue>();
  EXPECT_EQ(problem->Code, "plugin.internal");
  EXPECT_NE(problem->Detail.find("is a directory"), std::string::npos) << problem->Detail;
}

TEST_F(PluginAdaptersTest, AThirdTransferIsRefusedAtOnce) {
  Put("a.txt", "a");
  Open();
  auto one = engine_->Binary().OpenBinary(Bg(), "a.txt", 0);
  auto two = engine_->Binary().OpenBinary(Bg(), "a.txt", 0);
  ASSERT_TRUE(one.has_value() && two.has_value());
  auto w = Writer();
  ExpectIssue(w.PluginFileVersion(Bg(), "a.txt"), "plugin.limit_exceeded", "too many binary transactions are active");
  PluginBytes b("b");
  ExpectIssue(w.PluginFileCreate(Bg(), "b.txt", b), "plugin.limit_exceeded", "too many binary transactions are active");
  (void)one->Reader->Close();
  EXPECT_TRUE(w.PluginFileVersion(Bg(), "a.txt").has_value());
  (void)two->Reader->Close();
}

TEST_F(PluginAdaptersTest, MediaPagesTakeTheLastSegmentsExtension) {
  Put("Scan.PDF", "%PDF-1.4");
  Put("dir.d/plain", "x");
  Open();
  EngineMediaPage pages(engine_->core());
  EXPECT_EQ(pages.MediaRoot(), engine_->Root);
  auto pdf = pages.ResolveMediaPage(Bg(), "Scan.PDF");
  ASSERT_TRUE(pdf.has_value()) << pdf.error().Message();
  EXPECT_EQ(pdf->Extension, ".pdf");
  EXPECT_EQ(pdf->Path, base::Join(engine_->Root, "Scan.PDF"));
  auto plain = pages.ResolveMediaPage(Bg(), "dir.d/plain");
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(plain->Extension, "");
  EXPECT_FALSE(pages.ResolveMediaPage(Bg(), "@home").has_value());
}

TEST_F(PluginAdaptersTest, SupplementJoinsTheFullTextEntry) {
  Put("doc.txt", "plain words here\n");
  Put("other.txt", "other\n");
  ASSERT_EQ(::symlink("doc.txt", base::Join(root_, "link.txt").c_str()), 0);
  Open();
  EngineSearchIndex index(engine_->Index());
  // Before any index exists nothing changes and nothing fails.
  EXPECT_TRUE(index.ApplySearchSupplement(Bg(), "doc.txt", "early").has_value());
  Scan();

  ASSERT_TRUE(index.ApplySearchSupplement(Bg(), "doc.txt", "  zyxword  ").has_value());
  auto body = Body("doc.txt");
  ASSERT_TRUE(body.has_value());
  EXPECT_NE(body->find("plain words here"), std::string::npos);
  EXPECT_TRUE(body->ends_with("\nzyxword")) << *body;
  auto hits = engine_->Search().SearchModeOpts(Bg(), "zyxword", "words", "", {}, {});
  ASSERT_TRUE(hits.has_value()) << hits.error().Message();
  ASSERT_EQ(hits->Files.size(), 1u);
  EXPECT_EQ(hits->Files[0].Name, "doc.txt");

  // Cut to 1 MiB on a whole character: two-byte characters past an odd boundary.
  std::string wide;
  while (wide.size() < 1048576 + 10) wide += "\xC3\xA9";
  ASSERT_TRUE(index.ApplySearchSupplement(Bg(), "other.txt", "x" + wide).has_value());
  auto cut = Body("other.txt");
  ASSERT_TRUE(cut.has_value());
  EXPECT_LE(cut->size(), 1048576u);
  EXPECT_GT(cut->size(), 1048576u - 4);
  EXPECT_TRUE(base::ValidUtf8(*cut));

  // A link's entry goes, whatever the text.
  ASSERT_TRUE(index.ApplySearchSupplement(Bg(), "link.txt", "zyxword").has_value());
  EXPECT_FALSE(Body("link.txt").has_value());
  // A file the index does not hold changes nothing.
  Put("late.txt", "late\n");
  EXPECT_TRUE(index.ApplySearchSupplement(Bg(), "late.txt", "zyxword").has_value());
}

TEST_F(PluginAdaptersTest, OperatorPlayerIdsAreCheckedBeforeTheHost) {
  Open();
  ExpectIssue(engine_->Plugins().ResolveOperatorPlayer("Player"), "plugin.not_found", "unknown player");
  ExpectIssue(engine_->Plugins().ResolveOperatorPlayer("player"), "plugin.not_found", "unknown player");
}

}  // namespace
}  // namespace zar::app
