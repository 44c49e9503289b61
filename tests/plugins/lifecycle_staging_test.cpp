// Staging: the stage folder and its two files, the upload bounds, the 24-stage limit with
// the sweep before it, tokens, expiry at its boundary, the refresh, extraction and the
// guest-import check, all over real package archives and guest modules.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "../support/plugin_package.h"
#include "../support/plugin_signer.h"
#include "../support/tempdir.h"
#include "../support/zipwriter.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "lifecycle_fixture.h"
#include "plugincontract/archive/archive.h"
#include "plugins/lifecycle/extract.h"
#include "plugins/lifecycle/staging.h"

namespace zar::plugins::lifecycle_staging_test {
namespace {

using lifecycle_fixture::BytesReader;
using lifecycle_fixture::EmptyTrust;
using lifecycle_fixture::ExpectCode;
using lifecycle_fixture::ExpectIssue;
using lifecycle_fixture::FillReader;
using lifecycle_fixture::GuestModule;
using zar::testing::MinimalPluginPackage;
using zar::testing::PluginPackage;
using zar::testing::ReadFile;
using zar::testing::TempDir;
using zar::testing::ZipWriter;

const base::Time kNow = base::Time::Date(2026, 12, 17, 9, 0, 0, 500);

uint32_t modeOf(const std::string& path) {
  auto info = base::Lstat(path);
  EXPECT_TRUE(info.has_value()) << path;
  return info ? (info->mode & 07777) : 0;
}

std::vector<std::string> namesIn(const std::string& dir) {
  auto names = base::ReadDirNames(dir);
  return names ? *names : std::vector<std::string>{};
}

PluginPackage demoPackage() { return MinimalPluginPackage(GuestModule("package.wasm")); }

// A stage folder named name holding only a meta.json that expires at expires.
void plantStage(const std::string& root, const std::string& name, base::Time expires) {
  Stage stage;
  stage.Token = name;
  stage.State = "verified";
  stage.ExpiresAt = expires;
  const std::string dir = stageFolder(root, name);
  ASSERT_TRUE(base::MkdirAll(dir, 0700).has_value());
  ASSERT_TRUE(writeStageMeta(dir, stage).has_value());
}

TEST(Staging, StoresTheArchiveAndItsRecordOnly) {
  TempDir root;
  const PluginPackage pkg = demoPackage();
  const std::string zip = pkg.Zip();
  auto stage = stageArchive(root.Path(), BytesReader(zip, 1000), EmptyTrust(), kNow);
  ASSERT_TRUE(stage.has_value()) << stage.error().Message();

  EXPECT_EQ(stage->Token.size(), 36u);
  EXPECT_TRUE(stage->Token.starts_with("stg-"));
  EXPECT_TRUE(validStageToken(stage->Token));
  EXPECT_EQ(stage->State, "verified");
  EXPECT_EQ(stage->ArchiveDigest, "sha256:" + base::Sha256Hex(zip));
  EXPECT_EQ(stage->ContentDigest, plugincontract::InventoryContentDigest(pkg.Inventory()));
  EXPECT_EQ(stage->ExpiresAt, kNow.Add(std::chrono::hours(24)));
  EXPECT_EQ(stage->Report.ID, "demo.package");
  EXPECT_EQ(stage->Report.IconPath, "/api/v1/plugins/stages/" + stage->Token + "/icon");
  EXPECT_EQ(stage->Report.ReleaseTrust, "unsigned");

  const std::string dir = stageFolder(root.Path(), stage->Token);
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"archive.vizediraz", "meta.json"}));
  EXPECT_EQ(modeOf(StagingDir(root.Path())), 0700u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/archive.vizediraz"), 0600u);
  EXPECT_EQ(modeOf(dir + "/meta.json"), 0600u);
  EXPECT_EQ(ReadFile(dir + "/archive.vizediraz"), zip);

  const std::string meta = ReadFile(dir + "/meta.json");
  EXPECT_TRUE(meta.starts_with("{\n  \"token\": \"" + stage->Token + "\",\n  \"state\": \"verified\",\n"));
  EXPECT_TRUE(meta.ends_with("}\n"));
  EXPECT_NE(meta.find("\"expires_at\": \"2026-12-18T09:00:00.0000005Z\""), std::string::npos) << meta;

  auto again = inspectStage(root.Path(), stage->Token, kNow);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(json::Encode(*again).value(), json::Encode(*stage).value());
}

TEST(Staging, UploadBounds) {
  struct Case {
    const char* name;
    StageReader reader;
    const char* code;
    const char* detail;  // null: any detail
  };
  const std::vector<Case> cases = {
      {"no reader", StageReader(), "plugin.bad_archive", "empty stage body"},
      {"zero bytes", BytesReader(""), "plugin.bad_archive", "empty archive"},
      {"one past the limit", FillReader(67108865), "plugin.archive_too_large",
       "compressed size 67108865 exceeds 67108864"},
      // The size step passes; the container scan is what refuses these bytes.
      {"exactly the limit", FillReader(67108864), "plugin.bad_archive", nullptr},
      {"reader failure", [](char*, size_t) -> Result<size_t> { return Fail("upload interrupted"); }, nullptr,
       "upload interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    auto stage = stageArchive(root.Path(), c.reader, EmptyTrust(), kNow);
    if (c.code == nullptr) {
      ASSERT_FALSE(stage.has_value());
      EXPECT_EQ(stage.error().Message(), c.detail);
    } else if (c.detail == nullptr) {
      ExpectCode(stage, c.code);
      EXPECT_NE(stage.error().Message().find("zip"), std::string::npos) << stage.error().Message();
    } else {
      ExpectIssue(stage, c.code, c.detail);
    }
    EXPECT_TRUE(namesIn(StagingDir(root.Path())).empty());
  }
}

TEST(Staging, RefusedPackagesLeaveNoFolder) {
  struct Case {
    const char* name;
    std::function<std::string()> archive;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"not a ZIP", [] { return std::string("plain text, not an archive"); }, "plugin.bad_archive"},
      {"member changed after the inventory",
       [] {
         PluginPackage p = demoPackage();
         std::string inv = p.InventoryJSON();
         p.Set("LICENSE", "changed\n");
         p.InventoryOverride = inv;
         return p.Zip();
       },
       "plugin.member_tampered"},
      {"guest imports WASI",
       [] { return MinimalPluginPackage(GuestModule("wasi.wasm")).Zip(); }, "plugin.wasm_import_invalid"},
      {"no manifest",
       [] {
         ZipWriter zip;
         zip.Add("README", "x");
         return zip.Finish();
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    auto stage = stageArchive(root.Path(), BytesReader(c.archive()), EmptyTrust(), kNow);
    if (c.code) {
      ExpectCode(stage, c.code);
    } else {
      EXPECT_FALSE(stage.has_value());
      if (!stage) {
        EXPECT_NE(stage.error().As<plugincontract::PackageIssue>(), nullptr) << stage.error().Message();
      }
    }
    EXPECT_TRUE(namesIn(StagingDir(root.Path())).empty());
  }
}

TEST(Staging, LimitCountsLiveFoldersAfterTheSweep) {
  TempDir root;
  const std::string zip = demoPackage().Zip();
  // 23 live stages under any names, one expired, one without a record, and a file.
  for (int i = 0; i < 23; ++i) plantStage(root.Path(), "stray-" + std::to_string(i), kNow.Add(std::chrono::hours(1)));
  plantStage(root.Path(), "expired", kNow.Add(std::chrono::seconds(-1)));
  ASSERT_TRUE(base::MkdirAll(stageFolder(root.Path(), "half-built"), 0700).has_value());
  root.Write(".zevarizov/plugins/staging/loose-file", "x");

  auto first = stageArchive(root.Path(), BytesReader(zip), EmptyTrust(), kNow);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_FALSE(base::Exists(stageFolder(root.Path(), "expired")));
  EXPECT_FALSE(base::Exists(stageFolder(root.Path(), "half-built")));
  EXPECT_TRUE(base::Exists(stageFolder(root.Path(), "loose-file")));

  const auto before = namesIn(StagingDir(root.Path()));
  ASSERT_EQ(before.size(), 25u);  // 24 folders and the file
  auto second = stageArchive(root.Path(), BytesReader(zip), EmptyTrust(), kNow);
  ExpectIssue(second, "plugin.limit_exceeded", "at most 24 staged packages per project");
  EXPECT_EQ(namesIn(StagingDir(root.Path())), before);
}

TEST(Staging, ConcurrentCallsCannotPassTheLimitTogether) {
  TempDir root;
  const std::string zip = demoPackage().Zip();
  for (int i = 0; i < 23; ++i) plantStage(root.Path(), "live-" + std::to_string(i), kNow.Add(std::chrono::hours(1)));
  std::atomic<int> staged{0}, refused{0};
  constexpr int kCallers = 4;
  std::latch start(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      auto stage = stageArchive(root.Path(), BytesReader(zip), EmptyTrust(), kNow);
      if (stage) {
        ++staged;
      } else if (const auto* issue = stage.error().As<plugincontract::PackageIssue>();
                 issue && issue->Code == "plugin.limit_exceeded") {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(staged.load(), 1);
  EXPECT_EQ(refused.load(), kCallers - 1);
  EXPECT_EQ(namesIn(StagingDir(root.Path())).size(), 24u);
}

TEST(Staging, MalformedTokensNameNoStage) {
  TempDir root;
  // A record reachable if a token were used as a path.
  plantStage(root.Path(), "../escaped-record", kNow.Add(std::chrono::hours(1)));
  const std::vector<std::string> tokens = {
      std::string(15, 'a'), std::string(129, 'a'), "stg-aaaa/../../escaped-record", "../escaped-record-xx",
      "stg-" + std::string(12, 'a') + "\xc3\xa9", "",
  };
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token);
    EXPECT_FALSE(validStageToken(token));
    ExpectIssue(inspectStage(root.Path(), token, kNow), "plugin.stage_not_found", "unknown stage token");
  }
  EXPECT_TRUE(validStageToken(std::string(16, 'a')));
  EXPECT_TRUE(validStageToken(std::string(128, 'Z')));
  EXPECT_TRUE(validStageToken("a.b_c-d0123456789"));
  ExpectIssue(inspectStage(root.Path(), "stg-" + std::string(32, '0'), kNow), "plugin.stage_not_found",
              "unknown stage token");
}

TEST(Staging, ExpiryAtTheInstant) {
  TempDir root;
  auto stage = stageArchive(root.Path(), BytesReader(demoPackage().Zip()), EmptyTrust(), kNow);
  ASSERT_TRUE(stage.has_value()) << stage.error().Message();
  const base::Time at = stage->ExpiresAt;
  EXPECT_TRUE(inspectStage(root.Path(), stage->Token, at).has_value());
  ExpectIssue(inspectStage(root.Path(), stage->Token, at.Add(std::chrono::nanoseconds(1))), "plugin.stage_expired",
              "stage token expired");
  EXPECT_FALSE(base::Exists(stageFolder(root.Path(), stage->Token)));
  ExpectIssue(inspectStage(root.Path(), stage->Token, at), "plugin.stage_not_found", "unknown stage token");
}

TEST(Staging, RefreshRewritesOnlyTheTrustVerdict) {
  TempDir root;
  auto stage = stageArchive(root.Path(), BytesReader(demoPackage().Zip()), EmptyTrust(), kNow);
  ASSERT_TRUE(stage.has_value()) << stage.error().Message();
  const std::string dir = stageFolder(root.Path(), stage->Token);
  const std::string meta = ReadFile(dir + "/meta.json");

  // A failing trust reload leaves the record as it was.
  auto failed = refreshStageInspect(
      root.Path(), stage->Token, [] { return Result<TrustStoreFile>(Fail("trust store unreadable")); },
      kNow.Add(std::chrono::hours(2)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "trust store unreadable");
  EXPECT_EQ(ReadFile(dir + "/meta.json"), meta);

  auto refreshed = refreshStageInspect(root.Path(), stage->Token, EmptyTrust(), kNow.Add(std::chrono::hours(2)));
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().Message();
  EXPECT_EQ(refreshed->ExpiresAt, stage->ExpiresAt);
  EXPECT_EQ(ReadFile(dir + "/meta.json"), meta);
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"archive.vizediraz", "meta.json"}));

  const base::Time late = stage->ExpiresAt.Add(std::chrono::seconds(1));
  ExpectIssue(refreshStageInspect(root.Path(), stage->Token, EmptyTrust(), late), "plugin.stage_expired",
              "stage token expired");
}

TEST(Staging, RefreshAfterTheKeyIsAddedChangesOnlyTheVerdict) {
  TempDir root;
  zar::testing::PluginSigner signer("demo-pub");
  PluginPackage pkg = demoPackage();
  const std::string digest = plugincontract::InventoryContentDigest(pkg.Inventory());
  pkg.Unlisted.emplace_back(signer.FilePath(), signer.Document(digest));
  auto stage = stageArchive(root.Path(), BytesReader(pkg.Zip()), EmptyTrust(), kNow);
  ASSERT_TRUE(stage.has_value()) << stage.error().Message();
  ASSERT_EQ(stage->Report.Signatures.size(), 1u);
  EXPECT_EQ(stage->Report.Signatures[0].Outcome, "signed-untrusted");
  EXPECT_EQ(stage->Report.ReleaseTrust, "signed-untrusted");

  TrustStoreFile store;
  TrustKey key;
  key.KeyID = "demo-pub";
  key.Algorithm = "Ed25519";
  key.PublicKey = signer.PublicKeyBase64();
  key.DisplayName = "Demo";
  key.AllowedPluginIDs = {"demo.*"};
  key.CreatedAt = "2026-12-17T09:00:00Z";
  key.CreatedBy = "operator";
  store.Keys.push_back(key);
  auto refreshed = refreshStageInspect(
      root.Path(), stage->Token, [&] { return Result<TrustStoreFile>(store); }, kNow.Add(std::chrono::hours(1)));
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().Message();
  EXPECT_EQ(refreshed->Report.ReleaseTrust, "signed-trusted");
  ASSERT_EQ(refreshed->Report.Signatures.size(), 1u);
  EXPECT_EQ(refreshed->Report.Signatures[0].KeyID, "demo-pub");
  EXPECT_EQ(refreshed->Report.Signatures[0].Outcome, "signed-trusted");

  Stage expected = *stage;
  expected.Report.Signatures = refreshed->Report.Signatures;
  expected.Report.ReleaseTrust = "signed-trusted";
  EXPECT_EQ(json::Encode(*refreshed).value(), json::Encode(expected).value());
  auto stored = inspectStage(root.Path(), stage->Token, kNow.Add(std::chrono::hours(1)));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(json::Encode(*stored).value(), json::Encode(expected).value());

  // The same bytes under an active key that did not make them: staging fails, nothing kept.
  TempDir other;
  zar::testing::PluginSigner impostor("demo-pub");
  PluginPackage forged = demoPackage();
  forged.Unlisted.emplace_back(impostor.FilePath(), impostor.Document(digest));
  ExpectIssue(stageArchive(other.Path(), BytesReader(forged.Zip()), [&] { return Result<TrustStoreFile>(store); },
                           kNow),
              "plugin.signature_invalid", "Ed25519 verify failed for key \"demo-pub\"");
  EXPECT_TRUE(namesIn(StagingDir(other.Path())).empty());
}

TEST(StagedTree, ExtractionStaysInsideTheTree) {
  TempDir dir;
  ZipWriter good;
  good.Add("a/../b.txt", "kept");
  good.Add("folder/", "");
  good.Add("deep/er/c.txt", "c");
  dir.Write("good.zip", good.Finish());
  const std::string tree = dir.Path("tree");
  ASSERT_TRUE(extractStagedTree(dir.Path("good.zip"), tree).has_value());
  EXPECT_EQ(ReadFile(tree + "/b.txt"), "kept");
  EXPECT_EQ(ReadFile(tree + "/deep/er/c.txt"), "c");
  EXPECT_FALSE(base::Exists(tree + "/folder"));
  EXPECT_EQ(modeOf(tree), 0700u);
  EXPECT_EQ(modeOf(tree + "/deep/er"), 0700u);
  EXPECT_EQ(modeOf(tree + "/b.txt"), 0600u);

  for (const char* name : {"a/../../x", "..", "./..", "../evil"}) {
    SCOPED_TRACE(name);
    ZipWriter bad;
    bad.Add("ok.txt", "ok");
    bad.Add(name, "out");
    dir.Write("bad.zip", bad.Finish());
    const std::string t = dir.Path(std::string("t-") + std::to_string(std::hash<std::string>{}(name)));
    ExpectIssue(extractStagedTree(dir.Path("bad.zip"), t), "plugin.path_invalid",
                std::string("path escapes archive root: \"") + name + "\"");
    EXPECT_FALSE(base::Exists(dir.Path("x")));
    EXPECT_FALSE(base::Exists(dir.Path("evil")));
  }

  dir.Write("text.zip", "not a zip");
  ExpectCode(extractStagedTree(dir.Path("text.zip"), dir.Path("t2")), "plugin.bad_archive");
}

TEST(StagedTree, ForbiddenGuestImports) {
  struct Case {
    const char* name;
    std::string manifest_tail;  // appended to a manifest without a runtime table
    const char* module;         // guest written as plugin.wasm, or none
    const char* code;           // null: passes
    const char* detail;
  };
  const std::string head = "schema = \"zar.plugin/v1\"\nid = \"demo.package\"\n";
  const std::string runtime = "[runtime]\nmodule = \"plugin.wasm\"\n";
  const std::vector<Case> cases = {
      {"no runtime table", "", nullptr, nullptr, nullptr},
      {"blank module", "[runtime]\nmodule = \"  \"\n", nullptr, nullptr, nullptr},
      {"module not a text", "[runtime]\nmodule = 3\n", nullptr, nullptr, nullptr},
      {"module climbs out", "[runtime]\nmodule = \"../x.wasm\"\n", "package.wasm", "plugin.path_invalid",
       "module path escapes package: \"../x.wasm\""},
      {"missing export only", runtime, "noinvoke.wasm", nullptr, nullptr},
      {"plugin imports only", runtime, "echo.wasm", nullptr, nullptr},
      {"WASI import", runtime, "wasi.wasm", "plugin.wasm_import_invalid", nullptr},
      {"memory import", runtime, "memimport.wasm", "plugin.wasm_import_invalid", nullptr},
      {"module missing", runtime, nullptr, "plugin.wasm_invalid", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    tree.Write("zar-plugin.toml", head + c.manifest_tail);
    if (c.module) tree.Write("plugin.wasm", GuestModule(c.module));
    auto st = rejectForbiddenWASMImports(tree.Path());
    if (c.code == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else if (c.detail == nullptr) {
      ExpectCode(st, c.code);
    } else {
      ExpectIssue(st, c.code, c.detail);
    }
  }
  TempDir broken;
  broken.Write("zar-plugin.toml", "id = [");
  ExpectCode(rejectForbiddenWASMImports(broken.Path()), "plugin.manifest_invalid");
}

TEST(StagedTree, ContainmentAndIssueConversion) {
  EXPECT_TRUE(pathUnder("/a/b", "/a/b"));
  EXPECT_TRUE(pathUnder("/a/b", "/a/b/c/../d"));
  EXPECT_TRUE(pathUnder("/a/b", "/a/b/..c"));
  EXPECT_FALSE(pathUnder("/a/b", "/a"));
  EXPECT_FALSE(pathUnder("/a/b", "/a/bc"));
  EXPECT_FALSE(pathUnder("/a/b", "relative"));

  const Error converted = asPackageIssue(Error("disk full"), "plugin.manifest_invalid");
  const auto* issue = converted.As<plugincontract::PackageIssue>();
  ASSERT_NE(issue, nullptr);
  EXPECT_EQ(issue->Code, "plugin.manifest_invalid");
  EXPECT_EQ(issue->Detail, "disk full");
  const Error kept = asPackageIssue(plugincontract::IssueError("plugin.member_tampered", "x"), "plugin.manifest_invalid");
  EXPECT_EQ(kept.As<plugincontract::PackageIssue>()->Code, "plugin.member_tampered");
  EXPECT_TRUE(asPackageIssue(Status{}, "plugin.manifest_invalid").has_value());
}

}  // namespace
}  // namespace zar::plugins::lifecycle_staging_test
