// The registry file: the empty registry of a new project, the written form, schema
// refusals that leave the file alone, the etag counter and compare-and-swap (two hosts
// on one folder), the history bound, the deep copy and the release authority copies.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "host_fixtures.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/host.h"
#include "plugins/host/paths.h"
#include "plugins/host/registry.h"

namespace zar::plugins {
namespace {

using hosttest::Entry;
using hosttest::FakeDigest;
using plugincontract::PackageIssue;
using testing::ReadFile;
using testing::TempDir;

RegistryFile oneEntryRegistry(std::string etag = "W/\"3\"") {
  RegistryFile reg = EmptyRegistry();
  reg.ETag = std::move(etag);
  reg.Plugins.push_back(Entry("demo.one", FakeDigest('a'), FakeDigest('b')));
  return reg;
}

std::vector<std::string> registryFolder(const TempDir& dir) {
  auto names = base::ReadDirNames(dir / ".zevarizov/plugins");
  return names ? *names : std::vector<std::string>{};
}

TEST(HostRegistry, NextETag) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"W/\"0\"", "W/\"1\""},  {"W/\"41\"", "W/\"42\""}, {"  W/\"9\"\n", "W/\"10\""}, {"W/\"x\"", "W/\"1\""},
      {"\"9\"", "W/\"1\""},    {"", "W/\"1\""},          {"W/\"", "W/\"1\""},         {"W/\"-3\"", "W/\"-2\""},
      {"W/\"9\" x", "W/\"1\""}, {"W/\"99999999999999999999\"", "W/\"1\""},
  };
  for (const Case& c : cases) EXPECT_EQ(nextETag(c.in), c.want) << c.in;
}

TEST(HostRegistry, MissingFileIsEmptyAndLoadCreatesNothing) {
  TempDir dir;
  auto reg = loadRegistry(dir.Path());
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  EXPECT_EQ(reg->Schema, "zar.plugin.registry/v1");
  EXPECT_EQ(reg->ETag, "W/\"0\"");
  EXPECT_TRUE(reg->Plugins.empty());

  auto host = Host::Load(dir.Path());
  ASSERT_TRUE(host.has_value()) << host.error().Message();
  EXPECT_EQ((*host)->Registry().ETag, "W/\"0\"");
  EXPECT_FALSE(base::Exists(dir / ".zevarizov"));
}

TEST(HostRegistry, SavedFormIsIndentedPrivateAndOmitsEmptyMembers) {
  TempDir dir;
  RegistryFile reg = oneEntryRegistry();
  ASSERT_TRUE(saveRegistry(dir.Path(), reg).has_value());
  const std::string text = ReadFile(RegistryPath(dir.Path()));
  const std::string want = R"({
  "schema": "zar.plugin.registry/v1",
  "etag": "W/\"3\"",
  "plugins": [
    {
      "id": "demo.one",
      "releases": [
        {
          "content_digest": ")" + FakeDigest('a') + R"(",
          "version": "1.0.0",
          "release_trust": "unsigned",
          "transports": [
            {
              "archive_digest": ")" + FakeDigest('b') + R"(",
              "installed_at": "2026-12-17T09:00:00Z"
            }
          ]
        }
      ]
    }
  ]
}
)";
  EXPECT_EQ(text, want);

  struct stat st {};
  ASSERT_EQ(::stat(RegistryPath(dir.Path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / ".zevarizov/plugins").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir / ".zevarizov").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Written through a temporary beside it, which is gone.
  EXPECT_EQ(registryFolder(dir), std::vector<std::string>{"registry.json"});

  auto back = loadRegistry(dir.Path());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(json::Encode(*back).value(), json::Encode(reg).value());
}

TEST(HostRegistry, EnabledAndOptionalRecordsRoundTrip) {
  TempDir dir;
  RegistryFile reg = oneEntryRegistry();
  RegistryPlugin& p = reg.Plugins[0];
  p.Enabled = true;
  p.DurableState = "enabled";
  p.ActiveContentDigest = FakeDigest('a');
  p.Approval = RegistryApproval{FakeDigest('a'), "2026-12-17T09:00:00Z", "operator", ""};
  RegistryGrant grant{"http.client", {}};
  grant.Scope["hosts"] = json::Value::MakeArray({json::Value("example.org")});
  p.Grants = RegistryGrants{FakeDigest('a'), "", {grant}};
  p.DevProfile = RegistryDevProfile{true, "", ""};
  p.StateSchema = RegistryStateSchema{"1.0.0", "", ""};
  ASSERT_TRUE(saveRegistry(dir.Path(), reg).has_value());
  const std::string text = ReadFile(RegistryPath(dir.Path()));
  EXPECT_NE(text.find("\"enabled\": true"), std::string::npos);
  EXPECT_NE(text.find("\"dev_profile\": {\n        \"loopback_only\": true\n      }"), std::string::npos) << text;
  auto back = loadRegistry(dir.Path());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(json::Encode(*back).value(), json::Encode(reg).value());
}

TEST(HostRegistry, InvalidFileFailsLoadWithValidatorTextAndStaysUntouched) {
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"not json", "{", "plugins registry: "},
      {"bad schema id", R"({"schema":"zar.plugin.registry/v2","etag":"W/\"1\"","plugins":[]})", "plugins registry: "},
      {"unknown member", R"({"schema":"zar.plugin.registry/v1","etag":"W/\"1\"","plugins":[],"x":1})",
       "plugins registry: "},
      {"bad id", R"({"schema":"zar.plugin.registry/v1","etag":"W/\"1\"","plugins":[{"id":"A","releases":[]}]})",
       "plugins registry: "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write(".zevarizov/plugins/registry.json", c.text, 0600);
    auto reg = loadRegistry(dir.Path());
    ASSERT_FALSE(reg.has_value()) << c.name;
    EXPECT_TRUE(reg.error().Message().starts_with(c.want)) << c.name << ": " << reg.error().Message();
    EXPECT_GT(reg.error().Message().size(), c.want.size()) << c.name;
    auto host = Host::Load(dir.Path());
    ASSERT_FALSE(host.has_value()) << c.name;
    EXPECT_EQ(host.error().Message(), reg.error().Message());
    EXPECT_EQ(ReadFile(dir / ".zevarizov/plugins/registry.json"), c.text) << c.name;
  }
}

TEST(HostRegistry, GrantsRefIsAdmittedAndDroppedOnSave) {
  TempDir dir;
  RegistryFile reg = oneEntryRegistry();
  ASSERT_TRUE(saveRegistry(dir.Path(), reg).has_value());
  std::string text = ReadFile(RegistryPath(dir.Path()));
  text.replace(text.find("\"id\": \"demo.one\","), 17, "\"id\": \"demo.one\", \"grants_ref\": \"refs/a\",");
  dir.Write(".zevarizov/plugins/registry.json", text, 0600);
  auto back = loadRegistry(dir.Path());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  ASSERT_TRUE(saveRegistry(dir.Path(), *back).has_value());
  EXPECT_EQ(ReadFile(RegistryPath(dir.Path())).find("grants_ref"), std::string::npos);
}

TEST(HostRegistry, RefusedSaveChangesNothingOnDisk) {
  TempDir dir;
  const RegistryFile good = oneEntryRegistry();
  ASSERT_TRUE(saveRegistry(dir.Path(), good).has_value());
  const std::string before = ReadFile(RegistryPath(dir.Path()));

  RegistryFile releases = good;  // a 33rd release
  for (int i = 0; i < 32; i++) releases.Plugins[0].Releases.push_back(releases.Plugins[0].Releases[0]);
  RegistryFile plugins = good;  // a 257th plugin
  for (int i = 0; i < 256; i++) plugins.Plugins.push_back(Entry("demo.p" + std::to_string(i), FakeDigest('c'), FakeDigest('d')));
  RegistryFile version = good;
  version.Plugins[0].Releases[0].Version = "one";
  for (const RegistryFile* bad : {&releases, &plugins, &version}) {
    auto saved = saveRegistry(dir.Path(), *bad);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().Message().starts_with("plugins registry: ")) << saved.error().Message();
    EXPECT_EQ(ReadFile(RegistryPath(dir.Path())), before);
    EXPECT_EQ(registryFolder(dir), std::vector<std::string>{"registry.json"});
  }
}

TEST(HostRegistry, HistoryPastItsBoundKeepsTheNewest256) {
  TempDir dir;
  RegistryFile reg = oneEntryRegistry();
  for (int i = 0; i < 257; i++) {
    RegistryHistoryEntry e;
    e.Event = "enabled";
    e.At = "2026-12-17T09:00:00Z";
    e.Note = std::to_string(i);
    reg.Plugins[0].UpdateHistory.push_back(e);
  }
  ASSERT_TRUE(saveRegistry(dir.Path(), reg).has_value());
  auto back = loadRegistry(dir.Path());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  const auto& history = back->Plugins[0].UpdateHistory;
  ASSERT_EQ(history.size(), 256u);
  EXPECT_EQ(history.front().Note, "1");
  EXPECT_EQ(history.back().Note, "256");
  EXPECT_EQ(reg.Plugins[0].UpdateHistory.size(), 257u);  // the caller's copy is not changed
}

TEST(HostRegistry, CompareAndSwapRefusesAMovedETag) {
  TempDir dir;
  // A missing file reads as W/"0".
  ASSERT_TRUE(saveRegistryCAS(dir.Path(), "W/\"0\"", oneEntryRegistry("W/\"1\"")).has_value());
  auto stale = saveRegistryCAS(dir.Path(), "W/\"0\"", oneEntryRegistry("W/\"1\""));
  ASSERT_FALSE(stale.has_value());
  const PackageIssue* issue = stale.error().As<PackageIssue>();
  ASSERT_NE(issue, nullptr);
  EXPECT_EQ(issue->Code, "plugin.conflict");
  EXPECT_EQ(issue->Detail, R"(registry etag "W/\"1\"" is not "W/\"0\"")");
}

// Two processes load the same etag; the first save wins and the second's conflict
// leaves the first one's content.
TEST(HostRegistry, TwoProcessesOnOneFolderFirstSaveWins) {
  TempDir dir;
  ASSERT_TRUE(saveRegistry(dir.Path(), oneEntryRegistry("W/\"5\"")).has_value());
  auto a = Host::Load(dir.Path());
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  const std::string expected = (*a)->Registry().ETag;

  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto b = Host::Load(dir.Path());
    if (!b) ::_exit(2);
    RegistryFile mine = (*b)->Registry();
    char c = 1;
    if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(3);
    mine.ETag = nextETag(mine.ETag);
    mine.Plugins[0].DurableState = "approved";
    auto saved = saveRegistryCAS(dir.Path(), expected, mine);
    ::_exit(saved ? 0 : 4);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  RegistryFile ours = (*a)->Registry();
  ours.ETag = nextETag(expected);
  ours.Plugins[0].DurableState = "quarantined";
  ours.Plugins[0].Quarantine = RegistryQuarantine{FakeDigest('a'), "bad.bytes", "2026-12-17T09:00:00Z", "operator"};
  ASSERT_TRUE(saveRegistryCAS(dir.Path(), expected, ours).has_value());
  const std::string first = ReadFile(RegistryPath(dir.Path()));
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);  // the child's save was the conflict
  EXPECT_EQ(ReadFile(RegistryPath(dir.Path())), first);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST(HostRegistry, CloneSharesNothingAndScopesSurviveTheRoundTrip) {
  RegistryFile reg = oneEntryRegistry();
  RegistryGrant grant{"http.client", {}};
  grant.Scope["hosts"] = json::Value::MakeArray({json::Value("example.org")});
  reg.Plugins[0].Grants = RegistryGrants{FakeDigest('a'), "", {grant}};
  RegistryFile copy = cloneRegistry(reg);
  copy.Plugins[0].Grants->Grants[0].Scope["hosts"].Push("other.org");
  copy.Plugins[0].Releases[0].Transports[0].Signatures.push_back({"k", "revoked"});
  EXPECT_EQ(reg.Plugins[0].Grants->Grants[0].Scope["hosts"].Size(), 1u);
  EXPECT_TRUE(reg.Plugins[0].Releases[0].Transports[0].Signatures.empty());
  EXPECT_FALSE(cloneRegistryGrants(std::nullopt).has_value());
  // A scope that cannot be written as JSON comes back absent.
  AnyMap nan;
  nan["x"] = json::Value(std::nan(""));
  EXPECT_TRUE(cloneAnyMap(nan).empty());
}

TEST(HostRegistry, ReleasesRememberTheirLastApprovalAndGrants) {
  RegistryPlugin p = Entry("demo.one", FakeDigest('a'), FakeDigest('b'));
  RegistryRelease second = p.Releases[0];
  second.ContentDigest = FakeDigest('c');
  second.Version = "2.0.0";
  p.Releases.push_back(second);
  p.Approval = RegistryApproval{FakeDigest('c'), "2026-12-17T09:00:00Z", "operator", "ok"};
  p.Grants = RegistryGrants{FakeDigest('c'), "", {{"plugin.state", {}}}};
  rememberReleaseAuthority(p);
  EXPECT_FALSE(p.Releases[0].Approval.has_value());
  EXPECT_FALSE(p.Releases[0].Grants.has_value());
  ASSERT_TRUE(p.Releases[1].Approval.has_value());
  EXPECT_EQ(p.Releases[1].Approval->Note, "ok");
  ASSERT_TRUE(p.Releases[1].Grants.has_value());

  // The release's own grants come first; the entry's only when they name the digest.
  p.Grants = RegistryGrants{FakeDigest('a'), "", {{"http.client", {}}}};
  EXPECT_EQ(releaseGrants(FakeDigest('c'), p)->Grants[0].Capability, "plugin.state");
  EXPECT_EQ(releaseGrants(FakeDigest('a'), p)->Grants[0].Capability, "http.client");
  EXPECT_FALSE(releaseGrants(FakeDigest('e'), p).has_value());
}

}  // namespace
}  // namespace zar::plugins
