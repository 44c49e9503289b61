// The rules of event, service and scheduled contributions, the compile check of event
// filter schemas over a small extracted tree, and the rules of executable and
// virtual-volume contributions: each row a small TOML manifest and the exact detail it
// must be refused with (empty: accepted).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "manifest_cases.h"
#include "plugincontract/manifest/events.h"
#include "plugincontract/manifest/executables.h"
#include "plugincontract/manifest/manifest.h"
#include "base/strings.h"
#include "plugincontract/problem/problem.h"

namespace zar::plugincontract::manifest {
namespace {

using testing::ManifestCase;
using testing::RunManifestCases;

constexpr std::string_view kEvxHead = R"(schema = "zar.plugin/v1"
id = "demo.events"
name = "Events"
version = "1.0.0"
icon = "icon.svg"
)";

std::string evxManifest(std::initializer_list<std::string_view> parts) {
  std::string out(kEvxHead);
  for (std::string_view part : parts) out += part;
  return out;
}

constexpr std::string_view kEvxSubscribe = R"(
[[requests]]
capability = "project.events.subscribe"
scope = { event_classes = ["scan.complete", "file.indexed"] }
)";

constexpr std::string_view kEvxSession = R"(
[runtime]
instance = "session"
)";

std::string evxEvent(std::string_view id, std::string_view classes, std::string_view extra = "") {
  return "\n[[contributions.events]]\nid = \"" + std::string(id) + "\"\ntitle = \"E\"\nentrypoint = \"on_event\"\n" +
         "event_classes = " + std::string(classes) + "\n" + std::string(extra);
}

std::string evxServicesRun(std::string_view ids) {
  return "\n[[requests]]\ncapability = \"project.services.run\"\nscope = { service_ids = " + std::string(ids) + " }\n";
}

std::string evxService(std::string_view id, std::string_view tick = "") {
  std::string out = "\n[[contributions.services]]\nid = \"" + std::string(id) +
                    "\"\ntitle = \"S\"\nstartup_entrypoint = \"start\"\n";
  if (!tick.empty()) out += "tick_entrypoint = \"" + std::string(tick) + "\"\n";
  return out;
}

std::string evxScheduled(std::string_view id, std::string_view entrypoint, std::string_view interval) {
  return "\n[[contributions.scheduled]]\nid = \"" + std::string(id) + "\"\ntitle = \"T\"\nentrypoint = \"" +
         std::string(entrypoint) + "\"\ninterval_seconds = " + std::string(interval) + "\n";
}

// n services, and the request granting them all unless without_request.
std::string evxServices(int n, bool without_request = false) {
  std::string ids = "[";
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string id = "s" + std::to_string(i);
    ids += (i ? ", \"" : "\"") + id + "\"";
    out += evxService(id);
  }
  return without_request ? out : out + evxServicesRun(ids + "]");
}

const InventorySet kEvxInventory{"icon.svg", "schemas/filter.json"};

TEST(EventContributionRules, Table) {
  const std::vector<ManifestCase> cases{
      {"event with subscribe passes",
       evxManifest({kEvxSubscribe, evxEvent("e1", R"(["file.indexed"])", "filter_schema = \"schemas/filter.json\"\n")}),
       kEvxInventory, ""},
      {"no subscribe request comes before the instance",
       evxManifest({kEvxSession, evxEvent("e1", R"(["file.indexed"])")}), kEvxInventory,
       "project.events.subscribe capability must be requested when event contributions are declared"},
      {"session instance",
       evxManifest({kEvxSession, kEvxSubscribe, evxEvent("e1", R"(["file.indexed"])")}), kEvxInventory,
       "runtime.instance must be call when event contributions are declared"},
      {"grant outside v1 even when unused",
       evxManifest({R"(
[[requests]]
capability = "project.events.subscribe"
scope = { event_classes = ["file.indexed", "file.deleted"] }
)",
                    evxEvent("e1", R"(["file.indexed"])")}),
       kEvxInventory, R"(project.events.subscribe scope.event_classes entry "file.deleted" is not a v1 event class)"},
      {"empty grant",
       evxManifest({"\n[[requests]]\ncapability = \"project.events.subscribe\"\nscope = { event_classes = [\"\"] }\n",
                    evxEvent("e1", R"(["file.indexed"])")}),
       kEvxInventory,
       "project.events.subscribe scope.event_classes must list at least one event class when event contributions are "
       "declared"},
      {"duplicate id folded",
       evxManifest({kEvxSubscribe, evxEvent("e1", R"(["file.indexed"])"), evxEvent("E1", R"(["file.indexed"])")}),
       kEvxInventory, R"(duplicate contribution id "E1" (event and event))"},
      {"unknown class whatever the grant",
       evxManifest({kEvxSubscribe, evxEvent("e1", R"(["file.moved"])")}), kEvxInventory,
       R"(event contribution "e1" declares unknown event class "file.moved")"},
      {"class not granted",
       evxManifest({"\n[[requests]]\ncapability = \"project.events.subscribe\"\nscope = { event_classes = "
                    "[\"scan.complete\"] }\n",
                    evxEvent("e1", R"(["file.indexed"])")}),
       kEvxInventory,
       R"(event contribution "e1" event class "file.indexed" is not covered by project.events.subscribe scope.event_classes)"},
      {"no classes", evxManifest({kEvxSubscribe, evxEvent("e1", "[]")}), kEvxInventory,
       R"(event contribution "e1" requires event_classes)"},
      {"filter schema outside inventory",
       evxManifest({kEvxSubscribe, evxEvent("e1", R"(["file.indexed"])", "filter_schema = \"schemas/other.json\"\n")}),
       kEvxInventory, R"(event contribution "e1" filter_schema "schemas/other.json" is not an inventory member)"},
      {"event and service share an id",
       evxManifest({kEvxSubscribe, evxEvent("same", R"(["file.indexed"])"), evxService("same"),
                    evxServicesRun(R"(["same"])")}),
       kEvxInventory, ""},
  };
  RunManifestCases(cases);
}

TEST(ServiceContributionRules, Table) {
  const std::vector<ManifestCase> cases{
      {"eight services pass", evxManifest({evxServices(8)}), kEvxInventory, ""},
      {"nine services fail before the request", evxManifest({evxServices(9, true)}), kEvxInventory, "contributions.services[] exceeds max_services_per_plugin (8)"},
      {"scheduled without services", evxManifest({evxScheduled("s", "tick", "60")}), kEvxInventory,
       "contributions.scheduled[] entries require a paired contributions.services[] entry"},
      {"no services.run request", evxManifest({evxService("s")}), kEvxInventory,
       "project.services.run capability must be requested when service contributions are declared"},
      {"session instance", evxManifest({kEvxSession, evxService("s"), evxServicesRun(R"(["s"])")}), kEvxInventory,
       "runtime.instance must be call when service contributions are declared"},
      {"service not granted", evxManifest({evxService("s"), evxServicesRun(R"(["t"])")}), kEvxInventory,
       R"(service contribution "s" is not covered by project.services.run scope.service_ids)"},
      {"tick without scheduled entry", evxManifest({evxService("s", "tick"), evxServicesRun(R"(["s"])")}),
       kEvxInventory,
       R"(service contribution "s" declares tick_entrypoint but has no paired contributions.scheduled[] entry with the same id)"},
      {"tick differs from scheduled entrypoint",
       evxManifest({evxService("s", "tick"), evxScheduled("s", "other", "60"), evxServicesRun(R"(["s"])")}),
       kEvxInventory, R"(service contribution "s" tick_entrypoint must equal paired scheduled.entrypoint)"},
      {"orphan scheduled entry",
       evxManifest({evxService("s"), evxScheduled("t", "tick", "60"), evxServicesRun(R"(["s"])")}), kEvxInventory,
       R"(orphan contributions.scheduled[] entry "t" has no matching contributions.services[] entry)"},
      {"scheduled for a service without tick",
       evxManifest({evxService("s"), evxScheduled("s", "tick", "60"), evxServicesRun(R"(["s"])")}), kEvxInventory,
       R"(orphan contributions.scheduled[] entry "s": matching service does not declare tick_entrypoint)"},
      {"service without tick and schedule", evxManifest({evxService("s"), evxServicesRun(R"(["s"])")}),
       kEvxInventory, ""},
      {"duplicate service", evxManifest({evxService("s"), evxService("S"), evxServicesRun(R"(["s", "S"])")}),
       kEvxInventory, R"(duplicate contribution id "S" (service and service))"},
  };
  RunManifestCases(cases);
}

TEST(ServiceContributionRules, IntervalBounds) {
  const std::vector<std::pair<const char*, const char*>> intervals{
      {"60", ""},
      {"86400", ""},
      {"59", R"(contributions.scheduled[] entry "s" interval_seconds must be between 60 and 86400)"},
      {"86401", R"(contributions.scheduled[] entry "s" interval_seconds must be between 60 and 86400)"},
      {"59.9", R"(contributions.scheduled[] entry "s" interval_seconds must be between 60 and 86400)"},
      {"\"3600\"", R"(contributions.scheduled[] entry "s" interval_seconds must be between 60 and 86400)"},
  };
  std::vector<ManifestCase> cases;
  for (const auto& [interval, detail] : intervals) {
    cases.push_back({interval,
                     evxManifest({evxService("s", "tick"), evxScheduled("s", "tick", interval), evxServicesRun(R"(["s"])")}),
                     kEvxInventory, detail});
  }
  RunManifestCases(cases);
}

// A package tree written by the test and removed afterwards.
class EventFilterSchemaTree : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zar-evx-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "schemas");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& rel, std::string_view bytes) {
    std::filesystem::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << bytes;
  }

  // The detail the filter check refuses the manifest with, "" when it passes.
  std::string filterDetail(std::string_view filter) {
    auto manifest = DecodeManifestTOML(
        evxManifest({kEvxSubscribe, evxEvent("e1", R"(["file.indexed"])", "filter_schema = \"" + std::string(filter) + "\"\n")}));
    EXPECT_TRUE(manifest.has_value());
    auto st = validateEventFilterSchemas(dir_.string(), *manifest);
    if (st) return "";
    const auto* issue = st.error().As<PackageIssue>();
    EXPECT_NE(issue, nullptr) << st.error().Message();
    if (!issue) return st.error().Message();
    EXPECT_EQ(issue->Code, "plugin.manifest_invalid");
    return issue->Detail;
  }

  std::filesystem::path dir_;
};

TEST_F(EventFilterSchemaTree, CompilesEachNamedSchema) {
  write("schemas/filter.json", R"({"type": "object", "properties": {"path": {"type": "string"}}})");
  EXPECT_EQ(filterDetail("schemas/filter.json"), "");

  // The manifest rule only asks for an inventory member; the content is this check's.
  write("schemas/bad.json", "{not json");
  auto manifest = DecodeManifestTOML(evxManifest(
      {kEvxSubscribe, evxEvent("e1", R"(["file.indexed"])", "filter_schema = \"schemas/bad.json\"\n")}));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_TRUE(ValidateManifestSemantics(*manifest, {"icon.svg", "schemas/bad.json"}).has_value());
  std::string detail = filterDetail("schemas/bad.json");
  EXPECT_TRUE(detail.starts_with(
      R"(event contribution "e1" filter_schema "schemas/bad.json" is not valid JSON Schema: parse JSON: )"))
      << detail;

  write("schemas/type.json", R"({"type": 12})");
  EXPECT_TRUE(filterDetail("schemas/type.json")
                  .starts_with(R"(event contribution "e1" filter_schema "schemas/type.json" is not valid JSON Schema: compile schema: )"));

  EXPECT_TRUE(filterDetail("schemas/missing.json")
                  .starts_with(R"(event contribution "e1" filter_schema "schemas/missing.json" is not valid JSON Schema: read member: )"));
}

TEST_F(EventFilterSchemaTree, NeverReadsOutsideTheTree) {
  // A file beside the tree that an escaping name or a planted link would reach.
  std::filesystem::path outside = dir_.parent_path() / (dir_.filename().string() + "-outside.json");
  std::ofstream(outside) << R"({"type": "object"})";
  std::string outside_name = outside.filename().string();
  EXPECT_EQ(filterDetail("../" + outside_name),
            R"(event contribution "e1" filter_schema "../)" + outside_name +
                R"(" is not valid JSON Schema: plugin.path_invalid: path escapes archive root: "../)" + outside_name + "\"");

  std::filesystem::create_symlink(outside, dir_ / "schemas/link.json");
  EXPECT_EQ(filterDetail("schemas/link.json"),
            R"(event contribution "e1" filter_schema "schemas/link.json" is not valid JSON Schema: plugin.path_invalid: path escapes archive root: "schemas/link.json")");

  std::filesystem::create_directory_symlink(dir_.parent_path(), dir_ / "up");
  EXPECT_EQ(filterDetail("up/" + outside_name),
            R"(event contribution "e1" filter_schema "up/)" + outside_name +
                R"(" is not valid JSON Schema: plugin.path_invalid: path escapes archive root: "up/)" + outside_name + "\"");

  std::filesystem::create_directories(dir_ / "schemas/dir.json");
  EXPECT_TRUE(filterDetail("schemas/dir.json")
                  .starts_with(R"(event contribution "e1" filter_schema "schemas/dir.json" is not valid JSON Schema: read member: )"));
  std::filesystem::remove(outside);
}


constexpr std::string_view kExeReadSelected = R"(
[[requests]]
capability = "project.files.read-selected"
scope = { extensions = [".exe", ".zip"] }
)";

constexpr std::string_view kExePlayersRead = R"(
[[requests]]
capability = "project.players.read"
scope = { player_id = "dosbox" }
)";

// A package-runtime plugin that ships no static player says why.
constexpr std::string_view kExeNoStaticPlayer = R"(
[static_player]
enabled = false
exempt_reason = "runtime only"
)";

std::string exeContribution(std::string_view id, std::string_view profile, std::string_view extra = "") {
  return "\n[[contributions.executable]]\nid = \"" + std::string(id) + "\"\ntitle = \"X\"\n" +
         "accept = { extensions = [\".EXE\"] }\ninspect_entrypoint = \"inspect\"\nextract_entrypoint = \"extract\"\n" +
         "runtime_profile = \"" + std::string(profile) + "\"\n" + std::string(extra);
}

constexpr std::string_view kExeOperator = "player_id = \"dosbox\"\nplayer_checklist = { files = [\"dos.bin\"], max_files = 1, max_bytes = 1024 }\n";

const InventorySet kExeInventory{"icon.svg", "runtime/boot.js", "runtime/preview.html", "docs/focus.md"};

std::string exeRuntime(std::string_view extra) {
  return evxManifest({kExeReadSelected, kExeNoStaticPlayer,
                      exeContribution("pkg", "package-runtime", "runtime_root = \"runtime\"\n" + std::string(extra))});
}

TEST(ExecutableContributionRules, Table) {
  const std::vector<ManifestCase> cases{
      {"opaque-wasm with an upper-case accepted extension", evxManifest({kExeReadSelected, exeContribution("x", "opaque-wasm")}),
       kExeInventory, ""},
      {"no read-selected request", evxManifest({exeContribution("x", "opaque-wasm")}), kExeInventory,
       "project.files.read-selected capability must be requested when executable contributions are declared"},
      {"session instance", evxManifest({kEvxSession, kExeReadSelected, exeContribution("x", "opaque-wasm")}),
       kExeInventory, "runtime.instance must be call when executable contributions are declared"},
      {"extension not granted",
       evxManifest({"\n[[requests]]\ncapability = \"project.files.read-selected\"\nscope = { extensions = [\".zip\"] }\n",
                    exeContribution("x", "opaque-wasm")}),
       kExeInventory,
       R"(executable contribution "x" accept extension ".EXE" is not covered by project.files.read-selected scope.extensions)"},
      {"unknown profile", evxManifest({kExeReadSelected, exeContribution("x", "native")}), kExeInventory,
       R"(executable contribution "x" has unknown runtime_profile "native")"},
      {"transport on opaque-wasm",
       evxManifest({kExeReadSelected, exeContribution("x", "opaque-wasm", "runtime_transport = \"source-url\"\n")}),
       kExeInventory, R"(executable contribution "x" requires package-runtime for runtime_transport)"},
      {"operator-player passes", evxManifest({kExeReadSelected, kExePlayersRead, exeContribution("op", "operator-player", kExeOperator)}),
       kExeInventory, ""},
      {"operator-player then opaque-wasm",
       evxManifest({kExeReadSelected, kExePlayersRead, exeContribution("op", "operator-player", kExeOperator),
                    exeContribution("x", "opaque-wasm")}),
       kExeInventory, "project.players.read must not be requested for opaque-wasm executable contributions"},
      {"opaque-wasm then operator-player without players.read",
       evxManifest({kExeReadSelected, exeContribution("x", "opaque-wasm"), exeContribution("op", "operator-player", kExeOperator)}),
       kExeInventory,
       "project.players.read capability must be requested when operator-player executable contributions are declared"},
      {"operator-player player id differs from the grant",
       evxManifest({kExeReadSelected, kExePlayersRead,
                    exeContribution("op", "operator-player",
                                    "player_id = \"other\"\nplayer_checklist = { files = [\"a\"], max_files = 1, max_bytes = 1 }\n")}),
       kExeInventory, "project.players.read scope.player_id must match executable contribution player_id"},
      {"checklist file shipped in a folder",
       evxManifest({kExeReadSelected, kExePlayersRead, exeContribution("op", "operator-player", kExeOperator)}),
       InventorySet{"icon.svg", "bios/dos.bin"},
       R"(executable contribution "op" player_checklist file "dos.bin" must not be an inventory member (operator dumps stay outside the package))"},
      {"longer name ending in the checklist file",
       evxManifest({kExeReadSelected, kExePlayersRead, exeContribution("op", "operator-player", kExeOperator)}),
       InventorySet{"icon.svg", "bios/mydos.bin"}, ""},
      {"member under _zar/players",
       evxManifest({kExeReadSelected, kExePlayersRead, exeContribution("op", "operator-player", kExeOperator)}),
       InventorySet{"icon.svg", "_zar/players/readme.txt"},
       R"(executable contribution "op" inventory must not include operator dump path "_zar/players/readme.txt")"},
      {"package-runtime with source-url and no preview", exeRuntime("runtime_transport = \"source-url\"\n"),
       kExeInventory, ""},
      {"package-runtime with bundle-channel and no preview", exeRuntime("runtime_transport = \"bundle-channel\"\n"),
       kExeInventory, R"(executable contribution "pkg" requires preview_document for bundle-channel)"},
      {"bundle-channel with preview",
       exeRuntime("runtime_transport = \"bundle-channel\"\npreview_document = \"runtime/preview.html\"\n"), kExeInventory, ""},
      {"package-runtime with players.read",
       evxManifest({kExeReadSelected, kExePlayersRead, kExeNoStaticPlayer,
                    exeContribution("pkg", "package-runtime", "runtime_root = \"runtime\"\n")}),
       kExeInventory, "project.players.read must not be requested for package-runtime executable contributions"},
      {"runtime root without members", exeRuntime("").replace(exeRuntime("").find("\"runtime\""), 9, "\"other/\""),
       kExeInventory, R"(executable contribution "pkg" runtime_root "other/" has no inventory members)"},
      {"focus document with backslashes is looked up as written", exeRuntime("focus_document = 'docs\\focus.md'\n"),
       kExeInventory, R"(executable contribution "pkg" focus_document "docs\\focus.md" is not an inventory member)"},
      {"focus document escaping", exeRuntime("focus_document = \"docs/../x.md\"\n"), kExeInventory,
       R"(executable contribution "pkg" focus_document "docs/../x.md" is invalid)"},
      {"preview_autostart false without preview", exeRuntime("preview_autostart = false\n"), kExeInventory,
       R"(executable contribution "pkg" preview_autostart requires preview_document)"},
      {"controls none without autostart",
       exeRuntime("preview_document = \"runtime/preview.html\"\npreview_controls = \"none\"\n"), kExeInventory, ""},
      {"controls none with autostart false",
       exeRuntime("preview_document = \"runtime/preview.html\"\npreview_controls = \"none\"\npreview_autostart = false\n"),
       kExeInventory, R"(executable contribution "pkg" preview_controls none requires preview_autostart)"},
      {"duplicate id folded",
       evxManifest({kExeReadSelected, exeContribution("x", "opaque-wasm"), exeContribution("X", "opaque-wasm")}),
       kExeInventory, R"(duplicate contribution id "X" (executable and executable))"},
  };
  RunManifestCases(cases);
}

TEST(ExecutableContributionRules, RuntimeRootNamesOneFolder) {
  const InventorySet inventory{"a/run.js", "ab/other.js"};
  for (std::string_view root : {"a/", "a", "a\\", " a/ "}) {
    SCOPED_TRACE(root);
    EXPECT_TRUE(validateRuntimeRootInventory("pkg", root, inventory).has_value());
  }
  // A member that merely begins with the folder's name lies outside it.
  EXPECT_FALSE(validateRuntimeRootInventory("pkg", "a", InventorySet{"ab/other.js"}).has_value());
  for (std::string_view root : {"", " ", ".", "/a", "a/../b"}) {
    SCOPED_TRACE(root);
    auto st = validateRuntimeRootInventory("pkg", root, inventory);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().As<PackageIssue>()->Detail,
              "executable contribution \"pkg\" runtime_root " + base::Quote(root) + " is invalid");
  }
}

std::string vvolume(std::string_view id, std::string_view extensions) {
  return "\n[[contributions.virtual_volumes]]\nid = \"" + std::string(id) + "\"\ntitle = \"V\"\nextensions = " +
         std::string(extensions) + "\nlist_entrypoint = \"list\"\nread_entrypoint = \"read\"\n";
}

TEST(VirtualVolumeContributionRules, Table) {
  const char* kOne = "virtual_volumes must declare one contribution with id default";
  const std::vector<ManifestCase> cases{
      {"one default volume, case differs from grant", evxManifest({kExeReadSelected, vvolume("default", R"([".ZIP"])")}),
       kExeInventory, ""},
      {"id other than default", evxManifest({kExeReadSelected, vvolume("zips", R"([".zip"])")}), kExeInventory, kOne},
      {"two volumes",
       evxManifest({kExeReadSelected, vvolume("default", R"([".zip"])"), vvolume("default", R"([".zip"])")}),
       kExeInventory, kOne},
      {"no read-selected", evxManifest({vvolume("default", R"([".zip"])")}), kExeInventory,
       "virtual_volumes require project.files.read-selected"},
      {"session instance", evxManifest({kEvxSession, kExeReadSelected, vvolume("default", R"([".zip"])")}),
       kExeInventory, "runtime.instance must be call when virtual_volumes contributions are declared"},
      {"no leading dot", evxManifest({kExeReadSelected, vvolume("default", R"(["zip"])")}), kExeInventory,
       R"(virtual_volumes extension "zip" is invalid or outside project.files.read-selected scope)"},
      {"wildcard", evxManifest({kExeReadSelected, vvolume("default", R"([".*"])")}), kExeInventory,
       R"(virtual_volumes extension ".*" is invalid or outside project.files.read-selected scope)"},
      {"not granted", evxManifest({kExeReadSelected, vvolume("default", R"([".tar"])")}), kExeInventory,
       R"(virtual_volumes extension ".tar" is invalid or outside project.files.read-selected scope)"},
  };
  RunManifestCases(cases);
}

}  // namespace
}  // namespace zar::plugincontract::manifest
