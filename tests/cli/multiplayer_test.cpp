// The --ttl reader of `multiplayer invite create`: day counts in the forms a text scanner
// reads, and the values it refuses with the text it was given. The push and pull word
// readers, participant labels and the status report's lines.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cli/commands/multiplayer.h"
#include "multiplayer/status.h"

namespace zar::cli {
namespace {

TEST(MultiplayerTTL, Days) {
  struct Case {
    std::string text;
    int64_t days;  // 0: refused
    std::string error;
  };
  const std::vector<Case> cases = {
      {"7d", 7, ""},           {"7", 7, ""},         {" 7 ", 7, ""},           {"14days", 14, ""},
      {"0x10", 16, ""},        {"010", 8, ""},       {"0b11d", 3, ""},         {"1_000", 1000, ""},
      {"+2", 2, ""},           {"0", 0, "invalid --ttl value \"0\""},        {"-3", 0, "invalid --ttl value \"-3\""},
      {"xyz", 0, "invalid --ttl value \"xyz\""},      {"", 0, "invalid --ttl value"},
      {" d", 0, "invalid --ttl value"},                {"106751991167301", 0, "invalid --ttl value \"106751991167301\""},
  };
  for (const Case& c : cases) {
    auto got = parseInviteTTLDays(c.text);
    if (c.days) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.days) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.error) << c.text;
    }
  }
  // The largest count whose seconds still fit.
  EXPECT_EQ(*parseInviteTTLDays("106751991167300"), 106751991167300);
}

TEST(MultiplayerSyncWords, PushAndPull) {
  struct Case {
    std::vector<std::string> words;
    std::string volume, path, error;
    bool json = false;
  };
  const std::vector<Case> cases = {
      {{"--volume", "photos", "--path", "\\docs\\a.txt"}, "photos", "\\docs\\a.txt", ""},
      {{"--volume=photos", "--path=a", "--json"}, "photos", "a", "", true},
      {{"--volume"}, "", "", "--volume requires an id"},
      {{"--volume", "v", "--path"}, "", "", "--path requires a relative path"},
      {{"--volume", "v", "stray"}, "", "", "unknown flag stray"},
      {{"--volume", "v"}, "", "", "usage: zar multiplayer push --volume ID --path REL [--json]"},
      {{"--path", "a"}, "", "", "usage: zar multiplayer push --volume ID --path REL [--json]"},
  };
  for (const Case& c : cases) {
    auto got = parseMultiplayerPush(c.words);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->volume, c.volume);
      EXPECT_EQ(got->path, c.path);
      EXPECT_EQ(got->json, c.json);
    } else {
      ASSERT_FALSE(got) << c.words.size();
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  EXPECT_EQ(parseMultiplayerPull(std::vector<std::string>{"--volume", "v", "--json"})->volume, "v");
  EXPECT_EQ(parseMultiplayerPull(std::vector<std::string>{}).error().Message(),
            "usage: zar multiplayer pull --volume ID [--json]");
  EXPECT_EQ(parseMultiplayerPull(std::vector<std::string>{"--path", "a"}).error().Message(), "unknown flag --path");
}

TEST(MultiplayerSyncWords, ParticipantLabel) {
  multiplayer::ParticipantStatus p;
  p.PersonKey = std::string(64, 'a');
  EXPECT_EQ(participantLabel(p), "aaaaaaaa\u2026");
  p.PersonKey = " abcdefgh ";
  EXPECT_EQ(participantLabel(p), "abcdefgh");
  p.DisplayName = "  Ana ";
  EXPECT_EQ(participantLabel(p), "Ana");
}

TEST(MultiplayerSyncWords, StatusReport) {
  std::ostringstream unbound;
  writeMultiplayerStatus(unbound, "/p", "/id", "", "", {});
  EXPECT_EQ(unbound.str(), "Folder       /p\nIdentity     /id\nState        unbound\n");

  multiplayer::BindingStatus idle;
  idle.RoomID = "r1";
  idle.Hub = "http://h";
  idle.Bind = "@photos";
  idle.State = "connected";
  idle.SyncPhase = "idle";
  idle.Progress = multiplayer::SyncProgress{1, 2};
  idle.Cursor = 3;
  multiplayer::BindingStatus busy = idle;
  busy.RoomName = "Team";
  busy.SyncPhase = "upload";
  busy.Progress = multiplayer::SyncProgress{0, 0};
  busy.Connection = "degraded";
  busy.OutboundPending = 2;
  busy.OutboundParked = 1;
  busy.HubRevision = 5;
  busy.Pending = 2;
  busy.ConflictCount = 1;
  busy.Conflicts = {"a (conflict local 2026-01-02).md"};
  busy.Participants = {multiplayer::ParticipantStatus{.PersonKey = std::string(64, 'b'), .Online = true,
                                                      .Role = "editor"}};
  busy.Activity = {multiplayer::ActivityEntry{.Summary = "you added a.md"}};
  std::ostringstream out;
  writeMultiplayerStatus(out, "/p", "", "Ana", "", {idle, busy});
  EXPECT_EQ(out.str(),
            "Folder       /p\n"
            "Display name Ana\n"
            "Room id      r1\n"
            "Hub          http://h\n"
            "Bind         @photos\n"
            "State        connected\n"
            "Revision     3\n"
            "\n"
            "Room         Team\n"
            "Room id      r1\n"
            "Hub          http://h\n"
            "Bind         @photos\n"
            "State        connected\n"
            "Connection   degraded\n"
            "Sync         upload\n"
            "Revision     3\n"
            "Hub revision 5\n"
            "Inbound      2\n"
            "Outbound     2\n"
            "Parked       1\n"
            "Conflicts    1\n"
            "  a (conflict local 2026-01-02).md\n"
            "Participants\n"
            "  bbbbbbbb\u2026  online  editor\n"
            "Activity\n"
            "  you added a.md\n");
}

}  // namespace
}  // namespace zar::cli
