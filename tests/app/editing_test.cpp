// External editing: sessions (token rules, expiry on an injected clock, scope and
// caller checks, revocation, the full table), leases (two editors, expiry, lock
// replacement and the credentials of binary replacements) and the guards that keep
// the engine's other writers off a leased file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/core/fingerprint.h"
#include "app/binary/binary_transactions.h"
#include "app/core/core.h"
#include "app/editing/project_editing.h"
#include "app/engine.h"
#include "app/errors.h"
#include "app/save/project_saves.h"
#include "app/trash/project_trash.h"
#include "app/volumes/project_volumes.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "files/index/errors.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

using testing::Bg;

constexpr EditingScope kReadWrite{true, true, false};
constexpr EditingScope kReadOnly{true, false, false};

class EditingTest : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    WriteFile(base::Join(root_, "docs/report.docx"), "first draft");
    OpenWithServices();
  }
  // Opens the engine with the services "office" and "other" enabled and the test clock.
  void OpenWithServices() {
    Open();
    auto lk = engine_->lock();
    engine_->core().changeConfigLocked([](config::Config& cfg) {
      cfg.Editing.Services["office"].Enabled = true;
      cfg.Editing.Services["other"].Enabled = true;
    });
    engine_->core().editing().setClockForTest([this] { return now_; });
  }
  void Advance(base::Duration d) {
    auto lk = engine_->lock();
    now_ = now_.Add(d);
  }
  void SetServiceEnabled(const std::string& id, bool on) {
    auto lk = engine_->lock();
    engine_->core().changeConfigLocked([&](config::Config& cfg) { cfg.Editing.Services[id].Enabled = on; });
  }
  ProjectEditing& Ed() { return engine_->Editing(); }
  // A session of alice through "office" on the report.
  std::pair<std::string, EditingSession> Session(EditingScope scope = kReadWrite, std::string service = "office",
                                                 std::string path = "docs/report.docx") {
    auto s = Ed().CreateEditingSession(Bg(), "alice", service, true, true, path, scope);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s.value_or(std::pair<std::string, EditingSession>{});
  }
  Status Authorize(const std::string& token, std::string_view op = "write", std::string_view principal = "alice",
                   std::string_view service = "office", bool can_read = true, bool can_write = true) {
    auto s = Ed().AuthorizeEditingSession(token, principal, service, can_read, can_write, op);
    if (!s) return Fail(s.error());
    return {};
  }
  Result<base::Time> Acquire(const std::string& token, std::string_view lock, std::string_view service = "office") {
    return Ed().AcquireEditingLease(token, "alice", service, true, true, lock);
  }
  editingLease Lease(std::string_view path = "@home/docs/report.docx") {
    auto lk = engine_->lock();
    auto& leases = engine_->core().editing().editingLeases;
    auto it = leases.find(path);
    EXPECT_NE(it, leases.end());
    return it == leases.end() ? editingLease{} : it->second;
  }
  bool HasLease(std::string_view path = "@home/docs/report.docx") {
    auto lk = engine_->lock();
    return engine_->core().editing().editingLeases.contains(path);
  }

  base::Time now_ = base::Time::Date(2026, 12, 1, 9);
};

TEST_F(EditingTest, SessionTokenLengthExpiryAndMemoryOfExpiredTokens) {
  auto [token, session] = Session();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(session.ID.size(), 32u);
  EXPECT_EQ(session.Path, "@home/docs/report.docx");
  EXPECT_TRUE(base::IsContentVersion(session.Version));
  EXPECT_EQ(session.ExpiresAt, now_.Add(std::chrono::hours(4)));
  EXPECT_EQ(session.MaxExpiry, now_.Add(std::chrono::hours(12)));
  EXPECT_TRUE(Authorize(token).has_value());

  for (const std::string& bad : {token.substr(1), token + "0"}) {
    EXPECT_TRUE(Authorize(bad).error().Is(ErrEditingInvalid)) << bad.size();
  }
  EXPECT_TRUE(Authorize(std::string(64, '0')).error().Is(ErrEditingInvalid));

  Advance(std::chrono::hours(4) - std::chrono::nanoseconds(1));
  EXPECT_TRUE(Authorize(token).has_value());
  // Expiry at the exact instant: a session lives strictly before ExpiresAt.
  Advance(std::chrono::nanoseconds(1));
  auto expired = Authorize(token);
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error().Is(ErrEditingExpired));
  EXPECT_EQ(expired.error().Message(), "editing session has expired");
  Advance(std::chrono::hours(12) - std::chrono::minutes(1));
  EXPECT_TRUE(Authorize(token).error().Is(ErrEditingExpired));
  Advance(std::chrono::minutes(1));
  EXPECT_TRUE(Authorize(token).error().Is(ErrEditingInvalid));
}

TEST_F(EditingTest, CreationRefusesBadArgumentsAndTargets) {
  WriteFile(base::Join(root_, "link.zlink"), "ZAR-LINK/1\ntarget: docs/report.docx\n");
  ASSERT_TRUE(base::MkdirAll(base::Join(root_, "folder")).has_value());
  struct Case {
    const char* name;
    std::string principal, service, path;
    EditingScope scope;
    bool can_read, can_write;
    const Sentinel& want;
  };
  const std::vector<Case> cases = {
      {"empty principal", "", "office", "docs/report.docx", kReadWrite, true, true, ErrEditingInvalid},
      {"long principal", std::string(257, 'p'), "office", "docs/report.docx", kReadWrite, true, true,
       ErrEditingInvalid},
      {"empty service", "alice", "", "docs/report.docx", kReadWrite, true, true, ErrEditingInvalid},
      {"long service", "alice", std::string(129, 's'), "docs/report.docx", kReadWrite, true, true, ErrEditingInvalid},
      {"no scope", "alice", "office", "docs/report.docx", EditingScope{}, true, true, ErrEditingInvalid},
      {"write without right", "alice", "office", "docs/report.docx", kReadWrite, true, false, ErrEditingForbidden},
      {"read without right", "alice", "office", "docs/report.docx", kReadOnly, false, true, ErrEditingForbidden},
      {"create without right", "alice", "office", "docs/report.docx", EditingScope{false, false, true}, true, false,
       ErrEditingForbidden},
      {"unknown service", "alice", "nobody", "docs/report.docx", kReadWrite, true, true, ErrEditingUnavailable},
      {"missing file", "alice", "office", "docs/none.docx", kReadWrite, true, true, files::ErrNotFound},
      {"folder", "alice", "office", "folder", kReadWrite, true, true, files::ErrNotRegular},
      {"volume root", "alice", "office", "@home", kReadWrite, true, true, files::ErrNotRegular},
      {"managed link", "alice", "office", "link.zlink", kReadWrite, true, true, files::ErrNotRegular},
  };
  for (const auto& c : cases) {
    auto s = Ed().CreateEditingSession(Bg(), c.principal, c.service, c.can_read, c.can_write, c.path, c.scope);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_TRUE(s.error().Is(c.want)) << c.name << ": " << s.error().Message();
  }
  // Limits are inclusive.
  EXPECT_TRUE(
      Ed().CreateEditingSession(Bg(), std::string(256, 'p'), "office", true, true, "docs/report.docx", kReadOnly)
          .has_value());
}

TEST_F(EditingTest, AuthorisationChecksScopeCallerAndService) {
  auto [rw, s1] = Session(kReadWrite);
  auto [ro, s2] = Session(kReadOnly);
  EXPECT_TRUE(Authorize(ro, "read").has_value());
  EXPECT_TRUE(Authorize(ro, "write").error().Is(ErrEditingForbidden));
  EXPECT_TRUE(Authorize(rw, "write", "alice", "office", true, false).error().Is(ErrEditingForbidden));
  EXPECT_TRUE(Authorize(rw, "create-relative").error().Is(ErrEditingForbidden));
  EXPECT_EQ(Authorize(rw, "delete").error().Message(),
            "editing session does not permit this operation: unknown operation");
  EXPECT_TRUE(Authorize(rw, "write", "bob").error().Is(ErrEditingInvalid));
  EXPECT_TRUE(Authorize(rw, "write", "alice", "other").error().Is(ErrEditingInvalid));
  SetServiceEnabled("office", false);
  EXPECT_TRUE(Authorize(rw, "read").error().Is(ErrEditingUnavailable));
}

TEST_F(EditingTest, RevokeInvalidatesTokenAndDropsLeaseOfLastWriteSession) {
  auto [t1, s1] = Session();
  auto [t2, s2] = Session();
  ASSERT_TRUE(Acquire(t1, "L1").has_value());

  ASSERT_TRUE(Ed().RevokeEditingSession(s1.ID).has_value());
  EXPECT_TRUE(Authorize(t1).error().Is(ErrEditingInvalid));
  EXPECT_TRUE(HasLease()) << "the second write session still holds it";
  EXPECT_TRUE(Ed().RevokeEditingSession(s1.ID).error().Is(ErrEditingInvalid));

  ASSERT_TRUE(Ed().RevokeEditingSession(s2.ID).has_value());
  EXPECT_FALSE(HasLease());
}

TEST_F(EditingTest, FullSessionTableHasItsOwnErrorThatIsAlsoTheLeaseError) {
  for (size_t i = 0; i < kEditingMaxSessions; ++i) {
    auto s = Ed().CreateEditingSession(Bg(), "alice", "office", true, true, "docs/report.docx", kReadOnly);
    ASSERT_TRUE(s.has_value()) << i << ": " << s.error().Message();
  }
  auto full = Ed().CreateEditingSession(Bg(), "alice", "office", true, true, "docs/report.docx", kReadOnly);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().Message(), "too many editing sessions");
  EXPECT_TRUE(full.error().Is(ErrEditingTooManySessions));
  EXPECT_TRUE(full.error().Is(ErrEditingLeased));
  // Expired sessions free their places.
  Advance(std::chrono::hours(4));
  EXPECT_TRUE(
      Ed().CreateEditingSession(Bg(), "alice", "office", true, true, "docs/report.docx", kReadOnly).has_value());
}

TEST_F(EditingTest, LeaseBetweenTwoEditorsAndAfterExpiry) {
  auto [ro, r] = Session(kReadOnly);
  EXPECT_TRUE(Acquire(ro, "L1").error().Is(ErrEditingForbidden));

  auto [t1, s1] = Session();
  auto [t2, s2] = Session(kReadWrite, "other");
  auto first = Acquire(t1, "L1");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first, now_.Add(std::chrono::minutes(30)));
  const std::string gen = Lease().generation;
  EXPECT_EQ(gen.size(), 32u);

  EXPECT_TRUE(Acquire(t1, "L2").error().Is(ErrEditingLeased));
  EXPECT_TRUE(Acquire(t2, "L1", "other").error().Is(ErrEditingLeased));
  Advance(std::chrono::minutes(10));
  auto again = Acquire(t1, "L1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, now_.Add(std::chrono::minutes(30)));
  EXPECT_EQ(Lease().generation, gen);

  auto got = Ed().GetEditingLease(t1, "alice", "office", true, true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "L1");
  EXPECT_TRUE(Ed().GetEditingLease(t2, "alice", "other", true, true).error().Is(ErrEditingLockMismatch));

  Advance(std::chrono::minutes(30));
  EXPECT_TRUE(Ed().RefreshEditingLease(t1, "alice", "office", true, true, "L1").error().Is(ErrEditingLockMismatch));
  ASSERT_TRUE(Acquire(t1, "L1").has_value());
  EXPECT_NE(Lease().generation, gen);

  ASSERT_TRUE(Ed().ReleaseEditingLease(t1, "alice", "office", true, true, "L1").has_value());
  EXPECT_FALSE(HasLease());
  EXPECT_TRUE(Ed().ReleaseEditingLease(t1, "alice", "office", true, true, "L1").error().Is(ErrEditingLockMismatch));
}

TEST_F(EditingTest, LockIdAndTokenArgumentsAreCheckedBeforeAnySession) {
  const std::string never(64, 'a');  // no such session: only argument checks can answer
  const std::string long_lock(1025, 'x');
  for (const std::string& lock : {std::string(), long_lock}) {
    EXPECT_TRUE(Acquire(never, lock).error().Is(ErrEditingLockMismatch));
    EXPECT_TRUE(
        Ed().RefreshEditingLease(never, "alice", "office", true, true, lock).error().Is(ErrEditingLockMismatch));
    EXPECT_TRUE(
        Ed().ReleaseEditingLease(never, "alice", "office", true, true, lock).error().Is(ErrEditingLockMismatch));
    EXPECT_TRUE(
        Ed().ReplaceEditingLease(never, "alice", "office", true, true, "L1", lock).error().Is(ErrEditingLockMismatch));
  }
  EXPECT_TRUE(
      Ed().RefreshEditingLease("short", "alice", "office", true, true, "L1").error().Is(ErrEditingLockMismatch));
  EXPECT_TRUE(Ed().GetEditingLease("short", "alice", "office", true, true).error().Is(ErrEditingInvalid));
  // A valid lock id reaches the session lookup.
  EXPECT_TRUE(Acquire(never, std::string(1024, 'x')).error().Is(ErrEditingInvalid));
}

TEST_F(EditingTest, ReplacedLockChangesTheCredentialsBinaryReplacementsMustShow) {
  auto [t, s] = Session();
  ASSERT_TRUE(Acquire(t, "L1").has_value());
  const editingLease before = Lease();
  ASSERT_TRUE(Ed().ReplaceEditingLease(t, "alice", "office", true, true, "L1", "L2").has_value());
  const editingLease after = Lease();
  EXPECT_EQ(after.lockID, "L2");
  EXPECT_NE(after.generation, before.generation);
  EXPECT_TRUE(
      Ed().ReplaceEditingLease(t, "alice", "office", true, true, "L1", "L3").error().Is(ErrEditingLockMismatch));

  const std::string path = "@home/docs/report.docx";
  const editingLeaseCredentials stale{"office", "L1", before.generation};
  const editingLeaseCredentials fresh{"office", "L2", after.generation};
  const editingLeaseCredentials other_service{"other", "L2", after.generation};
  base::FileInfo other_file = after.fileInfo;
  other_file.ino += 1;
  struct Case {
    const char* name;
    std::string path, version;
    base::FileInfo info;
    std::optional<editingLeaseCredentials> creds;
    const Sentinel* want;
  };
  const std::vector<Case> cases = {
      {"lease, no credentials", path, after.version, after.fileInfo, std::nullopt, &ErrEditingLeased},
      {"generation before the replacement", path, after.version, after.fileInfo, stale, &ErrEditingLockMismatch},
      {"other service", path, after.version, after.fileInfo, other_service, &ErrEditingLockMismatch},
      {"other version", path, "sha256:" + std::string(64, '0'), after.fileInfo, fresh, &ErrFileChanged},
      {"other file", path, after.version, other_file, fresh, &ErrFileChanged},
      {"matching", path, after.version, after.fileInfo, fresh, nullptr},
      {"no lease, no credentials", "@home/else.txt", "", {}, std::nullopt, nullptr},
      {"no lease, credentials", "@home/else.txt", "", {}, fresh, &ErrEditingLockMismatch},
  };
  auto lk = engine_->lock();
  EditingState& es = engine_->core().editing();
  for (const auto& c : cases) {
    auto st = es.authorizeFileReplacementLocked(c.path, c.version, c.info, c.creds);
    if (!c.want) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.name << ": " << st.error().Message();
    }
  }
  EXPECT_EQ(es.authorizeFileReplacementLocked(path, after.version, after.fileInfo, std::nullopt).error().Message(),
            "file is leased by an external editor: @home/docs/report.docx");

  // The editor's own save moves its lease and its sessions on to the new content.
  const std::string abs = base::Join(root_, "docs/report.docx");
  WriteFile(abs, "second draft");
  const std::string v2 = base::ContentVersion("second draft");
  es.advanceEditingLeaseLocked(path, abs, v2, stale);
  EXPECT_EQ(es.editingLeases.at(path).version, before.version) << "stale credentials move nothing";
  es.advanceEditingLeaseLocked(path, abs, v2, fresh);
  const base::FileInfo now_info = base::Lstat(abs).value();
  EXPECT_EQ(es.editingLeases.at(path).version, v2);
  EXPECT_TRUE(es.authorizeFileReplacementLocked(path, v2, now_info, fresh).has_value());
  EXPECT_EQ(es.editingSessions.at(s.ID).session.Version, v2);
}

TEST_F(EditingTest, FileReplacedOnDiskIsNoLongerTheSessionsFile) {
  auto [t, s] = Session();
  // Same content, new file: the identity check refuses it, not just the version.
  const std::string abs = base::Join(root_, "docs/report.docx");
  // The old file is kept aside so that its inode number cannot be handed out again.
  ASSERT_EQ(::rename(abs.c_str(), (abs + ".old").c_str()), 0);
  WriteFile(abs, "first draft");
  EXPECT_TRUE(Acquire(t, "L1").error().Is(ErrFileChanged));
}

TEST_F(EditingTest, LeasedFileRefusesTheEngineOtherWriters) {
  WriteFile(base::Join(root_, "docs/notes.txt"), "free");
  auto [t, s] = Session();
  ASSERT_TRUE(Acquire(t, "L1").has_value());

  auto saved = engine_->Saves().Save(Bg(), "docs/report.docx", "browser", Precondition{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().Is(ErrEditingLeased));
  EXPECT_EQ(saved.error().Message(), "file is leased by an external editor: @home/docs/report.docx");
  EXPECT_EQ(zar::testing::ReadFile(base::Join(root_, "docs/report.docx")), "first draft");

  auto [items, trashed] = engine_->Trash().Trash(Bg(), {"docs/report.docx"});
  EXPECT_TRUE(!trashed.has_value() && trashed.error().Is(ErrEditingLeased));
  EXPECT_TRUE(engine_->Saves().Save(Bg(), "docs/notes.txt", "edited", Precondition{}).has_value());

  {
    auto lk = engine_->lock();
    EditingState& es = engine_->core().editing();
    EXPECT_EQ(es.refuseVolumeLeaseMutationLocked("home").error().Message(),
              "file is leased by an external editor: volume home contains leased file @home/docs/report.docx");
    EXPECT_TRUE(es.refuseVolumeLeaseMutationLocked("media").has_value());
    for (const char* pulled : {"@home/docs", "@home/docs/report.docx", "@home"}) {
      auto st = es.beginSyncPullLocked(pulled);
      ASSERT_FALSE(st.has_value()) << pulled;
      EXPECT_EQ(st.error().Message(),
                "file is leased by an external editor: sync pull overlaps @home/docs/report.docx");
    }
    EXPECT_TRUE(es.beginSyncPullLocked("@home/other").has_value());
    es.syncPullPaths.clear();
  }

  // Once its last write session expires the lease is gone at the next guard.
  Advance(std::chrono::hours(4));
  EXPECT_TRUE(engine_->Saves().Save(Bg(), "docs/report.docx", "browser", Precondition{}).has_value());
  EXPECT_FALSE(HasLease());
}

TEST_F(EditingTest, VolumeRenameRefusedWhileItHoldsALeasedFile) {
  const std::string media = Outside("media");
  WriteFile(base::Join(media, "clip.docx"), "x");
  ASSERT_TRUE(engine_->Close().has_value());
  engine_.reset();
  AddVolume("media", media);
  OpenWithServices();
  auto [t, s] = Session(kReadWrite, "office", "@media/clip.docx");
  ASSERT_TRUE(Acquire(t, "L1").has_value());
  auto renamed = engine_->Volumes().RenameVolume("media", "films");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_TRUE(renamed.error().Is(ErrEditingLeased));
  auto removed = engine_->Volumes().RemoveVolume("media", true);
  EXPECT_TRUE(!removed.has_value() && removed.error().Is(ErrEditingLeased));
}

TEST_F(EditingTest, LeaseRefusedWhilePullsOverlapUntilEveryPullEnds) {
  auto [t, s] = Session();
  {
    auto lk = engine_->lock();
    EditingState& es = engine_->core().editing();
    ASSERT_TRUE(es.beginSyncPullLocked("@home/docs").has_value());
    ASSERT_TRUE(es.beginSyncPullLocked("@home/docs").has_value());
  }
  EXPECT_TRUE(Acquire(t, "L1").error().Is(ErrEditingLeased));
  engine_->core().editing().endSyncPull("@home/docs");
  EXPECT_TRUE(Acquire(t, "L1").error().Is(ErrEditingLeased));
  engine_->core().editing().endSyncPull("@home/docs");
  EXPECT_TRUE(Acquire(t, "L1").has_value());
}

TEST_F(EditingTest, SessionContentIsReadCreatedAndSavedThroughTheBinaryRoom) {
  const std::string abs = base::Join(root_, "docs/report.docx");
  auto [t, s] = Session(EditingScope{true, true, true});

  auto snap = Ed().OpenEditingSessionFile(Bg(), t, 0, "alice", "office", true, true);
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  std::string buf(64, '\0');
  auto n = snap->Reader->Read(buf.data(), buf.size());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(buf.substr(0, *n), "first draft");
  ASSERT_TRUE(snap->Reader->Close().has_value());

  BinaryBytesSource beside("beside");
  auto [made, created] =
      Ed().CreateRelativeEditingFile(Bg(), t, "copy.docx", &beside, "alice", "office", true, true, 0);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(made.Path, "@home/docs/copy.docx");

  ASSERT_TRUE(Acquire(t, "L1").has_value());
  ASSERT_TRUE(Ed().ReplaceEditingLease(t, "alice", "office", true, true, "L1", "L2").has_value());
  BinaryBytesSource stale_src("by old lock");
  auto [r1, old_lock] = Ed().ReplaceEditingSessionFile(Bg(), t, "L1", &stale_src, "alice", "office", true, true, 0);
  EXPECT_TRUE(!old_lock.has_value() && old_lock.error().Is(ErrEditingLockMismatch));
  for (const char* content : {"second draft", "third draft"}) {
    BinaryBytesSource src(content);
    auto [r, saved] = Ed().ReplaceEditingSessionFile(Bg(), t, "L2", &src, "alice", "office", true, true, 0);
    ASSERT_TRUE(saved.has_value()) << content << ": " << saved.error().Message();
    EXPECT_EQ(zar::testing::ReadFile(abs), content);
    EXPECT_EQ(Lease().version, base::ContentVersion(content)) << "the lease vouches for the editor's own save";
  }

  // A file put in place by someone else is not the session's file any more.
  ASSERT_EQ(::rename(abs.c_str(), (abs + ".old").c_str()), 0);
  WriteFile(abs, "third draft");
  auto replaced = Ed().OpenEditingSessionFile(Bg(), t, 0, "alice", "office", true, true);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(replaced.error().Is(ErrFileChanged));
}

}  // namespace
}  // namespace zar::app
