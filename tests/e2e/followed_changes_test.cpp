// A served project changed by a second process: each change the command line (or an
// editor) makes to the project's files is what the next request to the running server
// answers by, without a restart: accounts, sync listeners and remotes, plugins, the
// feature switches, and `serve stop` from another copy of the program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "base/json.h"
#include "served.h"
#include "vectors/store.h"

namespace zar::e2e {
namespace {

// Answers every call with an empty object: enough for a release that is listed and run.
constexpr std::string_view kGuestWAT = R"((module
  (import "zar_plugin_v1" "output_set" (func $output_set (param i32 i32) (result i32)))
  (memory (export "memory") 2)
  (data (i32.const 16) "{\"schema\":\"zar.plugin.result/v1\",\"output\":{}}")
  (func (export "zar_abi_version") (result i32) (i32.const 0x10000))
  (func (export "zar_alloc") (param i32) (result i32) (i32.const 65536))
  (func (export "zar_free") (param i32))
  (func (export "zar_invoke") (param i32 i32 i32 i32) (result i32)
    (drop (call $output_set (i32.const 16) (i32.const 45)))
    (i32.const 0)))
)";

constexpr std::string_view kManifest = R"(schema = "zar.plugin/v1"
id = "demo.followed"
name = "Followed"
version = "1.0.0"
icon = "icon.svg"
tagline = "A package"
description = "A package."

[publisher]
name = "Demo"

[license]
expression = "MIT"
files = ["LICENSE"]

[compatibility]
zar = ">=1.0"

[runtime]
abi = "zar:plugin/v1.0"
module = "plugin.wasm"

[[contributions.actions]]
id = "echo"
entrypoint = "echo"
input_schema = "schemas/in.json"
output_schema = "schemas/out.json"
)";

constexpr std::string_view kBuildScript = R"(#!/bin/sh
set -e
wat2wasm plugin.wat -o plugin.wasm
python3 - <<'PY'
import hashlib, json, zipfile
members = ["zar-plugin.toml", "icon.svg", "LICENSE", "plugin.wasm", "schemas/in.json", "schemas/out.json"]
def entry(p):
    data = open(p, "rb").read()
    return {"path": p, "bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}
inventory = json.dumps({"schema": "zar.plugin.inventory/v1", "members": [entry(p) for p in members]})
with zipfile.ZipFile("followed.vizediraz", "w", zipfile.ZIP_STORED) as z:
    z.write("zar-plugin.toml")
    z.writestr("META-INF/inventory.json", inventory)
    for p in members[1:]:
        z.write(p)
PY
)";

class FollowedChanges : public ServedProject {
 protected:
  // The command run by the second process; its standard output.
  std::string Zar(std::vector<std::string> args, int want_code = 0) {
    args.insert(args.begin(), kServedZar);
    int code = -1;
    std::string out = Tool(std::move(args), &code);
    EXPECT_EQ(code, want_code) << ToolErr();
    return out;
  }
  // The key config.toml holds for listener id; "" when none.
  std::string ListenerKey(const std::string& id) {
    const std::string text = zar::testing::ReadFile(dir_ / ".zevarizov/config.toml");
    size_t at = text.find("[sync.listeners." + id + "]");
    if (at == std::string::npos) return "";
    at = text.find("key = \"", at);
    if (at == std::string::npos) return "";
    at += 7;
    return text.substr(at, text.find('"', at) - at);
  }
  int ListenerInfo(const std::string& id, const std::string& key) {
    return Get("/sync/dumb/v1/" + id + "?op=info", {{"X-Zar-Sync-Key", key}}).status;
  }
  // A second project whose HTTP folder remote is the served listener id; its id.
  std::string AddPeer(const std::string& listener) {
    EXPECT_EQ(RunIn(peer_, {"init"}).code, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/sync/dumb/v1/" + listener;
    int code = -1;
    const std::string out = Tool({kServedZar, "sync", "remote", "add", "--provider", "http-folder", "--name", "peer",
                                  "--endpoint", url, "--json"},
                                 &code, peer_.Path());
    EXPECT_EQ(code, 0) << ToolErr();
    auto doc = json::Parse(out);
    return doc && doc->Get("id") ? doc->Get("id")->AsString() : "";
  }
  // Sets the key the peer's remote rid sends.
  void SetPeerKey(const std::string& rid, const std::string& key) {
    const std::string cfg = peer_ / ".zevarizov/config.toml";
    std::string toml = zar::testing::ReadFile(cfg);
    size_t at = toml.find("[sync.credentials." + rid + "]");
    ASSERT_NE(at, std::string::npos) << toml;
    at = toml.find("key = \"", at);
    ASSERT_NE(at, std::string::npos) << toml;
    toml.replace(at, toml.find('\n', at) - at, "key = \"" + key + "\"");
    zar::testing::WriteFile(cfg, toml);
  }
  // The peer's own client of the protocol asking the listener: its exit code.
  int PeerTest(const std::string& rid) { return RunIn(peer_, {"sync", "remote", "test", rid}).code; }
  // The package built from its sources the way an author's script builds it.
  std::string Package() {
    const std::filesystem::path src = dir_ / std::string_view("pkg");
    zar::testing::WriteFile(src / "plugin.wat", std::string(kGuestWAT));
    zar::testing::WriteFile(src / "zar-plugin.toml", std::string(kManifest));
    zar::testing::WriteFile(src / "icon.svg",
                            R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M2 2h20v20H2z"/></svg>)");
    zar::testing::WriteFile(src / "LICENSE", "MIT License\n");
    zar::testing::WriteFile(src / "schemas/in.json", R"({"type":"object"})");
    zar::testing::WriteFile(src / "schemas/out.json", R"({"type":"object"})");
    zar::testing::WriteFile(src / "build.sh", std::string(kBuildScript));
    EXPECT_EQ(::chmod((src / "build.sh").c_str(), 0755), 0);
    int code = -1;
    Tool({(src / "build.sh").string()}, &code, src.string());
    EXPECT_EQ(code, 0) << ToolErr();
    return (src / "followed.vizediraz").string();
  }
  // The served plugin list: its etag and the state of demo.followed ("" when unlisted).
  std::pair<std::string, std::string> ServedPlugin() {
    Reply r = Get("/api/v1/plugins");
    auto doc = json::Parse(r.body);
    if (r.status != 200 || !doc) return {"<" + std::to_string(r.status) + ">", r.body};
    std::string state;
    if (const json::Value* list = doc->Get("plugins"); list && list->IsArray()) {
      for (const json::Value& p : list->Elements()) {
        const json::Value* id = p.Get("id");
        const json::Value* s = p.Get("durable_state");
        if (id && id->IsString() && id->AsString() == "demo.followed") state = s && s->IsString() ? s->AsString() : "?";
      }
    }
    const json::Value* etag = doc->Get("etag");
    return {etag && etag->IsString() ? etag->AsString() : "", state};
  }
  // The answer of the sqlite3 shell to sql over the vector index docs.
  std::string IndexQuery(const std::string& sql) {
    const std::string db = vectors::FilePath(dir_.Path(), "docs");
    std::string out;
    // The server may hold the index's write lock for a moment: the shell waits for it.
    if (FILE* p = ::popen(("sqlite3 -cmd '.timeout 30000' '" + db + "' \"" + sql + "\" 2>&1").c_str(), "r")) {
      char buf[512];
      while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  // Polls until the index answers sql with want (or two minutes pass).
  bool IndexAnswers(const std::string& sql, const std::string& want) {
    using namespace std::chrono_literals;
    for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
      if (IndexQuery(sql) == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return IndexQuery(sql) == want;
  }
  // A vector index over docs, which a server's start builds.
  void CreateDocsIndex() {
    zar::testing::WriteFile(dir_ / "docs/a.txt", "apples and pears\n");
    vectors::Meta index;
    index.ID = "docs";
    index.Name = "docs";
    index.RootRel = "docs";
    index.Model = "potion-base-8M";
    index.Dim = 256;
    auto created = vectors::Store::Create(dir_.Path(), index);
    ASSERT_TRUE(created) << created.error().Message();
    ASSERT_TRUE((*created)->Close());
  }
  static constexpr std::string_view kHasZebra = "select count(*) from sources where path like '%zebra.txt'";
  // The registry's own etag on disk.
  std::string RegistryETag() {
    auto doc = json::Parse(zar::testing::ReadFile(dir_ / ".zevarizov/plugins/registry.json"));
    const json::Value* etag = doc ? doc->Get("etag") : nullptr;
    return etag && etag->IsString() ? etag->AsString() : "";
  }

  zar::testing::TempDir remote_{"zar-followed-remote-"};
  zar::testing::TempDir peer_{"zar-followed-peer-"};
};

TEST_F(FollowedChanges, TheNextRequestAnswersByWhatAnotherProcessChanged) {
  zar::testing::WriteFile(dir_ / "shared/a.txt", "shared\n");
  zar::testing::WriteFile(dir_ / "password.txt", "correct horse battery");
  const std::string pkg = Package();
  CreateDocsIndex();
  Serve();
  ASSERT_EQ(Get("/api/v1/files").status, 200);
  ASSERT_TRUE(IndexAnswers("select built_at is not null from meta", "1\n"));

  std::string listener, old_key, digest, peer;
  struct Step {
    std::string name;
    std::function<void()> change;
    std::function<void()> check;
  };
  const std::vector<Step> steps = {
      {"an account with a password turns sign-in on",
       [&] {
         Ran added = RunIn(dir_, {"user", "add", "admin", "--admin", "--password-stdin"}, dir_ / "password.txt");
         EXPECT_EQ(added.code, 0) << added.err;
       },
       [&] {
         Reply r = Get("/api/v1/files");
         EXPECT_EQ(r.status, 401);
         EXPECT_EQ(r.body, "unauthorized: sign in\n");
         EXPECT_EQ(Get("/healthz").body, "{\"ok\":true,\"auth\":true}\n");
       }},
      {"removing the last account turns it off again", [&] { Zar({"user", "rm", "admin"}); },
       [&] { EXPECT_EQ(Get("/api/v1/files").status, 200); }},
      {"a new listener's key is taken",
       [&] {
         auto doc = json::Parse(Zar({"sync", "listener", "add", "--name", "l", "--path", "shared", "--json"}));
         ASSERT_TRUE(doc && doc->Get("id"));
         listener = doc->Get("id")->AsString();
         old_key = ListenerKey(listener);
       },
       [&] {
         EXPECT_EQ(ListenerInfo(listener, old_key), 200);
         peer = AddPeer(listener);
         SetPeerKey(peer, old_key);
         EXPECT_EQ(PeerTest(peer), 0);
       }},
      {"a rotated key is refused and the new one taken", [&] { Zar({"sync", "listener", "rotate", listener}); },
       [&] {
         EXPECT_EQ(ListenerInfo(listener, old_key), 401);
         EXPECT_NE(PeerTest(peer), 0);
         EXPECT_EQ(ListenerInfo(listener, ListenerKey(listener)), 200);
         old_key = ListenerKey(listener);
         SetPeerKey(peer, old_key);
         EXPECT_EQ(PeerTest(peer), 0);
       }},
      {"a removed listener is gone", [&] { Zar({"sync", "listener", "rm", listener}); },
       [&] {
         EXPECT_EQ(ListenerInfo(listener, old_key), 404);
         EXPECT_NE(PeerTest(peer), 0);
       }},
      {"a new remote is listed",
       [&] {
         Zar({"sync", "remote", "add", "--name", "elsewhere", "--provider", "folder", "--endpoint",
              remote_.Path()});
       },
       [&] { EXPECT_NE(Get("/api/v1/sync/remotes").body.find("\"elsewhere\""), std::string::npos); }},
      {"a feature switched off in config.toml", [&] { SetConfigValue("features", "tags", "false"); },
       [&] { EXPECT_EQ(Get("/api/v1/tags").status, 404); }},
      {"an installed plugin is listed under the registry's etag", [&] { Zar({"plugin", "install", pkg}); },
       [&] {
         auto [etag, state] = ServedPlugin();
         EXPECT_EQ(state, "installed-disabled");
         EXPECT_EQ(etag, RegistryETag());
       }},
      {"an enabled plugin is offered",
       [&] {
         auto doc = json::Parse(Zar({"plugin", "--json", "status", "demo.followed"}));
         ASSERT_TRUE(doc && doc->Get("content_digest"));
         digest = doc->Get("content_digest")->AsString();
         Zar({"plugin", "approve", "demo.followed", "--digest", digest});
         Zar({"plugin", "enable", "demo.followed", "--digest", digest});
       },
       [&] {
         EXPECT_EQ(ServedPlugin().second, "enabled");
         Reply run = Post("/api/v1/plugins/demo.followed/actions/echo", "{}", {{"Content-Type", "application/json"}});
         EXPECT_EQ(run.status, 200) << run.body;
       }},
      {"a disabled plugin no longer runs", [&] { Zar({"plugin", "disable", "demo.followed"}); },
       [&] {
         EXPECT_EQ(ServedPlugin().second, "installed-disabled");
         Reply run = Post("/api/v1/plugins/demo.followed/actions/echo", "{}", {{"Content-Type", "application/json"}});
         EXPECT_NE(run.status, 200) << run.body;
       }},
      {"a quarantined plugin is shown so",
       [&] { Zar({"plugin", "quarantine", "demo.followed", "--digest", digest, "--reason", "bad"}); },
       [&] {
         auto [etag, state] = ServedPlugin();
         EXPECT_EQ(state, "quarantined");
         EXPECT_EQ(etag, RegistryETag());
       }},
      {"a file scanned by the command line reaches the index covering it",
       [&] {
         EXPECT_EQ(IndexQuery(std::string(kHasZebra)), "0\n");
         zar::testing::WriteFile(dir_ / "docs/zebra.txt", "a zebra in the savanna\n");
         Zar({"scan"});
       },
       [&] { EXPECT_TRUE(IndexAnswers(std::string(kHasZebra), "1\n")) << IndexQuery("select path from sources"); }},
      {"serve stop from another copy of the program",
       [&] {
         std::filesystem::copy_file(kServedZar, dir_ / "zar-copy");
         Tool({dir_ / "zar-copy", "serve", "stop"});
         EXPECT_NE(ToolErr().find("Stopped."), std::string::npos) << ToolErr();
       },
       [&] {
         EXPECT_EQ(Get("/healthz").status, 0);
         EXPECT_FALSE(std::filesystem::exists(dir_ / ".zevarizov/serve.pid"));
         port_ = 0;
       }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    s.check();
  }
}

// A scan while no server runs leaves the pending marker, and the next start takes it up.
TEST_F(FollowedChanges, AScanWithoutAServerReachesTheIndexAtTheNextStart) {
  CreateDocsIndex();
  Serve();
  ASSERT_TRUE(IndexAnswers("select built_at is not null from meta", "1\n"));
  ASSERT_EQ(RunIn(dir_, {"serve", "stop"}).code, 0);
  port_ = 0;
  zar::testing::WriteFile(dir_ / "docs/zebra.txt", "a zebra in the savanna\n");
  Zar({"scan"});
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".zevarizov/vectors/touch-pending"));
  EXPECT_EQ(IndexQuery(std::string(kHasZebra)), "0\n");
  Serve();
  EXPECT_TRUE(IndexAnswers(std::string(kHasZebra), "1\n")) << IndexQuery("select path from sources");
}

// An upgrade in place replaces the program file under a running server: the workers it
// starts afterwards still run its own image.
TEST_F(FollowedChanges, AServerWhoseProgramFileWentStillStartsItsWorkers) {
  const std::string pkg = Package();
  const std::string old_zar = dir_ / "zar-old";
  std::filesystem::copy_file(kServedZar, old_zar);
  port_ = FreePort();
  ASSERT_GT(port_, 0);
  int code = -1;
  Tool({old_zar, "serve", "-d", "--port", std::to_string(port_)}, &code);
  ASSERT_EQ(code, 0) << ToolErr();
  std::filesystem::remove(old_zar);
  Zar({"plugin", "install", pkg});
  auto doc = json::Parse(Zar({"plugin", "--json", "status", "demo.followed"}));
  ASSERT_TRUE(doc && doc->Get("content_digest"));
  const std::string digest = doc->Get("content_digest")->AsString();
  Zar({"plugin", "approve", "demo.followed", "--digest", digest});
  Zar({"plugin", "enable", "demo.followed", "--digest", digest});
  Reply run = Post("/api/v1/plugins/demo.followed/actions/echo", "{}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(run.status, 200) << run.body;
}

}  // namespace
}  // namespace zar::e2e
