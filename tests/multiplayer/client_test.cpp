// The hub client against the real hub, a scripted hub beside it for answers the hub
// never gives, and a dialer that sees every connection the client tries.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/hash.h"
#include "fixtures.h"
#include "net/testseam/testseam.h"

namespace zar::multiplayer {
namespace {

using namespace testing;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool HasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class ClientTest : public ::testing::Test {
 protected:
  TempDir dir_;
  HubProcess hub_{dir_};
  std::shared_ptr<const Identity> owner_ = NewIdentity(dir_, "owner");

  Client OwnerClient(const std::string& url) const { return NewClient(url).ForRoom("", owner_); }
};

TEST_F(ClientTest, OperationsAgainstTheHub) {
  const Client c = OwnerClient(hub_.URL());
  auto room = c.CreateRoom(Bg(), "Shared");
  ASSERT_TRUE(room) << room.error().Message();
  EXPECT_EQ(room->Name, "Shared");
  const Client rc = c.ForRoom(room->ID);

  auto invite = rc.CreateInvite(Bg(), room->ID, "editor", 3600);
  ASSERT_TRUE(invite) << invite.error().Message();
  EXPECT_EQ(invite->Role.Value, "editor");
  auto invites = rc.ListInvites(Bg(), room->ID);
  ASSERT_TRUE(invites);
  ASSERT_EQ(invites->size(), 1u);

  auto editor = NewIdentity(dir_, "editor");
  auto accepted = NewClient(hub_.URL()).AcceptInvite(Bg(), invite->Token, editor);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->Room.ID, room->ID);
  EXPECT_EQ(accepted->Role.Value, "editor");

  auto members = rc.ListMembers(Bg(), room->ID);
  ASSERT_TRUE(members) << members.error().Message();
  EXPECT_EQ(members->size(), 2u);
  ASSERT_TRUE(rc.SetMemberRole(Bg(), room->ID, editor->PersonPublic, "reader"));
  auto role = lookupMemberRole(Bg(), rc, room->ID, *editor);
  ASSERT_TRUE(role) << role.error().Message();
  EXPECT_EQ(role->Value, "reader");
  // A second device of a member joins by itself.
  auto laptop = std::make_shared<const Identity>(
      *LoadOrCreateIdentity(editor->Folder, dir_ / "laptop/.zevarizov/multiplayer/device.key"));
  ASSERT_TRUE(c.JoinRoom(Bg(), room->ID, laptop));
  EXPECT_EQ(lookupMemberRole(Bg(), rc, room->ID, *laptop)->Value, "reader");

  const std::string content = "hello";
  dir_.Write("hello.txt", content);
  auto hash = rc.UploadFile(Bg(), room->ID, dir_ / "hello.txt");
  ASSERT_TRUE(hash) << hash.error().Message();
  EXPECT_EQ(*hash, "sha256:" + base::Sha256Hex(content));
  EXPECT_EQ(*rc.BlobExists(Bg(), room->ID, "  " + *hash + " "), true);
  EXPECT_EQ(*rc.BlobExists(Bg(), room->ID, base::Sha256Hex("other")), false);
  auto rev = rc.SubmitChangeset(Bg(), "cs-1", room->ID, 0, owner_->PersonPublic, owner_->DevicePublic,
                                {hub::Operation{"create", "hello.txt", "", *hash}});
  ASSERT_TRUE(rev) << rev.error().Message();
  EXPECT_EQ(*rev, 1);
  EXPECT_EQ(rc.GetRoom(Bg(), room->ID)->Revision, 1);
  auto manifest = rc.GetManifest(Bg(), room->ID);
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->Entries.size(), 1u);
  EXPECT_EQ(manifest->Entries[0].Path, "hello.txt");
  EXPECT_EQ(rc.ListRevisions(Bg(), room->ID, 0)->size(), 1u);
  EXPECT_EQ(rc.ListRevisions(Bg(), room->ID, 1)->size(), 0u);
  EXPECT_EQ(rc.ListPresence(Bg(), room->ID)->size(), 0u);

  ASSERT_TRUE(rc.RevokeInvite(Bg(), invite->Token));
  EXPECT_EQ(rc.ListInvites(Bg(), room->ID)->size(), 0u);
  // Member removal, as the engine sends it.
  ASSERT_TRUE(rc.deleteJSON(Bg(), "/hub/v1/rooms/" + room->ID + "/members", room->ID,
                            *json::Encode(hub::RevokeMemberRequest{editor->PersonPublic, ""})));
  EXPECT_EQ(rc.ListMembers(Bg(), room->ID)->size(), 1u);
  ASSERT_TRUE(rc.CloseRoom(Bg(), room->ID));
  EXPECT_NE(rc.GetRoom(Bg(), room->ID)->Room.ClosedAt, 0);
}

TEST_F(ClientTest, HubURLs) {
  std::mutex mu;
  std::vector<std::string> dialled;
  net::TestDialSeam seam;
  // Every connection the client tries is seen here, and none leaves loopback.
  seam.Resolve = [&](std::string_view host) -> Result<std::vector<std::string>> {
    std::lock_guard lock(mu);
    dialled.emplace_back(host);
    if (host != "127.0.0.1" && host != "::1") return Fail("test dialer: refused " + std::string(host));
    return std::vector<std::string>{std::string(host)};
  };
  net::testseam::Install(seam);
  struct ResetSeam {
    ~ResetSeam() { net::testseam::Reset(); }
  } reset;

  const std::string port = hub_.Addr().substr(hub_.Addr().rfind(':') + 1);
  const Client padded = OwnerClient("  http://127.0.0.1:" + port + "///  ");
  EXPECT_EQ(padded.BaseURL, "http://127.0.0.1:" + port);
  auto room = padded.CreateRoom(Bg(), "r");
  ASSERT_TRUE(room) << room.error().Message();
  // The same over the IPv6 loopback address, where the machine has one.
  if (HasIPv6Loopback()) {
    TempDir v6_dir;
    HubProcess v6(v6_dir, "[::1]:0");
    EXPECT_TRUE(v6.Addr().starts_with("[::1]:")) << v6.Addr();
    auto v6_room = OwnerClient(v6.URL()).CreateRoom(Bg(), "v6");
    EXPECT_TRUE(v6_room) << v6_room.error().Message();
  }
  for (const std::string& ok : {"http://[::1]:" + port, std::string("http://127.0.0.2"), std::string("HTTPS://h.example"),
                                std::string("http://[::ffff:127.0.0.1]:1")}) {
    EXPECT_TRUE(secureHubURL(ok)) << ok;
  }
  {
    std::lock_guard lock(mu);
    dialled.clear();
  }
  const std::string plain = "multiplayer: use HTTPS for the Hub; HTTP is allowed only on a loopback IP address";
  const std::string invalid = "multiplayer: invalid Hub URL";
  struct Case {
    std::string url, error;
  } cases[] = {
      {"http://localhost:" + port, plain},
      {"http://192.168.1.5", plain},
      {"ftp://127.0.0.1:" + port, plain},
      {"http://user@127.0.0.1:" + port, invalid},
      {"http://127.0.0.1:" + port + "/?x=1", invalid},
      {"http://127.0.0.1:" + port + "/?", invalid},
      {"http://127.0.0.1:" + port + "#top", invalid},
      {"http:///hub", invalid},
      {"127.0.0.1:" + port, invalid},
  };
  for (const auto& c : cases) {
    const Client client = OwnerClient(c.url);
    auto caps = client.GetCapabilities(Bg());
    ASSERT_FALSE(caps) << c.url;
    EXPECT_EQ(caps.error().Message(), c.error) << c.url;
    auto members = client.ListMembers(Bg(), room->ID);
    ASSERT_FALSE(members) << c.url;
    EXPECT_EQ(members.error().Message(), "multiplayer: hub unreachable at " + client.BaseURL + ": " + c.error);
  }
  std::lock_guard lock(mu);
  EXPECT_TRUE(dialled.empty()) << dialled.front();
}

TEST_F(ClientTest, AudienceIsFetchedOncePerFamily) {
  ScriptedHub proxy;
  proxy.SetUpstream(hub_.URL());
  const Client c = OwnerClient(proxy.URL());
  auto room = c.CreateRoom(Bg(), "r");
  ASSERT_TRUE(room) << room.error().Message();
  const Client copy = c.ForRoom(room->ID);
  ASSERT_TRUE(copy.ListMembers(Bg(), room->ID));
  ASSERT_TRUE(copy.ForRoom(room->ID, owner_).GetRoom(Bg(), room->ID));
  EXPECT_EQ(proxy.Seen("GET", "/hub/v1/capabilities").size(), 1u);
  ASSERT_TRUE(OwnerClient(proxy.URL()).ListMembers(Bg(), room->ID));
  EXPECT_EQ(proxy.Seen("GET", "/hub/v1/capabilities").size(), 2u);
  // The signed requests reached the hub with the room header they were signed with.
  auto listed = proxy.Seen("GET", "/hub/v1/rooms/" + room->ID + "/members");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Headers.Get("X-Zar-Multiplayer-Room"), room->ID);
  EXPECT_EQ(listed[0].Headers.Get("X-Zar-Multiplayer-Person"), owner_->PersonPublic);
  EXPECT_EQ(listed[0].Headers.Get("X-Zar-Multiplayer-Protocol"), "zar.multiplayer.hub/v1");
}

TEST_F(ClientTest, HubsWithoutSignedRequestsAreRefused) {
  struct Case {
    std::string audience, scheme;
  } cases[] = {{"", std::string(hub::HubAuthScheme)}, {"aud", "other-scheme-v1"}, {"aud", ""}};
  for (const auto& k : cases) {
    ScriptedHub scripted([&](net::ResponseWriter& w, net::Request& r, const std::string&) {
      if (r.Path == "/hub/v1/capabilities") return ScriptedHub::AnswerCapabilities(w, k.audience, k.scheme);
      ScriptedHub::Reply(w, 200, "{}");
    });
    const Client c = OwnerClient(scripted.URL());
    EXPECT_TRUE(c.GetCapabilities(Bg()));
    for (int i = 0; i < 2; ++i) {
      auto room = c.CreateRoom(Bg(), "r");
      ASSERT_FALSE(room);
      EXPECT_TRUE(Contains(room.error().Message(), "multiplayer: upgrade the Hub to support signed requests"))
          << room.error().Message();
    }
    // Nothing was sent but the capability queries; a failed fetch caches nothing.
    EXPECT_EQ(scripted.Seen().size(), 3u);
    EXPECT_EQ(scripted.Seen("GET", "/hub/v1/capabilities").size(), 3u);
  }
  // No identity: nothing is signed.
  auto bare = NewClient(hub_.URL()).ListMembers(Bg(), "r");
  ASSERT_FALSE(bare);
  EXPECT_TRUE(Contains(bare.error().Message(), "multiplayer: load an identity before connecting to the Hub"));
}

TEST_F(ClientTest, BodiesUpTo16MiBAreSigned) {
  ScriptedHub scripted([&](net::ResponseWriter& w, net::Request& r, const std::string&) {
    if (r.Path == "/hub/v1/capabilities") return ScriptedHub::AnswerCapabilities(w);
    if (r.Path == "/hub/v1/nothing") {
      w.WriteHeader(204);
      return;
    }
    ScriptedHub::Reply(w, 201, R"({"room":{"id":"r1"}})");
  });
  const Client c = OwnerClient(scripted.URL());
  const std::string exact = "\"" + std::string(kMaxSignedBody - 2, 'a') + "\"";
  hub::CreateRoomResponse out;
  ASSERT_TRUE(c.sendJSON(Bg(), "POST", "", "/hub/v1/rooms", exact, &out));
  EXPECT_EQ(out.Room.ID, "r1");
  auto posts = scripted.Seen("POST", "/hub/v1/rooms");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].BodySize, kMaxSignedBody);
  EXPECT_EQ(posts[0].Headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(posts[0].Headers.Get("X-Zar-Hub-Person-Signature").size(), 128u);

  auto over = c.sendJSON(Bg(), "POST", "", "/hub/v1/rooms", exact + " ", &out);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            "multiplayer: hub unreachable at " + c.BaseURL + ": multiplayer: request body exceeds 16 MiB");
  EXPECT_EQ(scripted.Seen("POST", "/hub/v1/rooms").size(), 1u);

  // A 204 decodes nothing into the record given.
  hub::CreateRoomResponse untouched;
  untouched.Room.ID = "kept";
  ASSERT_TRUE(c.sendJSON(Bg(), "POST", "", "/hub/v1/nothing", std::nullopt, &untouched));
  EXPECT_EQ(untouched.Room.ID, "kept");
}

TEST_F(ClientTest, HubRefusals) {
  const Client c = OwnerClient(hub_.URL());
  auto room = c.CreateRoom(Bg(), "r");
  ASSERT_TRUE(room);
  auto stranger = NewIdentity(dir_, "stranger");
  auto refused = NewClient(hub_.URL()).ForRoom(room->ID, stranger).ListMembers(Bg(), room->ID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "multiplayer: hub error: not a member");
  EXPECT_TRUE(isNotMember(refused.error()));
  EXPECT_FALSE(isNotMember(Error("multiplayer: hub error: room is closed")));
  EXPECT_FALSE(isNotMember(Status{}));

  // A member only with another device is no member row of this one.
  auto other_device = LoadOrCreateIdentity(owner_->Folder, dir_ / "second/.zevarizov/multiplayer/device.key");
  ASSERT_TRUE(other_device);
  auto role = lookupMemberRole(Bg(), c, room->ID, *other_device);
  ASSERT_FALSE(role);
  EXPECT_TRUE(role.error().Is(hub::ErrNotMember));
  EXPECT_EQ(role.error().Message(), "not a member");
  EXPECT_EQ(lookupMemberRole(Bg(), c, room->ID, *owner_)->Value, "owner");

  ScriptedHub scripted([&](net::ResponseWriter& w, net::Request& r, const std::string&) {
    if (r.Path == "/hub/v1/capabilities") return ScriptedHub::AnswerCapabilities(w);
    if (r.Path == "/hub/v1/rooms/old/members") {
      return ScriptedHub::Reply(w, 400, R"({"error":"unsupported protocol \"v0\""})");
    }
    if (r.Path == "/hub/v1/rooms/odd/members") return ScriptedHub::Reply(w, 409, R"({"error":42})");
    if (r.Path == "/hub/v1/rooms/huge/members") {
      return ScriptedHub::Reply(w, 200, R"({"members":[{"personKey":")" + std::string(kMaxHubAnswer, 'a') + "\"}]}");
    }
    ScriptedHub::Reply(w, 500, "", "text/plain");
  });
  const Client s = OwnerClient(scripted.URL());
  EXPECT_EQ(s.ListMembers(Bg(), "old").error().Message(),
            "multiplayer: hub rejected protocol version: unsupported protocol \"v0\"; client uses "
            "zar.multiplayer.hub/v1");
  EXPECT_EQ(s.ListMembers(Bg(), "odd").error().Message(), "multiplayer: hub returned HTTP 409");
  // An answer is read up to its cap, never whole.
  auto huge = s.ListMembers(Bg(), "huge");
  ASSERT_FALSE(huge);
  EXPECT_TRUE(Contains(huge.error().Message(), "multiplayer: hub answer exceeds 64 MiB")) << huge.error().Message();
  EXPECT_EQ(s.BlobExists(Bg(), "r", base::Sha256Hex("x")).error().Message(), "multiplayer: hub returned HTTP 500");
  EXPECT_EQ(s.CloseRoom(Bg(), "r").error().Message(), "multiplayer: hub returned HTTP 500");

  hub_.Stop();
  auto down = c.ListMembers(Bg(), room->ID);
  ASSERT_FALSE(down);
  EXPECT_TRUE(Contains(down.error().Message(), "multiplayer: hub unreachable at " + hub_.URL() + ": "))
      << down.error().Message();
}

TEST_F(ClientTest, RouteValuesAreEscaped) {
  ScriptedHub scripted([&](net::ResponseWriter& w, net::Request& r, const std::string&) {
    if (r.Path == "/hub/v1/capabilities") return ScriptedHub::AnswerCapabilities(w);
    ScriptedHub::Reply(w, 404, R"({"error":"not found"})");
  });
  const Client c = OwnerClient(scripted.URL());
  (void)c.ListMembers(Bg(), "../../capabilities?x=");
  (void)c.RevokeInvite(Bg(), "tok/../../rooms");
  auto seen = scripted.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].RawPath, "/hub/v1/rooms/..%2F..%2Fcapabilities%3Fx=/members");
  EXPECT_EQ(seen[1].RawQuery, "");
  EXPECT_EQ(seen[1].Headers.Get("X-Zar-Multiplayer-Room"), "../../capabilities?x=");
  EXPECT_EQ(seen[2].Method, "DELETE");
  EXPECT_EQ(seen[2].RawPath, "/hub/v1/invites/tok%2F..%2F..%2Frooms");
}

}  // namespace
}  // namespace zar::multiplayer
