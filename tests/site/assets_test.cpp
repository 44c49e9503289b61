#include "site/assets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "files/index/errors.h"
#include "../support/tempdir.h"

namespace zar::site {
namespace {

using zar::testing::ReadFile;
using zar::testing::TempDir;

publisher exportPublisher(const TempDir& project, const TempDir& out, std::string page, bool absolute = false) {
  publisher p;
  p.root = project.Path();
  p.out = out.Path();
  p.page = std::move(page);
  p.absolute = absolute;
  return p;
}

TEST(Publisher, ExportCopiesPerPageAndLayoutAssetsOnce) {
  TempDir project;
  TempDir out;
  project.Write("img/a.png", "PNG");
  publisher about = exportPublisher(project, out, "about");
  publisher post = exportPublisher(project, out, "blog/first-post");
  publisher fragment = exportPublisher(project, out, "about", true);
  EXPECT_EQ(about.href(" img\\a.png "), "assets/about-a.png");
  EXPECT_EQ(post.href("@home/img/a.png"), "assets/blog-first-post-a.png");
  EXPECT_EQ(fragment.href("img/a.png"), "/assets/about-a.png");
  EXPECT_EQ(about.href("  "), "");
  EXPECT_EQ(ReadFile(out / "assets/about-a.png"), "PNG");
  EXPECT_EQ(ReadFile(out / "assets/blog-first-post-a.png"), "PNG");
  EXPECT_TRUE(about.warnings.empty());
  EXPECT_TRUE(post.warnings.empty());

  ASSERT_TRUE(copyAsset(project.Path(), out.Path(), "@home/img/a.png", nullptr));
  EXPECT_EQ(ReadFile(out / "assets/a.png"), "PNG");
  auto missing = copyAsset(project.Path(), out.Path(), "img/none.css", nullptr);
  EXPECT_FALSE(missing.has_value());
}

TEST(Publisher, RemoteCopiesWinInEveryMode) {
  TempDir project;
  TempDir out;
  project.Write("img/a.png", "PNG");
  auto pushed = [](std::string_view ref) -> std::string {
    if (ref == "img/a.png") return "  https://cdn.example/a.png ";
    if (ref == "img/b.png") return "HTTP://CDN.EXAMPLE/b.png";
    return "";
  };
  publisher exp = exportPublisher(project, out, "about");
  exp.contentURL = pushed;
  publisher live;
  live.root = project.Path();
  live.contentURL = pushed;
  EXPECT_EQ(exp.href("img/a.png"), "https://cdn.example/a.png");
  EXPECT_EQ(live.href("img/a.png"), "https://cdn.example/a.png");
  EXPECT_FALSE(base::Exists(out / "assets/about-a.png"));
  EXPECT_TRUE(exp.warnings.empty());
  // Not taken as remote: an export link and a missing-file warning.
  EXPECT_EQ(exp.href("img/b.png"), "assets/about-b.png");
  EXPECT_EQ(exp.warnings, std::vector<std::string>{"about: missing img/b.png"});
}

TEST(Publisher, LiveLinksThroughTheAssetRoute) {
  TempDir project;
  struct Case {
    const char* prefix;
    const char* ref;
    const char* want;
  } cases[] = {
      {"", "@home/img/a.png", "/_asset/img/a.png"},
      {"/api/v1/live/site.sitetree", "@home/img/a.png", "/api/v1/live/site.sitetree/_asset/img/a.png"},
      {"/api/v1/live/site.sitetree/", "img/a.png", "/api/v1/live/site.sitetree/_asset/img/a.png"},
      {"", "@photos/2024/b.jpg", "/_asset/photos/2024/b.jpg"},
  };
  for (const Case& c : cases) {
    publisher live;
    live.root = project.Path();
    live.prefix = c.prefix;
    EXPECT_EQ(live.href(c.ref), c.want) << c.prefix << " " << c.ref;
    EXPECT_TRUE(live.warnings.empty());
  }
}

TEST(Publisher, UnpublishableFilesWarnAndKeepTheirLink) {
  TempDir project;
  TempDir out;
  ASSERT_TRUE(base::MkdirAll(project / "img/folder"));
  publisher about = exportPublisher(project, out, "about");
  EXPECT_EQ(about.href("img/none.png"), "assets/about-none.png");
  EXPECT_EQ(about.href("img/folder"), "assets/about-folder");
  EXPECT_EQ(about.href("../secret.txt"), "assets/about-secret.txt");
  EXPECT_EQ(about.warnings, (std::vector<std::string>{"about: missing img/none.png", "about: missing img/folder",
                                                      "about: skip ../secret.txt (path escapes project root)"}));
  EXPECT_EQ(base::ReadDirNames(out.Path())->size(), 0u);
}

TEST(Publisher, NamedPipeIsRefusedNotWaitedFor) {
  TempDir project;
  TempDir out;
  ASSERT_EQ(::mkfifo((project / "pipe.png").c_str(), 0644), 0);
  publisher about = exportPublisher(project, out, "about");
  EXPECT_EQ(about.href("pipe.png"), "assets/about-pipe.png");
  ASSERT_EQ(about.warnings.size(), 1u);
  EXPECT_EQ(about.warnings[0], "about: write about-pipe.png: not a regular file");
}

// No template, asset or slot reference may reach the project's private folder or leave
// its volume, whatever links lie on the way.
TEST(ResolveAssetAbs, ConfinedToTheVolumeAndOutOfZevarizov) {
  TempDir project;
  TempDir outside;
  project.Write(".zevarizov/users.json", "{\"secret\":1}");
  project.Write(".zevarizov/session.key", "key");
  project.Write("img/a.png", "PNG");
  outside.Write("secret.txt", "secret");
  ASSERT_EQ(::symlink((project / ".zevarizov/users.json").c_str(), (project / "users.png").c_str()), 0);
  ASSERT_EQ(::symlink("../.zevarizov", (project / "img/private").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "secret.txt").c_str(), (project / "secret.png").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Path().c_str(), (project / "ext").c_str()), 0);
  ASSERT_EQ(::symlink("a.png", (project / "img/alias.png").c_str()), 0);

  struct Case {
    const char* ref;
    const Sentinel* err;  // null: resolves
  } cases[] = {
      {"img/a.png", nullptr},
      {"img/alias.png", nullptr},
      {"img/none.png", nullptr},  // kept: its use reports it missing
      {"", &files::ErrNotFound},
      {"../x.png", &files::ErrPathEscapes},
      {".zevarizov/users.json", &files::ErrReservedPath},
      {"@home/.zevarizov/session.key", &files::ErrReservedPath},
      {"users.png", &files::ErrReservedPath},
      {"img/private/session.key", &files::ErrReservedPath},
      {"secret.png", &files::ErrPathEscapes},
      {"ext/secret.txt", &files::ErrPathEscapes},
  };
  // The same project reached through a link to its folder, where no path is its own real one.
  const std::string via = outside / "via";
  ASSERT_EQ(::symlink(project.Path().c_str(), via.c_str()), 0);
  for (const std::string& root : {project.Path(), via}) {
    for (const Case& c : cases) {
      auto got = resolveAssetAbs(root, c.ref, nullptr);
      if (!c.err) {
        EXPECT_TRUE(got.has_value()) << root << " " << c.ref << ": " << got.error().Message();
        continue;
      }
      ASSERT_FALSE(got.has_value()) << root << " " << c.ref << " gave " << *got;
      EXPECT_TRUE(got.error().Is(*c.err)) << root << " " << c.ref << ": " << got.error().Message();
    }
  }
  EXPECT_EQ(*resolveAssetAbs(project.Path(), "img/alias.png", nullptr), project / "img/a.png");
  EXPECT_EQ(*resolveAssetAbs(via, "img/alias.png", nullptr), project / "img/a.png");

  TempDir out;
  publisher about = exportPublisher(project, out, "about");
  about.href("users.png");
  about.href("secret.png");
  EXPECT_EQ(about.warnings.size(), 2u);
  EXPECT_EQ(base::ReadDirNames(out.Path())->size(), 0u);
}

TEST(ResolveAssetAbs, ResolverAnswersStayInTheirVolume) {
  TempDir project;
  TempDir photos;
  TempDir outside;
  photos.Write("2024/b.jpg", "JPG");
  photos.Write(".zevarizov/users.json", "{}");
  outside.Write("secret.txt", "secret");
  ASSERT_EQ(::symlink((outside / "secret.txt").c_str(), (photos / "leak.jpg").c_str()), 0);
  std::vector<std::string> asked;
  PathResolver resolve = [&](std::string_view ref) -> Result<std::string> {
    asked.emplace_back(ref);
    if (ref == "@photos/wrong.jpg") return outside / "secret.txt";
    if (ref == "@gone/x.jpg") return Fail(Errorf("unknown volume: gone"));
    if (ref.starts_with("@photos/")) return base::Join(photos.Path(), ref.substr(8));
    return std::string();  // the home folder answers
  };
  struct Case {
    const char* ref;
    const char* err;  // null: resolves
  } cases[] = {
      {"@photos/2024/b.jpg", nullptr},
      {"img/a.png", nullptr},
      {"@photos/leak.jpg", "path escapes project root"},
      {"@photos/.zevarizov/users.json", "path is reserved by zar"},
      {"@photos/wrong.jpg", "path escapes project root"},
      {"@gone/x.jpg", "unknown volume: gone"},
  };
  for (const Case& c : cases) {
    auto got = resolveAssetAbs(project.Path(), c.ref, resolve);
    if (!c.err) {
      EXPECT_TRUE(got.has_value()) << c.ref << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.ref << " gave " << *got;
    EXPECT_EQ(got.error().Message(), c.err) << c.ref;
  }
  EXPECT_EQ(*resolveAssetAbs(project.Path(), " @photos/2024/b.jpg ", resolve), photos / "2024/b.jpg");
  EXPECT_EQ(asked.back(), "@photos/2024/b.jpg");
}

TEST(AssetKeys, KeysCandidatesAndBaseNames) {
  struct Key {
    const char* ref;
    const char* key;
    const char* base;
  } keys[] = {
      {"@home/img/a.png", "img/a.png", "a.png"},
      {"img/a.png", "img/a.png", "a.png"},
      {"@photos/2024/b.jpg", "photos/2024/b.jpg", "b.jpg"},
      {"@photos", "photos", "@photos"},
      {"img\\c.png", "img/c.png", "c.png"},
  };
  for (const Key& k : keys) {
    EXPECT_EQ(publicAssetKey(k.ref), k.key) << k.ref;
    EXPECT_EQ(assetBaseName(k.ref), k.base) << k.ref;
  }
  struct Candidates {
    const char* key;
    std::vector<std::string> want;
  } candidates[] = {
      {"photos/2024/b.jpg", {"@photos/2024/b.jpg", "photos/2024/b.jpg", "@home/photos/2024/b.jpg"}},
      {"a.png", {"a.png", "@home/a.png"}},
      {"home/x.png", {"home/x.png", "@home/home/x.png"}},
      {"/x/y.png", {"@x/y.png", "x/y.png", "@home/x/y.png"}},
  };
  for (const Candidates& c : candidates) EXPECT_EQ(assetZarPathCandidates(c.key), c.want) << c.key;
}

TEST(AssetKeys, LiveJoin) {
  EXPECT_EQ(liveJoin("/api/v1/live/site.sitetree/", "about/"), "/api/v1/live/site.sitetree/about/");
  EXPECT_EQ(liveJoin("", ""), "/");
  EXPECT_EQ(liveJoin(" /p ", "x"), "/p/x");
  EXPECT_EQ(liveAssetURL("/p", ""), "/p/_asset/");
}

TEST(RewriteInspectorURLs, ContentURLsBecomePublisherLinks) {
  TempDir project;
  publisher live;
  live.root = project.Path();
  std::string html =
      R"(<img src="/files/img/a%20b.png?v=2"><img src='/api/v1/render/img/a.png?edge=1280'>)"
      R"(<a href="/api/v1/content/@photos/x.jpg">x</a><img src="/files/bad%zz.png">)"
      R"(<img src="/files/x%22onerror=alert(1)%20.png">)";
  EXPECT_EQ(rewriteInspectorURLs(html, live),
            R"(<img src="/_asset/img/a b.png?v=2"><img src='/_asset/img/a.png'>)"
            R"(<a href="/_asset/photos/x.jpg">x</a><img src="/_asset/bad%zz.png">)"
            R"(<img src="/_asset/x&#34;onerror=alert(1) .png">)");
}

TEST(CopyFile, MakesFoldersAndTruncates) {
  TempDir dir;
  dir.Write("src.txt", "new");
  dir.Write("deep/dst.txt", "old and longer");
  ASSERT_TRUE(copyFile(dir / "src.txt", dir / "deep/dst.txt"));
  EXPECT_EQ(ReadFile(dir / "deep/dst.txt"), "new");
  ASSERT_TRUE(copyFile(dir / "src.txt", dir / "a/b/c.txt"));
  EXPECT_EQ(ReadFile(dir / "a/b/c.txt"), "new");
  EXPECT_FALSE(copyFile(dir / "none.txt", dir / "x.txt").has_value());
  EXPECT_FALSE(base::Exists(dir / "x.txt"));
}

}  // namespace
}  // namespace zar::site
