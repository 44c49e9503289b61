// Recovery of interrupted binary commits: processes killed after the journal is
// written are rolled back or forward at the next open once their lease is stale;
// journals that cannot be settled are quarantined with a logged error instead of
// blocking the open, and are settled at a later open once they can be.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/binary/binary_transactions.h"
#include "app/binary/faults.h"
#include "app/binary/journal.h"
#include "app/core/core.h"
#include "app/engine.h"
#include "app/trash/project_trash.h"
#include "applog/log.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "project/project.h"
#include "../support/crash_child.h"
#include "../support/unprivileged.h"
#include "project_fixture.h"
#include "trash/store.h"

namespace zar::app {
namespace {

using testing::ProjectTest;
using zar::testing::ReadFile;

using testing::Bg;

std::string VersionOf(std::string_view bytes) { return "sha256:" + base::Sha256Hex(bytes); }

class BinaryRecoveryTest : public ProjectTest {
 protected:
  std::string Home(std::string_view rel) const { return base::Join(root_, rel); }
  std::string StageDir() const { return Home(".zevarizov/binary-transactions"); }
  std::string QuarantineDir() const { return Home(".zevarizov/binary-quarantine"); }
  std::vector<std::string> Names(const std::string& dir) const {
    return base::ReadDirNames(dir).value_or(std::vector<std::string>{});
  }
  std::vector<std::string> Journals() const {
    std::vector<std::string> out;
    for (const auto& n : Names(StageDir()))
      if (isBinaryJournalName(n)) out.push_back(n);
    return out;
  }
  void Reopen() {
    if (engine_) {
      ASSERT_TRUE(engine_->Close().has_value());
    }
    engine_.reset();
    Open();
  }
  // Ages every lease of the stage folder past the 180 s a live heartbeat never exceeds.
  void AgeLeases() {
    for (const auto& n : Names(StageDir())) {
      if (!n.ends_with(".lease")) continue;
      struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, base::Join(StageDir(), n).c_str(), ts, 0), 0);
    }
  }
  // Runs txn on a fresh engine in a child process, stops it at step, and kills it
  // there with SIGKILL, as a crash would.
  void CrashAt(std::string_view step, const std::function<void(Engine&)>& txn) {
    ASSERT_FALSE(engine_) << "close the engine first";
    auto r = zar::testing::KillChildAt([&](const std::function<void()>& reached) {
      auto e = Engine::Open(root_);
      if (!e) ::_exit(2);
      std::string at(step);
      setBinaryFaultsForTest({.at = [reached, at](std::string_view s) -> Status {
        if (s == at) {
          reached();
          for (;;) ::pause();
        }
        return {};
      }});
      txn(**e);
    });
    ASSERT_TRUE(r.reached) << "the child never reached " << step << " (" << r.Describe() << ")";
    ASSERT_TRUE(r.killed) << r.Describe();
  }
  // Both fail the test rather than crash it when the engine did not open.
  std::optional<files::Record> Row(std::string_view volume, std::string_view path) {
    if (!engine_) {
      ADD_FAILURE() << "no engine";
      return std::nullopt;
    }
    auto lk = engine_->lock();
    auto st = engine_->core().ensureVolumeIndexLocked(volume, true).value();
    return st->GetVolume(volume, path).value();
  }
  std::vector<trash::Item> TrashItems() {
    if (!engine_) {
      ADD_FAILURE() << "no engine";
      return {};
    }
    return engine_->Trash().TrashList(Bg()).value();
  }
  std::string Log() const { return ReadFile(applog::LivePath(project::Dir(root_))); }
  // A journal written as a commit would, with a stage file when stage_bytes is given.
  std::string Journal(binaryCommitJournal j, std::optional<std::string> stage_bytes) {
    if (j.Stage.empty()) j.Stage = base::Join(StageDir(), "upload-42.stage");
    if (stage_bytes) WriteFile(j.Stage, *stage_bytes);
    auto path = writeBinaryCommitJournal(root_, j);
    EXPECT_TRUE(path.has_value()) << path.error().Message();
    return path.value_or("");
  }
  binaryCommitJournal CreateJournal(std::string_view rel, std::string_view bytes) {
    binaryCommitJournal j;
    j.Operation = "create";
    j.ZarPath = "@home/" + std::string(rel);
    j.Target = Home(rel);
    j.NewVersion = VersionOf(bytes);
    return j;
  }
  binaryCommitJournal ReplaceJournal(std::string_view rel, std::string_view old_bytes, std::string_view new_bytes) {
    binaryCommitJournal j = CreateJournal(rel, new_bytes);
    j.Operation = "replace";
    j.ExpectedVersion = VersionOf(old_bytes);
    j.Previous = trash::Item{"0123456789abcdef", j.ZarPath, std::string(base::Base(rel)), "file",
                             static_cast<int64_t>(old_bytes.size()), base::Time::FromUnix(1700000000), "superseded"};
    return j;
  }
};

TEST_F(BinaryRecoveryTest, KilledCreateIsUndoneBeforeTheLinkAndCompletedAfterIt) {
  ASSERT_TRUE(base::MkdirAll(Home(".zevarizov")).has_value());
  CrashAt("journal-written", [](Engine& e) {
    BinaryBytesSource src("early");
    (void)e.Binary().CreateBinary(Bg(), "", "early.bin", &src, 0);
  });
  CrashAt("linked", [](Engine& e) {
    BinaryBytesSource src("late");
    (void)e.Binary().CreateBinary(Bg(), "", "late.bin", &src, 0);
  });
  ASSERT_EQ(Journals().size(), 2u);

  // While the dead transactions' leases still look alive, nothing is touched.
  Open();
  EXPECT_EQ(Journals().size(), 2u);

  AgeLeases();
  Reopen();
  EXPECT_TRUE(Journals().empty());
  EXPECT_FALSE(base::Exists(Home("early.bin")));
  EXPECT_EQ(ReadFile(Home("late.bin")), "late");
  EXPECT_TRUE(Row("home", "@home/late.bin").has_value());
  for (const auto& n : Names(StageDir())) EXPECT_FALSE(n.ends_with(".stage")) << n;
}

TEST_F(BinaryRecoveryTest, KilledReplaceIsRolledBackWhileItsStageExists) {
  WriteFile(Home("doc.bin"), "old bytes");
  for (std::string step : {"journal-written", "previous-kept"}) {
    SCOPED_TRACE(step);
    CrashAt(step, [](Engine& e) {
      BinaryBytesSource src("new bytes");
      (void)e.Binary().ReplaceBinary(Bg(), "doc.bin", VersionOf("old bytes"), &src, 0);
    });
    AgeLeases();
    Open();
    EXPECT_TRUE(Journals().empty());
    EXPECT_EQ(ReadFile(Home("doc.bin")), "old bytes");
    EXPECT_TRUE(TrashItems().empty());
    EXPECT_TRUE(Names(trash::DirPath(root_)).empty());
    ASSERT_TRUE(engine_);
    ASSERT_TRUE(engine_->Close().has_value());
    engine_.reset();
  }
}

TEST_F(BinaryRecoveryTest, KilledReplaceIsCompletedOnceTheTargetHasTheNewBytes) {
  WriteFile(Home("doc.bin"), "old bytes");
  CrashAt("renamed", [](Engine& e) {
    BinaryBytesSource src("new bytes");
    (void)e.Binary().ReplaceBinary(Bg(), "doc.bin", VersionOf("old bytes"), &src, 0);
  });
  ASSERT_EQ(Journals().size(), 1u);
  binaryCommitJournal j;
  ASSERT_TRUE(json::Decode(ReadFile(base::Join(StageDir(), Journals()[0])), j).has_value());
  // The trash row is lost as well: the journal's copy of it is what recovery inserts.
  {
    auto st = trash::Store::Open(trash::StorePath(root_)).value();
    ASSERT_TRUE(st->Delete(j.Previous.ID).has_value());
    ASSERT_TRUE(st->Close().has_value());
  }
  AgeLeases();
  Open();
  EXPECT_TRUE(Journals().empty());
  EXPECT_EQ(ReadFile(Home("doc.bin")), "new bytes");
  auto items = TrashItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], j.Previous);
  EXPECT_EQ(items[0].Reason, "superseded");
  EXPECT_EQ(ReadFile(trash::PayloadPath(root_, items[0].ID)), "old bytes");
  ASSERT_TRUE(Row("home", "@home/doc.bin").has_value());
  EXPECT_EQ(Row("home", "@home/doc.bin")->Size, 9);
}

// A server killed between the rename and the index commit is opened again at once,
// while the dead transaction's lease still looks alive: the journal waits for its
// lease, but the index already tells what the disk holds, at every open in a row.
TEST_F(BinaryRecoveryTest, KilledReplaceReopenedAtOnceIndexesWhatTheDiskHolds) {
  WriteFile(Home("d/big.bin"), "old bytes");
  OpenScanned();
  ASSERT_EQ(Row("home", "@home/d/big.bin")->Size, 9);
  ASSERT_TRUE(engine_->Close().has_value());
  engine_.reset();
  CrashAt("renamed", [](Engine& e) {
    BinaryBytesSource src("the new and longer bytes");
    (void)e.Binary().ReplaceBinary(Bg(), "d/big.bin", VersionOf("old bytes"), &src, 0);
  });
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    Reopen();
    EXPECT_EQ(Journals().size(), 1u);
    auto row = Row("home", "@home/d/big.bin");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->Size, 24);
  }
  AgeLeases();
  Reopen();
  EXPECT_TRUE(Journals().empty());
  EXPECT_EQ(Row("home", "@home/d/big.bin")->Size, 24);
  ASSERT_EQ(TrashItems().size(), 1u);
}

TEST_F(BinaryRecoveryTest, SettlesHandWrittenJournalsAsTheirStateSays) {
  // Create, stage present, nothing at the target: undone.
  Journal(CreateJournal("a.bin", "a"), "a");
  // Create, stage gone, target absent: only the journal goes.
  binaryCommitJournal gone = CreateJournal("b.bin", "b");
  gone.Stage = base::Join(StageDir(), "upload-7.stage");
  Journal(gone, std::nullopt);
  // Replace, stage present: the kept version is dropped, the target keeps its bytes.
  WriteFile(Home("c.bin"), "old");
  binaryCommitJournal rep = ReplaceJournal("c.bin", "old", "new");
  rep.Stage = base::Join(StageDir(), "upload-8.stage");
  WriteFile(trash::PayloadPath(root_, rep.Previous.ID), "old");
  {
    auto st = trash::Store::Open(trash::StorePath(root_)).value();
    ASSERT_TRUE(st->Insert(rep.Previous).has_value());
    ASSERT_TRUE(st->Close().has_value());
  }
  Journal(rep, "new");

  Open();
  EXPECT_TRUE(Journals().empty());
  EXPECT_TRUE(Names(StageDir()).empty());
  EXPECT_FALSE(base::Exists(Home("a.bin")));
  EXPECT_EQ(ReadFile(Home("c.bin")), "old");
  EXPECT_TRUE(TrashItems().empty());
  EXPECT_FALSE(base::Exists(trash::PayloadPath(root_, rep.Previous.ID)));
  EXPECT_FALSE(base::Exists(QuarantineDir()));
}

TEST_F(BinaryRecoveryTest, UnsettleableJournalsAreQuarantinedAndTheOpenGoesOn) {
  // Stage gone and a different file at the target.
  WriteFile(Home("x.bin"), "someone else's");
  binaryCommitJournal other = CreateJournal("x.bin", "ours");
  other.Stage = base::Join(StageDir(), "upload-1.stage");
  std::string p1 = Journal(other, std::nullopt);
  // Not JSON at all.
  std::string p2 = base::Join(StageDir(), "commit-00000000000000aa.json");
  WriteFile(p2, "{not json");
  // A replace whose previous item names another path.
  WriteFile(Home("y.bin"), "old");
  binaryCommitJournal mixed = ReplaceJournal("y.bin", "old", "new");
  mixed.Previous.Original = "@home/elsewhere.bin";
  mixed.Stage = base::Join(StageDir(), "upload-2.stage");
  std::string p3 = Journal(mixed, std::nullopt);

  Open();
  EXPECT_TRUE(Journals().empty());
  struct Want {
    std::string path;
    std::string message;
  } wants[] = {
      {p1, "binary create recovery target has an unexpected version: " + Home("x.bin")},
      {p2, "read binary recovery journal "},
      {p3, "binary replacement journal has invalid fields: "},
  };
  std::string log = Log();
  for (const auto& w : wants) {
    std::string id = binaryJournalID(base::Base(w.path));
    std::string moved = base::Join(QuarantineDir(), id, base::Base(w.path));
    EXPECT_TRUE(base::Exists(moved)) << moved;
    EXPECT_NE(log.find(w.message), std::string::npos) << w.message << "\n" << log;
  }
  EXPECT_NE(log.find("binary-journal-quarantined"), std::string::npos);
  EXPECT_EQ(ReadFile(Home("x.bin")), "someone else's");

  // Once the target holds the journal's bytes, a later open settles that journal.
  WriteFile(Home("x.bin"), "ours");
  Reopen();
  EXPECT_FALSE(base::Exists(base::Join(QuarantineDir(), binaryJournalID(base::Base(p1)))));
  EXPECT_TRUE(Row("home", "@home/x.bin").has_value());
  EXPECT_EQ(Names(QuarantineDir()).size(), 2u);
  EXPECT_NE(Log().find("binary-journal-still-quarantined"), std::string::npos);
}

TEST_F(BinaryRecoveryTest, AQuarantinedCommittedReplaceKeepsItsPreviousVersion) {
  // The replace reached its target, but the kept bytes are not (yet) where they belong.
  WriteFile(Home("doc.bin"), "new");
  binaryCommitJournal j = ReplaceJournal("doc.bin", "old", "new");
  std::string path = Journal(j, std::nullopt);
  Open();
  EXPECT_TRUE(TrashItems().empty());
  std::string id = binaryJournalID(base::Base(path));
  ASSERT_TRUE(base::Exists(base::Join(QuarantineDir(), id, base::Base(path))));
  EXPECT_NE(Log().find("binary recovery is missing previous-version bytes 0123456789abcdef"), std::string::npos);

  WriteFile(trash::PayloadPath(root_, j.Previous.ID), "old");
  Reopen();
  auto items = TrashItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], j.Previous);
  EXPECT_FALSE(base::Exists(base::Join(QuarantineDir(), id)));
}

TEST_F(BinaryRecoveryTest, AJournalNamingAnotherVolumeIsQuarantinedWithItsStage) {
  std::string vol = Outside("media");
  AddVolume("media", vol);
  WriteFile(base::Join(vol, "m.bin"), "theirs");
  // In the home stage folder, but about a file of another volume.
  binaryCommitJournal j;
  j.Operation = "create";
  j.ZarPath = "@media/m.bin";
  j.Target = Home("m.bin");
  j.NewVersion = VersionOf("theirs");
  j.Stage = base::Join(StageDir(), "upload-5.stage");
  std::string path = Journal(j, "theirs");
  // Older than any unleased stage may live: only the quarantine keeps it.
  struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, j.Stage.c_str(), ts, 0), 0);

  Open();
  std::string qdir = base::Join(QuarantineDir(), binaryJournalID(base::Base(path)));
  EXPECT_TRUE(base::Exists(base::Join(qdir, base::Base(path))));
  EXPECT_EQ(ReadFile(base::Join(qdir, "upload-5.stage")), "theirs");
  EXPECT_FALSE(base::Exists(j.Stage));
  EXPECT_NE(Log().find("binary recovery journal names a volume outside its root: " + path), std::string::npos);
  // Cleanup passes leave the quarantine alone.
  ASSERT_TRUE(engine_);
  engine_->Binary().binaryCleanupPass();
  EXPECT_TRUE(base::Exists(base::Join(qdir, "upload-5.stage")));
}

TEST_F(BinaryRecoveryTest, AReadingEngineOpensAProjectWhoseStageItMayNotList) {
  WriteFile(Home("x.bin"), "theirs");
  std::string path = Journal(CreateJournal("x.bin", "ours"), std::nullopt);
  for (const std::string& dir : {tmp_, root_, Home(".zevarizov")}) ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  zar::testing::ProbeResult probe = zar::testing::RunAsNobody([&](std::string& text) {
    auto e = Engine::Open(root_, EngineOptions{.ForReading = true});
    if (!e) {
      text = e.error().Message();
      return 1;
    }
    (void)(*e)->Close();
    return 0;
  });
  EXPECT_EQ(probe.code, 0) << probe.text;
  // Its owner's own open still deals with the journal.
  Open();
  EXPECT_FALSE(base::Exists(path));
  EXPECT_EQ(Names(QuarantineDir()).size(), 1u);
}

TEST_F(BinaryRecoveryTest, RootsLeaveOutReadOnlyAndVirtualVolumes) {
  std::string a = Outside("a");
  AddVolume("a", a);
  AddVolume("ro", Outside("ro"), "", true);
  AddVirtual("v", "stub:zip", "@home/x.zip");
  AddVolume("gone", Outside("gone", false));
  Engine& e = Open();
  auto roots = e.Binary().binaryVolumeRoots();
  ASSERT_TRUE(roots.has_value()) << roots.error().Message();
  ASSERT_EQ(roots->size(), 2u);
  EXPECT_EQ((*roots)[0].root, root_);
  EXPECT_EQ((*roots)[0].volumes, std::vector<std::string>{"home"});
  EXPECT_EQ((*roots)[1].root, a);
}

}  // namespace
}  // namespace zar::app
