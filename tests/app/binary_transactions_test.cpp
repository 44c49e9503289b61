// Binary transactions through the engine: the size limit, the two slots, read
// snapshots, creates that never overwrite, replacements that keep the previous bytes
// as a "superseded" trash item and honour editor leases, the mapping of out-of-space
// failures and a committed change whose index update failed.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/binary/binary_transactions.h"
#include "app/binary/faults.h"
#include "app/core/core.h"
#include "app/core/fingerprint.h"
#include "app/engine.h"
#include "app/errors.h"
#include "app/search/project_search.h"
#include "app/trash/project_trash.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "files/index/errors.h"
#include "project_fixture.h"
#include "trash/store.h"

namespace zar::app {
namespace {

using testing::ProjectTest;
using zar::testing::ReadFile;

using testing::Bg;

std::string V(std::string_view bytes) { return "sha256:" + base::Sha256Hex(bytes); }

// Files under dir that are removed but still held open by a descriptor of this process.
std::vector<std::string> HeldRemoved(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& fd : base::ReadDirNames("/proc/self/fd").value_or(std::vector<std::string>{})) {
    char target[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target);
    if (n <= 0) continue;
    std::string_view t(target, static_cast<size_t>(n));
    if (t.starts_with(dir + "/") && t.ends_with(" (deleted)")) out.emplace_back(t);
  }
  return out;
}

class BinaryTest : public ProjectTest {
 protected:
  void TearDown() override {
    setBinaryFaultsForTest({});
    ProjectTest::TearDown();
  }
  BinaryTransactions& Bin() { return engine_->Binary(); }
  std::string Home(std::string_view rel) const { return base::Join(root_, rel); }
  std::string StageDir() const { return Home(".zevarizov/binary-transactions"); }
  // The stage folder's entries (none when it does not exist).
  std::vector<std::string> StageEntries() const {
    return base::ReadDirNames(StageDir()).value_or(std::vector<std::string>{});
  }
  void SetMaxBytes(int64_t n) {
    auto lk = engine_->lock();
    engine_->core().changeConfigLocked([n](config::Config& cfg) { cfg.BinaryTransactions.MaxBytes = n; });
  }
  std::pair<BinarySaveResult, Status> Create(std::string_view folder, std::string_view name, std::string bytes,
                                             int64_t limit = 0, const BinaryProgressFunc& progress = {}) {
    BinaryBytesSource src(std::move(bytes));
    return Bin().CreateBinary(Bg(), folder, name, &src, limit, progress);
  }
  std::pair<BinarySaveResult, Status> Replace(std::string_view path, std::string_view expected, std::string bytes) {
    BinaryBytesSource src(std::move(bytes));
    return Bin().ReplaceBinary(Bg(), path, expected, &src, 0);
  }
  std::optional<files::Record> Row(std::string_view path) {
    auto lk = engine_->lock();
    auto st = engine_->core().ensureVolumeIndexLocked("home", true).value();
    return st->GetVolume("home", path).value();
  }
};

TEST_F(BinaryTest, LimitFollowsTheConfigurationAndTheCaller) {
  Open();
  struct Case {
    int64_t configured;
    int64_t caller;
    int64_t want;  // -1: "invalid binary transaction size limit"
  } cases[] = {
      {0, 0, 268435456},       {-5, 0, 268435456}, {(int64_t{1} << 30) + 1, 0, 268435456},
      {1 << 30, 0, 1 << 30},   {1000, 1, 1},       {1000, 1000, 1000},
      {1000, 1001, -1},        {1000, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    SCOPED_TRACE(c.caller);
    SetMaxBytes(c.configured);
    auto got = Bin().binaryLimit(c.caller);
    if (c.want < 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(ErrBinaryLimitInvalid));
    } else {
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

TEST_F(BinaryTest, CreateAcceptsExactlyTheLimitAndLeavesNoStageOneByteOver) {
  Open();
  SetMaxBytes(100000);
  std::vector<BinaryProgress> seen;
  auto [res, st] = Create("", "exact.bin", std::string(100000, 'a'), 0, [&](const BinaryProgress& p) {
    seen.push_back(p);
  });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(res.Path, "@home/exact.bin");
  EXPECT_EQ(res.Size, 100000);
  EXPECT_EQ(res.Version, V(std::string(100000, 'a')));
  EXPECT_TRUE(res.Previous.ID.empty());
  EXPECT_EQ(ReadFile(Home("exact.bin")), std::string(100000, 'a'));
  EXPECT_EQ(base::Lstat(Home("exact.bin"))->mode & 0777, 0644u);
  ASSERT_TRUE(Row("@home/exact.bin").has_value());
  EXPECT_TRUE(StageEntries().empty());
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen.front().Phase, "receiving");
  EXPECT_EQ(seen.front().Total, 100000);  // an in-memory source declares its length
  std::vector<std::string> tail;
  for (size_t i = seen.size() - 4; i < seen.size(); ++i) tail.push_back(seen[i].Phase);
  EXPECT_EQ(tail, (std::vector<std::string>{"validating", "committing", "indexing", "complete"}));
  for (const auto& p : seen) EXPECT_EQ(p.ID, seen.front().ID);

  // One byte more: refused from the declared size before anything is staged, and
  // while receiving when the size is not declared.
  auto [r1, over] = Create("", "over.bin", std::string(100001, 'a'));
  EXPECT_TRUE(over.error().Is(ErrBinaryTooLarge));
  struct Undeclared : BinarySource {
    std::string left = std::string(100001, 'b');
    Result<size_t> Read(char* buf, size_t n) override {
      size_t k = std::min(n, left.size());
      left.copy(buf, k);
      left.erase(0, k);
      return k;
    }
  } undeclared;
  auto [r2, streamed] = Bin().CreateBinary(Bg(), "", "over.bin", &undeclared, 0);
  EXPECT_TRUE(streamed.error().Is(ErrBinaryTooLarge)) << streamed.error().Message();
  EXPECT_FALSE(base::Exists(Home("over.bin")));
  EXPECT_TRUE(StageEntries().empty());
}

// The index row of a created or replaced file carries the transaction's version as its
// hash, and a text file's words are searchable, though the index does not hash the
// bytes again.
TEST_F(BinaryTest, CommittedFilesAreIndexedWithTheirVersion) {
  Open();
  auto hits = [&](std::string_view word) {
    return engine_->Search().SearchHitCount(Bg(), word, "", "", {}).value_or(-1);
  };
  const std::string pad(30000, 'a');  // past the head the inspectors read anyway
  auto [created, st] = Create("", "notes.txt", pad + " quokkaone\n");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto row = Row("@home/notes.txt");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ("sha256:" + row->Hash, created.Version);
  EXPECT_EQ(hits("quokkaone"), 1);

  auto [replaced, st2] = Replace("notes.txt", created.Version, pad + " quokkatwo\n");
  ASSERT_TRUE(st2.has_value()) << st2.error().Message();
  row = Row("@home/notes.txt");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ("sha256:" + row->Hash, replaced.Version);
  EXPECT_EQ(hits("quokkaone"), 0);
  EXPECT_EQ(hits("quokkatwo"), 1);
}

TEST_F(BinaryTest, TwoOpenReadersTakeBothSlots) {
  WriteFile(Home("a.bin"), "alpha");
  Open();
  auto r1 = Bin().OpenBinary(Bg(), "a.bin", 0);
  ASSERT_TRUE(r1.has_value()) << r1.error().Message();
  EXPECT_EQ(r1->Path, "@home/a.bin");
  EXPECT_EQ(r1->Name, "a.bin");
  EXPECT_EQ(r1->Size, 5);
  EXPECT_EQ(r1->Version, V("alpha"));
  char buf[16];
  EXPECT_EQ(r1->Reader->Read(buf, sizeof buf).value(), 5u);
  EXPECT_EQ(std::string(buf, 5), "alpha");
  EXPECT_EQ(r1->Reader->Seek(1, SEEK_SET).value(), 1);
  std::string snapshot = r1->Reader->path();
  EXPECT_EQ(base::Dir(snapshot), StageDir());
  EXPECT_TRUE(base::Exists(snapshot + ".lease"));

  auto r2 = Bin().OpenBinary(Bg(), "a.bin", 0);
  ASSERT_TRUE(r2.has_value());
  auto [res, busy] = Create("", "b.bin", "beta");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().Message(), "too many binary transactions are active");

  // Closing twice gives the slot back once.
  EXPECT_TRUE(r1->Reader->Close().has_value());
  EXPECT_TRUE(r1->Reader->Close().has_value());
  EXPECT_FALSE(base::Exists(snapshot));
  EXPECT_FALSE(base::Exists(snapshot + ".lease"));
  auto third = Bin().OpenBinary(Bg(), "a.bin", 0);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(Bin().OpenBinary(Bg(), "a.bin", 0).error().Is(ErrBinaryBusy));
}

// A closed reader's snapshot is gone by name when Close returns, and a replaced file
// when the replace returns; their blocks are back before the next free-space check, and
// closing the engine gives back whatever is still on its way; a reader closed after the
// engine frees its blocks itself.
TEST_F(BinaryTest, FreedSpaceIsBackBeforeSpaceChecks) {
  const std::string old_bytes(size_t{8} << 20, 'a'), new_bytes(size_t{8} << 20, 'b');
  WriteFile(Home("a.bin"), old_bytes);
  Open();
  auto first = Bin().OpenBinary(Bg(), "a.bin", 0);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  std::string snapshot = first->Reader->path();
  ASSERT_TRUE(first->Reader->Close().has_value());
  EXPECT_FALSE(base::Exists(snapshot));
  ASSERT_TRUE(Bin().checkBinaryCapacity(root_, 0, 0).has_value());
  EXPECT_EQ(HeldRemoved(root_), std::vector<std::string>{});

  Status replaced = Replace("a.bin", V(old_bytes), new_bytes).second;
  ASSERT_TRUE(replaced.has_value()) << replaced.error().Message();
  ASSERT_TRUE(Bin().checkBinaryCapacity(root_, 0, 0).has_value());
  EXPECT_EQ(HeldRemoved(root_), std::vector<std::string>{});

  auto before_engine_close = Bin().OpenBinary(Bg(), "a.bin", 0);
  auto after_engine_close = Bin().OpenBinary(Bg(), "a.bin", 0);
  ASSERT_TRUE(before_engine_close.has_value() && after_engine_close.has_value());
  ASSERT_TRUE(before_engine_close->Reader->Close().has_value());
  ASSERT_TRUE(engine_->Close().has_value());
  engine_.reset();
  EXPECT_EQ(HeldRemoved(root_), std::vector<std::string>{});
  ASSERT_TRUE(after_engine_close->Reader->Close().has_value());
  EXPECT_EQ(HeldRemoved(root_), std::vector<std::string>{});
  EXPECT_TRUE(StageEntries().empty());
}

TEST_F(BinaryTest, ReadRefusals) {
  WriteFile(Home("big.bin"), std::string(1001, 'x'));
  WriteFile(Home("link.zar"), "ZAR-LINK/1\ntarget: @home/big.bin\n");
  ASSERT_TRUE(base::MkdirAll(Home("dir")).has_value());
  ASSERT_EQ(::symlink(Home("big.bin").c_str(), Home("sym").c_str()), 0);
  Open();
  struct Case {
    std::string path;
    const Sentinel* want;
  } cases[] = {
      {"missing.bin", &files::ErrNotFound}, {"dir", &files::ErrIsDirectory},
      {"@home", &files::ErrIsDirectory},    {"link.zar", &files::ErrNotRegular},
      {"sym", &files::ErrNotRegular},       {"big.bin", &ErrBinaryTooLarge},
  };
  for (const auto& c : cases) {
    auto r = Bin().OpenBinary(Bg(), c.path, 1000);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.path << ": " << r.error().Message();
  }
  // Every refusal gave its slot back and left no snapshot.
  EXPECT_TRUE(Bin().OpenBinary(Bg(), "big.bin", 0).has_value());
  auto left = StageEntries();
  EXPECT_TRUE(left.empty()) << left.size();
}

TEST_F(BinaryTest, CreateNeverOverwrites) {
  WriteFile(Home("taken.bin"), "old");
  ASSERT_EQ(::symlink(Home("nowhere").c_str(), Home("dangling").c_str()), 0);
  Open();
  for (std::string name : {"taken.bin", "dangling"}) {
    struct Unread : BinarySource {
      bool read = false;
      Result<size_t> Read(char*, size_t) override {
        read = true;
        return size_t{0};
      }
    } src;
    auto [res, st] = Bin().CreateBinary(Bg(), "", name, &src, 0);
    EXPECT_TRUE(st.error().Is(ErrDestinationExists)) << name;
    EXPECT_FALSE(src.read) << name;
  }
  // A name that appears while the bytes arrive is refused at commit; the newcomer stays.
  auto [res, st] = Create("", "late.bin", "mine", 0, [&](const BinaryProgress& p) {
    if (p.Phase == "committing") WriteFile(Home("late.bin"), "theirs");
  });
  EXPECT_TRUE(st.error().Is(ErrDestinationExists)) << st.error().Message();
  EXPECT_EQ(ReadFile(Home("late.bin")), "theirs");
  EXPECT_TRUE(StageEntries().empty());
  EXPECT_EQ(ReadFile(Home("taken.bin")), "old");

  auto [r2, bad] = Create("", "a/b", "x");
  EXPECT_TRUE(bad.error().Is(files::ErrUnusableName));
  auto [r3, nil] = Bin().CreateBinary(Bg(), "", "x.bin", nullptr, 0);
  EXPECT_EQ(nil.error().Message(), "binary transaction source is nil");
}

TEST_F(BinaryTest, ReplaceKeepsTheOldBytesAsASupersededTrashItem) {
  WriteFile(Home("doc.bin"), "version one");
  ASSERT_EQ(::chmod(Home("doc.bin").c_str(), 0640), 0);
  Open();
  auto [res, st] = Replace("doc.bin", V("version one"), "version two!");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(res.Path, "@home/doc.bin");
  EXPECT_EQ(res.Version, V("version two!"));
  EXPECT_EQ(res.Size, 12);
  EXPECT_EQ(ReadFile(Home("doc.bin")), "version two!");
  EXPECT_EQ(base::Lstat(Home("doc.bin"))->mode & 0777, 0640u);

  const trash::Item& prev = res.Previous;
  EXPECT_EQ(prev.Reason, "superseded");
  EXPECT_EQ(prev.Kind, "file");
  EXPECT_EQ(prev.Original, "@home/doc.bin");
  EXPECT_EQ(prev.Name, "doc.bin");
  EXPECT_EQ(prev.Size, 11);
  std::string payload = trash::PayloadPath(root_, prev.ID);
  EXPECT_EQ(fingerprintPath(Bg(), payload).value(), V("version one"));
  EXPECT_EQ(base::Lstat(payload)->mode & 0777, 0640u);
  auto listed = engine_->Trash().TrashList(Bg()).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], prev);
  EXPECT_TRUE(StageEntries().empty());

  // The same bytes again still keep a version and give the same version back.
  auto [same, st2] = Replace("doc.bin", V("version two!"), "version two!");
  ASSERT_TRUE(st2.has_value()) << st2.error().Message();
  EXPECT_EQ(same.Version, V("version two!"));
  EXPECT_EQ(engine_->Trash().TrashList(Bg())->size(), 2u);
}

TEST_F(BinaryTest, ReplaceRefusals) {
  WriteFile(Home("doc.bin"), "current");
  WriteFile(Home("link.zar"), "ZAR-LINK/1\n");
  ASSERT_TRUE(base::MkdirAll(Home("dir")).has_value());
  Open();
  const std::string cur = V("current");
  std::string upper = cur;
  for (size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  struct Case {
    std::string path;
    std::string expected;
    std::string want;
  } cases[] = {
      {"doc.bin", "  ", "binary replacement requires an expected version"},
      {"doc.bin", upper, "file changed on disk since it was read"},
      {"doc.bin", V("other"), "file changed on disk since it was read"},
      {"@home", cur, "the project root itself cannot be changed"},
      {"missing.bin", cur, "file not found"},
      {"dir", cur, "is a directory"},
      {"link.zar", cur, "managed link definitions are edited with retarget, not save"},
  };
  for (const auto& c : cases) {
    auto [res, st] = Replace(c.path, c.expected, "new");
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_EQ(st.error().Message(), c.want) << c.path;
  }
  EXPECT_EQ(ReadFile(Home("doc.bin")), "current");
  EXPECT_TRUE(engine_->Trash().TrashList(Bg())->empty());
}

TEST_F(BinaryTest, ReplaceWhoseTargetChangesKindDuringTheUploadFailsAtCommit) {
  WriteFile(Home("doc.bin"), "current");
  Open();
  BinaryBytesSource src("new bytes");
  auto [res, st] = Bin().ReplaceBinary(Bg(), "doc.bin", V("current"), &src, 0, [&](const BinaryProgress& p) {
    if (p.Phase != "committing") return;
    ASSERT_EQ(::unlink(Home("doc.bin").c_str()), 0);
    ASSERT_TRUE(base::MkdirAll(Home("doc.bin")).has_value());
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(files::ErrIsDirectory)) << st.error().Message();
  EXPECT_TRUE(StageEntries().empty());
  EXPECT_TRUE(engine_->Trash().TrashList(Bg())->empty());
}

TEST_F(BinaryTest, ReplaceOfAFileChangedAfterTheCheckKeepsTheOtherProgramsBytes) {
  WriteFile(Home("doc.bin"), "current");
  Open();
  BinaryBytesSource src("new bytes");
  auto [res, st] = Bin().ReplaceBinary(Bg(), "doc.bin", V("current"), &src, 0, [&](const BinaryProgress& p) {
    if (p.Phase != "committing") return;
    // Same size, different bytes, written in place.
    WriteFile(Home("doc.bin"), "CURRENT");
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrFileChanged)) << st.error().Message();
  EXPECT_EQ(ReadFile(Home("doc.bin")), "CURRENT");
  EXPECT_TRUE(StageEntries().empty());
  EXPECT_TRUE(engine_->Trash().TrashList(Bg())->empty());
  auto payloads = base::ReadDirNames(trash::DirPath(root_)).value_or(std::vector<std::string>{});
  EXPECT_TRUE(payloads.empty());
}

TEST_F(BinaryTest, ReplaceOfALeasedFileNeedsTheEditorsCredentials) {
  WriteFile(Home("doc.bin"), "current");
  Open();
  const editingLeaseCredentials creds{"wopi", "lock-1", std::string(32, 'a')};
  {
    auto lk = engine_->lock();
    Core& core = engine_->core();
    core.changeConfigLocked([](config::Config& cfg) { cfg.Editing.Services["wopi"].Enabled = true; });
    base::Time later = base::Time::Now().Add(std::chrono::hours(1));
    editingSessionRecord rec;
    rec.session = EditingSession{std::string(32, 'b'), "@home/doc.bin", "wopi", V("current"), {true, true, false},
                                 later, later};
    core.editing().editingSessions[rec.session.ID] = rec;
    editingLease lease{"@home/doc.bin", "wopi", creds.lockID, creds.generation, V("current"),
                       base::Lstat(Home("doc.bin")).value(), later};
    core.editing().editingLeases[editingFileKey("@home/doc.bin")] = lease;
    core.editing().leaseEverMade = true;
  }
  auto [r1, refused] = Replace("doc.bin", V("current"), "browser");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrEditingLeased)) << refused.error().Message();
  EXPECT_TRUE(StageEntries().empty());

  auto wrong = creds;
  wrong.generation = std::string(32, 'c');
  BinaryBytesSource s1("editor");
  auto [r2, mismatch] = Bin().replaceBinary(Bg(), "doc.bin", V("current"), &s1, 0, {}, wrong);
  EXPECT_TRUE(mismatch.error().Is(ErrEditingLockMismatch)) << mismatch.error().Message();

  BinaryBytesSource s2("editor");
  auto [r3, ok] = Bin().replaceBinary(Bg(), "doc.bin", V("current"), &s2, 0, {}, creds);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ReadFile(Home("doc.bin")), "editor");
  // The lease now vouches for the editor's own save, so it can save on top of it.
  BinaryBytesSource s3("editor again");
  auto [r4, again] = Bin().replaceBinary(Bg(), "doc.bin", V("editor"), &s3, 0, {}, creds);
  EXPECT_TRUE(again.has_value()) << again.error().Message();
}

TEST_F(BinaryTest, OutOfSpaceIsReportedAsInsufficientDiskSpace) {
  WriteFile(Home("doc.bin"), "current");
  Open();
  setBinaryFaultsForTest({.at = [](std::string_view step) -> Status {
    if (step == "stage-write") return Fail(base::OsErr("write", "/stage", ENOSPC));
    return {};
  }});
  auto [r1, created] = Create("", "new.bin", "bytes");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().Message(),
            "insufficient disk space for binary transaction: write /stage: no space left on device");
  EXPECT_TRUE(created.error().Is(ErrBinaryDiskSpace));
  EXPECT_EQ(base::OsCode(created.error()), ENOSPC);
  auto [r2, replaced] = Replace("doc.bin", V("current"), "bytes");
  EXPECT_TRUE(replaced.error().Is(ErrBinaryDiskSpace)) << replaced.error().Message();
  EXPECT_TRUE(StageEntries().empty());
  EXPECT_EQ(ReadFile(Home("doc.bin")), "current");
}

TEST_F(BinaryTest, FreeSpaceChecks) {
  struct Case {
    binarySpace vol, proj;
    int64_t incoming, previous;
    bool fits;
  } cases[] = {
      // One file system: the sum must fit the smaller reading.
      {{100, "a"}, {100, "a"}, 60, 40, true},
      {{100, "a"}, {100, "a"}, 60, 41, false},
      {{100, "a"}, {90, "a"}, 50, 41, false},
      // Two: each side on its own.
      {{60, "a"}, {40, "b"}, 60, 40, true},
      {{60, "a"}, {40, "b"}, 60, 41, false},
      {{100, "a"}, {100, "a"}, -1, 0, false},
      {{INT64_MAX, "a"}, {INT64_MAX, "a"}, INT64_MAX, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(binarySpaceFits(c.vol, c.proj, c.incoming, c.previous), c.fits) << c.incoming << "+" << c.previous;
  }

  // A create checks its declared size against its folder's volume before reading.
  std::string vol = Outside("vol");
  AddVolume("media", vol);
  Open();
  setBinaryFaultsForTest({.space = [&](const std::string& path) -> Result<binarySpace> {
    return binarySpace{path == vol ? 3 : 1 << 20, path == vol ? "vol" : "home"};
  }});
  auto [r1, full] = Create("@media", "a.bin", "four");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().Message(), "insufficient disk space for binary transaction");
  auto [r2, fine] = Create("@media", "b.bin", "thr");
  EXPECT_TRUE(fine.has_value()) << fine.error().Message();
  auto [r3, home] = Create("", "c.bin", "four");
  EXPECT_TRUE(home.has_value()) << home.error().Message();
}

TEST_F(BinaryTest, CommittedCreateWhoseIndexUpdateFailedIsIndexedByRecovery) {
  Open();
  setBinaryFaultsForTest({.at = [](std::string_view step) -> Status {
    if (step == "index") return Fail(Error("index is broken"));
    return {};
  }});
  std::vector<std::string> phases;
  auto [res, st] = Create("", "a.bin", "bytes", 0, [&](const BinaryProgress& p) { phases.push_back(p.Phase); });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrBinaryIndexFailed));
  EXPECT_EQ(st.error().Message(), "binary file was replaced but its index update failed: index is broken");
  EXPECT_EQ(res.Path, "@home/a.bin");
  EXPECT_EQ(res.Version, V("bytes"));
  EXPECT_EQ(phases.back(), "committed");
  EXPECT_EQ(ReadFile(Home("a.bin")), "bytes");
  auto left = StageEntries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("commit-")) << left[0];

  // The journal is settled by the next pass (its stage lease is gone).
  setBinaryFaultsForTest({});
  {
    auto lk = engine_->lock();
    auto s = engine_->core().ensureVolumeIndexLocked("home", true).value();
    ASSERT_TRUE(s->DeleteVolume("home", "@home/a.bin").has_value());
  }
  ASSERT_FALSE(Row("@home/a.bin").has_value());
  engine_->Binary().binaryCleanupPass();
  EXPECT_TRUE(StageEntries().empty());
  EXPECT_TRUE(Row("@home/a.bin").has_value());
}

}  // namespace
}  // namespace zar::app
