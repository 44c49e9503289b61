// The included plugin set beside an executable: real packages of the guest module, signed
// by the tests' publisher, by a stranger or not at all, provisioned into a real project by an engine opened
// here for a set beside a path of the test's choosing, and by `zar info` run by a copy of
// the built zar (a copy, not a link, so the set is looked for beside it); their registry
// entries are read back from disk. A second
// open of a settled set must not read the archives: the tests spoil them after the first
// open, so any read would print a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../support/plugin_package.h"
#include "../support/plugin_signer.h"
#include "../support/tempdir.h"
#include "app/plugins/included.h"
#include "base/filefacts.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "config/config.h"
#include "lifecycle_fixture.h"
#include "platform/process.h"
#include "plugins/host/host.h"
#include "plugins/host/open_memo.h"
#include "plugins/host/paths.h"
#include "plugins/host/registry.h"
#include "plugins/lifecycle/dev.h"
#include "plugins/lifecycle/enable.h"
#include "plugins/lifecycle/grants.h"
#include "plugins/lifecycle/install.h"
#include "plugins/lifecycle/stage_ops.h"
#include "plugins/lifecycle/staging.h"
#include "plugins/lifecycle/withdraw.h"
#include "plugins/trust/trust_store.h"
#include "sets_fixture.h"

namespace zar::app::included_test {
namespace {

using testing::PluginPackage;
using testing::TempDir;

struct Ran {
  int code = -1;
  std::string err;
};

using sets_fixture::contentDigestOf;
using sets_fixture::setPackage;

// setPackage signed by signer.
PluginPackage signedPackage(const testing::PluginSigner& signer, std::string_view id,
                            std::string_view version = "1.0.0") {
  PluginPackage p = setPackage(id, version);
  p.Unlisted.emplace_back(signer.FilePath(), signer.Document(contentDigestOf(p)));
  return p;
}

class IncludedSet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { beside_ = std::make_unique<TempDir>("zar-included-"); }
  static void TearDownTestSuite() { beside_.reset(); }

  void SetUp() override {
    std::filesystem::remove_all(beside_->Path("plugins"));
    std::filesystem::remove(beside_->Path("START-HERE.txt"));
    ASSERT_TRUE(base::MkdirAll(project_.Path(".zevarizov")).has_value());
    // Plugins switched off for the project: the included set is provisioned all the same.
    project_.Write(".zevarizov/config.toml", "[features]\nplugins = false\n");
  }

  // `zar info` run by a copy of the built executable beside the set.
  Ran runCopy() {
    if (!std::filesystem::exists(beside_->Path("zar"))) {
      std::filesystem::copy_file(ZAR_BIN, beside_->Path("zar"));
      ::chmod(beside_->Path("zar").c_str(), 0755);
      // The native modules the executable loads from its own folder (the icon check's
      // rasteriser among them) may be links.
      for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(ZAR_BIN).parent_path())) {
        if (e.path().extension() == ".so") {
          std::filesystem::create_symlink(e.path(), beside_->Path(e.path().filename().string()));
        }
      }
    }
    const std::string err = project_.Path("err.txt");
    platform::SpawnOptions opts{{beside_->Path("zar"), "info"}, {"PATH=/usr/bin:/bin"},  project_.Path(),
                                platform::Stdio::Null(),        platform::Stdio::Null(), platform::Stdio::File(err)};
    Ran r;
    auto child = platform::Spawn(std::move(opts));
    EXPECT_TRUE(child) << child.error().Message();
    if (!child) return r;
    auto st = child->Wait();
    r.code = st && st->exited ? st->code : -1;
    r.err = testing::ReadFile(err);
    std::filesystem::remove(err);
    return r;
  }

  // One open of the project as the executable beside the set makes it: the engine with
  // its host, then the provisioning, its lines collected as standard error shows them.
  Ran open() {
    setenv("ZAR_WORKER_EXE", ZAR_BIN, 1);
    Ran r;
    auto engine = sets_fixture::openWithHost(project_.Path());
    if (!engine) return r;
    EXPECT_FALSE(engine->ConfigSnapshot().Features.Plugins);
    ProjectPlugins& plugins = engine->Plugins();
    IncludedPlugins(plugins, project_.Path(), [&](std::string_view line) {
      r.err += "2026/12/17 23:00:00 " + std::string(line) + "\n";
    }).loadIncludedPluginsFor(beside_->Path("zar"));
    auto closed = engine->Close();
    EXPECT_TRUE(closed.has_value()) << closed.error().Message();
    r.code = 0;
    return r;
  }

  // Lays out the set: each package's archive and its index entry.
  void layOut(const std::vector<std::pair<std::string, PluginPackage>>& packages, std::string_view version = "") {
    std::string index = R"({"schema":"zar.first-party-set/v1","packages":[)";
    bool first = true;
    for (const auto& [id, pkg] : packages) {
      const std::string archive = pkg.Zip();
      const std::string file = id + ".vizediraz";
      beside_->Write("plugins/" + file, archive);
      index += std::string(first ? "" : ",") + R"({"id":")" + id + R"(","version":")" +
               std::string(version.empty() ? "1.0.0" : version) + R"(","file":")" + file +
               R"(","archive_digest":"sha256:)" + base::Sha256Hex(archive) + R"(","content_digest":")" +
               contentDigestOf(pkg) + "\"}";
      first = false;
    }
    beside_->Write("plugins/set.json", index + "]}");
  }
  // Overwrites every archive of the set with other bytes of the same size.
  void spoilArchives() {
    for (const auto& e : std::filesystem::directory_iterator(beside_->Path("plugins"))) {
      if (e.path().extension() != ".vizediraz") continue;
      beside_->Write("plugins/" + e.path().filename().string(), std::string(e.file_size(), 'x'));
    }
  }
  void trust(const testing::PluginSigner& signer) {
    plugins::TrustStoreFile store;
    plugins::TrustKey key;
    key.KeyID = signer.KeyID();
    key.Algorithm = "Ed25519";
    key.PublicKey = signer.PublicKeyBase64();
    key.DisplayName = "First party";
    key.AllowedPluginIDs = {"zar.*"};
    key.CreatedAt = "2026-12-17T09:00:00Z";
    key.CreatedBy = "operator";
    store.Keys.push_back(key);
    ASSERT_TRUE(plugins::saveTrustStore(project_.Path(), store).has_value());
  }
  plugins::RegistryPlugin entry(std::string_view id) const {
    auto reg = plugins::loadRegistry(project_.Path());
    EXPECT_TRUE(reg.has_value()) << reg.error().Message();
    if (reg) {
      if (const plugins::RegistryPlugin* e = plugins::registryEntry(*reg, id)) return *e;
    }
    return {};
  }
  bool stagingEmpty() const { return sets_fixture::stagingEmpty(project_.Path()); }

  static std::unique_ptr<TempDir> beside_;
  TempDir project_{"zar-included-project-"};
};

std::unique_ptr<TempDir> IncludedSet::beside_;

// Every line of err carrying text, without the date and time in front.
std::vector<std::string> linesWith(const std::string& err, std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    if (line.find(text) != std::string::npos) out.push_back(line.substr(std::min(line.find("zar: "), line.size())));
    start = end + 1;
  }
  return out;
}

TEST_F(IncludedSet, ASignedPackageIsEnabledAndTheSecondOpenReadsNothing) {
  testing::PluginSigner signer("first-party");
  trust(signer);
  PluginPackage pkg = signedPackage(signer, "zar.demo");
  layOut({{"zar.demo", pkg}});

  Ran first = open();
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(linesWith(first.err, "included plugins"),
            (std::vector<std::string>{"zar: included plugins verify 1/1: zar.demo",
                                      "zar: included plugins apply 1/1: zar.demo"}));
  plugins::RegistryPlugin e = entry("zar.demo");
  EXPECT_EQ(e.ActiveContentDigest, contentDigestOf(pkg));
  EXPECT_EQ(e.DurableState, "enabled");
  EXPECT_TRUE(e.Enabled);
  ASSERT_TRUE(e.Approval.has_value());
  EXPECT_EQ(e.Approval->ApprovedBy, "included-release");
  EXPECT_EQ(e.Approval->Note, "Included with ZAR");
  ASSERT_TRUE(e.Grants.has_value());
  ASSERT_EQ(e.Grants->Grants.size(), 1u);
  EXPECT_EQ(e.Grants->Grants[0].Capability, "project.files.find");
  EXPECT_TRUE(stagingEmpty());
  // The lifecycle steps' memo writes were held back to the end: the next process still
  // finds the registry it reads checked.
  if (!base::ProgramBuildID().empty()) {
    EXPECT_TRUE(plugins::RegistryTextChecked(project_.Path(),
                                             testing::ReadFile(project_.Path(".zevarizov/plugins/registry.json"))));
  }

  spoilArchives();
  Ran second = open();
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_TRUE(entry("zar.demo").Enabled);
}

TEST_F(IncludedSet, TheExecutablesOpenProvisionsTheSetBesideIt) {
  testing::PluginSigner signer("first-party");
  trust(signer);
  PluginPackage pkg = signedPackage(signer, "zar.demo");
  layOut({{"zar.demo", pkg}});
  Ran first = runCopy();
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(linesWith(first.err, "included plugins"),
            (std::vector<std::string>{"zar: included plugins verify 1/1: zar.demo",
                                      "zar: included plugins apply 1/1: zar.demo"}));
  EXPECT_TRUE(std::regex_search(first.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d zar: included)")))
      << first.err;
  EXPECT_TRUE(entry("zar.demo").Enabled);
  Ran second = runCopy();
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.err, "");

  std::filesystem::remove_all(beside_->Path("plugins"));
  beside_->Write("START-HERE.txt", "read me");
  Ran missing = runCopy();
  EXPECT_EQ(missing.code, 0) << missing.err;
  EXPECT_EQ(linesWith(missing.err, "included plugins"),
            (std::vector<std::string>{
                "zar: included plugins unavailable: included plugins folder is missing beside the executable"}));
}

// The set ships with the program: whoever signed a package, it is enabled, as long as
// its signature, when it carries one, verifies.
TEST_F(IncludedSet, EveryPackageOfTheSetIsEnabledWhoeverSignedIt) {
  testing::PluginSigner stranger("stranger");
  const struct {
    const char* name;
    PluginPackage pkg;
  } cases[] = {
      {"unsigned", setPackage("zar.demo")},
      {"signed by a key the project does not trust", signedPackage(stranger, "zar.demo")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(project_.Path(".zevarizov/plugins"));
    layOut({{"zar.demo", c.pkg}});
    Ran first = open();
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(linesWith(first.err, "included plugins"),
              (std::vector<std::string>{"zar: included plugins verify 1/1: zar.demo",
                                        "zar: included plugins apply 1/1: zar.demo"}));
    plugins::RegistryPlugin e = entry("zar.demo");
    EXPECT_EQ(e.DurableState, "enabled");
    EXPECT_TRUE(e.Enabled);
    ASSERT_TRUE(e.Approval.has_value());
    EXPECT_EQ(e.Approval->Note, "Included with ZAR");
    ASSERT_TRUE(e.Grants.has_value());
    EXPECT_EQ(e.Grants->ContentDigest, contentDigestOf(c.pkg));
    EXPECT_EQ(e.Grants->Grants.size(), 1u);

    spoilArchives();
    Ran second = open();
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.err, "");
    EXPECT_TRUE(entry("zar.demo").Enabled);
  }
}

TEST_F(IncludedSet, APackageWhoseSignatureFailsIsRefused) {
  testing::PluginSigner signer("first-party");
  trust(signer);
  PluginPackage pkg = setPackage("zar.demo");
  // The trusted key's signature of another release.
  pkg.Unlisted.emplace_back(signer.FilePath(), signer.Document(contentDigestOf(setPackage("zar.demo", "1.0.0", "x"))));
  layOut({{"zar.demo", pkg}});
  Ran r = open();
  EXPECT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> unavailable = linesWith(r.err, "unavailable");
  ASSERT_EQ(unavailable.size(), 1u) << r.err;
  EXPECT_NE(unavailable[0].find("signature contentDigest does not match package"), std::string::npos) << r.err;
  EXPECT_EQ(entry("zar.demo").ID, "");
  EXPECT_TRUE(stagingEmpty());
}

TEST_F(IncludedSet, DiscoveryFailuresCostOneLineAndTheProjectStillOpens) {
  beside_->Write("START-HERE.txt", "read me");
  Ran missing = open();
  EXPECT_EQ(missing.code, 0) << missing.err;
  EXPECT_EQ(linesWith(missing.err, "included plugins"),
            (std::vector<std::string>{
                "zar: included plugins unavailable: included plugins folder is missing beside the executable"}));

  beside_->Write("plugins", "not a folder");
  Ran file = open();
  EXPECT_EQ(file.code, 0) << file.err;
  EXPECT_EQ(linesWith(file.err, "included plugins"),
            (std::vector<std::string>{"zar: included plugins unavailable: " + beside_->Path("plugins") +
                                      " is not a directory"}));
  std::filesystem::remove(beside_->Path("plugins"));
  std::filesystem::remove(beside_->Path("START-HERE.txt"));
  Ran none = open();
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.err, "");
}

TEST_F(IncludedSet, AMismatchedEntryChangesNothing) {
  layOut({{"zar.demo", setPackage("zar.demo")}}, "2.0.0");
  Ran r = open();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      linesWith(r.err, "unavailable"),
      (std::vector<std::string>{"zar: included plugins unavailable: zar.demo.vizediraz does not match set.json"}));
  EXPECT_EQ(entry("zar.demo").ID, "");
  EXPECT_TRUE(stagingEmpty());
}

// The operator's own steps between two opens, through a host of the test's own.
struct Operator {
  std::shared_ptr<plugins::Host> host;
  explicit Operator(const std::string& root) {
    setenv("ZAR_WORKER_EXE", ZAR_BIN, 1);
    auto loaded = plugins::Host::Load(root);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().Message();
    if (loaded) host = *loaded;
  }
  ~Operator() {
    if (host) (void)host->ShutdownContext(base::Context::Background());
  }
};

TEST_F(IncludedSet, AnOperatorsDisableAndGrantsSurviveANewRelease) {
  testing::PluginSigner signer("first-party");
  trust(signer);
  PluginPackage v1 = signedPackage(signer, "zar.demo");
  layOut({{"zar.demo", v1}});
  ASSERT_EQ(open().code, 0);
  ASSERT_TRUE(entry("zar.demo").Enabled);
  {
    Operator op(project_.Path());
    ASSERT_TRUE(plugins::PluginSetGrants(op.host.get(), "zar.demo", contentDigestOf(v1), "alice", {}).has_value());
    auto off = plugins::PluginDisable(op.host.get(), "zar.demo", contentDigestOf(v1), "alice");
    ASSERT_TRUE(off.has_value()) << off.error().Message();
  }
  Ran same = open();
  EXPECT_EQ(same.err, "");
  EXPECT_FALSE(entry("zar.demo").Enabled);

  PluginPackage v2 = signedPackage(signer, "zar.demo", "1.1.0");
  layOut({{"zar.demo", v2}}, "1.1.0");
  Ran update = open();
  EXPECT_EQ(linesWith(update.err, "included plugins"),
            (std::vector<std::string>{"zar: included plugins verify 1/1: zar.demo",
                                      "zar: included plugins apply 1/1: zar.demo"}));
  plugins::RegistryPlugin e = entry("zar.demo");
  EXPECT_EQ(e.ActiveContentDigest, contentDigestOf(v2));
  EXPECT_EQ(e.DurableState, "approved");
  EXPECT_FALSE(e.Enabled);
  ASSERT_TRUE(e.Grants.has_value());
  EXPECT_EQ(e.Grants->ContentDigest, contentDigestOf(v2));
  EXPECT_TRUE(e.Grants->Grants.empty()) << "the operator's grants, not the manifest's requests";
  EXPECT_TRUE(stagingEmpty());
}

TEST_F(IncludedSet, AnOperatorsEnableSurvivesANewRelease) {
  PluginPackage v1 = setPackage("zar.demo");
  layOut({{"zar.demo", v1}});
  ASSERT_EQ(open().code, 0);
  ASSERT_TRUE(entry("zar.demo").Enabled);
  {
    // Turned off and on again: the last word is the operator's enable.
    Operator op(project_.Path());
    ASSERT_TRUE(plugins::PluginDisable(op.host.get(), "zar.demo", contentDigestOf(v1), "alice").has_value());
    auto on = plugins::PluginEnable(op.host.get(), "zar.demo", contentDigestOf(v1), "alice", true);
    ASSERT_TRUE(on.has_value()) << on.error().Message();
  }
  PluginPackage v2 = setPackage("zar.demo", "1.1.0");
  layOut({{"zar.demo", v2}}, "1.1.0");
  Ran update = open();
  EXPECT_EQ(linesWith(update.err, "included plugins"),
            (std::vector<std::string>{"zar: included plugins verify 1/1: zar.demo",
                                      "zar: included plugins apply 1/1: zar.demo"}));
  plugins::RegistryPlugin e = entry("zar.demo");
  EXPECT_EQ(e.ActiveContentDigest, contentDigestOf(v2));
  EXPECT_EQ(e.DurableState, "enabled");
  EXPECT_TRUE(e.Enabled);
}

TEST_F(IncludedSet, QuarantinedPluginsAndDevelopmentBuildsAreLeftAlone) {
  PluginPackage quarantined = setPackage("zar.quarantined");
  layOut({{"zar.quarantined", quarantined}});
  ASSERT_EQ(open().code, 0);
  std::string dev_digest;
  {
    Operator op(project_.Path());
    auto q = plugins::PluginQuarantineRelease(op.host.get(), "zar.quarantined", contentDigestOf(quarantined), "bad",
                                              "alice");
    ASSERT_TRUE(q.has_value()) << q.error().Message();
    PluginPackage dev = setPackage("zar.dev", "0.1.0");
    auto stage = plugins::PluginStage(op.host.get(), plugins::lifecycle_fixture::BytesReader(dev.Zip()));
    ASSERT_TRUE(stage.has_value()) << stage.error().Message();
    auto rec = plugins::PluginDev(op.host.get(), stage->Token, stage->ArchiveDigest, stage->ContentDigest, "alice");
    ASSERT_TRUE(rec.has_value()) << rec.error().Message();
    dev_digest = stage->ContentDigest;
  }
  layOut({{"zar.quarantined", setPackage("zar.quarantined", "1.0.0", "new")},
          {"zar.dev", setPackage("zar.dev", "1.0.0")}});
  Ran r = open();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(entry("zar.quarantined").DurableState, "quarantined");
  EXPECT_EQ(entry("zar.quarantined").ActiveContentDigest, contentDigestOf(quarantined));
  EXPECT_EQ(entry("zar.dev").ActiveContentDigest, dev_digest);
}

TEST_F(IncludedSet, FailedActivationsAreReportedTogetherAndTheRestIsProvisioned) {
  const PluginPackage a = setPackage("zar.a"), b = setPackage("zar.b"), c = setPackage("zar.c");
  {
    // Installed by the operator at the set's releases, then their stored archives lost:
    // their grants cannot be set.
    Operator op(project_.Path());
    for (const PluginPackage* p : {&a, &b}) {
      auto stage = plugins::PluginStage(op.host.get(), plugins::lifecycle_fixture::BytesReader(p->Zip()));
      ASSERT_TRUE(stage.has_value()) << stage.error().Message();
      ASSERT_TRUE(
          plugins::PluginInstall(op.host.get(), stage->Token, stage->ArchiveDigest, stage->ContentDigest).has_value());
    }
    std::filesystem::remove_all(plugins::Dir(project_.Path()));
  }
  layOut({{"zar.a", a}, {"zar.b", b}, {"zar.c", c}});
  Ran r = open();
  const std::vector<std::string> unavailable = linesWith(r.err, "unavailable");
  ASSERT_EQ(unavailable.size(), 1u) << r.err;
  EXPECT_TRUE(unavailable[0].starts_with("zar: included plugins unavailable: zar.a: ")) << r.err;
  EXPECT_NE(r.err.find("\nzar.b: "), std::string::npos) << r.err;
  EXPECT_EQ(entry("zar.c").DurableState, "enabled");
  ASSERT_TRUE(entry("zar.c").Grants.has_value());
}

}  // namespace
}  // namespace zar::app::included_test
