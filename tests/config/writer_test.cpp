#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "config/config.h"
#include "config/defaultfile.h"
#include "config/lines.h"
#include "config/writer.h"
#include "testutil.h"

namespace zar::config {
namespace {

using testing::ProjectTest;

std::string golden(const std::string& name) {
  auto text = base::ReadFileLimited(std::string(ZAR_SOURCE_DIR) + "/tests/config/golden/" + name, 1 << 20);
  EXPECT_TRUE(text.has_value()) << name;
  return text ? *text : std::string();
}

TEST(DefaultFileTest, MatchesGolden) {
  EXPECT_EQ(DefaultTOMLWith("project", Server{}), golden("default_config.toml"));
}

TEST(DefaultFileTest, ServerChoices) {
  struct Case {
    Server in;
    std::string want;  // the [server] table
  } cases[] = {
      {Server{.Host = "   ", .Port = 0},
       "host = \"127.0.0.1\"\nport = 7310\nopenBrowser = false\nreadOnly = false\npublicOrigin = \"\"\n"},
      {Server{.Host = " 0.0.0.0 ", .Port = -3, .OpenBrowser = true, .ReadOnly = true, .PublicOrigin = "https://x"},
       "host = \"0.0.0.0\"\nport = 7310\nopenBrowser = true\nreadOnly = true\npublicOrigin = \"\"\n"},
      {Server{.Port = 8080}, "host = \"127.0.0.1\"\nport = 8080\nopenBrowser = false\nreadOnly = false\npublicOrigin = \"\"\n"},
  };
  for (const auto& tc : cases) {
    std::string text = DefaultTOMLWith("", tc.in);
    EXPECT_TRUE(text.starts_with("version = 1\n\n[project]\nname = \"project\"\n\n[server]\n" + tc.want + "\n#"))
        << text.substr(0, 200);
  }
  EXPECT_NE(DefaultTOMLWith("My \"Notes\"", Server{}).find("name = \"My \\\"Notes\\\"\"\n"), std::string::npos);
}

TEST(QuoteTest, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"Zoë © 東京 😀", "\"Zoë © 東京 😀\""},
      {"\u00a0\u2028", R"("\u00a0\u2028")"},
      {"\xff" "a", "\"\xef\xbf\xbd" "a\""},
  };
  for (const auto& tc : cases) EXPECT_EQ(QuoteTOML(tc.in), tc.want);
}

// Patches are pure text functions: a table of inputs and exact outputs.
TEST(PatchTest, SetStringCases) {
  struct Case {
    const char* name;
    std::string text, table, key, value, want;
  } cases[] = {
      {"empty file", "", "plugins", "catalog", "", "[plugins]\ncatalog = \"\"\n"},
      {"blank file", " \n\n", "plugins", "catalog", "x", "[plugins]\ncatalog = \"x\"\n"},
      {"replace in place", "# c\n[project]\nname = \"a\"\nother = 1\n", "project", "name", "b",
       "# c\n[project]\nname = \"b\"\nother = 1\n"},
      {"insert under header", "[project]\nother = 1\n", "project", "name", "b",
       "[project]\nname = \"b\"\nother = 1\n"},
      {"append table", "[a]\nx = 1", "b", "k", "v", "[a]\nx = 1\n\n[b]\nk = \"v\"\n"},
      {"append after blank", "[a]\nx = 1\n\n", "b", "k", "v", "[a]\nx = 1\n\n[b]\nk = \"v\"\n"},
      {"append after volumes", "[a]\n\n[[volumes]]\nid = \"m\"\n", "b", "k", "v",
       "[a]\n\n[[volumes]]\nid = \"m\"\n\n[b]\nk = \"v\"\n"},
      {"indent kept, comment dropped", "[t]\n\t  k = \"old\" # note\n", "t", "k", "new", "[t]\n\t  k = \"new\"\n"},
      {"quoted key", "[t]\n\"k\" = \"old\"\n", "t", "k", "new", "[t]\nk = \"new\"\n"},
      {"commented key stays", "[t]\n# k = \"old\"\n", "t", "k", "new", "[t]\nk = \"new\"\n# k = \"old\"\n"},
      {"section ends at array header", "[maps]\nmode = \"x\"\n[[maps.packs]]\nsource = \"p\"\n", "maps", "source", "s",
       "[maps]\nsource = \"s\"\nmode = \"x\"\n[[maps.packs]]\nsource = \"p\"\n"},
      {"header with spaces and comment", "[ maps.live ] # live\nstyle = 1\n", "maps.live", "style", "s",
       "[ maps.live ] # live\nstyle = \"s\"\n"},
      {"dotted key is whole", "[t]\na.k = 1\n", "t", "k", "v", "[t]\nk = \"v\"\na.k = 1\n"},
      {"only first duplicate line", "[t]\nk = 1\nk = 2\n", "t", "k", "v", "[t]\nk = \"v\"\nk = 2\n"},
      {"only first table of a name", "[t]\nx = 1\n[t]\nk = 1\n", "t", "k", "v", "[t]\nk = \"v\"\nx = 1\n[t]\nk = 1\n"},
      {"carriage returns stay", "[t]\r\nk = 1\r\n", "t", "k", "v", "[t]\r\nk = \"v\"\n"},
      {"value cannot inject lines", "[t]\nk = 1\n", "t", "k", "x\"\n[evil]\na = \"b", "[t]\nk = \"x\\\"\\n[evil]\\na = \\\"b\"\n"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(internal::patchTableString(tc.text, tc.table, tc.key, tc.value), tc.want) << tc.name;
}

TEST(PatchTest, RemoveTableCases) {
  struct Case {
    const char* name;
    std::string text, table, want;
  } cases[] = {
      {"only table", "[a]\nx = 1\n", "a", ""},
      {"absent table adds final newline", "[a]\nx = 1", "b", "[a]\nx = 1\n"},
      {"empty text", "", "b", ""},
      {"keeps neighbours and comment above",
       "[a]\nx = 1\n# about b\n[sync.credentials.b]\nk = 1\n\n# trailing\n\n[c]\ny = 2\n", "sync.credentials.b",
       "[a]\nx = 1\n# about b\n[c]\ny = 2\n"},
      {"sub-table stays", "[a]\nx = 1\n[a.b]\ny = 2\n", "a", "[a.b]\ny = 2\n"},
      {"stops at array header", "[a]\nx = 1\n[[volumes]]\nid = \"v\"\n", "a", "[[volumes]]\nid = \"v\"\n"},
  };
  for (const auto& tc : cases) EXPECT_EQ(internal::removeTable(tc.text, tc.table), tc.want) << tc.name;
}

TEST(LinesTest, Classes) {
  EXPECT_EQ(internal::tableName("  [ a.b ]  # c"), "a.b");
  EXPECT_EQ(internal::tableName("[\"q\"]"), "\"q\"");
  EXPECT_EQ(internal::tableName("[[volumes]]"), "");
  EXPECT_EQ(internal::tableName("#[a]"), "");
  EXPECT_EQ(internal::tableName("[]"), "");
  EXPECT_EQ(internal::volumesTableName(" [[ volumes ]] # rows"), "volumes");
  EXPECT_EQ(internal::volumesTableName("[volumes]"), "");
  EXPECT_TRUE(internal::isKeyLine("  \"a\\tb\" = 1", "a\tb"));
  EXPECT_TRUE(internal::isKeyLine("\"bad\\q\" = 1", "\"bad\\q\""));
  EXPECT_FALSE(internal::isKeyLine("key", "key"));
  EXPECT_EQ(internal::leadingSpace(" \t\v\f\rx "), " \t\v\f\r");
}

class WriterTest : public ProjectTest {};

TEST_F(WriterTest, SetStringCreatesFileWith0600) {
  ASSERT_TRUE(base::RemoveAll(root_ + "/.zevarizov").has_value());
  ASSERT_TRUE(SetString(root_, " plugins ", " catalog ", "").has_value());
  EXPECT_EQ(Read(), "[plugins]\ncatalog = \"\"\n");
  EXPECT_EQ(Mode(), 0600u);
}

TEST_F(WriterTest, PatchOfDefaultFileMatchesGolden) {
  Write(DefaultTOMLWith("project", Server{}));
  ASSERT_TRUE(SetString(root_, "project", "name", "Field notes").has_value());
  ASSERT_TRUE(SetString(root_, "maps.live", "provider", "openfreemap").has_value());
  ASSERT_TRUE(SetString(root_, "keys", "screenshot", "").has_value());
  ASSERT_TRUE(SetString(root_, "multiplayer", "hub", "https://hub.example").has_value());
  EXPECT_EQ(Read(), golden("patched_config.toml"));
  EXPECT_EQ(Mode(), 0600u);
  auto cfg = Load(root_);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->Project.Name, "Field notes");
  EXPECT_EQ(cfg->Multiplayer.Hub, "https://hub.example");
}

TEST_F(WriterTest, SetStringsIsOneEdit) {
  Write("[maps]\nmode = \"packs\"\n");
  ASSERT_TRUE(SetStrings(root_, {{"maps", "mode", "live"}, {"maps.live", "provider", "osm"}}).has_value());
  EXPECT_EQ(Read(), "[maps]\nmode = \"live\"\n\n[maps.live]\nprovider = \"osm\"\n");
  // A refused name anywhere changes nothing, not even the settings before it.
  auto bad = SetStrings(root_, {{"maps", "mode", "hosted"}, {"maps.live", "", "x"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(Read(), "[maps]\nmode = \"live\"\n\n[maps.live]\nprovider = \"osm\"\n");
}

TEST_F(WriterTest, ValuesRoundTripThroughLoad) {
  const std::string tricky = "q\"b\\t\tc\x01 ü 😀 \n[evil]\nx = 1";
  ASSERT_TRUE(SetString(root_, "project", "name", tricky).has_value());
  auto cfg = Load(root_);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->Project.Name, tricky);
}

TEST_F(WriterTest, Refusals) {
  Write("[a]\n");
  struct Case {
    std::function<Status()> call;
    std::string message;
  } cases[] = {
      {[&] { return SetString(root_, " ", "k", "v"); }, "config: empty table or key"},
      {[&] { return SetString(root_, "t", "", "v"); }, "config: empty table or key"},
      {[&] { return SetString(root_, "a]\n[b", "k", "v"); }, "config: invalid table \"a]\\n[b\""},
      {[&] { return SetString(root_, "a", "k = 1 #", "v"); }, "config: invalid key \"k = 1 #\""},
      {[&] { return RemoveTable(root_, "  "); }, "config: empty table"},
      {[&] { return SetSyncCredential(root_, " ", "a", "b"); }, "config: empty sync credential id"},
      {[&] { return SetSyncHTTPFolderKey(root_, "", "k"); }, "config: empty sync credential id"},
      {[&] { return SetSyncLogin(root_, "\t", "u", "p"); }, "config: empty sync credential id"},
      {[&] { return SetSyncSFTPAuth(root_, "", "u", "p", "m", "f", "k"); }, "config: empty sync credential id"},
      {[&] { return SetSyncListenerKey(root_, " ", "k"); }, "config: empty sync listener id"},
      {[&] { return RemoveSyncCredential(root_, ""); }, "config: empty sync credential id"},
      {[&] { return RemoveSyncListener(root_, ""); }, "config: empty sync listener id"},
      {[&] { return SetString(root_, "a.\"b", "k", "v"); }, "config: invalid table \"a.\\\"b\""},
      {[&] { return SetString(root_, "a.\"b\x01\"", "k", "v"); }, "config: invalid table \"a.\\\"b\\x01\\\"\""},
      {[&] { return SetString(root_, "a..b", "k", "v"); }, "config: invalid table \"a..b\""},
      // Only what a quoted key cannot carry back is refused.
      {[&] { return SetSyncCredential(root_, "x]\n[server", "a", "b"); }, "config: invalid id \"x]\\n[server\""},
      {[&] { return SetSyncListenerKey(root_, "a\x01", "k"); }, "config: invalid id \"a\\x01\""},
      {[&] { return SetSyncLogin(root_, "a\x7f", "u", "p"); }, "config: invalid id \"a\\x7f\""},
      {[&] { return RemoveSyncListener(root_, "a\tb"); }, "config: invalid id \"a\\tb\""},
      {[&] { return SetSyncHTTPFolderKey(root_, "a\xff" "b", "k"); }, "config: invalid id \"a\\xffb\""},
  };
  for (const auto& tc : cases) {
    auto st = tc.call();
    EXPECT_EQ(st ? std::string("<ok>") : st.error().Message(), tc.message);
  }
  EXPECT_EQ(Read(), "[a]\n");
}

TEST_F(WriterTest, SyncTables) {
  Write("[project]\nname = \"p\"\n");
  ASSERT_TRUE(SetSyncSFTPAuth(root_, "  box  ", "u", "p w", "agent", "~/.ssh/id", "").has_value());
  ASSERT_TRUE(SetSyncCredential(root_, "s3", "AK", "SK").has_value());
  ASSERT_TRUE(SetSyncListenerKey(root_, "inbox", "secret").has_value());
  ASSERT_TRUE(SetSyncHTTPFolderKey(root_, "s3", "hk").has_value());
  EXPECT_EQ(Read(),
            "[project]\nname = \"p\"\n\n"
            "[sync.credentials.box]\nkey_passphrase = \"\"\nidentity_file = \"~/.ssh/id\"\nauth_mode = \"agent\"\n"
            "password = \"p w\"\nusername = \"u\"\n\n"
            "[sync.credentials.s3]\nkey = \"hk\"\nsecret_key = \"SK\"\naccess_key = \"AK\"\n\n"
            "[sync.listeners.inbox]\nkey = \"secret\"\n");
  auto cfg = Load(root_);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->Sync.Credentials.at("box").Password, "p w");
  EXPECT_EQ(cfg->Sync.Listeners.at("inbox").Key, "secret");

  ASSERT_TRUE(RemoveSyncCredential(root_, "box").has_value());
  ASSERT_TRUE(RemoveSyncListener(root_, " inbox ").has_value());
  // The blank line above the removed listener table belongs to the table before it.
  EXPECT_EQ(Read(),
            "[project]\nname = \"p\"\n\n[sync.credentials.s3]\nkey = \"hk\"\nsecret_key = \"SK\"\naccess_key = \"AK\"\n\n");
  EXPECT_EQ(Mode(), 0600u);
}

// An id that is no bare key becomes a quoted key of the header, and every writer finds
// that table again: written, read back, patched, removed.
TEST_F(WriterTest, SyncIdsThatNeedQuotes) {
  const std::string ids[] = {"s3.backup", "a\"b", "a#b", "a=b", "a[b]", "x]", "back\\slash", "Zoë 東京", "'q'"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    Write("[project]\nname = \"p\"\n");
    ASSERT_TRUE(SetSyncCredential(root_, id, "AK", "SK").has_value());
    ASSERT_TRUE(SetSyncHTTPFolderKey(root_, " " + id + " ", "hk").has_value());
    ASSERT_TRUE(SetSyncListenerKey(root_, id, "lk").has_value());
    auto cfg = Load(root_);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message() << "\n" << Read();
    ASSERT_EQ(cfg->Sync.Credentials.size(), 1u) << Read();
    const SyncCredential& c = cfg->Sync.Credentials.at(id);
    EXPECT_EQ(c.AccessKey, "AK");
    EXPECT_EQ(c.SecretKey, "SK");
    EXPECT_EQ(c.Key, "hk");
    EXPECT_EQ(cfg->Sync.Listeners.at(id).Key, "lk");

    ASSERT_TRUE(RemoveSyncCredential(root_, id).has_value());
    ASSERT_TRUE(RemoveSyncListener(root_, id).has_value());
    EXPECT_EQ(Read(), "[project]\nname = \"p\"\n\n");
  }
}

TEST_F(WriterTest, QuotedTableHeadersInAnySpelling) {
  ASSERT_TRUE(SetSyncCredential(root_, "s3.backup", "AK", "SK").has_value());
  EXPECT_EQ(Read(), "[sync.credentials.\"s3.backup\"]\nsecret_key = \"SK\"\naccess_key = \"AK\"\n");

  // Written by hand: a literal key, blanks around the dots and a comment after the header.
  Write("[ sync . credentials . 's3.backup' ] # mine\naccess_key = \"old\"\n\n"
        "[sync.credentials.\"s3.backup\".extra]\nx = \"1\"\n\n[sync.credentials.s3]\nkey = \"k\"\n");
  ASSERT_TRUE(SetSyncCredential(root_, "s3.backup", "AK", "SK").has_value());
  EXPECT_EQ(Read(),
            "[ sync . credentials . 's3.backup' ] # mine\nsecret_key = \"SK\"\naccess_key = \"AK\"\n\n"
            "[sync.credentials.\"s3.backup\".extra]\nx = \"1\"\n\n[sync.credentials.s3]\nkey = \"k\"\n");
  // The bare id "s3" and the sub-table are tables of their own.
  ASSERT_TRUE(RemoveSyncCredential(root_, "s3.backup").has_value());
  EXPECT_EQ(Read(), "[sync.credentials.\"s3.backup\".extra]\nx = \"1\"\n\n[sync.credentials.s3]\nkey = \"k\"\n");

  // A quoted spelling of a bare id names the bare table.
  Write("[sync.listeners.\"inbox\"]\nkey = \"a\"\n");
  ASSERT_TRUE(SetSyncListenerKey(root_, "inbox", "b").has_value());
  EXPECT_EQ(Read(), "[sync.listeners.\"inbox\"]\nkey = \"b\"\n");
}

TEST(TableNameTest, QuotedKeys) {
  struct Case {
    std::string line, name;
  } cases[] = {
      {"[a.\"b#c\"] # note", "a.\"b#c\""},
      {"[a.'b#c']", "a.'b#c'"},
      {"[a.\"b\\\"#\"]", "a.\"b\\\"#\""},
      {"[a] # [b]", "a"},
      {"# [a]", ""},
      {"[[a.\"b\"]]", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::tableName(c.line), c.name) << c.line;

  EXPECT_TRUE(internal::sameTable("a . \"b.c\"", "a.'b.c'"));
  EXPECT_TRUE(internal::sameTable("\"a\".b", "a.b"));
  EXPECT_TRUE(internal::sameTable("a.\"\\u00eb\"", "a.\"ë\""));
  EXPECT_FALSE(internal::sameTable("a.\"b.c\"", "a.b.c"));
  EXPECT_FALSE(internal::sameTable("a.\"b", "a.b"));
}

TEST_F(WriterTest, RemoveTableWithoutFileWritesNothing) {
  ASSERT_TRUE(base::RemoveAll(root_ + "/.zevarizov").has_value());
  EXPECT_TRUE(RemoveTable(root_, "a").has_value());
  EXPECT_FALSE(base::Exists(root_ + "/.zevarizov"));
}

TEST_F(WriterTest, EnsureMaps) {
  ASSERT_TRUE(EnsureMaps(root_).has_value());
  EXPECT_FALSE(base::Exists(root_ + "/.zevarizov/config.toml"));

  const std::string has = "[maps]\nsource = \"https://mine/x.pmtiles\"\n";
  Write(has);
  ASSERT_TRUE(EnsureMaps(root_).has_value());
  EXPECT_EQ(Read(), has);

  Write("[maps]\n# source = \"old\"\nmode = \"live\"\n[[maps.packs]]\nname = \"w\"\n");
  ASSERT_TRUE(EnsureMaps(root_).has_value());
  EXPECT_EQ(Read(), "[maps]\nsource = \"" + std::string(kDefaultMapSource) +
                        "\"\n# source = \"old\"\nmode = \"live\"\n[[maps.packs]]\nname = \"w\"\n");

  Write("[project]\nname = \"p\"\n");
  ASSERT_TRUE(EnsureMaps(root_).has_value());
  EXPECT_EQ(Read(), "[project]\nname = \"p\"\n\n[maps]\nsource = \"" + std::string(kDefaultMapSource) + "\"\n");
}

TEST(HasTableKeyTest, Cases) {
  EXPECT_TRUE(internal::hasTableKey("[maps]\nmode = 1\n[[maps.packs]]\nsource = 1\n", "maps", "source"));
  EXPECT_FALSE(internal::hasTableKey("[maps]\nmode = 1\n[other]\nsource = 1\n", "maps", "source"));
  EXPECT_FALSE(internal::hasTableKey("source = 1\n", "maps", "source"));
}

TEST_F(WriterTest, LockExcludesOtherOpenFiles) {
  const std::string lock_path = root_ + "/.zevarizov/config.lock";
  {
    auto lock = ConfigLock::Acquire(root_, true);
    ASSERT_TRUE(lock.has_value()) << lock.error().Message();
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(fd);
  }
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

// Writers in different processes serialise: every key of every process survives.
TEST_F(WriterTest, ConcurrentProcessesKeepEveryPatch) {
  Write("[project]\nname = \"p\"\n");
  constexpr int kProcs = 4, kKeys = 6;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int k = 0; k < kKeys; ++k)
        ok = ok && SetString(root_, "t" + std::to_string(p), "k" + std::to_string(k), "v").has_value();
      ::_exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> lines = internal::splitLines(Read());
  for (int p = 0; p < kProcs; ++p)
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[t" + std::to_string(p) + "]"), 1);
  for (int k = 0; k < kKeys; ++k)
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "k" + std::to_string(k) + " = \"v\""), kProcs);
  auto cfg = Load(root_);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
}

}  // namespace
}  // namespace zar::config
