#include "project/init.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "../support/tempdir.h"
#include "base/fsutil.h"

namespace zar::project {
namespace {

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.empty());
    ASSERT_TRUE(base::MkdirAll(root_).has_value());
  }

  static std::string Read(const std::string& path) {
    auto t = base::ReadFileLimited(path, 1 << 20);
    return t ? *t : "<missing>";
  }
  void Put(const std::string& rel, const std::string& text) {
    zar::testing::WriteFile(root_ + "/" + rel, text);
  }

  zar::testing::TempDir temp_{"zar-init-"};
  std::string tmp_ = temp_.Path();
  std::string root_ = tmp_ + "/Notes";
};

TEST_F(InitTest, DefaultOptions) {
  InitOptions o = DefaultInitOptions(root_);
  EXPECT_EQ(o.Name, "Notes");
  EXPECT_EQ(o.Host, "127.0.0.1");
  EXPECT_EQ(o.Port, 7310);
  EXPECT_FALSE(o.OpenBrowser);
  EXPECT_FALSE(o.ReadOnly);
  EXPECT_EQ(DefaultInitOptions("/").Name, "project");

  config::Server s = InitOptions{.Host = "  ", .Port = 0}.server();
  EXPECT_EQ(s.Host, "127.0.0.1");
  EXPECT_EQ(s.Port, 7310);
  s = InitOptions{.Host = " 0.0.0.0 ", .Port = 9000, .OpenBrowser = true, .ReadOnly = true}.server();
  EXPECT_EQ(s.Host, "0.0.0.0");
  EXPECT_EQ(s.Port, 9000);
  EXPECT_TRUE(s.OpenBrowser && s.ReadOnly);
  EXPECT_EQ(s.PublicOrigin, "");
}

TEST_F(InitTest, ExistingFilesAreKept) {
  Put(".zevarizov/config.toml", "[project]\nname = \"mine\"\n");
  Put("_zar/theme.css", ":root { --zar-accent: red; }\n");
  ASSERT_TRUE(base::MkdirAll(root_ + "/_zar/about.md").has_value());
  InitResult r = InitWith(root_, DefaultInitOptions(root_));
  ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
  EXPECT_EQ(Read(root_ + "/_zar/theme.css"), ":root { --zar-accent: red; }\n");
  std::string cfg = Read(root_ + "/.zevarizov/config.toml");
  EXPECT_EQ(cfg.rfind("[project]\nname = \"mine\"\n", 0), 0u) << cfg;
  EXPECT_NE(cfg.find("[maps]"), std::string::npos) << cfg;  // EnsureMaps ran
  EXPECT_TRUE(base::Lstat(root_ + "/_zar/about.md")->IsDir());
}

TEST_F(InitTest, ReadingBrandFiles) {
  EXPECT_EQ(ReadTheme(root_).value(), DefaultTheme());  // absent
  Put("_zar/about.md", "");
  EXPECT_EQ(ReadAbout(root_).value(), DefaultAbout());  // empty
  Put("_zar/about.md", std::string(kBrandFileLimit, 'a'));
  EXPECT_EQ(ReadAbout(root_).value().size(), kBrandFileLimit);
  Put("_zar/about.md", std::string(kBrandFileLimit + 1, 'a'));
  auto big = ReadAbout(root_);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "about.md larger than 262144 bytes");

  ASSERT_TRUE(base::MkdirAll(root_ + "/_zar/icon.svg").has_value());
  auto dir = ReadIcon(root_);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(), "path escapes project root");
  ASSERT_TRUE(base::RemoveAll(root_ + "/_zar/icon.svg").has_value());
  Put("_zar/real.svg", "<svg/>");
  ASSERT_EQ(::symlink("real.svg", (root_ + "/_zar/icon.svg").c_str()), 0);
  EXPECT_FALSE(ReadIcon(root_).has_value());
  ASSERT_TRUE(EnsureIcon(root_).has_value());  // the link is left alone
  EXPECT_EQ(Read(root_ + "/_zar/real.svg"), "<svg/>");

  Put("_zar/theme.css", "x");
  ASSERT_EQ(::unlink((root_ + "/_zar/theme.css").c_str()), 0);
  EXPECT_EQ(ReadTheme(root_).value(), DefaultTheme());
  ASSERT_TRUE(EnsureBrand(root_).has_value());
  EXPECT_EQ(Read(root_ + "/_zar/theme.css"), DefaultTheme());
}

}  // namespace
}  // namespace zar::project
