// Identity files, display names, the identity backup archive and invite links.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../support/shell.h"
#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/strings.h"
#include "multiplayer/identity.h"

namespace zar::multiplayer {
namespace {

using zar::testing::ReadFile;
using zar::testing::ShellOutput;
using zar::testing::TempDir;

std::string StatSizeMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld %o", static_cast<long long>(st.st_size), st.st_mode & 07777);
  return buf;
}


TEST(IdentityTest, KeysAreMadeOnceAndLoadedAgain) {
  TempDir dir;
  const std::string folder = dir / "identity", device = dir / "project/.zevarizov/multiplayer/device.key";
  auto first = LoadOrCreateIdentity(folder, device);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(StatSizeMode(folder + "/person.key"), "64 600");
  EXPECT_EQ(StatSizeMode(device), "64 600");
  EXPECT_EQ(first->Folder, folder);
  EXPECT_EQ(first->PersonPublic.size(), 64u);
  EXPECT_NE(first->PersonPublic, first->DevicePublic);
  // The public text is the stored second half, in lowercase hex.
  EXPECT_EQ(first->PersonPublic, base::HexEncode(ReadFile(folder + "/person.key").substr(32)));

  auto again = LoadOrCreateIdentity(folder + "/./", device);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->PersonPublic, first->PersonPublic);
  EXPECT_EQ(again->DevicePublic, first->DevicePublic);
  EXPECT_EQ(again->Folder, folder);
}

TEST(IdentityTest, KeyFilesOfAnotherLengthAreRefusedAndKept) {
  for (size_t size : {size_t{63}, size_t{65}, size_t{0}}) {
    TempDir dir;
    const std::string key = dir / "identity/person.key";
    dir.Write("identity/person.key", std::string(size, 'k'), 0600);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto id = LoadOrCreateIdentity(dir / "identity", dir / "device.key");
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().Message(), "multiplayer: invalid key file " + key);
    }
    EXPECT_EQ(ReadFile(key), std::string(size, 'k'));
    // The device key is only looked at after the person key.
    EXPECT_FALSE(base::Exists(dir / "device.key"));
  }
}

TEST(IdentityTest, FolderMustBeAbsolute) {
  for (const char* folder : {"identity", "", "./x"}) {
    auto id = LoadOrCreateIdentity(folder, "/nonexistent/device.key");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Message(), "multiplayer: identity folder must be an absolute path");
    EXPECT_EQ(SetDisplayName(folder, "Ed").error().Message(), "multiplayer: identity folder must be an absolute path");
    EXPECT_EQ(BackupIdentity(folder, "/tmp/x.tgz").error().Message(),
              "multiplayer: identity folder must be an absolute path");
    EXPECT_EQ(ValidateIdentityBackupFolder(folder).error().Message(),
              "multiplayer: identity folder must be an absolute path");
  }
}

TEST(IdentityTest, ProcessesMakingOneKeyAtOnceShareIt) {
  TempDir dir;
  const std::string key = dir / "multiplayer/device.key";
  std::vector<std::string> got(8);
  {
    std::vector<std::jthread> threads;
    for (auto& g : got) {
      threads.emplace_back([&g, &key] {
        auto k = loadOrCreateKey(key);
        g = k ? *k : k.error().Message();
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, ReadFile(key));
  EXPECT_EQ(got[0].size(), 64u);
  // No temporary file of a losing writer stays behind.
  EXPECT_EQ(base::ReadDirNames(dir / "multiplayer")->size(), 1u);
}

TEST(DisplayNameTest, Validation) {
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "\xc3\xa9";  // é
  struct Case {
    std::string name;
    std::string error;  // "" for valid
  } cases[] = {
      {accented, ""},
      {accented + "\xc3\xa9", "multiplayer: display name must be at most 100 characters"},
      {"  " + accented + "  ", ""},
      {"Ed\nSmith", "multiplayer: display name must be a single line"},
      {"Ed\rSmith", "multiplayer: display name must be a single line"},
      {std::string("Ed\0Smith", 8), "multiplayer: display name must be a single line"},
      {" \t ", "multiplayer: display name must not be empty"},
      // The length is checked before the line.
      {std::string(101, 'a') + "\nb", "multiplayer: display name must be at most 100 characters"},
      // Each byte of a broken sequence counts as a character.
      {std::string(51, '\xc3') + std::string(50, 'a'), "multiplayer: display name must be at most 100 characters"},
  };
  for (const auto& c : cases) {
    auto st = ValidateDisplayName(c.name);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error) << c.name;
  }
}

TEST(DisplayNameTest, StoredTrimmedAndReadBack) {
  TempDir dir;
  const std::string folder = dir / "id";
  auto missing = LoadDisplayName(folder);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");

  ASSERT_TRUE(SetDisplayName(folder, "  Ada Lovelace \t"));
  EXPECT_EQ(ReadFile(folder + "/display.txt"), "Ada Lovelace\n");
  EXPECT_EQ(StatSizeMode(folder + "/display.txt"), "13 600");
  EXPECT_EQ(*LoadDisplayName(folder), "Ada Lovelace");
  ASSERT_TRUE(SetDisplayName(folder, "Ed"));
  EXPECT_EQ(ReadFile(folder + "/display.txt"), "Ed\n");

  EXPECT_EQ(SetDisplayName(folder, "a\nb").error().Message(), "multiplayer: display name must be a single line");
  EXPECT_EQ(ReadFile(folder + "/display.txt"), "Ed\n");

  dir.Write("id/display.txt", "  \n\t ");
  EXPECT_EQ(*LoadDisplayName(folder), "");
  dir.Write("id/display.txt", "Ed\nSmith\n");
  EXPECT_EQ(LoadDisplayName(folder).error().Message(), "multiplayer: display name must be a single line");
}

void SetTimes(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(BackupTest, ArchiveHoldsTheKeyThenTheName) {
  TempDir dir;
  const std::string folder = dir / "id";
  ASSERT_TRUE(LoadOrCreateIdentity(folder, dir / "device.key"));
  ASSERT_TRUE(SetDisplayName(folder, "Ed"));
  ASSERT_EQ(::chmod((folder + "/display.txt").c_str(), 0640), 0);
  SetTimes(folder + "/person.key", 1577934245);   // 2020-01-02 03:04:05 UTC
  SetTimes(folder + "/display.txt", 1612345678);  // 2021-02-03 09:47:58 UTC
  const std::string out = dir / "backups/nested/id.tgz";
  ASSERT_TRUE(BackupIdentity(folder, " " + out + " "));
  EXPECT_EQ(StatSizeMode(out).substr(StatSizeMode(out).find(' ')), " 600");

  // GNU tar shows each entry with the file's own mode, size and modification time.
  const std::string listing = ShellOutput("TZ=UTC tar -tzvf '" + out + "' 2>&1");
  auto lines = base::Split(listing, "\n");
  ASSERT_EQ(lines.size(), 3u) << listing;
  EXPECT_TRUE(lines[0].starts_with("-rw------- ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" 64 2020-01-02 03:04 person.key")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("-rw-r----- ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" 3 2021-02-03 09:47 display.txt")) << lines[1];
  // And the bytes come back out.
  EXPECT_EQ(ShellOutput("tar -xzOf '" + out + "' person.key"), ReadFile(folder + "/person.key"));
  EXPECT_EQ(ShellOutput("tar -xzOf '" + out + "' display.txt"), "Ed\n");
}

TEST(BackupTest, KeyAloneAndNoKey) {
  TempDir dir;
  const std::string folder = dir / "id";
  ASSERT_TRUE(LoadOrCreateIdentity(folder, dir / "device.key"));
  ASSERT_TRUE(BackupIdentity(folder, dir / "one.tgz"));
  EXPECT_EQ(ShellOutput("tar -tzf '" + dir / "one.tgz" + "'"), "person.key\n");

  dir.Write("empty/display.txt", "Ed\n");
  auto st = BackupIdentity(dir / "empty", dir / "none.tgz");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "multiplayer: identity folder " + dir / "empty" + " has no person.key");
  EXPECT_FALSE(base::Exists(dir / "none.tgz"));
  EXPECT_EQ(BackupIdentity(folder, "  ").error().Message(), "multiplayer: backup output path is required");
}

TEST(BackupTest, FailedArchiveLeavesNoOutput) {
  TempDir dir;
  const std::string folder = dir / "id";
  ASSERT_TRUE(LoadOrCreateIdentity(folder, dir / "device.key"));
  // A display name that is a folder cannot be archived.
  ASSERT_TRUE(base::MkdirAll(folder + "/display.txt"));
  ASSERT_FALSE(BackupIdentity(folder, dir / "out.tgz"));
  EXPECT_FALSE(base::Exists(dir / "out.tgz"));
}

TEST(BackupTest, ValidateFolder) {
  TempDir dir;
  EXPECT_EQ(ValidateIdentityBackupFolder(dir / "none").error().Message(),
            "multiplayer: " + dir / "none" + " is missing person.key");
  dir.Write("short/person.key", std::string(63, 'k'));
  EXPECT_EQ(ValidateIdentityBackupFolder(dir / "short").error().Message(),
            "multiplayer: invalid person.key in " + dir / "short");
  dir.Write("long/person.key", std::string(65, 'k'));
  EXPECT_EQ(ValidateIdentityBackupFolder(dir / "long").error().Message(),
            "multiplayer: invalid person.key in " + dir / "long");
  dir.Write("good/person.key", std::string(64, 'k'));
  EXPECT_TRUE(ValidateIdentityBackupFolder(dir / "good"));
  dir.Write("good/display.txt", "a\nb");
  EXPECT_EQ(ValidateIdentityBackupFolder(dir / "good").error().Message(),
            "multiplayer: display name must be a single line");
  EXPECT_EQ(base::ReadDirNames(dir / "good")->size(), 2u);
}

TEST(InviteTest, FormatAndParseRoundTrip) {
  const std::string link = FormatInviteURL("http://127.0.0.1:7420///", " tok ");
  EXPECT_EQ(link, "zar://join/http:%2F%2F127.0.0.1:7420/invite/tok");
  for (const char* beside : {"", "https://other.example", "  "}) {
    auto parsed = ParseInviteInput("  " + link + "\n", beside);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(parsed->Hub, "http://127.0.0.1:7420");
    EXPECT_EQ(parsed->Token, "tok");
  }
  // Slash, semicolon, comma and question mark are escaped; colon, at sign and the
  // other sub-delimiters stay.
  EXPECT_EQ(FormatInviteURL("https://u@h/a;b,c?d=e&f+g$", "t"),
            "zar://join/https:%2F%2Fu@h%2Fa%3Bb%2Cc%3Fd=e&f+g$/invite/t");
  auto odd = ParseInviteInput(FormatInviteURL("https://h/a b+c", "x/y"), "");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->Hub, "https://h/a b+c");
  // The last marker splits: the token keeps what follows it unchanged.
  auto twice = ParseInviteInput("zar://join/https:%2F%2Fh%2Finvite%2F/invite/a%20b", "");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->Hub, "https://h/invite");
  EXPECT_EQ(twice->Token, "a%20b");
}

TEST(InviteTest, RefusedInputs) {
  struct Case {
    std::string input, hub, error;
  } cases[] = {
      {"zar://join/http:%2F%2Fh/tok", "", "multiplayer: invalid invitation URL"},
      {"zar://join//invite/tok", "http://h", "multiplayer: invalid invitation URL"},
      {"zar://join/%2F%2F/invite/tok", "", "multiplayer: invalid invitation URL"},
      {"zar://join/http:%2F%2Fh/invite/", "", "multiplayer: invalid invitation URL"},
      {"zar://join/http:%zz/invite/tok", "", "multiplayer: invalid invitation URL"},
      {"   ", "http://h", "multiplayer: invitation token is required"},
      {"tok", "  ", "multiplayer: --hub URL is required with a bare invitation token"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseInviteInput(c.input, c.hub);
    ASSERT_FALSE(parsed) << c.input;
    EXPECT_EQ(parsed.error().Message(), c.error) << c.input;
  }
}

TEST(InviteTest, BareTokens) {
  // Only the exact lowercase link form is a link; anything else is a token.
  const std::string capitals = "ZAR://join/http:%2F%2F127.0.0.1:7420/invite/tok";
  for (const std::string& input : {capitals, std::string("https://hub.example/invite/abc"), std::string("abc")}) {
    auto parsed = ParseInviteInput(input, " https://hub.example// ");
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(parsed->Hub, "https://hub.example");
    EXPECT_EQ(parsed->Token, input);
  }
}

}  // namespace
}  // namespace zar::multiplayer
