// What the end-to-end hub suites share: a running `zar hub serve` started and stopped by
// pid, and a signed test client of its HTTP API and event socket at a base URL (plain,
// or https through a proxy).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/tempdir.h"
#include "base/context.h"
#include "base/ed25519.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/json.h"
#include "hub/records.h"
#include "hub/server.h"
#include "hub/sign.h"
#include "net/client.h"
#include "net/websocket.h"
#include "platform/process.h"
#include "served.h"

namespace zar::e2e::hubclient {

using namespace std::chrono_literals;

struct Identity {
  base::Ed25519KeyPair person, device;
  std::string PersonHex() const { return base::HexEncode(person.PublicKey); }
  std::string DeviceHex() const { return base::HexEncode(device.PublicKey); }
  std::string MemberJSON() const {
    return R"({"member":{"personKey":")" + PersonHex() + R"(","deviceKey":")" + DeviceHex() + R"("}})";
  }
};

inline Identity NewIdentity() {
  auto p = base::NewEd25519KeyPair();
  auto d = base::NewEd25519KeyPair();
  EXPECT_TRUE(p && d);
  return {p ? *p : base::Ed25519KeyPair{}, d ? *d : base::Ed25519KeyPair{}};
}

struct Answer {
  int status = 0;  // 0: the request did not get through
  std::string body;
  std::string error;
};

// A signed client of one hub at base ("http://host:port" or "https://...").
class Client {
 public:
  explicit Client(std::string base) : base_(std::move(base)) {}

  // The hub's audience, read from its capabilities; false when it does not answer.
  bool Connect() {
    Answer caps = Send(nullptr, "GET", "/hub/v1/capabilities");
    hub::Capabilities c;
    if (caps.status != 200 || !json::Decode(caps.body, c)) return false;
    audience_ = c.Audience;
    return true;
  }
  const std::string& Audience() const { return audience_; }

  Answer Send(const Identity* who, const std::string& method, const std::string& target, const std::string& body = {},
              std::vector<std::pair<std::string, std::string>> headers = {},
              std::chrono::milliseconds timeout = 10s) const {
    hub::Request req;
    req.Method = method;
    const size_t q = target.find('?');
    req.RawPath = target.substr(0, q);
    if (q != std::string::npos) req.RawQuery = target.substr(q + 1);
    req.Headers = std::move(headers);
    if (who) {
      auto st = hub::SignRequest(req, body, audience_, who->person.PrivateKey, who->device.PrivateKey);
      if (!st) return {0, "", st.error().Message()};
    }
    net::FetchOptions opts;
    opts.Timeout = timeout;
    opts.MaxBody = 8 << 20;
    for (const auto& [k, v] : req.Headers) opts.Headers.Add(k, v);
    auto res = net::Do(base::Context::Background(), method, base_ + target, body, opts);
    if (!res) return {0, "", res.error().Message()};
    return {res->Status, res->Body, ""};
  }

  std::string CreateRoom(const Identity& owner) const {
    Answer a = Send(&owner, "POST", "/hub/v1/rooms");
    hub::CreateRoomResponse created;
    EXPECT_EQ(a.status, 201) << a.body << a.error;
    if (a.status != 201 || !json::Decode(a.body, created)) return {};
    return created.Room.ID;
  }

  void Admit(const Identity& owner, const std::string& room, const Identity& who, const std::string& role) const {
    Answer inv = Send(&owner, "POST", "/hub/v1/rooms/" + room + "/invites", R"({"role":")" + role + R"("})");
    ASSERT_EQ(inv.status, 201) << inv.body << inv.error;
    hub::CreateInviteResponse created;
    ASSERT_TRUE(json::Decode(inv.body, created).has_value());
    Answer ok = Send(&who, "POST", "/hub/v1/invites/" + created.Invite.Token + "/accept", who.MemberJSON());
    ASSERT_EQ(ok.status, 200) << ok.body << ok.error;
  }

  // Uploads content whole into the room.
  Answer PutBlob(const Identity& who, const std::string& room, const std::string& content,
                 const std::string& range = {}, const std::string& hash_of = {}) const {
    const std::string hash = base::Sha256Hex(hash_of.empty() ? content : hash_of);
    std::vector<std::pair<std::string, std::string>> h = {{"X-Zar-Multiplayer-Room", room}};
    if (!range.empty()) h.push_back({"Content-Range", range});
    return Send(&who, "PUT", "/hub/v1/blobs/" + hash, content, h);
  }

  // One changeset creating path with content's hash on base; the answer.
  Answer Submit(const Identity& who, const std::string& room, int64_t base, const std::string& path,
                const std::string& content, std::string* id = nullptr) const {
    hub::Changeset cs;
    cs.ID = *base::RandomHex(32);
    if (id) *id = cs.ID;
    cs.BaseRevision = base;
    cs.AuthorPerson = who.PersonHex();
    cs.AuthorDevice = who.DeviceHex();
    cs.Operations = {hub::Operation{"create", path, "", "sha256:" + base::Sha256Hex(content)}};
    return Send(&who, "POST", "/hub/v1/rooms/" + room + "/changesets", *json::Encode(cs));
  }

  // The room's event socket, with after as the query value.
  Result<std::unique_ptr<net::WebSocket>> Events(const Identity& who, const std::string& room,
                                                 const std::string& after = "0") const {
    hub::Request req;
    req.Method = "GET";
    req.RawPath = "/hub/v1/rooms/" + room + "/events";
    req.RawQuery = "after=" + after;
    ZAR_CHECK(hub::SignRequest(req, "", audience_, who.person.PrivateKey, who.device.PrivateKey));
    net::DialOptions opts;
    for (const auto& [k, v] : req.Headers) opts.Headers.Add(k, v);
    std::string url = base_;
    url.replace(0, url.find("://"), url.starts_with("https") ? "wss" : "ws");
    return net::DialWebSocket(base::Context::Background(), url + req.Target(), opts);
  }

 private:
  std::string base_;
  std::string audience_;
};

// `zar hub serve` in dir on listen, its output into hub-err.txt there.
struct RunningHub {
  platform::Child child;
  bool ok = false;

  RunningHub(const zar::testing::TempDir& dir, const std::string& data, const std::string& listen) {
    platform::SpawnOptions opts{{kServedZar, "hub", "serve", "--data", data, "--listen", listen},
                                {"PATH=/usr/bin:/bin"},
                                dir.Path(),
                                platform::Stdio::Null(),
                                platform::Stdio::Null(),
                                platform::Stdio::File(dir / "hub-err.txt")};
    auto c = platform::Spawn(std::move(opts));
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return;
    child = std::move(*c);
    Client probe("http://" + listen);
    for (int i = 0; i < 500 && !ok; ++i) {
      ok = probe.Send(nullptr, "GET", "/hub/v1/status", {}, {}, 500ms).status == 200;
      if (!ok) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(ok) << zar::testing::ReadFile(dir / "hub-err.txt");
  }
  ~RunningHub() { Kill(SIGTERM); }

  void Kill(int sig) {
    if (!child.Pid()) return;
    (void)child.Kill(sig);
    (void)child.Wait();
    child = platform::Child();
  }
};

}  // namespace zar::e2e::hubclient
