// The live registry, the activity feed with its author names, and the merge of members
// with presence, in memory and against a real hub.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "fixtures.h"
#include "multiplayer/events.h"
#include "multiplayer/live_state.h"

namespace zar::multiplayer {
namespace {

using namespace testing;

const std::string kAna = std::string(64, 'a');
const std::string kMine = std::string(64, 'b');

hub::Revision Rev(int64_t number, std::string author, std::vector<Operation> ops, int64_t submitted = 0) {
  hub::Revision r;
  r.Number = number;
  r.SubmittedAt = submitted;
  r.Changeset.AuthorPerson = std::move(author);
  r.Changeset.Operations = std::move(ops);
  return r;
}

ParticipantStatus Member(std::string key, std::string name) {
  return ParticipantStatus{std::move(key), "device", std::move(name), true, "editor"};
}

TEST(ActivityTest, RenameNamesItsAuthor) {
  // This device has no display name; Ana is a member.
  const authorResolver r = newAuthorResolver(kMine, "  ", {Member(kAna, " Ana ")});
  struct Case {
    std::string author, summary;
  };
  for (const Case& c : std::vector<Case>{
           {kAna, "Ana renamed a/x.txt → b/x.txt"},
           {kMine, "you renamed a/x.txt → b/x.txt"},
           {"0123456789abcdef", "01234567… renamed a/x.txt → b/x.txt"},
           {"", "someone renamed a/x.txt → b/x.txt"},
       }) {
    auto entries = activityFromRevision(r, 1700000000, Rev(4, c.author, {{"rename", "b/x.txt", "a/x.txt", ""}}));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Summary, c.summary);
    EXPECT_EQ(entries[0].PersonKey, c.author);
  }
  auto entry = activityFromRevision(r, 1700000000, Rev(4, kAna, {{"rename", "b/x.txt", "a/x.txt", ""}}))[0];
  EXPECT_EQ(entry, (ActivityEntry{4, "Ana renamed a/x.txt → b/x.txt", "b/x.txt", "a/x.txt", "rename", "Ana", kAna,
                                  1700000000}));
  EXPECT_EQ(json::Encode(entry).value_or(""),
            R"({"revision":4,"summary":"Ana renamed a/x.txt → b/x.txt","path":"b/x.txt","from":"a/x.txt",)"
            R"("action":"rename","authorName":"Ana","personKey":")" + kAna + R"(","at":1700000000})");
  // A display name of this device wins over "you".
  EXPECT_EQ(newAuthorResolver(kMine, " Me ", {}).name(kMine), "Me");
  EXPECT_EQ(r.name("short"), "short");
}

TEST(ActivityTest, Verbs) {
  struct Case {
    Operation op;
    std::string verb;
  };
  for (const Case& c : std::vector<Case>{
           {{"create", "a.txt", "", "h"}, "added a.txt"},
           {{"update", "\\dir\\a.txt", "", "h"}, "changed dir/a.txt"},
           {{"delete", " /a.txt ", "", ""}, "deleted a.txt"},
           {{"rename", "b", "  ", ""}, "renamed file → b"},
           {{"touch", "", "", ""}, "updated file"},
       }) {
    EXPECT_EQ(formatOperationVerb(c.op), c.verb);
  }
}

TEST(ActivityTest, RevisionsBecomeNewestFirstEntries) {
  const authorResolver r = newAuthorResolver("", "", {});
  auto now = activityFromRevision(r, 0, Rev(1, kAna, {{"create", "a", "", "h"}}));
  ASSERT_EQ(now.size(), 1u);
  EXPECT_GT(now[0].At, 1700000000);

  std::vector<hub::Revision> revisions;
  for (int i = 1; i <= 10; ++i) {
    revisions.push_back(Rev(i, kAna,
                            {{"create", "f" + std::to_string(i) + "a", "", "h"},
                             {"update", "f" + std::to_string(i) + "b", "", "h"},
                             {"delete", "f" + std::to_string(i) + "c", "", ""}},
                            1000 + i));
  }
  EXPECT_EQ(activityFromRevision(r, 5, revisions[0]).size(), 3u);
  auto feed = activityFromRevisions(revisions, r);
  ASSERT_EQ(feed.size(), kLiveActivityLimit);
  EXPECT_EQ(feed[0].Revision, 10);
  EXPECT_EQ(feed[0].Path, "f10a");
  EXPECT_EQ(feed[0].At, 1010);
  EXPECT_EQ(feed[2].Path, "f10c");
  EXPECT_EQ(feed[19].Path, "f4b");
}

TEST(ActivityTest, EntriesTakeUpNamesSeenLater) {
  const authorResolver before = newAuthorResolver("", "", {});
  auto entries = activityFromRevision(before, 9, Rev(2, "0123456789abcdef", {{"create", "a.txt", "", "h"}}));
  ASSERT_EQ(entries[0].Summary, "01234567… added a.txt");
  ActivityEntry plain{0, "someone changed b.txt", "b.txt", "", "update", "", "", 9};
  entries.push_back(plain);
  // The author name was never stored: the short key stands for it.
  ActivityEntry unnamed = entries[0];
  unnamed.AuthorName.clear();
  entries.push_back(unnamed);

  const authorResolver after = newAuthorResolver("", "", {Member("0123456789abcdef", "Ana")});
  auto fresh = refreshActivityDisplayNames(entries, after);
  EXPECT_EQ(fresh[0].Summary, "Ana added a.txt");
  EXPECT_EQ(fresh[0].AuthorName, "Ana");
  EXPECT_EQ(fresh[0].Revision, 2);
  EXPECT_EQ(fresh[0].At, 9);
  EXPECT_EQ(fresh[1], plain);
  EXPECT_EQ(fresh[2].Summary, "Ana added a.txt");
}

TEST(LiveRegistryTest, PhasesProgressAndFeed) {
  const std::string root = "/projects/live-registry-test";
  EXPECT_FALSE(liveSnapshot(root, "pics"));
  setLiveSyncPhase(root, "pics", "inbound", SyncProgress{1, 3});
  auto s = liveSnapshot(root, "pics");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->syncPhase, "inbound");
  EXPECT_EQ(s->syncProgress, (SyncProgress{1, 3}));
  setLiveSyncPhase(root, "pics", "idle", SyncProgress{3, 3});
  EXPECT_EQ(liveSnapshot(root, "pics")->syncProgress, std::nullopt);
  setLiveSyncPhase(root, "pics", "upload", std::nullopt);
  EXPECT_EQ(liveSnapshot(root, "pics")->syncProgress, std::nullopt);

  setLiveConnection(root, "pics", "connected");
  touchLiveSync(root, "pics");
  std::vector<ActivityEntry> first, second;
  for (int i = 0; i < 15; ++i) first.push_back(ActivityEntry{1, "old " + std::to_string(i)});
  for (int i = 0; i < 15; ++i) second.push_back(ActivityEntry{2, "new " + std::to_string(i)});
  prependLiveActivity(root, "pics", first);
  prependLiveActivity(root, "pics", second);
  prependLiveActivity(root, "pics", {});
  s = liveSnapshot(root, "pics");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->connection, "connected");
  EXPECT_GT(s->lastSyncAt, 1700000000);
  ASSERT_EQ(s->activity.size(), kLiveActivityLimit);
  EXPECT_EQ(s->activity[0].Summary, "new 0");
  EXPECT_EQ(s->activity[15].Summary, "old 0");
  EXPECT_EQ(s->activity[19].Summary, "old 4");

  // Another binding of the project, and the same volume of another project, are apart.
  setLiveConnection(root, "docs", "offline");
  EXPECT_FALSE(liveSnapshot(root + "/x", "pics"));
  EXPECT_EQ(liveSnapshot(root, "docs")->syncPhase, "idle");
  clearLiveBinding(root, "pics");
  EXPECT_FALSE(liveSnapshot(root, "pics"));
  EXPECT_TRUE(liveSnapshot(root, "docs"));
  clearLiveBinding(root, "docs");
}

TEST(ParticipantsTest, MembersWithTheirPresence) {
  const std::vector<hub::RoomMember> members = {
      {kAna, "d1", hub::RoleOwner}, {kAna, "d2", hub::RoleEditor}, {kMine, "d3", hub::RoleReader}};
  const std::vector<hub::PresenceParticipant> presence = {
      {kAna, "d2", "Old", ""}, {"stranger", "d9", "Eve", ""}, {kAna, "d2", " Ana ", ""}};
  auto merged = mergeParticipants(members, presence, nullptr);
  EXPECT_EQ(merged, (std::vector<ParticipantStatus>{{kAna, "d1", "", false, "owner"},
                                                    {kAna, "d2", "Ana", true, "editor"},
                                                    {kMine, "d3", "", false, "reader"}}));
  const Error down("multiplayer: hub unreachable");
  for (const ParticipantStatus& p : mergeParticipants(members, presence, &down)) {
    EXPECT_FALSE(p.Online);
    EXPECT_EQ(p.DisplayName, "");
  }
  EXPECT_EQ(json::Encode(merged[0]).value_or(""),
            R"({"personKey":")" + kAna + R"(","deviceKey":"d1","online":false,"role":"owner"})");
}

TEST(ParticipantsTest, AuthorNamesFromTheHub) {
  TempDir dir;
  HubProcess hub(dir);
  auto ana = NewIdentity(dir, "ana");
  auto ben = NewIdentity(dir, "ben");
  ASSERT_TRUE(ana && ben);
  ASSERT_TRUE(SetDisplayName(ana->Folder, "Ana"));
  const Client anaClient = NewClient(hub.URL()).ForRoom("", ana);
  auto room = anaClient.CreateRoom(Bg(), "team");
  ASSERT_TRUE(room) << room.error().Message();
  auto invite = anaClient.CreateInvite(Bg(), room->ID, "editor", 3600);
  ASSERT_TRUE(invite) << invite.error().Message();
  const Client benClient = NewClient(hub.URL()).ForRoom(room->ID, ben);
  ASSERT_TRUE(benClient.AcceptInvite(Bg(), invite->Token, ben));

  // Before Ben is present only Ana's own name is known.
  auto early = authorResolverFromHub(Bg(), &anaClient, room->ID, ana.get());
  EXPECT_EQ(early.name(ana->PersonPublic), "Ana");
  EXPECT_EQ(early.name(ben->PersonPublic), shortPersonKey(ben->PersonPublic));

  auto session = benClient.DialRoomEvents(Bg(), room->ID, 0);
  ASSERT_TRUE(session) << session.error().Message();
  auto run = base::WithCancel(Bg());
  auto done = std::async(std::launch::async, [&] { return (*session)->Run(run.ctx, "Ben", 0, {}); });
  ASSERT_TRUE(WaitUntil([&] {
    return authorResolverFromHub(Bg(), &anaClient, room->ID, ana.get()).name(ben->PersonPublic) == "Ben";
  }));
  // Without an identity nobody is "you"; without a client only the own name is known.
  auto anonymous = authorResolverFromHub(Bg(), &anaClient, room->ID, nullptr);
  EXPECT_EQ(anonymous.name(ana->PersonPublic), shortPersonKey(ana->PersonPublic));
  auto offline = authorResolverFromHub(Bg(), nullptr, room->ID, ana.get());
  EXPECT_EQ(offline.name(ben->PersonPublic), shortPersonKey(ben->PersonPublic));
  EXPECT_EQ(offline.name(ana->PersonPublic), "Ana");
  run.cancel();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  (*session)->Close();

  // A hub that cannot be reached leaves the names of the room out.
  hub.Stop();
  auto unreachable = authorResolverFromHub(Bg(), &anaClient, room->ID, ana.get());
  EXPECT_EQ(unreachable.name(ben->PersonPublic), shortPersonKey(ben->PersonPublic));
  EXPECT_EQ(unreachable.name(ana->PersonPublic), "Ana");
}

}  // namespace
}  // namespace zar::multiplayer
