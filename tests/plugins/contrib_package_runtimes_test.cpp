// Package runtimes: extraction of packages built by the tests' package builder into the
// runtime cache (root normalising, skipped members, marker, revision, readiness, the
// inventory and confinement checks, one extraction for simultaneous callers), the lookup
// of a URL digest through the lifecycle that empties it, preload hints and the warm-ups.
#include "plugins/contrib/package_runtimes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "executable/jail.h"
#include "plugins/contrib/executables.h"
#include "plugins/lifecycle/enable.h"
#include "plugins/lifecycle/withdraw.h"
#include "fileops_fixture.h"

namespace zar::plugins::contrib {
namespace {

using runtimetest::ExpectIssue;
using testing::PluginPackage;

// The runtime members of the packages here, by path.
const std::vector<std::pair<std::string, std::string>> kRuntime{
    {"web/app/index.html", "<!doctype html><script src='app.js'></script>"},
    {"web/app/js/main.js", "main();"},
    {"other/y.txt", "not runtime"},
};

std::string RuntimeContribution(std::string_view id, std::string_view root) {
  return "\n[[contributions.executable]]\nid = \"" + std::string(id) +
         "\"\naccept = { extensions = [\".pkg\"] }\ninspect_entrypoint = \"exinspect\"\nextract_entrypoint = "
         "\"exextract\"\nruntime_profile = \"package-runtime\"\nruntime_root = \"" +
         std::string(root) + "\"\n";
}

// A project holding releases with runtime members, its host loaded over it.
struct RuntimeCacheProject {
  inspecttest::WorkerExe exe;
  runtimetest::RuntimeProject project;
  std::shared_ptr<Host> host;
  std::vector<std::string> ids;

  ~RuntimeCacheProject() {
    if (host) {
      for (const std::string& id : ids) host->stopRuntime(id);
    }
  }
  std::string Root() const { return project.dir.Path(); }
  // A release of id with members (and a package-runtime contribution over root when
  // root is not empty); edit runs last, after the inventory when tamper is set.
  runtimetest::Release Add(const std::string& id, const std::vector<std::pair<std::string, std::string>>& members,
                           std::string_view root, const std::function<void(PluginPackage&)>& edit = {},
                           bool tamper = false) {
    auto r = project.Add(id, runtimetest::Guest("fileops"), [&](PluginPackage& p) {
      for (const auto& [path, bytes] : members) p.Set(path, bytes);
      if (!root.empty()) p.Manifest += RuntimeContribution("player", root);
      if (tamper) p.InventoryOverride = p.InventoryJSON();
      if (edit) edit(p);
    });
    ids.push_back(id);
    return r;
  }
  void Load() {
    auto h = Host::Load(Root());
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    host = *h;
  }
  std::string Cache(std::string_view digest) const { return PackageRuntimeCacheDir(Root(), digest); }
  std::string Read(std::string_view digest, std::string_view rel) const {
    return testing::ReadFile(base::Join(Cache(digest), rel));
  }
  bool Has(std::string_view digest, std::string_view rel) const {
    return base::Exists(base::Join(Cache(digest), rel));
  }
};

bool IsHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(PackageRuntimes, RuntimeRootsAreNormalised) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {" /web\\app ", "web/app/"}, {"runtime/", "runtime/"}, {"web/app", "web/app/"}, {"/", ""},
           {"", ""}, {"a/../b", ""}, {"..", ""}}) {
    EXPECT_EQ(normalizeRuntimeRoot(in), want) << in;
  }
}

TEST(PackageRuntimes, MaterialisesTheRootWithMarkerAndAMachineIndependentRevision) {
  RuntimeCacheProject p;
  auto r = p.Add("demo.rt", kRuntime, "");
  const std::string cache = p.Cache(r.Digest);
  EXPECT_EQ(cache, p.Root() + "/.zevarizov/cache/runtime/plugins/" + r.Digest.substr(7));
  ASSERT_TRUE(MaterializePackageRuntime(p.Root(), r.ArchivePath, r.Digest, " /web\\app "));
  EXPECT_EQ(p.Read(r.Digest, "index.html"), kRuntime[0].second);
  EXPECT_EQ(p.Read(r.Digest, "js/main.js"), "main();");
  EXPECT_FALSE(p.Has(r.Digest, "y.txt"));
  EXPECT_EQ(p.Read(r.Digest, ".zar-materialized"), r.Digest);
  const std::string revision = ReadPackageRuntimeRevisionFile(cache);
  EXPECT_TRUE(IsHex64(revision)) << revision;
  EXPECT_TRUE(PackageRuntimeCacheReady(cache, r.Digest));
  EXPECT_FALSE(PackageRuntimeCacheReady(cache, "sha256:other"));
  auto jailed = JailPackageRuntimeFile(p.Root(), r.Digest, "js\\main.js");
  ASSERT_TRUE(jailed) << jailed.error().Message();
  EXPECT_EQ(*jailed, cache + "/js/main.js");
  EXPECT_TRUE(JailPackageRuntimeFile(p.Root(), r.Digest, "../x").error().Is(executable::ErrArtifactEscapes));

  // The same release in another project has the same revision; one byte changes it.
  RuntimeCacheProject elsewhere;
  auto same = elsewhere.Add("demo.rt", kRuntime, "");
  ASSERT_EQ(same.Digest, r.Digest);
  ASSERT_TRUE(MaterializePackageRuntime(elsewhere.Root(), same.ArchivePath, same.Digest, "web/app/"));
  EXPECT_EQ(ReadPackageRuntimeRevisionFile(elsewhere.Cache(same.Digest)), revision);
  testing::WriteFile(elsewhere.Cache(same.Digest) + "/js/main.js", "main()!");
  EXPECT_NE(computePackageRuntimeRevision(elsewhere.Root(), same.ArchivePath, same.Digest, "web/app"), revision);

  // A marker already right costs nothing; one of another digest extracts again.
  testing::WriteFile(cache + "/index.html", "changed");
  ASSERT_TRUE(MaterializePackageRuntime(p.Root(), r.ArchivePath, r.Digest, "web/app"));
  EXPECT_EQ(p.Read(r.Digest, "index.html"), "changed");
  testing::WriteFile(cache + "/.zar-materialized", "sha256:older");
  ASSERT_TRUE(MaterializePackageRuntime(p.Root(), r.ArchivePath, r.Digest, "web/app"));
  EXPECT_EQ(p.Read(r.Digest, "index.html"), kRuntime[0].second);
  EXPECT_EQ(p.Read(r.Digest, ".zar-materialized"), r.Digest);
}

TEST(PackageRuntimes, SkippedMembersAndReadiness) {
  RuntimeCacheProject p;
  auto r = p.Add("demo.rt", {{"web/app/../x", "escape"}, {"web/app/js/app.js", "app"}}, "");
  ASSERT_TRUE(MaterializePackageRuntime(p.Root(), r.ArchivePath, r.Digest, "web/app"));
  EXPECT_FALSE(base::Exists(p.Cache(r.Digest) + "/../x"));
  EXPECT_EQ(p.Read(r.Digest, "js/app.js"), "app");
  // Materialised, but nothing at its top: not ready; and a member that cannot be located
  // leaves no revision.
  EXPECT_EQ(p.Read(r.Digest, ".zar-materialized"), r.Digest);
  EXPECT_FALSE(PackageRuntimeCacheReady(p.Cache(r.Digest), r.Digest));
  EXPECT_FALSE(p.Has(r.Digest, ".zar-materialized-revision"));
}

TEST(PackageRuntimes, RefusalsWriteNoMarker) {
  RuntimeCacheProject p;
  auto r = p.Add("demo.rt", kRuntime, "");
  ExpectIssue(MaterializePackageRuntime(p.Root(), r.ArchivePath, r.Digest, "nothing/"), "plugin.manifest_invalid",
              "runtime_root has no package members");
  ExpectIssue(MaterializePackageRuntime(p.Root(), r.ArchivePath, r.Digest, "a/../b"), "plugin.manifest_invalid",
              "runtime_root invalid");
  ExpectIssue(MaterializePackageRuntime(p.Root(), "", r.Digest, "web/app"), "plugin.not_found",
              "package runtime materialize inputs missing");
  p.project.dir.Write("not.zip", "plain text");
  auto bad = MaterializePackageRuntime(p.Root(), p.project.dir.Path("not.zip"), r.Digest, "web/app");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().As<plugincontract::PackageIssue>()->Code, "plugin.bad_archive");
  EXPECT_FALSE(p.Has(r.Digest, ".zar-materialized"));
}

TEST(PackageRuntimes, AMemberThatDoesNotMatchTheInventoryFailsTheMaterialisation) {
  struct Case {
    const char* name;
    std::function<void(PluginPackage&)> edit;
    std::string member;
  } cases[] = {
      {"changed after signing", [](PluginPackage& pkg) { pkg.Set("web/app/js/main.js", "evil();"); },
       "web/app/js/main.js"},
      {"grown after signing", [](PluginPackage& pkg) { pkg.Set("web/app/js/main.js", "main();main();"); },
       "web/app/js/main.js"},
      {"not in the inventory", [](PluginPackage& pkg) { pkg.Unlisted.emplace_back("web/app/extra.js", "x"); },
       "web/app/extra.js"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeCacheProject p;
    auto r = p.Add("demo.rt", kRuntime, "", c.edit, true);
    ExpectIssue(MaterializePackageRuntime(p.Root(), r.ArchivePath, r.Digest, "web/app"), "plugin.member_tampered",
                "member \"" + c.member + "\" does not match inventory");
    EXPECT_FALSE(p.Has(r.Digest, ".zar-materialized"));
    EXPECT_FALSE(p.Has(r.Digest, c.member.substr(8)));  // the bad bytes are not left under its name
  }
}

TEST(PackageRuntimes, ALinkInTheCacheFolderCannotCarryAnExtractionOut) {
  RuntimeCacheProject p;
  auto r = p.Add("demo.rt", kRuntime, "");
  const std::string cache = p.Cache(r.Digest);
  p.project.dir.Write("outside/keep", "k");
  ASSERT_TRUE(base::MkdirAll(cache));
  ASSERT_EQ(::symlink(p.project.dir.Path("outside").c_str(), (cache + "/js").c_str()), 0);
  auto st = MaterializePackageRuntime(p.Root(), r.ArchivePath, r.Digest, "web/app");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(executable::ErrArtifactEscapes)) << st.error().Message();
  EXPECT_FALSE(base::Exists(p.project.dir.Path("outside/main.js")));
  EXPECT_FALSE(p.Has(r.Digest, ".zar-materialized"));

  // A link at a member's own name is not written through either.
  ASSERT_EQ(::unlink((cache + "/js").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::unlink((cache + "/index.html").c_str()), 0);
  ASSERT_EQ(::symlink(p.project.dir.Path("outside/keep").c_str(), (cache + "/index.html").c_str()), 0);
  EXPECT_FALSE(MaterializePackageRuntime(p.Root(), r.ArchivePath, r.Digest, "web/app"));
  EXPECT_EQ(testing::ReadFile(p.project.dir.Path("outside/keep")), "k");
}

TEST(PackageRuntimes, SimultaneousMaterialisationsExtractOnce) {
  RuntimeCacheProject p;
  std::vector<std::pair<std::string, std::string>> members;
  for (int i = 0; i < 200; i++) members.emplace_back("web/app/f" + std::to_string(i) + ".js", std::string(4096, 'a'));
  members.emplace_back("web/app/index.html", "<html></html>");
  auto r = p.Add("demo.rt", members, "");
  std::vector<std::future<Status>> calls;
  for (int i = 0; i < 4; i++) {
    calls.push_back(std::async(std::launch::async,
                               [&] { return MaterializePackageRuntime(p.Root(), r.ArchivePath, r.Digest, "web/app"); }));
  }
  for (auto& c : calls) {
    Status st = c.get();
    EXPECT_TRUE(st) << st.error().Message();
  }
  // Nothing was written again after the marker: the later callers found it and stopped.
  const std::string cache = p.Cache(r.Digest);
  const int64_t marked = base::Stat(cache + "/.zar-materialized")->mtime_ns;
  for (const auto& [path, bytes] : members) {
    auto info = base::Stat(cache + "/" + path.substr(8));
    ASSERT_TRUE(info) << path;
    EXPECT_LE(info->mtime_ns, marked) << path;
  }
}

TEST(PackageRuntimes, ResolutionFollowsTheEnabledReleases) {
  fileopstest::FileOpsProject p;
  std::string digest = p.project
                           .Add("demo.rt", runtimetest::Guest("fileops"),
                                [&](PluginPackage& pkg) {
                                  for (const auto& [path, bytes] : kRuntime) pkg.Set(path, bytes);
                                  pkg.Manifest += RuntimeContribution("player", "web/app") +
                                                  RuntimeContribution("second", "other");
                                })
                           .Digest;
  p.ids.push_back("demo.rt");
  p.Open();
  Host* h = p.host.get();
  const std::string hex = digest.substr(7);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto slot = ResolvePackageRuntime(h, " " + upper + " ");
  ASSERT_TRUE(slot) << slot.error().Message();
  EXPECT_EQ(slot->PluginID, "demo.rt");
  EXPECT_EQ(slot->ContributionID, "player");  // the first of the release in registry order
  EXPECT_EQ(slot->RuntimeRoot, "web/app");
  EXPECT_EQ(slot->ContentDigest, digest);
  EXPECT_FALSE(slot->ZipPath.empty());
  ExpectIssue(ResolvePackageRuntime(h, hex.substr(1)), "plugin.not_found", "unknown package runtime");
  ExpectIssue(ResolvePackageRuntime(h, std::string(64, 'f')), "plugin.not_found", "unknown package runtime");
  ExpectIssue(ResolvePackageRuntime(nullptr, hex), "plugin.not_found", "plugins not loaded");
  auto zip = PackageRuntimeZipPath(h, "demo.rt", digest);
  ASSERT_TRUE(zip) << zip.error().Message();
  EXPECT_EQ(*zip, slot->ZipPath);
  ExpectIssue(PackageRuntimeZipPath(h, "demo.none", digest), "plugin.not_found", "unknown plugin");

  // The warm-up materialises every runtime once per release and root.
  WarmEnabledPackageRuntimes(h);
  const std::string cache = PackageRuntimeCacheDir(p.Root(), digest);
  EXPECT_TRUE(PackageRuntimeCacheReady(cache, digest));
  EXPECT_FALSE(base::Exists(cache + "/y.txt"));  // the second root finds the marker

  // A disable empties the slot cache: the runtime stops resolving, its folder stays.
  ASSERT_TRUE(PluginDisable(h, "demo.rt", digest, "test"));
  ExpectIssue(ResolvePackageRuntime(h, hex), "plugin.not_found", "unknown package runtime");
  EXPECT_TRUE(PackageRuntimeCacheReady(cache, digest));
}

TEST(PackageRuntimes, AQuarantinedOrRemovedReleaseStopsResolvingAtOnce) {
  fileopstest::FileOpsProject p;
  std::string digest = p.project
                           .Add("demo.rt", runtimetest::Guest("fileops"),
                                [&](PluginPackage& pkg) {
                                  for (const auto& [path, bytes] : kRuntime) pkg.Set(path, bytes);
                                  pkg.Manifest += RuntimeContribution("player", "web/app");
                                })
                           .Digest;
  p.ids.push_back("demo.rt");
  p.Open();
  Host* h = p.host.get();
  const std::string hex = digest.substr(7);
  ASSERT_TRUE(ResolvePackageRuntime(h, hex));
  auto q = PluginQuarantineRelease(h, "demo.rt", digest, "suspicious", "test");
  ASSERT_TRUE(q) << q.error().Message();
  ExpectIssue(ResolvePackageRuntime(h, hex), "plugin.not_found", "unknown package runtime");

  // Removal as well: a slot cached under the key by anyone goes with it.
  cachePackageRuntimeSlot(hex, PackageRuntimeSlot{.PluginID = "demo.rt"});
  auto removed = PluginRemove(h, "demo.rt", digest, "test");
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_FALSE(cachedPackageRuntimeSlot(hex));
  ExpectIssue(ResolvePackageRuntime(h, hex), "plugin.not_found", "unknown package runtime");
}

TEST(PackageRuntimes, TheEnableSeamWarmsTheRelease) {
  RuntimeCacheProject p;
  auto r = p.Add("demo.rt", kRuntime, "web/app");
  p.Load();
  InstallPackageRuntimes(p.host);
  p.host->WarmPackageRuntimeForPlugin("demo.other", r.Digest);
  EXPECT_FALSE(p.Has(r.Digest, ".zar-materialized"));
  p.host->WarmPackageRuntimeForPlugin(" demo.rt ", r.Digest);
  EXPECT_TRUE(PackageRuntimeCacheReady(p.Cache(r.Digest), r.Digest));
}

TEST(PackageRuntimes, PreloadHintsOfADocument) {
  testing::TempDir dir;
  const std::string cache = dir.Path("cache");
  dir.Write("cache/index.html",
            "<html><SCRIPT type=module SRC='app.js'></SCRIPT>"
            "<link href=\"s.css\" REL=\"stylesheet\"><link rel=\"icon\" href=\"i.png\">"
            "<script src=\"app.js\"></script><script src=\"https://cdn.example/x.js\"></script>"
            "<script src=\"/abs.js\"></script><script src=\"//proto.js\"></script><script src=\"\"></script>"
            "<script>inline()</script></html>");
  dir.Write("cache/worker.js", "w");
  dir.Write("cache/core.WASM", "\0asm");
  dir.Write("cache/b.wasm", "\0asm");
  dir.Write("cache/dir.wasm/x", "x");
  using A = PackageRuntimePreloadAsset;
  const std::vector<A> own{{"app.js", "script", ""},
                           {"s.css", "style", ""},
                           {"worker.js", "worker", ""},
                           {"b.wasm", "fetch", "anonymous"},
                           {"core.WASM", "fetch", "anonymous"}};
  EXPECT_EQ(PackageRuntimeDocumentPreloads(cache, " index.html "), own);
  EXPECT_TRUE(PackageRuntimeDocumentPreloads(cache, "../cache/index.html").empty());
  EXPECT_TRUE(PackageRuntimeDocumentPreloads(cache, "missing.html").empty());

  auto by = PackageRuntimePreloadByDocument(cache, {"index.html", "  ", "gone.html"});
  ASSERT_EQ(by.size(), 2u);
  std::vector<A> want{{"/runtime/plugin-bootstrap/v1/occupancy-theme.js", "script", ""},
                      {"index.html", "document", ""}};
  want.insert(want.end(), own.begin(), own.end());
  EXPECT_EQ(by["index.html"], want);
  EXPECT_EQ(by["gone.html"].size(), 2u);
  EXPECT_EQ(json::Encode(by["index.html"][5]).value(), R"({"href":"b.wasm","as":"fetch","crossOrigin":"anonymous"})");
  EXPECT_TRUE(PackageRuntimePreloadByDocument("", {"index.html"}).empty());
}

}  // namespace
}  // namespace zar::plugins::contrib
