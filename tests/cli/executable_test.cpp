// The executable command in process: its words (checked before the project is looked
// up, the subcommands' own once it is open), the destination refusals of extract and
// poster, the text and JSON forms over the built-in test-preview provider, and the
// exclusive host file a poster is written to.
#include "cli/commands/executable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/oserror.h"
#include "base/json.h"
#include "content_util.h"
#include "executable/provider_testpreview.h"
#include "executable/registry.h"

namespace zar::cli {
namespace {

using testing::Exec;
using testing::Ran;
using V = std::vector<std::string>;

namespace fs = std::filesystem;

const std::string kTprevFixture = "ZAR-TEST-PREVIEW\n0 a test program\n";

TEST(ExecutableWords, RefusedBeforeAnyProjectIsLookedFor) {
  testing::TempDir dir;
  testing::Chdir in(dir.Path());
  struct Case {
    V args;
    int code;
    std::string err;
  } cases[] = {
      {{"executable"}, 2, "zar: usage: zar executable status|inspect|extract|poster\n"},
      {{"executable", "--json"}, 2, "zar: usage: zar executable status|inspect|extract|poster\n"},
      {{"executable", "run", "g.tprev"}, 2, "zar: unknown executable command \"run\"\n"},
      {{"executable", "Status"}, 2, "zar: unknown executable command \"Status\"\n"},
      // The subcommands' own checks come after the project is opened.
      {{"executable", "status", "extra"}, 1, "zar: no project found (run zar init)\n"},
      {{"executable", "extract"}, 1, "zar: no project found (run zar init)\n"},
  };
  for (const Case& c : cases) {
    Ran r = Exec(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_EQ(r.out, "");
  }
}

TEST(ExecutableWords, ExtractAndPosterFlags) {
  auto extract = parseExecutableExtract(V{"--entry", "e1", "p.bin", "--as=raw", "--out", "-odd", "--entry", "e2"});
  ASSERT_TRUE(extract) << extract.error().Message();
  EXPECT_EQ(extract->Path, "p.bin");
  EXPECT_EQ(extract->Entry, "e2");
  EXPECT_EQ(extract->As, "raw");
  EXPECT_EQ(extract->Dest, "-odd");
  auto poster = parseExecutablePoster(V{"p.bin", "--out=f.jpg"});
  ASSERT_TRUE(poster) << poster.error().Message();
  EXPECT_EQ(poster->Out, "f.jpg");
  EXPECT_EQ(poster->Profile, "");

  const std::string eu = "usage: zar executable extract PATH --entry ID --as FORMAT --out DEST";
  for (const V& bad : {V{"p", "--entry", "e", "--as", "raw"}, V{"p", "q", "--entry", "e", "--as", "r", "--out", "d"},
                       V{"p", "--entry", "e", "--as", "r", "--out"}, V{"p", "--entry", "e", "--as", "r", "--to", "d"},
                       V{"--entry", "e", "--as", "r", "--out", "d"}, V{"p", "--entry=", "--as", "r", "--out", "d"}}) {
    auto got = parseExecutableExtract(bad);
    ASSERT_FALSE(got) << ::testing::PrintToString(bad);
    EXPECT_EQ(got.error().Message(), eu);
  }
  const std::string pu = "usage: zar executable poster PATH [--entry ID] [--profile ID] --out FILE";
  for (const V& bad : {V{"p"}, V{"--out", "f"}, V{"p", "--out", "f", "-x"}, V{"p", "--profile"}}) {
    auto got = parseExecutablePoster(bad);
    ASSERT_FALSE(got) << ::testing::PrintToString(bad);
    EXPECT_EQ(got.error().Message(), pu);
  }
}

TEST(ExecutableHostFile, RacingWritersLeaveTheFirstFile) {
  testing::TempDir dir;
  const std::string path = dir.Path("poster.jpg");
  std::atomic<bool> go{false};
  std::atomic<int> ok{0}, exists{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; i++) {
    ts.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      Status st = writeHostFileExclusive(path, std::string(1 << 16, static_cast<char>('a' + i)));
      if (st) {
        ++ok;
      } else if (st.error().Is(base::ErrExist)) {
        ++exists;
      }
    });
  }
  go = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(exists.load(), 1);
  const std::string kept = testing::ReadFile(path);
  ASSERT_EQ(kept.size(), size_t{1} << 16);
  EXPECT_EQ(kept, std::string(kept.size(), kept[0]));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

class ExecutableCommand : public testing::ContentProjectTest {
 protected:
  void SetUp() override {
    ContentProjectTest::SetUp();
    testing::WriteFile(Path("g.tprev"), kTprevFixture);
  }
  const std::string sha_ = base::Sha256Hex(kTprevFixture);
};

TEST_F(ExecutableCommand, StatusAndInspectForms) {
  Ran status = Exec({"executable", "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out, "executionEnabled: true\nautomaticPosters: false\n");
  Ran extra = Exec({"executable", "status", "extra"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.err, "zar: usage: zar executable status [--json]\n");

  // --json before the subcommand is the same switch as after it.
  Ran before = Exec({"executable", "--json", "status"}), after = Exec({"executable", "status", "--json"});
  EXPECT_EQ(before.code, 0);
  EXPECT_EQ(before.out, after.out);
  executable::Status decoded;
  ASSERT_TRUE(json::Decode(before.out, decoded)) << before.out;
  EXPECT_TRUE(decoded.ExecutionEnabled);
  EXPECT_NE(before.out.find("\"executionEnabled\": true"), std::string::npos) << before.out;

  Ran inspect = Exec({"executable", "inspect", "g.tprev"});
  EXPECT_EQ(inspect.code, 0) << inspect.err;
  EXPECT_EQ(inspect.out, "zar.executable-preview.v1  test-preview  g.tprev\nsource " + sha_ +
                             "\nentries: 1\n  test:entry:0  fixture-entry\n");
  Ran ij = Exec({"executable", "--json", "inspect", "g.tprev"});
  EXPECT_EQ(ij.code, 0);
  executable::Manifest m;
  ASSERT_TRUE(json::Decode(ij.out, m)) << ij.out;
  EXPECT_EQ(m.Source.SHA256, sha_);
  EXPECT_EQ(m.Entries.size(), 1u);

  Ran usage = Exec({"executable", "inspect"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.err, "zar: usage: zar executable inspect PATH [--json]\n");
  Ran missing = Exec({"executable", "inspect", "none.tprev"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "zar: file not found: none.tprev\n");
}

TEST_F(ExecutableCommand, ExtractDestinations) {
  testing::WriteFile(Path("out/x.bin"), "kept");
  struct Case {
    std::string dest;
    std::string err;
  } refused[] = {
      {"..", "zar: path escapes project root\n"},
      {"a/../../b", "zar: path escapes project root\n"},
      {".zevarizov/x", "zar: path is reserved by zar\n"},
      {"/", "zar: the project root itself cannot be changed\n"},
      {".", "zar: the project root itself cannot be changed\n"},
      {"out/x.bin", "zar: file exists: out/x.bin\n"},
      {"out\\x.bin", "zar: file exists: out/x.bin\n"},
  };
  for (const Case& c : refused) {
    Ran r = Exec({"executable", "extract", "g.tprev", "--entry", "test:entry:0", "--as", "raw", "--out", c.dest});
    EXPECT_EQ(r.code, 1) << c.dest;
    EXPECT_EQ(r.err, c.err) << c.dest;
  }
  EXPECT_EQ(testing::ReadFile(Path("out/x.bin")), "kept");

  Ran bad = Exec({"executable", "extract", "g.tprev", "--entry", "test:entry:0"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "zar: usage: zar executable extract PATH --entry ID --as FORMAT --out DEST\n");

  // Printed as given with forward slashes; --json changes nothing.
  Ran ok = Exec({"executable", "extract", "--json", "g.tprev", "--entry", "test:entry:0", "--as", "raw", "--out",
                 "out\\win\\y.bin"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "out/win/y.bin\n");
  EXPECT_EQ(testing::ReadFile(Path("out/win/y.bin")), "ZAR-TEST-PREVIEW-ARTIFACT\n");
  Ran folder = Exec({"executable", "extract", "g.tprev", "--entry", "test:entry:0", "--as", "raw", "--out", "disk"});
  EXPECT_EQ(folder.code, 0) << folder.err;
  EXPECT_EQ(folder.out, "disk\n");
  EXPECT_TRUE(fs::exists(Path("disk/_CON.txt")));

  Ran unknown = Exec({"executable", "extract", "g.tprev", "--entry", "nope", "--as", "raw", "--out", "z.bin"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "zar: parse: unknown entry id\n");
}

TEST_F(ExecutableCommand, PosterOutputsAndProfiles) {
  testing::WriteFile(Path("taken.jpg"), "old");
  // The existing file is refused before the program is looked at (there is none).
  Ran taken = Exec({"executable", "poster", "none.tprev", "--out", "taken.jpg"});
  EXPECT_EQ(taken.code, 1);
  EXPECT_EQ(taken.err, "zar: file exists: taken.jpg\n");
  EXPECT_EQ(testing::ReadFile(Path("taken.jpg")), "old");

  Ran none = Exec({"executable", "poster", "g.tprev", "--json", "--out", "p.jpg"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "zar: profile id required (--profile)\n");
  Ran named = Exec({"executable", "poster", "g.tprev", "--profile", "test-launch", "--out", "p.jpg"});
  EXPECT_EQ(named.code, 1);
  EXPECT_EQ(named.err, "zar: parse: poster not available\n");
  Ran unknown = Exec({"executable", "poster", "g.tprev", "--profile", "other", "--out", "p.jpg"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_FALSE(fs::exists(Path("p.jpg")));

  // A record that names its poster profile needs no flag.
  executable::ProviderDef p;
  p.ID = "poster-test";
  p.Version = "1";
  p.Extensions = {".ptest"};
  p.Inspect = [](const executable::InspectRequest&) -> Result<executable::Manifest> {
    executable::Manifest m;
    m.Provider = {"poster-test", "", "1"};
    m.Poster = {true, " run-it ", "g"};
    m.LaunchProfiles.push_back({"run-it", "opaque-wasm", true, "source", "opaque:opaque-wasm", {}});
    return m;
  };
  executable::ScopedProviderForTest scoped(p);
  testing::WriteFile(Path("p.ptest"), "P");
  Ran recorded = Exec({"executable", "poster", "p.ptest", "--out", "p.jpg"});
  EXPECT_EQ(recorded.code, 1);
  EXPECT_EQ(recorded.err, "zar: parse: no server poster renderer; use browser capture\n");
}

TEST_F(ExecutableCommand, ExecutionSwitchedOff) {
  testing::MakeProject(dir_.Path(), "[previews.executable]\nexecutionEnabled = false\nautomaticPosters = true\n");
  Ran status = Exec({"executable", "status"});
  EXPECT_EQ(status.out, "executionEnabled: false\nautomaticPosters: true\n");
  Ran poster = Exec({"executable", "poster", "g.tprev", "--profile", "test-launch", "--out", "p.jpg"});
  EXPECT_EQ(poster.code, 1);
  EXPECT_EQ(poster.err, "zar: execution-disabled: execution disabled\n");
}

}  // namespace
}  // namespace zar::cli
