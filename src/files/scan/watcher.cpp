#include "files/scan/watcher.h"

#include <algorithm>

#include "base/fsutil.h"
#include "files/index/paths.h"
#include "files/scan/scanner.h"
#include "files/index/shards.h"
#include "platform/watch.h"

namespace zar::files {

bool Watch::drop(std::string_view rel) const {
  const std::string r = MustSlash(rel);
  if (SkipWatch(r, Scan)) return true;
  if (SkipForeignZevarizov(Volume.empty() ? "home" : Volume, r)) return true;
  if (IsCompileTemp(r) || UnderCompileOut(Root, r)) return true;
  return Skip && Skip(r);
}

void Watch::deliver() {
  first_change_.reset();
  if (pending_.empty()) return;
  std::vector<std::string> batch(pending_.begin(), pending_.end());
  pending_.clear();
  if (OnChange) OnChange(batch);
}

void Watch::mark(std::string_view path) {
  const std::string rel = MustSlash(path);
  if (drop(rel)) return;
  pending_.insert(rel);
  const Clock::time_point now = Clock::now();
  if (!first_change_) first_change_ = now;
  const Duration age = now - *first_change_;
  if (age < MaxWait) {
    timer_ = now + std::min(Debounce, MaxWait - age);
  } else {
    timer_.reset();
    deliver();
  }
}

Status Watch::addTree(const std::string& path) {
  Status result;
  base::Walk(path, [&](const std::string& p, const base::DirEntry& entry, const Error* err) {
    if (err) {
      result = Fail(*err);
      return base::WalkAction::Stop;
    }
    bool dir = entry.IsDir();
    if (entry.IsSymlink()) {
      if (!Scan.FollowSymlinks) return base::WalkAction::Continue;
      Result<base::FileInfo> target = base::Stat(p);
      dir = target && target->IsDir();
    }
    if (!dir) return base::WalkAction::Continue;
    Result<std::string> rel = RelSlash(Root, p);
    if (!rel) {
      result = Fail(rel.error());
      return base::WalkAction::Stop;
    }
    if (!rel->empty() && drop(*rel)) return entry.IsDir() ? base::WalkAction::SkipDir : base::WalkAction::Continue;
    if (Status st = notifier_->Add(p); !st) {
      result = st;
      return base::WalkAction::Stop;
    }
    // A followed link is watched but not walked into (links are never entered).
    return base::WalkAction::Continue;
  });
  return result;
}

void Watch::handle(const std::string& path, uint32_t ops) {
  Result<std::string> rel = RelSlash(Root, path);
  if (!rel || drop(*rel)) return;
  if (ops & platform::kWatchCreate) {
    Result<base::FileInfo> info = base::Lstat(path);
    if (info && (info->IsDir() || (info->IsSymlink() && Scan.FollowSymlinks))) {
      (void)addTree(path);
    }
  }
  if (ops & (platform::kWatchRemove | platform::kWatchRename)) (void)notifier_->Remove(path);
  const bool attr_only = (ops & platform::kWatchChmod) &&
                         !(ops & (platform::kWatchCreate | platform::kWatchWrite | platform::kWatchRemove |
                                  platform::kWatchRename));
  if (!attr_only) mark(*rel);
}

void Watch::pollDiff() {
  std::map<std::string, Fingerprint> cur;
  base::Walk(Root, [&](const std::string& p, const base::DirEntry& entry, const Error* err) {
    if (err) return base::WalkAction::Stop;
    Result<std::string> rel = RelSlash(Root, p);
    if (!rel) return base::WalkAction::Stop;
    if (entry.IsDir()) {
      if (!rel->empty() && drop(*rel)) return base::WalkAction::SkipDir;
      return base::WalkAction::Continue;
    }
    if (rel->empty() || drop(*rel)) return base::WalkAction::Continue;
    if (entry.IsSymlink() && !Scan.FollowSymlinks) return base::WalkAction::Continue;
    Result<base::FileInfo> info = base::Lstat(p);
    if (!info) return base::WalkAction::Continue;
    // A link to a folder is no file of its own.
    if (entry.IsSymlink()) {
      Result<base::FileInfo> target = base::Stat(p);
      if (target && target->IsDir()) return base::WalkAction::Continue;
    }
    Fingerprint fp{info->mtime_ns, info->size};
    if (polled_) {
      auto it = prev_.find(*rel);
      if (it == prev_.end() || !(it->second == fp)) mark(*rel);
    }
    cur.emplace(*rel, fp);
    return base::WalkAction::Continue;
  });
  if (polled_) {
    for (const auto& [rel, fp] : prev_) {
      if (!cur.contains(rel)) mark(rel);
    }
  }
  prev_ = std::move(cur);
  polled_ = true;
}

Status Watch::Run(const base::Context& ctx) {
  if (Debounce <= Duration::zero()) Debounce = std::chrono::milliseconds(250);
  if (MaxWait <= Duration::zero()) MaxWait = std::chrono::seconds(2);
  pending_.clear();
  first_change_.reset();
  timer_.reset();
  prev_.clear();
  polled_ = false;

  std::unique_ptr<platform::Notifier> notifier;
  if (!PollOnly) {
    auto created = platform::Notifier::Create();
    if (!created) return Fail(created.error());
    notifier = std::move(*created);
    notifier_ = notifier.get();
    if (Status st = addTree(Root); !st && OnOverflow) OnOverflow();
  }
  struct Reset {
    platform::Notifier*& n;
    ~Reset() { n = nullptr; }
  } reset{notifier_};
  // Ends a waiting Read when the context ends.
  base::DoneRegistration wake;
  if (notifier) wake = ctx.OnDone([n = notifier.get()] { n->Wake(); });

  std::optional<Clock::time_point> next_poll;
  if (Poll > Duration::zero()) next_poll = Clock::now() + Poll;
  if (OnReady) OnReady();

  for (;;) {
    if (ctx.Done()) return ctx.Err();
    Clock::time_point now = Clock::now();
    if (timer_ && now >= *timer_) {
      timer_.reset();
      deliver();
      continue;
    }
    if (next_poll && now >= *next_poll) {
      // A poll that falls behind skips the ticks it missed.
      while (*next_poll <= now) *next_poll += Poll;
      pollDiff();
      continue;
    }
    std::optional<Clock::time_point> until;
    if (timer_) until = timer_;
    if (next_poll && (!until || *next_poll < *until)) until = next_poll;
    if (!notifier) {
      if (until) {
        ctx.WaitUntil(*until);
      } else {
        ctx.WaitFor(std::chrono::hours(24));
      }
      continue;
    }
    std::chrono::milliseconds timeout(-1);
    if (until) {
      // Rounded up so a wake-up never comes before the deadline.
      timeout = std::chrono::ceil<std::chrono::milliseconds>(*until - now);
    }
    Result<platform::WatchBatch> batch = notifier->Read(timeout);
    if (!batch) {
      // Read errors other than overflow are passed over; pause so a lasting one cannot spin.
      ctx.WaitFor(std::chrono::milliseconds(10));
      continue;
    }
    if (batch->Overflow && OnOverflow) OnOverflow();
    for (const platform::WatchEvent& ev : batch->Events) handle(ev.Path, ev.Ops);
  }
}

}  // namespace zar::files
