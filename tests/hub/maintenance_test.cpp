// Offline maintenance of a data directory: backup and restore (read back by GNU tar),
// the refusals of hostile archives, room export, garbage collection and protected
// snapshots.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// The fixtures first: the hub's Status function of serve.h hides the Status type.
#include "hub_fixture.h"
#include "store_fixture.h"

#include "../support/shell.h"
#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/targz.h"
#include "hub/maintenance.h"
#include "hub/serve.h"

namespace zar::hub::testing {
namespace {

using zar::testing::ReadFile;
using zar::testing::ShellOutput;
using zar::testing::TempDir;

int64_t wallNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A data directory with rooms whose history is written straight into the database.
class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_ / "data";
    auto s = OpenStore(data_);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }

  std::string newRoom(const std::string& name = "r") {
    auto room = store_->CreateRoom(ctx_, name, {Member{Key('a'), Key('1')}});
    EXPECT_TRUE(room) << room.error().Message();
    return room ? room->ID : std::string();
  }

  // Revisions 1..n, revision i creating "f<i>" with hash_of(i) (none when it gives "").
  void addRevisions(const std::string& room, int n, const std::function<std::string(int)>& hash_of) {
    auto db = RawDB(data_);
    Exec(db, "BEGIN");
    for (int i = 1; i <= n; ++i) {
      const std::string id = room + "-" + std::to_string(i);
      const std::string h = hash_of(i);
      const std::string ops = R"([{"op":"create","path":"f)" + std::to_string(i) + R"(")" +
                              (h.empty() ? "" : R"(,"hash":"sha256:)" + h + R"(")") + "}]";
      auto st = db.Run(
          "INSERT INTO changesets(id, room_id, base_revision, author_person, author_device, ops_json, submitted_at) "
          "VALUES(?, ?, ?, ?, ?, ?, ?)",
          id, room, i - 1, Key('a'), Key('1'), ops, int64_t{1000} + i);
      ASSERT_TRUE(st) << st.error().Message();
      ASSERT_TRUE(db.Run("INSERT INTO revisions(room_id, revision, changeset_id) VALUES(?, ?, ?)", room, i, id));
    }
    ASSERT_TRUE(db.Run("UPDATE room_manifest SET revision = ? WHERE room_id = ?", n, room));
    Exec(db, "COMMIT");
  }

  void setManifest(const std::string& room, const std::vector<std::string>& hashes) {
    std::string entries = "[";
    for (size_t i = 0; i < hashes.size(); ++i) {
      if (i) entries += ",";
      entries += R"({"path":"m)" + std::to_string(i) + R"(","type":"file","hash":"sha256:)" + hashes[i] + R"("})";
    }
    entries += "]";
    auto db = RawDB(data_);
    ASSERT_TRUE(db.Run("UPDATE room_manifest SET entries_json = ? WHERE room_id = ?", entries, room));
  }

  // A blob file of content, modified age_days ago; its bare hash.
  std::string putBlob(const std::string& content, double age_days = 0) {
    const std::string h = base::Sha256Hex(content);
    const std::string path = store_->blobPath(h);
    EXPECT_TRUE(base::MkdirAll(base::Dir(path)));
    EXPECT_TRUE(base::WriteFileAtomic(path, content));
    age(path, age_days);
    return h;
  }
  static void age(const std::string& path, double days) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = wallNow() - static_cast<int64_t>(days * 86400);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }

  const base::Context ctx_ = base::Context::Background();
  TempDir tmp_;
  std::string data_;
  std::shared_ptr<Store> store_;
};

// Writes an archive of the given entries with our writer.
void writeArchive(const std::string& path, const std::vector<base::TarHeader>& entries) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  auto tw = base::TarGzWriter::Open(fd);
  ASSERT_TRUE(tw);
  for (const auto& h : entries) {
    ASSERT_TRUE((*tw)->WriteHeader(h));
    if (h.Typeflag == '0') {
      ASSERT_TRUE((*tw)->Write(std::string(static_cast<size_t>(h.Size), 'x')));
    }
  }
  ASSERT_TRUE((*tw)->Close());
  ::close(fd);
}

base::TarHeader fileEntry(const std::string& name, int64_t size = 3, uint32_t mode = 0644) {
  base::TarHeader h;
  h.Name = name;
  h.Size = size;
  h.Mode = mode;
  return h;
}

TEST_F(Maintenance, BackupListsDatabaseThenTreeAndRestoresTheSameHub) {
  const std::string room = newRoom();
  const std::string kept = putBlob("kept content");
  setManifest(room, {kept});
  const std::string partial = store_->roomPartial(room, base::Sha256Hex("half"));
  ASSERT_TRUE(base::MkdirAll(base::Dir(partial)));
  ASSERT_TRUE(base::WriteFileAtomic(partial, "ha", 0640));
  // Commits still in the log when the backup runs: this connection keeps them there.
  auto held = RawDB(data_);
  Exec(held, "PRAGMA wal_autocheckpoint = 0");
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(held.Run("INSERT INTO hub_config(key, value) VALUES(?, 'v')", "late" + std::to_string(i)));
  }
  (void)store_->Close();
  store_.reset();

  std::ostringstream out;
  const std::string archive = tmp_ / "out/backup.tgz";
  auto st = Backup(data_, "  " + archive + " ", &out);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out.str(), "hub: backing up\u2026\nhub: backup complete\n");
  struct stat ast {};
  ASSERT_EQ(::stat(archive.c_str(), &ast), 0);
  EXPECT_EQ(ast.st_mode & 0777, 0600u);

  const std::string listing = ShellOutput("TZ=UTC tar -tzvf '" + archive + "' | awk '{print $1, $6}'");
  const std::string xx = kept.substr(0, 2);
  std::vector<std::string> lines = base::Split(base::TrimSpace(listing), "\n");
  ASSERT_GE(lines.size(), 3u) << listing;
  EXPECT_TRUE(lines[0].ends_with(" hub.sqlite")) << listing;
  EXPECT_NE(listing.find("drwxr-xr-x blobs/" + xx + "/\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("-rw-r----- blobs/" + partial.substr(partial.find("/blobs/") + 7) + "\n"), std::string::npos)
      << listing;
  // The restored tree has the same bytes as GNU tar extracts.
  ASSERT_EQ(ShellOutput("mkdir -p '" + tmp_.Path() + "/gnu' && tar -xzf '" + archive + "' -C '" + tmp_.Path() +
                        "/gnu' && echo ok"),
            "ok\n");
  EXPECT_EQ(ReadFile(tmp_ / ("gnu/blobs/" + xx + "/" + kept)), "kept content");

  const std::string restored = tmp_ / "restored";
  std::ostringstream rout;
  ASSERT_TRUE(Restore(restored, archive, &rout));
  EXPECT_EQ(rout.str(), "hub: restoring\u2026\nhub: restore complete\n");
  auto a = OfflineStats(data_);
  auto b = OfflineStats(restored);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->RoomCount, b->RoomCount);
  EXPECT_EQ(a->BlobBytes, b->BlobBytes);
  EXPECT_EQ(ReadFile(restored + partial.substr(data_.size())), "ha");
  auto db = RawDB(restored);
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM hub_config WHERE key LIKE 'late%'"), 100);
  EXPECT_EQ(QueryText(db, "SELECT value FROM hub_config WHERE key = 'auth_audience'"),
            QueryText(held, "SELECT value FROM hub_config WHERE key = 'auth_audience'"));
  EXPECT_EQ(QueryText(db, "SELECT details_json FROM audit_events ORDER BY id DESC LIMIT 1"),
            R"({"archive":")" + archive + R"("})");
  EXPECT_EQ(QueryText(db, "SELECT event_type FROM audit_events ORDER BY id DESC LIMIT 1"), "restore");
}

TEST_F(Maintenance, RestoreRefusesHostileArchives) {
  (void)store_->Close();
  struct Case {
    std::string name;
    std::vector<base::TarHeader> entries;
    std::string error;
  };
  base::TarHeader link = fileEntry("ln", 0);
  link.Typeflag = '2';
  base::TarHeader dev = fileEntry("dev", 0);
  dev.Typeflag = '3';
  const std::vector<Case> cases = {
      {"dotdot", {fileEntry("first"), fileEntry("../x"), fileEntry("after")}, "hub: corrupt archive: invalid path \"../x\""},
      {"deep", {fileEntry("blobs/../../y")}, "hub: corrupt archive: invalid path \"blobs/../../y\""},
      {"symlink", {fileEntry("first"), link, fileEntry("after")}, "hub: corrupt archive: unsupported entry \"ln\""},
      {"device", {dev}, "hub: corrupt archive: unsupported entry \"dev\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = tmp_ / ("t-" + c.name);
    const std::string archive = tmp_ / (c.name + ".tgz");
    writeArchive(archive, c.entries);
    auto st = Restore(target, archive, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_FALSE(base::Exists(target + "/after"));
    EXPECT_FALSE(base::Exists(tmp_ / "x"));
    EXPECT_FALSE(base::Exists(tmp_ / "y"));
    if (c.entries.front().Name == "first") {
      EXPECT_EQ(ReadFile(target + "/first"), "xxx");
    }
  }
  // A leading slash does not make a name absolute.
  writeArchive(tmp_ / "abs.tgz", {fileEntry("/abs.txt", 3, 04755)});
  ASSERT_TRUE(Restore(tmp_ / "t-abs", tmp_ / "abs.tgz", nullptr));
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "t-abs/abs.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  // GNU tar's own symbolic link entry, and files that are no archive.
  ASSERT_EQ(ShellOutput("cd '" + tmp_.Path() + "' && ln -s /etc/passwd link && tar -czf gnu-link.tgz link && "
                        "echo plain > plain.tgz && head -c 40 gnu-link.tgz > cut.tgz && echo ok"),
            "ok\n");
  auto sym = Restore(tmp_ / "t-gnu", tmp_ / "gnu-link.tgz", nullptr);
  ASSERT_FALSE(sym);
  EXPECT_EQ(sym.error().Message(), "hub: corrupt archive: unsupported entry \"link\"");
  auto plain = Restore(tmp_ / "t-plain", tmp_ / "plain.tgz", nullptr);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Message().starts_with("hub: corrupt archive " + tmp_ / "plain.tgz" + ": "))
      << plain.error().Message();
  auto cut = Restore(tmp_ / "t-cut", tmp_ / "cut.tgz", nullptr);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Message().starts_with("hub: corrupt archive " + tmp_ / "cut.tgz" + ": "))
      << cut.error().Message();
  auto missing = Restore(tmp_ / "t-missing", tmp_ / "none.tgz", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("hub: cannot open archive " + tmp_ / "none.tgz" + ": "))
      << missing.error().Message();
  auto blank = Restore(tmp_ / "t-blank", "  ", nullptr);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "hub: restore archive path is required");
}

TEST_F(Maintenance, RestoreDropsTheOldDatabaseLog) {
  newRoom();
  (void)store_->Close();
  store_.reset();
  const std::string archive = tmp_ / "b.tgz";
  ASSERT_TRUE(Backup(data_, archive, nullptr));
  // An unclean stop of another hub left its log beside its database.
  const std::string target = tmp_ / "old";
  {
    auto old = OpenStore(target);
    ASSERT_TRUE(old);
    ASSERT_TRUE((*old)->CreateRoom(ctx_, "old", {}));
    (void)(*old)->Close();
  }
  ASSERT_TRUE(base::WriteFileAtomic(target + "/hub.sqlite-wal", std::string(4096, 'w')));
  ASSERT_TRUE(base::WriteFileAtomic(target + "/hub.sqlite-shm", std::string(32768, 's')));
  auto st = Restore(target, archive, nullptr);
  ASSERT_TRUE(st) << st.error().Message();
  auto stats = OfflineStats(target);
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(stats->RoomCount, 1);
}

TEST_F(Maintenance, ExportKeepsTheRetainedHistoryAndReferencedBlobs) {
  const std::string blob_a = putBlob("a"), blob_b = putBlob("b");
  const std::string missing = base::Sha256Hex("never stored");
  const std::string big = newRoom("big"), small = newRoom("small"), empty = newRoom("empty");
  addRevisions(big, 1500, [](int) { return std::string(); });
  addRevisions(small, 10, [&](int i) { return i == 1 ? blob_a : i == 2 ? missing : std::string(); });
  setManifest(small, {blob_b});

  struct Case {
    std::string room;
    int64_t first, count;
  };
  for (const Case& c : {Case{big, 501, 1000}, Case{small, 1, 10}, Case{empty, 0, 0}}) {
    SCOPED_TRACE(c.room);
    const std::string out = tmp_ / ("x-" + c.room + "/room.tgz");
    std::ostringstream lines;
    auto st = ExportRoom(data_, c.room, out, &lines);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(lines.str(), "hub: exporting room\u2026\nhub: export complete\n");
    ASSERT_EQ(ShellOutput("cd '" + base::Dir(out) + "' && tar -xzf room.tgz && echo ok"), "ok\n");
    const std::string text = ReadFile(base::Dir(out) + "/room.json");
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_TRUE(text.starts_with("{\n  \"room\": {\n    \"room\": {\n")) << text.substr(0, 80);
    auto doc = json::Parse(text);
    ASSERT_TRUE(doc);
    const json::Value* revs = doc->Get("revisions");
    ASSERT_TRUE(revs);
    if (c.count == 0) {
      EXPECT_TRUE(revs->IsNull());
    } else {
      ASSERT_EQ(static_cast<int64_t>(revs->Elements().size()), c.count);
      EXPECT_EQ(json::Encode(*revs->Elements().front().Get("revision")).value_or(""), std::to_string(c.first));
    }
  }
  const std::string listing = ShellOutput("tar -tzf '" + tmp_.Path() + "/x-" + small + "/room.tgz' | sort");
  std::set<std::string> want = {"blobs/" + blob_a.substr(0, 2) + "/" + blob_a,
                                "blobs/" + blob_b.substr(0, 2) + "/" + blob_b};
  std::string expected;
  for (const auto& w : want) expected += w + "\n";
  EXPECT_EQ(listing, expected + "room.json\n");

  const std::string none = tmp_ / "none.tgz";
  auto unknown = ExportRoom(data_, "x", none, nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "hub: room \"x\" not found");
  EXPECT_FALSE(base::Exists(none));
  EXPECT_EQ(ExportRoom(data_, " ", none, nullptr).error().Message(), "hub: room id is required");
  EXPECT_EQ(ExportRoom(data_, "x", "", nullptr).error().Message(), "hub: export output path is required");
}

TEST_F(Maintenance, CollectionDeletesOnlyOldUnreferencedFiles) {
  const std::string room = newRoom();
  const std::string in_manifest = putBlob("manifest", 40);
  const std::string in_history = putBlob("history", 40);
  const std::string old31 = putBlob("thirty-one days", 31);
  const std::string young29 = putBlob("twenty-nine days", 29);
  const std::string pinned = putBlob("pinned", 40);
  const std::string partial = store_->roomPartial(room, base::Sha256Hex("half"));
  ASSERT_TRUE(base::MkdirAll(base::Dir(partial)));
  ASSERT_TRUE(base::WriteFileAtomic(partial, "half"));
  age(partial, 90);
  setManifest(room, {in_manifest, pinned});
  addRevisions(room, 1, [&](int) { return in_history; });
  (void)store_->Close();
  auto snap = CreateSnapshot(data_, room, " keep ");
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->BlobCount, 3);
  EXPECT_EQ(snap->Name, "keep");
  // The manifest forgets the pinned blob; only the snapshot names it now.
  {
    auto reopened = OpenStore(data_);
    ASSERT_TRUE(reopened);
    store_ = *reopened;
    setManifest(room, {in_manifest});
    (void)store_->Close();
  }

  std::ostringstream dry;
  auto d = RunGC(data_, true, &dry);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(dry.str(), "hub: gc dry-run would delete 1 blobs (15 bytes)\n");
  EXPECT_TRUE(d->DryRun);
  EXPECT_TRUE(base::Exists(store_->blobPath(old31)));
  std::ostringstream real;
  auto r = RunGC(data_, false, &real);
  ASSERT_TRUE(r);
  EXPECT_EQ(real.str(), "hub: gc deleted 1 blobs (15 bytes)\n");
  EXPECT_EQ(r->DeletedBlobs, d->DeletedBlobs);
  EXPECT_EQ(r->DeletedBytes, d->DeletedBytes);
  EXPECT_FALSE(r->DryRun);
  EXPECT_FALSE(base::Exists(store_->blobPath(old31)));
  for (const auto& h : {in_manifest, in_history, young29, pinned}) EXPECT_TRUE(base::Exists(store_->blobPath(h)));
  EXPECT_TRUE(base::Exists(partial));

  ASSERT_TRUE(RemoveSnapshot(data_, snap->ID));
  std::ostringstream after;
  ASSERT_TRUE(RunGC(data_, false, &after));
  EXPECT_EQ(after.str(), "hub: gc deleted 1 blobs (6 bytes)\n");
  EXPECT_FALSE(base::Exists(store_->blobPath(pinned)));
  EXPECT_TRUE(base::Exists(partial));

  auto db = RawDB(data_);
  EXPECT_EQ(QueryText(db, "SELECT details_json FROM audit_events WHERE event_type = 'gc' ORDER BY id LIMIT 1"),
            R"({"deletedBlobs":"1","deletedBytes":"15","dryRun":"true"})");
}

TEST_F(Maintenance, RetentionWindowOfHistory) {
  const std::string room = newRoom();
  const std::string early = putBlob("early", 40), late = putBlob("late", 40);
  addRevisions(room, 5, [&](int i) { return i == 1 ? early : i == 5 ? late : std::string(); });
  auto db = RawDB(data_);
  for (const auto& [value, expect_early] : std::vector<std::pair<std::string, bool>>{
           {"2", false}, {"5", true}, {"0", true}, {"-3", true}, {"junk", true}}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(db.Run("INSERT OR REPLACE INTO hub_config(key, value) VALUES('retention_revisions', ?)", value));
    auto refs = store_->collectRoomReferencedBlobs(ctx_, room);
    ASSERT_TRUE(refs);
    EXPECT_EQ(refs->contains(early), expect_early);
    EXPECT_TRUE(refs->contains(late));
  }
}

// The whole hub's references are read in one pass; they must be those of every room
// read alone, windows and odd hash forms included, and fail as the first room would.
TEST_F(Maintenance, EveryRoomAtOnceMatchesRoomByRoom) {
  const std::string a = newRoom("a"), b = newRoom("b"), c = newRoom("c");
  std::vector<std::string> probes;
  for (int i = 0; i < 12; ++i) probes.push_back(base::Sha256Hex("blob " + std::to_string(i)));
  addRevisions(a, 6, [&](int i) { return probes[static_cast<size_t>(i)]; });
  // Room b numbers its revisions apart: five revisions spanning 1 to 41.
  {
    auto db = RawDB(data_);
    for (int i = 0; i < 5; ++i) {
      const std::string id = b + "-" + std::to_string(i);
      const std::string ops = R"([{"op":"create","path":"g","hash":"sha256:)" + probes[static_cast<size_t>(7 + i)] +
                              R"("}])";
      ASSERT_TRUE(db.Run(
          "INSERT INTO changesets(id, room_id, base_revision, author_person, author_device, ops_json, submitted_at) "
          "VALUES(?, ?, 0, 'p', 'd', ?, 1)",
          id, b, ops));
      ASSERT_TRUE(db.Run("INSERT INTO revisions(room_id, revision, changeset_id) VALUES(?, ?, ?)", b, 1 + 10 * i, id));
    }
  }
  setManifest(c, {probes[0], " ABC ", "sha256:" + probes[11]});
  probes.push_back("ABC");
  probes.push_back(base::Sha256Hex("never named"));
  // Room d stores its revisions in another order than its changesets, and one changeset
  // that no revision names, whose blob no window holds.
  const std::string d = newRoom("d");
  const std::string orphan = base::Sha256Hex("orphan");
  {
    auto db = RawDB(data_);
    auto changeset = [&](const std::string& id, const std::string& hash) {
      return db.Run(
          "INSERT INTO changesets(id, room_id, base_revision, author_person, author_device, ops_json, submitted_at) "
          "VALUES(?, ?, 0, 'p', 'd', ?, 1)",
          id, d, R"([{"op":"create","path":"h","hash":")" + hash + R"("}])");
    };
    for (int i = 0; i < 4; ++i) {
      probes.push_back(base::Sha256Hex("d " + std::to_string(i)));
      ASSERT_TRUE(changeset(d + "-" + std::to_string(i), probes.back()));
    }
    ASSERT_TRUE(changeset(d + "-orphan", orphan));
    probes.push_back(orphan);
    for (int i = 3; i >= 0; --i) {
      ASSERT_TRUE(db.Run("INSERT INTO revisions(room_id, revision, changeset_id) VALUES(?, ?, ?)", d, i + 1,
                         d + "-" + std::to_string(i)));
    }
  }
  auto db = RawDB(data_);
  for (const std::string keep : {"3", "5", "1000"}) {
    SCOPED_TRACE(keep);
    ASSERT_TRUE(db.Run("INSERT OR REPLACE INTO hub_config(key, value) VALUES('retention_revisions', ?)", keep));
    std::set<std::string> alone;
    for (const auto& room : {a, b, c, d}) alone.merge(*store_->collectRoomReferencedBlobs(ctx_, room));
    auto all = store_->collectAllReferencedBlobs(ctx_);
    ASSERT_TRUE(all) << all.error().Message();
    for (const auto& h : probes) EXPECT_EQ(all->Contains(h), alone.contains(h)) << h;
    EXPECT_FALSE(all->Contains(orphan));
    EXPECT_TRUE(all->Contains(probes[probes.size() - 2]));
  }

  // Two broken rooms: the answer is the error of the first by id.
  ASSERT_TRUE(db.Run("UPDATE room_manifest SET entries_json = 'not json' WHERE room_id = ?", c));
  ASSERT_TRUE(db.Run("UPDATE changesets SET ops_json = '{' WHERE room_id = ?", a));
  ASSERT_FALSE(store_->collectRoomReferencedBlobs(ctx_, std::max(a, c)));
  auto first = store_->collectRoomReferencedBlobs(ctx_, std::min(a, c));
  ASSERT_FALSE(first);
  auto all = store_->collectAllReferencedBlobs(ctx_);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(), first.error().Message());
}

TEST_F(Maintenance, SnapshotsListNewestFirstAndRemoveByID) {
  const std::string a = newRoom("a"), b = newRoom("b");
  (void)store_->Close();
  std::vector<std::string> made;
  for (const auto& room : {a, b, a}) {
    auto s = CreateSnapshot(data_, room, "");
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->ID.size(), 32u);
    made.push_back(s->ID);
  }
  auto all = ListSnapshots(data_, " ");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, made[2]);
  EXPECT_EQ((*all)[2].ID, made[0]);
  auto of_a = ListSnapshots(data_, a);
  ASSERT_TRUE(of_a);
  EXPECT_EQ(of_a->size(), 2u);
  EXPECT_EQ(json::Encode((*of_a)[0]).value_or(""),
            R"({"id":")" + made[2] + R"(","room":")" + a + R"(","revision":0,"createdAt":)" +
                std::to_string((*of_a)[0].CreatedAt) + R"(,"blobCount":0})");

  EXPECT_EQ(RemoveSnapshot(data_, "x").error().Message(), "hub: snapshot \"x\" not found");
  EXPECT_EQ(RemoveSnapshot(data_, "  ").error().Message(), "hub: snapshot id is required");
  EXPECT_EQ(CreateSnapshot(data_, "nope", "").error().Message(), "hub: room \"nope\" not found");
  EXPECT_EQ(CreateSnapshot(data_, " ", "").error().Message(), "hub: room id is required");
  ASSERT_TRUE(RemoveSnapshot(data_, " " + made[1] + " "));
  EXPECT_EQ(ListSnapshots(data_, "")->size(), 2u);
}

}  // namespace
}  // namespace zar::hub::testing
