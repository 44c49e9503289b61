#include "files/scan/scanner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/fd.h"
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
    // Told of each one met; the scan tells its caller once.
    if (!plain && SkipForeignZevarizov(vol_, rel)) {
      if (!tell(Told::Foreign, rel, path, entry, nullptr)) return base::WalkAction::Stop;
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
  // One buffer for every entry's relative path: the walk meets each once, in turn.
  std::string rel_buf_;
};

// One folder of the walk. Whichever thread claims it first lists it; the scan's thread
// takes the folders in the walk's order and drops each once it has passed it.
struct Listed {
  static constexpr uint8_t kWaiting = 0, kClaimed = 1, kDone = 2;
  struct Item {
    Told told = Told::Entry;
    base::FileType type = base::FileType::Unknown;
    bool enter = false;     // a folder walked right after it: the next of subfolders
    bool examined = false;  // st holds the entry's own facts
    int examine_errno = 0;
    uint32_t path_at = 0;  // where its path starts in text; its relative path follows
    uint32_t path_len = 0;
    uint32_t rel_len = 0;
    uint32_t name_len = 0;  // its name ends its path
    struct stat st {};
  };
  std::string path;  // clean
  // Where the walk meets it: its place among its parent's subfolders, after its
  // parent's, four bytes (high first) a level, so that keys compare as the walk goes.
  std::string order;
  base::DirEntry self;
  // The folder it lies in, held open until it is opened by its name there (the root has
  // none).
  std::shared_ptr<base::Fd> parent;
  size_t name_pos = 0;  // where its name starts in path
  // Too deep for the listing threads: the scan's thread walks it alone.
  bool deep = false;
  std::atomic<uint8_t> state{kWaiting};
  std::string text;
  std::vector<Item> items;
  std::vector<std::pair<size_t, Error>> errors;  // by item: why a folder could not be listed
  std::vector<std::shared_ptr<Listed>> subfolders;
  Status stop;  // the filter's own failure, met after the last item
};

// Threads that list folders ahead of the scan (besides the scan's own), items they may
// be ahead by, folders they may hold open for subfolders still to be listed, and the
// longest path below the root (bytes) of a folder they list.
constexpr unsigned kListers = 4;
constexpr int64_t kListedAhead = 8192;
constexpr int kHeldParents = 128;
constexpr size_t kListedSpan = 2048;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Lists folders on threads of its own, always the folder waiting that the walk meets
// first, so that they keep just ahead of the scan. A folder is opened by its name in its
// parent, as WalkTree opens it, the parent held open until then.
class TreeLister {
 public:
  TreeLister(const base::Context& ctx, const Scanner& s, bool tells_unlisted, std::string root_path)
      : ctx_(ctx), s_(s), tells_unlisted_(tells_unlisted), rel_at_(root_path == "/" ? 1 : root_path.size() + 1) {}
  ~TreeLister() { Close(); }

  // Lists f on the calling thread with its own filter, unless a lister has claimed it;
  // returns once f is listed.
  void Obtain(const std::shared_ptr<Listed>& f, WalkFilter& filter) {
    uint8_t waiting = Listed::kWaiting;
    if (f->state.compare_exchange_strong(waiting, Listed::kClaimed, std::memory_order_acq_rel)) {
      list(*f, filter);
      f->state.store(Listed::kDone, std::memory_order_release);
      return;
    }
    uint8_t st;
    while ((st = f->state.load(std::memory_order_acquire)) != Listed::kDone) f->state.wait(st, std::memory_order_acquire);
  }

  // Starts the listing threads; with none to be had, the scan's thread lists every folder.
  void Start() {
    if (started_) return;
    started_ = true;
    const unsigned n = std::min(kListers, std::max(1u, std::thread::hardware_concurrency()));
    try {
      for (unsigned i = 0; i < n; i++) threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // Fewer listers, perhaps none.
    }
  }

  // The scan has passed f: what it held no longer counts against the listers.
  void Passed(const Listed& f) {
    const int64_t n = static_cast<int64_t>(f.items.size());
    const int64_t before = ahead_.fetch_sub(n, std::memory_order_acq_rel);
    if (before >= kListedAhead && before - n < kListedAhead) roomMade();
  }

  void Close() {
    std::vector<std::shared_ptr<Listed>> dropped;
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      dropped.swap(pending_);
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    // Dropped outside the lock: a folder dropped may let go of the last hold on its
    // parent, which takes the lock.
    dropped.clear();
  }

 private:
  void run() {
    WalkFilter filter(s_, tells_unlisted_);
    while (std::shared_ptr<Listed> f = next()) {
      uint8_t waiting = Listed::kWaiting;
      if (!f->state.compare_exchange_strong(waiting, Listed::kClaimed, std::memory_order_acq_rel)) continue;
      list(*f, filter);
      f->state.store(Listed::kDone, std::memory_order_release);
      f->state.notify_all();
    }
  }

  std::shared_ptr<Listed> next() {
    std::unique_lock lk(mu_);
    while (true) {
      if (closing_) return nullptr;
      if (!pending_.empty() && ahead_.load(std::memory_order_acquire) < kListedAhead &&
          held_.load(std::memory_order_acquire) < kHeldParents) {
        std::pop_heap(pending_.begin(), pending_.end(), later);
        std::shared_ptr<Listed> f = std::move(pending_.back());
        pending_.pop_back();
        return f;
      }
      idle_++;
      cv_.wait(lk);
      idle_--;
    }
  }

  void roomMade() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

  // f's entries through filter, each file examined, its subfolders made and handed to the
  // listers; a folder that cannot be opened or listed is told as the walk tells it.
  void list(Listed& f, WalkFilter& filter) {
    auto tell = [&](Told told, const std::string& rel, const std::string& path, const TreeEntry& entry,
                    const Error* err) -> bool {
      Listed::Item& w = f.items.emplace_back();
      w.told = told;
      w.type = entry.entry.type;
      w.path_at = static_cast<uint32_t>(f.text.size());
      w.path_len = static_cast<uint32_t>(path.size());
      w.rel_len = static_cast<uint32_t>(rel.size());
      w.name_len = static_cast<uint32_t>(entry.entry.name.size());
      f.text += path;
      f.text += rel;
      if (err) f.errors.emplace_back(f.items.size() - 1, *err);
      if (told == Told::Entry && !entry.entry.IsDir()) {
        const int rc = entry.dir_fd >= 0 ? ::fstatat(entry.dir_fd, entry.entry.name.c_str(), &w.st, AT_SYMLINK_NOFOLLOW)
                                         : ::lstat(path.c_str(), &w.st);
        w.examined = rc == 0;
        if (rc != 0) w.examine_errno = errno;
      }
      return true;
    };
    auto unlisted = [&](const Error& err) {
      Status failed;
      if (filter.Step(ctx_, f.path, TreeEntry{f.self, -1}, &err, tell, failed) == base::WalkAction::Stop) f.stop = failed;
      ahead_.fetch_add(static_cast<int64_t>(f.items.size()), std::memory_order_acq_rel);
    };
    base::Fd own(::openat(f.parent ? f.parent->Get() : AT_FDCWD, f.path.c_str() + f.name_pos, kFolderFlags));
    const int open_errno = errno;
    f.parent.reset();
    if (!own) {
      unlisted(base::OsErr("open", f.path, open_errno));
      return;
    }
    const int fd = own.Get();
    Result<std::vector<base::DirEntry>> listed = base::ReadDirAt(fd, f.path);
    if (!listed) {
      unlisted(listed.error());
      return;
    }
    f.items.reserve(listed->size());
    f.text.reserve(listed->size() * 2 * (f.path.size() + 24));
    std::shared_ptr<base::Fd> held;  // f's descriptor, once a subfolder needs it open
    std::string child = f.path;
    if (child != "/") child += '/';
    const size_t name_pos = child.size();
    size_t pushed = 0;
    for (base::DirEntry& e : *listed) {
      child.resize(name_pos);
      child += e.name;
      const TreeEntry entry{std::move(e), fd};
      Status failed;
      const base::WalkAction a = filter.Step(ctx_, child, entry, nullptr, tell, failed);
      if (a == base::WalkAction::Stop) {
        f.stop = failed;
        break;
      }
      if (a != base::WalkAction::Continue || !entry.entry.IsDir()) continue;
      f.items.back().enter = true;
      if (!held) held = holdOpen(std::move(own));
      auto sub = std::make_shared<Listed>();
      sub->path = child;
      const auto at = static_cast<uint32_t>(f.subfolders.size());
      sub->order.reserve(f.order.size() + 4);
      sub->order = f.order;
      for (int shift = 24; shift >= 0; shift -= 8) sub->order += static_cast<char>((at >> shift) & 0xff);
      sub->self = entry.entry;
      sub->parent = held;
      sub->name_pos = name_pos;
      if (child.size() - rel_at_ >= kListedSpan) {
        sub->deep = true;
        sub->state.store(Listed::kDone, std::memory_order_relaxed);
      } else {
        pushed++;
      }
      f.subfolders.push_back(std::move(sub));
    }
    ahead_.fetch_add(static_cast<int64_t>(f.items.size()), std::memory_order_acq_rel);
    if (pushed == 0) return;
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      if (closing_) return;
      for (const std::shared_ptr<Listed>& sub : f.subfolders) {
        if (sub->deep) continue;
        pending_.push_back(sub);
        std::push_heap(pending_.begin(), pending_.end(), later);
      }
      wake = idle_ > 0;
    }
    if (wake) {
      if (pushed == 1) {
        cv_.notify_one();
      } else {
        cv_.notify_all();
      }
    }
  }

  // The heap's order: the folder the walk meets first on top.
  static bool later(const std::shared_ptr<Listed>& a, const std::shared_ptr<Listed>& b) { return b->order < a->order; }

  // A listed folder's descriptor, kept open while a subfolder waits to be opened in it.
  std::shared_ptr<base::Fd> holdOpen(base::Fd own) {
    held_.fetch_add(1, std::memory_order_acq_rel);
    return std::shared_ptr<base::Fd>(new base::Fd(std::move(own)), [this](base::Fd* p) {
      delete p;
      if (held_.fetch_sub(1, std::memory_order_acq_rel) == kHeldParents) roomMade();
    });
  }

  const base::Context& ctx_;
  const Scanner& s_;
  const bool tells_unlisted_;
  const size_t rel_at_;  // where a folder's path below the root starts
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Listed>> pending_;  // a heap by later
  bool closing_ = false;
  int idle_ = 0;
  std::atomic<int64_t> ahead_{0};  // items listed and not passed yet
  std::atomic<int> held_{0};       // parents held open by holdOpen
  bool started_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace

// The scan compares or inspects each file as the walk meets it, and listing folders and
// examining their files costs more than that: threads beside the scan's list folders
// ahead of it and examine their files, and the paths reach the scan in the walk's order.
Status Walk(const base::Context& ctx, const Scanner& s, const Visitor& visit, const UnlistedFunc& on_unlisted) {
  WalkFilter filter(s, static_cast<bool>(on_unlisted));
  Status result;  // the visitor's failure
  Status walked;  // the walk's own
  bool foreign_told = false;
  auto handle = [&](Told told, const std::string& rel, const std::string& path, const TreeEntry& entry,
                    const Error* err) -> bool {
    switch (told) {
      case Told::Foreign:
        if (foreign_told) return true;
        foreign_told = true;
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
  auto done = [&]() -> Status { return result ? walked : result; };

  // The root is examined and opened as WalkTree does.
  const std::string& root = s.Root;
  base::DirEntry self{base::Base(root), base::FileType::Unknown};
  struct stat root_st;
  if (::lstat(root.c_str(), &root_st) != 0) {
    Error err = base::OsErr("lstat", root, errno);
    filter.Step(ctx, root, TreeEntry{self, -1}, &err, handle, walked);
    return done();
  }
  self.type = base::TypeOfMode(root_st.st_mode);
  if (filter.Step(ctx, root, TreeEntry{self, -1}, nullptr, handle, walked) != base::WalkAction::Continue ||
      !self.IsDir()) {
    return done();
  }
  const std::string root_path = base::Clean(root);
  TreeLister lister(ctx, s, static_cast<bool>(on_unlisted), root_path);
  auto top = std::make_shared<Listed>();
  top->path = root_path;
  top->self = self;

  struct Cursor {
    std::shared_ptr<Listed> f;
    size_t next = 0, error_at = 0, sub_at = 0;
  };
  std::vector<Cursor> stack;
  // Reused for every path: their buffers grow to the longest and stay.
  std::string path, rel;
  TreeEntry entry;
  // Enters f: listed here or by a lister, or walked here whole when too deep for them;
  // false when the walk ends.
  auto enter = [&](std::shared_ptr<Listed> f) -> bool {
    if (f->deep) {
      WalkTreeBelow(f->parent->Get(), f->path, f->name_pos, f->self,
                    [&](const std::string& p, const TreeEntry& e, const Error* err) {
                      return filter.Step(ctx, p, e, err, handle, walked);
                    });
      return result && walked;
    }
    lister.Obtain(f, filter);
    stack.push_back(Cursor{std::move(f)});
    return true;
  };
  bool going = enter(top);
  if (going && !top->subfolders.empty()) lister.Start();
  top.reset();
  while (going && !stack.empty()) {
    Cursor& c = stack.back();
    Listed& f = *c.f;
    if (c.next == f.items.size()) {
      if (!f.stop) {
        walked = f.stop;
        break;
      }
      lister.Passed(f);
      stack.pop_back();
      continue;
    }
    if (ctx.Done()) {
      walked = ctx.Err();
      break;
    }
    const size_t i = c.next++;
    const Listed::Item& w = f.items[i];
    const std::string_view text = f.text;
    path.assign(text.substr(w.path_at, w.path_len));
    rel.assign(text.substr(w.path_at + w.path_len, w.rel_len));
    entry.entry.name.assign(text.substr(w.path_at + w.path_len - w.name_len, w.name_len));
    entry.entry.type = w.type;
    entry.known = w.examined ? &w.st : nullptr;
    entry.known_errno = w.examine_errno;
    const Error* err = nullptr;
    if (c.error_at < f.errors.size() && f.errors[c.error_at].first == i) err = &f.errors[c.error_at++].second;
    if (!handle(w.told, rel, path, entry, err)) break;
    if (w.enter) going = enter(std::move(f.subfolders[c.sub_at++]));
  }
  lister.Close();
  return done();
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
        // The throttle's clock is read once every few files: a report is due at most
        // every 120 ms, and tens of thousands of files pass in that time.
        if ((files & 63) != 1 || !rep.Due("count")) return {};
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
