#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "hub/rebase.h"
#include "hub/store.h"
#include "hub_fixture.h"
#include "store_fixture.h"

namespace zar::hub {
namespace {

using testing::Key;
using testing::kStoreNow;

Operation opCreate(std::string path, std::string hash) { return {"create", std::move(path), "", std::move(hash)}; }
Operation opUpdate(std::string path, std::string hash) { return {"update", std::move(path), "", std::move(hash)}; }
Operation opDelete(std::string path) { return {"delete", std::move(path), "", ""}; }
Operation opRename(std::string from, std::string to) { return {"rename", std::move(to), std::move(from), ""}; }
ManifestEntry file(std::string path, std::string hash) { return {std::move(path), "file", std::move(hash), 0}; }
Revision by(const std::string& author, std::vector<Operation> ops) {
  Revision r;
  r.Changeset.AuthorPerson = author;
  r.Changeset.Operations = std::move(ops);
  return r;
}

std::string encoded(const auto& v) {
  auto text = json::Encode(v);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

// The submitting author is a1b2c3d4..., the other author b0b0b0b0...; now is 2026-03-05.
const std::string kAuthor = "a1b2c3d4" + std::string(56, '0');
const std::string kOther = Key('b');
const std::string kMine = "a (conflict a1b2c3d4 2026-03-05).txt";

struct RebaseCase {
  const char* name;
  std::vector<ManifestEntry> base, current;
  std::vector<Revision> since;
  std::vector<Operation> ops, want;
};

TEST(HubRebase, ResolveStaleChangesetFollowsEveryRule) {
  const std::vector<RebaseCase> cases = {
      {"unknown kind is dropped", {}, {}, {}, {{"touch", "a.txt", "", "h1"}}, {}},
      {"create without path or hash is dropped", {}, {}, {}, {opCreate(" / ", "h1"), opCreate("a.txt", "  ")}, {}},
      {"create already there is dropped",
       {},
       {file("a.txt", "h1")},
       {by(kOther, {opCreate("a.txt", "h1")})},
       {opCreate("a.txt", "h1")},
       {}},
      {"create at a free path", {}, {}, {}, {opCreate("\\a.txt", "h1")}, {opCreate("a.txt", "h1")}},
      {"create over another's file is a conflict copy",
       {},
       {file("a.txt", "h1")},
       {by(kOther, {opCreate("a.txt", "h1")})},
       {opCreate("a.txt", "h2")},
       {opCreate(kMine, "h2")}},
      {"update of an untouched file",
       {file("a.txt", "h1")},
       {file("a.txt", "h1"), file("b.txt", "h9")},
       {by(kOther, {opCreate("b.txt", "h9")})},
       {opUpdate("a.txt", "h2")},
       {opUpdate("a.txt", "h2")}},
      {"update of a file another changed is a conflict copy",
       {file("a.txt", "h1")},
       {file("a.txt", "h3")},
       {by(kOther, {opUpdate("a.txt", "h3")})},
       {opUpdate("a.txt", "h2")},
       {opCreate(kMine, "h2")}},
      {"update of a file another renamed away is a conflict copy at the old name",
       {file("a.txt", "h1")},
       {file("t.txt", "h1")},
       {by(kOther, {opRename("a.txt", "t.txt")})},
       {opUpdate("a.txt", "h2")},
       {opCreate(kMine, "h2")}},
      {"delete of a file already gone is dropped",
       {file("a.txt", "h1")},
       {},
       {by(kOther, {opDelete("a.txt")})},
       {opDelete("a.txt"), opDelete("never.txt"), opDelete(" ")},
       {}},
      {"delete of an untouched file",
       {file("a.txt", "h1")},
       {file("a.txt", "h1")},
       {},
       {opDelete("/a.txt")},
       {opDelete("a.txt")}},
      {"delete of a file another changed keeps their copy",
       {file("a.txt", "h1")},
       {file("a.txt", "h3")},
       {by(kAuthor, {opCreate("x", "h")}), by(kOther, {opUpdate("a.txt", "h3")})},
       {opDelete("a.txt")},
       {opCreate("a (conflict bbbbbbbb 2026-03-05).txt", "h3"), opDelete("a.txt")}},
      {"rename of a source unknown to the base is dropped",
       {},
       {file("a.txt", "h1")},
       {},
       {opRename("a.txt", "b.txt"), opRename("", "b.txt")},
       {}},
      {"rename of an untouched source",
       {file("a.txt", "h1")},
       {file("a.txt", "h1")},
       {},
       {opRename("a.txt", "b.txt")},
       {opRename("a.txt", "b.txt")}},
      {"rename of a source another changed is a copy of the base content",
       {file("a.txt", "h1")},
       {file("a.txt", "h3")},
       {by(kOther, {opUpdate("a.txt", "h3")})},
       {opRename("a.txt", "b.txt")},
       {opCreate("b (conflict a1b2c3d4 2026-03-05).txt", "h1")}},
      {"rename of a source another moved to T creates the name with T's content",
       {file("a.txt", "h1")},
       {file("t.txt", "h4")},
       {by(kOther, {opRename("a.txt", "t.txt")}), by(kOther, {opUpdate("t.txt", "h4")})},
       {opRename("a.txt", "b.txt")},
       {opCreate("b.txt", "h4")}},
      {"rename onto a path another filled differently",
       {file("a.txt", "h1")},
       {file("t.txt", "h1"), file("b.txt", "h5")},
       {by(kOther, {opRename("a.txt", "t.txt"), opCreate("b.txt", "h5")})},
       {opRename("a.txt", "b.txt")},
       {opCreate("b (conflict a1b2c3d4 2026-03-05).txt", "h1")}},
      {"rename of a source deleted by another is a copy of the base content",
       {file("a.txt", "h1")},
       {},
       {by(kOther, {opDelete("a.txt")})},
       {opRename("a.txt", "b.txt")},
       {opCreate("b (conflict a1b2c3d4 2026-03-05).txt", "h1")}},
      {"two copies of one file in one changeset are numbered",
       {},
       {file("a.txt", "h1")},
       {},
       {opCreate("a.txt", "h2"), opUpdate("a.txt", "h3")},
       {opCreate(kMine, "h2"), opCreate("a (conflict a1b2c3d4 2026-03-05)-2.txt", "h3")}},
  };
  for (const auto& c : cases) {
    auto got = ResolveStaleChangeset(c.base, c.current, c.since, kAuthor, c.ops, kStoreNow);
    EXPECT_EQ(encoded(got), encoded(c.want)) << c.name;
  }
}

TEST(HubRebase, ConflictNames) {
  const std::string who = "a1b2c3d4e5";
  EXPECT_EQ(ConflictPath("docs/plan.md", who, kStoreNow), "docs/plan (conflict a1b2c3d4 2026-03-05).md");
  EXPECT_EQ(ConflictPath("Makefile", who, kStoreNow), "Makefile (conflict a1b2c3d4 2026-03-05)");
  EXPECT_EQ(ConflictPath(".env", who, kStoreNow), " (conflict a1b2c3d4 2026-03-05).env");
  EXPECT_EQ(ConflictPath("/x.tar.gz", "  ", kStoreNow), "x.tar (conflict unknown 2026-03-05).gz");

  std::set<std::string> taken;
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    names.push_back(uniqueConflictPath("docs/plan.md", who, kStoreNow, taken));
    taken.insert(names.back());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"docs/plan (conflict a1b2c3d4 2026-03-05).md",
                                             "docs/plan (conflict a1b2c3d4 2026-03-05)-2.md",
                                             "docs/plan (conflict a1b2c3d4 2026-03-05)-3.md"}));
  taken = {"Makefile (conflict a1b2c3d4 2026-03-05)"};
  EXPECT_EQ(uniqueConflictPath("Makefile", who, kStoreNow, taken), "Makefile (conflict a1b2c3d4 2026-03-05)-2");
}

TEST(HubRebase, ApplyOpsKeepsManifestOrder) {
  const std::vector<ManifestEntry> start = {file("a", "ha"), file("b", "hb"), file("c", "hc")};
  // A rename onto an existing path leaves one entry, in the target's place, with the
  // source's hash.
  EXPECT_EQ(encoded(applyOpsToManifest(start, {opRename("a", "c")})),
            encoded(std::vector{file("b", "hb"), file("c", "ha")}));
  EXPECT_EQ(encoded(applyOpsToManifest(start, {opUpdate("b", "h2"), opCreate("d", "hd"), opRename("zz", "e")})),
            encoded(std::vector{file("a", "ha"), file("b", "h2"), file("c", "hc"), file("d", "hd")}));
  EXPECT_EQ(encoded(applyOpsToManifest(start, {opRename("a", "e"), opDelete("b"), opDelete("c")})),
            encoded(std::vector{file("e", "ha")}));
}

// The batch writer edits one manifest through all changesets of a batch; after each it
// must equal applying them one by one, and its lookups must answer as an index of that
// manifest would, also from a start whose paths are odd (a repeat, a leading slash).
TEST(HubRebase, EditorFollowsChangesetsAppliedOneByOne) {
  const std::vector<std::vector<ManifestEntry>> starts = {
      {},
      {file("a", "ha"), file("b", "hb"), file("c", "hc")},
      {file("a", "ha"), file("/b", "hb"), file("a", "h2")},
  };
  const std::vector<std::vector<Operation>> changesets = {
      {opCreate("d", "hd"), opUpdate("a", "h3")},
      {opRename("a", "c"), opDelete("zz")},
      {opDelete("b"), opCreate("b", "hb2"), opRename("d", "d")},
      {opRename("c", "e"), opCreate(" /f ", "hf"), opRename("missing", "g")},
      {opDelete("e"), opUpdate("f", "hf2"), opCreate("a", "ha")},
  };
  for (size_t s = 0; s < starts.size(); ++s) {
    ManifestEditor editor(std::make_shared<const std::vector<ManifestEntry>>(starts[s]));
    std::vector<ManifestEntry> want = starts[s];
    for (size_t c = 0; c < changesets.size(); ++c) {
      editor.Apply(changesets[c]);
      want = applyOpsToManifest(want, changesets[c]);
      EXPECT_EQ(encoded(editor.Entries()), encoded(want)) << s << "/" << c;
      EXPECT_EQ(editor.Size(), want.size()) << s << "/" << c;
      const ManifestIndex index(want);
      for (const std::string path : {"a", "b", "c", "d", "e", "f", "g", "zz"}) {
        const ManifestEntry* got = editor.Index().Find(path);
        const ManifestEntry* expected = index.Find(path);
        ASSERT_EQ(got == nullptr, expected == nullptr) << s << "/" << c << " " << path;
        if (got) {
          EXPECT_EQ(got->Hash, expected->Hash) << s << "/" << c << " " << path;
        }
      }
    }
  }
}

// An editor that goes on for long enough is worn by the entries its operations replaced,
// and one started from its entries is not.
TEST(HubRebase, EditorWearsWithReplacedEntries) {
  ManifestEditor editor(std::make_shared<const std::vector<ManifestEntry>>(
      std::vector{file("a", "ha"), file("b", "hb"), file("c", "hc")}));
  int updates = 0;
  while (!editor.Worn() && updates < 100000) editor.Apply({opUpdate("b", "h" + std::to_string(++updates))});
  ASSERT_TRUE(editor.Worn());
  EXPECT_GT(updates, 1000);
  const std::vector want{file("a", "ha"), file("b", "h" + std::to_string(updates)), file("c", "hc")};
  EXPECT_EQ(encoded(editor.Entries()), encoded(want));
  EXPECT_FALSE(ManifestEditor(std::make_shared<const std::vector<ManifestEntry>>(editor.Entries())).Worn());
}

class HubChangesets : public testing::StoreTest {
 public:
  void SetUp() override {
    StoreTest::SetUp();
    room_ = makeRoom();
  }
  std::string makeRoom() {
    auto made = store().CreateRoom(ctx_, "r", {Member{kAuthor, Key('1')}});
    EXPECT_TRUE(made.has_value());
    if (!made) return {};
    // A second author, admitted as editor.
    auto inv = store().CreateInvite(ctx_, made->ID, kAuthor, Key('1'), "editor", 0);
    EXPECT_TRUE(inv.has_value() && store().AcceptInvite(ctx_, inv->Token, kOther, Key('2')).has_value());
    return made->ID;
  }
  Changeset cs(std::string id, int64_t base, std::vector<Operation> ops, const std::string& author = kAuthor,
               std::string room = {}) {
    return Changeset{std::move(id), room.empty() ? room_ : room, base, author, author == kAuthor ? Key('1') : Key('2'),
                     std::move(ops)};
  }
  std::string submit(const Changeset& c) {
    auto resp = store().SubmitChangeset(ctx_, c);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    return resp ? encoded(*resp) : std::string();
  }
  std::string manifest() {
    auto m = store().GetManifest(ctx_, room_);
    EXPECT_TRUE(m.has_value());
    return m ? encoded(m->Entries) : std::string();
  }
  int64_t count(std::string_view sql) {
    auto db = testing::RawDB(dir());
    return testing::QueryInt(db, sql);
  }

  std::string room_;
};

TEST_F(HubChangesets, RevisionsReplaysAndConflicts) {
  EXPECT_EQ(submit(cs("c1", 0, {opCreate("a.txt", "h1")})), R"({"revision":1})");
  EXPECT_EQ(submit(cs("c2", 1, {opCreate("b.txt", "sha256:h2")})), R"({"revision":2})");
  EXPECT_EQ(submit(cs(" c2 ", 1, {opCreate("b.txt", "h2")})), R"({"revision":2})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM revisions"), 2);
  // Another author from the empty room: the clash becomes a copy named after them.
  EXPECT_EQ(submit(cs("c3", 0, {opCreate("a.txt", "h9")}, kOther)), R"({"revision":3,"staleBase":true})");
  EXPECT_EQ(manifest(), encoded(std::vector{file("a.txt", "h1"), file("b.txt", "sha256:h2"),
                                            file("a (conflict bbbbbbbb 2026-03-05).txt", "h9")}));
  // Nothing left after rebasing: the current revision, and no number used up.
  EXPECT_EQ(submit(cs("c4", 1, {opCreate("a.txt", "h1"), opDelete("gone.txt")})), R"({"revision":3,"staleBase":true})");
  EXPECT_EQ(submit(cs("c5", 3, {opCreate("d", "h5"), opDelete("d")})), R"({"revision":4})");
  // An empty changeset on the current base is a revision that changes nothing.
  EXPECT_EQ(submit(cs("c6", 4, {})), R"({"revision":5})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM changesets WHERE id = 'c6' AND ops_json = 'null'"), 1);
  EXPECT_EQ(manifest(), encoded(std::vector{file("a.txt", "h1"), file("b.txt", "sha256:h2"),
                                            file("a (conflict bbbbbbbb 2026-03-05).txt", "h9")}));
  EXPECT_EQ(count("SELECT next_revision FROM room_counters"), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM room_blobs WHERE hash IN ('h1', 'h2', 'h9', 'h5')"), 4);

  auto revs = store().ListRevisions(ctx_, room_, 2);
  ASSERT_TRUE(revs.has_value());
  ASSERT_EQ(revs->size(), 3u);
  EXPECT_EQ((*revs)[0].Changeset.ID, "c3");
  EXPECT_TRUE((*revs)[2].Changeset.Operations.empty());
  EXPECT_EQ(encoded((*revs)[0].Changeset.Operations),
            encoded(std::vector{opCreate("a (conflict bbbbbbbb 2026-03-05).txt", "h9")}));
  auto at2 = store().manifestEntriesAtRevision(ctx_, room_, 2);
  ASSERT_TRUE(at2.has_value());
  EXPECT_EQ(encoded(*at2), encoded(std::vector{file("a.txt", "h1"), file("b.txt", "sha256:h2")}));

  auto events = store().ListAuditEvents(1);
  ASSERT_TRUE(events.has_value() && !events->empty());
  EXPECT_EQ(events->front().Details,
            (std::map<std::string, std::string>{{"changeset", "c6"}, {"revision", "5"}, {"room", room_}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'changeset_accept'"), 5);
}

TEST_F(HubChangesets, FailuresChangeNothing) {
  submit(cs("c1", 0, {opCreate("a.txt", "h1")}));
  const std::string other = makeRoom();
  const std::string before = manifest();

  struct Case {
    const char* name;
    Changeset c;
    const Sentinel* want_is;
    const char* want_text;
  };
  const std::vector<Case> cases = {
      {"blank id", cs(" ", 1, {}), nullptr, "hub: changeset id is required"},
      {"blank device", Changeset{"x", room_, 1, kAuthor, " ", {}}, nullptr,
       "hub: changeset authorPerson and authorDevice are required"},
      {"stranger", Changeset{"x", room_, 1, Key('9'), Key('9'), {}}, &ErrNotMember, nullptr},
  };
  for (const auto& c : cases) {
    auto got = store().SubmitChangeset(ctx_, c.c);
    ASSERT_FALSE(got.has_value()) << c.name;
    if (c.want_is) {
      EXPECT_TRUE(got.error().Is(*c.want_is)) << c.name << ": " << got.error().Message();
    }
    if (c.want_text) {
      EXPECT_EQ(got.error().Message(), c.want_text) << c.name;
    }
  }

  // An id already used in another room fails inside the transaction, which rolls back.
  auto dup = store().SubmitChangeset(ctx_, cs("c1", 0, {opCreate("z", "hz")}, kAuthor, other));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(base::sqlite::IsUniqueViolation(dup.error())) << dup.error().Message();
  EXPECT_EQ(count("SELECT next_revision FROM room_counters WHERE room_id = '" + other + "'"), 1);
  EXPECT_EQ(count("SELECT revision FROM room_manifest WHERE room_id = '" + other + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM room_blobs WHERE hash = 'hz'"), 0);

  ASSERT_TRUE(store().CloseRoom(ctx_, room_, kAuthor, Key('1')).has_value());
  auto closed = store().SubmitChangeset(ctx_, cs("c2", 1, {opCreate("b", "hb")}));
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(ErrRoomClosed));
  EXPECT_EQ(count("SELECT next_revision FROM room_counters WHERE room_id = '" + room_ + "'"), 2);
  EXPECT_EQ(manifest(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'changeset_accept'"), 1);
}

TEST_F(HubChangesets, ConcurrentSubmissionsNumberWithoutGaps) {
  constexpr int kThreads = 8, kEach = 10;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto m = store().GetManifest(ctx_, room_);
          if (!m) {
            ++failures;
            continue;
          }
          const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
          auto resp = store().SubmitChangeset(ctx_, cs(name, m->Revision, {opCreate(name, "h" + name)}));
          if (!resp) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  constexpr int64_t n = kThreads * kEach;
  EXPECT_EQ(count("SELECT COUNT(*) FROM revisions"), n);
  EXPECT_EQ(count("SELECT MIN(revision) FROM revisions"), 1);
  EXPECT_EQ(count("SELECT MAX(revision) FROM revisions"), n);
  // A fresh store has rebuilt nothing yet: the first rebuild replays from revision 1,
  // the second from the manifest the first one left.
  ASSERT_TRUE(store().Close().has_value());
  auto reopened = OpenStore(dir());
  ASSERT_TRUE(reopened.has_value());
  store_ = *reopened;
  auto half = store().manifestEntriesAtRevision(ctx_, room_, n / 2);
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(half->size(), static_cast<size_t>(n / 2));
  auto rebuilt = store().manifestEntriesAtRevision(ctx_, room_, n);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(rebuilt->size(), static_cast<size_t>(n));
  EXPECT_EQ(encoded(*rebuilt), manifest());
}

// Submissions that arrive together are written together; each keeps its own outcome:
// a failure takes back only its own rows, a repeated id gets the first answer, and the
// stale ones rebase over the revisions written just before them.
TEST_F(HubChangesets, SubmissionsWrittenTogetherKeepTheirOwnOutcomes) {
  const std::string other = makeRoom();
  ASSERT_TRUE(store().SubmitChangeset(ctx_, cs("taken", 0, {opCreate("o", "ho")}, kAuthor, other)).has_value());
  constexpr int kThreads = 24;
  std::vector<Changeset> all;
  for (int i = 0; i < kThreads - 3; ++i) {
    all.push_back(cs("c" + std::to_string(i), 0, {opCreate("f" + std::to_string(i), "h" + std::to_string(i))}));
  }
  all.push_back(cs("twice", 0, {opCreate("t", "ht")}));
  all.push_back(cs("twice", 0, {opCreate("t", "ht")}));
  all.push_back(cs("taken", 0, {opCreate("x", "hx")}));
  std::vector<std::optional<Result<SubmitChangesetResponse>>> got(all.size());
  {
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < all.size(); ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = store().SubmitChangeset(ctx_, all[i]);
      });
    }
  }
  std::set<int64_t> revisions;
  for (size_t i = 0; i + 3 < all.size(); ++i) {
    ASSERT_TRUE(got[i]->has_value()) << all[i].ID << ": " << got[i]->error().Message();
    revisions.insert((*got[i])->Revision);
  }
  ASSERT_TRUE(got[kThreads - 3]->has_value() && got[kThreads - 2]->has_value());
  EXPECT_EQ((*got[kThreads - 3])->Revision, (*got[kThreads - 2])->Revision);
  revisions.insert((*got[kThreads - 3])->Revision);
  ASSERT_FALSE(got[kThreads - 1]->has_value());
  EXPECT_TRUE(base::sqlite::IsUniqueViolation(got[kThreads - 1]->error())) << got[kThreads - 1]->error().Message();

  constexpr int64_t n = kThreads - 2;
  EXPECT_EQ(revisions.size(), static_cast<size_t>(n));
  EXPECT_EQ(*revisions.begin(), 1);
  EXPECT_EQ(*revisions.rbegin(), n);
  EXPECT_EQ(count("SELECT COUNT(*) FROM revisions WHERE room_id = '" + room_ + "'"), n);
  EXPECT_EQ(count("SELECT revision FROM room_manifest WHERE room_id = '" + room_ + "'"), n);
  EXPECT_EQ(count("SELECT next_revision FROM room_counters WHERE room_id = '" + room_ + "'"), n + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM room_blobs WHERE hash = 'hx'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'changeset_accept'"), n + 1);
  auto m = store().GetManifest(ctx_, room_);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Entries.size(), static_cast<size_t>(n));
  // What was written is what a replay of the stored history gives.
  ASSERT_TRUE(store().Close().has_value());
  auto reopened = OpenStore(dir());
  ASSERT_TRUE(reopened.has_value());
  store_ = *reopened;
  auto replayed = store().manifestEntriesAtRevision(ctx_, room_, n);
  ASSERT_TRUE(replayed.has_value());
  EXPECT_EQ(encoded(*replayed), encoded(m->Entries));
}

// The store keeps the manifests it commits and builds on them; a revision another
// store wrote on the same directory must be read from the database, not missed.
TEST_F(HubChangesets, BuildsOnRevisionsAnotherStoreWrote) {
  submit(cs("mine-1", 0, {opCreate("a", "ha")}));
  {
    auto other = OpenStore(dir());
    ASSERT_TRUE(other.has_value());
    auto other_store = *other;
    other_store->SetClock([] { return kStoreNow; });
    ASSERT_TRUE(other_store->SubmitChangeset(ctx_, cs("theirs-2", 1, {opCreate("b", "hb")})).has_value());
    ASSERT_TRUE(other_store->Close().has_value());
  }
  EXPECT_EQ(submit(cs("mine-3", 2, {opUpdate("a", "ha2")})), R"({"revision":3})");
  // Its base is the other store's revision, rebuilt from the history.
  EXPECT_EQ(submit(cs("mine-4", 2, {opCreate("b", "hb-mine")})), R"({"revision":4,"staleBase":true})");
  EXPECT_EQ(manifest(), encoded(std::vector{file("a", "ha2"), file("b", "hb"),
                                            file("b (conflict a1b2c3d4 2026-03-05)", "hb-mine")}));
}

// A large room's manifest is stored whole only now and then, and in between as the copy
// and the revisions after it: every reader, with or without the store's cache, finds
// what applying every revision in order gives, and so does a directory whose every copy
// is whole (as stores before kept them) once it is opened again.
TEST_F(HubChangesets, ALargeManifestIsItsCopyAndTheRevisionsAfterIt) {
  auto hash = [](int i) { return "sha256:" + base::Sha256Hex("blob " + std::to_string(i)); };
  std::vector<std::vector<Operation>> history;
  for (int i = 0; i < 200; ++i) history.push_back({opCreate("f" + std::to_string(i), hash(i))});
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    history.push_back({opUpdate("f" + n, hash(1000 + i)), opDelete("f" + std::to_string(100 + i)),
                       opRename("f" + std::to_string(199 - i), "g" + n)});
  }
  std::vector<ManifestEntry> want;
  std::set<bool> behind;
  for (size_t i = 0; i < history.size(); ++i) {
    submit(cs("c" + std::to_string(i), static_cast<int64_t>(i), history[i]));
    want = applyOpsToManifest(want, history[i]);
    behind.insert(count("SELECT COUNT(*) FROM room_manifest WHERE entries_revision IS NOT NULL") > 0);
  }
  EXPECT_EQ(behind, (std::set<bool>{false, true}));
  EXPECT_EQ(manifest(), encoded(want));
  auto reopen = [&] {
    ASSERT_TRUE(store().Close().has_value());
    auto reopened = OpenStore(dir());
    ASSERT_TRUE(reopened.has_value()) << reopened.error().Message();
    store_ = *reopened;
    store_->SetClock([] { return kStoreNow; });
  };
  // With only the last revision kept, collection names the manifest's blobs and that
  // revision's: a copy behind the room still names the blobs replaced since.
  auto collected = [&] {
    std::set<std::string> want_blobs;
    for (const auto& e : want) want_blobs.insert(normalizeHash(e.Hash));
    for (const auto& op : history.back()) {
      if (!op.Hash.empty()) want_blobs.insert(normalizeHash(op.Hash));
    }
    auto one = store().collectRoomReferencedBlobs(ctx_, room_);
    ASSERT_TRUE(one.has_value()) << one.error().Message();
    EXPECT_EQ(*one, want_blobs);
    auto all = store().collectAllReferencedBlobs(ctx_);
    ASSERT_TRUE(all.has_value()) << all.error().Message();
    for (int i : {0, 1, 59, 100, 159, 199, 1000, 1059}) {
      const std::string h = normalizeHash(hash(i));
      EXPECT_EQ(all->Contains(h), want_blobs.contains(h)) << i;
    }
  };
  {
    auto db = testing::RawDB(dir());
    testing::Exec(db, "INSERT INTO hub_config(key, value) VALUES('retention_revisions', '1')");
  }
  reopen();
  EXPECT_EQ(manifest(), encoded(want));
  collected();
  ASSERT_GT(count("SELECT COUNT(*) FROM room_manifest WHERE entries_revision IS NOT NULL"), 0);

  // The same room as a store that always wrote the whole manifest left it.
  ASSERT_TRUE(store().Close().has_value());
  {
    auto db = testing::RawDB(dir());
    auto st = db.Prepare("UPDATE room_manifest SET entries_json = ? WHERE room_id = ?");
    ASSERT_TRUE(st.has_value() && st->BindAll(encoded(want), room_).has_value() && st->Exec().has_value());
    testing::Exec(db, "ALTER TABLE room_manifest DROP COLUMN entries_revision");
  }
  reopen();
  EXPECT_EQ(count("SELECT COUNT(*) FROM room_manifest WHERE entries_revision IS NULL"), 1);
  EXPECT_EQ(manifest(), encoded(want));
  collected();
  const int64_t next = static_cast<int64_t>(history.size());
  EXPECT_EQ(submit(cs("after", next, {opCreate("late", hash(5000))})), R"({"revision":)" + std::to_string(next + 1) + "}");
  want = applyOpsToManifest(want, {opCreate("late", hash(5000))});
  reopen();
  EXPECT_EQ(manifest(), encoded(want));
}

}  // namespace
}  // namespace zar::hub
