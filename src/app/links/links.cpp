// Managed links: creation, retargeting with the previous definition kept in the trash,
// chain resolution and the check of broken links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "app/core/core.h"
#include "app/errors.h"
#include "app/index/file_index.h"
#include "app/links/project_links.h"
#include "app/core/move_entry.h"
#include "app/index/broken_refs.h"
#include "app/trash/superseded.h"
#include "app/trash/trash_rows.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "files/docs/linkformat.h"
#include "files/index/errors.h"
#include "files/index/linkprobe.h"
#include "files/index/names.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/index/tree.h"
#include "files/refs/backlinks.h"
#include "files/index/refcheck.h"
#include "trash/store.h"

namespace zar::app {

namespace {

// A chain examines at most this many targets; the target of the link being resolved
// is examined at depth 0.
constexpr int kMaxChainDepth = 16;

// A failed look-up: "file not found" when nothing is there, else the failure itself.
Error notFoundOr(const Error& err) {
  if (err.Is(base::ErrNotExist)) return files::ErrNotFound;
  return err;
}

}  // namespace

// ---- Reading and writing link files ----

std::optional<std::string> ProjectLinks::readLinkDefinition(const std::string& abs) {
  return files::readManagedLinkDefinition(abs);
}

Status ProjectLinks::writeLinkAtomically(const std::string& abs, std::string_view data, uint32_t perm) {
  std::string tmpl = base::Join(base::Dir(abs), ".zar-link-XXXXXX");
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(base::OsErr("create temp", tmpl, errno));
  const std::string tmp = tmpl;
  Status written = [&]() -> Status {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(base::OsErr("write", tmp, n < 0 ? errno : EIO));
      done += static_cast<size_t>(n);
    }
    if (::fchmod(fd, static_cast<mode_t>(perm & 07777)) != 0) return Fail(base::OsErr("chmod", tmp, errno));
    // Flushed before the rename, so a crash leaves the old definition or the whole new one.
    if (::fsync(fd) != 0) return Fail(base::OsErr("sync", tmp, errno));
    return {};
  }();
  if (!written) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return written;
  }
  if (::close(fd) != 0) {
    Error err = base::OsErr("close", tmp, errno);
    ::unlink(tmp.c_str());
    return Fail(err);
  }
  if (::rename(tmp.c_str(), abs.c_str()) != 0) {
    Error err = base::OsErr("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return Fail(err);
  }
  return {};
}

// ---- Targets and chains ----

Result<std::string> ProjectLinks::linkTargetKind(std::string_view path) {
  auto rp = ZAR_TRY(core_.resolveLocked(path));
  auto info = base::Lstat(rp.abs);
  if (!info) return Fail(notFoundOr(info.error()));
  return std::string(info->IsDir() ? "directory" : "file");
}

Result<std::pair<std::string, std::string>> ProjectLinks::planLinkTarget(std::string_view target) {
  const std::string clean = files::MustSlash(target);
  if (clean.empty()) return Fail(files::ErrProjectRoot);
  auto stored = files::PersistZarPath(clean);
  if (!stored) return Fail(files::ErrInvalidLink);
  auto rp = ZAR_TRY(core_.resolveLocked(*stored));
  auto info = base::Lstat(rp.abs);
  if (!info) return Fail(notFoundOr(info.error()));
  if (info->IsSymlink()) return Fail(ErrTargetSymlink);
  if (!info->IsDir() && files::ProbeManagedLinkFile(rp.abs)) {
    // A link to a link records the end of the chain, so the new link does not depend
    // on the one in between.
    auto data = readLinkDefinition(rp.abs);
    if (!data) return Fail(files::ErrInvalidLink);
    auto def = ZAR_TRY(files::ParseLink(*data));
    std::set<std::string> visited;
    auto [resolved, state] = resolveLinkChainLocked(def.Target, def.TargetKind, visited, 0);
    if (state == files::LinkOK) {
      auto kind = ZAR_TRY(linkTargetKind(resolved));
      return std::pair{resolved, kind};
    }
    if (state == files::LinkMissing) return Fail(files::ErrNotFound);
    return Fail(files::ErrInvalidLink);
  }
  return std::pair{rp.canonical, std::string(info->IsDir() ? "directory" : "file")};
}

std::pair<std::string, std::string> ProjectLinks::resolveLinkChainLocked(std::string_view target,
                                                                         std::string_view kind,
                                                                         std::set<std::string>& visited,
                                                                         int depth) {
  auto fail = [](std::string_view state) { return std::pair{std::string(), std::string(state)}; };
  const std::string clean = files::MustSlash(target);
  if (clean.empty()) return fail(files::LinkInvalid);
  if (depth >= kMaxChainDepth) return fail(files::LinkCycle);
  auto stored = files::PersistZarPath(clean);
  if (!stored) return fail(files::LinkInvalid);
  if (!visited.insert(*stored).second) return fail(files::LinkCycle);
  auto rp = core_.resolveLocked(*stored);
  if (!rp) return fail(rp.error().Is(files::ErrUnknownVolume) ? files::LinkUnknownVolume : files::LinkInvalid);
  if (core_.volumeStateLocked(rp->volume, rp->root) == "offline") return fail(files::LinkVolumeOffline);
  auto info = base::Lstat(rp->abs);
  if (!info) return fail(files::LinkMissing);
  if (!info->IsDir() && files::ProbeManagedLinkFile(rp->abs)) {
    auto data = readLinkDefinition(rp->abs);
    if (!data) return fail(files::LinkInvalid);
    auto next = files::ParseLink(*data);
    if (!next) return fail(next.error().Is(files::ErrUnsupportedLink) ? files::LinkUnsupported : files::LinkInvalid);
    return resolveLinkChainLocked(next->Target, next->TargetKind, visited, depth + 1);
  }
  if (kind == "file") {
    if (info->IsDir()) return fail(files::LinkMissing);
  } else if (kind == "directory") {
    if (!info->IsDir()) return fail(files::LinkMissing);
  } else {
    return fail(files::LinkInvalid);
  }
  return {rp->canonical, std::string(files::LinkOK)};
}

// ---- Resolving and checking ----

namespace {

// The link file at rp: refusals for what is no link, else its definition's state.
struct linkFileRead {
  std::optional<files::LinkDefinition> def;
  std::string state;  // set when def is absent
};

Result<linkFileRead> readLinkFile(const resolvedPath& rp) {
  auto info = base::Lstat(rp.abs);
  if (!info) return Fail(notFoundOr(info.error()));
  if (info->IsDir()) return Fail(files::ErrIsDirectory);
  if (!files::ProbeManagedLinkFile(rp.abs)) return Fail(ErrNotALink);
  auto data = ProjectLinks::readLinkDefinition(rp.abs);
  if (!data) return linkFileRead{std::nullopt, std::string(files::LinkInvalid)};
  auto def = files::ParseLink(*data);
  if (!def) {
    return linkFileRead{std::nullopt, std::string(def.error().Is(files::ErrUnsupportedLink) ? files::LinkUnsupported
                                                                                           : files::LinkInvalid)};
  }
  return linkFileRead{std::move(*def), {}};
}

}  // namespace

Result<ResolvedLink> ProjectLinks::ResolveLink(const base::Context& ctx, std::string_view link) {
  ZAR_CHECK(ctx.Err());
  const std::string clean = files::MustSlash(link);
  if (clean.empty()) return Fail(files::ErrProjectRoot);
  auto rp = ZAR_TRY(core_.resolveIO(clean));
  auto read = ZAR_TRY(readLinkFile(rp));
  ResolvedLink out;
  out.Path = rp.canonical;
  if (!read.def) {
    out.State = read.state;
    return out;
  }
  out.Target = read.def->Target;
  out.TargetKind = read.def->TargetKind;
  std::set<std::string> visited;
  auto lk = core_.lock();
  std::tie(out.Resolved, out.State) = resolveLinkChainLocked(out.Target, out.TargetKind, visited, 0);
  return out;
}

Result<ResolvedLink> ProjectLinks::resolveLinkLocked(std::string_view link) {
  const std::string clean = files::MustSlash(link);
  if (clean.empty()) return Fail(files::ErrProjectRoot);
  auto rp = ZAR_TRY(core_.resolveLocked(clean));
  auto read = ZAR_TRY(readLinkFile(rp));
  ResolvedLink out;
  out.Path = clean;
  if (!read.def) {
    out.State = read.state;
    return out;
  }
  out.Target = read.def->Target;
  out.TargetKind = read.def->TargetKind;
  std::set<std::string> visited;
  std::tie(out.Resolved, out.State) = resolveLinkChainLocked(out.Target, out.TargetKind, visited, 0);
  return out;
}

Result<std::vector<BrokenLink>> ProjectLinks::CheckLinks(const base::Context& ctx, std::string_view scope) {
  ZAR_CHECK(ctx.Err());
  auto refs = ZAR_TRY(brokenRefsOfEveryVolume(ctx, core_, index_, scope));
  std::vector<BrokenLink> out;
  for (const auto& ref : refs) {
    if (ref.Via != "link") continue;
    auto r = ZAR_TRY(ResolveLink(ctx, ref.Path));
    if (r.State == files::LinkOK) continue;
    out.push_back(BrokenLink{ref.Path, r.Target, r.TargetKind, r.Resolved, r.State});
  }
  return out;
}

// ---- Creating ----

Result<std::vector<std::string>> ProjectLinks::CreateLinks(const base::Context& ctx,
                                                           const std::vector<LinkPair>& pairs) {
  IndexEvent ev;
  std::pair<std::vector<std::string>, Status> out;
  {
    auto lk = core_.lock();
    out = createLinksLocked(ctx, pairs, ev);
  }
  if (!out.second) return Fail(out.second.error());
  if (!ev.Reason.empty()) core_.events().publish(ev);
  return std::move(out.first);
}

std::pair<std::vector<std::string>, Status> ProjectLinks::createLinksLocked(const base::Context& ctx,
                                                                            const std::vector<LinkPair>& pairs,
                                                                            IndexEvent& ev) {
  using Out = std::pair<std::vector<std::string>, Status>;
  ev = IndexEvent{};
  if (auto st = ctx.Err(); !st) return Out{{}, st};
  if (pairs.empty()) return Out{{}, Status{}};

  struct planned {
    std::string canonical, abs, bytes;
  };
  std::vector<planned> plans;
  std::set<std::string> seen;
  Status checked = [&]() REQUIRES(mainLock) -> Status {
    for (const auto& pair : pairs) {
      const std::string clean = files::MustSlash(pair.Path);
      if (clean.empty()) return Fail(files::ErrProjectRoot);
      if (!seen.insert(clean).second) return Fail(Errorf("%w: %s", ErrDestinationExists, clean));
      auto rp = ZAR_TRY(core_.ensureWritableParentLocked(clean));
      auto abs = ZAR_TRY(files::WritableZarPath(rp.root, rp.volume, rp.rel));
      if (auto there = base::Lstat(abs); there) {
        return Fail(Errorf("%w: %s", ErrDestinationExists, rp.canonical));
      } else if (!there.error().Is(base::ErrNotExist)) {
        return Fail(there.error());
      }
      auto [target, kind] = ZAR_TRY(planLinkTarget(pair.Target));
      auto bytes = ZAR_TRY(files::MarshalLink(target, kind, std::nullopt));
      plans.push_back(planned{rp.canonical, std::move(abs), std::move(bytes)});
    }
    return {};
  }();
  if (!checked) return Out{{}, checked};

  auto store = core_.ensureStore(true);
  if (!store) return Out{{}, Fail(store.error())};
  if (auto st = core_.ensureDirs(); !st) return Out{{}, st};

  std::vector<std::string> created;
  for (const auto& p : plans) {
    if (auto st = writeNewFile(p.abs, p.bytes, 0644); !st) {
      Error err = st.error().Is(base::ErrExist) ? Errorf("%w: %s", ErrDestinationExists, p.canonical) : st.error();
      // All or nothing: the files this call wrote go again.
      for (size_t i = 0; i < created.size(); ++i) ::unlink(plans[i].abs.c_str());
      return Out{{}, Fail(err)};
    }
    created.push_back(p.canonical);
  }
  if (auto applied = index_.applyLocked(ctx, created); !applied) return Out{std::move(created), Fail(applied.error())};
  auto committed = core_.commitIndex(**store, created, "link");
  if (!committed) return Out{std::move(created), Fail(committed.error())};
  ev = std::move(*committed);
  return Out{std::move(created), Status{}};
}

// ---- Retargeting ----

Status ProjectLinks::RetargetLink(const base::Context& ctx, std::string_view link, std::string_view target) {
  IndexEvent ev;
  Status st;
  {
    auto lk = core_.lock();
    st = retargetLinkLocked(ctx, link, target, ev);
  }
  if (st && !ev.Reason.empty()) core_.events().publish(ev);
  return st;
}

Status ProjectLinks::retargetLinkLocked(const base::Context& ctx, std::string_view link, std::string_view target,
                                        IndexEvent& ev) {
  ev = IndexEvent{};
  ZAR_CHECK(ctx.Err());
  const std::string clean = files::MustSlash(link);
  if (clean.empty()) return Fail(files::ErrProjectRoot);
  auto [abs, rp] = ZAR_TRY(core_.writableAbsLocked(clean));
  auto info = base::Lstat(abs);
  if (!info) return Fail(notFoundOr(info.error()));
  if (info->IsDir()) return Fail(files::ErrIsDirectory);
  if (!info->IsRegular()) return Fail(files::ErrNotRegular);
  if (!files::ProbeManagedLinkFile(abs)) return Fail(ErrNotALink);

  auto [new_target, new_kind] = ZAR_TRY(planLinkTarget(target));
  auto prev = readLinkDefinition(abs);
  if (!prev) return Fail(files::ErrInvalidLink);
  auto def = ZAR_TRY(files::ParseLink(*prev));
  auto next = ZAR_TRY(files::MarshalLink(new_target, new_kind, def.Extra));

  auto store = ZAR_TRY(core_.ensureStore(true));
  auto kept = ZAR_TRY(keepSupersededLocked(core_, trash_, abs,
                                           {rp.canonical, std::string(files::LastSegment(rp.rel)), info->size,
                                            base::Time::FromUnixNano(info->mtime_ns)},
                                           base::Context::Background()));

  const uint32_t perm = info->mode & 07777;
  bool wrote = false;
  Status done = [&]() REQUIRES(mainLock) -> Status {
    ZAR_CHECK(writeLinkAtomically(abs, next, perm));
    wrote = true;
    ZAR_CHECK(deleteLegacyIndexRecord(*store, rp));
    ZAR_CHECK(index_.reapplyRewrittenLocked(ctx, {rp.canonical}));
    ev = ZAR_TRY(core_.commitIndex(*store, {rp.canonical}, "retarget"));
    return {};
  }();
  if (done) return {};

  ev = IndexEvent{};
  std::vector<Error> errs{done.error()};
  if (wrote) {
    if (auto st = writeLinkAtomically(abs, *prev, perm); !st) {
      // The previous bytes stay available in the trash.
      errs.push_back(Errorf("restore link after failed retarget: %w", st.error()));
      return Fail(Join(std::move(errs)));
    }
    if (auto st = index_.reapplyRewrittenLocked(base::WithoutCancel(ctx), {rp.canonical}); !st) {
      errs.push_back(Errorf("reindex restored link: %w", st.error()));
    }
  }
  if (auto st = dropSupersededLocked(trash_, kept.ID); !st) errs.push_back(st.error());
  return Fail(Join(std::move(errs)));
}

}  // namespace zar::app
