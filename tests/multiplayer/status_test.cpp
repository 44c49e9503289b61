// The sharing report and leaving: bindings without a room, the hub's states when it is
// down or refuses, what an owner sees, the feed, and leaving with and without unsent
// work. (The report's Status function hides the Status type: this file builds alone.)
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "rooms_fixture.h"
#include "multiplayer/status.h"

namespace zar::multiplayer {
namespace {

using namespace testing;

ProjectStatus MustStatus(Engine e) {
  auto st = Status(e, Bg());
  EXPECT_TRUE(st) << st.error().Message();
  return st ? *st : ProjectStatus{};
}

TEST(BindLabel, Forms) {
  config::Config cfg;
  cfg.Volumes.push_back(config::Volume{.ID = "v1", .Name = " Photos "});
  cfg.Volumes.push_back(config::Volume{.ID = "v2"});
  EXPECT_EQ(bindLabel(cfg, {.Volume = "home", .Subpath = "notes"}), "@home/notes");
  EXPECT_EQ(bindLabel(cfg, {.Volume = "v1"}), "@Photos");
  EXPECT_EQ(bindLabel(cfg, {.Volume = "v2"}), "@v2");
  EXPECT_EQ(bindLabel(cfg, {.Volume = "gone"}), "@gone");
}

TEST_F(RoomsTest, StatusWithoutRooms) {
  Engine empty = Eng("A");
  auto none = Status(empty, Bg());
  ASSERT_TRUE(none) << none.error().Message();
  auto text = json::Encode(*none);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"bindings\":null"), std::string::npos) << *text;

  // A row without hub or room: its folder state, and no hub call.
  Project("A", false, "\n[multiplayer]\n\n[[multiplayer.bindings]]\nvolume = \"photos\"\n");
  for (int i = 0; i < 7; ++i) WriteIn("A", "c (conflict local 2026-01-0" + std::to_string(i + 1) + ").txt", "x");
  ASSERT_TRUE(config::AppendOutboundQueue(Root("A"), "photos", "c1", 0, "p", "d", {}));
  const ProjectStatus st = MustStatus(Eng("A"));
  ASSERT_EQ(st.Bindings.size(), 1u);
  const BindingStatus& b = st.Bindings[0];
  EXPECT_EQ(b.State, "unbound");
  EXPECT_EQ(b.Bind, "@photos");
  EXPECT_EQ(b.ConflictCount, 7);
  EXPECT_EQ(b.Conflicts.size(), 5u);
  EXPECT_EQ(b.OutboundPending, 1);
  EXPECT_TRUE(b.Unshared.empty());
  // A name with a backslash cannot be shared as it is: listed, as is a folder so named.
  WriteIn("A", "back\\slash.txt", "b");
  WriteIn("A", "odd\\dir/in.txt", "i");
  EXPECT_EQ(MustStatus(Eng("A")).Bindings[0].Unshared, (std::vector<std::string>{"back\\slash.txt", "odd\\dir"}));
  auto listed = json::Encode(MustStatus(Eng("A")));
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->find(R"("unshared":["back\\slash.txt","odd\\dir"])"), std::string::npos) << *listed;

  // A bound row needs the identity folder.
  Project("A", false,
          "\n[multiplayer]\n\n[[multiplayer.bindings]]\nvolume = \"photos\"\nhub = \"" + hub_.URL() +
              "\"\nroom_id = \"r1\"\n");
  Engine e = Eng("A");
  auto missing = Status(e, Bg());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrIdentityFolderNotSet));
}

TEST_F(RoomsTest, StatusOfALiveRoom) {
  const Binding a = CreateA();
  JoinB();
  Engine ea = Eng("A");
  ASSERT_TRUE(Invite(ea, Bg(), "photos", "reader", 3600));
  for (int i = 1; i <= 3; ++i) {
    WriteIn("B", "f" + std::to_string(i), "x" + std::to_string(i));
    Push("B", "f" + std::to_string(i));
  }
  ASSERT_TRUE(config::UpdateMultiplayerCursor(Root("A"), "photos", 1));
  ProjectStatus st = MustStatus(Eng("A"));
  EXPECT_EQ(st.Hub, hub_.URL());
  ASSERT_EQ(st.Bindings.size(), 1u);
  BindingStatus b = st.Bindings[0];
  EXPECT_EQ(b.State, "connected");
  EXPECT_EQ(b.RoomName, "pics");
  EXPECT_EQ(b.Role, "owner");
  EXPECT_TRUE(b.CanInvite && b.CanWrite);
  EXPECT_EQ(b.Members.size(), 2u);
  EXPECT_EQ(b.Participants.size(), 2u);
  ASSERT_FALSE(b.Invites.empty());
  EXPECT_EQ(b.Invites.back().Role, "reader");
  EXPECT_EQ(b.HubRevision, 3);
  EXPECT_EQ(b.Pending, 2);
  EXPECT_EQ(b.SyncPhase, "idle");
  // A room whose few revisions are all applied still shows them in the feed.
  EXPECT_EQ(b.Activity.size(), 3u);

  // An editor sees no invitations; at the hub's revision nothing is pending.
  st = MustStatus(Eng("B"));
  b = st.Bindings[0];
  EXPECT_EQ(b.Role, "editor");
  EXPECT_FALSE(b.CanInvite);
  EXPECT_TRUE(b.Invites.empty());
  EXPECT_EQ(b.Cursor, 3);
  EXPECT_EQ(b.Pending, 0);
  auto text = json::Encode(b);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("\"pending\""), std::string::npos);

  // The room closed on the hub, the row not.
  ASSERT_TRUE(NewClient(hub_.URL())
                  .ForRoom(a.RoomID, std::make_shared<Identity>(*Eng("A").LoadIdentity()))
                  .CloseRoom(Bg(), a.RoomID));
  b = MustStatus(Eng("B")).Bindings[0];
  EXPECT_TRUE(b.Closed);
  EXPECT_EQ(b.State, "closed");
}

TEST_F(RoomsTest, StatusOfARevokedMember) {
  CreateA();
  JoinB();
  Engine ea = Eng("A");
  auto bid = Eng("B").LoadIdentity();
  ASSERT_TRUE(bid);
  ASSERT_TRUE(RevokeMember(ea, Bg(), "photos", bid->PersonPublic));
  const BindingStatus b = MustStatus(Eng("B")).Bindings[0];
  EXPECT_EQ(b.State, "forbidden");
  EXPECT_EQ(b.LastError, "not a member");
}

TEST_F(RoomsTest, StatusWithTheHubDown) {
  CreateA();
  hub_.Stop();
  BindingStatus b = MustStatus(Eng("A")).Bindings[0];
  EXPECT_EQ(b.State, "unreachable");
  EXPECT_NE(b.LastError.find("hub unreachable"), std::string::npos) << b.LastError;

  ASSERT_TRUE(config::AppendOutboundQueue(Root("A"), "photos", "c1", 0, "p", "d", {}));
  ASSERT_TRUE(config::AppendOutboundQueue(Root("A"), "photos", "c2", 0, "p", "d", {}));
  b = MustStatus(Eng("A")).Bindings[0];
  EXPECT_EQ(b.State, "offline");
  EXPECT_EQ(b.Connection, "offline");
  EXPECT_EQ(b.SyncPhase, "idle");
  EXPECT_EQ(b.OutboundPending, 2);

  struct Case {
    bool paused, closed;
    std::string state;
  };
  for (const Case& c : {Case{true, false, "paused"}, Case{false, true, "closed"}, Case{true, true, "closed"}}) {
    ASSERT_TRUE(config::SetMultiplayerBindingFlag(Root("A"), "photos", "paused", c.paused));
    ASSERT_TRUE(config::SetMultiplayerBindingFlag(Root("A"), "photos", "closed", c.closed));
    EXPECT_EQ(MustStatus(Eng("A")).Bindings[0].State, c.state) << c.paused << c.closed;
  }
}

// Many bindings are asked of the hub at once; the report still lists them in their
// stored order, each equal to its report made alone, and fails with the error of the
// first failing row whichever finishes first.
TEST_F(RoomsTest, StatusOfManyBindingsKeepsTheirOrder) {
  constexpr int kRooms = 11;
  std::string volumes;
  for (int i = 0; i < kRooms; ++i) {
    const std::string id = "v" + std::to_string(i);
    ASSERT_TRUE(base::MkdirAll(Host("A") + "-" + id));
    volumes += "[[volumes]]\nid = \"" + id + "\"\npath = \"" + Host("A") + "-" + id + "\"\n";
  }
  dir_.Write("A/.zevarizov/config.toml",
             volumes + "\n[multiplayer]\nidentity_folder = \"" + dir_ / "idA" + "\"\n");
  std::vector<std::string> rooms;
  for (int i = 0; i < kRooms; ++i) {
    Engine a = Eng("A");
    auto b = CreateRoom(a, Bg(), hub_.URL(), "@v" + std::to_string(i), "room " + std::to_string(i));
    ASSERT_TRUE(b) << b.error().Message();
    rooms.push_back(b->RoomID);
  }
  const config::Config cfg = Cfg("A");
  ASSERT_EQ(cfg.Multiplayer.Bindings.size(), static_cast<size_t>(kRooms));
  Engine alone = Eng("A");
  const ProjectStatus st = MustStatus(Eng("A"));
  ASSERT_EQ(st.Bindings.size(), static_cast<size_t>(kRooms));
  for (int i = 0; i < kRooms; ++i) {
    auto one = bindingStatus(alone, Bg(), cfg, cfg.Multiplayer.Bindings[static_cast<size_t>(i)]);
    ASSERT_TRUE(one) << one.error().Message();
    EXPECT_EQ(st.Bindings[static_cast<size_t>(i)].RoomName, "room " + std::to_string(i));
    EXPECT_EQ(st.Bindings[static_cast<size_t>(i)], *one) << i;
  }

  // Rows that fail, put among the good ones: a volume no longer declared and a hub
  // address of the wrong scheme.
  auto rows = [&](const std::vector<std::pair<int, std::string>>& bad) {
    std::string text = volumes + "\n[multiplayer]\nidentity_folder = \"" + dir_ / "idA" + "\"\n";
    for (int i = 0; i < kRooms; ++i) {
      std::string volume = "v" + std::to_string(i), hub = hub_.URL();
      for (const auto& [at, what] : bad) {
        if (at != i) continue;
        (what == "gone" ? volume : hub) = what;
      }
      text += "\n[[multiplayer.bindings]]\nvolume = \"" + volume + "\"\nhub = \"" + hub + "\"\nroom_id = \"" +
              rooms[static_cast<size_t>(i)] + "\"\n";
    }
    dir_.Write("A/.zevarizov/config.toml", text);
  };
  struct Case {
    std::vector<std::pair<int, std::string>> bad;
    std::string error;
  };
  const std::string scheme = "multiplayer: --hub URL \"ftp://h\" must start with http:// or https://";
  for (const Case& c : {Case{{{9, "ftp://h"}}, scheme}, Case{{{0, "ftp://h"}, {kRooms - 1, "gone"}}, scheme},
                        Case{{{3, "gone"}, {6, "ftp://h"}}, ""}}) {
    rows(c.bad);
    const config::Config bad_cfg = Cfg("A");
    std::string expected = c.error;
    if (expected.empty()) {
      auto alone_error = bindingStatus(alone, Bg(), bad_cfg, bad_cfg.Multiplayer.Bindings[3]);
      ASSERT_FALSE(alone_error);
      expected = alone_error.error().Message();
    }
    Engine e = Eng("A");
    auto failed = Status(e, Bg());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), expected);
  }
}

TEST_F(RoomsTest, Leave) {
  Engine ea = Eng("A");
  EXPECT_EQ(Leave(ea, "").error().Message(), "multiplayer: no active multiplayer binding");
  // A row that never reached a room, over an empty folder, leaves without a hub.
  Project("A", true, "\n[[multiplayer.bindings]]\nvolume = \"photos\"\n");
  ea = Eng("A");
  ASSERT_TRUE(Leave(ea, "photos")) << Leave(ea, "photos").error().Message();
  EXPECT_TRUE(Cfg("A").Multiplayer.Bindings.empty());

  CreateA();
  WriteIn("A", "a.txt", "one");
  EXPECT_EQ(Push("A", "a.txt"), 1);
  ASSERT_TRUE(config::AppendOutboundQueue(Root("A"), "photos", "c1", 1, "p", "d", {}));
  ea = Eng("A");
  auto pending = Leave(ea, "");
  ASSERT_FALSE(pending);
  EXPECT_NE(pending.error().Message().find("1 local change batches"), std::string::npos);
  EXPECT_EQ(Cfg("A").Multiplayer.Bindings.size(), 1u);

  ASSERT_TRUE(config::ParkOutboundChangeset(Root("A"), "photos", "c1", "refused", 1));
  ASSERT_TRUE(Leave(ea, "photos"));
  EXPECT_TRUE(Cfg("A").Multiplayer.Bindings.empty());
  EXPECT_FALSE(config::LoadMultiplayerBaseline(Root("A"), "photos")->Found);
  EXPECT_EQ(*config::OutboundQueueLen(Root("A"), "photos"), 0u);
  EXPECT_EQ(config::LoadParkedOutbound(Root("A"), "photos")->size(), 1u);
  EXPECT_EQ(ReadIn("A", "a.txt"), "one");
}

}  // namespace
}  // namespace zar::multiplayer
