// Browser-painted thumbnails (the request to paint and the upload), the icon generator
// that tells a painted picture of an older icon template, the index lookup of the text
// card, and the scanner's warm-up hook.
#include <string>
#include <utility>

#include "app/core/core.h"
#include "app/core/fingerprint.h"
#include "app/index/file_index.h"
#include "app/thumbs/project_thumbs.h"
#include "app/thumbs/thumb_stores.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/timefmt.h"
#include "doctypes/registry.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "files/index/linkprobe.h"
#include "files/index/store.h"
#include "files/scan/scanner.h"
#include "jobs/pool.h"
#include "thumbs/store.h"

namespace zar::app {

bool jpegFrameSize(std::string_view d, int64_t& w, int64_t& h) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  if (d.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return false;
  size_t at = 2;
  while (at + 4 <= d.size()) {
    if (byte(at) != 0xFF) return false;
    unsigned char marker = byte(at + 1);
    if (marker == 0xFF) {
      ++at;  // fill byte
      continue;
    }
    size_t len = (size_t{byte(at + 2)} << 8) | byte(at + 3);
    if (len < 2 || at + 2 + len > d.size()) return false;
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      if (len < 7) return false;
      h = (int64_t{byte(at + 5)} << 8) | byte(at + 6);
      w = (int64_t{byte(at + 7)} << 8) | byte(at + 8);
      return true;
    }
    // Any other frame type, or the scan before a frame header: not a JPEG we take.
    if ((marker >= 0xC3 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) ||
        marker == 0xDA || marker == 0xD9) {
      return false;
    }
    at += 2 + len;
  }
  return false;
}

Status checkPaintedJPEG(std::string_view data) {
  int64_t w = 0, h = 0;
  if (!jpegFrameSize(data, w, h) || w < 1 || h < 1 || w > kMaxPaintedEdge || h > kMaxPaintedEdge) {
    return Fail(ErrNotJPEGThumb);
  }
  std::string format;
  auto img = thumbs::decode(data, ".jpg", format);
  if (!img || format != "jpeg") return Fail(ErrNotJPEGThumb);
  return {};
}

std::string thumbVersion(const base::FileInfo& info) {
  return "\"" + std::to_string(info.mtime_ns) + "-" + std::to_string(info.size) + "\"";
}

std::string iconThumbGen(const doctypes::Type* t) {
  if (!t) return "";
  auto tpl = t->Template("icon");
  if (!tpl) return "type-" + t->ID + "-icon";
  return "type-" + t->ID + "-icon:" + base::Sha256Hex(*tpl).substr(0, 16);
}

std::pair<std::string, bool> ProjectThumbs::iconThumbGen(std::string_view rel) const {
  auto reg = core_.typeReg();
  const doctypes::Type* t = reg->Match(rel);
  if (!t || !t->HasRole("icon")) return {"", false};
  return {app::iconThumbGen(t), true};
}

Error ProjectThumbs::needPaint(std::string_view rel, const base::FileInfo& info) const {
  auto reg = core_.typeReg();
  const doctypes::Type* t = reg->Match(rel);
  if (!t) return thumbs::ErrNeedPaint;
  return thumbs::NeedPaintError{t->ID, "icon", thumbVersion(info)}.Err();
}

Result<std::pair<files::Record, bool>> ProjectThumbs::fileKind(std::string_view path) {
  auto rp = core_.resolveIO(path);
  if (!rp) return Fail(rp.error());
  auto lk = core_.lock();
  // Only its load matters here: the lookup below goes to the index itself.
  if (!core_.cacheLocked()) {
    auto cache = index_.ensureCacheLocked();
    if (!cache) return Fail(cache.error());
  }
  auto st = core_.ensureStore(false);
  if (!st) return Fail(st.error());
  if (!*st) return std::pair{files::Record{}, false};
  auto rec = (*st)->GetVolume(rp->volume, rp->canonical);
  if (!rec) return Fail(rec.error());
  if (*rec) return std::pair{std::move(**rec), true};
  if (!rp->rel.empty() && rp->rel != rp->canonical) {
    rec = (*st)->GetVolume(rp->volume, rp->rel);
    if (!rec) return Fail(rec.error());
    if (*rec) return std::pair{std::move(**rec), true};
  }
  return std::pair{files::Record{}, false};
}

Status ProjectThumbs::PutThumb(const base::Context& ctx, std::string_view path, std::string_view data,
                               std::string_view version) {
  ZAR_CHECK(ctx.Err());
  auto rp = core_.resolveIO(path);
  if (!rp) return Fail(rp.error());
  if (data.empty() || data.size() > kMaxPaintedBytes) return Fail(ErrNotJPEGThumb);
  auto info = files::LstatFound(rp->abs);
  if (!info) return Fail(info.error());
  if (info->IsDir()) return Fail(files::ErrIsDirectory);
  auto reg = core_.typeReg();
  const doctypes::Type* t = reg->Match(rp->rel);
  if (!t || !t->HasRole("icon")) return Fail(thumbs::Refuse("no icon role"));
  if (version.empty() || version != thumbVersion(*info)) return Fail(ErrFileChanged);
  ZAR_CHECK(checkPaintedJPEG(data));

  thumbs::Entry en;
  en.Path = rp->canonical;
  en.Edge = kMaxPaintedEdge;
  en.Mtime = base::FormatRfc3339Nano(base::Time::FromUnixNano(info->mtime_ns));
  en.Size = info->size;
  en.Generator = app::iconThumbGen(t);
  auto lk = core_.lock();
  auto st = stores_.ensureForVolumeLocked(rp->volume);
  if (!st) return Fail(st.error());
  return (*st)->Put(data, "image/jpeg", std::move(en));
}

void ProjectThumbs::warmThumb(const base::Context& ctx, const std::string& path) {
  // Only a look at the name and the head of the file; the drawing resolves it again
  // with its links followed.
  auto rp = core_.resolveNameIO(path);
  if (!rp) return;
  if (files::ProbeManagedLinkFile(rp->abs)) return;
  if (iconThumbGen(rp->rel).second) return;
  (void)Thumb(jobs::Background(ctx), path);
}

void ProjectThumbs::prepareWalk(files::Scanner& sc, const ScanWalk& walk) {
  if (!walk.cfg.Scan.PrewarmThumbs) return;
  sc.OnMedia = [this](const base::Context& c, const std::string& path) { warmThumb(c, path); };
}

}  // namespace zar::app
