// The room event socket against a real hub server on 127.0.0.1, driven by signed test
// clients dialled with net::DialWebSocket: the replay and the revision cursor, presence,
// the live-document relay with its refusals, lost membership and leaving.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/tempdir.h"
#include "base/context.h"
#include "base/ed25519.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/strings.h"
#include "hub/server.h"
#include "hub/sign.h"
#include "hub/store.h"
#include "net/client.h"
#include "net/server.h"
#include "net/websocket.h"

namespace zar::hub::socket_test {
namespace {

using namespace std::chrono_literals;
using Socket = std::unique_ptr<net::WebSocket>;

struct Identity {
  base::Ed25519KeyPair person, device;
  std::string PersonHex() const { return base::HexEncode(person.PublicKey); }
  std::string DeviceHex() const { return base::HexEncode(device.PublicKey); }
  std::string MemberJSON() const {
    return R"({"member":{"personKey":")" + PersonHex() + R"(","deviceKey":")" + DeviceHex() + R"("}})";
  }
};

base::Ed25519KeyPair keyPair() {
  auto k = base::NewEd25519KeyPair();
  EXPECT_TRUE(k.has_value());
  return k ? *k : base::Ed25519KeyPair{};
}
Identity newIdentity() { return {keyPair(), keyPair()}; }

std::string errorMsg(std::string_view text) { return R"({"error":")" + std::string(text) + R"("})"; }

class HubSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = OpenStore(tmp_.Path());
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    store_ = *store;
    audience_ = *store_->HubAudience();
    server_ = NewServer(store_);
    http_ = std::make_unique<net::Server>(server_->Handler());
    ASSERT_TRUE(http_->Listen("127.0.0.1:0"));
    addr_ = http_->Addr();
    thread_ = std::jthread([this] { (void)http_->Serve(); });
  }
  void TearDown() override { http_->Close(); }

  Result<Socket> dial(const Identity& who, const std::string& room, const std::string& after = "0") {
    Request req;
    req.Method = "GET";
    req.RawPath = "/hub/v1/rooms/" + room + "/events";
    req.RawQuery = "after=" + after;
    ZAR_CHECK(SignRequest(req, "", audience_, who.person.PrivateKey, who.device.PrivateKey));
    net::DialOptions opts;
    for (const auto& [k, v] : req.Headers) opts.Headers.Add(k, v);
    return net::DialWebSocket(base::Context::Background(), "ws://" + addr_ + req.Target(), opts);
  }

  Socket open(const Identity& who, const std::string& room, const std::string& after = "0") {
    auto ws = dial(who, room, after);
    EXPECT_TRUE(ws.has_value()) << ws.error().Message();
    return ws ? std::move(*ws) : nullptr;
  }

  // The next message, or the read's error text.
  static std::string next(const Socket& ws) {
    if (!ws) return "no socket";
    auto m = ws->Read(5s);
    return m ? *m : "read failed: " + m.error().Message();
  }

  static void say(const Socket& ws, const std::string& text) {
    ASSERT_TRUE(ws);
    auto st = ws->WriteText(text);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }

  // The socket's own presence event after its heartbeat: what arrives before it is all
  // that was sent before it.
  void heartbeatAndSkipTo(const Socket& ws, const Identity& who, std::vector<std::string>* before = nullptr) {
    say(ws, R"({"type":"heartbeat","displayName":"sentinel"})");
    for (int i = 0; i < 20; ++i) {
      std::string m = next(ws);
      if (m.find(R"("type":"presence")") != std::string::npos && m.find(who.DeviceHex()) != std::string::npos) {
        return;
      }
      if (before) before->push_back(m);
      if (m.starts_with("read failed")) break;
    }
    ADD_FAILURE() << "no presence event";
  }

  int send(const Identity& who, const std::string& method, const std::string& target, const std::string& body = {},
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req;
    req.Method = method;
    req.RawPath = target;
    req.Headers = std::move(headers);
    EXPECT_TRUE(SignRequest(req, body, audience_, who.person.PrivateKey, who.device.PrivateKey).has_value());
    net::FetchOptions opts;
    for (const auto& [k, v] : req.Headers) opts.Headers.Add(k, v);
    auto res = net::Do(base::Context::Background(), method, "http://" + addr_ + target, body, opts);
    EXPECT_TRUE(res.has_value()) << res.error().Message();
    if (res && res->Status >= 300) last_error_ = res->Body;
    return res ? res->Status : 0;
  }

  std::string createRoom(const Identity& who) {
    auto room = store_->CreateRoom(base::Context::Background(), "", {Member{who.PersonHex(), who.DeviceHex()}});
    EXPECT_TRUE(room.has_value());
    return room ? room->ID : "";
  }

  void admit(const Identity& owner, const std::string& room, const Identity& who, const std::string& role) {
    auto invite = store_->CreateInvite(base::Context::Background(), room, owner.PersonHex(), owner.DeviceHex(),
                                       role, 0);
    ASSERT_TRUE(invite.has_value()) << invite.error().Message();
    auto ok = store_->AcceptInvite(base::Context::Background(), invite->Token, who.PersonHex(), who.DeviceHex());
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  }

  // One accepted changeset through the HTTP API (which announces it); its revision.
  int64_t submit(const Identity& who, const std::string& room, int64_t base, const std::string& path) {
    const std::string content = "content of " + path;
    const std::string hash = base::Sha256Hex(content);
    EXPECT_EQ(send(who, "PUT", "/hub/v1/blobs/" + hash, content, {{"X-Zar-Multiplayer-Room", room}}), 204)
        << last_error_;
    Changeset cs;
    cs.ID = *base::RandomHex(32);
    cs.BaseRevision = base;
    cs.AuthorPerson = who.PersonHex();
    cs.AuthorDevice = who.DeviceHex();
    cs.Operations = {Operation{"create", path, "", "sha256:" + hash}};
    EXPECT_EQ(send(who, "POST", "/hub/v1/rooms/" + room + "/changesets", *json::Encode(cs)), 201) << last_error_;
    return base + 1;
  }

  std::string revision(const std::string& room, int64_t n) {
    return R"({"type":"revision","room":")" + room + R"(","revision":)" + std::to_string(n) + "}";
  }

  zar::testing::TempDir tmp_;
  std::shared_ptr<Store> store_;
  std::string audience_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<net::Server> http_;
  std::string addr_;
  std::jthread thread_;
  std::string last_error_;
};

TEST_F(HubSocketTest, ReplayThenOnlyRevisionsAboveTheCursor) {
  Identity owner = newIdentity();
  const std::string room = createRoom(owner);
  submit(owner, room, 0, "a.txt");
  submit(owner, room, 1, "b.txt");

  Socket all = open(owner, room, "0");
  EXPECT_EQ(next(all), revision(room, 1));
  EXPECT_EQ(next(all), revision(room, 2));
  // Announced again, or already replayed: dropped.
  server_->notify().Publish(room, 2);
  server_->notify().Publish(room, 1);
  std::vector<std::string> before;
  heartbeatAndSkipTo(all, owner, &before);
  EXPECT_TRUE(before.empty()) << before[0];

  // At or above the current revision nothing is replayed; later ones at or below
  // `after` never come. Blanks around the number and text after it are allowed.
  Socket ahead = open(owner, room, "%204xyz");
  Socket current = open(owner, room, "2");
  // Each opens with the room's presence list, which the heartbeat above filled.
  EXPECT_TRUE(next(ahead).starts_with(R"({"type":"presence")"));
  EXPECT_TRUE(next(current).starts_with(R"({"type":"presence")"));
  submit(owner, room, 2, "c.txt");
  submit(owner, room, 3, "d.txt");
  submit(owner, room, 4, "e.txt");
  EXPECT_EQ(next(ahead), revision(room, 5));
  EXPECT_EQ(next(current), revision(room, 3));
  EXPECT_EQ(next(current), revision(room, 4));
  EXPECT_EQ(next(current), revision(room, 5));
  EXPECT_EQ(next(all), revision(room, 3));
  server_->notify().Publish(room, 3);
  before.clear();
  heartbeatAndSkipTo(all, owner, &before);
  EXPECT_EQ(before, (std::vector<std::string>{revision(room, 4), revision(room, 5)}));
}

TEST_F(HubSocketTest, OpeningRefusals) {
  Identity owner = newIdentity(), stranger = newIdentity();
  const std::string room = createRoom(owner);

  Socket bad = open(owner, room, "abc");
  EXPECT_EQ(next(bad), errorMsg("invalid after revision"));
  EXPECT_EQ(next(bad), "read failed: websocket: connection closed");

  auto refused = dial(stranger, room);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "websocket: bad handshake (status 403): " + errorMsg("not a member"));
  auto missing = dial(owner, "nosuchroom");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("websocket: bad handshake (status 403)"))
      << missing.error().Message();
}

TEST_F(HubSocketTest, PresenceGoesToEveryConnectionOfTheRoom) {
  Identity owner = newIdentity(), editor = newIdentity();
  const std::string room = createRoom(owner);
  admit(owner, room, editor, "editor");
  Socket a = open(owner, room);
  Socket b = open(editor, room);
  // Joined before any heartbeat, b got no presence event at opening.
  say(a, R"({"type":"heartbeat","displayName":"  Ada ","activePath":"notes/x.note","extra":1})");
  const std::string list = R"({"type":"presence","room":")" + room + R"(","participants":[{"personKey":")" +
                           owner.PersonHex() + R"(","deviceKey":")" + owner.DeviceHex() +
                           R"(","displayName":"Ada","activePath":"notes/x.note"}]})";
  EXPECT_EQ(next(a), list);
  EXPECT_EQ(next(b), list);
  // A name that is not a string counts as none; b never heartbeats and never appears.
  say(a, R"({"type":"heartbeat","displayName":7})");
  const std::string bare = R"({"type":"presence","room":")" + room + R"(","participants":[{"personKey":")" +
                           owner.PersonHex() + R"(","deviceKey":")" + owner.DeviceHex() + R"("}]})";
  EXPECT_EQ(next(b), bare);
  EXPECT_EQ(next(a), bare);
  // A connection opened now gets the list once after its (empty) replay.
  Socket c = open(editor, room);
  EXPECT_EQ(next(c), bare);
  // The owner's leaving empties the list: null.
  a->Abort();
  a.reset();
  EXPECT_EQ(next(b), R"({"type":"presence","room":")" + room + R"(","participants":null})");
}

TEST_F(HubSocketTest, LiveDocumentRelayAndRoles) {
  Identity owner = newIdentity(), reader = newIdentity();
  const std::string room = createRoom(owner);
  admit(owner, room, reader, "reader");
  Socket o = open(owner, room);
  Socket r = open(reader, room);
  const std::string keysOf = R"(","personKey":")";
  auto keys = [&](const Identity& id) {
    return keysOf + id.PersonHex() + R"(","deviceKey":")" + id.DeviceHex() + "\"";
  };
  const std::string at = R"("room":")" + room + R"(","path":"n.note)";

  say(o, R"({"type":"livedoc_join","path":" n.note "})");
  EXPECT_EQ(next(o), R"({"type":"livedoc_join",)" + at + R"(","ok":true})");
  say(r, R"({"type":"livedoc_join","path":"n.note"})");
  EXPECT_EQ(next(r), R"({"type":"livedoc_join",)" + at + R"(","ok":true})");
  EXPECT_EQ(next(o), R"({"type":"livedoc_join",)" + at + keys(reader) + "}");

  // The owner's sync reaches the reader with the owner's verified keys, whatever the
  // message claims; the reader's is refused, its cursor relayed.
  say(o, R"({"type":"livedoc_sync","path":"n.note","payload":"AAEC","personKey":"forged"})");
  EXPECT_EQ(next(r), R"({"type":"livedoc_sync",)" + at + keys(owner) + R"(,"payload":"AAEC"})");
  say(r, R"({"type":"livedoc_sync","path":"n.note","payload":"AAEC"})");
  EXPECT_EQ(next(r), errorMsg("insufficient role"));
  say(r, R"({"type":"livedoc_cursor","path":"n.note","anchor":3,"head":-4})");
  EXPECT_EQ(next(o), R"({"type":"livedoc_cursor",)" + at + keys(reader) + R"(,"anchor":3,"head":-4})");
  say(r, R"({"type":"livedoc_selection","path":"n.note"})");
  EXPECT_EQ(next(o), R"({"type":"livedoc_selection",)" + at + keys(reader) + R"(,"anchor":0,"head":0})");

  // The refusals, each answered to the sender only.
  struct Case {
    const char* message;
    const char* answer;
  };
  const std::string big(65537, 'A');
  const std::vector<Case> cases = {
      {R"({"path":"n.note"})", "event type required"},
      {R"({"type":5})", "invalid event type"},
      {R"({"type":"livedoc_join"})", "path required"},
      {R"({"type":"livedoc_join","path":3})", "invalid path"},
      {R"({"type":"livedoc_join","path":"  "})", "path required"},
      {R"({"type":"livedoc_join","path":"/abs.note"})", "path must be relative"},
      {R"({"type":"livedoc_join","path":"a/b..c.note"})", "path cannot contain .."},
      {R"({"type":"livedoc_join","path":"x/my.zevarizov"})", "path cannot name .zevarizov"},
      {R"({"type":"livedoc_sync","path":"n.note"})", "payload required"},
      {R"({"type":"livedoc_sync","path":"n.note","payload":1})", "invalid payload"},
      {R"({"type":"livedoc_sync","path":"n.note","payload":"AAE"})", "livedoc_sync payload must be base64"},
      {R"({"type":"livedoc_cursor","path":"n.note","anchor":"1"})", "invalid anchor"},
      {R"({"type":"livedoc_selection","path":"n.note","anchor":1,"head":1.5})", "invalid head"},
      {R"({"type":"livedoc_sync","path":"other.note","payload":"AAEC"})", "join livedoc session before sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    say(o, c.message);
    EXPECT_EQ(next(o), errorMsg(c.answer));
  }
  say(o, R"({"type":"livedoc_sync","path":"n.note","payload":")" + big + R"("})");
  EXPECT_EQ(next(o), errorMsg("livedoc_sync payload exceeds 65536 bytes"));
  // The largest legitimate message still fits under the socket's read limit.
  const std::string largest(65536, 'A');
  say(o, R"({"type":"livedoc_sync","path":"n.note","payload":")" + largest + R"("})");
  EXPECT_EQ(next(r), R"({"type":"livedoc_sync",)" + at + keys(owner) + R"(,"payload":")" + largest + R"("})");

  // An unknown type and an unreadable leave get no answer.
  say(o, R"({"type":"wave"})");
  say(o, R"({"type":"livedoc_leave","path":9})");
  std::vector<std::string> before;
  heartbeatAndSkipTo(o, owner, &before);
  EXPECT_TRUE(before.empty()) << before[0];
  // A JSON array closes the connection without an answer (its own leaving, the empty
  // presence list, may still reach it first).
  say(o, "[1,2]");
  std::string last = next(o);
  if (last.starts_with(R"({"type":"presence")")) last = next(o);
  EXPECT_EQ(last, "read failed: websocket: connection closed");
}

TEST_F(HubSocketTest, JoinsBelongToTheConnectionNotTheDevice) {
  Identity owner = newIdentity();
  const std::string room = createRoom(owner);
  Socket one = open(owner, room);
  Socket two = open(owner, room);
  say(one, R"({"type":"livedoc_join","path":"n.note"})");
  EXPECT_EQ(next(one), R"({"type":"livedoc_join","room":")" + room + R"(","path":"n.note","ok":true})");
  for (const char* kind : {"sync", "cursor", "selection"}) {
    SCOPED_TRACE(kind);
    say(two, std::string(R"({"type":"livedoc_)") + kind + R"(","path":"n.note","payload":"AAEC"})");
    EXPECT_EQ(next(two), errorMsg(std::string("join livedoc session before ") + kind));
  }
}

TEST_F(HubSocketTest, ClosedRoomRefusesOnlySyncs) {
  Identity owner = newIdentity(), editor = newIdentity();
  const std::string room = createRoom(owner);
  admit(owner, room, editor, "editor");
  Socket e = open(editor, room);
  say(e, R"({"type":"livedoc_join","path":"n.note"})");
  EXPECT_EQ(next(e), R"({"type":"livedoc_join","room":")" + room + R"(","path":"n.note","ok":true})");
  ASSERT_EQ(send(owner, "POST", "/hub/v1/rooms/" + room + "/close"), 204);

  Socket o = open(owner, room);
  ASSERT_TRUE(o);
  say(o, R"({"type":"livedoc_join","path":"n.note"})");
  EXPECT_EQ(next(o), R"({"type":"livedoc_join","room":")" + room + R"(","path":"n.note","ok":true})");
  EXPECT_TRUE(next(e).find(R"("type":"livedoc_join")") != std::string::npos);
  say(e, R"({"type":"livedoc_sync","path":"n.note","payload":"AAEC"})");
  EXPECT_EQ(next(e), errorMsg("room is closed"));
  say(e, R"({"type":"livedoc_cursor","path":"n.note","anchor":1,"head":2})");
  EXPECT_TRUE(next(o).starts_with(R"({"type":"livedoc_cursor")"));
  say(e, R"({"type":"livedoc_selection","path":"n.note","anchor":1,"head":2})");
  EXPECT_TRUE(next(o).starts_with(R"({"type":"livedoc_selection")"));
  heartbeatAndSkipTo(e, editor);
}

TEST_F(HubSocketTest, RemovedDeviceLosesItsSocket) {
  Identity owner = newIdentity(), talker = newIdentity(), listener = newIdentity();
  const std::string room = createRoom(owner);
  admit(owner, room, talker, "editor");
  admit(owner, room, listener, "editor");
  Socket o = open(owner, room);
  Socket t = open(talker, room);
  Socket l = open(listener, room);
  for (const Identity* gone : {&talker, &listener}) {
    ASSERT_EQ(send(owner, "DELETE", "/hub/v1/rooms/" + room + "/members",
                   R"({"personKey":")" + gone->PersonHex() + R"("})"),
              204)
        << last_error_;
  }
  // At its next message...
  say(t, R"({"type":"heartbeat"})");
  EXPECT_EQ(next(t), "read failed: websocket: connection closed");
  // ...or at the next event for it, which it never receives.
  say(o, R"({"type":"heartbeat"})");
  EXPECT_TRUE(next(o).starts_with(R"({"type":"presence")"));
  EXPECT_EQ(next(l), "read failed: websocket: connection closed");
}

TEST_F(HubSocketTest, LeavingLeavesEveryJoinedDocument) {
  Identity owner = newIdentity(), editor = newIdentity();
  const std::string room = createRoom(owner);
  admit(owner, room, editor, "editor");
  Socket o = open(owner, room);
  Socket e = open(editor, room);
  for (const Socket* ws : {&o, &e}) {
    for (const char* path : {"a.note", "b.note"}) {
      say(*ws, std::string(R"({"type":"livedoc_join","path":")") + path + "\"}");
      EXPECT_TRUE(next(*ws).ends_with(R"("ok":true})"));
    }
  }
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(next(o).starts_with(R"({"type":"livedoc_join")"));
  ASSERT_TRUE(e->Close(1000, {}, 2s));
  std::vector<std::string> leaves = {next(o), next(o)};
  std::sort(leaves.begin(), leaves.end());
  const std::string tail = R"(","personKey":")" + editor.PersonHex() + R"(","deviceKey":")" + editor.DeviceHex() + "\"}";
  EXPECT_EQ(leaves, (std::vector<std::string>{
                        R"({"type":"livedoc_leave","room":")" + room + R"(","path":"a.note)" + tail,
                        R"({"type":"livedoc_leave","room":")" + room + R"(","path":"b.note)" + tail,
                    }));
}

TEST_F(HubSocketTest, OversizedMessageClosesWith1009) {
  Identity owner = newIdentity();
  const std::string room = createRoom(owner);
  Socket o = open(owner, room);
  say(o, std::string(73729, ' '));
  EXPECT_EQ(next(o), "read failed: websocket: connection closed");
  EXPECT_EQ(o->CloseCode(), 1009);
  // Exactly at the bound it is read (and, not being JSON, closes the connection plainly).
  Socket p = open(owner, room);
  say(p, std::string(73728, ' '));
  EXPECT_EQ(next(p), "read failed: websocket: connection closed");
  EXPECT_NE(p->CloseCode(), 1009);
}

}  // namespace
}  // namespace zar::hub::socket_test
