// The engine's executable operations over the built-in test-preview provider: extraction
// into the project (exact and unique names, collisions, folders that receive the
// suggested name, the index commit and a write cut short), checkpoints, browser-captured
// posters (cjpeg makes the pictures, sqlite3 reads the stored rows), server posters and
// the extract-all job backends called directly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/shell.h"
#include "app/errors.h"
#include "app/events/hub.h"
#include "app/executable/job_backends.h"
#include "app/executable/operations.h"
#include "app/thumbs/project_thumbs.h"
#include "app/thumbs/thumb_stores.h"
#include "base/hash.h"
#include "executable/poster.h"
#include "executable/provider_testpreview.h"
#include "executable/registry.h"
#include "plugincontract/problem/problem.h"
#include "project_fixture.h"
#include "thumbs/store.h"

namespace zar::app::testing {
namespace {

namespace fs = std::filesystem;
using zar::testing::ShellOutput;

const std::string kTprevFixture = "ZAR-TEST-PREVIEW\n0 a test program\n";
const std::string kTprevArtifact = "ZAR-TEST-PREVIEW-ARTIFACT\n";

// A JPEG of exactly w by h pixels from cjpeg, padded with zero bytes after its end to
// pad_to bytes when that is larger.
std::string PosterJpeg(const std::string& dir, int w, int h, size_t pad_to = 0) {
  const std::string ppm = dir + "/in.ppm", jpg = dir + "/out.jpg";
  std::string pix = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  pix.append(static_cast<size_t>(3 * w * h), '\x80');
  zar::testing::WriteFile(ppm, pix);
  ShellOutput("cjpeg -quality 90 -outfile '" + jpg + "' '" + ppm + "'");
  std::string data = zar::testing::ReadFile(jpg);
  EXPECT_GT(data.size(), 100u);
  if (data.size() < pad_to) data.append(pad_to - data.size(), '\0');
  return data;
}

std::string PosterGenerator() {
  executable::PosterMeta m;
  m.SourceSHA256 = std::string(64, 'a');
  m.ProviderID = "test-preview";
  m.ProviderVersion = "test-build-1";
  m.ProfileID = "test-launch";
  m.EngineID = "test-launch";
  m.ArtifactsRevision = "opaque:test-launch";
  return executable::PosterGeneratorID(m);
}

class ExecutableOpsTest : public ProjectTest {
 protected:
  ExecutableOperations& Ops() { return engine_->ExecutableOps(); }
  std::string Home(std::string_view rel) { return base::Join(root_, rel); }
  Result<std::string> Extract(std::string_view dest, bool unique = false, std::string_view path = "g.tprev") {
    return Ops().ExtractExecutable(Bg(), path, "", executable::kTestPreviewEntry, "raw", dest, unique);
  }
};

TEST_F(ExecutableOpsTest, ExtractionNamesAndCollisions) {
  WriteFile(Home("g.tprev"), kTprevFixture);
  Engine& e = OpenScanned();
  auto sub = e.Events().Subscribe();

  // Beside the program, the suggested name made safe, then its numbered forms.
  ASSERT_EQ(Extract("", true).value(), "@home/g_files/_CON.txt");
  EXPECT_EQ(zar::testing::ReadFile(Home("g_files/_CON.txt")), kTprevArtifact);
  EXPECT_EQ(kTprevArtifact.size(), 26u);
  ASSERT_EQ(Extract("ignored/dest.bin", true).value(), "@home/g_files/_CON 1.txt");
  EXPECT_FALSE(fs::exists(Home("ignored")));

  // A destination with an extension is the file; one without is the folder that
  // receives the suggested name.
  struct Case {
    const char* dest;
    std::string want;
  } cases[] = {
      {"out/x.bin", "@home/out/x.bin"},
      {"out/disk", "@home/out/disk/_CON.txt"},
      {"out/disk.bin", "@home/out/disk.bin"},
      {"out\\win\\y.raw", "@home/out/win/y.raw"},
  };
  for (const Case& c : cases) {
    auto got = Extract(c.dest);
    ASSERT_TRUE(got) << c.dest << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.dest;
  }

  // The second write to one file is refused and leaves the first one as it was.
  WriteFile(Home("out/x.bin"), "kept");
  auto again = Extract("out/x.bin");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrDestinationExists));
  EXPECT_EQ(again.error().Message(), "destination already exists: @home/out/x.bin");
  EXPECT_EQ(zar::testing::ReadFile(Home("out/x.bin")), "kept");

  for (const char* dest : {"", "/", "."}) {
    auto root = Extract(dest);
    ASSERT_FALSE(root) << dest;
    EXPECT_EQ(root.error().Message(), "the project root itself cannot be changed") << dest;
  }
  EXPECT_TRUE(Extract(".zevarizov/x.bin").error().Is(files::ErrReservedPath));

  // Every write is indexed with its own reason and announced.
  auto row = Shared()->GetVolume("home", "@home/out/disk/_CON.txt");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Size, 26);
  int extracts = 0;
  while (auto ev = sub.Events->TryReceive()) {
    EXPECT_EQ(ev->Reason, "extract");
    extracts++;
  }
  EXPECT_EQ(extracts, 6);
}

TEST_F(ExecutableOpsTest, UniqueNamesRunOut) {
  WriteFile(Home("g.tprev"), kTprevFixture);
  fs::create_directories(Home("g_files"));
  WriteFile(Home("g_files/_CON.txt"), "0");
  // Plain writes: the atomic writer's flush per file would take most of the test.
  for (int i = 1; i < 10000; i++) std::ofstream(Home("g_files/_CON " + std::to_string(i) + ".txt")) << "n";
  Open();
  auto got = Extract("", true);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrDestinationExists));
  EXPECT_EQ(got.error().Message(), "destination already exists: too many unique names");
  // Nothing was written over and no temporary was left.
  EXPECT_EQ(zar::testing::ReadFile(Home("g_files/_CON 9999.txt")), "n");
  const auto count = std::distance(fs::directory_iterator(Home("g_files")), fs::directory_iterator());
  EXPECT_EQ(count, 10000);
}

TEST_F(ExecutableOpsTest, AFailedExtractionWriteLeavesNoFile) {
  // A provider whose artifact is larger than the file size limit the test sets, so the
  // write itself fails (EFBIG, once the signal that would end the process is ignored).
  executable::ProviderDef big;
  big.ID = "big-test";
  big.Version = "1";
  big.Extensions = {".bigt"};
  big.Inspect = [](const executable::InspectRequest&) -> Result<executable::Manifest> {
    return executable::Manifest{};
  };
  big.Extract = [](const executable::ProviderExtractRequest&) -> Result<executable::ExtractResult> {
    return executable::ExtractResult{"application/octet-stream", "big.bin", std::string(4 << 20, 'b')};
  };
  executable::ScopedProviderForTest scoped(big);
  WriteFile(Home("p.bigt"), "BIG");
  OpenScanned();
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit low = old;
  low.rlim_cur = 2 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  auto got = Ops().ExtractExecutable(Bg(), "p.bigt", "", "any", "raw", "cut/big.bin", false);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("file too large"), std::string::npos) << got.error().Message();
  std::vector<std::string> left;
  for (const auto& f : fs::directory_iterator(Home("cut"))) left.push_back(f.path().filename());
  EXPECT_TRUE(left.empty()) << left[0];
}

TEST_F(ExecutableOpsTest, CheckpointsAreStoredOnceAndIndexed) {
  zar::testing::TempDir gen;
  ShellOutput("python3 '" ZAR_SOURCE_DIR "/tests/executable/preview_writer.py' checkpoints '" + gen.Path() + "'");
  const std::string valid = zar::testing::ReadFile(gen / "valid");
  WriteFile(Home("g.tprev"), kTprevFixture);
  Engine& e = OpenScanned();
  auto sub = e.Events().Subscribe();
  // The root is refused before the envelope is looked at.
  for (const char* dest : {"", "/"}) {
    auto st = Ops().StoreExecutableCheckpoint(Bg(), dest, "not an envelope", "", "", "", "");
    ASSERT_FALSE(st) << dest;
    EXPECT_EQ(st.error().Message(), "the project root itself cannot be changed") << dest;
  }
  ASSERT_TRUE(Ops().StoreExecutableCheckpoint(Bg(), "saves/deep/one.ckpt", valid, "", "", "", "").has_value());
  EXPECT_EQ(zar::testing::ReadFile(Home("saves/deep/one.ckpt")), valid);
  auto ev = sub.Events->TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Reason, "checkpoint");
  EXPECT_EQ(ev->Paths, std::vector<std::string>{"@home/saves/deep/one.ckpt"});
  auto row = Shared()->GetVolume("home", "@home/saves/deep/one.ckpt");
  ASSERT_TRUE(row && *row);

  auto twice = Ops().StoreExecutableCheckpoint(Bg(), "saves/deep/one.ckpt", valid, "", "", "", "");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(ErrDestinationExists));
  auto bad = Ops().StoreExecutableCheckpoint(Bg(), "saves/bad name?.ckpt", valid, "", "", "", "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(files::ErrUnusableName)) << bad.error().Message();

  auto read = Ops().ReadExecutableCheckpoint(Bg(), "saves/deep/one.ckpt", "", "", "", "");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Payload, "state");
}

TEST_F(ExecutableOpsTest, CapturedPostersBecomeThumbnails) {
  std::string media = Outside("media");
  AddVolume("media", media, "sharded");
  WriteFile(Home("g.tprev"), kTprevFixture);
  WriteFile(Home("m.swf"), "FWS");
  WriteFile(Home("plain.txt"), "text\n");
  WriteFile(base::Join(media, "v.tprev"), kTprevFixture);
  Engine& e = OpenScanned({"home", "media"});
  const std::string gen = PosterGenerator();
  const std::string good = PosterJpeg(tmp_, 256, 256);
  const std::string full = PosterJpeg(tmp_, 256, 256, 131072);
  ASSERT_EQ(full.size(), 131072u);

  struct Case {
    const char* name;
    std::string path, data, generator, want;
  } cases[] = {
      {"no rev", "g.tprev", good, gen.substr(0, gen.find(";rev=")), "no thumbnail: missing rev"},
      {"not a poster generator", "g.tprev", good, "still", "no thumbnail: not an executable poster generator"},
      {"empty", "g.tprev", "", gen, "not a jpeg thumb"},
      {"one byte over", "g.tprev", full + "x", gen, "not a jpeg thumb"},
      {"257 wide", "g.tprev", PosterJpeg(tmp_, 257, 1), gen, "not a jpeg thumb"},
      {"not a jpeg", "g.tprev", std::string(500, 'j'), gen, "not a jpeg thumb"},
      {"no provider claims it", "plain.txt", good, gen, "no thumbnail: not an executable preview file"},
      {"missing", "gone.tprev", good, gen, "file not found"},
      {"escape", "../x.tprev", good, gen, "path escapes project root"},
  };
  for (const Case& c : cases) {
    auto st = Ops().PutExecutablePosterThumb(Bg(), c.path, c.data, c.generator);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
  fs::create_directories(Home("dir.tprev"));
  EXPECT_TRUE(Ops().PutExecutablePosterThumb(Bg(), "dir.tprev", good, gen).error().Is(files::ErrIsDirectory));

  // At the limits the picture is stored; a name of the table passes without a provider.
  ASSERT_TRUE(Ops().PutExecutablePosterThumb(Bg(), "g.tprev", full, gen).has_value());
  ASSERT_TRUE(Ops().PutExecutablePosterThumb(Bg(), "m.swf", good, gen).has_value());
  const std::string rows = ShellOutput("sqlite3 '" + root_ +
                                       "/.zevarizov/db/thumbs.sqlite' "
                                       "\"select path, edge, source_size, bytes, generator from thumbs order by path\"");
  EXPECT_EQ(rows, "@home/g.tprev|256|" + std::to_string(kTprevFixture.size()) + "|131072|" + gen + "\n@home/m.swf|256|3|" +
                      std::to_string(good.size()) + "|" + gen + "\n");

  // A sharded volume's poster goes to its own store, where the thumbnail reader finds it.
  ASSERT_TRUE(Ops().PutExecutablePosterThumb(Bg(), "@media/v.tprev", good, gen).has_value());
  {
    auto lk = e.lock();
    auto own = e.Thumbs().stores().ensureForVolumeLocked("media").value()->Get("@media/v.tprev", 256);
    ASSERT_TRUE(own && own->second);
    auto home = e.Thumbs().stores().ensureForVolumeLocked("home").value()->Get("@media/v.tprev", 256);
    ASSERT_TRUE(home);
    EXPECT_FALSE(home->second);
  }
  auto served = e.Thumbs().Thumb(Bg(), "@media/v.tprev");
  ASSERT_TRUE(served) << served.error().Message();
  EXPECT_EQ(*served, good);
}

TEST_F(ExecutableOpsTest, ServerPostersAnswerWithThePreparationsProblem) {
  WriteFile(Home("g.tprev"), kTprevFixture);
  Open();
  auto problem = [&](std::string_view profile) {
    auto got = Ops().ExecutablePoster(Bg(), "g.tprev", "", profile, "", "");
    EXPECT_FALSE(got);
    const executable::Problem* p = got ? nullptr : got.error().As<executable::Problem>();
    EXPECT_NE(p, nullptr);
    return p ? *p : executable::Problem{};
  };
  executable::Problem none = problem("test-launch");
  EXPECT_EQ(none.Code, "parse");
  EXPECT_EQ(none.Detail, "poster not available");
  EXPECT_EQ(problem("").Detail, "profile id required");

  // The switch is read at each call.
  ASSERT_TRUE(engine_->Close().has_value());
  WriteFile(Home(".zevarizov/config.toml"), "[previews.executable]\nexecutionEnabled = false\n");
  Open();
  EXPECT_EQ(problem("test-launch").Code, "execution-disabled");
  auto caps = Ops().ExecutableCapabilities(Bg());
  ASSERT_TRUE(caps);
  EXPECT_FALSE(caps->ExecutionEnabled);
  EXPECT_EQ(caps->OccupancyExtensions, std::vector<std::string>{".tprev"});
}

TEST_F(ExecutableOpsTest, InspectionArtifactsAndLaunches) {
  WriteFile(Home("g.tprev"), kTprevFixture);
  Open();
  const std::string sha = base::Sha256Hex(kTprevFixture);
  auto traced = Ops().InspectExecutableTraced(Bg(), "g.tprev");
  ASSERT_TRUE(traced) << traced.error().Message();
  EXPECT_EQ(traced->Manifest.Source.SHA256, sha);
  EXPECT_EQ(traced->Manifest.Provider.ID, "test-preview");
  EXPECT_TRUE(Ops().InspectExecutable(Bg(), "../g.tprev").error().Is(files::ErrPathEscapes));

  auto art = Ops().ExecutableArtifact(Bg(), "g.tprev", sha, executable::kTestPreviewEntry, "raw");
  ASSERT_TRUE(art) << art.error().Message();
  EXPECT_EQ(art->SourceRevision, sha);
  auto stale = Ops().ExecutableArtifact(Bg(), "g.tprev", std::string(64, '0'), executable::kTestPreviewEntry, "raw");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().As<executable::Problem>()->Code, "stale-source");

  auto bundle = Ops().PrepareExecutableLaunch(Bg(), "g.tprev", sha, "test-launch", "", "");
  ASSERT_TRUE(bundle) << bundle.error().Message();
  EXPECT_EQ(bundle->Source, kTprevFixture);
  EXPECT_EQ(bundle->Provider, "test-preview");

  auto cancelled = base::WithCancel(Bg());
  cancelled.cancel();
  EXPECT_FALSE(Ops().ExecutableCapabilities(cancelled.ctx));
  EXPECT_FALSE(Ops().PrepareExecutableLaunch(cancelled.ctx, "g.tprev", sha, "test-launch", "", ""));
}

TEST_F(ExecutableOpsTest, JobBackendsReportEachUnit) {
  WriteFile(Home("g.tprev"), kTprevFixture);
  WriteFile(Home("out/taken.bin"), "old");
  Open();
  const std::string sha = base::Sha256Hex(kTprevFixture);
  EngineJobExtract extract(&Ops());
  struct Case {
    const char* name;
    plugins::ExtractJobUnitRequest req;
    plugins::ExtractJobUnitResult want;
  } cases[] = {
      {"written", {"g.tprev", sha, "test:entry:0", "raw", "out/new.bin"}, {"@home/out/new.bin", false, false, ""}},
      {"exists", {"g.tprev", sha, "test:entry:0", "raw", "out/taken.bin"}, {"out/taken.bin", true, false, ""}},
      {"unknown entry",
       {"g.tprev", sha, "nope", "raw", "out/n.bin"},
       {"", false, true, "parse: unknown entry id"}},
      {"changed source",
       {"g.tprev", std::string(64, '0'), "test:entry:0", "raw", "out/s.bin"},
       {"", false, true, "stale-source: source sha256 mismatch"}},
  };
  for (const Case& c : cases) {
    auto got = extract.ExtractJobUnit(Bg(), c.req);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Path, c.want.Path) << c.name;
    EXPECT_EQ(got->Skipped, c.want.Skipped) << c.name;
    EXPECT_EQ(got->Failed, c.want.Failed) << c.name;
    EXPECT_EQ(got->ErrDetail, c.want.ErrDetail) << c.name;
  }
  EXPECT_EQ(zar::testing::ReadFile(Home("out/taken.bin")), "old");
  auto m = EngineJobInspect(&Ops()).InspectExecutable(Bg(), "g.tprev");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Source.SHA256, sha);

  // A host without an engine behind it.
  for (auto err : {EngineJobExtract(nullptr).ExtractJobUnit(Bg(), cases[0].req).error(),
                   EngineJobInspect(nullptr).InspectExecutable(Bg(), "g.tprev").error()}) {
    const auto* refusal = err.As<plugincontract::PackageIssue>();
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->Code, "plugin.not_found");
    EXPECT_EQ(refusal->Detail, "plugins not loaded");
  }
}

}  // namespace
}  // namespace zar::app::testing
