// Executable contributions: the manifest reading, the registry over real releases (its
// order, its eligibility rules and its cache by registry etag), matching by signature
// and by accept rule, occupancy and operator players, and inspect and extract calls run
// by the fileops guest in real `zar plugin-worker` children.
#include "plugins/contrib/executables.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "plugincontract/schema/jsonschema/document.h"
#include "fileops_fixture.h"
#include "files/index/errors.h"
#include "host_fixtures.h"

namespace zar::plugins::contrib {
namespace {

using fileopstest::FileOpsProject;
using fileopstest::OpsGrant;
using runtimetest::ExpectIssue;
using zar::testing::Bg;

// One [[contributions.executable]] entry; extra is more TOML lines of it.
std::string Executable(std::string_view id, std::string_view accept, std::string_view extra = "",
                       std::string_view inspect = "exinspect", std::string_view extract = "exextract",
                       std::string_view profile = "opaque-wasm") {
  return "\n[[contributions.executable]]\nid = \"" + std::string(id) + "\"\naccept = " + std::string(accept) +
         "\ninspect_entrypoint = \"" + std::string(inspect) + "\"\nextract_entrypoint = \"" + std::string(extract) +
         "\"\nruntime_profile = \"" + std::string(profile) + "\"\n" + std::string(extra);
}

const std::vector<OpsGrant> kReadGrant{{"project.files.read-selected", {}}};

std::string Ids(const Result<ExecutableContribution>& c) {
  return c ? c->PluginID + ":" + c->ContributionID : "error: " + c.error().Message();
}

TEST(PluginExecutables, ManifestEntriesAreReadLeniently) {
  auto manifest = plugincontract::jsonschema::ParseJSON(R"({"browser":{"entry":"web/main.js"},
    "contributions":{"executable":[
      {"title":"no id"}, "not a table",
      {"id":"a","title":3,"max_source_bytes":12.9,"priority":"high","preview_autostart":"no",
       "signatures":[{"offset":2,"magic":"AB"},{"magic":""},{"offset":"x","magic":"Z"}],
       "player_checklist":{"files":["rom.bin","",4],"max_files":2.5,"max_bytes":10}},
      {"id":"b","title":"B","preview_autostart":false,"browser_entry":"own.js","accept":{"extensions":[".b"]}},
      {"id":"a","title":"second"}]}})");
  ASSERT_TRUE(manifest);
  auto list = executablesFromManifest("demo.x", "sha256:d", *manifest);
  ASSERT_EQ(list.size(), 3u);
  const ExecutableContribution& a = list[0];
  EXPECT_EQ(a.Title, "a");
  EXPECT_EQ(a.MaxSourceBytes, 12);
  EXPECT_EQ(a.Priority, 0);
  EXPECT_TRUE(a.PreviewAutostart);
  EXPECT_TRUE(a.PreviewAutostartSet);
  ASSERT_EQ(a.Signatures.size(), 2u);
  EXPECT_EQ(a.Signatures[0].Offset, 2);
  EXPECT_EQ(a.Signatures[1].Offset, 0);
  EXPECT_EQ(a.Signatures[1].Magic, "Z");
  ASSERT_TRUE(a.PlayerChecklist);
  EXPECT_EQ(a.PlayerChecklist->Files, std::vector<std::string>{"rom.bin"});
  EXPECT_EQ(a.PlayerChecklist->MaxFiles, 2);
  EXPECT_EQ(a.BrowserEntry, "web/main.js");
  EXPECT_EQ(a.ProviderID(), "plugin:demo.x:a");
  EXPECT_EQ(a.ContentDigest, "sha256:d");
  EXPECT_FALSE(list[1].PreviewAutostart);
  EXPECT_EQ(list[1].BrowserEntry, "own.js");
  EXPECT_EQ(list[2].Title, "a");  // the second "a" is read as the first
  EXPECT_FALSE(executableFromManifest("demo.x", "d", *manifest, "A"));
}

TEST(PluginExecutables, MatchingPrefersASignatureThenTheFirstAcceptingPlugin) {
  FileOpsProject p;
  p.AddOps("demo.first", Executable("disk", R"({ extensions = [".d64"] })", "priority = -1000\n"), kReadGrant);
  p.AddOps("demo.second",
           Executable("any", R"({ extensions = [".d64", ".PRG"] })",
                      "priority = 1000\nsignatures = [{ offset = 2, magic = \"C64\" }]\n"),
           kReadGrant);
  p.Open();
  Host* h = p.host.get();
  const files::Record none;
  struct Case {
    const char* name;
    std::string path, head, want;
  } cases[] = {
      {"extension, no signature: the first plugin, whatever its priority", "@home/a.d64", "", "demo.first:disk"},
      {"a later contribution's magic wins over an earlier extension", "@home/a.d64", "xxC64", "demo.second:any"},
      {"magic by signature alone", "@home/a.bin", "..C64..", "demo.second:any"},
      {"magic passing the head's end never matches", "@home/a.bin", "xxC6",
       "error: plugin.not_found: no plugin executable provider for file"},
      {"capitals in the path", "@home/A.PRG", "", "demo.second:any"},
      {"dot only in a folder name", "@home/x.d64/file", "", "error: plugin.not_found: no plugin executable provider for file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ids(MatchExecutableContribution(h, c.path, c.head, none)), c.want);
  }
  // With an index record the accept rule decides, media types included.
  files::Record rec;
  rec.Path = "@home/a.img";
  rec.Extension = ".img";
  EXPECT_EQ(Ids(MatchExecutableContribution(h, rec.Path, "", rec)), "error: plugin.not_found: no plugin executable provider for file");
  p.AddOps("demo.third", Executable("img", R"({ media_types = ["application/x-disk"] })"), kReadGrant);
  p.project.reg.ETag = nextETag(p.project.reg.ETag);  // a lifecycle save moves the etag
  p.project.Save();
  rec.Mime = "application/x-disk";
  EXPECT_EQ(Ids(MatchExecutableContribution(h, rec.Path, "", rec)), "demo.third:img");
  ExpectIssue(MatchExecutableContribution(nullptr, "a.d64", "", none), "plugin.not_found", "plugins not loaded");
}

TEST(PluginExecutables, TheRegistryIsRebuiltOnlyWhenTheEtagMoves) {
  FileOpsProject p;
  p.AddOps("demo.exe", Executable("disk", R"({ extensions = [".d64"] })"), kReadGrant);
  p.Open();
  Host* h = p.host.get();
  ASSERT_TRUE(MatchExecutableContribution(h, "a.d64", "", {}));
  // A registry saved under the same etag is not read as a new list.
  p.project.Entry("demo.exe").Enabled = false;
  p.project.Save();
  EXPECT_TRUE(MatchExecutableContribution(h, "a.d64", "", {}));
  p.project.reg.ETag = nextETag(p.project.reg.ETag);
  p.project.Save();
  EXPECT_FALSE(MatchExecutableContribution(h, "a.d64", "", {}));

  // Grants of an older release count for nothing; a plugin that requests nothing needs
  // none; quarantine takes the plugin out.
  RegistryPlugin& e = p.project.Entry("demo.exe");
  e.Enabled = true;
  e.Grants->ContentDigest = hosttest::FakeDigest('0');
  p.project.reg.ETag = nextETag(p.project.reg.ETag);
  p.project.Save();
  EXPECT_FALSE(MatchExecutableContribution(h, "a.d64", "", {}));
  e.Grants->ContentDigest = e.ActiveContentDigest;
  e.Quarantine = RegistryQuarantine{e.ActiveContentDigest, "test", "2026-12-17T09:00:00Z", "test"};
  p.project.reg.ETag = nextETag(p.project.reg.ETag);
  p.project.Save();
  EXPECT_FALSE(MatchExecutableContribution(h, "a.d64", "", {}));
}

TEST(PluginExecutables, OccupancyListsProvidersPlayersAndExtensionsOnce) {
  FileOpsProject p;
  const std::string player =
      "player_id = \"emu\"\ndump_install_hint = \"@home/_zar/players/emu\"\n"
      "player_checklist = { files = [\"rom.bin\"], max_files = 1, max_bytes = 16 }\n";
  p.AddOps("demo.exe",
           Executable("a", R"({ extensions = [" .D64 ", ".prg"] })", player, "exinspect", "exextract",
                      "operator-player") +
               Executable("b", R"({ extensions = [".d64"] })", "player_id = \"emu\"\n", "exinspect", "exextract",
                          "operator-player"),
           kReadGrant);
  p.Open();
  Host* h = p.host.get();

  auto occ = ExecutableOccupancyCapabilities(h);
  ASSERT_TRUE(occ) << occ.error().Message();
  ASSERT_EQ(occ->Providers.size(), 2u);
  EXPECT_EQ(json::Encode(occ->Providers[0]).value(),
            R"({"id":"plugin:demo.exe:a","pluginId":"demo.exe","contributionId":"a","runtimeProfile":"operator-player"})");
  EXPECT_EQ(occ->Extensions, (std::vector<std::string>{".d64", ".prg"}));
  ASSERT_EQ(occ->Players.size(), 1u);  // the second naming emu adds nothing
  EXPECT_EQ(json::Encode(occ->Players[0].Slot).value(),
            R"({"id":"emu","pluginId":"demo.exe","runtimeProfile":"operator-player","playerPresent":false,)"
            R"("missing":["player:emu"],"dumpInstallHint":"@home/_zar/players/emu"})");
  EXPECT_EQ(occ->Players[0].ChecklistFiles, std::vector<std::string>{"rom.bin"});
  EXPECT_EQ(occ->Players[0].MaxChecklistBytes, 16);

  p.Write("_zar/players/emu/rom.bin", "rom");
  auto resolved = ResolveOperatorPlayer(h, "  emu ");
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_EQ(resolved->ID, "emu");
  EXPECT_EQ(resolved->PluginID, "demo.exe");
  EXPECT_TRUE(resolved->PlayerPresent);
  EXPECT_TRUE(resolved->Missing.empty());
  EXPECT_EQ(resolved->Checklist.MaxBytes, 16);
  EXPECT_EQ(resolved->DumpInstallHint, "@home/_zar/players/emu");  // the first contribution answers
  ExpectIssue(ResolveOperatorPlayer(h, "other"), "plugin.not_found", "unknown player");

  // An invalid id is refused before the registry is read: an unreadable one is not seen.
  p.Write(".zevarizov/plugins/registry.json", "{");
  ExpectIssue(ResolveOperatorPlayer(h, "Emu"), "plugin.not_found", "unknown player");
  auto broken = ResolveOperatorPlayer(h, "emu");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message().find("plugins registry"), std::string::npos) << broken.error().Message();
}

// The call input the guest saw, from the preview's metadata.
json::Value GuestSaw(const executable::Manifest& m) {
  auto v = json::Parse(m.Metadata.Text());
  EXPECT_TRUE(v) << m.Metadata.Text();
  return v ? *v : json::Value();
}

// A number member of v, -99 when absent.
int64_t Num(const json::Value& v, std::string_view key) {
  const json::Value* m = v.IsObject() ? v.Get(key) : nullptr;
  return m && m->AsInt64() ? *m->AsInt64() : -99;
}
// A member encoded, "<none>" when absent.
std::string Member(const json::Value* v, std::string_view key) {
  const json::Value* m = v && v->IsObject() ? v->Get(key) : nullptr;
  return m ? json::Encode(*m).value() : "<none>";
}

TEST(PluginExecutables, InspectSendsTheHeadAndTheContentAndNamesTheContribution) {
  FileOpsProject p;
  p.Write("games/a.d64", std::string(100, 'g'));
  p.AddOps("demo.exe",
           Executable("disk", R"({ extensions = [".d64"] })", "title = \"Disk images\"\n") +
               Executable("old", R"({ extensions = [".d64"] })", "", "exold"),
           kReadGrant);
  p.Open();
  Host* h = p.host.get();
  files::Record file = p.Record("@home/games/a.d64");
  auto disk = MatchExecutableContribution(h, file.Path, "", file);
  ASSERT_TRUE(disk) << disk.error().Message();

  auto m = PluginInspectExecutable(h, Bg(), std::string(4096, 'h'), *disk, file);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Provider.ID, "plugin:demo.exe:disk");
  EXPECT_EQ(m->Provider.Title, "Disk images");
  EXPECT_EQ(m->Provider.Version, "g1");
  json::Value saw = GuestSaw(*m);
  EXPECT_EQ(Num(saw, "head"), 512);
  EXPECT_EQ(Num(saw, "content"), 100);
  // The guest sees the call envelope; the call input is its "input".
  const json::Value* envelope = saw.IsObject() ? saw.Get("input") : nullptr;
  const json::Value* input = envelope && envelope->IsObject() ? envelope->Get("input") : nullptr;
  ASSERT_NE(input, nullptr) << m->Metadata.Text();
  EXPECT_EQ(Member(input, "head"), R"({"blob":"head","bytes":512})");
  EXPECT_EQ(Member(input, "content"), R"({"blob":"content","bytes":100,"truncated":false})");
  EXPECT_EQ(Member(input->Get("file"), "path"), R"("@home/games/a.d64")");

  // No head: no head member and no blob 2.
  auto bare = PluginInspectExecutable(h, Bg(), "", *disk, file);
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(Num(GuestSaw(*bare), "head"), -1);
  json::Value bare_saw = GuestSaw(*bare);
  const json::Value* bare_envelope = bare_saw.IsObject() ? bare_saw.Get("input") : nullptr;
  ASSERT_NE(bare_envelope, nullptr);
  EXPECT_EQ(Member(bare_envelope->Get("input"), "head"), "<none>");
  EXPECT_NE(Member(bare_envelope->Get("input"), "file"), "<none>");

  ExecutableContribution old = *disk;
  old.InspectEntrypoint = "exold";
  ExpectIssue(PluginInspectExecutable(h, Bg(), "", old, file), "plugin.invalid_input",
              "executable inspect preview schema must be zar.executable-preview.v1");
  ExecutableContribution noentry = *disk;
  noentry.InspectEntrypoint = "  ";
  ExpectIssue(PluginInspectExecutable(h, Bg(), "", noentry, file), "plugin.invalid_input",
              "executable has no inspect entrypoint");
  ExecutableContribution other = *disk;
  other.Accept = plugincontract::jsonschema::ParseJSON(R"({"extensions":[".prg"]})").value();
  ExpectIssue(PluginInspectExecutable(h, Bg(), "", other, file), "plugin.invalid_input",
              "file does not match executable accept rule");
  ExpectIssue(PluginInspectExecutable(nullptr, Bg(), "", *disk, file), "plugin.not_found", "plugins not loaded");
}

TEST(PluginExecutables, ACallWithoutTheReadGrantStartsNoWorker) {
  FileOpsProject p;
  p.Write("a.d64", "disk");
  p.AddOps("demo.exe", Executable("disk", R"({ extensions = [".d64"] })"), {});
  p.Open();
  Host* h = p.host.get();
  files::Record file = p.Record("@home/a.d64");
  auto disk = executableFromManifest(
      "demo.exe", p.project.Entry("demo.exe").ActiveContentDigest,
      plugincontract::jsonschema::ParseJSON(
          R"({"contributions":{"executable":[{"id":"disk","accept":{"extensions":[".d64"]},)"
          R"("inspect_entrypoint":"exinspect","extract_entrypoint":"exextract"}]}})")
          .value(),
      "disk");
  ASSERT_TRUE(disk);
  ExpectIssue(PluginInspectExecutable(h, Bg(), "h", *disk, file), "plugin.capability_denied",
              "project.files.read-selected is not granted");
  ExpectIssue(PluginExtractExecutable(h, Bg(), "e", "raw", *disk, file), "plugin.capability_denied",
              "project.files.read-selected is not granted");
  EXPECT_TRUE(!h->Runtime() || h->Runtime()->workerCountFor("demo.exe", disk->ContentDigest) == 0);
}

// The host's content reader, recording what was asked and serving windows of a file of
// `size` bytes capped at `cap`; a negative size fails every read.
struct WindowContent : ContentReader {
  int64_t size = 0;
  int64_t cap = int64_t{1} << 40;
  std::vector<int64_t> asked;
  Result<files::Content> Content(const base::Context&, std::string_view, int64_t, int64_t length) override {
    asked.push_back(length);
    if (size < 0) return Fail(files::ErrNotFound);
    files::Content c;
    int64_t n = std::min({length, size, cap});
    c.Data.assign(static_cast<size_t>(n), 'c');
    c.Size = size;
    c.Truncated = n < size;
    return c;
  }
};

TEST(PluginExecutables, TheContentPrefixAsksWhatTheContributionWantsWithinBounds) {
  FileOpsProject p;
  p.AddOps("demo.exe", Executable("disk", R"({ extensions = [".d64"] })"), kReadGrant);
  p.Open();
  auto reader = std::make_shared<WindowContent>();
  p.host->SetContentReader(reader);
  files::Record rec;
  rec.Path = "@home/a.d64";
  rec.Name = "a.d64";
  struct Case {
    const char* name;
    int64_t max_source, record_size, file_size, cap, asked, got;
    bool truncated;
  } cases[] = {
      {"default 8 MiB", 0, 0, 9 << 20, 1 << 30, 8388608, 8388608, true},
      {"above 32 MiB", 40 << 20, 0, 40 << 20, 1 << 30, 33554432, 33554432, true},
      {"a small file whole", 0, 100, 100, 1 << 30, 100, 100, false},
      {"the contribution's own bound", 50, 100, 100, 1 << 30, 50, 50, true},
      {"the reader's own cap", 0, 4 << 20, 4 << 20, 2 << 20, 4 << 20, 2 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reader->asked.clear();
    reader->size = c.file_size;
    reader->cap = c.cap;
    rec.Size = c.record_size;
    auto prefix = readExecutableContentPrefix(*p.host, Bg(), c.max_source, rec);
    ASSERT_TRUE(prefix) << prefix.error().Message();
    EXPECT_EQ(reader->asked, std::vector<int64_t>{c.asked});
    EXPECT_EQ(static_cast<int64_t>(prefix->Bytes.size()), c.got);
    EXPECT_EQ(prefix->Truncated, c.truncated);
  }
  // A file the reader cannot serve goes without content; the call is not refused.
  reader->size = -1;
  auto disk = MatchExecutableContribution(p.host.get(), rec.Path, "", {});
  ASSERT_TRUE(disk);
  rec.Extension = ".d64";
  auto input = buildExecutableInspectCallInput(*p.host, Bg(), "", *disk, rec);
  ASSERT_TRUE(input) << input.error().Message();
  EXPECT_EQ(input->Input.find("\"content\""), std::string::npos) << input->Input;
  EXPECT_TRUE(input->Blobs.empty());
}

TEST(PluginExecutables, ExtractReturnsTheCommittedBlobAndRefusesAnEmptyOne) {
  FileOpsProject p;
  p.Write("a.d64", "disk");
  p.AddOps("demo.exe",
           Executable("disk", R"({ extensions = [".d64"] })") +
               Executable("zero", R"({ extensions = [".d64"] })", "", "exinspect", "exzero"),
           kReadGrant);
  p.Open();
  Host* h = p.host.get();
  files::Record file = p.Record("@home/a.d64");
  auto disk = MatchExecutableContribution(h, file.Path, "", file);
  ASSERT_TRUE(disk);
  auto out = PluginExtractExecutable(h, Bg(), "prg:1", "raw", *disk, file);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Bytes, "entry=prg:1");
  EXPECT_EQ(out->SuggestedFilename, "../saved.prg");  // untrusted: the previews sanitise it
  EXPECT_EQ(out->MediaType, "application/x-test");

  ExpectIssue(PluginExtractExecutable(h, Bg(), " ", "raw", *disk, file), "plugin.invalid_input",
              "entry and representation are required");
  ExecutableContribution zero = *disk;
  zero.ExtractEntrypoint = "exzero";
  ExpectIssue(PluginExtractExecutable(h, Bg(), "prg:1", "raw", zero, file), "plugin.invalid_input",
              "executable extract output blob payload is missing");
}

TEST(PluginExecutables, ResultChecksNameTheirFault) {
  auto result = [](std::string output, std::string blobs = "[]") {
    return R"({"schema":"zar.plugin.result/v1","output":)" + output + R"(,"blobs":)" + blobs + "}";
  };
  const std::string ok = R"({"schema":"zar.plugin.executable-extract-result/v1","output":{"blob":"output",)"
                         R"("bytes":3,"suggested_filename":"a.bin"}})";
  plugincontract::Blobs blobs{{7, "abc"}, {8, ""}};
  struct Case {
    std::string result, detail;
  } extract_cases[] = {
      {"[1]", "guest result is not JSON"},
      {R"({"schema":"other","output":{}})", "guest result schema must be zar.plugin.result/v1"},
      {R"({"schema":"zar.plugin.result/v1"})", "guest result missing output"},
      {result(ok, R"([{"name":"other","handle":"7"}])"), "executable result missing committed output blob"},
      {result(ok, R"([{"name":"output","handle":"0"}])"), "executable extract output blob handle is invalid"},
      {result(ok, R"([{"name":"output","handle":"x"}])"), "executable extract output blob handle is invalid"},
      {result(ok, R"([{"name":"output","handle":"9"}])"), "executable extract output blob payload is missing"},
      {result(ok, R"([{"name":"output","handle":"8"}])"), "executable extract output blob payload is missing"},
      // Two entries named output: the first decides.
      {result(ok, R"([{"name":"output","handle":"8"},{"name":"output","handle":"7"}])"),
       "executable extract output blob payload is missing"},
  };
  for (const Case& c : extract_cases) {
    SCOPED_TRACE(c.result);
    ExpectIssue(extractExecutableOutputBytes(c.result, blobs), "plugin.invalid_input", c.detail);
  }
  auto four = ok;
  four.replace(four.find("\"bytes\":3"), 9, "\"bytes\":4");
  ExpectIssue(extractExecutableOutputBytes(result(four, R"([{"name":"output","handle":"7"}])"), blobs),
              "plugin.invalid_input", "guest executable extract output bytes do not match blob size");
  auto got = extractExecutableOutputBytes(result(ok, R"([{"name":"output","handle":"7"},{"name":"output"}])"), blobs);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Bytes, "abc");
  EXPECT_EQ(got->MediaType, "");
  // A schema violation is the validator's own error.
  auto bad = ok;
  bad.replace(bad.find("\"a.bin\""), 7, "\"\"");
  EXPECT_FALSE(extractExecutableOutputBytes(result(bad, R"([{"name":"output","handle":"7"}])"), blobs));

  const std::string inspect = R"({"schema":"zar.plugin.executable-inspect-result/v1","preview":)";
  EXPECT_TRUE(validateExecutableInspectResult(result(inspect + R"({"schema":"zar.executable-preview.v1"}})")));
  ExpectIssue(validateExecutableInspectResult(result(inspect + R"({"provider":{"id":3}}})")), "plugin.invalid_input",
              "executable inspect preview is not valid JSON");
  ExpectIssue(validateExecutableInspectResult(result(inspect + R"({"schema":"zar.executable-preview.v2"}})")),
              "plugin.invalid_input", "executable inspect preview schema must be zar.executable-preview.v1");
  EXPECT_FALSE(validateExecutableInspectResult(result(inspect + "{}}")));  // an empty preview breaks the contract
}

TEST(PluginExecutables, ABusyWorkerAnswersInspectAndExtractAtOnce) {
  FileOpsProject p;
  p.Write("a.d64", "disk");
  p.AddOps("demo.exe",
           Executable("hold", R"({ extensions = [".d64"] })", "", "exhold") +
               Executable("disk", R"({ extensions = [".d64"] })"),
           {{"project.files.read-selected", {}}});
  p.Open();
  Host* h = p.host.get();
  files::Record file = p.Record("@home/a.d64");
  auto hold = MatchExecutableContribution(h, file.Path, "", file);
  ASSERT_TRUE(hold);
  ASSERT_EQ(hold->ContributionID, "hold");
  ExecutableContribution disk = *hold;
  disk.ContributionID = "disk";
  disk.InspectEntrypoint = "exinspect";

  auto held = std::async(std::launch::async, [&] { return PluginInspectExecutable(h, Bg(), "", *hold, file); });
  ASSERT_TRUE(p.holds->WaitInside(1));
  ExpectIssue(PluginInspectExecutable(h, Bg(), "", disk, file), "plugin.limit_exceeded",
              "worker already has an active invoke");
  ExpectIssue(PluginExtractExecutable(h, Bg(), "e", "raw", disk, file), "plugin.limit_exceeded",
              "worker already has an active invoke");
  p.holds->Release();
  auto first = held.get();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(PluginInspectExecutable(h, Bg(), "", disk, file));
}

}  // namespace
}  // namespace zar::plugins::contrib
