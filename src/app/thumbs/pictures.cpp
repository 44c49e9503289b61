// The picture pipeline: freshness against the store of the file's volume, the request
// to paint, single flight per key, the drawing gate and the choice of drawing road.
#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/core/core.h"
#include "app/index/file_index.h"
#include "app/thumbs/project_thumbs.h"
#include "app/thumbs/thumb_stores.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/timefmt.h"
#include "doctypes/registry.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "files/index/linkprobe.h"
#include "files/index/kinds.h"
#include "jobs/runner.h"
#include "thumbs/store.h"

namespace zar::app {

namespace {

constexpr int64_t kThumbEdge = 256;
// Rasters from this size on are decoded in a worker, never in the server.
constexpr int64_t kLargeRaster = 8388608;

std::string stampText(const base::FileInfo& info) {
  return base::FormatRfc3339Nano(base::Time::FromUnixNano(info.mtime_ns));
}

// The file information of a resolved path, with the engine's errors for a missing
// file and a folder.
Result<base::FileInfo> sourceInfo(const resolvedPath& rp) {
  auto info = files::LstatFound(rp.abs);
  if (!info) return Fail(info.error());
  if (info->IsDir()) return Fail(files::ErrIsDirectory);
  return *info;
}

bool sameRow(const thumbs::Entry& a, const thumbs::Entry& b) {
  return a.Mtime == b.Mtime && a.Size == b.Size && a.Generator == b.Generator && a.File == b.File &&
         a.Bytes == b.Bytes && a.Fail == b.Fail;
}

// The picture of a row of drawn's file state that another writer stored after seen
// was read, when its image is still there.
std::optional<thumbs::Picture> storedMeanwhile(thumbs::Store& st, const thumbs::Entry& drawn,
                                               const thumbs::Entry* seen) {
  auto now = st.Get(drawn.Path, drawn.Edge);
  if (!now || !now->second) return std::nullopt;
  const thumbs::Entry& row = now->first;
  if (!row.Fail.empty() || row.Mtime != drawn.Mtime || row.Size != drawn.Size) return std::nullopt;
  if (seen && sameRow(*seen, row)) return std::nullopt;
  auto data = st.Read(row);
  if (!data) return std::nullopt;
  return thumbs::Picture{std::move(*data), row.Type()};
}

}  // namespace

int64_t RenderStep(int64_t edge) {
  for (int64_t step : {512, 1024, 2048}) {
    if (edge <= step) return step;
  }
  return 4096;
}

bool retryCachedFail(std::string_view rel, std::string_view reason) {
  if (reason.empty() || reason.find("killed-worker") != std::string_view::npos) return false;
  if (files::IsVideo(rel) || files::IsPDF(rel)) return false;
  if (!thumbs::StaleFail(reason)) return false;
  return files::IsRenderable(rel) || files::IsBuiltinRaster(rel);
}

ProjectThumbs::ProjectThumbs(Core& core, FileIndex& index, ThumbStores& stores)
    : core_(core), index_(index), stores_(stores) {}

int ProjectThumbs::drawingsRunning() const {
  std::lock_guard lk(gate_mu_);
  return gate_used_;
}

Result<thumbs::Picture> ProjectThumbs::Picture(const base::Context& ctx, std::string_view path, int64_t edge) {
  auto rp = core_.resolveIO(path);
  if (!rp) return Fail(rp.error());
  ZAR_CHECK(core_.refuseOfflineRead(*rp));
  auto info = sourceInfo(*rp);
  if (!info) return Fail(info.error());
  const std::string mtime = stampText(*info);
  const int64_t size = info->size;
  auto [gen, icon] = iconThumbGen(rp->rel);

  bool fresh_found = false;
  std::optional<thumbs::Entry> seen;
  {
    auto lk = core_.lock();
    auto st = stores_.ensureForVolumeLocked(rp->volume);
    if (st && *st) {
      auto got = (*st)->Get(rp->canonical, edge);
      if (got && got->second) seen = got->first;
      if (got && got->second && got->first.Mtime == mtime && got->first.Size == size) {
        fresh_found = true;
        const thumbs::Entry& en = got->first;
        if (icon && !(en.Fail.empty() && en.Generator == gen)) {
          lk.unlock();
          return Fail(needPaint(rp->rel, *info));
        }
        if (!en.Fail.empty()) {
          if (!retryCachedFail(rp->rel, en.Fail)) return Fail(thumbs::Refuse(thumbs::FailMessage(en.Fail)));
        } else {
          auto data = (*st)->Read(en);
          // A picture whose image file is gone is drawn again.
          if (data) return thumbs::Picture{std::move(*data), en.Type()};
        }
      }
    }
  }
  if (!fresh_found && icon && edge == kThumbEdge) return Fail(needPaint(rp->rel, *info));
  return generatePicture(ctx, rp->abs, mtime, size, edge, *rp, seen ? &*seen : nullptr);
}

Result<std::string> ProjectThumbs::Thumb(const base::Context& ctx, std::string_view path) {
  auto pic = Picture(ctx, path, kThumbEdge);
  if (!pic) return Fail(pic.error());
  return std::move(pic->Data);
}

Result<thumbs::Picture> ProjectThumbs::Render(const base::Context& ctx, std::string_view path, int64_t edge) {
  if (!files::IsRenderable(path)) return Fail(thumbs::Refuse("not a still image"));
  return Picture(ctx, path, RenderStep(edge));
}

bool ProjectThumbs::waitJob(const base::Context& ctx, const std::shared_ptr<thumbJob>& job) {
  // Registered before the lock: a context that has already ended runs the callback here.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(flight_mu_);
    flight_cv_.notify_all();
  });
  std::unique_lock lk(flight_mu_);
  flight_cv_.wait(lk, [&] { return job->done || ctx.Done(); });
  return job->done;
}

bool ProjectThumbs::acquireGate(const base::Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(gate_mu_);
    gate_cv_.notify_all();
  });
  std::unique_lock lk(gate_mu_);
  if (gate_capacity_ == 0) gate_capacity_ = thumbGateCapacity(std::thread::hardware_concurrency());
  gate_cv_.wait(lk, [&] { return gate_used_ < gate_capacity_ || ctx.Done(); });
  if (gate_used_ >= gate_capacity_) return false;
  // A free token and an ended context at once: the context wins, as a wait would.
  if (ctx.Done()) return false;
  ++gate_used_;
  return true;
}

void ProjectThumbs::releaseGate() {
  {
    std::lock_guard lk(gate_mu_);
    --gate_used_;
  }
  gate_cv_.notify_all();
}

Result<thumbs::Picture> ProjectThumbs::generatePicture(const base::Context& ctx, const std::string& abs,
                                                       const std::string& mtime, int64_t size, int64_t edge,
                                                       const resolvedPath& rp,
                                                       const thumbs::Entry* seen) {
  std::string key = rp.canonical;
  key.push_back('\0');
  key += mtime;
  key.push_back('\0');
  key += std::to_string(edge);

  for (;;) {
    std::shared_ptr<thumbJob> job;
    bool leader = false;
    {
      std::lock_guard lk(flight_mu_);
      auto it = flight_.find(key);
      if (it != flight_.end()) {
        job = it->second;
      } else {
        job = std::make_shared<thumbJob>();
        flight_.emplace(key, job);
        leader = true;
      }
    }
    if (!leader) {
      if (!waitJob(ctx, job)) return Fail(ctx.Err().error());
      std::lock_guard lk(flight_mu_);
      if (job->abandoned) continue;  // the first caller left before drawing: draw for ourselves
      if (!job->err) return Fail(job->err.error());
      return job->pic;
    }

    auto finish = [&](thumbs::Picture pic, Status err, bool abandoned) {
      std::lock_guard lk(flight_mu_);
      job->pic = std::move(pic);
      job->err = std::move(err);
      job->abandoned = abandoned;
      job->done = true;
      flight_.erase(key);
      flight_cv_.notify_all();
    };

    // Cancelled before the drawing started: the waiters draw for themselves rather
    // than share a cancellation that was never theirs.
    if (ctx.Done() || !acquireGate(ctx)) {
      Error err = ctx.Err() ? Error(base::ErrCanceled) : ctx.Err().error();
      finish({}, Fail(err), true);
      return Fail(err);
    }
    drawn d = draw(ctx, abs, size, edge, rp);
    releaseGate();

    thumbs::Entry en;
    en.Path = rp.canonical;
    en.Edge = edge;
    en.Mtime = mtime;
    en.Size = size;
    if (!d.err) {
      const Error& err = d.err.error();
      if (err.Is(thumbs::ErrNoThumbnail)) {
        std::string reason = thumbs::FailReason(d.generator, &err);
        {
          auto lk = core_.lock();
          if (auto st = stores_.ensureForVolumeLocked(rp.volume); st && *st) (void)(*st)->PutFail(reason, en);
        }
        core_.logEvent("error", "draw", {"path", rp.canonical, "edge", std::to_string(edge), "err", err.Message()});
      }
      finish({}, d.err, false);
      return Fail(err);
    }
    en.Generator = d.generator;
    thumbs::Picture pic{std::move(d.data), std::move(d.type)};
    {
      auto lk = core_.lock();
      if (auto st = stores_.ensureForVolumeLocked(rp.volume); st && *st) {
        // A picture of the same file state stored while this one was drawn (a poster a
        // browser captured) is worth more than a drawing made without it: it stays.
        if (auto meanwhile = storedMeanwhile(**st, en, seen)) {
          pic = std::move(*meanwhile);
        } else {
          (void)(*st)->Put(pic.Data, pic.Type, en);
        }
      }
    }
    finish(pic, {}, false);
    return pic;
  }
}

ProjectThumbs::drawn ProjectThumbs::enginePicture(const base::Context& ctx, std::string_view kind,
                                                  const std::string& abs, int64_t edge, std::string_view generator,
                                                  std::string_view killed) {
  jobs::Request req;
  req.Kind = std::string(kind);
  req.Root = core_.Root;
  req.Path = abs;
  req.MaxEdge = edge;
  auto res = core_.runner()->Run(ctx, std::move(req));
  if (!res) {
    if (res.error().Is(jobs::ErrWorkerLost)) {
      return {{}, {}, std::string(killed), Fail(thumbs::Refuse(thumbs::FailMessage(killed)))};
    }
    return {{}, {}, std::string(generator), Fail(thumbs::Refuse(res.error().Message()))};
  }
  return {std::move(res->Data), std::move(res->Type), std::string(generator), {}};
}

ProjectThumbs::drawn ProjectThumbs::draw(const base::Context& ctx, const std::string& abs, int64_t size,
                                         int64_t edge, const resolvedPath& rp) {
  const std::string& rel = rp.rel;
  if (files::ProbeManagedLinkFile(abs)) return {{}, {}, "link", Fail(thumbs::ErrNoThumbnail)};
  if (files::IsEngineStill(rel)) return enginePicture(ctx, jobs::kDrawStill, abs, edge, "still", "still-killed-worker");
  if (files::IsBuiltinRaster(rel)) {
    if (size >= kLargeRaster || edge > kThumbEdge) {
      return enginePicture(ctx, jobs::kDrawRaster, abs, edge, "raster", "raster-killed-worker");
    }
    std::string generator;
    auto r = thumbs::Render(abs, edge, &generator);
    if (!r) return {{}, {}, generator, Fail(r.error())};
    return {std::move(r->Data), std::move(r->Type), std::move(r->Generator), {}};
  }
  if (edge > kThumbEdge) return {{}, {}, "not-a-picture", Fail(thumbs::Refuse("not a still image"))};
  std::string generator;
  auto r = thumbs::Render(abs, edge, &generator);
  if (r) return {std::move(r->Data), std::move(r->Type), std::move(r->Generator), {}};
  if (!r.error().Is(thumbs::ErrNoThumbnail)) return {{}, {}, generator, Fail(r.error())};
  return cardThumb(ctx, abs, rp);
}

}  // namespace zar::app
