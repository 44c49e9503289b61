// Push over its two roads.
#include "remotes/push.h"

#include <optional>
#include <utility>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "files/index/errors.h"
#include "files/index/names.h"
#include "files/index/paths.h"
#include "remotes/contenthash.h"
#include "remotes/store/store.h"

namespace zar::remotes {

namespace {

// Streams the file at f into a put of key.
Result<std::string> upload(const base::Context& ctx, Blob& blob, const Remote& remote, const localFile& f,
                           const std::string& key, const PutCond& cond) {
  FileReader reader = ZAR_TRY(FileReader::Open(f.Abs));
  return blob.Put(ctx, remote.Bucket, key, reader, f.Size, cond);
}

struct hashedUpload {
  std::string etag;
  std::string md5;
};

// From this size on, a file is hashed on a thread beside its upload: the thread costs
// less than the hashing it takes off the sending one.
constexpr int64_t kHashAheadBytes = int64_t{4} << 20;

template <class HashingReader, class Source>
Result<hashedUpload> uploadThrough(const base::Context& ctx, Blob& blob, const Remote& remote, const localFile& f,
                                   const std::string& key, const PutCond& cond, Source& file) {
  HashingReader reader(file);
  hashedUpload out;
  out.etag = ZAR_TRY(blob.Put(ctx, remote.Bucket, key, reader, f.Size, cond));
  if (auto sent = reader.SentMD5(f.Size)) {
    out.md5 = std::move(*sent);
  } else {
    out.md5 = ZAR_TRY(hashFile(f.Abs, "md5"));
  }
  return out;
}

// Uploads f and answers its MD5: the one of the bytes sent when the transport read them
// in one pass, else read again from the disk.
Result<hashedUpload> uploadHashed(const base::Context& ctx, Blob& blob, const Remote& remote, const localFile& f,
                                  const std::string& key, const PutCond& cond) {
  FileReader file = ZAR_TRY(FileReader::Open(f.Abs));
  if (f.Size >= kHashAheadBytes) return uploadThrough<HashAheadReader>(ctx, blob, remote, f, key, cond, file);
  return uploadThrough<MD5Reader>(ctx, blob, remote, f, key, cond, file);
}

const Object* findRecord(const std::map<std::string, Object>& records, const std::string& path) {
  auto it = records.find(path);
  return it == records.end() ? nullptr : &it->second;
}

}  // namespace

Result<std::vector<localFile>> collectBoundFiles(const std::string& root, const Binding& binding,
                                                 std::vector<std::string>* passed) {
  const std::string rel = binding.RelPath();
  if (binding.Kind == "file") {
    const std::string target = ZAR_TRY(files::WritablePath(root, rel));
    const base::FileInfo info = ZAR_TRY(base::Lstat(target));
    if (!info.IsRegular()) return Fail(files::ErrNotRegular);
    return std::vector<localFile>{localFile{.Path = rel, .Abs = target, .Size = info.size}};
  }
  if (binding.Kind != "folder") return Fail(ErrInvalidBinding);

  const std::string target = ZAR_TRY(files::WritablePath(root, rel));
  std::vector<localFile> out;
  std::optional<Error> failed;
  base::Walk(target, [&](const std::string& path, const base::DirEntry& entry, const Error* err) {
    if (err != nullptr) {
      failed = *err;
      return base::WalkAction::Stop;
    }
    if (entry.IsDir() && entry.name == ".zevarizov" && path != target) {
      if (passed != nullptr) {
        auto inside = files::RelSlash(target, path);
        if (inside) passed->push_back(rel + "/" + *inside);
      }
      return base::WalkAction::SkipDir;
    }
    if (entry.IsDir() || entry.IsSymlink()) return base::WalkAction::Continue;
    // A temporary file of a transfer still running, or killed, is nobody's content.
    if (isSyncTemp(entry.name)) return base::WalkAction::Continue;
    auto info = base::Lstat(path);
    if (!info) {
      failed = info.error();
      return base::WalkAction::Stop;
    }
    if (!info->IsRegular()) return base::WalkAction::Continue;
    // Relative to the bound folder as walked, so a linked folder above it cannot make the
    // path of a covered file read as one outside the binding.
    auto inside = files::RelSlash(target, path);
    if (!inside) {
      failed = inside.error();
      return base::WalkAction::Stop;
    }
    std::string p = inside->empty() ? rel : rel + "/" + *inside;
    if (p.empty() || !binding.Covers(p)) return base::WalkAction::Continue;
    out.push_back(localFile{.Path = std::move(p), .Abs = path, .Size = info->size});
    return base::WalkAction::Continue;
  });
  if (failed) return Fail(*failed);
  return out;
}

bool unchanged(const localFile& f, const Object& record) {
  if (f.Size != record.Size || record.ContentHash.empty()) return false;
  auto recorded = ParseContentHash(record.ContentHash);
  if (!recorded) return false;
  auto digits = hashFile(f.Abs, recorded->Algorithm);
  if (!digits) return false;
  return ContentHashEqual(FormatContentHash(recorded->Algorithm, *digits), record.ContentHash);
}

bool remoteUnchanged(const Object& record, int64_t size, std::string_view etag, int64_t modified) {
  // A record without an ETag (a put the transport answered without one) has only its
  // size and time to compare.
  if (!etag.empty() && !remoteETag(record.ETag).empty()) return etag == remoteETag(record.ETag);
  if (size != record.Size) return false;
  return modified == 0 || record.RemoteModified == 0 || modified == record.RemoteModified;
}

PutCond putCond(const Object* record) {
  if (record == nullptr) return PutCond{.IfNoneMatch = "*"};
  std::string etag = remoteETag(record->ETag);
  if (etag.empty()) return {};
  return PutCond{.IfMatch = std::move(etag)};
}

PushOutcome pushStoredHash(const base::Context& ctx, Store& store, const std::string& root, Blob& blob,
                           const ProgressFunc& progress, const Binding& binding, const Remote& remote) {
  PushOutcome out;
  PushResult& res = out.result;
  auto fail = [&](Error e) {
    out.status = Fail(std::move(e));
    return std::move(out);
  };
  if (auto st = blob.EnsureBucket(ctx, remote.Bucket); !st) return fail(st.error());
  auto files = collectBoundFiles(root, binding, &res.PassedOver);
  if (!files) return fail(files.error());
  auto records = recordsByPath(store, binding);
  if (!records) return fail(records.error());
  const base::Time now = base::Time::Now();
  const int64_t total = static_cast<int64_t>(files->size());
  int64_t done = 0;
  reportProgress(progress, 0, total, "", 0, 0);

  // Which files go up, decided before anything is sent: only a run with something to
  // upload asks the remote anything.
  std::vector<char> same(files->size(), 0);
  bool uploads = false;
  for (size_t i = 0; i < files->size(); ++i) {
    if (auto st = ctx.Err(); !st) return fail(st.error());
    const localFile& f = (*files)[i];
    const Object* prev = binding.RemoteKey(f.Path) ? findRecord(*records, f.Path) : nullptr;
    same[i] = prev != nullptr && unchanged(f, *prev);
    uploads = uploads || (!same[i] && binding.RemoteKey(f.Path));
  }
  // The remote as it stands: a tracked object someone else changed since this device's
  // last transfer is not overwritten. Listings without ETags tell it by size and time.
  std::map<std::string, ListedObject> listed;
  bool etagless = true;
  if (uploads) {
    auto got = blob.List(ctx, remote.Bucket, normalizePrefix(binding.Prefix));
    if (!got) return fail(got.error());
    for (ListedObject& o : *got) {
      if (!o.ETag.empty()) etagless = false;
      std::string key = o.Key;
      listed.emplace(std::move(key), std::move(o));
    }
  }

  std::vector<std::string> conflicts;
  std::vector<size_t> sentAt;  // where in res.Objects each upload's record is
  for (size_t i = 0; i < files->size(); ++i) {
    const localFile& f = (*files)[i];
    if (auto st = ctx.Err(); !st) return fail(st.error());
    auto key = binding.RemoteKey(f.Path);
    if (!key) continue;
    const Object* prev = findRecord(*records, f.Path);
    if (same[i]) {
      ++res.Skipped;
      res.Objects.push_back(*prev);
      reportProgress(progress, ++done, total, f.Path, res.Uploaded, res.Skipped);
      continue;
    }
    if (prev != nullptr) {
      auto it = listed.find(*key);
      if (it != listed.end() &&
          !remoteUnchanged(*prev, it->second.Size, remoteETag(it->second.ETag), it->second.Modified)) {
        conflicts.push_back(f.Path);
        reportProgress(progress, ++done, total, f.Path, res.Uploaded, res.Skipped);
        continue;
      }
    }
    auto sent = uploadHashed(ctx, blob, remote, f, *key, putCond(prev));
    if (!sent) return fail(NamingPath(sent.error(), f.Path));
    Object rec{.ID = prev != nullptr ? prev->ID : std::string(),
               .BindingID = binding.ID,
               .Path = f.Path,
               .RemoteKey = *key,
               .ETag = remoteETag(sent->etag),
               .ContentHash = FormatContentHash("md5", sent->md5),
               .Size = f.Size,
               .LastPush = now};
    auto stored = storeRecord(store, rec);
    if (!stored) return fail(stored.error());
    ++res.Uploaded;
    sentAt.push_back(res.Objects.size());
    res.Objects.push_back(std::move(*stored));
    reportProgress(progress, ++done, total, f.Path, res.Uploaded, res.Skipped);
  }
  // Where the listing carries no ETag, the times the remote gave the uploads are what
  // the next pull and push compare with.
  if (!sentAt.empty() && etagless) {
    auto after = blob.List(ctx, remote.Bucket, normalizePrefix(binding.Prefix));
    if (!after) return fail(after.error());
    std::map<std::string, const ListedObject*> byKey;
    for (const ListedObject& o : *after) byKey[o.Key] = &o;
    for (size_t at : sentAt) {
      Object& rec = res.Objects[at];
      auto it = byKey.find(rec.RemoteKey);
      if (it == byKey.end() || !it->second->ETag.empty() || it->second->Size != rec.Size) continue;
      rec.RemoteModified = it->second->Modified;
      if (auto st = store.UpsertObject(rec); !st) return fail(st.error());
    }
  }
  if (!conflicts.empty()) return fail(Errorf("%w: %s", ErrSyncConflict, base::JoinStrings(conflicts, ", ")));
  return out;
}

manifestPushPlan planManifestPush(const Binding& binding, const std::vector<hashedLocal>& files,
                                  const std::map<std::string, ManifestFile>& manifest) {
  manifestPushPlan plan;
  for (const hashedLocal& h : files) {
    auto key = binding.RemoteKey(h.file.Path);
    if (!key) continue;
    auto it = manifest.find(*key);
    const bool same = it != manifest.end() && it->second.Size == h.file.Size &&
                      ContentHashEqual(it->second.Hash, std::string(kSha256Prefix) + h.sha);
    (same ? plan.skips : plan.uploads).push_back(h);
  }
  return plan;
}

bool manifestPushOK(const Binding& binding, const std::vector<uploadedFile>& uploaded,
                    const std::vector<hashedLocal>& skipped, const std::map<std::string, ManifestFile>& before,
                    const std::map<std::string, ManifestFile>& after) {
  for (const uploadedFile& u : uploaded) {
    auto it = after.find(u.key);
    if (it == after.end() || it->second.Size != u.size ||
        !ContentHashEqual(it->second.Hash, std::string(kSha256Prefix) + u.sha)) {
      return false;
    }
  }
  for (const hashedLocal& s : skipped) {
    auto key = binding.RemoteKey(s.file.Path);
    if (!key) return false;
    auto a = before.find(*key);
    auto b = after.find(*key);
    if (a == before.end() || b == after.end() || a->second.Size != b->second.Size ||
        !ContentHashEqual(a->second.Hash, b->second.Hash)) {
      return false;
    }
  }
  return true;
}

PushOutcome pushWithManifest(const base::Context& ctx, Store& store, const std::string& root, Blob& blob,
                             ManifestBlob& manifest, const ProgressFunc& progress, const Binding& binding,
                             const Remote& remote) {
  PushOutcome out;
  PushResult& res = out.result;
  auto fail = [&](Error e) {
    out.status = Fail(std::move(e));
    return std::move(out);
  };
  auto info = manifest.Info(ctx);
  if (!info) return fail(info.error());
  if (auto st = checkProtocol(*info); !st) return fail(st.error());
  if (auto st = blob.EnsureBucket(ctx, remote.Bucket); !st) return fail(st.error());
  auto files = collectBoundFiles(root, binding, &res.PassedOver);
  if (!files) return fail(files.error());
  std::vector<hashedLocal> hashed;
  hashed.reserve(files->size());
  for (localFile& f : *files) {
    auto sha = hashFile(f.Abs, "sha256");
    if (!sha) return fail(sha.error());
    hashed.push_back(hashedLocal{.file = std::move(f), .sha = std::move(*sha)});
  }
  auto records = recordsByPath(store, binding);
  if (!records) return fail(records.error());
  const std::string prefix = normalizePrefix(binding.Prefix);
  auto first = manifest.Manifest(ctx, remote.Bucket, prefix);
  if (!first) return fail(first.error());
  const auto before = indexManifest(*first);
  const manifestPushPlan plan = planManifestPush(binding, hashed, before);

  const base::Time now = base::Time::Now();
  const int64_t total = static_cast<int64_t>(hashed.size());
  int64_t done = 0;
  reportProgress(progress, 0, total, "", 0, 0);

  for (const hashedLocal& h : plan.skips) {
    if (auto st = ctx.Err(); !st) return fail(st.error());
    const Object* prev = findRecord(*records, h.file.Path);
    Object rec;
    if (prev != nullptr) {
      rec = *prev;
    } else {
      // The remote already holds this file: adopted into the store, not uploaded.
      const std::string key = *binding.RemoteKey(h.file.Path);
      const std::string hash = std::string(kSha256Prefix) + h.sha;
      const auto& entry = before.at(key);
      auto stored = storeRecord(store, Object{.BindingID = binding.ID,
                                              .Path = h.file.Path,
                                              .RemoteKey = key,
                                              .ETag = remoteETag(entry.Hash.empty() ? hash : entry.Hash),
                                              .ContentHash = hash,
                                              .Size = h.file.Size,
                                              .LastPush = now});
      if (!stored) return fail(stored.error());
      rec = std::move(*stored);
    }
    ++res.Skipped;
    res.Objects.push_back(std::move(rec));
    reportProgress(progress, ++done, total, h.file.Path, res.Uploaded, res.Skipped);
  }

  std::vector<uploadedFile> uploaded;
  for (const hashedLocal& h : plan.uploads) {
    if (auto st = ctx.Err(); !st) return fail(st.error());
    const std::string key = *binding.RemoteKey(h.file.Path);
    const Object* prev = findRecord(*records, h.file.Path);
    auto etag = upload(ctx, blob, remote, h.file, key, putCond(prev));
    if (!etag) return fail(NamingPath(etag.error(), h.file.Path));
    Object rec{.ID = prev != nullptr ? prev->ID : std::string(),
               .BindingID = binding.ID,
               .Path = h.file.Path,
               .RemoteKey = key,
               .ETag = remoteETag(*etag),
               .ContentHash = std::string(kSha256Prefix) + h.sha,
               .Size = h.file.Size,
               .LastPush = now};
    auto stored = storeRecord(store, rec);
    if (!stored) return fail(stored.error());
    uploaded.push_back(uploadedFile{.path = h.file.Path, .key = key, .size = h.file.Size, .sha = h.sha});
    ++res.Uploaded;
    res.Objects.push_back(std::move(*stored));
    reportProgress(progress, ++done, total, h.file.Path, res.Uploaded, res.Skipped);
  }

  auto second = manifest.Manifest(ctx, remote.Bucket, prefix);
  if (!second) return fail(second.error());
  const auto after = indexManifest(*second);
  if (manifestPushOK(binding, uploaded, plan.skips, before, after)) return out;
  // Something differs from what the run left: only a file that would have to go up
  // again means someone else changed the remote meanwhile.
  const manifestPushPlan again = planManifestPush(binding, hashed, after);
  if (!again.uploads.empty()) return fail(NamingPath(ErrSyncConflict, again.uploads.front().file.Path));
  return out;
}

PushOutcome PushReport(const base::Context& ctx, Store& store, const std::string& root, Blob& blob,
                       const ProgressFunc& progress, const Binding& binding, const Remote& remote) {
  if (ManifestBlob* m = ManifestOf(blob)) return pushWithManifest(ctx, store, root, blob, *m, progress, binding, remote);
  return pushStoredHash(ctx, store, root, blob, progress, binding, remote);
}

}  // namespace zar::remotes
