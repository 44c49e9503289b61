// `zar hub serve` behind nginx terminating TLS on 127.0.0.1 with a throwaway certificate
// for "localhost": signed https requests and the event socket over wss:// reach the hub
// through the proxy unchanged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "../support/tempdir.h"
#include "hub_client.h"
#include "net/testseam/testseam.h"
#include "platform/process.h"
#include "ports.h"

namespace zar::e2e {
namespace {

using namespace std::chrono_literals;
using namespace hubclient;

constexpr const char* kNginx = "/usr/sbin/nginx";

class HubTLSProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kNginx, X_OK) != 0) GTEST_SKIP() << "nginx is not installed: run scripts/deps.sh";
    hub_listen_ = "127.0.0.1:" + std::to_string(FreePort());
    hub_ = std::make_unique<RunningHub>(dir_, "data", hub_listen_);
    ASSERT_TRUE(hub_->ok);

    // nginx runs as nobody, in a folder of its own it may write to.
    proxy_ = dir_ / "proxy";
    ASSERT_EQ(::mkdir(proxy_.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(proxy_.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    const std::string subject = "/CN=" + dir_.Path().substr(dir_.Path().rfind('/') + 1);
    ASSERT_EQ(std::system(("cd " + proxy_ +
                           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                           "-subj " +
                           subject +
                           " -addext subjectAltName=DNS:localhost -keyout key.pem -out cert.pem 2>/dev/null && "
                           "chmod 0644 key.pem")
                              .c_str()),
              0);
    port_ = std::to_string(FreePort());
    dir_.Write("proxy/nginx.conf", "daemon off;\nworker_processes 1;\npid " + proxy_ + "/nginx.pid;\nerror_log " +
                                      proxy_ + "/error.log;\nevents {}\nhttp {\n  access_log off;\n" +
                                      "  client_body_temp_path " + proxy_ + "/body;\n  proxy_temp_path " + proxy_ +
                                      "/proxied;\n  fastcgi_temp_path " + proxy_ + "/fcgi;\n  uwsgi_temp_path " +
                                      proxy_ + "/uwsgi;\n  scgi_temp_path " + proxy_ + "/scgi;\n" +
                                      "  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
                                      "  server {\n    listen 127.0.0.1:" +
                                      port_ + " ssl;\n    ssl_certificate " + proxy_ + "/cert.pem;\n" +
                                      "    ssl_certificate_key " + proxy_ + "/key.pem;\n" +
                                      "    client_max_body_size 32m;\n    location / {\n      proxy_pass http://" +
                                      hub_listen_ +
                                      ";\n      proxy_http_version 1.1;\n"
                                      "      proxy_set_header Upgrade $http_upgrade;\n"
                                      "      proxy_set_header Connection $connection_upgrade;\n"
                                      "      proxy_read_timeout 120s;\n      proxy_buffering off;\n    }\n  }\n}\n");
    platform::SpawnOptions opts{{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", kNginx,
                                 "-p", proxy_, "-c", proxy_ + "/nginx.conf", "-e", proxy_ + "/error.log"},
                                {"PATH=/usr/bin:/bin:/usr/sbin"},
                                proxy_,
                                platform::Stdio::Null(),
                                platform::Stdio::Null(),
                                platform::Stdio::File(proxy_ + "/stderr.txt")};
    auto c = platform::Spawn(std::move(opts));
    ASSERT_TRUE(c) << c.error().Message();
    nginx_ = std::move(*c);

    TestDialSeamOn();
    client_ = std::make_unique<Client>("https://localhost:" + port_);
    bool up = false;
    for (int i = 0; i < 250 && !up; ++i) {
      up = client_->Connect();
      if (!up) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(up) << zar::testing::ReadFile(proxy_ + "/error.log") << zar::testing::ReadFile(proxy_ + "/stderr.txt");
  }
  void TearDown() override {
    net::testseam::Reset();
    if (nginx_.Pid()) (void)nginx_.Terminate(5s);
    hub_.reset();
  }

  void TestDialSeamOn() {
    net::TestDialSeam seam;
    seam.TrustedPEM = zar::testing::ReadFile(proxy_ + "/cert.pem");
    net::testseam::Install(std::move(seam));
  }

  zar::testing::TempDir dir_;
  std::string hub_listen_, proxy_, port_;
  std::unique_ptr<RunningHub> hub_;
  platform::Child nginx_;
  std::unique_ptr<Client> client_;
};

TEST_F(HubTLSProxyTest, SignedRequestsAndTheEventSocketPassThroughTLS) {
  Answer st = client_->Send(nullptr, "GET", "/hub/v1/status");
  EXPECT_EQ(st.status, 200);
  EXPECT_TRUE(st.body.starts_with(R"({"state":"running")")) << st.body;

  Identity owner = NewIdentity(), editor = NewIdentity();
  const std::string room = client_->CreateRoom(owner);
  ASSERT_FALSE(room.empty());
  client_->Admit(owner, room, editor, "editor");
  ASSERT_EQ(client_->PutBlob(owner, room, "one").status, 204);
  ASSERT_EQ(client_->Submit(owner, room, 0, "one.txt", "one").status, 201);

  auto watcher = client_->Events(editor, room, "0");
  ASSERT_TRUE(watcher) << watcher.error().Message();
  auto ws = std::move(*watcher);
  auto first = ws->Read(10s);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, R"({"type":"revision","room":")" + room + R"(","revision":1})");
  // A new revision through https is announced over wss.
  ASSERT_EQ(client_->PutBlob(owner, room, "two").status, 204);
  ASSERT_EQ(client_->Submit(owner, room, 1, "two.txt", "two").status, 201);
  auto second = ws->Read(10s);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, R"({"type":"revision","room":")" + room + R"(","revision":2})");
  // And the device's own messages travel the other way.
  ASSERT_TRUE(ws->WriteText(R"({"type":"heartbeat","displayName":"Ed"})"));
  auto presence = ws->Read(10s);
  ASSERT_TRUE(presence) << presence.error().Message();
  EXPECT_TRUE(presence->find(R"("displayName":"Ed")") != std::string::npos) << *presence;
  EXPECT_TRUE(ws->Close(1000, {}, 5s));

  // Without the certificate trusted, neither dials.
  net::testseam::Reset();
  EXPECT_EQ(client_->Send(nullptr, "GET", "/hub/v1/status").status, 0);
  auto untrusted = client_->Events(editor, room);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().Message().starts_with("tls: failed to verify certificate"))
      << untrusted.error().Message();
}

}  // namespace
}  // namespace zar::e2e
