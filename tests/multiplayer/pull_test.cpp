// Pulling a room's revisions into a bound folder against the real hub, with a second
// member making the revisions: conflict copies, the cursor and the baseline, hydration,
// a pull cut short by the hub going away; and the pure parts (state arithmetic, echo
// suppression, the folder listings).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "hub/store.h"
#include "multiplayer/faults.h"
#include "sync_fixture.h"

namespace zar::multiplayer {
namespace {

using namespace testing;

// The name of the copy this member (a) keeps of a local edit.
std::string ConflictName(const std::string& me, const std::string& stem, const std::string& ext,
                         const std::string& n = "") {
  return stem + " (conflict " + me + " " + kTestDate + ")" + n + ext;
}

TEST_F(SyncTest, PullMovesCursorAndBaseline) {
  const int64_t r1 = BCommit({{"docs/a.txt", "one"}, {"b.txt", "bee"}});
  MustPull();
  EXPECT_EQ(Local("docs/a.txt"), "one");
  EXPECT_EQ(Local("b.txt"), "bee");
  EXPECT_EQ(Cursor(), r1);
  const auto file = BaselineFile();
  EXPECT_EQ(file.Cursor, r1);
  EXPECT_EQ(file.Paths, (PathHashes{{"docs/a.txt", ContentHash("one")}, {"b.txt", ContentHash("bee")}}));
  EXPECT_TRUE(Conflicts().empty());
  auto live = liveSnapshot(root_, "shared");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->syncPhase, "idle");
  EXPECT_EQ(live->activity.size(), 2u);
  // The watcher's report of what the pull wrote is an echo; an edit within the window is not.
  EXPECT_TRUE(mgr_->suppress.Skip("shared", "docs/a.txt", ContentHash("one")));
  EXPECT_FALSE(mgr_->suppress.Skip("shared", "docs/a.txt", ContentHash("edited")));

  // Revisions at or below the cursor are never applied again, and a listing beyond
  // the revision wanted stops there.
  const int64_t r2 = BCommit({{"b.txt", "bee two"}}, {}, "update");
  const int64_t r3 = BCommit({{"c.txt", "sea"}});
  WriteLocal("docs/a.txt", "local edit");
  ASSERT_TRUE(mgr_->pullFrom(Bg(), AClient(), st_, r1, Bound()));
  EXPECT_EQ(Local("docs/a.txt"), "local edit");
  ASSERT_TRUE(mgr_->pullFrom(Bg(), AClient(), st_, r2, Bound()));
  EXPECT_EQ(Cursor(), r2);
  EXPECT_EQ(Local("b.txt"), "bee two");
  EXPECT_FALSE(LocalExists("c.txt"));
  EXPECT_EQ(Local("docs/a.txt"), "local edit");
  MustPull();
  EXPECT_EQ(Cursor(), r3);
  EXPECT_EQ(Local("c.txt"), "sea");
  EXPECT_TRUE(Conflicts().empty());
}

TEST_F(SyncTest, LocalEditsBecomeConflictCopies) {
  BCommit({{"a.txt", "base"}, {"same.txt", "base"}, {"ahead.txt", "base"}, {"gone.txt", "base"},
           {"src.txt", "base"}});
  MustPull();
  WriteLocal("a.txt", "mine");           // neither baseline nor incoming: copied
  WriteLocal("ahead.txt", "incoming");   // already the incoming content: no copy
  WriteLocal("gone.txt", "mine too");    // deleted by the room: copied, then removed
  WriteLocal("src.txt", "edited src");   // renamed by the room: source stays
  WriteLocal("untracked.txt", "local");  // created by the room over an untracked file
  // Two candidate names are taken already: the copy of a.txt gets "-3".
  WriteLocal(ConflictName(Me(), "a", ".txt"), "x");
  WriteLocal(ConflictName(Me(), "a", ".txt", "-2"), "x");
  const std::string base_hash = ContentHash("base");
  BCommit({{"a.txt", "theirs"}, {"same.txt", "theirs"}, {"ahead.txt", "incoming"}}, {}, "update");
  BCommit({{"untracked.txt", "room"}}, {Operation{.Op = "delete", .Path = "gone.txt"},
                                        Operation{.Op = "rename", .Path = "moved/dst.txt", .From = "src.txt",
                                                  .Hash = base_hash}});
  MustPull();
  EXPECT_EQ(Local("a.txt"), "theirs");
  EXPECT_EQ(Local(ConflictName(Me(), "a", ".txt", "-3")), "mine");
  EXPECT_EQ(Local("same.txt"), "theirs");
  EXPECT_EQ(Local("ahead.txt"), "incoming");
  EXPECT_FALSE(LocalExists("gone.txt"));
  EXPECT_EQ(Local(ConflictName(Me(), "gone", ".txt")), "mine too");
  EXPECT_EQ(Local("untracked.txt"), "room");
  EXPECT_EQ(Local(ConflictName(Me(), "untracked", ".txt")), "local");
  EXPECT_EQ(Local("src.txt"), "edited src");
  EXPECT_EQ(Local("moved/dst.txt"), "base");
  auto conflicts = Conflicts();
  std::vector<std::string> want = {ConflictName(Me(), "a", ".txt"), ConflictName(Me(), "a", ".txt", "-2"),
                                   ConflictName(Me(), "a", ".txt", "-3"), ConflictName(Me(), "gone", ".txt"),
                                   ConflictName(Me(), "untracked", ".txt")};
  std::sort(conflicts.begin(), conflicts.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(conflicts, want);
  // The baseline follows the room: the rename keeps no source entry, since the room's
  // hash for it was the one recorded.
  const PathHashes b = st_.snapshot();
  EXPECT_EQ(b.count("src.txt"), 0u);
  EXPECT_EQ(b.at("moved/dst.txt"), base_hash);
  EXPECT_EQ(b.count("gone.txt"), 0u);
  // No temporary of a copy or a download is left in the folder.
  for (const std::string& n : AllNames()) {
    EXPECT_FALSE(n.find(".zar-mp-tmp-") != std::string::npos || n.ends_with(".tmp")) << n;
  }

  // A conflict copy is a new file like any other: the diff sends it as a create.
  st_.replace(b);
  bool found = false;
  for (const Operation& op : LocalOps()) {
    if (op.Path == ConflictName(Me(), "a", ".txt", "-3")) found = op.Op == "create";
  }
  EXPECT_TRUE(found);
}

TEST_F(SyncTest, ConflictCandidatesRunOut) {
  BCommit({{"f", "base"}});
  MustPull();
  WriteLocal("f", "mine");
  const std::string first = "f (conflict " + Me() + " " + kTestDate + ")";
  WriteLocal(first, "x");
  for (int n = 2; n <= 1000; ++n) WriteLocal(first + "-" + std::to_string(n), "x");
  const int64_t cursor = Cursor();
  BCommit({{"f", "theirs"}}, {}, "update");
  auto st = Pull();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "multiplayer: cannot preserve local copy of f");
  EXPECT_EQ(Local("f"), "mine");
  EXPECT_EQ(Cursor(), cursor);
  EXPECT_EQ(liveSnapshot(root_, "shared")->syncPhase, "idle");
}

TEST_F(SyncTest, HydrationFetchesMissingBaselineFiles) {
  BCommit({{"kept.txt", "kept"}, {"lost.txt", "lost"}, {"unknown.txt", "unknown"}});
  MustPull();
  ASSERT_EQ(::unlink((host_ + "/lost.txt").c_str()), 0);
  ASSERT_EQ(::unlink((host_ + "/unknown.txt").c_str()), 0);
  PathHashes b = st_.snapshot();
  b.erase("unknown.txt");
  st_.replace(b);
  struct recordingWriter final : InboundWriter {
    std::vector<std::string> claimed, written;
    zar::Status Claim(const Binding&, const Operation& op) override {
      claimed.push_back(op.Path);
      return {};
    }
    void Written(const base::Context&, const Binding&, const std::vector<Operation>& ops) override {
      for (const Operation& op : ops) written.push_back(op.Path);
    }
  };
  auto writer = std::make_shared<recordingWriter>();
  mgr_->eng.Inbound = writer;
  // A touched path is left to the pull that touched it.
  ASSERT_TRUE(mgr_->hydrateFromManifest(Bg(), AClient(), st_, {"lost.txt"}, Bound()));
  EXPECT_FALSE(LocalExists("lost.txt"));
  ASSERT_TRUE(mgr_->hydrateFromManifest(Bg(), AClient(), st_, {}, Bound()));
  EXPECT_EQ(Local("lost.txt"), "lost");
  EXPECT_FALSE(LocalExists("unknown.txt"));
  EXPECT_EQ(writer->claimed, std::vector<std::string>{"lost.txt"});
  EXPECT_EQ(writer->written, std::vector<std::string>{"lost.txt"});
  EXPECT_EQ(BaselineFile().Cursor, Cursor());
}

TEST_F(SyncTest, UnsentLocalDeletesAndRenamesAreNotFetchedBack) {
  BCommit({{"gone.txt", "gone"}, {"old.txt", "moved"}, {"dir/x.txt", "x"}, {"kept.txt", "kept"}});
  MustPull();
  // Local edits the watcher has reported but not handed on: a delete, a file rename and
  // a folder rename (reported by the folder's own path).
  ASSERT_EQ(::unlink((host_ + "/gone.txt").c_str()), 0);
  ASSERT_EQ(::rename((host_ + "/old.txt").c_str(), (host_ + "/new.txt").c_str()), 0);
  ASSERT_EQ(::rename((host_ + "/dir").c_str(), (host_ + "/dir2").c_str()), 0);
  for (const std::string rel : {"gone.txt", "old.txt", "new.txt", "dir", "dir2"}) {
    EXPECT_FALSE(mgr_->watchSkip(Bg(), st_, Bound(), rel)) << rel;
  }
  // A pull arriving meanwhile hydrates, and must leave all three absences alone.
  const int64_t rev = BCommit({{"other.txt", "other"}});
  MustPull();
  EXPECT_EQ(Cursor(), rev);
  EXPECT_EQ(Local("other.txt"), "other");
  EXPECT_FALSE(LocalExists("gone.txt"));
  EXPECT_FALSE(LocalExists("old.txt"));
  EXPECT_FALSE(LocalExists("dir/x.txt"));

  // The batch handed on travels as a delete and renames, and nothing comes back.
  mgr_->watchChanged(Bg(), AClient(), *a_, st_, Bound(), {"gone.txt", "old.txt", "new.txt", "dir", "dir2"});
  EXPECT_FALSE(st_.isUnsent("gone.txt"));
  EXPECT_FALSE(st_.isUnsent("dir/x.txt"));
  auto m = AClient().GetManifest(Bg(), room_);
  ASSERT_TRUE(m) << m.error().Message();
  std::map<std::string, std::string> manifest;
  for (const auto& e : m->Entries) manifest[e.Path] = e.Hash;
  EXPECT_EQ(manifest, (std::map<std::string, std::string>{{"new.txt", ContentHash("moved")},
                                                          {"dir2/x.txt", ContentHash("x")},
                                                          {"kept.txt", ContentHash("kept")},
                                                          {"other.txt", ContentHash("other")}}));
  ASSERT_TRUE(mgr_->hydrateFromManifest(Bg(), AClient(), st_, {}, Bound()));
  EXPECT_FALSE(LocalExists("gone.txt"));
  EXPECT_FALSE(LocalExists("old.txt"));
  EXPECT_FALSE(LocalExists("dir/x.txt"));
  EXPECT_TRUE(Conflicts().empty());

  // A file that is simply missing, with no change reported, is still fetched.
  ASSERT_EQ(::unlink((host_ + "/kept.txt").c_str()), 0);
  ASSERT_TRUE(mgr_->hydrateFromManifest(Bg(), AClient(), st_, {}, Bound()));
  EXPECT_EQ(Local("kept.txt"), "kept");
}

// A local edit the watcher has seen, overtaken by a pull of the peer's edit of the same
// file: the edit is kept as this member's conflict copy, and the copy is what goes out.
TEST_F(SyncTest, OvertakenLocalEditTravelsAsTheLocalConflictCopy) {
  BCommit({{"docs/a.md", "shared"}});
  MustPull();
  WriteLocal("docs/a.md", "edited by a");
  EXPECT_FALSE(mgr_->watchSkip(Bg(), st_, Bound(), "docs/a.md"));
  const int64_t theirs = BCommit({{"docs/a.md", "edited by b"}}, {}, "update");
  MustPull();
  const std::string copy = "docs/" + ConflictName(Me(), "a", ".md");
  EXPECT_EQ(Local("docs/a.md"), "edited by b");
  EXPECT_EQ(Local(copy), "edited by a");
  // What the watcher then reports: the pulled file is an echo, the copy is new.
  EXPECT_TRUE(mgr_->watchSkip(Bg(), st_, Bound(), "docs/a.md"));
  EXPECT_FALSE(mgr_->watchSkip(Bg(), st_, Bound(), copy));
  mgr_->watchChanged(Bg(), AClient(), *a_, st_, Bound(), {"docs/a.md", copy});
  EXPECT_EQ(RoomRevision(), theirs + 1);
  auto m = AClient().GetManifest(Bg(), room_);
  ASSERT_TRUE(m) << m.error().Message();
  std::map<std::string, std::string> manifest;
  for (const auto& e : m->Entries) manifest[e.Path] = e.Hash;
  EXPECT_EQ(manifest, (std::map<std::string, std::string>{{"docs/a.md", ContentHash("edited by b")},
                                                          {copy, ContentHash("edited by a")}}));
  EXPECT_TRUE(Queue().empty());
}

// A name with a backslash cannot travel as it is named: left out with one warning per
// name, whatever the number of batches that report it; the files beside it go.
TEST_F(SyncTest, BackslashNamesAreLeftOutWithOneWarningEach) {
  WriteLocal("back\\slash.txt", "b");
  WriteLocal("a.txt", "a");
  mgr_->watchChanged(Bg(), AClient(), *a_, st_, Bound(), {"back\\slash.txt", "a.txt"});
  WriteLocal("c.txt", "c");
  mgr_->watchChanged(Bg(), AClient(), *a_, st_, Bound(), {"back\\slash.txt", "c.txt"});
  auto m = AClient().GetManifest(Bg(), room_);
  ASSERT_TRUE(m) << m.error().Message();
  std::vector<std::string> paths;
  for (const auto& e : m->Entries) paths.push_back(e.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "c.txt"}));
  const std::string log = ReadFile(root_ + "/.zevarizov/log/zar.log");
  EXPECT_EQ(base::Split(log, "multiplayer.unshareable").size(), 2u) << log;
  EXPECT_NE(log.find("back\\\\slash.txt"), std::string::npos) << log;
}

// An edit sent while another member's edit of the same file won: the hub keeps the
// losing version as a copy, and the pull of the winner must not keep it a second time.
TEST_F(SyncTest, SentEditThatLosesIsCopiedOnce) {
  BCommit({{"two1.txt", "base"}});
  MustPull();
  WriteLocal("two1.txt", "A edit");
  BCommit({{"two1.txt", "B edit"}}, {}, "update");
  mgr_->watchChanged(Bg(), AClient(), *a_, st_, Bound(), {"two1.txt"});
  EXPECT_EQ(Cursor(), RoomRevision());
  EXPECT_EQ(Local("two1.txt"), "B edit");
  const std::vector<std::string> copies = Conflicts();
  ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(copies);
  EXPECT_EQ(Local(copies[0]), "A edit");
  EXPECT_NE(copies[0].find(" (conflict " + Me() + " "), std::string::npos) << copies[0];
}

TEST_F(SyncTest, BaselineFileOfAnotherCursorIsRebuilt) {
  const int64_t r1 = BCommit({{"a.txt", "one"}});
  BCommit({{"a.txt", "two"}, {"b.txt", "bee"}}, {}, "update");
  ASSERT_TRUE(config::SaveMultiplayerBaseline(root_, "shared", 7, {{"stale.txt", ContentHash("x")}}));
  WriteConfig(r1);
  auto got = baselineForBinding(Bg(), AClient(), root_, Bound());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (PathHashes{{"a.txt", ContentHash("one")}}));
  // A file of the binding's own cursor is trusted as it is.
  ASSERT_TRUE(config::SaveMultiplayerBaseline(root_, "shared", r1, {{"trusted.txt", ContentHash("x")}}));
  EXPECT_EQ(baselineForBinding(Bg(), AClient(), root_, Bound()).value_or(PathHashes{}),
            (PathHashes{{"trusted.txt", ContentHash("x")}}));
  WriteConfig(0);
  ASSERT_TRUE(config::SaveMultiplayerBaseline(root_, "shared", 5, {{"stale.txt", ContentHash("x")}}));
  EXPECT_EQ(baselineForBinding(Bg(), AClient(), root_, Bound()).value_or(PathHashes{{"x", "y"}}), PathHashes{});
}

TEST_F(SyncTest, PullCutShortKeepsCursorAndBaseline) {
  BCommit({{"a.txt", "one"}});
  MustPull();
  const int64_t cursor = Cursor();
  const auto before = BaselineFile();
  BCommit({{"b.txt", "bee"}});
  BCommit({{"c.txt", "sea"}});
  WriteLocal("b.txt", "bee");  // already what comes: no copy, now or on the second pull
  // The hub goes away once the first new file is in place.
  bool stopped = false;
  setSyncFaultsForTest({.at = [&](std::string_view step) -> Status {
    if (step == "downloaded" && !stopped) {
      stopped = true;
      hub_.Stop();
    }
    return {};
  }});
  auto st = Pull();
  setSyncFaultsForTest({});
  ASSERT_FALSE(st);
  EXPECT_TRUE(isHubUnreachable(&st.error())) << st.error().Message();
  EXPECT_EQ(Cursor(), cursor);
  EXPECT_EQ(BaselineFile().Cursor, before.Cursor);
  EXPECT_EQ(BaselineFile().Paths, before.Paths);
  EXPECT_EQ(Local("b.txt"), "bee");
  EXPECT_EQ(liveSnapshot(root_, "shared")->syncPhase, "idle");

  hub_.Start(hub_.Addr());
  MustPull();
  EXPECT_EQ(Local("b.txt"), "bee");
  EXPECT_EQ(Local("c.txt"), "sea");
  EXPECT_EQ(Cursor(), cursor + 2);
  EXPECT_EQ(BaselineFile().Cursor, cursor + 2);
  EXPECT_TRUE(Conflicts().empty());
}

TEST_F(SyncTest, OneChangesetLandsAsItsOperationsSayInTheirOrder) {
  // Many downloads of one changeset go at once; what the operations say of one path,
  // or of a folder and a file below it, is still applied in their order.
  std::vector<Operation> ops;
  for (int i = 0; i < 40; ++i) {
    const std::string text = "file " + std::to_string(i);
    ops.push_back(Operation{.Op = "create", .Path = "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt",
                            .Hash = BUpload(text)});
  }
  ops.push_back(Operation{.Op = "create", .Path = "p.txt", .Hash = BUpload("first")});
  ops.push_back(Operation{.Op = "create", .Path = "q.txt", .Hash = BUpload("q")});
  ops.push_back(Operation{.Op = "update", .Path = "p.txt", .Hash = BUpload("second")});
  ops.push_back(Operation{.Op = "rename", .Path = "moved/f0.txt", .From = "d0/f0.txt", .Hash = BUpload("file 0")});
  ops.push_back(Operation{.Op = "create", .Path = "d0/f0.txt", .Hash = BUpload("again")});
  ops.push_back(Operation{.Op = "delete", .Path = "d1/f1.txt"});
  ops.push_back(Operation{.Op = "create", .Path = "d2/f2.txt", .Hash = BUpload("file 2")});
  ops.push_back(Operation{.Op = "update", .Path = "d2/f2.txt", .Hash = BUpload("newer 2")});
  ASSERT_TRUE(ApplyChangeset(Bg(), AClient(), host_, ops));
  EXPECT_EQ(Local("p.txt"), "second");
  EXPECT_EQ(Local("moved/f0.txt"), "file 0");
  EXPECT_EQ(Local("d0/f0.txt"), "again");
  EXPECT_FALSE(LocalExists("d1/f1.txt"));
  EXPECT_EQ(Local("d2/f2.txt"), "newer 2");
  for (int i = 3; i < 40; ++i) {
    EXPECT_EQ(Local("d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
  }
  // Nothing half-placed is left beside the files.
  for (const std::string& name : AllNames()) EXPECT_EQ(name.find(".zar-mp-tmp-"), std::string::npos) << name;
}

TEST_F(SyncTest, AFailedDownloadInABatchFailsTheChangesetAndLeavesNoTemporary) {
  std::vector<Operation> ops;
  for (int i = 0; i < 20; ++i) {
    ops.push_back(Operation{.Op = "create", .Path = "f" + std::to_string(i) + ".txt", .Hash = BUpload(std::to_string(i))});
  }
  // A content the hub never received.
  ops.push_back(Operation{.Op = "create", .Path = "missing.txt", .Hash = ContentHash("never uploaded")});
  auto st = ApplyChangeset(Bg(), AClient(), host_, ops);
  ASSERT_FALSE(st);
  EXPECT_FALSE(LocalExists("missing.txt"));
  for (const std::string& name : AllNames()) EXPECT_EQ(name.find(".zar-mp-tmp-"), std::string::npos) << name;
}

TEST_F(SyncTest, EscapingChangesetWritesNothing) {
  WriteLocal("a.txt", "mine");
  const std::string outside = dir_ / "outside.txt";
  const std::vector<Operation> ops = {Operation{.Op = "delete", .Path = "a.txt"},
                                      Operation{.Op = "create", .Path = "../outside.txt", .Hash = ContentHash("x")}};
  auto st = ApplyChangeset(Bg(), AClient(), host_, ops);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("escapes the room"), std::string::npos) << st.error().Message();
  EXPECT_EQ(Local("a.txt"), "mine");
  EXPECT_FALSE(base::Exists(outside));
  // A link inside the folder that leads out is refused as well.
  ASSERT_EQ(::symlink(dir_.Path().c_str(), (host_ + "/out").c_str()), 0);
  auto linked = preserveLocalEdit(host_, "", Operation{.Op = "update", .Path = "out/x.txt"}, kTestNow);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().Message().find("escapes the room"), std::string::npos) << linked.error().Message();
}

TEST_F(SyncTest, AFolderSwappedForALinkDuringADownloadLeadsNowhereElse) {
  // The folder passed the check before the bytes came; a link leading out planted in its
  // place meanwhile must not take the file there.
  ASSERT_TRUE(base::MkdirAll(dir_ / "outside"));
  ASSERT_TRUE(base::MkdirAll(host_ + "/sub"));
  const std::string hash = BUpload("remote bytes");
  Client c = AClient();
  c.OnBlobDownloadProgress = [&](int64_t, int64_t) {
    if (base::Exists(host_ + "/sub.kept")) return;
    ASSERT_EQ(::rename((host_ + "/sub").c_str(), (host_ + "/sub.kept").c_str()), 0);
    ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (host_ + "/sub").c_str()), 0);
  };
  (void)ApplyChangeset(Bg(), c, host_, {Operation{.Op = "create", .Path = "sub/x.txt", .Hash = hash}});
  ASSERT_TRUE(base::Exists(host_ + "/sub.kept"));
  EXPECT_TRUE(base::ReadDirNames(dir_ / "outside").value().empty());
}

TEST_F(SyncTest, OperationsThisFolderCannotTakeArePassedOverAndTheRoomGoesOn) {
  // A room whose history already holds operations no member can apply (put there past
  // the hub's own check), and a local link that leads out of the folder.
  ASSERT_TRUE(base::MkdirAll(dir_ / "outside"));
  ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (host_ + "/esc").c_str()), 0);
  const std::string pwn = BUpload("pwn");
  const std::string ok = BUpload("ok");
  hub_.Stop();
  {
    auto store = hub::OpenStore(dir_ / "hub-data");
    ASSERT_TRUE(store) << store.error().Message();
    hub::Changeset cs{.ID = *base::RandomHex(32), .RoomID = room_, .BaseRevision = 0,
                      .AuthorPerson = b_->PersonPublic, .AuthorDevice = b_->DevicePublic,
                      .Operations = {{.Op = "create", .Path = "../escape1.txt", .Hash = pwn},
                                     {.Op = "create", .Path = "sub/.zevarizov/x", .Hash = pwn},
                                     {.Op = "create", .Path = "", .Hash = pwn},
                                     {.Op = "create", .Path = "esc/pwn.txt", .Hash = pwn},
                                     {.Op = "create", .Path = "ok.txt", .Hash = ok}}};
    auto stored = (*store)->SubmitChangeset(Bg(), cs);
    ASSERT_TRUE(stored) << stored.error().Message();
    ASSERT_TRUE((*store)->Close());
  }
  hub_.Start(hub_.Addr());
  BCommit({{"after.txt", "after"}});

  for (int round = 0; round < 2; ++round) MustPull();
  EXPECT_EQ(Local("ok.txt"), "ok");
  EXPECT_EQ(Local("after.txt"), "after");
  EXPECT_EQ(Cursor(), RoomRevision());
  EXPECT_FALSE(base::Exists(dir_ / "escape1.txt"));
  EXPECT_FALSE(base::Exists(host_ + "/sub"));
  EXPECT_TRUE(base::ReadDirNames(dir_ / "outside").value().empty());
  EXPECT_EQ(BaselineFile().Paths, (std::map<std::string, std::string>{{"after.txt", ContentHash("after")},
                                                                      {"ok.txt", ContentHash("ok")}}));

  // Each passed-over operation is recorded once and logged once.
  auto skipped = config::LoadSkippedOperations(root_, "shared");
  ASSERT_TRUE(skipped) << skipped.error().Message();
  std::vector<std::string> paths;
  for (const config::SkippedOperation& op : *skipped) {
    EXPECT_EQ(op.Revision, 1) << op.Path;
    paths.push_back(op.Path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"../escape1.txt", "sub/.zevarizov/x", "", "esc/pwn.txt"}));
  EXPECT_NE(skipped->back().Reason.find("escapes the room"), std::string::npos) << skipped->back().Reason;
  const std::string log = ReadFile(root_ + "/.zevarizov/log/zar.log");
  size_t lines = 0;
  for (size_t at = log.find("multiplayer.inbound.skipped"); at != std::string::npos;
       at = log.find("multiplayer.inbound.skipped", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 4u) << log;
  EXPECT_EQ(SkippedOperationText(skipped->back()),
            "revision 1: \"esc/pwn.txt\" not applied: " + skipped->back().Reason);
}

// ---- the parts without a hub ----

TEST(SyncState, ApplyStateAndAffectedPaths) {
  PathHashes s{{"a", "h1"}, {"b", "h2"}, {"e", "h5"}};
  applyState(s, {{.Op = "create", .Path = "c", .Hash = "h3"},
                 {.Op = "update", .Path = "a", .Hash = "h4"},
                 {.Op = "delete", .Path = "b"},
                 {.Op = "rename", .Path = "d", .From = " /c", .Hash = "h3"},
                 {.Op = "rename", .Path = "f", .From = "e", .Hash = "h9"},  // source differs: kept
                 {.Op = "touch", .Path = "z"}});
  EXPECT_EQ(s, (PathHashes{{"a", "h4"}, {"d", "h3"}, {"e", "h5"}, {"f", "h9"}}));
  EXPECT_EQ(AffectedPaths({{.Op = "rename", .Path = "x\\y", .From = "/a"},
                           {.Op = "update", .Path = "a"},
                           {.Op = "create", .Path = " . "}}),
            (std::vector<std::string>{"x/y", "a"}));
  EXPECT_EQ(expectedHashes({{"a", "h1"}}, {{.Op = "rename", .Path = "b", .From = "a"}, {.Op = "delete", .Path = "c"}}),
            (PathHashes{{"a", ""}, {"b", "h1"}, {"c", ""}}));
}

TEST(SyncState, EchoSuppressionPerBindingAndWindow) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(kTestNow));
  echoSuppress e;
  e.now = [&] { return t; };
  e.Mark("vol", {"a.txt", "gone.txt"}, {{"a.txt", "sha256:aa"}}, kEchoWindow);
  EXPECT_TRUE(e.Skip("vol", "a.txt", "sha256:aa"));
  EXPECT_TRUE(e.Skip("vol", "a.txt", "aa"));
  EXPECT_FALSE(e.Skip("vol", "a.txt", "sha256:bb"));
  EXPECT_FALSE(e.Skip("vol", "other.txt", "sha256:aa"));
  // A removed file is dropped while it stays absent.
  EXPECT_TRUE(e.Skip("vol", "gone.txt", ""));
  EXPECT_FALSE(e.Skip("vol", "gone.txt", "sha256:cc"));
  // Another binding's change of the same room path is never hidden.
  EXPECT_FALSE(e.Skip("other", "a.txt", "sha256:aa"));
  EXPECT_FALSE(e.Skip("other", "gone.txt", ""));
  t += std::chrono::seconds(30);
  EXPECT_TRUE(e.Skip("vol", "a.txt", "sha256:aa"));
  t += std::chrono::milliseconds(1);
  EXPECT_FALSE(e.Skip("vol", "a.txt", "sha256:aa"));
  EXPECT_FALSE(e.Skip("vol", "gone.txt", ""));
}

TEST(SyncState, FolderListings) {
  TempDir dir;
  dir.Write("f/a.txt", "a");
  dir.Write("f/sub/b (conflict local 2026-01-02).txt", "b");
  dir.Write("f/.hidden/c (conflict x 2026-01-02).txt", "c");
  dir.Write("f/d (conflict 1234abcd 2026-01-02).md", "d");
  dir.Write("f/a.txt.zar-mp-tmp-123abc", "half");
  dir.Write("f/.zevarizov/x", "x");
  ASSERT_EQ(::symlink("a.txt", (dir / "f/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "f/pipe").c_str(), 0600), 0);
  auto conflicts = ScanConflictPaths(dir / "f");
  ASSERT_TRUE(conflicts);
  std::sort(conflicts->begin(), conflicts->end());
  EXPECT_EQ(*conflicts,
            (std::vector<std::string>{"d (conflict 1234abcd 2026-01-02).md", "sub/b (conflict local 2026-01-02).txt"}));
  EXPECT_TRUE(ScanConflictPaths(dir / "missing").value_or(std::vector<std::string>{"x"}).empty());
  EXPECT_TRUE(ScanConflictPaths("  ").value_or(std::vector<std::string>{"x"}).empty());

  auto tree = localTreePaths(dir / "f", {{"tracked/gone.txt", "h"}}, config::Scan{});
  ASSERT_TRUE(tree) << tree.error().Message();
  std::sort(tree->begin(), tree->end());
  EXPECT_EQ(*tree, (std::vector<std::string>{"a.txt", "d (conflict 1234abcd 2026-01-02).md",
                                             "sub/b (conflict local 2026-01-02).txt", "tracked/gone.txt"}));
  EXPECT_TRUE(isPlacementTemporary("x/a.txt.zar-mp-tmp-1"));
  EXPECT_FALSE(isPlacementTemporary("x.zar-mp-tmp-1/a.txt"));
  EXPECT_FALSE(localTreePaths(dir / "missing", {}, config::Scan{}));

  const PathHashes base{{"a.txt", "h"}, {"old.txt", "h2"}};
  EXPECT_EQ(includeMissingTrackedPaths(dir / "f", base, {"a.txt"}), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(includeMissingTrackedPaths(dir / "f", base, {"new.txt"}),
            (std::vector<std::string>{"new.txt", "old.txt"}));
}

}  // namespace
}  // namespace zar::multiplayer
