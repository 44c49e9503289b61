#include "plugincontract/archive/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "../support/zipwriter.h"
#include "base/hash.h"
#include "plugincontract/problem/problem.h"

namespace zar::plugincontract {
namespace {

using testing::Deflate;
using testing::TempDir;
using testing::UnixAttrs;
using testing::ZipFixtureMember;
using testing::ZipWriter;
using Member = ZipFixtureMember;

// Bytes that barely compress, so deflated sizes are predictable enough for a fixture.
std::string noise(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 16);
  }
  return s;
}

std::string writeZip(const TempDir& dir, const std::vector<Member>& members, std::string name = "p.vizediraz") {
  ZipWriter w;
  for (const Member& m : members) w.Add(m);
  dir.Write(name, w.Finish());
  return dir / name;
}

std::vector<std::string> scan(const std::string& path) {
  auto issues = ScanPackageZIP(path);
  EXPECT_TRUE(issues.has_value()) << issues.error().Message();
  std::vector<std::string> out;
  if (issues)
    for (const PackageIssue& i : *issues) out.push_back(i.Code + ": " + i.Detail);
  return out;
}

std::string issueText(const Error& err) {
  const PackageIssue* issue = err.As<PackageIssue>();
  return issue ? issue->Code + ": " + issue->Detail : "plain error: " + err.Message();
}

TEST(ScanPackageZIP, AcceptsACleanPackage) {
  TempDir dir;
  std::string zip = writeZip(dir, {
                                      {.name = "zar-plugin.toml", .data = "schema = \"zar.plugin/v1\"\n", .method = 8},
                                      {.name = "assets/", .external_attrs = UnixAttrs(S_IFDIR | 0755)},
                                      {.name = "assets/icon.svg", .data = "<svg/>"},
                                      {.name = "a/../b", .data = "b"},
                                      {.name = "./c"},
                                      {.name = "d//e"},
                                      {.name = "caf\xC3\xA9.txt"},
                                      {.name = std::string(1024, 'n')},
                                      // Not a Unix-style creator: the upper bits say nothing.
                                      {.name = "dos.txt", .creator = 0, .external_attrs = UnixAttrs(S_IFLNK | 0777)},
                                  });
  EXPECT_EQ(scan(zip), std::vector<std::string>{});
}

TEST(ScanPackageZIP, MemberIssues) {
  std::string depth33;
  for (int i = 0; i < 32; ++i) depth33 += "d/";
  depth33 += "f";
  std::string depth32;
  for (int i = 0; i < 31; ++i) depth32 += "d/";
  depth32 += "f";

  struct Case {
    const char* label;
    std::vector<Member> members;
    std::vector<std::string> want;
  } cases[] = {
      {"case fold", {{.name = "A.txt"}, {.name = "a.txt"}},
       {R"(plugin.duplicate_member: case-fold collision between "A.txt" and "a.txt")"}},
      {"exact duplicate", {{.name = "x"}, {.name = "x"}}, {R"(plugin.duplicate_member: exact duplicate member "x")"}},
      {"fold of invalid bytes", {{.name = "\xFF"}, {.name = "\xFE"}},
       {R"(plugin.duplicate_member: case-fold collision between "\xff" and "\xfe")"}},
      {"escape", {{.name = "../x"}}, {R"(plugin.path_invalid: path escapes archive root: "../x")"}},
      {"escape after cleaning", {{.name = "a/../../x"}},
       {R"(plugin.path_invalid: path escapes archive root: "a/../../x")"}},
      {"dot dot", {{.name = ".."}}, {R"(plugin.path_invalid: path escapes archive root: "..")"}},
      {"drive", {{.name = "C:/x"}}, {"plugin.path_invalid: drive letter in member path"}},
      {"absolute", {{.name = "/etc/x"}}, {"plugin.path_invalid: absolute member path"}},
      {"backslash", {{.name = "a\\b"}}, {"plugin.path_invalid: backslash in member path"}},
      {"nul", {{.name = std::string("a\0b", 3)}}, {"plugin.path_invalid: NUL in member path"}},
      {"empty", {{.name = ""}}, {"plugin.path_invalid: empty member path"}},
      {"long", {{.name = std::string(1025, 'n')}}, {"plugin.path_invalid: path exceeds 1024 UTF-8 bytes"}},
      {"depth 33", {{.name = depth33}}, {"plugin.path_invalid: path depth 33 exceeds 32"}},
      {"depth 32", {{.name = depth32}}, {}},
      {"encrypted", {{.name = "x", .flags = 1}}, {R"(plugin.bad_archive: encrypted ZIP member "x")"}},
      {"data descriptor", {{.name = "x", .data = "right sizes", .method = 8, .flags = 8}},
       {R"(plugin.bad_archive: data descriptor on "x" without bounded size)"}},
      {"method", {{.name = "x", .method = 12}}, {R"(plugin.bad_archive: unsupported compression method 12 on "x")"}},
      {"symlink", {{.name = "l", .external_attrs = UnixAttrs(S_IFLNK | 0777)}},
       {R"(plugin.bad_archive: symlink member "l")"}},
      {"fifo", {{.name = "f", .external_attrs = UnixAttrs(S_IFIFO | 0644)}}, {R"(plugin.bad_archive: fifo member "f")"}},
      {"char device", {{.name = "c", .external_attrs = UnixAttrs(S_IFCHR | 0644)}},
       {R"(plugin.bad_archive: device member "c")"}},
      {"block device", {{.name = "b", .external_attrs = UnixAttrs(S_IFBLK | 0644)}},
       {R"(plugin.bad_archive: device member "b")"}},
      {"socket", {{.name = "s", .external_attrs = UnixAttrs(S_IFSOCK | 0644)}},
       {R"(plugin.bad_archive: socket member "s")"}},
      {"macOS symlink", {{.name = "l", .creator = 19, .external_attrs = UnixAttrs(S_IFLNK | 0777)}},
       {R"(plugin.bad_archive: symlink member "l")"}},
      {"too large", {{.name = "big", .declared_size = 67108865}},
       {R"(plugin.member_too_large: member "big" uncompressed size 67108865 exceeds 67108864)"}},
      {"too large in ZIP64", {{.name = "huge", .zip64 = true, .declared_size64 = uint64_t{5} << 30}},
       {R"(plugin.member_too_large: member "huge" uncompressed size 5368709120 exceeds 67108864)",
        "plugin.expansion_exceeded: total uncompressed 5368709120 exceeds 268435456"}},
      // One member may give several issues, each in its fixed place.
      {"several",
       {{.name = "A/x"},
        {.name = "a/x", .flags = 1, .external_attrs = UnixAttrs(S_IFLNK | 0777), .declared_size = 67108865},
        {.name = "../a/X", .method = 99}},
       {R"(plugin.duplicate_member: case-fold collision between "A/x" and "a/x")",
        R"(plugin.bad_archive: encrypted ZIP member "a/x")",
        R"(plugin.member_too_large: member "a/x" uncompressed size 67108865 exceeds 67108864)",
        R"(plugin.path_invalid: path escapes archive root: "../a/X")",
        R"(plugin.bad_archive: unsupported compression method 99 on "../a/X")"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    EXPECT_EQ(scan(writeZip(dir, c.members)), c.want) << c.label;
  }
}

TEST(ScanPackageZIP, Totals) {
  // The deflated member's real compressed size sets the ratio; the declared uncompressed
  // size is the archive's claim, which is all the scan reads.
  const std::string data = noise(64);
  const uint32_t c = static_cast<uint32_t>(Deflate(data).size());
  ASSERT_GE(c, 21u) << "the ratio must still print as 100.0";
  const std::string ratio_issue = "plugin.expansion_exceeded: expansion ratio 100.0 exceeds 100";

  std::vector<Member> many(4097);
  for (size_t i = 0; i < many.size(); ++i) many[i].name = "m" + std::to_string(i);
  std::vector<Member> limit(many.begin(), many.begin() + 4096);

  struct Case {
    const char* label;
    std::vector<Member> members;
    std::vector<std::string> want;
  } cases[] = {
      {"4097 members", many, {"plugin.member_limit_exceeded: 4097 members exceeds 4096"}},
      {"4096 members", limit, {}},
      {"ratio exactly 100", {{.name = "z", .data = data, .method = 8, .declared_size = 100 * c}}, {}},
      {"ratio past 100", {{.name = "z", .data = data, .method = 8, .declared_size = 100 * c + 1}}, {ratio_issue}},
      {"no compressed bytes", {{.name = "e"}, {.name = "lie", .declared_size = 1000, .declared_compressed = 0}}, {}},
      {"compressed total", {{.name = "a", .declared_compressed = 67108864}, {.name = "b", .declared_compressed = 1}},
       {"plugin.archive_too_large: compressed size 67108865 exceeds 67108864"}},
      {"uncompressed total",
       {{.name = "a", .declared_size = 67108864},
        {.name = "b", .declared_size = 67108864},
        {.name = "c", .declared_size = 67108864},
        {.name = "d", .declared_size = 67108864},
        {.name = "e", .declared_size = 1, .declared_compressed = 2684355}},
       {"plugin.expansion_exceeded: total uncompressed 268435457 exceeds 268435456"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    EXPECT_EQ(scan(writeZip(dir, c.members)), c.want) << c.label;
  }
}

TEST(ScanPackageZIP, FailsOnlyWhenTheFileIsNoZip) {
  TempDir dir;
  dir.Write("junk.vizediraz", "not a zip at all, just some text that is long enough");
  auto junk = ScanPackageZIP(dir / "junk.vizediraz");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().Message(), "open package ZIP: zip: not a valid zip file");
  EXPECT_EQ(junk.error().As<PackageIssue>(), nullptr);

  auto missing = ScanPackageZIP(dir / "none.vizediraz");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("open package ZIP: open ")) << missing.error().Message();

  // A directory that claims more entries than it can hold.
  ZipWriter w;
  w.Add("a", "x");
  std::string bytes = w.Finish();
  bytes[bytes.size() - 12] = 9;  // total entries
  dir.Write("count.vizediraz", bytes);
  EXPECT_FALSE(ScanPackageZIP(dir / "count.vizediraz").has_value());
}

TEST(ReadZIPMemberBounded, ReadsAndRefuses) {
  TempDir dir;
  const std::string big = noise(4000) + std::string(200000, 'z');
  std::string deflated_big = Deflate(big);
  std::string zip = writeZip(
      dir, {
               {.name = "stored", .data = "0123456789"},
               {.name = "deflated", .data = big, .method = 8},
               {.name = "decl", .data = std::string(100, 'd')},
               // Declares 10 bytes but inflates far past any bound the tests use; reading it
               // to its end would fail on the size, so only a bounded read gives "exceeds".
               {.name = "liar", .data = big, .method = 8, .declared_size = 10},
               {.name = "stored liar", .data = std::string(5000, 's'), .declared_size = 10},
               {.name = "bad crc", .data = "abc", .declared_crc = 1},
               {.name = "short", .data = "abcdef", .declared_size = 7},
               {.name = "zip64", .data = "sizes from the extra field", .method = 8, .zip64 = true},
           });
  struct Case {
    const char* name;
    int64_t bound;
    std::string want;  // the bytes, or the issue / error text
  } cases[] = {
      {"stored", 10, "0123456789"},
      {"zip64", 100, "sizes from the extra field"},
      {"deflated", 1 << 20, big},
      {"nope", 100, "plain error: missing ZIP member nope"},
      {"decl", 99, "plugin.inventory_invalid: member decl declared size 100 exceeds 99"},
      {"liar", 1000, "plugin.inventory_invalid: member liar exceeds 1000 bytes"},
      {"liar", 10, "plugin.inventory_invalid: member liar exceeds 10 bytes"},
      {"stored liar", 4999, "plugin.inventory_invalid: member stored liar exceeds 4999 bytes"},
      {"stored liar", 5000, "plain error: read member stored liar: zip: member size differs from its declared size"},
      {"bad crc", 10, "plain error: read member bad crc: zip: checksum error"},
      {"short", 10, "plain error: read member short: zip: member size differs from its declared size"},
  };
  for (const Case& c : cases) {
    auto got = readZIPMemberBounded(zip, c.name, c.bound);
    EXPECT_EQ(got ? *got : issueText(got.error()), c.want) << c.name << " " << c.bound;
  }

  auto whole = ReadPackageMember(zip, "deflated");
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  EXPECT_EQ(*whole, big);
}

TEST(ReadZIPMemberBounded, BrokenData) {
  TempDir dir;
  const std::string data = noise(50000);
  const std::string deflated = Deflate(data);
  ZipWriter w;
  // A deflate stream cut short, with the sizes it claims unchanged.
  w.Add({.name = "cut", .data = data, .method = 8, .declared_compressed = static_cast<uint32_t>(deflated.size() / 2)});
  std::string bytes = w.Finish();
  dir.Write("cut.vizediraz", bytes);
  auto cut = readZIPMemberBounded(dir / "cut.vizediraz", "cut", 1 << 20);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Message(), "read member cut: unexpected EOF");

  // A local header that is not one.
  ZipWriter v;
  v.Add("x", "data");
  std::string broken = v.Finish();
  broken[0] = 'Q';
  dir.Write("local.vizediraz", broken);
  auto local = readZIPMemberBounded(dir / "local.vizediraz", "x", 100);
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error().Message(), "open member x: zip: not a valid zip file");

  auto none = readZIPMemberBounded(dir / "absent.vizediraz", "x", 100);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Message().starts_with("open package ZIP: ")) << none.error().Message();
}

TEST(ListPackageMembers, FilesOnlySortedByPrefix) {
  TempDir dir;
  std::string zip = writeZip(dir, {
                                      {.name = "b"},
                                      {.name = "a/"},
                                      {.name = "a/y", .data = "y", .method = 8},
                                      {.name = "a/x"},
                                      {.name = "folder", .external_attrs = UnixAttrs(S_IFDIR | 0755)},
                                      {.name = "dosfolder", .creator = 0, .external_attrs = 0x10},
                                      {.name = "B"},
                                  });
  auto all = ListPackageMembers(zip, "");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<std::string>{"B", "a/x", "a/y", "b"}));
  auto under = ListPackageMembers(zip, "a/");
  ASSERT_TRUE(under.has_value());
  EXPECT_EQ(*under, (std::vector<std::string>{"a/x", "a/y"}));

  dir.Write("junk", std::string(100, 'j'));
  auto junk = ListPackageMembers(dir / "junk", "");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(issueText(junk.error()), "plugin.bad_archive: zip: not a valid zip file");
}

TEST(InventoryContentDigest, OverTheExactBytes) {
  const std::string compact = R"({"schema":"zar.plugin.inventory/v1","members":[]})";
  const std::string indented = "{\n  \"schema\": \"zar.plugin.inventory/v1\",\n  \"members\": []\n}\n";
  const std::string d = InventoryContentDigest(compact);
  EXPECT_TRUE(base::IsContentVersion(d)) << d;
  EXPECT_EQ(d, InventoryContentDigest(compact));
  EXPECT_NE(d, InventoryContentDigest(indented));
  // The domain tag keeps it apart from the plain hash of the same bytes.
  EXPECT_NE(d, base::ContentVersion(compact));

  // The digest of the member as stored, whatever the compression.
  TempDir dir;
  std::string zip = writeZip(dir, {{.name = "META-INF/inventory.json", .data = indented, .method = 8}});
  auto bytes = ReadPackageMember(zip, std::string(kInventoryMember));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(InventoryContentDigest(*bytes), InventoryContentDigest(indented));
}

TEST(ScanPluginArchives, RegularFilesWithTheExtension) {
  TempDir root;
  root.Write("_zar/plugins/X.VIZEDIRAZ", "x");
  root.Write("_zar/plugins/b.vizediraz", "b");
  root.Write("_zar/plugins/.vizediraz", "bare");
  root.Write("_zar/plugins/notes.txt", "n");
  root.Write("_zar/plugins/d.vizediraz/inner", "i");
  ASSERT_EQ(::symlink("X.VIZEDIRAZ", (root / "_zar/plugins/l.vizediraz").c_str()), 0);
  ASSERT_EQ(::mkfifo((root / "_zar/plugins/f.vizediraz").c_str(), 0644), 0);

  auto got = ScanPluginArchives(root.Path());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::vector<std::string> names, paths;
  for (const PluginArchive& a : *got) {
    names.push_back(a.Name);
    paths.push_back(a.Path);
  }
  EXPECT_EQ(names, (std::vector<std::string>{".vizediraz", "X.VIZEDIRAZ", "b.vizediraz"}));
  EXPECT_EQ(paths[1], "_zar/plugins/X.VIZEDIRAZ");

  TempDir empty;
  auto none = ScanPluginArchives(empty.Path());
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->empty());

  // Anything but a missing folder is a failure of its own.
  empty.Write("_zar/plugins", "a file");
  EXPECT_FALSE(ScanPluginArchives(empty.Path()).has_value());
}

}  // namespace
}  // namespace zar::plugincontract
