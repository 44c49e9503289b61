// The sync command in process: the frame's word checks before the project lookup, the
// parsers of `remote add` (with the secrets from standard input and the environment),
// `bind` and the listener words, and a folder remote added, bound, pushed, pulled and
// reported on a real project, without a secret ever reaching the output.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "cli/commands/sync.h"
#include "../support/shell.h"
#include "content_util.h"

namespace zar::cli {
namespace {

using testing::ContentProjectTest;
using testing::Exec;
using testing::Ran;
using Words = std::vector<std::string>;

const std::string kAddUsage =
    "usage: zar sync remote add --name NAME --endpoint URL [--provider s3|ftp|sftp|webdav|http-folder|folder] "
    "[--bucket BUCKET] [--region REGION] [--public-base URL] [--path-style] [--access-key KEY] [--secret-key KEY] "
    "[--username USER] [--password PASS] [--auth password|key|agent] [--identity-file PATH] "
    "[--key-passphrase PASS]";

// "zar ARGS..." with standard input fed from text.
Ran execWithInput(Words args, const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  std::ostringstream out, err;
  args.insert(args.begin(), "zar");
  int code = run(out, err, args, fds[0]);
  ::close(fds[0]);
  return {code, out.str(), err.str()};
}

TEST(SyncWordsTest, FrameChecksNeedNoProject) {
  testing::TempDir dir;
  testing::Chdir in(dir.Path());
  Ran bare = Exec({"sync", "--json"});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.err, "zar: usage: zar sync remotes|remote|listeners|listener|bind|unbind|push|pull|status\n");
  Ran unknown = Exec({"sync", "frob"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err, "zar: unknown sync command \"frob\"\n");
  Ran remotes = Exec({"sync", "remotes", "x"});
  EXPECT_EQ(remotes.code, 1);
  EXPECT_EQ(remotes.err, "zar: no project found (run zar init)\n");
}

TEST(SyncWordsTest, RemoteAddParser) {
  struct Case {
    Words words;
    std::string err;  // empty: parsed
  };
  const Case cases[] = {
      {{"--name", "n", "--endpoint", "https://s3.test"}, kAddUsage},
      {{"--name", "n", "--endpoint", "https://s3.test", "--bucket"}, kAddUsage},
      {{"--name", "n", "--endpoint", "https://s3.test", "--bucket", "b", "extra"}, kAddUsage},
      {{"--name", "n", "--endpoint", "e", "--provider", "dav"}, "invalid sync provider"},
      {{"--name", "n", "--endpoint", "e", "--provider", "ftp", "--username", "u", "--password", "p", "--auth",
        "password"},
       kAddUsage},
      {{"--name", "n", "--endpoint", "https://s3.test", "--bucket", "b", "--identity-file="}, kAddUsage},
      {{"--name", "n", "--endpoint", "h", "--provider", "sftp", "--username", "u", "--auth", "key",
        "--identity-file", "id_ed25519"},
       kAddUsage},
      {{"--name", "n", "--endpoint", "h", "--provider", "sftp", "--username", "u"}, kAddUsage},
      {{"--name", "n", "--endpoint", "h", "--provider", "sftp", "--username", "u", "--auth", "otp"}, kAddUsage},
      {{"--name", "n", "--endpoint", "h", "--provider", "http-folder", "--password", "p"}, kAddUsage},
      {{"--name", "n", "--endpoint", "h", "--provider", "webdav", "--username", "u"}, kAddUsage},
      {{"--name", "n", "--endpoint", "https://s3.test", "--bucket", "b", "--path-style=true"}, kAddUsage},
      {{"--name", " ", "--endpoint", "https://s3.test", "--bucket", "b"}, ""},
  };
  for (const Case& c : cases) {
    auto in = parseSyncRemoteAdd(c.words);
    if (c.err.empty()) {
      EXPECT_TRUE(in.has_value()) << base::JoinStrings(c.words, " ");
    } else {
      ASSERT_FALSE(in.has_value()) << base::JoinStrings(c.words, " ");
      EXPECT_EQ(in.error().Message(), c.err) << base::JoinStrings(c.words, " ");
    }
  }

  auto hf = parseSyncRemoteAdd(Words{"--name", "n", "--endpoint", "h", "--provider", "HTTPFolder"});
  ASSERT_TRUE(hf.has_value());
  EXPECT_EQ(hf->Provider, "http-folder");
  auto agent = parseSyncRemoteAdd(Words{"--name", "n", "--endpoint", "h", "--provider", "sftp", "--username=u",
                                        "--auth", " Agent "});
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(agent->AuthMode, "agent");
  auto key = parseSyncRemoteAdd(Words{"--name", "n", "--endpoint", "h", "--provider", "sftp", "--username", "u",
                                      "--auth", "key", "--identity-file", "  /home/u/.ssh/id_ed25519 "});
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->IdentityFile, "/home/u/.ssh/id_ed25519");
  auto last = parseSyncRemoteAdd(Words{"--name", "a", "--name", "b", "--endpoint", "e", "--bucket", "x", "--path-style"});
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Name, "b");
  EXPECT_EQ(last->Provider, "s3");
  EXPECT_TRUE(last->PathStyle);
}

TEST(SyncWordsTest, SecretsFromStandardInputAndTheEnvironment) {
  std::map<std::string, std::string> env = {{"ZAR_SYNC_PASSWORD", "env-pw"}, {"ZAR_SYNC_SECRET_KEY", "env-sk"},
                                            {"ZAR_SYNC_KEY_PASSPHRASE", "env-kp"}};
  int reads = 0;
  SyncSecretSources src;
  src.stdinLine = [&]() -> Result<std::string> {
    ++reads;
    return std::string("stdin-pw");
  };
  src.env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const Words sftp = {"--name", "n", "--endpoint", "h", "--provider", "sftp", "--username", "u"};
  auto with = [&](Words extra) {
    Words w = sftp;
    w.insert(w.end(), extra.begin(), extra.end());
    return parseSyncRemoteAdd(w, src);
  };
  // Standard input satisfies the password mode; a value on the command line wins.
  auto piped = with({"--password-stdin"});
  ASSERT_TRUE(piped.has_value()) << piped.error().Message();
  EXPECT_EQ(piped->Password, "stdin-pw");
  EXPECT_EQ(piped->KeyPassphrase, "env-kp");
  auto flag = with({"--password=cli-pw", "--password-stdin"});
  ASSERT_TRUE(flag.has_value());
  EXPECT_EQ(flag->Password, "cli-pw");
  auto from_env = with({});
  ASSERT_TRUE(from_env.has_value());
  EXPECT_EQ(from_env->Password, "env-pw");
  EXPECT_EQ(with({"--password-stdin", "--key-passphrase-stdin"}).error().Message(), kAddUsage);
  EXPECT_EQ(with({"--password-stdin=x"}).error().Message(), kAddUsage);
  // Only the remotes that use a secret take it from the environment.
  auto s3 = parseSyncRemoteAdd(Words{"--name", "n", "--endpoint", "e", "--bucket", "b"}, src);
  ASSERT_TRUE(s3.has_value());
  EXPECT_EQ(s3->SecretKey, "env-sk");
  EXPECT_EQ(s3->Password, "");
  EXPECT_EQ(s3->KeyPassphrase, "");
  auto hf = parseSyncRemoteAdd(Words{"--name", "n", "--endpoint", "h", "--provider", "http-folder"}, src);
  ASSERT_TRUE(hf.has_value()) << hf.error().Message();
  EXPECT_EQ(hf->Password, "");
  // The passphrase read from standard input is SFTP's alone.
  EXPECT_EQ(parseSyncRemoteAdd(Words{"--name", "n", "--endpoint", "e", "--bucket", "b", "--key-passphrase-stdin"},
                               src)
                .error()
                .Message(),
            kAddUsage);
}

TEST(SyncWordsTest, BindAndListenerParsers) {
  auto b = parseSyncBind(Words{"r1", "--prefix", "-site", "docs"});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Remote, "r1");
  EXPECT_EQ(b->Path, "docs");
  EXPECT_EQ(b->Prefix, "-site");
  EXPECT_EQ(parseSyncBind(Words{"r1", "docs", "--prefix=x"}).value().Prefix, "x");
  const std::string bind_usage = "usage: zar sync bind REMOTE PATH [--prefix PREFIX]";
  for (const Words& w : {Words{"r1", "-", "docs"}, Words{"r1"}, Words{"r1", "a", "b"}, Words{"r1", "a", "--prefix"},
                         Words{"r1", "a", "--other"}}) {
    EXPECT_EQ(parseSyncBind(w).error().Message(), bind_usage) << base::JoinStrings(w, " ");
  }
  EXPECT_EQ(parseSyncBind(Words{"r1", ""}).value().Path, "");

  auto l = parseSyncListenerAdd(Words{"--name", "n", "--path=docs", "--prefix", "p"});
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->Path, "docs");
  const std::string listener_usage = "usage: zar sync listener add --name NAME --path PATH [--prefix PREFIX]";
  for (const Words& w : {Words{"--name", "n"}, Words{"--name", "n", "--path", "d", "--disabled"},
                         Words{"--name", "n", "--path"}}) {
    EXPECT_EQ(parseSyncListenerAdd(w).error().Message(), listener_usage) << base::JoinStrings(w, " ");
  }
  EXPECT_EQ(parseSyncListenerID(Words{}).error().Message(), "usage: zar sync listener rotate|rm ID");
  EXPECT_EQ(parseSyncListenerID(Words{"a", "b"}).error().Message(), "usage: zar sync listener rotate|rm ID");
}

class SyncCommandTest : public ContentProjectTest {
 protected:
  // The id a one-line record printed by add or bind starts with.
  static std::string firstWord(const std::string& line) { return line.substr(0, line.find(' ')); }
  std::string addFolderRemote() {
    Ran r = Exec({"sync", "remote", "add", "--provider", "folder", "--name", "disk", "--endpoint", remote_.Path()});
    EXPECT_EQ(r.code, 0) << r.err;
    return firstWord(r.out);
  }
  testing::TempDir remote_;
};

TEST_F(SyncCommandTest, FolderRemoteEndToEndAndStatus) {
  Ran empty = Exec({"sync", "status"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "");
  Ran empty_json = Exec({"sync", "status", "--json"});
  EXPECT_EQ(empty_json.out, "{\n  \"remotes\": [],\n  \"bindings\": [],\n  \"objects\": []\n}\n");
  Ran moved = Exec({"sync", "remote", "add", "--region", "--json", "--endpoint", "x", "--name", "n"});
  EXPECT_EQ(moved.code, 2);
  EXPECT_EQ(moved.err, "zar: " + kAddUsage + "\n");

  testing::WriteFile(Path("docs/a.txt"), "alpha");
  testing::WriteFile(Path("docs/b.txt"), "beta!");
  const std::string id = addFolderRemote();
  Ran bound = Exec({"sync", "bind", id, "docs"});
  ASSERT_EQ(bound.code, 0) << bound.err;
  const std::string bid = firstWord(bound.out);
  EXPECT_EQ(bound.out, bid + "  folder  @home/docs  \n");

  // A nested project's own folder is never sent, and the summary says so once.
  testing::WriteFile(Path("docs/sub/.zevarizov/config.toml"), "[server]\n");
  EXPECT_EQ(Exec({"sync", "push", bid}).out, "uploaded 2  skipped 0\npassed over project folders: docs/sub/.zevarizov\n");
  ASSERT_TRUE(base::RemoveAll(Path("docs/sub")));
  EXPECT_EQ(Exec({"sync", "push", bid}).out, "uploaded 0  skipped 2\n");
  EXPECT_EQ(Exec({"sync", "pull", bid}).out, "downloaded 0  skipped 2\n");
  // A local edit the pull replaces is kept first, and named.
  testing::WriteFile(Path("docs/a.txt"), "alpha, edited");
  Ran kept = Exec({"sync", "pull", bid});
  ASSERT_EQ(kept.code, 0) << kept.err;
  EXPECT_EQ(kept.out.rfind("downloaded 1  skipped 1\nkept the local version of docs/a.txt as trash item ", 0), 0u)
      << kept.out;
  EXPECT_EQ(testing::ReadFile(Path("docs/a.txt")), "alpha");
  Ran status = Exec({"sync", "status"});
  ASSERT_EQ(status.code, 0) << status.err;
  auto lines = base::Split(status.out, "\n");
  ASSERT_GE(lines.size(), 4u) << status.out;
  EXPECT_EQ(lines[0].substr(0, 8 + id.size()), "remote  " + id);
  EXPECT_EQ(lines[1], "bind  " + bid + "  folder  @home/docs  ");
  EXPECT_EQ(lines[2], "object  docs/a.txt  a.txt  5 B");
  EXPECT_EQ(lines[3], "object  docs/b.txt  b.txt  5 B");
  Ran unknown = Exec({"sync", "status", "nope"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "zar: sync binding not found\n");
  EXPECT_EQ(Exec({"sync", "status", "a", "b"}).code, 2);
  EXPECT_EQ(Exec({"sync", "push"}).err, "zar: usage: zar sync push ID [--json]\n");

  for (const Words& w : {Words{"sync", "remote", "test", id}, Words{"sync", "remote", "test", id, "--json"}}) {
    Ran r = Exec(w);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
  Ran test_unknown = Exec({"sync", "remote", "test", "nope"});
  EXPECT_EQ(test_unknown.code, 1);
  EXPECT_EQ(test_unknown.err, "zar: remote not found\n");
  Ran unbind = Exec({"sync", "unbind", bid, "--json"});
  EXPECT_EQ(unbind.code, 0) << unbind.err;
  EXPECT_EQ(unbind.out, "");
  Ran rm = Exec({"sync", "remote", "rm", id});
  EXPECT_EQ(rm.code, 0) << rm.err;
  EXPECT_EQ(rm.out, "");
  EXPECT_EQ(Exec({"sync", "remotes", "--json"}).out, "[]\n");
}

// A pull leaves the index as it left the folder: what it wrote is found without a scan.
TEST_F(SyncCommandTest, PulledFilesAreSearchableWithoutAScan) {
  testing::WriteFile(Path("docs/a.txt"), "alpha");
  const std::string id = addFolderRemote();
  const std::string bid = firstWord(Exec({"sync", "bind", id, "docs"}).out);
  ASSERT_EQ(Exec({"sync", "push", bid}).code, 0);
  ASSERT_EQ(Exec({"scan"}).code, 0);
  std::string pushed;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(remote_.Path())) {
    if (entry.path().filename() == "a.txt") pushed = entry.path().string();
  }
  ASSERT_FALSE(pushed.empty());
  testing::WriteFile(base::Join(base::Dir(pushed), "new.txt"), "quokkazebra\n");
  Ran pulled = Exec({"sync", "pull", bid});
  ASSERT_EQ(pulled.code, 0) << pulled.err;
  EXPECT_EQ(pulled.out, "downloaded 1  skipped 1\n");
  Ran found = Exec({"search", "quokkazebra"});
  EXPECT_NE(found.out.find("docs/new.txt"), std::string::npos) << found.out << found.err;
}

TEST_F(SyncCommandTest, BindAndRemoteRefusals) {
  const std::string id = addFolderRemote();
  testing::WriteFile(Path("docs/a.txt"), "a");
  struct Case {
    Words words;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"sync", "bind", id, "@home"}, 1, "zar: the project root itself cannot be changed\n"},
      {{"sync", "bind", id, "docs/missing.txt"}, 1, "zar: file not found\n"},
      {{"sync", "bind", id}, 2, "zar: usage: zar sync bind REMOTE PATH [--prefix PREFIX]\n"},
      {{"sync", "remote", "add", "--name", "n", "--endpoint", "e", "--provider", "dav"}, 2,
       "zar: invalid sync provider\n"},
      {{"sync", "remote", "add", "--name", " ", "--endpoint", "https://s3.test", "--bucket", "b"}, 1,
       "zar: invalid remote name\n"},
      {{"sync", "remote"}, 2, "zar: usage: zar sync remote add|rm|test\n"},
      {{"sync", "remote", "frob"}, 2, "zar: unknown sync remote command \"frob\"\n"},
      {{"sync", "listener"}, 2, "zar: usage: zar sync listener add|rotate|rm\n"},
      {{"sync", "listener", "add", "--name", "n", "--path", "docs", "--enabled=false"}, 2,
       "zar: usage: zar sync listener add --name NAME --path PATH [--prefix PREFIX]\n"},
      {{"sync", "listeners", "x"}, 2, "zar: usage: zar sync listeners [--json]\n"},
  };
  for (const Case& c : cases) {
    Ran r = Exec(c.words);
    EXPECT_EQ(r.code, c.code) << base::JoinStrings(c.words, " ");
    EXPECT_EQ(r.err, c.err) << base::JoinStrings(c.words, " ");
  }
  Ran dash = Exec({"sync", "bind", id, "docs", "--prefix", "-p", "--json"});
  ASSERT_EQ(dash.code, 0) << dash.err;
  EXPECT_NE(dash.out.find("\"prefix\": \"-p\""), std::string::npos) << dash.out;
}

TEST_F(SyncCommandTest, ListenerWords) {
  testing::WriteFile(Path("docs/a.txt"), "a");
  const std::string config_path = Path(".zevarizov/config.toml");
  Ran added = Exec({"sync", "listener", "add", "--name", " team ", "--path", "docs", "--prefix", "\\team\\"});
  ASSERT_EQ(added.code, 0) << added.err;
  const std::string id = firstWord(added.out);
  EXPECT_EQ(added.out, id + "  team  @home/docs  team  on\n");
  EXPECT_EQ(Exec({"sync", "listeners"}).out, added.out);
  const std::string key_line = "[sync.listeners." + id + "]\nkey = \"";
  auto key = [&] {
    const std::string config = testing::ReadFile(config_path);
    const size_t at = config.find(key_line);
    return at == std::string::npos ? std::string() : config.substr(at + key_line.size(), 43);
  };
  const std::string first = key();
  ASSERT_EQ(first.size(), 43u);

  Ran rotated = Exec({"sync", "listener", "rotate", id, "--json"});
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  EXPECT_NE(rotated.out.find("\"id\": \"" + id + "\""), std::string::npos) << rotated.out;
  const std::string second = key();
  EXPECT_EQ(second.size(), 43u);
  EXPECT_NE(second, first);
  const std::string printed = added.out + rotated.out + Exec({"sync", "listeners", "--json"}).out;
  EXPECT_EQ(printed.find(first), std::string::npos);
  EXPECT_EQ(printed.find(second), std::string::npos);

  struct Case {
    Words words;
    std::string err;
  };
  const Case refused[] = {
      {{"sync", "listener", "add", "--name", "n", "--path", "@home"}, "zar: the project root itself cannot be changed\n"},
      {{"sync", "listener", "add", "--name", "n", "--path", ".zevarizov/x"}, "zar: path is reserved by zar\n"},
      {{"sync", "listener", "add", "--name", "n", "--path", "../x"}, "zar: path escapes project root\n"},
      {{"sync", "listener", "add", "--name", "n", "--path", "missing"}, "zar: file not found\n"},
      {{"sync", "listener", "add", "--name", " ", "--path", "docs"}, "zar: invalid remote name\n"},
      {{"sync", "listener", "rotate", "0123456789abcdef"}, "zar: sync listener not found\n"},
  };
  for (const Case& c : refused) {
    Ran r = Exec(c.words);
    EXPECT_EQ(r.code, 1) << base::JoinStrings(c.words, " ");
    EXPECT_EQ(r.err, c.err) << base::JoinStrings(c.words, " ");
  }

  Ran removed = Exec({"sync", "listener", "rm", id});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(Exec({"sync", "listeners"}).out, "");
  EXPECT_EQ(testing::ReadFile(config_path).find("sync.listeners." + id), std::string::npos);
  Ran again = Exec({"sync", "listener", "rm", id});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "zar: sync listener not found\n");
}

TEST_F(SyncCommandTest, NoSecretIsPrinted) {
  std::string out;
  for (bool json : {false, true}) {
    Words s3 = {"sync", "remote", "add", "--name", "s3", "--endpoint", "https://s3.test", "--bucket", "b",
                "--access-key", "AKIDSECRET", "--secret-key", "SECRETKEY1"};
    Words sftp = {"sync", "remote", "add", "--name", "k", "--endpoint", "h.test", "--provider", "sftp",
                  "--username", "u", "--auth", "key", "--identity-file", "/keys/id", "--key-passphrase", "PASSPHRASE1"};
    Words ftp = {"sync", "remote", "add", "--name", "f", "--endpoint", "ftp.test", "--provider", "ftp",
                 "--username", "u", "--password", "FTPPASSWORD"};
    for (Words w : {s3, sftp, ftp}) {
      if (json) w.push_back("--json");
      Ran r = Exec(w);
      EXPECT_EQ(r.code, 0) << r.err;
      out += r.out + r.err;
    }
  }
  Ran piped = execWithInput({"sync", "remote", "add", "--name", "p", "--endpoint", "h.test", "--provider", "sftp",
                             "--username", "u", "--password-stdin"},
                            "PIPEDPASSWORD\r\n");
  EXPECT_EQ(piped.code, 0) << piped.err;
  out += piped.out + Exec({"sync", "remotes", "--json"}).out + Exec({"sync", "status", "--json"}).out;
  out += Exec({"sync", "remote", "add", "--name", "hf", "--endpoint", "https://peer.test", "--provider",
               "http-folder", "--json"})
             .out;
  const std::string dump = zar::testing::ShellOutput("sqlite3 '" + Path(".zevarizov/db/sync.sqlite") + "' .dump");
  EXPECT_NE(dump.find("CREATE TABLE"), std::string::npos);
  const std::string config = testing::ReadFile(Path(".zevarizov/config.toml"));
  EXPECT_NE(config.find("password = \"PIPEDPASSWORD\""), std::string::npos) << config;
  for (const char* secret : {"AKIDSECRET", "SECRETKEY1", "PASSPHRASE1", "FTPPASSWORD", "PIPEDPASSWORD"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
    EXPECT_NE(config.find(secret), std::string::npos) << secret;
  }
  const size_t key_at = config.find("\nkey = \"");
  ASSERT_NE(key_at, std::string::npos);
  const std::string key = config.substr(key_at + 8, 43);
  EXPECT_EQ(out.find(key), std::string::npos);
}

}  // namespace
}  // namespace zar::cli
