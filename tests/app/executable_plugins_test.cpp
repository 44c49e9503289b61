// Plugin-backed executable previews in the engine, over real programs (a Debian ELF
// program and the MinGW runtime DLLs) and the section-table guest in real `zar
// plugin-worker` children: who answers an inspection, the memo and the persisted rows,
// plugin extraction against objdump and objcopy, the occupancy block and the refresh of
// launch profiles from package runtimes and operator player slots, capabilities and the
// preview candidates.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../plugins/runtime_fixture.h"
#include "../support/context.h"
#include "../support/read_chars.h"
#include "../support/shell.h"
#include "app/core/core.h"
#include "app/engine.h"
#include "app/executable/project_executables.h"
#include "app/index/file_index.h"
#include "app/plugins/project_plugins.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "executable/registry.h"
#include "plugins/contrib/executables.h"
#include "plugins/contrib/package_runtimes.h"
#include "plugins/host/host.h"
#include "plugins/jobs/records.h"
#include "plugins/jobs/runner.h"
#include "plugins/jobs/submit.h"

namespace zar::app {
namespace {

using zar::testing::Bg;
using zar::testing::ShellOutput;
namespace pc = plugins::contrib;

constexpr std::string_view kSeh = "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libgcc_s_seh-1.dll";
constexpr std::string_view kDw2 = "/usr/lib/gcc/i686-w64-mingw32/12-win32/libgcc_s_dw2-1.dll";
constexpr std::string_view kElf = "/usr/bin/true";
constexpr std::string_view kProvider = "plugin:demo.sec:sections";

struct WorkerExe {
  WorkerExe() { ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1); }
  ~WorkerExe() { ::unsetenv("ZAR_WORKER_EXE"); }
};

// The section-table contribution: ELF by its magic alone, DLLs by extension with "MZ".
std::string SectionsContribution(std::string_view extra_extensions = "") {
  return "\n[[contributions.executable]]\nid = \"sections\"\ntitle = \"Section tables\"\n"
         "accept = { extensions = [\".dll\"" +
         std::string(extra_extensions) +
         "], media_types = [\"application/octet-stream\"] }\n"
         "signatures = [{ offset = 0, magic = \"\\u007fELF\" }, { offset = 0, magic = \"MZ\" }]\n"
         "inspect_entrypoint = \"secinspect\"\nextract_entrypoint = \"secextract\"\n"
         "runtime_profile = \"opaque-wasm\"\nmax_source_bytes = 33554432\n"
         "\n[[requests]]\ncapability = \"project.files.read-selected\"\n";
}

// objdump -h of a file: the section names and sizes in order.
std::vector<std::pair<std::string, int64_t>> ObjdumpSections(const std::string& path) {
  std::vector<std::pair<std::string, int64_t>> out;
  std::istringstream lines(ShellOutput("objdump -h '" + path + "'"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string idx, name, size;
    if (!(f >> idx >> name >> size)) continue;
    if (idx.empty() || idx.find_first_not_of("0123456789") != std::string::npos) continue;
    out.emplace_back(name, std::stoll(size, nullptr, 16));
  }
  return out;
}

std::vector<std::pair<std::string, int64_t>> ManifestSections(const executable::Manifest& m) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const executable::Entry& e : m.Entries) out.emplace_back(e.Name, e.Size);
  return out;
}

bool IsHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string Message(const Error& e) { return e.Message(); }

// The manifest as its persisted JSON, for comparing two.
std::string Text(const executable::Manifest& m) {
  auto t = executable::MarshalManifest(m);
  return t ? *t : t.error().Message();
}

class ExecutablePluginsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(base::MkdirAll(base::Join(root_, ".zevarizov")).has_value()); }
  void TearDown() override {
    if (engine_) {
      if (auto h = engine_->Plugins().host()) {
        for (const std::string& id : ids_) h->stopRuntime(id);
      }
      EXPECT_TRUE(engine_->Close().has_value());
    }
  }

  std::string Add(const std::string& id, const std::string& contributions,
                  const std::function<void(zar::testing::PluginPackage&)>& more = {}) {
    auto r = p_.Add(id, plugins::runtimetest::Guest("sections"), [&](zar::testing::PluginPackage& pkg) {
      pkg.Manifest += contributions;
      if (more) more(pkg);
    });
    p_.Entry(id).Grants->Grants = {{"project.files.read-selected", {}}};
    p_.reg.ETag = plugins::nextETag(p_.reg.ETag);
    p_.Save();
    ids_.push_back(id);
    return r.Digest;
  }
  void Copy(std::string_view from, const std::string& rel) {
    auto bytes = base::ReadFileLimited(std::string(from), 64 << 20);
    ASSERT_TRUE(bytes) << from;
    p_.dir.Write(rel, *bytes);
  }
  Engine& Open() {
    auto e = Engine::Open(root_);
    EXPECT_TRUE(e.has_value()) << e.error().Message();
    engine_ = *e;
    auto [totals, st] = engine_->Index().ScanVolumeWithOptions(Bg(), "home");
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return *engine_;
  }
  ProjectExecutables& X() { return engine_->Executables(); }
  Result<executable::Manifest> Inspect(std::string_view rel, InspectTimings* t) {
    return X().inspectExecutableWithPlugins(Bg(), root_, "home", rel, {}, "salt", t);
  }
  std::string Rows() {
    return ShellOutput("sqlite3 '" + root_ + "/.zevarizov/db/files.sqlite' 'select count(*) from executable_inspect'");
  }
  void Sql(const std::string& sql) { ShellOutput("sqlite3 '" + root_ + "/.zevarizov/db/files.sqlite' '" + sql + "'"); }
  pc::ExecutableContribution Contribution(std::string_view path) {
    auto c = pc::MatchExecutableContribution(engine_->Plugins().host().get(), path, "", files::Record{});
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : pc::ExecutableContribution{};
  }

  WorkerExe exe_;
  plugins::runtimetest::RuntimeProject p_;
  const std::string root_ = p_.dir.Path();
  std::vector<std::string> ids_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(ExecutablePluginsTest, DllInspectsOnceThenAnswersFromTheMemoWithoutReadingIt) {
  Add("demo.sec", SectionsContribution());
  Copy(kSeh, "win/libgcc_s_seh-1.dll");
  Open();
  const std::string abs = root_ + "/win/libgcc_s_seh-1.dll";

  InspectTimings first;
  auto m = Inspect("win/libgcc_s_seh-1.dll", &first);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Schema, "zar.executable-preview.v1");
  EXPECT_EQ(m->Provider.ID, kProvider);
  EXPECT_EQ(m->Provider.Title, "Section tables");
  EXPECT_EQ(m->Source.Path, "win/libgcc_s_seh-1.dll");
  EXPECT_EQ(m->Source.Size, 681726);
  EXPECT_EQ(m->Source.SHA256, ShellOutput("sha256sum '" + abs + "' | cut -c1-64 | tr -d '\\n'"));
  EXPECT_EQ(ManifestSections(*m), ObjdumpSections(abs));
  ASSERT_FALSE(m->Entries.empty());
  EXPECT_EQ(m->Entries[0].Actions[0].ID, "extract");
  EXPECT_EQ(m->Metadata.Text(), R"({"occupancy":{"maxSourceBytes":33554432,"runtimeProfile":"opaque-wasm"}})");
  ASSERT_EQ(m->LaunchProfiles.size(), 1u);
  EXPECT_EQ(m->LaunchProfiles[0].Engine, "opaque-wasm");
  EXPECT_GT(first.Wasm.count(), 0);
  EXPECT_GT(first.Read.count(), 0);
  EXPECT_EQ(Rows(), "1\n");

  const int64_t before = zar::testing::ReadChars();
  InspectTimings second;
  auto again = Inspect("win/libgcc_s_seh-1.dll", &second);
  const int64_t read = zar::testing::ReadChars() - before;
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Text(*again), Text(*m));
  EXPECT_EQ(second.Read.count(), 0);
  EXPECT_EQ(second.Wasm.count(), 0);
  EXPECT_LT(read, 681726 / 4) << "the memo hit read the file";
  EXPECT_EQ(Rows(), "1\n");

  // A memo emptied by a flush leaves the row, which answers without the plugin.
  X().cachesFlushed(CacheFlush{.inspect = true});
  InspectTimings third;
  auto from_row = Inspect("win/libgcc_s_seh-1.dll", &third);
  ASSERT_TRUE(from_row) << from_row.error().Message();
  EXPECT_EQ(Text(*from_row), Text(*m));
  EXPECT_EQ(third.Read.count(), 0);
  EXPECT_EQ(third.Wasm.count(), 0);
}

TEST_F(ExecutablePluginsTest, MagicOnlyProgramIsHashedEachTimeAndFoundInItsRow) {
  Add("demo.sec", SectionsContribution());
  Copy(kElf, "bin/true");
  Open();
  std::vector<InspectTimings> runs(3);
  executable::Manifest first;
  for (size_t i = 0; i < runs.size(); i++) {
    SCOPED_TRACE(i);
    auto m = Inspect("bin/true", &runs[i]);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->Provider.ID, kProvider);
    EXPECT_GT(runs[i].Read.count(), 0);  // never a cache hit by name
    if (i == 0) {
      first = *m;
      EXPECT_GT(runs[i].Wasm.count(), 0);
      EXPECT_EQ(ManifestSections(*m), ObjdumpSections(root_ + "/bin/true"));
      EXPECT_EQ(m->Format.ID, "elf64");
    } else {
      EXPECT_EQ(runs[i].Wasm.count(), 0);
      EXPECT_EQ(Text(*m), Text(first));
    }
  }
  EXPECT_EQ(Rows(), "1\n");
}

TEST_F(ExecutablePluginsTest, UpgradeBuiltInPrecedenceAndARowThatCannotBeWritten) {
  Add("demo.sec", SectionsContribution(", \".tprev\""));
  Copy(kSeh, "a.dll");
  p_.dir.Write("g.tprev", "ZAR-TEST-PREVIEW\n0");
  Open();
  InspectTimings t;
  ASSERT_TRUE(Inspect("a.dll", &t));
  ASSERT_EQ(Rows(), "1\n");

  // The built-in provider answers its own format, and nothing of it is kept.
  auto builtin = Inspect("g.tprev", nullptr);
  ASSERT_TRUE(builtin) << builtin.error().Message();
  EXPECT_EQ(builtin->Provider.ID, "test-preview");
  EXPECT_EQ(Rows(), "1\n");

  // A new release: the memo entry and the old digest's row no longer count.
  Add("demo.sec", SectionsContribution(", \".tprev\""),
      [](zar::testing::PluginPackage& pkg) { pkg.Set("NOTES", "second release"); });
  InspectTimings upgraded;
  auto m = Inspect("a.dll", &upgraded);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_GT(upgraded.Wasm.count(), 0);
  EXPECT_EQ(Rows(), "2\n");

  // A store that refuses the row fails the inspection, and nothing is memoised.
  Copy(kSeh, "b.dll");
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON executable_inspect BEGIN SELECT RAISE(ABORT, \"row refused\"); END;");
  InspectTimings refused;
  auto failed = Inspect("b.dll", &refused);
  ASSERT_FALSE(failed);
  EXPECT_NE(Message(failed.error()).find("row refused"), std::string::npos) << Message(failed.error());
  EXPECT_GT(refused.Wasm.count(), 0);
  Sql("DROP TRIGGER refuse;");
  InspectTimings retried;
  ASSERT_TRUE(Inspect("b.dll", &retried));
  EXPECT_GT(retried.Wasm.count(), 0);
}

TEST_F(ExecutablePluginsTest, PluginExtractionMatchesObjcopyAndKeepsTheStaleSourceRule) {
  Add("demo.sec", SectionsContribution());
  Copy(kSeh, "a.dll");
  Copy(kDw2, "b.dll");
  Open();
  // A PE32+ and a PE32 image: the sections objdump lists, the bytes objcopy writes.
  for (auto [rel, format] : {std::pair{"a.dll", "pe32+"}, std::pair{"b.dll", "pe32"}}) {
    SCOPED_TRACE(rel);
    const std::string abs = root_ + "/" + rel;
    auto m = Inspect(rel, nullptr);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->Format.ID, format);
    EXPECT_EQ(ManifestSections(*m), ObjdumpSections(abs));
    for (const std::string section : {".text", ".rdata", ".edata"}) {
      SCOPED_TRACE(section);
      auto x = X().extractExecutableWithPlugins(Bg(), root_, "home", {}, rel, m->Source.SHA256, section, "raw", "salt");
      ASSERT_TRUE(x) << x.error().Message();
      EXPECT_EQ(x->MIME, "application/octet-stream");
      EXPECT_EQ(x->Filename, section);
      const std::string want = p_.dir.Path("want.bin");
      ShellOutput("objcopy -O binary --only-section=" + section + " '" + abs + "' '" + want + "'");
      auto bytes = base::ReadFileLimited(want, 16 << 20);
      ASSERT_TRUE(bytes);
      EXPECT_EQ(x->Data.size(), bytes->size());
      EXPECT_TRUE(x->Data == *bytes);
    }
  }
  auto m = Inspect("a.dll", nullptr);
  ASSERT_TRUE(m) << m.error().Message();
  const std::string rev = m->Source.SHA256;
  auto renamed = X().extractExecutableWithPlugins(Bg(), root_, "home", {}, "a.dll", "", "name:../../x", "raw", "salt");
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(renamed->Filename, "x");

  auto art = X().artifactExecutableWithPlugins(Bg(), root_, "home", {}, "a.dll", rev, ".text", "raw", "salt");
  ASSERT_TRUE(art) << art.error().Message();
  EXPECT_EQ(art->SourceRevision, rev);
  EXPECT_EQ(art->Filename, ".text");

  // A caller that inspected another revision gets nothing, on both kinds of request.
  const std::string other(64, '0');
  auto stale = X().extractExecutableWithPlugins(Bg(), root_, "home", {}, "a.dll", other, ".text", "raw", "salt");
  ASSERT_FALSE(stale);
  const auto* problem = stale.error().As<executable::Problem>();
  ASSERT_NE(problem, nullptr) << stale.error().Message();
  EXPECT_EQ(problem->Code, "stale-source");
  EXPECT_EQ(problem->Title, "Source changed");
  EXPECT_EQ(problem->Detail, "source sha256 mismatch");
  auto stale_art = X().artifactExecutableWithPlugins(Bg(), root_, "home", {}, "a.dll", other, ".text", "raw", "salt");
  ASSERT_FALSE(stale_art);
  ASSERT_NE(stale_art.error().As<executable::Problem>(), nullptr);
  EXPECT_EQ(stale_art.error().As<executable::Problem>()->Code, "stale-source");
}

TEST_F(ExecutablePluginsTest, OccupancyBlockAndFocusDocuments) {
  Open();
  pc::ExecutableContribution c;
  c.PluginID = "demo.x";
  c.ContributionID = "c";
  c.RuntimeProfile = "opaque-wasm";
  c.PlayerID = "emu";
  struct Case {
    const char* name;
    std::string metadata, want;
  } cases[] = {
      {"no metadata", "", R"({"occupancy":{"playerId":"emu","runtimeProfile":"opaque-wasm"}})"},
      {"not an object", "[1,2]", R"({"occupancy":{"playerId":"emu","runtimeProfile":"opaque-wasm"}})"},
      {"members kept, old block replaced", R"({"a":1,"occupancy":{"stale":true}})",
       R"({"a":1,"occupancy":{"playerId":"emu","runtimeProfile":"opaque-wasm"}})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    executable::Manifest m;
    if (!k.metadata.empty()) m.Metadata = json::Raw(k.metadata);
    EXPECT_EQ(X().mergePluginExecutableManifest(m, c).Metadata.Text(), k.want);
  }
  for (auto [root, doc, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"app", "app/index.html", "index.html"},
           {"app", "other/index.html", "other/index.html"},
           {"/app/", "app\\index.html", "index.html"},
           {"web\\app", " web/app/play.html ", "play.html"},
           {"", "app/index.html", "app/index.html"},
           {"app", "application/index.html", "application/index.html"},
       }) {
    EXPECT_EQ(packageRuntimeFocusDocument(root, doc), want) << root << " " << doc;
  }
}

// Counts the package-runtime warm-ups that reach the host's hooks.
struct CountingHooks : plugins::ForwardingLifecycleHooks {
  using ForwardingLifecycleHooks::ForwardingLifecycleHooks;
  std::atomic<int> warms{0};
  void WarmPackageRuntimeForPlugin(std::string_view id, std::string_view digest) override {
    warms++;
    ForwardingLifecycleHooks::WarmPackageRuntimeForPlugin(id, digest);
  }
};

executable::LaunchProfile Profile(std::string id, bool available, std::vector<std::string> missing,
                                  std::string revision = "") {
  executable::LaunchProfile p;
  p.ID = std::move(id);
  p.Engine = "opaque-wasm";
  p.Available = available;
  p.Input = "source";
  p.Missing = std::move(missing);
  p.ArtifactsRevision = std::move(revision);
  return p;
}

TEST_F(ExecutablePluginsTest, PackageRuntimeIsUnpackedOnceAndThenServesThePluginsAvailability) {
  const std::string digest = Add("demo.rt",
                                 "\n[[contributions.executable]]\nid = \"player\"\naccept = { extensions = [\".pkg\"] }\n"
                                 "inspect_entrypoint = \"secinspect\"\nextract_entrypoint = \"secextract\"\n"
                                 "runtime_profile = \"package-runtime\"\nruntime_root = \"web/app\"\n"
                                 "preview_document = \"web/app/index.html\"\nfocus_document = \"web\\\\app\\\\index.html\"\n"
                                 "\n[[requests]]\ncapability = \"project.files.read-selected\"\n",
                                 [](zar::testing::PluginPackage& pkg) {
                                   pkg.Set("web/app/index.html", "<!doctype html><script src='app.js'></script>");
                                   pkg.Set("web/app/app.js", "run();");
                                 });
  Open();
  auto host = engine_->Plugins().host();
  auto counting = std::make_shared<CountingHooks>(host->CurrentLifecycleHooks());
  host->SetLifecycleHooks(counting);
  const pc::ExecutableContribution c = Contribution("x.pkg");
  ASSERT_EQ(c.ContentDigest, digest);

  executable::Manifest m;
  m.LaunchProfiles = {Profile("a", true, {}), Profile("b", false, {"x"}, "own")};
  executable::Manifest waiting = X().mergePluginExecutableManifest(m, c);
  ASSERT_EQ(waiting.LaunchProfiles.size(), 2u);
  EXPECT_FALSE(waiting.LaunchProfiles[0].Available);
  EXPECT_EQ(waiting.LaunchProfiles[0].Missing, std::vector<std::string>{"runtime:package"});
  EXPECT_FALSE(waiting.LaunchProfiles[1].Available);
  EXPECT_EQ(waiting.LaunchProfiles[1].Missing, (std::vector<std::string>{"x", "runtime:package"}));
  auto meta = json::Parse(waiting.Metadata.Text());
  ASSERT_TRUE(meta) << waiting.Metadata.Text();
  const json::Value* occ = meta->Get("occupancy");
  ASSERT_NE(occ, nullptr);
  EXPECT_EQ(occ->Get("contentDigest")->AsString(), digest);
  EXPECT_EQ(occ->Get("previewDocument")->AsString(), "index.html");
  EXPECT_EQ(occ->Get("focusDocument")->AsString(), "index.html");
  EXPECT_TRUE(occ->Get("previewAutostart")->AsBool());
  EXPECT_EQ(json::Encode(*occ->Get("guestMissingByProfile")).value(), R"({"a":null,"b":["x"]})");

  const std::string cache = pc::PackageRuntimeCacheDir(root_, digest);
  for (int i = 0; i < 600 && !pc::PackageRuntimeCacheReady(cache, digest); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(pc::PackageRuntimeCacheReady(cache, digest));
  EXPECT_EQ(counting->warms.load(), 1);
  const std::string revision = pc::ReadPackageRuntimeRevisionFile(cache);
  ASSERT_TRUE(IsHex64(revision)) << revision;

  // The same cached manifest, once unpacked: the plugin's own answer and the revision.
  executable::Manifest ready = X().refreshCachedPluginExecutableManifest(waiting, c);
  EXPECT_TRUE(ready.LaunchProfiles[0].Available);
  EXPECT_TRUE(ready.LaunchProfiles[0].Missing.empty());
  EXPECT_EQ(ready.LaunchProfiles[0].ArtifactsRevision, revision);
  EXPECT_FALSE(ready.LaunchProfiles[1].Available);
  EXPECT_EQ(ready.LaunchProfiles[1].Missing, std::vector<std::string>{"x"});
  EXPECT_EQ(ready.LaunchProfiles[1].ArtifactsRevision, revision);  // "runtime:package" was missing
  EXPECT_NE(ready.Metadata.Text().find(R"("preloadByDocument":{"index.html":[)"), std::string::npos)
      << ready.Metadata.Text();
  EXPECT_EQ(counting->warms.load(), 1);

  // A profile with its own revision that never waited for the runtime keeps it.
  executable::Manifest own;
  own.LaunchProfiles = {Profile("c", true, {}, "mine")};
  own = X().refreshCachedPluginExecutableManifest(own, c);
  EXPECT_EQ(own.LaunchProfiles[0].ArtifactsRevision, "mine");

  // An explicit preview_autostart is the contribution's.
  pc::ExecutableContribution off = c;
  off.PreviewAutostart = false;
  off.PreviewAutostartSet = true;
  EXPECT_NE(X().mergePluginExecutableManifest(m, off).Metadata.Text().find(R"("previewAutostart":false)"),
            std::string::npos);
}

TEST_F(ExecutablePluginsTest, OperatorPlayerSlotAndCapabilities) {
  Add("demo.emu",
      "\n[[contributions.executable]]\nid = \"emu\"\ntitle = \"Emulator\"\naccept = { extensions = [\".D64\", \" .Prg \"] }\n"
      "inspect_entrypoint = \"secinspect\"\nextract_entrypoint = \"secextract\"\n"
      "runtime_profile = \"operator-player\"\nplayer_id = \"emu\"\n"
      "player_checklist = { files = [\"rom.bin\"], max_files = 1, max_bytes = 16 }\n"
      "\n[[requests]]\ncapability = \"project.files.read-selected\"\n");
  Add("demo.sec", SectionsContribution());
  Open();
  const pc::ExecutableContribution c = Contribution("disk.d64");
  executable::Manifest m;
  m.LaunchProfiles = {Profile("a", true, {}), Profile("b", true, {}, "own")};
  executable::Manifest absent = X().refreshCachedPluginExecutableManifest(m, c);
  for (const executable::LaunchProfile& p : absent.LaunchProfiles) {
    EXPECT_FALSE(p.Available);
    EXPECT_EQ(p.Missing, std::vector<std::string>{"player:emu"});
  }

  const executable::Status base = executable::Capabilities(root_, true, false, "");
  executable::Status caps = X().mergePluginExecutableCapabilities(base);
  ASSERT_EQ(caps.Players.size(), 1u);
  EXPECT_FALSE(caps.Players[0].PlayerPresent);
  EXPECT_TRUE(caps.Players[0].ArtifactsRevision.empty());

  p_.dir.Write("_zar/players/emu/rom.bin", "rom");
  executable::Manifest present = X().refreshCachedPluginExecutableManifest(absent, c);
  ASSERT_EQ(present.LaunchProfiles.size(), 2u);
  EXPECT_TRUE(present.LaunchProfiles[0].Available);
  EXPECT_TRUE(present.LaunchProfiles[0].Missing.empty());
  EXPECT_TRUE(IsHex64(present.LaunchProfiles[0].ArtifactsRevision)) << present.LaunchProfiles[0].ArtifactsRevision;
  EXPECT_EQ(present.LaunchProfiles[1].ArtifactsRevision, "own");

  caps = X().mergePluginExecutableCapabilities(base);
  std::vector<std::string> providers;
  for (const executable::ProviderInfo& p : caps.Providers) providers.push_back(p.ID);
  EXPECT_EQ(providers, (std::vector<std::string>{"plugin:demo.emu:emu", std::string(kProvider)}));
  ASSERT_EQ(caps.Players.size(), 1u);
  EXPECT_TRUE(caps.Players[0].PlayerPresent);
  EXPECT_EQ(caps.Players[0].ArtifactsRevision, present.LaunchProfiles[0].ArtifactsRevision);
  EXPECT_EQ(caps.OccupancyExtensions, (std::vector<std::string>{".d64", ".dll", ".prg", ".tprev"}));

  // A host that cannot say leaves the built-in capabilities as they are.
  p_.dir.Write(".zevarizov/plugins/registry.json", "{");
  EXPECT_EQ(json::Encode(X().mergePluginExecutableCapabilities(base)).value(), json::Encode(base).value());
  p_.Save();
}

TEST_F(ExecutablePluginsTest, WithoutAPluginHost) {
  Open();
  ProjectExecutables x(engine_->core(), [] { return std::shared_ptr<plugins::Host>(); });
  plugins::runtimetest::ExpectIssue(x.ResolvePackageRuntime(std::string(64, 'a')), "plugin.not_found",
                                    "plugins not loaded");
  const executable::Status base = executable::Capabilities(root_, true, false, "");
  EXPECT_EQ(json::Encode(x.mergePluginExecutableCapabilities(base)).value(), json::Encode(base).value());
  Copy(kSeh, "a.dll");
  auto m = x.inspectExecutableWithPlugins(Bg(), root_, "home", "a.dll", {}, "salt", nullptr);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "parse: unsupported executable format");
  auto candidate = x.ExecutablePreviewCandidateForFile(Bg(), "a.dll");
  ASSERT_TRUE(candidate) << candidate.error().Message();
  EXPECT_FALSE(candidate->Eligible);
}

TEST_F(ExecutablePluginsTest, PreviewCandidates) {
  Add("demo.sec", SectionsContribution());
  Copy(kElf, "bin/true");
  Copy(kSeh, "a.dll");
  p_.dir.Write("raw.bin", "MZ and more");
  p_.dir.Write("g.tprev", "ZAR-TEST-PREVIEW\n0");
  ASSERT_TRUE(base::MkdirAll(root_ + "/folder.dll").has_value());
  Open();

  // Claimed by name: the preview inspects, a second one answers from the caches.
  auto preview = X().ExecutablePreview(Bg(), "a.dll");
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_TRUE(preview->Eligible);
  EXPECT_EQ(preview->Manifest.Provider.ID, kProvider);
  EXPECT_GT(preview->Timings.Wasm.count(), 0);
  auto cached = X().ExecutablePreview(Bg(), "a.dll");
  ASSERT_TRUE(cached) << cached.error().Message();
  EXPECT_TRUE(cached->Eligible);
  EXPECT_EQ(cached->Timings.Read.count(), 0);
  auto builtin = X().ExecutablePreview(Bg(), "g.tprev");
  ASSERT_TRUE(builtin) << builtin.error().Message();
  EXPECT_TRUE(builtin->Eligible);
  EXPECT_EQ(builtin->Manifest.Provider.ID, "test-preview");

  struct Case {
    const char* path;
    bool preview, candidate;
    std::string id, title;
  } cases[] = {
      {"bin/true", false, true, std::string(kProvider), "Section tables"},  // magic only: not by name
      {"raw.bin", false, true, std::string(kProvider), "Section tables"},
      {"a.dll", true, true, std::string(kProvider), "Section tables"},
      {"g.tprev", true, true, "test-preview", "test-preview"},
      {"folder.dll", false, false, "", ""},  // cannot be read
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    auto p = X().ExecutablePreview(Bg(), k.path);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Eligible, k.preview);
    if (!k.preview && std::string_view(k.path) != "folder.dll") {
      EXPECT_EQ(p->Timings.Read.count(), 0);  // the head was never read
    }
    auto c = X().ExecutablePreviewCandidateForFile(Bg(), k.path);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->Eligible, k.candidate);
    if (k.candidate) {
      ASSERT_TRUE(c->Provider);
      EXPECT_EQ(c->Provider->ID, k.id);
      EXPECT_EQ(c->Provider->Title, k.title);
    } else {
      EXPECT_FALSE(c->Provider);
      EXPECT_EQ(json::Encode(*c).value(), R"({"eligible":false})");
    }
  }
}


// A real "containers.extract-all" job over a Debian program: the runner's units go
// through the engine's extraction backend into the project (a taken destination is
// skipped, a failing entry is that unit's failure), and a submission without entries
// is completed through the engine's inspection backend.
TEST_F(ExecutablePluginsTest, ExtractAllJobsGoThroughTheEnginesBackends) {
  const std::string digest = Add("demo.sec", SectionsContribution(), [](zar::testing::PluginPackage& pkg) {
    pkg.Manifest += "\n[[requests]]\ncapability = \"project.files.write\"\n";
  });
  p_.Entry("demo.sec").Grants->Grants.push_back({"project.files.write", {}});
  p_.Save();
  Copy(kElf, "bin/true");
  p_.dir.Write("out/.text", "taken");
  Open();
  const std::string abs = root_ + "/bin/true";
  const std::string sha = ShellOutput("sha256sum '" + abs + "' | cut -c1-64 | tr -d '\\n'");
  std::shared_ptr<plugins::Host> host = engine_->Plugins().host();
  ASSERT_TRUE(host);
  plugins::jobs::StartJobRunner(host.get(), Bg());
  auto run = [&](const std::string& params, int64_t units, const std::string& revision) -> Result<plugins::PluginJob> {
    plugins::PluginJobSubmitRequest r;
    r.PluginID = "demo.sec";
    r.ContentDigest = digest;
    r.Kind = std::string(plugins::kExtractAllKind);
    r.SourcePath = "bin/true";
    r.SourceSHA256 = revision;
    r.UnitCount = units;
    r.Params = params;
    plugins::PluginJob job = ZAR_TRY(plugins::jobs::PluginJobSubmit(host.get(), Bg(), r));
    for (int i = 0; i < 3000; i++) {
      job = ZAR_TRY(plugins::jobs::PluginJobStatus(host.get(), Bg(), job.ID));
      if (plugins::jobTerminal(job.State)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return job;
  };
  auto done = run(R"({"dest_dir":"out"})", 0, sha);
  ASSERT_TRUE(done) << done.error().Message();
  ASSERT_TRUE(plugins::jobTerminal(done->State)) << done->State;
  // The units follow the entries the inspection chose, each with its destination.
  auto params = json::Parse(done->Params.Text());
  ASSERT_TRUE(params) << done->Params.Text();
  const json::Value* entries = params->Get("entries");
  ASSERT_TRUE(entries && entries->IsArray());
  ASSERT_EQ(done->Units.size(), entries->Size());
  ASSERT_GE(entries->Size(), ObjdumpSections(abs).size() / 2);
  int wrote = 0, compared = 0;
  for (size_t i = 0; i < done->Units.size(); i++) {
    const std::string name = (*entries)[i].Get("id")->AsString();
    const std::string dest = (*entries)[i].Get("dest")->AsString();
    SCOPED_TRACE(name);
    const std::string status = done->Units[i].Status;
    if (dest == "out/.text") {
      EXPECT_EQ(status, "skipped");
      continue;
    }
    EXPECT_TRUE(status == "done" || status == "failed") << status;
    if (status != "done") continue;
    wrote++;
    ASSERT_EQ(done->Units[i].CommittedPaths, std::vector<std::string>{"@home/" + dest});
    // objcopy writes the sections a loader maps; the others come out empty there.
    const std::string want = p_.dir.Path("want.bin");
    ShellOutput("objcopy -O binary --only-section=" + name + " '" + abs + "' '" + want + "'");
    if (zar::testing::ReadFile(want).empty()) continue;
    compared++;
    EXPECT_EQ(ShellOutput("cmp '" + want + "' '" + root_ + "/" + dest + "' && echo same"), "same\n");
  }
  EXPECT_GE(compared, 3);
  EXPECT_GE(wrote, 3);
  EXPECT_EQ(zar::testing::ReadFile(p_.dir.Path("out/.text")), "taken");

  // An entry the plugin cannot extract fails only its unit.
  auto failed = run(R"({"dest_dir":"bad","entries":[{"id":"nope","name":"bad.bin","representation":"raw",)"
                    R"("dest":"bad/bad.bin"},{"id":".rodata","name":"ro","representation":"raw","dest":"bad/ro.bin"}]})",
                    2, sha);
  ASSERT_TRUE(failed) << failed.error().Message();
  ASSERT_EQ(failed->Units.size(), 2u);
  EXPECT_EQ(failed->Units[0].Status, "failed");
  EXPECT_FALSE(failed->Units[0].Error.empty());
  EXPECT_EQ(failed->Units[1].Status, "done");
  EXPECT_FALSE(base::Exists(p_.dir.Path("bad/bad.bin")));

  // A submission for a revision the file no longer has is refused through the inspection.
  auto stale = run(R"({"dest_dir":"s"})", 0, std::string(64, '0'));
  plugins::runtimetest::ExpectIssue(stale, "plugin.invalid_input", "source_sha256 does not match inspect manifest");
  plugins::jobs::StopJobRunner(host.get());
}

}  // namespace
}  // namespace zar::app
