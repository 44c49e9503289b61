// The one index commit every engine write ends with.
#include <algorithm>

#include "app/core/core.h"
#include "files/index/store.h"

namespace zar::app {

namespace {

// Events list at most this many paths.
constexpr size_t kMaxEventPaths = 64;

}  // namespace

Result<files::Meta> Core::writeIndexMetaLocked(files::Store& st, base::Time at, std::string_view volume) {
  files::Meta meta;
  // The record cache mirrors the shared index only; a shard counts its own rows.
  if (cache_ && &st == store_.get()) {
    meta.Files = static_cast<int64_t>(cache_->size());
  } else {
    auto n = st.Count();
    if (!n) return Fail(n.error());
    meta.Files = *n;
  }
  meta.Directories = static_cast<int64_t>(dirs_.size());
  meta.Volume = volume.empty() ? "home" : std::string(volume);
  meta.ScannedAt = at;
  meta.Root = Root;
  ZAR_CHECK(st.WriteMeta(meta));
  return meta;
}

Result<IndexEvent> Core::commitIndex(files::Store& st, const std::vector<std::string>& changed,
                                     std::string_view reason) {
  // Aliasing, not owning: the caller holds the store for the whole call.
  std::shared_ptr<files::Store> held(std::shared_ptr<files::Store>(), &st);
  return commitIndex(std::vector<indexTouch>{{held, "home"}}, changed, reason);
}

Result<IndexEvent> Core::commitIndex(const std::vector<indexTouch>& touched, const std::vector<std::string>& changed,
                                     std::string_view reason) {
  base::Time now = base::Time::Now();
  IndexEvent ev;
  bool first = true;
  for (const auto& t : touched) {
    auto meta = writeIndexMetaLocked(*t.st, now, t.volume);
    if (!meta) return Fail(meta.error());
    if (first) {
      ev.Files = meta->Files;
      ev.Directories = meta->Directories;
      first = false;
    }
  }
  ev.Reason = std::string(reason);
  ev.ScannedAt = now;
  size_t n = std::min(changed.size(), kMaxEventPaths);
  ev.Paths.assign(changed.begin(), changed.begin() + static_cast<std::ptrdiff_t>(n));
  return ev;
}

}  // namespace zar::app
