#include "extensions/registry.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/fsutil.h"
#include "base/timefmt.h"
#include "../support/tempdir.h"

namespace zar::extensions {
namespace {

using testing::TempDir;

const std::string kScope = std::string(64, 'a');

std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  auto names = base::ReadDirNames(dir);
  if (!names) return out;
  for (const std::string& n : *names) {
    if (n.ends_with(".tmp")) out.push_back(n);
  }
  return out;
}

Manifest withOrigins(std::vector<std::string> origins) {
  Manifest m;
  m.ID = "notes";
  m.NetworkOrigins = std::move(origins);
  return m;
}

TEST(ExtensionRegistry, EmptyRegistryRoundTrip) {
  TempDir tmp;
  auto reg = LoadRegistry(tmp.Path());
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  EXPECT_EQ(reg->Schema, "zar.extension.registry/v1");
  EXPECT_TRUE(reg->Extensions.empty());
  EXPECT_FALSE(base::Exists(RegistryPath(tmp.Path())));

  ASSERT_TRUE(SaveRegistry(tmp.Path(), *reg).has_value());
  const std::string text = testing::ReadFile(RegistryPath(tmp.Path()));
  auto v = json::Value();
  ASSERT_TRUE(json::Decode(text, v).has_value());
  ASSERT_EQ(v.Size(), 3u) << text;
  EXPECT_EQ(v.Get("schema")->AsString(), "zar.extension.registry/v1");
  ASSERT_NE(v.Get("extensions"), nullptr);
  EXPECT_TRUE(v.Get("extensions")->IsNull()) << text;
  EXPECT_TRUE(base::ParseRfc3339(v.Get("updated_at")->AsString()).has_value()) << text;
  EXPECT_EQ(text.rfind("{\n  \"schema\": \"zar.extension.registry/v1\",\n  \"updated_at\": ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("\n  \"extensions\": null\n}\n")) << text;

  auto again = LoadRegistry(tmp.Path());
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_TRUE(again->Extensions.empty());
}

TEST(ExtensionRegistry, SaveWritesSortedPrivateFileWithoutLeftovers) {
  TempDir tmp;
  RegistryFile reg;
  ASSERT_TRUE(SetEnabled(&reg, "zeta", true).has_value());
  ASSERT_TRUE(SetEnabled(&reg, "alpha", false).has_value());
  ASSERT_TRUE(SaveRegistry(tmp.Path(), reg).has_value());
  struct stat st{};
  ASSERT_EQ(::stat(RegistryPath(tmp.Path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers(base::Dir(RegistryPath(tmp.Path()))).empty());

  auto loaded = LoadRegistry(tmp.Path());
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->Extensions.size(), 2u);
  EXPECT_EQ(loaded->Extensions[0].ID, "alpha");
  EXPECT_EQ(loaded->Extensions[1].ID, "zeta");
  EXPECT_TRUE(loaded->Extensions[1].Enabled);
  // The caller's registry keeps its own order; only the written copy is sorted.
  EXPECT_EQ(reg.Extensions[0].ID, "zeta");
}

TEST(ExtensionRegistry, LoadFailures) {
  TempDir tmp;
  const std::string path = RegistryPath(tmp.Path());
  const std::string head = R"({"schema":"zar.extension.registry/v1","extensions":[)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(1048577, ' '), "extensions registry exceeds 1048576 bytes"},
      {"{", "extensions registry: "},
      {R"({"extensions":[]})", R"(extensions registry: unsupported schema "")"},
      {R"({"schema":"zar.extension.registry/v2"})",
       R"(extensions registry: unsupported schema "zar.extension.registry/v2")"},
      {head + R"({"id":"Bad"}]})", R"(extensions registry: invalid extension id "Bad")"},
      {head + R"({"id":"a","granted_origins":["https://a.example"],"grant_scope":")" + std::string(63, 'a') + "\"}]}",
       "extensions registry: invalid grant scope"},
      {head + R"({"id":"a","granted_origins":["https://a.example"],"grant_scope":")" + std::string(63, 'a') + "A\"}]}",
       "extensions registry: invalid grant scope"},
      {head + R"({"id":"a","granted_origins":["https://a.example"]}]})", "extensions registry: invalid grant scope"},
      {head + R"({"id":"a","granted_origins":["http://a.example"],"grant_scope":")" + kScope + "\"}]}",
       R"(extensions registry: network origin "http://a.example" must be an exact HTTPS host without a port or path)"},
  };
  for (const auto& [text, want] : cases) {
    testing::WriteFile(path, text);
    auto reg = LoadRegistry(tmp.Path());
    ASSERT_FALSE(reg.has_value()) << want;
    if (want.ends_with(": ")) {
      EXPECT_EQ(reg.error().Message().rfind(want, 0), 0u) << reg.error().Message();
    } else {
      EXPECT_EQ(reg.error().Message(), want);
    }
  }
}

TEST(ExtensionRegistry, LoadAcceptsWhatItMay) {
  TempDir tmp;
  const std::string path = RegistryPath(tmp.Path());
  // Keys without regard to case, unknown members ignored, any scope beside no origins,
  // a null list counted as empty, and repeated ids left for the save to refuse.
  testing::WriteFile(path, R"({"SCHEMA":"zar.extension.registry/v1","future":1,"extensions":[
    {"id":"notes","Enabled":true,"grant_scope":"not hex at all"},
    {"id":"alpha","granted_origins":null,"grant_scope":"X"},
    {"id":"notes","enabled":false}]})");
  auto reg = LoadRegistry(tmp.Path());
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  ASSERT_EQ(reg->Extensions.size(), 3u);
  EXPECT_EQ(reg->Extensions[0].ID, "alpha");
  // Entries of one id keep their file order, so the first one is still the first.
  EXPECT_TRUE(reg->Extensions[1].Enabled);
  EXPECT_FALSE(reg->Extensions[2].Enabled);

  const std::string before = testing::ReadFile(path);
  auto saved = SaveRegistry(tmp.Path(), *reg);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Message(), R"(extensions registry: duplicate id "notes")");
  EXPECT_EQ(testing::ReadFile(path), before);
  EXPECT_TRUE(leftovers(base::Dir(path)).empty());
}

TEST(ExtensionRegistry, SaveValidates) {
  TempDir tmp;
  RegistryFile reg;
  reg.Schema = "other";
  auto st = SaveRegistry(tmp.Path(), reg);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), R"(extensions registry: unsupported schema "other")");

  reg.Schema.clear();  // an empty schema is filled in
  reg.Extensions = {RegistryExtension{.ID = "a", .GrantedOrigins = {"https://a.example"}, .GrantScope = "short"}};
  st = SaveRegistry(tmp.Path(), reg);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "extensions registry: invalid grant scope");
  EXPECT_FALSE(base::Exists(RegistryPath(tmp.Path())));

  reg.Extensions[0].GrantScope = kScope;
  ASSERT_TRUE(SaveRegistry(tmp.Path(), reg).has_value());
  auto loaded = LoadRegistry(tmp.Path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Extensions[0].GrantScope, kScope);
}

TEST(ExtensionRegistry, ChangesInMemory) {
  EXPECT_EQ(SetEnabled(nullptr, "a", true).error().Message(), "extensions registry: nil registry");
  EXPECT_EQ(Remove(nullptr, "a").error().Message(), "extensions registry: nil registry");

  RegistryFile reg;
  EXPECT_EQ(SetEnabled(&reg, "A", true).error().Message(), R"(extensions registry: invalid extension id "A")");
  EXPECT_EQ(Remove(&reg, "A").error().Message(), R"(invalid extension id "A")");
  for (std::string bad : {"", "dir/p.zyrextension", "dir\\p.zyrextension", "p..zyrextension"}) {
    auto st = SetPackage(&reg, "notes", bad, "sha256:x", "1");
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().Message(), "extensions registry: invalid package filename");
  }

  ASSERT_TRUE(SetPackage(&reg, "notes", "notes-1.zyrextension", "sha256:d1", "1.0").has_value());
  ASSERT_EQ(reg.Extensions.size(), 1u);
  EXPECT_EQ(reg.Extensions[0],
            (RegistryExtension{.ID = "notes", .Enabled = false, .Source = "package",
                               .Package = "notes-1.zyrextension", .ArchiveDigest = "sha256:d1", .Version = "1.0"}));

  ASSERT_TRUE(SetEnabled(&reg, "notes", true).has_value());
  ASSERT_TRUE(SetEnabled(&reg, "other", false).has_value());
  EXPECT_EQ(reg.Extensions.size(), 2u);
  EXPECT_TRUE(reg.Extensions[0].Enabled);
  EXPECT_EQ(reg.Extensions[0].Package, "notes-1.zyrextension");

  ASSERT_TRUE(Remove(&reg, "missing").has_value());
  ASSERT_TRUE(Remove(&reg, "notes").has_value());
  ASSERT_EQ(reg.Extensions.size(), 1u);
  EXPECT_EQ(reg.Extensions[0].ID, "other");
}

TEST(ExtensionRegistry, GrantsFollowTheDeclaredList) {
  const Manifest declared = withOrigins({"https://b.example", "https://a.example"});
  RegistryFile reg;

  auto undeclared = SetGrants(&reg, {"https://x.example"}, declared);
  ASSERT_FALSE(undeclared.has_value());
  EXPECT_EQ(undeclared.error().Message(), R"(network origin "https://x.example" is not declared by this Extension)");
  EXPECT_EQ(SetGrants(&reg, {"http://a.example"}, declared).error().Message(),
            R"(network origin "http://a.example" must be an exact HTTPS host without a port or path)");
  Manifest bad_id = declared;
  bad_id.ID = "";
  EXPECT_EQ(SetGrants(&reg, {}, bad_id).error().Message(), R"(invalid extension id "")");
  EXPECT_TRUE(reg.Extensions.empty());

  // A first approval makes an enabled entry.
  ASSERT_TRUE(SetGrants(&reg, {"https://a.example", "https://b.example"}, declared).has_value());
  ASSERT_EQ(reg.Extensions.size(), 1u);
  EXPECT_TRUE(reg.Extensions[0].Enabled);
  EXPECT_EQ(ActiveGrants(reg, declared), (std::vector<std::string>{"https://a.example", "https://b.example"}));
  const std::string scope = reg.Extensions[0].GrantScope;

  // The same list in another order is the same scope.
  EXPECT_EQ(OriginScope({"https://a.example", "https://b.example"}), scope);
  EXPECT_EQ(ActiveGrants(reg, withOrigins({"https://a.example", "https://b.example"})),
            (std::vector<std::string>{"https://a.example", "https://b.example"}));

  // One declared origin added or removed: nothing active, the stored grants untouched.
  const std::vector<std::string> stored = reg.Extensions[0].GrantedOrigins;
  EXPECT_TRUE(ActiveGrants(reg, withOrigins({"https://a.example", "https://b.example", "https://c.example"})).empty());
  EXPECT_TRUE(ActiveGrants(reg, withOrigins({"https://a.example"})).empty());
  EXPECT_EQ(reg.Extensions[0].GrantedOrigins, stored);

  // Disabled: nothing active; enabled again with the same list: the same grants again.
  ASSERT_TRUE(SetEnabled(&reg, "notes", false).has_value());
  EXPECT_TRUE(ActiveGrants(reg, declared).empty());
  ASSERT_TRUE(SetEnabled(&reg, "notes", true).has_value());
  EXPECT_EQ(ActiveGrants(reg, declared), stored);

  // An approval keeps the enable decision; an empty one revokes.
  ASSERT_TRUE(SetEnabled(&reg, "notes", false).has_value());
  ASSERT_TRUE(SetGrants(&reg, {"https://b.example"}, declared).has_value());
  EXPECT_FALSE(reg.Extensions[0].Enabled);
  ASSERT_TRUE(SetEnabled(&reg, "notes", true).has_value());
  EXPECT_EQ(ActiveGrants(reg, declared), std::vector<std::string>{"https://b.example"});
  ASSERT_TRUE(SetGrants(&reg, {}, declared).has_value());
  EXPECT_TRUE(ActiveGrants(reg, declared).empty());

  // A fresh installation drops the decision and every grant.
  ASSERT_TRUE(SetGrants(&reg, {"https://a.example"}, declared).has_value());
  ASSERT_FALSE(ActiveGrants(reg, declared).empty());
  ASSERT_TRUE(SetPackage(&reg, "notes", "notes-2.zyrextension", "sha256:d2", "2.0").has_value());
  EXPECT_FALSE(reg.Extensions[0].Enabled);
  EXPECT_TRUE(reg.Extensions[0].GrantedOrigins.empty());
  EXPECT_TRUE(reg.Extensions[0].GrantScope.empty());
  EXPECT_TRUE(ActiveGrants(reg, declared).empty());
  EXPECT_TRUE(ActiveGrants(RegistryFile{}, declared).empty());
}

TEST(ExtensionRegistry, OriginScopeMatchesAnIndependentDigest) {
  const std::vector<std::string> origins = {"https://b.example", "https://a.example", "https://c.example"};
  FILE* p = ::popen(
      "python3 -c \"import hashlib; o=['https://b.example','https://a.example','https://c.example'];"
      " print(hashlib.sha256('\\n'.join(sorted(o)).encode()).hexdigest())\"",
      "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  ASSERT_NE(::fgets(buf, sizeof buf, p), nullptr);
  ASSERT_EQ(::pclose(p), 0);
  std::string want(buf);
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(OriginScope(origins), want);
  EXPECT_EQ(want.size(), 64u);
}

// A writer killed at any moment leaves a registry that loads: the old file or the new one.
TEST(ExtensionRegistry, KilledSaveLeavesAWholeFile) {
  TempDir tmp;
  RegistryFile first;
  ASSERT_TRUE(SetEnabled(&first, "first", true).has_value());
  ASSERT_TRUE(SaveRegistry(tmp.Path(), first).has_value());
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      RegistryFile big;
      for (int i = 0; i < 2000; ++i) big.Extensions.push_back(RegistryExtension{.ID = "ext-" + std::to_string(i)});
      for (;;) {
        if (!SaveRegistry(tmp.Path(), big)) ::_exit(2);
      }
    }
    ::usleep(static_cast<useconds_t>(20000 + round * 7000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    auto reg = LoadRegistry(tmp.Path());
    ASSERT_TRUE(reg.has_value()) << reg.error().Message();
    EXPECT_TRUE(reg->Extensions.size() == 1 || reg->Extensions.size() == 2000) << reg->Extensions.size();
  }
}

// Load-change-save under the lock from many writers at once loses no change.
TEST(ExtensionRegistry, LockSerialisesWriters) {
  TempDir tmp;
  constexpr int kWriters = 4;
  constexpr int kEach = 15;
  std::vector<std::thread> writers;
  std::vector<std::string> failures(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto lock = LockRegistry(tmp.Path());
        if (!lock) {
          failures[w] = lock.error().Message();
          return;
        }
        auto reg = LoadRegistry(tmp.Path());
        if (!reg) {
          failures[w] = reg.error().Message();
          return;
        }
        (void)SetEnabled(&*reg, "w" + std::to_string(w) + "-" + std::to_string(i), true);
        if (auto st = SaveRegistry(tmp.Path(), *reg); !st) {
          failures[w] = st.error().Message();
          return;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  auto reg = LoadRegistry(tmp.Path());
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->Extensions.size(), static_cast<size_t>(kWriters * kEach));
}

}  // namespace
}  // namespace zar::extensions
