// Local edits to the room: the diff against the baseline, sending at once, queueing
// while paused or while the hub is down, the reader's refusal, entries the hub refuses
// for good, and the queue's lock between processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "multiplayer/live_state.h"
#include "sync_fixture.h"

namespace zar::multiplayer {
namespace {

using namespace testing;

std::vector<std::string> Describe(const std::vector<Operation>& ops) {
  std::vector<std::string> out;
  for (const Operation& op : ops) out.push_back(op.Op + " " + op.Path + (op.From.empty() ? "" : " <- " + op.From));
  return out;
}

TEST(LocalOps, DiffAgainstTheBaseline) {
  TempDir dir;
  const std::string h = "sha256:" + base::Sha256Hex("same");
  dir.Write("f/new.txt", "same");
  dir.Write("f/kept.txt", "kept");
  dir.Write("f/edited.txt", "edited");
  dir.Write("f/dir/x", "x");
  dir.Write("f/empty", "");
  const PathHashes base{{"old.txt", h},
                        {"kept.txt", "sha256:" + base::Sha256Hex("kept")},
                        {"edited.txt", "sha256:" + base::Sha256Hex("before")},
                        {"dir", "sha256:" + base::Sha256Hex("was a file")}};
  struct Case {
    std::string name;
    PathHashes base;
    std::vector<std::string> paths;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"rename when the old path comes first", base, {"old.txt", "new.txt"}, {"rename new.txt <- old.txt"}},
      {"create and delete the other way", base, {"new.txt", "old.txt"}, {"create new.txt", "delete old.txt"}},
      {"two vanished, one new",
       {{"old.txt", h}, {"old2.txt", h}},
       {"old.txt", "old2.txt", "new.txt"},
       {"rename new.txt <- old.txt", "delete old2.txt"}},
      {"unchanged hash and a folder give nothing", base, {"kept.txt", "dir"}, {}},
      {"an edit and an empty file", base, {"edited.txt", "empty", "./missing"}, {"update edited.txt", "create empty"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(buildLocalOps(dir / "f", c.base, c.paths)), c.want) << c.name;
  }
  auto ops = buildLocalOps(dir / "f", base, {"old.txt", "new.txt"});
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Hash, h);
  EXPECT_EQ(buildLocalOps(dir / "f", base, {"empty"})[0].Hash, "sha256:" + base::Sha256Hex(""));
}

TEST(LocalOps, HubURLsAndUnreachableErrors) {
  EXPECT_EQ(RegisterHubOutbound(" ").error().Message(), "multiplayer: --hub URL is required");
  EXPECT_EQ(RegisterHubOutbound("ftp://x").error().Message(),
            "multiplayer: --hub URL \"ftp://x\" must start with http:// or https://");
  EXPECT_TRUE(RegisterHubOutbound(" http://127.0.0.1:9 "));
  EXPECT_FALSE(RegisterHubOutbound("http://example.com"));
  const Error down = Errorf("multiplayer: hub unreachable at %s: %w", "http://x", Error("connection refused"));
  EXPECT_TRUE(isHubUnreachable(&down));
  const Error refused = readHubError(500, R"({"error":"disk full"})");
  EXPECT_FALSE(isHubUnreachable(&refused));
  EXPECT_EQ(refused.Message(), "multiplayer: hub error: disk full");
  ASSERT_TRUE(refused.As<hubRefusal>());
  EXPECT_EQ(refused.As<hubRefusal>()->Status, 500);
  EXPECT_FALSE(isHubUnreachable(nullptr));
}

TEST_F(SyncTest, EditIsSentAndPulledBack) {
  WriteLocal("a.txt", "hello");
  ASSERT_TRUE(Submit(LocalOps()));
  EXPECT_EQ(RoomRevision(), 1);
  EXPECT_EQ(Cursor(), 1);
  EXPECT_EQ(BaselineFile().Paths, (PathHashes{{"a.txt", ContentHash("hello")}}));
  EXPECT_TRUE(LocalOps().empty());
  EXPECT_TRUE(Queue().empty());
}

TEST_F(SyncTest, PausedBindingQueuesOnTheRowCursor) {
  BCommit({{"x.txt", "x"}});
  MustPull();
  ASSERT_TRUE(config::SetMultiplayerBindingFlag(root_, "shared", "paused", true));
  WriteLocal("a.txt", "paused edit");
  ASSERT_TRUE(Submit(LocalOps()));
  EXPECT_EQ(RoomRevision(), 1);
  auto q = Queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].BaseRevision, 1);
  EXPECT_EQ(Describe(q[0].Operations), std::vector<std::string>{"create a.txt"});
  EXPECT_EQ(q[0].AuthorPerson, a_->PersonPublic);
  EXPECT_EQ(BaselineFile().Paths.count("a.txt"), 1u);
  // A paused flush sends nothing; after resuming it does.
  ASSERT_TRUE(mgr_->flushOutbound(Bg(), AClient(), st_, Bound()));
  EXPECT_EQ(RoomRevision(), 1);
  ASSERT_TRUE(config::SetMultiplayerBindingFlag(root_, "shared", "paused", false));
  ASSERT_TRUE(mgr_->flushOutbound(Bg(), AClient(), st_, Bound()));
  EXPECT_EQ(RoomRevision(), 2);
  EXPECT_EQ(Cursor(), 2);
  EXPECT_TRUE(Queue().empty());
}

TEST_F(SyncTest, HubDownQueuesThenFlushesInOrder) {
  hub_.Stop();
  for (const char* name : {"one.txt", "two.txt", "three.txt"}) {
    WriteLocal(name, std::string("first ") + name);
    ASSERT_TRUE(Submit(LocalOps())) << name;
  }
  auto q = Queue();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_TRUE(base::Exists(config::OutboundQueuePath(root_, "shared")));
  for (const auto& e : q) {
    EXPECT_TRUE(base::Exists(config::OutboundSnapshotDir(root_, "shared", e.ID) + "/" + e.Operations[0].Path));
  }
  EXPECT_EQ(liveSnapshot(root_, "shared")->connection, "offline");
  // What goes out is the file as it was queued, not as it is now.
  WriteLocal("one.txt", "later edit");

  hub_.Start(hub_.Addr());
  ASSERT_TRUE(mgr_->flushOutbound(Bg(), AClient(), st_, Bound()));
  EXPECT_FALSE(base::Exists(config::OutboundQueuePath(root_, "shared")));
  EXPECT_EQ(Cursor(), 3);
  auto revs = AClient().ListRevisions(Bg(), room_, 0);
  ASSERT_TRUE(revs);
  ASSERT_EQ(revs->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*revs)[i].Changeset.ID, q[i].ID);
  EXPECT_EQ((*revs)[0].Changeset.Operations[0].Hash, ContentHash("first one.txt"));
  for (const auto& e : q) EXPECT_FALSE(base::Exists(config::OutboundSnapshotDir(root_, "shared", e.ID)));
  // The later edit is found again as an edit of its own.
  EXPECT_EQ(Describe(LocalOps()), std::vector<std::string>{"update one.txt"});
}

TEST_F(SyncTest, ReadersChangeNothing) {
  st_.setRole(hub::RoleReader);
  WriteLocal("a.txt", "reader edit");
  auto st = Submit(LocalOps());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrReaderRole));
  EXPECT_EQ(st.error().Message(), "multiplayer: insufficient role: readers cannot change the shared folder");
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(RoomRevision(), 0);
  // Not recorded in the baseline, so found again.
  EXPECT_EQ(Describe(LocalOps()), std::vector<std::string>{"create a.txt"});
  // A queue waiting while the role is reader stays as it is.
  ASSERT_TRUE(enqueueOutbound(root_, *a_, 0, LocalOps(), Bound()));
  auto flushed = mgr_->flushOutbound(Bg(), AClient(), st_, Bound());
  ASSERT_FALSE(flushed);
  EXPECT_TRUE(flushed.error().Is(ErrReaderRole));
  EXPECT_EQ(Queue().size(), 1u);
}

TEST_F(SyncTest, RefusedEntryIsParkedAndTheNextOneGoes) {
  WriteLocal("good.txt", "good");
  // An entry signed by a identity but authored by b: the hub refuses that one entry.
  ASSERT_TRUE(config::AppendOutboundQueue(root_, "shared", "bad-author", 0, b_->PersonPublic, b_->DevicePublic,
                                          {Operation{.Op = "delete", .Path = "nothing.txt"}}));
  ASSERT_TRUE(config::AppendOutboundQueue(root_, "shared", "bad-path", 0, a_->PersonPublic, a_->DevicePublic,
                                          {Operation{.Op = "delete", .Path = "../x"}}));
  ASSERT_TRUE(config::AppendOutboundQueue(root_, "shared", "files-gone", 0, a_->PersonPublic, a_->DevicePublic,
                                          {Operation{.Op = "create", .Path = "vanished.txt"}}));
  ASSERT_TRUE(enqueueOutbound(root_, *a_, 0, LocalOps(), Bound()));
  ASSERT_TRUE(mgr_->flushOutbound(Bg(), AClient(), st_, Bound()));
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(RoomRevision(), 1);
  auto parked = config::LoadParkedOutbound(root_, "shared");
  ASSERT_TRUE(parked) << parked.error().Message();
  ASSERT_EQ(parked->size(), 3u);
  EXPECT_EQ((*parked)[0].Changeset.ID, "bad-author");
  EXPECT_EQ((*parked)[0].Error, "multiplayer: hub error: author does not match signed identity");
  EXPECT_EQ((*parked)[0].ParkedAt, kTestNow);
  EXPECT_EQ((*parked)[1].Changeset.ID, "bad-path");
  EXPECT_EQ((*parked)[2].Changeset.ID, "files-gone");
  const std::string log = ReadFile(root_ + "/.zevarizov/log/zar.log");
  EXPECT_NE(log.find("error multiplayer.outbound.parked"), std::string::npos) << log;

  // A refusal of the whole binding keeps the entry first and is returned.
  ASSERT_TRUE(AClient().CloseRoom(Bg(), room_));
  WriteLocal("late.txt", "late");
  // Sent at once, the refused change is neither queued nor recorded: found again.
  auto direct = Submit(LocalOps());
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().Message().find("room is closed"), std::string::npos) << direct.error().Message();
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(Describe(LocalOps()), std::vector<std::string>{"create late.txt"});
  ASSERT_TRUE(enqueueOutbound(root_, *a_, 1, LocalOps(), Bound()));
  auto st = mgr_->flushOutbound(Bg(), AClient(), st_, Bound());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("room is closed"), std::string::npos) << st.error().Message();
  EXPECT_EQ(Queue().size(), 1u);
  EXPECT_EQ(config::LoadParkedOutbound(root_, "shared")->size(), 3u);
}

TEST_F(SyncTest, AFileThatCannotBeSentFailsItsChangesetByNameAndTheOthersStillLand) {
  // More files than go at once, the one that cannot be read first of all: it fails
  // before most of the others have started.
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    names.push_back("d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt");
    WriteLocal(names.back(), "content " + std::to_string(i));
  }
  WriteLocal("a-first.txt", "unreadable");
  ASSERT_TRUE(enqueueOutbound(root_, *a_, 0, LocalOps(), Bound()));
  const auto queued = Queue();
  ASSERT_EQ(queued.size(), 1u);
  ASSERT_EQ(queued[0].Operations.front().Path, "a-first.txt");
  // Its queued copy turned into something that is not a file.
  const std::string copy = config::OutboundSnapshotDir(root_, "shared", queued[0].ID) + "/a-first.txt";
  ASSERT_TRUE(base::RemoveAll(copy));
  ASSERT_TRUE(base::MkdirAll(copy + "/inside"));

  auto st = mgr_->flushOutbound(Bg(), AClient(), st_, Bound());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "multiplayer: source must be a regular file: a-first.txt");
  EXPECT_EQ(RoomRevision(), 0);
  EXPECT_EQ(Queue().size(), 1u);
  for (int i = 0; i < 100; ++i) {
    auto held = AClient().BlobExists(Bg(), room_, ContentHash("content " + std::to_string(i)));
    ASSERT_TRUE(held) << held.error().Message();
    EXPECT_TRUE(*held) << names[i];
  }
}

// The hub commits a changeset but its answer never arrives, and b edits the file before
// the device tries again: the queued entry keeps the id it was sent with, so the resend
// is answered as a replay instead of landing once more on top of b's edit.
TEST_F(SyncTest, LostAnswerIsReplayedNotDuplicated) {
  std::atomic<int> posts{0};
  const std::string upstream = hub_.URL();
  ScriptedHub front([&](net::ResponseWriter& w, net::Request& r, const std::string& body) {
    auto res = ScriptedHub::Forward(upstream, r, body);
    if (!res) return ScriptedHub::Reply(w, 502, R"({"error":"upstream down"})");
    const bool lose = r.Method == "POST" && r.Path.ends_with("/changesets") && posts.fetch_add(1) == 0;
    if (lose) BCommit({{"a.txt", "b's edit"}}, {}, "update");
    w.Headers().Set("Content-Type", "application/json");
    // The first answer is cut off after its first byte, as a dropped connection would.
    w.Headers().Set("Content-Length", std::to_string(lose ? res->Body.size() + 100 : res->Body.size()));
    w.WriteHeader(res->Status);
    (void)w.Write(lose ? res->Body.substr(0, 1) : res->Body);
  });
  WriteLocal("a.txt", "once");
  Client via = NewClient(front.URL()).ForRoom(room_, a_);
  ASSERT_TRUE(mgr_->submitOps(Bg(), via, *a_, LocalOps(), st_, Bound()));
  EXPECT_EQ(posts.load(), 2);
  auto revs = AClient().ListRevisions(Bg(), room_, 0);
  ASSERT_TRUE(revs) << revs.error().Message();
  EXPECT_EQ(revs->size(), 2u);
  auto manifest = AClient().GetManifest(Bg(), room_);
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->Entries.size(), 1u);
  EXPECT_EQ(manifest->Entries[0].Hash, ContentHash("b's edit"));
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(Cursor(), 1);  // pulled through the replayed revision; b's comes with the next pull
  MustPull();
  EXPECT_EQ(Local("a.txt"), "b's edit");
  EXPECT_TRUE(Conflicts().empty());
}

TEST(OutboundQueue, LockKeepsEveryEntryAcrossProcesses) {
  TempDir dir;
  const std::string root = dir / "p";
  // Reading the queue of a project that never queued anything leaves nothing behind.
  EXPECT_TRUE(config::LoadOutboundQueue(root, "v").value_or(std::vector<config::OutboundChangeset>(1)).empty());
  ASSERT_TRUE(config::ClearOutboundQueue(root, "v"));
  EXPECT_FALSE(base::Exists(root + "/.zevarizov/multiplayer/outbound"));
  constexpr int kChildren = 3, kEach = 15;
  std::vector<pid_t> kids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        std::string id = "c" + std::to_string(c) + "-" + std::to_string(i);
        if (!config::AppendOutboundQueue(root, "v", id, 0, "p", "d", {})) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(config::AppendOutboundQueue(root, "v", "parent-" + std::to_string(i), 0, "p", "d", {}));
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(config::OutboundQueueLen(root, "v").value_or(0), static_cast<size_t>((kChildren + 1) * kEach));
  EXPECT_TRUE(config::RemoveOutboundQueueEntry(root, "v", "parent-3").value_or(false));
  EXPECT_FALSE(config::RemoveOutboundQueueEntry(root, "v", "parent-3").value_or(true));
  EXPECT_EQ(config::OutboundQueueLen(root, "v").value_or(0), static_cast<size_t>((kChildren + 1) * kEach - 1));
  ASSERT_TRUE(config::ClearOutboundQueue(root, "v"));
  EXPECT_FALSE(base::Exists(config::OutboundQueuePath(root, "v")));
  EXPECT_EQ(config::OutboundQueueLen(root, "v").value_or(9), 0u);
  ASSERT_TRUE(config::ClearOutboundQueue(root, "v"));
}

}  // namespace
}  // namespace zar::multiplayer
