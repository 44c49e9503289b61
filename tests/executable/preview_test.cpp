// The vocabulary of executable previews: problems, the built-in provider and how it is
// chosen, the capabilities and their merge, the inspect tag, the package-runtime paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash.h"
#include "base/json.h"
#include "executable/manifest.h"
#include "executable/package_runtime.h"
#include "executable/provider_testpreview.h"
#include "executable/registry.h"

namespace zar::executable {
namespace {

std::string Fixture(char mode) { return std::string(kTestPreviewMagic) + mode; }

Result<Manifest> InspectHead(std::string head) {
  InspectRequest req;
  req.SourceSHA256 = std::string(64, 'a');
  req.Head = std::move(head);
  return TestPreviewProvider().Inspect(req);
}

TEST(ExecutableProblem, FollowsTheOneConstructionRule) {
  Problem p = NewProblem("limit", "", "too big", "rev");
  EXPECT_EQ(p.Type, "urn:zar:executable-preview:limit");
  EXPECT_EQ(p.Title, "Limit exceeded");
  EXPECT_EQ(p.SourceRevision, "rev");
  EXPECT_EQ(json::Encode(p).value(),
            R"({"type":"urn:zar:executable-preview:limit","title":"Limit exceeded","detail":"too big",)"
            R"("code":"limit","sourceRevision":"rev"})");
  // The detail is cut by code points, never inside a character.
  std::string long_detail;
  for (int i = 0; i < 600; ++i) long_detail += "é";
  Problem cut = NewProblem("parse", "", long_detail);
  EXPECT_EQ(cut.Detail, long_detail.substr(0, 2 * 512));
  // The error text: code and detail, else code and title, else the code.
  EXPECT_EQ(ProblemErr("parse", "x").Message(), "parse: x");
  EXPECT_EQ(NewProblem("stale-source", "", "").Error(), "stale-source: Source changed");
  EXPECT_EQ(NewProblem("odd", "", "").Error(), "odd");
  const Error err = ProblemErr("overwrite", "d", "r");
  const Problem* back = err.As<Problem>();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Title, "Destination exists");
}

TEST(ExecutableTestPreview, ModeBytesAndHeaders) {
  struct Case {
    std::string head;
    std::string code, title, detail;  // empty code: a manifest
    size_t warnings = 0;
  } cases[] = {
      {Fixture('0'), "", "", "", 0},
      {Fixture('3'), "", "", "", 1},
      {Fixture('1'), "parse", "Parse failed", "fixture declares unsafe parse"},
      {Fixture('2'), "limit", "Limit exceeded", "fixture declares ambiguous limit"},
      {Fixture('9'), "parse", "Parse failed", "unknown test-preview mode"},
      {std::string(kTestPreviewMagic), "parse", "Parse failed", "test-preview header truncated"},
      {"", "parse", "Parse failed", "test-preview header truncated"},
      {"ZAR-TEST-PREVIEW!0", "parse", "Parse failed", "test-preview magic mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    auto m = InspectHead(c.head);
    if (c.code.empty()) {
      ASSERT_TRUE(m) << m.error().Message();
      ASSERT_EQ(m->Warnings.size(), c.warnings);
      if (c.warnings) {
        EXPECT_EQ(m->Warnings[0].Code, "limit");
        EXPECT_EQ(m->Warnings[0].Message, "fixture partial listing capped safely");
      }
      continue;
    }
    ASSERT_FALSE(m);
    const Problem* p = m.error().As<Problem>();
    ASSERT_NE(p, nullptr) << m.error().Message();
    EXPECT_EQ(p->Code, c.code);
    EXPECT_EQ(p->Title, c.title);
    EXPECT_EQ(p->Detail, c.detail);
    EXPECT_EQ(p->SourceRevision, std::string(64, 'a'));
    EXPECT_EQ(m.error().Message(), c.code + ": " + c.detail);
  }
}

TEST(ExecutableTestPreview, ManifestAndExtract) {
  auto m = InspectHead(Fixture('0'));
  ASSERT_TRUE(m);
  std::string text = MarshalManifest(*m).value();
  EXPECT_EQ(text,
            R"({"schema":"","provider":{"id":"test-preview","version":"test-build-1"},)"
            R"("source":{"path":"","size":0,"sha256":""},)"
            R"("format":{"id":"test","label":"Executable preview test fixture","platform":"test","kind":"fixture"},)"
            R"("metadata":{"test-preview":{"fixture":"golden-shaped","provider":{"id":"other"},)"
            R"("schema":"must-not-override-common","unknownFutureField":true}},)"
            R"("entries":[{"id":"test:entry:0","name":"fixture-entry","kind":"program","type":"TEST",)"
            R"("actions":[{"id":"extract","representations":["raw"]},{"id":"run","profiles":["test-launch"]}]}],)"
            R"("launchProfiles":[{"id":"test-launch","engine":"test-launch","available":true,"input":"source",)"
            R"("artifactsRevision":"opaque:test-launch"}],"poster":{"available":false},"warnings":null})");
  EXPECT_EQ(UnmarshalManifest(text).value().Entries[0].Actions[1].Profiles[0], "test-launch");

  ProviderDef p = TestPreviewProvider();
  ProviderExtractRequest req;
  req.EntryID = "test:entry:0";
  req.Representation = "raw";
  auto got = p.Extract(req);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data, "ZAR-TEST-PREVIEW-ARTIFACT\n");
  EXPECT_EQ(got->Filename, "../../../CON.txt");
  EXPECT_EQ(got->MIME, "application/octet-stream");
  req.Representation = "base64";
  EXPECT_EQ(p.Extract(req).error().Message(), "parse: unsupported representation \"base64\"");
  req.Representation = "raw";
  req.EntryID = "other";
  EXPECT_EQ(p.Extract(req).error().Message(), "parse: unknown entry id");
}

TEST(ExecutableRegistry, MatchesBySignatureThenExtension) {
  const std::string magic(kTestPreviewMagic);
  struct Case {
    std::string name, head;
    bool match;
  } cases[] = {
      {"G.TPREV", "anything", true},         // extension in any case, whatever it holds
      {"a/b/g.tprev", "", true},             // with no head only the extension can match
      {"game.bin", magic + "0", true},       // signature under another extension
      {"game.bin", magic, true},             // 17 bytes of magic are enough to match
      {"game.bin", magic.substr(0, 16), false},
      {"x.tprev/game", "MZ", false},         // no extension in the last element
      {"x.tprev/game", magic + "0", true},   // only the signature
      {"x.tprev\\game", "", false},
      {"game", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProviderDef* p = MatchProviderForPreviews(c.name, c.head, {});
    EXPECT_EQ(p != nullptr, c.match);
    if (p) {
      EXPECT_EQ(p->ID, "test-preview");
    }
  }
  EXPECT_EQ(RegisteredOccupancyExtensions(), std::vector<std::string>{".tprev"});
}

TEST(ExecutableRegistry, CapabilitiesAndTheirMerge) {
  Status base = Capabilities("/any", true, false, "salt");
  EXPECT_EQ(json::Encode(base).value(),
            R"({"executionEnabled":true,"automaticPosters":false,"providers":[],"occupancyExtensions":[".tprev"],)"
            R"("engines":[],"limits":{"executableSourceBytes":67108864,"checkpointEnvelopeBytes":16777216}})");
  Status same = MergePluginCapabilities({}, {}, {}, base);
  EXPECT_EQ(json::Encode(same).value(), json::Encode(base).value());

  Status merged = MergePluginCapabilities({{"plugin:p:c", "p", "c", "package-runtime"}, {"plugin:q:d", "q", "d", ""}},
                                          {PlayerSlot{"emu", "p", "operator-player", false, {"player:emu"}, "", ""}},
                                          {" .ROM ", ".tprev", "", ".d64"}, base);
  ASSERT_EQ(merged.Providers.size(), 2u);
  EXPECT_EQ(merged.Providers[1].ID, "plugin:q:d");
  EXPECT_EQ(merged.OccupancyExtensions, (std::vector<std::string>{".d64", ".rom", ".tprev"}));
  ASSERT_EQ(merged.Players.size(), 1u);

  // With nothing on either side the extensions disappear, and providers stay a list.
  Status empty;
  EXPECT_EQ(json::Encode(MergePluginCapabilities({}, {}, {" "}, empty)).value(),
            R"({"executionEnabled":false,"automaticPosters":false,"providers":[],"engines":[],)"
            R"("limits":{"executableSourceBytes":67108864,"checkpointEnvelopeBytes":16777216}})");
}

TEST(ExecutableETag, RevisionProviderAndOccupancy) {
  Manifest m;
  m.Provider = {"test-preview", "", "test-build-1"};
  EXPECT_EQ(InspectETag(m), "");
  m.Source.SHA256 = " abc ";
  EXPECT_EQ(InspectETag(m), "\"abc-test-preview@test-build-1\"");
  m.LaunchProfiles = {{"a", "e", true, "source", "r1", {}}, {"b", "e", false, "entry", "", {"rom:x", "player:y"}}};
  struct Case {
    std::string metadata, want;
  } cases[] = {
      {"", "\"abc-test-preview@test-build-1\""},
      {"[1]", "\"abc-test-preview@test-build-1\""},
      {R"({"occupancy":{"contentDigest":""}})", "\"abc-test-preview@test-build-1\""},
      {R"({"occupancy":"x"})", "\"abc-test-preview@test-build-1\""},
      {R"({"Occupancy":{"contentdigest":"sha256:D"}})",
       "\"abc-test-preview@test-build-1-sha256:D-a:r1:true:;b::false:rom:x,player:y\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata);
    m.Metadata = json::Raw(c.metadata);
    EXPECT_EQ(InspectETag(m), c.want);
  }
  Manifest bare;
  bare.Source.SHA256 = "abc";
  EXPECT_EQ(InspectETag(bare), "\"abc\"");
}

TEST(ExecutableRuntimePaths, PackageRuntimeAndPlayers) {
  const std::string lower(64, 'a'), upper(64, 'A');
  struct Case {
    std::string path;
    bool ok;
    std::string digest, rest;
  } cases[] = {
      {"/runtime/plugins/", false, "", ""},
      {"/runtime/plugins/" + upper, false, "", ""},
      {"/runtime/plugins/" + lower, true, lower, ""},
      {" /runtime/plugins/" + lower + "/a/b.js ", true, lower, "a/b.js"},
      {"/runtime/plugins/" + lower.substr(1) + "/x", false, "", ""},
      {"/runtime/plugin/" + lower, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PackageRuntimePath got = ParsePackageRuntimePath(c.path);
    EXPECT_EQ(got.OK, c.ok);
    EXPECT_EQ(got.Digest, c.digest);
    EXPECT_EQ(got.Rest, c.rest);
  }
}

}  // namespace
}  // namespace zar::executable
