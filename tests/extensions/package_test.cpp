#include "extensions/package.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/pathutil.h"
#include "net/http.h"
#include "../support/crash_child.h"
#include "../support/tempdir.h"
#include "../support/tree_digest.h"
#include "../support/zipwriter.h"

namespace zar::extensions {
namespace {

using testing::TempDir;
using testing::ZipFixtureMember;
using testing::ZipWriter;
using Member = ZipFixtureMember;

std::string packageManifest(const std::string& id, const std::string& extra = "", const std::string& version = "1.0") {
  return R"({"schema":"zar.extension.manifest/v1","id":")" + id + R"(","name":"N","version":")" + version +
         R"(","main":"main.js")" + extra + "}";
}

// The members of a small valid package of id, then more.
std::vector<Member> packageMembers(const std::string& id, std::vector<Member> more = {},
                                   const std::string& version = "1.0") {
  std::vector<Member> m = {{.name = "manifest.json", .data = packageManifest(id, "", version)},
                           {.name = "main.js", .data = "export default 1;\n", .method = 8}};
  m.insert(m.end(), more.begin(), more.end());
  return m;
}

std::string zipBytes(const std::vector<Member>& members) {
  ZipWriter w;
  for (const Member& m : members) w.Add(m);
  return w.Finish();
}

// An upload body read from a string in pieces of a few kilobytes.
class StringUpload : public net::BodyReader {
 public:
  explicit StringUpload(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    n = std::min({n, data_.size() - at_, size_t{5000}});
    std::memcpy(buf, data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t at_ = 0;
};

std::vector<std::string> names(const std::string& dir) {
  auto n = base::ReadDirNames(dir);
  return n ? *n : std::vector<std::string>{};
}

std::string shellOut(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  out += "\nexit=" + std::to_string(::pclose(p));
  return out;
}

class Packages : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string root = tmp.Path();

  std::string writeZip(const std::string& path, const std::vector<Member>& members) {
    testing::WriteFile(path, zipBytes(members));
    return path;
  }
  std::string dropPackage(const std::string& name, const std::vector<Member>& members) {
    return writeZip(base::Join(PackagesPath(root), name), members);
  }
  std::string errorOf(const std::string& path) {
    auto info = inspectArchive(path);
    return info ? "" : info.error().Message();
  }
};

TEST_F(Packages, StagingTakesExactlyTheCompressedLimit) {
  // A valid package padded by a stored member to exactly 32 MiB.
  std::vector<Member> members = packageMembers("notes", {{.name = "pad.bin"}});
  const size_t overhead = zipBytes(members).size();
  members.back().data.assign(static_cast<size_t>(kMaxPackageBytes) - overhead, 'p');
  const std::string exact = zipBytes(members);
  ASSERT_EQ(exact.size(), static_cast<size_t>(kMaxPackageBytes));

  StringUpload upload(exact);
  auto stage = StagePackage(root, &upload);
  ASSERT_TRUE(stage.has_value()) << stage.error().Message();
  EXPECT_TRUE(std::regex_match(stage->Token, std::regex("stg-[0-9a-f]{36}"))) << stage->Token;
  EXPECT_EQ(stage->ArchiveDigest, "sha256:" + base::Sha256Hex(exact));
  EXPECT_EQ(stage->Path, StagePath(root, stage->Token));
  EXPECT_EQ(stage->Info.Filename, stage->Token + ".zyrextension");
  EXPECT_EQ(stage->Info.State, "staged");
  EXPECT_EQ(stage->Info.ID, "notes");
  EXPECT_EQ(stage->Info.Entries, 3);
  // The digest a system tool takes of the stage file.
  EXPECT_EQ(shellOut("sha256sum " + stage->Path).substr(0, 64), stage->ArchiveDigest.substr(7));
  ASSERT_TRUE(base::RemoveAll(StagingPath(root)).has_value());

  members.back().data.push_back('p');
  StringUpload over(zipBytes(members));
  auto refused = StagePackage(root, &over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "extension package exceeds 33554432 compressed bytes");
  EXPECT_EQ(names(StagingPath(root)), std::vector<std::string>{});
}

TEST_F(Packages, StagesAreInspectedAgainAndRefusedStagesDeleted) {
  StringUpload upload(zipBytes(packageMembers("notes")));
  auto stage = StagePackage(root, &upload);
  ASSERT_TRUE(stage.has_value()) << stage.error().Message();
  auto again = InspectStage(root, stage->Token);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->ArchiveDigest, stage->ArchiveDigest);
  EXPECT_EQ(again->Info.ArchiveDigest, stage->ArchiveDigest);
  EXPECT_GT(again->ExpiresAt, stage->ExpiresAt);
  EXPECT_EQ(again->Info.State, "staged");

  for (const std::string& token : {std::string("a/b"), std::string("a\\b"), std::string()}) {
    EXPECT_EQ(StagePath(root, token), "") << token;
    auto bad = InspectStage(root, token);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(), "extension package: invalid stage token");
  }
  EXPECT_FALSE(InspectStage(root, "stg-missing").has_value());

  StringUpload broken(zipBytes({{.name = "main.js", .data = "x"}}));
  auto refused = StagePackage(root, &broken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "archive is missing manifest.json");
  EXPECT_EQ(names(StagingPath(root)), std::vector<std::string>{stage->Token + ".zyrextension"});

  auto nil = StagePackage(root, nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "extension package: nil upload");
}

TEST_F(Packages, StagingSweepsAbandonedUploadsOlderThanADay) {
  const std::string dir = StagingPath(root);
  const std::vector<std::string> stale = {"stg-old.zyrextension", ".upload-old.tmp"};
  const std::vector<std::string> kept = {"stg-new.zyrextension", ".upload-new.tmp", "notes.txt"};
  for (const std::string& n : stale) testing::WriteFile(base::Join(dir, n), "x");
  for (const std::string& n : kept) testing::WriteFile(base::Join(dir, n), "x");
  testing::WriteFile(base::Join(dir, "notes.txt"), "x");
  const timeval old[2] = {{::time(nullptr) - 25 * 3600, 0}, {::time(nullptr) - 25 * 3600, 0}};
  for (const std::string& n : stale) ASSERT_EQ(::utimes(base::Join(dir, n).c_str(), old), 0);
  ASSERT_EQ(::utimes(base::Join(dir, "notes.txt").c_str(), old), 0);

  StringUpload upload(zipBytes(packageMembers("notes")));
  auto stage = StagePackage(root, &upload);
  ASSERT_TRUE(stage.has_value()) << stage.error().Message();
  auto left = names(dir);
  for (const std::string& n : stale) EXPECT_EQ(std::count(left.begin(), left.end(), n), 0) << n;
  for (const std::string& n : kept) EXPECT_EQ(std::count(left.begin(), left.end(), n), 1) << n;
}

TEST_F(Packages, ArchiveRules) {
  const uint32_t link = testing::UnixAttrs(0120777);
  std::vector<Member> many = packageMembers("notes");
  for (int i = 0; many.size() <= kMaxPackageEntries; ++i) many.push_back({.name = "f" + std::to_string(i) + ".js"});
  std::vector<Member> five;
  for (int i = 0; i < 5; ++i) five.push_back({.name = "d" + std::to_string(i), .data = "x", .declared_size = 30000000});
  five.push_back({.name = "../after.js"});
  const std::string big_manifest(kMaxManifestBytes + 1, ' ');

  struct Case {
    std::string label;
    std::vector<Member> members;
    std::string want;
  } cases[] = {
      {"escape", packageMembers("notes", {{.name = "../x.js"}}), R"(archive path "../x.js" escapes package)"},
      {"escape backslash", packageMembers("notes", {{.name = "..\\x.js"}}), R"(archive path "..\\x.js" escapes package)"},
      {"drive", packageMembers("notes", {{.name = "C:\\x.js"}}), R"(archive path "C:\\x.js" escapes package)"},
      {"unc", packageMembers("notes", {{.name = "//host/x.js"}}), R"(archive path "//host/x.js" escapes package)"},
      {"nul", packageMembers("notes", {{.name = std::string("a\0b.txt", 7)}}),
       R"(archive path "a\x00b.txt" escapes package)"},
      {"dot dot inside", packageMembers("notes", {{.name = "a/../x.js"}}), R"(archive path "a/../x.js" is not canonical)"},
      {"double slash", packageMembers("notes", {{.name = "a//b.js"}}), R"(archive path "a//b.js" is not canonical)"},
      {"dot", packageMembers("notes", {{.name = "./b.js"}}), R"(archive path "./b.js" is not canonical)"},
      {"dir of dots", packageMembers("notes", {{.name = "a/../b/"}}), R"(archive path "a/../b/" is not canonical)"},
      {"duplicate", packageMembers("notes", {{.name = "a\\b.js"}, {.name = "a/b.js"}}),
       R"(archive contains duplicate path "a/b.js")"},
      {"symlink", packageMembers("notes", {{.name = "l.js", .data = "main.js", .external_attrs = link}}),
       R"(archive symlink "l.js" is not allowed)"},
      {"too many", many, "archive contains more than 2048 entries"},
      // The data is one byte: a reader that looked at it would fail on its size instead.
      {"member declared too large", packageMembers("notes", {{.name = "big.bin", .data = "x", .declared_size = 33554433}}),
       R"(archive member "big.bin" exceeds 33554432 bytes)"},
      {"sum declared too large", packageMembers("notes", five), "archive expanded size exceeds 134217728 bytes"},
      {"no manifest", {{.name = "main.js"}}, "archive is missing manifest.json"},
      {"manifest too large", {{.name = "manifest.json", .data = big_manifest, .method = 8}},
       "manifest exceeds 1048576 bytes"},
      {"manifest not JSON", {{.name = "manifest.json", .data = "{"}}, "invalid manifest JSON: "},
      {"plugin", {{.name = "manifest.json", .data = R"({"schema":"zar.plugin.manifest/v1","id":"NOT VALID"})"}},
       "archive is an ZAR Plugin package; use the Plugins page"},
      {"manifest rule", {{.name = "manifest.json", .data = R"({"schema":"zar.extension.manifest/v2"})"}},
       R"(unsupported schema "zar.extension.manifest/v2")"},
      {"main missing", {{.name = "manifest.json", .data = packageManifest("notes")}},
       R"(manifest main "main.js" is missing from archive)"},
      {"main is a folder", {{.name = "manifest.json", .data = packageManifest("notes")}, {.name = "main.js/"}},
       R"(manifest main "main.js" is missing from archive)"},
      {"style missing", {{.name = "manifest.json", .data = packageManifest("notes", R"(,"styles":["app.css"])")},
                         {.name = "main.js"}},
       R"(manifest style "app.css" is missing from archive)"},
      {"viewer missing",
       {{.name = "manifest.json",
         .data = packageManifest("notes", R"(,"viewers":[{"id":"md","title":"M","entry":"v\\md.js","extensions":[".md"]}])")},
        {.name = "main.js"}},
       R"(manifest viewer "md" entry "v\\md.js" is missing from archive)"},
  };
  for (const Case& c : cases) {
    const std::string path = writeZip(tmp / (c.label + ".zip"), c.members);
    const std::string got = errorOf(path);
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.label << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.label;
    }
  }
  testing::WriteFile(tmp / "plain.zip", "not a zip at all, just words");
  EXPECT_EQ(errorOf(tmp / "plain.zip"), "invalid ZIP: zip: not a valid zip file");
  ASSERT_TRUE(base::MkdirAll(tmp / "folder.zip").has_value());
  EXPECT_EQ(errorOf(tmp / "folder.zip"), "package is not a regular file");
}

TEST_F(Packages, DirectoryMembersAreFoldersNeitherCountedNorNamed) {
  const std::string path = writeZip(tmp / "dirs.zip", packageMembers("notes", {{.name = "lib/"},
                                                                            {.name = "lib/view.js", .data = "v"},
                                                                            {.name = "empty/"}}));
  auto info = inspectArchive(path);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->Entries, 3);
  EXPECT_EQ(info->ExpandedBytes, static_cast<int64_t>(packageManifest("notes").size() + 18 + 1));
  const std::string dest = tmp / "out";
  ASSERT_TRUE(base::MkdirAll(dest).has_value());
  ASSERT_TRUE(extractArchive(path, dest).has_value());
  EXPECT_EQ(testing::ReadFile(base::Join(dest, "lib/view.js")), "v");
  EXPECT_TRUE(base::Lstat(base::Join(dest, "empty"))->IsDir());
}

TEST_F(Packages, UnpackingCountsTheBytesWritten) {
  // Declares 10 bytes; a few kilobytes that inflate to more than 32 MiB.
  const std::string path = writeZip(
      tmp / "bomb.zip",
      packageMembers("notes", {{.name = "big.bin", .data = std::string(40 << 20, '\0'), .method = 8, .declared_size = 10}}));
  auto info = inspectArchive(path);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_LT(base::Stat(path)->size, 1 << 20);

  const std::string dest = tmp / "out";
  ASSERT_TRUE(base::MkdirAll(dest).has_value());
  auto st = extractArchive(path, dest);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), R"(archive member "big.bin" exceeds 33554432 bytes)");
  EXPECT_LE(base::Stat(base::Join(dest, "big.bin"))->size, kMaxPackageMemberBytes + 1);

  auto installed = InstallPackage(root, "notes", path, "");
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().Message(), R"(archive member "big.bin" exceeds 33554432 bytes)");
  EXPECT_EQ(names(InstalledPath(root)), std::vector<std::string>{});
  EXPECT_FALSE(base::Exists(PackagesPath(root)));
}

TEST_F(Packages, InstallKeepsTheArchiveUnderItsID) {
  const std::string versioned = dropPackage("foo-1.2.zip", packageMembers("foo"));
  auto digest = digestFile(versioned);
  ASSERT_TRUE(digest.has_value());
  auto info = InstallPackage(root, "foo", versioned, *digest);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->Filename, "foo.zyrextension");
  EXPECT_EQ(info->State, "installed");
  EXPECT_EQ(info->ArchiveDigest, *digest);
  EXPECT_EQ(info->Path, base::Join(PackagesPath(root), "foo.zyrextension"));
  EXPECT_EQ(testing::ReadFile(base::Join(InstalledPath(root), "foo/manifest.json")), packageManifest("foo"));
  EXPECT_EQ(names(PackagesPath(root)), std::vector<std::string>{"foo.zyrextension"});
  EXPECT_EQ(names(InstalledPath(root)), std::vector<std::string>{"foo"});

  // A folder a killed installation was unpacking into is never listed as an extension.
  ASSERT_TRUE(base::MkdirAll(base::Join(InstalledPath(root), ".install-left")).has_value());
  auto listed = Discover(root, {});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, "foo");
  ASSERT_TRUE(base::RemoveAll(base::Join(InstalledPath(root), ".install-left")).has_value());

  auto again = InstallPackage(root, "foo", info->Path, "");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(names(PackagesPath(root)), std::vector<std::string>{"foo.zyrextension"});

  // A stage stays for the caller to delete.
  StringUpload upload(zipBytes(packageMembers("foo", {}, "2.0")));
  auto stage = StagePackage(root, &upload);
  ASSERT_TRUE(stage.has_value());
  ASSERT_TRUE(InstallPackage(root, "foo", stage->Path, stage->ArchiveDigest).has_value());
  EXPECT_TRUE(base::Exists(stage->Path));
}

TEST_F(Packages, RefusedInstallationsChangeNothing) {
  const std::string notes = dropPackage("notes.zip", packageMembers("notes"));
  auto other = InstallPackage(root, "other", notes, "");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), R"(package id "notes" does not match requested extension "other")");
  auto changed = InstallPackage(root, "notes", notes, "sha256:" + std::string(64, '0'));
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().Message(), "package digest changed while installing");
  auto bad_id = InstallPackage(root, "../x", notes, "");
  ASSERT_FALSE(bad_id.has_value());
  EXPECT_EQ(bad_id.error().Message(), R"(invalid extension id "../x")");
  auto no_source = InstallPackage(root, "notes", "", "");
  ASSERT_FALSE(no_source.has_value());
  EXPECT_EQ(no_source.error().Message(), "extension package: source is required");
  EXPECT_EQ(names(PackagesPath(root)), std::vector<std::string>{"notes.zip"});
  EXPECT_FALSE(base::Exists(InstalledPath(root)));
}

TEST_F(Packages, ReinstallingReplacesTheRuntimeFolderWhole) {
  const std::string v1 = writeZip(tmp / "v1.zip", packageMembers("foo", {{.name = "only-old.js", .data = "o"}}));
  const std::string v2 = writeZip(tmp / "v2.zip", packageMembers("foo", {{.name = "only-new.js", .data = "n"}}, "2.0"));
  ASSERT_TRUE(InstallPackage(root, "foo", v1, "").has_value());
  ASSERT_TRUE(InstallPackage(root, "foo", v2, "").has_value());
  const std::string dir = base::Join(InstalledPath(root), "foo");
  EXPECT_EQ(names(dir), (std::vector<std::string>{"main.js", "manifest.json", "only-new.js"}));
  EXPECT_EQ(names(InstalledPath(root)), std::vector<std::string>{"foo"});
}

TEST_F(Packages, AFailedConfirmationPutsThePreviousReleaseBack) {
  const std::string v1 = writeZip(tmp / "v1.zip", packageMembers("foo", {{.name = "only-old.js", .data = "o"}}));
  const std::string v2 = writeZip(tmp / "v2.zip", packageMembers("foo", {}, "2.0"));
  auto refuse = [](const PackageInfo& info) -> Status {
    EXPECT_EQ(info.State, "installed");
    return Fail("registry save failed");
  };

  // Without a previous release the new folder goes.
  auto first = InstallPackage(root, "foo", v1, "", refuse);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "registry save failed");
  EXPECT_EQ(names(InstalledPath(root)), std::vector<std::string>{});
  EXPECT_EQ(names(PackagesPath(root)), std::vector<std::string>{});

  std::string seen_during;
  auto ok = InstallPackage(root, "foo", v1, "", [&](const PackageInfo&) -> Status {
    seen_during = testing::ReadFile(base::Join(InstalledPath(root), "foo/only-old.js"));
    return {};
  });
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(seen_during, "o");
  const std::string kept = base::Join(PackagesPath(root), "foo.zyrextension");
  const std::string v1_digest = *digestFile(kept);
  auto second = InstallPackage(root, "foo", v2, "", refuse);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(names(InstalledPath(root)), std::vector<std::string>{"foo"});
  EXPECT_EQ(names(PackagesPath(root)), std::vector<std::string>{"foo.zyrextension"});
  EXPECT_EQ(*digestFile(kept), v1_digest);
  // Installing the kept archive itself and being refused keeps it as well.
  EXPECT_FALSE(InstallPackage(root, "foo", kept, "", refuse).has_value());
  EXPECT_EQ(*digestFile(kept), v1_digest);
  EXPECT_EQ(testing::ReadFile(base::Join(InstalledPath(root), "foo/only-old.js")), "o");
  EXPECT_EQ(testing::ReadFile(base::Join(InstalledPath(root), "foo/manifest.json")), packageManifest("foo"));
}

TEST_F(Packages, ListingShowsEachArchiveWithItsState) {
  const std::string installed = dropPackage("notes.zyrextension", packageMembers("notes"));
  dropPackage("notes.ZIP", packageMembers("notes"));
  dropPackage("fresh.zip", packageMembers("fresh"));
  testing::WriteFile(base::Join(PackagesPath(root), "broken.zip"), "garbage");
  dropPackage("notes.tar", packageMembers("notes"));
  ASSERT_TRUE(base::MkdirAll(base::Join(PackagesPath(root), "folder.zip")).has_value());
  auto digest = digestFile(installed);
  ASSERT_TRUE(digest.has_value());
  RegistryFile reg;
  ASSERT_TRUE(SetPackage(&reg, "notes", "notes.zyrextension", *digest, "1.0").has_value());
  ASSERT_TRUE(SetEnabled(&reg, "notes", true).has_value());

  auto list = DiscoverPackages(root, reg);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  std::vector<std::string> got;
  for (const PackageInfo& p : *list) got.push_back(p.Filename + " " + p.State + (p.Enabled ? " on" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"broken.zip invalid", "fresh.zip available", "notes.ZIP update-available",
                                           "notes.zyrextension installed on"}));
  EXPECT_EQ((*list)[0].Error.rfind("invalid ZIP: ", 0), 0u) << (*list)[0].Error;
  EXPECT_EQ((*list)[0].Path, base::Join(PackagesPath(root), "broken.zip"));
  EXPECT_EQ((*list)[3].ArchiveDigest, *digest);
  EXPECT_EQ((*list)[3].ID, "notes");

  // Another digest under the registry's name is an update as well.
  dropPackage("notes.zyrextension", packageMembers("notes", {}, "2.0"));
  list = DiscoverPackages(root, reg);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->back().State, "update-available");

  // Without the folder the registry's archive is missing, not forgotten.
  auto none = DiscoverPackages(tmp / "elsewhere", reg);
  ASSERT_TRUE(none.has_value());
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ((*none)[0].Filename + " " + (*none)[0].State, "notes.zyrextension missing");
}

TEST_F(Packages, ReconciliationKeepsVanishedArchivesForAnExplicitRemovalAndRestoresInterruptedSwaps) {
  ASSERT_TRUE(InstallPackage(root, "foo", dropPackage("foo.zip", packageMembers("foo")), "").has_value());
  ASSERT_TRUE(InstallPackage(root, "bar", dropPackage("bar.zip", packageMembers("bar")), "").has_value());
  RegistryFile reg;
  ASSERT_TRUE(SetPackage(&reg, "bar", "bar.zyrextension", "sha256:1", "1.0").has_value());
  ASSERT_TRUE(SetPackage(&reg, "foo", "foo.zyrextension", "sha256:2", "1.0").has_value());
  ASSERT_TRUE(SetEnabled(&reg, "keep", true).has_value());
  const RegistryFile before = reg;

  // A crash between the two renames of an update leaves only bar.old.
  const std::string bar = base::Join(InstalledPath(root), "bar");
  ASSERT_EQ(::rename(bar.c_str(), (bar + ".old").c_str()), 0);
  ASSERT_EQ(::unlink(base::Join(PackagesPath(root), "foo.zyrextension").c_str()), 0);

  for (int round = 0; round < 2; ++round) {
    auto st = ReconcileMissingPackages(root, reg);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(reg, before);
    EXPECT_EQ(names(InstalledPath(root)), (std::vector<std::string>{"bar", "foo"}));
    EXPECT_EQ(testing::ReadFile(base::Join(bar, "manifest.json")), packageManifest("bar"));
  }
  EXPECT_TRUE(ArchiveMissing(root, reg.Extensions[1]));
  EXPECT_FALSE(ArchiveMissing(root, reg.Extensions[0]));
  EXPECT_FALSE(ArchiveMissing(root, reg.Extensions[2]));

  auto list = DiscoverPackages(root, reg);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Filename, "foo.zyrextension");
  EXPECT_EQ((*list)[1].ID, "foo");
  EXPECT_EQ((*list)[1].State, "missing");
  EXPECT_EQ((*list)[1].Error, R"(package archive "foo.zyrextension" is missing; remove the Extension to delete its files)");
  ASSERT_TRUE(base::RemoveAll(PackagesPath(root)).has_value());
  list = DiscoverPackages(root, reg);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(Packages, ReconciliationSettlesAnInstallationStoppedAroundItsConfirmation) {
  const std::string v1 = writeZip(tmp / "v1.zip", packageMembers("baz", {{.name = "one.js", .data = "1"}}));
  const std::string v2 = writeZip(tmp / "v2.zip", packageMembers("baz", {{.name = "two.js", .data = "2"}}, "2.0"));
  const std::string dir = base::Join(InstalledPath(root), "baz");
  for (bool confirmed : {false, true}) {
    ASSERT_TRUE(base::RemoveAll(tmp / "_zar").has_value());
    ASSERT_TRUE(InstallPackage(root, "baz", v1, "").has_value());
    const std::string v1_digest = *digestFile(base::Join(PackagesPath(root), "baz.zyrextension"));
    // The state a kill between the swap and the end of the confirmation leaves: the
    // new release and archive in place, the previous release beside them.
    ASSERT_TRUE(InstallPackage(root, "baz", v2, "", [&](const PackageInfo&) -> Status {
                  return base::RenameNoReplace(dir + ".old", dir + ".keep");
                }).has_value());
    ASSERT_EQ(::rename((dir + ".keep").c_str(), (dir + ".old").c_str()), 0);
    const std::string v2_digest = *digestFile(base::Join(PackagesPath(root), "baz.zyrextension"));

    RegistryFile reg;
    ASSERT_TRUE(SetPackage(&reg, "baz", "baz.zyrextension", confirmed ? v2_digest : v1_digest, "1.0").has_value());
    auto st = ReconcileMissingPackages(root, reg);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(names(InstalledPath(root)), std::vector<std::string>{"baz"}) << confirmed;
    EXPECT_EQ(base::Exists(base::Join(dir, "two.js")), confirmed);
    EXPECT_EQ(base::Exists(base::Join(dir, "one.js")), !confirmed);
  }
}

// An update from 1.0 to 2.0 killed with SIGKILL at random moments of its run, and at
// both sides of its registry save: once settled, the runtime folder, the archive in
// place and the registry's record are all of one release, and nothing else is left.
TEST_F(Packages, AKilledUpdateSettlesToOneWholeRelease) {
  std::vector<Member> more = {{.name = "two.js", .data = "2"}};
  // Enough members that the run is long enough to be hit in its middle.
  for (int i = 0; i < 300; ++i) more.push_back({.name = "lib/m" + std::to_string(i) + ".js", .data = "x", .method = 8});
  const std::string v1 = writeZip(tmp / "v1.zip", packageMembers("baz", {{.name = "one.js", .data = "1"}}));
  const std::string v2 = writeZip(tmp / "v2.zip", packageMembers("baz", more, "2.0"));
  const std::string d1 = *digestFile(v1), d2 = *digestFile(v2);
  auto saving = [&](const PackageInfo& installed) -> Status {
    RegistryFile reg = ZAR_TRY(LoadRegistry(root));
    ZAR_CHECK(SetPackage(&reg, "baz", installed.Filename, installed.ArchiveDigest, installed.Version));
    return SaveRegistry(root, reg);
  };
  auto fresh = [&] {
    ASSERT_TRUE(base::RemoveAll(tmp / "_zar").has_value());
    ASSERT_TRUE(base::RemoveAll(tmp / ".zevarizov").has_value());
    ASSERT_TRUE(InstallPackage(root, "baz", v1, "", saving).has_value());
  };
  fresh();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(InstallPackage(root, "baz", v2, "", saving).has_value());
  const auto length = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

  struct Kill {
    std::string label;
    std::chrono::microseconds after{};
    int boundary = 0;  // 1: in the confirmation before the save, 2: after it
  };
  std::vector<Kill> kills = {{"before the save", {}, 1}, {"after the save", {}, 2}};
  std::mt19937 rng(186);
  std::uniform_int_distribution<int64_t> delay(0, length.count() * 11 / 10 + 1);
  for (int i = 0; i < 12; ++i) {
    const auto after = std::chrono::microseconds(delay(rng));
    kills.push_back({"after " + std::to_string(after.count()) + " of " + std::to_string(length.count()) + " us", after});
  }
  for (const Kill& k : kills) {
    SCOPED_TRACE(k.label);
    fresh();
    auto r = testing::KillChildAt(
        [&](const std::function<void()>& reached) {
          if (k.boundary == 0) reached();
          auto done = InstallPackage(root, "baz", v2, "", [&](const PackageInfo& installed) -> Status {
            if (k.boundary == 1) reached();
            Status saved = saving(installed);
            if (k.boundary == 2) reached();
            if (k.boundary != 0) for (;;) ::pause();
            return saved;
          });
          ::_exit(done ? 0 : 6);
        },
        k.after);
    ASSERT_TRUE(r.reached) << r.Describe();
    ASSERT_TRUE(r.killed || r.code == 0) << r.Describe();

    auto reg = LoadRegistry(root);
    ASSERT_TRUE(reg.has_value()) << reg.error().Message();
    ASSERT_TRUE(ReconcileMissingPackages(root, *reg).has_value());
    ASSERT_EQ(reg->Extensions.size(), 1u);
    const std::string recorded = reg->Extensions[0].ArchiveDigest;
    ASSERT_TRUE(recorded == d1 || recorded == d2) << recorded;
    const bool two = recorded == d2;
    EXPECT_EQ(*digestFile(base::Join(PackagesPath(root), "baz.zyrextension")), recorded);
    const std::string dir = base::Join(InstalledPath(root), "baz");
    EXPECT_EQ(base::Exists(base::Join(dir, "two.js")), two);
    EXPECT_EQ(base::Exists(base::Join(dir, "lib/m299.js")), two);
    EXPECT_EQ(base::Exists(base::Join(dir, "one.js")), !two);
    EXPECT_EQ(testing::ReadFile(base::Join(dir, "manifest.json")), packageManifest("baz", "", two ? "2.0" : "1.0"));
    EXPECT_EQ(names(InstalledPath(root)), std::vector<std::string>{"baz"});
    EXPECT_EQ(names(PackagesPath(root)), std::vector<std::string>{"baz.zyrextension"});
  }
}

TEST_F(Packages, RemovalDeletesTheRuntimeFolderAndArchives) {
  ASSERT_TRUE(InstallPackage(root, "foo", dropPackage("foo.zip", packageMembers("foo")), "").has_value());
  dropPackage("foo-2.zip", packageMembers("foo"));

  auto bad = RemovePackageFiles(root, "foo", "../x.zyrextension");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid extension package filename");
  EXPECT_EQ(names(InstalledPath(root)), std::vector<std::string>{"foo"});
  EXPECT_EQ(names(PackagesPath(root)), (std::vector<std::string>{"foo-2.zip", "foo.zyrextension"}));
  EXPECT_FALSE(RemovePackageFiles(root, "foo", "sub/x.zip").has_value());

  ASSERT_TRUE(RemovePackageFiles(root, "foo", "foo-2.zip").has_value());
  EXPECT_EQ(names(InstalledPath(root)), std::vector<std::string>{});
  EXPECT_EQ(names(PackagesPath(root)), std::vector<std::string>{});
  // Already gone is no failure.
  EXPECT_TRUE(RemovePackageFiles(root, "foo", "").has_value());
}

// Whoever writes the project (a clone, an unpacked archive, a sync peer) can put a link
// where the package's own folders belong: no installation, removal or settling of a
// crash follows one out of the project or into .zevarizov.
TEST(PackageFolders, LinksLeadNoWriteOrRemovalOutOfTheProject) {
  const std::string escapes = "path escapes project root", reserved = "path is reserved by zar";
  struct Case {
    std::string label;
    std::string link;    // below the project
    std::string target;  // "@" stands for the outside folder
    std::string id;
    std::string want;
  } cases[] = {
      {"runtime folder outside", "_zar/extensions/installed", "@/inst", "evlink", escapes},
      {"package folder outside", "_zar/extensions/packages", "@/pk", "evlink", escapes},
      {"both through their parent", "_zar/extensions", "@", "evlink", escapes},
      {"over an outside folder of the id", "_zar/extensions/installed", "@", "victim", escapes},
      {"dangling, outside", "_zar/extensions/installed", "@/not-yet", "evlink", escapes},
      {"into a sibling project", "_zar", "../sibling/_zar", "evlink", escapes},
      {"runtime folder into the index", "_zar/extensions/installed", "../../.zevarizov", "db", reserved},
      {"package folder into the index", "_zar/extensions/packages", "../../.zevarizov/db", "evlink", reserved},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string root = tmp / "proj", outside = tmp / "outside", sibling = tmp / "sibling";
    for (const std::string& f : {outside + "/victim/keep.txt", outside + "/victim.old/keep.txt", outside + "/inst/x.txt",
                                 outside + "/pk/evlink.zyrextension", sibling + "/_zar/extensions/installed/evlink/k",
                                 root + "/.zevarizov/db/files.sqlite", root + "/.zevarizov/db/trash.sqlite"}) {
      testing::WriteFile(f, "kept " + f);
    }
    ASSERT_TRUE(base::MkdirAll(base::Dir(base::Join(root, c.link))).has_value());
    std::string target = c.target;
    if (target.starts_with("@")) target = outside + target.substr(1);
    ASSERT_EQ(::symlink(target.c_str(), base::Join(root, c.link).c_str()), 0) << c.label;
    ZipWriter zip;
    for (const Member& m : packageMembers(c.id)) zip.Add(m);
    testing::WriteFile(tmp / "upload.zyrextension", zip.Finish());
    const std::string outside_before = testing::TreeDigest(outside), sibling_before = testing::TreeDigest(sibling),
                      own_before = testing::TreeDigest(root + "/.zevarizov");

    auto installed = InstallPackage(root, c.id, tmp / "upload.zyrextension", "");
    ASSERT_FALSE(installed.has_value()) << c.label;
    EXPECT_EQ(installed.error().Message(), c.want) << c.label;
    auto removed = RemovePackageFiles(root, c.id, "other.zyrextension");
    ASSERT_FALSE(removed.has_value()) << c.label;
    EXPECT_EQ(removed.error().Message(), c.want) << c.label;
    RegistryFile reg;
    ASSERT_TRUE(SetPackage(&reg, c.id, "gone.zyrextension", "sha256:1", "1.0").has_value());
    ASSERT_TRUE(SetPackage(&reg, "victim", "gone.zyrextension", "sha256:1", "1.0").has_value());
    EXPECT_TRUE(ReconcileMissingPackages(root, reg).has_value()) << c.label;

    EXPECT_EQ(testing::TreeDigest(outside), outside_before) << c.label;
    EXPECT_EQ(testing::TreeDigest(sibling), sibling_before) << c.label;
    EXPECT_EQ(testing::TreeDigest(root + "/.zevarizov"), own_before) << c.label;
  }
}

TEST(PackageInfo, JSONKeepsTheAlwaysWrittenMembersAndNeverThePath) {
  PackageInfo bare;
  bare.State = "invalid";
  bare.Path = "/secret/place.zip";
  EXPECT_EQ(*json::Encode(bare), R"({"filename":"","state":"invalid","enabled":false})");
  PackageInfo full{.Filename = "n.zip", .ID = "n", .Name = "N", .Version = "1", .Description = "d",
                   .ArchiveDigest = "sha256:x", .Entries = 2, .ExpandedBytes = 5, .State = "installed",
                   .Enabled = true, .Error = "e", .Source = "s", .Path = "/p"};
  EXPECT_EQ(*json::Encode(full),
            R"({"filename":"n.zip","id":"n","name":"N","version":"1","description":"d","archive_digest":"sha256:x",)"
            R"("entries":2,"expanded_bytes":5,"state":"installed","enabled":true,"error":"e","source":"s"})");
}

TEST_F(Packages, WithinRoot) {
  struct {
    std::string path;
    bool want;
  } cases[] = {{"/a/b", true}, {"/a/b/c", true}, {"/a/b/../b/c", true}, {"/a/bc", false}, {"/a", false},
               {"/a/b/../x", false}};
  for (const auto& c : cases) EXPECT_EQ(withinRoot("/a/b", c.path), c.want) << c.path;
}

// Packages made by real ZIP writers: ours accepts what they write, and unzip agrees.
TEST_F(Packages, ArchivesOfRealWriters) {
  const std::string src = tmp / "src";
  testing::WriteFile(base::Join(src, "manifest.json"),
                     packageManifest("notes", R"(,"styles":["css/app.css"])"));
  testing::WriteFile(base::Join(src, "main.js"), std::string(5000, 'm'));
  testing::WriteFile(base::Join(src, "css/app.css"), "body{}");
  const std::string out = tmp / "out";
  ASSERT_TRUE(base::MkdirAll(out).has_value());
  const std::string cd = "cd " + src + " && ";
  struct Case {
    std::string name;
    std::string command;
  } cases[] = {
      {"deflated.zip", cd + "zip -q -r " + out + "/deflated.zip ."},
      {"stored.zip", cd + "zip -q -r -0 " + out + "/stored.zip ."},
      {"python.zip", cd + "python3 -c \"import zipfile,os\nwith zipfile.ZipFile('" + out +
                         "/python.zip','w',zipfile.ZIP_DEFLATED) as z:\n"
                         " z.writestr(zipfile.ZipInfo('css/'),'')\n"
                         " [z.write(p,p) for p in ['manifest.json','main.js','css/app.css']]\"" },
  };
  for (const Case& c : cases) {
    ASSERT_NE(shellOut(c.command).find("exit=0"), std::string::npos) << c.command;
    const std::string path = base::Join(out, c.name);
    auto info = inspectArchive(path);
    ASSERT_TRUE(info.has_value()) << c.name << ": " << info.error().Message();
    EXPECT_EQ(info->Entries, 3) << c.name;
    EXPECT_NE(shellOut("unzip -tqq " + path).find("exit=0"), std::string::npos) << c.name;
    const std::string dest = base::Join(out, c.name + ".d");
    ASSERT_TRUE(base::MkdirAll(dest).has_value());
    ASSERT_TRUE(extractArchive(path, dest).has_value()) << c.name;
    EXPECT_EQ(testing::ReadFile(base::Join(dest, "css/app.css")), "body{}") << c.name;
    EXPECT_EQ(testing::ReadFile(base::Join(dest, "main.js")), std::string(5000, 'm')) << c.name;
  }

  ASSERT_EQ(::symlink("main.js", base::Join(src, "l.js").c_str()), 0);
  ASSERT_NE(shellOut(cd + "zip -q -r -y " + out + "/link.zip .").find("exit=0"), std::string::npos);
  EXPECT_EQ(errorOf(base::Join(out, "link.zip")), R"(archive symlink "l.js" is not allowed)");
}

}  // namespace
}  // namespace zar::extensions
