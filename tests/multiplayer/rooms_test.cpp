// Rooms operated by hand against the real hub: creating, joining and inviting, the
// member and folder operations, the check for unsent work, and pushing and pulling one
// file with conflict copies of local edits.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>

#include "base/hash.h"
#include "multiplayer/pull.h"
#include "multiplayer/push.h"
#include "net/testseam/testseam.h"
#include "rooms_fixture.h"

namespace zar::multiplayer {
namespace {

using namespace testing;

TEST_F(RoomsTest, CreateInviteJoinAndBindTwice) {
  // Without an identity folder, creating sets the default one first.
  Project("A", false);
  // Refusals leave config.toml as it was, the default identity folder included.
  const std::string before = ReadFile(Root("A") + "/.zevarizov/config.toml");
  for (const auto& [hub, bind] : {std::pair{std::string("http://127.0.0.1:1"), "@photos"},
                                  std::pair{hub_.URL(), "@nope"}, std::pair{std::string("http://x.example"), "@photos"}}) {
    Engine e = Eng("A");
    EXPECT_FALSE(CreateRoom(e, Bg(), hub, bind, "pics")) << hub << " " << bind;
    EXPECT_EQ(ReadFile(Root("A") + "/.zevarizov/config.toml"), before) << hub << " " << bind;
  }
  const Binding a = CreateA();
  EXPECT_EQ(a.VolumeID, "photos");
  EXPECT_EQ(a.Hub, hub_.URL());
  EXPECT_EQ(a.HostPath, Host("A"));
  EXPECT_EQ(a.Cursor, 0);
  config::Config cfg = Cfg("A");
  EXPECT_EQ(cfg.Multiplayer.IdentityFolder, dir_ / "xdg/zar/identity");
  EXPECT_EQ(cfg.Multiplayer.Hub, hub_.URL());
  ASSERT_EQ(cfg.Multiplayer.Bindings.size(), 1u);
  EXPECT_EQ(cfg.Multiplayer.Bindings[0].RoomID, a.RoomID);

  Engine ea = Eng("A");
  auto link = Invite(ea, Bg(), "photos", "reader", 0);
  ASSERT_TRUE(link) << link.error().Message();
  std::string escaped = hub_.URL();
  escaped = std::regex_replace(escaped, std::regex("/"), "%2F");
  EXPECT_TRUE(std::regex_match(*link, std::regex("zar://join/" + escaped + "/invite/[0-9a-f]{32}"))) << *link;

  // B, without hub setting of its own, joins by the link and stores the link's hub.
  Engine eb = Eng("B");
  auto joined = JoinViaInvite(eb, Bg(), "http://127.0.0.1:9", "@photos", *link);
  ASSERT_TRUE(joined) << joined.error().Message();
  EXPECT_EQ(joined->RoomID, a.RoomID);
  EXPECT_EQ(joined->Hub, hub_.URL());
  EXPECT_EQ(Cfg("B").Multiplayer.Hub, hub_.URL());

  // A second room for the same volume appends a row; operations keep the first.
  const Binding second = CreateA();
  cfg = Cfg("A");
  ASSERT_EQ(cfg.Multiplayer.Bindings.size(), 2u);
  EXPECT_EQ(cfg.Multiplayer.Bindings[1].RoomID, second.RoomID);
  auto active = Eng("A").ActiveBinding("photos");
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->RoomID, a.RoomID);
}

TEST_F(RoomsTest, JoinRoomNeedsTheIdentityFolder) {
  const Binding a = CreateA();
  Project("B", false, "\n[multiplayer]\nhub = \"http://127.0.0.1:1\"\n");
  Engine eb = Eng("B");
  auto joined = JoinRoom(eb, Bg(), hub_.URL(), "@photos", a.RoomID);
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().Is(ErrIdentityFolderNotSet));
  EXPECT_EQ(Cfg("B").Multiplayer.Hub, "http://127.0.0.1:1");
  EXPECT_TRUE(Cfg("B").Multiplayer.Bindings.empty());
}

TEST_F(RoomsTest, MemberAndInviteAdministration) {
  const Binding a = CreateA();
  JoinB();
  Engine ea = Eng("A");
  auto other = RevokeInvite(ea, Bg(), "photos", "zar://join/http:%2F%2F127.0.0.1:1/invite/" + std::string(32, 'a'));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "multiplayer: invitation hub \"http://127.0.0.1:1\" does not match binding hub \"" +
                                         hub_.URL() + "\"");
  auto link = Invite(ea, Bg(), "photos", "editor", 3600);
  ASSERT_TRUE(link);
  const std::string token = link->substr(link->size() - 32);
  // A bare token is a token of the binding's hub.
  EXPECT_TRUE(RevokeInvite(ea, Bg(), "photos", "  " + token + " "));
  Engine b = Eng("B");
  auto reused = JoinViaInvite(b, Bg(), "", "@photos", *link);
  EXPECT_FALSE(reused);

  auto bid = Eng("B").LoadIdentity();
  ASSERT_TRUE(bid);
  EXPECT_TRUE(SetMemberRole(ea, Bg(), "photos", bid->PersonPublic, "reader"));
  auto blocked = PushFile(b, Bg(), "photos", "x.txt");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(ErrReaderRole));
  EXPECT_EQ(RevokeMember(ea, Bg(), "photos", " ").error().Message(), "multiplayer: --person is required");
  // A second device of B's person (project C sharing B's identity folder) joins too;
  // revoking the person removes both devices.
  ASSERT_TRUE(base::MkdirAll(Host("C")));
  dir_.Write("C/.zevarizov/config.toml", "[[volumes]]\nid = \"photos\"\npath = \"" + Host("C") +
                                             "\"\n\n[multiplayer]\nidentity_folder = \"" + dir_ / "idB" + "\"\n");
  auto link2 = Invite(ea, Bg(), "photos", "editor", 3600);
  ASSERT_TRUE(link2);
  Engine c = Eng("C");
  ASSERT_TRUE(JoinViaInvite(c, Bg(), "", "@photos", *link2));
  ASSERT_EQ(Eng("C").LoadIdentity()->PersonPublic, bid->PersonPublic);
  ASSERT_TRUE(RevokeMember(ea, Bg(), "photos", bid->PersonPublic));
  auto members = NewClient(hub_.URL()).ForRoom(a.RoomID, std::make_shared<Identity>(*Eng("A").LoadIdentity()))
                     .ListMembers(Bg(), a.RoomID);
  ASSERT_TRUE(members) << members.error().Message();
  EXPECT_EQ(members->size(), 1u);

  EXPECT_EQ(SetPaused(ea, "nope", true).error().Message(), "multiplayer: no binding for volume \"nope\"");
  ASSERT_TRUE(SetPaused(ea, "photos", true));
  EXPECT_TRUE(Cfg("A").Multiplayer.Bindings[0].Paused);
  ASSERT_TRUE(SetPaused(ea, "photos", false));
  EXPECT_FALSE(Cfg("A").Multiplayer.Bindings[0].Paused);
}

TEST_F(RoomsTest, ReaderPushUploadsNothing) {
  const Binding a = CreateA();
  JoinB("reader");
  WriteIn("B", "r.txt", "reader bytes");
  Engine b = Eng("B");
  auto rev = PushFile(b, Bg(), "photos", "r.txt");
  ASSERT_FALSE(rev);
  EXPECT_TRUE(rev.error().Is(ErrReaderRole));
  auto exists = NewClient(hub_.URL())
                    .ForRoom(a.RoomID, std::make_shared<Identity>(*Eng("A").LoadIdentity()))
                    .BlobExists(Bg(), a.RoomID, "sha256:" + base::Sha256Hex("reader bytes"));
  ASSERT_TRUE(exists) << exists.error().Message();
  EXPECT_FALSE(*exists);
}

TEST_F(RoomsTest, PushAndPullOneFile) {
  CreateA();
  JoinB();
  WriteIn("A", "a.txt", "first");
  EXPECT_EQ(Push("A", "a.txt"), 1);
  EXPECT_EQ(PullP("B"), 1);
  EXPECT_EQ(ReadIn("B", "a.txt"), "first");
  EXPECT_EQ(Cfg("B").Multiplayer.Bindings[0].Cursor, 1);

  // Backslashes and one leading slash are the room path's own form; two are absolute.
  WriteIn("A", "docs/a.txt", "docs");
  EXPECT_EQ(Push("A", "\\docs\\a.txt"), 2);
  auto m = NewClient(hub_.URL()).ForRoom(Cfg("A").Multiplayer.Bindings[0].RoomID,
                                         std::make_shared<Identity>(*Eng("A").LoadIdentity()));
  auto manifest = m.GetManifest(Bg(), m.RoomID);
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->Entries.size(), 2u);
  EXPECT_EQ(manifest->Entries[1].Path, "docs/a.txt");
  Engine ea = Eng("A");
  EXPECT_FALSE(PushFile(ea, Bg(), "photos", "//etc/passwd"));
  // A file whose own name holds a backslash is told to be renamed.
  WriteIn("A", "back\\slash.txt", "b");
  auto odd = PushFile(ea, Bg(), "photos", "back\\slash.txt");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(),
            "multiplayer: room paths read \"\\\" as a folder separator: rename \"back\\\\slash.txt\" to share it");

  // B's push after A's: B is brought through A's revision before its cursor moves.
  WriteIn("B", "b.txt", "bee");
  EXPECT_EQ(Push("B", "b.txt"), 3);
  EXPECT_EQ(ReadIn("B", "docs/a.txt"), "docs");
  auto base = config::LoadMultiplayerBaseline(Root("B"), "photos");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->Cursor, 3);
  EXPECT_EQ(base->Paths.size(), 3u);

  // A local edit a pull would overwrite is kept as a conflict copy.
  WriteIn("B", "a.txt", "second");
  EXPECT_EQ(Push("B", "a.txt"), 4);
  WriteIn("A", "a.txt", "local edit");
  EXPECT_EQ(PullP("A"), 4);
  EXPECT_EQ(ReadIn("A", "a.txt"), "second");
  auto conflicts = ScanConflictPaths(Host("A"));
  ASSERT_TRUE(conflicts);
  ASSERT_EQ(conflicts->size(), 1u);
  EXPECT_EQ(ReadIn("A", (*conflicts)[0]), "local edit");

  // Nothing new: the cursor file stays, missing files come back, the baseline is saved.
  ASSERT_EQ(::unlink((Host("A") + "/b.txt").c_str()), 0);
  ASSERT_TRUE(config::RemoveMultiplayerBaseline(Root("A"), "photos"));
  const std::string before = ReadFile(Root("A") + "/.zevarizov/config.toml");
  EXPECT_EQ(PullP("A"), 4);
  EXPECT_EQ(ReadFile(Root("A") + "/.zevarizov/config.toml"), before);
  EXPECT_EQ(ReadIn("A", "b.txt"), "bee");
  auto saved = config::LoadMultiplayerBaseline(Root("A"), "photos");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->Found);
  EXPECT_EQ(saved->Cursor, 4);
}

TEST_F(RoomsTest, PushWithTheHubGoneDuringTheUploadIsQueuedAndSentByTheNextPush) {
  // A's hub is reached through a scripted hub; once the first push's role lookup has
  // gone through, every new connection fails as if the hub had stopped, until the test
  // brings it back.
  std::atomic<bool> down{false};
  std::atomic<bool> once{false};
  ScriptedHub front([&](net::ResponseWriter& w, net::Request& r, const std::string& body) {
    auto res = ScriptedHub::Forward(hub_.URL(), r, body);
    if (!res) return ScriptedHub::Reply(w, 502, R"({"error":"upstream down"})");
    // Set before the answer leaves, so the client's next connection already fails.
    if (r.Method == "GET" && r.Path.ends_with("/members") && !once.exchange(true)) down = true;
    // Ranged downloads need their headers.
    if (auto range = res->Headers.Get("Content-Range"); !range.empty()) w.Headers().Set("Content-Range", range);
    ScriptedHub::Reply(w, res->Status, res->Body, res->Headers.Get("Content-Type"));
  });
  Engine ea = Eng("A");
  auto created = CreateRoom(ea, Bg(), front.URL(), "@photos", "pics");
  ASSERT_TRUE(created) << created.error().Message();
  net::TestDialSeam seam;
  seam.Resolve = [&](std::string_view host) -> Result<std::vector<std::string>> {
    if (down) return Fail("test dialer: hub gone");
    return std::vector<std::string>{std::string(host)};
  };
  net::testseam::Install(seam);
  struct ResetSeam {
    ~ResetSeam() { net::testseam::Reset(); }
  } reset;

  // The change is queued, and the push says so instead of naming a revision.
  WriteIn("A", "a.txt", "one");
  auto rev = PushFile(ea, Bg(), "photos", "a.txt");
  ASSERT_FALSE(rev) << *rev;
  EXPECT_TRUE(isHubUnreachable(&rev.error())) << rev.error().Message();
  EXPECT_NE(rev.error().Message().find("a.txt is queued"), std::string::npos) << rev.error().Message();
  EXPECT_TRUE(down);
  auto queue = config::LoadOutboundQueue(Root("A"), "photos");
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue->size(), 1u);
  ASSERT_EQ((*queue)[0].Operations.size(), 1u);
  EXPECT_EQ((*queue)[0].Operations[0].Path, "a.txt");
  EXPECT_EQ((*queue)[0].Operations[0].Hash, "sha256:" + base::Sha256Hex("one"));
  EXPECT_EQ(Cfg("A").Multiplayer.Bindings[0].Cursor, 0);

  // The hub is back: the next push sends the queue first, then its own change.
  down = false;
  WriteIn("A", "b.txt", "two");
  Engine again = Eng("A");
  auto second = PushFile(again, Bg(), "photos", "b.txt");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, 2);
  EXPECT_EQ(config::OutboundQueueLen(Root("A"), "photos").value_or(9), 0u);
  auto manifest = NewClient(hub_.URL())
                      .ForRoom(created->RoomID, std::make_shared<Identity>(*Eng("A").LoadIdentity()))
                      .GetManifest(Bg(), created->RoomID);
  ASSERT_TRUE(manifest) << manifest.error().Message();
  std::vector<std::string> paths;
  for (const hub::ManifestEntry& e : manifest->Entries) paths.push_back(e.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(RoomsTest, CloseRefusesUnsentWork) {
  const Binding a = CreateA();
  Engine ea = Eng("A");
  ASSERT_TRUE(config::AppendOutboundQueue(Root("A"), "photos", "c1", 0, "p", "d", {}));
  ASSERT_TRUE(config::AppendOutboundQueue(Root("A"), "photos", "c2", 0, "p", "d", {}));
  auto queued = CloseRoom(ea, Bg(), "photos");
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().Message(),
            "multiplayer: 2 local change batches have not reached the hub; reconnect and wait for sync before "
            "stopping sharing");
  ASSERT_TRUE(config::ClearOutboundQueue(Root("A"), "photos"));
  WriteIn("A", "new.txt", "n");
  auto files = CloseRoom(ea, Bg(), "photos");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().Message(),
            "multiplayer: 1 local file changes have not reached the hub; resume sharing and wait for sync");
  ASSERT_EQ(::unlink((Host("A") + "/new.txt").c_str()), 0);
  ASSERT_TRUE(CloseRoom(ea, Bg(), "photos"));
  EXPECT_TRUE(Cfg("A").Multiplayer.Bindings[0].Closed);
  auto info = NewClient(hub_.URL())
                  .ForRoom(a.RoomID, std::make_shared<Identity>(*Eng("A").LoadIdentity()))
                  .GetRoom(Bg(), a.RoomID);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_GT(info->Room.ClosedAt, 0);
}

}  // namespace
}  // namespace zar::multiplayer
