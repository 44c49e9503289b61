// Inspection sources and built-in inspection over real files: fixtures written here,
// Debian's own ELF programs and the PE32+ DLLs of its MinGW runtime, each checked
// against sha256sum and stat, and the bytes the process reads (rchar of /proc/self/io).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/context.h"
#include "../support/read_chars.h"
#include "../support/shell.h"
#include "../support/tempdir.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "executable/inspect.h"
#include "executable/provider_testpreview.h"
#include "files/index/errors.h"

namespace zar::executable {
namespace {

using zar::testing::Bg;
using zar::testing::ReadChars;
using zar::testing::ShellOutput;

std::string Sha256sum(const std::string& path) { return ShellOutput("sha256sum '" + path + "'").substr(0, 64); }
int64_t StatSize(const std::string& path) { return std::stoll(ShellOutput("stat -c %s '" + path + "'")); }

// The first file a Debian package installs whose name ends in suffix.
std::string PackageFile(const std::string& package, const std::string& suffix) {
  for (const std::string& line : base::Split(ShellOutput("dpkg -L " + package + " 2>/dev/null"), "\n")) {
    if (base::HasSuffix(line, suffix) && !ShellOutput("test -f '" + line + "' && echo y").empty()) return line;
  }
  return {};
}

base::Context Cancelled() {
  auto c = base::WithCancel(Bg());
  c.cancel();
  return c.ctx;
}

TEST(ExecutableInspect, BuiltInProviderOverAFixture) {
  zar::testing::TempDir dir;
  dir.Write("games/g.tprev", "ZAR-TEST-PREVIEW\n0");
  auto m = InspectPathProject(Bg(), dir.Path(), dir.Path(), "games/g.tprev", {}, "salt");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Schema, "zar.executable-preview.v1");
  EXPECT_EQ(m->Format.ID, "test");
  ASSERT_EQ(m->Entries.size(), 1u);
  EXPECT_EQ(m->Entries[0].ID, "test:entry:0");
  EXPECT_EQ(m->Entries[0].Kind, "program");
  EXPECT_EQ(m->Entries[0].Type, "TEST");
  ASSERT_EQ(m->LaunchProfiles.size(), 1u);
  EXPECT_EQ(m->LaunchProfiles[0].ID, "test-launch");
  EXPECT_EQ(m->LaunchProfiles[0].ArtifactsRevision, "opaque:test-launch");
  const std::string sha = Sha256sum(dir.Path("games/g.tprev"));
  // The provider's own source (empty) gives way to the request's path, size and revision.
  EXPECT_EQ(m->Source.Path, "games/g.tprev");
  EXPECT_EQ(m->Source.Size, 18);
  EXPECT_EQ(m->Source.SHA256, sha);
  EXPECT_EQ(InspectETag(*m), "\"" + sha + "-test-preview@test-build-1\"");
  std::string text = MarshalManifest(*m).value();
  EXPECT_NE(text.find(R"("warnings":null)"), std::string::npos);
  EXPECT_EQ(text.find(R"("schema":"zar.executable-preview.v1")"), 1u);
  EXPECT_NE(text.find(R"("schema":"must-not-override-common")"), std::string::npos);

  // A problem of the provider carries the file's revision.
  dir.Write("bad.tprev", "ZAR-TEST-PREVIEW\n");
  auto bad = InspectPathProject(Bg(), dir.Path(), dir.Path(), "bad.tprev", {}, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parse: test-preview header truncated");
  EXPECT_EQ(bad.error().As<Problem>()->SourceRevision, Sha256sum(dir.Path("bad.tprev")));
}

TEST(ExecutableInspect, TheRequestOwnsSourceSchemaAndEmptyProviderFields) {
  zar::testing::TempDir dir;
  dir.Write("a.own", "OWN!");
  int calls = 0;
  ProviderDef p;
  p.ID = "own";
  p.Version = "7";
  p.Extensions = {".own"};
  p.Inspect = [&](const InspectRequest& req) -> Result<Manifest> {
    ++calls;
    EXPECT_EQ(req.Head, "OWN!");
    EXPECT_EQ(req.ArtifactsSalt, "salt");
    Manifest m;
    m.Schema = "other";
    m.Source = {"elsewhere", 99, "beef"};
    return m;
  };
  ScopedProviderForTest scoped(p);
  auto m = InspectPathProject(Bg(), dir.Path(), dir.Path(), "a.own", {}, "salt");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Schema, "zar.executable-preview.v1");
  EXPECT_EQ(m->Source.Path, "a.own");
  EXPECT_EQ(m->Source.Size, 4);
  EXPECT_EQ(m->Source.SHA256, base::Sha256Hex("OWN!"));
  EXPECT_EQ(m->Provider.ID, "own");
  EXPECT_EQ(m->Provider.Version, "7");
  // A cancelled request never reaches the provider.
  auto c = base::WithCancel(Bg());
  c.cancel();
  EXPECT_TRUE(InspectPathProject(c.ctx, dir.Path(), dir.Path(), "a.own", {}, "").error().Is(base::ErrCanceled));
  EXPECT_EQ(calls, 1);
}

TEST(ExecutableInspect, SourcesAtTheHeadBoundary) {
  zar::testing::TempDir dir;
  for (size_t size : {size_t{0}, size_t{1}, size_t{511}, size_t{512}, size_t{513}, size_t{3 << 20}}) {
    SCOPED_TRACE(size);
    std::string data;
    for (size_t i = 0; i < size; ++i) data.push_back(static_cast<char>('a' + i % 23));
    dir.Write("f.bin", data);
    int64_t before = ReadChars();
    auto src = readSource(Bg(), dir.Path(), "f.bin");
    int64_t read = ReadChars() - before;
    ASSERT_TRUE(src) << src.error().Message();
    EXPECT_EQ(src->Size, static_cast<int64_t>(size));
    EXPECT_EQ(src->Revision, base::Sha256Hex(data));
    EXPECT_EQ(src->Head, data.substr(0, 512));
    EXPECT_EQ(src->Abs, dir.Path("f.bin"));
    // Every byte is read exactly once: 512 bytes need no second read.
    EXPECT_EQ(read, static_cast<int64_t>(size));
  }
  dir.Write("zero", "");
  auto zero = PeekInspectSource(Bg(), dir.Path(), "zero");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->Head, "");
  EXPECT_EQ(zero->Revision, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto m = InspectPathProject(Bg(), dir.Path(), dir.Path(), "zero", {}, "");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "parse: unsupported executable format");
  EXPECT_EQ(m.error().As<Problem>()->SourceRevision, zero->Revision);
  // A 0-byte file whose extension matches reaches the provider.
  dir.Write("zero.tprev", "");
  EXPECT_EQ(InspectPathProject(Bg(), dir.Path(), dir.Path(), "zero.tprev", {}, "").error().Message(),
            "parse: test-preview header truncated");
}

TEST(ExecutableInspect, RefusedPathsAndCancellation) {
  zar::testing::TempDir dir;
  dir.Write("vol/dir/x", "x");
  dir.Write("outside", "o");
  dir.Write("vol/big.tprev", std::string(1 << 20, 'z'));
  const std::string root = dir.Path("vol");
  struct Case {
    std::string rel;
    const Sentinel* want;
  } cases[] = {
      {"", &files::ErrPathEscapes},       {"../outside", &files::ErrPathEscapes},
      {"..", &files::ErrPathEscapes},     {"dir/../../outside", &files::ErrPathEscapes},
      {"dir", &files::ErrIsDirectory},    {"missing", &files::ErrNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto src = PeekInspectSource(Bg(), root, c.rel);
    ASSERT_FALSE(src);
    EXPECT_TRUE(src.error().Is(*c.want)) << src.error().Message();
    EXPECT_EQ(src.error().Message(), c.want->Text());
    auto m = InspectPathProject(Bg(), root, root, c.rel, {}, "");
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(*c.want));
  }
  // "./x" and a leading "/" are the same file inside the volume.
  EXPECT_TRUE(PeekInspectSource(Bg(), root, "./dir/x"));
  EXPECT_TRUE(PeekInspectSource(Bg(), root, "/dir\\x"));

  // A cancelled request reads nothing at all.
  const base::Context done = Cancelled();
  int64_t before = ReadChars();
  auto peek = PeekInspectSource(done, root, "big.tprev");
  auto inspect = InspectPathProject(done, root, root, "big.tprev", {}, "");
  EXPECT_EQ(ReadChars(), before);
  ASSERT_FALSE(peek);
  ASSERT_FALSE(inspect);
  EXPECT_TRUE(peek.error().Is(base::ErrCanceled));
  EXPECT_TRUE(inspect.error().Is(base::ErrCanceled));
}

TEST(ExecutableInspect, RealProgramsFromDebian) {
  std::vector<std::string> programs = {
      PackageFile("bash", "/bin/bash"),
      PackageFile("coreutils", "/bin/ls"),
      PackageFile("gcc-mingw-w64-x86-64-win32-runtime", "/libgcc_s_seh-1.dll"),
      PackageFile("gcc-mingw-w64-x86-64-win32-runtime", "/libstdc++-6.dll"),
  };
  for (const std::string& path : programs) {
    ASSERT_FALSE(path.empty()) << "a program of the test's Debian packages is missing (scripts/deps.sh installs them)";
    SCOPED_TRACE(path);
    const std::string root = base::Dir(path), rel = base::Base(path);
    auto src = PeekInspectSource(Bg(), root, rel);
    ASSERT_TRUE(src) << src.error().Message();
    EXPECT_EQ(src->Revision, Sha256sum(path));
    EXPECT_EQ(src->Size, StatSize(path));
    EXPECT_TRUE(base::HasPrefix(src->Head, "\x7f" "ELF") || base::HasPrefix(src->Head, "MZ"));
    // No built-in provider claims a real program.
    auto m = InspectPathProject(Bg(), root, root, rel, {}, "");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "parse: unsupported executable format");
    EXPECT_EQ(m.error().As<Problem>()->SourceRevision, src->Revision);
  }
  EXPECT_EQ(StatSize(programs[2]), 681726);
  EXPECT_EQ(StatSize(programs[3]), 23703447);
}

}  // namespace
}  // namespace zar::executable
