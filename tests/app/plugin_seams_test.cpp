// The engine's plugin seams answered by a real host: a `plugin:` virtual volume listed
// and read through the plugin's contribution (the fileops guest in real `zar
// plugin-worker` children), and the menus, desktop openers, widgets and new-file starters
// of an enabled plugin, gone once it is disabled.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "../plugins/runtime_fixture.h"
#include "app/engine.h"
#include "app/host/project_host.h"
#include "app/menus/project_menus.h"
#include "app/moves/project_moves.h"
#include "app/types/project_types.h"
#include "base/json.h"
#include "doctypes/registry.h"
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

std::string Encoded(const menus::View& v) {
  auto text = json::Encode(v.Catalog);
  return text ? *text : text.error().Message();
}

bool HasOpener(const std::vector<host::Entry>& entries, std::string_view id) {
  for (const host::Entry& e : entries)
    if (e.ID == id) return true;
  return false;
}

TEST(PluginSeams, MenusOpenersAndStartersFollowThePluginAndLeaveWhenDisabled) {
  plugins::runtimetest::RuntimeProject p;
  const std::string root = p.dir.Path();
  ASSERT_TRUE(base::MkdirAll(base::Join(root, ".zevarizov")).has_value());
  const std::string digest =
      p.Add("demo.ui", "", [](zar::testing::PluginPackage& pkg) {
         pkg.Manifest +=
             "\n[browser]\nentry = \"browser/main.js\"\n"
             "\n[[contributions.panels]]\nid = \"side\"\ntitle = \"Side panel\"\nmenu_path = [\"Tools\"]\n"
             "\n[[contributions.host_openers]]\nid = \"o\"\ntitle = \"Tune viewer\"\nnames = [\"zar-test-opener\"]\n"
             "accept = { extensions = [\".tune\"] }\n"
             "\n[[contributions.executable]]\nid = \"list\"\naccept = { extensions = [\".playlist\", \".sid\", \".note\"] }\n"
             "title = \"Tune\"\n"
             "\n[[contributions.widgets]]\nid = \"stars\"\ntitle = \"Stars\"\n"
             "\n[[requests]]\ncapability = \"browser.bridge\"\n"
             "\n[[requests]]\ncapability = \"project.widgets.use\"\n";
         pkg.Set("starter/playlist.json", "{\"tune\":1}");
         pkg.Set("starter/sid.json", "{\"sid\":true}");
         pkg.Set("starter/note.json", "{\"note\":1}");
       }).Digest;
  json::Value::Array widget_ids;
  widget_ids.emplace_back(std::string("stars"));
  p.Entry("demo.ui").Grants->Grants = {
      {"browser.bridge", {}},
      {"project.widgets.use", plugins::AnyMap{{"widget_ids", json::Value::MakeArray(std::move(widget_ids))}}}};
  p.Save();

  auto opened = Engine::Open(root);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  std::shared_ptr<Engine> e = *opened;
  auto menu = e->Menus().Menus(MenuCaller{.can_scan = true, .local = true});
  ASSERT_TRUE(menu.has_value()) << menu.error().Message();
  EXPECT_NE(Encoded(*menu).find("/plugin-panels/demo.ui/side"), std::string::npos) << Encoded(*menu);
  EXPECT_TRUE(HasOpener(e->Host().Host(), "plugin:demo.ui:host:o"));
  EXPECT_EQ(e->Types().starterFor("a.playlist"), "{\"tune\":1}");
  // Every extension a starter is offered for, not only playlists, and through the road
  // that makes new files; the engine's own formats keep their own content.
  auto made = e->Moves().Create(Bg(), "", "Song.SID");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(base::ReadFileLimited(base::Join(root, "Song.SID"), 1 << 20).value_or("?"), "{\"sid\":true}");
  const std::string note_while_enabled = e->Types().starterFor("a.note");
  EXPECT_TRUE(doctypes::KnownWidget("plugin:demo.ui:widget:stars"));

  auto off = e->Plugins().PluginDisable("demo.ui", digest, "");
  ASSERT_TRUE(off.has_value()) << off.error().Message();
  menu = e->Menus().Menus(MenuCaller{.can_scan = true, .local = true});
  ASSERT_TRUE(menu.has_value()) << menu.error().Message();
  EXPECT_EQ(Encoded(*menu).find("/plugin-panels/demo.ui/side"), std::string::npos) << Encoded(*menu);
  EXPECT_FALSE(HasOpener(e->Host().Host(), "plugin:demo.ui:host:o"));
  EXPECT_FALSE(doctypes::KnownWidget("plugin:demo.ui:widget:stars"));
  EXPECT_EQ(e->Types().starterFor("a.playlist"), "{\"title\":\"Untitled playlist\",\"tracks\":[]}\n");
  made = e->Moves().Create(Bg(), "", "other.sid");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(base::ReadFileLimited(base::Join(root, "other.sid"), 1 << 20).value_or("?"), "");
  EXPECT_EQ(note_while_enabled, e->Types().starterFor("a.note"));
  EXPECT_TRUE(e->Close().has_value());
}

}  // namespace
}  // namespace zar::app
