// The hub's HTTP API on a real server at 127.0.0.1 over a real store in a temporary
// folder: the gate, the room, invitation and blob routes, the refusals (each a JSON
// object with the one member `error`, changing nothing and announcing nothing) and the
// announcement of accepted revisions.
#include "hub/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/tempdir.h"
#include "base/context.h"
#include "base/ed25519.h"
#include "base/hash.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "hub/registry.h"
#include "hub/sign.h"
#include "hub/store.h"
#include "hub_fixture.h"
#include "net/client.h"
#include "net/server.h"

namespace zar::hub::server_test {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A member's two key pairs: the person, and the device it signs from.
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
// Another device of the same person.
Identity otherDevice(const Identity& id) { return {id.person, keyPair()}; }

struct Answer {
  int status = 0;
  std::string body;
  net::Header headers;
};

std::string errorBody(std::string_view text) {
  auto enc = json::Encode(ErrorBody{std::string(text)});
  return enc ? *enc + "\n" : std::string();
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Headers roomHeader(const std::string& room) { return {{"X-Zar-Multiplayer-Room", room}}; }

class HubServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = OpenStore(tmp_.Path());
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    store_ = *store;
    // Signatures carry the real time; the offset moves only the store's view of it, within
    // the request window, for invitation expiry.
    store_->SetClock([this] { return unixNow() + offset_.load(); });
    audience_ = *store_->HubAudience();
    server_ = NewServer(store_);
    http_ = std::make_unique<net::Server>(server_->Handler());
    ASSERT_TRUE(http_->Listen("127.0.0.1:0"));
    base_ = "http://" + http_->Addr();
    thread_ = std::jthread([this] { (void)http_->Serve(); });
  }
  void TearDown() override {
    if (revisions_.Cancel) revisions_.Cancel();
    http_->Close();
  }

  // One request, signed by who when given, with the headers that signing covers.
  Answer send(const Identity* who, const std::string& method, const std::string& target, const std::string& body = {},
              const Headers& headers = {}) {
    Request req;
    req.Method = method;
    const size_t q = target.find('?');
    req.RawPath = target.substr(0, q);
    if (q != std::string::npos) req.RawQuery = target.substr(q + 1);
    req.Headers = headers;
    if (who) {
      auto st = SignRequest(req, body, audience_, who->person.PrivateKey, who->device.PrivateKey);
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    }
    net::FetchOptions opts;
    opts.MaxBody = 4 << 20;
    for (const auto& [k, v] : req.Headers) opts.Headers.Add(k, v);
    auto res = net::Do(base::Context::Background(), method, base_ + target, body, opts);
    EXPECT_TRUE(res.has_value()) << res.error().Message();
    if (!res) return {};
    return {res->Status, res->Body, res->Headers};
  }

  // A new room owned by who; its id.
  std::string createRoom(const Identity& who) {
    Answer a = send(&who, "POST", "/hub/v1/rooms");
    EXPECT_EQ(a.status, 201) << a.body;
    CreateRoomResponse created;
    EXPECT_TRUE(json::Decode(a.body, created).has_value()) << a.body;
    return created.Room.ID;
  }

  // Admits who into the room with role through an invitation of owner.
  void admit(const Identity& owner, const std::string& room, const Identity& who, const std::string& role) {
    Answer inv = send(&owner, "POST", "/hub/v1/rooms/" + room + "/invites", R"({"role":")" + role + R"("})");
    ASSERT_EQ(inv.status, 201) << inv.body;
    CreateInviteResponse created;
    ASSERT_TRUE(json::Decode(inv.body, created).has_value());
    Answer ok = send(&who, "POST", "/hub/v1/invites/" + created.Invite.Token + "/accept", who.MemberJSON());
    ASSERT_EQ(ok.status, 200) << ok.body;
  }

  // Uploads content whole into the room; its hash.
  std::string upload(const Identity& who, const std::string& room, const std::string& content) {
    const std::string hash = base::Sha256Hex(content);
    Answer a = send(&who, "PUT", "/hub/v1/blobs/" + hash, content, roomHeader(room));
    EXPECT_EQ(a.status, 204) << a.body;
    return hash;
  }

  std::string changeset(const Identity& who, const std::string& id, int64_t base, const std::string& path,
                        const std::string& hash, const std::string& op = "create", const std::string& from = "") {
    Changeset cs;
    cs.ID = id;
    cs.BaseRevision = base;
    cs.AuthorPerson = who.PersonHex();
    cs.AuthorDevice = who.DeviceHex();
    cs.Operations = {Operation{op, path, from, "sha256:" + hash}};
    return *json::Encode(cs);
  }

  void watch(const std::string& room) {
    if (revisions_.Cancel) revisions_.Cancel();
    revisions_ = server_->notify().Subscribe(room);
  }

  // Every row of the tables a route may change (the nonces of the gate aside).
  std::string storeState() {
    auto db = testing::RawDB(tmp_.Path());
    std::string out;
    for (const char* table : {"rooms", "members", "changesets", "revisions", "room_counters", "room_manifest",
                              "invites", "hub_config", "audit_events", "revoked_devices", "room_blobs"}) {
      auto st = db.Prepare(std::string("SELECT * FROM ") + table);
      EXPECT_TRUE(st.has_value());
      if (!st) continue;
      out += table;
      out += ":";
      while (true) {
        auto row = st->Step();
        if (!row || !*row) break;
        for (int i = 0; i < st->ColumnCount(); ++i) out += st->Text(i) + ",";
        out += ";";
      }
      out += "\n";
    }
    return out;
  }

  zar::testing::TempDir tmp_;
  std::shared_ptr<Store> store_;
  std::atomic<int64_t> offset_{0};
  std::string audience_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<net::Server> http_;
  std::string base_;
  std::jthread thread_;
  Subscription<RevisionEvent> revisions_;
};

TEST_F(HubServerTest, OpenRoutesAndTheGate) {
  Answer status = send(nullptr, "GET", "/hub/v1/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(status.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(status.body, R"({"state":"running","protocol":"zar.multiplayer.hub/v1","roomCount":0,"blobBytes":0})"
                         "\n");

  Answer caps = send(nullptr, "GET", "/hub/v1/capabilities");
  ASSERT_EQ(caps.status, 200);
  EXPECT_EQ(caps.body, R"({"authentication":"zar-hub-ed25519-v1","audience":")" + audience_ +
                           R"(","protocol":"zar.multiplayer.hub/v1","features":["rooms","blobs","changesets",)"
                           R"("invites","member-roles","room-close","http-polling","room-events","presence",)"
                           R"("livedoc","maintenance","audit","snapshots","gc","quota"]})"
                           "\n");
  EXPECT_EQ(send(nullptr, "POST", "/hub/v1/status").body, errorBody("GET required"));

  const std::string wrong_protocol =
      "unsupported protocol version: set X-Zar-Multiplayer-Protocol to zar.multiplayer.hub/v1";
  struct ProtocolCase {
    const char* value;
    bool passes;
  };
  for (const ProtocolCase& pc :
       {ProtocolCase{"v2", false}, ProtocolCase{"ZAR.multiplayer.hub/v1", false},
        ProtocolCase{"zar.multiplayer.hub/v1x", false}, ProtocolCase{"zar.multiplayer hub/v1", false},
        ProtocolCase{"  zar.multiplayer.hub/v1\t", true}}) {
    for (const char* path : {"/hub/v1/status", "/hub/v1/capabilities"}) {
      Answer a = send(nullptr, "GET", path, "", {{"X-Zar-Multiplayer-Protocol", pc.value}});
      EXPECT_EQ(a.status, pc.passes ? 200 : 400) << pc.value << " " << path;
      if (!pc.passes) {
        EXPECT_EQ(a.body, errorBody(wrong_protocol));
      }
      EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
    }
  }
  Identity owner = newIdentity();

  const std::string unsigned_text = "signed requests are required; upgrade ZAR and the Hub together";
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{{"POST", "/hub/v1/rooms"},
                                                                              {"GET", "/hub/v1/rooms/abc"},
                                                                              {"GET", "/hub/v1/status/"},
                                                                              {"GET", "/hub/v1/capabilities/"},
                                                                              {"GET", "/hub/v1/nowhere"},
                                                                              {"GET", "/elsewhere"},
                                                                              {"DELETE", "/hub/v1/invites/x"}}) {
    Answer a = send(nullptr, method, path);
    EXPECT_EQ(a.status, 401) << method << " " << path;
    EXPECT_EQ(a.body, errorBody(unsigned_text)) << path;
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
  }
  // Signed, a path outside the six patterns gets the router's own answer.
  Answer elsewhere = send(&owner, "GET", "/hub/v1/nowhere");
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_EQ(elsewhere.headers.Get("Cache-Control"), "no-store");

  // A signed header given twice is refused at the gate.
  Answer twice = send(&owner, "POST", "/hub/v1/rooms", "", {{"Content-Type", "a"}, {"Content-Type", "b"}});
  EXPECT_EQ(twice.status, 401);
  EXPECT_EQ(twice.body, errorBody("duplicate authentication header"));
  EXPECT_EQ(*store_->RoomCount(base::Context::Background()), 0);
}

// The refusals of the room and invitation routes, as a table. Each row must leave the
// store as it was and announce nothing.
TEST_F(HubServerTest, RoomRouteRefusals) {
  Identity owner = newIdentity(), editor = newIdentity(), reader = newIdentity(), stranger = newIdentity();
  const std::string room = createRoom(owner);
  admit(owner, room, editor, "editor");
  admit(owner, room, reader, "reader");
  const std::string other_room = createRoom(stranger);
  const std::string closed = createRoom(owner);
  ASSERT_EQ(send(&owner, "POST", "/hub/v1/rooms/" + closed + "/close").status, 204);
  const std::string foreign_blob = upload(stranger, other_room, "only elsewhere");
  const std::string held = upload(owner, room, "held");

  // An invitation that expires: created now, accepted once the store's clock is past it.
  Answer inv = send(&owner, "POST", "/hub/v1/rooms/" + room + "/invites", R"({"ttlSeconds":10})");
  ASSERT_EQ(inv.status, 201);
  CreateInviteResponse expiring;
  ASSERT_TRUE(json::Decode(inv.body, expiring).has_value());

  const std::string r = "/hub/v1/rooms/" + room;
  const std::string missing = "/hub/v1/rooms/0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    const Identity* who;
    std::string method, target, body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"lone brace", &owner, "POST", "/hub/v1/rooms", "{", 400, "invalid JSON body"},
      {"list rooms", &owner, "GET", "/hub/v1/rooms", "", 405, "POST required"},
      {"no room id", &owner, "GET", "/hub/v1/rooms/", "", 404, "room not found"},
      {"unknown sub-resource", &stranger, "GET", r + "/settings", "", 404, "not found"},
      {"more segments", &stranger, "GET", r + "/members/x", "", 404, "not found"},
      {"unlisted method", &owner, "DELETE", r + "/manifest", "", 404, "not found"},
      {"patch members", &stranger, "PATCH", r + "/members", "", 405, "GET, PUT, or DELETE required"},
      {"put invites", &stranger, "PUT", r + "/invites", "", 405, "GET or POST required"},
      {"stranger reads", &stranger, "GET", r, "", 403, "not a member"},
      {"missing room", &owner, "GET", missing, "", 403, "not a member"},
      {"missing manifest", &owner, "GET", missing + "/manifest", "", 403, "not a member"},
      {"missing members", &owner, "GET", missing + "/members", "", 403, "not a member"},
      {"missing put members", &owner, "PUT", missing + "/members", "{}", 403, "not a member"},
      {"missing delete members", &owner, "DELETE", missing + "/members", "{}", 403, "not a member"},
      {"missing close", &owner, "POST", missing + "/close", "", 403, "not a member"},
      {"missing invites", &owner, "GET", missing + "/invites", "", 403, "not a member"},
      {"missing create invite", &owner, "POST", missing + "/invites", "", 403, "not a member"},
      {"missing events", &owner, "GET", missing + "/events", "", 403, "not a member"},
      {"missing presence", &owner, "GET", missing + "/presence", "", 403, "not a member"},
      {"missing revisions", &owner, "GET", missing + "/revisions", "", 403, "not a member"},
      {"missing changeset", &owner, "POST", missing + "/changesets", changeset(owner, "cs-x", 0, "a.txt", held), 403,
       "not a member"},
      {"join as another device", &editor, "POST", r + "/join", otherDevice(editor).MemberJSON(), 403,
       "member does not match signed identity"},
      {"join empty body", &editor, "POST", r + "/join", "", 400, "invalid JSON body"},
      {"join not admitted", &stranger, "POST", r + "/join", stranger.MemberJSON(), 403, "not a member"},
      {"reader changeset", &reader, "POST", r + "/changesets", changeset(reader, "cs-r", 0, "a.txt", held), 403,
       "insufficient role"},
      {"author of another", &editor, "POST", r + "/changesets", changeset(owner, "cs-o", 0, "a.txt", held), 403,
       "author does not match signed identity"},
      {"closed room changeset", &owner, "POST", "/hub/v1/rooms/" + closed + "/changesets",
       changeset(owner, "cs-c", 0, "a.txt", held), 409, "room is closed"},
      // Paths no member could apply: refused before a revision number is taken.
      {"climbing path", &editor, "POST", r + "/changesets", changeset(editor, "cs-p1", 0, "../escape1.txt", held),
       400, "multiplayer: changeset path \"../escape1.txt\" escapes the room"},
      {"absolute path", &editor, "POST", r + "/changesets", changeset(editor, "cs-p2", 0, "/abs", held), 400,
       "multiplayer: changeset path \"/abs\" must be relative"},
      {"climbing after cleaning", &editor, "POST", r + "/changesets", changeset(editor, "cs-p3", 0, "a/../../x", held),
       400, "multiplayer: changeset path \"a/../../x\" escapes the room"},
      {"backslash climb", &editor, "POST", r + "/changesets", changeset(editor, "cs-p4", 0, "..\\x", held), 400,
       "multiplayer: changeset path \"..\\\\x\" escapes the room"},
      {"project folder", &editor, "POST", r + "/changesets",
       changeset(editor, "cs-p5", 0, "sub/.zevarizov/x", held), 400,
       "multiplayer: changeset cannot name .zevarizov (path \"sub/.zevarizov/x\")"},
      {"empty path", &editor, "POST", r + "/changesets", changeset(editor, "cs-p6", 0, "", held), 400,
       "multiplayer: changeset path is empty or contains NUL"},
      {"climbing delete", &editor, "POST", r + "/changesets", changeset(editor, "cs-p7", 0, "../d", held, "delete"),
       400, "multiplayer: changeset path \"../d\" escapes the room"},
      {"climbing rename source", &editor, "POST", r + "/changesets",
       changeset(editor, "cs-p8", 0, "ok.txt", held, "rename", "../y"), 400,
       "multiplayer: rename source: multiplayer: changeset path \"../y\" escapes the room"},
      {"foreign blob", &owner, "POST", r + "/changesets", changeset(owner, "cs-f", 0, "a.txt", foreign_blob), 403,
       "upload the referenced file to this room first"},
      {"after letters", &owner, "GET", r + "/revisions?after=abc", "", 400, "invalid after revision"},
      {"close twice", &owner, "POST", "/hub/v1/rooms/" + closed + "/close", "", 409, "room is closed"},
      {"remove owner", &owner, "DELETE", r + "/members", R"({"personKey":")" + owner.PersonHex() + R"("})", 400,
       "cannot revoke room owner"},
      {"re-role owner", &owner, "PUT", r + "/members",
       R"({"personKey":")" + owner.PersonHex() + R"(","role":"reader"})", 400, "cannot revoke room owner"},
      {"editor lists invites", &editor, "GET", r + "/invites", "", 403, "insufficient role"},
      {"editor invites", &editor, "POST", r + "/invites", "", 403, "insufficient role"},
      {"editor closes", &editor, "POST", r + "/close", "", 403, "insufficient role"},
      {"editor removes", &editor, "DELETE", r + "/members", R"({"personKey":")" + reader.PersonHex() + R"("})", 403,
       "insufficient role"},
      {"owner invitation", &owner, "POST", r + "/invites", R"({"role":"owner"})", 400,
       "hub: invalid invite role \"owner\""},
      {"members empty body", &owner, "PUT", r + "/members", "", 400, "invalid JSON body"},
      {"unknown invitation", &owner, "DELETE", "/hub/v1/invites/0000", "", 400, "invitation not found"},
      {"no invitation token", &owner, "DELETE", "/hub/v1/invites/", "", 404, "not found"},
      {"invitation bad shape", &owner, "GET", "/hub/v1/invites/x/accept", "", 404, "not found"},
      {"editor revokes invitation", &editor, "DELETE", "/hub/v1/invites/" + expiring.Invite.Token, "", 403,
       "insufficient role"},
      {"accept for another", &stranger, "POST", "/hub/v1/invites/" + expiring.Invite.Token + "/accept",
       owner.MemberJSON(), 403, "member does not match signed identity"},
      {"accept unknown", &stranger, "POST", "/hub/v1/invites/0000/accept", stranger.MemberJSON(), 400,
       "invitation not found"},
  };
  watch(room);
  for (const Case& c : cases) {
    const std::string before = storeState();
    Answer a = send(c.who, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.body, errorBody(c.error)) << c.name;
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(storeState(), before) << c.name;
  }
  EXPECT_EQ(revisions_.Queue->Size(), 0u);

  offset_ = 20;
  const std::string before = storeState();
  Answer expired =
      send(&stranger, "POST", "/hub/v1/invites/" + expiring.Invite.Token + "/accept", stranger.MemberJSON());
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(expired.body, errorBody("invitation expired"));
  EXPECT_EQ(storeState(), before);
}

TEST_F(HubServerTest, RoomLifecycleOverTheRoutes) {
  Identity owner = newIdentity(), editor = newIdentity();
  Answer made = send(&owner, "POST", "/hub/v1/rooms");
  ASSERT_EQ(made.status, 201);
  CreateRoomResponse created;
  ASSERT_TRUE(json::Decode(made.body, created).has_value());
  EXPECT_EQ(made.body, R"({"room":{"id":")" + created.Room.ID + "\"}}\n");  // no name, open
  const std::string room = created.Room.ID;
  const std::string r = "/hub/v1/rooms/" + room;

  Answer named = send(&owner, "POST", "/hub/v1/rooms", R"({"name":"Plans","extra":1})");
  EXPECT_EQ(named.status, 201);
  EXPECT_NE(named.body.find(R"("name":"Plans")"), std::string::npos);

  // The creator owns the room; a room without changesets has no revisions (null).
  Answer members = send(&owner, "GET", r + "/members");
  ASSERT_EQ(members.status, 200);
  EXPECT_EQ(members.body, R"({"members":[{"personKey":")" + owner.PersonHex() + R"(","deviceKey":")" +
                              owner.DeviceHex() + R"(","role":"owner"}]})" + "\n");
  EXPECT_EQ(send(&owner, "GET", r + "/revisions").body, "{\"revisions\":null}\n");
  EXPECT_EQ(send(&owner, "GET", r + "/invites").body, "{\"invites\":null}\n");
  EXPECT_EQ(send(&owner, "GET", r + "/presence").body, "{\"participants\":null}\n");

  admit(owner, room, editor, "editor");
  // A second device of the editor joins with the person's role.
  Identity laptop = otherDevice(editor);
  EXPECT_EQ(send(&laptop, "POST", r + "/join", laptop.MemberJSON()).status, 204);

  watch(room);
  const std::string hash = upload(editor, room, "hello");
  Answer first = send(&editor, "POST", r + "/changesets", changeset(editor, "cs-1", 0, "a.txt", hash));
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, "{\"revision\":1}\n");
  Answer second = send(&laptop, "POST", r + "/changesets", changeset(laptop, "cs-2", 1, "b.txt", hash));
  EXPECT_EQ(second.body, "{\"revision\":2}\n");
  for (int64_t want : {1, 2}) {
    auto ev = revisions_.Queue->TryReceive();
    ASSERT_TRUE(ev.has_value()) << want;
    EXPECT_EQ(*json::Encode(*ev),
              R"({"type":"revision","room":")" + room + R"(","revision":)" + std::to_string(want) + "}");
  }

  ListRevisionsResponse all, later;
  ASSERT_TRUE(json::Decode(send(&owner, "GET", r + "/revisions").body, all).has_value());
  ASSERT_EQ(all.Revisions.size(), 2u);
  EXPECT_EQ(all.Revisions[1].Changeset.RoomID, room);
  // After is read from the start of the text, the rest ignored.
  ASSERT_TRUE(json::Decode(send(&owner, "GET", r + "/revisions?after=%201x").body, later).has_value());
  ASSERT_EQ(later.Revisions.size(), 1u);
  EXPECT_EQ(later.Revisions[0].Number, 2);

  Manifest manifest;
  ASSERT_TRUE(json::Decode(send(&editor, "GET", r + "/manifest").body, manifest).has_value());
  EXPECT_EQ(manifest.Revision, 2);
  EXPECT_EQ(manifest.Entries.size(), 2u);
  RoomInfo info;
  ASSERT_TRUE(json::Decode(send(&editor, "GET", r).body, info).has_value());
  EXPECT_EQ(info.Revision, 2);

  // The owner re-roles and removes; the removed device is refused from then on.
  EXPECT_EQ(
      send(&owner, "PUT", r + "/members", R"({"personKey":")" + editor.PersonHex() + R"(","role":"reader"})").status,
      204);
  EXPECT_EQ(send(&editor, "POST", r + "/changesets", changeset(editor, "cs-3", 2, "c.txt", hash)).body,
            errorBody("insufficient role"));
  EXPECT_EQ(send(&owner, "DELETE", r + "/members",
                 R"({"personKey":")" + editor.PersonHex() + R"(","deviceKey":")" + laptop.DeviceHex() + R"("})")
                .status,
            204);
  EXPECT_EQ(send(&laptop, "GET", r).body, errorBody("not a member"));

  Answer inv = send(&owner, "POST", r + "/invites");
  ASSERT_EQ(inv.status, 201);
  CreateInviteResponse invite;
  ASSERT_TRUE(json::Decode(inv.body, invite).has_value());
  EXPECT_EQ(invite.Invite.Role, RoleEditor);
  EXPECT_EQ(send(&owner, "DELETE", "/hub/v1/invites/" + invite.Invite.Token).status, 204);
  Identity late = newIdentity();
  EXPECT_EQ(send(&late, "POST", "/hub/v1/invites/" + invite.Invite.Token + "/accept", late.MemberJSON()).body,
            errorBody("invitation revoked"));

  EXPECT_EQ(send(&owner, "POST", r + "/close").status, 204);
  // A closed room stays readable.
  EXPECT_EQ(send(&owner, "GET", r + "/manifest").status, 200);
  // The event socket's route answers a plain GET as the WebSocket server does.
  Answer plain = send(&owner, "GET", r + "/events");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body,
            "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' "
            "header\n");

  Answer status = send(nullptr, "GET", "/hub/v1/status");
  EXPECT_NE(status.body.find(R"("roomCount":2,"blobBytes":5)"), std::string::npos) << status.body;
}

TEST_F(HubServerTest, RoomCreationLimitedToListedKeys) {
  Identity listed = newIdentity(), other = newIdentity();
  auto db = testing::RawDB(tmp_.Path());
  for (const char* blank : {"", " \n\t"}) {
    testing::Exec(
        db, std::string("INSERT OR REPLACE INTO hub_config(key, value) VALUES('room_creators', '") + blank + "')");
    EXPECT_EQ(send(&other, "POST", "/hub/v1/rooms").status, 201) << "blank list: anyone";
  }
  testing::Exec(db, "INSERT OR REPLACE INTO hub_config(key, value) VALUES('room_creators', '" + std::string(64, 'a') +
                        ",\n " + listed.PersonHex() + "')");
  const std::string before = storeState();
  Answer refused = send(&other, "POST", "/hub/v1/rooms", R"({"name":"x"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, errorBody("room creation is limited to keys listed by the Hub operator"));
  EXPECT_EQ(storeState(), before);
  // The list names persons: any device of a listed person may create.
  Identity second = otherDevice(listed);
  EXPECT_EQ(send(&second, "POST", "/hub/v1/rooms").status, 201);
}

TEST_F(HubServerTest, BlobRoutes) {
  Identity owner = newIdentity(), reader = newIdentity(), stranger = newIdentity();
  const std::string room = createRoom(owner);
  admit(owner, room, reader, "reader");
  const std::string other_room = createRoom(stranger);
  const std::string content = "0123456789";
  const std::string hash = upload(owner, room, content);
  const std::string empty = upload(owner, room, "");
  const std::string elsewhere = upload(stranger, other_room, "elsewhere");
  const std::string big(2 * 1024 * 1024 + 10, 'b');
  const std::string big_hash = base::Sha256Hex(big);
  ASSERT_EQ(send(&owner, "PUT", "/hub/v1/blobs/" + big_hash, big, roomHeader(room)).status, 204);

  const std::string b = "/hub/v1/blobs/";
  struct Case {
    std::string name;
    const Identity* who;
    std::string method, target;
    Headers headers;
    int status;
    std::string body;  // the bytes, or the error text for a refusal
    std::string range = {};
  };
  const Headers in_room = roomHeader(room);
  const std::vector<Case> cases = {
      {"whole", &reader, "GET", b + hash, in_room, 200, content},
      {"prefixed hash", &reader, "GET", b + "sha256:" + hash, in_room, 200, content},
      {"range", &reader, "GET", b + hash + "?offset=2&length=3", in_room, 206, "234", "bytes 2-4/10"},
      {"range cut at the end", &reader, "GET", b + hash + "?offset=8&length=100", in_room, 206, "89", "bytes 8-9/10"},
      {"empty blob at 0", &reader, "GET", b + empty + "?offset=0&length=5", in_room, 200, ""},
      {"largest length", &reader, "GET", b + big_hash + "?offset=0&length=2097152", in_room, 206,
       big.substr(0, 2097152), "bytes 0-2097151/2097162"},
      {"no room header", &reader, "GET", b + hash, {}, 400, "room header required"},
      {"bad hash", &reader, "GET", b + "sha256:" + std::string(64, 'A'), in_room, 400, "invalid blob hash"},
      {"length 0", &reader, "GET", b + hash + "?offset=0&length=0", in_room, 400, "invalid blob range"},
      {"length too long", &reader, "GET", b + big_hash + "?offset=0&length=2097153", in_room, 400,
       "invalid blob range"},
      {"offset alone", &reader, "GET", b + hash + "?offset=1", in_room, 400, "invalid blob range"},
      {"offset twice", &reader, "GET", b + hash + "?offset=1&offset=1&length=1", in_room, 400, "invalid blob range"},
      {"negative offset", &reader, "GET", b + hash + "?offset=-1&length=1", in_room, 400, "invalid blob range"},
      {"offset at the size", &reader, "GET", b + hash + "?offset=10&length=1", in_room, 416,
       "blob range exceeds file size"},
      {"past the empty blob", &reader, "GET", b + empty + "?offset=1&length=1", in_room, 416,
       "blob range exceeds file size"},
      {"another room's blob", &reader, "GET", b + elsewhere, in_room, 404, "blob not found"},
      {"another room's blob head", &reader, "HEAD", b + elsewhere, in_room, 404, ""},
      {"stranger", &stranger, "GET", b + hash, in_room, 403, "not a member"},
      {"reader uploads", &reader, "PUT", b + base::Sha256Hex("r"), in_room, 403, "insufficient role"},
      {"other method", &reader, "DELETE", b + hash, in_room, 405, "GET, HEAD, or PUT required"},
      {"other shape", &reader, "GET", b + hash + "/parts", in_room, 404, "not found"},
      {"status of the stranger", &stranger, "GET", b + hash + "/status", in_room, 403, "not a member"},
  };
  for (const Case& c : cases) {
    const std::string before = storeState();
    Answer a = send(c.who, c.method, c.target, "", c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body.substr(0, 200);
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store") << c.name;
    if (c.status < 300) {
      EXPECT_EQ(a.body, c.body) << c.name;
      EXPECT_EQ(a.headers.Get("Content-Type"), "application/octet-stream") << c.name;
      EXPECT_EQ(a.headers.Get("Content-Length"), std::to_string(c.body.size())) << c.name;
      EXPECT_EQ(a.headers.Get("Content-Range"), c.range) << c.name;
    } else if (c.method != "HEAD") {
      EXPECT_EQ(a.body, errorBody(c.body)) << c.name;
      EXPECT_EQ(storeState(), before) << c.name;
    }
  }

  Answer head = send(&reader, "HEAD", b + hash, "", in_room);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), "10");
  EXPECT_TRUE(head.body.empty());

  EXPECT_EQ(send(&reader, "GET", b + hash + "/status", "", in_room).body,
            "{\"complete\":true,\"received\":10,\"total\":10}\n");

  // A chunk, then the quota: the finished blobs hold 2 MiB + 19 bytes.
  const std::string chunked = "abcdef";
  const std::string chunked_hash = base::Sha256Hex(chunked);
  Headers part = in_room;
  part.emplace_back("Content-Range", "bytes 0-2/6");
  EXPECT_EQ(send(&owner, "PUT", b + chunked_hash, "abc", part).status, 204);
  EXPECT_EQ(send(&owner, "GET", b + chunked_hash + "/status", "", in_room).body,
            "{\"complete\":false,\"received\":3}\n");

  auto bytes = store_->BlobBytesOnDisk();
  ASSERT_TRUE(bytes.has_value());
  ASSERT_TRUE(store_->SetQuotaBytes(*bytes + 3).has_value());
  const std::string before = storeState();
  Answer over = send(&owner, "PUT", b + base::Sha256Hex("four"), "four", in_room);
  EXPECT_EQ(over.status, 507);
  ASSERT_TRUE(base::HasPrefix(over.body, "{\"error\":\"hub: storage quota exceeded")) << over.body;
  EXPECT_EQ(storeState(), before);
  EXPECT_EQ(send(&owner, "PUT", b + base::Sha256Hex("thr"), "thr", in_room).status, 204);

  // A closed room still serves its blobs and takes no more.
  ASSERT_EQ(send(&owner, "POST", "/hub/v1/rooms/" + room + "/close").status, 204);
  EXPECT_EQ(send(&reader, "GET", b + hash, "", in_room).status, 200);
  Answer closed = send(&owner, "PUT", b + base::Sha256Hex("x"), "x", in_room);
  EXPECT_EQ(closed.status, 409);
  EXPECT_EQ(closed.body, errorBody("room is closed"));
}

// A verified request is handled while its nonce is being flushed, but its answer waits
// for that flush; a failed flush answers 401 with its text in place of the handler's.
TEST_F(HubServerTest, AnAnswerWaitsForTheFlushOfItsNonce) {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, held = false, release = false;
  store_->SetLogFlushForTest([&]() -> Status {
    std::unique_lock lock(mu);
    if (!hold) return {};
    hold = false;
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return Fail("sync hub.sqlite-wal: input/output error");
  });
  Identity owner = newIdentity();
  const std::string room = createRoom(owner);
  const std::string content = "held back";
  const std::string hash = base::Sha256Hex(content);
  {
    std::lock_guard lock(mu);
    hold = true;
  }
  auto put = std::async(std::launch::async,
                        [&] { return send(&owner, "PUT", "/hub/v1/blobs/" + hash, content, roomHeader(room)); });
  auto soon = [](auto pred) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return pred();
  };
  // Whatever is seen, the flush is let go before anything can end the test.
  const bool flushing = soon([&] {
    std::lock_guard lock(mu);
    return held;
  });
  const bool handled = soon([&] { return store_->HasRoomBlob(base::Context::Background(), room, hash); });
  const bool answered_early = put.wait_for(0s) == std::future_status::ready;
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(flushing);
  EXPECT_TRUE(handled) << "the handler waited for the flush of the nonce";
  EXPECT_FALSE(answered_early) << "answered before its nonce was on the disk";
  Answer answer = put.get();
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, errorBody("sync hub.sqlite-wal: input/output error"));

  // The next request's flush succeeds, and so does it.
  EXPECT_EQ(send(&owner, "GET", "/hub/v1/rooms/" + room).status, 200);
}

}  // namespace
}  // namespace zar::hub::server_test
