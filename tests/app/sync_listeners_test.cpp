// Sync listeners: scopes (prefix, single file, .zevarizov, links, other volumes), the
// record and key operations, and the handler answering curl and the HTTP-folder
// transport over 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/shell.h"
#include "app/core/core.h"
#include "app/sync/listeners.h"
#include "app/sync/project_sync.h"
#include "app/volumes/project_volumes.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "config/writer.h"
#include "net/server.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::Bg;
using testing::ProjectTest;

struct Answer {
  int status = 0;
  std::string body;
};

class SyncListenerTest : public ProjectTest {
 protected:
  void TearDown() override {
    if (server_) {
      server_->Close();
      if (thread_.joinable()) thread_.join();
      server_.reset();
    }
    ProjectTest::TearDown();
  }
  ProjectSync& S() { return engine_->Sync(); }

  // Serves every listener at /ID the way the local server does: the key header is
  // checked for presence, then the engine's handler answers.
  void Serve() {
    server_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) {
      const std::string id = r.Path.substr(1);
      S().DumbHTTPListenerHandler(id, read_only_)(w, r);
    });
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    const std::string addr = server_->Addr();
    port_ = addr.substr(addr.rfind(':') + 1);
    thread_ = std::thread([s = server_.get()] { (void)s->Serve(); });
  }
  std::string url(const std::string& id) { return "http://127.0.0.1:" + port_ + "/" + id; }

  std::string key(const std::string& id) {
    auto lk = engine_->lock();
    const auto& m = engine_->core().cfgLocked().Sync.Listeners;
    auto it = m.find(id);
    return it == m.end() ? "" : it->second.Key;
  }
  remotes::Listener add(const std::string& path, const std::string& prefix = "") {
    auto l = S().AddListener("l", path, prefix);
    EXPECT_TRUE(l.has_value()) << l.error().Message();
    return l.value_or(remotes::Listener{});
  }

  // curl's answer: the status and the body.
  Answer call(const std::string& id, const std::string& query, const std::string& k,
              const std::string& method = "GET", const std::string& body_file = "") {
    std::string cmd = "curl -sS -g -m 60 -o - -w '\\n%{http_code}' -X " + method + " -H 'X-Zar-Sync-Key: " + k + "'";
    if (!body_file.empty()) cmd += " --data-binary @" + body_file + " -H 'X-Zar-Sync-Hash: " + hashOf(body_file) + "'";
    cmd += " '" + url(id) + "?" + query + "'";
    const std::string out = zar::testing::ShellOutput(cmd);
    const size_t nl = out.rfind('\n');
    Answer a;
    a.status = std::atoi(out.substr(nl + 1).c_str());
    a.body = out.substr(0, nl);
    return a;
  }
  static std::string hashOf(const std::string& file) {
    return "sha256:" + zar::testing::ShellOutput("sha256sum '" + file + "' | cut -c1-64 | tr -d '\\n'");
  }

  std::unique_ptr<net::Server> server_;
  std::thread thread_;
  std::string port_;
  bool read_only_ = false;
};

TEST_F(SyncListenerTest, AddingAndChangingCheckTheScope) {
  Open();
  WriteFile(base::Join(root_, "docs/a.txt"), "a");
  struct Case {
    std::string name, path, err;
  };
  const Case cases[] = {
      {"n", "", "the project root itself cannot be changed"},
      {"n", "@home", "the project root itself cannot be changed"},
      {"n", ".zevarizov/x", "path is reserved by zar"},
      {"n", "../x", "path escapes project root"},
      {"n", "missing", "file not found"},
      {" ", "docs", "invalid remote name"},
  };
  for (const Case& c : cases) {
    auto l = S().AddListener(c.name, c.path, "");
    ASSERT_FALSE(l.has_value()) << c.path;
    EXPECT_EQ(l.error().Message(), c.err) << c.path;
  }
  EXPECT_FALSE(base::Exists(base::Join(root_, ".zevarizov/db/sync.sqlite")));

  remotes::Listener l = add("docs", "\\team\\");
  EXPECT_EQ(l.Path, "@home/docs");
  EXPECT_EQ(l.Prefix, "team");
  EXPECT_TRUE(l.Enabled);
  EXPECT_EQ(key(l.ID).size(), 43u);
  auto only_prefix = S().UpdateListener(l.ID, "", "", "other", std::nullopt);
  ASSERT_TRUE(only_prefix.has_value());
  EXPECT_EQ(only_prefix->Prefix, "team");
  auto changed = S().UpdateListener(l.ID, " renamed ", "docs/a.txt", "/p/", false);
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  EXPECT_EQ(changed->Name, "renamed");
  EXPECT_EQ(changed->Path, "@home/docs/a.txt");
  EXPECT_EQ(changed->Prefix, "p");
  EXPECT_FALSE(changed->Enabled);
  EXPECT_EQ(changed->CreatedAt, l.CreatedAt);
  EXPECT_EQ(S().UpdateListener("0123456789abcdef", "x", "", "", std::nullopt).error().Message(),
            "sync listener not found");
  EXPECT_EQ(S().ListListeners().value(), std::vector<remotes::Listener>{*changed});

  ASSERT_TRUE(S().DeleteListener(l.ID).has_value());
  EXPECT_EQ(key(l.ID), "");
  EXPECT_EQ(S().DeleteListener(l.ID).error().Message(), "sync listener not found");
  EXPECT_EQ(S().RotateListener(l.ID).error().Message(), "sync listener not found");
}

TEST_F(SyncListenerTest, PrefixedFolderScope) {
  Open();
  WriteFile(base::Join(root_, "docs/a.txt"), "aaa");
  WriteFile(base::Join(root_, "docs/.zevarizov/hidden"), "h");
  remotes::Listener l = add("@home/docs", "team");
  Serve();
  const std::string k = key(l.ID);

  Answer m = call(l.ID, "op=manifest", k);
  EXPECT_EQ(m.status, 200) << m.body;
  EXPECT_NE(m.body.find("\"path\":\"team/a.txt\""), std::string::npos) << m.body;
  EXPECT_EQ(m.body.find("zevarizov"), std::string::npos) << m.body;
  EXPECT_EQ(m.body.back(), '\n');  // the manifest ends with a newline

  Answer got = call(l.ID, "op=file&path=team/a.txt", k);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "aaa");
  for (const char* bad : {"team", "other/a.txt", ".zevarizov/config.toml", "team/.zevarizov/x", "team/../a.txt"}) {
    Answer a = call(l.ID, std::string("op=file&path=") + bad, k);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body, "{\"error\":\"invalid sync path\"}\n") << bad;
  }
  EXPECT_EQ(call(l.ID, "op=frob", k).body, "{\"error\":\"bad op\"}\n");
  EXPECT_EQ(call(l.ID, "op=manifest", k, "PUT").body, "{\"error\":\"bad method\"}\n");
  EXPECT_EQ(call(l.ID, "op=info", k).body.find("\"write\":true") != std::string::npos, true);

  // A write goes to disk below the scope.
  const std::string body = Outside("body.txt", false);
  WriteFile(body, "written");
  EXPECT_EQ(call(l.ID, "op=file&path=team/sub/b.txt", k, "PUT", body).status, 201);
  EXPECT_EQ(zar::testing::ReadFile(base::Join(root_, "docs/sub/b.txt")), "written");
}

TEST_F(SyncListenerTest, FileScopeServesOnlyItsFile) {
  Open();
  WriteFile(base::Join(root_, "notes/todo.txt"), "todo");
  WriteFile(base::Join(root_, "notes/other.txt"), "other");
  remotes::Listener l = add("@home/notes/todo.txt");
  Serve();
  const std::string k = key(l.ID);
  Answer m = call(l.ID, "op=manifest", k);
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("\"path\":\"todo.txt\""), std::string::npos) << m.body;
  EXPECT_EQ(m.body.find("other.txt"), std::string::npos) << m.body;
  EXPECT_EQ(call(l.ID, "op=file&path=todo.txt", k).body, "todo");
  const std::string body = Outside("body.txt", false);
  WriteFile(body, "done");
  EXPECT_EQ(call(l.ID, "op=file&path=todo.txt", k, "PUT", body).status, 200);
  EXPECT_EQ(zar::testing::ReadFile(base::Join(root_, "notes/todo.txt")), "done");
  EXPECT_EQ(call(l.ID, "op=file&path=other.txt", k).status, 400);
  EXPECT_EQ(call(l.ID, "op=file&path=new.txt", k, "PUT", body).status, 400);
  EXPECT_FALSE(base::Exists(base::Join(root_, "notes/new.txt")));
}

TEST_F(SyncListenerTest, AnswersFollowTheRecordKeyAndFolder) {
  Open();
  WriteFile(base::Join(root_, "docs/a.txt"), "a");
  remotes::Listener l = add("docs");
  Serve();
  const std::string k = key(l.ID);
  EXPECT_EQ(call(l.ID, "op=info", k).status, 200);
  EXPECT_EQ(call(l.ID, "op=info", k + "x").body, "{\"error\":\"unauthorized\"}\n");
  EXPECT_EQ(call("0123456789abcdef", "op=info", k).body, "{\"error\":\"not found\"}\n");

  ASSERT_TRUE(S().UpdateListener(l.ID, "", "", "", false).has_value());
  EXPECT_EQ(call(l.ID, "op=info", k).status, 404);
  ASSERT_TRUE(S().UpdateListener(l.ID, "", "", "", true).has_value());

  ASSERT_TRUE(S().RotateListener(l.ID).has_value());
  const std::string k2 = key(l.ID);
  EXPECT_NE(k2, k);
  EXPECT_EQ(call(l.ID, "op=info", k).status, 401);
  EXPECT_EQ(call(l.ID, "op=info", k2).status, 200);

  ASSERT_TRUE(base::RemoveAll(base::Join(root_, "docs")).has_value());
  for (const char* q : {"op=info", "op=manifest", "op=file&path=a.txt"}) {
    EXPECT_EQ(call(l.ID, q, k2).status, 404) << q;
  }
  WriteFile(base::Join(root_, "docs/a.txt"), "back");
  EXPECT_EQ(call(l.ID, "op=file&path=a.txt", k2).body, "back");

  // A read-only server reads but never writes.
  read_only_ = true;
  EXPECT_NE(call(l.ID, "op=info", k2).body.find("\"write\":false"), std::string::npos);
  EXPECT_EQ(call(l.ID, "op=manifest", k2).status, 200);
  const std::string body = Outside("body.txt", false);
  WriteFile(body, "x");
  Answer put = call(l.ID, "op=file&path=a.txt", k2, "PUT", body);
  EXPECT_EQ(put.status, 403);
  EXPECT_EQ(put.body, "{\"error\":\"write disabled\"}");
  EXPECT_EQ(zar::testing::ReadFile(base::Join(root_, "docs/a.txt")), "back");
}

TEST_F(SyncListenerTest, LinksOutOfTheScopeAreRefused) {
  Open();
  const std::string outside = Outside("secret");
  WriteFile(base::Join(outside, "x"), "secret");
  WriteFile(base::Join(root_, "docs/a.txt"), "a");
  ASSERT_EQ(::symlink(outside.c_str(), base::Join(root_, "docs/out").c_str()), 0);
  remotes::Listener l = add("docs", "team");
  Serve();
  const std::string k = key(l.ID);
  EXPECT_EQ(call(l.ID, "op=file&path=team/out/x", k).status, 400);
  const std::string body = Outside("body.txt", false);
  WriteFile(body, "x");
  EXPECT_EQ(call(l.ID, "op=file&path=team/out/x", k, "PUT", body).status, 400);
  EXPECT_EQ(zar::testing::ReadFile(base::Join(outside, "x")), "secret");
  EXPECT_EQ(call(l.ID, "op=manifest", k).body.find("secret"), std::string::npos);
}

TEST_F(SyncListenerTest, ListenerOfAnotherVolumeServesThatVolume) {
  const std::string media = Outside("media");
  AddVolume("media", media);
  Open();
  WriteFile(base::Join(media, "docs/m.txt"), "media");
  WriteFile(base::Join(root_, "docs/h.txt"), "home");
  remotes::Listener l = add("@media/docs");
  EXPECT_EQ(l.Path, "@media/docs");
  EXPECT_EQ(S().AddListener("l", "@media/none", "").error().Message(), "file not found");
  Serve();
  const std::string k = key(l.ID);
  Answer m = call(l.ID, "op=manifest", k);
  EXPECT_NE(m.body.find("\"path\":\"m.txt\""), std::string::npos) << m.body;
  EXPECT_EQ(m.body.find("h.txt"), std::string::npos) << m.body;
  EXPECT_NE(call(l.ID, "op=info", k).body.find("\"write\":true"), std::string::npos);

  ASSERT_TRUE(engine_->Volumes().SetVolumePolicy("media", "", true).has_value());
  EXPECT_NE(call(l.ID, "op=info", k).body.find("\"write\":false"), std::string::npos);
  const std::string body = Outside("body.txt", false);
  WriteFile(body, "x");
  EXPECT_EQ(call(l.ID, "op=file&path=m.txt", k, "PUT", body).status, 403);
  EXPECT_EQ(call(l.ID, "op=file&path=m.txt", k).body, "media");
}

TEST_F(SyncListenerTest, HTTPFolderRemotePushesAndPullsThroughAListener) {
  Open();
  WriteFile(base::Join(root_, "served/.keep"), "");
  WriteFile(base::Join(root_, "out/one.txt"), "one");
  WriteFile(base::Join(root_, "out/deep/two.txt"), "two");
  remotes::Listener l = add("served", "team");
  Serve();
  auto r = S().AddRemote({.Name = "peer", .Provider = "http-folder", .Endpoint = url(l.ID)});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The peer's key is the listener's, as a user would enter it on the other instance.
  ASSERT_TRUE(config::SetSyncHTTPFolderKey(root_, r->ID, key(l.ID)).has_value());
  {
    auto lk = engine_->lock();
    ASSERT_TRUE(engine_->core().reloadConfigLocked().has_value());
  }
  auto out = S().AddBinding(r->ID, "out", "team");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  auto push = S().SyncPush(Bg(), out->ID);
  ASSERT_TRUE(push.status) << push.status.error().Message();
  EXPECT_EQ(push.result.Uploaded, 2);
  EXPECT_EQ(zar::testing::ReadFile(base::Join(root_, "served/deep/two.txt")), "two");

  WriteFile(base::Join(root_, "served/three.txt"), "three");
  auto back = S().AddBinding(r->ID, "back", "team");
  ASSERT_FALSE(back.has_value());  // the folder must exist first
  WriteFile(base::Join(root_, "back/.keep"), "");
  back = S().AddBinding(r->ID, "back", "team");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  auto pull = S().SyncPull(Bg(), back->ID);
  ASSERT_TRUE(pull.status) << pull.status.error().Message();
  EXPECT_EQ(zar::testing::ReadFile(base::Join(root_, "back/three.txt")), "three");
  EXPECT_EQ(zar::testing::ReadFile(base::Join(root_, "back/deep/two.txt")), "two");
}

}  // namespace
}  // namespace zar::app
