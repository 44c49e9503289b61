// Inspector listing, resolution and one call end to end: a scanned project, real
// releases of the inspector guest in `zar plugin-worker` children, the call input the
// guest receives, the checks of its answer and the row that stores it.
#include "plugins/contrib/inspectors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/jsonschema/document.h"
#include "host_fixtures.h"
#include "inspector_fixture.h"

namespace zar::plugins::contrib {
namespace {

using inspecttest::Inspector;
using inspecttest::InspectorProject;
using inspecttest::kMarkdown;
using inspecttest::NumberField;
using runtimetest::ExpectIssue;
using zar::testing::Bg;

using inspecttest::kInspectPlugin;

TEST(PluginInspectors, ManifestItemsAreReadLeniently) {
  auto manifest = plugincontract::jsonschema::ParseJSON(R"({"contributions":{"inspectors":[
      {"title":"no id"},
      "not a table",
      {"id":"all","entrypoint":"inspect","read_only":"yes","idempotent":false,"capabilities":["a","",1],
       "record_fields":{"fontFamily":"demo.inspect.font","fontStyle":3}},
      {"id":"md","title":"Markdown","entrypoint":"count","accept":{"extensions":[".md"]}},
      {"id":"all","entrypoint":"second"}]}})");
  ASSERT_TRUE(manifest);
  std::vector<InspectorContribution> list = inspectorsFromManifest("demo.p", "sha256:d", *manifest);
  ASSERT_EQ(list.size(), 3u);
  const InspectorContribution& all = list[0];
  EXPECT_EQ(all.Title, "all");
  EXPECT_TRUE(all.ReadOnly);
  EXPECT_FALSE(all.Idempotent);
  EXPECT_EQ(all.Capabilities, std::vector<std::string>{"a"});
  EXPECT_EQ(all.RecordFields, (std::map<std::string, std::string>{{"fontFamily", "demo.inspect.font"}}));
  ASSERT_NE(all.Accept.AsObject(), nullptr);
  EXPECT_TRUE(all.Accept.AsObject()->empty());
  EXPECT_EQ(list[1].Title, "Markdown");

  auto second = inspectorFromManifest("demo.p", "sha256:d", *manifest, "all");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Entrypoint, "inspect");  // the first item of the id wins
  EXPECT_FALSE(inspectorFromManifest("demo.p", "sha256:d", *manifest, "ALL"));
}

TEST(PluginInspectors, ResolutionRefusesInOrder) {
  InspectorProject p;
  p.Add(std::string(kInspectPlugin), Inspector("main", "inspect", kMarkdown));
  p.Scan();
  auto ok = ResolveInspectorContribution(p.host.get(), "  demo.inspect ", " main ");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->ContributionID, "main");
  EXPECT_EQ(ok->ContentDigest, p.project.Entry(kInspectPlugin).ActiveContentDigest);

  ExpectIssue(ResolveInspectorContribution(nullptr, kInspectPlugin, "main"), "plugin.not_found", "plugins not loaded");
  ExpectIssue(ResolveInspectorContribution(p.host.get(), " ", "main"), "plugin.not_found", "unknown plugin");
  ExpectIssue(ResolveInspectorContribution(p.host.get(), kInspectPlugin, ""), "plugin.not_found", "unknown inspector");
  ExpectIssue(ResolveInspectorContribution(p.host.get(), "demo.none", "main"), "plugin.not_found",
              "unknown plugin demo.none");
  ExpectIssue(ResolveInspectorContribution(p.host.get(), kInspectPlugin, "other"), "plugin.not_found",
              "unknown inspector other");

  RegistryPlugin& e = p.project.Entry(kInspectPlugin);
  e.Enabled = false;
  e.Quarantine = RegistryQuarantine{e.ActiveContentDigest, "test", "2026-12-17T09:00:00Z", "test"};
  p.project.Save();
  ExpectIssue(ResolveInspectorContribution(p.host.get(), kInspectPlugin, "main"), "plugin.quarantined",
              "invoke while quarantined");
  e.Quarantine.reset();
  p.project.Save();
  ExpectIssue(ResolveInspectorContribution(p.host.get(), kInspectPlugin, "main"), "plugin.not_enabled",
              "plugin is not enabled");
  e.Enabled = true;
  e.Approval->ContentDigest = hosttest::FakeDigest('0');
  p.project.Save();
  ExpectIssue(ResolveInspectorContribution(p.host.get(), kInspectPlugin, "main"), "plugin.precondition_failed",
              "invoke without approval");
  e.Approval->ContentDigest = e.ActiveContentDigest;
  p.Grant(std::string(kInspectPlugin), {});
  ExpectIssue(ResolveInspectorContribution(p.host.get(), kInspectPlugin, "main"), "plugin.capability_denied",
              "missing grant for \"project.metadata.read\"");
  auto listed = inspectorContributions(p.host.get());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());  // the listing skips what resolution refuses
}

// What the guest saw of the file's content, by the grants of its release.
TEST(PluginInspectors, ContentGoesOnlyWithTheReadGrantAndItsExtensions) {
  InspectorProject p;
  p.Write("notes/a.md", "alpha words");
  p.Add(std::string(kInspectPlugin), Inspector("main", "inspect", kMarkdown));
  p.Scan();
  files::Record file = p.Record("@home/notes/a.md");
  AnyMap txt_only;
  txt_only["extensions"] = json::Value::MakeArray({json::Value(".txt")});
  AnyMap md_upper;
  md_upper["extensions"] = json::Value::MakeArray({json::Value(".MD")});
  struct Case {
    const char* name;
    std::vector<std::string> grants;
    AnyMap scope;
    int64_t bytes;
    const char* text;
  } cases[] = {
      {"metadata only", {"project.metadata.read"}, {}, -1, "  a.md  "},
      {"read grant", {"project.metadata.read", "project.files.read-selected"}, {}, 11, "  alpha words  "},
      {"extension in scope", {"project.metadata.read", "project.files.read-selected"}, md_upper, 11,
       "  alpha words  "},
      {"extension outside scope", {"project.metadata.read", "project.files.read-selected"}, txt_only, -1,
       "  a.md  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p.Grant(std::string(kInspectPlugin), c.grants, c.scope);
    auto inspector = ResolveInspectorContribution(p.host.get(), kInspectPlugin, "main");
    ASSERT_TRUE(inspector) << inspector.error().Message();
    auto inv = invokeInspector(*p.host, Bg(), *inspector, file);
    ASSERT_TRUE(inv) << inv.error().Message();
    EXPECT_EQ(inv->CallID.size(), 26u);
    auto row = p.Row(kInspectPlugin, "main", "@home/notes/a.md");
    ASSERT_TRUE(row);
    EXPECT_EQ(NumberField(*row, "demo.inspect.bytes"), c.bytes);
    EXPECT_EQ(row->SearchText, c.text);  // stored as answered, blanks and all
    EXPECT_TRUE(row->Complete);
    EXPECT_EQ(row->Size, 11);
    EXPECT_EQ(row->Modified, file.Modified);
  }
}

TEST(PluginInspectors, RefusedAnswersAndCallsStoreNoRow) {
  InspectorProject p;
  p.Write("notes/a.md", "alpha");
  p.Add(std::string(kInspectPlugin),
        Inspector("missing", "inspect", kMarkdown, "record_fields = { fontFamily = \"demo.inspect.gone\" }\n") +
            Inspector("bad", "badfield", kMarkdown) + Inspector("fails", "fail", kMarkdown) +
            Inspector("font", "inspect", kMarkdown, "record_fields = { fontFamily = \"demo.inspect.font\" }\n"));
  p.Scan();
  files::Record file = p.Record("@home/notes/a.md");
  auto call = [&](std::string_view id) {
    auto inspector = ResolveInspectorContribution(p.host.get(), kInspectPlugin, id);
    EXPECT_TRUE(inspector) << inspector.error().Message();
    return invokeInspector(*p.host, Bg(), *inspector, file);
  };
  struct Case {
    const char* inspector;
    const char* message_part;
  } cases[] = {
      {"missing", "record field \"demo.inspect.gone\" must be a short string"},
      {"bad", "bytes"},  // the validator names the field outside any namespace
      {"fails", "inspector failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inspector);
    auto r = call(c.inspector);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.message_part), std::string::npos) << r.error().Message();
    EXPECT_FALSE(p.Row(kInspectPlugin, c.inspector, "@home/notes/a.md"));
  }
  EXPECT_EQ(p.Record("@home/notes/a.md").FontFamily, "");

  ASSERT_TRUE(call("font"));
  EXPECT_EQ(p.Record("@home/notes/a.md").FontFamily, "Serif");

  // A grant taken away after resolution is caught when the call is built.
  auto font = ResolveInspectorContribution(p.host.get(), kInspectPlugin, "font");
  ASSERT_TRUE(font);
  p.Grant(std::string(kInspectPlugin), {});
  (void)ResolveInspectorContribution(p.host.get(), kInspectPlugin, "font");  // the host reads the new grants
  ExpectIssue(invokeInspector(*p.host, Bg(), *font, file), "plugin.capability_denied",
              "project.metadata.read is not granted");
  files::Record pathless = file;
  pathless.Path = "  ";
  p.Grant(std::string(kInspectPlugin), {"project.metadata.read"});
  ASSERT_TRUE(ResolveInspectorContribution(p.host.get(), kInspectPlugin, "font"));
  ExpectIssue(invokeInspector(*p.host, Bg(), *font, pathless), "plugin.invalid_input", "file path is required");
}

TEST(PluginInspectors, MetadataExposesOnlyPublicMembers) {
  files::Record r;
  r.Volume = "docs";
  r.Path = "@docs/a.png";
  r.Name = "a.png";
  r.Extension = ".png";
  r.Size = 10;
  r.Modified = base::Time::FromUnix(1700000000, 999999999);
  r.Width = 4;
  r.Camera = "secret";
  r.FontFamily = "secret";
  r.IndexText = "secret";
  std::string meta = json::Encode(publicFileMetadata(r)).value();
  EXPECT_EQ(meta.find("secret"), std::string::npos) << meta;
  auto v = json::Parse(meta).value();
  EXPECT_EQ(v.Get("modified")->AsString(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(v.Get("kind")->AsString(), "unknown");
  EXPECT_EQ(v.Get("volume")->AsString(), "docs");
  EXPECT_EQ(v.Get("height"), nullptr);
  EXPECT_EQ(v.Get("first_seen"), nullptr);
  EXPECT_EQ(v.Get("symlink"), nullptr);
}

}  // namespace
}  // namespace zar::plugins::contrib
