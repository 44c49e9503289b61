// The sync run against a real hub: a project's folder kept in step with its room in both
// directions, the binding tasks following config.toml, the listener's waits with the hub
// gone, and a hub that offers only polling.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <cstdio>
#include <random>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "hub/server.h"
#include "multiplayer/live_state.h"
#include "multiplayer/sync.h"
#include "sync_fixture.h"

namespace zar::multiplayer::testing {
namespace {

// The sync run of the fixture's manager on a thread of its own, stopped and joined at
// the end of the test.
class SyncRunTest : public SyncTest {
 protected:
  base::CancelableContext run_ = base::WithCancel(Bg());
  std::jthread runner_;

  void TearDown() override { StopRun(); }

  void StartRun() {
    runner_ = std::jthread([this] { (void)mgr_->Run(run_.ctx); });
  }
  void StopRun() {
    run_.cancel();
    if (runner_.joinable()) runner_.join();
  }
  size_t ActiveTasks() {
    std::lock_guard lock(mgr_->mu);
    return mgr_->active.size();
  }
  std::string ManifestHash(const std::string& path) {
    auto m = AClient().GetManifest(Bg(), room_);
    if (!m) return "";
    for (const auto& e : m->Entries) {
      if (e.Path == path) return e.Hash;
    }
    return "";
  }
  // The manager's waits go to waits without being spent; the n-th ends ctx.
  void RecordWaits(base::CancelableContext& ctx, size_t n, std::vector<std::chrono::milliseconds>& waits) {
    mgr_->Sleep = [&ctx, n, &waits](const base::Context& c, std::chrono::milliseconds d) {
      waits.push_back(d);
      if (waits.size() >= n) ctx.cancel();
      return c.Done();
    };
  }
  // Established connections of this process's clients to the hub's port. The hub
  // calls are one connection each, closed when answered, so between them only the
  // event sockets stay open.
  size_t SocketsToHub() const {
    const std::string addr = hub_.Addr();
    const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    size_t n = 0;
    std::istringstream in(ReadFile("/proc/self/net/tcp"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      if (state == "01" && remote.ends_with(want)) ++n;
    }
    return n;
  }
  void SetRow(const std::string& extra) {
    dir_.Write("a/project/.zevarizov/config.toml",
               "[[volumes]]\nid = \"shared\"\npath = \"" + host_ + "\"\n\n[multiplayer]\nidentity_folder = \"" +
                   dir_ / "a/identity" + "\"\n\n[[multiplayer.bindings]]\nvolume = \"shared\"\n" + extra);
  }
};

TEST_F(SyncRunTest, EditsTravelBothWaysAndPulledFilesAreNotSentBack) {
  // Added while no task ran: found at start, queued and sent by the start-up flush.
  WriteLocal("early.txt", "early");
  StartRun();
  ASSERT_TRUE(WaitUntil([&] { return ManifestHash("early.txt") == ContentHash("early"); }));

  const int64_t rev = BCommit({{"docs/a.md", "from b"}});
  ASSERT_TRUE(WaitUntil([&] { return LocalExists("docs/a.md") && Local("docs/a.md") == "from b"; }));
  ASSERT_TRUE(WaitUntil([&] { return Cursor() == rev; }));

  // A local write after the pull: its revision is the only new one, so the pulled file
  // did not come back as a change.
  WriteLocal("docs/b.md", "from a");
  ASSERT_TRUE(WaitUntil([&] { return ManifestHash("docs/b.md") == ContentHash("from a"); }));
  EXPECT_EQ(RoomRevision(), rev + 1);
  EXPECT_EQ(ManifestHash("docs/a.md"), ContentHash("from b"));

  // An edit of the just-pulled file within the echo window is still sent.
  WriteLocal("docs/a.md", "edited by a");
  ASSERT_TRUE(WaitUntil([&] { return ManifestHash("docs/a.md") == ContentHash("edited by a"); }));

  // Deletes and renames travel too.
  const int64_t before = RoomRevision();
  const int64_t moved = BCommit({}, {Operation{.Op = "delete", .Path = "docs/b.md"},
               Operation{.Op = "rename", .Path = "docs/c.md", .From = "docs/a.md"}});
  ASSERT_TRUE(WaitUntil([&] { return !LocalExists("docs/b.md") && LocalExists("docs/c.md"); }));
  EXPECT_EQ(Local("docs/c.md"), "edited by a");
  EXPECT_FALSE(LocalExists("docs/a.md"));
  // The pull ends with hydration and the baseline file; a file removed before then
  // would be fetched again as missing.
  ASSERT_TRUE(WaitUntil([&] { return Cursor() == moved && BaselineFile().Cursor == moved; }));
  ASSERT_EQ(::rename((host_ + "/early.txt").c_str(), (host_ + "/late.txt").c_str()), 0);
  ASSERT_TRUE(WaitUntil([&] { return ManifestHash("late.txt") == ContentHash("early") && ManifestHash("early.txt").empty(); }))
      << RoomRevision();
  EXPECT_GT(RoomRevision(), before + 1);
  EXPECT_TRUE(Conflicts().empty());
  EXPECT_TRUE(Queue().empty());
}

TEST_F(SyncRunTest, TasksFollowTheRows) {
  const std::string row = "hub = \"" + hub_.URL() + "\"\nroom_id = \"" + room_ + "\"\n";
  SetRow("hub = \"\"\nroom_id = \"" + room_ + "\"\n");
  StartRun();
  // A row without a hub has no task; filling it in starts one within a rescan.
  EXPECT_EQ(ActiveTasks(), 0u);
  SetRow(row);
  ASSERT_TRUE(WaitUntil([&] { return ActiveTasks() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return liveSnapshot(root_, "shared").has_value(); }));
  // One event socket for the project, and none once its task stopped; a row given
  // back starts one again, never a second beside a listener left over.
  ASSERT_TRUE(WaitUntil([&] { return SocketsToHub() == 1; })) << SocketsToHub();
  SetRow("hub = \"  \"\nroom_id = \"" + room_ + "\"\n");
  ASSERT_TRUE(WaitUntil([&] { return ActiveTasks() == 0; }));
  ASSERT_TRUE(WaitUntil([&] { return SocketsToHub() == 0; })) << SocketsToHub();
  SetRow(row);
  ASSERT_TRUE(WaitUntil([&] { return ActiveTasks() == 1 && SocketsToHub() == 1; })) << SocketsToHub();
  SetRow("hub = \"  \"\nroom_id = \"" + room_ + "\"\n");
  ASSERT_TRUE(WaitUntil([&] { return ActiveTasks() == 0 && SocketsToHub() == 0; })) << SocketsToHub();
  // A row that resolves but whose task cannot start (no identity folder) is retried:
  // the task is started again and again while the row stays usable.
  dir_.Write("a/project/.zevarizov/config.toml", "[[volumes]]\nid = \"shared\"\npath = \"" + host_ +
                                                     "\"\n\n[[multiplayer.bindings]]\nvolume = \"shared\"\n" + row);
  const uint64_t first = [&] {
    std::lock_guard lock(mgr_->mu);
    return mgr_->nextID;
  }();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mgr_->mu);
    return mgr_->nextID >= first + 2;
  }));
  // A room closed on the hub sets the row's flag and the task stops for good.
  SetRow(row);
  ASSERT_TRUE(WaitUntil([&] { return ActiveTasks() == 1; }));
  ASSERT_TRUE(AClient().CloseRoom(Bg(), room_));
  ASSERT_TRUE(WaitUntil([&] {
    auto r = mgr_->bindingRow("shared");
    return r && r->Closed;
  }));
  ASSERT_TRUE(WaitUntil([&] { return ActiveTasks() == 0; }));
}

TEST_F(SyncRunTest, PausedEditsAreQueuedAndSentAfterResume) {
  SetRow("hub = \"" + hub_.URL() + "\"\nroom_id = \"" + room_ + "\"\npaused = true\n");
  StartRun();
  ASSERT_TRUE(WaitUntil([&] { return ActiveTasks() == 1; }));
  ASSERT_TRUE(WaitUntil([&] {
    auto live = liveSnapshot(root_, "shared");
    return live && live->connection == "offline";
  }));
  WriteLocal("p.txt", "while paused");
  ASSERT_TRUE(WaitUntil([&] { return Queue().size() == 1; }));
  EXPECT_EQ(RoomRevision(), 0);
  ASSERT_TRUE(config::SetMultiplayerBindingFlag(root_, "shared", "paused", false));
  ASSERT_TRUE(WaitUntil([&] { return ManifestHash("p.txt") == ContentHash("while paused"); }));
  ASSERT_TRUE(WaitUntil([&] { return Queue().empty(); }));
  ASSERT_TRUE(WaitUntil([&] {
    auto live = liveSnapshot(root_, "shared");
    return live && live->connection == "connected";
  }));
}

// The manifest as a map, and whether any path is listed twice.
std::map<std::string, std::string> ManifestOf(const Client& c, const std::string& room, bool* twice) {
  std::map<std::string, std::string> out;
  auto m = c.GetManifest(Bg(), room);
  if (!m) return out;
  for (const auto& e : m->Entries) {
    if (!out.emplace(e.Path, e.Hash).second && twice) *twice = true;
  }
  return out;
}

// The hub killed (SIGKILL) at ten random moments while A writes 20 files, then started
// again on its port over the same data: every file reaches the room once, with A's
// bytes, the queue empties, and the room holds no revision A did not make.
TEST_F(SyncRunTest, HubKilledWhileWritingLosesNothing) {
  StartRun();
  ASSERT_TRUE(WaitUntil([&] {
    auto live = liveSnapshot(root_, "shared");
    return live && live->connection == "connected";
  }));
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 pick(seed);
  std::map<std::string, std::string> want;
  for (int n = 0; n < 10; ++n) {
    const int kill_after = std::uniform_int_distribution<int>(0, 19)(pick);
    const std::string round = std::to_string(n);
    for (int i = 0; i < 20; ++i) {
      if (i == kill_after) hub_.Kill();
      const std::string rel = "r" + round + "/f" + std::to_string(i) + ".txt";
      const std::string body = "round " + round + " file " + std::to_string(i) + std::string(4096, 'x');
      WriteLocal(rel, body);
      want[rel] = ContentHash(body);
    }
    hub_.Start(hub_.Addr());
    bool twice = false;
    ASSERT_TRUE(WaitUntil([&] { return ManifestOf(AClient(), room_, nullptr) == want; }))
        << "round " << round << ", room revision " << RoomRevision();
    ASSERT_TRUE(WaitUntil([&] { return Queue().empty(); }));
    (void)ManifestOf(AClient(), room_, &twice);
    EXPECT_FALSE(twice);
    EXPECT_TRUE(Conflicts().empty());
  }
  // A change sent again after a kill was answered as a replay, not made twice.
  auto revisions = AClient().ListRevisions(Bg(), room_, 0);
  ASSERT_TRUE(revisions) << revisions.error().Message();
  std::map<std::string, int> made;
  for (const auto& r : *revisions) {
    EXPECT_EQ(r.Changeset.AuthorPerson, a_->PersonPublic) << "revision " << r.Number;
    for (const auto& op : r.Changeset.Operations) ++made[op.Path + " " + op.Hash];
  }
  EXPECT_EQ(made.size(), want.size());
  for (const auto& [op, times] : made) EXPECT_EQ(times, 1) << op;
}

// Edits of one file on both sides while the hub is down: after its restart both sides
// agree and the room holds one conflict copy, named after the later submitter.
TEST_F(SyncRunTest, HubKilledWithEditsOnBothSidesLeavesOneConflictCopy) {
  const int64_t base = BCommit({{"a.md", "shared"}});
  StartRun();
  ASSERT_TRUE(WaitUntil([&] { return LocalExists("a.md") && Cursor() == base && BaselineFile().Cursor == base; }));
  hub_.Kill();
  WriteLocal("a.md", "edited by a");
  ASSERT_TRUE(WaitUntil([&] { return Queue().size() == 1; }));
  hub_.Start(hub_.Addr());
  // B's edit was made against the same revision, whichever side reaches the hub first.
  const std::string hash = BUpload("edited by b");
  auto rev = BClient().SubmitChangeset(Bg(), *base::RandomHex(32), room_, base, b_->PersonPublic, b_->DevicePublic,
                                       {Operation{.Op = "update", .Path = "a.md", .Hash = hash}});
  ASSERT_TRUE(rev) << rev.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return Queue().empty() && Cursor() == RoomRevision(); }));
  std::vector<std::string> copies;
  std::map<std::string, std::string> manifest;
  ASSERT_TRUE(WaitUntil([&] {
    manifest = ManifestOf(AClient(), room_, nullptr);
    copies.clear();
    for (const auto& [path, h] : manifest) {
      if (path.find(" (conflict ") != std::string::npos) copies.push_back(path);
    }
    return copies.size() == 1 && LocalExists(copies[0]);
  })) << copies.size();
  // The later of the two submitters is the author of the revision that made the copy.
  auto revisions = AClient().ListRevisions(Bg(), room_, base);
  ASSERT_TRUE(revisions) << revisions.error().Message();
  std::string later;
  for (const auto& r : *revisions) {
    for (const auto& op : r.Changeset.Operations) {
      if (op.Path == copies[0]) later = r.Changeset.AuthorPerson;
    }
  }
  ASSERT_GE(later.size(), 8u);
  EXPECT_EQ(copies[0].rfind("a (conflict " + later.substr(0, 8) + " ", 0), 0u) << copies[0];
  // Both sides hold the room's a.md and its copy.
  EXPECT_EQ(ContentHash(Local("a.md")), manifest["a.md"]);
  EXPECT_EQ(ContentHash(Local(copies[0])), manifest[copies[0]]);
  EXPECT_TRUE(Queue().empty());
}

// The listener with no hub behind its address: each failed dial waits 1, 2, 4, then 5 s
// (never less once there), each wait followed by a poll.
TEST_F(SyncRunTest, ListenerBacksOffWithTheHubGone) {
  // The fixture's hub, running a moment ago, killed: its port refuses from now on.
  hub_.Kill();
  const std::string dead = hub_.URL();
  SetRow("hub = \"" + dead + "\"\nroom_id = \"" + room_ + "\"\n");
  base::CancelableContext ctx = base::WithCancel(Bg());
  std::vector<std::chrono::milliseconds> waits;
  RecordWaits(ctx, 6, waits);
  auto binding = mgr_->activeBinding("shared");
  ASSERT_TRUE(binding && *binding);
  const Client client = NewClient(dead).ForRoom(room_, a_);
  mgr_->listenRevisions(ctx.ctx, client, st_, *a_, **binding);
  using std::chrono::milliseconds;
  const std::vector<milliseconds> want = {milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                          milliseconds(5000), milliseconds(5000), milliseconds(5000)};
  EXPECT_EQ(waits, want);
  // Stopped in a wait: the dial before it showed the connection degraded.
  auto live = liveSnapshot(root_, "shared");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->connection, "degraded");
}

// A hub that offers polling without room events is polled every 5 s and shows
// "files-only"; the revisions it lists are pulled.
TEST_F(SyncRunTest, PollingOnlyHubIsPolled) {
  ScriptedHub scripted([&](net::ResponseWriter& w, net::Request& r, const std::string& body) {
    auto res = ScriptedHub::Forward(hub_.URL(), r, body);
    if (!res) return ScriptedHub::Reply(w, 502, R"({"error":"upstream down"})");
    std::string answer = res->Body;
    if (r.Path == "/hub/v1/capabilities") {
      // The real hub's answer with room events taken away.
      hub::Capabilities caps;
      ASSERT_TRUE(json::Decode(answer, caps));
      caps.Features = {"http-polling"};
      answer = *json::Encode(caps);
    }
    for (const auto& [k, v] : res->Headers.Fields()) {
      if (!base::EqualFoldAscii(k, "Connection") && !base::EqualFoldAscii(k, "Transfer-Encoding") &&
          !base::EqualFoldAscii(k, "Content-Length")) {
        w.Headers().Add(k, v);
      }
    }
    w.Headers().Set("Content-Length", std::to_string(answer.size()));
    w.WriteHeader(res->Status);
    (void)w.Write(answer);
  });
  const int64_t rev = BCommit({{"polled.txt", "by poll"}});
  base::CancelableContext ctx = base::WithCancel(Bg());
  std::vector<std::chrono::milliseconds> waits;
  RecordWaits(ctx, 2, waits);
  auto binding = mgr_->activeBinding("shared");
  ASSERT_TRUE(binding && *binding);
  const Client client = NewClient(scripted.URL()).ForRoom(room_, a_);
  mgr_->listenRevisions(ctx.ctx, client, st_, *a_, **binding);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(5000),
                                                           std::chrono::milliseconds(5000)}));
  EXPECT_EQ(Local("polled.txt"), "by poll");
  EXPECT_EQ(Cursor(), rev);
  auto live = liveSnapshot(root_, "shared");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->connection, "files-only");
  EXPECT_TRUE(scripted.Seen("GET", "/hub/v1/rooms/" + room_ + "/events").empty());
}

TEST(SyncStart, RefusesAnUnusableHubBeforeStarting) {
  TempDir dir;
  dir.Write("p/.zevarizov/config.toml",
            "[[volumes]]\nid = \"v\"\npath = \"" + dir / "v" +
                "\"\n\n[[multiplayer.bindings]]\nvolume = \"v\"\nhub = \"not a hub\"\nroom_id = \"r\"\n");
  auto e = NewEngine(dir / "p");
  ASSERT_TRUE(e) << e.error().Message();
  // The run never starts: the call returns at once, well before any context would end.
  auto st = StartSyncWithApplied(Bg(), *e, nullptr);
  ASSERT_FALSE(st);
  EXPECT_FALSE(StartSyncWithApplied(Bg(), static_cast<Engine*>(nullptr), nullptr));
  EXPECT_EQ(StartSyncWithApplied(Bg(), static_cast<Engine*>(nullptr), nullptr).error().Message(),
            "multiplayer: engine is nil");
}

}  // namespace
}  // namespace zar::multiplayer::testing
