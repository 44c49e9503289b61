// Capability slots over a host loaded from a real registry and stored archives: the
// host's built-in offers, the offers of enabled plugins, the accept key of a lookup,
// the operator's selection in its file, and the "project.capabilities" host call.
#include "plugins/contrib/capabilities.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "base/json.h"
#include "plugins/contrib/capability_selector.h"
#include "plugins/host/host.h"
#include "plugins/host/services.h"
#include "../support/context.h"
#include "runtime_fixture.h"

namespace zar::plugins::contrib {
namespace {

using runtimetest::ExpectIssue;
using runtimetest::RuntimeProject;
using zar::testing::Bg;

// The engine's file-record reader over a fixed set of records.
struct FixedRecords : FileRecordReader {
  std::map<std::string, files::Record, std::less<>> records;
  Result<files::Record> File(const base::Context&, std::string_view path) override {
    auto it = records.find(path);
    if (it == records.end()) return Fail("file not found: " + std::string(path));
    return it->second;
  }
};

files::Record rec(std::string path, std::string ext, std::string mime = "") {
  files::Record r;
  r.Path = std::move(path);
  r.Extension = std::move(ext);
  r.Mime = std::move(mime);
  return r;
}

std::string offer(std::string_view id, std::string_view slot, std::string_view accept) {
  return "\n[[contributions.offers]]\nid = \"" + std::string(id) + "\"\nslot = \"" + std::string(slot) +
         "\"\naccept = " + std::string(accept) + "\n";
}

struct SlotProject {
  RuntimeProject project;
  std::shared_ptr<Host> host;
  std::shared_ptr<FixedRecords> files = std::make_shared<FixedRecords>();

  void AddPlugin(const std::string& id, const std::string& offers) {
    project.Add(id, "", [&](testing::PluginPackage& p) { p.Manifest += offers; });
  }
  void Load() {
    auto loaded = Host::Load(project.dir.Path());
    ASSERT_TRUE(loaded) << loaded.error().Message();
    host = *loaded;
    files->records["@home/notes.md"] = rec("@home/notes.md", ".md", "text/markdown");
    files->records["@home/NOTES.MD"] = rec("@home/NOTES.MD", ".MD");
    files->records["@home/scan.tiff"] = rec("@home/scan.tiff", ".tiff", "image/tiff");
    files->records["@home/pic.png"] = rec("@home/pic.png", ".png", "image/png");
    files->records["@home/README"] = rec("@home/README", "", "text/plain");
    host->SetFileRecordReader(files);
  }
  CapabilityLookupView Lookup(std::string_view slot, std::string_view path) {
    auto v = PluginCapabilityLookup(host.get(), Bg(), slot, path);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : CapabilityLookupView{};
  }
  std::string SelectorPath() const { return capabilitySelectorPath(project.dir.Path()); }
};

TEST(CapabilitySlots, AcceptKeyIsSortedLowerCasedParts) {
  auto key = [](std::string_view json) {
    auto d = plugincontract::jsonschema::ParseJSON(json);
    EXPECT_TRUE(d);
    return capabilityAcceptKey(d ? &*d : nullptr);
  };
  EXPECT_EQ(key(R"({"media_types":["image/png"],"extensions":[".PNG"]})"), "ext:.png|mt:image/png");
  EXPECT_EQ(key(R"({"host_viewer":"  Text ","extensions":[".b",".a",".a"]})"), "ext:.a|ext:.a|ext:.b|host_viewer:text");
  EXPECT_EQ(key(R"({"extensions":[""]})"), "");
  EXPECT_EQ(capabilityAcceptKey(nullptr), "");
}

TEST(CapabilitySlots, BuiltinPreviewAloneIsFilled) {
  SlotProject s;
  s.Load();
  CapabilityLookupView v = s.Lookup("files.preview", " @home/notes.md ");
  EXPECT_EQ(v.Path, "@home/notes.md");
  ASSERT_EQ(v.Occupants.size(), 1u);
  EXPECT_EQ(v.Occupants[0].PluginID, "zar.host");
  EXPECT_EQ(v.Occupants[0].ContributionID, "files.preview");
  EXPECT_EQ(v.Occupants[0].ContentDigest, "builtin");
  EXPECT_EQ(v.AcceptKey, "ext:.md");
  EXPECT_TRUE(v.Filled);
  EXPECT_EQ(s.Lookup("files.preview", "@home/NOTES.MD").AcceptKey, "ext:.md");

  CapabilityLookupView tiff = s.Lookup("media.page", "@home/scan.tiff");
  ASSERT_EQ(tiff.Occupants.size(), 1u);
  EXPECT_EQ(tiff.AcceptKey, "ext:.tif|ext:.tiff");

  CapabilityLookupView none = s.Lookup("demo.slot", "@home/notes.md");
  EXPECT_TRUE(none.Occupants.empty());
  EXPECT_FALSE(none.Filled);
  EXPECT_FALSE(std::filesystem::exists(s.SelectorPath()));
}

TEST(CapabilitySlots, PluginOfferNeedsSelectionAndSelectorFileIsWritten) {
  SlotProject s;
  // Requests a capability it is not granted: offers skip the grant test.
  s.AddPlugin("demo.md", offer("md", "files.preview", R"({ extensions = [".md"] })") +
                             "\n[[requests]]\ncapability = \"project.files.find\"\n");
  s.Load();
  CapabilityLookupView v = s.Lookup("files.preview", "@home/notes.md");
  ASSERT_EQ(v.Occupants.size(), 2u);
  EXPECT_EQ(v.Occupants[0].PluginID, "demo.md");
  EXPECT_EQ(v.Occupants[1].PluginID, "zar.host");
  EXPECT_EQ(v.Occupants[0].AcceptKey, "ext:.md");
  EXPECT_FALSE(v.Filled);
  EXPECT_EQ(v.SelectedPluginID, "");

  auto sel = PluginCapabilitySelect(s.host.get(), "files.preview", "ext:.md", "demo.md");
  ASSERT_TRUE(sel) << sel.error().Message();
  EXPECT_TRUE(sel->Filled);
  EXPECT_EQ(zar::testing::ReadFile(s.SelectorPath()),
            "{\n  \"schema\": \"zar.plugin.capability-selector/v1\",\n  \"selections\": [\n    {\n      \"slot\": "
            "\"files.preview\",\n      \"accept_key\": \"ext:.md\",\n      \"plugin_id\": \"demo.md\"\n    }\n  ]\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(s.SelectorPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  v = s.Lookup("files.preview", "@home/notes.md");
  EXPECT_TRUE(v.Filled);
  EXPECT_EQ(v.SelectedPluginID, "demo.md");
  EXPECT_TRUE(v.Occupants[0].Selected);
  EXPECT_FALSE(v.Occupants[1].Selected);

  // The host can be chosen again for a preview key; the entry is overwritten in place.
  ASSERT_TRUE(PluginCapabilitySelect(s.host.get(), "files.preview", "ext:.md", "zar.host"));
  v = s.Lookup("files.preview", "@home/notes.md");
  EXPECT_EQ(v.SelectedPluginID, "zar.host");
  EXPECT_EQ(s.host->Contributions().capabilitySelector->Selections.size(), 1u);
}

TEST(CapabilitySlots, SelectionChecksTheOffer) {
  SlotProject s;
  s.AddPlugin("demo.png", offer("png", "files.preview", R"({ extensions = [".png"], media_types = ["image/png"] })") +
                              offer("bytype", "media.page", R"({ media_types = ["image/*"] })"));
  s.AddPlugin("demo.type", offer("typed", "files.preview", R"({ media_types = ["image/*"] })"));
  s.Load();
  EXPECT_TRUE(PluginCapabilitySelect(s.host.get(), "files.preview", "ext:.png", "demo.png"));
  std::string before = zar::testing::ReadFile(s.SelectorPath());

  struct Refused {
    const char* slot;
    const char* key;
    const char* plugin;
    const char* code;
    const char* detail;
  } refused[] = {
      {"files.preview", "ext:.gif", "demo.png", "plugin.not_found", "plugin does not offer the slot and accept rule"},
      // Occupies .png files by type, but cannot be chosen under their ext: key.
      {"files.preview", "ext:.png", "demo.type", "plugin.not_found", "plugin does not offer the slot and accept rule"},
      // The host's offer outside preview cannot be chosen.
      {"media.page", "ext:.png", "zar.host", "plugin.not_found", "plugin does not offer the slot and accept rule"},
      {"files.preview", " ", "demo.png", "plugin.invalid_input", "slot, accept_key, and plugin_id are required"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(std::string(r.slot) + " " + r.key + " " + r.plugin);
    ExpectIssue(PluginCapabilitySelect(s.host.get(), r.slot, r.key, r.plugin), r.code, r.detail);
  }
  EXPECT_EQ(zar::testing::ReadFile(s.SelectorPath()), before);

  // An exact key of a non-preview offer can be chosen.
  EXPECT_TRUE(PluginCapabilitySelect(s.host.get(), "media.page", "mt:image/*", "demo.png"));
  CapabilityLookupView page = s.Lookup("media.page", "@home/pic.png");
  ASSERT_EQ(page.Occupants.size(), 2u);
  EXPECT_EQ(page.AcceptKey, "ext:.png");  // the host's key comes first
  EXPECT_FALSE(page.Filled);

  // A file without extension in preview takes the first matching offer's own key.
  s.files->records["@home/README"].Mime = "image/png";
  CapabilityLookupView bare = s.Lookup("files.preview", "@home/README");
  EXPECT_EQ(bare.AcceptKey, "ext:.png|mt:image/png");
}

TEST(CapabilitySlots, LookupFailures) {
  SlotProject s;
  s.Load();
  ExpectIssue(PluginCapabilityLookup(s.host.get(), Bg(), "files.previews", "@home/notes.md"), "plugin.invalid_input",
              "unknown capability slot");
  ExpectIssue(PluginCapabilityLookup(s.host.get(), Bg(), "files.preview", " "), "plugin.invalid_input",
              "slot and path are required");
  ExpectIssue(PluginCapabilityLookup(nullptr, Bg(), "files.preview", "@home/notes.md"), "plugin.not_found",
              "plugins not loaded");
  auto missing = PluginCapabilityLookup(s.host.get(), Bg(), "files.preview", "@home/gone.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "file not found: @home/gone.md");
  s.host->SetFileRecordReader(nullptr);
  ExpectIssue(PluginCapabilityLookup(s.host.get(), Bg(), "files.preview", "@home/notes.md"),
              "plugin.precondition_failed", "file metadata reader not configured");
}

TEST(CapabilitySlots, BrokenSelectorFileFailsLookupAndSelection) {
  SlotProject s;
  s.Load();
  s.project.dir.Write(".zevarizov/plugins/capability-selector.json", "{not json");
  auto v = PluginCapabilityLookup(s.host.get(), Bg(), "files.preview", "@home/notes.md");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Message().starts_with("capability selector: ")) << v.error().Message();
  auto sel = PluginCapabilitySelect(s.host.get(), "files.preview", "ext:.md", "zar.host");
  ASSERT_FALSE(sel);
  EXPECT_TRUE(sel.error().Message().starts_with("capability selector: ")) << sel.error().Message();
  EXPECT_EQ(zar::testing::ReadFile(s.SelectorPath()), "{not json");
}

TEST(CapabilitySlots, HostCallAnswersOnlyFilled) {
  SlotProject s;
  s.Load();
  auto call = [&](std::string_view op, std::string_view input) {
    auto req = json::Parse(R"({"input":)" + std::string(input) + "}");
    EXPECT_TRUE(req);
    auto a = dispatchProjectCapabilitiesHostCall(*s.host, Bg(), op, *req);
    EXPECT_TRUE(a);
    return a ? *a : runtime::HostCallAnswer{};
  };
  runtime::HostCallAnswer ok = call("lookup", R"({"slot":"files.preview","path":"@home/notes.md"})");
  EXPECT_FALSE(ok.Problem);
  EXPECT_EQ(ok.Body, R"({"schema":"zar.plugin.host.result/v1","output":{"filled":true}})");

  runtime::HostCallAnswer bad_op = call("select", "{}");
  EXPECT_TRUE(bad_op.Problem);
  EXPECT_NE(bad_op.Body.find("project.capabilities.select is not supported"), std::string::npos) << bad_op.Body;
  runtime::HostCallAnswer no_path = call("lookup", R"({"slot":"files.preview","path":3})");
  EXPECT_TRUE(no_path.Problem);
  EXPECT_NE(no_path.Body.find("slot and path are required"), std::string::npos) << no_path.Body;
  runtime::HostCallAnswer unknown = call("lookup", R"({"slot":"nope","path":"@home/notes.md"})");
  EXPECT_TRUE(unknown.Problem);
  EXPECT_NE(unknown.Body.find("unknown capability slot"), std::string::npos) << unknown.Body;
}

TEST(CapabilitySlots, GuestLookupThroughTheDispatcher) {
  ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1);
  SlotProject s;
  std::string digest = s.project
                           .Add("demo.asks", runtimetest::Guest("hostscript"),
                                [](testing::PluginPackage& p) {
                                  p.Manifest += "\n[[requests]]\ncapability = \"project.capabilities\"\n";
                                })
                           .Digest;
  s.project.Entry("demo.asks").Grants->Grants.push_back({"project.capabilities", {}});
  s.project.Save();
  s.Load();
  std::string input =
      R"({"calls":["{\"schema\":\"zar.plugin.host.request/v1\",\"capability\":\"project.capabilities\",)"
      R"(\"operation\":\"lookup\",\"input\":{\"slot\":\"files.preview\",\"path\":\"@home/notes.md\"}}"]})";
  auto out = s.host->invokePrepare(Bg(), "demo.asks", digest, "run", input);
  s.host->stopRuntime("demo.asks");
  ::unsetenv("ZAR_WORKER_EXE");
  ASSERT_TRUE(out) << out.error().Message();
  auto doc = json::Parse(*out);
  ASSERT_TRUE(doc) << *out;
  const json::Value& answer = *(*doc->Get("answers"))[0].Get("answer");
  EXPECT_EQ(answer.Get("schema")->AsString(), "zar.plugin.host.result/v1") << *out;
  EXPECT_EQ(answer.Get("output")->Size(), 1u) << *out;
  EXPECT_TRUE(answer.Get("output")->Get("filled")->AsBool()) << *out;
  EXPECT_EQ(answer.Get("blobs"), nullptr) << *out;
}

}  // namespace
}  // namespace zar::plugins::contrib
