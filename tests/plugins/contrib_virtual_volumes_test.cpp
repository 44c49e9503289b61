// Plugin virtual volumes: resolution of a plugin's "default" contribution, the checks of
// the engine's requests before any worker starts, and listings and reads answered by the
// fileops guest in a real `zar plugin-worker` child, checked strictly.
#include "plugins/contrib/virtual_volumes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fileops_fixture.h"

namespace zar::plugins::contrib {
namespace {

using fileopstest::Extensions;
using fileopstest::FileOpsProject;
using runtimetest::ExpectIssue;
using zar::testing::Bg;
namespace vv = zar::virtualvolume;

constexpr std::string_view kZipVolume =
    "\n[[contributions.virtual_volumes]]\nid = \"default\"\nlist_entrypoint = \"list\"\n"
    "read_entrypoint = \"read\"\nextensions = [\".zip\", \"\", 3]\n";

struct VolumeProject : FileOpsProject {
  VirtualVolumeContribution volume;
  VolumeProject() {
    AddOps("demo.vol", std::string(kZipVolume), {{"project.files.read-selected", {}}});
    Open();
    auto c = ResolveVirtualVolumeContribution(host.get(), "demo.vol");
    EXPECT_TRUE(c) << c.error().Message();
    if (c) volume = *c;
  }
  Result<vv::ListResult> List(std::string container, int64_t max_children = 0, std::string source = "@home/src") {
    vv::ListRequest req{"plugin:demo.vol", "vol", std::move(source), std::move(container), "", {max_children, 0}};
    return PluginListVirtualVolume(host.get(), Bg(), volume, req);
  }
  Result<vv::ReadResult> Read(std::string container, std::string child) {
    vv::ReadRequest req{"plugin:demo.vol", "vol", "@home/src", std::move(container), std::move(child)};
    return PluginReadVirtualVolume(host.get(), Bg(), volume, req);
  }
};

void ExpectSentinel(const Error& err, const Sentinel& s) { EXPECT_TRUE(err.Is(s)) << err.Message(); }

TEST(PluginVirtualVolumes, ResolutionReadsTheDefaultEntryAndNeedsTheReadGrant) {
  VolumeProject p;
  EXPECT_EQ(p.volume.ContributionID, "default");
  EXPECT_EQ(p.volume.ListEntrypoint, "list");
  EXPECT_EQ(p.volume.Extensions, std::vector<std::string>{".zip"});
  EXPECT_TRUE(VirtualVolumeAccepts(p.volume, "@home/src/Photos.ZIP/"));
  EXPECT_FALSE(p.volume.accepts("@home/src/photos.tar"));

  ExpectIssue(ResolveVirtualVolumeContribution(nullptr, "demo.vol"), "plugin.not_found", "plugins not loaded");
  ExpectIssue(ResolveVirtualVolumeContribution(p.host.get(), "demo.none"), "plugin.not_found",
              "unknown virtual volume plugin");
  p.AddOps("demo.other", "\n[[contributions.virtual_volumes]]\nid = \"zips\"\nextensions = [\".zip\"]\n",
           {{"project.files.read-selected", {}}});
  ExpectIssue(ResolveVirtualVolumeContribution(p.host.get(), "demo.other"), "plugin.not_found",
              "plugin has no default virtual volume contribution");
  p.AddOps("demo.bare", "\n[[contributions.virtual_volumes]]\nid = \"default\"\n",
           {{"project.files.read-selected", {}}});
  ExpectIssue(ResolveVirtualVolumeContribution(p.host.get(), "demo.bare"), "plugin.invalid_input",
              "virtual volume provider has no accepted extensions");
  // Every capability it requests granted, but not the read grant.
  p.project.Add("demo.noread", runtimetest::Guest("fileops"), [](testing::PluginPackage& pkg) {
    pkg.Manifest += std::string(kZipVolume) + "\n[[requests]]\ncapability = \"project.files.find\"\n";
  });
  p.ids.push_back("demo.noread");
  p.SetGrants("demo.noread", {});
  ExpectIssue(ResolveVirtualVolumeContribution(p.host.get(), "demo.noread"), "plugin.capability_denied",
              "project.files.read-selected is not granted");

  RegistryPlugin& e = p.project.Entry("demo.vol");
  e.Quarantine = RegistryQuarantine{e.ActiveContentDigest, "test", "2026-12-17T09:00:00Z", "test"};
  p.project.Save();
  ExpectIssue(ResolveVirtualVolumeContribution(p.host.get(), "demo.vol"), "plugin.quarantined",
              "virtual volume provider is quarantined");
  e.Quarantine.reset();
  e.Enabled = false;
  p.project.Save();
  ExpectIssue(ResolveVirtualVolumeContribution(p.host.get(), "demo.vol"), "plugin.not_enabled",
              "virtual volume provider is not enabled");
  e.Enabled = true;
  e.Approval->ContentDigest = "sha256:" + std::string(64, '0');
  p.project.Save();
  ExpectIssue(ResolveVirtualVolumeContribution(p.host.get(), "demo.vol"), "plugin.precondition_failed",
              "virtual volume provider has no approved release");
}

TEST(PluginVirtualVolumes, ContainersMustLieDirectlyInTheSourceFolder) {
  EXPECT_TRUE(validateVirtualContainer("@home/src", "@home/src/a.zip"));
  EXPECT_TRUE(validateVirtualContainer("@home/src/", "@home/src/a.zip"));
  EXPECT_TRUE(validateVirtualContainer("@home", "@home/a.zip"));
  for (auto [source, container] : std::vector<std::pair<std::string, std::string>>{
           {"@home/src", "@home/src/sub/a.zip"},
           {"@home/src", "@other/src/a.zip"},
           {"@home/src", "@home/srcx/a.zip"},
           {"@home/src", "@home/src"},
           {"@home", "@home/sub/a.zip"},
           {"@home/src", "@home/src/a\\b.zip"}}) {
    SCOPED_TRACE(source + " " + container);
    auto st = validateVirtualContainer(source, container);
    ASSERT_FALSE(st);
    ExpectSentinel(st.error(), vv::ErrInvalidRequest);
  }
}

TEST(PluginVirtualVolumes, ListingsAreCappedAndCheckedChildByChild) {
  VolumeProject p;
  auto ok = p.List("@home/src/a.ZIP");
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->Children.size(), 1u);
  EXPECT_EQ(ok->Children[0].Rel, "a.ZIP/a.txt");  // under the container's name as written
  EXPECT_EQ(ok->Children[0].Size, 3);

  struct Case {
    std::string container;
    int64_t max_children;
    size_t children;  // 0: the error below
    const Sentinel* err;
  };
  for (const Case& c : std::vector<Case>{
           {"@home/src/n1000.zip", 0, 1000, nullptr},
           {"@home/src/n1001.zip", 0, 0, &vv::ErrCapExceeded},
           {"@home/src/n1001.zip", 5000, 0, &vv::ErrCapExceeded},
           {"@home/src/n10.zip", 10, 10, nullptr},
           {"@home/src/n11.zip", 10, 0, &vv::ErrCapExceeded},
           {"@home/src/trunc.zip", 0, 0, &vv::ErrCapExceeded},
           {"@home/src/deep.zip", 0, 0, &vv::ErrInvalidRequest},
           {"@home/src/slash.zip", 0, 0, &vv::ErrInvalidRequest},
           {"@home/src/kind.zip", 0, 0, &vv::ErrInvalidRequest},
           {"@home/src/sub/a.zip", 0, 0, &vv::ErrInvalidRequest},
           {"@home/src/a.tar", 0, 0, &vv::ErrInvalidRequest}}) {
    SCOPED_TRACE(c.container + " max " + std::to_string(c.max_children));
    auto r = p.List(c.container, c.max_children);
    if (!c.err) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Children.size(), c.children);
      EXPECT_FALSE(r->Truncated);
    } else {
      ASSERT_FALSE(r);
      ExpectSentinel(r.error(), *c.err);
    }
  }
  // A request the engine's own checks refuse keeps their error.
  auto no_source = p.List("@home/src/a.zip", 0, "");
  ASSERT_FALSE(no_source);
}

TEST(PluginVirtualVolumes, ReadsReturnExactlyTheCommittedBlob) {
  VolumeProject p;
  auto r = p.Read("@home/src/a.zip", "docs/readme.txt");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Bytes, "member:docs/readme.txt");  // the entry without a handle is passed over
  EXPECT_EQ(r->Size, static_cast<int64_t>(r->Bytes.size()));
  EXPECT_EQ(r->Mime, "text/plain");
  for (auto [container, child] : std::vector<std::pair<std::string, std::string>>{
           {"@home/src/badsize.zip", "a.txt"},
           {"@home/src/a.zip", "../a.txt"},
           {"@home/src/a.zip", "docs//a.txt"},
           {"@home/src/a.zip", "docs\\a.txt"}}) {
    SCOPED_TRACE(container + " " + child);
    auto bad = p.Read(container, child);
    ASSERT_FALSE(bad);
    ExpectSentinel(bad.error(), vv::ErrInvalidRequest);
  }
}

}  // namespace
}  // namespace zar::plugins::contrib
