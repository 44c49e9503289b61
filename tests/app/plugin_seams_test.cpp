// The engine's plugin seams answered by a real host: a `plugin:` virtual volume listed
// and read through the plugin's contribution (the fileops guest in real `zar
// plugin-worker` children).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "../plugins/runtime_fixture.h"
#include "app/engine.h"
#include "app/reads/project_reads.h"
#include "app/virtual/virtual_volumes.h"
#include "virtualvolume/provider.h"
#include "base/pathutil.h"
#include "config/volume.h"
#include "config/volumewriter.h"
#include "files/index/content.h"
#include "files/query/listing.h"
#include "plugins/host/host.h"
#include "app/plugins/project_plugins.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::Bg;

struct SeamWorkerExe {
  SeamWorkerExe() { ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1); }
  ~SeamWorkerExe() { ::unsetenv("ZAR_WORKER_EXE"); }
};

TEST(PluginSeams, PluginVirtualVolumeListsAndReadsThroughItsContribution) {
  SeamWorkerExe exe;
  plugins::runtimetest::RuntimeProject p;
  const std::string root = p.dir.Path();
  ASSERT_TRUE(base::MkdirAll(base::Join(root, ".zevarizov")).has_value());
  p.Add("demo.vol", plugins::runtimetest::Guest("fileops"), [](zar::testing::PluginPackage& pkg) {
    pkg.Manifest +=
        "\n[[contributions.virtual_volumes]]\nid = \"default\"\nlist_entrypoint = \"list\"\n"
        "read_entrypoint = \"read\"\nextensions = [\".zip\"]\n"
        "\n[[requests]]\ncapability = \"project.files.read-selected\"\n"
        "\n[[requests]]\ncapability = \"project.files.find\"\n";
  });
  p.Entry("demo.vol").Grants->Grants = {{"project.files.read-selected", {}}, {"project.files.find", {}}};
  p.Save();
  p.dir.Write("src/n2.zip", "zip bytes");
  p.dir.Write("src/other.txt", "not a container");
  config::Volume v;
  v.ID = "vol";
  v.Kind = "virtual";
  v.Provider = "plugin:demo.vol";
  v.Source = "src";
  ASSERT_TRUE(config::AppendVolume(root, v).has_value());

  auto opened = Engine::Open(root);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  std::shared_ptr<Engine> e = *opened;
  auto top = e->Reads().ChildNames(Bg(), "@vol");
  ASSERT_TRUE(top.has_value()) << top.error().Message();
  EXPECT_EQ(*top, (std::vector<std::string>{"n2.zip"}));
  auto inside = e->Reads().ChildNames(Bg(), "@vol/n2.zip");
  ASSERT_TRUE(inside.has_value()) << inside.error().Message();
  ASSERT_EQ(inside->size(), 2u);
  // Reads go through the members the expansion indexed.
  auto expanded = e->Virtual().ExpandVirtualVolume(Bg(), "vol", "@vol/n2.zip", virtualvolume::Caps{});
  ASSERT_TRUE(expanded.has_value()) << expanded.error().Message();
  auto member = e->Reads().Content(Bg(), "@vol/n2.zip/" + inside->front(), 0, 0);
  ASSERT_TRUE(member.has_value()) << member.error().Message() << " " << inside->front();
  EXPECT_NE(member->Data.find("member:"), std::string::npos) << member->Data;
  e->Plugins().host()->stopRuntime("demo.vol");
  EXPECT_TRUE(e->Close().has_value());
}

}  // namespace
}  // namespace zar::app
