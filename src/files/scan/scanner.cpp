#include "files/scan/scanner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/sync.h"
#include "files/scan/ignore.h"
#include "files/index/linkprobe.h"
#include "files/index/shards.h"
#include "files/scan/pipeline.h"
#include "files/index/store.h"
#include "files/index/textindex.h"

namespace zar::files {
namespace {

bool hiddenName(std::string_view name) { return !name.empty() && name[0] == '.' && name != "." && name != ".."; }

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

// Records are large: they are ordered through an index permutation and moved once,
// and a list already in order (the walk's order mostly is) is not touched at all.
std::vector<Record> sortedByPath(std::vector<Record> recs) {
  auto by_path = [](const Record& a, const Record& b) { return a.Path < b.Path; };
  if (std::is_sorted(recs.begin(), recs.end(), by_path)) return recs;
  std::vector<size_t> order(recs.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return by_path(recs[a], recs[b]); });
  std::vector<Record> out;
  out.reserve(recs.size());
  for (size_t i : order) out.push_back(std::move(recs[i]));
  return out;
}

int64_t sinceNs(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - from).count();
}

// The reports of a step that runs beside an earlier one, held until release and then
// told in their order.
class heldReports {
 public:
  explicit heldReports(std::function<void(const ScanProgress&)> out) : out_(std::move(out)) {}
  std::function<void(const ScanProgress&)> Func() {
    if (!out_) return nullptr;
    return [this](const ScanProgress& p) {
      std::lock_guard lk(mu_);
      if (held_) {
        queue_.push_back(p);
      } else {
        out_(p);
      }
    };
  }
  void release() {
    std::lock_guard lk(mu_);
    held_ = false;
    for (const ScanProgress& p : queue_) out_(p);
    queue_.clear();
  }

 private:
  std::function<void(const ScanProgress&)> out_;
  std::mutex mu_;
  bool held_ = true;
  std::vector<ScanProgress> queue_;
};

}  // namespace

namespace scan {

Reporter::Reporter(std::function<void(const ScanProgress&)> progress, Clock::time_point start)
    : progress_(std::move(progress)), phase_start_(start), start_(start) {}

void Reporter::Report(ScanProgress p, bool force) {
  if (!progress_) return;
  std::lock_guard lock(mu_);
  const Clock::time_point now = Clock::now();
  if (p.Phase == last_phase_) {
    if (!force && last_report_ && now - *last_report_ < std::chrono::milliseconds(120)) return;
  } else {
    last_phase_ = p.Phase;
    phase_start_ = now;
  }
  last_report_ = now;
  p.Elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
  p.PhaseElapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - phase_start_).count();
  progress_(p);
}

bool Reporter::Due(std::string_view phase) {
  if (!progress_) return false;
  std::lock_guard lock(mu_);
  if (phase != last_phase_ || !last_report_) return true;
  return Clock::now() - *last_report_ >= std::chrono::milliseconds(120);
}

ScanReportFunc Reporter::Func() {
  return [this](const ScanProgress& p, bool force) { Report(p, force); };
}

namespace {

// What the walk's filter passes on to the scan.
enum class Told { Entry, Unlisted, Foreign };

// The walk's filter: which paths the scan is told of, and which folders it enters.
// Depends on nothing but the paths and the scan's settings, so it may run on a thread
// other than the scan's.
class WalkFilter {
 public:
  WalkFilter(const Scanner& s, bool tells_unlisted)
      : s_(s),
        vol_(s.volumeID()),
        prefix_(s.Root + "/"),
        clean_root_(s.Root.size() > 1 && base::Clean(s.Root) == s.Root),
        ignore_(s.Config.Ignore),
        tells_unlisted_(tells_unlisted) {}

  // One path of WalkTree; tell(what, rel, path, entry, err) hands it on, false ending
  // the walk. result takes the walk's own failure.
  template <class Tell>
  base::WalkAction Step(const base::Context& ctx, const std::string& path, const TreeEntry& entry, const Error* err,
                        const Tell& tell, Status& result) {
    if (ctx.Done()) {
      result = ctx.Err();
      return base::WalkAction::Stop;
    }
    Result<const std::string*> rel_of = relOf(path);
    if (!rel_of) {
      result = Fail(rel_of.error());
      return base::WalkAction::Stop;
    }
    const std::string& rel = **rel_of;
    if (err) {
      // Only the root's failure ends the walk; a folder below it that cannot be
      // listed is passed over, so the rest of the volume is still scanned.
      if (rel.empty()) {
        result = Fail(*err);
        return base::WalkAction::Stop;
      }
      if (!tells_unlisted_) return base::WalkAction::Continue;
      return tell(Told::Unlisted, rel, path, entry, err) ? base::WalkAction::Continue : base::WalkAction::Stop;
    }
    if (rel.empty()) return base::WalkAction::Continue;
    // SkipDir on a file would skip its remaining siblings.
    const base::WalkAction skip = entry.entry.IsDir() ? base::WalkAction::SkipDir : base::WalkAction::Continue;
    // The state folder and the extension sources are first segments; a clean slash
    // path (the walk's usual form) whose first segment is neither skips those tests.
    const std::string_view first = std::string_view(rel).substr(0, rel.find('/'));
    const bool plain = rel.find('\\') == std::string::npos && first != ".zevarizov" && first != "_zar";
    if (!plain && SkipForeignZevarizov(vol_, rel)) {
      if (!foreign_told_) {
        foreign_told_ = true;
        if (!tell(Told::Foreign, rel, path, entry, nullptr)) return base::WalkAction::Stop;
      }
      return skip;
    }
    // The project's own state folder (users, keys, credentials) is never indexed,
    // whatever the ignore list says.
    if (!plain && (isReservedHomeRel(rel) || IsExtensionSourcePath(rel))) return skip;
    if (ignore_.Match(rel)) return skip;
    if (!s_.Config.Hidden && hiddenName(entry.entry.name)) return skip;
    // Another writer's work in progress, or what a crash left of it.
    if (IsWriterTemporary(entry.entry.name)) return skip;
    return tell(Told::Entry, rel, path, entry, nullptr) ? base::WalkAction::Continue : base::WalkAction::Stop;
  }

 private:
  // The walk hands back clean joins of the root and listed names, so below a clean root
  // the relative path is the text after "<root>/"; the general RelSlash (Rel, Clean and
  // separator rewriting, twice per file and walk) stays for any other form.
  Result<const std::string*> relOf(const std::string& path) {
    if (clean_root_ && path.size() > prefix_.size() && base::HasPrefix(path, prefix_)) {
      std::string_view tail = std::string_view(path).substr(prefix_.size());
      if (tail.find('\\') == std::string_view::npos) {
        rel_buf_.assign(tail);
        return &rel_buf_;
      }
    }
    rel_buf_ = ZAR_TRY(RelSlash(s_.Root, path));
    return &rel_buf_;
  }

  const Scanner& s_;
  const std::string vol_;
  const std::string prefix_;
  const bool clean_root_;
  const IgnoreRules ignore_;
  const bool tells_unlisted_;
  bool foreign_told_ = false;
  // One buffer for every entry's relative path: the walk meets each once, in turn.
  std::string rel_buf_;
};

// The paths the walk's thread hands over at a time: their texts in one buffer, so a
// part costs the threads one allocation rather than three per path.
struct WalkedPart {
  struct Item {
    Told told = Told::Entry;
    base::FileType type = base::FileType::Unknown;
    uint32_t path_len = 0;
    uint32_t rel_len = 0;
    uint32_t name_len = 0;
    uint32_t name_at = 0;      // where its name starts in text
    int32_t folder = -1;       // its folder in folders, when it is to be examined
    bool examined = false;     // st holds the entry's own facts
    int examine_errno = 0;
    struct stat st {};
  };
  std::string text;  // of each item in turn: its path, its relative path, its name
  std::vector<Item> items;
  // By item, for the few that have them: why a folder could not be listed, and the
  // folder held open for an entry whose path is too long to open by name.
  std::vector<std::pair<size_t, Error>> errors;
  std::vector<std::pair<size_t, std::shared_ptr<platform::Fd>>> dirs;
  // The folders of the entries still to be examined, open until they are.
  std::vector<platform::Fd> folders;
  std::unordered_map<std::string, int32_t> folder_at;  // by path, while the part fills
  std::string last_folder;
  int32_t last_at = -1;
  // Stretches of items still being examined; the scan takes the part once none is left.
  std::mutex mu;
  std::condition_variable cv;
  size_t unexamined = 0;
};

// Paths per part, folders per part (each held open until its entries are examined),
// parts the walk's thread may be ahead of the scan, and items one examiner takes.
constexpr size_t kWalkedPart = 512;
constexpr size_t kWalkedFolders = 16;
constexpr size_t kWalkedAhead = 8;
constexpr size_t kExamineStretch = 128;
constexpr unsigned kExaminers = 4;

// An empty part with room for a full one.
std::shared_ptr<WalkedPart> newPart() {
  auto part = std::make_shared<WalkedPart>();
  part->items.reserve(kWalkedPart);
  part->text.reserve(kWalkedPart * 128);
  return part;
}

void examine(WalkedPart& part, size_t from, size_t to) {
  for (size_t i = from; i < to; i++) {
    WalkedPart::Item& w = part.items[i];
    if (w.folder < 0) continue;
    const char* name = part.text.c_str() + w.name_at;
    if (::fstatat(part.folders[static_cast<size_t>(w.folder)].Get(), name, &w.st, AT_SYMLINK_NOFOLLOW) == 0) {
      w.examined = true;
    } else {
      w.examine_errno = errno;
    }
  }
}

struct Stretch {
  std::shared_ptr<WalkedPart> part;
  size_t from = 0, to = 0;
};

}  // namespace

// The scan compares or inspects each file as the walk meets it, and the walk's own
// work (listing folders, examining every file) costs more than that: a thread of its
// own walks and filters, threads beside it examine the files a part at a time, and the
// paths reach the scan in the walk's order.
Status Walk(const base::Context& ctx, const Scanner& s, const Visitor& visit, const UnlistedFunc& on_unlisted) {
  WalkFilter filter(s, static_cast<bool>(on_unlisted));
  Status result;
  auto handle = [&](Told told, const std::string& rel, const std::string& path, const TreeEntry& entry,
                    const Error* err) -> bool {
    switch (told) {
      case Told::Foreign:
        if (s.OnForeignZevarizov) s.OnForeignZevarizov();
        return true;
      case Told::Unlisted:
        on_unlisted(rel, *err);
        return true;
      case Told::Entry:
        if (Status st = visit(rel, path, entry); !st) {
          result = st;
          return false;
        }
        return true;
    }
    return true;
  };

  base::BoundedQueue<std::shared_ptr<WalkedPart>> parts(kWalkedAhead);
  // Unbounded: it holds the stretches of parts that parts already bounds.
  base::BoundedQueue<Stretch> stretches(kWalkedAhead * (kWalkedPart / kExamineStretch + 1) + 1);
  Status walked;  // the walk thread's own failure
  std::atomic<bool> stopped{false};
  std::vector<std::jthread> examiners;
  std::jthread walker;
  auto examiner = [&] {
    while (std::optional<Stretch> st = stretches.Receive(base::Context::Background())) {
      examine(*st->part, st->from, st->to);
      std::lock_guard lk(st->part->mu);
      if (--st->part->unexamined == 0) {
        st->part->folders.clear();
        st->part->cv.notify_one();
      }
    }
  };
  // Started by the first part with more than one stretch: a small tree starts none.
  bool examiners_started = false;
  auto startExaminers = [&] {
    examiners_started = true;
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, kExaminers + 1) - 1;
    try {
      for (unsigned i = 0; i < n; i++) examiners.emplace_back(examiner);
    } catch (const std::system_error&) {
      // Fewer examiners; with none the walk's thread examines each part itself.
    }
  };
  try {
    walker = std::jthread([&] {
      std::shared_ptr<WalkedPart> part = newPart();
      // Hands the part on, its entries examined beside the walk when there is anyone to.
      auto send = [&]() -> bool {
        std::shared_ptr<WalkedPart> full = std::move(part);
        part = newPart();
        full->folder_at.clear();
        const size_t count = full->items.size();
        if (!examiners_started && count > kExamineStretch) startExaminers();
        const size_t stretch_count =
            examiners.empty() || count <= kExamineStretch ? 0 : (count + kExamineStretch - 1) / kExamineStretch;
        full->unexamined = stretch_count;
        if (stretch_count == 0) {
          examine(*full, 0, count);
          full->folders.clear();
        }
        if (!parts.Send(base::Context::Background(), full)) return false;
        for (size_t from = 0; from < count; from += kExamineStretch) {
          if (stretch_count == 0) break;
          if (!stretches.Send(base::Context::Background(), Stretch{full, from, std::min(count, from + kExamineStretch)})) {
            // Closed only once the scan stopped taking parts.
            return false;
          }
        }
        return true;
      };
      auto hand = [&](Told told, const std::string& rel, const std::string& path, const TreeEntry& entry,
                      const Error* err) -> bool {
        if (stopped.load(std::memory_order_relaxed)) return false;
        WalkedPart& p = *part;
        WalkedPart::Item& w = p.items.emplace_back();
        const size_t at = p.items.size() - 1;
        w.told = told;
        w.type = entry.entry.type;
        w.path_len = static_cast<uint32_t>(path.size());
        w.rel_len = static_cast<uint32_t>(rel.size());
        w.name_len = static_cast<uint32_t>(entry.entry.name.size());
        p.text += path;
        p.text += rel;
        w.name_at = static_cast<uint32_t>(p.text.size());
        p.text += entry.entry.name;
        // Each name is read as a C string by the examiners.
        p.text += '\0';
        if (err) p.errors.emplace_back(at, *err);
        if (told == Told::Entry && !entry.entry.IsDir()) {
          if (entry.dir_fd >= 0 && PathTooLong(path)) {
            p.dirs.emplace_back(at, std::make_shared<platform::Fd>(::fcntl(entry.dir_fd, F_DUPFD_CLOEXEC, 0)));
          }
          const std::string_view folder = std::string_view(path).substr(0, path.size() - entry.entry.name.size());
          if (entry.dir_fd >= 0 && (p.last_at < 0 || folder != p.last_folder)) {
            p.last_folder.assign(folder);
            auto [it, added] = p.folder_at.try_emplace(p.last_folder, -1);
            if (added) {
              platform::Fd dup(::fcntl(entry.dir_fd, F_DUPFD_CLOEXEC, 0));
              if (dup.Valid()) {
                it->second = static_cast<int32_t>(p.folders.size());
                p.folders.push_back(std::move(dup));
              }
            }
            p.last_at = it->second;
          }
          w.folder = entry.dir_fd >= 0 ? p.last_at : -1;
          if (w.folder < 0) {
            // No descriptor to spare, or the root's own entry: examined here.
            const int rc = entry.dir_fd >= 0 ? ::fstatat(entry.dir_fd, entry.entry.name.c_str(), &w.st, AT_SYMLINK_NOFOLLOW)
                                             : ::lstat(path.c_str(), &w.st);
            w.examined = rc == 0;
            if (rc != 0) w.examine_errno = errno;
          }
        }
        if (p.items.size() < kWalkedPart && p.folders.size() < kWalkedFolders) return true;
        return send();
      };
      WalkTree(s.Root, [&](const std::string& path, const TreeEntry& entry, const Error* err) {
        return filter.Step(ctx, path, entry, err, hand, walked);
      });
      if (!part->items.empty()) (void)send();
      parts.Close();
    });
  } catch (const std::system_error&) {
    // No thread to be had: the scan walks as well.
    WalkTree(s.Root, [&](const std::string& path, const TreeEntry& entry, const Error* err) {
      return filter.Step(ctx, path, entry, err, handle, walked);
    });
    return result ? walked : result;
  }
  // Reused for every path: their buffers grow to the longest and stay.
  std::string path, rel;
  TreeEntry entry;
  bool going = true;
  while (going) {
    std::optional<std::shared_ptr<WalkedPart>> got = parts.Receive(base::Context::Background());
    if (!got) break;
    WalkedPart& part = **got;
    {
      std::unique_lock lk(part.mu);
      part.cv.wait(lk, [&] { return part.unexamined == 0; });
    }
    size_t pos = 0, error_at = 0, dir_at = 0;
    const std::string_view text = part.text;
    for (size_t i = 0; i < part.items.size() && going; i++) {
      const WalkedPart::Item& w = part.items[i];
      path.assign(text.substr(pos, w.path_len));
      rel.assign(text.substr(pos + w.path_len, w.rel_len));
      entry.entry.name.assign(text.substr(w.name_at, w.name_len));
      pos = w.name_at + w.name_len + 1;
      entry.entry.type = w.type;
      entry.dir_fd = -1;
      if (dir_at < part.dirs.size() && part.dirs[dir_at].first == i) entry.dir_fd = part.dirs[dir_at++].second->Get();
      entry.known = w.examined ? &w.st : nullptr;
      entry.known_errno = w.examine_errno;
      const Error* err = nullptr;
      if (error_at < part.errors.size() && part.errors[error_at].first == i) err = &part.errors[error_at++].second;
      going = handle(w.told, rel, path, entry, err);
    }
  }
  if (!going) {
    // The walk's thread stops at its next path; what it still sends is dropped.
    stopped.store(true, std::memory_order_relaxed);
    parts.Close();
  }
  walker.join();
  // Every part sent was taken or dropped: what examiners still hold ends with them.
  stretches.Close();
  for (auto& t : examiners) t.join();
  if (!result) return result;
  return walked;
}

namespace {

FileContext newContext(const Scanner& s, const Job& job) {
  FileContext ctx;
  ctx.Root = s.Root;
  ctx.AbsPath = job.io.empty() ? job.abs : job.io;
  ctx.RelPath = job.rel;
  ctx.Info = job.info;
  ctx.Volume = s.Volume;
  ctx.Volumes = s.Volumes;
  ctx.DirEntry = job.entry;
  ctx.KnownHash = job.known_hash;
  return ctx;
}

}  // namespace

Result<ChainResult> Inspect(const Scanner& s, const Job& job, Mode mode) {
  FileContext ctx = newContext(s, job);
  ChainResult out;
  out.rec = job.base;
  for (const auto& in : s.Inspectors) {
    if (!in) continue;
    if (in->Name() == "lines" && !s.LineCounts) continue;
    if (!in->Supports(ctx)) continue;
    const bool heavy = IsHeavyFor(*in, ctx);
    if (mode == Mode::Light && heavy) {
      out.needs_heavy = true;
      continue;
    }
    if (mode == Mode::Heavy && !heavy) continue;
    if (Status st = in->Inspect(ctx, out.rec); !st) {
      return Fail(Errorf("%s: %s: %w", std::string(in->Name()), job.rel, st.error()));
    }
  }
  Record& rec = out.rec;
  if (job.is_link) rec.Symlink = true;
  if (rec.Kind.empty()) rec.Kind = std::string(KindUnknown);
  if (rec.LinkOK) {
    rec.IndexText.clear();
    rec.IndexTextOK = false;
  } else if (ctx.Text) {
    rec.IndexText = clipUTF8(*ctx.Text);
    rec.IndexTextOK = true;
  }
  if (!out.needs_heavy) rec.HeavyDone = true;
  rec.Volume = s.volumeID();
  rec.Path = FormatZarPath(rec.Volume, job.rel);
  return out;
}

bool HeavyFor(const Scanner& s, const Job& job, std::function<void()>* warmup) {
  FileContext ctx = newContext(s, job);
  for (const auto& in : s.Inspectors) {
    const auto* heavy = in ? dynamic_cast<const HeavyInspector*>(in.get()) : nullptr;
    if (heavy && in->Supports(ctx) && heavy->Heavy(ctx)) {
      if (warmup) *warmup = heavy->Warmup(ctx);
      return true;
    }
  }
  return false;
}

std::vector<VolumeRoot> FollowRoots(const Scanner& s) {
  std::vector<VolumeRoot> out;
  auto add = [&](const std::string& id, const std::string& root) {
    if (root.empty()) return;
    Result<std::string> real = base::EvalSymlinks(root);
    if (real) out.push_back(VolumeRoot{id.empty() ? "home" : id, *real});
  };
  add(s.volumeID(), s.Root);
  for (const VolumeRoot& v : s.Volumes) add(v.ID, v.Path);
  return out;
}

std::optional<std::string> FollowTarget(const std::vector<VolumeRoot>& roots, const std::string& abs) {
  Result<std::string> target = base::EvalSymlinks(abs);
  if (!target) return std::nullopt;
  for (const VolumeRoot& root : roots) {
    if (!WithinVolume(root.Path, *target)) continue;
    if (root.ID == "home") {
      Result<std::string> rel = RelSlash(root.Path, *target);
      if (!rel || isReservedHomeRel(*rel)) return std::nullopt;
    }
    return std::move(*target);
  }
  return std::nullopt;
}

}  // namespace scan

Scanner::~Scanner() = default;

std::string Scanner::volumeID() const { return Volume.empty() ? "home" : Volume; }

int Scanner::maxWorkers() {
  // Inspection waits on the disk as much as on the processor, so a few workers per
  // processor still pay; far beyond that a large setting only costs threads.
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::max(8u, 4 * n));
}

int Scanner::workers() const {
  if (Workers > 0) return static_cast<int>(std::min<int64_t>(Workers, maxWorkers()));
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp<unsigned>(n, 1, 8));
}

int Scanner::mediaWorkers() const { return std::min(workers(), 4); }

bool Scanner::isTyped(std::string_view rel) const {
  size_t seg = rel.find_last_of("/\\");
  std::string_view name = seg == std::string_view::npos ? rel : rel.substr(seg + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot);
  if (TypedExts.empty()) return equalFoldASCII(ext, ".article") || equalFoldASCII(ext, ".note");
  return std::any_of(TypedExts.begin(), TypedExts.end(), [&](const std::string& e) { return equalFoldASCII(e, ext); });
}

void Scanner::startWarmup(std::function<void()> warmup) {
  if (warmup_.joinable() || !warmup) return;
  try {
    warmup_ = std::jthread(std::move(warmup));
  } catch (const std::system_error&) {
    // Only an early start is lost; the heavy pass prepares what it needs itself.
  }
}

ScanResult Scanner::Scan(const base::Context& ctx, Store* store) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const base::Time scanned_at = base::Time::Now();
  scan::Reporter rep(Progress, start);
  const std::string vol = volumeID();
  auto failed = [](Error err) {
    ScanResult r;
    r.Err = Fail(std::move(err));
    return r;
  };

  // The counting walk also compares each file with its row, read beside it in path
  // order. When every file turns out unchanged (the usual rescan), the inspection step
  // and its second walk are left out. Typed documents have an index of their own, so
  // OnDocs changes none of these rows.
  scan::StoredRows rows(store, vol);
  std::set<std::string> structured;
  if (store) {
    if (Status opened = rows.Open(); !opened) return failed(opened.error());
    auto unindexed = store->UnindexedStructuredFiles(vol);
    if (!unindexed) return failed(unindexed.error());
    structured = std::move(*unindexed);
  }
  scan::Precheck pre(*this, rows, structured);
  pre.active = store != nullptr;
  // The records handed back and those the plugin step reads are the kept rows, read
  // whole once the walk settled them.
  pre.keep_keys = KeepRecords || static_cast<bool>(OnPluginInspectors);
  auto compare = [&](const std::string& rel, const std::string& abs, const TreeEntry& entry) {
    if (std::optional<scan::Precheck::Facts> facts = pre.FactsOf(abs, entry)) {
      pre.Settle(rel, facts->size, facts->mtime_ns);
    }
  };

  // Counting walk. A typed file that is a managed link is no document: the heads of the
  // typed files are read once the walk is over, on the scan's workers (probe_at, in walk
  // order). A path too long to open by name is read at once, through its folder, which
  // stays open only while the walk is in it (its probe_at is then empty).
  std::set<std::string> dirs;
  std::vector<std::string> typed;
  std::vector<std::string> probe_at;
  int64_t files = 0;
  Status walked = scan::Walk(
      ctx, *this,
      [&](const std::string& rel, const std::string& abs, const TreeEntry& entry) -> Status {
        if (entry.entry.IsDir()) {
          dirs.insert(rel);
          return {};
        }
        files++;
        if (pre.active) compare(rel, abs, entry);
        if (isTyped(rel)) {
          if (!PathTooLong(abs)) {
            typed.push_back(rel);
            probe_at.push_back(abs);
          } else if (!ProbeManagedLinkFile(entry.IoPath(abs))) {
            typed.push_back(rel);
            probe_at.emplace_back();
          }
        }
        if (!rep.Due("count")) return {};
        rep.Report({.Phase = "count",
                    .Files = files,
                    .Directories = static_cast<int64_t>(dirs.size()),
                    .Current = rel},
                   false);
        return {};
      },
      // A folder that cannot be listed is left to the inspection walk, which reports it.
      [&](const std::string&, const Error&) { pre.active = false; });
  if (!walked) return failed(walked.error());
  {
    std::vector<char> link(typed.size(), 0);
    base::ForEachOnThreads(typed.size(), static_cast<size_t>(workers()), [&](size_t i) {
      if (!probe_at[i].empty()) link[i] = ProbeManagedLinkFile(probe_at[i]) ? 1 : 0;
    });
    size_t kept = 0;
    for (size_t i = 0; i < typed.size(); ++i) {
      if (link[i]) continue;
      if (kept != i) typed[kept] = std::move(typed[i]);
      ++kept;
    }
    typed.resize(kept);
    probe_at = {};
  }
  const int64_t dir_count = static_cast<int64_t>(dirs.size());
  rep.Report({.Phase = "count", .Files = files, .Total = files, .Directories = dir_count}, true);

  if (OnDirs) OnDirs(dirs);
  // The typed documents have an index of their own: they are indexed beside the
  // inspection, whose reports wait for theirs, so the phases are told in their order.
  // A failure of theirs ends the inspection and is the scan's, as when they came first.
  base::CancelableContext inspecting = base::WithCancel(ctx);
  heldReports held(Progress);
  scan::Reporter inspect_rep(held.Func(), start);
  Status docs_indexed;
  std::jthread docs;
  if (OnDocs) {
    docs = std::jthread([&] {
      if (!typed.empty()) {
        rep.Report({.Phase = "types", .Total = static_cast<int64_t>(typed.size()), .Directories = dir_count}, true);
      }
      docs_indexed = OnDocs(ctx, typed, rep.Func());
      if (!docs_indexed) inspecting.cancel();
      held.release();
    });
  } else {
    held.release();
  }
  auto docs_failed = [&]() -> std::optional<Error> {
    if (docs.joinable()) docs.join();
    if (!docs_indexed) return docs_indexed.error();
    return std::nullopt;
  };

  scan::PipelineResult piped;
  if (pre.active && pre.settled == files) {
    // Nothing changed: every row met stays as stored; the rest are gone.
    piped.files = pre.settled;
    piped.skipped = pre.settled;
    Result<std::vector<std::string>> not_met = rows.NotMet();
    if (!not_met) {
      if (auto err = docs_failed()) return failed(*err);
      return failed(not_met.error());
    }
    piped.gone = std::move(*not_met);
    if (OnListed) OnListed();
    scan::PluginPass plugins(*this);
    Status read = plugins.AddKept(store, pre.kept, piped.records);
    pre.kept = {};
    if (auto err = docs_failed()) return failed(*err);
    if (!read) return failed(read.error());
    plugins.Run(ctx, piped.records, 0, piped.skipped, dir_count, inspect_rep);
  } else {
    piped = scan::InspectAll(inspecting.ctx, *this, store, structured, files, dir_count, inspect_rep);
    if (auto err = docs_failed()) return failed(*err);
    if (!piped.err) return failed(piped.err.error());
  }

  ScanResult out;
  if (KeepRecords) out.Records = sortedByPath(std::move(piped.records));
  piped.records = {};
  ScanTotals& t = out.Totals;
  t.Files = piped.files;
  t.Directories = dir_count;
  t.Inspected = piped.inspected;
  t.Skipped = piped.skipped;
  t.Errors = piped.errors;
  t.FirstErrors = std::move(piped.first_errors);
  t.Elapsed = sinceNs(start);
  t.ScannedAt = scanned_at;

  if (store) {
    rep.Report({.Phase = "write",
                .Files = t.Files,
                .Total = files,
                .Directories = dir_count,
                .Inspected = t.Inspected,
                .Skipped = t.Skipped},
               true);
    const std::vector<std::string>& gone = piped.gone;
    if (!gone.empty()) {
      if (Status st = store->DeletePathsVolume(vol, gone); !st) {
        out.Err = st;
        return out;
      }
    }
    t.Removed = static_cast<int64_t>(gone.size());
    t.Elapsed = sinceNs(start);
    Meta meta{.Volume = vol, .ScannedAt = scanned_at, .Root = Root, .Files = t.Files, .Directories = dir_count};
    if (Status st = store->WriteMeta(meta); !st) {
      out.Err = st;
      return out;
    }
  }
  rep.Report({.Phase = "done",
              .Files = t.Files,
              .Total = t.Files,
              .Directories = dir_count,
              .Inspected = t.Inspected,
              .Skipped = t.Skipped},
             true);
  return out;
}

Result<Record> Scanner::InspectOne(std::string_view rel_in, const KnownContent* known, const std::string& at) const {
  const std::string rel = MustSlash(rel_in);
  if (rel.empty()) return Fail("empty path");
  const std::string abs = AbsFromRel(Root, rel);
  if (!WithinVolume(Root, abs)) return Fail("path escapes project");
  scan::Job job;
  job.rel = rel;
  job.abs = abs;
  job.info = ZAR_TRY(base::Lstat(at.empty() ? abs : at));
  if (!at.empty()) {
    if (!job.info.IsRegular()) return Fail("not a regular file");
    job.io = at;
  }
  if (job.info.IsDir()) return Fail("is a directory");
  if (job.info.IsSymlink()) {
    std::optional<std::string> target;
    if (Config.FollowSymlinks) target = scan::FollowTarget(scan::FollowRoots(*this), abs);
    Result<base::FileInfo> info = target ? base::Stat(*target) : Result<base::FileInfo>(Fail("not followed"));
    if (info) {
      job.info = *info;
      job.io = std::move(*target);
    } else {
      job.is_link = true;
    }
  }
  if (known && job.info.IsRegular() && job.info.dev == known->Info.dev && job.info.ino == known->Info.ino &&
      job.info.size == known->Info.size && job.info.mtime_ns == known->Info.mtime_ns) {
    job.known_hash = known->Hash;
  }
  Result<scan::ChainResult> r = scan::Inspect(*this, job, scan::Mode::All);
  if (!r) return Fail(r.error());
  return std::move(r->rec);
}

namespace {

void collectDirs(const std::string& root, const config::Scan& cfg, std::set<std::string>& out, Status& result) {
  WalkTree(root, [&](const std::string& path, const TreeEntry& walked, const Error* err) {
    const base::DirEntry& entry = walked.entry;
    if (err) {
      result = Fail(*err);
      return base::WalkAction::Stop;
    }
    if (!entry.IsDir() && !entry.IsSymlink()) return base::WalkAction::Continue;
    Result<std::string> rel = RelSlash(root, path);
    if (!rel) {
      result = Fail(rel.error());
      return base::WalkAction::Stop;
    }
    if (rel->empty()) return base::WalkAction::Continue;
    if (entry.IsSymlink()) {
      // A followed link to a folder is listed but, like every link, never entered.
      if (!cfg.FollowSymlinks) return base::WalkAction::Continue;
      Result<base::FileInfo> target = walked.Stat(path);
      if (!target || !target->IsDir()) return base::WalkAction::Continue;
    }
    const base::WalkAction skip = entry.IsDir() ? base::WalkAction::SkipDir : base::WalkAction::Continue;
    if (isReservedHomeRel(*rel) || Ignored(*rel, cfg.Ignore) || IsExtensionSourcePath(*rel)) return skip;
    if (!cfg.Hidden && hiddenName(entry.name)) return skip;
    if (IsWriterTemporary(entry.name)) return skip;
    out.insert(*rel);
    return base::WalkAction::Continue;
  });
}

}  // namespace

Result<std::set<std::string>> CollectDirs(const std::string& root, const config::Scan& cfg,
                                          std::set<std::string>* partial) {
  std::set<std::string> out;
  Status result;
  collectDirs(root, cfg, out, result);
  if (!result) {
    if (partial) *partial = std::move(out);
    return Fail(result.error());
  }
  return out;
}

bool SkipWatch(std::string_view rel_in, const config::Scan& cfg) {
  const std::string rel = MustSlash(rel_in);
  if (rel.empty()) return true;
  if (isReservedHomeRel(rel) || Ignored(rel, cfg.Ignore) || IsExtensionSourcePath(rel)) return true;
  size_t slash = rel.rfind('/');
  const std::string_view last = slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
  if (IsWriterTemporary(last) || IsCompileTemp(rel)) return true;
  if (cfg.Hidden) return false;
  return hiddenName(last);
}

bool IsExtensionSourcePath(std::string_view rel_in) {
  const std::string rel = MustSlash(rel_in);
  return rel == "_zar/extensions" || base::HasPrefix(rel, "_zar/extensions/");
}

}  // namespace zar::files
