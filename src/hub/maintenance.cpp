#include "hub/maintenance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/fsutil.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "base/targz.h"
#include "base/unicode.h"
#include "hub/serve.h"
#include "hub/write_lease.h"

namespace zar::hub {

namespace sql = base::sqlite;

namespace {

constexpr size_t kCopyChunk = 256 * 1024;

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// A writer that drops everything, for callers that gave none.
std::ostream& orDiscard(std::ostream* out) {
  static thread_local std::ostream discard(nullptr);
  return out ? *out : discard;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The store of a maintenance run, closed on every way out.
struct OpenedStore {
  explicit OpenedStore(std::shared_ptr<Store> s) : store(std::move(s)) {}
  OpenedStore(OpenedStore&& o) noexcept = default;
  OpenedStore& operator=(OpenedStore&&) = delete;
  std::shared_ptr<Store> store;
  ~OpenedStore() {
    if (store) (void)store->Close();
  }
  Store* operator->() const { return store.get(); }
};

Result<OpenedStore> openFor(std::string_view data_dir) {
  auto store = ZAR_TRY(OpenStore(data_dir));
  return OpenedStore(std::move(store));
}

// An archive being written to the output path: its parents made, the file created or
// replaced, the tar.gz writer on top.
struct ArchiveOut {
  int fd = -1;
  std::unique_ptr<base::TarGzWriter> tar;
  std::string path;

  ~ArchiveOut() {
    if (fd >= 0) ::close(fd);
  }

  static Result<std::unique_ptr<ArchiveOut>> Create(const std::string& path, mode_t mode) {
    ZAR_CHECK(base::MkdirAll(base::Dir(path), 0755));
    auto a = std::make_unique<ArchiveOut>();
    a->path = path;
    a->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (a->fd < 0) return Fail(base::OsErr("open", path, errno));
    a->tar = ZAR_TRY(base::TarGzWriter::Open(a->fd));
    return a;
  }

  zar::Status Finish() {
    ZAR_CHECK(tar->Close());
    int fd_now = fd;
    fd = -1;
    if (::close(fd_now) != 0) return Fail(base::OsErr("close", path, errno));
    return {};
  }
};

// Copies exactly size bytes of the open file into the current entry.
zar::Status copyInto(base::TarGzWriter& tar, int fd, int64_t size, const std::string& path) {
  std::string buf(kCopyChunk, '\0');
  while (size > 0) {
    ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(size, kCopyChunk)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::OsErr("read", path, errno));
    if (n == 0) return Fail(Errorf("%s: file shrank while it was archived", path));
    ZAR_CHECK(tar.Write(std::string_view(buf.data(), static_cast<size_t>(n))));
    size -= n;
  }
  return {};
}

// The file at path as the entry name, with its own header data; a path that does not
// exist, or is no regular file (a folder), is skipped.
zar::Status addFileToTar(base::TarGzWriter& tar, const std::string& path, const std::string& name,
                    const struct stat* header_from = nullptr) {
  // Non-blocking, so a fifo someone left in the tree cannot hang the run.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return Fail(base::OsErr("open", path, errno));
  }
  struct stat st {};
  zar::Status done;
  if (::fstat(fd, &st) != 0) {
    done = Fail(base::OsErr("stat", path, errno));
  } else if (S_ISREG(st.st_mode)) {
    base::TarHeader h = base::TarHeaderOf(st, name);
    if (header_from) {
      h.Mode = header_from->st_mode & 07777;
      h.ModTime = base::TarHeaderOf(*header_from, name).ModTime;
    }
    done = tar.WriteHeader(h);
    if (done) done = copyInto(tar, fd, st.st_size, path);
  }
  ::close(fd);
  return done;
}

zar::Status addBytesToTar(base::TarGzWriter& tar, std::string_view bytes, const std::string& name) {
  base::TarHeader h;
  h.Name = name;
  h.Mode = 0644;
  h.Size = static_cast<int64_t>(bytes.size());
  ZAR_CHECK(tar.WriteHeader(h));
  return tar.Write(bytes);
}

// hub.sqlite as a consistent copy (committed changes still in its write-ahead log
// included) under its own name, mode and modification time.
zar::Status addDatabase(Store& store, base::TarGzWriter& tar) {
  const std::string db = store.DataDir() + "/hub.sqlite";
  struct stat orig {};
  if (::stat(db.c_str(), &orig) != 0) {
    if (errno == ENOENT) return {};
    return Fail(base::OsErr("stat", db, errno));
  }
  const std::string copy = base::AtomicTempPath(db, base::AtomicTempSuffix());
  auto cleanup = [&] {
    for (const char* ext : {"", "-journal", "-wal", "-shm"}) ::unlink((copy + ext).c_str());
  };
  zar::Status st = store.backupDatabase(copy);
  if (st) st = addFileToTar(tar, copy, "hub.sqlite", &orig);
  cleanup();
  return st;
}

zar::Status addBlobTree(const std::string& data_dir, base::TarGzWriter& tar) {
  const std::string root = data_dir + "/blobs";
  zar::Status failed;
  base::Walk(root, [&](const std::string& path, const base::DirEntry& entry, const Error* err) {
    if (err) {
      // A path that vanished while the walk was under way is simply not archived.
      if (err->Is(base::ErrNotExist)) return entry.IsDir() ? base::WalkAction::SkipDir : base::WalkAction::Continue;
      failed = Fail(*err);
      return base::WalkAction::Stop;
    }
    if (path == root) return base::WalkAction::Continue;
    const std::string rel = base::ToSlash(path.substr(root.size() + 1));
    zar::Status st;
    if (entry.IsDir()) {
      base::TarHeader h;
      h.Name = "blobs/" + rel + "/";
      h.Mode = 0755;
      h.Typeflag = '5';
      st = tar.WriteHeader(h);
    } else {
      st = addFileToTar(tar, path, "blobs/" + rel);
    }
    if (!st) {
      failed = std::move(st);
      return base::WalkAction::Stop;
    }
    return base::WalkAction::Continue;
  });
  return failed;
}

// The written file of one restored entry.
zar::Status restoreFile(base::TarGzReader& tar, const std::string& target, uint32_t mode) {
  ZAR_CHECK(base::MkdirAll(base::Dir(target), 0755));
  // An archive is outside input: permission bits only, never set-id or sticky.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 0777);
  if (fd < 0) return Fail(base::OsErr("open", target, errno));
  std::string buf(kCopyChunk, '\0');
  zar::Status st;
  for (;;) {
    auto n = tar.Read(buf.data(), buf.size());
    if (!n) {
      st = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    const char* p = buf.data();
    size_t left = *n;
    while (left > 0 && st) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) st = Fail(base::OsErr("write", target, errno));
      else p += w, left -= static_cast<size_t>(w);
    }
    if (!st) break;
  }
  if (::close(fd) != 0 && st) st = Fail(base::OsErr("close", target, errno));
  return st;
}

struct RoomExport {
  RoomInfo Room;
  hub::Manifest Manifest;
  std::vector<Revision> Revisions;
  int64_t ExportedAt = 0;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("room", &RoomExport::Room), json::Field("manifest", &RoomExport::Manifest),
                        json::Field("revisions", &RoomExport::Revisions, json::NullIfEmpty),
                        json::Field("exportedAt", &RoomExport::ExportedAt));
  }
};

// The one member of a stored operation that collection needs; the others are skipped
// unread, which spares decoding each room's whole history.
struct OperationHash {
  std::string Hash;
  // Named here so that decoding each record need not work the name out of the compiler's
  // signature text; errors name it the same.
  static constexpr std::string_view JsonName = "OperationHash";
  static constexpr auto JsonFields() { return json::Fields(json::Field("hash", &OperationHash::Hash)); }
};

// The number of elements of a snapshot's stored list; 0 when it is no array.
int64_t blobCountOf(std::string_view blobs_json) {
  auto v = json::Parse(blobs_json);
  if (!v || !v->IsArray()) return 0;
  return static_cast<int64_t>(v->Elements().size());
}

}  // namespace

// --- Store methods ----------------------------------------------------------------

namespace {

int64_t retentionCount(Store& store) {
  // A count below one cannot mean "no history"; it is read as unset.
  const int64_t keep = store.RetentionRevisions();
  return keep < 1 ? 1000 : keep;
}

}  // namespace

Result<std::vector<Revision>> Store::retainedRevisions(const base::Context& ctx, std::string_view room_id) {
  const int64_t keep = retentionCount(*this);
  auto all = ZAR_TRY(ListRevisions(ctx, room_id, 0));
  if (static_cast<int64_t>(all.size()) > keep) all.erase(all.begin(), all.end() - keep);
  return all;
}

namespace {

// The hashes in a room's current manifest, from its stored row: the entries text, of
// revision stored, and the room's revision. Only the hash of each stored entry is read,
// unless the copy is behind the room and the revisions since must be applied to it.
template <class Add>
zar::Status addManifestHashes(sql::Conn& conn, std::string_view room_id, std::string_view text, int64_t revision,
                              int64_t stored, Add&& add) {
  if (stored < revision) {
    std::vector<ManifestEntry> entries;
    if (!text.empty()) ZAR_CHECK(json::Decode(text, entries));
    auto shared = std::make_shared<const std::vector<ManifestEntry>>(std::move(entries));
    for (const auto& e : ZAR_TRY(replayManifestTx(conn, room_id, std::move(shared), stored, revision))) add(e.Hash);
    return {};
  }
  std::vector<OperationHash> hashes;
  if (!text.empty()) ZAR_CHECK(json::Decode(text, hashes));
  for (const auto& e : hashes) add(e.Hash);
  return {};
}

// The row of room_manifest that addManifestHashes reads, from column 1 on.
constexpr std::string_view kManifestColumns = "entries_json, revision, coalesce(entries_revision, revision)";

// The bare hashes of the room's current manifest and of the operations of its last
// `keep` revisions, each given to add as a view. Only the hash of each entry and
// operation is read; the rest of every record is skipped unread.
template <class Add>
zar::Status addRoomReferencedBlobs(const base::Context& ctx, sql::Conn& conn, std::string_view room_id, int64_t keep,
                                   Add&& add) {
  auto addHash = [&add](std::string_view hash) {
    if (std::string_view h = normalizedHashView(hash); !h.empty()) add(h);
  };
  ZAR_CHECK(ctx.Err());
  std::vector<OperationHash> hashes;
  {
    auto st = ZAR_TRY(conn.Prepare("SELECT " + std::string(kManifestColumns) + " FROM room_manifest WHERE room_id = ?"));
    ZAR_CHECK(st.Bind(1, room_id));
    if (!ZAR_TRY(st.Step())) return Fail(Errorf("hub: room %q not found", room_id));
    ZAR_CHECK(addManifestHashes(conn, room_id, st.TextView(0), st.Int64(1), st.Int64(2), addHash));
  }
  ZAR_CHECK(ctx.Err());
  auto st = ZAR_TRY(conn.Prepare(
      "SELECT c.ops_json FROM revisions r JOIN changesets c ON c.id = r.changeset_id "
      "WHERE r.room_id = ? ORDER BY r.revision DESC LIMIT ?"));
  ZAR_CHECK(st.BindAll(room_id, keep));
  while (ZAR_TRY(st.Step())) {
    std::string_view text = st.TextView(0);
    if (text.empty()) continue;
    hashes.clear();
    ZAR_CHECK(json::Decode(text, hashes));
    for (const auto& op : hashes) addHash(op.Hash);
  }
  return {};
}

// The value of each lowercase hex digit, -1 for every other byte.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = static_cast<int8_t>(10 + c);
  return t;
}();

}  // namespace

bool ReferencedBlobs::keyOf(std::string_view hash, Key& key) {
  if (hash.size() != 64) return false;
  for (size_t word = 0; word < 4; ++word) {
    uint64_t v = 0;
    for (size_t i = 0; i < 16; ++i) {
      const int d = kHexValue[static_cast<unsigned char>(hash[word * 16 + i])];
      if (d < 0) return false;
      v = (v << 4) | static_cast<uint64_t>(d);
    }
    key[word] = v;
  }
  return true;
}

void ReferencedBlobs::Add(std::string_view hash) {
  Key key;
  if (keyOf(hash, key)) {
    keys_.push_back(key);
  } else if (!others_.contains(hash)) {
    others_.emplace(hash);
  }
}

void ReferencedBlobs::Merge(ReferencedBlobs&& other) {
  keys_.insert(keys_.end(), other.keys_.begin(), other.keys_.end());
  others_.merge(other.others_);
}

void ReferencedBlobs::Seal() {
  std::sort(keys_.begin(), keys_.end());
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
}

bool ReferencedBlobs::Contains(std::string_view hash) const {
  Key key;
  if (keyOf(hash, key)) return std::binary_search(keys_.begin(), keys_.end(), key);
  return others_.contains(hash);
}

Result<std::set<std::string>> Store::collectRoomReferencedBlobs(const base::Context& ctx, std::string_view room_id) {
  std::set<std::string> out;
  auto conn = ZAR_TRY(db_->Read());
  ZAR_CHECK(addRoomReferencedBlobs(ctx, *conn, room_id, retentionCount(*this),
                                   [&out](std::string_view h) { out.emplace(h); }));
  return out;
}

Result<std::set<std::string>> Store::protectedSnapshotBlobs(const base::Context& ctx) {
  ZAR_CHECK(ctx.Err());
  auto conn = ZAR_TRY(db_->Read());
  auto st = ZAR_TRY(conn->Prepare("SELECT id, blobs_json FROM protected_snapshots"));
  std::set<std::string> out;
  while (ZAR_TRY(st.Step())) {
    std::vector<std::string> hashes;
    if (auto d = json::Decode(st.TextView(1), hashes); !d) {
      return Fail(Errorf("hub: snapshot %q: blobs_json: %w", st.Text(0), d.error()));
    }
    for (const auto& h : hashes) {
      std::string n = normalizeHash(h);
      if (!n.empty()) out.insert(std::move(n));
    }
  }
  return out;
}

namespace {

// Hashes texts and the views of them alike, so a map keyed by text is asked with a view.
struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

Result<ReferencedBlobs> Store::collectAllReferencedBlobs(const base::Context& ctx) {
  ZAR_CHECK(ctx.Err());
  const int64_t keep = retentionCount(*this);
  // Each room's kept window, by the number of its oldest kept revision, and what went
  // wrong in it first. The history of every room is then read in one pass in the order
  // the changesets are stored, which costs a fraction of reading it room by room
  // through the revision index; the answer is the same, the error of the first failing
  // room in id order included.
  struct RoomPass {
    int64_t from = 0;
    bool manifest = false;
    zar::Status problem;
  };
  std::map<std::string, RoomPass, std::less<>> rooms;
  ReferencedBlobs out;
  auto addHash = [&out](std::string_view hash) {
    if (std::string_view h = normalizedHashView(hash); !h.empty()) out.Add(h);
  };
  auto conn = ZAR_TRY(db_->Read());
  // The whole history is read once, page after page: mapped, its pages cost no read
  // call each. Only offline collection reads this way, beside no writer.
  ZAR_CHECK(conn->Exec("PRAGMA mmap_size = 1073741824"));
  {
    auto st = ZAR_TRY(conn->Prepare("SELECT id FROM rooms ORDER BY id"));
    while (ZAR_TRY(st.Step())) rooms.emplace(st.Text(0), RoomPass{});
  }
  {
    // Numbers that span no more than the window hold no more revisions than it.
    auto span = ZAR_TRY(conn->Prepare("SELECT (SELECT min(revision) FROM revisions WHERE room_id = ?1), "
                                      "(SELECT max(revision) FROM revisions WHERE room_id = ?1)"));
    auto first = ZAR_TRY(
        conn->Prepare("SELECT revision FROM revisions WHERE room_id = ? ORDER BY revision DESC LIMIT 1 OFFSET ?"));
    for (auto& [id, room] : rooms) {
      span.Reset();
      ZAR_CHECK(span.Bind(1, id));
      const bool wide = ZAR_TRY(span.Step()) && !span.IsNull(0) && span.Int64(1) - span.Int64(0) >= keep;
      span.Reset();
      if (!wide) continue;
      first.Reset();
      ZAR_CHECK(first.BindAll(id, keep - 1));
      if (ZAR_TRY(first.Step())) room.from = first.Int64(0);
      first.Reset();
    }
  }
  {
    // About one hash per stored changeset, read from the end of the table alone.
    auto st = ZAR_TRY(conn->Prepare("SELECT max(rowid) FROM changesets"));
    if (ZAR_TRY(st.Step()) && !st.IsNull(0)) out.Reserve(static_cast<size_t>(std::max<int64_t>(st.Int64(0), 0)));
  }
  ZAR_CHECK(ctx.Err());
  std::vector<OperationHash> hashes;
  {
    auto st = ZAR_TRY(conn->Prepare("SELECT room_id, " + std::string(kManifestColumns) + " FROM room_manifest"));
    while (ZAR_TRY(st.Step())) {
      auto room = rooms.find(st.TextView(0));
      if (room == rooms.end()) continue;
      room->second.manifest = true;
      if (auto added = addManifestHashes(*conn, room->first, st.TextView(1), st.Int64(2), st.Int64(3), addHash);
          !added) {
        room->second.problem = added;
      }
    }
  }
  for (auto& [id, room] : rooms) {
    if (!room.manifest) room.problem = Fail(Errorf("hub: room %q not found", id));
  }
  ZAR_CHECK(ctx.Err());
  {
    // The revisions and the changesets are read side by side, each in stored order,
    // which is the same order as long as every changeset was written with its revision;
    // a changeset then finds its revision as the current row of the other pass. Once the
    // orders part, the revisions left are looked up by changeset id. Either costs a
    // fraction of looking each changeset's revision up through the index.
    auto revs = ZAR_TRY(conn->Prepare("SELECT room_id, revision, changeset_id FROM revisions ORDER BY rowid"));
    auto room = rooms.end();
    // The room the current revision row counts for: null outside its room's window.
    auto keptRoom = [&]() -> RoomPass* {
      // A room's revisions mostly follow each other.
      if (room == rooms.end() || room->first != revs.TextView(0)) room = rooms.find(revs.TextView(0));
      if (room == rooms.end() || revs.Int64(1) < room->second.from) return nullptr;
      return &room->second;
    };
    bool rev_row = ZAR_TRY(revs.Step());
    std::optional<std::unordered_map<std::string, RoomPass*, ViewHash, std::equal_to<>>> parted;
    auto st = ZAR_TRY(conn->Prepare("SELECT id, ops_json FROM changesets ORDER BY rowid"));
    while (ZAR_TRY(st.Step())) {
      RoomPass* owner = nullptr;
      if (!parted && rev_row && revs.TextView(2) == st.TextView(0)) {
        owner = keptRoom();
        rev_row = ZAR_TRY(revs.Step());
      } else {
        if (!parted) {
          parted.emplace();
          for (; rev_row; rev_row = ZAR_TRY(revs.Step())) parted->try_emplace(revs.Text(2), keptRoom());
        }
        if (auto found = parted->find(st.TextView(0)); found != parted->end()) owner = found->second;
      }
      if (owner == nullptr) continue;
      std::string_view text = st.TextView(1);
      if (text.empty()) continue;
      hashes.clear();
      if (auto d = json::Decode(text, hashes); !d) {
        if (owner->problem) owner->problem = d;
        continue;
      }
      for (const auto& op : hashes) addHash(op.Hash);
    }
  }
  for (const auto& [id, room] : rooms) ZAR_CHECK(room.problem);
  for (const auto& h : ZAR_TRY(protectedSnapshotBlobs(ctx))) out.Add(h);
  out.Seal();
  return out;
}

namespace {

// A blob file old enough for collection.
struct GCCandidate {
  std::string path;
  int64_t size;
};

// How many threads list the blob folders.
constexpr size_t kBlobListers = 2;

// The files one folder below root (the blob store's layout, as walkBlobFiles has it)
// that are no partial upload and were modified at or before cutoff_ns, folder by
// folder in listing order. The folders are shared out among a few threads, and each
// file is looked up relative to its open folder rather than by its whole path; the
// first error in listing order is the answer.
Result<std::vector<GCCandidate>> oldBlobFiles(const std::string& root, int64_t cutoff_ns) {
  struct stat top {};
  if (::lstat(root.c_str(), &top) != 0 && errno == ENOENT) return std::vector<GCCandidate>{};
  std::vector<std::string> folders;
  for (const auto& dir : ZAR_TRY(base::ReadDir(root))) {
    if (dir.IsDir()) folders.push_back(root + "/" + dir.name);
  }
  std::vector<std::vector<GCCandidate>> found(folders.size());
  std::vector<zar::Status> listed(folders.size());
  std::atomic<size_t> next{0};
  auto list = [&] {
    for (size_t i = next++; i < folders.size(); i = next++) {
      listed[i] = [&]() -> zar::Status {
        const std::string& sub = folders[i];
        auto entries = ZAR_TRY(base::ReadDir(sub));
        const int fd = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return Fail(base::OsErr("open", sub, errno));
        zar::Status st;
        for (const auto& entry : entries) {
          if (entry.IsDir()) continue;
          struct stat info {};
          if (::fstatat(fd, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            st = Fail(base::OsErr("lstat", sub + "/" + entry.name, errno));
            break;
          }
          const base::FileInfo fi = base::InfoOf(info);
          // An entry whose kind the listing could not tell is a folder after all.
          if (fi.IsDir() || base::HasSuffix(entry.name, ".partial") || fi.mtime_ns > cutoff_ns) continue;
          found[i].push_back(GCCandidate{sub + "/" + entry.name, fi.size});
        }
        ::close(fd);
        return st;
      }();
    }
  };
  {
    std::vector<std::jthread> threads;
    for (size_t t = 1; t < kBlobListers; ++t) threads.emplace_back(list);
    list();
  }
  std::vector<GCCandidate> out;
  for (size_t i = 0; i < folders.size(); ++i) {
    ZAR_CHECK(listed[i]);
    std::move(found[i].begin(), found[i].end(), std::back_inserter(out));
  }
  return out;
}

}  // namespace

Result<Store::GCResult> Store::runGC(const base::Context& ctx, bool dry_run, std::ostream& out) {
  const int64_t cutoff_ns = (now() - RetentionDays() * 86400) * int64_t{1000000000};
  // The blob files are listed while the database is read: neither waits for the other.
  // What goes is decided once both are complete.
  std::vector<GCCandidate> old_files;
  zar::Status walked;
  {
    std::jthread walker([&] {
      auto listed = oldBlobFiles(data_ + "/blobs", cutoff_ns);
      if (listed) {
        old_files = std::move(*listed);
      } else {
        walked = Fail(listed.error());
      }
    });
    auto referenced = collectAllReferencedBlobs(ctx);
    walker.join();
    if (!referenced) return Fail(referenced.error());
    ZAR_CHECK(walked);
    std::erase_if(old_files, [&](const GCCandidate& c) { return referenced->Contains(base::Base(c.path)); });
  }
  GCResult r;
  for (const GCCandidate& c : old_files) {
    if (!dry_run && ::unlink(c.path.c_str()) != 0) {
      if (errno == ENOENT) continue;
      return Fail(base::OsErr("remove", c.path, errno));
    }
    ++r.DeletedBlobs;
    r.DeletedBytes += c.size;
  }
  if (dry_run) {
    out << "hub: gc dry-run would delete " << r.DeletedBlobs << " blobs (" << r.DeletedBytes << " bytes)\n";
  } else {
    out << "hub: gc deleted " << r.DeletedBlobs << " blobs (" << r.DeletedBytes << " bytes)\n";
  }
  ZAR_CHECK(RecordAudit("gc", {{"deletedBlobs", std::to_string(r.DeletedBlobs)},
                               {"deletedBytes", std::to_string(r.DeletedBytes)},
                               {"dryRun", dry_run ? "true" : "false"}}));
  return r;
}

Result<ProtectedSnapshot> Store::createSnapshot(const base::Context& ctx, std::string_view room_id,
                                                std::string_view name) {
  const std::string room = trimmed(room_id);
  if (room.empty()) return Fail("hub: room id is required");
  const RoomInfo info = ZAR_TRY(GetRoom(ctx, room));
  const auto blobs = ZAR_TRY(collectRoomReferencedBlobs(ctx, room));
  const std::vector<std::string> list(blobs.begin(), blobs.end());
  const std::string blobs_json = list.empty() ? std::string("[]") : ZAR_TRY(json::Encode(list));
  ProtectedSnapshot snap;
  snap.ID = ZAR_TRY(randomID());
  snap.Room = room;
  snap.Name = trimmed(name);
  snap.Revision = info.Revision;
  snap.CreatedAt = now();
  snap.BlobCount = static_cast<int64_t>(list.size());
  ZAR_CHECK(ctx.Err());
  auto conn = ZAR_TRY(writeLease());
  ZAR_CHECK(conn->Run(
      "INSERT INTO protected_snapshots(id, room_id, name, revision, created_at, blobs_json) VALUES(?, ?, ?, ?, ?, ?)",
      snap.ID, snap.Room, snap.Name, snap.Revision, snap.CreatedAt, blobs_json));
  return snap;
}

Result<std::vector<ProtectedSnapshot>> Store::listSnapshots(const base::Context& ctx, std::string_view room_id) {
  ZAR_CHECK(ctx.Err());
  const std::string room = trimmed(room_id);
  auto conn = ZAR_TRY(db_->Read());
  // rowid breaks ties of one second, so the later of two snapshots still lists first.
  auto st = ZAR_TRY(conn->Prepare(
      "SELECT id, room_id, name, revision, created_at, blobs_json FROM protected_snapshots "
      "WHERE ? = '' OR room_id = ? ORDER BY created_at DESC, rowid DESC"));
  ZAR_CHECK(st.BindAll(room, room));
  std::vector<ProtectedSnapshot> out;
  while (ZAR_TRY(st.Step())) {
    ProtectedSnapshot s;
    s.ID = st.Text(0);
    s.Room = st.Text(1);
    s.Name = st.Text(2);
    s.Revision = st.Int64(3);
    s.CreatedAt = st.Int64(4);
    s.BlobCount = blobCountOf(st.TextView(5));
    out.push_back(std::move(s));
  }
  return out;
}

zar::Status Store::removeSnapshot(const base::Context& ctx, std::string_view id) {
  const std::string sid = trimmed(id);
  if (sid.empty()) return Fail("hub: snapshot id is required");
  ZAR_CHECK(ctx.Err());
  auto conn = ZAR_TRY(writeLease());
  ZAR_CHECK(conn->Run("DELETE FROM protected_snapshots WHERE id = ?", sid));
  if (conn->Changes() == 0) return Fail(Errorf("hub: snapshot %q not found", sid));
  return {};
}

zar::Status Store::backupDatabase(const std::string& dest) {
  auto conn = ZAR_TRY(db_->Read());
  return sql::BackupInto(*conn, dest);
}

// --- Operations -------------------------------------------------------------------

zar::Status Backup(std::string_view data_dir, std::string_view output, std::ostream* out_) {
  ZAR_CHECK(RequireStopped(data_dir));
  std::ostream& out = orDiscard(out_);
  const std::string dir = trimmed(data_dir);
  const std::string path = trimmed(output);
  if (path.empty()) return Fail("hub: backup output path is required");
  out << "hub: backing up\u2026\n";
  auto store = ZAR_TRY(openFor(dir));
  // The archive holds the whole database, live invitation tokens included.
  auto archive = ZAR_TRY(ArchiveOut::Create(path, 0600));
  (void)::fchmod(archive->fd, 0600);
  if (auto st = addDatabase(*store.store, *archive->tar); !st) {
    return Fail(Errorf("hub: backup database: %w", st.error()));
  }
  if (auto st = addBlobTree(store->DataDir(), *archive->tar); !st) {
    return Fail(Errorf("hub: backup blobs: %w", st.error()));
  }
  ZAR_CHECK(archive->Finish());
  ZAR_CHECK(store->RecordAudit("backup", {{"archive", path}}));
  out << "hub: backup complete\n";
  return {};
}

zar::Status Restore(std::string_view data_dir, std::string_view archive_path, std::ostream* out_) {
  ZAR_CHECK(RequireStopped(data_dir));
  std::ostream& out = orDiscard(out_);
  const std::string dir = trimmed(data_dir);
  const std::string path = trimmed(archive_path);
  if (path.empty()) return Fail("hub: restore archive path is required");
  ZAR_CHECK(PrepareDataDir(dir));
  out << "hub: restoring\u2026\n";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("hub: cannot open archive %s: %w", path, base::OsErr("open", path, errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto opened = base::TarGzReader::Open(fd);
  if (!opened) return Fail(Errorf("hub: corrupt archive %s: %w", path, opened.error()));
  base::TarGzReader& tar = **opened;
  const std::string root = base::Clean(dir);
  const std::string database = root + "/hub.sqlite";
  for (;;) {
    auto next = tar.Next();
    if (!next) return Fail(Errorf("hub: corrupt archive %s: %w", path, next.error()));
    if (!*next) break;
    const base::TarHeader& h = **next;
    std::string_view name = h.Name;
    while (name.starts_with('/')) name.remove_prefix(1);
    const std::string target = base::Clean(root + "/" + std::string(name));
    if (target != root && !target.starts_with(root == "/" ? root : root + "/")) {
      return Fail(Errorf("hub: corrupt archive: invalid path %q", h.Name));
    }
    if (h.Typeflag == '0') {
      if (target == database) {
        // A log left beside the old database by an unclean stop would be replayed
        // into the restored one and damage it.
        for (const char* ext : {"-wal", "-shm"}) {
          const std::string side = database + ext;
          if (::unlink(side.c_str()) != 0 && errno != ENOENT) return Fail(base::OsErr("remove", side, errno));
        }
      }
      ZAR_CHECK(restoreFile(tar, target, h.Mode));
    } else if (h.Typeflag == '5') {
      ZAR_CHECK(base::MkdirAll(target, 0755));
    } else {
      return Fail(Errorf("hub: corrupt archive: unsupported entry %q", h.Name));
    }
  }
  auto store = ZAR_TRY(openFor(dir));
  ZAR_CHECK(store->RecordAudit("restore", {{"archive", path}}));
  out << "hub: restore complete\n";
  return {};
}

zar::Status ExportRoom(std::string_view data_dir, std::string_view room_id, std::string_view output,
                       std::ostream* out_) {
  ZAR_CHECK(RequireStopped(data_dir));
  std::ostream& out = orDiscard(out_);
  const std::string dir = trimmed(data_dir);
  const std::string room = trimmed(room_id);
  const std::string path = trimmed(output);
  if (room.empty()) return Fail("hub: room id is required");
  if (path.empty()) return Fail("hub: export output path is required");
  out << "hub: exporting room\u2026\n";
  auto store = ZAR_TRY(openFor(dir));
  const auto ctx = base::Context::Background();
  RoomExport doc;
  doc.Room = ZAR_TRY(store->GetRoom(ctx, room));
  doc.Manifest = ZAR_TRY(store->GetManifest(ctx, room));
  const auto blobs = ZAR_TRY(store->collectRoomReferencedBlobs(ctx, room));
  doc.Revisions = ZAR_TRY(store->retainedRevisions(ctx, room));
  doc.ExportedAt = unixNow();
  const std::string text = ZAR_TRY(json::Indent(ZAR_TRY(json::Encode(doc))));

  auto archive = ZAR_TRY(ArchiveOut::Create(path, 0666));
  ZAR_CHECK(addBytesToTar(*archive->tar, text, "room.json"));
  for (const std::string& hash : blobs) {
    // A stored reference that is no blob name names no file of the blob store.
    auto valid = validBlobHash(hash);
    if (!valid) continue;
    ZAR_CHECK(addFileToTar(*archive->tar, store->blobPath(*valid), "blobs/" + valid->substr(0, 2) + "/" + *valid));
  }
  ZAR_CHECK(archive->Finish());
  ZAR_CHECK(store->RecordAudit("export", {{"room", room}, {"archive", path}}));
  out << "hub: export complete\n";
  return {};
}

Result<GCRun> RunGC(std::string_view data_dir, bool dry_run, std::ostream* out) {
  ZAR_CHECK(RequireStopped(data_dir));
  auto store = ZAR_TRY(openFor(data_dir));
  auto r = ZAR_TRY(store->runGC(base::Context::Background(), dry_run, orDiscard(out)));
  return GCRun{r.DeletedBlobs, r.DeletedBytes, dry_run};
}

Result<ProtectedSnapshot> CreateSnapshot(std::string_view data_dir, std::string_view room_id, std::string_view name) {
  ZAR_CHECK(RequireStopped(data_dir));
  auto store = ZAR_TRY(openFor(data_dir));
  return store->createSnapshot(base::Context::Background(), room_id, name);
}

Result<std::vector<ProtectedSnapshot>> ListSnapshots(std::string_view data_dir, std::string_view room_id) {
  auto store = ZAR_TRY(openFor(data_dir));
  return store->listSnapshots(base::Context::Background(), room_id);
}

zar::Status RemoveSnapshot(std::string_view data_dir, std::string_view id) {
  ZAR_CHECK(RequireStopped(data_dir));
  auto store = ZAR_TRY(openFor(data_dir));
  return store->removeSnapshot(base::Context::Background(), id);
}

}  // namespace zar::hub
