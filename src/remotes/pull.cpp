// Pull over its two roads.
#include "remotes/pull.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/timefmt.h"
#include "files/index/errors.h"
#include "files/index/names.h"
#include "files/index/paths.h"
#include "remotes/contenthash.h"
#include "remotes/push.h"
#include "remotes/store/store.h"

namespace zar::remotes {

namespace {

Error destinationExists(std::string_view rel) { return Errorf("%w: %s", ErrDestinationExists, rel); }

// Writes what it is given to the temporary file and into the digest of its algorithm.
class HashingSink final : public Sink {
 public:
  HashingSink(SyncTempFile& file, bool sha256) : file_(file) {
    if (sha256) {
      sha_.emplace();
    } else {
      md5_.emplace();
    }
  }
  Status Write(std::string_view bytes) override {
    if (sha_) sha_->Update(bytes);
    if (md5_) md5_->Update(bytes);
    size_ += static_cast<int64_t>(bytes.size());
    return file_.Write(bytes);
  }
  int64_t Size() const { return size_; }
  std::string FinalHex() { return sha_ ? sha_->FinalHex() : md5_->FinalHex(); }

 private:
  SyncTempFile& file_;
  std::optional<base::Sha256> sha_;  // exactly one of the two digests is set
  std::optional<base::Md5> md5_;
  int64_t size_ = 0;
};

// The record a download leaves: a tracked object keeps its id and its push time.
Object pulledRecord(const Binding& binding, const pullItem& item, std::string etag, std::string content_hash,
                    int64_t size, base::Time now) {
  Object rec{.BindingID = binding.ID,
             .Path = item.rel,
             .RemoteKey = item.key,
             .ETag = std::move(etag),
             .ContentHash = std::move(content_hash),
             .Size = size,
             .LastPush = now};
  if (item.tracked) {
    rec.ID = item.prev.ID;
    if (!item.prev.LastPush.IsZero()) rec.LastPush = item.prev.LastPush;
  }
  return rec;
}

// True when the local file at rel is a regular file of the entry's size and SHA-256.
bool matchesManifest(const std::string& root, const std::string& rel, const ManifestFile& entry) {
  const std::string abs = files::AbsFromRel(root, rel);
  auto info = base::Lstat(abs);
  if (!info || !info->IsRegular() || info->size != entry.Size) return false;
  auto sha = hashFile(abs, "sha256");
  return sha && ContentHashEqual(std::string(kSha256Prefix) + *sha, entry.Hash);
}

}  // namespace

Result<bool> localOccupant(const std::string& root, std::string_view rel) {
  const std::string abs = files::AbsFromRel(root, rel);
  if (!files::WithinVolume(root, abs)) return Fail(files::ErrPathEscapes);
  auto info = base::Lstat(abs);
  if (!info) {
    if (info.error().Is(base::ErrNotExist)) return false;
    return Fail(info.error());
  }
  if (info->IsDir()) return Fail(files::ErrIsDirectory);
  if (!info->IsRegular()) return Fail(files::ErrNotRegular);
  return true;
}

namespace {

// A download received into its temporary file, not yet synced or in place.
struct receivedPull {
  SyncTempFile tmp;
  std::string target;  // where it goes
  std::string rel;     // the local path in slash form, for errors
  bool replace = false;
  pulledBytes got;
};

Result<receivedPull> receivePulled(const base::Context& ctx, Blob& blob, std::string_view bucket,
                                   std::string_view key, const std::string& root, std::string_view rel,
                                   bool replace, std::string_view algorithm) {
  const std::string q = files::MustSlash(rel);
  const std::string parent = files::ParentDir(q);
  if (!parent.empty()) {
    // Made where the folders really lead, and only inside the project: a linked folder
    // must not have a pull create folders elsewhere before the target check refuses it.
    const std::string real_root = ZAR_TRY(base::EvalSymlinks(root));
    const std::string dir = ZAR_TRY(files::ConfineToVolume(real_root, base::Join(real_root, ".zevarizov"),
                                                           files::AbsFromRel(real_root, parent)));
    ZAR_CHECK(base::MkdirAll(dir, 0755));
  }
  std::string target = ZAR_TRY(files::WritablePath(root, q));
  SyncTempFile tmp = ZAR_TRY(SyncTempFile::Create(base::Dir(target)));
  HashingSink sink(tmp, algorithm == "sha256");
  ZAR_CHECK(blob.GetTo(ctx, bucket, key, sink));
  pulledBytes got{.size = sink.Size(), .digits = sink.FinalHex()};
  return receivedPull{.tmp = std::move(tmp), .target = std::move(target), .rel = q, .replace = replace,
                      .got = std::move(got)};
}

// Puts a synced download in its place.
Status placePulled(receivedPull& r) {
  ZAR_CHECK(r.tmp.Close());
  if (r.replace) return r.tmp.RenameOver(r.target);
  if (auto st = r.tmp.RenameNew(r.target); !st) {
    // A file that appeared since the plan is the user's: never replaced.
    if (st.error().Is(base::ErrExist)) return Fail(destinationExists(r.rel));
    return Fail(st.error());
  }
  return {};
}

// Syncs received downloads to the disk side by side: the file system then commits them
// in one go instead of once each, which is most of the cost of many small files.
Status syncAll(std::vector<receivedPull>& batch) {
  if (batch.size() == 1) return batch[0].tmp.Sync();
  constexpr size_t kSyncers = 8;
  std::vector<std::optional<Error>> problems(batch.size());
  std::atomic<size_t> next{0};
  {
    std::vector<std::jthread> syncers;
    for (size_t i = 0; i < std::min(kSyncers, batch.size()); ++i) {
      syncers.emplace_back([&] {
        for (size_t k; (k = next.fetch_add(1)) < batch.size();) {
          if (auto st = batch[k].tmp.Sync(); !st) problems[k] = st.error();
        }
      });
    }
  }
  for (auto& problem : problems) {
    if (problem) return Fail(std::move(*problem));
  }
  return {};
}

}  // namespace

Result<pulledBytes> writePulled(const base::Context& ctx, Blob& blob, std::string_view bucket, std::string_view key,
                                const std::string& root, std::string_view rel, bool replace,
                                std::string_view algorithm) {
  receivedPull r = ZAR_TRY(receivePulled(ctx, blob, bucket, key, root, rel, replace, algorithm));
  ZAR_CHECK(r.tmp.Sync());
  ZAR_CHECK(placePulled(r));
  return std::move(r.got);
}

bool pullUnchanged(const pullItem& item, const std::string& abs, int64_t local_size) {
  if (!item.etag.empty() && item.etag != remoteETag(item.prev.ETag)) return false;
  return unchanged(localFile{.Path = item.rel, .Abs = abs, .Size = local_size}, item.prev);
}

namespace {

PullOutcome pullListing(const base::Context& ctx, Store& store, const std::string& root, Blob& blob,
                        const ProgressFunc& progress, const Binding& binding, const Remote& remote) {
  PullOutcome out;
  PullResult& res = out.result;
  auto fail = [&](Error e) {
    out.status = Fail(std::move(e));
    return std::move(out);
  };
  reportProgress(progress, 0, 0, "", 0, 0);
  auto listed = blob.List(ctx, remote.Bucket, normalizePrefix(binding.Prefix));
  if (!listed) return fail(listed.error());
  auto records = recordsByPath(store, binding);
  if (!records) return fail(records.error());

  std::vector<pullItem> plan;
  for (const ListedObject& o : *listed) {
    auto rel = binding.LocalPath(o.Key);
    if (!rel) continue;
    auto it = records->find(*rel);
    const bool tracked = it != records->end();
    auto occupied = localOccupant(root, *rel);
    if (!occupied) return fail(occupied.error());
    if (*occupied && !tracked) return fail(destinationExists(*rel));
    plan.push_back(pullItem{.key = o.Key,
                            .rel = std::move(*rel),
                            .size = o.Size,
                            .etag = remoteETag(o.ETag),
                            .prev = tracked ? it->second : Object{},
                            .tracked = tracked,
                            .replace = tracked});
  }

  const base::Time now = base::Time::Now();
  const int64_t total = static_cast<int64_t>(plan.size());
  int64_t done = 0;
  reportProgress(progress, 0, total, "", 0, 0);

  // Downloads wait in their temporary files, a few at a time, to be synced together,
  // then go in place and get their records in plan order. Whatever stops the run, the
  // ones already received are finished first, as if each had been placed on arrival.
  constexpr size_t kBatchFiles = 64;
  constexpr int64_t kBatchBytes = int64_t{32} << 20;
  std::vector<receivedPull> received;
  std::vector<const pullItem*> receivedItems;
  int64_t receivedBytes = 0;
  auto place = [&]() -> Status {
    auto batch = std::move(received);
    auto items = std::move(receivedItems);
    received.clear();
    receivedItems.clear();
    receivedBytes = 0;
    if (batch.empty()) return {};
    ZAR_CHECK(syncAll(batch));
    for (size_t i = 0; i < batch.size(); ++i) {
      ZAR_CHECK(placePulled(batch[i]));
      const pullItem& item = *items[i];
      const pulledBytes& got = batch[i].got;
      const std::string md5 = FormatContentHash("md5", got.digits);
      Object rec = ZAR_TRY(storeRecord(
          store, pulledRecord(binding, item, item.etag.empty() ? md5 : item.etag, md5, got.size, now)));
      ++res.Downloaded;
      res.Objects.push_back(std::move(rec));
      reportProgress(progress, ++done, total, item.rel, res.Downloaded, res.Skipped);
    }
    return {};
  };
  auto stop = [&](Error e) {
    (void)place();
    return fail(std::move(e));
  };
  for (const pullItem& item : plan) {
    if (auto st = ctx.Err(); !st) return stop(st.error());
    if (item.tracked) {
      const std::string abs = files::AbsFromRel(root, item.rel);
      auto info = base::Lstat(abs);
      if (info && info->IsRegular() && pullUnchanged(item, abs, info->size)) {
        // Progress keeps plan order: what waits goes first.
        if (auto st = place(); !st) return fail(st.error());
        ++res.Skipped;
        res.Objects.push_back(item.prev);
        reportProgress(progress, ++done, total, item.rel, res.Downloaded, res.Skipped);
        continue;
      }
      if (!info && !info.error().Is(base::ErrNotExist)) return stop(info.error());
    }
    auto got = receivePulled(ctx, blob, remote.Bucket, item.key, root, item.rel, item.replace, "md5");
    if (!got) return stop(got.error());
    receivedBytes += got->got.size;
    received.push_back(std::move(*got));
    receivedItems.push_back(&item);
    if (received.size() >= kBatchFiles || receivedBytes >= kBatchBytes) {
      if (auto st = place(); !st) return fail(st.error());
    }
  }
  if (auto st = place(); !st) return fail(st.error());
  return out;
}

}  // namespace

Result<manifestPullPlan> planManifestPull(const std::string& root, const Binding& binding, const Manifest& manifest,
                                          const std::map<std::string, Object>& records) {
  manifestPullPlan plan;
  for (const ManifestFile& entry : manifest.Files) {
    auto rel = binding.LocalPath(entry.Path);
    if (!rel) continue;
    auto it = records.find(*rel);
    const bool tracked = it != records.end();
    pullItem item{.key = entry.Path,
                  .rel = *rel,
                  .size = entry.Size,
                  .etag = entry.Hash,
                  .prev = tracked ? it->second : Object{},
                  .tracked = tracked,
                  .replace = tracked};
    if (matchesManifest(root, *rel, entry)) {
      plan.skips.push_back(std::move(item));
      continue;
    }
    const bool occupied = ZAR_TRY(localOccupant(root, *rel));
    if (occupied && !tracked) return Fail(destinationExists(*rel));
    plan.downloads.push_back(std::move(item));
  }
  return plan;
}

bool manifestPullOK(const std::vector<pulledFile>& downloaded, const std::vector<pullItem>& skipped,
                    const std::map<std::string, ManifestFile>& before,
                    const std::map<std::string, ManifestFile>& after) {
  for (const pulledFile& d : downloaded) {
    auto it = after.find(d.key);
    if (it == after.end() || it->second.Size != d.size ||
        !ContentHashEqual(it->second.Hash, std::string(kSha256Prefix) + d.sha)) {
      return false;
    }
  }
  for (const pullItem& s : skipped) {
    auto a = before.find(s.key);
    auto b = after.find(s.key);
    if (a == before.end() || b == after.end() || a->second.Size != b->second.Size ||
        !ContentHashEqual(a->second.Hash, b->second.Hash)) {
      return false;
    }
  }
  return true;
}

PullOutcome pullWithManifest(const base::Context& ctx, Store& store, const std::string& root, Blob& blob,
                             ManifestBlob& manifest, const ProgressFunc& progress, const Binding& binding,
                             const Remote& remote) {
  PullOutcome out;
  PullResult& res = out.result;
  auto fail = [&](Error e) {
    out.status = Fail(std::move(e));
    return std::move(out);
  };
  auto info = manifest.Info(ctx);
  if (!info) return fail(info.error());
  if (auto st = checkProtocol(*info); !st) return fail(st.error());
  const std::string prefix = normalizePrefix(binding.Prefix);
  auto first = manifest.Manifest(ctx, remote.Bucket, prefix);
  if (!first) return fail(first.error());
  auto records = recordsByPath(store, binding);
  if (!records) return fail(records.error());
  auto plan = planManifestPull(root, binding, *first, *records);
  if (!plan) return fail(plan.error());

  const base::Time now = base::Time::Now();
  const int64_t total = static_cast<int64_t>(plan->skips.size() + plan->downloads.size());
  int64_t done = 0;
  reportProgress(progress, 0, total, "", 0, 0);
  for (const pullItem& item : plan->skips) {
    if (auto st = ctx.Err(); !st) return fail(st.error());
    ++res.Skipped;
    // An untracked file that already matches gains no record: pull writes nothing for it.
    if (item.tracked) res.Objects.push_back(item.prev);
    reportProgress(progress, ++done, total, item.rel, res.Downloaded, res.Skipped);
  }

  std::vector<pulledFile> pulled;
  for (const pullItem& item : plan->downloads) {
    if (auto st = ctx.Err(); !st) return fail(st.error());
    auto got = writePulled(ctx, blob, remote.Bucket, item.key, root, item.rel, item.replace, "sha256");
    if (!got) return fail(got.error());
    const std::string hash = std::string(kSha256Prefix) + got->digits;
    auto stored =
        storeRecord(store, pulledRecord(binding, item, item.etag.empty() ? hash : item.etag, hash, got->size, now));
    if (!stored) return fail(stored.error());
    pulled.push_back(pulledFile{.rel = item.rel, .key = item.key, .size = got->size, .sha = got->digits});
    // The file is tracked now: a second plan must not take it for a stranger's.
    records->insert_or_assign(item.rel, *stored);
    ++res.Downloaded;
    res.Objects.push_back(std::move(*stored));
    reportProgress(progress, ++done, total, item.rel, res.Downloaded, res.Skipped);
  }

  auto second = manifest.Manifest(ctx, remote.Bucket, prefix);
  if (!second) return fail(second.error());
  if (manifestPullOK(pulled, plan->skips, indexManifest(*first), indexManifest(*second))) return out;
  auto again = planManifestPull(root, binding, *second, *records);
  if (!again) return fail(again.error());
  if (!again->downloads.empty()) return fail(ErrSyncConflict);
  return out;
}

PullOutcome PullReport(const base::Context& ctx, Store& store, const std::string& root, Blob& blob,
                       const ProgressFunc& progress, const Binding& binding, const Remote& remote) {
  if (ManifestBlob* m = ManifestOf(blob)) return pullWithManifest(ctx, store, root, blob, *m, progress, binding, remote);
  return pullListing(ctx, store, root, blob, progress, binding, remote);
}

}  // namespace zar::remotes
