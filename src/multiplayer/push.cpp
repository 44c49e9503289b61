#include "multiplayer/push.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "config/multiplayerfiles.h"
#include "files/index/paths.h"
#include "hub/records.h"
#include "multiplayer/faults.h"
#include "multiplayer/live_state.h"
#include "multiplayer/transfer.h"
#include "net/http.h"

namespace zar::multiplayer {

namespace {

bool uploads(const Operation& op) { return op.Op == "create" || op.Op == "update"; }

// The hub's refusals that concern the binding, not one changeset: every entry behind
// the refused one would meet the same answer, so the queue waits for them to change.
bool bindingWideRefusal(const Error& err) {
  const std::string text = err.Message();
  return isNotMember(err) || text.find("insufficient role") != std::string::npos ||
         text.find("room is closed") != std::string::npos;
}

// True when the hub refused this one entry for good: a 4xx answer that is not about
// the binding as a whole. Transport failures and 5xx answers are worth retrying.
bool entryRefused(const Error& err) {
  const hubRefusal* refusal = err.As<hubRefusal>();
  if (!refusal || refusal->Status < 400 || refusal->Status >= 500) return false;
  return !bindingWideRefusal(err);
}

// True when every file an entry would upload is gone, from its snapshots and from the
// folder alike, so it can never be sent.
bool entryFilesGone(const std::string& root, const Binding& binding, const config::OutboundChangeset& entry) {
  bool any = false;
  for (const Operation& op : entry.Operations) {
    if (!uploads(op)) continue;
    const std::string rel = opRoomPath(op.Path);
    if (rel.empty()) continue;
    any = true;
    const std::string snapshot = base::Join(config::OutboundSnapshotDir(root, binding.VolumeID, entry.ID), rel);
    if (base::Exists(snapshot) || base::Exists(base::Join(binding.HostPath, rel))) return false;
  }
  return any;
}

}  // namespace

std::vector<Operation> buildLocalOps(const std::string& host, const PathHashes& baseline,
                                     const std::vector<std::string>& paths) {
  // What each listed path holds now, read side by side: a new folder brings the whole
  // listing here, and thousands of files hashed one after another keep its changeset
  // waiting on one thread.
  struct Looked {
    std::string path;
    bool gone = false;  // no file there
    std::optional<std::string> hash;
  };
  std::vector<Looked> looked(paths.size());
  auto look = [&](size_t i) {
    Looked& l = looked[i];
    l.path = files::MustSlash(paths[i]);
    if (l.path.empty()) return;
    const std::string abs = base::Join(host, l.path);
    auto info = base::Lstat(abs);
    if (!info) {
      l.gone = info.error().Is(base::ErrNotExist);
      return;
    }
    if (info->IsDir()) return;
    if (auto hash = fileHash(base::Context::Background(), abs)) l.hash = std::move(*hash);
  };
  constexpr size_t kLookedAlone = 16;
  if (paths.size() <= kLookedAlone) {
    for (size_t i = 0; i < paths.size(); ++i) look(i);
  } else {
    (void)forEachTransfer(base::Context::Background(), paths.size(), [&](const base::Context&, size_t i) -> Status {
      look(i);
      return Status{};
    });
  }

  std::vector<Operation> ops;
  std::map<std::string, std::string> vanished;  // room path -> baseline hash
  for (const Looked& l : looked) {
    const std::string& p = l.path;
    if (p.empty()) continue;
    auto known = baseline.find(p);
    if (l.gone && known != baseline.end()) vanished[p] = known->second;
    if (!l.hash) continue;
    const std::string& hash = *l.hash;
    if (known != baseline.end() && known->second == hash) continue;
    auto moved = std::find_if(vanished.begin(), vanished.end(), [&](const auto& kv) { return kv.second == hash; });
    if (moved != vanished.end()) {
      ops.push_back(Operation{.Op = "rename", .Path = p, .From = moved->first, .Hash = hash});
      vanished.erase(moved);
      continue;
    }
    ops.push_back(Operation{.Op = known != baseline.end() ? "update" : "create", .Path = p, .Hash = hash});
  }
  for (const auto& [p, hash] : vanished) ops.push_back(Operation{.Op = "delete", .Path = p});
  return ops;
}

Result<std::string> enqueueOutbound(const std::string& root, const Identity& identity, int64_t base_revision,
                                    const std::vector<Operation>& ops, const Binding& binding, std::string_view id) {
  std::string changeset(id);
  if (changeset.empty()) changeset = ZAR_TRY(randomChangesetID());
  ZAR_CHECK(config::SaveOutboundSnapshots(root, binding.VolumeID, changeset, binding.HostPath, ops));
  if (auto appended = config::AppendOutboundQueue(root, binding.VolumeID, changeset, base_revision,
                                                  identity.PersonPublic, identity.DevicePublic, ops);
      !appended) {
    (void)config::ClearOutboundSnapshots(root, binding.VolumeID, changeset);
    return Fail(appended.error());
  }
  return changeset;
}

bool isHubUnreachable(const Error* err) {
  if (!err) return false;
  if (err->Is(net::ErrTimeout) || err->Is(net::ErrConnectionClosed)) return true;
  // The transfer layer reports a failed exchange as text alone; these are the phrases
  // of a request that never reached the hub or got no answer from it.
  static constexpr std::string_view kPhrases[] = {
      "hub unreachable",    "dial tcp",         "i/o timeout",       "Client.Timeout exceeded",
      "timeout awaiting response headers", "connection reset", "connection refused", "Connection refused",
      "broken pipe",        "unexpected EOF",   "connection closed",
  };
  const std::string text = err->Message();
  for (std::string_view p : kPhrases) {
    if (text.find(p) != std::string::npos) return true;
  }
  return false;
}

bool isHubUnreachable(const Status& st) { return !st && isHubUnreachable(&st.error()); }

Status RegisterHubOutbound(std::string_view hub_url) {
  const std::string url(base::TrimSpace(hub_url));
  if (url.empty()) return Fail("multiplayer: --hub URL is required");
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return Fail(Errorf("multiplayer: --hub URL %q must start with http:// or https://", url));
  }
  return secureHubURL(url);
}

Status SyncManager::submitOps(const base::Context& ctx, const Client& client, const Identity& identity,
                              const std::vector<Operation>& ops, syncState& st, const Binding& binding) {
  if (ops.empty()) return {};
  if (!st.writeAllowed()) return Fail(ErrReaderRole);
  const std::string project = root();
  if (auto row = bindingRow(binding.VolumeID); row && row->Paused) {
    ZAR_CHECK(enqueueOutbound(project, identity, row->Cursor, ops, binding));
    st.apply(ops);
    return config::SaveMultiplayerBaseline(project, binding.VolumeID, row->Cursor, st.snapshot());
  }
  if (auto flushed = flushOutbound(ctx, client, st, binding); !flushed && !ctx.Err()) return flushed;

  auto found = ZAR_TRY(activeBinding(binding.VolumeID));
  if (!found) return {};
  const Binding b = *found;
  ZAR_CHECK(ValidateChangesetPaths(ops));
  hub::Changeset cs;
  cs.ID = ZAR_TRY(randomChangesetID());
  cs.RoomID = b.RoomID;
  cs.BaseRevision = b.Cursor;
  cs.AuthorPerson = identity.PersonPublic;
  cs.AuthorDevice = identity.DevicePublic;
  cs.Operations = ops;
  // In the baseline before it goes: a pull that meets a revision of another member
  // while this one is on its way (or after) must see the file as this device's sent
  // version, not as an edit of its own to keep as a copy.
  const PathHashes prior = st.snapshot();
  st.apply(ops);
  auto accepted = trySubmitChangeset(ctx, client, b, cs);
  if (accepted) return pullFrom(ctx, client, st, *accepted, b);
  if (!isHubUnreachable(&accepted.error())) {
    // Refused: out of the baseline again, so the next diff finds the change.
    st.restore(prior, ops);
    return Fail(accepted.error());
  }
  // The hub may have committed the changeset before the answer was lost: the entry
  // keeps its id, so sending it again is answered as a replay, never a second revision.
  ZAR_CHECK(enqueueOutbound(project, identity, b.Cursor, ops, b, cs.ID));
  ZAR_CHECK(config::SaveMultiplayerBaseline(project, b.VolumeID, b.Cursor, st.snapshot()));
  (void)flushOutbound(ctx, client, st, b);
  return {};
}

Result<int64_t> SyncManager::trySubmitChangeset(const base::Context& ctx, const Client& client, const Binding& binding,
                                                const hub::Changeset& cs) {
  std::vector<Operation> ops = cs.Operations;
  ZAR_CHECK(ValidateChangesetPaths(ops));
  const std::string snapshots = config::OutboundSnapshotDir(root(), binding.VolumeID, cs.ID);
  std::vector<size_t> sent;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (uploads(ops[i])) sent.push_back(i);
  }
  const Client batch = sent.size() > 1 ? client.KeepingConnections() : client;
  // A file the hub refuses, or one that cannot be read, fails alone: the others go on,
  // so every blob that can go is on the hub and the next attempt sends only what
  // failed. A hub out of reach would fail each of them after a wait of its own, so
  // that ends the batch at once.
  std::vector<std::optional<Error>> failed(sent.size());
  ZAR_CHECK(forEachTransfer(ctx, sent.size(), [&](const base::Context& c, size_t k) -> Status {
    Operation& op = ops[sent[k]];
    const std::string rel = opRoomPath(op.Path);
    std::string file = base::Join(snapshots, rel);
    if (auto snap = base::Lstat(file); !snap) {
      if (!snap.error().Is(base::ErrNotExist)) return Fail(snap.error());
      file = base::Join(binding.HostPath, rel);
    }
    auto hash = batch.UploadFile(c, binding.RoomID, file);
    if (hash) {
      op.Hash = std::move(*hash);
    } else if (isHubUnreachable(&hash.error())) {
      return Fail(hash.error());
    } else {
      failed[k] = hash.error();
    }
    return {};
  }));
  for (size_t k = 0; k < sent.size(); ++k) {
    if (failed[k]) return Fail(Errorf("%w: %s", *failed[k], opRoomPath(ops[sent[k]].Path)));
  }
  return client.SubmitChangeset(ctx, cs.ID, binding.RoomID, cs.BaseRevision, cs.AuthorPerson, cs.AuthorDevice,
                                std::move(ops));
}

Status SyncManager::flushOutbound(const base::Context& ctx, const Client& client, syncState& st,
                                  const Binding& binding) {
  std::lock_guard lock(st.flushMu);
  const std::string project = root();
  const std::string& volume = binding.VolumeID;
  if (auto row = bindingRow(volume); row && row->Paused) return {};
  if (!st.writeAllowed()) {
    auto queued = ZAR_TRY(config::LoadOutboundQueue(project, volume));
    if (!queued.empty()) return Fail(ErrReaderRole);
    return {};
  }
  for (;;) {
    ZAR_CHECK(ctx.Err());
    auto queue = ZAR_TRY(config::LoadOutboundQueue(project, volume));
    if (queue.empty()) {
      setLiveSyncPhase(project, volume, "idle", std::nullopt);
      return {};
    }
    const int64_t total = static_cast<int64_t>(queue.size());
    setLiveSyncPhase(project, volume, "outbound", SyncProgress{0, total});
    auto found = ZAR_TRY(activeBinding(volume));
    if (!found) return {};
    const Binding b = *found;
    const config::OutboundChangeset& entry = queue.front();

    // An entry that can never be sent is parked rather than left to hold back every
    // entry behind it for good.
    std::optional<std::string> unsendable;
    if (auto paths = ValidateChangesetPaths(entry.Operations); !paths) {
      unsendable = paths.error().Message();
    } else if (entryFilesGone(project, b, entry)) {
      unsendable = "multiplayer: the files of changeset " + entry.ID + " are gone";
    }
    std::optional<int64_t> accepted;
    if (!unsendable) {
      hub::Changeset cs;
      cs.ID = entry.ID;
      cs.RoomID = b.RoomID;
      cs.BaseRevision = entry.BaseRevision;
      cs.AuthorPerson = entry.AuthorPerson;
      cs.AuthorDevice = entry.AuthorDevice;
      cs.Operations = entry.Operations;
      auto sent = trySubmitChangeset(ctx, client, b, cs);
      if (!sent) {
        if (isHubUnreachable(&sent.error())) {
          setLiveConnection(project, volume, "offline");
          return {};
        }
        if (!entryRefused(sent.error())) return Fail(sent.error());
        unsendable = sent.error().Message();
      } else {
        accepted = *sent;
      }
    }
    if (unsendable) {
      ZAR_CHECK(config::ParkOutboundChangeset(project, volume, entry.ID, *unsendable, unixNow()));
      logError("multiplayer.outbound.parked", {"volume", volume, "changeset", entry.ID, "error", *unsendable});
      continue;
    }

    ZAR_CHECK(syncFault("submitted"));
    // Removed by id: another flusher (the command line beside a server) may have
    // taken the same entry already, and the first entry now may be one not yet sent.
    ZAR_CHECK(config::RemoveOutboundQueueEntry(project, volume, entry.ID));
    ZAR_CHECK(syncFault("queue-shifted"));
    (void)config::ClearOutboundSnapshots(project, volume, entry.ID);
    auto left = ZAR_TRY(config::OutboundQueueLen(project, volume));
    setLiveSyncPhase(project, volume, "outbound", SyncProgress{total - static_cast<int64_t>(left), total});
    ZAR_CHECK(pullFrom(ctx, client, st, *accepted, b));
  }
}

}  // namespace zar::multiplayer
