// The shared rules of executable previews: the preview manifest's decoding, the URL
// digest, the artifact-root jail over a real folder with links, and the operator player
// slots.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "executable/jail.h"
#include "executable/manifest.h"
#include "executable/package_runtime.h"
#include "executable/player_slot.h"

namespace zar::executable {
namespace {

TEST(ExecutableManifest, DecodesLenientlyAndFailsToTheZeroManifest) {
  auto m = UnmarshalManifest(R"({"SCHEMA":"zar.executable-preview.v1","provider":{"id":"p","version":"1"},
      "metadata":{"occupancy":{"contentDigest":"d"}},"future":true,
      "entries":[{"id":"e","name":"E","kind":"program","actions":[{"id":"extract","representations":["raw"]}]}],
      "launchProfiles":[{"id":"l","engine":"x","available":true,"input":"source"}]})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Schema, kManifestSchema);  // member names match without regard to case
  EXPECT_EQ(m->Provider.ID, "p");
  EXPECT_EQ(m->Metadata.Text(), R"({"occupancy":{"contentDigest":"d"}})");
  ASSERT_EQ(m->Entries.size(), 1u);
  EXPECT_EQ(m->Entries[0].Actions[0].Representations, std::vector<std::string>{"raw"});
  EXPECT_TRUE(m->LaunchProfiles[0].Available);
  // Written back: omitted members stay out, empty lists are null.
  Manifest zero;
  EXPECT_EQ(json::Encode(zero).value(),
            R"({"schema":"","provider":{"id":"","version":""},"source":{"path":"","size":0,"sha256":""},)"
            R"("format":{"id":"","label":"","platform":"","kind":""},"entries":null,"launchProfiles":null,)"
            R"("poster":{"available":false},"warnings":null})");

  for (std::string_view bad : {"", "{", "[1]", R"({"provider":"x"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UnmarshalManifest(bad));
  }
}

TEST(ExecutableRuntimeDigest, KeepsTheHexAfterTheAlgorithmLowerCased) {
  EXPECT_EQ(PackageRuntimeURLDigest("  sha256:ABCDEF  "), "abcdef");
  EXPECT_EQ(PackageRuntimeURLDigest("ABC"), "abc");
  EXPECT_EQ(PackageRuntimeURLDigest("a:b:C"), "b:c");
  EXPECT_EQ(PackageRuntimeURLDigest(""), "");
}

TEST(ExecutableJail, ResolvesInsideTheRootAndRefusesEveryWayOut) {
  testing::TempDir dir;
  dir.Write("root/a/b.txt", "b");
  dir.Write("outside.txt", "o");
  const std::string root = dir.Path("root");
  ASSERT_EQ(::symlink(dir.Path("outside.txt").c_str(), dir.Path("root/out").c_str()), 0);
  ASSERT_EQ(::symlink("a/b.txt", dir.Path("root/in").c_str()), 0);
  const std::string real_b = base::EvalSymlinks(dir.Path("root/a/b.txt")).value();

  for (std::string_view rel : {"a/b.txt", " a\\b.txt ", "a/./b.txt", "./a/b.txt", "a//b.txt", "in"}) {
    SCOPED_TRACE(rel);
    auto p = JailRole(root, rel);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(*p, real_b);
  }
  struct Case {
    std::string_view root, rel;
    const Sentinel* want;
  } cases[] = {
      {root, "/a/b.txt", &ErrArtifactEscapes},
      {root, "\\a\\b.txt", &ErrArtifactEscapes},
      {root, "..", &ErrArtifactEscapes},
      {root, "a/../../outside.txt", &ErrArtifactEscapes},  // one down, two up
      {root, ".", &ErrArtifactEscapes},
      {root, "out", &ErrArtifactEscapes},  // a link that leads out
      {root, "a/missing", &base::ErrNotExist},
      {root, "  ", &base::ErrNotExist},
      {"  ", "a/b.txt", &ErrArtifactRoleRefused},
      {dir.Path("gone"), "a", &base::ErrNotExist},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + std::string(c.rel));
    auto p = JailRole(c.root, c.rel);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(*c.want)) << p.error().Message();
  }
}

TEST(ExecutablePlayers, ValidIds) {
  for (std::string_view id : {"a", "a.b_c-d", " abc ", "z9"}) EXPECT_TRUE(PlayerIDValid(id)) << id;
  for (std::string_view id : {"", "Abc", "9a", "a b", "a/b", "aé"}) EXPECT_FALSE(PlayerIDValid(id)) << id;
  EXPECT_TRUE(PlayerIDValid(std::string(64, 'a')));
  EXPECT_FALSE(PlayerIDValid(std::string(65, 'a')));
}

TEST(ExecutablePlayers, ASlotIsMissingUntilEveryChecklistFileIsThere) {
  testing::TempDir dir;
  const std::string root = dir.Path();
  dir.Write("_zar/players/emu/rom.bin", "1234");
  dir.Write("_zar/players/emu/sub/b.bin", "12");
  dir.Write("_zar/players/emu/empty.bin", "");
  dir.Write("_zar/players/emu/dir/x", "x");
  const std::vector<std::string> marker{"player:emu"};
  struct Case {
    const char* name;
    std::vector<std::string> files;
    int64_t max_files, max_bytes;
    bool missing;
  } cases[] = {
      {"complete", {"rom.bin", "sub\\b.bin"}, 0, 0, false},
      {"exactly at the size limit", {"rom.bin"}, 1, 4, false},
      {"above the size limit", {"rom.bin"}, 0, 3, true},
      {"more files than allowed", {"rom.bin", "sub/b.bin", "rom.bin"}, 2, 0, true},
      {"no checklist", {}, 0, 0, true},
      {"empty file", {"empty.bin"}, 0, 0, true},
      {"a folder", {"dir"}, 0, 0, true},
      {"absent", {"gone.bin"}, 0, 0, true},
      {"climbing out", {"../x"}, 0, 0, true},
      {"climbing out with backslashes", {"..\\x"}, 0, 0, true},
      {"a lone dot", {"."}, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PlayerDumpMissing(root, "emu", c.files, c.max_files, c.max_bytes);
    EXPECT_EQ(got, c.missing ? marker : std::vector<std::string>{});
  }
  // The marker names the id as given.
  EXPECT_EQ(PlayerDumpMissing(root, "other", {"rom.bin"}, 0, 0), std::vector<std::string>{"player:other"});
  // Three files with a maximum of 0 are checked one by one.
  EXPECT_EQ(PlayerDumpMissing(root, "emu", {"rom.bin", "sub/b.bin", "rom.bin"}, 0, 0), std::vector<std::string>{});
  // An id with blanks is valid, but the slot and the marker use it as given.
  EXPECT_EQ(PlayerDumpMissing(root, " emu ", {"rom.bin"}, 0, 0), std::vector<std::string>{"player: emu "});
  EXPECT_EQ(PlayerRelDir("emu"), "_zar/players/emu");
  EXPECT_EQ(PlayerDir(root, " emu "), root + "/_zar/players/ emu ");
}

TEST(ExecutablePlayers, RevisionsAreKeyedByTheSaltAndFollowTheChecklist) {
  testing::TempDir dir;
  const std::string root = dir.Path();
  dir.Write("_zar/players/emu/rom.bin", "1234");
  dir.Write("_zar/players/emu/sub/b.bin", "12");
  dir.Write("outside.bin", "o");
  const std::string salt_a(32, 'a'), salt_b(32, 'b');
  const std::vector<std::string> list{"rom.bin", "sub\\b.bin"};
  std::string a = PlayerDumpRevision(root, "emu", list, 0, 0, salt_a);
  ASSERT_EQ(a.size(), 64u);
  // The documented input: the id, then per file a zero byte, its path and its digest.
  std::string msg = "emu";
  msg += std::string(1, '\0') + "rom.bin" + base::Sha256Raw("1234");
  msg += std::string(1, '\0') + "sub/b.bin" + base::Sha256Raw("12");
  EXPECT_EQ(a, base::HmacSha256Hex(salt_a, msg));
  EXPECT_EQ(PlayerDumpRevision(root, " emu ", list, 0, 0, salt_a), "");  // the slot " emu " does not exist
  EXPECT_NE(PlayerDumpRevision(root, "emu", list, 0, 0, salt_b), a);
  EXPECT_NE(PlayerDumpRevision(root, "emu", {"sub/b.bin", "rom.bin"}, 0, 0, salt_a), a);
  EXPECT_EQ(PlayerDumpRevision(root, "emu", list, 0, 0, salt_a), a);  // stable while nothing changes
  // No key is built in: without a salt there is no revision.
  EXPECT_EQ(PlayerDumpRevision(root, "emu", list, 0, 0, ""), "");
  EXPECT_EQ(PlayerDumpRevision(root, "emu", {"gone"}, 0, 0, salt_a), "");
  // A checklist file that is a link out of the slot exists, but the jail refuses it.
  ASSERT_EQ(::symlink(dir.Path("outside.bin").c_str(), dir.Path("_zar/players/emu/out.bin").c_str()), 0);
  EXPECT_EQ(PlayerDumpMissing(root, "emu", {"out.bin"}, 0, 0), std::vector<std::string>{});
  EXPECT_EQ(PlayerDumpRevision(root, "emu", {"out.bin"}, 0, 0, salt_a), "");

  auto in = JailPlayerFile(root, "emu", "sub/b.bin");
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(*in, base::EvalSymlinks(dir.Path("_zar/players/emu/sub/b.bin")).value());
  EXPECT_TRUE(JailPlayerFile(root, "Emu", "rom.bin").error().Is(ErrArtifactEscapes));
  EXPECT_TRUE(JailPlayerFile(root, "../x", "rom.bin").error().Is(ErrArtifactEscapes));
  EXPECT_TRUE(JailPlayerFile(root, "emu", "../emu/rom.bin").error().Is(ErrArtifactEscapes));
  EXPECT_EQ(hashFileUnbounded(dir.Path("_zar/players/emu/rom.bin")).value(), base::Sha256Raw("1234"));
  EXPECT_TRUE(hashFileUnbounded(dir.Path("gone")).error().Is(base::ErrNotExist));
}

TEST(ExecutablePlayers, RuntimePaths) {
  struct Case {
    std::string path;
    bool ok;
    std::string id, rest;
  } cases[] = {
      {"/runtime/players/abc/index.html", true, "abc", "index.html"},
      {"/runtime/players/abc", true, "abc", ""},
      {"/runtime/players/abc/", true, "abc", ""},
      {" /runtime/players/a.b/c/d.js ", true, "a.b", "c/d.js"},
      {"/runtime/players/", false, "", ""},
      {"/runtime/players/Abc/x", false, "", ""},
      {"/runtime/players//x", false, "", ""},
      {"/runtime/plugins/abc/x", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    OperatorPlayerRuntime got = ParseOperatorPlayerRuntimePath(c.path);
    EXPECT_EQ(got.OK, c.ok);
    EXPECT_EQ(got.ID, c.id);
    EXPECT_EQ(got.Rest, c.rest);
    EXPECT_EQ(OperatorPlayerRuntimePath(c.path), c.ok);
  }
  EXPECT_EQ(OperatorPlayerRuntimePrefix("emu"), "/runtime/players/emu/");
}

}  // namespace
}  // namespace zar::executable
