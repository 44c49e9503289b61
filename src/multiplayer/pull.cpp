#include "multiplayer/pull.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <utility>

#include "applog/log.h"
#include "base/fd.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "config/bindings.h"
#include "config/multiplayerfiles.h"
#include "files/docs/note.h"
#include "files/scan/scanner.h"
#include "hub/rebase.h"
#include "multiplayer/faults.h"
#include "multiplayer/live_state.h"
#include "multiplayer/transfer.h"

namespace zar::multiplayer {

namespace {

constexpr int kConflictCandidates = 1000;

bool isFileOp(std::string_view op) { return op == "create" || op == "update" || op == "delete" || op == "rename"; }

// Hashes compare in either wire form; an empty hash is an absent file and equals nothing.
bool sameHash(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && withoutHashPrefix(a) == withoutHashPrefix(b);
}

std::string echoKey(std::string_view volume, std::string_view path) {
  std::string key(volume);
  key.push_back('\0');
  key.append(path);
  return key;
}

// The n-th conflict candidate: "-n" before the extension of the first name, the
// extension starting at the last '.' after the last separator.
std::string conflictCandidate(const std::string& first, int n) {
  if (n <= 1) return first;
  const size_t sep = first.find_last_of("/\\");
  const size_t dot = first.rfind('.');
  const std::string suffix = "-" + std::to_string(n);
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return first + suffix;
  return first.substr(0, dot) + suffix + first.substr(dot);
}

// Hands what a pull wrote of ops to the inbound writer once, when told it is done or on
// the way out of a failure, so every claim is given back and every file that arrived
// is indexed.
class inboundRelease {
 public:
  inboundRelease(InboundWriter* writer, const base::Context& ctx, const Binding& binding, std::vector<Operation> ops)
      : writer_(writer), ctx_(ctx), binding_(binding), ops_(std::move(ops)) {}
  inboundRelease(const inboundRelease&) = delete;
  inboundRelease& operator=(const inboundRelease&) = delete;
  ~inboundRelease() { done(); }
  void done() {
    if (writer_ && !ops_.empty()) writer_->Written(ctx_, binding_, ops_);
    writer_ = nullptr;
  }

 private:
  InboundWriter* writer_;
  const base::Context& ctx_;
  const Binding& binding_;
  std::vector<Operation> ops_;
};

// A complete, flushed copy of the file rel beneath room, as a hidden temporary beside
// it in its open folder dir (display naming that folder); gone again unless placed.
Result<base::PendingFileAt> writeHiddenCopy(const base::Beneath& room, const std::string& rel, int dir,
                                            const std::string& display) {
  base::PendingFileAt out = ZAR_TRY(
      base::PendingFileAt::Create(dir, base::AtomicTempPath(base::Base(rel), base::AtomicTempSuffix()), display, 0600));
  const std::string source = base::Join(room.Path(), rel);
  const base::Fd in(ZAR_TRY(room.OpenFile(rel, O_RDONLY)));
  auto reader = [&](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t got = ::read(in.Get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(base::OsErr("read", source, errno));
    }
  };
  auto writer = [&](std::string_view data) -> Result<size_t> {
    ZAR_CHECK(out.Write(data));
    return data.size();
  };
  auto [copied, st] = copyFileBytes(base::Context::Background(), writer, reader);
  (void)copied;
  ZAR_CHECK(st);
  ZAR_CHECK(out.Sync());
  ZAR_CHECK(out.Close());
  return out;
}

}  // namespace

std::string opRoomPath(std::string_view p) {
  std::string out = base::ToSlash(base::TrimSpace(p));
  if (!out.empty() && out.front() == '/') out.erase(0, 1);
  return out;
}

// ---- echo suppression ----

std::chrono::system_clock::time_point echoSuppress::clockNow() const {
  return now ? now() : std::chrono::system_clock::now();
}

void echoSuppress::Mark(std::string_view volume, const std::vector<std::string>& paths, const PathHashes& hashes,
                        std::chrono::nanoseconds duration) {
  if (paths.empty()) return;
  const auto until = clockNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  std::lock_guard lock(mu);
  for (const std::string& p : paths) {
    auto it = hashes.find(p);
    entries[echoKey(volume, p)] = echoEntry{it == hashes.end() ? std::string() : it->second, until};
  }
}

bool echoSuppress::Skip(std::string_view volume, std::string_view path, std::string_view hash) {
  const auto t = clockNow();
  std::lock_guard lock(mu);
  std::erase_if(entries, [&](const auto& kv) { return kv.second.until < t; });
  auto it = entries.find(echoKey(volume, path));
  if (it == entries.end()) return false;
  if (it->second.hash.empty() || hash.empty()) return it->second.hash.empty() && hash.empty();
  return withoutHashPrefix(it->second.hash) == withoutHashPrefix(hash);
}

// ---- sync state ----

PathHashes syncState::snapshot() {
  std::lock_guard lock(mu);
  return paths;
}

void syncState::apply(const std::vector<Operation>& ops) {
  std::lock_guard lock(mu);
  applyState(paths, ops);
}

void syncState::restore(const PathHashes& prior, const std::vector<Operation>& ops) {
  std::lock_guard lock(mu);
  for (const Operation& op : ops) {
    for (const std::string* key : {&op.Path, &op.From}) {
      if (key->empty()) continue;
      if (auto it = prior.find(*key); it != prior.end()) {
        paths[*key] = it->second;
      } else {
        paths.erase(*key);
      }
    }
  }
}

void syncState::replace(PathHashes p) {
  std::lock_guard lock(mu);
  paths = std::move(p);
}

bool syncState::writeAllowed() {
  std::lock_guard lock(mu);
  return role == hub::RoleOwner || role == hub::RoleEditor;
}

hub::Role syncState::getRole() {
  std::lock_guard lock(mu);
  return role;
}

void syncState::setRole(hub::Role r) {
  std::lock_guard lock(mu);
  role = std::move(r);
}

void syncState::noteUnsent(std::string path) {
  std::lock_guard lock(mu);
  unsent.insert(std::move(path));
}

void syncState::settleUnsent(const std::vector<std::string>& done) {
  std::lock_guard lock(mu);
  for (const std::string& p : done) unsent.erase(p);
}

bool syncState::isUnsent(std::string_view path) {
  std::lock_guard lock(mu);
  if (unsent.empty()) return false;
  for (size_t end = path.find('/'); end != std::string_view::npos; end = path.find('/', end + 1)) {
    if (unsent.contains(std::string(path.substr(0, end)))) return true;
  }
  return unsent.contains(std::string(path));
}

// ---- sync manager ----

SyncManager::SyncManager(Engine engine) : eng(std::move(engine)) {
  if (auto cfg = eng.Config()) lastScan_ = (*cfg)->Scan;
}

int64_t SyncManager::unixNow() const {
  const auto t = now ? now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::optional<config::MultiplayerBinding> SyncManager::bindingRow(std::string_view volume) {
  auto cfg = config::Load(root());
  if (!cfg) return std::nullopt;
  for (const config::MultiplayerBinding& row : cfg->Multiplayer.Bindings) {
    if (row.Volume == volume) return row;
  }
  return std::nullopt;
}

Result<std::optional<Binding>> SyncManager::activeBinding(std::string_view volume) {
  std::lock_guard lock(engMu_);
  return eng.ActiveBinding(volume);
}

void SyncManager::logError(std::string_view event, std::initializer_list<std::string_view> kv) {
  std::shared_ptr<applog::Logger> log;
  {
    std::lock_guard lock(logMu_);
    if (!Log) {
      if (auto opened = applog::Open(base::Join(root(), ".zevarizov"))) Log = *opened;
    }
    log = Log;
  }
  applog::Event(log.get(), "error", event, kv);
}

namespace {

// The room folder host, opened once for the writes of one operation.
Result<base::Beneath> openRoom(const std::string& host) {
  return base::Beneath::Open(ZAR_TRY(base::Abs(base::Clean(host))));
}

}  // namespace

Status applicableHere(const std::string& host, const Operation& op) {
  ZAR_CHECK(ValidateChangesetPaths({op}));
  if (!base::TrimSpace(op.Path).empty()) ZAR_CHECK(confinedRoomPath(host, op.Path));
  if (!base::TrimSpace(op.From).empty()) ZAR_CHECK(confinedRoomPath(host, op.From));
  return {};
}

void SyncManager::noteUnshareable(const std::string& volume, const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    {
      std::lock_guard lock(logMu_);
      if (!warned_.insert(volume + std::string(1, '\0') + p).second) continue;
    }
    std::shared_ptr<applog::Logger> log;
    {
      std::lock_guard lock(logMu_);
      if (!Log) {
        if (auto opened = applog::Open(base::Join(root(), ".zevarizov"))) Log = *opened;
      }
      log = Log;
    }
    applog::Event(log.get(), "warn", "multiplayer.unshareable",
                  {"volume", volume, "path", p, "error",
                   "room paths read \"\\\" as a folder separator: rename the file to share it"});
  }
}

void SyncManager::noteSkipped(const std::string& volume, int64_t revision, const Operation& op,
                              const std::string& reason) {
  auto added = config::RecordSkippedOperation(
      root(), volume, config::SkippedOperation{.Revision = revision, .Path = op.Path, .Reason = reason, .At = unixNow()});
  // Logged once, when first met; a list that cannot be written is still said in the log.
  if (added && !*added) return;
  logError("multiplayer.inbound.skipped",
           {"volume", volume, "revision", std::to_string(revision), "path", op.Path, "error", reason});
}

Status SyncManager::pullThrough(const base::Context& ctx, const Client& client, syncState& st,
                                const Binding& binding) {
  auto current = ZAR_TRY(activeBinding(binding.VolumeID));
  if (!current) return {};
  auto room = ZAR_TRY(client.GetRoom(ctx, current->RoomID));
  if (current->Cursor >= room.Revision) return {};
  return pullFrom(ctx, client, st, room.Revision, *current);
}

Status SyncManager::pullFrom(const base::Context& ctx, const Client& client, syncState& st, int64_t wanted,
                             const Binding& binding) {
  std::lock_guard lock(st.pullMu);
  return pullFromLocked(ctx, client, st, wanted, binding);
}

Status SyncManager::pullFromLocked(const base::Context& ctx, const Client& client, syncState& st, int64_t wanted,
                                   const Binding& binding) {
  auto found = ZAR_TRY(activeBinding(binding.VolumeID));
  if (!found) return {};
  const Binding b = *found;
  const int64_t from = b.Cursor;
  if (from >= wanted) return {};

  auto listed = ZAR_TRY(client.ListRevisions(ctx, b.RoomID, from));
  std::vector<hub::Revision> selected;
  for (hub::Revision& rev : listed) {
    if (rev.Number <= from) continue;
    if (rev.Number > wanted) break;
    selected.push_back(std::move(rev));
  }
  if (selected.empty()) return {};

  std::optional<Identity> identity;
  {
    std::lock_guard lock(engMu_);
    if (auto id = eng.LoadIdentity()) identity = std::move(*id);
  }
  const authorResolver resolver =
      authorResolverFromHub(ctx, &client, b.RoomID, identity ? &*identity : nullptr);
  // A copy of a local edit is named by this device's person, as the hub names the copies
  // it makes: the others see whose version it is, and two devices' copies of one file
  // on one day never share a name.
  const std::string copyAuthor = identity ? identity->PersonPublic : std::string("local");
  const std::string project = root();
  const int64_t total = static_cast<int64_t>(selected.size());
  setLiveSyncPhase(project, b.VolumeID, "inbound", SyncProgress{0, total});
  auto failed = [&](Error err) -> Status {
    setLiveSyncPhase(project, b.VolumeID, "idle", std::nullopt);
    return Fail(std::move(err));
  };

  const std::shared_ptr<InboundWriter> writer = inbound();
  std::vector<std::string> affected;
  std::set<std::string> seen;
  int64_t cursor = from;
  int64_t done = 0;
  for (const hub::Revision& rev : selected) {
    // An operation this folder cannot take (a path the room rules refuse, or one a
    // local link would lead out) is passed over before any conflict copy is made: it
    // touches neither the folder nor the baseline, and the rest of the room still
    // arrives. Refusing the whole revision would stall this member for good.
    std::vector<Operation> ops;
    for (const Operation& op : rev.Changeset.Operations) {
      if (auto usable = applicableHere(b.HostPath, op); !usable) {
        noteSkipped(b.VolumeID, rev.Number, op, usable.error().Message());
        continue;
      }
      // The project may refuse a path for now (an external editor holds it, its volume
      // went offline): the operation is passed over as one this folder cannot take.
      if (writer) {
        if (auto claimed = writer->Claim(b, op); !claimed) {
          noteSkipped(b.VolumeID, rev.Number, op, claimed.error().Message());
          continue;
        }
      }
      ops.push_back(op);
    }
    inboundRelease release{writer.get(), ctx, b, ops};
    const std::vector<std::string> paths = AffectedPaths(ops);
    for (const std::string& p : paths) {
      if (seen.insert(p).second) affected.push_back(p);
    }
    const PathHashes before = st.snapshot();
    suppress.Mark(b.VolumeID, paths, expectedHashes(before, ops), kEchoWindow);
    std::vector<Operation> incoming;
    for (const Operation& op : ops) {
      auto it = before.find(op.Path);
      if (it == before.end()) it = before.find(opRoomPath(op.Path));
      const std::string baseline_hash = it == before.end() ? std::string() : it->second;
      // The folder was already known to hold this content (most often this device's
      // own changeset coming back): whatever differs on disk is a newer local edit
      // still to be sent, and writing the older content over it would revert it.
      if ((op.Op == "create" || op.Op == "update") && sameHash(baseline_hash, op.Hash)) continue;
      if (auto kept = preserveLocalEdit(b.HostPath, baseline_hash, op, unixNow(), copyAuthor); !kept) {
        return failed(kept.error());
      }
      incoming.push_back(op);
    }
    if (auto applied = ApplyChangeset(ctx, client, b.HostPath, incoming); !applied) {
      return failed(applied.error());
    }
    release.done();
    if (auto live = LookupLiveManager(project, b.VolumeID)) {
      for (const std::string& p : paths) {
        if (!files::IsNote(p)) continue;
        auto rec = live->ReconcileFromDisk(ctx, p);
        if (!rec && !ctx.Err()) {
          std::fprintf(stderr, "multiplayer: livedoc reconcile on %s: %s\n", p.c_str(), rec.error().Message().c_str());
        }
      }
    }
    st.apply(ops);
    cursor = rev.Number;
    prependLiveActivity(project, b.VolumeID, activityFromRevision(resolver, unixNow(), rev));
    setLiveSyncPhase(project, b.VolumeID, "inbound", SyncProgress{++done, total});
  }

  if (cursor != from) {
    if (auto wrote = config::UpdateMultiplayerCursor(project, b.VolumeID, cursor); !wrote) {
      return failed(wrote.error());
    }
    ZAR_CHECK(syncFault("cursor-written"));
    touchLiveSync(project, b.VolumeID);
  }
  setLiveSyncPhase(project, b.VolumeID, "idle", std::nullopt);
  ZAR_CHECK(hydrateFromManifest(ctx, client, st, affected, b));
  return config::SaveMultiplayerBaseline(project, b.VolumeID, cursor, st.snapshot());
}

Status SyncManager::hydrateFromManifest(const base::Context& ctx, const Client& client, syncState& st,
                                        const std::vector<std::string>& touched, const Binding& binding) {
  const std::set<std::string> skip(touched.begin(), touched.end());
  const std::shared_ptr<InboundWriter> writer = inbound();
  auto manifest = ZAR_TRY(client.GetManifest(ctx, binding.RoomID));
  const PathHashes baseline = st.snapshot();
  std::vector<Operation> fetches;
  for (const hub::ManifestEntry& entry : manifest.Entries) {
    if (base::TrimSpace(entry.Path).empty() || base::TrimSpace(entry.Hash).empty()) continue;
    // A path this folder cannot hold was passed over when its revision came.
    auto normal = normalizeRoomPath(entry.Path);
    if (!normal) continue;
    const std::string p = std::move(*normal);
    if (skip.contains(p)) continue;
    auto known = baseline.find(p);
    if (known == baseline.end() || !sameHash(known->second, entry.Hash)) continue;
    // Gone here because of a delete or rename the watcher has not handed on yet: the
    // file's absence is the newer state, and fetching it back would undo that edit.
    if (st.isUnsent(p)) continue;
    auto confined = confinedRoomPath(binding.HostPath, p);
    if (!confined) continue;
    const std::string host = std::move(*confined);
    auto there = base::Lstat(host);
    if (there) continue;
    if (!there.error().Is(base::ErrNotExist)) return Fail(there.error());
    const Operation fetch{.Op = "create", .Path = p, .Hash = entry.Hash};
    // A path the project refuses now is fetched by a later hydration.
    if (writer && !writer->Claim(binding, fetch)) continue;
    fetches.push_back(fetch);
  }
  if (!fetches.empty()) {
    // Every claim is given back in one hand-over, with what arrived before any failure.
    std::vector<char> arrived(fetches.size(), 0);
    // Each file is placed relative to the room folder, opened once for the batch.
    auto room = openRoom(binding.HostPath);
    Status fetched = room ? Status{} : Status(Fail(room.error()));
    if (room) {
      const Client batch = fetches.size() > 1 ? client.KeepingConnections() : client;
      Placements later;
      fetched = forEachTransfer(ctx, fetches.size(), [&](const base::Context& c, size_t i) -> Status {
        return batch.DownloadFileAt(c, binding.RoomID, fetches[i].Hash, *room, fetches[i].Path, later,
                                    [&arrived, i] { arrived[i] = 1; });
      });
      // What arrived before a failure is still placed, and handed over below.
      Status placed = later.Place(ctx);
      if (fetched) fetched = std::move(placed);
    }
    std::vector<Operation> placed;
    for (size_t i = 0; i < fetches.size(); ++i) {
      if (arrived[i]) placed.push_back(fetches[i]);
    }
    st.apply(placed);
    if (writer) writer->Written(ctx, binding, fetches);
    ZAR_CHECK(fetched);
    for (size_t i = 0; i < placed.size(); ++i) ZAR_CHECK(syncFault("downloaded"));
  }
  auto current = ZAR_TRY(activeBinding(binding.VolumeID));
  if (!current) return {};
  return config::SaveMultiplayerBaseline(root(), binding.VolumeID, current->Cursor, st.snapshot());
}

// ---- applying a changeset ----

namespace {

// The download of a create or an update, placed without the "downloaded" step, which
// a batch passes once all of its files are in place.
Status placeDownload(const base::Context& ctx, const Client& client, const std::string& host, const Operation& op,
                     Placements& later) {
  const std::string p = ZAR_TRY(normalizeRoomPath(op.Path));
  ZAR_CHECK(confinedRoomPath(host, p));
  const base::Beneath room = ZAR_TRY(openRoom(host));
  return client.DownloadFileAt(ctx, client.RoomID, op.Hash, room, p, later, nullptr);
}

Status applyOp(const base::Context& ctx, const Client& client, const std::string& host, const Operation& op) {
  // The checks name what is refused; the change itself is made relative to the room
  // folder, the kernel keeping every step inside it, so a link planted after the check
  // leads nowhere else.
  if (op.Op == "create" || op.Op == "update") {
    Placements now;
    ZAR_CHECK(placeDownload(ctx, client, host, op, now));
    ZAR_CHECK(now.Place(ctx));
    return syncFault("downloaded");
  }
  if (op.Op == "delete") {
    const std::string p = ZAR_TRY(normalizeRoomPath(op.Path));
    ZAR_CHECK(confinedRoomPath(host, p));
    const base::Beneath room = ZAR_TRY(openRoom(host));
    if (auto st = room.Unlink(p); !st && !st.error().Is(base::ErrNotExist)) return Fail(st.error());
    return {};
  }
  if (op.Op == "rename") {
    if (base::TrimSpace(op.From).empty() || base::TrimSpace(op.Path).empty()) return {};
    const std::string from = ZAR_TRY(normalizeRoomPath(op.From));
    const std::string to = ZAR_TRY(normalizeRoomPath(op.Path));
    const std::string src = ZAR_TRY(confinedRoomPath(host, from));
    const std::string dst = ZAR_TRY(confinedRoomPath(host, to));
    const base::Beneath room = ZAR_TRY(openRoom(host));
    if (const auto [parent, name] = base::Split(to); !parent.empty()) ZAR_CHECK(room.MkdirAll(parent, 0755));
    if (!base::TrimSpace(op.Hash).empty()) {
      // A source edited here keeps its edit; the destination gets the room's content.
      if (auto have = fileHash(base::Context::Background(), src); have && !sameHash(*have, op.Hash)) {
        ZAR_CHECK(client.DownloadFileAt(ctx, client.RoomID, op.Hash, room, to));
        return syncFault("downloaded");
      }
    }
    if (auto st = room.Rename(from, to); !st && !st.error().Is(base::ErrNotExist)) return Fail(st.error());
    return {};
  }
  return {};
}

}  // namespace

Status ApplyChangeset(const base::Context& ctx, const Client& client, const std::string& host,
                      const std::vector<Operation>& ops) {
  ZAR_CHECK(ValidateChangesetPaths(ops));
  // Downloads of different files in a row of creates and updates do not depend on each
  // other, so they go at once; the other operations, and any that touches a path of the
  // row (or a folder of one), keep their order.
  std::optional<Client> batch;
  size_t i = 0;
  while (i < ops.size()) {
    std::set<std::string> paths, folders;
    size_t end = i;
    for (; end < ops.size(); ++end) {
      const Operation& op = ops[end];
      if (op.Op != "create" && op.Op != "update") break;
      auto p = normalizeRoomPath(op.Path);
      if (!p || paths.contains(*p) || folders.contains(*p)) break;
      bool clash = false;
      for (size_t cut = p->rfind('/'); cut != std::string::npos && cut > 0; cut = p->rfind('/', cut - 1)) {
        if (paths.contains(p->substr(0, cut))) clash = true;
        folders.insert(p->substr(0, cut));
      }
      if (clash) break;
      paths.insert(*p);
    }
    if (end - i <= 1) {
      ZAR_CHECK(applyOp(ctx, client, host, ops[i]));
      ++i;
      continue;
    }
    if (!batch) batch = client.KeepingConnections();
    Placements later;
    Status fetched = forEachTransfer(ctx, end - i, [&](const base::Context& c, size_t k) {
      return placeDownload(c, *batch, host, ops[i + k], later);
    });
    // The files that arrived before a failure are placed all the same, as they would
    // have been one by one.
    Status placed = later.Place(ctx);
    ZAR_CHECK(fetched);
    ZAR_CHECK(placed);
    for (; i < end; ++i) ZAR_CHECK(syncFault("downloaded"));
  }
  return {};
}

Status preserveLocalEdit(const std::string& host, std::string_view baseline_hash, const Operation& op, int64_t now,
                         std::string_view author) {
  if (!isFileOp(op.Op)) return {};
  const std::string target = ZAR_TRY(confinedRoomPath(host, op.Path));
  // Never cancelled: a copy half made because the pull was stopped would be worse
  // than none.
  auto local = fileHash(base::Context::Background(), target);
  if (!local) {
    if (local.error().Is(base::ErrNotExist)) return {};
    return Fail(local.error());
  }
  if (sameHash(*local, baseline_hash) || sameHash(*local, op.Hash)) return {};

  const std::string first = hub::ConflictPath(opRoomPath(op.Path), author, now);
  // The copy is written whole beside the file first and only then given its name, so
  // no crash leaves a truncated conflict copy for the outbound diff to send. Both are
  // made in the file's folder as opened beneath the room, the conflict names differing
  // from the file's in their last element only.
  const std::string rel = ZAR_TRY(normalizeRoomPath(op.Path));
  const base::Beneath room = ZAR_TRY(openRoom(host));
  const std::string parent = base::Split(rel).first;
  const base::Fd dir(ZAR_TRY(room.OpenFile(parent, O_RDONLY | O_DIRECTORY)));
  base::PendingFileAt tmp = ZAR_TRY(writeHiddenCopy(room, rel, dir.Get(), base::Join(room.Path(), parent)));
  for (int n = 1; n <= kConflictCandidates; ++n) {
    const std::string dst = ZAR_TRY(confinedRoomPath(host, conflictCandidate(first, n)));
    auto moved = tmp.PlaceNew(base::Base(dst));
    if (moved) {
      // Makes the new name durable, so a crash never loses a copy whose bytes were flushed.
      (void)::fsync(dir.Get());
      return syncFault("copy-written");
    }
    if (!moved.error().Is(base::ErrExist)) return Fail(moved.error());
  }
  return Fail(Errorf("multiplayer: cannot preserve local copy of %s", op.Path));
}

Result<std::vector<std::string>> ScanConflictPaths(const std::string& folder) {
  std::vector<std::string> out;
  if (base::TrimSpace(folder).empty()) return out;
  std::optional<Error> failure;
  base::Walk(folder, [&](const std::string& path, const base::DirEntry& entry, const Error* err) {
    if (err) {
      if (path == folder && err->Is(base::ErrNotExist)) return base::WalkAction::Stop;
      failure = *err;
      return base::WalkAction::Stop;
    }
    if (path == folder) return base::WalkAction::Continue;
    if (entry.IsDir()) return entry.name.starts_with(".") ? base::WalkAction::SkipDir : base::WalkAction::Continue;
    if (entry.name.find(" (conflict ") != std::string::npos) {
      if (auto rel = base::Rel(folder, path)) out.push_back(base::ToSlash(*rel));
    }
    return base::WalkAction::Continue;
  });
  if (failure) return Fail(*failure);
  return out;
}

// ---- state arithmetic ----

void applyState(PathHashes& state, const std::vector<Operation>& ops) {
  for (const Operation& op : ops) {
    if (op.Op == "create" || op.Op == "update") {
      state[op.Path] = op.Hash;
    } else if (op.Op == "delete") {
      state.erase(op.Path);
    } else if (op.Op == "rename") {
      const std::string from = opRoomPath(op.From);
      std::string to = base::ToSlash(op.Path);
      if (!to.empty() && to.front() == '/') to.erase(0, 1);
      auto it = state.find(from);
      const std::string recorded = it == state.end() ? std::string() : it->second;
      const bool source_kept = !op.Hash.empty() && !recorded.empty() && op.Hash != recorded;
      if (!source_kept && it != state.end()) state.erase(it);
      if (!op.Hash.empty()) {
        state[to] = op.Hash;
      } else if (!recorded.empty()) {
        state[to] = recorded;
      }
    }
  }
}

PathHashes expectedHashes(const PathHashes& state, const std::vector<Operation>& ops) {
  PathHashes after = state;
  applyState(after, ops);
  PathHashes out;
  for (const std::string& p : AffectedPaths(ops)) {
    auto it = after.find(p);
    out[p] = it == after.end() ? std::string() : it->second;
  }
  return out;
}

std::vector<std::string> AffectedPaths(const std::vector<Operation>& ops) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string_view raw) {
    std::string p = opRoomPath(raw);
    if (p.empty() || p == ".") return;
    if (seen.insert(p).second) out.push_back(std::move(p));
  };
  for (const Operation& op : ops) {
    add(op.Path);
    add(op.From);
  }
  return out;
}

Result<PathHashes> stateAtRevision(const base::Context& ctx, const Client& client, std::string_view room_id,
                                   int64_t revision) {
  PathHashes state;
  if (revision == 0) return state;
  auto revs = ZAR_TRY(client.ListRevisions(ctx, room_id, 0));
  for (const hub::Revision& rev : revs) {
    if (rev.Number > revision) break;
    applyState(state, rev.Changeset.Operations);
  }
  return state;
}

Result<PathHashes> baselineForBinding(const base::Context& ctx, const Client& client, const std::string& root,
                                      const Binding& binding) {
  auto stored = ZAR_TRY(config::LoadMultiplayerBaseline(root, binding.VolumeID));
  // A file written for another cursor (a stop between the cursor and the baseline)
  // describes a state the folder is no longer known to be in.
  if (stored.Found && stored.Cursor == binding.Cursor) return std::move(stored.Paths);
  return stateAtRevision(ctx, client, binding.RoomID, binding.Cursor);
}

// ---- listing the bound folder ----

bool isPlacementTemporary(std::string_view room_path) {
  const size_t slash = room_path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? room_path : room_path.substr(slash + 1);
  return name.find(".zar-mp-tmp-") != std::string_view::npos;
}

void removePlacementTemporaries(const std::string& host) {
  std::vector<std::string> left;
  base::Walk(host, [&](const std::string& p, const base::DirEntry& entry, const Error* err) {
    if (err) return base::WalkAction::Continue;
    if (!entry.IsDir() && !entry.IsSymlink() && isPlacementTemporary(p)) left.push_back(p);
    return base::WalkAction::Continue;
  });
  for (const std::string& p : left) (void)::unlink(p.c_str());
}

Result<std::vector<std::string>> localTreePaths(const std::string& host, const PathHashes& baseline,
                                                const config::Scan& scan, std::vector<std::string>* unshareable) {
  std::set<std::string> out;
  for (const auto& [p, hash] : baseline) out.insert(p);
  std::optional<Error> failure;
  base::Walk(host, [&](const std::string& path, const base::DirEntry& entry, const Error* err) {
    if (err) {
      failure = *err;
      return base::WalkAction::Stop;
    }
    if (path == host) return base::WalkAction::Continue;
    auto rel = base::Rel(host, path);
    if (!rel) return base::WalkAction::Continue;
    const std::string room = base::ToSlash(*rel);
    if (files::SkipWatch(room, scan) || isPlacementTemporary(room)) {
      return entry.IsDir() ? base::WalkAction::SkipDir : base::WalkAction::Continue;
    }
    if (entry.name.find('\\') != std::string::npos) {
      if (unshareable != nullptr) unshareable->push_back(*rel);
      return entry.IsDir() ? base::WalkAction::SkipDir : base::WalkAction::Continue;
    }
    base::FileType type = entry.type;
    if (type == base::FileType::Unknown) {
      if (auto info = base::Lstat(path)) type = base::TypeOfMode(info->mode);
    }
    if (type == base::FileType::Regular) out.insert(room);
    return base::WalkAction::Continue;
  });
  if (failure) return Fail(*failure);
  return std::vector<std::string>(out.begin(), out.end());
}

std::vector<std::string> unshareablePaths(const std::string& host) {
  std::vector<std::string> out;
  base::Walk(host, [&](const std::string& path, const base::DirEntry& entry, const Error* err) {
    if (err) return base::WalkAction::Stop;
    if (path == host) return base::WalkAction::Continue;
    if (entry.IsDir() && entry.name.starts_with(".")) return base::WalkAction::SkipDir;
    if (entry.name.find('\\') == std::string::npos) return base::WalkAction::Continue;
    if (auto rel = base::Rel(host, path)) out.push_back(*rel);
    return entry.IsDir() ? base::WalkAction::SkipDir : base::WalkAction::Continue;
  });
  return out;
}

std::vector<std::string> includeMissingTrackedPaths(const std::string& host, const PathHashes& baseline,
                                                    const std::vector<std::string>& changed) {
  bool all_known = true;
  for (const std::string& p : changed) all_known = all_known && baseline.contains(p);
  if (all_known) return changed;
  std::vector<std::string> out = changed;
  const std::set<std::string> listed(changed.begin(), changed.end());
  for (const auto& [p, hash] : baseline) {
    if (listed.contains(p)) continue;
    if (!base::Exists(base::Join(host, p))) out.push_back(p);
  }
  return out;
}

}  // namespace zar::multiplayer
