// Pull over its two roads.
#include "remotes/pull.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/timefmt.h"
#include "files/index/errors.h"
#include "files/index/names.h"
#include "files/index/paths.h"
#include "remotes/commits.h"
#include "remotes/contenthash.h"
#include "remotes/push.h"
#include "remotes/store/store.h"

namespace zar::remotes {

namespace {

Error destinationExists(std::string_view rel) { return Errorf("%w: %s", ErrDestinationExists, rel); }

// The digest of a pull, by its algorithm.
class pullDigest {
 public:
  explicit pullDigest(bool sha256) {
    if (sha256) {
      sha_.emplace();
    } else {
      md5_.emplace();
    }
  }
  void Update(std::string_view bytes) {
    if (sha_) sha_->Update(bytes);
    if (md5_) md5_->Update(bytes);
  }
  std::string FinalHex() { return sha_ ? sha_->FinalHex() : md5_->FinalHex(); }

 private:
  std::optional<base::Sha256> sha_;  // exactly one of the two is set
  std::optional<base::Md5> md5_;
};

// Writes what it is given to the temporary file and hashes it. A small download is held
// in memory instead, up to a limit, so its temporary file can be made off the
// downloading thread; one that grows past the limit goes to a file from there on. Past
// the first few MiB, the hashing moves to a thread of its own: each received piece is
// written to the file and copied into one of a few large buffers, which that thread
// hashes in order, so a large download is hashed beside its receiving instead of in its
// way, and the digest stays that of the bytes received. Another thread starts the
// writing of what is written to the disk, in steps: that can block while the disk is
// busy, and neither the receiving nor the hashing should wait for it.
class HashingSink final : public Sink {
 public:
  // Holds up to hold bytes before it makes a temporary file in the open folder dirfd
  // (named dir in messages), which must outlive the sink. While the download waits,
  // idle (when given) puts earlier files in place.
  HashingSink(int dirfd, std::string dir, bool sha256, size_t hold, OrderedCommits* idle)
      : dirfd_(dirfd), dir_(std::move(dir)), hold_(hold), idle_(idle), digest_(sha256) {}
  ~HashingSink() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    more_.notify_all();
    room_.notify_all();
  }
  HashingSink(const HashingSink&) = delete;
  HashingSink& operator=(const HashingSink&) = delete;

  // Makes the temporary file now, holding nothing.
  Status Open() {
    file_.emplace(ZAR_TRY(SyncTempFile::CreateAt(dirfd_, dir_)));
    ZAR_CHECK(file_->Write(held_));
    std::string().swap(held_);
    return {};
  }

  Status Write(std::string_view bytes) override {
    if (!file_) {
      if (held_.size() + bytes.size() <= hold_) {
        held_.append(bytes);
        size_ += static_cast<int64_t>(bytes.size());
        digest_.Update(bytes);
        return {};
      }
      ZAR_CHECK(Open());
    }
    ZAR_CHECK(file_->Write(bytes));
    size_ += static_cast<int64_t>(bytes.size());
    if (hasher_.joinable()) {
      pass(bytes);
      return {};
    }
    constexpr int64_t kBehindBytes = int64_t{4} << 20;
    if (size_ > kBehindBytes) {
      for (size_t i = 0; i < kBuffers; ++i) buffers_.push_back(std::make_unique_for_overwrite<char[]>(kBufferBytes));
      hasher_ = std::jthread([this] { hashBehind(); });
      // The writeback follows through a descriptor of its own; without one, Write
      // starts it itself.
      const int fd = file_->OpenForReading();
      if (fd >= 0) {
        writebackFd_ = base::Fd(fd);
        file_->HandOverWriteback();
        writeback_ = std::jthread([this] { startWriteback(); });
      }
      pass(bytes);
      return {};
    }
    digest_.Update(bytes);
    return {};
  }
  bool Idle() override {
    if (idle_ == nullptr) return false;
    idled_ = true;
    return idle_->RunReady();
  }
  // Whether the transport gave this download's waits to the commits.
  bool Idled() const { return idled_; }
  int64_t Size() const { return size_; }
  // The temporary file, when one was made; after FinalHex.
  std::optional<SyncTempFile>& File() { return file_; }
  // The bytes held when no file was made; after FinalHex.
  std::string TakeHeld() { return std::move(held_); }
  // Whether the hashing follows on its own thread (the file is large).
  bool Behind() const { return hasher_.joinable(); }
  // Says that nothing more comes: the hashing thread takes the last bytes and ends.
  void End() {
    if (!hasher_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      if (filling_ > 0) {
        sizes_[filled_ % kBuffers] = filling_;
        ++filled_;
        filling_ = 0;
      }
      done_ = true;
    }
    more_.notify_all();
  }
  // The digest of everything written; after End, waits for the thread to catch up.
  std::string FinalHex() {
    if (hasher_.joinable()) {
      hasher_.join();
      if (writeback_.joinable()) writeback_.join();
    }
    return digest_.FinalHex();
  }

 private:
  static constexpr size_t kBufferBytes = size_t{1} << 20;
  static constexpr size_t kBuffers = 8;

  // Copies bytes into the buffers for the hashing thread, waiting for a free one when
  // it is behind: the download cannot end before its digest anyway.
  void pass(std::string_view bytes) {
    while (!bytes.empty()) {
      if (filling_ == 0) {
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return stop_ || filled_ - hashed_ < kBuffers; });
        if (stop_) return;
        // Wakes the writeback too, which follows the bytes written.
        written_ = size_;
      }
      char* to = buffers_[filled_ % kBuffers].get();
      const size_t k = std::min(bytes.size(), kBufferBytes - filling_);
      std::memcpy(to + filling_, bytes.data(), k);
      filling_ += k;
      bytes.remove_prefix(k);
      if (filling_ == kBufferBytes) {
        {
          std::lock_guard lock(mu_);
          sizes_[filled_ % kBuffers] = filling_;
          ++filled_;
          written_ = size_;
        }
        filling_ = 0;
        more_.notify_all();
      }
    }
  }

  // Hashes the buffers in the order they were filled, until done_ and all are hashed, or
  // stop_.
  void hashBehind() {
    for (;;) {
      size_t at = 0;
      {
        std::unique_lock lock(mu_);
        more_.wait(lock, [&] { return stop_ || done_ || filled_ > hashed_; });
        if (stop_) return;
        if (filled_ == hashed_) return;  // done_, and everything is hashed
        at = hashed_ % kBuffers;
      }
      digest_.Update(std::string_view(buffers_[at].get(), sizes_[at]));
      {
        std::lock_guard lock(mu_);
        ++hashed_;
      }
      room_.notify_one();
    }
  }

  // Starts the writing to the disk of what is written, in steps, until done_ or stop_;
  // the flush before the rename waits for the rest.
  void startWriteback() {
    int64_t from = 0;
    for (;;) {
      int64_t upto = 0;
      {
        std::unique_lock lock(mu_);
        more_.wait(lock, [&] { return stop_ || done_ || written_ - from >= kWritebackStep; });
        if (stop_ || done_) return;
        upto = written_;
      }
      SyncTempFile::StartWriteback(writebackFd_.Get(), from, upto);
    }
  }

  static constexpr int64_t kWritebackStep = SyncTempFile::kWritebackStep;
  const int dirfd_;  // borrowed
  const std::string dir_;
  const size_t hold_;
  OrderedCommits* const idle_;
  bool idled_ = false;
  std::string held_;  // while there is no file
  std::optional<SyncTempFile> file_;
  // Written by Write until the thread starts, then by the thread alone until it ends.
  pullDigest digest_;
  int64_t size_ = 0;
  base::Fd writebackFd_;  // open while the writeback thread runs
  // Buffer filled_ % kBuffers is Write's while filled_ - hashed_ < kBuffers, filling_
  // bytes of it so far; buffer hashed_ % kBuffers is the thread's while hashed_ < filled_.
  std::vector<std::unique_ptr<char[]>> buffers_;  // kBuffers of kBufferBytes once the thread starts
  size_t sizes_[kBuffers] = {};
  size_t filling_ = 0;
  std::mutex mu_;
  std::condition_variable more_;  // a buffer filled, more written, or the end
  std::condition_variable room_;  // a buffer hashed, or stop_
  size_t filled_ = 0;    // guarded by mu_
  size_t hashed_ = 0;    // guarded by mu_
  int64_t written_ = 0;  // guarded by mu_: bytes the writeback may start
  bool done_ = false;    // guarded by mu_: nothing more comes
  bool stop_ = false;    // guarded by mu_: give up
  // Last: joined before the members they use go away.
  std::jthread hasher_;
  std::jthread writeback_;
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
             .LastPush = now,
             .RemoteModified = item.modified};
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

// Whether the object is small enough to have its flush overlap the next download. A
// large one waits for every file before it to be in place, and goes in place itself
// before the next starts: a kill during a long download finds what came before it done.
// A small one is received into memory, up to this size too, and a flushing thread
// makes its file.
constexpr int64_t kPipelinedBytes = int64_t{1} << 20;
bool pipelined(const pullItem& item) { return item.size >= 0 && item.size <= kPipelinedBytes; }

}  // namespace

// The leftovers of killed pulls in the folder this binding writes into go before the
// run writes there itself.
void removeLeftovers(const std::string& root, const Binding& binding) {
  auto target = files::WritablePath(root, binding.RelPath());
  if (!target) return;
  if (binding.Kind == "file") {
    RemoveSyncLeftovers(base::Dir(*target), false);
  } else {
    RemoveSyncLeftovers(*target, true);
  }
}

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

// rel of the real path abs inside real_root ("" for the root itself).
std::string relBelow(const std::string& real_root, const std::string& abs) {
  return abs.size() <= real_root.size() ? std::string() : abs.substr(real_root.size() + 1);
}

// An error of an open beneath the project whose walk was led out of it, as a refusal.
Error beneathError(Error err) {
  if (base::OsCode(err) == EXDEV) return Error(files::ErrPathEscapes);
  return err;
}

}  // namespace

Result<receivedFile> receivePulled(const base::Context& ctx, Blob& blob, std::string_view bucket,
                                   std::string_view key, const std::string& root, std::string_view rel,
                                   std::string_view algorithm, size_t hold, OrderedCommits* idle) {
  const std::string q = files::MustSlash(rel);
  const std::string parent = files::ParentDir(q);
  const std::string real_root = ZAR_TRY(base::EvalSymlinks(root));
  // Every folder is made and opened relative to the project folder, the kernel keeping
  // each step inside it: a folder swapped for a link after the checks below leads
  // nowhere else.
  base::Beneath project = ZAR_TRY(base::Beneath::Open(real_root));
  if (!parent.empty()) {
    // Made where the folders really lead, and only inside the project: a linked folder
    // must not have a pull create folders elsewhere before the target check refuses it.
    const std::string dir = ZAR_TRY(files::ConfineToVolume(real_root, base::Join(real_root, ".zevarizov"),
                                                           files::AbsFromRel(real_root, parent)));
    if (auto st = project.MkdirAll(relBelow(real_root, dir), 0755); !st) return Fail(beneathError(st.error()));
  }
  std::string target = ZAR_TRY(files::WritablePath(root, q));
  std::string dir = base::Dir(target);
  auto opened = project.OpenFile(relBelow(real_root, dir), O_RDONLY | O_DIRECTORY);
  if (!opened) return Fail(beneathError(opened.error()));
  base::Fd folder(*opened);
  HashingSink sink(folder.Get(), dir, algorithm == "sha256", hold, idle);
  if (hold == 0) ZAR_CHECK(sink.Open());
  ZAR_CHECK(blob.GetTo(ctx, bucket, key, sink));
  // A large file's flush runs while its hashing catches up, not after it.
  sink.End();
  if (sink.Behind()) ZAR_CHECK(sink.File()->Sync());
  std::string digits = sink.FinalHex();
  const int64_t size = sink.Size();
  return receivedFile{.tmp = std::move(sink.File()),
                      .held = sink.TakeHeld(),
                      .folder = std::move(folder),
                      .dir = std::move(dir),
                      .target = std::move(target),
                      .bytes = pulledBytes{.size = size, .digits = std::move(digits)},
                      .idled = sink.Idled()};
}

Status placePulled(SyncTempFile& tmp, const std::string& target, std::string_view rel, bool replace) {
  const std::string name = base::Base(target);
  if (replace) return tmp.RenameOver(name);
  if (auto st = tmp.RenameNew(name); !st) {
    // A file that appeared since the plan is the user's: never replaced.
    if (st.error().Is(base::ErrExist)) return Fail(destinationExists(files::MustSlash(rel)));
    return Fail(st.error());
  }
  return {};
}

bool pullUnchanged(const pullItem& item, const std::string& abs, int64_t local_size) {
  if (!remoteUnchanged(item.prev, item.size, item.etag, item.modified)) return false;
  return unchanged(localFile{.Path = item.rel, .Abs = abs, .Size = local_size}, item.prev);
}

namespace {

// Receives item and hands it to commits, which put it in place and store its record
// (record, on their placing thread) and then call report with what came and the stored
// row, in the order of the files handed in. A large one is in place (or failed) before
// this returns, and waits first for every file handed in before it.
// The saved version of the local file at target, kept before item's bytes (digits in
// algorithm) replace it; "" when it is what the record says or what comes.
Result<std::string> keepEdited(const pullItem& item, const std::string& target, const pulledBytes& bytes,
                               const std::string& algorithm, const KeepLocalFunc& keep) {
  if (!keep || !item.replace) return std::string();
  auto info = base::Lstat(target);
  if (!info) {
    if (info.error().Is(base::ErrNotExist)) return std::string();
    return Fail(info.error());
  }
  if (!info->IsRegular()) return std::string();
  const std::string local = ZAR_TRY(hashFile(target, algorithm));
  if (local == bytes.digits) return std::string();
  if (unchanged(localFile{.Path = item.rel, .Abs = target, .Size = info->size}, item.prev)) return std::string();
  return keep(item.rel, target);
}

Status pullInto(const base::Context& ctx, Blob& blob, std::string_view bucket, const std::string& root,
                const pullItem& item, std::string_view algorithm, OrderedCommits& commits,
                std::function<Result<Object>(const pulledBytes&)> record,
                std::function<void(const pulledBytes&, Object)> report, const KeepLocalFunc& keep) {
  const bool large = !pipelined(item);
  if (large) ZAR_CHECK(commits.Drain());
  const size_t hold = large ? 0 : static_cast<size_t>(kPipelinedBytes);
  receivedFile got = ZAR_TRY(
      receivePulled(ctx, blob, bucket, item.key, root, item.rel, algorithm, hold, large ? nullptr : &commits));
  OrderedCommits::Place place = [&item, &keep, algorithm = std::string(algorithm), target = std::move(got.target),
                                 bytes = std::move(got.bytes), record = std::move(record),
                                 report = std::move(report)](SyncTempFile& file) mutable -> Result<OrderedCommits::Report> {
    bytes.kept = ZAR_TRY(keepEdited(item, target, bytes, algorithm, keep));
    ZAR_CHECK(placePulled(file, target, item.rel, item.replace));
    Object stored = ZAR_TRY(record(bytes));
    return OrderedCommits::Report([bytes = std::move(bytes), report = std::move(report),
                                   stored = std::move(stored)]() mutable { report(bytes, std::move(stored)); });
  };
  // A transport that lends its waits to the commits will run the ready ones during the
  // next download; with any other they run now.
  const bool ready = !got.idled;
  if (got.tmp) {
    ZAR_CHECK(commits.Add(std::move(*got.tmp), std::move(place), ready));
  } else {
    ZAR_CHECK(commits.Add(std::move(got.folder), std::move(got.dir), std::move(got.held), std::move(place), ready));
  }
  if (large) ZAR_CHECK(commits.Drain());
  return {};
}

PullOutcome pullListing(const base::Context& ctx, Store& store, const std::string& root, Blob& blob,
                        const ProgressFunc& progress, const Binding& binding, const Remote& remote,
                        const KeepLocalFunc& keep) {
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
    if (!occupied) return fail(NamingPath(occupied.error(), *rel));
    if (*occupied && !tracked) return fail(destinationExists(*rel));
    plan.push_back(pullItem{.key = o.Key,
                            .rel = std::move(*rel),
                            .size = o.Size,
                            .etag = remoteETag(o.ETag),
                            .modified = o.Modified,
                            .prev = tracked ? it->second : Object{},
                            .tracked = tracked,
                            .replace = tracked});
  }

  removeLeftovers(root, binding);
  const base::Time now = base::Time::Now();
  const int64_t total = static_cast<int64_t>(plan.size());
  int64_t done = 0;
  reportProgress(progress, 0, total, "", 0, 0);
  OrderedCommits commits;
  // A failure ends the run once everything received before it is in place; a failure
  // of the commits themselves is their first one, which Drain answers again.
  auto stop = [&](Error e) {
    if (auto st = commits.Drain(); !st) return fail(st.error());
    return fail(std::move(e));
  };
  for (const pullItem& item : plan) {
    if (auto st = ctx.Err(); !st) return stop(st.error());
    if (item.tracked) {
      const std::string abs = files::AbsFromRel(root, item.rel);
      auto info = base::Lstat(abs);
      if (info && info->IsRegular() && pullUnchanged(item, abs, info->size)) {
        auto st = commits.Add([&, &item = item] {
          ++res.Skipped;
          res.Objects.push_back(item.prev);
          reportProgress(progress, ++done, total, item.rel, res.Downloaded, res.Skipped);
          return Status{};
        });
        if (!st) return stop(st.error());
        continue;
      }
      if (!info && !info.error().Is(base::ErrNotExist)) return stop(info.error());
    }
    auto record = [&, &item = item](const pulledBytes& bytes) -> Result<Object> {
      const std::string md5 = FormatContentHash("md5", bytes.digits);
      return storeRecord(store, pulledRecord(binding, item, item.etag.empty() ? md5 : item.etag, md5, bytes.size, now));
    };
    auto report = [&, &item = item](const pulledBytes& bytes, Object stored) {
      if (!bytes.kept.empty()) res.Kept.push_back(KeptVersion{.Path = item.rel, .TrashID = bytes.kept});
      res.Written.push_back(item.rel);
      ++res.Downloaded;
      res.Objects.push_back(std::move(stored));
      reportProgress(progress, ++done, total, item.rel, res.Downloaded, res.Skipped);
    };
    if (auto st = pullInto(ctx, blob, remote.Bucket, root, item, "md5", commits, record, report, keep); !st) {
      return stop(NamingPath(st.error(), item.rel));
    }
  }
  if (auto st = commits.Drain(); !st) return fail(st.error());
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
    auto there = localOccupant(root, *rel);
    if (!there) return Fail(NamingPath(there.error(), *rel));
    const bool occupied = *there;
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
                             const Remote& remote, const KeepLocalFunc& keep) {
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
  removeLeftovers(root, binding);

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
  OrderedCommits commits;
  auto stop = [&](Error e) {
    if (auto st = commits.Drain(); !st) return fail(st.error());
    return fail(std::move(e));
  };
  for (const pullItem& item : plan->downloads) {
    if (auto st = ctx.Err(); !st) return stop(st.error());
    auto record = [&, &item = item](const pulledBytes& bytes) -> Result<Object> {
      const std::string hash = std::string(kSha256Prefix) + bytes.digits;
      return storeRecord(store, pulledRecord(binding, item, item.etag.empty() ? hash : item.etag, hash, bytes.size, now));
    };
    auto report = [&, &item = item](const pulledBytes& bytes, Object stored) {
      pulled.push_back(pulledFile{.rel = item.rel, .key = item.key, .size = bytes.size, .sha = bytes.digits});
      if (!bytes.kept.empty()) res.Kept.push_back(KeptVersion{.Path = item.rel, .TrashID = bytes.kept});
      // The file is tracked now: a second plan must not take it for a stranger's.
      records->insert_or_assign(item.rel, stored);
      res.Written.push_back(item.rel);
      ++res.Downloaded;
      res.Objects.push_back(std::move(stored));
      reportProgress(progress, ++done, total, item.rel, res.Downloaded, res.Skipped);
    };
    if (auto st = pullInto(ctx, blob, remote.Bucket, root, item, "sha256", commits, record, report, keep); !st) {
      return stop(NamingPath(st.error(), item.rel));
    }
  }
  if (auto st = commits.Drain(); !st) return fail(st.error());

  auto second = manifest.Manifest(ctx, remote.Bucket, prefix);
  if (!second) return fail(second.error());
  if (manifestPullOK(pulled, plan->skips, indexManifest(*first), indexManifest(*second))) return out;
  auto again = planManifestPull(root, binding, *second, *records);
  if (!again) return fail(again.error());
  // The first file that differs from what this run left is the one named.
  if (!again->downloads.empty()) return fail(NamingPath(ErrSyncConflict, again->downloads.front().rel));
  return out;
}

PullOutcome PullReport(const base::Context& ctx, Store& store, const std::string& root, Blob& blob,
                       const ProgressFunc& progress, const Binding& binding, const Remote& remote,
                       const KeepLocalFunc& keep) {
  if (ManifestBlob* m = ManifestOf(blob)) {
    return pullWithManifest(ctx, store, root, blob, *m, progress, binding, remote, keep);
  }
  return pullListing(ctx, store, root, blob, progress, binding, remote, keep);
}

}  // namespace zar::remotes
