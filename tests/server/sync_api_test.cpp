// The sync routes through a real server on a loopback port: remotes, bindings and
// listeners with their answers and error statuses, the endpoint-script download, a
// listener answering at /sync/dumb/v1/{id}, a read-only server, folder and agent or key
// remotes kept for administrators, SFTP tests against a real sshd, a second run refused
// while one is active, and no secret in any answer or the project log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "../net/testclient.h"
#include "../support/tempdir.h"
#include "app/core/core.h"
#include "app/engine.h"
#include "app/sync/project_sync.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/timefmt.h"
#include "../remotes/sshpeer.h"
#include "loopback_server.h"
#include "server/session.h"
#include "users/users.h"

namespace zar::server {
namespace {

using net::testing::Client;
using net::testing::Reply;

class SyncAPI : public ::testing::Test {
 protected:
  void TearDown() override {
    server_.reset();
    if (eng_) (void)eng_->Close();
  }
  void Serve(const std::string& config = "") {
    zar::testing::WriteFile(base::Join(root_, ".zevarizov/config.toml"), config);
    zar::testing::WriteFile(base::Join(root_, "docs/a.txt"), "aaa");
    auto e = app::Engine::Open(root_);
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    eng_ = *e;
    ASSERT_TRUE(server_->Start(eng_));
    addr_ = server_->Addr();
  }
  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& headers = "") {
    Client c(addr_);
    std::string extra = headers;
    if (method != "GET" && method != "HEAD") {
      extra += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    c.Send(net::testing::Req(method, target, extra, body));
    auto reply = c.Read(method == "HEAD", std::chrono::seconds(60));
    EXPECT_TRUE(reply.has_value()) << method << " " << target;
    seen_ += reply.value_or(Reply{}).body;
    return reply.value_or(Reply{});
  }
  static std::string idOf(const std::string& body) {
    const size_t at = body.find("\"id\":\"");
    return at == std::string::npos ? "" : body.substr(at + 6, 16);
  }
  std::string listenerKey(const std::string& id) {
    auto lk = eng_->lock();
    const auto& m = eng_->core().cfgLocked().Sync.Listeners;
    auto it = m.find(id);
    return it == m.end() ? "" : it->second.Key;
  }
  std::string remoteKey(const std::string& id) {
    auto lk = eng_->lock();
    const auto& m = eng_->core().cfgLocked().Sync.Credentials;
    auto it = m.find(id);
    return it == m.end() ? "" : it->second.Key;
  }

  zar::testing::TempDir temp_{"zar-sync-api-"};
  std::string root_ = temp_.Path("project");
  std::shared_ptr<app::Engine> eng_;
  std::optional<testing::LoopbackServer> server_{std::in_place};
  std::string addr_;
  std::string seen_;  // every answer body
};

TEST_F(SyncAPI, RemotesBindingsAndScripts) {
  Serve();
  const std::string outside = temp_.Path("remote");
  ASSERT_TRUE(base::MkdirAll(outside).has_value());
  Reply s3 = Do("POST", "/api/v1/sync/remotes",
                R"({"name":"s3","endpoint":"https://s3.test","bucket":"b","accessKey":"AKIDSECRET","secretKey":"SECRETKEY1"})");
  EXPECT_EQ(s3.status, 200) << s3.body;
  EXPECT_EQ(s3.body.find("accessKey"), std::string::npos);
  EXPECT_EQ(s3.body.find("authMode"), std::string::npos);
  Reply sftp = Do("POST", "/api/v1/sync/remotes",
                  R"({"name":"f","provider":"sftp","endpoint":"h.test","username":"u","password":"SFTPPASSWORD"})");
  EXPECT_EQ(sftp.status, 200) << sftp.body;
  EXPECT_NE(sftp.body.find("\"authMode\":\"password\""), std::string::npos) << sftp.body;
  // Sign-in off: the open identity is an administrator.
  Reply folder = Do("POST", "/api/v1/sync/remotes",
                    R"({"name":"dir","provider":"folder","endpoint":")" + outside + R"("})");
  EXPECT_EQ(folder.status, 200) << folder.body;

  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  };
  const std::string s3id = idOf(s3.body);
  const Case cases[] = {
      {"POST", "/api/v1/sync/remotes", "", 400, "invalid json\n"},
      {"POST", "/api/v1/sync/remotes", R"({"name":"x"})", 400, "invalid remote endpoint\n"},
      {"PATCH", "/api/v1/sync/remotes/0123456789abcdef", R"({"name":"x"})", 404, "remote not found\n"},
      {"PATCH", "/api/v1/sync/remotes/" + s3id, R"({"provider":"ftp"})", 400, "sync provider cannot change\n"},
      {"GET", "/api/v1/sync/remotes/" + s3id + "/endpoint-scripts/php-dumbserver", "", 404, "remote not found\n"},
      {"POST", "/api/v1/sync/listeners", R"({"name":"n","path":"@home"})", 400,
       "the project root itself cannot be changed\n"},
      {"POST", "/api/v1/sync/listeners", R"({"name":"n","path":"missing"})", 404, "file not found\n"},
      {"PATCH", "/api/v1/sync/listeners/0123456789abcdef", R"({"name":"n"})", 404, "sync listener not found\n"},
      {"POST", "/api/v1/sync/push/0123456789abcdef", "", 404, "sync binding not found\n"},
  };
  for (const Case& c : cases) {
    Reply r = Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.path << " " << c.body;
  }

  Reply hf = Do("POST", "/api/v1/sync/remotes", R"({"name":"peer","provider":"http-folder","endpoint":"https://peer.test/d.php"})");
  ASSERT_EQ(hf.status, 200) << hf.body;
  const std::string hfid = idOf(hf.body);
  Reply script = Do("GET", "/api/v1/sync/remotes/" + hfid + "/endpoint-scripts/%20php-dumbserver%20");
  EXPECT_EQ(script.status, 200) << script.body;
  EXPECT_EQ(script.Header("content-type"), "application/x-httpd-php");
  EXPECT_EQ(script.Header("content-disposition"), "attachment; filename=\"dumbserver.php\"");
  EXPECT_NE(script.body.find("'" + remoteKey(hfid) + "'"), std::string::npos);
  seen_.clear();  // the one answer that carries a key
  EXPECT_EQ(Do("GET", "/api/v1/sync/remotes/" + hfid + "/endpoint-scripts/PHP-dumbserver").status, 404);
  EXPECT_EQ(Do("GET", "/api/v1/sync/endpoint-scripts").body,
            "[{\"id\":\"php-dumbserver\",\"name\":\"PHP dumb HTTP folder\",\"filename\":\"dumbserver.php\"}]\n");

  Reply b = Do("POST", "/api/v1/sync/bindings", R"({"remoteId":")" + hfid + R"(","path":"docs","prefix":"p"})");
  EXPECT_EQ(b.status, 200) << b.body;
  EXPECT_NE(Do("GET", "/api/v1/sync/bindings").body.find(idOf(b.body)), std::string::npos);
  EXPECT_EQ(Do("GET", "/api/v1/sync/bindings?remoteId=nothing").body, "[]\n");

  Reply del = Do("DELETE", "/api/v1/sync/remotes/" + s3id);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(Do("DELETE", "/api/v1/sync/remotes/" + s3id).status, 404);
  EXPECT_EQ(Do("GET", "/api/v1/sync/status").status, 200);
  EXPECT_EQ(Do("GET", "/api/v1/sync/progress").body.find("\"running\":false"), 1u);

  for (const std::string& secret : std::vector<std::string>{"AKIDSECRET", "SECRETKEY1", "SFTPPASSWORD", remoteKey(hfid)}) {
    EXPECT_EQ(seen_.find(secret), std::string::npos) << secret;
  }
}

TEST_F(SyncAPI, ListenersOverTheAPIAndTheWire) {
  Serve();
  Reply added = Do("POST", "/api/v1/sync/listeners", R"({"name":"team","path":"docs","prefix":"\\team\\"})");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_NE(added.body.find("\"prefix\":\"team\""), std::string::npos);
  EXPECT_NE(added.body.find("\"enabled\":true"), std::string::npos);
  const std::string id = idOf(added.body);
  const std::string key = listenerKey(id);
  ASSERT_EQ(key.size(), 43u);
  const std::string wire = "/sync/dumb/v1/" + id;
  EXPECT_EQ(Do("GET", wire + "?op=info").body, "{\"error\":\"unauthorized\"}");
  Reply m = Do("GET", wire + "?op=manifest", "", "X-Zar-Sync-Key: " + key + "\r\n");
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("\"path\":\"team/a.txt\""), std::string::npos) << m.body;

  Reply off = Do("PATCH", "/api/v1/sync/listeners/" + id, R"({"prefix":"x"})");
  EXPECT_NE(off.body.find("\"enabled\":true"), std::string::npos) << "an absent enabled keeps the listener on";
  EXPECT_NE(off.body.find("\"prefix\":\"team\""), std::string::npos);
  off = Do("PATCH", "/api/v1/sync/listeners/" + id, R"({"enabled":false})");
  EXPECT_NE(off.body.find("\"enabled\":false"), std::string::npos) << off.body;
  EXPECT_EQ(Do("GET", wire + "?op=info", "", "X-Zar-Sync-Key: " + key + "\r\n").status, 404);
  Do("PATCH", "/api/v1/sync/listeners/" + id, R"({"enabled":true})");

  EXPECT_EQ(Do("POST", "/api/v1/sync/listeners/" + id + "/rotate").status, 204);
  const std::string key2 = listenerKey(id);
  EXPECT_EQ(Do("GET", wire + "?op=info", "", "X-Zar-Sync-Key: " + key + "\r\n").body, "{\"error\":\"unauthorized\"}\n");
  EXPECT_EQ(Do("GET", wire + "?op=info", "", "X-Zar-Sync-Key: " + key2 + "\r\n").status, 200);
  EXPECT_NE(Do("GET", "/api/v1/sync/listeners").body.find(id), std::string::npos);

  EXPECT_EQ(Do("DELETE", "/api/v1/sync/listeners/" + id).status, 204);
  EXPECT_EQ(Do("DELETE", "/api/v1/sync/listeners/" + id).status, 404);
  EXPECT_EQ(Do("GET", "/api/v1/sync/listeners").body, "[]\n");
  for (const std::string& secret : {key, key2}) EXPECT_EQ(seen_.find(secret), std::string::npos);
  const std::string log = zar::testing::ReadFile(base::Join(root_, ".zevarizov/logs/project.log"));
  for (const std::string& secret : {key, key2}) EXPECT_EQ(log.find(secret), std::string::npos);
}

TEST_F(SyncAPI, ReadOnlyServerRefusesEveryWrite) {
  zar::testing::WriteFile(base::Join(root_, "docs/a.txt"), "aaa");
  {
    auto e = app::Engine::Open(root_);
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    ASSERT_TRUE((*e)->Sync().AddListener("l", "docs", "").has_value());
    ASSERT_TRUE((*e)->Close().has_value());
  }
  const std::string config = zar::testing::ReadFile(base::Join(root_, ".zevarizov/config.toml"));
  Serve(config + "\n[server]\nreadOnly = true\n");
  const auto listeners = eng_->Sync().ListListeners().value();
  ASSERT_EQ(listeners.size(), 1u);
  const std::string id = listeners[0].ID;
  const std::pair<const char*, std::string> writes[] = {
      {"POST", "/api/v1/sync/remotes"},           {"PATCH", "/api/v1/sync/remotes/x"},
      {"DELETE", "/api/v1/sync/remotes/x"},       {"POST", "/api/v1/sync/remotes/x/test"},
      {"POST", "/api/v1/sync/remotes/x/rotate"},  {"GET", "/api/v1/sync/remotes/x/endpoint-scripts/php-dumbserver"},
      {"POST", "/api/v1/sync/bindings"},          {"DELETE", "/api/v1/sync/bindings/x"},
      {"POST", "/api/v1/sync/push/x"},            {"POST", "/api/v1/sync/pull/x"},
      {"POST", "/api/v1/sync/listeners"},         {"PATCH", "/api/v1/sync/listeners/" + id},
      {"DELETE", "/api/v1/sync/listeners/" + id}, {"POST", "/api/v1/sync/listeners/" + id + "/rotate"},
  };
  for (const auto& [method, path] : writes) {
    Reply r = Do(method, path, "{}");
    EXPECT_EQ(r.status, 403) << method << " " << path;
    EXPECT_EQ(r.body, "server is read-only\n") << method << " " << path;
  }
  EXPECT_EQ(eng_->Sync().ListListeners().value(), listeners);
  for (const char* path : {"/api/v1/sync/remotes", "/api/v1/sync/bindings", "/api/v1/sync/listeners",
                           "/api/v1/sync/status", "/api/v1/sync/progress", "/api/v1/sync/endpoint-scripts"}) {
    EXPECT_EQ(Do("GET", path).status, 200) << path;
  }
  const std::string key = "X-Zar-Sync-Key: " + listenerKey(id) + "\r\n";
  const std::string wire = "/sync/dumb/v1/" + id;
  EXPECT_NE(Do("GET", wire + "?op=info", "", key).body.find("\"write\":false"), std::string::npos);
  EXPECT_EQ(Do("GET", wire + "?op=file&path=a.txt", "", key).body, "aaa");
  Reply put = Do("PUT", wire + "?op=file&path=a.txt", "x",
                 key + "X-Zar-Sync-Hash: sha256:2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881\r\n");
  EXPECT_EQ(put.status, 403);
  EXPECT_EQ(put.body, "{\"error\":\"write disabled\"}");
}

TEST_F(SyncAPI, FolderAndAgentOrKeyRemotesNeedAnAdministrator) {
  users::File accounts;
  accounts.Users.push_back(users::User{.Name = "root", .Hash = "hash-r", .Role = "admin"});
  accounts.Users.push_back(users::User{.Name = "wes", .Hash = "hash-w", .Allow = {"read", "write"}});
  ASSERT_TRUE(users::Save(root_, accounts));
  Serve();
  const std::string key = zar::testing::ReadFile(users::KeyPath(root_));
  auto cookieOf = [&](const users::User& u) {
    auto c = signSession(key, 1, u.Name, base::Time::Now().Unix() + 3600, u.Fingerprint());
    EXPECT_TRUE(c.has_value());
    return "Cookie: zar_session=" + c.value_or("") + "\r\n";
  };
  const std::string admin = cookieOf(accounts.Users[0]), writer = cookieOf(accounts.Users[1]);
  const std::string outside = temp_.Path("remote");
  ASSERT_TRUE(base::MkdirAll(outside).has_value());
  const std::string folderBody = R"({"name":"dir","provider":" Folder ","endpoint":")" + outside + R"("})";
  const std::string keyBody =
      R"({"name":"k","provider":"sftp","endpoint":"h.test","username":"u","authMode":"KEY","identityFile":"/tmp/k/id"})";
  const std::string folderID = idOf(Do("POST", "/api/v1/sync/remotes", folderBody, admin).body);
  const std::string keyID = idOf(Do("POST", "/api/v1/sync/remotes", keyBody, admin).body);
  ASSERT_FALSE(folderID.empty());
  ASSERT_FALSE(keyID.empty());
  Reply pw = Do("POST", "/api/v1/sync/remotes",
                R"({"name":"p","provider":"sftp","endpoint":"h.test","username":"u","password":"PW"})", writer);
  ASSERT_EQ(pw.status, 200) << pw.body;
  const std::string pwID = idOf(pw.body);

  struct Case {
    std::string method, path, body;
    int status;
  };
  const Case cases[] = {
      {"POST", "/api/v1/sync/remotes", folderBody, 403},
      {"POST", "/api/v1/sync/remotes", keyBody, 403},
      {"POST", "/api/v1/sync/remotes", R"({"name":"a","provider":"sftp","endpoint":"h.test","username":"u","authMode":"agent"})", 403},
      {"PATCH", "/api/v1/sync/remotes/" + folderID, R"({"name":"renamed"})", 403},
      {"PATCH", "/api/v1/sync/remotes/" + keyID, R"({"name":"renamed"})", 403},
      {"PATCH", "/api/v1/sync/remotes/" + keyID, R"({"authMode":"password","password":"PW"})", 403},
      {"PATCH", "/api/v1/sync/remotes/" + pwID, R"({"authMode":"agent"})", 403},
      {"PATCH", "/api/v1/sync/remotes/" + pwID, R"({"name":"still-password"})", 200},
      {"POST", "/api/v1/sync/remotes", R"({"name":"s3","endpoint":"https://s3.test","bucket":"b"})", 200},
  };
  for (const Case& c : cases) {
    Reply r = Do(c.method, c.path, c.body, writer);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden: missing capability admin\n");
    }
  }
  auto remotes = eng_->Sync().ListRemotes().value();
  EXPECT_EQ(remotes.size(), 4u);
  for (const auto& r : remotes) EXPECT_NE(r.Name, "renamed");
  EXPECT_EQ(Do("PATCH", "/api/v1/sync/remotes/" + folderID, R"({"name":"renamed"})", admin).status, 200);
  EXPECT_EQ(Do("PATCH", "/api/v1/sync/remotes/" + pwID, R"({"authMode":"agent"})", admin).status, 200);
}

TEST_F(SyncAPI, SFTPTestsAnswerWithTheClientsText) {
  if (!remotes::synctest::haveSSHD()) GTEST_SKIP() << "sshd missing";
  remotes::synctest::SSHPeer peer;
  ASSERT_TRUE(peer.Start());
  remotes::synctest::ClientHome home(peer);
  zar::testing::WriteFile(home.KnownHosts(), "");
  Serve();
  const std::string ident = temp_.Path("k/id");
  zar::testing::WriteFile(ident, "not yet a key");
  Reply pw = Do("POST", "/api/v1/sync/remotes",
                R"({"name":"p","provider":"sftp","endpoint":")" + peer.Endpoint() + R"(","username":"u","password":"PW"})");
  ASSERT_EQ(pw.status, 200) << pw.body;
  Reply unknown = Do("POST", "/api/v1/sync/remotes/" + idOf(pw.body) + "/test");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, "sftp: host key of " + peer.Endpoint().substr(7) + " is not in " + home.KnownHosts() + "\n");

  zar::testing::WriteFile(home.KnownHosts(), peer.KnownHostsLine());
  Reply key = Do("POST", "/api/v1/sync/remotes",
                 R"({"name":"k","provider":"sftp","endpoint":")" + peer.Endpoint() +
                     R"(","username":"u","authMode":"key","identityFile":")" + ident + R"("})");
  ASSERT_EQ(key.status, 200) << key.body;
  ASSERT_TRUE(std::filesystem::remove(ident));
  Reply gone = Do("POST", "/api/v1/sync/remotes/" + idOf(key.body) + "/test");
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body, "sftp: identity file " + ident + ": identity file not found\n");
}

TEST_F(SyncAPI, APushWhileARunIsActiveIsRefused) {
  // A peer that takes the connection and never answers holds the first push.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  Serve();
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/d.php";
  Reply hf = Do("POST", "/api/v1/sync/remotes", R"({"name":"slow","provider":"http-folder","endpoint":")" + url + R"("})");
  ASSERT_EQ(hf.status, 200) << hf.body;
  Reply b = Do("POST", "/api/v1/sync/bindings", R"({"remoteId":")" + idOf(hf.body) + R"(","path":"docs"})");
  ASSERT_EQ(b.status, 200) << b.body;
  const std::string push = "/api/v1/sync/push/" + idOf(b.body);
  auto first = std::async(std::launch::async, [&] { return Do("POST", push); });
  for (int i = 0; i < 3000 && Do("GET", "/api/v1/sync/progress").body.find("\"running\":true") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Reply second = Do("POST", push);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "sync already running\n");
  Reply pull = Do("POST", "/api/v1/sync/pull/" + idOf(b.body));
  EXPECT_EQ(pull.status, 409);
  ::close(fd);  // resets the held connection, which ends the first run
  EXPECT_NE(first.get().status, 200);
  EXPECT_NE(Do("GET", "/api/v1/sync/progress").body.find("\"running\":false"), std::string::npos);
}

}  // namespace
}  // namespace zar::server
