// The executable poster job: generator ids, and spools made by an independent Python
// writer (struct, hashlib, json) drawn by a real `zar worker` child through the pool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../support/shell.h"
#include "../support/tempdir.h"
#include "executable/poster.h"
#include "jobs/pool.h"
#include "thumbs/render.h"

namespace zar::jobs::poster_tests {
namespace {

const std::string kZarBin = std::string(ZAR_BINARY_DIR) + "/bin/zar";

TEST(PosterGenerator, IdsFillEveryFieldAndPassTheGeneratorCheck) {
  PosterMeta bare;
  bare.ProviderID = "test-preview";
  bare.EngineID = "test-launch";
  bare.ProfileID = "test-launch";
  bare.SourceSHA256 = "S";
  bare.ArtifactsRevision = "opaque:test-launch";
  PosterMeta blank_entry = bare;
  blank_entry.EntryID = " ";
  PosterMeta full = bare;
  full.ProviderVersion = "1.2";
  full.EngineBuild = "e7";
  full.WrapperBuild = "w3";
  full.EntryID = "disk:A;B";
  full.ROMFingerprints = "bios=ff";
  full.PosterAlgorithm = "poster-v2";
  full.PosterEncoder = "webp";
  full.PosterBackend = "gl";
  for (auto [meta, want] : std::vector<std::pair<PosterMeta, std::string>>{
           {bare,
            "executable-poster:test-preview@;test-launch@;;src=S;recipe=test-launch:entry=-;rom=;algo=poster-v1;"
            "enc=jpeg;be=stub;rev=opaque:test-launch"},
           {blank_entry,
            "executable-poster:test-preview@;test-launch@;;src=S;recipe=test-launch:entry= ;rom=;algo=poster-v1;"
            "enc=jpeg;be=stub;rev=opaque:test-launch"},
           {full,
            "executable-poster:test-preview@1.2;test-launch@e7;w3;src=S;recipe=test-launch:entry=disk:A;B;"
            "rom=bios=ff;algo=poster-v2;enc=webp;be=gl;rev=opaque:test-launch"},
           {PosterMeta{},
            "executable-poster:@;@;;src=;recipe=:entry=-;rom=;algo=poster-v1;enc=jpeg;be=stub;rev="},
       }) {
    std::string id = executable::PosterGeneratorID(meta);
    EXPECT_EQ(id, want);
    EXPECT_TRUE(thumbs::ValidateExecutablePosterGenerator(id)) << id;
  }
}

// Stands in for the in-process fallback, so a job that no child ran cannot pass.
class NotHere final : public Runner {
 public:
  zar::Result<Result> Run(const base::Context&, Request) override { return Fail("ran in the test process"); }
};

TEST(PosterWorker, SpoolsAreCheckedInTheChildAndGoneAfterEveryJob) {
  zar::testing::TempDir dir;
  const std::string facts_json = zar::testing::ShellOutput(
      "python3 '" ZAR_SOURCE_DIR "/tests/executable/preview_writer.py' spools '" + dir.Path() + "'");
  std::map<std::string, executable::SpoolManifest> facts;
  ASSERT_TRUE(json::Decode(facts_json, facts)) << facts_json;

  PoolOptions opts;
  opts.local = std::make_shared<NotHere>();
  auto pool = Pool::New("/", 1, {kZarBin, "worker"}, /*skipWarm=*/true, nullptr, opts);
  ASSERT_TRUE(pool) << pool.error().Message();

  const std::string m = "executable spool malformed: ";
  const std::string mm = "executable spool mismatch: ";
  const std::string valid = "parse: unsupported poster engine";
  struct Case {
    std::string name, want;
  };
  const std::vector<Case> cases{
      {"valid", valid},
      {"valid-no-roles", valid},
      {"header-max", valid},
      {"folded-names", valid},
      {"magic", m + "magic"},
      {"short-magic", m + "magic"},
      {"no-length", m + "header length"},
      {"header-length-0", m + "header length"},
      {"header-length-over", m + "header length"},
      {"header-short", m + "header"},
      {"header-json", m + "header json"},
      {"source-header", mm + "source header"},
      {"roles", mm + "roles"},
      {"role-name", mm + "role sentinel"},
      {"source-truncated", m + "source truncated"},
      {"source-sha256", mm + "source sha256"},
      {"role-truncated", m + "role sentinel truncated"},
      {"role-sha256", mm + "role sentinel sha256"},
      {"trailing-bytes", m + "trailing bytes"},
      {"negative-size", m + "source size"},
  };
  ASSERT_EQ(cases.size(), facts.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(facts.count(c.name));
    const executable::SpoolManifest& f = facts[c.name];
    Request r;
    r.Kind = std::string(kDrawExecutablePoster);
    r.Root = "/";
    r.SpoolPath = dir / c.name;
    r.SourceSHA256 = f.SourceSHA256;
    r.SourceSize = f.SourceSize;
    r.SpoolRoles = f.Roles;
    r.ProviderID = "test-preview";
    r.ProfileID = "test-launch";
    r.MaxEdge = 256;
    ASSERT_EQ(::access(r.SpoolPath.c_str(), F_OK), 0);
    auto res = (*pool)->Run(base::Context::Background(), r);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Message(), c.want);
    EXPECT_NE(::access(r.SpoolPath.c_str(), F_OK), 0) << "the spool outlived its job";
  }
  EXPECT_EQ((*pool)->Live(), 1);
  ASSERT_TRUE((*pool)->Close());
}

}  // namespace
}  // namespace zar::jobs::poster_tests
