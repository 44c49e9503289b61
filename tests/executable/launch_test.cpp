// Artifacts, launch preparation and the launch bundle, over files written here and real
// Debian programs; every bundle a test writes is read back by an independent Python
// reader (struct, zlib.crc32, json).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/context.h"
#include "../support/shell.h"
#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "config/config.h"
#include "executable/artifact.h"
#include "executable/bundle_wire.h"
#include "executable/launch.h"
#include "executable/provider_testpreview.h"
#include "files/index/errors.h"

namespace zar::executable {
namespace {

using zar::testing::Bg;
using zar::testing::ShellOutput;

const std::string kFixture = "ZAR-TEST-PREVIEW\n0";

const Problem& ProblemOf(const Error& e) {
  const Problem* p = e.As<Problem>();
  EXPECT_NE(p, nullptr) << e.Message();
  static const Problem none;
  return p ? *p : none;
}

// A second provider for ".lim" files, with limits and a configurable artifact.
ProviderDef LimitedProvider(int64_t compressed, int64_t decompressed, size_t artifact) {
  ProviderDef p;
  p.ID = "limited";
  p.Version = "1";
  p.Extensions = {".lim"};
  p.Limits = {compressed, decompressed};
  p.Inspect = [](const InspectRequest&) -> Result<Manifest> { return Manifest{}; };
  p.Extract = [artifact](const ProviderExtractRequest&) -> Result<ExtractResult> {
    return ExtractResult{"text/plain", "", std::string(artifact, 'x')};
  };
  return p;
}

// The reader's verdict on a bundle: its JSON line, or its reason for refusing.
std::string ReadBundle(const std::string& bundle, const std::string& source_file = "") {
  zar::testing::TempDir dir;
  dir.Write("b.bin", bundle);
  return ShellOutput("python3 '" ZAR_SOURCE_DIR "/tests/executable/bundle_reader.py' '" + dir.Path("b.bin") + "' " +
                     (source_file.empty() ? "" : "'" + source_file + "'"));
}

TEST(ExecutableArtifacts, StaleSourceLimitsAndTheBuiltInArtifact) {
  zar::testing::TempDir dir;
  dir.Write("g.tprev", kFixture);
  const std::string rev = base::Sha256Hex(kFixture);
  auto a = ArtifactFromPath(Bg(), dir.Path(), {}, "", "g.tprev", rev, "test:entry:0", "raw");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Filename, "_CON.txt");
  EXPECT_EQ(a->Size, 26);
  EXPECT_EQ(a->SourceRevision, rev);
  char buf[64];
  EXPECT_EQ(std::string(buf, a->Body->Read(buf, sizeof buf)), "ZAR-TEST-PREVIEW-ARTIFACT\n");
  EXPECT_EQ(a->Body->Read(buf, sizeof buf), 0u);
  // An empty expected revision skips the stale rule; upper-case hex is stale.
  EXPECT_TRUE(ExtractToPath(Bg(), dir.Path(), {}, "", "g.tprev", "", "test:entry:0", "raw"));
  std::string upper = rev;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto stale = ExtractToPath(Bg(), dir.Path(), {}, "", "g.tprev", upper, "test:entry:0", "raw");
  ASSERT_FALSE(stale);
  EXPECT_EQ(ProblemOf(stale.error()).Code, "stale-source");
  EXPECT_EQ(ProblemOf(stale.error()).Title, "Source changed");
  EXPECT_EQ(ProblemOf(stale.error()).Detail, "source sha256 mismatch");
  EXPECT_EQ(ProblemOf(stale.error()).SourceRevision, upper);
  auto b64 = ArtifactFromPath(Bg(), dir.Path(), {}, "", "g.tprev", "", "test:entry:0", "base64");
  EXPECT_EQ(b64.error().Message(), "parse: unsupported representation \"base64\"");
  EXPECT_EQ(ProblemOf(b64.error()).SourceRevision, rev);
  dir.Write("x.bin", "plain");
  EXPECT_EQ(ExtractToPath(Bg(), dir.Path(), {}, "", "x.bin", "", "e", "raw").error().Message(),
            "parse: unsupported executable format");

  // The bound is DecompressedBytes, else CompressedBytes.
  dir.Write("a.lim", "L");
  const std::string lim_rev = base::Sha256Hex("L");
  for (size_t size : {size_t{100}, size_t{101}}) {
    SCOPED_TRACE(size);
    ScopedProviderForTest p(LimitedProvider(100, 0, size));
    auto art = ArtifactFromPath(Bg(), dir.Path(), {}, "", "a.lim", "", "disk:NOTE", "raw");
    auto ext = ExtractToPath(Bg(), dir.Path(), {}, "", "a.lim", lim_rev, "disk:NOTE", "raw");
    if (size == 100) {
      ASSERT_TRUE(art && ext);
      EXPECT_EQ(art->Filename, "NOTE.txt");
      EXPECT_EQ(ext->Data.size(), 100u);
      continue;
    }
    ASSERT_FALSE(art);
    ASSERT_FALSE(ext);
    EXPECT_EQ(art.error().Message(), "limit: extracted artifact exceeds limit");
    EXPECT_EQ(ProblemOf(art.error()).Title, "Limit exceeded");
    EXPECT_EQ(ProblemOf(art.error()).SourceRevision, lim_rev);
    EXPECT_EQ(ProblemOf(ext.error()).SourceRevision, lim_rev);
    auto ext_blank = ExtractToPath(Bg(), dir.Path(), {}, "", "a.lim", "", "e", "raw");
    EXPECT_EQ(ProblemOf(ext_blank.error()).SourceRevision, "");
  }
  Artifact plug = ArtifactFromExtract("r", "disk:A B", "image/png", "", "png!");
  EXPECT_EQ(plug.Filename, "A_B.png");
  EXPECT_EQ(plug.Size, 0);
}

class Launch : public ::testing::Test {
 protected:
  LaunchRequest Req(std::string rel, std::string profile = "test-launch") {
    LaunchRequest r;
    r.Rel = std::move(rel);
    r.ProfileID = std::move(profile);
    r.ArtifactsSalt = std::string(32, 's');
    return r;
  }
  static Manifest WithProfile(LaunchProfile p, std::string metadata = "") {
    Manifest m;
    m.Provider.ID = "plugin:p:c";
    m.Metadata = json::Raw(std::move(metadata));
    Entry e;
    e.ID = "disk:1";
    e.Actions = {Action{"run", {}, {p.ID}}};
    m.Entries.push_back(e);
    Entry other;
    other.ID = "disk:2";
    m.Entries.push_back(other);
    m.LaunchProfiles.push_back(std::move(p));
    return m;
  }
  zar::testing::TempDir dir_;
  const PreviewSwitches on_{true, false};
};

TEST_F(Launch, RefusalsBeforeAndAfterReading) {
  dir_.Write("g.tprev", kFixture);
  // The switch as an operator sets it in config.toml.
  dir_.Write(".zevarizov/config.toml", "[previews.executable]\nexecutionEnabled = false\n");
  auto cfg = config::Load(dir_.Path());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const PreviewSwitches off{cfg->Previews.Executable.ExecutionEnabled, cfg->Previews.Executable.AutomaticPosters};
  ASSERT_FALSE(off.ExecutionEnabled);
  Manifest any = WithProfile({"p", "opaque-wasm", true, "source", "", {}});
  for (std::string rel : {"g.tprev", "missing.tprev"}) {
    SCOPED_TRACE(rel);
    LaunchRequest r = Req(rel);
    r.SourceRevision = "given";
    auto a = PrepareLaunchProject(Bg(), dir_.Path(), dir_.Path(), off, r);
    auto b = PrepareLaunchFromManifestProject(Bg(), dir_.Path(), dir_.Path(), off, r, any);
    for (auto* got : {&a, &b}) {
      ASSERT_FALSE(*got);
      EXPECT_EQ(ProblemOf(got->error()).Code, "execution-disabled");
      EXPECT_EQ(ProblemOf(got->error()).Title, "Execution disabled");
      EXPECT_EQ(ProblemOf(got->error()).SourceRevision, "given");
    }
  }
  EXPECT_EQ(PrepareLaunchProject(Bg(), dir_.Path(), dir_.Path(), on_, Req("missing", "  ")).error().Message(),
            "parse: profile id required");
  EXPECT_TRUE(PrepareLaunchProject(Bg(), dir_.Path(), dir_.Path(), on_, Req("missing")).error().Is(files::ErrNotFound));
  EXPECT_EQ(PrepareLaunchProject(Bg(), dir_.Path(), dir_.Path(), on_, Req("g.tprev", "nope")).error().Message(),
            "parse: unknown launch profile");
  EXPECT_EQ(PrepareLaunchFromManifestProject(Bg(), dir_.Path(), dir_.Path(), on_, Req("g.tprev"), any)
                .error()
                .Message(),
            "parse: unknown launch profile");  // test-launch of a manifest not from test-preview
  Manifest test_launch_elsewhere = WithProfile({"test-launch", "test-launch", true, "source", "", {}});
  EXPECT_EQ(PrepareLaunchFromManifestProject(Bg(), dir_.Path(), dir_.Path(), on_, Req("g.tprev"),
                                             test_launch_elsewhere)
                .error()
                .Message(),
            "parse: unknown launch profile");
  LaunchRequest stale = Req("g.tprev");
  stale.ArtifactsRevision = "opaque:other";
  EXPECT_EQ(PrepareLaunchProject(Bg(), dir_.Path(), dir_.Path(), on_, stale).error().Message(),
            "stale-artifacts: artifacts revision mismatch");
}

TEST_F(Launch, SourceLimits) {
  dir_.Write("x.lim", std::string(1000, 'a'));
  dir_.Write("y.bin", std::string(1001, 'b'));
  const std::string rev_x = base::Sha256Hex(std::string(1000, 'a'));
  // The limit from a provider and from the occupancy, as readSourceForLaunch picks it.
  struct Case {
    int64_t provider, max_source;
    std::string rel;
    bool ok;
  } cases[] = {
      {1000, 0, "x.lim", true},   {999, 0, "x.lim", false},    {10000, 1000, "x.lim", true},
      {10000, 999, "x.lim", false}, {0, 999, "x.lim", false},   {0, 0, "x.lim", true},
      {0, 1000, "y.bin", false},  {0, 1001, "y.bin", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.provider) + " " + std::to_string(c.max_source) + " " + c.rel);
    ScopedProviderForTest p(LimitedProvider(c.provider, 0, 0));
    auto got = readSourceForLaunch(Bg(), dir_.Path(), c.rel, "", c.max_source);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Message());
    if (!got) {
      EXPECT_EQ(got.error().Message(), "limit: source exceeds launch limit");
      EXPECT_EQ(ProblemOf(got.error()).SourceRevision, base::Sha256Hex(c.rel == "x.lim" ? std::string(1000, 'a')
                                                                                        : std::string(1001, 'b')));
    } else {
      EXPECT_EQ(got->Bytes.size(), c.rel == "x.lim" ? 1000u : 1001u);
    }
  }
  // maxSourceBytes of the occupancy lowers a provider limit, never raises it.
  {
    ScopedProviderForTest p(LimitedProvider(10000, 0, 0));
    dir_.Write("big.lim", std::string(15000, 'c'));
    EXPECT_TRUE(readSourceForLaunch(Bg(), dir_.Path(), "big.lim", "", 20000).error().Message() ==
                "limit: source exceeds launch limit");
  }
  Manifest m = WithProfile({"p", "opaque-wasm", false, "source", "", {}}, R"({"occupancy":{"maxSourceBytes":999}})");
  EXPECT_EQ(PrepareLaunchFromManifestProject(Bg(), dir_.Path(), dir_.Path(), on_, Req("y.bin", "p"), m)
                .error()
                .Message(),
            "limit: source exceeds launch limit");
  // A stale expected revision is refused with that revision.
  auto stale = readSourceForLaunch(Bg(), dir_.Path(), "x.lim", std::string(64, '0'), 0);
  EXPECT_EQ(ProblemOf(stale.error()).SourceRevision, std::string(64, '0'));
  EXPECT_TRUE(readSourceForLaunch(Bg(), dir_.Path(), "x.lim", rev_x, 0));

  // A file rewritten between the hash and the read.
  struct Rewrite {
    std::string with, want;
  } rewrites[] = {{std::string(999, 'a'), "stale-source: source size changed"},
                  {std::string(1001, 'a'), "stale-source: source size changed"},
                  {std::string(1000, 'z'), "stale-source: source sha256 mismatch"}};
  for (const Rewrite& w : rewrites) {
    SCOPED_TRACE(w.want);
    dir_.Write("x.lim", std::string(1000, 'a'));
    setLaunchReadHookForTest([&] { dir_.Write("x.lim", w.with); });
    auto got = readSourceForLaunch(Bg(), dir_.Path(), "x.lim", rev_x, 0);
    setLaunchReadHookForTest(nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), w.want);
    EXPECT_EQ(ProblemOf(got.error()).SourceRevision, rev_x);
  }
}

// The bytes a launch holds and their revision, around the head's 512 bytes and past
// the reader's 256 KiB pieces, are the file's own.
TEST_F(Launch, SourceBytesAreTheFile) {
  for (size_t size : {size_t(0), size_t(1), size_t(511), size_t(512), size_t(513), size_t(262144 * 2 + 517)}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + i / 509);
    dir_.Write("s.bin", content);
    auto got = readSourceForLaunch(Bg(), dir_.Path(), "s.bin", base::Sha256Hex(content), 0);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->Bytes == content);
    EXPECT_EQ(got->Facts.Revision, base::Sha256Hex(content));
    EXPECT_EQ(got->Facts.Size, static_cast<int64_t>(size));
    EXPECT_EQ(got->Facts.Head, content.substr(0, 512));
  }
}

TEST_F(Launch, Profiles) {
  dir_.Write("p.bin", "PROGRAM");
  struct Case {
    const char* name;
    LaunchProfile profile;
    std::string entry;
    std::string want;  // "" launches; else the error text
  } cases[] = {
      {"package runtime missing its runtime", {"p", "package-runtime", true, "source", "r", {"runtime:package"}}, "",
       "profile unavailable: p"},
      {"operator player not available", {"p", "operator-player", false, "source", "", {}}, "", "profile unavailable: p"},
      {"opaque-wasm unavailable still runs", {"p", "opaque-wasm", false, "source", "", {"x"}}, "", ""},
      {"other engine, unavailable, nothing missing", {"p", "emu", false, "source", "r", {}}, "", ""},
      {"other engine blocked by a rom", {"p", "emu", true, "source", "r", {"rom:kernal"}}, "", "profile unavailable: p"},
      {"other engine, a soft token", {"p", "emu", true, "source", "r", {"hint:x"}}, "", ""},
      {"other engine without artifacts revision", {"p", "emu", true, "source", " ", {}}, "",
       "parse: profile has no artifacts revision"},
      {"entry profile without entry", {"p", "emu", true, "entry", "r", {}}, "", "parse: entry id required for profile"},
      {"source profile with entry", {"p", "emu", true, "source", "r", {}}, "disk:1",
       "parse: entry id not allowed for source-input profile"},
      {"unknown entry", {"p", "emu", true, "entry", "r", {}}, "disk:9", "parse: unknown entry id"},
      {"entry without run", {"p", "emu", true, "entry", "r", {}}, "disk:2", "parse: entry does not support profile"},
      {"entry trimmed", {"p", "emu", true, "entry", "r", {}}, "  disk:1 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchRequest r = Req("p.bin", " p ");
    r.EntryID = c.entry;
    r.SourceRevision = base::Sha256Hex("PROGRAM");
    auto b = PrepareLaunchFromManifestProject(Bg(), dir_.Path(), dir_.Path(), on_, r, WithProfile(c.profile));
    if (c.want.empty()) {
      ASSERT_TRUE(b) << b.error().Message();
      EXPECT_EQ(b->Source, "PROGRAM");
      EXPECT_EQ(b->EntryID, base::TrimSpace(c.entry));
      EXPECT_EQ(b->Profile, "p");
      EXPECT_EQ(b->Provider, "plugin:p:c");
      EXPECT_EQ(ReadBundle(EncodeLaunchBundle(b->Provider, b->Engine, b->Profile, b->Input, b->SourceSHA256,
                                              b->ArtifactsRevision, b->EntryID, b->Source, b->Roles)
                               .value())
                    .substr(0, 10),
                "{\"header\":");
      continue;
    }
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Message(), c.want);
    if (const ProfileUnavailable* u = b.error().As<ProfileUnavailable>()) {
      EXPECT_EQ(u->Missing, c.profile.Missing);
      EXPECT_EQ(u->SourceRevision, r.SourceRevision);
      EXPECT_EQ(b.error().As<Problem>(), nullptr);
    } else {
      EXPECT_NE(b.error().As<Problem>(), nullptr);
    }
  }
  EXPECT_EQ(currentArtifactsRevision("", {}, "", {"p", "package-runtime", true, "source", "", {}}).value(),
            "opaque:package-runtime");
  EXPECT_EQ(currentArtifactsRevision("", {}, "", {"p", "opaque-wasm", true, "source", " r ", {}}).value(), " r ");
  EXPECT_EQ(ProfileUnavailable{}.Message(), "profile unavailable");
}

TEST_F(Launch, TestLaunchBundleOnTheWire) {
  dir_.Write("g.tprev", kFixture);
  LaunchRequest r = Req("g.tprev");
  r.ArtifactsRevision = "opaque:test-launch";
  auto b = PrepareLaunchProject(Bg(), dir_.Path(), dir_.Path(), on_, r);
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ(b->Roles.size(), 1u);
  EXPECT_EQ(b->EntryID, "");
  std::string wire = EncodeLaunchBundle(b->Provider, b->Engine, b->Profile, b->Input, b->SourceSHA256,
                                        b->ArtifactsRevision, b->EntryID, b->Source, b->Roles)
                         .value();
  EXPECT_EQ(wire.substr(0, 8), std::string("ZYRBNDL\x01", 8));
  const std::string sha = base::Sha256Hex(kFixture);
  const std::string header =
      R"({"provider":"test-preview","engine":"test-launch","profile":"test-launch","input":"source",)"
      R"("sourceSha256":")" + sha + R"(","artifactsRevision":"opaque:test-launch","sourceSize":18,)"
      R"("roles":[{"role":"test-sentinel","size":21,"sha256":")" + base::Sha256Hex("ZAR-TEST-PREVIEW-ROM\n") +
      R"("}]})";
  EXPECT_EQ(wire.substr(24, header.size()), header);
  EXPECT_EQ(wire.substr(24 + header.size()), kFixture + "ZAR-TEST-PREVIEW-ROM\n");
  EXPECT_EQ(wire.size(), 24 + header.size() + 18 + 21);
  EXPECT_EQ(ReadBundle(wire),
            R"({"header":["provider","engine","profile","input","sourceSha256","artifactsRevision","sourceSize",)"
            R"("roles"],"payload":39,"payloadCrc":)" +
                std::to_string(base::Crc32(kFixture + "ZAR-TEST-PREVIEW-ROM\n")) +
                R"(,"roles":[{"role":"test-sentinel","offset":18,"size":21}]})"
                "\n");
  // A changed byte or length is caught by the reader.
  std::string bent = wire;
  bent[30] ^= 1;
  EXPECT_EQ(ReadBundle(bent), "header crc\n");
  bent = wire;
  bent.back() ^= 1;
  EXPECT_EQ(ReadBundle(bent), "payload crc\n");
  EXPECT_EQ(ReadBundle(wire + "x").substr(0, 6), "length");

  // Written once, then wiped, also when the writer fails.
  std::string sent;
  ASSERT_TRUE(WriteLaunchBundle([&](std::span<const std::string_view> pieces) -> zar::Status {
    for (std::string_view d : pieces) sent += d;
    return {};
  }, *b));
  EXPECT_EQ(sent, wire);
  EXPECT_TRUE(b->Source.empty());
  EXPECT_TRUE(b->Roles.empty());
  EXPECT_EQ(b->Profile, "test-launch");
  auto again = PrepareLaunchProject(Bg(), dir_.Path(), dir_.Path(), on_, r).value();
  auto failed = WriteLaunchBundle(
      [](std::span<const std::string_view>) -> zar::Status { return Fail("browser went away"); }, again);
  EXPECT_EQ(failed.error().Message(), "browser went away");
  EXPECT_TRUE(again.Source.empty());
  EXPECT_TRUE(again.Roles.empty());

  // No roles and no entry: neither member, P is the source; an empty source has CRC 0.
  std::string plain = EncodeLaunchBundle("p", "e", "f", "source", base::Sha256Hex(""), "r", "", "", {}).value();
  EXPECT_EQ(plain.find("roles"), std::string::npos);
  EXPECT_EQ(plain.find("entryId"), std::string::npos);
  EXPECT_EQ(plain.substr(12, 4), std::string(4, '\0'));
  EXPECT_EQ(plain.substr(20, 4), std::string(4, '\0'));
  EXPECT_NE(ReadBundle(plain).find("\"payload\":0,\"payloadCrc\":0"), std::string::npos);
}

TEST_F(Launch, RealProgramsAsSources) {
  std::vector<std::string> programs;
  for (auto [package, suffix] : {std::pair{"bash", "/bin/bash"},
                                 std::pair{"gcc-mingw-w64-x86-64-win32-runtime", "/libgcc_s_seh-1.dll"}}) {
    for (const std::string& line : base::Split(ShellOutput(std::string("dpkg -L ") + package), "\n")) {
      if (base::HasSuffix(line, suffix)) programs.push_back(line);
    }
  }
  ASSERT_EQ(programs.size(), 2u) << "scripts/deps.sh installs the test's Debian packages";
  for (const std::string& path : programs) {
    SCOPED_TRACE(path);
    const std::string root = base::Dir(path), rel = base::Base(path);
    const int64_t size = base::Stat(path).value().size;
    auto manifest = [&](int64_t max) {
      return WithProfile({"run", "opaque-wasm", true, "source", "", {}},
                         R"({"occupancy":{"maxSourceBytes":)" + std::to_string(max) + "}}");
    };
    auto b = PrepareLaunchFromManifestProject(Bg(), root, root, on_, Req(rel, "run"), manifest(size));
    ASSERT_TRUE(b) << b.error().Message();
    zar::testing::TempDir out;
    ASSERT_TRUE(base::WriteFileAtomic(out.Path("payload"), b->Source));
    EXPECT_EQ(ShellOutput("cmp '" + out.Path("payload") + "' '" + path + "' && echo same"), "same\n");
    std::string wire;
    ASSERT_TRUE(WriteLaunchBundle([&](std::span<const std::string_view> pieces) -> zar::Status {
      for (std::string_view d : pieces) wire += d;
      return {};
    }, *b));
    EXPECT_EQ(ReadBundle(wire, path).substr(0, 10), "{\"header\":");
    auto refused = PrepareLaunchFromManifestProject(Bg(), root, root, on_, Req(rel, "run"), manifest(size - 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "limit: source exceeds launch limit");
  }
}

}  // namespace
}  // namespace zar::executable
