// The plugin provider's listing of a virtual volume's source folder: the accepted
// regular files of the folder on disk, in name order, within the listing's limit, and
// the volumes and links that leave nothing to list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/virtual/provider.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "files/index/errors.h"
#include "files/index/mime.h"
#include "files/index/paths.h"
#include "project_fixture.h"
#include "virtualvolume/registry.h"

namespace zar::app {
namespace {

using testing::ProjectTest;
using virtualvolume::Caps;
using virtualvolume::ListRequest;

// The test's own extension test, standing in for a plugin's.
bool zipOnly(std::string_view name) { return base::ToLowerAscii(name).ends_with(".zip"); }

class VirtualSourceTest : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    src_ = base::Join(root_, "src");
    ASSERT_TRUE(base::MkdirAll(src_).has_value());
  }
  PluginVirtualProvider& Provider() {
    if (!engine_) Open();
    provider_ = std::make_unique<PluginVirtualProvider>(&engine_->core());
    return *provider_;
  }
  static ListRequest Req(std::string_view source, Caps caps = {}) {
    ListRequest r;
    r.Provider = "plugin:zip";
    r.VolumeID = "arch";
    r.Source = files::PersistZarPath(source).value();
    r.Caps = caps;
    return r;
  }
  std::vector<std::string> Names(const virtualvolume::ListResult& r) {
    std::vector<std::string> out;
    for (const auto& c : r.Children) out.push_back(c.Name);
    return out;
  }
  base::Context ctx_ = base::Context::Background();
  std::string src_;
  std::unique_ptr<PluginVirtualProvider> provider_;
};

TEST_F(VirtualSourceTest, ListsAcceptedRegularFilesByName) {
  WriteFile(base::Join(src_, "b.zip"), "12345");
  WriteFile(base::Join(src_, "A.ZIP"), "1");
  WriteFile(base::Join(src_, "notes.txt"), "refused by the filter");
  ASSERT_TRUE(base::MkdirAll(base::Join(src_, "folder.zip")).has_value());
  ASSERT_EQ(::symlink("b.zip", base::Join(src_, "link.zip").c_str()), 0);
  ASSERT_EQ(::mkfifo(base::Join(src_, "pipe.zip").c_str(), 0600), 0);
  WriteFile(base::Join(src_, "folder.zip", "inner.zip"), "not a direct child");

  auto r = Provider().listSource(ctx_, zipOnly, Req("src"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->Truncated);
  ASSERT_EQ(Names(*r), (std::vector<std::string>{"A.ZIP", "b.zip"}));
  const virtualvolume::Child& b = r->Children[1];
  EXPECT_EQ(b.Rel, "b.zip");
  EXPECT_EQ(b.Kind, virtualvolume::kChildContainer);
  EXPECT_EQ(b.Size, 5);
  EXPECT_EQ(b.Mime, files::MIME("b.zip"));

  // Without a filter every regular file is a container; folders, links and pipes still are not.
  auto all = Provider().listSource(ctx_, nullptr, Req("@home/src/"));
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"A.ZIP", "b.zip", "notes.txt"}));
}

TEST_F(VirtualSourceTest, LimitCountsOnlyAcceptedFiles) {
  // Empty files made directly: a thousand synced writes would only slow the test.
  auto touch = [&](const std::string& name) {
    int fd = ::open(base::Join(src_, name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  };
  for (int i = 0; i < 1001; ++i) touch(Sprintf("c%04d.zip", i));
  for (int i = 0; i < 5; ++i) touch(Sprintf("a%d.txt", i));
  ASSERT_TRUE(base::MkdirAll(base::Join(src_, "b.zip")).has_value());

  struct Case {
    int64_t max_children;
    bool drop_last;  // remove c1000.zip first, leaving exactly 1000 accepted files
    size_t want;
    bool truncated;
  } cases[] = {
      {0, false, 1000, true},  {5000, false, 1000, true}, {2, false, 2, true},
      {0, true, 1000, false},  {1000, true, 1000, false}, {-1, true, 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_children);
    if (c.drop_last) ::unlink(base::Join(src_, "c1000.zip").c_str());
    auto r = Provider().listSource(ctx_, zipOnly, Req("src", Caps{c.max_children, 0}));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Children.size(), c.want);
    EXPECT_EQ(r->Truncated, c.truncated);
    EXPECT_EQ(r->Children.front().Name, "c0000.zip");
  }
}

TEST_F(VirtualSourceTest, SourcesWithNothingToList) {
  const std::string ext = Outside("ext");
  const std::string elsewhere = Outside("elsewhere");
  WriteFile(base::Join(elsewhere, "x.zip"), "");
  ASSERT_EQ(::symlink(elsewhere.c_str(), base::Join(ext, "away").c_str()), 0);
  AddVolume("ext", ext);
  AddVirtual("arch", "plugin:zip", "src");
  PluginVirtualProvider& p = Provider();

  struct Case {
    std::string source;
    const Sentinel* want;
  } cases[] = {
      // A virtual volume keeps no folder, even though its own source is one.
      {"@arch", &files::ErrUnknownVolume},
      {"@ext/away", &files::ErrPathEscapes},
      {"@home/missing", &base::ErrNotExist},
  };
  for (const auto& c : cases) {
    auto r = p.listSource(ctx_, zipOnly, Req(c.source));
    ASSERT_FALSE(r.has_value()) << c.source;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.source << ": " << r.error().Message();
  }
  EXPECT_EQ(p.listSource(ctx_, zipOnly, Req("@arch")).error().Message(), "unknown volume");
  EXPECT_EQ(p.listSource(ctx_, zipOnly, Req("@ext/away")).error().Message(), "path escapes project root");

  WriteFile(base::Join(src_, "a.zip"), "");
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  auto r = p.listSource(cancelled, zipOnly, Req("src"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "context canceled");
}

// A plugin the host does not know has no contribution: every "plugin:" listing, the
// source folder's included, gives the host's refusal; without an engine the provider
// is unknown.
TEST_F(VirtualSourceTest, ListingOfAnUnknownPlugin) {
  PluginVirtualProvider& p = Provider();
  WriteFile(base::Join(src_, "a.zip"), "");
  for (const std::string& container : {std::string(), files::PersistZarPath("src").value() + "/"}) {
    ListRequest req = Req("src");
    req.Container = container;
    auto r = p.ListChildren(ctx_, req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "plugin.not_found: unknown virtual volume plugin");
  }
  PluginVirtualProvider detached(nullptr);
  EXPECT_TRUE(detached.listSource(ctx_, zipOnly, Req("src")).error().Is(virtualvolume::ErrUnknownProvider));
}

}  // namespace
}  // namespace zar::app
